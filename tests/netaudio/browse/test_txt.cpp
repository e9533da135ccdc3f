// TXT records: the ConMon record's keys and value rules, hostile records,
// and the DNS-SD TXT lookups.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "netaudio/browse/db_txt.h"
#include "netaudio/browse/dns_sd.h"

namespace {

// Encodes each entry as a length byte followed by its bytes, which is TXT wire form. An entry over
// 255 bytes would get a truncated length byte.
std::vector<uint8_t> txt(std::initializer_list<std::string> entries)
{
    std::vector<uint8_t> out;
    for (const std::string &e : entries) {
        out.push_back(static_cast<uint8_t>(e.size()));
        out.insert(out.end(), e.begin(), e.end());
    }
    return out;
}

// One key=value entry and what the parse should leave. present_bit is used only as zero or
// nonzero. bytes is compared over its own length, 8 bytes for ids and 4 for vba. number is checked
// for process, channels and the packed version.
struct ConmonCase {
    const char *entry;
    uint32_t present_bit; // 0: the key fails
    const char *field;    // "model", "mf", "vid", "id", "process", "channels", "vba", "cmcp_vers"
    std::vector<uint8_t> bytes; // expected field bytes (ids, vba)
    uint32_t number;      // expected number (process, channels, version packed)
};

class ConmonTxt : public ::testing::TestWithParam<ConmonCase> {};

TEST_P(ConmonTxt, StoresEachKeyAsTheRulesSay)
{
    const ConmonCase &c = GetParam();
    std::vector<uint8_t> record = txt({c.entry});
    db_conmon_txt_t t;
    ASSERT_EQ(db_conmon_txt_parse(record.data(), record.size(), &t), AUD_SUCCESS);
    std::string field = c.field;
    // Any field name not listed falls through to CMCP_VERS.
    uint32_t bit = field == "model"     ? DB_CONMON_TXT_MODEL
                   : field == "mf"      ? DB_CONMON_TXT_MF
                   : field == "vid"     ? DB_CONMON_TXT_VID
                   : field == "id"      ? DB_CONMON_TXT_ID
                   : field == "process" ? DB_CONMON_TXT_PROCESS
                   : field == "vba"     ? DB_CONMON_TXT_VBA
                   : field == "channels" ? DB_CONMON_TXT_CHANNELS
                                         : DB_CONMON_TXT_CMCP_VERS;
    EXPECT_EQ((t.present & bit) != 0, c.present_bit != 0) << c.entry;
    // A null result marks the numeric fields: process, channels and cmcp_vers.
    const uint8_t *bytes = field == "model" ? t.model
                           : field == "mf"  ? t.mf
                           : field == "vid" ? t.vid
                           : field == "id"  ? t.id
                           : field == "vba" ? t.vba
                                            : nullptr;
    if (bytes) {
        ASSERT_FALSE(c.bytes.empty());
        EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + c.bytes.size()), c.bytes) << c.entry;
    } else if (field == "process") {
        EXPECT_EQ(t.process, c.number) << c.entry;
    } else if (field == "channels") {
        EXPECT_EQ(t.channels, c.number) << c.entry;
    } else {
        // The version is packed as major<<24 | minor<<16 | patch; for example, "1.2.3" becomes
        // 0x01020003.
        uint32_t packed = static_cast<uint32_t>(t.cmcp_vers.major) << 24 |
                          static_cast<uint32_t>(t.cmcp_vers.minor) << 16 | t.cmcp_vers.patch;
        EXPECT_EQ(packed, c.number) << c.entry;
    }
}

// This is the expected state of a field left all zero, after an empty value or an id that is
// refused.
const std::vector<uint8_t> ZERO8(8, 0);

