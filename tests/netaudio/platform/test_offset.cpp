// The offset rule for items placed by offset: each bound, its log line, and
// texts that must end before the upper bound.
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "netaudio/platform/aud_offset.h"

namespace {

struct LogDeleter {
    void operator()(aud_log_t *l) const { aud_log_release(l); }
};

// Keeps only the text; this file ignores the level.
struct Captured {
    std::vector<std::string> lines;
};

void capture(void *user, unsigned, const char *line)
{
    static_cast<Captured *>(user)->lines.emplace_back(line);
}

// A fresh logger per case, with stderr silenced and the callback at Verbose, so got holds exactly
// the lines that one call logs.
struct Fixture {
    std::unique_ptr<aud_log_t, LogDeleter> log;
    Captured got;
    Fixture()
    {
        aud_log_t *l = nullptr;
        EXPECT_EQ(aud_log_new(&l), AUD_SUCCESS);
        log.reset(l);
        aud_log_set_level(l, AUD_LOG_VERBOSE);
        aud_log_set_sink_level(l, AUD_LOG_SINK_STDERR, AUD_LOG_NONE);
        aud_log_set_callback(l, capture, &got);
        aud_log_set_sink_level(l, AUD_LOG_SINK_CALLBACK, AUD_LOG_VERBOSE);
    }
};

// One call's inputs, its expected result, and a substring of the line it should log.
struct OffsetCase {
    const char *what;
    size_t offset, lower, upper, min_size, alignment;
    aud_error_t expected;
    const char *line; // the logged line ("" for none)
};

// Rules shown by the table: offset 0 means absent (NOTFOUND, no line). Otherwise lower <= offset <
// upper, with upper first cut to the data's size (1000 becomes 40, leaving 40 - 38 = 2 < 4). Also
// upper - offset must be at least min_size, and offset must be a multiple of alignment; the logged
// remainder is offset % alignment, as in 22 % 4 = 2.
TEST(AudOffsetTest, EveryBoundHasItsRuleAndLine)
{
    uint8_t data[40] = {};
    // Each byte holds its own index, so an item's first byte equals the offset it starts at.
    for (size_t i = 0; i < sizeof data; ++i)
        data[i] = static_cast<uint8_t>(i);
    const OffsetCase cases[] = {
        {"absent", 0, 10, 40, 1, 1, AUD_ERR_NOTFOUND, ""},
        {"inside", 20, 12, 40, 8, 2, AUD_SUCCESS, ""},
        {"last byte", 39, 12, 40, 1, 1, AUD_SUCCESS, ""},
        {"into the header", 4, 10, 40, 1, 1, AUD_ERR_INVALIDDATA,
         "dgcp_offset_resolve_sized: offset 4 not in range 10 .. 40"},
        {"at the length", 40, 10, 40, 1, 1, AUD_ERR_INVALIDDATA,
         "dgcp_offset_resolve_sized: offset 40 not in range 10 .. 40"},
        {"past the length", 300, 10, 40, 1, 1, AUD_ERR_INVALIDDATA,
         "dgcp_offset_resolve_sized: offset 300 not in range 10 .. 40"},
        {"bounds crossed", 20, 30, 24, 1, 1, AUD_ERR_INVALIDDATA,
         "dgcp_offset_resolve_sized: upper bound 24 < lower bound 30"},
        {"too little room", 36, 12, 40, 8, 2, AUD_ERR_INVALIDDATA,
         "dgcp_offset_resolve_sized: max size 4 < min size 8"},
        {"odd for 2-aligned", 21, 12, 40, 2, 2, AUD_ERR_INVALIDDATA,
         "dgcp_offset_resolve_sized: offset 21 mismatched alignment 2 (1)"},
        {"not 4-aligned", 22, 12, 40, 4, 4, AUD_ERR_INVALIDDATA,
         "dgcp_offset_resolve_sized: offset 22 mismatched alignment 4 (2)"},
        // An upper bound beyond the data is the data's end.
        {"upper clipped", 38, 12, 1000, 4, 1, AUD_ERR_INVALIDDATA,
         "dgcp_offset_resolve_sized: max size 2 < min size 4"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        const aud_reader_t msg = aud_reader_make(data, sizeof data);
        aud_reader_t item;
        EXPECT_EQ(dgcp_offset_resolve_sized(f.log.get(), &msg, c.offset, c.lower, c.upper, c.min_size,
                                            c.alignment, &item),
                  c.expected);
        // An empty expected line means nothing may be logged.
        if (*c.line) {
            ASSERT_EQ(f.got.lines.size(), 1u);
            EXPECT_NE(f.got.lines[0].find(c.line), std::string::npos) << f.got.lines[0];
        } else {
            EXPECT_TRUE(f.got.lines.empty());
        }
        // For "inside" the size is 40 - 20 = 20, and reading the first byte gives 20.
        if (c.expected == AUD_SUCCESS) {
            // The item runs from the offset to the upper bound.
            EXPECT_EQ(item.size, std::min<size_t>(c.upper, sizeof data) - c.offset);
            uint8_t first = 0;
            EXPECT_EQ(aud_reader_u8(&item, &first), AUD_SUCCESS);
            EXPECT_EQ(first, c.offset);
        } else {
            // On failure the item reader is left in the failed state.
            EXPECT_TRUE(aud_reader_failed(&item));
        }
    }
}

TEST(AudOffsetTest, TextsEndBeforeTheUpperBound)
{
    // "abc" at 12, "toolongtext" at 16, an unterminated tail at 28.
    const char bytes[] = "0123456789..abc\0toolongtext\0xyz";
    // sizeof counts the literal's own terminator; subtracting one leaves "xyz" without one.
    const aud_reader_t msg = aud_reader_make(bytes, sizeof bytes - 1); // no final NUL
    char out[8];
    EXPECT_EQ(dgcp_offset_resolve_text(nullptr, &msg, 12, 12, msg.size, out, sizeof out), AUD_SUCCESS);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(dgcp_offset_resolve_text(nullptr, &msg, 16, 12, msg.size, out, sizeof out), AUD_ERR_RANGE);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(dgcp_offset_resolve_text(nullptr, &msg, 28, 12, msg.size, out, sizeof out),
              AUD_ERR_INVALIDDATA);
    EXPECT_STREQ(out, "");
    // A smaller upper bound cuts the NUL off.
    EXPECT_EQ(dgcp_offset_resolve_text(nullptr, &msg, 12, 12, 15, out, sizeof out), AUD_ERR_INVALIDDATA);
    EXPECT_EQ(dgcp_offset_resolve_text(nullptr, &msg, 0, 12, msg.size, out, sizeof out), AUD_ERR_NOTFOUND);
}

} // namespace
