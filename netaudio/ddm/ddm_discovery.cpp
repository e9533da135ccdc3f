// The Domain Manager discovery: the cycle of unicast query, multicast query
// and wait, and the URL discovery on top of it.
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <new>
#include <strings.h>

#include "netaudio/ddm/ddm_discovery_internal.h"
#include "netaudio/platform/aud_interface.h"

namespace {

// One-shot timeout for the unicast query; when it fires with the state still QUERY_PENDING,
// retry_dns_lookup moves on to the multicast query and the wait.
const aud_utime_t QUERY_TIMEOUT{DDM_DISCOVERY_QUERY_TIMEOUT_SECS, 0};
// Length of the wait in state WAITING; when it expires, retry_dns_lookup drops to IDLE and
// lookup_dns starts a whole new cycle.
const aud_utime_t WAIT_TIME{DDM_DISCOVERY_WAIT_SECS, 0};
// Caps the datagrams read in one readable callback, so a busy resolver socket cannot keep the run
// loop inside nslookup_readable.
constexpr int MAX_READS_PER_WAKE = 16;

const char *errtext(aud_error_t err, char buf[AUD_ERROR_TEXT_SIZE])
{
    return aud_error_format(err, buf);
}

// Known types map to fixed strings; any other type is formatted into the caller's 16-byte buffer,
// e.g. 33 becomes "TYPE33".
const char *type_name(uint16_t type, char buf[16])
{
    switch (type) {
    case DDM_DISCOVERY_TYPE_A: return "A";
    case DDM_DISCOVERY_TYPE_TXT: return "TXT";
    case DDM_DISCOVERY_TYPE_SRV: return "SRV";
    default: std::snprintf(buf, 16, "TYPE%u", static_cast<unsigned>(type)); return buf;
    }
}

// Removes the read watch before closing the socket, so the run loop has no callback left pointing
// at d. It runs only when busy is zero, either directly from delete or from the last leave.
void free_discovery(ddm_discovery_t *d)
{
    if (d->nslookup_watched)
        (void)aud_runloop_watch(d->loop, d->nslookup.socket, AUD_WATCH_READ, nullptr, nullptr, AUD_WATCH_REMOVE);
    ddm_nslookup_close(&d->nslookup);
    ddm_discovery_mdns_release(d);
    aud_timer_release(d->timer);
    delete d;
}

// Stopping the timer keeps retry_dns_lookup from restarting the cycle. State COMPLETE makes
// nslookup_reply, ddm_discovery_found and ddm_discovery_query_failed ignore any later answers.
void mark_complete(ddm_discovery_t *d, const char *fn)
{
    aud_log(d->log, AUD_LOG_INFO, "%s: DDM DNS discovery complete\n", fn);
    (void)aud_timer_stop(d->timer);
    d->state = DDM_DISCOVERY_COMPLETE;
}

// The enter/leave pair defers freeing d if a reply callback deletes it mid-loop. The loop
// condition rechecks delete_pending and the socket before each read, because a callback may delete
// the discovery or close the socket. A TIMEDOUT from receive_one ends the loop early.
void nslookup_readable(aud_socket_t, aud_watch_kind_t, void *user)
{
    auto *d = static_cast<ddm_discovery_t *>(user);
    ddm_discovery_enter(d);
    for (int i = 0; i < MAX_READS_PER_WAKE && !d->delete_pending && ddm_nslookup_has_socket(&d->nslookup); ++i)
        if (ddm_nslookup_receive_one(&d->nslookup) == AUD_ERR_TIMEDOUT)
            break;
    ddm_discovery_leave(d);
}

// A null reply stands for a DNS error and passes its rcode on as text. Otherwise the first SRV
// record whose owner matches the name asked in this slot wins. SRV records for other names are
// logged and skipped.
void nslookup_reply(void *user, size_t slot, const ddm_dns_reply_t *reply, uint8_t rcode)
{
    static const char *const FN = "ddm_discovery_dns_result";
    auto *d = static_cast<ddm_discovery_t *>(user);
    if (d->state == DDM_DISCOVERY_COMPLETE || d->delete_pending)
        return;
    if (!reply) {
        char why[48];
        std::snprintf(why, sizeof why, "response code %u", static_cast<unsigned>(rcode));
        ddm_discovery_query_failed(d, why);
        return;
    }
    // The name queried in the slot that produced this reply, compared case by case against each
    // record's owner.
    const std::string &asked = d->nslookup.slots[slot].name;
    for (const ddm_dns_record_t &rec : reply->records) {
        if (rec.type != DDM_DNS_TYPE_SRV || !rec.has_srv)
            continue;
        if (!ddm_dns_name_equal(rec.name, asked)) {
            aud_log(d->log, AUD_LOG_INFO, "%s: ignoring SRV record of another name %s\n", FN, rec.name.c_str());
            continue;
        }
        // Only the first matching SRV record is used; the return skips the rest of the records and
        // the failure path below.
        ddm_discovery_found(d, rec.srv.target, rec.srv.port, DDM_DISCOVERY_SOURCE_UNICAST);
        return;
    }
    // An answer without the record is a failed query as much as an error code.
    ddm_discovery_query_failed(d, "no SRV record in the reply");
}

// Starts the multicast query and the 10-second wait (state 2).
aud_error_t start_wait(ddm_discovery_t *d, const char *fn, const char *timer_failure)
{
    char text[AUD_ERROR_TEXT_SIZE];
    // The multicast query starts whatever happens to the timer. Its failure is only logged, but
    // err carries it to the return below.
    aud_error_t err = ddm_discovery_mdns_run(d);
    if (err != AUD_SUCCESS)
        aud_log(d->log, AUD_LOG_ERROR, "%s: Unable to start mDNS SRV lookup: %s\n", fn, errtext(err, text));
    // A fully qualified name under .local gets no wait timer, so there is no further cycle; the
    // caller receives the mDNS start result.
    if (d->fully_qualified && d->local)
        return err;
    // One-shot: when it fires in state WAITING, retry_dns_lookup starts the next unicast attempt.
    err = aud_timer_set_oneshot(d->timer, nullptr, &WAIT_TIME);
    if (err != AUD_SUCCESS) {
        aud_log(d->log, AUD_LOG_ERROR, timer_failure, fn, errtext(err, text));
        return err;
    }
    d->state = DDM_DISCOVERY_WAITING;
    aud_log(d->log, AUD_LOG_INFO, "%s: DDM discovery DNS lookup wait for 10s\n", fn);
    return AUD_SUCCESS;
}

// Points the resolver at the interface's DNS server, opening it on first use.
aud_error_t use_dns_server(ddm_discovery_t *d, uint32_t server, const char *fn)
{
    char text[AUD_ERROR_TEXT_SIZE];
    // With the socket already open, only the server address changes; the existing read watch
    // stays.
    if (ddm_nslookup_has_socket(&d->nslookup)) {
        aud_log(d->log, AUD_LOG_INFO, "%s: Updating DNS address to %x\n", fn, server);
        const aud_error_t err = ddm_nslookup_set_server(&d->nslookup, server, DDM_DNS_PORT, nullptr);
        if (err != AUD_SUCCESS)
            aud_log(d->log, AUD_LOG_ERROR, "%s: Unable to set DNS server address: %s\n", fn, errtext(err, text));
        return err;
    }
    aud_log(d->log, AUD_LOG_INFO, "%s: Setting DNS address to %x\n", fn, server);
    aud_error_t err = ddm_nslookup_open(&d->nslookup, server, DDM_DNS_PORT);
    if (err == AUD_SUCCESS) {
        // If the watch cannot be added, the socket is closed again, so no socket is left open
        // without a watch. nslookup_watched tells free_discovery to remove the watch later.
        err = aud_runloop_watch(d->loop, d->nslookup.socket, AUD_WATCH_READ, nslookup_readable, d, AUD_WATCH_ADD);
        if (err == AUD_SUCCESS)
            d->nslookup_watched = true;
        else
            ddm_nslookup_close(&d->nslookup);
    }
    if (err != AUD_SUCCESS)
        aud_log(d->log, AUD_LOG_ERROR, "%s: Unable to initialize nslookup: %s\n", fn, errtext(err, text));
    return err;
}

// Sends the unicast query; false when the cycle has to go on without it.
bool start_unicast(ddm_discovery_t *d, const char *fn)
{
    char text[AUD_ERROR_TEXT_SIZE];
    aud_interface_t iface{};
    aud_error_t err = aud_interface_by_index(d->interface_index, &iface);
    if (err != AUD_SUCCESS) {
        aud_log(d->log, AUD_LOG_ERROR, "%s: Unable to get interface: %s\n", fn, errtext(err, text));
        return false;
    }
    // The address is converted to host order for logging and for the resolver. Zero means the
    // interface has no DNS server, so the cycle goes straight to the multicast query.
    const uint32_t server = ntohl(iface.dns_server.s_addr);
    if (server == 0) {
        aud_log(d->log, AUD_LOG_ERROR, "%s: Unable to set DNS server address: %s\n", fn,
                errtext(AUD_ERR_NOTFOUND, text));
        return false;
    }
    if (use_dns_server(d, server, fn) != AUD_SUCCESS)
        return false;
    try {
        // A name that is not fully qualified already ends in a dot (added by
        // ddm_discovery_lookup), and the interface's DNS suffix is appended to it as given. An
        // allocation failure also drops to the multicast path.
        d->unicast_name = d->fully_qualified ? d->name : d->name + iface.dns_suffix;
    } catch (const std::bad_alloc &) {
        return false;
    }
    char tn[16];
    aud_log(d->log, AUD_LOG_NOTICE, "%s: Searching for DNS %s %s\n", fn, type_name(d->type, tn),
            d->unicast_name.c_str());
    // The answer comes back through nslookup_reply, once nslookup_readable reads it from the
    // socket.
    err = ddm_nslookup_add(&d->nslookup, d->unicast_name.c_str(), d->type, DDM_DNS_CLASS_IN, nullptr);
    if (err != AUD_SUCCESS) {
        aud_log(d->log, AUD_LOG_ERROR, "%s: Unable to add DNS query: %s\n", fn, errtext(err, text));
        return false;
    }
    // If no answer arrives before this expires, retry_dns_lookup finds the state QUERY_PENDING and
    // starts the wait.
    err = aud_timer_set_oneshot(d->timer, nullptr, &QUERY_TIMEOUT);
    if (err != AUD_SUCCESS) {
        aud_log(d->log, AUD_LOG_ERROR, "%s: Unable to set DNS lookup timeout: %s\n", fn, errtext(err, text));
        return false;
    }
    // The state changes only after the query and the timer are both in place. Any earlier failure
    // returns false with the state unchanged.
    d->state = DDM_DISCOVERY_QUERY_PENDING;
    return true;
}

aud_error_t lookup_dns(ddm_discovery_t *d)
{
    static const char *const FN = "lookup_dns";
    // A restart stops the running timer, so an old expiry cannot act on the new cycle.
    if (d->state == DDM_DISCOVERY_QUERY_PENDING || d->state == DDM_DISCOVERY_WAITING) {
        aud_log(d->log, AUD_LOG_WARNING, "%s: DDM lookup query in progress (state %u), restarting", FN,
                static_cast<unsigned>(d->state));
        (void)aud_timer_stop(d->timer);
    }
    // Removes the previous unicast query, so a late reply to it is no longer matched to a slot.
    if (!d->unicast_name.empty())
        ddm_nslookup_remove(&d->nslookup, d->unicast_name.c_str(), d->type);
    // A local fully qualified name never tries unicast DNS. Any failure of start_unicast falls
    // through to the multicast query and wait, so the cycle keeps going instead of returning an
    // error.
    if (!(d->fully_qualified && d->local) && start_unicast(d, FN))
        return AUD_SUCCESS;
    return start_wait(d, FN, "%s: Unable to set DDM discovery DNS lookup timeout: %s\n");
}

// Timer callback. In WAITING it starts a new cycle. In QUERY_PENDING the unicast query timed out:
// it stays registered, so a late answer can still complete discovery during the wait. In any other
// state it only logs.
void retry_dns_lookup(aud_timer_t *, void *user)
{
    static const char *const FN = "retry_dns_lookup";
    auto *d = static_cast<ddm_discovery_t *>(user);
    ddm_discovery_enter(d);
    aud_log(d->log, AUD_LOG_INFO, "%s: DDM discovery DNS lookup timer expired\n", FN);
    if (d->state == DDM_DISCOVERY_WAITING) {
        d->state = DDM_DISCOVERY_IDLE;
        const aud_error_t err = lookup_dns(d);
        if (err != AUD_SUCCESS) {
            char text[AUD_ERROR_TEXT_SIZE];
            aud_log(d->log, AUD_LOG_ERROR, "%s: Unable to re-start DDM discovery DNS SRV lookup: %s\n", FN,
                    errtext(err, text));
        }
    } else if (d->state == DDM_DISCOVERY_QUERY_PENDING) {
        (void)start_wait(d, FN, "%s: Unable to start DDM discovery DNS wait timer: %s\n");
    }
    ddm_discovery_leave(d);
}

} // namespace

