/*
 * Simulates a rack's ARCP control endpoint: it answers UDP request datagrams with replies built
 * from an ArcpConfig and a mutable label table. create binds a nonblocking UDP socket, registers
 * on_readable with the run loop and makes a timer. Each datagram goes through answer, which checks
 * the header and counts the opcode, and then through handle, which dispatches to one builder per
 * opcode; each builder fills a Reply. Replies leave at once, or with a delay fault they wait in
 * pending until on_timer sends them. The handlers share the Impl's state: the device name that
 * rename changes, the labels that tx_label_set edits, the fault switches and the request counters.
 */
#include "sim/racks/arcp_responder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <strings.h>

#include "netaudio/platform/aud_bytes.h"
#include "netaudio/platform/aud_socket.h"
#include "sim/racks/arcp_message.h"

namespace osim {

using namespace arcp;

namespace {

// Flow limits the racks announce. Transmit flows carry four channels each.
constexpr uint16_t MAX_TX_SLOTS = 8;
constexpr uint16_t MAX_RX_SLOTS = 8;
constexpr uint16_t HIGHEST_TX_FLOW = 32;
constexpr uint16_t HIGHEST_RX_FLOW = 16;
constexpr uint16_t CHANNELS_PER_TX_FLOW = 4;
// Reported as the latency of receive channel 1 and of receive flow 1.
constexpr uint16_t RX_LATENCY = 1000;
// Bytes reserved for each transmit flow record; tx_flows writes fields at offsets 0 to 12 of it.
constexpr size_t TX_FLOW_RECORD = 16;
// Bytes reserved for each receive flow record; rx_flows writes fields at offsets 0 to 16 of it.
constexpr size_t RX_FLOW_RECORD = 20;
constexpr size_t MAX_LABEL_BYTES = 33; // 32 characters and the NUL
constexpr size_t MAX_NAME_BYTES = 32;  // 31 characters and the NUL
// Caps how many datagrams one readiness callback drains before it returns to the run loop.
constexpr int READS_PER_WAKE = 32;
// A datagram longer than this makes on_readable see AUD_ERR_MSGSIZE, and it is counted as dropped.
constexpr size_t RECEIVE_BUFFER = 2048;

// How properties() encodes a value: U16 inline in the entry, U32 in a separate 4-byte area whose
// offset goes in the entry, TEXT as the offset of the model string.
enum class Kind { U16, U32, TEXT };

struct Property {
    uint16_t id;
    Kind kind;
    uint32_t value;
    uint16_t available; // flags of PROP_AVAIL
};

// Distinct values, so that a client that reads one for another shows it.
const Property kProperties[] = {
    {0x0201, Kind::U16, 0x0002, 1},        {0x8204, Kind::U32, 48000, 3},
    {0x8205, Kind::U32, 96000, 1},         {0x0210, Kind::U16, 24, 1},
    {0x0211, Kind::U16, 0x0004, 3},        {0x8301, Kind::U32, 1000000, 3},
    {0x8302, Kind::U32, 250000, 1},        {0x8306, Kind::U32, 5000000, 1},
    {0x8304, Kind::U32, 2000000, 2},       {0x0310, Kind::U16, 0x0001, 1},
    {0x0311, Kind::U16, 0x0010, 3},        {0x0303, Kind::U16, 0x0005, 1},
    {0x8021, Kind::TEXT, 0, 1},            {0x00f0, Kind::U16, 0x00f1, 1},
    {0x0022, Kind::U16, 0x0003, 1},        {0x8060, Kind::U32, 0x00010203, 1},
    {0x0063, Kind::U16, 0x0006, 1},        {0x0400, Kind::U16, 0x0007, 1}, // one clients do not know
};

// Case-insensitive comparison, so "kick" clashes with "Kick" in the label and channel name checks.
bool same_text(const std::string &a, const std::string &b)
{
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// ASCII-only test that does not depend on the C locale, unlike isalnum.
bool alnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// What a device accepts as its new name.
bool valid_device_name(const std::string &s)
{
    // For example "Stage-Rack1" passes, while "-Rack", "Rack-", "Rack_1" and any 32-character name
    // fail, because at most MAX_NAME_BYTES - 1 = 31 characters are allowed.
    if (s.empty() || s.size() > MAX_NAME_BYTES - 1 || !alnum(s.front()) || !alnum(s.back()))
        return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return alnum(c) || c == '-'; });
}

bool valid_label(const std::string &s)
{
    // Accepts 1 to 32 characters with no '.', '=' or '@'; an empty string is not a valid label
    // here because tx_label_set treats an empty name as "clear".
    return !s.empty() && s.size() < MAX_LABEL_BYTES && s.find_first_of(".=@") == std::string::npos;
}

// The one format every channel has: 48 kHz; PCM 24 and 32 bits and one
// coded encoding; the extension block names 24-bit PCM as native.
std::vector<uint8_t> format_record()
{
    // Each word is appended big-endian after the six leading bytes, so the record is 6 + 7 * 2 =
    // 20 bytes.
    const uint16_t words[] = {24, 32, 0x0100, 0, 24, 24, 0x0004};
    std::vector<uint8_t> out = {0x00, 0x00, 0xbb, 0x80, 3, 3}; // 48000, extension after 3, 3 encodings
    for (uint16_t w : words) {
        out.push_back(static_cast<uint8_t>(w >> 8));
        out.push_back(static_cast<uint8_t>(w));
    }
    return out;
}

// A reply held back by the delay fault; due is the absolute time when on_timer may send it.
struct Pending {
    aud_utime_t due;
    aud_sockaddr_t to;
    std::vector<uint8_t> data;
};

} // namespace

