// The domain handler against the simulated Domain Manager on loopback: log
// in, the domain list, selecting a domain and reaching its racks through the
// tunnel, a wrong password, the manager dropping the connection, log-out.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "netaudio/ddm/dapi_env.h"
#include "netaudio/browse/db_browse.h"
#include "netaudio/ddm/ddm_domain_handler.h"
#include "netaudio/routing/dr_device.h"
#include "netaudio/routing/dr_devices.h"
#include "tests/sim/ddm_test_net.h"

namespace {

// Fixture that starts a simulated Domain Manager on loopback with the fixture's password, then
// creates a fresh environment and a domain handler that trusts the simulator's CA file. Every
// handler event is copied into events through the user pointer, so tests can inspect the last one
// after pumping.
class DomainHandlerTest : public ::testing::Test {
protected:
    std::unique_ptr<ddm_test::Net> net;
    dapi_env_t *env = nullptr;
    ddm_domain_handler_t *handler = nullptr;
    // Copies of each event in arrival order; tests clear it just before the step whose events they
    // check.
    std::vector<ddm_domain_handler_events_t> events;
    // The password holds characters that are special in URL and form encoding (&, =, +, space, %),
    // so a log-in only succeeds if the handler passes them to the manager unaltered.
    const char *password = "p&ss=w+rd %";

    void SetUp() override
    {
        osim::ddm::Options options = ddm_test::test_options();
        options.password = password;
        net = std::make_unique<ddm_test::Net>(options);
        ASSERT_TRUE(net->ok());
        ASSERT_EQ(dapi_env_new(&env), AUD_SUCCESS);
        // Silences the environment's stderr log so that failures these tests provoke on purpose
        // print nothing.
        aud_log_set_sink_level(aud_env_get_log(dapi_env_get_env(env)), AUD_LOG_SINK_STDERR, AUD_LOG_NONE);
        ASSERT_EQ(ddm_domain_handler_new(env, 0, &handler), AUD_SUCCESS);
        ASSERT_EQ(ddm_domain_handler_set_ca_file(handler, net->ca().c_str()), AUD_SUCCESS);
        // The lambda captures nothing, so it converts to the C function pointer; the fixture
        // reaches itself through the user argument instead of a capture.
        ddm_domain_handler_set_event_callback(
            handler,
            [](ddm_domain_handler_t *, const ddm_domain_handler_events_t *e, void *user) {
                static_cast<DomainHandlerTest *>(user)->events.push_back(*e);
            },
            this);
    }
    void TearDown() override
    {
        // The handler is released before the environment it was created from, and the simulator
        // goes last.
        ddm_domain_handler_release(handler);
        dapi_env_release(env);
        net.reset();
    }
    // Drives the environment's run loop one short wait at a time until pred holds, returning false
    // once the limit has passed. With a limit of zero the loop gets at most a brief chance to run.
    bool pump(const std::function<bool()> &pred, std::chrono::seconds limit = std::chrono::seconds(30))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            const aud_utime_t wait{0, 5000};
            (void)aud_runloop_process_once(dapi_env_get_runloop(env), &wait);
        }
        return true;
    }
    int state() const { return ddm_domain_handler_get_public_state(handler); }
    // Points the handler at the simulator's HTTPS port, logs in as engineer and waits until the
    // state leaves connecting. EXPECT is used rather than ASSERT because gtest's ASSERT macros
    // only work in functions returning void. The result only says whether connecting ended in
    // time; callers check which state it ended in.
    bool log_in(const char *pass)
    {
        EXPECT_EQ(ddm_domain_handler_set_manager_address(handler, "127.0.0.1", net->ddm().https_port()),
                  AUD_SUCCESS);
        EXPECT_EQ(ddm_domain_handler_login(handler, "engineer", pass), AUD_SUCCESS);
        EXPECT_EQ(state(), DDM_PUBLIC_CONNECTING); // identifying with a login pending
        return pump([&] { return state() != DDM_PUBLIC_CONNECTING; });
    }
};

