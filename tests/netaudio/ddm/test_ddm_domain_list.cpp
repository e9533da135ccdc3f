// The domain list: messages written out by hand from the layout, the two
// permission forms, damage, long names, partial updates and the merge.
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "netaudio/ddm/ddm_domain_list.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Writes v as two big-endian bytes at at; at() throws on an offset out of range instead of writing
// past the buffer.
void put16(Bytes &b, size_t at, unsigned v)
{
    b.at(at) = uint8_t(v >> 8);
    b.at(at + 1) = uint8_t(v);
}

// One domain as the list builder below writes it.
struct Domain {
    std::string name;
    uint16_t id;
    uint16_t role;
    // The raw word stored at item offset 52; the parser swaps its bits 1 and 2.
    uint16_t flags_word;
    // The two 32-bit bitmaps, written big-endian; the tests read A as the permissions present and
    // B as those granted.
    uint32_t a, b;
    bool split; // bitmaps by separate offsets, else the 10-byte record
};

// Header chunk, then the message: part 1 of 8 bytes, the list body with its
// item table, 56-byte items, then strings and bitmaps.
Bytes list(const std::vector<Domain> &domains, bool partial = false, uint16_t first = 0, uint16_t last = 0)
{
    // The 8-byte chunk header: a length of 8 at 0 and a type of 1 at 2, the two fields the damage
    // cases overwrite.
    Bytes p(8, 0);
    put16(p, 0, 8);
    put16(p, 2, 1);
    put16(p, 4, 1);
    const size_t m = 8;
    // The message begins with a 24-byte fixed part; its total size at offset 0 is filled in last,
    // once the padding is known.
    Bytes msg(24, 0);
    put16(msg, 2, 0x0100);
    put16(msg, 4, 8);
    put16(msg, 6, 8);
    // The word at 16 is 3 for a partial update and 1 for a whole list; the words at 20 and 22 give
    // a partial update's first and last ids.
    put16(msg, 16, partial ? 3 : 1);
    // The item table begins at 24, right after the fixed part.
    put16(msg, 18, 24);
    put16(msg, 20, first);
    put16(msg, 22, last);
    // The table is a count word at 24, then one 2-byte item offset per domain from 28, padded to
    // 4. With one domain it ends at 30, and padding puts the first item at 32.
    msg.resize(24 + 4 + 2 * domains.size());
    put16(msg, 24, unsigned(domains.size()));
    while (msg.size() % 4)
        msg.push_back(0);
    std::vector<size_t> items;
    for (size_t i = 0; i < domains.size(); ++i) {
        items.push_back(msg.size());
        put16(msg, 28 + 2 * i, unsigned(msg.size()));
        // Each item reserves 56 zeroed bytes, and its fields are filled in only after all items
        // are placed, so strings and bitmaps land after the last item.
        msg.resize(msg.size() + 56, 0);
    }
    // Appends a blob at the next 4-byte boundary and returns its offset within the message, which
    // is the value the item fields store.
    auto add = [&](const Bytes &bytes) {
        while (msg.size() % 4)
            msg.push_back(0);
        const size_t at = msg.size();
        msg.insert(msg.end(), bytes.begin(), bytes.end());
        return unsigned(at);
    };
    for (size_t i = 0; i < domains.size(); ++i) {
        const Domain &d = domains[i];
        const size_t it = items[i];
        put16(msg, it, d.split ? 0x07DF : 0x063F);
        for (int k = 0; k < 16; ++k)
            msg[it + 2 + k] = uint8_t(k == 15 ? d.id : 0x40 + k);
        Bytes name(d.name.begin(), d.name.end());
        name.push_back(0);
        put16(msg, it + 18, add(name));
        put16(msg, it + 20, d.id);
        put16(msg, it + 22, d.role);
        const Bytes a = {uint8_t(d.a >> 24), uint8_t(d.a >> 16), uint8_t(d.a >> 8), uint8_t(d.a)};
        const Bytes b = {uint8_t(d.b >> 24), uint8_t(d.b >> 16), uint8_t(d.b >> 8), uint8_t(d.b)};
        // Split form: a bitmap length of 4 at +42, with separate offsets for A and B at +44 and
        // +46.
        if (d.split) {
            put16(msg, it + 42, 4);
            put16(msg, it + 44, add(a));
            put16(msg, it + 46, add(b));
        } else {
            // Record form: one 10-byte record, a word of 8 followed by A and B, with its offset at
            // +40.
            Bytes rec = {0, 8};
            rec.insert(rec.end(), a.begin(), a.end());
            rec.insert(rec.end(), b.begin(), b.end());
            put16(msg, it + 40, add(rec));
        }
        // Every item gets the description "d".
        put16(msg, it + 48, add({'d', 0}));
        put16(msg, it + 52, d.flags_word);
    }
    while (msg.size() % 4)
        msg.push_back(0);
    // The message size is known only after the final padding, so it is always a multiple of 4.
    put16(msg, 0, unsigned(msg.size()));
    (void)m;
    p.insert(p.end(), msg.begin(), msg.end());
    return p;
}

