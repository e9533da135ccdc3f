/*
 * Runs HTTPS requests to a manager through libcurl's multi interface, driven by the program's run
 * loop. A probe reads the key of an unknown server, an identify fetches "/dapi" and records the
 * server certificate's identity and API version, and a log-in posts credentials and keeps the
 * returned token and service port. A public call builds the URL and starts one transfer. libcurl
 * then asks for socket watches and timers through callbacks, drive() feeds it readiness, and
 * finish() hands the outcome to the handler for the current phase, which updates the shared client
 * state and reports through the result callback. A log-in needs a successful identify first, while
 * a probe or identify discards everything learned before.
 */
#include "netaudio/ddm/dapi_auth.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "netaudio/ddm/dapi_auth_cert.h"
#include "netaudio/ddm/dapi_auth_json.h"

namespace {

// A transfer that libcurl itself has not ended this long after its own
// time-out is ended here.
constexpr uint32_t kDeadlineGraceMs = 2000;

// What libcurl wants watched on one of its sockets, and what the loop has.
struct CurlSocket {
    // The socket libcurl named in its socket callback; entries are matched on it.
    curl_socket_t fd = CURL_SOCKET_BAD;
    // What libcurl last asked to be watched on this socket.
    bool want_read = false;
    bool want_write = false;
    // Whether the loop currently holds a read or write watch; apply_watch moves these toward the
    // wanted flags.
    bool reading = false;
    bool writing = false;
};

} // namespace

// One client runs at most one transfer at a time; its phase, identity and token describe how far
// the identify and log-in sequence has got.
struct dapi_auth_t {
    aud_env_t *env = nullptr;
    aud_log_t *log = nullptr;
    aud_runloop_t *loop = nullptr;

    // Chooses which handler finish() runs when a transfer ends, and which getters answer.
    dapi_auth_phase_t phase = DAPI_AUTH_PHASE_IDLE;
    // Scheme, host and port as built by begin_with; each request path is appended to it.
    std::string base_url;
    // Set only when an identify succeeds; NUL-terminated, with its length in identity_length.
    char identity[DAPI_AUTH_IDENTITY_SIZE] = {};
    size_t identity_length = 0;
    // From the identify answer; dapi_auth__login knows only versions 1 and 2.
    int api_version = 0;
    // One byte more than the longest token, for the terminator.
    char token[DAPI_AUTH_MAX_TOKEN + 1] = {};
    // Filled only by a successful probe and cleared by the next begin_with; forget_everything
    // leaves it alone.
    char probed_identity[DAPI_AUTH_IDENTITY_SIZE] = {};
    long last_status = 0; // of the last transfer that ended: HTTP status (0: none)
    long last_verify = 0; // and the certificate check's result (0: good or not reached)
    size_t token_length = 0;
    // Comes with the token from the log-in answer and is wiped together with it.
    uint16_t service_port = 0;

    // Called once per finished transfer; may be null.
    dapi_auth_result_fn callback = nullptr;
    void *user = nullptr;

    // The running transfer.
    CURLM *multi = nullptr;
    // Created together with multi for each transfer and freed together in end_transfer.
    CURL *easy = nullptr;
    char *body = nullptr; // DAPI_AUTH_MAX_BODY + 1 bytes, never grown, wiped when freed
    size_t body_length = 0;
    // Set by on_curl_body when the answer would overflow body, so the outcome is reported as
    // malformed.
    bool body_too_large = false;
    // Set when the loop refuses a watch or the socket list cannot grow; the next drive or retry
    // then ends the transfer.
    bool watch_failed = false;
    char error_buffer[CURL_ERROR_SIZE] = {};
    std::string form; // the log-in form; wiped with the transfer
    // One entry per socket libcurl has told about, dropped once it is neither wanted nor watched.
    std::vector<CurlSocket> sockets;
    aud_timer_t *curl_timer = nullptr;  // libcurl's own time-out
    aud_timer_t *retry_timer = nullptr; // watches the loop could not take in this pass
    aud_timer_t *deadline = nullptr;    // the latest end of a transfer, whatever libcurl does

    // The CAs trusted for this identify and log-in, read once for both
    // (null without a CA: the trusted key alone decides).
    X509_STORE *trust = nullptr;

    // Settings.
    std::string ca_file;
    std::string trusted_key;
    // Compared with the server's identity to tell whether the server still uses the default one.
    std::string default_identity = DAPI_AUTH_DEFAULT_IDENTITY;
    // Zero is never stored here: dapi_auth__set_timeouts turns zero into the default.
    uint32_t connect_timeout_ms = DAPI_AUTH_CONNECT_TIMEOUT_MS;
    uint32_t transfer_timeout_ms = DAPI_AUTH_TRANSFER_TIMEOUT_MS;
};

