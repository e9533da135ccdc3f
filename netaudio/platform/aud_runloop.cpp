/*
 * Runs a single-threaded event loop from the caller's thread. The watches of each kind sit in
 * their own vector and are merged into one pollfd array, one entry per descriptor, which is
 * rebuilt only when marked dirty. A pass polls the array, calls the ready watches, then the
 * deferred calls, the due timers, the idle callbacks and the deferred calls again, and end_pass
 * compacts what was removed and frees released timers. While the busy flag is set, removals only
 * mark entries and timer releases are queued, so indexes and pointers held by the dispatch loops
 * stay valid. Timers live in an ordered set keyed by due time in microseconds and an arming
 * sequence number. The select waiter splits the same pass into prepare, a poll done by the caller,
 * and dispatch.
 */
#include "netaudio/platform/aud_runloop.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace {

// armed means the timer is in the set or has just been taken from it as due; recurring_firing is
// set while a recurring callback runs, so that a stop, release or re-arm made by the callback can
// be seen afterwards; to_be_freed means the timer is queued in to_free.
enum class TimerState { armed, firing, recurring_firing, stopped, to_be_freed };

struct Watch {
    aud_socket_t fd;
    aud_watch_fn fn;
    void *user;
    bool removed;
    int slot; // index in the poll set of the current pass, -1 when not polled
};

struct Deferred {
    aud_deferred_fn fn;
    void *arg;
};

struct Idle {
    aud_idle_fn fn;
    void *user;
    bool removed;
};

// Poll bits that wake each kind. Error and hang-up count for every kind so
// that a descriptor in that state is handed to its owner instead of making
// poll() return at once forever.
constexpr short kReadyMask[3] = {
    POLLIN | POLLERR | POLLHUP | POLLNVAL,
    POLLOUT | POLLERR | POLLHUP | POLLNVAL,
    POLLPRI | POLLERR | POLLHUP | POLLNVAL,
};
// Indexed by watch kind; these are the bits that the rebuilt poll set requests.
constexpr short kPollEvents[3] = {POLLIN, POLLOUT, POLLPRI};

// Deferred ids carry the call's position counting from 1 in the low bits, and this bit when the
// call sits in the second buffer.
constexpr uint32_t kSecondBufferBit = 0x80000000u;

using TimerKey = std::tuple<int64_t, uint64_t, aud_timer_t *>;

} // namespace

// loop becomes null once the loop has been released, which detaches a persistent timer. in_set
// mirrors whether a key for this timer is in loop->timers; because that key is rebuilt from due
// and seq, both change only after unlinking. persistent is false for the timers that the loop
// itself owns.
struct aud_timer_t {
    aud_runloop_t *loop;
    aud_timer_fn fn;
    void *user;
    std::string name;
    aud_utime_t due{};
    aud_utime_t interval{};
    TimerState state = TimerState::stopped;
    bool persistent = true;
    bool in_set = false;
    uint64_t seq = 0;
};

// busy is true from the start of dispatch through end_pass; live_watches counts the unremoved
// watches of each kind, and that count is what the watch limit is checked against.
struct aud_runloop_t {
    aud_log_t *log = nullptr;
    bool busy = false;

    std::vector<Watch> watches[3];
    size_t live_watches[3] = {0, 0, 0};
    std::vector<pollfd> pollfds;
    bool pollfds_dirty = true;
    bool watches_removed = false;

    std::vector<Deferred> deferred[2];
    int deferred_active = 0;
    size_t deferred_queued = 0; // uncancelled calls waiting in the active buffer

    std::vector<Idle> idles;
    bool idles_removed = false;

    std::set<TimerKey> timers;
    uint64_t timer_seq = 0;
    std::set<aud_timer_t *> all_timers;
    std::vector<aud_timer_t *> to_free;
    std::vector<aud_timer_t *> due_list;
    aud_timers_changed_fn timers_changed = nullptr;
    void *timers_changed_user = nullptr;
};

struct aud_select_waiter_t {
    aud_runloop_t *loop;
};

