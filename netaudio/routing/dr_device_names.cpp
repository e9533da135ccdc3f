// Renaming a device and setting transmit channel labels.
#include <algorithm>
#include <cstring>

#include "netaudio/routing/dr_device_internal.h"

namespace {

// The fields of the TX_LABEL_SET request kept in the slot's packet.
struct label_set_request_t {
    // Label id 0 means the request adds a new label and leaves the choice of id to the device;
    // channel id 0 together with no text means a removal.
    uint16_t label_id;
    uint16_t channel_id;
    bool has_name;
    char name[DR_NAME_SIZE];
};

// The reply handler only has the request id, so it rebuilds the sent fields from the slot's
// packet. Any short read makes the parse fail, and the handler then completes with
// AUD_ERR_INVALIDSTATE.
bool read_label_set_request(const dr_packet_t *packet, label_set_request_t *out)
{
    *out = label_set_request_t{};
    // The length is capped at DR_MESSAGE_MAX so that a packet claiming more bytes is never read
    // past the message buffer.
    aud_reader_t r = aud_reader_make(packet->message, std::min<size_t>(dr_packet_length(packet), DR_MESSAGE_MAX));
    uint16_t offset = 0;
    if (aud_reader_skip(&r, DR_LIST_HEADER_SIZE) != AUD_SUCCESS || aud_reader_be16(&r, &out->label_id) != AUD_SUCCESS ||
        aud_reader_be16(&r, &out->channel_id) != AUD_SUCCESS || aud_reader_be16(&r, &offset) != AUD_SUCCESS)
        return false;
    // Offset 0 means no text was sent; the removal path builds its request that way by passing a
    // null label.
    if (offset == 0)
        return true;
    aud_reader_t text{};
    // The text offset must lie inside the message. The text runs from there to the end and is read
    // into name, bounded by its size.
    if (offset >= r.size || aud_reader_range(&r, offset, r.size - offset, &text) != AUD_SUCCESS ||
        aud_reader_text(&text, out->name, sizeof out->name) != AUD_SUCCESS)
        return false;
    out->has_name = true;
    return true;
}

} // namespace

// Label ids start at 1. For example, with 4 labels, id 4 gives index 3, while ids 0 and 5 give
// null.
dr_label_t *dr_device_label(dr_device_t *device, uint16_t id)
{
    if (id == 0 || id > device->labels.size())
        return nullptr;
    return &device->labels[id - 1];
}

// A null channel marks the label as nonexistent. The id and stale flag are left alone, and callers
// set stale themselves.
void dr_device_clear_label(dr_label_t *label)
{
    label->channel = nullptr;
    label->name[0] = '\0';
}

// The public rename accepts only devices that are RESOLVED or later. dr_device_set_name does no
// state check of its own.
aud_error_t dr_device_rename(dr_device_t *device, dr_request_callback_fn fn, dr_request_id_t *request,
                             const char *name)
{
    if (!device || device->closed)
        return AUD_ERR_INVALIDPARAMETER;
    if (device->state < DR_DEVICE_STATE_RESOLVED)
        return AUD_ERR_INVALIDSTATE;
    return dr_device_set_name(device, fn, request, name);
}

