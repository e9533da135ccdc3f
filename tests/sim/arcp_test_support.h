// The tests' own ARCP encoder and reply reader, written apart from the
// simulator's, and an exchange over a real loopback socket while the test
// drives the simulator's event loop.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "netaudio/platform/aud_runloop.h"
#include "netaudio/platform/aud_socket.h"

namespace arcp_test {

using Bytes = std::vector<uint8_t>;

// A request: header, then whatever the test appends; done() sets the length.
class Request {
public:
    Request(uint16_t opcode, uint16_t seqnum = 7, uint16_t version = 0x2801)
    {
        u16(version).u16(0).u16(seqnum).u16(opcode).u16(0);
    }
    Request &u8(uint8_t v)
    {
        b_.push_back(v);
        return *this;
    }
    Request &u16(uint16_t v) { return u8(static_cast<uint8_t>(v >> 8)).u8(static_cast<uint8_t>(v)); }
    Request &text(const std::string &s)
    {
        b_.insert(b_.end(), s.begin(), s.end());
        return u8(0);
    }
    // A range list: capacity 0, then the pairs.
    Request &ranges(std::initializer_list<std::pair<uint16_t, uint16_t>> pairs)
    {
        u8(0).u8(static_cast<uint8_t>(pairs.size()));
        for (const auto &[from, to] : pairs)
            u16(from).u16(to);
        return *this;
    }
    size_t size() const { return b_.size(); }
    Bytes done() const
    {
        Bytes out = b_;
        out[2] = static_cast<uint8_t>(out.size() >> 8);
        out[3] = static_cast<uint8_t>(out.size());
        return out;
    }

private:
    Bytes b_;
};

// Checked reads of a reply (out-of-range reads throw, failing the test).
inline uint16_t be16(const Bytes &b, size_t off)
{
    return static_cast<uint16_t>(b.at(off) << 8 | b.at(off + 1));
}
inline uint32_t be32(const Bytes &b, size_t off)
{
    return uint32_t{be16(b, off)} << 16 | be16(b, off + 2);
}
inline std::string text_at(const Bytes &b, size_t off)
{
    std::string s;
    while (b.at(off) != 0)
        s.push_back(static_cast<char>(b.at(off++)));
    return s;
}
inline uint16_t result_of(const Bytes &b) { return be16(b, 8); }
inline uint8_t count_of(const Bytes &b) { return b.at(11); }

inline Bytes from_hex(const std::string &hex)
{
    Bytes out;
    std::string digits;
    for (char c : hex)
        if (c != ' ')
            digits.push_back(c);
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}
inline std::string to_hex(const Bytes &b)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) {
        s.push_back(digits[v >> 4]);
        s.push_back(digits[v & 15]);
    }
    return s;
}

// A client socket on 127.0.0.1 that talks to a port while the test runs the
// simulator's event loop.
class Client {
public:
    explicit Client(aud_runloop_t *loop) : loop_(loop)
    {
        aud_sockaddr_t at{};
        aud_sockaddr_from_ipv4(&at, 0x7f000001, 0);
        EXPECT_EQ(aud_socket_udp_new(&sock_), AUD_SUCCESS);
        EXPECT_EQ(aud_socket_set_nonblocking(sock_, true), AUD_SUCCESS);
        EXPECT_EQ(aud_socket_bind(sock_, &at), AUD_SUCCESS);
    }
    ~Client() { aud_socket_close(&sock_); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    void send(uint16_t port, const Bytes &data)
    {
        aud_sockaddr_t to{};
        aud_sockaddr_from_ipv4(&to, 0x7f000001, port);
        ASSERT_EQ(aud_socket_send_to(sock_, data.data(), data.size(), &to, nullptr), AUD_SUCCESS);
    }

    // Runs the loop until a datagram arrives, for at most limit.
    bool receive(Bytes *out, uint16_t *from_port = nullptr,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            uint8_t buf[2048];
            size_t got = 0;
            aud_sockaddr_t from{};
            if (aud_socket_recv_from(sock_, buf, sizeof buf, &got, &from) == AUD_SUCCESS) {
                out->assign(buf, buf + got);
                if (from_port)
                    *from_port = aud_sockaddr_port(&from);
                return true;
            }
            const aud_utime_t wait{0, 5000};
            (void)aud_runloop_process_once(loop_, &wait);
        }
        return false;
    }

    Bytes exchange(uint16_t port, const Bytes &request, uint16_t *from_port = nullptr)
    {
        send(port, request);
        Bytes reply;
        EXPECT_TRUE(receive(&reply, from_port)) << "no reply to " << to_hex(request);
        return reply;
    }

private:
    aud_runloop_t *loop_;
    aud_socket_t sock_ = AUD_SOCKET_INVALID;
};

} // namespace arcp_test
