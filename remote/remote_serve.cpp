/*
 * Runs the remote on one io_context. It checks the options, loads or makes the token, sets up TLS
 * when asked, then wires Hub, Control, HttpServer and, with a port, OscServer together before
 * printing where it listens. Usage errors return 2 before anything is opened, failures to open
 * return 1, and an interrupt ends in 0. A timer polls core::Session::interrupted every 100 ms;
 * once it is set, the servers are shut, the loop is stopped two seconds later, and only then is
 * the hub stopped.
 */
#include "remote/remote_serve.h"

#include "core/session.h"
#include "remote/remote_api.h"
#include "remote/remote_control.h"
#include "remote/remote_http.h"
#include "remote/remote_hub.h"
#include "remote/remote_log.h"
#include "remote/remote_osc.h"
#include "remote/remote_token.h"

#include <openssl/ssl.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdlib>
#include <optional>
#include <unistd.h>

namespace remote {

namespace net = boost::asio;
using namespace std::chrono_literals;

namespace {

// How often the server looks for an interrupt.
constexpr auto kInterruptCheck = 100ms;

// Re-arms itself after each check until the session is interrupted. An error from the wait, such
// as a cancellation, ends the chain without calling on_interrupt. The timer is captured by
// reference and must outlive the loop, while on_interrupt is copied into each handler.
void watch_interrupt(net::steady_timer &timer, const std::function<void()> &on_interrupt)
{
    timer.expires_after(kInterruptCheck);
    timer.async_wait([&timer, on_interrupt](boost::system::error_code ec) {
        if (ec)
            return;
        if (core::Session::interrupted())
            return on_interrupt();
        watch_interrupt(timer, on_interrupt);
    });
}

}  // namespace

int serve(const ServeOptions &o, std::FILE *out, std::FILE *err)
{
    const std::optional<ListenAddress> listen = parse_listen(o.listen);
    if (!listen) {
        log_line(err, "--listen takes HOST:PORT (an IP address or localhost, [IPv6]:PORT), not \"" + o.listen + "\"");
        return 2;
    }
    int osc_port = -1;
    if (!o.osc.empty()) {
        char *end = nullptr;
        const long port = std::strtol(o.osc.c_str(), &end, 10);
        // Refuses trailing characters ("80a" stops end at 'a'), no digits at all, and values
        // outside 0..65535 such as "-1"; port 0 passes.
        if (*end || end == o.osc.c_str() || port < 0 || port > 65535) {
            log_line(err, "--osc takes a UDP port number, not \"" + o.osc + "\"");
            return 2;
        }
        osc_port = int(port);
    }
    OscOptions osc_options;
    for (const std::string &a : o.osc_allow) {
        const std::optional<Network> n = parse_network(a);
        if (!n) {
            log_line(err, "--osc-allow takes ADDRESS[/BITS], not \"" + a + "\"");
            return 2;
        }
        osc_options.allow.push_back(*n);
    }
    // Allow-lists and phantom only mean something with an OSC socket; when both are given,
    // --osc-phantom is the one named.
    if (osc_port < 0 && (!o.osc_allow.empty() || o.osc_phantom)) {
        log_line(err, std::string(o.osc_phantom ? "--osc-phantom" : "--osc-allow") + " needs --osc PORT");
        return 2;
    }
    // A certificate and its key are given together or not at all; either alone is a usage error.
    if (o.tls_cert.empty() != o.tls_key.empty()) {
        log_line(err, "--tls-cert and --tls-key go together");
        return 2;
    }
    TokenFile token;
    std::string error;
    if (!load_or_create_token(o.token_file, &token, &error)) {
        log_line(err, error);
        // An empty token file name is a usage error (2); any other failure to load or make the
        // token returns 1.
        return o.token_file.empty() ? 2 : 1;
    }

    // Browsers send the token as a WebSocket subprotocol, which takes only
    // HTTP token characters.
    if (token.token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
                                      "!#$%&'*+-.^_`|~") != std::string::npos)
        log_line(err, "the token in " + o.token_file + " has characters a browser cannot send on the event "
                      "socket; the page needs a token of letters, digits and -._~ (remove the file for a new one)");

