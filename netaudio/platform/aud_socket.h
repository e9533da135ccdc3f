// IPv4 socket addresses and thin UDP socket wrappers that return platform
// error codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

#include "netaudio/platform/aud_error.h"
#include "netaudio/platform/aud_time.h"

using aud_socket_t = int;
inline constexpr aud_socket_t AUD_SOCKET_INVALID = -1;

// An IPv4 address and port; len is sizeof(sockaddr_in) (16) when set, 0 when
// empty.
struct aud_sockaddr_t {
    uint8_t len;
    sockaddr_in in;
};

// Room for "255.255.255.255:65535 (len=255)" and the terminator.
inline constexpr size_t AUD_SOCKADDR_TEXT_SIZE = 40;

// From a dotted quad and a port in host order; any other text gives
// INVALIDPARAMETER ("255.255.255.255" is the broadcast address).
aud_error_t aud_sockaddr_from_text(aud_sockaddr_t *addr, const char *dotted_quad, uint16_t port);
// From an IPv4 address and port, both in host order.
aud_error_t aud_sockaddr_from_ipv4(aud_sockaddr_t *addr, uint32_t ipv4, uint16_t port);
// The any-address with a port.
aud_error_t aud_sockaddr_any(aud_sockaddr_t *addr, uint16_t port);
// From a system address: family 0 gives INVALIDPARAMETER, other non-IPv4
// families NOTSUPPORTED.
aud_error_t aud_sockaddr_from_system(aud_sockaddr_t *addr, const sockaddr *sa, socklen_t sa_len);
// Host-order address and port of a set address (0 when unset).
uint32_t aud_sockaddr_ipv4(const aud_sockaddr_t *addr);
uint16_t aud_sockaddr_port(const aud_sockaddr_t *addr);
bool aud_sockaddr_is_multicast(const aud_sockaddr_t *addr);
bool aud_sockaddr_equal(const aud_sockaddr_t *a, const aud_sockaddr_t *b);
// "a.b.c.d:port (len=16)"; returns buf.
char *aud_sockaddr_to_text(const aud_sockaddr_t *addr, char *buf, size_t size);
// "[a.b.c.d:port,a.b.c.d:port]" ("[]" for none); returns buf, cut to size.
char *aud_sockaddr_list_to_text(const aud_sockaddr_t *addrs, size_t count, char *buf, size_t size);

// Creates an IPv4 UDP socket into *s, which must hold AUD_SOCKET_INVALID.
aud_error_t aud_socket_udp_new(aud_socket_t *s);
// Creates a UDP socket connected to addr; reads on it report CONNREFUSED or
// CONNRESET when the peer's port is closed. On failure nothing stays open.
aud_error_t aud_socket_udp_connect_new(aud_socket_t *s, const aud_sockaddr_t *addr);
// Closes *s and sets it invalid; an invalid handle is a no-op.
aud_error_t aud_socket_close(aud_socket_t *s);

aud_error_t aud_socket_bind(aud_socket_t s, const aud_sockaddr_t *addr);
aud_error_t aud_socket_get_local_address(aud_socket_t s, aud_sockaddr_t *addr);
aud_error_t aud_socket_set_nonblocking(aud_socket_t s, bool nonblocking);
aud_error_t aud_socket_set_reuse_address(aud_socket_t s);
// Port reuse would spread unicast datagrams over the sockets sharing a port;
// callers rely on it being absent: always NOTSUPPORTED.
aud_error_t aud_socket_set_reuse_port(aud_socket_t s);
// Enables the destination address and arrival interface on received datagrams.
aud_error_t aud_socket_set_recv_destination(aud_socket_t s, bool enable);
aud_error_t aud_socket_set_multicast_loopback(aud_socket_t s, bool enable);
// Multicast sends leave by interface ifindex; 0 restores the default route.
aud_error_t aud_socket_set_multicast_interface(aud_socket_t s, uint32_t ifindex);
// group must be multicast (INVALIDPARAMETER otherwise); ifindex 0 lets the
// system choose, which callers should avoid.
aud_error_t aud_socket_join_multicast(aud_socket_t s, const aud_sockaddr_t *group, uint32_t ifindex);
aud_error_t aud_socket_leave_multicast(aud_socket_t s, const aud_sockaddr_t *group, uint32_t ifindex);

// Sends len bytes; *sent (optional) gets the bytes transmitted.
aud_error_t aud_socket_send(aud_socket_t s, const void *data, size_t len, size_t *sent);
aud_error_t aud_socket_send_to(aud_socket_t s, const void *data, size_t len,
                               const aud_sockaddr_t *to, size_t *sent);
// Receives one datagram. A would-block read gives TIMEDOUT; a datagram larger
// than size gives MSGSIZE with the first size bytes stored.
aud_error_t aud_socket_recv(aud_socket_t s, void *buf, size_t size, size_t *received);
aud_error_t aud_socket_recv_from(aud_socket_t s, void *buf, size_t size, size_t *received,
                                 aud_sockaddr_t *from);

// Where a received datagram came from and arrived; each part has a flag.
struct aud_recv_info_t {
    bool has_from;
    bool has_to;
    bool has_ifindex;
    aud_sockaddr_t from;
    aud_sockaddr_t to; // destination address with the socket's own port
    uint32_t ifindex;
};
aud_error_t aud_socket_recv_with_destination(aud_socket_t s, void *buf, size_t size,
                                             size_t *received, aud_recv_info_t *info);

// Waits until s is readable: TIMEDOUT when limit passes first.
aud_error_t aud_socket_wait_readable(aud_socket_t s, const aud_utime_t *limit);

// Resolves host and service for IPv4/UDP into at most max addresses.
aud_error_t aud_resolve(const char *host, const char *service, aud_sockaddr_t *out, size_t max,
                        size_t *count);
