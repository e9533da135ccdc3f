// Frames of the Domain Manager control connection: the encoder and the
// stream reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netaudio/ddm/ddm_frame.h"

namespace {

// The test's own frame bytes, apart from the encoder under test.
std::vector<uint8_t> frame_bytes(uint32_t sync, uint32_t type, const std::vector<uint8_t> &payload,
                                 uint32_t length_field)
{
    // Writes the sync, type and length field as three big-endian 32-bit words, a 12-byte header,
    // then the payload. The length is passed separately so a header can claim a length the payload
    // does not have.
    std::vector<uint8_t> out;
    for (uint32_t v : {sync, type, length_field})
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<uint8_t>(v >> shift));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::vector<uint8_t> server_frame(uint32_t type, const std::vector<uint8_t> &payload)
{
    // A well-formed frame from the server side, with the server's sync word and the true payload
    // length.
    return frame_bytes(DDM_FRAME_SYNC_SERVER, type, payload, static_cast<uint32_t>(payload.size()));
}

struct Frame {
    uint32_t type;
    std::vector<uint8_t> payload;
    bool operator==(const Frame &o) const { return type == o.type && payload == o.payload; }
};

// Collects delivered frames; on_frame returns false once stop_after frames are held, which asks
// the reader to stop.
struct Sink {
    std::vector<Frame> frames;
    size_t stop_after = SIZE_MAX;
    static bool on_frame(void *user, uint32_t type, const uint8_t *payload, size_t length)
    {
        auto *s = static_cast<Sink *>(user);
        s->frames.push_back({type, std::vector<uint8_t>(payload, payload + length)});
        return s->frames.size() < s->stop_after;
    }
};

// Bytes that differ from their neighbours, so a payload the reader shifts or cuts shows up as a
// mismatch.
std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}

TEST(DdmFrameTest, EncoderWritesTheHeaderBigEndian)
{
    std::vector<uint8_t> out;
    const uint8_t payload[] = {0, 0, 0, 0};
    ASSERT_EQ(ddm_frame_encode(DDM_FRAME_SYNC_CLIENT, 5, payload, sizeof payload, &out), AUD_SUCCESS);
    // The expected bytes come from frame_bytes rather than the encoder, so the header is checked
    // against a separate layout.
    EXPECT_EQ(out, frame_bytes(0xB91A3726, 5, {0, 0, 0, 0}, 4));
    ASSERT_EQ(ddm_frame_encode(DDM_FRAME_SYNC_CLIENT, 6, nullptr, 0, &out), AUD_SUCCESS);
    // Encoding appends to out: the first frame's 16 bytes plus a 12-byte header with no payload.
    EXPECT_EQ(out.size(), 16u + 12u); // appended
    std::vector<uint8_t> big(DDM_FRAME_MAX_LENGTH + 1);
    // One byte over DDM_FRAME_MAX_LENGTH is refused with MSGSIZE.
    EXPECT_EQ(ddm_frame_encode(DDM_FRAME_SYNC_CLIENT, 2, big.data(), big.size(), &out), AUD_ERR_MSGSIZE);
}

// The same stream cut into pieces of every size gives the same frames.
TEST(DdmFrameTest, StreamInPiecesOfAnySize)
{
    std::vector<uint8_t> stream;
    const std::vector<Frame> want = {
        {3, pattern(37)}, {6, {}}, {2, pattern(1)}, {6, {}}, {0xFFFFFFFF, pattern(300)}};
    for (const Frame &f : want) {
        const auto bytes = server_frame(f.type, f.payload);
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    // Piece sizes 11, 12 and 13 fall around the 12-byte header; 1 feeds a byte at a time, and the
    // last size feeds the whole stream at once. The frames include empty payloads and a type of
    // all ones.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{5}, size_t{11}, size_t{12}, size_t{13}, size_t{64}, stream.size()}) {
        ddm_frame_reader_t reader;
        ddm_frame_reader_init(&reader, DDM_FRAME_SYNC_SERVER, DDM_FRAME_MAX_LENGTH);
        Sink sink;
        for (size_t at = 0; at < stream.size(); at += piece) {
            const size_t n = std::min(piece, stream.size() - at);
            ASSERT_EQ(ddm_frame_reader_feed(&reader, stream.data() + at, n, Sink::on_frame, &sink), AUD_SUCCESS);
        }
        EXPECT_EQ(sink.frames, want) << "pieces of " << piece;
        // After the last complete frame, nothing is left part-read.
        EXPECT_FALSE(ddm_frame_reader_mid_frame(&reader));
    }
}

