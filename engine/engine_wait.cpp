// Wake-ups of the engine thread. The engine sleeps only in its event loop's
// wait; other threads that hand it work write to an eventfd that the loop
// watches, which ends the wait at once.
#include "engine/engine_internal.h"

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

std::atomic<int> g_wake_fd{-1};

void drain(aud_socket_t fd, aud_watch_kind_t, void *)
{
    uint64_t count;
    (void)!read(fd, &count, sizeof count);
}

}  // namespace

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

aud_error_t engine_wait_attach(aud_runloop_t *loop)
{
    if (!engine_wait_init())
        return aud_error_last_os();
    return aud_runloop_watch(loop, g_wake_fd.load(), AUD_WATCH_READ, drain, nullptr, AUD_WATCH_ADD);
}

void engine_wait_detach(aud_runloop_t *loop)
{
    (void)aud_runloop_watch(loop, g_wake_fd.load(), AUD_WATCH_READ, nullptr, nullptr,
                            AUD_WATCH_ADD);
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
