/*
 * Keeps one client's session with a Domain Manager. It finds the manager by discovery or is given
 * its address, identifies and logs in through the auth object, then opens the framed TLS control
 * connection and holds the domain list and the selected domain. An integer state drives
 * everything: API calls move it forward, and the auth, TLS, discovery and timer callbacks advance
 * it or unwind it, with failures after an address is known falling back to state 2. set_state is
 * the one place where transitions get their side effects. Events gather as bits in pending, and
 * only callbacks deliver them through flush, never while an API call is on the stack.
 */
#include "netaudio/ddm/ddm_domain_handler.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "netaudio/ddm/dapi_auth.h"
#include "netaudio/ddm/ddm_discovery.h"
#include "netaudio/ddm/tls_tcp_client.h"
#include "netaudio/platform/aud_interface.h"

namespace {

constexpr uint32_t kFrameToken = 1;
constexpr uint32_t kFrameTunnel = 2;
constexpr uint32_t kFrameDomainList = 3;
constexpr uint32_t kFrameHello = 5;
constexpr uint32_t kFrameKeepalive = 6;
// One byte more than the longest credential, for the terminating NUL; login rejects any user name
// or password that would not fit.
constexpr size_t kCredentialSize = DAPI_AUTH_MAX_CREDENTIAL + 1;
constexpr const char *kSelf = "ddm_domain_handler";
// Reading the server's key before anything is sent (no CA configured).
constexpr int kStateProbing = 10;

} // namespace

// Per-session handler. Credentials stay here only until the auth request starts; start_login, a
// failed identify or log-in, disconnect and release all cleanse them.
struct ddm_domain_handler_t {
    dapi_env_t *env = nullptr;
    aud_env_t *aud = nullptr;
    aud_log_t *log = nullptr;
    // Raw state: 0 after creation or after discovery stops or fails, 1 discovering, 2 address
    // known, 3 identify sent, 4 identified, 5 log-in sent, 7 TLS connecting, 8 awaiting the first
    // domain list, 9 connected, kStateProbing while probing.
    int state = 0;
    // Set when login arrives in state 2; on_auth_result starts the log-in as soon as identify
    // succeeds and state 4 is reached.
    bool login_pending = false;
    // Raised around deliberate closes so that a disconnected callback they trigger reports no
    // failure of its own.
    bool disconnect_requested = false;
    // Depth of API calls on the stack, kept by CallScope; while it is nonzero, flush holds events
    // back.
    int in_call = 0;
    char address[DDM_ADDRESS_SIZE] = {};
    uint16_t port = 0;
    char user[kCredentialSize] = {};
    char password[kCredentialSize] = {};
    ddm_client_url_discovery_t *discovery = nullptr;
    dapi_auth_t *auth = nullptr;
    tls_tcp_client_t *tls = nullptr;
    // True only while the state is 7 to 9 and the watch call succeeded.
    bool watching = false;
    aud_timer_t *keepalive = nullptr;
    // The domain list must follow the token within this time.
    aud_timer_t *list_wait = nullptr;
    uint32_t list_wait_ms = DDM_DEFAULT_LIST_WAIT_MS;
    uint32_t keepalive_secs = DDM_DEFAULT_KEEPALIVE_SECS;
    // Starts as the ad-hoc record alone and returns to that when state 9 is left.
    std::vector<ddm_domain_record_t> domains;
    ddm_domain_record_t current{};
    // Bitmask of DDM_EVENT_* bits waiting for flush.
    uint32_t pending = 0;
    aud_error_t last_error = AUD_SUCCESS;
    // Only ever points at string literals, so nothing owns or frees it.
    const char *failure_text = ""; // of the last log-in step that failed
    ddm_domain_handler_event_fn event_fn = nullptr;
    void *event_user = nullptr;
    // Sent counters grow only for frames the TLS client accepted; received counters count every
    // incoming frame of any type.
    uint64_t sent_messages = 0, sent_bytes = 0, received_messages = 0, received_bytes = 0;
};

