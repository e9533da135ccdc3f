// The simulated racks' routing side over real loopback sockets: replies
// byte for byte, paging, label sets with their refusals, renames, and each
// fault mode switched on and off at run time.
#include "sim/racks/arcp_responder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <set>

#include "sim/racks/rack_network.h"
#include "tests/sim/arcp_test_support.h"

using namespace arcp_test;
using osim::ArcpConfig;
using osim::ArcpFaults;
using osim::ArcpLabel;
using osim::ArcpResponder;

namespace {

// The result code of a page after which more entries follow; walk keeps asking while it sees this
// code.
constexpr uint16_t MORE = 0x8112;
// The result code of a complete reply, including the last page of a paged query.
constexpr uint16_t SUCCESS = 0x0001;

// "Stage Left": an Aster with 16 preamps (seed 1: names asked with
// NAMES_EXTENDED); "Stage Right": a Birch with 32 (seed 2: plain NAMES).
ArcpConfig stage_left()
{
    return osim::rack_spec("Stage Left", "Aster", 16, 1).arcp;
}
ArcpConfig stage_right()
{
    return osim::rack_spec("Stage Right", "Birch", 32, 2).arcp;
}

class Arcp : public ::testing::Test {
protected:
    // An ASSERT failure in SetUp stops the test before any start, so no test runs without a loop.
    void SetUp() override { ASSERT_EQ(aud_runloop_new(nullptr, &loop), AUD_SUCCESS); }
    void TearDown() override
    {
        // The responder and the client are freed before the loop they were created on is released.
        rack.reset();
        client.reset();
        aud_runloop_release(loop);
    }
    void start(const ArcpConfig &config)
    {
        ASSERT_EQ(ArcpResponder::create(loop, config, &rack), AUD_SUCCESS);
        // Each start makes a fresh client on the same loop as the rack.
        client = std::make_unique<Client>(loop);
    }
    Bytes ask(const Bytes &request, uint16_t *from_port = nullptr)
    {
        // from_port, when given, receives the port the reply came from, which
        // AnswersFromAnotherPort compares with the rack's ports.
        return client->exchange(rack->port(), request, from_port);
    }

    // Walks a paged query from id 1 the way a client does: each next page
    // starts after the highest id of the last one. Returns the pages.
    std::vector<Bytes> walk(uint16_t opcode, size_t entry_size, std::function<uint16_t(const Bytes &, size_t)> id_of)
    {
        std::vector<Bytes> pages;
        uint16_t next = 1;
        // The 100-page guard ends a walk whose rack keeps answering MORE. The loop index also
        // serves as each request's sequence number.
        for (int guard = 0; guard < 100; ++guard) {
            // The range {next, 0} asks for every id from next on, as in the "transmit channels
            // from 1" byte case.
            Bytes reply = ask(Request(opcode, static_cast<uint16_t>(guard)).ranges({{next, 0}}).done());
            if (reply.empty())
                break;
            pages.push_back(reply);
            // A MORE page with no entries gives no new start id, so it also ends the walk.
            if (result_of(reply) != MORE || count_of(reply) == 0)
                break;
            uint16_t highest = 0;
            for (size_t i = 0; i < count_of(reply); ++i)
                highest = std::max(highest, id_of(reply, 12 + i * entry_size));
            next = static_cast<uint16_t>(highest + 1);
        }
        return pages;
    }

