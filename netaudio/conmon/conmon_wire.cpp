/*
 * Offset-based field access for ConMon byte buffers. Each getter builds an aud_reader_t over
 * exactly the requested range and decodes from it. Each setter builds an aud_writer_t that starts
 * at the offset. When the range does not fit, every function returns false instead of reading or
 * writing out of bounds. The message and tunnel code uses these instead of indexing buffers
 * directly.
 */
#include "netaudio/conmon/conmon_wire.h"

#include <cstring>

#include "netaudio/platform/aud_bytes.h"

namespace conmon_wire {

namespace {

// The cut copy holds at most field_size - 1 characters plus a NUL, so 257 bytes cover a 257-byte
// field.
constexpr size_t CUT_BUFFER_SIZE = 257; // the largest text field is 256 bytes

// A reader over exactly [off, off + n) of the message.
bool field(const uint8_t *msg, size_t len, size_t off, size_t n, aud_reader_t *sub)
{
    // A null message is reported as an out-of-range field.
    if (!msg)
        return false;
    aud_reader_t r = aud_reader_make(msg, len);
    // Fails when off + n passes len. Example: off 22 with n 4 on a 24-byte head fails.
    return aud_reader_range(&r, off, n, sub) == AUD_SUCCESS;
}

// A writer positioned at off inside buf[0..cap).
bool writer_at(uint8_t *buf, size_t cap, size_t off, aud_writer_t *w)
{
    // Our own outgoing buffer: offsetting into it is safe once off is checked.
    if (!buf || cap < off)
        return false;
    *w = aud_writer_make(buf + off, cap - off);
    return true;
}

} // namespace

// Each getter below reads exactly its width at off and returns false if any of those bytes lie
// past len.
bool le16_at(const uint8_t *msg, size_t len, size_t off, uint16_t *out)
{
    aud_reader_t r;
    return field(msg, len, off, 2, &r) && aud_reader_le16(&r, out) == AUD_SUCCESS;
}

bool le32_at(const uint8_t *msg, size_t len, size_t off, uint32_t *out)
{
    aud_reader_t r;
    return field(msg, len, off, 4, &r) && aud_reader_le32(&r, out) == AUD_SUCCESS;
}

bool be16_at(const uint8_t *msg, size_t len, size_t off, uint16_t *out)
{
    aud_reader_t r;
    return field(msg, len, off, 2, &r) && aud_reader_be16(&r, out) == AUD_SUCCESS;
}

bool u8_at(const uint8_t *msg, size_t len, size_t off, uint8_t *out)
{
    aud_reader_t r;
    return field(msg, len, off, 1, &r) && aud_reader_u8(&r, out) == AUD_SUCCESS;
}

bool bytes_at(const uint8_t *msg, size_t len, size_t off, void *out, size_t n)
{
    aud_reader_t r;
    return field(msg, len, off, n, &r) && aud_reader_bytes(&r, out, n) == AUD_SUCCESS;
}

bool text_at(const uint8_t *msg, size_t len, size_t off, size_t field_size, char *out, size_t out_size,
             size_t *text_len)
{
    aud_reader_t r;
    if (!out || out_size == 0)
        return false;
    // out is emptied first, so any later failure leaves an empty string instead of stale text.
    out[0] = '\0';
    if (!field(msg, len, off, field_size, &r) ||
        aud_reader_text_field(&r, field_size, out, out_size) != AUD_SUCCESS)
        return false;
    if (text_len)
        *text_len = std::strlen(out);
    return true;
}

bool put_le16(uint8_t *buf, size_t cap, size_t off, uint16_t v)
{
    aud_writer_t w;
    return writer_at(buf, cap, off, &w) && aud_writer_le16(&w, v) == AUD_SUCCESS;
}

bool put_le32(uint8_t *buf, size_t cap, size_t off, uint32_t v)
{
    aud_writer_t w;
    return writer_at(buf, cap, off, &w) && aud_writer_le32(&w, v) == AUD_SUCCESS;
}

bool put_be16(uint8_t *buf, size_t cap, size_t off, uint16_t v)
{
    aud_writer_t w;
    return writer_at(buf, cap, off, &w) && aud_writer_be16(&w, v) == AUD_SUCCESS;
}

bool put_u8(uint8_t *buf, size_t cap, size_t off, uint8_t v)
{
    aud_writer_t w;
    return writer_at(buf, cap, off, &w) && aud_writer_u8(&w, v) == AUD_SUCCESS;
}

bool put_bytes(uint8_t *buf, size_t cap, size_t off, const void *src, size_t n)
{
    aud_writer_t w;
    return writer_at(buf, cap, off, &w) && aud_writer_bytes(&w, src, n) == AUD_SUCCESS;
}

bool put_text_field(uint8_t *buf, size_t cap, size_t off, size_t field_size, const char *text,
                    size_t *written_len)
{
    aud_writer_t w;
    if (!text || field_size == 0 || field_size > CUT_BUFFER_SIZE)
        return false;
    // Cut overlong text to the field rather than refusing it: names are passed on as given.
    char cut[CUT_BUFFER_SIZE];
    // Example: field_size 32 with 40 characters of text gives n = 31, so 31 characters and a NUL
    // are written.
    const size_t n = strnlen(text, field_size - 1 < sizeof cut - 1 ? field_size - 1 : sizeof cut - 1);
    std::memcpy(cut, text, n);
    cut[n] = '\0';
    if (!writer_at(buf, cap, off, &w) || aud_writer_text_field(&w, cut, field_size) != AUD_SUCCESS)
        return false;
    if (written_len)
        *written_len = n;
    return true;
}

bool put_zero(uint8_t *buf, size_t cap, size_t off, size_t n)
{
    aud_writer_t w;
    // Writes n zero bytes at off; it fails like the other setters when they do not fit.
    return writer_at(buf, cap, off, &w) && aud_writer_zeros(&w, n) == AUD_SUCCESS;
}

} // namespace conmon_wire
