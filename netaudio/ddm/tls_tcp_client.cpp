// The TLS control connection on asio with OpenSSL. The worker thread owns
// every connection object; the owner's thread owns the client record. They
// meet in the event queue (owner-bound events under a mutex) and in work
// posted to the worker's I/O context. Each connect starts a new generation:
// events of an older one are dropped, so a close followed by a new connect
// never hears the old connection.
#include "netaudio/ddm/tls_tcp_client.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "netaudio/ddm/ddm_frame.h"

namespace {

using tcp = asio::ip::tcp;
using ssl_stream = asio::ssl::stream<tcp::socket>;

constexpr size_t PIN_TEXT_SIZE = 53; // "sha256//" + 44 + NUL
constexpr size_t READ_CHUNK = 16384;
// TCP keepalive: probes after 60 s of silence, every 10 s, 3 unanswered end
// the connection. Unacknowledged data ends it after 30 s.
constexpr int KEEPALIVE_IDLE_SECS = 60;
constexpr int KEEPALIVE_INTERVAL_SECS = 10;
constexpr int KEEPALIVE_PROBES = 3;
constexpr unsigned USER_TIMEOUT_MS = 30000;

// Failure texts go to standard output, as the owner hears only
// "disconnected".
void print_line(const std::string &text)
{
    // Flushed at once so the text shows up even when standard output is a pipe or file and fully
    // buffered.
    std::fprintf(stdout, "%s\n", text.c_str());
    std::fflush(stdout);
}

std::string openssl_error_text()
{
    // Takes the oldest error in this thread's OpenSSL queue and clears the rest, so a later call
    // does not report errors left over from this one. An empty queue gives "unknown error".
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return "unknown error";
    char buf[256];
    // Writes at most 255 characters and a NUL; longer texts are cut.
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

// "sha256//" and the Base64 SHA-256 of the certificate's DER
// SubjectPublicKeyInfo; empty on failure.
std::string pin_of(X509 *cert)
{
    X509_PUBKEY *key = cert ? X509_get_X509_PUBKEY(cert) : nullptr;
    // A first call with no output buffer only measures the DER length; zero or negative means the
    // key could not be encoded.
    const int der_len = key ? i2d_X509_PUBKEY(key, nullptr) : -1;
    if (der_len <= 0)
        return {};
    std::vector<unsigned char> der(static_cast<size_t>(der_len));
    unsigned char *p = der.data();
    // The second call writes into der and moves p past the bytes written; a length other than the
    // measured one counts as failure.
    if (i2d_X509_PUBKEY(key, &p) != der_len)
        return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    // SHA-256 always gives 32 bytes; any other length, or a digest error, ends with the empty
    // text.
    if (EVP_Digest(der.data(), der.size(), digest, &digest_len, EVP_sha256(), nullptr) != 1 || digest_len != 32)
        return {};
    unsigned char b64[64];
    // Base64 of 32 bytes is 11 groups of 4 characters: 44 in all, with one '=' of padding.
    // EVP_EncodeBlock also writes a NUL, so 45 of the 64 bytes are used.
    const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(digest_len));
    if (n != 44)
        return {};
    return "sha256//" + std::string(reinterpret_cast<char *>(b64), static_cast<size_t>(n));
}

// Adds every certificate of the PEM text; false with *why when the text
// holds something that is not one.
bool add_pem_certificates(SSL_CTX *ctx, const std::string &pem, std::string *why)
{
    // Empty or whitespace-only text adds nothing and succeeds, so a client may rely on CA files
    // alone.
    if (pem.find_first_not_of(" \t\r\n") == std::string::npos)
        return true;
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) {
        *why = openssl_error_text();
        return false;
    }
    X509_STORE *store = SSL_CTX_get_cert_store(ctx);
    int added = 0;
    bool ok = true;
    // PEM_read_bio_X509 skips text before each BEGIN line and returns null at the end of the text
    // or at a block it cannot read; either case ends the loop.
    while (X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        // The store takes its own reference, so each certificate is freed here whether or not it
        // was added.
        if (X509_STORE_add_cert(store, cert) != 1) {
            *why = "error adding certificate: " + openssl_error_text();
            ok = false;
        }
        X509_free(cert);
        if (!ok)
            break;
        added++;
    }
    // The loop ends with "no start line" at the end of the text.
    ERR_clear_error();
    BIO_free(bio);
    // Text that is not blank but holds no readable certificate, such as a stray line of prose, is
    // an error rather than a silent no-op.
    if (ok && added == 0) {
        *why = "no certificate in the PEM text";
        ok = false;
    }
    return ok;
}

// One item for the owner's thread. STATE events carry state, failure and text; MESSAGE events
// carry type and payload. generation ties the event to the connect that produced it, so process
// can drop items of a closed connection.
struct Event {
    enum Kind { STATE, MESSAGE } kind = STATE;
    uint64_t generation = 0;
    int state = TLS_TCP_CLIENT_DISCONNECTED;
    uint32_t type = 0;
    std::vector<uint8_t> payload;
    int failure = TLS_TCP_CLIENT_FAILURE_NONE;
    std::string text;
};

struct Connection;

// What the worker thread and the owner share; kept alive by both, so a
// worker left behind at delete never touches freed memory.
struct Core {
    // The concurrency hint 1 matches the single worker thread that runs this context.
    asio::io_context io{1};
    // Keeps io.run() from returning while no operation is pending; stop_worker resets it so the
    // worker can end once its last handlers finish.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::mutex mutex;
    std::vector<Event> events; // under mutex
    // Total payload bytes posted since process last took the queue; process sets it back to zero.
    size_t queued_bytes = 0;   // under mutex
    // Set once queued_bytes passes the limit; process clears it and posts a resume to the worker.
    bool reading_paused = false; // under mutex
    // A loopback UDP pair: the worker sends on wake_tx, and the owner's run loop watches wake_rx
    // and calls process.
    aud_socket_t wake_rx = AUD_SOCKET_INVALID;
    aud_socket_t wake_tx = AUD_SOCKET_INVALID;
    // The connection the worker treats as live. connect replaces it; close, fail and stop_worker
    // clear it.
    std::shared_ptr<Connection> current; // worker thread only
    // Fulfilled by worker_main when io.run() returns, so stop_worker can wait with a time limit
    // instead of a blocking join.
    std::promise<void> exited;

