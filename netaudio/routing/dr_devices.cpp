// The device set: request slots, the ARCP socket, reply matching, the device
// list with deferred deletion, and the binding to the Domain Manager
// connection.
#include "netaudio/routing/dr_devices.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "netaudio/ddm/dapi_env.h"
#include "netaudio/ddm/dapi_lookup.h"
#include "netaudio/platform/aud_bytes.h"
#include "netaudio/platform/aud_interface.h"

// One request slot. The set owns a fixed array of these, and a request id handed to callers is the
// address of one element. slot_of accepts an id only if it equals the address of an element.
struct dr_request_t {
    // Set for every slot when the array is created, and never changed afterwards.
    dr_devices_t *owner = nullptr;
    // Nonzero while a caller holds the slot. dr_devices_obtain_request sets it to 1, and
    // deactivate clears it and lowers the set's active count.
    int active = 0;
    // Stamped by prepare_send on each send through this slot. Replies are matched against the
    // value from the most recent send only.
    uint16_t seqnum = 0;
    // Id the message carried through the Domain Manager tunnel, with 0 meaning none. It is zeroed
    // on obtain, and dr_devices_process_domain_error never matches 0.
    uint16_t ddp_request_id = 0;
    dr_device_t *device = nullptr;
    dr_request_callback_fn callback = nullptr;
    // Step number kept for the device's procedure. It is reset to 0 both when the slot is obtained
    // and when it is deactivated.
    int request_code = 0;
    // When this is not AUD_SUCCESS, dr_devices_complete_request reports it in place of the code it
    // is given.
    aud_error_t result_override = AUD_SUCCESS;
    uint8_t batch_data[DR_BATCH_DATA_SIZE] = {};
    // Outgoing message buffer. Its limit is reset each time dr_devices_get_request_packet hands it
    // out.
    dr_packet_t packet = {};
};

namespace {

// DDP request ids for a set without a binding (no tunnel ever carries them).
struct RequestIds {
    // Never returns 0, which tunnel error handling treats as no id. Example: next is 65535, take
    // returns 65535 and next wraps to 0; the following take moves next to 1, returns 1 and leaves
    // next at 2.
    uint16_t next = 1;
    uint16_t take()
    {
        if (next == 0)
            next = 1;
        return next++;
    }
};

} // namespace

struct LookupOwner;

struct dr_devices_t {
    aud_env_t *env = nullptr;
    aud_log_t *log = nullptr;
    aud_runloop_t *loop = nullptr;
    dapi_env_t *dapi = nullptr;
    dapi_binding_t *binding = nullptr;
    // Id source used by dr_devices_send_request_domain only when no lookup service exists.
    RequestIds request_ids;
    // The lookup service on the binding: domain lookups and device messages
    // through the Domain Manager tunnel.
    dapi_lookup_service_t *lookups = nullptr;
    // Owners of running lookups, freed by their one state report or with the set.
    std::vector<std::unique_ptr<LookupOwner>> lookup_owners;

    // Loopback interface found at creation. When that search fails, this stays false and
    // dr_devices_get_localhost returns AUD_ERR_NOTFOUND.
    bool has_localhost = false;
    uint32_t localhost_index = 0;
    aud_sockaddr_t localhost_address{};

    // Slot array of capacity elements. capacity stays 0 until the allocation succeeds.
    std::unique_ptr<dr_request_t[]> requests;
    unsigned capacity = 0;
    // Number of slots whose active flag is set. dr_devices_obtain_request refuses a new slot once
    // this reaches capacity.
    unsigned active = 0;
    // Where the next slot search begins: just after the slot most recently handed out. A slot
    // freed a moment ago is therefore not picked again while later slots are free.
    unsigned next_search = 0;
    // Sequence number for the next send, with or without a slot. It is 16 bits, so it wraps from
    // 65535 to 0.
    uint16_t seqnum = 0;

    aud_socket_t socket = AUD_SOCKET_INVALID;
    // No code in this file opens it, but release still passes it to close_socket.
    aud_socket_t local_socket = AUD_SOCKET_INVALID; // never opened here
    // True only when the run loop watch was added, and close_socket removes the watch only in that
    // case.
    bool socket_watched = false;
    // Used only when the environment has no run loop. The owner is told when the socket opens and
    // closes, and must call dr_devices_read_dapi_socket itself.
    dr_devices_socket_fn socket_fn = nullptr;
    void *socket_user = nullptr;
    dr_devices_domain_fn domain_fn = nullptr;
    void *domain_user = nullptr;

    // Devices currently in the set. dr_devices_delete refuses to run while any remain.
    std::vector<dr_device_t *> devices;
    // Removed devices waiting for run_deferred_deletion. deletion_pending is true while a pass is
    // scheduled, and deletion_id identifies that pass for cancellation.
    std::vector<dr_device_t *> closed;
    bool deletion_pending = false;
    uint32_t deletion_id = 0;

    // One buffer shared by every datagram read. last_from holds the sender of the latest one.
    uint8_t receive_buffer[DR_MESSAGE_MAX] = {};
    aud_sockaddr_t last_from{};

    // Complaints about received datagrams, limited per sending host (the
    // tunnel counts as one host with address 0). A host idle longest gives
    // its row to a new one.
    struct SourceLimiter {
        uint32_t address = 0;
        bool used = false;
        // Stamp taken from limiter_uses on the row's last use. When every row is taken, the
        // smallest stamp decides which row is given up.
        uint64_t last_use = 0;
        aud_log_limiter_t limiter{};
    };
    static constexpr size_t kSourceLimiters = 8;
    SourceLimiter source_limiters[kSourceLimiters];
    // Count of limiter lookups, raised on each one to stamp the row that was used.
    uint64_t limiter_uses = 0;
};

