// The device browse and poll as the window sees them: a rack advertised on
// loopback is listed also when the PC has another interface, and a device
// poll that changes nothing does not send the device list again. The
// program runs in a private network namespace (see the test main).
#include "engine/engine_internal.h"
#include "engine/updatelib.h"
#include "netaudio/platform/aud_interface.h"
#include "sim/mdns/sim_mdns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

ostrand::sim::MdnsRack rack(const char *name, const char *model, uint8_t id)
{
    uint8_t model_id[8] = {};
    std::memcpy(model_id, model, std::min<size_t>(std::strlen(model), 7));
    const uint8_t device_id[8] = {0, 0x1d, 0xc1, 0, 0, 0, 0, id};
    return ostrand::sim::rack_from_ids(name, model_id, device_id, uint16_t(0x100 + id), 16);
}

std::mutex g_lock;
std::condition_variable g_cv;
std::vector<std::string> g_last_list;

void on_list(const DeviceReport *first)
{
    std::vector<std::string> names;
    for (const DeviceReport *r = first; r; r = r->next)
        names.emplace_back(r->name);
    std::lock_guard<std::mutex> guard(g_lock);
    g_last_list = names;
    g_cv.notify_all();
}

TEST(EngineBrowseInterfaces, RackOnLoopbackIsListedBesideAnotherInterface)
{
    // A second interface, up and with an address, as a PC on a network has.
    if (std::system("ip link add kou-v0 type veth peer name kou-v1 2>/dev/null && "
                    "ip addr add 10.98.0.1/24 dev kou-v0 && ip link set kou-v1 up && ip link set kou-v0 up") != 0)
        GTEST_SKIP() << "no veth pair can be made here";
    aud_interface_t lo;
    ASSERT_EQ(aud_interface_first_loopback(&lo), AUD_SUCCESS);
    ostrand::sim::MdnsResponder responder;
    ASSERT_EQ(responder.start({{lo.index, 0x7f000001}}), AUD_SUCCESS);
    ASSERT_EQ(responder.add_racks({rack("Stage Left", "KRVLAST", 1)}), AUD_SUCCESS);
    updateLibSetDeviceListCallback(on_list);
    engine_set_service_ports(1, 1);  // no local services in this namespace
    ASSERT_EQ(updateLibStart(), 1);
    {
        std::unique_lock<std::mutex> guard(g_lock);
        EXPECT_TRUE(g_cv.wait_for(guard, 15s, [] {
            return std::find(g_last_list.begin(), g_last_list.end(), "Stage Left") != g_last_list.end();
        }));
    }
    updateLibStop();
    updateLibSetDeviceListCallback(nullptr);
    responder.stop();
}

TEST(EngineDevicePoll, APollThatChangesNothingLeavesTheListClean)
{
    aud_interface_t lo;
    ASSERT_EQ(aud_interface_first_loopback(&lo), AUD_SUCCESS);
    ostrand::sim::MdnsResponder responder;
    ASSERT_EQ(responder.start({{lo.index, 0x7f000001}}), AUD_SUCCESS);
    engine_set_service_ports(1, 1);
    // The test thread plays the engine thread.
    ASSERT_TRUE(engine_set_up());
    // Every slot holds another rack, so the advertised one cannot be opened:
    // polling it again and again changes nothing.
    for (int i = 0; i < kDeviceSlots; ++i) {
        DeviceSlot *slot = device_slot(i);
        std::snprintf(slot->name, sizeof slot->name, "Other-%d", i);
        slot->device_id[0] = 0xee;
        slot->device_id[7] = uint8_t(i);
        slot->active = 1;
    }
    ASSERT_EQ(responder.add_racks({rack("Stage Left", "KRVLAST", 1)}), AUD_SUCCESS);
    // The browse's add marks the list dirty.
    ASSERT_TRUE(engine_run_loop_until([] { return engine_device_list_dirty(); }, 15000000));
    engine_clear_device_list_dirty();
    for (int poll = 0; poll < 3; ++poll) {
        device_poll();
        EXPECT_FALSE(engine_device_list_dirty()) << "poll " << poll;
    }
    device_table_reset();
    engine_tear_down();
    responder.stop();
}

}  // namespace