namespace {

// States 0 to 2 pass through unchanged. States 3 and 4 read as connecting while a log-in is
// queued, so a login started from state 2 shows one unbroken connecting phase. States 5, 7 and 8
// are connecting, 9 is connected, probing is identifying, and any other value is an error.
int public_of(const ddm_domain_handler_t *h, int state)
{
    switch (state) {
    case 0:
    case 1:
    case 2:
        return state;
    case 3:
    case 4:
        return h->login_pending ? DDM_PUBLIC_CONNECTING : state;
    case 5:
    case 7:
    case 8:
        return DDM_PUBLIC_CONNECTING;
    case 9:
        return DDM_PUBLIC_CONNECTED;
    case kStateProbing:
        return DDM_PUBLIC_IDENTIFYING;
    default:
        return DDM_PUBLIC_ERROR;
    }
}

void wipe_credentials(ddm_domain_handler_t *h)
{
    // OPENSSL_cleanse clears the whole buffer and is not dropped as a dead store, as a plain
    // memset could be.
    OPENSSL_cleanse(h->user, sizeof h->user);
    OPENSSL_cleanse(h->password, sizeof h->password);
}

void fail(ddm_domain_handler_t *h, aud_error_t error)
{
    // Only records the error and raises the event; callers change the state themselves.
    h->last_error = error;
    h->pending |= DDM_EVENT_ERROR;
}

// Delivers pending events, outside API calls only.
void flush(ddm_domain_handler_t *h)
{
    // No API function flushes on return, so events raised during an API call wait until a later
    // callback flushes them.
    if (h->in_call || !h->pending)
        return;
    const ddm_domain_handler_events_t events{h->pending, h->last_error};
    // Cleared before the callback runs, so events the callback itself raises stay pending for a
    // later flush.
    h->pending = 0;
    if (h->event_fn)
        h->event_fn(h, &events, h->event_user);
}

// If a callback runs synchronously inside an API call, its flush sees in_call nonzero and defers.
// The destructor does not flush.
struct CallScope {
    ddm_domain_handler_t *h;
    explicit CallScope(ddm_domain_handler_t *handler) : h(handler) { ++h->in_call; }
    ~CallScope() { --h->in_call; }
};

void select_record(ddm_domain_handler_t *h, const ddm_domain_record_t &record)
{
    // A different uuid replaces current, raises DOMAIN and tells the environment. The same uuid
    // with another role replaces current and tells the environment but raises no event. The same
    // uuid and role does nothing, even if flags or permissions differ.
    if (memcmp(record.uuid, h->current.uuid, sizeof record.uuid) != 0) {
        h->current = record;
        h->pending |= DDM_EVENT_DOMAIN;
        (void)dapi_env_domain_changed(h->env);
    } else if (record.role != h->current.role) {
        h->current = record;
        (void)dapi_env_domain_changed(h->env);
    }
}

void select_adhoc(ddm_domain_handler_t *h)
{
    ddm_domain_record_t adhoc;
    ddm_domain_record_adhoc(&adhoc);
    select_record(h, adhoc);
}

void reset_list(ddm_domain_handler_t *h)
{
    ddm_domain_record_t adhoc;
    ddm_domain_record_adhoc(&adhoc);
    // DOMAIN_LIST is raised only when the list was not already the lone ad-hoc record, so repeated
    // resets stay silent.
    if (h->domains.size() != 1 || !ddm_domain_record_is_adhoc(&h->domains[0]))
        h->pending |= DDM_EVENT_DOMAIN_LIST;
    h->domains.assign(1, adhoc);
}

void arm_keepalive(ddm_domain_handler_t *h)
{
    // One-shot timer, re-armed after each keepalive and each tunnel send. A keepalive therefore
    // goes out only after keepalive_secs with no outgoing tunnel traffic. If the timer could not
    // be allocated in new, no keepalives are sent.
    if (!h->keepalive)
        return;
    const aud_utime_t delay{static_cast<int32_t>(h->keepalive_secs), 0};
    (void)aud_timer_set_oneshot(h->keepalive, nullptr, &delay);
}

void on_tls_state(tls_tcp_client_t *, int event, void *owner);
void on_tls_message(tls_tcp_client_t *, uint32_t type, const uint8_t *payload, size_t len, void *owner);

void set_state(ddm_domain_handler_t *h, int next)
{
    const int previous = h->state;
    // Side effects run only on a real change, so setting the current state again is a no-op.
    if (previous == next)
        return;
    const int old_public = public_of(h, previous);
    h->state = next;
    // Leaving the connected state stops keepalives and falls back to the ad-hoc list and domain,
    // whatever the next state is.
    if (previous == 9) {
        if (h->keepalive)
            (void)aud_timer_stop(h->keepalive);
        reset_list(h);
        select_adhoc(h);
    }
    // A live TLS connection exists only in states 7 to 9, and the client is watched on the run
    // loop only across them. A failed watch leaves watching false and is tried again on the next
    // entry.
    const bool was_tls = previous >= 7 && previous <= 9;
    const bool is_tls = next >= 7 && next <= 9;
    if (is_tls && !was_tls && !h->watching)
        h->watching = tls_tcp_client_watch(h->tls, dapi_env_get_runloop(h->env)) == AUD_SUCCESS;
    if (!is_tls && was_tls && h->watching) {
        (void)tls_tcp_client_unwatch(h->tls);
        h->watching = false;
    }
    // Dropping below 3 resets the auth object completely, while 3 and 4 keep it and only discard
    // the token. For example, 9 to 2 resets auth, and 2 to 3 discards the token.
    if (next < 3)
        (void)dapi_auth__reset(h->auth);
    else if (next < 5)
        (void)dapi_auth__discard_token(h->auth);
    if (next == 9)
        arm_keepalive(h);
    // The list timer runs only in state 8; every other transition stops it, including 8 to 9 when
    // the first list arrives. A list_wait_ms of 1500 becomes 1,500,000 microseconds.
    if (h->list_wait) {
        if (next == 8) {
            const aud_utime_t delay = aud_utime_from_us(int64_t{h->list_wait_ms} * 1000);
            (void)aud_timer_set_oneshot(h->list_wait, nullptr, &delay);
        } else {
            (void)aud_timer_stop(h->list_wait);
        }
    }
    const int new_public = public_of(h, next);
    // The environment hears only about crossings into or out of connected, but any public change
    // raises STATE. For example, 3 to 4 with a log-in queued stays connecting and raises nothing.
    if ((old_public == DDM_PUBLIC_CONNECTED) != (new_public == DDM_PUBLIC_CONNECTED))
        (void)dapi_env_connection_changed(h->env);
    if (old_public != new_public)
        h->pending |= DDM_EVENT_STATE;
}

aud_error_t start_login(ddm_domain_handler_t *h)
{
    // Credentials are cleansed whether or not the call succeeds. Only success moves to state 5,
    // where on_auth_result receives the outcome.
    const aud_error_t rc = dapi_auth__login(h->auth, h->user, h->password);
    wipe_credentials(h);
    h->login_pending = false;
    if (rc == AUD_SUCCESS)
        set_state(h, 5);
    return rc;
}

const char *auth_failure_text(dapi_auth_result_t result)
{
    switch (result) {
    case DAPI_AUTH_RESULT_UNAUTHORISED:
        return "Request Unauthorised.\n";
    case DAPI_AUTH_RESULT_CONNECT_FAILED:
        return "Failed to connect.\n";
    case DAPI_AUTH_RESULT_CONNECTION_ERROR:
        return "Unknown connection error.\n";
    case DAPI_AUTH_RESULT_TLS_HANDSHAKE:
        return "SSL Handshake Error.\n";
    case DAPI_AUTH_RESULT_CERTIFICATE_UNTRUSTED:
        return "CA Certificate Error.\n";
    case DAPI_AUTH_RESULT_MALFORMED:
        return "Response was malformed.\n";
    default:
        return "Unknown Error occurred.\n";
    }
}

aud_error_t auth_failure_code(dapi_auth_result_t result)
{
    // A server refusal maps to POLICY, and transport, handshake and certificate failures all map
    // to CONNREFUSED.
    switch (result) {
    case DAPI_AUTH_RESULT_UNAUTHORISED:
        return AUD_ERR_POLICY;
    case DAPI_AUTH_RESULT_CONNECT_FAILED:
    case DAPI_AUTH_RESULT_CONNECTION_ERROR:
    case DAPI_AUTH_RESULT_TLS_HANDSHAKE:
    case DAPI_AUTH_RESULT_CERTIFICATE_UNTRUSTED:
        return AUD_ERR_CONNREFUSED;
    case DAPI_AUTH_RESULT_MALFORMED:
        return AUD_ERR_INVALIDDATA;
    default:
        return AUD_ERR_FAULT;
    }
}

void on_auth_result(dapi_auth_t *, dapi_auth_result_t result, void *user)
{
    // The action depends on the state the result arrives in: a probe result always returns to 2,
    // and a failure in any other state returns to 2 too.
    auto *h = static_cast<ddm_domain_handler_t *>(user);
    if (h->state == kStateProbing) {
        // The key is read, nothing was sent; back to the known address.
        set_state(h, 2);
        if (result != DAPI_AUTH_RESULT_SUCCESS) {
            h->failure_text = auth_failure_text(result);
            fputs(h->failure_text, stderr);
            fail(h, auth_failure_code(result));
        }
        flush(h);
        return;
    }
    if (result != DAPI_AUTH_RESULT_SUCCESS) {
        const char *text = auth_failure_text(result);
        const aud_error_t code = auth_failure_code(result);
        fputs(text, stderr);
        h->failure_text = text;
        // The failure ends the log-in, so credentials and the queued flag go; set_state to 2 then
        // resets auth.
        wipe_credentials(h);
        h->login_pending = false;
        set_state(h, 2);
        fail(h, code);
        flush(h);
        return;
    }
    if (h->state == 3) {
        set_state(h, 4);
        // A log-in queued by ddm_domain_handler_login starts now. If it cannot start, the state
        // returns to 2 and the auth object is reset.
        if (h->login_pending) {
            const aud_error_t rc = start_login(h);
            if (rc != AUD_SUCCESS) {
                set_state(h, 2);
                fail(h, rc);
            }
        }
    } else if (h->state == 5) {
        uint16_t service_port = 0;
        const char *identity = nullptr;
        size_t identity_len = 0;
        int api = 0;
        // Each step runs only if the previous one succeeded, and any failure below collapses into
        // FAULT and a return to 2.
        aud_error_t rc = dapi_auth__get_service_port(h->auth, &service_port);
        if (rc == AUD_SUCCESS)
            rc = dapi_auth__get_identity(h->auth, &identity, &identity_len);
        if (rc == AUD_SUCCESS)
            rc = dapi_auth__get_login_api_version(h->auth, &api);
        if (rc == AUD_SUCCESS) {
            // The default server of a deployment is not pinned, unless no CA
            // vouches for it: then its key is all the trust there is.
            const bool by_key = !dapi_auth__has_ca(h->auth);
            // With a CA, login API 1 and the default identity, an empty pin is passed. With a CA
            // and API 2 the identity is pinned. Without a CA the identity is pinned and the
            // connection checks the key only, whatever the API version.
            const std::string pin = (!by_key && api == 1 && dapi_auth__identity_is_default(h->auth))
                                        ? std::string()
                                        : std::string(identity, identity_len);
            rc = tls_tcp_client_set_pinned_public_key(h->tls, pin.c_str());
            if (rc == AUD_SUCCESS)
                rc = tls_tcp_client_set_key_only(h->tls, by_key);
        }
        if (rc == AUD_SUCCESS)
            rc = tls_tcp_client_connect(h->tls, h->address, service_port);
        if (rc == AUD_SUCCESS) {
            // Entering state 7 starts watching the TLS client; the outcome arrives in
            // on_tls_state.
            set_state(h, 7);
        } else {
            fputs("Unknown Error occurred.\n", stderr);
            set_state(h, 2);
            fail(h, AUD_ERR_FAULT);
        }
    } else {
        // A success arriving in any other state is reported as a fault, with no change of state.
        fputs("Unknown Error occurred.\n", stderr);
        fail(h, AUD_ERR_FAULT);
    }
    flush(h);
}

void send_frame(ddm_domain_handler_t *h, uint32_t type, const void *payload, size_t len)
{
    // Only accepted sends are counted. Unlike tunnel sends, these do not re-arm the keepalive.
    if (tls_tcp_client_send(h->tls, type, payload, len) == AUD_SUCCESS) {
        ++h->sent_messages;
        h->sent_bytes += len;
    }
}

// Why the control connection ended, in the words of the log-in texts.
const char *tls_failure_text(int failure)
{
    switch (failure) {
    case TLS_TCP_CLIENT_FAILURE_CERTIFICATE:
        return "CA Certificate Error.\n";
    case TLS_TCP_CLIENT_FAILURE_PIN:
        return "Server key mismatch.\n";
    case TLS_TCP_CLIENT_FAILURE_HANDSHAKE:
        return "SSL Handshake Error.\n";
    case TLS_TCP_CLIENT_FAILURE_RESOLVE:
    case TLS_TCP_CLIENT_FAILURE_CONNECT:
        return "Failed to connect.\n";
    case TLS_TCP_CLIENT_FAILURE_BAD_SYNC:
    case TLS_TCP_CLIENT_FAILURE_FRAME_TOO_LONG:
        return "Response was malformed.\n";
    case TLS_TCP_CLIENT_FAILURE_TIMEOUT:
        return "Connection timed out.\n";
    default:
        return "Connection lost.\n";
    }
}

void on_tls_state(tls_tcp_client_t *, int event, void *owner)
{
    auto *h = static_cast<ddm_domain_handler_t *>(owner);
    // Hello goes first, then state 8 starts the list timer, then the token is sent. The token is
    // discarded after the attempt whether it was sent or not, so the auth object no longer holds
    // it.
    if (event == TLS_TCP_CLIENT_CONNECTED) {
        const uint8_t hello[4] = {0, 0, 0, 0};
        send_frame(h, kFrameHello, hello, sizeof hello);
        set_state(h, 8);
        const char *token = nullptr;
        size_t token_len = 0;
        if (dapi_auth__get_token(h->auth, &token, &token_len) == AUD_SUCCESS)
            send_frame(h, kFrameToken, token, token_len);
        (void)dapi_auth__discard_token(h->auth);
    } else if (event == TLS_TCP_CLIENT_DISCONNECTED) {
        // Only states from 7 on react. Below that, a disconnect only clears the request flag.
        if (h->state >= 7) {
            set_state(h, 2);
            if (!h->disconnect_requested) {
                h->failure_text = tls_failure_text(tls_tcp_client_get_last_failure(h->tls));
                // The failure is read twice from the client; a certificate failure is also printed
                // to stderr.
                if (tls_tcp_client_get_last_failure(h->tls) == TLS_TCP_CLIENT_FAILURE_CERTIFICATE)
                    fputs("CA Certificate Error.\n", stderr);
                fail(h, AUD_ERR_NOTCONN);
            }
        }
        // Cleared on every disconnected event, so one deliberate close cannot hide a later,
        // unrelated failure.
        h->disconnect_requested = false;
    }
    flush(h);
}

// False (logged) when the payload is not a domain list.
bool parse_list(ddm_domain_handler_t *h, const uint8_t *payload, size_t len, ddm_domain_list_update_t *update)
{
    const aud_error_t rc = ddm_domain_list_parse(payload, len, h->log, update);
    // The failure goes to stderr rather than to h->log.
    if (rc != AUD_SUCCESS) {
        char text[AUD_ERROR_TEXT_SIZE];
        fprintf(stderr, "%s: Failed to read domain list message: %s (%d)\n", kSelf, aud_error_format(rc, text),
                int(rc));
        return false;
    }
    return true;
}

void apply_list(ddm_domain_handler_t *h, const ddm_domain_list_update_t &update)
{
    bool too_long = false;
    // Merge reports whether the list changed and whether the update exceeded DDM_DOMAIN_LIST_MAX.
    // A change raises DOMAIN_LIST even when the update was too long.
    if (ddm_domain_list_merge(h->domains, update, &too_long))
        h->pending |= DDM_EVENT_DOMAIN_LIST;
    // For a list that is too long, current is left untouched.
    if (too_long) {
        aud_log(h->log, AUD_LOG_ERROR, "%s: refusing a domain list of more than %zu domains\n", kSelf,
                DDM_DOMAIN_LIST_MAX);
        return;
    }
    // Current is found by uuid and refreshed when its role, flags or permissions changed; the
    // environment is told, but no DOMAIN event is raised because the uuid is the same. If the uuid
    // is no longer listed, the ad-hoc domain is selected.
    for (const ddm_domain_record_t &r : h->domains) {
        if (memcmp(r.uuid, h->current.uuid, sizeof r.uuid) != 0)
            continue;
        if (r.role != h->current.role || r.flags != h->current.flags || r.permissions != h->current.permissions) {
            h->current = r;
            (void)dapi_env_domain_changed(h->env);
        }
        return;
    }
    select_adhoc(h);
}

void on_tls_message(tls_tcp_client_t *, uint32_t type, const uint8_t *payload, size_t len, void *owner)
{
    auto *h = static_cast<ddm_domain_handler_t *>(owner);
    ++h->received_messages;
    h->received_bytes += len;
    // Domain lists count only in states 8 and 9; elsewhere they are dropped after being counted.
    if (type == kFrameDomainList && (h->state == 8 || h->state == 9)) {
        ddm_domain_list_update_t update;
        const bool read = parse_list(h, payload, len, &update);
        // Only the first list is strict. In state 9 an unreadable list is logged and ignored, and
        // a truncated one is still merged.
        if (h->state == 8 && (!read || update.truncated)) {
            // The first list is the user's choice of domains: a broken one
            // fails the log-in rather than showing no domains.
            h->failure_text = "Domain list was malformed.\n";
            fputs(h->failure_text, stderr);
            // The flag stops a synchronous disconnected callback from adding a NOTCONN failure, so
            // INVALIDDATA is the error reported. set_state below is a no-op if that callback
            // already returned to 2.
            h->disconnect_requested = true;
            (void)tls_tcp_client_close(h->tls);
            h->disconnect_requested = false;
            set_state(h, 2);
            fail(h, AUD_ERR_INVALIDDATA);
        } else if (read) {
            // State 9 is set before the merge, which stops the list timer and arms the keepalive.
            // Entering 9 does not reset the list, so the first list merges onto the lone ad-hoc
            // record.
            set_state(h, 9);
            apply_list(h, update);
        }
    } else if (type == kFrameTunnel && h->state == 9) {
        const aud_error_t rc = dapi_env_tunnel_received(h->env, payload, len);
        // Rejected tunnel messages are only logged; the connection stays up.
        if (rc != AUD_SUCCESS)
            aud_log(h->log, AUD_LOG_WARNING, "%s: dropping tunnel message (%u bytes): %d\n", kSelf, unsigned(len),
                    int(rc));
    }
    flush(h);
}

// A manager that takes the token and never sends the list would hold the
// log-in for good.
void on_list_wait(aud_timer_t *, void *user)
{
    auto *h = static_cast<ddm_domain_handler_t *>(user);
    // A timer firing after state 8 has already been left is ignored.
    if (h->state != 8)
        return;
    h->failure_text = "No domain list from the Domain Manager.\n";
    fputs(h->failure_text, stderr);
    // Same close pattern as a malformed first list, so TIMEDOUT is the only error reported.
    h->disconnect_requested = true;
    (void)tls_tcp_client_close(h->tls);
    h->disconnect_requested = false;
    set_state(h, 2);
    fail(h, AUD_ERR_TIMEDOUT);
    flush(h);
}

void on_keepalive(aud_timer_t *, void *user)
{
    auto *h = static_cast<ddm_domain_handler_t *>(user);
    // Outside state 9 the timer is not re-armed; set_state arms it again on the next entry to 9.
    if (h->state != 9)
        return;
    send_frame(h, kFrameKeepalive, nullptr, 0);
    arm_keepalive(h);
}

void on_discovered(void *user, const char *host, uint16_t port)
{
    auto *h = static_cast<ddm_domain_handler_t *>(user);
    // Results arriving after discovery was stopped or replaced by an address are ignored.
    if (h->state != 1)
        return;
    // The host must be non-empty and fit with its terminator. Otherwise discovery stops, the state
    // drops to 0 and INVALIDDATA is raised. A port of 0 becomes the default manager port.
    if (host && *host && strlen(host) < sizeof h->address) {
        snprintf(h->address, sizeof h->address, "%s", host);
        h->port = port ? port : DDM_DEFAULT_MANAGER_PORT;
        (void)ddm_client_url_discovery_stop(h->discovery);
        set_state(h, 2);
    } else {
        (void)ddm_client_url_discovery_stop(h->discovery);
        set_state(h, 0);
        fail(h, AUD_ERR_INVALIDDATA);
    }
    flush(h);
}

aud_error_t domain_info(void *user, dapi_domain_info_t *info)
{
    auto *h = static_cast<ddm_domain_handler_t *>(user);
    // The environment's view of the domain is taken entirely from current.
    memcpy(info->uuid, h->current.uuid, sizeof info->uuid);
    info->permissions = h->current.permissions;
    info->access_flags = dapi_domain_access_flags(h->current.flags);
    return AUD_SUCCESS;
}

int connection(void *user)
{
    // The environment sees connected only in state 9.
    return public_of(static_cast<ddm_domain_handler_t *>(user), static_cast<ddm_domain_handler_t *>(user)->state) ==
                   DDM_PUBLIC_CONNECTED
               ? DAPI_CONNECTION_CONNECTED
               : DAPI_CONNECTION_DISCONNECTED;
}

aud_error_t tunnel_send(void *user, const uint8_t *msg, size_t len)
{
    return ddm_domain_handler_send_tunnel(static_cast<ddm_domain_handler_t *>(user), msg, len);
}

} // namespace

