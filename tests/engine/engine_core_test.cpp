// The engine core against its public request functions, observed through the
// callback table and the dispatcher's trace.
#include "engine/engine_internal.h"
#include "engine/updatelib.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// One dispatched request as the trace callback saw it, copied out of the EngineRequest so the test
// can read it after the callback has returned; turn is read from engine_turn_count() while the
// callback runs.
struct Traced {
    int32_t type;
    std::string device;
    int32_t preamp;
    uint16_t gain;
    std::string text;
    DispatchAction action;
    uint64_t turn;  // the main-loop turn that dispatched it
};

// Everything the engine thread reports, collected under one lock.
struct Recorder {
    // Guards every field below: the callbacks write them on the engine thread and the test thread
    // reads them, so the test thread must hold this lock while the engine may still be running.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Traced> traced;
    std::vector<std::string> events;
    int device_lists = 0;
    int nic_reports = 0;
    int nic_count = -1;
    bool nic_primary_null = false;
    bool nic_secondary_null = false;

    // Blocks until pred holds or limit passes, and returns false on a time-out so callers can
    // ASSERT on it. pred runs with the lock held, so it may read the fields directly. Each
    // callback calls notify_all after its change, which makes pred run again.
    template <class Pred> bool wait_for(Pred pred, std::chrono::milliseconds limit = 5000ms)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, limit, [&] { return pred(); });
    }
};
// The plain callbacks carry no context, so they reach the current fixture's Recorder through this
// pointer. SetUp sets it and TearDown clears it.
Recorder *g_rec = nullptr;

void on_trace(const EngineRequest &r, DispatchAction action)
{
    std::lock_guard<std::mutex> guard(g_rec->lock);
    // The turn is read inside the trace, so requests handled in the same main-loop turn get equal
    // values.
    g_rec->traced.push_back({r.type, r.device_name, r.preamp, r.gain, r.text, action, engine_turn_count()});
    g_rec->changed.notify_all();
}

void on_event(const char *line)
{
    std::lock_guard<std::mutex> guard(g_rec->lock);
    g_rec->events.emplace_back(line);
    g_rec->changed.notify_all();
}

void on_device_list(const DeviceReport *first)
{
    std::lock_guard<std::mutex> guard(g_rec->lock);
    // No racks exist in these tests, so every device list must come with an empty head.
    EXPECT_EQ(first, nullptr);
    ++g_rec->device_lists;
    g_rec->changed.notify_all();
}

// Keeps only the latest report's count and whether each chosen interface was null; nic_reports
// counts how many reports arrived.
void on_nics(uint16_t count, const NicEntry *, const NicEntry *primary, const NicEntry *secondary)
{
    std::lock_guard<std::mutex> guard(g_rec->lock);
    ++g_rec->nic_reports;
    g_rec->nic_count = count;
    g_rec->nic_primary_null = primary == nullptr;
    g_rec->nic_secondary_null = secondary == nullptr;
    g_rec->changed.notify_all();
}

class EngineCore : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before any callback is registered, so the first report already finds a recorder.
        g_rec = &m_rec;
        engine_set_dispatch_trace(on_trace);
        updateLibSetEventCallback(on_event);
    }
    void TearDown() override
    {
        // The engine is stopped before its callbacks are unregistered and g_rec is cleared.
        updateLibStop();
        engine_set_dispatch_trace(nullptr);
        updateLibSetEventCallback(nullptr);
        updateLibSetDeviceListCallback(nullptr);
        updateLibSetAvailableNICsCallback(nullptr);
        g_rec = nullptr;
    }
    Recorder m_rec;
};

