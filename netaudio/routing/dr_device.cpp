// The routing device: configuration, opening and closing, state, change
// delivery, sending and the routing of replies, domain lookups and the
// accessors the engine reads.
#include "netaudio/routing/dr_device.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "netaudio/platform/aud_interface.h"
#include "netaudio/routing/dr_device_internal.h"

namespace {

// Indexed by state value. Entry 0 doubles as the name for any value outside 1 to 5.
const char *const STATE_NAMES[] = {"UNKNOWN", "ERROR", "RESOLVING", "RESOLVED", "QUERYING", "ACTIVE"};

// True when all n bytes equal value, and also when n is 0.
bool is_all(const uint8_t *bytes, size_t n, uint8_t value)
{
    for (size_t i = 0; i < n; ++i)
        if (bytes[i] != value)
            return false;
    return true;
}

// Keeps entry_count one past the highest index ever set. Example: setting index 1 on an empty
// config gives 2, and setting index 0 afterwards leaves it at 2.
void raise_entry_count(dr_device_config_t *config, unsigned i)
{
    if (config->entry_count < i + 1)
        config->entry_count = i + 1;
}

// Counts units up to the first zero but never past max. The result therefore always leaves room
// for a terminator in a buffer of max + 1 units.
size_t u16_length(const char16_t *text, size_t max)
{
    size_t n = 0;
    while (n < max && text[n])
        ++n;
    return n;
}

// Compares up to max units and stops at a shared terminator. Two names that agree in their first
// max units compare equal even without a terminator.
bool u16_equal(const char16_t *a, const char16_t *b, size_t max)
{
    for (size_t i = 0; i < max; ++i) {
        if (a[i] != b[i])
            return false;
        if (a[i] == 0)
            return true;
    }
    return true;
}

// Frees the address set, closing its operations, and then the device. It does not remove the
// device from the device set.
void delete_record(dr_device_t *device)
{
    dr_device_addresses_release(device->addresses);
    delete device;
}

// Matches the configuration's interface entries against the system's list;
// NOTFOUND when the system has no interfaces.
aud_error_t match_interfaces(dr_device_t *device)
{
    aud_interface_t *list = nullptr;
    size_t count = 0;
    aud_error_t err = aud_interface_list_with_env(dr_devices_get_env(device->devices), &list, &count);
    if (err != AUD_SUCCESS)
        return err;
    if (count == 0) {
        aud_interface_list_release(list);
        return AUD_ERR_NOTFOUND;
    }
    dr_device_config_t &config = device->config;
    for (uint32_t i = 0; i < config.entry_count; ++i) {
        dr_device_config_interface_t &entry = config.interfaces[i];
        const aud_interface_t *found = nullptr;
        for (size_t k = 0; k < count && !found; ++k) {
            // An entry with an index matches by index alone, even if it also has a name. One with
            // only a name matches by name, and one with neither matches nothing.
            if (entry.flags & DR_DEVICE_CONFIG_INTERFACE_INDEX) {
                if (list[k].index == entry.index)
                    found = &list[k];
            } else if (entry.flags & DR_DEVICE_CONFIG_INTERFACE_NAME) {
                if (u16_equal(list[k].name, entry.name, AUD_INTERFACE_NAME_UNITS))
                    found = &list[k];
            }
        }
        // An unmatched entry loses all its flags, so the open loop skips it.
        if (!found) {
            entry.flags = 0;
            continue;
        }
        // A matched entry is rewritten from the system's record: both flags, the system's index,
        // and its name truncated to fit.
        entry.flags = DR_DEVICE_CONFIG_INTERFACE_NAME | DR_DEVICE_CONFIG_INTERFACE_INDEX;
        entry.index = found->index;
        const size_t n = u16_length(found->name, AUD_INTERFACE_NAME_UNITS - 1);
        std::memcpy(entry.name, found->name, n * sizeof(char16_t));
        entry.name[n] = 0;
    }
    aud_interface_list_release(list);
    return AUD_SUCCESS;
}

// Runs from the loop after dr_device_addresses_progress. Clearing deferred_pending first lets a
// later resolution schedule another run. Inside one batch it always reports ADDRESSES, and it
// moves the device to RESOLVED when it is still RESOLVING with at least one resolved entry. Both
// changes therefore reach the callback together.
void deferred_address_run(void *arg)
{
    auto *device = static_cast<dr_device_t *>(arg);
    device->deferred_pending = false;
    if (device->closed)
        return;
    dr_device_batch_begin(device);
    device->pending_changes |= DR_CHANGE_ADDRESSES;
    if (device->state == DR_DEVICE_STATE_RESOLVING &&
        dr_device_addresses_resolved_count(device->addresses) > 0)
        dr_device_set_state(device, DR_DEVICE_STATE_RESOLVED, AUD_SUCCESS, nullptr);
    dr_device_batch_end(device);
}

// Maps a lookup failure status to an error: 2 and 3 give INVALIDPARAMETER, 5 gives INVALIDDATA, 6
// gives POLICY, and every other status gives SYSTEM.
int lookup_error_from_status(int status)
{
    switch (status) {
    case 2:
    case 3:
        return AUD_ERR_INVALIDPARAMETER;
    case 5:
        return AUD_ERR_INVALIDDATA;
    case 6:
        return AUD_ERR_POLICY;
    default:
        return AUD_ERR_SYSTEM;
    }
}

// Accepts the ARCP service type with or without one trailing dot. "_netaudio-arc._udp" and
// "_netaudio-arc._udp." match; "_netaudio-arc._udp.local" and "_netaudio-arc._udpx" do not.
bool is_arcp_service(const char *type)
{
    static const char ARC[] = "_netaudio-arc._udp";
    const size_t n = sizeof ARC - 1;
    return std::strncmp(type, ARC, n) == 0 && (type[n] == '\0' || (type[n] == '.' && type[n + 1] == '\0'));
}

// A domain lookup answer. Answers for another lookup id, after close, or once the device has left
// RESOLVING are ignored. A not-found answer fails the device. A valid ARCP record whose TXT parses
// switches the device to domain delivery and RESOLVED, then ends the lookup. A record of another
// type, an invalid one, or one whose TXT fails leaves the device RESOLVING for further answers.
void lookup_result(void *context, uint32_t lookup_id, const dr_lookup_result_t *result)
{
    auto *device = static_cast<dr_device_t *>(context);
    if (device->closed || lookup_id != device->lookup_id || !result)
        return;
    if (device->state != DR_DEVICE_STATE_RESOLVING)
        return;
    dr_device_batch_begin(device);
    if (!result->found) {
        dr_device_set_state(device, DR_DEVICE_STATE_ERROR, AUD_ERR_INVALIDDATA, "Device not found in domain");
    } else if (result->valid && is_arcp_service(result->service_type)) {
        std::memcpy(device->domain_address, result->domain_address, DR_DOMAIN_ADDRESS_SIZE);
        // The TXT parsers take a 16-bit length, so a longer record is read only up to its first
        // 0xffff bytes.
        const uint16_t txt_len = result->txt_len > 0xffff ? 0xffff : static_cast<uint16_t>(result->txt_len);
        if (dr_device_extract_arcp_info(device, txt_len, result->txt) == AUD_SUCCESS) {
            device->via_domain = true;
            dr_device_set_state(device, DR_DEVICE_STATE_RESOLVED, AUD_SUCCESS, nullptr);
            dr_device_cancel_domain_lookup(device);
        }
    }
    dr_device_batch_end(device);
}

// Lookup state changes. A failure clears the id before failing the device, so the device no longer
// reports a lookup by then. Cancel and done only clear the id, and other states change nothing.
void lookup_state(void *context, uint32_t lookup_id, int state, int status)
{
    auto *device = static_cast<dr_device_t *>(context);
    if (device->closed || lookup_id != device->lookup_id)
        return;
    if (state == DR_LOOKUP_STATE_FAILED) {
        device->lookup_id = 0;
        dr_device_fail(device, static_cast<aud_error_t>(lookup_error_from_status(status)), "Lookup Failure");
    } else if (state == DR_LOOKUP_STATE_CANCELLED || state == DR_LOOKUP_STATE_DONE) {
        device->lookup_id = 0;
    }
}

// Routes an accepted reply by its result, then by its opcode.
void handle_reply(dr_device_t *device, dr_request_id_t request, const uint8_t *msg, size_t len,
                  aud_log_limiter_t *limiter)
{
    static const char *const FN = "dr_device_handle_response";
    dr_header_t header{};
    // A reply whose header does not decode is dropped with a rate-limited warning and leaves the
    // request untouched.
    if (dr_header_decode(msg, len, &header) != AUD_SUCCESS) {
        aud_log_limited(device->log, limiter, AUD_LOG_WARNING, "%s: malformed reply (%zu bytes) dropped\n", FN, len);
        return;
    }
    // Without the request's packet there is nothing to match the reply against, so the reply is
    // dropped silently.
    const dr_packet_t *packet = dr_devices_get_request_packet(device->devices, request);
    if (!packet)
        return;
    // A reply is matched by sequence number alone: one for another operation
    // (a stray or a very late datagram) is not this request's answer.
    if (header.opcode != dr_packet_opcode(packet)) {
        aud_log_limited(device->log, limiter, AUD_LOG_WARNING,
                "%s: reply opcode 0x%04x does not match request opcode 0x%04x, dropped\n", FN,
                header.opcode, dr_packet_opcode(packet));
        return;
    }
    // The batch collects every change the handlers raise and delivers them in one callback after
    // routing.
    dr_device_batch_begin(device);
    // dr_route_response decides from opcode, result and length. COMPLETE ends the request with the
    // result turned into an error. EMPTY_CAPABILITIES runs the capabilities handler with its empty
    // flag set. HANDLER passes the reply to its opcode's handler, and any opcode not listed goes
    // to the component handler.
    switch (dr_route_response(header.opcode, header.result, header.length)) {
    case DR_ROUTE_COMPLETE:
        dr_device_complete(device, request, dr_result_to_error(header.result));
        break;
    case DR_ROUTE_EMPTY_CAPABILITIES:
        dr_device_handle_capabilities(device, request, msg, len, true);
        break;
    case DR_ROUTE_HANDLER:
        switch (header.opcode) {
        // A ping reply carries nothing beyond its header, so an accepted one simply succeeds.
        case DR_OPCODE_PING:
            dr_device_complete(device, request, AUD_SUCCESS);
            break;
        case DR_OPCODE_CAPABILITIES:
            dr_device_handle_capabilities(device, request, msg, len, false);
            break;
        case DR_OPCODE_PROP_AVAIL:
            dr_device_handle_prop_avail(device, request, &header, msg, len);
            break;
        case DR_OPCODE_NAMES:
        case DR_OPCODE_NAMES_EXTENDED:
            dr_device_handle_names(device, request, &header, msg, len);
            break;
        case DR_OPCODE_DEVICE_RENAME:
            dr_device_handle_rename(device, request, &header);
            break;
        case DR_OPCODE_TX_LABEL_SET:
            dr_device_handle_label_set(device, request, &header, msg, len);
            break;
        default:
            dr_device_handle_component_reply(device, request, &header, msg, len);
            break;
        }
        break;
    }
    dr_device_batch_end(device);
}

} // namespace

