// Address resolution of a routing device over DNS-SD.
#include "netaudio/routing/dr_address.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "netaudio/routing/dr_device_internal.h"

// The state behind one device's addresses: up to DR_DEVICE_ADDRESSES_MAX entries, the host
// services copied at creation, and the first error any entry met. Each entry points back here
// through its set field, which is how a DNS-SD callback, given only an entry, reaches the device,
// the log and the loop.
struct dr_device_addresses_t {
    dr_device_t *device = nullptr;
    dr_address_host_t host{};
    size_t count = 0;
    aud_error_t error = AUD_SUCCESS;
    // All DR_DEVICE_ADDRESSES_MAX entries exist whatever count is. Only the first count entries
    // are ever started, read or counted.
    dr_device_address_t entries[DR_DEVICE_ADDRESSES_MAX]{};
    // Operations closed in this pass are freed a pass later: a descriptor
    // number freed now could come back for a new operation while the event
    // loop still holds the removed watch, which would refuse the new one.
    std::vector<DNSServiceRef> retired;
    // Null when the host has no loop. retire then frees each operation at once instead of
    // deferring it.
    aud_timer_t *retire_timer = nullptr;
};

namespace {

// Swapping the list out first leaves set->retired empty before any ref is freed. Each ref is then
// deallocated exactly once, and the list is ready for the next pass.
void free_retired(dr_device_addresses_t *set)
{
    std::vector<DNSServiceRef> refs;
    refs.swap(set->retired);
    for (DNSServiceRef ref : refs)
        DNSServiceRefDeallocate(ref);
}

// Fires once per pass of retirements and frees everything retired since the timer was armed.
void retire_timer_fired(aud_timer_t *, void *user)
{
    free_retired(static_cast<dr_device_addresses_t *>(user));
}

// Hands a closed operation's ref over for deferred freeing. A null ref is ignored. With no timer,
// or when the list cannot grow, the ref is freed at once. The timer is armed only when it is not
// already armed, so one firing frees every ref retired in the meantime. If arming fails, the whole
// list is freed now rather than left waiting for a firing that will not come.
void retire(dr_device_addresses_t *set, DNSServiceRef ref)
{
    if (!ref)
        return;
    if (!set->retire_timer) {
        DNSServiceRefDeallocate(ref);
        return;
    }
    try {
        set->retired.push_back(ref);
    } catch (const std::bad_alloc &) {
        DNSServiceRefDeallocate(ref);
        return;
    }
    if (!aud_timer_is_armed(set->retire_timer)) {
        const aud_utime_t delay{0, 1000};
        if (aud_timer_set_oneshot(set->retire_timer, nullptr, &delay) != AUD_SUCCESS)
            free_retired(set);
    }
}

// Ends the entry's open DNS-SD operation. It removes the socket watch first, only when a socket is
// recorded and there is a loop, then retires the ref. RESOLVED, the stored address, the host
// target and the pending port are left as they are, so a finished resolve keeps its result.
void close_operation(dr_device_address_t *entry)
{
    dr_device_addresses_t *set = entry->set;
    if (entry->socket != AUD_SOCKET_INVALID && set->host.loop)
        (void)aud_runloop_watch(set->host.loop, entry->socket, AUD_WATCH_READ, nullptr, nullptr,
                                AUD_WATCH_REMOVE);
    retire(set, entry->ref);
    entry->ref = nullptr;
    entry->flags &= ~(DR_ADDRESS_FLAG_RESOLVING | DR_ADDRESS_FLAG_QUERYING);
    entry->socket = AUD_SOCKET_INVALID;
}

// Keeps only the first error. Later failures on any entry of the set do not replace it.
void set_error(dr_device_addresses_t *set, aud_error_t error)
{
    if (set->error == AUD_SUCCESS)
        set->error = error;
}

const char *device_name(const dr_device_addresses_t *set)
{
    return set->device->name;
}

// The socket watch of an open operation. The device is told only when the entry became resolved in
// this call, and dr_device_addresses_progress then handles it from a deferred run rather than
// inside this handler.
void watch_ready(aud_socket_t, aud_watch_kind_t, void *user)
{
    auto *entry = static_cast<dr_device_address_t *>(user);
    bool resolved = false;
    // Errors leave the entry unresolved; the device stays RESOLVING.
    (void)dr_device_address_process_socket(entry, &resolved);
    if (resolved)
        dr_device_addresses_progress(entry->set->device);
}

// Registers the entry's open operation with the event loop.
aud_error_t watch_operation(dr_device_address_t *entry)
{
    // The descriptor is recorded before the watch is added, so close_operation can remove the
    // watch later. A negative descriptor means the ref has no socket to wait on.
    entry->socket = DNSServiceRefSockFD(entry->ref);
    if (entry->socket < 0)
        return AUD_ERR_DNSSDFAIL;
    return aud_runloop_watch(entry->set->host.loop, entry->socket, AUD_WATCH_READ, watch_ready, entry,
                             AUD_WATCH_ADD);
}

// An answer from another interface than the first one is ignored, unless it
// comes from the PC itself.
bool from_other_interface(const dr_device_address_t *entry, uint32_t ifindex)
{
    // Example: with answers pinned to interface 3 and loopback index 1, an answer on 5 is ignored,
    // while answers on 3 or 1 are accepted. Before any answer arrives (answering_interface 0),
    // nothing counts as foreign.
    const uint32_t localhost = entry->set->host.localhost_index;
    return entry->answering_interface != 0 && ifindex != entry->answering_interface &&
           !(localhost != 0 && ifindex == localhost);
}

// Resolve answer: takes the first usable answer of the entry's resolve. An answer on the loopback
// interface resolves the entry at once to the host's loopback address and the answer's port. Any
// other answer stores the host target and port for the address query that process_socket starts
// next. The TXT record either marks safe mode or must yield the ARCP and router versions;
// otherwise the set records DNSSDFAIL.
void device_address_resolve_callback(DNSServiceRef, DNSServiceFlags flags, uint32_t interface_index,
                                     DNSServiceErrorType error, const char *fullname,
                                     const char *hosttarget, uint16_t port, uint16_t txt_len,
                                     const unsigned char *txt, void *context)
{
    static const char *const FN = "device_address_resolve_callback";
    auto *entry = static_cast<dr_device_address_t *>(context);
    dr_device_addresses_t *set = entry->set;
    aud_log_t *log = set->host.log;
    if (error != kDNSServiceErr_NoError) {
        aud_log(log, AUD_LOG_ERROR, "%s: dnssd error resolving record '%s': %d\n", FN,
                fullname ? fullname : "", error);
        set_error(set, AUD_ERR_DNSSDFAIL);
        return;
    }
    // The first answer pins the entry to its interface. Later answers from another interface,
    // except loopback, are dropped.
    if (entry->answering_interface == 0) {
        entry->answering_interface = interface_index;
    } else if (from_other_interface(entry, interface_index)) {
        aud_log(log, AUD_LOG_INFO,
                "%s: Resolved device '%s' on invalid interface index %u using socket %d\n", FN,
                device_name(set), interface_index, entry->socket);
        return;
    }
    // A waiting port or a resolved entry means an earlier answer was already taken, so repeated
    // answers change nothing.
    if (entry->pending_port != 0 || (entry->flags & DR_ADDRESS_FLAG_RESOLVED))
        return;
    // DNS-SD hands the port over in network byte order. It is stored and used from here on in host
    // order.
    const uint16_t host_port = ntohs(port);
    aud_log(log, AUD_LOG_INFO, "%s: Resolved device '%s' using socket %d\n", FN, device_name(set),
            entry->socket);
    aud_log(log, AUD_LOG_INFO, "%s: interface_index=%u flags=0x%08x fullname=%s hosttarget=%s port=%u)\n",
            FN, interface_index, flags, fullname ? fullname : "", hosttarget ? hosttarget : "",
            host_port);
    const uint32_t localhost = set->host.localhost_index;
    // Loopback shortcut: the host's own address is already known, so no host query is needed.
    // RESOLVED is set here, so process_socket closes the resolve and reports the entry resolved
    // without querying.
    if (localhost != 0 && interface_index == localhost) {
        (void)aud_sockaddr_from_ipv4(&entry->address, set->host.localhost_ipv4, host_port);
        entry->flags |= DR_ADDRESS_FLAG_RESOLVED;
        entry->host_target[0] = '\0';
        entry->pending_port = 0;
    } else {
        std::snprintf(entry->host_target, sizeof entry->host_target, "%s", hosttarget ? hosttarget : "");
        entry->pending_port = host_port;
    }
    // A device in safe mode skips version parsing entirely. Its ARCP and router versions keep
    // whatever they held before.
    if (TXTRecordContainsKey(txt_len, txt, "safe")) {
        aud_log(log, AUD_LOG_NOTICE, "%s: txt record has 'safe' key, marking as being in safe mode\n", FN);
        set->device->safe_mode = true;
    } else if (dr_device_extract_arcp_info(set->device, txt_len, txt) != AUD_SUCCESS) {
        set_error(set, AUD_ERR_DNSSDFAIL);
    }
}

// Address query answer: turns the first added A record from an accepted interface into the entry's
// address, using the port kept from the resolve. pending_port doubles as the guard. It is non-zero
// only while the query waits, and clearing it after success makes later answers no-ops.
void device_address_query_callback(DNSServiceRef, DNSServiceFlags flags, uint32_t interface_index,
                                   DNSServiceErrorType error, const char *, uint16_t, uint16_t,
                                   uint16_t rdlen, const void *rdata, uint32_t, void *context)
{
    static const char *const FN = "device_address_query_callback";
    auto *entry = static_cast<dr_device_address_t *>(context);
    dr_device_addresses_t *set = entry->set;
    aud_log_t *log = set->host.log;
    if (entry->pending_port == 0)
        return;
    if (error != kDNSServiceErr_NoError) {
        aud_log(log, AUD_LOG_ERROR, "%s: dnssd error querying device %s: %d\n", FN, device_name(set), error);
        set_error(set, AUD_ERR_DNSSDFAIL);
        return;
    }
    // A withdrawn or expired record is no address to send to.
    if (!(flags & kDNSServiceFlagsAdd))
        return;
    if (entry->answering_interface == 0) {
        entry->answering_interface = interface_index;
    } else if (from_other_interface(entry, interface_index)) {
        aud_log(log, AUD_LOG_INFO, "%s: Query result for %s on invalid interface %u\n", FN,
                device_name(set), interface_index);
        return;
    }
    // An A record must carry exactly four bytes of IPv4 address. Anything else is recorded as
    // INVALIDDATA for the whole set.
    if (rdlen != 4 || !rdata) {
        aud_log(log, AUD_LOG_ERROR, "%s: invalid rdlen querying device %s: %d\n", FN, device_name(set),
                static_cast<int>(rdlen));
        set_error(set, AUD_ERR_INVALIDDATA);
        return;
    }
    uint8_t a[4];
    std::memcpy(a, rdata, 4);
    aud_log(log, AUD_LOG_INFO,
            "%s: queried device %s on interface %u using socket %d (flags=0x%08x host=%u.%u.%u.%u)\n", FN,
            device_name(set), interface_index, entry->socket, flags, a[0], a[1], a[2], a[3]);
    // The record's bytes are in network order, and this builds the host-order value. Example: 10,
    // 0, 0, 5 becomes 0x0A000005.
    const uint32_t ipv4 = (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
    (void)aud_sockaddr_from_ipv4(&entry->address, ipv4, entry->pending_port);
    entry->flags |= DR_ADDRESS_FLAG_RESOLVED;
    entry->pending_port = 0;
}

// Three unsigned decimals separated by dots, as "%u.%u.%u" reads them; fewer
// numbers give a smaller count. Text after the last number is ignored.
int parse_version(const char *text, unsigned out[3])
{
    // Examples: "4.2.7-beta" gives 3 with {4, 2, 7}; "4.x" gives 1; "" gives 0. Slots past the
    // returned count are not written, so callers zero them first. A number above 32 bits stops
    // parsing and returns the count of numbers completed before it.
    int parsed = 0;
    const char *p = text;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (*p != '.')
                break;
            ++p;
        }
        if (*p < '0' || *p > '9')
            break;
        unsigned long long v = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + static_cast<unsigned>(*p - '0');
            if (v > 0xffffffffull)
                return parsed;
            ++p;
        }
        out[i] = static_cast<unsigned>(v);
        parsed = i + 1;
    }
    return parsed;
}

