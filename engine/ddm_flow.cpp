// The engine's Domain Manager flows: the status poll and domain list check
// on the 100 ms tick, and the log-in, log-out and select-domain requests,
// over the domain handler on the program's API environment. The log-in flow
// runs the event loop itself while it waits, so the other clients keep
// working; its texts go to standard output and never carry the password.
#include <cstdio>
#include <cstring>

#include "engine/engine_internal.h"
#include "engine/engine_log.h"
#include "engine/stopwatch.h"
#include "netaudio/ddm/dapi_auth.h"
#include "netaudio/ddm/ddm_domain_handler.h"

namespace {

constexpr size_t kText = 128;
constexpr size_t kDomainSlots = 64;
constexpr size_t kDomainName = 64;
constexpr uint64_t kDiscoveryLimitUs = 10000000;
// Identification and connection end by the clients' own time-outs; this is
// a backstop so a request can never hold the engine for good.
constexpr uint64_t kStepLimitUs = 60000000;
constexpr uint16_t kManagerPort = 8443;

struct DdmFlow {
    ddm_domain_handler_t *handler = nullptr;
    int32_t state = 0;
    char name[kText] = {};
    char domain[kText] = {};
    uint32_t count = 0;
    char names[kDomainSlots][kDomainName] = {};
};
DdmFlow g_ddm;

void say(const char *text)
{
    fputs(text, stdout);
    fflush(stdout);
}

void say_error(const char *format, aud_error_t e)
{
    char text[AUD_ERROR_TEXT_SIZE];
    printf(format, aud_error_format(e, text));
    fflush(stdout);
}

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

// Runs the event loop for up to 1 ms at a time while the state stays put.
void wait_while(int state, uint64_t limit_us)
{
    Stopwatch watch;
    watch.restart();
    aud_runloop_t *loop = dapi_env_get_runloop(engine_dapi());
    while (read_state() == state && watch.read() < limit_us) {
        const aud_utime_t wait{0, 1000};
        (void)aud_runloop_process_once(loop, &wait);
    }
}

// Copies at most size - 1 characters of text; longer ones are cut.
void copy_cut(char *out, size_t size, const char *text)
{
    const size_t n = text ? strnlen(text, size - 1) : 0;
    if (n)
        memcpy(out, text, n);
    out[n] = '\0';
}

// The window shows only the state; the reason goes to the event log so the
// user can see why a log-in failed.
void log_failure()
{
    const char *text = ddm_domain_handler_get_failure_text(g_ddm.handler);
    const size_t n = text ? strcspn(text, "\n") : 0;
    if (n)
        engine_log_event("Domain Manager log-in failed: %.*s", int(n), text);
}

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
    if (*address == '[') {
        const char *close = strchr(address, ']');
        if (!close || (close[1] != '\0' && close[1] != ':'))
            return false;
        host_from = address + 1;
        host_to = close;
        if (close[1] == ':')
            colon = close + 1;
    } else {
        const char *first = strchr(address, ':');
        if (first && !strchr(first + 1, ':')) {
            colon = first;
            host_to = first;
        }
    }
    if (colon) {
        const char *digits = colon + 1;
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
    if (length == 0 || length >= sizeof host)
        return false;
    memcpy(host, host_from, length);
    host[length] = '\0';
    return true;
}

} // namespace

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
    }
    if (g_ddm.state == DDM_PUBLIC_CONNECTED) {
        char address[DDM_ADDRESS_SIZE];
        uint16_t port = 0;
        (void)ddm_domain_handler_get_manager_address(g_ddm.handler, address, sizeof address, &port);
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
    if (DdmStatusCallback cb = engine_callbacks().ddm_status.load()) {
        const bool connected = g_ddm.state == DDM_PUBLIC_CONNECTED;
        cb(g_ddm.state, connected ? g_ddm.name : nullptr, connected ? g_ddm.domain : nullptr, 0);
    }
}

