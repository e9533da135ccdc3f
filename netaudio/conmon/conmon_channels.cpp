// Channel sockets: opening, multicast memberships per network, the transmit
// multicast sockets, and the receive path with its checks and duplicate filter.
#include "netaudio/conmon/conmon_channels.h"

#include <array>
#include <cstring>
#include <memory>
#include <new>

#include "netaudio/platform/aud_log.h"
#include "netaudio/platform/aud_runloop.h"
#include "netaudio/platform/aud_socket.h"

namespace {

// Size of the stack buffer that process_socket reads each datagram into. A read that fails with
// AUD_ERR_MSGSIZE is logged and skipped, and the loop goes on to the next datagram.
constexpr size_t RECV_BUFFER = CONMON_MAX_MESSAGE_SIZE; // 1472
// Indexes into Channel::sock and ROLE. Slot NORMAL is bound to the channel's port and ALTERNATE to
// its alternate port.
constexpr int NORMAL = 0;
constexpr int ALTERNATE = 1;
const char *const ROLE[2] = {"normal", "alternate"};

const char *errtext(aud_error_t err, char buf[AUD_ERROR_TEXT_SIZE])
{
    return aud_error_format(err, buf);
}

// One remembered message, keyed by seqnum and source instance. networks is a bitmask with bit n
// set for each network the message was seen on, and from[n] is the sender address on that network.
// first is the time of the first copy; the 2 s window counts from it and is not extended by later
// copies. used == false marks a slot never written.
struct FilterEntry {
    bool used = false;
    uint16_t seqnum = 0;
    conmon_instance_id_t source{};
    uint32_t networks = 0;
    aud_sockaddr_t from[CONMON_MAX_NETWORKS]{};
    aud_utime_t first{};
};

} // namespace

// Fixed ring of CONMON_DUPLICATE_RING (32) entries. next is the slot the next new message
// overwrites, so replacement is strictly oldest-written-first, whatever the entry's age.
struct conmon_duplicate_filter_t {
    std::array<FilterEntry, CONMON_DUPLICATE_RING> ring{};
    size_t next = 0;

    // Returns true when a used entry has the same seqnum and source and was first seen less than
    // CONMON_DUPLICATE_WINDOW_US ago; it then also records the network. Otherwise it stores a new
    // entry and returns false. Example: seqnum 7 from A at t=0 on network 0 returns false. Again
    // at t=0.5 s on network 1 returns true, and networks becomes 0b11. Again at t=2.0 s the age is
    // 2000000, which is not below the window, so a fresh entry is written and false is returned.
    bool check(uint16_t seqnum, const conmon_instance_id_t &source, int network, const aud_sockaddr_t *from,
               const aud_utime_t &now)
    {
        for (auto &e : ring) {
            if (!e.used || e.seqnum != seqnum || !conmon_instance_id_equal(&e.source, &source))
                continue;
            aud_utime_t age = now;
            aud_utime_sub(&age, &e.first);
            // An expired match is not reused in place. Another live entry with the same key may
            // still match later in the loop; otherwise the new copy takes ring[next].
            if (aud_utime_to_us(&age) >= CONMON_DUPLICATE_WINDOW_US)
                continue;
            // A network outside 0..CONMON_MAX_NETWORKS-1, such as -1, still counts as a duplicate
            // but leaves no bit, which keeps the shift in range.
            if (network >= 0 && network < CONMON_MAX_NETWORKS) {
                e.networks |= 1u << network;
                if (from)
                    e.from[network] = *from;
            }
            return true;
        }
        // Overwrites even a live entry. After 32 newer distinct messages a late copy of the first
        // one is no longer recognised and is passed on as new.
        FilterEntry &e = ring[next];
        // Wraps from 31 back to 0.
        next = (next + 1) % ring.size();
        // Clears the evicted entry's network bits and sender addresses so they do not leak into
        // the new message.
        e = FilterEntry{};
        e.used = true;
        e.seqnum = seqnum;
        e.source = source;
        e.first = now;
        if (network >= 0 && network < CONMON_MAX_NETWORKS) {
            e.networks = 1u << network;
            if (from)
                e.from[network] = *from;
        }
        return false;
    }
};

