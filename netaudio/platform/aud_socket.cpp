/*
 * Wraps IPv4 UDP sockets and their addresses behind calls that return aud_error_t codes instead of
 * errno values. An aud_sockaddr_t stores a sockaddr_in in network byte order, plus a len that is
 * kAddrLen once set and 0 when empty. Every address is built by set_address, and check_address
 * validates it before any system call that takes a caller's address. All three receive calls share
 * receive(), which wraps recvmsg, retries on EINTR, and turns datagram truncation into
 * AUD_ERR_MSGSIZE. A handle starts as AUD_SOCKET_INVALID, is filled by a create call, is set up
 * and used, and aud_socket_close resets it to invalid.
 */
#include "netaudio/platform/aud_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// The len value of a set address; sizeof(sockaddr_in) is 16, which fits the uint8_t field.
constexpr uint8_t kAddrLen = sizeof(sockaddr_in);

// Entry check shared by the calls that take an address from the caller.
aud_error_t check_address(const aud_sockaddr_t *addr)
{
    if (!addr)
        return AUD_ERR_INVALIDPARAMETER;
    // Family is tested before len, so an address of another family gets NOTSUPPORTED rather than a
    // length error, and family 0 counts as an unset address.
    if (addr->in.sin_family == 0)
        return AUD_ERR_INVALIDPARAMETER;
    if (addr->in.sin_family != AF_INET)
        return AUD_ERR_NOTSUPPORTED;
    if (addr->len != kAddrLen)
        return AUD_ERR_INVALIDPARAMETER;
    return AUD_SUCCESS;
}

void set_address(aud_sockaddr_t *addr, uint32_t ipv4_host, uint16_t port)
{
    // Clearing the whole struct also zeroes sin_zero, so no leftover bytes reach bind, connect or
    // sendto.
    memset(addr, 0, sizeof(*addr));
    addr->len = kAddrLen;
    addr->in.sin_family = AF_INET;
    // Both inputs arrive in host order and are stored in network order; port 5004 is stored as
    // htons(5004).
    addr->in.sin_port = htons(port);
    addr->in.sin_addr.s_addr = htonl(ipv4_host);
}

aud_error_t set_int_option(aud_socket_t s, int level, int name, int value)
{
    if (s < 0)
        return AUD_ERR_INVALIDPARAMETER;
    if (setsockopt(s, level, name, &value, sizeof(value)) != 0)
        return aud_error_last_os();
    return AUD_SUCCESS;
}

aud_error_t membership(aud_socket_t s, int option, const aud_sockaddr_t *group, uint32_t ifindex)
{
    if (s < 0)
        return AUD_ERR_INVALIDPARAMETER;
    aud_error_t rc = check_address(group);
    if (rc != AUD_SUCCESS)
        return rc;
    if (!aud_sockaddr_is_multicast(group))
        return AUD_ERR_INVALIDPARAMETER;
    // ip_mreqn picks the interface by index; the local address stays INADDR_ANY, so only
    // imr_ifindex selects it, and 0 leaves the choice to the system.
    ip_mreqn req{};
    req.imr_multiaddr = group->in.sin_addr;
    req.imr_address.s_addr = htonl(INADDR_ANY);
    req.imr_ifindex = static_cast<int>(ifindex);
    if (setsockopt(s, IPPROTO_IP, option, &req, sizeof(req)) != 0)
        return aud_error_last_os();
    return AUD_SUCCESS;
}

