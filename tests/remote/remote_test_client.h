// The client side of the remote's tests and benchmark: `ostrand-ctl serve`
// as a child process, HTTP requests and WebSocket clients on Boost.Beast
// (plain or TLS), and OSC datagrams built with liblo.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <lo/lo_lowlevel.h>

#include "tests/support/child_process.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace remote_test {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using udp = net::ip::udp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- the server process ----

class ServeProcess {
public:
    // Stopping from the destructor sends SIGTERM and joins the reader thread; a std::thread that
    // is still joinable when destroyed would end the program through std::terminate.
    ~ServeProcess() { stop(); }

    // Starts `ostrand-ctl serve ARGS` and waits for its "serving on" line.
    bool start(const std::string &program, std::vector<std::string> args, std::chrono::seconds limit = 30s)
    {
        // The program path becomes argv[0] and "serve" becomes the first argument, so ARGS follow
        // them unchanged.
        args.insert(args.begin(), {program, "serve"});
        // Both output pipes come back as file descriptors that the reader thread owns and closes
        // once each reaches its end.
        m_pid = test_support::spawn(args, &m_out_fd, &m_err_fd);
        if (m_pid < 0)
            return false;
        // The reader has to run before the wait below, because the "serving on" line reaches m_out
        // only through read_pipes.
        m_reader = std::thread([this] { read_pipes(); });
        const auto deadline = Clock::now() + limit;
        std::unique_lock<std::mutex> guard(m_mutex);
        // The wait also ends once both pipes have closed (m_ended), so a process that exits at
        // start-up does not hold start for the whole limit.
        m_changed.wait_until(guard, deadline, [&] { return m_out.find("serving on ") != std::string::npos || m_ended; });
        const size_t at = m_out.find("serving on ");
        if (at == std::string::npos)
            return false;
        const size_t colon = m_out.find(':', m_out.find("//", at) + 2);
        m_port = uint16_t(std::atoi(m_out.c_str() + colon + 1));
        // The OSC line is optional, and without it m_osc_port stays 0. The 16 skipped characters
        // are the length of "OSC on UDP port ", so "OSC on UDP port 9000" gives 9000.
        const size_t osc = m_out.find("OSC on UDP port ");
        if (osc != std::string::npos)
            m_osc_port = uint16_t(std::atoi(m_out.c_str() + osc + 16));
        // A port that parses as 0 counts as a failed start, even though the line was seen.
        return m_port != 0;
    }

    // SIGTERM, then the exit status (-1: killed after the limit).
    int stop(int signal_number = SIGTERM)
    {
        // After reap m_pid is -1, so a second stop (such as the destructor's) sends no signal and
        // returns the status already stored.
        if (m_pid <= 0)
            return m_status;
        kill(m_pid, signal_number);
        // The wait after the signal is capped at 15 seconds, whatever signal_number is.
        return reap(15s);
    }

    // Waits for the process to end by itself (a refusal at start-up).
    int wait_exit(std::chrono::seconds limit = 30s)
    {
        if (m_pid <= 0)
            return m_status;
        return reap(limit);
    }

    // Starts the process and returns at once, for a refusal at start-up.
    bool launch(const std::string &program, std::vector<std::string> args)
    {
        (void)start(program, std::move(args), 0s);
        // start ran with a zero limit, so its wait checked once and returned. True here means only
        // that spawn gave a process id, not that a port was read.
        return m_pid > 0;
    }

    uint16_t port() const { return m_port; }
    uint16_t osc_port() const { return m_osc_port; }
    pid_t pid() const { return m_pid; }
    // out() and err() return copies taken under the lock, because the reader thread keeps
    // appending to both strings.
    std::string out()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_out;
    }
    std::string err()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_err;
    }
    // Waits until standard error holds text.
    bool err_has(const std::string &text, std::chrono::seconds limit = 10s)
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        // The predicate runs again on each notify from read_pipes, so text split across two reads
        // is found once its second part arrives.
        return m_changed.wait_for(guard, limit, [&] { return m_err.find(text) != std::string::npos; });
    }

