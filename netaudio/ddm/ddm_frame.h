// Frames of the Domain Manager's TLS control connection: a 12-byte header
// (sync word, message type, payload length; big-endian) and the payload.
// The reader takes the byte stream in pieces of any size and hands out whole
// frames; it refuses a wrong sync word and a length above the cap before
// allocating anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "netaudio/platform/aud_error.h"

inline constexpr uint32_t DDM_FRAME_SYNC_CLIENT = 0xB91A3726; // frames this program sends
inline constexpr uint32_t DDM_FRAME_SYNC_SERVER = 0xB91A3725; // frames the manager sends
inline constexpr size_t DDM_FRAME_HEADER_SIZE = 12;
// Longer frames close the connection: no message of the control service
// comes near it, and a peer's length must not decide what we allocate.
inline constexpr uint32_t DDM_FRAME_MAX_LENGTH = 1048576;

struct ddm_frame_header_t {
    uint32_t sync;
    uint32_t type;
    uint32_t length;
};

aud_error_t ddm_frame_header_decode(const uint8_t *data, size_t size, ddm_frame_header_t *out);

// Appends one frame to *out. MSGSIZE for a payload above DDM_FRAME_MAX_LENGTH.
aud_error_t ddm_frame_encode(uint32_t sync, uint32_t type, const void *payload, size_t length,
                             std::vector<uint8_t> *out);

// One whole frame; the payload is valid only during the call. Returning
// false stops the reader at once (the rest of the piece is not looked at).
using ddm_frame_fn = bool (*)(void *user, uint32_t type, const uint8_t *payload, size_t length);

struct ddm_frame_reader_t {
    uint32_t expected_sync = DDM_FRAME_SYNC_SERVER;
    uint32_t max_length = DDM_FRAME_MAX_LENGTH;
    uint8_t header[DDM_FRAME_HEADER_SIZE] = {};
    size_t header_fill = 0;
    bool in_payload = false;
    ddm_frame_header_t current{};
    std::vector<uint8_t> payload;
    size_t payload_fill = 0;
    // First failure: INVALIDDATA for a wrong sync word (bad_sync holds it),
    // MSGSIZE for a length above max_length (bad_length holds it).
    aud_error_t error = AUD_SUCCESS;
    uint32_t bad_sync = 0;
    uint32_t bad_length = 0;
};

void ddm_frame_reader_init(ddm_frame_reader_t *r, uint32_t expected_sync, uint32_t max_length);
// Feeds the next piece of the stream and calls fn for every frame it
// completes. Returns the reader's error (frames completed before a bad
// header were delivered); once failed, every call fails the same way and
// delivers nothing. NOMEMORY when the payload cannot be allocated.
aud_error_t ddm_frame_reader_feed(ddm_frame_reader_t *r, const uint8_t *data, size_t size, ddm_frame_fn fn,
                                  void *user);
// True between the first byte of a frame and its last.
bool ddm_frame_reader_mid_frame(const ddm_frame_reader_t *r);
