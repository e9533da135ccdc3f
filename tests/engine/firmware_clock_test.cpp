// The firmware update's time-outs against a change of the PC's date and time.
// This program moves the wall clock (CLOCK_REALTIME) by an hour while an
// update waits for the rack, by standing in for clock_gettime; the platform
// layer is kept on the true wall clock, so only the engine's own timers could
// be fooled. A healthy update must go on, and a rack that fell silent must
// still end the update after its 10 s, not at once and not an hour late.
#include "engine/engine_internal.h"
#include "engine/updatelib.h"
#include "netaudio/platform/aud_time.h"
#include "tests/engine/firmware_harness.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

std::atomic<int64_t> g_wall_shift_us{0};

int real_clock_gettime(clockid_t id, timespec *ts) { return int(syscall(SYS_clock_gettime, id, ts)); }

void true_wall_clock(aud_utime_t *now, void *)
{
    timespec ts{};
    (void)real_clock_gettime(CLOCK_REALTIME, &ts);
    now->secs = int32_t(ts.tv_sec);
    now->usecs = int32_t(ts.tv_nsec / 1000);
}

}  // namespace

// Every caller in this program that reads the wall clock directly sees it
// moved; the other clocks are left alone.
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
using fwtest::Event;
using fwtest::Recorder;

constexpr int64_t kHourUs = 3600LL * 1000000;

struct ClockChange {
    const char *what;
    int64_t shift_us;
    osim_rack_update_faults_t faults;
    bool success;
};

void PrintTo(const ClockChange &c, std::ostream *os) { *os << c.what; }

class FirmwareClock : public ::testing::TestWithParam<ClockChange> {
protected:
    void SetUp() override
    {
        g_wall_shift_us = 0;
        aud_time_set_source(true_wall_clock, nullptr);
        ASSERT_TRUE(m_sim.start());
        engine_set_service_ports(1, m_sim.port());
    }
    void TearDown() override
    {
        updateLibStop();
        Recorder::get().detach();
        m_sim.stop();
        g_wall_shift_us = 0;
        aud_time_set_source(nullptr, nullptr);
    }
    fwtest::SimRacks m_sim;
    fwtest::TempFolder m_temp;
};

TEST_P(FirmwareClock, TheTimeOutFollowsTheTimeThatPassed)
{
    const ClockChange &c = GetParam();
    osim::SampleRelease release;
    release.main_size = 6000;
    release.fpga_size = 3000;
    std::string error;
    ASSERT_TRUE(osim::write_sample_release(m_temp.path(), "Aster", release, &error)) << error;
    ASSERT_EQ(m_sim.add({osim::rack_spec("Stage Left", "Aster", 16, 1)}), AUD_SUCCESS);
    Recorder &rec = Recorder::get();
    rec.attach();
    ASSERT_EQ(updateLibStart(), 1);
    ASSERT_TRUE(rec.wait_kind("version", "Stage Left", 30s));
    ASSERT_EQ(m_sim.set_faults("Stage Left", c.faults), AUD_SUCCESS);

    const size_t from = rec.count();
    ASSERT_EQ(updateLibUpdateFirmware("Stage Left", m_temp.path().c_str()), 1);
    // The rack has the fourth chunk: the engine waits for its answer now, and
    // (with answers 400 ms late) its next 100 ms tick falls in that wait.
    const auto limit = fwtest::Clock::now() + 30s;
    while (m_sim.report("Stage Left").chunks < 4 && fwtest::Clock::now() < limit)
        std::this_thread::sleep_for(5ms);
    ASSERT_GE(m_sim.report("Stage Left").chunks, 4u);
    std::this_thread::sleep_for(50ms);
    g_wall_shift_us = c.shift_us;

    Event ended;
    ASSERT_TRUE(rec.wait_kind("ended", "Stage Left", 40s, from, &ended));
    EXPECT_EQ(ended.success, c.success) << ended.text;
    if (!c.success) {
        EXPECT_EQ(ended.text, "Timed-out waiting for response from Stage Left. Firmware Update canceled.\n");
        Event last;
        for (const Event &e : rec.events())
            if (e.kind == "progress" && e.device == "Stage Left")
                last = e;
        const auto waited = ended.at - last.at;
        EXPECT_GE(waited, 10s);
        EXPECT_LT(waited, 30s);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Engine, FirmwareClock,
    ::testing::Values(
        ClockChange{"forward an hour while the rack answers", kHourUs, {OSIM_UPDATE_FAULT_NONE, 0, 400}, true},
        ClockChange{"back an hour while the rack answers", -kHourUs, {OSIM_UPDATE_FAULT_NONE, 0, 400}, true},
        ClockChange{"forward an hour while the rack is silent", kHourUs,
                    {OSIM_UPDATE_FAULT_STOP_ACKNOWLEDGING, 3, 0}, false},
        ClockChange{"back an hour while the rack is silent", -kHourUs,
                    {OSIM_UPDATE_FAULT_STOP_ACKNOWLEDGING, 3, 0}, false}),
    [](const ::testing::TestParamInfo<ClockChange> &info) { return "case" + std::to_string(info.index); });

}  // namespace
