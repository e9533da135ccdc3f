/*
 * An HTTP/1.1 server on Boost.Beast, plain or TLS. It serves the page's files from Qt resources,
 * checks a bearer token on API routes, hands rack and preamp requests to Control, and upgrades
 * /api/events to a WebSocket that broadcast feeds. HttpServer::Impl holds the shared state: the
 * acceptor, the token limiter, the rate-limited log, the connection count, and weak lists of open
 * sessions and event listeners. Each accepted socket becomes an HttpSession that reads one
 * request, answers it through send, then reads the next while keep-alive holds. An upgrade moves
 * the stream into an EventSocket. shutdown sets stopping, closes the acceptor and closes every
 * session or socket still alive.
 */
#include "remote/remote_http.h"

#include "core/values.h"
#include "remote/remote_api.h"
#include "remote/remote_log.h"
#include "remote/remote_token.h"

#include <QFile>

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cmath>
#include <deque>
#include <list>
#include <map>

namespace remote {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

// A larger body ends the read with body_limit, answered 413 without keep-alive.
constexpr size_t kBodyLimit = 4096;
// A larger header ends the read with header_limit, answered 431.
constexpr size_t kHeaderLimit = 8192;
// A client WebSocket message over this size ends the socket.
constexpr size_t kClientMessageLimit = 1024;
// Passing either queue limit closes the event socket as one that did not keep up.
constexpr size_t kQueuedMessages = 256;
constexpr size_t kQueuedBytes = 1 << 20;
// Applied to every accepted socket before its session starts.
constexpr int kSendBuffer = 64 * 1024;
// Bounds reading a whole request and writing each reply.
constexpr auto kRequestTimeout = 30s;
// Bounds both the TLS handshake and the WebSocket handshake.
constexpr auto kHandshakeTimeout = 10s;
// Pings every 15 s: Beast pings at half the idle time.
constexpr auto kSocketIdle = 30s;
// Five wrong or missing tokens within 60 s block the address.
constexpr int kFailuresAllowed = 5;
constexpr auto kFailureWindow = 60s;
// Caps how many addresses the limiter tracks at once.
constexpr size_t kFailureAddressesKept = 4096;

// Sent only with the page's files. Everything loads from the server's own origin, connections may
// also use ws: and wss:, and images may also be data: URLs.
const char *const kContentSecurity =
    "default-src 'self'; connect-src 'self' ws: wss:; img-src 'self' data:";

// Wrong tokens per address: after kFailuresAllowed in the window, every
// request from there is answered 429 until the oldest failure leaves it.
class AuthLimiter {
public:
    // Seconds to wait, or 0 when the address may try.
    int blocked_for(const std::string &address)
    {
        // Failures older than the window are dropped first, and an address left with none is
        // forgotten. With five failures, the oldest 20 s ago, the remaining 40 s is truncated to
        // 39 by duration_cast and then raised to 40 by the +1. The answer is never below 1.
        auto it = m_failures.find(address);
        if (it == m_failures.end())
            return 0;
        prune(it->second);
        if (it->second.empty()) {
            m_failures.erase(it);
            return 0;
        }
        if (int(it->second.size()) < kFailuresAllowed)
            return 0;
        const auto left = it->second.front() + kFailureWindow - std::chrono::steady_clock::now();
        return int(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(left).count() + 1));
    }
    void failed(const std::string &address)
    {
        // Only a new address arriving at the cap triggers pruning. An address already tracked
        // always gets its failure recorded.
        if (m_failures.size() >= kFailureAddressesKept && !m_failures.count(address)) {
            for (auto it = m_failures.begin(); it != m_failures.end();) {
                prune(it->second);
                it = it->second.empty() ? m_failures.erase(it) : std::next(it);
            }
            // Still full: an address flood; forget the lot rather than grow.
            if (m_failures.size() >= kFailureAddressesKept)
                m_failures.clear();
        }
        m_failures[address].push_back(std::chrono::steady_clock::now());
    }

private:
    // Times are pushed in order, so the front is the oldest. An entry exactly 60 s old is still
    // kept.
    static void prune(std::deque<std::chrono::steady_clock::time_point> &times)
    {
        const auto since = std::chrono::steady_clock::now() - kFailureWindow;
        while (!times.empty() && times.front() < since)
            times.pop_front();
    }
    std::map<std::string, std::deque<std::chrono::steady_clock::time_point>> m_failures;
};

