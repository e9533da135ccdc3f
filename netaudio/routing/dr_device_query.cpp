// The capability query sequence: CAPABILITIES, then PROP_AVAIL and the names
// (NAMES or NAMES_EXTENDED), all on one request slot; the tables are created
// from the first capability reply, and a repeated query must find the same
// numbers.
#include <cstring>
#include <new>

#include "netaudio/routing/dr_device_internal.h"

namespace {

// A result counts as usable when it is success or carries data.
bool success_or_data(uint16_t result)
{
    return dr_result_code(result) == DR_RESULT_SUCCESS || dr_result_has_data(result);
}

// The numbers a repeated capability reply must repeat (the status flags may
// change).
bool same_numbers(const dr_capabilities_t &a, const dr_capabilities_t &b)
{
    // Status and extended flags are left out of this comparison. Callers copy those separately,
    // because they may change between replies.
    return a.capability_flags == b.capability_flags && a.tx_channel_count == b.tx_channel_count &&
           a.rx_channel_count == b.rx_channel_count && a.max_tx_flow_slots == b.max_tx_flow_slots &&
           a.max_rx_flow_slots == b.max_rx_flow_slots && a.max_tx_flow_id == b.max_tx_flow_id &&
           a.max_rx_flow_id == b.max_rx_flow_id && a.tx_label_count == b.tx_label_count &&
           a.interface_count == b.interface_count;
}

uint16_t clamp(uint16_t announced, uint16_t limit)
{
    return announced < limit ? announced : limit;
}

// STATUS is notified only when the value actually changes, so repeated equal calls stay silent.
void set_status_flags(dr_device_t *device, uint32_t flags)
{
    if (device->status_flags == flags)
        return;
    device->status_flags = flags;
    dr_device_notify(device, DR_CHANGE_STATUS);
}

void set_name_differs(dr_device_t *device, bool differs)
{
    // Only the NAME_DIFFERS bit is replaced; every other status bit is kept.
    uint32_t flags = device->status_flags & ~DR_DEVICE_STATUS_NAME_DIFFERS;
    if (differs)
        flags |= DR_DEVICE_STATUS_NAME_DIFFERS;
    set_status_flags(device, flags);
}

void set_current_name(dr_device_t *device, const char *name)
{
    // The name is cut to DR_NAME_SIZE before the comparison, so an over-long name whose cut form
    // equals the stored one causes no NAMES notification.
    char stored[DR_NAME_SIZE];
    dr_copy_text(stored, sizeof stored, name);
    if (std::strcmp(stored, device->current_name) == 0)
        return;
    std::memcpy(device->current_name, stored, sizeof stored);
    dr_device_notify(device, DR_CHANGE_NAMES);
}

// Creates the tables for the announced counts (each kept within its limit).
const char *create_tables(dr_device_t *device)
{
    // Returns null on success, or failure text for the caller to report with AUD_ERR_NOMEMORY.
    // Each announced count is capped at its limit, so an announced count of 0 yields an empty
    // table.
    const dr_capabilities_t &caps = device->capabilities;
    const uint16_t tx = clamp(caps.tx_channel_count, DR_DEVICE_MAX_TXCHANNELS);
    const uint16_t rx = clamp(caps.rx_channel_count, DR_DEVICE_MAX_RXCHANNELS);
    const uint16_t labels = clamp(caps.tx_label_count, DR_DEVICE_MAX_TXLABELS);
    try {
        // assign rebuilds the vector, and the pointer table is then filled with addresses into
        // that new storage. Ids run from 1, matching the id - 1 lookups used for channels and
        // labels.
        device->txchannels.assign(tx, dr_txchannel_t{});
        device->txchannel_ptrs.resize(tx);
        for (uint16_t i = 0; i < tx; ++i) {
            dr_txchannel_t &c = device->txchannels[i];
            c.device = device;
            c.id = static_cast<uint16_t>(i + 1);
            c.value = DR_VALUE_NONE;
            c.stale = true;
            device->txchannel_ptrs[i] = &c;
        }
        device->rxchannels.assign(rx, dr_rxchannel_t{});
        device->rxchannel_ptrs.resize(rx);
        for (uint16_t i = 0; i < rx; ++i) {
            dr_rxchannel_t &c = device->rxchannels[i];
            c.device = device;
            c.id = static_cast<uint16_t>(i + 1);
            c.latency = DR_VALUE_NONE;
            c.stale = true;
            device->rxchannel_ptrs[i] = &c;
        }
        device->labels.assign(labels, dr_label_t{});
        for (uint16_t i = 0; i < labels; ++i) {
            device->labels[i].id = static_cast<uint16_t>(i + 1);
            device->labels[i].stale = true;
        }
    } catch (const std::bad_alloc &) {
        return "Querying capabilities";
    }
    // Flow lists exist only when there are channels in that direction, and their capacity is
    // reserved up front. Each reserve failure has its own text.
    device->has_txflows = tx > 0;
    device->has_rxflows = rx > 0;
    try {
        if (device->has_txflows)
            device->txflows.reserve(8);
    } catch (const std::bad_alloc &) {
        return "Querying capabilities, allocating txflows";
    }
    try {
        if (device->has_rxflows) {
            device->rxflows.reserve(4);
            device->rxtemplates.reserve(4);
        }
    } catch (const std::bad_alloc &) {
        return "Querying capabilities, allocating rxflows";
    }
    return nullptr;
}

bool mark_all_stale(dr_device_t *device)
{
    bool any = false;
    for (unsigned i = 0; i < DR_DEVICE_COMPONENT_COUNT; ++i)
        any = dr_device_mark_stale(device, i) || any;
    return any;
}

// Without the NAMES query the advertised name is the current one.
void take_advertised_as_current(dr_device_t *device)
{
    // The current name takes the effective advertised name, and NAME_DIFFERS is cleared.
    set_current_name(device, dr_device_effective_advertised_name(device));
    set_name_differs(device, false);
}

} // namespace

