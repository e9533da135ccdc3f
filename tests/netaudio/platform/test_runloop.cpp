// The event loop: watches, deferred calls, idle callbacks, timers, waiting
// and the select waiter.
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "netaudio/platform/aud_runloop.h"

namespace {

// Lets unique_ptr release the loop when the fixture is destroyed.
struct LoopDeleter {
    void operator()(aud_runloop_t *l) const { aud_runloop_release(l); }
};
using LoopPtr = std::unique_ptr<aud_runloop_t, LoopDeleter>;

LoopPtr make_loop()
{
    aud_runloop_t *loop = nullptr;
    EXPECT_EQ(aud_runloop_new(nullptr, &loop), AUD_SUCCESS);
    return LoopPtr(loop);
}

// A pipe whose read end is readable and write end writable.
struct ReadyPipe {
    // One byte is written and never read, so the read end stays readable in every pass, and the
    // write end, with room left, is writable too.
    int fds[2] = {-1, -1};
    ReadyPipe()
    {
        EXPECT_EQ(pipe(fds), 0);
        EXPECT_EQ(write(fds[1], "x", 1), 1);
    }
    ~ReadyPipe()
    {
        close(fds[0]);
        close(fds[1]);
    }
};

// calls records callback names in the order they ran; no_wait is a zero limit, so a pass runs
// whatever is ready without blocking.
struct Fixture : testing::Test {
    LoopPtr loop = make_loop();
    std::vector<std::string> calls;
    const aud_utime_t no_wait{0, 0};
};

// Drives on_watch: after recording name, it may remove the watch given by remove_fd and
// remove_kind, remove a second one as well, and then try to add the first again, storing that
// result in readd_result.
struct WatchCtx {
    Fixture *f;
    std::string name;
    aud_socket_t remove_fd = -1;
    aud_watch_kind_t remove_kind = AUD_WATCH_READ;
    aud_error_t readd_result = AUD_SUCCESS;
    bool readd = false;
    aud_socket_t also_remove_fd = -1;
    aud_watch_kind_t also_remove_kind = AUD_WATCH_READ;
};

void on_watch(aud_socket_t, aud_watch_kind_t, void *user)
{
    auto *ctx = static_cast<WatchCtx *>(user);
    ctx->f->calls.push_back(ctx->name);
    // A remove_fd left at -1 means the callback only records its name.
    if (ctx->remove_fd >= 0) {
        // Removing a watch from inside a callback must succeed.
        EXPECT_EQ(aud_runloop_watch(ctx->f->loop.get(), ctx->remove_fd, ctx->remove_kind, nullptr,
                                    nullptr, AUD_WATCH_REMOVE),
                  AUD_SUCCESS);
        if (ctx->also_remove_fd >= 0)
            aud_runloop_watch(ctx->f->loop.get(), ctx->also_remove_fd, ctx->also_remove_kind,
                              nullptr, nullptr, AUD_WATCH_REMOVE);
        if (ctx->readd)
            ctx->readd_result = aud_runloop_watch(ctx->f->loop.get(), ctx->remove_fd,
                                                  ctx->remove_kind, on_watch, ctx, AUD_WATCH_ADD);
    }
}

using AudRunloopTest = Fixture;

// The expectation relies on a-read being dispatched before b-read and a-write in this pass. Once
// a-read removes them, they are not called although they were ready, so the loop checks that each
// watch is still present before calling it.
TEST_F(AudRunloopTest, WatchRemovedDuringPassIsNotCalledAgain)
{
    ReadyPipe a, b;
    // A's read callback removes B's read watch and A's own write watch; both
    // are ready in this pass and must not run.
    WatchCtx a_read{this, "a-read", b.fds[0], AUD_WATCH_READ};
    a_read.also_remove_fd = a.fds[1];
    a_read.also_remove_kind = AUD_WATCH_WRITE;
    WatchCtx b_read{this, "b-read"};
    WatchCtx a_write{this, "a-write"};
    WatchCtx a_read_2{this, "a-read-2"};
    ASSERT_EQ(aud_runloop_watch(loop.get(), a.fds[0], AUD_WATCH_READ, on_watch, &a_read, AUD_WATCH_ADD), AUD_SUCCESS);
    ASSERT_EQ(aud_runloop_watch(loop.get(), b.fds[0], AUD_WATCH_READ, on_watch, &b_read, AUD_WATCH_ADD), AUD_SUCCESS);
    ASSERT_EQ(aud_runloop_watch(loop.get(), a.fds[1], AUD_WATCH_WRITE, on_watch, &a_write, AUD_WATCH_ADD), AUD_SUCCESS);
    ASSERT_EQ(aud_runloop_process_once(loop.get(), &no_wait), AUD_SUCCESS);
    EXPECT_EQ(calls, std::vector<std::string>{"a-read"});
    // Only a-read is left: one read watch and no write watch.
    EXPECT_EQ(aud_runloop_watch_count(loop.get(), AUD_WATCH_READ), 1u);
    EXPECT_EQ(aud_runloop_watch_count(loop.get(), AUD_WATCH_WRITE), 0u);

    // Replacing the callback takes effect at once.
    calls.clear();
    // Adding a watch for a descriptor and kind that already has one replaces the callback and
    // context instead of adding a second watch; the pipe is still readable, so the next pass calls
    // the new callback.
    ASSERT_EQ(aud_runloop_watch(loop.get(), a.fds[0], AUD_WATCH_READ, on_watch, &a_read_2, AUD_WATCH_ADD), AUD_SUCCESS);
    ASSERT_EQ(aud_runloop_process_once(loop.get(), &no_wait), AUD_SUCCESS);
    EXPECT_EQ(calls, std::vector<std::string>{"a-read-2"});
}

TEST_F(AudRunloopTest, WatchArgumentsAreChecked)
{
    ReadyPipe p;
    WatchCtx ctx{this, "x"};
    // The rows run in order on one pipe and build on each other. Kinds 3 and -1 are refused, as
    // are fd -1 and a number that is not open. Removing an absent watch gives NOTFOUND, while
    // adding with a null callback counts as a removal and succeeds even then. The last removal
    // succeeds only because the adds before it happened.
    struct Case {
        aud_socket_t fd;
        int kind;
        aud_watch_fn fn;
        aud_watch_mode_t mode;
        aud_error_t rc;
    } cases[] = {
        {p.fds[0], 3, on_watch, AUD_WATCH_ADD, AUD_ERR_INVALIDPARAMETER},
        {p.fds[0], -1, on_watch, AUD_WATCH_ADD, AUD_ERR_INVALIDPARAMETER},
        {-1, AUD_WATCH_READ, on_watch, AUD_WATCH_ADD, AUD_ERR_INVALIDPARAMETER},
        {999999, AUD_WATCH_READ, on_watch, AUD_WATCH_ADD, AUD_ERR_INVALIDPARAMETER}, // not open
        {p.fds[0], AUD_WATCH_READ, nullptr, AUD_WATCH_REMOVE, AUD_ERR_NOTFOUND},
        {p.fds[0], AUD_WATCH_READ, nullptr, AUD_WATCH_ADD, AUD_SUCCESS}, // null callback: remove, nothing to do
        {p.fds[0], AUD_WATCH_READ, on_watch, AUD_WATCH_ADD, AUD_SUCCESS},
        {p.fds[0], AUD_WATCH_READ, on_watch, AUD_WATCH_ADD, AUD_SUCCESS}, // replace
        {p.fds[0], AUD_WATCH_READ, nullptr, AUD_WATCH_REMOVE, AUD_SUCCESS},
    };
    for (const auto &c : cases)
        EXPECT_EQ(aud_runloop_watch(loop.get(), c.fd, static_cast<aud_watch_kind_t>(c.kind), c.fn,
                                    &ctx, c.mode),
                  c.rc)
            << c.fd << "/" << c.kind;
    // A null loop is refused.
    EXPECT_EQ(aud_runloop_watch(nullptr, p.fds[0], AUD_WATCH_READ, on_watch, &ctx, AUD_WATCH_ADD),
              AUD_ERR_INVALIDPARAMETER);
}

// A watch removed in its own callback cannot be added back in that pass: the add gives
// AUD_ERR_ALREADY and the watch stays gone.
TEST_F(AudRunloopTest, ReaddingARemovedWatchInTheSamePassIsRefused)
{
    ReadyPipe p;
    WatchCtx ctx{this, "self", p.fds[0], AUD_WATCH_READ};
    ctx.readd = true;
    ASSERT_EQ(aud_runloop_watch(loop.get(), p.fds[0], AUD_WATCH_READ, on_watch, &ctx, AUD_WATCH_ADD), AUD_SUCCESS);
    ASSERT_EQ(aud_runloop_process_once(loop.get(), &no_wait), AUD_SUCCESS);
    EXPECT_EQ(ctx.readd_result, AUD_ERR_ALREADY);
    EXPECT_EQ(aud_runloop_watch_count(loop.get(), AUD_WATCH_READ), 0u);
}

// 1025 descriptors numbered from 1100 up show that numbers above 1024 can be watched and that each
// kind holds at most 1024 watches.
TEST_F(AudRunloopTest, AnyDescriptorAndHighNumbersCanBeWatched)
{
    // Raise the soft limit so that more than 1024 descriptors fit.
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    // About 1100 + 1025 = 2125 descriptor numbers are needed, so a hard limit below 2200 skips the
    // test; the soft limit is raised to the hard one, capped at 4096.
    if (lim.rlim_max < 2200)
        GTEST_SKIP() << "descriptor limit " << lim.rlim_max << " too low";
    // Kept so the soft limit can be restored at the end.
    const rlimit saved = lim;
    lim.rlim_cur = lim.rlim_max < 4096 ? lim.rlim_max : 4096;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);

