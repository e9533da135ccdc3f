/*
 * Simulates a ConMon server on a loopback UDP socket driven by an aud_runloop. on_readable hands
 * each datagram to osim_conmon_t::handle, which checks the 10-byte little-endian header and
 * answers connect, register, subscribe, send-message and other requests from clients keyed by
 * source address. Devices added through the API answer control messages through their callback,
 * and deliver turns their replies and emitted messages into channel events for each client
 * registered and subscribed for them. Every answer passes through respond, where the configured
 * faults can drop, alter, hold or delay it. Events and API notifications go straight out through
 * send_now.
 */
#include "sim/conmon_server.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <strings.h>
#include <vector>

#include "netaudio/platform/aud_bytes.h"
#include "netaudio/platform/aud_socket.h"
#include "sim/sim_encoder.h"

using osim::Encoder;

namespace {

// Opcodes and codes as the server knows them.
enum : uint16_t {
    OP_NULL = 0x0000,
    OP_CONNECT = 0x0100,
    OP_DISCONNECT = 0x0101,
    OP_REGISTER = 0x0300,
    OP_DEREGISTER = 0x0301,
    OP_SUBSCRIBE = 0x0310,
    OP_UNSUBSCRIBE = 0x0311,
    OP_ENABLE_TX_METERING = 0x0320,
    OP_DISABLE_TX_METERING = 0x0321,
    OP_CLEAR_REMOTE = 0x0330,
    OP_SEND_MESSAGE = 0x0400,
    OP_NETWORKS_CHANGED = 0x0500,
    OP_DEVICE_NAME_CHANGED = 0x0501,
    OP_DNS_DOMAIN_NAME_CHANGED = 0x0502,
    OP_CHANNEL_MESSAGE = 0x0510,
    OP_NAMED_CHANNEL_MESSAGE = 0x0511,
    OP_SUBSCRIPTIONS_CHANGED = 0x0521,
};
enum : uint16_t {
    ST_REQUEST = 0,
    ST_RESPONSE = 1,
    ST_EVENT = 2,
    ST_INVALID_VERSION = 3,
    ST_INVALID_SIZE = 4,
    ST_INVALID_DATA = 7,
    ST_NOT_SUPPORTED = 9,
    ST_INVALID_STATE = 11,
    ST_NOT_FOUND = 13,
};
// The top four bits of the status carry flags; this value asks for no answer, and handle honours
// it only when capability bit 0 is set.
constexpr uint16_t FLAGS_NO_ANSWER = 0xF000;
// Size of the receive buffer on_readable gives each datagram.
constexpr size_t MAX_DATAGRAM = 6940;
// Channel types 0 to 8 index Client::registered and bound every channel check; subscriptions take
// only 1 to 8.
constexpr int CHANNELS = 9;

// A channel type and a device name; the name is compared case-insensitively wherever subscriptions
// are matched.
struct Subscription {
    uint16_t channel;
    std::string name;
};

// One per source address. version, taken from the connect, chooses every layout sent to this
// client; registered is indexed by channel and origin, where origin 0 is the server's own messages
// and 1 is a device's.
struct Client {
    aud_sockaddr_t addr;
    uint16_t version;
    std::string name;
    bool registered[CHANNELS][2] = {};
    std::vector<Subscription> subs;
};

// seq numbers the replies control_device emits for this device, starting at 1.
struct Device {
    std::string name;
    uint8_t id[8];
    uint16_t pid;
    osim_device_fn fn;
    void *user;
    uint16_t seq;
};

// A prepared datagram; due is read only for delayed answers, and held ones leave it unset.
struct Pending {
    aud_utime_t due;
    aud_sockaddr_t to;
    std::vector<uint8_t> data;
};

// Reads through the platform reader at fixed offsets of a request.
bool rd16(const uint8_t *d, size_t len, size_t off, uint16_t *v)
{
    aud_reader_t r = aud_reader_make(d, len), f;
    return aud_reader_range(&r, off, 2, &f) == AUD_SUCCESS && aud_reader_le16(&f, v) == AUD_SUCCESS;
}
// Big-endian twin of rd16, for the carried ConMon message, whose fields are big-endian while the
// request header is little-endian.
bool rdbe16(const uint8_t *d, size_t len, size_t off, uint16_t *v)
{
    aud_reader_t r = aud_reader_make(d, len), f;
    return aud_reader_range(&r, off, 2, &f) == AUD_SUCCESS && aud_reader_be16(&f, v) == AUD_SUCCESS;
}
// A NUL-terminated name in a field of at most field bytes (fewer when the
// request ends earlier).
bool rdname(const uint8_t *d, size_t len, size_t off, size_t field, std::string *out)
{
    // Fails when off is past the end; otherwise the field is clipped to what remains, so with len
    // 20, off 10 and field 32 only 10 bytes are read.
    if (off >= len)
        return false;
    const size_t n = std::min(field, len - off);
    aud_reader_t r = aud_reader_make(d, len), f;
    char buf[300];
    if (aud_reader_range(&r, off, n, &f) != AUD_SUCCESS || aud_reader_text_field(&f, n, buf, sizeof buf) != AUD_SUCCESS)
        return false;
    *out = buf;
    return true;
}
// A pointer into the request, or null when off + n overruns it.
const uint8_t *view(const uint8_t *d, size_t len, size_t off, size_t n)
{
    aud_reader_t r = aud_reader_make(d, len), f;
    const uint8_t *p = nullptr;
    if (aud_reader_range(&r, off, n, &f) != AUD_SUCCESS || aud_reader_view(&f, n, &p) != AUD_SUCCESS)
        return nullptr;
    return p;
}

bool same_addr(const aud_sockaddr_t &a, const aud_sockaddr_t &b)
{
    return aud_sockaddr_equal(&a, &b);
}

} // namespace