// ---------------------------------------------------------------------------
// Small helpers shared by the device's files

bool dr_name_equal_nocase(const char *a, const char *b)
{
    // Folds only ASCII A to Z; every other byte must match exactly. A null in either pointer gives
    // false, even when both are null.
    if (!a || !b)
        return false;
    for (;; ++a, ++b) {
        unsigned char x = static_cast<unsigned char>(*a);
        unsigned char y = static_cast<unsigned char>(*b);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return false;
        if (x == 0)
            return true;
    }
}

// Copies at most size - 1 bytes and always terminates when size is non-zero; null text gives an
// empty string. Example: size 4 with "abcdef" gives "abc".
void dr_copy_text(char *out, size_t size, const char *text)
{
    if (size == 0)
        return;
    size_t n = 0;
    if (text)
        while (n + 1 < size && text[n])
            ++n;
    if (n)
        std::memcpy(out, text, n);
    out[n] = '\0';
}

const char *dr_device_state_name(int state)
{
    if (state < 1 || state > 5)
        return STATE_NAMES[0];
    return STATE_NAMES[state];
}

// ---------------------------------------------------------------------------
// Configuration

aud_error_t dr_device_config_new(const char *name, dr_device_config_t **out)
{
    if (!out)
        return AUD_ERR_INVALIDPARAMETER;
    auto *config = new (std::nothrow) dr_device_config_t{};
    if (!config)
        return AUD_ERR_NOMEMORY;
    // The name pointer is kept, not copied. It must stay valid until the config is opened, where
    // open copies it into the device.
    config->name = name;
    *out = config;
    return AUD_SUCCESS;
}

