// bench-conmon: round trip of a control message through the simulated local
// ConMon server over loopback, from the send call to the completion (the
// server's answer), and to the simulated device's echo on its status channel.
// Client and server share one event loop, as they would share a core here.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "netaudio/conmon/conmon_client.h"
#include "netaudio/platform/aud_env.h"
#include "sim/conmon_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// Shared between the callbacks and main: the callbacks set the flags, and run_until polls them
// while turning the loop stored here.
struct Bench {
    aud_runloop_t *loop = nullptr;
    bool completed = false;
    aud_error_t result = AUD_SUCCESS;
    bool echoed = false;
};

Bench g;

// Serves as the completion for the connect, the subscribe and every send, so main clears completed
// before each of them to avoid counting an earlier answer.
void on_done(conmon_client_t *, conmon_client_request_id_t, aud_error_t result)
{
    g.completed = true;
    g.result = result;
}

// Any message reaching the status-channel registration counts as the echo; its contents are not
// checked.
void on_status(conmon_client_t *, uint16_t, uint16_t, const conmon_message_head_t *, const uint8_t *)
{
    g.echoed = true;
}

// Turns the shared loop one slice at a time until the flag is set. The flag is tested before the
// deadline, so a flag set just after the limit still returns true.
bool run_until(const bool &flag, int limit_ms = 2000)
{
    const auto end = Clock::now() + std::chrono::milliseconds(limit_ms);
    const aud_utime_t wait{0, 10000};
    while (!flag) {
        if (Clock::now() > end)
            return false;
        (void)aud_runloop_process_once(g.loop, &wait);
    }
    return true;
}

// Sorts in place and picks by index, so it needs at least one sample; with 5000 runs the median is
// element 2500 and p99 is element min(4999, 4950) = 4950.
void report(const char *what, std::vector<double> &us)
{
    std::sort(us.begin(), us.end());
    const double median = us[us.size() / 2];
    const double p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    std::printf("%-52s median %8.1f us   p99 %8.1f us   (%zu runs)\n", what, median, p99, us.size());
}

} // namespace

int main()
{
    constexpr int kWarmup = 200;
    constexpr int kRuns = 5000;
    aud_env_t *env = nullptr;
    if (aud_env_new(AUD_ENV_FLAG_LOGGER | AUD_ENV_FLAG_RUNLOOP, &env) != AUD_SUCCESS)
        return 1;
    g.loop = aud_env_get_runloop(env);
    osim_conmon_config_t sc;
    osim_conmon_config_init(&sc);
    // The port the server ends up on is read back with osim_conmon_port before the client is
    // configured.
    sc.port = 0;
    osim_conmon_t *sim = nullptr;
    if (osim_conmon_new(g.loop, &sc, &sim) != AUD_SUCCESS) {
        std::fprintf(stderr, "bench-conmon: cannot start the simulated server\n");
        return 1;
    }
    const uint8_t rack_id[8] = {0x00, 0x1d, 0xc1, 0x10, 0, 0, 0, 1};
    osim_conmon_add_device(sim, "rack-1", rack_id, 0x0200, osim_conmon_echo_device, nullptr);

    conmon_client_config_t *config = nullptr;
    conmon_client_config_new("conmon_netaudio_controller", &config);
    config->server_port = osim_conmon_port(sim);
    conmon_client_t *client = nullptr;
    if (conmon_client_new(env, nullptr, config, &client) != AUD_SUCCESS)
        return 1;
    conmon_client_config_release(config);
    g.completed = false;
    conmon_client_connect(client, on_done, nullptr);
    // A completion alone is not enough: the client must also report the connected state.
    if (!run_until(g.completed) || conmon_client_state(client) != CONMON_CLIENT_CONNECTED) {
        std::fprintf(stderr, "bench-conmon: no connection to the simulated server\n");
        return 1;
    }
    // Registered before subscribing so the first echo on the status channel already reaches
    // on_status.
    conmon_client_register_monitoring_messages(client, nullptr, nullptr, CONMON_CHANNEL_TYPE_STATUS, 1, on_status);
    g.completed = false;
    conmon_client_subscribe(client, on_done, nullptr, CONMON_CHANNEL_TYPE_STATUS, "rack-1");
    run_until(g.completed);

    const aud_utime_t timeout{5, 0};
    uint8_t body[16] = {0x00, 0x04};
    std::vector<double> to_completion, to_echo;
    for (int i = 0; i < kWarmup + kRuns; i++) {
        // Both flags are cleared before the clock starts, so neither the previous round's answer
        // nor its echo ends this round's wait.
        g.completed = g.echoed = false;
        const auto start = Clock::now();
        const aud_error_t err = conmon_client_send_control_message(client, on_done, nullptr, "rack-1", 0xFFFF,
                                                                   &CONMON_VENDOR_ID_KORVEL, body, sizeof body,
                                                                   &timeout);
        if (err != AUD_SUCCESS || !run_until(g.completed) || g.result != AUD_SUCCESS) {
            std::fprintf(stderr, "bench-conmon: send %d failed\n", i);
            return 1;
        }
        const auto completed = Clock::now();
        // The echo is timed from the same start as the completion, so each to_echo sample is at
        // least its to_completion sample.
        if (!run_until(g.echoed)) {
            std::fprintf(stderr, "bench-conmon: echo %d missing\n", i);
            return 1;
        }
        const auto echoed = Clock::now();
        // The first 200 rounds warm the path up and are dropped, leaving 5000 samples per vector.
        if (i >= kWarmup) {
            to_completion.push_back(std::chrono::duration<double, std::micro>(completed - start).count());
            to_echo.push_back(std::chrono::duration<double, std::micro>(echoed - start).count());
        }
    }
    std::printf("ConMon control message through the simulated local server (loopback, 16-byte body)\n");
    report("send -> completion (server answer)", to_completion);
    report("send -> device echo on the status channel", to_echo);

    // The client goes first, then the server, then the environment whose loop both use.
    conmon_client_release(client);
    osim_conmon_release(sim);
    aud_env_destroy(env);
    return 0;
}