    aud_runloop_t *loop = nullptr;
    std::unique_ptr<ArcpResponder> rack;
    std::unique_ptr<Client> client;
};

// ---- replies byte for byte ----

struct ByteCase {
    const char *what;
    std::function<ArcpConfig()> config;
    Bytes request;
    // The expected reply in hex, with spaces for grouping. It is parsed and printed again so both
    // sides of the comparison have the same form.
    const char *reply_hex;
};

// gtest prints a parameter through this PrintTo instead of dumping its bytes, so a failing case
// shows its description.
void PrintTo(const ByteCase &c, std::ostream *os)
{
    *os << c.what;
}

class ArcpBytes : public Arcp, public ::testing::WithParamInterface<ByteCase> {};

TEST_P(ArcpBytes, ReplyIsExact)
{
    start(GetParam().config());
    // Comparing hex strings makes a mismatch print both replies in readable form.
    EXPECT_EQ(to_hex(ask(GetParam().request)), to_hex(from_hex(GetParam().reply_hex))) << GetParam().what;
}

ArcpConfig version_250()
{
    ArcpConfig c = stage_right();
    // Lowers the rack's protocol version, which the cases below expect to shorten the capability
    // reply and to refuse 0x3300.
    c.arcp_version = 0x2500;
    return c;
}

// Each case starts a fresh rack with its config, sends one request and expects the whole reply to
// match byte for byte, header included.
const ByteCase kByteCases[] = {
    {"ping echoes the sequence number", stage_left, Request(0x0000, 0x1234).done(), "2801 000a 1234 0000 0001"},
    {"capabilities of a 2.8.1 rack: flags (names extended, channel values), 16 tx, 2 rx, slots 8/8, "
     "flows 32/16, 32 labels, 2 interfaces, extended flags",
     stage_left, Request(0x1000).done(),
     "2801 0028 0007 1000 0001 0300 0010 0002 0000 0008 0008 0020 0010 0020 0000 0002 00020000 0001 0000"},
    {"capabilities of a 2.5.0 rack end before the newer fields; plain names", version_250, Request(0x1000).done(),
     "2500 0016 0007 1000 0001 0200 0020 0002 0000 0008 0008"},
    {"plain names: the current name as a string body", stage_right, Request(0x1002).done(),
     "2801 0016 0007 1002 0001 5374616765205269676874 00"},
    {"a plain-names rack does not know the extended form", stage_right, Request(0x1003).done(),
     "2801 000a 0007 1003 0030"},
    {"extended names: names record at 20, versions record at 30, then current, default and advertised name",
     stage_left, Request(0x1003).done(),
     "2801 0051 0007 1003 0001 0000 0014 001e 0000 0000"
     "0000 002e 0039 0046 0000"
     "01040000 04020000 2801 0000 00000000"
     "5374616765204c65667400 41737465722d30303030303100 5374616765204c65667400"},
    {"transmit channels from 1: four entries (more), one shared format record, names",
     stage_left, Request(0x2000).ranges({{1, 0}}).done(),
     "2801 0058 0007 2000 8112 0404"
     "0001 010a 002c 0040  0002 0102 002c 0046  0003 010a 002c 004c  0004 0102 002c 0052"
     "0000bb80 03 03 0018 0020 0100 0000 0018 0018 0004"
     "4d69632031 00 4d69632032 00 4d69632033 00 4d69632034 00"},
    {"channel values: neighbours with one value share an entry", stage_left,
     Request(0x2032).ranges({{1, 0}}).done(), "2801 0018 0007 2032 0001 0202 0001 0008 0050 0009 0010 0054"},
    {"a new label takes the lowest free id (4)", stage_left,
     Request(0x2011).u8(1).u8(1).u16(0).u16(7).u16(18).text("Tom 1").done(),
     "2801 0010 0007 2011 0001 0101 0000 0004"},
    {"properties extra", stage_left, Request(0x3300).done(), "2801 0012 0007 3300 0001 0000 0000 0003 0040"},
    {"properties extra is not supported below 2.6", version_250, Request(0x3300).done(),
     "2500 000a 0007 3300 0030"},
    {"an opcode the rack does not know", stage_left, Request(0x4000).done(), "2801 000a 0007 4000 0030"},
    {"a length field that is not the datagram's size", stage_left, from_hex("2801 000c 0007 0000 0000"),
     "2801 000a 0007 0000 0100"},
    {"a range list longer than the message", stage_left, from_hex("2801 0010 0007 2000 0000 0002 0001 0000"),
     "2801 000a 0007 2000 0100"},
    {"a range whose end lies before its start", stage_left, Request(0x2000).ranges({{5, 3}}).done(),
     "2801 000a 0007 2000 0100"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ArcpBytes, ::testing::ValuesIn(kByteCases));

TEST_F(Arcp, PropertiesAnswerTheAskedIdsWithValuesOrOffsets)
{
    ArcpConfig c = stage_left();
    start(c);
    // 0x0201 and 0x0063 as values, 0x8204 behind a 4-aligned offset, 0x8021
    // a string, 0x7777 unknown (left out).
    Request req(0x1100);
    // Five ids follow the two leading bytes, the second of which is 5.
    req.u8(0).u8(5).u16(0x0201).u16(0x8204).u16(0x7777).u16(0x8021).u16(0x0063);
    const Bytes r = ask(req.done());
    ASSERT_EQ(result_of(r), SUCCESS);
    // Only four entries come back, because the unknown id is left out rather than refused.
    ASSERT_EQ(count_of(r), 4);
    std::map<uint16_t, uint16_t> second;
    // Each 4-byte entry pairs an id with a second word, which holds either the value itself or an
    // offset into the reply.
    for (size_t i = 0; i < 4; ++i)
        second[be16(r, 12 + 4 * i)] = be16(r, 14 + 4 * i);
    EXPECT_EQ(second.count(0x7777), 0u);
    EXPECT_EQ(second[0x0201], 0x0002);
    EXPECT_EQ(second[0x0063], 0x0006);
    // The offset must be 4-aligned and lie past the 28-byte end of the entry table (12 + 4 × 4),
    // so data placed after the table never overlaps the entries.
    EXPECT_EQ(second[0x8204] % 4, 0);
    EXPECT_GE(second[0x8204], 12 + 4 * 4);
    EXPECT_EQ(be32(r, second[0x8204]), 48000u);
    EXPECT_EQ(text_at(r, second[0x8021]), "Aster");
    // The length field at offset 2 counts the whole datagram, including the data reached through
    // offsets.
    EXPECT_EQ(be16(r, 2), r.size());
}

TEST_F(Arcp, PropAvailListsEveryPropertyWithItsFlags)
{
    start(stage_left());
    const Bytes r = ask(Request(0x1102).done());
    ASSERT_EQ(result_of(r), SUCCESS);
    std::map<uint16_t, uint16_t> flags;
    // Entries are 4 bytes: an id, then its flags. An id missing from the reply reads from the map
    // as flags 0 and fails the check below.
    for (size_t i = 0; i < count_of(r); ++i)
        flags[be16(r, 12 + 4 * i)] = be16(r, 14 + 4 * i);
    // Each listed property must have at least one of the two low flag bits set.
    for (uint16_t id : {0x8204, 0x8205, 0x0210, 0x0211, 0x8301, 0x8302, 0x8306, 0x8304, 0x0310, 0x0311, 0x0303,
                        0x8021, 0x00f0, 0x0022, 0x0201, 0x8060, 0x0063})
        EXPECT_NE(flags[id] & 3, 0) << std::hex << id;
    // Flags differ between properties, so that one cannot pass for another.
    EXPECT_EQ(flags[0x8204], 3);
    // The three values differ, so swapped entries cannot pass.
    EXPECT_EQ(flags[0x8205], 1);
    EXPECT_EQ(flags[0x8304], 2);
}

// ---- paging ----

struct PageCase {
    const char *what;
    std::function<ArcpConfig()> config;
    // The rack's entries_per_reply for this case, and the most entries any page may hold.
    uint8_t per_reply;
    uint16_t opcode;
    // Bytes per entry in the reply table; for flows it is 2, because their entries are offsets to
    // records.
    size_t entry_size;
    std::vector<std::string> names; // in id order: what each entry names
};

void PrintTo(const PageCase &c, std::ostream *os)
{
    *os << c.what;
}

class ArcpPaging : public Arcp, public ::testing::WithParamInterface<PageCase> {};

std::vector<std::string> channel_names(const char *prefix_mic, size_t mics, size_t total)
{
    std::vector<std::string> out;
    for (size_t i = 1; i <= total; ++i)
        out.push_back((i <= mics ? prefix_mic : "Line ") + std::to_string(i));
    return out;
}

TEST_P(ArcpPaging, WalkingFromOneGetsEveryIdOnceInPagesThatFit)
{
    const PageCase &p = GetParam();
    ArcpConfig c = p.config();
    // The page size is overridden on the config before start, so the rack uses it from its first
    // reply.
    c.entries_per_reply = p.per_reply;
    start(c);
    // Transmit and receive channels name themselves at entry offset 6 or 10;
    // flows at record offset 10.
    auto id_of = [&](const Bytes &r, size_t at) {
        // For flows the entry is an offset, and the id is the first word of the record it points
        // to.
        return p.opcode == 0x2200 || p.opcode == 0x3200 ? be16(r, be16(r, at)) : be16(r, at);
    };
    auto name_of = [&](const Bytes &r, size_t at) {
        if (p.opcode == 0x2200 || p.opcode == 0x3200)
            return text_at(r, be16(r, be16(r, at) + 10));
        return text_at(r, be16(r, at + (p.opcode == 0x3000 ? 10 : 6)));
    };
    const std::vector<Bytes> pages = walk(p.opcode, p.entry_size, id_of);
    std::vector<std::string> seen;
    std::vector<uint16_t> ids;
    for (size_t n = 0; n < pages.size(); ++n) {
        const Bytes &r = pages[n];
        // Every page must state its own size in its length field, stay within 1400 bytes and hold
        // at most per_reply entries.
        EXPECT_EQ(be16(r, 2), r.size());
        EXPECT_LE(r.size(), 1400u);
        EXPECT_LE(count_of(r), p.per_reply);
        // Only the last page may say SUCCESS; every earlier page must say MORE.
        EXPECT_EQ(result_of(r), n + 1 < pages.size() ? MORE : SUCCESS) << "page " << n;
        for (size_t i = 0; i < count_of(r); ++i) {
            ids.push_back(id_of(r, 12 + i * p.entry_size));
            seen.push_back(name_of(r, 12 + i * p.entry_size));
        }
    }
    std::vector<uint16_t> expected_ids(p.names.size());
    for (size_t i = 0; i < expected_ids.size(); ++i)
        expected_ids[i] = static_cast<uint16_t>(i + 1);
    // Across all pages the ids must run 1, 2, 3 and so on, with none repeated or skipped.
    EXPECT_EQ(ids, expected_ids) << p.what;
    EXPECT_EQ(seen, p.names) << p.what;
    // The page count is the ceiling of names over per_reply: 16 names at 4 a reply give (16 + 3) /
    // 4 = 4 pages, and 64 names at 255 give 1.
    EXPECT_EQ(pages.size(), (p.names.size() + p.per_reply - 1) / p.per_reply) << p.what;
}

ArcpConfig aster64()
{
    return osim::rack_spec("Big Rack", "Aster", 64, 3).arcp;
}

// flow_names("tx-", 4) gives "tx-1" to "tx-4".
std::vector<std::string> flow_names(const char *prefix, size_t n)
{
    std::vector<std::string> out;
    for (size_t i = 1; i <= n; ++i)
        out.push_back(prefix + std::to_string(i));
    return out;
}

// In "exactly one full page", four flows fit four a reply, so that single page must end with
// SUCCESS. MORE there would make walk ask from 5, add a second, empty page, and fail the page
// count check.
const PageCase kPageCases[] = {
    {"16 mic channels, 4 a reply", stage_left, 4, 0x2000, 8, channel_names("Mic ", 16, 16)},
    {"32 channels, line inputs from 25, 3 a reply", stage_right, 3, 0x2000, 8, channel_names("Mic ", 24, 32)},
    {"one a reply", stage_left, 1, 0x2000, 8, channel_names("Mic ", 16, 16)},
    {"64 channels in one reply where they fit", aster64, 255, 0x2000, 8, channel_names("Mic ", 24, 64)},
    {"receive channels", stage_left, 1, 0x3000, 20, {"Return 1", "Return 2"}},
    {"transmit flows of 64 channels", aster64, 4, 0x2200, 2, flow_names("tx-", 16)},
    {"transmit flows of 16 channels: exactly one full page", stage_left, 4, 0x2200, 2, flow_names("tx-", 4)},
    {"receive flows", stage_left, 1, 0x3200, 2, flow_names("rx-", 2)},
};

INSTANTIATE_TEST_SUITE_P(Cases, ArcpPaging, ::testing::ValuesIn(kPageCases));

// 64 entries of 8 bytes, plus their names and the shared format record, must still fit in one
// reply of at most 1400 bytes.
TEST_F(Arcp, SixtyFourChannelsInOneReplyStayWithinTheMessageLimit)
{
    ArcpConfig c = aster64();
    c.entries_per_reply = 255;
    start(c);
    const Bytes r = ask(Request(0x2000).ranges({{1, 0}}).done());
    EXPECT_LE(r.size(), 1400u);
    EXPECT_EQ(count_of(r), 64);
    EXPECT_EQ(result_of(r), SUCCESS);
}

TEST_F(Arcp, RangeQueriesAnswerJustTheAskedIds)
{
    start(stage_right());
    // (0, 5) is 5 alone; (7, 9) is 7..9; ids beyond the count are not there.
    const Bytes r = ask(Request(0x2000).ranges({{0, 5}, {7, 9}, {31, 40}}).done());
    // The reply stops after four entries (5, 7, 8, 9) and says MORE, leaving the third range for
    // another request.
    EXPECT_EQ(result_of(r), MORE);
    ASSERT_EQ(count_of(r), 4);
    std::vector<uint16_t> ids;
    for (size_t i = 0; i < 4; ++i)
        ids.push_back(be16(r, 12 + 8 * i));
    EXPECT_EQ(ids, (std::vector<uint16_t>{5, 7, 8, 9}));
    // Asked alone, (31, 40) returns only 31 and 32, the rack's last two channels, and ends with
    // SUCCESS.
    const Bytes rest = ask(Request(0x2000).ranges({{31, 40}}).done());
    EXPECT_EQ(result_of(rest), SUCCESS);
    ASSERT_EQ(count_of(rest), 2);
    // Names lie at entry offset 6; the first entry starts at 12 and the second at 20.
    EXPECT_EQ(text_at(rest, be16(rest, 12 + 6)), "Line 31");
    EXPECT_EQ(text_at(rest, be16(rest, 20 + 6)), "Line 32");
}

TEST_F(Arcp, LabelQueriesListOnlyLabelsThatExistAndPage)
{
    ArcpConfig c = stage_left();
    // Two entries a reply force the range of six ids onto two pages.
    c.entries_per_reply = 2;
    start(c);
    // Labels 1, 2, 3 and 6 exist; 4 and 5 do not.
    const Bytes first = ask(Request(0x2010).ranges({{1, 6}}).done());
    EXPECT_EQ(result_of(first), MORE);
    ASSERT_EQ(count_of(first), 2);
    EXPECT_EQ(be16(first, 12), 1);
    EXPECT_EQ(be16(first, 14), 1);
    EXPECT_EQ(text_at(first, be16(first, 16)), "Lead Vox");
    EXPECT_EQ(be16(first, 18), 2);
    // The next request starts after the highest id of the first page, as walk does.
    const Bytes second = ask(Request(0x2010).ranges({{3, 6}}).done());
    EXPECT_EQ(result_of(second), SUCCESS);
    ASSERT_EQ(count_of(second), 2);
    EXPECT_EQ(be16(second, 12), 3);
    EXPECT_EQ(be16(second, 14), 2);
    EXPECT_EQ(text_at(second, be16(second, 16)), "Kick");
    EXPECT_EQ(be16(second, 18), 6);
    EXPECT_EQ(be16(second, 20), 5);
    EXPECT_EQ(text_at(second, be16(second, 22)), "Snare Top");
    // Ranges that name only ids 4 and 5, which hold no label, give an empty SUCCESS rather than an
    // error.
    const Bytes none = ask(Request(0x2010).ranges({{0, 4}, {0, 5}}).done());
    EXPECT_EQ(result_of(none), SUCCESS);
    EXPECT_EQ(count_of(none), 0);
}

TEST_F(Arcp, ReceiveChannelsCarrySubscriptionsAndLatency)
{
    start(stage_left());
    const Bytes r = ask(Request(0x3000).ranges({{1, 0}}).done());
    // Entries are 20 bytes, so the first starts at 12 and the second at 32; the fields checked
    // below sit at the same offsets within each entry.
    ASSERT_EQ(count_of(r), 2);
    // 1: "Click@Playback PC", latency valid (flag bit 8), two interfaces.
    EXPECT_EQ(be16(r, 14), 0x0110);
    EXPECT_EQ(text_at(r, be16(r, 18)), "Click");
    EXPECT_EQ(text_at(r, be16(r, 20)), "Playback PC");
    EXPECT_EQ(r.at(24), 0x03);
    EXPECT_EQ(r.at(25), 0x01);
    // Offset 30 in the first entry points to its latency record, which must start at an even
    // offset in the reply.
    const uint16_t latency = be16(r, 30);
    EXPECT_EQ(latency % 2, 0);
    EXPECT_EQ(r.at(latency), 4);
    EXPECT_EQ(be16(r, latency + 2), 1000);
    // 2: this rack's own "Mic 1" ("."), status bits 0 and 2 (flag bits 3 and 10).
    EXPECT_EQ(be16(r, 34), 0x0428);
    EXPECT_EQ(text_at(r, be16(r, 38)), "Mic 1");
    EXPECT_EQ(text_at(r, be16(r, 40)), ".");
    // A latency offset of 0 in the second entry means it has no latency record.
    EXPECT_EQ(be16(r, 50), 0);
}

// ---- labels set and refused ----

struct LabelCase {
    const char *what;
    bool move_labels;
    uint16_t id;
    uint16_t channel;
    const char *name; // null: no string (remove)
    // The result code the reply must carry.
    uint16_t result;
    // The id the reply must report as assigned; it is checked only on success.
    uint16_t assigned;
    // The rack's whole label list after the request, whether it was refused or not.
    std::vector<ArcpLabel> after;
};

void PrintTo(const LabelCase &c, std::ostream *os)
{
    *os << c.what;
}

class ArcpLabelSet : public Arcp, public ::testing::WithParamInterface<LabelCase> {};

TEST_P(ArcpLabelSet, SetsOrRefuses)
{
    const LabelCase &p = GetParam();
    ArcpConfig c = stage_left();
    // move_labels_in_use decides whether a name held by another channel's label is taken over
    // instead of refused.
    c.move_labels_in_use = p.move_labels;
    start(c);
    Request req(0x2011);
    // The two leading bytes, 1 and 1, precede a single entry. The entry starts at 12, as in
    // replies, and its six bytes end at 18, so an offset of 18 places the name right after it; 0
    // sends no name.
    req.u8(1).u8(1).u16(p.id).u16(p.channel).u16(p.name ? 18 : 0);
    if (p.name)
        req.text(p.name);
    const Bytes r = ask(req.done());
    EXPECT_EQ(result_of(r), p.result) << p.what;
    if (p.result == SUCCESS) {
        // A success reply is 16 bytes: the 12 bytes before the entries and one 4-byte entry that
        // pairs the asked id with the assigned one.
        ASSERT_EQ(r.size(), 16u);
        EXPECT_EQ(count_of(r), 1);
        EXPECT_EQ(be16(r, 12), p.id);
        EXPECT_EQ(be16(r, 14), p.assigned);
    } else {
        // A refusal is 10 bytes and carries no entries.
        EXPECT_EQ(r.size(), 10u);
    }
    // Comparing the whole list also proves that a refusal changed nothing.
    EXPECT_EQ(rack->labels(), p.after) << p.what;
}

// The labels each stage_left rack starts with; ids 4 and 5 are free, so a new label gets 4.
const std::vector<ArcpLabel> kDefaultLabels = {
    {1, 1, "Lead Vox"}, {2, 2, "Kick In"}, {3, 2, "Kick"}, {6, 5, "Snare Top"}};

// Builds an expected list. It drops any label with add's id or with drop, adds add unless its
// channel is 0 (the removal case), and sorts by id. labels_with(kDefaultLabels, {4, 3, "kick"}, 3)
// gives ids 1, 2, 4 and 6.
std::vector<ArcpLabel> labels_with(std::vector<ArcpLabel> list, ArcpLabel add, uint16_t drop = 0)
{
    list.erase(std::remove_if(list.begin(), list.end(), [&](const ArcpLabel &l) { return l.id == add.id || l.id == drop; }),
               list.end());
    if (add.channel)
        list.push_back(add);
    std::sort(list.begin(), list.end(), [](const ArcpLabel &a, const ArcpLabel &b) { return a.id < b.id; });
    return list;
}

// 32 characters is the longest label name accepted; 33 is refused with 0x0100.
const std::string k32(32, 'x');
const std::string k33(33, 'x');

// stage_left has 32 label ids and 16 channels, so id 33 and channel 17 lie beyond the counts. A
// removal keeps and reports the id it was given (6).
const LabelCase kLabelCases[] = {
    {"replace a label", false, 1, 1, "Vocal", SUCCESS, 1, labels_with(kDefaultLabels, {1, 1, "Vocal"})},
    {"a new label", false, 0, 3, "Tom 1", SUCCESS, 4, labels_with(kDefaultLabels, {4, 3, "Tom 1"})},
    {"a new label with a given id", false, 20, 3, "Tom 1", SUCCESS, 20, labels_with(kDefaultLabels, {20, 3, "Tom 1"})},
    {"the channel's own name", false, 0, 3, "Mic 3", 0x0150, 0, kDefaultLabels},
    {"another channel's name, in other letter case", false, 0, 3, "mic 4", 0x0151, 0, kDefaultLabels},
    {"a label of another channel", false, 0, 3, "kick", 0x0152, 0, kDefaultLabels},
    {"a label of another channel that may move", true, 0, 3, "kick", SUCCESS, 4,
     labels_with(kDefaultLabels, {4, 3, "kick"}, 3)},
    {"a label of the same channel under another id gives way", false, 2, 2, "Kick", SUCCESS, 2,
     labels_with(kDefaultLabels, {2, 2, "Kick"}, 3)},
    {"remove a label", false, 6, 0, nullptr, SUCCESS, 6, labels_with(kDefaultLabels, {6, 0, ""})},
    {"remove without an id", false, 0, 0, nullptr, 0x0101, 0, kDefaultLabels},
    {"a name with a full stop", false, 0, 3, "A.B", 0x0101, 0, kDefaultLabels},
    {"a name with an at sign", false, 0, 3, "A@B", 0x0101, 0, kDefaultLabels},
    {"a channel beyond the count", false, 0, 17, "Tom 1", 0x0101, 0, kDefaultLabels},
    {"no channel", false, 0, 0, "Tom 1", 0x0101, 0, kDefaultLabels},
    {"a label id beyond the count", false, 33, 3, "Tom 1", 0x0101, 0, kDefaultLabels},
    {"32 characters", false, 0, 3, k32.c_str(), SUCCESS, 4, labels_with(kDefaultLabels, {4, 3, k32})},
    {"33 characters do not fit", false, 0, 3, k33.c_str(), 0x0100, 0, kDefaultLabels},
};

INSTANTIATE_TEST_SUITE_P(Cases, ArcpLabelSet, ::testing::ValuesIn(kLabelCases));

TEST_F(Arcp, MalformedLabelSetsAreRefusedAsBadRequests)
{
    start(stage_left());
    const Bytes cases[] = {
        // two entries
        Request(0x2011).u8(2).u8(2).u16(0).u16(3).u16(0).u16(0).u16(3).u16(0).done(),
        // the string offset points into the entry
        Request(0x2011).u8(1).u8(1).u16(0).u16(3).u16(14).text("Tom").done(),
        // past the end
        Request(0x2011).u8(1).u8(1).u16(0).u16(3).u16(200).done(),
        // no NUL before the end
        Request(0x2011).u8(1).u8(1).u16(0).u16(3).u16(18).u8('T').u8('o').done(),
        // entry cut short
        Request(0x2011).u8(1).u8(1).u16(0).done(),
    };
    // Every malformed request must be refused as a bad request and leave the labels as they were.
    for (const Bytes &req : cases)
        EXPECT_EQ(result_of(ask(req)), 0x0100) << to_hex(req);
    EXPECT_EQ(rack->labels(), kDefaultLabels);
}

TEST_F(Arcp, LabelsRunOutOfIds)
{
    ArcpConfig c = stage_left();
    c.label_count = 5; // 1, 2, 3 taken; 4 and 5 free (6 lies beyond)
    c.labels = {{1, 1, "Lead Vox"}, {2, 2, "Kick In"}, {3, 2, "Kick"}};
    start(c);
    const char *names[] = {"Tom 1", "Tom 2", "Tom 3"};
    const uint16_t expected[] = {SUCCESS, SUCCESS, 0x0111};
    // The first two new labels take ids 4 and 5; the third finds no free id and gets 0x0111.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(result_of(ask(Request(0x2011).u8(1).u8(1).u16(0).u16(7).u16(18).text(names[i]).done())),
                  expected[i])
            << names[i];
}

// ---- rename ----

struct RenameCase {
    const char *what;
    Bytes request;
    uint16_t result;
    // The name the rack must hold afterwards; for a refusal this is the starting name.
    const char *name_after;
};

void PrintTo(const RenameCase &c, std::ostream *os)
{
    *os << c.what;
}

class ArcpRename : public Arcp, public ::testing::WithParamInterface<RenameCase> {};

TEST_P(ArcpRename, TakesOrRefusesTheName)
{
    start(stage_left());
    const Bytes r = ask(GetParam().request);
    EXPECT_EQ(result_of(r), GetParam().result) << GetParam().what;
    EXPECT_EQ(rack->name(), GetParam().name_after);
    if (GetParam().result == SUCCESS) {
        // On success the reply carries the new name as a string starting at offset 10.
        EXPECT_EQ(text_at(r, 10), GetParam().name_after);
    }
    // The names query says the same.
    EXPECT_EQ(text_at(ask(Request(0x1002).done()), 10), GetParam().name_after);
}

// 31 characters, with hyphens only inside the name: the cases below refuse a hyphen at either end.
const std::string k31 = "A" + std::string(29, '-') + "Z";

// An empty name restores the factory name "Aster-000001" rather than being refused.
const RenameCase kRenameCases[] = {
    {"a valid name", Request(0x1001).text("FOH-Rack-2").done(), SUCCESS, "FOH-Rack-2"},
    {"31 characters", Request(0x1001).text(k31).done(), SUCCESS, k31.c_str()},
    {"an empty name restores the factory name", Request(0x1001).text("").done(), SUCCESS, "Aster-000001"},
    {"a full stop", Request(0x1001).text("FOH.Rack").done(), 0x0101, "Stage Left"},
    {"a space", Request(0x1001).text("FOH Rack").done(), 0x0101, "Stage Left"},
    {"a hyphen first", Request(0x1001).text("-FOH").done(), 0x0101, "Stage Left"},
    {"a hyphen last", Request(0x1001).text("FOH-").done(), 0x0101, "Stage Left"},
    {"32 characters do not fit a string body", Request(0x1001).text(std::string(32, 'a')).done(), 0x0100,
     "Stage Left"},
    {"no string at all", Request(0x1001).done(), 0x0100, "Stage Left"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ArcpRename, ::testing::ValuesIn(kRenameCases));

TEST_F(Arcp, RenameHookMayRefuse)
{
    start(stage_left());
    std::vector<std::pair<std::string, std::string>> asked;
    // The hook receives the current name and the requested one. Its return value becomes the
    // reply's result, and anything but SUCCESS leaves the name unchanged.
    rack->set_rename_hook([&](const std::string &from, const std::string &to) -> uint16_t {
        asked.emplace_back(from, to);
        return to == "Taken" ? 0x0102 : SUCCESS;
    });
    EXPECT_EQ(result_of(ask(Request(0x1001).text("Taken").done())), 0x0102);
    EXPECT_EQ(rack->name(), "Stage Left");
    EXPECT_EQ(result_of(ask(Request(0x1001).text("Free").done())), SUCCESS);
    EXPECT_EQ(rack->name(), "Free");
    // The same name again changes nothing and does not ask.
    EXPECT_EQ(result_of(ask(Request(0x1001).text("Free").done())), SUCCESS);
    // "Taken" was refused, so "Free" was also asked from "Stage Left", and the repeated "Free"
    // made no third hook call.
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{"Stage Left", "Taken"}, {"Stage Left", "Free"}}));
}

