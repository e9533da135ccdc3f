// Byte layout of the ConMon operations carried through the Domain Manager
// tunnel: one operation chunk each, big-endian like every Domain Manager
// frame. The API environment wraps a chunk in the tunnel header and address
// chunks and unwraps received ones; everything inside a chunk is laid out
// here and nowhere else.
//
// Chunk framing (netaudio/platform/aud_tunnel_chunk.h): u16 chunk length
// (header included), u16 opcode, u16 body length, u16 parameter length, body
// padded to 4 bytes, parameters padded to 4.
// Body: u16 request id, u16 status (0 in requests), then per opcode:
//   0x2002 request  u16 message length, u16 message offset (from the chunk
//                   start); params: the ConMon message
//   0x2003 request  u16 channel type, u16 message length, u16 message offset,
//                   u16 0; params: sender name (32-byte field), ConMon message
//   0x2010 request  u8 flag (1 register, 0 deregister), u8 0, u16 channel
//                   type, u16 origin, u16 port, u16 value 1, u16 0, u32 group;
//                   params: domain uuid (16)
//   0x2011 request  u16 channel type, u8 flag (1 subscribe, 0 unsubscribe),
//                   u8 0, u16 port, u16 0, u32 metering address;
//                   params: domain uuid (16), device name (32-byte field)
//   0x2011 response (status 0, subscribe) and 0x2013 request: a row:
//                   u16 index (1-based), u16 channel type, u16 status,
//                   u8 flags (bit 0: address valid), u8 0, device id (8),
//                   u16 process id, u8 value G, u8 value H;
//                   params: device name (32-byte field)
//   0x2012 request  params: domain uuid (16)
//   responses       the request id and status only (except 0x2011 above)
#pragma once

#include <cstddef>
#include <cstdint>

#include "netaudio/conmon/conmon_types.h"
#include "netaudio/platform/aud_error.h"
#include "netaudio/platform/aud_tunnel_chunk.h"

enum : uint16_t {
    CONMON_TUNNEL_OP_CONTROL = 0x2002,
    CONMON_TUNNEL_OP_CHANNEL_MESSAGE = 0x2003,
    CONMON_TUNNEL_OP_REGISTER = 0x2010,
    CONMON_TUNNEL_OP_SUBSCRIBE = 0x2011,
    CONMON_TUNNEL_OP_ANNOUNCE_DOMAIN = 0x2012,
    CONMON_TUNNEL_OP_SUBSCRIPTION_STATUS = 0x2013,
};

// Tunnel status values in responses.
enum : uint16_t {
    CONMON_TUNNEL_STATUS_OK = 0,
    CONMON_TUNNEL_STATUS_ERROR = 1,
    CONMON_TUNNEL_STATUS_UNEXPECTED = 2,
    CONMON_TUNNEL_STATUS_MALFORMED = 5,
};

inline constexpr size_t CONMON_TUNNEL_CHUNK_HEADER = AUD_TUNNEL_CHUNK_HEADER;
inline constexpr size_t CONMON_TUNNEL_BUILD_AREA = 1424;

using conmon_tunnel_chunk_t = aud_tunnel_chunk_t;

// Checks the chunk header against len (consumed exactly) and splits it.
aud_error_t conmon_tunnel_parse(const uint8_t *data, size_t len, conmon_tunnel_chunk_t *out);

aud_error_t conmon_tunnel_build_control(uint8_t *buf, size_t cap, uint16_t request_id, const uint8_t *message,
                                        size_t message_len, size_t *len);
aud_error_t conmon_tunnel_build_register(uint8_t *buf, size_t cap, uint16_t request_id, bool add,
                                         uint16_t channel_type, uint16_t origin, uint16_t port, uint32_t group,
                                         const uint8_t uuid[16], size_t *len);
aud_error_t conmon_tunnel_build_subscribe(uint8_t *buf, size_t cap, uint16_t request_id, bool add,
                                          uint16_t channel_type, uint16_t port, uint32_t metering_address,
                                          const uint8_t uuid[16], const char *device_name, size_t *len);
aud_error_t conmon_tunnel_build_announce(uint8_t *buf, size_t cap, uint16_t request_id, const uint8_t uuid[16],
                                         size_t *len);
aud_error_t conmon_tunnel_build_response(uint8_t *buf, size_t cap, uint16_t opcode, uint16_t request_id,
                                         uint16_t status, size_t *len);

// 0x2003: channel type, sender name, and the embedded ConMon message.
aud_error_t conmon_tunnel_parse_channel_message(const conmon_tunnel_chunk_t *chunk, uint16_t *channel_type,
                                                char sender[CONMON_NAME_SIZE], const uint8_t **message,
                                                size_t *message_len);
// A subscription row (0x2011 response, 0x2013 request).
aud_error_t conmon_tunnel_parse_subscription_row(const conmon_tunnel_chunk_t *chunk, uint16_t *index,
                                                 conmon_subscription_entry_t *entry);
