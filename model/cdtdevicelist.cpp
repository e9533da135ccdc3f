/*
 * Holds the racks the engine reports and receives the engine's callbacks: each callback signal is
 * connected queued to its slot, so whatever thread emits it, the slot runs on this object's
 * thread, finds the device by name and forwards the report. A full device list is matched by name:
 * listed devices are kept and updated, new names get new devices, and unlisted ones are deleted
 * later. It keeps the event log in memory, with times and an optional file, groups gain changes
 * per preamp before logging them, holds the network interface and ddm state for the screens, and
 * turns user requests into update library calls, logging each one first.
 */
#include "model/cdtdevicelist.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QHash>
#include <QQmlEngine>
#include <QUrl>

#include <array>
#include <utility>

#include "engine/updatelib.h"
#include "model/cdtdevice.h"
#include "model/ceventlogfile.h"

namespace {

// Names in the list compare on their first 32 characters, as the engine and
// the device store no more than that.
QString listName(const sDTDeviceSetup &setup)
{
    // The same conversion cDTDevice::name uses, so the hash keys match the devices' own names.
    return dtNameText(setup.name);
}

QByteArray local8(const QString &text)
{
    // The engine calls made here take text in the local 8-bit encoding.
    return text.toLocal8Bit();
}

// Overwrites a secret in place (a shared copy is detached first, so only
// this copy is touched).
void wipeSecret(QByteArray &secret)
{
    // Writes through a volatile pointer are not removed by the compiler, even though the buffer is
    // cleared right after.
    volatile char *p = secret.data();
    for (int i = 0; i < secret.size(); ++i)
        p[i] = 0;
    secret.clear();
}

void wipeSecret(QString &secret)
{
    volatile QChar *p = secret.data();
    for (int i = 0; i < secret.size(); ++i)
        const_cast<QChar &>(p[i]) = QChar(0);
    secret.clear();
}

}  // namespace

cDTDeviceList::cDTDeviceList(QObject *parent) : QObject(parent)
{
    // A gain line waits for 1 s with no further gain change; each new gain restarts the wait.
    m_gainRest.setSingleShot(true);
    m_gainRest.setInterval(1000);
    connect(&m_gainRest, &QTimer::timeout, this, &cDTDeviceList::flushPendingGains);
    // The sDT types must be registered before a queued connection can carry them as arguments.
    dtRegisterMetaTypes();
    // C++ ownership keeps QML from deleting the list it is handed.
    QQmlEngine::setObjectOwnership(this, QQmlEngine::CppOwnership);

    // Queued, so every model change happens in this object's event loop rather than inside the
    // engine's callback.
    connect(this, &cDTDeviceList::deviceListCallbackInternalSignal, this,
            &cDTDeviceList::deviceListCallbackInternalSlot, Qt::QueuedConnection);
    connect(this, &cDTDeviceList::micPreNameCallbackInternalSignal, this,
            &cDTDeviceList::micPreNameCallbackInternalSlot, Qt::QueuedConnection);
    connect(this, &cDTDeviceList::micPreStatusCallbackInternalSignal, this,
            &cDTDeviceList::micPreStatusCallbackInternalSlot, Qt::QueuedConnection);
    connect(this, &cDTDeviceList::deviceRemovedCallbackInternalSignal, this,
            &cDTDeviceList::deviceRemovedCallbackInternalSlot, Qt::QueuedConnection);
    connect(this, &cDTDeviceList::firmwareVersionCallbackInternalSignal, this,
            &cDTDeviceList::firmwareVersionCallbackInternalSlot, Qt::QueuedConnection);
    connect(this, &cDTDeviceList::firmwareUpdateStartedCallbackInternalSignal, this,
            &cDTDeviceList::firmwareUpdateStartedCallbackInternalSlot, Qt::QueuedConnection);
    connect(this, &cDTDeviceList::firmwareUpdateProgressCallbackInternalSignal, this,
            &cDTDeviceList::firmwareUpdateProgressCallbackInternalSlot, Qt::QueuedConnection);
    connect(this, &cDTDeviceList::firmwareUpdateEndedCallbackInternalSignal, this,
            &cDTDeviceList::firmwareUpdateEndedCallbackInternalSlot, Qt::QueuedConnection);
    connect(this, &cDTDeviceList::availableNICsCallbackInternalSignal, this,
            &cDTDeviceList::availableNICsCallbackInternalSlot, Qt::QueuedConnection);
    connect(this, &cDTDeviceList::nicsChangedCallbackInternalSignal, this,
            &cDTDeviceList::nicsChangedCallbackInternalSlot, Qt::QueuedConnection);
    connect(this, &cDTDeviceList::eventInternalSignal, this, &cDTDeviceList::eventInternalSlot,
            Qt::QueuedConnection);
    connect(this, &cDTDeviceList::preampReportCallbackInternalSignal, this,
            &cDTDeviceList::preampReportCallbackInternalSlot, Qt::QueuedConnection);

    // While a rack is shown, its preamps are asked for again every 3 s; the timer keeps running,
    // and a shown rack that has left is skipped until it returns.
    m_shownDeviceRefresh.setInterval(3000);
    connect(&m_shownDeviceRefresh, &QTimer::timeout, this, [this] {
        if (findDevice(m_shownDevice))
            updateLibNeedPreamps(local8(m_shownDevice).constData());
    });
}