namespace {

// True in every phase reached through a successful identify.
bool has_identity(const dapi_auth_t *client)
{
    return client->phase == DAPI_AUTH_PHASE_IDENTIFIED ||
           client->phase == DAPI_AUTH_PHASE_ACQUIRING_TOKEN ||
           client->phase == DAPI_AUTH_PHASE_TOKEN_ACQUIRED;
}

// Widened before multiplying so large values cannot wrap: 2000 ms becomes 2,000,000 us.
aud_utime_t from_ms(uint32_t ms) { return aud_utime_from_us(int64_t{ms} * 1000); }

// Overwrites the characters first, since clear() alone leaves them in the string's buffer.
void wipe_string(std::string &s)
{
    if (!s.empty())
        OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

// The service port is only meaningful with a token, so it goes too.
void wipe_token(dapi_auth_t *client)
{
    OPENSSL_cleanse(client->token, sizeof client->token);
    client->token_length = 0;
    client->service_port = 0;
}

// ---- Socket watches -------------------------------------------------------

void on_socket_ready(aud_socket_t s, aud_watch_kind_t kind, void *user);

// Brings one watch kind of a socket to what libcurl wants. False when the
// loop refused for good; pending is set when it can take the watch only in
// its next pass.
bool apply_watch(dapi_auth_t *client, CurlSocket &sock, aud_watch_kind_t kind, bool want,
                 bool &on, bool &pending)
{
    // Nothing to do when the loop already matches what libcurl wants.
    if (want == on)
        return true;
    // The removal's result is not checked; the watch counts as gone either way.
    if (!want) {
        (void)aud_runloop_watch(client->loop, sock.fd, kind, nullptr, client, AUD_WATCH_REMOVE);
        on = false;
        return true;
    }
    const aud_error_t rc = aud_runloop_watch(client->loop, sock.fd, kind, on_socket_ready, client,
                                             AUD_WATCH_ADD);
    if (rc == AUD_SUCCESS) {
        on = true;
        return true;
    }
    // The add counts as done for now; sync_watches arms the retry timer so on_retry_due tries
    // again.
    if (rc == AUD_ERR_ALREADY) {
        // Removed earlier in this pass; the loop takes it again next pass.
        pending = true;
        return true;
    }
    // Any other error is final for this transfer: logged, and the caller sets watch_failed.
    char text[AUD_ERROR_TEXT_SIZE];
    aud_log(client->log, AUD_LOG_ERROR, "%s: cannot watch socket %d: %s\n", "dapi_auth__watch",
            int(sock.fd), aud_error_format(rc, text));
    return false;
}

// Applies read and then write for each socket, drops entries that are fully idle, and re-arms the
// retry timer when any add has to wait a pass. It only flags refusals; drive and on_retry_due act
// on the flag.
void sync_watches(dapi_auth_t *client)
{
    bool pending = false;
    for (CurlSocket &sock : client->sockets) {
        // Short-circuit: when the read watch is refused, the write watch of that socket is left
        // untouched.
        if (!apply_watch(client, sock, AUD_WATCH_READ, sock.want_read, sock.reading, pending) ||
            !apply_watch(client, sock, AUD_WATCH_WRITE, sock.want_write, sock.writing, pending))
            client->watch_failed = true;
    }
    // An entry stays while libcurl wants something or a watch is still held, so a pending add
    // keeps its entry.
    client->sockets.erase(std::remove_if(client->sockets.begin(), client->sockets.end(),
                                         [](const CurlSocket &s) {
                                             return !s.want_read && !s.want_write && !s.reading &&
                                                    !s.writing;
                                         }),
                          client->sockets.end());
    if (pending) {
        // A zero delay fires the retry timer in the loop's next pass.
        const aud_utime_t now{0, 0};
        (void)aud_timer_set_oneshot(client->retry_timer, nullptr, &now);
    }
}

// A linear search; a transfer has few sockets.
CurlSocket *find_socket(dapi_auth_t *client, curl_socket_t fd)
{
    for (CurlSocket &sock : client->sockets)
        if (sock.fd == fd)
            return &sock;
    return nullptr;
}

// Clearing both wants lets sync_watches remove the watches and then the entry.
void forget_socket(dapi_auth_t *client, curl_socket_t fd)
{
    if (CurlSocket *sock = find_socket(client, fd)) {
        sock->want_read = sock->want_write = false;
        sync_watches(client);
    }
}

// libcurl's socket callback. CURL_POLL_IN, OUT and INOUT set the wants; CURL_POLL_REMOVE clears
// both, so the entry goes away after its watches. It always returns 0, so libcurl keeps going; a
// failure to record the socket is flagged in watch_failed instead.
int on_curl_socket(CURL *, curl_socket_t fd, int what, void *user, void *)
{
    auto *client = static_cast<dapi_auth_t *>(user);
    CurlSocket *sock = find_socket(client, fd);
    if (!sock) {
        // A removal for a socket never recorded needs nothing.
        if (what == CURL_POLL_REMOVE)
            return 0;
        try {
            client->sockets.push_back(CurlSocket{fd});
        } catch (const std::bad_alloc &) {
            client->watch_failed = true;
            return 0;
        }
        // Taken after push_back, since growing the vector can move every entry.
        sock = &client->sockets.back();
    }
    // For example CURL_POLL_INOUT sets both flags, and CURL_POLL_REMOVE clears both.
    sock->want_read = what == CURL_POLL_IN || what == CURL_POLL_INOUT;
    sock->want_write = what == CURL_POLL_OUT || what == CURL_POLL_INOUT;
    sync_watches(client);
    return 0;
}

// libcurl closes its sockets through here, so no watch outlives its socket.
int on_curl_close_socket(void *user, curl_socket_t fd)
{
    // The watch is dropped while the descriptor is still open, before close lets its number be
    // reused.
    forget_socket(static_cast<dapi_auth_t *>(user), fd);
    return close(fd);
}

// libcurl's timer callback: a negative time-out cancels the timer, and zero fires it in the next
// pass. Returning -1 tells libcurl that the timer could not be set.
int on_curl_timer(CURLM *, long timeout_ms, void *user)
{
    auto *client = static_cast<dapi_auth_t *>(user);
    if (timeout_ms < 0) {
        (void)aud_timer_stop(client->curl_timer);
        return 0;
    }
    // For example 250 ms becomes a 250,000 us one-shot delay.
    const aud_utime_t delay = aud_utime_from_us(int64_t{timeout_ms} * 1000);
    return aud_timer_set_oneshot(client->curl_timer, nullptr, &delay) == AUD_SUCCESS ? 0 : -1;
}

// ---- Transfers -------------------------------------------------------------

size_t on_curl_body(char *data, size_t size, size_t count, void *user)
{
    // Gets bytes as they arrive into the fixed buffer, keeping it NUL-terminated so the parsers
    // can read it as text.
    auto *client = static_cast<dapi_auth_t *>(user);
    const size_t bytes = size * count;
    // Written as a subtraction from the limit, which cannot wrap because body_length never exceeds
    // DAPI_AUTH_MAX_BODY.
    if (bytes > DAPI_AUTH_MAX_BODY - client->body_length) {
        client->body_too_large = true;
        return 0; // a short count stops the transfer
    }
    std::memcpy(client->body + client->body_length, data, bytes);
    client->body_length += bytes;
    // The extra byte allocated past DAPI_AUTH_MAX_BODY leaves room for this terminator even when
    // the buffer is full.
    client->body[client->body_length] = '\0';
    return bytes;
}

// The context trusts exactly the configured CAs: whatever store libcurl
// set up (the system's, by default) is replaced.
CURLcode on_curl_ssl_ctx(CURL *, void *ssl_ctx, void *user)
{
    auto *client = static_cast<dapi_auth_t *>(user);
    auto *ctx = static_cast<SSL_CTX *>(ssl_ctx);
    // TLS below 1.2 is refused for the connection; a failure here fails the transfer.
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1)
        return CURLE_SSL_CIPHER;
    // Without loaded CAs a new empty store is used, so no CA can vouch for the server and only the
    // pinned key or the probe's lack of checks applies.
    X509_STORE *store = client->trust ? client->trust : X509_STORE_new();
    // SSL_CTX_set_cert_store takes over the store it is given, so the shared store needs an extra
    // reference or the context would free client->trust.
    if (!store || (client->trust && X509_STORE_up_ref(store) != 1)) {
        ERR_clear_error();
        return CURLE_OUT_OF_MEMORY;
    }
    SSL_CTX_set_cert_store(ctx, store);
    return CURLE_OK;
}

// Drops the client's reference; contexts that still hold the store keep their own.
void release_trust(dapi_auth_t *client)
{
    X509_STORE_free(client->trust);
    client->trust = nullptr;
}

// Reads the configured CAs once for an identify and the log-in after it.
aud_error_t load_trust(dapi_auth_t *client)
{
    // A store from an earlier identify is never reused.
    release_trust(client);
    // Without any CA, trust stays null and set_options pins the trusted key instead.
    if (!dapi_auth__has_ca(client))
        return AUD_SUCCESS;
    client->trust = X509_STORE_new();
    if (!client->trust)
        return AUD_ERR_NOMEMORY;
    // A file that cannot be read leaves the store empty: the server is then
    // refused as untrusted, which is what the user must hear.
    (void)dapi_auth__add_trusted_cas(client->trust, client->ca_file.c_str(), client->log);
    return AUD_SUCCESS;
}

// Ends the running transfer, if any, and forgets what it received.
void end_transfer(dapi_auth_t *client)
{
    // The easy handle leaves the multi handle before either is freed. Sockets libcurl closes
    // during cleanup pass through on_curl_close_socket and leave the list.
    if (client->multi && client->easy)
        (void)curl_multi_remove_handle(client->multi, client->easy);
    if (client->easy)
        curl_easy_cleanup(client->easy);
    if (client->multi)
        curl_multi_cleanup(client->multi);
    client->easy = nullptr;
    client->multi = nullptr;
    // Any socket still listed has its watches removed here before the list is cleared.
    for (CurlSocket &sock : client->sockets)
        sock.want_read = sock.want_write = false;
    sync_watches(client);
    client->sockets.clear();
    (void)aud_timer_stop(client->curl_timer);
    (void)aud_timer_stop(client->retry_timer);
    (void)aud_timer_stop(client->deadline);
    if (client->body) {
        // The whole buffer is wiped, not just body_length bytes.
        OPENSSL_cleanse(client->body, DAPI_AUTH_MAX_BODY + 1);
        std::free(client->body);
        client->body = nullptr;
    }
    client->body_length = 0;
    client->body_too_large = false;
    // The flags are reset so they do not carry into the next transfer.
    client->watch_failed = false;
    std::memset(client->error_buffer, 0, sizeof client->error_buffer);
    wipe_string(client->form);
}

// Returns the client to IDLE. Settings, the callback, the last outcome and probed_identity are
// kept.
void forget_everything(dapi_auth_t *client)
{
    end_transfer(client);
    release_trust(client);
    client->base_url.clear();
    std::memset(client->identity, 0, sizeof client->identity);
    client->identity_length = 0;
    client->api_version = 0;
    wipe_token(client);
    client->phase = DAPI_AUTH_PHASE_IDLE;
}

// A probe only connects and shakes hands; an identify is a GET; a log-in is a POST.
enum class Transfer { probe, identify, login };

// Each option's result is folded into ok, so a single refusal fails the whole setup; only
// CURLOPT_CA_CACHE_TIMEOUT is set without a check.
bool set_options(dapi_auth_t *client, const std::string &url, Transfer kind)
{
    CURL *e = client->easy;
    bool ok = true;
    auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
    auto set_multi = [&ok](CURLMcode rc) { ok = ok && rc == CURLM_OK; };
    set(curl_easy_setopt(e, CURLOPT_URL, url.c_str()));
    set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https"));
    // A redirect is answered, not followed: only the identified server is asked.
    set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
    set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
    // The manager sits on the local network: no proxy from the environment.
    set(curl_easy_setopt(e, CURLOPT_PROXY, ""));
    set(curl_easy_setopt(e, CURLOPT_NOPROXY, "*"));
    set(curl_easy_setopt(e, CURLOPT_SSLVERSION, long{CURL_SSLVERSION_TLSv1_2}));
    // The host name is not checked: the server is known by its CA and key,
    // as on the control connection.
    set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L));
    // Never the system's CA store: only the configured CAs (in the context
    // callback) or, without any, the trusted key.
    set(curl_easy_setopt(e, CURLOPT_CAINFO, nullptr));
    set(curl_easy_setopt(e, CURLOPT_CAPATH, nullptr));
    // Peer verification is on only for an identify or log-in with loaded CAs. A probe never
    // verifies, since it reads the key of a server not yet trusted.
    const bool by_ca = kind != Transfer::probe && client->trust;
    set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, by_ca ? 1L : 0L));
    // With CONNECT_ONLY no request is sent: the transfer ends after the handshake, which is enough
    // to collect the certificate.
    if (kind == Transfer::probe) {
        set(curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L));
    } else if (!by_ca) {
        // Without CAs and without a trusted key nothing could vouch for the server, so setup fails
        // rather than pinning an empty key.
        if (client->trusted_key.empty())
            ok = false;
        set(curl_easy_setopt(e, CURLOPT_PINNEDPUBLICKEY, client->trusted_key.c_str()));
    }
    set(curl_easy_setopt(e, CURLOPT_CERTINFO, 1L));
    set(curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, on_curl_ssl_ctx));
    set(curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, client));
    set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_curl_body));
    set(curl_easy_setopt(e, CURLOPT_WRITEDATA, client));
    set(curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, curl_off_t{DAPI_AUTH_MAX_BODY}));
    set(curl_easy_setopt(e, CURLOPT_ERRORBUFFER, client->error_buffer));
    set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long{client->connect_timeout_ms}));
    set(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long{client->transfer_timeout_ms}));
    set(curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, on_curl_close_socket));
    set(curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, client));
    (void)curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    // The multi handle is new for each transfer, so its callbacks are set each time.
    set_multi(curl_multi_setopt(client->multi, CURLMOPT_SOCKETFUNCTION, on_curl_socket));
    set_multi(curl_multi_setopt(client->multi, CURLMOPT_SOCKETDATA, client));
    set_multi(curl_multi_setopt(client->multi, CURLMOPT_TIMERFUNCTION, on_curl_timer));
    set_multi(curl_multi_setopt(client->multi, CURLMOPT_TIMERDATA, client));
    return ok;
}