    ~Core()
    {
        // Releases the connection first, while the I/O context that owns its socket and timers
        // still exists.
        current.reset();
        (void)aud_socket_close(&wake_rx);
        (void)aud_socket_close(&wake_tx);
    }

    // Appends an event for the owner and wakes it; true when the owner has
    // fallen far enough behind that the reading should wait.
    bool post_event(Event &&event)
    {
        bool over = false;
        {
            // The lock covers only the queue update; the wake-up is sent outside it.
            std::lock_guard<std::mutex> lock(mutex);
            queued_bytes += event.payload.size();
            events.push_back(std::move(event));
            // Once the total passes the limit, this and every later call return true until process
            // empties the queue.
            over = queued_bytes > TLS_TCP_CLIENT_RECEIVE_QUEUE_LIMIT;
            if (over)
                reading_paused = true;
        }
        // A full socket buffer already holds wake-ups enough.
        static const uint8_t wake[4] = {0, 0, 0, 0};
        (void)aud_socket_send(wake_tx, wake, sizeof wake, nullptr);
        // Only on_frame acts on the result; state events are never held back. The datagram's
        // content is never read, only its arrival matters.
        return over;
    }
};

// One connection attempt and, once up, the connection; worker thread only.
struct Connection : std::enable_shared_from_this<Connection> {
    // Each connect makes one Connection, and every address of the host is tried with the same
    // stream. ssl is declared before stream, so it is set first and the stream's initializer can
    // dereference it; the parameter itself has been moved from by then.
    Connection(Core *core, uint64_t generation, std::shared_ptr<asio::ssl::context> ssl)
        : core(core), generation(generation), ssl(std::move(ssl)), stream(core->io, *this->ssl),
          op_timer(core->io), frame_timer(core->io), write_timer(core->io)
    {
        // The reader takes only frames with the server's sync value and refuses lengths above
        // DDM_FRAME_MAX_LENGTH; received reports those errors.
        ddm_frame_reader_init(&reader, DDM_FRAME_SYNC_SERVER, DDM_FRAME_MAX_LENGTH);
    }

    // A raw pointer: the Connection lives only as long as Core::current or a handler inside Core's
    // I/O context holds it.
    Core *core;
    uint64_t generation;
    // Shared with the client record, so rebuilding the client's context does not pull it from
    // under a live stream.
    std::shared_ptr<asio::ssl::context> ssl;
    ssl_stream stream;
    asio::steady_timer op_timer;
    asio::steady_timer frame_timer;
    asio::steady_timer write_timer;
    // Each timer's handler captures its counter at arming and acts only if the counter is still
    // the same. Bumping the counter voids a handler that cancel() can no longer stop because it is
    // already queued.
    uint64_t op_seq = 0, frame_seq = 0, write_seq = 0;
    // Set by the op timer's handler, so the completion handler reports a timeout rather than the
    // error caused by the closed socket.
    bool op_timed_out = false;
    // True while the frame timer runs for the current stretch of incomplete data; it keeps later
    // reads from restarting the timer.
    bool frame_timer_armed = false;

    std::string host, port, pin;
    bool key_only = false; // trusted by the pinned key alone, no CA
    tls_tcp_client_timeouts_t timeouts{};
    tcp::resolver::results_type endpoints;
    tcp::resolver::results_type::const_iterator next;
    // The error of the latest failed attempt, reported once no address is left.
    std::string last_connect_error;

    ddm_frame_reader_t reader;
    std::array<uint8_t, READ_CHUNK> read_buffer{};
    std::deque<std::vector<uint8_t>> out_queue;
    // Bytes of all queued frames, including the one being written; checked against
    // TLS_TCP_CLIENT_SEND_QUEUE_LIMIT.
    size_t out_bytes = 0;
    bool writing = false;
    bool reading = false;
    // Reading stopped because the owner's queue is over its limit; resume clears it.
    bool paused = false;
    // True once the handshake has succeeded; until then enqueue only queues.
    bool connected = false;
    // Once set, every pending handler returns without acting, and fail and close_by_owner do
    // nothing.
    bool closed = false;
    // The first failure found by verify; the handshake handler reports it as the failure kind,
    // with verify_text.
    int verify_failure = TLS_TCP_CLIENT_FAILURE_NONE;
    std::string verify_text;

    void close_socket()
    {
        asio::error_code ignored;
        // Closing makes pending socket operations complete with an error; their handlers then see
        // closed or a cancelled timer and return.
        stream.lowest_layer().close(ignored);
        op_timer.cancel();
        frame_timer.cancel();
        write_timer.cancel();
        frame_timer_armed = false;
    }

    // The connection ends on our side: printed, the owner told.
    void fail(int failure, const std::string &text)
    {
        // Only the first failure counts; later errors from handlers still in flight are ignored.
        if (closed)
            return;
        closed = true;
        const auto keep = shared_from_this(); // current may hold the last other reference
        print_line(text);
        close_socket();
        // Frames not yet written are dropped; the owner learns only that the connection ended.
        out_queue.clear();
        // Only the live connection is cleared; one already replaced by a newer connect is not in
        // current.
        if (core->current.get() == this)
            core->current.reset(); // may free *this once the caller's handler returns
        Event e;
        e.kind = Event::STATE;
        // Carries this connection's generation, so the owner ignores the event if it has since
        // closed or reconnected.
        e.generation = generation;
        e.state = TLS_TCP_CLIENT_DISCONNECTED;
        e.failure = failure;
        e.text = text;
        (void)core->post_event(std::move(e));
    }

    // The owner closed: it already knows, nothing is reported.
    void close_by_owner()
    {
        // Nothing is posted: close and delete have already set the owner's state themselves.
        if (closed)
            return;
        closed = true;
        frame_timer.cancel();
        write_timer.cancel();
        // Before the handshake there is no TLS session to end, and a TLS shutdown cannot start
        // while a write is still in flight on the stream, so the socket is closed at once.
        if (!connected || writing) {
            close_socket();
            return;
        }
        // Say goodbye at the TLS level, for a short while at most.
        asio::error_code ignored;
        // Cancels the pending read so its handler runs, sees closed and returns, which leaves the
        // stream free for the shutdown.
        stream.lowest_layer().cancel(ignored);
        auto self = shared_from_this();
        // The shutdown waits for the peer's close_notify, and the timer ends the wait after
        // shutdown_ms. Whichever comes first closes the socket, which also aborts the other.
        const uint64_t seq = ++op_seq;
        op_timer.expires_after(std::chrono::milliseconds(timeouts.shutdown_ms));
        op_timer.async_wait([self, seq](const asio::error_code &ec) {
            if (!ec && seq == self->op_seq)
                self->close_socket();
        });
        stream.async_shutdown([self](const asio::error_code &) { self->close_socket(); });
    }