    const int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(efd, 0);
    std::vector<int> fds;
    for (int i = 0; i < 1025; ++i) {
        // F_DUPFD_CLOEXEC returns the lowest free number at or above 1100. All copies refer to the
        // one eventfd, so a single write makes every copy readable.
        fds.push_back(fcntl(efd, F_DUPFD_CLOEXEC, 1100));
        ASSERT_GE(fds.back(), 0);
    }
    WatchCtx ctx{this, "fd"};
    for (size_t i = 0; i < 1024; ++i)
        ASSERT_EQ(aud_runloop_watch(loop.get(), fds[i], AUD_WATCH_READ, on_watch, &ctx, AUD_WATCH_ADD), AUD_SUCCESS);
    // The 1025th of one kind is refused instead of silently never polled.
    EXPECT_EQ(aud_runloop_watch(loop.get(), fds[1024], AUD_WATCH_READ, on_watch, &ctx, AUD_WATCH_ADD), AUD_ERR_NOBUFS);
    // Limits are per kind, so the same descriptor is still accepted as a write watch.
    EXPECT_EQ(aud_runloop_watch(loop.get(), fds[1024], AUD_WATCH_WRITE, on_watch, &ctx, AUD_WATCH_ADD), AUD_SUCCESS);
    // Confirms that the copies really have high numbers.
    EXPECT_GE(fds[0], 1100);