private:
    // The exit status once the process has ended (-1: killed at the limit).
    int reap(std::chrono::seconds limit)
    {
        // m_pid is cleared before the join, so later stop and wait_exit calls return the cached
        // status instead of signalling a reaped process id.
        m_status = test_support::wait_or_kill(m_pid, limit).status;
        m_pid = -1;
        // The join returns only after both pipes have reported end of file.
        if (m_reader.joinable())
            m_reader.join();
        return m_status;
    }

    void read_pipes()
    {
        // poll ignores a descriptor set to -1, which is how a closed pipe drops out of the set
        // while the other is still read.
        pollfd fds[2] = {{m_out_fd, POLLIN, 0}, {m_err_fd, POLLIN, 0}};
        int open_fds = 2;
        while (open_fds > 0) {
            // The 200 ms timeout and the retry on error keep the loop polling; it ends only when
            // both pipes are closed.
            if (poll(fds, 2, 200) <= 0)
                continue;
            for (pollfd &f : fds) {
                // POLLHUP without data still leads to a read, which then returns 0 and closes that
                // pipe.
                if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP)))
                    continue;
                char buf[4096];
                const ssize_t n = read(f.fd, buf, sizeof buf);
                // A read of 0 (end of file) or an error closes the pipe and removes it from
                // open_fds.
                if (n <= 0) {
                    close(f.fd);
                    f.fd = -1;
                    --open_fds;
                    continue;
                }
                // The lock is held while appending and notifying, so start, err_has and the
                // accessors never see a string halfway through an append.
                std::lock_guard<std::mutex> guard(m_mutex);
                (f.fd == m_out_fd ? m_out : m_err).append(buf, size_t(n));
                m_changed.notify_all();
            }
        }
        std::lock_guard<std::mutex> guard(m_mutex);
        // m_ended tells the wait in start that no "serving on" line can arrive any more.
        m_ended = true;
        m_changed.notify_all();
    }

    // -1 means not running: before start, after a failed spawn, or after reap.
    pid_t m_pid = -1;
    // Cached by reap, so stop and wait_exit can return it again once m_pid is cleared.
    int m_status = -1;
    int m_out_fd = -1, m_err_fd = -1;
    // Both stay 0 until start parses them from standard output.
    uint16_t m_port = 0, m_osc_port = 0;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_out, m_err;
    bool m_ended = false;
};

// ---- HTTP ----

struct HttpResult {
    // Stays 0 when error holds text, because no response was read.
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string error;  // set when no answer came
};

struct RequestOptions {
    std::string token;             // "": no Authorization header
    // The local address the socket binds to before connecting, so the server sees the request come
    // from it; the system picks the local port.
    std::string source = "127.0.0.1";
    std::string content_type = "application/json";
    // Null sends plain HTTP. Otherwise the context is used only during the call.
    ssl::context *tls = nullptr;   // with the CA to trust
    // These are set after Host and Authorization, and set replaces a field of the same name, so an
    // entry here overrides those two.
    std::vector<std::pair<std::string, std::string>> headers;  // more, as they are
};