cDTDeviceList::~cDTDeviceList() = default;

QList<QObject *> cDTDeviceList::devices() const
{
    QList<QObject *> list;
    list.reserve(m_devices.size());
    for (cDTDevice *d : m_devices)
        list.append(d);
    return list;
}

cDTDevice *cDTDeviceList::findDevice(const QString &name) const
{
    // A linear search; when two devices share a name, the first in the list is returned.
    for (cDTDevice *d : m_devices) {
        if (d->hasName(name))
            return d;
    }
    return nullptr;
}

void cDTDeviceList::applyDdmStatus(bool loggedIn, const QString &status, bool logInBusy,
                                   bool hasDomain, const QString &domain)
{
    // ddmChanged is emitted on every call; the active domain signals only when one is given and it
    // differs.
    m_ddmLoggedIn = loggedIn;
    m_ddmStatus = status;
    m_ddmLogInBusy = logInBusy;
    if (hasDomain && domain != m_ddmActiveDomain) {
        m_ddmActiveDomain = domain;
        emit ddmActiveDomainChanged();
    }
    emit ddmChanged();
}

void cDTDeviceList::applyDdmLogInEnded(bool success, const QString &reason, const QString &address,
                                       const QString &fingerprint, const QString &knownFingerprint)
{
    // Success clears the problem text; the trust fields are taken as given either way.
    m_ddmProblem = success ? QString() : reason;
    m_ddmTrustAddress = address;
    m_ddmTrustFingerprint = fingerprint;
    m_ddmTrustKnownFingerprint = knownFingerprint;
    emit ddmLogInEnded();
}

void cDTDeviceList::applyDdmDomains(const QStringList &domains)
{
    m_ddmAvailableDomains = domains;
    emit ddmAvailableDomainsChanged();
}

void cDTDeviceList::deviceListCallbackInternalSlot(QList<sDTDeviceSetup> devices)
{
    // Every step looks names up in a hash, so a report costs time in step with
    // the number of racks, not its square: with 32 racks reporting every
    // 2 s the GUI thread must not be kept from drawing.
    QHash<QString, const sDTDeviceSetup *> listed;
    listed.reserve(devices.size());
    for (const sDTDeviceSetup &setup : qAsConst(devices)) {
        const QString name = listName(setup);
        // Only presence matters in this hash, so the first setup with a name is enough.
        if (!listed.contains(name))
            listed.insert(name, &setup);
    }

    bool changed = false;
    QList<cDTDevice *> kept;
    kept.reserve(m_devices.size());
    QHash<QString, cDTDevice *> byName;
    byName.reserve(m_devices.size() + devices.size());
    // Devices whose names are still listed are kept in their present order; the rest leave.
    for (cDTDevice *device : qAsConst(m_devices)) {
        const QString name = device->name();
        // Two devices under one name (a rename that the rack has not taken
        // meets the rack's own name) are looked up as the first, as before.
        if (listed.contains(name)) {
            kept.append(device);
            if (!byName.contains(name))
                byName.insert(name, device);
            continue;
        }
        // Deferred, so a binding still holding the device for the rest of
        // this event sees a live object.
        device->leaving();
        device->deleteLater();
        changed = true;
    }
    m_devices = kept;

    for (const sDTDeviceSetup &setup : qAsConst(devices)) {
        const QString name = listName(setup);
        // A name met again updates the device already kept or made earlier in this loop, so a
        // duplicate name never makes a second device.
        if (cDTDevice *existing = byName.value(name)) {
            existing->setDeviceType(setup.deviceType);
            existing->setDeviceId(setup.deviceId);
            existing->updateFromSetup(setup.preampsReady, setup.preamps);
        } else {
            // New racks are appended after the kept ones, in report order.
            auto *device = new cDTDevice(this, setup);
            m_devices.append(device);
            byName.insert(name, device);
            changed = true;
        }
    }

    // Only additions and removals emit this; changes to kept devices come through their own
    // signals.
    if (changed)
        emit devicesChanged();
}