// A nesting counter that marks d as in use by a callback or by lookup, so a deletion made
// meanwhile is only flagged.
void ddm_discovery_enter(ddm_discovery_t *d)
{
    d->busy++;
}

void ddm_discovery_leave(ddm_discovery_t *d)
{
    // The outermost leave frees d if a delete was requested while it was in use.
    if (--d->busy == 0 && d->delete_pending)
        free_discovery(d);
}

void ddm_discovery_found(ddm_discovery_t *d, const std::string &target, uint16_t port, int source)
{
    static const char *const FN = "ddm_discovery_result";
    if (d->state == DDM_DISCOVERY_COMPLETE || d->delete_pending)
        return;
    // One trailing dot is stripped, e.g. "host.example." becomes "host.example"; a bare "."
    // becomes empty.
    std::string host = target;
    if (!host.empty() && host.back() == '.')
        host.pop_back();
    if (host.empty()) {
        // A target of "." says the service is not offered under this name.
        if (source == DDM_DISCOVERY_SOURCE_UNICAST)
            ddm_discovery_query_failed(d, "the service is not offered (SRV target \".\")");
        else
            aud_log(d->log, AUD_LOG_WARNING, "%s: the service is not offered (SRV target \".\")\n", FN);
        return;
    }
    aud_log(d->log, AUD_LOG_NOTICE, "%s: found %s port %u by %s\n", FN, host.c_str(), static_cast<unsigned>(port),
            source == DDM_DISCOVERY_SOURCE_MDNS ? "mDNS" : "DNS");
    // Completion comes before the callback, so a lookup or delete made inside the callback sees
    // state COMPLETE. result.host points into a local string and is valid only during the call.
    mark_complete(d, FN);
    ddm_discovery_result_t result{host.c_str(), port, source};
    d->fn(d, &result, d->user);
}

