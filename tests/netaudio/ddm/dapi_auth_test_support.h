// Test peers for the Domain Manager's HTTPS client, all on loopback: a test
// PKI made in memory for each run (no key is ever written out), an HTTPS
// server whose answers each test scripts, and raw peers that send garbage or
// nothing. The server decodes the log-in form with its own small decoder.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace auth_test {

struct PKeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct Identity {
    PKeyPtr key;
    X509Ptr cert;
};

// "sha256//" + Base64 of the SHA-256 of the certificate's public key, as
// libcurl's pinned-key option takes it.
inline std::string pin_of(X509 *cert)
{
    unsigned char *der = nullptr;
    const int length = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
    if (length <= 0)
        return {};
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<size_t>(length), digest);
    OPENSSL_free(der);
    unsigned char text[64] = {};
    EVP_EncodeBlock(text, digest, sizeof digest);
    return "sha256//" + std::string(reinterpret_cast<char *>(text));
}

inline std::string pem_of(X509 *cert)
{
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(length));
    BIO_free(bio);
    return pem;
}

inline void add_extension(X509 *cert, X509 *issuer, int nid, const char *value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    ASSERT_NE(ext, nullptr) << value;
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A P-256 key and a certificate for it: a CA (issuer null: self-signed) or a
// server certificate for localhost and 127.0.0.1 signed by issuer.
// Valid from not_before to not_after seconds from now.
inline Identity make_identity(const char *common_name, const Identity *issuer, bool is_ca,
                              long not_before = -3600, long not_after = 3650L * 86400)
{
    static long serial = 1;
    Identity id;
    id.key.reset(EVP_EC_gen("P-256"));
    id.cert.reset(X509_new());
    X509 *x = id.cert.get();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    X509_gmtime_adj(X509_getm_notBefore(x), not_before);
    X509_gmtime_adj(X509_getm_notAfter(x), not_after);
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(common_name), -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
    X509_set_pubkey(x, id.key.get());
    X509 *issuer_cert = issuer ? issuer->cert.get() : nullptr;
    add_extension(x, issuer_cert, NID_subject_key_identifier, "hash");
    if (is_ca) {
        add_extension(x, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(x, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(x, issuer_cert, NID_basic_constraints, "CA:FALSE");
        add_extension(x, issuer_cert, NID_key_usage, "critical,digitalSignature");
        add_extension(x, issuer_cert, NID_ext_key_usage, "serverAuth");
        add_extension(x, issuer_cert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
        add_extension(x, issuer_cert, NID_authority_key_identifier, "keyid");
    }
    X509_sign(x, issuer ? issuer->key.get() : id.key.get(), EVP_sha256());
    return id;
}

// The run's PKI: a CA with two server keys, and a CA nobody trusts with one.
// Only the CA certificates are written, to a folder removed afterwards.
struct Pki {
    Identity ca = make_identity("test CA", nullptr, true);
    Identity server = make_identity("localhost", &ca, false);
    Identity other = make_identity("localhost", &ca, false);
    Identity rogue_ca = make_identity("untrusted test CA", nullptr, true);
    Identity rogue = make_identity("localhost", &rogue_ca, false);
    Identity expired = make_identity("localhost", &ca, false, -2 * 86400, -86400);
    Identity not_yet_valid = make_identity("localhost", &ca, false, 86400, 2 * 86400);
    std::filesystem::path dir;
    std::string ca_file;

    Pki()
    {
        char tmpl[] = "/tmp/dapi-auth-test.XXXXXX";
        dir = mkdtemp(tmpl);
        ca_file = (dir / "ca.crt").string();
        std::ofstream(ca_file) << pem_of(ca.cert.get());
    }
    ~Pki()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// ---- The scripted HTTPS server ------------------------------------------

// Percent-decoding of one form field, "+" as space; nullopt for a broken
// escape.
inline std::optional<std::string> form_decode(const std::string &in)
{
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '+') {
            out.push_back(' ');
        } else if (in[i] == '%') {
            if (i + 2 >= in.size())
                return std::nullopt;
            auto hex = [](char c) -> int {
                if (c >= '0' && c <= '9')
                    return c - '0';
                if (c >= 'a' && c <= 'f')
                    return c - 'a' + 10;
                if (c >= 'A' && c <= 'F')
                    return c - 'A' + 10;
                return -1;
            };
            const int hi = hex(in[i + 1]), lo = hex(in[i + 2]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

// The fields of an x-www-form-urlencoded body in order; nullopt when any
// field is broken.
inline std::optional<std::vector<std::pair<std::string, std::string>>> form_fields(const std::string &body)
{
    std::vector<std::pair<std::string, std::string>> fields;
    size_t start = 0;
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string::npos)
            end = body.size();
        const std::string field = body.substr(start, end - start);
        const size_t eq = field.find('=');
        if (eq == std::string::npos)
            return std::nullopt;
        auto name = form_decode(field.substr(0, eq));
        auto value = form_decode(field.substr(eq + 1));
        if (!name || !value)
            return std::nullopt;
        fields.emplace_back(*name, *value);
        start = end + 1;
    }
    return fields;
}

struct Request {
    std::string method;
    std::string path;
    std::string content_type;
    std::string body;
};

struct Reply {
    int status = 200;
    std::string body;
    std::string location;  // for a redirect
    bool chunked = false;  // sent without a length
    bool stall = false;    // sends "[" and then nothing until the server stops

    Reply() = default;
    Reply(int status_, std::string body_, std::string location_ = {}, bool chunked_ = false)
        : status(status_), body(std::move(body_)), location(std::move(location_)), chunked(chunked_)
    {
    }
};

using Handler = std::function<Reply(const Request &)>;

class HttpsServer {
public:
    // Serves with key and cert; chain_ca (optional) is sent after the
    // certificate. port 0 picks a free one.
    HttpsServer(const Identity &id, const Identity *chain_ca, Handler handler, uint16_t port = 0)
        : handler_(std::move(handler)),
          server_([&](SSL_CTX &ctx) {
              return SSL_CTX_use_certificate(&ctx, id.cert.get()) == 1 &&
                     (!chain_ca || SSL_CTX_add1_chain_cert(&ctx, chain_ca->cert.get()) == 1) &&
                     SSL_CTX_use_PrivateKey(&ctx, id.key.get()) == 1;
          })
    {
        server_.set_keep_alive_max_count(1);
        server_.set_read_timeout(5, 0);
        server_.set_write_timeout(5, 0);
        server_.Get(".*", [this](const httplib::Request &req, httplib::Response &res) { serve(req, res); });
        server_.Post(".*", [this](const httplib::Request &req, httplib::Response &res) { serve(req, res); });
        if (port == 0) {
            const int p = server_.bind_to_any_port("127.0.0.1");
            port_ = p > 0 ? static_cast<uint16_t>(p) : 0;
        } else if (server_.bind_to_port("127.0.0.1", port)) {
            port_ = port;
        }
        if (port_)
            thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~HttpsServer() { stop(); }

    uint16_t port() const { return port_; }
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        // A stop before the listening thread has started would be lost.
        for (int i = 0; thread_.joinable() && i < 5000 && !server_.is_running(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        server_.stop();
        if (thread_.joinable())
            thread_.join();
    }
    std::vector<Request> requests() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    void serve(const httplib::Request &req, httplib::Response &res)
    {
        Request r{req.method, req.path, req.get_header_value("Content-Type"), req.body};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(r);
        }
        Reply reply = handler_(r);
        res.status = reply.status;
        if (!reply.location.empty())
            res.set_header("Location", reply.location);
        if (reply.stall) {
            res.set_chunked_content_provider("application/json", [this](size_t offset, httplib::DataSink &sink) {
                if (offset == 0)
                    sink.write("[", 1);
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait_for(lock, std::chrono::seconds(30), [this] { return stopping_; });
                sink.done();
                return true;
            });
        } else if (reply.chunked) {
            auto body = std::make_shared<std::string>(std::move(reply.body));
            res.set_chunked_content_provider("application/json", [body](size_t offset, httplib::DataSink &sink) {
                if (offset >= body->size()) {
                    sink.done();
                    return true;
                }
                const size_t n = std::min<size_t>(16384, body->size() - offset);
                return sink.write(body->data() + offset, n);
            });
        } else {
            res.set_content(reply.body, "application/json");
        }
    }

    Handler handler_;
    httplib::SSLServer server_;
    uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::vector<Request> requests_;
};

// ---- Raw peers ---------------------------------------------------------

// A listener on 127.0.0.1 that treats every connection one way: send bytes
// that are not TLS, complete a TLS handshake and then send bytes that are
// not HTTP, or accept and say nothing. Connections stay open until stop.
class RawPeer {
public:
    enum class Mode { plain_garbage, tls_then_garbage, silent };

    RawPeer(Mode mode, const Identity *id = nullptr) : mode_(mode)
    {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        const int yes = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(listener_, 8) == 0 &&
            getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
        if (mode == Mode::tls_then_garbage && id) {
            ctx_ = SSL_CTX_new(TLS_server_method());
            SSL_CTX_use_certificate(ctx_, id->cert.get());
            SSL_CTX_use_PrivateKey(ctx_, id->key.get());
        }
        thread_ = std::thread([this] { run(); });
    }
    ~RawPeer()
    {
        stop_ = true;
        thread_.join();
        for (int fd : open_)
            close(fd);
        close(listener_);
        SSL_CTX_free(ctx_);
    }
    uint16_t port() const { return port_; }
    int connections() const { return connections_; }
    int closed_by_client() const { return closed_; }

private:
    // Reads and drops what the silent peer's clients send; counts the
    // connections they close.
    void drain()
    {
        for (auto it = open_.begin(); it != open_.end();) {
            char buf[4096];
            const ssize_t n = recv(*it, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                close(*it);
                it = open_.erase(it);
                ++closed_;
            } else {
                ++it;
            }
        }
    }

    void run()
    {
        while (!stop_) {
            if (mode_ == Mode::silent)
                drain();
            pollfd p{listener_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            const int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0)
                continue;
            ++connections_;
            open_.push_back(fd);
            timeval tv{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            // A TLS record header announcing more than a record may hold,
            // then bytes that are neither TLS nor HTTP.
            static const char garbage[] = "\x17\x03\x03\xff\xff\x00\x01\x02\xfe garbage \x7f\r\n\r\n";
            if (mode_ == Mode::plain_garbage) {
                (void)!send(fd, garbage, sizeof garbage, MSG_NOSIGNAL);
            } else if (mode_ == Mode::tls_then_garbage && ctx_) {
                SSL *ssl = SSL_new(ctx_);
                SSL_set_fd(ssl, fd);
                if (SSL_accept(ssl) == 1) {
                    char buf[4096];
                    (void)SSL_read(ssl, buf, sizeof buf);
                    SSL_write(ssl, garbage + 5, sizeof garbage - 5);
                }
                SSL_free(ssl);
                ERR_clear_error();
            }
        }
    }

    Mode mode_;
    int listener_ = -1;
    uint16_t port_ = 0;
    SSL_CTX *ctx_ = nullptr;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> closed_{0};
    std::vector<int> open_;
    std::thread thread_;
};

// A port on 127.0.0.1 that nothing listens on.
inline uint16_t closed_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

} // namespace auth_test