// ---- faults ----

TEST_F(Arcp, SilentRackCountsButNeverAnswers)
{
    start(stage_left());
    ArcpFaults f;
    f.silent = true;
    rack->set_faults(f);
    // send only puts the datagram on the wire. The rack handles it only while the loop runs, so
    // the test turns the loop below.
    client->send(rack->port(), Request(0x1000, 1).done());
    client->send(rack->port(), Request(0x2000, 2).ranges({{1, 0}}).done());
    // Run the loop until both arrived, then let the rack speak again.
    for (int i = 0; i < 1000 && rack->requests_total() < 2; ++i) {
        // The loop turns at most 1000 times and stops once both requests are counted, which shows
        // that a silent rack still counts requests.
        const aud_utime_t wait{0, 5000};
        (void)aud_runloop_process_once(loop, &wait);
    }
    EXPECT_EQ(rack->requests(0x1000), 1u);
    EXPECT_EQ(rack->requests(0x2000), 1u);
    // Default ArcpFaults switch every fault off.
    rack->set_faults({});
    // The first datagram the client gets answers the ping: the two before
    // were never answered.
    const Bytes r = ask(Request(0x0000, 3).done());
    // The echoed sequence number at offset 4 shows that this reply answers the ping and not an
    // earlier request.
    EXPECT_EQ(be16(r, 4), 3);
    EXPECT_EQ(rack->replies(), 1u);
    EXPECT_EQ(rack->requests_total(), 3u);
}

