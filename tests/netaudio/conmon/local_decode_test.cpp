// Decoders of responses and events, fed by the test's own encoder.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netaudio/conmon/conmon_local_proto.h"
#include "tests/netaudio/conmon/local_encoder.h"

using test_enc::Msg;

namespace {

// Eight-byte device id written into messages and compared against what the decoders return.
const uint8_t kDev[8] = {0x00, 0x1d, 0xc1, 0x22, 0x33, 0x44, 0x55, 0x66};

// A network record of the layout from 0x1200 at off with recognisable values.
void net_record(Msg &m, size_t off, uint32_t index, uint32_t ip)
{
    // Fills a 36-byte record: index at 0, 100 + index at 4, a 16-bit 200 + index at 8, the MAC at
    // 10 with its last byte set to index, 300 + index at 16, the IP at 20, then 400, 500 and 600
    // plus index at 24, 28 and 32. Deriving each value from the index ties a decoded field to its
    // offset: index 4 gives value_a 104 and value_b 204.
    const uint8_t mac[6] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, static_cast<uint8_t>(index)};
    m.le32(off, index).le32(off + 4, 100 + index).le16(off + 8, 200 + index).bytes(off + 10, mac, 6);
    m.le32(off + 16, 300 + index).le32(off + 20, ip).le32(off + 24, 400 + index).le32(off + 28, 500 + index);
    m.le32(off + 32, 600 + index);
}

void old_net_record(Msg &m, size_t off, uint32_t index, uint32_t ip)
{
    // Fills the 88-byte record used before 0x1200: a 64-byte name field, index at 64, MAC at 68, a
    // 16-bit 7 at 74, then 8 at 76, the IP at 80 and 9 at 84; the OldLayout test shows the name is
    // not carried into the result.
    const uint8_t mac[6] = {1, 2, 3, 4, 5, static_cast<uint8_t>(index)};
    m.text(off, "ignored-name", 64).le32(off + 64, index).bytes(off + 68, mac, 6).le16(off + 74, 7);
    m.le32(off + 76, 8).le32(off + 80, ip).le32(off + 84, 9);
}

// In the 0x1503 connect response, capabilities sit at 10, a 32-byte device name at 12, a 256-byte
// DNS name at 44, the device id at 300 and process id at 308, then network count, record size and
// first-record offset at 310, 312 and 314, and two 32-bit kept values at 316 and 320. Three
// 40-byte records are announced, longer than the 36 bytes written into each.
TEST(DecodeConnectResponse, NewLayoutWithKeptValuesAndThreeNetworks)
{
    Msg m(400);
    m.header(0x1503, 1, 0x0100, 1).le16(10, 1).text(12, "pc-name", 32).text(44, "example.local", 256);
    m.bytes(300, kDev, 8).le16(308, 0x1234).le16(310, 3).le16(312, 40).le16(314, 324);
    m.le32(316, 0xdeadbeef).le32(320, 0x01020304);
    // Growing to 324 + 3 * 40 = 444 first matters: the last record's writes end at 440, and
    // without this the size field would not match count times record size, which the validator
    // requires.
    m.resize(324 + 3 * 40);
    net_record(m, 324, 4, 0x0a000001);
    net_record(m, 364, 5, 0x0a000002);
    net_record(m, 404, 6, 0x0a000003);
    m.fix_size();
    // The validator must accept the message first, so a decode failure points at the decoder.
    ASSERT_EQ(cl_validate(m.data(), m.size()), 0u);
    cl_connect_response_t r;
    ASSERT_EQ(cl_decode_connect_response(m.data(), m.size(), &r), AUD_SUCCESS);
    EXPECT_EQ(r.capabilities, 1);
    EXPECT_STREQ(r.device_name, "pc-name");
    EXPECT_STREQ(r.dns_domain_name, "example.local");
    EXPECT_EQ(std::memcmp(r.instance.device_id, kDev, 8), 0);
    EXPECT_EQ(r.instance.process_id, 0x1234);
    EXPECT_EQ(r.kept_a, 0xdeadbeefu);
    EXPECT_EQ(r.kept_b, 0x01020304u);
    // Three networks are announced but the decoder keeps two.
    ASSERT_EQ(r.networks.num_networks, 2);
    EXPECT_EQ(r.networks.networks[0].interface_index, 4u);
    EXPECT_EQ(r.networks.networks[0].value_a, 104u);
    EXPECT_EQ(r.networks.networks[0].value_b, 204u);
    EXPECT_EQ(r.networks.networks[0].mac[5], 4);
    EXPECT_EQ(r.networks.networks[0].value_c, 304u);
    EXPECT_EQ(r.networks.networks[0].ipv4, 0x0a000001u);
    EXPECT_EQ(r.networks.networks[0].value_f, 604u);
    EXPECT_EQ(r.networks.networks[1].interface_index, 5u);
    // Records from 0x1200 have no name field, so the interface name stays empty.
    EXPECT_STREQ(r.networks.networks[1].interface_name, "");
}

