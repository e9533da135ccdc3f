// Subscription family: Register / Deregister, Subscribe / Unsubscribe, the
// subscription list of the Subscribe response and of Subscriptions Changed,
// and its records in the layouts before 0x1100, from 0x1100 and from 0x1300.
#include <cstring>

#include "netaudio/conmon/conmon_local_internal.h"
#include "netaudio/conmon/conmon_local_proto.h"
#include "netaudio/conmon/conmon_wire.h"

using namespace conmon_wire;

namespace {

// The Register/Deregister body is: channel type at 10, origin at 12, and from 0x1100 a port at 14.
// That makes 16 bytes, or 14 before 0x1100.
constexpr size_t REG_CHANNEL = 10;
constexpr size_t REG_ORIGIN = 12;
constexpr size_t REG_PORT = 14;
// Subscribe/Unsubscribe carries a port at 12 only from 0x1100, so the name starts at 14 there and
// at 12 before.
constexpr size_t SUB_CHANNEL = 10;
constexpr size_t SUB_PORT = 12;
constexpr size_t SUB_NAME_OLD = 12;
constexpr size_t SUB_NAME = 14;
constexpr size_t REQUEST_MIN_OLD = 14;
constexpr size_t REQUEST_MIN = 16;

// The list head holds the count at 10 and, from 0x1100, the full-list word at 12. Records run from
// 16 at 72 bytes each, or from 12 at 48 bytes each before 0x1100.
constexpr size_t LIST_COUNT = 10;
constexpr size_t LIST_FULL = 12;
constexpr size_t LIST_RECORDS = 16;
constexpr size_t LIST_RECORDS_OLD = 12;
constexpr size_t RECORD_SIZE = 72;
constexpr size_t RECORD_SIZE_OLD = 48;

// Record fields.
constexpr size_t REC_FLAGS = 0;
// Offsets inside one record. Value G/H and the multicast block lie past the 48-byte old record, so
// they are read only for newer versions.
constexpr size_t REC_CHANNEL = 2;
constexpr size_t REC_NAME = 4;
constexpr size_t REC_DEVICE_ID = 36;
constexpr size_t REC_PROCESS_ID = 44;
constexpr size_t REC_STATUS = 46;
constexpr size_t REC_VALUE_G = 50;
constexpr size_t REC_VALUE_H = 51;
constexpr size_t REC_MULTICAST = 52;

// Flag bit 0 marks device id and process id as present; bit 1 marks the multicast block.
constexpr uint8_t REC_FLAG_ADDRESS = 1u << 0;
constexpr uint8_t REC_FLAG_MULTICAST = 1u << 1;

unsigned validate_request(const cl_header_t *hdr, const uint8_t *msg, size_t len)
{
    const bool old = hdr->version < CL_VERSION_1100;
    // The minimum is checked first so that the unchecked le16_at reads at 10..13 below are in
    // range.
    if (len < (old ? REQUEST_MIN_OLD : REQUEST_MIN))
        return CL_STATUS_INVALID_SIZE;
    uint16_t channel = 0;
    le16_at(msg, len, REG_CHANNEL, &channel);
    if (hdr->opcode == CL_OP_REGISTER || hdr->opcode == CL_OP_DEREGISTER) {
        uint16_t origin = 0;
        le16_at(msg, len, REG_ORIGIN, &origin);
        // Register/Deregister accept channel type 0, but Subscribe requests reject it with
        // INVALID_DATA.
        return channel < CONMON_NUM_CHANNEL_TYPES && origin < CONMON_NUM_ORIGINS ? 0 : CL_STATUS_INVALID_DATA;
    }
    if (channel < 1 || channel >= CONMON_NUM_CHANNEL_TYPES)
        return CL_STATUS_INVALID_DATA;
    // The name's NUL must lie within 32 bytes of its offset and inside the datagram. Its length is
    // not needed, hence nullptr.
    return cl_text_terminated(msg, len, old ? SUB_NAME_OLD : SUB_NAME, CL_NAME_FIELD_SIZE, nullptr)
               ? 0
               : CL_STATUS_INVALID_DATA;
}

unsigned validate_list(const cl_header_t *hdr, const uint8_t *msg, size_t len)
{
    size_t min = 0;
    // Size is the only rule here: the minimum comes from the list's count, and a missing count
    // field also reports INVALID_SIZE.
    if (!cl_subscription_list_min_size(hdr, msg, len, &min) || len < min)
        return CL_STATUS_INVALID_SIZE;
    return 0;
}

} // namespace

