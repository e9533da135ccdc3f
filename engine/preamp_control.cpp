// Preamp settings: the user's changes go to the rack with CMD_SET_PRE, the
// rack's reports come back through the update rule.
//
// A slot's stored state is what the rack has, or will have once a sent
// setting arrives. A setting whose send fails, at once or in its answer, is
// taken back: the slot keeps the rack's last known state and the window is
// told it, so a panel never shows a value the rack does not have.
#include "engine/engine_internal.h"
#include "engine/engine_log.h"
#include "engine/vendor_commands.h"
#include "netaudio/platform/aud_error.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// The client gives a control message its 5 s delivery time plus 5 s to be
// answered, then completes it as timed out. A record older than this lost
// its answer some other way, and its request slot may since carry someone
// else's request.
constexpr uint64_t kPendingLifeUs = 20000000;
// A delivered setting is kept this long for its echo from the rack, so the
// echo can be told from a change made on the rack.
constexpr uint64_t kEchoWaitUs = 2000000;
// Bounds the records when a rack never echoes and knobs keep turning.
constexpr size_t kPendingMax = 256;

// A CMD_SET_PRE sent and not yet answered, or answered and its echo not yet
// back.
struct PendingSet {
    // Null once the local server answered.
    conmon_request_slot_t *request;
    char device[kNameField];
    uint8_t device_id[8];
    uint32_t index;
    PreampState sent;
    // What the rack had when it was sent, as far as the engine knows.
    PreampState before;
    uint64_t sent_us;
};
std::vector<PendingSet> g_pending;

bool same_state(const PreampState &a, const PreampState &b)
{
    return a.type == b.type && a.gain == b.gain && a.flags == b.flags;
}

bool same_preamp(const PendingSet &p, const uint8_t device_id[8], uint32_t index)
{
    return p.index == index && std::memcmp(p.device_id, device_id, 8) == 0;
}

// The slot of this device, if it is still the same device.
DeviceSlot *find_slot(const char *name, const uint8_t device_id[8])
{
    DeviceSlot *slot = device_find(name);
    return slot && std::memcmp(slot->device_id, device_id, 8) == 0 ? slot : nullptr;
}

void report_state(const DeviceSlot &slot, uint32_t index, const PreampState &state)
{
    if (MicPreStatusCallback cb = engine_callbacks().mic_pre_status.load())
        cb(slot.name, uint8_t(index), state.type, state.gain, state.flags & 1,
           (state.flags >> 1) & 1);
}

void forget_stale_sets()
{
    const uint64_t now = stopwatch_now_us();
    g_pending.erase(std::remove_if(g_pending.begin(), g_pending.end(),
                                   [now](const PendingSet &p) {
                                       return now - p.sent_us > (p.request ? kPendingLifeUs : kEchoWaitUs);
                                   }),
                    g_pending.end());
    // The oldest delivered ones go first.
    while (g_pending.size() >= kPendingMax) {
        const auto answered = std::find_if(g_pending.begin(), g_pending.end(),
                                           [](const PendingSet &p) { return !p.request; });
        g_pending.erase(answered != g_pending.end() ? answered : g_pending.begin());
    }
}

// The rack said what it has: sends it confirms are done, and every send
// still open for that preamp falls back to it if it fails. True when the
// report is the echo of a setting that a later send has already replaced:
// the rack is on its way to the later one.
bool note_rack_state(const uint8_t device_id[8], uint32_t index, const PreampState &state)
{
    const auto confirmed = std::find_if(g_pending.begin(), g_pending.end(), [&](const PendingSet &p) {
        return same_preamp(p, device_id, index) && same_state(p.sent, state);
    });
    bool replaced = false;
    if (confirmed != g_pending.end()) {
        replaced = std::any_of(confirmed + 1, g_pending.end(), [&](const PendingSet &p) {
            return same_preamp(p, device_id, index);
        });
        // Sends older than the confirmed one are done with too.
        const auto end = confirmed + 1;
        g_pending.erase(std::remove_if(g_pending.begin(), end,
                                       [&](const PendingSet &p) { return same_preamp(p, device_id, index); }),
                        end);
    }
    for (PendingSet &p : g_pending)
        if (same_preamp(p, device_id, index))
            p.before = state;
    return replaced;
}

}  // namespace

void preamp_update_rule(const uint8_t source_device[8], uint32_t index, const PreampState &state)
{
    if (index >= kSlotPreamps)
        return;
    DeviceSlot *slot = device_find_active_by_id(source_device);
    if (!slot)
        return;
    if (PreampReportCallback cb = engine_callbacks().preamp_report.load())
        cb(slot->name, uint8_t(index), state.type, state.gain, state.flags & 1, (state.flags >> 1) & 1);
    // While a hand turns a knob, echoes of its earlier positions must not
    // pull the window back, nor make its next position look unchanged.
    if (note_rack_state(slot->device_id, index, state))
        return;
    PreampState &stored = slot->preamps[index];
    if (same_state(stored, state))
        return;
    stored.type = state.type;
    stored.gain = state.gain;
    stored.flags = state.flags;
    report_state(*slot, index, state);
}

