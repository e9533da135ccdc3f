// Vendor payloads the engine builds, and the routing of the replies its racks
// send, against a device table holding one active rack.
#include "engine/engine_internal.h"
#include "engine/vendor_commands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

// A payload built by one of the engine's builders, its expected bytes, and a label that names the
// case in failure output.
struct BuildCase {
    const char *what;
    std::vector<uint8_t> built;
    std::vector<uint8_t> expected;
};

// GoogleTest calls this overload to print a parameter, so a failing case shows its label instead
// of a byte dump of both vectors.
void PrintTo(const BuildCase &c, std::ostream *os) { *os << c.what; }

// Runs a fixed-command builder on a 64-byte buffer and keeps as many bytes as the builder returns
// as its length, so a builder returning 0 gives an empty vector.
std::vector<uint8_t> build(size_t (*fn)(uint8_t *, size_t))
{
    uint8_t buf[64];
    return {buf, buf + fn(buf, sizeof buf)};
}

// Builds a firmware chunk carrying three data bytes into a 16-byte buffer; the expected layout is
// a 4-byte header, a 4-byte offset and the data, 11 bytes in all.
std::vector<uint8_t> chunk(uint8_t command, uint32_t offset)
{
    const uint8_t data[3] = {0xaa, 0xbb, 0xcc};
    uint8_t buf[16];
    return {buf, buf + vendor_payload_fw_chunk(buf, sizeof buf, command, offset, data, 3)};
}

class VendorPayload : public ::testing::TestWithParam<BuildCase> {};

// Each case compares the whole vector, so both extra trailing bytes and a wrong length fail.
TEST_P(VendorPayload, HasTheRacksByteLayout)
{
    EXPECT_EQ(GetParam().built, GetParam().expected);
}

