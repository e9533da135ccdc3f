// The bounds-checked byte reader and writer.
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "netaudio/platform/aud_bytes.h"

namespace {

// Nine bytes, so a be64 read takes the first eight and leaves one byte for the skip and end
// checks.
const uint8_t kData[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
// Room for every row of the short-read table below.
const uint8_t kLong[16] = {};

// Each read advances the position: u8 reads offset 0, be16 reads 1 to 2 as 0x0203, le16 reads 3 to
// 4 as 0x0504, and he16 reads 5 to 6 in host order. That leaves the position at 7 with 2 bytes
// remaining.
TEST(AudBytesTest, ReadsInEveryByteOrder)
{
    aud_reader_t r = aud_reader_make(kData, sizeof(kData));
    uint8_t u8 = 0;
    uint16_t be16 = 0, le16 = 0, he16 = 0;
    uint32_t be32 = 0;
    ASSERT_EQ(aud_reader_u8(&r, &u8), AUD_SUCCESS);
    ASSERT_EQ(aud_reader_be16(&r, &be16), AUD_SUCCESS);
    ASSERT_EQ(aud_reader_le16(&r, &le16), AUD_SUCCESS);
    ASSERT_EQ(aud_reader_he16(&r, &he16), AUD_SUCCESS);
    EXPECT_EQ(u8, 0x01);
    EXPECT_EQ(be16, 0x0203);
    EXPECT_EQ(le16, 0x0504);
    // The host-order expectation is built with memcpy, so the check holds on either endianness.
    uint16_t host;
    memcpy(&host, kData + 5, 2);
    EXPECT_EQ(he16, host);
    EXPECT_EQ(aud_reader_position(&r), 7u);
    EXPECT_EQ(aud_reader_remaining(&r), 2u);

    // Fresh readers start again at offset 0. Here be32 of bytes 1 to 4 gives 0x01020304, and the
    // le32 that follows, over bytes 5 to 8, gives 0x08070605.
    aud_reader_t r32 = aud_reader_make(kData, sizeof(kData));
    uint32_t le32 = 0, he32 = 0;
    uint64_t be64 = 0;
    ASSERT_EQ(aud_reader_be32(&r32, &be32), AUD_SUCCESS);
    ASSERT_EQ(aud_reader_le32(&r32, &le32), AUD_SUCCESS);
    EXPECT_EQ(be32, 0x01020304u);
    EXPECT_EQ(le32, 0x08070605u);
    aud_reader_t r64 = aud_reader_make(kData, sizeof(kData));
    ASSERT_EQ(aud_reader_be64(&r64, &be64), AUD_SUCCESS);
    EXPECT_EQ(be64, 0x0102030405060708ull);
    // After the be64, one byte is left. Skipping it makes expect_end succeed, because expect_end
    // needs zero bytes remaining.
    ASSERT_EQ(aud_reader_skip(&r64, 1), AUD_SUCCESS);
    EXPECT_EQ(aud_reader_expect_end(&r64), AUD_SUCCESS);
    // A reader over exactly four bytes, so he32 consumes all of it.
    aud_reader_t rh = aud_reader_make(kData, 4);
    ASSERT_EQ(aud_reader_he32(&rh, &he32), AUD_SUCCESS);
    uint32_t host32;
    memcpy(&host32, kData, 4);
    EXPECT_EQ(he32, host32);
}

// Each row: bytes available before the read, the read, and whether it fits.
TEST(AudBytesTest, ShortReadsFailAndStayFailed)
{
    // Each read is a captureless lambda converted to a function pointer, which keeps the table
    // plain data.
    struct Case {
        const char *what;
        size_t available;
        aud_error_t (*read)(aud_reader_t *);
        bool fits;
    } cases[] = {
        {"u8 of 0", 0, [](aud_reader_t *r) { uint8_t v; return aud_reader_u8(r, &v); }, false},
        {"be16 of 1", 1, [](aud_reader_t *r) { uint16_t v; return aud_reader_be16(r, &v); }, false},
        {"le32 of 3", 3, [](aud_reader_t *r) { uint32_t v; return aud_reader_le32(r, &v); }, false},
        {"be32 of 4", 4, [](aud_reader_t *r) { uint32_t v; return aud_reader_be32(r, &v); }, true},
        {"be64 of 7", 7, [](aud_reader_t *r) { uint64_t v; return aud_reader_be64(r, &v); }, false},
        {"skip huge", 9, [](aud_reader_t *r) { return aud_reader_skip(r, SIZE_MAX); }, false},
        {"skip huge-1", 9, [](aud_reader_t *r) { return aud_reader_skip(r, SIZE_MAX - 1); }, false},
        {"bytes 9 of 9", 9, [](aud_reader_t *r) { uint8_t b[9]; return aud_reader_bytes(r, b, 9); }, true},
        {"bytes 10 of 9", 9, [](aud_reader_t *r) { uint8_t b[10]; return aud_reader_bytes(r, b, 10); }, false},
        {"sub 5 of 4", 4, [](aud_reader_t *r) { aud_reader_t s; return aud_reader_sub(r, 5, &s); }, false},
    };
    // The SIZE_MAX and SIZE_MAX - 1 skips start from position 1, where adding them overflows or
    // reaches the top of size_t, so both rows probe the bounds arithmetic and not just the byte
    // count.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Start one byte in so that the position is not zero.
        aud_reader_t r = aud_reader_make(kLong, c.available + 1);
        // The reader spans available + 1 bytes, so after this skip exactly available bytes remain.
        // For example, "be64 of 7" builds an 8-byte reader with 7 bytes left, one short of the
        // read.
        ASSERT_EQ(aud_reader_skip(&r, 1), AUD_SUCCESS);
        const aud_error_t rc = c.read(&r);
        // Rows that fit check only the return code.
        if (c.fits) {
            EXPECT_EQ(rc, AUD_SUCCESS);
            continue;
        }
        // A short read returns invalid data and keeps the position at 1, yet remaining drops to 0:
        // the reader is latched as failed and refuses every later read.
        EXPECT_EQ(rc, AUD_ERR_INVALIDDATA);
        EXPECT_TRUE(aud_reader_failed(&r));
        EXPECT_EQ(aud_reader_position(&r), 1u);
        EXPECT_EQ(aud_reader_remaining(&r), 0u);
        // The 0xAA sentinel checks that a failed reader leaves its output untouched.
        uint8_t v = 0xAA;
        EXPECT_EQ(aud_reader_u8(&r, &v), AUD_ERR_INVALIDDATA); // still failed
        EXPECT_EQ(v, 0xAA);
    }
}

// A length-prefixed item: be16 reads 3, and sub carves the next 3 bytes ("abc") into item while
// moving r past them, which leaves only 0x7F in r.
TEST(AudBytesTest, SubReadersAndRanges)
{
    const uint8_t msg[] = {0x00, 0x03, 'a', 'b', 'c', 0x7F};
    aud_reader_t r = aud_reader_make(msg, sizeof(msg));
    uint16_t len = 0;
    aud_reader_t item;
    ASSERT_EQ(aud_reader_be16(&r, &len), AUD_SUCCESS);
    ASSERT_EQ(aud_reader_sub(&r, len, &item), AUD_SUCCESS);
    EXPECT_EQ(aud_reader_remaining(&item), 3u);
    // Skipping 2 of the 3 bytes leaves "c" unread in item.
    ASSERT_EQ(aud_reader_skip(&item, 2), AUD_SUCCESS);
    // Consume exactly: a byte left over is invalid data.
    EXPECT_EQ(aud_reader_expect_end(&item), AUD_ERR_INVALIDDATA);
    EXPECT_EQ(aud_reader_remaining(&r), 1u);

    // range takes an offset from the start of r's data plus a length. Offset 2 with length 3 is
    // "abc" although r sits at position 5. Offset 4 with length 3 would end at 7, past the 6-byte
    // message, and the SIZE_MAX rows would overflow offset plus length. All three fail without
    // moving r.
    aud_reader_t range;
    EXPECT_EQ(aud_reader_range(&r, 2, 3, &range), AUD_SUCCESS);
    const uint8_t *view = nullptr;
    // view yields a pointer to the next 3 bytes of range, checked here as a string.
    ASSERT_EQ(aud_reader_view(&range, 3, &view), AUD_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(view), 3), "abc");
    EXPECT_EQ(aud_reader_range(&r, 4, 3, &range), AUD_ERR_INVALIDDATA);
    EXPECT_EQ(aud_reader_range(&r, SIZE_MAX, 2, &range), AUD_ERR_INVALIDDATA);
    EXPECT_EQ(aud_reader_range(&r, 2, SIZE_MAX, &range), AUD_ERR_INVALIDDATA);
    EXPECT_FALSE(aud_reader_failed(&r)); // range checks do not move or fail r
}

