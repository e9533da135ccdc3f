// Request builders: sizes and layouts by version, checked byte by byte with
// the test's own reading, and each built request accepted by the validator.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "netaudio/conmon/conmon_local_proto.h"

namespace {

// Reads a 16-bit little-endian field at off; le32 combines two such reads with the low half first,
// and be16 reads the big-endian fields of the embedded message head. The test decodes with these
// rather than with the library, so a byte-order slip in a builder shows up here.
uint16_t le16(const uint8_t *p, size_t off) { return static_cast<uint16_t>(p[off] | (p[off + 1] << 8)); }
uint32_t le32(const uint8_t *p, size_t off) { return le16(p, off) | (uint32_t{le16(p, off + 2)} << 16); }
uint16_t be16(const uint8_t *p, size_t off) { return static_cast<uint16_t>((p[off] << 8) | p[off + 1]); }

// Each case gets a buffer of CL_MAX_MESSAGE_SIZE, so only the small-buffer test can meet a
// capacity refusal; size is filled by the builder through its last argument.
struct Built {
    uint8_t buf[CL_MAX_MESSAGE_SIZE];
    size_t size = 0;
};

// From 0x1400 the connect request is a fixed 44 bytes whatever the name length, with the keepalive
// at offset 42. Below that it is the 10-byte header, the name and its NUL: a 26-character name at
// 0x1300 gives 37, an empty name at 0x1000 gives 11, and a 42-character name is cut to 31
// characters for 42 bytes.
TEST(BuildConnect, LayoutByVersion)
{
    const struct {
        uint16_t version;
        const char *name;
        uint16_t keepalive;
        size_t size;
    } rows[] = {
        {0x1503, "conmon_netaudio_controller", 10, 44},
        {0x1400, "x", 0, 44},
        {0x1300, "conmon_netaudio_controller", 0, 10 + 26 + 1},
        {0x1000, "", 0, 11},
        {0x1300, "a_name_that_is_much_longer_than_thirty_one", 0, 10 + 31 + 1},
    };
    for (const auto &r : rows) {
        Built b;
        // Sequence number 7 is passed so that its place at offset 4 can be checked.
        ASSERT_EQ(cl_build_connect(b.buf, sizeof b.buf, r.version, 7, r.name, r.keepalive, &b.size), AUD_SUCCESS);
        EXPECT_EQ(b.size, r.size) << r.version << " " << r.name;
        EXPECT_EQ(le16(b.buf, 0), r.version);
        EXPECT_EQ(le16(b.buf, 2), r.size);
        EXPECT_EQ(le16(b.buf, 4), 7);
        // Opcode 0x0100 sits at offset 6, then status 0, the request class, at offset 8.
        EXPECT_EQ(le16(b.buf, 6), 0x0100);
        EXPECT_EQ(le16(b.buf, 8), 0);
        // Reading the name as a C string from offset 10 also checks the NUL that ends the cut
        // name.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(b.buf + 10)), std::string(r.name).substr(0, 31));
        // Versions below 0x1400 have no keepalive field, so it is only checked where the layout
        // has one.
        if (r.version >= 0x1400) {
            EXPECT_EQ(le16(b.buf, 42), r.keepalive);
        }
        // The validator returns 0 for an accepted message, so each built request must also pass
        // the receiving side's checks.
        EXPECT_EQ(cl_validate(b.buf, b.size), 0u);
    }
}

// From 0x1100 a port sits at offset 12 and the name starts at 14, so the size is 14 plus the name
// plus its NUL; at 0x1000 the name starts at 12. A 31-character name gives 14 + 31 + 1 = 46, and a
// 40-character one is cut to the same 46.
TEST(BuildSubscribe, NameIsCutTo31AndSizeFollowsIt)
{
    const struct {
        uint16_t version;
        std::string name;
        size_t size;
        size_t name_off;
    } rows[] = {
        {0x1503, std::string(31, 'a'), 46, 14},
        {0x1503, std::string(40, 'b'), 46, 14},
        {0x1100, "localhost", 15 + 9, 14},
        {0x1000, "localhost", 13 + 9, 12},
    };
    for (const auto &r : rows) {
        Built b;
        // The arguments after the opcode are channel 2 and port 4444; the row's version decides
        // whether the port is written.
        ASSERT_EQ(cl_build_subscribe(b.buf, sizeof b.buf, r.version, 3, CL_OP_SUBSCRIBE, 2, 4444, r.name.c_str(),
                                     &b.size),
                  AUD_SUCCESS);
        EXPECT_EQ(b.size, r.size);
        EXPECT_EQ(le16(b.buf, 2), r.size);
        EXPECT_EQ(le16(b.buf, 10), 2);
        // Below 0x1100 offset 12 holds the name, so the port is only checked where it exists.
        if (r.version >= 0x1100) {
            EXPECT_EQ(le16(b.buf, 12), 4444);
        }
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(b.buf + r.name_off)), r.name.substr(0, 31));
        EXPECT_EQ(cl_validate(b.buf, b.size), 0u);
    }
}

