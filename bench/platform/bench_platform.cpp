// Cost of one event-loop pass with 32 watched sockets and 100 armed timers.
#include <chrono>
#include <cstdio>
#include <vector>

#include "netaudio/platform/aud_runloop.h"

namespace {

// Each socket is bound to a loopback port the system picks. Its address is kept in addresses so
// the sender can reach it by index.
constexpr int kSockets = 32;
constexpr int kTimers = 100;

struct Counters {
    long reads = 0;
    long timer_fires = 0;
};

// The loop reads until recv stops returning AUD_SUCCESS. Because the socket is non-blocking, that
// happens once it is empty. reads counts datagrams, not bytes.
void on_readable(aud_socket_t s, aud_watch_kind_t, void *user)
{
    char buf[64];
    size_t n = 0;
    while (aud_socket_recv(s, buf, sizeof(buf), &n) == AUD_SUCCESS)
        ++static_cast<Counters *>(user)->reads;
}

void on_timer(aud_timer_t *, void *user)
{
    ++static_cast<Counters *>(user)->timer_fires;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main()
{
    aud_runloop_t *loop = nullptr;
    if (aud_runloop_new(nullptr, &loop) != AUD_SUCCESS)
        return 1;
    Counters counters;
    std::vector<aud_socket_t> sockets(kSockets, AUD_SOCKET_INVALID);
    std::vector<aud_sockaddr_t> addresses(kSockets);
    for (int i = 0; i < kSockets; ++i) {
        aud_sockaddr_t a{};
        // Port 0 lets the system choose a free port; aud_socket_get_local_address reads back the
        // one it chose.
        aud_sockaddr_from_text(&a, "127.0.0.1", 0);
        if (aud_socket_udp_new(&sockets[i]) != AUD_SUCCESS || aud_socket_bind(sockets[i], &a) != AUD_SUCCESS ||
            aud_socket_get_local_address(sockets[i], &addresses[i]) != AUD_SUCCESS ||
            aud_socket_set_nonblocking(sockets[i], true) != AUD_SUCCESS ||
            aud_runloop_watch(loop, sockets[i], AUD_WATCH_READ, on_readable, &counters, AUD_WATCH_ADD) != AUD_SUCCESS) {
            fprintf(stderr, "socket set-up failed\n");
            return 1;
        }
    }
    // 100 recurring timers, due from one hour on: armed, never due in the run.
    std::vector<aud_timer_t *> timers(kTimers);
    for (int i = 0; i < kTimers; ++i) {
        aud_timer_new(loop, on_timer, &counters, &timers[i]);
        // The intervals differ per timer, from 3600 s for i = 0 to 3699 s for i = 99, so the
        // timers have distinct due times.
        const aud_utime_t interval{3600 + i, 0};
        aud_timer_set_recurring(timers[i], nullptr, &interval);
    }
    // A zero timeout makes each pass poll and return at once, so a pass measures only the loop's
    // own work.
    const aud_utime_t no_wait{0, 0};

    printf("event loop pass, %d watched sockets, %d armed timers\n", kSockets, kTimers);
    for (int round = 0; round < 3; ++round) {
        const int passes = 200000;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < passes; ++i)
            aud_runloop_process_once(loop, &no_wait);
        const double s = seconds_since(start);
        // Seconds per pass are scaled to microseconds: 0.4 s over 200000 passes prints 2.000 us.
        printf("  nothing ready:          %8.3f us per pass (%d passes)\n", s / passes * 1e6, passes);
    }

    aud_socket_t sender = AUD_SOCKET_INVALID;
    aud_socket_udp_new(&sender);
    {
        const int passes = 100000;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < passes; ++i) {
            // i % kSockets walks the 32 sockets in turn, so pass 33 targets socket 1 again. The
            // one-byte datagram is read in the same pass only if it has arrived by then, and the
            // printed read count shows how many were.
            aud_socket_send_to(sender, "x", 1, &addresses[i % kSockets], nullptr);
            aud_runloop_process_once(loop, &no_wait);
        }
        const double s = seconds_since(start);
        printf("  one datagram per pass:  %8.3f us per pass incl. send and receive (%d passes, %ld read)\n",
               s / passes * 1e6, passes, counters.reads);
    }

    // Re-arming one of the timers every pass: the cost of keeping the order.
    {
        const int passes = 200000;
        // 1800 s is shorter than any original interval, so a re-armed timer moves to the front of
        // the due order but still cannot fire during the run.
        const aud_utime_t interval{1800, 0};
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < passes; ++i) {
            // i % kTimers re-arms the 100 timers in turn.
            aud_timer_set_recurring(timers[i % kTimers], nullptr, &interval);
            aud_runloop_process_once(loop, &no_wait);
        }
        const double s = seconds_since(start);
        printf("  one timer re-armed:     %8.3f us per pass (%d passes)\n", s / passes * 1e6, passes);
    }

    aud_select_waiter_t *waiter = nullptr;
    aud_select_waiter_new(loop, &waiter);
    {
        const int passes = 200000;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < passes; ++i)
            aud_select_waiter_wait(waiter, &no_wait);
        const double s = seconds_since(start);
        printf("  select waiter, idle:    %8.3f us per pass (%d passes)\n", s / passes * 1e6, passes);
    }
    aud_select_waiter_release(waiter);
    aud_socket_close(&sender);
    for (auto *t : timers)
        aud_timer_release(t);
    for (auto &s : sockets)
        aud_socket_close(&s);
    aud_runloop_release(loop);
    // No timer is due during the run, so exit status 1 means a timer fired.
    return counters.timer_fires == 0 ? 0 : 1;
}