aud_error_t ddm_domain_handler_new(dapi_env_t *env, uint32_t keepalive_secs, ddm_domain_handler_t **out)
{
    if (!out)
        return AUD_ERR_INVALIDPARAMETER;
    *out = nullptr;
    // Fails without allocating when env has no aud environment.
    if (!env || !dapi_env_get_env(env))
        return AUD_ERR_INVALIDPARAMETER;
    auto *h = new (std::nothrow) ddm_domain_handler_t;
    if (!h)
        return AUD_ERR_NOMEMORY;
    h->env = env;
    h->aud = dapi_env_get_env(env);
    h->log = aud_env_get_log(h->aud);
    h->keepalive_secs = keepalive_secs ? keepalive_secs : DDM_DEFAULT_KEEPALIVE_SECS;
    // A missing keepalive timer is tolerated, but a missing list timer fails creation with
    // NOMEMORY before any auth object exists.
    if (aud_timer_new(dapi_env_get_runloop(env), on_keepalive, h, &h->keepalive) != AUD_SUCCESS) {
        fprintf(stderr, "%s: Failed to allocate keepalive timer\n", kSelf);
        h->keepalive = nullptr;
    }
    if (aud_timer_new(dapi_env_get_runloop(env), on_list_wait, h, &h->list_wait) != AUD_SUCCESS)
        h->list_wait = nullptr;
    aud_error_t rc = h->list_wait ? dapi_auth__new(h->aud, &h->auth) : AUD_ERR_NOMEMORY;
    if (rc == AUD_SUCCESS)
        rc = dapi_auth__set_result_callback(h->auth, on_auth_result, h);
    if (rc == AUD_SUCCESS)
        rc = tls_tcp_client_new(&h->tls);
    // The built-in CA is the default; ddm_domain_handler_set_ca_file can replace it later.
    if (rc == AUD_SUCCESS)
        rc = tls_tcp_client_set_ca_certificate(h->tls, DAPI_AUTH_BUILTIN_CA_PEM);
    if (rc == AUD_SUCCESS)
        rc = tls_tcp_client_set_owner(h->tls, h);
    if (rc == AUD_SUCCESS)
        rc = tls_tcp_client_set_state_callback(h->tls, on_tls_state);
    if (rc == AUD_SUCCESS)
        rc = tls_tcp_client_set_message_callback(h->tls, on_tls_message);
    if (rc != AUD_SUCCESS) {
        // Release copes with the partly built handler and unregisters nothing that was not
        // registered.
        ddm_domain_handler_release(h);
        return rc;
    }
    // Current and the list are set before registering with the environment, so domain_info never
    // reads an unset record.
    ddm_domain_record_adhoc(&h->current);
    h->domains.assign(1, h->current);
    (void)dapi_env_set_domain_source(env, domain_info, connection, h);
    (void)dapi_env_set_tunnel_sender(env, tunnel_send, h);
    *out = h;
    return AUD_SUCCESS;
}

