/*
 * Turns the engine's C callbacks into Qt signals and queued calls on the device list model. Each
 * callback copies the raw C data into Qt types while holding g_modelMutex, then emits one of the
 * model's internal signals or posts a lambda to the model's thread. dtRegisterEngineCallbacks
 * installs the callbacks, but they do nothing until dtBridgeSetModel supplies a model, and they
 * stop after dtBridgeClearModel. The same file also holds the model-id helpers used to filter and
 * classify reported devices.
 */
#include "model/dtbridge.h"

#include <QMetaObject>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "model/cdtdevicelist.h"
#include "model/dtdeviceenums.h"

namespace {

// Guards the model pointer. The GUI thread takes it only to set or clear the
// pointer; a callback holds it while it posts, which never waits on the GUI
// thread, so the engine thread is held up at most for that brief post.
std::mutex g_modelMutex;
// Read by every callback and written only through dtBridgeSetModel and dtBridgeClearModel, always
// under g_modelMutex.
cDTDeviceList *g_model = nullptr;

// Accepted model ids, compared whole (all 8 bytes, including the trailing zero) by
// dtIsSupportedModelId.
constexpr uint8_t kModelIds[3][8] = {
    {'K', 'R', 'V', 'L', 'A', 'S', 'T', 0},
    {'K', 'R', 'V', 'L', 'B', 'I', 'R', 0},
    {'K', 'R', 'V', 'L', 'C', 'E', 'D', 0},
};

QString latin1(const char *text)
{
    // A null engine string becomes an empty QString instead of being dereferenced.
    return text ? QString::fromLatin1(text) : QString();
}

// Runs `use` with the model while holding the pointer's lock; nothing when
// there is no model.
template <typename F>
void withModel(F &&use)
{
    std::lock_guard<std::mutex> lock(g_modelMutex);
    if (g_model)
        use(g_model);
}

QString nicNameText(const NicEntry &entry)
{
    // The engine's record promises a terminator, but a full field must not
    // lead the read past it.
    int units = 0;
    while (units < kNicNameUnits && entry.name[units] != 0)
        ++units;
    return QString::fromUtf16(entry.name, units);
}

QString macByte(const NicEntry &entry, int i)
{
    // Two lowercase hex digits, zero-padded, e.g. 0x0a gives "0a".
    return QStringLiteral("%1").arg(entry.mac[i], 2, 16, QLatin1Char('0'));
}

bool sameNic(const NicEntry &a, const NicEntry &b)
{
    // Two entries match only if both the MAC bytes and the decoded name agree.
    return std::memcmp(a.mac, b.mac, sizeof a.mac) == 0 && nicNameText(a) == nicNameText(b);
}

bool isNoNic(const NicEntry *entry)
{
    if (!entry)
        return true;
    static constexpr uint8_t zeroMac[6] = {};
    // A null pointer, or an entry with an empty name and an all-zero MAC, is shown as the trailing
    // NONE row.
    return entry->name[0] == 0 && std::memcmp(entry->mac, zeroMac, sizeof zeroMac) == 0;
}

QString ddmStatusText(int state)
{
    switch (state) {
    case 0: return QStringLiteral("Disabled");
    case 1: return QStringLiteral("Discovering...");
    case 2: return QStringLiteral("Disconnected");
    case 3: return QStringLiteral("Identifying...");
    case 4: return QStringLiteral("Identified");
    case 5: return QStringLiteral("Connecting...");
    case 6: return QStringLiteral("Connected");
    case 7: return QStringLiteral("Error");
    default: return QStringLiteral("Unknown");
    }
}

bool ddmBusy(int state)
{
    // Every state whose ddmStatusText ends in "..." counts as busy, and so does 4 ("Identified").
    return state == 1 || state == 3 || state == 4 || state == 5;
}

QString domainText(const char *domain)
{
    const QString text = latin1(domain);
    // Both a null and an empty domain are shown as "<unmanaged>".
    return text.isEmpty() ? QStringLiteral("<unmanaged>") : text;
}

sDTPreampState preampState(uint32_t type, uint16_t gain, uint8_t pad, uint8_t phantom)
{
    sDTPreampState state;
    state.type = static_cast<int32_t>(type);
    state.gain = gain;
    state.pad = pad != 0;
    // Any nonzero byte counts as on, not only 1.
    state.phantom48v = phantom != 0;
    return state;
}

}  // namespace

QString dtModelIdText(const uint8_t (&modelId)[8])
{
    QString text;
    for (uint8_t byte : modelId) {
        // Zero bytes are skipped wherever they appear, not just at the end.
        if (byte == 0)
            continue;
        // Printable ASCII is kept as is; any other byte is written as its decimal value, so {0x41,
        // 0x07, 0, ...} gives "A7".
        if (byte >= 0x20 && byte < 0x7f)
            text.append(QLatin1Char(static_cast<char>(byte)));
        else
            text.append(QString::number(byte));
    }
    return text;
}