// Leaves the state and the timer alone: a pending QUERY_TIMEOUT still moves the cycle to the wait,
// which calls ddm_discovery_mdns_run again.
void ddm_discovery_query_failed(ddm_discovery_t *d, const char *why)
{
    static const char *const FN = "ddm_discovery_result";
    if (d->state == DDM_DISCOVERY_COMPLETE || d->delete_pending)
        return;
    aud_log(d->log, AUD_LOG_INFO, "%s: DNS query for %s failed: %s\n", FN, d->unicast_name.c_str(), why);
    const aud_error_t err = ddm_discovery_mdns_run(d);
    if (err != AUD_SUCCESS) {
        char text[AUD_ERROR_TEXT_SIZE];
        aud_log(d->log, AUD_LOG_ERROR, "%s: Unable to start mDNS SRV lookup: %s\n", FN, errtext(err, text));
    }
}

aud_error_t ddm_discovery_new(aud_env_t *env, ddm_discovery_result_fn fn, void *user, ddm_discovery_t **out)
{
    static const char *const FN = "ddm_discovery_new";
    // A run loop is required because the timer and the socket watch both live on it.
    if (!env || !fn || !out || !aud_env_get_runloop(env))
        return AUD_ERR_INVALIDPARAMETER;
    aud_log_t *log = aud_env_get_log(env);
    auto *d = new (std::nothrow) ddm_discovery_t;
    if (!d) {
        aud_log(log, AUD_LOG_ERROR, "%s: failed to allocate nslookup\n", FN);
        aud_log(log, AUD_LOG_ERROR, "%s: Error creating proxy lookup\n", FN);
        return AUD_ERR_NOMEMORY;
    }
    d->env = env;
    d->loop = aud_env_get_runloop(env);
    d->log = log;
    d->fn = fn;
    d->user = user;
    ddm_nslookup_init(&d->nslookup, log, nslookup_reply, d);
    const aud_error_t err = aud_timer_new(d->loop, retry_dns_lookup, d, &d->timer);
    if (err != AUD_SUCCESS) {
        char text[AUD_ERROR_TEXT_SIZE];
        aud_log(log, AUD_LOG_ERROR, "%s: failed to allocate DNS lookup timer: %s\n", FN, errtext(err, text));
        aud_log(log, AUD_LOG_ERROR, "%s: Error creating proxy lookup\n", FN);
        delete d;
        return err;
    }
    (void)aud_timer_set_name(d->timer, "DDM discovery");
    *out = d;
    return AUD_SUCCESS;
}