namespace {

// State of one receive channel. exists is set only for types in the mask given to
// conmon_channels_new, and every public setter rejects other types through conmon_channels_t::get.
// set points back to the owning set for logging, interfaces and networks.
struct Channel {
    bool exists = false;
    conmon_channels_t *set = nullptr;
    uint16_t type = 0;
    // Stays anycast until one of the init calls picks a mode. Anycast sockets skip address re-use
    // in open_socket.
    int mode = CONMON_CHANNEL_MODE_REMOTE_ANYCAST;
    // Gates delivery only. A disabled channel still reads and discards datagrams in
    // process_socket.
    bool enabled = false;
    uint16_t port = 0;
    uint16_t alternate_port = 0;
    uint32_t group = 0;
    // Per network, the address peers send to: the network's IPv4 with the channel port. It is
    // filled for non-multicast channels by init_remote_unicast and conmon_channels_update_sockets.
    aud_sockaddr_t unicast[CONMON_MAX_NETWORKS]{};
    aud_socket_t sock[2] = {AUD_SOCKET_INVALID, AUD_SOCKET_INVALID};
    uint32_t joined[CONMON_MAX_NETWORKS]{};         // interface address joined on, 0 = none
    uint32_t joined_index[CONMON_MAX_NETWORKS]{};   // and its interface index
    // Most datagrams process_socket reads from one socket per call. What is left waits for the
    // next call.
    unsigned read_limit = CONMON_CHANNEL_DEFAULT_READ_LIMIT;
    conmon_duplicate_filter_t filter;
    conmon_channel_message_fn fn = nullptr;
    void *user = nullptr;

    // true only for REMOTE_MULTICAST. It selects port re-use, loopback setting, memberships and
    // the expected destination kind.
    bool multicast() const { return mode == CONMON_CHANNEL_MODE_REMOTE_MULTICAST; }
    const char *name() const { return conmon_channel_type_name(type); }
};

} // namespace

// All channels indexed by type, plus one transmit multicast socket per network. networks and own
// are borrowed pointers read on every use. ifaces holds copies taken by
// conmon_channels_set_interfaces.
struct conmon_channels_t {
    aud_env_t *env = nullptr;
    aud_log_t *log = nullptr;
    aud_runloop_t *loop = nullptr;
    const conmon_networks_t *networks = nullptr;
    const conmon_instance_id_t *own = nullptr;
    aud_interface_t ifaces[CONMON_MAX_NETWORKS]{};
    bool iface_valid[CONMON_MAX_NETWORKS]{};
    // With adhoc false, every accepted datagram is credited to network 0 without looking at its
    // interface.
    bool adhoc = true;
    // Multicast loopback flag applied to multicast receive sockets. When on, process_socket also
    // drops messages whose source equals own.
    bool loopback = false;
    Channel channels[CONMON_NUM_CHANNEL_TYPES];
    // tx[n] is created by conmon_channels_initialise. tx_interface_set[n] records that its
    // outgoing interface was set, so conmon_channels_update_tx_multicast_sockets does that once
    // per interface.
    aud_socket_t tx[CONMON_MAX_NETWORKS] = {AUD_SOCKET_INVALID, AUD_SOCKET_INVALID};
    bool tx_interface_set[CONMON_MAX_NETWORKS]{};
    // Found by init_remote_unicast. Lets a unicast datagram arriving on the loopback interface be
    // credited to network 0.
    bool has_loopback_iface = false;
    aud_interface_t loopback_iface{};

    // Null for out-of-range types and types not created. The bounds check comes first, so channels
    // is never indexed past its end.
    Channel *get(uint16_t type)
    {
        return type < CONMON_NUM_CHANNEL_TYPES && channels[type].exists ? &channels[type] : nullptr;
    }
    // Clamps the count to CONMON_MAX_NETWORKS so the per-network arrays stay in range; it is 0
    // without networks. Example: num_networks 5 with a maximum of 2 gives 2.
    int network_count() const
    {
        return networks ? (networks->num_networks < CONMON_MAX_NETWORKS ? networks->num_networks : CONMON_MAX_NETWORKS)
                        : 0;
    }
    bool link_up(int n) const { return iface_valid[n] && ifaces[n].link_up; }
    // 0 when no interface is recorded. update_memberships treats 0 as "no address" and never joins
    // with it.
    uint32_t iface_address(int n) const { return iface_valid[n] ? aud_sockaddr_ipv4(&ifaces[n].address) : 0; }
};