// At 0x1300 the 77 written at 316 decodes as zero because the kept values are only read from
// 0x1400, and 20-byte records, shorter than the 36-byte layout, are counted but left zeroed.
TEST(DecodeConnectResponse, KeptValuesOnlyFrom1400AndShortRecordsZeroed)
{
    Msg m(324 + 2 * 20);
    m.header(0x1300, 1, 0x0100, 1).text(12, "pc", 32).le16(310, 2).le16(312, 20).le16(314, 324);
    m.le32(316, 77).fix_size();
    ASSERT_EQ(cl_validate(m.data(), m.size()), 0u);
    cl_connect_response_t r;
    ASSERT_EQ(cl_decode_connect_response(m.data(), m.size(), &r), AUD_SUCCESS);
    EXPECT_EQ(r.kept_a, 0u);
    EXPECT_EQ(r.networks.num_networks, 2);
    EXPECT_EQ(r.networks.networks[0].interface_index, 0u);
}

// Before 0x1200 there are no capabilities or DNS name: the device id is at 44, process id at 52,
// the count at 54 and 88-byte records from 56, so one record makes 144 bytes.
TEST(DecodeConnectResponse, OldLayout)
{
    Msg m(56 + 88);
    m.header(0x1100, 1, 0x0100, 1).text(12, "old-pc", 32).bytes(44, kDev, 8).le16(52, 0x42).le16(54, 1);
    old_net_record(m, 56, 3, 0xc0a80001);
    m.fix_size();
    ASSERT_EQ(cl_validate(m.data(), m.size()), 0u);
    cl_connect_response_t r;
    ASSERT_EQ(cl_decode_connect_response(m.data(), m.size(), &r), AUD_SUCCESS);
    EXPECT_STREQ(r.device_name, "old-pc");
    EXPECT_EQ(r.capabilities, 0);
    EXPECT_STREQ(r.dns_domain_name, "");
    EXPECT_EQ(r.instance.process_id, 0x42);
    ASSERT_EQ(r.networks.num_networks, 1);
    EXPECT_EQ(r.networks.networks[0].interface_index, 3u);
    EXPECT_EQ(r.networks.networks[0].value_b, 7u);
    EXPECT_EQ(r.networks.networks[0].value_c, 8u);
    EXPECT_EQ(r.networks.networks[0].ipv4, 0xc0a80001u);
    EXPECT_EQ(r.networks.networks[0].value_d, 9u);
    // The old record has nothing for value_a, so it decodes as zero.
    EXPECT_EQ(r.networks.networks[0].value_a, 0u);
    EXPECT_STREQ(r.networks.networks[0].interface_name, "");
}

TEST(DecodeConnectResponse, RefusesBadInput)
{
    cl_connect_response_t r;
    // Device name without NUL.
    Msg m(324);
    // Thirty-two 'n' bytes fill the name field with no terminating NUL, which is refused as
    // invalid data.
    m.header(0x1503, 1, 0x0100, 1).text(12, std::string(32, 'n'), 32).le16(314, 324).fix_size();
    EXPECT_EQ(cl_decode_connect_response(m.data(), m.size(), &r), AUD_ERR_INVALIDDATA);
    // Records shorter than 36 bytes leave their entries zeroed.
    Msg p(330 + 30);
    // One 30-byte record at offset 330; the 77 at its start is not read, since the record is
    // shorter than 36 bytes.
    p.header(0x1503, 1, 0x0100, 1).le16(310, 1).le16(312, 30).le16(314, 330).le32(330, 77).fix_size();
    ASSERT_EQ(cl_decode_connect_response(p.data(), p.size(), &r), AUD_SUCCESS);
    EXPECT_EQ(r.networks.num_networks, 1);
    EXPECT_EQ(r.networks.networks[0].interface_index, 0u);
    // Truncated below the minimum.
    EXPECT_EQ(cl_decode_connect_response(m.data(), 100, &r), AUD_ERR_INVALIDDATA);
}