    // An eventfd written from another thread wakes a long wait.
    std::thread waker([efd] {
        // The write comes 20 ms after the thread starts, while the main thread is blocked in
        // process_once with a 30 s limit; an eventfd counter is 8 bytes, hence uint64_t.
        const uint64_t one = 1;
        usleep(20000);
        (void)!write(efd, &one, sizeof(one));
    });
    calls.clear();
    const aud_utime_t long_wait{30, 0};
    // The write watch on fds[1024] is ready at once; remove it to wait on reads.
    aud_runloop_watch(loop.get(), fds[1024], AUD_WATCH_WRITE, nullptr, nullptr, AUD_WATCH_REMOVE);
    // Returns when the eventfd turns readable, long before the 30 s limit.
    ASSERT_EQ(aud_runloop_process_once(loop.get(), &long_wait), AUD_SUCCESS);
    waker.join();
    // All 1024 read watches fire in that one pass because they share the eventfd, and on_watch
    // never reads it.
    EXPECT_EQ(calls.size(), 1024u);
    for (int fd : fds)
        close(fd);
    close(efd);
    // Restores the original soft limit.
    setrlimit(RLIMIT_NOFILE, &saved);
}

// fired records timer ids in firing order.
struct TimerLog {
    std::vector<int> fired;
    aud_runloop_t *loop = nullptr;
    aud_error_t nested = AUD_SUCCESS;
};

struct TimerCtx {
    TimerLog *log;
    int id;
};

void on_timer(aud_timer_t *, void *user)
{
    auto *ctx = static_cast<TimerCtx *>(user);
    ctx->log->fired.push_back(ctx->id);
}