TEST_F(DomainHandlerTest, LogInListSelectAndReachAManagedRackThroughTheTunnel)
{
    ASSERT_TRUE(log_in(password));
    // On failure the last error is printed as a number, to show why the log-in ended there.
    ASSERT_EQ(state(), DDM_PUBLIC_CONNECTED) << int(ddm_domain_handler_get_last_error(handler));
    EXPECT_EQ(dapi_env_get_connection(env), DAPI_CONNECTION_CONNECTED);
    char identity[64];
    EXPECT_EQ(ddm_domain_handler_get_identity(handler, identity, sizeof identity), AUD_SUCCESS);
    // rfind from position 0 can only match at the start, so this checks that the identity begins
    // with sha256//.
    EXPECT_EQ(std::string(identity).rfind("sha256//", 0), 0u);
    // The list arrives after connecting, so the count is pumped for: the ad hoc domain plus the
    // simulator's two.
    ASSERT_TRUE(pump([&] { return ddm_domain_handler_get_domain_count(handler) == 3; }));
    std::vector<std::string> names;
    for (size_t i = 0; i < ddm_domain_handler_get_domain_count(handler); ++i) {
        ddm_domain_record_t r;
        ASSERT_EQ(ddm_domain_handler_get_domain_by_index(handler, i, &r), AUD_SUCCESS);
        names.push_back(r.name);
    }
    // The ad hoc domain, with its empty name, comes first, then the manager's domains in their
    // order.
    EXPECT_EQ(names, (std::vector<std::string>{"", "Main Stage", "Studio B"}));

    // The routing set joins the domain and finds its racks through the manager.
    dr_devices_t *set = nullptr;
    // The routing set exists before any domain is chosen, so the checks below show it following
    // the handler's later selection.
    ASSERT_EQ(dr_devices_new(env, &set), AUD_SUCCESS);
    // An unknown name is refused with NOTFOUND before the real selection.
    EXPECT_EQ(ddm_domain_handler_select_domain(handler, "Nowhere"), AUD_ERR_NOTFOUND);
    ASSERT_EQ(ddm_domain_handler_select_domain(handler, "Main Stage"), AUD_SUCCESS);
    ddm_domain_record_t current;
    ddm_domain_handler_get_current_domain(handler, &current);
    EXPECT_STREQ(current.name, "Main Stage");
    EXPECT_FALSE(dr_devices_domain_id_is_adhoc(set));
    EXPECT_TRUE(dr_devices_is_ddm_connected(set));

    dr_device_config_t *config = nullptr;
    ASSERT_EQ(dr_device_config_new("Stage Left", &config), AUD_SUCCESS);
    dr_device_t *device = nullptr;
    ASSERT_EQ(dr_device_open_with_config(set, config, &device), AUD_SUCCESS);
    dr_device_config_release(config);
    // On timeout the device's state name and error text are printed.
    ASSERT_TRUE(pump([&] { return dr_device_get_state(device) == DR_DEVICE_STATE_RESOLVED; }))
        << dr_device_state_name(dr_device_get_state(device)) << " " << dr_device_get_error_text(device);
    EXPECT_TRUE(dr_device_is_domain_device(device));
    // Completion is recorded in a local struct reached through the device context, because the
    // callback must be a captureless lambda to convert to the C function type.
    struct Done {
        bool done = false;
        aud_error_t code = AUD_SUCCESS;
    } done;
    dr_device_set_context(device, &done);
    dr_request_id_t request = nullptr;
    ASSERT_EQ(dr_device_query_capabilities(
                  device,
                  [](dr_device_t *d, dr_request_id_t, aud_error_t code) {
                      auto *x = static_cast<Done *>(dr_device_get_context(d));
                      x->done = true;
                      x->code = code;
                  },
                  &request),
              AUD_SUCCESS);
    // The query travels through the tunnel and completes asynchronously, so the flag is pumped for
    // before the result code is checked.
    ASSERT_TRUE(pump([&] { return done.done; }));
    EXPECT_EQ(done.code, AUD_SUCCESS);

    // A rack of the other domain is not found in this one.
    ASSERT_EQ(dr_device_config_new("Drum Riser", &config), AUD_SUCCESS);
    dr_device_t *other = nullptr;
    ASSERT_EQ(dr_device_open_with_config(set, config, &other), AUD_SUCCESS);
    dr_device_config_release(config);
    // Opening succeeds locally; that Drum Riser is not in Main Stage shows only as the device
    // reaching the error state.
    ASSERT_TRUE(pump([&] { return dr_device_get_state(other) == DR_DEVICE_STATE_ERROR; }));

    // Log-out: back to the ad hoc domain, no error.
    events.clear();
    // Disconnect takes effect at once: the state, the routing set and the domain list are all
    // checked without pumping.
    ASSERT_EQ(ddm_domain_handler_disconnect(handler), AUD_SUCCESS);
    EXPECT_EQ(state(), DDM_PUBLIC_DISCOVERED);
    EXPECT_TRUE(dr_devices_domain_id_is_adhoc(set));
    EXPECT_FALSE(dr_devices_is_ddm_connected(set));
    // Only the ad hoc domain remains in the list.
    EXPECT_EQ(ddm_domain_handler_get_domain_count(handler), 1u);
    (void)dr_device_close(device);
    (void)dr_device_close(other);
    // A zero-length pump gives the loop a brief chance to run after the closes, before the set is
    // deleted.
    pump([] { return false; }, std::chrono::seconds(0));
    EXPECT_EQ(dr_devices_delete(set), AUD_SUCCESS);
}

