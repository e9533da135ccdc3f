// Channel family: Send Message (to one device or on a channel), the send on a
// channel (0x0401), Channel Message, Named Channel Message and the Legacy
// Metering Addresses event. Embedded ConMon messages keep network order.
#include <cstring>

#include "netaudio/conmon/conmon_local_internal.h"
#include "netaudio/conmon/conmon_local_proto.h"
#include "netaudio/conmon/conmon_wire.h"

using namespace conmon_wire;

namespace {

// Offsets into the Send Message datagram. The channel type sits at 10. A control send then carries
// timeout seconds at 12, microseconds at 16 and a device name at 20, and its embedded ConMon
// message starts at 52. Other channels carry the embedded message directly at 12.
constexpr size_t SEND_CHANNEL = 10;
constexpr size_t SEND_TIMEOUT_SECS = 12;
constexpr size_t SEND_TIMEOUT_USECS = 16;
constexpr size_t SEND_NAME = 20;
constexpr size_t SEND_CONTROL_MESSAGE = 52;
constexpr size_t SEND_CHANNEL_MESSAGE = 12;
// SEND_MIN is the shortest Send Message accepted on any channel. SEND_CONTROL_MIN applies only to
// control sends, and only after the name field has been checked.
constexpr size_t SEND_MIN = 36;
constexpr size_t SEND_CONTROL_MIN = 76;

// For the send on a channel, the embedded total_length is read at 18, and the datagram must hold
// at least that total plus 16 bytes.
constexpr size_t SEND_ON_CHANNEL_MIN = 40;
constexpr size_t SEND_ON_CHANNEL_TOTAL = 18;
constexpr size_t SEND_ON_CHANNEL_EXTRA = 16;

// Channel Message layout: channel type at 10, origin at 12, a one-byte routing flags field at 15,
// and the embedded message from 16.
constexpr size_t CM_CHANNEL = 10;
constexpr size_t CM_ORIGIN = 12;
constexpr size_t CM_ROUTING = 15;
constexpr size_t CM_MESSAGE = 16;
constexpr size_t CM_MIN = 40;

// Named Channel Message layout: the same channel and origin fields, a sender name field at 16, and
// the embedded message from 48.
constexpr size_t NCM_CHANNEL = 10;
constexpr size_t NCM_ORIGIN = 12;
constexpr size_t NCM_NAME = 16;
constexpr size_t NCM_MESSAGE = 48;
constexpr size_t NCM_MIN = 72;

// Legacy Metering Addresses layout: two little-endian counts at 14 and 16, with the entries
// following from offset 20.
constexpr size_t LM_COUNT_A = 14;
constexpr size_t LM_COUNT_B = 16;
constexpr size_t LM_BASE = 20;

// The embedded message's total_length, read at its head.
bool embedded_total(const uint8_t *msg, size_t len, size_t at, uint16_t *total)
{
    // Read big-endian because embedded ConMon messages keep network order, unlike the
    // little-endian local header fields around them.
    return be16_at(msg, len, at + CONMON_HEAD_TOTAL_LENGTH, total);
}

// Returns 0 when valid, otherwise the CL status to report. The embedded message must fit from its
// start offset. For example, channel 1 with total 40 needs len >= 12 + 40 = 52.
unsigned validate_send_message(const uint8_t *msg, size_t len)
{
    if (len < SEND_MIN)
        return CL_STATUS_INVALID_SIZE;
    uint16_t channel = 0, total = 0;
    le16_at(msg, len, SEND_CHANNEL, &channel);
    if (channel != CONMON_CHANNEL_TYPE_CONTROL) {
        if (channel >= CONMON_NUM_CHANNEL_TYPES)
            return CL_STATUS_INVALID_DATA;
        embedded_total(msg, len, SEND_CHANNEL_MESSAGE, &total);
        return len >= size_t{total} + SEND_CHANNEL_MESSAGE ? 0 : CL_STATUS_INVALID_DATA;
    }
    // A control send whose name is not terminated inside its field fails. A control send shorter
    // than SEND_CONTROL_MIN also reports INVALID_DATA, not INVALID_SIZE, because it already passed
    // the general minimum.
    if (!cl_text_terminated(msg, len, SEND_NAME, CL_NAME_FIELD_SIZE, nullptr))
        return CL_STATUS_INVALID_DATA;
    if (len < SEND_CONTROL_MIN)
        return CL_STATUS_INVALID_DATA;
    embedded_total(msg, len, SEND_CONTROL_MESSAGE, &total);
    // For example, an embedded total of 60 at offset 52 requires len >= 112.
    return len >= size_t{total} + SEND_CONTROL_MESSAGE ? 0 : CL_STATUS_INVALID_DATA;
}

unsigned validate_send_on_channel(const uint8_t *msg, size_t len)
{
    if (len < SEND_ON_CHANNEL_MIN)
        return CL_STATUS_INVALID_SIZE;
    uint16_t channel = 0, total = 0;
    le16_at(msg, len, SEND_CHANNEL, &channel);
    // Channel 0 (control) is refused here, so this form only covers the non-control channels.
    if (channel < 1 || channel >= CONMON_NUM_CHANNEL_TYPES)
        return CL_STATUS_INVALID_DATA;
    be16_at(msg, len, SEND_ON_CHANNEL_TOTAL, &total);
    // For example, total 30 requires len >= 46.
    return len >= size_t{total} + SEND_ON_CHANNEL_EXTRA ? 0 : CL_STATUS_INVALID_DATA;
}

// Reached only for event-class messages. Any opcode other than Channel Message or Named Channel
// Message is treated as Legacy Metering Addresses.
unsigned validate_event(const cl_header_t *hdr, const uint8_t *msg, size_t len)
{
    uint16_t total = 0;
    switch (hdr->opcode) {
    case CL_OP_CHANNEL_MESSAGE:
        if (len < CM_MIN)
            return CL_STATUS_INVALID_SIZE;
        embedded_total(msg, len, CM_MESSAGE, &total);
        return len >= size_t{total} + CM_MESSAGE ? 0 : CL_STATUS_INVALID_DATA;
    case CL_OP_NAMED_CHANNEL_MESSAGE:
        if (len < NCM_MIN)
            return CL_STATUS_INVALID_SIZE;
        embedded_total(msg, len, NCM_MESSAGE, &total);
        return len >= size_t{total} + NCM_MESSAGE ? 0 : CL_STATUS_INVALID_DATA;
    default: { // legacy metering addresses
        uint16_t a = 0, b = 0;
        if (len < LM_BASE)
            return CL_STATUS_INVALID_SIZE;
        le16_at(msg, len, LM_COUNT_A, &a);
        le16_at(msg, len, LM_COUNT_B, &b);
        // The length must match exactly: 20 bytes plus 8 per entry, with the first count weighed
        // twice. For example, a=2 and b=1 give 20 + 8*5 = 60.
        return len == LM_BASE + 8 * (2 * size_t{a} + b) ? 0 : CL_STATUS_INVALID_DATA;
    }
    }
}

// The embedded ConMon message at `at`: its head and the body up to its own
// total_length, which must cover at least a head and fit in the datagram.
aud_error_t read_embedded(const uint8_t *msg, size_t len, size_t at, cl_channel_message_t *out)
{
    uint16_t total = 0;
    // total must cover at least a head, and the body must not run past the datagram. Once
    // embedded_total succeeds, at lies below len, so len - at cannot wrap.
    if (!embedded_total(msg, len, at, &total) || total < CONMON_MESSAGE_HEAD_SIZE || len - at < total ||
        !bytes_at(msg, len, at, out->head.bytes, CONMON_MESSAGE_HEAD_SIZE))
        return AUD_ERR_INVALIDDATA;
    out->body_len = static_cast<uint16_t>(total - CONMON_MESSAGE_HEAD_SIZE);
    // body points into msg, so the decoded message stays usable only while msg does.
    out->body = msg + at + CONMON_MESSAGE_HEAD_SIZE;
    return AUD_SUCCESS;
}

} // namespace