// The cast to unsigned char keeps bytes above 127 from reaching std::tolower as negative values,
// which it does not accept.
inline std::string lower(std::string s)
{
    for (char &c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The same code serves a plain TCP socket and an ssl::stream, because Beast's http::write and
// http::read take any synchronous stream.
template <class Stream>
HttpResult exchange(Stream &stream, http::request<http::string_body> &req)
{
    HttpResult r;
    beast::error_code ec;
    http::write(stream, req, ec);
    if (ec) {
        r.error = "write: " + ec.message();
        return r;
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // A response body over 4 MiB (1 << 22 = 4,194,304 bytes) fails the read, and the result then
    // carries only the error.
    parser.body_limit(1 << 22);
    http::read(stream, buffer, parser, ec);
    if (ec) {
        r.error = "read: " + ec.message();
        return r;
    }
    const auto &res = parser.get();
    r.status = int(res.result_int());
    // Lower-cased names let tests look headers up without regard to case. When a name appears
    // twice, the later value overwrites the earlier one.
    for (const auto &field : res)
        r.headers[lower(std::string(field.name_string()))] = std::string(field.value());
    r.body = res.body();
    return r;
}

// One request on a connection of its own.
inline HttpResult request(uint16_t port, http::verb method, const std::string &target, const std::string &body = "",
                          const RequestOptions &o = {})
{
    // Each call owns its io_context and socket, so the connection closes when the function returns
    // and nothing is reused between requests.
    net::io_context io;
    tcp::socket socket(io);
    beast::error_code ec;
    socket.open(tcp::v4(), ec);
    // Port 0 lets the system choose the local port while the source address stays fixed.
    socket.bind({net::ip::make_address(o.source), 0}, ec);
    socket.connect({net::ip::make_address("127.0.0.1"), port}, ec);
    if (ec)
        return HttpResult{0, {}, {}, "connect: " + ec.message()};
    // No test may hang on a server that does not answer.
    timeval limit{20, 0};
    // The receive timeout is set on the raw socket, so it also limits reads made through the TLS
    // stream built on that socket below.
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // 11 is Beast's encoding of HTTP/1.1.
    http::request<http::string_body> req(method, target, 11);
    req.set(http::field::host, "127.0.0.1");
    // An empty token sends no Authorization header, which is how requests without credentials are
    // made.
    if (!o.token.empty())
        req.set(http::field::authorization, "Bearer " + o.token);
    for (const auto &[name, value] : o.headers)
        req.set(name, value);
    // Content-Type is sent only together with a body.
    if (!body.empty()) {
        req.set(http::field::content_type, o.content_type);
        req.body() = body;
    }
    // prepare_payload sets the length header from req.body(), so it has to come after the body is
    // assigned.
    req.prepare_payload();
    if (!o.tls)
        return exchange(socket, req);
    // The stream holds the socket by reference, so the socket declared above keeps ownership and
    // closes at return.
    ssl::stream<tcp::socket &> tls(socket, *o.tls);
    tls.set_verify_mode(ssl::verify_peer);
    tls.set_verify_callback(ssl::host_name_verification("localhost"));
    SSL_set_tlsext_host_name(tls.native_handle(), "localhost");
    tls.handshake(ssl::stream_base::client, ec);
    if (ec)
        return HttpResult{0, {}, {}, "TLS handshake: " + ec.message()};
    return exchange(tls, req);
}

// ---- WebSocket ----

// How the client gives the token.
enum class TokenIn { Header, Subprotocol, None };

// A WebSocket client on /api/events whose messages a thread of its own
// collects.
class EventClient {
public:
    // Destruction goes through close, so the reader thread is joined before its std::thread is
    // destroyed.
    ~EventClient() { close(); }

    // The handshake's answer: 101 on success, else the HTTP status.
    int connect(uint16_t port, const std::string &token, TokenIn how, ssl::context *tls = nullptr,
                int receive_buffer = 0)
    {
        m_tls = tls != nullptr;
        beast::error_code ec;
        tcp::socket socket(m_io);
        socket.open(tcp::v4(), ec);
        // The buffer size is set before connecting, so it applies from the start. Together with
        // pause() it limits how much the kernel accepts for this client before the server's sends
        // back up.
        if (receive_buffer > 0)
            socket.set_option(net::socket_base::receive_buffer_size(receive_buffer), ec);
        socket.connect({net::ip::make_address("127.0.0.1"), port}, ec);
        // 0 means no HTTP answer: either the TCP connect failed here or the TLS handshake failed
        // below.
        if (ec)
            return 0;
        timeval limit{20, 0};
        setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // With TokenIn::Subprotocol the token travels as a second offered subprotocol,
        // "bearer.<token>", after "ostrand.v1". TokenIn::None sends it in neither form.
        auto decorate = [token, how](websocket::request_type &req) {
            if (how == TokenIn::Header)
                req.set(http::field::authorization, "Bearer " + token);
            else if (how == TokenIn::Subprotocol)
                req.set(http::field::sec_websocket_protocol, "ostrand.v1, bearer." + token);
        };
        websocket::response_type res;
        if (tls) {
            // The socket moves into the stream, which owns it from here on; each connect sets only
            // one of m_ws and m_wss.
            m_wss = std::make_unique<websocket::stream<ssl::stream<tcp::socket>>>(std::move(socket), *tls);
            auto &t = m_wss->next_layer();
            t.set_verify_mode(ssl::verify_peer);
            t.set_verify_callback(ssl::host_name_verification("localhost"));
            SSL_set_tlsext_host_name(t.native_handle(), "localhost");
            t.handshake(ssl::stream_base::client, ec);
            if (ec)
                return 0;
            // The decorator is installed after the TLS handshake and before the WebSocket
            // handshake, whose upgrade request it edits.
            m_wss->set_option(websocket::stream_base::decorator(decorate));
            m_wss->handshake(res, "127.0.0.1", "/api/events", ec);
        } else {
            m_ws = std::make_unique<websocket::stream<tcp::socket>>(std::move(socket));
            m_ws->set_option(websocket::stream_base::decorator(decorate));
            m_ws->handshake(res, "127.0.0.1", "/api/events", ec);
        }
        // The subprotocol the server picked is read before ec is checked, so it is kept even when
        // the upgrade is refused.
        m_subprotocol = std::string(res[http::field::sec_websocket_protocol]);
        if (ec)
            return int(res.result_int());
        // From here on, only this thread reads the socket; callers see the messages through the
        // mutex-guarded accessors.
        m_reader = std::thread([this] { read_loop(); });
        return 101;
    }

    // Waits for a message for which pred holds; nullopt after limit.
    std::optional<std::string> wait_for(const std::function<bool(const std::string &)> &pred,
                                        std::chrono::milliseconds limit = 15s)
    {
        // m_seen is a cursor shared by all calls, so each message is offered to a predicate at
        // most once. With messages A, B, C and a pred that matches B, the call returns B and
        // leaves m_seen at 2; the next call starts at C, and A is never offered again.
        std::unique_lock<std::mutex> guard(m_mutex);
        const auto deadline = Clock::now() + limit;
        for (;;) {
            for (; m_seen < m_messages.size(); ++m_seen)
                if (pred(m_messages[m_seen]))
                    return m_messages[m_seen++];
            // After a timeout, or once the reader has ended, the loop still scans messages that
            // arrived meanwhile and gives up only when none are left unscanned. A wakeup without a
            // timeout also leads back to the scan.
            if (m_ended || m_changed.wait_until(guard, deadline) == std::cv_status::timeout)
                if (m_seen >= m_messages.size())
                    return std::nullopt;
        }
    }
    // Waits until the socket is closed by the server; its close code (0: none).
    int wait_closed(std::chrono::seconds limit = 20s)
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        // Returns -1 when the reader has not ended within the limit. Otherwise it returns the code
        // recorded when the reader's read failed.
        m_changed.wait_for(guard, limit, [&] { return m_ended; });
        return m_ended ? m_close_code : -1;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_messages.size();
    }
    std::vector<std::string> messages()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_messages;
    }
    bool send(const std::string &text)
    {
        beast::error_code ec;
        if (m_ws)
            m_ws->write(net::buffer(text), ec);
        else if (m_wss)
            m_wss->write(net::buffer(text), ec);
        return !ec;
    }
    const std::string &subprotocol() const { return m_subprotocol; }
    // Stops reading (the socket stays open): the server's messages pile up.
    void pause()
    {
        // The flag takes effect before the reader's next read. A read already under way finishes
        // first, and its message is still stored.
        std::lock_guard<std::mutex> guard(m_mutex);
        m_paused = true;
    }

    // The order matters. The pause gate is released first so that a paused reader wakes. Then the
    // TCP socket under the stream is shut down in both directions, which makes the pending read
    // fail and read_loop return before the join.
    void close()
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_stop_pause = true;
            m_changed.notify_all();
        }
        beast::error_code ec;
        if (m_ws)
            m_ws->next_layer().shutdown(tcp::socket::shutdown_both, ec);
        if (m_wss)
            m_wss->next_layer().next_layer().shutdown(tcp::socket::shutdown_both, ec);
        if (m_reader.joinable())
            m_reader.join();
    }

