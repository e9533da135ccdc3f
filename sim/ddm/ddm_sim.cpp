/*
 * Simulates a Domain Manager across three threads: an HTTPS server thread answers identify and
 * login requests and hands out tokens, an asio io thread runs the TLS control service, and the run
 * loop's thread holds each peer's manager state. Control Sessions read frames, check tokens, send
 * domain lists and keepalives, and pass tunnel payloads to the loop through post(), which queues
 * work and wakes an eventfd. The loop answers operations, lookups and ConMon subscriptions and
 * sends back through send_to(), which posts onto the io context. A mutex guards the faults, stats,
 * domains and tokens that all three share. A two-second timer re-evaluates lookups and
 * subscriptions against the directory.
 */
#include "sim/ddm/ddm_sim.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <strings.h>
#include <thread>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <httplib.h>
#include <openssl/rand.h>

#include "netaudio/platform/aud_bytes.h"

namespace osim::ddm {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// ASCII case-insensitive comparison, used for every device and subscription name match.
bool same_name(const std::string &a, const std::string &b)
{
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// True for n == 0 as well.
bool all_bytes(const uint8_t *p, size_t n, uint8_t v)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] != v)
            return false;
    return true;
}

// Lowercase hex, two digits per byte, no separators.
std::string hex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 15]);
    }
    return out;
}

// A 128-bit login token as 32 hex digits from OpenSSL's generator; when that reports failure,
// bytes from std::random_device are used instead.
std::string random_token()
{
    uint8_t bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        std::random_device rd;
        for (uint8_t &b : bytes)
            b = static_cast<uint8_t>(rd());
    }
    return hex(bytes, sizeof bytes);
}

std::string address_text(uint32_t a)
{
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
    return text;
}

// Big-endian field writers for operation bodies.
void put16(Bytes &b, size_t at, uint16_t v)
{
    // Grows the buffer with zeros when the field lies past its end, so fields can be written in
    // any order.
    if (b.size() < at + 2)
        b.resize(at + 2, 0);
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}
void put32(Bytes &b, size_t at, uint32_t v)
{
    // High half first: put32(b, 0, 0x00010002) writes 00 01 00 02.
    put16(b, at, static_cast<uint16_t>(v >> 16));
    put16(b, at + 2, static_cast<uint16_t>(v));
}
// Fixed 32-byte NUL-padded field; names longer than 31 bytes are cut to 31, so the field always
// ends in a NUL.
Bytes name_field(const std::string &name)
{
    Bytes field(32, 0);
    std::memcpy(field.data(), name.data(), std::min<size_t>(name.size(), 31));
    return field;
}

// Fields of a received operation chunk, by offset from the chunk start.
struct ChunkReader {
    // Borrowed: the reader must not outlive the chunk.
    const Chunk &c;
    // Sticky: once a read falls outside the chunk, later reads return 0 and ok stays false, so a
    // handler can test it once after all its reads.
    bool ok = true;
    uint16_t be16(size_t at)
    {
        // Each read builds a fresh reader over the whole chunk, so offsets are absolute and reads
        // may come in any order.
        aud_reader_t r = aud_reader_make(c.data, c.size), f;
        uint16_t v = 0;
        ok = ok && aud_reader_range(&r, at, 2, &f) == AUD_SUCCESS && aud_reader_be16(&f, &v) == AUD_SUCCESS;
        return v;
    }
    uint32_t be32(size_t at)
    {
        aud_reader_t r = aud_reader_make(c.data, c.size), f;
        uint32_t v = 0;
        ok = ok && aud_reader_range(&r, at, 4, &f) == AUD_SUCCESS && aud_reader_be32(&f, &v) == AUD_SUCCESS;
        return v;
    }
    uint8_t u8(size_t at)
    {
        aud_reader_t r = aud_reader_make(c.data, c.size), f;
        uint8_t v = 0;
        ok = ok && aud_reader_range(&r, at, 1, &f) == AUD_SUCCESS && aud_reader_u8(&f, &v) == AUD_SUCCESS;
        return v;
    }
    const uint8_t *view(size_t at, size_t n)
    {
        aud_reader_t r = aud_reader_make(c.data, c.size), f;
        const uint8_t *p = nullptr;
        ok = ok && aud_reader_range(&r, at, n, &f) == AUD_SUCCESS && aud_reader_view(&f, n, &p) == AUD_SUCCESS;
        return p;
    }
    // A name in a 32-byte field that must hold its NUL.
    std::string name(size_t at)
    {
        aud_reader_t r = aud_reader_make(c.data, c.size), f;
        // 33 bytes, so a full 32-byte field plus its terminator fits; the text stays empty when
        // the read fails.
        char text[33] = {};
        ok = ok && aud_reader_range(&r, at, 32, &f) == AUD_SUCCESS &&
             aud_reader_text_field(&f, 32, text, sizeof text) == AUD_SUCCESS;
        return text;
    }
    // Offset of the parameter block from the chunk start.
    size_t params() const { return 8 + Chunk::pad4(c.body_len); }
};

// Subscription statuses written into rows: device found in the subscribed domain, no device of
// that name, or found but outside that domain.
constexpr uint16_t SUB_RESOLVED = 0x002;
constexpr uint16_t SUB_UNRESOLVED = 0x010;
constexpr uint16_t SUB_POLICY = 0x104;

} // namespace

