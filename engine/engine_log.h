// The engine's two logging channels: the event log (to eventCallback) and
// standard output.
#pragma once

// Formats into a 1000-byte buffer and hands the line to eventCallback.
void engine_log_event(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into a 1000-byte buffer, writes it to standard output and flushes.
void engine_log_stdout(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

struct aud_log_limiter_t;
// As engine_log_stdout, with repeats of one fmt limited through limiter (a
// few a second, then a line that counts the rest): for lines a peer can
// make the engine write over and over.
void engine_log_stdout_limited(aud_log_limiter_t *limiter, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
// Writes the counts of lines left out whose second has ended (all of them
// when all is set).
void engine_log_stdout_flush(aud_log_limiter_t *limiter, bool all);