    void arm_op_timer(uint32_t ms)
    {
        // The handler holds a shared reference, so the connection lives until the timer has fired
        // or been cancelled.
        auto self = shared_from_this();
        const uint64_t seq = ++op_seq;
        op_timed_out = false;
        op_timer.expires_after(std::chrono::milliseconds(ms));
        op_timer.async_wait([self, seq](const asio::error_code &ec) {
            if (ec || seq != self->op_seq || self->closed)
                return;
            self->op_timed_out = true;
            asio::error_code ignored;
            // closed stays false here: the completion handler, not the timer, decides whether to
            // try the next address or to fail.
            self->stream.lowest_layer().close(ignored); // ends the pending operation
        });
    }

    void disarm_op_timer()
    {
        // Bumped before cancel: if the timer has already expired and its handler is queued, cancel
        // cannot stop it, but the changed counter makes it return.
        ++op_seq;
        op_timer.cancel();
    }

    void start()
    {
        asio::error_code ec;
        tcp::resolver resolver(core->io);
        // Resolution runs synchronously and blocks the worker thread; stop_worker's detach path
        // covers a worker stuck here. numeric_service applies because connect always sets the port
        // as decimal text.
        endpoints = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
        if (closed)
            return;
        if (ec) {
            fail(TLS_TCP_CLIENT_FAILURE_RESOLVE, "Resolve failed: " + ec.message());
            return;
        }
        next = endpoints.begin();
        // This is the text reported if the result holds no address at all.
        last_connect_error = "no address";
        connect_next();
    }

    void connect_next()
    {
        if (closed)
            return;
        if (next == endpoints.end()) {
            fail(TLS_TCP_CLIENT_FAILURE_CONNECT, "Connect failed: " + last_connect_error);
            return;
        }
        asio::error_code ignored;
        // Drops the previous attempt's socket; async_connect opens a fresh one for the endpoint's
        // family.
        stream.lowest_layer().close(ignored);
        const tcp::endpoint endpoint = next->endpoint();
        ++next;
        // Each address gets the full connect_ms, so a host with three unanswering addresses takes
        // up to three times connect_ms before failing.
        arm_op_timer(timeouts.connect_ms);
        auto self = shared_from_this();
        stream.lowest_layer().async_connect(endpoint, [self](const asio::error_code &ec) {
            self->disarm_op_timer();
            if (self->closed)
                return;
            if (ec) {
                // A timed-out attempt would otherwise report the error caused by the timer's
                // close, so the text names the timeout instead.
                self->last_connect_error = self->op_timed_out ? "Connection timed out" : ec.message();
                self->connect_next();
                return;
            }
            self->tune_socket();
            self->handshake();
        });
    }