// Two domains with ids 1 and 2; their uuids share a fixed prefix and differ only in the last byte,
// which equals the id. The second sets explicit permission masks and split bitmaps; the first
// keeps the Domain defaults for those.
std::vector<Domain> default_domains()
{
    std::vector<Domain> out(2);
    const uint8_t base[16] = {'K', 'O', 'U', 'D', 'O', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (size_t i = 0; i < out.size(); ++i) {
        std::memcpy(out[i].uuid, base, 16);
        out[i].uuid[15] = static_cast<uint8_t>(i + 1);
        out[i].id = static_cast<uint16_t>(i + 1);
        std::memcpy(out[i].extra, "ostrand-sim-ddm", 15);
    }
    out[0].name = "Main Stage";
    out[0].description = "Front of house and monitor racks";
    out[0].role = 3;
    out[1].name = "Studio B";
    out[1].description = "Recording room";
    out[1].role = 1;
    out[1].permissions_a = 0x0fffffff;
    out[1].permissions_b = 0x00000007;
    out[1].split_bitmaps = true;
    return out;
}

// Finds key in a form-encoded body and decodes its value into *value. False when the key is
// absent, or when a key up to it, or its value, has a bad percent escape; values of other pairs
// are never decoded. A key without '=' gives an empty value. E.g. "username=a%20b&password=x+y"
// gives "a b" for username and "x y" for password.
bool form_field(const std::string &body, const std::string &key, std::string *value)
{
    auto decode = [](const std::string &in, std::string *out) {
        out->clear();
        for (size_t i = 0; i < in.size(); ++i) {
            const char c = in[i];
            if (c == '+') {
                out->push_back(' ');
            } else if (c == '%') {
                auto digit = [](char d) {
                    return d >= '0' && d <= '9' ? d - '0'
                           : d >= 'a' && d <= 'f' ? d - 'a' + 10
                           : d >= 'A' && d <= 'F' ? d - 'A' + 10
                                                  : -1;
                };
                // A '%' needs two characters after it, so i + 2 must still be an index in the
                // string.
                if (i + 2 >= in.size())
                    return false;
                const int hi = digit(in[i + 1]), lo = digit(in[i + 2]);
                if (hi < 0 || lo < 0)
                    return false;
                out->push_back(static_cast<char>(hi << 4 | lo));
                i += 2;
            } else {
                out->push_back(c);
            }
        }
        return true;
    };
    size_t from = 0;
    // <= so that an empty body or a trailing '&' still yields one last, empty pair.
    while (from <= body.size()) {
        size_t amp = body.find('&', from);
        if (amp == std::string::npos)
            amp = body.size();
        const std::string pair = body.substr(from, amp - from);
        // With no '=', substr(0, npos) takes the whole pair as the key.
        const size_t eq = pair.find('=');
        std::string k;
        if (!decode(pair.substr(0, eq), &k))
            return false;
        if (k == key)
            return decode(eq == std::string::npos ? std::string() : pair.substr(eq + 1), value);
        from = amp + 1;
    }
    return false;
}

// ---------------------------------------------------------------------------

struct DdmSim::Impl {
    struct Session;
    // Manager-side state of one authenticated control session, kept in peers under the session id
    // and touched only on the loop thread.
    struct Peer {
        // A subscription to one device's channel by name; last_status is the last status told to
        // the client, so refresh reports only changes.
        struct Subscription {
            uint16_t channel = 0;
            std::string name;
            uint16_t binding = 0;
            uint8_t domain[16] = {};
            uint16_t last_status = 0;
        };
        // A running lookup in one domain, by name or over all devices; reported holds what the
        // client has been told, keyed as evaluate keys its current set, so later evaluations send
        // only additions and removals.
        struct Lookup {
            uint16_t flags = 0;
            std::string name;
            uint16_t domain_id = 0;
            std::map<std::string, DeviceRecord> reported; // by domain address and name
        };
        std::string user;
        // An all-ones announce is stored as all zero too, and allowed() treats either as any
        // domain.
        uint8_t announced[16] = {}; // all zero: none
        // The binding the client gave for each channel type; relayed monitoring messages for that
        // channel are addressed to it.
        std::map<uint16_t, uint16_t> registrations; // channel type -> binding
        std::vector<Subscription> subscriptions;
        std::map<uint32_t, Lookup> lookups;
        // Request ids for manager-initiated requests; wraps from 65535 past 0 to 1.
        uint16_t next_request = 1;
    };

    aud_runloop_t *loop = nullptr;
    Directory *directory = nullptr;
    Options options;

    mutable std::mutex mutex; // faults, stats, domains, tokens, ports
    Faults faults;
    Stats stats;
    std::vector<Domain> domains;
    std::map<std::string, std::string> tokens; // token -> user
    // Atomic because the port getters and the login answer read them from other threads; they keep
    // the last bound ports while away, so come_back rebinds the same ones.
    std::atomic<uint16_t> https_port{0};
    std::atomic<uint16_t> control_port{0};
    std::atomic<bool> is_away{false};
    // Raised on the io thread when a session first passes a token, lowered in session_closed.
    std::atomic<size_t> authenticated{0};

    // Work for the loop's thread.
    int wake = -1;
    std::mutex queue_mutex;
    // Functions posted from the HTTPS and io threads, run in order on the loop thread by on_wake.
    std::deque<std::function<void()>> queue;
    // Recurring two-second timer that calls refresh.
    aud_timer_t *refresh_timer = nullptr;

    // HTTPS.
    std::unique_ptr<httplib::SSLServer> https;
    // Runs the blocking accept loop; joined in stop_https.
    std::thread https_thread;

    // Control service (io thread).
    asio::io_context io;
    // Keeps io.run() from returning while no work is pending; reset in the destructor before
    // io.stop().
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread io_thread;
    std::unique_ptr<asio::ssl::context> control_context;
    std::unique_ptr<tcp::acceptor> acceptor;
    // Holds each live Session; a session also stays alive while an async handler holds it, and
    // close() removes it from here.
    std::map<uint64_t, std::shared_ptr<Session>> sessions; // io thread only
    // Session ids start at 1 and are not reused within one DdmSim.
    uint64_t next_session = 1;

    // Manager state (loop thread).
    std::map<uint64_t, Peer> peers;
    // Set while a ConMon control is delivered, so requests made meanwhile go to held_relays and
    // leave after the delivery report.
    bool holding_relays = false;
    std::vector<std::pair<uint64_t, Bytes>> held_relays;

    ~Impl();

    // A copy taken under the mutex, so callers work on a consistent set while set_faults runs on
    // another thread.
    Faults current_faults() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return faults;
    }
    // Runs f on stats under the mutex; the counter updates from every thread go through here.
    template <typename F> void count(F f)
    {
        std::lock_guard<std::mutex> lock(mutex);
        f(stats);
    }
    // Path in cert_dir: "server", "other" or "rogue", then ".key", or "-chain.crt" when send_chain
    // is set, else ".crt". E.g. OTHER without chain gives cert_dir + "/other.crt".
    std::string cert_file(Certificate c, bool key) const
    {
        const char *base = c == Certificate::SERVER ? "server" : c == Certificate::OTHER ? "other" : "rogue";
        return options.cert_dir + "/" + base + (key ? ".key" : options.send_chain ? "-chain.crt" : ".crt");
    }

    // loop queue
    void post(std::function<void()> fn)
    {
        {
            std::lock_guard<std::mutex> lock(queue_mutex);
            queue.push_back(std::move(fn));
        }
        // Adds one to the eventfd counter; several posts before the loop wakes collapse into one
        // wake that drains them all.
        const uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
    }
    static void on_wake(aud_socket_t, aud_watch_kind_t, void *user)
    {
        auto *m = static_cast<Impl *>(user);
        uint64_t count = 0;
        (void)!::read(m->wake, &count, sizeof count);
        std::deque<std::function<void()>> work;
        {
            std::lock_guard<std::mutex> lock(m->queue_mutex);
            // Swapped out under the lock and run without it, so a function may post again without
            // deadlock; work posted during the run waits for the next wake.
            work.swap(m->queue);
        }
        for (auto &fn : work)
            fn();
    }
    static void on_refresh(aud_timer_t *, void *user) { static_cast<Impl *>(user)->refresh(); }

    // HTTPS side
    aud_error_t start_https(uint16_t port);
    void stop_https();
    void handle_identify(const httplib::Request &req, httplib::Response &res);
    void handle_login(int api, const httplib::Request &req, httplib::Response &res);

    // control side (io thread unless said otherwise)
    aud_error_t start_control(uint16_t port); // any thread, waits
    void stop_control();                      // any thread but io, waits
    void accept();
    void session_closed(Session &s);
    std::vector<Domain> list_for_session() const;
    void run_on_io(std::function<void()> fn); // waits for it
    void send_to(uint64_t id, uint32_t type, Bytes payload);

    // manager (loop thread)
    void peer_open(uint64_t id, const std::string &user);
    void peer_closed(uint64_t id);
    void tunnel(uint64_t id, const Bytes &payload);
    void operation(uint64_t id, Peer &peer, const TunnelMessage &msg, const Chunk &op, std::vector<Device> &devices);
    void respond(uint64_t id, const TunnelMessage &msg, const Chunk &op, uint16_t status, const Bytes &body = {},
                 const Bytes &params = {});
    void request(uint64_t id, Peer &peer, uint16_t binding, const uint8_t source[8], uint16_t opcode,
                 const Bytes &body, const Bytes &params);
    const Domain *domain_by_uuid(const uint8_t uuid[16], std::vector<Domain> &copy) const;
    bool allowed(const Peer &peer, const Device &device) const;
    void evaluate(uint64_t id, Peer &peer, uint32_t lookup_id, const std::vector<Device> &devices, bool first);
    Bytes subscription_row(const Peer &peer, size_t index, const std::vector<Device> &devices, uint16_t *status) const;
    void refresh();
    void relay(const std::string &device, uint16_t channel, const uint8_t *message, size_t len);
};

// ---- control connections -------------------------------------------------

