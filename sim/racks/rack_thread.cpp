/*
 * Runs the local ConMon server and its rack network on a LoopThread. start opens both on the
 * loop's thread. run and post hand jobs to that thread, and stop closes everything there before
 * the loop ends. A job runs only while a rack network exists, so after a failed open it is
 * skipped.
 */
#include "sim/racks/rack_thread.h"

#include <cstring>

namespace osim {

aud_error_t local_server_new(aud_runloop_t *loop, uint16_t port, osim_conmon_t **out)
{
    osim_conmon_config_t config;
    osim_conmon_config_init(&config);
    config.port = port;
    std::memset(config.device_id, 0, sizeof config.device_id);
    if (!out)
        return AUD_ERR_INVALIDPARAMETER;
    *out = nullptr;
    return osim_conmon_new(loop, &config, out);
}

bool RackThread::start(const RackThreadOptions &options)
{
    m_options = options;
    if (!m_loop.start(options.slice_us))
        return false;
    bool ok = false;
    // open must run on the loop's thread; run waits for it, so ok is read only after the job has
    // set it.
    m_loop.run([&] { ok = open(options.port); });
    return ok;
}

void RackThread::stop()
{
    m_loop.run([this] { close(); });
    m_loop.stop();
}

void RackThread::run(const Job &job)
{
    m_loop.run([&] {
        if (m_racks)
            job(*m_racks, m_server);
    });
}

void RackThread::post(Job job)
{
    m_loop.post([this, job = std::move(job)] {
        if (m_racks)
            job(*m_racks, m_server);
    });
}

aud_error_t RackThread::add(const std::vector<RackSpec> &specs)
{
    aud_error_t e = AUD_SUCCESS;
    run([&](RackNetwork &racks, osim_conmon_t *) { e = racks.add_racks(specs); });
    return e;
}

bool RackThread::subscribed(const std::string &device, uint16_t channel)
{
    bool yes = false;
    run([&](RackNetwork &, osim_conmon_t *server) { yes = osim_conmon_is_subscribed(server, channel, device.c_str()); });
    return yes;
}

bool RackThread::reopen()
{
    // m_port holds the port the server actually took, so a start on port 0 reopens on that same
    // ephemeral port.
    const uint16_t port = m_port;
    close();
    return open(port);
}

bool RackThread::open(uint16_t port)
{
    aud_runloop_t *loop = m_loop.loop();
    if (local_server_new(loop, port, &m_server) != AUD_SUCCESS)
        return false;
    m_port = osim_conmon_port(m_server);
    m_racks = std::make_unique<RackNetwork>(loop, m_server);
    return m_racks->start(m_options.racks) == AUD_SUCCESS;
}

void RackThread::close()
{
    // The racks are stopped and freed before the server is released, because the server must
    // outlive its racks.
    if (m_racks)
        m_racks->stop(false);
    m_racks.reset();
    osim_conmon_release(m_server);
    m_server = nullptr;
}

} // namespace osim
