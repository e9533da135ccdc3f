// The multicast side of the discovery: SRV and TXT record queries for the
// name under "local" through DNS-SD, their answers kept in two lists.
#include <algorithm>
#include <new>

#include "netaudio/ddm/ddm_discovery_internal.h"

namespace {

// Label for log lines; any type but SRV and TXT reads "other".
const char *type_text(uint16_t rrtype)
{
    return rrtype == kDNSServiceType_SRV ? "SRV" : rrtype == kDNSServiceType_TXT ? "TXT" : "other";
}

// Swaps the list into a local first, leaving q->retired empty, and deallocates each ref in it
// once.
void free_retired(ddm_mdns_query_t *q)
{
    std::vector<DNSServiceRef> refs;
    refs.swap(q->retired);
    for (DNSServiceRef ref : refs)
        DNSServiceRefDeallocate(ref);
}

// Clears the flag before freeing, so the next end_operation queues a fresh pass.
void retired_deferred(void *arg)
{
    auto *d = static_cast<ddm_discovery_t *>(arg);
    d->mdns.retire_queued = false;
    free_retired(&d->mdns);
}

// Removes the socket's watch at once but parks the ref in the retired list for a later loop pass,
// so its descriptor number is not handed out again while the loop may still hold the removed
// watch. Ref and socket are reset, so a second call on the same pair does nothing.
void end_operation(ddm_discovery_t *d, DNSServiceRef *ref, aud_socket_t *socket)
{
    if (*socket != AUD_SOCKET_INVALID)
        (void)aud_runloop_watch(d->loop, *socket, AUD_WATCH_READ, nullptr, nullptr, AUD_WATCH_REMOVE);
    *socket = AUD_SOCKET_INVALID;
    if (!*ref)
        return;
    ddm_mdns_query_t *q = &d->mdns;
    bool kept = false;
    try {
        q->retired.push_back(*ref);
        kept = true;
    } catch (const std::bad_alloc &) {
    }
    if (!kept)
        DNSServiceRefDeallocate(*ref);
    *ref = nullptr;
    // At most one pass is queued; later ends before it runs only add to the list.
    if (kept && !q->retire_queued) {
        if (aud_runloop_defer(d->loop, retired_deferred, d, &q->retire_id) == AUD_SUCCESS)
            q->retire_queued = true;
        else
            free_retired(q); // may reuse numbers at once; better than a leak
    }
}

// Lets the ref whose socket fired process its result, which reaches query_reply; enter/leave keep
// the memory if a callback deletes the discovery. A socket of an ended operation yields no ref and
// is ignored.
void process_ready(aud_socket_t s, aud_watch_kind_t, void *user)
{
    auto *d = static_cast<ddm_discovery_t *>(user);
    ddm_discovery_enter(d);
    DNSServiceRef ref = s == d->mdns.srv_socket ? d->mdns.srv_ref : s == d->mdns.txt_socket ? d->mdns.txt_ref : nullptr;
    if (ref) {
        const DNSServiceErrorType err = DNSServiceProcessResult(ref);
        if (err != kDNSServiceErr_NoError)
            aud_log(d->log, AUD_LOG_WARNING, "%s: DNS-SD processing failed: %d\n", "ddm_discovery_mdns_process",
                    static_cast<int>(err));
    }
    ddm_discovery_leave(d);
}

// The first SRV record with readable data gives the answer.
void take_first_srv(ddm_discovery_t *d)
{
    // Records that do not parse are skipped; if none parses the state stays QUERYING and the next
    // batch is scanned again.
    ddm_mdns_query_t *q = &d->mdns;
    for (const ddm_mdns_record_t &rec : q->srv_records) {
        ddm_dns_srv_t srv;
        if (ddm_dns_srv_parse(rec.rdata.data(), rec.rdata.size(), &srv) != AUD_SUCCESS) {
            aud_log(d->log, AUD_LOG_WARNING, "%s: malformed SRV record of %zu bytes, intf %u\n",
                    "ddm_discovery_mdns_result", rec.rdata.size(), rec.interface_index);
            continue;
        }
        // Set before reporting, since the result callback may stop the discovery and its STOPPED
        // must then stay.
        q->state = DDM_DISCOVERY_MDNS_ANSWERED;
        ddm_discovery_found(d, srv.target, srv.port, DDM_DISCOVERY_SOURCE_MDNS);
        return;
    }
}

// Keeps srv_records or txt_records, chosen by ref, as a set of records keyed by interface and
// rdata bytes; TXT records are only kept, SRV records are scanned when a batch ends.
void query_reply(DNSServiceRef ref, DNSServiceFlags flags, uint32_t interface_index, DNSServiceErrorType error,
                 const char *fullname, uint16_t rrtype, uint16_t, uint16_t rdlen, const void *rdata, uint32_t,
                 void *context)
{
    static const char *const FN = "ddm_discovery_mdns_result";
    auto *d = static_cast<ddm_discovery_t *>(context);
    ddm_mdns_query_t *q = &d->mdns;
    // Results still queued for an operation that has ended.
    if (d->delete_pending || q->state != DDM_DISCOVERY_MDNS_QUERYING || (ref != q->srv_ref && ref != q->txt_ref))
        return;
    // A DNS-SD error is logged; the operation keeps running.
    if (error != kDNSServiceErr_NoError) {
        aud_log(d->log, AUD_LOG_WARNING, "%s: dnssd error querying '%s': %d\n", FN, fullname ? fullname : "",
                static_cast<int>(error));
        return;
    }
    std::vector<ddm_mdns_record_t> &list = ref == q->srv_ref ? q->srv_records : q->txt_records;
    const auto *bytes = static_cast<const uint8_t *>(rdata);
    // Same interface and same bytes only, so one record seen on two interfaces is kept twice; the
    // rdlen == 0 test keeps std::equal off rdata when there are no bytes.
    auto same = [&](const ddm_mdns_record_t &r) {
        return r.interface_index == interface_index && r.rdata.size() == rdlen &&
               (rdlen == 0 || std::equal(r.rdata.begin(), r.rdata.end(), bytes));
    };
    const auto it = std::find_if(list.begin(), list.end(), same);
    if (flags & kDNSServiceFlagsAdd) {
        if (it != list.end()) {
            aud_log(d->log, AUD_LOG_DEBUG, "%s: already seen this %s record: '%s', len %u, intf %u", FN,
                    type_text(rrtype), fullname ? fullname : "", static_cast<unsigned>(rdlen), interface_index);
        } else {
            try {
                ddm_mdns_record_t rec;
                if (rdlen)
                    rec.rdata.assign(bytes, bytes + rdlen);
                rec.interface_index = interface_index;
                list.push_back(std::move(rec));
            } catch (const std::bad_alloc &) {
                aud_log(d->log, AUD_LOG_ERROR, "%s: no memory for a %s record\n", FN, type_text(rrtype));
            }
        }
    } else if (it != list.end()) {
        list.erase(it);
    }
    // A batch ends when MoreComing is clear: adds flagged MoreComing, MoreComing, none lead to one
    // scan over all three.
    if (!(flags & kDNSServiceFlagsMoreComing))
        take_first_srv(d);
}

// If a step fails after DNSServiceQueryRecord succeeded, ref and socket stay set so the caller's
// end_operation releases them.
aud_error_t start_operation(ddm_discovery_t *d, uint16_t rrtype, DNSServiceRef *ref, aud_socket_t *socket)
{
    const DNSServiceErrorType err = DNSServiceQueryRecord(ref, kDNSServiceFlagsLongLivedQuery,
                                                          kDNSServiceInterfaceIndexAny, d->mdns.name.c_str(),
                                                          rrtype, kDNSServiceClass_IN, query_reply, d);
    if (err != kDNSServiceErr_NoError) {
        *ref = nullptr;
        return err == kDNSServiceErr_NoMemory ? AUD_ERR_NOMEMORY : AUD_ERR_DNSSDFAIL;
    }
    *socket = DNSServiceRefSockFD(*ref);
    if (*socket < 0)
        return AUD_ERR_DNSSDFAIL;
    return aud_runloop_watch(d->loop, *socket, AUD_WATCH_READ, process_ready, d, AUD_WATCH_ADD);
}

} // namespace