namespace {

// Declared ahead: initialise_sockets calls update_memberships, and handle_message calls
// process_socket.
void update_memberships(Channel &ch);
void process_socket(Channel &ch, int role);

// Runloop read callback, with user being the Channel. It drains whichever role owns the ready
// socket. A socket that matches neither role is ignored.
void handle_message(aud_socket_t s, aud_watch_kind_t, void *user)
{
    auto *ch = static_cast<Channel *>(user);
    for (int role = NORMAL; role <= ALTERNATE; role++)
        if (ch->sock[role] == s)
            process_socket(*ch, role);
}

// Removes each watch before closing its socket, so the runloop does not keep a closed socket.
// Zeroing joined afterwards makes update_memberships join afresh once new sockets exist. A channel
// with no open sockets only has its membership records cleared.
void close_sockets(Channel &ch)
{
    conmon_channels_t *set = ch.set;
    for (int role = ALTERNATE; role >= NORMAL; role--) {
        if (ch.sock[role] == AUD_SOCKET_INVALID)
            continue;
        if (set->loop)
            (void)aud_runloop_watch(set->loop, ch.sock[role], AUD_WATCH_READ, nullptr, nullptr, AUD_WATCH_REMOVE);
        (void)aud_socket_close(&ch.sock[role]);
        aud_log(set->log, AUD_LOG_INFO, "%s(%s/%s): closed socket\n", "conmon_channel_terminate_sockets", ch.name(),
                ROLE[role]);
    }
    for (int n = 0; n < CONMON_MAX_NETWORKS; n++)
        ch.joined[n] = ch.joined_index[n] = 0;
}

// Creates the role's UDP socket and applies re-use options before bind. It binds to the
// any-address on port and turns on destination info, which validate_destination_info requires.
// Multicast channels get the set's loopback setting. The socket is then watched when a runloop
// exists, and made non-blocking. On failure the socket may stay open; initialise_sockets closes it
// through close_sockets.
aud_error_t open_socket(Channel &ch, int role, uint16_t port)
{
    static const char *const fn = "conmon_channel_initialise_sockets";
    conmon_channels_t *set = ch.set;
    char eb[AUD_ERROR_TEXT_SIZE];
    aud_socket_t &s = ch.sock[role];
    aud_error_t err = aud_socket_udp_new(&s);
    if (err != AUD_SUCCESS)
        return err;
    if (ch.mode != CONMON_CHANNEL_MODE_REMOTE_ANYCAST) {
        aud_log(set->log, AUD_LOG_DEBUG, "%s(%s/%s): socket is %d, setting socket re-use\n", fn, ch.name(), ROLE[role], s);
        err = aud_socket_set_reuse_address(s);
        // Only warnings: the socket carries on to bind without re-use.
        if (err != AUD_SUCCESS)
            aud_log(set->log, AUD_LOG_WARNING, "%s(%s/%s): error setting socket re-use: %s\n", fn, ch.name(),
                    ROLE[role], errtext(err, eb));
    }
    if (ch.multicast()) {
        err = aud_socket_set_reuse_port(s);
        if (err != AUD_SUCCESS)
            aud_log(set->log, AUD_LOG_NOTICE, "%s(%s/%s): Can't enable port re-use, continuing anyway: %s\n", fn,
                    ch.name(), ROLE[role], errtext(err, eb));
    }
    aud_sockaddr_t any{};
    (void)aud_sockaddr_any(&any, port);
    // Logs the address as 0 because the bind is to the any-address.
    aud_log(set->log, AUD_LOG_DEBUG, "%s(%s/%s): binding to address 0x%08x:%u\n", fn, ch.name(), ROLE[role], 0u, port);
    err = aud_socket_bind(s, &any);
    if (err != AUD_SUCCESS) {
        char ab[AUD_SOCKADDR_TEXT_SIZE];
        aud_log(set->log, AUD_LOG_ERROR, "%s(%s/%s): Error binding to %s: %s\n", fn, ch.name(), ROLE[role],
                aud_sockaddr_to_text(&any, ab, sizeof ab), errtext(err, eb));
        return err;
    }
    // Without destination, sender and interface index on each datagram, every read fails
    // validation and is dropped.
    err = aud_socket_set_recv_destination(s, true);
    if (err != AUD_SUCCESS)
        return err;
    if (ch.multicast()) {
        aud_log(set->log, AUD_LOG_DEBUG, "%s(%s/%s): %s multicast loopback\n", fn, ch.name(), ROLE[role],
                set->loopback ? "enabling" : "disabling");
        if (aud_socket_set_multicast_loopback(s, set->loopback) != AUD_SUCCESS)
            aud_log(set->log, AUD_LOG_WARNING, "%s(%s/%s): could not set multicast loopback\n", fn, ch.name(), ROLE[role]);
    }
    if (set->loop) {
        err = aud_runloop_watch(set->loop, s, AUD_WATCH_READ, handle_message, &ch, AUD_WATCH_ADD);
        if (err != AUD_SUCCESS)
            return err;
    }
    return aud_socket_set_nonblocking(s, true);
}

// Opens the normal socket, then the alternate one only when alternate_port is non-zero and differs
// from port. Example: port 8705 with alternate 8705 yields one socket. Any failure closes both
// sockets. Memberships are joined only after all sockets exist, so both join the same group.
aud_error_t initialise_sockets(Channel &ch)
{
    conmon_channels_t *set = ch.set;
    aud_log(set->log, AUD_LOG_DEBUG, "%s(%s): creating socket\n", "conmon_channel_initialise_sockets", ch.name());
    aud_error_t err = open_socket(ch, NORMAL, ch.port);
    if (err == AUD_SUCCESS && ch.alternate_port && ch.alternate_port != ch.port)
        err = open_socket(ch, ALTERNATE, ch.alternate_port);
    if (err != AUD_SUCCESS) {
        close_sockets(ch);
        return err;
    }
    update_memberships(ch);
    aud_log(set->log, AUD_LOG_DEBUG, "%s(%s): finished\n", "conmon_channel_initialise_sockets", ch.name());
    return AUD_SUCCESS;
}

void update_memberships(Channel &ch)
{
    static const char *const fn = "conmon_channel_update_sockets";
    conmon_channels_t *set = ch.set;
    char eb[AUD_ERROR_TEXT_SIZE];
    if (!ch.multicast() || ch.sock[NORMAL] == AUD_SOCKET_INVALID)
        return;
    aud_sockaddr_t group{};
    (void)aud_sockaddr_from_ipv4(&group, ch.group, 0);
    for (int n = 0; n < CONMON_MAX_NETWORKS; n++) {
        const bool up = n < set->network_count() && set->link_up(n);
        const uint32_t iface = n < set->network_count() ? set->iface_address(n) : 0;
        aud_log(set->log, AUD_LOG_DEBUG, "%s(%s/%d): link=%s iface=0x%08x join=0x%08x \n", fn, ch.name(), n,
                up ? "up" : "down", iface, ch.joined[n]);
        if (ch.joined[n] && (!up || iface != ch.joined[n])) {
            for (aud_socket_t s : ch.sock)
                if (s != AUD_SOCKET_INVALID)
                    (void)aud_socket_leave_multicast(s, &group, ch.joined_index[n]);
            ch.joined[n] = ch.joined_index[n] = 0;
            aud_log(set->log, AUD_LOG_INFO, "%s(%s/%d): dropped multicast membership\n", fn, ch.name(), n);
        }
        // The join stops at the first failing socket and leaves joined[n] at 0, so the next call
        // tries this network again.
        if (up && iface && ch.joined[n] != iface) {
            aud_error_t err = AUD_SUCCESS;
            for (aud_socket_t s : ch.sock)
                if (s != AUD_SOCKET_INVALID && err == AUD_SUCCESS)
                    err = aud_socket_join_multicast(s, &group, set->ifaces[n].index);
            if (err != AUD_SUCCESS) {
                aud_log(set->log, AUD_LOG_ERROR, "%s(%s/%d): error joining multicast group: %s\n", fn, ch.name(), n,
                        errtext(err, eb));
                continue;
            }
            ch.joined[n] = iface;
            ch.joined_index[n] = set->ifaces[n].index;
            aud_log(set->log, AUD_LOG_INFO, "%s(%s/%d): Added multicast membership\n", fn, ch.name(), n);
        }
    }
}

// The network a datagram arrived on; false when it cannot be told.
bool validate_destination_info(Channel &ch, const aud_recv_info_t &info, int *network)
{
    // Rejects a datagram lacking sender, destination or interface index. In ad hoc mode it matches
    // the index against each network's interface_index, then against the recorded interfaces'
    // pktinfo_index. A unicast channel also maps the loopback interface to network 0.
    static const char *const fn = "conmon_channel_validate_destination_info";
    conmon_channels_t *set = ch.set;
    if (!info.has_from) {
        aud_log(set->log, AUD_LOG_ERROR, "%s(%s) no 'from' information\n", fn, ch.name());
        return false;
    }
    if (!info.has_to) {
        aud_log(set->log, AUD_LOG_ERROR, "%s(%s) no 'to' information\n", fn, ch.name());
        return false;
    }
    if (!info.has_ifindex) {
        aud_log(set->log, AUD_LOG_ERROR, "%s(%s) no 'index' information\n", fn, ch.name());
        return false;
    }
    // Non-ad-hoc sets credit everything to network 0.
    if (!set->adhoc) {
        *network = 0;
        return true;
    }
    for (int n = 0; n < set->network_count(); n++)
        if (set->networks->networks[n].interface_index == info.ifindex) {
            *network = n;
            return true;
        }
    for (int n = 0; n < set->network_count(); n++)
        if (set->iface_valid[n] && set->ifaces[n].pktinfo_index == info.ifindex) {
            aud_log(set->log, AUD_LOG_DEBUG, "%s(%s) inferring network %u from index %u and pktinfo_index %u\n", fn,
                    ch.name(), n, info.ifindex, set->ifaces[n].pktinfo_index);
            *network = n;
            return true;
        }
    if (ch.mode == CONMON_CHANNEL_MODE_REMOTE_ANYCAST && set->has_loopback_iface &&
        set->loopback_iface.index == info.ifindex) {
        aud_log(set->log, AUD_LOG_DEBUG, "%s(%s): mapping localhost index %d to network id 0\n", fn, ch.name(),
                info.ifindex);
        *network = 0;
        return true;
    }
    aud_log(set->log, AUD_LOG_WARNING, "%s(%s): error finding network id for interface index %d\n", fn, ch.name(),
            info.ifindex);
    // The caller skips the datagram.
    return false;
}

// Drops a datagram whose destination kind does not fit the channel mode, and copies caught by the
// duplicate filter. Otherwise it hands the message to the callback. The body length passed on
// comes from the head; len is only logged.
void process_message(Channel &ch, const conmon_message_head_t &head, const uint8_t *body, size_t len,
                     const aud_recv_info_t &info, int network)
{
    static const char *const fn = "conmon_channel_process_message";
    conmon_channels_t *set = ch.set;
    char from[AUD_SOCKADDR_TEXT_SIZE], to[AUD_SOCKADDR_TEXT_SIZE];
    aud_log(set->log, AUD_LOG_DEBUG, "%s(%s): got a message (length=%lu from=%s to=%s network_id=%d)\n", fn, ch.name(),
            static_cast<unsigned long>(len), aud_sockaddr_to_text(&info.from, from, sizeof from),
            aud_sockaddr_to_text(&info.to, to, sizeof to), network);
    const bool to_multicast = aud_sockaddr_is_multicast(&info.to);
    // A multicast channel takes only multicast-addressed datagrams, and a unicast channel only the
    // rest.
    if (ch.multicast() && !to_multicast) {
        aud_log(set->log, AUD_LOG_INFO, "%s(%s): ignoring unexpected unicast message\n", fn, ch.name());
        return;
    }
    if (!ch.multicast() && to_multicast) {
        aud_log(set->log, AUD_LOG_INFO, "%s(%s): ignoring unexpected multicast message\n", fn, ch.name());
        return;
    }
    conmon_instance_id_t source;
    conmon_message_head_get_instance_id(&head, &source);
    aud_utime_t now;
    aud_utime_get(&now);
    // The filter key is seqnum plus source instance, so the same message arriving on both networks
    // is delivered once.
    if (ch.filter.check(conmon_message_head_get_seqnum(&head), source, network, &info.from, now)) {
        aud_log(set->log, AUD_LOG_DEBUG, "%s(%s): finished (duplicate message)\n", fn, ch.name());
        return;
    }
    aud_log(set->log, AUD_LOG_DEBUG, "%s(%s): finished (new message)\n", fn, ch.name());
    // A null callback still lets the message be recorded in the filter.
    if (ch.fn)
        ch.fn(ch.user, ch.type, &head, body, conmon_message_head_get_body_size(&head), network);
}

// Reads up to read_limit datagrams from one socket. It stops when the queue is empty
// (AUD_ERR_TIMEDOUT) or on an error other than AUD_ERR_MSGSIZE. Messages shorter than a head,
// failing conmon_message_check, sent by this instance with loopback on, or without a known network
// are skipped. The rest reach process_message only while the channel is enabled.
void process_socket(Channel &ch, int role)
{
    static const char *const fn = "conmon_channel_process_socket";
    conmon_channels_t *set = ch.set;
    char eb[AUD_ERROR_TEXT_SIZE];
    uint8_t buf[RECV_BUFFER];
    for (unsigned i = 0; i < ch.read_limit; i++) {
        // A callback may have closed the channel.
        if (ch.sock[role] == AUD_SOCKET_INVALID)
            return;
        size_t n = 0;
        aud_recv_info_t info{};
        const aud_error_t err = aud_socket_recv_with_destination(ch.sock[role], buf, sizeof buf, &n, &info);
        if (err == AUD_ERR_TIMEDOUT)
            return;
        if (err != AUD_SUCCESS) {
            aud_log(set->log, AUD_LOG_ERROR, "%s(%s) error recving message: %s\n", fn, ch.name(), errtext(err, eb));
            if (err == AUD_ERR_MSGSIZE)
                continue; // an oversized datagram is gone; read on
            return;
        }
        conmon_message_head_t head;
        if (n < CONMON_MESSAGE_HEAD_SIZE) {
            aud_log(set->log, AUD_LOG_ERROR, "%s(%s) receved invalid message: size %u < conmon message head size %d\n",
                    fn, ch.name(), static_cast<unsigned>(n), static_cast<int>(CONMON_MESSAGE_HEAD_SIZE));
            continue;
        }
        if (conmon_message_check(buf, n, &head) != AUD_SUCCESS) {
            // Reading the total length from the raw buffer is within bounds here because n is at
            // least the head size.
            aud_log(set->log, AUD_LOG_ERROR, "%s(%s) receved invalid message: size %u != expected size %d\n", fn,
                    ch.name(), static_cast<unsigned>(n), conmon_message_head_get_total_length(
                                                             reinterpret_cast<const conmon_message_head_t *>(buf)));
            continue;
        }
        // The self check needs both the loopback flag and an own instance id.
        if (set->loopback && set->own) {
            conmon_instance_id_t source;
            conmon_message_head_get_instance_id(&head, &source);
            if (conmon_instance_id_equal(&source, set->own)) {
                aud_log(set->log, AUD_LOG_DEBUG, "%s(%s) recv'ed message from self, ignoring\n", fn, ch.name());
                continue;
            }
        }
        // Stays -1 until validate_destination_info sets a network.
        int network = -1;
        if (!validate_destination_info(ch, info, &network))
            continue;
        // The read counts against read_limit either way, so a disabled channel keeps its queue
        // emptying.
        if (ch.enabled)
            process_message(ch, head, buf + CONMON_MESSAGE_HEAD_SIZE, n, info, network);
    }
}

} // namespace

