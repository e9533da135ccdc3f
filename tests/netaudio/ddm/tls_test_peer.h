// A TLS server on 127.0.0.1 for the control-connection tests: it accepts one
// connection on a thread of its own and runs a script against it, with its
// own small frame encoder. Every blocking step is bounded.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <asio/ssl.hpp>

namespace tls_test {

using tcp = asio::ip::tcp;

inline constexpr uint32_t kClientSync = 0xB91A3726;
inline constexpr uint32_t kServerSync = 0xB91A3725;

struct PeerFrame {
    uint32_t sync = 0;
    uint32_t type = 0;
    std::vector<uint8_t> payload;
};

// Builds a 12-byte header of three big-endian words (sync, type, length) followed by the payload.
// length_field is taken as given and not from payload.size(), so a script can send a length word
// that disagrees with the bytes after it. For example, sync 0x01020304 puts the bytes 01 02 03 04
// first.
inline std::vector<uint8_t> frame(uint32_t sync, uint32_t type, const std::vector<uint8_t> &payload,
                                  uint32_t length_field)
{
    std::vector<uint8_t> out;
    for (uint32_t v : {sync, type, length_field})
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<uint8_t>(v >> shift));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Builds a well-formed server frame whose length word equals the payload size. A 2-byte payload
// gets 00 00 00 02 in header bytes 8 to 11.
inline std::vector<uint8_t> server_frame(uint32_t type, const std::vector<uint8_t> &payload)
{
    return frame(kServerSync, type, payload, static_cast<uint32_t>(payload.size()));
}

// One accepted connection, TCP first, TLS after handshake().
class Session {
public:
    Session(asio::io_context &io, asio::ssl::context &ctx) : socket_(io), ctx_(ctx) {}
    // After handshake() the TCP socket has been moved into the TLS stream and socket_ is left
    // moved-from, so the live descriptor is reached through next_layer().
    tcp::socket &socket() { return tls_ ? tls_->next_layer() : socket_; }
    // Sets receive and send timeouts on the descriptor, so that blocking reads and writes give up
    // after secs seconds instead of hanging the test. run() calls this right after accept, with 15
    // seconds.
    void bound_reads(int secs)
    {
        timeval tv{secs, 0};
        ::setsockopt(socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(socket().native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    // Moves the plain socket into a new server-side TLS stream and runs the handshake
    // synchronously. It returns false on any handshake error. From then on, write() and the reads
    // go through TLS.
    bool handshake()
    {
        tls_ = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(socket_), ctx_);
        asio::error_code ec;
        tls_->handshake(asio::ssl::stream_base::server, ec);
        return !ec;
    }
    // Writes every byte, through TLS once the handshake is done and in clear on the TCP socket
    // before it. It returns false on any error, including a timeout set by bound_reads.
    bool write(const std::vector<uint8_t> &bytes)
    {
        asio::error_code ec;
        if (tls_)
            asio::write(*tls_, asio::buffer(bytes), ec);
        else
            asio::write(socket_, asio::buffer(bytes), ec);
        return !ec;
    }
    // Reads exactly n bytes from the TLS stream into out, which is resized to n first. When n is
    // zero nothing is read and the call succeeds, so an empty payload needs no read.
    bool read_exactly(std::vector<uint8_t> *out, size_t n)
    {
        out->resize(n);
        asio::error_code ec;
        if (n)
            asio::read(*tls_, asio::buffer(*out), ec);
        return !ec;
    }
    // Reads the 12-byte header and decodes its three big-endian words. Lengths above 1 MiB (1u <<
    // 20) are refused before the body is read, so a bad length word cannot make the peer allocate
    // and wait for a huge payload.
    bool read_frame(PeerFrame *f)
    {
        std::vector<uint8_t> header;
        if (!read_exactly(&header, 12))
            return false;
        // Decodes a big-endian word at offset at: the bytes 00 00 01 00 give 256.
        auto be32 = [&](size_t at) {
            return (uint32_t{header[at]} << 24) | (uint32_t{header[at + 1]} << 16) | (uint32_t{header[at + 2]} << 8) |
                   header[at + 3];
        };
        f->sync = be32(0);
        f->type = be32(4);
        const uint32_t length = be32(8);
        if (length > (1u << 20))
            return false;
        return read_exactly(&f->payload, length);
    }
    // Waits for the client to end the connection; true when it said goodbye
    // at the TLS level (close_notify) rather than just going away.
    bool wait_end(bool *tls_goodbye)
    {
        // Reads and discards data until an error ends the loop, which is the only way out. Each
        // read is bounded by the receive timeout.
        std::vector<uint8_t> buf(4096);
        asio::error_code ec;
        for (;;) {
            tls_->read_some(asio::buffer(buf), ec);
            if (ec)
                break;
        }
        *tls_goodbye = ec == asio::error::eof;
        // Counts a clean eof, a truncated TLS stream or a reset as the client ending the
        // connection. A timeout or any other error returns false.
        return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
               ec == asio::error::connection_reset;
    }
    // Sends the TLS close_notify, ignoring errors, and then shuts and closes the TCP socket under
    // it.
    void tls_close()
    {
        asio::error_code ec;
        tls_->shutdown(ec);
        tcp_close();
    }
    // Ends the connection with no TLS goodbye: it shuts both directions of the TCP socket and
    // closes it, ignoring errors.
    void tcp_close()
    {
        asio::error_code ec;
        socket().shutdown(tcp::socket::shutdown_both, ec);
        socket().close(ec);
    }

private:
    tcp::socket socket_;
    asio::ssl::context &ctx_;
    std::unique_ptr<asio::ssl::stream<tcp::socket>> tls_;
};

class Peer {
public:
    // Binds to port 0 on loopback so the kernel picks a free port, which port() reports. The
    // certificate chain and PEM key are loaded with throwing asio calls, so bad files fail
    // construction.
    Peer(const std::string &chain_file, const std::string &key_file)
        : ctx_(asio::ssl::context::tls_server), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
    {
        ctx_.use_certificate_chain_file(chain_file);
        ctx_.use_private_key_file(key_file, asio::ssl::context::pem);
    }
    // Joining here keeps the thread from outliving io_, ctx_ and acceptor_, which it uses.
    ~Peer() { join(); }
    uint16_t port() const { return acceptor_.local_endpoint().port(); }

    // Accepts one connection (within 20 s) and runs script on it.
    void run(std::function<void(Session &)> script)
    {
        // The acceptor is blocking, so poll with a 20000 ms limit runs first. If no client arrives
        // in time, the thread returns with accepted still false.
        thread_ = std::thread([this, script] {
            pollfd p{acceptor_.native_handle(), POLLIN, 0};
            if (::poll(&p, 1, 20000) != 1)
                return;
            Session session(io_, ctx_);
            asio::error_code ec;
            acceptor_.accept(session.socket(), ec);
            if (ec)
                return;
            session.bound_reads(15);
            // accepted is set before the script starts and done only after it returns. A test can
            // therefore tell a client that never connected from a script that did not finish.
            accepted = true;
            script(session);
            done = true;
        });
    }
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }

    // Written by the peer thread and read by the test thread, hence atomic.
    std::atomic<bool> accepted{false};
    std::atomic<bool> done{false};

private:
    asio::io_context io_;
    asio::ssl::context ctx_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

} // namespace tls_test
