// The engine's device table beside racks whose routing replies are hostile:
// forged replies from another port, replies that always fail (pages that go
// backwards, names without a terminator, components answered as
// unsupported), racks that resolve and never answer, racks that page one
// entry at a time, and a network full of other makers' devices. Racks stay
// up, nothing is asked again at once, the log keeps within its limit and
// our racks keep their slots. The test thread plays the engine thread, so
// the periodic work runs by hand; the program runs in a private network
// namespace.
#include "engine/engine_internal.h"
#include "engine/updatelib.h"
#include "netaudio/platform/aud_log.h"
#include "netaudio/routing/dr_device.h"
#include "netaudio/routing/dr_devices.h"
#include "sim/racks/rack_thread.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <chrono>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_lock;
std::vector<std::string> g_removed;
std::map<std::string, std::vector<int>> g_name_events;  // preamp indexes, by device

void on_removed(const char *device)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_removed.emplace_back(device);
}

void on_name(const char *device, uint8_t preamp, const char *)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_name_events[device].push_back(preamp);
}

size_t removals(const std::string &name)
{
    std::lock_guard<std::mutex> guard(g_lock);
    return size_t(std::count(g_removed.begin(), g_removed.end(), name));
}

size_t count_lines_with(const std::string &text, const char *needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// The most lines one kind may write in `seconds`: a few per second and a
// count of the rest.
size_t log_limit(double seconds)
{
    return (size_t(seconds) + 2) * (AUD_LOG_REPEATS_PER_SECOND + 1);
}

// CPU time of the calling thread (the engine's here), in seconds.
double thread_cpu_seconds()
{
    rusage usage{};
    (void)getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool active(const char *name)
{
    const DeviceSlot *slot = device_find(name);
    return slot && slot->active && slot->routing && dr_device_get_state(slot->routing) == DR_DEVICE_STATE_ACTIVE;
}

class HostileRouting : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> guard(g_lock);
            g_removed.clear();
            g_name_events.clear();
        }
        ASSERT_TRUE(m_sim.start());
        updateLibSetDeviceRemovedCallback(on_removed);
        updateLibSetMicPreNameCallback(on_name);
        engine_set_service_ports(1, m_sim.port());  // no ConMon Manager here
    }
    void TearDown() override
    {
        if (m_up)
            engine_tear_down();
        updateLibSetDeviceRemovedCallback(nullptr);
        updateLibSetMicPreNameCallback(nullptr);
        m_sim.stop();
    }
    void start_engine()
    {
        ASSERT_TRUE(engine_set_up());
        m_up = true;
    }
    // Runs the event loop for us, with the periodic work the main loop does
    // (device poll every 2 s, response check every second) done by hand.
    void run_for(uint64_t us)
    {
        const uint64_t end = stopwatch_now_us() + us;
        while (stopwatch_now_us() < end) {
            (void)engine_run_loop_until([] { return false; }, std::min<uint64_t>(200000, end - stopwatch_now_us()));
            if (m_poll.read() >= 2000000) {
                device_poll();
                m_poll.restart();
            }
            if (m_response.read() >= 1000000) {
                device_response_check();
                m_response.restart();
            }
        }
    }
    bool run_until(const std::function<bool()> &done, uint64_t limit_us = 20000000)
    {
        return engine_run_loop_until(done, limit_us);
    }
    osim::ArcpResponder *arcp(const char *name)
    {
        osim::ArcpResponder *found = nullptr;
        m_sim.run([&](osim::RackNetwork &racks, osim_conmon_t *) { found = racks.arcp(name); });
        return found;
    }
    uint32_t requests(const char *rack, uint16_t opcode)
    {
        uint32_t n = 0;
        m_sim.run([&](osim::RackNetwork &racks, osim_conmon_t *) { n = racks.arcp(rack)->requests(opcode); });
        return n;
    }
    uint32_t requests_total(const char *rack)
    {
        uint32_t n = 0;
        m_sim.run([&](osim::RackNetwork &racks, osim_conmon_t *) { n = racks.arcp(rack)->requests_total(); });
        return n;
    }
    void set_faults(const char *rack, const osim::ArcpFaults &faults)
    {
        m_sim.run([&](osim::RackNetwork &racks, osim_conmon_t *) { racks.arcp(rack)->set_faults(faults); });
    }
    // A good rack and one with faults from the start.
    void add_pair(const osim::ArcpFaults &odd_faults, uint8_t odd_preamps = 8)
    {
        ASSERT_EQ(m_sim.add({osim::rack_spec("Good", "Aster", 8, 1), osim::rack_spec("Odd", "Birch", odd_preamps, 2)}),
                  AUD_SUCCESS);
        set_faults("Odd", odd_faults);
    }

    osim::RackThread m_sim;
    bool m_up = false;
    Stopwatch m_poll;
    Stopwatch m_response;
};

