// The unicast DNS query builder and reply parser of the discovery.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "netaudio/ddm/ddm_dns_message.h"
#include "tests/netaudio/ddm/dns_test_encoder.h"

namespace {

using dns_test::Builder;

// Written without a trailing dot, while names from the parser come back with one.
const std::string kQname = "default._netaudio-ddm-c._tcp.kou.test";

// The built query must match byte for byte a header with id 0x1283, flags 0x0100 (recursion
// desired), one question and no records, followed by the name and the SRV/IN tail.
TEST(DdmDnsMessageTest, QueryHasTheSlotIdRecursionAndOneQuestion)
{
    uint8_t buf[512];
    size_t len = 0;
    ASSERT_EQ(ddm_dns_query_build(0x1283, (kQname + ".").c_str(), DDM_DNS_TYPE_SRV, DDM_DNS_CLASS_IN, buf,
                                  sizeof buf, &len),
              AUD_SUCCESS);
    Builder want;
    want.header(0x1283, 0x0100, 1, 0, 0, 0);
    want.name(kQname);
    want.question_tail(33, 1);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + len), want.bytes);
    // Without the trailing dot the same query comes out.
    size_t len2 = 0;
    uint8_t buf2[512];
    // Type and class are given here as plain 33 and 1; the trailing dot on the name is optional.
    ASSERT_EQ(ddm_dns_query_build(0x1283, kQname.c_str(), 33, 1, buf2, sizeof buf2, &len2), AUD_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(buf2, buf2 + len2), want.bytes);
}

TEST(DdmDnsMessageTest, QueryRefusesNamesDnsCannotCarry)
{
    uint8_t buf[1024];
    size_t len = 0;
    // One byte over the 63 that a label may hold.
    const std::string label64(64, 'a');
    // Every label in this name is valid; only the total length must be refused.
    std::string long_name;
    for (int i = 0; i < 5; ++i)
        long_name += std::string(50, 'b') + "."; // 5 x 51 = 255 bytes of labels + the root
    struct Case {
        const char *what;
        std::string name;
        aud_error_t want;
    } cases[] = {
        {"empty label", "a..b", AUD_ERR_INVALIDPARAMETER},
        {"leading dot", ".a", AUD_ERR_INVALIDPARAMETER},
        {"label of 64", label64 + ".test", AUD_ERR_INVALIDPARAMETER},
        {"label of 63", std::string(63, 'a') + ".test", AUD_SUCCESS},
        {"256 bytes of wire", long_name, AUD_ERR_INVALIDPARAMETER},
        {"escaped dot stays in its label", "a\\.b.test", AUD_SUCCESS},
        {"dangling escape", "a\\", AUD_ERR_INVALIDPARAMETER},
    };
    // Each name is checked on its own. The escaped dot in a\.b stays inside one 3-byte label.
    for (const Case &c : cases)
        EXPECT_EQ(ddm_dns_query_build(1, c.name.c_str(), 33, 1, buf, sizeof buf, &len), c.want) << c.what;
    // 20 bytes hold the 12-byte header but not kQname and the tail, so the builder reports a size
    // error rather than a bad name.
    EXPECT_EQ(ddm_dns_query_build(1, kQname.c_str(), 33, 1, buf, 20, &len), AUD_ERR_MSGSIZE);
}

TEST(DdmDnsMessageTest, SrvAnswerWithCompressedOwnerAndTarget)
{
    // A reply whose answer owner and SRV target both use compression pointers.
    const auto bytes = dns_test::srv_reply(0x4402, kQname, "ddm-host", 8443, true);
    ddm_dns_reply_t reply;
    ASSERT_EQ(ddm_dns_reply_parse(bytes.data(), bytes.size(), &reply), AUD_SUCCESS);
    EXPECT_EQ(reply.header.id, 0x4402);
    EXPECT_EQ(ddm_dns_rcode(reply.header), 0);
    ASSERT_EQ(reply.question_names.size(), 1u);
    // Parsed names are absolute and end with a dot.
    EXPECT_EQ(reply.question_names[0], kQname + ".");
    ASSERT_EQ(reply.records.size(), 1u);
    const ddm_dns_record_t &rec = reply.records[0];
    EXPECT_EQ(rec.name, kQname + ".");
    EXPECT_EQ(rec.type, DDM_DNS_TYPE_SRV);
    // TTL 30 and weight 5 are the values srv_reply writes.
    EXPECT_EQ(rec.ttl, 30u);
    ASSERT_TRUE(rec.has_srv);
    EXPECT_EQ(rec.srv.priority, 0);
    EXPECT_EQ(rec.srv.weight, 5);
    EXPECT_EQ(rec.srv.port, 8443);
    // Only "ddm-host" was written as labels; the rest of the target is reached through a pointer.
    EXPECT_EQ(rec.srv.target, "ddm-host.kou.test.");
}