TEST(DdmDomainListTest, WholeListWithBothPermissionForms)
{
    // Main Stage uses the record form with role 3. Studio B uses the split form with role 1, A set
    // in its low 28 bits, and B granting permissions 0 and 2.
    const Bytes payload = list({{"Main Stage", 1, 3, 0x0001, 0, 0, false},
                                {"Studio B", 2, 1, 0x0006, 0x0fffffff, 0x00000005, true}});
    ddm_domain_list_update_t update;
    ASSERT_EQ(ddm_domain_list_parse(payload.data(), payload.size(), nullptr, &update), AUD_SUCCESS);
    EXPECT_FALSE(update.partial);
    ASSERT_EQ(update.records.size(), 2u);
    EXPECT_STREQ(update.records[0].name, "Main Stage");
    EXPECT_EQ(update.records[0].id, 1);
    EXPECT_EQ(update.records[0].uuid[0], 0x40);
    // Role 3 yields all permissions even though both bitmaps are zero.
    EXPECT_EQ(update.records[0].permissions, DDM_DOMAIN_ALL_PERMISSIONS); // role 3
    EXPECT_EQ(update.records[0].flags, 1u);
    EXPECT_STREQ(update.records[1].description, "d");
    // Granted permissions 0 and 2 set bits 1 and 3; bit 0 always.
    EXPECT_EQ(update.records[1].permissions, 0xbu);
    // Flags word bits 1 and 2 change places.
    EXPECT_EQ(update.records[1].flags, 6u);

    // Merging into a list that holds only the ad hoc record keeps that record first and appends
    // both domains. Merging the same update again returns false because nothing changed.
    std::vector<ddm_domain_record_t> held;
    ddm_domain_record_t adhoc;
    ddm_domain_record_adhoc(&adhoc);
    held.push_back(adhoc);
    EXPECT_TRUE(ddm_domain_list_merge(held, update));
    ASSERT_EQ(held.size(), 3u);
    EXPECT_TRUE(ddm_domain_record_is_adhoc(&held[0]));
    EXPECT_FALSE(ddm_domain_list_merge(held, update));
}

TEST(DdmDomainListTest, PartialUpdateReplacesItsRangeOnly)
{
    std::vector<ddm_domain_record_t> held;
    ddm_domain_list_update_t whole;
    // Ids 1, 3, 4, 5 and 6 become the held list behind the ad hoc record.
    const Bytes first = list({{"One", 1, 1, 1, 0, 0, false},
                              {"Three", 3, 1, 1, 0, 0, false},
                              {"Four", 4, 1, 1, 0, 0, false},
                              {"Five", 5, 1, 1, 0, 0, false},
                              {"Six", 6, 1, 1, 0, 0, false}});
    ASSERT_EQ(ddm_domain_list_parse(first.data(), first.size(), nullptr, &whole), AUD_SUCCESS);
    ddm_domain_list_merge(held, whole);
    // Ids 3..5 again without 4, with 3 renamed and a new 7.
    const Bytes update_bytes =
        list({{"Three again", 3, 1, 1, 0, 0, false}, {"Five", 5, 1, 1, 0, 0, true}, {"Seven", 7, 1, 1, 0, 0, false}},
             true, 3, 5);
    ddm_domain_list_update_t update;
    ASSERT_EQ(ddm_domain_list_parse(update_bytes.data(), update_bytes.size(), nullptr, &update), AUD_SUCCESS);
    EXPECT_TRUE(update.partial);
    // For the range 3..5, id 3 is renamed, id 5 is kept, and id 4, absent, is removed. Id 7,
    // outside the range, is appended, while ids 1 and 6 stay where they were.
    EXPECT_TRUE(ddm_domain_list_merge(held, update));
    std::vector<std::string> names;
    for (const auto &r : held)
        names.push_back(r.name);
    EXPECT_EQ(names, (std::vector<std::string>{"", "One", "Three again", "Five", "Six", "Seven"}));
}