// Something the server can close at shutdown.
class Closer {
public:
    virtual ~Closer() = default;
    // HttpSession and EventSocket implement this, and shutdown calls it.
    virtual void close_now() = 0;
};

// Something that takes the event messages.
class Listener {
public:
    virtual ~Listener() = default;
    // broadcast calls this once for each message, in order.
    virtual void push(const Message &m) = 0;
};

// IPv4-mapped peers are shown as plain IPv4, so a dual-stack listener logs and rate-limits an IPv4
// client under one key.
std::string address_text(const tcp::endpoint &e)
{
    const net::ip::address a = e.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).to_string();
    return a.to_string();
}

// Chosen by suffix. A name that is only the suffix, such as ".js", falls through to
// application/octet-stream.
const char *content_type_of(const std::string &file)
{
    if (file.size() > 5 && file.compare(file.size() - 5, 5, ".html") == 0)
        return "text/html; charset=utf-8";
    if (file.size() > 3 && file.compare(file.size() - 3, 3, ".js") == 0)
        return "text/javascript; charset=utf-8";
    if (file.size() > 4 && file.compare(file.size() - 4, 4, ".css") == 0)
        return "text/css; charset=utf-8";
    if (file.size() > 4 && file.compare(file.size() - 4, 4, ".svg") == 0)
        return "image/svg+xml";
    return "application/octet-stream";
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
    // this->options is needed because the parameter of that name has been moved from by then. The
    // member options is declared, and so built, before complaints.
    Impl(net::io_context &io, Control &control, HttpOptions options)
        : io(io), control(control), options(std::move(options)), acceptor(io),
          complaints(this->options.log, 5, 10s)
    {
    }

    void accept();

    net::io_context &io;
    Control &control;
    HttpOptions options;
    tcp::acceptor acceptor;
    AuthLimiter limiter;
    RateLimitedLog complaints;
    // Raised and lowered by Counted, and compared with max_connections on each accept.
    size_t connections = 0;
    // Set by shutdown, and checked by the accept handler, HttpSession::read and
    // EventSocket::on_accept.
    bool stopping = false;
    // Weak, so a closer ends on its own. Expired entries are removed on each accept.
    std::list<std::weak_ptr<Closer>> open;
    // Expired entries are removed on each accept and during broadcast.
    std::list<std::weak_ptr<Listener>> listeners;
};

namespace {

using Server = HttpServer::Impl;

// Counts a connection for as long as it lives.
// Holds the server's state alive too: a connection may outlive the server
// object (its handlers are destroyed with the io_context).
class Counted {
public:
    explicit Counted(std::shared_ptr<Server> s) : m_server(std::move(s)) { ++m_server->connections; }
    ~Counted() { --m_server->connections; }
    Counted(const Counted &) = delete;
    Counted &operator=(const Counted &) = delete;

private:
    std::shared_ptr<Server> m_server;
};

// Reaches the TCP socket under a tcp_stream, an ssl_stream or a websocket::stream over either.
template <class Stream>
tcp::socket &socket_of(Stream &s)
{
    return beast::get_lowest_layer(s).socket();
}

// ---- WebSocket ----

template <class Stream>
class EventSocket : public Closer, public Listener, public std::enable_shared_from_this<EventSocket<Stream>> {
public:
    // shared_from_this needs the Impl to be owned by a shared_ptr, as HttpServer's constructor
    // makes it.
    EventSocket(Server &server, Stream &&stream, std::string peer)
        : m_server(server), m_count(server.shared_from_this()), m_ws(std::move(stream)), m_peer(std::move(peer)),
          m_guard(server.io)
    {
    }

