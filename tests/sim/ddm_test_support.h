// The tests' own Domain Manager client pieces, written from the layouts apart
// from the simulator's encoders: a blocking TLS client on OpenSSL (every read
// bounded by a time-out), HTTPS requests over it, control frames, a domain
// list reader and tunnel messages. Only for loopback.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ddm_test {

using Bytes = std::vector<uint8_t>;

// Sync words open each control frame: frame() writes CLIENT_SYNC by default, and Session::open
// requires SERVER_SYNC on the domain list frame it reads back.
constexpr uint32_t CLIENT_SYNC = 0xB91A3726;
constexpr uint32_t SERVER_SYNC = 0xB91A3725;

// Big-endian read through at(), so an offset past the end throws std::out_of_range, which the
// parsers below catch to report an overrun; bytes {0x12, 0x34} give 0x1234.
inline uint16_t be16(const Bytes &b, size_t at)
{
    return static_cast<uint16_t>(b.at(at) << 8 | b.at(at + 1));
}
inline uint32_t be32(const Bytes &b, size_t at)
{
    // Two big-endian halves, the first shifted up: bytes {0x00, 0x01, 0x02, 0x03} give 0x00010203.
    return uint32_t{be16(b, at)} << 16 | be16(b, at + 2);
}
// Appends the high byte first, so put16(b, 0x0102) adds 0x01 then 0x02; put32 does the same for
// each half in turn.
inline void put16(Bytes &b, uint16_t v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
inline void put32(Bytes &b, uint32_t v)
{
    put16(b, static_cast<uint16_t>(v >> 16));
    put16(b, static_cast<uint16_t>(v));
}
// Zero-fills to the next multiple of four: 6 bytes become 8, and 8 stay 8.
inline void pad4(Bytes &b)
{
    while (b.size() % 4)
        b.push_back(0);
}
// A NUL-terminated string at `at` that must end inside b.
inline std::string string_at(const Bytes &b, size_t at)
{
    // Reads byte by byte through at(), so a string with no NUL before the end throws
    // std::out_of_range instead of running past b.
    std::string s;
    while (b.at(at) != 0)
        s.push_back(static_cast<char>(b.at(at++)));
    return s;
}

// "sha256//" + Base64 of the SHA-256 of the certificate's public key.
inline std::string pin_of(X509 *cert)
{
    // i2d_PUBKEY allocates the DER encoding of the public key alone (not the whole certificate)
    // and returns its length; that buffer is released with OPENSSL_free once hashed.
    unsigned char *der = nullptr;
    const int len = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
    if (len <= 0)
        return {};
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<size_t>(len), digest);
    OPENSSL_free(der);
    // 32 digest bytes encode to 44 Base64 characters, so 64 zeroed bytes leave room for the NUL
    // that EVP_EncodeBlock writes.
    unsigned char b64[64] = {};
    EVP_EncodeBlock(b64, digest, sizeof digest);
    return "sha256//" + std::string(reinterpret_cast<char *>(b64));
}
// The pin of the first PEM certificate in the file, or empty when the file cannot be opened or
// holds no readable certificate.
inline std::string pin_of_file(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f)
        return {};
    X509 *cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!cert)
        return {};
    std::string pin = pin_of(cert);
    X509_free(cert);
    return pin;
}

// A blocking TLS connection to 127.0.0.1 that trusts one CA file.
class TlsClient {
public:
    // Not copyable: a copy would hold the same socket and SSL handles, and both copies' close()
    // would free them.
    TlsClient() = default;
    TlsClient(const TlsClient &) = delete;
    TlsClient &operator=(const TlsClient &) = delete;
    ~TlsClient() { close(); }