namespace {

// The slot behind a request id, or null (logged under caller) when the id is
// not one of this set's slots.
dr_request_t *slot_of(dr_devices_t *devices, dr_request_id_t request, const char *caller)
{
    // Linear search by address. A null id, a null set or a pointer that is not one of this set's
    // elements all end in the error log line.
    if (devices && request)
        for (unsigned i = 0; i < devices->capacity; ++i)
            if (&devices->requests[i] == request)
                return request;
    aud_log(devices ? devices->log : nullptr, AUD_LOG_ERROR, "%s: Unknown request id %p\n", caller,
            static_cast<void *>(request));
    return nullptr;
}

// Calling this on a slot that is already inactive changes nothing. Complete and cancel can
// therefore both reach the same slot without lowering the active count twice.
void deactivate(dr_devices_t *devices, dr_request_t *slot)
{
    if (!slot->active)
        return;
    slot->active = 0;
    slot->request_code = 0;
    devices->active--;
}

// Tests whether every byte of the uuid equals value. All zero bytes is what
// dr_devices_domain_id_is_none tests for, and all 0xff is what dr_devices_domain_id_is_adhoc tests
// for.
bool uuid_all(const uint8_t uuid[DR_DOMAIN_UUID_SIZE], uint8_t value)
{
    for (size_t i = 0; i < DR_DOMAIN_UUID_SIZE; ++i)
        if (uuid[i] != value)
            return false;
    return true;
}

bool is_listed(const dr_devices_t *devices, const dr_device_t *device)
{
    return std::find(devices->devices.begin(), devices->devices.end(), device) !=
           devices->devices.end();
}

// Run loop read handler. Read errors are logged inside dr_devices_read_dapi_socket, so its result
// is not used here.
void on_socket_readable(aud_socket_t s, aud_watch_kind_t, void *user)
{
    (void)dr_devices_read_dapi_socket(static_cast<dr_devices_t *>(user), s);
}

// The list is swapped out and deletion_pending cleared before any delete runs. A device passed to
// dr_devices_remove_and_delete_device during these deletes therefore lands in the new, empty list
// and gets a pass of its own.
void run_deferred_deletion(void *arg)
{
    auto *devices = static_cast<dr_devices_t *>(arg);
    devices->deletion_pending = false;
    std::vector<dr_device_t *> closed;
    closed.swap(devices->closed);
    for (dr_device_t *device : closed)
        dr_device_delete(device);
}

// Reacts to a change in the Domain Manager connection. It acts only when the domain id is neither
// all zero nor all 0xff, and only for devices still resolving. It creates a domain lookup when
// connected and cancels one when disconnected, and a failed create fails the device.
void on_domain_connection(dr_devices_t *devices)
{
    uint8_t uuid[DR_DOMAIN_UUID_SIZE];
    (void)dr_devices_get_domain_id(devices, uuid);
    // A set without a binding reads its domain id as all 0xff, so it always returns here.
    if (uuid_all(uuid, 0x00) || uuid_all(uuid, 0xff))
        return;
    const bool connected = dr_devices_is_ddm_connected(devices);
    // Devices may close from inside the calls: work on a copy, check each.
    const std::vector<dr_device_t *> snapshot = devices->devices;
    for (dr_device_t *device : snapshot) {
        // The is_listed check skips devices removed from the set by calls made for earlier devices
        // in this loop.
        if (!is_listed(devices, device) || !dr_device_is_resolving(device))
            continue;
        if (connected && !dr_device_has_domain_lookup(device)) {
            const aud_error_t err = dr_device_create_domain_lookup(device);
            if (err != AUD_SUCCESS)
                dr_device_fail(device, err, "Creating lookup after connection to DDM");
        } else if (!connected && dr_device_has_domain_lookup(device)) {
            dr_device_cancel_domain_lookup(device);
        }
    }
}

// Dispatch for binding events. The Domain Manager connection change needs no owner callback, and
// unknown events are ignored.
void on_binding_event(dapi_binding_t *, dapi_binding_event_t event, void *client)
{
    auto *devices = static_cast<dr_devices_t *>(client);
    switch (event) {
    // The owner's domain callback runs before the devices are failed, so the owner hears of the
    // change first. Every device still listed is then failed with AUD_ERR_POLICY.
    case DAPI_BINDING_EVENT_DOMAIN_CHANGING: {
        if (devices->domain_fn)
            devices->domain_fn(devices, event, devices->domain_user);
        const std::vector<dr_device_t *> snapshot = devices->devices;
        for (dr_device_t *device : snapshot)
            if (is_listed(devices, device))
                dr_device_fail(device, AUD_ERR_POLICY, "Device closed due to domain change");
        break;
    }
    case DAPI_BINDING_EVENT_DOMAIN_CHANGED:
        if (devices->domain_fn)
            devices->domain_fn(devices, event, devices->domain_user);
        break;
    case DAPI_BINDING_EVENT_DDM_CONNECTION_CHANGED:
        on_domain_connection(devices);
        break;
    default:
        break;
    }
}

// Passes tunnel chunks to the lookup service. AUD_ERR_NOTFOUND, which also stands for having no
// service, is logged as unexpected, and AUD_ERR_INVALIDDATA as malformed. Any other error is
// dropped without a log line.
void on_tunnel_message(dapi_binding_t *, const uint8_t *chunk, size_t length, void *client)
{
    auto *devices = static_cast<dr_devices_t *>(client);
    const aud_error_t rc =
        devices->lookups ? dapi_lookup_receive(devices->lookups, chunk, length) : AUD_ERR_NOTFOUND;
    if (rc == AUD_ERR_NOTFOUND || rc == AUD_ERR_INVALIDDATA)
        aud_log(devices->log, AUD_LOG_WARNING, "%s: dropping %s tunnel chunk (%u bytes)\n",
                "dr_devices_tunnel_message", rc == AUD_ERR_NOTFOUND ? "unexpected" : "malformed",
                unsigned(length));
}

// Device reply from the tunnel. A success goes through the same sequence number matching as socket
// replies. A failure completes the slot whose DDP request id matches, passing it that status.
void on_device_reply(void *user, uint16_t ddp_request_id, aud_error_t status, const uint8_t *reply,
                     size_t len)
{
    auto *devices = static_cast<dr_devices_t *>(user);
    if (status == AUD_SUCCESS)
        (void)dr_devices_process_domain_message(devices, reply, len);
    else
        (void)dr_devices_process_domain_error(devices, ddp_request_id, status);
}

// One result per service of the record, as the device reads them; a name
// not in the domain is one result with found false.
} // namespace