namespace {

int64_t earliest_key(const aud_runloop_t *loop)
{
    // INT64_MAX stands for an empty set, so arming the first timer or removing the last one still
    // counts as a change.
    return loop->timers.empty() ? INT64_MAX : std::get<0>(*loop->timers.begin());
}

void notify_if_earliest_changed(aud_runloop_t *loop, int64_t before)
{
    // Inside a pass no notice is sent. For example, with the earliest timer due at 5 s, arming one
    // at 3 s outside a pass calls timers_changed once.
    if (!loop->busy && loop->timers_changed && earliest_key(loop) != before)
        loop->timers_changed(loop, loop->timers_changed_user);
}

void unlink_timer(aud_timer_t *t)
{
    if (t->in_set) {
        // The key is rebuilt from the current due time and sequence number, so it matches the one
        // inserted by arm_timer.
        t->loop->timers.erase(TimerKey{aud_utime_to_us(&t->due), t->seq, t});
        t->in_set = false;
    }
}

// Equal due times keep arming order: the sequence number breaks the tie.
void arm_timer(aud_timer_t *t, const aud_utime_t &due)
{
    aud_runloop_t *loop = t->loop;
    const int64_t before = earliest_key(loop);
    unlink_timer(t);
    t->due = due;
    // Normalising before the key is computed means that equal times give equal keys.
    aud_utime_normalise(&t->due);
    // Every arming takes a new number: two timers due at the same microsecond, armed as seq 7 and
    // then seq 8, fire in that order.
    t->seq = ++loop->timer_seq;
    t->state = TimerState::armed;
    loop->timers.insert(TimerKey{aud_utime_to_us(&t->due), t->seq, t});
    t->in_set = true;
    notify_if_earliest_changed(loop, before);
}

void free_timer(aud_timer_t *t)
{
    // A timer detached by aud_runloop_release has no loop to unlink from and is only deleted.
    if (t->loop) {
        unlink_timer(t);
        t->loop->all_timers.erase(t);
    }
    delete t;
}

Watch *find_watch(aud_runloop_t *loop, int kind, aud_socket_t fd)
{
    // Entries marked removed are passed over, so during a pass a removed entry and its descriptor
    // are not found again.
    for (auto &w : loop->watches[kind])
        if (w.fd == fd && !w.removed)
            return &w;
    return nullptr;
}

bool has_removed_watch(aud_runloop_t *loop, int kind, aud_socket_t fd)
{
    for (auto &w : loop->watches[kind])
        if (w.fd == fd && w.removed)
            return true;
    return false;
}

void rebuild_pollfds(aud_runloop_t *loop)
{
    loop->pollfds.clear();
    // Maps each descriptor to its slot, so that a descriptor watched for several kinds shares one
    // entry: fd 7 watched for read and write gets one pollfd with POLLIN|POLLOUT, and both watches
    // get slot 0.
    std::unordered_map<int, int> slot_of;
    for (int kind = 0; kind < 3; ++kind) {
        for (auto &w : loop->watches[kind]) {
            if (w.removed) {
                w.slot = -1;
                continue;
            }
            auto [it, inserted] = slot_of.try_emplace(w.fd, static_cast<int>(loop->pollfds.size()));
            if (inserted)
                loop->pollfds.push_back(pollfd{w.fd, 0, 0});
            loop->pollfds[static_cast<size_t>(it->second)].events |= kPollEvents[kind];
            w.slot = it->second;
        }
    }
    loop->pollfds_dirty = false;
}

void prepare_poll_set(aud_runloop_t *loop)
{
    if (loop->pollfds_dirty)
        rebuild_pollfds(loop);
    // revents is cleared so that bits left from an earlier poll are never dispatched if no poll
    // fills the set.
    for (auto &p : loop->pollfds)
        p.revents = 0;
}

// Step 1: each ready watch once, kind by kind. Watches added during the
// dispatch have no slot and wait for the next pass; removed ones are skipped.
void dispatch_watches(aud_runloop_t *loop)
{
    for (int kind = 0; kind < 3; ++kind) {
        // The count is fixed first, so watches appended by callbacks are not visited in this pass.
        const size_t count = loop->watches[kind].size();
        for (size_t i = 0; i < count; ++i) {
            // A copy is taken because a callback may append to the vector and move its storage.
            // Removal during a pass only marks entries, so index i still names the same watch
            // after the call.
            const Watch w = loop->watches[kind][i];
            if (w.removed || w.slot < 0 || static_cast<size_t>(w.slot) >= loop->pollfds.size())
                continue;
            const short revents = loop->pollfds[static_cast<size_t>(w.slot)].revents;
            // Only the bits of this watch's kind count: an entry woken by POLLOUT alone does not
            // call its read watch.
            if (!(revents & kReadyMask[kind]))
                continue;
            w.fn(w.fd, static_cast<aud_watch_kind_t>(kind), w.user);
            // A descriptor closed under its watch would wake every wait at
            // once from now on; its owner has been told (its read fails), so
            // the watch goes.
            if ((revents & POLLNVAL) && !loop->watches[kind][i].removed) {
                aud_log(loop->log, AUD_LOG_WARNING, "%s: descriptor %d closed while watched, watch removed",
                        "aud_runloop_process_once", w.fd);
                loop->watches[kind][i].removed = true;
                loop->watches_removed = true;
                // The count is kept in step with the mark, as aud_runloop_watch does for a removal
                // during a pass.
                --loop->live_watches[kind];
            }
        }
    }
}

// Calls added while the calls run go to the other buffer, for the next run.
void run_deferred(aud_runloop_t *loop)
{
    const int running = loop->deferred_active;
    // The active buffer is switched before any call runs, so calls deferred now go to the other
    // buffer, which the previous run left empty; deferred_queued counts that buffer and so
    // restarts at zero.
    loop->deferred_active ^= 1;
    loop->deferred_queued = 0;
    std::vector<Deferred> &calls = loop->deferred[running];
    for (size_t i = 0; i < calls.size(); ++i) {
        const Deferred call = calls[i];
        // The slot is emptied before the call runs, so cancelling a call that has run or is
        // running finds no match, while later calls in this buffer can still be cancelled and are
        // then skipped.
        calls[i] = Deferred{nullptr, nullptr};
        if (call.fn)
            call.fn(call.arg);
    }
    // clear keeps the buffer's capacity, which aud_runloop_defer checks to tell a set-up loop.
    calls.clear();
}

void run_timers(aud_runloop_t *loop, const aud_utime_t &now)
{
    const int64_t now_us = aud_utime_to_us(&now);
    std::vector<aud_timer_t *> &due = loop->due_list;
    due.clear();
    // Every timer due by now is taken out of the set first, before any callback can arm timers.
    while (!loop->timers.empty() && std::get<0>(*loop->timers.begin()) <= now_us) {
        aud_timer_t *t = std::get<2>(*loop->timers.begin());
        loop->timers.erase(loop->timers.begin());
        t->in_set = false;
        due.push_back(t);
    }
    // Re-arming and arming during the walk goes into the set, not into this
    // list: a timer fires at most once per pass.
    for (size_t i = 0; i < due.size(); ++i) {
        aud_timer_t *t = due[i];
        if (t->in_set || t->state != TimerState::armed)
            continue; // stopped, released or re-armed by an earlier callback
        // A zero interval means one-shot. The state is changed before the callback runs, so the
        // callback may arm a persistent timer again, while a loop-owned timer is already queued
        // for freeing and the set_ routines refuse it.
        if (t->interval.secs == 0 && t->interval.usecs == 0) {
            if (t->persistent) {
                t->state = TimerState::stopped;
            } else {
                t->state = TimerState::to_be_freed;
                loop->to_free.push_back(t);
            }
            t->fn(t, t->user);
        } else {
            t->state = TimerState::recurring_firing;
            t->fn(t, t->user);
            // If the callback neither stopped, released nor re-armed the timer, it is re-armed
            // from the pass's now: with an interval of 100 ms, due at 1.000 s and the pass at
            // 1.030 s, the next due time is 1.130 s.
            if (t->state == TimerState::recurring_firing && !t->in_set) {
                aud_utime_t next = now;
                aud_utime_add(&next, &t->interval);
                arm_timer(t, next);
            }
        }
    }
    due.clear();
}

void end_pass(aud_runloop_t *loop)
{
    // Marked watches and idles are removed only here, and the poll set is then rebuilt so that the
    // slots match the compacted lists.
    if (loop->watches_removed) {
        for (auto &list : loop->watches)
            list.erase(std::remove_if(list.begin(), list.end(), [](const Watch &w) { return w.removed; }),
                       list.end());
        loop->watches_removed = false;
        loop->pollfds_dirty = true;
    }
    if (loop->idles_removed) {
        loop->idles.erase(std::remove_if(loop->idles.begin(), loop->idles.end(),
                                         [](const Idle &i) { return i.removed; }),
                          loop->idles.end());
        loop->idles_removed = false;
    }
    std::vector<aud_timer_t *> doomed;
    // Swapping leaves to_free empty before any timer is deleted.
    doomed.swap(loop->to_free);
    for (aud_timer_t *t : doomed)
        free_timer(t);
}

// Steps 2 to 6 of a pass, then the deferred releases.
void run_rest_of_pass(aud_runloop_t *loop)
{
    run_deferred(loop);
    aud_utime_t now;
    // One time reading serves every due test and re-arm in this pass.
    aud_utime_get(&now);
    run_timers(loop, now);
    // The count is fixed and each entry is copied, so idles added by a callback wait for the next
    // pass, and storage moved by an append is not read.
    const size_t idle_count = loop->idles.size();
    for (size_t i = 0; i < idle_count; ++i) {
        const Idle idle = loop->idles[i];
        if (!idle.removed)
            idle.fn(loop, idle.user);
    }
    // This second run takes calls deferred by watches, timers, idles or the first run's own calls;
    // so a deferred call that defers again runs within the same pass.
    run_deferred(loop);
    end_pass(loop);
}

timespec to_timespec(const aud_utime_t &t)
{
    // A zero or negative wait becomes a zero timeout, so poll only checks readiness.
    if (t.secs < 0 || (t.secs == 0 && t.usecs <= 0))
        return timespec{0, 0};
    return timespec{static_cast<time_t>(t.secs), static_cast<long>(t.usecs) * 1000L};
}

aud_error_t poll_and_dispatch(aud_runloop_t *loop, const aud_utime_t &wait)
{
    prepare_poll_set(loop);
    const timespec ts = to_timespec(wait);
    const int ready = ppoll(loop->pollfds.data(), loop->pollfds.size(), &ts, nullptr);
    aud_error_t rc = AUD_SUCCESS;
    if (ready < 0) {
        // An interrupted poll counts as success with nothing ready. After any failure revents is
        // cleared and the rest of the pass still runs.
        rc = errno == EINTR ? AUD_SUCCESS : aud_error_last_os();
        for (auto &p : loop->pollfds)
            p.revents = 0;
        if (rc != AUD_SUCCESS)
            aud_log(loop->log, AUD_LOG_ERROR, "%s: poll failed: %s", __func__, aud_error_message(rc));
    }
    loop->busy = true;
    if (ready > 0)
        dispatch_watches(loop);
    run_rest_of_pass(loop);
    loop->busy = false;
    return rc;
}

} // namespace

