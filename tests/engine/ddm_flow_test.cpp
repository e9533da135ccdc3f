// The engine's Domain Manager flows against the simulated Domain Manager in
// the test's own network namespace: log in by address, the state and domain
// reports, selecting a domain (its racks reach the device list), log-out;
// and no secret in standard output,
// standard error or the event log while it happens.
#include <algorithm>
#include "engine/updatelib.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "tests/sim/ddm_test_net.h"

namespace {

using namespace std::chrono_literals;

struct Status {
    int state;
    bool has_name;
    std::string name;
    bool has_domain;
    std::string domain;
};

struct Recorder {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Status> statuses;
    std::vector<std::vector<std::string>> lists;
    std::vector<std::string> events;
    std::vector<std::vector<std::string>> devices;

    template <class Pred> bool wait_for(Pred pred, std::chrono::milliseconds limit = 60000ms)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, limit, [&] { return pred(); });
    }
};
Recorder *g_rec = nullptr;

void on_status(int state, const char *name, const char *domain, int)
{
    std::lock_guard<std::mutex> guard(g_rec->lock);
    g_rec->statuses.push_back({state, name != nullptr, name ? name : "", domain != nullptr, domain ? domain : ""});
    g_rec->changed.notify_all();
}

void on_domains(uint32_t count, const char *const *names)
{
    std::lock_guard<std::mutex> guard(g_rec->lock);
    g_rec->lists.emplace_back(names, names + count);
    g_rec->changed.notify_all();
}

void on_device_list(const DeviceReport *first)
{
    std::lock_guard<std::mutex> guard(g_rec->lock);
    std::vector<std::string> names;
    for (const DeviceReport *d = first; d; d = d->next)
        names.push_back(std::string(d->name) + "-" + std::to_string(d->supported));
    g_rec->devices.push_back(names);
    g_rec->changed.notify_all();
}

void on_event(const char *line)
{
    std::lock_guard<std::mutex> guard(g_rec->lock);
    g_rec->events.emplace_back(line);
}

// Starts the engine with every report recorded and its output captured.
int start_engine(Recorder *rec)
{
    g_rec = rec;
    updateLibSetDdmStatusCallback(on_status);
    updateLibSetDdmDomainsCallback(on_domains);
    updateLibSetEventCallback(on_event);
    updateLibSetDeviceListCallback(on_device_list);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    return updateLibStart();
}

void stop_engine(std::string *out, std::string *err)
{
    updateLibStop();
    *out = testing::internal::GetCapturedStdout();
    *err = testing::internal::GetCapturedStderr();
    updateLibSetDdmStatusCallback(nullptr);
    updateLibSetDdmDomainsCallback(nullptr);
    updateLibSetEventCallback(nullptr);
    updateLibSetDeviceListCallback(nullptr);
    g_rec = nullptr;
}

