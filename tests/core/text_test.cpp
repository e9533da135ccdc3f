// Names cross between ostrand-ctl (UTF-8) and the engine (Latin-1).
#include "core/text.h"

#include "netaudio/routing/dr_message.h"

#include <gtest/gtest.h>

using namespace core;

namespace {

// 32 characters, every second one outside ASCII: 48 bytes as UTF-8.
const std::string kLongUtf8 = [] {
    std::string s;
    for (int i = 0; i < 16; ++i)
        s += "M\xC3\xBC";
    return s;
}();

}  // namespace

TEST(CoreText, ToLatin1AndBack)
{
    // A row either converts to `latin1` or is refused with an error holding `refusal_part`.
    struct Row {
        const char *what;
        std::string utf8;
        bool converts;
        std::string latin1;  // when it converts
        const char *refusal_part;  // when it does not
    } rows[] = {
        {"empty", "", true, "", nullptr},
        {"ASCII", "Lead Vox", true, "Lead Vox", nullptr},
        {"u with diaeresis", "M\xC3\xBCller", true, "M\xFCller", nullptr},
        {"first above ASCII", "\xC2\x80", true, "\x80", nullptr},
        {"last of Latin-1", "\xC3\xBF", true, "\xFF", nullptr},
        {"sharp s and no-break space", "Stra\xC3\x9F\x65\xC2\xA0", true, "Stra\xDF\x65\xA0", nullptr},
        {"first above Latin-1", "\xC4\x80", false, "", "outside Latin-1"},
        {"euro sign", "\xE2\x82\xACuro", false, "", "outside Latin-1"},
        {"four-byte character", "\xF0\x9F\x8E\xA4", false, "", "outside Latin-1"},
        {"raw Latin-1 byte", "M\xFCller", false, "", "not valid UTF-8"},
        {"overlong slash", "\xC0\xAF", false, "", "not valid UTF-8"},
        {"overlong A", "\xC1\x81", false, "", "not valid UTF-8"},
        {"cut after the lead byte", "M\xC3", false, "", "not valid UTF-8"},
        {"continuation alone", "\xBC", false, "", "not valid UTF-8"},
        {"surrogate", "\xED\xA0\x80", false, "", "not valid UTF-8"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", false, "", "not valid UTF-8"},
        {"valid then invalid", "\xC3\xBC\xFF", false, "", "not valid UTF-8"},
        {"NUL", std::string("a\0b", 3), false, "", "outside Latin-1"},
    };
    // utf8_to_latin1 and latin1_refusal are run separately and must agree. A conversion must map
    // back to the same UTF-8 and give an empty refusal. Note that NUL is refused although it is
    // valid UTF-8, and one bad byte after valid text refuses the whole string.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::optional<std::string> latin1 = utf8_to_latin1(row.utf8);
        const std::string refusal = latin1_refusal("LABEL", row.utf8);
        EXPECT_EQ(latin1.has_value(), row.converts);
        if (row.converts) {
            EXPECT_EQ(*latin1, row.latin1);
            EXPECT_EQ(latin1_to_utf8(*latin1), row.utf8);
            EXPECT_TRUE(refusal.empty()) << refusal;
        } else {
            // rfind with position 0 checks that the refusal begins with the label it was given.
            EXPECT_EQ(refusal.rfind("LABEL", 0), 0u) << refusal;
            EXPECT_NE(refusal.find(row.refusal_part), std::string::npos) << refusal;
        }
    }
}

TEST(CoreText, EveryLatin1ByteRoundTrips)
{
    std::string all;
    // Bytes 1 to 255 are used, leaving out 0 because NUL is refused on the way back.
    for (int b = 1; b < 256; ++b)
        all.push_back(char(b));
    const std::string utf8 = latin1_to_utf8(all);
    // The 127 ASCII bytes stay one byte each, and the 128 bytes 0x80–0xFF take two bytes each in
    // UTF-8: 127 + 256 = 383.
    EXPECT_EQ(utf8.size(), 127u + 2u * 128u);
    EXPECT_EQ(utf8_to_latin1(utf8), all);
}

// The rack's 32-character limit holds for characters, not UTF-8 bytes.
TEST(CoreText, NameLengthCountsLatin1Characters)
{
    // The third row cuts the final ü (two bytes) and adds ß. It still has 32 characters and fits.
    struct Row {
        std::string utf8;
        bool fits;
    } rows[] = {
        {kLongUtf8, true},
        {kLongUtf8 + "r", false},
        {kLongUtf8.substr(0, kLongUtf8.size() - 2) + "\xC3\x9F", true},
        {std::string(32, 'x'), true},
        {std::string(33, 'x'), false},
    };
    for (const Row &row : rows) {
        const std::optional<std::string> latin1 = utf8_to_latin1(row.utf8);
        ASSERT_TRUE(latin1);
        // The check runs on the Latin-1 bytes, where one byte is one character. That is why 48
        // UTF-8 bytes still fit.
        EXPECT_EQ(dr_name_check_channel(latin1->c_str()), row.fits) << row.utf8;
    }
}

// Text output shows control characters escaped, whatever else a name holds.
TEST(CoreText, ShownEscapesControlCharacters)
{
    // shown writes C0 controls, DEL and the C1 range (UTF-8 C2 80–C2 9F) as lowercase \xNN of the
    // code point, so C2 9B becomes \x9b. Everything else passes through as it is: other Latin-1,
    // characters beyond Latin-1, existing backslashes and a lead byte cut off at the end.
    struct Row {
        const char *what;
        std::string utf8, shown;
    } rows[] = {
        {"plain", "Stage Left", "Stage Left"},
        {"retitle and clear", "\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
        {"NUL, tab, line break, carriage return", std::string("a\0b\tc\nd\re", 9), "a\\x00b\\x09c\\x0ad\\x0de"},
        {"last C0 and DEL", "\x1f\x7f", "\\x1f\\x7f"},
        {"C1 from both ends", "\xC2\x80\xC2\x9B" "2J\xC2\x9F", "\\x80\\x9b2J\\x9f"},
        {"Latin-1 after C1 kept", "\xC2\xA0\xC3\xBC\xC3\xBF", "\xC2\xA0\xC3\xBC\xC3\xBF"},
        {"beyond Latin-1 kept", "\xE2\x82\xAC\xF0\x9F\x8E\xA4", "\xE2\x82\xAC\xF0\x9F\x8E\xA4"},
        {"backslash kept", "A\\x1b", "A\\x1b"},
        {"a lead byte at the end", "x\xC2", "x\xC2"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(shown(row.utf8), row.shown) << row.what;
}
