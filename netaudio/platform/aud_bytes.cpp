/*
 * Implements the bounded reader and writer. Every consuming read goes through take and every write
 * goes through reserve. Each checks the space left, advances the position and latches the first
 * error into the object, so later calls return that error without touching memory. Integers are
 * built one byte at a time in big- or little-endian order, and "host order" is chosen from the
 * compiler's byte-order macro. Text helpers copy into caller buffers, always NUL-terminated, and
 * report RANGE when the text does not fit. aud_reader_range and aud_writer_be16_at address by
 * absolute offset and do not move the position.
 */
#include "netaudio/platform/aud_bytes.h"

#include <cstring>

namespace {

// The single place a read advances; fails the reader on a short buffer.
const uint8_t *take(aud_reader_t *r, size_t n, aud_error_t *rc)
{
    if (!r) {
        *rc = AUD_ERR_INVALIDPARAMETER;
        return nullptr;
    }
    // The first error is sticky: once it is set, every later take returns it and leaves pos
    // unchanged.
    if (r->error != AUD_SUCCESS) {
        *rc = r->error;
        return nullptr;
    }
    // pos never exceeds size, so size - pos cannot underflow, and a huge n cannot wrap as pos + n
    // could. Example: size 10, pos 8, n 4 gives 2 < 4, so the reader fails with INVALIDDATA and
    // pos stays 8.
    if (r->size - r->pos < n) {
        r->error = AUD_ERR_INVALIDDATA;
        *rc = r->error;
        return nullptr;
    }
    const uint8_t *p = r->data + r->pos;
    r->pos += n;
    *rc = AUD_SUCCESS;
    return p;
}

uint8_t *reserve(aud_writer_t *w, size_t n, aud_error_t *rc)
{
    if (!w) {
        *rc = AUD_ERR_INVALIDPARAMETER;
        return nullptr;
    }
    if (w->error != AUD_SUCCESS) {
        *rc = w->error;
        return nullptr;
    }
    // The same check as take, but with MSGSIZE; nothing is reserved and pos stays where it was.
    if (w->size - w->pos < n) {
        w->error = AUD_ERR_MSGSIZE;
        *rc = w->error;
        return nullptr;
    }
    uint8_t *p = w->data + w->pos;
    w->pos += n;
    *rc = AUD_SUCCESS;
    return p;
}

// Folds the bytes most significant first, so 0x12 0x34 with n = 2 gives 0x12, then 0x1234. n is
// the size of the integer type, at most 8, so nothing is shifted out.
uint64_t load_be(const uint8_t *p, size_t n)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    return v;
}

// Walks from the last byte back, so the last byte ends up most significant: 0x34 0x12 gives
// 0x1234.
uint64_t load_le(const uint8_t *p, size_t n)
{
    uint64_t v = 0;
    for (size_t i = n; i > 0; --i)
        v = (v << 8) | p[i - 1];
    return v;
}