void arcp_config_for_rack(ArcpConfig *out, const osim_rack_config_t *rack, const char *model, uint32_t seed)
{
    ArcpConfig c;
    c.name = rack->name;
    // Six hex digits and the NUL fit in eight bytes.
    char suffix[8];
    (void)std::snprintf(suffix, sizeof suffix, "%02x%02x%02x", rack->device_id[5], rack->device_id[6],
                        rack->device_id[7]);
    std::string base;
    // At most 16 model characters are kept, and any non-alphanumeric one becomes '-'.
    for (const char *p = model; *p && base.size() < 16; ++p)
        base.push_back(alnum(*p) ? *p : '-');
    // Example: model "XR 16" with device_id ending 0a 1b 2c gives "XR-16-0a1b2c"; a model such as
    // "(X)" gives base "-X-", whose first character is not alphanumeric, so the name becomes
    // "Rack-0a1b2c".
    c.default_name = (base.empty() || !alnum(base.front()) ? std::string("Rack") : base) + "-" + suffix;
    c.model = model;
    // Three firmware bytes; names_extended packs them into the top three bytes of a 32-bit version
    // word.
    std::memcpy(c.software_version, rack->firmware, 3);
    // Each preamp becomes one transmit channel numbered from 1; type 7 gets a "Line" name, any
    // other type "Mic", and the raw type is the value that TX_CHANNEL_VALUES reports.
    for (uint8_t i = 0; i < rack->preamp_count; ++i) {
        const bool line = rack->preamp_types[i] == 7;
        c.tx_channels.push_back((line ? "Line " : "Mic ") + std::to_string(i + 1));
        c.tx_values.push_back(rack->preamp_types[i]);
    }
    c.rx_channels = {"Return 1", "Return 2"};
    // Two label slots per preamp.
    c.label_count = static_cast<uint16_t>(2 * rack->preamp_count);
    // set_labels later drops entries whose id or channel do not fit; with 2 preamps (4 slots, 2
    // channels), {6, 5} is dropped and the other three stay.
    c.labels = {{1, 1, "Lead Vox"}, {2, 2, "Kick In"}, {3, 2, "Kick"}, {6, 5, "Snare Top"}};
    // The seed's low bit decides whether NAMES_EXTENDED is answered and advertised in
    // CAPABILITIES.
    c.names_extended = (seed & 1) != 0;
    *out = std::move(c);
}

// Holds all of the responder's state; on_readable and on_timer get a raw pointer to it as their
// user argument, so it must outlive the socket watch and the timer.
struct ArcpResponder::Impl {
    aud_runloop_t *loop = nullptr;
    ArcpConfig config;
    ArcpFaults faults;
    RenameHook rename_hook;
    aud_socket_t sock = AUD_SOCKET_INVALID;
    // Opened on demand by open_other_socket when the other_port fault is set; while it is open and
    // the fault is on, transmit sends from it.
    aud_socket_t other = AUD_SOCKET_INVALID; // answers from another port
    uint16_t port = 0;
    uint16_t other_port = 0;
    aud_timer_t *timer = nullptr;
    std::deque<Pending> pending;
    std::vector<ArcpLabel> labels; // index id - 1; channel 0: no such label
    // Requests per opcode that passed the header check, including those left unanswered by the
    // silent fault.
    std::map<uint16_t, uint32_t> counts;
    uint32_t total = 0;
    uint32_t dropped = 0;
    uint32_t replies = 0;
    // Counts every CAPABILITIES reply; reset_counters leaves it alone, and the capabilities_change
    // fault grows the reported channel count by it.
    uint32_t capability_replies = 0;

    ~Impl()
    {
        // The watch is removed before the socket closes, so the run loop no longer holds a
        // callback into this Impl.
        if (sock != AUD_SOCKET_INVALID)
            (void)aud_runloop_watch(loop, sock, AUD_WATCH_READ, nullptr, nullptr, AUD_WATCH_REMOVE);
        (void)aud_socket_close(&sock);
        (void)aud_socket_close(&other);
        if (timer)
            aud_timer_release(timer);
    }

    uint16_t tx_count() const { return static_cast<uint16_t>(config.tx_channels.size()); }
    uint16_t rx_count() const { return static_cast<uint16_t>(config.rx_channels.size()); }
    uint16_t tx_flow_count() const
    {
        // Ceiling division with a cap: 10 channels give (10 + 3) / 4 = 3 flows, and never more
        // than HIGHEST_TX_FLOW.
        return static_cast<uint16_t>(std::min<int>((tx_count() + CHANNELS_PER_TX_FLOW - 1) / CHANNELS_PER_TX_FLOW,
                                                   HIGHEST_TX_FLOW));
    }
    // A label exists when its id falls inside the table and its slot has a non-zero channel.
    bool label_exists(uint16_t id) const { return id >= 1 && id <= labels.size() && labels[id - 1].channel; }
    uint8_t capacity(size_t count) const
    {
        // The list's capacity byte is at least entries_per_reply and at least count, clamped to
        // 255: entries_per_reply 8 with count 3 gives 8, and count 300 gives 255.
        return static_cast<uint8_t>(std::min<size_t>(std::max<size_t>(config.entries_per_reply, count), 255));
    }

    void set_labels(const std::vector<ArcpLabel> &list)
    {
        // Starts from label_count empty slots and copies only the entries whose id, channel and
        // name fit; a later entry with the same id overwrites an earlier one.
        labels.assign(config.label_count, ArcpLabel{});
        for (const ArcpLabel &l : list)
            if (l.id >= 1 && l.id <= config.label_count && l.channel >= 1 && l.channel <= tx_count() &&
                !l.name.empty())
                labels[l.id - 1] = l;
    }

    // ---- transport ----

    static void on_readable(aud_socket_t, aud_watch_kind_t, void *user)
    {
        auto *m = static_cast<Impl *>(user);
        for (int i = 0; i < READS_PER_WAKE; ++i) {
            uint8_t buf[RECEIVE_BUFFER];
            size_t got = 0;
            aud_sockaddr_t from{};
            const aud_error_t e = aud_socket_recv_from(m->sock, buf, sizeof buf, &got, &from);
            // An oversized datagram is discarded, and reading goes on with the next one.
            if (e == AUD_ERR_MSGSIZE) {
                ++m->dropped;
                continue;
            }
            // Any other error, including having nothing left to read, ends this wake.
            if (e != AUD_SUCCESS)
                return;
            m->on_datagram(buf, got, from);
        }
    }

    static void on_timer(aud_timer_t *, void *user)
    {
        auto *m = static_cast<Impl *>(user);
        aud_utime_t now;
        aud_utime_get(&now);
        // Only the front is checked, so a reply waits behind an earlier-queued one even when its
        // own due time is sooner.
        while (!m->pending.empty() && aud_utime_compare(&m->pending.front().due, &now) <= 0) {
            m->transmit(m->pending.front().data, m->pending.front().to);
            m->pending.pop_front();
        }
        // Re-arms for the new front, or stops the timer once the queue is empty.
        m->arm_timer();
    }

