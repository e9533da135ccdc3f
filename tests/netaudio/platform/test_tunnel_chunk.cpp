// The tunnel's operation chunk framing: the lengths a builder may be given,
// and the exact consumption the parser insists on.
#include <gtest/gtest.h>
#include <cstdint>
#include <vector>

#include "netaudio/platform/aud_tunnel_chunk.h"

namespace {

TEST(AudTunnelChunkTest, WriteChecksEveryLengthBeforeWriting)
{
    const uint8_t body[6] = {0x12, 0x34, 0x00, 0x00, 0xaa, 0xbb};
    // static keeps the 65537-byte array off the stack. Its contents do not matter here, only the
    // lengths.
    static uint8_t params[0x10001];
    // The size is 16 bytes before the params (the 8 + 8 of the first row) plus the params padded
    // to 4. 16 + 3 = 19 pads to 20. 16 + 65516 = 65532 (0xFFFC) needs no padding. 16 + 65519 =
    // 65535 pads to 65536, which no longer fits the 16-bit length.
    struct Case {
        const char *what;
        size_t cap, body_len, params_len;
        aud_error_t expected;
        size_t len;
    } cases[] = {
        {"fits exactly", 8 + 8 + 4, 6, 3, AUD_SUCCESS, 20},
        {"one byte short", 8 + 8 + 4 - 1, 6, 3, AUD_ERR_MSGSIZE, 0},
        {"largest chunk", 0xFFFF, 6, 0xFFFF - 16 - 3, AUD_SUCCESS, 0xFFFC},
        {"params padded past 0xFFFF", 0x20000, 6, 0xFFFF - 16, AUD_ERR_MSGSIZE, 0},
        {"params over 0xFFFF", 0x20000, 6, 0x10001, AUD_ERR_MSGSIZE, 0},
    };
    std::vector<uint8_t> buf(0x20000);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        size_t len = 0;
        // A rejected write must leave len at 0.
        EXPECT_EQ(aud_tunnel_chunk_write(buf.data(), c.cap, 0x2004, body, c.body_len, params,
                                         c.params_len, &len),
                  c.expected);
        EXPECT_EQ(len, c.len);
    }
    size_t len = 0;
    // Null params with a nonzero length are refused, even though the buffer is large enough.
    EXPECT_EQ(aud_tunnel_chunk_write(buf.data(), buf.size(), 0x2004, body, 6, nullptr, 1, &len),
              AUD_ERR_INVALIDPARAMETER);
}

TEST(AudTunnelChunkTest, ParseReadsBackWhatWasWrittenAndNothingElse)
{
    const uint8_t body[6] = {0x12, 0x34, 0x00, 0x05, 0xaa, 0xbb};
    const uint8_t params[3] = {1, 2, 3};
    uint8_t buf[64];
    size_t len = 0;
    ASSERT_EQ(aud_tunnel_chunk_write(buf, sizeof buf, 0x200B, body, 6, params, 3, &len),
              AUD_SUCCESS);
    ASSERT_EQ(len, 20u);

    aud_tunnel_chunk_t c;
    // Parsing returns pointers into buf, not copies, as the comparisons with buf + 12 and buf + 16
    // show.
    ASSERT_EQ(aud_tunnel_chunk_parse(buf, len, &c), AUD_SUCCESS);
    EXPECT_EQ(c.opcode, 0x200B);
    // The first four body bytes become the request id 0x1234 and the status 5, leaving body_len 6
    // - 4 = 2. The body ends at 14 and is padded to 16, where the params begin.
    EXPECT_EQ(c.request_id, 0x1234);
    EXPECT_EQ(c.status, 5);
    EXPECT_EQ(c.body, buf + 12);
    EXPECT_EQ(c.body_len, 2u);
    EXPECT_EQ(c.params, buf + 16);
    EXPECT_EQ(c.params_len, 3u);
    EXPECT_EQ(buf[19], 0); // padding

    // One byte more or less than the chunk length says.
    EXPECT_EQ(aud_tunnel_chunk_parse(buf, len - 1, &c), AUD_ERR_INVALIDDATA);
    // buf[1] holds the low byte of the chunk length, 20 here.
    buf[1] = 21;
    EXPECT_EQ(aud_tunnel_chunk_parse(buf, len + 1, &c), AUD_ERR_INVALIDDATA);
    // The byte is restored so that the next case changes only the body length.
    buf[1] = 20;
    // A body without room for request id and status.
    buf[5] = 3;
    EXPECT_EQ(aud_tunnel_chunk_parse(buf, len, &c), AUD_ERR_INVALIDDATA);
}

} // namespace