TEST_F(Arcp, AnswersFromAnotherPort)
{
    start(stage_left());
    uint16_t from = 0;
    (void)ask(Request(0x0000).done(), &from);
    EXPECT_EQ(from, rack->port());
    ArcpFaults f;
    f.other_port = true;
    rack->set_faults(f);
    (void)ask(Request(0x0000).done(), &from);
    // With other_port set, the reply leaves from reply_port instead of the port the request was
    // sent to.
    EXPECT_NE(from, rack->port());
    EXPECT_EQ(from, rack->reply_port());
    rack->set_faults({});
    (void)ask(Request(0x0000).done(), &from);
    EXPECT_EQ(from, rack->port());
}

TEST_F(Arcp, RepliesWithIdsBeyondTheCounts)
{
    start(stage_left());
    ArcpFaults f;
    f.ids_beyond_counts = true;
    rack->set_faults(f);
    // Channel count 16, receive count 2, label count 32, highest transmit flow 32.
    struct {
        Bytes request;
        size_t entry_size;
        bool via_offset;
        // The id expected in the last entry, one past the matching count.
        uint16_t ghost;
    } cases[] = {
        {Request(0x2000).ranges({{1, 0}}).done(), 8, false, 17},
        {Request(0x3000).ranges({{1, 0}}).done(), 20, false, 3},
        {Request(0x2010).ranges({{1, 32}}).done(), 6, false, 33},
        {Request(0x2200).ranges({{1, 0}}).done(), 2, true, 33},
        {Request(0x3200).ranges({{1, 0}}).done(), 2, true, 17},
    };
    for (const auto &c : cases) {
        const Bytes r = ask(c.request);
        ASSERT_GE(count_of(r), 1);
        // Offset of the last entry in the table.
        const size_t last = 12 + (count_of(r) - 1) * c.entry_size;
        EXPECT_EQ(c.via_offset ? be16(r, be16(r, last)) : be16(r, last), c.ghost) << to_hex(c.request);
    }
    rack->set_faults({});
    // With the fault off, the range from 13 ends at 16, the real channel count.
    const Bytes r = ask(Request(0x2000).ranges({{13, 0}}).done());
    EXPECT_EQ(count_of(r), 4);
    EXPECT_EQ(be16(r, 12 + 3 * 8), 16);
}

