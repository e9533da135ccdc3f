// A scripted ARCP device for the routing device tests: a real UDP socket on
// loopback that answers the client's requests from a small model (names,
// channels, labels, capabilities) with replies built by the tests' own
// encoder. A test can replace the answer to any request (a hostile reply,
// silence, two replies, a reply from another port) and sees every request
// that arrived.
#pragma once

#include <algorithm>
#include <cctype>
#include <iterator>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "netaudio/platform/aud_socket.h"
#include "tests/netaudio/routing/arcp_encoder.h"

namespace arcp_test {

struct Request {
    uint16_t version;
    uint16_t seqnum;
    uint16_t opcode;
    std::vector<uint8_t> bytes; // the whole message
    aud_sockaddr_t from;

    // The (from, to) pairs of a range-list request.
    std::vector<std::pair<uint16_t, uint16_t>> ranges() const
    {
        std::vector<std::pair<uint16_t, uint16_t>> out;
        if (bytes.size() < 12)
            return out;
        const size_t count = bytes[11];
        for (size_t i = 0; i < count && 12 + 4 * i + 4 <= bytes.size(); ++i)
            out.emplace_back(get16(bytes.data(), 12 + 4 * i), get16(bytes.data(), 14 + 4 * i));
        return out;
    }
    // The ids a label request names.
    std::vector<uint16_t> ids() const
    {
        std::vector<uint16_t> out;
        for (auto [a, b] : ranges()) {
            if (a == 0) {
                out.push_back(b);
                continue;
            }
            for (uint32_t id = a; id <= b; ++id)
                out.push_back(uint16_t(id));
        }
        return out;
    }
    std::string string_body() const
    {
        std::string s;
        for (size_t i = 10; i < bytes.size() && bytes[i]; ++i)
            s.push_back(char(bytes[i]));
        return s;
    }
};

// What an override answers: nothing (nullopt = the model answers), or the
// datagrams to send (empty: silence).
using Answer = std::optional<std::vector<std::vector<uint8_t>>>;

struct Label {
    uint16_t channel;
    std::string name;
};

class FakeRack {
public:
    // Model.
    uint16_t version = 0x2801; // header version of the replies
    uint16_t capability_flags = 0;
    uint16_t max_tx_slots = 4;
    uint16_t max_rx_slots = 4;
    uint16_t max_tx_flow_id = 8;
    uint16_t max_rx_flow_id = 8;
    uint16_t interface_count = 1;
    // Capability reply fields follow the reply's header version (0x2600 flow
    // ids and labels, 0x2703 extended flags, 0x2711 two more words). Bit 17:
    // the names query follows.
    uint32_t extended_flags = 1u << 17;
    std::string name = "Aster-01";
    std::vector<std::string> tx; // channel names, ids 1..n
    std::vector<std::string> rx;
    uint16_t label_count = 0;
    std::map<uint16_t, Label> labels;
    std::map<uint16_t, std::pair<uint16_t, uint16_t>> tx_channel_values; // first id → (last, value)
    size_t page = 255;              // entries per channel or label reply
    std::vector<std::pair<uint16_t, uint16_t>> prop_avail = {{0x8204, 1}, {0x0210, 3}};

    std::function<Answer(const Request &)> script;
    std::vector<Request> received;

    // Listens on address (a dotted quad of this host), on a port of its own.
    explicit FakeRack(const char *address = "127.0.0.1")
    {
        aud_sockaddr_t any{};
        (void)aud_sockaddr_from_text(&any, address, 0);
        (void)aud_socket_udp_new(&sock_);
        (void)aud_socket_bind(sock_, &any);
        (void)aud_socket_set_nonblocking(sock_, true);
        (void)aud_socket_udp_new(&other_);
        (void)aud_socket_bind(other_, &any);
    }
    ~FakeRack()
    {
        aud_socket_close(&sock_);
        aud_socket_close(&other_);
    }
    FakeRack(const FakeRack &) = delete;
    FakeRack &operator=(const FakeRack &) = delete;