// Context record for one running lookup. It carries the caller's context and callbacks, plus the
// set so the record can remove itself from lookup_owners, which owns it.
struct LookupOwner {
    dr_devices_t *devices;
    void *context;
    dr_lookup_result_fn result_fn;
    dr_lookup_state_fn state_fn;
};

namespace {

// Called for lookup results. A null record yields one not-found result, and only when the
// NOT_FOUND flag is set. A record marked gone yields nothing. Otherwise each service gives one
// call with found set and the same domain address, each with its own valid flag, type and txt.
void on_lookup_result(void *context, uint32_t lookup_id, uint16_t flags, const dapi_device_record_t *record)
{
    const LookupOwner owner = *static_cast<LookupOwner *>(context);
    dr_lookup_result_t result{};
    if (!record) {
        if ((flags & DAPI_RESULT_FLAG_NOT_FOUND) && owner.result_fn)
            owner.result_fn(owner.context, lookup_id, &result);
        return;
    }
    if (record->gone)
        return;
    result.found = true;
    memcpy(result.domain_address, record->domain_address, sizeof result.domain_address);
    for (size_t i = 0; i < record->service_count && owner.result_fn; ++i) {
        const dapi_service_t &service = record->services[i];
        result.valid = service.valid;
        // snprintf cuts an overlong type to fit service_type and always ends it with a terminator.
        snprintf(result.service_type, sizeof result.service_type, "%s", service.type);
        result.txt = service.txt;
        result.txt_len = service.txt_len;
        owner.result_fn(owner.context, lookup_id, &result);
    }
}

void on_lookup_state(void *context, uint32_t lookup_id, int state, int status)
{
    auto *owner = static_cast<LookupOwner *>(context);
    // The copy is taken before the erase because erasing the unique_ptr frees the record that
    // owner points to. The state callback then runs from the copy.
    const LookupOwner copy = *owner;
    // Every lookup ends with exactly one state report: the owner record goes with it.
    auto &owners = copy.devices->lookup_owners;
    owners.erase(std::remove_if(owners.begin(), owners.end(),
                                [owner](const std::unique_ptr<LookupOwner> &o) { return o.get() == owner; }),
                 owners.end());
    if (copy.state_fn)
        copy.state_fn(copy.context, lookup_id, state, status);
}

// Opens the UDP socket once; later calls return success with the existing socket. Each step runs
// only if the one before succeeded, and on any failure the new socket is closed and the set keeps
// no socket.
aud_error_t dr_devices_enable_socket_inet(dr_devices_t *devices)
{
    if (devices->socket != AUD_SOCKET_INVALID)
        return AUD_SUCCESS;
    aud_log(devices->log, AUD_LOG_DEBUG, "%s: creating INET socket\n",
            "dr_devices_enable_socket_inet");
    aud_socket_t s = AUD_SOCKET_INVALID;
    aud_error_t rc = aud_socket_udp_new(&s);
    aud_sockaddr_t any;
    if (rc == AUD_SUCCESS)
        rc = aud_socket_set_nonblocking(s, true);
    if (rc == AUD_SUCCESS)
        rc = aud_sockaddr_any(&any, 0);
    if (rc == AUD_SUCCESS)
        rc = aud_socket_bind(s, &any);
    // With a run loop, readability is delivered to on_socket_readable. Without one, the owner's
    // socket callback is told of the new socket below.
    if (rc == AUD_SUCCESS && devices->loop) {
        rc = aud_runloop_watch(devices->loop, s, AUD_WATCH_READ, on_socket_readable, devices,
                               AUD_WATCH_ADD);
        devices->socket_watched = rc == AUD_SUCCESS;
    }
    if (rc != AUD_SUCCESS) {
        (void)aud_socket_close(&s);
        return rc;
    }
    devices->socket = s;
    if (!devices->loop && devices->socket_fn)
        devices->socket_fn(devices, s, true, devices->socket_user);
    return AUD_SUCCESS;
}

// Closes one socket and invalidates it through aud_socket_close. text is a format string that
// receives a function name and the socket number.
void close_socket(dr_devices_t *devices, aud_socket_t *s, const char *text)
{
    if (*s == AUD_SOCKET_INVALID)
        return;
    aud_log(devices->log, AUD_LOG_INFO, text, "dr_devices_delete", *s);
    // A watch is removed only for the ARCP socket, and only when one was added.
    if (devices->loop && devices->socket_watched && s == &devices->socket)
        (void)aud_runloop_watch(devices->loop, *s, AUD_WATCH_READ, nullptr, nullptr,
                                AUD_WATCH_REMOVE);
    if (!devices->loop && devices->socket_fn)
        devices->socket_fn(devices, *s, false, devices->socket_user);
    (void)aud_socket_close(s);
}

// Returns the first active slot, in array order, whose last stamped sequence number equals seqnum.
dr_request_t *find_active_seqnum(dr_devices_t *devices, uint16_t seqnum)
{
    for (unsigned i = 0; i < devices->capacity; ++i) {
        dr_request_t &slot = devices->requests[i];
        if (slot.active && slot.seqnum == seqnum)
            return &slot;
    }
    return nullptr;
}

// Teardown shared by dr_devices_delete and by the failure paths of dr_devices_new_common, so it
// also runs on partly built sets. It cancels any scheduled deletion pass and flushes each used
// limiter so its suppressed-line count is logged. It then deletes closed devices, frees the slots,
// closes both sockets, and releases the lookup service and the binding.
void release(dr_devices_t *devices)
{
    if (devices->deletion_pending && devices->loop)
        (void)aud_runloop_cancel_deferred(devices->loop, devices->deletion_id, run_deferred_deletion,
                                          devices);
    devices->deletion_pending = false;
    for (auto &row : devices->source_limiters)
        if (row.used)
            aud_log_limiter_flush(devices->log, &row.limiter, true);
    // Closed devices still waiting for the deferred pass go now.
    run_deferred_deletion(devices);
    devices->requests.reset();
    close_socket(devices, &devices->socket, "%s: closing arcp comms socket %d\n");
    close_socket(devices, &devices->local_socket, "%s: closing arcp unix comms socket %d\n");
    dapi_lookup_service_release(devices->lookups);
    devices->lookups = nullptr;
    // The lookup service was created on the binding, and it is released before the binding is.
    dapi_binding_release(devices->binding);
    devices->binding = nullptr;
    delete devices;
}

// Header fields of a received message without trusting its length field.
bool peek_header(const uint8_t *msg, size_t len, uint16_t *seqnum, uint16_t *opcode,
                 uint16_t *result)
{
    // Reads seqnum, opcode and result as big-endian fields after skipping DR_HEADER_SEQNUM bytes.
    // It returns false when the message is too short for them, and nothing else is checked.
    aud_reader_t r = aud_reader_make(msg, len);
    (void)aud_reader_skip(&r, DR_HEADER_SEQNUM);
    aud_reader_be16(&r, seqnum);
    aud_reader_be16(&r, opcode);
    aud_reader_be16(&r, result);
    return !aud_reader_failed(&r);
}

} // namespace