    void arm_timer()
    {
        if (pending.empty())
            (void)aud_timer_stop(timer);
        else
            (void)aud_timer_set_oneshot(timer, &pending.front().due, nullptr);
    }

    void transmit(const std::vector<uint8_t> &data, const aud_sockaddr_t &to)
    {
        // Replies leave from the other socket only while the fault is on and that socket opened;
        // otherwise from the listening socket.
        const aud_socket_t s = faults.other_port && other != AUD_SOCKET_INVALID ? other : sock;
        // replies counts successful sends only; a failed send is not retried.
        if (aud_socket_send_to(s, data.data(), data.size(), &to, nullptr) == AUD_SUCCESS)
            ++replies;
    }

    // With no delay the reply goes out at once; otherwise it is queued with due = now + delay_ms,
    // for example 250 ms gives 250000 microseconds added.
    void send(std::vector<uint8_t> data, const aud_sockaddr_t &to)
    {
        if (faults.delay_ms == 0) {
            transmit(data, to);
            return;
        }
        Pending p;
        aud_utime_get(&p.due);
        // Widened to 64 bits before multiplying, so a large delay_ms cannot overflow.
        const aud_utime_t delay = aud_utime_from_us(int64_t{faults.delay_ms} * 1000);
        aud_utime_add(&p.due, &delay);
        p.to = to;
        p.data = std::move(data);
        pending.push_back(std::move(p));
        arm_timer();
    }

    // Binds to the configured address with port 0, letting the system pick a port, which is then
    // read back into other_port. On failure the socket is closed and stays invalid, so transmit
    // keeps using the main socket.
    aud_error_t open_other_socket()
    {
        if (other != AUD_SOCKET_INVALID)
            return AUD_SUCCESS;
        aud_sockaddr_t at{}, bound{};
        aud_error_t e = aud_socket_udp_new(&other);
        if (e == AUD_SUCCESS)
            e = aud_sockaddr_from_ipv4(&at, config.address, 0);
        if (e == AUD_SUCCESS)
            e = aud_socket_bind(other, &at);
        if (e == AUD_SUCCESS)
            e = aud_socket_get_local_address(other, &bound);
        if (e != AUD_SUCCESS) {
            (void)aud_socket_close(&other);
            return e;
        }
        other_port = aud_sockaddr_port(&bound);
        return AUD_SUCCESS;
    }

    void on_datagram(const uint8_t *data, size_t size, const aud_sockaddr_t &from)
    {
        std::vector<uint8_t> reply;
        if (answer(data, size, &reply))
            send(std::move(reply), from);
    }

    // False when the datagram gets no answer.
    bool answer(const uint8_t *data, size_t size, std::vector<uint8_t> *reply)
    {
        Header h{};
        // Too short to answer, or a response: nothing a device replies to.
        if (!read_header(data, size, &h) || h.result != 0) {
            ++dropped;
            return false;
        }
        // Counting comes after the header check but before the silent check, so requests that get
        // no answer still show in requests().
        ++counts[h.opcode];
        ++total;
        if (faults.silent)
            return false;
        // A header length that disagrees with the datagram size, or an oversized message, gets a
        // bare BAD_REQUEST that still echoes the sequence number and opcode.
        if (h.length != size || size > MAX_MESSAGE)
            *reply = bare(h, RESULT_BAD_REQUEST);
        else
            *reply = handle(h, data, size);
        return true;
    }

    // ---- requests ----

    std::vector<uint8_t> bare(const Header &h, uint16_t result) const
    {
        return bare_reply(config.arcp_version, h.seqnum, h.opcode, result);
    }

    std::vector<uint8_t> handle(const Header &h, const uint8_t *d, size_t n)
    {
        // An opcode on the unsupported list is refused before dispatch; CAPABILITIES gets its own
        // result code.
        if (std::find(faults.unsupported.begin(), faults.unsupported.end(), h.opcode) != faults.unsupported.end())
            return bare(h, h.opcode == CAPABILITIES ? RESULT_NO_CAPABILITIES : RESULT_NOT_SUPPORTED);
        switch (h.opcode) {
        case PING:
            return bare(h, RESULT_SUCCESS);
        case CAPABILITIES:
            return capabilities(h);
        case DEVICE_RENAME:
            return rename(h, d, n);
        case NAMES: {
            Reply r(config.arcp_version, h.seqnum, h.opcode, RESULT_SUCCESS);
            r.string_body(config.name);
            return r.finish();
        }
        case NAMES_EXTENDED:
            return config.names_extended ? names_extended(h) : bare(h, RESULT_NOT_SUPPORTED);
        case PROPERTIES:
            return properties(h, d, n);
        case PROP_AVAIL:
            return prop_avail(h);
        case PROPERTIES_EXTRA: {
            // Answered only when the configured version is at least 0x2600; the body is 8 reserved
            // bytes with two fields written at offsets 14 and 16.
            if (config.arcp_version < 0x2600)
                return bare(h, RESULT_NOT_SUPPORTED);
            Reply r(config.arcp_version, h.seqnum, h.opcode, RESULT_SUCCESS);
            (void)r.reserve(8, 1);
            r.be16(14, 0x0003);
            r.be16(16, 0x0040);
            return r.finish();
        }
        case TX_CHANNELS:
            return tx_channels(h, d, n);
        case TX_LABELS:
            return tx_labels(h, d, n);
        case TX_LABEL_SET:
            return tx_label_set(h, d, n);
        case TX_CHANNEL_VALUES:
            return tx_channel_values(h, d, n);
        case TX_FLOWS:
            return tx_flows(h, d, n);
        case RX_CHANNELS:
            return rx_channels(h, d, n);
        case RX_FLOWS:
            return rx_flows(h, d, n);
        default:
            return bare(h, RESULT_NOT_SUPPORTED);
        }
    }