struct osim_conmon_t {
    aud_runloop_t *loop = nullptr;
    aud_socket_t sock = AUD_SOCKET_INVALID;
    osim_conmon_config_t config{};
    std::vector<Client> clients;
    std::vector<Device> devices;
    osim_conmon_faults_t faults{};
    osim_conmon_stats_t stats{};
    aud_timer_t *delay_timer = nullptr;
    // Delayed answers wait here for delay_timer; held answers wait for osim_conmon_release_held.
    std::deque<Pending> pending;
    std::deque<Pending> held;
    // Numbers the server's own emitted messages that come without a seqnum, starting at 1.
    uint16_t pc_seq = 0;

    // Linear search by address; connect reuses an existing entry, so each address has at most one
    // Client.
    Client *find_client(const aud_sockaddr_t &from)
    {
        for (auto &c : clients)
            if (same_addr(c.addr, from))
                return &c;
        return nullptr;
    }
    // Case-insensitive, so "Rack" and "rack" name one device; osim_conmon_add_device uses this to
    // refuse duplicates.
    Device *find_device(const std::string &name)
    {
        for (auto &d : devices)
            if (strcasecmp(d.name.c_str(), name.c_str()) == 0)
                return &d;
        return nullptr;
    }

    void send_now(const aud_sockaddr_t &to, const std::vector<uint8_t> &data)
    {
        (void)aud_socket_send_to(sock, data.data(), data.size(), &to, nullptr);
    }

    // Arms the one-shot timer for the front entry's due time, or stops it when nothing waits.
    void arm_delay_timer()
    {
        if (pending.empty()) {
            (void)aud_timer_stop(delay_timer);
            return;
        }
        (void)aud_timer_set_oneshot(delay_timer, &pending.front().due, nullptr);
    }

    // Answers go through the faults; events do not.
    void respond(const aud_sockaddr_t &to, uint16_t version, uint16_t seq, uint16_t opcode, uint16_t status,
                 std::vector<uint8_t> body_msg = {})
    {
        // Dropping comes first and returns before the once-only faults, so those stay armed for a
        // later answer.
        if (faults.drop_responses)
            return;
        // Only a successful answer is failed; its prepared body is discarded, so a bare header
        // with fail_status goes out.
        if (faults.fail_opcode && faults.fail_opcode == opcode && status == ST_RESPONSE) {
            status = faults.fail_status;
            body_msg.clear();
        }
        if (faults.wrong_opcode_once) {
            faults.wrong_opcode_once = false;
            // Flips the low opcode bit once, so a subscribe answer 0x0310 goes out as 0x0311.
            opcode ^= 0x0001;
        }
        if (faults.wrong_seqnum_once) {
            faults.wrong_seqnum_once = false;
            // Moves the sequence number once by 0x100, so 5 goes out as 0x0105.
            seq = static_cast<uint16_t>(seq + 0x100);
        }
        std::vector<uint8_t> data;
        if (body_msg.empty()) {
            data = Encoder(10).header(version, seq, opcode, status).finish();
        } else {
            // A prepared response; only its opcode may need the fault applied.
            data = std::move(body_msg);
            // A prepared body was encoded with the original sequence number and opcode, so bytes 4
            // to 7 are rewritten little-endian with the possibly faulted values.
            data[4] = static_cast<uint8_t>(seq);
            data[5] = static_cast<uint8_t>(seq >> 8);
            data[6] = static_cast<uint8_t>(opcode);
            data[7] = static_cast<uint8_t>(opcode >> 8);
        }
        if (faults.cut_short_once) {
            faults.cut_short_once = false;
            // Removes the last byte of this one answer only.
            data.pop_back();
        }
        // Holding is checked before delaying, so with both set answers are held; the once-only
        // faults are used up either way.
        if (faults.hold_responses) {
            Pending p{};
            p.to = to;
            p.data = std::move(data);
            held.push_back(std::move(p));
            return;
        }
        if (faults.delay_ms) {
            Pending p;
            aud_utime_get(&p.due);
            aud_utime_t d = aud_utime_from_us(int64_t{faults.delay_ms} * 1000);
            aud_utime_add(&p.due, &d);
            p.to = to;
            p.data = std::move(data);
            pending.push_back(std::move(p));
            arm_delay_timer();
            return;
        }
        send_now(to, data);
    }