struct DdmSim::Impl::Session : std::enable_shared_from_this<Session> {
    // Cap on bytes waiting to be written to one client: 32 MiB.
    static constexpr size_t MAX_QUEUED = 32u << 20;
    Impl &m;
    uint64_t id;
    asio::ssl::stream<tcp::socket> stream;
    asio::steady_timer timer;       // handshake, then silence
    asio::steady_timer delay;       // slow answers
    uint8_t header[FRAME_HEADER] = {};
    Bytes payload;
    std::deque<Bytes> out;
    size_t queued = 0; // bytes in out
    bool writing = false;
    bool closed = false;
    bool handshaken = false;
    bool authed = false;
    std::string user;
    // Handed by pointer to domain_list_payloads on every domain list sent to this session.
    uint32_t generation = 0;
    // Time of the last complete frame, or of the handshake; watch_silence measures from it.
    Clock::time_point last_in = Clock::now();

    Session(Impl &impl, uint64_t session_id, tcp::socket socket)
        : m(impl), id(session_id), stream(std::move(socket), *impl.control_context), timer(impl.io), delay(impl.io)
    {
    }

    // Arms the handshake timeout, then starts the TLS handshake; both handlers hold a shared_ptr,
    // so the session outlives its removal from sessions until they have run.
    void start()
    {
        auto self = shared_from_this();
        timer.expires_after(std::chrono::milliseconds(m.options.handshake_timeout_ms));
        timer.async_wait([self](const asio::error_code &ec) {
            // Closes only if the handshake has not finished; a cancelled wait sets ec and does
            // nothing.
            if (!ec && !self->handshaken)
                self->close();
        });
        stream.async_handshake(asio::ssl::stream_base::server, [self](const asio::error_code &ec) {
            if (ec || self->closed)
                return self->close();
            // The same timer is then reused for silence, and rearming it cancels the handshake
            // wait, whose handler sees an error.
            self->handshaken = true;
            self->m.count([](Stats &s) { s.handshakes++; });
            self->last_in = Clock::now();
            self->watch_silence();
            self->read_header();
        });
    }

    // Closes the session after three keepalive periods without a complete incoming frame, never
    // less than 3 s; e.g. keepalive_period_s 10 gives 30 s. When the timer fires while last_in is
    // newer, it rearms from the newer time.
    void watch_silence()
    {
        auto self = shared_from_this();
        const auto limit = std::chrono::seconds(3ull * std::max<uint32_t>(m.options.keepalive_period_s, 1));
        timer.expires_at(last_in + limit);
        timer.async_wait([self, limit](const asio::error_code &ec) {
            if (ec || self->closed)
                return;
            if (Clock::now() - self->last_in >= limit)
                return self->close();
            self->watch_silence();
        });
    }

    // Reads the fixed-size header, closes on a wrong sync word or an oversized length, then reads
    // exactly the announced payload; an empty payload goes straight to frame().
    void read_header()
    {
        auto self = shared_from_this();
        asio::async_read(stream, asio::buffer(header), [self](const asio::error_code &ec, size_t) {
            if (ec || self->closed)
                return self->close();
            const FrameHeader h = read_frame_header(self->header);
            if (h.sync != SYNC_FROM_CLIENT || h.length > MAX_FRAME_PAYLOAD) {
                self->m.count([](Stats &s) { s.bad_frames++; });
                return self->close();
            }
            self->payload.assign(h.length, 0);
            if (!h.length)
                return self->frame(h.type);
            asio::async_read(self->stream, asio::buffer(self->payload),
                             [self, type = h.type](const asio::error_code &ec2, size_t) {
                                 if (ec2 || self->closed)
                                     return self->close();
                                 self->frame(type);
                             });
        });
    }

    // Handles one complete frame and then reads the next header, unless a branch closes the
    // session; unknown frame types are ignored.
    void frame(uint32_t type)
    {
        last_in = Clock::now();
        const Faults f = m.current_faults();
        switch (type) {
        case FRAME_HELLO:
            m.count([](Stats &s) { s.hellos++; });
            break;
        case FRAME_TOKEN: {
            // The payload is the token text as sent; it must match a token handed out by a login
            // exactly.
            const std::string token(payload.begin(), payload.end());
            std::string who;
            {
                std::lock_guard<std::mutex> lock(m.mutex);
                auto it = m.tokens.find(token);
                // With refuse_tokens set, even a known token is refused; each attempt is counted
                // as accepted or refused.
                if (!f.refuse_tokens && it != m.tokens.end())
                    who = it->second;
                (who.empty() ? m.stats.tokens_refused : m.stats.tokens_accepted)++;
            }
            // A bad token closes the session even if it was already authenticated.
            if (who.empty())
                return close();
            // A second valid token on the same session only resends the domain list; the user and
            // the peer stay as first set.
            if (!authed) {
                authed = true;
                user = who;
                m.authenticated++;
                // Captures the id, not the session, so the peer is created even if the session
                // closes first; peer_closed goes through the same queue afterwards, so the order
                // holds.
                m.post([mm = &m, sid = id, who] { mm->peer_open(sid, who); });
            }
            if (!f.withhold_domain_list)
                send_domain_list(f);
            break;
        }
        case FRAME_KEEPALIVE:
            m.count([](Stats &s) { s.keepalives++; });
            // Keepalives before authentication end the session; they are counted either way.
            if (!authed)
                return close();
            if (!f.ignore_keepalives)
                send(FRAME_KEEPALIVE, {});
            break;
        case FRAME_TUNNEL:
            if (!authed)
                return close();
            m.count([](Stats &s) { s.tunnel_in++; });
            // The payload is copied into the posted function, since the member is reused by the
            // next read.
            m.post([mm = &m, sid = id, bytes = payload] { mm->tunnel(sid, bytes); });
            break;
        default:
            break;
        }
        read_header();
    }

    void send_domain_list(const Faults &f)
    {
        // A domain list may take several frames; each is sent in order and all are counted.
        const std::vector<Bytes> payloads = domain_list_payloads(m.list_for_session(), &generation, f.domain_list);
        for (const Bytes &p : payloads)
            send(FRAME_DOMAIN_LIST, p);
        m.count([&](Stats &s) { s.domain_lists += static_cast<uint32_t>(payloads.size()); });
    }

    void send(uint32_t type, const Bytes &body)
    {
        // A non-zero sync fault replaces the server's sync word on every frame this session sends.
        const uint32_t sync = m.current_faults().sync;
        raw(frame_bytes(sync ? sync : SYNC_FROM_SERVER, type, body));
    }
    static Bytes frame_bytes(uint32_t sync, uint32_t type, const Bytes &body)
    {
        return ::osim::ddm::frame(sync, type, body.data(), body.size());
    }

    // Queues bytes without framing; used directly for the garbage and huge-frame faults.
    void raw(Bytes bytes)
    {
        if (closed)
            return;
        // A client that stops reading is let go rather than buffered for.
        queued += bytes.size();
        // queued already includes this buffer, so the cap counts it too.
        if (queued > MAX_QUEUED)
            return close();
        out.push_back(std::move(bytes));
        if (!writing)
            write_next();
    }

    // Writes one buffer at a time, keeping order; with the slow_ms fault each buffer first waits
    // that long.
    void write_next()
    {
        if (out.empty() || closed) {
            writing = false;
            return;
        }
        writing = true;
        auto self = shared_from_this();
        const uint32_t slow = m.current_faults().slow_ms;
        if (slow) {
            delay.expires_after(std::chrono::milliseconds(slow));
            delay.async_wait([self](const asio::error_code &ec) {
                if (ec || self->closed)
                    return;
                self->write_front();
            });
        } else {
            write_front();
        }
    }

    void write_front()
    {
        auto self = shared_from_this();
        // out.front() stays in the deque until its write ends, so the buffer remains valid; raw()
        // only appends at the back.
        asio::async_write(stream, asio::buffer(out.front()), [self](const asio::error_code &ec, size_t) {
            if (ec || self->closed)
                return self->close();
            self->queued -= self->out.front().size();
            self->out.pop_front();
            self->write_next();
        });
    }