// Timers with the same due time fire in arming order, and arming a timer again moves it to the
// end: arming 3, 0, 4, 1, 2 and then 3 again gives 0, 4, 1, 2, 3. The call_at entry is due two
// seconds back with usecs cleared, so it goes first as id 9.
TEST_F(AudRunloopTest, EqualDueTimesFireInArmingOrder)
{
    TimerLog log;
    aud_utime_t due;
    aud_utime_get(&due);
    // Due one second ago, so every timer is ready in the first pass.
    due.secs -= 1;
    TimerCtx ctx[5];
    aud_timer_t *timers[5];
    const int arm_order[] = {3, 0, 4, 1, 2};
    for (int i = 0; i < 5; ++i) {
        ctx[i] = {&log, i};
        ASSERT_EQ(aud_timer_new(loop.get(), on_timer, &ctx[i], &timers[i]), AUD_SUCCESS);
    }
    for (int i : arm_order)
        ASSERT_EQ(aud_timer_set_oneshot(timers[i], &due, nullptr), AUD_SUCCESS);
    // Re-arming moves a timer behind the others with the same due time.
    ASSERT_EQ(aud_timer_set_oneshot(timers[3], &due, nullptr), AUD_SUCCESS);
    // An earlier due time still goes first.
    aud_utime_t earlier = due;
    earlier.usecs = 0;
    earlier.secs -= 1;
    TimerCtx early{&log, 9};
    ASSERT_EQ(aud_runloop_call_at(loop.get(), &earlier, on_timer, &early), AUD_SUCCESS);

    ASSERT_EQ(aud_runloop_process_once(loop.get(), &no_wait), AUD_SUCCESS);
    EXPECT_EQ(log.fired, (std::vector<int>{9, 0, 4, 1, 2, 3}));
    for (auto *t : timers) {
        // Fired one-shot timers are disarmed but still owned by the test, which releases them.
        EXPECT_FALSE(aud_timer_is_armed(t));
        aud_timer_release(t);
    }
}

// A recurring timer five seconds late fires once. Its next due time is the pass time plus the
// interval, between before + 1 s and after + 1 s, not first + 1 s, which would still lie four
// seconds in the past.
TEST_F(AudRunloopTest, LateRecurringTimerIsRearmedFromThePassTime)
{
    TimerLog log;
    TimerCtx ctx{&log, 1};
    aud_timer_t *t = nullptr;
    ASSERT_EQ(aud_timer_new(loop.get(), on_timer, &ctx, &t), AUD_SUCCESS);
    aud_utime_t first;
    aud_utime_get(&first);
    first.secs -= 5; // five seconds late
    const aud_utime_t interval{1, 0};
    ASSERT_EQ(aud_timer_set_recurring(t, &first, &interval), AUD_SUCCESS);
    aud_utime_t before, after, due;
    aud_utime_get(&before);
    ASSERT_EQ(aud_runloop_process_once(loop.get(), &no_wait), AUD_SUCCESS);
    aud_utime_get(&after);
    EXPECT_EQ(log.fired, std::vector<int>{1}); // once, not five catch-up firings
    ASSERT_TRUE(aud_timer_get_due(t, &due));
    aud_utime_add(&before, &interval);
    aud_utime_add(&after, &interval);
    EXPECT_GE(aud_utime_compare(&due, &before), 0);
    EXPECT_LE(aud_utime_compare(&due, &after), 0);
    aud_timer_release(t);
}

// Records what a timer callback gets back when it calls into the loop.
struct NestedCtx {
    aud_runloop_t *loop;
    aud_error_t process_once = AUD_SUCCESS;
    aud_error_t stop = AUD_SUCCESS;
    int fired = 0;
};

// Calls process_once on the loop that is running this callback and keeps the result.
void nested_timer(aud_timer_t *timer, void *user)
{
    auto *ctx = static_cast<NestedCtx *>(user);
    ++ctx->fired;
    const aud_utime_t zero{0, 0};
    ctx->process_once = aud_runloop_process_once(ctx->loop, &zero);
    // A loop-owned one-shot cannot be stopped by its callback.
    ctx->stop = aud_timer_stop(timer);
}

