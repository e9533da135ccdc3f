#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include "model/dttypes.h"

#include <QHash>
#include <QTimer>
#include <memory>

class cEventLogFile;

class cDTDevice;

// The one object through which the screens see the engine: the racks in the
// order they appeared, the Domain Manager state, the interface choice and the
// event log. Engine reports arrive only through the queued internal slots, so
// every change happens in the GUI thread.
class cDTDeviceList : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QList<QObject *> devices READ devices NOTIFY devicesChanged)
    Q_PROPERTY(bool ddmLoggedIn READ ddmLoggedIn NOTIFY ddmChanged)
    Q_PROPERTY(QStringList ddmAvailableDomains READ ddmAvailableDomains NOTIFY ddmAvailableDomainsChanged)
    Q_PROPERTY(QString ddmActiveDomain READ ddmActiveDomain NOTIFY ddmActiveDomainChanged)
    Q_PROPERTY(QString ddmStatus READ ddmStatus NOTIFY ddmChanged)
    Q_PROPERTY(bool ddmLogInBusy READ ddmLogInBusy NOTIFY ddmChanged)
    // Why the last log-in failed ("" after a success or while logging in).
    Q_PROPERTY(QString ddmProblem READ ddmProblem NOTIFY ddmLogInEnded)
    // Set when the last log-in stopped for the user's trust in the manager's
    // key: its HOST:PORT, the key shown, and the key trusted before (empty on
    // first use).
    Q_PROPERTY(QString ddmTrustAddress READ ddmTrustAddress NOTIFY ddmLogInEnded)
    Q_PROPERTY(QString ddmTrustFingerprint READ ddmTrustFingerprint NOTIFY ddmLogInEnded)
    Q_PROPERTY(QString ddmTrustKnownFingerprint READ ddmTrustKnownFingerprint NOTIFY ddmLogInEnded)
    Q_PROPERTY(QStringList conmonAvailableNICs READ conmonAvailableNICs NOTIFY nicSettingsChanged)
    Q_PROPERTY(int conmonPrimaryNICIndex READ conmonPrimaryNICIndex NOTIFY nicSettingsChanged)
    Q_PROPERTY(int conmonSecondaryNICIndex READ conmonSecondaryNICIndex NOTIFY nicSettingsChanged)
    Q_PROPERTY(bool readyToShutDown READ readyToShutDown NOTIFY readyToShutDownChanged)
    Q_PROPERTY(QStringList eventLog READ eventLog NOTIFY eventLogChanged)
    // The local ConMon service does not answer (no racks can be found until
    // it does), as the engine's event log tells.
    Q_PROPERTY(bool conmonServiceMissing READ conmonServiceMissing NOTIFY conmonServiceChanged)
    // When each line of eventLog came ("HH:mm:ss"), index by index.
    Q_PROPERTY(QStringList eventLogTimes READ eventLogTimes NOTIFY eventLogChanged)

public:
    explicit cDTDeviceList(QObject *parent = nullptr);
    ~cDTDeviceList() override;

    QList<QObject *> devices() const;
    bool ddmLoggedIn() const { return m_ddmLoggedIn; }
    QStringList ddmAvailableDomains() const { return m_ddmAvailableDomains; }
    QString ddmActiveDomain() const { return m_ddmActiveDomain; }
    QString ddmStatus() const { return m_ddmStatus; }
    bool ddmLogInBusy() const { return m_ddmLogInBusy; }
    QString ddmProblem() const { return m_ddmProblem; }
    QString ddmTrustAddress() const { return m_ddmTrustAddress; }
    QString ddmTrustFingerprint() const { return m_ddmTrustFingerprint; }
    QString ddmTrustKnownFingerprint() const { return m_ddmTrustKnownFingerprint; }
    QStringList conmonAvailableNICs() const { return m_availableNICsDisplayed; }
    int conmonPrimaryNICIndex() const { return m_primaryNICIndex; }
    int conmonSecondaryNICIndex() const { return m_secondaryNICIndex; }
    bool readyToShutDown() const { return m_readyToShutDown; }
    QStringList eventLog() const { return m_eventLog; }
    bool conmonServiceMissing() const { return m_conmonServiceMissing; }
    QStringList eventLogTimes() const { return m_eventLogTimes; }
    // Each line with its time before it, without line breaks.
    QStringList eventLogLines() const;

    // The device with exactly this name, or null.
    cDTDevice *findDevice(const QString &name) const;

    // Domain Manager reports, already converted by the bridge; run in the GUI
    // thread through a queued invocation.
    void applyDdmStatus(bool loggedIn, const QString &status, bool logInBusy, bool hasDomain,
                        const QString &domain);
    void applyDdmDomains(const QStringList &domains);

    // The event log: every line gets its time; the user's own actions are
    // logged beside the engine's events so the log says who changed what.
    // With a file set, every line also goes there (size-capped, rotated).
    void setEventLogFile(const QString &path, qint64 cap = 1 << 20);
    void logUserAction(const QString &text);
    // A gain turned by the user: logged once it has rested for a second, not
    // at every step of a drag.
    void logUserGain(const QString &rack, int preampIndex, const QString &gainText);
    void applyDdmLogInEnded(bool success, const QString &reason, const QString &address,
                            const QString &fingerprint, const QString &knownFingerprint);