void engine_ddm_domain_check()
{
    if (!g_ddm.handler || g_ddm.state != DDM_PUBLIC_CONNECTED)
        return;
    const size_t n = ddm_domain_handler_get_domain_count(g_ddm.handler);
    const size_t shown = n < kDomainSlots ? n : kDomainSlots;
    bool copy = n != g_ddm.count;
    for (size_t i = 0; !copy && i < shown; ++i) {
        ddm_domain_record_t r;
        (void)ddm_domain_handler_get_domain_by_index(g_ddm.handler, i, &r);
        copy = strncmp(r.name, g_ddm.names[i], kDomainName - 1) != 0;
    }
    if (!copy)
        return;
    g_ddm.count = static_cast<uint32_t>(n);
    const char *table[kDomainSlots];
    for (size_t i = 0; i < shown; ++i) {
        ddm_domain_record_t r;
        (void)ddm_domain_handler_get_domain_by_index(g_ddm.handler, i, &r);
        copy_cut(g_ddm.names[i], kDomainName, r.name);
        table[i] = g_ddm.names[i];
    }
    if (DdmDomainsCallback cb = engine_callbacks().ddm_domains.load())
        cb(static_cast<uint32_t>(shown), table);
}

void engine_ddm_log_in(bool discover, const char *address, const char *user, const char *password)
{
    if (!handler())
        return;
    ddm_domain_handler_t *h = g_ddm.handler;
    if (discover) {
        say("Discovering Domain Manager\n");
        Stopwatch watch;
        watch.restart();
        aud_error_t e = ddm_domain_handler_start_discovery(h, 0);
        if (e != AUD_SUCCESS) {
            say_error("Error starting ddm discovery: %s\n", e);
            return;
        }
        engine_ddm_status_poll();
        wait_while(DDM_PUBLIC_DISCOVERING, kDiscoveryLimitUs - (watch.read() < kDiscoveryLimitUs ? watch.read() : 0));
        if (read_state() == DDM_PUBLIC_DISCOVERING) {
            say("Timed out discovering ddm\n");
            (void)ddm_domain_handler_stop_discovery(h);
            return;
        }
        engine_ddm_status_poll();
        if (read_state() != DDM_PUBLIC_DISCOVERED) {
            say("Unable to discover ddm\n");
            return;
        }
        say("Discovered Domain Manager\n");
    } else {
        char host[kText];
        uint16_t port = kManagerPort;
        const aud_error_t e = split_address(address ? address : "", host, &port)
                                  ? ddm_domain_handler_set_manager_address(h, host, port)
                                  : AUD_ERR_INVALIDPARAMETER;
        if (e != AUD_SUCCESS) {
            say_error("Error setting ddm address: %s\n", e);
            return;
        }
    }
    aud_error_t e = ddm_domain_handler_identify(h);
    engine_ddm_status_poll();
    if (e != AUD_SUCCESS) {
        say_error("Error initiating identification of the Domain Manager: %s\n", e);
        return;
    }
    wait_while(DDM_PUBLIC_IDENTIFYING, kStepLimitUs);
    engine_ddm_status_poll();
    if (read_state() != DDM_PUBLIC_IDENTIFIED) {
        say("Unable to identify the DDM\n");
        log_failure();
        return;
    }
    char identity[DAPI_AUTH_IDENTITY_SIZE];
    e = ddm_domain_handler_get_identity(h, identity, sizeof identity);
    if (e != AUD_SUCCESS) {
        say_error("Error getting identity of the Domain Manager: %s\n", e);
        return;
    }
    if (!identity[0]) {
        say_error("Empty identity for the Domain Manager: %s\n", AUD_SUCCESS);
        return;
    }
    printf("Server Identity: %s\n", identity);
    say("Connecting to Domain Manager using credentials provided\n");
    e = ddm_domain_handler_login(h, user ? user : "", password ? password : "");
    if (e != AUD_SUCCESS) {
        say_error("Error initiating connection to Domain Manager: %s\n", e);
        return;
    }
    engine_ddm_status_poll();
    wait_while(DDM_PUBLIC_CONNECTING, kStepLimitUs);
    engine_ddm_status_poll();
    if (read_state() == DDM_PUBLIC_CONNECTED) {
        engine_mark_device_list_dirty();
    } else {
        printf("Unable to connect to the DDM %d\n", read_state());
        fflush(stdout);
        log_failure();
    }
}

void engine_ddm_log_out()
{
    g_ddm.name[0] = '\0';
    g_ddm.domain[0] = '\0';
    if (g_ddm.handler)
        (void)ddm_domain_handler_disconnect(g_ddm.handler);
}

void engine_ddm_select_domain(const char *domain)
{
    if (g_ddm.handler)
        (void)ddm_domain_handler_select_domain(g_ddm.handler, domain ? domain : "");
    engine_registration_check();
}

void engine_ddm_release()
{
    ddm_domain_handler_release(g_ddm.handler);
    g_ddm = DdmFlow{};
}
