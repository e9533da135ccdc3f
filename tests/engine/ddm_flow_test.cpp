// The engine's Domain Manager flows against the simulated Domain Manager in
// the test's own network namespace: log in by address, the state and domain
// reports, selecting a domain (its racks reach the device list), log-out;
// and no secret in standard output,
// standard error or the event log while it happens.
#include "engine/updatelib.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/ddm_trust_store.h"
#include "netaudio/ddm/tls_tcp_client.h"

#include "tests/sim/ddm_test_net.h"

namespace {

using namespace std::chrono_literals;

// One status report; has_name and has_domain record whether the engine gave a pointer at all, so a
// null text and an empty text can be told apart.
struct Status {
    int state;
    bool has_name;
    std::string name;
    bool has_domain;
    std::string domain;
};

// One end of a log-in attempt as the engine reported it.
struct Ended {
    bool success;
    std::string reason, address, fingerprint, known;
};

// Shared by the engine's report callbacks and the test thread: every callback appends under lock
// and most of them notify changed, so wait_for wakes when a report arrives.
struct Recorder {
    std::mutex lock;
    std::vector<Ended> ended;
    std::condition_variable changed;
    std::vector<Status> statuses;
    std::vector<std::vector<std::string>> lists;
    std::vector<std::string> events;
    std::vector<std::vector<std::string>> devices;

    // The predicate runs with lock held, so it may read the vectors directly; the result is false
    // when limit (60 s unless given) passes before the predicate holds.
    template <class Pred> bool wait_for(Pred pred, std::chrono::milliseconds limit = 60000ms)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, limit, [&] { return pred(); });
    }
};
// The callbacks are plain functions with no context argument, so they reach the current recorder
// through this pointer, which start_engine sets and stop_engine clears.
Recorder *g_rec = nullptr;

// Records one status report; a null name or domain is kept apart from an empty one by has_name and
// has_domain, which the first test checks once the state has left 6.
void on_status(int state, const char *name, const char *domain, int)
{
    std::lock_guard<std::mutex> guard(g_rec->lock);
    g_rec->statuses.push_back({state, name != nullptr, name ? name : "", domain != nullptr, domain ? domain : ""});
    g_rec->changed.notify_all();
}

// Copies count names into one recorded list, so a count of 0 records an empty list.
void on_domains(uint32_t count, const char *const *names)
{
    std::lock_guard<std::mutex> guard(g_rec->lock);
    g_rec->lists.emplace_back(names, names + count);
    g_rec->changed.notify_all();
}

// Walks the linked reports through next until null and records one entry per device as its name, a
// dash and the supported value; a report named "Stage Left" with supported 1 becomes "Stage
// Left-1", the form the rack checks compare with.
void on_device_list(const DeviceReport *first)
{
    std::lock_guard<std::mutex> guard(g_rec->lock);
    std::vector<std::string> names;
    for (const DeviceReport *d = first; d; d = d->next)
        names.push_back(std::string(d->name) + "-" + std::to_string(d->supported));
    g_rec->devices.push_back(names);
    g_rec->changed.notify_all();
}

// Null strings are stored as empty ones, so the tests compare every field as text.
void on_log_in_ended(bool success, const char *reason, const char *address, const char *fingerprint,
                     const char *known)
{
    std::lock_guard<std::mutex> guard(g_rec->lock);
    g_rec->ended.push_back({success, reason ? reason : "", address ? address : "", fingerprint ? fingerprint : "",
                            known ? known : ""});
    g_rec->changed.notify_all();
}

// Event lines are only stored: the tests read them after the engine has stopped and never wait on
// them.
void on_event(const char *line)
{
    std::lock_guard<std::mutex> guard(g_rec->lock);
    g_rec->events.emplace_back(line);
}

