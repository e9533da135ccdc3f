// Component refreshes: transmit and receive channels (with the transmit
// channel values), transmit labels, transmit and receive flows, and
// properties. Each refresh sends one request and its reply handlers continue
// on the same slot (paging, follow-up queries) until the component is done.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "netaudio/routing/dr_device_internal.h"

namespace {

// The property handlers decode a body only when this holds. Any other result leaves their
// zero-initialised values to be stored.
bool success_or_data(uint16_t result)
{
    return dr_result_code(result) == DR_RESULT_SUCCESS || dr_result_has_data(result);
}

// The device-wide stale flag is cleared, and DR_CHANGE_STALE is sent only when the flag actually
// flips, so repeated calls notify at most once.
void clear_component(dr_device_t *device, unsigned index)
{
    if (!device->stale[index])
        return;
    device->stale[index] = false;
    dr_device_notify(device, DR_CHANGE_STALE);
}

// Builds the next message of a running refresh on its slot and sends it; a
// failure completes the request with it.
template <typename Build>
void send_followup(dr_device_t *device, dr_request_id_t request, Build build)
{
    // The follow-up reuses the packet already attached to the request slot. A slot without a
    // packet counts as AUD_ERR_INVALIDSTATE.
    dr_packet_t *packet = dr_devices_get_request_packet(device->devices, request);
    aud_error_t err = packet ? build(packet) : AUD_ERR_INVALIDSTATE;
    if (err == AUD_SUCCESS)
        err = dr_device_send(device, request, packet);
    if (err != AUD_SUCCESS)
        dr_device_complete(device, request, err);
}

// Starts a refresh: a slot with the caller's callback, the first message.
template <typename Build>
aud_error_t send_first(dr_device_t *device, dr_request_callback_fn fn, dr_request_id_t *out, Build build)
{
    dr_request_id_t request = nullptr;
    dr_packet_t *packet = nullptr;
    // If obtaining the slot fails, there is nothing to clean up, so the error is returned as is.
    aud_error_t err = dr_device_obtain(device, fn, &request, &packet);
    if (err != AUD_SUCCESS)
        return err;
    err = build(packet);
    // A build failure cancels the freshly obtained slot so it is not left holding an unsent
    // request. The cancel result is ignored and the build error is returned.
    if (err != AUD_SUCCESS) {
        (void)dr_devices_cancel_request(device->devices, request);
        return err;
    }
    return dr_device_send_new(device, request, packet, out);
}

// ---------------------------------------------------------------------------
// Transmit and receive channels

template <typename Channel>
Channel *first_stale(std::vector<Channel> &channels)
{
    // Returns the first stale entry in table order. The channel refreshes page from that entry's
    // id.
    for (Channel &c : channels)
        if (c.stale)
            return &c;
    return nullptr;
}

bool store_tx_channel(dr_txchannel_t &c, const dr_tx_channel_entry_t &e)
{
    // The snapshot is taken before any field is overwritten, so the return value can report
    // whether the reply changed anything visible.
    dr_txchannel_t before = c;
    c.status = e.status;
    std::memcpy(c.name, e.name, sizeof c.name);
    // An entry without a format resets the summary to zeros rather than keeping the old one.
    c.format = e.has_format ? e.format : dr_format_summary_t{};
    // Unless the entry says values are kept, the value drops to DR_VALUE_NONE until a
    // TX_CHANNEL_VALUES reply fills it again.
    if (!e.values_kept)
        c.value = DR_VALUE_NONE;
    c.stale = false;
    return before.status != c.status || std::strcmp(before.name, c.name) != 0 ||
           !dr_format_summary_equal(&before.format, &c.format) || before.value != c.value;
}

bool store_rx_channel(dr_rxchannel_t &c, const dr_rx_channel_entry_t &e)
{
    dr_rxchannel_t before = c;
    std::memcpy(c.name, e.name, sizeof c.name);
    c.format = e.has_format ? e.format : dr_format_summary_t{};
    std::memcpy(c.subscribed_channel, e.subscribed_channel, sizeof c.subscribed_channel);
    std::memcpy(c.subscribed_device, e.subscribed_device, sizeof c.subscribed_device);
    // The subscription text is built only when both parts are non-empty: "ch1" and "dev2" give
    // "ch1@dev2", cut to the buffer by snprintf. Otherwise it is emptied.
    if (c.subscribed_channel[0] && c.subscribed_device[0])
        std::snprintf(c.subscription, sizeof c.subscription, "%s@%s", c.subscribed_channel,
                      c.subscribed_device);
    else
        c.subscription[0] = '\0';
    c.flow_value = e.flow_value;
    c.status = e.status;
    c.subscription_status = e.subscription_status;
    c.latency = e.latency;
    c.interfaces_present = e.interfaces_present;
    c.interfaces_active = e.interfaces_active;
    c.interface_count = e.interface_count;
    for (size_t i = 0; i < DR_RX_MAX_INTERFACES; ++i)
        c.interface_active[i] = e.interface_active[i];
    c.stale = false;
    return std::strcmp(before.name, c.name) != 0 || !dr_format_summary_equal(&before.format, &c.format) ||
           std::strcmp(before.subscription, c.subscription) != 0 ||
           std::strcmp(before.subscribed_channel, c.subscribed_channel) != 0 ||
           std::strcmp(before.subscribed_device, c.subscribed_device) != 0 ||
           before.flow_value != c.flow_value || before.status != c.status ||
           before.subscription_status != c.subscription_status || before.latency != c.latency ||
           before.interfaces_present != c.interfaces_present ||
           before.interfaces_active != c.interfaces_active;
}

// With no stale channel, the component is cleared and AUD_SUCCESS is returned without sending
// anything. *out then stays nullptr, as set by dr_device_update_component. Otherwise the query
// starts at the first stale channel's id.
aud_error_t start_tx_channels(dr_device_t *device, dr_request_callback_fn fn, dr_request_id_t *out)
{
    dr_txchannel_t *c = first_stale(device->txchannels);
    if (!c) {
        clear_component(device, DR_DEVICE_COMPONENT_TX_CHANNELS);
        return AUD_SUCCESS;
    }
    // The id is copied before the build lambda, which captures by reference but runs synchronously
    // inside send_first.
    const uint16_t id = c->id;
    return send_first(device, fn, out,
                      [&](dr_packet_t *p) { return dr_build_tx_channels(p, device->arcp_version, id); });
}

aud_error_t start_rx_channels(dr_device_t *device, dr_request_callback_fn fn, dr_request_id_t *out)
{
    dr_rxchannel_t *c = first_stale(device->rxchannels);
    if (!c) {
        clear_component(device, DR_DEVICE_COMPONENT_RX_CHANNELS);
        return AUD_SUCCESS;
    }
    const uint16_t id = c->id;
    return send_first(device, fn, out,
                      [&](dr_packet_t *p) { return dr_build_rx_channels(p, device->arcp_version, id); });
}

// When the device advertises DR_CAPABILITY_TX_CHANNEL_VALUES, the same request goes on to a values
// query, and the component is cleared only by handle_tx_channel_values. Otherwise the refresh ends
// here.
void finish_tx_channels(dr_device_t *device, dr_request_id_t request)
{
    if (device->capabilities.capability_flags & DR_CAPABILITY_TX_CHANNEL_VALUES) {
        send_followup(device, request,
                      [&](dr_packet_t *p) { return dr_build_tx_channel_values(p, device->arcp_version); });
        return;
    }
    clear_component(device, DR_DEVICE_COMPONENT_TX_CHANNELS);
    dr_device_complete(device, request, AUD_SUCCESS);
}

void handle_tx_channels(dr_device_t *device, dr_request_id_t request, const dr_header_t *header,
                        const uint8_t *msg, size_t len)
{
    std::vector<dr_tx_channel_entry_t> entries(DR_LIST_MAX_ENTRIES);
    size_t count = 0;
    // Up to DR_LIST_MAX_ENTRIES entries are decoded. A decode error completes the request with
    // that error.
    aud_error_t err = dr_decode_tx_channels(msg, len, device->log, entries.data(), entries.size(), &count);
    if (err != AUD_SUCCESS) {
        dr_device_complete(device, request, err);
        return;
    }
    // Every id is checked against the advertised tx_channel_count before anything is stored. One
    // bad id fails the whole page and leaves the table untouched.
    for (size_t i = 0; i < count; ++i)
        if (entries[i].id == 0 || entries[i].id > device->capabilities.tx_channel_count) {
            dr_device_fail_request(device, request, DR_INCONSISTENT, "TxChannelQuery: invalid ID");
            return;
        }
    bool changed = false;
    bool progress = false;
    for (size_t i = 0; i < count; ++i) {
        const dr_tx_channel_entry_t &e = entries[i];
        // Ids that are valid by capabilities but past the size of txchannels are skipped silently.
        if (e.id > device->txchannels.size())
            continue; // beyond what the table keeps
        dr_txchannel_t &c = device->txchannels[e.id - 1];
        // progress records whether this page refreshed at least one channel that was still stale.
        // The paging guard below depends on it.
        progress = progress || c.stale;
        changed = store_tx_channel(c, e) || changed;
    }
    if (changed)
        dr_device_notify(device, DR_CHANGE_TX_CHANNELS);
    // While the device reports more, the next query starts at the first channel still stale. If
    // channels 1-16 were stale and this page returned 1-8, the next asks from 9. When nothing is
    // stale, the refresh finishes despite "more".
    if (dr_result_is_more(header->result)) {
        if (dr_txchannel_t *next = first_stale(device->txchannels)) {
            // A page that refreshed nothing would ask the same again forever.
            if (!progress) {
                dr_device_complete(device, request, AUD_ERR_INVALIDDATA);
                return;
            }
            const uint16_t id = next->id;
            send_followup(device, request,
                          [&](dr_packet_t *p) { return dr_build_tx_channels(p, device->arcp_version, id); });
            return;
        }
    }
    finish_tx_channels(device, request);
}

// Each decoded range assigns one value to the channel ids from first_id to last_id.
void handle_tx_channel_values(dr_device_t *device, dr_request_id_t request, const uint8_t *msg, size_t len)
{
    std::vector<dr_tx_channel_value_t> ranges(DR_LIST_MAX_ENTRIES);
    size_t count = 0;
    aud_error_t err = dr_decode_tx_channel_values(msg, len, ranges.data(), ranges.size(), &count);
    if (err != AUD_SUCCESS) {
        dr_device_complete(device, request, err);
        return;
    }
    bool changed = false;
    const size_t channels = device->txchannels.size();
    for (size_t i = 0; i < count; ++i) {
        // The range is clamped to 1 through the table size: a range 0..40 on 32 channels updates
        // 1..32. A reversed range, or one starting past the table, updates nothing.
        const size_t first = std::max<size_t>(ranges[i].first_id, 1);
        const size_t last = std::min<size_t>(ranges[i].last_id, channels);
        for (size_t id = first; id <= last; ++id) {
            dr_txchannel_t &c = device->txchannels[id - 1];
            // The change check reads the old value before it is overwritten.
            changed = changed || c.value != ranges[i].value;
            c.value = ranges[i].value;
        }
    }
    if (changed)
        dr_device_notify(device, DR_CHANGE_TX_CHANNELS);
    // The values reply ends the transmit channel refresh: the stale flag is cleared and the
    // request completes.
    clear_component(device, DR_DEVICE_COMPONENT_TX_CHANNELS);
    dr_device_complete(device, request, AUD_SUCCESS);
}

void handle_rx_channels(dr_device_t *device, dr_request_id_t request, const dr_header_t *header,
                        const uint8_t *msg, size_t len)
{
    std::vector<dr_rx_channel_entry_t> entries(DR_LIST_MAX_ENTRIES);
    size_t count = 0;
    // The receive channel handler follows handle_tx_channels step for step, with no values phase
    // at the end.
    aud_error_t err = dr_decode_rx_channels(msg, len, device->log, entries.data(), entries.size(), &count);
    if (err != AUD_SUCCESS) {
        dr_device_complete(device, request, err);
        return;
    }
    // Ids are checked against the advertised rx_channel_count before any entry is stored. A bad id
    // fails the request.
    for (size_t i = 0; i < count; ++i)
        if (entries[i].id == 0 || entries[i].id > device->capabilities.rx_channel_count) {
            dr_device_fail_request(device, request, DR_INCONSISTENT, "RxChannelQuery: invalid ID");
            return;
        }
    bool changed = false;
    bool progress = false;
    for (size_t i = 0; i < count; ++i) {
        const dr_rx_channel_entry_t &e = entries[i];
        if (e.id > device->rxchannels.size())
            continue;
        dr_rxchannel_t &c = device->rxchannels[e.id - 1];
        progress = progress || c.stale;
        changed = store_rx_channel(c, e) || changed;
    }
    if (changed)
        dr_device_notify(device, DR_CHANGE_RX_CHANNELS);
    if (dr_result_is_more(header->result)) {
        if (dr_rxchannel_t *next = first_stale(device->rxchannels)) {
            // If a "more" page refreshed no stale channel, asking from the same first stale id
            // would repeat the identical query, so the request ends with AUD_ERR_INVALIDDATA.
            if (!progress) {
                dr_device_complete(device, request, AUD_ERR_INVALIDDATA);
                return;
            }
            const uint16_t id = next->id;
            send_followup(device, request,
                          [&](dr_packet_t *p) { return dr_build_rx_channels(p, device->arcp_version, id); });
            return;
        }
    }
    clear_component(device, DR_DEVICE_COMPONENT_RX_CHANNELS);
    dr_device_complete(device, request, AUD_SUCCESS);
}

// ---------------------------------------------------------------------------
// Transmit labels

dr_label_t *first_stale_label(dr_device_t *device, uint16_t from)
{
    // from is a 1-based label id, and 0 is treated as 1. from 5 starts the scan at index 4, so
    // label 5 itself is included.
    for (size_t i = from ? from - 1u : 0; i < device->labels.size(); ++i)
        if (device->labels[i].stale)
            return &device->labels[i];
    return nullptr;
}

// A TX_LABELS request for every stale label from first on, as many as the
// packet holds.
aud_error_t build_label_query(dr_device_t *device, dr_packet_t *packet, uint16_t first)
{
    // The header is built first, then stale label ids from position first onward are appended
    // until dr_packet_append_id fails because the packet is full. first must be at least 1.
    aud_error_t err = dr_build_tx_labels(packet, device->arcp_version);
    if (err != AUD_SUCCESS)
        return err;
    size_t appended = 0;
    for (size_t i = first - 1u; i < device->labels.size(); ++i) {
        if (!device->labels[i].stale)
            continue;
        if (dr_packet_append_id(packet, device->labels[i].id) != AUD_SUCCESS)
            break;
        ++appended;
    }
    // Appending nothing gives AUD_ERR_NOTFOUND, so a query with no stale label at or after first
    // is never sent.
    return appended ? AUD_SUCCESS : AUD_ERR_NOTFOUND;
}

aud_error_t start_tx_labels(dr_device_t *device, dr_request_callback_fn fn, dr_request_id_t *out)
{
    // With no transmit channels, or no stale label, the component is cleared and nothing is sent.
    dr_label_t *first = first_stale_label(device, 1);
    if (device->txchannels.empty() || !first) {
        clear_component(device, DR_DEVICE_COMPONENT_TX_LABELS);
        return AUD_SUCCESS;
    }
    const uint16_t id = first->id;
    return send_first(device, fn, out, [&](dr_packet_t *p) { return build_label_query(device, p, id); });
}

// The label ids a TX_LABELS request asked for, read back from its packet.
std::vector<uint16_t> requested_label_ids(const dr_packet_t *packet)
{
    std::vector<uint16_t> ids;
    const size_t length = dr_packet_length(packet);
    // The packet sent for this request is parsed again: past the header come a capacity byte and a
    // count byte, then count pairs of big-endian 16-bit (from, to). Reading is limited to the
    // smaller of the packet length and the message buffer.
    aud_reader_t r = aud_reader_make(packet->message, std::min(length, sizeof packet->message));
    uint8_t capacity = 0;
    uint8_t count = 0;
    if (aud_reader_skip(&r, DR_HEADER_SIZE) != AUD_SUCCESS || aud_reader_u8(&r, &capacity) != AUD_SUCCESS ||
        aud_reader_u8(&r, &count) != AUD_SUCCESS)
        return ids;
    for (uint8_t i = 0; i < count; ++i) {
        uint16_t from = 0;
        uint16_t to = 0;
        if (aud_reader_be16(&r, &from) != AUD_SUCCESS || aud_reader_be16(&r, &to) != AUD_SUCCESS)
            break;
        // A pair with from 0 names the single id in to: (0, 7) gives 7. Any other pair is an
        // inclusive range: (3, 5) gives 3, 4, 5.
        if (from == 0) {
            ids.push_back(to);
            continue;
        }
        // The 32-bit counter keeps the loop from wrapping when to is 0xffff. A truncated packet
        // returns the ids read so far.
        for (uint32_t id = from; id <= to; ++id)
            ids.push_back(static_cast<uint16_t>(id));
    }
    return ids;
}

bool set_label(dr_label_t &label, dr_txchannel_t *channel, const char *name)
{
    // A change means the binding or the name differs. The label is marked not stale in either
    // case.
    const bool changed = label.channel != channel || std::strcmp(label.name, name) != 0;
    label.channel = channel;
    dr_copy_text(label.name, sizeof label.name, name);
    label.stale = false;
    return changed;
}

void handle_tx_labels(dr_device_t *device, dr_request_id_t request, const dr_header_t *header,
                      const uint8_t *msg, size_t len)
{
    std::vector<dr_tx_label_entry_t> entries(DR_LIST_MAX_ENTRIES);
    size_t count = 0;
    aud_error_t err = dr_decode_tx_labels(msg, len, device->log, entries.data(), entries.size(), &count);
    if (err != AUD_SUCCESS) {
        dr_device_complete(device, request, err);
        return;
    }
    const dr_capabilities_t &caps = device->capabilities;
    // Label ids must lie in 1..tx_label_count and channel ids must not exceed tx_channel_count.
    // Channel id 0 passes and later leaves the label unbound. The failure text depends only on
    // whether the bad entry is the first one.
    for (size_t i = 0; i < count; ++i)
        if (entries[i].label_id == 0 || entries[i].label_id > caps.tx_label_count ||
            entries[i].channel_id > caps.tx_channel_count) {
            dr_device_fail_request(device, request, DR_INCONSISTENT,
                                   i == 0 ? "TxLabelQuery: invalid ID in response"
                                          : "TxChannelQuery: invalid ID in request");
            return;
        }
    // The ids this request asked for are walked in order against the reply entries. Both lists are
    // read in ascending id order by the matching below.
    const std::vector<uint16_t> requested =
        requested_label_ids(dr_devices_get_request_packet(device->devices, request));
    bool changed = false;
    size_t e = 0;
    size_t walked = 0;
    for (; walked < requested.size(); ++walked) {
        const uint16_t id = requested[walked];
        dr_label_t *label = dr_device_label(device, id);
        // Reply entries with ids below the current requested id are passed over.
        while (e < count && entries[e].label_id < id)
            ++e; // listed without being asked for
        // When the reply is exhausted and the device reports more, the walk stops here and the
        // remaining ids are asked again. Without "more", the remaining requested labels are
        // treated as absent.
        if (e >= count && dr_result_is_more(header->result))
            break;
        // A requested id with no local label still counts as walked.
        if (!label)
            continue;
        if (e < count && entries[e].label_id == id) {
            const dr_tx_label_entry_t &entry = entries[e++];
            const uint16_t channel_id = entry.channel_id;
            // Channel id 0, or one past the table, finds no channel. The label is then unbound
            // with an empty name, as it is when the entry's name is not valid.
            dr_txchannel_t *channel =
                channel_id >= 1 && channel_id <= device->txchannels.size() ? &device->txchannels[channel_id - 1]
                                                                            : nullptr;
            if (entry.name_valid && channel)
                changed = set_label(*label, channel, entry.name) || changed;
            else
                changed = set_label(*label, nullptr, "") || changed;
        } else {
            // A requested label missing from a final reply is unbound, given an empty name and no
            // longer counts as stale.
            changed = set_label(*label, nullptr, "") || changed;
        }
    }
    if (walked < requested.size()) {
        // The page ran out: ask again from the first id it did not cover.
        if (changed)
            dr_device_notify(device, DR_CHANGE_TX_LABELS);
        // Walking nothing means this page covered none of the requested ids. Asking again from
        // requested[0] would send the same query, so the request fails instead.
        if (walked == 0) {
            dr_device_complete(device, request, AUD_ERR_INVALIDDATA);
            return;
        }
        const uint16_t from = requested[walked];
        send_followup(device, request, [&](dr_packet_t *p) { return build_label_query(device, p, from); });
        return;
    }
    // Labels the request had no room for are still stale.
    if (!requested.empty()) {
        // The scan for stale labels that did not fit in the packet starts at the last requested
        // id. If ids 1..40 fit and 41..64 are still stale, the next query starts at 41.
        if (dr_label_t *next = first_stale_label(device, requested.back())) {
            if (changed)
                dr_device_notify(device, DR_CHANGE_TX_LABELS);
            const uint16_t from = next->id;
            send_followup(device, request, [&](dr_packet_t *p) { return build_label_query(device, p, from); });
            return;
        }
    }
    clear_component(device, DR_DEVICE_COMPONENT_TX_LABELS);
    // DR_CHANGE_TX_LABELS is sent unconditionally when the refresh ends, unlike the pages before
    // it, which notify only on change.
    dr_device_notify(device, DR_CHANGE_TX_LABELS);
    dr_device_complete(device, request, AUD_SUCCESS);
}

// ---------------------------------------------------------------------------
// Flows

struct flow_texts_t {
    // Each table kind has its own set of failure texts. handle_flows picks the set by direction
    // and by is_template.
    const char *invalid_id;
    const char *num_slots;
    const char *num_interfaces;
    const char *no_memory;
};
const flow_texts_t TX_FLOW_TEXTS = {"TxFlowQuery: Invalid ID", "AddTxFlow: NumSlots > MaxSlots",
                                    "AddTxFlow: NumInterfaces > MaxInterfaces", "AddTxFlow: No Memory"};
const flow_texts_t RX_FLOW_TEXTS = {"RxFlowQuery: Invalid ID", "AddRxFlow: NumSlots > MaxSlots",
                                    "AddRxFlow: NumInterfaces > MaxInterfaces",
                                    "AddRxFlow: Allocating Memory For Flow"};
const flow_texts_t RX_TEMPLATE_TEXTS = {"RxFlowQuery: Invalid ID", "AddRxTemplate: NumSlots > MaxSlots",
                                        "AddRxTemplate: NumInterfaces > MaxInterfaces",
                                        "AddRxTemplate: Allocating Memory for flow"};

// Stores flow in table (a flow already there is updated in place); the
// table grows from first_capacity entries by doubling.
bool store_flow(std::vector<dr_flow_entry_t> &table, const dr_flow_entry_t &flow, size_t first_capacity)
{
    // A flow whose id is already in the table replaces that entry in place, which also counts as
    // success.
    for (dr_flow_entry_t &f : table)
        if (f.id == flow.id) {
            f = flow;
            return true;
        }
    // Once the table holds DR_DEVICE_MAX_FLOWS entries, new flows are dropped but still reported
    // as stored, so the page goes on.
    if (table.size() >= DR_DEVICE_MAX_FLOWS)
        return true; // beyond what the table keeps
    try {
        // Capacity is reserved explicitly: first_capacity at first (8 for transmit, 4 for
        // receive), then double, giving 4, 8, 16 and so on. bad_alloc from reserve or push_back
        // returns false, which the caller reports as AUD_ERR_NOMEMORY.
        if (table.size() == table.capacity())
            table.reserve(table.empty() ? first_capacity : table.capacity() * 2);
        table.push_back(flow);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// Receive channels learn the flow that carries them from the flows' slots.
void assign_rx_flow_ids(dr_device_t *device)
{
    // Every receive channel's flow id is rebuilt from scratch, from rxflows only. A channel listed
    // in no slot gets 0, and one listed by several flows keeps the last flow in table order. A
    // flow with id 3 and slots {2, 0, 5} gives channels 2 and 5 flow id 3.
    std::vector<uint16_t> ids(device->rxchannels.size(), 0);
    for (const dr_flow_entry_t &f : device->rxflows)
        for (uint16_t s = 0; s < f.slot_count && s < DR_FLOW_MAX_SLOTS; ++s) {
            const uint16_t channel = f.slot_channels[s];
            if (channel >= 1 && channel <= ids.size())
                ids[channel - 1] = f.id;
        }
    bool changed = false;
    for (size_t i = 0; i < ids.size(); ++i)
        if (device->rxchannels[i].flow_id != ids[i]) {
            device->rxchannels[i].flow_id = ids[i];
            changed = true;
        }
    if (changed)
        dr_device_notify(device, DR_CHANGE_RX_CHANNELS);
}

aud_error_t start_flows(dr_device_t *device, bool tx, dr_request_callback_fn fn, dr_request_id_t *out)
{
    const unsigned index = tx ? DR_DEVICE_COMPONENT_TX_FLOWS : DR_DEVICE_COMPONENT_RX_FLOWS;
    // A device without flows of this direction has the component cleared and nothing sent.
    if (!(tx ? device->has_txflows : device->has_rxflows)) {
        clear_component(device, index);
        return AUD_SUCCESS;
    }
    // Every flow refresh asks from flow id 1.
    aud_error_t err = send_first(device, fn, out, [&](dr_packet_t *p) {
        return tx ? dr_build_tx_flows(p, device->arcp_version, 1) : dr_build_rx_flows(p, device->arcp_version, 1);
    });
    // The tables are emptied only after the first query was sent, so a failed start keeps the old
    // tables. A receive refresh empties both rxflows and rxtemplates.
    if (err == AUD_SUCCESS) {
        if (tx) {
            device->txflows.clear();
        } else {
            device->rxflows.clear();
            device->rxtemplates.clear();
        }
    }
    return err;
}

// The first flow id a flow query asked for, read back from its packet.
uint16_t requested_first_flow(const dr_packet_t *packet)
{
    // Reads the first big-endian 16-bit value after the list header of the sent packet. If it
    // cannot be read, 1 is returned.
    aud_reader_t r = aud_reader_make(packet->message, std::min<size_t>(dr_packet_length(packet), DR_MESSAGE_MAX));
    uint16_t from = 0;
    if (aud_reader_skip(&r, DR_LIST_HEADER_SIZE) != AUD_SUCCESS || aud_reader_be16(&r, &from) != AUD_SUCCESS)
        return 1;
    return from;
}

void handle_flows(dr_device_t *device, dr_request_id_t request, const dr_header_t *header, const uint8_t *msg,
                  size_t len, bool tx)
{
    const uint32_t change = tx ? DR_CHANGE_TX_FLOWS : DR_CHANGE_RX_FLOWS;
    const unsigned index = tx ? DR_DEVICE_COMPONENT_TX_FLOWS : DR_DEVICE_COMPONENT_RX_FLOWS;
    std::vector<dr_flow_entry_t> flows(DR_LIST_MAX_ENTRIES);
    size_t count = 0;
    // On a decode error the change is still notified, since earlier pages of this refresh may
    // already have refilled the table.
    aud_error_t err = tx ? dr_decode_tx_flows(msg, len, device->log, flows.data(), flows.size(), &count)
                         : dr_decode_rx_flows(msg, len, device->log, flows.data(), flows.size(), &count);
    if (err != AUD_SUCCESS) {
        dr_device_notify(device, change);
        dr_device_complete(device, request, err);
        return;
    }
    const dr_capabilities_t &caps = device->capabilities;
    const uint16_t max_id = tx ? caps.max_tx_flow_id : caps.max_rx_flow_id;
    const uint16_t max_slots = tx ? caps.max_tx_flow_slots : caps.max_rx_flow_slots;
    uint16_t highest = 0;
    // Each flow is checked in order: id range, slot count, interface count, then storage. The
    // first failure ends the request, and flows already stored from this page stay in the table.
    for (size_t i = 0; i < count; ++i) {
        const dr_flow_entry_t &f = flows[i];
        const flow_texts_t &texts = tx ? TX_FLOW_TEXTS : (f.is_template ? RX_TEMPLATE_TEXTS : RX_FLOW_TEXTS);
        const char *failure = nullptr;
        aud_error_t code = DR_INCONSISTENT;
        if (f.id == 0 || f.id > max_id)
            failure = texts.invalid_id;
        else if (f.num_slots > max_slots)
            failure = texts.num_slots;
        else if (f.num_interfaces > caps.interface_count)
            failure = texts.num_interfaces;
        else if (!store_flow(tx ? device->txflows : (f.is_template ? device->rxtemplates : device->rxflows), f,
                             tx ? 8 : 4)) {
            failure = texts.no_memory;
            code = AUD_ERR_NOMEMORY;
        }
        if (failure) {
            dr_device_notify(device, change);
            dr_device_fail_request(device, request, code, failure);
            return;
        }
        // The highest id seen sets where the next page starts.
        highest = std::max(highest, f.id);
    }
    if (dr_result_is_more(header->result)) {
        const uint16_t first = requested_first_flow(dr_devices_get_request_packet(device->devices, request));
        // A page must move on, or the same question would go out forever.
        if (highest < first || highest == 0xffff) {
            dr_device_notify(device, change);
            dr_device_complete(device, request, AUD_ERR_INVALIDDATA);
            return;
        }
        const uint16_t next = static_cast<uint16_t>(highest + 1);
        send_followup(device, request, [&](dr_packet_t *p) {
            return tx ? dr_build_tx_flows(p, device->arcp_version, next)
                      : dr_build_rx_flows(p, device->arcp_version, next);
        });
        return;
    }
    // Receive channel flow ids are assigned only once the whole receive table has been loaded.
    if (!tx)
        assign_rx_flow_ids(device);
    clear_component(device, index);
    // The change is notified unconditionally when a flow refresh finishes.
    dr_device_notify(device, change);
    dr_device_complete(device, request, AUD_SUCCESS);
}

// ---------------------------------------------------------------------------
// Properties

void finish_properties(dr_device_t *device, dr_request_id_t request)
{
    clear_component(device, DR_DEVICE_COMPONENT_PROPERTIES);
    dr_device_complete(device, request, AUD_SUCCESS);
}

void handle_properties(dr_device_t *device, dr_request_id_t request, const dr_header_t *header,
                       const uint8_t *msg, size_t len)
{
    // props starts zeroed. A result that is neither success nor carrying data skips decoding, so
    // zeros and empty text are stored.
    dr_properties_t props{};
    if (success_or_data(header->result)) {
        aud_error_t err = dr_decode_properties(msg, len, device->log, &props);
        if (err != AUD_SUCCESS) {
            dr_device_complete(device, request, err);
            return;
        }
    }
    // The old values and text are compared before being overwritten, so the change notification
    // reflects this reply.
    const bool changed = std::memcmp(device->properties, props.values, sizeof props.values) != 0 ||
                         std::strcmp(device->property_text, props.string_value) != 0;
    std::memcpy(device->properties, props.values, sizeof props.values);
    dr_copy_text(device->property_text, sizeof device->property_text, props.string_value);
    if (changed)
        dr_device_notify(device, DR_CHANGE_PROPERTIES);
    // Versions below DR_ARCP_VERSION_2600 finish here. Later versions continue the same request
    // with a PROPERTIES_EXTRA query.
    if (device->arcp_version < DR_ARCP_VERSION_2600) {
        finish_properties(device, request);
        return;
    }
    send_followup(device, request,
                  [&](dr_packet_t *p) { return dr_build_properties_extra(p, device->arcp_version); });
}

void handle_properties_extra(dr_device_t *device, dr_request_id_t request, const dr_header_t *header,
                             const uint8_t *msg, size_t len)
{
    uint16_t values[2] = {0, 0};
    // An unsupported answer is treated like an empty one, and both values are stored as 0. Any
    // other result without data completes with the mapped error and keeps the stored values.
    if (success_or_data(header->result)) {
        aud_error_t err = dr_decode_properties_extra(msg, len, &values[0], &values[1]);
        if (err != AUD_SUCCESS) {
            dr_device_complete(device, request, err);
            return;
        }
    } else if (!dr_result_is_unsupported(header->result)) {
        dr_device_complete(device, request, dr_result_to_error(header->result));
        return;
    }
    if (std::memcmp(device->extra_properties, values, sizeof values) != 0) {
        std::memcpy(device->extra_properties, values, sizeof values);
        dr_device_notify(device, DR_CHANGE_PROPERTIES);
    }
    finish_properties(device, request);
}

} // namespace

aud_error_t dr_device_update_component(dr_device_t *device, dr_request_callback_fn fn, dr_request_id_t *request,
                                       unsigned index)
{
    // The checks run in this order: a null or closed device gives AUD_ERR_INVALIDPARAMETER, a
    // device that is not active gives AUD_ERR_INVALIDSTATE, and an out-of-range index gives
    // AUD_ERR_INVALIDPARAMETER.
    if (!device || device->closed)
        return AUD_ERR_INVALIDPARAMETER;
    if (device->state != DR_DEVICE_STATE_ACTIVE)
        return AUD_ERR_INVALIDSTATE;
    if (index >= DR_DEVICE_COMPONENT_COUNT)
        return AUD_ERR_INVALIDPARAMETER;
    // *request is reset first, so a component that needs no query returns AUD_SUCCESS with a null
    // request.
    if (request)
        *request = nullptr;
    switch (index) {
    case DR_DEVICE_COMPONENT_TX_CHANNELS:
        return start_tx_channels(device, fn, request);
    case DR_DEVICE_COMPONENT_RX_CHANNELS:
        return start_rx_channels(device, fn, request);
    case DR_DEVICE_COMPONENT_TX_LABELS:
        return start_tx_labels(device, fn, request);
    case DR_DEVICE_COMPONENT_TX_FLOWS:
        return start_flows(device, true, fn, request);
    case DR_DEVICE_COMPONENT_RX_FLOWS:
        return start_flows(device, false, fn, request);
    default:
        // Every other index below DR_DEVICE_COMPONENT_COUNT starts a properties query.
        return send_first(device, fn, request,
                          [&](dr_packet_t *p) { return dr_build_properties(p, device->arcp_version); });
    }
}

void dr_device_handle_component_reply(dr_device_t *device, dr_request_id_t request, const dr_header_t *header,
                                      const uint8_t *msg, size_t len)
{
    // Replies are routed by their opcode. Each handler either sends a follow-up on the same
    // request or completes it, and an unknown opcode completes with AUD_ERR_NOTSUPPORTED.
    switch (header->opcode) {
    case DR_OPCODE_TX_CHANNELS:
        handle_tx_channels(device, request, header, msg, len);
        break;
    case DR_OPCODE_TX_CHANNEL_VALUES:
        handle_tx_channel_values(device, request, msg, len);
        break;
    case DR_OPCODE_RX_CHANNELS:
        handle_rx_channels(device, request, header, msg, len);
        break;
    case DR_OPCODE_TX_LABELS:
        handle_tx_labels(device, request, header, msg, len);
        break;
    case DR_OPCODE_TX_FLOWS:
        handle_flows(device, request, header, msg, len, true);
        break;
    case DR_OPCODE_RX_FLOWS:
        handle_flows(device, request, header, msg, len, false);
        break;
    case DR_OPCODE_PROPERTIES:
        handle_properties(device, request, header, msg, len);
        break;
    case DR_OPCODE_PROPERTIES_EXTRA:
        handle_properties_extra(device, request, header, msg, len);
        break;
    default:
        dr_device_complete(device, request, AUD_ERR_NOTSUPPORTED);
        break;
    }
}
