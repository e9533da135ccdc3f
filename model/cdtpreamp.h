#pragma once

#include <QObject>
#include <QString>

#include "model/dttypes.h"

class cDTDevice;
class cDTPreampPadAdaptingDriver;
class cDTPreamp48vAdaptingDriver;
class cDTPreampGainAdaptingDriver;

// One microphone preamp of a rack: gain, pad, +48 V and channel name. A change
// made here sends the preamp's whole state to the rack; a status report from
// the rack overwrites it without sending anything. The controls bind to its
// three drivers, which every change of the values notifies.
class cDTPreamp : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool hasPadControl READ hasPadControl NOTIFY valuesChanged)
    Q_PROPERTY(uint gain READ gain WRITE setGain NOTIFY valuesChanged)
    Q_PROPERTY(bool is48vOn READ is48vOn WRITE setIs48vOn NOTIFY valuesChanged)
    Q_PROPERTY(bool isPadOn READ isPadOn WRITE setIsPadOn NOTIFY valuesChanged)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    // The name as labels show it (dtDisplayText).
    Q_PROPERTY(QString displayName READ displayName NOTIFY nameChanged)
    Q_PROPERTY(int channelIndex READ channelIndex CONSTANT)
    Q_PROPERTY(QObject *driverForPad READ driverForPad CONSTANT)
    Q_PROPERTY(QObject *driverFor48v READ driverFor48v CONSTANT)
    Q_PROPERTY(QObject *gainDriver READ gainDriver CONSTANT)
    Q_PROPERTY(bool subract20DB READ subract20DB NOTIFY valuesChanged)

public:
    // `typeKnown`: the entry's type is the rack's word (the rack's full
    // preamp list has been read), not the engine's blank before it.
    cDTPreamp(cDTDevice *device, int channelIndex, const sDTPreampSetup &entry, bool typeKnown = true);

    bool hasPadControl() const;
    uint gain() const { return m_state.gain; }
    void setGain(uint gain);
    bool is48vOn() const { return m_state.phantom48v; }
    void setIs48vOn(bool on);
    bool isPadOn() const { return m_state.pad; }
    void setIsPadOn(bool on);
    QString name() const;
    QString displayName() const { return dtDisplayText(name()); }
    void setName(const QString &name);
    int channelIndex() const { return m_channelIndex; }
    QObject *driverForPad() const;
    QObject *driverFor48v() const;
    QObject *gainDriver() const;
    bool subract20DB() const;

    Q_INVOKABLE bool canSetName(QString Name);
    // Defaults by the type the rack reports; does nothing while that type is
    // not known (see typeKnown).
    Q_INVOKABLE void setDefaults();
    bool typeKnown() const { return m_typeKnown; }

    const sDTPreampState &state() const { return m_state; }
    // Gain, pad and +48 V at once, sent as one complete state (a preset's
    // way; the controls change one value at a time).
    void setSettings(uint gain, bool pad, bool phantom48v);
    // The lower end of the gain range for the current type.
    uint gainMin() const;
    // True when the channel name is exactly `text`.
    bool hasName(const QString &text) const;

    // Reports routed here by the device. A status report is the rack's word;
    // a list entry is when the list is complete.
    void applyStatus(const sDTPreampState &state);
    void updateFromSetup(const sDTPreampSetup &entry, bool listComplete);
    void setNameFromReport(const QString &name);

signals:
    void valuesChanged();
    void nameChanged();

private:
    void sendState();
    // Stores a name from the rack; false when it was already the name.
    bool storeName(const char (&name)[kDTNameChars + 1]);
    void storeState(const sDTPreampState &state);

    cDTDevice *m_device;
    int m_channelIndex;
    sDTPreampState m_state;
    char m_name[kDTNameChars + 1] = {};
    cDTPreampPadAdaptingDriver *m_padDriver;
    cDTPreamp48vAdaptingDriver *m_48vDriver;
    cDTPreampGainAdaptingDriver *m_gainDriver;
    // Until the rack has said what this preamp is, its range and defaults
    // are guesses that could put a gain outside what it takes.
    bool m_typeKnown;
};
