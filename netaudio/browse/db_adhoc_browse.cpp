/*
 * Discovers network-audio services over DNS-SD and resolves each advertised instance into the
 * browse tree. One browse runs per selected service type; every instance it reports is queued as a
 * resolve entry, and at most max_resolves of those run at once. A host advertising many instances
 * gets only a share of the slots, and unanswered resolves are retried later with a growing delay.
 * The run loop marks sockets ready in watch_ready, which defers one pass
 * (db_adhoc_browse_process_fdset). That pass processes resolves, expires timed-out ones, handles
 * browse results, starts queued resolves, tells the tree about changes, frees released entries and
 * re-arms the time-out timer. Calls go new, optionally apply_handle_limit, start_config, stop,
 * release.
 */
#include "netaudio/browse/db_adhoc_browse.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "netaudio/browse/db_txt.h"
#include "netaudio/browse/dns_sd.h"
#include "netaudio/browse/mdns_querier.h"
#include "netaudio/platform/aud_interface.h"

namespace {

// The ready list holds at most this many sockets; watch_ready drops reports beyond it until the
// list is cleared after a pass.
constexpr size_t READY_SET_MAX = 1024;
// An entry's name buffer holds 63 characters plus the terminator. db_dnssd_browse refuses names
// longer than the type row's maximum (31 or 63), so the copy into the buffer always fits.
constexpr unsigned INSTANCE_NAME_MAX = 63;
// A resolve unanswered this long is taken as silent: when the host that
// advertised it holds more than its share of resolves and another host's
// instance waits, it gives way and is tried again later.
constexpr int64_t SILENT_AFTER_US = 3 * 1000000;
// Retries wait the resolve time-out, doubled after each unanswered attempt,
// up to this.
constexpr int64_t MAX_RETRY_DELAY_US = 3600LL * 1000000;

// Positions of the rows in TYPES; the dispatch in call_resolved and ident_resolved depends on this
// order matching the table.
enum type_index_t : unsigned {
    TYPE_MEDIA_DEVICE = 0,
    TYPE_MEDIA_CHANNEL = 1,
    TYPE_CONMON_DEVICE = 2,
    TYPE_SAFE_MODE = 3,
    TYPE_UPGRADE_MODE = 4,
    TYPE_VIA_DEVICE = 5,
};

// Each row gives the type's flag, its log name, the instance type, the full service type, and the
// longest instance name accepted. Channel names may be 63 characters long because they carry
// "<channel>@<device>".
const db_adhoc_type_t TYPES[DB_ADHOC_TYPE_COUNT] = {
    {DB_BROWSE_TYPE_MEDIA_DEVICE, "media device", "_netaudio-arc", "_netaudio-arc._udp.", 31},
    {DB_BROWSE_TYPE_MEDIA_CHANNEL, "media channel", "_netaudio-chan", "_netaudio-chan._udp.", 63},
    {DB_BROWSE_TYPE_CONMON_DEVICE, "conmon device", "_netaudio-cmc", "_netaudio-cmc._udp.", 31},
    {DB_BROWSE_TYPE_SAFE_MODE, "safe mode", "_netaudio-safe", "_netaudio-safe._udp.", 31},
    {DB_BROWSE_TYPE_UPGRADE_MODE, "upgrade mode", "_netaudio-upgr", "_netaudio-upgr._udp.", 31},
    {DB_BROWSE_TYPE_VIA_DEVICE, "via device", "_netaudio-via", "_netaudio-via._tcp.", 31},
};

// A queued entry sits only in the queued list and an active entry only in the active list. A
// released entry sits only in the released list until free_released deletes it.
enum entry_state_t { ENTRY_QUEUED, ENTRY_ACTIVE, ENTRY_RELEASED };

// One resolve of one instance of one type on one network. The DNS-SD callbacks get only the entry
// as their context, so the entry carries its owner.
struct resolve_entry_t {
    db_adhoc_browse_t *owner;
    // Index into the configured interfaces; the value interface_count stands for the loopback
    // network.
    unsigned network;
    unsigned type_index;
    char name[INSTANCE_NAME_MAX + 1];
    DNSServiceRef ref;
    // -1 whenever no resolve is running.
    int sock;
    bool resolving;
    // started plus the configured resolve time-out. Once now has passed it, the pass moves the
    // entry to retry_later.
    aud_utime_t deadline;
    entry_state_t state;
    uint32_t source;      // the host that advertised the instance (0: unknown)
    unsigned attempts;    // resolves that went unanswered
    aud_utime_t started;  // of the running resolve
    aud_utime_t not_before; // a retry waits until then
};

} // namespace

// The browser's whole state, driven only from the run loop's callbacks and the public calls below.
struct db_adhoc_browse_t {
    aud_runloop_t *loop = nullptr;
    aud_log_t *log = nullptr;
    db_browse_tree_t *tree = nullptr;
    uint32_t type_flags = 0;
    unsigned type_count = 0;
    // 0 means stopped, 1 means waiting for the start delay, and 2 means browsing.
    int state = 0;
    db_browse_config_t config{};
    // Stays 0 when the loopback lookup fails; loopback adverts are then never accepted.
    uint32_t loopback_index = 0;
    DNSServiceRef browse_refs[DB_ADHOC_TYPE_COUNT] = {};
    int browse_socks[DB_ADHOC_TYPE_COUNT] = {-1, -1, -1, -1, -1, -1};
    // Running resolves allowed at once. db_adhoc_browse_apply_handle_limit sets it to the handle
    // limit minus one handle per browsed type.
    unsigned max_resolves = DB_ADHOC_DEFAULT_MAX_RESOLVES;
    std::deque<resolve_entry_t *> active;
    std::deque<resolve_entry_t *> queued;
    std::vector<resolve_entry_t *> released;
    // Sockets reported readable since the last pass; run_pass clears the list after every pass.
    std::vector<int> ready;
    // Keeps at most one deferred pass queued on the run loop, however many sockets become ready.
    bool deferred_pending = false;
    uint32_t deferred_id = 0;
    aud_timer_t *timeout_timer = nullptr;
    aud_timer_t *startup_timer = nullptr;
    // Handles whose watches were removed in this pass. They stay open until
    // a later pass so that their descriptor numbers are not handed to a new
    // handle while the loop still finishes removing the old watch.
    std::vector<DNSServiceRef> graveyard;
    aud_timer_t *graveyard_timer = nullptr;
    // Taken once at the start of a pass; every deadline, share and retry decision in that pass
    // compares against it.
    aud_utime_t now{};
    // The DNS-SD callbacks cannot return an error, so they store one here. The pass checks it
    // after each processed result and ends early when it is set.
    aud_error_t sticky = AUD_SUCCESS;
    // Set when any add or remove changed the tree during the pass; db_browse_tree_call_changed
    // then runs once at the end.
    bool changed = false;
    // While false, a port-zero advert of a media, channel, conmon or via type is refused.
    bool accept_zero_port = false;
};