void dr_device_config_release(dr_device_config_t *config)
{
    delete config;
}

void dr_device_config_set_interface_index(dr_device_config_t *config, unsigned i, uint32_t index)
{
    if (!config || i >= DR_DEVICE_CONFIG_ENTRIES)
        return;
    dr_device_config_interface_t &entry = config->interfaces[i];
    entry.index = index;
    // Index 0 clears only this entry's index flag. entry_count and the config's INTERFACES flag
    // stay as earlier calls set them.
    if (index == 0) {
        entry.flags &= ~DR_DEVICE_CONFIG_INTERFACE_INDEX;
        return;
    }
    entry.flags |= DR_DEVICE_CONFIG_INTERFACE_INDEX;
    config->flags |= DR_DEVICE_CONFIG_INTERFACES;
    raise_entry_count(config, i);
}

void dr_device_config_set_interface_name(dr_device_config_t *config, unsigned i, const char16_t *name)
{
    if (!config || i >= DR_DEVICE_CONFIG_ENTRIES || !name)
        return;
    dr_device_config_interface_t &entry = config->interfaces[i];
    // The name is truncated to leave room for its terminator.
    const size_t n = u16_length(name, DR_DEVICE_CONFIG_INTERFACE_NAME_UNITS - 1);
    std::memcpy(entry.name, name, n * sizeof(char16_t));
    entry.name[n] = 0;
    entry.flags |= DR_DEVICE_CONFIG_INTERFACE_NAME;
    config->flags |= DR_DEVICE_CONFIG_INTERFACES;
    raise_entry_count(config, i);
}