TEST(DdmFlowTest, LogInReportsSelectsAndLogsOutWithoutLeakingSecrets)
{
    const char *password = "p&ss=w+rd%";
    osim::ddm::Options options = ddm_test::test_options();
    options.password = password;
    options.https_port = 8443; // the port the engine's log-in uses
    ddm_test::Net net(options);
    ASSERT_TRUE(net.ok());
    setenv("KOU_DDM_CA", net.ca().c_str(), 1);

    Recorder rec;
    const int started = start_engine(&rec);

    updateLibDdmLogIn("127.0.0.1", "engineer", password);
    const bool connected = rec.wait_for([&] {
        return !rec.statuses.empty() && rec.statuses.back().state == 6 && !rec.lists.empty();
    });
    updateLibDdmSelectDomain("Main Stage");
    const bool selected = rec.wait_for([&] { return !rec.statuses.empty() && rec.statuses.back().domain == "Main Stage"; });
    const bool racks = rec.wait_for([&] {
        return !rec.devices.empty() &&
               rec.devices.back() == std::vector<std::string>{"Stage Left-1", "Stage Right-1"};
    }, 20000ms);
    updateLibDdmLogOut();
    const bool logged_out = rec.wait_for([&] { return !rec.statuses.empty() && rec.statuses.back().state == 2; });
    // Back in the ad hoc network (where the simulated racks do not advertise).
    const bool racks_gone = rec.wait_for([&] { return !rec.devices.empty() && rec.devices.back().empty(); }, 20000ms);
    // A log-in with the wrong password identifies, then ends in state 2 again.
    size_t before = 0;
    {
        std::lock_guard<std::mutex> guard(rec.lock);
        before = rec.statuses.size();
    }
    updateLibDdmLogIn("127.0.0.1", "engineer", "wrong");
    const bool refused = rec.wait_for([&] {
        bool identified = false;
        for (size_t i = before; i < rec.statuses.size(); ++i)
            identified = identified || rec.statuses[i].state == 4 || rec.statuses[i].state == 5;
        return identified && rec.statuses.back().state == 2;
    });
    std::string out, err;
    stop_engine(&out, &err);

    ASSERT_EQ(started, 1) << out << err;
    ASSERT_TRUE(connected) << out << err;
    {
        std::string all;
        for (auto &l : rec.devices) { for (auto &n : l) all += n + ","; all += "|"; }
        EXPECT_TRUE(racks) << all;
    }
    EXPECT_TRUE(selected);
    EXPECT_TRUE(logged_out);
    EXPECT_TRUE(racks_gone);
    EXPECT_TRUE(refused);
    const Status *six = nullptr;
    for (const Status &s : rec.statuses)
        if (s.state == 6 && !six)
            six = &s;
    ASSERT_NE(six, nullptr);
    EXPECT_TRUE(six->has_name);
    EXPECT_EQ(six->name, "127.0.0.1");
    EXPECT_EQ(six->domain, "");
    EXPECT_EQ(rec.lists.front(), (std::vector<std::string>{"", "Main Stage", "Studio B"}));
    // Out of state 6 the texts are not given.
    EXPECT_FALSE(rec.statuses.back().has_name);
    EXPECT_FALSE(rec.statuses.back().has_domain);
    EXPECT_NE(out.find("Server Identity: sha256//"), std::string::npos) << out;
    EXPECT_NE(out.find("Connecting to Domain Manager using credentials provided"), std::string::npos);
    EXPECT_NE(err.find("Request Unauthorised."), std::string::npos) << err;
    for (const std::string &text : {out, err}) {
        EXPECT_EQ(text.find(password), std::string::npos);
        EXPECT_EQ(text.find("authToken"), std::string::npos);
    }
    for (const std::string &line : rec.events)
        EXPECT_EQ(line.find(password), std::string::npos) << line;
    // The window shows only "Disconnected": the reason reaches the event log.
    EXPECT_NE(std::find(rec.events.begin(), rec.events.end(), "Domain Manager log-in failed: Request Unauthorised."),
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
    const auto last_state = [&] { return rec.statuses.empty() ? -1 : rec.statuses.back().state; };
    const auto last_devices = [&] { return rec.devices.empty() ? std::vector<std::string>{} : rec.devices.back(); };

    updateLibDdmLogIn("127.0.0.1", options.user.c_str(), options.password.c_str());
    const bool connected = rec.wait_for([&] { return last_state() == 6 && !rec.lists.empty(); });
    updateLibDdmSelectDomain("Main Stage");
    const bool racks = rec.wait_for([&] { return last_devices() == main_stage; });

    net.on_loop([&] { net.ddm().go_away(); });
    const bool reported = rec.wait_for([&] { return last_state() == 2; });
    const bool racks_left = rec.wait_for([&] { return last_devices().empty(); });

    aud_error_t back = AUD_ERR_FAULT;
    net.on_loop([&] { back = net.ddm().come_back(); });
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

} // namespace
