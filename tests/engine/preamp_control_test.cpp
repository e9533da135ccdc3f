// Preamp status and control against the simulated local ConMon server and
// racks: the user's settings leave as CMD_SET_PRE with the preamp's whole
// state, the rack's own changes come back through the update rule, the full
// list is fetched on demand, and a setting whose send fails is taken back to
// the rack's last known state. The test thread plays the engine thread; the
// simulator runs on a thread of its own.
#include "engine/engine_internal.h"
#include "engine/updatelib.h"
#include "engine/vendor_commands.h"
#include "sim/racks/rack_sim.h"
#include "sim/racks/rack_thread.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kWaitUs = 3000000;
// How long to watch for something that must not happen.
constexpr uint64_t kQuietUs = 400000;

std::vector<std::string> g_reports;

void on_status(const char *device, uint8_t preamp, uint32_t type, uint16_t gain, uint8_t pad,
               uint8_t phantom)
{
    char line[96];
    std::snprintf(line, sizeof line, "%s %u type %u gain %04x pad %u phantom %u", device, preamp,
                  type, gain, pad, phantom);
    g_reports.emplace_back(line);
}

// A device that records the vendor payloads it receives and answers none.
struct Recorder {
    std::mutex lock;
    std::vector<std::vector<uint8_t>> payloads;
};

bool record_control(void *user, const osim_control_t *msg, uint8_t *, uint16_t *)
{
    auto *recorder = static_cast<Recorder *>(user);
    std::lock_guard<std::mutex> guard(recorder->lock);
    recorder->payloads.emplace_back(msg->body, msg->body + msg->body_len);
    return false;
}

const uint8_t kRecorderId[8] = {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11};
const uint8_t kGhostId[8] = {0x47, 0x68, 0x6f, 0x73, 0x74, 0, 0, 1};

// The simulated server with one Aster rack and a recording device, on a
// thread of its own.
class SimNetwork {
public:
    ~SimNetwork() { stop(); }
    bool start()
    {
        osim::RackThreadOptions options;
        options.racks.mdns = false;  // the rack is the server's device only
        if (!m_sim.start(options))
            return false;
        bool ok = false;
        m_sim.run([&](osim::RackNetwork &, osim_conmon_t *server) {
            osim_rack_config_t rack;
            osim_rack_config_init(&rack, "Aster-1", "Aster", 1);
            ok = osim_rack_new(server, &rack, &m_rack) == AUD_SUCCESS;
            if (ok)
                osim_rack_set_runloop(m_rack, m_sim.loop());  // for late answers
            ok = ok &&
                 osim_conmon_add_device(server, "Recorder", kRecorderId, 7, record_control, &m_recorder) ==
                     AUD_SUCCESS;
        });
        return ok;
    }
    void stop()
    {
        m_sim.run([this](osim::RackNetwork &, osim_conmon_t *) {
            osim_rack_release(m_rack);
            m_rack = nullptr;
        });
        m_sim.stop();
    }
    // Runs job on the simulator's thread and waits for it.
    void run(std::function<void(osim_conmon_t *, osim_rack_t *)> job)
    {
        m_sim.run([&](osim::RackNetwork &, osim_conmon_t *server) { job(server, m_rack); });
    }
    uint32_t rack_commands(uint8_t command)
    {
        uint32_t n = 0;
        run([&](osim_conmon_t *, osim_rack_t *rack) { n = osim_rack_commands(rack, command); });
        return n;
    }
    // The rack's gain and flags of one preamp.
    std::pair<uint16_t, uint8_t> rack_preamp(uint8_t preamp)
    {
        uint16_t gain = 0;
        uint8_t flags = 0;
        run([&](osim_conmon_t *, osim_rack_t *rack) { (void)osim_rack_preamp(rack, preamp, &gain, &flags); });
        return {gain, flags};
    }
    uint32_t control_messages()
    {
        osim_conmon_stats_t stats{};
        run([&](osim_conmon_t *server, osim_rack_t *) { osim_conmon_get_stats(server, &stats); });
        return stats.control_messages;
    }
    std::vector<std::vector<uint8_t>> recorded()
    {
        std::lock_guard<std::mutex> guard(m_recorder.lock);
        return m_recorder.payloads;
    }
    uint16_t port() const { return m_sim.port(); }
    const uint8_t *rack_id() const { return osim_rack_config(m_rack)->device_id; }

private:
    Recorder m_recorder;  // outlives the simulator's thread, which fills it
    osim::RackThread m_sim;
    osim_rack_t *m_rack = nullptr;
};

