/*
 * Models one rack for the screens, turning the engine's setup lists and per-preamp reports, routed
 * in by the device list, into properties and signals, and sending user changes back through update
 * library calls keyed by the rack's name. Preamp objects are made as reports arrive, up to
 * kDTMaxPreamps, and m_knownStates keeps each preamp's last reported or sent state so a user
 * change is logged as a difference. Default Rack raises a pending flag that every later report
 * checks again; the defaults go out once every preamp's type is known, or the request is dropped
 * when its timer runs out. Update progress, success and failure drive one status text, and a
 * second timer clears the success note.
 */
#include "model/cdtdevice.h"

#include <QQmlEngine>

#include <cstring>

#include "engine/updatelib.h"
#include "model/cdtdevicelist.h"
#include "model/cdtpreamp.h"
#include "model/cdtrackpreset.h"

namespace {

// Types outside the enumeration are racks of no model we know.
DTDeviceEnums::eDeviceType knownType(int type)
{
    // Any id other than the three listed models gives Unknown, so the model name and update
    // support never see an unlisted raw value.
    switch (type) {
    case DTDeviceEnums::KorvelAster:
    case DTDeviceEnums::KorvelBirch:
    case DTDeviceEnums::KorvelCedar:
        return static_cast<DTDeviceEnums::eDeviceType>(type);
    default:
        return DTDeviceEnums::Unknown;
    }
}

QString modelNameFor(int type)
{
    // Called with the already narrowed type, so the default branch is the Unknown case.
    switch (type) {
    case DTDeviceEnums::KorvelAster: return QStringLiteral("Korvel Aster");
    case DTDeviceEnums::KorvelBirch: return QStringLiteral("Korvel Birch");
    case DTDeviceEnums::KorvelCedar: return QStringLiteral("Korvel Cedar");
    default: return QStringLiteral("Unknown");
    }
}

bool updateSupportedFor(int type)
{
    // Only two models report update support; the third model and Unknown both give false.
    return type == DTDeviceEnums::KorvelAster || type == DTDeviceEnums::KorvelBirch;
}

}  // namespace

// Members initialise in declaration order, and m_deviceType is declared before m_modelName and
// m_updateSupported, so both read the narrowed type rather than the raw setup value.
cDTDevice::cDTDevice(cDTDeviceList *model, const sDTDeviceSetup &setup)
    : QObject(model), m_model(model), m_deviceType(knownType(setup.deviceType)),
      m_modelName(modelNameFor(m_deviceType)), m_preampsReady(setup.preampsReady),
      m_updateSupported(updateSupportedFor(m_deviceType))
{
    // C++ ownership keeps the QML engine from deleting a device it has been handed; the device
    // list decides its lifetime through deleteLater.
    QQmlEngine::setObjectOwnership(this, QQmlEngine::CppOwnership);
    // Defaults that arrive long after the question was answered, in the
    // middle of a show, would be a surprise: past the wait they are dropped.
    m_defaultsWait.setSingleShot(true);
    m_defaultsWait.setInterval(10000);
    connect(&m_defaultsWait, &QTimer::timeout, this, [this] {
        // A request already answered, or never made, leaves nothing to drop.
        if (!m_defaultsPending)
            return;
        m_defaultsPending = false;
        // The notice goes through the list's event log, so it is timed and stored like the
        // engine's lines.
        if (m_model)
            m_model->eventInternalSlot(
                QStringLiteral("%1: Default Rack: the rack did not report its preamps in time; nothing was sent")
                    .arg(name()));
    });
    // "Update complete" is news, not a state: it leaves the status line.
    m_updateCompleteShown.setSingleShot(true);
    m_updateCompleteShown.setInterval(10000);
    connect(&m_updateCompleteShown, &QTimer::timeout, this, [this] {
        // While a new update runs, its progress text stays; an empty status has nothing to clear.
        if (m_updateInProgress || m_updateStatus.isEmpty())
            return;
        m_updateStatus.clear();
        emit firmwareUpdateStatusChanged();
    });
    // setFirmwareVersion ignores an all-zero version, so a rack that has not reported one shows an
    // empty version text.
    setFirmwareVersion(setup.firmwareMajor, setup.firmwareMinor, setup.firmwareBox);
    dtCopyName(m_name, setup.name);
    setDeviceId(setup.deviceId);
    // Entries past kDTMaxPreamps are ignored; each preamp's type counts as known only when the
    // setup says preampsReady.
    for (int i = 0; i < setup.preamps.size() && i < kDTMaxPreamps; ++i)
        appendPreamp(setup.preamps.at(i), setup.preampsReady);
}