void ddm_domain_handler_release(ddm_domain_handler_t *h)
{
    if (!h)
        return;
    // Unregistering comes first, so the environment stops calling into a handler that is being
    // freed.
    if (h->env) {
        (void)dapi_env_set_tunnel_sender(h->env, nullptr, nullptr);
        (void)dapi_env_set_domain_source(h->env, nullptr, nullptr, nullptr);
    }
    if (h->tls) {
        if (h->watching)
            (void)tls_tcp_client_unwatch(h->tls);
        // Callbacks are cleared before delete, so tearing down the connection cannot call back
        // into this handler.
        tls_tcp_client_set_state_callback(h->tls, nullptr);
        tls_tcp_client_set_message_callback(h->tls, nullptr);
        tls_tcp_client_delete(h->tls);
    }
    dapi_auth__release(h->auth);
    ddm_client_url_discovery_delete(h->discovery);
    aud_timer_release(h->keepalive);
    aud_timer_release(h->list_wait);
    wipe_credentials(h);
    delete h;
}

aud_error_t ddm_domain_handler_set_event_callback(ddm_domain_handler_t *h, ddm_domain_handler_event_fn fn, void *user)
{
    if (!h)
        return AUD_ERR_INVALIDPARAMETER;
    h->event_fn = fn;
    h->event_user = user;
    return AUD_SUCCESS;
}