// Deleting twice while a deletion is pending gives INVALIDSTATE. Stopping first ends all results.
// Inside a callback (busy above zero) d is only flagged, and the outermost ddm_discovery_leave
// frees it.
aud_error_t ddm_discovery_delete(ddm_discovery_t *d)
{
    if (!d)
        return AUD_SUCCESS;
    if (d->delete_pending)
        return AUD_ERR_INVALIDSTATE;
    (void)ddm_discovery_stop(d);
    if (d->busy > 0) {
        d->delete_pending = true;
        return AUD_SUCCESS;
    }
    free_discovery(d);
    return AUD_SUCCESS;
}

aud_error_t ddm_discovery_set_interface(ddm_discovery_t *d, uint32_t interface_index)
{
    if (!d)
        return AUD_ERR_INVALIDPARAMETER;
    d->interface_index = interface_index;
    return AUD_SUCCESS;
}

aud_error_t ddm_discovery_lookup(ddm_discovery_t *d, const char *name, uint16_t type)
{
    if (!d || !name || d->delete_pending)
        return AUD_ERR_INVALIDPARAMETER;
    const size_t len = std::strlen(name);
    // Names must be 1 to DDM_DISCOVERY_NAME_MAX characters long.
    if (len == 0 || len > DDM_DISCOVERY_NAME_MAX)
        return AUD_ERR_INVALIDPARAMETER;
    try {
        std::string copy(name, len);
        // Only an A lookup of a dotted name is fully qualified and kept as given. Every other name
        // gets a trailing dot, and the interface's DNS suffix is appended later.
        const bool fully_qualified = type == DDM_DISCOVERY_TYPE_A && copy.find('.') != std::string::npos;
        if (!fully_qualified && copy.back() != '.')
            copy += '.';
        bool local = false;
        if (fully_qualified) {
            std::string tail = copy;
            if (tail.back() == '.')
                tail.pop_back();
            // Tests the name without any trailing dot: "local", "printer.local" and
            // "printer.local." count as local, while "mylocal" does not, because the suffix must
            // be ".local" preceded by more text.
            local = strcasecmp(tail.c_str(), "local") == 0 ||
                    (tail.size() > 6 && strcasecmp(tail.c_str() + tail.size() - 6, ".local") == 0);
        }
        // A lookup already running for the old name is forgotten under that name.
        if (!d->unicast_name.empty())
            ddm_nslookup_remove(&d->nslookup, d->unicast_name.c_str(), d->type);
        // A query for another name, or one that already gave its answer,
        // starts afresh.
        if (d->name != copy || d->type != type || d->state == DDM_DISCOVERY_COMPLETE)
            ddm_discovery_mdns_stop(d);
        d->name = std::move(copy);
        d->type = type;
        d->fully_qualified = fully_qualified;
        d->local = local;
    } catch (const std::bad_alloc &) {
        return AUD_ERR_NOMEMORY;
    }
    // Resetting COMPLETE lets results be accepted again. The enter/leave pair brackets lookup_dns
    // the same way the callbacks are bracketed.
    if (d->state == DDM_DISCOVERY_COMPLETE)
        d->state = DDM_DISCOVERY_IDLE;
    ddm_discovery_enter(d);
    const aud_error_t err = lookup_dns(d);
    ddm_discovery_leave(d);
    return err;
}