    void tune_socket()
    {
        asio::error_code ignored;
        tcp::socket &s = stream.next_layer();
        // Turns off Nagle's algorithm so small control frames go out without waiting for more
        // data.
        s.set_option(tcp::no_delay(true), ignored);
        s.set_option(asio::socket_base::keep_alive(true), ignored);
        // The keepalive details and TCP_USER_TIMEOUT are set on the native descriptor; each
        // failure is ignored and leaves the system default in place.
        const int fd = s.native_handle();
        const int idle = KEEPALIVE_IDLE_SECS, interval = KEEPALIVE_INTERVAL_SECS, probes = KEEPALIVE_PROBES;
        const unsigned user_timeout = USER_TIMEOUT_MS;
        (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
        (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
        (void)setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
    }

    // Every certificate of the chain must verify against the trusted CAs;
    // the server's own (depth 0) must also carry the pinned key when one is
    // set.
    bool verify(bool preverified, asio::ssl::verify_context &vc)
    {
        // OpenSSL calls this once for each certificate of the chain, from the top of the chain
        // down to the server's own at depth 0; returning false ends the handshake.
        X509_STORE_CTX *store = vc.native_handle();
        const int depth = X509_STORE_CTX_get_error_depth(store);
        // preverified is not consulted in this mode, so a self-signed server certificate passes
        // when its key matches the pin.
        if (key_only) {
            // No CA vouches for this server: its own key must be the one the
            // user trusts, and nothing else counts.
            if (depth != 0)
                return true;
            // key_only with no pin leaves nothing to trust, so the handshake fails with a PIN
            // failure.
            if (pin.empty()) {
                verify_failure = TLS_TCP_CLIENT_FAILURE_PIN;
                verify_text = "no trusted key for the server";
                return false;
            }
        } else if (!preverified) {
            if (verify_failure == TLS_TCP_CLIENT_FAILURE_NONE) {
                verify_failure = TLS_TCP_CLIENT_FAILURE_CERTIFICATE;
                verify_text = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
            }
            return false;
        }
        // Pins apply only to the server's own certificate; CA certificates, and every certificate
        // when no pin is set, pass once preverified.
        if (depth != 0 || pin.empty())
            return true;
        // The pin must be exactly what pin_of makes, so this is a plain string comparison: case
        // and the sha256// prefix must agree.
        const std::string identity = pin_of(X509_STORE_CTX_get_current_cert(store));
        if (identity.empty()) {
            std::fputs("get_x509_fingerprint failed...\n", stdout);
            std::fflush(stdout);
            verify_failure = TLS_TCP_CLIENT_FAILURE_PIN;
            verify_text = "no identity for the server certificate";
            return false;
        }
        if (identity != pin) {
            verify_failure = TLS_TCP_CLIENT_FAILURE_PIN;
            verify_text = "the server key is not the pinned one";
            return false;
        }
        return true;
    }

    void handshake()
    {
        asio::error_code ec;
        // Set on this stream's SSL object as well as on the context, together with a callback that
        // records why a certificate was refused. The callback holds a raw this, which is valid
        // because the stream that calls it is a member.
        stream.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert, ec);
        if (!ec)
            stream.set_verify_callback(
                [this](bool preverified, asio::ssl::verify_context &vc) { return verify(preverified, vc); }, ec);
        if (ec) {
            fail(TLS_TCP_CLIENT_FAILURE_HANDSHAKE, "Handshake failed: " + ec.message());
            return;
        }
        // Name the server for hosts that serve several (not for literal addresses).
        asio::error_code not_address;
        (void)asio::ip::make_address(host, not_address);
        // make_address sets no error for a literal address, so only real host names go into the
        // server_name extension, which does not allow literal addresses.
        if (not_address)
            (void)SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
        // The handshake gets its own handshake_ms, separate from the time spent connecting.
        arm_op_timer(timeouts.handshake_ms);
        auto self = shared_from_this();
        stream.async_handshake(asio::ssl::stream_base::client, [self](const asio::error_code &ec) {
            self->disarm_op_timer();
            if (self->closed)
                return;
            if (ec) {
                // Example: a pin mismatch gives OpenSSL's error text followed by " (the server key
                // is not the pinned one)", with TLS_TCP_CLIENT_FAILURE_PIN as the failure kind.
                std::string text = self->op_timed_out ? std::string("Handshake timed out") : ec.message();
                if (!self->verify_text.empty())
                    text += " (" + self->verify_text + ")";
                // A timeout outranks any verify result, and a verify result outranks the generic
                // handshake failure.
                const int failure = self->op_timed_out ? TLS_TCP_CLIENT_FAILURE_TIMEOUT
                                    : self->verify_failure != TLS_TCP_CLIENT_FAILURE_NONE
                                        ? self->verify_failure
                                        : TLS_TCP_CLIENT_FAILURE_HANDSHAKE;
                self->fail(failure, "Handshake failed: " + text);
                return;
            }
            // CONNECTED is posted before the first read, so in the owner's queue it comes before
            // every message; process delivers messages only once its state is CONNECTED.
            self->connected = true;
            Event e;
            e.generation = self->generation;
            e.state = TLS_TCP_CLIENT_CONNECTED;
            (void)self->core->post_event(std::move(e));
            self->read_next();
            // Writing starts only after the handshake, so frames queued while connecting are sent
            // now.
            if (!self->out_queue.empty())
                self->write_next();
        });
    }

    void arm_frame_timer()
    {
        // Armed once for each stretch of incomplete data, not on every read: a peer that trickles
        // one frame over longer than frame_ms ends the connection even though bytes keep arriving.
        if (frame_timer_armed)
            return;
        frame_timer_armed = true;
        auto self = shared_from_this();
        const uint64_t seq = ++frame_seq;
        frame_timer.expires_after(std::chrono::milliseconds(timeouts.frame_ms));
        frame_timer.async_wait([self, seq](const asio::error_code &ec) {
            if (ec || seq != self->frame_seq || self->closed)
                return;
            self->fail(TLS_TCP_CLIENT_FAILURE_TIMEOUT, "Read timed out: a frame stayed incomplete for " +
                                                           std::to_string(self->timeouts.frame_ms) + " ms.");
        });
    }

    void disarm_frame_timer()
    {
        if (!frame_timer_armed)
            return;
        frame_timer_armed = false;
        // Bumped so that an expiry already queued does nothing.
        ++frame_seq;
        frame_timer.cancel();
    }

    // Called by ddm_frame_reader_feed for each complete frame, possibly several times for one
    // chunk; user is the Connection that received passes in.
    static bool on_frame(void *user, uint32_t type, const uint8_t *payload, size_t length)
    {
        auto *self = static_cast<Connection *>(user);
        Event e;
        e.kind = Event::MESSAGE;
        e.generation = self->generation;
        e.type = type;
        try {
            // Copied, because the event outlives this call.
            e.payload.assign(payload, payload + length);
        } catch (const std::bad_alloc &) {
            self->fail(TLS_TCP_CLIENT_FAILURE_READ, "Read failed: no memory for a frame.");
            // fail has set closed, so received returns right after the feed.
            return false;
        }
        // Pausing does not stop the frames left in this chunk; it only keeps read_next from
        // starting another read.
        if (self->core->post_event(std::move(e)))
            self->paused = true;
        return true;
    }

    void read_next()
    {
        // At most one read is pending. A call made while a read runs, while paused or after close
        // does nothing.
        if (closed || paused || reading)
            return;
        reading = true;
        auto self = shared_from_this();
        stream.async_read_some(asio::buffer(read_buffer), [self](const asio::error_code &ec, size_t n) {
            self->reading = false;
            if (self->closed)
                return;
            if (ec) {
                // End of stream counts as the peer closing whether or not its TLS close_notify
                // arrived; stream_truncated is the case without it.
                if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
                    self->fail(TLS_TCP_CLIENT_FAILURE_PEER_CLOSED, "Connection closed by peer.");
                else
                    self->fail(TLS_TCP_CLIENT_FAILURE_READ, "Read failed: " + ec.message());
                return;
            }
            self->received(n);
        });
    }

    void received(size_t n)
    {
        // The reader may call on_frame several times here, and on_frame may end the connection, so
        // closed is checked before the result.
        const aud_error_t err = ddm_frame_reader_feed(&reader, read_buffer.data(), n, on_frame, this);
        if (closed)
            return;
        // The reader keeps the offending sync value in bad_sync and the offending length in
        // bad_length for these texts.
        if (err == AUD_ERR_INVALIDDATA) {
            fail(TLS_TCP_CLIENT_FAILURE_BAD_SYNC, "Bad Sync String (expected=" + std::to_string(DDM_FRAME_SYNC_SERVER) +
                                                      ", received=" + std::to_string(reader.bad_sync) + ").");
            return;
        }
        if (err == AUD_ERR_MSGSIZE) {
            fail(TLS_TCP_CLIENT_FAILURE_FRAME_TOO_LONG, "Frame too long (length=" + std::to_string(reader.bad_length) +
                                                            ", limit=" + std::to_string(DDM_FRAME_MAX_LENGTH) + ").");
            return;
        }
        // Any other reader error is reported as a memory failure.
        if (err != AUD_SUCCESS) {
            fail(TLS_TCP_CLIENT_FAILURE_READ, "Read failed: no memory for a frame.");
            return;
        }
        if (paused)
            disarm_frame_timer(); // our own wait is not the peer's delay
        else if (ddm_frame_reader_mid_frame(&reader))
            arm_frame_timer();
        else
            disarm_frame_timer();
        // read_next does nothing while paused, so a paused connection waits here for resume.
        read_next();
    }

    void resume()
    {
        if (closed || !paused)
            return;
        paused = false;
        // received disarmed the frame timer when reading paused, so an incomplete frame gets a
        // fresh frame_ms from now.
        if (ddm_frame_reader_mid_frame(&reader))
            arm_frame_timer();
        read_next();
    }

    void enqueue(std::vector<uint8_t> &&frame)
    {
        if (closed)
            return;
        // Counted before the check: a frame that takes the total over the limit ends the
        // connection and is not queued.
        out_bytes += frame.size();
        if (out_bytes > TLS_TCP_CLIENT_SEND_QUEUE_LIMIT) {
            fail(TLS_TCP_CLIENT_FAILURE_SEND_QUEUE_FULL, "Write failed: the server takes no data.");
            return;
        }
        out_queue.push_back(std::move(frame));
        // Before the handshake frames only wait; handshake completion starts writing them.
        if (connected && !writing)
            write_next();
    }

    void write_next()
    {
        // One frame is written at a time, straight from the front of the queue; it stays there
        // until the write completes, so its buffer remains valid.
        writing = true;
        auto self = shared_from_this();
        const uint64_t seq = ++write_seq;
        // write_ms limits each frame's write on its own, not the whole queue.
        write_timer.expires_after(std::chrono::milliseconds(timeouts.write_ms));
        write_timer.async_wait([self, seq](const asio::error_code &ec) {
            if (ec || seq != self->write_seq || self->closed)
                return;
            self->fail(TLS_TCP_CLIENT_FAILURE_TIMEOUT, "Write timed out.");
        });
        asio::async_write(stream, asio::buffer(out_queue.front()), [self](const asio::error_code &ec, size_t) {
            self->writing = false;
            // Bumped along with the cancel so that a timer expiry already queued is ignored.
            ++self->write_seq;
            self->write_timer.cancel();
            if (self->closed)
                return;
            if (ec) {
                self->fail(TLS_TCP_CLIENT_FAILURE_WRITE, "Write failed: " + ec.message());
                return;
            }
            self->out_bytes -= self->out_queue.front().size();
            self->out_queue.pop_front();
            // Each completed write starts the next, so the queue drains in order.
            if (!self->out_queue.empty())
                self->write_next();
        });
    }
};

// The worker holds its own reference to Core, so it can run on after its client was deleted, as
// stop_worker's detach path needs.
void worker_main(std::shared_ptr<Core> core)
{
    for (;;) {
        try {
            // io.run() rethrows an exception that escapes a handler. The loop prints it and runs
            // again, and it breaks only when run returns normally, after the work guard is reset
            // or the context is stopped.
            core->io.run();
            break;
        } catch (const std::exception &e) {
            print_line(std::string("tls_tcp_client worker: ") + e.what());
        }
    }
    core->exited.set_value();
}

} // namespace