// An ipv4 of 0 is still stored and counted in entry_count, and open skips such entries. A port of
// 0 takes the default ARCP port at open.
void dr_device_config_set_static_address(dr_device_config_t *config, unsigned i, uint32_t ipv4, uint16_t port)
{
    if (!config || i >= DR_DEVICE_CONFIG_ENTRIES)
        return;
    config->addresses[i].ipv4 = ipv4;
    config->addresses[i].port = port;
    config->flags |= DR_DEVICE_CONFIG_STATIC_ADDRESSES;
    raise_entry_count(config, i);
}

// ---------------------------------------------------------------------------
// Opening, closing, deleting

aud_error_t dr_device_open_with_config(dr_devices_t *devices, const dr_device_config_t *config,
                                       dr_device_t **out)
{
    static const char *const FN = "dr_device_open_with_config";
    aud_log_t *log = devices ? dr_devices_get_log(devices) : nullptr;
    aud_log(log, AUD_LOG_INFO, "%s: starting\n", FN);
    if (!devices || !config || !out)
        return AUD_ERR_INVALIDPARAMETER;
    // An all-zero domain id refuses the open with INVALIDSTATE. An id of all 0xff selects the ad
    // hoc rules below.
    uint8_t domain[DR_DOMAIN_UUID_SIZE];
    aud_error_t err = dr_devices_get_domain_id(devices, domain);
    if (err != AUD_SUCCESS)
        return err;
    if (is_all(domain, sizeof domain, 0))
        return AUD_ERR_INVALIDSTATE;
    const bool adhoc = is_all(domain, sizeof domain, 0xff);

    dr_device_config_t used = *config;
    const bool has_name = config->name && config->name[0];
    if (used.entry_count > DR_DEVICE_CONFIG_ENTRIES)
        return AUD_ERR_INVALIDPARAMETER;
    // Ad hoc: a name with no entries becomes one entry with no flags, which is a plain resolve on
    // any interface. No name requires static addresses with at least one entry, and a name with
    // entries keeps them. In a domain, a name is required and entries are refused, because the
    // device is found by domain lookup.
    if (adhoc) {
        if (has_name && used.entry_count == 0) {
            used.entry_count = 1;
            used.flags = 0;
        } else if (!has_name && (!(used.flags & DR_DEVICE_CONFIG_STATIC_ADDRESSES) || used.entry_count == 0)) {
            return AUD_ERR_INVALIDPARAMETER;
        }
    } else if (used.entry_count != 0 || !has_name) {
        return AUD_ERR_INVALIDPARAMETER;
    }

    auto *device = new (std::nothrow) dr_device_t{};
    if (!device)
        return AUD_ERR_NOMEMORY;
    device->devices = devices;
    device->log = log;
    device->loop = dr_devices_get_runloop(devices);
    // Stays at the maximum until a TXT record supplies the device's own ARCP version.
    device->arcp_version = DR_ARCP_VERSION_MAX;
    dr_copy_text(device->name, sizeof device->name, config->name);
    device->config = used;
    // The working config points at the device's own copy of the name, not at the caller's string.
    device->config.name = device->name;

    dr_address_host_t host{};
    host.loop = device->loop;
    host.log = log;
    aud_sockaddr_t localhost{};
    // Without a known loopback interface the index stays 0, which turns off the loopback shortcut
    // in the address resolve.
    if (dr_devices_get_localhost(devices, &host.localhost_index, &localhost) == AUD_SUCCESS)
        host.localhost_ipv4 = aud_sockaddr_ipv4(&localhost);
    else
        host.localhost_index = 0;
    // The address set always gets at least one entry, even for a device configured with none.
    const size_t entries = used.entry_count ? used.entry_count : 1;
    err = dr_device_addresses_new(&host, device, entries, &device->addresses);
    if (err != AUD_SUCCESS) {
        delete device;
        // Only INVALIDPARAMETER is passed through. Every other failure of the address set,
        // including a failing timer, is reported as NOMEMORY.
        return err == AUD_ERR_INVALIDPARAMETER ? AUD_ERR_INVALIDPARAMETER : AUD_ERR_NOMEMORY;
    }
    // The device joins the set before any resolution starts. From here on, a failure must also
    // remove it from the set.
    err = dr_devices_add_device(devices, device);
    if (err != AUD_SUCCESS) {
        delete_record(device);
        return err;
    }

    // Static addresses: entries with ipv4 0 are skipped, and a port of 0 takes the default. One
    // usable address is enough for RESOLVED at once; none gives NOTFOUND.
    if (used.flags & DR_DEVICE_CONFIG_STATIC_ADDRESSES) {
        size_t usable = 0;
        for (uint32_t i = 0; i < used.entry_count; ++i) {
            const dr_device_config_address_t &a = used.addresses[i];
            if (a.ipv4 == 0)
                continue;
            aud_sockaddr_t addr{};
            (void)aud_sockaddr_from_ipv4(&addr, a.ipv4, a.port ? a.port : DR_ARCP_DEFAULT_PORT);
            if (dr_device_addresses_set_resolved(device->addresses, i, &addr) == AUD_SUCCESS)
                ++usable;
        }
        err = usable ? AUD_SUCCESS : AUD_ERR_NOTFOUND;
        if (err == AUD_SUCCESS)
            dr_device_set_state(device, DR_DEVICE_STATE_RESOLVED, AUD_SUCCESS, nullptr);
    } else if (!adhoc) {
        // A domain device starts a lookup only while dr_devices_is_ddm_connected reports a
        // connection. Otherwise it still enters RESOLVING, with no lookup yet.
        if (dr_devices_is_ddm_connected(devices))
            err = dr_device_create_domain_lookup(device);
        if (err == AUD_SUCCESS)
            dr_device_set_state(device, DR_DEVICE_STATE_RESOLVING, AUD_SUCCESS, nullptr);
    } else if (used.flags & DR_DEVICE_CONFIG_INTERFACES) {
        // Interface entries: only those that matched a system interface with a non-zero index are
        // resolved, each in its own slot. A resolve that fails to start is skipped, and if none
        // starts the open fails with NOTFOUND.
        err = match_interfaces(device);
        size_t started = 0;
        for (uint32_t i = 0; err == AUD_SUCCESS && i < used.entry_count; ++i) {
            const dr_device_config_interface_t &entry = device->config.interfaces[i];
            if (entry.flags == (DR_DEVICE_CONFIG_INTERFACE_NAME | DR_DEVICE_CONFIG_INTERFACE_INDEX) &&
                entry.index != 0 &&
                dr_device_addresses_resolve_address_at_index(device->addresses, i, entry.index) == AUD_SUCCESS)
                ++started;
        }
        if (err == AUD_SUCCESS && started == 0)
            err = AUD_ERR_NOTFOUND;
        if (err == AUD_SUCCESS)
            dr_device_set_state(device, DR_DEVICE_STATE_RESOLVING, AUD_SUCCESS, nullptr);
    } else {
        // A single entry is resolved on any interface (index 0).
        if (dr_device_addresses_resolve_address_at_index(device->addresses, 0, 0) != AUD_SUCCESS)
            err = AUD_ERR_NOTFOUND;
        else
            dr_device_set_state(device, DR_DEVICE_STATE_RESOLVING, AUD_SUCCESS, nullptr);
    }
    // Undoes the open in reverse: ends any lookup, leaves the device set, then frees the addresses
    // and the device.
    if (err != AUD_SUCCESS) {
        dr_device_cancel_domain_lookup(device);
        (void)dr_devices_remove_device(devices, device);
        delete_record(device);
        return err;
    }
    aud_log(log, AUD_LOG_INFO, "%s: finished\n", FN);
    *out = device;
    return AUD_SUCCESS;
}