    void start(http::request<http::string_body> request, bool answer_subprotocol)
    {
        // The tcp_stream timer is turned off, because the WebSocket timeouts set below take over.
        beast::get_lowest_layer(m_ws).expires_never();
        websocket::stream_base::timeout timeout{};
        timeout.handshake_timeout = kHandshakeTimeout;
        timeout.idle_timeout = kSocketIdle;
        timeout.keep_alive_pings = true;
        m_ws.set_option(timeout);
        // The response names ostrand.v1 only when the client offered it.
        m_ws.set_option(websocket::stream_base::decorator([answer_subprotocol](websocket::response_type &res) {
            if (answer_subprotocol)
                res.set(http::field::sec_websocket_protocol, "ostrand.v1");
        }));
        m_ws.read_message_max(kClientMessageLimit);
        m_ws.text(true);
        auto self = this->shared_from_this();
        m_ws.async_accept(request, [self](beast::error_code ec) { self->on_accept(ec); });
    }

    // Messages are dropped silently before the handshake completes, after a read or write error,
    // and once closing has begun. Only the push that finds an empty queue starts a write, because
    // each write's completion starts the next. So exactly one write is in flight at a time.
    void push(const Message &m) override
    {
        if (!m_open || m_closing)
            return;
        if (m_queue.size() >= kQueuedMessages || m_queued_bytes + m->size() > kQueuedBytes) {
            m_server.complaints.line("closed the event socket of " + m_peer + ": it did not keep up");
            close(websocket::close_code::policy_error);
            return;
        }
        m_queue.push_back(m);
        m_queued_bytes += m->size();
        if (m_queue.size() == 1)
            write();
    }

    void close_now() override { close(websocket::close_code::going_away); }

private:
    // A failed handshake does nothing more, and the socket ends with its last handler. If shutdown
    // began during the handshake, the socket is closed at once. It is registered for broadcast and
    // shutdown only once it is open.
    void on_accept(beast::error_code ec)
    {
        if (ec)
            return;
        m_open = true;
        if (m_server.stopping)
            return close_now();
        m_server.listeners.push_back(this->weak_from_this());
        m_server.open.push_back(this->weak_from_this());
        read();
    }

    // Client messages mean nothing; they are read so pings, pongs and the
    // close arrive, and so one over the limit ends the socket (1009).
    void read()
    {
        // Each read's handler holds self, so the socket lives as long as reads continue. An error
        // clears m_open, and from then on push ignores messages.
        auto self = this->shared_from_this();
        m_ws.async_read(m_in, [self](beast::error_code ec, size_t) {
            self->m_in.clear();
            if (ec) {
                self->m_open = false;
                return;
            }
            self->read();
        });
    }

    void write()
    {
        auto self = this->shared_from_this();
        // The front message stays queued until its write completes, so push's limits count it
        // until then.
        m_ws.async_write(net::buffer(*m_queue.front()), [self](beast::error_code ec, size_t) {
            self->m_queued_bytes -= self->m_queue.front()->size();
            self->m_queue.pop_front();
            if (ec) {
                self->m_open = false;
                return;
            }
            // Once closing has begun, the messages still queued are never sent.
            if (!self->m_queue.empty() && !self->m_closing)
                self->write();
        });
    }

    void close(websocket::close_code code)
    {
        // Runs only once, and only on an open socket.
        if (m_closing || !m_open)
            return;
        m_closing = true;
        auto self = this->shared_from_this();
        m_ws.async_close(code, [self](beast::error_code) {});
        // A client that reads nothing never takes the close frame either.
        m_guard.expires_after(5s);
        // The timer is never cancelled. After 5 s the TCP socket is closed whatever the close
        // handshake reached, with errors ignored.
        m_guard.async_wait([self](beast::error_code ec) {
            if (!ec) {
                beast::error_code ignored;
                socket_of(self->m_ws).close(ignored);
            }
        });
    }

