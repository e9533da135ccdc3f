// Body items and records of the ConMon Manager messages, read from bytes laid
// out by hand in the test.
#include "netaudio/conmon/manager/cmm_body.h"
#include "netaudio/conmon/manager/cmm_client.h"
#include "netaudio/conmon/manager/cmm_records.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Bytes laid out item by item, independently of the client's writer.
struct Bytes {
    // Bytes are only ever appended, so each offset recorded below is b.size() at that moment, and
    // every multi-byte value goes in big-endian.
    std::vector<uint8_t> b;
    size_t at() const { return b.size(); }
    Bytes &u16(uint16_t v)
    {
        // The high byte goes first, so u16(0x0104) appends 1 and then 4.
        b.push_back(uint8_t(v >> 8));
        b.push_back(uint8_t(v));
        return *this;
    }
    // Two u16 halves, high half first, so 0x01020304 becomes 1, 2, 3, 4, the same order the writer
    // test expects.
    Bytes &u32(uint32_t v) { return u16(uint16_t(v >> 16)).u16(uint16_t(v)); }
    Bytes &raw(std::initializer_list<uint8_t> bytes)
    {
        b.insert(b.end(), bytes);
        return *this;
    }
    // Appends zero bytes until the size is a multiple of 4. For example, a size of 6 grows to 8,
    // and a size of 8 is left as it is.
    Bytes &pad4()
    {
        while (b.size() % 4)
            b.push_back(0);
        return *this;
    }
    // The view points into b's storage, so it is only valid until b grows again.
    cmm_body_view_t view() const { return {b.data(), b.size()}; }
};

// Each case holds one hand-made body, the reader to call on it, the offset to read at and the
// error that reader must return.
struct ReadCase {
    const char *what;
    std::vector<uint8_t> body;
    enum { Array, ArrayMin2, Text, Wide, U32 } item;
    uint16_t offset;
    aud_error_t expected;
};

// gtest prints a failing parameter with this function, so the report shows the case's description
// instead of its raw bytes.
void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.what; }

class BodyReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(BodyReading, RefusesWhatDoesNotLieInsideTheBody)
{
    const ReadCase &c = GetParam();
    // The case reads straight from its vector, not through Bytes, so each body is exactly the
    // bytes listed in the case.
    const cmm_body_view_t v{c.body.data(), c.body.size()};
    // Every array read gets room for 8 elements, and every text read gets a limit of 63.
    uint16_t count, elements[8];
    std::string text;
    std::u16string wide;
    uint32_t value;
    aud_error_t e = AUD_SUCCESS;
    switch (c.item) {
    case ReadCase::Array: e = cmm_body_read_array(v, c.offset, &count, elements, 8); break;
    // The minimum of 2 separates the "too few elements" outcome, AUD_ERR_NODATA, from the
    // out-of-bounds outcome, AUD_ERR_INVALIDPARAMETER.
    case ReadCase::ArrayMin2: e = cmm_body_read_array_min(v, c.offset, 2, &count, elements, 8); break;
    case ReadCase::Text: e = cmm_body_read_text(v, c.offset, 63, &text); break;
    case ReadCase::Wide: e = cmm_body_read_wide_text(v, c.offset, 63, &wide); break;
    case ReadCase::U32: e = cmm_body_read_u32(v, c.offset, &value); break;
    }
    EXPECT_EQ(e, c.expected) << c.what;
}