    // False with *why on a refused connection or a failed handshake
    // (including a certificate that does not chain to the CA).
    bool connect(uint16_t port, const std::string &ca_file, std::string *why = nullptr, int timeout_ms = 10000)
    {
        // close() comes first, so one client can be connected again without leaking the previous
        // socket or TLS state.
        close();
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Both time-outs bound every later blocking call: 10000 ms gives {10, 0} and 1500 ms gives
        // {1, 500000} in seconds and microseconds. A read that times out makes SSL_read fail,
        // which read and read_all treat like a close.
        timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        (void)setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        (void)setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(0x7f000001);
        if (::connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
            if (why)
                *why = "connect: " + std::string(std::strerror(errno));
            return false;
        }
        ctx_ = SSL_CTX_new(TLS_client_method());
        // SSL_VERIFY_PEER makes SSL_connect fail when the server's chain does not lead to a
        // certificate from ca_file; the verify result is then reported in *why. On any failure
        // here the partly built state stays until close() or the destructor releases it.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        if (SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr) != 1) {
            if (why)
                *why = "cannot load " + ca_file;
            return false;
        }
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        if (SSL_connect(ssl_) != 1) {
            if (why)
                *why = "handshake: verify result " + std::to_string(SSL_get_verify_result(ssl_));
            return false;
        }
        return true;
    }

    // Frees in reverse order of creation and resets each handle to its empty value, so calling it
    // twice, as the destructor does after an explicit close, is harmless.
    void close()
    {
        if (ssl_)
            SSL_free(ssl_);
        if (ctx_)
            SSL_CTX_free(ctx_);
        if (fd_ >= 0)
            ::close(fd_);
        ssl_ = nullptr;
        ctx_ = nullptr;
        fd_ = -1;
    }

    bool write(const Bytes &b) { return write(b.data(), b.size()); }
    // An empty write succeeds even with no connection; otherwise the whole buffer must go out in
    // one SSL_write, which in its default mode reports success only for the full length.
    bool write(const void *p, size_t n)
    {
        return n == 0 || (ssl_ && SSL_write(ssl_, p, static_cast<int>(n)) == static_cast<int>(n));
    }
    // Exactly n bytes; false on close, error or time-out.
    bool read(size_t n, Bytes *out)
    {
        // *out is sized first and filled in place; on failure it keeps its n bytes with only the
        // first got of them read.
        out->assign(n, 0);
        size_t got = 0;
        while (got < n) {
            const int r = SSL_read(ssl_, out->data() + got, static_cast<int>(n - got));
            if (r <= 0)
                return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }
    // Everything until the peer closes (at most limit bytes).
    Bytes read_all(size_t limit = 64u << 20)
    {
        // Collects until SSL_read returns 0 or less, which covers a clean close, an error and the
        // receive time-out alike. The limit is checked before appending, so the result can pass
        // limit by up to one 16384-byte read.
        Bytes out;
        uint8_t buf[16384];
        for (;;) {
            const int r = SSL_read(ssl_, buf, sizeof buf);
            if (r <= 0 || out.size() > limit)
                return out;
            out.insert(out.end(), buf, buf + r);
        }
    }
    // True when the peer ends the connection (no data) within the time-out.
    bool peer_closes()
    {
        // Drains data still in flight, then classifies the ending: a TLS close_notify or an
        // SSL-level error counts as closing, a syscall error counts unless errno shows the receive
        // time-out expired, and any other error counts as not closed.
        uint8_t b;
        for (;;) {
            const int r = SSL_read(ssl_, &b, 1);
            if (r > 0)
                continue; // whatever was still on the way
            const int e = SSL_get_error(ssl_, r);
            if (e == SSL_ERROR_ZERO_RETURN)
                return true;
            if (e == SSL_ERROR_SYSCALL)
                return errno != EAGAIN && errno != EWOULDBLOCK;
            return e == SSL_ERROR_SSL;
        }
    }

    // A borrowed pointer owned by ssl_; null before connect or after close.
    X509 *peer() const { return ssl_ ? SSL_get0_peer_certificate(ssl_) : nullptr; }
    int chain_length() const
    {
        // The peer's certificate chain as OpenSSL keeps it for this connection; 0 when not
        // connected.
        STACK_OF(X509) *chain = ssl_ ? SSL_get_peer_cert_chain(ssl_) : nullptr;
        return chain ? sk_X509_num(chain) : 0;
    }

private:
    int fd_ = -1;
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
};

// status stays 0 and error is set whenever no HTTP answer could be read.
struct HttpAnswer {
    int status = 0;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
    std::string error;
};

