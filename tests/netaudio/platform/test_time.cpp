// Time values, the ctime text and sleeping.
#include <cstring>
#include <gtest/gtest.h>

#include "netaudio/platform/aud_time.h"

namespace {

TEST(AudTimeTest, AddNormalises)
{
    // Microseconds carry or borrow seconds so that usecs stays within 0..999999. For example, 5 s
    // 100 us plus -200 us borrows a second and gives 4 s 999900 us. -1 s plus 500000 us stays -1 s
    // 500000 us, because the seconds may be negative but the microseconds may not.
    struct Case {
        aud_utime_t a, b, sum;
    } cases[] = {
        {{1, 600000}, {0, 600000}, {2, 200000}},
        {{0, 0}, {0, 2999999}, {2, 999999}},
        {{5, 100}, {0, -200}, {4, 999900}},
        {{-1, 0}, {0, 500000}, {-1, 500000}},
    };
    for (const auto &c : cases) {
        aud_utime_t t = c.a;
        aud_utime_add(&t, &c.b);
        EXPECT_EQ(t.secs, c.sum.secs);
        EXPECT_EQ(t.usecs, c.sum.usecs);
        EXPECT_GE(t.usecs, 0);
        EXPECT_LE(t.usecs, 999999);
    }
    // With equal seconds, the microseconds decide the order.
    aud_utime_t a{3, 1}, b{3, 2};
    EXPECT_LT(aud_utime_compare(&a, &b), 0);
    EXPECT_EQ(aud_utime_compare(&a, &a), 0);
}

TEST(AudTimeTest, CtimeFormPadsTheDay)
{
    // Pinning TZ to UTC and calling tzset makes the formatted time independent of the host's zone.
    setenv("TZ", "UTC", 1);
    tzset();
    char buf[AUD_CTIME_SIZE];
    const aud_utime_t t{1765000000, 0}; // 2025-12-06 05:46:40 UTC
    // A one-digit day is padded with a space, keeping ctime's fixed 24-character layout without
    // the newline.
    EXPECT_STREQ(aud_utime_ctime(&t, buf), "Sat Dec  6 05:46:40 2025");
    // For a null time only the length is checked, so the result does not depend on the text
    // produced.
    EXPECT_EQ(strlen(aud_utime_ctime(nullptr, buf)), 24u);
}

TEST(AudTimeTest, SleepRoundsUpToWholeMilliseconds)
{
    // Durations round up to whole milliseconds. 1000 us gives 1, 1001 us gives 2, and 2 s 500 us
    // gives 2000 + 1 = 2001. A negative part is rejected and leaves ms at 0.
    struct Case {
        aud_utime_t t;
        aud_error_t rc;
        uint64_t ms;
    } cases[] = {
        {{0, 1}, AUD_SUCCESS, 1},
        {{0, 0}, AUD_SUCCESS, 0},
        {{0, 1000}, AUD_SUCCESS, 1},
        {{0, 1001}, AUD_SUCCESS, 2},
        {{2, 500}, AUD_SUCCESS, 2001},
        {{-1, 0}, AUD_ERR_INVALIDPARAMETER, 0},
        {{0, -1}, AUD_ERR_INVALIDPARAMETER, 0},
    };
    for (const auto &c : cases) {
        uint64_t ms = 0;
        EXPECT_EQ(aud_sleep_duration_ms(&c.t, &ms), c.rc);
        EXPECT_EQ(ms, c.ms);
    }
    // A sleep of 1 us lasts at least the millisecond it was rounded up to.
    timespec before{}, after{};
    clock_gettime(CLOCK_MONOTONIC, &before);
    const aud_utime_t one_us{0, 1};
    ASSERT_EQ(aud_sleep(&one_us), AUD_SUCCESS);
    clock_gettime(CLOCK_MONOTONIC, &after);
    // The elapsed time is taken from the monotonic clock, so wall-clock changes cannot shorten it.
    const long long ns = (after.tv_sec - before.tv_sec) * 1000000000LL + (after.tv_nsec - before.tv_nsec);
    EXPECT_GE(ns, 1000000LL);
    const aud_utime_t negative{-1, 0};
    EXPECT_EQ(aud_sleep(&negative), AUD_ERR_INVALIDPARAMETER);
}

} // namespace
