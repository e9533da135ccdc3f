// 32 simulated racks of 64 channels each announced at once: the time until
// every one is active and listed with its channels in the device-list
// report, over several rounds; and the wall time of one health check over the
// 32 racks (its pings are spaced 10 ms apart).
#include "engine/engine_internal.h"
#include "engine/updatelib.h"
#include "sim/netns.h"
#include "sim/racks/rack_thread.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned kRacks = 32;
constexpr uint8_t kChannels = 64;

std::mutex g_lock;
std::condition_variable g_cv;
bool g_all_listed = false;
Clock::time_point g_listed_at;

void on_list(const DeviceReport *first)
{
    unsigned full = 0;
    for (const DeviceReport *r = first; r; r = r->next)
        if (r->channel_count == kChannels && r->channels[0].name && r->channels[0].name[0] &&
            r->channels[kChannels - 1].name && r->channels[kChannels - 1].name[0])
            ++full;
    std::lock_guard<std::mutex> guard(g_lock);
    if (full == kRacks && !g_all_listed) {
        g_all_listed = true;
        g_listed_at = Clock::now();
        g_cv.notify_all();
    }
}

// The simulated racks on a thread of their own, with a short loop slice.
bool start_sim(osim::RackThread &sim)
{
    osim::RackThreadOptions options;
    options.slice_us = 2000;
    return sim.start(options);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One round: engine running, 32 racks announced at once.
bool round_until_listed(uint32_t seed, double *elapsed_ms)
{
    osim::RackThread sim;
    if (!start_sim(sim))
        return false;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_all_listed = false;
    }
    updateLibSetDeviceListCallback(on_list);
    engine_set_service_ports(1, sim.port());
    if (updateLibStart() != 1)
        return false;
    // Let set-up pass, so the round measures the racks, not the start.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Clock::time_point announced = Clock::now();
    if (sim.add(osim::rack_specs(kRacks, "Aster", kChannels, "Rack", seed)) != AUD_SUCCESS)
        return false;
    bool listed = false;
    {
        std::unique_lock<std::mutex> guard(g_lock);
        listed = g_cv.wait_for(guard, std::chrono::seconds(30), [] { return g_all_listed; });
        *elapsed_ms = ms(g_listed_at - announced);
    }
    updateLibStop();
    updateLibSetDeviceListCallback(nullptr);
    sim.stop();
    return listed;
}

int active_slots()
{
    int n = 0;
    for (int i = 0; i < kDeviceSlots; ++i)
        if (device_slot(i)->active)
            ++n;
    return n;
}

}  // namespace

int main()
{
    std::string why;
    if (!osim_enter_private_network(&why)) {
        std::fprintf(stderr, "bench-device-table needs a private network namespace (root): %s\n",
                     why.c_str());
        return 1;
    }
    std::vector<double> rounds;
    for (uint32_t round = 0; round < 5; ++round) {
        double elapsed = 0;
        if (!round_until_listed(1 + round * 100, &elapsed)) {
            std::fprintf(stderr, "round %u: not every rack was listed within 30 s\n", round + 1);
            return 1;
        }
        rounds.push_back(elapsed);
    }
    std::sort(rounds.begin(), rounds.end());
    std::printf("32 racks x 64 channels, announced to all listed with channels: median %.1f ms, max %.1f ms "
                "(%zu rounds; goal: within 1000 ms)\n",
                rounds[rounds.size() / 2], rounds.back(), rounds.size());

    // The health check, with this thread playing the engine thread.
    osim::RackThread sim;
    if (!start_sim(sim) || sim.add(osim::rack_specs(kRacks, "Birch", kChannels, "Rack", 7)) != AUD_SUCCESS)
        return 1;
    engine_set_service_ports(1, sim.port());
    if (!engine_set_up())
        return 1;
    if (!engine_run_loop_until([] { return active_slots() == int(kRacks); }, 30000000)) {
        std::fprintf(stderr, "only %d racks became active\n", active_slots());
        return 1;
    }
    std::vector<double> checks;
    for (int i = 0; i < 5; ++i) {
        // From the check's start until its last ping is answered; the main
        // loop's part is played here.
        const Clock::time_point t0 = Clock::now();
        device_health_check();
        uint64_t next = 0;
        while ((next = device_health_check_step()) != UINT64_MAX || device_pings_outstanding() > 0)
            (void)engine_run_loop_once(std::min<uint64_t>(next, 10000));
        checks.push_back(ms(Clock::now() - t0));
        (void)engine_run_loop_until([] { return false; }, 200000);
    }
    std::sort(checks.begin(), checks.end());
    std::printf("health check over %d active racks: median %.1f ms, max %.1f ms (its pings 10 ms apart, requests flowing meanwhile)\n",
                active_slots(), checks[checks.size() / 2], checks.back());
    engine_tear_down();
    sim.stop();
    return 0;
}