aud_error_t ddm_domain_handler_set_ca_file(ddm_domain_handler_t *h, const char *path)
{
    if (!h)
        return AUD_ERR_INVALIDPARAMETER;
    // The auth object is set first; if the TLS client then fails, auth keeps the new file.
    aud_error_t rc = dapi_auth__set_ca_file(h->auth, path);
    if (rc == AUD_SUCCESS)
        rc = tls_tcp_client_set_ca_file(h->tls, path);
    return rc;
}

namespace {

// Identify and probe ask the manager at the known address (state 2).
aud_error_t ready_to_ask(ddm_domain_handler_t *h)
{
    if (h->state != 2)
        return AUD_ERR_INVALIDSTATE;
    // A new attempt starts with no stale failure text.
    h->failure_text = "";
    // NOTSUPPORTED when no address was ever stored.
    return h->address[0] ? AUD_SUCCESS : AUD_ERR_NOTSUPPORTED;
}

} // namespace

bool ddm_domain_handler_has_ca(const ddm_domain_handler_t *h)
{
    return h && dapi_auth__has_ca(h->auth);
}

aud_error_t ddm_domain_handler_set_trusted_key(ddm_domain_handler_t *h, const char *identity)
{
    if (!h)
        return AUD_ERR_INVALIDPARAMETER;
    return dapi_auth__set_trusted_key(h->auth, identity);
}

