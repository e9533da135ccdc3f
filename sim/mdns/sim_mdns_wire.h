// The simulated network's own multicast DNS wire format: names, a small
// encoder with name compression, TXT entries and a name reader, shared by the
// simulated responder and the hostile peer. Nothing here comes from the
// client's parser, so a misreading on one side shows up as a failure.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "netaudio/platform/aud_bytes.h"

namespace ostrand::sim::mdns_wire {

// Port 5353 serves both as the peer's own port and as the test for legacy queries: a query from
// any other port is one.
inline constexpr uint16_t PORT = 5353;
// The group address in host order, used to join and as the destination of multicast answers.
inline constexpr uint32_t GROUP = 0xE00000FB;
inline constexpr uint16_t T_A = 1, T_PTR = 12, T_TXT = 16, T_SRV = 33, T_ANY = 255;
// The top bit of the class field; with it set, receivers replace any cached records of that name
// and type.
inline constexpr uint16_t FLUSH = 0x8000;
// The cap on every TTL in an answer to a legacy unicast query.
inline constexpr uint32_t LEGACY_TTL = 10;

using Labels = std::vector<std::string>;

// Lowercases ASCII letters only; other bytes pass through unchanged.
inline std::string lower(std::string s)
{
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Joins the lowercased labels from index from on, each followed by a NUL. {"Aster-01","local"}
// gives "aster-01\0local\0", and the NUL keeps {"a.b"} apart from {"a","b"}. Empty labels give an
// empty key.
inline std::string key_of(const Labels &labels, size_t from = 0)
{
    std::string k;
    for (size_t i = from; i < labels.size(); ++i) {
        k += lower(labels[i]);
        k.push_back('\0');
    }
    return k;
}

// A small DNS encoder with name compression, apart from the client's.
class Encoder {
public:
    // Writes the 12-byte header: id, flags and four zero counts (questions, answers, authority and
    // additional at offsets 4, 6, 8 and 10).
    Encoder(uint16_t id, uint16_t flags)
    {
        u16(id);
        u16(flags);
        for (int i = 0; i < 4; ++i)
            u16(0);
    }
    void u8(uint8_t v) { out_.push_back(v); }
    void u16(uint16_t v)
    {
        out_.push_back(static_cast<uint8_t>(v >> 8));
        out_.push_back(static_cast<uint8_t>(v));
    }
    void u32(uint32_t v)
    {
        u16(static_cast<uint16_t>(v >> 16));
        u16(static_cast<uint16_t>(v));
    }
    // For each suffix of the name, in turn, a suffix already written becomes a two-byte pointer
    // and ends the name. Otherwise its offset is remembered and its label written. After
    // "_netaudio-cmc._udp.local" at offset 12, the name
    // {"Aster-01","_netaudio-cmc","_udp","local"} is written as "Aster-01" plus pointer 0xC00C.
    // Matching goes by key_of, so a later name in other letter case points at the first spelling.
    void name(const Labels &labels)
    {
        for (size_t i = 0; i < labels.size(); ++i) {
            std::string k = key_of(labels, i);
            auto it = offsets_.find(k);
            if (it != offsets_.end()) {
                u16(static_cast<uint16_t>(0xC000 | it->second));
                return;
            }
            // A pointer holds only 14 bits of offset, so names written later than that are never
            // reused.
            if (out_.size() < 0x3FFF)
                offsets_[k] = static_cast<uint16_t>(out_.size());
            u8(static_cast<uint8_t>(labels[i].size()));
            out_.insert(out_.end(), labels[i].begin(), labels[i].end());
        }
        u8(0);
    }
    void question(const Labels &n, uint16_t type, uint16_t cls)
    {
        name(n);
        u16(type);
        u16(cls);
        // Offset 4 is the question count.
        bump(4);
    }
    // Starts a record; finish with end_record after writing its data.
    void begin_record(int section, const Labels &n, uint16_t type, uint16_t cls, uint32_t ttl)
    {
        name(n);
        u16(type);
        u16(cls);
        u32(ttl);
        // Remembers where the data length goes and writes a zero placeholder; end_record fills it
        // in, so each begin_record needs its end_record before the next record starts.
        rdlen_at_ = out_.size();
        u16(0);
        // Offsets 6, 8 and 10 are the answer, authority and additional counts for sections 0, 1
        // and 2.
        bump(6 + 2 * section);
    }
    void end_record()
    {
        // The data length is every byte written after the two length bytes.
        size_t len = out_.size() - rdlen_at_ - 2;
        out_[rdlen_at_] = static_cast<uint8_t>(len >> 8);
        out_[rdlen_at_ + 1] = static_cast<uint8_t>(len);
    }
    void raw(const std::vector<uint8_t> &b) { out_.insert(out_.end(), b.begin(), b.end()); }
    const std::vector<uint8_t> &bytes() const { return out_; }
    uint16_t count(int section) const { return static_cast<uint16_t>(out_[6 + 2 * section] << 8 | out_[7 + 2 * section]); }

private:
    // Reads the big-endian count, adds one and writes it back; a count of 65535 wraps to 0.
    void bump(size_t at)
    {
        uint16_t v = static_cast<uint16_t>(out_[at] << 8 | out_[at + 1]);
        ++v;
        out_[at] = static_cast<uint8_t>(v >> 8);
        out_[at + 1] = static_cast<uint8_t>(v);
    }
    std::vector<uint8_t> out_;
    std::map<std::string, uint16_t> offsets_;
    size_t rdlen_at_ = 0;
};

// Each entry becomes "key=value" behind a length byte, cut to 255 bytes: {"id","ab"} gives 5 then
// "id=ab". With no entries, a single zero byte (one empty string) is written instead, so the
// record never has empty data.
inline std::vector<uint8_t> txt_bytes(const std::vector<std::pair<std::string, std::string>> &txt)
{
    std::vector<uint8_t> out;
    for (const auto &[k, v] : txt) {
        std::string entry = k + "=" + v;
        if (entry.size() > 255)
            entry.resize(255);
        out.push_back(static_cast<uint8_t>(entry.size()));
        out.insert(out.end(), entry.begin(), entry.end());
    }
    if (out.empty())
        out.push_back(0);
    return out;
}

// Reads a (possibly compressed) name of a received query through the
// platform reader; false for anything malformed.
inline bool read_name(const aud_reader_t &whole, aud_reader_t &r, Labels &out)
{
    out.clear();
    aud_reader_t cur = r;
    bool jumped = false;
    int hops = 0;
    size_t total = 1;
    for (;;) {
        uint8_t len = 0;
        if (aud_reader_u8(&cur, &len) != AUD_SUCCESS)
            return false;
        if ((len & 0xC0) == 0xC0) {
            uint8_t low = 0;
            if (aud_reader_u8(&cur, &low) != AUD_SUCCESS || ++hops > 32)
                return false;
            if (!jumped)
                r = cur;
            jumped = true;
            size_t off = static_cast<size_t>(len & 0x3F) << 8 | low;
            aud_reader_t copy = whole;
            // The jump reads from off to the end of the whole message; the min keeps the length
            // from wrapping below zero when off lies past the end.
            if (aud_reader_range(&copy, off, aud_reader_remaining(&whole) - std::min(off, aud_reader_remaining(&whole)), &cur) != AUD_SUCCESS)
                return false;
            continue;
        }
        if (len & 0xC0)
            return false;
        if (len == 0)
            break;
        total += 1u + len;
        if (total > 255)
            return false;
        std::string label(len, '\0');
        if (aud_reader_bytes(&cur, label.data(), len) != AUD_SUCCESS)
            return false;
        out.push_back(std::move(label));
    }
    if (!jumped)
        r = cur;
    return true;
}


} // namespace ostrand::sim::mdns_wire
