// The tests' own small DNS encoder, written apart from the client's parser so
// that the two cannot share a misunderstanding: a byte builder with labels,
// compression pointers and records placed by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dns_test {

struct Builder {
    std::vector<uint8_t> bytes;

    size_t size() const { return bytes.size(); }
    void u8(uint8_t v) { bytes.push_back(v); }
    void u16(uint16_t v)
    {
        bytes.push_back(static_cast<uint8_t>(v >> 8));
        bytes.push_back(static_cast<uint8_t>(v));
    }
    void u32(uint32_t v)
    {
        u16(static_cast<uint16_t>(v >> 16));
        u16(static_cast<uint16_t>(v));
    }
    void header(uint16_t id, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar)
    {
        u16(id);
        u16(flags);
        u16(qd);
        u16(an);
        u16(ns);
        u16(ar);
    }
    // The labels of a dotted name ("a.b.c"), without the end.
    void labels(const std::string &dotted)
    {
        size_t start = 0;
        while (start < dotted.size()) {
            size_t dot = dotted.find('.', start);
            if (dot == std::string::npos)
                dot = dotted.size();
            u8(static_cast<uint8_t>(dot - start));
            for (size_t i = start; i < dot; ++i)
                u8(static_cast<uint8_t>(dotted[i]));
            start = dot + 1;
        }
    }
    // A whole uncompressed name; returns where it starts.
    size_t name(const std::string &dotted)
    {
        const size_t at = size();
        labels(dotted);
        u8(0);
        return at;
    }
    void pointer(size_t offset)
    {
        u8(static_cast<uint8_t>(0xC0 | (offset >> 8)));
        u8(static_cast<uint8_t>(offset & 0xff));
    }
    void question_tail(uint16_t type, uint16_t qclass)
    {
        u16(type);
        u16(qclass);
    }
    // Type, class, TTL and a length to fill in later (returns its offset).
    size_t record_head(uint16_t type, uint16_t rclass, uint32_t ttl)
    {
        u16(type);
        u16(rclass);
        u32(ttl);
        const size_t at = size();
        u16(0);
        return at;
    }
    void fill_length(size_t at)
    {
        const size_t len = size() - at - 2;
        bytes[at] = static_cast<uint8_t>(len >> 8);
        bytes[at + 1] = static_cast<uint8_t>(len);
    }
    void set_u16(size_t at, uint16_t v)
    {
        bytes[at] = static_cast<uint8_t>(v >> 8);
        bytes[at + 1] = static_cast<uint8_t>(v);
    }
};

inline constexpr uint16_t kResponse = 0x8180; // QR, RD, RA
inline constexpr uint16_t kTypeSrv = 33;
inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeTxt = 16;

// A reply to a query for qname with one SRV answer: the owner points at the
// question; with compress, the target shares the question's last two labels
// through a pointer.
inline std::vector<uint8_t> srv_reply(uint16_t id, const std::string &qname, const std::string &target_first,
                                      uint16_t port, bool compress, uint16_t flags = kResponse)
{
    Builder b;
    b.header(id, flags, 1, 1, 0, 0);
    const size_t q = b.name(qname);
    b.question_tail(kTypeSrv, 1);
    b.pointer(q);
    const size_t len = b.record_head(kTypeSrv, 1, 30);
    b.u16(0);
    b.u16(5);
    b.u16(port);
    if (compress) {
        // The last two labels of qname, found by walking its labels.
        std::vector<size_t> starts;
        size_t p = q;
        while (b.bytes[p] != 0) {
            starts.push_back(p);
            p += 1 + b.bytes[p];
        }
        b.labels(target_first);
        b.pointer(starts[starts.size() - 2]);
    } else {
        b.name(target_first);
    }
    b.fill_length(len);
    return b.bytes;
}

// A reply carrying only a header and the question (an error or an empty
// answer).
inline std::vector<uint8_t> bare_reply(uint16_t id, const std::string &qname, uint16_t flags)
{
    Builder b;
    b.header(id, flags, 1, 0, 0, 0);
    b.name(qname);
    b.question_tail(kTypeSrv, 1);
    return b.bytes;
}

} // namespace dns_test