// Returns whether anything became newly stale. Transmit components are skipped when there are no
// transmit channels, receive components when there are no receive channels, and other components
// are always marked.
bool dr_device_mark_stale(dr_device_t *device, unsigned index)
{
    if (index >= DR_DEVICE_COMPONENT_COUNT)
        return false;
    const bool has_tx = !device->txchannels.empty();
    const bool has_rx = !device->rxchannels.empty();
    switch (index) {
    case DR_DEVICE_COMPONENT_TX_CHANNELS:
    case DR_DEVICE_COMPONENT_TX_LABELS:
    case DR_DEVICE_COMPONENT_TX_FLOWS:
        if (!has_tx)
            return false;
        break;
    case DR_DEVICE_COMPONENT_RX_CHANNELS:
    case DR_DEVICE_COMPONENT_RX_FLOWS:
        if (!has_rx)
            return false;
        break;
    default:
        break;
    }
    bool newly = !device->stale[index];
    device->stale[index] = true;
    // Outside ACTIVE only the component flag is set. In ACTIVE the items are marked as well, so an
    // already stale component with one fresh channel still returns true.
    if (device->state != DR_DEVICE_STATE_ACTIVE)
        return newly;
    if (index == DR_DEVICE_COMPONENT_TX_CHANNELS) {
        for (dr_txchannel_t &c : device->txchannels) {
            newly = newly || !c.stale;
            c.stale = true;
        }
    } else if (index == DR_DEVICE_COMPONENT_RX_CHANNELS) {
        for (dr_rxchannel_t &c : device->rxchannels) {
            newly = newly || !c.stale;
            c.stale = true;
        }
    } else if (index == DR_DEVICE_COMPONENT_TX_LABELS) {
        for (dr_label_t &l : device->labels) {
            newly = newly || !l.stale;
            l.stale = true;
        }
    }
    return newly;
}

aud_error_t dr_device_mark_component_stale(dr_device_t *device, unsigned index)
{
    if (!device || device->closed || index >= DR_DEVICE_COMPONENT_COUNT)
        return AUD_ERR_INVALIDPARAMETER;
    // STALE is notified only when something was newly marked.
    if (dr_device_mark_stale(device, index))
        dr_device_notify(device, DR_CHANGE_STALE);
    return AUD_SUCCESS;
}