// In "array of two", {0,2,0,4,0,6} is a count of 2 followed by the elements 4 and 6, all inside 6
// bytes. "count past the end" claims 9 elements in 4 bytes. The u32 at offset 2 lies wholly inside
// 8 bytes but is still refused because it is not 4-aligned. The cases are named case0 to case10 by
// their index.
INSTANTIATE_TEST_SUITE_P(
    Cmm, BodyReading,
    ::testing::Values(
        ReadCase{"array of two", {0, 2, 0, 4, 0, 6}, ReadCase::Array, 0, AUD_SUCCESS},
        ReadCase{"odd offset", {0, 0, 0, 1, 0, 6}, ReadCase::Array, 1, AUD_ERR_INVALIDPARAMETER},
        ReadCase{"offset past the end", {0, 0}, ReadCase::Array, 2, AUD_ERR_INVALIDPARAMETER},
        ReadCase{"count past the end", {0, 9, 0, 1}, ReadCase::Array, 0, AUD_ERR_INVALIDPARAMETER},
        ReadCase{"empty where elements are expected", {0, 0}, ReadCase::ArrayMin2, 0, AUD_ERR_NODATA},
        ReadCase{"too short where two are expected", {0, 1, 0, 0}, ReadCase::ArrayMin2, 0, AUD_ERR_NODATA},
        ReadCase{"text", {'a', 'b', 0, 0}, ReadCase::Text, 0, AUD_SUCCESS},
        ReadCase{"text without its NUL", {'a', 'b'}, ReadCase::Text, 0, AUD_ERR_INVALIDPARAMETER},
        ReadCase{"u32 not 4-aligned", {0, 0, 0, 0, 0, 1, 0, 0}, ReadCase::U32, 2, AUD_ERR_INVALIDPARAMETER},
        ReadCase{"u32 cut short", {0, 0, 0}, ReadCase::U32, 0, AUD_ERR_INVALIDPARAMETER},
        ReadCase{"wide text without its end", {0, 0, 0, 'a'}, ReadCase::Wide, 0, AUD_ERR_INVALIDPARAMETER}),
    [](const ::testing::TestParamInfo<ReadCase> &info) { return "case" + std::to_string(info.index); });

TEST(CmmBody, WriterPadsAndPlacesItemsAndStopsAtTheLimit)
{
    cmm_body_writer_t w;
    cmm_body_writer_init(&w);
    uint16_t root, text, wide, value;
    // The 3-element array starts at 0 and takes 2 + 3*2 = 8 bytes, so the text goes at 8 and,
    // padded to 4 bytes, ends at 12.
    ASSERT_EQ(cmm_body_add_array(&w, 3, &root), AUD_SUCCESS);
    ASSERT_EQ(cmm_body_add_text(&w, "ab", &text), AUD_SUCCESS);  // 'a' 'b' NUL, one pad byte
    // Going by the expected bytes, each wide character takes 4 bytes (0,0,0,'x') and is followed
    // by a 4-byte zero end, so this item covers 12..19 and the u32 lands at 20.
    ASSERT_EQ(cmm_body_add_wide_text(&w, u"x", &wide), AUD_SUCCESS);
    ASSERT_EQ(cmm_body_add_u32(&w, 0x01020304, &value), AUD_SUCCESS);
    EXPECT_EQ(root, 0);
    EXPECT_EQ(text, 8);
    EXPECT_EQ(wide, 12);
    EXPECT_EQ(value, 20);
    // The array was made with 3 elements, so only indices 0 to 2 can be set.
    EXPECT_EQ(cmm_body_set_element(&w, root, 3, 1), AUD_ERR_INVALIDPARAMETER);
    // Element 2 stores the u32's offset, 20, and it appears as bytes 6 and 7 (0, 20) in the
    // expected body.
    ASSERT_EQ(cmm_body_set_element(&w, root, 2, value), AUD_SUCCESS);
    const std::vector<uint8_t> expected = {0, 3, 0, 0, 0, 0, 0, 20, 'a', 'b', 0, 0,
                                           0, 0, 0, 'x', 0, 0, 0, 0, 1, 2, 3, 4};
    EXPECT_EQ(std::vector<uint8_t>(w.data, w.data + cmm_body_size(&w)), expected);

    cmm_body_writer_t small;
    // With a limit of 10, the array fills bytes 0..7. A u32 at 8 would end at 12, past the limit,
    // and the empty text is refused as well.
    cmm_body_writer_init(&small, 10);
    uint16_t at;
    ASSERT_EQ(cmm_body_add_array(&small, 3, &at), AUD_SUCCESS);
    EXPECT_EQ(cmm_body_add_u32(&small, 1, &at), AUD_ERR_MSGSIZE);
    EXPECT_EQ(cmm_body_add_text(&small, "", &at), AUD_ERR_MSGSIZE);
}

// An interface entry: array(2) -> wide name, 6 bytes.
size_t put_interface(Bytes &b, size_t entry_slot, const std::u16string &name, uint8_t last)
{
    // Pads to 4, then writes the name, its end, a 6-byte MAC (2,0,0,0,0,last) and finally the
    // entry array. It then writes the entry's offset into the list slot at entry_slot and returns
    // that offset.
    b.pad4();
    const size_t name_at = b.at();
    // Each UTF-16 unit takes a 4-byte slot, the same wide-text layout the writer test produces.
    for (char16_t c : name)
        b.u32(c);
    b.u32(0);
    const size_t mac_at = b.at();
    b.raw({2, 0, 0, 0, 0, last});
    const size_t entry = b.at();
    // The entry is an array of two offsets: element 0 points to the name and element 1 to the MAC.
    // Offsets are cut to 16 bits, so bodies built this way must stay under 65536 bytes.
    b.u16(2).u16(uint16_t(name_at)).u16(uint16_t(mac_at));
    b.b[entry_slot] = uint8_t(entry >> 8);
    b.b[entry_slot + 1] = uint8_t(entry);
    return entry;
}