TEST(DdmFrameTest, MidFrameFromFirstByteToLast)
{
    ddm_frame_reader_t reader;
    ddm_frame_reader_init(&reader, DDM_FRAME_SYNC_SERVER, DDM_FRAME_MAX_LENGTH);
    Sink sink;
    const auto bytes = server_frame(3, pattern(4));
    EXPECT_FALSE(ddm_frame_reader_mid_frame(&reader));
    // After one header byte the reader is mid-frame. After 14 bytes it has the header and 2 of the
    // 4 payload bytes, and the last 2 bytes complete the frame.
    ASSERT_EQ(ddm_frame_reader_feed(&reader, bytes.data(), 1, Sink::on_frame, &sink), AUD_SUCCESS);
    EXPECT_TRUE(ddm_frame_reader_mid_frame(&reader));
    ASSERT_EQ(ddm_frame_reader_feed(&reader, bytes.data() + 1, 13, Sink::on_frame, &sink), AUD_SUCCESS);
    EXPECT_TRUE(ddm_frame_reader_mid_frame(&reader));
    ASSERT_EQ(ddm_frame_reader_feed(&reader, bytes.data() + 14, 2, Sink::on_frame, &sink), AUD_SUCCESS);
    EXPECT_FALSE(ddm_frame_reader_mid_frame(&reader));
    EXPECT_EQ(sink.frames.size(), 1u);
}

TEST(DdmFrameTest, BadHeadersFailTheReaderForGood)
{
    // A frame carrying the client's sync word is refused by a reader that expects the server's.
    // For the garbage case, its first four bytes are what bad_sync records.
    struct Case {
        const char *what;
        std::vector<uint8_t> header;
        aud_error_t want;
        uint32_t bad_sync;
        uint32_t bad_length;
    } cases[] = {
        {"the client's sync word", frame_bytes(DDM_FRAME_SYNC_CLIENT, 3, {}, 0), AUD_ERR_INVALIDDATA,
         DDM_FRAME_SYNC_CLIENT, 0},
        {"garbage", {'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '2', '0', '0'}, AUD_ERR_INVALIDDATA, 0x48545450,
         0},
        {"length one above the cap", frame_bytes(DDM_FRAME_SYNC_SERVER, 3, {}, DDM_FRAME_MAX_LENGTH + 1),
         AUD_ERR_MSGSIZE, 0, DDM_FRAME_MAX_LENGTH + 1},
        {"length near 4 GiB", frame_bytes(DDM_FRAME_SYNC_SERVER, 3, {}, 0xFFFFFFF0u), AUD_ERR_MSGSIZE, 0,
         0xFFFFFFF0u},
    };
    // A good empty frame comes before each bad header, to show that delivery happens before the
    // failure.
    for (const Case &c : cases) {
        ddm_frame_reader_t reader;
        ddm_frame_reader_init(&reader, DDM_FRAME_SYNC_SERVER, DDM_FRAME_MAX_LENGTH);
        Sink sink;
        // A good frame first: it is delivered before the bad header fails.
        auto stream = server_frame(6, {});
        stream.insert(stream.end(), c.header.begin(), c.header.end());
        EXPECT_EQ(ddm_frame_reader_feed(&reader, stream.data(), stream.size(), Sink::on_frame, &sink), c.want)
            << c.what;
        EXPECT_EQ(sink.frames.size(), 1u) << c.what;
        EXPECT_EQ(reader.bad_sync, c.bad_sync) << c.what;
        EXPECT_EQ(reader.bad_length, c.bad_length) << c.what;
        // No buffer is reserved for a frame whose header was refused.
        EXPECT_EQ(reader.payload.capacity(), 0u) << c.what << ": nothing allocated for the refused frame";
        // The failure lasts: a later well-formed frame returns the same error and is not
        // delivered.
        const auto next = server_frame(3, pattern(2));
        EXPECT_EQ(ddm_frame_reader_feed(&reader, next.data(), next.size(), Sink::on_frame, &sink), c.want)
            << c.what;
        EXPECT_EQ(sink.frames.size(), 1u) << c.what;
    }
}

TEST(DdmFrameTest, AFrameOfExactlyTheCapIsDelivered)
{
    ddm_frame_reader_t reader;
    ddm_frame_reader_init(&reader, DDM_FRAME_SYNC_SERVER, DDM_FRAME_MAX_LENGTH);
    Sink sink;
    // A payload of exactly the cap is delivered, and afterwards the reader's buffer is shrunk to
    // at most 64 KiB.
    const auto bytes = server_frame(2, pattern(DDM_FRAME_MAX_LENGTH));
    ASSERT_EQ(ddm_frame_reader_feed(&reader, bytes.data(), bytes.size(), Sink::on_frame, &sink), AUD_SUCCESS);
    ASSERT_EQ(sink.frames.size(), 1u);
    EXPECT_EQ(sink.frames[0].payload, pattern(DDM_FRAME_MAX_LENGTH));
    EXPECT_LE(reader.payload.capacity(), 65536u) << "a large frame's buffer is given back";
}

TEST(DdmFrameTest, ACallbackCanStopTheReader)
{
    ddm_frame_reader_t reader;
    ddm_frame_reader_init(&reader, DDM_FRAME_SYNC_SERVER, DDM_FRAME_MAX_LENGTH);
    Sink sink;
    sink.stop_after = 1;
    auto stream = server_frame(6, {});
    const auto second = server_frame(6, {});
    stream.insert(stream.end(), second.begin(), second.end());
    // on_frame returns false after the first frame, so the second is not delivered, while feed
    // still returns success.
    EXPECT_EQ(ddm_frame_reader_feed(&reader, stream.data(), stream.size(), Sink::on_frame, &sink), AUD_SUCCESS);
    EXPECT_EQ(sink.frames.size(), 1u);
}

} // namespace