// At 0x1503 the register request is 16 bytes: channel at 10, origin at 12 and port at 14. At
// 0x1000 the same call yields 14 bytes, so the 5555 port argument is dropped for the old version.
TEST(BuildRegister, PortOnlyFrom1100)
{
    Built b;
    ASSERT_EQ(cl_build_register(b.buf, sizeof b.buf, 0x1503, 1, CL_OP_REGISTER, 1, 1, 5555, &b.size), AUD_SUCCESS);
    EXPECT_EQ(b.size, 16u);
    EXPECT_EQ(le16(b.buf, 10), 1);
    EXPECT_EQ(le16(b.buf, 12), 1);
    EXPECT_EQ(le16(b.buf, 14), 5555);
    EXPECT_EQ(cl_validate(b.buf, b.size), 0u);
    ASSERT_EQ(cl_build_register(b.buf, sizeof b.buf, 0x1000, 1, CL_OP_DEREGISTER, 2, 0, 5555, &b.size), AUD_SUCCESS);
    EXPECT_EQ(b.size, 14u);
    // The opcode argument is written unchanged, here the deregister opcode 0x0301.
    EXPECT_EQ(le16(b.buf, 6), 0x0301);
    EXPECT_EQ(cl_validate(b.buf, b.size), 0u);
}

// With channel type 0 the control layout holds two 32-bit timeout values at 12 and 16, a 32-byte
// name at 20, a 24-byte embedded head at 52 and the body at 76, so a 5-byte body gives 81 bytes.
// Channel type 3 drops timeout and name: the head moves to 12 and the body to 36, for 41 bytes.
TEST(BuildSendMessage, ControlAndChannelLayouts)
{
    Built b;
    const uint8_t body[5] = {1, 2, 3, 4, 5};
    const cl_timeout_t timeout{5, 250};
    ASSERT_EQ(cl_build_send_message(b.buf, sizeof b.buf, 0x1503, 9, 0, &timeout, "rack-1", 0xFFFF,
                                    &CONMON_VENDOR_ID_KORVEL, body, sizeof body, &b.size),
              AUD_SUCCESS);
    EXPECT_EQ(b.size, 76u + 5);
    EXPECT_EQ(le32(b.buf, 12), 5u);
    EXPECT_EQ(le32(b.buf, 16), 250u);
    EXPECT_STREQ(reinterpret_cast<const char *>(b.buf + 20), "rack-1");
    // The head is big-endian: the 0xFFFF argument opens it, and two bytes on comes its total
    // length, head plus body, here 29.
    EXPECT_EQ(be16(b.buf, 52), 0xFFFF);
    EXPECT_EQ(be16(b.buf, 54), 24 + 5);
    // The vendor id's eight bytes, zero padded, sit 16 bytes into the head.
    EXPECT_EQ(std::memcmp(b.buf + 52 + 16, "Korvel\0\0", 8), 0);
    EXPECT_EQ(std::memcmp(b.buf + 76, body, 5), 0);
    EXPECT_EQ(cl_validate(b.buf, b.size), 0u);

    ASSERT_EQ(cl_build_send_message(b.buf, sizeof b.buf, 0x1503, 9, 3, nullptr, nullptr, 0x0001,
                                    &CONMON_VENDOR_ID_NETAUDIO, body, sizeof body, &b.size),
              AUD_SUCCESS);
    EXPECT_EQ(b.size, 36u + 5);
    EXPECT_EQ(be16(b.buf, 14), 24 + 5);
    EXPECT_EQ(cl_validate(b.buf, b.size), 0u);

    // No timeout and no name: zeros and an empty name.
    ASSERT_EQ(cl_build_send_message(b.buf, sizeof b.buf, 0x1503, 9, 0, nullptr, nullptr, 0xFFFF,
                                    &CONMON_VENDOR_ID_KORVEL, body, sizeof body, &b.size),
              AUD_SUCCESS);
    // A null timeout writes zeros, and a null name leaves the name field empty at offset 20.
    EXPECT_EQ(le32(b.buf, 12), 0u);
    EXPECT_EQ(b.buf[20], 0);
}