// The log-in form, each field URL-encoded; the escaped copies are wiped.
bool build_form(dapi_auth_t *client, const char *user_name, const char *password)
{
    // A length of 0 makes curl_easy_escape measure the string itself.
    char *user_escaped = curl_easy_escape(client->easy, user_name, 0);
    char *password_escaped = curl_easy_escape(client->easy, password, 0);
    bool ok = user_escaped && password_escaped;
    if (ok) {
        const size_t user_length = std::strlen(user_escaped);
        const size_t password_length = std::strlen(password_escaped);
        try {
            // sizeof counts the literal's terminator, so one byte is spare. For a user "a b"
            // (escaped "a%20b", 5) and a password "x" (1), it reserves 20 + 5 + 1 = 26 bytes for a
            // 25-character form.
            client->form.reserve(sizeof "username=&password=" + user_length + password_length);
            client->form.append("username=").append(user_escaped, user_length);
            client->form.append("&password=").append(password_escaped, password_length);
        } catch (const std::bad_alloc &) {
            ok = false;
        }
    }
    // Runs whether or not the form was built, so no escaped credential outlives this call.
    for (char *escaped : {user_escaped, password_escaped}) {
        if (escaped) {
            OPENSSL_cleanse(escaped, std::strlen(escaped));
            curl_free(escaped);
        }
    }
    return ok;
}