// Replies from another port with every recent sequence number, while the
// engine pings the rack: the rack stays ACTIVE, its ping is answered by the
// rack itself, and it is not closed.
TEST_F(HostileRouting, ForgedRepliesFromAnotherPortLeaveTheRackActive)
{
    ASSERT_EQ(m_sim.add({osim::rack_spec("Stage", "Aster", 8, 1)}), AUD_SUCCESS);
    start_engine();
    ASSERT_TRUE(run_until([] { return active("Stage"); }));
    run_for(500000);
    aud_sockaddr_t engine_side{};
    ASSERT_EQ(dr_devices_get_local_address(device_routing_set(), &engine_side), AUD_SUCCESS);
    aud_sockaddr_t to{};
    ASSERT_EQ(aud_sockaddr_from_text(&to, "127.0.0.1", aud_sockaddr_port(&engine_side)), AUD_SUCCESS);
    aud_socket_t forger = AUD_SOCKET_INVALID;
    ASSERT_EQ(aud_socket_udp_new(&forger), AUD_SUCCESS);

    // The rack answers 300 ms late, so the forged replies meet its ping
    // outstanding and its own answer comes after them.
    osim::ArcpFaults slow;
    slow.delay_ms = 300;
    set_faults("Stage", slow);
    for (int round = 0; round < 3; ++round) {
        device_health_check();
        // Ping replies (opcode 0, success) for sequence numbers 0..2047, a
        // few at a time so none is lost in the socket's buffer.
        for (unsigned seqnum = 0; seqnum < 2048; ++seqnum) {
            const uint8_t reply[10] = {0x28, 0x01, 0x00, 0x0a, uint8_t(seqnum >> 8), uint8_t(seqnum), 0x00, 0x00,
                                       0x00, 0x01};
            (void)aud_socket_send_to(forger, reply, sizeof reply, &to, nullptr);
            if (seqnum % 8 == 7)
                (void)engine_run_loop_once(0);
        }
        run_for(2500000);
        ASSERT_TRUE(active("Stage")) << "round " << round;
    }
    EXPECT_EQ(removals("Stage"), 0u);
    aud_socket_close(&forger);
}

// A rack in ERROR (here: its channel replies carry an id beyond its count) is
// closed at the next health check, not after five more.
TEST_F(HostileRouting, RackInErrorIsClosedAtTheNextHealthCheck)
{
    osim::ArcpFaults bad_ids;
    bad_ids.ids_beyond_counts = true;
    add_pair(bad_ids);
    start_engine();
    ASSERT_TRUE(run_until([] {
        const DeviceSlot *slot = device_find("Odd");
        return active("Good") && slot && slot->routing &&
               dr_device_get_state(slot->routing) == DR_DEVICE_STATE_ERROR;
    }));
    device_health_check();
    EXPECT_EQ(removals("Odd"), 1u);
    EXPECT_EQ(removals("Good"), 0u);
}

// A rack that resolves and never answers: its pings do not pile up in the
// routing set's 16 request slots from one health check to the next.
TEST_F(HostileRouting, SilentRackGivesItsPingsBackAtTheNextHealthCheck)
{
    osim::ArcpFaults silent;
    silent.silent = true;
    add_pair(silent);
    start_engine();
    ASSERT_TRUE(run_until([this] { return active("Good") && requests("Odd", 0x1000) >= 1; }));
    for (int check = 0; check < 4; ++check) {
        device_health_check();
        // The check's pings go out 10 ms apart.
        const uint64_t end = stopwatch_now_us() + 200000;
        while (stopwatch_now_us() < end) {
            (void)device_health_check_step();
            (void)engine_run_loop_once(5000);
        }
    }
    ASSERT_NE(device_find("Odd"), nullptr);
    // The silent rack's capability query and its latest ping, no more.
    EXPECT_LE(dr_devices_get_active_requests(device_routing_set()), 2u);
    EXPECT_GE(requests("Odd", 0x0000), 4u);
}

struct FailingCase {
    const char *what;
    osim::ArcpFaults faults;
    uint16_t opcode;  // the query that fails
};

void PrintTo(const FailingCase &c, std::ostream *os) { *os << c.what; }

