// Field access at fixed offsets of a message, for the ConMon layouts, which
// place fields by offset rather than in sequence. Every call goes through the
// platform's bounds-checked reader or writer; a field that does not lie wholly
// inside the message makes the call fail and nothing is read or written.
#pragma once

#include <cstddef>
#include <cstdint>

namespace conmon_wire {

// Reads. false when [off, off + width) is not inside [0, len).
bool le16_at(const uint8_t *msg, size_t len, size_t off, uint16_t *out);
bool le32_at(const uint8_t *msg, size_t len, size_t off, uint32_t *out);
bool be16_at(const uint8_t *msg, size_t len, size_t off, uint16_t *out);
bool u8_at(const uint8_t *msg, size_t len, size_t off, uint8_t *out);
bool bytes_at(const uint8_t *msg, size_t len, size_t off, void *out, size_t n);
// A NUL-terminated text inside the field of field_size bytes at off. false
// when the field does not fit or holds no NUL; out (out_size bytes, at least
// field_size) gets the text, *text_len (optional) its length.
bool text_at(const uint8_t *msg, size_t len, size_t off, size_t field_size, char *out,
             size_t out_size, size_t *text_len = nullptr);

// Writes into buf of cap bytes. false when the field does not fit.
bool put_le16(uint8_t *buf, size_t cap, size_t off, uint16_t v);
bool put_le32(uint8_t *buf, size_t cap, size_t off, uint32_t v);
bool put_be16(uint8_t *buf, size_t cap, size_t off, uint16_t v);
bool put_u8(uint8_t *buf, size_t cap, size_t off, uint8_t v);
bool put_bytes(uint8_t *buf, size_t cap, size_t off, const void *src, size_t n);
// Writes text cut to field_size - 1 characters and pads the field with NULs.
// *written_len (optional) gets the length written without the NUL.
bool put_text_field(uint8_t *buf, size_t cap, size_t off, size_t field_size, const char *text,
                    size_t *written_len = nullptr);
bool put_zero(uint8_t *buf, size_t cap, size_t off, size_t n);

} // namespace conmon_wire