    // Idempotent; cancelling the timers makes their handlers see an error, and session_closed
    // removes the session from sessions, so it is freed once the last pending handler returns.
    void close()
    {
        if (closed)
            return;
        closed = true;
        asio::error_code ec;
        timer.cancel();
        delay.cancel();
        stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ec);
        stream.lowest_layer().close(ec);
        m.session_closed(*this);
    }
};

// Tears down in order: refresh timer, HTTPS thread, control service and io thread, and only then
// the eventfd watch, after the threads that post to it have stopped.
DdmSim::Impl::~Impl()
{
    if (refresh_timer)
        aud_timer_release(refresh_timer);
    stop_https();
    // stop_control runs its work on the io thread, so it must come before io.stop().
    if (io_thread.joinable()) {
        stop_control();
        work.reset();
        io.stop();
        io_thread.join();
    }
    if (wake >= 0) {
        (void)aud_runloop_watch(loop, wake, AUD_WATCH_READ, nullptr, nullptr, AUD_WATCH_REMOVE);
        ::close(wake);
    }
}

// Runs fn on the io thread and blocks until it returns; must not be called on the io thread, where
// the posted function could never run.
void DdmSim::Impl::run_on_io(std::function<void()> fn)
{
    std::promise<void> done;
    asio::post(io, [&] {
        fn();
        done.set_value();
    });
    done.get_future().wait();
}

// Builds the TLS context and acceptor on the io thread; port 0 picks a free port, read back into
// control_port. Errors from loading the certificate or binding are printed and become
// AUD_ERR_FAULT, with no new acceptor set.
aud_error_t DdmSim::Impl::start_control(uint16_t port)
{
    aud_error_t result = AUD_SUCCESS;
    run_on_io([&] {
        try {
            auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
            Certificate which;
            {
                std::lock_guard<std::mutex> lock(mutex);
                which = options.control_certificate;
            }
            ctx->use_certificate_chain_file(cert_file(which, false));
            ctx->use_private_key_file(cert_file(which, true), asio::ssl::context::pem);
            control_context = std::move(ctx);
            auto a = std::make_unique<tcp::acceptor>(io);
            const tcp::endpoint at(asio::ip::address_v4(options.address), port);
            a->open(at.protocol());
            // Lets come_back rebind the same port right after go_away closed it.
            a->set_option(tcp::acceptor::reuse_address(true));
            a->bind(at);
            a->listen();
            control_port = a->local_endpoint().port();
            acceptor = std::move(a);
            accept();
        } catch (const std::exception &e) {
            std::fprintf(stderr, "ostrand-sim: Domain Manager control service: %s\n", e.what());
            result = AUD_ERR_FAULT;
        }
    });
    return result;
}

void DdmSim::Impl::stop_control()
{
    run_on_io([&] {
        if (acceptor) {
            asio::error_code ec;
            acceptor->close(ec);
            acceptor.reset();
        }
        // A copy is walked because each close erases its own entry from sessions.
        auto all = sessions;
        for (auto &[id, s] : all)
            s->close();
    });
}

// Accepts one connection and rearms itself; the handler compares the acceptor pointer, so a wait
// from a closed acceptor ends the chain instead of touching a newer acceptor.
void DdmSim::Impl::accept()
{
    if (!acceptor)
        return;
    acceptor->async_accept([this, a = acceptor.get()](const asio::error_code &ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || acceptor.get() != a)
            return; // closed (and maybe reopened) meanwhile
        if (!ec) {
            count([](Stats &s) { s.connections++; });
            asio::error_code ignored;
            // Frames are small, so they are sent without waiting to be coalesced.
            socket.set_option(tcp::no_delay(true), ignored);
            auto session = std::make_shared<Session>(*this, next_session++, std::move(socket));
            sessions[session->id] = session;
            session->start();
        }
        accept();
    });
}

// Runs on the io thread from Session::close; the authenticated count and the peer are released
// only for sessions that passed a token.
void DdmSim::Impl::session_closed(Session &s)
{
    if (s.authed) {
        authenticated--;
        post([this, id = s.id] { peer_closed(id); });
    }
    sessions.erase(s.id);
}

// The configured domains, padded with generated ones up to the many_domains fault, with ids above
// the highest configured id. E.g. ids 1 and 2 with many_domains 4 add "Domain 00003" and "Domain
// 00004", with split bitmaps on odd ids only.
std::vector<Domain> DdmSim::Impl::list_for_session() const
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Domain> list = domains;
    uint16_t next_id = 1;
    for (const Domain &d : list)
        next_id = std::max<uint16_t>(next_id, static_cast<uint16_t>(d.id + 1));
    // Stops before id 0xffff, so generated ids end at 0xfffe.
    while (list.size() < faults.many_domains && next_id < 0xffff) {
        Domain d;
        char name[32];
        std::snprintf(name, sizeof name, "Domain %05u", next_id);
        d.name = name;
        d.id = next_id++;
        d.uuid[0] = 'K';
        d.uuid[1] = 'G';
        // The id goes in the uuid's last two bytes, high byte first, after two fixed leading
        // bytes.
        d.uuid[14] = static_cast<uint8_t>(d.id >> 8);
        d.uuid[15] = static_cast<uint8_t>(d.id);
        d.role = 1;
        d.split_bitmaps = (d.id & 1) != 0;
        list.push_back(d);
    }
    return list;
}

// Called from the loop thread; the lookup happens on the io thread, so a session that closed
// meanwhile, or never authenticated, gets nothing.
void DdmSim::Impl::send_to(uint64_t id, uint32_t type, Bytes payload)
{
    asio::post(io, [this, id, type, p = std::move(payload)] {
        auto it = sessions.find(id);
        if (it != sessions.end() && it->second->authed)
            it->second->send(type, p);
    });
}

// ---- HTTPS -----------------------------------------------------------------

aud_error_t DdmSim::Impl::start_https(uint16_t port)
{
    // Read under the mutex because set_certificates may change it from another thread.
    Certificate which;
    {
        std::lock_guard<std::mutex> lock(mutex);
        which = options.https_certificate;
    }
    const std::string cert = cert_file(which, false), key = cert_file(which, true);
    // The callback fails unless the chain, the key and their match all load.
    auto server = std::make_unique<httplib::SSLServer>([cert, key](SSL_CTX &ctx) {
        return SSL_CTX_use_certificate_chain_file(&ctx, cert.c_str()) == 1 &&
               SSL_CTX_use_PrivateKey_file(&ctx, key.c_str(), SSL_FILETYPE_PEM) == 1 &&
               SSL_CTX_check_private_key(&ctx) == 1;
    });
    if (!server->is_valid()) {
        std::fprintf(stderr, "ostrand-sim: Domain Manager: cannot load %s\n", cert.c_str());
        return AUD_ERR_FAULT;
    }
    // Two worker threads, so one request slowed by slow_ms does not block another.
    server->new_task_queue = [] { return new httplib::ThreadPool(2); };
    // Small answers must not wait for the client's delayed acknowledgement.
    server->set_tcp_nodelay(true);
    // Short keep-alive and read/write timeouts, in seconds, keep a stalled client from holding a
    // worker for long.
    server->set_keep_alive_timeout(1);
    server->set_read_timeout(5);
    server->set_write_timeout(5);
    // Both login paths are routed, but handle_login answers only the configured API version.
    server->Get("/dapi", [this](const httplib::Request &req, httplib::Response &res) { handle_identify(req, res); });
    server->Post("/api/login", [this](const httplib::Request &req, httplib::Response &res) { handle_login(1, req, res); });
    server->Post("/dapi/v2/login",
                 [this](const httplib::Request &req, httplib::Response &res) { handle_login(2, req, res); });
    const std::string host = address_text(options.address);
    bool bound = false;
    // A given port is bound as is; port 0 takes any free port, whose number is kept for the login
    // answer and for come_back.
    if (port) {
        bound = server->bind_to_port(host.c_str(), port);
    } else {
        const int got = server->bind_to_any_port(host.c_str());
        bound = got > 0;
        port = static_cast<uint16_t>(got > 0 ? got : 0);
    }
    if (!bound) {
        std::fprintf(stderr, "ostrand-sim: Domain Manager: cannot listen on %s:%u\n", host.c_str(), port);
        return AUD_ERR_ADDRINUSE;
    }
    https_port = port;
    https = std::move(server);
    // Binding happened above, so the port is listening before start_https returns; the thread only
    // runs the accept loop.
    https_thread = std::thread([s = https.get()] { s->listen_after_bind(); });
    return AUD_SUCCESS;
}