namespace {

void watch_ready(aud_socket_t s, aud_watch_kind_t kind, void *user);

// Parks a handle instead of deallocating it. The graveyard timer is armed only when idle, so one 1
// ms timer frees a whole batch. Without a timer, the handles wait for db_adhoc_browse_release to
// empty the graveyard.
void bury(db_adhoc_browse_t *b, DNSServiceRef ref)
{
    if (!ref)
        return;
    b->graveyard.push_back(ref);
    if (b->graveyard_timer && !aud_timer_is_armed(b->graveyard_timer)) {
        aud_utime_t delay{0, 1000};
        (void)aud_timer_set_oneshot(b->graveyard_timer, nullptr, &delay);
    }
}

void empty_graveyard(db_adhoc_browse_t *b)
{
    for (DNSServiceRef ref : b->graveyard)
        DNSServiceRefDeallocate(ref);
    b->graveyard.clear();
}

void graveyard_fired(aud_timer_t *, void *user)
{
    empty_graveyard(static_cast<db_adhoc_browse_t *>(user));
}

// Removes the run-loop watch and also drops the socket from the ready list. This keeps a later
// step of the same pass from processing a socket whose handle is gone.
void unwatch(db_adhoc_browse_t *b, int sock)
{
    if (sock < 0)
        return;
    (void)aud_runloop_watch(b->loop, sock, AUD_WATCH_READ, nullptr, nullptr, AUD_WATCH_REMOVE);
    b->ready.erase(std::remove(b->ready.begin(), b->ready.end(), sock), b->ready.end());
}

// Networks past the configured interfaces, such as the loopback network index interface_count, map
// to the loopback interface.
uint32_t network_index(const db_adhoc_browse_t *b, unsigned network)
{
    if (network < b->config.interface_count && network < DB_BROWSE_MAX_NETWORKS)
        return b->config.interface_indexes[network];
    return b->loopback_index;
}

void remove_from(std::deque<resolve_entry_t *> &list, resolve_entry_t *e)
{
    list.erase(std::remove(list.begin(), list.end(), e), list.end());
}

// Ends the entry's resolve and parks it on the released list until the end
// of the pass (a callback of that resolve may still be on the stack).
void release_entry(resolve_entry_t *e)
{
    db_adhoc_browse_t *b = e->owner;
    // Makes release idempotent: the resolve callback, a lost advert and stop can each reach the
    // same entry in one pass.
    if (e->state == ENTRY_RELEASED)
        return;
    // The watch is removed at once, but the handle itself goes to the graveyard, because its
    // callback may still be running.
    if (e->resolving) {
        unwatch(b, e->sock);
        bury(b, e->ref);
        e->ref = nullptr;
        e->sock = -1;
        e->resolving = false;
    }
    remove_from(b->active, e);
    remove_from(b->queued, e);
    e->state = ENTRY_RELEASED;
    b->released.push_back(e);
}

// Runs only at the end of a pass or in stop, after every callback that could hold an entry has
// returned.
void free_released(db_adhoc_browse_t *b)
{
    for (resolve_entry_t *e : b->released)
        delete e;
    b->released.clear();
}

// ---- resolved and lost handlers, one pair per type ----

void note_add_result(db_adhoc_browse_t *b, aud_error_t err, bool changed, const char *fn,
                     const char *kind, const char *name)
{
    // An add failure is logged and made sticky, which ends the pass after this callback returns.
    if (err != AUD_SUCCESS) {
        aud_log(b->log, AUD_LOG_ERROR, "%s: Error adding %s \"%s\" to tree\n", fn, kind, name);
        b->sticky = err;
    }
    if (changed)
        b->changed = true;
}

// An advert that names port zero is refused unless the configuration
// accepts it; true when refused (and logged).
bool refuse_zero_port(const db_adhoc_browse_t *b, uint16_t port, const char *fn, const char *kind,
                      const char *name)
{
    if (port != 0 || b->accept_zero_port)
        return false;
    aud_log(b->log, AUD_LOG_WARNING, "%s: Warning: NOT adding %s %s with target port of zero\n", fn,
            kind, name);
    return true;
}

// A TXT parse failure does not stop the add; the record starts zeroed and keeps whatever the
// parser filled in.
void db_adhoc_browse_conmon_device_resolved(resolve_entry_t *e, const char *host, uint16_t port, uint16_t txt_len,
                     const unsigned char *txt)
{
    db_adhoc_browse_t *b = e->owner;
    if (refuse_zero_port(b, port, "db_adhoc_browse_conmon_device_resolved", "conmon device", e->name))
        return;
    db_conmon_txt_t record{};
    (void)db_conmon_txt_parse(txt, txt_len, &record);
    aud_log(b->log, AUD_LOG_DEBUG, "%s: Adding conmon device \"%s\" (target_name='%s')\n",
            "db_adhoc_browse_conmon_device_resolved", e->name, host);
    bool changed = false;
    aud_error_t err =
        db_browse_tree_conmon_add(b->tree, e->network, e->name, host, port, &record, &changed);
    note_add_result(b, err, changed, "db_adhoc_browse_conmon_device_resolved", "conmon device",
                    e->name);
}

// Adds the resolved media device under the instance's own name, with the host (cut at the first
// dot) and the port.
void media_resolved(resolve_entry_t *e, const char *host, uint16_t port, uint16_t txt_len,
                    const unsigned char *txt)
{
    db_adhoc_browse_t *b = e->owner;
    if (refuse_zero_port(b, port, "db_adhoc_browse_media_device_resolved", "media device", e->name))
        return;
    db_media_txt_t record{};
    (void)db_media_txt_parse(txt, txt_len, &record);
    bool changed = false;
    aud_error_t err =
        db_browse_tree_media_add(b->tree, e->network, e->name, host, port, &record, &changed);
    note_add_result(b, err, changed, "db_adhoc_browse", "media device", e->name);
}

// Channels are filed under their device's name, so the resolved host is not used.
void channel_resolved(resolve_entry_t *e, const char *, uint16_t port, uint16_t txt_len,
                      const unsigned char *txt)
{
    db_adhoc_browse_t *b = e->owner;
    if (refuse_zero_port(b, port, "db_adhoc_browse_media_channel_resolved", "media channel", e->name))
        return;
    // The instance name is "<channel>@<device>".
    const char *at = std::strchr(e->name, '@');
    if (!at) {
        aud_log(b->log, AUD_LOG_ERROR, "%s: Browse error:... no '@' in name \"%s\"\n",
                "db_adhoc_browse_media_channel_resolved", e->name);
        return;
    }
    // Example: "Ch1@DevA" gives channel "Ch1" and device "DevA". Either part longer than
    // DB_BROWSE_NAME_MAX fails the pass through sticky, without adding anything.
    std::string channel(e->name, static_cast<size_t>(at - e->name));
    std::string device(at + 1);
    if (channel.size() > DB_BROWSE_NAME_MAX || device.size() > DB_BROWSE_NAME_MAX) {
        b->sticky = AUD_ERR_INVALIDPARAMETER;
        return;
    }
    db_channel_txt_t record{};
    (void)db_channel_txt_parse(txt, txt_len, &record);
    bool changed = false;
    aud_error_t err = db_browse_tree_channel_add(b->tree, e->network, device.c_str(),
                                                 channel.c_str(), &record, &changed);
    note_add_result(b, err, changed, "db_adhoc_browse", "media channel", e->name);
}

// Safe and upgrade mode adverts are added even with port zero, only logged, and their TXT is
// parsed with the "safe" or "upgr" key. Via devices follow the port-zero rule of the other types.
void ident_resolved(resolve_entry_t *e, const char *host, uint16_t port, uint16_t txt_len,
                    const unsigned char *txt)
{
    db_adhoc_browse_t *b = e->owner;
    const char *mode_key = nullptr;
    uint32_t type = TYPES[e->type_index].flag;
    if (e->type_index == TYPE_SAFE_MODE || e->type_index == TYPE_UPGRADE_MODE) {
        bool safe = e->type_index == TYPE_SAFE_MODE;
        mode_key = safe ? "safe" : "upgr";
        if (port == 0)
            aud_log(b->log, AUD_LOG_WARNING,
                    safe ? "%s: Warning: safe mode advert %s has port zero, discovering anyway\n"
                         : "%s: Warning: upgrade mode advert %s has port zero, discovering anyway\n",
                    "db_adhoc_browse_mode_resolved", e->name);
    } else if (refuse_zero_port(b, port, "db_adhoc_browse_via_device_resolved", "via device",
                                e->name)) {
        return;
    }
    db_ident_txt_t record{};
    (void)db_ident_txt_parse(txt, txt_len, mode_key, &record);
    bool changed = false;
    aud_error_t err = db_browse_tree_ident_add(b->tree, type, e->network, e->name, host, port,
                                               &record, &changed);
    note_add_result(b, err, changed, "db_adhoc_browse", TYPES[e->type_index].log_name, e->name);
}

// Channel removals split "<channel>@<device>" as adds do; a channel name without '@' removes
// nothing. Every other type is removed by its flag and instance name.
void db_adhoc_browse_device_lost(db_adhoc_browse_t *b, unsigned type_index, unsigned network, const char *name)
{
    bool changed = false;
    if (type_index == TYPE_CONMON_DEVICE)
        aud_log(b->log, AUD_LOG_DEBUG, "%s: Removing conmon device \"%s\" from network %u\n",
                "db_adhoc_browse_conmon_device_lost", name, network);
    if (type_index == TYPE_MEDIA_CHANNEL) {
        const char *at = std::strchr(name, '@');
        if (!at)
            return;
        std::string channel(name, static_cast<size_t>(at - name));
        (void)db_browse_tree_channel_remove(b->tree, network, at + 1, channel.c_str(), &changed);
    } else {
        (void)db_browse_tree_type_remove(b->tree, TYPES[type_index].flag, network, name, &changed);
    }
    if (changed)
        b->changed = true;
}

// Media devices, channels and conmon devices each have their own handler; safe mode, upgrade mode
// and via devices share ident_resolved.
void call_resolved(resolve_entry_t *e, const char *host, uint16_t port, uint16_t txt_len,
                   const unsigned char *txt)
{
    switch (e->type_index) {
    case TYPE_MEDIA_DEVICE:
        media_resolved(e, host, port, txt_len, txt);
        break;
    case TYPE_MEDIA_CHANNEL:
        channel_resolved(e, host, port, txt_len, txt);
        break;
    case TYPE_CONMON_DEVICE:
        db_adhoc_browse_conmon_device_resolved(e, host, port, txt_len, txt);
        break;
    default:
        ident_resolved(e, host, port, txt_len, txt);
        break;
    }
}

// ---- DNS-SD callbacks ----

void db_dnssd_resolve(DNSServiceRef, DNSServiceFlags, uint32_t ifindex, DNSServiceErrorType error,
                   const char *fullname, const char *hosttarget, uint16_t port, uint16_t txt_len,
                   const unsigned char *txt, void *context)
{
    auto *e = static_cast<resolve_entry_t *>(context);
    db_adhoc_browse_t *b = e->owner;
    // A reply can arrive for an entry already released earlier in this pass; such replies are
    // dropped.
    if (e->state != ENTRY_ACTIVE)
        return;
    // A failed resolve is dropped, not retried, and its error fails the pass.
    if (error != kDNSServiceErr_NoError) {
        aud_log(b->log, AUD_LOG_ERROR, "%s: Error resolving '%s' using socket %d (dns error=%d)\n",
                "db_dnssd_resolve", e->name, e->sock, error);
        b->sticky = AUD_ERR_DNSSDFAIL;
        release_entry(e);
        return;
    }
    // A reply on another interface is ignored, and the entry stays active. It then waits for a
    // matching reply or for its deadline to send it to retry_later.
    if (e->network < b->config.interface_count) {
        uint32_t expected = b->config.interface_indexes[e->network];
        if (ifindex != expected) {
            aud_log(b->log, AUD_LOG_WARNING, "%s: ignoring resolve for %s on interface %u (not %u)",
                    "db_dnssd_resolve", fullname, ifindex, expected);
            return;
        }
    } else if (ifindex != b->loopback_index) {
        return;
    }
    // Keeps only the first label, cut to DB_BROWSE_NAME_MAX characters: "rack-a.local." becomes
    // "rack-a". A null target gives an empty host.
    char host[DB_BROWSE_NAME_MAX + 1] = {};
    if (hosttarget) {
        size_t n = 0;
        while (hosttarget[n] && hosttarget[n] != '.' && n < DB_BROWSE_NAME_MAX) {
            host[n] = hosttarget[n];
            ++n;
        }
    }
    // DNS-SD reports the port in network byte order; the handlers and the tree take it in host
    // order.
    uint16_t host_port = ntohs(port);
    aud_log(b->log, AUD_LOG_DEBUG,
            "%s: Resolved '%s' on network %u using socket %d (hosttarget=%s port=%d)\n",
            "db_dnssd_resolve", e->name, e->network, e->sock, hosttarget ? hosttarget : "",
            host_port);
    call_resolved(e, host, host_port, txt_len, txt);
    // One answer per resolve: after the handler the entry is released and its handle sent to the
    // graveyard.
    release_entry(e);
}

// Compares two terminated names, treating only the ASCII letters A-Z and a-z as equal across case.
bool same_name(const char *a, const char *b)
{
    for (;; ++a, ++b) {
        char x = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a - 'A' + 'a') : *a;
        char y = (*b >= 'A' && *b <= 'Z') ? static_cast<char>(*b - 'A' + 'a') : *b;
        if (x != y)
            return false;
        if (!x)
            return true;
    }
}