int dtDeviceTypeForModelIdText(const QString &text)
{
    if (text == QLatin1String("KRVLAST"))
        return DTDeviceEnums::KorvelAster;
    if (text == QLatin1String("KRVLBIR"))
        return DTDeviceEnums::KorvelBirch;
    if (text == QLatin1String("KRVLCED"))
        return DTDeviceEnums::KorvelCedar;
    return DTDeviceEnums::Unknown;
}

bool dtIsSupportedModelId(const uint8_t (&modelId)[8])
{
    for (const auto &id : kModelIds) {
        if (std::memcmp(id, modelId, sizeof id) == 0)
            return true;
    }
    return false;
}

void dtBridgeSetModel(cDTDeviceList *model)
{
    std::lock_guard<std::mutex> lock(g_modelMutex);
    g_model = model;
}

void dtBridgeClearModel()
{
    std::lock_guard<std::mutex> lock(g_modelMutex);
    g_model = nullptr;
}

void deviceListCallback(const DeviceReport *first)
{
    withModel([&](cDTDeviceList *model) {
        QList<sDTDeviceSetup> list;
        for (const DeviceReport *report = first; report; report = report->next) {
            // A report must pass both checks: the engine's own supported flag and an exact match
            // against kModelIds.
            if (!report->supported || !dtIsSupportedModelId(report->model_id))
                continue;
            sDTDeviceSetup setup;
            dtCopyName(setup.name, report->name);
            setup.preampsReady = report->preamps_complete != 0;
            // The count comes from the engine's own record, but the array
            // is fixed; never read past it.
            const int channels = std::clamp(report->channel_count, 0, kDeviceReportChannels);
            for (int c = 0; c < channels; ++c) {
                const ChannelReport &channel = report->channels[c];
                sDTPreampSetup preamp;
                dtCopyName(preamp.name, channel.name);
                preamp.state.type = static_cast<int32_t>(channel.type);
                preamp.state.gain = channel.gain;
                preamp.state.pad = channel.pad != 0;
                preamp.state.phantom48v = channel.phantom != 0;
                setup.preamps.append(preamp);
            }
            // The type comes from the id's text form, so any id not listed in
            // dtDeviceTypeForModelIdText becomes Unknown.
            setup.deviceType = dtDeviceTypeForModelIdText(dtModelIdText(report->model_id));
            std::memcpy(setup.deviceId, report->device_id, sizeof setup.deviceId);
            list.append(setup);
        }
        // The whole list is sent in one signal, even when it is empty, so the model also hears
        // when every device has been filtered out.
        emit model->deviceListCallbackInternalSignal(list);
    });
}

void micPreNameCallback(const char *device, uint8_t preamp, const char *channel)
{
    withModel([&](cDTDeviceList *model) {
        emit model->micPreNameCallbackInternalSignal(latin1(device), preamp, latin1(channel));
    });
}

void micPreStatusCallback(const char *device, uint8_t preamp, uint32_t type, uint16_t gain,
                          uint8_t pad, uint8_t phantom)
{
    withModel([&](cDTDeviceList *model) {
        emit model->micPreStatusCallbackInternalSignal(latin1(device), preamp,
                                                       preampState(type, gain, pad, phantom));
    });
}

void deviceRemovedCallback(const char *device)
{
    withModel([&](cDTDeviceList *model) {
        emit model->deviceRemovedCallbackInternalSignal(latin1(device));
    });
}

void firmwareVersionCallback(const char *device, uint8_t major, uint8_t minor, uint8_t box)
{
    withModel([&](cDTDeviceList *model) {
        emit model->firmwareVersionCallbackInternalSignal(latin1(device), major, minor, box);
    });
}

void availableNICsCallback(uint16_t count, const NicEntry *entries, const NicEntry *primary,
                           const NicEntry *secondary)
{
    withModel([&](cDTDeviceList *model) {
        QStringList displayed;
        QStringList labels;
        int primaryIndex = -1;
        int secondaryIndex = -1;
        // A null array is treated as zero entries, so only the NONE row is offered.
        const int n = entries ? count : 0;
        for (int i = 0; i < n; ++i) {
            const NicEntry &entry = entries[i];
            const QString name = nicNameText(entry);
            displayed.append(name + QStringLiteral(" %1:%2:%3:%4:%5:%6")
                                        .arg(macByte(entry, 0), macByte(entry, 1),
                                             macByte(entry, 2), macByte(entry, 3),
                                             macByte(entry, 4), macByte(entry, 5)));
            labels.append(name);
            // An index stays -1 when the selection is neither listed nor NONE. With two entries, a
            // primary matching the second, and a null secondary, the indices are 1 and 2 (the NONE
            // row).
            if (primary && sameNic(*primary, entry))
                primaryIndex = i;
            if (secondary && sameNic(*secondary, entry))
                secondaryIndex = i;
        }
        // NONE always sits last, at index n, with an empty label so the selection can be cleared.
        displayed.append(QStringLiteral("NONE"));
        labels.append(QString());
        if (isNoNic(primary))
            primaryIndex = n;
        if (isNoNic(secondary))
            secondaryIndex = n;
        emit model->availableNICsCallbackInternalSignal(displayed, labels, primaryIndex,
                                                        secondaryIndex);
    });
}