aud_error_t dr_device_close(dr_device_t *device)
{
    static const char *const FN = "dr_device_close";
    if (!device)
        return AUD_ERR_INVALIDPARAMETER;
    aud_log(device->log, AUD_LOG_INFO, "%s: starting, device '%s'\n", FN, device->name);
    if (device->closed)
        return AUD_ERR_INVALIDSTATE;
    // The callback is dropped before the state change, so the move to UNKNOWN is recorded but
    // never delivered. closed then blocks every later notification and pending change.
    device->changed = nullptr;
    if (device->state != DR_DEVICE_STATE_UNKNOWN)
        dr_device_set_state(device, DR_DEVICE_STATE_UNKNOWN, AUD_SUCCESS, nullptr);
    device->closed = true;
    device->pending_changes = 0;
    // A queued deferred address run is cancelled so it cannot run for a device that is being
    // closed and removed.
    if (device->deferred_pending && device->loop)
        (void)aud_runloop_cancel_deferred(device->loop, device->deferred_id, deferred_address_run, device);
    device->deferred_pending = false;
    dr_device_cancel_domain_lookup(device);
    dr_device_addresses_stop_all(device->addresses);
    return dr_devices_remove_and_delete_device(device->devices, device);
}

void dr_device_delete(dr_device_t *device)
{
    static const char *const FN = "dr_device_delete";
    if (!device)
        return;
    // The log is saved first because the device is freed before the final message.
    aud_log_t *log = device->log;
    aud_log(log, AUD_LOG_INFO, "%s: starting, device '%s'\n", FN, device->name);
    delete_record(device);
    aud_log(log, AUD_LOG_INFO, "%s: finished\n", FN);
}

// ---------------------------------------------------------------------------
// State and changes