class PreampControl : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_reports.clear();
        updateLibSetMicPreStatusCallback(on_status);
        ASSERT_TRUE(m_sim.start());
        engine_set_service_ports(1, m_sim.port());  // no ConMon Manager on port 1
        ASSERT_TRUE(engine_set_up());
        m_up = true;
    }
    void TearDown() override
    {
        if (m_up)
            engine_tear_down();
        m_sim.stop();
        updateLibSetMicPreStatusCallback(nullptr);
    }
    // A device as an active slot of the device table, subscribed when the
    // server knows it.
    DeviceSlot *activate(int index, const char *name, const uint8_t id[8], bool subscribe = true)
    {
        DeviceSlot *slot = device_slot(index);
        std::snprintf(slot->name, sizeof slot->name, "%s", name);
        std::memcpy(slot->device_id, id, 8);
        slot->active = 1;
        if (subscribe) {
            EXPECT_EQ(engine_subscribe(name), AUD_SUCCESS);
        }
        return slot;
    }
    // Queues the request as the window would and lets the engine take it.
    void set_preamp(const char *device, int preamp, uint32_t type, uint16_t gain, uint8_t pad,
                    uint8_t phantom)
    {
        ASSERT_EQ(updateLibSetPreamp(device, preamp, type, gain, pad, phantom), 1);
        while (engine_ring_dispatch_one()) {
        }
    }
    void need_preamps(const char *device)
    {
        ASSERT_EQ(updateLibNeedPreamps(device), 1);
        while (engine_ring_dispatch_one()) {
        }
    }
    static std::string state_text(const PreampState &s)
    {
        char text[48];
        std::snprintf(text, sizeof text, "type %u gain %04x flags %u", s.type, s.gain, s.flags);
        return text;
    }
    bool wait_for(const std::function<bool()> &done, uint64_t limit_us = kWaitUs)
    {
        return engine_run_loop_until(done, limit_us);
    }

    SimNetwork m_sim;
    bool m_up = false;
};