TEST(DdmDnsMessageTest, RecordsOfEverySectionAndTypeKeepTheirPlace)
{
    Builder b;
    // One record per section: a TXT answer, an opaque type 6 record in authority, and an A record
    // in additional.
    b.header(7, dns_test::kResponse, 1, 1, 1, 1);
    const size_t q = b.name(kQname);
    b.question_tail(33, 1);
    b.pointer(q);
    size_t len = b.record_head(dns_test::kTypeTxt, 1, 10);
    b.u8(3);
    b.u8('a');
    b.u8('=');
    b.u8('b');
    b.fill_length(len);
    b.name("kou.test");
    len = b.record_head(6 /* SOA-like, opaque */, 1, 10);
    b.u32(0xdeadbeef);
    b.fill_length(len);
    b.name("ddm-host.kou.test");
    len = b.record_head(dns_test::kTypeA, 1, 10);
    b.u32(0x0a350001);
    b.fill_length(len);
    ddm_dns_reply_t reply;
    ASSERT_EQ(ddm_dns_reply_parse(b.bytes.data(), b.size(), &reply), AUD_SUCCESS);
    ASSERT_EQ(reply.records.size(), 3u);
    // Records keep their message order and carry the section they came from.
    EXPECT_EQ(reply.records[0].section, DDM_DNS_SECTION_ANSWER);
    EXPECT_EQ(reply.records[1].section, DDM_DNS_SECTION_AUTHORITY);
    EXPECT_EQ(reply.records[2].section, DDM_DNS_SECTION_ADDITIONAL);
    EXPECT_EQ(reply.records[1].name, "kou.test.");
    // has_srv stays false for records that are not SRV.
    EXPECT_FALSE(reply.records[0].has_srv);
}

// Each case breaks one rule of a reply that is otherwise whole.
TEST(DdmDnsMessageTest, MalformedRepliesAreRefused)
{
    struct Case {
        const char *what;
        std::function<std::vector<uint8_t>()> make;
    };
    // Each case must give AUD_ERR_INVALIDDATA. "short header" has 11 of the 12 header bytes.
    const Case cases[] = {
        {"short header", [] { return std::vector<uint8_t>(11, 0); }},
        {"pointer to itself",
         [] {
             Builder b;
             b.header(1, dns_test::kResponse, 0, 1, 0, 0);
             // The owner name's pointer targets its own offset.
             b.pointer(b.size());
             b.record_head(1, 1, 0);
             return b.bytes;
         }},
        {"two pointers in a circle",
         [] {
             Builder b;
             b.header(1, dns_test::kResponse, 1, 1, 0, 0);
             const size_t first = b.size(); // question name: label then a pointer forward
             b.labels("a");
             // first + 8 lies past the label "a" (2 bytes), this pointer (2) and the question tail
             // (4), where the name "b" starts. That name points back here, closing a cycle of two.
             b.pointer(first + 8);
             b.question_tail(33, 1);
             b.labels("b"); // at first + 8, back to the first name
             b.pointer(first);
             b.record_head(1, 1, 0);
             return b.bytes;
         }},
        {"pointer forward",
         [] {
             Builder b;
             b.header(1, dns_test::kResponse, 1, 0, 0, 0);
             // +6 skips this pointer and the question tail to reach "later", a valid name; it is
             // refused only because the pointer runs forward.
             b.pointer(b.size() + 6);
             b.question_tail(33, 1);
             b.name("later");
             return b.bytes;
         }},
        {"pointer beyond the end",
         [] {
             Builder b;
             b.header(1, dns_test::kResponse, 1, 0, 0, 0);
             // 0x3fff is the largest offset a 14-bit pointer can hold, far past the end of this
             // message.
             b.pointer(0x3fff);
             b.question_tail(33, 1);
             return b.bytes;
         }},
        {"answer count larger than the answers",
         [] {
             auto bytes = dns_test::srv_reply(1, kQname, "ddm-host", 1, false);
             // The answer count becomes 3 while only one answer follows.
             bytes[7] = 3;
             return bytes;
         }},
        {"record data beyond the end",
         [] {
             auto bytes = dns_test::srv_reply(1, kQname, "ddm-host", 1, false);
             // Dropping the last byte cuts the SRV target short of the message.
             bytes.pop_back();
             return bytes;
         }},
        {"SRV data longer than the SRV",
         [] {
             Builder b;
             b.header(1, dns_test::kResponse, 0, 1, 0, 0);
             b.name(kQname);
             const size_t len = b.record_head(33, 1, 0);
             b.u16(0);
             b.u16(0);
             b.u16(80);
             b.name("host");
             b.u8(0); // one byte the SRV does not use
             b.fill_length(len);
             return b.bytes;
         }},
        {"SRV target cut by its length",
         [] {
             Builder b;
             b.header(1, dns_test::kResponse, 0, 1, 0, 0);
             b.name(kQname);
             const size_t len = b.record_head(33, 1, 0);
             b.u16(0);
             b.u16(0);
             b.u16(80);
             b.name("host");
             b.fill_length(len);
             // The record length is shrunk by 2 so it ends inside the target name. u16(0) keeps
             // bytes after the cut, so only the record length, not the message end, truncates the
             // name.
             b.set_u16(len, static_cast<uint16_t>(b.size() - len - 2 - 2));
             b.u16(0); // the record goes on past the cut
             return b.bytes;
         }},
        {"name of 256 bytes",
         [] {
             Builder b;
             b.header(1, dns_test::kResponse, 1, 0, 0, 0);
             for (int i = 0; i < 5; ++i)
                 b.labels(std::string(50, 'x'));
             b.u8(0); // 5 x 51 + 1 = 256
             b.question_tail(33, 1);
             return b.bytes;
         }},
        {"name of 256 bytes through a pointer",
         [] {
             Builder b;
             b.header(1, dns_test::kResponse, 2, 0, 0, 0);
             const size_t first = b.size();
             for (int i = 0; i < 3; ++i)
                 b.labels(std::string(50, 'x'));
             b.u8(0);
             b.question_tail(33, 1);
             b.labels(std::string(50, 'y'));
             b.labels(std::string(50, 'y'));
             b.pointer(first); // 2 x 51 + 3 x 51 + 1 = 256
             b.question_tail(33, 1);
             return b.bytes;
         }},
        {"extended label type",
         [] {
             Builder b;
             b.header(1, dns_test::kResponse, 1, 0, 0, 0);
             // 0x41 has top bits 01, making it neither a plain label length nor a pointer.
             b.u8(0x41);
             b.u8(0);
             b.question_tail(33, 1);
             return b.bytes;
         }},
    };
    for (const Case &c : cases) {
        const auto bytes = c.make();
        ddm_dns_reply_t reply;
        EXPECT_EQ(ddm_dns_reply_parse(bytes.data(), bytes.size(), &reply), AUD_ERR_INVALIDDATA) << c.what;
    }
}