// ---------------------------------------------------------------------------

aud_error_t dr_devices_new(dapi_env_t *dapi, dr_devices_t **out)
{
    // This entry needs a DAPI environment and takes the base environment from it.
    // dr_devices_new_common also accepts a null dapi, which gives a set with no binding and no
    // lookups.
    if (!dapi || !out)
        return AUD_ERR_INVALIDPARAMETER;
    aud_env_t *env = dapi_env_get_env(dapi);
    if (!env)
        return AUD_ERR_INVALIDDATA;
    return dr_devices_new_common(env, dapi, out);
}

aud_error_t dr_devices_new_common(aud_env_t *env, dapi_env_t *dapi, dr_devices_t **out)
{
    if (!env || !out)
        return AUD_ERR_INVALIDPARAMETER;
    *out = nullptr;
    auto *devices = new (std::nothrow) dr_devices_t;
    if (!devices)
        return AUD_ERR_NOMEMORY;
    devices->env = env;
    devices->log = aud_env_get_log(env);
    devices->loop = aud_env_get_runloop(env);
    devices->dapi = dapi;
    // The binding, the lookup service and the device reply hook are made in that order. Each step
    // runs only if the one before succeeded.
    if (dapi) {
        aud_error_t rc = dapi_binding_new(dapi, devices, on_binding_event, on_tunnel_message,
                                          &devices->binding);
        if (rc == AUD_SUCCESS)
            rc = dapi_lookup_service_new(devices->binding, &devices->lookups);
        if (rc == AUD_SUCCESS)
            rc = dapi_lookup_set_device_reply(devices->lookups, on_device_reply, devices);
        // Any failure in the binding steps is reported as AUD_ERR_NOMEMORY, whatever the
        // underlying error was.
        if (rc != AUD_SUCCESS) {
            release(devices);
            return AUD_ERR_NOMEMORY;
        }
    }

    aud_interface_t lo{};
    // Not finding a loopback interface only logs a warning; creation goes on without it.
    const aud_error_t lo_rc = aud_interface_first_loopback(&lo);
    if (lo_rc == AUD_SUCCESS) {
        devices->has_localhost = true;
        devices->localhost_index = lo.index;
        devices->localhost_address = lo.address;
        aud_log(devices->log, AUD_LOG_DEBUG, "%s: Found localhost interface with index %d\n",
                "dr_devices_new_common", int(lo.index));
    } else {
        aud_log(devices->log, AUD_LOG_WARNING, "%s: Error getting localhost interface index: %d\n",
                "dr_devices_new_common", int(lo_rc));
    }

    // All DR_DEVICES_REQUEST_CAPACITY slots are allocated now, and the count never changes
    // afterwards.
    devices->requests.reset(new (std::nothrow) dr_request_t[DR_DEVICES_REQUEST_CAPACITY]);
    if (!devices->requests) {
        release(devices);
        return AUD_ERR_NOMEMORY;
    }
    devices->capacity = DR_DEVICES_REQUEST_CAPACITY;
    for (unsigned i = 0; i < devices->capacity; ++i)
        devices->requests[i].owner = devices;

    // The socket opens last. If it fails, everything built so far is released and its error is
    // returned.
    aud_error_t rc = dr_devices_enable_socket_inet(devices);
    if (rc != AUD_SUCCESS) {
        release(devices);
        return rc;
    }
    // Listening on the binding is switched on only after every other step has succeeded.
    if (devices->binding)
        (void)dapi_binding_set_listening(devices->binding, true);
    aud_log(devices->log, AUD_LOG_INFO, "%s: opened arcp comms socket %d\n",
            "dr_devices_new_common", devices->socket);
    *out = devices;
    return AUD_SUCCESS;
}

aud_error_t dr_devices_delete(dr_devices_t *devices)
{
    if (!devices)
        return AUD_ERR_INVALIDPARAMETER;
    // All devices must be removed first. Otherwise the call returns AUD_ERR_INVALIDSTATE and frees
    // nothing.
    if (!devices->devices.empty())
        return AUD_ERR_INVALIDSTATE;
    release(devices);
    return AUD_SUCCESS;
}

aud_error_t dr_devices_set_socket_callback(dr_devices_t *devices, dr_devices_socket_fn fn,
                                           void *user)
{
    if (!devices)
        return AUD_ERR_INVALIDPARAMETER;
    devices->socket_fn = fn;
    devices->socket_user = user;
    // Without a run loop the socket already exists from creation, so a callback set now is told of
    // it at once.
    if (fn && !devices->loop && devices->socket != AUD_SOCKET_INVALID)
        fn(devices, devices->socket, true, user);
    return AUD_SUCCESS;
}

aud_error_t dr_devices_set_domain_callback(dr_devices_t *devices, dr_devices_domain_fn fn,
                                           void *user)
{
    if (!devices)
        return AUD_ERR_INVALIDPARAMETER;
    devices->domain_fn = fn;
    devices->domain_user = user;
    return AUD_SUCCESS;
}

aud_env_t *dr_devices_get_env(const dr_devices_t *devices)
{
    return devices ? devices->env : nullptr;
}

aud_log_t *dr_devices_get_log(const dr_devices_t *devices)
{
    return devices ? devices->log : nullptr;
}