    uint16_t port() const
    {
        aud_sockaddr_t a{};
        (void)aud_socket_get_local_address(sock_, &a);
        return aud_sockaddr_port(&a);
    }
    size_t count(uint16_t opcode) const
    {
        return size_t(std::count_if(received.begin(), received.end(),
                                    [&](const Request &r) { return r.opcode == opcode; }));
    }
    const Request *last(uint16_t opcode) const
    {
        for (auto it = received.rbegin(); it != received.rend(); ++it)
            if (it->opcode == opcode)
                return &*it;
        return nullptr;
    }

    // Sends bytes to the client from the rack's port, or from another port.
    void send(const std::vector<uint8_t> &bytes, const aud_sockaddr_t &to, bool from_other_port = false)
    {
        (void)aud_socket_send_to(from_other_port ? other_ : sock_, bytes.data(), bytes.size(), &to, nullptr);
    }

    // Answers everything that has arrived; returns how many requests.
    size_t serve()
    {
        size_t n = 0;
        for (;;) {
            uint8_t buf[2048];
            size_t got = 0;
            aud_sockaddr_t from{};
            if (aud_socket_recv_from(sock_, buf, sizeof buf, &got, &from) != AUD_SUCCESS)
                return n;
            ++n;
            if (got < 10)
                continue;
            Request r{get16(buf, 0), get16(buf, 4), get16(buf, 6), std::vector<uint8_t>(buf, buf + got), from};
            received.push_back(r);
            Answer a = script ? script(r) : std::nullopt;
            if (!a)
                a = std::vector<std::vector<uint8_t>>{answer(r)};
            for (const auto &bytes : *a)
                send(bytes, from);
        }
    }

    // A reply header for request r.
    Message reply(const Request &r, uint16_t result = 1) const
    {
        return Message(r.opcode, result, r.seqnum, version);
    }

    // The model's answer.
    std::vector<uint8_t> answer(const Request &r)
    {
        switch (r.opcode) {
        case 0x1000:
            return capabilities(r);
        case 0x1001:
            name = r.string_body();
            return reply(r).finish();
        case 0x1002:
            return reply(r).text(name).finish();
        case 0x1102: {
            Message m = reply(r);
            m.list(uint8_t(prop_avail.size()));
            for (auto [id, flags] : prop_avail)
                m.be16(id).be16(flags);
            return m.finish();
        }
        case 0x1100:
            return reply(r).list(0).finish();
        case 0x3300:
            return reply(r).be16(0).be16(0).be16(0x0102).be16(0x0304).finish();
        case 0x2000:
            return tx_channels(r);
        case 0x3000:
            return rx_channels(r);
        case 0x2010:
            return tx_labels(r);
        case 0x2011:
            return label_set(r);
        case 0x2032: {
            Message m = reply(r);
            m.list(uint8_t(tx_channel_values.size()));
            for (auto &[first, v] : tx_channel_values)
                m.be16(first).be16(v.first).be16(v.second);
            return m.finish();
        }
        case 0x2200:
        case 0x3200:
            return reply(r).list(0).finish();
        default:
            return reply(r).finish();
        }
    }

    std::vector<uint8_t> capabilities(const Request &r) const
    {
        Message m = reply(r);
        m.be16(capability_flags).be16(uint16_t(tx.size())).be16(uint16_t(rx.size())).be16(0);
        m.be16(max_tx_slots).be16(max_rx_slots);
        if (version >= 0x2600)
            m.be16(max_tx_flow_id).be16(max_rx_flow_id).be16(label_count).be16(0).be16(interface_count);
        if (version >= 0x2703)
            m.be32(extended_flags);
        if (version >= 0x2711)
            m.be16(0).be16(0);
        return m.finish();
    }

    // A format record: 48 kHz, one encoding (24-bit PCM).
    static void format_record(Message &m)
    {
        m.be32(48000).u8(0).u8(1).be16(24);
    }

