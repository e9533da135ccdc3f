/*
 * Moves the process into a new network namespace with unshare and then sets the up flag on the
 * loopback interface, using ioctls on a short-lived datagram socket. When unshare fails, the
 * process stays where it was. When a later step fails, it returns false with the process already
 * in the new namespace.
 */
#include "sim/netns.h"

#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

bool osim_enter_private_network(std::string *why)
{
    if (unshare(CLONE_NEWNET) != 0) {
        *why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        return false;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    // The flags are read first so that only IFF_UP is added and the rest are kept.
    bool ok = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    if (ok) {
        req.ifr_flags = short(req.ifr_flags | IFF_UP);
        ok = ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    }
    // errno is read before close can change it.
    if (!ok)
        *why = std::string("bringing lo up: ") + std::strerror(errno);
    close(fd);
    return ok;
}