    // The largest page of the first k <= entries_per_reply items that fits
    // into one message; RESULT_MORE while items are left over.
    template <typename Build>
    std::vector<uint8_t> page(size_t available, Build build) const
    {
        // Starts with min(available, entries_per_reply, at least 1) items and drops one at a time
        // until the message fits MAX_MESSAGE. With 10 ids and entries_per_reply 4 it tries 4 with
        // RESULT_MORE, then 3 if 4 is too big. At k of 1 or 0 the message is returned even if
        // oversize, and no ids gives an empty SUCCESS list. Only the first k ids are listed, so a
        // client must ask again for the rest.
        size_t k = std::min<size_t>(available, std::max<uint8_t>(config.entries_per_reply, 1));
        for (;;) {
            std::vector<uint8_t> m = build(k, k < available ? RESULT_MORE : RESULT_SUCCESS);
            if (m.size() <= MAX_MESSAGE || k <= 1)
                return m;
            --k;
        }
    }

    // Entries of a page of k, with the one beyond the counts when that fault
    // is on (never more than an entry list holds).
    size_t with_ghost(size_t k) const { return std::min<size_t>(k + (faults.ids_beyond_counts ? 1 : 0), 255); }

    // The result of a channel or label page, with the paging faults.
    uint16_t page_result(uint16_t result) const
    {
        return faults.always_more || faults.backward_pages ? static_cast<uint16_t>(RESULT_MORE) : result;
    }
    // A page that goes backwards lists the first ids again, whatever was asked.
    void go_backwards(std::vector<uint16_t> *ids, const std::vector<uint16_t> &from_start) const
    {
        // Example: asked ids 5 to 8 with the fault on become ids 1 to 4.
        if (faults.backward_pages)
            ids->assign(from_start.begin(), from_start.begin() + std::min(ids->size(), from_start.size()));
    }
    static std::vector<uint16_t> first_ids(uint16_t count)
    {
        // Ids 1..count in order; used as the restart list for backward pages.
        std::vector<uint16_t> ids(count);
        for (uint16_t i = 0; i < count; ++i)
            ids[i] = static_cast<uint16_t>(i + 1);
        return ids;
    }
    // A name, or with that fault its bytes alone.
    uint16_t append_name(Reply &r, const std::string &text) const
    {
        // An empty name always goes through append_string, even when the fault is on.
        if (!faults.unterminated_names || text.empty())
            return r.append_string(text);
        return r.append(std::vector<uint8_t>(text.begin(), text.end()), 1);
    }

    bool requested_ids(const uint8_t *d, size_t n, uint16_t highest, std::vector<uint16_t> *ids) const
    {
        std::vector<std::pair<uint16_t, uint16_t>> ranges;
        // Both parsing and expansion against highest must succeed; callers answer BAD_REQUEST
        // otherwise.
        return read_ranges(d, n, &ranges) && expand_ranges(ranges, highest, ids);
    }

    std::vector<uint8_t> capabilities(const Header &h)
    {
        const uint16_t v = config.arcp_version;
        uint16_t tx = tx_count();
        // With the fault on, each reply reports more transmit channels than the last: 8 real
        // channels give 8, then 9, then 10, clamped so the value stays within 16 bits.
        if (faults.capabilities_change)
            tx = static_cast<uint16_t>(tx + std::min<uint32_t>(capability_replies, 0xffff - tx));
        // Incremented even when the fault is off, so switching the fault on later starts from the
        // number of replies already sent.
        ++capability_replies;
        Reply r(v, h.seqnum, h.opcode, RESULT_SUCCESS);
        (void)r.reserve(12, 1);
        // The 0x0100 bit tracks names_extended, so a client learns whether NAMES_EXTENDED will
        // succeed or get NOT_SUPPORTED.
        r.be16(10, static_cast<uint16_t>(0x0200 | (config.names_extended ? 0x0100 : 0)));
        r.be16(12, tx);
        r.be16(14, rx_count());
        r.be16(18, MAX_TX_SLOTS);
        r.be16(20, MAX_RX_SLOTS);
        // Older devices end their reply where their version's fields end.
        if (v >= 0x2600) {
            (void)r.reserve(10, 1);
            r.be16(22, HIGHEST_TX_FLOW);
            r.be16(24, HIGHEST_RX_FLOW);
            r.be16(26, config.label_count);
            r.be16(30, config.interface_count);
        }
        // Each newer version threshold adds fields after the previous ones: extended flags from
        // 0x2703, one more word from 0x2711.
        if (v >= 0x2703) {
            (void)r.reserve(4, 1);
            r.be32(32, config.extended_flags);
        }
        if (v >= 0x2711) {
            (void)r.reserve(4, 1);
            r.be16(36, 0x0001);
        }
        return r.finish();
    }

    std::vector<uint8_t> names_extended(const Header &h) const
    {
        Reply r(config.arcp_version, h.seqnum, h.opcode, RESULT_SUCCESS);
        (void)r.reserve(10, 1);
        // Two blocks are reserved, and their offsets go at 12 and 14. The names block holds three
        // string offsets, and the versions block holds two packed version words and then the ARCP
        // version.
        const uint16_t names = r.reserve(10, 2);
        const uint16_t versions = r.reserve(16, 2);
        r.be16(12, names);
        r.be16(14, versions);
        r.be16(names + 2, r.append_string(config.name));
        r.be16(names + 4, r.append_string(config.default_name));
        r.be16(names + 6, r.append_string(config.name)); // what it advertises
        const uint8_t *sw = config.software_version, *rv = config.router_version;
        // Firmware bytes 4, 2, 1 pack to 0x04020100, with the low byte left zero.
        r.be32(versions, uint32_t(sw[0]) << 24 | uint32_t(sw[1]) << 16 | uint32_t(sw[2]) << 8);
        r.be32(versions + 4, uint32_t(rv[0]) << 24 | uint32_t(rv[1]) << 16 | uint32_t(rv[2]) << 8);
        r.be16(versions + 8, config.arcp_version);
        return r.finish();
    }

