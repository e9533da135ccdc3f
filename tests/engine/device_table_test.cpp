// The engine's device table against simulated racks (the program runs in a
// private network namespace, see the test main): racks announced over mDNS
// are opened over the routing protocol, become active, are subscribed on
// their "status" channel and reach the device-list report with their channel
// names; renames and labels round-trip through the rack; racks that fall
// silent or never resolve are closed.
#include "engine/engine_internal.h"
#include "engine/updatelib.h"
#include "netaudio/routing/dr_device.h"
#include "netaudio/routing/dr_devices.h"
#include "sim/racks/rack_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Listed {
    std::string name;
    bool supported = false;
    int channel_count = 0;
    std::vector<std::string> channels;
};

std::mutex g_lock;
std::condition_variable g_cv;
std::vector<Listed> g_list;
std::vector<std::string> g_removed;
std::vector<std::pair<Clock::time_point, std::string>> g_removed_at;
std::map<std::string, std::vector<std::string>> g_names;  // micPreNameCallback, by device

void on_list(const DeviceReport *first)
{
    std::vector<Listed> list;
    for (const DeviceReport *r = first; r; r = r->next) {
        Listed l;
        l.name = r->name;
        l.supported = r->supported != 0;
        l.channel_count = r->channel_count;
        for (int j = 0; j < r->channel_count; ++j)
            l.channels.emplace_back(r->channels[j].name ? r->channels[j].name : "");
        list.push_back(l);
    }
    std::lock_guard<std::mutex> guard(g_lock);
    g_list = list;
    g_cv.notify_all();
}

void on_removed(const char *device)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_removed.emplace_back(device);
    g_removed_at.emplace_back(Clock::now(), device);
    g_cv.notify_all();
}

void on_name(const char *device, uint8_t preamp, const char *channel)
{
    std::lock_guard<std::mutex> guard(g_lock);
    auto &names = g_names[device];
    if (names.size() <= preamp)
        names.resize(preamp + 1u);
    names[preamp] = channel;
    g_cv.notify_all();
}

// Waits (bounded) until the latest device-list report satisfies done.
bool wait_list(const std::function<bool(const std::vector<Listed> &)> &done,
               std::chrono::seconds limit = 20s)
{
    std::unique_lock<std::mutex> guard(g_lock);
    return g_cv.wait_for(guard, limit, [&] { return done(g_list); });
}

const Listed *find(const std::vector<Listed> &list, const std::string &name)
{
    for (const Listed &l : list)
        if (l.name == name)
            return &l;
    return nullptr;
}

// Listed with count channels, each of them named: a report may carry the
// channels before their names have arrived from the rack.
bool listed_with_channels(const std::vector<Listed> &list, const std::string &name, int count)
{
    const Listed *l = find(list, name);
    return l && l->channel_count == count &&
           std::none_of(l->channels.begin(), l->channels.end(), [](const std::string &c) { return c.empty(); });
}

class EngineDeviceTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> guard(g_lock);
            g_list.clear();
            g_removed.clear();
            g_removed_at.clear();
            g_names.clear();
        }
        ASSERT_TRUE(m_sim.start());
        updateLibSetDeviceListCallback(on_list);
        updateLibSetDeviceRemovedCallback(on_removed);
        updateLibSetMicPreNameCallback(on_name);
        engine_set_service_ports(1, m_sim.port());  // no ConMon Manager here
    }
    void TearDown() override
    {
        updateLibStop();
        updateLibSetDeviceListCallback(nullptr);
        updateLibSetDeviceRemovedCallback(nullptr);
        updateLibSetMicPreNameCallback(nullptr);
        m_sim.stop();
    }
    osim::RackThread m_sim;
};

