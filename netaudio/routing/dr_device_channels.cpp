// Reading a device's tables: channels, labels, properties and flows.
#include <cstring>

#include "netaudio/routing/dr_device_internal.h"

namespace {

// Holds only for a non-null device in DR_DEVICE_STATE_ACTIVE. The channel counts and the
// get_*channels calls depend on it, so a device in any other state reports zero channels or
// AUD_ERR_INVALIDSTATE.
bool active(const dr_device_t *device)
{
    return device && device->state == DR_DEVICE_STATE_ACTIVE;
}

// The name is copied as the whole fixed-size buffer of out->name, sizeof out->name bytes, not just
// up to its terminator.
void copy_label(const dr_label_t &label, dr_txlabel_t *out)
{
    out->channel = label.channel;
    out->id = label.id;
    std::memcpy(out->name, label.name, sizeof out->name);
}

// Turns an empty string into nullptr, so the subscription getters can tell "nothing set" apart.
// text must itself be non-null, because text[0] is read.
const char *or_null(const char *text)
{
    return text[0] ? text : nullptr;
}

} // namespace

// The count is the size of txchannels cast to 16 bits. It is 0 for a null device or one that is
// not active.
uint16_t dr_device_num_txchannels(const dr_device_t *device)
{
    return active(device) ? static_cast<uint16_t>(device->txchannels.size()) : 0;
}

uint16_t dr_device_num_rxchannels(const dr_device_t *device)
{
    return active(device) ? static_cast<uint16_t>(device->rxchannels.size()) : 0;
}

// *channels points into the storage of txchannel_ptrs, so it is a view that a later reallocation
// of that vector can invalidate. Null arguments are checked before state, so a null device gives
// AUD_ERR_INVALIDPARAMETER and never AUD_ERR_INVALIDSTATE.
aud_error_t dr_device_get_txchannels(const dr_device_t *device, uint16_t *count, dr_txchannel_t *const **channels)
{
    if (!device || !count || !channels)
        return AUD_ERR_INVALIDPARAMETER;
    if (!active(device))
        return AUD_ERR_INVALIDSTATE;
    *count = static_cast<uint16_t>(device->txchannel_ptrs.size());
    *channels = device->txchannel_ptrs.data();
    return AUD_SUCCESS;
}

// This is the receive-side twin of dr_device_get_txchannels, backed by rxchannel_ptrs with the
// same argument and state checks.
aud_error_t dr_device_get_rxchannels(const dr_device_t *device, uint16_t *count, dr_rxchannel_t *const **channels)
{
    if (!device || !count || !channels)
        return AUD_ERR_INVALIDPARAMETER;
    if (!active(device))
        return AUD_ERR_INVALIDSTATE;
    *count = static_cast<uint16_t>(device->rxchannel_ptrs.size());
    *channels = device->rxchannel_ptrs.data();
    return AUD_SUCCESS;
}

// Unlike the get_*channels calls, this has no active-state check. index is 0-based into
// txchannel_ptrs, and a null device or an index past the end gives nullptr.
dr_txchannel_t *dr_device_txchannel_at_index(const dr_device_t *device, unsigned index)
{
    if (!device || index >= device->txchannel_ptrs.size())
        return nullptr;
    return device->txchannel_ptrs[index];
}

// Ids are treated as 1-based positions, so id 3 reads index 2. Id 0 returns nullptr before the
// subtraction could wrap.
dr_txchannel_t *dr_device_txchannel_with_id(const dr_device_t *device, uint16_t id)
{
    return id ? dr_device_txchannel_at_index(device, id - 1u) : nullptr;
}

// The index is 0-based into rxchannel_ptrs, with no active-state check. A null device or an
// out-of-range index gives nullptr.
dr_rxchannel_t *dr_device_rxchannel_at_index(const dr_device_t *device, unsigned index)
{
    if (!device || index >= device->rxchannel_ptrs.size())
        return nullptr;
    return device->rxchannel_ptrs[index];
}

dr_rxchannel_t *dr_device_rxchannel_with_id(const dr_device_t *device, uint16_t id)
{
    return id ? dr_device_rxchannel_at_index(device, id - 1u) : nullptr;
}

