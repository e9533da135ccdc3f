// The operation chunk of the Domain Manager tunnel. The manager's own
// operations (ddm) and the ConMon operations it carries (conmon) use the
// same framing; it lives here because neither layer may depend on the other.
//
// Chunk: u16 chunk length (header included), u16 type, u16 body length,
// u16 parameter length (both unpadded), body padded to 4 bytes, parameters
// padded to 4. An operation chunk's type is its opcode and its body starts
// with u16 request id and u16 status (0 in requests). Big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netaudio/platform/aud_error.h"

inline constexpr size_t AUD_TUNNEL_CHUNK_HEADER = 8;

// One operation chunk; pointers into the chunk.
struct aud_tunnel_chunk_t {
    uint16_t opcode;
    uint16_t request_id;
    uint16_t status;
    const uint8_t *chunk; // the whole chunk, for offsets counted from its start
    size_t chunk_len;
    const uint8_t *body;  // after request id and status
    size_t body_len;
    const uint8_t *params;
    size_t params_len;
};

// Checks the chunk header against len (consumed exactly, padding included)
// and splits the chunk; a body too short for request id and status, or any
// other mismatch: INVALIDDATA. data may be null only with len 0.
aud_error_t aud_tunnel_chunk_parse(const uint8_t *data, size_t len, aud_tunnel_chunk_t *out);

// Writes the header, body and params (params may be null with params_len 0),
// each padded to 4 bytes, and sets *len to the chunk's length. A chunk over
// 0xFFFF bytes or one that does not fit cap: MSGSIZE.
aud_error_t aud_tunnel_chunk_write(uint8_t *buf, size_t cap, uint16_t type, const uint8_t *body,
                                   size_t body_len, const uint8_t *params, size_t params_len,
                                   size_t *len);

// A response that carries only the request id and status, as most do.
aud_error_t aud_tunnel_chunk_write_response(uint8_t *buf, size_t cap, uint16_t opcode,
                                            uint16_t request_id, uint16_t status, size_t *len);
