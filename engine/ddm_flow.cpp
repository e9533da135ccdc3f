// The engine's Domain Manager flows: the status poll and domain list check
// on the 100 ms tick, and the log-in, log-out and select-domain requests,
// over the domain handler on the program's API environment. The log-in flow
// runs the event loop itself while it waits, so the other clients keep
// working; its texts go to standard output and never carry the password.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/engine_internal.h"
#include "engine/ddm_trust_store.h"
#include "engine/engine_log.h"
#include "engine/stopwatch.h"
#include "netaudio/ddm/dapi_auth.h"
#include "netaudio/ddm/ddm_domain_handler.h"

#include <openssl/x509_vfy.h>

namespace {

constexpr size_t kText = 128;
// Discovery gets 10 s in all, counted from the start of the discovery request rather than from the
// start of the wait.
constexpr uint64_t kDiscoveryLimitUs = 10000000;
// Identification and connection end by the clients' own time-outs; this is
// a backstop so a request can never hold the engine for good.
constexpr uint64_t kStepLimitUs = 60000000;
// The port used when the address given to the log-in names none.
constexpr uint16_t kManagerPort = 8443;

// State shared by the status poll, the domain list check and the log-in: the handler, made on
// first use, and what the front ends were last told, so a report goes out only on a change.
struct DdmFlow {
    ddm_domain_handler_t *handler = nullptr;
    // The handler's public state as last reported; it starts at 0, so the first poll reports
    // whenever the handler's state differs from 0.
    int32_t state = 0;
    char name[kText] = {};
    char domain[kText] = {};
    // Whether this session's list was reported; without it an empty list would equal the empty
    // cache and never be sent.
    bool listed = false;
    // Every domain's whole name, in the handler's order (the list is bounded
    // by the handler).
    std::vector<std::string> names;
};
DdmFlow g_ddm;
// Read on each pass of a wait. It stays set until engine_ddm_request_cancel(false), so a log-in
// started while it is set ends as cancelled at its first check.
std::atomic<bool> g_cancel{false};

void say(const char *text)
{
    engine_log_stdout("%s", text);
}

// format takes a single %s, filled with the error's text; a line over 255 characters is cut.
void say_error(const char *format, aud_error_t e)
{
    char text[AUD_ERROR_TEXT_SIZE];
    char line[256];
    (void)snprintf(line, sizeof line, format, aud_error_format(e, text));
    engine_log_stdout("%s", line);
}

// A failed creation leaves the handler null, so the next call tries again.
ddm_domain_handler_t *handler()
{
    if (!g_ddm.handler && engine_dapi()) {
        if (ddm_domain_handler_new(engine_dapi(), 0, &g_ddm.handler) != AUD_SUCCESS)
            g_ddm.handler = nullptr;
    }
    return g_ddm.handler;
}

int read_state()
{
    return ddm_domain_handler_get_public_state(g_ddm.handler);
}

// Runs the event loop for up to 1 ms at a time while the state stays put;
// false when the wait ended by its limit or by a cancel.
bool wait_while(int state, uint64_t limit_us)
{
    Stopwatch watch;
    watch.restart();
    aud_runloop_t *loop = dapi_env_get_runloop(engine_dapi());
    // Each pass handles at most one round of events and waits up to 1 ms for one, so a change is
    // seen within about a millisecond.
    while (read_state() == state && watch.read() < limit_us && !g_cancel.load()) {
        const aud_utime_t wait{0, 1000};
        (void)aud_runloop_process_once(loop, &wait);
    }
    // The state is read again, so a change during the last pass counts unless a cancel came with
    // it.
    return read_state() != state && !g_cancel.load();
}

// Copies at most size - 1 characters of text; longer ones are cut.
void copy_cut(char *out, size_t size, const char *text)
{
    // size must be at least 1, and a null text gives an empty string. With size 128, a
    // 200-character text keeps its first 127.
    const size_t n = text ? strnlen(text, size - 1) : 0;
    if (n)
        memcpy(out, text, n);
    out[n] = '\0';
}

// What the user is told when a log-in ends, from the handler's failure text.
const char *reason_for(const char *failure)
{
    struct Reason {
        const char *failure, *reason;
    };
    // Matched whole, with the trailing newline the handler's failure texts end with; an unknown or
    // null text gives null and the caller falls back.
    static const Reason kReasons[] = {
        {"Request Unauthorised.\n", "The user name or password was not accepted."},
        {"CA Certificate Error.\n", "The Domain Manager's certificate is not signed by the configured CA."},
        {"SSL Handshake Error.\n", "The secure connection to the Domain Manager failed."},
        {"Failed to connect.\n", "The Domain Manager could not be reached or refused the request."},
        {"Unknown connection error.\n", "The connection to the Domain Manager failed."},
        {"Response was malformed.\n", "The Domain Manager's answer was malformed."},
        {"Domain list was malformed.\n", "The Domain Manager's domain list was malformed."},
        {"No domain list from the Domain Manager.\n", "No domain list from the Domain Manager."},
        {"Server key mismatch.\n", "The Domain Manager's control service shows another key than its log-in."},
        {"Connection timed out.\n", "No answer from the Domain Manager."},
        {"Connection lost.\n", "The connection to the Domain Manager was lost."},
    };
    for (const Reason &r : kReasons)
        if (failure && strcmp(failure, r.failure) == 0)
            return r.reason;
    return nullptr;
}

// Every end of a log-in: the event log and the front ends hear why.
void end_log_in(bool success, const char *reason, const char *address = nullptr,
                const char *fingerprint = nullptr, const char *known = nullptr)
{
    if (!success)
        engine_log_event("Domain Manager log-in failed: %s", reason ? reason : "unknown reason");
    // On success no reason is passed; the address and keys are passed only by the key-trust step.
    if (DdmLogInEndedCallback cb = engine_callbacks().ddm_log_in_ended.load())
        cb(success, success ? nullptr : reason, address, fingerprint, known);
}

// The reason of the handler's last failure, or fallback.
void fail_log_in(const char *fallback)
{
    // The failure text picks the reason; the last HTTP status and certificate check result then
    // refine the two failures they explain better.
    const char *failure = ddm_domain_handler_get_failure_text(g_ddm.handler);
    const char *reason = reason_for(failure);
    long status = 0, verify = 0;
    ddm_domain_handler_get_last_outcome(g_ddm.handler, &status, &verify);
    std::string text;
    if (failure && strcmp(failure, "Failed to connect.\n") == 0) {
        // A server that answers with a refusal is not one that is absent.
        if (status >= 300) {
            // text lives until end_log_in returns, so reason may point into it; status 401 gives
            // "The Domain Manager answered with HTTP status 401."
            text = "The Domain Manager answered with HTTP status " + std::to_string(status) + ".";
            reason = text.c_str();
        } else {
            reason = "Nothing answers at that address.";
        }
    } else if (failure && strcmp(failure, "CA Certificate Error.\n") == 0) {
        if (verify == X509_V_ERR_CERT_HAS_EXPIRED)
            reason = "The Domain Manager's certificate has expired.";
        else if (verify == X509_V_ERR_CERT_NOT_YET_VALID)
            reason = "The Domain Manager's certificate is not valid yet (check the clocks).";
        else
            reason = "The Domain Manager's certificate is not signed by the configured CA.";
    }
    // An unknown failure text is shown up to its first newline: "Bad thing.\n" becomes "Bad
    // thing.".
    if (!reason && failure && *failure) {
        text.assign(failure, strcspn(failure, "\n"));
        reason = text.c_str();
    }
    end_log_in(false, reason ? reason : fallback);
}

// A cancel or a wait that ran out: nothing more goes to the manager.
bool stopped(const char *during)
{
    // A cancel wins over a time-out. The handler is disconnected and the state polled at once, so
    // the front ends see the new state before the log-in's end.
    if (g_cancel.load()) {
        say("Domain Manager log-in cancelled\n");
        (void)ddm_domain_handler_disconnect(g_ddm.handler);
        engine_ddm_status_poll();
        end_log_in(false, "Log-in cancelled.");
        return true;
    }
    // A state still waiting means the wait ran to its limit; any other state goes back to the
    // caller, which checks it is the one wanted.
    if (read_state() == DDM_PUBLIC_IDENTIFYING || read_state() == DDM_PUBLIC_CONNECTING) {
        engine_log_stdout("No answer from the Domain Manager while %s\n", during);
        (void)ddm_domain_handler_disconnect(g_ddm.handler);
        engine_ddm_status_poll();
        end_log_in(false, "No answer from the Domain Manager.");
        return true;
    }
    return false;
}

// Without a CA, the manager is trusted by its key: read it with a handshake
// that sends nothing, and go on only with a key the user trusts. False when
// the log-in ends here.
bool settle_key_trust(ddm_domain_handler_t *h, const char *accepted_key)
{
    char host[DDM_ADDRESS_SIZE];
    uint16_t port = 0;
    (void)ddm_domain_handler_get_manager_address(h, host, sizeof host, &port);
    // An IPv6 host is bracketed, as in "[fe80::1]:8443", so the key is stored and shown under one
    // HOST:PORT form.
    const std::string address = (strchr(host, ':') ? "[" + std::string(host) + "]" : std::string(host)) + ":" +
                                std::to_string(port);
    // Polled at once so the front ends see the identifying state.
    const aud_error_t e = ddm_domain_handler_probe(h);
    engine_ddm_status_poll();
    if (e != AUD_SUCCESS) {
        say_error("Error reading the key of the Domain Manager: %s\n", e);
        end_log_in(false, "The Domain Manager's key could not be read.");
        return false;
    }
    // The wait's result is not needed: stopped() covers a cancel or time-out, and an empty key
    // read below covers the rest.
    wait_while(DDM_PUBLIC_IDENTIFYING, kStepLimitUs);
    if (stopped("reading its key"))
        return false;
    engine_ddm_status_poll();
    const std::string seen = ddm_domain_handler_get_probed_identity(h);
    if (seen.empty()) {
        say("Unable to identify the DDM\n");
        fail_log_in("The Domain Manager's key could not be read.");
        return false;
    }
    engine_log_stdout("Domain Manager key at %s: %s\n", address.c_str(), seen.c_str());
    const std::string known = ddm_trust::lookup(address);
    // An accepted key counts only when it is exactly the key just read; an acceptance of another
    // key falls back to the stored one.
    const bool accepted = accepted_key && *accepted_key && seen == accepted_key;
    // Both an unknown and a changed key end the log-in and pass the key read (and the stored one
    // when it changed), so the user can decide and try again with accepted_key.
    if (!accepted && seen != known) {
        if (known.empty()) {
            say("Domain Manager key not trusted yet\n");
            end_log_in(false, "The Domain Manager's key is not trusted yet.", address.c_str(), seen.c_str());
        } else {
            say("WARNING: the Domain Manager's key has changed since it was trusted\n");
            end_log_in(false, "The Domain Manager's key has changed since it was trusted.", address.c_str(),
                       seen.c_str(), known.c_str());
        }
        return false;
    }
    // An accepted key is stored only when it differs from the stored one; a failed write is logged
    // and the log-in still goes on.
    if (accepted && seen != known && !ddm_trust::remember(address, seen))
        engine_log_event("Could not remember the Domain Manager's key in %s", ddm_trust::store_path().c_str());
    (void)ddm_domain_handler_set_trusted_key(h, seen.c_str());
    return true;
}

// Cuts at 127 characters, the length the flow's name fields hold.
void copy_limited(char (&out)[kText], const char *text)
{
    copy_cut(out, sizeof out, text);
}

// "HOST", "HOST:PORT", "[V6]" or "[V6]:PORT"; a bare IPv6 address (more than
// one colon) has no port. False when the port or the brackets are malformed.
bool split_address(const char *address, char (&host)[kText], uint16_t *port)
{
    *port = kManagerPort;
    const char *end = address + strlen(address);
    const char *colon = nullptr;
    const char *host_from = address;
    const char *host_to = end;
    // The host lies between the brackets, and only a colon may follow ']': "[fe80::1]:9000" gives
    // fe80::1 and port 9000, while "[fe80::1]x" is refused.
    if (*address == '[') {
        const char *close = strchr(address, ']');
        if (!close || (close[1] != '\0' && close[1] != ':'))
            return false;
        host_from = address + 1;
        host_to = close;
        if (close[1] == ':')
            colon = close + 1;
    } else {
        // Exactly one colon splits host and port, as in "dm.local:9000"; with two or more, the
        // whole text is a bare IPv6 host and the port stays the default.
        const char *first = strchr(address, ':');
        if (first && !strchr(first + 1, ':')) {
            colon = first;
            host_to = first;
        }
    }
    if (colon) {
        const char *digits = colon + 1;
        // One to five digits, so value cannot overflow; 0 and anything over 65535, such as 70000,
        // are refused.
        if (digits == end || end - digits > 5)
            return false;
        unsigned value = 0;
        for (const char *c = digits; c < end; ++c) {
            if (*c < '0' || *c > '9')
                return false;
            value = value * 10 + unsigned(*c - '0');
        }
        if (value == 0 || value > 65535)
            return false;
        *port = static_cast<uint16_t>(value);
    }
    const size_t length = size_t(host_to - host_from);
    // An empty host, as in ":80" or "[]", is refused, as is one of 128 characters or more that
    // would not fit.
    if (length == 0 || length >= sizeof host)
        return false;
    // A host name or an address: nothing that can never be one.
    for (const char *c = host_from; c < host_to; ++c) {
        const bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                        *c == '.' || *c == '-' || *c == '_' || *c == ':' || *c == '%';
        if (!ok)
            return false;
    }
    memcpy(host, host_from, length);
    host[length] = '\0';
    return true;
}

} // namespace