// Channel names are tried first when DR_TXCHANNEL_MATCH_NAME is set, then label names when
// DR_TXCHANNEL_MATCH_LABEL is set. Both comparisons ignore case, and the first hit in table order
// wins, so a channel-name match beats a label match. Channels with empty names and labels bound to
// no channel are skipped, and flags of 0 give nullptr.
dr_txchannel_t *dr_device_txchannel_with_name(const dr_device_t *device, const char *name, unsigned flags)
{
    if (!device || !name)
        return nullptr;
    if (flags & DR_TXCHANNEL_MATCH_NAME)
        for (dr_txchannel_t *c : device->txchannel_ptrs)
            if (c->name[0] && dr_name_equal_nocase(c->name, name))
                return c;
    if (flags & DR_TXCHANNEL_MATCH_LABEL)
        for (const dr_label_t &l : device->labels)
            if (l.channel && dr_name_equal_nocase(l.name, name))
                return l.channel;
    return nullptr;
}

dr_device_t *dr_txchannel_get_device(const dr_txchannel_t *channel)
{
    return channel ? channel->device : nullptr;
}

uint16_t dr_txchannel_get_id(const dr_txchannel_t *channel)
{
    return channel ? channel->id : 0;
}

// A null channel yields an empty string rather than nullptr, and the same holds for the
// receive-side name getter.
const char *dr_txchannel_get_name(const dr_txchannel_t *channel)
{
    return channel ? channel->name : "";
}

uint8_t dr_txchannel_get_status(const dr_txchannel_t *channel)
{
    return channel ? channel->status : 0;
}

// Tests mask 1 of status, while dr_txchannel_status_bit2 tests mask 4. Both are false for a null
// channel.
bool dr_txchannel_status_bit0(const dr_txchannel_t *channel)
{
    return channel && (channel->status & 1u);
}

bool dr_txchannel_status_bit2(const dr_txchannel_t *channel)
{
    return channel && (channel->status & 4u);
}

const dr_format_summary_t *dr_txchannel_get_format(const dr_txchannel_t *channel)
{
    return channel ? &channel->format : nullptr;
}

// A null channel gives DR_VALUE_NONE, the same value store_tx_channel writes when a channel entry
// does not keep its value.
uint16_t dr_txchannel_get_value(const dr_txchannel_t *channel)
{
    return channel ? channel->value : DR_VALUE_NONE;
}

bool dr_txchannel_is_stale(const dr_txchannel_t *channel)
{
    return channel && channel->stale;
}

// Every label on the owning device that is bound to this channel is counted, but only the first
// capacity of them are copied. *count always gets the full total, so capacity 0 with null labels
// just asks for the size. For example, 5 matching labels with capacity 2 copy two and report 5.
aud_error_t dr_txchannel_get_labels(const dr_txchannel_t *channel, dr_txlabel_t *labels, unsigned capacity,
                                    unsigned *count)
{
    if (!channel || !count || (capacity && !labels))
        return AUD_ERR_INVALIDPARAMETER;
    // A channel with id 0 or with no owning device cannot be matched against its device's label
    // table.
    if (channel->id == 0 || !channel->device)
        return AUD_ERR_INVALIDSTATE;
    unsigned total = 0;
    for (const dr_label_t &l : channel->device->labels) {
        if (l.channel != channel)
            continue;
        if (total < capacity)
            copy_label(l, &labels[total]);
        ++total;
    }
    *count = total;
    return AUD_SUCCESS;
}

// Counts every label slot, including those bound to no channel. There is no active-state check.
uint16_t dr_device_num_txlabels(const dr_device_t *device)
{
    return device ? static_cast<uint16_t>(device->labels.size()) : 0;
}

// Label ids are 1-based positions in labels. Id 0 or an id past the table's size gives
// AUD_ERR_NOTFOUND, and out is left untouched.
aud_error_t dr_device_get_txlabel(const dr_device_t *device, uint16_t id, dr_txlabel_t *out)
{
    if (!device || !out)
        return AUD_ERR_INVALIDPARAMETER;
    if (id == 0 || id > device->labels.size())
        return AUD_ERR_NOTFOUND;
    copy_label(device->labels[id - 1u], out);
    return AUD_SUCCESS;
}

dr_device_t *dr_rxchannel_get_device(const dr_rxchannel_t *channel)
{
    return channel ? channel->device : nullptr;
}

uint16_t dr_rxchannel_get_id(const dr_rxchannel_t *channel)
{
    return channel ? channel->id : 0;
}

const char *dr_rxchannel_get_name(const dr_rxchannel_t *channel)
{
    return channel ? channel->name : "";
}

// These subscription getters return nullptr both for a null channel and for stored text that is
// empty.
const char *dr_rxchannel_get_subscribed_channel(const dr_rxchannel_t *channel)
{
    return channel ? or_null(channel->subscribed_channel) : nullptr;
}

const char *dr_rxchannel_get_subscribed_device(const dr_rxchannel_t *channel)
{
    return channel ? or_null(channel->subscribed_device) : nullptr;
}