aud_runloop_t *dr_devices_get_runloop(const dr_devices_t *devices)
{
    return devices ? devices->loop : nullptr;
}

aud_socket_t dr_devices_get_socket(const dr_devices_t *devices)
{
    return devices ? devices->socket : AUD_SOCKET_INVALID;
}

aud_error_t dr_devices_get_local_address(const dr_devices_t *devices, aud_sockaddr_t *addr)
{
    if (!devices || !addr)
        return AUD_ERR_INVALIDPARAMETER;
    if (devices->socket == AUD_SOCKET_INVALID)
        return AUD_ERR_INVALIDSTATE;
    return aud_socket_get_local_address(devices->socket, addr);
}

unsigned dr_devices_get_request_capacity(const dr_devices_t *devices)
{
    return devices ? devices->capacity : 0;
}

unsigned dr_devices_get_active_requests(const dr_devices_t *devices)
{
    return devices ? devices->active : 0;
}

aud_error_t dr_devices_get_domain_id(const dr_devices_t *devices, uint8_t uuid[DR_DOMAIN_UUID_SIZE])
{
    if (!devices || !uuid)
        return AUD_ERR_INVALIDPARAMETER;
    // With no binding, the domain id is reported as all 0xff, which dr_devices_domain_id_is_adhoc
    // treats as ad hoc.
    if (!devices->binding) {
        memset(uuid, 0xff, DR_DOMAIN_UUID_SIZE);
        return AUD_SUCCESS;
    }
    return dapi_binding_get_domain_uuid(devices->binding, uuid);
}

bool dr_devices_domain_id_is_none(const dr_devices_t *devices)
{
    uint8_t uuid[DR_DOMAIN_UUID_SIZE];
    // If reading the domain id fails, the result is false.
    return dr_devices_get_domain_id(devices, uuid) == AUD_SUCCESS && uuid_all(uuid, 0x00);
}

bool dr_devices_domain_id_is_adhoc(const dr_devices_t *devices)
{
    uint8_t uuid[DR_DOMAIN_UUID_SIZE];
    return dr_devices_get_domain_id(devices, uuid) == AUD_SUCCESS && uuid_all(uuid, 0xff);
}

bool dr_devices_is_ddm_connected(const dr_devices_t *devices)
{
    // False when there is no set or no binding; otherwise true only when the binding reports
    // DAPI_CONNECTION_CONNECTED.
    return devices && devices->binding &&
           dapi_binding_get_connection(devices->binding) == DAPI_CONNECTION_CONNECTED;
}

aud_error_t dr_devices_get_localhost(const dr_devices_t *devices, uint32_t *index,
                                     aud_sockaddr_t *address)
{
    if (!devices)
        return AUD_ERR_INVALIDPARAMETER;
    if (!devices->has_localhost)
        return AUD_ERR_NOTFOUND;
    if (index)
        *index = devices->localhost_index;
    if (address)
        *address = devices->localhost_address;
    return AUD_SUCCESS;
}

// ---------------------------------------------------------------------------
// Request slots

aud_error_t dr_devices_obtain_request(dr_devices_t *devices, dr_device_t *device,
                                      dr_request_callback_fn callback, dr_request_id_t *out)
{
    if (!devices || !device || !out)
        return AUD_ERR_INVALIDPARAMETER;
    *out = nullptr;
    // Early refusal when every slot is taken. The loop's own AUD_ERR_NOBUFS covers the same case.
    if (devices->active >= devices->capacity)
        return AUD_ERR_NOBUFS;
    for (unsigned n = 0; n < devices->capacity; ++n) {
        // Example: with capacity 4 and next_search 3, the search tries slots 3, 0, 1 and 2. If
        // slot 0 is the one taken, next_search becomes 1.
        const unsigned i = (devices->next_search + n) % devices->capacity;
        dr_request_t &slot = devices->requests[i];
        if (slot.active)
            continue;
        devices->next_search = (i + 1) % devices->capacity;
        slot.active = 1;
        slot.device = device;
        slot.callback = callback;
        slot.result_override = AUD_SUCCESS;
        // A slot cancelled mid-procedure must not hand its step to the next owner.
        slot.request_code = 0;
        // Zeroed so an id left from the slot's last use cannot match a tunnel error.
        slot.ddp_request_id = 0;
        devices->active++;
        *out = &slot;
        return AUD_SUCCESS;
    }
    return AUD_ERR_NOBUFS;
}

dr_packet_t *dr_devices_get_request_packet(dr_devices_t *devices, dr_request_id_t request)
{
    dr_request_t *slot = slot_of(devices, request, "dr_devices_get_request_packet");
    if (!slot)
        return nullptr;
    // The limit is chosen on each call. It is DR_PACKET_LIMIT_NO_DOMAIN while the domain id is all
    // zero and DR_MESSAGE_MAX otherwise, and prepare_send checks the message length against it.
    slot->packet.limit = dr_devices_domain_id_is_none(devices) ? DR_PACKET_LIMIT_NO_DOMAIN
                                                               : uint16_t(DR_MESSAGE_MAX);
    return &slot->packet;
}

dr_device_t *dr_devices_get_request_device(dr_devices_t *devices, dr_request_id_t request)
{
    dr_request_t *slot = slot_of(devices, request, "dr_devices_get_request_device");
    return slot ? slot->device : nullptr;
}

aud_error_t dr_devices_set_request_code(dr_devices_t *devices, dr_request_id_t request, int code)
{
    dr_request_t *slot = slot_of(devices, request, "dr_devices_set_request_code");
    if (!slot)
        return AUD_ERR_INVALIDPARAMETER;
    slot->request_code = code;
    return AUD_SUCCESS;
}

int dr_devices_get_request_code(dr_devices_t *devices, dr_request_id_t request)
{
    dr_request_t *slot = slot_of(devices, request, "dr_devices_get_request_code");
    return slot ? slot->request_code : 0;
}

aud_error_t dr_devices_set_request_result(dr_devices_t *devices, dr_request_id_t request,
                                          aud_error_t result)
{
    dr_request_t *slot = slot_of(devices, request, "dr_devices_set_request_result");
    if (!slot)
        return AUD_ERR_INVALIDPARAMETER;
    slot->result_override = result;
    return AUD_SUCCESS;
}