TEST(CmmRecords, OptionsKeepSixteenInterfacesAndNamesOf63Characters)
{
    Bytes b;
    // The root is an array of one element, and that element points to offset 4, where the
    // interface list begins.
    b.u16(1).u16(4);         // root: [0] -> list at 4
    // The list claims 17 entries, one more than the decoder is expected to keep.
    b.u16(17);               // list of 17 entries
    const size_t slots = b.at();
    for (int i = 0; i < 17; ++i)
        b.u16(0);
    // Entry 0 gets a 64-character name, one over the limit. Entry i gets "eth" plus 'a'+i, so i =
    // 15 gives "ethp", and its MAC ends in i.
    for (int i = 0; i < 17; ++i)
        put_interface(b, slots + size_t(i) * 2,
                      i == 0 ? std::u16string(64, u'n') : u"eth" + std::u16string(1, char16_t('a' + i)),
                      uint8_t(i));
    cmm_options_t options;
    ASSERT_EQ(cmm_decode_options(b.view(), &options), AUD_SUCCESS);
    // The 17th entry is dropped rather than causing the decode to fail.
    ASSERT_EQ(options.interfaces.size(), 16u);
    // The 64-character name is shortened to 63 characters instead of being refused.
    EXPECT_EQ(options.interfaces[0].name, std::u16string(63, u'n'));
    EXPECT_EQ(options.interfaces[15].name, u"ethp");
    EXPECT_EQ(options.interfaces[15].mac[5], 15);
}

// A state whose configurations hold one interface each (or none).
Bytes make_state(uint16_t status, bool with_pending)
{
    Bytes b;
    // The root has 5 elements, at bytes 2..11: status, device name at 12, current holder at 16,
    // pending holder and process list. The last two start at 0 and are patched at bytes 8-9 and
    // 10-11.
    b.u16(5).u16(status).u16(12).u16(16).u16(0).u16(0);  // root at 0, 12 bytes
    // 'p' 'c', a NUL and one pad byte fill bytes 12..15.
    b.raw({'p', 'c', 0, 0});                               // device name at 12
    b.u16(1).u16(20);                                      // current holder at 16 -> list at 20
    b.u16(1).u16(0);                                       // list at 20, one entry slot at 22
    // put_interface pads to 24 first, so the interface data follows the slot at 22.
    put_interface(b, 22, u"eth0", 1);
    if (with_pending) {
        const size_t holder = b.at();
        b.b[8] = uint8_t(holder >> 8);
        b.b[9] = uint8_t(holder);
        // The pending holder has the same shape as the current one but points to the array right
        // after itself, which is an empty list.
        b.u16(1).u16(uint16_t(holder + 4));
        b.u16(0);  // an empty list
    }
    // The process-list offset is patched into root element 4, and the list itself is a bare count
    // of 0.
    const size_t processes = b.at();
    b.b[10] = uint8_t(processes >> 8);
    b.b[11] = uint8_t(processes);
    b.u16(0);
    return b;
}

TEST(CmmRecords, StateConfigurationsFollowTheSystemStatus)
{
    struct Row {
        uint16_t status;
        bool with_pending;
        bool current_listed;
        bool pending_listed;
    } rows[] = {
        {CMM_SYSTEM_STATUS_READY, false, true, false},
        {CMM_SYSTEM_STATUS_CHANGING, true, true, true},
        {CMM_SYSTEM_STATUS_READY, true, true, false},  // pending only while Changing
        {CMM_SYSTEM_STATUS_CHANGING, false, true, false},
        {CMM_SYSTEM_STATUS_UNKNOWN, false, false, false},
    };
    // Per the rows, a pending list is reported only while the status is Changing and a pending
    // holder exists. An Unknown status reports neither list, even though the body carries a
    // current one.
    for (const Row &row : rows) {
        const Bytes b = make_state(row.status, row.with_pending);
        cmm_state_t state;
        ASSERT_EQ(cmm_decode_state(b.view(), &state), AUD_SUCCESS);
        EXPECT_EQ(state.device_name, "pc");
        // has_pending follows the body alone, whatever the status.
        EXPECT_EQ(state.has_pending, row.with_pending);
        const auto *current = cmm_state_current_interfaces(&state);
        const auto *pending = cmm_state_pending_interfaces(&state);
        EXPECT_EQ(current != nullptr, row.current_listed) << row.status;
        EXPECT_EQ(pending != nullptr, row.pending_listed) << row.status;
        if (current) {
            ASSERT_EQ(current->size(), 1u);
            EXPECT_EQ((*current)[0].name, u"eth0");
        }
    }
}