TEST_F(EngineDeviceTable, AnnouncedRacksBecomeActiveSubscribedAndListedWithChannelNames)
{
    // "B" is announced first but listed second; each rack's channels carry
    // the first label where there is one, else the channel's own name.
    ASSERT_EQ(m_sim.add({osim::rack_spec("B", "Birch", 16, 2), osim::rack_spec("A", "Aster", 26, 1)}),
              AUD_SUCCESS);
    ASSERT_EQ(updateLibStart(), 1);
    std::vector<Listed> list;
    ASSERT_TRUE(wait_list([&](const std::vector<Listed> &l) {
        list = l;
        return listed_with_channels(l, "A", 26) && listed_with_channels(l, "B", 16);
    }));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "A");
    EXPECT_EQ(list[1].name, "B");
    for (const Listed &rack : list) {
        SCOPED_TRACE(rack.name);
        EXPECT_EQ(rack.channels[0], "Lead Vox");  // the channel's only label
        EXPECT_EQ(rack.channels[1], "Kick In");   // the first of two labels
        EXPECT_EQ(rack.channels[2], "Mic 3");     // no label: the channel's name
        EXPECT_EQ(rack.channels[4], "Snare Top");
    }
    EXPECT_EQ(list[0].channels[25], "Line 26");
    EXPECT_TRUE(m_sim.subscribed("A"));
    EXPECT_TRUE(m_sim.subscribed("B"));

    // The label refresh reported every channel's name to the window.
    std::unique_lock<std::mutex> guard(g_lock);
    ASSERT_TRUE(g_cv.wait_for(guard, 10s, [] { return g_names["A"].size() == 26; }));
    EXPECT_EQ(g_names["A"][0], "Lead Vox");
    EXPECT_EQ(g_names["A"][2], "Mic 3");
}

// The firmware version is read once when a rack appears, not at every
// device-list report (a busy start-up sent several reads a second per rack).
TEST_F(EngineDeviceTable, EachRacksVersionIsReadOnceWhenItAppears)
{
    ASSERT_EQ(m_sim.add({osim::rack_spec("A", "Aster", 16, 1), osim::rack_spec("B", "Birch", 16, 2)}), AUD_SUCCESS);
    ASSERT_EQ(updateLibStart(), 1);
    ASSERT_TRUE(wait_list([](const std::vector<Listed> &l) {
        return listed_with_channels(l, "A", 16) && listed_with_channels(l, "B", 16);
    }));
    // Reports keep coming (each refresh asks for one).
    for (int i = 0; i < 20; ++i) {
        (void)updateLibRequestRefresh();
        std::this_thread::sleep_for(100ms);
    }
    uint32_t reads_a = 0, reads_b = 0;
    m_sim.run([&](osim::RackNetwork &racks, osim_conmon_t *) {
        reads_a = osim_rack_commands(racks.rack("A"), 4);
        reads_b = osim_rack_commands(racks.rack("B"), 4);
    });
    EXPECT_EQ(reads_a, 1u);
    EXPECT_EQ(reads_b, 1u);
}

