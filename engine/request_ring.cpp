// The 1000-slot request ring, the request and flag functions that any thread
// may call, and the dispatcher the engine thread runs.
#include "engine/engine_internal.h"
#include "engine/engine_log.h"
#include "netaudio/routing/dr_device.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// One lock guards the ring's counters and the flag-request block. It lives for
// the whole process: request functions may still be called after the engine
// thread has ended.
std::mutex g_lock;

// The ring's slots; the read and write indexes wrap modulo kRequestRingSlots, and g_count is the
// number of queued slots from the read index on, all three under g_lock.
EngineRequest g_ring[kRequestRingSlots];
int32_t g_read_index = 0;
int32_t g_write_index = 0;
int32_t g_count = 0;

// Each text field holds 127 characters and a terminator; longer text is cut by copy_flag_text.
constexpr size_t kFlagText = 128;

// Flag requests are not queued: each new call overwrites the earlier values, and pending is atomic
// so it can be tested without the lock.
struct FlagRequests {
    std::atomic<uint8_t> pending{0};
    uint8_t log_in = 0;
    uint8_t discover = 0;
    uint8_t log_out = 0;
    uint8_t select_domain = 0;
    uint8_t diagnostics = 0;
    char address[kFlagText] = {};
    char user[kFlagText] = {};
    char password[kFlagText] = {};
    char domain[kFlagText] = {};
    char accepted_key[kFlagText] = {};
};
FlagRequests g_flags;

// A rack tells nobody when a label changes on it or from another controller:
// each time the window asks for a rack's preamps, its labels are read again
// (the change handler reports the names that differ).
void refresh_channel_labels(const char *device)
{
    DeviceSlot *slot = device_find(device);
    // Racks that are inactive, have no routing handle or are being updated are skipped.
    if (!slot || !slot->active || !slot->routing || slot->firmware_update)
        return;
    (void)dr_device_mark_component_stale(slot->routing, DR_DEVICE_COMPONENT_TX_LABELS);
}
// Copied under the lock when the flag requests are taken, so a log-in uses the path set before it
// started.
std::string g_ddm_ca_file; // under g_lock

// Atomic because the trace can be set from any thread while the engine thread dispatches.
std::atomic<DispatchTrace> g_trace{nullptr};

// Clears a secret so that no copy of it stays in memory.
void wipe(char *text, size_t size)
{
    // Volatile stores cannot be dropped by the compiler as dead writes to memory that is about to
    // be reused.
    volatile char *p = text;
    for (size_t i = 0; i < size; ++i)
        p[i] = 0;
}

// A null text leaves the field empty.
void copy_flag_text(char (&field)[kFlagText], const char *text)
{
    field[0] = '\0';
    if (text)
        (void)snprintf(field, sizeof field, "%s", text);
}

// Copies up to kWideNameUnits - 1 units and always terminates; a null text gives an empty name.
void copy_wide(char16_t (&field)[kWideNameUnits], const char16_t *text)
{
    size_t n = 0;
    if (text)
        for (; n + 1 < kWideNameUnits && text[n]; ++n)
            field[n] = text[n];
    field[n] = 0;
}

EngineRequest blank_request(int32_t type, const char *device)
{
    EngineRequest r;
    // Zeroing leaves folder null and every text field empty, so freeing folder later is harmless
    // for requests that never set it.
    std::memset(&r, 0, sizeof r);
    r.type = type;
    engine_copy_name(r.device_name, device);
    return r;
}

// Returns 1 when queued and 0 when the ring is full; on a full ring the folder copy is freed here,
// because the ring did not take it.
int append(const EngineRequest &request)
{
    if (engine_ring_append(request))
        return 1;
    free(request.folder);
    return 0;
}

void trace(const EngineRequest &request, DispatchAction action)
{
    if (DispatchTrace t = g_trace.load())
        t(request, action);
}

// A later queued request of the same type for the same device and preamp makes
// this one redundant: a fast-moving control only sends its latest value.
bool superseded(const EngineRequest &request, int32_t read_index, int32_t count)
{
    // k starts at 1 to skip the request itself; indexes wrap, so with 1000 slots a request at slot
    // 998 and count 4 checks slots 999, 0 and 1.
    for (int32_t k = 1; k < count; ++k) {
        const EngineRequest &later = g_ring[(read_index + k) % kRequestRingSlots];
        // Only the low 8 bits of the preamp number are compared, the same bits the preamp request
        // uses.
        if (later.type == request.type && (later.preamp & 0xff) == (request.preamp & 0xff) &&
            std::strcmp(later.device_name, request.device_name) == 0)
            return true;
    }
    return false;
}

}  // namespace

void engine_copy_name(char (&field)[kNameField], const char *text)
{
    // Copies up to kNameField - 1 characters and always terminates; a null text gives an empty
    // name.
    size_t n = 0;
    if (text)
        for (; n + 1 < kNameField && text[n]; ++n)
            field[n] = text[n];
    field[n] = '\0';
}

