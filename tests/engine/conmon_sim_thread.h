// The simulated local ConMon server with its racks on a thread of its own,
// for tests that run the engine beside it. Jobs run on the simulator's
// thread, between its event-loop passes.
#pragma once

#include "netaudio/platform/aud_env.h"
#include "sim/conmon_server.h"
#include "sim/racks/rack_sim.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class ConmonSimThread {
public:
    ~ConmonSimThread() { stop(); }

    // port 0: an ephemeral one. Racks: "Aster-1" (model Aster, id 1), and
    // "Birch-9" (Birch, id 9) that the engine is never told of.
    bool start(uint16_t port = 0)
    {
        if (aud_env_new(AUD_ENV_FLAG_LOGGER | AUD_ENV_FLAG_RUNLOOP, &m_env) != AUD_SUCCESS)
            return false;
        if (!open_server(port))
            return false;
        m_stop = false;
        m_thread = std::thread([this] {
            while (!m_stop) {
                const aud_utime_t wait{0, 5000};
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
        close_server();
        aud_env_destroy(m_env);
        m_env = nullptr;
    }

    // The server goes away and comes back on the same port with no memory of
    // its clients.
    bool restart()
    {
        bool ok = false;
        run([&](osim_conmon_t *, osim_rack_t *) {
            const uint16_t port = m_port;
            close_server();
            ok = open_server(port);
        });
        return ok;
    }

    // Runs job on the simulator's thread and waits for it.
    void run(std::function<void(osim_conmon_t *, osim_rack_t *)> job)
    {
        std::unique_lock<std::mutex> guard(m_jobs_lock);
        m_jobs.push_back([this, job] { job(m_server, m_rack); });
        m_jobs_done.wait(guard, [this] { return m_jobs.empty(); });
    }

    void set_faults(const osim_conmon_faults_t &faults)
    {
        run([&faults](osim_conmon_t *server, osim_rack_t *) { osim_conmon_set_faults(server, &faults); });
    }

    osim_conmon_stats_t stats()
    {
        osim_conmon_stats_t s{};
        run([&s](osim_conmon_t *server, osim_rack_t *) { osim_conmon_get_stats(server, &s); });
        return s;
    }

    bool subscribed(const char *device)
    {
        bool yes = false;
        run([&](osim_conmon_t *server, osim_rack_t *) { yes = osim_conmon_is_subscribed(server, 2, device); });
        return yes;
    }

    uint16_t port() const { return m_port; }
    const uint8_t *rack_id() const { return osim_rack_config(m_rack)->device_id; }

private:
    bool open_server(uint16_t port)
    {
        osim_conmon_config_t config;
        osim_conmon_config_init(&config);
        config.port = port;
        std::memset(config.device_id, 0, sizeof config.device_id);  // the PC's own id
        if (osim_conmon_new(aud_env_get_runloop(m_env), &config, &m_server) != AUD_SUCCESS)
            return false;
        m_port = osim_conmon_port(m_server);
        osim_rack_config_t rack;
        osim_rack_config_init(&rack, "Aster-1", "Aster", 1);
        if (osim_rack_new(m_server, &rack, &m_rack) != AUD_SUCCESS)
            return false;
        osim_rack_config_init(&rack, "Birch-9", "Birch", 9);
        return osim_rack_new(m_server, &rack, &m_stranger) == AUD_SUCCESS;
    }

    void close_server()
    {
        osim_rack_release(m_rack);
        osim_rack_release(m_stranger);
        osim_conmon_release(m_server);
        m_rack = nullptr;
        m_stranger = nullptr;
        m_server = nullptr;
    }

    aud_env_t *m_env = nullptr;
    osim_conmon_t *m_server = nullptr;
    osim_rack_t *m_rack = nullptr;
    osim_rack_t *m_stranger = nullptr;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_jobs_lock;
    std::condition_variable m_jobs_done;
    std::vector<std::function<void()>> m_jobs;
};
