/*
 * Formats log lines into 1000-byte stack buffers, so longer text is cut at 999 characters. Event
 * lines go to the event callback; standard-output lines go to the trace sink when one is set, else
 * to printf with a flush. The limited variant asks the limiter before formatting, then notes each
 * written line as its sample, and the suppressed counts come back as ordinary standard-output
 * lines.
 */
#include "engine/engine_log.h"

#include "engine/engine_internal.h"

#include "netaudio/platform/aud_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {
constexpr size_t kLineBuffer = 1000;

// Stored from any thread through updateLibSetTraceCallback, read on every write.
std::atomic<TraceCallback> g_trace_sink{nullptr};

// The protocol trace goes to the front end's sink when it has one.
void write_trace(const char *line)
{
    // A set sink takes the line instead of standard output, with no flush.
    if (TraceCallback sink = g_trace_sink.load()) {
        sink(line);
        return;
    }
    (void)printf("%s", line);
    (void)fflush(nullptr);
}

// Goes through the unlimited writer, so a summary line is never itself counted or suppressed.
void report_to_stdout(void *, unsigned, unsigned suppressed, const char *sample)
{
    engine_log_stdout("%u similar lines suppressed (like: %s)\r\n", suppressed, sample);
}
} // namespace

void engine_log_event(const char *fmt, ...)
{
    // Without a callback the line is not even formatted.
    EventCallback cb = engine_callbacks().event.load();
    if (!cb)
        return;
    char line[kLineBuffer];
    va_list ap;
    va_start(ap, fmt);
    (void)vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    cb(line);
}

void engine_log_stdout(const char *fmt, ...)
{
    char line[kLineBuffer];
    va_list ap;
    va_start(ap, fmt);
    (void)vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    write_trace(line);
}

void engine_log_stdout_limited(aud_log_limiter_t *limiter, const char *fmt, ...)
{
    // A refused line costs no formatting.
    if (!aud_log_limiter_admit(limiter, AUD_LOG_ERROR, fmt, report_to_stdout, nullptr))
        return;
    char line[kLineBuffer];
    va_list ap;
    va_start(ap, fmt);
    (void)vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    write_trace(line);
    // Noted after writing, giving the limiter the formatted text as the sample for later
    // summaries.
    aud_log_limiter_note(limiter, fmt, line);
}

void updateLibSetTraceCallback(TraceCallback cb)
{
    g_trace_sink.store(cb);
}

void engine_log_stdout_flush(aud_log_limiter_t *limiter, bool all)
{
    aud_log_limiter_flush_to(limiter, all, report_to_stdout, nullptr);
}
