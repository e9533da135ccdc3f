// Byte layout of the Domain Manager tunnel (the payload of control frames of
// type 2): the message header, the address chunks, the operation chunks of
// the lookup service and device messages, and the device record of a lookup
// result. Big-endian throughout. The ConMon operations carried by the same
// tunnel are laid out in netaudio/conmon/conmon_tunnel.h.
//
// Message: u16 total length, u16 1, u16 0x1000, u8 class (low 2 bits:
// 2 request, 3 response), u8 0; then chunks back to back.
// Chunk (framing in netaudio/platform/aud_tunnel_chunk.h, shared with the
// ConMon operations): u16 chunk length (= 8 + pad4(body) + pad4(params)),
// u16 type, u16 body length, u16 parameter length (unpadded), body, params.
// Address chunks come first, body 12 bytes: 8-byte address, u16 binding id,
// u16 0. Type 64 destination, 65 source. Towards the manager: 64 holds the
// device's domain address (all 0xff: the manager itself), 65 holds zero and
// the sending binding's id; from the manager: 64 holds zero and the binding
// the message is for, 65 the device's address (all 0xff: the manager).
// Operation chunk: type = opcode; body u16 request id, u16 status, then:
//   0x2004 u16 ARCP length, u16 ARCP offset (from the chunk start), 4 zero
//          bytes; params: the ARCP message (length and offset 0 when a
//          response's status is not 0)
//   0x2009 u32 lookup id, u16 lookup flags, u16 0; params: domain uuid (16),
//          with flag 2 the device name in a 32-byte field
//   0x200A u32 lookup id
//   0x200B u32 lookup id, u16 result flags, u16 record length; params: the
//          device record
//   responses: request id and status only (except 0x2004)
// Device record: u16 length, u16 flags (bit 0 gone, bit 1 friendly name),
// u16 name offset, u16 friendly name offset, u16 host name offset, u16
// interface value, device id (8), model id (8), domain address (8), u32 value
// A, u32 value B, u16 service count, u16 service table offset; 12 bytes per
// service: u16 flags (bit 0 valid), u16 port, u16 type text offset, u16 TXT
// offset, u16 TXT length, u16 0. Offsets count from the record's start.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netaudio/platform/aud_error.h"
#include "netaudio/platform/aud_tunnel_chunk.h"

inline constexpr size_t DAPI_TUNNEL_HEADER_SIZE = 8;
inline constexpr size_t DAPI_TUNNEL_CHUNK_HEADER = AUD_TUNNEL_CHUNK_HEADER;
inline constexpr size_t DAPI_TUNNEL_ADDRESS_SIZE = 8;
inline constexpr size_t DAPI_TUNNEL_ADDRESS_CHUNK = 20;
// Room for a whole outgoing message (header, two address chunks, one
// operation chunk with a full routing packet).
inline constexpr size_t DAPI_TUNNEL_BUFFER_SIZE = 1500;

inline constexpr uint8_t DAPI_TUNNEL_CLASS_REQUEST = 2;
inline constexpr uint8_t DAPI_TUNNEL_CLASS_RESPONSE = 3;

inline constexpr uint16_t DAPI_TUNNEL_CHUNK_DESTINATION = 64;
inline constexpr uint16_t DAPI_TUNNEL_CHUNK_SOURCE = 65;

enum : uint16_t {
    DAPI_TUNNEL_OP_DEVICE_MESSAGE = 0x2004,
    DAPI_TUNNEL_OP_LOOKUP_START = 0x2009,
    DAPI_TUNNEL_OP_LOOKUP_CANCEL = 0x200A,
    DAPI_TUNNEL_OP_LOOKUP_RESULT = 0x200B,
};

enum : uint16_t {
    DAPI_TUNNEL_STATUS_OK = 0,
    DAPI_TUNNEL_STATUS_ERROR = 1,
    DAPI_TUNNEL_STATUS_UNSUPPORTED = 2,
    DAPI_TUNNEL_STATUS_INVALID = 3,
    DAPI_TUNNEL_STATUS_UNKNOWN_DESTINATION = 4,
    DAPI_TUNNEL_STATUS_MALFORMED = 5,
    DAPI_TUNNEL_STATUS_POLICY = 6,
};

inline constexpr uint16_t DAPI_LOOKUP_FLAG_FILTER = 1;
inline constexpr uint16_t DAPI_LOOKUP_FLAG_BY_NAME = 2;
inline constexpr uint16_t DAPI_LOOKUP_FLAG_ALL = 4;

inline constexpr uint16_t DAPI_RESULT_FLAG_FINAL = 1;
inline constexpr uint16_t DAPI_RESULT_FLAG_RECORD = 2;
inline constexpr uint16_t DAPI_RESULT_FLAG_NOT_FOUND = 4;