    // From version 0x1200 on, a 324-byte head is followed by 36-byte records, so two networks give
    // 396 bytes. Older clients get a 56-byte head and 88-byte records, 232 bytes for two networks.
    std::vector<uint8_t> connect_response(uint16_t v, uint16_t seq) const
    {
        const osim_conmon_config_t &c = config;
        if (v >= 0x1200) {
            Encoder e(324);
            e.header(v, seq, OP_CONNECT, ST_RESPONSE).le16(10, c.capabilities).text_field(12, c.device_name, 32);
            e.text_field(44, c.dns_domain_name, 256).bytes(300, c.device_id, 8).le16(308, c.process_id);
            // The values at 312 and 314 equal the record size and the offset of the first record
            // as laid out below.
            e.le16(310, c.num_networks).le16(312, 36).le16(314, 324);
            if (v >= 0x1400)
                e.le32(316, 0x00010002).le32(320, 0x00030004);
            for (uint16_t i = 0; i < c.num_networks; i++)
                network_record(e, 324 + 36 * i, c.networks[i]);
            e.resize(324 + 36 * size_t{c.num_networks});
            return e.finish();
        }
        Encoder e(56);
        e.header(v, seq, OP_CONNECT, ST_RESPONSE).text_field(12, c.device_name, 32).bytes(44, c.device_id, 8);
        e.le16(52, c.process_id).le16(54, c.num_networks);
        for (uint16_t i = 0; i < c.num_networks; i++)
            old_network_record(e, 56 + 88 * i, c.networks[i]);
        e.resize(56 + 88 * size_t{c.num_networks});
        return e.finish();
    }

    static void network_record(Encoder &e, size_t off, const osim_network_t &n)
    {
        e.le32(off, n.interface_index).le32(off + 4, 1).le16(off + 8, 2).bytes(off + 10, n.mac, 6);
        e.le32(off + 16, 3).le32(off + 20, n.ipv4).le32(off + 24, 4).le32(off + 28, 5).le32(off + 32, 6);
    }
    static void old_network_record(Encoder &e, size_t off, const osim_network_t &n)
    {
        e.text_field(off, "lo", 64).le32(off + 64, n.interface_index).bytes(off + 68, n.mac, 6);
        e.le16(off + 74, 2).le32(off + 76, 3).le32(off + 80, n.ipv4).le32(off + 84, 4);
    }

    // Same record layouts after a 16- or 12-byte head: one network gives 52 bytes from version
    // 0x1200 on, and 100 bytes before that.
    std::vector<uint8_t> networks_event(uint16_t v) const
    {
        const osim_conmon_config_t &c = config;
        if (v >= 0x1200) {
            Encoder e(16);
            e.header(v, 0, OP_NETWORKS_CHANGED, ST_EVENT).le16(10, c.num_networks).le16(12, 36).le16(14, 16);
            for (uint16_t i = 0; i < c.num_networks; i++)
                network_record(e, 16 + 36 * i, c.networks[i]);
            e.resize(16 + 36 * size_t{c.num_networks});
            return e.finish();
        }
        Encoder e(12);
        e.header(v, 0, OP_NETWORKS_CHANGED, ST_EVENT).le16(10, c.num_networks);
        for (uint16_t i = 0; i < c.num_networks; i++)
            old_network_record(e, 12 + 88 * i, c.networks[i]);
        e.resize(12 + 88 * size_t{c.num_networks});
        return e.finish();
    }

    // The client's whole subscription list, in its version's record layout.
    std::vector<uint8_t> subscription_list(const Client &cl, uint16_t seq, uint16_t opcode, uint16_t status)
    {
        const uint16_t v = cl.version;
        const bool old = v < 0x1100;
        const size_t first = old ? 12 : 16, rec = old ? 48 : 72;
        Encoder e(first);
        e.header(v, seq, opcode, status).le16(10, static_cast<uint16_t>(cl.subs.size()));
        if (!old)
            e.le16(12, 1);
        for (size_t i = 0; i < cl.subs.size(); i++) {
            const size_t r = first + rec * i;
            const Subscription &s = cl.subs[i];
            const Device *d = find_device_const(s.name);
            // "localhost" and the server's own name count as resolved and carry the server's id
            // and process id.
            const bool local = strcasecmp(s.name.c_str(), "localhost") == 0 ||
                               strcasecmp(s.name.c_str(), config.device_name) == 0;
            const bool resolved = d || local;
            e.u8(r, resolved ? 0x01 : 0x00).le16(r + 2, s.channel).text_field(r + 4, s.name, 32);
            if (resolved) {
                e.bytes(r + 36, d ? d->id : config.device_id, 8).le16(r + 44, d ? d->pid : config.process_id);
            }
            e.le16(r + 46, resolved ? 0x002 : 0x010);
            if (v >= 0x1300)
                e.u8(r + 50, 1).u8(r + 51, 2);
            // Pads each record to its full size, leaving unwritten fields zero.
            e.resize(r + rec);
        }
        return e.finish();
    }
    // Const twin of find_device, for the const members and deliver.
    const Device *find_device_const(const std::string &name) const
    {
        for (auto &d : devices)
            if (strcasecmp(d.name.c_str(), name.c_str()) == 0)
                return &d;
        return nullptr;
    }

