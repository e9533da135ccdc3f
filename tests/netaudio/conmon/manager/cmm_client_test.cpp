// The ConMon Manager client against the simulated service over loopback UDP.
#include "netaudio/conmon/manager/cmm_client.h"
#include "sim/manager/manager_sim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <vector>

namespace {

using ostrand_sim::ManagerSim;
using ostrand_sim::ManagerSimOptions;
using ostrand_sim::SimInterface;

// Each simulated interface has the MAC 02:00:00:00:00:last. The configuration tests select
// interfaces by that last byte.
SimInterface iface(const char16_t *name, uint8_t last)
{
    SimInterface i;
    i.name = name;
    i.mac[0] = 0x02;
    i.mac[5] = last;
    return i;
}

class CmmClient : public ::testing::Test {
protected:
    // Every test gets a fresh environment with a logger and a run loop. The simulator offers eth0,
    // eth1 and wlan0, with eth0 as the current configuration.
    void SetUp() override
    {
        ASSERT_EQ(aud_env_new(AUD_ENV_FLAG_LOGGER | AUD_ENV_FLAG_RUNLOOP, &m_env), AUD_SUCCESS);
        // Port 0 is not used directly; the tests always read the simulator's real port back
        // through m_sim.port().
        m_options.port = 0;
        m_options.interfaces = {iface(u"eth0", 1), iface(u"eth1", 2), iface(u"wlan0", 3)};
        m_options.current = {iface(u"eth0", 1)};
        m_options.changing_ms = 50;
    }
    void TearDown() override
    {
        // The client is released before the environment it was created in is destroyed.
        cmm_client_release(m_client);
        m_sim.stop();
        aud_env_destroy(m_env);
    }

    void start_client(uint16_t port)
    {
        // The order is create with access mode 1, set the port, set the callback, init, then
        // connect. The callback is in place before connect, so the first changes are recorded.
        ASSERT_EQ(cmm_client_new(m_env, 1, &m_client), AUD_SUCCESS);
        ASSERT_NE(m_client, nullptr);
        ASSERT_EQ(cmm_client_set_server_port(m_client, port), AUD_SUCCESS);
        ASSERT_EQ(cmm_client_set_callback(m_client, on_changes, this), AUD_SUCCESS);
        ASSERT_EQ(cmm_client_init(m_client, "ConMonManager"), AUD_SUCCESS);
        ASSERT_EQ(cmm_client_connect(m_client), AUD_SUCCESS);
    }

    // Runs the event loop until done() holds or two seconds pass.
    bool run_until(const std::function<bool()> &done)
    {
        // The deadline is taken once, so done() must become true within two seconds of real time
        // in total.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit)
                return false;
            const aud_utime_t wait{0, 20000};
            (void)aud_runloop_process_once(aud_env_get_runloop(m_env), &wait);
        }
        return true;
    }

    // Options and state have both arrived, and the link reports connected.
    bool known() const
    {
        return cmm_client_options(m_client) && cmm_client_state(m_client) &&
               cmm_client_connection_state(m_client) == CMM_CONNECTED;
    }

    static void on_changes(cmm_client_t *, const cmm_client_changes_t *c, void *user)
    {
        // user is the fixture passed in start_client, and each change record is copied into
        // m_changes for the test to inspect.
        static_cast<CmmClient *>(user)->m_changes.push_back(*c);
    }

    aud_env_t *m_env = nullptr;
    cmm_client_t *m_client = nullptr;
    ManagerSim m_sim;
    ManagerSimOptions m_options;
    std::vector<cmm_client_changes_t> m_changes;
};

TEST_F(CmmClient, ConnectsAndLearnsOptionsStateAndSystemInformation)
{
    ASSERT_TRUE(m_sim.start(m_options));
    start_client(m_sim.port());
    // Right after connect, before the loop runs, the link is still connecting.
    EXPECT_EQ(cmm_client_connection_state(m_client), CMM_CONNECTING);
    ASSERT_TRUE(run_until([&] { return known(); }));
    ASSERT_NE(cmm_client_system_info(m_client), nullptr);
    // supported_interfaces is not set in m_options here, so this value is whatever the simulator
    // uses by default.
    EXPECT_EQ(cmm_client_system_info(m_client)->supported_interfaces, 2);
    ASSERT_EQ(cmm_client_options(m_client)->interfaces.size(), 3u);
    EXPECT_EQ(cmm_client_options(m_client)->interfaces[2].name, u"wlan0");
    const auto *current = cmm_state_current_interfaces(cmm_client_state(m_client));
    ASSERT_NE(current, nullptr);
    ASSERT_EQ(current->size(), 1u);
    EXPECT_EQ((*current)[0].name, u"eth0");
    EXPECT_FALSE(cmm_client_request_pending(m_client));
}