    Server &m_server;
    Counted m_count;
    websocket::stream<Stream> m_ws;
    std::string m_peer;
    net::steady_timer m_guard;
    beast::flat_buffer m_in;
    std::deque<Message> m_queue;
    size_t m_queued_bytes = 0;
    bool m_open = false;
    bool m_closing = false;
};

// ---- HTTP ----

template <class Stream>
class HttpSession : public Closer, public std::enable_shared_from_this<HttpSession<Stream>> {
public:
    // The count is held in a unique_ptr so upgrade can release it before the EventSocket takes its
    // own.
    HttpSession(Server &server, Stream &&stream, std::string peer)
        : m_server(server), m_count(std::make_unique<Counted>(server.shared_from_this())), m_stream(std::move(stream)),
          m_peer(std::move(peer))
    {
    }

    // The session registers for shutdown first. A TLS session must then finish its handshake
    // within 10 s, and a failure is logged and ends the session with its last handler.
    void start()
    {
        m_server.open.push_back(this->weak_from_this());
        if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
            beast::get_lowest_layer(m_stream).expires_after(kHandshakeTimeout);
            auto self = this->shared_from_this();
            m_stream.async_handshake(ssl::stream_base::server, [self](beast::error_code ec) {
                if (ec) {
                    self->m_server.complaints.line("TLS handshake with " + self->m_peer + " failed: " + ec.message());
                    return;
                }
                self->read();
            });
        } else {
            read();
        }
    }

    // m_closed stops send, and closing the socket makes pending operations complete with errors.
    void close_now() override
    {
        m_closed = true;
        beast::error_code ignored;
        socket_of(m_stream).shutdown(tcp::socket::shutdown_both, ignored);
        socket_of(m_stream).close(ignored);
    }

private:
    using Response = http::response<http::string_body>;

    // A fresh parser is made for each request, with the limits applied to it. m_buffer keeps any
    // bytes already read past the previous request.
    void read()
    {
        if (m_closed || m_server.stopping)
            return;
        m_parser.emplace();
        m_parser->body_limit(kBodyLimit);
        m_parser->header_limit(kHeaderLimit);
        beast::get_lowest_layer(m_stream).expires_after(kRequestTimeout);
        auto self = this->shared_from_this();
        http::async_read(m_stream, m_buffer, *m_parser,
                         [self](beast::error_code ec, size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec)
    {
        // The peer closing, a timeout, an abort, a reset or a TLS truncation ends the session
        // quietly.
        if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted ||
            ec == net::error::connection_reset || ec == net::ssl::error::stream_truncated)
            return end();
        // "-" stands for the method and path in logs, since no request was parsed. These replies
        // never keep the connection.
        if (ec == http::error::body_limit)
            return send(error_reply(413, "the request body is larger than 4 KiB"), false, "-", "-");
        if (ec == http::error::header_limit)
            return send(error_reply(431, "the request's header is larger than 8 KiB"), false, "-", "-");
        if (ec) {
            m_server.complaints.line("a malformed request from " + m_peer + ": " + ec.message());
            return send(error_reply(400, "a malformed request"), false, "-", "-");
        }
        handle(m_parser->release());
    }

    // TLS sends its close_notify within 2 s, and plain TCP only half-closes the sending side. The
    // session ends when no handler holds it any longer.
    void end()
    {
        if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
            beast::get_lowest_layer(m_stream).expires_after(2s);
            auto self = this->shared_from_this();
            m_stream.async_shutdown([self](beast::error_code) {});
        } else {
            beast::error_code ignored;
            socket_of(m_stream).shutdown(tcp::socket::shutdown_send, ignored);
        }
    }