// Starts a GET of url, or with user_name a log-in POST pinned to the
// identity. On failure nothing of the transfer is left.
aud_error_t start_transfer(dapi_auth_t *client, const std::string &url, Transfer kind,
                           const char *user_name, const char *password)
{
    // Ends whatever transfer was running first, keeping one transfer per client.
    end_transfer(client);
    client->body = static_cast<char *>(std::malloc(DAPI_AUTH_MAX_BODY + 1));
    if (!client->body) {
        // This message goes straight to stderr, not through the client's log.
        std::fputs("Failed to allocate memory.\n", stderr);
        return AUD_ERR_NOMEMORY;
    }
    client->body[0] = '\0';
    client->easy = curl_easy_init();
    client->multi = curl_multi_init();
    if (!client->easy || !client->multi) {
        // end_transfer also frees the buffer and whichever handle was created.
        end_transfer(client);
        return AUD_ERR_NOMEMORY;
    }
    bool ok = set_options(client, url, kind);
    if (ok && kind == Transfer::login) {
        // The log-in pins the identity learned by the identify, replacing any trusted-key pin
        // set_options chose. CURLOPT_POSTFIELDS does not copy the data, so form must live until
        // end_transfer wipes it.
        ok = curl_easy_setopt(client->easy, CURLOPT_PINNEDPUBLICKEY, client->identity) == CURLE_OK &&
             build_form(client, user_name, password) &&
             curl_easy_setopt(client->easy, CURLOPT_POSTFIELDSIZE, long(client->form.size())) ==
                 CURLE_OK &&
             curl_easy_setopt(client->easy, CURLOPT_POSTFIELDS, client->form.c_str()) == CURLE_OK;
    }
    if (!ok) {
        aud_log(client->log, AUD_LOG_ERROR, "%s: cannot set up the transfer\n", "dapi_auth__start");
        end_transfer(client);
        return AUD_ERR_FAULT;
    }
    // The deadline is the transfer time-out plus the grace: 10000 ms gives 12000 ms. Adding the
    // handle makes libcurl set its first timer through on_curl_timer.
    const aud_utime_t deadline = from_ms(client->transfer_timeout_ms + kDeadlineGraceMs);
    if (curl_multi_add_handle(client->multi, client->easy) != CURLM_OK ||
        aud_timer_set_oneshot(client->deadline, nullptr, &deadline) != AUD_SUCCESS) {
        end_transfer(client);
        return AUD_ERR_FAULT;
    }
    return AUD_SUCCESS;
}