    std::vector<uint8_t> prop_avail(const Header &h) const
    {
        // The table has 18 entries, so the count fits the list's one-byte fields.
        const size_t count = sizeof kProperties / sizeof kProperties[0];
        Reply r(config.arcp_version, h.seqnum, h.opcode, RESULT_SUCCESS);
        // Arguments are capacity, count and entry size; every entry is an id followed by its
        // availability flags.
        r.begin_list(static_cast<uint8_t>(count), static_cast<uint8_t>(count), 4);
        for (size_t i = 0; i < count; ++i) {
            r.be16(r.entry(i), kProperties[i].id);
            r.be16(r.entry(i) + 2, kProperties[i].available);
        }
        return r.finish();
    }

    std::vector<uint8_t> properties(const Header &h, const uint8_t *d, size_t n) const
    {
        std::vector<uint16_t> asked;
        if (!read_u16_list(d, n, &asked))
            return bare(h, RESULT_BAD_REQUEST);
        // Unknown ids are skipped and repeated ids are listed once, in the order first asked:
        // asking 0x8204, 0x9999, 0x8204 gives one entry.
        std::vector<const Property *> found;
        for (uint16_t id : asked)
            for (const Property &p : kProperties)
                if (p.id == id && std::find(found.begin(), found.end(), &p) == found.end())
                    found.push_back(&p);
        Reply r(config.arcp_version, h.seqnum, h.opcode, RESULT_SUCCESS);
        r.begin_list(static_cast<uint8_t>(found.size()), static_cast<uint8_t>(found.size()), 4);
        for (size_t i = 0; i < found.size(); ++i) {
            const Property &p = *found[i];
            // The second word is the value itself for U16, the offset of a 4-byte-aligned copy for
            // U32, and the offset of the model name cut to 15 characters for TEXT.
            uint16_t second = static_cast<uint16_t>(p.value);
            if (p.kind == Kind::U32) {
                second = r.reserve(4, 4);
                r.be32(second, p.value);
            } else if (p.kind == Kind::TEXT) {
                second = r.append_string(config.model.substr(0, 15));
            }
            r.be16(r.entry(i), p.id);
            r.be16(r.entry(i) + 2, second);
        }
        return r.finish();
    }

    std::vector<uint8_t> tx_channels(const Header &h, const uint8_t *d, size_t n) const
    {
        std::vector<uint16_t> ids;
        if (!requested_ids(d, n, tx_count(), &ids))
            return bare(h, RESULT_BAD_REQUEST);
        // With the backward fault, the page lists channels from 1 whatever range was asked.
        go_backwards(&ids, first_ids(tx_count()));
        const std::vector<uint8_t> format = format_record();
        return page(ids.size(), [&](size_t k, uint16_t result) {
            const size_t count = with_ghost(k);
            Reply r(config.arcp_version, h.seqnum, h.opcode, page_result(result));
            r.begin_list(capacity(count), static_cast<uint8_t>(count), 8);
            // One shared format record; every entry points to the same offset.
            const uint16_t fmt = r.append(format, 2);
            for (size_t i = 0; i < count; ++i) {
                // The extra entry from the ids_beyond_counts fault uses id tx_count() + 1 and a
                // made-up "Ghost" name, so it never indexes tx_channels.
                const uint16_t id = i < k ? ids[i] : static_cast<uint16_t>(tx_count() + 1);
                const std::string name = i < k ? config.tx_channels[id - 1] : "Ghost " + std::to_string(id);
                r.be16(r.entry(i), id);
                // Bit 8: the channel has a value; odd channels carry status bit 2.
                r.be16(r.entry(i) + 2, static_cast<uint16_t>(0x0102 | (id % 2 ? 0x0008 : 0)));
                r.be16(r.entry(i) + 4, fmt);
                r.be16(r.entry(i) + 6, append_name(r, name));
            }
            return r.finish();
        });
    }

    std::vector<uint8_t> rx_channels(const Header &h, const uint8_t *d, size_t n) const
    {
        std::vector<uint16_t> ids;
        if (!requested_ids(d, n, rx_count(), &ids))
            return bare(h, RESULT_BAD_REQUEST);
        go_backwards(&ids, first_ids(rx_count()));
        const std::vector<uint8_t> format = format_record();
        // 0x03 is reported with at least two interfaces, 0x01 otherwise.
        const uint8_t present = config.interface_count >= 2 ? 0x03 : 0x01;
        return page(ids.size(), [&](size_t k, uint16_t result) {
            const size_t count = with_ghost(k);
            Reply r(config.arcp_version, h.seqnum, h.opcode, page_result(result));
            r.begin_list(capacity(count), static_cast<uint8_t>(count), 20);
            const uint16_t fmt = r.append(format, 2);
            for (size_t i = 0; i < count; ++i) {
                const uint16_t id = i < k ? ids[i] : static_cast<uint16_t>(rx_count() + 1);
                const size_t e = r.entry(i);
                r.be16(e, id);
                r.be16(e + 4, fmt);
                r.be16(e + 10, append_name(r, i < k ? config.rx_channels[id - 1] : "Ghost " + std::to_string(id)));
                if (id == 1) {
                    // Subscribed to another device, over receive flow 1, latency known.
                    r.be16(e + 2, 0x0110);
                    r.be16(e + 6, r.append_string("Click"));
                    r.be16(e + 8, r.append_string("Playback PC"));
                    r.u8(e + 12, present);
                    r.u8(e + 13, 0x01);
                    r.be16(e + 14, 0x0009);
                    // A 4-byte latency block holding the byte 4 and then RX_LATENCY; its offset
                    // goes into the entry at +18.
                    const uint16_t latency = r.reserve(4, 2);
                    r.u8(latency, 4);
                    r.be16(latency + 2, RX_LATENCY);
                    r.be16(e + 18, latency);
                } else if (id == 2 && tx_count() > 0) {
                    // Subscribed to this rack's own first channel ("." is the device itself).
                    r.be16(e + 2, 0x0428);
                    r.be16(e + 6, r.append_string(config.tx_channels[0]));
                    r.be16(e + 8, r.append_string("."));
                    r.u8(e + 12, 0x01);
                    r.u8(e + 13, 0x01);
                    r.be16(e + 14, 0x000a);
                } else {
                    r.u8(e + 12, 0x01);
                }
            }
            return r.finish();
        });
    }