void DdmSim::Impl::stop_https()
{
    if (!https)
        return;
    // A stop that comes before the listening thread has started is lost and
    // the thread then accepts for ever: let it start first.
    for (int i = 0; i < 5000 && !https->is_running(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Stops, joins, and only then releases the server the thread was using.
    https->stop();
    if (https_thread.joinable())
        https_thread.join();
    https.reset();
}

// Answers with the supported login API versions as a JSON array, e.g. ["v2"] by default with
// login_api 2, or ["v1","v2"] from identify_versions. Faults apply in order: delay, oversized
// body, error status (identify_404 over identify_status), then a replacement body.
void DdmSim::Impl::handle_identify(const httplib::Request &, httplib::Response &res)
{
    const Faults f = current_faults();
    count([](Stats &s) { s.identifies++; });
    // The sleep holds one of the two worker threads for the delay.
    if (f.slow_ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(f.slow_ms));
    if (f.huge_body) {
        res.set_content(std::string(f.huge_body, 'x'), "application/json");
        return;
    }
    if (options.identify_404 || f.identify_status) {
        res.status = options.identify_404 ? 404 : f.identify_status;
        res.set_content(f.identify_body.value_or("{\"error\":\"not found\"}"), "application/json");
        return;
    }
    std::string body;
    if (f.identify_body) {
        body = *f.identify_body;
    } else {
        std::vector<std::string> versions = options.identify_versions;
        if (versions.empty())
            versions = {options.login_api == 1 ? "v1" : "v2"};
        body = "[";
        for (size_t i = 0; i < versions.size(); ++i)
            body += (i ? ",\"" : "\"") + versions[i] + "\"";
        body += "]";
    }
    res.set_content(body, "application/json");
}

// Checks the form-encoded user name and password, then answers with a fresh token and how to reach
// the control service: a "service" host:port string for API 1, a "servicePort" number for API 2.
// E.g. API 2 with control port 4000 gives authToken plus "servicePort":4000.
void DdmSim::Impl::handle_login(int api, const httplib::Request &req, httplib::Response &res)
{
    // The other version's login path answers 404 before any delay, fault or counting.
    if (api != options.login_api) {
        res.status = 404;
        res.set_content("{\"error\":\"404\"}", "application/json");
        return;
    }
    const Faults f = current_faults();
    if (f.slow_ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(f.slow_ms));
    std::string user, password;
    // A missing or badly encoded field counts as a failed login.
    const bool good = form_field(req.body, "username", &user) && form_field(req.body, "password", &password) &&
                      user == options.user && password == options.password;
    count([&](Stats &s) {
        s.logins++;
        s.failed_logins += good ? 0 : 1;
        // Kept even on failure, so stats show which user name was tried.
        s.last_user = user;
    });
    if (f.huge_body) {
        res.set_content(std::string(f.huge_body, 'x'), "application/json");
        return;
    }
    if (!good) {
        res.status = 401;
        res.set_content(api == 1 ? "{\"error\":\"401\"}" : "{\"error\":\"unauthorised\"}", "application/json");
        return;
    }
    // These faults come after the credential check, so bad credentials always get 401 unless
    // huge_body applies.
    if (f.login_redirect) {
        res.status = 302;
        res.set_header("Location", "https://127.0.0.1:1/elsewhere");
        return;
    }
    if (f.login_status) {
        res.status = f.login_status;
        res.set_content("{\"error\":\"" + std::to_string(f.login_status) + "\"}", "application/json");
        return;
    }
    if (f.login_body) {
        res.set_content(*f.login_body, "application/json");
        return;
    }
    // Stored before the body is built, so the token is valid even when login_without_token leaves
    // it out of the answer.
    const std::string token = random_token();
    {
        std::lock_guard<std::mutex> lock(mutex);
        tokens[token] = user;
    }
    std::string body = "{";
    if (!f.login_without_token)
        body += "\"authToken\":\"" + token + "\"";
    if (!f.login_without_port) {
        if (!f.login_without_token)
            body += ",";
        // A non-empty service_host replaces the bound address in the API 1 answer.
        const std::string host = options.service_host.empty() ? address_text(options.address) : options.service_host;
        if (api == 1)
            body += "\"service\":\"" + host + ":" + std::to_string(control_port.load()) + "\"";
        else
            body += "\"servicePort\":" + std::to_string(control_port.load());
    }
    body += "}";
    res.set_content(body, "application/json");
}

// ---- the manager (loop thread) ----------------------------------------------

const Domain *DdmSim::Impl::domain_by_uuid(const uint8_t uuid[16], std::vector<Domain> &copy) const
{
    {
        // The returned pointer points into copy, so it stays valid while copy lives, even if
        // set_domains replaces the domains meanwhile.
        std::lock_guard<std::mutex> lock(mutex);
        copy = domains;
    }
    for (const Domain &d : copy)
        if (std::memcmp(d.uuid, uuid, 16) == 0)
            return &d;
    return nullptr;
}

// A device in no domain (id 0) is never allowed; a peer that announced no domain reaches devices
// of any domain, otherwise only those of the announced one. An announced uuid no longer in the
// list allows nothing.
bool DdmSim::Impl::allowed(const Peer &peer, const Device &device) const
{
    if (!device.domain_id)
        return false;
    if (all_bytes(peer.announced, 16, 0) || all_bytes(peer.announced, 16, 0xff))
        return true;
    std::vector<Domain> copy;
    const Domain *d = domain_by_uuid(peer.announced, copy);
    return d && d->id == device.domain_id;
}

void DdmSim::Impl::peer_open(uint64_t id, const std::string &user)
{
    // Posted once per session, when its first valid token arrives.
    peers[id].user = user;
}

void DdmSim::Impl::peer_closed(uint64_t id)
{
    peers.erase(id);
}

// Answers to the binding that sent the operation, using the address the client sent to as the
// source, with the same opcode and request id.
void DdmSim::Impl::respond(uint64_t id, const TunnelMessage &msg, const Chunk &op, uint16_t status, const Bytes &body,
                           const Bytes &params)
{
    Address to, from;
    to.binding = msg.source.binding;
    std::memcpy(from.bytes, msg.destination.bytes, 8);
    count([](Stats &s) { s.tunnel_out++; });
    send_to(id, FRAME_TUNNEL,
            tunnel_message(CLASS_RESPONSE, to, from, op.opcode, op.request_id, status, body, params.data(), params.size()));
}

void DdmSim::Impl::request(uint64_t id, Peer &peer, uint16_t binding, const uint8_t source[8], uint16_t opcode,
                           const Bytes &body, const Bytes &params)
{
    Address to, from;
    to.binding = binding;
    std::memcpy(from.bytes, source, 8);
    // Each manager request takes the next id; after 65535 comes 1, skipping 0.
    const uint16_t rid = peer.next_request++;
    if (!peer.next_request)
        peer.next_request = 1;
    Bytes message = tunnel_message(CLASS_REQUEST, to, from, opcode, rid, 0, body, params.data(), params.size());
    count([](Stats &s) { s.tunnel_out++; });
    // During a ConMon control delivery the message is held, so the delivery report goes out first.
    if (holding_relays)
        held_relays.emplace_back(id, std::move(message));
    else
        send_to(id, FRAME_TUNNEL, std::move(message));
}

// Parses a tunnel payload from a session and handles its operations in order against one device
// snapshot; responses from the client are only counted.
void DdmSim::Impl::tunnel(uint64_t id, const Bytes &payload)
{
    auto it = peers.find(id);
    // Payloads arriving after peer_closed has run are dropped.
    if (it == peers.end())
        return;
    TunnelMessage msg;
    if (parse_tunnel(payload.data(), payload.size(), &msg) != AUD_SUCCESS) {
        count([](Stats &s) { s.tunnel_malformed++; });
        return;
    }
    if (msg.cls == CLASS_RESPONSE) {
        for (const Chunk &op : msg.operations)
            count([&](Stats &s) {
                s.client_responses++;
                s.last_client_status = op.status;
            });
        return;
    }
    // One snapshot for every operation of the message; without a directory, device operations find
    // no destination.
    std::vector<Device> devices = directory ? directory->devices() : std::vector<Device>{};
    for (const Chunk &op : msg.operations) {
        // A handler may end the peer (not today), so look it up each time.
        auto p = peers.find(id);
        if (p == peers.end())
            return;
        operation(id, p->second, msg, op, devices);
    }
}

// Dispatches one operation by opcode; each path sends exactly one response, except an unanswered
// ARCP request, which gets none. Offsets are absolute within the chunk, and variable data must
// start at or after params, the start of the parameter block.
void DdmSim::Impl::operation(uint64_t id, Peer &peer, const TunnelMessage &msg, const Chunk &op,
                             std::vector<Device> &devices)
{
    ChunkReader r{op};
    const size_t params = r.params();
    auto device_at = [&](const uint8_t address[8]) -> const Device * {
        for (const Device &d : devices)
            if (std::memcmp(d.record.domain_address, address, 8) == 0)
                return &d;
        return nullptr;
    };
    switch (op.opcode) {
    case OP_DEVICE_MESSAGE: {
        // Body field at 12 is the ARCP request's length, at 14 its offset in the chunk; e.g.
        // length 40 at offset 28 with params 28 takes bytes 28 to 67.
        const uint16_t len = r.be16(12), at = r.be16(14);
        const uint8_t *arcp = op.body_len >= 12 ? r.view(at, len) : nullptr;
        // A zero length, data starting inside the body block or any failed read is malformed.
        if (!r.ok || !arcp || !len || at < params)
            return respond(id, msg, op, STATUS_MALFORMED, Bytes(8, 0));
        const Device *d = device_at(msg.destination.bytes);
        if (!d)
            return respond(id, msg, op, STATUS_UNKNOWN_DESTINATION, Bytes(8, 0));
        if (!allowed(peer, *d))
            return respond(id, msg, op, STATUS_NOT_PERMITTED, Bytes(8, 0));
        Bytes reply;
        count([](Stats &s) { s.arcp_forwarded++; });
        // Replies too long for a 16-bit length are dropped like a missing answer.
        if (!directory->arcp(*d, arcp, len, &reply) || reply.size() > 0xffff)
            return; // a device that does not answer: nothing, as over UDP
        Bytes body(8, 0);
        put16(body, 0, static_cast<uint16_t>(reply.size()));
        // The reply's offset in the response goes at 2, after its length at 0.
        put16(body, 2, 20);
        return respond(id, msg, op, STATUS_OK, body, reply);
    }
    case OP_LOOKUP_START: {
        // Lookup id at 12 and flags at 16 in the body, domain uuid as the first 16 parameter
        // bytes; all reads happen first, and r.ok is tested with the length checks.
        const uint32_t lookup_id = r.be32(12);
        const uint16_t flags = r.be16(16);
        const uint8_t *uuid = r.view(params, 16);
        if (!r.ok || op.body_len < 12 || op.params_len < 16)
            return respond(id, msg, op, STATUS_MALFORMED);
        Peer::Lookup lookup;
        lookup.flags = flags;
        // Exactly one of by-name and all must be set, and any filter is refused as unsupported.
        if ((flags & LOOKUP_FILTER) || !(flags & (LOOKUP_BY_NAME | LOOKUP_ALL)) ||
            ((flags & LOOKUP_BY_NAME) && (flags & LOOKUP_ALL)))
            return respond(id, msg, op, STATUS_UNSUPPORTED);
        if (flags & LOOKUP_BY_NAME) {
            // By-name lookups carry a 32-byte name after the uuid, so the parameters need 48 bytes
            // and the name may not be empty.
            lookup.name = r.name(params + 16);
            if (!r.ok || op.params_len < 48 || lookup.name.empty())
                return respond(id, msg, op, STATUS_MALFORMED);
        }
        std::vector<Domain> copy;
        const Domain *d = domain_by_uuid(uuid, copy);
        if (!d)
            return respond(id, msg, op, STATUS_INVALID_PARAMETER);
        lookup.domain_id = d->id;
        count([](Stats &s) { s.lookups++; });
        // The OK response is queued before any result, and the lookup is stored before evaluate,
        // which finds it by id.
        respond(id, msg, op, STATUS_OK);
        // A repeated lookup id replaces the earlier lookup and its reported set.
        peer.lookups[lookup_id] = lookup;
        return evaluate(id, peer, lookup_id, devices, true);
    }
    case OP_LOOKUP_CANCEL: {
        const uint32_t lookup_id = r.be32(12);
        if (!r.ok || op.body_len < 8)
            return respond(id, msg, op, STATUS_MALFORMED);
        // Cancelling an unknown id still answers OK.
        peer.lookups.erase(lookup_id);
        return respond(id, msg, op, STATUS_OK);
    }
    case OP_CONMON_CONTROL: {
        // Length at 12 and offset at 14, as for a device message; the ConMon message needs 24
        // bytes at least: type at 0, total length at 2, vendor id at 16, body from 24.
        const uint16_t len = r.be16(12), at = r.be16(14);
        const uint8_t *message = op.body_len >= 8 ? r.view(at, len) : nullptr;
        if (!r.ok || !message || at < params || len < 24)
            return respond(id, msg, op, STATUS_MALFORMED);
        aud_reader_t m = aud_reader_make(message, len);
        uint16_t msg_type = 0, total = 0;
        (void)aud_reader_be16(&m, &msg_type);
        (void)aud_reader_be16(&m, &total);
        // The message's own length field must equal the announced length.
        if (total != len)
            return respond(id, msg, op, STATUS_MALFORMED);
        const Device *d = device_at(msg.destination.bytes);
        if (!d)
            return respond(id, msg, op, STATUS_UNKNOWN_DESTINATION);
        if (!allowed(peer, *d))
            return respond(id, msg, op, STATUS_NOT_PERMITTED);
        count([](Stats &s) { s.conmon_forwarded++; });
        // The device's answers (relayed) leave after the delivery report.
        holding_relays = true;
        // Delivery may make the device emit monitoring messages at once through the tap, reaching
        // relay() and request() while holding_relays is set.
        const bool taken = directory->conmon(*d, msg_type, message + 16, message + 24, static_cast<uint16_t>(len - 24));
        holding_relays = false;
        respond(id, msg, op, taken ? STATUS_OK : STATUS_ERROR);
        // Moved out before sending; the clear leaves the member empty for the next delivery.
        auto relays = std::move(held_relays);
        held_relays.clear();
        for (auto &[to, bytes] : relays)
            send_to(to, FRAME_TUNNEL, std::move(bytes));
        return;
    }
    case OP_CONMON_REGISTER: {
        // Flag at 12: non-zero registers the sender's binding for the channel type at 14, zero
        // removes it; the last registration of a channel wins.
        const uint8_t flag = r.u8(12);
        const uint16_t channel = r.be16(14);
        if (!r.ok || op.body_len < 20 || op.params_len < 16)
            return respond(id, msg, op, STATUS_MALFORMED);
        if (flag)
            peer.registrations[channel] = msg.source.binding;
        else
            peer.registrations.erase(channel);
        return respond(id, msg, op, STATUS_OK);
    }
    case OP_CONMON_SUBSCRIBE: {
        // Channel at 12 and flag at 14, then a domain uuid and a 32-byte device name in the
        // parameters. Matching by channel and case-insensitive name means subscribing again
        // updates one entry.
        const uint16_t channel = r.be16(12);
        const uint8_t flag = r.u8(14);
        const uint8_t *uuid = r.view(params, 16);
        const std::string name = r.name(params + 16);
        if (!r.ok || op.body_len < 16 || op.params_len < 48 || name.empty())
            return respond(id, msg, op, STATUS_MALFORMED);
        auto &subs = peer.subscriptions;
        auto it = std::find_if(subs.begin(), subs.end(), [&](const Peer::Subscription &s) {
            return s.channel == channel && same_name(s.name, name);
        });
        // Unsubscribing something never subscribed still answers OK.
        if (!flag) {
            if (it != subs.end())
                subs.erase(it);
            return respond(id, msg, op, STATUS_OK);
        }
        if (it == subs.end())
            it = subs.insert(subs.end(), Peer::Subscription{});
        it->channel = channel;
        it->name = name;
        it->binding = msg.source.binding;
        std::memcpy(it->domain, uuid, 16);
        uint16_t status = 0;
        // The response carries the current status row and the name, and last_status is set so
        // refresh reports only later changes.
        const Bytes row = subscription_row(peer, static_cast<size_t>(it - subs.begin()), devices, &status);
        it->last_status = status;
        return respond(id, msg, op, STATUS_OK, row, name_field(name));
    }
    case OP_CONMON_ANNOUNCE_DOMAIN: {
        const uint8_t *uuid = r.view(params, 16);
        if (!r.ok || op.params_len < 16)
            return respond(id, msg, op, STATUS_MALFORMED);
        // All-zero and all-ones both clear the announce, back to any domain.
        if (all_bytes(uuid, 16, 0) || all_bytes(uuid, 16, 0xff)) {
            std::memset(peer.announced, 0, 16);
            return respond(id, msg, op, STATUS_OK);
        }
        std::vector<Domain> copy;
        // An unknown domain is refused and the previous announce kept.
        if (!domain_by_uuid(uuid, copy))
            return respond(id, msg, op, STATUS_NOT_PERMITTED);
        std::memcpy(peer.announced, uuid, 16);
        return respond(id, msg, op, STATUS_OK);
    }
    default:
        return respond(id, msg, op, STATUS_UNSUPPORTED);
    }
}

// Compares a lookup's matching devices with what the client was told and sends one result request
// per removal, then per addition. Matches are keyed by hex domain address plus name, so a rename
// reports the old record gone and the new one found. Results go to the binding in the lookup id's
// high 16 bits.
void DdmSim::Impl::evaluate(uint64_t id, Peer &peer, uint32_t lookup_id, const std::vector<Device> &devices,
                            bool first)
{
    auto it = peer.lookups.find(lookup_id);
    if (it == peer.lookups.end())
        return;
    Peer::Lookup &lookup = it->second;
    // E.g. lookup id 0x00050001 sends results to binding 5.
    const uint16_t binding = static_cast<uint16_t>(lookup_id >> 16);
    uint8_t manager[8];
    // All-ones address as the source of manager requests.
    std::memset(manager, 0xff, 8);
    auto result = [&](uint16_t flags, const DeviceRecord *record) {
        const Bytes rec = record ? device_record(*record) : Bytes{};
        Bytes body(8, 0);
        put32(body, 0, lookup_id);
        // RESULT_RECORD is added whenever a record follows the body.
        put16(body, 4, static_cast<uint16_t>(flags | (record ? RESULT_RECORD : 0)));
        put16(body, 6, static_cast<uint16_t>(rec.size()));
        request(id, peer, binding, manager, OP_LOOKUP_RESULT, body, rec);
    };
    std::map<std::string, const DeviceRecord *> now;
    for (const Device &d : devices)
        if (d.domain_id == lookup.domain_id &&
            (!(lookup.flags & LOOKUP_BY_NAME) || same_name(d.record.name, lookup.name)))
            now[hex(d.record.domain_address, 8) + "/" + d.record.name] = &d.record;
    // A by-name lookup that finds nothing at its first evaluation ends at once with a final
    // not-found result; later evaluations keep it waiting.
    if ((lookup.flags & LOOKUP_BY_NAME) && now.empty() && lookup.reported.empty() && first) {
        result(RESULT_FINAL | RESULT_NOT_FOUND, nullptr);
        peer.lookups.erase(it);
        return;
    }
    for (auto r = lookup.reported.begin(); r != lookup.reported.end();) {
        if (now.count(r->first)) {
            ++r;
            continue;
        }
        // A removal is sent as a copy of the last reported record, marked gone, with its services
        // cleared.
        DeviceRecord gone = r->second;
        gone.gone = true;
        gone.services.clear();
        result(0, &gone);
        r = lookup.reported.erase(r);
    }
    for (const auto &[key, record] : now)
        if (!lookup.reported.count(key)) {
            result(0, record);
            lookup.reported[key] = *record;
        }
}

// Builds the 20-byte status row of the subscription at index: its 1-based number at 0, channel at
// 2, status at 4, and when resolved a 1 at 6, the device id at 8 and the process id at 16. With
// several devices of one name the last one wins.
Bytes DdmSim::Impl::subscription_row(const Peer &peer, size_t index, const std::vector<Device> &devices,
                                     uint16_t *status) const
{
    const Peer::Subscription &sub = peer.subscriptions[index];
    std::vector<Domain> copy;
    const Domain *domain = domain_by_uuid(sub.domain, copy);
    const Device *device = nullptr;
    for (const Device &d : devices)
        if (same_name(d.record.name, sub.name))
            device = &d;
    *status = !device ? SUB_UNRESOLVED : (!domain || device->domain_id != domain->id) ? SUB_POLICY : SUB_RESOLVED;
    Bytes row(20, 0);
    put16(row, 0, static_cast<uint16_t>(index + 1));
    put16(row, 2, sub.channel);
    put16(row, 4, *status);
    if (*status == SUB_RESOLVED) {
        row[6] = 1;
        std::memcpy(row.data() + 8, device->record.device_id, 8);
        put16(row, 16, device->process_id);
    }
    return row;
}

// Runs every two seconds and from devices_changed: re-evaluates each lookup and sends a status
// request for each subscription whose status changed.
void DdmSim::Impl::refresh()
{
    if (peers.empty() || !directory)
        return;
    const std::vector<Device> devices = directory->devices();
    for (auto &[id, peer] : peers) {
        std::vector<uint32_t> ids;
        for (const auto &[lookup_id, lookup] : peer.lookups)
            ids.push_back(lookup_id);
        for (uint32_t lookup_id : ids)
            evaluate(id, peer, lookup_id, devices, false);
        for (size_t i = 0; i < peer.subscriptions.size(); ++i) {
            uint16_t status = 0;
            const Bytes row = subscription_row(peer, i, devices, &status);
            if (status == peer.subscriptions[i].last_status)
                continue;
            peer.subscriptions[i].last_status = status;
            uint8_t manager[8];
            std::memset(manager, 0xff, 8);
            request(id, peer, peer.subscriptions[i].binding, manager, OP_CONMON_SUBSCRIPTION_STATUS, row,
                    name_field(peer.subscriptions[i].name));
        }
    }
}

// Forwards a device's monitoring message to each peer that registered its channel type, holds a
// resolved subscription to that device on the channel, and may reach the device's domain. The
// message follows the 32-byte name in the parameters; messages longer than 0xffff - 64 bytes are
// dropped.
void DdmSim::Impl::relay(const std::string &device_name, uint16_t channel, const uint8_t *message, size_t len)
{
    if (peers.empty() || !directory || len > 0xffff - 64)
        return;
    const std::vector<Device> devices = directory->devices();
    const Device *device = nullptr;
    for (const Device &d : devices)
        if (same_name(d.record.name, device_name))
            device = &d;
    if (!device)
        return;
    for (auto &[id, peer] : peers) {
        auto reg = peer.registrations.find(channel);
        if (reg == peer.registrations.end())
            continue;
        const bool subscribed = std::any_of(peer.subscriptions.begin(), peer.subscriptions.end(),
                                            [&](const Peer::Subscription &s) {
                                                return s.channel == channel && s.last_status == SUB_RESOLVED &&
                                                       same_name(s.name, device_name);
                                            });
        if (!subscribed || !allowed(peer, *device))
            continue;
        Bytes body(8, 0);
        put16(body, 0, channel);
        put16(body, 2, static_cast<uint16_t>(len));
        put16(body, 4, 8 + 12 + 32);
        Bytes params = name_field(device->record.name);
        params.insert(params.end(), message, message + len);
        count([](Stats &s) { s.relayed++; });
        // The device's domain address is the source, so the client sees the message as coming from
        // the device.
        request(id, peer, reg->second, device->record.domain_address, OP_CONMON_CHANNEL_MESSAGE, body, params);
    }
}

// ---- public ----------------------------------------------------------------

DdmSim::DdmSim() : impl_(std::make_unique<Impl>()) {}

DdmSim::~DdmSim() = default;

// Validates options, ignores SIGPIPE while it is still at its default, sets up the eventfd wake
// and refresh timer on the loop, starts the io thread, then the control service and HTTPS. On any
// failure the partly built object is destroyed, and ~Impl undoes what was started.
aud_error_t DdmSim::create(aud_runloop_t *loop, Directory *directory, const Options &options,
                           std::unique_ptr<DdmSim> *out)
{
    if (!loop || !out || options.cert_dir.empty() || (options.login_api != 1 && options.login_api != 2))
        return AUD_ERR_INVALIDPARAMETER;
    // A peer that goes away mid-write must not end the simulator.
    struct sigaction old {};
    // Only a default disposition is replaced, so a handler set by the program stays.
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL)
        std::signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<DdmSim> sim(new DdmSim());
    Impl &m = *sim->impl_;
    m.loop = loop;
    m.directory = directory;
    m.options = options;
    // Empty domains in the options mean the two default domains.
    m.domains = options.domains.empty() ? default_domains() : options.domains;
    m.wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m.wake < 0)
        return AUD_ERR_NOMEMORY;
    aud_error_t err = aud_runloop_watch(loop, m.wake, AUD_WATCH_READ, &Impl::on_wake, &m, AUD_WATCH_ADD);
    if (err == AUD_SUCCESS)
        err = aud_timer_new(loop, &Impl::on_refresh, &m, &m.refresh_timer);
    if (err == AUD_SUCCESS) {
        const aud_utime_t every{2, 0};
        err = aud_timer_set_recurring(m.refresh_timer, nullptr, &every);
    }
    if (err != AUD_SUCCESS)
        return err;
    m.work.emplace(m.io.get_executor());
    m.io_thread = std::thread([&m] { m.io.run(); });
    // Control first, so control_port is known before any login can be answered.
    err = m.start_control(options.control_port);
    if (err == AUD_SUCCESS)
        err = m.start_https(options.https_port);
    if (err != AUD_SUCCESS)
        return err;
    *out = std::move(sim);
    return AUD_SUCCESS;
}