// Lives on the owner's thread. state goes from CREATED to READY once a CA certificate is set, to
// CONNECTING on connect, to CONNECTED when process sees the handshake event, and back to READY on
// close or failure.
struct tls_tcp_client_t {
    std::shared_ptr<Core> core;
    std::thread worker;
    std::future<void> worker_exited;
    int state = TLS_TCP_CLIENT_STATE_CREATED;
    // Bumped by connect, close and delete; process drops every event whose generation differs.
    uint64_t generation = 0;
    // The context each new Connection is given; a rebuild replaces it here without touching
    // connections already made.
    std::shared_ptr<asio::ssl::context> ssl;
    std::string ca_pem;
    std::string ca_file;
    // Set when the CA file changes; connect rebuilds the context first while it is set.
    bool context_stale = false;
    std::string pin;
    bool key_only = false;
    // Copied into each Connection at connect, so later changes reach the next connect only.
    tls_tcp_client_timeouts_t timeouts = tls_tcp_client_default_timeouts();
    tls_tcp_client_state_fn state_fn = nullptr;
    tls_tcp_client_message_fn message_fn = nullptr;
    void *owner = nullptr;
    int failure = TLS_TCP_CLIENT_FAILURE_NONE;
    std::string failure_text;
    // The run loop watching wake_rx, or null.
    aud_runloop_t *watched = nullptr;
    bool *deleted = nullptr; // set while process runs callbacks
};

namespace {

// Builds the TLS context from the PEM text and the CA files.
aud_error_t build_context(tls_tcp_client_t *c)
{
    try {
        // TLS 1.2 is the lowest version accepted.
        auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1) {
            print_line("Failed to initialise tls_tcp_client: " + openssl_error_text());
            return AUD_ERR_FAULT;
        }
        ctx->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
        std::string why;
        if (!add_pem_certificates(ctx->native_handle(), c->ca_pem, &why)) {
            print_line("Failed to initialise tls_tcp_client: " + why);
            return AUD_ERR_FAULT;
        }
        const char *env = std::getenv(TLS_TCP_CLIENT_CA_ENV);
        // Up to two CA files are loaded: the one set by tls_tcp_client_set_ca_file, then the one
        // named by the environment variable; empty names are skipped.
        const std::string files[2] = {c->ca_file, env ? env : ""};
        for (const std::string &file : files) {
            if (file.empty())
                continue;
            // A file that fails to load is printed and skipped; the context is still built from
            // everything else.
            if (SSL_CTX_load_verify_locations(ctx->native_handle(), file.c_str(), nullptr) != 1)
                print_line("Failed to initialise tls_tcp_client: CA file " + file + ": " + openssl_error_text());
        }
        // On every earlier return c->ssl keeps the previous context, or none.
        c->ssl = std::move(ctx);
        c->context_stale = false;
        return AUD_SUCCESS;
    } catch (const std::bad_alloc &) {
        return AUD_ERR_NOMEMORY;
    } catch (const std::exception &e) {
        print_line(std::string("Failed to initialise tls_tcp_client: ") + e.what());
        return AUD_ERR_FAULT;
    }
}

// The run loop calls this when wake_rx is readable, so the client's callbacks run on the loop's
// thread.
void wake_ready(aud_socket_t, aud_watch_kind_t, void *user)
{
    (void)tls_tcp_client_process(static_cast<tls_tcp_client_t *>(user));
}

