/*
 * Encodes control-connection frames and reassembles them from a byte stream. ddm_frame_encode
 * appends a header and payload to a caller's buffer. ddm_frame_reader_feed keeps a partial header,
 * a partial payload and a sticky error in the reader between calls, so one reader must be fed its
 * stream's pieces in order. ddm_frame_reader_init resets all of that, including the buffered bytes
 * and the error.
 */
#include "netaudio/ddm/ddm_frame.h"

#include <new>

#include "netaudio/platform/aud_bytes.h"

aud_error_t ddm_frame_header_decode(const uint8_t *data, size_t size, ddm_frame_header_t *out)
{
    if (!out || (!data && size))
        return AUD_ERR_INVALIDPARAMETER;
    aud_reader_t r = aud_reader_make(data, size);
    ddm_frame_header_t h{};
    (void)aud_reader_be32(&r, &h.sync);
    (void)aud_reader_be32(&r, &h.type);
    (void)aud_reader_be32(&r, &h.length);
    // Fewer than 12 bytes gives INVALIDDATA and leaves *out as it was; the sync word is not
    // checked here.
    if (aud_reader_failed(&r))
        return AUD_ERR_INVALIDDATA;
    *out = h;
    return AUD_SUCCESS;
}

aud_error_t ddm_frame_encode(uint32_t sync, uint32_t type, const void *payload, size_t length,
                             std::vector<uint8_t> *out)
{
    if (!out || (!payload && length))
        return AUD_ERR_INVALIDPARAMETER;
    // Checked before resizing, so an oversized payload leaves *out unchanged.
    if (length > DDM_FRAME_MAX_LENGTH)
        return AUD_ERR_MSGSIZE;
    try {
        const size_t start = out->size();
        // The frame goes after what *out already holds, so several frames can be collected in one
        // buffer.
        out->resize(start + DDM_FRAME_HEADER_SIZE + length);
        aud_writer_t w = aud_writer_make(out->data() + start, DDM_FRAME_HEADER_SIZE + length);
        (void)aud_writer_be32(&w, sync);
        (void)aud_writer_be32(&w, type);
        (void)aud_writer_be32(&w, static_cast<uint32_t>(length));
        (void)aud_writer_bytes(&w, payload, length);
        return aud_writer_failed(&w) ? AUD_ERR_MSGSIZE : AUD_SUCCESS;
    } catch (const std::bad_alloc &) {
        return AUD_ERR_NOMEMORY;
    }
}

void ddm_frame_reader_init(ddm_frame_reader_t *r, uint32_t expected_sync, uint32_t max_length)
{
    *r = ddm_frame_reader_t{};
    r->expected_sync = expected_sync;
    r->max_length = max_length;
}

bool ddm_frame_reader_mid_frame(const ddm_frame_reader_t *r)
{
    return r->header_fill > 0 || r->in_payload;
}

aud_error_t ddm_frame_reader_feed(ddm_frame_reader_t *r, const uint8_t *data, size_t size, ddm_frame_fn fn,
                                  void *user)
{
    if (!r || !fn || (!data && size))
        return AUD_ERR_INVALIDPARAMETER;
    // Errors are sticky: after a bad header the position in the stream is lost, so nothing more is
    // parsed.
    if (r->error != AUD_SUCCESS)
        return r->error;
    aud_reader_t in = aud_reader_make(data, size);
    while (aud_reader_remaining(&in) > 0) {
        if (!r->in_payload) {
            // A header may arrive split across pieces, and header_fill carries over the bytes
            // gathered so far: 5 bytes in one call and 7 in the next complete it.
            size_t take = DDM_FRAME_HEADER_SIZE - r->header_fill;
            if (aud_reader_remaining(&in) < take)
                take = aud_reader_remaining(&in);
            (void)aud_reader_bytes(&in, r->header + r->header_fill, take);
            r->header_fill += take;
            if (r->header_fill < DDM_FRAME_HEADER_SIZE)
                break;
            r->header_fill = 0;
            (void)ddm_frame_header_decode(r->header, sizeof r->header, &r->current);
            // Sync and length are checked before the resize, so a peer's length never drives an
            // allocation above max_length.
            if (r->current.sync != r->expected_sync) {
                r->bad_sync = r->current.sync;
                return r->error = AUD_ERR_INVALIDDATA;
            }
            if (r->current.length > r->max_length) {
                r->bad_length = r->current.length;
                return r->error = AUD_ERR_MSGSIZE;
            }
            try {
                r->payload.resize(r->current.length);
            } catch (const std::bad_alloc &) {
                return r->error = AUD_ERR_NOMEMORY;
            }
            r->payload_fill = 0;
            r->in_payload = true;
        }
        // A zero-length frame takes no bytes and is delivered at once.
        size_t take = r->current.length - r->payload_fill;
        if (aud_reader_remaining(&in) < take)
            take = aud_reader_remaining(&in);
        if (take > 0)
            (void)aud_reader_bytes(&in, r->payload.data() + r->payload_fill, take);
        r->payload_fill += take;
        if (r->payload_fill < r->current.length)
            break;
        r->in_payload = false;
        // The reader keeps ownership of payload, so fn must copy whatever it keeps, since the next
        // frame reuses or frees the buffer.
        const bool go_on = fn(user, r->current.type, r->payload.data(), r->current.length);
        // Keep a buffer for ordinary frames only; a rare large one gives its memory back.
        if (r->payload.capacity() > 65536)
            std::vector<uint8_t>().swap(r->payload);
        // Stopping leaves the rest of this piece unread, with the reader at a frame boundary
        // rather than failed.
        if (!go_on)
            return AUD_SUCCESS;
    }
    return AUD_SUCCESS;
}