    // A concurrency hint of 1, matching the single io.run below that runs every handler.
    net::io_context io(1);
    std::optional<net::ssl::context> tls;
    if (!o.tls_cert.empty()) {
        tls.emplace(net::ssl::context::tls_server);
        // These options and the minimum version set through the native handle both keep TLS below
        // 1.2 out.
        tls->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                         net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 | net::ssl::context::no_tlsv1_1 |
                         net::ssl::context::single_dh_use);
        SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
        boost::system::error_code ec;
        tls->use_certificate_chain_file(o.tls_cert, ec);
        if (ec) {
            log_line(err, "cannot use the certificate " + o.tls_cert + ": " + ec.message());
            return 1;
        }
        tls->use_private_key_file(o.tls_key, net::ssl::context::pem, ec);
        if (ec) {
            log_line(err, "cannot use the key " + o.tls_key + ": " + ec.message());
            return 1;
        }
    }

    HttpServer *http_ptr = nullptr;
    // The hub exists before HttpServer, which needs Control, which needs the hub, so broadcasts go
    // through http_ptr. It is null until the server is built and again after the loop ends, and
    // messages are dropped then. The first callback hands the hub's functions to io through
    // net::post, so they run inside io.run.
    Hub hub([&io](std::function<void()> f) { net::post(io, std::move(f)); },
            [&http_ptr](const std::vector<Message> &m) {
                if (http_ptr)
                    http_ptr->broadcast(m);
            },
            o.wait);
    Control control(hub, o.wait);
    HttpOptions http_options;
    http_options.token = token.token;
    http_options.tls = tls ? &*tls : nullptr;
    http_options.verbose = o.verbose;
    http_options.log = err;
    HttpServer http(io, control, http_options);
    http_ptr = &http;
    // The same host serves HTTP and OSC; only the ports differ.
    const net::ip::address host = net::ip::make_address(listen->host);
    if (!http.listen({host, listen->port}, &error)) {
        log_line(err, error);
        return 1;
    }
    osc_options.phantom = o.osc_phantom;
    osc_options.verbose = o.verbose;
    osc_options.log = err;
    OscServer osc(io, control, osc_options);
    // The OSC socket is opened only when --osc gave a port; port 0 is allowed here.
    if (osc_port >= 0 && !osc.open({host, uint16_t(osc_port)}, &error)) {
        log_line(err, error);
        return 1;
    }

    if (token.created) {
        // Shown only to a person: under a service manager or in a pipe,
        // standard output ends up in logs, which must never hold the token.
        if (isatty(fileno(out)))
            std::fprintf(out, "A new token was made and kept in %s (it is not shown again):\n%s\n",
                         o.token_file.c_str(), token.token.c_str());
        else
            std::fprintf(out, "A new token was made and kept in %s; read it there.\n", o.token_file.c_str());
    }
    const auto at = http.local_endpoint();
    const std::string address = at.address().is_v6() ? "[" + at.address().to_string() + "]" : at.address().to_string();
    std::fprintf(out, "serving on %s://%s:%u/\n", tls ? "https" : "http", address.c_str(), unsigned(at.port()));
    if (osc_port >= 0)
        std::fprintf(out, "OSC on UDP port %u\n", unsigned(osc.port()));
    // Flushed so a reader at the other end of a pipe sees the address before the loop starts.
    std::fflush(out);

    // The hub starts only after every listener opened, so the early failure returns above never
    // need a matching stop.
    hub.start();
    net::steady_timer interrupt(io);
    net::steady_timer grace(io);
    // On interrupt, both servers are shut and a grace timer is armed; the loop keeps serving until
    // that timer fires.
    watch_interrupt(interrupt, [&] {
        http.shutdown();
        osc.close();
        // Closing sockets say goodbye for a moment, no longer.
        grace.expires_after(2s);
        // The handler ignores its error code, so io.stop runs even if the wait ends early, and it
        // ends io.run even while connections still hold work.
        grace.async_wait([&io](boost::system::error_code) { io.stop(); });
    });
    io.run();
    // The hub is stopped after the loop ends, and http_ptr is cleared before http is destroyed, so
    // a late broadcast finds no server.
    hub.stop();
    http_ptr = nullptr;
    return 0;
}

}  // namespace remote