bool dr_device_is_component_stale(const dr_device_t *device, unsigned index)
{
    return device && index < DR_DEVICE_COMPONENT_COUNT && device->stale[index];
}

// Sends CAPABILITIES on a new slot. The same slot then carries the later steps, driven by
// dr_device_query_continue.
aud_error_t dr_device_query_capabilities(dr_device_t *device, dr_request_callback_fn fn,
                                         dr_request_id_t *request)
{
    if (!device || device->closed)
        return AUD_ERR_INVALIDPARAMETER;
    if (device->state < DR_DEVICE_STATE_RESOLVED)
        return AUD_ERR_INVALIDSTATE;
    dr_request_id_t req = nullptr;
    dr_packet_t *packet = nullptr;
    aud_error_t err = dr_device_obtain(device, fn, &req, &packet);
    if (err != AUD_SUCCESS)
        return err;
    err = dr_build_capabilities(packet, device->arcp_version);
    if (err == AUD_SUCCESS)
        err = dr_device_send_new(device, req, packet, request);
    else
        (void)dr_devices_cancel_request(device->devices, req);
    if (err != AUD_SUCCESS)
        return err;
    // Steps are set only after a successful send. A repeat query in ACTIVE keeps the state, while
    // RESOLVED moves to QUERYING.
    device->pending_steps = DR_QUERY_STEP_PROP_AVAIL | DR_QUERY_STEP_NAMES;
    if (device->state == DR_DEVICE_STATE_RESOLVED)
        dr_device_set_state(device, DR_DEVICE_STATE_QUERYING, AUD_SUCCESS, nullptr);
    return AUD_SUCCESS;
}

void dr_device_handle_capabilities(dr_device_t *device, dr_request_id_t request, const uint8_t *msg,
                                   size_t len, bool empty)
{
    static const char *const TEXT = "Querying capabilities";
    dr_capabilities_t caps{};
    // An empty reply gets empty capabilities and clears every step, so dr_device_query_continue
    // goes straight to completion.
    if (empty) {
        dr_capabilities_set_empty(&caps);
        device->pending_steps = 0;
    } else {
        aud_error_t err = dr_decode_capabilities(msg, len, device->arcp_version, &caps);
        if (err != AUD_SUCCESS) {
            aud_log(device->log, AUD_LOG_WARNING, "%s(%s): malformed capability reply\n",
                    "dr_device_handle_capabilities", dr_device_get_display_name(device));
            dr_device_complete(device, request, err);
            return;
        }
    }
    // Tables exist once; a later reply (also one racing the first while
    // QUERYING) must repeat the numbers they were made for.
    if (device->state == DR_DEVICE_STATE_QUERYING && !device->has_capabilities) {
        // The capabilities are stored before create_tables runs, because it reads the counts from
        // them.
        device->capabilities = caps;
        device->has_capabilities = true;
        if (const char *failure = create_tables(device)) {
            dr_device_fail_request(device, request, AUD_ERR_NOMEMORY, failure);
            return;
        }
        set_status_flags(device, caps.status_flags);
        if (mark_all_stale(device))
            dr_device_notify(device, DR_CHANGE_STALE);
    } else if (device->state == DR_DEVICE_STATE_ACTIVE || device->state == DR_DEVICE_STATE_QUERYING) {
        // Repeat replies must give the same counts; only the flags are refreshed, and the items
        // are marked stale again.
        if (!same_numbers(device->capabilities, caps)) {
            dr_device_fail_request(device, request, DR_INCONSISTENT, TEXT);
            return;
        }
        device->capabilities.has_extended_flags = caps.has_extended_flags;
        device->capabilities.extended_flags = caps.extended_flags;
        device->capabilities.status_flags = caps.status_flags;
        if (mark_all_stale(device))
            dr_device_notify(device, DR_CHANGE_STALE);
        // When the names follow, their reply decides bit 0; taking it from
        // here would flip it back and forth for nothing.
        uint32_t status = caps.status_flags;
        // When NAMES_FOLLOW is set, the current NAME_DIFFERS bit is kept, whatever this reply
        // says, until the names reply decides it.
        if (caps.has_extended_flags && (caps.extended_flags & DR_CAPABILITY_EXT_NAMES_FOLLOW))
            status = (status & ~DR_DEVICE_STATUS_NAME_DIFFERS) | (device->status_flags & DR_DEVICE_STATUS_NAME_DIFFERS);
        set_status_flags(device, status);
    } else {
        dr_device_fail_request(device, request, AUD_ERR_INVALIDSTATE, TEXT);
        return;
    }
    // If the extended flags are present without NAMES_FOLLOW, the names step is dropped and the
    // advertised name becomes current. Without extended flags, the step stays.
    if (caps.has_extended_flags && !(caps.extended_flags & DR_CAPABILITY_EXT_NAMES_FOLLOW)) {
        device->pending_steps &= ~DR_QUERY_STEP_NAMES;
        take_advertised_as_current(device);
    }
    dr_device_query_continue(device, request);
}

