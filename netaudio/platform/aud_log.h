// The environment logger (levels per sink: network, standard output, standard
// error, file, debugger output, callback) and the process-wide logger used by
// the DNS-SD layer. Logging never fails towards its caller: a sink that cannot
// write loses that line only.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "netaudio/platform/aud_error.h"
#include "netaudio/platform/aud_socket.h"
#include "netaudio/platform/aud_time.h"

struct aud_log_t;

// Environment logger levels: lower is more severe.
enum aud_log_level_t : unsigned {
    AUD_LOG_NONE = 0,
    AUD_LOG_CRITICAL = 1,
    AUD_LOG_ERROR = 2,
    AUD_LOG_WARNING = 3,
    AUD_LOG_NOTICE = 4,
    AUD_LOG_INFO = 5,
    AUD_LOG_DEBUG = 6,
    AUD_LOG_VERBOSE = 7,
};

enum aud_log_sink_t : unsigned {
    AUD_LOG_SINK_NETWORK = 0,
    AUD_LOG_SINK_STDOUT = 1,
    AUD_LOG_SINK_STDERR = 2,
    AUD_LOG_SINK_FILE = 3,
    AUD_LOG_SINK_DEBUGGER = 4,
    AUD_LOG_SINK_CALLBACK = 5,
    AUD_LOG_SINK_COUNT = 6,
};

// Timestamp flag bits (aud_log_set_timestamps).
enum : unsigned {
    AUD_LOG_TS_NETWORK = 1u << 0,
    AUD_LOG_TS_STDOUT = 1u << 1,
    AUD_LOG_TS_STDERR = 1u << 2,
    AUD_LOG_TS_FILE = 1u << 3,
    AUD_LOG_TS_DEBUGGER = 1u << 4, // also the callback sink
    AUD_LOG_TS_DEFAULT = AUD_LOG_TS_STDOUT | AUD_LOG_TS_STDERR | AUD_LOG_TS_FILE,
};

// Where the debugger sink's lines go on this system.
enum aud_log_debugger_target_t : unsigned {
    AUD_LOG_DEBUGGER_STDERR = 0,
    AUD_LOG_DEBUGGER_SYSLOG = 1,
};

inline constexpr size_t AUD_LOG_BUFFER_SIZE = 16384;
inline constexpr size_t AUD_LOG_DATAGRAM_SIZE = 1458;
inline constexpr int AUD_LOG_MAX_NETWORK_DESTINATIONS = 2;

// Callback sink: the line (with timestamp when AUD_LOG_TS_DEBUGGER is set),
// valid only during the call.
using aud_log_callback_fn = void (*)(void *user, unsigned level, const char *line);

// "Critical", ..., "Verbose"; "Undef" above 7.
const char *aud_log_level_name(unsigned level);

// A new logger: overall level WARNING, standard error at WARNING, every other
// sink off (level NONE), default timestamps.
aud_error_t aud_log_new(aud_log_t **out);
void aud_log_release(aud_log_t *log);

aud_error_t aud_log_set_level(aud_log_t *log, unsigned max_level);
unsigned aud_log_get_level(const aud_log_t *log);
aud_error_t aud_log_set_sink_level(aud_log_t *log, aud_log_sink_t sink, unsigned max_level);
aud_error_t aud_log_set_timestamps(aud_log_t *log, unsigned flags);
// Appends to the file at path (null closes the file sink's file).
aud_error_t aud_log_set_file(aud_log_t *log, const char *path);
aud_error_t aud_log_set_callback(aud_log_t *log, aud_log_callback_fn fn, void *user);
// Identifier (may be null) and target of the debugger sink.
aud_error_t aud_log_set_debugger(aud_log_t *log, const char *ident,
                                 aud_log_debugger_target_t target);
// Adds a network destination; the logger takes s (AUD_SOCKET_INVALID makes
// it open its own) and closes it on removal or release. NOBUFS when both
// destinations are in use.
aud_error_t aud_log_add_network_destination(aud_log_t *log, aud_socket_t s,
                                            const aud_sockaddr_t *to);
void aud_log_clear_network_destinations(aud_log_t *log);
int aud_log_network_destination_count(const aud_log_t *log);