uint8_t *dr_devices_get_batch_data(dr_devices_t *devices, dr_request_id_t request)
{
    dr_request_t *slot = slot_of(devices, request, "dr_devices_get_batch_data");
    return slot ? slot->batch_data : nullptr;
}

bool dr_devices_is_request_active(dr_devices_t *devices, dr_request_id_t request)
{
    dr_request_t *slot = slot_of(devices, request, "dr_devices_is_request_active");
    return slot && slot->active;
}

aud_error_t dr_devices_complete_request(dr_devices_t *devices, dr_request_id_t request,
                                        aud_error_t code)
{
    dr_request_t *slot = slot_of(devices, request, "dr_devices_complete_request");
    if (!slot)
        return AUD_ERR_INVALIDPARAMETER;
    if (!slot->active)
        return AUD_ERR_INVALIDSTATE;
    const dr_request_callback_fn callback = slot->callback;
    dr_device_t *device = slot->device;
    // Example: with result_override set to AUD_ERR_POLICY and code AUD_SUCCESS, the callback
    // receives AUD_ERR_POLICY.
    const aud_error_t result = slot->result_override != AUD_SUCCESS ? slot->result_override : code;
    // Inactive first: the callback may obtain this very slot again.
    deactivate(devices, slot);
    if (callback)
        callback(device, request, result);
    return AUD_SUCCESS;
}

aud_error_t dr_devices_cancel_request(dr_devices_t *devices, dr_request_id_t request)
{
    dr_request_t *slot = slot_of(devices, request, "dr_devices_cancel_request");
    if (!slot)
        return AUD_ERR_INVALIDPARAMETER;
    // Unlike completion, this never calls the request's callback.
    deactivate(devices, slot);
    return AUD_SUCCESS;
}

namespace {

// Checks the request (optional) and the packet, then stamps the seqnum.
aud_error_t prepare_send(dr_devices_t *devices, dr_request_id_t request, dr_packet_t *packet,
                         const char *caller, dr_request_t **slot_out)
{
    *slot_out = nullptr;
    // A null request is allowed; the packet is then checked and stamped but no slot records the
    // sequence number.
    if (!devices || !packet)
        return AUD_ERR_INVALIDPARAMETER;
    dr_request_t *slot = nullptr;
    if (request) {
        slot = slot_of(devices, request, caller);
        if (!slot)
            return AUD_ERR_INVALIDPARAMETER;
        if (!slot->active)
            return AUD_ERR_INVALIDSTATE;
    }
    // The message must hold at least a full header and fit the limit stored in the packet.
    const size_t length = dr_packet_length(packet);
    if (length < DR_HEADER_SIZE || length > dr_packet_limit(packet))
        return AUD_ERR_INVALIDPARAMETER;
    // The sequence number moves on with each accepted send. A resend through the same slot
    // therefore gets a new number, and late replies to the old number no longer match.
    dr_packet_set_seqnum(packet, devices->seqnum);
    if (slot)
        slot->seqnum = devices->seqnum;
    devices->seqnum++;
    *slot_out = slot;
    return AUD_SUCCESS;
}

} // namespace

// Sends to each address whose len is nonzero and succeeds if at least one send was complete.
// Otherwise it returns the first error, with a short send counted as AUD_ERR_TRUNCATED, or
// AUD_ERR_INVALIDSTATE when no address was usable. Example: the first address fails with an error
// and the second sends in full, so the result is success.
aud_error_t dr_devices_send_request_socket(dr_devices_t *devices, dr_request_id_t request,
                                           dr_packet_t *packet, const aud_sockaddr_t *addresses,
                                           size_t count)
{
    dr_request_t *slot = nullptr;
    aud_error_t rc = prepare_send(devices, request, packet, "dr_devices_send_request_socket", &slot);
    if (rc != AUD_SUCCESS)
        return rc;
    // By this point prepare_send has already used up a sequence number, even though nothing is
    // sent.
    if (!addresses || count == 0)
        return AUD_ERR_INVALIDSTATE;
    const size_t length = dr_packet_length(packet);
    bool attempted = false;
    bool sent_one = false;
    aud_error_t first_error = AUD_SUCCESS;
    for (size_t i = 0; i < count; ++i) {
        if (addresses[i].len == 0)
            continue;
        attempted = true;
        size_t sent = 0;
        const aud_error_t err =
            aud_socket_send_to(devices->socket, packet->message, length, &addresses[i], &sent);
        if (err == AUD_SUCCESS && sent == length)
            sent_one = true;
        else if (first_error == AUD_SUCCESS)
            first_error = err != AUD_SUCCESS ? err : AUD_ERR_TRUNCATED;
    }
    if (sent_one)
        return AUD_SUCCESS;
    return attempted ? first_error : AUD_ERR_INVALIDSTATE;
}

aud_error_t dr_devices_send_request_domain(dr_devices_t *devices, dr_request_id_t request,
                                           dr_packet_t *packet,
                                           const uint8_t address[DR_DOMAIN_ADDRESS_SIZE])
{
    if (!address)
        return AUD_ERR_INVALIDPARAMETER;
    dr_request_t *slot = nullptr;
    aud_error_t rc = prepare_send(devices, request, packet, "dr_devices_send_request_domain", &slot);
    if (rc != AUD_SUCCESS)
        return rc;
    // The DDP id is taken and stored in the slot even when there are no lookups and the send then
    // fails.
    const uint16_t ddp = devices->lookups ? dapi_lookup_take_request_id(devices->lookups)
                                          : devices->request_ids.take();
    if (slot)
        slot->ddp_request_id = ddp;
    // Without a Domain Manager connection the send fails like any send
    // while the network is down.
    if (!devices->lookups)
        return AUD_ERR_INVALIDSTATE;
    return dapi_lookup_send_device_message(devices->lookups, address, ddp, packet->message,
                                           dr_packet_length(packet));
}

// ---------------------------------------------------------------------------
// Replies