// A refused value can still leave bytes behind, and some cases check them: "ABCDEFGHIJ" keeps its
// first 8 bytes, and "_414" keeps 0x41. Numbers read as hex, so "channels=10" gives 16 and "0x40"
// gives 64. "process=70000" is refused, but its low 16 bits remain: 70000 - 65536 = 4464. An id
// may have leading spaces, an 0X prefix and mixed case. A key such as "MODEL" matches regardless
// of case.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConmonTxt,
    ::testing::Values(
        ConmonCase{"model=KRVLAST", 1, "model", {'K', 'R', 'V', 'L', 'A', 'S', 'T', 0}, 0},
        ConmonCase{"model=KRVLASTR", 1, "model", {'K', 'R', 'V', 'L', 'A', 'S', 'T', 'R'}, 0},
        ConmonCase{"model=A", 1, "model", {'A', 0, 0, 0, 0, 0, 0, 0}, 0},
        ConmonCase{"model=_0102030405060708", 1, "model", {1, 2, 3, 4, 5, 6, 7, 8}, 0},
        ConmonCase{"model=_41424344", 1, "model", {0x41, 0x42, 0x43, 0x44, 0, 0, 0, 0}, 0},
        ConmonCase{"model=ABCDEFGHIJ", 0, "model", {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}, 0},
        ConmonCase{"model=", 1, "model", ZERO8, 0},
        ConmonCase{"model=_", 0, "model", ZERO8, 0},
        ConmonCase{"model=_414", 0, "model", {0x41, 0, 0, 0, 0, 0, 0, 0}, 0},
        ConmonCase{"model=_41zz", 0, "model", {0x41, 0, 0, 0, 0, 0, 0, 0}, 0},
        ConmonCase{"model=_414243444546474849", 0, "model", {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48}, 0},
        ConmonCase{"mf=Korvel", 1, "mf", {'K', 'o', 'r', 'v', 'e', 'l', 0, 0}, 0},
        ConmonCase{"vid=Korvel", 1, "vid", {'K', 'o', 'r', 'v', 'e', 'l', 0, 0}, 0},
        ConmonCase{"id=0011223344556677", 1, "id", {0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}, 0},
        ConmonCase{"id=  0XA0b1C2d3E4f50617", 1, "id", {0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5, 0x06, 0x17}, 0},
        ConmonCase{"id=00112233445566", 0, "id", ZERO8, 0},
        ConmonCase{"id=001122334455667g", 0, "id", ZERO8, 0},
        ConmonCase{"id=", 1, "id", ZERO8, 0},
        ConmonCase{"process=65535", 1, "process", {}, 65535},
        ConmonCase{"process=0", 1, "process", {}, 0},
        ConmonCase{"process=", 1, "process", {}, 0},
        ConmonCase{"process=65536", 0, "process", {}, 0},
        ConmonCase{"process=70000", 0, "process", {}, 70000 & 0xFFFF},
        ConmonCase{"process=12x", 0, "process", {}, 12},
        ConmonCase{"channels=10", 1, "channels", {}, 16},
        ConmonCase{"channels=0x40", 1, "channels", {}, 64},
        ConmonCase{"channels=ffffffff", 1, "channels", {}, 0xffffffffu},
        ConmonCase{"channels=1ffffffff", 0, "channels", {}, 0xffffffffu},
        ConmonCase{"channels=", 1, "channels", {}, 0},
        ConmonCase{"vba=10.1.2.3", 1, "vba", {10, 1, 2, 3}, 0},
        ConmonCase{"vba=10.1.2.256", 0, "vba", {0, 0, 0, 0}, 0},
        ConmonCase{"vba=10.1.2", 0, "vba", {0, 0, 0, 0}, 0},
        ConmonCase{"cmcp_vers=1.2.3", 1, "cmcp_vers", {}, 0x01020003},
        ConmonCase{"cmcp_vers=4", 1, "cmcp_vers", {}, 0x04000000},
        ConmonCase{"cmcp_vers=", 1, "cmcp_vers", {}, 0},
        ConmonCase{"cmcp_vers=x", 0, "cmcp_vers", {}, 0},
        ConmonCase{"MODEL=KRVLBIR", 1, "model", {'K', 'R', 'V', 'L', 'B', 'I', 'R', 0}, 0}));

TEST(ConmonTxtWalk, HostileRecordsAreReadOnlyAsFarAsTheyAreValid)
{
    db_conmon_txt_t t;
    // An entry longer than what is left ends the walk; the entry before it
    // still counts.
    std::vector<uint8_t> cut = txt({"model=KRVLAST"});
    // The length byte 200 runs past the 4 bytes that remain, so the walk stops there.
    cut.push_back(200);
    cut.insert(cut.end(), {'m', 'f', '=', 'X'});
    ASSERT_EQ(db_conmon_txt_parse(cut.data(), cut.size(), &t), AUD_SUCCESS);
    // t is reused between parses, and present is compared exactly, so each parse starts from a
    // cleared state. The null, zero-length call below giving 0 shows this too.
    EXPECT_EQ(t.present, DB_CONMON_TXT_MODEL);

    // A zero-length entry ends the walk.
    std::vector<uint8_t> stop = txt({"model=KRVLAST", "", "mf=Korvel"});
    ASSERT_EQ(db_conmon_txt_parse(stop.data(), stop.size(), &t), AUD_SUCCESS);
    EXPECT_EQ(t.present, DB_CONMON_TXT_MODEL);

    // The value is everything after the first "=", and a key without "="
    // has an empty value.
    std::vector<uint8_t> eq = txt({"model=A=B", "mf"});
    ASSERT_EQ(db_conmon_txt_parse(eq.data(), eq.size(), &t), AUD_SUCCESS);
    // The value is all of "A=B", including its second "=", padded with zeros to 8 bytes.
    EXPECT_EQ(std::memcmp(t.model, "A=B\0\0\0\0\0", 8), 0);
    EXPECT_TRUE(t.present & DB_CONMON_TXT_MF);

    EXPECT_EQ(db_conmon_txt_parse(nullptr, 0, &t), AUD_SUCCESS);
    EXPECT_EQ(t.present, 0u);
    // A null buffer with a nonzero length is refused, unlike null with length 0.
    EXPECT_EQ(db_conmon_txt_parse(nullptr, 3, &t), AUD_ERR_INVALIDPARAMETER);
}

