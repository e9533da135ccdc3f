/*
 * Builds and parses ConMon Manager message bodies through the platform's bounds-checked byte
 * writer and reader. Each add call pads the write position to the item's alignment (2 bytes, or 4
 * for u32 and wide text), writes the item big-endian and returns its offset. Callers link items
 * into a tree by storing those offsets in array elements with cmm_body_set_element. A failed
 * reserve leaves the writer failed, so a caller can add several items and check cmm_body_error
 * once. Each read call opens a sub-reader at the given offset after rejecting misaligned or
 * out-of-range offsets.
 */
#include "netaudio/conmon/manager/cmm_body.h"

#include "netaudio/platform/aud_bytes.h"

#include <cstring>


namespace {

// Pads to align, then checks that n more bytes fit; *offset is where the item
// starts. A failure leaves the writer failed with MSGSIZE.
bool reserve(cmm_body_writer_t *w, size_t align, size_t n, uint16_t *offset)
{
    // Padding needed to reach the next multiple of align. For example, position 5 with align 4
    // gives (4 - 1) % 4 = 3 pad bytes, so the item starts at 8. Position 8 gives 0.
    const size_t pad = (align - aud_writer_position(&w->w) % align) % align;
    if (aud_writer_zeros(&w->w, pad) != AUD_SUCCESS)
        return false;
    // Space is checked before any item byte is written, so an item is never half-written. The pad
    // bytes above are already in place at this point.
    if (aud_writer_remaining(&w->w) < n) {
        (void)aud_writer_zeros(&w->w, n);  // fails, and the writer stays failed
        return false;
    }
    *offset = uint16_t(aud_writer_position(&w->w));
    return true;
}

// A reader over the body from offset on; INVALIDPARAMETER for a misaligned or
// out-of-range offset.
aud_error_t reader_at(cmm_body_view_t body, uint16_t offset, size_t align, aud_reader_t *r)
{
    // An offset equal to the size is rejected too, so every accepted offset has at least one byte
    // behind it.
    if (offset % align != 0 || offset >= body.size)
        return AUD_ERR_INVALIDPARAMETER;
    aud_reader_t whole = aud_reader_make(body.data, body.size);
    // The sub-reader ends at the end of the body, so any item that runs past the body fails inside
    // the reader.
    if (aud_reader_range(&whole, offset, body.size - offset, r) != AUD_SUCCESS)
        return AUD_ERR_INVALIDPARAMETER;
    return AUD_SUCCESS;
}

}  // namespace

void cmm_body_writer_init(cmm_body_writer_t *w, size_t limit)
{
    // A larger limit is clamped to the buffer. For example, a limit of 2000 writes at most 1432
    // bytes.
    w->w = aud_writer_make(w->data, limit < CMM_BODY_MAX ? limit : CMM_BODY_MAX);
}

size_t cmm_body_size(const cmm_body_writer_t *w) { return aud_writer_position(&w->w); }

aud_error_t cmm_body_error(const cmm_body_writer_t *w) { return w->w.error; }

aud_error_t cmm_body_add_array(cmm_body_writer_t *w, uint16_t count, uint16_t *offset)
{
    uint16_t at;
    // An array is a be16 count followed by count be16 elements. A count of 3 reserves 2 + 6 = 8
    // bytes.
    if (!reserve(w, 2, 2 + size_t(count) * 2, &at))
        return cmm_body_error(w);
    (void)aud_writer_be16(&w->w, count);
    (void)aud_writer_zeros(&w->w, size_t(count) * 2);
    *offset = at;
    return AUD_SUCCESS;
}

aud_error_t cmm_body_set_element(cmm_body_writer_t *w, uint16_t array, uint16_t index,
                                 uint16_t value)
{
    if (aud_error_t e = cmm_body_error(w))
        return e;
    // The count is read back through the reader, as for a received body.
    uint16_t count, unused;
    // The view covers only the bytes written so far, so the array must already have been added.
    const cmm_body_view_t built{w->data, cmm_body_size(w)};
    // Passing max 0 validates the array and fetches its count without copying any elements. An
    // index at or past the count is refused.
    if (cmm_body_read_array(built, array, &count, &unused, 0) != AUD_SUCCESS || index >= count)
        return AUD_ERR_INVALIDPARAMETER;
    // Element index sits after the 2-byte count. For example, an array at 8 with index 1 writes at
    // 8 + 2 + 2 = 12.
    return aud_writer_be16_at(&w->w, size_t(array) + 2 + size_t(index) * 2, value);
}

aud_error_t cmm_body_add_text(cmm_body_writer_t *w, const char *text, uint16_t *offset)
{
    // A null text is written like an empty one.
    const size_t len = text ? std::strlen(text) : 0;
    // The NUL, and one more when needed to keep the item's length even.
    const size_t item = (len + 1 + 1) & ~size_t(1);
    uint16_t at;
    if (!reserve(w, 2, item, &at))
        return cmm_body_error(w);
    if (len)
        (void)aud_writer_bytes(&w->w, text, len);
    (void)aud_writer_zeros(&w->w, item - len);
    *offset = at;
    return AUD_SUCCESS;
}