// Starts the engine with every report recorded and its output captured.
int start_engine(Recorder *rec)
{
    // The recorder and callbacks are set before updateLibStart, so reports made from the start on
    // are recorded; standard output and error are captured from here until stop_engine.
    g_rec = rec;
    updateLibSetDdmStatusCallback(on_status);
    updateLibSetDdmDomainsCallback(on_domains);
    updateLibSetEventCallback(on_event);
    updateLibSetDeviceListCallback(on_device_list);
    updateLibSetDdmLogInEndedCallback(on_log_in_ended);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The tests treat 1 as a successful start.
    return updateLibStart();
}

void stop_engine(std::string *out, std::string *err)
{
    // The engine is stopped before the captured text is read, so everything it printed up to the
    // stop is in out and err; the callbacks are then cleared before g_rec is reset.
    updateLibStop();
    *out = testing::internal::GetCapturedStdout();
    *err = testing::internal::GetCapturedStderr();
    updateLibSetDdmStatusCallback(nullptr);
    updateLibSetDdmDomainsCallback(nullptr);
    updateLibSetEventCallback(nullptr);
    updateLibSetDeviceListCallback(nullptr);
    updateLibSetDdmLogInEndedCallback(nullptr);
    g_rec = nullptr;
}

TEST(DdmFlowTest, LogInReportsSelectsAndLogsOutWithoutLeakingSecrets)
{
    // The password holds &, =, + and %, which URL and form encoding treat specially, and the leak
    // checks further down search for this exact text.
    const char *password = "p&ss=w+rd%";
    osim::ddm::Options options = ddm_test::test_options();
    options.password = password;
    options.https_port = 8443; // the port the engine's log-in uses
    ddm_test::Net net(options);
    ASSERT_TRUE(net.ok());
    // KOU_DDM_CA names the CA file of the simulated network; the third argument 1 replaces any
    // value a previous test left.
    setenv("KOU_DDM_CA", net.ca().c_str(), 1);

    Recorder rec;
    const int started = start_engine(&rec);

    updateLibDdmLogIn("127.0.0.1", "engineer", password);
    const bool connected = rec.wait_for([&] {
        // Waits for the latest status to be state 6 and for at least one domain list, since the
        // selection below needs the list.
        return !rec.statuses.empty() && rec.statuses.back().state == 6 && !rec.lists.empty();
    });
    updateLibDdmSelectDomain("Main Stage");
    const bool selected = rec.wait_for([&] { return !rec.statuses.empty() && rec.statuses.back().domain == "Main Stage"; });
    // The list must match exactly and in order, so a third device or another order keeps the wait
    // going for up to 20 s.
    const bool racks = rec.wait_for([&] {
        return !rec.devices.empty() &&
               rec.devices.back() == std::vector<std::string>{"Stage Left-1", "Stage Right-1"};
    }, 20000ms);
    updateLibDdmLogOut();
    // State 2 is the state a finished log-out or a refused log-in ends in.
    const bool logged_out = rec.wait_for([&] { return !rec.statuses.empty() && rec.statuses.back().state == 2; });
    // Back in the ad hoc network (where the simulated racks do not advertise).
    const bool racks_gone = rec.wait_for([&] { return !rec.devices.empty() && rec.devices.back().empty(); }, 20000ms);
    // A log-in with the wrong password identifies, then ends in state 2 again.
    size_t before = 0;
    {
        std::lock_guard<std::mutex> guard(rec.lock);
        // Counts the statuses so far under the lock, because callbacks may be appending on another
        // thread; the wait below looks only at statuses after this point.
        before = rec.statuses.size();
    }
    updateLibDdmLogIn("127.0.0.1", "engineer", "wrong");
    // State 4 or 5 must appear after before, so statuses from the earlier successful log-in do not
    // count, and the latest status must be back at 2.
    const bool refused = rec.wait_for([&] {
        bool identified = false;
        for (size_t i = before; i < rec.statuses.size(); ++i)
            identified = identified || rec.statuses[i].state == 4 || rec.statuses[i].state == 5;
        return identified && rec.statuses.back().state == 2;
    });
    std::string out, err;
    stop_engine(&out, &err);

    // All assertions come after stop_engine, so a failing ASSERT, which returns at once, never
    // leaves the engine running or the capture open.
    ASSERT_EQ(started, 1) << out << err;
    ASSERT_TRUE(connected) << out << err;
    {
        std::string all;
        // Joins every recorded device list as "name,name,|" so a failed rack check shows the whole
        // history.
        for (auto &l : rec.devices) { for (auto &n : l) all += n + ","; all += "|"; }
        EXPECT_TRUE(racks) << all;
    }
    EXPECT_TRUE(selected);
    EXPECT_TRUE(logged_out);
    EXPECT_TRUE(racks_gone);
    EXPECT_TRUE(refused);
    // Takes the first state-6 status, the one from the first log-in.
    const Status *six = nullptr;
    for (const Status &s : rec.statuses)
        if (s.state == 6 && !six)
            six = &s;
    ASSERT_NE(six, nullptr);
    EXPECT_TRUE(six->has_name);
    EXPECT_EQ(six->name, "127.0.0.1");
    EXPECT_EQ(six->domain, "");
    // The first domain list starts with an empty name before the two named domains.
    EXPECT_EQ(rec.lists.front(), (std::vector<std::string>{"", "Main Stage", "Studio B"}));
    // Out of state 6 the texts are not given.
    EXPECT_FALSE(rec.statuses.back().has_name);
    EXPECT_FALSE(rec.statuses.back().has_domain);
    // Only the public key's fingerprint line and the progress line may appear; neither stream may
    // hold the password or an "authToken" text.
    EXPECT_NE(out.find("Server Identity: sha256//"), std::string::npos) << out;
    EXPECT_NE(out.find("Connecting to Domain Manager using credentials provided"), std::string::npos);
    EXPECT_NE(err.find("Request Unauthorised."), std::string::npos) << err;
    for (const std::string &text : {out, err}) {
        EXPECT_EQ(text.find(password), std::string::npos);
        EXPECT_EQ(text.find("authToken"), std::string::npos);
    }
    // Every event line is checked for the password, including those from the refused log-in.
    for (const std::string &line : rec.events)
        EXPECT_EQ(line.find(password), std::string::npos) << line;
    // The window shows only "Disconnected": the reason reaches the event log.
    EXPECT_NE(std::find(rec.events.begin(), rec.events.end(), "Domain Manager log-in failed: The user name or password was not accepted."),
              rec.events.end());
}

