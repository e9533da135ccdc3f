// The engine's use of its ConMon client against the simulated local server and
// racks: set-up, the send rule, and the dispatch of monitoring messages. The
// test thread plays the engine thread; the simulator runs on a thread of its
// own.
#include "engine/engine_internal.h"
#include "engine/updatelib.h"
#include "engine/vendor_commands.h"
#include "sim/conmon_server.h"
#include "sim/racks/rack_sim.h"
#include "tests/engine/conmon_sim_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <ostream>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// g_lock guards only g_events, which on_event fills and has_event searches; g_reports is filled by
// the other callbacks and read or cleared by the test bodies between run-loop calls.
std::mutex g_lock;
std::vector<std::string> g_events;
std::vector<std::string> g_reports;

// Each event line is stored whole, trailing newline included, so has_event must be given the exact
// text, such as "Client State: 2\n".
void on_event(const char *line)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_events.emplace_back(line);
}

// Formats "version <device> major.minor.box"; a rack answering 1, 4, 0 gives "version Aster-1
// 1.4.0".
void on_version(const char *device, uint8_t major, uint8_t minor, uint8_t box)
{
    g_reports.push_back(std::string("version ") + device + " " + std::to_string(major) + "." +
                        std::to_string(minor) + "." + std::to_string(box));
}

// The uint32_t argument is ignored and the gain is printed as four hex digits, so preamp 5, gain
// 0x9000, pad 0, phantom 1 read "status Aster-1 5 9000 0 1".
void on_status(const char *device, uint8_t preamp, uint32_t, uint16_t gain, uint8_t pad, uint8_t phantom)
{
    char line[80];
    snprintf(line, sizeof line, "status %s %u %04x %u %u", device, preamp, gain, pad, phantom);
    g_reports.emplace_back(line);
}

void on_removed(const char *device) { g_reports.push_back(std::string("removed ") + device); }

// Every test starts with empty g_events and g_reports and all four callbacks installed; teardown
// clears the callbacks again so a later test's engine calls none of these.
class EngineConmon : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_events.clear();
        g_reports.clear();
        updateLibSetEventCallback(on_event);
        updateLibSetFirmwareVersionCallback(on_version);
        updateLibSetMicPreStatusCallback(on_status);
        updateLibSetDeviceRemovedCallback(on_removed);
    }
    void TearDown() override
    {
        // m_up is set only after engine_set_up succeeded, so a failed start skips the tear-down of
        // an engine that never came up.
        if (m_up)
            engine_tear_down();
        m_sim.stop();
        updateLibSetEventCallback(nullptr);
        updateLibSetFirmwareVersionCallback(nullptr);
        updateLibSetMicPreStatusCallback(nullptr);
        updateLibSetDeviceRemovedCallback(nullptr);
    }
    // The simulator starts first because its ephemeral port is only known once it runs, and the
    // engine must be given that port before engine_set_up.
    void start()
    {
        ASSERT_TRUE(m_sim.start());
        engine_set_service_ports(1, m_sim.port());  // no ConMon Manager on port 1
        ASSERT_TRUE(engine_set_up());
        m_up = true;
    }
    // The rack as an active slot of the device table, subscribed.
    void activate_rack()
    {
        // Fills slot 0 of the device table by hand, the 8-byte id copied from the simulated rack
        // so messages from it match this slot, then subscribes by the same name.
        DeviceSlot *slot = device_slot(0);
        std::strcpy(slot->name, "Aster-1");
        std::memcpy(slot->device_id, m_sim.rack_id(), 8);
        slot->active = 1;
        ASSERT_EQ(engine_subscribe("Aster-1"), AUD_SUCCESS);
    }
    // Compares whole lines, not substrings, so an event that only starts with the given text does
    // not count.
    bool has_event(const std::string &line)
    {
        std::lock_guard<std::mutex> guard(g_lock);
        for (const std::string &e : g_events)
            if (e == line)
                return true;
        return false;
    }
    ConmonSimThread m_sim;
    bool m_up = false;
};