private:
    void read_loop()
    {
        for (;;) {
            {
                std::unique_lock<std::mutex> guard(m_mutex);
                // The reader blocks here while paused. Only close sets m_stop_pause, and nothing
                // clears m_paused, so a paused client reads again only on close.
                m_changed.wait(guard, [&] { return !m_paused || m_stop_pause; });
            }
            // A fresh buffer for each read keeps each stored string to exactly one WebSocket
            // message.
            beast::flat_buffer buffer;
            beast::error_code ec;
            if (m_ws)
                m_ws->read(buffer, ec);
            else
                m_wss->read(buffer, ec);
            std::lock_guard<std::mutex> guard(m_mutex);
            // Any read error ends the loop, whether it comes from the server's close frame or from
            // the shutdown in close. The recorded code is the stream's close reason, which keeps
            // its default when no close frame arrived.
            if (ec) {
                m_close_code = m_ws ? m_ws->reason().code : m_wss->reason().code;
                m_ended = true;
                m_changed.notify_all();
                return;
            }
            m_messages.push_back(beast::buffers_to_string(buffer.data()));
            m_changed.notify_all();
        }
    }

    net::io_context m_io;
    bool m_tls = false;
    std::unique_ptr<websocket::stream<tcp::socket>> m_ws;
    std::unique_ptr<websocket::stream<ssl::stream<tcp::socket>>> m_wss;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_messages;
    // Index of the first message not yet offered to a wait_for predicate.
    size_t m_seen = 0;
    bool m_ended = false;
    // Set only together with m_ended, from the stream's close reason.
    int m_close_code = 0;
    std::string m_subprotocol;
    bool m_paused = false;
    bool m_stop_pause = false;
};