// From 0x1200 Networks Changed carries the count at 10, record size at 12 and first-record offset
// at 14, with three 36-byte records from 16 for 124 bytes; as in the connect response only two
// networks are kept.
TEST(DecodeNetworksChanged, ThreeAnnouncedTwoKept)
{
    Msg m(16 + 108);
    m.header(0x1200, 0, 0x0500, 2).le16(10, 3).le16(12, 36).le16(14, 16);
    net_record(m, 16, 1, 11);
    net_record(m, 52, 2, 22);
    net_record(m, 88, 3, 33);
    m.fix_size();
    ASSERT_EQ(cl_validate(m.data(), m.size()), 0u);
    conmon_networks_t n;
    ASSERT_EQ(cl_decode_networks_changed(m.data(), m.size(), &n), AUD_SUCCESS);
    ASSERT_EQ(n.num_networks, 2);
    EXPECT_EQ(n.networks[0].ipv4, 11u);
    EXPECT_EQ(n.networks[1].ipv4, 22u);

    // A first-record offset that points past the end is refused, not read.
    m.le16(14, 100);
    // One record from offset 100 would end at 136, past the 124 bytes present.
    EXPECT_EQ(cl_decode_networks_changed(m.data(), m.size(), &n), AUD_ERR_INVALIDDATA);
}

// Before 0x1200 Networks Changed has no record size or offset field: 88-byte records start at 12.
TEST(DecodeNetworksChanged, OldLayoutAndEquality)
{
    Msg m(12 + 88);
    m.header(0x1100, 0, 0x0500, 2).le16(10, 1);
    old_net_record(m, 12, 9, 99);
    m.fix_size();
    conmon_networks_t a, b;
    ASSERT_EQ(cl_decode_networks_changed(m.data(), m.size(), &a), AUD_SUCCESS);
    EXPECT_EQ(a.networks[0].interface_index, 9u);
    // Copying the decoded set gives a second one that must compare equal.
    b = a;
    EXPECT_TRUE(conmon_networks_equal(&a, &b));
    // Only one network was decoded, yet a change in the second slot is expected to make the sets
    // unequal, so both slots take part in the comparison.
    b.networks[1].value_f = 1;
    EXPECT_FALSE(conmon_networks_equal(&a, &b));
}

// Device Name Changed carries a 32-byte name at 10 for 42 bytes in all; DNS Domain Name Changed
// carries a 256-byte name at 10 for 266.
TEST(DecodeNames, DeviceAndDnsNames)
{
    char name[CONMON_NAME_SIZE];
    char dns[CONMON_DNS_NAME_SIZE];
    Msg m(42);
    m.header(0x1503, 0, 0x0501, 2).text(10, "new-name", 32).fix_size();
    ASSERT_EQ(cl_decode_device_name(m.data(), m.size(), name), AUD_SUCCESS);
    EXPECT_STREQ(name, "new-name");
    // Filling the whole field with 32 bytes leaves no NUL, so the same message is then refused.
    m.text(10, std::string(32, 'z'), 32);
    EXPECT_EQ(cl_decode_device_name(m.data(), m.size(), name), AUD_ERR_INVALIDDATA);
    Msg d(266);
    d.header(0x1503, 0, 0x0502, 2).text(10, "corp.example", 256).fix_size();
    ASSERT_EQ(cl_decode_dns_domain_name(d.data(), d.size(), dns), AUD_SUCCESS);
    EXPECT_STREQ(dns, "corp.example");
    // A length of 200 cuts the datagram below the 266 bytes the DNS field needs.
    EXPECT_EQ(cl_decode_dns_domain_name(d.data(), 200, dns), AUD_ERR_INVALIDDATA);
}