// Looks in active, then in queued; released entries are not found, so an add after a loss creates
// a fresh entry.
resolve_entry_t *find_entry(db_adhoc_browse_t *b, unsigned network, unsigned type_index,
                            const char *name)
{
    auto match = [&](const resolve_entry_t *e) {
        return e->network == network && e->type_index == type_index && same_name(e->name, name);
    };
    for (resolve_entry_t *e : b->active)
        if (match(e))
            return e;
    for (resolve_entry_t *e : b->queued)
        if (match(e))
            return e;
    return nullptr;
}

void db_dnssd_browse(DNSServiceRef, DNSServiceFlags flags, uint32_t ifindex,
                  DNSServiceErrorType error, const char *name, const char *type,
                  const char *domain, void *context)
{
    auto *b = static_cast<db_adhoc_browse_t *>(context);
    if (error != kDNSServiceErr_NoError) {
        aud_log(b->log, AUD_LOG_WARNING, "%s: browse %s.%s.%s failed: %d\n", "db_dnssd_browse",
                name ? name : "", type ? type : "", domain ? domain : "", error);
        b->sticky = AUD_ERR_DNSSDFAIL;
        return;
    }
    int network = -1;
    db_browse_config_t &cfg = b->config;
    // An interface is picked only among networks set in network_mask, and the first match wins. A
    // masked network with index 0 adopts the first interface index it sees, and that index is
    // stored in the config. With no configured interfaces every advert is ignored, loopback ones
    // included.
    unsigned count = std::min<unsigned>(cfg.interface_count, DB_BROWSE_MAX_NETWORKS);
    if (cfg.interface_count > 0) {
        for (unsigned n = 0; n < count && network < 0; ++n) {
            if (!(cfg.network_mask & (1u << n)))
                continue;
            if (cfg.interface_indexes[n] == 0) {
                aud_log(b->log, AUD_LOG_WARNING,
                        "%s: No interface index filter defined for network %u, setting interface "
                        "index to %d\n",
                        "db_dnssd_browse", n, ifindex);
                cfg.interface_indexes[n] = ifindex;
                network = static_cast<int>(n);
            } else if (cfg.interface_indexes[n] == ifindex) {
                network = static_cast<int>(n);
            }
        }
        // Loopback adverts count as network interface_count, and only when the config accepts
        // loopback and a loopback index was found.
        if (network < 0 && cfg.accept_loopback && b->loopback_index != 0 &&
            ifindex == b->loopback_index)
            network = static_cast<int>(cfg.interface_count);
    }
    if (network < 0) {
        aud_log(b->log, AUD_LOG_DEBUG,
                "%s: Ignoring advertisement %s.%s.%s flags=0x%08x on invalid interface index %d",
                "db_dnssd_browse", name, type, domain, flags, ifindex);
        return;
    }
    aud_log(b->log, AUD_LOG_DEBUG,
            "%s: name=\"%s\" type=\"%s\" domain=\"%s\" flags=0x%08x intf=%u (net=%u)\n",
            "db_dnssd_browse", name, type, domain, flags, ifindex, network);
    int type_index = -1;
    for (unsigned i = 0; i < DB_ADHOC_TYPE_COUNT; ++i)
        if (type && std::strcmp(TYPES[i].full_type, type) == 0)
            type_index = static_cast<int>(i);
    if (type_index < 0) {
        aud_log(b->log, AUD_LOG_DEBUG, "%s: unknown service type %s\n", "db_dnssd_browse", type);
        return;
    }
    const db_adhoc_type_t &row = TYPES[type_index];
    size_t len = name ? std::strlen(name) : 0;
    // Empty names and names longer than the row's maximum are dropped, which keeps the memcpy
    // below within the 64-byte buffer.
    if (len == 0 || len > row.max_name) {
        aud_log(b->log, AUD_LOG_DEBUG, "%s: Ignoring invalid name \"%s\" for service type %s\n",
                "db_dnssd_browse", name ? name : "", type);
        return;
    }
    if (flags & kDNSServiceFlagsAdd) {
        // One resolve per instance and type: a queued or running one
        // delivers the newest data anyway. A retry that waits becomes due.
        if (resolve_entry_t *known = find_entry(b, static_cast<unsigned>(network),
                                                static_cast<unsigned>(type_index), name)) {
            // A re-advert of a waiting retry moves its not_before to now, so the next pick treats
            // it as due.
            if (known->state == ENTRY_QUEUED && known->attempts)
                known->not_before = b->now;
            return;
        }
        auto *e = new (std::nothrow) resolve_entry_t{};
        if (!e) {
            b->sticky = AUD_ERR_NOMEMORY;
            return;
        }
        e->owner = b;
        e->network = static_cast<unsigned>(network);
        e->type_index = static_cast<unsigned>(type_index);
        std::memcpy(e->name, name, len + 1);
        e->sock = -1;
        e->state = ENTRY_QUEUED;
        // The advertising host is read from the querier at the moment of the callback; 0 means
        // unknown and forms one share bucket of its own.
        e->source = mdns_querier_result_source();
        b->queued.push_back(e);
        return;
    }
    // A loss removes the tree entry first and then releases every running or queued resolve of
    // that exact name on that network, whatever its type.
    db_adhoc_browse_device_lost(b, static_cast<unsigned>(type_index), static_cast<unsigned>(network), name);
    // Whatever was still to be resolved for this instance on this network
    // is moot now, whatever its type.
    std::vector<resolve_entry_t *> doomed;
    for (resolve_entry_t *e : b->active)
        if (e->network == static_cast<unsigned>(network) && std::strcmp(e->name, name) == 0)
            doomed.push_back(e);
    for (resolve_entry_t *e : b->queued)
        if (e->network == static_cast<unsigned>(network) && std::strcmp(e->name, name) == 0)
            doomed.push_back(e);
    for (resolve_entry_t *e : doomed)
        release_entry(e);
}