TEST_F(DomainHandlerTest, TheDeviceBrowseListsTheChosenDomainsRacks)
{
    db_browse_t *browse = nullptr;
    // The browse is started before logging in, so the racks it lists can only come from the later
    // domain selection.
    ASSERT_EQ(db_browse_create(env, DB_BROWSE_TYPE_CONMON_DEVICE, &browse), AUD_SUCCESS);
    ASSERT_EQ(db_browse_start_with_config(browse, nullptr), AUD_SUCCESS);
    db_browse_tree_t *tree = db_browse_get_tree(browse);
    ASSERT_TRUE(log_in(password));
    ASSERT_EQ(state(), DDM_PUBLIC_CONNECTED);
    ASSERT_EQ(ddm_domain_handler_select_domain(handler, "Main Stage"), AUD_SUCCESS);
    // Both Main Stage racks must appear, while Drum Riser, a Studio B rack, must not.
    ASSERT_TRUE(pump([&] {
        return db_browse_tree_find_device(tree, "Stage Left") && db_browse_tree_find_device(tree, "Stage Right");
    }));
    EXPECT_EQ(db_browse_tree_find_device(tree, "Drum Riser"), nullptr);
    // Another domain: its racks instead.
    ASSERT_EQ(ddm_domain_handler_select_domain(handler, "Studio B"), AUD_SUCCESS);
    // Switching domains brings Studio B's rack in and takes Main Stage's racks out.
    ASSERT_TRUE(pump([&] { return db_browse_tree_find_device(tree, "Drum Riser") != nullptr; }));
    EXPECT_EQ(db_browse_tree_find_device(tree, "Stage Left"), nullptr);
    // Log-out: the managed racks go.
    ASSERT_EQ(ddm_domain_handler_disconnect(handler), AUD_SUCCESS);
    // Checked right after disconnect without pumping, so the managed racks leave the tree
    // synchronously.
    EXPECT_EQ(db_browse_tree_find_device(tree, "Drum Riser"), nullptr);
    db_browse_release(browse);
}

TEST_F(DomainHandlerTest, WrongPasswordEndsInStateTwoWithPolicy)
{
    // log_in returns true here because connecting ended; the failure shows in the state and the
    // last error.
    ASSERT_TRUE(log_in("not the password"));
    EXPECT_EQ(state(), DDM_PUBLIC_DISCOVERED);
    // A refused password is reported as a policy error, with the last event flagged as an error.
    EXPECT_EQ(ddm_domain_handler_get_last_error(handler), AUD_ERR_POLICY);
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back().flags & DDM_EVENT_ERROR);
}

TEST_F(DomainHandlerTest, TheManagerDroppingTheConnectionIsReportedAndLoggingInAgainWorks)
{
    ASSERT_TRUE(log_in(password));
    ASSERT_EQ(state(), DDM_PUBLIC_CONNECTED);
    ASSERT_EQ(ddm_domain_handler_select_domain(handler, "Studio B"), AUD_SUCCESS);
    events.clear();
    // The drop is made inside on_loop, the way this file makes every change to the simulated
    // manager.
    net->on_loop([&] { net->ddm().drop_connections(); });
    ASSERT_TRUE(pump([&] { return state() != DDM_PUBLIC_CONNECTED; }));
    EXPECT_EQ(state(), DDM_PUBLIC_DISCOVERED);
    // A dropped connection is reported as NOTCONN, the current domain reverts to ad hoc, and the
    // environment's connection is marked disconnected.
    EXPECT_EQ(ddm_domain_handler_get_last_error(handler), AUD_ERR_NOTCONN);
    ddm_domain_record_t current;
    ddm_domain_handler_get_current_domain(handler, &current);
    EXPECT_TRUE(ddm_domain_record_is_adhoc(&current));
    EXPECT_EQ(dapi_env_get_connection(env), DAPI_CONNECTION_DISCONNECTED);
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back().flags & DDM_EVENT_ERROR);

    // Logging in again needs no new handler or address: the address set before the drop is still
    // used.
    ASSERT_EQ(ddm_domain_handler_login(handler, "engineer", password), AUD_SUCCESS);
    ASSERT_TRUE(pump([&] { return state() == DDM_PUBLIC_CONNECTED; }));
}

// Copies the simulator's counters inside on_loop and returns the copy; reading stats afterwards
// relies on the lambda having run by the time on_loop returns.
osim::ddm::Stats stats_of(ddm_test::Net &net)
{
    osim::ddm::Stats stats;
    net.on_loop([&] { stats = net.ddm().stats(); });
    return stats;
}

