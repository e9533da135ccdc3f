// Session family: NULL (keepalive), Connect and its response, Disconnect,
// Clear remote and the Networks Changed event with its network records.
#include <cstring>

#include "netaudio/conmon/conmon_local_internal.h"
#include "netaudio/conmon/conmon_local_proto.h"
#include "netaudio/conmon/conmon_wire.h"

using namespace conmon_wire;

namespace {

// In a Connect request the client name follows the header. From 0x1400 it fills a 32-byte field
// (10..41) and the 16-bit keepalive follows at 42, for 44 bytes in all.
constexpr size_t CONNECT_NAME = 10;
constexpr size_t CONNECT_KEEPALIVE = 42;
constexpr size_t CONNECT_SIZE_1400 = 44;

// Connect response from 0x1200.
constexpr size_t CR_CAPABILITIES = 10;
// The response layout from 0x1200 is: name field 12..43, then DNS field 44..299, then instance id,
// then three words that locate the network records. The records themselves start wherever the word
// at 314 says.
constexpr size_t CR_DEVICE_NAME = 12;
constexpr size_t CR_DNS_NAME = 44;
constexpr size_t CR_DEVICE_ID = 300;
constexpr size_t CR_PROCESS_ID = 308;
constexpr size_t CR_NET_COUNT = 310;
constexpr size_t CR_NET_RECORD_SIZE = 312;
constexpr size_t CR_NET_FIRST = 314;
constexpr size_t CR_KEPT_A = 316;
constexpr size_t CR_KEPT_B = 320;
// 324 is the end of the second 0x1400 word. The validator requires it for every version from
// 0x1200, not only 0x1400.
constexpr size_t CR_MIN_SIZE = 324;
// Connect response before 0x1200.
constexpr size_t CR_OLD_DEVICE_NAME = 12;
// Before 0x1200 there is no capabilities or DNS field: name at 12..43, device id at 44, process id
// at 52, count at 54, and 88-byte records from 56.
constexpr size_t CR_OLD_DEVICE_ID = 44;
constexpr size_t CR_OLD_PROCESS_ID = 52;
constexpr size_t CR_OLD_NET_COUNT = 54;
constexpr size_t CR_OLD_NETS = 56;
constexpr size_t OLD_NET_RECORD_SIZE = 88;
constexpr size_t NET_RECORD_SIZE = 36;

// Networks Changed.
constexpr size_t NC_COUNT = 10;
// From 0x1200 Networks Changed has its count at 10, record size at 12 and first-record offset at
// 14, after a fixed 16-byte head. Before 0x1200 the 88-byte records follow the count directly at
// 12.
constexpr size_t NC_RECORD_SIZE = 12;
constexpr size_t NC_FIRST = 14;
constexpr size_t NC_MIN_SIZE = 16;
constexpr size_t NC_OLD_NETS = 12;

// This serves requests that are the 10-byte header alone: size field 10, class REQUEST, no body.
aud_error_t build_header_only(uint8_t *buf, size_t cap, uint16_t version, uint16_t seqnum, uint16_t opcode,
                              size_t *size)
{
    if (!buf || !size || cap < CL_HEADER_SIZE)
        return AUD_ERR_INVALIDPARAMETER;
    const cl_header_t hdr{version, static_cast<uint16_t>(CL_HEADER_SIZE), seqnum, opcode, CL_STATUS_REQUEST};
    *size = CL_HEADER_SIZE;
    return cl_header_write(buf, cap, &hdr);
}

// A record of the layout from 0x1200 (36 bytes used).
bool read_network_record(const uint8_t *msg, size_t len, size_t off, conmon_network_t *net)
{
    // Fields sit at 0, 4, 8, 10 (6-byte MAC) and 16..32. Any bytes past 36 in a longer record are
    // passed over by the caller's stride.
    uint16_t value_b = 0;
    if (!le32_at(msg, len, off + 0, &net->interface_index) || !le32_at(msg, len, off + 4, &net->value_a) ||
        !le16_at(msg, len, off + 8, &value_b) || !bytes_at(msg, len, off + 10, net->mac, 6) ||
        !le32_at(msg, len, off + 16, &net->value_c) || !le32_at(msg, len, off + 20, &net->ipv4) ||
        !le32_at(msg, len, off + 24, &net->value_d) || !le32_at(msg, len, off + 28, &net->value_e) ||
        !le32_at(msg, len, off + 32, &net->value_f))
        return false;
    net->value_b = value_b;
    return true;
}

// A record of the layout before 0x1200 (88 bytes; the name at 0 is not used).
bool read_old_network_record(const uint8_t *msg, size_t len, size_t off, conmon_network_t *net)
{
    uint16_t value_b = 0;
    uint8_t last = 0;
    // The record's last byte is read first, so a record cut short anywhere fails before any field
    // is filled. The leading 64 bytes (the name) are skipped.
    if (!u8_at(msg, len, off + OLD_NET_RECORD_SIZE - 1, &last) || !le32_at(msg, len, off + 64, &net->interface_index) ||
        !bytes_at(msg, len, off + 68, net->mac, 6) || !le16_at(msg, len, off + 74, &value_b) ||
        !le32_at(msg, len, off + 76, &net->value_c) || !le32_at(msg, len, off + 80, &net->ipv4) ||
        !le32_at(msg, len, off + 84, &net->value_d))
        return false;
    net->value_b = value_b;
    return true;
}

// Records from first, stride record_size; records shorter than 36 bytes stay zeroed.
bool read_networks(const uint8_t *msg, size_t len, uint16_t count, size_t first, size_t record_size,
                   conmon_networks_t *out)
{
    std::memset(out, 0, sizeof *out);
    // The count is clamped to CONMON_MAX_NETWORKS. Extra records in the message are ignored, not
    // treated as an error.
    out->num_networks = count > CONMON_MAX_NETWORKS ? CONMON_MAX_NETWORKS : count;
    // A declared record size below 36 keeps the clamped count but leaves every record zeroed, and
    // still succeeds. For example, count 2 with record size 12 gives two zero records.
    if (record_size < NET_RECORD_SIZE)
        return true;
    for (uint16_t i = 0; i < out->num_networks; i++)
        if (!read_network_record(msg, len, first + i * record_size, &out->networks[i]))
            return false;
    return true;
}

bool read_old_networks(const uint8_t *msg, size_t len, uint16_t count, size_t first, conmon_networks_t *out)
{
    std::memset(out, 0, sizeof *out);
    out->num_networks = count > CONMON_MAX_NETWORKS ? CONMON_MAX_NETWORKS : count;
    for (uint16_t i = 0; i < out->num_networks; i++)
        if (!read_old_network_record(msg, len, first + i * OLD_NET_RECORD_SIZE, &out->networks[i]))
            return false;
    return true;
}

// The records must exactly fill the datagram, so count*record_size + first must equal len. For
// example, count 2, size 36, first 324 needs len 396. The le16_at results go unchecked because len
// >= 324 already covers offsets 310..315.
unsigned validate_connect_response(const cl_header_t *hdr, const uint8_t *msg, size_t len)
{
    uint16_t count = 0, record_size = 0, first = 0;
    if (hdr->version >= CL_VERSION_1200) {
        if (len < CR_MIN_SIZE)
            return CL_STATUS_INVALID_SIZE;
        le16_at(msg, len, CR_NET_COUNT, &count);
        le16_at(msg, len, CR_NET_RECORD_SIZE, &record_size);
        le16_at(msg, len, CR_NET_FIRST, &first);
        if (size_t{count} * record_size + first != len)
            return CL_STATUS_INVALID_DATA;
        return 0;
    }
    if (len < CR_OLD_NETS)
        return CL_STATUS_INVALID_SIZE;
    le16_at(msg, len, CR_OLD_NET_COUNT, &count);
    // Old layout: 56 + 88*count must equal len, so one network gives 144 bytes.
    if (CR_OLD_NETS + OLD_NET_RECORD_SIZE * size_t{count} != len)
        return CL_STATUS_INVALID_DATA;
    return 0;
}

unsigned validate_networks_changed(const cl_header_t *hdr, const uint8_t *msg, size_t len)
{
    uint16_t count = 0;
    if (hdr->version >= CL_VERSION_1200) {
        if (len < NC_MIN_SIZE)
            return CL_STATUS_INVALID_SIZE;
        le16_at(msg, len, NC_COUNT, &count);
        // The expected length is counted in 36-byte records from 16; the record size and
        // first-offset fields are not consulted here. For example, count 3 needs 16 + 108 = 124
        // bytes.
        return NC_MIN_SIZE + NET_RECORD_SIZE * size_t{count} == len ? 0 : CL_STATUS_INVALID_DATA;
    }
    if (len < NC_OLD_NETS)
        return CL_STATUS_INVALID_SIZE;
    le16_at(msg, len, NC_COUNT, &count);
    // Before 0x1200 the records start at 12, so count 2 needs 12 + 176 = 188 bytes.
    return NC_OLD_NETS + OLD_NET_RECORD_SIZE * size_t{count} == len ? 0 : CL_STATUS_INVALID_DATA;
}

} // namespace

