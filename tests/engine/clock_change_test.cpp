// The PC's date and time set an hour forward or back while the engine runs.
// This program moves the wall clock (CLOCK_REALTIME) by standing in for
// clock_gettime; nothing else is held still, so every layer sees the move.
// Set-up waits, pings and keepalives must go by the time that really passed
// (the event loop's own timers: tests/netaudio/platform/test_clock_change.cpp).
#include "engine/engine_internal.h"
#include "engine/updatelib.h"
#include "tests/engine/firmware_harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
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

struct Seen {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<Clock::time_point, std::string>> lines;
    std::vector<std::string> removed;
    int versions = 0;
};
Seen g_seen;

void record_line(const char *line)
{
    std::lock_guard<std::mutex> guard(g_seen.lock);
    g_seen.lines.emplace_back(Clock::now(), line ? line : "");
    g_seen.changed.notify_all();
}

bool wait_for_line(const std::string &part, std::chrono::seconds limit, Clock::time_point *at)
{
    std::unique_lock<std::mutex> guard(g_seen.lock);
    return g_seen.changed.wait_for(guard, limit, [&] {
        for (const auto &[when, line] : g_seen.lines)
            if (line.find(part) != std::string::npos) {
                *at = when;
                return true;
            }
        return false;
    });
}

class ClockChange : public ::testing::TestWithParam<int64_t> {
protected:
    void SetUp() override
    {
        g_wall_shift_us = 0;
        std::lock_guard<std::mutex> guard(g_seen.lock);
        g_seen.lines.clear();
        g_seen.removed.clear();
        g_seen.versions = 0;
    }
    void TearDown() override
    {
        updateLibStop();
        updateLibSetEventCallback(nullptr);
        updateLibSetDeviceRemovedCallback(nullptr);
        updateLibSetFirmwareVersionCallback(nullptr);
        g_wall_shift_us = 0;
    }
};

// The local ConMon server is away: set-up waits its 3 s for it and then
// runs on, whichever way the clock is set meanwhile.
TEST_P(ClockChange, SetUpWaitsForTheTimeThatPassed)
{
    // Ports that take datagrams and never answer (a refused port would end
    // the wait at once, with no time-out to measure).
    int silent[2];
    uint16_t ports[2];
    for (int i = 0; i < 2; ++i) {
        silent[i] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(silent[i], 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(silent[i], reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ASSERT_EQ(getsockname(silent[i], reinterpret_cast<sockaddr *>(&a), &len), 0);
        ports[i] = ntohs(a.sin_port);
    }
    engine_set_service_ports(ports[0], ports[1]);
    updateLibSetEventCallback(record_line);
    const Clock::time_point started = Clock::now();
    ASSERT_EQ(updateLibStart(), 1);
    std::this_thread::sleep_for(300ms);
    g_wall_shift_us = GetParam();
    Clock::time_point at;
    ASSERT_TRUE(wait_for_line("Local ConMon server not connected", 30s, &at)) << "set-up stalled";
    EXPECT_GE(at - started, 2900ms) << "set-up gave up early";
    close(silent[0]);
    close(silent[1]);
}

// A rack that answers stays through clock changes over a health check and
// the ConMon Manager's keepalive period, and still answers at the end.
TEST_P(ClockChange, PingsAndKeepalivesGoOnAsBefore)
{
    fwtest::SimRacks sim;
    ASSERT_TRUE(sim.start());
    engine_set_service_ports(1, sim.port());
    ASSERT_EQ(sim.add({osim::rack_spec("Stage Left", "Aster", 16, 1)}), AUD_SUCCESS);
    updateLibSetEventCallback(record_line);
    updateLibSetDeviceRemovedCallback([](const char *device) {
        std::lock_guard<std::mutex> guard(g_seen.lock);
        g_seen.removed.push_back(device ? device : "");
    });
    updateLibSetFirmwareVersionCallback([](const char *, uint8_t, uint8_t, uint8_t) {
        std::lock_guard<std::mutex> guard(g_seen.lock);
        ++g_seen.versions;
        g_seen.changed.notify_all();
    });
    ASSERT_EQ(updateLibStart(), 1);
    {
        std::unique_lock<std::mutex> guard(g_seen.lock);
        ASSERT_TRUE(g_seen.changed.wait_for(guard, 30s, [] { return g_seen.versions > 0; }));
        g_seen.removed.clear();
    }
    // Forward, back, and back again past where it started, across 12 s: a
    // health check (10 s) and a response check (1 s) fall inside.
    for (int64_t shift : {GetParam(), -GetParam(), int64_t(0), GetParam()}) {
        g_wall_shift_us = shift;
        std::this_thread::sleep_for(3s);
    }
    int versions_before;
    {
        std::lock_guard<std::mutex> guard(g_seen.lock);
        EXPECT_TRUE(g_seen.removed.empty()) << "the rack was given up: " << g_seen.removed.front();
        versions_before = g_seen.versions;
    }
    // Still answering: a version question gets its reply.
    ASSERT_EQ(updateLibRequestVersion("Stage Left"), 1);
    std::unique_lock<std::mutex> guard(g_seen.lock);
    EXPECT_TRUE(g_seen.changed.wait_for(guard, 10s, [&] { return g_seen.versions > versions_before; }));
}

INSTANTIATE_TEST_SUITE_P(Engine, ClockChange, ::testing::Values(kHourUs, -kHourUs),
                         [](const ::testing::TestParamInfo<int64_t> &info) {
                             return info.param > 0 ? std::string("HourForward") : std::string("HourBack");
                         });

}  // namespace