// Creates a Channel for each bit t below CONMON_NUM_CHANNEL_TYPES that is set in type_mask; no
// sockets are opened here. Example: mask 0xA2 marks types 1, 5 and 7. networks and own must
// outlive the set. A null networks simply gives zero networks.
aud_error_t conmon_channels_new(aud_env_t *env, const conmon_networks_t *networks, const conmon_instance_id_t *own,
                                uint16_t type_mask, bool multicast_loopback, conmon_channels_t **out)
{
    if (!env || !out)
        return AUD_ERR_INVALIDPARAMETER;
    auto *set = new (std::nothrow) conmon_channels_t;
    if (!set)
        return AUD_ERR_NOMEMORY;
    set->env = env;
    set->log = aud_env_get_log(env);
    set->loop = aud_env_get_runloop(env);
    set->networks = networks;
    set->own = own;
    set->loopback = multicast_loopback;
    for (uint16_t t = 0; t < CONMON_NUM_CHANNEL_TYPES; t++) {
        if (!(type_mask & (1u << t)))
            continue;
        Channel &ch = set->channels[t];
        ch.exists = true;
        ch.set = set;
        ch.type = t;
    }
    *out = set;
    return AUD_SUCCESS;
}

// Closes every channel's sockets and all transmit sockets before freeing.
void conmon_channels_release(conmon_channels_t *set)
{
    if (!set)
        return;
    for (auto &ch : set->channels)
        if (ch.exists)
            close_sockets(ch);
    conmon_channels_close_tx_sockets(set);
    delete set;
}