// The cases are named case0, case1 and so on by index, because their labels hold spaces and
// commas, which GoogleTest test names cannot contain.
INSTANTIATE_TEST_SUITE_P(
    Engine, VendorPayload,
    ::testing::Values(
        BuildCase{"CMD_GET_VER", build(vendor_payload_get_ver), {0x00, 0x04, 0, 0}},
        BuildCase{"CMD_GET_ALLPRE", build(vendor_payload_get_allpre), {0x02, 0x03, 0, 0}},
        BuildCase{"CMD_FW_END", build(vendor_payload_fw_end), {0x00, 0x08, 0, 0}},
        BuildCase{"CMD_SET_PRE, gain little-endian",
                  [] {
                      uint8_t b[16];
                      // Preamp 5, type 0x154, gain 0x8500, flags 3: the expected type byte is
                      // 0x54, only the low byte of the type, the gain goes as 0x00 then 0x85, and
                      // nine zero bytes fill out the 16-byte payload.
                      return std::vector<uint8_t>(b, b + vendor_payload_set_pre(b, 16, 5, 0x154, 0x8500, 3));
                  }(),
                  {0x02, 0x01, 5, 0x54, 0x00, 0x85, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        BuildCase{"CMD_FW_START, check values little-endian",
                  [] {
                      uint8_t b[12];
                      // After the 4-byte header, 0x11223344 is expected as 44 33 22 11, and the
                      // second value follows in the same order.
                      return std::vector<uint8_t>(
                          b, b + vendor_payload_fw_start(b, 12, 0x11223344, 0xa1b2c3d4));
                  }(),
                  {0x00, 0x05, 0, 0, 0x44, 0x33, 0x22, 0x11, 0xd4, 0xc3, 0xb2, 0xa1}},
        BuildCase{"CMD_FW_MAIN, offset big-endian", chunk(CMD_FW_MAIN, 1024),
                  {0x00, 0x06, 0, 0, 0, 0, 0x04, 0x00, 0xaa, 0xbb, 0xcc}},
        BuildCase{"CMD_FW_FPGA", chunk(CMD_FW_FPGA, 0x01020304),
                  {0x00, 0x07, 0, 0, 1, 2, 3, 4, 0xaa, 0xbb, 0xcc}},
        BuildCase{"a chunk command that is no chunk", chunk(CMD_FW_END, 0), {}},
        BuildCase{"a buffer too small", [] {
                      uint8_t b[3];
                      // Three bytes cannot hold the 4-byte header, so the builder is expected to
                      // return 0 and nothing is written.
                      return std::vector<uint8_t>(b, b + vendor_payload_get_ver(b, 3));
                  }(), {}}),
    [](const ::testing::TestParamInfo<BuildCase> &info) { return "case" + std::to_string(info.index); });

// What the engine reported, in order.
std::vector<std::string> g_reports;

// Pad and phantom are printed as separate values, so the reply cases below show how the stored
// flags split into the two.
void on_status(const char *device, uint8_t preamp, uint32_t type, uint16_t gain, uint8_t pad,
               uint8_t phantom)
{
    char line[96];
    snprintf(line, sizeof line, "status %s %u type=%u gain=%04x pad=%u 48v=%u", device, preamp, type,
             gain, pad, phantom);
    g_reports.emplace_back(line);
}

void on_version(const char *device, uint8_t major, uint8_t minor, uint8_t box)
{
    char line[64];
    snprintf(line, sizeof line, "version %s %u.%u.%u", device, major, minor, box);
    g_reports.emplace_back(line);
}

// kRackId matches the slot the fixtures activate; kStrangerId matches no slot, so replies from it
// must change nothing.
const uint8_t kRackId[8] = {1, 2, 3, 4, 5, 6, 7, 8};
const uint8_t kStrangerId[8] = {9, 9, 9, 9, 9, 9, 9, 9};

// An all-preamps reply of count entries; entry j is {type j, gain 0x8000+j, flags j%4}.
std::vector<uint8_t> all_preamps(uint8_t group, uint8_t count, size_t entries_present)
{
    // Header is group, command, two zero bytes, then count; each entry is 5 bytes: type, gain low,
    // gain high, flags, and a filler 0xee. For j = 2 that is {2, 0x02, 0x80, 2, 0xee}.
    // entries_present below count makes a reply that is cut short.
    std::vector<uint8_t> p = {group, CMD_GET_ALLPRE, 0, 0, count};
    for (size_t j = 0; j < entries_present; ++j) {
        const uint16_t gain = uint16_t(0x8000 + j);
        p.insert(p.end(), {uint8_t(j), uint8_t(gain), uint8_t(gain >> 8), uint8_t(j % 4), 0xee});
    }
    return p;
}

// Expected outcome of handing one reply payload to the engine, with the flag values the slot must
// hold afterwards.
struct ReplyCase {
    const char *what;
    const uint8_t *sender;
    std::vector<uint8_t> payload;
    std::vector<std::string> reports;  // empty string: skip that position's check
    int complete;                      // expected preamps-complete flag
    int wanted;                        // expected preamps-wanted flag (starts at 1)
};

void PrintTo(const ReplyCase &c, std::ostream *os) { *os << c.what; }

class VendorReply : public ::testing::TestWithParam<ReplyCase> {
protected:
    // Preamp 3 is stored as type 0x54 (84), gain 0x8500, flags 1; the case whose report equals the
    // stored state depends on exactly these values.
    void SetUp() override
    {
        device_table_reset();
        DeviceSlot *slot = device_slot(0);
        std::strcpy(slot->name, "Aster-1");
        std::memcpy(slot->device_id, kRackId, 8);
        slot->active = 1;
        slot->preamps_wanted = 1;
        slot->preamps[3] = {0x54, 0x8500, 1, 0};
        g_reports.clear();
        updateLibSetMicPreStatusCallback(on_status);
        updateLibSetFirmwareVersionCallback(on_version);
    }
    // The callbacks are cleared so later suites do not write into this file's g_reports, and the
    // table is reset so no active slot leaks into them.
    void TearDown() override
    {
        updateLibSetMicPreStatusCallback(nullptr);
        updateLibSetFirmwareVersionCallback(nullptr);
        device_table_reset();
    }
};

TEST_P(VendorReply, ReachesTheRightReport)
{
    const ReplyCase &c = GetParam();
    // The command is taken from payload byte 1, or 0 when the payload is shorter than two bytes,
    // as for the empty payload.
    vendor_reply_handle(c.payload.size() > 1 ? c.payload[1] : 0, c.sender, c.payload.data(),
                        c.payload.size());
    // For n = 52 the last entry is 51: type 51, gain 0x8033, flags 3, which splits into pad 1 (bit
    // 0) and phantom 1 (bit 1).
    if (c.reports.size() == 1 && c.reports[0][0] == '*') {
        // "*n": every one of n entries is reported, the last from offset 5 n.
        const int n = std::stoi(c.reports[0].substr(1));
        ASSERT_EQ(g_reports.size(), size_t(n));
        char last[96];
        snprintf(last, sizeof last, "status Aster-1 %d type=%d gain=%04x pad=%d 48v=%d", n - 1, n - 1,
                 0x8000 + n - 1, (n - 1) & 1, ((n - 1) >> 1) & 1);
        EXPECT_EQ(g_reports.back(), last);
    } else {
        EXPECT_EQ(g_reports, c.reports);
    }
    EXPECT_EQ(device_slot(0)->preamps_complete, c.complete);
    EXPECT_EQ(device_slot(0)->preamps_wanted, c.wanted);
}

// A count of 65 applies no entries yet marks the list complete, while a list in another group
// leaves it incomplete and clears the wanted flag. Version replies are expected in either group;
// preamp reports only in group 0x02.
INSTANTIATE_TEST_SUITE_P(
    Engine, VendorReply,
    ::testing::Values(
        ReplyCase{"version reply", kRackId, {0x00, 0x04, 0, 0, 2, 5, 1}, {"version Aster-1 2.5.1"}, 0, 1},
        ReplyCase{"version reply with another group", kRackId, {0x02, 0x04, 0, 0, 1, 0, 0},
                  {"version Aster-1 1.0.0"}, 0, 1},
        ReplyCase{"version reply from a stranger", kStrangerId, {0x00, 0x04, 0, 0, 2, 5, 1}, {}, 0, 1},
        ReplyCase{"version reply cut short", kRackId, {0x00, 0x04, 0, 0, 2, 5}, {}, 0, 1},
        ReplyCase{"preamp report with a new gain", kRackId, {0x02, 0x01, 3, 0x54, 0x00, 0x86, 1},
                  {"status Aster-1 3 type=84 gain=8600 pad=1 48v=0"}, 0, 1},
        ReplyCase{"preamp report equal to the stored state", kRackId, {0x02, 0x01, 3, 0x54, 0x00, 0x85, 1},
                  {}, 0, 1},
        ReplyCase{"preamp report with phantom power", kRackId, {0x02, 0x01, 7, 80, 0x00, 0x90, 2},
                  {"status Aster-1 7 type=80 gain=9000 pad=0 48v=1"}, 0, 1},
        ReplyCase{"preamp report of index 64", kRackId, {0x02, 0x01, 64, 80, 0, 0x90, 2}, {}, 0, 1},
        ReplyCase{"preamp report in another group", kRackId, {0x00, 0x01, 7, 80, 0, 0x90, 2}, {}, 0, 1},
        ReplyCase{"preamp report cut short", kRackId, {0x02, 0x01, 7, 80, 0, 0x90}, {}, 0, 1},
        ReplyCase{"preamp report from a stranger", kStrangerId, {0x02, 0x01, 7, 80, 0, 0x90, 2}, {}, 0, 1},
        ReplyCase{"all preamps, count 52", kRackId, all_preamps(0x02, 52, 52), {"*52"}, 1, 1},
        ReplyCase{"all preamps, count 64 is the whole table", kRackId, all_preamps(0x02, 64, 64), {"*64"}, 1, 1},
        ReplyCase{"all preamps, count 0", kRackId, all_preamps(0x02, 0, 0), {}, 1, 1},
        ReplyCase{"all preamps, count 65 applies none", kRackId, all_preamps(0x02, 65, 65), {}, 1, 1},
        ReplyCase{"all preamps in another group", kRackId, all_preamps(0x00, 4, 4), {}, 0, 0},
        ReplyCase{"all preamps cut short stays incomplete", kRackId, all_preamps(0x02, 4, 2),
                  {"status Aster-1 0 type=0 gain=8000 pad=0 48v=0",
                   "status Aster-1 1 type=1 gain=8001 pad=1 48v=0"},
                  0, 1},
        ReplyCase{"all preamps from a stranger", kStrangerId, all_preamps(0x02, 4, 4), {}, 0, 1},
        ReplyCase{"firmware start is not a reply", kRackId, {0x00, 0x05, 0, 0, 1, 2, 3, 4}, {}, 0, 1},
        ReplyCase{"empty payload", kRackId, {}, {}, 0, 1}),
    [](const ::testing::TestParamInfo<ReplyCase> &info) { return "case" + std::to_string(info.index); });

// The rack sits in slot 2, not slot 0, so its entries must be found by device id. preamps_wanted
// is not set here, yet the list is still expected to be marked complete.
TEST(VendorReplyStore, AllPreampsStoresEveryEntry)
{
    device_table_reset();
    DeviceSlot *slot = device_slot(2);
    std::strcpy(slot->name, "Birch");
    std::memcpy(slot->device_id, kRackId, 8);
    slot->active = 1;
    const std::vector<uint8_t> p = all_preamps(0x02, 3, 3);
    vendor_reply_handle(CMD_GET_ALLPRE, kRackId, p.data(), p.size());
    // Entry 2 of all_preamps has type 2, gain 0x8002 and flags 2 % 4 = 2.
    EXPECT_EQ(slot->preamps[2].type, 2u);
    EXPECT_EQ(slot->preamps[2].gain, 0x8002);
    EXPECT_EQ(slot->preamps[2].flags, 2);
    EXPECT_EQ(slot->preamps_complete, 1);
    device_table_reset();
}

}  // namespace