aud_error_t ddm_discovery_stop(ddm_discovery_t *d)
{
    static const char *const FN = "ddm_discovery_stop";
    if (!d)
        return AUD_ERR_INVALIDPARAMETER;
    aud_log(d->log, AUD_LOG_INFO, "%s: Stopping discovery\n", FN);
    // Marks the discovery COMPLETE and stops the timer, then withdraws the unicast and mDNS
    // queries. The resolver socket stays open for a later lookup.
    mark_complete(d, FN);
    if (!d->unicast_name.empty())
        ddm_nslookup_remove(&d->nslookup, d->unicast_name.c_str(), d->type);
    ddm_discovery_mdns_stop(d);
    return AUD_SUCCESS;
}

// A null discovery reports IDLE rather than failing.
int ddm_discovery_get_state(const ddm_discovery_t *d)
{
    return d ? d->state : DDM_DISCOVERY_IDLE;
}

int ddm_discovery_get_mdns_state(const ddm_discovery_t *d)
{
    return d ? d->mdns.state : DDM_DISCOVERY_MDNS_IDLE;
}

// The returned pointer is valid until the name is next reassigned or the discovery is freed.
const char *ddm_discovery_get_unicast_name(const ddm_discovery_t *d)
{
    return d ? d->unicast_name.c_str() : "";
}

