#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include "model/dttypes.h"
#include "model/dtdeviceenums.h"

class cDTDeviceList;
class cDTPreamp;
class cDTRackPreset;

// One rack as the screens see it: name, model, firmware version, update
// progress and its preamps. Owned by the device list, which routes the rack's
// reports here.
class cDTDevice : public QObject
{
    Q_OBJECT
    // The type and what follows from it change only when the rack's model id
    // changes on the network.
    Q_PROPERTY(DTDeviceEnums::eDeviceType deviceType READ deviceType NOTIFY deviceTypeChanged)
    Q_PROPERTY(QList<QObject *> preamps READ preamps NOTIFY preampsChanged)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    // The name as labels show it (dtDisplayText).
    Q_PROPERTY(QString displayName READ displayName NOTIFY nameChanged)
    Q_PROPERTY(QString modelName READ modelName NOTIFY deviceTypeChanged)
    Q_PROPERTY(QString firmwareVersion READ firmwareVersion NOTIFY firmwareVersionChanged)
    Q_PROPERTY(QString firmwareUpdateStatus READ firmwareUpdateStatus NOTIFY firmwareUpdateStatusChanged)
    Q_PROPERTY(int firmwareUpdateProgressPercentage READ firmwareUpdateProgressPercentage
                   NOTIFY firmwareUpdateProgressPercentageChanged)
    Q_PROPERTY(bool firmwareUpdateInProgress READ firmwareUpdateInProgress
                   NOTIFY firmwareUpdateInProgressChanged)
    Q_PROPERTY(bool preampsReady READ preampsReady NOTIFY preampsReadyChanged)
    Q_PROPERTY(bool showPreamps READ showPreamps CONSTANT)
    Q_PROPERTY(bool updateSupported READ updateSupported NOTIFY deviceTypeChanged)
    // The rack's device id in hex, "" while unknown: the selection follows
    // it when the rack is renamed elsewhere.
    Q_PROPERTY(QString deviceId READ deviceId NOTIFY deviceIdChanged)
    // Saving and loading the rack's presets.
    Q_PROPERTY(QObject *rackPreset READ rackPreset CONSTANT)

public:
    cDTDevice(cDTDeviceList *model, const sDTDeviceSetup &setup);

    DTDeviceEnums::eDeviceType deviceType() const { return m_deviceType; }
    QList<QObject *> preamps() const;
    QString name() const;
    QString displayName() const { return dtDisplayText(name()); }
    // True when the name is exactly `text`; no copy made.
    bool hasName(const QString &text) const;
    void setName(const QString &name);
    QString modelName() const { return m_modelName; }
    QString firmwareVersion() const { return m_firmwareVersion; }
    QString firmwareUpdateStatus() const { return m_updateStatus; }
    int firmwareUpdateProgressPercentage() const { return m_updateProgress; }
    bool firmwareUpdateInProgress() const { return m_updateInProgress; }
    bool preampsReady() const { return m_preampsReady; }
    bool showPreamps() const { return true; }
    bool updateSupported() const { return m_updateSupported; }
    QString deviceId() const { return m_deviceId; }
    QObject *rackPreset() const;
    // Made on first use: most racks never see a preset.
    cDTRackPreset *presets() const;

    Q_INVOKABLE void updateFirmware(QString Folder);
    Q_INVOKABLE bool canSetName(QString name);
    // Sends every preamp's defaults. Defaults follow the preamp's type, so
    // while the rack has not reported every type yet, the full preamp list is
    // asked for and the defaults go out once it is there.
    Q_INVOKABLE void setPreampsToDefaults();
    // How long Default Rack waits for the rack's preamps (10 s unless set).
    void setDefaultsWaitMs(int ms);
    // How long the news of a finished update stays (10 s unless set).
    void setUpdateCompleteShownMs(int ms);

    // Reports routed here by the device list.
    void setDeviceType(int deviceType);
    void setDeviceId(const uint8_t (&id)[8]);
    void updateFromSetup(bool preampsReady, const QList<sDTPreampSetup> &preamps);
    void setPreampStatus(int preampIndex, const sDTPreampState &state);
    void setPreampName(int preampIndex, const QString &channelName);
    void setFirmwareVersion(int major, int minor, int box);
    void setUpdateProgress(int percent);
    void setUpdateFailed(const QString &message);
    // Every state the rack reports, its echo of a setting included.
    void rackReportedPreamp(int preampIndex, const sDTPreampState &state);
    // The rack has left the network; the object goes soon after.
    void leaving();

    // Requests from the preamps.
    void sendPreampState(int preampIndex, const sDTPreampState &state);
    void renamePreamp(int preampIndex, const char *newName);
    bool isPreampNameFree(int preampIndex, const QString &name) const;

    cDTPreamp *preamp(int index) const;
    int preampCount() const { return m_preamps.size(); }

signals:
    void nameChanged();
    void firmwareVersionChanged();
    void firmwareUpdateProgressPercentageChanged();
    void firmwareUpdateStatusChanged();
    void firmwareUpdateInProgressChanged();
    void preampsReadyChanged();
    void preampsChanged();
    void deviceTypeChanged();
    void deviceIdChanged();

private:
    void appendPreamp(const sDTPreampSetup &entry, bool typeKnown);
    bool everyPreampTypeKnown() const;
    void sendDefaultsWhenTypesKnown();

    cDTDeviceList *m_model;
    // Each preamp's state as the rack last held it (or this window last sent
    // it), for logging what the user changed.
    QHash<int, sDTPreampState> m_knownStates;
    void logPreampChange(int preampIndex, const sDTPreampState &state);
    DTDeviceEnums::eDeviceType m_deviceType;
    QList<cDTPreamp *> m_preamps;
    QString m_modelName;
    char m_name[kDTNameChars + 1] = {};
    QString m_deviceId;
    QString m_firmwareVersion;
    // A successful update waits for the version the rack then gives.
    bool m_versionAfterUpdate = false;
    QString m_updateStatus;
    bool m_updateInProgress = false;
    int m_updateProgress = 0;
    bool m_preampsReady = false;
    bool m_updateSupported = false;
    bool m_defaultsPending = false;
    QTimer m_defaultsWait;
    QTimer m_updateCompleteShown;
    mutable cDTRackPreset *m_rackPreset = nullptr;
};
