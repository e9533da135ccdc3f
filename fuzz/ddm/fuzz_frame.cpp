// The frame reader of the Domain Manager's control connection, set up as the
// connection sets it up, takes the server's byte stream in pieces of any size.
// The first input byte chooses the piece size; the frames delivered must be
// the same whatever the pieces, never above the cap, and each must encode back
// to the bytes it came from. A reader that failed stays failed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "netaudio/ddm/ddm_frame.h"
#include "netaudio/platform/aud_bytes.h"

namespace {

using Frames = std::vector<std::vector<uint8_t>>; // re-encoded

bool collect(void *user, uint32_t type, const uint8_t *payload, size_t length)
{
    if (length > DDM_FRAME_MAX_LENGTH)
        abort();
    std::vector<uint8_t> again;
    if (ddm_frame_encode(DDM_FRAME_SYNC_SERVER, type, payload, length, &again) != AUD_SUCCESS)
        abort();
    static_cast<Frames *>(user)->push_back(std::move(again));
    return true;
}

aud_error_t run(aud_reader_t stream, size_t piece, Frames *out, ddm_frame_reader_t *reader)
{
    ddm_frame_reader_init(reader, DDM_FRAME_SYNC_SERVER, DDM_FRAME_MAX_LENGTH);
    aud_error_t err = AUD_SUCCESS;
    while (err == AUD_SUCCESS && aud_reader_remaining(&stream) > 0) {
        const size_t n = aud_reader_remaining(&stream) < piece ? aud_reader_remaining(&stream) : piece;
        const uint8_t *bytes = nullptr;
        if (aud_reader_view(&stream, n, &bytes) != AUD_SUCCESS)
            abort();
        err = ddm_frame_reader_feed(reader, bytes, n, collect, out);
    }
    return err;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    aud_reader_t in = aud_reader_make(data, size);
    uint8_t first = 0;
    if (aud_reader_u8(&in, &first) != AUD_SUCCESS)
        return 0;
    const size_t piece = 1 + first % 64;
    const size_t stream_size = aud_reader_remaining(&in);
    Frames whole, pieces;
    ddm_frame_reader_t r1, r2;
    const aud_error_t e1 = run(in, stream_size ? stream_size : 1, &whole, &r1);
    const aud_error_t e2 = run(in, piece, &pieces, &r2);
    if (e1 != e2 || whole != pieces)
        abort();
    if (e1 == AUD_ERR_MSGSIZE && r1.bad_length <= DDM_FRAME_MAX_LENGTH)
        abort();
    if (e1 == AUD_ERR_INVALIDDATA && r1.bad_sync == DDM_FRAME_SYNC_SERVER)
        abort();
    if (e1 != AUD_SUCCESS) {
        aud_reader_t again = in;
        const uint8_t *bytes = nullptr;
        Frames late;
        if (aud_reader_view(&again, stream_size, &bytes) != AUD_SUCCESS ||
            ddm_frame_reader_feed(&r1, bytes, stream_size, collect, &late) != e1 || !late.empty())
            abort();
    }
    // The frames delivered are the start of the stream, byte for byte.
    aud_reader_t stream = in;
    for (const auto &f : whole) {
        const uint8_t *bytes = nullptr;
        if (aud_reader_view(&stream, f.size(), &bytes) != AUD_SUCCESS ||
            !std::equal(f.begin(), f.end(), bytes))
            abort();
    }
    if (e1 == AUD_SUCCESS && ddm_frame_reader_mid_frame(&r1) != (aud_reader_remaining(&stream) > 0))
        abort();
    return 0;
}