// One request with "Connection: close"; the answer is read to the end.
inline HttpAnswer https(uint16_t port, const std::string &ca, const std::string &method, const std::string &path,
                        const std::string &form_body = {})
{
    // A fresh connection per request; Connection: close makes the server end the stream after
    // answering, which is what lets read_all return.
    HttpAnswer a;
    TlsClient c;
    if (!c.connect(port, ca, &a.error))
        return a;
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    // Only POST gets a content type and length; other methods send no body headers, yet form_body
    // is appended after the blank line either way.
    if (method == "POST")
        request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                   std::to_string(form_body.size()) + "\r\n";
    request += "\r\n" + form_body;
    if (!c.write(request.data(), request.size())) {
        a.error = "write";
        return a;
    }
    const Bytes raw = c.read_all();
    const std::string text(raw.begin(), raw.end());
    const size_t end = text.find("\r\n\r\n");
    // Both a header terminator and the exact HTTP/1.1 status prefix are required; anything else,
    // an empty read included, leaves status 0.
    if (end == std::string::npos || text.compare(0, 9, "HTTP/1.1 ") != 0) {
        a.error = "no HTTP answer";
        return a;
    }
    // atoi reads the code after the 9-character prefix: "HTTP/1.1 404 Not Found" gives 404.
    a.status = std::atoi(text.c_str() + 9);
    // Header lines start after the status line and stop at the blank line found above.
    size_t line = text.find("\r\n") + 2;
    while (line < end) {
        const size_t next = text.find("\r\n", line);
        const std::string h = text.substr(line, next - line);
        const size_t colon = h.find(':');
        if (colon != std::string::npos) {
            std::string name = h.substr(0, colon);
            for (char &ch : name)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            // The value starts at the first non-space after the colon, and names are lower-cased,
            // so "Content-Type: text/html" is stored as content-type with value text/html; a
            // repeated name keeps its last value.
            a.headers[name] = h.substr(h.find_first_not_of(' ', colon + 1));
        }
        line = next + 2;
    }
    // The body is everything after the blank line, taken verbatim with no transfer decoding.
    a.body = text.substr(end + 4);
    return a;
}