// The value of key as text: 1 to 63 bytes.
bool txt_value(uint16_t txt_len, const void *txt, const char *key, char out[64])
{
    // The value is copied with its NUL into a 64-byte buffer, so at most 63 bytes fit. A null
    // value pointer or a zero length returns false.
    uint8_t len = 0;
    const void *value = TXTRecordGetValuePtr(txt_len, txt, key, &len);
    if (!value || len == 0 || len > 63)
        return false;
    std::memcpy(out, value, len);
    out[len] = '\0';
    return true;
}

} // namespace

// Builds a set of count entries (1 to DR_DEVICE_ADDRESSES_MAX) for device, copying host. Every
// entry, used or not, starts with its back pointer, no operation and no socket. A retire timer is
// created only when there is a loop, and failing to create it frees the set.
aud_error_t dr_device_addresses_new(const dr_address_host_t *host, dr_device_t *device, size_t count,
                                    dr_device_addresses_t **out)
{
    if (!host || !device || !out || count == 0 || count > DR_DEVICE_ADDRESSES_MAX)
        return AUD_ERR_INVALIDPARAMETER;
    auto *set = new (std::nothrow) dr_device_addresses_t;
    if (!set)
        return AUD_ERR_NOMEMORY;
    set->device = device;
    set->host = *host;
    set->count = count;
    for (dr_device_address_t &e : set->entries) {
        e.set = set;
        e.socket = AUD_SOCKET_INVALID;
    }
    if (host->loop) {
        aud_error_t err = aud_timer_new(host->loop, retire_timer_fired, set, &set->retire_timer);
        if (err != AUD_SUCCESS) {
            delete set;
            return err;
        }
        (void)aud_timer_set_name(set->retire_timer, "routing address release");
    }
    *out = set;
    return AUD_SUCCESS;
}