// A key given twice counts once, as first given, whether or not that first
// value is valid: a later "model=" must not wipe the model.
TEST(ConmonTxtWalk, TheFirstOfDuplicateKeysCounts)
{
    struct Case {
        std::vector<std::string> entries;
        uint32_t present;
        uint8_t model[8];
        uint16_t process;
    };
    const Case cases[] = {
        {{"model=KRVLAST", "model="}, DB_CONMON_TXT_MODEL, {'K', 'R', 'V', 'L', 'A', 'S', 'T', 0}, 0},
        {{"model=KRVLAST", "MODEL=KRVLCED"}, DB_CONMON_TXT_MODEL, {'K', 'R', 'V', 'L', 'A', 'S', 'T', 0}, 0},
        {{"model=KRVLBIR", "model=_0102", "mf=Korvel"}, DB_CONMON_TXT_MODEL | DB_CONMON_TXT_MF,
         {'K', 'R', 'V', 'L', 'B', 'I', 'R', 0}, 0},
        {{"model", "model=KRVLAST"}, DB_CONMON_TXT_MODEL, {}, 0},
        {{"process=99999", "process=7"}, 0, {}, 99999 & 0xFFFF},
        {{"process=7", "model=KRVLAST", "process=8"}, DB_CONMON_TXT_PROCESS | DB_CONMON_TXT_MODEL,
         {'K', 'R', 'V', 'L', 'A', 'S', 'T', 0}, 7},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> record;
        for (const std::string &e : c.entries) {
            record.push_back(static_cast<uint8_t>(e.size()));
            record.insert(record.end(), e.begin(), e.end());
        }
        // Every case has at least two entries, so entries[1] exists.
        SCOPED_TRACE(c.entries[0] + " then " + c.entries[1]);
        db_conmon_txt_t t;
        ASSERT_EQ(db_conmon_txt_parse(record.data(), record.size(), &t), AUD_SUCCESS);
        EXPECT_EQ(t.present, c.present);
        EXPECT_EQ(std::memcmp(t.model, c.model, 8), 0);
        EXPECT_EQ(t.process, c.process);
    }
    // Past the first few keys as well.
    std::vector<uint8_t> many;
    // 40 filler keys come before the model keys, so first-wins must still work once many keys have
    // been seen.
    for (int i = 0; i < 40; ++i) {
        std::string e = "k" + std::to_string(i) + "=v";
        many.push_back(static_cast<uint8_t>(e.size()));
        many.insert(many.end(), e.begin(), e.end());
    }
    std::vector<uint8_t> tail = txt({"Model=KRVLAST", "k3=x", "model="});
    many.insert(many.end(), tail.begin(), tail.end());
    db_conmon_txt_t t;
    ASSERT_EQ(db_conmon_txt_parse(many.data(), many.size(), &t), AUD_SUCCESS);
    EXPECT_EQ(std::memcmp(t.model, "KRVLAST", 8), 0);
    uint8_t vlen = 0;
    // "K3" finds the filler's "k3=v" rather than the later "k3=x". The lookup ignores case and
    // returns the first match.
    const void *k3 = TXTRecordGetValuePtr(static_cast<uint16_t>(many.size()), many.data(), "K3", &vlen);
    ASSERT_NE(k3, nullptr);
    EXPECT_EQ(std::string(static_cast<const char *>(k3), vlen), "v");

    std::vector<uint8_t> media = txt({"model=_0102", "model=XYZ"});
    db_media_txt_t m;
    // The media parser also keeps the first model, here the hex form giving bytes 1 and 2.
    ASSERT_EQ(db_media_txt_parse(media.data(), media.size(), &m), AUD_SUCCESS);
    EXPECT_EQ(std::memcmp(m.model, "\x01\x02\0\0\0\0\0\0", 8), 0);
    std::vector<uint8_t> r = txt({"model=KRVLAST", "Model=KRVLCED"});
    const void *v = TXTRecordGetValuePtr(static_cast<uint16_t>(r.size()), r.data(), "model", &vlen);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(static_cast<const char *>(v), vlen), "KRVLAST");
}