void engine_set_dispatch_trace(DispatchTrace t) { g_trace.store(t); }

bool engine_ring_append(const EngineRequest &request)
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // When full the request is not stored and the caller keeps ownership of its folder.
        if (g_count >= kRequestRingSlots)
            return false;
        g_ring[g_write_index] = request;
        g_write_index = (g_write_index + 1) % kRequestRingSlots;
        ++g_count;
    }
    // Woken outside the lock, so the engine thread does not wake only to block on it.
    engine_wake();
    return true;
}

int engine_ring_count()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return g_count;
}

bool engine_ring_dispatch_one()
{
    int32_t read_index, count;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        read_index = g_read_index;
        // A snapshot: requests appended while this one runs are not seen by superseded on this
        // pass.
        count = g_count;
    }
    if (count == 0)
        return false;

    // The producer never writes a counted slot, so the record is read unlocked.
    EngineRequest &request = g_ring[read_index];
    bool result = true;
    DispatchAction action = DispatchAction::Applied;
    switch (request.type) {
    case kRequestRefresh:
        engine_mark_device_list_dirty();
        break;
    case kRequestVersion:
        // A rack being updated would answer with the version before the
        // update, maybe after its end; the update ends with a read of its own.
        if (!firmware_update_targets(request.device_name))
            engine_send_get_version(request.device_name);
        break;
    case kRequestUpdateFirmware:
        // While an update runs, the request goes back to the tail with its own copy of the folder,
        // since the original is freed below; if the ring is full the copy is freed and the request
        // is lost.
        if (firmware_update_running()) {
            EngineRequest again = blank_request(kRequestUpdateFirmware, request.device_name);
            again.folder = request.folder ? strdup(request.folder) : nullptr;
            if (!engine_ring_append(again))
                free(again.folder);
            action = DispatchAction::Requeued;
            result = false;
        } else {
            firmware_update_start(request.device_name, request.folder ? request.folder : "");
        }
        break;
    case kRequestNics:
        nic_list_interfaces();
        break;
    case kRequestSetNics:
        nic_change_interfaces(request.primary, request.secondary);
        break;
    case kRequestSetPreamp:
        if (superseded(request, read_index, count))
            action = DispatchAction::Dropped;
        else
            engine_apply_preamp_request(request);
        break;
    case kRequestSetChannelName:
        if (superseded(request, read_index, count))
            action = DispatchAction::Dropped;
        else
            engine_set_channel_label_request(request);
        break;
    case kRequestSetDeviceName:
        engine_rename_device_request(request);
        break;
    case kRequestNeedPreamps:
        engine_need_preamps_request(request);
        refresh_channel_labels(request.device_name);
        break;
    default:
        action = DispatchAction::Dropped;
        break;
    }
    trace(request, action);
    // Freed for every request type; all but firmware requests carry a null folder.
    free(request.folder);
    request.folder = nullptr;

    std::lock_guard<std::mutex> guard(g_lock);
    // The slot is released only after its handler ran, so a request appended meanwhile, including
    // a requeue, lands in a different slot.
    --g_count;
    g_read_index = (g_read_index + 1) % kRequestRingSlots;
    return result;
}

bool engine_flag_requests_pending()
{
    // A lock-free check of the atomic flag.
    return g_flags.pending.load() != 0;
}

void engine_take_flag_requests()
{
    // These polls run on every call, even when no flag request is pending.
    engine_ddm_status_poll();
    engine_ddm_domain_check();
    if (!g_flags.pending.load())
        return;
    // The requests are taken under the lock and run outside it: a log-in may
    // wait for the network for seconds, and the window must not wait with it.
    FlagRequests taken;
    std::string ca_file;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (g_flags.diagnostics)
            device_diagnostic_dump();
        taken.log_in = g_flags.log_in;
        taken.discover = g_flags.discover;
        taken.log_out = g_flags.log_out;
        taken.select_domain = g_flags.select_domain;
        memcpy(taken.address, g_flags.address, sizeof taken.address);
        memcpy(taken.user, g_flags.user, sizeof taken.user);
        memcpy(taken.password, g_flags.password, sizeof taken.password);
        memcpy(taken.domain, g_flags.domain, sizeof taken.domain);
        memcpy(taken.accepted_key, g_flags.accepted_key, sizeof taken.accepted_key);
        ca_file = g_ddm_ca_file;
        // The stored password is wiped as soon as it is copied; the copy is wiped right after the
        // log-in call.
        wipe(g_flags.password, sizeof g_flags.password);
        g_flags.log_in = 0;
        g_flags.log_out = 0;
        g_flags.select_domain = 0;
        // Cleared under the same lock as the copy, so a request set after this block stays pending
        // for the next call.
        g_flags.pending.store(0);
    }
    if (taken.log_out)
        engine_ddm_log_out();
    if (taken.log_in)
        engine_ddm_log_in(taken.discover != 0, taken.address, taken.user, taken.password,
                          taken.accepted_key, ca_file.c_str());
    wipe(taken.password, sizeof taken.password);
    if (taken.select_domain)
        engine_ddm_select_domain(taken.domain);
}

