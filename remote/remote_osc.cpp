/*
 * Receives OSC datagrams on a UDP socket and keeps one receive pending at a time. Each datagram
 * passes three checks in order: the sender's allowed network, decoding, then Control. Each kind of
 * drop logs through its own rate limiter.
 */
#include "remote/remote_osc.h"


namespace remote {

namespace net = boost::asio;
using udp = net::ip::udp;
using namespace std::chrono_literals;

OscServer::OscServer(net::io_context &io, Control &control, OscOptions options)
    : m_control(control), m_options(std::move(options)), m_socket(io), m_not_allowed(m_options.log, 5, 10s),
      m_malformed(m_options.log, 5, 10s), m_refused(m_options.log, 5, 10s)
{
    // With no networks given, only loopback senders are allowed.
    if (m_options.allow.empty()) {
        m_options.allow.push_back(*parse_network("127.0.0.0/8"));
        m_options.allow.push_back(*parse_network("::1"));
    }
}

bool OscServer::open(const udp::endpoint &at, std::string *error)
{
    boost::system::error_code ec;
    m_socket.open(at.protocol(), ec);
    if (!ec)
        m_socket.bind(at, ec);
    if (ec) {
        *error = "cannot take OSC on UDP port " + std::to_string(at.port()) + ": " + ec.message();
        return false;
    }
    receive();
    return true;
}

uint16_t OscServer::port() const
{
    boost::system::error_code ec;
    return m_socket.local_endpoint(ec).port();
}

void OscServer::close()
{
    boost::system::error_code ignored;
    m_socket.close(ignored);
}

void OscServer::receive()
{
    // Each receive re-arms itself, even after an error, until close() aborts it.
    m_socket.async_receive_from(net::buffer(m_buffer), m_sender, [this](boost::system::error_code ec, size_t size) {
        if (ec == net::error::operation_aborted)
            return;
        if (!ec)
            take(size);
        receive();
    });
}

void OscServer::take(size_t size)
{
    const net::ip::address from = m_sender.address();
    std::string from_text = from.to_string();
    bool allowed = false;
    // The sender's address bytes are tested against every allowed network, using the IPv4 or IPv6
    // form that matches its family.
    if (from.is_v4()) {
        const auto bytes = from.to_v4().to_bytes();
        for (const Network &n : m_options.allow)
            allowed = allowed || network_contains(n, bytes.data(), bytes.size());
    } else {
        const auto bytes = from.to_v6().to_bytes();
        for (const Network &n : m_options.allow)
            allowed = allowed || network_contains(n, bytes.data(), bytes.size());
    }
    if (!allowed) {
        m_not_allowed.line("dropped OSC from " + from_text + ": not an allowed address (--osc-allow)");
        return;
    }
    // A full buffer may be a longer datagram cut short; decode_osc refuses
    // either as too long.
    const OscCommand command = decode_osc(m_buffer.data(), size, m_options.phantom);
    if (!command.refusal.empty()) {
        m_malformed.line("dropped OSC from " + from_text + ": " + command.refusal);
        return;
    }
    const PreampChange change = command.change;
    // The change is copied into the callback, so the log line names the request even after the
    // next datagram has overwritten the members.
    m_control.change(change, [this, change, from_text](Reply r) {
        if (r.status == 200) {
            if (m_options.verbose)
                log_line(m_options.log, "OSC from " + from_text + ": preamp " + std::to_string(change.preamp + 1) +
                                            " of \"" + change.rack + "\" set");
            return;
        }
        m_refused.line("OSC from " + from_text + " for preamp " + std::to_string(change.preamp + 1) + " of \"" +
                          change.rack + "\": " + std::to_string(r.status) + " " + r.body);
    });
}

}  // namespace remote
