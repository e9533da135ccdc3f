/*
 * Supplies time values in microseconds: a monotonic "now" that a test can replace with its own
 * source, a wall clock for dates, and arithmetic that routes through int64 microseconds so every
 * result comes back normalised. aud_time_set_source publishes a function and user pointer together
 * through an atomic pointer into one of two alternating slots, and aud_utime_get loads that
 * pointer once per call. The sleeps round up to whole milliseconds and report a signal-cut wait as
 * INTERRUPTED.
 */
#include "netaudio/platform/aud_time.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <sys/time.h>

#include <atomic>

namespace {
// A function and its user pointer are published as one unit, so a reader never pairs one source's
// function with another's pointer.
struct TimeSource {
    aud_time_source_fn fn;
    void *user;
};
std::atomic<TimeSource *> g_source{nullptr};
TimeSource g_sources[2];
// Counts calls to aud_time_set_source; its low bit picks the slot to fill next.
std::atomic<int> g_next_source{0};
}  // namespace

void aud_time_set_source(aud_time_source_fn fn, void *user)
{
    // Null returns to the monotonic clock; the slots are left as they are.
    if (!fn) {
        g_source.store(nullptr);
        return;
    }
    // Two alternating slots: a reader holding the previous one still sees a
    // complete pair.
    TimeSource &slot = g_sources[g_next_source.fetch_add(1) & 1];
    slot = {fn, user};
    g_source.store(&slot);
}

void aud_utime_get(aud_utime_t *now)
{
    if (!now)
        return;
    // The pointer is loaded once, so fn and user come from the same slot.
    if (TimeSource *source = g_source.load()) {
        source->fn(now, source->user);
        return;
    }
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    now->secs = static_cast<int32_t>(ts.tv_sec);
    now->usecs = static_cast<int32_t>(ts.tv_nsec / 1000);
}

void aud_utime_get_wall(aud_utime_t *now)
{
    if (!now)
        return;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    now->secs = static_cast<int32_t>(ts.tv_sec);
    now->usecs = static_cast<int32_t>(ts.tv_nsec / 1000);
}

aud_utime_t aud_utime_from_us(int64_t us)
{
    // Division truncates toward zero, so a negative remainder is moved up: -1 us gives secs 0 and
    // rest -1, corrected to {-1, 999999}.
    int64_t secs = us / 1000000;
    int64_t rest = us % 1000000;
    if (rest < 0) {
        rest += 1000000;
        --secs;
    }
    return aud_utime_t{static_cast<int32_t>(secs), static_cast<int32_t>(rest)};
}

int64_t aud_utime_to_us(const aud_utime_t *t)
{
    return t ? static_cast<int64_t>(t->secs) * 1000000 + t->usecs : 0;
}

void aud_utime_normalise(aud_utime_t *t)
{
    // {0, 1500000} becomes 1500000 us and then {1, 500000}.
    if (t)
        *t = aud_utime_from_us(aud_utime_to_us(t));
}

void aud_utime_add(aud_utime_t *t, const aud_utime_t *add)
{
    if (t && add)
        *t = aud_utime_from_us(aud_utime_to_us(t) + aud_utime_to_us(add));
}

void aud_utime_sub(aud_utime_t *t, const aud_utime_t *sub)
{
    if (t && sub)
        *t = aud_utime_from_us(aud_utime_to_us(t) - aud_utime_to_us(sub));
}

int aud_utime_compare(const aud_utime_t *a, const aud_utime_t *b)
{
    // Seconds decide first and microseconds only on a tie, so the order is exact only for
    // normalised values; both pointers must be non-null.
    if (a->secs != b->secs)
        return a->secs < b->secs ? -1 : 1;
    if (a->usecs != b->usecs)
        return a->usecs < b->usecs ? -1 : 1;
    return 0;
}

char *aud_utime_ctime(const aud_utime_t *t, char buf[AUD_CTIME_SIZE])
{
    if (!buf)
        return buf;
    aud_utime_t now;
    if (!t) {
        aud_utime_get_wall(&now);
        t = &now;
    }
    const time_t secs = t->secs;
    struct tm tm {};
    if (!localtime_r(&secs, &tm) || strftime(buf, AUD_CTIME_SIZE, "%a %b %d %H:%M:%S %Y", &tm) == 0) {
        buf[0] = '\0';
        return buf;
    }
    // strftime gives "05" for the day; a space in the tens place yields ctime's "Dec  5" form.
    if (buf[8] == '0')
        buf[8] = ' ';
    return buf;
}

aud_error_t aud_sleep_duration_ms(const aud_utime_t *t, uint64_t *ms)
{
    if (!t || !ms || t->secs < 0 || t->usecs < 0)
        return AUD_ERR_INVALIDPARAMETER;
    // Rounds up: {1, 1} is 1000001 us, and (1000001 + 999) / 1000 gives 1001 ms.
    const uint64_t us = static_cast<uint64_t>(t->secs) * 1000000u + static_cast<uint64_t>(t->usecs);
    *ms = (us + 999) / 1000;
    return AUD_SUCCESS;
}

aud_error_t aud_sleep_ms(uint32_t ms)
{
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    if (nanosleep(&ts, nullptr) != 0)
        return errno == EINTR ? AUD_ERR_INTERRUPTED : aud_error_last_os();
    return AUD_SUCCESS;
}

aud_error_t aud_sleep(const aud_utime_t *t)
{
    uint64_t ms = 0;
    const aud_error_t rc = aud_sleep_duration_ms(t, &ms);
    if (rc != AUD_SUCCESS)
        return rc;
    // The rounded milliseconds are split into seconds and nanoseconds for nanosleep.
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    if (nanosleep(&ts, nullptr) != 0)
        return errno == EINTR ? AUD_ERR_INTERRUPTED : aud_error_last_os();
    return AUD_SUCCESS;
}