TEST(DdmDnsMessageTest, ALongChainOfBackwardPointersIsFine)
{
    // Each name is one label and a pointer to the name before it.
    Builder b;
    // 40 question names, each after the first being an "n" label and a pointer to the name before
    // it.
    const uint16_t names = 40;
    b.header(1, dns_test::kResponse, names, 0, 0, 0);
    size_t previous = b.name("end");
    b.question_tail(1, 1);
    for (uint16_t i = 1; i < names; ++i) {
        const size_t here = b.size();
        b.labels("n");
        b.pointer(previous);
        b.question_tail(1, 1);
        previous = here;
    }
    ddm_dns_reply_t reply;
    ASSERT_EQ(ddm_dns_reply_parse(b.bytes.data(), b.size(), &reply), AUD_SUCCESS);
    ASSERT_EQ(reply.question_names.size(), names);
    // The last name is 39 "n." labels, 78 bytes, plus "end.", 4 bytes, giving 82.
    EXPECT_EQ(reply.question_names.back().size(), 2u * (names - 1) + 4);
}

TEST(DdmDnsMessageTest, LabelBytesAreEscapedAndNamesCompareWithoutCase)
{
    Builder b;
    b.header(1, dns_test::kResponse, 1, 0, 0, 0);
    // A 4-byte label holding 'a', a dot, a zero byte and a backslash.
    b.u8(4);
    b.u8('a');
    b.u8('.');
    b.u8(0);
    b.u8('\\');
    b.labels("Kou");
    b.u8(0);
    b.question_tail(33, 1);
    ddm_dns_reply_t reply;
    ASSERT_EQ(ddm_dns_reply_parse(b.bytes.data(), b.size(), &reply), AUD_SUCCESS);
    // A dot, a zero byte and a backslash inside a label come out as \., \000 and \\.
    EXPECT_EQ(reply.question_names[0], "a\\.\\000\\\\.Kou.");
    // Case is ignored and the trailing dot is optional, but an escaped dot never equals a
    // separating dot.
    EXPECT_TRUE(ddm_dns_name_equal(reply.question_names[0], "A\\.\\000\\\\.kOU"));
    EXPECT_FALSE(ddm_dns_name_equal(reply.question_names[0], "a.\\000\\\\.Kou"));
    // A longer final label must not match a prefix of it.
    EXPECT_FALSE(ddm_dns_name_equal("kou.test", "kou.tests"));
}

TEST(DdmDnsMessageTest, StandaloneSrvDataIsConsumedExactly)
{
    Builder b;
    // Priority 1, weight 2 and port 4443, then the target name, with no record header around them.
    b.u16(1);
    b.u16(2);
    b.u16(4443);
    b.name("ddm-sim.local");
    ddm_dns_srv_t srv;
    ASSERT_EQ(ddm_dns_srv_parse(b.bytes.data(), b.size(), &srv), AUD_SUCCESS);
    EXPECT_EQ(srv.port, 4443);
    EXPECT_EQ(srv.target, "ddm-sim.local.");
    b.u8(0);
    // Any byte left after the target is refused.
    EXPECT_EQ(ddm_dns_srv_parse(b.bytes.data(), b.size(), &srv), AUD_ERR_INVALIDDATA);
    // 5 bytes cannot hold the 6 fixed bytes of priority, weight and port.
    EXPECT_EQ(ddm_dns_srv_parse(b.bytes.data(), 5, &srv), AUD_ERR_INVALIDDATA);
}

} // namespace