aud_error_t aud_runloop_new(aud_log_t *log, aud_runloop_t **out)
{
    if (!out)
        return AUD_ERR_INVALIDPARAMETER;
    *out = nullptr;
    try {
        // The unique_ptr frees the loop if a reserve throws.
        auto loop = std::make_unique<aud_runloop_t>();
        loop->log = log;
        // A nonzero capacity is what aud_runloop_defer takes as proof of a set-up loop.
        loop->deferred[0].reserve(16);
        loop->deferred[1].reserve(16);
        *out = loop.release();
    } catch (const std::bad_alloc &) {
        return AUD_ERR_NOMEMORY;
    }
    return AUD_SUCCESS;
}

void aud_runloop_release(aud_runloop_t *loop)
{
    if (!loop)
        return;
    // Timers queued for freeing are deleted first and taken out of all_timers, so the next loop
    // does not visit them.
    for (aud_timer_t *t : loop->to_free) {
        loop->all_timers.erase(t);
        delete t;
    }
    loop->to_free.clear();
    for (aud_timer_t *t : loop->all_timers) {
        // Loop-owned one-shots are deleted; persistent timers are detached, so a later
        // aud_timer_release only deletes them and the set_ routines refuse them.
        if (!t->persistent) {
            delete t;
        } else {
            t->loop = nullptr;
            t->in_set = false;
            t->state = TimerState::stopped;
        }
    }
    delete loop;
}

