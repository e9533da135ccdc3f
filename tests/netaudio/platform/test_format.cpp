// The printf-style formatter: standard conversions and the extra modifiers.
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "netaudio/platform/aud_format.h"

namespace {

// A varargs wrapper over aud_vsnprintf with a 256-byte buffer. Every case below is shorter than
// that, so none is truncated.
std::string fmt(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    char buf[256];
    aud_vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    return buf;
}

TEST(AudFormatTest, Conversions)
{
    const char16_t wide[] = u"eth0 \u00e9";
    struct Case {
        std::string got;
        const char *expected;
    } cases[] = {
        {fmt("%s: %d", "fn", -5), "fn: -5"},
        {fmt("%05d|%-4d|%+d|% d", 42, 7, 3, 9), "00042|7   |+3| 9"},
        {fmt("%*d|%-*d|%.*f", 4, 1, 3, 2, 2, 3.14159), "   1|2  |3.14"},
        {fmt("%x %X %#x %o", 255u, 255u, 255u, 8u), "ff FF 0xff 10"},
        {fmt("%hhu %hd %lu %llu", 257, 65537, 5ul, 1ull << 40), "1 1 5 1099511627776"},
        {fmt("%I64d %I64u %I32d", static_cast<long long>(-1) << 40, 1ull << 63, 12),
         "-1099511627776 9223372036854775808 12"},
        {fmt("%Iu %Id", static_cast<size_t>(70000), static_cast<ptrdiff_t>(-3)), "70000 -3"},
        {fmt("%c%c", 'o', 'k'), "ok"},
        {fmt("%e %E %g %G %F", 1.5, 1.5, 0.0001, 1e20, 2.5), "1.500000e+00 1.500000E+00 0.0001 1E+20 2.500000"},
        {fmt("%S|%ws|%6.2S|", wide, wide, wide), "eth0 \xc3\xa9|eth0 \xc3\xa9|    et|"},
        {fmt("%s", static_cast<const char *>(nullptr)), "(null)"},
        {fmt("100%% \\n"), "100% \\n"},
        {fmt("%.3s|%5s", "abcdef", "ab"), "abc|   ab"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.got, c.expected);
}

// %n stores 3, the count of characters written before it. The return value is the full length, 11,
// although only 7 characters and a NUL fit. A format ending in a lone % returns a negative value
// and leaves an empty string.
TEST(AudFormatTest, CountAndTruncation)
{
    int count = 0;
    char buf[8];
    const int n = aud_snprintf(buf, sizeof(buf), "abc%n defghij", &count);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(n, 11);
    EXPECT_STREQ(buf, "abc def");
    EXPECT_LT(aud_snprintf(buf, sizeof(buf), "bad %"), 0);
    EXPECT_STREQ(buf, "");
}

} // namespace
