// The simulator's own encoder for local-protocol messages: fields written at
// explicit offsets into a growing buffer. It shares nothing with the client's
// builders, so that a misreading on one side shows up as a failure.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace osim {

class Encoder {
public:
    explicit Encoder(size_t size = 10) : b_(size, 0) {}

    Encoder &le16(size_t off, uint16_t v)
    {
        grow(off + 2);
        b_[off] = static_cast<uint8_t>(v);
        b_[off + 1] = static_cast<uint8_t>(v >> 8);
        return *this;
    }
    Encoder &le32(size_t off, uint32_t v)
    {
        grow(off + 4);
        for (size_t i = 0; i < 4; i++)
            b_[off + i] = static_cast<uint8_t>(v >> (8 * i));
        return *this;
    }
    Encoder &be16(size_t off, uint16_t v)
    {
        grow(off + 2);
        b_[off] = static_cast<uint8_t>(v >> 8);
        b_[off + 1] = static_cast<uint8_t>(v);
        return *this;
    }
    Encoder &be32(size_t off, uint32_t v)
    {
        grow(off + 4);
        for (size_t i = 0; i < 4; i++)
            b_[off + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
        return *this;
    }
    Encoder &u8(size_t off, uint8_t v)
    {
        grow(off + 1);
        b_[off] = v;
        return *this;
    }
    Encoder &bytes(size_t off, const void *p, size_t n)
    {
        grow(off + n);
        if (n)
            std::memcpy(b_.data() + off, p, n);
        return *this;
    }
    // Text cut to field - 1 characters, NUL-padded to the field.
    Encoder &text_field(size_t off, const std::string &s, size_t field)
    {
        grow(off + field);
        std::memset(b_.data() + off, 0, field);
        std::memcpy(b_.data() + off, s.data(), s.size() < field ? s.size() : field - 1);
        return *this;
    }
    // Local-protocol header; the size is set by finish().
    Encoder &header(uint16_t version, uint16_t seqnum, uint16_t opcode, uint16_t status)
    {
        return le16(0, version).le16(4, seqnum).le16(6, opcode).le16(8, status);
    }
    Encoder &resize(size_t n)
    {
        b_.resize(n, 0);
        return *this;
    }
    // Writes the size field and hands out the bytes.
    std::vector<uint8_t> finish()
    {
        le16(2, static_cast<uint16_t>(b_.size()));
        return b_;
    }
    // The same for big-endian protocols (ARCP), whose size field is also at 2.
    std::vector<uint8_t> finish_be()
    {
        be16(2, static_cast<uint16_t>(b_.size()));
        return b_;
    }
    size_t size() const { return b_.size(); }

private:
    void grow(size_t n)
    {
        if (b_.size() < n)
            b_.resize(n, 0);
    }
    std::vector<uint8_t> b_;
};

} // namespace osim