    // Page and unknown routes need no token and skip the limiter. For every other route the
    // limiter is checked before the token, so a blocked address gets 429 even with the right
    // token. A missing token counts as a failure just like a wrong one.
    void handle(http::request<http::string_body> request)
    {
        const Target t = parse_target(request.target());
        const std::string method(request.method_string());
        const std::string path(request.target());
        const bool keep = request.keep_alive();
        // Captures the raw this. The asynchronous paths wrap it in a lambda holding self, so the
        // session lives until the reply.
        auto answer = [this, keep, method, path](Reply r) { send(std::move(r), keep, method, path); };

        if (!needs_token(t.route)) {
            if (t.route == Route::Page)
                return page(request, t.file, keep, method, path);
            return answer(error_reply(404, path.rfind("/api/", 0) == 0 ? "no such API path" : "no such page"));
        }
        if (const int wait = m_server.limiter.blocked_for(m_peer); wait > 0) {
            m_extra.emplace_back("Retry-After", std::to_string(wait));
            return answer(error_reply(429, "too many wrong tokens from this address; try again later"));
        }
        // A missing header reads as empty text, so bearer_token gives nullopt.
        std::optional<std::string_view> token = bearer_token(request[http::field::authorization]);
        Subprotocols protocols;
        // For /api/events only, a token in the subprotocol list is used when there is none in the
        // Authorization header.
        if (t.route == Route::Events) {
            protocols = parse_subprotocols(request[http::field::sec_websocket_protocol]);
            if (!token)
                token = protocols.token;
        }
        if (!token || !token_matches(*token, m_server.options.token)) {
            m_server.limiter.failed(m_peer);
            m_server.complaints.line("refused " + method + " " + path + " from " + m_peer + ": " +
                                     (token ? "wrong token" : "no token"));
            m_extra.emplace_back("WWW-Authenticate", "Bearer");
            return answer(error_reply(401, token ? "the token is wrong" : "a token is needed (Authorization: Bearer)"));
        }

        switch (t.route) {
        case Route::Racks:
            if (request.method() != http::verb::get)
                return not_allowed("GET", answer);
            return answer(m_server.control.racks());
        case Route::Rack: {
            if (request.method() != http::verb::get)
                return not_allowed("GET", answer);
            // Clears the request timeout, because the reply may come only after Control's wait.
            waiting();
            auto self = this->shared_from_this();
            m_server.control.rack(t.rack, [self, answer](Reply r) { answer(std::move(r)); });
            return;
        }
        // Reached only after the token check, like every other API route.
        case Route::BadName:
            return answer(error_reply(404, "the rack name in the path is not percent-encoded text"));
        case Route::Preamp:
            if (request.method() != http::verb::patch)
                return not_allowed("PATCH", answer);
            return patch(t, request.body(), answer);
        case Route::Events:
            if (request.method() != http::verb::get)
                return not_allowed("GET", answer);
            // A GET without upgrade headers gets 426.
            if (!websocket::is_upgrade(request))
                return answer(error_reply(426, "/api/events is a WebSocket"));
            return upgrade(std::move(request), protocols.ostrand_v1);
        default:
            return answer(error_reply(404, "no such API path"));
        }
    }

    // Checks run in this order: the body (400), then +48 V without confirm (409), then preamp 0
    // (404), then the gain range. The 409 therefore comes before the preamp number is even
    // checked. Gain is converted to steps of 1/256 dB around core::kGainZero, so 10 dB becomes
    // kGainZero + 2560. This code checks only that the result fits a uint16_t.
    void patch(const Target &t, const std::string &body, const std::function<void(Reply)> &answer)
    {
        PreampPatch p;
        std::string error;
        if (!parse_preamp_patch(body, &p, &error))
            return answer(error_reply(400, error));
        if (p.phantom && *p.phantom && !p.confirm)
            return answer(error_reply(409, "turning +48 V on needs \"confirm\": true; nothing was changed"));
        if (t.preamp == 0)
            return answer(error_reply(404, "no such preamp (preamps count from 1)"));
        PreampChange c;
        c.rack = t.rack;
        c.preamp = t.preamp - 1;
        c.pad = p.pad;
        c.phantom = p.phantom;
        if (p.gain_db) {
            const double code = std::round(double(core::kGainZero) + *p.gain_db * 256.0);
            if (!(code >= 0 && code <= 65535))
                return answer(error_reply(400, "gain_db is out of range (preamps take -20 to +60 dB)"));
            c.gain = uint16_t(code);
        }
        waiting();
        auto self = this->shared_from_this();
        m_server.control.change(c, [self, answer](Reply r) { answer(std::move(r)); });
    }