// stop_all retires every open ref, which with a timer only queues it. free_retired then
// deallocates those refs, and any still queued, before the timer and the set go away.
void dr_device_addresses_release(dr_device_addresses_t *set)
{
    if (!set)
        return;
    dr_device_addresses_stop_all(set);
    free_retired(set);
    aud_timer_release(set->retire_timer);
    delete set;
}

// Starts a fresh resolve for the entry and discards any earlier result. An open operation is
// closed; RESOLVED, the host target, the pending port and the pinned interface are cleared; and
// interface_index is recorded. The resolve asks DNS-SD on any interface, and answers are then
// pinned by from_other_interface. Without a loop nothing could read the socket, so the call
// returns INVALIDSTATE.
aud_error_t dr_device_addresses_resolve_address_at_index(dr_device_addresses_t *set, size_t index,
                                                         uint32_t interface_index)
{
    static const char *const FN = "dr_device_addresses_resolve_address_at_index";
    if (!set || index >= set->count)
        return AUD_ERR_INVALIDPARAMETER;
    if (!set->host.loop)
        return AUD_ERR_INVALIDSTATE;
    dr_device_address_t *entry = &set->entries[index];
    if (entry->ref)
        close_operation(entry);
    entry->flags &= ~DR_ADDRESS_FLAG_RESOLVED;
    entry->host_target[0] = '\0';
    entry->pending_port = 0;
    entry->answering_interface = 0;
    entry->interface_index = interface_index;
    DNSServiceRef ref = nullptr;
    if (DNSServiceResolve(&ref, 0, kDNSServiceInterfaceIndexAny, device_name(set), DR_ARCP_SERVICE_TYPE,
                          DR_ARCP_SERVICE_DOMAIN, device_address_resolve_callback, entry) !=
        kDNSServiceErr_NoError)
        return AUD_ERR_DNSSDFAIL;
    entry->ref = ref;
    entry->socket = DNSServiceRefSockFD(ref);
    aud_log(set->host.log, AUD_LOG_INFO, "%s: Resolving device '%s' on interface %d using socket %d\n", FN,
            device_name(set), static_cast<int>(interface_index), entry->socket);
    entry->flags |= DR_ADDRESS_FLAG_RESOLVING;
    aud_error_t err = watch_operation(entry);
    // The watch was never added, so the socket is cleared first to keep close_operation from
    // removing it. The ref is still retired and RESOLVING cleared.
    if (err != AUD_SUCCESS) {
        entry->socket = AUD_SOCKET_INVALID;
        close_operation(entry);
        return err;
    }
    return AUD_SUCCESS;
}