void nicsChangedCallback(bool success)
{
    withModel([&](cDTDeviceList *model) { emit model->nicsChangedCallbackInternalSignal(success); });
}

void ddmStatusCallback(int state, const char *ddm_name, const char *domain, int reserved)
{
    Q_UNUSED(ddm_name);
    Q_UNUSED(reserved);
    withModel([&](cDTDeviceList *model) {
        // Only state 6 ("Connected") counts as logged in.
        const bool loggedIn = state == 6;
        const QString status = ddmStatusText(state);
        const bool busy = ddmBusy(state);
        // A null domain pointer means no domain was given; an empty string means the unmanaged
        // domain, shown as "<unmanaged>".
        const bool hasDomain = domain != nullptr;
        // Values are computed here so that the posted lambda captures copies and never the
        // engine's char pointers.
        const QString active = hasDomain ? domainText(domain) : QString();
        // Posted to the model's thread; dropped with the model if it is gone
        // by then.
        QMetaObject::invokeMethod(
            model,
            [model, loggedIn, status, busy, hasDomain, active] {
                model->applyDdmStatus(loggedIn, status, busy, hasDomain, active);
            },
            Qt::QueuedConnection);
    });
}

void ddmDomainsCallback(uint32_t count, const char *const *names)
{
    withModel([&](cDTDeviceList *model) {
        QStringList domains;
        if (names) {
            // When names is null the list stays empty and count is ignored.
            for (uint32_t i = 0; i < count; ++i)
                domains.append(domainText(names[i]));
        }
        QMetaObject::invokeMethod(
            model, [model, domains] { model->applyDdmDomains(domains); }, Qt::QueuedConnection);
    });
}

void ddmLogInEndedCallback(bool success, const char *reason, const char *address,
                           const char *fingerprint, const char *known_fingerprint)
{
    withModel([&](cDTDeviceList *model) {
        // All four strings are copied now so that the queued call owns its data after the callback
        // returns.
        const QString reasonText = latin1(reason), addressText = latin1(address),
                      fingerprintText = latin1(fingerprint), knownText = latin1(known_fingerprint);
        QMetaObject::invokeMethod(
            model,
            [model, success, reasonText, addressText, fingerprintText, knownText] {
                model->applyDdmLogInEnded(success, reasonText, addressText, fingerprintText, knownText);
            },
            Qt::QueuedConnection);
    });
}

void eventCallback(const char *line)
{
    withModel([&](cDTDeviceList *model) { emit model->eventInternalSignal(latin1(line)); });
}

void firmwareUpdateStartedCallback(const char *device)
{
    withModel([&](cDTDeviceList *model) {
        emit model->firmwareUpdateStartedCallbackInternalSignal(latin1(device));
    });
}

void firmwareUpdateProgressCallback(const char *device, int percent)
{
    withModel([&](cDTDeviceList *model) {
        emit model->firmwareUpdateProgressCallbackInternalSignal(latin1(device), percent);
    });
}

void firmwareUpdateEndedCallback(const char *device, bool success, const char *error_message)
{
    withModel([&](cDTDeviceList *model) {
        emit model->firmwareUpdateEndedCallbackInternalSignal(latin1(device), success,
                                                              latin1(error_message));
    });
}

void preampReportCallback(const char *device, uint8_t preamp, uint32_t type, uint16_t gain,
                          uint8_t pad, uint8_t phantom)
{
    withModel([&](cDTDeviceList *model) {
        emit model->preampReportCallbackInternalSignal(latin1(device), preamp,
                                                       preampState(type, gain, pad, phantom));
    });
}

void dtRegisterEngineCallbacks()
{
    // These registrations take effect at once, but each callback does nothing while g_model is
    // null.
    updateLibSetDeviceListCallback(deviceListCallback);
    updateLibSetMicPreNameCallback(micPreNameCallback);
    updateLibSetMicPreStatusCallback(micPreStatusCallback);
    updateLibSetDeviceRemovedCallback(deviceRemovedCallback);
    updateLibSetFirmwareVersionCallback(firmwareVersionCallback);
    updateLibSetAvailableNICsCallback(availableNICsCallback);
    updateLibSetNicsChangedCallback(nicsChangedCallback);
    updateLibSetDdmStatusCallback(ddmStatusCallback);
    updateLibSetDdmDomainsCallback(ddmDomainsCallback);
    updateLibSetDdmLogInEndedCallback(ddmLogInEndedCallback);
    updateLibSetEventCallback(eventCallback);
    updateLibSetFirmwareUpdateStartedCallback(firmwareUpdateStartedCallback);
    updateLibSetFirmwareUpdateProgressCallback(firmwareUpdateProgressCallback);
    updateLibSetFirmwareUpdateEndedCallback(firmwareUpdateEndedCallback);
    updateLibSetPreampReportCallback(preampReportCallback);
}
