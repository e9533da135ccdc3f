// The engine beside a hostile multicast DNS peer (the program runs in a
// private network namespace, see the test main). The honest responder
// advertises a rack from 127.0.0.1; the hostile peer, from 127.0.0.2, changes
// a TXT record in bursts, sends records nobody asked for, floods junk
// pointers with the longest TTLs and advertises two thousand instances that
// never answer their resolves. The rack stays in every device list, a rack
// announced afterwards is listed within seconds, the engine keeps
// dispatching requests and memory stays bounded.
#include "engine/engine_internal.h"
#include "engine/updatelib.h"
#include "netaudio/browse/mdns_querier.h"
#include "netaudio/platform/aud_interface.h"
#include "sim/mdns/sim_mdns.h"
#include "sim/mdns/sim_mdns_hostile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ostrand::sim::MdnsHostileInstance;
using ostrand::sim::MdnsRecord;

std::mutex g_lock;
std::condition_variable g_cv;
std::vector<std::vector<std::string>> g_lists;
std::atomic<int> g_refreshes{0};

void on_list(const DeviceReport *first)
{
    std::vector<std::string> names;
    for (const DeviceReport *r = first; r; r = r->next)
        names.push_back(r->name);
    std::lock_guard<std::mutex> guard(g_lock);
    g_lists.push_back(names);
    g_cv.notify_all();
}

void on_dispatch(const EngineRequest &, DispatchAction action)
{
    if (action == DispatchAction::Applied)
        ++g_refreshes;
}

bool listed(const std::vector<std::string> &list, const char *name)
{
    return std::find(list.begin(), list.end(), name) != list.end();
}

// Waits until the latest device list holds name.
bool wait_listed(const char *name, std::chrono::seconds limit)
{
    std::unique_lock<std::mutex> guard(g_lock);
    return g_cv.wait_for(guard, limit, [&] { return !g_lists.empty() && listed(g_lists.back(), name); });
}

long rss_kb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

MdnsHostileInstance instance(const std::string &name, bool answers, uint32_t channels = 8)
{
    MdnsHostileInstance i;
    i.name = name;
    i.host = "h-" + name;
    i.answers = answers;
    i.txt = ostrand::sim::default_cmc_txt("0011223344550000", 2, "KRVLBIR", channels);
    return i;
}

ostrand::sim::MdnsRack rack(const char *name, uint8_t id)
{
    const uint8_t model_id[8] = {'K', 'R', 'V', 'L', 'A', 'S', 'T', 0};
    const uint8_t device_id[8] = {0, 0x1d, 0xc1, 0, 0, 0, 0, id};
    return ostrand::sim::rack_from_ids(name, model_id, device_id, uint16_t(0x100 + id), 16);
}

TEST(HostileEngineBrowse, RacksStayListedAndNewOnesArriveUnderAttack)
{
    aud_interface_t lo;
    ASSERT_EQ(aud_interface_first_loopback(&lo), AUD_SUCCESS);
    ostrand::sim::MdnsResponder responder;
    ASSERT_EQ(responder.start({{lo.index, 0x7f000001}}), AUD_SUCCESS);
    ASSERT_EQ(responder.add_rack(rack("Good Rack", 1)), AUD_SUCCESS);
    ostrand::sim::MdnsHostilePeer peer;
    ASSERT_EQ(peer.start(lo.index, 0x7f000002), AUD_SUCCESS);

    updateLibSetDeviceListCallback(on_list);
    engine_set_dispatch_trace(on_dispatch);
    engine_set_service_ports(1, 1); // no local services in this namespace
    ASSERT_EQ(updateLibStart(), 1);
    ASSERT_TRUE(wait_listed("Good Rack", 15s));
    size_t first_with_good = 0;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        first_with_good = g_lists.size() - 1;
    }
    long rss_before = rss_kb();

    // A TXT changer: bursts of values of one TXT record.
    ASSERT_EQ(peer.announce({instance("Changer", true, 1)}), AUD_SUCCESS);
    for (uint32_t burst = 0; burst < 10; ++burst) {
        std::vector<MdnsRecord> values;
        for (uint32_t i = 0; i < 40; ++i) {
            MdnsRecord txt = ostrand::sim::mdns_instance_records(instance("Changer", true, 2 + burst * 40 + i), true)[2];
            txt.rclass = 1;
            values.push_back(txt);
        }
        ASSERT_EQ(peer.send(values), AUD_SUCCESS);
    }
    // Records nobody asked for, and junk pointers with the longest TTLs.
    std::vector<MdnsRecord> unasked;
    for (int i = 0; i < 4200; ++i) {
        std::vector<MdnsRecord> own = ostrand::sim::mdns_instance_records(instance("unasked-" + std::to_string(i), false), true);
        unasked.push_back(own[1]);
        unasked.push_back(own[2]);
    }
    ASSERT_EQ(peer.send(unasked, 8000), AUD_SUCCESS);
    std::vector<MdnsRecord> junk;
    for (int i = 0; i < 20000; ++i) {
        MdnsRecord r = ostrand::sim::mdns_instance_records(instance("junk-" + std::to_string(i), false), false)[0];
        r.ttl = i % 2 ? 0x7fffffffu : 0xfffffff0u;
        junk.push_back(r);
    }
    ASSERT_EQ(peer.send(junk, 8000), AUD_SUCCESS);
    // Two thousand instances that never answer their resolves.
    std::vector<MdnsHostileInstance> silent;
    for (int i = 0; i < 2000; ++i)
        silent.push_back(instance("silent-" + std::to_string(i), false));
    ASSERT_EQ(peer.announce(silent, false), AUD_SUCCESS);

    ASSERT_EQ(responder.add_rack(rack("Late Rack", 2)), AUD_SUCCESS);
    EXPECT_TRUE(wait_listed("Late Rack", 20s)) << "a rack announced after the attack";

    int before = g_refreshes.load();
    ASSERT_EQ(updateLibRequestRefresh(), 1);
    auto end = std::chrono::steady_clock::now() + 10s;
    while (g_refreshes.load() == before && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
    EXPECT_GT(g_refreshes.load(), before) << "the engine dispatches requests";

    EXPECT_LE(mdns_querier_cached_records(), 16384u + 22u * 256u);
    EXPECT_LE(rss_kb() - rss_before, 64 * 1024);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        for (size_t i = first_with_good; i < g_lists.size(); ++i)
            EXPECT_TRUE(listed(g_lists[i], "Good Rack")) << "device list " << i;
    }
    updateLibStop();
    engine_set_dispatch_trace(nullptr);
    updateLibSetDeviceListCallback(nullptr);
    peer.stop();
    responder.stop();
}

} // namespace