// The ring holds 1000 requests: the 1001st rename is refused, and so is a refresh, since it shares
// the same ring. All 1000 are queued before start, so nothing drains the ring early.
TEST_F(EngineCore, FullRingRefusesThe1001stAndOneTurnDispatchesTheRestInOrder)
{
    for (int i = 0; i < 1000; ++i) {
        const std::string name = "rack" + std::to_string(i);
        ASSERT_EQ(updateLibSetDeviceName(name.c_str(), "renamed"), 1) << i;
    }
    EXPECT_EQ(updateLibSetDeviceName("rack1000", "renamed"), 0);
    EXPECT_EQ(updateLibRequestRefresh(), 0);

    // Starting only now means the first turn finds the ring full.
    ASSERT_EQ(updateLibStart(), 1);
    ASSERT_TRUE(m_rec.wait_for([&] { return m_rec.traced.size() >= 1000; }));
    // Stopping first leaves traced unchanged, so the checks below can read it without the lock.
    updateLibStop();

    ASSERT_EQ(m_rec.traced.size(), 1000u);
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(m_rec.traced[size_t(i)].type, kRequestSetDeviceName);
        EXPECT_EQ(m_rec.traced[size_t(i)].device, "rack" + std::to_string(i));
        // Renames take no request slot, so nothing holds the dispatch back.
        EXPECT_EQ(m_rec.traced[size_t(i)].turn, m_rec.traced[0].turn) << i;
    }
    // Room again once dispatched.
    EXPECT_EQ(updateLibRequestRefresh(), 1);
}

struct CoalesceCase {
    const char *what;
    int32_t type;
    // Queued in order: device, preamp, value (gain for type 5, label for 6).
    std::vector<std::tuple<const char *, int, int>> queued;
    // Expected action of each queued request, in queue order.
    std::vector<DispatchAction> actions;
};

// Makes gtest print the case's description instead of its raw bytes.
void PrintTo(const CoalesceCase &c, std::ostream *os) { *os << c.what; }

class Coalescing : public EngineCore, public ::testing::WithParamInterface<CoalesceCase> {};

// For preamp requests, value goes in as the gain, with the other arguments fixed. For label
// requests, its decimal text becomes the label, so value 3 queues the label "3".
int queue(int32_t type, const char *device, int preamp, int value)
{
    if (type == kRequestSetPreamp)
        return updateLibSetPreamp(device, preamp, 84, uint16_t(value), 0, 1);
    return updateLibSetChannelName(device, preamp, std::to_string(value).c_str());
}

// Every queued request is traced once, in queue order. Only the last one for each device and
// preamp is Applied; the earlier ones are Dropped.
TEST_P(Coalescing, OnlyTheLatestRequestPerPreampIsApplied)
{
    const CoalesceCase &c = GetParam();
    for (auto [device, preamp, value] : c.queued)
        ASSERT_EQ(queue(c.type, device, preamp, value), 1);
    ASSERT_EQ(updateLibStart(), 1);
    ASSERT_TRUE(m_rec.wait_for([&] { return m_rec.traced.size() >= c.queued.size(); }));
    // The trace must not hold more entries than were queued. This shows that dropped requests are
    // traced as well.
    ASSERT_EQ(m_rec.traced.size(), c.actions.size());
    for (size_t i = 0; i < c.actions.size(); ++i) {
        const auto [device, preamp, value] = c.queued[i];
        EXPECT_EQ(m_rec.traced[i].device, device) << i;
        EXPECT_EQ(m_rec.traced[i].preamp, preamp) << i;
        if (c.type == kRequestSetPreamp)
            EXPECT_EQ(m_rec.traced[i].gain, value) << i;
        else
            EXPECT_EQ(m_rec.traced[i].text, std::to_string(value)) << i;
        EXPECT_EQ(int(m_rec.traced[i].action), int(c.actions[i])) << c.what << " request " << i;
    }
}

// Short aliases keep the expected-action rows in the table below readable.
constexpr auto A = DispatchAction::Applied;
constexpr auto D = DispatchAction::Dropped;