// Used for static addresses. A null addr clears the entry's result and address. An address of zero
// length is rejected, and the entry is left as it was. No DNS-SD operation of the entry is
// touched.
aud_error_t dr_device_addresses_set_resolved(dr_device_addresses_t *set, size_t index,
                                             const aud_sockaddr_t *addr)
{
    if (!set || index >= set->count)
        return AUD_ERR_INVALIDPARAMETER;
    dr_device_address_t *entry = &set->entries[index];
    if (!addr) {
        entry->flags &= ~DR_ADDRESS_FLAG_RESOLVED;
        entry->address = aud_sockaddr_t{};
        return AUD_SUCCESS;
    }
    if (addr->len == 0)
        return AUD_ERR_INVALIDPARAMETER;
    entry->address = *addr;
    entry->flags |= DR_ADDRESS_FLAG_RESOLVED;
    return AUD_SUCCESS;
}

size_t dr_device_addresses_count(const dr_device_addresses_t *set)
{
    return set ? set->count : 0;
}

// Counts resolved entries among the first count; a null set gives 0.
size_t dr_device_addresses_resolved_count(const dr_device_addresses_t *set)
{
    size_t n = 0;
    for (size_t i = 0; set && i < set->count; ++i)
        if (set->entries[i].flags & DR_ADDRESS_FLAG_RESOLVED)
            ++n;
    return n;
}

