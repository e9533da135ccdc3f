// Socket addresses and the UDP wrappers on loopback, including bad input.
#include <cstring>
#include <gtest/gtest.h>
#include <net/if.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "netaudio/platform/aud_socket.h"

namespace {

// Owns one UDP socket for a test. Creation is checked with EXPECT, so a failure is recorded but
// the test goes on, and the destructor closes the handle even when an ASSERT returns early.
struct Sock {
    aud_socket_t s = AUD_SOCKET_INVALID;
    Sock() { EXPECT_EQ(aud_socket_udp_new(&s), AUD_SUCCESS); }
    ~Sock() { aud_socket_close(&s); }
};

// Port 0 is what bind_loopback passes, so that the system picks a free port on bind.
aud_sockaddr_t loopback(uint16_t port)
{
    aud_sockaddr_t a{};
    EXPECT_EQ(aud_sockaddr_from_text(&a, "127.0.0.1", port), AUD_SUCCESS);
    return a;
}

// Binds s to 127.0.0.1 on a free port and returns the address.
aud_sockaddr_t bind_loopback(aud_socket_t s)
{
    aud_sockaddr_t a = loopback(0);
    EXPECT_EQ(aud_socket_bind(s, &a), AUD_SUCCESS);
    // The address is read back after binding because the port chosen for port 0 is only known from
    // the socket.
    EXPECT_EQ(aud_socket_get_local_address(s, &a), AUD_SUCCESS);
    return a;
}

TEST(AudSockaddrTest, ConstructorsAndText)
{
    struct Case {
        const char *text;
        aud_error_t rc;
        uint32_t ipv4;
    } cases[] = {
        {"192.168.1.20", AUD_SUCCESS, 0xC0A80114},
        {"255.255.255.255", AUD_SUCCESS, 0xFFFFFFFF},
        {"0.0.0.0", AUD_SUCCESS, 0},
        {"1.2.3", AUD_ERR_INVALIDPARAMETER, 0},
        {"256.1.1.1", AUD_ERR_INVALIDPARAMETER, 0},
        {"localhost", AUD_ERR_INVALIDPARAMETER, 0},
        {"", AUD_ERR_INVALIDPARAMETER, 0},
    };
    // The rejected rows cover too few parts, a part above 255, a host name and empty text. The
    // address is only inspected when parsing succeeds.
    for (const auto &c : cases) {
        aud_sockaddr_t a{};
        EXPECT_EQ(aud_sockaddr_from_text(&a, c.text, 80), c.rc) << c.text;
        if (c.rc == AUD_SUCCESS) {
            // 16 is sizeof(sockaddr_in), the size of the IPv4 system address.
            EXPECT_EQ(a.len, 16);
            EXPECT_EQ(aud_sockaddr_ipv4(&a), c.ipv4);
            EXPECT_EQ(aud_sockaddr_port(&a), 80);
        }
    }
    aud_sockaddr_t a{}, b{};
    aud_sockaddr_from_ipv4(&a, 0xE00000E8, 8705);
    EXPECT_TRUE(aud_sockaddr_is_multicast(&a));
    char text[AUD_SOCKADDR_TEXT_SIZE];
    // The text form carries the port and the stored length.
    EXPECT_STREQ(aud_sockaddr_to_text(&a, text, sizeof(text)), "224.0.0.232:8705 (len=16)");
    aud_sockaddr_from_ipv4(&b, 0xEFFFFFFF, 1);
    EXPECT_TRUE(aud_sockaddr_is_multicast(&b));
    aud_sockaddr_from_ipv4(&b, 0xF0000000, 1);
    EXPECT_FALSE(aud_sockaddr_is_multicast(&b));
    aud_sockaddr_any(&b, 9);
    EXPECT_EQ(aud_sockaddr_ipv4(&b), 0u);

    // The list text drops the length suffix and separates the entries with a comma. An empty list
    // prints as a bare pair of brackets.
    const aud_sockaddr_t list[] = {loopback(8900), a};
    char list_text[80];
    EXPECT_STREQ(aud_sockaddr_list_to_text(list, 2, list_text, sizeof(list_text)),
                 "[127.0.0.1:8900,224.0.0.232:8705]");
    EXPECT_STREQ(aud_sockaddr_list_to_text(list, 0, list_text, sizeof(list_text)), "[]");

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    // An IPv6 system address is refused as unsupported. The zero-initialised sockaddr_in has
    // family 0 and gets a different code, invalid parameter.
    EXPECT_EQ(aud_sockaddr_from_system(&a, reinterpret_cast<sockaddr *>(&v6), sizeof(v6)), AUD_ERR_NOTSUPPORTED);
    sockaddr_in zero{};
    EXPECT_EQ(aud_sockaddr_from_system(&a, reinterpret_cast<sockaddr *>(&zero), sizeof(zero)), AUD_ERR_INVALIDPARAMETER);
}

TEST(AudSocketTest, DestinationAndArrivalIndexOnLoopback)
{
    Sock rx, tx;
    const aud_sockaddr_t rx_addr = bind_loopback(rx.s);
    // tx is bound as well, so the sender address that rx reports can be compared exactly.
    const aud_sockaddr_t tx_addr = bind_loopback(tx.s);
    // Destination reception must be switched on before the datagram arrives for the destination
    // and interface to be reported.
    ASSERT_EQ(aud_socket_set_recv_destination(rx.s, true), AUD_SUCCESS);
    ASSERT_EQ(aud_socket_send_to(tx.s, "hello", 5, &rx_addr, nullptr), AUD_SUCCESS);
    // The five second limit keeps a lost datagram from hanging the test.
    const aud_utime_t limit{5, 0};
    ASSERT_EQ(aud_socket_wait_readable(rx.s, &limit), AUD_SUCCESS);

    char buf[64];
    size_t n = 0;
    aud_recv_info_t info{};
    ASSERT_EQ(aud_socket_recv_with_destination(rx.s, buf, sizeof(buf), &n, &info), AUD_SUCCESS);
    EXPECT_EQ(std::string(buf, n), "hello");
    ASSERT_TRUE(info.has_from && info.has_to && info.has_ifindex);
    EXPECT_TRUE(aud_sockaddr_equal(&info.from, &tx_addr));
    EXPECT_TRUE(aud_sockaddr_equal(&info.to, &rx_addr)); // with the socket's own port
    // The reported arrival interface must be the loopback interface's index.
    EXPECT_EQ(info.ifindex, if_nametoindex("lo"));

    // Without destination reception the parts are marked absent.
    ASSERT_EQ(aud_socket_set_recv_destination(rx.s, false), AUD_SUCCESS);
    // The same rx socket is reused with the option off. The sender is still reported, so has_from
    // stays set.
    ASSERT_EQ(aud_socket_send_to(tx.s, "again", 5, &rx_addr, nullptr), AUD_SUCCESS);
    ASSERT_EQ(aud_socket_wait_readable(rx.s, &limit), AUD_SUCCESS);
    ASSERT_EQ(aud_socket_recv_with_destination(rx.s, buf, sizeof(buf), &n, &info), AUD_SUCCESS);
    EXPECT_TRUE(info.has_from);
    EXPECT_FALSE(info.has_to);
    EXPECT_FALSE(info.has_ifindex);
}

TEST(AudSocketTest, ConnectedSocketReportsAClosedPeerPort)
{
    aud_sockaddr_t closed{};
    {
        // Binding a probe socket and closing it again yields a loopback port that nothing listens
        // on.
        Sock probe;
        closed = bind_loopback(probe.s);
    } // the port is closed again
    aud_socket_t s = AUD_SOCKET_INVALID;
    // On Linux, an ICMP port-unreachable reply is reported as an error only to a connected UDP
    // socket, hence the connected socket.
    ASSERT_EQ(aud_socket_udp_connect_new(&s, &closed), AUD_SUCCESS);
    ASSERT_EQ(aud_socket_set_nonblocking(s, true), AUD_SUCCESS);
    ASSERT_EQ(aud_socket_send(s, "ping", 4, nullptr), AUD_SUCCESS);
    const aud_utime_t limit{5, 0};
    // The pending error makes the socket readable even though no datagram arrives.
    ASSERT_EQ(aud_socket_wait_readable(s, &limit), AUD_SUCCESS);
    char buf[16];
    size_t n = 0;
    const aud_error_t rc = aud_socket_recv(s, buf, sizeof(buf), &n);
    // Either code is accepted for the refused port.
    EXPECT_TRUE(rc == AUD_ERR_CONNREFUSED || rc == AUD_ERR_CONNRESET) << rc;
    // Nothing more to read: a non-blocking read says so with TIMEDOUT.
    EXPECT_EQ(aud_socket_recv(s, buf, sizeof(buf), &n), AUD_ERR_TIMEDOUT);
    aud_socket_close(&s);
    // Close resets the handle to invalid, so the second close succeeds and does nothing.
    EXPECT_EQ(s, AUD_SOCKET_INVALID);
    EXPECT_EQ(aud_socket_close(&s), AUD_SUCCESS); // closing an invalid handle
}

TEST(AudSocketTest, MulticastOnLoopback)
{
    Sock rx, tx;
    const unsigned lo = if_nametoindex("lo");
    aud_sockaddr_t group{};
    aud_sockaddr_from_text(&group, "239.255.77.77", 0);
    // Address reuse has to be set before the bind for it to apply to that bind.
    ASSERT_EQ(aud_socket_set_reuse_address(rx.s), AUD_SUCCESS);
    aud_sockaddr_t any{};
    aud_sockaddr_any(&any, 0);
    ASSERT_EQ(aud_socket_bind(rx.s, &any), AUD_SUCCESS);
    aud_sockaddr_t local{};
    ASSERT_EQ(aud_socket_get_local_address(rx.s, &local), AUD_SUCCESS);
    // The group address is rebuilt with rx's bound port, since the datagram must go to the group
    // on the port rx listens on.
    aud_sockaddr_from_text(&group, "239.255.77.77", aud_sockaddr_port(&local));
    ASSERT_EQ(aud_socket_set_recv_destination(rx.s, true), AUD_SUCCESS);
    ASSERT_EQ(aud_socket_join_multicast(rx.s, &group, lo), AUD_SUCCESS);
    ASSERT_EQ(aud_socket_set_multicast_interface(tx.s, lo), AUD_SUCCESS);
    // Multicast loopback must be on for the sending host to receive its own group datagrams.
    // Together with the interface choice above, this keeps the traffic on lo.
    ASSERT_EQ(aud_socket_set_multicast_loopback(tx.s, true), AUD_SUCCESS);
    ASSERT_EQ(aud_socket_send_to(tx.s, "mc", 2, &group, nullptr), AUD_SUCCESS);
    const aud_utime_t limit{5, 0};
    ASSERT_EQ(aud_socket_wait_readable(rx.s, &limit), AUD_SUCCESS);
    char buf[16];
    size_t n = 0;
    aud_recv_info_t info{};
    ASSERT_EQ(aud_socket_recv_with_destination(rx.s, buf, sizeof(buf), &n, &info), AUD_SUCCESS);
    ASSERT_TRUE(info.has_to);
    // The reported destination is the group, not the wildcard address rx is bound to.
    EXPECT_TRUE(aud_sockaddr_is_multicast(&info.to));
    EXPECT_EQ(info.ifindex, lo);
    EXPECT_EQ(aud_socket_leave_multicast(rx.s, &group, lo), AUD_SUCCESS);
}

TEST(AudSocketTest, BadInputGivesPlatformCodes)
{
    Sock good;
    const aud_sockaddr_t peer = bind_loopback(good.s);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    aud_socket_t closed = AUD_SOCKET_INVALID;
    ASSERT_EQ(aud_socket_udp_new(&closed), AUD_SUCCESS);
    // Keeping the number of a closed descriptor lets later calls meet a closed handle (BADF),
    // unlike -1, which the rows expect to be rejected as an invalid parameter.
    const aud_socket_t closed_number = closed;
    aud_socket_close(&closed);

    aud_sockaddr_t wrong_family = peer;
    wrong_family.in.sin_family = AF_INET6;
    aud_sockaddr_t no_family = peer;
    no_family.in.sin_family = 0;
    aud_sockaddr_t unset{};
    aud_sockaddr_t unicast_group = peer;
    // 70000 bytes exceeds 65507, the largest UDP payload over IPv4, so the send must fail with
    // MSGSIZE.
    std::vector<char> huge(70000, 'h');
    char buf[8];
    size_t n = 0;
    aud_recv_info_t info{};
    // A 1000 us limit lets the wait on a quiet socket time out at once.
    const aud_utime_t short_limit{0, 1000};

    // Every call runs in order while the array is initialised, and the results are only compared
    // afterwards. The pipe ends are valid descriptors that are not sockets. The held-handle row
    // expects udp_new to refuse a handle that is already open.
    struct Case {
        const char *what;
        aud_error_t got;
        aud_error_t expected;
    } cases[] = {
        {"send on -1", aud_socket_send_to(-1, "x", 1, &peer, &n), AUD_ERR_INVALIDPARAMETER},
        {"send on closed", aud_socket_send_to(closed_number, "x", 1, &peer, &n), AUD_ERR_BADF},
        {"send on pipe", aud_socket_send_to(pipe_fds[1], "x", 1, &peer, &n), AUD_ERR_NOTSOCK},
        {"recv on closed", aud_socket_recv(closed_number, buf, sizeof(buf), &n), AUD_ERR_BADF},
        {"recv on pipe", aud_socket_recv_from(pipe_fds[0], buf, sizeof(buf), &n, nullptr), AUD_ERR_NOTSOCK},
        {"recv dest on closed", aud_socket_recv_with_destination(closed_number, buf, sizeof(buf), &n, &info), AUD_ERR_BADF},
        {"recv null buffer", aud_socket_recv(good.s, nullptr, 8, &n), AUD_ERR_INVALIDPARAMETER},
        {"send wrong family", aud_socket_send_to(good.s, "x", 1, &wrong_family, &n), AUD_ERR_NOTSUPPORTED},
        {"send family 0", aud_socket_send_to(good.s, "x", 1, &no_family, &n), AUD_ERR_INVALIDPARAMETER},
        {"send unset address", aud_socket_send_to(good.s, "x", 1, &unset, &n), AUD_ERR_INVALIDPARAMETER},
        {"send null address", aud_socket_send_to(good.s, "x", 1, nullptr, &n), AUD_ERR_INVALIDPARAMETER},
        {"send oversize", aud_socket_send_to(good.s, huge.data(), huge.size(), &peer, &n), AUD_ERR_MSGSIZE},
        {"send unconnected", aud_socket_send(good.s, "x", 1, &n), AUD_ERR_DESTADDRREQ},
        {"bind wrong family", aud_socket_bind(good.s, &wrong_family), AUD_ERR_NOTSUPPORTED},
        {"bind closed", aud_socket_bind(closed_number, &peer), AUD_ERR_BADF},
        {"local address of pipe", aud_socket_get_local_address(pipe_fds[0], &unset), AUD_ERR_NOTSOCK},
        {"connect wrong family", aud_socket_udp_connect_new(&closed, &wrong_family), AUD_ERR_NOTSUPPORTED},
        {"new over a held handle", aud_socket_udp_new(&good.s), AUD_ERR_INVALIDPARAMETER},
        {"join unicast group", aud_socket_join_multicast(good.s, &unicast_group, 1), AUD_ERR_INVALIDPARAMETER},
        {"join on closed", aud_socket_join_multicast(closed_number, &unicast_group, 1), AUD_ERR_INVALIDPARAMETER},
        {"port reuse", aud_socket_set_reuse_port(good.s), AUD_ERR_NOTSUPPORTED},
        {"option on closed", aud_socket_set_recv_destination(closed_number, true), AUD_ERR_BADF},
        {"option on pipe", aud_socket_set_multicast_loopback(pipe_fds[0], true), AUD_ERR_NOTSOCK},
        {"nonblocking on -1", aud_socket_set_nonblocking(-1, true), AUD_ERR_INVALIDPARAMETER},
        {"wait on quiet socket", aud_socket_wait_readable(good.s, &short_limit), AUD_ERR_TIMEDOUT},
        {"wait on closed", aud_socket_wait_readable(closed_number, &short_limit), AUD_ERR_BADF},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.got, c.expected) << c.what;
    EXPECT_EQ(closed, AUD_SOCKET_INVALID); // a failed connect leaves nothing open
    // The pipe has no wrapper, so both of its ends are closed by hand. The sockets are closed by
    // their Sock destructors.
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

TEST(AudSocketTest, OversizeDatagramIsReportedNotSilentlyCut)
{
    Sock rx, tx;
    const aud_sockaddr_t rx_addr = bind_loopback(rx.s);
    // Ten bytes are sent into a four-byte buffer.
    ASSERT_EQ(aud_socket_send_to(tx.s, "0123456789", 10, &rx_addr, nullptr), AUD_SUCCESS);
    const aud_utime_t limit{5, 0};
    ASSERT_EQ(aud_socket_wait_readable(rx.s, &limit), AUD_SUCCESS);
    char buf[4];
    size_t n = 0;
    aud_sockaddr_t from{};
    // The receive reports MSGSIZE, yet it still fills the buffer with the first four bytes and
    // fills in the sender address.
    EXPECT_EQ(aud_socket_recv_from(rx.s, buf, sizeof(buf), &n, &from), AUD_ERR_MSGSIZE);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(std::string(buf, 4), "0123");
    EXPECT_EQ(from.len, 16);
}

TEST(AudSocketTest, ResolveNumericHostAndService)
{
    aud_sockaddr_t out[4];
    size_t count = 0;
    ASSERT_EQ(aud_resolve("127.0.0.1", "8900", out, 4, &count), AUD_SUCCESS);
    // Only one entry is required, since the count may be larger.
    ASSERT_GE(count, 1u);
    EXPECT_EQ(aud_sockaddr_ipv4(&out[0]), 0x7F000001u);
    EXPECT_EQ(aud_sockaddr_port(&out[0]), 8900);
    // An unknown service name gives NOTFOUND. Both host and service null, or an output capacity of
    // 0, give INVALIDPARAMETER.
    EXPECT_EQ(aud_resolve("127.0.0.1", "no-such-service-name", out, 4, &count), AUD_ERR_NOTFOUND);
    EXPECT_EQ(aud_resolve(nullptr, nullptr, out, 4, &count), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(aud_resolve("127.0.0.1", "1", out, 0, &count), AUD_ERR_INVALIDPARAMETER);
}

} // namespace