// A ready state whose process list holds the given (name, process id, lock flag).
Bytes make_state_with_processes(const std::vector<std::tuple<std::string, uint32_t, uint16_t>> &processes)
{
    Bytes b = make_state(CMM_SYSTEM_STATUS_READY, false);
    // Removes the 2-byte empty process list that make_state put last. The new list starts at the
    // same offset and is patched into root element 4 again below.
    b.b.pop_back();
    b.b.pop_back();  // the empty process list
    const size_t list = b.at();
    b.u16(uint16_t(processes.size()));
    const size_t slots = b.at();
    for (size_t i = 0; i < processes.size(); ++i)
        b.u16(0);
    for (size_t i = 0; i < processes.size(); ++i) {
        const auto &[name, pid, flag] = processes[i];
        // The name's bytes and NUL are padded so that the process id lands 4-aligned, which the
        // u32 reader requires.
        const size_t name_at = b.at();
        for (char c : name)
            b.raw({uint8_t(c)});
        b.raw({0});
        if (b.at() % 2)
            b.raw({0});
        b.pad4();
        const size_t pid_at = b.at();
        b.u32(pid);
        const size_t entry = b.at();
        // Each entry is an array of 3: the name offset, the process-id offset and the lock flag,
        // with the flag held inline as the element value.
        b.u16(3).u16(uint16_t(name_at)).u16(uint16_t(pid_at)).u16(flag);
        b.b[slots + 2 * i] = uint8_t(entry >> 8);
        b.b[slots + 2 * i + 1] = uint8_t(entry);
    }
    b.b[10] = uint8_t(list >> 8);
    b.b[11] = uint8_t(list);
    return b;
}

TEST(CmmRecords, EachProcessCarriesItsOwnLockFlag)
{
    // Name, process id and flag all differ, so a flag read from another
    // element of the entry shows.
    const Bytes b = make_state_with_processes({{"ConMonManager", 0x1234, 0}, {"other", 0x0567, 1}, {"third", 0, 0}});
    cmm_state_t state;
    ASSERT_EQ(cmm_decode_state(b.view(), &state), AUD_SUCCESS);
    ASSERT_EQ(state.processes.size(), 3u);
    EXPECT_EQ(state.processes[0].name, "ConMonManager");
    EXPECT_EQ(state.processes[0].process_id, 0x1234u);
    EXPECT_FALSE(state.processes[0].flag);
    EXPECT_EQ(state.processes[1].name, "other");
    EXPECT_EQ(state.processes[1].process_id, 0x0567u);
    EXPECT_TRUE(state.processes[1].flag);
    EXPECT_EQ(state.processes[2].process_id, 0u);
    EXPECT_FALSE(state.processes[2].flag);
}

TEST(CmmRecords, TruncatedOrLyingBodiesAreRefusedWithoutReadingPastThem)
{
    const Bytes good = make_state(CMM_SYSTEM_STATUS_READY, false);
    // Every prefix from 0 up to size-1 bytes must fail. The device name set beforehand must also
    // survive, so a failed decode leaves the record unwritten.
    for (size_t cut = 0; cut < good.b.size(); ++cut) {
        const std::vector<uint8_t> part(good.b.begin(), good.b.begin() + ptrdiff_t(cut));
        cmm_state_t state;
        state.device_name = "untouched";
        EXPECT_NE(cmm_decode_state({part.data(), part.size()}, &state), AUD_SUCCESS) << cut;
        EXPECT_EQ(state.device_name, "untouched") << cut;
    }
    cmm_system_info_t info;
    // The root claims three elements (1, 0, 2), and the decode must refuse it with AUD_ERR_NODATA.
    const std::vector<uint8_t> three = {0, 3, 0, 1, 0, 0, 0, 2};
    EXPECT_EQ(cmm_decode_system_info({three.data(), three.size()}, &info), AUD_ERR_NODATA);
}

}  // namespace
