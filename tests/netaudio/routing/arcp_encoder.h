// A small encoder of ARCP replies for the tests, written apart from the
// client's builder so that the two cannot share a misunderstanding.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace arcp_test {

struct Message {
    std::vector<uint8_t> b;

    // A header with length filled in by finish().
    Message(uint16_t opcode, uint16_t result, uint16_t seqnum = 0, uint16_t version = 0x2801)
    {
        be16(version);
        be16(0);
        be16(seqnum);
        be16(opcode);
        be16(result);
    }
    size_t size() const { return b.size(); }
    Message &u8(uint8_t v)
    {
        b.push_back(v);
        return *this;
    }
    Message &be16(uint16_t v)
    {
        b.push_back(uint8_t(v >> 8));
        b.push_back(uint8_t(v));
        return *this;
    }
    Message &be32(uint32_t v)
    {
        be16(uint16_t(v >> 16));
        return be16(uint16_t(v));
    }
    // Text with its NUL (or without when nul is false).
    Message &text(const std::string &s, bool nul = true)
    {
        b.insert(b.end(), s.begin(), s.end());
        if (nul)
            b.push_back(0);
        return *this;
    }
    Message &pad_to(size_t alignment)
    {
        while (b.size() % alignment)
            b.push_back(0);
        return *this;
    }
    Message &zeros(size_t n)
    {
        b.insert(b.end(), n, 0);
        return *this;
    }
    void set16(size_t pos, uint16_t v)
    {
        b[pos] = uint8_t(v >> 8);
        b[pos + 1] = uint8_t(v);
    }
    // Entry list head: capacity and count.
    Message &list(uint8_t count, uint8_t capacity = 0)
    {
        u8(capacity);
        return u8(count);
    }
    // Sets the header length to the bytes so far (or to a lie).
    std::vector<uint8_t> finish(int length = -1)
    {
        set16(2, uint16_t(length < 0 ? b.size() : size_t(length)));
        return b;
    }
};

inline uint16_t get16(const uint8_t *p, size_t pos)
{
    return uint16_t((p[pos] << 8) | p[pos + 1]);
}

} // namespace arcp_test