// has_event does not check order; these only show that each step of set-up logged its line at some
// point.
TEST_F(EngineConmon, SetUpConnectsRegistersAndSubscribes)
{
    start();
    EXPECT_TRUE(has_event("SetupConmonClient...\n"));
    EXPECT_TRUE(has_event("conmon_client_connect...\n"));
    EXPECT_TRUE(has_event("Client State: 2\n"));
    EXPECT_TRUE(has_event("Conmon num_networks: 1\n"));
    EXPECT_FALSE(has_event("Error Registering for RX status messages: "));
    // The standing subscription reached the server ...
    EXPECT_TRUE(engine_run_loop_until(
        [this] {
            bool subscribed = false;
            m_sim.run([&](osim_conmon_t *server, osim_rack_t *) {
                subscribed = osim_conmon_is_subscribed(server, 2, "localhost");
            });
            return subscribed;
        },
        2000000));
    // ... and both registrations did: the PC's own status messages arrive.
    const uint8_t body[] = {0x00, 0x04, 0x00, 0x00, 7, 8, 9};
    // delivered counts the clients the server handed the message to; 1 shows the engine's client
    // got a vendor message (type 0xFFFF) on channel type 2 with no device named.
    int delivered = 0;
    m_sim.run([&](osim_conmon_t *server, osim_rack_t *) {
        static const uint8_t korvel[8] = {'K', 'o', 'r', 'v', 'e', 'l', 0, 0};
        osim_emit_t msg{};
        msg.channel_type = 2;
        msg.msg_type = 0xFFFF;
        msg.vendor_id = korvel;
        msg.body = body;
        msg.body_len = sizeof body;
        (void)osim_conmon_emit(server, &msg, &delivered);
    });
    EXPECT_EQ(delivered, 1);
}

// The simulated rack answers the version question with 1.4.0; the second half has the rack report
// a control change, which must come out as one status line.
TEST_F(EngineConmon, RackRepliesReachTheReports)
{
    start();
    activate_rack();
    ASSERT_EQ(engine_send_get_version("Aster-1"), AUD_SUCCESS);
    EXPECT_TRUE(engine_run_loop_until([] { return !g_reports.empty(); }, 2000000));
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0], "version Aster-1 1.4.0");

    g_reports.clear();
    m_sim.run([](osim_conmon_t *, osim_rack_t *rack) { (void)osim_rack_turn_control(rack, 5, 0x9000, 2); });
    EXPECT_TRUE(engine_run_loop_until([] { return !g_reports.empty(); }, 2000000));
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports[0], "status Aster-1 5 9000 0 1");
}