// Closes any old sockets, sets anycast mode and port, and looks up the loopback interface for
// validate_destination_info. After opening, the bound port is read back, so a request for port 0
// ends with the system-chosen port in ch->port. That port is used for unicast[n] and for
// conmon_channel_get_port.
aud_error_t conmon_channel_init_remote_unicast(conmon_channels_t *set, uint16_t type, uint16_t port)
{
    Channel *ch = set ? set->get(type) : nullptr;
    if (!ch)
        return AUD_ERR_INVALIDPARAMETER;
    close_sockets(*ch);
    ch->mode = CONMON_CHANNEL_MODE_REMOTE_ANYCAST;
    ch->port = port;
    set->has_loopback_iface = aud_interface_first_loopback(&set->loopback_iface) == AUD_SUCCESS;
    aud_error_t err = initialise_sockets(*ch);
    if (err != AUD_SUCCESS)
        return err;
    // The port the system chose is the one peers must send to.
    aud_sockaddr_t local{};
    if (aud_socket_get_local_address(ch->sock[NORMAL], &local) == AUD_SUCCESS)
        ch->port = aud_sockaddr_port(&local);
    for (int n = 0; n < set->network_count(); n++)
        (void)aud_sockaddr_from_ipv4(&ch->unicast[n], set->networks->networks[n].ipv4, ch->port);
    return AUD_SUCCESS;
}

