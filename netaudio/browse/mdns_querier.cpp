// The DNS-SD operations as a multicast DNS querier without a daemon. Each
// operation owns its sockets, its cache and its schedule; its descriptor is
// an epoll set of those sockets and a timer, so it turns readable for
// arrived answers and for the querier's own retransmissions and expiry.
//
// Hostile traffic is bounded: answers count only from the local link, TTLs
// are capped, a browse keeps only pointers to instances of its own type and
// the data of instances it was pointed at, and a full cache makes room by
// dropping what is least useful (records on their way out, then pointers to
// instances that never showed any data).
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "netaudio/browse/dns_sd.h"
#include "netaudio/browse/mdns_message.h"
#include "netaudio/browse/mdns_querier.h"
#include "netaudio/platform/aud_interface.h"
#include "netaudio/platform/aud_log.h"
#include "netaudio/platform/aud_socket.h"

namespace {

constexpr int64_t US_PER_S = 1000000;
constexpr int64_t FIRST_INTERVAL_US = 1 * US_PER_S;
constexpr int64_t MAX_INTERVAL_US = 3600 * US_PER_S;
// The first query of an operation waits 20 to 120 ms, so that operations
// started together (a burst of resolves) do not ask at the same moment.
constexpr int64_t FIRST_QUERY_DELAY_US = 20000;
constexpr int64_t FIRST_QUERY_SPREAD_US = 100000;
// A goodbye or a flushed record lingers this long, as the multicast DNS rules
// ask, so a quick re-announcement keeps it.
constexpr int64_t GOODBYE_DELAY_US = 1 * US_PER_S;
// A record being reconfirmed is dropped when no answer confirms it in time.
constexpr int64_t RECONFIRM_WINDOW_US = 10 * US_PER_S;
constexpr size_t MAX_DATAGRAMS_PER_CALL = 64;
// Interfaces come and go (a cable plugged in after start): the list is read
// again this often.
constexpr int64_t INTERFACE_CHECK_US = 3 * US_PER_S;
// No record lives longer than this, whatever TTL it claims (the usual TTL of
// service pointers), so junk cannot settle in for good.
constexpr uint32_t MAX_TTL_S = 4500;
// A browse holds a pointer and the service data for every instance of a
// large network; resolves and record queries hold one name's records.
constexpr size_t BROWSE_CACHE_MAX = 16384;
constexpr size_t OTHER_CACHE_MAX = 256;
// A full cache frees this share at once, so that a flood does not pay for a
// search on every record.
constexpr size_t EVICT_SHARE = 16;
constexpr size_t QUERY_BUFFER_SIZE = 1400; // fits an Ethernet frame with headers
// Known answers beyond this many packets per query are left out: the
// responders then repeat some answers, which costs less than the packets.
constexpr size_t MAX_QUERY_PACKETS = 8;
constexpr size_t RECEIVE_BUFFER_SIZE = 9000;

int64_t monotonic_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * US_PER_S + ts.tv_nsec / 1000;
}

uint32_t random_below(uint32_t n)
{
    static std::mutex rng_mutex;
    static std::mt19937 rng{std::random_device{}()};
    std::lock_guard<std::mutex> lock(rng_mutex);
    return n ? static_cast<uint32_t>(rng() % n) : static_cast<uint32_t>(rng());
}

struct iface_t {
    uint32_t index;
    uint32_t address; // host order
    uint32_t netmask; // host order
};

enum op_kind_t { OP_BROWSE, OP_RESOLVE, OP_QUERY };

struct cached_t {
    mdns_record_t rec;
    std::string name_key;
    std::string rdata_key;
    std::string set_key;
    uint32_t ifindex;
    uint32_t source; // sender, host order
    int64_t received;
    int64_t expires;
    int64_t reconfirm_by; // 0 unless being reconfirmed
    int refresh_step; // refresh queries go out at 80, 85, 90 and 95 % of the TTL
    bool goodbye;
    // Pointers of a browse: the instance showed data (its SRV or TXT), or a
    // resolve of it was answered; such pointers are kept when the cache is
    // full. data_evicted: that data was dropped to make room.
    bool confirmed;
    bool data_evicted;
};
using cache_t = std::list<cached_t>;
using cache_it = cache_t::iterator;

struct question_state_t {
    mdns_question_t q;
    std::string key;
    int64_t next_send;
    int64_t interval;
    bool legacy_sent;
};

struct event_t {
    DNSServiceFlags flags = 0;
    uint32_t ifindex = 0;
    uint32_t source = 0;
    std::string name;     // browse: instance; resolve and query: full name
    std::string host;     // resolve
    uint16_t port = 0;    // resolve, network order
    std::vector<uint8_t> data; // resolve: TXT; query: record data
    uint16_t rrtype = 0, rrclass = 0;
    uint32_t ttl = 0;
};

struct reconfirm_t {
    uint32_t ifindex;
    std::string name_key;
    uint16_t type;
    uint16_t rclass;
    std::vector<uint8_t> rdata;
};

std::string rdata_key_of(const mdns_record_t &rec)
{
    if (rec.type == MDNS_TYPE_PTR)
        return rec.target.key();
    if (rec.type == MDNS_TYPE_SRV) {
        std::string k(rec.rdata.begin(), rec.rdata.begin() + 6);
        return k + rec.target.key();
    }
    return std::string(rec.rdata.begin(), rec.rdata.end());
}

std::string index_prefix(uint32_t ifindex)
{
    return std::string(reinterpret_cast<const char *>(&ifindex), sizeof ifindex);
}

// Records of one interface, type, class and name form a set.
std::string set_key_of(uint32_t ifindex, uint16_t type, uint16_t rclass, const std::string &name_key)
{
    std::string k = index_prefix(ifindex);
    k.push_back(static_cast<char>(type >> 8));
    k.push_back(static_cast<char>(type));
    k.push_back(static_cast<char>(rclass >> 8));
    k.push_back(static_cast<char>(rclass));
    return k + name_key;
}

// RFC 2181: a TTL with the top bit set counts as zero.
uint32_t effective_ttl(uint32_t ttl)
{
    return (ttl & 0x80000000u) ? 0 : std::min(ttl, MAX_TTL_S);
}

} // namespace