aud_error_t ddm_domain_handler_set_list_wait(ddm_domain_handler_t *h, uint32_t ms)
{
    if (!h || ms == 0)
        return AUD_ERR_INVALIDPARAMETER;
    h->list_wait_ms = ms;
    return AUD_SUCCESS;
}

aud_error_t ddm_domain_handler_probe(ddm_domain_handler_t *h)
{
    if (!h)
        return AUD_ERR_INVALIDPARAMETER;
    CallScope scope(h);
    if (const aud_error_t rc = ready_to_ask(h); rc != AUD_SUCCESS)
        return rc;
    const aud_error_t rc = dapi_auth__probe(h->auth, h->address, h->port);
    // On success the state becomes probing (public identifying), and on_auth_result returns it to
    // 2. No credentials are involved.
    if (rc == AUD_SUCCESS)
        set_state(h, kStateProbing);
    return rc;
}

const char *ddm_domain_handler_get_probed_identity(const ddm_domain_handler_t *h)
{
    return h ? dapi_auth__get_probed_identity(h->auth) : "";
}

aud_error_t ddm_domain_handler_set_manager_address(ddm_domain_handler_t *h, const char *address, uint16_t port)
{
    if (!h || !address)
        return AUD_ERR_INVALIDPARAMETER;
    CallScope scope(h);
    // Allowed only in states 0 to 2; the length is checked before any state change.
    if (h->state > 2)
        return AUD_ERR_INVALIDSTATE;
    if (strlen(address) >= sizeof h->address)
        return AUD_ERR_INVALIDPARAMETER;
    // Discovery stops and the state passes through 0 before moving to 2.
    if (h->state == 1) {
        (void)ddm_client_url_discovery_stop(h->discovery);
        set_state(h, 0);
    }
    snprintf(h->address, sizeof h->address, "%s", address);
    h->port = port ? port : DDM_DEFAULT_MANAGER_PORT;
    set_state(h, 2);
    return AUD_SUCCESS;
}

