// The engine's interface listing and change sequences against the simulated
// ConMon Manager, observed through the report callbacks and what the
// service received.
#include "engine/engine_internal.h"
#include "engine/updatelib.h"
#include "sim/manager/manager_sim.h"
#include "tests/engine/conmon_sim_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ostrand_sim::ManagerSim;
using ostrand_sim::ManagerSimOptions;
using ostrand_sim::SimInterface;

// One available-NICs listing as the callback delivered it: names in entry order, with primary and
// secondary left empty when the callback passed a null pointer for them.
struct NicReport {
    std::vector<std::u16string> names;
    std::optional<std::u16string> primary;
    std::optional<std::u16string> secondary;
};

// The engine's callbacks fill g_reports, g_changed and g_events, and the test reads them, always
// under g_lock; each callback notifies g_cv so wait_for re-checks its predicate.
std::mutex g_lock;
std::condition_variable g_cv;
std::vector<NicReport> g_reports;
std::vector<bool> g_changed;

// The names are copied into the report's own strings before the lock is taken. A count of zero
// gives an empty names list rather than no report.
void on_nics(uint16_t count, const NicEntry *entries, const NicEntry *primary,
             const NicEntry *secondary)
{
    NicReport r;
    for (uint16_t i = 0; i < count; ++i)
        r.names.emplace_back(entries[i].name);
    if (primary)
        r.primary = primary->name;
    if (secondary)
        r.secondary = secondary->name;
    std::lock_guard<std::mutex> guard(g_lock);
    g_reports.push_back(r);
    g_cv.notify_all();
}

// Outcomes are kept in arrival order, so front() is the outcome of the first change asked for.
void on_changed(bool success)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_changed.push_back(success);
    g_cv.notify_all();
}

// The predicate runs with g_lock held, so it may read the vectors directly. Returns false if the
// limit, 8 s by default, passes with the predicate still false.
template <class Pred> bool wait_for(Pred pred, std::chrono::milliseconds limit = 8000ms)
{
    std::unique_lock<std::mutex> guard(g_lock);
    return g_cv.wait_for(guard, limit, pred);
}

// Only the first and last MAC bytes are set here; the last byte (1, 2, 3 in SetUp) tells the
// interfaces apart.
SimInterface iface(const char16_t *name, uint8_t last)
{
    SimInterface i;
    i.name = name;
    i.mac[0] = 0x02;
    i.mac[5] = last;
    return i;
}

class EngineNics : public ::testing::Test {
protected:
    // The globals are cleared before the callbacks are registered again. Each test starts from
    // three offered interfaces with eth0 current, and may change m_options before starting the
    // sim.
    void SetUp() override
    {
        g_reports.clear();
        g_changed.clear();
        m_options.port = 0;
        m_options.interfaces = {iface(u"eth0", 1), iface(u"eth1", 2), iface(u"wlan0", 3)};
        m_options.current = {iface(u"eth0", 1)};
        m_options.changing_ms = 50;
        updateLibSetAvailableNICsCallback(on_nics);
        updateLibSetNicsChangedCallback(on_changed);
    }
    // The engine is stopped before the service it talks to, and the callbacks are cleared last.
    void TearDown() override
    {
        updateLibStop();
        m_sim.stop();
        updateLibSetAvailableNICsCallback(nullptr);
        updateLibSetNicsChangedCallback(nullptr);
    }
    // Only the first service port is given; the second is passed as 0.
    void start_engine(uint16_t port)
    {
        engine_set_service_ports(port, 0);
        ASSERT_EQ(updateLibStart(), 1);
    }
    ManagerSim m_sim;
    ManagerSimOptions m_options;
};

// Names come in the service's order; the first current entry is reported as primary and the second
// as secondary.
TEST_F(EngineNics, SetUpReportsTheServicesInterfacesAndCurrentChoice)
{
    m_options.current = {iface(u"eth1", 2), iface(u"wlan0", 3)};
    ASSERT_TRUE(m_sim.start(m_options));
    start_engine(m_sim.port());
    ASSERT_TRUE(wait_for([] { return !g_reports.empty(); }));
    const NicReport &r = g_reports.front();
    EXPECT_EQ(r.names, (std::vector<std::u16string>{u"eth0", u"eth1", u"wlan0"}));
    EXPECT_EQ(r.primary, u"eth1");
    EXPECT_EQ(r.secondary, u"wlan0");
}