std::vector<FailingCase> failing_cases()
{
    std::vector<FailingCase> cases;
    for (uint16_t opcode : {uint16_t(0x2000), uint16_t(0x3000), uint16_t(0x2010)}) {
        osim::ArcpFaults f;
        f.unsupported.push_back(opcode);
        cases.push_back({opcode == 0x2000 ? "transmit channels unsupported"
                                          : opcode == 0x3000 ? "receive channels unsupported" : "labels unsupported",
                         f, opcode});
    }
    osim::ArcpFaults backwards;
    backwards.backward_pages = true;
    cases.push_back({"pages that go backwards", backwards, 0x2000});
    osim::ArcpFaults unterminated;
    unterminated.unterminated_names = true;
    cases.push_back({"names without a terminator", unterminated, 0x2000});
    return cases;
}

class FailingRefresh : public HostileRouting, public ::testing::WithParamInterface<FailingCase> {};

// Each refresh the rack fails is asked again only after a growing pause (one
// it does not support not at all), its failures are logged within the
// repeat limit, the engine's thread rests, and the good rack beside it
// keeps its slot.
TEST_P(FailingRefresh, IsNotAskedAgainAtOnce)
{
    const FailingCase &c = GetParam();
    add_pair(c.faults);
    testing::internal::CaptureStdout();
    start_engine();
    const bool asked_once = run_until([&] { return active("Good") && requests("Odd", c.opcode) >= 1; });
    const double cpu_before = thread_cpu_seconds();
    const uint32_t asked_before = requests("Odd", c.opcode);
    const size_t good_removed_before = removals("Good");
    const auto start = Clock::now();
    run_for(6000000);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = thread_cpu_seconds() - cpu_before;
    const uint32_t asked = requests("Odd", c.opcode) - asked_before;
    const bool good = active("Good");
    const size_t good_removed = removals("Good") - good_removed_before;
    engine_tear_down();
    m_up = false;
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(asked_once);

    // Failures in a row wait 1, 2, 4 s...; spinning asked thousands of times.
    EXPECT_LE(asked, 12u) << "asked again " << asked << " times in " << seconds << " s";
    EXPECT_LE(count_lines_with(out, "ERROR: Failed to update routing component"), log_limit(seconds));
    // Resting: well under a third of a core over the window.
    EXPECT_LT(cpu, seconds / 3) << cpu << " s of CPU in " << seconds << " s";
    EXPECT_TRUE(good);
    EXPECT_EQ(good_removed, 0u) << "the good rack was closed";
}