uint16_t DdmSim::https_port() const
{
    return impl_->https_port;
}

uint16_t DdmSim::control_port() const
{
    return impl_->control_port;
}

const Options &DdmSim::options() const
{
    return impl_->options;
}

std::string DdmSim::ca_path() const
{
    // The CA file is looked for as ca.crt beside the certificates.
    return impl_->options.cert_dir + "/ca.crt";
}

// Each thread sees new faults at its next read: Session::frame and the HTTPS handlers read them
// once per frame or request.
void DdmSim::set_faults(const Faults &faults)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->faults = faults;
}

Faults DdmSim::faults() const
{
    return impl_->current_faults();
}

Stats DdmSim::stats() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->stats;
}

// Counts sessions that presented a valid token, not TCP connections.
size_t DdmSim::sessions() const
{
    return impl_->authenticated;
}

void DdmSim::drop_connections()
{
    // Blocks until every session is closed on the io thread; the peers of authenticated ones are
    // removed later on the loop thread.
    impl_->run_on_io([m = impl_.get()] {
        auto all = m->sessions;
        for (auto &[id, s] : all)
            s->close();
    });
}

void DdmSim::send_garbage()
{
    // A fixed 64-byte pattern, sent unframed to every session past the handshake.
    impl_->run_on_io([m = impl_.get()] {
        Bytes junk(64);
        for (size_t i = 0; i < junk.size(); ++i)
            junk[i] = static_cast<uint8_t>(0x5a ^ (i * 37));
        for (auto &[id, s] : m->sessions)
            if (s->handshaken)
                s->raw(junk);
    });
}