// text_field consumes exactly field bytes and copies the text up to the first NUL into an out
// buffer of out_size bytes. In the last row a leading NUL gives an empty string, which fits even a
// 1-byte out. In the fourth row "long name" needs 10 bytes with its NUL, but out holds only 5.
TEST(AudBytesTest, TextsInFieldsAndToTheEnd)
{
    struct Case {
        std::string bytes;
        size_t field;
        size_t out_size;
        aud_error_t rc;
        const char *text;
    } cases[] = {
        {std::string("name\0\0\0\0", 8), 8, 33, AUD_SUCCESS, "name"},
        {std::string("12345678", 8), 8, 33, AUD_ERR_INVALIDDATA, ""}, // no NUL in the field
        {std::string("name\0", 5), 8, 33, AUD_ERR_INVALIDDATA, ""},    // field longer than data
        {std::string("long name\0", 10), 10, 5, AUD_ERR_RANGE, ""},    // does not fit the output
        {std::string("\0xxxxxxx", 8), 8, 1, AUD_SUCCESS, ""},
    };
    for (const auto &c : cases) {
        aud_reader_t r = aud_reader_make(c.bytes.data(), c.bytes.size());
        char out[64];
        EXPECT_EQ(aud_reader_text_field(&r, c.field, out, c.out_size), c.rc) << c.bytes;
        // Every failing row expects out to hold an empty string, so the reader must write one on
        // failure rather than leave out unset.
        EXPECT_STREQ(out, c.text);
        if (c.rc == AUD_SUCCESS) {
            // On success the whole field is consumed, padding included: "name" plus four NULs
            // leaves the position at 8.
            EXPECT_EQ(aud_reader_position(&r), c.field);
        }
    }
    // aud_reader_text reads up to and including a NUL, or to the end of the data when no NUL
    // follows. Here it yields "one" and then "two", with nothing left.
    const std::string two("one\0two", 7);
    aud_reader_t r = aud_reader_make(two.data(), two.size());
    char out[8];
    ASSERT_EQ(aud_reader_text(&r, out, sizeof(out)), AUD_SUCCESS);
    EXPECT_STREQ(out, "one");
    ASSERT_EQ(aud_reader_text(&r, out, sizeof(out)), AUD_SUCCESS); // up to the end
    EXPECT_STREQ(out, "two");
    EXPECT_EQ(aud_reader_remaining(&r), 0u);
}

