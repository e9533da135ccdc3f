// The engine's device browse (the program runs in a private network
// namespace, see the test main): racks that a
// simulated responder advertises on loopback reach the device-list report
// sorted by name, and leave it when they say goodbye.
#include "engine/engine_internal.h"
#include "engine/updatelib.h"
#include "netaudio/platform/aud_interface.h"
#include "sim/mdns/sim_mdns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Checks that the engine's device browse turns racks advertised by a simulated mDNS responder on
// loopback into device-list reports. The report callback copies each report list into a shared
// history under a mutex, and the test waits on a condition variable until the newest report names
// exactly the expected racks, in order. Racks are added out of order, so a match also proves the
// sorting; removing one rack must then yield a report without it.
struct Listed {
    std::string name;
    bool supported;
};

std::mutex g_lock;
std::condition_variable g_cv;
// Every report received, oldest first; only the last is compared, so earlier partial lists from
// the browse do not fail the wait.
std::vector<std::vector<Listed>> g_lists;

void on_list(const DeviceReport *first)
{
    std::vector<Listed> list;
    for (const DeviceReport *r = first; r; r = r->next)
        list.push_back({r->name, r->supported != 0});
    std::lock_guard<std::mutex> guard(g_lock);
    g_lists.push_back(list);
    g_cv.notify_all();
}

// Returns false after 15 s if the latest report never lists exactly these names in this order; on
// success out receives that report with its supported flags.
bool wait_for_list(const std::vector<std::string> &names, std::vector<Listed> *out)
{
    std::unique_lock<std::mutex> guard(g_lock);
    return g_cv.wait_for(guard, 15s, [&] {
        if (g_lists.empty())
            return false;
        std::vector<std::string> seen;
        for (const Listed &l : g_lists.back())
            seen.push_back(l.name);
        if (seen != names)
            return false;
        *out = g_lists.back();
        return true;
    });
}

ostrand::sim::MdnsRack rack(const char *name, const char *model, uint8_t id)
{
    uint8_t model_id[8] = {};
    // Copies at most 7 bytes, so the eighth byte of model_id stays zero; a 7-letter model such as
    // "KRVLAST" fills the rest exactly.
    std::memcpy(model_id, model, std::min<size_t>(std::strlen(model), 7));
    const uint8_t device_id[8] = {0, 0x1d, 0xc1, 0, 0, 0, 0, id};
    return ostrand::sim::rack_from_ids(name, model_id, device_id, uint16_t(0x100 + id), 16);
}

TEST(EngineDeviceBrowse, AdvertisedRacksReachTheDeviceListSortedByName)
{
    aud_interface_t lo;
    ASSERT_EQ(aud_interface_first_loopback(&lo), AUD_SUCCESS);
    ostrand::sim::MdnsResponder responder;
    ASSERT_EQ(responder.start({{lo.index, 0x7f000001}}), AUD_SUCCESS);
    ASSERT_EQ(responder.add_racks({rack("Stage Right", "KRVLBIR", 2), rack("Keys", "XMPLKEY", 4),
                                   rack("Stage Left", "KRVLAST", 1), rack("Drum Riser", "KRVLCED", 3)}),
              AUD_SUCCESS);

    updateLibSetDeviceListCallback(on_list);
    engine_set_service_ports(1, 1);  // no local services in this namespace
    ASSERT_EQ(updateLibStart(), 1);
    std::vector<Listed> list;
    ASSERT_TRUE(wait_for_list({"Drum Riser", "Keys", "Stage Left", "Stage Right"}, &list));
    EXPECT_TRUE(list[0].supported);
    // "Keys" sorts second and is the only rack the test expects to be unsupported.
    EXPECT_FALSE(list[1].supported);
    EXPECT_TRUE(list[2].supported);
    EXPECT_TRUE(list[3].supported);

    ASSERT_EQ(responder.remove_rack("Stage Left"), AUD_SUCCESS);
    EXPECT_TRUE(wait_for_list({"Drum Riser", "Keys", "Stage Right"}, &list));
    updateLibStop();
    updateLibSetDeviceListCallback(nullptr);
    responder.stop();
}

}  // namespace