struct _DNSServiceRef_t {
    op_kind_t kind = OP_BROWSE;
    uint32_t ifindex = 0;
    void *context = nullptr;
    DNSServiceBrowseReply browse_cb = nullptr;
    DNSServiceResolveReply resolve_cb = nullptr;
    DNSServiceQueryRecordReply query_cb = nullptr;
    mdns_name_t target; // browse: type and domain; resolve: instance; query: record name
    std::string target_key;
    uint16_t qtype = 0, qclass = MDNS_CLASS_IN;
    std::string regtype_text, domain_text;
    std::vector<iface_t> ifaces;
    std::vector<uint32_t> own_addresses; // of every interface of this host
    int64_t next_interface_check = 0;
    int epfd = -1;
    int tfd = -1;
    aud_socket_t mc = AUD_SOCKET_INVALID; // port 5353: multicast answers and queries
    aud_socket_t uc = AUD_SOCKET_INVALID; // ephemeral port: legacy unicast answers
    uint16_t query_id = 0;
    std::vector<question_state_t> questions;
    size_t cache_max = OTHER_CACHE_MAX;
    cache_t cache;
    std::unordered_map<std::string, std::vector<cache_it>> sets; // by set key
    // Browse: the pointers naming an instance, by interface and instance key.
    std::unordered_map<std::string, std::vector<cache_it>> pointers;
    std::vector<event_t> events;
    std::map<uint32_t, std::string> resolve_delivered;
    std::vector<reconfirm_t> reconfirms; // guarded by the registry mutex
    // Browse: instances (interface and instance key) a resolve got answers
    // for; guarded by the registry mutex.
    std::vector<std::string> answered;
    bool processing = false;
    bool dead = false;
};