// One datagram through recvmsg, with the truncation flag and optional control
// data; the common body of every receive call.
aud_error_t receive(aud_socket_t s, void *buf, size_t size, size_t *received, sockaddr_in *from,
                    socklen_t *from_len, void *control, size_t *control_len)
{
    // A null buffer is accepted only with size 0.
    if (s < 0 || (!buf && size > 0))
        return AUD_ERR_INVALIDPARAMETER;
    // Cleared first, so every failure path leaves *received at 0.
    if (received)
        *received = 0;
    iovec iov{buf, size};
    msghdr msg{};
    msg.msg_name = from;
    // The kernel writes the real sender length back into msg_namelen, and callers check it before
    // trusting from.
    msg.msg_namelen = from ? sizeof(*from) : 0;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    // control_len is in/out: capacity on entry, bytes of control data on return.
    msg.msg_controllen = control_len ? *control_len : 0;
    ssize_t n;
    // Retries reads cut short by a signal; any other error goes to aud_error_last_os.
    do {
        n = recvmsg(s, &msg, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return aud_error_last_os();
    if (received)
        *received = static_cast<size_t>(n);
    if (from_len)
        *from_len = msg.msg_namelen;
    if (control_len)
        *control_len = (msg.msg_flags & MSG_CTRUNC) ? 0 : msg.msg_controllen;
    // A truncated datagram is reported only after every output is filled, so callers can treat
    // MSGSIZE as a partial success.
    if (msg.msg_flags & MSG_TRUNC)
        return AUD_ERR_MSGSIZE;
    return AUD_SUCCESS;
}

} // namespace

aud_error_t aud_sockaddr_from_text(aud_sockaddr_t *addr, const char *dotted_quad, uint16_t port)
{
    if (!addr || !dotted_quad)
        return AUD_ERR_INVALIDPARAMETER;
    in_addr a{};
    // inet_pton returns 1 only for a complete dotted quad; 0 (bad text) and -1 both become
    // INVALIDPARAMETER.
    if (inet_pton(AF_INET, dotted_quad, &a) != 1)
        return AUD_ERR_INVALIDPARAMETER;
    // a is in network order, and set_address expects host order.
    set_address(addr, ntohl(a.s_addr), port);
    return AUD_SUCCESS;
}

aud_error_t aud_sockaddr_from_ipv4(aud_sockaddr_t *addr, uint32_t ipv4, uint16_t port)
{
    if (!addr)
        return AUD_ERR_INVALIDPARAMETER;
    set_address(addr, ipv4, port);
    return AUD_SUCCESS;
}

aud_error_t aud_sockaddr_any(aud_sockaddr_t *addr, uint16_t port)
{
    return aud_sockaddr_from_ipv4(addr, INADDR_ANY, port);
}

aud_error_t aud_sockaddr_from_system(aud_sockaddr_t *addr, const sockaddr *sa, socklen_t sa_len)
{
    // The family field must be present before sa_family can be read.
    if (!addr || !sa || sa_len < static_cast<socklen_t>(sizeof(sa_family_t)))
        return AUD_ERR_INVALIDPARAMETER;
    if (sa->sa_family == 0)
        return AUD_ERR_INVALIDPARAMETER;
    if (sa->sa_family != AF_INET)
        return AUD_ERR_NOTSUPPORTED;
    // The full length is checked only after the family, so a short non-IPv4 address still gets
    // NOTSUPPORTED.
    if (sa_len < static_cast<socklen_t>(sizeof(sockaddr_in)))
        return AUD_ERR_INVALIDPARAMETER;
    sockaddr_in in;
    // Copied into a local sockaddr_in rather than read through a cast pointer.
    memcpy(&in, sa, sizeof(in));
    set_address(addr, ntohl(in.sin_addr.s_addr), ntohs(in.sin_port));
    return AUD_SUCCESS;
}

uint32_t aud_sockaddr_ipv4(const aud_sockaddr_t *addr)
{
    // An unset address (len 0) reads as 0 even when its bytes hold something.
    return addr && addr->len ? ntohl(addr->in.sin_addr.s_addr) : 0;
}

uint16_t aud_sockaddr_port(const aud_sockaddr_t *addr)
{
    return addr && addr->len ? ntohs(addr->in.sin_port) : 0;
}

bool aud_sockaddr_is_multicast(const aud_sockaddr_t *addr)
{
    return addr && (aud_sockaddr_ipv4(addr) >> 28) == 0xE;
}

bool aud_sockaddr_equal(const aud_sockaddr_t *a, const aud_sockaddr_t *b)
{
    // Fields are compared one by one, so sin_zero and padding bytes never affect equality.
    return a && b && a->len == b->len && a->in.sin_family == b->in.sin_family &&
           a->in.sin_port == b->in.sin_port && a->in.sin_addr.s_addr == b->in.sin_addr.s_addr;
}

char *aud_sockaddr_to_text(const aud_sockaddr_t *addr, char *buf, size_t size)
{
    if (!buf || size == 0)
        return buf;
    if (!addr) {
        snprintf(buf, size, "(null)");
        return buf;
    }
    const uint32_t a = ntohl(addr->in.sin_addr.s_addr);
    // The fields are printed whatever len holds, and len is shown so an unset address can be
    // recognised.
    snprintf(buf, size, "%u.%u.%u.%u:%u (len=%u)", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF,
             a & 0xFF, static_cast<unsigned>(ntohs(addr->in.sin_port)),
             static_cast<unsigned>(addr->len));
    return buf;
}

char *aud_sockaddr_list_to_text(const aud_sockaddr_t *addrs, size_t count, char *buf, size_t size)
{
    if (!buf || size == 0)
        return buf;
    size_t used = 0;
    auto put = [&](const char *text) {
        const int n = snprintf(buf + used, size - used, "%s", text);
        if (n > 0)
            used += static_cast<size_t>(n) < size - used ? static_cast<size_t>(n) : size - used - 1;
    };
    buf[0] = '\0';
    put("[");
    for (size_t i = 0; addrs && i < count; ++i) {
        const uint32_t a = ntohl(addrs[i].in.sin_addr.s_addr);
        char entry[32];
        snprintf(entry, sizeof(entry), "%s%u.%u.%u.%u:%u", i ? "," : "", a >> 24, (a >> 16) & 0xFF,
                 (a >> 8) & 0xFF, a & 0xFF, static_cast<unsigned>(ntohs(addrs[i].in.sin_port)));
        put(entry);
    }
    put("]");
    return buf;
}

aud_error_t aud_socket_udp_new(aud_socket_t *s)
{
    // A handle that is not AUD_SOCKET_INVALID is refused, so an open descriptor is not
    // overwritten.
    if (!s || *s != AUD_SOCKET_INVALID)
        return AUD_ERR_INVALIDPARAMETER;
    // SOCK_CLOEXEC keeps the descriptor from passing to programs started with exec.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0)
        return aud_error_last_os();
    *s = fd;
    return AUD_SUCCESS;
}

aud_error_t aud_socket_udp_connect_new(aud_socket_t *s, const aud_sockaddr_t *addr)
{
    if (!s || *s != AUD_SOCKET_INVALID)
        return AUD_ERR_INVALIDPARAMETER;
    aud_error_t rc = check_address(addr);
    if (rc != AUD_SUCCESS)
        return rc;
    // The new socket is built in a local, so *s stays invalid unless connect succeeds; on failure
    // the local is closed.
    aud_socket_t fd = AUD_SOCKET_INVALID;
    rc = aud_socket_udp_new(&fd);
    if (rc != AUD_SUCCESS)
        return rc;
    // A connected UDP socket gets the peer's port-unreachable answers as
    // ECONNREFUSED on its next read; nothing more to enable here.
    if (connect(fd, reinterpret_cast<const sockaddr *>(&addr->in), sizeof(addr->in)) != 0) {
        rc = aud_error_last_os();
        aud_socket_close(&fd);
        return rc;
    }
    *s = fd;
    return AUD_SUCCESS;
}

aud_error_t aud_socket_close(aud_socket_t *s)
{
    // A null or already invalid handle succeeds, so closing twice is harmless.
    if (!s || *s < 0) {
        if (s)
            *s = AUD_SOCKET_INVALID;
        return AUD_SUCCESS;
    }
    // The handle is invalidated before close, so the caller never keeps a number that may already
    // be closed.
    const int fd = *s;
    *s = AUD_SOCKET_INVALID;
    // Linux releases the descriptor even when close reports EINTR; retrying
    // could close a descriptor another thread has just been given.
    if (close(fd) != 0 && errno != EINTR)
        return aud_error_last_os();
    return AUD_SUCCESS;
}

aud_error_t aud_socket_bind(aud_socket_t s, const aud_sockaddr_t *addr)
{
    if (s < 0)
        return AUD_ERR_INVALIDPARAMETER;
    aud_error_t rc = check_address(addr);
    if (rc != AUD_SUCCESS)
        return rc;
    if (bind(s, reinterpret_cast<const sockaddr *>(&addr->in), sizeof(addr->in)) != 0)
        return aud_error_last_os();
    return AUD_SUCCESS;
}

aud_error_t aud_socket_get_local_address(aud_socket_t s, aud_sockaddr_t *addr)
{
    if (s < 0 || !addr)
        return AUD_ERR_INVALIDPARAMETER;
    // sockaddr_storage fits any family; aud_sockaddr_from_system then rejects anything not IPv4.
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (getsockname(s, reinterpret_cast<sockaddr *>(&ss), &len) != 0)
        return aud_error_last_os();
    return aud_sockaddr_from_system(addr, reinterpret_cast<sockaddr *>(&ss), len);
}

aud_error_t aud_socket_set_nonblocking(aud_socket_t s, bool nonblocking)
{
    if (s < 0)
        return AUD_ERR_INVALIDPARAMETER;
    // The flags are read, changed and written back so other status flags stay as they were;
    // F_SETFL is skipped when O_NONBLOCK already matches.
    const int flags = fcntl(s, F_GETFL);
    if (flags < 0)
        return aud_error_last_os();
    const int wanted = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (wanted != flags && fcntl(s, F_SETFL, wanted) != 0)
        return aud_error_last_os();
    return AUD_SUCCESS;
}

aud_error_t aud_socket_set_reuse_address(aud_socket_t s)
{
    return set_int_option(s, SOL_SOCKET, SO_REUSEADDR, 1);
}

aud_error_t aud_socket_set_reuse_port(aud_socket_t s)
{
    // No system call is made; the handle is the only thing checked.
    return s < 0 ? AUD_ERR_INVALIDPARAMETER : AUD_ERR_NOTSUPPORTED;
}

aud_error_t aud_socket_set_recv_destination(aud_socket_t s, bool enable)
{
    // IP_PKTINFO produces the control messages that aud_socket_recv_with_destination parses.
    return set_int_option(s, IPPROTO_IP, IP_PKTINFO, enable ? 1 : 0);
}

aud_error_t aud_socket_set_multicast_loopback(aud_socket_t s, bool enable)
{
    return set_int_option(s, IPPROTO_IP, IP_MULTICAST_LOOP, enable ? 1 : 0);
}

aud_error_t aud_socket_set_multicast_interface(aud_socket_t s, uint32_t ifindex)
{
    if (s < 0)
        return AUD_ERR_INVALIDPARAMETER;
    ip_mreqn req{};
    // The interface is chosen by index alone; ifindex 0 with INADDR_ANY returns to the default
    // choice.
    req.imr_address.s_addr = htonl(INADDR_ANY);
    req.imr_ifindex = static_cast<int>(ifindex);
    if (setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof(req)) != 0)
        return aud_error_last_os();
    return AUD_SUCCESS;
}