QList<QObject *> cDTDevice::preamps() const
{
    // The list holds the same pointers as m_preamps, so QML sees the live preamp objects; a new
    // list is built on each read.
    QList<QObject *> list;
    list.reserve(m_preamps.size());
    for (cDTPreamp *p : m_preamps)
        list.append(p);
    return list;
}

QObject *cDTDevice::rackPreset() const
{
    return presets();
}

cDTRackPreset *cDTDevice::presets() const
{
    // Made on the first call; the const_cast is needed because the getter is const while the
    // pointer it fills is mutable.
    if (!m_rackPreset)
        m_rackPreset = new cDTRackPreset(const_cast<cDTDevice *>(this));
    return m_rackPreset;
}

cDTPreamp *cDTDevice::preamp(int index) const
{
    // A negative or too large index gives nullptr instead of failing.
    return index >= 0 && index < m_preamps.size() ? m_preamps.at(index) : nullptr;
}

QString cDTDevice::name() const
{
    return dtNameText(m_name);
}

bool cDTDevice::hasName(const QString &text) const
{
    return dtNameEquals(m_name, text);
}

void cDTDevice::setName(const QString &name)
{
    char newName[kDTNameChars + 1];
    // Comparing in the engine's char form means any text that copies to the same bytes counts as
    // no change.
    dtCopyName(newName, name);
    if (qstrcmp(newName, m_name) == 0)
        return;
    // Logged before m_name changes, so the log line names the rack as it was.
    if (m_model)
        m_model->logUserAction(QStringLiteral("rename %1 to %2").arg(displayName(), dtDisplayText(name)));
    // The engine is given the old name as well, as that is the name it knows the rack by.
    updateLibSetDeviceName(m_name, newName);
    qstrcpy(m_name, newName);
    emit nameChanged();
}

void cDTDevice::updateFirmware(QString Folder)
{
    if (m_model)
        m_model->logUserAction(QStringLiteral("update the firmware of %1 from %2").arg(displayName(), Folder));
    // The folder goes to the engine as Latin-1; the temporary byte array lives until the call
    // returns.
    updateLibUpdateFirmware(m_name, Folder.toLatin1().constData());
}

bool cDTDevice::canSetName(QString name)
{
    // An empty name is refused, the rack's current name is accepted, and otherwise any name
    // another listed rack already has is refused; with no list every non-empty name passes.
    if (name.isEmpty())
        return false;
    if (hasName(name))
        return true;
    return !m_model || m_model->findDevice(name) == nullptr;
}

void cDTDevice::setPreampsToDefaults()
{
    if (m_model)
        m_model->logUserAction(QStringLiteral("Default Rack on %1").arg(displayName()));
    // The flag is raised first, so the call at the end can send at once when every type is already
    // known.
    m_defaultsPending = true;
    if (!everyPreampTypeKnown()) {
        // Only when a type is missing is the engine asked and the timer started; every later
        // report calls sendDefaultsWhenTypesKnown again.
        updateLibNeedPreamps(m_name);
        m_defaultsWait.start();
    }
    sendDefaultsWhenTypesKnown();
}

void cDTDevice::setDefaultsWaitMs(int ms)
{
    m_defaultsWait.setInterval(ms);
}

void cDTDevice::setUpdateCompleteShownMs(int ms)
{
    m_updateCompleteShown.setInterval(ms);
}

bool cDTDevice::everyPreampTypeKnown() const
{
    // No preamps at all counts as not known, so defaults never go to an empty list; they wait for
    // a report or the timeout.
    if (m_preamps.isEmpty())
        return false;
    for (const cDTPreamp *p : m_preamps) {
        if (!p->typeKnown())
            return false;
    }
    return true;
}

void cDTDevice::sendDefaultsWhenTypesKnown()
{
    // Called after each report; the flag makes one request send its defaults once.
    if (!m_defaultsPending || !everyPreampTypeKnown())
        return;
    m_defaultsPending = false;
    // Stopping the timer keeps its timeout from logging a failure after the defaults went out.
    m_defaultsWait.stop();
    for (cDTPreamp *p : qAsConst(m_preamps))
        p->setDefaults();
}

void cDTDevice::appendPreamp(const sDTPreampSetup &entry, bool typeKnown)
{
    // The first state seen for an index becomes the logging reference; an append never overwrites
    // a reference a report has already recorded.
    if (!m_knownStates.contains(m_preamps.size()))
        m_knownStates.insert(m_preamps.size(), entry.state);
    // The new preamp's index is its position, read before the append.
    m_preamps.append(new cDTPreamp(this, m_preamps.size(), entry, typeKnown));
}