aud_error_t ddm_domain_handler_start_discovery(ddm_domain_handler_t *h, uint32_t interface_index)
{
    if (!h)
        return AUD_ERR_INVALIDPARAMETER;
    CallScope scope(h);
    if (h->state != 0 && h->state != 2)
        return AUD_ERR_INVALIDSTATE;
    // Index 0 picks the first interface whose link is up; NOTFOUND if none is up.
    if (interface_index == 0) {
        aud_interface_t *list = nullptr;
        size_t count = 0;
        if (aud_interface_list_with_env(h->aud, &list, &count) == AUD_SUCCESS) {
            for (size_t i = 0; i < count && interface_index == 0; ++i)
                if (list[i].link_up)
                    interface_index = list[i].index;
            aud_interface_list_release(list);
        }
        if (interface_index == 0)
            return AUD_ERR_NOTFOUND;
    }
    // Any previous discovery object is deleted and replaced.
    ddm_client_url_discovery_delete(h->discovery);
    h->discovery = nullptr;
    aud_error_t rc = ddm_client_url_discovery_new(h->aud, &h->discovery, on_discovered, h);
    if (rc == AUD_SUCCESS)
        rc = ddm_client_url_discovery_set_interface(h->discovery, interface_index);
    if (rc == AUD_SUCCESS)
        rc = ddm_client_url_discovery_start(h->discovery);
    if (rc != AUD_SUCCESS)
        return rc;
    // State 1 is entered only after creating, configuring and starting all succeed.
    set_state(h, 1);
    return AUD_SUCCESS;
}

aud_error_t ddm_domain_handler_stop_discovery(ddm_domain_handler_t *h)
{
    if (!h)
        return AUD_ERR_INVALIDPARAMETER;
    CallScope scope(h);
    if (h->state != 1)
        return AUD_ERR_INVALIDSTATE;
    (void)ddm_client_url_discovery_stop(h->discovery);
    set_state(h, 0);
    return AUD_SUCCESS;
}

aud_error_t ddm_domain_handler_identify(ddm_domain_handler_t *h)
{
    if (!h)
        return AUD_ERR_INVALIDPARAMETER;
    CallScope scope(h);
    if (const aud_error_t rc = ready_to_ask(h); rc != AUD_SUCCESS)
        return rc;
    // State 3 is set before the request, so a result delivered synchronously already finds state
    // 3.
    set_state(h, 3);
    const aud_error_t rc = dapi_auth__identify(h->auth, h->address, h->port);
    // On failure the queued log-in and its credentials are dropped, and the return to 2 resets
    // auth.
    if (rc != AUD_SUCCESS) {
        h->login_pending = false;
        wipe_credentials(h);
        set_state(h, 2);
    }
    return rc;
}

aud_error_t ddm_domain_handler_login(ddm_domain_handler_t *h, const char *user_name, const char *password)
{
    if (!h || !user_name || !password)
        return AUD_ERR_INVALIDPARAMETER;
    // Each credential may be at most DAPI_AUTH_MAX_CREDENTIAL bytes.
    if (strlen(user_name) >= kCredentialSize || strlen(password) >= kCredentialSize)
        return AUD_ERR_INVALIDPARAMETER;
    {
        CallScope scope(h);
        if (h->state != 2 && h->state != 4)
            return AUD_ERR_INVALIDSTATE;
        snprintf(h->user, sizeof h->user, "%s", user_name);
        snprintf(h->password, sizeof h->password, "%s", password);
        // From state 4 the log-in starts at once; from state 2 it is queued and identify runs
        // first.
        if (h->state == 4)
            return start_login(h);
        h->login_pending = true;
    }
    // identify runs after this scope closes and opens its own.
    const aud_error_t rc = ddm_domain_handler_identify(h);
    return rc;
}

aud_error_t ddm_domain_handler_disconnect(ddm_domain_handler_t *h)
{
    if (!h)
        return AUD_ERR_INVALIDPARAMETER;
    CallScope scope(h);
    // Accepts states 3 to 9 and probing.
    if (h->state < 3 || (h->state > 9 && h->state != kStateProbing))
        return AUD_ERR_INVALIDSTATE;
    h->disconnect_requested = true;
    h->login_pending = false;
    wipe_credentials(h);
    // TLS is closed only from 7 on; earlier requests are dropped when set_state to 2 resets auth.
    if (h->state >= 7)
        (void)tls_tcp_client_close(h->tls);
    set_state(h, 2);
    h->disconnect_requested = false;
    return AUD_SUCCESS;
}