// Keepalives go out as empty frames of their own type, one each period
// while the session is idle (the period made short for the test).
TEST_F(DomainHandlerTest, KeepalivesGoOutEveryPeriodWhileIdle)
{
    // The fixture's handler is replaced by one created with 1 as its second argument, the short
    // period this test relies on. The CA file must be set again on the new handler.
    ddm_domain_handler_release(handler);
    ASSERT_EQ(ddm_domain_handler_new(env, 1, &handler), AUD_SUCCESS);
    ASSERT_EQ(ddm_domain_handler_set_ca_file(handler, net->ca().c_str()), AUD_SUCCESS);
    ASSERT_TRUE(log_in(password));
    ASSERT_EQ(state(), DDM_PUBLIC_CONNECTED);
    const uint32_t before = stats_of(*net).keepalives;
    // Nothing is sent for four seconds. Requiring at least three keepalives in that time leaves
    // slack for timers at both ends.
    pump([] { return false; }, std::chrono::seconds(4));
    EXPECT_GE(stats_of(*net).keepalives, before + 3);
    // Keepalives alone keep the session connected.
    EXPECT_EQ(state(), DDM_PUBLIC_CONNECTED);
}

// With a CA, the control connection is pinned to the key the log-in saw: a
// control service with another key (from the same CA) gets no token.
TEST_F(DomainHandlerTest, AControlServiceWithAnotherKeyGetsNoToken)
{
    // The simulator is replaced by one whose control service presents another certificate; the
    // handler keeps the CA file set in SetUp.
    net.reset();
    osim::ddm::Options options = ddm_test::test_options();
    options.password = password;
    options.control_certificate = osim::ddm::Certificate::OTHER;
    net = std::make_unique<ddm_test::Net>(options);
    ASSERT_TRUE(net->ok());
    // The log-in completes, but the control connection is checked against the key the log-in saw,
    // which ends in discovered with NOTCONN.
    ASSERT_TRUE(log_in(password));
    EXPECT_EQ(state(), DDM_PUBLIC_DISCOVERED);
    EXPECT_EQ(ddm_domain_handler_get_last_error(handler), AUD_ERR_NOTCONN);
    EXPECT_STREQ(ddm_domain_handler_get_failure_text(handler), "Server key mismatch.\n");
    const osim::ddm::Stats stats = stats_of(*net);
    // No token was accepted or refused, so none reached the mismatched service.
    EXPECT_EQ(stats.tokens_accepted + stats.tokens_refused, 0u);
}

// The current domain follows the manager's list: changed permissions are
// taken, and a list without it falls back to the ad hoc domain.
TEST_F(DomainHandlerTest, TheCurrentDomainFollowsTheList)
{
    ASSERT_TRUE(log_in(password));
    ASSERT_EQ(state(), DDM_PUBLIC_CONNECTED);
    ASSERT_TRUE(pump([&] { return ddm_domain_handler_get_domain_count(handler) == 3; }));
    ASSERT_EQ(ddm_domain_handler_select_domain(handler, "Studio B"), AUD_SUCCESS);
    ddm_domain_record_t before;
    ddm_domain_handler_get_current_domain(handler, &before);

    // Index 1 is the entry the test treats as Studio B: renaming is not needed, and removing it
    // with pop_back below makes the current domain fall back.
    std::vector<osim::ddm::Domain> domains = osim::ddm::default_domains();
    ASSERT_EQ(domains.size(), 2u);
    // With only permission 0 granted, the handler sets bit 1 for it, plus bit 0, which is always
    // set, giving the 0x3 expected below.
    domains[1].permissions_b = 0x00000001; // only permission 0 granted
    net->on_loop([&] { net->ddm().set_domains(domains); });
    // Pumped until the permissions change, since the new list reaches the handler asynchronously.
    ASSERT_TRUE(pump([&] {
        ddm_domain_record_t r;
        ddm_domain_handler_get_current_domain(handler, &r);
        return r.permissions != before.permissions;
    }));
    ddm_domain_record_t changed;
    ddm_domain_handler_get_current_domain(handler, &changed);
    EXPECT_STREQ(changed.name, "Studio B");
    EXPECT_EQ(changed.permissions, 0x3u);

    // Dropping the last entry removes Studio B from the served list; a count of 2 is the ad hoc
    // domain plus Main Stage.
    domains.pop_back();
    net->on_loop([&] { net->ddm().set_domains(domains); });
    ASSERT_TRUE(pump([&] { return ddm_domain_handler_get_domain_count(handler) == 2; }));
    ddm_domain_record_t now;
    ddm_domain_handler_get_current_domain(handler, &now);
    EXPECT_TRUE(ddm_domain_record_is_adhoc(&now));
    // Losing the current domain from the list does not end the session.
    EXPECT_EQ(state(), DDM_PUBLIC_CONNECTED);
}

} // namespace