aud_error_t aud_runloop_watch(aud_runloop_t *loop, aud_socket_t s, aud_watch_kind_t kind,
                              aud_watch_fn fn, void *user, aud_watch_mode_t mode)
{
    if (!loop || s < 0 || kind < AUD_WATCH_READ || kind > AUD_WATCH_EXCEPT ||
        (mode != AUD_WATCH_ADD && mode != AUD_WATCH_REMOVE))
        return AUD_ERR_INVALIDPARAMETER;
    Watch *w = find_watch(loop, kind, s);
    // In ADD mode a null callback removes the watch and succeeds even when there is nothing to
    // remove.
    if (mode == AUD_WATCH_REMOVE || !fn) {
        if (!w)
            return mode == AUD_WATCH_REMOVE ? AUD_ERR_NOTFOUND : AUD_SUCCESS;
        --loop->live_watches[kind];
        // During a pass the entry is only marked, keeping dispatch indexes valid; end_pass erases
        // it.
        if (loop->busy) {
            w->removed = true;
            loop->watches_removed = true;
        } else {
            auto &list = loop->watches[kind];
            list.erase(list.begin() + (w - list.data()));
            loop->pollfds_dirty = true;
        }
        return AUD_SUCCESS;
    }
    // Replacing the callback leaves the poll set unchanged, so it is not marked dirty.
    if (w) {
        w->fn = fn;
        w->user = user;
        return AUD_SUCCESS;
    }
    // The marked entry stays in the list until end_pass, so until then a second entry for the same
    // descriptor and kind is refused.
    if (loop->busy && has_removed_watch(loop, kind, s))
        return AUD_ERR_ALREADY;
    // A descriptor that fcntl cannot query is not open and is refused.
    if (fcntl(s, F_GETFD) < 0)
        return AUD_ERR_INVALIDPARAMETER;
    // Only live watches count, so marked entries waiting for end_pass do not use up the limit.
    if (loop->live_watches[kind] >= AUD_RUNLOOP_MAX_WATCHES)
        return AUD_ERR_NOBUFS;
    try {
        loop->watches[kind].push_back(Watch{s, fn, user, false, -1});
    } catch (const std::bad_alloc &) {
        return AUD_ERR_NOMEMORY;
    }
    ++loop->live_watches[kind];
    loop->pollfds_dirty = true;
    return AUD_SUCCESS;
}