// Checks only the form, with no lookup; a null address is invalid.
bool updateLibDdmAddressValid(const char *address)
{
    char host[kText];
    uint16_t port = 0;
    return address && split_address(address, host, &port);
}

void engine_ddm_status_poll()
{
    if (!handler())
        return;
    bool changed = false;
    const int32_t state = read_state();
    if (state != g_ddm.state) {
        g_ddm.state = state;
        changed = true;
        // The next session reports its list afresh, even an identical one.
        if (state != DDM_PUBLIC_CONNECTED) {
            g_ddm.listed = false;
            g_ddm.names.clear();
        }
    }
    if (g_ddm.state == DDM_PUBLIC_CONNECTED) {
        char address[DDM_ADDRESS_SIZE];
        uint16_t port = 0;
        (void)ddm_domain_handler_get_manager_address(g_ddm.handler, address, sizeof address, &port);
        // Compared over the 127 characters the stored copy keeps, so a longer address does not
        // count as changed on every tick.
        if (strncmp(address, g_ddm.name, kText - 1) != 0) {
            copy_limited(g_ddm.name, address);
            changed = true;
        }
        ddm_domain_record_t current;
        (void)ddm_domain_handler_get_current_domain(g_ddm.handler, &current);
        if (strncmp(current.name, g_ddm.domain, kText - 1) != 0) {
            copy_limited(g_ddm.domain, current.name);
            changed = true;
        }
    }
    if (!changed)
        return;
    // The name and domain go out only while connected; in any other state they are null.
    if (DdmStatusCallback cb = engine_callbacks().ddm_status.load()) {
        const bool connected = g_ddm.state == DDM_PUBLIC_CONNECTED;
        cb(g_ddm.state, connected ? g_ddm.name : nullptr, connected ? g_ddm.domain : nullptr, 0);
    }
}