void cDTDevice::setDeviceType(int deviceType)
{
    // Compared after narrowing, so moving between two unlisted ids emits nothing.
    const DTDeviceEnums::eDeviceType type = knownType(deviceType);
    if (type == m_deviceType)
        return;
    m_deviceType = type;
    m_modelName = modelNameFor(type);
    m_updateSupported = updateSupportedFor(type);
    emit deviceTypeChanged();
}

void cDTDevice::setDeviceId(const uint8_t (&id)[8])
{
    // An all-zero id means not known and gives an empty string; any other id becomes 16 lowercase
    // hex digits.
    static constexpr uint8_t none[8] = {};
    const QString text = std::memcmp(id, none, sizeof none) == 0
                             ? QString()
                             : QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(id), 8).toHex());
    // Equal text skips deviceIdChanged, so a repeated report causes no rebinding.
    if (text == m_deviceId)
        return;
    m_deviceId = text;
    emit deviceIdChanged();
}

void cDTDevice::updateFromSetup(bool preampsReady, const QList<sDTPreampSetup> &preamps)
{
    // Readiness only goes from false to true here; a later list saying not ready does not clear
    // it.
    if (preampsReady && !m_preampsReady) {
        m_preampsReady = true;
        emit preampsReadyChanged();
    }
    bool created = false;
    // Only channel names: the list's states are the engine's record of what
    // was sent, not yet the rack's word.
    if (m_rackPreset && m_rackPreset->applying()) {
        for (int i = 0; i < preamps.size() && i < kDTMaxPreamps; ++i)
            m_rackPreset->rackReportedName(i, dtNameText(preamps.at(i).name));
    }
    // Indices past kDTMaxPreamps are dropped, as in the constructor.
    for (int i = 0; i < preamps.size() && i < kDTMaxPreamps; ++i) {
        // What the engine holds is the reference for the first change logged.
        if (!m_knownStates.contains(i))
            m_knownStates.insert(i, preamps.at(i).state);
        // Existing preamps are updated in place, so QML bindings to them stay valid; only new ones
        // change the list.
        if (i < m_preamps.size()) {
            m_preamps.at(i)->updateFromSetup(preamps.at(i), preampsReady);
        } else {
            appendPreamp(preamps.at(i), preampsReady);
            created = true;
        }
    }
    // preampsChanged is emitted once per report, after all appends.
    if (created)
        emit preampsChanged();
    // A report that completes the types can release a waiting Default Rack.
    sendDefaultsWhenTypesKnown();
}

void cDTDevice::setPreampStatus(int preampIndex, const sDTPreampState &state)
{
    // No rack has more preamps; an index past them is a report gone wrong,
    // and must not grow the panel grid.
    if (preampIndex < 0 || preampIndex >= kDTMaxPreamps)
        return;
    // A status for any preamp means the rack is reporting preamps, so readiness is set.
    if (!m_preampsReady) {
        m_preampsReady = true;
        emit preampsReadyChanged();
    }
    bool created = false;
    // Lower indices with no object are filled with blank preamps of unknown type; with one preamp,
    // a status for index 3 appends indices 1, 2 and 3.
    while (m_preamps.size() <= preampIndex) {
        appendPreamp(sDTPreampSetup{}, false);
        created = true;
    }
    // The state is applied and also becomes the reference logPreampChange compares against.
    m_preamps.at(preampIndex)->applyStatus(state);
    m_knownStates.insert(preampIndex, state);
    if (created)
        emit preampsChanged();
    if (m_rackPreset)
        m_rackPreset->rackReportedState(preampIndex, state);
    sendDefaultsWhenTypesKnown();
}

void cDTDevice::leaving()
{
    // The preset hears of the departure while this object is still whole; deletion follows later.
    if (m_rackPreset)
        m_rackPreset->rackLeft();
}

void cDTDevice::rackReportedPreamp(int preampIndex, const sDTPreampState &state)
{
    // Even the echo of this window's own setting updates the reference, so it is not logged a
    // second time.
    m_knownStates.insert(preampIndex, state);
    if (m_rackPreset)
        m_rackPreset->rackReportedState(preampIndex, state);
}

void cDTDevice::setPreampName(int preampIndex, const QString &channelName)
{
    // An index with no preamp object still reaches the preset.
    if (cDTPreamp *p = preamp(preampIndex))
        p->setNameFromReport(channelName);
    if (m_rackPreset)
        m_rackPreset->rackReportedName(preampIndex, channelName);
}