size_t aud_runloop_watch_count(const aud_runloop_t *loop, aud_watch_kind_t kind)
{
    if (!loop || kind < AUD_WATCH_READ || kind > AUD_WATCH_EXCEPT)
        return 0;
    return loop->live_watches[kind];
}

aud_error_t aud_runloop_defer(aud_runloop_t *loop, aud_deferred_fn fn, void *arg, uint32_t *id)
{
    if (!loop || !fn)
        return AUD_ERR_INVALIDPARAMETER;
    std::vector<Deferred> &calls = loop->deferred[loop->deferred_active];
    if (calls.capacity() == 0)
        return AUD_ERR_NOTINITIALISED;
    try {
        // The capacity is doubled by hand, for example from 16 to 32.
        if (calls.size() == calls.capacity())
            calls.reserve(calls.capacity() * 2);
        calls.push_back(Deferred{fn, arg});
    } catch (const std::bad_alloc &) {
        return AUD_ERR_NOMEMORY;
    }
    ++loop->deferred_queued;
    if (id)
        *id = static_cast<uint32_t>(calls.size()) | (loop->deferred_active ? kSecondBufferBit : 0);
    return AUD_SUCCESS;
}

aud_error_t aud_runloop_cancel_deferred(aud_runloop_t *loop, uint32_t id, aud_deferred_fn fn,
                                        void *arg)
{
    if (!loop || !fn)
        return AUD_ERR_INVALIDPARAMETER;
    const int buffer = (id & kSecondBufferBit) ? 1 : 0;
    const uint32_t index = id & ~kSecondBufferBit;
    std::vector<Deferred> &calls = loop->deferred[buffer];
    // Index 0 and positions past the buffer's end name no call.
    if (index == 0 || index > calls.size())
        return AUD_ERR_NOTFOUND;
    Deferred &call = calls[index - 1];
    // The function and argument must match too, so an id whose slot now holds another call cancels
    // nothing.
    if (call.fn != fn || call.arg != arg)
        return AUD_ERR_NOTFOUND;
    call = Deferred{nullptr, nullptr};
    // Only calls in the active buffer are counted by deferred_queued.
    if (buffer == loop->deferred_active && loop->deferred_queued)
        --loop->deferred_queued;
    return AUD_SUCCESS;
}