aud_error_t aud_socket_join_multicast(aud_socket_t s, const aud_sockaddr_t *group, uint32_t ifindex)
{
    return membership(s, IP_ADD_MEMBERSHIP, group, ifindex);
}

aud_error_t aud_socket_leave_multicast(aud_socket_t s, const aud_sockaddr_t *group, uint32_t ifindex)
{
    return membership(s, IP_DROP_MEMBERSHIP, group, ifindex);
}

aud_error_t aud_socket_send(aud_socket_t s, const void *data, size_t len, size_t *sent)
{
    // Cleared before validation, so a rejected call reports 0 bytes sent.
    if (sent)
        *sent = 0;
    if (s < 0 || (!data && len > 0))
        return AUD_ERR_INVALIDPARAMETER;
    ssize_t n;
    do {
        // MSG_NOSIGNAL makes a send error come back as an error code instead of raising SIGPIPE.
        n = send(s, data, len, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return aud_error_last_os();
    if (sent)
        *sent = static_cast<size_t>(n);
    return AUD_SUCCESS;
}

aud_error_t aud_socket_send_to(aud_socket_t s, const void *data, size_t len,
                               const aud_sockaddr_t *to, size_t *sent)
{
    if (sent)
        *sent = 0;
    if (s < 0 || (!data && len > 0))
        return AUD_ERR_INVALIDPARAMETER;
    // The destination passes the same checks as bind and connect before sendto.
    aud_error_t rc = check_address(to);
    if (rc != AUD_SUCCESS)
        return rc;
    ssize_t n;
    do {
        n = sendto(s, data, len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&to->in),
                   sizeof(to->in));
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return aud_error_last_os();
    if (sent)
        *sent = static_cast<size_t>(n);
    return AUD_SUCCESS;
}

aud_error_t aud_socket_recv(aud_socket_t s, void *buf, size_t size, size_t *received)
{
    return receive(s, buf, size, received, nullptr, nullptr, nullptr, nullptr);
}

aud_error_t aud_socket_recv_from(aud_socket_t s, void *buf, size_t size, size_t *received,
                                 aud_sockaddr_t *from)
{
    sockaddr_in in{};
    socklen_t in_len = 0;
    // from starts cleared (len 0), so after a failure or a non-IPv4 sender it reads as unset.
    if (from)
        memset(from, 0, sizeof(*from));
    const aud_error_t rc = receive(s, buf, size, received, &in, &in_len, nullptr, nullptr);
    // The sender is filled in even for a truncated datagram, matching receive's partial success.
    if ((rc == AUD_SUCCESS || rc == AUD_ERR_MSGSIZE) && from && in_len >= sizeof(in) &&
        in.sin_family == AF_INET)
        set_address(from, ntohl(in.sin_addr.s_addr), ntohs(in.sin_port));
    return rc;
}

aud_error_t aud_socket_recv_with_destination(aud_socket_t s, void *buf, size_t size,
                                             size_t *received, aud_recv_info_t *info)
{
    if (info)
        memset(info, 0, sizeof(*info));
    sockaddr_in in{};
    socklen_t in_len = 0;
    // Room for one in_pktinfo message plus 64 spare bytes for any other control messages; alignas
    // meets the alignment the CMSG macros expect.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo)) + 64];
    size_t control_len = sizeof(control);
    const aud_error_t rc = receive(s, buf, size, received, &in, &in_len, control, &control_len);
    // On a real error, or when info is null, the datagram is consumed and nothing is parsed.
    if ((rc != AUD_SUCCESS && rc != AUD_ERR_MSGSIZE) || !info)
        return rc;
    if (in_len >= sizeof(in) && in.sin_family == AF_INET) {
        set_address(&info->from, ntohl(in.sin_addr.s_addr), ntohs(in.sin_port));
        info->has_from = true;
    }
    // A msghdr is rebuilt only so the CMSG macros can walk the returned control bytes.
    msghdr msg{};
    msg.msg_control = control;
    msg.msg_controllen = control_len;
    // control_len 0 (no control data, or data cut short) skips the walk.
    for (cmsghdr *c = control_len ? CMSG_FIRSTHDR(&msg) : nullptr; c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO ||
            c->cmsg_len < CMSG_LEN(sizeof(in_pktinfo)))
            continue;
        in_pktinfo pi;
        // Copied out because CMSG_DATA need not be aligned for in_pktinfo.
        memcpy(&pi, CMSG_DATA(c), sizeof(pi));
        aud_sockaddr_t local{};
        // in_pktinfo carries no port, so the socket's own bound port is read back with
        // getsockname; if that fails the port is 0.
        const uint16_t port = aud_socket_get_local_address(s, &local) == AUD_SUCCESS
                                  ? aud_sockaddr_port(&local)
                                  : 0;
        set_address(&info->to, ntohl(pi.ipi_addr.s_addr), port);
        info->has_to = true;
        // ipi_ifindex is the interface the datagram arrived on.
        info->ifindex = static_cast<uint32_t>(pi.ipi_ifindex);
        info->has_ifindex = true;
    }
    return rc;
}

aud_error_t aud_socket_wait_readable(aud_socket_t s, const aud_utime_t *limit)
{
    // A null limit is refused, so this call never waits without end.
    if (s < 0 || !limit || limit->secs < 0 || limit->usecs < 0)
        return AUD_ERR_INVALIDPARAMETER;
    pollfd p{s, POLLIN, 0};
    // usecs is carried into seconds: {1, 2500000} gives tv_sec 3 and tv_nsec 500000000.
    const timespec ts{limit->secs + limit->usecs / 1000000, (limit->usecs % 1000000) * 1000L};
    const int n = ppoll(&p, 1, &ts, nullptr);
    if (n < 0)
        return aud_error_last_os();
    if (n == 0)
        return AUD_ERR_TIMEDOUT;
    // POLLNVAL means the descriptor is not open. POLLERR or POLLHUP without it still count as
    // readable, so the next read reports the error.
    if (p.revents & POLLNVAL)
        return AUD_ERR_BADF;
    return AUD_SUCCESS;
}

aud_error_t aud_resolve(const char *host, const char *service, aud_sockaddr_t *out, size_t max,
                        size_t *count)
{
    if (count)
        *count = 0;
    // One of host or service may be null, as getaddrinfo allows, but not both.
    if ((!host && !service) || !out || max == 0 || !count)
        return AUD_ERR_INVALIDPARAMETER;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo *result = nullptr;
    const int eai = getaddrinfo(host, service, &hints, &result);
    if (eai != 0)
        return aud_error_from_resolver(eai);
    size_t n = 0;
    // Stops at max; an entry that fails conversion is skipped and not counted.
    for (addrinfo *ai = result; ai && n < max; ai = ai->ai_next) {
        if (aud_sockaddr_from_system(&out[n], ai->ai_addr, ai->ai_addrlen) == AUD_SUCCESS)
            ++n;
    }
    freeaddrinfo(result);
    *count = n;
    // NODATA when the lookup succeeded but no entry could be converted.
    return n ? AUD_SUCCESS : AUD_ERR_NODATA;
}