    // The Allow header is queued in m_extra and goes out with this 405.
    void not_allowed(const char *allow, const std::function<void(Reply)> &answer)
    {
        m_extra.emplace_back("Allow", allow);
        answer(error_reply(405, std::string("this path takes ") + allow + " only"));
    }

    // The engine answers through the Hub within the wait; no timeout meanwhile.
    void waiting() { beast::get_lowest_layer(m_stream).expires_never(); }

    void page(const http::request<http::string_body> &request, const std::string &file, bool keep,
              const std::string &method, const std::string &path)
    {
        if (request.method() != http::verb::get && request.method() != http::verb::head) {
            m_extra.emplace_back("Allow", "GET, HEAD");
            return send(error_reply(405, "the page's files take GET only"), keep, method, path);
        }
        QFile f(QString::fromStdString(":/remote/" + file));
        if (!f.open(QIODevice::ReadOnly))
            return send(error_reply(404, "no such page"), keep, method, path);
        const QByteArray data = f.readAll();
        Reply r{200, std::string(data.constData(), size_t(data.size()))};
        // These headers are queued in m_extra, so they replace send's JSON content type and
        // no-store.
        m_extra.emplace_back("Content-Type", content_type_of(file));
        m_extra.emplace_back("Cache-Control", "no-cache");
        m_extra.emplace_back("Content-Security-Policy", kContentSecurity);
        m_head = request.method() == http::verb::head;
        send(std::move(r), keep, method, path);
    }

    // Starts with JSON, nosniff and no-store, which m_extra then overrides. m_extra is cleared so
    // its headers never reach the next reply. In verbose mode every reply is logged, otherwise
    // only 5xx replies through the rate-limited log. res is kept alive in the handler until the
    // write completes. After the write the session either reads the next request or ends the
    // connection, and a write error just lets it end.
    void send(Reply r, bool keep, const std::string &method, const std::string &path)
    {
        if (m_closed)
            return;
        // 11 is HTTP/1.1 in Beast's version numbering.
        auto res = std::make_shared<Response>(static_cast<http::status>(r.status), 11);
        res->set(http::field::content_type, "application/json");
        res->set("X-Content-Type-Options", "nosniff");
        res->set(http::field::cache_control, "no-store");
        for (const auto &[field, value] : m_extra)
            res->set(field, value);
        m_extra.clear();
        const size_t size = r.body.size();
        res->body() = std::move(r.body);
        res->keep_alive(keep);
        res->prepare_payload();
        // prepare_payload has set the length from the real body, and it is set again here after
        // the body is cleared.
        if (m_head) {
            res->body().clear();
            res->content_length(size);
            m_head = false;
        }
        if (m_server.options.verbose)
            log_line(m_server.options.log, m_peer + " " + method + " " + path + " " + std::to_string(r.status));
        else if (r.status >= 500)
            m_server.complaints.line(method + " " + path + " from " + m_peer + ": " + std::to_string(r.status));
        beast::get_lowest_layer(m_stream).expires_after(kRequestTimeout);
        auto self = this->shared_from_this();
        http::async_write(m_stream, *res, [self, res, keep](beast::error_code ec, size_t) {
            if (ec)
                return;
            if (!keep)
                return self->end();
            self->read();
        });
    }

    // m_closed stops this session from writing to the moved-from stream. The count is released
    // first, because the EventSocket counts itself.
    void upgrade(http::request<http::string_body> request, bool answer_subprotocol)
    {
        if (m_server.options.verbose)
            log_line(m_server.options.log, m_peer + " GET /api/events 101");
        m_closed = true;  // the stream is the WebSocket's now
        m_count.reset();
        auto socket = std::make_shared<EventSocket<Stream>>(m_server, std::move(m_stream), m_peer);
        socket->start(std::move(request), answer_subprotocol);
    }