aud_error_t ddm_domain_handler_select_domain(ddm_domain_handler_t *h, const char *name)
{
    if (!h || !name)
        return AUD_ERR_INVALIDPARAMETER;
    CallScope scope(h);
    if (h->state != 9)
        return AUD_ERR_INVALIDSTATE;
    // An empty name selects the ad-hoc domain.
    if (!*name) {
        select_adhoc(h);
        return AUD_SUCCESS;
    }
    for (const ddm_domain_record_t &r : h->domains) {
        // The ad-hoc record cannot be chosen by name here, although get_domain_by_name does match
        // it.
        if (!ddm_domain_record_is_adhoc(&r) && strcmp(r.name, name) == 0) {
            const ddm_domain_record_t chosen = r;
            select_record(h, chosen);
            return AUD_SUCCESS;
        }
    }
    return AUD_ERR_NOTFOUND;
}

int ddm_domain_handler_get_state(const ddm_domain_handler_t *h)
{
    return h ? h->state : 0;
}

int ddm_domain_handler_get_public_state(const ddm_domain_handler_t *h)
{
    return h ? public_of(h, h->state) : DDM_PUBLIC_IDLE;
}

aud_error_t ddm_domain_handler_get_last_error(const ddm_domain_handler_t *h)
{
    return h ? h->last_error : AUD_ERR_INVALIDPARAMETER;
}

void ddm_domain_handler_get_last_outcome(const ddm_domain_handler_t *h, long *http_status, long *verify_result)
{
    dapi_auth__get_last_outcome(h ? h->auth : nullptr, http_status, verify_result);
}

const char *ddm_domain_handler_get_failure_text(const ddm_domain_handler_t *h)
{
    return h ? h->failure_text : "";
}

aud_error_t ddm_domain_handler_get_identity(const ddm_domain_handler_t *h, char *out, size_t size)
{
    if (!h || !out || size == 0)
        return AUD_ERR_INVALIDPARAMETER;
    out[0] = '\0';
    // Identity is available only in states 4 to 9.
    if (h->state < 4 || h->state > 9)
        return AUD_ERR_INVALIDSTATE;
    const char *identity = nullptr;
    size_t length = 0;
    // FAULT unless the identity fits with its terminator; a length of 64 needs size 65.
    if (dapi_auth__get_identity(h->auth, &identity, &length) != AUD_SUCCESS || length >= size)
        return AUD_ERR_FAULT;
    memcpy(out, identity, length);
    out[length] = '\0';
    return AUD_SUCCESS;
}

aud_error_t ddm_domain_handler_get_manager_address(const ddm_domain_handler_t *h, char *out, size_t size,
                                                   uint16_t *port)
{
    if (!h || !out || size == 0)
        return AUD_ERR_INVALIDPARAMETER;
    out[0] = '\0';
    // Available in states 2 to 9. snprintf silently cuts the address to size minus one bytes.
    if (h->state < 2 || h->state > 9)
        return AUD_ERR_INVALIDSTATE;
    snprintf(out, size, "%s", h->address);
    if (port)
        *port = h->port;
    return AUD_SUCCESS;
}

size_t ddm_domain_handler_get_domain_count(const ddm_domain_handler_t *h)
{
    return h ? h->domains.size() : 0;
}

aud_error_t ddm_domain_handler_get_domain_by_index(const ddm_domain_handler_t *h, size_t index,
                                                   ddm_domain_record_t *out)
{
    if (!h || !out)
        return AUD_ERR_INVALIDPARAMETER;
    // Zeroed first, so out is defined even on NOTFOUND.
    memset(out, 0, sizeof *out);
    if (index >= h->domains.size())
        return AUD_ERR_NOTFOUND;
    *out = h->domains[index];
    return AUD_SUCCESS;
}

aud_error_t ddm_domain_handler_get_domain_by_name(const ddm_domain_handler_t *h, const char *name,
                                                  ddm_domain_record_t *out)
{
    if (!h || !out || !name)
        return AUD_ERR_INVALIDPARAMETER;
    memset(out, 0, sizeof *out);
    // Returns the first record whose name matches, the ad-hoc one included.
    for (const ddm_domain_record_t &r : h->domains)
        if (strcmp(r.name, name) == 0) {
            *out = r;
            return AUD_SUCCESS;
        }
    return AUD_ERR_NOTFOUND;
}

aud_error_t ddm_domain_handler_get_current_domain(const ddm_domain_handler_t *h, ddm_domain_record_t *out)
{
    if (!h || !out)
        return AUD_ERR_INVALIDPARAMETER;
    *out = h->current;
    return AUD_SUCCESS;
}

aud_error_t ddm_domain_handler_send_tunnel(ddm_domain_handler_t *h, const uint8_t *msg, size_t len)
{
    if (!h || !msg || len == 0)
        return AUD_ERR_INVALIDPARAMETER;
    if (h->state != 9)
        return AUD_ERR_INVALIDSTATE;
    // Tunnel messages go out only when connected and non-empty.
    const aud_error_t rc = tls_tcp_client_send(h->tls, kFrameTunnel, msg, len);
    if (rc != AUD_SUCCESS)
        return rc;
    ++h->sent_messages;
    h->sent_bytes += len;
    // Outgoing tunnel traffic postpones the next keepalive.
    arm_keepalive(h);
    return AUD_SUCCESS;
}