TEST_F(EngineDeviceTable, RenameAndRelabelRoundTripThroughTheRack)
{
    ASSERT_EQ(m_sim.add({osim::rack_spec("Stage Left", "Aster", 16, 1)}), AUD_SUCCESS);
    ASSERT_EQ(updateLibStart(), 1);
    ASSERT_TRUE(wait_list([](const auto &l) { return listed_with_channels(l, "Stage Left", 16); }));

    // A channel with a label takes the new text; one without gets its first.
    ASSERT_EQ(updateLibSetChannelName("Stage Left", 0, "Vocal"), 1);
    ASSERT_EQ(updateLibSetChannelName("Stage Left", 2, "Overhead"), 1);
    ASSERT_TRUE(wait_list([](const auto &l) {
        const Listed *rack = find(l, "Stage Left");
        return rack && rack->channel_count == 16 && rack->channels[0] == "Vocal" &&
               rack->channels[2] == "Overhead";
    }));
    std::vector<osim::ArcpLabel> labels;
    m_sim.run([&](osim::RackNetwork &racks, osim_conmon_t *) {
        labels = racks.arcp("Stage Left")->labels();
    });
    const auto has = [&](uint16_t channel, const char *name) {
        return std::any_of(labels.begin(), labels.end(), [&](const osim::ArcpLabel &label) {
            return label.channel == channel && label.name == name;
        });
    };
    EXPECT_TRUE(has(1, "Vocal"));
    EXPECT_FALSE(has(1, "Lead Vox"));
    EXPECT_TRUE(has(3, "Overhead"));

    // A label of the longest kind reaches the window whole.
    const std::string longest = "Lead Vocal Wireless Handheld 1A";
    ASSERT_EQ(longest.size(), 31u);
    ASSERT_EQ(updateLibSetChannelName("Stage Left", 0, longest.c_str()), 1);
    {
        std::unique_lock<std::mutex> guard(g_lock);
        EXPECT_TRUE(g_cv.wait_for(guard, 10s, [&] {
            return !g_names["Stage Left"].empty() && g_names["Stage Left"][0].rfind("Lead Vocal", 0) == 0;
        }));
        EXPECT_EQ(g_names["Stage Left"][0], longest);
    }

    // The rack announces its new name: the old one leaves, the new one comes
    // with its channels.
    ASSERT_EQ(updateLibSetDeviceName("Stage Left", "Stage-Right"), 1);
    ASSERT_TRUE(wait_list([](const auto &l) {
        return !find(l, "Stage Left") && listed_with_channels(l, "Stage-Right", 16);
    }));
    std::lock_guard<std::mutex> guard(g_lock);
    EXPECT_NE(std::find(g_removed.begin(), g_removed.end(), "Stage Left"), g_removed.end());
}

