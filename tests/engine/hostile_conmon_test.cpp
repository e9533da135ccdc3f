// The engine beside local services that misbehave: a ConMon server that
// drops the first Connect, one that restarts, one that falls silent with
// requests waiting, and a ConMon server or Manager that floods malformed
// messages. The engine must keep dispatching, connect again within a bounded
// time with its registrations and subscription restored, and keep its log
// within the repeat limit. The program runs in a private network namespace.
#include "engine/engine_internal.h"
#include "engine/updatelib.h"
#include "netaudio/platform/aud_log.h"
#include "sim/manager/manager_sim.h"
#include "tests/engine/conmon_sim_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::mutex g_lock;
std::condition_variable g_cv;
std::vector<std::string> g_dispatched;

void on_trace(const EngineRequest &r, DispatchAction)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_dispatched.emplace_back(r.device_name);
    g_cv.notify_all();
}

bool dispatched_within(const char *device, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> guard(g_lock);
    return g_cv.wait_for(guard, limit, [device] {
        for (const std::string &d : g_dispatched)
            if (d == device)
                return true;
        return false;
    });
}

template <class Pred> bool poll_for(Pred pred, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// A status message of the PC itself: it reaches the engine only through the
// registration for its own device.
int emit_own_status(ConmonSimThread &sim)
{
    static const uint8_t korvel[8] = {'K', 'o', 'r', 'v', 'e', 'l', 0, 0};
    static const uint8_t body[] = {0x00, 0x7f, 0x00, 0x00};
    int delivered = 0;
    sim.run([&delivered](osim_conmon_t *server, osim_rack_t *) {
        osim_emit_t msg{};
        msg.channel_type = 2;
        msg.msg_type = 0xFFFF;
        msg.vendor_id = korvel;
        msg.body = body;
        msg.body_len = sizeof body;
        (void)osim_conmon_emit(server, &msg, &delivered);
    });
    return delivered;
}

size_t count_lines_with(const std::string &text, const char *needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// The most lines one kind may write while a flood lasts `seconds`: a few per
// second and a count of the rest.
size_t log_limit(double seconds)
{
    const size_t windows = size_t(seconds) + 2;
    return windows * (AUD_LOG_REPEATS_PER_SECOND + 1);
}

class HostileConmon : public ::testing::Test {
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
        m_manager.stop();
    }
    void start_engine(uint16_t manager_port = 1)
    {
        engine_set_service_ports(manager_port, m_sim.port());
        ASSERT_EQ(updateLibStart(), 1);
    }
    bool connected_within(std::chrono::milliseconds limit)
    {
        return poll_for([&] { return m_sim.subscribed("localhost"); }, limit);
    }
    // The engine still takes requests and acts on them.
    void expect_dispatching(const char *tag)
    {
        ASSERT_EQ(updateLibSetDeviceName(tag, "renamed"), 1);
        EXPECT_TRUE(dispatched_within(tag, 10s)) << tag;
    }
    ConmonSimThread m_sim;
    ostrand_sim::ManagerSim m_manager;
};

TEST_F(HostileConmon, ServerThatDropsTheFirstConnectIsConnectedToLater)
{
    ASSERT_TRUE(m_sim.start());
    osim_conmon_faults_t drop{};
    drop.drop_responses = true;
    m_sim.set_faults(drop);
    start_engine();
    ASSERT_TRUE(poll_for([&] { return m_sim.stats().connects >= 1; }, 10s));
    m_sim.set_faults({});
    // The lost answer ends the attempt after 2 s; the next follows within a
    // few more.
    EXPECT_TRUE(connected_within(20s));
    EXPECT_EQ(emit_own_status(m_sim), 1) << "the registrations are in place";
    expect_dispatching("after the dropped connect");
}

TEST_F(HostileConmon, ServerThatRestartsGetsConnectionRegistrationsAndSubscriptionAgain)
{
    ASSERT_TRUE(m_sim.start());
    start_engine();
    ASSERT_TRUE(connected_within(10s));
    const uint32_t connects = m_sim.stats().connects;
    ASSERT_TRUE(m_sim.restart());
    ASSERT_EQ(m_sim.stats().connects, 0u) << "the new server knows nothing";
    // The connection check notices within about 2 s; the reconnect follows.
    EXPECT_TRUE(connected_within(20s));
    EXPECT_EQ(m_sim.stats().connects, 1u);
    EXPECT_EQ(emit_own_status(m_sim), 1);
    (void)connects;
    expect_dispatching("after the restart");
}

TEST_F(HostileConmon, SilentServerWithRequestsWaitingDoesNotStopTheEngine)
{
    ASSERT_TRUE(m_sim.start());
    start_engine();
    ASSERT_TRUE(connected_within(10s));
    osim_conmon_faults_t drop{};
    drop.drop_responses = true;
    m_sim.set_faults(drop);
    // Ten sends take every request slot and none is answered.
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(updateLibRequestVersion("Aster-1"), 1);
    ASSERT_TRUE(poll_for([&] { return m_sim.stats().control_messages >= 10; }, 10s));
    ASSERT_EQ(updateLibSetDeviceName("later", "renamed"), 1);
    // The requests time out (delivery timeout and a margin), the silence
    // counts as a lost connection, and the later request goes out.
    EXPECT_TRUE(dispatched_within("later", 30s));
    m_sim.set_faults({});
    EXPECT_TRUE(poll_for([&] { return m_sim.stats().connects >= 2; }, 30s)) << "the engine connects again";
    EXPECT_TRUE(connected_within(10s));
    EXPECT_EQ(emit_own_status(m_sim), 1);
    expect_dispatching("after the silence");
}

TEST_F(HostileConmon, FloodOfMalformedServerMessagesKeepsTheLogWithinItsLimit)
{
    ASSERT_TRUE(m_sim.start());
    start_engine();
    ASSERT_TRUE(connected_within(10s));
    // Truncated, lying and foreign datagrams, as fast as the server can send.
    std::vector<std::vector<uint8_t>> junk = {
        {0x03, 0x15, 0x0a},                                              // shorter than a header
        {0x03, 0x15, 0x40, 0x00, 0x00, 0x00, 0x01, 0x05, 0x02, 0x00},   // size lies
        {0x03, 0x25, 0x0a, 0x00, 0x00, 0x00, 0x01, 0x05, 0x02, 0x00},   // foreign version
        {0x03, 0x15, 0x0a, 0x00, 0x00, 0x00, 0x00, 0x06, 0x02, 0x00},   // unknown opcode
    };
    testing::internal::CaptureStderr();
    const auto start = Clock::now();
    for (int round = 0; round < 500; ++round) {
        m_sim.run([&junk](osim_conmon_t *server, osim_rack_t *) {
            for (const auto &d : junk)
                (void)osim_conmon_send_raw(server, d.data(), d.size());
        });
        if (round % 50 == 0)
            std::this_thread::sleep_for(100ms);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    expect_dispatching("during the flood");
    std::this_thread::sleep_for(1200ms);  // the last count is written once its second is over
    expect_dispatching("after the flood");
    const std::string log = testing::internal::GetCapturedStderr();
    const size_t lines = count_lines_with(log, "Error validating");
    EXPECT_GE(lines, 1u) << "the engine saw the flood";
    EXPECT_LE(lines, log_limit(seconds)) << "2000 datagrams in " << seconds << " s";
    EXPECT_GE(count_lines_with(log, "similar lines suppressed"), 1u);
    EXPECT_TRUE(m_sim.subscribed("localhost"));
}

TEST_F(HostileConmon, FloodOfMalformedManagerMessagesKeepsTheLogWithinItsLimit)
{
    ASSERT_TRUE(m_sim.start());
    ostrand_sim::ManagerSimOptions options;
    options.port = 0;
    ostrand_sim::SimInterface eth0;
    eth0.name = u"eth0";
    eth0.mac[5] = 1;
    options.interfaces = {eth0};
    options.current = {eth0};
    ASSERT_TRUE(m_manager.start(options));
    start_engine(m_manager.port());
    ASSERT_TRUE(connected_within(10s));
    ASSERT_TRUE(poll_for([&] { return m_manager.connects() >= 1; }, 10s));
    const std::vector<uint8_t> too_small(12, 0x10);
    std::vector<uint8_t> lying(40, 0);
    lying[0] = 0x10;
    lying[1] = 0x01;
    lying[3] = 0xff;  // length 255 in a 40-byte datagram
    testing::internal::CaptureStderr();
    const auto start = Clock::now();
    for (int round = 0; round < 20; ++round) {
        (void)m_manager.send_raw(too_small, 50);
        (void)m_manager.send_raw(lying, 50);
        std::this_thread::sleep_for(50ms);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    expect_dispatching("during the manager flood");
    std::this_thread::sleep_for(1200ms);
    ASSERT_EQ(updateLibRequestNICs(), 1);  // a read from the service writes the last counts
    expect_dispatching("after the manager flood");
    const std::string log = testing::internal::GetCapturedStderr();
    const size_t small = count_lines_with(log, "message too small");
    const size_t lies = count_lines_with(log, "invalid size in message");
    EXPECT_GE(small, 1u);
    EXPECT_GE(lies, 1u);
    EXPECT_LE(small, log_limit(seconds)) << "1000 datagrams in " << seconds << " s";
    EXPECT_LE(lies, log_limit(seconds));
}

}  // namespace