    std::vector<uint8_t> tx_labels(const Header &h, const uint8_t *d, size_t n) const
    {
        std::vector<uint16_t> ids;
        if (!requested_ids(d, n, config.label_count, &ids))
            return bare(h, RESULT_BAD_REQUEST);
        // Ids whose slot is empty are removed before paging, so asking 1 to 4 when only labels 1,
        // 2 and 3 exist gives three entries.
        ids.erase(std::remove_if(ids.begin(), ids.end(), [&](uint16_t id) { return !label_exists(id); }),
                  ids.end());
        if (faults.backward_pages) {
            // The backward fault restarts from the existing labels in table order, not from id 1.
            std::vector<uint16_t> existing;
            for (const ArcpLabel &l : labels)
                if (l.channel)
                    existing.push_back(l.id);
            go_backwards(&ids, existing);
        }
        return page(ids.size(), [&](size_t k, uint16_t result) {
            const size_t count = with_ghost(k);
            Reply r(config.arcp_version, h.seqnum, h.opcode, page_result(result));
            r.begin_list(capacity(count), static_cast<uint8_t>(count), 6);
            for (size_t i = 0; i < count; ++i) {
                const bool ghost = i >= k;
                // The extra fault entry claims id label_count + 1 on channel 1, beyond the table's
                // range.
                const ArcpLabel label = ghost ? ArcpLabel{static_cast<uint16_t>(config.label_count + 1), 1, "Ghost"}
                                              : labels[ids[i] - 1];
                r.be16(r.entry(i), label.id);
                r.be16(r.entry(i) + 2, label.channel);
                r.be16(r.entry(i) + 4, append_name(r, label.name));
            }
            return r.finish();
        });
    }

    std::vector<uint8_t> tx_label_set(const Header &h, const uint8_t *d, size_t n)
    {
        // The request must carry a list header of capacity and count with count exactly 1, then
        // one 6-byte entry at LIST_START: label id, channel, and the offset of the name.
        aud_reader_t whole = aud_reader_make(d, n), entry;
        uint8_t capacity_field = 0, count = 0;
        uint16_t id = 0, channel = 0, offset = 0;
        if (aud_reader_range(&whole, HEADER_SIZE, 2, &entry) != AUD_SUCCESS ||
            aud_reader_u8(&entry, &capacity_field) != AUD_SUCCESS || aud_reader_u8(&entry, &count) != AUD_SUCCESS ||
            count != 1 || aud_reader_range(&whole, LIST_START, 6, &entry) != AUD_SUCCESS ||
            aud_reader_be16(&entry, &id) != AUD_SUCCESS || aud_reader_be16(&entry, &channel) != AUD_SUCCESS ||
            aud_reader_be16(&entry, &offset) != AUD_SUCCESS)
            return bare(h, RESULT_BAD_REQUEST);
        std::string name;
        // A zero name offset leaves the name empty, which clears the label; the name is read at
        // most MAX_LABEL_BYTES long.
        if (offset && !read_string_at(d, n, offset, LIST_START + 6, MAX_LABEL_BYTES, &name))
            return bare(h, RESULT_BAD_REQUEST);
        // Id 0 asks the device to pick a free slot; an id beyond the table is BAD_VALUE.
        if (id > config.label_count)
            return bare(h, RESULT_BAD_VALUE);
        uint16_t assigned = id;
        if (name.empty()) {
            // Clearing needs a real id, so id 0 with an empty name is BAD_VALUE.
            if (id == 0)
                return bare(h, RESULT_BAD_VALUE);
            labels[id - 1] = ArcpLabel{};
        } else {
            if (!valid_label(name) || channel == 0 || channel > tx_count())
                return bare(h, RESULT_BAD_VALUE);
            // A label may not repeat any channel's name, compared without case; "mic 1" aimed at
            // channel 1 gives NAME_IS_OWN_CHANNEL, and aimed at channel 2 gives
            // NAME_IS_OTHER_CHANNEL.
            for (uint16_t c = 1; c <= tx_count(); ++c)
                if (same_text(config.tx_channels[c - 1], name))
                    return bare(h, c == channel ? RESULT_NAME_IS_OWN_CHANNEL : RESULT_NAME_IS_OTHER_CHANNEL);
            // The same name on another channel is refused unless move_labels_in_use is set; the
            // same name on the same channel is allowed and gives way below.
            for (const ArcpLabel &l : labels)
                if (l.channel && l.id != id && l.channel != channel && same_text(l.name, name) &&
                    !config.move_labels_in_use)
                    return bare(h, RESULT_LABEL_IN_USE);
            if (assigned == 0) {
                // First empty slot in id order: with slots 1 and 2 taken, the label gets id 3.
                auto free = std::find_if(labels.begin(), labels.end(), [](const ArcpLabel &l) { return !l.channel; });
                if (free == labels.end())
                    return bare(h, RESULT_TABLE_FULL);
                assigned = static_cast<uint16_t>(free - labels.begin() + 1);
            }
            // One name, one label: another label of that name gives way.
            for (ArcpLabel &l : labels)
                if (l.channel && l.id != assigned && same_text(l.name, name))
                    l = ArcpLabel{};
            // Written after the clearing loop, so the new label is the only one with this name.
            labels[assigned - 1] = ArcpLabel{assigned, channel, name};
        }
        Reply r(config.arcp_version, h.seqnum, h.opcode, RESULT_SUCCESS);
        r.begin_list(1, 1, 4);
        // The reply echoes the requested id (0 when the device chose) beside the assigned one.
        r.be16(r.entry(0), id);
        r.be16(r.entry(0) + 2, assigned);
        return r.finish();
    }