    void handle(const uint8_t *d, size_t len, const aud_sockaddr_t &from);
    void handle_send_message(Client &cl, const uint8_t *d, size_t len, uint16_t seq, bool answer);
    void control_device(Device *dev, uint16_t msg_type, const uint8_t *vendor_id, const uint8_t *body,
                        uint16_t body_len);
    int deliver(const osim_emit_t *msg);

    osim_conmon_tap_fn tap = nullptr;
    void *tap_user = nullptr;
};

void osim_conmon_t::handle(const uint8_t *d, size_t len, const aud_sockaddr_t &from)
{
    // Counters and last-seen fields are updated for every datagram with a whole header, even one
    // refused below.
    stats.datagrams++;
    uint16_t version = 0, size = 0, seq = 0, opcode = 0, status = 0;
    if (!rd16(d, len, 0, &version) || !rd16(d, len, 2, &size) || !rd16(d, len, 4, &seq) || !rd16(d, len, 6, &opcode) ||
        !rd16(d, len, 8, &status))
        return; // not even a header: nothing to answer
    stats.last_version = version;
    stats.last_opcode = opcode;
    stats.last_status = status;
    stats.last_seqnum = seq;
    // Only versions whose top four bits are 1 are taken; the refusal is sent in the server's own
    // version, since the client's cannot be used.
    if ((version & 0xF000) != 0x1000) {
        respond(from, config.version, seq, opcode, ST_INVALID_VERSION);
        return;
    }
    // The size field must equal the datagram's length exactly.
    if (size != len) {
        respond(from, version, seq, opcode, ST_INVALID_SIZE);
        return;
    }
    // Only the low 12 bits judge the kind; responses and events sent to the server are ignored
    // silently.
    if ((status & 0x0FFF) != ST_REQUEST)
        return; // the server takes only requests
    // An answer is skipped only when the server has capability bit 0 and the request carries the
    // no-answer flag.
    const bool answer = !((config.capabilities & 1) && (status & 0xF000) == FLAGS_NO_ANSWER);

    if (opcode == OP_CONNECT) {
        std::string name;
        stats.connects++;
        stats.last_connect_version = version;
        stats.last_connect_size = size;
        // From version 0x1400 on the request is exactly 44 bytes; earlier, the header plus the
        // name and its NUL, so "abc" needs 14.
        const bool ok = version >= 0x1400 ? len == 44 && rdname(d, len, 10, 32, &name)
                                          : rdname(d, len, 10, 32, &name) && len == 10 + name.size() + 1;
        // A newer version is refused before the length is judged, in the server's version, and
        // with ST_INVALID_SIZE when answer_newer_with_invalid_size is set, as
        // osim_conmon_config_init sets it.
        if (version > config.version) {
            respond(from, config.version, seq, opcode,
                    config.answer_newer_with_invalid_size ? ST_INVALID_SIZE : ST_INVALID_VERSION);
            return;
        }
        if (!ok) {
            respond(from, version, seq, opcode, ST_INVALID_DATA);
            return;
        }
        Client *cl = find_client(from);
        if (!cl) {
            clients.push_back(Client{});
            cl = &clients.back();
            cl->addr = from;
        }
        *cl = Client{};
        cl->addr = from;
        cl->version = version;
        cl->name = name;
        stats.clients = static_cast<uint32_t>(clients.size());
        respond(from, version, seq, opcode, ST_RESPONSE, connect_response(version, seq));
        return;
    }

    Client *cl = find_client(from);
    if (!cl) {
        // A sender without a connect gets ST_INVALID_STATE, except a disconnect, which is ignored
        // silently.
        if (opcode != OP_DISCONNECT && answer)
            respond(from, version, seq, opcode, ST_INVALID_STATE);
        return;
    }
    switch (opcode) {
    case OP_NULL:
        stats.keepalives++;
        if (answer)
            respond(from, version, seq, opcode, ST_RESPONSE);
        return;
    case OP_DISCONNECT:
        stats.disconnects++;
        // The pointer becomes invalid once the entry is erased, so the case returns at once; a
        // disconnect is never answered.
        clients.erase(clients.begin() + (cl - clients.data()));
        stats.clients = static_cast<uint32_t>(clients.size());
        return;
    case OP_REGISTER:
    case OP_DEREGISTER: {
        uint16_t channel = 0, origin = 0;
        // Newer clients send at least 16 bytes and older ones 14; the channel must be below 9 and
        // the origin 0 or 1.
        if (len < (version >= 0x1100 ? 16u : 14u) || !rd16(d, len, 10, &channel) || !rd16(d, len, 12, &origin) ||
            channel >= CHANNELS || origin > 1) {
            if (answer)
                respond(from, version, seq, opcode, ST_INVALID_DATA);
            return;
        }
        // Register sets and deregister clears the same channel and origin slot.
        cl->registered[channel][origin] = opcode == OP_REGISTER;
        if (answer)
            respond(from, version, seq, opcode, ST_RESPONSE);
        return;
    }
    case OP_SUBSCRIBE:
    case OP_UNSUBSCRIBE: {
        uint16_t channel = 0;
        std::string name;
        const size_t name_off = version >= 0x1100 ? 14 : 12;
        // Channel 0 is refused here, and the name sits at 14 for version 0x1100 and later,
        // otherwise at 12.
        if (!rd16(d, len, 10, &channel) || channel < 1 || channel >= CHANNELS ||
            !rdname(d, len, name_off, 32, &name)) {
            if (answer)
                respond(from, version, seq, opcode, ST_INVALID_DATA);
            return;
        }
        auto it = std::find_if(cl->subs.begin(), cl->subs.end(), [&](const Subscription &s) {
            return s.channel == channel && strcasecmp(s.name.c_str(), name.c_str()) == 0;
        });
        if (opcode == OP_SUBSCRIBE) {
            // A subscription already present is not added again, but it is still answered with the
            // whole list.
            if (it == cl->subs.end())
                cl->subs.push_back(Subscription{channel, name});
            if (answer)
                respond(from, version, seq, opcode, ST_RESPONSE, subscription_list(*cl, seq, opcode, ST_RESPONSE));
        } else {
            if (it != cl->subs.end())
                cl->subs.erase(it);
            if (answer)
                respond(from, version, seq, opcode, ST_RESPONSE);
        }
        return;
    }
    case OP_CLEAR_REMOTE:
        // Clears device-origin registrations and every subscription, and never answers, even when
        // asked to.
        stats.clear_remotes++;
        for (auto &r : cl->registered)
            r[1] = false;
        cl->subs.clear();
        return;
    // Acknowledged only; nothing is recorded.
    case OP_ENABLE_TX_METERING:
    case OP_DISABLE_TX_METERING:
        if (answer)
            respond(from, version, seq, opcode, ST_RESPONSE);
        return;
    case OP_SEND_MESSAGE:
        handle_send_message(*cl, d, len, seq, answer);
        return;
    default:
        if (answer)
            respond(from, version, seq, opcode, ST_NOT_SUPPORTED);
        return;
    }
}