aud_log_limiter_t *dr_devices_log_limiter(dr_devices_t *devices, const aud_sockaddr_t *from)
{
    // Picks the limiter row for the sender's IPv4 address, using 0 when from is null. A row with a
    // matching address ends the search. Failing that, the last unused row is taken, or, when all
    // rows are used, the one with the smallest last_use. Example: used rows stamped 5, 2 and 7
    // with no match give the row stamped 2.
    if (!devices)
        return nullptr;
    const uint32_t address = from ? aud_sockaddr_ipv4(from) : 0;
    dr_devices_t::SourceLimiter *row = nullptr;
    for (auto &r : devices->source_limiters) {
        if (r.used && r.address == address) {
            row = &r;
            break;
        }
        if (!row || !r.used || (row->used && r.last_use < row->last_use))
            row = &r;
    }
    // An evicted host's count of suppressed lines is logged before its row is cleared for the new
    // address.
    if (row->used && row->address != address) {
        // The evicted host's count of left-out lines is said before it goes.
        aud_log_limiter_flush(devices->log, &row->limiter, true);
        row->limiter = aud_log_limiter_t{};
    }
    row->used = true;
    row->address = address;
    row->last_use = ++devices->limiter_uses;
    return &row->limiter;
}

// Reads one datagram. AUD_ERR_INTERRUPTED is returned to the caller, AUD_ERR_TIMEDOUT means
// nothing to read and counts as success, and any other error is logged and returned.
aud_error_t dr_devices_read_dapi_socket(dr_devices_t *devices, aud_socket_t s)
{
    if (!devices)
        return AUD_ERR_INVALIDPARAMETER;
    size_t received = 0;
    aud_sockaddr_t from{};
    const aud_error_t rc =
        aud_socket_recv_from(s, devices->receive_buffer, sizeof devices->receive_buffer, &received, &from);
    if (rc == AUD_ERR_INTERRUPTED)
        return rc;
    if (rc == AUD_ERR_TIMEDOUT)
        return AUD_SUCCESS;
    if (rc != AUD_SUCCESS) {
        char text[AUD_ERROR_TEXT_SIZE];
        aud_log(devices->log, AUD_LOG_ERROR, "%s: Error reading socket %d: %s\n",
                "dr_devices_read_dapi_socket", s, aud_error_format(rc, text));
        return rc;
    }
    devices->last_from = from;
    return dr_devices_process_socket_message(devices, devices->receive_buffer, received, &from);
}

namespace {

// The active slot a reply's sequence number belongs to; null (and a
// complaint through limiter) when it is a request or matches none.
dr_request_t *match_request(dr_devices_t *devices, uint16_t seqnum, uint16_t opcode, uint16_t result,
                            aud_log_limiter_t *limiter)
{
    // Log lines carry this name whichever caller reached here.
    const char *self = "dr_devices_get_request";
    // A result field of 0 marks an incoming request rather than a reply, so it is not matched
    // against slots.
    if (result == 0) {
        aud_log_limited(devices->log, limiter, AUD_LOG_WARNING,
                        "%s: Unexpected request seqnum=0x%04x opcode=0x%04x\n", self, unsigned(seqnum),
                        unsigned(opcode));
        return nullptr;
    }
    if (dr_request_t *slot = find_active_seqnum(devices, seqnum))
        return slot;
    aud_log_limited(devices->log, limiter, AUD_LOG_INFO, "%s: Unhandled response seqnum=0x%04x opcode=0x%04x\n",
                    self, unsigned(seqnum), unsigned(opcode));
    return nullptr;
}

// Checks the header and finds the slot; null when the message is dropped.
// Complaints go through the sender's limiter: a flood writes a few lines a
// second and a count.
dr_request_t *match_reply(dr_devices_t *devices, const uint8_t *msg, size_t len, const char *caller,
                          aud_log_limiter_t *limiter)
{
    dr_header_t header;
    // dr_header_decode does a fuller check than peek_header; any failure drops the message.
    if (dr_header_decode(msg, len, &header) != AUD_SUCCESS) {
        aud_log_limited(devices->log, limiter, AUD_LOG_WARNING, "%s: Dropping malformed message (%u bytes)\n",
                        caller, unsigned(len));
        return nullptr;
    }
    return match_request(devices, header.seqnum, header.opcode, header.result, limiter);
}

} // namespace

aud_error_t dr_devices_process_socket_message(dr_devices_t *devices, const uint8_t *msg,
                                              size_t len, const aud_sockaddr_t *from)
{
    if (!devices || (!msg && len))
        return AUD_ERR_INVALIDPARAMETER;
    const char *self = "dr_devices_process_socket_message";
    aud_log(devices->log, AUD_LOG_DEBUG, "%s: Got a message (%u bytes)\n", self, unsigned(len));
    aud_sockaddr_t source{};
    if (from)
        source = *from;
    // The limiter is picked by the sender's address, so a flood from one host cannot use up the
    // log allowance of the others.
    dr_request_t *slot = match_reply(devices, msg, len, self, dr_devices_log_limiter(devices, &source));
    if (!slot)
        return AUD_ERR_NOTFOUND;
    // The slot is not released here; the device handler receives it and decides when the request
    // ends.
    dr_device_handle_socket_response(slot->device, slot, msg, len, &source);
    aud_log(devices->log, AUD_LOG_DEBUG, "%s: finished\n", self);
    return AUD_SUCCESS;
}

aud_error_t dr_devices_process_domain_message(dr_devices_t *devices, const uint8_t *msg,
                                              size_t len)
{
    if (!devices || (!msg && len))
        return AUD_ERR_INVALIDPARAMETER;
    const char *self = "dr_devices_process_domain_message";
    aud_log(devices->log, AUD_LOG_DEBUG, "%s: Got a message from DDM (%u bytes)\n", self,
            unsigned(len));
    // Every tunnel message shares one limiter row, the one stored under address 0.
    dr_request_t *slot = match_reply(devices, msg, len, self, dr_devices_log_limiter(devices, nullptr));
    if (!slot)
        return AUD_ERR_NOTFOUND;
    dr_device_handle_domain_response(slot->device, slot, msg, len);
    return AUD_SUCCESS;
}