inline constexpr size_t DAPI_DEVICE_NAME_SIZE = 32;  // 31 characters and the NUL
inline constexpr size_t DAPI_HOST_NAME_SIZE = 64;
inline constexpr size_t DAPI_SERVICE_TYPE_SIZE = 64;
inline constexpr size_t DAPI_RECORD_MAX_SERVICES = 16;

struct dapi_tunnel_address_t {
    uint8_t address[DAPI_TUNNEL_ADDRESS_SIZE];
    uint16_t binding_id;
};

// A received message split into its parts; pointers into the message.
struct dapi_tunnel_message_t {
    uint8_t msg_class; // 2 request, 3 response
    dapi_tunnel_address_t destination;
    dapi_tunnel_address_t source;
    const uint8_t *chunks; // the chunks after the two address chunks
    size_t chunks_len;
};

// One operation chunk; pointers into the chunk.
using dapi_tunnel_chunk_t = aud_tunnel_chunk_t;

struct dapi_service_t {
    bool valid;
    uint16_t port;
    char type[DAPI_SERVICE_TYPE_SIZE];
    const uint8_t *txt; // into the record
    size_t txt_len;
};

struct dapi_device_record_t {
    bool gone;
    char name[DAPI_DEVICE_NAME_SIZE];
    char friendly_name[DAPI_DEVICE_NAME_SIZE]; // empty when absent
    char host_name[DAPI_HOST_NAME_SIZE];
    uint16_t interface_value;
    uint8_t device_id[8];
    uint8_t model_id[8];
    uint8_t domain_address[DAPI_TUNNEL_ADDRESS_SIZE];
    uint32_t value_a;
    uint32_t value_b;
    size_t service_count; // services beyond the array are dropped
    dapi_service_t services[DAPI_RECORD_MAX_SERVICES];
};

// Checks the header (length = len exactly, marker words, class 2 or 3) and
// the two address chunks. INVALIDDATA for anything malformed.
aud_error_t dapi_tunnel_parse_message(const uint8_t *msg, size_t len, dapi_tunnel_message_t *out);
// Takes the next chunk off *data/*len (advancing them); INVALIDDATA when the
// chunk header does not fit or lies about its lengths.
aud_error_t dapi_tunnel_next_chunk(const uint8_t **data, size_t *len, dapi_tunnel_chunk_t *out);
// Splits one whole chunk (len consumed exactly).
aud_error_t dapi_tunnel_parse_chunk(const uint8_t *data, size_t len, dapi_tunnel_chunk_t *out);

// Wraps one operation chunk: header, address chunks (destination null: the
// manager), then the chunk. MSGSIZE when it does not fit in cap.
aud_error_t dapi_tunnel_build_message(uint8_t *buf, size_t cap, uint8_t msg_class,
                                      const uint8_t *destination, uint16_t binding_id,
                                      const uint8_t *chunk, size_t chunk_len, size_t *len);

aud_error_t dapi_tunnel_build_device_message(uint8_t *buf, size_t cap, uint16_t ddp_request_id,
                                             const uint8_t *arcp, size_t arcp_len, size_t *len);
// name null: all devices of the domain (flag 4); else by name (flag 2, at
// most 31 characters, RANGE beyond).
aud_error_t dapi_tunnel_build_lookup_start(uint8_t *buf, size_t cap, uint16_t request_id,
                                           uint32_t lookup_id, const uint8_t uuid[16],
                                           const char *name, size_t *len);
aud_error_t dapi_tunnel_build_lookup_cancel(uint8_t *buf, size_t cap, uint16_t request_id,
                                            uint32_t lookup_id, size_t *len);
aud_error_t dapi_tunnel_build_response(uint8_t *buf, size_t cap, uint16_t opcode, uint16_t request_id,
                                       uint16_t status, size_t *len);

// 0x2004 response: the ARCP reply (status 0 only; range checked).
aud_error_t dapi_tunnel_parse_device_message(const dapi_tunnel_chunk_t *chunk, const uint8_t **arcp,
                                             size_t *arcp_len);
// 0x200B request: lookup id, result flags and the record bytes (null/0
// without a record flag).
aud_error_t dapi_tunnel_parse_lookup_result(const dapi_tunnel_chunk_t *chunk, uint32_t *lookup_id,
                                            uint16_t *flags, const uint8_t **record, size_t *record_len);
aud_error_t dapi_tunnel_parse_device_record(const uint8_t *record, size_t len, dapi_device_record_t *out);

// The routing layer's error for a tunnel status that is not 0.
aud_error_t dapi_tunnel_status_error(uint16_t status);