// With responses dropped, no request slot is freed, so after engine_request_capacity() sends the
// next one can only fail with AUD_ERR_NOBUFS.
TEST_F(EngineConmon, SendRuleGivesUpAfter33NobufsAttempts)
{
    start();
    m_sim.run([](osim_conmon_t *server, osim_rack_t *) {
        osim_conmon_faults_t drop{};
        drop.drop_responses = true;  // every request keeps its slot
        osim_conmon_set_faults(server, &drop);
    });
    // vendor_payload_get_ver writes the version request into payload and returns its length n,
    // used for every send below.
    uint8_t payload[4];
    const size_t n = vendor_payload_get_ver(payload, sizeof payload);
    for (int i = 0; i < engine_request_capacity(); ++i)
        ASSERT_EQ(engine_send_vendor_message("Aster-1", payload, n, nullptr), AUD_SUCCESS) << i;
    testing::internal::CaptureStdout();
    const aud_error_t e = engine_send_vendor_message("Aster-1", payload, n, nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(e, AUD_ERR_NOBUFS);
    // The error line is counted by searching from one past each match; 33 lines means one first
    // try plus 32 retries, the counter printed from 32 down to 0 and never below.
    size_t lines = 0;
    for (size_t at = out.find("ERROR: Sending message failed: "); at != std::string::npos;
         at = out.find("ERROR: Sending message failed: ", at + 1))
        ++lines;
    EXPECT_EQ(lines, 33u);
    EXPECT_NE(out.find("(32 retries)\r\n"), std::string::npos);
    EXPECT_NE(out.rfind("(0 retries)\r\n"), std::string::npos);
    EXPECT_EQ(out.find("(-1 retries)"), std::string::npos);
}

// A 1449-byte payload fails with AUD_ERR_TRUNCATED; the rule reports the first attempt, "(32
// retries)", and the missing "(31 retries)" shows it made no second one.
TEST_F(EngineConmon, SendRuleReturnsOtherErrorsAfterOneAttempt)
{
    start();
    std::vector<uint8_t> too_long(1449, 0);
    testing::internal::CaptureStdout();
    const aud_error_t e = engine_send_vendor_message("Aster-1", too_long.data(), too_long.size(), nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(e, AUD_ERR_TRUNCATED);
    EXPECT_NE(out.find("(32 retries)\r\n"), std::string::npos);
    EXPECT_EQ(out.find("(31 retries)"), std::string::npos);
}

// A status or vendor message as a device (or the PC, device null) sends it.
struct MonitoringCase {
    // Shown by PrintTo as the case's name in failure messages.
    const char *what;
    const char *device;  // null: the PC itself (device id all zero)
    // Whether the message carries the sender's device name; an unnamed message from a device is
    // relayed only through a silent subscription.
    bool named;
    bool vendor;         // the maker's vendor id, else the network's own
    std::vector<uint8_t> body;
    // The exact report lines expected; empty means none, which the test checks with a later marker
    // reply.
    std::vector<std::string> reports;
};

void PrintTo(const MonitoringCase &c, std::ostream *os) { *os << c.what; }

// A status body: version, type, record count and records with their flag words.
std::vector<uint8_t> status_body(uint16_t type, std::vector<uint16_t> record_flags)
{
    // Builds a 12-byte header, type big-endian at bytes 2 and 3, record count big-endian at 8 and
    // 9, then 28-byte records with flags big-endian at bytes 4 and 5; two records give 12 + 56 =
    // 68 bytes.
    std::vector<uint8_t> b(12, 0);
    b[0] = 0x06;
    b[1] = 0x01;
    b[2] = uint8_t(type >> 8);
    b[3] = uint8_t(type);
    b[8] = uint8_t(record_flags.size() >> 8);
    b[9] = uint8_t(record_flags.size());
    for (uint16_t flags : record_flags) {
        std::vector<uint8_t> record(28, 0);
        record[4] = uint8_t(flags >> 8);
        record[5] = uint8_t(flags);
        b.insert(b.end(), record.begin(), record.end());
    }
    return b;
}

class EngineMonitoring : public EngineConmon, public ::testing::WithParamInterface<MonitoringCase> {};

TEST_P(EngineMonitoring, ActsOnlyOnWhatTheMessageSays)
{
    const MonitoringCase &c = GetParam();
    start();
    activate_rack();
    g_reports.clear();
    static const uint8_t korvel[8] = {'K', 'o', 'r', 'v', 'e', 'l', 0, 0};
    int delivered = 0;
    m_sim.run([&c, &delivered](osim_conmon_t *server, osim_rack_t *) {
        static const uint8_t netaudio[8] = {'N', 'e', 't', 'A', 'u', 'd', 'i', 'o'};
        // A rack the client never subscribed to still reaches it when the
        // server relays its messages.
        if (c.device && !c.named)
            (void)osim_conmon_subscribe_silently(server, 2, c.device);
        osim_emit_t msg{};
        msg.device_name = c.device;
        msg.channel_type = 2;
        msg.named = c.named;
        msg.seqnum = 7;
        // Vendor messages go as type 0xFFFF with the Korvel vendor id; status messages as 0x0001
        // with the NetAudio one.
        msg.msg_type = c.vendor ? 0xFFFF : 0x0001;
        msg.vendor_id = c.vendor ? korvel : netaudio;
        msg.body = c.body.data();
        msg.body_len = uint16_t(c.body.size());
        (void)osim_conmon_emit(server, &msg, &delivered);
    });
    ASSERT_EQ(delivered, 1) << "the message must reach the engine for the row to say anything";
    std::vector<std::string> expected = c.reports;
    if (expected.empty()) {
        // A reply from the rack sent after the message: once it is reported,
        // the message before it was handled (one server, one socket, in order).
        static const uint8_t marker[] = {0x00, 0x04, 0x00, 0x00, 9, 9, 9};
        m_sim.run([](osim_conmon_t *server, osim_rack_t *) {
            osim_emit_t msg{};
            msg.device_name = "Aster-1";
            msg.channel_type = 2;
            msg.named = true;
            msg.msg_type = 0xFFFF;
            msg.vendor_id = korvel;
            msg.body = marker;
            msg.body_len = sizeof marker;
            (void)osim_conmon_emit(server, &msg, nullptr);
        });
        expected = {"version Aster-1 9.9.9"};
    }
    // The wait ends once enough lines arrived; the exact comparison then fails on any extra line,
    // such as a "removed Aster-1" before the marker.
    engine_run_loop_until([&expected] { return g_reports.size() >= expected.size(); }, 2000000);
    EXPECT_EQ(g_reports, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, EngineMonitoring,
    ::testing::Values(
        MonitoringCase{"vendor reply whose bytes read as status type 0x0011", "Aster-1", true, true,
                       {0x00, 0x04, 0x00, 0x11, 3, 2, 1}, {"version Aster-1 3.2.1"}},
        MonitoringCase{"records without a set flag from the PC close every device", nullptr, false,
                       false, status_body(0x0011, {0x0000, 0x0002}), {"removed Aster-1"}},
        MonitoringCase{"no records from the PC close every device", nullptr, false, false,
                       status_body(0x0011, {}), {"removed Aster-1"}},
        MonitoringCase{"a record with bit 0 set keeps the devices", nullptr, false, false,
                       status_body(0x0011, {0x0000, 0x0001}), {}},
        MonitoringCase{"0x0011 from a rack never closes devices", "Aster-1", true, false,
                       status_body(0x0011, {}), {}},
        MonitoringCase{"0x0103 from a named rack closes it", "Aster-1", true, false,
                       status_body(0x0103, {}), {"removed Aster-1"}},
        MonitoringCase{"0x0103 from a sender without a name is ignored", "Birch-9", false, false,
                       status_body(0x0103, {}), {}},
        MonitoringCase{"a status body too short for its type is ignored", nullptr, false, false,
                       {0x06, 0x01, 0x00}, {}},
        MonitoringCase{"0x0011 too short for its record count keeps the devices", nullptr, false, false,
                       {0x06, 0x01, 0x00, 0x11, 0, 0, 0, 0, 0}, {}},
        MonitoringCase{"0x0011 whose records are cut short keeps the devices", nullptr, false, false,
                       [] {
                           // Two records make 68 bytes; cutting 10 leaves 58, so the second record
                           // has 18 of its 28 bytes.
                           std::vector<uint8_t> b = status_body(0x0011, {0x0000, 0x0000});
                           b.resize(b.size() - 10);
                           return b;
                       }(),
                       {}}),
    [](const ::testing::TestParamInfo<MonitoringCase> &info) { return "case" + std::to_string(info.index); });

TEST_F(EngineConmon, SendRuleKeepsItsDestinationWhenTheDeviceClosesDuringAPause)
{
    start();
    activate_rack();
    // Held responses keep every request slot taken until release_held runs, so the last send below
    // must pause and retry.
    m_sim.run([](osim_conmon_t *server, osim_rack_t *) {
        osim_conmon_faults_t hold{};
        hold.hold_responses = true;
        osim_conmon_set_faults(server, &hold);
    });
    uint8_t payload[4];
    const size_t n = vendor_payload_get_ver(payload, sizeof payload);
    for (int i = 0; i < engine_request_capacity(); ++i)
        ASSERT_EQ(engine_send_vendor_message("Aster-1", payload, n, nullptr), AUD_SUCCESS) << i;
    // The rack says it is gone; the engine reads that during its first pause
    // and clears the slot's name. The held answers free the request slots later.
    m_sim.run([](osim_conmon_t *server, osim_rack_t *) {
        static const uint8_t netaudio[8] = {'N', 'e', 't', 'A', 'u', 'd', 'i', 'o'};
        const std::vector<uint8_t> gone = status_body(0x0103, {});
        osim_emit_t msg{};
        msg.device_name = "Aster-1";
        msg.channel_type = 2;
        msg.named = true;
        msg.msg_type = 0x0001;
        msg.vendor_id = netaudio;
        msg.body = gone.data();
        msg.body_len = uint16_t(gone.size());
        (void)osim_conmon_emit(server, &msg, nullptr);
    });
    // Runs 250 ms later, while the send on the test thread is pausing between attempts; it clears
    // the faults with a zeroed struct and lets the held answers through, freeing slots.
    std::thread release([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        m_sim.run([](osim_conmon_t *server, osim_rack_t *) {
            osim_conmon_set_faults(server, &(const osim_conmon_faults_t &)osim_conmon_faults_t{});
            (void)osim_conmon_release_held(server, false);
        });
    });
    testing::internal::CaptureStdout();
    // The name passed is slot 0's own buffer, which the engine clears during the pause; the test
    // expects the send still to reach "Aster-1", as last_destination shows.
    const aud_error_t e = engine_send_vendor_message(device_slot(0)->name, payload, n, nullptr);
    (void)testing::internal::GetCapturedStdout();
    release.join();
    EXPECT_EQ(e, AUD_SUCCESS);
    // Exactly one removal shows the 0x0103 message was handled during the pauses and only once.
    ASSERT_EQ(std::count(g_reports.begin(), g_reports.end(), "removed Aster-1"), 1)
        << "the close happened during the pauses";
    osim_conmon_stats_t stats;
    m_sim.run([&stats](osim_conmon_t *server, osim_rack_t *) { osim_conmon_get_stats(server, &stats); });
    EXPECT_EQ(stats.control_messages, 11u);
    EXPECT_STREQ(stats.last_destination, "Aster-1");
}

// The answer completes a subscription made inside an event-loop pass (as
// routing activations are); only a missing answer is reported, a second later.
struct InPassCase {
    const char *what;
    bool answered;
};

void PrintTo(const InPassCase &c, std::ostream *os) { *os << c.what; }

class SubscribeInPass : public EngineConmon, public ::testing::WithParamInterface<InPassCase> {};

// Globals because the timer callback is a captureless lambda; AUD_ERR_SYSTEM marks that the
// callback has not yet run.
aud_error_t g_in_pass_result = AUD_ERR_SYSTEM;
std::string g_in_pass_output;

TEST_P(SubscribeInPass, WaitsForTheAnswerInsteadOfTimingOutAtOnce)
{
    const InPassCase &c = GetParam();
    start();
    if (!c.answered)
        m_sim.run([](osim_conmon_t *server, osim_rack_t *) {
            osim_conmon_faults_t hold{};
            hold.hold_responses = true;
            osim_conmon_set_faults(server, &hold);
        });
    g_in_pass_result = AUD_ERR_SYSTEM;
    g_in_pass_output = "x";
    testing::internal::CaptureStdout();
    // A zero delay makes the callback run in the next loop pass, so engine_subscribe is called
    // from inside a pass.
    const aud_utime_t now{0, 0};
    ASSERT_EQ(aud_runloop_call_after(
                  engine_runloop(), &now,
                  [](aud_timer_t *, void *) {
                      g_in_pass_result = engine_subscribe("Birch-9");
                      g_in_pass_output = "";
                  },
                  nullptr),
              AUD_SUCCESS);
    ASSERT_TRUE(engine_run_loop_until([] { return g_in_pass_result != AUD_ERR_SYSTEM; }, 2000000));
    // Nothing is reported at once; a second and a half covers the wait.
    engine_run_loop_until([] { return false; }, 1500000);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_in_pass_result, AUD_SUCCESS);
    // An answered subscription prints nothing; an unanswered one prints exactly "Timeout\r\n" once
    // the wait ends, and either way the call returned AUD_SUCCESS.
    EXPECT_EQ(out, c.answered ? "" : "Timeout\r\n") << c.what;
    bool subscribed = false;
    // In both cases the server holds the subscription; holding responses only keeps the answer
    // back.
    m_sim.run([&subscribed](osim_conmon_t *server, osim_rack_t *) {
        subscribed = osim_conmon_is_subscribed(server, 2, "Birch-9");
    });
    EXPECT_TRUE(subscribed);
}

INSTANTIATE_TEST_SUITE_P(Engine, SubscribeInPass,
                         ::testing::Values(InPassCase{"answered", true}, InPassCase{"never answered", false}),
                         [](const ::testing::TestParamInfo<InPassCase> &info) {
                             return info.param.answered ? std::string("answered") : std::string("unanswered");
                         });

// A local server that restarted is noticed by the service check; once the
// engine is connected again the server holds its registrations, the standing
// subscription and the subscriptions of the active racks.
TEST_F(EngineConmon, RestartedServerGetsTheRacksSubscriptionsAgain)
{
    start();
    activate_rack();
    ASSERT_TRUE(m_sim.subscribed("Aster-1"));
    // The restarted server forgets its clients, so the rack's subscription is gone until the
    // engine notices and sets up again.
    ASSERT_TRUE(m_sim.restart());
    ASSERT_FALSE(m_sim.subscribed("Aster-1"));
    // The checks run every 2 s in the main loop; here as often as the loop allows.
    EXPECT_TRUE(engine_run_loop_until(
        [this] {
            // Calls the service check on every pass, up to 10 s, until the standing "localhost"
            // subscription and the rack's are both back.
            engine_conmon_service_check();
            return m_sim.subscribed("localhost") && m_sim.subscribed("Aster-1");
        },
        10000000));
    EXPECT_TRUE(has_event("Conmon client connected\n"));
    // The rack's reports reach the engine again.
    g_reports.clear();
    // A fresh control change from the rack must reach the reports through the renewed
    // subscription, here with phantom 0.
    m_sim.run([](osim_conmon_t *, osim_rack_t *rack) { (void)osim_rack_turn_control(rack, 5, 0x9100, 0); });
    EXPECT_TRUE(engine_run_loop_until([] { return !g_reports.empty(); }, 2000000));
    EXPECT_EQ(g_reports, std::vector<std::string>{"status Aster-1 5 9100 0 0"});
}

}  // namespace