// The manager goes away in the middle of a session: the state falls back
// to disconnected, the domain's racks leave the list, and once it listens
// again a new log-in brings the domain and its racks back.
TEST(DdmFlowTest, TheManagerGoingAwayIsReportedAndALogInWorksWhenItReturns)
{
    osim::ddm::Options options = ddm_test::test_options();
    options.https_port = 8443;
    ddm_test::Net net(options);
    ASSERT_TRUE(net.ok());
    setenv("KOU_DDM_CA", net.ca().c_str(), 1);

    Recorder rec;
    const int started = start_engine(&rec);
    const std::vector<std::string> main_stage{"Stage Left-1", "Stage Right-1"};
    // Both helpers run inside wait_for with the lock held; -1 and an empty list stand for nothing
    // reported yet.
    const auto last_state = [&] { return rec.statuses.empty() ? -1 : rec.statuses.back().state; };
    const auto last_devices = [&] { return rec.devices.empty() ? std::vector<std::string>{} : rec.devices.back(); };

    updateLibDdmLogIn("127.0.0.1", options.user.c_str(), options.password.c_str());
    const bool connected = rec.wait_for([&] { return last_state() == 6 && !rec.lists.empty(); });
    updateLibDdmSelectDomain("Main Stage");
    const bool racks = rec.wait_for([&] { return last_devices() == main_stage; });

    // Every call into net.ddm() in this file goes through net.on_loop, and the results are read
    // from variables the lambda assigns.
    net.on_loop([&] { net.ddm().go_away(); });
    const bool reported = rec.wait_for([&] { return last_state() == 2; });
    // The racks must leave the device list as well as the state falling back to 2.
    const bool racks_left = rec.wait_for([&] { return last_devices().empty(); });

    // Starts as a failure code so the check below fails unless come_back itself reported
    // AUD_SUCCESS.
    aud_error_t back = AUD_ERR_FAULT;
    net.on_loop([&] { back = net.ddm().come_back(); });
    // The new log-in is issued right after come_back returns, so the manager must be listening
    // again by then.
    updateLibDdmLogIn("127.0.0.1", options.user.c_str(), options.password.c_str());
    const bool again = rec.wait_for([&] { return last_state() == 6; });
    updateLibDdmSelectDomain("Main Stage");
    const bool racks_again = rec.wait_for([&] { return last_devices() == main_stage; });
    std::string out, err;
    stop_engine(&out, &err);

    ASSERT_EQ(started, 1) << out << err;
    ASSERT_TRUE(connected) << out << err;
    EXPECT_TRUE(racks);
    EXPECT_TRUE(reported) << out << err;
    EXPECT_TRUE(racks_left);
    ASSERT_EQ(back, AUD_SUCCESS);
    EXPECT_TRUE(again) << out << err;
    EXPECT_TRUE(racks_again);
}