TEST_F(EngineNics, NoCurrentInterfaceGivesNoCurrentEntries)
{
    m_options.current = {};
    ASSERT_TRUE(m_sim.start(m_options));
    start_engine(m_sim.port());
    ASSERT_TRUE(wait_for([] { return !g_reports.empty(); }));
    EXPECT_FALSE(g_reports.front().primary.has_value());
    EXPECT_FALSE(g_reports.front().secondary.has_value());
}

// The engine starts while nothing answers on the port, so its first report has no names. A second
// report, listing all three interfaces, must follow once the service starts on that same port.
TEST_F(EngineNics, ServiceThatAppearsLaterIsReportedThen)
{
    // Learn a free port, then leave it silent until the engine runs.
    ASSERT_TRUE(m_sim.start(m_options));
    const uint16_t port = m_sim.port();
    m_sim.stop();
    start_engine(port);
    ASSERT_TRUE(wait_for([] { return !g_reports.empty(); }));
    EXPECT_TRUE(g_reports.front().names.empty());
    m_options.port = port;
    ASSERT_TRUE(m_sim.start(m_options));
    ASSERT_TRUE(wait_for([] { return g_reports.size() >= 2; }));
    EXPECT_EQ(g_reports.back().names.size(), 3u);
}

// supported is how many interfaces the service takes (1 in the one-interface case),
// set_config_status is the service's answer to the change (0x102 in the refusing case), sent says
// whether a configuration is expected to reach the service, and reported is the outcome expected
// through on_changed.
struct ChangeCase {
    const char *what;
    uint16_t supported;
    uint16_t set_config_status;
    const char16_t *primary;
    const char16_t *secondary;
    bool sent;
    std::vector<std::u16string> config;  // names the service received; u"" = empty entry
    bool reported;
};

void PrintTo(const ChangeCase &c, std::ostream *os) { *os << c.what; }

class EngineNicChange : public EngineNics, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(EngineNicChange, SendsTheConfigurationAndReportsTheOutcome)
{
    const ChangeCase &c = GetParam();
    m_options.supported_interfaces = c.supported;
    m_options.set_config_status = c.set_config_status;
    ASSERT_TRUE(m_sim.start(m_options));
    start_engine(m_sim.port());
    ASSERT_TRUE(wait_for([] { return !g_reports.empty(); }));
    // A return of 1 only means the request was taken; the outcome arrives later through
    // on_changed.
    ASSERT_EQ(updateLibSetNICs(c.primary, c.secondary), 1);
    ASSERT_TRUE(wait_for([] { return !g_changed.empty(); }));
    EXPECT_EQ(g_changed.front(), c.reported) << c.what;
    const auto received = m_sim.configs_received();
    // With sent false, nothing may be recorded as received, the refused case included.
    if (!c.sent) {
        EXPECT_TRUE(received.empty()) << c.what;
        return;
    }
    ASSERT_EQ(received.size(), 1u) << c.what;
    std::vector<std::u16string> names;
    for (const SimInterface &i : received[0])
        names.push_back(i.name);
    EXPECT_EQ(names, c.config) << c.what;
    // The new choice is what a later listing reports.
    size_t before;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        before = g_reports.size();
    }
    ASSERT_EQ(updateLibRequestNICs(), 1);
    ASSERT_TRUE(wait_for([&] { return g_reports.size() > before; }));
    // A primary is expected exactly when the first configured name is non-empty: eth1 gives one,
    // and both names empty gives none.
    EXPECT_EQ(g_reports.back().primary.has_value(), !c.config.empty() && !c.config[0].empty());
}

INSTANTIATE_TEST_SUITE_P(
    Engine, EngineNicChange,
    ::testing::Values(
        ChangeCase{"primary and an empty secondary", 2, 1, u"eth1", u"", true, {u"eth1", u""}, true},
        ChangeCase{"both empty", 2, 1, u"", u"", true, {u"", u""}, true},
        ChangeCase{"secondary ignored on a one-interface service", 1, 1, u"eth0", u"eth1", true,
                   {u"eth0"}, true},
        ChangeCase{"primary not available", 2, 1, u"eth9", u"", false, {}, false},
        ChangeCase{"secondary not available", 2, 1, u"eth0", u"eth9", false, {}, false},
        ChangeCase{"service refuses the change", 2, 0x102, u"eth1", u"", false, {}, false}),
    [](const ::testing::TestParamInfo<ChangeCase> &info) { return "case" + std::to_string(info.index); });

