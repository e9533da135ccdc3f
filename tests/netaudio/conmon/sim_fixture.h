// A platform event loop with the simulated local server and one client on
// it, all on real loopback sockets. The server listens on an ephemeral port
// so that tests can run side by side.
#pragma once

#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "netaudio/conmon/conmon_client.h"
#include "netaudio/platform/aud_env.h"
#include "sim/conmon_server.h"

// One call of on_done: the request it finished and the result it gave.
struct Completion {
    conmon_client_request_id_t request;
    aud_error_t result;
};

// One message seen by on_message. The body is copied so the test can inspect it after the callback
// returns; sender is empty when the client gives no name for the message's instance id.
struct Received {
    uint16_t channel_type;
    uint16_t origin;
    std::vector<uint8_t> body;
    uint16_t seqnum;
    std::string sender;
};

// Tests call the steps in this order: SetUp makes the environment and the client config, start_sim
// starts the simulator, make_client builds the client using the port that start_sim learned, and
// connect follows. The static callbacks write into the vectors and counters below through the
// client's context pointer.
class SimFixture : public testing::Test {
protected:
    aud_env_t *env = nullptr;
    aud_runloop_t *loop = nullptr;
    osim_conmon_t *sim = nullptr;
    osim_conmon_config_t sim_config{};
    conmon_client_t *client = nullptr;
    conmon_client_config_t *config = nullptr;
    uint16_t port = 0;

    // What the callbacks saw.
    std::vector<Completion> completions;
    std::vector<Received> received;
    std::vector<uint32_t> events;
    int networks_changed = 0;
    int device_name_changed = 0;
    int subscriptions_changed = 0;

    // The callbacks are static, so they find the fixture through the client's context, which
    // make_client sets to this.
    static SimFixture *of(conmon_client_t *c) { return static_cast<SimFixture *>(conmon_client_get_context(c)); }
    static void on_done(conmon_client_t *c, conmon_client_request_id_t r, aud_error_t e)
    {
        of(c)->completions.push_back({r, e});
    }
    static void on_message(conmon_client_t *c, uint16_t type, uint16_t origin, const conmon_message_head_t *head,
                           const uint8_t *body)
    {
        conmon_instance_id_t id;
        conmon_message_head_get_instance_id(head, &id);
        // The sender name may be null; it is stored as "" then.
        const char *sender = conmon_client_get_sender_name(c, &id);
        of(c)->received.push_back({type, origin,
                                   std::vector<uint8_t>(body, body + conmon_message_head_get_body_size(head)),
                                   conmon_message_head_get_seqnum(head), sender ? sender : ""});
    }
    static void on_event(conmon_client_t *c, uint32_t flags) { of(c)->events.push_back(flags); }
    static void on_networks(conmon_client_t *c) { of(c)->networks_changed++; }
    static void on_name(conmon_client_t *c) { of(c)->device_name_changed++; }
    static void on_subs(conmon_client_t *c, unsigned, const conmon_subscription_entry_t *const *)
    {
        of(c)->subscriptions_changed++;
    }

    void SetUp() override
    {
        ASSERT_EQ(aud_env_new(AUD_ENV_FLAG_LOGGER | AUD_ENV_FLAG_RUNLOOP, &env), AUD_SUCCESS);
        loop = aud_env_get_runloop(env);
        osim_conmon_config_init(&sim_config);
        // Port 0 asks the simulator for an ephemeral port; start_sim replaces it with the port the
        // simulator actually bound.
        sim_config.port = 0;
        ASSERT_EQ(conmon_client_config_new("conmon_netaudio_controller", &config), AUD_SUCCESS);
    }

    void TearDown() override
    {
        // Reverse of creation: the client before its config and the simulator, and the environment
        // last, since both the client and the simulator use its run loop.
        conmon_client_release(client);
        conmon_client_config_release(config);
        osim_conmon_release(sim);
        aud_env_destroy(env);
    }

    void start_sim()
    {
        ASSERT_EQ(osim_conmon_new(loop, &sim_config, &sim), AUD_SUCCESS);
        // The simulator is asked for the port it bound, because the config asked for port 0.
        port = osim_conmon_port(sim);
        sim_config.port = port; // a restart comes back on the same port
    }

    void make_client()
    {
        // Must follow start_sim; until then port is still 0.
        config->server_port = port;
        ASSERT_EQ(conmon_client_new(env, nullptr, config, &client), AUD_SUCCESS);
        conmon_client_set_context(client, this);
        conmon_client_set_event_callback(client, on_event);
        conmon_client_set_networks_changed_callback(client, on_networks);
        conmon_client_set_device_name_changed_callback(client, on_name);
        conmon_client_set_subscriptions_changed_callback(client, on_subs);
    }

    // Runs the loop until pred holds or limit_ms pass; returns pred().
    bool run_until(const std::function<bool()> &pred, int limit_ms = 3000)
    {
        aud_utime_t end;
        aud_utime_get(&end);
        // limit_ms is widened to 64 bits before it is multiplied, so large limits cannot overflow
        // an int; for example, 3000 ms becomes 3,000,000 µs added to the current time.
        aud_utime_t add = aud_utime_from_us(int64_t{limit_ms} * 1000);
        aud_utime_add(&end, &add);
        // Each pass waits at most 20 ms, so pred is checked again at least about that often.
        const aud_utime_t wait{0, 20000};
        while (!pred()) {
            aud_utime_t now;
            aud_utime_get(&now);
            if (aud_utime_compare(&now, &end) >= 0)
                return pred();
            (void)aud_runloop_process_once(loop, &wait);
        }
        return true;
    }
    // Runs the loop for about ms milliseconds.
    void run_for(int ms)
    {
        (void)run_until([] { return false; }, ms);
    }

    void connect()
    {
        ASSERT_EQ(conmon_client_connect(client, on_done, nullptr), AUD_SUCCESS);
        // Waits up to the default 3000 ms for the connected state, then clears completions so that
        // tests count only the requests they make themselves.
        ASSERT_TRUE(run_until([&] { return conmon_client_state(client) == CONMON_CLIENT_CONNECTED; }));
        completions.clear();
    }

    osim_conmon_stats_t stats() const
    {
        // A snapshot of the simulator's counters; start_sim must have run first.
        osim_conmon_stats_t s;
        osim_conmon_get_stats(sim, &s);
        return s;
    }

    static constexpr uint8_t kRackId[8] = {0x00, 0x1d, 0xc1, 0x10, 0, 0, 0, 0x07};
};