aud_error_t aud_runloop_add_idle(aud_runloop_t *loop, aud_idle_fn fn, void *user)
{
    if (!loop || !fn)
        return AUD_ERR_INVALIDPARAMETER;
    try {
        loop->idles.push_back(Idle{fn, user, false});
    } catch (const std::bad_alloc &) {
        return AUD_ERR_NOMEMORY;
    }
    return AUD_SUCCESS;
}

aud_error_t aud_runloop_remove_idle(aud_runloop_t *loop, aud_idle_fn fn, void *user)
{
    if (!loop || !fn)
        return AUD_ERR_INVALIDPARAMETER;
    for (size_t i = 0; i < loop->idles.size(); ++i) {
        Idle &idle = loop->idles[i];
        if (idle.removed || idle.fn != fn || idle.user != user)
            continue;
        // During a pass the idle is only marked, so the running idle loop keeps its indexes;
        // end_pass erases it.
        if (loop->busy) {
            idle.removed = true;
            loop->idles_removed = true;
        } else {
            loop->idles.erase(loop->idles.begin() + static_cast<ptrdiff_t>(i));
        }
        return AUD_SUCCESS;
    }
    return AUD_ERR_NOTFOUND;
}

aud_error_t aud_runloop_set_timers_changed(aud_runloop_t *loop, aud_timers_changed_fn fn,
                                           void *user)
{
    if (!loop)
        return AUD_ERR_INVALIDPARAMETER;
    loop->timers_changed = fn;
    loop->timers_changed_user = user;
    return AUD_SUCCESS;
}

aud_error_t aud_runloop_next_wait(aud_runloop_t *loop, const aud_utime_t *max_wait,
                                  aud_utime_t *wait)
{
    if (!loop || !wait)
        return AUD_ERR_INVALIDPARAMETER;
    // A null or negative max_wait gives a wait of zero.
    int64_t us = max_wait ? aud_utime_to_us(max_wait) : 0;
    if (us < 0)
        us = 0;
    // Queued deferred calls must run at once, so the pass does not wait.
    if (loop->deferred_queued)
        us = 0;
    if (us > 0 && !loop->timers.empty()) {
        aud_utime_t now;
        aud_utime_get(&now);
        const int64_t until = earliest_key(loop) - aud_utime_to_us(&now);
        // An overdue timer gives zero. With max_wait 500 ms and the earliest timer due in 120 ms,
        // the wait is 120 ms.
        us = std::min(us, std::max<int64_t>(until, 0));
    }
    *wait = aud_utime_from_us(us);
    return AUD_SUCCESS;
}

aud_error_t aud_runloop_process_once(aud_runloop_t *loop, const aud_utime_t *max_wait)
{
    if (!loop)
        return AUD_ERR_INVALIDPARAMETER;
    // A pass cannot start inside another pass.
    if (loop->busy)
        return AUD_ERR_INVALIDSTATE;
    aud_utime_t wait{};
    aud_runloop_next_wait(loop, max_wait, &wait);
    return poll_and_dispatch(loop, wait);
}

bool aud_runloop_in_pass(const aud_runloop_t *loop)
{
    return loop && loop->busy;
}

bool aud_runloop_next_due(const aud_runloop_t *loop, aud_utime_t *due)
{
    if (!loop || loop->timers.empty())
        return false;
    if (due)
        *due = std::get<2>(*loop->timers.begin())->due;
    return true;
}

namespace {

aud_error_t call_at(aud_runloop_t *loop, const aud_utime_t &due, aud_timer_fn fn, void *user)
{
    aud_timer_t *t = nullptr;
    const aud_error_t rc = aud_timer_new(loop, fn, user, &t);
    if (rc != AUD_SUCCESS)
        return rc;
    // A non-persistent timer belongs to the loop: it is freed after it fires, and aud_timer_stop
    // refuses it.
    t->persistent = false;
    t->name = "one-shot call";
    arm_timer(t, due);
    return AUD_SUCCESS;
}

} // namespace