TEST_F(AudRunloopTest, ProcessOnceInsideACallbackIsRefused)
{
    // call_after with a zero delay makes a one-shot timer owned by the loop, due at once.
    NestedCtx ctx{loop.get()};
    const aud_utime_t now{0, 0};
    ASSERT_EQ(aud_runloop_call_after(loop.get(), &now, nested_timer, &ctx), AUD_SUCCESS);
    ASSERT_EQ(aud_runloop_process_once(loop.get(), &no_wait), AUD_SUCCESS);
    EXPECT_EQ(ctx.fired, 1);
    // A pass cannot run from inside a pass, so the nested call gives INVALIDSTATE.
    EXPECT_EQ(ctx.process_once, AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(ctx.stop, AUD_ERR_INVALIDPARAMETER);
    EXPECT_FALSE(aud_runloop_next_due(loop.get(), nullptr)); // freed after firing
}

// Tells self_timer whether to stop or release its own timer.
struct SelfCtx {
    aud_timer_t *timer = nullptr;
    int fired = 0;
    bool release = false;
    bool stop = false;
};

void self_timer(aud_timer_t *timer, void *user)
{
    auto *ctx = static_cast<SelfCtx *>(user);
    ++ctx->fired;
    if (ctx->stop)
        aud_timer_stop(timer);
    if (ctx->release)
        aud_timer_release(timer);
}

// Each case arms a recurring timer due a second ago with a 1 µs interval, so without the stop or
// release it would fire in both passes.
TEST_F(AudRunloopTest, TimerStopAndReleaseFromItsOwnCallback)
{
    const aud_utime_t interval{0, 1};
    struct Case {
        bool stop, release;
    } cases[] = {{true, false}, {false, true}};
    for (const auto &c : cases) {
        SelfCtx ctx;
        ctx.stop = c.stop;
        ctx.release = c.release;
        ASSERT_EQ(aud_timer_new(loop.get(), self_timer, &ctx, &ctx.timer), AUD_SUCCESS);
        aud_utime_t past;
        aud_utime_get(&past);
        past.secs -= 1;
        ASSERT_EQ(aud_timer_set_recurring(ctx.timer, &past, &interval), AUD_SUCCESS);
        ASSERT_EQ(aud_runloop_process_once(loop.get(), &no_wait), AUD_SUCCESS);
        // 1 ms is far longer than the interval, so the timer would be due again for the second
        // pass.
        usleep(1000);
        ASSERT_EQ(aud_runloop_process_once(loop.get(), &no_wait), AUD_SUCCESS);
        // One firing in two passes shows that the stop or release from the callback took effect.
        EXPECT_EQ(ctx.fired, 1);
        EXPECT_FALSE(aud_runloop_next_due(loop.get(), nullptr));
        // After a stop the timer still exists and can be queried, stopped again and released;
        // after a release it is gone.
        if (!c.release) {
            EXPECT_FALSE(aud_timer_get_due(ctx.timer, nullptr));
            EXPECT_EQ(aud_timer_stop(ctx.timer), AUD_SUCCESS); // stopping a stopped timer
            aud_timer_release(ctx.timer);
        }
    }
}

// A timer needs a loop and a callback. A recurring timer needs an interval above zero, so zero and
// negative ones are refused. A new timer has no due time. set_oneshot with a null due time and a
// delay arms the timer that far from now, and stop disarms it.
TEST_F(AudRunloopTest, TimerArgumentsAreChecked)
{
    TimerLog log;
    TimerCtx ctx{&log, 0};
    aud_timer_t *t = nullptr;
    EXPECT_EQ(aud_timer_new(nullptr, on_timer, &ctx, &t), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(aud_timer_new(loop.get(), nullptr, &ctx, &t), AUD_ERR_INVALIDPARAMETER);
    ASSERT_EQ(aud_timer_new(loop.get(), on_timer, &ctx, &t), AUD_SUCCESS);
    const aud_utime_t zero{0, 0}, negative{-1, 0}, delay{10, 0};
    EXPECT_EQ(aud_timer_set_recurring(t, nullptr, &zero), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(aud_timer_set_recurring(t, nullptr, &negative), AUD_ERR_INVALIDPARAMETER);
    EXPECT_FALSE(aud_timer_get_due(t, nullptr));
    ASSERT_EQ(aud_timer_set_oneshot(t, nullptr, &delay), AUD_SUCCESS);
    EXPECT_TRUE(aud_timer_is_armed(t));
    EXPECT_EQ(aud_timer_set_name(t, "keepalive send"), AUD_SUCCESS);
    EXPECT_STREQ(aud_timer_get_name(t), "keepalive send");
    EXPECT_EQ(aud_timer_stop(t), AUD_SUCCESS);
    EXPECT_FALSE(aud_timer_is_armed(t));
    aud_timer_release(t);
    // Releasing null is accepted.
    aud_timer_release(nullptr);
}

// A deferred call's context: chain names a further call to defer from inside the callback, and
// chain_id receives that call's id.
struct DeferCtx {
    aud_runloop_t *loop;
    std::vector<std::string> *calls;
    std::string name;
    DeferCtx *chain = nullptr;
    uint32_t chain_id = 0;
};

// Records the name, then defers the chained call if there is one.
void on_deferred(void *arg)
{
    auto *ctx = static_cast<DeferCtx *>(arg);
    ctx->calls->push_back(ctx->name);
    if (ctx->chain)
        aud_runloop_defer(ctx->loop, on_deferred, ctx->chain, &ctx->chain_id);
}

void on_idle(aud_runloop_t *, void *user)
{
    static_cast<std::vector<std::string> *>(user)->push_back("idle");
}

// Order within a pass: calls deferred before it, then idle callbacks, then calls deferred during
// the first run. Ids count up from 1, and cancelling needs the id, function and argument all to
// match.
TEST_F(AudRunloopTest, DeferredCallsIdleCallbacksAndPassOrder)
{
    DeferCtx second{loop.get(), &calls, "chained"};
    DeferCtx first{loop.get(), &calls, "first", &second};
    DeferCtx cancelled{loop.get(), &calls, "cancelled"};
    uint32_t id_first = 0, id_cancelled = 0;
    ASSERT_EQ(aud_runloop_defer(loop.get(), on_deferred, &first, &id_first), AUD_SUCCESS);
    ASSERT_EQ(aud_runloop_defer(loop.get(), on_deferred, &cancelled, &id_cancelled), AUD_SUCCESS);
    EXPECT_EQ(id_first, 1u);
    EXPECT_EQ(id_cancelled, 2u);
    // Right id but wrong argument gives not found.
    EXPECT_EQ(aud_runloop_cancel_deferred(loop.get(), id_cancelled, on_deferred, &first), AUD_ERR_NOTFOUND);
    // Unknown id 77 gives not found.
    EXPECT_EQ(aud_runloop_cancel_deferred(loop.get(), 77, on_deferred, &cancelled), AUD_ERR_NOTFOUND);
    EXPECT_EQ(aud_runloop_cancel_deferred(loop.get(), id_cancelled, on_deferred, &cancelled), AUD_SUCCESS);
    ASSERT_EQ(aud_runloop_add_idle(loop.get(), on_idle, &calls), AUD_SUCCESS);

    // A wait is cut to zero while deferred calls are queued.
    aud_utime_t wait{};
    const aud_utime_t long_wait{30, 0};
    // With a deferred call queued, the wait is zero even under a 30 s limit.
    ASSERT_EQ(aud_runloop_next_wait(loop.get(), &long_wait, &wait), AUD_SUCCESS);
    EXPECT_EQ(wait.secs, 0);
    EXPECT_EQ(wait.usecs, 0);

    // The cancelled call never runs, so only first, idle and chained appear.
    ASSERT_EQ(aud_runloop_process_once(loop.get(), &long_wait), AUD_SUCCESS);
    // The call added during the first run waits for the run after the idle
    // callbacks, and its id carries the second buffer's bit.
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "idle", "chained"}));
    EXPECT_TRUE(first.chain_id & 0x80000000u);

    // Many calls grow the queue past its first 16 slots.
    calls.clear();
    // 40 copies, each a separate context; none chains, so all run in one run.
    std::vector<DeferCtx> many(40, DeferCtx{loop.get(), &calls, "m"});
    for (auto &m : many)
        ASSERT_EQ(aud_runloop_defer(loop.get(), on_deferred, &m, nullptr), AUD_SUCCESS);
    // The idle callback is removed first, so calls holds only the 40 names; a second removal finds
    // nothing.
    ASSERT_EQ(aud_runloop_remove_idle(loop.get(), on_idle, &calls), AUD_SUCCESS);
    EXPECT_EQ(aud_runloop_remove_idle(loop.get(), on_idle, &calls), AUD_ERR_NOTFOUND);
    ASSERT_EQ(aud_runloop_process_once(loop.get(), &no_wait), AUD_SUCCESS);
    EXPECT_EQ(calls.size(), 40u);
}