void cDTDeviceList::deviceRemovedCallbackInternalSlot(QString deviceName)
{
    cDTDevice *device = findDevice(deviceName);
    if (!device)
        return;
    // Taken out of the list first, so any lookup from here on misses it.
    m_devices.removeOne(device);
    device->leaving();
    device->deleteLater();
    emit devicesChanged();
}

void cDTDeviceList::micPreStatusCallbackInternalSlot(QString deviceName, int preampIndex,
                                                     sDTPreampState state)
{
    if (cDTDevice *device = findDevice(deviceName))
        device->setPreampStatus(preampIndex, state);
}

void cDTDeviceList::micPreNameCallbackInternalSlot(QString deviceName, int preampIndex,
                                                   QString channelName)
{
    if (cDTDevice *device = findDevice(deviceName))
        device->setPreampName(preampIndex, channelName);
}

void cDTDeviceList::firmwareVersionCallbackInternalSlot(QString deviceName, int majorVersion,
                                                        int minorVersion, int boxVersion)
{
    if (cDTDevice *device = findDevice(deviceName))
        device->setFirmwareVersion(majorVersion, minorVersion, boxVersion);
}

void cDTDeviceList::firmwareUpdateStartedCallbackInternalSlot(QString deviceName)
{
    // The start shows as 1%, which puts the device into its in-progress state.
    if (cDTDevice *device = findDevice(deviceName))
        device->setUpdateProgress(1);
}

void cDTDeviceList::firmwareUpdateProgressCallbackInternalSlot(QString deviceName,
                                                               int progressPercentage)
{
    // Start and end have their own reports; 0 and 100 would only repeat them.
    if (progressPercentage < 1 || progressPercentage > 99)
        return;
    if (cDTDevice *device = findDevice(deviceName))
        device->setUpdateProgress(progressPercentage);
}

void cDTDeviceList::firmwareUpdateEndedCallbackInternalSlot(QString deviceName, bool successful,
                                                            QString errorMessage)
{
    cDTDevice *device = findDevice(deviceName);
    if (!device)
        return;
    if (successful) {
        // Success is sent as 100%, which the device turns into the completion text and a wait for
        // the new version.
        device->setUpdateProgress(100);
        return;
    }
    device->setUpdateFailed(errorMessage);
    // After the device's status is set, the failure also goes to the screens with the message as
    // the engine gave it.
    emit firmwareUpdateError(deviceName, errorMessage);
}

void cDTDeviceList::availableNICsCallbackInternalSlot(QStringList Displayed, QStringList Labels,
                                                      int PrimaryIndex, int SecondaryIndex)
{
    // The indices refer to the label list, which setActiveNICs reads with them.
    m_availableNICsDisplayed = Displayed;
    m_availableNICsNames = Labels;
    m_primaryNICIndex = PrimaryIndex;
    m_secondaryNICIndex = SecondaryIndex;
    emit nicSettingsChanged();
}

void cDTDeviceList::nicsChangedCallbackInternalSlot(bool success)
{
    // Even a failed change leaves the services reconfigured under the running
    // program, so it has to be restarted either way.
    Q_UNUSED(success);
    m_readyToShutDown = true;
    emit readyToShutDownChanged();
}