// Records the HTTP status and certificate check for dapi_auth__get_last_outcome even when the
// transfer failed. The specific codes are tested first, and an overflowing body is only considered
// after them: the write error that on_curl_body causes then becomes MALFORMED.
dapi_auth_result_t map_curl_result(dapi_auth_t *client, CURLcode code, const char *who)
{
    // Kept for the user's message: which status, which certificate fault.
    client->last_status = 0;
    client->last_verify = 0;
    // Guarded because the outcome is recorded only while the easy handle is still alive.
    if (client->easy) {
        (void)curl_easy_getinfo(client->easy, CURLINFO_RESPONSE_CODE, &client->last_status);
        (void)curl_easy_getinfo(client->easy, CURLINFO_SSL_VERIFYRESULT, &client->last_verify);
    }
    dapi_auth_result_t result;
    if (code == CURLE_OK)
        result = DAPI_AUTH_RESULT_SUCCESS;
    else if (code == CURLE_COULDNT_CONNECT)
        result = DAPI_AUTH_RESULT_CONNECT_FAILED;
    else if (code == CURLE_SSL_CONNECT_ERROR)
        result = DAPI_AUTH_RESULT_TLS_HANDSHAKE;
    else if (code == CURLE_PEER_FAILED_VERIFICATION)
        result = DAPI_AUTH_RESULT_CERTIFICATE_UNTRUSTED;
    else if (code == CURL_LAST) {
        // Sentinel: libcurl gave no result (its driving failed).
        aud_log(client->log, AUD_LOG_ERROR, "%s: No result from cURL\n", who);
        result = DAPI_AUTH_RESULT_OTHER;
    } else if (client->body_too_large || code == CURLE_FILESIZE_EXCEEDED) {
        aud_log(client->log, AUD_LOG_ERROR, "%s: Response from server is larger than %zu bytes\n",
                who, DAPI_AUTH_MAX_BODY);
        result = DAPI_AUTH_RESULT_MALFORMED;
    } else {
        aud_log(client->log, AUD_LOG_ERROR, "%s: Connect Error cURL code: %s\n", who,
                curl_easy_strerror(code));
        result = DAPI_AUTH_RESULT_CONNECTION_ERROR;
    }
    // libcurl's own detail is logged only for a real libcurl failure, not for success or the
    // sentinel.
    if (code != CURLE_OK && code != CURL_LAST && client->error_buffer[0])
        aud_log(client->log, AUD_LOG_ERROR, "%s: cURL error: %s\n", who, client->error_buffer);
    return result;
}

// The identity of the server's own certificate: the first one libcurl lists
// (the server's chain, if it sends one, follows it).
bool read_server_identity(dapi_auth_t *client, char identity[DAPI_AUTH_IDENTITY_SIZE])
{
    // Emptied first so a failure never leaves stale text for the caller.
    identity[0] = '\0';
    curl_certinfo *info = nullptr;
    if (curl_easy_getinfo(client->easy, CURLINFO_CERTINFO, &info) != CURLE_OK || !info ||
        info->num_of_certs < 1)
        return false;
    // Each entry is "Name:value"; the PEM text sits in the "Cert:" entry, and the first one found
    // decides the result.
    for (curl_slist *entry = info->certinfo[0]; entry; entry = entry->next) {
        if (std::strncmp(entry->data, "Cert:", 5) != 0)
            continue;
        const char *pem = entry->data + 5;
        // A length of -1 lets BIO_new_mem_buf measure the text up to its terminator.
        BIO *bio = BIO_new_mem_buf(pem, -1);
        X509 *cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(bio);
        // Clears the queue so a parse failure leaves no OpenSSL error behind for later calls.
        ERR_clear_error();
        if (!cert) {
            std::fputs("PEM_read_bio_X509 failed...\n", stdout);
            return false;
        }
        const bool ok = dapi_auth__identity_of_x509(cert, identity);
        X509_free(cert);
        if (!ok)
            std::fputs("get_x509_fingerprint failed...\n", stdout);
        return ok;
    }
    // False when the server's entry has no "Cert:" line.
    return false;
}