    Server &m_server;
    std::unique_ptr<Counted> m_count;
    Stream m_stream;
    std::string m_peer;
    // At most 16 KiB, the header and body limits combined.
    beast::flat_buffer m_buffer{kHeaderLimit + kBodyLimit};
    std::optional<http::request_parser<http::string_body>> m_parser;
    std::vector<std::pair<std::string, std::string>> m_extra;
    bool m_head = false;
    bool m_closed = false;
};

}  // namespace

// The loop re-arms after every accept, except when the acceptor was closed or stopping is set. A
// peer that is already gone is dropped. Past max_connections the socket is logged and closed.
// Otherwise both weak lists are pruned and a plain or TLS session starts, depending on
// options.tls.
void HttpServer::Impl::accept()
{
    auto self = shared_from_this();
    acceptor.async_accept([self](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || self->stopping)
            return;
        if (!ec) {
            beast::error_code peer_ec;
            const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
            if (peer_ec) {
                // Gone already.
            } else if (self->connections >= self->options.max_connections) {
                self->complaints.line("refused a connection from " + address_text(peer) + ": " +
                                      std::to_string(self->options.max_connections) + " are open");
                socket.close(peer_ec);
            } else {
                // A fixed send buffer: what a client that reads nothing
                // holds up stays small, and our own queue notices it.
                socket.set_option(net::socket_base::send_buffer_size(kSendBuffer), peer_ec);
                // Forget closers that have ended, so the list stays short.
                self->open.remove_if([](const std::weak_ptr<Closer> &w) { return w.expired(); });
                self->listeners.remove_if([](const std::weak_ptr<Listener> &w) { return w.expired(); });
                if (self->options.tls) {
                    using Tls = beast::ssl_stream<beast::tcp_stream>;
                    auto s = std::make_shared<HttpSession<Tls>>(*self, Tls(beast::tcp_stream(std::move(socket)),
                                                                          *self->options.tls),
                                                                address_text(peer));
                    s->start();
                } else {
                    auto s = std::make_shared<HttpSession<beast::tcp_stream>>(
                        *self, beast::tcp_stream(std::move(socket)), address_text(peer));
                    s->start();
                }
            }
        } else {
            self->complaints.line("accept failed: " + ec.message());
        }
        self->accept();
    });
}

HttpServer::HttpServer(net::io_context &io, Control &control, HttpOptions options)
    : m_impl(std::make_shared<Impl>(io, control, std::move(options)))
{
}

HttpServer::~HttpServer() = default;

// Open, reuse_address, bind and listen run in turn, and the first error stops them. That error is
// reported with the address and port. Only success starts the accept loop.
bool HttpServer::listen(const tcp::endpoint &at, std::string *error)
{
    beast::error_code ec;
    auto &a = m_impl->acceptor;
    a.open(at.protocol(), ec);
    if (!ec)
        a.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec)
        a.bind(at, ec);
    if (!ec)
        a.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        *error = "cannot listen on " + at.address().to_string() + ":" + std::to_string(at.port()) + ": " +
                 ec.message();
        return false;
    }
    m_impl->accept();
    return true;
}

tcp::endpoint HttpServer::local_endpoint() const
{
    beast::error_code ec;
    // Any error is ignored, and whatever endpoint Asio returns for it is passed on.
    return m_impl->acceptor.local_endpoint(ec);
}

// Every live listener gets all messages in order, and listeners that have expired are removed. A
// socket that overflows and closes during this loop stays listed until it expires, and its push
// ignores further messages.
void HttpServer::broadcast(const std::vector<Message> &messages)
{
    for (auto it = m_impl->listeners.begin(); it != m_impl->listeners.end();) {
        auto l = it->lock();
        if (!l) {
            it = m_impl->listeners.erase(it);
            continue;
        }
        for (const Message &m : messages)
            l->push(m);
        ++it;
    }
}

void HttpServer::shutdown()
{
    // stopping is set before anything is closed, so the accept handler and new reads start no
    // further work.
    m_impl->stopping = true;
    beast::error_code ignored;
    m_impl->acceptor.close(ignored);
    for (auto &w : m_impl->open)
        if (auto c = w.lock())
            c->close_now();
}

}  // namespace remote
