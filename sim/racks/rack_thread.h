// The simulated local ConMon server (the PC's own, id zero) and a rack
// network behind it, on an event loop thread of their own: what tests and
// benchmarks run the engine beside. Everything that touches the server or
// the racks runs on that thread, through run() or post().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/conmon_server.h"
#include "sim/loop_thread.h"
#include "sim/racks/rack_network.h"

namespace osim {

struct RackThreadOptions {
    uint16_t port = 0;         // the server's; 0: an ephemeral one
    RackNetworkOptions racks;  // with racks.mdns off the network stays silent
    uint32_t slice_us = 5000;  // the longest wait of one loop pass
};

// The PC's own local ConMon server on loop: the default configuration with
// the given port and a device id of zero. *out is null on failure.
aud_error_t local_server_new(aud_runloop_t *loop, uint16_t port, osim_conmon_t **out);

class RackThread {
public:
    using Job = std::function<void(RackNetwork &racks, osim_conmon_t *server)>;

    RackThread() = default;
    ~RackThread() { stop(); }
    RackThread(const RackThread &) = delete;
    RackThread &operator=(const RackThread &) = delete;

    bool start(const RackThreadOptions &options = {});
    // The racks leave without goodbyes, then the server and the thread go.
    void stop();

    // Runs job on the loop's thread and waits for it. A job finds no server
    // (and does not run) after a failed start or reopen.
    void run(const Job &job);
    // Queues job for the loop's thread; does not wait.
    void post(Job job);

    aud_error_t add(const std::vector<RackSpec> &specs);
    // Whether the server holds a subscription to device's channel (2: "status").
    bool subscribed(const std::string &device, uint16_t channel = 2);
    uint16_t port() const { return m_port; }

    // On the loop's thread only: the server goes away with its racks and comes
    // back on the same port with no memory of its clients, and an empty rack
    // network (started again) behind it.
    bool reopen();
    osim_conmon_t *server() const { return m_server; }
    aud_runloop_t *loop() const { return m_loop.loop(); }

private:
    bool open(uint16_t port);
    void close();

    LoopThread m_loop;
    RackThreadOptions m_options;
    osim_conmon_t *m_server = nullptr;
    std::unique_ptr<RackNetwork> m_racks;
    uint16_t m_port = 0;
};

} // namespace osim
