// The single-threaded event loop: descriptor watches in three kinds, deferred
// calls, idle callbacks and timers, run one pass at a time by
// aud_runloop_process_once or through the select waiter. The loop has no
// thread of its own; everything here runs on the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <poll.h>

#include "netaudio/platform/aud_error.h"
#include "netaudio/platform/aud_log.h"
#include "netaudio/platform/aud_socket.h"
#include "netaudio/platform/aud_time.h"

struct aud_runloop_t;
struct aud_timer_t;
struct aud_select_waiter_t;

enum aud_watch_kind_t : int {
    AUD_WATCH_READ = 0,
    AUD_WATCH_WRITE = 1,
    AUD_WATCH_EXCEPT = 2,
};

enum aud_watch_mode_t : int {
    AUD_WATCH_ADD = 0,    // add or replace; a null callback removes
    AUD_WATCH_REMOVE = 1, // NOTFOUND when not watched
};

// At most this many descriptors are watched per kind.
inline constexpr size_t AUD_RUNLOOP_MAX_WATCHES = 1024;
// The select waiter never waits longer than this.
inline constexpr int32_t AUD_SELECT_WAITER_MAX_WAIT_SECS = 60;

using aud_watch_fn = void (*)(aud_socket_t s, aud_watch_kind_t kind, void *user);
using aud_deferred_fn = void (*)(void *arg);
using aud_idle_fn = void (*)(aud_runloop_t *loop, void *user);
using aud_timer_fn = void (*)(aud_timer_t *timer, void *user);
using aud_timers_changed_fn = void (*)(aud_runloop_t *loop, void *user);

// A loop; log (optional, not owned) receives its diagnostics.
aud_error_t aud_runloop_new(aud_log_t *log, aud_runloop_t **out);
// Frees the loop and the timers it owns; timers created with aud_timer_new
// stay valid objects for their owners to release.
void aud_runloop_release(aud_runloop_t *loop);

// Watches any descriptor (sockets, eventfds, pipes). A watch removed during a
// pass is not called again in that pass; re-adding it in the same pass gives
// ALREADY. The 1025th descriptor of one kind gives NOBUFS. A descriptor
// closed while still watched is reported to its watch once, then dropped.
aud_error_t aud_runloop_watch(aud_runloop_t *loop, aud_socket_t s, aud_watch_kind_t kind,
                              aud_watch_fn fn, void *user, aud_watch_mode_t mode);
size_t aud_runloop_watch_count(const aud_runloop_t *loop, aud_watch_kind_t kind);

// Queues fn(arg) for the next pass; *id (optional) names it for cancelling.
aud_error_t aud_runloop_defer(aud_runloop_t *loop, aud_deferred_fn fn, void *arg, uint32_t *id);
aud_error_t aud_runloop_cancel_deferred(aud_runloop_t *loop, uint32_t id, aud_deferred_fn fn,
                                        void *arg);

// Runs fn once in every pass until removed (NOTFOUND when not added).
aud_error_t aud_runloop_add_idle(aud_runloop_t *loop, aud_idle_fn fn, void *user);
aud_error_t aud_runloop_remove_idle(aud_runloop_t *loop, aud_idle_fn fn, void *user);

// Called when the earliest armed timer changes outside a pass.
aud_error_t aud_runloop_set_timers_changed(aud_runloop_t *loop, aud_timers_changed_fn fn,
                                           void *user);

// How long a pass may wait now: max_wait (null means no wait), shortened to
// the earliest timer, zero while deferred calls are queued.
aud_error_t aud_runloop_next_wait(aud_runloop_t *loop, const aud_utime_t *max_wait,
                                  aud_utime_t *wait);

// One pass: wait in poll() for at most max_wait (null or zero: do not wait;
// a timer due earlier or a ready descriptor ends the wait), call the ready
// watches (readable, writable, exceptional), the deferred calls, the due
// timers, the idle callbacks and the deferred calls again. INVALIDSTATE when
// called from inside a pass.
aud_error_t aud_runloop_process_once(aud_runloop_t *loop, const aud_utime_t *max_wait);
bool aud_runloop_in_pass(const aud_runloop_t *loop);
// Due time of the earliest armed timer; false when none is armed.
bool aud_runloop_next_due(const aud_runloop_t *loop, aud_utime_t *due);

// One-shot calls without a timer object; the loop frees the timer after it
// fired (or with the loop).
aud_error_t aud_runloop_call_after(aud_runloop_t *loop, const aud_utime_t *delay, aud_timer_fn fn,
                                   void *user);
aud_error_t aud_runloop_call_at(aud_runloop_t *loop, const aud_utime_t *due, aud_timer_fn fn,
                                void *user);

// A persistent timer, stopped; release with aud_timer_release.
aud_error_t aud_timer_new(aud_runloop_t *loop, aud_timer_fn fn, void *user, aud_timer_t **out);
// Frees the timer; inside a pass the memory goes at the end of the pass.
void aud_timer_release(aud_timer_t *timer);
// A name for logs, e.g. "keepalive send" (copied).
aud_error_t aud_timer_set_name(aud_timer_t *timer, const char *name);
const char *aud_timer_get_name(const aud_timer_t *timer);
// Fires every interval, first at first_due (null: now + interval). The next
// due time after a firing is the pass's now + interval.
aud_error_t aud_timer_set_recurring(aud_timer_t *timer, const aud_utime_t *first_due,
                                    const aud_utime_t *interval);
// Fires once at due, or at now + delay when due is null.
aud_error_t aud_timer_set_oneshot(aud_timer_t *timer, const aud_utime_t *due,
                                  const aud_utime_t *delay);
// INVALIDPARAMETER for a loop-owned timer; stopping a stopped timer is a no-op.
aud_error_t aud_timer_stop(aud_timer_t *timer);
bool aud_timer_is_armed(const aud_timer_t *timer);
// False (and *due untouched) while the timer is stopped.
bool aud_timer_get_due(const aud_timer_t *timer, aud_utime_t *due);

// The select waiter runs the loop from a caller-controlled wait: prepare
// fills the descriptor set and the wait time (at most 60 s), the caller
// polls the set (or lets aud_select_waiter_wait do it), dispatch calls the
// ready watches once each and runs the rest of the pass.
aud_error_t aud_select_waiter_new(aud_runloop_t *loop, aud_select_waiter_t **out);
void aud_select_waiter_release(aud_select_waiter_t *waiter);
aud_error_t aud_select_waiter_prepare(aud_select_waiter_t *waiter, const aud_utime_t *max_wait,
                                      aud_utime_t *wait);
// The prepared set; valid until the next prepare. Poll fills revents.
aud_error_t aud_select_waiter_fds(aud_select_waiter_t *waiter, pollfd **fds, size_t *count);
aud_error_t aud_select_waiter_dispatch(aud_select_waiter_t *waiter);
// prepare + poll + dispatch.
aud_error_t aud_select_waiter_wait(aud_select_waiter_t *waiter, const aud_utime_t *max_wait);