// Starts one DNS-SD resolve on the entry's network interface and watches its socket. The caller
// places the entry in active. Example: a time-out of 2 s and 500000 µs gives a deadline of now +
// 2.5 s.
aud_error_t db_resolve_resolve(db_adhoc_browse_t *b, resolve_entry_t *e)
{
    if (e->resolving) {
        aud_log(b->log, AUD_LOG_ERROR, "Error resolving %s: already resolving\n", e->name);
        return AUD_ERR_INVALIDSTATE;
    }
    DNSServiceRef ref = nullptr;
    DNSServiceErrorType err =
        DNSServiceResolve(&ref, 0, network_index(b, e->network), e->name,
                          TYPES[e->type_index].full_type, "local", db_dnssd_resolve, e);
    if (err != kDNSServiceErr_NoError || !ref) {
        aud_log(b->log, AUD_LOG_ERROR, "Error resolving %s: %d\n", e->name, err);
        return AUD_ERR_DNSSDFAIL;
    }
    int sock = DNSServiceRefSockFD(ref);
    aud_error_t werr = aud_runloop_watch(b->loop, sock, AUD_WATCH_READ, watch_ready, b, AUD_WATCH_ADD);
    // The handle was never watched, so it can be deallocated at once without going to the
    // graveyard.
    if (werr != AUD_SUCCESS) {
        DNSServiceRefDeallocate(ref);
        return werr;
    }
    e->ref = ref;
    e->sock = sock;
    e->started = b->now;
    e->deadline = b->now;
    aud_utime_t timeout{static_cast<int32_t>(b->config.resolve_timeout_secs),
                        static_cast<int32_t>(b->config.resolve_timeout_usecs)};
    aud_utime_add(&e->deadline, &timeout);
    e->resolving = true;
    aud_log(b->log, AUD_LOG_DEBUG, "%s: resolve '%s' initiated using socket %d\n",
            "db_resolve_resolve", e->name, sock);
    return AUD_SUCCESS;
}