TEST(DnssdTxt, ContainsKeyAndValuePointer)
{
    std::vector<uint8_t> r = txt({"arcp_vers=2.8.1", "safe", "Empty=", "router_vers=4.2.0"});
    const uint16_t len = static_cast<uint16_t>(r.size());
    // Matching ignores case, but "saf" fails, so only whole keys match.
    EXPECT_EQ(TXTRecordContainsKey(len, r.data(), "safe"), 1);
    EXPECT_EQ(TXTRecordContainsKey(len, r.data(), "SAFE"), 1);
    EXPECT_EQ(TXTRecordContainsKey(len, r.data(), "saf"), 0);
    uint8_t vlen = 0;
    const void *v = TXTRecordGetValuePtr(len, r.data(), "router_vers", &vlen);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(static_cast<const char *>(v), vlen), "4.2.0");
    // "safe" has no "=", so it has a key but no value pointer. "Empty=" gives a non-null pointer
    // with length 0.
    EXPECT_EQ(TXTRecordGetValuePtr(len, r.data(), "safe", &vlen), nullptr);
    v = TXTRecordGetValuePtr(len, r.data(), "empty", &vlen);
    EXPECT_NE(v, nullptr);
    EXPECT_EQ(vlen, 0);
    EXPECT_EQ(TXTRecordGetValuePtr(len, r.data(), "missing", &vlen), nullptr);
    // A length byte that overruns the record hides what would follow.
    std::vector<uint8_t> bad = {50, 'a', '=', 'b'};
    // Length 50 overruns the 3 bytes that follow, so the "a" entry is not seen.
    EXPECT_EQ(TXTRecordContainsKey(static_cast<uint16_t>(bad.size()), bad.data(), "a"), 0);
}

TEST(OtherTxt, MediaChannelAndModeRecords)
{
    std::vector<uint8_t> media = txt({"arcp_vers=2.8.1", "router_vers=4.2.0", "router_info=hello", "mf=Korvel", "model=_0102"});
    db_media_txt_t m;
    ASSERT_EQ(db_media_txt_parse(media.data(), media.size(), &m), AUD_SUCCESS);
    EXPECT_EQ(m.arcp_vers.major, 2);
    EXPECT_EQ(m.router_vers.minor, 2);
    EXPECT_STREQ(m.router_info, "hello");
    // "_0102" is read as hex, so model[1] is 2.
    EXPECT_EQ(m.model[1], 2);

    std::vector<uint8_t> chan = txt({"id=3", "rate=48000", "enc=16 24 32", "default"});
    db_channel_txt_t c;
    ASSERT_EQ(db_channel_txt_parse(chan.data(), chan.size(), &c), AUD_SUCCESS);
    EXPECT_EQ(c.rate, 48000u);
    // The three space-separated values of "enc" are counted.
    EXPECT_EQ(c.encoding_count, 3u);
    EXPECT_TRUE(c.present & DB_CHANNEL_TXT_DEFAULT);
    std::vector<uint8_t> nine = txt({"enc=1 2 3 4 5 6 7 8 9"});
    ASSERT_EQ(db_channel_txt_parse(nine.data(), nine.size(), &c), AUD_SUCCESS);
    // Nine values are refused outright; ENC is not set, so none of them are kept.
    EXPECT_FALSE(c.present & DB_CHANNEL_TXT_ENC);

    std::vector<uint8_t> safe = txt({"safe=2", "id=0011223344556677", "process=9"});
    db_ident_txt_t s;
    // The caller names the mode key ("safe"). Its value lands in mode_value, and present holds
    // exactly those three bits.
    ASSERT_EQ(db_ident_txt_parse(safe.data(), safe.size(), "safe", &s), AUD_SUCCESS);
    EXPECT_EQ(s.mode_value, 2u);
    EXPECT_EQ(s.process, 9);
    EXPECT_EQ(s.present, DB_IDENT_TXT_MODE | DB_IDENT_TXT_ID | DB_IDENT_TXT_PROCESS);
}

} // namespace