void cDTDeviceList::preampReportCallbackInternalSlot(QString deviceName, int preampIndex,
                                                     sDTPreampState state)
{
    if (cDTDevice *device = findDevice(deviceName))
        device->rackReportedPreamp(preampIndex, state);
}

void cDTDeviceList::eventInternalSlot(QString event)
{
    // The engine tells of the service only in its log, in these words.
    bool missing = m_conmonServiceMissing;
    if (event.startsWith(QLatin1String("Local ConMon server not connected")))
        missing = true;
    else if (event.startsWith(QLatin1String("Conmon client connected")))
        missing = false;
    if (missing != m_conmonServiceMissing) {
        m_conmonServiceMissing = missing;
        emit conmonServiceChanged();
    }
    addEventLine(event);
}

// The line as the engine wrote it, its time beside it.
void cDTDeviceList::addEventLine(const QString &text)
{
    const QDateTime now = QDateTime::currentDateTime();
    // Text and time are appended together, so index i in one list matches index i in the other.
    m_eventLog.append(text);
    m_eventLogTimes.append(now.toString(QStringLiteral("HH:mm:ss")));
    if (m_eventLogFile)
        (void)m_eventLogFile->append(now.toString(Qt::ISODate) + QStringLiteral("  ") + dtWithoutTrailingBreaks(text));
    emit eventLogChanged();
}

QStringList cDTDeviceList::eventLogLines() const
{
    QStringList lines;
    lines.reserve(m_eventLog.size());
    for (int i = 0; i < m_eventLog.size(); ++i)
        lines.append(m_eventLogTimes.value(i) + QStringLiteral("  ") + dtWithoutTrailingBreaks(m_eventLog.at(i)));
    return lines;
}

void cDTDeviceList::setEventLogFile(const QString &path, qint64 cap)
{
    // An empty path drops the file writer; a new path replaces the one before.
    m_eventLogFile = path.isEmpty() ? nullptr : std::make_unique<cEventLogFile>(path, cap);
}

void cDTDeviceList::logUserAction(const QString &text)
{
    flushPendingGains(); // in the order they happened
    addEventLine(QStringLiteral("User: ") + text);
}

void cDTDeviceList::logUserGain(const QString &rack, int preampIndex, const QString &gainText)
{
    // One entry per rack and preamp: a later gain for the same preamp replaces the earlier line,
    // so a drag from 10 to 20 dB logs only the 20 dB line.
    const QString key = rack + QLatin1Char('\n') + QString::number(preampIndex);
    m_pendingGains.insert(key, QStringLiteral("%1 preamp %2: gain %3").arg(dtDisplayText(rack)).arg(preampIndex + 1).arg(gainText));
    // Each gain restarts the 1 s wait, so the lines go out only once the changes rest.
    m_gainRest.start();
}

void cDTDeviceList::flushPendingGains()
{
    m_gainRest.stop();
    // std::exchange empties the pending set before anything is logged, so a call back into this
    // method finds nothing to repeat.
    const QHash<QString, QString> pending = std::exchange(m_pendingGains, {});
    QStringList lines = pending.values();
    // Hash order is arbitrary, so lines are sorted as text, by rack name and then preamp number as
    // digits: "preamp 10" sorts before "preamp 2".
    lines.sort();
    for (const QString &line : lines)
        addEventLine(QStringLiteral("User: ") + line);
}

int cDTDeviceList::copyEventLog()
{
    // Pending gains go in first so the copy is complete.
    flushPendingGains();
    if (QClipboard *clipboard = QGuiApplication::clipboard())
        clipboard->setText(eventLogLines().join(QLatin1Char('\n')) + QLatin1Char('\n'));
    // Returns how many lines were copied.
    return m_eventLog.size();
}

QString cDTDeviceList::eventLogFilePath() const
{
    return m_eventLogFile ? m_eventLogFile->path() : QString();
}

QObject *cDTDeviceList::getDevice(QString name)
{
    return findDevice(name);
}

void cDTDeviceList::needDevicePreamps(QString Name)
{
    // The rack is remembered for the 3 s refresh, and its preamps are asked for at once rather
    // than at the first tick.
    m_shownDevice = Name;
    m_shownDeviceRefresh.start();
    updateLibNeedPreamps(local8(Name).constData());
}