TEST_F(Arcp, CapabilityRepliesThatChange)
{
    start(stage_left());
    // The word at offset 12 of the capability reply is 16 for this rack. With the fault each reply
    // adds one, and switching the fault off brings back 16.
    EXPECT_EQ(be16(ask(Request(0x1000).done()), 12), 16);
    ArcpFaults f;
    f.capabilities_change = true;
    rack->set_faults(f);
    EXPECT_EQ(be16(ask(Request(0x1000).done()), 12), 17);
    EXPECT_EQ(be16(ask(Request(0x1000).done()), 12), 18);
    rack->set_faults({});
    EXPECT_EQ(be16(ask(Request(0x1000).done()), 12), 16);
}

TEST_F(Arcp, FlowWithMoreSlotsThanAnnounced)
{
    start(stage_left());
    // The capability reply's word at offset 18 is read as the announced slot maximum.
    const uint16_t max_slots = be16(ask(Request(0x1000).done()), 18);
    auto first_flow_slots = [&] {
        const Bytes r = ask(Request(0x2200).ranges({{1, 0}}).done());
        // Flow entries are offsets; the record they point to holds the flow id at 0 and the slot
        // count at 4.
        const uint16_t record = be16(r, 12);
        EXPECT_EQ(be16(r, record), 1);
        return be16(r, record + 4);
    };
    EXPECT_EQ(first_flow_slots(), 4);
    ArcpFaults f;
    f.flow_slots_beyond_max = true;
    rack->set_faults(f);
    EXPECT_EQ(first_flow_slots(), max_slots + 1);
}