void DdmSim::send_huge_frame()
{
    impl_->run_on_io([m = impl_.get()] {
        // Goes through raw(), so the altered header leaves exactly as built.
        const Bytes header = frame(SYNC_FROM_SERVER, FRAME_DOMAIN_LIST, nullptr, 0);
        Bytes huge = header;
        huge[8] = 0x40; // 1 GiB announced, nothing follows
        for (auto &[id, s] : m->sessions)
            if (s->handshaken)
                s->raw(huge);
    });
}

// Stops HTTPS and the control service, closing every session; the ports are kept for come_back,
// and exchange makes a repeated call do nothing.
void DdmSim::go_away()
{
    Impl &m = *impl_;
    if (m.is_away.exchange(true))
        return;
    m.stop_https();
    m.stop_control();
}

// Restarts on the ports used before; if either service fails, both are stopped and the manager
// stays away.
aud_error_t DdmSim::come_back()
{
    Impl &m = *impl_;
    if (!m.is_away)
        return AUD_SUCCESS;
    aud_error_t err = m.start_control(m.control_port);
    if (err == AUD_SUCCESS)
        err = m.start_https(m.https_port);
    if (err != AUD_SUCCESS) {
        m.stop_https();
        m.stop_control();
        return err;
    }
    m.is_away = false;
    return AUD_SUCCESS;
}