// next_wait gives the shorter of the limit and the time to the earliest timer: a timer 30 ms away
// under a 30 s limit gives at most 30 ms.
TEST_F(AudRunloopTest, WaitEndsAtTheEarliestTimer)
{
    TimerLog log;
    TimerCtx ctx{&log, 7};
    const aud_utime_t delay{0, 30000};
    ASSERT_EQ(aud_runloop_call_after(loop.get(), &delay, on_timer, &ctx), AUD_SUCCESS);
    aud_utime_t wait{};
    const aud_utime_t long_wait{30, 0};
    ASSERT_EQ(aud_runloop_next_wait(loop.get(), &long_wait, &wait), AUD_SUCCESS);
    EXPECT_EQ(wait.secs, 0);
    EXPECT_LE(wait.usecs, 30000);
    // One call with a long limit sleeps until the timer is due and runs it.
    ASSERT_EQ(aud_runloop_process_once(loop.get(), &long_wait), AUD_SUCCESS);
    EXPECT_EQ(log.fired, std::vector<int>{7});
    // No limit means no wait at all.
    ASSERT_EQ(aud_runloop_next_wait(loop.get(), nullptr, &wait), AUD_SUCCESS);
    EXPECT_EQ(wait.secs, 0);
    EXPECT_EQ(wait.usecs, 0);
}

