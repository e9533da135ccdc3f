// The engine's processor use while idle and the time from a request
// function's return to the request's dispatch on the engine thread.
#include "engine/engine_internal.h"
#include "engine/updatelib.h"
#include "sim/netns.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double cpu_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::atomic<int64_t> g_dispatched_ns{0};

void on_dispatch(const EngineRequest &, DispatchAction)
{
    g_dispatched_ns.store(Clock::now().time_since_epoch().count());
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

}  // namespace

int main()
{
    // The engine's browse sends mDNS: keep it on this machine.
    std::string why;
    if (!osim_enter_private_network(&why)) {
        std::fprintf(stderr, "bench-engine needs a private network namespace (root): %s\n", why.c_str());
        return 1;
    }
    engine_set_dispatch_trace(on_dispatch);
    if (updateLibStart() != 1) {
        std::fprintf(stderr, "engine did not start\n");
        return 1;
    }
    // Let set-up and the first reports pass before measuring.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    const double idle_wall = 6.0;
    const double cpu0 = cpu_seconds();
    const auto wall0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(idle_wall));
    const double cpu = cpu_seconds() - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    std::printf("engine idle: %.4f CPU s per wall s over %.1f s (%.2f %% of one core)\n",
                cpu / wall, wall, 100.0 * cpu / wall);

    // Requests arrive while the engine sleeps, as a user's clicks do.
    const int samples = 2000;
    std::vector<double> latency_us;
    latency_us.reserve(samples);
    for (int i = 0; i < samples; ++i) {
        g_dispatched_ns.store(0);
        // Timed from the call, not the return: the engine thread may dispatch
        // before the caller's next instruction, so this bounds the latency.
        const int64_t called = Clock::now().time_since_epoch().count();
        updateLibSetDeviceName("bench", "renamed");
        while (g_dispatched_ns.load() == 0)
            std::this_thread::yield();
        latency_us.push_back(double(std::max<int64_t>(0, g_dispatched_ns.load() - called)) / 1000.0);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    updateLibStop();
    std::printf("request call to dispatch: median %.1f us, p99 %.1f us, max %.1f us (%d requests)\n",
                percentile(latency_us, 0.5), percentile(latency_us, 0.99),
                *std::max_element(latency_us.begin(), latency_us.end()), samples);
    return 0;
}