// In the last case, 258 is 0x102, whose low byte is 2. The second request therefore replaces the
// first one for preamp 2, which gives D then A. In the third case, equal preamps on different
// devices do not replace each other.
INSTANTIATE_TEST_SUITE_P(
    Engine, Coalescing,
    ::testing::Values(
        CoalesceCase{"three for preamp 2, one for preamp 3",
                     kRequestSetPreamp,
                     {{"rack", 2, 0x8000}, {"rack", 2, 0x8100}, {"rack", 2, 0x8200}, {"rack", 3, 0x9000}},
                     {D, D, A, A}},
        CoalesceCase{"labels likewise",
                     kRequestSetChannelName,
                     {{"rack", 2, 1}, {"rack", 2, 2}, {"rack", 2, 3}, {"rack", 3, 4}},
                     {D, D, A, A}},
        CoalesceCase{"same preamp on two devices",
                     kRequestSetPreamp,
                     {{"rack A", 2, 0x8000}, {"rack B", 2, 0x8100}},
                     {A, A}},
        CoalesceCase{"only the low 8 bits name the preamp",
                     kRequestSetPreamp,
                     {{"rack", 2, 0x8000}, {"rack", 258, 0x8100}},
                     {D, A}}),
    [](const ::testing::TestParamInfo<CoalesceCase> &info) {
        // Test names allow only letters, digits and underscores, so only alphanumerics are kept.
        // For example, "labels likewise" becomes "labelslikewise".
        std::string name;
        for (const char *c = info.param.what; *c; ++c)
            if (std::isalnum(static_cast<unsigned char>(*c)))
                name.push_back(*c);
        return name;
    });

// A 40-character device name and a 50-character label are both cut to 32. Null strings are
// accepted and arrive empty. A preamp of -1 passes through unchanged.
TEST_F(EngineCore, InputsAreCutToTheirFields)
{
    const std::string long_name(40, 'n');
    const std::string long_label(50, 'l');
    ASSERT_EQ(updateLibSetDeviceName(long_name.c_str(), long_label.c_str()), 1);
    ASSERT_EQ(updateLibSetDeviceName(nullptr, nullptr), 1);
    ASSERT_EQ(updateLibSetChannelName("rack", -1, nullptr), 1);
    ASSERT_EQ(updateLibStart(), 1);
    ASSERT_TRUE(m_rec.wait_for([&] { return m_rec.traced.size() >= 3; }));
    EXPECT_EQ(m_rec.traced[0].device, std::string(32, 'n'));
    EXPECT_EQ(m_rec.traced[0].text, std::string(32, 'l'));
    EXPECT_EQ(m_rec.traced[1].device, "");
    EXPECT_EQ(m_rec.traced[1].text, "");
    EXPECT_EQ(m_rec.traced[2].preamp, -1);
    EXPECT_EQ(m_rec.traced[2].text, "");
}

// Wide interface names keep at most 127 units; null means none.
std::vector<std::u16string> g_wide_seen;
void on_wide_trace(const EngineRequest &r, DispatchAction)
{
    std::lock_guard<std::mutex> guard(g_rec->lock);
    // Both interface fields are read as NUL-terminated strings. A null argument to
    // updateLibSetNICs arrives as an empty string.
    g_wide_seen.emplace_back(r.primary);
    g_wide_seen.emplace_back(r.secondary);
    g_rec->changed.notify_all();
}

TEST_F(EngineCore, InterfaceNamesAreCutTo127Units)
{
    // Replaces the fixture's trace, because this test records the wide names rather than the
    // narrow fields.
    engine_set_dispatch_trace(on_wide_trace);
    const std::u16string long_wide(200, u'x');
    ASSERT_EQ(updateLibSetNICs(long_wide.c_str(), nullptr), 1);
    ASSERT_EQ(updateLibStart(), 1);
    ASSERT_TRUE(m_rec.wait_for([&] { return g_wide_seen.size() >= 2; }));
    // The 200-unit name arrives with its first 127 units only.
    EXPECT_EQ(g_wide_seen[0], std::u16string(127, u'x'));
    EXPECT_EQ(g_wide_seen[1], u"");
}

