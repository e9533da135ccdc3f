// The header, names, the status mapping and the common validation rules.
#include <cstring>

#include "netaudio/conmon/conmon_local_internal.h"
#include "netaudio/conmon/conmon_local_proto.h"
#include "netaudio/conmon/conmon_wire.h"

using namespace conmon_wire;

// Indexes by status code; 14 and above yields null.
const char *cl_status_name(unsigned code)
{
    static const char *const names[] = {
        "Request",        "Response",       "Event",         "Invalid version", "Invalid size",
        "Invalid opcode", "Invalid status", "Invalid data",  "Internal error",  "Not Supported",
        "Timeout",        "Invalid State",  "No Buffers",    "Not Found",
    };
    return code < sizeof names / sizeof names[0] ? names[code] : nullptr;
}

// Request, Response and Event are not errors. The four invalid statuses all collapse to
// INVALIDDATA, and unknown codes map to SYSTEM.
aud_error_t cl_status_to_error(unsigned code)
{
    switch (code) {
    case CL_STATUS_REQUEST:
    case CL_STATUS_RESPONSE:
    case CL_STATUS_EVENT: return AUD_SUCCESS;
    case CL_STATUS_INVALID_VERSION: return AUD_ERR_VERSION;
    case CL_STATUS_INVALID_SIZE:
    case CL_STATUS_INVALID_OPCODE:
    case CL_STATUS_INVALID_STATUS:
    case CL_STATUS_INVALID_DATA: return AUD_ERR_INVALIDDATA;
    case CL_STATUS_INTERNAL_ERROR: return AUD_ERR_SYSTEM;
    case CL_STATUS_NOT_SUPPORTED: return AUD_ERR_NOTSUPPORTED;
    case CL_STATUS_TIMEOUT: return AUD_ERR_TIMEDOUT;
    case CL_STATUS_INVALID_STATE: return AUD_ERR_INVALIDSTATE;
    case CL_STATUS_NO_BUFFERS: return AUD_ERR_NOBUFS;
    case CL_STATUS_NOT_FOUND: return AUD_ERR_NOTFOUND;
    default: return AUD_ERR_SYSTEM;
    }
}

// Returns null for unlisted opcodes, including the send on a channel, so callers must check before
// printing.
const char *cl_opcode_name(uint16_t opcode)
{
    switch (opcode) {
    case CL_OP_NULL: return "NULL";
    case CL_OP_CONNECT: return "Connect";
    case CL_OP_DISCONNECT: return "Disconnect";
    case CL_OP_SET_DEVICE_NAME: return "Set Device Name";
    case CL_OP_SET_REMOTE_CONTROL_ALLOWED: return "SET_REMOTE_CONTROL_ALLOWED";
    case CL_OP_REGISTER: return "Register";
    case CL_OP_DEREGISTER: return "Deregister";
    case CL_OP_SUBSCRIBE: return "Subscribe";
    case CL_OP_UNSUBSCRIBE: return "Unsubscribe";
    case CL_OP_ENABLE_TX_METERING: return "Enable Tx Metering";
    case CL_OP_DISABLE_TX_METERING: return "Disable Tx Metering";
    case CL_OP_CLEAR_REMOTE: return "CLEAR_REMOTE";
    case CL_OP_SEND_MESSAGE: return "Send Message";
    case CL_OP_NETWORKS_CHANGED: return "Networks Changed";
    case CL_OP_DEVICE_NAME_CHANGED: return "Device Name Changed";
    case CL_OP_DNS_DOMAIN_NAME_CHANGED: return "DNS_DOMAIN_NAME_CHANGED";
    case CL_OP_CHANNEL_MESSAGE: return "Channel Message";
    case CL_OP_NAMED_CHANNEL_MESSAGE: return "Named Channel Message";
    case CL_OP_LEGACY_METERING_ADDRESSES: return "Legacy Metering Addresses";
    case CL_OP_SUBSCRIPTIONS_CHANGED: return "Subscriptions Changed";
    default: return nullptr;
    }
}