// Writes one line to every sink whose level is at least level; nothing when
// log is null or level is above the overall level.
void aud_log(aud_log_t *log, unsigned level, const char *format, ...);
void aud_vlog(aud_log_t *log, unsigned level, const char *format, va_list args);

// Repeats of one kind of line from one source, such as a peer that keeps
// sending malformed datagrams, are limited: at most
// AUD_LOG_REPEATS_PER_SECOND lines of a kind each second, then one line that
// says how many were left out. A kind is a format string (compared by
// address); a source is one limiter, kept by whoever reads from that peer.
inline constexpr unsigned AUD_LOG_REPEATS_PER_SECOND = 5;
inline constexpr size_t AUD_LOG_LIMITER_KINDS = 8;
inline constexpr size_t AUD_LOG_LIMITER_SAMPLE = 96;

struct aud_log_limiter_t {
    struct Kind {
        const char *format = nullptr;
        unsigned level = 0;
        aud_utime_t window_start{};
        unsigned logged = 0;
        unsigned suppressed = 0;
        char sample[AUD_LOG_LIMITER_SAMPLE] = {}; // start of the last line written
    };
    Kind kinds[AUD_LOG_LIMITER_KINDS];
};

// The limiter's decision for one line of kind format, for writers that are
// not an aud_log_t (the engine's standard output): true to write it. A kind
// whose second has ended first has its count of left-out lines handed to
// report. After writing, aud_log_limiter_note keeps the start of the line
// for that count.
using aud_log_limiter_report_fn = void (*)(void *user, unsigned level, unsigned suppressed,
                                           const char *sample);
bool aud_log_limiter_admit(aud_log_limiter_t *limiter, unsigned level, const char *format,
                           aud_log_limiter_report_fn report, void *user);
void aud_log_limiter_note(aud_log_limiter_t *limiter, const char *format, const char *line);
// As aud_log_limiter_flush, for such writers.
void aud_log_limiter_flush_to(aud_log_limiter_t *limiter, bool all, aud_log_limiter_report_fn report,
                              void *user);
// As aud_log, through the limiter (a null limiter limits nothing).
void aud_log_limited(aud_log_t *log, aud_log_limiter_t *limiter, unsigned level, const char *format,
                     ...) __attribute__((format(printf, 4, 5)));
// Writes the "suppressed" line of every kind whose second has ended (all of
// them when all is set, as before the source goes away).
void aud_log_limiter_flush(aud_log_t *log, aud_log_limiter_t *limiter, bool all);

// Process-wide logger: higher levels are more severe.
enum aud_plog_level_t : int {
    AUD_PLOG_NO_ERROR = 0,
    AUD_PLOG_DEBUG = 1,
    AUD_PLOG_INFO = 2,
    AUD_PLOG_NOTICE = 3,
    AUD_PLOG_WARNING = 4,
    AUD_PLOG_ERROR = 5,
    AUD_PLOG_CRITICAL = 6,
    AUD_PLOG_FATAL = 7,
};

// Sink bits of the process-wide logger.
enum : unsigned {
    AUD_PLOG_SINK_STDOUT = 1u << 0,
    AUD_PLOG_SINK_STDERR = 1u << 1,
    AUD_PLOG_SINK_DEBUGGER = 1u << 2,
    AUD_PLOG_SINK_NETWORK = 1u << 4,
    AUD_PLOG_SINK_FILE = 1u << 5,
};

// "No error", "Debug", ..., "Fatal error"; "Undefined error" from 8.
const char *aud_plog_level_name(int level);
// Back to the defaults: threshold 4, standard error only, stream threshold 4,
// timestamps on, no network, no file, no preallocated buffer.
void aud_plog_reset();
void aud_plog_set_threshold(int level);
void aud_plog_set_sinks(unsigned sink_flags);
void aud_plog_set_stream_threshold(int level);
void aud_plog_set_timestamps(bool on);
// The socket stays the caller's.
aud_error_t aud_plog_set_network(aud_socket_t s, const aud_sockaddr_t *to, int threshold);
aud_error_t aud_plog_set_file(const char *path);
// A caller-owned formatting buffer (null: allocate per line).
void aud_plog_set_buffer(char *buf, size_t size);
void aud_plog(int level, const char *format, ...);
void aud_vplog(int level, const char *format, va_list args);