    std::vector<uint8_t> tx_channel_values(const Header &h, const uint8_t *d, size_t n) const
    {
        std::vector<uint16_t> ids;
        if (!requested_ids(d, n, tx_count(), &ids))
            return bare(h, RESULT_BAD_REQUEST);
        auto value = [&](uint16_t id) {
            // Ids beyond tx_values report 0x7fff.
            return id <= config.tx_values.size() ? config.tx_values[id - 1] : uint16_t{0x7fff};
        };
        // Neighbours with one value share an entry.
        struct Run {
            uint16_t first, last, value;
        };
        std::vector<Run> runs;
        // Runs follow the request order and merge only consecutive ids with equal values: ids 1,
        // 2, 3 with values 3, 3, 7 give {1, 2, 3} and {3, 3, 7}; ids 1 and 3 never merge.
        for (uint16_t id : ids) {
            if (!runs.empty() && runs.back().last + 1 == id && runs.back().value == value(id))
                runs.back().last = id;
            else
                runs.push_back({id, id, value(id)});
        }
        // No paging here: runs beyond what one message of 6-byte entries holds, or beyond 255, are
        // left out, and the result stays SUCCESS.
        const size_t count = std::min<size_t>(runs.size(), (MAX_MESSAGE - LIST_START) / 6);
        Reply r(config.arcp_version, h.seqnum, h.opcode, RESULT_SUCCESS);
        r.begin_list(static_cast<uint8_t>(std::min<size_t>(count, 255)), static_cast<uint8_t>(std::min<size_t>(count, 255)), 6);
        for (size_t i = 0; i < std::min<size_t>(count, 255); ++i) {
            r.be16(r.entry(i), runs[i].first);
            r.be16(r.entry(i) + 2, runs[i].last);
            r.be16(r.entry(i) + 4, runs[i].value);
        }
        return r.finish();
    }

    std::vector<uint8_t> tx_flows(const Header &h, const uint8_t *d, size_t n) const
    {
        std::vector<uint16_t> ids;
        if (!requested_ids(d, n, tx_flow_count(), &ids))
            return bare(h, RESULT_BAD_REQUEST);
        const std::vector<uint8_t> format = format_record();
        return page(ids.size(), [&](size_t k, uint16_t result) {
            const size_t count = with_ghost(k);
            Reply r(config.arcp_version, h.seqnum, h.opcode, result);
            r.begin_list(capacity(count), static_cast<uint8_t>(count), 2);
            uint16_t fmt = 0;
            for (size_t i = 0; i < count; ++i) {
                const uint16_t id = i < k ? ids[i] : static_cast<uint16_t>(HIGHEST_TX_FLOW + 1);
                const uint16_t at = r.reserve(TX_FLOW_RECORD, 2);
                r.be16(r.entry(i), at);
                // Flow n carries channels from (n - 1) * 4 + 1: with 10 channels, flow 3 starts at
                // 9 and gets min(4, 10 - 9 + 1) = 2 slots; a flow past the channels, such as the
                // extra fault entry, gets 0.
                const uint16_t first = static_cast<uint16_t>((id - 1) * CHANNELS_PER_TX_FLOW + 1);
                uint16_t slots = static_cast<uint16_t>(std::min<int>(CHANNELS_PER_TX_FLOW, std::max(tx_count() - first + 1, 0)));
                if (id == 1 && faults.flow_slots_beyond_max)
                    slots = MAX_TX_SLOTS + 1;
                if (!fmt)
                    fmt = r.append(format, 2);
                const uint16_t slot_array = r.reserve(2u * slots, 2);
                for (uint16_t s = 0; s < slots; ++s)
                    r.be16(slot_array + 2u * s, first + s <= tx_count() ? static_cast<uint16_t>(first + s) : 0);
                r.be16(at, id);
                r.be16(at + 2, 0x0001); // multicast
                r.be16(at + 4, slots);
                // At most two interfaces are reported per flow.
                r.be16(at + 6, std::min<uint16_t>(config.interface_count, 2));
                r.be16(at + 8, slot_array);
                r.be16(at + 10, r.append_string("tx-" + std::to_string(id)));
                r.be16(at + 12, fmt);
            }
            return r.finish();
        });
    }

    std::vector<uint8_t> rx_flows(const Header &h, const uint8_t *d, size_t n) const
    {
        // Flow 1 brings "Click" from another device to receive channel 1;
        // flow 2 is a template.
        const uint16_t flows = rx_count() ? 2 : 0;
        std::vector<uint16_t> ids;
        if (!requested_ids(d, n, flows, &ids))
            return bare(h, RESULT_BAD_REQUEST);
        const std::vector<uint8_t> format = format_record();
        return page(ids.size(), [&](size_t k, uint16_t result) {
            const size_t count = with_ghost(k);
            Reply r(config.arcp_version, h.seqnum, h.opcode, result);
            r.begin_list(capacity(count), static_cast<uint8_t>(count), 2);
            uint16_t fmt = 0;
            for (size_t i = 0; i < count; ++i) {
                const uint16_t id = i < k ? ids[i] : static_cast<uint16_t>(HIGHEST_RX_FLOW + 1);
                // Flow 2 is the template: flags 0x4000, two empty slots, and no source device or
                // latency; every other id, including the extra fault entry, is described like flow
                // 1.
                const bool flow = id != 2;
                const uint16_t at = r.reserve(RX_FLOW_RECORD, 2);
                r.be16(r.entry(i), at);
                if (!fmt)
                    fmt = r.append(format, 2);
                const uint16_t slots = flow ? 1 : 2;
                const uint16_t slot_array = r.reserve(2u * slots, 2);
                if (flow)
                    r.be16(slot_array, 1);
                r.be16(at, id);
                r.be16(at + 2, flow ? 0x0000 : 0x4000);
                r.be16(at + 4, slots);
                r.be16(at + 6, 1);
                r.be16(at + 8, slot_array);
                r.be16(at + 10, r.append_string("rx-" + std::to_string(id)));
                r.be16(at + 12, fmt);
                r.be16(at + 14, flow ? r.append_string("Playback PC") : 0);
                r.be16(at + 16, flow ? RX_LATENCY : 0);
            }
            return r.finish();
        });
    }

    std::vector<uint8_t> rename(const Header &h, const uint8_t *d, size_t n)
    {
        std::string asked;
        // The name is read from just after the header, at most MAX_NAME_BYTES long.
        if (!read_string_at(d, n, HEADER_SIZE, HEADER_SIZE, MAX_NAME_BYTES, &asked))
            return bare(h, RESULT_BAD_REQUEST);
        if (!asked.empty() && !valid_device_name(asked))
            return bare(h, RESULT_BAD_VALUE);
        // An empty name puts the factory name back.
        const std::string target = asked.empty() ? config.default_name : asked;
        // The hook runs only for a real change, and any non-success verdict becomes the reply's
        // result with the name left as it was.
        if (target != config.name && rename_hook) {
            const uint16_t verdict = rename_hook(config.name, target);
            if (verdict != RESULT_SUCCESS)
                return bare(h, verdict);
        }
        config.name = target;
        Reply r(config.arcp_version, h.seqnum, h.opcode, RESULT_SUCCESS);
        r.string_body(target);
        return r.finish();
    }
};