TEST(AudBytesTest, WriterNeverWritesPastItsBuffer)
{
    uint8_t buf[12];
    memset(buf, 0xEE, sizeof(buf));
    aud_writer_t w = aud_writer_make(buf, 10); // the last two bytes are a guard
    ASSERT_EQ(aud_writer_be16(&w, 0x0102), AUD_SUCCESS);
    ASSERT_EQ(aud_writer_le16(&w, 0x0304), AUD_SUCCESS);
    ASSERT_EQ(aud_writer_be32(&w, 0x05060708), AUD_SUCCESS);
    EXPECT_EQ(aud_writer_remaining(&w), 2u);
    // After 8 bytes in a 10-byte writer, a be32 needs 4 bytes but only 2 remain. The write fails
    // as a whole, and the writer is latched as failed with its position still at 8.
    EXPECT_EQ(aud_writer_be32(&w, 0xFFFFFFFF), AUD_ERR_MSGSIZE);
    EXPECT_TRUE(aud_writer_failed(&w));
    EXPECT_EQ(aud_writer_u8(&w, 1), AUD_ERR_MSGSIZE); // stays failed
    EXPECT_EQ(aud_writer_position(&w), 8u);
    // Bytes 8 and 9 are inside the writer's 10 bytes but still hold 0xEE, which shows the failed
    // be32 wrote no partial bytes.
    const uint8_t expected[] = {0x01, 0x02, 0x04, 0x03, 0x05, 0x06, 0x07, 0x08, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(memcmp(buf, expected, sizeof(buf)), 0);

    // Each row builds a writer limited to room bytes of a 16-byte area. Whatever the result, no
    // byte at or past room may change. A text field of 8 needs one byte for its NUL, so 8 letters
    // fail. A text of "abc" needs 4 bytes with its NUL, so 3 bytes of room is too small.
    struct Case {
        const char *what;
        size_t room;
        aud_error_t (*write)(aud_writer_t *);
        aud_error_t rc;
    } cases[] = {
        {"be64 in 8", 8, [](aud_writer_t *w) { return aud_writer_be64(w, 1); }, AUD_SUCCESS},
        {"be64 in 7", 7, [](aud_writer_t *w) { return aud_writer_be64(w, 1); }, AUD_ERR_MSGSIZE},
        {"zeros huge", 7, [](aud_writer_t *w) { return aud_writer_zeros(w, SIZE_MAX); }, AUD_ERR_MSGSIZE},
        {"text field fits", 8, [](aud_writer_t *w) { return aud_writer_text_field(w, "abcdefg", 8); }, AUD_SUCCESS},
        {"text field no NUL room", 8, [](aud_writer_t *w) { return aud_writer_text_field(w, "abcdefgh", 8); }, AUD_ERR_RANGE},
        {"text needs its NUL", 3, [](aud_writer_t *w) { return aud_writer_text(w, "abc"); }, AUD_ERR_MSGSIZE},
        {"he32", 4, [](aud_writer_t *w) { return aud_writer_he32(w, 7); }, AUD_SUCCESS},
    };
    for (const auto &c : cases) {
        uint8_t area[16];
        memset(area, 0xEE, sizeof(area));
        aud_writer_t cw = aud_writer_make(area, c.room);
        EXPECT_EQ(c.write(&cw), c.rc) << c.what;
        for (size_t i = c.room; i < sizeof(area); ++i)
            EXPECT_EQ(area[i], 0xEE) << c.what << " wrote past the end";
    }
}

// The length slot is written as zero first and patched at the end, once the total is known: 2 + 2
// + 4 + 8 + 8 + 2 = 26 bytes, where "x" with its NUL takes the last 2.
TEST(AudBytesTest, WriterRoundTripsThroughTheReader)
{
    uint8_t buf[64];
    aud_writer_t w = aud_writer_make(buf, sizeof(buf));
    aud_writer_be16(&w, 0); // total length, filled in last
    aud_writer_he16(&w, 0xBEEF);
    aud_writer_le32(&w, 0xCAFEF00D);
    aud_writer_be64(&w, 0x1122334455667788ull);
    aud_writer_text_field(&w, "rack", 8);
    aud_writer_text(&w, "x");
    ASSERT_FALSE(aud_writer_failed(&w));
    // be16_at writes at an absolute offset without moving the position.
    ASSERT_EQ(aud_writer_be16_at(&w, 0, static_cast<uint16_t>(aud_writer_position(&w))), AUD_SUCCESS);
    // At position - 1 a 2-byte value would run past the written bytes, so the call is refused as
    // an invalid parameter rather than a size error.
    EXPECT_EQ(aud_writer_be16_at(&w, aud_writer_position(&w) - 1, 1), AUD_ERR_INVALIDPARAMETER);

    aud_reader_t r = aud_reader_make(buf, aud_writer_position(&w));
    uint16_t total = 0, he = 0;
    uint32_t le = 0;
    uint64_t be = 0;
    // name holds the 8-byte field plus a NUL, and x holds "x" and its NUL.
    char name[9], x[2];
    aud_reader_be16(&r, &total);
    aud_reader_he16(&r, &he);
    aud_reader_le32(&r, &le);
    aud_reader_be64(&r, &be);
    aud_reader_text_field(&r, 8, name, sizeof(name));
    aud_reader_text(&r, x, sizeof(x));
    ASSERT_EQ(aud_reader_expect_end(&r), AUD_SUCCESS);
    EXPECT_EQ(total, aud_writer_position(&w));
    EXPECT_EQ(he, 0xBEEF);
    EXPECT_EQ(le, 0xCAFEF00Du);
    EXPECT_EQ(be, 0x1122334455667788ull);
    EXPECT_STREQ(name, "rack");
    EXPECT_STREQ(x, "x");
}

} // namespace
