/*
 * Turns an offset read from a message into a reader over the bytes from that offset to an upper
 * bound. Before slicing, it checks the bounds, the offset's range, a minimum size and an
 * alignment, and logs a warning for each rejection. The text variant uses it with size 1 and no
 * alignment, then reads a string from the resulting item.
 */
#include "netaudio/platform/aud_offset.h"

namespace {

const char kTag[] = "dgcp_offset_resolve_sized";

} // namespace

// Example: message size 100, offset 40, bounds 8..200, minimum size 4, alignment 4. The upper
// bound is clamped to 100, max_size is 60, and 40 % 4 is 0, so the item spans bytes 40..99.
aud_error_t dgcp_offset_resolve_sized(aud_log_t *log, const aud_reader_t *msg, size_t offset,
                                      size_t lower, size_t upper, size_t min_size,
                                      size_t alignment, aud_reader_t *item)
{
    if (!msg || !item)
        return AUD_ERR_INVALIDPARAMETER;
    *item = aud_reader_t{nullptr, 0, 0, AUD_ERR_INVALIDDATA};
    if (msg->error != AUD_SUCCESS)
        return msg->error;
    // Offset 0 means the field is absent: NOTFOUND, with no warning.
    if (offset == 0) {
        item->error = AUD_ERR_NOTFOUND;
        return AUD_ERR_NOTFOUND;
    }
    if (upper > msg->size)
        upper = msg->size;
    if (upper < lower) {
        aud_log(log, AUD_LOG_WARNING, "%s: upper bound %u < lower bound %u\n", kTag,
                unsigned(upper), unsigned(lower));
        return AUD_ERR_INVALIDDATA;
    }
    // An offset equal to upper is rejected, so max_size is at least 1.
    if (offset < lower || offset >= upper) {
        aud_log(log, AUD_LOG_WARNING, "%s: offset %u not in range %u .. %u\n", kTag,
                unsigned(offset), unsigned(lower), unsigned(upper));
        return AUD_ERR_INVALIDDATA;
    }
    const size_t max_size = upper - offset;
    if (max_size < min_size) {
        aud_log(log, AUD_LOG_WARNING, "%s: max size %u < min size %u\n", kTag,
                unsigned(max_size), unsigned(min_size));
        return AUD_ERR_INVALIDDATA;
    }
    if (alignment > 1 && offset % alignment != 0) {
        aud_log(log, AUD_LOG_WARNING, "%s: offset %u mismatched alignment %u (%x)\n", kTag,
                unsigned(offset), unsigned(alignment), unsigned(offset % alignment));
        return AUD_ERR_INVALIDDATA;
    }
    // The message is copied so the const input is never passed to aud_reader_range.
    aud_reader_t whole = *msg;
    return aud_reader_range(&whole, offset, max_size, item);
}

aud_error_t dgcp_offset_resolve_text(aud_log_t *log, const aud_reader_t *msg, size_t offset,
                                     size_t lower, size_t upper, char *out, size_t out_size)
{
    if (!out || out_size == 0)
        return AUD_ERR_INVALIDPARAMETER;
    // Cleared first, so any failure leaves an empty string.
    out[0] = '\0';
    aud_reader_t item;
    aud_error_t rc = dgcp_offset_resolve_sized(log, msg, offset, lower, upper, 1, 1, &item);
    if (rc != AUD_SUCCESS)
        return rc;
    // The text must end inside the item: a field as long as the item.
    return aud_reader_text_field(&item, item.size, out, out_size);
}