void cDTDeviceList::requestRefresh()
{
    updateLibRequestRefresh();
}

void cDTDeviceList::requestAvailableNICs()
{
    updateLibRequestNICs();
}

void cDTDeviceList::openHelp()
{
    const QString path = QCoreApplication::applicationDirPath()
                         + QStringLiteral("/Korvel Ostrand Utility Help V1.0.pdf");
    QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

void cDTDeviceList::ddmLogOut()
{
    logUserAction(QStringLiteral("log out of the Domain Manager"));
    updateLibDdmLogOut();
}

void cDTDeviceList::startDdmLogIn(const QString *host, const QString &userName, QString &password,
                                  const QString &acceptedKey)
{
    // The earlier outcome is cleared and ddmLogInEnded emitted, so the dialog drops an old error
    // before the new attempt.
    m_ddmProblem.clear();
    m_ddmTrustAddress.clear();
    m_ddmTrustFingerprint.clear();
    m_ddmTrustKnownFingerprint.clear();
    emit ddmLogInEnded();
    // The log names the host, the user and any accepted key, never the password.
    logUserAction(QStringLiteral("log in to the Domain Manager %1 as %2%3")
                      .arg(host ? dtDisplayText(*host) : QStringLiteral("found on the network"),
                           dtDisplayText(userName),
                           acceptedKey.isEmpty() ? QString() : QStringLiteral(", trusting the key ") + acceptedKey));
    QByteArray secret = local8(password);
    // A null host is the form ddmLogInAuto sends, logged above as found on the network.
    updateLibDdmLogInAccepting(host ? local8(*host).constData() : nullptr, local8(userName).constData(),
                               secret.constData(), acceptedKey.toLatin1().constData());
    // The engine has its own copy; ours go now (the caller's text is the
    // dialog's, which it clears).
    wipeSecret(secret);
    wipeSecret(password);
}

void cDTDeviceList::ddmLogInManual(QString host, QString userName, QString password, QString acceptedKey)
{
    // Every parameter is taken by value, so the wipe inside clears this copy of the password.
    startDdmLogIn(&host, userName, password, acceptedKey);
}

void cDTDeviceList::ddmLogInAuto(QString userName, QString password, QString acceptedKey)
{
    startDdmLogIn(nullptr, userName, password, acceptedKey);
}

void cDTDeviceList::ddmCancelLogIn()
{
    logUserAction(QStringLiteral("Domain Manager log-in cancelled"));
    updateLibDdmCancel();
}

void cDTDeviceList::ddmSelectDomain(QString domain)
{
    logUserAction(QStringLiteral("choose the domain %1").arg(dtDisplayText(domain)));
    // "<unmanaged>" is logged as chosen but sent to the engine as an empty domain.
    if (domain == QLatin1String("<unmanaged>"))
        domain.clear();
    updateLibDdmSelectDomain(local8(domain).constData());
}

void cDTDeviceList::dtInfo()
{
    updateLibDiagnostics();
}

void cDTDeviceList::setActiveNICs(int PrimaryIndex, int SecondaryIndex)
{
    // Both buffers start zero-filled and are one unit longer than kDTNicNameUnits.
    std::array<char16_t, kDTNicNameUnits + 1> primary{};
    std::array<char16_t, kDTNicNameUnits + 1> secondary{};
    const bool hasPrimary = dtNicNameForEngine(m_availableNICsNames, PrimaryIndex, primary);
    const bool hasSecondary = dtNicNameForEngine(m_availableNICsNames, SecondaryIndex, secondary);
    logUserAction(QStringLiteral("set the interfaces: primary %1, secondary %2")
                      .arg(hasPrimary ? m_availableNICsNames.value(PrimaryIndex) : QStringLiteral("none"),
                           hasSecondary ? m_availableNICsNames.value(SecondaryIndex) : QStringLiteral("none")));
    // An index with no usable name goes as nullptr, the case the log line shows as "none".
    updateLibSetNICs(hasPrimary ? primary.data() : nullptr,
                     hasSecondary ? secondary.data() : nullptr);
}

void cDTDeviceList::quit()
{
    // The engine is stopped before the event loop is told to quit.
    updateLibStop();
    QCoreApplication::quit();
}