void osim_conmon_t::handle_send_message(Client &cl, const uint8_t *d, size_t len, uint16_t seq, bool answer)
{
    // Answers use the version the client connected with, not the one in this request's header.
    const uint16_t v = cl.version;
    uint16_t channel = 0, total = 0, msg_type = 0;
    if (!rd16(d, len, 10, &channel) || channel >= CHANNELS) {
        if (answer)
            respond(cl.addr, v, seq, OP_SEND_MESSAGE, ST_INVALID_DATA);
        return;
    }
    // Channel 0 puts a 32-byte destination name at 20 and the message at 52; other channels put
    // the message at 12.
    const size_t at = channel == 0 ? 52 : 12;
    std::string dest;
    // The message's total length counts its 24-byte head and must fit inside the request; a total
    // of 30 leaves a 6-byte body.
    if ((channel == 0 && !rdname(d, len, 20, 32, &dest)) || !rdbe16(d, len, at + 2, &total) || total < 24 ||
        len < at + total || !rdbe16(d, len, at, &msg_type)) {
        if (answer)
            respond(cl.addr, v, seq, OP_SEND_MESSAGE, ST_INVALID_DATA);
        return;
    }
    stats.control_messages++;
    // The destination is kept for the stats, cut to fit the field.
    std::snprintf(stats.last_destination, sizeof stats.last_destination, "%s", dest.c_str());
    // Messages on other channels, with no destination or addressed to the server itself, are
    // acknowledged and go no further.
    if (channel != 0 || dest.empty() || strcasecmp(dest.c_str(), config.device_name) == 0) {
        if (answer)
            respond(cl.addr, v, seq, OP_SEND_MESSAGE, ST_RESPONSE);
        return;
    }
    Device *dev = find_device(dest);
    if (!dev) {
        if (answer)
            respond(cl.addr, v, seq, OP_SEND_MESSAGE, ST_NOT_FOUND);
        return;
    }
    // The answer goes out before the device runs, so when nothing delays it the client sees the
    // response before the reply event.
    if (answer)
        respond(cl.addr, v, seq, OP_SEND_MESSAGE, ST_RESPONSE);
    // The vendor id sits 16 bytes into the message and the body at 24.
    control_device(dev, msg_type, view(d, len, at + 16, 8), view(d, len, at + 24, total - 24u),
                   static_cast<uint16_t>(total - 24u));
}

void osim_conmon_t::control_device(Device *dev, uint16_t msg_type, const uint8_t *vendor_id, const uint8_t *body,
                                   uint16_t body_len)
{
    if (!dev->fn)
        return;
    osim_control_t ctl{dev->name.c_str(), msg_type, vendor_id, body, body_len};
    uint8_t reply[1448];
    uint16_t reply_len = 0;
    // A callback that returns false, or reports more than 1448 bytes, produces no event.
    if (!dev->fn(dev->user, &ctl, reply, &reply_len) || reply_len > sizeof reply)
        return;
    osim_emit_t out{};
    out.device_name = dev->name.c_str();
    // A device's reply is always a named message on channel type 2, numbered from the device's own
    // counter, with the request's vendor id.
    out.channel_type = 2;
    out.named = true;
    out.seqnum = ++dev->seq;
    out.msg_type = msg_type;
    out.vendor_id = ctl.vendor_id;
    out.body = reply;
    out.body_len = reply_len;
    (void)deliver(&out);
}