const aud_sockaddr_t *dr_device_addresses_get_resolved(const dr_device_addresses_t *set, size_t index)
{
    if (!set || index >= set->count || !(set->entries[index].flags & DR_ADDRESS_FLAG_RESOLVED))
        return nullptr;
    return &set->entries[index].address;
}

const dr_device_address_t *dr_device_addresses_entry(const dr_device_addresses_t *set, size_t index)
{
    if (!set || index >= set->count)
        return nullptr;
    return &set->entries[index];
}

aud_error_t dr_device_addresses_error(const dr_device_addresses_t *set)
{
    return set ? set->error : AUD_ERR_INVALIDPARAMETER;
}

void dr_device_addresses_stop_all(dr_device_addresses_t *set)
{
    for (size_t i = 0; set && i < set->count; ++i)
        if (set->entries[i].ref)
            close_operation(&set->entries[i]);
}

// Handles one batch of DNS-SD data on the entry's socket and moves the entry forward. An open
// query that produced an address, or a resolve that produced one through loopback, closes the
// operation and sets *resolved. A resolve that produced a host target is replaced by an A-record
// query for that host. Any DNS-SD or set error closes the operation.
aud_error_t dr_device_address_process_socket(dr_device_address_t *entry, bool *resolved)
{
    static const char *const FN = "dr_device_address_process_socket";
    if (!entry || !resolved)
        return AUD_ERR_INVALIDPARAMETER;
    *resolved = false;
    dr_device_addresses_t *set = entry->set;
    aud_log_t *log = set->host.log;
    if (!entry->ref)
        return AUD_ERR_INVALIDSTATE;
    // Polls with a zero wait because DNSServiceProcessResult blocks when nothing is readable. A
    // socket with no data is refused with INVALIDSTATE instead of stalling the event loop.
    const aud_utime_t no_wait{0, 0};
    aud_error_t ready = aud_socket_wait_readable(entry->socket, &no_wait);
    if (ready == AUD_ERR_TIMEDOUT) {
        std::fprintf(stderr,
                     "%s(device=%s state=%d sdref=%p socket=%d): ERROR, about to read blocked mDNS socket "
                     "(select returned %d)\n",
                     FN, device_name(set), set->device->state, static_cast<void *>(entry->ref),
                     entry->socket, 0);
        return AUD_ERR_INVALIDSTATE;
    }
    if (ready != AUD_SUCCESS)
        std::fprintf(stderr,
                     "%s(device=%s state=%d sdref=%p socket=%d): ERROR, about to read blocked mDNS socket "
                     "(select returned %d errno=%d)\n",
                     FN, device_name(set), set->device->state, static_cast<void *>(entry->ref),
                     entry->socket, -1, static_cast<int>(ready));

    aud_log(log, AUD_LOG_DEBUG, "%s: dt_dns_sd_process_result starting!\n", FN);
    // Taken before processing, so an error can tell whether this very answer set RESOLVED.
    const bool was_resolved = (entry->flags & DR_ADDRESS_FLAG_RESOLVED) != 0;
    DNSServiceErrorType dns_error = DNSServiceProcessResult(entry->ref);
    if (dns_error != kDNSServiceErr_NoError) {
        aud_log(log, AUD_LOG_ERROR, "%s: dt_dns_sd_process_result finished, dns error=%d!\n", FN, dns_error);
        close_operation(entry);
        return AUD_ERR_DNSSDFAIL;
    }
    // set->error is shared and never cleared. Once any entry has failed, the next answer processed
    // on any entry of the set closes that entry too.
    if (set->error != AUD_SUCCESS) {
        aud_log(log, AUD_LOG_ERROR, "%s: dt_dns_sd_process_result finished, platform error=%d!\n", FN,
                static_cast<int>(set->error));
        close_operation(entry);
        // An answer whose TXT record failed resolves nothing.
        if (!was_resolved)
            (void)dr_device_addresses_set_resolved(set, static_cast<size_t>(entry - set->entries), nullptr);
        return set->error;
    }
    // An open query is checked before RESOLVING, because close_operation cleared RESOLVING when
    // the query replaced the resolve.
    if (entry->flags & DR_ADDRESS_FLAG_QUERYING) {
        if (entry->flags & DR_ADDRESS_FLAG_RESOLVED) {
            aud_log(log, AUD_LOG_DEBUG, "%s: dt_dns_sd_process_result finished, queried an address\n", FN);
            close_operation(entry);
            *resolved = true;
        } else {
            aud_log(log, AUD_LOG_DEBUG, "%s: dt_dns_sd_process_result finished, query still pending\n", FN);
        }
        return AUD_SUCCESS;
    }
    if (!(entry->flags & DR_ADDRESS_FLAG_RESOLVING))
        return AUD_ERR_INVALIDSTATE;
    if (entry->flags & DR_ADDRESS_FLAG_RESOLVED) {
        aud_log(log, AUD_LOG_DEBUG, "%s: dt_dns_sd_process_result finished, resolved an address\n", FN);
        close_operation(entry);
        *resolved = true;
        return AUD_SUCCESS;
    }
    // No answer has been taken yet, so the resolve stays open and waits for the next readable
    // event.
    if (entry->host_target[0] == '\0') {
        aud_log(log, AUD_LOG_DEBUG, "%s: dt_dns_sd_process_result finished, resolve still pending\n", FN);
        return AUD_SUCCESS;
    }
    // The resolve is closed before the query starts. Its host_target and pending_port stay in the
    // entry for the query and its callback. If the query cannot start, the entry is left with no
    // operation and not resolved.
    close_operation(entry);
    aud_log(log, AUD_LOG_DEBUG, "%s: dt_dns_sd_process_result finished, resolve finished, time to query\n", FN);
    DNSServiceRef ref = nullptr;
    // Asks for IPv4 A records of the host target on any interface, over multicast. The query stays
    // open for further answers until an address is taken.
    DNSServiceErrorType qerr = DNSServiceQueryRecord(
        &ref, kDNSServiceFlagsLongLivedQuery | kDNSServiceFlagsForceMulticast, kDNSServiceInterfaceIndexAny,
        entry->host_target, kDNSServiceType_A, kDNSServiceClass_IN, device_address_query_callback, entry);
    if (qerr != kDNSServiceErr_NoError) {
        aud_log(log, AUD_LOG_ERROR, "%s: Error querying device %s: %d\n", FN, device_name(set), qerr);
        return AUD_ERR_DNSSDFAIL;
    }
    entry->ref = ref;
    entry->flags |= DR_ADDRESS_FLAG_QUERYING;
    aud_error_t err = watch_operation(entry);
    if (err != AUD_SUCCESS) {
        entry->socket = AUD_SOCKET_INVALID;
        close_operation(entry);
        return err;
    }
    aud_log(log, AUD_LOG_INFO, "%s: Querying device %s using socket %d\n", FN, device_name(set), entry->socket);
    return AUD_SUCCESS;
}