// The select waiter splits a pass into steps so an outside poll can be used: prepare computes the
// wait and the descriptor list, the caller polls the pollfd array, and dispatch runs callbacks for
// what is ready. wait does all of this in one call.
TEST_F(AudRunloopTest, SelectWaiterPreparesAndDispatches)
{
    aud_select_waiter_t *waiter = nullptr;
    ASSERT_EQ(aud_select_waiter_new(loop.get(), &waiter), AUD_SUCCESS);
    aud_utime_t wait{};
    ASSERT_EQ(aud_select_waiter_prepare(waiter, nullptr, &wait), AUD_SUCCESS);
    EXPECT_EQ(wait.secs, AUD_SELECT_WAITER_MAX_WAIT_SECS); // nothing armed: the cap

    ReadyPipe p;
    WatchCtx ctx{this, "ready"};
    ASSERT_EQ(aud_runloop_watch(loop.get(), p.fds[0], AUD_WATCH_READ, on_watch, &ctx, AUD_WATCH_ADD), AUD_SUCCESS);
    ASSERT_EQ(aud_select_waiter_prepare(waiter, nullptr, &wait), AUD_SUCCESS);
    pollfd *fds = nullptr;
    size_t count = 0;
    // fds points into the waiter's list, and count is 1 for the single watch.
    ASSERT_EQ(aud_select_waiter_fds(waiter, &fds, &count), AUD_SUCCESS);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(fds[0].fd, p.fds[0]);
    // The caller's own poll with a zero timeout finds the pipe readable.
    ASSERT_EQ(poll(fds, count, 0), 1);
    ASSERT_EQ(aud_select_waiter_dispatch(waiter), AUD_SUCCESS);
    EXPECT_EQ(calls, std::vector<std::string>{"ready"});

    const aud_utime_t limit{5, 0};
    // The pipe byte is never read, so the watch is ready again and wait runs it a second time
    // without waiting out the 5 s.
    ASSERT_EQ(aud_select_waiter_wait(waiter, &limit), AUD_SUCCESS);
    EXPECT_EQ(calls.size(), 2u);
    aud_select_waiter_release(waiter);
}

} // namespace

namespace {

// Counts read callbacks and keeps the last receive result.
struct RefusedCtx {
    int calls = 0;
    aud_error_t last = AUD_SUCCESS;
};

// The receive consumes the socket's pending error; the socket is non-blocking, so it does not
// wait.
void read_refused(aud_socket_t s, aud_watch_kind_t, void *user)
{
    auto *ctx = static_cast<RefusedCtx *>(user);
    ++ctx->calls;
    char buf[16];
    size_t n = 0;
    ctx->last = aud_socket_recv(s, buf, sizeof(buf), &n);
}

// A connected socket whose peer port is closed: the error wakes the read
// watch once, the read consumes it, and the next pass has nothing to do.
TEST_F(AudRunloopTest, SocketErrorWakesTheReadWatchOnce)
{
    // probe is bound to port 0 to learn a free port and then closed, so nothing listens on closed.
    aud_socket_t probe = AUD_SOCKET_INVALID;
    ASSERT_EQ(aud_socket_udp_new(&probe), AUD_SUCCESS);
    aud_sockaddr_t closed{};
    aud_sockaddr_from_text(&closed, "127.0.0.1", 0);
    ASSERT_EQ(aud_socket_bind(probe, &closed), AUD_SUCCESS);
    ASSERT_EQ(aud_socket_get_local_address(probe, &closed), AUD_SUCCESS);
    aud_socket_close(&probe);

    aud_socket_t s = AUD_SOCKET_INVALID;
    // A connected UDP socket learns of the refused port through the error its next operation
    // returns.
    ASSERT_EQ(aud_socket_udp_connect_new(&s, &closed), AUD_SUCCESS);
    ASSERT_EQ(aud_socket_set_nonblocking(s, true), AUD_SUCCESS);
    RefusedCtx ctx;
    ASSERT_EQ(aud_runloop_watch(loop.get(), s, AUD_WATCH_READ, read_refused, &ctx, AUD_WATCH_ADD), AUD_SUCCESS);
    // The datagram to the closed port makes the system report a refusal on s.
    ASSERT_EQ(aud_socket_send(s, "ping", 4, nullptr), AUD_SUCCESS);
    const aud_utime_t long_wait{10, 0};
    ASSERT_EQ(aud_runloop_process_once(loop.get(), &long_wait), AUD_SUCCESS);
    EXPECT_EQ(ctx.calls, 1);
    // Either error code is accepted.
    EXPECT_TRUE(ctx.last == AUD_ERR_CONNREFUSED || ctx.last == AUD_ERR_CONNRESET) << ctx.last;
    // A second pass with no wait finds nothing ready, so the error woke the watch only once.
    ASSERT_EQ(aud_runloop_process_once(loop.get(), &no_wait), AUD_SUCCESS);
    EXPECT_EQ(ctx.calls, 1);
    aud_runloop_watch(loop.get(), s, AUD_WATCH_READ, nullptr, nullptr, AUD_WATCH_REMOVE);
    aud_socket_close(&s);
}

// Counts every report from the loop that its earliest due time changed.
void count_changes(aud_runloop_t *, void *user)
{
    ++*static_cast<int *>(user);
}

// Outside a pass, the callback runs only when the earliest due time changes: a new earliest timer,
// stopping the earliest, or releasing the last armed one. A timer armed behind the earliest does
// not count. The return values of the setup calls are not checked.
TEST_F(AudRunloopTest, TimersChangedWhenTheEarliestMovesOutsideAPass)
{
    int changes = 0;
    ASSERT_EQ(aud_runloop_set_timers_changed(loop.get(), count_changes, &changes), AUD_SUCCESS);
    TimerLog log;
    TimerCtx ctx{&log, 0};
    aud_timer_t *a = nullptr, *b = nullptr;
    aud_timer_new(loop.get(), on_timer, &ctx, &a);
    aud_timer_new(loop.get(), on_timer, &ctx, &b);
    const aud_utime_t soon{10, 0}, later{20, 0};
    aud_timer_set_oneshot(a, nullptr, &soon); // new earliest
    EXPECT_EQ(changes, 1);
    aud_timer_set_oneshot(b, nullptr, &later); // behind it: no change
    EXPECT_EQ(changes, 1);
    aud_timer_stop(a); // b becomes the earliest
    EXPECT_EQ(changes, 2);
    aud_timer_release(b); // none left
    EXPECT_EQ(changes, 3);
    // a is already stopped and is only released.
    aud_timer_release(a);
}

} // namespace