// Stays 0 when no HTTP answer came, as after a probe.
long response_status(dapi_auth_t *client)
{
    long status = 0;
    (void)curl_easy_getinfo(client->easy, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

void report(dapi_auth_t *client, dapi_auth_result_t result)
{
    // The callback may start the next step or release the client: nothing
    // of the client is touched after it.
    if (client->callback)
        client->callback(client, result, client->user);
}

// Reads the identity and the status before end_transfer frees the handle. Success needs a server
// certificate and an answer that dapi_auth__read_identify_answer accepts; it is also told whether
// the identity equals the default. Only then are the identity and version kept; any failure
// returns the client to IDLE before the callback runs.
void dapi_auth__process_identifying_internal(dapi_auth_t *client, CURLcode code)
{
    dapi_auth_result_t result = map_curl_result(client, code, __func__);
    char identity[DAPI_AUTH_IDENTITY_SIZE];
    const bool have_identity = read_server_identity(client, identity);
    const long status = response_status(client);
    int api_version = 0;
    if (result == DAPI_AUTH_RESULT_SUCCESS) {
        if (!have_identity) {
            aud_log(client->log, AUD_LOG_ERROR, "%s: No server certificate to identify by\n",
                    __func__);
            result = DAPI_AUTH_RESULT_OTHER;
        } else {
            result = dapi_auth__read_identify_answer(
                status, client->body, client->body_length,
                client->default_identity == identity, client->log, &api_version);
        }
    }
    end_transfer(client);
    if (result == DAPI_AUTH_RESULT_SUCCESS) {
        std::memcpy(client->identity, identity, sizeof identity);
        client->identity_length = std::strlen(identity);
        client->api_version = api_version;
        client->phase = DAPI_AUTH_PHASE_IDENTIFIED;
    } else {
        forget_everything(client);
    }
    report(client, result);
}

// A failed log-in leaves the client IDENTIFIED so the log-in can be tried again, while a success
// stores the token and port and moves to TOKEN_ACQUIRED. Any earlier token is wiped either way,
// and so is the parsed answer.
void dapi_auth__process_acquiring_token_internal(dapi_auth_t *client, CURLcode code)
{
    dapi_auth_result_t result = map_curl_result(client, code, __func__);
    const long status = response_status(client);
    dapi_auth_login_answer_t answer{};
    if (result == DAPI_AUTH_RESULT_SUCCESS)
        result = dapi_auth__read_login_answer(client->api_version, status, client->body,
                                              client->body_length, client->log, &answer);
    end_transfer(client);
    wipe_token(client);
    if (result == DAPI_AUTH_RESULT_SUCCESS) {
        // The copy includes the answer's terminator.
        std::memcpy(client->token, answer.token, answer.token_length + 1);
        client->token_length = answer.token_length;
        client->service_port = answer.service_port;
        client->phase = DAPI_AUTH_PHASE_TOKEN_ACQUIRED;
    } else {
        client->phase = DAPI_AUTH_PHASE_IDENTIFIED;
    }
    OPENSSL_cleanse(&answer, sizeof answer);
    report(client, result);
}

// The identity is read before forget_everything ends the transfer. A probe always leaves the
// client IDLE; only probed_identity keeps what it learned.
void dapi_auth__process_probing_internal(dapi_auth_t *client, CURLcode code)
{
    dapi_auth_result_t result = map_curl_result(client, code, __func__);
    char identity[DAPI_AUTH_IDENTITY_SIZE];
    const bool have_identity = read_server_identity(client, identity);
    forget_everything(client);
    if (result == DAPI_AUTH_RESULT_SUCCESS && !have_identity) {
        aud_log(client->log, AUD_LOG_ERROR, "%s: No server certificate to identify by\n", __func__);
        result = DAPI_AUTH_RESULT_OTHER;
    }
    if (result == DAPI_AUTH_RESULT_SUCCESS)
        std::memcpy(client->probed_identity, identity, sizeof identity);
    report(client, result);
}

// Phases without a transfer in flight just end it, and no callback runs.
void finish(dapi_auth_t *client, CURLcode code)
{
    if (client->phase == DAPI_AUTH_PHASE_PROBING)
        dapi_auth__process_probing_internal(client, code);
    else if (client->phase == DAPI_AUTH_PHASE_IDENTIFYING)
        dapi_auth__process_identifying_internal(client, code);
    else if (client->phase == DAPI_AUTH_PHASE_ACQUIRING_TOKEN)
        dapi_auth__process_acquiring_token_internal(client, code);
    else
        end_transfer(client);
}

// Lets libcurl act on a socket (or on its time-out) and ends the transfer
// when libcurl is done with it.
void drive(dapi_auth_t *client, curl_socket_t fd, int events)
{
    // The callback in finish may release the client, so nothing of it is used afterwards.
    int running = 0;
    const CURLMcode rc = curl_multi_socket_action(client->multi, fd, events, &running);
    // A libcurl failure or a refused watch ends the transfer with the CURL_LAST sentinel, reported
    // as OTHER.
    if (rc != CURLM_OK || client->watch_failed) {
        if (rc != CURLM_OK)
            aud_log(client->log, AUD_LOG_ERROR, "%s: %s\n", "dapi_auth__drive",
                    curl_multi_strerror(rc));
        finish(client, CURL_LAST);
        return;
    }
    int left = 0;
    // Only a completion message for this client's easy handle ends the transfer; other messages
    // are skipped.
    while (CURLMsg *msg = curl_multi_info_read(client->multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == client->easy) {
            finish(client, msg->data.result);
            return;
        }
    }
}

// Readiness that arrives after the transfer ended is ignored.
void on_socket_ready(aud_socket_t s, aud_watch_kind_t kind, void *user)
{
    auto *client = static_cast<dapi_auth_t *>(user);
    if (!client->multi)
        return;
    // Read maps to CURL_CSELECT_IN and write to CURL_CSELECT_OUT; any other kind is passed on as
    // an error.
    const int events = kind == AUD_WATCH_READ    ? CURL_CSELECT_IN
                       : kind == AUD_WATCH_WRITE ? CURL_CSELECT_OUT
                                                 : CURL_CSELECT_ERR;
    drive(client, s, events);
}

void on_curl_timer_due(aud_timer_t *, void *user)
{
    auto *client = static_cast<dapi_auth_t *>(user);
    if (client->multi)
        drive(client, CURL_SOCKET_TIMEOUT, 0);
}

void on_retry_due(aud_timer_t *, void *user)
{
    auto *client = static_cast<dapi_auth_t *>(user);
    // Retries the adds that had to wait a pass; a refusal now ends the transfer.
    sync_watches(client);
    if (client->multi && client->watch_failed)
        finish(client, CURL_LAST);
}

// Only runs when libcurl missed its own time-out: with 10000 ms it fires at 12000 ms. The result
// maps to CONNECTION_ERROR.
void on_deadline(aud_timer_t *, void *user)
{
    auto *client = static_cast<dapi_auth_t *>(user);
    if (!client->multi)
        return;
    aud_log(client->log, AUD_LOG_ERROR, "%s: No answer from the server within %u ms\n",
            "dapi_auth__deadline", unsigned(client->transfer_timeout_ms));
    finish(client, CURLE_OPERATION_TIMEDOUT);
}

// Allows letters, digits and . - _ : [ ], so "fe80::1" passes but "host/x" or "a@b" fails. This
// keeps the address from adding a path, query or user part to the URL.
bool address_is_acceptable(const char *address, size_t length)
{
    if (length == 0 || length > DAPI_AUTH_MAX_ADDRESS)
        return false;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(address[i]);
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
        if (!ok)
            return false;
    }
    return true;
}

// The timer calls fn with the client; only the creation result counts, not the naming.
aud_error_t new_timer(dapi_auth_t *client, aud_timer_fn fn, const char *name, aud_timer_t **out)
{
    aud_error_t rc = aud_timer_new(client->loop, fn, client, out);
    if (rc == AUD_SUCCESS)
        (void)aud_timer_set_name(*out, name);
    return rc;
}

} // namespace

// *out is cleared first so a failure always leaves it null. Every successful curl_global_init here
// is matched by one curl_global_cleanup, on the allocation failure or in dapi_auth__release.
aud_error_t dapi_auth__new(aud_env_t *env, dapi_auth_t **out)
{
    if (!out)
        return AUD_ERR_INVALIDPARAMETER;
    *out = nullptr;
    if (!env || !aud_env_get_runloop(env))
        return AUD_ERR_INVALIDPARAMETER;
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK)
        return AUD_ERR_NOTINITIALISED;
    auto *client = new (std::nothrow) dapi_auth_t;
    if (!client) {
        curl_global_cleanup();
        return AUD_ERR_NOMEMORY;
    }
    client->env = env;
    client->log = aud_env_get_log(env);
    client->loop = aud_env_get_runloop(env);
    aud_error_t rc = new_timer(client, on_curl_timer_due, "dapi_auth transfer", &client->curl_timer);
    if (rc == AUD_SUCCESS)
        rc = new_timer(client, on_retry_due, "dapi_auth watches", &client->retry_timer);
    if (rc == AUD_SUCCESS)
        rc = new_timer(client, on_deadline, "dapi_auth deadline", &client->deadline);
    if (rc != AUD_SUCCESS) {
        // Release also undoes curl_global_init and frees the timers already made.
        dapi_auth__release(client);
        return rc;
    }
    *out = client;
    return AUD_SUCCESS;
}