TEST_F(Arcp, SlowAnswersKeepTheirOrder)
{
    start(stage_left());
    ArcpFaults f;
    f.delay_ms = 150;
    rack->set_faults(f);
    const auto sent = std::chrono::steady_clock::now();
    client->send(rack->port(), Request(0x0000, 1).done());
    // Both requests are sent before any reply is read, so both are held by the delay at the same
    // time.
    client->send(rack->port(), Request(0x1002, 2).done());
    Bytes first, second;
    ASSERT_TRUE(client->receive(&first));
    const auto arrived = std::chrono::steady_clock::now();
    ASSERT_TRUE(client->receive(&second));
    // Not earlier than the delay (an upper bound would depend on the machine).
    EXPECT_GE(arrived - sent, std::chrono::milliseconds(150));
    // The sequence numbers show that the replies keep the order of the requests.
    EXPECT_EQ(be16(first, 4), 1);
    EXPECT_EQ(be16(second, 4), 2);
}

TEST_F(Arcp, SwitchingTheDelayOffSendsWhatWasHeldBack)
{
    start(stage_left());
    ArcpFaults f;
    // 60 seconds is far beyond the test's run time, so the reply stays held until the fault is
    // cleared.
    f.delay_ms = 60000;
    rack->set_faults(f);
    client->send(rack->port(), Request(0x0000, 1).done());
    // The loop turns until the request is counted, so the reply is already held before the delay
    // is switched off.
    for (int i = 0; i < 1000 && rack->requests_total() < 1; ++i) {
        const aud_utime_t wait{0, 5000};
        (void)aud_runloop_process_once(loop, &wait);
    }
    // Clearing the delay must send the held reply at once rather than drop it.
    rack->set_faults({});
    Bytes r;
    ASSERT_TRUE(client->receive(&r));
    EXPECT_EQ(be16(r, 4), 1);
}