void dr_device_set_state(dr_device_t *device, int state, aud_error_t code, const char *text)
{
    static const char *const FN = "dr_device_set_state";
    // Setting the current state again is a no-op: the code and text are not updated and nothing is
    // notified.
    if (device->state == state)
        return;
    aud_log(device->log, state == DR_DEVICE_STATE_ERROR ? AUD_LOG_WARNING : AUD_LOG_INFO,
            "%s(%s): Setting state to %s (was %s)\n", FN, dr_device_get_display_name(device),
            dr_device_state_name(state), dr_device_state_name(device->state));
    device->state = state;
    device->error_code = code;
    // A null text clears the error text.
    dr_copy_text(device->error_text, sizeof device->error_text, text);
    dr_device_notify(device, DR_CHANGE_STATE);
}

// Changes are dropped once the device is closed and collected while a batch is open. Otherwise
// they go at once to the callback, if there is one.
void dr_device_notify(dr_device_t *device, uint32_t changes)
{
    if (!changes || device->closed)
        return;
    if (device->batch_depth > 0) {
        device->pending_changes |= changes;
        return;
    }
    if (device->changed)
        device->changed(device, changes);
}

void dr_device_batch_begin(dr_device_t *device)
{
    ++device->batch_depth;
}

void dr_device_batch_end(dr_device_t *device)
{
    // Only the outermost end delivers, and an end without a begin is ignored. Changes are read and
    // cleared before the callback, so notifications raised inside it start a fresh set.
    if (device->batch_depth == 0 || --device->batch_depth > 0)
        return;
    const uint32_t changes = device->pending_changes;
    device->pending_changes = 0;
    if (changes && !device->closed && device->changed)
        device->changed(device, changes);
}

void dr_device_addresses_progress(dr_device_t *device)
{
    // At most one deferred run is queued, and resolutions that arrive before it runs are covered
    // by that run. Without a loop nothing is scheduled.
    if (device->closed || device->deferred_pending || !device->loop)
        return;
    if (aud_runloop_defer(device->loop, deferred_address_run, device, &device->deferred_id) == AUD_SUCCESS)
        device->deferred_pending = true;
}

const char *dr_device_effective_advertised_name(const dr_device_t *device)
{
    // Falls back to the configured name while no advertised name is known.
    return device->advertised_name[0] ? device->advertised_name : device->name;
}

// ---------------------------------------------------------------------------
// Hooks of the device set

void dr_device_fail(dr_device_t *device, aud_error_t code, const char *text)
{
    // A closed device keeps its state, so failures after close are ignored.
    if (!device || device->closed)
        return;
    dr_device_set_state(device, DR_DEVICE_STATE_ERROR, code, text);
}

bool dr_device_is_resolving(const dr_device_t *device)
{
    return device && !device->closed && device->state == DR_DEVICE_STATE_RESOLVING;
}

bool dr_device_has_domain_lookup(const dr_device_t *device)
{
    return device && device->lookup_id != 0;
}

aud_error_t dr_device_create_domain_lookup(dr_device_t *device)
{
    // Calling again while a lookup runs succeeds without starting another. The id is stored only
    // when the start succeeds.
    if (!device || device->closed)
        return AUD_ERR_INVALIDPARAMETER;
    if (device->lookup_id != 0)
        return AUD_SUCCESS;
    uint32_t id = 0;
    aud_error_t err = dr_devices_lookup_start(device->devices, device->name, device, lookup_result,
                                              lookup_state, &id);
    if (err == AUD_SUCCESS)
        device->lookup_id = id;
    return err;
}

void dr_device_cancel_domain_lookup(dr_device_t *device)
{
    if (!device || device->lookup_id == 0)
        return;
    // The id is cleared before cancelling, so a result or state callback raised by the cancel sees
    // a different id and is ignored.
    const uint32_t id = device->lookup_id;
    device->lookup_id = 0;
    (void)dr_devices_lookup_cancel(device->devices, id);
}

void dr_device_handle_socket_response(dr_device_t *device, dr_request_id_t request, const uint8_t *msg,
                                      size_t len, const aud_sockaddr_t *from)
{
    static const char *const FN = "dr_device_handle_socket_response";
    if (!device || device->closed || !msg)
        return;
    // Sequence numbers are easy to guess: only the address and port the
    // device resolved to may answer. Anything else is dropped without
    // touching the device or its request, so another host cannot take the
    // device offline with a forged reply.
    aud_log_limiter_t *limiter = dr_devices_log_limiter(device->devices, from);
    // The source must match both the port and the IPv4 address of a resolved entry, and a null
    // source compares as address 0 and port 0. A device reached through the domain never matches,
    // so all of its socket replies are dropped.
    bool known = false;
    const uint16_t port = from ? aud_sockaddr_port(from) : 0;
    const uint32_t address = from ? aud_sockaddr_ipv4(from) : 0;
    for (size_t i = 0; i < dr_device_addresses_count(device->addresses) && !known && !device->via_domain; ++i) {
        const aud_sockaddr_t *addr = dr_device_addresses_get_resolved(device->addresses, i);
        known = addr && aud_sockaddr_port(addr) == port && aud_sockaddr_ipv4(addr) == address;
    }
    if (!known) {
        aud_log_limited(device->log, limiter, AUD_LOG_ERROR,
                        "%s: Message source port does not match any known addresses!\n", FN);
        return;
    }
    handle_reply(device, request, msg, len, limiter);
}