bool is_ready(const db_adhoc_browse_t *b, int sock)
{
    return sock >= 0 && std::find(b->ready.begin(), b->ready.end(), sock) != b->ready.end();
}

void take_ready(db_adhoc_browse_t *b, int sock)
{
    b->ready.erase(std::remove(b->ready.begin(), b->ready.end(), sock), b->ready.end());
}

// Ends the entry's running resolve and queues it to be tried again later,
// behind the instances not yet tried.
void retry_later(resolve_entry_t *e)
{
    db_adhoc_browse_t *b = e->owner;
    if (e->resolving) {
        unwatch(b, e->sock);
        bury(b, e->ref);
        e->ref = nullptr;
        e->sock = -1;
        e->resolving = false;
    }
    remove_from(b->active, e);
    ++e->attempts;
    int64_t delay = std::max<int64_t>(1000000, int64_t{b->config.resolve_timeout_secs} * 1000000 +
                                                   b->config.resolve_timeout_usecs);
    for (unsigned i = 1; i < e->attempts && delay < MAX_RETRY_DELAY_US; ++i)
        delay *= 2;
    e->not_before = aud_utime_from_us(aud_utime_to_us(&b->now) + std::min(delay, MAX_RETRY_DELAY_US));
    e->state = ENTRY_QUEUED;
    b->queued.push_back(e);
}

// The most resolves one advertising host may hold while others wait: the
// rest stay for the other hosts, so a host that floods instances gets a
// share, not the queue.
unsigned source_share(const db_adhoc_browse_t *b)
{
    return b->max_resolves > 3 ? b->max_resolves - b->max_resolves / 3 : b->max_resolves;
}

// Entries never tried are always due; retries are due once not_before has come.
bool due(const db_adhoc_browse_t *b, const resolve_entry_t *e)
{
    return !e->attempts || aud_utime_compare(&e->not_before, &b->now) <= 0;
}

// The queued entry to start next: one of a host below its share before one
// of a host above it, and instances not yet tried before retries; first come
// first served within that order.
resolve_entry_t *pick_next(db_adhoc_browse_t *b, const std::unordered_map<uint32_t, unsigned> &held,
                           bool fair_only)
{
    resolve_entry_t *best[4] = {};
    unsigned share = source_share(b);
    for (resolve_entry_t *e : b->queued) {
        if (!due(b, e))
            continue;
        auto it = held.find(e->source);
        bool fair = it == held.end() || it->second < share;
        unsigned rank = (fair ? 0 : 2) + (e->attempts ? 1 : 0);
        if (!best[rank])
            best[rank] = e;
    }
    for (unsigned rank = 0; rank < (fair_only ? 2u : 4u); ++rank)
        if (best[rank])
            return best[rank];
    return nullptr;
}

// The running resolve that has waited longest, unanswered for a while, of a
// host holding more than its share; none when there is no such resolve.
resolve_entry_t *silent_over_share(db_adhoc_browse_t *b,
                                   const std::unordered_map<uint32_t, unsigned> &held)
{
    unsigned share = source_share(b);
    for (resolve_entry_t *e : b->active) {
        auto it = held.find(e->source);
        if (it != held.end() && it->second > share &&
            aud_utime_to_us(&b->now) - aud_utime_to_us(&e->started) >= SILENT_AFTER_US)
            return e;
    }
    return nullptr;
}

// A resolve that fails to start is released instead of queued again, and the caller stops starting
// others this pass. held counts only resolves that did start.
bool start_entry(db_adhoc_browse_t *b, resolve_entry_t *e, std::unordered_map<uint32_t, unsigned> &held)
{
    remove_from(b->queued, e);
    if (db_resolve_resolve(b, e) != AUD_SUCCESS) {
        b->queued.push_front(e);
        release_entry(e);
        return false;
    }
    e->state = ENTRY_ACTIVE;
    b->active.push_back(e);
    ++held[e->source];
    return true;
}