aud_error_t dr_device_set_name(dr_device_t *device, dr_request_callback_fn fn, dr_request_id_t *request,
                               const char *name)
{
    static const char *const FN = "dr_device_set_name";
    static const char *const SEND_FAILED = "Rename: Error setting new name";
    if (!device || device->closed)
        return AUD_ERR_INVALIDPARAMETER;
    // A null or empty name skips the name check and goes to the builder as it is.
    if (name && name[0] && !dr_name_check_device_to_set(name))
        return AUD_ERR_INVALIDDATA;
    aud_log(device->log, AUD_LOG_NOTICE, "%s: renaming device '%s' to '%s'\n", FN,
            dr_device_get_display_name(device), name ? name : "");
    // With no request pointer, the packet lives on the stack and is sent without a slot, so no
    // reply is tracked. A build or send failure is passed to dr_device_fail.
    if (!request) {
        dr_packet_t packet{};
        aud_error_t err = dr_build_device_rename(&packet, device->arcp_version, name);
        if (err == AUD_SUCCESS)
            err = dr_device_send(device, nullptr, &packet);
        if (err != AUD_SUCCESS)
            dr_device_fail(device, err, SEND_FAILED);
        return err;
    }
    dr_request_id_t req = nullptr;
    dr_packet_t *packet = nullptr;
    // An obtain failure, such as NOBUFS when every slot is busy, is returned without calling
    // dr_device_fail.
    aud_error_t err = dr_device_obtain(device, fn, &req, &packet);
    if (err != AUD_SUCCESS)
        return err;
    // A build failure cancels the slot so it is not left busy. A send_new failure has already
    // cancelled its own slot.
    err = dr_build_device_rename(packet, device->arcp_version, name);
    if (err == AUD_SUCCESS)
        err = dr_device_send_new(device, req, packet, request);
    else
        (void)dr_devices_cancel_request(device->devices, req);
    if (err != AUD_SUCCESS)
        dr_device_fail(device, err, SEND_FAILED);
    return err;
}

// Both outcomes go through fail_request, which sets ERROR and completes the request. A successful
// rename ends with AUD_ERR_DONE; a failure ends with the mapped result code.
void dr_device_handle_rename(dr_device_t *device, dr_request_id_t request, const dr_header_t *header)
{
    if (dr_result_code(header->result) == DR_RESULT_SUCCESS)
        dr_device_fail_request(device, request, AUD_ERR_DONE, "Device re-name done");
    else
        dr_device_fail_request(device, request, dr_result_to_error(header->result), "DeviceRename: Error renaming");
}

// A null or empty old_label means adding, and an empty new_label means removing; asking for both
// is rejected. A renamed or removed label must already belong to this channel under old_label,
// compared without regard to case.
aud_error_t dr_txchannel_set_label(dr_txchannel_t *channel, dr_request_callback_fn fn, dr_request_id_t *request,
                                   const char *old_label, const char *new_label, uint32_t flags)
{
    if (!channel || !channel->device || channel->device->closed)
        return AUD_ERR_INVALIDPARAMETER;
    dr_device_t *device = channel->device;
    // Table setup numbers channels from 1, so id 0 is a channel that no table gave out.
    if (channel->id == 0)
        return AUD_ERR_INVALIDSTATE;
    if (!new_label || !dr_name_check_label(new_label))
        return AUD_ERR_INVALIDPARAMETER;
    const bool adding = !old_label || old_label[0] == '\0';
    const bool removing = new_label[0] == '\0';
    if (adding && removing)
        return AUD_ERR_INVALIDPARAMETER;
    dr_label_t *old = nullptr;
    for (dr_label_t &l : device->labels)
        if (!adding && l.channel == channel && dr_name_equal_nocase(l.name, old_label)) {
            old = &l;
            break;
        }
    if (!adding && !old)
        return AUD_ERR_NOTFOUND;
    // A new label may not match any transmit channel name; the result says whether the match was
    // this channel or another one. The same label already on this channel passes the label check.
    if (!removing) {
        for (const dr_txchannel_t &c : device->txchannels)
            if (dr_name_equal_nocase(c.name, new_label))
                return &c == channel ? DR_NAME_IS_OWN_CHANNEL : DR_NAME_IS_OTHER_CHANNEL;
        // With DR_TXLABEL_SET_MOVE, a label held by another channel is allowed. The reply handler
        // then clears it from that other holder.
        if (!(flags & DR_TXLABEL_SET_MOVE))
            for (const dr_label_t &l : device->labels)
                if (l.channel && l.channel != channel && dr_name_equal_nocase(l.name, new_label))
                    return DR_LABEL_IN_USE;
    }
    dr_request_id_t req = nullptr;
    dr_packet_t *packet = nullptr;
    // When adding, the request carries label id 0 and the device picks an id. The reply handler
    // checks that choice against what was sent.
    aud_error_t err = dr_device_obtain(device, fn, &req, &packet);
    if (err != AUD_SUCCESS)
        return err;
    // A removal names the label alone: no channel and no text.
    err = dr_build_tx_label_set(packet, device->arcp_version, adding ? 0 : old->id, removing ? 0 : channel->id,
                                removing ? nullptr : new_label);
    if (err != AUD_SUCCESS) {
        (void)dr_devices_cancel_request(device->devices, req);
        return err;
    }
    // On a send failure, send_new cancels the slot itself.
    return dr_device_send_new(device, req, packet, request);
}

