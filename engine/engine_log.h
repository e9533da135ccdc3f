// The engine's two logging channels: the event log (to eventCallback) and
// standard output.
#pragma once

// Formats into a 1000-byte buffer and hands the line to eventCallback.
void engine_log_event(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into a 1000-byte buffer, writes it to standard output and flushes.
void engine_log_stdout(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