aud_error_t conmon_channel_init_remote_multicast(conmon_channels_t *set, uint16_t type, uint32_t group, uint16_t port)
{
    Channel *ch = set ? set->get(type) : nullptr;
    if (!ch || (group >> 28) != 0xE)
        return AUD_ERR_INVALIDPARAMETER;
    close_sockets(*ch);
    ch->mode = CONMON_CHANNEL_MODE_REMOTE_MULTICAST;
    ch->group = group;
    ch->port = port;
    return initialise_sockets(*ch);
}

// Only stored: it takes effect at the channel's next init call.
aud_error_t conmon_channel_set_alternate_port(conmon_channels_t *set, uint16_t type, uint16_t port)
{
    Channel *ch = set ? set->get(type) : nullptr;
    if (!ch)
        return AUD_ERR_INVALIDPARAMETER;
    ch->alternate_port = port;
    return AUD_SUCCESS;
}

aud_error_t conmon_channel_set_read_limit(conmon_channels_t *set, uint16_t type, unsigned limit)
{
    Channel *ch = set ? set->get(type) : nullptr;
    // Zero is refused because process_socket would then never read.
    if (!ch || limit == 0)
        return AUD_ERR_INVALIDPARAMETER;
    ch->read_limit = limit;
    return AUD_SUCCESS;
}