namespace {

// Counts calls; the descriptor and kind are not used.
void count_call(aud_socket_t, aud_watch_kind_t, void *user)
{
    ++*static_cast<int *>(user);
}

// A descriptor closed without removing its watch must not turn every later
// wait into an immediate return.
TEST_F(AudRunloopTest, WatchOfAClosedDescriptorIsDropped)
{
    // The read end is watched and then both ends are closed, leaving the loop a number that no
    // longer refers to this pipe.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int calls_seen = 0;
    ASSERT_EQ(aud_runloop_watch(loop.get(), fds[0], AUD_WATCH_READ, count_call, &calls_seen, AUD_WATCH_ADD), AUD_SUCCESS);
    close(fds[0]);
    close(fds[1]);
    // The first pass calls the callback once and drops the watch, so the second pass neither calls
    // it nor returns early because of it.
    ASSERT_EQ(aud_runloop_process_once(loop.get(), &no_wait), AUD_SUCCESS);
    EXPECT_EQ(calls_seen, 1);
    EXPECT_EQ(aud_runloop_watch_count(loop.get(), AUD_WATCH_READ), 0u);
    ASSERT_EQ(aud_runloop_process_once(loop.get(), &no_wait), AUD_SUCCESS);
    EXPECT_EQ(calls_seen, 1);
}

} // namespace

namespace {

// Reading the 8-byte counter resets the eventfd to zero, so it stops being readable; the value
// read is added to the total.
void drain_eventfd(aud_socket_t fd, aud_watch_kind_t, void *user)
{
    uint64_t value = 0;
    if (read(fd, &value, sizeof(value)) == sizeof(value))
        *static_cast<uint64_t *>(user) += value;
}

// The engine's pattern: its thread waits in the loop, other threads wake it
// through an eventfd watched as readable.
TEST_F(AudRunloopTest, EventfdFromAnotherThreadEndsTheWait)
{
    // Non-blocking, so a read in the callback can never wait.
    const int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(efd, 0);
    uint64_t woken = 0;
    ASSERT_EQ(aud_runloop_watch(loop.get(), efd, AUD_WATCH_READ, drain_eventfd, &woken, AUD_WATCH_ADD), AUD_SUCCESS);
    std::thread waker([efd] {
        const uint64_t one = 1;
        usleep(20000);
        (void)!write(efd, &one, sizeof(one));
    });
    const aud_utime_t long_wait{30, 0};
    ASSERT_EQ(aud_runloop_process_once(loop.get(), &long_wait), AUD_SUCCESS);
    waker.join();
    // One write of 1, read once, gives a total of 1.
    EXPECT_EQ(woken, 1u);
    // The watch is removed before the descriptor is closed.
    aud_runloop_watch(loop.get(), efd, AUD_WATCH_READ, nullptr, nullptr, AUD_WATCH_REMOVE);
    close(efd);
}

} // namespace
