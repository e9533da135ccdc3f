// The one bounds-checked byte reader and writer that every protocol parser and
// builder goes through. Every check is written as "remaining < n", which
// cannot wrap. A failed read or write leaves the object failed: later calls
// fail with the first error and touch nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netaudio/platform/aud_error.h"

struct aud_reader_t {
    const uint8_t *data;
    size_t size;
    size_t pos;
    aud_error_t error; // SUCCESS until a read fails
};

// A reader over data[0..size); data may be null only with size 0.
aud_reader_t aud_reader_make(const void *data, size_t size);

size_t aud_reader_remaining(const aud_reader_t *r);
size_t aud_reader_position(const aud_reader_t *r);
bool aud_reader_failed(const aud_reader_t *r);
// Marks the reader failed with code (e.g. a field that holds a bad value).
aud_error_t aud_reader_fail(aud_reader_t *r, aud_error_t code);

// Reads past the end fail with INVALIDDATA: the bytes came from a peer.
aud_error_t aud_reader_u8(aud_reader_t *r, uint8_t *v);
aud_error_t aud_reader_be16(aud_reader_t *r, uint16_t *v);
aud_error_t aud_reader_le16(aud_reader_t *r, uint16_t *v);
aud_error_t aud_reader_he16(aud_reader_t *r, uint16_t *v); // host order
aud_error_t aud_reader_be32(aud_reader_t *r, uint32_t *v);
aud_error_t aud_reader_le32(aud_reader_t *r, uint32_t *v);
aud_error_t aud_reader_he32(aud_reader_t *r, uint32_t *v); // host order
aud_error_t aud_reader_be64(aud_reader_t *r, uint64_t *v);
// Copies n bytes into out.
aud_error_t aud_reader_bytes(aud_reader_t *r, void *out, size_t n);
// Points *out at the next n bytes (valid as long as the data) and consumes them.
aud_error_t aud_reader_view(aud_reader_t *r, size_t n, const uint8_t **out);
aud_error_t aud_reader_skip(aud_reader_t *r, size_t n);
// Consumes the next n bytes as a reader of their own (a length-prefixed item).
aud_error_t aud_reader_sub(aud_reader_t *r, size_t n, aud_reader_t *sub);
// A reader over bytes [offset, offset + n) of the whole data, for formats that
// place items by offset; the position of r does not move.
aud_error_t aud_reader_range(aud_reader_t *r, size_t offset, size_t n, aud_reader_t *sub);
// Reads a fixed field of field_size bytes holding a NUL-terminated text and
// copies the text into out (out_size bytes, always terminated). No NUL in the
// field: INVALIDDATA. Text longer than out_size - 1: RANGE.
aud_error_t aud_reader_text_field(aud_reader_t *r, size_t field_size, char *out, size_t out_size);
// Reads a text up to and including its NUL, or up to the end of the data when
// there is none; copies it into out as above.
aud_error_t aud_reader_text(aud_reader_t *r, char *out, size_t out_size);
// SUCCESS when everything was consumed; INVALIDDATA when bytes are left over
// or an earlier read failed with INVALIDDATA.
aud_error_t aud_reader_expect_end(aud_reader_t *r);

struct aud_writer_t {
    uint8_t *data;
    size_t size;
    size_t pos;
    aud_error_t error; // SUCCESS until a write fails
};

aud_writer_t aud_writer_make(void *data, size_t size);

// n rounded up to the next multiple of 4, for fields padded to 32 bits.
constexpr size_t aud_pad4(size_t n) { return (n + 3) & ~size_t{3}; }

size_t aud_writer_remaining(const aud_writer_t *w);
size_t aud_writer_position(const aud_writer_t *w);
bool aud_writer_failed(const aud_writer_t *w);

// Writes that do not fit fail with MSGSIZE and write nothing.
aud_error_t aud_writer_u8(aud_writer_t *w, uint8_t v);
aud_error_t aud_writer_be16(aud_writer_t *w, uint16_t v);
aud_error_t aud_writer_le16(aud_writer_t *w, uint16_t v);
aud_error_t aud_writer_he16(aud_writer_t *w, uint16_t v);
aud_error_t aud_writer_be32(aud_writer_t *w, uint32_t v);
aud_error_t aud_writer_le32(aud_writer_t *w, uint32_t v);
aud_error_t aud_writer_he32(aud_writer_t *w, uint32_t v);
aud_error_t aud_writer_be64(aud_writer_t *w, uint64_t v);
aud_error_t aud_writer_bytes(aud_writer_t *w, const void *src, size_t n);
aud_error_t aud_writer_zeros(aud_writer_t *w, size_t n);
// Writes text into a field of field_size bytes, NUL-padded; a text that
// leaves no room for the NUL fails with RANGE.
aud_error_t aud_writer_text_field(aud_writer_t *w, const char *text, size_t field_size);
// Writes text and its NUL.
aud_error_t aud_writer_text(aud_writer_t *w, const char *text);
// Overwrites a big-endian u16 at an earlier position (a length filled in once
// the rest is built); pos + 2 must lie within what was written.
aud_error_t aud_writer_be16_at(aud_writer_t *w, size_t pos, uint16_t v);