aud_error_t cl_build_null(uint8_t *buf, size_t cap, uint16_t version, uint16_t seqnum, size_t *size)
{
    return build_header_only(buf, cap, version, seqnum, CL_OP_NULL, size);
}

aud_error_t cl_build_disconnect(uint8_t *buf, size_t cap, uint16_t version, uint16_t seqnum, size_t *size)
{
    return build_header_only(buf, cap, version, seqnum, CL_OP_DISCONNECT, size);
}

aud_error_t cl_build_clear_remote(uint8_t *buf, size_t cap, uint16_t version, uint16_t seqnum, size_t *size)
{
    return build_header_only(buf, cap, version, seqnum, CL_OP_CLEAR_REMOTE, size);
}

aud_error_t cl_build_connect(uint8_t *buf, size_t cap, uint16_t version, uint16_t seqnum,
                             const char *client_name, uint16_t keepalive_secs, size_t *size)
{
    if (!buf || !size || !client_name)
        return AUD_ERR_INVALIDPARAMETER;
    size_t name_len = 0;
    size_t total = 0;
    // From 0x1400 the body has a fixed size: the name in a 32-byte field, then keepalive at 42.
    if (version >= CL_VERSION_1400) {
        total = CONNECT_SIZE_1400;
        if (cap < total || !put_text_field(buf, cap, CONNECT_NAME, CL_NAME_FIELD_SIZE, client_name, &name_len) ||
            !put_le16(buf, cap, CONNECT_KEEPALIVE, keepalive_secs))
            return AUD_ERR_INVALIDPARAMETER;
    } else {
        // Before 0x1400 the body is just the name, cut to 31 characters, plus its NUL. For
        // example, "mixer" gives total 10 + 5 + 1 = 16.
        name_len = strnlen(client_name, CL_NAME_FIELD_SIZE - 1);
        total = CL_HEADER_SIZE + name_len + 1;
        if (cap < total || !put_text_field(buf, cap, CONNECT_NAME, name_len + 1, client_name))
            return AUD_ERR_INVALIDPARAMETER;
    }
    // The header is written after the body, once the total size is known.
    const cl_header_t hdr{version, static_cast<uint16_t>(total), seqnum, CL_OP_CONNECT, CL_STATUS_REQUEST};
    *size = total;
    return cl_header_write(buf, cap, &hdr);
}