// The header is not read here. Every exit completes the request, and the local table is updated
// only once the reply's ids have been accepted.
void dr_device_handle_label_set(dr_device_t *device, dr_request_id_t request, const dr_header_t *header,
                                const uint8_t *msg, size_t len)
{
    (void)header;
    label_set_request_t sent{};
    const dr_packet_t *packet = dr_devices_get_request_packet(device->devices, request);
    if (!packet || !read_label_set_request(packet, &sent)) {
        dr_device_complete(device, request, AUD_ERR_INVALIDSTATE);
        return;
    }
    uint16_t requested = 0;
    uint16_t assigned = 0;
    // The decoded requested and assigned ids must agree with the label id that was sent, as judged
    // by dr_tx_label_set_accepted.
    if (dr_decode_tx_label_set(msg, len, &requested, &assigned) != AUD_SUCCESS ||
        !dr_tx_label_set_accepted(sent.label_id, requested, assigned)) {
        dr_device_complete(device, request, AUD_ERR_INVALIDDATA);
        return;
    }
    // The assigned id must lie within the announced label count. The local table may be smaller
    // because of clamping, in which case dr_device_label returns null and no local entry changes.
    if (assigned > device->capabilities.tx_label_count) {
        dr_device_complete(device, request, DR_INCONSISTENT);
        return;
    }
    // A name may be held by only one label. Any other label holding the sent name, on any channel,
    // is cleared, which finishes a move.
    if (sent.has_name) {
        for (dr_label_t &l : device->labels)
            if (l.id != assigned && l.channel && dr_name_equal_nocase(l.name, sent.name)) {
                dr_device_clear_label(&l);
                l.stale = true;
            }
        if (dr_label_t *label = dr_device_label(device, assigned)) {
            // The 1-based channel id selects the channel; an id out of range leaves the label with
            // no channel and an empty name.
            label->channel = sent.channel_id >= 1 && sent.channel_id <= device->txchannels.size()
                                 ? &device->txchannels[sent.channel_id - 1]
                                 : nullptr;
            dr_copy_text(label->name, sizeof label->name, label->channel ? sent.name : "");
            label->stale = true;
        }
    } else {
        // A removal reply must match a request that named an existing label and no channel, as
        // built by dr_txchannel_set_label.
        if (sent.label_id == 0 || sent.channel_id != 0) {
            dr_device_complete(device, request, AUD_ERR_INVALIDDATA);
            return;
        }
        if (dr_label_t *label = dr_device_label(device, sent.label_id)) {
            dr_device_clear_label(label);
            label->stale = true;
        }
    }
    // The label component becomes stale so that a refresh reads the device's own view. STALE is
    // sent only on the transition, while TX_LABELS is sent every time, and both go out before the
    // request completes.
    if (!device->labels.empty() && !device->stale[DR_DEVICE_COMPONENT_TX_LABELS]) {
        device->stale[DR_DEVICE_COMPONENT_TX_LABELS] = true;
        dr_device_notify(device, DR_CHANGE_STALE);
    }
    dr_device_notify(device, DR_CHANGE_TX_LABELS);
    dr_device_complete(device, request, AUD_SUCCESS);
}