unsigned cl_validate_subscription(const cl_header_t *hdr, const uint8_t *msg, size_t len)
{
    const uint16_t cls = cl_class_of(hdr);
    if (hdr->opcode == CL_OP_SUBSCRIPTIONS_CHANGED) {
        if (cls != CL_STATUS_EVENT)
            return CL_STATUS_INVALID_STATUS;
        return validate_list(hdr, msg, len);
    }
    if (cls == CL_STATUS_EVENT)
        return CL_STATUS_INVALID_STATUS;
    if (cls == CL_STATUS_RESPONSE) {
        // A Subscribe response of header alone carries no list and passes. Other responses get no
        // check beyond the common rules.
        if (hdr->opcode == CL_OP_SUBSCRIBE && len > CL_HEADER_SIZE)
            return validate_list(hdr, msg, len);
        return 0;
    }
    return validate_request(hdr, msg, len);
}

aud_error_t cl_build_register(uint8_t *buf, size_t cap, uint16_t version, uint16_t seqnum, uint16_t opcode,
                              uint16_t channel_type, uint16_t origin, uint16_t port, size_t *size)
{
    if (!buf || !size || (opcode != CL_OP_REGISTER && opcode != CL_OP_DEREGISTER))
        return AUD_ERR_INVALIDPARAMETER;
    const bool old = version < CL_VERSION_1100;
    // Register has no text, so its size is fixed per version.
    const size_t total = old ? REQUEST_MIN_OLD : REQUEST_MIN;
    if (cap < total)
        return AUD_ERR_INVALIDPARAMETER;
    // The put_le16 results go unchecked because cap >= total already covers offsets up to 15 (or
    // 13).
    put_le16(buf, cap, REG_CHANNEL, channel_type);
    put_le16(buf, cap, REG_ORIGIN, origin);
    if (!old)
        put_le16(buf, cap, REG_PORT, port);
    const cl_header_t hdr{version, static_cast<uint16_t>(total), seqnum, opcode, CL_STATUS_REQUEST};
    *size = total;
    return cl_header_write(buf, cap, &hdr);
}

aud_error_t cl_build_subscribe(uint8_t *buf, size_t cap, uint16_t version, uint16_t seqnum, uint16_t opcode,
                               uint16_t channel_type, uint16_t port, const char *device_name, size_t *size)
{
    if (!buf || !size || !device_name || (opcode != CL_OP_SUBSCRIBE && opcode != CL_OP_UNSUBSCRIBE))
        return AUD_ERR_INVALIDPARAMETER;
    const bool old = version < CL_VERSION_1100;
    const size_t name_off = old ? SUB_NAME_OLD : SUB_NAME;
    const size_t name_len = strnlen(device_name, CL_NAME_FIELD_SIZE - 1);
    // The total includes the NUL, so "amp" at 0x1100 gives 14 + 3 + 1 = 18.
    const size_t total = name_off + name_len + 1;
    if (cap < total)
        return AUD_ERR_INVALIDPARAMETER;
    put_le16(buf, cap, SUB_CHANNEL, channel_type);
    if (!old)
        put_le16(buf, cap, SUB_PORT, port);
    // The field is sized to the name plus its NUL, so the name ends the datagram rather than
    // filling 32 bytes.
    put_text_field(buf, cap, name_off, name_len + 1, device_name);
    const cl_header_t hdr{version, static_cast<uint16_t>(total), seqnum, opcode, CL_STATUS_REQUEST};
    *size = total;
    return cl_header_write(buf, cap, &hdr);
}

aud_error_t cl_decode_subscription_list(const uint8_t *msg, size_t len, uint16_t *count, bool *full_list)
{
    cl_header_t hdr;
    if (!msg || !count || !full_list)
        return AUD_ERR_INVALIDPARAMETER;
    *count = 0;
    *full_list = false;
    if (cl_header_read(msg, len, &hdr) != AUD_SUCCESS || validate_list(&hdr, msg, len) != 0)
        return AUD_ERR_INVALIDDATA;
    // Validation already proved the count field is present.
    le16_at(msg, len, LIST_COUNT, count);
    if (hdr.version >= CL_VERSION_1100) {
        uint16_t full = 0;
        le16_at(msg, len, LIST_FULL, &full);
        *full_list = full != 0;
    } else {
        *full_list = true;
    }
    return AUD_SUCCESS;
}