void dr_device_handle_domain_response(dr_device_t *device, dr_request_id_t request, const uint8_t *msg,
                                      size_t len)
{
    static const char *const FN = "dr_device_handle_domain_response";
    if (!device || device->closed || !msg)
        return;
    aud_log_limiter_t *limiter = dr_devices_log_limiter(device->devices, nullptr);
    // Only a device that resolved through a domain lookup accepts replies relayed by the domain.
    if (!device->via_domain) {
        aud_log_limited(device->log, limiter, AUD_LOG_ERROR, "%s: Message not requested via DDM!\n", FN);
        return;
    }
    handle_reply(device, request, msg, len, limiter);
}

// ---------------------------------------------------------------------------
// Sending

aud_error_t dr_device_send(dr_device_t *device, dr_request_id_t request, dr_packet_t *packet)
{
    // Domain devices send through the domain to the address their lookup returned.
    if (device->via_domain)
        return dr_devices_send_request_domain(device->devices, request, packet, device->domain_address);
    // Each entry's slot holds its resolved address or stays zeroed. The count of all entries is
    // passed, so slot positions match entry indexes.
    aud_sockaddr_t addrs[DR_DEVICE_ADDRESSES_MAX]{};
    const size_t count = dr_device_addresses_count(device->addresses);
    for (size_t i = 0; i < count; ++i) {
        const aud_sockaddr_t *addr = dr_device_addresses_get_resolved(device->addresses, i);
        if (addr)
            addrs[i] = *addr;
    }
    return dr_devices_send_request_socket(device->devices, request, packet, addrs, count);
}

aud_error_t dr_device_obtain(dr_device_t *device, dr_request_callback_fn fn, dr_request_id_t *request,
                             dr_packet_t **packet)
{
    // Reserves a request slot bound to this device and fn and hands back its packet. A slot
    // without a packet is cancelled at once, and INVALIDSTATE is returned.
    aud_error_t err = dr_devices_obtain_request(device->devices, device, fn, request);
    if (err != AUD_SUCCESS)
        return err;
    *packet = dr_devices_get_request_packet(device->devices, *request);
    if (!*packet) {
        (void)dr_devices_cancel_request(device->devices, *request);
        return AUD_ERR_INVALIDSTATE;
    }
    return AUD_SUCCESS;
}

aud_error_t dr_device_send_new(dr_device_t *device, dr_request_id_t request, dr_packet_t *packet,
                               dr_request_id_t *out)
{
    // A failed send cancels the request so its slot is freed. *out is written only on success.
    aud_error_t err = dr_device_send(device, request, packet);
    if (err != AUD_SUCCESS) {
        (void)dr_devices_cancel_request(device->devices, request);
        return err;
    }
    if (out)
        *out = request;
    return AUD_SUCCESS;
}

void dr_device_complete(dr_device_t *device, dr_request_id_t request, aud_error_t code)
{
    // Completing a null or inactive request does nothing, so a second reply for a request already
    // completed is ignored.
    if (request && dr_devices_is_request_active(device->devices, request))
        (void)dr_devices_complete_request(device->devices, request, code);
}

void dr_device_fail_request(dr_device_t *device, dr_request_id_t request, aud_error_t code, const char *text)
{
    // The device moves to ERROR first, then the request completes with the same code.
    dr_device_fail(device, code, text);
    dr_device_complete(device, request, code);
}

// ---------------------------------------------------------------------------
// Simple requests

aud_error_t dr_device_ping(dr_device_t *device, dr_request_callback_fn fn, dr_request_id_t *request)
{
    if (!device || device->closed)
        return AUD_ERR_INVALIDPARAMETER;
    dr_request_id_t req = nullptr;
    dr_packet_t *packet = nullptr;
    aud_error_t err = dr_device_obtain(device, fn, &req, &packet);
    if (err != AUD_SUCCESS)
        return err;
    // The ping is built for the device's ARCP version. A build failure releases the obtained
    // request before returning.
    err = dr_build_ping(packet, device->arcp_version);
    if (err != AUD_SUCCESS) {
        (void)dr_devices_cancel_request(device->devices, req);
        return err;
    }
    return dr_device_send_new(device, req, packet, request);
}