aud_error_t aud_runloop_call_after(aud_runloop_t *loop, const aud_utime_t *delay, aud_timer_fn fn,
                                   void *user)
{
    if (!loop || !delay || !fn)
        return AUD_ERR_INVALIDPARAMETER;
    aud_utime_t due;
    aud_utime_get(&due);
    aud_utime_add(&due, delay);
    return call_at(loop, due, fn, user);
}

aud_error_t aud_runloop_call_at(aud_runloop_t *loop, const aud_utime_t *due, aud_timer_fn fn,
                                void *user)
{
    if (!loop || !due || !fn)
        return AUD_ERR_INVALIDPARAMETER;
    return call_at(loop, *due, fn, user);
}

aud_error_t aud_timer_new(aud_runloop_t *loop, aud_timer_fn fn, void *user, aud_timer_t **out)
{
    if (!out)
        return AUD_ERR_INVALIDPARAMETER;
    *out = nullptr;
    if (!loop || !fn)
        return AUD_ERR_INVALIDPARAMETER;
    aud_timer_t *t = new (std::nothrow) aud_timer_t;
    if (!t)
        return AUD_ERR_NOMEMORY;
    t->loop = loop;
    t->fn = fn;
    t->user = user;
    try {
        // Registering the timer in all_timers lets aud_runloop_release find it. It starts stopped,
        // with no key in the set.
        loop->all_timers.insert(t);
    } catch (const std::bad_alloc &) {
        delete t;
        return AUD_ERR_NOMEMORY;
    }
    *out = t;
    return AUD_SUCCESS;
}

void aud_timer_release(aud_timer_t *timer)
{
    if (!timer)
        return;
    aud_runloop_t *loop = timer->loop;
    if (!loop) {
        delete timer;
        return;
    }
    // The timer is already queued; queueing it twice would free it twice.
    if (timer->state == TimerState::to_be_freed)
        return; // already queued for the end of the pass
    // During a pass the timer may still be listed in due_list, which run_timers reads after each
    // callback, so only unlinking and queueing happen here.
    if (loop->busy) {
        unlink_timer(timer);
        timer->state = TimerState::to_be_freed;
        loop->to_free.push_back(timer);
        return;
    }
    const int64_t before = earliest_key(loop);
    free_timer(timer);
    notify_if_earliest_changed(loop, before);
}

aud_error_t aud_timer_set_name(aud_timer_t *timer, const char *name)
{
    if (!timer)
        return AUD_ERR_INVALIDPARAMETER;
    timer->name = name ? name : "";
    return AUD_SUCCESS;
}

const char *aud_timer_get_name(const aud_timer_t *timer)
{
    return timer ? timer->name.c_str() : nullptr;
}

aud_error_t aud_timer_set_recurring(aud_timer_t *timer, const aud_utime_t *first_due,
                                    const aud_utime_t *interval)
{
    if (!timer || !timer->loop || !interval || aud_utime_to_us(interval) <= 0 ||
        timer->state == TimerState::to_be_freed)
        return AUD_ERR_INVALIDPARAMETER;
    // Going through microseconds stores the interval in normalised form.
    timer->interval = aud_utime_from_us(aud_utime_to_us(interval));
    aud_utime_t due;
    if (first_due) {
        due = *first_due;
    } else {
        aud_utime_get(&due);
        aud_utime_add(&due, &timer->interval);
    }
    // arm_timer unlinks first, so a timer that is already armed is moved. Inside its own callback
    // this sets armed and in_set, and run_timers then leaves it as armed.
    arm_timer(timer, due);
    return AUD_SUCCESS;
}

aud_error_t aud_timer_set_oneshot(aud_timer_t *timer, const aud_utime_t *due,
                                  const aud_utime_t *delay)
{
    if (!timer || !timer->loop || (!due && !delay) || timer->state == TimerState::to_be_freed)
        return AUD_ERR_INVALIDPARAMETER;
    // A zero interval is what makes run_timers treat the timer as one-shot; a given due wins over
    // delay.
    timer->interval = aud_utime_t{0, 0};
    aud_utime_t when;
    if (due) {
        when = *due;
    } else {
        aud_utime_get(&when);
        aud_utime_add(&when, delay);
    }
    arm_timer(timer, when);
    return AUD_SUCCESS;
}