// Form encoding as a careful client does it: everything but unreserved
// characters as %XX.
inline std::string form_encode(const std::string &s)
{
    // Every other byte becomes % and two upper-case hex digits of its value: a space gives %20,
    // '&' gives %26, and each byte of a multi-byte UTF-8 character is encoded on its own.
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

// The value of a string member of a flat JSON object (no escapes needed here).
inline std::string json_string(const std::string &body, const std::string &member)
{
    // Matches only the compact form with no space around the colon: "authToken":"abc" gives abc.
    // An absent member gives an empty string.
    const std::string key = "\"" + member + "\":\"";
    const size_t at = body.find(key);
    if (at == std::string::npos)
        return {};
    const size_t from = at + key.size();
    return body.substr(from, body.find('"', from) - from);
}
inline long json_number(const std::string &body, const std::string &member)
{
    // -1 when the member is absent; atol stops at the first non-digit, so "count":12, gives 12.
    const std::string key = "\"" + member + "\":";
    const size_t at = body.find(key);
    return at == std::string::npos ? -1 : std::atol(body.c_str() + at + key.size());
}

// ---- control frames ----
inline Bytes frame(uint32_t type, const Bytes &payload = {}, uint32_t sync = CLIENT_SYNC)
{
    // A 12-byte header of sync, type and payload length, all big-endian, then the payload
    // unpadded; frame(5, Bytes(4, 0)) is 16 bytes long.
    Bytes b;
    put32(b, sync);
    put32(b, type);
    put32(b, static_cast<uint32_t>(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}
inline Bytes token_payload(const std::string &token)
{
    // The token's characters as raw bytes, with no length prefix or terminator.
    return Bytes(token.begin(), token.end());
}

struct Frame {
    uint32_t sync = 0, type = 0, length = 0;
    Bytes payload; // read only when length <= 2 MiB
};
inline bool read_frame(TlsClient &c, Frame *f)
{
    Bytes h;
    if (!c.read(12, &h))
        return false;
    f->sync = be32(h, 0);
    f->type = be32(h, 4);
    f->length = be32(h, 8);
    f->payload.clear();
    // 2u << 20 is 2097152. A longer frame is reported with its header but an empty payload, and
    // its bytes stay unread on the connection.
    if (f->length > (2u << 20))
        return true;
    return c.read(f->length, &f->payload);
}

// ---- domain list ----
struct ListedDomain {
    // item_flags decides which of the optional fields below parse_domain_list fills; the others
    // keep their zero defaults.
    uint16_t item_flags = 0;
    uint8_t uuid[16] = {};
    std::string name;
    uint16_t id = 0, role = 0;
    uint8_t extra[16] = {};
    uint32_t a = 0, b = 0; // permission bitmaps
    std::string description;
    uint16_t flags_word = 0;
};
// partial comes from the list flags; first and last are filled only when it is set.
struct DomainList {
    bool partial = false;
    uint16_t first = 0, last = 0;
    std::vector<ListedDomain> items;
};

// Reads a type 3 payload by the layout; ADD_FAILUREs (and returns false) for
// anything off it.
inline bool parse_domain_list(const Bytes &p, DomainList *out)
{
    *out = DomainList{};
    try {
        // The payload opens with a header chunk whose second word must be 1; its first word is its
        // length, rounded up to four below to find where the message starts.
        if (be16(p, 2) != 1) {
            ADD_FAILURE() << "header chunk type " << be16(p, 2);
            return false;
        }
        // Rounding up to four: a header length of 10 skips 12 bytes, and a length of 12 also skips
        // 12.
        const size_t m = (be16(p, 0) + 3u) & ~3u;
        Bytes msg(p.begin() + static_cast<std::ptrdiff_t>(m), p.end());
        const uint16_t size = be16(msg, 0);
        // The message holds its own size at 0 and two part lengths at 4 and 6; the body starts
        // after the 8-byte head and the first part.
        const uint16_t part1 = be16(msg, 4), part2 = be16(msg, 6);
        EXPECT_EQ(size % 4, 0);
        EXPECT_LE(size, msg.size());
        EXPECT_GE(size, 8 + part1 + part2);
        // Truncating to the declared size makes every at() below treat anything past it as an
        // overrun.
        msg.resize(size);
        const size_t body = 8u + part1;
        const uint16_t flags = be16(msg, body);
        // Bit 1 of the list flags is required; bit 2 marks a partial list whose first and last
        // values follow at body+4 and body+6.
        EXPECT_TRUE(flags & 1);
        out->partial = flags & 2;
        if (out->partial) {
            out->first = be16(msg, body + 4);
            out->last = be16(msg, body + 6);
        }
        // The item table's offset sits at body+2 and counts from the message start; the table
        // holds a count, then 16-bit item offsets starting 4 bytes later.
        const size_t table = be16(msg, body + 2);
        EXPECT_GE(table, body);
        const uint16_t count = be16(msg, table);
        for (uint16_t i = 0; i < count; ++i) {
            // Item i's offset is read at table+4+2i, so with table 40 the third item's offset is
            // read at 48. Each item spans 56 bytes from there.
            const size_t item = be16(msg, table + 4 + 2u * i);
            EXPECT_GE(item + 56, item);
            EXPECT_LE(item + 56, msg.size());
            ListedDomain d;
            d.item_flags = be16(msg, item);
            std::memcpy(d.uuid, &msg.at(item + 2), 16);
            // Names and descriptions are held as 16-bit offsets to NUL-terminated strings
            // elsewhere in the message.
            d.name = string_at(msg, be16(msg, item + 18));
            d.id = be16(msg, item + 20);
            d.role = be16(msg, item + 22);
            std::memcpy(d.extra, &msg.at(item + 24), 16);
            // With all three bits of 0x1C0 set, the two bitmaps sit at the offsets given in
            // item+44 and item+46, and a count of 4 is expected at item+42. Otherwise bit 0x20
            // points at one record of length 8 holding both bitmaps.
            if ((d.item_flags & 0x1C0) == 0x1C0) {
                EXPECT_EQ(be16(msg, item + 42), 4);
                d.a = be32(msg, be16(msg, item + 44));
                d.b = be32(msg, be16(msg, item + 46));
            } else if (d.item_flags & 0x20) {
                const size_t rec = be16(msg, item + 40);
                EXPECT_EQ(be16(msg, rec), 8);
                d.a = be32(msg, rec + 2);
                d.b = be32(msg, rec + 6);
            }
            // Bit 0x200 adds a description at the offset in item+48, and bit 0x400 adds a flags
            // word at item+52.
            if (d.item_flags & 0x200)
                d.description = string_at(msg, be16(msg, item + 48));
            if (d.item_flags & 0x400)
                d.flags_word = be16(msg, item + 52);
            out->items.push_back(d);
        }
    } catch (const std::out_of_range &) {
        ADD_FAILURE() << "domain list reaches beyond its message";
        return false;
    }
    // HasFailure covers every failure recorded in the running test so far, so an earlier failure
    // also makes this return false.
    return !::testing::Test::HasFailure();
}

// ---- tunnel ----
struct Op {
    // The low two bits of the message's class byte; Session::ask takes class 3 with a matching
    // request id as its response.
    uint8_t cls = 0;
    uint8_t destination[8] = {};
    uint16_t destination_binding = 0;
    uint8_t source[8] = {};
    uint16_t source_binding = 0;
    uint16_t opcode = 0, request_id = 0, status = 0;
    Bytes chunk; // the operation chunk, offsets from its start
    uint16_t body_len = 0, params_len = 0;
    // Params follow the 8-byte chunk head and the body padded to four: body_len 6 puts them at 16,
    // and body_len 8 at 16 too.
    size_t params_at() const { return 8 + ((body_len + 3u) & ~3u); }
};

// A 20-byte chunk: its length, its type, a body length of 12, no params, the 8-byte address, the
// binding and two bytes of padding.
inline Bytes address_chunk(uint16_t type, const uint8_t address[8], uint16_t binding)
{
    Bytes c;
    put16(c, 20);
    put16(c, type);
    put16(c, 12);
    put16(c, 0);
    c.insert(c.end(), address, address + 8);
    put16(c, binding);
    put16(c, 0);
    return c;
}

// A client request: destination address, sending binding, opcode, request
// id, the body after request id and status (multiple of 4), params.
inline Bytes tunnel_request(const uint8_t destination[8], uint16_t binding, uint16_t opcode, uint16_t request_id,
                            const Bytes &body, const Bytes &params, uint8_t cls = 2, uint16_t status = 0)
{
    // The source address is all zeros, so only its binding identifies the sender.
    const uint8_t zero[8] = {};
    Bytes op;
    // body_len counts the request id and status words plus body. The chunk length adds params
    // padded to four, with body taken as a multiple of four as the comment above requires. For
    // example, an empty body with 16 bytes of params gives body_len 4 and a chunk length of 28.
    const size_t body_len = 4 + body.size();
    put16(op, static_cast<uint16_t>(8 + body_len + ((params.size() + 3) & ~size_t{3})));
    put16(op, opcode);
    put16(op, static_cast<uint16_t>(body_len));
    put16(op, static_cast<uint16_t>(params.size()));
    put16(op, request_id);
    put16(op, status);
    op.insert(op.end(), body.begin(), body.end());
    op.insert(op.end(), params.begin(), params.end());
    pad4(op);
    Bytes m;
    // The message head is a length placeholder, 1, 0x1000, the class byte and a zero byte;
    // parse_tunnel expects the same first three words back.
    put16(m, 0);
    put16(m, 1);
    put16(m, 0x1000);
    m.push_back(cls);
    m.push_back(0);
    // The destination chunk (type 64, binding 0), the source chunk (type 65) and the operation
    // chunk, in that order; with the 28-byte operation above the message is 8 + 20 + 20 + 28 = 76
    // bytes.
    for (const Bytes &c : {address_chunk(64, destination, 0), address_chunk(65, zero, binding), op})
        m.insert(m.end(), c.begin(), c.end());
    // The total length is written last, once every chunk is in.
    m[0] = static_cast<uint8_t>(m.size() >> 8);
    m[1] = static_cast<uint8_t>(m.size());
    return m;
}

// One message from the manager with one operation chunk.
inline bool parse_tunnel(const Bytes &m, Op *op)
{
    *op = Op{};
    try {
        // The declared length must match the message exactly.
        EXPECT_EQ(be16(m, 0), m.size());
        EXPECT_EQ(be16(m, 2), 1);
        EXPECT_EQ(be16(m, 4), 0x1000);
        op->cls = m.at(6) & 3;
        size_t at = 8;
        int operations = 0;
        while (at < m.size()) {
            const uint16_t len = be16(m, at), type = be16(m, at + 2), body = be16(m, at + 4), params = be16(m, at + 6);
            // Each chunk's length must equal its head plus body and params, each padded to four;
            // stepping by len is what reaches the next chunk.
            EXPECT_EQ(len, 8u + ((body + 3u) & ~3u) + ((params + 3u) & ~3u));
            // Address chunks fill destination or source by their type; any other type is taken as
            // the operation, and its type is the opcode.
            if (type == 64 || type == 65) {
                EXPECT_EQ(body, 12);
                std::memcpy(type == 64 ? op->destination : op->source, &m.at(at + 8), 8);
                (type == 64 ? op->destination_binding : op->source_binding) = be16(m, at + 16);
            } else {
                ++operations;
                op->opcode = type;
                op->body_len = body;
                op->params_len = params;
                op->chunk.assign(m.begin() + static_cast<std::ptrdiff_t>(at),
                                 m.begin() + static_cast<std::ptrdiff_t>(at + len));
                // Request id and status sit right after the operation's 8-byte head.
                op->request_id = be16(op->chunk, 8);
                op->status = be16(op->chunk, 10);
            }
            at += len;
        }
        // The walk must land exactly on the end, and only one operation chunk is allowed.
        EXPECT_EQ(at, m.size());
        EXPECT_EQ(operations, 1);
    } catch (const std::out_of_range &) {
        ADD_FAILURE() << "tunnel message reaches beyond its end";
        return false;
    }
    return !::testing::Test::HasFailure();
}

// A device record (params of a lookup result).
struct Record {
    uint16_t flags = 0;
    std::string name, friendly, host;
    uint8_t device_id[8] = {}, model_id[8] = {}, address[8] = {};
    uint32_t ipv4 = 0;
    struct Service {
        uint16_t flags = 0, port = 0;
        std::string type;
        Bytes txt;
    };
    std::vector<Service> services;
};
inline Record parse_record(const Bytes &r)
{
    // Offsets count from the record start, and its first word must equal its size.
    Record out;
    EXPECT_EQ(be16(r, 0), r.size());
    out.flags = be16(r, 2);
    out.name = string_at(r, be16(r, 4));
    // A zero offset for the friendly name means there is none; the name and host offsets are
    // always followed.
    if (be16(r, 6))
        out.friendly = string_at(r, be16(r, 6));
    out.host = string_at(r, be16(r, 8));
    std::memcpy(out.device_id, &r.at(12), 8);
    std::memcpy(out.model_id, &r.at(20), 8);
    std::memcpy(out.address, &r.at(28), 8);
    out.ipv4 = be32(r, 36);
    // Services form a table of 12-byte entries at the offset in r+46: flags, port, type offset,
    // TXT offset and TXT length.
    const uint16_t count = be16(r, 44), table = be16(r, 46);
    for (uint16_t i = 0; i < count; ++i) {
        const size_t at = table + 12u * i;
        Record::Service s;
        s.flags = be16(r, at);
        s.port = be16(r, at + 2);
        s.type = string_at(r, be16(r, at + 4));
        const uint16_t txt = be16(r, at + 6), len = be16(r, at + 8);
        // Taking the address of the last TXT byte through at() checks that the whole span lies
        // inside r before copying; a zero length leaves txt empty.
        if (len)
            s.txt.assign(&r.at(txt), &r.at(txt + len - 1) + 1);
        out.services.push_back(s);
    }
    return out;
}
// Splits DNS TXT data into its length-prefixed strings: {3,'a','=','1',2,'x','y'} gives "a=1" and
// "xy". A length running past the end is cut at the end.
inline std::vector<std::string> txt_strings(const Bytes &rdata)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < rdata.size();) {
        const size_t n = rdata.at(i);
        out.emplace_back(rdata.begin() + static_cast<std::ptrdiff_t>(i + 1),
                         rdata.begin() + static_cast<std::ptrdiff_t>(std::min(rdata.size(), i + 1 + n)));
        i += 1 + n;
    }
    return out;
}

} // namespace ddm_test
