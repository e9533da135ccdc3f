// A small encoder for local-protocol messages used by the tests: it writes
// fields at explicit offsets, independently of the client's builders, so a
// misreading shared by both sides is less likely.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace test_enc {

struct Msg {
    std::vector<uint8_t> b;

    explicit Msg(size_t size = 10) : b(size, 0) {}
    void grow(size_t n)
    {
        if (b.size() < n)
            b.resize(n, 0);
    }
    Msg &le16(size_t off, uint16_t v)
    {
        grow(off + 2);
        b[off] = v & 0xff;
        b[off + 1] = v >> 8;
        return *this;
    }
    Msg &le32(size_t off, uint32_t v)
    {
        grow(off + 4);
        for (int i = 0; i < 4; i++)
            b[off + i] = (v >> (8 * i)) & 0xff;
        return *this;
    }
    Msg &be16(size_t off, uint16_t v)
    {
        grow(off + 2);
        b[off] = v >> 8;
        b[off + 1] = v & 0xff;
        return *this;
    }
    Msg &u8(size_t off, uint8_t v)
    {
        grow(off + 1);
        b[off] = v;
        return *this;
    }
    Msg &bytes(size_t off, const void *p, size_t n)
    {
        grow(off + n);
        std::memcpy(b.data() + off, p, n);
        return *this;
    }
    // The text and zero padding up to field bytes (no NUL when it fills the field).
    Msg &text(size_t off, const std::string &s, size_t field)
    {
        grow(off + field);
        std::memset(b.data() + off, 0, field);
        std::memcpy(b.data() + off, s.data(), s.size() < field ? s.size() : field);
        return *this;
    }
    Msg &header(uint16_t version, uint16_t seqnum, uint16_t opcode, uint16_t status)
    {
        le16(0, version).le16(4, seqnum).le16(6, opcode).le16(8, status);
        return *this;
    }
    // Sets the size field to the current length (or to `size`).
    Msg &fix_size() { return le16(2, static_cast<uint16_t>(b.size())); }
    Msg &size_field(uint16_t size) { return le16(2, size); }
    Msg &resize(size_t n)
    {
        b.resize(n, 0);
        return *this;
    }
    // An embedded ConMon message (big-endian head) at off.
    Msg &conmon(size_t off, uint16_t type, uint16_t seq, const uint8_t dev[8], uint16_t pid, const char vendor[8],
                const std::vector<uint8_t> &body)
    {
        be16(off, type).be16(off + 2, static_cast<uint16_t>(24 + body.size())).be16(off + 4, seq).be16(off + 6, pid);
        bytes(off + 8, dev, 8).bytes(off + 16, vendor, 8);
        if (!body.empty())
            bytes(off + 24, body.data(), body.size());
        return *this;
    }
    const uint8_t *data() const { return b.data(); }
    size_t size() const { return b.size(); }
};

} // namespace test_enc