ArcpResponder::ArcpResponder() : impl_(std::make_unique<Impl>()) {}

ArcpResponder::~ArcpResponder() = default;

aud_error_t ArcpResponder::create(aud_runloop_t *loop, const ArcpConfig &config, std::unique_ptr<ArcpResponder> *out)
{
    // Channel counts are capped at 0xfffe so that tx_count() + 1 and rx_count() + 1, the ids of
    // the extra fault entries, still fit in 16 bits; tx_values may not outrun tx_channels.
    if (!loop || !out || config.name.empty() || config.tx_channels.size() > 0xfffe ||
        config.rx_channels.size() > 0xfffe || config.tx_values.size() > config.tx_channels.size())
        return AUD_ERR_INVALIDPARAMETER;
    std::unique_ptr<ArcpResponder> r(new ArcpResponder());
    Impl &m = *r->impl_;
    m.loop = loop;
    m.config = config;
    // page and capacity rely on entries_per_reply being at least 1.
    if (m.config.entries_per_reply == 0)
        m.config.entries_per_reply = 1;
    // Runs after the config copy, since set_labels reads label_count and tx_count().
    m.set_labels(config.labels);
    aud_sockaddr_t at{}, bound{};
    // Each step runs only if all earlier ones succeeded, so e holds the first failure.
    aud_error_t e = aud_socket_udp_new(&m.sock);
    if (e == AUD_SUCCESS)
        e = aud_socket_set_nonblocking(m.sock, true);
    if (e == AUD_SUCCESS)
        e = aud_sockaddr_from_ipv4(&at, config.address, config.port);
    if (e == AUD_SUCCESS)
        e = aud_socket_bind(m.sock, &at);
    if (e == AUD_SUCCESS)
        e = aud_socket_get_local_address(m.sock, &bound);
    if (e == AUD_SUCCESS)
        e = aud_timer_new(loop, &Impl::on_timer, &m, &m.timer);
    if (e == AUD_SUCCESS)
        e = aud_runloop_watch(loop, m.sock, AUD_WATCH_READ, &Impl::on_readable, &m, AUD_WATCH_ADD);
    if (e != AUD_SUCCESS)
        return e; // the responder's release closes what was opened
    // Read back from the bound socket, so a configured port of 0 reports the port the system
    // picked.
    m.port = aud_sockaddr_port(&bound);
    *out = std::move(r);
    return AUD_SUCCESS;
}

uint32_t ArcpResponder::address() const { return impl_->config.address; }
uint16_t ArcpResponder::port() const { return impl_->port; }

uint16_t ArcpResponder::reply_port() const
{
    // Mirrors transmit's choice of socket, so callers see the port that replies actually come
    // from.
    return impl_->faults.other_port && impl_->other != AUD_SOCKET_INVALID ? impl_->other_port : impl_->port;
}

void ArcpResponder::set_faults(const ArcpFaults &faults)
{
    // Replaces every fault switch at once. Opening the other socket may fail silently, and then
    // replies keep leaving from the main port.
    impl_->faults = faults;
    if (faults.other_port)
        (void)impl_->open_other_socket();
    // A nonzero delay keeps any queued replies at their old due times.
    if (faults.delay_ms == 0) {
        // Whatever was held back leaves now, in order.
        while (!impl_->pending.empty()) {
            impl_->transmit(impl_->pending.front().data, impl_->pending.front().to);
            impl_->pending.pop_front();
        }
        impl_->arm_timer();
    }
}

const ArcpFaults &ArcpResponder::faults() const { return impl_->faults; }
void ArcpResponder::set_rename_hook(RenameHook hook) { impl_->rename_hook = std::move(hook); }
void ArcpResponder::set_names_extended(bool on) { impl_->config.names_extended = on; }
void ArcpResponder::set_entries_per_reply(uint8_t n) { impl_->config.entries_per_reply = n ? n : 1; }
void ArcpResponder::set_safe_mode(bool on) { impl_->config.safe_mode = on; }
const ArcpConfig &ArcpResponder::config() const { return impl_->config; }
const std::string &ArcpResponder::name() const { return impl_->config.name; }
// Sets the name directly, without valid_device_name or the rename hook.
void ArcpResponder::set_name(const std::string &name) { impl_->config.name = name; }

std::vector<ArcpLabel> ArcpResponder::labels() const
{
    std::vector<ArcpLabel> out;
    // Only occupied slots, in id order.
    for (const ArcpLabel &l : impl_->labels)
        if (l.channel)
            out.push_back(l);
    return out;
}

aud_error_t ArcpResponder::set_label(uint16_t id, uint16_t channel, const std::string &name)
{
    Impl &m = *impl_;
    // Channel 0 is allowed here and, like an empty name, clears the slot.
    if (id == 0 || id > m.config.label_count || channel > m.tx_count() || name.size() >= MAX_LABEL_BYTES)
        return AUD_ERR_INVALIDPARAMETER;
    m.labels[id - 1] = channel && !name.empty() ? ArcpLabel{id, channel, name} : ArcpLabel{};
    return AUD_SUCCESS;
}

bool ArcpResponder::answer(const uint8_t *data, size_t size, std::vector<uint8_t> *reply)
{
    // Builds a reply without sending it, and still updates the counters; null data or reply gives
    // false before anything is counted.
    return data && reply && impl_->answer(data, size, reply);
}

uint32_t ArcpResponder::requests(uint16_t opcode) const
{
    auto it = impl_->counts.find(opcode);
    return it == impl_->counts.end() ? 0 : it->second;
}

uint32_t ArcpResponder::requests_total() const { return impl_->total; }
uint32_t ArcpResponder::dropped() const { return impl_->dropped; }
uint32_t ArcpResponder::replies() const { return impl_->replies; }

void ArcpResponder::reset_counters()
{
    impl_->counts.clear();
    // capability_replies is not cleared, so the capabilities_change growth carries on.
    impl_->total = impl_->dropped = impl_->replies = 0;
}

} // namespace osim