// Values that read differently when a bit or an offset is confused: flag
// bits 1 and 2 alone, and bitmaps A and B that differ, in both forms.
TEST(DdmDomainListTest, FlagBitsAndBitmapsAreEachReadFromTheirOwnPlace)
{
    struct Row {
        const char *what;
        uint16_t flags_word;
        uint32_t a, b;
        bool split;
        uint32_t flags, permissions;
    } rows[] = {
        {"flag bit 1 becomes bit 2", 0x0002, 0, 0, false, 0x4, 0x1},
        {"flag bit 2 becomes bit 1", 0x0004, 0, 0, false, 0x2, 0x1},
        {"flag bits 0 and 3 stay", 0x0009, 0, 0, false, 0x9, 0x1},
        // Present 0..3, granted 1 and 3: bits 2 and 4 set, 1 and 3 cleared.
        {"record form", 0x0001, 0x0000000f, 0x0000000a, false, 0x1, 0x15},
        {"record form, B differs from A", 0x0001, 0x00000003, 0x00000001, false, 0x1, 0x3},
        {"split form", 0x0001, 0x0000000f, 0x0000000a, true, 0x1, 0x15},
    };
    // Each row parses a single domain. The row with A 3 and B 1 gives 0x3 only if B is read;
    // reading A would give 0x7.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const Bytes payload = list({{"Studio B", 2, 1, row.flags_word, row.a, row.b, row.split}});
        ddm_domain_list_update_t update;
        ASSERT_EQ(ddm_domain_list_parse(payload.data(), payload.size(), nullptr, &update), AUD_SUCCESS);
        ASSERT_EQ(update.records.size(), 1u);
        EXPECT_EQ(update.records[0].flags, row.flags);
        EXPECT_EQ(update.records[0].permissions, row.permissions);
    }
}

// A partial update covers its last id too: a domain gone at the range's end
// leaves the list.
TEST(DdmDomainListTest, APartialUpdateRangeIncludesItsLastId)
{
    std::vector<ddm_domain_record_t> held;
    ddm_domain_list_update_t whole;
    const Bytes first = list({{"Three", 3, 1, 1, 0, 0, false}, {"Five", 5, 1, 1, 0, 0, false}});
    ASSERT_EQ(ddm_domain_list_parse(first.data(), first.size(), nullptr, &whole), AUD_SUCCESS);
    ddm_domain_list_merge(held, whole);
    // The update covers 3 through 5 but lists only Three, so Five, at the range's last id, is
    // removed, leaving the ad hoc record and Three.
    const Bytes bytes = list({{"Three", 3, 1, 1, 0, 0, false}}, true, 3, 5);
    ddm_domain_list_update_t update;
    ASSERT_EQ(ddm_domain_list_parse(bytes.data(), bytes.size(), nullptr, &update), AUD_SUCCESS);
    EXPECT_TRUE(ddm_domain_list_merge(held, update));
    ASSERT_EQ(held.size(), 2u);
    EXPECT_STREQ(held[1].name, "Three");
}