TEST_F(EngineCore, StartUpReportsItsStepsInterfacesAndAnEmptyDeviceList)
{
    updateLibSetDeviceListCallback(on_device_list);
    updateLibSetAvailableNICsCallback(on_nics);
    ASSERT_EQ(updateLibStart(), 1);
    // The first response check, a second after start, marks the list dirty.
    ASSERT_TRUE(m_rec.wait_for([&] { return m_rec.device_lists >= 1; }));
    // The engine keeps running, so the lock is held for every read below.
    std::lock_guard<std::mutex> guard(m_rec.lock);
    // With no ConMon Manager listening the set-up says so and runs on.
    const std::vector<std::string> expected = {"Starting...", "SetupDAPI...\n",
                                               "Setup ConmonManager Client...\n", "CMM State: 0",
                                               "Listing interfaces... 0 found"};
    // Checks that the expected lines appear in this order, with other lines allowed in between.
    // next only advances on the line it is waiting for, so "CMM State: 0" seen before
    // "SetupDAPI...\n" would not count.
    size_t next = 0;
    for (const std::string &line : m_rec.events)
        if (next < expected.size() && line == expected[next])
            ++next;
    // The message names the first expected line never matched. std::min keeps the index inside the
    // vector when next has reached the end.
    EXPECT_EQ(next, expected.size()) << "missing: " << expected[std::min(next, expected.size() - 1)];
    // Exactly one interface report arrives, with zero interfaces and neither a primary nor a
    // secondary chosen.
    EXPECT_EQ(m_rec.nic_reports, 1);
    EXPECT_EQ(m_rec.nic_count, 0);
    EXPECT_TRUE(m_rec.nic_primary_null);
    EXPECT_TRUE(m_rec.nic_secondary_null);
}

TEST_F(EngineCore, RefreshRequestReportsTheDeviceList)
{
    updateLibSetDeviceListCallback(on_device_list);
    ASSERT_EQ(updateLibStart(), 1);
    ASSERT_TRUE(m_rec.wait_for([&] { return m_rec.device_lists >= 1; }));
    // Counts the lists that came before the refresh, so only a list caused by the refresh can pass
    // the wait below.
    const int before = m_rec.device_lists;
    ASSERT_EQ(updateLibRequestRefresh(), 1);
    EXPECT_TRUE(m_rec.wait_for([&] { return m_rec.device_lists > before; }));
}

TEST_F(EngineCore, RunsWithNoCallbacksRegistered)
{
    // Clears the callbacks the fixture registered, so every report below runs without a callback.
    updateLibSetEventCallback(nullptr);
    engine_set_dispatch_trace(nullptr);
    ASSERT_EQ(updateLibStart(), 1);
    EXPECT_EQ(updateLibRequestRefresh(), 1);
    EXPECT_EQ(updateLibRequestNICs(), 1);
    updateLibDiagnostics();
    // Gives the engine thread time to handle the queued requests before the stop.
    std::this_thread::sleep_for(200ms);
    updateLibStop();
    // Stopped for good: a second start is possible again.
    EXPECT_EQ(updateLibStart(), 1);
}

TEST_F(EngineCore, SecondStartWhileRunningIsRefused)
{
    ASSERT_EQ(updateLibStart(), 1);
    // Start refuses with 0 while the engine runs; TearDown stops the engine.
    EXPECT_EQ(updateLibStart(), 0);
}

TEST_F(EngineCore, FirmwareUpdateForAnUnknownDeviceEndsAtOnce)
{
    // seen is static so the captureless lambdas can reach it.
    static std::vector<std::string> seen;
    updateLibSetFirmwareUpdateStartedCallback(
        [](const char *d) { seen.push_back(std::string("started ") + d); });
    updateLibSetFirmwareUpdateEndedCallback([](const char *d, bool ok, const char *msg) {
        std::lock_guard<std::mutex> guard(g_rec->lock);
        seen.push_back(std::string("ended ") + d + (ok ? " ok " : " failed ") + (msg ? msg : ""));
        g_rec->changed.notify_all();
    });
    // Queued before start, so the update is dispatched on the engine's first turn.
    ASSERT_EQ(updateLibUpdateFirmware("ghost", "/nowhere"), 1);
    ASSERT_EQ(updateLibStart(), 1);
    ASSERT_TRUE(m_rec.wait_for([&] { return seen.size() >= 2; }));
    EXPECT_EQ(seen[0], "started ghost");
    // The update is reported as started, then ended with failure and the exact text, trailing
    // newline included.
    EXPECT_EQ(seen[1], "ended ghost failed Failed to start firmware update for ghost - device not found\n");
    updateLibSetFirmwareUpdateStartedCallback(nullptr);
    updateLibSetFirmwareUpdateEndedCallback(nullptr);
}