// The channel message puts channel type at 10, origin at 12 and routing flags in the byte at 15,
// with the embedded head at 16; the 3-byte body brings the datagram to 43, and the encoder grows
// past the 40 first allocated.
TEST(DecodeChannelMessages, ChannelMessageWithRoutingFlags)
{
    const std::vector<uint8_t> body = {9, 8, 7};
    Msg m(40);
    m.header(0x1503, 0, 0x0510, 2).le16(10, 2).le16(12, 1).u8(15, 3);
    m.conmon(16, 0x0001, 0x77, kDev, 5, "NetAudio", body).fix_size();
    ASSERT_EQ(cl_validate(m.data(), m.size()), 0u);
    cl_channel_message_t c;
    ASSERT_EQ(cl_decode_channel_message(m.data(), m.size(), &c), AUD_SUCCESS);
    EXPECT_EQ(c.channel_type, 2);
    EXPECT_EQ(c.origin, 1);
    EXPECT_EQ(c.routing_flags, 3);
    EXPECT_EQ(c.body_len, 3);
    EXPECT_EQ(std::memcmp(c.body, body.data(), 3), 0);
    // The sequence number 0x77 is read from the big-endian head through its accessor.
    EXPECT_EQ(conmon_message_head_get_seqnum(&c.head), 0x77);
    // The unnamed form has no sender, so the name is empty.
    EXPECT_EQ(c.sender_name[0], '\0');
}

// The named form inserts a 32-byte sender name at 16 and moves the embedded head to 48; a name of
// 32 'q' bytes has no NUL and is refused.
TEST(DecodeChannelMessages, NamedChannelMessageNames)
{
    const std::vector<uint8_t> body = {1, 2};
    const struct {
        std::string name;
        size_t field_len;
        aud_error_t err;
        const char *expect;
    } rows[] = {
        {"rack-7", 32, AUD_SUCCESS, "rack-7"},
        {"", 32, AUD_SUCCESS, ""},
        {std::string(32, 'q'), 32, AUD_ERR_INVALIDDATA, ""},
    };
    for (const auto &r : rows) {
        Msg m(72);
        m.header(0x1503, 0, 0x0511, 2).le16(10, 2).le16(12, 1).text(16, r.name, r.field_len);
        m.conmon(48, 0x0001, 1, kDev, 5, "NetAudio", body).fix_size();
        cl_channel_message_t c;
        EXPECT_EQ(cl_decode_named_channel_message(m.data(), m.size(), &c), r.err) << r.name;
        if (r.err == AUD_SUCCESS) {
            EXPECT_STREQ(c.sender_name, r.expect);
            EXPECT_EQ(c.body_len, 2);
        }
    }
}

// The embedded total at 18 is big-endian; with the head at 16, this 48-byte datagram has 32 bytes
// for head and body.
TEST(DecodeChannelMessages, EmbeddedLengthThatLies)
{
    cl_channel_message_t c;
    Msg m(48);
    m.header(0x1503, 0, 0x0510, 2).conmon(16, 1, 1, kDev, 1, "NetAudio", {1, 2, 3, 4, 5, 6, 7, 8}).fix_size();
    m.be16(18, 23); // below a head
    EXPECT_EQ(cl_decode_channel_message(m.data(), m.size(), &c), AUD_ERR_INVALIDDATA);
    m.be16(18, 33); // past the datagram
    EXPECT_EQ(cl_decode_channel_message(m.data(), m.size(), &c), AUD_ERR_INVALIDDATA);
    m.be16(18, 28); // shorter than the datagram: the rest is ignored
    ASSERT_EQ(cl_decode_channel_message(m.data(), m.size(), &c), AUD_SUCCESS);
    // A total of 28 leaves 28 - 24 = 4 body bytes; the other four are not counted.
    EXPECT_EQ(c.body_len, 4);
}

