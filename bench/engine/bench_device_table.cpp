// 32 simulated racks of 64 channels each announced at once: the time until
// every one is active and listed with its channels in the device-list
// report, over several rounds; and the wall time of one health check over the
// 32 racks (its pings are spaced 10 ms apart).
#include "engine/engine_internal.h"
#include "engine/updatelib.h"
#include "netaudio/platform/aud_env.h"
#include "sim/conmon_server.h"
#include "sim/netns.h"
#include "sim/racks/rack_network.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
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

class Sim {
public:
    bool start()
    {
        if (aud_env_new(AUD_ENV_FLAG_LOGGER | AUD_ENV_FLAG_RUNLOOP, &m_env) != AUD_SUCCESS)
            return false;
        osim_conmon_config_t config;
        osim_conmon_config_init(&config);
        config.port = 0;
        std::memset(config.device_id, 0, sizeof config.device_id);
        if (osim_conmon_new(aud_env_get_runloop(m_env), &config, &m_server) != AUD_SUCCESS)
            return false;
        m_racks = std::make_unique<osim::RackNetwork>(aud_env_get_runloop(m_env), m_server);
        if (m_racks->start(osim::RackNetworkOptions{}) != AUD_SUCCESS)
            return false;
        m_thread = std::thread([this] {
            while (!m_stop) {
                const aud_utime_t wait{0, 2000};
                (void)aud_runloop_process_once(aud_env_get_runloop(m_env), &wait);
                std::lock_guard<std::mutex> guard(m_jobs_lock);
                for (auto &job : m_jobs)
                    job();
                m_jobs.clear();
                m_jobs_done.notify_all();
            }
        });
        return true;
    }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_racks)
            m_racks->stop(false);
        m_racks.reset();
        osim_conmon_release(m_server);
        if (m_env)
            aud_env_destroy(m_env);
    }
    aud_error_t add(const std::vector<osim::RackSpec> &specs)
    {
        aud_error_t e = AUD_SUCCESS;
        std::unique_lock<std::mutex> guard(m_jobs_lock);
        m_jobs.push_back([&] { e = m_racks->add_racks(specs); });
        m_jobs_done.wait(guard, [this] { return m_jobs.empty(); });
        return e;
    }
    uint16_t port() const { return osim_conmon_port(m_server); }

private:
    aud_env_t *m_env = nullptr;
    osim_conmon_t *m_server = nullptr;
    std::unique_ptr<osim::RackNetwork> m_racks;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_jobs_lock;
    std::condition_variable m_jobs_done;
    std::vector<std::function<void()>> m_jobs;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One round: engine running, 32 racks announced at once.
bool round_until_listed(uint32_t seed, double *elapsed_ms)
{
    Sim sim;
    if (!sim.start())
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
    Sim sim;
    if (!sim.start() || sim.add(osim::rack_specs(kRacks, "Birch", kChannels, "Rack", 7)) != AUD_SUCCESS)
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