const char *ddm_discovery_get_mdns_name(const ddm_discovery_t *d)
{
    return d ? d->mdns.name.c_str() : "";
}

// ---- URL discovery ----

struct ddm_client_url_discovery_t {
    aud_env_t *env = nullptr;
    aud_log_t *log = nullptr;
    ddm_client_url_discovery_fn fn = nullptr;
    void *user = nullptr;
    // Starts true, so url_result ignores results until ddm_client_url_discovery_start clears it.
    bool done = true;
    ddm_discovery_t *discovery = nullptr;
};

namespace {

void url_result(ddm_discovery_t *, const ddm_discovery_result_t *result, void *user)
{
    auto *u = static_cast<ddm_client_url_discovery_t *>(user);
    // done makes the user callback fire at most once per start, and it is set before the call in
    // case the callback starts again.
    if (u->done)
        return;
    u->done = true;
    // Last: the callback may delete the discovery.
    u->fn(u->user, result->host, result->port);
}

} // namespace

aud_error_t ddm_client_url_discovery_new(aud_env_t *env, ddm_client_url_discovery_t **out,
                                         ddm_client_url_discovery_fn fn, void *user)
{
    static const char *const FN = "ddm_client_url_discovery_new";
    if (!env || !out || !fn)
        return AUD_ERR_INVALIDPARAMETER;
    auto *u = new (std::nothrow) ddm_client_url_discovery_t;
    if (!u)
        return AUD_ERR_NOMEMORY;
    u->env = env;
    u->log = aud_env_get_log(env);
    u->fn = fn;
    u->user = user;
    // The URL discovery registers itself as the inner discovery's user, so url_result receives the
    // discovery's results.
    const aud_error_t err = ddm_discovery_new(env, url_result, u, &u->discovery);
    if (err != AUD_SUCCESS) {
        aud_log(u->log, AUD_LOG_ERROR, "%s: Unable to create DDM path discovery\n", FN);
        delete u;
        return err;
    }
    *out = u;
    return AUD_SUCCESS;
}

aud_error_t ddm_client_url_discovery_set_interface(ddm_client_url_discovery_t *u, uint32_t interface_index)
{
    if (!u)
        return AUD_ERR_INVALIDPARAMETER;
    return ddm_discovery_set_interface(u->discovery, interface_index);
}

aud_error_t ddm_client_url_discovery_start(ddm_client_url_discovery_t *u)
{
    if (!u)
        return AUD_ERR_INVALIDPARAMETER;
    // done is cleared before the lookup so an answer found during it is delivered. An SRV lookup
    // is never fully qualified, so the interface's DNS suffix is always appended.
    u->done = false;
    return ddm_discovery_lookup(u->discovery, DDM_DISCOVERY_SERVICE_NAME, DDM_DISCOVERY_TYPE_SRV);
}

aud_error_t ddm_client_url_discovery_stop(ddm_client_url_discovery_t *u)
{
    if (!u)
        return AUD_ERR_INVALIDPARAMETER;
    // done is set first, so nothing reaches the user while the inner discovery stops.
    u->done = true;
    return ddm_discovery_stop(u->discovery);
}

aud_error_t ddm_client_url_discovery_delete(ddm_client_url_discovery_t *u)
{
    static const char *const FN = "ddm_client_url_discovery_delete";
    if (!u)
        return AUD_SUCCESS;
    // Both steps are attempted even if stopping fails; the first error is the one returned, and u
    // is freed either way.
    aud_error_t result = ddm_client_url_discovery_stop(u);
    if (result != AUD_SUCCESS)
        aud_log(u->log, AUD_LOG_ERROR, "%s: Unable to stop URL discovery\n", FN);
    const aud_error_t err = ddm_discovery_delete(u->discovery);
    if (err != AUD_SUCCESS) {
        aud_log(u->log, AUD_LOG_ERROR, "%s: Unable to delete DDM discovery\n", FN);
        if (result == AUD_SUCCESS)
            result = err;
    }
    delete u;
    return result;
}

// The returned discovery remains owned by u and is deleted with it.
ddm_discovery_t *ddm_client_url_discovery_get_discovery(const ddm_client_url_discovery_t *u)
{
    return u ? u->discovery : nullptr;
}