aud_error_t open_wake_sockets(Core *core)
{
    aud_sockaddr_t loopback{};
    // Port 0 lets the system choose; the chosen address is read back below for the sender.
    aud_error_t err = aud_sockaddr_from_ipv4(&loopback, INADDR_LOOPBACK, 0);
    if (err == AUD_SUCCESS)
        err = aud_socket_udp_new(&core->wake_rx);
    if (err == AUD_SUCCESS)
        err = aud_socket_bind(core->wake_rx, &loopback);
    if (err == AUD_SUCCESS)
        err = aud_socket_set_nonblocking(core->wake_rx, true);
    aud_sockaddr_t bound{};
    if (err == AUD_SUCCESS)
        err = aud_socket_get_local_address(core->wake_rx, &bound);
    // The sender is connected to the receiver's bound address, so post_event needs no destination.
    if (err == AUD_SUCCESS)
        err = aud_socket_udp_connect_new(&core->wake_tx, &bound);
    // Non-blocking so that post_event never stalls the worker on a full buffer.
    if (err == AUD_SUCCESS)
        err = aud_socket_set_nonblocking(core->wake_tx, true);
    // On failure, the sockets opened so far are closed by Core's destructor when the client record
    // is dropped.
    return err;
}

// Stops the worker within the time-out, or leaves it to end by itself.
void stop_worker(tls_tcp_client_t *c)
{
    if (!c->worker.joinable())
        return;
    // A raw pointer: a handler left in a stopped context must not keep the
    // context's owner alive.
    Core *core = c->core.get();
    // The posted work closes the live connection with a TLS goodbye and releases the work guard,
    // so run returns once that shutdown, bounded by shutdown_ms, and other pending handlers are
    // done.
    asio::post(core->io, [core] {
        if (core->current)
            core->current->close_by_owner();
        core->current.reset();
        core->work.reset();
    });
    // If the worker has not ended by itself, stop() abandons pending handlers and the worker gets
    // one more second.
    if (c->worker_exited.wait_for(std::chrono::seconds(TLS_TCP_CLIENT_STOP_TIMEOUT_SECS)) != std::future_status::ready) {
        core->io.stop();
        if (c->worker_exited.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
            // Blocked in name resolution: it keeps its own reference to the
            // shared parts and ends when the resolver returns.
            c->worker.detach();
            return;
        }
    }
    c->worker.join();
}

} // namespace

aud_error_t tls_tcp_client_new(tls_tcp_client_t **out)
{
    if (!out)
        return AUD_ERR_INVALIDPARAMETER;
    try {
        // Owned by a unique_ptr until the end, so any early return or exception frees the record
        // and Core.
        auto c = std::make_unique<tls_tcp_client_t>();
        c->core = std::make_shared<Core>();
        // No thread exists yet at this point, so nothing has to be joined.
        if (open_wake_sockets(c->core.get()) != AUD_SUCCESS)
            return AUD_ERR_FAULT;
        // Taken before the thread starts, so stop_worker can always wait on it.
        c->worker_exited = c->core->exited.get_future();
        c->worker = std::thread(worker_main, c->core);
        *out = c.release();
        return AUD_SUCCESS;
    } catch (const std::bad_alloc &) {
        return AUD_ERR_NOMEMORY;
    } catch (const std::exception &) {
        return AUD_ERR_FAULT; // no thread
    }
}

void tls_tcp_client_delete(tls_tcp_client_t *c)
{
    if (!c)
        return;
    // Tells a process call that is running this client's callbacks that the record is going away,
    // so it stops touching it.
    if (c->deleted)
        *c->deleted = true;
    (void)tls_tcp_client_unwatch(c);
    // Bumped so that no event of the current connection can match.
    c->generation++;
    stop_worker(c);
    delete c;
}

aud_error_t tls_tcp_client_set_ca_certificate(tls_tcp_client_t *c, const char *pem)
{
    if (!c)
        return AUD_ERR_INVALIDPARAMETER;
    // The CA text cannot change under a connection in progress; the owner must close first.
    if (c->state == TLS_TCP_CLIENT_STATE_CONNECTING || c->state == TLS_TCP_CLIENT_STATE_CONNECTED)
        return AUD_ERR_INVALIDSTATE;
    try {
        // Stored before the build, so even after a failed build the new text is used by the next
        // rebuild.
        c->ca_pem = pem ? pem : "";
    } catch (const std::bad_alloc &) {
        return AUD_ERR_NOMEMORY;
    }
    const aud_error_t err = build_context(c);
    if (err != AUD_SUCCESS)
        return err;
    // Only a successful build makes the client READY, the state connect requires.
    c->state = TLS_TCP_CLIENT_STATE_READY;
    return AUD_SUCCESS;
}

aud_error_t tls_tcp_client_set_ca_file(tls_tcp_client_t *c, const char *path)
{
    if (!c)
        return AUD_ERR_INVALIDPARAMETER;
    try {
        c->ca_file = path ? path : "";
    } catch (const std::bad_alloc &) {
        return AUD_ERR_NOMEMORY;
    }
    // Outside READY the rebuild waits: connect rebuilds a stale context before use, and
    // set_ca_certificate rebuilds it anyway.
    c->context_stale = true;
    if (c->state == TLS_TCP_CLIENT_STATE_READY)
        return build_context(c);
    return AUD_SUCCESS;
}

aud_error_t tls_tcp_client_set_pinned_public_key(tls_tcp_client_t *c, const char *pin)
{
    if (!c)
        return AUD_ERR_INVALIDPARAMETER;
    try {
        // Compared as an exact string with pin_of's text for the server's depth-0 certificate;
        // empty turns pinning off unless key_only is set. Takes effect at the next connect.
        c->pin = pin ? pin : "";
    } catch (const std::bad_alloc &) {
        print_line("Failed to set pinned public key for tls_tcp_client: out of memory");
        return AUD_ERR_FAULT;
    }
    return AUD_SUCCESS;
}

aud_error_t tls_tcp_client_set_key_only(tls_tcp_client_t *c, bool key_only)
{
    if (!c)
        return AUD_ERR_INVALIDPARAMETER;
    c->key_only = key_only;
    return AUD_SUCCESS;
}