unsigned cl_validate_session(const cl_header_t *hdr, const uint8_t *msg, size_t len)
{
    const uint16_t cls = cl_class_of(hdr);
    // Networks Changed is valid only as an event.
    if (hdr->opcode == CL_OP_NETWORKS_CHANGED) {
        if (cls != CL_STATUS_EVENT)
            return CL_STATUS_INVALID_STATUS;
        return validate_networks_changed(hdr, msg, len);
    }
    // Connect
    if (cls == CL_STATUS_EVENT)
        return CL_STATUS_INVALID_STATUS;
    // Responses are checked against the Connect response layout of their version.
    if (cls == CL_STATUS_RESPONSE)
        return validate_connect_response(hdr, msg, len);
    size_t name_len = 0;
    // A request needs a NUL within the 32-byte name field, or within the datagram if that is
    // shorter. It must then be at least 10 + name + NUL bytes, so "mixer" needs 16.
    if (!cl_text_terminated(msg, len, CONNECT_NAME, CL_NAME_FIELD_SIZE, &name_len))
        return CL_STATUS_INVALID_DATA;
    return len >= 11 + name_len ? 0 : CL_STATUS_INVALID_SIZE;
}

aud_error_t cl_decode_connect_response(const uint8_t *msg, size_t len, cl_connect_response_t *out)
{
    cl_header_t hdr;
    if (!msg || !out)
        return AUD_ERR_INVALIDPARAMETER;
    std::memset(out, 0, sizeof *out);
    // The same layout check as validation runs before any read, so the offsets used below lie
    // inside the datagram.
    if (cl_header_read(msg, len, &hdr) != AUD_SUCCESS || validate_connect_response(&hdr, msg, len) != 0)
        return AUD_ERR_INVALIDDATA;
    uint16_t count = 0;
    if (hdr.version >= CL_VERSION_1200) {
        uint16_t record_size = 0, first = 0;
        if (!le16_at(msg, len, CR_CAPABILITIES, &out->capabilities) ||
            !text_at(msg, len, CR_DEVICE_NAME, CL_NAME_FIELD_SIZE, out->device_name, sizeof out->device_name) ||
            !text_at(msg, len, CR_DNS_NAME, CL_DNS_NAME_FIELD_SIZE, out->dns_domain_name,
                     sizeof out->dns_domain_name) ||
            !bytes_at(msg, len, CR_DEVICE_ID, out->instance.device_id, CONMON_DEVICE_ID_SIZE) ||
            !le16_at(msg, len, CR_PROCESS_ID, &out->instance.process_id) ||
            !le16_at(msg, len, CR_NET_COUNT, &count) || !le16_at(msg, len, CR_NET_RECORD_SIZE, &record_size) ||
            !le16_at(msg, len, CR_NET_FIRST, &first))
            return AUD_ERR_INVALIDDATA;
        // kept_a and kept_b are read only from 0x1400. For 0x1200 and 0x1300 they keep the zero
        // set by the memset, even though bytes 316..323 exist.
        if (hdr.version >= CL_VERSION_1400 &&
            (!le32_at(msg, len, CR_KEPT_A, &out->kept_a) || !le32_at(msg, len, CR_KEPT_B, &out->kept_b)))
            return AUD_ERR_INVALIDDATA;
        // The records are located by the message's own first offset and record size, not by fixed
        // offsets.
        if (!read_networks(msg, len, count, first, record_size, &out->networks))
            return AUD_ERR_INVALIDDATA;
        return AUD_SUCCESS;
    }
    // The old layout has no capabilities or DNS name, so those stay zero and empty.
    if (!text_at(msg, len, CR_OLD_DEVICE_NAME, CL_NAME_FIELD_SIZE, out->device_name, sizeof out->device_name) ||
        !bytes_at(msg, len, CR_OLD_DEVICE_ID, out->instance.device_id, CONMON_DEVICE_ID_SIZE) ||
        !le16_at(msg, len, CR_OLD_PROCESS_ID, &out->instance.process_id) ||
        !le16_at(msg, len, CR_OLD_NET_COUNT, &count) ||
        !read_old_networks(msg, len, count, CR_OLD_NETS, &out->networks))
        return AUD_ERR_INVALIDDATA;
    return AUD_SUCCESS;
}