aud_error_t cmm_body_add_wide_text(cmm_body_writer_t *w, const std::u16string &text,
                                   uint16_t *offset)
{
    uint16_t at;
    // Each UTF-16 unit is widened to one be32, plus a zero terminator. For example, "ab" takes 12
    // bytes.
    if (!reserve(w, 4, (text.size() + 1) * 4, &at))
        return cmm_body_error(w);
    for (char16_t c : text)
        (void)aud_writer_be32(&w->w, c);
    (void)aud_writer_be32(&w->w, 0);
    *offset = at;
    return AUD_SUCCESS;
}

aud_error_t cmm_body_add_u32(cmm_body_writer_t *w, uint32_t value, uint16_t *offset)
{
    uint16_t at;
    if (!reserve(w, 4, 4, &at))
        return cmm_body_error(w);
    (void)aud_writer_be32(&w->w, value);
    *offset = at;
    return AUD_SUCCESS;
}

aud_error_t cmm_body_add_bytes(cmm_body_writer_t *w, const void *bytes, size_t n,
                               uint16_t *offset)
{
    // An odd run gets one zero pad byte: 3 bytes take 4. With n of 0 the writer is still aligned
    // and an offset is returned.
    const size_t item = (n + 1) & ~size_t(1);
    uint16_t at;
    if (!reserve(w, 2, item, &at))
        return cmm_body_error(w);
    if (n)
        (void)aud_writer_bytes(&w->w, bytes, n);
    (void)aud_writer_zeros(&w->w, item - n);
    *offset = at;
    return AUD_SUCCESS;
}

aud_error_t cmm_body_read_array(cmm_body_view_t body, uint16_t offset, uint16_t *count,
                                uint16_t *elements, uint16_t max)
{
    aud_reader_t r;
    if (aud_error_t e = reader_at(body, offset, 2, &r))
        return e;
    uint16_t n;
    // The whole element list is checked to fit before the loop, so the reads inside it cannot
    // fail. Elements past max are read and dropped, but *count still reports all n.
    if (aud_reader_be16(&r, &n) != AUD_SUCCESS || aud_reader_remaining(&r) < size_t(n) * 2)
        return AUD_ERR_INVALIDPARAMETER;
    for (uint16_t i = 0; i < n; ++i) {
        uint16_t v;
        (void)aud_reader_be16(&r, &v);
        if (i < max)
            elements[i] = v;
    }
    *count = n;
    return AUD_SUCCESS;
}

aud_error_t cmm_body_read_array_min(cmm_body_view_t body, uint16_t offset, uint16_t min,
                                    uint16_t *count, uint16_t *elements, uint16_t max)
{
    if (aud_error_t e = cmm_body_read_array(body, offset, count, elements, max))
        return e;
    // An empty array gives NODATA even when min is 0.
    if (*count == 0 || *count < min)
        return AUD_ERR_NODATA;
    return AUD_SUCCESS;
}

aud_error_t cmm_body_read_text(cmm_body_view_t body, uint16_t offset, size_t max_chars,
                               std::string *out)
{
    aud_reader_t r;
    if (aud_error_t e = reader_at(body, offset, 2, &r))
        return e;
    out->clear();
    // Characters past max_chars are skipped, not stored, but the NUL must still lie inside the
    // body. Otherwise the result is INVALIDPARAMETER.
    for (;;) {
        uint8_t c;
        if (aud_reader_u8(&r, &c) != AUD_SUCCESS)
            return AUD_ERR_INVALIDPARAMETER;
        if (c == 0)
            return AUD_SUCCESS;
        if (out->size() < max_chars)
            out->push_back(char(c));
    }
}

aud_error_t cmm_body_read_wide_text(cmm_body_view_t body, uint16_t offset, size_t max_chars,
                                    std::u16string *out)
{
    aud_reader_t r;
    if (aud_error_t e = reader_at(body, offset, 4, &r))
        return e;
    out->clear();
    for (;;) {
        uint32_t c;
        if (aud_reader_be32(&r, &c) != AUD_SUCCESS)
            return AUD_ERR_INVALIDPARAMETER;
        if (c == 0)
            return AUD_SUCCESS;
        if (out->size() < max_chars)
            out->push_back(c > 0xffff ? u'\ufffd' : char16_t(c));
    }
}

aud_error_t cmm_body_read_u32(cmm_body_view_t body, uint16_t offset, uint32_t *value)
{
    aud_reader_t r;
    if (aud_error_t e = reader_at(body, offset, 4, &r))
        return e;
    // Fails when fewer than 4 bytes follow the offset.
    return aud_reader_be32(&r, value) == AUD_SUCCESS ? AUD_SUCCESS : AUD_ERR_INVALIDPARAMETER;
}

aud_error_t cmm_body_read_bytes(cmm_body_view_t body, uint16_t offset, size_t n, void *out)
{
    aud_reader_t r;
    // A byte run stores no length; the caller supplies n, and the run only has to be 2-aligned.
    if (aud_error_t e = reader_at(body, offset, 2, &r))
        return e;
    return aud_reader_bytes(&r, out, n) == AUD_SUCCESS ? AUD_SUCCESS : AUD_ERR_INVALIDPARAMETER;
}