// ---- Trust --------------------------------------------------------------

std::string read_file(const std::string &path)
{
    // A path that cannot be opened yields empty text rather than an error.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string pin_of_file(const std::string &path)
{
    // The pin is written into this zeroed 64-byte buffer; any result other than AUD_SUCCESS yields
    // an empty string, which callers check with ASSERT_FALSE(key.empty()) where it matters.
    char pin[64] = {};
    const std::string pem = read_file(path);
    return tls_tcp_client_pin_of_pem(pem.c_str(), pin, sizeof pin) == AUD_SUCCESS ? pin : "";
}

osim::ddm::Stats stats_of(ddm_test::Net &net)
{
    // The statistics are copied inside on_loop and returned by value, so the caller holds a
    // snapshot taken at this moment.
    osim::ddm::Stats stats;
    net.on_loop([&] { stats = net.ddm().stats(); });
    return stats;
}

// One log-in from start to end, with what the manager saw of it.
struct OneLogIn {
    // started and ended stay at 0 and false, and end stays value-initialised, when the engine does
    // not start or no end is reported.
    int started = 0;
    bool ended = false;
    Ended end{};
    osim::ddm::Stats stats;
    std::string out, err;
};

// Runs a fresh engine with its own recorder for one accepting log-in; the manager's statistics are
// read before the engine stops, and only the first end is kept.
OneLogIn log_in_once(ddm_test::Net &net, const osim::ddm::Options &options, const char *accepted_key)
{
    OneLogIn r;
    Recorder rec;
    r.started = start_engine(&rec);
    updateLibDdmLogInAccepting("127.0.0.1", options.user.c_str(), options.password.c_str(), accepted_key);
    r.ended = rec.wait_for([&] { return !rec.ended.empty(); });
    r.stats = stats_of(net);
    stop_engine(&r.out, &r.err);
    // rec.ended is read only when the wait succeeded, since it may be empty otherwise.
    if (r.ended)
        r.end = rec.ended[0];
    return r;
}

// A private config folder for the trusted keys, gone with the test.
struct ConfigHome {
    // mkdtemp replaces the XXXXXX in the template with a unique name and creates the directory;
    // XDG_CONFIG_HOME then points at it for the rest of the test.
    std::filesystem::path dir;
    ConfigHome()
    {
        char tmpl[] = "/tmp/kou-ddm-trust.XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    }
    ~ConfigHome()
    {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        unsetenv("XDG_CONFIG_HOME");
    }
};

// No CA configured: the first log-in reads the key and sends nothing; the
// key accepted once is remembered; a manager showing another key later is
// refused before anything is sent.
TEST(DdmTrust, FirstUseAskedRememberedAndAChangedKeyRefused)
{
    osim::ddm::Options options = ddm_test::test_options();
    options.https_port = 8443;
    ddm_test::Net net(options);
    ASSERT_TRUE(net.ok());
    // With no CA configured the engine must fall back to the trusted-key flow.
    unsetenv("KOU_DDM_CA");
    ConfigHome home;
    // The key shown by the manager is the pin of server.crt; the ends below report it as
    // fingerprint.
    const std::string key = pin_of_file(net.cert("server.crt"));
    ASSERT_FALSE(key.empty());

    Recorder rec;
    const int started = start_engine(&rec);
    const auto ended_count = [&] { return rec.ended.size(); };
    const auto last_state = [&] { return rec.statuses.empty() ? -1 : rec.statuses.back().state; };

    updateLibDdmLogIn("127.0.0.1", options.user.c_str(), options.password.c_str());
    // The first log-in must end with exactly one end report, the question about the untrusted key.
    const bool asked = rec.wait_for([&] { return ended_count() == 1; });
    const osim::ddm::Stats after_first = stats_of(net);

    // The user trusts the key shown.
    updateLibDdmLogInAccepting("127.0.0.1", options.user.c_str(), options.password.c_str(), key.c_str());
    // The accepting log-in is the second end report (ended[1]) and is expected to connect.
    const bool connected = rec.wait_for([&] { return last_state() == 6 && !rec.lists.empty(); });
    const std::string stored = ddm_trust::lookup("127.0.0.1:8443");
    updateLibDdmLogOut();
    const bool out_again = rec.wait_for([&] { return last_state() == 2; });

    // Remembered: no question the next time.
    updateLibDdmLogIn("127.0.0.1", options.user.c_str(), options.password.c_str());
    // Ends so far: the question (0), the accepting log-in (1) and this remembered log-in (2), so a
    // count of 3 means it ended.
    const bool remembered = rec.wait_for([&] { return ended_count() == 3; });
    updateLibDdmLogOut();
    (void)rec.wait_for([&] { return last_state() == 2; });

    // The manager shows another key than the one trusted (as after a change
    // of key, or another server at that address).
    const osim::ddm::Stats before_changed = stats_of(net);
    const std::string other = pin_of_file(net.cert("other.crt"));
    // Overwrites the trusted key with the pin of other.crt, so the key the manager shows no longer
    // matches what is stored.
    ASSERT_TRUE(ddm_trust::remember("127.0.0.1:8443", other));
    updateLibDdmLogIn("127.0.0.1", options.user.c_str(), options.password.c_str());
    // The fourth end, ended[3], is this refused log-in.
    const bool refused = rec.wait_for([&] { return ended_count() == 4; });
    const osim::ddm::Stats after_changed = stats_of(net);
    std::string out, err;
    stop_engine(&out, &err);

    ASSERT_EQ(started, 1) << out << err;
    ASSERT_TRUE(asked) << out << err;
    EXPECT_FALSE(rec.ended[0].success);
    EXPECT_EQ(rec.ended[0].address, "127.0.0.1:8443");
    EXPECT_EQ(rec.ended[0].fingerprint, key);
    EXPECT_EQ(rec.ended[0].known, "");
    EXPECT_EQ(rec.ended[0].reason, "The Domain Manager's key is not trusted yet.");
    // Nothing went to the manager: no identify, no log-in.
    EXPECT_EQ(after_first.identifies, 0u);
    EXPECT_EQ(after_first.logins + after_first.failed_logins, 0u);
    EXPECT_TRUE(connected) << out << err;
    EXPECT_EQ(stored, key);
    EXPECT_TRUE(out_again);
    ASSERT_TRUE(remembered) << out << err;
    EXPECT_TRUE(rec.ended[2].success) << rec.ended[2].reason;
    ASSERT_TRUE(refused) << out << err;
    EXPECT_FALSE(rec.ended[3].success);
    EXPECT_EQ(rec.ended[3].fingerprint, key);
    EXPECT_EQ(rec.ended[3].known, other);
    EXPECT_EQ(rec.ended[3].reason, "The Domain Manager's key has changed since it was trusted.");
    // Counters compared before and after the changed-key log-in show that neither an identify nor
    // a log-in was sent.
    EXPECT_EQ(after_changed.identifies, before_changed.identifies);
    EXPECT_EQ(after_changed.logins + after_changed.failed_logins,
              before_changed.logins + before_changed.failed_logins);
    EXPECT_NE(out.find("WARNING: the Domain Manager's key has changed"), std::string::npos) << out;
}

// Trusted by its key, the control connection is held to the same key: a
// control service with another key is refused after the HTTPS log-in.
TEST(DdmTrust, TheControlConnectionIsHeldToTheTrustedKey)
{
    osim::ddm::Options options = ddm_test::test_options();
    options.https_port = 8443;
    // The HTTPS log-in still shows server.crt while the control service shows another certificate.
    options.control_certificate = osim::ddm::Certificate::OTHER;
    ddm_test::Net net(options);
    ASSERT_TRUE(net.ok());
    unsetenv("KOU_DDM_CA");
    ConfigHome home;
    const std::string key = pin_of_file(net.cert("server.crt"));

    const OneLogIn r = log_in_once(net, options, key.c_str());
    ASSERT_EQ(r.started, 1) << r.out << r.err;
    ASSERT_TRUE(r.ended) << r.out << r.err;
    EXPECT_FALSE(r.end.success);
    // Neither an accepted nor a refused token may be counted by the manager.
    EXPECT_EQ(r.stats.tokens_accepted + r.stats.tokens_refused, 0u) << "the token went to a server with another key";
    EXPECT_EQ(r.end.reason, "The Domain Manager's control service shows another key than its log-in.");
}

// A CA trusted by the system (a public CA, say) vouches for nothing here:
// only the configured Domain Manager CA does. The system's CA bundle is
// replaced, in a mount namespace of this test's own, by one holding the CA
// that signed the manager's certificate.
TEST(DdmTrust, ARogueCaInTheSystemStoreNeverReceivesThePassword)
{
    // A new mount namespace with / made recursively private keeps the tmpfs below inside this
    // process; without root either call fails and the test is skipped.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no private mount namespace (needs root)";
    // The tmpfs hides the real bundle, and the file written next becomes the only system CA
    // bundle.
    ASSERT_EQ(mount("tmpfs", "/etc/ssl/certs", "tmpfs", 0, nullptr), 0) << "cannot cover /etc/ssl/certs";
    {
        std::ofstream bundle("/etc/ssl/certs/ca-certificates.crt");
        // KOU_DDM_TEST_CA_DIR is a build-time macro giving the directory of the rogue CA.
        bundle << read_file(std::string(KOU_DDM_TEST_CA_DIR) + "/rogue-ca.crt");
    }
    osim::ddm::Options options = ddm_test::test_options();
    options.https_port = 8443;
    // Both the log-in and the control service show certificates from the rogue CA, while
    // KOU_DDM_CA below names the network's own CA.
    options.https_certificate = osim::ddm::Certificate::ROGUE;
    options.control_certificate = osim::ddm::Certificate::ROGUE;
    ddm_test::Net net(options);
    ASSERT_TRUE(net.ok());
    setenv("KOU_DDM_CA", net.ca().c_str(), 1);

    // No accepted key is passed, so only the configured CA could let this log-in through.
    const OneLogIn r = log_in_once(net, options, nullptr);
    ASSERT_EQ(r.started, 1) << r.out << r.err;
    ASSERT_TRUE(r.ended) << r.out << r.err;
    EXPECT_FALSE(r.end.success);
    EXPECT_EQ(r.stats.logins + r.stats.failed_logins, 0u) << "the password reached a server of a CA not configured";
    EXPECT_EQ(r.end.reason, "The Domain Manager's certificate is not signed by the configured CA.");
}

// A manager that takes the token and never sends the list ends the log-in
// with a reason; a cancel ends a log-in at once.
TEST(DdmFlowTest, StalledManagerEndsTheLogInAndACancelEndsItAtOnce)
{
    osim::ddm::Options options = ddm_test::test_options();
    options.https_port = 8443;
    ddm_test::Net net(options);
    ASSERT_TRUE(net.ok());
    setenv("KOU_DDM_CA", net.ca().c_str(), 1);
    osim::ddm::Faults faults;
    // The manager accepts the token but withholds the domain list.
    faults.withhold_domain_list = true;
    net.on_loop([&] { net.ddm().set_faults(faults); });

    Recorder rec;
    const int started = start_engine(&rec);
    const auto last_state = [&] { return rec.statuses.empty() ? -1 : rec.statuses.back().state; };
    updateLibDdmLogIn("127.0.0.1", options.user.c_str(), options.password.c_str());
    // Allows up to 40 s for the engine to give up on the missing list.
    const bool stalled = rec.wait_for([&] { return !rec.ended.empty(); }, 40000ms);
    const int state_after_stall = last_state();

    // Cancelled while it waits for the list.
    updateLibDdmLogIn("127.0.0.1", options.user.c_str(), options.password.c_str());
    bool waiting = false;
    // Polls for up to 400 × 50 ms = 20 s until the manager has accepted a second token; the
    // stalled first log-in accounts for the first.
    for (int i = 0; i < 400 && !waiting; ++i) {
        waiting = stats_of(net).tokens_accepted >= 2;
        std::this_thread::sleep_for(50ms);
    }
    updateLibDdmCancel();
    // The cancel must end the log-in within 3 s and leave the state at 2.
    const bool cancelled = rec.wait_for([&] { return rec.ended.size() >= 2 && last_state() == 2; }, 3000ms);
    std::string out, err;
    stop_engine(&out, &err);

    ASSERT_EQ(started, 1) << out << err;
    ASSERT_TRUE(stalled) << out << err;
    EXPECT_FALSE(rec.ended[0].success);
    EXPECT_EQ(rec.ended[0].reason, "No domain list from the Domain Manager.");
    EXPECT_EQ(state_after_stall, 2);
    EXPECT_NE(std::find(rec.events.begin(), rec.events.end(),
                        "Domain Manager log-in failed: No domain list from the Domain Manager."),
              rec.events.end());
    ASSERT_TRUE(waiting) << out << err;
    ASSERT_TRUE(cancelled) << out << err;
    EXPECT_EQ(rec.ended[1].reason, "Log-in cancelled.");
}

// Each refusal names its own cause, not a neighbour's.
TEST(DdmFlowTest, RefusalsNameTheirCause)
{
    osim::ddm::Options options = ddm_test::test_options();
    options.https_port = 8443;
    ddm_test::Net net(options);
    ASSERT_TRUE(net.ok());
    setenv("KOU_DDM_CA", net.ca().c_str(), 1);
    struct Row {
        const char *what;
        osim::ddm::Faults faults;
        const char *reason;
    };
    // Four value-initialised rows are assigned with default faults and then given the one fault
    // each row tests.
    std::vector<Row> rows(4);
    rows[0] = {"identify answered 500", {}, "The Domain Manager answered with HTTP status 500."};
    rows[0].faults.identify_status = 500;
    rows[1] = {"log-in redirected", {}, "The Domain Manager answered with HTTP status 302."};
    rows[1].faults.login_redirect = true;
    rows[2] = {"frames with another sync word", {}, "The Domain Manager's answer was malformed."};
    // The row text calls this a sync word other than the usual one.
    rows[2].faults.sync = 0x01020304;
    rows[3] = {"a domain list with a count beyond its table", {}, "The Domain Manager's domain list was malformed."};
    rows[3].faults.domain_list = osim::ddm::DomainListFault::COUNT_BEYOND;

    Recorder rec;
    const int started = start_engine(&rec);
    std::vector<Ended> ends;
    for (const Row &row : rows) {
        // Each row's faults are set before its log-in, replacing those of the row before.
        net.on_loop([&] { net.ddm().set_faults(row.faults); });
        const size_t before = rec.ended.size();
        updateLibDdmLogIn("127.0.0.1", options.user.c_str(), options.password.c_str());
        // A missing end is recorded as a success with reason "no end", so both checks below fail
        // for that row.
        if (!rec.wait_for([&] { return rec.ended.size() > before; }))
            ends.push_back({true, "no end", "", "", ""});
        else
            ends.push_back(rec.ended.back());
    }
    std::string out, err;
    stop_engine(&out, &err);
    ASSERT_EQ(started, 1) << out << err;
    for (size_t i = 0; i < rows.size(); ++i) {
        // The row's description appears in every failure message of this iteration.
        SCOPED_TRACE(rows[i].what);
        EXPECT_FALSE(ends[i].success);
        EXPECT_EQ(ends[i].reason, rows[i].reason) << out << err;
    }
}

// A domain renamed mid-session reaches the front ends, though the number of
// domains stays the same.
TEST(DdmFlowTest, ADomainRenamedMidSessionIsReported)
{
    osim::ddm::Options options = ddm_test::test_options();
    options.https_port = 8443;
    ddm_test::Net net(options);
    ASSERT_TRUE(net.ok());
    setenv("KOU_DDM_CA", net.ca().c_str(), 1);
    Recorder rec;
    const int started = start_engine(&rec);
    updateLibDdmLogIn("127.0.0.1", options.user.c_str(), options.password.c_str());
    const bool listed = rec.wait_for([&] { return !rec.lists.empty(); });
    std::vector<osim::ddm::Domain> domains = osim::ddm::default_domains();
    // Renames one domain only, so the list keeps its length and only a name changes.
    domains[1].name = "Studio C";
    net.on_loop([&] { net.ddm().set_domains(domains); });
    const bool renamed = rec.wait_for([&] {
        // The first list ended in "Studio B"; the list reported after the change must end in
        // "Studio C".
        return rec.lists.back() == std::vector<std::string>{"", "Main Stage", "Studio C"};
    });
    std::string out, err;
    stop_engine(&out, &err);
    ASSERT_EQ(started, 1) << out << err;
    ASSERT_TRUE(listed) << out << err;
    EXPECT_TRUE(renamed) << out << err;
}

// Discovery that finds nothing ends after 10 s and is stopped, so the next
// "Autodetected" log-in, with a manager on the network by then, works.
TEST(DdmFlowTest, DiscoveryTimesOutAndTheNextOneWorks)
{
    Recorder rec;
    const int started = start_engine(&rec);
    const auto last_state = [&] { return rec.statuses.empty() ? -1 : rec.statuses.back().state; };
    // A null address makes the engine look for a manager, and none exists on the network yet.
    updateLibDdmLogIn(nullptr, "engineer", "s3cret");
    // 30 s leaves room for the 10 s discovery limit to pass.
    const bool timed_out = rec.wait_for([&] { return !rec.ended.empty(); }, 30000ms);
    // Stopped: idle, not still looking.
    const bool stopped = rec.wait_for([&] { return last_state() == 0; }, 2000ms);

    osim::ddm::Options options = ddm_test::test_options();
    // The manager is created only after the failed discovery, so only the second discovery can
    // find it.
    ddm_test::Net net(options, true, true);
    ASSERT_TRUE(net.ok());
    setenv("KOU_DDM_CA", net.ca().c_str(), 1);
    updateLibDdmLogIn(nullptr, options.user.c_str(), options.password.c_str());
    // The second discovery must reach state 6 within 30 s.
    const bool connected = rec.wait_for([&] { return last_state() == 6; }, 30000ms);
    std::string out, err;
    stop_engine(&out, &err);
    ASSERT_EQ(started, 1) << out << err;
    ASSERT_TRUE(timed_out) << out << err;
    EXPECT_EQ(rec.ended[0].reason, "No Domain Manager found on the network.");
    EXPECT_NE(out.find("Timed out discovering ddm"), std::string::npos) << out;
    EXPECT_TRUE(stopped) << out << err;
    EXPECT_TRUE(connected) << out << err;
}

} // namespace