const char *conmon_channel_type_name(uint16_t channel_type)
{
    static const char *const names[] = {"control",   "metering", "status",           "broadcast", "local",
                                        "serial",    "keepalive", "vendor_broadcast", "monitoring"};
    // Indexed by channel type, so control is 0. Types at or above CONMON_NUM_CHANNEL_TYPES give
    // null.
    return channel_type < CONMON_NUM_CHANNEL_TYPES ? names[channel_type] : nullptr;
}

const char *conmon_subscription_status_name(uint16_t status)
{
    switch (status) {
    case CONMON_SUBSCRIPTION_STATUS_NONE: return "none";
    case CONMON_SUBSCRIPTION_STATUS_PREPARING: return "preparing";
    case CONMON_SUBSCRIPTION_STATUS_RESOLVED: return "resolved";
    case CONMON_SUBSCRIPTION_STATUS_UNRESOLVED: return "unresolved";
    case CONMON_SUBSCRIPTION_STATUS_UNICAST: return "unicast";
    case CONMON_SUBSCRIPTION_STATUS_MULTICAST: return "multicast";
    case CONMON_SUBSCRIPTION_STATUS_DOMAIN: return "domain";
    case CONMON_SUBSCRIPTION_STATUS_COMMS_ERROR: return "comms error";
    case CONMON_SUBSCRIPTION_STATUS_NO_CONNECTION: return "no connection";
    case CONMON_SUBSCRIPTION_STATUS_INVALID_REPLY: return "invalid reply";
    case CONMON_SUBSCRIPTION_STATUS_POLICY: return "policy";
    case CONMON_SUBSCRIPTION_STATUS_TX_NO_CHANNEL: return "tx no channel";
    default: return nullptr;
    }
}

bool conmon_networks_equal(const conmon_networks_t *a, const conmon_networks_t *b)
{
    if (a->num_networks != b->num_networks)
        return false;
    // Every slot up to CONMON_MAX_NETWORKS is compared, not only the first num_networks. Unused
    // slots must therefore be filled alike, for example zeroed, for equal sets to compare equal,
    // and interface names must be terminated for strcmp.
    for (int i = 0; i < CONMON_MAX_NETWORKS; i++) {
        const conmon_network_t &x = a->networks[i], &y = b->networks[i];
        if (std::strcmp(x.interface_name, y.interface_name) != 0 || x.interface_index != y.interface_index ||
            x.value_a != y.value_a || x.value_b != y.value_b || std::memcmp(x.mac, y.mac, 6) != 0 ||
            x.value_c != y.value_c || x.ipv4 != y.ipv4 || x.value_d != y.value_d || x.value_e != y.value_e ||
            x.value_f != y.value_f)
            return false;
    }
    return true;
}

aud_error_t cl_header_read(const uint8_t *msg, size_t len, cl_header_t *out)
{
    if (!msg || !out)
        return AUD_ERR_INVALIDPARAMETER;
    // Any field lying beyond len makes the whole read fail with INVALIDDATA.
    if (!le16_at(msg, len, CL_OFF_VERSION, &out->version) || !le16_at(msg, len, CL_OFF_SIZE, &out->size) ||
        !le16_at(msg, len, CL_OFF_SEQNUM, &out->seqnum) || !le16_at(msg, len, CL_OFF_OPCODE, &out->opcode) ||
        !le16_at(msg, len, CL_OFF_STATUS, &out->status))
        return AUD_ERR_INVALIDDATA;
    return AUD_SUCCESS;
}

aud_error_t cl_header_write(uint8_t *buf, size_t cap, const cl_header_t *hdr)
{
    if (!buf || !hdr || cap < CL_HEADER_SIZE)
        return AUD_ERR_INVALIDPARAMETER;
    put_le16(buf, cap, CL_OFF_VERSION, hdr->version);
    put_le16(buf, cap, CL_OFF_SIZE, hdr->size);
    put_le16(buf, cap, CL_OFF_SEQNUM, hdr->seqnum);
    put_le16(buf, cap, CL_OFF_OPCODE, hdr->opcode);
    put_le16(buf, cap, CL_OFF_STATUS, hdr->status);
    return AUD_SUCCESS;
}

// Patches an already built header in place. The buffer must hold at least CL_HEADER_SIZE bytes,
// and the write result is ignored.
void cl_header_set_seqnum(uint8_t *buf, uint16_t seqnum)
{
    (void)put_le16(buf, CL_HEADER_SIZE, CL_OFF_SEQNUM, seqnum);
}