TEST_F(Arcp, UnsupportedOpcodes)
{
    start(stage_left());
    ArcpFaults f;
    f.unsupported = {0x1000, 0x1002};
    rack->set_faults(f);
    // An old device's capability answer is a bare 0x000f.
    EXPECT_EQ(to_hex(ask(Request(0x1000).done())), "2801000a00071000000f");
    // The names query gets 0x0030, the same result as an unknown opcode in the byte cases, while
    // ping is unaffected.
    EXPECT_EQ(to_hex(ask(Request(0x1002).done())), "2801000a000710020030");
    EXPECT_EQ(result_of(ask(Request(0x0000).done())), SUCCESS);
}

TEST_F(Arcp, DatagramsThatAreNoRequestsAreDroppedUnanswered)
{
    start(stage_left());
    client->send(rack->port(), from_hex("2801 000a"));                 // too short
    client->send(rack->port(), from_hex("2801 000a 0005 0000 0001"));  // a response
    // The next datagram the client sees answers the ping.
    const Bytes r = ask(Request(0x0000, 9).done());
    EXPECT_EQ(be16(r, 4), 9);
    // Both datagrams count as dropped, and neither counts as a request.
    EXPECT_EQ(rack->dropped(), 2u);
    EXPECT_EQ(rack->requests_total(), 1u);
}

