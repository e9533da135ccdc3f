// The item encoding of ConMon Manager message bodies: arrays of u16 elements
// (a value in place or the offset of another item), texts, wide texts, u32s
// and byte runs, all placed by offset from the first body byte, big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "netaudio/platform/aud_bytes.h"
#include "netaudio/platform/aud_error.h"

inline constexpr size_t CMM_BODY_MAX = 1432;

// Builds a body item by item; the first item (the root) sits at offset 0.
// An item that would pass the limit fails with MSGSIZE and writes nothing;
// after a failure every later call fails too.
struct cmm_body_writer_t {
    uint8_t data[CMM_BODY_MAX];
    aud_writer_t w;
};
// Starts an empty body; limit is at most CMM_BODY_MAX.
void cmm_body_writer_init(cmm_body_writer_t *w, size_t limit = CMM_BODY_MAX);
size_t cmm_body_size(const cmm_body_writer_t *w);
aud_error_t cmm_body_error(const cmm_body_writer_t *w);

// Appends an array of count zero elements; *offset is where it starts.
aud_error_t cmm_body_add_array(cmm_body_writer_t *w, uint16_t count, uint16_t *offset);
aud_error_t cmm_body_set_element(cmm_body_writer_t *w, uint16_t array, uint16_t index,
                                 uint16_t value);
aud_error_t cmm_body_add_text(cmm_body_writer_t *w, const char *text, uint16_t *offset);
aud_error_t cmm_body_add_wide_text(cmm_body_writer_t *w, const std::u16string &text,
                                   uint16_t *offset);
aud_error_t cmm_body_add_u32(cmm_body_writer_t *w, uint32_t value, uint16_t *offset);
aud_error_t cmm_body_add_bytes(cmm_body_writer_t *w, const void *bytes, size_t n,
                               uint16_t *offset);

// Reads items of a received body. Offsets that are odd (not 4-aligned for
// u32 and wide text), beyond the body, or arrays that run past it give
// INVALIDPARAMETER.
struct cmm_body_view_t {
    const uint8_t *data;
    size_t size;
};

// Reads the array at offset: its count and up to max elements into elements.
aud_error_t cmm_body_read_array(cmm_body_view_t body, uint16_t offset, uint16_t *count,
                                uint16_t *elements, uint16_t max);
// Reads an array that must have at least min elements: an empty or short one
// gives NODATA.
aud_error_t cmm_body_read_array_min(cmm_body_view_t body, uint16_t offset, uint16_t min,
                                    uint16_t *count, uint16_t *elements, uint16_t max);
// Reads a NUL-terminated text, keeping at most max_chars characters.
aud_error_t cmm_body_read_text(cmm_body_view_t body, uint16_t offset, size_t max_chars,
                               std::string *out);
// Reads a wide text (u32 per character, u32 0 at the end), keeping at most
// max_chars characters; characters beyond 16 bits become U+FFFD.
aud_error_t cmm_body_read_wide_text(cmm_body_view_t body, uint16_t offset, size_t max_chars,
                                    std::u16string *out);
aud_error_t cmm_body_read_u32(cmm_body_view_t body, uint16_t offset, uint32_t *value);
aud_error_t cmm_body_read_bytes(cmm_body_view_t body, uint16_t offset, size_t n, void *out);