    std::vector<uint8_t> tx_channels(const Request &r) const
    {
        auto ranges = r.ranges();
        const size_t first = ranges.empty() ? 1 : std::max<size_t>(ranges[0].first, 1);
        const size_t n = first > tx.size() ? 0 : std::min(page, tx.size() - first + 1);
        const bool more = first + n <= tx.size();
        Message m = reply(r, more ? 0x8112 : 1);
        m.list(uint8_t(n));
        const size_t entries = m.size();
        m.zeros(8 * n);
        for (size_t i = 0; i < n; ++i) {
            const size_t e = entries + 8 * i;
            m.set16(e, uint16_t(first + i));
            m.set16(e + 2, 0x0100 | 0x0002); // values kept, status bit 0
            m.pad_to(2);
            m.set16(e + 4, uint16_t(m.size()));
            format_record(m);
            m.set16(e + 6, uint16_t(m.size()));
            m.text(tx[first + i - 1]);
        }
        return m.finish();
    }

    std::vector<uint8_t> rx_channels(const Request &r) const
    {
        auto ranges = r.ranges();
        const size_t first = ranges.empty() ? 1 : std::max<size_t>(ranges[0].first, 1);
        const size_t n = first > rx.size() ? 0 : std::min(page, rx.size() - first + 1);
        const bool more = first + n <= rx.size();
        Message m = reply(r, more ? 0x8112 : 1);
        m.list(uint8_t(n));
        const size_t entries = m.size();
        m.zeros(20 * n);
        for (size_t i = 0; i < n; ++i) {
            const size_t e = entries + 20 * i;
            m.set16(e, uint16_t(first + i));
            m.set16(e + 2, 0);
            m.pad_to(2);
            m.set16(e + 4, uint16_t(m.size()));
            format_record(m);
            m.set16(e + 10, uint16_t(m.size()));
            m.text(rx[first + i - 1]);
            m.b[e + 12] = 1; // one interface present
            m.b[e + 13] = 1;
        }
        return m.finish();
    }

    std::vector<uint8_t> tx_labels(const Request &r) const
    {
        std::vector<uint16_t> wanted;
        for (uint16_t id : r.ids())
            if (labels.count(id))
                wanted.push_back(id);
        std::sort(wanted.begin(), wanted.end());
        const size_t n = std::min(page, wanted.size());
        Message m = reply(r, n < wanted.size() ? 0x8112 : 1);
        m.list(uint8_t(n));
        const size_t entries = m.size();
        m.zeros(6 * n);
        for (size_t i = 0; i < n; ++i) {
            const Label &l = labels.at(wanted[i]);
            const size_t e = entries + 6 * i;
            m.set16(e, wanted[i]);
            m.set16(e + 2, l.channel);
            m.set16(e + 4, uint16_t(m.size()));
            m.text(l.name);
        }
        return m.finish();
    }

    std::vector<uint8_t> label_set(const Request &r)
    {
        const uint8_t *p = r.bytes.data();
        const uint16_t label = get16(p, 12);
        const uint16_t channel = get16(p, 14);
        const uint16_t offset = get16(p, 16);
        uint16_t assigned = label;
        if (offset == 0) {
            labels.erase(label);
        } else {
            std::string text;
            for (size_t i = offset; i < r.bytes.size() && r.bytes[i]; ++i)
                text.push_back(char(r.bytes[i]));
            if (assigned == 0)
                for (uint16_t id = 1; id <= label_count && !assigned; ++id)
                    if (!labels.count(id))
                        assigned = id;
            // A label names one channel only: set elsewhere, it moves.
            for (auto it = labels.begin(); it != labels.end();)
                it = it->first != assigned && same_text(it->second.name, text) ? labels.erase(it) : std::next(it);
            labels[assigned] = {channel, text};
        }
        return reply(r).list(1, 1).be16(label).be16(assigned).finish();
    }

private:
    static bool same_text(const std::string &a, const std::string &b)
    {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
               });
    }

    aud_socket_t sock_ = AUD_SOCKET_INVALID;
    aud_socket_t other_ = AUD_SOCKET_INVALID;
};

} // namespace arcp_test