// Sends at most one pending step, PROP_AVAIL before names, reusing the request's own packet. Each
// reply handler calls back here, and once no step is left, QUERYING becomes ACTIVE and the request
// completes.
void dr_device_query_continue(dr_device_t *device, dr_request_id_t request)
{
    // A closed device, or a request already completed or cancelled, ends the sequence quietly.
    if (device->closed || !dr_devices_is_request_active(device->devices, request))
        return;
    dr_packet_t *packet = dr_devices_get_request_packet(device->devices, request);
    if (!packet)
        return;
    (void)dr_devices_set_request_code(device->devices, request, 0);
    if (device->pending_steps & DR_QUERY_STEP_PROP_AVAIL) {
        // The step bit is cleared before sending, so a failed send is never retried by a later
        // call.
        device->pending_steps &= ~DR_QUERY_STEP_PROP_AVAIL;
        aud_error_t err = dr_build_prop_avail(packet, device->arcp_version);
        if (err == AUD_SUCCESS)
            err = dr_device_send(device, request, packet);
        if (err != AUD_SUCCESS)
            dr_device_fail_request(device, request, err, "QueryCapabilities: Error sending PROP_AVAIL query");
        return;
    }
    if (device->pending_steps & DR_QUERY_STEP_NAMES) {
        device->pending_steps &= ~DR_QUERY_STEP_NAMES;
        const bool extended = (device->capabilities.capability_flags & DR_CAPABILITY_NAMES_EXTENDED) != 0;
        aud_error_t err = dr_build_names(packet, device->arcp_version, extended);
        if (err == AUD_SUCCESS)
            err = dr_device_send(device, request, packet);
        if (err != AUD_SUCCESS)
            dr_device_fail_request(device, request, err, "QueryCapabilities: Error sending NAMES query");
        return;
    }
    if (device->state == DR_DEVICE_STATE_QUERYING)
        dr_device_set_state(device, DR_DEVICE_STATE_ACTIVE, AUD_SUCCESS, nullptr);
    dr_device_complete(device, request, AUD_SUCCESS);
}

