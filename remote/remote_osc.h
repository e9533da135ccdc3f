// OSC over UDP for show-control tools: /ostrand/gain (s rack, i preamp,
// f dB), /ostrand/pad and /ostrand/phantom (s, i, i 0/1). Datagrams come
// in on the server's thread; liblo decodes them. Senders outside the
// allowed networks, malformed packets and refused settings are dropped
// with a rate-limited line.
#pragma once

#include "remote/remote_api.h"
#include "remote/remote_control.h"
#include "remote/remote_log.h"
#include "remote/remote_osc_message.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace remote {

struct OscOptions {
    std::vector<Network> allow;  // empty: loopback only
    bool phantom = false;        // +48 V may be turned on over OSC
    bool verbose = false;
    std::FILE *log = nullptr;
};

class OscServer {
public:
    OscServer(boost::asio::io_context &io, Control &control, OscOptions options);
    bool open(const boost::asio::ip::udp::endpoint &at, std::string *error);
    uint16_t port() const;
    void close();

private:
    void receive();
    void take(size_t size);

    Control &m_control;
    OscOptions m_options;
    boost::asio::ip::udp::socket m_socket;
    boost::asio::ip::udp::endpoint m_sender;
    std::array<uint8_t, 2048> m_buffer{};
    // Apart, so a flood of one kind does not hide the others.
    RateLimitedLog m_not_allowed, m_malformed, m_refused;
};

}  // namespace remote