aud_error_t conmon_channel_set_callback(conmon_channels_t *set, uint16_t type, conmon_channel_message_fn fn, void *user)
{
    Channel *ch = set ? set->get(type) : nullptr;
    if (!ch)
        return AUD_ERR_INVALIDPARAMETER;
    ch->fn = fn;
    ch->user = user;
    return AUD_SUCCESS;
}

aud_error_t conmon_channel_set_enabled(conmon_channels_t *set, uint16_t type, bool enabled)
{
    Channel *ch = set ? set->get(type) : nullptr;
    if (!ch)
        return AUD_ERR_INVALIDPARAMETER;
    ch->enabled = enabled;
    return AUD_SUCCESS;
}

// The stored port is reported only while the normal socket is open, so a channel whose init failed
// reports 0.
uint16_t conmon_channel_get_port(const conmon_channels_t *set, uint16_t type)
{
    if (!set || type >= CONMON_NUM_CHANNEL_TYPES || !set->channels[type].exists ||
        set->channels[type].sock[NORMAL] == AUD_SOCKET_INVALID)
        return 0;
    return set->channels[type].port;
}

bool conmon_channel_exists(const conmon_channels_t *set, uint16_t type)
{
    return set && type < CONMON_NUM_CHANNEL_TYPES && set->channels[type].exists;
}

void conmon_channel_terminate_sockets(conmon_channels_t *set, uint16_t type)
{
    Channel *ch = set ? set->get(type) : nullptr;
    if (ch)
        close_sockets(*ch);
}

// Transmit sockets are made only when at least one created channel is multicast. Sockets already
// open are skipped, so a repeated call fills gaps. Any creation failure closes every transmit
// socket. The outgoing interface is set by the update call that follows.
aud_error_t conmon_channels_initialise(conmon_channels_t *set)
{
    static const char *const fn = "conmon_channels_initialise";
    char eb[AUD_ERROR_TEXT_SIZE];
    if (!set)
        return AUD_ERR_INVALIDPARAMETER;
    bool needed = false;
    for (const auto &ch : set->channels)
        needed = needed || (ch.exists && ch.multicast());
    if (!needed)
        return AUD_SUCCESS;
    for (int n = 0; n < CONMON_MAX_NETWORKS; n++) {
        if (set->tx[n] != AUD_SOCKET_INVALID)
            continue;
        const aud_error_t err = aud_socket_udp_new(&set->tx[n]);
        if (err != AUD_SUCCESS) {
            aud_log(set->log, AUD_LOG_ERROR, "%s: Error initialising tx multicast socket on interface %d: %s\n", fn, n,
                    errtext(err, eb));
            conmon_channels_close_tx_sockets(set);
            return err;
        }
    }
    return conmon_channels_update_tx_multicast_sockets(set);
}