aud_error_t dr_device_cancel_request(dr_device_t *device, dr_request_id_t request)
{
    if (!device)
        return AUD_ERR_INVALIDPARAMETER;
    // An old request id may name a slot that now carries another device's
    // request: that one is not ours to cancel.
    if (request && dr_devices_is_request_active(device->devices, request) &&
        dr_devices_get_request_device(device->devices, request) != device)
        return AUD_SUCCESS;
    // Null or inactive requests, and active ones of this device, go to the set's cancel.
    return dr_devices_cancel_request(device->devices, request);
}

bool dr_device_is_request_active(const dr_device_t *device, dr_request_id_t request)
{
    return device && request && dr_devices_is_request_active(device->devices, request) &&
           dr_devices_get_request_device(device->devices, request) == device;
}

// ---------------------------------------------------------------------------
// Accessors

aud_error_t dr_device_set_changed_callback(dr_device_t *device, dr_device_changed_fn fn)
{
    if (!device)
        return AUD_ERR_INVALIDPARAMETER;
    // After close the callback stays null, yet the call still reports success.
    if (!device->closed)
        device->changed = fn;
    return AUD_SUCCESS;
}

aud_error_t dr_device_set_context(dr_device_t *device, void *context)
{
    if (!device)
        return AUD_ERR_INVALIDPARAMETER;
    device->context = context;
    return AUD_SUCCESS;
}

void *dr_device_get_context(const dr_device_t *device)
{
    return device ? device->context : nullptr;
}

int dr_device_get_state(const dr_device_t *device)
{
    // A null device reads as ERROR.
    return device ? device->state : DR_DEVICE_STATE_ERROR;
}

aud_error_t dr_device_get_error_code(const dr_device_t *device)
{
    return device ? device->error_code : AUD_ERR_INVALIDPARAMETER;
}

const char *dr_device_get_error_text(const dr_device_t *device)
{
    // An empty error text is reported as null.
    return device && device->error_text[0] ? device->error_text : nullptr;
}

dr_devices_t *dr_device_get_devices(const dr_device_t *device)
{
    return device ? device->devices : nullptr;
}

const char *dr_device_get_display_name(const dr_device_t *device)
{
    // Prefers the advertised name, then the current name, then the configured name.
    if (!device)
        return "";
    if (device->advertised_name[0])
        return device->advertised_name;
    if (device->current_name[0])
        return device->current_name;
    return device->name;
}

const char *dr_device_get_name(const dr_device_t *device)
{
    return device ? device->name : "";
}

const char *dr_device_get_current_name(const dr_device_t *device)
{
    return device ? device->current_name : "";
}

const char *dr_device_get_default_name(const dr_device_t *device)
{
    return device ? device->default_name : "";
}

const char *dr_device_get_advertised_name(const dr_device_t *device)
{
    return device ? device->advertised_name : "";
}

uint16_t dr_device_get_arcp_version(const dr_device_t *device)
{
    return device ? device->arcp_version : 0;
}

aud_error_t dr_device_get_router_version(const dr_device_t *device, uint8_t *major, uint8_t *minor,
                                         uint16_t *patch)
{
    if (!device || !major || !minor || !patch)
        return AUD_ERR_INVALIDPARAMETER;
    *major = device->router_version.major;
    *minor = device->router_version.minor;
    *patch = device->router_version.patch;
    return AUD_SUCCESS;
}

bool dr_device_is_safe_mode(const dr_device_t *device)
{
    return device && device->safe_mode;
}

aud_error_t dr_device_get_status_flags(const dr_device_t *device, uint32_t *flags)
{
    if (!device || !flags)
        return AUD_ERR_INVALIDPARAMETER;
    // Status flags are offered only while the device is ACTIVE.
    if (device->state != DR_DEVICE_STATE_ACTIVE)
        return AUD_ERR_INVALIDSTATE;
    *flags = device->status_flags;
    return AUD_SUCCESS;
}

aud_error_t dr_device_get_capabilities(const dr_device_t *device, dr_capabilities_t *out)
{
    if (!device || !out)
        return AUD_ERR_INVALIDPARAMETER;
    // Returns INVALIDSTATE until a capabilities reply has been stored.
    if (!device->has_capabilities)
        return AUD_ERR_INVALIDSTATE;
    *out = device->capabilities;
    return AUD_SUCCESS;
}

size_t dr_device_address_count(const dr_device_t *device)
{
    return device ? dr_device_addresses_count(device->addresses) : 0;
}

const aud_sockaddr_t *dr_device_resolved_address(const dr_device_t *device, size_t i)
{
    return device ? dr_device_addresses_get_resolved(device->addresses, i) : nullptr;
}

bool dr_device_is_domain_device(const dr_device_t *device)
{
    return device && device->via_domain;
}

const uint8_t *dr_device_domain_address(const dr_device_t *device)
{
    // Null unless the device resolved through the domain.
    return device && device->via_domain ? device->domain_address : nullptr;
}