int osim_conmon_t::deliver(const osim_emit_t *m)
{
    // A name that matches no device gives -1; no name means the server itself sends.
    const Device *dev = m->device_name ? find_device_const(m->device_name) : nullptr;
    if (m->device_name && !dev)
        return -1;
    const uint16_t origin = dev ? 1 : 0;
    const uint8_t *id = dev ? dev->id : config.device_id;
    const uint16_t pid = dev ? dev->pid : config.process_id;
    // A given seqnum is kept; otherwise device messages carry 0 and the server's own take the next
    // pc_seq.
    const uint16_t seq = m->seqnum ? m->seqnum : (dev ? 0 : ++pc_seq);
    // The tap sees each device message, whether or not any client will get it.
    if (dev && tap) {
        // What a remote subscriber gets: the ConMon message itself.
        Encoder e(24);
        e.be16(0, m->msg_type).be16(2, static_cast<uint16_t>(24 + m->body_len)).be16(4, seq);
        e.be16(6, pid).bytes(8, id, 8).bytes(16, m->vendor_id, 8).bytes(24, m->body, m->body_len);
        const std::vector<uint8_t> message = e.finish_be();
        tap(tap_user, dev->name.c_str(), m->channel_type, message.data(), message.size());
    }
    int delivered = 0;
    for (const Client &cl : clients) {
        // A client needs a registration for this channel and origin, and for a device's message
        // also a subscription naming that channel and device.
        if (!cl.registered[m->channel_type][origin])
            continue;
        if (origin == 1 && std::none_of(cl.subs.begin(), cl.subs.end(), [&](const Subscription &s) {
                return s.channel == m->channel_type && strcasecmp(s.name.c_str(), dev->name.c_str()) == 0;
            }))
            continue;
        // Named events put a 32-byte sender name at 16 and the message at 48, so a 10-byte body
        // gives 82 bytes; unnamed events carry routing flags at 15 and the message at 16.
        const size_t at = m->named ? 48 : 16;
        Encoder e(at + 24);
        e.header(cl.version, 0, m->named ? OP_NAMED_CHANNEL_MESSAGE : OP_CHANNEL_MESSAGE, ST_EVENT);
        e.le16(10, m->channel_type).le16(12, origin);
        if (m->named)
            e.text_field(16, dev ? dev->name : std::string(config.device_name), 32);
        else
            e.u8(15, m->routing_flags);
        e.be16(at, m->msg_type).be16(at + 2, static_cast<uint16_t>(24 + m->body_len)).be16(at + 4, seq);
        e.be16(at + 6, pid).bytes(at + 8, id, 8).bytes(at + 16, m->vendor_id, 8).bytes(at + 24, m->body, m->body_len);
        send_now(cl.addr, e.finish());
        delivered++;
    }
    return delivered;
}

void osim_conmon_config_init(osim_conmon_config_t *c)
{
    *c = osim_conmon_config_t{};
    c->port = OSIM_CONMON_DEFAULT_PORT;
    // Default version and capabilities; bit 0 makes handle honour the no-answer flag.
    c->version = 0x1503;
    c->answer_newer_with_invalid_size = true;
    c->capabilities = 1;
    std::strcpy(c->device_name, "ostrand-pc");
    std::strcpy(c->dns_domain_name, "local");
    const uint8_t id[8] = {0x00, 0x1d, 0xc1, 0xff, 0xfe, 0x00, 0x00, 0x01};
    std::memcpy(c->device_id, id, 8);
    c->process_id = 0x0100;
    c->num_networks = 1;
    c->networks[0] = osim_network_t{1, 0x7f000001, {0x02, 0, 0, 0, 0, 1}};
}

static void on_readable(aud_socket_t s, aud_watch_kind_t, void *user)
{
    auto *server = static_cast<osim_conmon_t *>(user);
    // A few datagrams per wake-up keep a busy client from starving others.
    for (int i = 0; i < 32; i++) {
        uint8_t buf[MAX_DATAGRAM];
        size_t n = 0;
        aud_sockaddr_t from{};
        // Stops at the first failed receive and waits for the next wake-up.
        if (aud_socket_recv_from(s, buf, sizeof buf, &n, &from) != AUD_SUCCESS)
            return;
        server->handle(buf, n, from);
    }
}

static void on_delay_timer(aud_timer_t *, void *user)
{
    auto *server = static_cast<osim_conmon_t *>(user);
    aud_utime_t now;
    aud_utime_get(&now);
    // Sends every entry already due from the front, then re-arms for whatever remains.
    while (!server->pending.empty() && aud_utime_compare(&server->pending.front().due, &now) <= 0) {
        server->send_now(server->pending.front().to, server->pending.front().data);
        server->pending.pop_front();
    }
    server->arm_delay_timer();
}

