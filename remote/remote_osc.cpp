#include "remote/remote_osc.h"

#include "ctl/ctl_values.h"

#include <lo/lo_lowlevel.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace remote {

namespace net = boost::asio;
using udp = net::ip::udp;
using namespace std::chrono_literals;

namespace {

// Larger datagrams are no message of ours.
constexpr size_t kLargestMessage = 1024;

struct MessageFree {
    void operator()(lo_message m) const { lo_message_free(m); }
};

}  // namespace

OscCommand decode_osc(const uint8_t *data, size_t size, bool phantom_allowed)
{
    OscCommand out;
    if (size == 0 || size > kLargestMessage || size % 4 != 0) {
        out.refusal = "a malformed OSC packet (" + std::to_string(size) + " bytes)";
        return out;
    }
    if (data[0] == '#') {
        out.refusal = "an OSC bundle (only single messages are taken)";
        return out;
    }
    // liblo reads the copy; its interface takes non-const data.
    std::vector<uint8_t> copy(data, data + size);
    const char *path = lo_get_path(copy.data(), ssize_t(size));
    int result = 0;
    std::unique_ptr<std::remove_pointer_t<lo_message>, MessageFree> m(
        path ? lo_message_deserialise(copy.data(), size, &result) : nullptr);
    if (!path || !m) {
        out.refusal = "a malformed OSC packet";
        return out;
    }
    const std::string address = path;
    const char *types_text = lo_message_get_types(m.get());
    const std::string types = types_text ? types_text : "";
    struct Known {
        const char *address;
        const char *types;
    };
    static const Known kKnown[] = {{"/ostrand/gain", "sif"}, {"/ostrand/pad", "sii"}, {"/ostrand/phantom", "sii"}};
    const Known *known = nullptr;
    for (const Known &k : kKnown)
        if (address == k.address)
            known = &k;
    if (!known) {
        out.refusal = "an unknown OSC address " + address;
        return out;
    }
    if (types != known->types) {
        out.refusal = address + " with type tags \"" + types + "\" (it takes \"" + known->types + "\")";
        return out;
    }
    lo_arg **argv = lo_message_get_argv(m.get());
    out.change.rack = &argv[0]->s;
    const int32_t preamp = argv[1]->i;
    if (preamp < 1 || preamp > ctl::kMaxPreamps) {
        out.refusal = address + " for preamp " + std::to_string(preamp) + " (preamps count from 1)";
        return out;
    }
    out.change.preamp = preamp - 1;
    if (known->types[2] == 'f') {
        const float db = argv[2]->f;
        const double code = std::isfinite(db) ? std::round(double(ctl::kGainZero) + double(db) * 256.0) : -1;
        if (!(code >= 0 && code <= 65535)) {
            out.refusal = address + " with a gain out of range";
            return out;
        }
        out.change.gain = uint16_t(code);
        return out;
    }
    const int32_t on = argv[2]->i;
    if (on != 0 && on != 1) {
        out.refusal = address + " with " + std::to_string(on) + " (it takes 0 or 1)";
        return out;
    }
    if (address == "/ostrand/pad") {
        out.change.pad = on == 1;
        return out;
    }
    if (on == 1 && !phantom_allowed) {
        out.refusal = "+48 V on over OSC for preamp " + std::to_string(preamp) + " of \"" + out.change.rack +
                      "\" (serve needs --osc-phantom for that)";
        return out;
    }
    out.change.phantom = on == 1;
    return out;
}

OscServer::OscServer(net::io_context &io, Control &control, OscOptions options)
    : m_control(control), m_options(std::move(options)), m_socket(io), m_complaints(m_options.log, 5, 10s)
{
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
        m_complaints.line("dropped OSC from " + from_text + ": not an allowed address (--osc-allow)");
        return;
    }
    // A full buffer may be a longer datagram cut short; decode_osc refuses
    // either as too long.
    const OscCommand command = decode_osc(m_buffer.data(), size, m_options.phantom);
    if (!command.refusal.empty()) {
        m_complaints.line("dropped OSC from " + from_text + ": " + command.refusal);
        return;
    }
    const PreampChange change = command.change;
    m_control.change(change, [this, change, from_text](Reply r) {
        if (r.status == 200) {
            if (m_options.verbose)
                log_line(m_options.log, "OSC from " + from_text + ": preamp " + std::to_string(change.preamp + 1) +
                                            " of \"" + change.rack + "\" set");
            return;
        }
        m_complaints.line("OSC from " + from_text + " for preamp " + std::to_string(change.preamp + 1) + " of \"" +
                          change.rack + "\": " + std::to_string(r.status) + " " + r.body);
    });
}

}  // namespace remote
