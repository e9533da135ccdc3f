// ConMon head builder, head accessors and status-body accessors.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "netaudio/conmon/conmon_message.h"

namespace {

// The head is 24 bytes, so a 1448-byte body gives a total of 1472, which fits the 1500-byte
// buffer. 1449 is refused, so 1448 is the largest body the builder accepts. The type 0xFFFF lands
// at offsets 0..1, the big-endian total length at 2..3, and the vendor id at 16..23.
TEST(ConmonMessageBuild, BodyLimitAndLayout)
{
    // Static, so the body is all zeros; only its length matters here.
    static uint8_t body[1449];
    static uint8_t buf[1500];
    size_t written = 0;
    // Filling with 0xAA makes any byte the builder did not touch easy to see.
    std::memset(buf, 0xAA, sizeof buf);
    ASSERT_EQ(conmon_message_build(buf, sizeof buf, 0xFFFF, &CONMON_VENDOR_ID_KORVEL, body, 1448, &written),
              AUD_SUCCESS);
    EXPECT_EQ(written, 1472u);
    EXPECT_EQ(buf[0], 0xFF);
    EXPECT_EQ((buf[2] << 8) | buf[3], 1472);
    EXPECT_EQ(buf[4], 0xAA) << "offsets 4..15 are the server's to fill";
    EXPECT_EQ(buf[15], 0xAA);
    EXPECT_EQ(std::memcmp(buf + 16, "Korvel\0\0", 8), 0);

    // Refilled so that even a one-byte write before the refusal would show at buf[0].
    std::memset(buf, 0xAA, sizeof buf);
    EXPECT_EQ(conmon_message_build(buf, sizeof buf, 0xFFFF, &CONMON_VENDOR_ID_KORVEL, body, 1449, &written),
              AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(buf[0], 0xAA) << "nothing written on refusal";
}

TEST(ConmonMessageHead, AccessorsAndSource)
{
    uint8_t buf[40] = {};
    const uint8_t body[4] = {1, 2, 3, 4};
    size_t written = 0;
    ASSERT_EQ(conmon_message_build(buf, sizeof buf, 0x1234, &CONMON_VENDOR_ID_NETAUDIO, body, 4, &written),
              AUD_SUCCESS);
    // Eight device-id bytes and a 16-bit value; the text form expected below is the bytes in hex,
    // a slash, then the value in hex.
    const conmon_instance_id_t src = {{1, 2, 3, 4, 5, 6, 7, 8}, 0xBEEF};
    // set_source fills the seqnum and instance id in the head bytes that the build left alone.
    ASSERT_EQ(conmon_message_set_source(buf, written, 0x0102, &src), AUD_SUCCESS);
    conmon_message_head_t head;
    ASSERT_EQ(conmon_message_check(buf, written, &head), AUD_SUCCESS);
    EXPECT_EQ(conmon_message_head_get_type(&head), 0x1234);
    EXPECT_EQ(conmon_message_head_get_body_size(&head), 4);
    EXPECT_EQ(conmon_message_head_get_seqnum(&head), 0x0102);
    conmon_instance_id_t id;
    conmon_message_head_get_instance_id(&head, &id);
    EXPECT_TRUE(conmon_instance_id_equal(&id, &src));
    EXPECT_TRUE(conmon_vendor_id_equal(conmon_message_head_get_vendor_id(&head), &CONMON_VENDOR_ID_NETAUDIO));
    char text[CONMON_INSTANCE_ID_TEXT_SIZE];
    EXPECT_STREQ(conmon_instance_id_to_text(&id, text), "0102030405060708/beef");

    // 23 bytes is one short of a head; written - 1 is one byte shorter than the total_length the
    // head claims.
    EXPECT_EQ(conmon_message_check(buf, 23, nullptr), AUD_ERR_INVALIDDATA);
    EXPECT_EQ(conmon_message_check(buf, written - 1, nullptr), AUD_ERR_INVALIDDATA);
    buf[3] = 10; // total_length below a head
    EXPECT_EQ(conmon_message_check(buf, written, &head), AUD_ERR_INVALIDDATA);
    // Copying the raw bytes skips conmon_message_check, so the accessor sees total_length 10
    // itself. 10 - 24 must come out as 0, not as a wrapped unsigned value.
    std::memcpy(head.bytes, buf, 24);
    EXPECT_EQ(conmon_message_head_get_body_size(&head), 0) << "no wrap-around for a lying length";
}

// A status body of type 0x0011 with records whose flag words are given.
std::vector<uint8_t> status_body(uint16_t version, const std::vector<uint16_t> &flags, bool trailing, uint16_t tail)
{
    // Layout: a 12-byte header (version at 0..1, type low byte at 3, record count low byte at 9),
    // then 28 bytes per record with its flag word at 4..5, then an optional 6-byte trailer whose
    // last two bytes hold tail. Two records with a trailer give 12 + 56 + 6 = 74 bytes, with tail
    // at 72..73.
    std::vector<uint8_t> b(12 + 28 * flags.size() + (trailing ? 6 : 0), 0);
    b[0] = version >> 8;
    b[1] = version & 0xff;
    b[3] = 0x11;
    b[9] = static_cast<uint8_t>(flags.size());
    for (size_t i = 0; i < flags.size(); i++) {
        b[12 + 28 * i + 4] = flags[i] >> 8;
        b[12 + 28 * i + 5] = flags[i] & 0xff;
    }
    if (trailing) {
        b[b.size() - 2] = tail >> 8;
        b[b.size() - 1] = tail & 0xff;
    }
    return b;
}

TEST(StatusBody, RecordsAndTrailingValue)
{
    const struct {
        uint16_t version;
        bool trailing;
        uint16_t expect_tail;
    } rows[] = {{0x0601, true, 0}, {0x0602, true, 0x5A5A}, {0x0700, true, 0x5A5A}};
    for (const auto &r : rows) {
        auto b = status_body(r.version, {0x0001, 0x0000}, r.trailing, 0x5A5A);
        uint16_t v = 0xFFFF;
        ASSERT_EQ(conmon_status_body_get_trailing_value(b.data(), b.size(), &v), AUD_SUCCESS);
        EXPECT_EQ(v, r.expect_tail) << r.version;
        ASSERT_EQ(conmon_status_body_get_type(b.data(), b.size(), &v), AUD_SUCCESS);
        EXPECT_EQ(v, 0x0011);
        ASSERT_EQ(conmon_status_body_get_record_count(b.data(), b.size(), &v), AUD_SUCCESS);
        EXPECT_EQ(v, 2);
        conmon_status_record_t rec;
        ASSERT_EQ(conmon_status_body_get_record(b.data(), b.size(), 0, &rec), AUD_SUCCESS);
        EXPECT_EQ(rec.flags, 1);
        ASSERT_EQ(conmon_status_body_get_record(b.data(), b.size(), 1, &rec), AUD_SUCCESS);
        EXPECT_EQ(rec.flags, 0);
        // Asking one past a truthful count gives NOTFOUND; a count that overstates the buffer
        // gives INVALIDDATA in the next test.
        EXPECT_EQ(conmon_status_body_get_record(b.data(), b.size(), 2, &rec), AUD_ERR_NOTFOUND);
    }
}

TEST(StatusBody, CountsPastTheEndAreRefused)
{
    auto b = status_body(0x0602, {1, 1}, false, 0);
    // Two records with no trailer fill 68 bytes; a third would need 96.
    b[9] = 3; // claims three records, holds two
    conmon_status_record_t rec;
    uint16_t v;
    EXPECT_EQ(conmon_status_body_get_record(b.data(), b.size(), 2, &rec), AUD_ERR_INVALIDDATA);
    // The trailer sits after the claimed three records, so it too is past the end.
    EXPECT_EQ(conmon_status_body_get_trailing_value(b.data(), b.size(), &v), AUD_ERR_INVALIDDATA);
    // Three bytes cannot hold the type at 2..3, and nine bytes cannot hold the count that ends at
    // offset 9.
    EXPECT_EQ(conmon_status_body_get_type(b.data(), 3, &v), AUD_ERR_INVALIDDATA);
    EXPECT_EQ(conmon_status_body_get_record_count(b.data(), 9, &v), AUD_ERR_INVALIDDATA);
}

} // namespace