TEST_F(EngineDeviceTable, SilentRackIsClosedAfterItsPingAndReopenedWhenItAnswers)
{
    ASSERT_EQ(m_sim.add({osim::rack_spec("Quiet", "Cedar", 8, 3), osim::rack_spec("Loud", "Aster", 8, 4)}),
              AUD_SUCCESS);
    ASSERT_EQ(updateLibStart(), 1);
    ASSERT_TRUE(wait_list([](const auto &l) {
        return listed_with_channels(l, "Quiet", 8) && listed_with_channels(l, "Loud", 8);
    }));

    uint32_t pings_before = 0;
    m_sim.run([&](osim::RackNetwork &racks, osim_conmon_t *) {
        osim::ArcpFaults faults;
        faults.silent = true;
        racks.arcp("Quiet")->set_faults(faults);
        pings_before = racks.arcp("Quiet")->requests(0x0000);
    });
    // The next health check pings it; the ping goes unanswered.
    Clock::time_point pinged{};
    const Clock::time_point limit = Clock::now() + 30s;
    while (Clock::now() < limit) {
        uint32_t pings = 0;
        m_sim.run([&](osim::RackNetwork &racks, osim_conmon_t *) {
            pings = racks.arcp("Quiet")->requests(0x0000);
        });
        if (pings > pings_before) {
            pinged = Clock::now();
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(pinged, Clock::time_point{}) << "no ping reached the silent rack";
    {
        std::unique_lock<std::mutex> guard(g_lock);
        ASSERT_TRUE(g_cv.wait_for(guard, 15s, [] {
            return std::any_of(g_removed_at.begin(), g_removed_at.end(),
                               [](const auto &r) { return r.second == "Quiet"; });
        }));
        const auto removed = std::find_if(g_removed_at.begin(), g_removed_at.end(),
                                          [](const auto &r) { return r.second == "Quiet"; });
        // Never before its two seconds are up.
        EXPECT_GE(removed->first - pinged, 1900ms);
        EXPECT_EQ(std::count(g_removed.begin(), g_removed.end(), "Loud"), 0);
    }

    m_sim.run([](osim::RackNetwork &racks, osim_conmon_t *) { racks.arcp("Quiet")->set_faults({}); });
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_list.clear();
    }
    EXPECT_TRUE(wait_list([](const auto &l) {
        return listed_with_channels(l, "Quiet", 8) && listed_with_channels(l, "Loud", 8);
    }, 60s));
}

TEST_F(EngineDeviceTable, TableOfThirtyTwoAndARackWithMoreThanSixtyFourChannels)
{
    // A rack announcing 80 transmit channels is listed with its first 64.
    osim::RackSpec wide = osim::rack_spec("Wide", "Aster", 64, 7);
    for (int i = 65; i <= 80; ++i)
        wide.arcp.tx_channels.push_back("Extra " + std::to_string(i));
    wide.arcp.label_count = 160;
    ASSERT_EQ(m_sim.add({wide}), AUD_SUCCESS);
    ASSERT_EQ(updateLibStart(), 1);
    std::vector<Listed> list;
    ASSERT_TRUE(wait_list([&](const auto &l) {
        list = l;
        return listed_with_channels(l, "Wide", 64);
    }));
    EXPECT_EQ(find(list, "Wide")->channels[63], "Line 64");

    // 32 more racks: all 33 are listed, 32 of them open with channels, and
    // the one that finds no slot stays listed without channels.
    ASSERT_EQ(m_sim.add(osim::rack_specs(32, "Birch", 8)), AUD_SUCCESS);
    ASSERT_TRUE(wait_list([&](const auto &l) {
        list = l;
        const auto open = std::count_if(l.begin(), l.end(), [](const Listed &r) {
            return r.channel_count > 0 && listed_with_channels({r}, r.name, r.channel_count);
        });
        return l.size() == 33 && open == 32;
    }, 60s));
    for (const Listed &rack : list) {
        EXPECT_LE(rack.channel_count, 64);
        EXPECT_TRUE(rack.channel_count == 0 || rack.name == "Wide" || rack.channel_count == 8) << rack.name;
    }
    EXPECT_TRUE(listed_with_channels(list, "Wide", 64));
    // Racks that turned active together all get their status subscription,
    // also those whose first try found no free request slot.
    std::vector<std::string> open_racks;
    for (const Listed &rack : list)
        if (rack.channel_count > 0)
            open_racks.push_back(rack.name);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::vector<std::string> unsubscribed = open_racks;
    while (!unsubscribed.empty() && std::chrono::steady_clock::now() < deadline) {
        unsubscribed.erase(std::remove_if(unsubscribed.begin(), unsubscribed.end(),
                                          [&](const std::string &n) { return m_sim.subscribed(n); }),
                           unsubscribed.end());
        if (!unsubscribed.empty())
            std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(unsubscribed.empty()) << unsubscribed.size() << " racks without subscription, e.g. "
                                      << (unsubscribed.empty() ? "" : unsubscribed.front());

    // Stopping closes all 32 at once: each unsubscribe waits for a request
    // slot instead of failing for want of one.
    testing::internal::CaptureStderr();
    updateLibStop();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("conmon_client_unsubscribe: error sending message"), std::string::npos) << err;
}

// The test thread plays the engine thread, so the health check can be run
// by hand instead of every 10 s.
TEST(EngineDeviceTableByHand, RackThatNeverResolvesIsClosedAtTheSixthHealthCheck)
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_removed.clear();
    }
    osim::RackThread sim;
    ASSERT_TRUE(sim.start());
    // The rack's ConMon advert is there, its routing advert is not.
    osim::RackSpec spec = osim::rack_spec("Lost", "Aster", 8, 5);
    ASSERT_EQ(sim.add({spec}), AUD_SUCCESS);
    sim.run([](osim::RackNetwork &racks, osim_conmon_t *) {
        ostrand::sim::MdnsRack advert = racks.advert(0);
        advert.advertise_arc = false;
        (void)racks.mdns().remove_rack("Lost");
        (void)racks.mdns().add_racks({advert});
    });
    updateLibSetDeviceRemovedCallback(on_removed);
    engine_set_service_ports(1, sim.port());
    ASSERT_TRUE(engine_set_up());
    ASSERT_TRUE(engine_run_loop_until([] { return device_find("Lost") != nullptr; }, 15000000));
    ASSERT_TRUE(device_find("Lost")->pending);

    // The device polls between the checks leave the pending slot alone.
    for (int check = 1; check <= 5; ++check) {
        device_health_check();
        device_poll();
        device_poll();
        ASSERT_NE(device_find("Lost"), nullptr) << "closed at check " << check;
        std::lock_guard<std::mutex> guard(g_lock);
        ASSERT_TRUE(g_removed.empty()) << "reported removed before the sixth check";
    }
    device_health_check();
    EXPECT_EQ(device_find("Lost"), nullptr);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        EXPECT_NE(std::find(g_removed.begin(), g_removed.end(), "Lost"), g_removed.end());
    }
    engine_tear_down();
    updateLibSetDeviceRemovedCallback(nullptr);
    sim.stop();
}