void engine_ddm_domain_check()
{
    if (!g_ddm.handler || g_ddm.state != DDM_PUBLIC_CONNECTED)
        return;
    // The list is sent again when it was never reported this session, its length differs, or a
    // name differs at the same index; order counts, so a reordering is reported too.
    const size_t n = ddm_domain_handler_get_domain_count(g_ddm.handler);
    bool copy = !g_ddm.listed || n != g_ddm.names.size();
    for (size_t i = 0; !copy && i < n; ++i) {
        ddm_domain_record_t r;
        (void)ddm_domain_handler_get_domain_by_index(g_ddm.handler, i, &r);
        copy = g_ddm.names[i] != r.name;
    }
    if (!copy)
        return;
    g_ddm.listed = true;
    // table's pointers point into names and stay valid until names is next changed or cleared.
    g_ddm.names.assign(n, std::string());
    std::vector<const char *> table(n);
    for (size_t i = 0; i < n; ++i) {
        ddm_domain_record_t r;
        (void)ddm_domain_handler_get_domain_by_index(g_ddm.handler, i, &r);
        g_ddm.names[i] = r.name;
        table[i] = g_ddm.names[i].c_str();
    }
    if (DdmDomainsCallback cb = engine_callbacks().ddm_domains.load())
        cb(static_cast<uint32_t>(n), table.data());
}