namespace {

std::mutex g_registry_mutex;
std::vector<DNSServiceRef> g_registry;
struct {
    std::atomic<uint64_t> queries_sent{0};
    std::atomic<uint64_t> responses_accepted{0};
    std::atomic<uint64_t> malformed_dropped{0};
    std::atomic<uint64_t> reconfirms{0};
    std::atomic<uint64_t> records_refused{0};
    std::atomic<uint64_t> off_link_dropped{0};
    std::atomic<uint64_t> records_evicted{0};
} g_stats;
std::atomic<size_t> g_cached_records{0};
thread_local uint32_t t_result_source = 0;

void arm_timer_locked(DNSServiceRef ref, int64_t due_us)
{
    itimerspec its{};
    if (!ref->reconfirms.empty() || due_us <= monotonic_us()) {
        its.it_value.tv_nsec = 1; // already due: fire at once
    } else {
        its.it_value.tv_sec = due_us / US_PER_S;
        its.it_value.tv_nsec = (due_us % US_PER_S) * 1000;
    }
    timerfd_settime(ref->tfd, TFD_TIMER_ABSTIME, &its, nullptr);
}

// The interfaces of the system: those usable for multicast DNS, and the
// addresses of all. Many operations read this at once (a burst of resolves,
// every operation's periodic check), so one reading serves everyone for a
// short while.
aud_error_t list_interfaces(uint32_t only_index, std::vector<iface_t> &out,
                            std::vector<uint32_t> &own)
{
    static std::mutex cache_mutex;
    static std::vector<iface_t> cached;
    static std::vector<uint32_t> cached_own;
    static int64_t cached_at = INT64_MIN;
    constexpr int64_t CACHE_US = US_PER_S / 2;
    std::vector<iface_t> all;
    {
        std::lock_guard<std::mutex> lock(cache_mutex);
        int64_t now = monotonic_us();
        if (cached_at == INT64_MIN || now - cached_at >= CACHE_US) {
            aud_interface_t *list = nullptr;
            size_t count = 0;
            aud_error_t err = aud_interface_list_with_env(nullptr, &list, &count);
            if (err != AUD_SUCCESS)
                return err;
            cached.clear();
            cached_own.clear();
            for (size_t i = 0; i < count; ++i) {
                const aud_interface_t &itf = list[i];
                if (itf.address.len == 0)
                    continue;
                uint32_t address = aud_sockaddr_ipv4(&itf.address);
                cached_own.push_back(address);
                if (!itf.link_up || (!itf.multicast && !itf.loopback))
                    continue;
                cached.push_back(iface_t{itf.index, address, ntohl(itf.netmask.s_addr)});
            }
            aud_interface_list_release(list);
            cached_at = now;
        }
        all = cached;
        own = cached_own;
    }
    for (const iface_t &itf : all)
        if (!only_index || itf.index == only_index)
            out.push_back(itf);
    return AUD_SUCCESS;
}

const iface_t *find_iface(DNSServiceRef ref, uint32_t index)
{
    for (const iface_t &i : ref->ifaces)
        if (i.index == index)
            return &i;
    return nullptr;
}

// An answer counts only from the local link: a sender on the subnet of the
// interface it arrived on, a link-local address, this host itself, or the
// unspecified address (which no router forwards; a sender pinned to
// loopback by interface index gets it).
bool on_link(DNSServiceRef ref, const iface_t &itf, uint32_t source)
{
    if (source == 0 || (source & itf.netmask) == (itf.address & itf.netmask))
        return true;
    if ((source & 0xFFFF0000u) == 0xA9FE0000u) // 169.254.0.0/16
        return true;
    return std::find(ref->own_addresses.begin(), ref->own_addresses.end(), source) !=
           ref->own_addresses.end();
}

void close_ref(DNSServiceRef ref)
{
    if (ref->epfd >= 0)
        close(ref->epfd);
    if (ref->tfd >= 0)
        close(ref->tfd);
    aud_socket_close(&ref->mc);
    aud_socket_close(&ref->uc);
    g_cached_records -= ref->cache.size();
    delete ref;
}

void unregister(DNSServiceRef ref)
{
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    g_registry.erase(std::remove(g_registry.begin(), g_registry.end(), ref), g_registry.end());
}

bool answers_question(const mdns_question_t &q, const cached_t &c)
{
    return (q.type == c.rec.type || q.type == MDNS_TYPE_ANY) && mdns_name_equal(q.name, c.rec.name);
}

// Sends the due questions on every interface: by multicast from port 5353
// with the known answers (continued in further packets when they do not fit
// one), and the first time also as a legacy unicast query from the
// ephemeral port, which responders answer at once.
void send_due_queries(DNSServiceRef ref, int64_t now)
{
    std::vector<mdns_question_t> due;
    bool first = false;
    for (question_state_t &qs : ref->questions) {
        if (qs.next_send > now)
            continue;
        due.push_back(qs.q);
        first = first || !qs.legacy_sent;
        qs.legacy_sent = true;
        qs.next_send = now + qs.interval;
        qs.interval = std::min(qs.interval * 2, MAX_INTERVAL_US);
    }
    if (due.empty())
        return;
    aud_sockaddr_t group{};
    aud_sockaddr_from_ipv4(&group, MDNS_GROUP, MDNS_PORT);
    uint8_t buf[QUERY_BUFFER_SIZE];
    for (const iface_t &itf : ref->ifaces) {
        // Known answers: what this interface told us that is still fresh
        // for more than half its lifetime and not in doubt. Pointers whose
        // instances showed data go first, should the packets run out.
        std::vector<mdns_record_t> known;
        for (int pass = 0; pass < 2; ++pass) {
            for (const cached_t &c : ref->cache) {
                if (c.ifindex != itf.index || c.goodbye || c.reconfirm_by ||
                    (pass == 0) != (c.rec.type != MDNS_TYPE_PTR || c.confirmed))
                    continue;
                int64_t life = static_cast<int64_t>(c.rec.ttl) * US_PER_S;
                int64_t left = c.expires - now;
                if (left * 2 <= life ||
                    std::none_of(due.begin(), due.end(),
                                 [&](const mdns_question_t &q) { return answers_question(q, c); }))
                    continue;
                mdns_record_t k = c.rec;
                k.ttl = static_cast<uint32_t>(left / US_PER_S);
                known.push_back(std::move(k));
            }
        }
        std::vector<const mdns_record_t *> known_ptrs;
        for (const mdns_record_t &k : known)
            known_ptrs.push_back(&k);
        if (ref->mc != AUD_SOCKET_INVALID &&
            aud_socket_set_multicast_interface(ref->mc, itf.index) == AUD_SUCCESS) {
            size_t next = 0;
            for (size_t packet = 0; packet < MAX_QUERY_PACKETS; ++packet) {
                if (packet > 0 && next == known_ptrs.size())
                    break;
                size_t len = 0;
                size_t written = 0;
                static const std::vector<mdns_question_t> none;
                if (mdns_query_build(0, packet == 0 ? due : none, known_ptrs, buf, sizeof buf, &len,
                                     &written, next) != AUD_SUCCESS)
                    break;
                if (packet > 0 && written == 0) {
                    ++next; // a record larger than any packet: left out
                    continue;
                }
                // The last packet allowed does not promise more.
                if (packet + 1 == MAX_QUERY_PACKETS)
                    buf[2] &= static_cast<uint8_t>(~(MDNS_FLAG_TC >> 8));
                next += written;
                if (aud_socket_send_to(ref->mc, buf, len, &group, nullptr) == AUD_SUCCESS)
                    ++g_stats.queries_sent;
            }
        }
        size_t len = 0;
        if ((first || ref->mc == AUD_SOCKET_INVALID) &&
            mdns_query_build(ref->query_id, due, {}, buf, sizeof buf, &len) == AUD_SUCCESS &&
            aud_socket_set_multicast_interface(ref->uc, itf.index) == AUD_SUCCESS) {
            if (aud_socket_send_to(ref->uc, buf, len, &group, nullptr) == AUD_SUCCESS)
                ++g_stats.queries_sent;
        }
    }
}

// The instance a browse's SRV or TXT record belongs to; for a pointer, the
// instance it names.
std::string instance_key(const cached_t &c)
{
    return index_prefix(c.ifindex) + (c.rec.type == MDNS_TYPE_PTR ? c.rdata_key : c.name_key);
}

// Whether a record is of interest to the operation. A browse takes pointers
// of class IN from its type to an instance directly under it, and the SRV
// and TXT records of such instances (kept only when a pointer names them).
bool relevant(DNSServiceRef ref, const mdns_record_t &rec, const std::string &name_key)
{
    switch (ref->kind) {
    case OP_BROWSE: {
        const mdns_name_t &instance = rec.type == MDNS_TYPE_PTR ? rec.target : rec.name;
        if (rec.rclass != MDNS_CLASS_IN || instance.labels.size() != ref->target.labels.size() + 1 ||
            instance.parent().key() != ref->target_key)
            return false;
        if (rec.type == MDNS_TYPE_PTR)
            return name_key == ref->target_key;
        return rec.type == MDNS_TYPE_SRV || rec.type == MDNS_TYPE_TXT;
    }
    case OP_RESOLVE:
        return (rec.type == MDNS_TYPE_SRV || rec.type == MDNS_TYPE_TXT) &&
               rec.rclass == MDNS_CLASS_IN && name_key == ref->target_key;
    case OP_QUERY:
        return name_key == ref->target_key &&
               (ref->qtype == MDNS_TYPE_ANY || rec.type == ref->qtype) &&
               rec.rclass == ref->qclass;
    }
    return false;
}

void browse_event(DNSServiceRef ref, const cached_t &ptr, bool add)
{
    if (ptr.rec.target.labels.empty())
        return;
    event_t ev;
    ev.flags = add ? kDNSServiceFlagsAdd : 0;
    ev.ifindex = ptr.ifindex;
    ev.source = ptr.source;
    ev.name = ptr.rec.target.labels[0];
    ref->events.push_back(std::move(ev));
}

void query_event(DNSServiceRef ref, const cached_t &c, bool add)
{
    event_t ev;
    ev.flags = add ? kDNSServiceFlagsAdd : 0;
    ev.ifindex = c.ifindex;
    ev.source = c.source;
    ev.name = c.rec.name.text();
    ev.rrtype = c.rec.type;
    ev.rrclass = c.rec.rclass;
    ev.data = c.rec.rdata;
    ev.ttl = add ? c.rec.ttl : 0;
    ref->events.push_back(std::move(ev));
}

void unindex(std::unordered_map<std::string, std::vector<cache_it>> &index, const std::string &key,
             cache_it it)
{
    auto found = index.find(key);
    if (found == index.end())
        return;
    std::vector<cache_it> &list = found->second;
    list.erase(std::remove(list.begin(), list.end(), it), list.end());
    if (list.empty())
        index.erase(found);
}

// The live pointers naming an instance (browse).
std::vector<cache_it> *pointers_to(DNSServiceRef ref, const std::string &instance)
{
    auto found = ref->pointers.find(instance);
    return found == ref->pointers.end() ? nullptr : &found->second;
}

bool instance_named(DNSServiceRef ref, const std::string &instance)
{
    std::vector<cache_it> *ptrs = pointers_to(ref, instance);
    return ptrs && std::any_of(ptrs->begin(), ptrs->end(), [](cache_it p) { return !p->goodbye; });
}

// Drops a record from the cache and reports what its loss means.
void remove_cached(DNSServiceRef ref, cache_it it)
{
    unindex(ref->sets, it->set_key, it);
    if (ref->kind == OP_BROWSE && it->rec.type == MDNS_TYPE_PTR)
        unindex(ref->pointers, instance_key(*it), it);
    if (ref->kind == OP_BROWSE && it->rec.type == MDNS_TYPE_PTR)
        browse_event(ref, *it, false);
    else if (ref->kind == OP_QUERY)
        query_event(ref, *it, false);
    ref->cache.erase(it);
    --g_cached_records;
}

// How much a record is worth keeping when the cache is full: records on
// their way out least, then a browse's pointers to instances that never
// showed data, then instance data (learnt again by resolving); a browse's
// confirmed pointers are never dropped for room.
int keep_rank(DNSServiceRef ref, const cached_t &c)
{
    if (c.goodbye || c.reconfirm_by)
        return 0;
    if (ref->kind == OP_BROWSE && c.rec.type == MDNS_TYPE_PTR)
        return c.confirmed ? 3 : 1;
    return 2;
}

// Frees a share of a full cache; false when nothing may go.
bool make_room(DNSServiceRef ref)
{
    std::vector<std::pair<std::pair<int, int64_t>, cache_it>> victims;
    for (cache_it it = ref->cache.begin(); it != ref->cache.end(); ++it) {
        int rank = keep_rank(ref, *it);
        if (rank < 3)
            victims.push_back({{rank, it->expires}, it});
    }
    if (victims.empty())
        return false;
    size_t count = std::min(victims.size(), std::max<size_t>(1, ref->cache_max / EVICT_SHARE));
    std::partial_sort(victims.begin(), victims.begin() + static_cast<std::ptrdiff_t>(count),
                      victims.end(),
                      [](const auto &a, const auto &b) { return a.first < b.first; });
    for (size_t i = 0; i < count; ++i) {
        cache_it it = victims[i].second;
        if (ref->kind == OP_BROWSE && it->rec.type != MDNS_TYPE_PTR)
            if (std::vector<cache_it> *ptrs = pointers_to(ref, instance_key(*it)))
                for (cache_it p : *ptrs)
                    p->data_evicted = true;
        remove_cached(ref, it);
    }
    g_stats.records_evicted += count;
    return true;
}

// Lets every browse know that an instance answered its resolve: its pointer
// is then worth keeping when a cache fills up.
void tell_browses(const std::string &instance)
{
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    for (DNSServiceRef other : g_registry)
        if (other->kind == OP_BROWSE && other->answered.size() < BROWSE_CACHE_MAX)
            other->answered.push_back(instance);
}

// The resolve answer of one interface: its newest SRV and TXT, delivered
// when that pair differs from what was delivered before.
void check_resolve(DNSServiceRef ref)
{
    for (const iface_t &itf : ref->ifaces) {
        const cached_t *srv = nullptr;
        const cached_t *txt = nullptr;
        for (const cached_t &c : ref->cache) {
            if (c.ifindex != itf.index || c.goodbye)
                continue;
            if (c.rec.type == MDNS_TYPE_SRV && (!srv || c.received >= srv->received))
                srv = &c;
            if (c.rec.type == MDNS_TYPE_TXT && (!txt || c.received >= txt->received))
                txt = &c;
        }
        if (!srv || !txt)
            continue;
        std::string key = srv->rdata_key + '\0' + txt->rdata_key;
        std::string &last = ref->resolve_delivered[itf.index];
        if (last == key)
            continue;
        last = key;
        event_t ev;
        ev.ifindex = itf.index;
        ev.source = srv->source;
        ev.name = ref->target.text();
        ev.host = srv->rec.target.text();
        ev.port = htons(srv->rec.srv_port);
        ev.data = txt->rec.rdata;
        ref->events.push_back(std::move(ev));
        tell_browses(index_prefix(itf.index) + ref->target_key);
    }
}

// The browse reports an instance again when its SRV or TXT data changes.
void report_instance_again(DNSServiceRef ref, const std::string &instance)
{
    if (std::vector<cache_it> *ptrs = pointers_to(ref, instance))
        for (cache_it p : *ptrs)
            if (!p->goodbye)
                browse_event(ref, *p, true);
}

// rec.ttl is already the effective TTL.
void insert_record(DNSServiceRef ref, const mdns_record_t &rec, std::string name_key,
                   uint32_t ifindex, uint32_t source, int64_t now)
{
    std::string rkey = rdata_key_of(rec);
    std::string set_key = set_key_of(ifindex, rec.type, rec.rclass, name_key);
    bool browse_data = ref->kind == OP_BROWSE && rec.type != MDNS_TYPE_PTR;
    std::string instance = browse_data ? index_prefix(ifindex) + name_key : std::string();
    if (browse_data && !instance_named(ref, instance))
        return; // data nobody pointed us at
    bool changed = false;
    auto set = ref->sets.find(set_key);
    if (set != ref->sets.end()) {
        for (cache_it it : set->second) {
            cached_t &c = *it;
            if (c.rdata_key == rkey) {
                if (rec.ttl == 0) {
                    c.goodbye = true;
                    c.expires = std::min(c.expires, now + GOODBYE_DELAY_US);
                    return;
                }
                // Data that comes back while newer data is cached (a quick
                // change and change back) is a change as well.
                bool came_back = std::any_of(set->second.begin(), set->second.end(), [&](cache_it o) {
                    return o != it && !o->goodbye && o->received > c.received;
                });
                c.rec.ttl = rec.ttl;
                c.received = now;
                c.expires = now + static_cast<int64_t>(rec.ttl) * US_PER_S;
                c.refresh_step = 0;
                c.goodbye = false;
                c.reconfirm_by = 0;
                if (came_back && browse_data)
                    report_instance_again(ref, instance);
                return;
            }
            if (!c.goodbye)
                changed = true;
            // A unique record sent with the cache-flush bit replaces what we
            // had unless that arrived in the same second (the same burst).
            if (rec.cache_flush && rec.ttl != 0 && c.received + US_PER_S < now)
                c.expires = std::min(c.expires, now + GOODBYE_DELAY_US);
        }
    }
    if (rec.ttl == 0)
        return; // a goodbye for something we never had
    if (ref->cache.size() >= ref->cache_max &&
        (!make_room(ref) || (browse_data && !instance_named(ref, instance)))) {
        ++g_stats.records_refused;
        return;
    }
    ref->cache.push_back(cached_t{rec, std::move(name_key), std::move(rkey), set_key, ifindex, source,
                                  now, now + static_cast<int64_t>(rec.ttl) * US_PER_S, 0, 0, false,
                                  false, false});
    cache_it added = std::prev(ref->cache.end());
    ref->sets[set_key].push_back(added);
    ++g_cached_records;
    if (ref->kind == OP_BROWSE) {
        if (rec.type == MDNS_TYPE_PTR) {
            ref->pointers[instance_key(*added)].push_back(added);
            browse_event(ref, *added, true);
            return;
        }
        // The instance showed data; data that differs from what we had (or
        // from what was dropped for room) is reported again so that it is
        // resolved again.
        bool again = changed;
        for (cache_it p : *pointers_to(ref, instance)) {
            p->confirmed = true;
            again = again || p->data_evicted;
            p->data_evicted = false;
        }
        if (again)
            report_instance_again(ref, instance);
    } else if (ref->kind == OP_QUERY) {
        query_event(ref, *added, true);
    }
}

void handle_packet(DNSServiceRef ref, const uint8_t *data, size_t size,
                   const aud_recv_info_t &info, bool legacy, int64_t now)
{
    const iface_t *itf = info.has_ifindex ? find_iface(ref, info.ifindex) : nullptr;
    if (!itf)
        return;
    if (!info.has_from || aud_sockaddr_port(&info.from) != MDNS_PORT)
        return; // answers come from the multicast DNS port only
    uint32_t source = aud_sockaddr_ipv4(&info.from);
    if (!on_link(ref, *itf, source)) {
        ++g_stats.off_link_dropped;
        return;
    }
    mdns_message_t msg;
    if (mdns_message_parse(data, size, &msg) != AUD_SUCCESS) {
        ++g_stats.malformed_dropped;
        aud_plog(AUD_PLOG_NOTICE, "%s: dropped a malformed message of %zu bytes on interface %u\n",
                 "mdns_querier", size, info.ifindex);
        return;
    }
    if (!(msg.flags & MDNS_FLAG_QR) || (msg.flags & 0x780F) != 0)
        return; // queries, other opcodes and error replies carry nothing for us
    if (legacy && msg.id != ref->query_id)
        return;
    ++g_stats.responses_accepted;
    // Pointers first: the data of an instance counts only once something
    // points at it, wherever in the message the pointer stands.
    for (int pass = 0; pass < 2; ++pass) {
        for (mdns_record_t &rec : msg.records) {
            if ((rec.type == MDNS_TYPE_PTR) != (pass == 0))
                continue;
            std::string key = rec.name.key();
            if (!relevant(ref, rec, key))
                continue;
            rec.ttl = effective_ttl(rec.ttl);
            insert_record(ref, rec, std::move(key), info.ifindex, source, now);
        }
    }
    if (ref->kind == OP_RESOLVE)
        check_resolve(ref);
}

void receive_all(DNSServiceRef ref, aud_socket_t s, bool legacy, int64_t now)
{
    if (s == AUD_SOCKET_INVALID)
        return;
    static thread_local std::vector<uint8_t> buf(RECEIVE_BUFFER_SIZE);
    for (size_t n = 0; n < MAX_DATAGRAMS_PER_CALL; ++n) {
        size_t got = 0;
        aud_recv_info_t info{};
        aud_error_t err = aud_socket_recv_with_destination(s, buf.data(), buf.size(), &got, &info);
        if (err == AUD_ERR_MSGSIZE) {
            ++g_stats.malformed_dropped;
            continue; // larger than any multicast DNS message may be
        }
        if (err != AUD_SUCCESS)
            return;
        handle_packet(ref, buf.data(), got, info, legacy, now);
    }
}

// Asks again at once for the records in doubt; those not confirmed within
// the window are dropped (run_timers).
void apply_reconfirm(DNSServiceRef ref, const reconfirm_t &rc, int64_t now)
{
    for (cached_t &c : ref->cache) {
        if (c.goodbye || (rc.ifindex && c.ifindex != rc.ifindex))
            continue;
        if (c.rec.type != rc.type || c.rec.rclass != rc.rclass)
            continue;
        // A PTR named by its instance means the browse record pointing at it.
        bool named = c.name_key == rc.name_key ||
                     (rc.type == MDNS_TYPE_PTR && c.rdata_key == rc.name_key);
        if (!named || (!rc.rdata.empty() && c.rec.rdata != rc.rdata))
            continue;
        if (!c.reconfirm_by)
            c.reconfirm_by = now + RECONFIRM_WINDOW_US;
        for (question_state_t &qs : ref->questions) {
            if (!answers_question(qs.q, c))
                continue;
            qs.next_send = now;
            qs.interval = FIRST_INTERVAL_US;
            qs.legacy_sent = false;
        }
    }
}

void join_group(DNSServiceRef ref, uint32_t index)
{
    if (ref->mc == AUD_SOCKET_INVALID)
        return;
    aud_sockaddr_t group{};
    aud_sockaddr_from_ipv4(&group, MDNS_GROUP, MDNS_PORT);
    if (aud_socket_join_multicast(ref->mc, &group, index) != AUD_SUCCESS)
        aud_plog(AUD_PLOG_WARNING, "%s: cannot join the group on interface %u\n", "mdns_querier",
                 index);
}

// Takes in interfaces that came up and lets go of those that went away
// (their records are reported removed). New interfaces are asked at once.
void refresh_interfaces(DNSServiceRef ref, int64_t now)
{
    if (now < ref->next_interface_check)
        return;
    ref->next_interface_check = now + INTERFACE_CHECK_US;
    std::vector<iface_t> current;
    std::vector<uint32_t> own;
    if (list_interfaces(ref->ifindex, current, own) != AUD_SUCCESS)
        return;
    ref->own_addresses = std::move(own);
    bool added = false;
    for (const iface_t &itf : current) {
        if (find_iface(ref, itf.index))
            continue;
        join_group(ref, itf.index);
        added = true;
    }
    for (const iface_t &old : ref->ifaces) {
        bool still = std::any_of(current.begin(), current.end(),
                                 [&](const iface_t &i) { return i.index == old.index; });
        if (still)
            continue;
        if (ref->mc != AUD_SOCKET_INVALID) {
            aud_sockaddr_t group{};
            aud_sockaddr_from_ipv4(&group, MDNS_GROUP, MDNS_PORT);
            (void)aud_socket_leave_multicast(ref->mc, &group, old.index);
        }
        for (cache_it it = ref->cache.begin(); it != ref->cache.end();) {
            cache_it next = std::next(it);
            if (it->ifindex == old.index)
                remove_cached(ref, it);
            it = next;
        }
        ref->resolve_delivered.erase(old.index);
    }
    ref->ifaces = std::move(current);
    if (added)
        for (question_state_t &qs : ref->questions) {
            qs.next_send = now;
            qs.interval = FIRST_INTERVAL_US;
            qs.legacy_sent = false;
        }
}

// Expiry, reconfirmation, refresh queries and retransmissions; returns the
// next due time.
int64_t run_timers(DNSServiceRef ref, int64_t now)
{
    refresh_interfaces(ref, now);
    for (cache_it it = ref->cache.begin(); it != ref->cache.end();) {
        cache_it next = std::next(it);
        if (it->expires <= now || (it->reconfirm_by && it->reconfirm_by <= now))
            remove_cached(ref, it);
        it = next;
    }
    for (cached_t &c : ref->cache) {
        if (c.goodbye || c.refresh_step >= 4)
            continue;
        int64_t life = static_cast<int64_t>(c.rec.ttl) * US_PER_S;
        int64_t at = c.received + life * (80 + 5 * c.refresh_step) / 100;
        if (at > now)
            continue;
        while (c.refresh_step < 4 && c.received + life * (80 + 5 * c.refresh_step) / 100 <= now)
            ++c.refresh_step;
        for (question_state_t &qs : ref->questions)
            if ((qs.q.type == c.rec.type || qs.q.type == MDNS_TYPE_ANY) && qs.key == c.name_key)
                qs.next_send = std::min(qs.next_send, now);
    }
    send_due_queries(ref, now);
    int64_t next = ref->next_interface_check;
    for (const question_state_t &qs : ref->questions)
        next = std::min(next, qs.next_send);
    for (const cached_t &c : ref->cache) {
        next = std::min(next, c.expires);
        if (c.reconfirm_by)
            next = std::min(next, c.reconfirm_by);
        if (!c.goodbye && c.refresh_step < 4)
            next = std::min(next, c.received + static_cast<int64_t>(c.rec.ttl) * US_PER_S *
                                                   (80 + 5 * c.refresh_step) / 100);
    }
    return next;
}

void rearm(DNSServiceRef ref, int64_t next)
{
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    arm_timer_locked(ref, next);
}

DNSServiceErrorType ref_create(DNSServiceRef *out, op_kind_t kind, uint32_t ifindex,
                               DNSServiceRef *made)
{
    auto *ref = new (std::nothrow) _DNSServiceRef_t;
    if (!ref)
        return kDNSServiceErr_NoMemory;
    ref->kind = kind;
    ref->ifindex = ifindex;
    ref->cache_max = kind == OP_BROWSE ? BROWSE_CACHE_MAX : OTHER_CACHE_MAX;
    if (list_interfaces(ifindex, ref->ifaces, ref->own_addresses) != AUD_SUCCESS ||
        (ifindex != 0 && ref->ifaces.empty())) {
        delete ref;
        return ifindex ? kDNSServiceErr_BadInterfaceIndex : kDNSServiceErr_Unknown;
    }
    ref->query_id = static_cast<uint16_t>(random_below(0) | 1);
    aud_sockaddr_t any{};
    aud_sockaddr_any(&any, 0);
    if (aud_socket_udp_new(&ref->uc) != AUD_SUCCESS ||
        aud_socket_set_nonblocking(ref->uc, true) != AUD_SUCCESS ||
        aud_socket_set_recv_destination(ref->uc, true) != AUD_SUCCESS ||
        aud_socket_bind(ref->uc, &any) != AUD_SUCCESS) {
        close_ref(ref);
        return kDNSServiceErr_Unknown;
    }
    aud_sockaddr_t mdns_any{};
    aud_sockaddr_any(&mdns_any, MDNS_PORT);
    if (aud_socket_udp_new(&ref->mc) != AUD_SUCCESS ||
        aud_socket_set_reuse_address(ref->mc) != AUD_SUCCESS ||
        aud_socket_set_nonblocking(ref->mc, true) != AUD_SUCCESS ||
        aud_socket_set_recv_destination(ref->mc, true) != AUD_SUCCESS ||
        aud_socket_bind(ref->mc, &mdns_any) != AUD_SUCCESS) {
        // Without the shared port the operation still works through legacy
        // unicast queries, only without unsolicited announcements.
        aud_plog(AUD_PLOG_WARNING, "%s: cannot use port %u, asking by unicast only\n",
                 "mdns_querier", MDNS_PORT);
        aud_socket_close(&ref->mc);
    } else {
        for (const iface_t &itf : ref->ifaces)
            join_group(ref, itf.index);
    }
    ref->tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    ref->epfd = epoll_create1(EPOLL_CLOEXEC);
    if (ref->tfd < 0 || ref->epfd < 0) {
        close_ref(ref);
        return kDNSServiceErr_NoMemory;
    }
    for (int fd : {ref->tfd, static_cast<int>(ref->mc), static_cast<int>(ref->uc)}) {
        if (fd < 0)
            continue;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (epoll_ctl(ref->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
            close_ref(ref);
            return kDNSServiceErr_Unknown;
        }
    }
    *made = ref;
    (void)out;
    return kDNSServiceErr_NoError;
}

// Registers the finished operation and schedules its first queries.
void ref_start(DNSServiceRef ref, DNSServiceRef *out)
{
    int64_t now = monotonic_us();
    ref->next_interface_check = now + INTERFACE_CHECK_US;
    int64_t first = now + FIRST_QUERY_DELAY_US +
                    static_cast<int64_t>(random_below(static_cast<uint32_t>(FIRST_QUERY_SPREAD_US) + 1));
    for (question_state_t &qs : ref->questions) {
        qs.key = qs.q.name.key();
        qs.next_send = first;
        qs.interval = FIRST_INTERVAL_US;
        qs.legacy_sent = false;
    }
    {
        std::lock_guard<std::mutex> lock(g_registry_mutex);
        g_registry.push_back(ref);
    }
    int64_t next = run_timers(ref, now);
    rearm(ref, next);
    *out = ref;
}

aud_error_t name_append(mdns_name_t &name, const char *text)
{
    mdns_name_t part;
    aud_error_t err = mdns_name_from_text(text, &part);
    if (err != AUD_SUCCESS)
        return err;
    name.labels.insert(name.labels.end(), part.labels.begin(), part.labels.end());
    size_t wire = 1;
    for (const std::string &l : name.labels)
        wire += 1 + l.size();
    return wire > MDNS_MAX_NAME_WIRE ? AUD_ERR_INVALIDPARAMETER : AUD_SUCCESS;
}

bool domain_is_local(const char *domain)
{
    if (!domain || !*domain)
        return true;
    mdns_name_t d;
    mdns_name_t local;
    local.labels = {"local"};
    return mdns_name_from_text(domain, &d) == AUD_SUCCESS && mdns_name_equal(d, local);
}

} // namespace

DNSServiceErrorType DNSServiceBrowse(DNSServiceRef *sdRef, DNSServiceFlags flags,
                                     uint32_t interfaceIndex, const char *regtype,
                                     const char *domain, DNSServiceBrowseReply callBack,
                                     void *context)
{
    if (!sdRef || !regtype || !callBack)
        return kDNSServiceErr_BadParam;
    if (!domain_is_local(domain))
        return kDNSServiceErr_Unsupported; // multicast DNS answers "local" only
    mdns_name_t target;
    if (name_append(target, regtype) != AUD_SUCCESS || name_append(target, "local") != AUD_SUCCESS)
        return kDNSServiceErr_BadParam;
    DNSServiceRef ref = nullptr;
    DNSServiceErrorType err = ref_create(sdRef, OP_BROWSE, interfaceIndex, &ref);
    if (err != kDNSServiceErr_NoError)
        return err;
    ref->browse_cb = callBack;
    ref->context = context;
    ref->target = target;
    ref->target_key = target.key();
    mdns_name_t type_only;
    name_append(type_only, regtype);
    ref->regtype_text = type_only.text();
    ref->domain_text = "local.";
    ref->questions.push_back({{target, MDNS_TYPE_PTR, MDNS_CLASS_IN, false}, {}, 0, 0, false});
    ref_start(ref, sdRef);
    (void)flags;
    return kDNSServiceErr_NoError;
}

DNSServiceErrorType DNSServiceResolve(DNSServiceRef *sdRef, DNSServiceFlags flags,
                                      uint32_t interfaceIndex, const char *name,
                                      const char *regtype, const char *domain,
                                      DNSServiceResolveReply callBack, void *context)
{
    if (!sdRef || !name || !*name || !regtype || !callBack)
        return kDNSServiceErr_BadParam;
    if (!domain_is_local(domain))
        return kDNSServiceErr_Unsupported;
    mdns_name_t target;
    if (std::strlen(name) > MDNS_MAX_LABEL)
        return kDNSServiceErr_BadParam;
    target.labels.push_back(name);
    if (name_append(target, regtype) != AUD_SUCCESS || name_append(target, "local") != AUD_SUCCESS)
        return kDNSServiceErr_BadParam;
    DNSServiceRef ref = nullptr;
    DNSServiceErrorType err = ref_create(sdRef, OP_RESOLVE, interfaceIndex, &ref);
    if (err != kDNSServiceErr_NoError)
        return err;
    ref->resolve_cb = callBack;
    ref->context = context;
    ref->target = target;
    ref->target_key = target.key();
    ref->questions.push_back({{target, MDNS_TYPE_SRV, MDNS_CLASS_IN, false}, {}, 0, 0, false});
    ref->questions.push_back({{target, MDNS_TYPE_TXT, MDNS_CLASS_IN, false}, {}, 0, 0, false});
    ref_start(ref, sdRef);
    (void)flags;
    return kDNSServiceErr_NoError;
}

DNSServiceErrorType DNSServiceQueryRecord(DNSServiceRef *sdRef, DNSServiceFlags flags,
                                          uint32_t interfaceIndex, const char *fullname,
                                          uint16_t rrtype, uint16_t rrclass,
                                          DNSServiceQueryRecordReply callBack, void *context)
{
    if (!sdRef || !fullname || !callBack || rrclass != kDNSServiceClass_IN)
        return kDNSServiceErr_BadParam;
    mdns_name_t target;
    if (name_append(target, fullname) != AUD_SUCCESS)
        return kDNSServiceErr_BadParam;
    DNSServiceRef ref = nullptr;
    DNSServiceErrorType err = ref_create(sdRef, OP_QUERY, interfaceIndex, &ref);
    if (err != kDNSServiceErr_NoError)
        return err;
    ref->query_cb = callBack;
    ref->context = context;
    ref->target = target;
    ref->target_key = target.key();
    ref->qtype = rrtype;
    ref->qclass = rrclass;
    ref->questions.push_back({{target, rrtype, rrclass, false}, {}, 0, 0, false});
    ref_start(ref, sdRef);
    (void)flags;
    return kDNSServiceErr_NoError;
}

int DNSServiceRefSockFD(DNSServiceRef sdRef)
{
    return sdRef ? sdRef->epfd : -1;
}

DNSServiceErrorType DNSServiceProcessResult(DNSServiceRef sdRef)
{
    if (!sdRef || sdRef->dead)
        return kDNSServiceErr_BadReference;
    if (sdRef->processing)
        return kDNSServiceErr_BadState; // called again from its own callback
    DNSServiceRef ref = sdRef;
    ref->processing = true;
    uint64_t expirations = 0;
    while (read(ref->tfd, &expirations, sizeof expirations) > 0) {
    }
    int64_t now = monotonic_us();
    // Legacy unicast answers first: they answer our first query, so they
    // are older than whatever multicast traffic waits beside them (a
    // goodbye must not be undone by the answer it overtook).
    receive_all(ref, ref->uc, true, now);
    receive_all(ref, ref->mc, false, now);
    std::vector<reconfirm_t> reconfirms;
    {
        std::lock_guard<std::mutex> lock(g_registry_mutex);
        reconfirms.swap(ref->reconfirms);
    }
    std::vector<std::string> answered;
    {
        std::lock_guard<std::mutex> lock(g_registry_mutex);
        answered.swap(ref->answered);
    }
    for (const std::string &instance : answered)
        if (std::vector<cache_it> *ptrs = pointers_to(ref, instance))
            for (cache_it p : *ptrs)
                p->confirmed = true;
    for (const reconfirm_t &rc : reconfirms)
        apply_reconfirm(ref, rc, now);
    rearm(ref, run_timers(ref, now));

    std::vector<event_t> events;
    events.swap(ref->events);
    for (size_t i = 0; i < events.size() && !ref->dead; ++i) {
        const event_t &ev = events[i];
        DNSServiceFlags more = i + 1 < events.size() ? kDNSServiceFlagsMoreComing : 0;
        t_result_source = ev.source;
        switch (ref->kind) {
        case OP_BROWSE:
            ref->browse_cb(ref, ev.flags | more, ev.ifindex, kDNSServiceErr_NoError,
                           ev.name.c_str(), ref->regtype_text.c_str(), ref->domain_text.c_str(),
                           ref->context);
            break;
        case OP_RESOLVE:
            ref->resolve_cb(ref, more, ev.ifindex, kDNSServiceErr_NoError, ev.name.c_str(),
                            ev.host.c_str(), ev.port, static_cast<uint16_t>(ev.data.size()),
                            ev.data.data(), ref->context);
            break;
        case OP_QUERY:
            ref->query_cb(ref, ev.flags | more, ev.ifindex, kDNSServiceErr_NoError,
                          ev.name.c_str(), ev.rrtype, ev.rrclass,
                          static_cast<uint16_t>(ev.data.size()), ev.data.data(), ev.ttl,
                          ref->context);
            break;
        }
    }
    t_result_source = 0;
    ref->processing = false;
    if (ref->dead)
        close_ref(ref);
    return kDNSServiceErr_NoError;
}

void DNSServiceRefDeallocate(DNSServiceRef sdRef)
{
    if (!sdRef || sdRef->dead)
        return;
    unregister(sdRef);
    if (sdRef->processing) {
        sdRef->dead = true; // freed when its ProcessResult returns
        return;
    }
    close_ref(sdRef);
}

DNSServiceErrorType DNSServiceConstructFullName(char *fullName, const char *service,
                                                const char *regtype, const char *domain)
{
    if (!fullName || !regtype || !domain)
        return kDNSServiceErr_BadParam;
    std::string out;
    if (service) {
        if (std::strlen(service) > MDNS_MAX_LABEL)
            return kDNSServiceErr_BadParam;
        out = mdns_label_escape(service) + ".";
    }
    mdns_name_t type;
    mdns_name_t dom;
    if (mdns_name_from_text(regtype, &type) != AUD_SUCCESS ||
        mdns_name_from_text(domain, &dom) != AUD_SUCCESS)
        return kDNSServiceErr_BadParam;
    out += type.text();
    out += dom.text();
    if (out.size() >= kDNSServiceMaxDomainName)
        return kDNSServiceErr_BadParam;
    std::memcpy(fullName, out.c_str(), out.size() + 1);
    return kDNSServiceErr_NoError;
}

DNSServiceErrorType DNSServiceReconfirmRecord(DNSServiceFlags flags, uint32_t interfaceIndex,
                                              const char *fullname, uint16_t rrtype,
                                              uint16_t rrclass, uint16_t rdlen,
                                              const void *rdata)
{
    mdns_name_t name;
    if (!fullname || (rdlen && !rdata) || mdns_name_from_text(fullname, &name) != AUD_SUCCESS)
        return kDNSServiceErr_BadParam;
    reconfirm_t rc{interfaceIndex, name.key(), rrtype, rrclass, {}};
    if (rdlen) {
        const auto *bytes = static_cast<const uint8_t *>(rdata);
        rc.rdata.assign(bytes, bytes + rdlen);
    }
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    for (DNSServiceRef ref : g_registry) {
        ref->reconfirms.push_back(rc);
        arm_timer_locked(ref, 0);
    }
    ++g_stats.reconfirms;
    (void)flags;
    return kDNSServiceErr_NoError;
}

mdns_querier_stats_t mdns_querier_stats()
{
    return mdns_querier_stats_t{g_stats.queries_sent.load(),    g_stats.responses_accepted.load(),
                                g_stats.malformed_dropped.load(), g_stats.reconfirms.load(),
                                g_stats.records_refused.load(),   g_stats.records_evicted.load(),
                                g_stats.off_link_dropped.load()};
}

size_t mdns_querier_live_operations()
{
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    return g_registry.size();
}

size_t mdns_querier_cached_records()
{
    return g_cached_records.load();
}

uint32_t mdns_querier_result_source()
{
    return t_result_source;
}