aud_error_t osim_conmon_new(aud_runloop_t *loop, const osim_conmon_config_t *config, osim_conmon_t **out)
{
    // At most two networks, the same limit osim_conmon_set_networks keeps.
    if (!loop || !config || !out || config->num_networks > 2)
        return AUD_ERR_INVALIDPARAMETER;
    auto server = std::make_unique<osim_conmon_t>();
    server->loop = loop;
    server->config = *config;
    aud_error_t err = aud_socket_udp_new(&server->sock);
    aud_sockaddr_t addr{};
    if (err == AUD_SUCCESS)
        err = aud_sockaddr_from_text(&addr, "127.0.0.1", config->port);
    if (err == AUD_SUCCESS)
        err = aud_socket_bind(server->sock, &addr);
    if (err == AUD_SUCCESS)
        err = aud_socket_set_nonblocking(server->sock, true);
    if (err == AUD_SUCCESS)
        err = aud_timer_new(loop, on_delay_timer, server.get(), &server->delay_timer);
    if (err == AUD_SUCCESS)
        err = aud_runloop_watch(loop, server->sock, AUD_WATCH_READ, on_readable, server.get(), AUD_WATCH_ADD);
    if (err != AUD_SUCCESS) {
        // Partial setup is undone through osim_conmon_release, which skips the socket when it was
        // never made.
        osim_conmon_release(server.release());
        return err;
    }
    *out = server.release();
    return AUD_SUCCESS;
}

void osim_conmon_release(osim_conmon_t *server)
{
    if (!server)
        return;
    if (server->sock != AUD_SOCKET_INVALID) {
        (void)aud_runloop_watch(server->loop, server->sock, AUD_WATCH_READ, nullptr, nullptr, AUD_WATCH_REMOVE);
        (void)aud_socket_close(&server->sock);
    }
    aud_timer_release(server->delay_timer);
    delete server;
}

// The port comes from the bound socket rather than config.port; 0 for a null server or a failed
// query.
uint16_t osim_conmon_port(const osim_conmon_t *server)
{
    aud_sockaddr_t addr{};
    if (!server || aud_socket_get_local_address(server->sock, &addr) != AUD_SUCCESS)
        return 0;
    return aud_sockaddr_port(&addr);
}

// Replies with the request's body unchanged.
bool osim_conmon_echo_device(void *, const osim_control_t *msg, uint8_t *reply, uint16_t *reply_len)
{
    if (msg->body_len)
        std::memcpy(reply, msg->body, msg->body_len);
    *reply_len = msg->body_len;
    return true;
}

aud_error_t osim_conmon_add_device(osim_conmon_t *server, const char *name, const uint8_t device_id[8],
                                   uint16_t process_id, osim_device_fn fn, void *user)
{
    // 31 characters leave room for the NUL in the 32-byte name fields.
    if (!server || !name || !device_id || std::strlen(name) > 31)
        return AUD_ERR_INVALIDPARAMETER;
    if (server->find_device(name))
        return AUD_ERR_ALREADY;
    Device d{name, {}, process_id, fn, user, 0};
    std::memcpy(d.id, device_id, 8);
    server->devices.push_back(d);
    // Clients already subscribed to this name learn that it resolved.
    for (const Client &cl : server->clients)
        if (std::any_of(cl.subs.begin(), cl.subs.end(),
                        [&](const Subscription &s) { return strcasecmp(s.name.c_str(), name) == 0; }))
            server->send_now(cl.addr, server->subscription_list(cl, 0, OP_SUBSCRIPTIONS_CHANGED, ST_EVENT));
    return AUD_SUCCESS;
}

aud_error_t osim_conmon_remove_device(osim_conmon_t *server, const char *name)
{
    if (!server || !name)
        return AUD_ERR_INVALIDPARAMETER;
    auto it = std::find_if(server->devices.begin(), server->devices.end(),
                           [&](const Device &d) { return strcasecmp(d.name.c_str(), name) == 0; });
    if (it == server->devices.end())
        return AUD_ERR_NOTFOUND;
    // No event is sent, and subscriptions naming the device stay; the next list shows them
    // unresolved.
    server->devices.erase(it);
    return AUD_SUCCESS;
}

// Runs a device as a client's send-message would, but no client gets a response.
aud_error_t osim_conmon_control(osim_conmon_t *server, const char *device_name, uint16_t msg_type,
                                const uint8_t *vendor_id, const uint8_t *body, uint16_t body_len)
{
    if (!server || !device_name || !vendor_id || (body_len && !body) || body_len > 1448)
        return AUD_ERR_INVALIDPARAMETER;
    Device *dev = server->find_device(device_name);
    if (!dev)
        return AUD_ERR_NOTFOUND;
    server->stats.control_messages++;
    std::snprintf(server->stats.last_destination, sizeof server->stats.last_destination, "%s", dev->name.c_str());
    server->control_device(dev, msg_type, vendor_id, body, body_len);
    return AUD_SUCCESS;
}