unsigned cl_validate_channel(const cl_header_t *hdr, const uint8_t *msg, size_t len)
{
    const uint16_t cls = cl_class_of(hdr);
    // For the two send opcodes, a response needs no body check and an event is the wrong class, so
    // only requests reach the body checks. The inbound opcodes below must be events.
    if (hdr->opcode == CL_OP_SEND_MESSAGE || hdr->opcode == CL_OP_SEND_CHANNEL_MESSAGE) {
        if (cls == CL_STATUS_EVENT)
            return CL_STATUS_INVALID_STATUS;
        if (cls == CL_STATUS_RESPONSE)
            return 0;
        return hdr->opcode == CL_OP_SEND_MESSAGE ? validate_send_message(msg, len)
                                                 : validate_send_on_channel(msg, len);
    }
    if (cls != CL_STATUS_EVENT)
        return CL_STATUS_INVALID_STATUS;
    return validate_event(hdr, msg, len);
}

// Builds a Send Message request of offset + head + body bytes, where the offset is 52 for control
// and 12 otherwise. Fails on a null buffer, size or vendor id, on a body pointer missing for a
// nonzero length, on a body over the ad hoc limit, or when cap is too small.
aud_error_t cl_build_send_message(uint8_t *buf, size_t cap, uint16_t version, uint16_t seqnum,
                                  uint16_t channel_type, const cl_timeout_t *timeout, const char *device_name,
                                  uint16_t msg_type, const conmon_vendor_id_t *vendor_id, const uint8_t *body,
                                  uint16_t body_len, size_t *size)
{
    if (!buf || !size || !vendor_id || (body_len && !body) || body_len > CONMON_MAX_BODY_ADHOC)
        return AUD_ERR_INVALIDPARAMETER;
    const bool control = channel_type == CONMON_CHANNEL_TYPE_CONTROL;
    const size_t at = control ? SEND_CONTROL_MESSAGE : SEND_CHANNEL_MESSAGE;
    const size_t total = at + CONMON_MESSAGE_HEAD_SIZE + body_len;
    if (cap < total)
        return AUD_ERR_INVALIDPARAMETER;
    // The server stamps the source fields of the ConMon head; they go out zeroed.
    put_zero(buf, cap, 0, total);
    put_le16(buf, cap, SEND_CHANNEL, channel_type);
    if (control) {
        // A null timeout goes out as zero.
        put_le32(buf, cap, SEND_TIMEOUT_SECS, timeout ? timeout->secs : 0);
        put_le32(buf, cap, SEND_TIMEOUT_USECS, timeout ? timeout->usecs : 0);
        put_text_field(buf, cap, SEND_NAME, CL_NAME_FIELD_SIZE, device_name ? device_name : "");
    }
    aud_error_t err = conmon_message_build(buf + at, cap - at, msg_type, vendor_id, body, body_len, nullptr);
    if (err != AUD_SUCCESS)
        return err;
    // The header is written last, always with the Send Message opcode and request status, and its
    // size is the whole datagram.
    const cl_header_t hdr{version, static_cast<uint16_t>(total), seqnum, CL_OP_SEND_MESSAGE, CL_STATUS_REQUEST};
    *size = total;
    return cl_header_write(buf, cap, &hdr);
}

