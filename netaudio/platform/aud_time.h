// Time values (monotonic for waits, wall clock for dates), sleeping and the
// ctime-style text form.
#pragma once

#include <cstdint>
#include <cstddef>

#include "netaudio/platform/aud_error.h"

// Seconds and microseconds since 1970-01-01 UTC; microseconds are kept in
// 0..999999 by every function here.
struct aud_utime_t {
    int32_t secs;
    int32_t usecs;
};

inline constexpr size_t AUD_CTIME_SIZE = 26;

// Now, for time-outs, intervals and timers: the monotonic clock (seconds
// since an arbitrary start), which a change of the PC's date and time does
// not move. Never a date.
void aud_utime_get(aud_utime_t *now);
// Now, from the wall clock (UTC): only for dates shown or logged.
void aud_utime_get_wall(aud_utime_t *now);

// Replaces the clock of aud_utime_get for the whole process, so a test can
// move time on by hand (timers, keepalives); null restores the monotonic
// clock.
using aud_time_source_fn = void (*)(aud_utime_t *now, void *user);
void aud_time_set_source(aud_time_source_fn fn, void *user);
// Moves whole millions of microseconds into seconds (also for negatives).
void aud_utime_normalise(aud_utime_t *t);
// *t += *add, normalised.
void aud_utime_add(aud_utime_t *t, const aud_utime_t *add);
// *t -= *sub, normalised.
void aud_utime_sub(aud_utime_t *t, const aud_utime_t *sub);
// <0, 0, >0 as a is before, equal to, after b.
int aud_utime_compare(const aud_utime_t *a, const aud_utime_t *b);
// Microseconds of t (may be negative).
int64_t aud_utime_to_us(const aud_utime_t *t);
aud_utime_t aud_utime_from_us(int64_t us);

// "Sat Dec  5 17:44:48 2026" for t (local time), or for now when t is null.
// buf holds AUD_CTIME_SIZE bytes; returns buf.
char *aud_utime_ctime(const aud_utime_t *t, char buf[AUD_CTIME_SIZE]);

// The whole milliseconds a sleep of t lasts (rounded up); INVALIDPARAMETER for
// negative parts.
aud_error_t aud_sleep_duration_ms(const aud_utime_t *t, uint64_t *ms);
// Sleeps t rounded up to whole milliseconds; INTERRUPTED when a signal ends
// the wait early.
aud_error_t aud_sleep(const aud_utime_t *t);
aud_error_t aud_sleep_ms(uint32_t ms);
