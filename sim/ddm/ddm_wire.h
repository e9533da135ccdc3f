// The simulated Domain Manager's own byte layouts: control frames, the domain
// list message, tunnel messages with their address and operation chunks, and
// the device record of lookup results. Written apart from the client's
// readers and writers so that a misreading on either side shows up in tests.
// Everything is big-endian; received bytes go through the platform reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "netaudio/platform/aud_error.h"

namespace osim::ddm {

using Bytes = std::vector<uint8_t>;

// ---- control frames ----
inline constexpr uint32_t SYNC_FROM_SERVER = 0xB91A3725;
inline constexpr uint32_t SYNC_FROM_CLIENT = 0xB91A3726;
inline constexpr size_t FRAME_HEADER = 12;
inline constexpr uint32_t MAX_FRAME_PAYLOAD = 1u << 20;

enum FrameType : uint32_t {
    FRAME_TOKEN = 1,
    FRAME_TUNNEL = 2,
    FRAME_DOMAIN_LIST = 3,
    FRAME_HELLO = 5,
    FRAME_KEEPALIVE = 6,
};

struct FrameHeader {
    uint32_t sync = 0;
    uint32_t type = 0;
    uint32_t length = 0;
};

Bytes frame(uint32_t sync, uint32_t type, const uint8_t *payload, size_t len);
inline Bytes frame(uint32_t type, const Bytes &payload)
{
    return frame(SYNC_FROM_SERVER, type, payload.data(), payload.size());
}
FrameHeader read_frame_header(const uint8_t header[FRAME_HEADER]);

// ---- domain list ----
struct Domain {
    std::string name;
    std::string description;
    uint8_t uuid[16] = {};
    uint16_t id = 0;
    uint16_t role = 0;
    uint8_t extra[16] = {};
    uint16_t flags_word = 1;
    uint32_t permissions_a = 0x0fffffff; // present
    uint32_t permissions_b = 0x0fffffff; // granted
    // Bitmaps by the split form (item bits 6-8) instead of the 10-byte record.
    bool split_bitmaps = false;
};

// How a domain list goes wrong on purpose.
enum class DomainListFault : uint8_t {
    NONE,
    UNTERMINATED_NAME, // the last name runs to the end of the message without a NUL
    OFFSET_BEYOND,     // the first item's name offset points past the message
    COUNT_BEYOND,      // the item count says more than the table holds
};

inline constexpr uint16_t DOMAIN_LIST_OPCODE = 0x0100;
inline constexpr size_t DOMAIN_LIST_MAX_MESSAGE = 65532;

// The payloads of the type 3 frames that carry the list: one whole list with
// as many domains as fit, then partial updates covering the ids of the rest.
// generation counts the messages sent on a connection.
std::vector<Bytes> domain_list_payloads(const std::vector<Domain> &domains, uint32_t *generation,
                                        DomainListFault fault = DomainListFault::NONE);
// One partial update covering ids first..last with the given domains (those
// of the range that still exist).
Bytes domain_list_partial(const std::vector<Domain> &domains, uint16_t first, uint16_t last,
                          uint32_t generation);

// ---- tunnel ----
inline constexpr uint8_t CLASS_REQUEST = 2;
inline constexpr uint8_t CLASS_RESPONSE = 3;
inline constexpr uint16_t CHUNK_DESTINATION = 64;
inline constexpr uint16_t CHUNK_SOURCE = 65;

enum : uint16_t {
    OP_CONMON_CONTROL = 0x2002,
    OP_CONMON_CHANNEL_MESSAGE = 0x2003,
    OP_DEVICE_MESSAGE = 0x2004,
    OP_LOOKUP_START = 0x2009,
    OP_LOOKUP_CANCEL = 0x200A,
    OP_LOOKUP_RESULT = 0x200B,
    OP_CONMON_REGISTER = 0x2010,
    OP_CONMON_SUBSCRIBE = 0x2011,
    OP_CONMON_ANNOUNCE_DOMAIN = 0x2012,
    OP_CONMON_SUBSCRIPTION_STATUS = 0x2013,
};

enum : uint16_t {
    STATUS_OK = 0,
    STATUS_ERROR = 1,
    STATUS_UNSUPPORTED = 2,
    STATUS_INVALID_PARAMETER = 3,
    STATUS_UNKNOWN_DESTINATION = 4,
    STATUS_MALFORMED = 5,
    STATUS_NOT_PERMITTED = 6,
};

enum : uint16_t {
    LOOKUP_FILTER = 1,
    LOOKUP_BY_NAME = 2,
    LOOKUP_ALL = 4,
};
enum : uint16_t {
    RESULT_FINAL = 1,
    RESULT_RECORD = 2,
    RESULT_NOT_FOUND = 4,
};

struct Address {
    uint8_t bytes[8] = {};
    uint16_t binding = 0;
};

// One operation chunk of a received message; views into the message bytes.
struct Chunk {
    uint16_t opcode = 0;
    const uint8_t *data = nullptr; // the whole chunk, offsets count from here
    size_t size = 0;
    uint16_t body_len = 0;
    uint16_t params_len = 0;
    uint16_t request_id = 0;
    uint16_t status = 0;
    const uint8_t *params() const { return data + 8 + pad4(body_len); }
    static size_t pad4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }
};

struct TunnelMessage {
    uint8_t cls = 0;
    Address destination;
    Address source;
    std::vector<Chunk> operations;
};

// INVALIDDATA for anything that does not follow the layout exactly.
aud_error_t parse_tunnel(const uint8_t *data, size_t len, TunnelMessage *out);

// A message with one operation chunk. body holds what follows the request id
// and status (a multiple of 4 bytes); params are padded here.
Bytes tunnel_message(uint8_t cls, const Address &destination, const Address &source, uint16_t opcode,
                     uint16_t request_id, uint16_t status, const Bytes &body, const uint8_t *params,
                     size_t params_len);

// ---- device records ----
struct Service {
    std::string type; // "_netaudio-arc._udp"
    uint16_t port = 0;
    Bytes txt;        // DNS TXT rdata
    bool valid = true;
};

struct DeviceRecord {
    std::string name;
    std::string friendly_name; // empty: none
    std::string host;
    uint8_t device_id[8] = {};
    uint8_t model_id[8] = {};
    uint8_t domain_address[8] = {};
    uint32_t ipv4 = 0;
    bool gone = false;
    std::vector<Service> services;
};

Bytes device_record(const DeviceRecord &record);

// TXT rdata from "key=value" entries.
Bytes txt_rdata(const std::vector<std::pair<std::string, std::string>> &entries);

} // namespace osim::ddm