TEST_F(Arcp, NamesFormAndPageSizeChangeAtRunTime)
{
    start(stage_left());
    // Bit 0x0100 of the word at offset 10 of the capability reply follows the names form.
    EXPECT_EQ(be16(ask(Request(0x1000).done()), 10) & 0x0100, 0x0100);
    rack->set_names_extended(false);
    EXPECT_EQ(be16(ask(Request(0x1000).done()), 10) & 0x0100, 0);
    // Once the extended form is off, 0x1003 gets the same refusal as on stage_right.
    EXPECT_EQ(result_of(ask(Request(0x1003).done())), 0x0030);
    rack->set_entries_per_reply(2);
    EXPECT_EQ(count_of(ask(Request(0x2000).ranges({{1, 0}}).done())), 2);
}

TEST_F(Arcp, CountsRequestsByOpcode)
{
    start(stage_left());
    for (uint16_t op : {0x0000, 0x1000, 0x1000, 0x1102})
        (void)ask(Request(op).done());
    EXPECT_EQ(rack->requests(0x0000), 1u);
    EXPECT_EQ(rack->requests(0x1000), 2u);
    EXPECT_EQ(rack->requests(0x1102), 1u);
    EXPECT_EQ(rack->requests(0x2000), 0u);
    EXPECT_EQ(rack->requests_total(), 4u);
    // reset_counters clears the per-opcode counts and the total together.
    rack->reset_counters();
    EXPECT_EQ(rack->requests_total(), 0u);
}

TEST_F(Arcp, DefaultChannelNamesAndLabelsFollowTheRack)
{
    const osim::RackSpec spec = osim::rack_spec("Stage Right", "Birch", 32, 2);
    EXPECT_EQ(spec.arcp.tx_channels.front(), "Mic 1");
    EXPECT_EQ(spec.arcp.tx_channels[23], "Mic 24");
    EXPECT_EQ(spec.arcp.tx_channels[24], "Line 25");
    // A Birch with 32 channels gets 64 label ids.
    EXPECT_EQ(spec.arcp.label_count, 64);
    EXPECT_FALSE(spec.arcp.names_extended);
    EXPECT_TRUE(osim::rack_spec("Stage Left", "Aster", 16, 1).arcp.names_extended);
    start(spec.arcp);
    ASSERT_EQ(rack->set_label(10, 25, "Keys L"), AUD_SUCCESS);
    // set_label refuses id 65, beyond the 64 label ids, and channel 33, beyond the 32 channels.
    EXPECT_EQ(rack->set_label(65, 1, "x"), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(rack->set_label(1, 33, "x"), AUD_ERR_INVALIDPARAMETER);
    // The label set directly reads back through the query for id 10: channel 25 at offset 14 and
    // the name through the offset at 16.
    const Bytes r = ask(Request(0x2010).ranges({{10, 10}}).done());
    ASSERT_EQ(count_of(r), 1);
    EXPECT_EQ(be16(r, 14), 25);
    EXPECT_EQ(text_at(r, be16(r, 16)), "Keys L");
}

} // namespace
