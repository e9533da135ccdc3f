// The simulated local ConMon server with its racks on a thread of its own,
// for tests that run the engine beside it. Jobs run on the simulator's
// thread, between its event-loop passes.
#pragma once

#include "sim/racks/rack_sim.h"
#include "sim/racks/rack_thread.h"

#include <functional>

class ConmonSimThread {
public:
    ~ConmonSimThread() { stop(); }

    // port 0: an ephemeral one. Racks: "Aster-1" (model Aster, id 1), and
    // "Birch-9" (Birch, id 9) that the engine is never told of.
    bool start(uint16_t port = 0)
    {
        osim::RackThreadOptions options;
        options.port = port;
        options.racks.mdns = false;  // the racks here are the server's devices only
        if (!m_sim.start(options))
            return false;
        bool ok = false;
        m_sim.run([&](osim::RackNetwork &, osim_conmon_t *server) { ok = add_racks(server); });
        return ok;
    }

    void stop()
    {
        m_sim.run([this](osim::RackNetwork &, osim_conmon_t *) { release_racks(); });
        m_sim.stop();
    }

    // The server goes away and comes back on the same port with no memory of
    // its clients.
    bool restart()
    {
        bool ok = false;
        m_sim.run([&](osim::RackNetwork &, osim_conmon_t *) {
            release_racks();
            ok = m_sim.reopen() && add_racks(m_sim.server());
        });
        return ok;
    }

    // Runs job on the simulator's thread and waits for it.
    void run(std::function<void(osim_conmon_t *, osim_rack_t *)> job)
    {
        m_sim.run([&](osim::RackNetwork &, osim_conmon_t *server) { job(server, m_rack); });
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

    bool subscribed(const char *device) { return m_sim.subscribed(device); }

    uint16_t port() const { return m_sim.port(); }
    const uint8_t *rack_id() const { return osim_rack_config(m_rack)->device_id; }

private:
    bool add_racks(osim_conmon_t *server)
    {
        osim_rack_config_t rack;
        osim_rack_config_init(&rack, "Aster-1", "Aster", 1);
        if (osim_rack_new(server, &rack, &m_rack) != AUD_SUCCESS)
            return false;
        osim_rack_config_init(&rack, "Birch-9", "Birch", 9);
        return osim_rack_new(server, &rack, &m_stranger) == AUD_SUCCESS;
    }

    void release_racks()
    {
        osim_rack_release(m_rack);
        osim_rack_release(m_stranger);
        m_rack = nullptr;
        m_stranger = nullptr;
    }

    osim::RackThread m_sim;
    osim_rack_t *m_rack = nullptr;
    osim_rack_t *m_stranger = nullptr;
};