// Bodies up to 1448 bytes are built and 1449 is refused with AUD_ERR_INVALIDPARAMETER; the content
// does not matter, and being static the array is zero filled.
TEST(BuildSendMessage, BodyLimitIs1448)
{
    static uint8_t body[1449];
    Built b;
    EXPECT_EQ(cl_build_send_message(b.buf, sizeof b.buf, 0x1503, 1, 0, nullptr, "r", 0xFFFF,
                                    &CONMON_VENDOR_ID_KORVEL, body, 1448, &b.size),
              AUD_SUCCESS);
    EXPECT_EQ(cl_build_send_message(b.buf, sizeof b.buf, 0x1503, 1, 0, nullptr, "r", 0xFFFF,
                                    &CONMON_VENDOR_ID_KORVEL, body, 1449, &b.size),
              AUD_ERR_INVALIDPARAMETER);
}

// Null, disconnect and clear-remote share one builder signature and each produces only the 10-byte
// header, differing in the opcode written.
TEST(BuildHeaderOnly, SizeTenAndOpcode)
{
    const struct {
        aud_error_t (*fn)(uint8_t *, size_t, uint16_t, uint16_t, size_t *);
        uint16_t opcode;
    } rows[] = {{cl_build_null, 0x0000}, {cl_build_disconnect, 0x0101}, {cl_build_clear_remote, 0x0330}};
    for (const auto &r : rows) {
        Built b;
        ASSERT_EQ(r.fn(b.buf, sizeof b.buf, 0x1300, 0x55, &b.size), AUD_SUCCESS);
        EXPECT_EQ(b.size, 10u);
        EXPECT_EQ(le16(b.buf, 2), 10);
        EXPECT_EQ(le16(b.buf, 6), r.opcode);
        EXPECT_EQ(cl_validate(b.buf, b.size), 0u);
    }
}

// Twenty bytes is too small for a 0x1503 connect request, which takes 44, and for a subscribe with
// a ten-character name, which takes 14 + 10 + 1 = 25; both builders return an error instead of
// writing.
TEST(BuildAny, RefusesTooSmallBuffer)
{
    uint8_t small[20];
    size_t size = 0;
    EXPECT_EQ(cl_build_connect(small, sizeof small, 0x1503, 1, "abc", 0, &size), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(cl_build_subscribe(small, sizeof small, 0x1503, 1, CL_OP_SUBSCRIBE, 2, 0, "abcdefghij", &size),
              AUD_ERR_INVALIDPARAMETER);
}

} // namespace