// forget_everything stops the timers before they are released.
void dapi_auth__release(dapi_auth_t *client)
{
    if (!client)
        return;
    forget_everything(client);
    aud_timer_release(client->curl_timer);
    aud_timer_release(client->retry_timer);
    aud_timer_release(client->deadline);
    delete client;
    curl_global_cleanup();
}

// A null fn is allowed: report then calls nothing.
aud_error_t dapi_auth__set_result_callback(dapi_auth_t *client, dapi_auth_result_fn fn, void *user)
{
    if (!client)
        return AUD_ERR_INVALIDPARAMETER;
    client->callback = fn;
    client->user = user;
    return AUD_SUCCESS;
}

namespace {

// Forgets everything and sets the base URL for address and port.
aud_error_t begin_with(dapi_auth_t *client, const char *address, uint16_t port)
{
    // Checked before forgetting, so bad input leaves the current state alone.
    if (!client || !address || port == 0)
        return AUD_ERR_INVALIDPARAMETER;
    const size_t length = std::strlen(address);
    if (!address_is_acceptable(address, length))
        return AUD_ERR_INVALIDPARAMETER;
    forget_everything(client);
    std::memset(client->probed_identity, 0, sizeof client->probed_identity);
    const bool bare_ipv6 = std::strchr(address, ':') && address[0] != '[';
    try {
        client->base_url = "https://";
        client->base_url.append(bare_ipv6 ? "[" : "").append(address).append(bare_ipv6 ? "]" : "");
        client->base_url.append(":").append(std::to_string(port));
    } catch (const std::bad_alloc &) {
        // Clears a partly built URL.
        forget_everything(client);
        return AUD_ERR_NOMEMORY;
    }
    return AUD_SUCCESS;
}

} // namespace

// Starts the identify; its result arrives through the callback. It refuses to start when neither a
// CA nor a trusted key could vouch for the server.
aud_error_t dapi_auth__identify(dapi_auth_t *client, const char *address, uint16_t port)
{
    aud_error_t rc = begin_with(client, address, port);
    if (rc != AUD_SUCCESS)
        return rc;
    if (!dapi_auth__has_ca(client) && client->trusted_key.empty()) {
        aud_log(client->log, AUD_LOG_ERROR, "%s: No CA configured and no server key trusted\n", __func__);
        forget_everything(client);
        return AUD_ERR_POLICY;
    }
    std::string url;
    try {
        url = client->base_url + "/dapi";
    } catch (const std::bad_alloc &) {
        forget_everything(client);
        return AUD_ERR_NOMEMORY;
    }
    rc = load_trust(client);
    aud_log(client->log, AUD_LOG_ERROR, "%s: Attempting to identify on: %s\n", __func__, url.c_str());
    if (rc == AUD_SUCCESS)
        rc = start_transfer(client, url, Transfer::identify, nullptr, nullptr);
    if (rc != AUD_SUCCESS) {
        forget_everything(client);
        return rc;
    }
    // The phase is set only once the transfer has started, so a failed start leaves the client
    // IDLE.
    client->phase = DAPI_AUTH_PHASE_IDENTIFYING;
    return AUD_SUCCESS;
}

// Reads the key of a server that need not be trusted yet: no trust is loaded and peer checks are
// off. The URL's path is never requested, since the transfer stops after connecting.
aud_error_t dapi_auth__probe(dapi_auth_t *client, const char *address, uint16_t port)
{
    aud_error_t rc = begin_with(client, address, port);
    if (rc != AUD_SUCCESS)
        return rc;
    aud_log(client->log, AUD_LOG_ERROR, "%s: Reading the server key of: %s\n", __func__,
            client->base_url.c_str());
    rc = start_transfer(client, client->base_url + "/", Transfer::probe, nullptr, nullptr);
    if (rc != AUD_SUCCESS) {
        forget_everything(client);
        return rc;
    }
    client->phase = DAPI_AUTH_PHASE_PROBING;
    return AUD_SUCCESS;
}

// Either output may be null. The values belong to the last transfer that ended and survive a
// reset.
void dapi_auth__get_last_outcome(const dapi_auth_t *client, long *http_status, long *verify_result)
{
    if (http_status)
        *http_status = client ? client->last_status : 0;
    if (verify_result)
        *verify_result = client ? client->last_verify : 0;
}

// Empty until a probe succeeds; the next probe or identify empties it again.
const char *dapi_auth__get_probed_identity(const dapi_auth_t *client)
{
    return client ? client->probed_identity : "";
}

// Credentials longer than DAPI_AUTH_MAX_CREDENTIAL are refused. A running log-in or a held token
// is dropped first, so a second log-in starts fresh.
aud_error_t dapi_auth__login(dapi_auth_t *client, const char *user_name, const char *password)
{
    if (!client || !user_name || !password || std::strlen(user_name) > DAPI_AUTH_MAX_CREDENTIAL ||
        std::strlen(password) > DAPI_AUTH_MAX_CREDENTIAL)
        return AUD_ERR_INVALIDPARAMETER;
    if (client->phase == DAPI_AUTH_PHASE_ACQUIRING_TOKEN ||
        client->phase == DAPI_AUTH_PHASE_TOKEN_ACQUIRED) {
        end_transfer(client);
        wipe_token(client);
        client->phase = DAPI_AUTH_PHASE_IDENTIFIED;
    }
    if (client->phase != DAPI_AUTH_PHASE_IDENTIFIED)
        return AUD_ERR_INVALIDSTATE;
    // Version 1 posts to "/api/login" and version 2 to "/dapi/v2/login"; any other version cannot
    // log in.
    const char *path = client->api_version == 1   ? "/api/login"
                       : client->api_version == 2 ? "/dapi/v2/login"
                                                  : nullptr;
    if (!path)
        return AUD_ERR_FAULT;
    std::string url;
    try {
        url = client->base_url + path;
    } catch (const std::bad_alloc &) {
        return AUD_ERR_NOMEMORY;
    }
    aud_log(client->log, AUD_LOG_ERROR, "%s: Attempting to login on: %s\n", __func__, url.c_str());
    const aud_error_t rc = start_transfer(client, url, Transfer::login, user_name, password);
    // On failure the phase stays IDENTIFIED, with any earlier token already wiped.
    if (rc != AUD_SUCCESS)
        return rc;
    client->phase = DAPI_AUTH_PHASE_ACQUIRING_TOKEN;
    return AUD_SUCCESS;
}