// The text is the "channel@device" form built by store_rx_channel, or nullptr when either part was
// empty.
const char *dr_rxchannel_get_subscription(const dr_rxchannel_t *channel)
{
    return channel ? or_null(channel->subscription) : nullptr;
}

uint8_t dr_rxchannel_get_status(const dr_rxchannel_t *channel)
{
    return channel ? channel->status : 0;
}

uint8_t dr_rxchannel_get_flow_value(const dr_rxchannel_t *channel)
{
    return channel ? channel->flow_value : 0;
}

uint8_t dr_rxchannel_get_subscription_status(const dr_rxchannel_t *channel)
{
    return channel ? channel->subscription_status : 0;
}

uint16_t dr_rxchannel_get_latency(const dr_rxchannel_t *channel)
{
    return channel ? channel->latency : DR_VALUE_NONE;
}

uint8_t dr_rxchannel_get_interface_count(const dr_rxchannel_t *channel)
{
    return channel ? channel->interface_count : 0;
}

// interface must be below both the array bound DR_RX_MAX_INTERFACES and the channel's own
// interface_count. With a count of 1, only interface 0 can report active.
bool dr_rxchannel_is_interface_active(const dr_rxchannel_t *channel, unsigned interface)
{
    return channel && interface < DR_RX_MAX_INTERFACES && interface < channel->interface_count &&
           channel->interface_active[interface];
}

uint16_t dr_rxchannel_get_flow_id(const dr_rxchannel_t *channel)
{
    return channel ? channel->flow_id : 0;
}

const dr_format_summary_t *dr_rxchannel_get_format(const dr_rxchannel_t *channel)
{
    return channel ? &channel->format : nullptr;
}

bool dr_rxchannel_is_stale(const dr_rxchannel_t *channel)
{
    return channel && channel->stale;
}

aud_error_t dr_device_get_property_availability(const dr_device_t *device, uint32_t *mask0, uint32_t *mask1)
{
    if (!device || !mask0 || !mask1)
        return AUD_ERR_INVALIDPARAMETER;
    *mask0 = device->prop_avail.mask0;
    *mask1 = device->prop_avail.mask1;
    return AUD_SUCCESS;
}

// dr_property_index maps the id to a slot in properties. An unknown id (negative index) and
// DR_PROPERTY_ID_STRING both give AUD_ERR_NOTFOUND; the string property is read through
// dr_device_get_property_text.
aud_error_t dr_device_get_property(const dr_device_t *device, uint16_t id, uint32_t *value)
{
    if (!device || !value)
        return AUD_ERR_INVALIDPARAMETER;
    const int index = dr_property_index(id);
    if (index < 0 || id == DR_PROPERTY_ID_STRING)
        return AUD_ERR_NOTFOUND;
    *value = device->properties[index];
    return AUD_SUCCESS;
}

const char *dr_device_get_property_text(const dr_device_t *device)
{
    return device ? device->property_text : "";
}

// These are the two values stored by handle_properties_extra, which stores zeros when the device
// answers that the query is unsupported.
aud_error_t dr_device_get_extra_properties(const dr_device_t *device, uint16_t *value_a, uint16_t *value_b)
{
    if (!device || !value_a || !value_b)
        return AUD_ERR_INVALIDPARAMETER;
    *value_a = device->extra_properties[0];
    *value_b = device->extra_properties[1];
    return AUD_SUCCESS;
}

size_t dr_device_num_txflows(const dr_device_t *device)
{
    return device ? device->txflows.size() : 0;
}

size_t dr_device_num_rxflows(const dr_device_t *device)
{
    return device ? device->rxflows.size() : 0;
}

// The index is 0-based and the pointer points into the vector. start_flows clears txflows, rxflows
// and rxtemplates when a refresh starts, which invalidates pointers taken before it.
const dr_flow_entry_t *dr_device_txflow_at(const dr_device_t *device, size_t i)
{
    return device && i < device->txflows.size() ? &device->txflows[i] : nullptr;
}

const dr_flow_entry_t *dr_device_rxflow_at(const dr_device_t *device, size_t i)
{
    return device && i < device->rxflows.size() ? &device->rxflows[i] : nullptr;
}

size_t dr_device_num_rxtemplates(const dr_device_t *device)
{
    return device ? device->rxtemplates.size() : 0;
}

// Templates are the receive flows whose reply entry was marked is_template; store_flow puts them
// in rxtemplates instead of rxflows.
const dr_flow_entry_t *dr_device_rxtemplate_at(const dr_device_t *device, size_t i)
{
    return device && i < device->rxtemplates.size() ? &device->rxtemplates[i] : nullptr;
}