// Starts queued resolves while slots are free; then, while a host below its
// share waits, a silent resolve of a host above its share gives way.
void start_queued(db_adhoc_browse_t *b)
{
    std::unordered_map<uint32_t, unsigned> held;
    for (const resolve_entry_t *e : b->active)
        ++held[e->source];
    while (b->active.size() < b->max_resolves) {
        resolve_entry_t *e = pick_next(b, held, false);
        if (!e || !start_entry(b, e, held))
            return;
    }
    for (;;) {
        resolve_entry_t *waiting = pick_next(b, held, true);
        resolve_entry_t *silent = waiting ? silent_over_share(b, held) : nullptr;
        if (!silent)
            return;
        aud_log(b->log, AUD_LOG_DEBUG, "%s: resolve '%s' gives way to '%s'\n",
                "db_adhoc_browse_process_fdset", silent->name, waiting->name);
        --held[silent->source];
        retry_later(silent);
        if (!start_entry(b, waiting, held))
            return;
    }
}

// When the pass must run again without a socket waking it: the earliest
// resolve deadline, retry coming due while a slot is free, or silent resolve
// that may give way to a waiting host.
bool next_wake(db_adhoc_browse_t *b, aud_utime_t *at)
{
    int64_t now = aud_utime_to_us(&b->now);
    int64_t next = INT64_MAX;
    std::unordered_map<uint32_t, unsigned> held;
    for (const resolve_entry_t *e : b->active) {
        next = std::min(next, aud_utime_to_us(&e->deadline));
        ++held[e->source];
    }
    if (b->active.size() < b->max_resolves)
        for (const resolve_entry_t *e : b->queued)
            if (e->attempts && aud_utime_to_us(&e->not_before) > now)
                next = std::min(next, aud_utime_to_us(&e->not_before));
    if (pick_next(b, held, true)) {
        unsigned share = source_share(b);
        for (const resolve_entry_t *e : b->active) {
            int64_t gives_way = aud_utime_to_us(&e->started) + SILENT_AFTER_US;
            if (held[e->source] > share && gives_way > now)
                next = std::min(next, gives_way);
        }
    }
    if (next == INT64_MAX)
        return false;
    *at = aud_utime_from_us(next);
    return true;
}

aud_error_t db_adhoc_browse_process_fdset(db_adhoc_browse_t *b)
{
    aud_utime_get(&b->now);
    b->sticky = AUD_SUCCESS;
    b->changed = false;
    aud_error_t result = AUD_SUCCESS;

    // Callbacks release entries and so change the active list; the loop walks a copy and skips
    // entries no longer active.
    std::vector<resolve_entry_t *> snapshot(b->active.begin(), b->active.end());
    for (resolve_entry_t *e : snapshot) {
        if (e->state != ENTRY_ACTIVE || !e->resolving || !is_ready(b, e->sock))
            continue;
        int sock = e->sock;
        aud_log(b->log, AUD_LOG_DEBUG, "%s: processing resolve %p (type=%d name=%s sdref=%p s=%u)\n",
                "db_adhoc_browse_process_fdset", static_cast<void *>(e), e->type_index, e->name,
                static_cast<void *>(e->ref), sock);
        DNSServiceErrorType err = DNSServiceProcessResult(e->ref);
        aud_log(b->log, AUD_LOG_DEBUG, "%s: processed resolve %p with err %d\n",
                "db_adhoc_browse_process_fdset", static_cast<void *>(e), err);
        take_ready(b, sock);
        // An error from processing or from a callback ends the pass at once. Starting queued
        // resolves and reporting tree changes then wait for a later pass.
        if (err != kDNSServiceErr_NoError) {
            result = AUD_ERR_DNSSDFAIL;
            goto end;
        }
        if (b->sticky != AUD_SUCCESS) {
            result = b->sticky;
            goto end;
        }
    }

    snapshot.assign(b->active.begin(), b->active.end());
    // Expiry runs after the replies, so a resolve answered in this pass is not expired in the same
    // pass.
    for (resolve_entry_t *e : snapshot) {
        if (e->state != ENTRY_ACTIVE || aud_utime_compare(&e->deadline, &b->now) >= 0)
            continue;
        char full[kDNSServiceMaxDomainName];
        if (DNSServiceConstructFullName(full, e->name, TYPES[e->type_index].full_type, "local") !=
            kDNSServiceErr_NoError)
            full[0] = '\0';
        aud_log(b->log, AUD_LOG_DEBUG, "%s: Resolve %s/%s (%s) timed out, removing and reconfirming\n",
                "db_adhoc_browse_process_fdset", TYPES[e->type_index].log_name, e->name, full);
        // The interface is read before the entry is requeued. After the retry is scheduled, the
        // PTR record is reconfirmed so the daemon can drop a stale advert; if that happens, a loss
        // callback will release the retry.
        uint32_t ifindex = network_index(b, e->network);
        retry_later(e);
        if (full[0])
            (void)DNSServiceReconfirmRecord(0, ifindex, full, kDNSServiceType_PTR,
                                            kDNSServiceClass_IN, 0, nullptr);
    }

    // Browse results are handled after the resolves, so entries queued by this step are started by
    // start_queued in the same pass.
    for (unsigned i = 0; i < DB_ADHOC_TYPE_COUNT; ++i) {
        int sock = b->browse_socks[i];
        if (!b->browse_refs[i] || !is_ready(b, sock))
            continue;
        aud_log(b->log, AUD_LOG_DEBUG, "%s: processing %s socket %d\n",
                "db_adhoc_browse_process_fdset", TYPES[i].log_name, sock);
        DNSServiceErrorType err = DNSServiceProcessResult(b->browse_refs[i]);
        take_ready(b, sock);
        if (err != kDNSServiceErr_NoError) {
            result = AUD_ERR_DNSSDFAIL;
            goto end;
        }
        if (b->sticky != AUD_SUCCESS) {
            result = b->sticky;
            goto end;
        }
    }

    start_queued(b);

    if (b->changed)
        db_browse_tree_call_changed(b->tree);

end:
    // Entries released during the pass are freed here, and the failed path comes here too.
    free_released(b);
    // Keep the time-out running even after a failed pass: a resolve that
    // never answers must still end.
    aud_utime_t wake{};
    if (next_wake(b, &wake))
        (void)aud_timer_set_oneshot(b->timeout_timer, &wake, nullptr);
    else
        (void)aud_timer_stop(b->timeout_timer);
    return result;
}