aud_error_t dr_devices_process_domain_error(dr_devices_t *devices, uint16_t ddp_request_id,
                                            aud_error_t error)
{
    if (!devices)
        return AUD_ERR_INVALIDPARAMETER;
    const char *self = "dr_devices_process_domain_error";
    aud_log(devices->log, AUD_LOG_WARNING, "%s: Got a transport layer error from DDM (%u)\n", self,
            unsigned(error));
    // An id of 0 never matches any slot, so it goes straight to the unknown-id log line.
    for (unsigned i = 0; ddp_request_id != 0 && i < devices->capacity; ++i) {
        dr_request_t &slot = devices->requests[i];
        if (slot.active && slot.ddp_request_id == ddp_request_id)
            return dr_devices_complete_request(devices, &slot, error);
    }
    aud_log(devices->log, AUD_LOG_ERROR, "%s: Unknown DDP request id %d\n", self,
            int(ddp_request_id));
    return AUD_ERR_INVALIDPARAMETER;
}

// Unlike the process functions, this checks only the three header fields through peek_header and
// logs with no limiter.
dr_request_id_t dr_devices_get_request(dr_devices_t *devices, const uint8_t *msg, size_t len)
{
    if (!devices)
        return nullptr;
    const char *self = "dr_devices_get_request";
    uint16_t seqnum = 0, opcode = 0, result = 0;
    if (!peek_header(msg, len, &seqnum, &opcode, &result)) {
        aud_log(devices->log, AUD_LOG_WARNING, "%s: Dropping malformed message (%u bytes)\n", self,
                unsigned(len));
        return nullptr;
    }
    return match_request(devices, seqnum, opcode, result, nullptr);
}

// ---------------------------------------------------------------------------
// Device list

aud_error_t dr_devices_add_device(dr_devices_t *devices, dr_device_t *device)
{
    if (!devices || !device)
        return AUD_ERR_INVALIDPARAMETER;
    // A device already in the list is not added again; the call returns AUD_ERR_ALREADY instead.
    if (is_listed(devices, device))
        return AUD_ERR_ALREADY;
    devices->devices.push_back(device);
    return AUD_SUCCESS;
}

aud_error_t dr_devices_remove_device(dr_devices_t *devices, dr_device_t *device)
{
    if (!devices || !device)
        return AUD_ERR_INVALIDPARAMETER;
    auto it = std::find(devices->devices.begin(), devices->devices.end(), device);
    if (it == devices->devices.end())
        return AUD_ERR_NOTFOUND;
    // Active requests of the removed device are deactivated without calling their callbacks.
    for (unsigned i = 0; i < devices->capacity; ++i)
        if (devices->requests[i].active && devices->requests[i].device == device)
            deactivate(devices, &devices->requests[i]);
    devices->devices.erase(it);
    return AUD_SUCCESS;
}

// With a run loop the delete is deferred, so the device outlives the current call stack. Without a
// run loop, or if deferring fails, the device is deleted at once.
aud_error_t dr_devices_remove_and_delete_device(dr_devices_t *devices, dr_device_t *device)
{
    if (!devices || !device)
        return AUD_ERR_INVALIDPARAMETER;
    // A device already waiting for deletion returns AUD_ERR_ALREADY. A device not in the list is
    // still deleted, because the removal result is ignored.
    if (std::find(devices->closed.begin(), devices->closed.end(), device) != devices->closed.end())
        return AUD_ERR_ALREADY;
    (void)dr_devices_remove_device(devices, device);
    if (devices->loop) {
        devices->closed.push_back(device);
        // One scheduled pass deletes every device queued before it runs.
        if (devices->deletion_pending)
            return AUD_SUCCESS;
        if (aud_runloop_defer(devices->loop, run_deferred_deletion, devices,
                              &devices->deletion_id) == AUD_SUCCESS) {
            devices->deletion_pending = true;
            return AUD_SUCCESS;
        }
        // Scheduling failed, so the device is taken back off the queue and deleted directly below.
        devices->closed.pop_back();
    }
    dr_device_delete(device);
    return AUD_SUCCESS;
}

size_t dr_devices_get_device_count(const dr_devices_t *devices)
{
    return devices ? devices->devices.size() : 0;
}

dr_device_t *dr_devices_get_device(const dr_devices_t *devices, size_t i)
{
    return devices && i < devices->devices.size() ? devices->devices[i] : nullptr;
}

// ---------------------------------------------------------------------------
// Domain lookups

aud_error_t dr_devices_lookup_start(dr_devices_t *devices, const char *name, void *context,
                                    dr_lookup_result_fn result_fn, dr_lookup_state_fn state_fn,
                                    uint32_t *lookup_id)
{
    // An empty name, a missing result callback or a missing lookup_id output is rejected. The
    // state callback may be null.
    if (!devices || !name || !*name || !result_fn || !lookup_id)
        return AUD_ERR_INVALIDPARAMETER;
    *lookup_id = 0;
    if (!devices->lookups)
        return AUD_ERR_INVALIDSTATE;
    std::unique_ptr<LookupOwner> owner(new (std::nothrow) LookupOwner{devices, context, result_fn, state_fn});
    if (!owner)
        return AUD_ERR_NOMEMORY;
    // Room is reserved before the lookup starts. The push_back after a successful start therefore
    // cannot throw and leave a running lookup with no owner record.
    try {
        devices->lookup_owners.reserve(devices->lookup_owners.size() + 1);
    } catch (const std::bad_alloc &) {
        return AUD_ERR_NOMEMORY;
    }
    const aud_error_t rc =
        dapi_lookup_start(devices->lookups, name, owner.get(), on_lookup_result, on_lookup_state, lookup_id);
    if (rc == AUD_SUCCESS)
        devices->lookup_owners.push_back(std::move(owner));
    return rc;
}

aud_error_t dr_devices_lookup_cancel(dr_devices_t *devices, uint32_t lookup_id)
{
    if (!devices || lookup_id == 0)
        return AUD_ERR_INVALIDPARAMETER;
    if (!devices->lookups)
        return AUD_ERR_NOTFOUND;
    // The lookup service's result is returned unchanged. The owner record is not touched here.
    return dapi_lookup_cancel(devices->lookups, lookup_id);
}
