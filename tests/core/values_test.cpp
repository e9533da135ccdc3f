// Preamp lists and gains as people type them.
#include "core/values.h"

#include <gtest/gtest.h>

using namespace core;

// parse_preamp_list turns 1-based text into sorted 0-based indices with duplicates merged, as
// "4,1-3,2" shows. count bounds the numbers and "all" needs count > 0. Empty parts, open ranges, a
// leading '-' and numbers too large to parse are all refused with "not a preamp list".
TEST(CoreValues, PreampLists)
{
    struct Row {
        const char *text;
        int count;
        std::vector<int> want;  // empty: refused
        const char *error_part;
    } rows[] = {
        {"3", 16, {2}, nullptr},
        {"1-8", 16, {0, 1, 2, 3, 4, 5, 6, 7}, nullptr},
        {"1,4,9", 16, {0, 3, 8}, nullptr},
        {" 1-2 , 9 ", 16, {0, 1, 8}, nullptr},
        {"4,1-3,2", 16, {0, 1, 2, 3}, nullptr},
        {"ALL", 3, {0, 1, 2}, nullptr},
        {"16", 16, {15}, nullptr},
        {"17", 16, {}, "preamp 17 does not exist"},
        {"0", 16, {}, "preamp 0 does not exist"},
        {"1-17", 16, {}, "preamp 17"},
        {"8-1", 16, {}, "backwards"},
        {"", 16, {}, "not a preamp list"},
        {"1,,2", 16, {}, "not a preamp list"},
        {"-3", 16, {}, "not a preamp list"},
        {"1-", 16, {}, "not a preamp list"},
        {"x", 16, {}, "not a preamp list"},
        {"99999999999", 16, {}, "not a preamp list"},
        {"all", 0, {}, "no preamps"},
    };
    for (const Row &row : rows) {
        std::vector<int> got;
        std::string error;
        const bool ok = parse_preamp_list(row.text, row.count, &got, &error);
        EXPECT_EQ(ok, !row.want.empty()) << row.text;
        if (ok)
            EXPECT_EQ(got, row.want) << row.text;
        else
            EXPECT_NE(error.find(row.error_part), std::string::npos) << row.text << ": " << error;
    }
    // The reverse direction: runs of consecutive indices become 1-based ranges, so 0–3 becomes
    // "1-4".
    EXPECT_EQ(preamp_list_text({0, 1, 2, 3, 8, 10, 11}), "1-4, 9, 11-12");
}

// The code is 0x8000 plus dB × 256. Worked: 12.5 × 256 = 3200 = 0xC80, giving 0x8C80. 0.001 dB is
// 0.256 steps and rounds to 0x8000. 127.996 × 256 ≈ 32767, giving 0xFFFF, while 128 would need a
// 17th bit and is refused, as are -129, nan and inf.
TEST(CoreValues, GainsInDb)
{
    struct Row {
        const char *text;
        int code;  // -1: refused
    } rows[] = {
        {"0", 0x8000}, {"+12", 0x8C00}, {"-20", 0x6C00}, {"60", 0xBC00}, {"12.5", 0x8C80},
        {"5dB", 0x8500}, {"0.001", 0x8000}, {"-128", 0x0000}, {"127.996", 0xFFFF},
        {"-129", -1}, {"128", -1}, {"", -1}, {"ten", -1}, {"12x", -1}, {"nan", -1}, {"inf", -1},
    };
    for (const Row &row : rows) {
        const std::optional<uint16_t> got = parse_gain_db(row.text);
        if (row.code < 0)
            EXPECT_FALSE(got) << row.text;
        else
            EXPECT_EQ(got.value_or(1), row.code) << row.text;
    }
    EXPECT_EQ(gain_db_text(0x8C80), "+12.5");
    // 0x7FFF is -1/256 dB, which rounds at one decimal to "0.0" with no sign.
    EXPECT_EQ(gain_db_text(0x7FFF), "0.0");
    EXPECT_EQ(gain_db_text(0x6C00), "-20.0");
    EXPECT_EQ(gain_min_for_type(80), 0x8500);
    EXPECT_EQ(gain_min_for_type(84), 0x6C00);
    EXPECT_TRUE(type_has_pad(84));
    EXPECT_FALSE(type_has_pad(7));
    // A known 8-byte id gives its model name. Worked: the id KRVL followed by bytes 1 and 2 comes
    // back as "KRVL12".
    const uint8_t aster[8] = {'K', 'R', 'V', 'L', 'A', 'S', 'T', 0};
    const uint8_t odd[8] = {'K', 'R', 'V', 'L', 1, 2, 0, 0};
    EXPECT_EQ(model_name(aster), "Aster");
    EXPECT_EQ(model_name(odd), "KRVL12");
    EXPECT_EQ(model_id_for_name("birch"), "KRVLBIR");
    EXPECT_EQ(model_id_for_name("Larch"), "");
}