// Fills from the end, putting the lowest byte in the last slot: v = 0x1234 with n = 2 gives 0x12
// 0x34. Bits above n bytes are dropped.
void store_be(uint8_t *p, uint64_t v, size_t n)
{
    for (size_t i = n; i > 0; --i) {
        p[i - 1] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

void store_le(uint8_t *p, uint64_t v, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

// *v is written only when take succeeded; on failure it keeps its old value and the reader's error
// is returned.
template <typename T>
aud_error_t read_int(aud_reader_t *r, T *v, bool big_endian)
{
    if (!v)
        return AUD_ERR_INVALIDPARAMETER;
    aud_error_t rc;
    const uint8_t *p = take(r, sizeof(T), &rc);
    if (p)
        *v = static_cast<T>(big_endian ? load_be(p, sizeof(T)) : load_le(p, sizeof(T)));
    return rc;
}

template <typename T>
aud_error_t write_int(aud_writer_t *w, T v, bool big_endian)
{
    aud_error_t rc;
    uint8_t *p = reserve(w, sizeof(T), &rc);
    if (p) {
        if (big_endian)
            store_be(p, v, sizeof(T));
        else
            store_le(p, v, sizeof(T));
    }
    return rc;
}

// __BYTE_ORDER__ is predefined by GCC and Clang. The he16/he32 functions pick the matching
// direction, so the bytes follow the host's in-memory layout.
constexpr bool kHostBigEndian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

// There must be room for len plus the terminator, so out_size 8 allows len up to 7. On failure out
// is emptied and the reader is marked RANGE, even though the caller has already consumed the
// source bytes.
aud_error_t copy_text(aud_reader_t *r, const uint8_t *text, size_t len, char *out, size_t out_size)
{
    if (out_size == 0 || len > out_size - 1) {
        if (out && out_size)
            out[0] = '\0';
        r->error = AUD_ERR_RANGE;
        return r->error;
    }
    memcpy(out, text, len);
    out[len] = '\0';
    return AUD_SUCCESS;
}

} // namespace

aud_reader_t aud_reader_make(const void *data, size_t size)
{
    aud_reader_t r{static_cast<const uint8_t *>(data), size, 0, AUD_SUCCESS};
    // A null pointer with a nonzero size gives a reader that has already failed, so every read on
    // it returns INVALIDPARAMETER.
    if (!data && size)
        r = aud_reader_t{nullptr, 0, 0, AUD_ERR_INVALIDPARAMETER};
    return r;
}

size_t aud_reader_remaining(const aud_reader_t *r)
{
    // A failed reader reports nothing remaining, even when pos is short of size.
    return r && r->error == AUD_SUCCESS ? r->size - r->pos : 0;
}

size_t aud_reader_position(const aud_reader_t *r)
{
    return r ? r->pos : 0;
}

bool aud_reader_failed(const aud_reader_t *r)
{
    return !r || r->error != AUD_SUCCESS;
}

aud_error_t aud_reader_fail(aud_reader_t *r, aud_error_t code)
{
    if (!r)
        return AUD_ERR_INVALIDPARAMETER;
    // Only the first failure is recorded. A SUCCESS code becomes INVALIDDATA, so this call always
    // leaves the reader failed.
    if (r->error == AUD_SUCCESS)
        r->error = code == AUD_SUCCESS ? AUD_ERR_INVALIDDATA : code;
    return r->error;
}

// The order flag has no effect on a single byte.
aud_error_t aud_reader_u8(aud_reader_t *r, uint8_t *v) { return read_int(r, v, true); }
aud_error_t aud_reader_be16(aud_reader_t *r, uint16_t *v) { return read_int(r, v, true); }
aud_error_t aud_reader_le16(aud_reader_t *r, uint16_t *v) { return read_int(r, v, false); }
aud_error_t aud_reader_he16(aud_reader_t *r, uint16_t *v) { return read_int(r, v, kHostBigEndian); }
aud_error_t aud_reader_be32(aud_reader_t *r, uint32_t *v) { return read_int(r, v, true); }
aud_error_t aud_reader_le32(aud_reader_t *r, uint32_t *v) { return read_int(r, v, false); }
aud_error_t aud_reader_he32(aud_reader_t *r, uint32_t *v) { return read_int(r, v, kHostBigEndian); }
aud_error_t aud_reader_be64(aud_reader_t *r, uint64_t *v) { return read_int(r, v, true); }

aud_error_t aud_reader_bytes(aud_reader_t *r, void *out, size_t n)
{
    // A null out is accepted only with n = 0, which consumes nothing and succeeds unless the
    // reader has already failed.
    if (!out && n)
        return AUD_ERR_INVALIDPARAMETER;
    aud_error_t rc;
    const uint8_t *p = take(r, n, &rc);
    if (p && n)
        memcpy(out, p, n);
    return rc;
}

aud_error_t aud_reader_view(aud_reader_t *r, size_t n, const uint8_t **out)
{
    if (!out)
        return AUD_ERR_INVALIDPARAMETER;
    aud_error_t rc;
    const uint8_t *p = take(r, n, &rc);
    *out = p;
    return rc;
}

aud_error_t aud_reader_skip(aud_reader_t *r, size_t n)
{
    aud_error_t rc;
    take(r, n, &rc);
    return rc;
}

aud_error_t aud_reader_sub(aud_reader_t *r, size_t n, aud_reader_t *sub)
{
    if (!sub)
        return AUD_ERR_INVALIDPARAMETER;
    aud_error_t rc;
    const uint8_t *p = take(r, n, &rc);
    *sub = p ? aud_reader_t{p, n, 0, AUD_SUCCESS} : aud_reader_t{nullptr, 0, 0, rc};
    return rc;
}

aud_error_t aud_reader_range(aud_reader_t *r, size_t offset, size_t n, aud_reader_t *sub)
{
    if (!r || !sub)
        return AUD_ERR_INVALIDPARAMETER;
    if (r->error != AUD_SUCCESS) {
        *sub = aud_reader_t{nullptr, 0, 0, r->error};
        return r->error;
    }
    // Two comparisons avoid computing offset + n. Example: size 10, offset 8, n 3 gives 10 - 8 = 2
    // < 3 and fails. A failure here leaves r itself unfailed.
    if (r->size < offset || r->size - offset < n) {
        *sub = aud_reader_t{nullptr, 0, 0, AUD_ERR_INVALIDDATA};
        return AUD_ERR_INVALIDDATA;
    }
    *sub = aud_reader_t{r->data + offset, n, 0, AUD_SUCCESS};
    return AUD_SUCCESS;
}

aud_error_t aud_reader_text_field(aud_reader_t *r, size_t field_size, char *out, size_t out_size)
{
    if (!out || out_size == 0)
        return AUD_ERR_INVALIDPARAMETER;
    out[0] = '\0';
    aud_error_t rc;
    const uint8_t *field = take(r, field_size, &rc);
    if (!field)
        return rc;
    // The whole field is consumed before the NUL is searched for. A field with no NUL, or
    // field_size 0, marks the reader INVALIDDATA with pos already past the field.
    const void *nul = field_size ? memchr(field, 0, field_size) : nullptr;
    if (!nul) {
        r->error = AUD_ERR_INVALIDDATA;
        return r->error;
    }
    return copy_text(r, field, static_cast<size_t>(static_cast<const uint8_t *>(nul) - field), out,
                     out_size);
}

aud_error_t aud_reader_text(aud_reader_t *r, char *out, size_t out_size)
{
    if (!out || out_size == 0)
        return AUD_ERR_INVALIDPARAMETER;
    out[0] = '\0';
    if (!r)
        return AUD_ERR_INVALIDPARAMETER;
    if (r->error != AUD_SUCCESS)
        return r->error;
    const size_t remaining = r->size - r->pos;
    const uint8_t *start = r->data + r->pos;
    const void *nul = remaining ? memchr(start, 0, remaining) : nullptr;
    // With bytes 'a','b',0,'c' left, len is 2 and 3 bytes are taken, so pos then points at 'c'.
    // Without a NUL, the rest of the data is the text and all of it is consumed.
    const size_t len = nul ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - start) : remaining;
    aud_error_t rc;
    take(r, nul ? len + 1 : len, &rc);
    if (rc != AUD_SUCCESS)
        return rc;
    // The bytes are consumed before the copy, so a text too long for out still advances the reader
    // before RANGE is set.
    return copy_text(r, start, len, out, out_size);
}

aud_error_t aud_reader_expect_end(aud_reader_t *r)
{
    if (!r)
        return AUD_ERR_INVALIDPARAMETER;
    if (r->error != AUD_SUCCESS)
        return r->error;
    // Leftover bytes mark the reader failed, so later calls on it also see INVALIDDATA.
    if (r->pos != r->size)
        r->error = AUD_ERR_INVALIDDATA;
    return r->error;
}

aud_writer_t aud_writer_make(void *data, size_t size)
{
    aud_writer_t w{static_cast<uint8_t *>(data), size, 0, AUD_SUCCESS};
    if (!data && size)
        w = aud_writer_t{nullptr, 0, 0, AUD_ERR_INVALIDPARAMETER};
    return w;
}

size_t aud_writer_remaining(const aud_writer_t *w)
{
    return w && w->error == AUD_SUCCESS ? w->size - w->pos : 0;
}

size_t aud_writer_position(const aud_writer_t *w)
{
    return w ? w->pos : 0;
}

bool aud_writer_failed(const aud_writer_t *w)
{
    return !w || w->error != AUD_SUCCESS;
}

aud_error_t aud_writer_u8(aud_writer_t *w, uint8_t v) { return write_int(w, v, true); }
aud_error_t aud_writer_be16(aud_writer_t *w, uint16_t v) { return write_int(w, v, true); }
aud_error_t aud_writer_le16(aud_writer_t *w, uint16_t v) { return write_int(w, v, false); }
aud_error_t aud_writer_he16(aud_writer_t *w, uint16_t v) { return write_int(w, v, kHostBigEndian); }
aud_error_t aud_writer_be32(aud_writer_t *w, uint32_t v) { return write_int(w, v, true); }
aud_error_t aud_writer_le32(aud_writer_t *w, uint32_t v) { return write_int(w, v, false); }
aud_error_t aud_writer_he32(aud_writer_t *w, uint32_t v) { return write_int(w, v, kHostBigEndian); }
aud_error_t aud_writer_be64(aud_writer_t *w, uint64_t v) { return write_int(w, v, true); }

aud_error_t aud_writer_bytes(aud_writer_t *w, const void *src, size_t n)
{
    if (!src && n)
        return AUD_ERR_INVALIDPARAMETER;
    aud_error_t rc;
    uint8_t *p = reserve(w, n, &rc);
    if (p && n)
        memcpy(p, src, n);
    return rc;
}

aud_error_t aud_writer_zeros(aud_writer_t *w, size_t n)
{
    aud_error_t rc;
    uint8_t *p = reserve(w, n, &rc);
    if (p && n)
        memset(p, 0, n);
    return rc;
}

aud_error_t aud_writer_text_field(aud_writer_t *w, const char *text, size_t field_size)
{
    if (!text)
        return AUD_ERR_INVALIDPARAMETER;
    const size_t len = strlen(text);
    // The length check runs only on a healthy writer, so a failed writer keeps its first error
    // through reserve. Example: "ab" in a 4-byte field writes 'a','b',0,0, while "abcd" in 4 bytes
    // gives RANGE.
    if (w && w->error == AUD_SUCCESS && (field_size == 0 || len > field_size - 1)) {
        w->error = AUD_ERR_RANGE;
        return w->error;
    }
    aud_error_t rc;
    uint8_t *p = reserve(w, field_size, &rc);
    if (p) {
        memcpy(p, text, len);
        memset(p + len, 0, field_size - len);
    }
    return rc;
}

aud_error_t aud_writer_text(aud_writer_t *w, const char *text)
{
    if (!text)
        return AUD_ERR_INVALIDPARAMETER;
    // The + 1 writes the terminator too.
    return aud_writer_bytes(w, text, strlen(text) + 1);
}

aud_error_t aud_writer_be16_at(aud_writer_t *w, size_t pos, uint16_t v)
{
    if (!w)
        return AUD_ERR_INVALIDPARAMETER;
    if (w->error != AUD_SUCCESS)
        return w->error;
    // The target must lie within written bytes, pos + 2 <= w->pos. It is checked after making sure
    // w->pos >= 2, so the subtraction cannot wrap. With w->pos 6, pos may be 0 to 4. A bad pos
    // returns INVALIDPARAMETER without failing the writer.
    if (w->pos < 2 || pos > w->pos - 2)
        return AUD_ERR_INVALIDPARAMETER;
    store_be(w->data + pos, v, 2);
    return AUD_SUCCESS;
}