aud_error_t aud_timer_stop(aud_timer_t *timer)
{
    if (!timer || !timer->persistent)
        return AUD_ERR_INVALIDPARAMETER;
    if (timer->state == TimerState::stopped || timer->state == TimerState::to_be_freed)
        return AUD_SUCCESS;
    // A detached timer has no set to leave and no loop to notify.
    if (!timer->loop) {
        timer->state = TimerState::stopped;
        return AUD_SUCCESS;
    }
    const int64_t before = earliest_key(timer->loop);
    unlink_timer(timer);
    timer->state = TimerState::stopped;
    notify_if_earliest_changed(timer->loop, before);
    return AUD_SUCCESS;
}

bool aud_timer_is_armed(const aud_timer_t *timer)
{
    // A timer whose callback is running has been taken out of the set and reads as not armed
    // unless the callback armed it.
    return timer && timer->in_set;
}

bool aud_timer_get_due(const aud_timer_t *timer, aud_utime_t *due)
{
    if (!timer || !timer->in_set)
        return false;
    if (due)
        *due = timer->due;
    return true;
}

aud_error_t aud_select_waiter_new(aud_runloop_t *loop, aud_select_waiter_t **out)
{
    if (!out)
        return AUD_ERR_INVALIDPARAMETER;
    *out = nullptr;
    if (!loop)
        return AUD_ERR_INVALIDPARAMETER;
    *out = new (std::nothrow) aud_select_waiter_t{loop};
    return *out ? AUD_SUCCESS : AUD_ERR_NOMEMORY;
}

void aud_select_waiter_release(aud_select_waiter_t *waiter)
{
    delete waiter;
}

aud_error_t aud_select_waiter_prepare(aud_select_waiter_t *waiter, const aud_utime_t *max_wait,
                                      aud_utime_t *wait)
{
    if (!waiter || !wait)
        return AUD_ERR_INVALIDPARAMETER;
    if (waiter->loop->busy)
        return AUD_ERR_INVALIDSTATE;
    // Unlike aud_runloop_process_once, a null max_wait here means the 60 s cap rather than no
    // wait; a smaller max_wait wins.
    aud_utime_t cap{AUD_SELECT_WAITER_MAX_WAIT_SECS, 0};
    if (max_wait && aud_utime_compare(max_wait, &cap) < 0)
        cap = *max_wait;
    aud_runloop_next_wait(waiter->loop, &cap, wait);
    // The poll set is rebuilt here if it is dirty, and its revents are cleared for the caller's
    // poll.
    prepare_poll_set(waiter->loop);
    return AUD_SUCCESS;
}

aud_error_t aud_select_waiter_fds(aud_select_waiter_t *waiter, pollfd **fds, size_t *count)
{
    if (!waiter || !fds || !count)
        return AUD_ERR_INVALIDPARAMETER;
    *fds = waiter->loop->pollfds.data();
    *count = waiter->loop->pollfds.size();
    return AUD_SUCCESS;
}

aud_error_t aud_select_waiter_dispatch(aud_select_waiter_t *waiter)
{
    if (!waiter)
        return AUD_ERR_INVALIDPARAMETER;
    aud_runloop_t *loop = waiter->loop;
    if (loop->busy)
        return AUD_ERR_INVALIDSTATE;
    // A watch added or removed since prepare has a stale slot; a set rebuilt
    // meanwhile means the revents no longer line up, so nothing is called.
    loop->busy = true;
    if (!loop->pollfds_dirty)
        dispatch_watches(loop);
    // The deferred calls, timers and idles run even when no watch is called.
    run_rest_of_pass(loop);
    loop->busy = false;
    return AUD_SUCCESS;
}

aud_error_t aud_select_waiter_wait(aud_select_waiter_t *waiter, const aud_utime_t *max_wait)
{
    if (!waiter)
        return AUD_ERR_INVALIDPARAMETER;
    if (waiter->loop->busy)
        return AUD_ERR_INVALIDSTATE;
    // Same cap as in aud_select_waiter_prepare: null means at most 60 s.
    aud_utime_t cap{AUD_SELECT_WAITER_MAX_WAIT_SECS, 0};
    if (max_wait && aud_utime_compare(max_wait, &cap) < 0)
        cap = *max_wait;
    aud_utime_t wait{};
    aud_runloop_next_wait(waiter->loop, &cap, &wait);
    return poll_and_dispatch(waiter->loop, wait);
}