// A reply that is not success fails the device. In ACTIVE, the listed bits must match what is
// kept; otherwise they are merged in.
void dr_device_handle_prop_avail(dr_device_t *device, dr_request_id_t request, const dr_header_t *header,
                                 const uint8_t *msg, size_t len)
{
    static const char *const HANDLING = "QueryCapabilities: Error handling PROP_AVAIL";
    if (dr_result_code(header->result) != DR_RESULT_SUCCESS) {
        dr_device_fail_request(device, request, dr_result_to_error(header->result), HANDLING);
        return;
    }
    dr_prop_avail_t avail{};
    aud_error_t err = dr_decode_prop_avail(msg, len, &avail);
    if (err != AUD_SUCCESS) {
        dr_device_fail_request(device, request, err, HANDLING);
        return;
    }
    dr_prop_avail_t &kept = device->prop_avail;
    if (device->state == DR_DEVICE_STATE_ACTIVE) {
        if (((kept.mask0 ^ avail.mask0) & avail.listed) || ((kept.mask1 ^ avail.mask1) & avail.listed)) {
            dr_device_fail_request(device, request, DR_INCONSISTENT,
                                   "QueryCapabilities: Error updating PROP_AVAIL");
            return;
        }
    } else {
        // Listed bits take the new values and unlisted bits are kept. For example, kept 1010 with
        // listed 0011 and new 0001 gives 1000 | 0001 = 1001.
        kept.mask0 = (kept.mask0 & ~avail.listed) | (avail.mask0 & avail.listed);
        kept.mask1 = (kept.mask1 & ~avail.listed) | (avail.mask1 & avail.listed);
        kept.listed |= avail.listed;
    }
    dr_device_query_continue(device, request);
}

void dr_device_handle_names(dr_device_t *device, dr_request_id_t request, const dr_header_t *header,
                            const uint8_t *msg, size_t len)
{
    // The request code is the sequence marker set by dr_device_query_continue, where 0 means
    // inside the query.
    const int step = dr_devices_get_request_code(device->devices, request);
    if (header->opcode == DR_OPCODE_NAMES) {
        if (!success_or_data(header->result)) {
            // Inside the query, a device that does not support NAMES falls back to its advertised
            // name and the query goes on. Other failures complete the request without setting
            // ERROR.
            if (dr_result_is_unsupported(header->result) && step == 0) {
                take_advertised_as_current(device);
                dr_device_query_continue(device, request);
            } else {
                dr_device_complete(device, request, dr_result_to_error(header->result));
            }
            return;
        }
        char name[DR_NAME_SIZE];
        aud_error_t err = dr_decode_names(msg, len, name);
        if (err != AUD_SUCCESS) {
            dr_device_complete(device, request, err);
            return;
        }
        // The current name is stored cut to DR_NAME_SIZE; NAMES is notified only when it changes.
        set_current_name(device, name);
        // Compared with what the device advertises: the instance name it was
        // opened by, unless an extended reply told otherwise.
        set_name_differs(device, !dr_name_equal_nocase(device->current_name,
                                                       dr_device_effective_advertised_name(device)));
    } else {
        dr_names_extended_t names{};
        aud_error_t err = dr_decode_names_extended(msg, len, device->log, &names);
        if (err != AUD_SUCCESS) {
            dr_device_complete(device, request, err);
            return;
        }
        // Current and default names are compared separately but notified once, with a single NAMES
        // change for both.
        bool changed = false;
        if (std::strcmp(names.current_name, device->current_name) != 0) {
            std::memcpy(device->current_name, names.current_name, DR_NAME_SIZE);
            changed = true;
        }
        if (std::strcmp(names.default_name, device->default_name) != 0) {
            std::memcpy(device->default_name, names.default_name, DR_NAME_SIZE);
            changed = true;
        }
        if (changed)
            dr_device_notify(device, DR_CHANGE_NAMES);
        // The advertised name is kept only when it differs from the current one, and NAME_DIFFERS
        // is set to match; otherwise the advertised name is emptied.
        if (!dr_name_equal_nocase(names.advertised_name, device->current_name)) {
            dr_copy_text(device->advertised_name, sizeof device->advertised_name, names.advertised_name);
            set_name_differs(device, true);
        } else {
            device->advertised_name[0] = '\0';
            set_name_differs(device, false);
        }
        // The reported versions replace arcp_version, which every later request build uses.
        if (names.has_versions) {
            device->router_version.major = names.router_major;
            device->router_version.minor = names.router_minor;
            device->router_version.patch = names.router_patch;
            device->arcp_version = names.arcp_version;
        }
    }
    // Inside the query the sequence goes on; otherwise the request completes with the mapped
    // result.
    if (step == 0)
        dr_device_query_continue(device, request);
    else
        dr_device_complete(device, request, dr_result_to_error(header->result));
}