aud_error_t tls_tcp_client_connect(tls_tcp_client_t *c, const char *host, uint16_t port)
{
    if (!c || !host || !host[0])
        return AUD_ERR_INVALIDPARAMETER;
    // Only from READY: a second connect needs a close first, and a client without a CA certificate
    // cannot connect.
    if (c->state != TLS_TCP_CLIENT_STATE_READY)
        return AUD_ERR_INVALIDSTATE;
    if (c->context_stale) {
        const aud_error_t err = build_context(c);
        if (err != AUD_SUCCESS)
            return err;
    }
    try {
        // The new generation makes process ignore everything still queued from earlier
        // connections.
        const uint64_t generation = ++c->generation;
        auto conn = std::make_shared<Connection>(c->core.get(), generation, c->ssl);
        conn->host = host;
        // The port becomes decimal text for the resolver's numeric_service.
        conn->port = std::to_string(port);
        conn->pin = c->pin;
        conn->key_only = c->key_only;
        conn->timeouts = c->timeouts;
        c->state = TLS_TCP_CLIENT_STATE_CONNECTING;
        c->failure = TLS_TCP_CLIENT_FAILURE_NONE;
        c->failure_text.clear();
        // The CONNECTING callback fires from process, not inside this call.
        Event e;
        e.generation = generation;
        e.state = TLS_TCP_CLIENT_CONNECTING;
        (void)c->core->post_event(std::move(e));
        Core *core = c->core.get();
        // Runs on the worker: any connection still in current is closed without a report before
        // the new one starts resolving.
        asio::post(core->io, [core, conn] {
            if (core->current)
                core->current->close_by_owner();
            core->current = conn;
            conn->start();
        });
        return AUD_SUCCESS;
    } catch (const std::bad_alloc &) {
        // Back to READY so the owner may try again; the bumped generation does no harm.
        c->state = TLS_TCP_CLIENT_STATE_READY;
        return AUD_ERR_NOMEMORY;
    } catch (const std::exception &e) {
        print_line(std::string("Connect failed: ") + e.what());
        c->state = TLS_TCP_CLIENT_STATE_READY;
        return AUD_ERR_FAULT;
    }
}

aud_error_t tls_tcp_client_send(tls_tcp_client_t *c, uint32_t type, const void *payload, size_t length)
{
    if (!c || (!payload && length))
        return AUD_ERR_INVALIDPARAMETER;
    // Sending needs the owner-side CONNECTED state, which process sets when it sees the handshake
    // event.
    if (c->state != TLS_TCP_CLIENT_STATE_CONNECTED)
        return AUD_ERR_NOTCONN;
    try {
        std::vector<uint8_t> frame;
        // Encoded on the owner's thread; the worker only queues the bytes.
        const aud_error_t err = ddm_frame_encode(DDM_FRAME_SYNC_CLIENT, type, payload, length, &frame);
        if (err != AUD_SUCCESS)
            return err;
        Core *core = c->core.get();
        const uint64_t generation = c->generation;
        // The generation check drops a frame whose connection was closed or replaced before the
        // worker reached it.
        asio::post(core->io, [core, generation, frame = std::move(frame)]() mutable {
            if (core->current && core->current->generation == generation)
                core->current->enqueue(std::move(frame));
        });
        // Success only means the frame was handed to the worker; a later write failure shows up as
        // a disconnect.
        return AUD_SUCCESS;
    } catch (const std::bad_alloc &) {
        return AUD_ERR_NOMEMORY;
    }
}

aud_error_t tls_tcp_client_close(tls_tcp_client_t *c)
{
    if (!c)
        return AUD_ERR_INVALIDPARAMETER;
    // Closing a client that is neither connecting nor connected does nothing and succeeds.
    if (c->state != TLS_TCP_CLIENT_STATE_CONNECTING && c->state != TLS_TCP_CLIENT_STATE_CONNECTED)
        return AUD_SUCCESS;
    // The old generation goes along with the posted work, and the increment makes process drop
    // that connection's events still queued.
    const uint64_t closing = c->generation++;
    Core *core = c->core.get();
    try {
        asio::post(core->io, [core, closing] {
            // A connection already replaced by a newer connect is left alone.
            if (core->current && core->current->generation == closing) {
                core->current->close_by_owner();
                core->current.reset();
            }
        });
    } catch (const std::exception &) {
        // The worker is gone with it; nothing left to close.
    }
    c->state = TLS_TCP_CLIENT_STATE_READY;
    c->failure = TLS_TCP_CLIENT_FAILURE_NONE;
    c->failure_text.clear();
    // The state callback runs inside this call, with the failure cleared, because no DISCONNECTED
    // event for this connection will pass process's generation check.
    if (c->state_fn)
        c->state_fn(c, TLS_TCP_CLIENT_DISCONNECTED, c->owner);
    return AUD_SUCCESS;
}

aud_error_t tls_tcp_client_set_state_callback(tls_tcp_client_t *c, tls_tcp_client_state_fn fn)
{
    if (!c)
        return AUD_ERR_INVALIDPARAMETER;
    c->state_fn = fn;
    return AUD_SUCCESS;
}

aud_error_t tls_tcp_client_set_message_callback(tls_tcp_client_t *c, tls_tcp_client_message_fn fn)
{
    if (!c)
        return AUD_ERR_INVALIDPARAMETER;
    c->message_fn = fn;
    return AUD_SUCCESS;
}

aud_error_t tls_tcp_client_set_owner(tls_tcp_client_t *c, void *owner)
{
    if (!c)
        return AUD_ERR_INVALIDPARAMETER;
    c->owner = owner;
    return AUD_SUCCESS;
}

aud_socket_t tls_tcp_client_get_wakeup_socket(const tls_tcp_client_t *c)
{
    // For owners with their own loop: poll this socket for reading and call process when it is
    // ready.
    return c ? c->core->wake_rx : AUD_SOCKET_INVALID;
}

aud_error_t tls_tcp_client_watch(tls_tcp_client_t *c, aud_runloop_t *loop)
{
    if (!c || !loop)
        return AUD_ERR_INVALIDPARAMETER;
    // One run loop at a time; unwatch first to move to another.
    if (c->watched)
        return AUD_ERR_ALREADY;
    const aud_error_t err = aud_runloop_watch(loop, c->core->wake_rx, AUD_WATCH_READ, wake_ready, c, AUD_WATCH_ADD);
    if (err == AUD_SUCCESS)
        c->watched = loop;
    return err;
}