INSTANTIATE_TEST_SUITE_P(HostileRouting, FailingRefresh, ::testing::ValuesIn(failing_cases()),
                         [](const ::testing::TestParamInfo<FailingCase> &info) {
                             std::string name = info.param.what;
                             for (char &ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

// A rack whose refreshes keep failing is given up like a silent one: closed,
// and opened anew by the device poll, with a line that says why.
TEST_F(HostileRouting, RackWhoseRefreshesKeepFailingIsGivenUp)
{
    osim::ArcpFaults backwards;
    backwards.backward_pages = true;
    add_pair(backwards);
    testing::internal::CaptureStdout();
    start_engine();
    const bool odd_active = run_until([] { return active("Good") && active("Odd"); });
    // Failures in a row wait 1, 2, 4 and 8 s; the fifth gives the rack up.
    const uint64_t end = stopwatch_now_us() + 40000000;
    while (removals("Odd") == 0 && stopwatch_now_us() < end)
        run_for(500000);
    const bool good = active("Good");
    const size_t odd_removed = removals("Odd");
    engine_tear_down();
    m_up = false;
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(odd_active);
    EXPECT_GE(odd_removed, 1u);
    EXPECT_NE(out.find("Giving up on Odd: its routing replies keep failing"), std::string::npos);
    EXPECT_TRUE(good);
}

// A rack of 2048 channels that pages one entry at a time and always says
// "more": names are reported only for the preamps the window shows, each
// once per change, although every label page notifies a change.
TEST_F(HostileRouting, LongPagingReportsOnlyShownPreampsOnce)
{
    osim::RackSpec long_rack = osim::rack_spec("Long", "Aster", 8, 3);
    long_rack.arcp.tx_channels.clear();
    for (int i = 1; i <= 2048; ++i)
        long_rack.arcp.tx_channels.push_back("Ch " + std::to_string(i));
    long_rack.arcp.label_count = 2048;
    long_rack.arcp.labels.clear();
    for (uint16_t i = 1; i <= 100; ++i)
        long_rack.arcp.labels.push_back({i, i, "Label " + std::to_string(i)});
    long_rack.arcp.entries_per_reply = 1;
    ASSERT_EQ(m_sim.add({long_rack}), AUD_SUCCESS);
    osim::ArcpFaults more;
    more.always_more = true;
    set_faults("Long", more);
    start_engine();
    // Its label pages never end (the last says "more" with nothing in it),
    // so the label refresh fails and waits; the first hundred labels arrive.
    ASSERT_TRUE(run_until(
        [this] {
            const DeviceSlot *slot = device_find("Long");
            return active("Long") && slot && !dr_device_is_component_stale(slot->routing, DR_DEVICE_COMPONENT_TX_CHANNELS) &&
                   requests("Long", 0x2010) >= 100;
        },
        60000000));
    run_for(1000000);
    std::lock_guard<std::mutex> guard(g_lock);
    const std::vector<int> &events = g_name_events["Long"];
    ASSERT_FALSE(events.empty());
    std::map<int, int> per_preamp;
    for (int preamp : events)
        ++per_preamp[preamp];
    EXPECT_LT(per_preamp.rbegin()->first, kDeviceReportChannels);
    const auto most = std::max_element(per_preamp.begin(), per_preamp.end(),
                                       [](const auto &a, const auto &b) { return a.second < b.second; });
    EXPECT_LE(most->second, 2) << "preamp " << most->first << " of " << events.size() << " events";
}

// More devices of other makers than the table has slots, announced before
// our rack: the rack still gets a slot and becomes active, and the log says
// how many devices were left out.
TEST_F(HostileRouting, OtherMakersDevicesDoNotTakeTheLastSlotFromOurRack)
{
    ASSERT_EQ(m_sim.add(osim::rack_specs(40, "Lantern", 2, "Other")), AUD_SUCCESS);
    testing::internal::CaptureStdout();
    start_engine();
    ASSERT_TRUE(run_until([] {
        int open = 0;
        for (int i = 0; i < kDeviceSlots; ++i)
            open += device_slot(i)->active || device_slot(i)->pending;
        return open == kDeviceSlots;
    }));
    ASSERT_EQ(m_sim.add({osim::rack_spec("Stage", "Cedar", 8, 77)}), AUD_SUCCESS);
    const bool ours = run_until([] { return active("Stage"); });
    device_report_list();
    engine_tear_down();
    m_up = false;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ours);
    EXPECT_NE(out.find("devices left out of the device table"), std::string::npos);
}

}  // namespace

namespace {

// Closing waits (up to half a second per rack) for a free ConMon request
// slot by running the event loop. A rack announced in that wait is opened
// in a slot closed before; closing all must close it too, not wipe it.
TEST_F(HostileRouting, CloseAllClosesWhatOpenedWhileAnUnsubscribeWaited)
{
    ASSERT_EQ(m_sim.add({osim::rack_spec("A", "Aster", 8, 1), osim::rack_spec("B", "Birch", 8, 2),
                         osim::rack_spec("C", "Cedar", 8, 3), osim::rack_spec("D", "Aster", 8, 4)}),
              AUD_SUCCESS);
    start_engine();
    ASSERT_TRUE(run_until([] { return active("A") && active("B") && active("C") && active("D"); }));
    // The first slot goes free; the others wait in their unsubscribe below.
    const char *first = "A";
    for (const char *name : {"B", "C", "D"})
        if (device_find(name)->slot_index < device_find(first)->slot_index)
            first = name;
    device_close(first);
    osim_conmon_faults_t drop{};
    drop.drop_responses = true;
    m_sim.run([&](osim::RackNetwork &, osim_conmon_t *server) { osim_conmon_set_faults(server, &drop); });
    // Version requests nobody answers take every ConMon request slot.
    for (int i = 0; i < engine_request_capacity() && engine_outstanding_requests() < engine_request_capacity(); ++i)
        (void)engine_send_get_version("B");
    ASSERT_EQ(engine_outstanding_requests(), engine_request_capacity());
    ASSERT_EQ(m_sim.add({osim::rack_spec("Late", "Birch", 8, 5)}), AUD_SUCCESS);
    device_close_all();

    int in_use = 0;
    for (int i = 0; i < kDeviceSlots; ++i)
        in_use += device_slot(i)->active || device_slot(i)->pending;
    EXPECT_EQ(in_use, 0);
    EXPECT_EQ(dr_devices_get_device_count(device_routing_set()), 0u) << "a routing device was left open";
    EXPECT_EQ(removals("Late"), 1u) << "the late rack was not opened during the waits";
}

}  // namespace