bool DdmSim::away() const
{
    return impl_->is_away;
}

// The new choice applies when the services next start; while running they are restarted at once,
// which drops every connected session.
aud_error_t DdmSim::set_certificates(Certificate https, Certificate control)
{
    Impl &m = *impl_;
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        m.options.https_certificate = https;
        m.options.control_certificate = control;
    }
    if (m.is_away)
        return AUD_SUCCESS;
    go_away();
    return come_back();
}

// Replaces the domains and sends the new list to each authenticated session on the io thread,
// without waiting; running lookups keep the domain id they resolved at start.
void DdmSim::set_domains(const std::vector<Domain> &domains)
{
    Impl &m = *impl_;
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        m.domains = domains;
    }
    asio::post(m.io, [mm = &m] {
        const Faults f = mm->current_faults();
        for (auto &[id, s] : mm->sessions)
            if (s->authed)
                s->send_domain_list(f);
    });
}

// Sessions already authenticated stay open; only token frames that come later are refused.
void DdmSim::forget_tokens()
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->tokens.clear();
}

// Calls the manager's relay directly, so it belongs on the loop thread.
void DdmSim::relay(const std::string &device_name, uint16_t channel_type, const uint8_t *message, size_t len)
{
    impl_->relay(device_name, channel_type, message, len);
}

// Re-evaluates at once instead of waiting for the next timer tick; loop thread only.
void DdmSim::devices_changed()
{
    impl_->refresh();
}

// Lets other threads run code on the loop thread through the same queue and eventfd.
void DdmSim::post(std::function<void()> fn)
{
    impl_->post(std::move(fn));
}

} // namespace osim::ddm