// ---- OSC ----

// An OSC message as bytes; types as liblo takes them ("sif").
inline std::vector<uint8_t> osc_message(const char *path, const std::function<void(lo_message)> &add)
{
    // add receives the empty message and appends arguments to it through liblo calls before it is
    // serialised under path.
    lo_message m = lo_message_new();
    add(m);
    size_t size = 0;
    // With a null destination buffer liblo allocates the bytes itself, so they are copied into the
    // vector and released with free before the message is freed.
    void *data = lo_message_serialise(m, path, nullptr, &size);
    std::vector<uint8_t> out(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
    free(data);
    lo_message_free(m);
    return out;
}

// Sends one datagram and reports nothing: every error lands in ec and is ignored, so a failed send
// shows only as the absence of an effect at the server.
inline void send_datagram(uint16_t port, const std::vector<uint8_t> &bytes, const std::string &source = "127.0.0.1")
{
    net::io_context io;
    udp::socket s(io);
    beast::error_code ec;
    s.open(udp::v4(), ec);
    // As in request, binding to source with port 0 fixes the sender address the server sees.
    s.bind({net::ip::make_address(source), 0}, ec);
    s.send_to(net::buffer(bytes), {net::ip::make_address("127.0.0.1"), port}, 0, ec);
}

}  // namespace remote_test