TEST_F(EngineCore, DiagnosticsDumpListsEveryEmptySlot)
{
    ASSERT_EQ(updateLibStart(), 1);
    // Capture begins before the request, so the dump printed later by the engine thread lands in
    // it.
    testing::internal::CaptureStdout();
    updateLibDiagnostics();
    // The flags are taken on the 100 ms tick; half a second covers it.
    std::this_thread::sleep_for(500ms);
    updateLibStop();
    const std::string out = testing::internal::GetCapturedStdout();
    // The dump covers slots 0 to 31, all empty, and no slot 32.
    EXPECT_NE(out.find("Device at index 0 is NULL\n"), std::string::npos);
    EXPECT_NE(out.find("Device at index 31 is NULL\n"), std::string::npos);
    EXPECT_EQ(out.find("Device at index 32"), std::string::npos);
}

// An engine thread stuck in a callback must not hold the caller of stop longer
// than the 5 s the stop waits.
std::mutex g_hang_lock;
// These three are shared by hanging_event on the engine thread and the test thread, under
// g_hang_lock.
std::condition_variable g_hang_cv;
bool g_hang_entered = false;
bool g_hang_release = false;

void hanging_event(const char *line)
{
    // Only the "SetupDAPI...\n" line blocks, so the thread hangs early in its start-up; all other
    // lines return at once.
    if (std::strcmp(line, "SetupDAPI...\n") != 0)
        return;
    std::unique_lock<std::mutex> guard(g_hang_lock);
    g_hang_entered = true;
    g_hang_cv.notify_all();
    // Holds the engine thread inside the callback until the test sets g_hang_release.
    g_hang_cv.wait(guard, [] { return g_hang_release; });
}

TEST_F(EngineCore, StopReturnsAfterFiveSecondsWhenTheThreadHangs)
{
    updateLibSetEventCallback(hanging_event);
    ASSERT_EQ(updateLibStart(), 1);
    {
        std::unique_lock<std::mutex> guard(g_hang_lock);
        // Stop is timed only once the thread is surely inside the callback.
        ASSERT_TRUE(g_hang_cv.wait_for(guard, 5s, [] { return g_hang_entered; }));
    }
    const auto before = std::chrono::steady_clock::now();
    updateLibStop();
    const auto waited = std::chrono::steady_clock::now() - before;
    // The bounds allow 100 ms of slack below the 5 s wait and up to 4 s above it.
    EXPECT_GE(waited, 4900ms);
    EXPECT_LT(waited, 9s);
    {
        std::lock_guard<std::mutex> guard(g_hang_lock);
        g_hang_release = true;
    }
    g_hang_cv.notify_all();
    // The released thread sees the stop flag and ends; a second stop joins it.
    updateLibStop();
    // The second stop joined the released thread, so a new start is accepted.
    EXPECT_EQ(updateLibStart(), 1);
}

TEST(Stopwatch, StoppedKeepsItsValueAndRestartClears)
{
    Stopwatch sw;
    sw.restart();
    busy_wait_us(2000);
    sw.stop();
    const uint64_t frozen = sw.read();
    // After a 2000 µs busy wait the reading must be above 2000.
    EXPECT_GT(frozen, 2000u);
    busy_wait_us(1000);
    // A stopped watch keeps its value while time passes.
    EXPECT_EQ(sw.read(), frozen);
    sw.restart();
    EXPECT_FALSE(sw.stopped());
    // Restart clears the stopped state and counts again from zero, so the next reading falls below
    // the frozen one.
    EXPECT_LT(sw.read(), frozen);
}

}  // namespace
