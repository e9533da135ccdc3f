#pragma once

#include <QObject>
#include <QString>

#include "model/dtbridge.h"

class cDTDevice;

// One microphone preamp of a rack: gain, pad, +48 V and channel name. A change
// made here sends the preamp's whole state to the rack; a status report from
// the rack overwrites it without sending anything.
class cDTPreamp : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool hasPadControl READ hasPadControl NOTIFY valuesChanged)
    Q_PROPERTY(uint gain READ gain WRITE setGain NOTIFY valuesChanged)
    Q_PROPERTY(bool is48vOn READ is48vOn WRITE setIs48vOn NOTIFY valuesChanged)
    Q_PROPERTY(bool isPadOn READ isPadOn WRITE setIsPadOn NOTIFY valuesChanged)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(int channelIndex READ channelIndex CONSTANT)
    Q_PROPERTY(bool subract20DB READ subract20DB NOTIFY valuesChanged)

public:
    static constexpr int kTypeNarrowRange = 80;
    static constexpr int kTypeWithPad = 84;
    static constexpr uint kGainMax = 0xBC00;
    static constexpr uint kGainMin = 0x6C00;
    static constexpr uint kGainMinNarrow = 0x8500;
    static constexpr uint kGainZeroDb = 0x8000;

    cDTPreamp(cDTDevice *device, int channelIndex, const sDTPreampSetup &entry);

    bool hasPadControl() const;
    uint gain() const { return m_state.gain; }
    void setGain(uint gain);
    bool is48vOn() const { return m_state.phantom48v; }
    void setIs48vOn(bool on);
    bool isPadOn() const { return m_state.pad; }
    void setIsPadOn(bool on);
    QString name() const;
    void setName(const QString &name);
    int channelIndex() const { return m_channelIndex; }
    bool subract20DB() const;

    Q_INVOKABLE bool canSetName(QString Name);
    Q_INVOKABLE void setDefaults();

    const sDTPreampState &state() const { return m_state; }
    // The lower end of the gain range for the current type.
    uint gainMin() const;

    // Reports routed here by the device.
    void applyStatus(const sDTPreampState &state);
    void updateFromSetup(const sDTPreampSetup &entry);
    void setNameFromReport(const QString &name);

signals:
    void valuesChanged();
    void nameChanged();

private:
    void sendState();

    cDTDevice *m_device;
    int m_channelIndex;
    sDTPreampState m_state;
    char m_name[kDTNameChars + 1] = {};
    int m_typeAtCreation;
};