TEST_F(PreampControl, UserSettingSendsThePreampsWholeState)
{
    DeviceSlot *slot = activate(0, "Recorder", kRecorderId);
    slot->preamps[3] = PreampState{84, 0x8000, 0, 0};
    set_preamp("Recorder", 3, 84, 0x9123, 1, 0);
    ASSERT_TRUE(wait_for([&] { return !m_sim.recorded().empty(); }));
    const std::vector<uint8_t> expected = {0x02, 0x01, 0x03, 84, 0x23, 0x91, 0x01, 0x00,
                                           0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(m_sim.recorded().at(0), expected);
    EXPECT_EQ(state_text(slot->preamps[3]), "type 84 gain 9123 flags 1");

    // Only phantom power changes; the whole state goes again.
    set_preamp("Recorder", 3, 84, 0x9123, 1, 9);
    ASSERT_TRUE(wait_for([&] { return m_sim.recorded().size() >= 2; }));
    EXPECT_EQ(m_sim.recorded().at(1)[6], 0x03);
    EXPECT_EQ(m_sim.recorded().at(1)[4], 0x23);
    EXPECT_EQ(m_sim.recorded().at(1)[5], 0x91);
    EXPECT_TRUE(g_reports.empty());
}

TEST_F(PreampControl, RackTakesTheSettingAndItsEchoFiresNoReport)
{
    DeviceSlot *slot = activate(0, "Aster-1", m_sim.rack_id());
    // Preamps 0..7 of the simulated rack are type 80.
    set_preamp("Aster-1", 5, 80, 0xA000, 0, 1);
    ASSERT_TRUE(wait_for([&] { return m_sim.rack_commands(CMD_SET_PRE) == 1; }));
    EXPECT_EQ(m_sim.rack_preamp(5), std::make_pair(uint16_t(0xA000), uint8_t(2)));
    // The rack answers with a preamp report equal to what was set.
    wait_for([] { return false; }, kQuietUs);
    EXPECT_TRUE(g_reports.empty());
    EXPECT_EQ(state_text(slot->preamps[5]), "type 80 gain a000 flags 2");

    // The same setting again sends nothing.
    set_preamp("Aster-1", 5, 80, 0xA000, 0, 1);
    wait_for([] { return false; }, kQuietUs);
    EXPECT_EQ(m_sim.rack_commands(CMD_SET_PRE), 1u);
}

TEST_F(PreampControl, EchoesOfEarlierSettingsDoNotPullTheWindowBack)
{
    // Two positions of a turning knob leave before the rack's echo of the
    // first comes back: neither echo is news to the window.
    DeviceSlot *slot = activate(0, "Aster-1", m_sim.rack_id());
    set_preamp("Aster-1", 2, 80, 0x9000, 0, 0);
    set_preamp("Aster-1", 2, 80, 0x9100, 0, 0);
    set_preamp("Aster-1", 2, 80, 0x9200, 0, 0);
    ASSERT_TRUE(wait_for([&] { return m_sim.rack_commands(CMD_SET_PRE) == 3; }));
    wait_for([] { return false; }, kQuietUs);
    EXPECT_TRUE(g_reports.empty()) << (g_reports.empty() ? "" : g_reports.front() + " ... " + g_reports.back() + " (" + std::to_string(g_reports.size()) + ")");
    EXPECT_EQ(state_text(slot->preamps[2]), "type 80 gain 9200 flags 0");

    // The hand goes back to the first position while the echoes are on
    // their way: it is sent, not taken as what the rack already has.
    set_preamp("Aster-1", 2, 80, 0x9300, 0, 0);
    set_preamp("Aster-1", 2, 80, 0x9000, 0, 0);
    ASSERT_TRUE(wait_for([&] { return m_sim.rack_commands(CMD_SET_PRE) == 5; }));
    wait_for([] { return false; }, kQuietUs);
    EXPECT_EQ(m_sim.rack_preamp(2), std::make_pair(uint16_t(0x9000), uint8_t(0)));
    EXPECT_EQ(state_text(slot->preamps[2]), "type 80 gain 9000 flags 0");
    EXPECT_TRUE(g_reports.empty()) << (g_reports.empty() ? "" : g_reports.front() + " ... " + g_reports.back() + " (" + std::to_string(g_reports.size()) + ")");

    // A change made on the rack itself still comes through.
    m_sim.run([](osim_conmon_t *, osim_rack_t *rack) { (void)osim_rack_turn_control(rack, 2, 0x9800, 0); });
    ASSERT_TRUE(wait_for([] { return !g_reports.empty(); }));
    EXPECT_EQ(g_reports.at(0), "Aster-1 2 type 80 gain 9800 pad 0 phantom 0");
}

TEST_F(PreampControl, RacksOwnChangeReachesTheWindowOnce)
{
    activate(0, "Aster-1", m_sim.rack_id());
    m_sim.run([](osim_conmon_t *, osim_rack_t *rack) { (void)osim_rack_turn_control(rack, 6, 0x9400, 1); });
    ASSERT_TRUE(wait_for([] { return !g_reports.empty(); }));
    EXPECT_EQ(g_reports.at(0), "Aster-1 6 type 80 gain 9400 pad 1 phantom 0");
    // The same report again changes nothing; another value is reported.
    m_sim.run([](osim_conmon_t *, osim_rack_t *rack) { (void)osim_rack_turn_control(rack, 6, 0x9400, 1); });
    m_sim.run([](osim_conmon_t *, osim_rack_t *rack) { (void)osim_rack_turn_control(rack, 6, 0x9400, 3); });
    ASSERT_TRUE(wait_for([] { return g_reports.size() >= 2; }));
    wait_for([] { return false; }, kQuietUs);
    ASSERT_EQ(g_reports.size(), 2u);
    EXPECT_EQ(g_reports.at(1), "Aster-1 6 type 80 gain 9400 pad 1 phantom 1");
}

TEST_F(PreampControl, FullListIsFetchedOnceOnDemand)
{
    DeviceSlot *slot = activate(0, "Aster-1", m_sim.rack_id());
    m_sim.run([](osim_conmon_t *, osim_rack_t *rack) { (void)osim_rack_turn_control(rack, 9, 0x9900, 2); });
    ASSERT_TRUE(wait_for([] { return !g_reports.empty(); }));
    g_reports.clear();

    need_preamps("Aster-1");
    ASSERT_TRUE(wait_for([&] { return slot->preamps_complete != 0; }));
    EXPECT_EQ(slot->preamps_wanted, 1);
    EXPECT_EQ(m_sim.rack_commands(CMD_GET_ALLPRE), 1u);
    // Every preamp but the one already known differs from the empty state.
    EXPECT_EQ(g_reports.size(), 15u);
    EXPECT_EQ(state_text(slot->preamps[9]), "type 84 gain 9900 flags 2");
    EXPECT_EQ(state_text(slot->preamps[0]), "type 80 gain 8500 flags 0");

    // Complete: asking again sends nothing.
    need_preamps("Aster-1");
    wait_for([] { return false; }, kQuietUs);
    EXPECT_EQ(m_sim.rack_commands(CMD_GET_ALLPRE), 1u);
}

TEST_F(PreampControl, NoFetchWhileAFirmwareUpdateRuns)
{
    DeviceSlot *slot = activate(0, "Aster-1", m_sim.rack_id());
    slot->firmware_update = 1;
    need_preamps("Aster-1");
    wait_for([] { return false; }, kQuietUs);
    EXPECT_EQ(m_sim.rack_commands(CMD_GET_ALLPRE), 0u);
    EXPECT_EQ(slot->preamps_wanted, 0);
}

TEST_F(PreampControl, FailedAnswerKeepsTheRacksLastKnownState)
{
    // The rack has left the server; its slot is still in the table.
    DeviceSlot *slot = activate(1, "Ghost", kGhostId, false);
    slot->preamps[3] = PreampState{84, 0x8800, 2, 0};
    const uint32_t before = m_sim.control_messages();
    set_preamp("Ghost", 3, 84, 0x9100, 1, 1);
    ASSERT_TRUE(wait_for([] { return !g_reports.empty(); }));
    EXPECT_EQ(m_sim.control_messages(), before + 1);
    // The window is told what the rack still has.
    EXPECT_EQ(g_reports.at(0), "Ghost 3 type 84 gain 8800 pad 0 phantom 1");
    EXPECT_EQ(state_text(slot->preamps[3]), "type 84 gain 8800 flags 2");

    // The same setting asked again is sent again, not taken as done.
    set_preamp("Ghost", 3, 84, 0x9100, 1, 1);
    ASSERT_TRUE(wait_for([] { return g_reports.size() >= 2; }));
    EXPECT_EQ(m_sim.control_messages(), before + 2);
}

TEST_F(PreampControl, FailedSettingFallsBackToTheOneDeliveredBefore)
{
    // The first setting is delivered (this device never echoes); the next
    // one fails: the window goes back to the first, which the rack has.
    DeviceSlot *slot = activate(0, "Recorder", kRecorderId);
    slot->preamps[1] = PreampState{84, 0x8000, 0, 0};
    set_preamp("Recorder", 1, 84, 0x8800, 0, 1);
    ASSERT_TRUE(wait_for([&] { return m_sim.recorded().size() == 1; }));
    wait_for([] { return false; }, 100000);  // its answer comes back
    m_sim.run([](osim_conmon_t *server, osim_rack_t *) {
        osim_conmon_faults_t fail{};
        fail.fail_opcode = 0x0400;  // send message
        fail.fail_status = 13;      // not found
        osim_conmon_set_faults(server, &fail);
    });
    set_preamp("Recorder", 1, 84, 0x9000, 1, 1);
    ASSERT_TRUE(wait_for([] { return !g_reports.empty(); }));
    EXPECT_EQ(g_reports.at(0), "Recorder 1 type 84 gain 8800 pad 0 phantom 1");
    EXPECT_EQ(state_text(slot->preamps[1]), "type 84 gain 8800 flags 2");
}

// Two positions of a knob both fail: the second was sent over the first, so
// when the first fails the second must fall back past it, to what the rack
// had before either. Whichever answer comes first, the window ends there.
TEST_F(PreampControl, TwoFailedSettingsFallBackToWhatTheRackHadBeforeBoth)
{
    for (const bool newest_first : {false, true}) {
        SCOPED_TRACE(newest_first ? "newest answer first" : "oldest answer first");
        g_reports.clear();
        DeviceSlot *slot = activate(0, "Recorder", kRecorderId, false);
        slot->preamps[1] = PreampState{84, 0x8000, 0, 0};
        m_sim.run([](osim_conmon_t *server, osim_rack_t *) {
            osim_conmon_faults_t fail{};
            fail.fail_opcode = 0x0400;  // send message
            fail.fail_status = 13;      // not found
            fail.hold_responses = true;
            osim_conmon_set_faults(server, &fail);
        });
        const uint32_t before = m_sim.control_messages();
        set_preamp("Recorder", 1, 84, 0x8800, 0, 0);
        set_preamp("Recorder", 1, 84, 0x9000, 0, 0);
        ASSERT_TRUE(wait_for([&] { return m_sim.control_messages() == before + 2; }));
        int released = 0;
        m_sim.run([&](osim_conmon_t *server, osim_rack_t *) {
            osim_conmon_faults_t none{};
            osim_conmon_set_faults(server, &none);
            released = osim_conmon_release_held(server, newest_first);
        });
        ASSERT_EQ(released, 2);
        wait_for([] { return false; }, kQuietUs);
        ASSERT_FALSE(g_reports.empty());
        EXPECT_EQ(g_reports.back(), "Recorder 1 type 84 gain 8000 pad 0 phantom 0");
        EXPECT_EQ(state_text(slot->preamps[1]), "type 84 gain 8000 flags 0");
    }
}

// A rack whose echo takes a second: the knob is turned on before the echo
// of its last position is back. That late echo is no news; taken as a change
// on the rack it would pull the knob back for a moment.
TEST_F(PreampControl, ALateEchoDoesNotPullATurningKnobBack)
{
    m_sim.run([](osim_conmon_t *, osim_rack_t *rack) {
        osim_rack_update_faults_t slow{};
        slow.answer_delay_ms = 1000;
        ASSERT_EQ(osim_rack_set_update_faults(rack, &slow), AUD_SUCCESS);
    });
    DeviceSlot *slot = activate(0, "Aster-1", m_sim.rack_id());
    set_preamp("Aster-1", 2, 80, 0x9000, 0, 0);
    wait_for([] { return false; }, 500000);
    set_preamp("Aster-1", 2, 80, 0x9100, 0, 0);
    // Both echoes are back.
    wait_for([] { return false; }, 2000000);
    EXPECT_EQ(m_sim.rack_preamp(2), std::make_pair(uint16_t(0x9100), uint8_t(0)));
    EXPECT_TRUE(g_reports.empty()) << (g_reports.empty() ? "" : g_reports.front());
    EXPECT_EQ(state_text(slot->preamps[2]), "type 80 gain 9100 flags 0");
}

TEST_F(PreampControl, UnansweredSendIsTakenBackWhenItTimesOut)
{
    // Nobody answers: the client gives the message its delivery time and the
    // answer's time, then completes it as timed out.
    DeviceSlot *slot = activate(1, "Ghost", kGhostId, false);
    slot->preamps[0] = PreampState{7, 0x7000, 0, 0};
    m_sim.run([](osim_conmon_t *server, osim_rack_t *) {
        osim_conmon_faults_t drop{};
        drop.drop_responses = true;
        osim_conmon_set_faults(server, &drop);
    });
    set_preamp("Ghost", 0, 7, 0x7100, 0, 0);
    EXPECT_EQ(state_text(slot->preamps[0]), "type 7 gain 7100 flags 0");
    ASSERT_TRUE(wait_for([] { return !g_reports.empty(); }, 20000000));
    EXPECT_EQ(g_reports.at(0), "Ghost 0 type 7 gain 7000 pad 0 phantom 0");
    EXPECT_EQ(state_text(slot->preamps[0]), "type 7 gain 7000 flags 0");
}

TEST_F(PreampControl, SendThatCannotLeaveKeepsTheRacksLastKnownState)
{
    DeviceSlot *slot = activate(0, "Aster-1", m_sim.rack_id());
    slot->preamps[2] = PreampState{80, 0x9000, 0, 0};
    m_sim.run([](osim_conmon_t *server, osim_rack_t *) {
        osim_conmon_faults_t drop{};
        drop.drop_responses = true;  // every request keeps its slot
        osim_conmon_set_faults(server, &drop);
    });
    uint8_t payload[4];
    const size_t n = vendor_payload_get_ver(payload, sizeof payload);
    for (int i = 0; i < engine_request_capacity(); ++i)
        ASSERT_EQ(engine_send_vendor_message("Aster-1", payload, n, nullptr), AUD_SUCCESS) << i;

    set_preamp("Aster-1", 2, 80, 0xA000, 1, 0);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_EQ(g_reports.at(0), "Aster-1 2 type 80 gain 9000 pad 0 phantom 0");
    EXPECT_EQ(state_text(slot->preamps[2]), "type 80 gain 9000 flags 0");
    EXPECT_EQ(m_sim.rack_commands(CMD_SET_PRE), 0u);
}

TEST_F(PreampControl, FailedAnswerAfterTheRackReportedTheSettingKeepsIt)
{
    // The rack takes the setting and reports it, but the server's answer
    // says the send failed: the rack's report wins.
    DeviceSlot *slot = activate(0, "Aster-1", m_sim.rack_id());
    m_sim.run([](osim_conmon_t *server, osim_rack_t *) {
        osim_conmon_faults_t fail{};
        fail.fail_opcode = 0x0400;  // send message
        fail.fail_status = 13;      // not found
        osim_conmon_set_faults(server, &fail);
    });
    set_preamp("Aster-1", 4, 80, 0xB000, 0, 1);
    ASSERT_TRUE(wait_for([&] { return m_sim.rack_commands(CMD_SET_PRE) == 1; }));
    wait_for([] { return false; }, kQuietUs);
    EXPECT_EQ(state_text(slot->preamps[4]), "type 80 gain b000 flags 2");
    EXPECT_EQ(m_sim.rack_preamp(4), std::make_pair(uint16_t(0xB000), uint8_t(2)));
    // Whatever order report and answer came in, the window ends at the
    // rack's value.
    if (!g_reports.empty()) {
        EXPECT_EQ(g_reports.back(), "Aster-1 4 type 80 gain b000 pad 0 phantom 1");
    }
}

TEST_F(PreampControl, SettingsForDevicesOrPreampsNotThereAreDropped)
{
    activate(0, "Aster-1", m_sim.rack_id());
    const uint32_t before = m_sim.control_messages();
    set_preamp("Nobody", 1, 84, 0x9000, 0, 0);
    set_preamp("Aster-1", 64, 84, 0x9000, 0, 0);
    set_preamp("Aster-1", -1, 84, 0x9000, 0, 0);
    wait_for([] { return false; }, kQuietUs);
    EXPECT_EQ(m_sim.control_messages(), before);
    EXPECT_TRUE(g_reports.empty());
}

}  // namespace