void engine_ddm_request_cancel(bool cancel)
{
    // It both sets and clears the flag; nothing in the log-in clears it when the log-in ends.
    g_cancel.store(cancel);
}

void engine_ddm_log_in(bool discover, const char *address, const char *user, const char *password,
                       const char *accepted_key, const char *ca_file)
{
    if (!handler())
        return;
    // The CA file is set and any key trusted by an earlier log-in is cleared before anything is
    // sent, so this run's trust rests only on its own CA or key check.
    ddm_domain_handler_t *h = g_ddm.handler;
    (void)ddm_domain_handler_set_ca_file(h, ca_file);
    (void)ddm_domain_handler_set_trusted_key(h, nullptr);
    if (discover) {
        say("Discovering Domain Manager\n");
        Stopwatch watch;
        watch.restart();
        aud_error_t e = ddm_domain_handler_start_discovery(h, 0);
        if (e != AUD_SUCCESS) {
            say_error("Error starting ddm discovery: %s\n", e);
            end_log_in(false, "No network interface to look for a Domain Manager on.");
            return;
        }
        engine_ddm_status_poll();
        // The wait gets what remains of 10 s: if starting took 2 s, it waits at most 8 s. If
        // starting used the whole limit, nothing is subtracted.
        wait_while(DDM_PUBLIC_DISCOVERING, kDiscoveryLimitUs - (watch.read() < kDiscoveryLimitUs ? watch.read() : 0));
        // The cancel is checked before the state, so a cancelled discovery is not reported as a
        // time-out.
        if (g_cancel.load()) {
            (void)ddm_domain_handler_stop_discovery(h);
            engine_ddm_status_poll();
            say("Domain Manager log-in cancelled\n");
            end_log_in(false, "Log-in cancelled.");
            return;
        }
        if (read_state() == DDM_PUBLIC_DISCOVERING) {
            say("Timed out discovering ddm\n");
            (void)ddm_domain_handler_stop_discovery(h);
            engine_ddm_status_poll();
            end_log_in(false, "No Domain Manager found on the network.");
            return;
        }
        engine_ddm_status_poll();
        // A discovery that left DISCOVERING without finding a manager ends here.
        if (read_state() != DDM_PUBLIC_DISCOVERED) {
            say("Unable to discover ddm\n");
            end_log_in(false, "No Domain Manager found on the network.");
            return;
        }
        say("Discovered Domain Manager\n");
    } else {
        char host[kText];
        uint16_t port = kManagerPort;
        // A null address is tried as empty, which split_address refuses; a malformed address
        // reports an invalid parameter and leaves the handler untouched.
        const aud_error_t e = split_address(address ? address : "", host, &port)
                                  ? ddm_domain_handler_set_manager_address(h, host, port)
                                  : AUD_ERR_INVALIDPARAMETER;
        if (e != AUD_SUCCESS) {
            say_error("Error setting ddm address: %s\n", e);
            end_log_in(false, "The Domain Manager address is not valid.");
            return;
        }
    }
    // With a CA the key step is skipped and trust rests on the certificate.
    if (!ddm_domain_handler_has_ca(h) && !settle_key_trust(h, accepted_key))
        return;
    aud_error_t e = ddm_domain_handler_identify(h);
    engine_ddm_status_poll();
    if (e != AUD_SUCCESS) {
        say_error("Error initiating identification of the Domain Manager: %s\n", e);
        end_log_in(false, "The Domain Manager could not be asked who it is.");
        return;
    }
    wait_while(DDM_PUBLIC_IDENTIFYING, kStepLimitUs);
    if (stopped("identifying it"))
        return;
    engine_ddm_status_poll();
    if (read_state() != DDM_PUBLIC_IDENTIFIED) {
        say("Unable to identify the DDM\n");
        fail_log_in("The Domain Manager could not be identified.");
        return;
    }
    char identity[DAPI_AUTH_IDENTITY_SIZE];
    e = ddm_domain_handler_get_identity(h, identity, sizeof identity);
    if (e != AUD_SUCCESS) {
        say_error("Error getting identity of the Domain Manager: %s\n", e);
        end_log_in(false, "The Domain Manager could not be identified.");
        return;
    }
    // A successful call can still give an empty identity, which counts as a failure to identify.
    if (!identity[0]) {
        say_error("Empty identity for the Domain Manager: %s\n", AUD_SUCCESS);
        end_log_in(false, "The Domain Manager could not be identified.");
        return;
    }
    engine_log_stdout("Server Identity: %s\n", identity);
    say("Connecting to Domain Manager using credentials provided\n");
    // The password is passed on only here and never printed; a null user or password goes as an
    // empty string.
    e = ddm_domain_handler_login(h, user ? user : "", password ? password : "");
    if (e != AUD_SUCCESS) {
        say_error("Error initiating connection to Domain Manager: %s\n", e);
        end_log_in(false, "The log-in could not be started.");
        return;
    }
    engine_ddm_status_poll();
    wait_while(DDM_PUBLIC_CONNECTING, kStepLimitUs);
    if (stopped("logging in"))
        return;
    engine_ddm_status_poll();
    if (read_state() == DDM_PUBLIC_CONNECTED) {
        // The list is there now: report it at once rather than on the next tick.
        engine_ddm_domain_check();
        engine_mark_device_list_dirty();
        end_log_in(true, nullptr);
    } else {
        engine_log_stdout("Unable to connect to the DDM %d\n", read_state());
        fail_log_in("The log-in to the Domain Manager failed.");
    }
}

void engine_ddm_log_out()
{
    // Emptied so that on the next connection the address and domain compare as changed and are
    // reported again.
    g_ddm.name[0] = '\0';
    g_ddm.domain[0] = '\0';
    if (g_ddm.handler)
        (void)ddm_domain_handler_disconnect(g_ddm.handler);
}

void engine_ddm_select_domain(const char *domain)
{
    if (g_ddm.handler)
        (void)ddm_domain_handler_select_domain(g_ddm.handler, domain ? domain : "");
    // Runs even when there is no handler.
    engine_registration_check();
}

void engine_ddm_release()
{
    // Every field is reset, so handler() makes a new handler on next use; the cancel flag is left
    // as it is.
    ddm_domain_handler_release(g_ddm.handler);
    g_ddm = DdmFlow{};
}