TEST_F(CmmClient, TooManyClientsLeavesTheLinkDisconnectedWithNobufs)
{
    // The simulator answers the connect with status 0x082. The client must end disconnected,
    // report a finished request with AUD_ERR_NOBUFS and hold no system info.
    m_options.connect_status = 0x082;
    ASSERT_TRUE(m_sim.start(m_options));
    start_client(m_sim.port());
    ASSERT_TRUE(run_until([&] {
        return cmm_client_connection_state(m_client) == CMM_DISCONNECTED && !m_changes.empty();
    }));
    bool finished_with_nobufs = false;
    for (const cmm_client_changes_t &c : m_changes)
        if ((c.flags & CMM_CHANGE_REQUEST_FINISHED) && c.error == AUD_ERR_NOBUFS)
            finished_with_nobufs = true;
    EXPECT_TRUE(finished_with_nobufs);
    EXPECT_FALSE(cmm_client_request_pending(m_client));
    EXPECT_EQ(cmm_client_system_info(m_client), nullptr);
}

TEST_F(CmmClient, NoServiceListeningDisconnects)
{
    // Bind and release a port so nothing listens on it.
    ASSERT_TRUE(m_sim.start(m_options));
    // The port was bound and then released, so the client sends to a port nothing listens on and
    // ends with AUD_ERR_CONNRESET.
    const uint16_t port = m_sim.port();
    m_sim.stop();
    start_client(port);
    ASSERT_TRUE(run_until([&] { return cmm_client_connection_state(m_client) == CMM_DISCONNECTED; }));
    ASSERT_FALSE(m_changes.empty());
    EXPECT_EQ(m_changes.back().error, AUD_ERR_CONNRESET);
}

struct ConfigCase {
    const char *what;
    uint16_t supported;
    // Each nonzero value is the last MAC byte of an offered interface: 1 is eth0, 2 is eth1, 3 is
    // wlan0.
    std::vector<uint8_t> macs;  // 0: an empty entry
    std::vector<std::u16string> expected;
};

void PrintTo(const ConfigCase &c, std::ostream *os) { *os << c.what; }

class CmmSetConfig : public CmmClient, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(CmmSetConfig, NewConfigurationGoesThroughChangingToReady)
{
    const ConfigCase &c = GetParam();
    m_options.supported_interfaces = c.supported;
    ASSERT_TRUE(m_sim.start(m_options));
    start_client(m_sim.port());
    ASSERT_TRUE(run_until([&] { return known(); }));