// The test thread plays the engine thread and runs the once-a-second
// response check by hand: a rack whose ping goes unanswered is given up at
// the check after its two seconds, not several checks later.
TEST(EngineDeviceTableByHand, SilentRackIsGivenUpWithinFourResponseChecks)
{
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_removed.clear();
    }
    osim::RackThread sim;
    ASSERT_TRUE(sim.start());
    ASSERT_EQ(sim.add({osim::rack_spec("Quiet", "Cedar", 8, 3), osim::rack_spec("Loud", "Aster", 8, 4)}),
              AUD_SUCCESS);
    updateLibSetDeviceRemovedCallback(on_removed);
    engine_set_service_ports(1, sim.port());
    ASSERT_TRUE(engine_set_up());
    const auto active = [](const char *name) {
        const DeviceSlot *slot = device_find(name);
        return slot && slot->active;
    };
    ASSERT_TRUE(engine_run_loop_until([&] { return active("Quiet") && active("Loud"); }, 20000000));

    uint32_t pings_before = 0;
    sim.run([&](osim::RackNetwork &racks, osim_conmon_t *) {
        osim::ArcpFaults faults;
        faults.silent = true;
        racks.arcp("Quiet")->set_faults(faults);
        pings_before = racks.arcp("Quiet")->requests(0x0000);
    });
    device_health_check();
    while (device_health_check_step() != UINT64_MAX)
        (void)engine_run_loop_once(10000);
    uint32_t pings = 0;
    ASSERT_TRUE(engine_run_loop_until([&] {
        sim.run([&](osim::RackNetwork &racks, osim_conmon_t *) { pings = racks.arcp("Quiet")->requests(0x0000); });
        return pings > pings_before;
    }, 5000000));

    int checks = 0;
    while (checks < 8 && active("Quiet")) {
        (void)engine_run_loop_until([] { return false; }, 1000000);
        device_response_check();
        ++checks;
    }
    EXPECT_GE(checks, 2);  // not before its two seconds are up
    EXPECT_LE(checks, 4) << "the silent rack was still open after " << checks << " response checks";
    EXPECT_TRUE(active("Loud"));
    {
        std::lock_guard<std::mutex> guard(g_lock);
        EXPECT_NE(std::find(g_removed.begin(), g_removed.end(), "Quiet"), g_removed.end());
    }
    engine_tear_down();
    updateLibSetDeviceRemovedCallback(nullptr);
    sim.stop();
}