// One subscription record per layout version.
Msg subscription_list(uint16_t version, uint16_t count, uint16_t full)
{
    // Records are 48 bytes from offset 12 before 0x1100 and 72 bytes from 16 afterwards, with the
    // full-list flag at 12 only in the newer layout.
    const bool old = version < 0x1100;
    const size_t rec_size = old ? 48 : 72, first = old ? 12 : 16;
    Msg m(first + rec_size * count);
    m.header(version, 1, 0x0521, 2).le16(10, count);
    if (!old)
        m.le16(12, full);
    // Each record holds a byte at 0, channel type at 2, a 32-byte name at 4, device id at 36,
    // process id 0x100 + i at 44 and status at 46; the newer layout adds single-byte values at 50
    // and 51, a multicast count of 2 at 52, and entries from 56 of a 32-bit address and 16-bit
    // port every 8 bytes.
    for (uint16_t i = 0; i < count; i++) {
        const size_t r = first + rec_size * i;
        m.u8(r, 0x03).le16(r + 2, 2).text(r + 4, "dev-" + std::to_string(i), 32);
        m.bytes(r + 36, kDev, 8).le16(r + 44, 0x100 + i).le16(r + 46, 0x002);
        if (!old) {
            m.u8(r + 50, 0x11).u8(r + 51, 0x22);
            m.le16(r + 52, 2).le16(r + 54, 3).le32(r + 56, 0xe0000001).le16(r + 60, 8700);
            m.le32(r + 64, 0xe0000002).le16(r + 68, 8701);
        }
    }
    return m.fix_size();
}

// value_g and value_h stay zero at 0x1100 though their bytes are written, so they are read only
// from 0x1300, while multicast entries count as valid from 0x1100.
TEST(DecodeSubscriptions, ThreeLayoutVersions)
{
    const struct {
        uint16_t version;
        uint16_t g, h;
        bool multicast;
    } rows[] = {{0x1000, 0, 0, false}, {0x1100, 0, 0, true}, {0x1300, 0x11, 0x22, true}};
    for (const auto &r : rows) {
        Msg m = subscription_list(r.version, 2, 1);
        ASSERT_EQ(cl_validate(m.data(), m.size()), 0u) << r.version;
        uint16_t count = 0;
        bool full = false;
        ASSERT_EQ(cl_decode_subscription_list(m.data(), m.size(), &count, &full), AUD_SUCCESS);
        EXPECT_EQ(count, 2);
        // At 0x1000 there is no full-list field, yet the decoder reports a full list.
        EXPECT_TRUE(full);
        conmon_subscription_entry_t e;
        ASSERT_EQ(cl_decode_subscription_record(m.data(), m.size(), 1, &e), AUD_SUCCESS);
        EXPECT_STREQ(e.device_name, "dev-1");
        EXPECT_EQ(e.channel_type, 2);
        EXPECT_EQ(e.status, 0x002);
        EXPECT_EQ(e.address.process_id, 0x101);
        EXPECT_TRUE(e.flags & CONMON_SUBSCRIPTION_FLAG_ADDRESS_VALID);
        EXPECT_EQ(e.value_g, r.g);
        EXPECT_EQ(e.value_h, r.h);
        EXPECT_EQ(bool(e.flags & CONMON_SUBSCRIPTION_FLAG_MULTICAST_VALID), r.multicast);
        if (r.multicast) {
            EXPECT_EQ(e.multicast.count, 2);
            EXPECT_EQ(e.multicast.entries[1].port, 8701);
        }
        // Index 2 is past the two records and is refused as a bad parameter, not bad data.
        EXPECT_EQ(cl_decode_subscription_record(m.data(), m.size(), 2, &e), AUD_ERR_INVALIDPARAMETER);
    }
}

TEST(DecodeSubscriptions, PartialListFlagAndBadRecords)
{
    Msg m = subscription_list(0x1503, 1, 0);
    uint16_t count = 0;
    bool full = true;
    ASSERT_EQ(cl_decode_subscription_list(m.data(), m.size(), &count, &full), AUD_SUCCESS);
    // A zero at offset 12 reports a partial list.
    EXPECT_FALSE(full);
    conmon_subscription_entry_t e;
    m.text(16 + 4, std::string(32, 'x'), 32); // name without NUL
    EXPECT_EQ(cl_decode_subscription_record(m.data(), m.size(), 0, &e), AUD_ERR_INVALIDDATA);
    // A count past the end.
    m.le16(10, 5);
    // A count of 5 needs 16 + 5 * 72 = 376 bytes, far past the 88 present.
    EXPECT_EQ(cl_decode_subscription_list(m.data(), m.size(), &count, &full), AUD_ERR_INVALIDDATA);
}

} // namespace