signals:
    void ddmChanged();
    void ddmAvailableDomainsChanged();
    void ddmActiveDomainChanged();
    void ddmLogInEnded();
    void devicesChanged();
    void deviceListCallbackInternalSignal(QList<sDTDeviceSetup> devices);
    void deviceRemovedCallbackInternalSignal(QString deviceName);
    void micPreStatusCallbackInternalSignal(QString deviceName, int preampIndex, sDTPreampState state);
    void micPreNameCallbackInternalSignal(QString deviceName, int preampIndex, QString channelName);
    void firmwareVersionCallbackInternalSignal(QString deviceName, int majorVersion, int minorVersion,
                                               int boxVersion);
    void firmwareUpdateStartedCallbackInternalSignal(QString deviceName);
    void firmwareUpdateProgressCallbackInternalSignal(QString deviceName, int progressPercentage);
    void firmwareUpdateEndedCallbackInternalSignal(QString deviceName, bool successful,
                                                   QString errorMessage);
    void eventInternalSignal(QString event);
    void firmwareUpdateError(QString deviceName, QString errorMessage);
    void nicSettingsChanged();
    void readyToShutDownChanged();
    void availableNICsCallbackInternalSignal(QStringList Displayed, QStringList Labels, int PrimaryIndex,
                                             int SecondaryIndex);
    void nicsChangedCallbackInternalSignal(bool success);
    void eventLogChanged();
    void conmonServiceChanged();
    // Every preamp state a rack reports, echoes of settings included; only a
    // preset being loaded listens.
    void preampReportCallbackInternalSignal(QString deviceName, int preampIndex, sDTPreampState state);

public slots:
    void deviceListCallbackInternalSlot(QList<sDTDeviceSetup> devices);
    void deviceRemovedCallbackInternalSlot(QString deviceName);
    void micPreStatusCallbackInternalSlot(QString deviceName, int preampIndex, sDTPreampState state);
    void micPreNameCallbackInternalSlot(QString deviceName, int preampIndex, QString channelName);
    void firmwareVersionCallbackInternalSlot(QString deviceName, int majorVersion, int minorVersion,
                                             int boxVersion);
    void firmwareUpdateStartedCallbackInternalSlot(QString deviceName);
    void firmwareUpdateProgressCallbackInternalSlot(QString deviceName, int progressPercentage);
    void firmwareUpdateEndedCallbackInternalSlot(QString deviceName, bool successful,
                                                 QString errorMessage);
    void availableNICsCallbackInternalSlot(QStringList Displayed, QStringList Labels, int PrimaryIndex,
                                           int SecondaryIndex);
    void nicsChangedCallbackInternalSlot(bool success);
    void eventInternalSlot(QString event);
    void preampReportCallbackInternalSlot(QString deviceName, int preampIndex, sDTPreampState state);

public:
    Q_INVOKABLE QObject *getDevice(QString name);
    Q_INVOKABLE void needDevicePreamps(QString Name);
    Q_INVOKABLE void requestRefresh();
    Q_INVOKABLE void requestAvailableNICs();
    Q_INVOKABLE void openHelp();
    Q_INVOKABLE void ddmLogOut();
    // acceptedKey: the manager key the user just chose to trust ("" for none).
    Q_INVOKABLE void ddmLogInManual(QString host, QString userName, QString password,
                                    QString acceptedKey = QString());
    Q_INVOKABLE void ddmLogInAuto(QString userName, QString password,
                                  QString acceptedKey = QString());
    // Ends a log-in at once and returns to the ad hoc network.
    Q_INVOKABLE void ddmCancelLogIn();
    Q_INVOKABLE void ddmSelectDomain(QString domain);
    Q_INVOKABLE void dtInfo();
    Q_INVOKABLE void setActiveNICs(int PrimaryIndex, int SecondaryIndex);
    Q_INVOKABLE void quit();
    // The whole event log as text on the clipboard; the number of lines.
    Q_INVOKABLE int copyEventLog();
    Q_INVOKABLE QString eventLogFilePath() const;

private:
    void startDdmLogIn(const QString *host, const QString &userName, QString &password,
                       const QString &acceptedKey);

    QList<cDTDevice *> m_devices;
    // The rack whose preamps the window shows is asked again now and then, so
    // a channel label changed elsewhere reaches it (racks do not announce it).
    QString m_shownDevice;
    QTimer m_shownDeviceRefresh;
    bool m_ddmLoggedIn = false;
    QStringList m_ddmAvailableDomains;
    QString m_ddmActiveDomain;
    QString m_ddmStatus;
    bool m_ddmLogInBusy = false;
    QString m_ddmProblem;
    QString m_ddmTrustAddress;
    QString m_ddmTrustFingerprint;
    QString m_ddmTrustKnownFingerprint;
    QStringList m_availableNICsDisplayed;
    QStringList m_availableNICsNames;
    int m_primaryNICIndex = -1;
    int m_secondaryNICIndex = -1;
    bool m_readyToShutDown = false;
    QStringList m_eventLog;
    bool m_conmonServiceMissing = false;
    QStringList m_eventLogTimes;
    std::unique_ptr<cEventLogFile> m_eventLogFile;
    QHash<QString, QString> m_pendingGains; // "rack\npreamp" -> the line, until it rests
    QTimer m_gainRest;

    void addEventLine(const QString &text);
    void flushPendingGains();
};
