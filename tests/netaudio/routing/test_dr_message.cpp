// ARCP header, result routing and mapping, the request builder and the name
// checks.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "arcp_encoder.h"
#include "netaudio/routing/dr_message.h"

using arcp_test::get16;

namespace {

// Reads the pair count from byte 11 and the pairs from byte 12 on, four bytes each: a count of 2
// gives pairs at 12..15 and 16..19.
std::vector<std::pair<uint16_t, uint16_t>> pairs_of(const dr_packet_t &p)
{
    std::vector<std::pair<uint16_t, uint16_t>> out;
    const size_t count = p.message[11];
    for (size_t i = 0; i < count; ++i)
        out.emplace_back(get16(p.message, 12 + 4 * i), get16(p.message, 14 + 4 * i));
    return out;
}

// The same result can route differently by opcode and length. Length 10 is a bare header, so
// 0x000f is treated as an empty capabilities answer only for the capabilities opcode, with no body
// and no flag bits set.
TEST(DrResultTest, RoutingOrder)
{
    struct Case {
        const char *what;
        uint16_t opcode, result, length;
        dr_route_t route;
    };
    const Case cases[] = {
        {"success", DR_OPCODE_TX_CHANNELS, 0x0001, 40, DR_ROUTE_HANDLER},
        {"success with flag bits", DR_OPCODE_PING, 0x1001, 10, DR_ROUTE_HANDLER},
        {"paging with data", DR_OPCODE_TX_CHANNELS, 0x8112, 40, DR_ROUTE_HANDLER},
        {"paging without bit 15", DR_OPCODE_TX_CHANNELS, 0x0112, 40, DR_ROUTE_COMPLETE},
        {"no capability query 0x00f", DR_OPCODE_CAPABILITIES, 0x000f, 10, DR_ROUTE_EMPTY_CAPABILITIES},
        {"no capability query 0x601", DR_OPCODE_CAPABILITIES, 0x0601, 10, DR_ROUTE_EMPTY_CAPABILITIES},
        {"0x00f with a body", DR_OPCODE_CAPABILITIES, 0x000f, 12, DR_ROUTE_COMPLETE},
        {"0x00f to another opcode", DR_OPCODE_NAMES_EXTENDED, 0x000f, 10, DR_ROUTE_COMPLETE},
        {"0x00f with flag bits", DR_OPCODE_CAPABILITIES, 0x100f, 10, DR_ROUTE_COMPLETE},
        {"names unsupported", DR_OPCODE_NAMES, 0x0031, 10, DR_ROUTE_HANDLER},
        {"channels unsupported", DR_OPCODE_TX_CHANNELS, 0x0031, 10, DR_ROUTE_COMPLETE},
        {"names version error", DR_OPCODE_NAMES, 0x0010, 10, DR_ROUTE_COMPLETE},
        {"names bad data", DR_OPCODE_NAMES, 0x0100, 10, DR_ROUTE_HANDLER},
        {"channels bad data", DR_OPCODE_TX_CHANNELS, 0x0100, 10, DR_ROUTE_COMPLETE},
        {"properties policy", DR_OPCODE_PROPERTIES, 0x0601, 10, DR_ROUTE_HANDLER},
        {"extra unsupported", DR_OPCODE_PROPERTIES_EXTRA, 0x0033, 10, DR_ROUTE_HANDLER},
        {"extra version error", DR_OPCODE_PROPERTIES_EXTRA, 0x0012, 10, DR_ROUTE_COMPLETE},
        {"rename policy", DR_OPCODE_DEVICE_RENAME, 0x0601, 10, DR_ROUTE_COMPLETE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // SCOPED_TRACE tags any failure with the case's text, so a failing row in the loop can be
        // identified.
        EXPECT_EQ(dr_route_response(c.opcode, c.result, c.length), c.route);
    }
}

TEST(DrResultTest, MappingToPlatformErrors)
{
    struct Case {
        uint16_t result;
        aud_error_t error;
    };
    // Setting bit 15 leaves the mapping unchanged in these rows (0x0001 and 0x8001, 0x0112 and
    // 0x8112). 0x8000 alone maps to AUD_ERR_FAULT.
    const Case cases[] = {
        {0x0001, AUD_SUCCESS},          {0x8001, AUD_SUCCESS},
        {0x0011, AUD_ERR_VERSION},      {0x0025, AUD_ERR_MSGSIZE},
        {0x0031, AUD_ERR_NOTSUPPORTED}, {0x003f, AUD_ERR_NOTSUPPORTED},
        {0x00f3, AUD_ERR_INVALIDSTATE}, {0x0100, AUD_ERR_INVALIDDATA},
        {0x0112, AUD_ERR_MSGSIZE},      {0x8112, AUD_ERR_MSGSIZE},
        {0x0601, AUD_ERR_POLICY},       {0x0200, AUD_ERR_FAULT},
        {0x0040, AUD_ERR_FAULT},        {0x1001 & 0x7fff, AUD_SUCCESS},
        // Codes of the lowest class other than success report no success.
        {0x0002, AUD_ERR_FAULT},        {0x000f, AUD_ERR_FAULT},
        {0x8000, AUD_ERR_FAULT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.result);
        EXPECT_EQ(dr_result_to_error(c.result), c.error);
    }
    // dr_result_is_more needs both bit 15 and the code 0x112, since 0x8111 fails.
    // dr_result_is_unsupported accepts 0x30 through 0x3f with or without bit 15, but not 0x40.
    EXPECT_TRUE(dr_result_is_more(0x8112));
    EXPECT_FALSE(dr_result_is_more(0x8111));
    EXPECT_TRUE(dr_result_is_unsupported(0x0030));
    EXPECT_TRUE(dr_result_is_unsupported(0x803f));
    EXPECT_FALSE(dr_result_is_unsupported(0x0040));
}

TEST(DrResultTest, RoutingCodesHaveNames)
{
    char buf[AUD_ERROR_TEXT_SIZE];
    EXPECT_STREQ(dr_error_name(0x140), "DR_INCONSISTENT");
    EXPECT_STREQ(dr_error_name(0x152), "DR_LABEL_IN_USE");
    EXPECT_STREQ(dr_error_name(35), "NOBUFS");
    // The first code with no name returns nullptr. The format puts the code in four hex digits
    // next to its name, and 0 formats as plain "success".
    EXPECT_EQ(dr_error_name(0x153), nullptr);
    EXPECT_NE(std::string(dr_error_format(DR_NAME_IS_OTHER_CHANNEL, buf)).find("(0x0151=DR_NAME_IS_OTHER_CHANNEL)"),
              std::string::npos);
    EXPECT_STREQ(dr_error_format(0, buf), "success");
}

TEST(DrHeaderTest, LengthMustMatchTheDatagram)
{
    // Header 10 bytes + "x" + NUL gives the 12 checked below, with the fields read at 0, 2, 4, 6
    // and 8.
    auto ok = arcp_test::Message(DR_OPCODE_NAMES, 1, 0x1234, 0x2600).text("x").finish();
    dr_header_t h;
    ASSERT_EQ(dr_header_decode(ok.data(), ok.size(), &h), AUD_SUCCESS);
    EXPECT_EQ(h.version, 0x2600);
    EXPECT_EQ(h.length, 12);
    EXPECT_EQ(h.seqnum, 0x1234);
    EXPECT_EQ(h.opcode, DR_OPCODE_NAMES);
    EXPECT_EQ(h.result, 1);
    // finish with an explicit length yields a message whose declared length disagrees with its
    // size, one larger and one smaller. Both must be refused, as must a 9-byte buffer, which is
    // shorter than the 10-byte header.
    auto longer = arcp_test::Message(DR_OPCODE_NAMES, 1).text("x").finish(40);
    auto shorter = arcp_test::Message(DR_OPCODE_NAMES, 1).text("x").finish(11);
    EXPECT_EQ(dr_header_decode(longer.data(), longer.size(), &h), AUD_ERR_INVALIDDATA);
    EXPECT_EQ(dr_header_decode(shorter.data(), shorter.size(), &h), AUD_ERR_INVALIDDATA);
    EXPECT_EQ(dr_header_decode(ok.data(), 9, &h), AUD_ERR_INVALIDDATA);
}

TEST(DrPacketTest, HeaderAndVersion)
{
    struct Case {
        uint16_t device_version, carried;
    };
    // In these cases, 0 is carried as 0x2801, versions up to 0x2801 are carried unchanged, and
    // 0x2a00 is lowered to 0x2801.
    const Case cases[] = {{0, 0x2801}, {0x2500, 0x2500}, {0x2801, 0x2801}, {0x2a00, 0x2801}};
    for (const auto &c : cases) {
        dr_packet_t p{};
        ASSERT_EQ(dr_build_capabilities(&p, c.device_version), AUD_SUCCESS);
        EXPECT_EQ(get16(p.message, 0), c.carried);
        EXPECT_EQ(get16(p.message, 2), 10);
        EXPECT_EQ(get16(p.message, 4), 0);
        EXPECT_EQ(get16(p.message, 6), DR_OPCODE_CAPABILITIES);
        EXPECT_EQ(get16(p.message, 8), 0);
    }
}

TEST(DrPacketTest, AppendedIdsMergeIntoRanges)
{
    struct Case {
        std::vector<uint16_t> ids;
        std::vector<std::pair<uint16_t, uint16_t>> pairs;
    };
    // An id one past the end of the last pair extends it, and any other id is added as (0, id).
    // Tracing {3, 4, 5, 9}: 3 gives (0,3), 4 gives (3,4), 5 gives (3,5), and 9 gives (0,9).
    // Duplicates and descending ids are never merged.
    const Case cases[] = {
        {{3, 4, 5, 9}, {{3, 5}, {0, 9}}},
        {{1}, {{0, 1}}},
        {{7, 8}, {{7, 8}}},
        {{2, 4, 5, 6, 8}, {{0, 2}, {4, 6}, {0, 8}}},
        {{5, 5}, {{0, 5}, {0, 5}}},
        {{9, 8}, {{0, 9}, {0, 8}}},
    };
    for (const auto &c : cases) {
        dr_packet_t p{};
        ASSERT_EQ(dr_build_tx_labels(&p, 0x2801), AUD_SUCCESS);
        for (uint16_t id : c.ids)
            ASSERT_EQ(dr_packet_append_id(&p, id), AUD_SUCCESS);
        EXPECT_EQ(pairs_of(p), c.pairs);
        // Each pair adds 4 bytes after the 12 bytes of header and count.
        EXPECT_EQ(dr_packet_length(&p), 12 + 4 * c.pairs.size());
    }
    dr_packet_t p{};
    ASSERT_EQ(dr_build_tx_labels(&p, 0x2801), AUD_SUCCESS);
    // Id 0 is refused, since a pair's 0 marks a lone id or an open range.
    EXPECT_EQ(dr_packet_append_id(&p, 0), AUD_ERR_INVALIDPARAMETER);
    // An open range (n, 0) is not a pair ending at 0.
    ASSERT_EQ(dr_build_tx_channels(&p, 0x2801, 5), AUD_SUCCESS);
    ASSERT_EQ(dr_packet_append_id(&p, 1), AUD_SUCCESS);
    EXPECT_EQ(pairs_of(p), (std::vector<std::pair<uint16_t, uint16_t>>{{5, 0}, {0, 1}}));
}

TEST(DrPacketTest, LimitRefusesAndAddsNothing)
{
    for (uint16_t limit : {uint16_t(0), uint16_t(1400), uint16_t(1388)}) {
        SCOPED_TRACE(limit);
        // A limit of 0 means the default of 1400.
        const size_t max = limit ? limit : 1400;
        dr_packet_t p{};
        p.limit = limit;
        ASSERT_EQ(dr_build_tx_label_set(&p, 0x2801, 1, 2, "Kick"), AUD_SUCCESS);
        // Records of 60 bytes, 4-aligned, until one does not fit.
        const std::vector<uint8_t> record(60, 0xab);
        uint16_t offset = 0;
        aud_error_t rc = AUD_SUCCESS;
        while ((rc = dr_packet_append_data(&p, record.data(), record.size(), 4, &offset)) == AUD_SUCCESS) {
        }
        EXPECT_EQ(rc, AUD_ERR_MSGSIZE);
        EXPECT_LE(dr_packet_length(&p), max);
        // After the refusal, fewer than 64 bytes remain below the limit. That is too few for a
        // 60-byte record plus up to 3 bytes of padding.
        EXPECT_GT(dr_packet_length(&p) + 64, max);
        const dr_packet_t before = p;
        offset = 77;
        EXPECT_EQ(dr_packet_append_data(&p, record.data(), record.size(), 4, &offset), AUD_ERR_MSGSIZE);
        EXPECT_EQ(offset, 77);
        // The text plus its NUL is one byte over the limit, so only substr(1) fits exactly.
        const std::string text(max - dr_packet_length(&p), 't'); // one byte short for its NUL
        EXPECT_EQ(dr_packet_append_string(&p, text.c_str(), &offset), AUD_ERR_MSGSIZE);
        // The failed appends leave the packet byte for byte unchanged, and also the offset, which
        // is still 77.
        EXPECT_EQ(memcmp(&before, &p, sizeof p), 0);
        // Exactly up to the limit still fits.
        EXPECT_EQ(dr_packet_append_string(&p, text.substr(1).c_str(), &offset), AUD_SUCCESS);
        EXPECT_EQ(dr_packet_length(&p), max);
    }
    // A range list stops at 255 pairs (the count is one byte) with nothing added.
    dr_packet_t list{};
    ASSERT_EQ(dr_build_tx_labels(&list, 0x2801), AUD_SUCCESS);
    // Ids 1, 3, ..., 509 are two apart, so none merge and each takes its own pair, filling all
    // 255.
    for (uint16_t i = 0; i < 255; ++i)
        ASSERT_EQ(dr_packet_append_id(&list, uint16_t(1 + 2 * i)), AUD_SUCCESS);
    EXPECT_EQ(dr_packet_append_id(&list, 1000), AUD_ERR_NOBUFS);
    EXPECT_EQ(dr_packet_length(&list), 12 + 4 * 255);
    // Extending the last pair needs no new entry.
    EXPECT_EQ(dr_packet_append_id(&list, 510), AUD_SUCCESS);
    EXPECT_EQ(get16(list.message, 12 + 4 * 254), 509);
    EXPECT_EQ(get16(list.message, 14 + 4 * 254), 510);

    dr_packet_t p{};
    ASSERT_EQ(dr_packet_init(&p, 0x2801, DR_OPCODE_TX_LABEL_SET), AUD_SUCCESS);
    // 255 entries of 6 bytes need 1530 bytes plus the header, more than the 1400 default, so
    // nothing is reserved and the length stays 10.
    EXPECT_EQ(dr_packet_list_start(&p, 255, 6), AUD_ERR_MSGSIZE);
    EXPECT_EQ(dr_packet_length(&p), 10);
    // Two 6-byte entries after the 12 bytes of header and count give a length of 24. next_entry
    // hands out 12, then 18, then refuses a third entry.
    ASSERT_EQ(dr_packet_list_start(&p, 2, 6), AUD_SUCCESS);
    EXPECT_EQ(dr_packet_length(&p), 24);
    uint16_t at = 0;
    EXPECT_EQ(dr_packet_list_next_entry(&p, 6, &at), AUD_SUCCESS);
    EXPECT_EQ(at, 12);
    EXPECT_EQ(dr_packet_list_next_entry(&p, 6, &at), AUD_SUCCESS);
    EXPECT_EQ(at, 18);
    EXPECT_EQ(dr_packet_list_next_entry(&p, 6, &at), AUD_ERR_NOBUFS);
    EXPECT_EQ(dr_packet_list_count(&p), 2);
}

TEST(DrPacketTest, DataIsPaddedToItsAlignment)
{
    struct Case {
        const char *lead; // a string appended first, to set the length
        size_t alignment;
        uint16_t offset;
    };
    // The ping header is 10 bytes and "ab" with its NUL brings the length to 13. The record then
    // starts at the next multiple of the alignment, and the gap is zero-filled.
    const Case cases[] = {
        {"ab", 4, 16},   // 10 + 3 = 13 → 16
        {"ab", 2, 14},   // 13 → 14
        {"ab", 1, 13},
        {"abcde", 4, 16}, // 16 already aligned
        {"abcdef", 2, 18}, // 17 → 18
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lead);
        dr_packet_t p{};
        ASSERT_EQ(dr_build_ping(&p, 0x2801), AUD_SUCCESS);
        uint16_t first = 0;
        ASSERT_EQ(dr_packet_append_string(&p, c.lead, &first), AUD_SUCCESS);
        EXPECT_EQ(first, 10);
        const uint8_t record[4] = {0xde, 0xad, 0xbe, 0xef};
        uint16_t offset = 0;
        ASSERT_EQ(dr_packet_append_data(&p, record, sizeof record, c.alignment, &offset), AUD_SUCCESS);
        EXPECT_EQ(offset, c.offset);
        EXPECT_EQ(dr_packet_length(&p), c.offset + 4);
        for (size_t i = 10 + strlen(c.lead) + 1; i < c.offset; ++i)
            EXPECT_EQ(p.message[i], 0) << i;
        EXPECT_EQ(memcmp(p.message + offset, record, 4), 0);
    }
    dr_packet_t p{};
    ASSERT_EQ(dr_build_ping(&p, 0x2801), AUD_SUCCESS);
    uint16_t offset = 99;
    // Empty data and an empty string add nothing and report offset 0, so the length stays at the
    // 10-byte header.
    EXPECT_EQ(dr_packet_append_data(&p, nullptr, 0, 4, &offset), AUD_SUCCESS);
    EXPECT_EQ(offset, 0);
    offset = 99;
    EXPECT_EQ(dr_packet_append_string(&p, "", &offset), AUD_SUCCESS);
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(dr_packet_length(&p), 10);
    // An alignment of 3 is refused as invalid.
    EXPECT_EQ(dr_packet_append_data(&p, "x", 1, 3, &offset), AUD_ERR_INVALIDPARAMETER);
}

TEST(DrPacketTest, StringBodyHoldsAtMost32Bytes)
{
    struct Case {
        std::string name;
        aud_error_t rc;
        uint16_t length;
    };
    // The length is 10 + name + NUL, so the 31-character limit makes 32 body bytes (42 in all). A
    // refused name leaves just the 10-byte header.
    const Case cases[] = {
        {"", AUD_SUCCESS, 11},
        {"Stage-Left", AUD_SUCCESS, 21},
        {std::string(31, 'a'), AUD_SUCCESS, 42},
        {std::string(32, 'a'), AUD_ERR_MSGSIZE, 10},
        {std::string(200, 'a'), AUD_ERR_MSGSIZE, 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name.size());
        dr_packet_t p{};
        EXPECT_EQ(dr_build_device_rename(&p, 0x2801, c.name.c_str()), c.rc);
        EXPECT_EQ(dr_packet_length(&p), c.length);
        if (c.rc == AUD_SUCCESS) {
            EXPECT_STREQ(reinterpret_cast<const char *>(p.message + 10), c.name.c_str());
        }
    }
    dr_packet_t p{};
    // A null name is built like "", with a lone NUL after the header.
    ASSERT_EQ(dr_build_device_rename(&p, 0x2801, nullptr), AUD_SUCCESS);
    EXPECT_EQ(dr_packet_length(&p), 11);
    // A body only on a bare header.
    ASSERT_EQ(dr_build_tx_labels(&p, 0x2801), AUD_SUCCESS);
    EXPECT_EQ(dr_packet_set_string_body(&p, "x"), AUD_ERR_INVALIDSTATE);
}

TEST(DrPacketTest, RequestBodies)
{
    dr_packet_t p{};
    ASSERT_EQ(dr_build_properties(&p, 0x2801), AUD_SUCCESS);
    // 12 bytes of header, capacity byte and count byte are followed by 16 two-byte ids.
    EXPECT_EQ(dr_packet_length(&p), 12 + 32);
    EXPECT_EQ(p.message[10], 0); // capacity
    EXPECT_EQ(p.message[11], 16);
    const uint16_t ids[16] = {0x0201, 0x8204, 0x8205, 0x0210, 0x0211, 0x8301, 0x8302, 0x8306,
                              0x0310, 0x0311, 0x0303, 0x8021, 0x00f0, 0x8060, 0x0022, 0x0063};
    for (size_t i = 0; i < 16; ++i)
        EXPECT_EQ(get16(p.message, 12 + 2 * i), ids[i]) << i;

    struct Range {
        aud_error_t (*build)(dr_packet_t *, uint16_t, uint16_t);
        uint16_t opcode;
    };
    const Range ranges[] = {{dr_build_tx_channels, DR_OPCODE_TX_CHANNELS},
                            {dr_build_rx_channels, DR_OPCODE_RX_CHANNELS},
                            {dr_build_tx_flows, DR_OPCODE_TX_FLOWS},
                            {dr_build_rx_flows, DR_OPCODE_RX_FLOWS}};
    for (const auto &r : ranges) {
        // Each range builder writes one open pair (7, 0) after its count, for 16 bytes in all.
        ASSERT_EQ(r.build(&p, 0x2801, 7), AUD_SUCCESS);
        EXPECT_EQ(dr_packet_opcode(&p), r.opcode);
        EXPECT_EQ(dr_packet_length(&p), 16);
        EXPECT_EQ(pairs_of(p), (std::vector<std::pair<uint16_t, uint16_t>>{{7, 0}}));
    }
    ASSERT_EQ(dr_build_tx_channel_values(&p, 0x2801), AUD_SUCCESS);
    EXPECT_EQ(pairs_of(p), (std::vector<std::pair<uint16_t, uint16_t>>{{1, 0}}));

    // One entry: 3 at 12, 12 at 14 and the label offset 18 at 16, then "Kick" and its NUL at
    // 18..22, making 23 bytes. A null label stores offset 0 and adds nothing.
    ASSERT_EQ(dr_build_tx_label_set(&p, 0x2801, 3, 12, "Kick"), AUD_SUCCESS);
    EXPECT_EQ(dr_packet_opcode(&p), DR_OPCODE_TX_LABEL_SET);
    EXPECT_EQ(p.message[10], 1);
    EXPECT_EQ(p.message[11], 1);
    EXPECT_EQ(get16(p.message, 12), 3);
    EXPECT_EQ(get16(p.message, 14), 12);
    EXPECT_EQ(get16(p.message, 16), 18);
    EXPECT_STREQ(reinterpret_cast<const char *>(p.message + 18), "Kick");
    EXPECT_EQ(dr_packet_length(&p), 23);
    ASSERT_EQ(dr_build_tx_label_set(&p, 0x2801, 3, 0, nullptr), AUD_SUCCESS);
    EXPECT_EQ(get16(p.message, 16), 0);
    EXPECT_EQ(dr_packet_length(&p), 18);

    for (auto build : {dr_build_ping, dr_build_capabilities, dr_build_prop_avail, dr_build_properties_extra}) {
        ASSERT_EQ(build(&p, 0x2801), AUD_SUCCESS);
        EXPECT_EQ(dr_packet_length(&p), 10);
    }
    ASSERT_EQ(dr_build_names(&p, 0x2801, true), AUD_SUCCESS);
    EXPECT_EQ(dr_packet_opcode(&p), DR_OPCODE_NAMES_EXTENDED);
    ASSERT_EQ(dr_build_names(&p, 0x2801, false), AUD_SUCCESS);
    EXPECT_EQ(dr_packet_opcode(&p), DR_OPCODE_NAMES);
}

TEST(DrNameTest, Checks)
{
    struct Case {
        const char *name;
        bool to_set, channel, label;
        const char *stored_device;
    };
    const std::string n31(31, 'a');
    const std::string n32(32, 'b');
    const std::string n33(33, 'c');
    const std::string n33_cut(32, 'c');
    // Names to set on a device are the strictest. They refuse "", a leading or trailing '-', a
    // space and 32 or more characters. Channel names refuse only "", '.', '=', '@' and 33
    // characters, and labels also accept "". A received device name that holds '.', '=' or '@' is
    // stored empty, and one with 33 characters is cut to 32.
    const Case cases[] = {
        {"Stage-Left", true, true, true, "Stage-Left"},
        {"Stage", true, true, true, "Stage"},
        {"S", true, true, true, "S"},
        {"", false, false, true, ""},
        {"-Stage", false, true, true, "-Stage"},
        {"Stage-", false, true, true, "Stage-"},
        {"Stage Left", false, true, true, "Stage Left"},
        {"Stage.Left", false, false, false, ""},
        {"Stage=Left", false, false, false, ""},
        {"Stage@Left", false, false, false, ""},
        {".", false, false, false, ""},
        {n31.c_str(), true, true, true, n31.c_str()},
        {n32.c_str(), false, true, true, n32.c_str()},
        {n33.c_str(), false, false, false, n33_cut.c_str()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dr_name_check_device_to_set(c.name), c.to_set);
        EXPECT_EQ(dr_name_check_channel(c.name), c.channel);
        EXPECT_EQ(dr_name_check_label(c.name), c.label);
        char stored[DR_NAME_SIZE];
        dr_name_store_received_device(c.name, stored);
        EXPECT_STREQ(stored, c.stored_device);
    }
}

} // namespace