aud_error_t cl_decode_subscription_record(const uint8_t *msg, size_t len, uint16_t index,
                                          conmon_subscription_entry_t *out)
{
    cl_header_t hdr;
    uint16_t count = 0;
    bool full = false;
    if (!msg || !out)
        return AUD_ERR_INVALIDPARAMETER;
    std::memset(out, 0, sizeof *out);
    // The list check is re-run and the count re-read before indexing, so an index at or past the
    // count gives INVALIDPARAMETER.
    aud_error_t err = cl_decode_subscription_list(msg, len, &count, &full);
    if (err != AUD_SUCCESS)
        return err;
    if (index >= count)
        return AUD_ERR_INVALIDPARAMETER;
    // The result goes unchecked because the list decode just read the same header successfully.
    cl_header_read(msg, len, &hdr);
    const bool old = hdr.version < CL_VERSION_1100;
    // Record i starts at 16 + 72*i, so index 2 is at 160. Before 0x1100 it starts at 12 + 48*i, so
    // index 2 is at 108.
    const size_t rec = old ? LIST_RECORDS_OLD + size_t{index} * RECORD_SIZE_OLD
                           : LIST_RECORDS + size_t{index} * RECORD_SIZE;
    uint8_t flags = 0;
    if (!u8_at(msg, len, rec + REC_FLAGS, &flags) || !le16_at(msg, len, rec + REC_CHANNEL, &out->channel_type) ||
        !text_at(msg, len, rec + REC_NAME, CL_NAME_FIELD_SIZE, out->device_name, sizeof out->device_name) ||
        !le16_at(msg, len, rec + REC_STATUS, &out->status))
        return AUD_ERR_INVALIDDATA;
    // Every decoded record is marked in use. Address and multicast validity are added only when
    // their flag bits are set.
    out->flags = CONMON_SUBSCRIPTION_FLAG_IN_USE;
    if (flags & REC_FLAG_ADDRESS) {
        if (!bytes_at(msg, len, rec + REC_DEVICE_ID, out->address.device_id, CONMON_DEVICE_ID_SIZE) ||
            !le16_at(msg, len, rec + REC_PROCESS_ID, &out->address.process_id))
            return AUD_ERR_INVALIDDATA;
        out->flags |= CONMON_SUBSCRIPTION_FLAG_ADDRESS_VALID;
    }
    // Old 48-byte records stop here, so G/H and multicast are never read, even if flag bit 1 is
    // set.
    if (old)
        return AUD_SUCCESS;
    // G and H exist only from 0x1300. In 0x1100 and 0x1200 records they stay zero from the memset.
    if (hdr.version >= CL_VERSION_1300) {
        uint8_t g = 0, h = 0;
        if (!u8_at(msg, len, rec + REC_VALUE_G, &g) || !u8_at(msg, len, rec + REC_VALUE_H, &h))
            return AUD_ERR_INVALIDDATA;
        out->value_g = g;
        out->value_h = h;
    }
    if (flags & REC_FLAG_MULTICAST) {
        conmon_multicast_info_t &mc = out->multicast;
        const size_t m = rec + REC_MULTICAST;
        // The block holds count, valid mask, then two ipv4/port pairs at +4/+8 and +12/+16. Bytes
        // +10..11 are not read.
        if (!le16_at(msg, len, m + 0, &mc.count) || !le16_at(msg, len, m + 2, &mc.valid_mask) ||
            !le32_at(msg, len, m + 4, &mc.entries[0].ipv4) || !le16_at(msg, len, m + 8, &mc.entries[0].port) ||
            !le32_at(msg, len, m + 12, &mc.entries[1].ipv4) || !le16_at(msg, len, m + 16, &mc.entries[1].port))
            return AUD_ERR_INVALIDDATA;
        out->flags |= CONMON_SUBSCRIPTION_FLAG_MULTICAST_VALID;
    }
    return AUD_SUCCESS;
}