void engine_apply_preamp_request(const EngineRequest &request)
{
    DeviceSlot *slot = device_find(request.device_name);
    if (!slot)
        return;
    const uint32_t index = uint32_t(request.preamp) & 0xff;
    if (index >= kSlotPreamps)
        return;
    const uint8_t flags = uint8_t((request.pad ? 1 : 0) | (request.phantom ? 2 : 0));
    char text[16];
    (void)snprintf(text, sizeof text, "%04x %02x", request.gain, flags);
    engine_log_stdout("Context->Name [%s] MicIndex %d preamp: %s", slot->name, int(index), text);
    const PreampState wanted{request.preamp_type, request.gain, flags, 0};
    if (same_state(slot->preamps[index], wanted))
        return;

    uint8_t payload[16];
    const size_t n = vendor_payload_set_pre(payload, sizeof payload, uint8_t(index),
                                            request.preamp_type, request.gain, flags);
    // The send may run the event loop while it retries, and the device may be
    // closed meanwhile: keep its identity, and look the slot up again after.
    char name[kNameField];
    uint8_t device_id[8];
    std::memcpy(name, slot->name, sizeof name);
    std::memcpy(device_id, slot->device_id, sizeof device_id);
    conmon_request_slot_t *handle = nullptr;
    const aud_error_t e = engine_send_vendor_message(name, payload, n, &handle);
    slot = find_slot(name, device_id);
    if (!slot)
        return;
    PreampState &stored = slot->preamps[index];
    if (e != AUD_SUCCESS) {
        // The window already shows the wanted setting; show it what the rack
        // still has.
        report_state(*slot, index, stored);
        return;
    }
    forget_stale_sets();
    // A request slot is reused once answered; a record still holding it
    // lost its answer.
    g_pending.erase(std::remove_if(g_pending.begin(), g_pending.end(),
                                   [handle](const PendingSet &p) { return p.request && p.request == handle; }),
                    g_pending.end());
    PendingSet pending{};
    pending.request = handle;
    std::memcpy(pending.device, name, sizeof pending.device);
    std::memcpy(pending.device_id, device_id, sizeof pending.device_id);
    pending.index = index;
    pending.sent = wanted;
    pending.before = stored;
    pending.sent_us = stopwatch_now_us();
    if (handle)
        g_pending.push_back(pending);
    stored = wanted;
}

void preamp_send_completion(conmon_request_slot_t *request, aud_error_t result)
{
    forget_stale_sets();
    const auto it = std::find_if(g_pending.begin(), g_pending.end(), [request](const PendingSet &p) {
        return request && p.request == request;
    });
    if (it == g_pending.end())
        return;
    if (result == AUD_SUCCESS) {
        // Delivered; the request slot goes back to the client, the record
        // waits for the rack's echo.
        it->request = nullptr;
        return;
    }
    const PendingSet done = *it;
    const auto at = g_pending.erase(it);

    char error[AUD_ERROR_TEXT_SIZE];
    engine_log_stdout("CMD_SET_PRE to %s preamp %d failed: %s\r\n", done.device, int(done.index),
                      aud_error_format(result, error));
    // Later sends to this preamp took the failed state as the rack's.
    bool later = false;
    for (auto p = at; p != g_pending.end(); ++p) {
        if (!same_preamp(*p, done.device_id, done.index))
            continue;
        later = true;
        if (same_state(p->before, done.sent))
            p->before = done.before;
    }
    DeviceSlot *slot = find_slot(done.device, done.device_id);
    if (!slot)
        return;
    PreampState &stored = slot->preamps[done.index];
    // A later setting or the rack's own report has moved the state on; the
    // later send's answer decides.
    if (later || !same_state(stored, done.sent))
        return;
    stored = done.before;
    report_state(*slot, done.index, stored);
}

void preamp_pending_clear()
{
    g_pending.clear();
}

void engine_need_preamps_request(const EngineRequest &request)
{
    DeviceSlot *slot = device_find(request.device_name);
    if (!slot || slot->preamps_complete || slot->firmware_update)
        return;
    slot->preamps_wanted = 1;
    (void)engine_send_get_allpre(slot->name);
}

aud_error_t engine_send_get_version(const char *device)
{
    engine_log_stdout("CMD_GET_VER to %s\r\n", device);
    uint8_t payload[4];
    return engine_send_vendor_message(device, payload, vendor_payload_get_ver(payload, sizeof payload),
                                      nullptr);
}

aud_error_t engine_send_get_allpre(const char *device)
{
    engine_log_stdout("CMD_GET_ALLPRE to %s\r\n", device);
    uint8_t payload[4];
    return engine_send_vendor_message(device, payload,
                                      vendor_payload_get_allpre(payload, sizeof payload), nullptr);
}
