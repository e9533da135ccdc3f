// The PC's date and time set an hour forward or back under the event loop.
// This program moves the wall clock (CLOCK_REALTIME) by standing in for
// clock_gettime.
#include "netaudio/platform/aud_runloop.h"
#include "netaudio/platform/aud_time.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

std::atomic<int64_t> g_wall_shift_us{0};

int real_clock_gettime(clockid_t id, timespec *ts) { return int(syscall(SYS_clock_gettime, id, ts)); }

}  // namespace

extern "C" int clock_gettime(clockid_t id, timespec *ts) noexcept
{
    const int rc = real_clock_gettime(id, ts);
    if (rc == 0 && id == CLOCK_REALTIME) {
        const int64_t ns = int64_t(ts->tv_sec) * 1000000000 + ts->tv_nsec + g_wall_shift_us.load() * 1000;
        ts->tv_sec = time_t(ns / 1000000000);
        ts->tv_nsec = long(ns % 1000000000);
    }
    return rc;
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr int64_t kHourUs = 3600LL * 1000000;

class PlatformClockChange : public ::testing::TestWithParam<int64_t> {
protected:
    void TearDown() override { g_wall_shift_us = 0; }
};

// The event loop under every network layer: a 2 s timer (keepalives,
// request time-outs and retries are such timers) armed just before the
// clock is set fires after 2 s, not at once and not an hour late.
TEST_P(PlatformClockChange, EventLoopTimersFireOnTime)
{
    aud_runloop_t *loop = nullptr;
    ASSERT_EQ(aud_runloop_new(nullptr, &loop), AUD_SUCCESS);
    Clock::time_point fired{};
    const aud_utime_t delay{2, 0};
    ASSERT_EQ(aud_runloop_call_after(
                  loop, &delay, [](aud_timer_t *, void *user) { *static_cast<Clock::time_point *>(user) = Clock::now(); },
                  &fired),
              AUD_SUCCESS);
    const Clock::time_point armed = Clock::now();
    g_wall_shift_us = GetParam();
    const aud_utime_t slice{0, 100000};
    while (fired == Clock::time_point{} && Clock::now() - armed < 15s)
        (void)aud_runloop_process_once(loop, &slice);
    aud_runloop_release(loop);
    ASSERT_NE(fired, Clock::time_point{}) << "the timer stalled";
    EXPECT_GE(fired - armed, 1900ms) << "the timer fired early";
}

// Dates still follow the wall clock.
TEST_P(PlatformClockChange, DatesFollowTheWallClock)
{
    aud_utime_t before, after;
    aud_utime_get_wall(&before);
    g_wall_shift_us = GetParam();
    aud_utime_get_wall(&after);
    EXPECT_NEAR(double(aud_utime_to_us(&after) - aud_utime_to_us(&before)), double(GetParam()), 5e6);
}

INSTANTIATE_TEST_SUITE_P(Platform, PlatformClockChange, ::testing::Values(kHourUs, -kHourUs),
                         [](const ::testing::TestParamInfo<int64_t> &info) {
                             return info.param > 0 ? std::string("HourForward") : std::string("HourBack");
                         });

}  // namespace
