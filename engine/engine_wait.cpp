// The engine thread's only wait: it sleeps until the next due timer or until
// another thread hands it work through engine_wake().
#include "engine/engine_internal.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {
std::atomic<int> g_wake_fd{-1};
}

bool engine_wait_init()
{
    if (g_wake_fd.load() >= 0)
        return true;
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
        return false;
    int expected = -1;
    if (!g_wake_fd.compare_exchange_strong(expected, fd))
        (void)close(fd);
    return true;
}

void engine_wake()
{
    const int fd = g_wake_fd.load();
    if (fd < 0)
        return;
    const uint64_t one = 1;
    // A full counter already guarantees a wake-up, so a failed write is harmless.
    (void)!write(fd, &one, sizeof one);
}

void engine_wait(uint64_t timeout_us)
{
    const int fd = g_wake_fd.load();
    if (fd < 0)
        return;
    pollfd p{fd, POLLIN, 0};
    // Round up so a wait never ends just before the timer it waits for.
    const int timeout_ms = int((timeout_us + 999) / 1000);
    const int n = poll(&p, 1, timeout_ms);
    if (n > 0 && (p.revents & POLLIN)) {
        uint64_t drained;
        (void)!read(fd, &drained, sizeof drained);
    }
}