void cDTDevice::setFirmwareVersion(int major, int minor, int box)
{
    // 0.0.0 counts as no version and is ignored, leaving the text and any waiting post-update
    // message as they are.
    if (major == 0 && minor == 0 && box == 0)
        return;
    // The box number is not shown; major 2, minor 5, box 1 gives "V2.5".
    m_firmwareVersion = QStringLiteral("V%1.%2").arg(major).arg(minor);
    emit firmwareVersionChanged();
    // The engine reads the version as an update ends; a read that came
    // while it ran told the version before it.
    if (m_versionAfterUpdate) {
        m_versionAfterUpdate = false;
        m_updateStatus = QStringLiteral("Update complete, firmware %1").arg(m_firmwareVersion);
        emit firmwareUpdateStatusChanged();
        // When the timer fires it clears the status, unless another update has started.
        m_updateCompleteShown.start();
    }
}

void cDTDevice::setUpdateProgress(int percent)
{
    // Only 100 arms the wait for the next version; any other percent, the 1 sent at start
    // included, disarms it.
    m_versionAfterUpdate = percent == 100;
    if (percent == 100) {
        // Shows until a version read replaces it with the text that names the version.
        m_updateStatus = QStringLiteral("Update complete");
        emit firmwareUpdateStatusChanged();
        m_updateCompleteShown.start();
        m_updateInProgress = false;
        emit firmwareUpdateInProgressChanged();
    } else {
        m_updateInProgress = true;
        emit firmwareUpdateInProgressChanged();
        // A report of 42 gives "Updating... (42%)".
        m_updateStatus = QStringLiteral("Updating... (%1%)").arg(percent);
        emit firmwareUpdateStatusChanged();
    }
    m_updateProgress = percent;
    emit firmwareUpdateProgressPercentageChanged();
}

void cDTDevice::setUpdateFailed(const QString &message)
{
    // Stopping the timer keeps an earlier success note's timeout from clearing the failure text.
    m_updateCompleteShown.stop();
    m_updateInProgress = false;
    m_updateProgress = 0;
    m_versionAfterUpdate = false;
    // The engine's texts may carry the rack's name; the line break most of
    // them end in stays as it is (the window drops it).
    const QString kept = dtWithoutTrailingBreaks(message);
    // dtDisplayText is applied only to the kept part and the trailing breaks are added back raw;
    // "timeout\n" gives "Update failed: " plus the display text of "timeout" plus "\n".
    m_updateStatus = QStringLiteral("Update failed: %1%2").arg(dtDisplayText(kept), message.mid(kept.size()));
    emit firmwareUpdateInProgressChanged();
    emit firmwareUpdateProgressPercentageChanged();
    emit firmwareUpdateStatusChanged();
}

void cDTDevice::logPreampChange(int preampIndex, const sDTPreampState &state)
{
    // With no reference for the index nothing is logged, only recorded, so that first change goes
    // unlogged.
    const auto known = m_knownStates.constFind(preampIndex);
    if (m_model && known != m_knownStates.constEnd()) {
        const QString where = QStringLiteral("%1 preamp %2").arg(displayName()).arg(preampIndex + 1);
        auto onOff = [](bool on) { return on ? QStringLiteral("on") : QStringLiteral("off"); };
        if (known->phantom48v != state.phantom48v)
            m_model->logUserAction(QStringLiteral("%1: +48 V %2").arg(where, onOff(state.phantom48v)));
        if (known->pad != state.pad)
            m_model->logUserAction(QStringLiteral("%1: pad %2").arg(where, onOff(state.pad)));
        // Gain goes to the list's per-preamp rest timer rather than straight to the log, so one
        // knob drag logs one line.
        if (known->gain != state.gain)
            m_model->logUserGain(QString::fromLatin1(m_name), preampIndex,
                                 QStringLiteral("%1 dB").arg(dtGainToDb(state.gain), 0, 'f', 1));
    }
    // The sent state becomes the reference even when there is no list to log to.
    m_knownStates.insert(preampIndex, state);
}

void cDTDevice::sendPreampState(int preampIndex, const sDTPreampState &state)
{
    // Logged before sending, while the reference still holds the state before this change.
    logPreampChange(preampIndex, state);
    // The type and gain are narrowed to the engine's types, and each flag becomes 0 or 1.
    updateLibSetPreamp(m_name, preampIndex, static_cast<uint32_t>(state.type),
                       static_cast<uint16_t>(state.gain), state.pad ? 1 : 0,
                       state.phantom48v ? 1 : 0);
}

void cDTDevice::renamePreamp(int preampIndex, const char *newName)
{
    updateLibSetChannelName(m_name, preampIndex, newName);
}

bool cDTDevice::isPreampNameFree(int preampIndex, const QString &name) const
{
    for (const cDTPreamp *p : m_preamps) {
        // The preamp at the given index is skipped, so a channel keeping its own name passes.
        if (p->channelIndex() != preampIndex && p->hasName(name))
            return false;
    }
    return true;
}