    cmm_config_t config;
    cmm_config_clear(&config);
    for (uint8_t last : c.macs) {
        if (last == 0) {
            ASSERT_EQ(cmm_config_append_empty(&config), AUD_SUCCESS);
        } else {
            const uint8_t mac[6] = {0x02, 0, 0, 0, 0, last};
            // The MAC is looked up in the options the client has learned, so this only works after
            // known().
            ASSERT_EQ(cmm_config_append_interface(&config, cmm_client_options(m_client), mac),
                      AUD_SUCCESS);
        }
    }
    ASSERT_EQ(cmm_client_set_system_config(m_client, CMM_CONFIG_FLAG_INTERFACES, &config),
              AUD_SUCCESS);
    EXPECT_TRUE(cmm_client_request_pending(m_client));
    // A second request while the first is still waiting is refused.
    EXPECT_EQ(cmm_client_set_system_config(m_client, CMM_CONFIG_FLAG_INTERFACES, &config),
              AUD_ERR_INVALIDSTATE);
    ASSERT_TRUE(run_until([&] {
        const cmm_state_t *s = cmm_client_state(m_client);
        return !cmm_client_request_pending(m_client) && s &&
               s->system_status == CMM_SYSTEM_STATUS_READY && !m_sim.configs_received().empty();
    }));
    const auto received = m_sim.configs_received();
    ASSERT_EQ(received.size(), 1u);
    // The simulator receives every entry, empty ones included, but the current list names only the
    // filled ones. For example, {2, 0} sends two entries and yields just eth1.
    ASSERT_EQ(received[0].size(), c.macs.size()) << c.what;
    std::vector<std::u16string> names;
    for (const auto &i : *cmm_state_current_interfaces(cmm_client_state(m_client)))
        names.push_back(i.name);
    EXPECT_EQ(names, c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cmm, CmmSetConfig,
    ::testing::Values(ConfigCase{"primary and an empty secondary", 2, {2, 0}, {u"eth1"}},
                      ConfigCase{"two empty entries", 2, {0, 0}, {}},
                      ConfigCase{"primary and secondary", 2, {3, 1}, {u"wlan0", u"eth0"}}),
    [](const ::testing::TestParamInfo<ConfigCase> &info) { return "case" + std::to_string(info.index); });

TEST_F(CmmClient, OneRequestAtATimeWhicheverKindIsWaiting)
{
    ASSERT_TRUE(m_sim.start(m_options));
    start_client(m_sim.port());
    // The connect request waits: a configuration may not go out meanwhile.
    cmm_config_t config;
    ASSERT_EQ(cmm_config_append_empty(&config), AUD_SUCCESS);
    // The connect request is still waiting at this point, so the configuration is refused. Once
    // known() holds, it is accepted, and a connect is then refused while it waits.
    EXPECT_EQ(cmm_client_set_system_config(m_client, CMM_CONFIG_FLAG_INTERFACES, &config), AUD_ERR_INVALIDSTATE);
    ASSERT_TRUE(run_until([&] { return known(); }));
    ASSERT_EQ(cmm_client_set_system_config(m_client, CMM_CONFIG_FLAG_INTERFACES, &config), AUD_SUCCESS);
    EXPECT_EQ(cmm_client_connect(m_client), AUD_ERR_INVALIDSTATE);
    ASSERT_TRUE(run_until([&] { return !cmm_client_request_pending(m_client); }));
}

TEST_F(CmmClient, OwnLockComesAndGoesWithTheConfiguration)
{
    ASSERT_TRUE(m_sim.start(m_options));
    start_client(m_sim.port());
    ASSERT_TRUE(run_until([&] { return known(); }));
    // The lock is set and then cleared with CMM_CONFIG_FLAG_LOCK alone. Each pass waits for a
    // CMM_CHANGE_LOCK change and then checks the simulator's lock state.
    for (bool lock : {true, false}) {
        // Clearing first stops the previous pass's lock change from ending this pass's wait.
        m_changes.clear();
        cmm_config_t config;
        config.lock = lock;
        ASSERT_EQ(cmm_client_set_system_config(m_client, CMM_CONFIG_FLAG_LOCK, &config), AUD_SUCCESS);
        ASSERT_TRUE(run_until([&] {
            for (const cmm_client_changes_t &c : m_changes)
                if (c.flags & CMM_CHANGE_LOCK)
                    return true;
            return false;
        })) << lock;
        EXPECT_EQ(m_sim.locked(), lock);
    }
}

TEST(CmmConfig, EditingRefusesUnknownAddressesAndAThirdEntry)
{
    cmm_options_t options;
    options.interfaces.resize(1);
    options.interfaces[0].name = u"eth0";
    options.interfaces[0].mac[5] = 7;
    cmm_config_t config;
    const uint8_t known[6] = {0, 0, 0, 0, 0, 7};
    const uint8_t unknown[6] = {0, 0, 0, 0, 0, 8};
    // An address not present in the options is refused with AUD_ERR_INVALIDDATA. After two
    // entries, a third of either kind, or a null options pointer, gets AUD_ERR_INVALIDPARAMETER.
    EXPECT_EQ(cmm_config_append_interface(&config, &options, unknown), AUD_ERR_INVALIDDATA);
    EXPECT_EQ(cmm_config_append_interface(&config, &options, known), AUD_SUCCESS);
    EXPECT_EQ(cmm_config_append_empty(&config), AUD_SUCCESS);
    EXPECT_EQ(cmm_config_append_empty(&config), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(cmm_config_append_interface(&config, &options, known), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(cmm_config_append_interface(&config, nullptr, known), AUD_ERR_INVALIDPARAMETER);
    ASSERT_NE(cmm_interfaces_find_by_name(config.interfaces, u"eth0"), nullptr);
    // Name lookup is case-sensitive.
    EXPECT_EQ(cmm_interfaces_find_by_name(config.interfaces, u"ETH0"), nullptr);
}

TEST(CmmClientCreation, OnlyAccessModesOneAndTwoGetAClient)
{
    aud_env_t *env = nullptr;
    ASSERT_EQ(aud_env_new(AUD_ENV_FLAG_RUNLOOP, &env), AUD_SUCCESS);
    for (int mode : {0, 1, 2, 3}) {
        // The pointer starts non-null, so a mode that yields no client must write nullptr back
        // even though the call itself returns success.
        cmm_client_t *client = reinterpret_cast<cmm_client_t *>(1);
        ASSERT_EQ(cmm_client_new(env, mode, &client), AUD_SUCCESS);
        EXPECT_EQ(client != nullptr, mode == 1 || mode == 2) << mode;
        cmm_client_release(client);
    }
    aud_env_destroy(env);
}

}  // namespace

namespace {

// A clock the test moves by hand.
aud_utime_t g_fake_now;
// Every time read goes through this source while the test runs, and returns g_fake_now unchanged
// until advance moves it.
void fake_clock(aud_utime_t *now, void *) { *now = g_fake_now; }

void advance(aud_env_t *env, int32_t secs)
{
    // Time moves first, then one pass of the loop with no wait lets any timer that is now due
    // fire.
    g_fake_now.secs += secs;
    const aud_utime_t no_wait{0, 0};
    (void)aud_runloop_process_once(aud_env_get_runloop(env), &no_wait);
}

class CmmSilence : public CmmClient {
protected:
    void SetUp() override
    {
        // The fake clock starts at the real time. It is installed before the base SetUp, so the
        // environment and client only ever see fake time.
        aud_utime_get(&g_fake_now);
        aud_time_set_source(fake_clock, nullptr);
        CmmClient::SetUp();
    }
    void TearDown() override
    {
        CmmClient::TearDown();
        // The real clock is restored only after the client and environment are gone.
        aud_time_set_source(nullptr, nullptr);
    }
};

TEST_F(CmmSilence, SilentServiceCountsAsGone31SecondsAfterItsLastMessage)
{
    ASSERT_TRUE(m_sim.start(m_options));
    start_client(m_sim.port());
    ASSERT_TRUE(run_until([&] { return known(); }));
    m_sim.set_silent(true);
    m_changes.clear();
    // Thirty one-second steps with a silenced simulator must leave the link connected. Two more
    // steps, to 32 seconds, disconnect it, drop options and state, and report AUD_ERR_TIMEDOUT.
    for (int s = 1; s <= 30; ++s) {
        advance(m_env, 1);
        ASSERT_EQ(cmm_client_connection_state(m_client), CMM_CONNECTED) << s;
    }
    advance(m_env, 1);
    advance(m_env, 1);
    EXPECT_EQ(cmm_client_connection_state(m_client), CMM_DISCONNECTED);
    EXPECT_EQ(cmm_client_options(m_client), nullptr);
    EXPECT_EQ(cmm_client_state(m_client), nullptr);
    ASSERT_FALSE(m_changes.empty());
    EXPECT_EQ(m_changes.back().error, AUD_ERR_TIMEDOUT);
}

TEST_F(CmmSilence, OversleptSilenceTimerIsNotTrusted)
{
    ASSERT_TRUE(m_sim.start(m_options));
    start_client(m_sim.port());
    ASSERT_TRUE(run_until([&] { return known(); }));
    m_sim.set_silent(true);
    // The timer fires 9 s after its due time: a stalled wait, not a silent
    // service; the silence is counted again from now.
    advance(m_env, 40);
    // After the 40-second jump the link is still connected, and it then needs the full 30 single
    // steps plus two more before it disconnects, the same count as a fresh silence.
    EXPECT_EQ(cmm_client_connection_state(m_client), CMM_CONNECTED);
    for (int s = 1; s <= 30; ++s)
        advance(m_env, 1);
    EXPECT_EQ(cmm_client_connection_state(m_client), CMM_CONNECTED);
    advance(m_env, 1);
    advance(m_env, 1);
    EXPECT_EQ(cmm_client_connection_state(m_client), CMM_DISCONNECTED);
}

}  // namespace