dapi_auth_phase_t dapi_auth__get_phase(const dapi_auth_t *client)
{
    return client ? client->phase : DAPI_AUTH_PHASE_IDLE;
}

// The pointer refers into the client and stays good until the next identify, probe or reset.
aud_error_t dapi_auth__get_identity(const dapi_auth_t *client, const char **identity,
                                    size_t *length)
{
    if (!client || !identity)
        return AUD_ERR_INVALIDPARAMETER;
    if (!has_identity(client))
        return AUD_ERR_INVALIDSTATE;
    *identity = client->identity;
    if (length)
        *length = client->identity_length;
    return AUD_SUCCESS;
}

// Compares the whole strings.
bool dapi_auth__identity_is_default(const dapi_auth_t *client)
{
    return client && has_identity(client) && client->default_identity == client->identity;
}

aud_error_t dapi_auth__get_login_api_version(const dapi_auth_t *client, int *version)
{
    if (!client || !version)
        return AUD_ERR_INVALIDPARAMETER;
    if (!has_identity(client))
        return AUD_ERR_INVALIDSTATE;
    *version = client->api_version;
    return AUD_SUCCESS;
}

// The pointer refers into the client; wipe_token overwrites the same bytes, so a caller holding it
// sees zeros after a discard, log-in or reset.
aud_error_t dapi_auth__get_token(const dapi_auth_t *client, const char **token, size_t *length)
{
    if (!client || !token)
        return AUD_ERR_INVALIDPARAMETER;
    if (client->phase != DAPI_AUTH_PHASE_TOKEN_ACQUIRED)
        return AUD_ERR_INVALIDSTATE;
    *token = client->token;
    if (length)
        *length = client->token_length;
    return AUD_SUCCESS;
}

aud_error_t dapi_auth__get_service_port(const dapi_auth_t *client, uint16_t *port)
{
    if (!client || !port)
        return AUD_ERR_INVALIDPARAMETER;
    if (client->phase != DAPI_AUTH_PHASE_TOKEN_ACQUIRED)
        return AUD_ERR_INVALIDSTATE;
    *port = client->service_port;
    return AUD_SUCCESS;
}

// Ends any transfer without a callback and forgets the identity and token.
aud_error_t dapi_auth__reset(dapi_auth_t *client)
{
    if (!client)
        return AUD_ERR_INVALIDPARAMETER;
    forget_everything(client);
    return AUD_SUCCESS;
}

// Stops a running log-in without a callback but keeps the identity; in other phases it does
// nothing.
aud_error_t dapi_auth__discard_token(dapi_auth_t *client)
{
    if (!client)
        return AUD_ERR_INVALIDPARAMETER;
    if (client->phase == DAPI_AUTH_PHASE_ACQUIRING_TOKEN ||
        client->phase == DAPI_AUTH_PHASE_TOKEN_ACQUIRED) {
        end_transfer(client);
        wipe_token(client);
        client->phase = DAPI_AUTH_PHASE_IDENTIFIED;
    }
    return AUD_SUCCESS;
}

// Null or empty clears the path; it is read at the next identify.
aud_error_t dapi_auth__set_ca_file(dapi_auth_t *client, const char *path)
{
    if (!client)
        return AUD_ERR_INVALIDPARAMETER;
    try {
        client->ca_file = path ? path : "";
    } catch (const std::bad_alloc &) {
        return AUD_ERR_NOMEMORY;
    }
    return AUD_SUCCESS;
}

// A CA exists when the built-in CA text is not empty, a file is set, or the environment names one.
bool dapi_auth__has_ca(const dapi_auth_t *client)
{
    return client && (DAPI_AUTH_BUILTIN_CA_PEM[0] != '\0' || !client->ca_file.empty() ||
                      dapi_auth__ca_file_from_environment());
}

// Null or empty clears the key, leaving only CAs to vouch for the server.
aud_error_t dapi_auth__set_trusted_key(dapi_auth_t *client, const char *identity)
{
    if (!client || (identity && std::strlen(identity) >= DAPI_AUTH_IDENTITY_SIZE))
        return AUD_ERR_INVALIDPARAMETER;
    client->trusted_key = identity ? identity : "";
    return AUD_SUCCESS;
}

// Zero picks the default, and at most one hour is accepted: (0, 5000) keeps the default connect
// time-out and sets the transfer to 5000 ms. The cap keeps the added grace in range.
aud_error_t dapi_auth__set_timeouts(dapi_auth_t *client, uint32_t connect_ms, uint32_t transfer_ms)
{
    if (!client || connect_ms > 3600000 || transfer_ms > 3600000)
        return AUD_ERR_INVALIDPARAMETER;
    client->connect_timeout_ms = connect_ms ? connect_ms : DAPI_AUTH_CONNECT_TIMEOUT_MS;
    client->transfer_timeout_ms = transfer_ms ? transfer_ms : DAPI_AUTH_TRANSFER_TIMEOUT_MS;
    return AUD_SUCCESS;
}

aud_error_t dapi_auth__set_default_identity(dapi_auth_t *client, const char *identity)
{
    if (!client || (identity && std::strlen(identity) >= DAPI_AUTH_IDENTITY_SIZE))
        return AUD_ERR_INVALIDPARAMETER;
    // Null restores the built-in default.
    client->default_identity = identity ? identity : DAPI_AUTH_DEFAULT_IDENTITY;
    return AUD_SUCCESS;
}

const char *dapi_auth__get_default_identity(const dapi_auth_t *client)
{
    // The pointer stays good until the next dapi_auth__set_default_identity.
    return client ? client->default_identity.c_str() : DAPI_AUTH_DEFAULT_IDENTITY;
}