// A manager that repeats ids (in one update, or in updates outside their
// range) must not grow the list: each id is listed once, the last record of
// it wins, in the place it had; a list beyond the maximum is refused whole.
TEST(DdmDomainListTest, EachIdIsListedOnceAndTheListHasALimit)
{
    auto record = [](uint16_t id, const char *name) {
        // Zero-initialised records with only the id and name set; snprintf cuts the name to the
        // field and terminates it.
        ddm_domain_record_t r{};
        r.id = id;
        std::snprintf(r.name, sizeof r.name, "%s", name);
        return r;
    };
    auto names = [](const std::vector<ddm_domain_record_t> &list) {
        std::vector<std::string> out;
        for (const auto &r : list)
            out.push_back(r.name);
        return out;
    };
    std::vector<ddm_domain_record_t> held;
    ddm_domain_list_update_t whole;
    // Held starts empty, yet the merge still puts the ad hoc record first; the second record with
    // id 1 replaces the first one in its place.
    whole.records = {record(1, "One"), record(2, "Two"), record(1, "One again")};
    EXPECT_TRUE(ddm_domain_list_merge(held, whole));
    EXPECT_EQ(names(held), (std::vector<std::string>{"", "One again", "Two"}));

    // Updates naming ids outside their range, twice over: replaced in place.
    ddm_domain_list_update_t partial;
    partial.partial = true;
    partial.first_id = 10;
    partial.last_id = 12;
    // Id 2 lies outside 10..12 and is named twice. Each round replaces it in place with the last
    // record, and Eleven is added only once however many rounds run.
    partial.records = {record(2, "Two renamed"), record(11, "Eleven"), record(2, "Two, last")};
    for (int round = 0; round < 3; ++round)
        ddm_domain_list_merge(held, partial);
    EXPECT_EQ(names(held), (std::vector<std::string>{"", "One again", "Two, last", "Eleven"}));
    EXPECT_FALSE(ddm_domain_list_merge(held, partial)) << "the same update again changes nothing";

    // Beyond the maximum: refused, the list kept.
    ddm_domain_list_update_t many;
    many.partial = true;
    many.first_id = 100;
    many.last_id = 100;
    // DDM_DOMAIN_LIST_MAX new ids on top of the four held records pass the limit, so the merge
    // changes nothing and reports the refusal through too_long.
    for (size_t i = 0; i < DDM_DOMAIN_LIST_MAX; ++i)
        many.records.push_back(record(uint16_t(1000 + i), "Many"));
    bool too_long = false;
    EXPECT_FALSE(ddm_domain_list_merge(held, many, &too_long));
    EXPECT_TRUE(too_long);
    EXPECT_EQ(held.size(), 4u);
}

TEST(DdmDomainListTest, LongNamesAreLeftOutAndDamageIsRefused)
{
    // A 127-character name is kept, a 128-character one is skipped and counted, and the item after
    // it is still read.
    const Bytes payload =
        list({{std::string(127, 'n'), 1, 1, 1, 0, 0, false}, {std::string(128, 'x'), 2, 1, 1, 0, 0, false},
              {"After", 3, 1, 1, 0, 0, false}});
    ddm_domain_list_update_t update;
    ASSERT_EQ(ddm_domain_list_parse(payload.data(), payload.size(), nullptr, &update), AUD_SUCCESS);
    EXPECT_EQ(update.records.size(), 2u);
    EXPECT_EQ(update.skipped, 1u);

    const Bytes good = list({{"Main Stage", 1, 3, 1, 0, 0, false}});
    struct Damage {
        const char *what;
        size_t at;
        unsigned value;
    } damages[] = {
        {"chunk type", 2, 2},
        {"chunk length beyond", 0, 0xfff0},
        {"message size beyond", 8, 0xfff0},
        {"message size not a multiple of 4", 8, unsigned(good.size() - 8 - 2)},
        {"parts beyond the size", 8 + 6, 0x1000},
        {"item table beyond", 8 + 18, 0xfff0},
        {"item table inside part 1", 8 + 18, 8},
        {"item count beyond", 8 + 24, 0x4000},
    };
    // Each case overwrites one big-endian word of a good one-domain payload; offsets above 8 fall
    // inside the message. The size case uses the message length minus 2, which is within the
    // payload but not a multiple of 4, and the item table at 8 lies inside the first part. Each
    // case must fail with INVALIDDATA and leave no records.
    for (const Damage &d : damages) {
        Bytes bad = good;
        put16(bad, d.at, d.value);
        EXPECT_EQ(ddm_domain_list_parse(bad.data(), bad.size(), nullptr, &update), AUD_ERR_INVALIDDATA) << d.what;
        EXPECT_TRUE(update.records.empty()) << d.what;
    }
    // A name without its terminator inside the message ends the item loop.
    Bytes unterminated = good;
    // The last 4 bytes, the description "d" with its terminator and padding, become z, so no zero
    // byte remains up to the message end.
    std::fill(unterminated.end() - 4, unterminated.end(), 'z');
    // With one domain, the count is at 24, one offset is at 28, and padding runs to 32, so the
    // item starts 32 bytes into the message, after the 8-byte chunk header.
    const size_t item = 8 + 32;
    // The name offset is pointed at those last 4 bytes, counted from the message start.
    put16(unterminated, item + 18, unsigned(unterminated.size() - 8 - 4));
    // Such a name is not an error: parsing succeeds, marks the update truncated and keeps no
    // records.
    ASSERT_EQ(ddm_domain_list_parse(unterminated.data(), unterminated.size(), nullptr, &update), AUD_SUCCESS);
    EXPECT_TRUE(update.truncated);
    EXPECT_TRUE(update.records.empty());
}

} // namespace