aud_error_t cl_decode_networks_changed(const uint8_t *msg, size_t len, conmon_networks_t *out)
{
    cl_header_t hdr;
    if (!msg || !out)
        return AUD_ERR_INVALIDPARAMETER;
    std::memset(out, 0, sizeof *out);
    if (cl_header_read(msg, len, &hdr) != AUD_SUCCESS || validate_networks_changed(&hdr, msg, len) != 0)
        return AUD_ERR_INVALIDDATA;
    uint16_t count = 0;
    // The result goes unchecked because validation already proved len >= 12 (or 16 from 0x1200).
    le16_at(msg, len, NC_COUNT, &count);
    if (hdr.version >= CL_VERSION_1200) {
        uint16_t record_size = 0, first = 0;
        le16_at(msg, len, NC_RECORD_SIZE, &record_size);
        le16_at(msg, len, NC_FIRST, &first);
        // Validation measured the length in 36-byte records from 16, but the read here follows the
        // message's own record size and first offset.
        return read_networks(msg, len, count, first, record_size, out) ? AUD_SUCCESS : AUD_ERR_INVALIDDATA;
    }
    return read_old_networks(msg, len, count, NC_OLD_NETS, out) ? AUD_SUCCESS : AUD_ERR_INVALIDDATA;
}