aud_error_t ddm_discovery_mdns_run(ddm_discovery_t *d)
{
    static const char *const FN = "ddm_discovery_mdns_run";
    ddm_mdns_query_t *q = &d->mdns;
    // Repeated calls from the discovery's cycle leave a running or answered query and its records
    // alone.
    if (q->state == DDM_DISCOVERY_MDNS_QUERYING || q->state == DDM_DISCOVERY_MDNS_ANSWERED) {
        aud_log(d->log, AUD_LOG_DEBUG, "%s: mDNS lookup in progress not restarting\n", FN);
        return AUD_SUCCESS;
    }
    if (d->name.empty()) {
        aud_log(d->log, AUD_LOG_ERROR, "%s: empty service name", FN);
        return AUD_ERR_INVALIDPARAMETER;
    }
    try {
        // The looked-up name already ends with "."; a fully qualified A name
        // is asked for as it is.
        q->name = (d->fully_qualified && d->type == DDM_DISCOVERY_TYPE_A) ? d->name : d->name + "local";
        q->srv_records.clear();
        q->txt_records.clear();
    } catch (const std::bad_alloc &) {
        return AUD_ERR_NOMEMORY;
    }
    aud_log(d->log, AUD_LOG_NOTICE, "%s: Searching for mDNS record %s\n", FN, q->name.c_str());
    // TXT starts only after SRV; on failure both are ended, so no half-started operation stays
    // watched, and STOPPED lets a later call retry.
    aud_error_t err = start_operation(d, kDNSServiceType_SRV, &q->srv_ref, &q->srv_socket);
    if (err == AUD_SUCCESS)
        err = start_operation(d, kDNSServiceType_TXT, &q->txt_ref, &q->txt_socket);
    if (err != AUD_SUCCESS) {
        aud_log(d->log, AUD_LOG_ERROR, "%s: Failed to initialise dnssd query", FN);
        end_operation(d, &q->srv_ref, &q->srv_socket);
        end_operation(d, &q->txt_ref, &q->txt_socket);
        q->state = DDM_DISCOVERY_MDNS_STOPPED;
        return AUD_ERR_NOMEMORY;
    }
    q->state = DDM_DISCOVERY_MDNS_QUERYING;
    return AUD_SUCCESS;
}

// A query that never ran stays IDLE; any other becomes STOPPED, which ddm_discovery_mdns_run may
// start again.
void ddm_discovery_mdns_stop(ddm_discovery_t *d)
{
    ddm_mdns_query_t *q = &d->mdns;
    end_operation(d, &q->srv_ref, &q->srv_socket);
    end_operation(d, &q->txt_ref, &q->txt_socket);
    q->srv_records.clear();
    q->txt_records.clear();
    if (q->state != DDM_DISCOVERY_MDNS_IDLE)
        q->state = DDM_DISCOVERY_MDNS_STOPPED;
}

// The queued pass is cancelled because it would be handed d after the discovery is freed; the
// retired refs are deallocated now.
void ddm_discovery_mdns_release(ddm_discovery_t *d)
{
    ddm_discovery_mdns_stop(d);
    ddm_mdns_query_t *q = &d->mdns;
    if (q->retire_queued) {
        (void)aud_runloop_cancel_deferred(d->loop, q->retire_id, retired_deferred, d);
        q->retire_queued = false;
    }
    free_retired(q);
}