aud_error_t tls_tcp_client_unwatch(tls_tcp_client_t *c)
{
    if (!c)
        return AUD_ERR_INVALIDPARAMETER;
    if (!c->watched)
        return AUD_SUCCESS;
    const aud_error_t err =
        aud_runloop_watch(c->watched, c->core->wake_rx, AUD_WATCH_READ, nullptr, nullptr, AUD_WATCH_REMOVE);
    // Cleared even when removal reports an error.
    c->watched = nullptr;
    return err;
}

aud_error_t tls_tcp_client_process(tls_tcp_client_t *c)
{
    if (!c)
        return AUD_ERR_INVALIDPARAMETER;
    Core *core = c->core.get();
    uint8_t drain[64];
    size_t received = 0;
    // Wake datagrams are drained before the queue is taken. A wake-up sent after the swap stays
    // unread and triggers another call, so no event is left waiting without one.
    while (aud_socket_recv(core->wake_rx, drain, sizeof drain, &received) == AUD_SUCCESS) {
    }
    std::vector<Event> events;
    bool resume = false;
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        // The lock covers only the swap; callbacks run without it, so the worker can keep posting.
        events.swap(core->events);
        core->queued_bytes = 0;
        // The queue is now empty, so a paused worker may read again.
        resume = core->reading_paused;
        core->reading_paused = false;
    }
    // A failing post means the worker is gone, and there is nothing to resume.
    if (resume) {
        try {
            asio::post(core->io, [core] {
                if (core->current)
                    core->current->resume();
            });
        } catch (const std::exception &) {
        }
    }
    // c->deleted points here while callbacks run. A callback that deletes the client sets it, and
    // the loop then stops without touching c again.
    bool deleted = false;
    // A process call made from inside a callback saves the outer flag and restores it at the end.
    bool *outer = c->deleted;
    c->deleted = &deleted;
    for (Event &e : events) {
        if (e.generation != c->generation)
            continue; // an earlier connection's
        if (e.kind == Event::MESSAGE) {
            // Messages are delivered only while the owner state is CONNECTED; a message that
            // follows a failure event in the same batch is dropped.
            if (c->state == TLS_TCP_CLIENT_STATE_CONNECTED && c->message_fn)
                c->message_fn(c, e.type, e.payload.data(), e.payload.size(), c->owner);
        } else if (e.state == TLS_TCP_CLIENT_CONNECTING) {
            if (c->state == TLS_TCP_CLIENT_STATE_CONNECTING && c->state_fn)
                c->state_fn(c, TLS_TCP_CLIENT_CONNECTING, c->owner);
        } else if (e.state == TLS_TCP_CLIENT_CONNECTED) {
            // The handshake event moves CONNECTING to CONNECTED.
            if (c->state == TLS_TCP_CLIENT_STATE_CONNECTING) {
                c->state = TLS_TCP_CLIENT_STATE_CONNECTED;
                if (c->state_fn)
                    c->state_fn(c, TLS_TCP_CLIENT_CONNECTED, c->owner);
            }
        } else if (c->state == TLS_TCP_CLIENT_STATE_CONNECTING || c->state == TLS_TCP_CLIENT_STATE_CONNECTED) {
            // Any other state event is a failure: the client returns to READY and keeps the
            // failure kind and text for the getters.
            c->state = TLS_TCP_CLIENT_STATE_READY;
            c->failure = e.failure;
            c->failure_text = std::move(e.text);
            if (c->state_fn)
                c->state_fn(c, TLS_TCP_CLIENT_DISCONNECTED, c->owner);
        }
        if (deleted)
            break;
    }
    // c has been freed at this point; only the outer caller's flag may still be touched.
    if (deleted) {
        if (outer)
            *outer = true; // an outer process call of the same client is inside a callback too
        return AUD_SUCCESS;
    }
    c->deleted = outer;
    return AUD_SUCCESS;
}

tls_tcp_client_timeouts_t tls_tcp_client_default_timeouts()
{
    // Values are in milliseconds, in the field order of tls_tcp_client_timeouts_t.
    return tls_tcp_client_timeouts_t{10000, 10000, 30000, 30000, 2000};
}

aud_error_t tls_tcp_client_set_timeouts(tls_tcp_client_t *c, const tls_tcp_client_timeouts_t *t)
{
    // A zero for any time-out is rejected. The values are copied into each Connection at connect,
    // so a connection already running keeps its own.
    if (!c || !t || !t->connect_ms || !t->handshake_ms || !t->frame_ms || !t->write_ms || !t->shutdown_ms)
        return AUD_ERR_INVALIDPARAMETER;
    c->timeouts = *t;
    return AUD_SUCCESS;
}

size_t tls_tcp_client_pending_events(const tls_tcp_client_t *c)
{
    if (!c)
        return 0;
    std::lock_guard<std::mutex> lock(c->core->mutex);
    // Counts events posted but not yet taken by process; the lock is needed because the worker
    // appends concurrently.
    return c->core->events.size();
}

int tls_tcp_client_get_state(const tls_tcp_client_t *c)
{
    return c ? c->state : TLS_TCP_CLIENT_STATE_CREATED;
}

int tls_tcp_client_get_last_failure(const tls_tcp_client_t *c)
{
    return c ? c->failure : TLS_TCP_CLIENT_FAILURE_NONE;
}

const char *tls_tcp_client_get_last_failure_text(const tls_tcp_client_t *c)
{
    // The pointer stays valid until failure_text next changes, at connect, close or a failure
    // event in process.
    return c ? c->failure_text.c_str() : "";
}

aud_error_t tls_tcp_client_pin_of_pem(const char *pem, char *out, size_t size)
{
    if (!pem || !out || size < PIN_TEXT_SIZE)
        return AUD_ERR_INVALIDPARAMETER;
    // -1 makes the BIO read the text up to its NUL.
    BIO *bio = BIO_new_mem_buf(pem, -1);
    if (!bio)
        return AUD_ERR_NOMEMORY;
    // Only the first certificate of the text is used.
    X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    // Clears errors left by the read, such as when the text held no certificate.
    ERR_clear_error();
    if (!cert)
        return AUD_ERR_INVALIDDATA;
    const std::string pin = pin_of(cert);
    X509_free(cert);
    if (pin.empty())
        return AUD_ERR_FAULT;
    // size is at least PIN_TEXT_SIZE and the pin is always 52 characters, so the text is never
    // cut.
    std::snprintf(out, size, "%s", pin.c_str());
    return AUD_SUCCESS;
}
