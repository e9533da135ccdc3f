// The DNS message parser against well-formed and hostile messages, and the
// query builder read back through the parser.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "netaudio/browse/mdns_message.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A hand-made message: header, then whatever bytes the case gives.
Bytes message(uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar, const Bytes &body)
{
    // Builds the 12-byte header with id 0 and big-endian flags and counts, then appends the body
    // unchanged; the counts are never checked against the body, so a case can claim more records
    // than it holds.
    Bytes m = {0, 0, static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags),
               static_cast<uint8_t>(qd >> 8), static_cast<uint8_t>(qd),
               static_cast<uint8_t>(an >> 8), static_cast<uint8_t>(an),
               static_cast<uint8_t>(ns >> 8), static_cast<uint8_t>(ns),
               static_cast<uint8_t>(ar >> 8), static_cast<uint8_t>(ar)};
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

// Each label is written as its length byte and its characters, ended by the zero root label:
// name({"h", "local"}) gives 1 'h' 5 'l' 'o' 'c' 'a' 'l' 0, nine bytes. Label lengths are not
// limited here, which is why the over-long-name case builds its bytes by hand.
Bytes name(std::initializer_list<const char *> labels)
{
    Bytes b;
    for (const char *l : labels) {
        std::string s(l);
        b.push_back(static_cast<uint8_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
    }
    b.push_back(0);
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes b;
    for (const Bytes &p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

// Type, class, TTL and rdlength in network order, ten bytes that follow an owner name; rdlen is
// passed apart from the data so a case can make the two disagree.
Bytes rr_head(uint16_t type, uint16_t cls, uint32_t ttl, uint16_t rdlen)
{
    return {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type),
            static_cast<uint8_t>(cls >> 8),  static_cast<uint8_t>(cls),
            static_cast<uint8_t>(ttl >> 24), static_cast<uint8_t>(ttl >> 16),
            static_cast<uint8_t>(ttl >> 8),  static_cast<uint8_t>(ttl),
            static_cast<uint8_t>(rdlen >> 8), static_cast<uint8_t>(rdlen)};
}

// On the wire this is 14 + 5 + 6 + 1 = 26 bytes, since "_netaudio-cmc" has 13 characters plus its
// length byte.
const Bytes SERVICE = name({"_netaudio-cmc", "_udp", "local"});

// what names the case in failure output and, after cleaning, in the test name; ok is whether the
// parse must succeed.
struct ParseCase {
    const char *what;
    Bytes bytes;
    bool ok;
};

class MdnsParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(MdnsParse, AcceptsOnlyWellFormedMessages)
{
    const ParseCase &c = GetParam();
    mdns_message_t msg;
    // Only success or failure is compared; what the parser put in msg is not looked at.
    aud_error_t err = mdns_message_parse(c.bytes.data(), c.bytes.size(), &msg);
    EXPECT_EQ(err == AUD_SUCCESS, c.ok) << c.what;
}

// The PTR answer "_netaudio-cmc._udp.local -> Rack._netaudio-cmc._udp.local"
// with the target compressed against the owner name at offset 12.
Bytes ptr_answer(uint16_t rdlen_delta = 0)
{
    // 0xC0 12 points back at offset 12, where SERVICE starts as this answer's owner name, so the
    // target reads "Rack" plus the service name. rdlen_delta wraps in 16 bits: 7 + 0xFFFF gives 6,
    // one byte short of the seven the target takes.
    Bytes target = {4, 'R', 'a', 'c', 'k', 0xC0, 12};
    return cat({SERVICE, rr_head(12, 1, 4500, static_cast<uint16_t>(target.size() + rdlen_delta)), target});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MdnsParse,
    ::testing::Values(
        ParseCase{"empty datagram", {}, false},
        ParseCase{"header only", message(0x8400, 0, 0, 0, 0, {}), true},
        ParseCase{"compressed PTR answer", message(0x8400, 0, 1, 0, 0, ptr_answer()), true},
        ParseCase{"rdlength one too long", message(0x8400, 0, 1, 0, 0, cat({ptr_answer(1), {0}})), false},
        ParseCase{"rdlength one too short", message(0x8400, 0, 1, 0, 0, ptr_answer(0xFFFF)), false},
        ParseCase{"A record of 16 bytes", message(0x8400, 0, 1, 0, 0, cat({name({"h", "local"}), rr_head(1, 1, 120, 16), Bytes(16, 1)})), false},
        ParseCase{"rdlength past the end", message(0x8400, 0, 1, 0, 0, cat({name({"h", "local"}), rr_head(16, 1, 120, 200), {3, 'a', '=', 'b'}})), false},
        ParseCase{"answer count larger than the packet", message(0x8400, 0, 40, 0, 0, ptr_answer()), false},
        ParseCase{"question count 65535", message(0, 0xFFFF, 0, 0, 0, cat({SERVICE, {0, 12, 0, 1}})), false},
        ParseCase{"label past the end", message(0, 1, 0, 0, 0, {20, 'a', 'b'}), false},
        ParseCase{"name without terminator", message(0, 1, 0, 0, 0, {3, 'a', 'b', 'c'}), false},
        ParseCase{"pointer to itself", message(0, 1, 0, 0, 0, {0xC0, 12, 0, 12, 0, 1}), false},
        ParseCase{"pointer forward", message(0, 1, 0, 0, 0, {0xC0, 20, 0, 12, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}), false},
        ParseCase{"two pointers in a loop",
                  message(0, 2, 0, 0, 0, {1, 'a', 0xC0, 16, 0, 12, 0, 1, 1, 'b', 0xC0, 12, 0, 12, 0, 1}), false},
        ParseCase{"pointer past the packet", message(0, 1, 0, 0, 0, {0xFF, 0xFF, 0, 12, 0, 1}), false},
        ParseCase{"extended label type", message(0, 1, 0, 0, 0, {0x41, 0, 0, 12, 0, 1}), false},
        ParseCase{"name over 255 bytes",
                  message(0, 1, 0, 0, 0, [] {
                      // Five labels of 63 'x' take 5 × 64 = 320 bytes before the root, past the
                      // 255-byte limit, though each label alone is legal; type 12 and class 1
                      // follow as the question's tail.
                      Bytes b;
                      for (int i = 0; i < 5; ++i) {
                          b.push_back(63);
                          b.insert(b.end(), 63, 'x');
                      }
                      b.push_back(0);
                      b.insert(b.end(), {0, 12, 0, 1});
                      return b;
                  }()), false},
        ParseCase{"trailing garbage", cat({message(0x8400, 0, 1, 0, 0, ptr_answer()), {1, 2, 3}}), false},
        ParseCase{"SRV shorter than its fixed part", message(0x8400, 0, 1, 0, 0, cat({name({"r", "_x", "_udp", "local"}), rr_head(33, 1, 120, 3), {0, 0, 0}})), false}),
    [](const auto &info) {
        // Test names may hold only letters, digits and underscores, so every other character
        // becomes '_': "empty datagram" becomes "empty_datagram".
        std::string n = info.param.what;
        for (char &ch : n)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return n;
    });

TEST(MdnsMessage, CompressedNamesAndSectionsDecode)
{
    // Priority 0, weight 0, port 0x2260, then "host" and a pointer whose offset byte, the last
    // byte of the message, is overwritten below.
    Bytes srv_rdata = cat({{0, 0, 0, 0, 0x22, 0x60}, {4, 'h', 'o', 's', 't', 0xC0, 25}});
    // Offsets: header 12, SERVICE at 12 ("_netaudio-cmc" 14 bytes, "_udp" 5,
    // "local" 6 at 31, root at 37).
    Bytes body = cat({ptr_answer(),
                      {4, 'R', 'a', 'c', 'k', 0xC0, 12},
                      rr_head(33, 0x8001, 120, static_cast<uint16_t>(srv_rdata.size())), srv_rdata});
    // One answer and one additional record: the PTR answer fills offsets 12 to 54 and the SRV
    // owner, "Rack" plus a pointer to 12, starts at 55.
    Bytes m = message(0x8400, 0, 1, 0, 1, body);
    // Fix the host's pointer to the "local" label.
    m[m.size() - 1] = 31;
    mdns_message_t msg;
    ASSERT_EQ(mdns_message_parse(m.data(), m.size(), &msg), AUD_SUCCESS);
    ASSERT_EQ(msg.records.size(), 2u);
    EXPECT_EQ(msg.records[0].target.text(), "Rack._netaudio-cmc._udp.local.");
    // The second record is counted by the additional count, so the parser files it under that
    // section.
    EXPECT_EQ(msg.sections[1], MDNS_SECTION_ADDITIONAL);
    const mdns_record_t &srv = msg.records[1];
    // Class 0x8001 carries the cache-flush bit on top; the parser splits it off and leaves class
    // 1.
    EXPECT_TRUE(srv.cache_flush);
    EXPECT_EQ(srv.rclass, 1);
    EXPECT_EQ(srv.srv_port, 0x2260);
    EXPECT_EQ(srv.target.text(), "host.local.");
    // Names in record data are stored uncompressed.
    EXPECT_EQ(srv.rdata.size(), 6u + 12u);
}

TEST(MdnsMessage, QueryWithKnownAnswersReadsBack)
{
    mdns_question_t q;
    ASSERT_EQ(mdns_name_from_text("_netaudio-cmc._udp.local.", &q.name), AUD_SUCCESS);
    q.type = MDNS_TYPE_PTR;
    q.qclass = MDNS_CLASS_IN;
    q.unicast_response = false;
    mdns_record_t known;
    known.name = q.name;
    known.type = MDNS_TYPE_PTR;
    known.rclass = MDNS_CLASS_IN;
    known.cache_flush = false;
    known.ttl = 3000;
    // The escaped dot keeps "My.Rack" as one label, not two.
    ASSERT_EQ(mdns_name_from_text("My\\.Rack._netaudio-cmc._udp.local.", &known.target), AUD_SUCCESS);
    // The record data is written by hand as uncompressed length-prefixed labels and a root byte,
    // so "My.Rack" goes out as a single seven-byte label.
    for (const std::string &l : known.target.labels) {
        known.rdata.push_back(static_cast<uint8_t>(l.size()));
        known.rdata.insert(known.rdata.end(), l.begin(), l.end());
    }
    known.rdata.push_back(0);
    uint8_t buf[512];
    size_t len = 0;
    ASSERT_EQ(mdns_query_build(7, {q}, {&known}, buf, sizeof buf, &len), AUD_SUCCESS);
    mdns_message_t msg;
    ASSERT_EQ(mdns_message_parse(buf, len, &msg), AUD_SUCCESS);
    EXPECT_EQ(msg.id, 7);
    ASSERT_EQ(msg.questions.size(), 1u);
    ASSERT_EQ(msg.records.size(), 1u);
    EXPECT_EQ(msg.records[0].ttl, 3000u);
    EXPECT_EQ(msg.records[0].target.labels[0], "My.Rack");
    // Turned back into text, the dot inside the label is escaped again.
    EXPECT_EQ(msg.records[0].target.text(), "My\\.Rack._netaudio-cmc._udp.local.");

    // Known answers that do not fit are left out and the message says so.
    std::vector<const mdns_record_t *> many(40, &known);
    // Forty copies cannot share 200 bytes with the header and the question, so the builder stops
    // early, sets TC and still stays within the buffer.
    ASSERT_EQ(mdns_query_build(7, {q}, many, buf, 200, &len), AUD_SUCCESS);
    ASSERT_EQ(mdns_message_parse(buf, len, &msg), AUD_SUCCESS);
    EXPECT_TRUE(msg.flags & MDNS_FLAG_TC);
    EXPECT_LT(msg.records.size(), 40u);
    EXPECT_LE(len, 200u);
}

// Known answers are written with compressed names (owner and target), and
// what does not fit one packet goes on in continuation packets that carry
// no questions; every packet but the last says more follows.
TEST(MdnsMessage, KnownAnswersAreCompressedAndContinued)
{
    mdns_question_t q;
    ASSERT_EQ(mdns_name_from_text("_netaudio-cmc._udp.local.", &q.name), AUD_SUCCESS);
    q.type = MDNS_TYPE_PTR;
    q.qclass = MDNS_CLASS_IN;
    q.unicast_response = false;
    // A hundred PTR answers, each with its own long first label; with the SRV record below, known
    // holds 101 entries.
    std::vector<mdns_record_t> records(100);
    std::vector<const mdns_record_t *> known;
    for (size_t i = 0; i < records.size(); ++i) {
        mdns_record_t &r = records[i];
        r.name = q.name;
        r.type = MDNS_TYPE_PTR;
        r.rclass = MDNS_CLASS_IN;
        r.ttl = 4000;
        r.target = q.name;
        // "Rack-With-A-Long-Name-1000" is 26 characters; written in full, each answer takes 26 +
        // 10 + 27 + 26 = 89 bytes, so fewer than 16 fit in 1400.
        r.target.labels.insert(r.target.labels.begin(), "Rack-With-A-Long-Name-" + std::to_string(1000 + i));
        known.push_back(&r);
    }
    mdns_record_t srv;
    srv.name = records[0].target;
    srv.type = MDNS_TYPE_SRV;
    srv.rclass = MDNS_CLASS_IN;
    srv.ttl = 100;
    srv.srv_port = 8800;
    srv.rdata = {0, 0, 0, 0, 0x22, 0x60};
    ASSERT_EQ(mdns_name_from_text("rack-host.local.", &srv.target), AUD_SUCCESS);
    // A record of another type in the middle of the run, so its port and target are checked after
    // being read back among the pointers.
    known.insert(known.begin() + 50, &srv);

    uint8_t buf[1400];
    size_t next = 0;
    std::vector<mdns_message_t> packets;
    // Each call starts at index next and reports in written how many records it fitted; only the
    // first packet gets the question. Zero written would loop forever, hence the assertion below.
    while (next < known.size()) {
        size_t len = 0;
        size_t written = 0;
        ASSERT_EQ(mdns_query_build(0, packets.empty() ? std::vector<mdns_question_t>{q} : std::vector<mdns_question_t>{},
                                   known, buf, sizeof buf, &len, &written, next),
                  AUD_SUCCESS);
        ASSERT_GT(written, 0u);
        ASSERT_LE(len, sizeof buf);
        mdns_message_t msg;
        ASSERT_EQ(mdns_message_parse(buf, len, &msg), AUD_SUCCESS);
        ASSERT_EQ(msg.records.size(), written);
        // Records must come back in the order given, so known[next + i] is the one expected at
        // position i.
        for (size_t i = 0; i < written; ++i) {
            const mdns_record_t *want = known[next + i];
            EXPECT_TRUE(mdns_name_equal(msg.records[i].name, want->name));
            EXPECT_TRUE(mdns_name_equal(msg.records[i].target, want->target));
            EXPECT_EQ(msg.records[i].type, want->type);
            EXPECT_EQ(msg.records[i].ttl, want->ttl);
            if (want->type == MDNS_TYPE_SRV) {
                EXPECT_EQ(msg.records[i].srv_port, 8800);
            }
        }
        next += written;
        packets.push_back(std::move(msg));
    }
    // 101 answers of this size cannot fit one 1400-byte packet.
    ASSERT_GE(packets.size(), 2u);
    // Compressed, a packet holds about 40 of these; written out in full,
    // fewer than 20.
    EXPECT_GE(packets[0].records.size(), 30u);
    for (size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(packets[i].questions.size(), i == 0 ? 1u : 0u);
        // TC marks every packet that has a follower; only the last is without it.
        EXPECT_EQ((packets[i].flags & MDNS_FLAG_TC) != 0, i + 1 < packets.size());
    }
    // Nothing to send at all is refused.
    size_t len = 0;
    // With no questions and next already at the end, there is nothing to write.
    EXPECT_EQ(mdns_query_build(0, {}, known, buf, sizeof buf, &len, nullptr, known.size()),
              AUD_ERR_INVALIDPARAMETER);
}

TEST(MdnsMessage, NameTextForms)
{
    mdns_name_t n;
    // An empty label between the dots is refused.
    EXPECT_EQ(mdns_name_from_text("a..b", &n), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(mdns_name_from_text("", &n), AUD_ERR_INVALIDPARAMETER);
    // Sixty-four characters is one over the 63-byte label limit.
    EXPECT_EQ(mdns_name_from_text(std::string(64, 'x') + ".local", &n), AUD_ERR_INVALIDPARAMETER);
    // A backslash that escapes nothing is refused.
    EXPECT_EQ(mdns_name_from_text("trailing\\", &n), AUD_ERR_INVALIDPARAMETER);
    // In C++ this text is A\\B.Local, so the escaped backslash leaves the label A\B.
    ASSERT_EQ(mdns_name_from_text("A\\\\B.Local", &n), AUD_SUCCESS);
    EXPECT_EQ(n.labels[0], "A\\B");
    mdns_name_t m;
    ASSERT_EQ(mdns_name_from_text("a\\\\b.LOCAL.", &m), AUD_SUCCESS);
    // The two names differ in letter case and in the trailing dot, yet compare equal and give the
    // same key.
    EXPECT_TRUE(mdns_name_equal(n, m));
    EXPECT_EQ(n.key(), m.key());
}

} // namespace