// The ready list is cleared whatever the result, so each pass starts only from sockets reported
// after the previous one.
void run_pass(db_adhoc_browse_t *b)
{
    aud_error_t err = db_adhoc_browse_process_fdset(b);
    if (err != AUD_SUCCESS) {
        char text[AUD_ERROR_TEXT_SIZE];
        aud_log(b->log, AUD_LOG_ERROR, "Error processing fdset: %s\n", aud_error_format(err, text));
    }
    b->ready.clear();
}

void deferred_process(void *arg)
{
    auto *b = static_cast<db_adhoc_browse_t *>(arg);
    // Cleared before the pass, so a socket that becomes ready during the pass can schedule
    // another.
    b->deferred_pending = false;
    run_pass(b);
}

void watch_ready(aud_socket_t s, aud_watch_kind_t, void *user)
{
    auto *b = static_cast<db_adhoc_browse_t *>(user);
    // A socket reported twice is kept once; once the list is full, further sockets are dropped,
    // although a pass is still deferred.
    if (!is_ready(b, s) && b->ready.size() < READY_SET_MAX)
        b->ready.push_back(s);
    if (!b->deferred_pending &&
        aud_runloop_defer(b->loop, deferred_process, b, &b->deferred_id) == AUD_SUCCESS)
        b->deferred_pending = true;
}

void timeout_fired(aud_timer_t *, void *user)
{
    run_pass(static_cast<db_adhoc_browse_t *>(user));
}

aud_error_t db_adhoc_browse_start_continue(db_adhoc_browse_t *b);

// Its result is ignored here; a failure has already stopped the browser and logged.
void startup_fired(aud_timer_t *, void *user)
{
    (void)db_adhoc_browse_start_continue(static_cast<db_adhoc_browse_t *>(user));
}

aud_error_t db_adhoc_browse_start_continue(db_adhoc_browse_t *b)
{
    // Only valid while a start is pending, so a timer firing after stop does nothing.
    if (b->state != 1) {
        aud_log(b->log, AUD_LOG_ERROR, "Not in start-delay state");
        return AUD_ERR_INVALIDSTATE;
    }
    for (unsigned i = 0; i < DB_ADHOC_TYPE_COUNT; ++i) {
        if (!(b->type_flags & TYPES[i].flag))
            continue;
        DNSServiceRef ref = nullptr;
        // Each selected type is browsed on interface 0, meaning every interface; db_dnssd_browse
        // then sorts results by interface index.
        DNSServiceErrorType err =
            DNSServiceBrowse(&ref, 0, 0, TYPES[i].full_type, "local", db_dnssd_browse, b);
        int sock = ref ? DNSServiceRefSockFD(ref) : -1;
        aud_error_t werr = AUD_ERR_DNSSDFAIL;
        if (err == kDNSServiceErr_NoError && ref)
            werr = aud_runloop_watch(b->loop, sock, AUD_WATCH_READ, watch_ready, b, AUD_WATCH_ADD);
        // A failure stops the whole browser, including browses already started for earlier types,
        // and leaves state 0.
        if (werr != AUD_SUCCESS) {
            if (ref)
                DNSServiceRefDeallocate(ref);
            (void)db_adhoc_browse_stop(b, false);
            aud_log(b->log, AUD_LOG_ERROR, "Error starting %s (%s) browse (dnssd err=%d)\n",
                    TYPES[i].log_name, TYPES[i].full_type, err);
            return AUD_ERR_DNSSDFAIL;
        }
        b->browse_refs[i] = ref;
        b->browse_socks[i] = sock;
        aud_log(b->log, AUD_LOG_DEBUG, "%s: Started browsing for type %s (%s) using socket %d\n",
                "db_adhoc_browse_start_continue", TYPES[i].instance_type, TYPES[i].full_type, sock);
    }
    b->state = 2;
    return AUD_SUCCESS;
}

} // namespace

// The type row at index, or null past the table's end.
const db_adhoc_type_t *db_adhoc_type_at(unsigned index)
{
    return index < DB_ADHOC_TYPE_COUNT ? &TYPES[index] : nullptr;
}

aud_error_t db_adhoc_browse_new(aud_runloop_t *loop, aud_log_t *log, uint32_t type_flags,
                                db_browse_tree_t *tree, db_adhoc_browse_t **out)
{
    if (!loop || !tree || !out)
        return AUD_ERR_INVALIDPARAMETER;
    aud_log(log, AUD_LOG_DEBUG, "%s: creating new browse (types=0x%08x)\n", "db_adhoc_browse_new",
            type_flags);
    // At least one flag must name a known type. type_count later reserves one handle per browsed
    // type in the handle limit.
    unsigned count = 0;
    for (const db_adhoc_type_t &t : TYPES)
        if (type_flags & t.flag)
            ++count;
    if (count == 0)
        return AUD_ERR_INVALIDPARAMETER;
    auto *b = new (std::nothrow) db_adhoc_browse_t;
    if (!b)
        return AUD_ERR_NOMEMORY;
    b->loop = loop;
    b->log = log;
    b->tree = tree;
    b->type_flags = type_flags;
    b->type_count = count;
    char text[AUD_ERROR_TEXT_SIZE];
    aud_error_t err = aud_timer_new(loop, timeout_fired, b, &b->timeout_timer);
    if (err != AUD_SUCCESS) {
        aud_log(log, AUD_LOG_ERROR, "%s: Error initialising timer : %s (%d)",
                "db_adhoc_browse_new", aud_error_format(err, text), err);
        db_adhoc_browse_release(b);
        return err;
    }
    (void)aud_timer_set_name(b->timeout_timer, "resolve timeout");
    err = aud_timer_new(loop, startup_fired, b, &b->startup_timer);
    if (err != AUD_SUCCESS) {
        aud_log(log, AUD_LOG_ERROR, "%s: Error initialising startup timer : %s (%d)",
                "db_adhoc_browse_new", aud_error_format(err, text), err);
        db_adhoc_browse_release(b);
        return err;
    }
    (void)aud_timer_set_name(b->startup_timer, "browse startup");
    err = aud_timer_new(loop, graveyard_fired, b, &b->graveyard_timer);
    if (err != AUD_SUCCESS) {
        db_adhoc_browse_release(b);
        return err;
    }
    // A missing loopback interface is only logged; loopback adverts are then never accepted.
    aud_interface_t lo{};
    err = aud_interface_first_loopback(&lo);
    if (err == AUD_SUCCESS) {
        b->loopback_index = lo.index;
        aud_log(log, AUD_LOG_DEBUG, "%s: Found localhost interface with index %d\n",
                "db_adhoc_browse_new", lo.index);
    } else {
        aud_log(log, AUD_LOG_WARNING, "%s: Error getting localhost interface index: %d\n",
                "db_adhoc_browse_new", err);
    }
    *out = b;
    return AUD_SUCCESS;
}