// The ARCP version must have all three numbers. The router version needs at least a non-zero
// major, and a missing minor or patch reads as 0. Each failure logs and returns NOTFOUND.
aud_error_t dr_device_extract_arcp_info(dr_device_t *device, uint16_t txt_len, const void *txt)
{
    static const char *const FN = "dr_device_extract_arcp_info";
    if (!device)
        return AUD_ERR_INVALIDPARAMETER;
    aud_log_t *log = device->log;
    char text[64];
    unsigned v[3] = {0, 0, 0};
    if (!txt_value(txt_len, txt, "arcp_vers", text)) {
        aud_log(log, AUD_LOG_ERROR, "%s: txt record has missing or empty field 'arcp_vers'\n", FN);
        return AUD_ERR_NOTFOUND;
    }
    if (parse_version(text, v) != 3) {
        aud_log(log, AUD_LOG_ERROR, "%s: error parsing txt record field 'arcp_vers'\n", FN);
        return AUD_ERR_NOTFOUND;
    }
    // Packs the version into 16 bits: major times 0x1000, then minor in the next 4 bits (only its
    // low 4 bits survive the mask), then patch in the low 8 bits. Example: 4.2.7 becomes 0x4000 +
    // 0x200 + 0x07 = 0x4207. A major above 15 is cut off by the 16-bit cast.
    device->arcp_version =
        static_cast<uint16_t>(v[0] * 0x1000u + ((v[1] * 0x100u) & 0xfffu) + (v[2] & 0xffu));
    aud_log(log, AUD_LOG_INFO, "%s: device %s has arcp version %u.%u.%u (0x%04x)\n", FN, device->name, v[0],
            v[1], v[2], device->arcp_version);

    unsigned r[3] = {0, 0, 0};
    if (!txt_value(txt_len, txt, "router_vers", text)) {
        aud_log(log, AUD_LOG_ERROR, "%s: txt record has missing or empty field 'router_vers'\n", FN);
        return AUD_ERR_NOTFOUND;
    }
    if (parse_version(text, r) < 1 || r[0] == 0) {
        aud_log(log, AUD_LOG_ERROR, "%s: error parsing txt record field 'router_vers'\n", FN);
        return AUD_ERR_NOTFOUND;
    }
    // Each number is narrowed to its field's width: major and minor keep their low 8 bits, and
    // patch keeps its low 16.
    device->router_version.major = static_cast<uint8_t>(r[0]);
    device->router_version.minor = static_cast<uint8_t>(r[1]);
    device->router_version.patch = static_cast<uint16_t>(r[2]);
    aud_log(log, AUD_LOG_INFO, "%s: device %s has apec version %u.%u.%u\n", FN, device->name, r[0], r[1], r[2]);
    return AUD_SUCCESS;
}