// An interface change, made or refused, replaces the ConMon client: the old
// connection goes, a new one is set up with the set-up texts, and it
// registers and subscribes again.
std::vector<std::string> g_events;

// Lines are kept whole, trailing newline included, so count_event compares complete lines.
void on_event(const char *line)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_events.emplace_back(line);
    g_cv.notify_all();
}

// Reads g_events without locking, so callers hold g_lock, as the wait_for predicates do.
size_t count_event(const std::string &line)
{
    size_t n = 0;
    for (const std::string &e : g_events)
        n += e == line;
    return n;
}

// eth9 is not among the offered interfaces, so that change is refused and reported as false.
struct RebuildCase {
    const char *what;
    const char16_t *primary;
    bool reported;
};

void PrintTo(const RebuildCase &c, std::ostream *os) { *os << c.what; }

// A second simulated server plays ConMon beside the manager sim; the event callback is registered
// after the base set-up and cleared after the base tear-down.
class EngineNicRebuild : public EngineNics, public ::testing::WithParamInterface<RebuildCase> {
protected:
    void SetUp() override
    {
        EngineNics::SetUp();
        g_events.clear();
        updateLibSetEventCallback(on_event);
    }
    void TearDown() override
    {
        EngineNics::TearDown();
        updateLibSetEventCallback(nullptr);
        m_conmon.stop();
    }
    ConmonSimThread m_conmon;
};

TEST_P(EngineNicRebuild, ConmonClientIsSetUpAgainAfterTheChange)
{
    const RebuildCase &c = GetParam();
    ASSERT_TRUE(m_sim.start(m_options));
    ASSERT_TRUE(m_conmon.start());
    engine_set_service_ports(m_sim.port(), m_conmon.port());
    ASSERT_EQ(updateLibStart(), 1);
    // The first set-up must reach its network count before the change, so the second occurrence
    // can be told apart from it.
    ASSERT_TRUE(wait_for([] { return count_event("Conmon num_networks: 1\n") == 1; }));
    ASSERT_EQ(m_conmon.stats().connects, 1u);

    ASSERT_EQ(updateLibSetNICs(c.primary, u""), 1);
    ASSERT_TRUE(wait_for([] { return !g_changed.empty(); }));
    EXPECT_EQ(g_changed.front(), c.reported) << c.what;
    // The set-up texts come again, in their order, after the change.
    ASSERT_TRUE(wait_for([] { return count_event("Conmon num_networks: 1\n") == 2; })) << c.what;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        const std::vector<std::string> expected = {"SetupConmonClient...\n", "conmon_client_connect...\n",
                                                   "Client State: 1\n", "Client State: 2\n",
                                                   "Conmon num_networks: 1\n"};
        // Index of the second set-up line. It stays 0 if that line never came, since a second
        // occurrence cannot sit at index 0.
        size_t second_setup = 0;
        for (size_t i = 0, seen = 0; i < g_events.size(); ++i)
            if (g_events[i] == "SetupConmonClient...\n" && ++seen == 2)
                second_setup = i;
        ASSERT_GT(second_setup, 0u);
        // The expected lines must appear in this order after the second set-up, with other lines
        // allowed between them; next counts how many matched, and min keeps the message's index
        // inside expected.
        size_t next = 0;
        for (size_t i = second_setup; i < g_events.size() && next < expected.size(); ++i)
            if (g_events[i] == expected[next])
                ++next;
        EXPECT_EQ(next, expected.size()) << "missing: " << expected[std::min(next, expected.size() - 1)];
    }
    // The old connection said goodbye; the new one registered and subscribed.
    const osim_conmon_stats_t stats = m_conmon.stats();
    // One disconnect and two connects: the first client went and its replacement is the only one
    // left.
    EXPECT_EQ(stats.disconnects, 1u);
    EXPECT_EQ(stats.connects, 2u);
    EXPECT_EQ(stats.clients, 1u);
    // Subscription is polled, since no callback announces it.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!m_conmon.subscribed("localhost") && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(m_conmon.subscribed("localhost"));
}

// Test names come from the reported flag: made or refused.
INSTANTIATE_TEST_SUITE_P(
    Engine, EngineNicRebuild,
    ::testing::Values(RebuildCase{"change made", u"eth1", true}, RebuildCase{"change refused", u"eth9", false}),
    [](const ::testing::TestParamInfo<RebuildCase> &info) { return info.param.reported ? "made" : "refused"; });

}  // namespace