// Stops first, which can bury handles. The graveyard is then emptied at once, because its timer is
// released right after.
void db_adhoc_browse_release(db_adhoc_browse_t *adhoc)
{
    if (!adhoc)
        return;
    (void)db_adhoc_browse_stop(adhoc, false);
    empty_graveyard(adhoc);
    aud_timer_release(adhoc->timeout_timer);
    aud_timer_release(adhoc->startup_timer);
    aud_timer_release(adhoc->graveyard_timer);
    delete adhoc;
}

aud_error_t db_adhoc_browse_apply_handle_limit(db_adhoc_browse_t *adhoc, uint32_t limit)
{
    if (!adhoc)
        return AUD_ERR_INVALIDPARAMETER;
    // The limit counts one handle per browsed type plus the resolves, and at least one resolve
    // must remain. Example: 3 types and a limit of 8 give 5 resolves.
    if (limit < adhoc->type_count + 1)
        return AUD_ERR_INVALIDPARAMETER;
    // Restating the current limit succeeds in any state; changing it needs the browser stopped.
    if (limit != adhoc->type_count + adhoc->max_resolves) {
        if (adhoc->state != 0)
            return AUD_ERR_INVALIDSTATE;
        adhoc->max_resolves = limit - adhoc->type_count;
    }
    return AUD_SUCCESS;
}

aud_error_t db_adhoc_browse_start_config(db_adhoc_browse_t *adhoc, const db_browse_config_t *config,
                                         const aud_utime_t *start_delay)
{
    if (!adhoc || !config)
        return AUD_ERR_INVALIDPARAMETER;
    if (adhoc->state != 0)
        return AUD_ERR_INVALIDSTATE;
    // Entries of an earlier run are cleared without reporting removals.
    db_browse_tree_clear(adhoc->tree, false);
    adhoc->config = *config;
    std::string list;
    for (unsigned n = 0; n < config->interface_count && n < DB_BROWSE_MAX_NETWORKS; ++n) {
        if (n)
            list += ",";
        list += std::to_string(config->interface_indexes[n]);
    }
    aud_log(adhoc->log, AUD_LOG_DEBUG, "%s: starting browse on %d interfaces: %s\n",
            "db_adhoc_browse_start_config", config->interface_count, list.c_str());
    // With a positive delay, the startup timer calls db_adhoc_browse_start_continue later and this
    // call returns the timer's result. Otherwise the browses start now and their result is
    // returned.
    adhoc->state = 1;
    (void)aud_timer_stop(adhoc->startup_timer);
    if (start_delay && (start_delay->secs > 0 || start_delay->usecs > 0))
        return aud_timer_set_oneshot(adhoc->startup_timer, nullptr, start_delay);
    return db_adhoc_browse_start_continue(adhoc);
}

// Valid in any state. Browse handles are unwatched and buried, every running or queued resolve is
// released and freed, and any deferred pass is cancelled. The tree is cleared, reporting removals
// only when asked. The graveyard timer keeps running, so buried handles are still freed later.
aud_error_t db_adhoc_browse_stop(db_adhoc_browse_t *adhoc, bool report_removals)
{
    if (!adhoc)
        return AUD_ERR_INVALIDPARAMETER;
    if (adhoc->state == 2 || adhoc->state == 1) {
        for (unsigned i = 0; i < DB_ADHOC_TYPE_COUNT; ++i) {
            if (!adhoc->browse_refs[i])
                continue;
            aud_log(adhoc->log, AUD_LOG_DEBUG, "%s: Stopping browsing for type %s using socket %d\n",
                    "db_adhoc_browse_stop", TYPES[i].full_type, adhoc->browse_socks[i]);
            unwatch(adhoc, adhoc->browse_socks[i]);
            bury(adhoc, adhoc->browse_refs[i]);
            adhoc->browse_refs[i] = nullptr;
            adhoc->browse_socks[i] = -1;
        }
        std::vector<resolve_entry_t *> all(adhoc->active.begin(), adhoc->active.end());
        all.insert(all.end(), adhoc->queued.begin(), adhoc->queued.end());
        for (resolve_entry_t *e : all)
            release_entry(e);
        free_released(adhoc);
    }
    if (adhoc->deferred_pending) {
        (void)aud_runloop_cancel_deferred(adhoc->loop, adhoc->deferred_id, deferred_process, adhoc);
        adhoc->deferred_pending = false;
    }
    adhoc->ready.clear();
    (void)aud_timer_stop(adhoc->timeout_timer);
    (void)aud_timer_stop(adhoc->startup_timer);
    db_browse_tree_clear(adhoc->tree, report_removals);
    adhoc->state = 0;
    return AUD_SUCCESS;
}

int db_adhoc_browse_state(const db_adhoc_browse_t *adhoc)
{
    // A null browser reads as stopped.
    return adhoc ? adhoc->state : 0;
}

unsigned db_adhoc_browse_max_resolves(const db_adhoc_browse_t *adhoc)
{
    return adhoc ? adhoc->max_resolves : 0;
}

unsigned db_adhoc_browse_active_resolves(const db_adhoc_browse_t *adhoc)
{
    return adhoc ? static_cast<unsigned>(adhoc->active.size()) : 0;
}

unsigned db_adhoc_browse_queued_resolves(const db_adhoc_browse_t *adhoc)
{
    return adhoc ? static_cast<unsigned>(adhoc->queued.size()) : 0;
}

uint32_t db_adhoc_browse_interface_index(const db_adhoc_browse_t *adhoc, unsigned network)
{
    // The configured index, or the one a masked zero entry adopted during browsing. It is 0 for a
    // null browser, an unset entry or an index past the table.
    return adhoc && network < DB_BROWSE_MAX_NETWORKS ? adhoc->config.interface_indexes[network] : 0;
}