void osim_conmon_set_tap(osim_conmon_t *server, osim_conmon_tap_fn fn, void *user)
{
    if (!server)
        return;
    // A null fn turns the tap off, since deliver checks it.
    server->tap = fn;
    server->tap_user = user;
}

aud_error_t osim_conmon_emit(osim_conmon_t *server, const osim_emit_t *msg, int *delivered)
{
    // channel_type must be below CHANNELS because it indexes each client's registrations.
    if (!server || !msg || msg->channel_type >= CHANNELS || !msg->vendor_id || (msg->body_len && !msg->body) ||
        msg->body_len > 1448)
        return AUD_ERR_INVALIDPARAMETER;
    const int n = server->deliver(msg);
    if (n < 0)
        return AUD_ERR_NOTFOUND;
    if (delivered)
        *delivered = n;
    return AUD_SUCCESS;
}

aud_error_t osim_conmon_set_networks(osim_conmon_t *server, uint16_t count, const osim_network_t *networks)
{
    if (!server || count > 2 || (count && !networks))
        return AUD_ERR_INVALIDPARAMETER;
    server->config.num_networks = count;
    for (uint16_t i = 0; i < count; i++)
        server->config.networks[i] = networks[i];
    // Each client gets the event in its own version's layout, sent directly without faults.
    for (const Client &cl : server->clients)
        server->send_now(cl.addr, server->networks_event(cl.version));
    return AUD_SUCCESS;
}

aud_error_t osim_conmon_set_device_name(osim_conmon_t *server, const char *name)
{
    if (!server || !name || std::strlen(name) > 31)
        return AUD_ERR_INVALIDPARAMETER;
    std::strcpy(server->config.device_name, name);
    // 42 bytes: the 10-byte header and the 32-byte name.
    for (const Client &cl : server->clients)
        server->send_now(cl.addr, Encoder(42)
                                      .header(cl.version, 0, OP_DEVICE_NAME_CHANGED, ST_EVENT)
                                      .text_field(10, name, 32)
                                      .finish());
    return AUD_SUCCESS;
}

aud_error_t osim_conmon_set_dns_domain_name(osim_conmon_t *server, const char *name)
{
    if (!server || !name || std::strlen(name) > 255)
        return AUD_ERR_INVALIDPARAMETER;
    std::strcpy(server->config.dns_domain_name, name);
    // 266 bytes: the 10-byte header and the 256-byte name.
    for (const Client &cl : server->clients)
        server->send_now(cl.addr, Encoder(266)
                                      .header(cl.version, 0, OP_DNS_DOMAIN_NAME_CHANGED, ST_EVENT)
                                      .text_field(10, name, 256)
                                      .finish());
    return AUD_SUCCESS;
}

aud_error_t osim_conmon_send_raw(osim_conmon_t *server, const uint8_t *data, size_t len)
{
    if (!server || (len && !data))
        return AUD_ERR_INVALIDPARAMETER;
    // The bytes go out unchanged to every connected client, with no header added.
    const std::vector<uint8_t> bytes(data, data + len);
    for (const Client &cl : server->clients)
        server->send_now(cl.addr, bytes);
    return AUD_SUCCESS;
}

void osim_conmon_set_faults(osim_conmon_t *server, const osim_conmon_faults_t *faults)
{
    // Replaces the whole set at once, which arms the once-only faults again.
    if (server && faults)
        server->faults = *faults;
}

int osim_conmon_release_held(osim_conmon_t *server, bool newest_first)
{
    if (!server)
        return 0;
    std::deque<Pending> held;
    // Swapping empties the server's queue first, so it is empty on return whatever is sent.
    held.swap(server->held);
    if (newest_first)
        std::reverse(held.begin(), held.end());
    for (const Pending &p : held)
        server->send_now(p.to, p.data);
    return static_cast<int>(held.size());
}

// True when any connected client holds that subscription.
bool osim_conmon_is_subscribed(const osim_conmon_t *server, uint16_t channel_type, const char *device_name)
{
    if (!server || !device_name)
        return false;
    for (const Client &cl : server->clients)
        for (const Subscription &s : cl.subs)
            if (s.channel == channel_type && strcasecmp(s.name.c_str(), device_name) == 0)
                return true;
    return false;
}

// Adds the subscription to each connected client without telling it; clients that connect later do
// not get it, and channel 0 is accepted here though a subscribe request refuses it.
aud_error_t osim_conmon_subscribe_silently(osim_conmon_t *server, uint16_t channel_type, const char *device_name)
{
    if (!server || !device_name || channel_type >= CHANNELS)
        return AUD_ERR_INVALIDPARAMETER;
    for (Client &cl : server->clients)
        if (std::none_of(cl.subs.begin(), cl.subs.end(), [&](const Subscription &s) {
                return s.channel == channel_type && strcasecmp(s.name.c_str(), device_name) == 0;
            }))
            cl.subs.push_back(Subscription{channel_type, device_name});
    return AUD_SUCCESS;
}

void osim_conmon_get_stats(const osim_conmon_t *server, osim_conmon_stats_t *stats)
{
    if (server && stats)
        *stats = server->stats;
}