int updateLibRequestRefresh() { return append(blank_request(kRequestRefresh, nullptr)); }

int updateLibRequestVersion(const char *device)
{
    return append(blank_request(kRequestVersion, device));
}

// The folder is duplicated and owned by the request until dispatch frees it; a null folder becomes
// an empty string.
int updateLibUpdateFirmware(const char *device, const char *folder)
{
    EngineRequest r = blank_request(kRequestUpdateFirmware, device);
    r.folder = strdup(folder ? folder : "");
    return append(r);
}

int updateLibRequestNICs() { return append(blank_request(kRequestNics, nullptr)); }

int updateLibSetNICs(const char16_t *primary, const char16_t *secondary)
{
    EngineRequest r = blank_request(kRequestSetNics, nullptr);
    copy_wide(r.primary, primary);
    // Both names are cut to kWideNameUnits - 1 units.
    copy_wide(r.secondary, secondary);
    return append(r);
}

int updateLibSetPreamp(const char *device, int preamp, uint32_t type, uint16_t gain, uint8_t pad,
                       uint8_t phantom)
{
    EngineRequest r = blank_request(kRequestSetPreamp, device);
    r.preamp = preamp;
    r.preamp_type = type;
    r.gain = gain;
    // Pad and phantom are kept as given; the preamp request later turns any nonzero value into its
    // flag bit.
    r.pad = pad;
    r.phantom = phantom;
    return append(r);
}

int updateLibSetChannelName(const char *device, int preamp, const char *label)
{
    EngineRequest r = blank_request(kRequestSetChannelName, device);
    r.preamp = preamp;
    engine_copy_name(r.text, label);
    return append(r);
}

int updateLibSetDeviceName(const char *device, const char *new_name)
{
    EngineRequest r = blank_request(kRequestSetDeviceName, device);
    engine_copy_name(r.text, new_name);
    return append(r);
}

int updateLibNeedPreamps(const char *device)
{
    return append(blank_request(kRequestNeedPreamps, device));
}

void updateLibDdmLogIn(const char *address, const char *user, const char *password)
{
    updateLibDdmLogInAccepting(address, user, password, nullptr);
}

void updateLibDdmLogInAccepting(const char *address, const char *user, const char *password,
                                const char *accepted_key)
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // A new log-in replaces any log-in not yet taken and any pending log-out.
        engine_ddm_request_cancel(false);
        copy_flag_text(g_flags.accepted_key, accepted_key);
        g_flags.log_in = 1;
        g_flags.log_out = 0;
        // A null address selects discovery; the earlier address stays in the block but is not
        // used.
        if (!address) {
            g_flags.discover = 1;
        } else {
            g_flags.discover = 0;
            copy_flag_text(g_flags.address, address);
        }
        copy_flag_text(g_flags.user, user);
        copy_flag_text(g_flags.password, password);
        g_flags.pending.store(1);
    }
    engine_wake();
}

void updateLibDdmCancel()
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // A log-in not taken yet never starts; one running stops waiting.
        engine_ddm_request_cancel(true);
        // A pending log-in and its password are dropped and a log-out is queued in their place.
        g_flags.log_in = 0;
        wipe(g_flags.password, sizeof g_flags.password);
        g_flags.log_out = 1;
        g_flags.pending.store(1);
    }
    engine_wake();
}

void updateLibDdmSetCaFile(const char *path)
{
    // There is no wake: the path is only read when the next flag requests are taken; if the copy
    // runs out of memory the path is left empty.
    std::lock_guard<std::mutex> guard(g_lock);
    try {
        g_ddm_ca_file = path ? path : "";
    } catch (const std::bad_alloc &) {
        g_ddm_ca_file.clear();
    }
}

void updateLibDdmLogOut()
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        // A log-in not yet taken is dropped in favour of the log-out.
        g_flags.log_in = 0;
        g_flags.log_out = 1;
        g_flags.pending.store(1);
    }
    engine_wake();
}

void updateLibDdmSelectDomain(const char *domain)
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_flags.select_domain = 1;
        // Only the latest domain is kept if several selections arrive before the engine takes
        // them.
        copy_flag_text(g_flags.domain, domain);
        g_flags.pending.store(1);
    }
    engine_wake();
}

void updateLibDiagnostics()
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_flags.diagnostics = 1;
        g_flags.pending.store(1);
    }
    engine_wake();
}