aud_error_t cl_decode_channel_message(const uint8_t *msg, size_t len, cl_channel_message_t *out)
{
    if (!msg || !out)
        return AUD_ERR_INVALIDPARAMETER;
    // Zeroing first leaves fields zero on any failure; sender_name stays empty for a plain Channel
    // Message.
    std::memset(out, 0, sizeof *out);
    if (len < CM_MIN || !le16_at(msg, len, CM_CHANNEL, &out->channel_type) ||
        !le16_at(msg, len, CM_ORIGIN, &out->origin) || !u8_at(msg, len, CM_ROUTING, &out->routing_flags))
        return AUD_ERR_INVALIDDATA;
    return read_embedded(msg, len, CM_MESSAGE, out);
}

aud_error_t cl_decode_named_channel_message(const uint8_t *msg, size_t len, cl_channel_message_t *out)
{
    if (!msg || !out)
        return AUD_ERR_INVALIDPARAMETER;
    std::memset(out, 0, sizeof *out);
    // Fails if the sender name does not fit the output buffer or the field is unterminated.
    if (len < NCM_MIN || !le16_at(msg, len, NCM_CHANNEL, &out->channel_type) ||
        !le16_at(msg, len, NCM_ORIGIN, &out->origin) ||
        !text_at(msg, len, NCM_NAME, CL_NAME_FIELD_SIZE, out->sender_name, sizeof out->sender_name))
        return AUD_ERR_INVALIDDATA;
    return read_embedded(msg, len, NCM_MESSAGE, out);
}