// A rack whose status subscription did not go through (all request slots
// busy when it turned active) gets it at the next device poll.
TEST(EngineDeviceTableByHand, DevicePollSubscribesAnActiveRackThatIsNotSubscribed)
{
    osim::RackThread sim;
    ASSERT_TRUE(sim.start());
    ASSERT_EQ(sim.add({osim::rack_spec("A", "Aster", 8, 1), osim::rack_spec("B", "Birch", 8, 2)}), AUD_SUCCESS);
    engine_set_service_ports(1, sim.port());
    ASSERT_TRUE(engine_set_up());
    const auto subscribed = [&](const char *name) {
        const DeviceSlot *slot = device_find(name);
        return slot && slot->active && slot->subscribed && sim.subscribed(name);
    };
    ASSERT_TRUE(engine_run_loop_until([&] { return subscribed("A") && subscribed("B"); }, 20000000));

    // A's subscription is gone, as if it had found no free request slot.
    engine_unsubscribe("A");
    ASSERT_TRUE(engine_run_loop_until([&] { return !sim.subscribed("A"); }, 5000000));
    device_find("A")->subscribed = 0;
    device_poll();
    EXPECT_TRUE(engine_run_loop_until([&] { return subscribed("A"); }, 5000000));
    EXPECT_TRUE(subscribed("B"));

    engine_tear_down();
    sim.stop();
}

int g_own_pings_answered = 0;

void on_own_ping(dr_device_t *, dr_request_id_t, aud_error_t result)
{
    if (result == AUD_SUCCESS)
        ++g_own_pings_answered;
}

// A rack closed with its ping unanswered and opened again in the same slot:
// the old ping's request id comes round to the new device, and the next
// health check must not take it for the old ping and cancel it.
TEST(EngineDeviceTableByHand, OldPingOfAClosedSlotLeavesTheNewDevicesRequestsAlone)
{
    osim::RackThread sim;
    ASSERT_TRUE(sim.start());
    ASSERT_EQ(sim.add({osim::rack_spec("A", "Aster", 8, 1)}), AUD_SUCCESS);
    engine_set_service_ports(1, sim.port());
    ASSERT_TRUE(engine_set_up());
    const auto active = [] {
        const DeviceSlot *slot = device_find("A");
        return slot && slot->active;
    };
    const auto silence = [&](bool silent) {
        sim.run([&](osim::RackNetwork &racks, osim_conmon_t *) {
            osim::ArcpFaults faults;
            faults.silent = silent;
            racks.arcp("A")->set_faults(faults);
        });
    };
    ASSERT_TRUE(engine_run_loop_until(active, 20000000));
    const DeviceSlot *first_slot = device_find("A");

    // Its ping goes unanswered, and the rack is closed with it outstanding.
    silence(true);
    device_health_check();
    while (device_health_check_step() != UINT64_MAX)
        (void)engine_run_loop_once(10000);
    device_close("A");
    ASSERT_EQ(device_find("A"), nullptr);

    // Opened again, into the same slot, by the next poll.
    silence(false);
    device_poll();
    ASSERT_TRUE(engine_run_loop_until(active, 20000000));
    DeviceSlot *slot = device_find("A");
    ASSERT_EQ(slot, first_slot);
    // Once the engine's own refreshes are done, the new device takes every
    // free request slot of the set, the old ping's among them, and the
    // health check runs before any answer is read.
    ASSERT_TRUE(engine_run_loop_until([&] {
        return !slot->query_request &&
               std::all_of(std::begin(slot->component_requests), std::end(slot->component_requests),
                           [](const dr_request_t *r) { return r == nullptr; });
    }, 20000000));
    g_own_pings_answered = 0;
    std::vector<dr_request_id_t> held;
    for (unsigned n = 0; n < 2 * DR_DEVICES_REQUEST_CAPACITY; ++n) {
        dr_request_id_t request = nullptr;
        if (dr_device_ping(slot->routing, on_own_ping, &request) == AUD_SUCCESS)
            held.push_back(request);
    }
    ASSERT_FALSE(held.empty());
    device_health_check();
    // Each of them is answered to the test, none cancelled or taken over.
    EXPECT_TRUE(engine_run_loop_until([&] { return g_own_pings_answered == int(held.size()); }, 5000000))
        << g_own_pings_answered << " of " << held.size() << " answered";

    engine_tear_down();
    sim.stop();
}

}  // namespace