void cl_header_set_status(uint8_t *buf, uint16_t status)
{
    (void)put_le16(buf, CL_HEADER_SIZE, CL_OFF_STATUS, status);
}

// Requires a terminator within the smaller of the bytes remaining and field_size. For example,
// with a field of 32 and 20 bytes left, only 20 are searched. Spans longer than the local buffer
// are rejected, and an offset at or past len fails.
bool cl_text_terminated(const uint8_t *msg, size_t len, size_t off, size_t field_size, size_t *text_len)
{
    if (off >= len)
        return false;
    const size_t avail = len - off < field_size ? len - off : field_size;
    char text[CL_DNS_NAME_FIELD_SIZE + 1];
    if (avail > CL_DNS_NAME_FIELD_SIZE)
        return false;
    size_t n = 0;
    if (!text_at(msg, len, off, avail, text, sizeof text, &n))
        return false;
    if (text_len)
        *text_len = n;
    return true;
}

// Reads the count at 10. From CL_VERSION_1100, entries are 72 bytes after 16; earlier versions use
// 48 after 12. For example, count 3 gives 232 or 156.
bool cl_subscription_list_min_size(const cl_header_t *hdr, const uint8_t *msg, size_t len, size_t *min_size)
{
    uint16_t count = 0;
    if (!le16_at(msg, len, 10, &count))
        return false;
    *min_size = hdr->version >= CL_VERSION_1100 ? 16 + 72 * size_t{count} : 12 + 48 * size_t{count};
    return true;
}

// Returns 0 or the CL status to report. The checks run in order: readable header, version family,
// exact size, the error-class shortcut, then the per-opcode body check.
unsigned cl_validate(const uint8_t *msg, size_t len)
{
    cl_header_t hdr;
    if (!msg || len < CL_HEADER_SIZE || cl_header_read(msg, len, &hdr) != AUD_SUCCESS)
        return CL_STATUS_INVALID_SIZE;
    // Only the top nibble counts, so 0x1204 passes and 0x2000 fails.
    if ((hdr.version & 0xF000) != 0x1000)
        return CL_STATUS_INVALID_VERSION;
    // The header size must equal the datagram length exactly, so trailing bytes are rejected.
    if (hdr.size != len)
        return CL_STATUS_INVALID_SIZE;
    // Error responses carry no body worth checking: the response handling maps them.
    if (cl_class_of(&hdr) >= CL_STATUS_INVALID_VERSION)
        return 0;
    switch (hdr.opcode) {
    // These opcodes carry no body to check.
    case CL_OP_NULL:
    case CL_OP_DISCONNECT:
    case CL_OP_ENABLE_TX_METERING:
    case CL_OP_DISABLE_TX_METERING:
    case CL_OP_CLEAR_REMOTE:
        return 0;
    case CL_OP_CONNECT:
    case CL_OP_NETWORKS_CHANGED:
        return cl_validate_session(&hdr, msg, len);
    case CL_OP_SET_DEVICE_NAME:
    case CL_OP_SET_REMOTE_CONTROL_ALLOWED:
    case CL_OP_DEVICE_NAME_CHANGED:
    case CL_OP_DNS_DOMAIN_NAME_CHANGED:
        return cl_validate_names(&hdr, msg, len);
    case CL_OP_REGISTER:
    case CL_OP_DEREGISTER:
    case CL_OP_SUBSCRIBE:
    case CL_OP_UNSUBSCRIBE:
    case CL_OP_SUBSCRIPTIONS_CHANGED:
        return cl_validate_subscription(&hdr, msg, len);
    case CL_OP_SEND_MESSAGE:
    case CL_OP_SEND_CHANNEL_MESSAGE:
    case CL_OP_CHANNEL_MESSAGE:
    case CL_OP_NAMED_CHANNEL_MESSAGE:
    case CL_OP_LEGACY_METERING_ADDRESSES:
        return cl_validate_channel(&hdr, msg, len);
    default:
        // Unknown opcodes report NOT_SUPPORTED.
        return CL_STATUS_NOT_SUPPORTED;
    }
}