// For each open transmit socket whose network is in range, has an address and has its link up,
// sets the outgoing multicast interface once. A failed set leaves the flag false, so a later call
// retries. It returns success in every case with a non-null set.
aud_error_t conmon_channels_update_tx_multicast_sockets(conmon_channels_t *set)
{
    static const char *const fn = "conmon_channels_update_tx_multicast_sockets";
    if (!set)
        return AUD_ERR_INVALIDPARAMETER;
    for (int n = 0; n < CONMON_MAX_NETWORKS; n++) {
        if (set->tx[n] == AUD_SOCKET_INVALID)
            continue;
        if (!(n < set->network_count() && set->iface_address(n) && set->link_up(n))) {
            aud_log(set->log, AUD_LOG_DEBUG, "%s: Not setting multicast interface for network %d: no address or link down\n",
                    fn, n);
            continue;
        }
        if (set->tx_interface_set[n]) {
            aud_log(set->log, AUD_LOG_DEBUG, "%s: Already set multicast interface for network %d\n", fn, n);
            continue;
        }
        if (aud_socket_set_multicast_interface(set->tx[n], set->ifaces[n].index) == AUD_SUCCESS) {
            set->tx_interface_set[n] = true;
            aud_log(set->log, AUD_LOG_DEBUG, "%s: Set multicast interface for tx multicast socket on network %d\n", fn, n);
        }
    }
    return AUD_SUCCESS;
}

// Clearing the flags makes the next update set the interface again on the new sockets.
void conmon_channels_close_tx_sockets(conmon_channels_t *set)
{
    if (!set)
        return;
    for (int n = 0; n < CONMON_MAX_NETWORKS; n++) {
        (void)aud_socket_close(&set->tx[n]);
        set->tx_interface_set[n] = false;
    }
}

// Copies each network's interface, or clears it when null. The transmit interface flag is reset
// when the interface is gone, newly present or has a different index. Memberships are untouched
// here; conmon_channels_update_sockets brings them in step.
aud_error_t conmon_channels_set_interfaces(conmon_channels_t *set, const aud_interface_t *interfaces[CONMON_MAX_NETWORKS])
{
    if (!set || !interfaces)
        return AUD_ERR_INVALIDPARAMETER;
    for (int n = 0; n < CONMON_MAX_NETWORKS; n++) {
        const bool valid = interfaces[n] != nullptr;
        // A different interface under the same network needs its interface set again.
        if (!valid || !set->iface_valid[n] || set->ifaces[n].index != interfaces[n]->index)
            set->tx_interface_set[n] = false;
        set->iface_valid[n] = valid;
        set->ifaces[n] = valid ? *interfaces[n] : aud_interface_t{};
    }
    return AUD_SUCCESS;
}

// Refreshes multicast memberships, and for other channels rebuilds unicast[n] from the current
// network addresses and the channel port.
aud_error_t conmon_channels_update_sockets(conmon_channels_t *set)
{
    if (!set)
        return AUD_ERR_INVALIDPARAMETER;
    for (auto &ch : set->channels) {
        if (!ch.exists)
            continue;
        update_memberships(ch);
        if (!ch.multicast())
            for (int n = 0; n < set->network_count(); n++)
                (void)aud_sockaddr_from_ipv4(&ch.unicast[n], set->networks->networks[n].ipv4, ch.port);
    }
    return AUD_SUCCESS;
}

void conmon_channels_set_adhoc(conmon_channels_t *set, bool adhoc)
{
    if (set)
        set->adhoc = adhoc;
}

// The polling counterpart of the runloop watch: every open socket of every channel is read up to
// its read limit.
aud_error_t conmon_channels_process_sockets(conmon_channels_t *set)
{
    if (!set)
        return AUD_ERR_INVALIDPARAMETER;
    for (auto &ch : set->channels)
        if (ch.exists)
            for (int role = NORMAL; role <= ALTERNATE; role++)
                if (ch.sock[role] != AUD_SOCKET_INVALID)
                    process_socket(ch, role);
    return AUD_SUCCESS;
}

aud_error_t conmon_duplicate_filter_new(conmon_duplicate_filter_t **out)
{
    if (!out)
        return AUD_ERR_INVALIDPARAMETER;
    *out = new (std::nothrow) conmon_duplicate_filter_t;
    return *out ? AUD_SUCCESS : AUD_ERR_NOMEMORY;
}

void conmon_duplicate_filter_release(conmon_duplicate_filter_t *filter)
{
    delete filter;
}

// With a null filter, source or now it returns false, meaning "new", and records nothing.
bool conmon_duplicate_filter_check(conmon_duplicate_filter_t *filter, uint16_t seqnum, const conmon_instance_id_t *source,
                                   int network_id, const aud_sockaddr_t *from, const aud_utime_t *now)
{
    if (!filter || !source || !now)
        return false;
    return filter->check(seqnum, *source, network_id, from, *now);
}
