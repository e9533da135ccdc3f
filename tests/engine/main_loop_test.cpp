// The engine's main loop beside the simulated local server: while more than
// half of the ConMon client's request slots wait for answers, queued
// requests wait too, and they go out once answers free the slots.
#include "engine/engine_internal.h"
#include "engine/updatelib.h"
#include "tests/engine/conmon_sim_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::mutex g_lock;
std::condition_variable g_cv;
std::vector<std::string> g_dispatched;  // device names, in dispatch order

void on_trace(const EngineRequest &r, DispatchAction)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_dispatched.emplace_back(r.device_name);
    g_cv.notify_all();
}

template <class Pred> bool wait_for(Pred pred, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> guard(g_lock);
    return g_cv.wait_for(guard, limit, pred);
}

bool dispatched(const char *device)
{
    for (const std::string &d : g_dispatched)
        if (d == device)
            return true;
    return false;
}

// Polls a condition that no callback announces.
template <class Pred> bool poll_for(Pred pred, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

struct ThrottleCase {
    int held;           // requests left waiting for their answers
    bool held_back;     // whether a later request waits for them
};

void PrintTo(const ThrottleCase &c, std::ostream *os) { *os << c.held << " held"; }

class Throttle : public ::testing::TestWithParam<ThrottleCase> {
protected:
    void SetUp() override
    {
        g_dispatched.clear();
        engine_set_dispatch_trace(on_trace);
    }
    void TearDown() override
    {
        updateLibStop();
        engine_set_dispatch_trace(nullptr);
        m_sim.stop();
    }
    ConmonSimThread m_sim;
};

TEST_P(Throttle, LaterRequestsWaitWhileMoreThanHalfTheSlotsAreBusy)
{
    const ThrottleCase &c = GetParam();
    ASSERT_TRUE(m_sim.start());
    engine_set_service_ports(1, m_sim.port());
    ASSERT_EQ(updateLibStart(), 1);
    ASSERT_TRUE(poll_for([&] { return m_sim.subscribed("localhost"); }, 10s)) << "the engine connects";

    osim_conmon_faults_t hold{};
    hold.hold_responses = true;
    m_sim.set_faults(hold);
    for (int i = 0; i < c.held; ++i)
        ASSERT_EQ(updateLibRequestVersion("Aster-1"), 1);
    ASSERT_TRUE(wait_for([&] { return g_dispatched.size() == size_t(c.held); }, 5s));
    ASSERT_TRUE(poll_for([&] { return m_sim.stats().control_messages == uint32_t(c.held); }, 5s));

    ASSERT_EQ(updateLibSetDeviceName("later", "renamed"), 1);
    if (!c.held_back) {
        EXPECT_TRUE(wait_for([] { return dispatched("later"); }, 5s));
        return;
    }
    // No answer comes for a second: the request stays queued all that time.
    EXPECT_FALSE(wait_for([] { return dispatched("later"); }, 1s));
    m_sim.set_faults({});
    m_sim.run([](osim_conmon_t *server, osim_rack_t *) { (void)osim_conmon_release_held(server, false); });
    EXPECT_TRUE(wait_for([] { return dispatched("later"); }, 5s)) << "answers free the slots";
}

INSTANTIATE_TEST_SUITE_P(Engine, Throttle,
                         ::testing::Values(ThrottleCase{5, false}, ThrottleCase{6, true}),
                         [](const ::testing::TestParamInfo<ThrottleCase> &info) {
                             return std::to_string(info.param.held) + "held";
                         });

}  // namespace
