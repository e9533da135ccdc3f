/*
 * Implements two loggers and a repeat limiter. The per-instance logger formats each line once,
 * into a buffer allocated on first use, and passes it to six sinks; each sink has its own level,
 * checked after the overall level. The network sink splits lines into datagrams. When a send fails
 * it reports this by calling aud_log again with in_network_report set, so the report is formatted
 * into a local string and skips the network sink. The limiter keys rows by format-string address
 * and counts lines per one-second window. The process-wide logger is a single object guarded by a
 * recursive mutex; its levels rise with severity.
 */
#include "netaudio/platform/aud_log.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <syslog.h>

#include "netaudio/platform/aud_format.h"
#include "netaudio/platform/aud_time.h"

namespace {

// Indexed by aud_log_level_t value; its eight entries are why aud_log_level_name checks level < 8.
const char *const kLevelNames[] = {"None",   "Critical", "Error", "Warning",
                                   "Notice", "Info",     "Debug", "Verbose"};

// Indexed by aud_plog_level_t value 0..7.
const char *const kPlogLevelNames[] = {"No error", "Debug", "Info",           "Notice",
                                       "Warning",  "Error", "Critical error", "Fatal error"};

// "Dec 12 17:44:48": the ctime text without weekday and year.
std::string short_timestamp()
{
    // In the ctime layout the weekday and its space take the first 4 characters and month, day and
    // time the next 15, so substr(4, 15) turns "Thu Dec 12 17:44:48 2024" into "Dec 12 17:44:48".
    char ctime_text[AUD_CTIME_SIZE];
    aud_utime_ctime(nullptr, ctime_text);
    return std::string(ctime_text).substr(4, 15);
}

// A slot whose socket is AUD_SOCKET_INVALID is free; the add, count and send loops all test only
// that field.
struct NetworkDestination {
    aud_socket_t socket = AUD_SOCKET_INVALID;
    aud_sockaddr_t to{};
};

// Deleter for unique_ptr<FILE>, so reset() and destruction close the stream and a null pointer is
// skipped.
struct FileCloser {
    void operator()(FILE *f) const
    {
        if (f)
            fclose(f);
    }
};

// NONE, DEBUG, VERBOSE and any unknown level all map to LOG_DEBUG.
int syslog_priority(unsigned level)
{
    switch (level) {
    case AUD_LOG_CRITICAL: return LOG_CRIT;
    case AUD_LOG_ERROR: return LOG_ERR;
    case AUD_LOG_WARNING: return LOG_WARNING;
    case AUD_LOG_NOTICE: return LOG_NOTICE;
    case AUD_LOG_INFO: return LOG_INFO;
    default: return LOG_DEBUG;
    }
}

} // namespace

struct aud_log_t {
    unsigned level = AUD_LOG_WARNING;
    // Indexed by aud_log_sink_t; only standard error starts enabled, at WARNING.
    unsigned sink_level[AUD_LOG_SINK_COUNT] = {AUD_LOG_NONE, AUD_LOG_NONE, AUD_LOG_WARNING,
                                               AUD_LOG_NONE, AUD_LOG_NONE, AUD_LOG_NONE};
    unsigned timestamps = AUD_LOG_TS_DEFAULT;
    std::unique_ptr<FILE, FileCloser> file;
    aud_log_callback_fn callback = nullptr;
    void *callback_user = nullptr;
    std::string debugger_ident;
    bool has_debugger_ident = false;
    aud_log_debugger_target_t debugger_target = AUD_LOG_DEBUGGER_STDERR;
    NetworkDestination network[AUD_LOG_MAX_NETWORK_DESTINATIONS];
    // Stays allocated until the logger is released, so every line after the first reuses it.
    std::unique_ptr<char[]> buffer; // allocated on first use
    // Set while the network sink reports its own failure: that report must
    // not go back into the network sink nor overwrite the line being sent.
    bool in_network_report = false;

    // Closes every occupied slot, including sockets the caller handed in, since the logger owns
    // them once added.
    ~aud_log_t()
    {
        for (auto &d : network)
            aud_socket_close(&d.socket);
    }
};

const char *aud_log_level_name(unsigned level)
{
    return level < 8 ? kLevelNames[level] : "Undef";
}

// Uses nothrow new so an allocation failure becomes AUD_ERR_NOMEMORY instead of an exception.
aud_error_t aud_log_new(aud_log_t **out)
{
    if (!out)
        return AUD_ERR_INVALIDPARAMETER;
    *out = new (std::nothrow) aud_log_t;
    return *out ? AUD_SUCCESS : AUD_ERR_NOMEMORY;
}

void aud_log_release(aud_log_t *log)
{
    delete log;
}

aud_error_t aud_log_set_level(aud_log_t *log, unsigned max_level)
{
    if (!log)
        return AUD_ERR_INVALIDPARAMETER;
    log->level = max_level;
    return AUD_SUCCESS;
}

unsigned aud_log_get_level(const aud_log_t *log)
{
    return log ? log->level : AUD_LOG_NONE;
}

aud_error_t aud_log_set_sink_level(aud_log_t *log, aud_log_sink_t sink, unsigned max_level)
{
    if (!log || sink >= AUD_LOG_SINK_COUNT)
        return AUD_ERR_INVALIDPARAMETER;
    log->sink_level[sink] = max_level;
    return AUD_SUCCESS;
}

aud_error_t aud_log_set_timestamps(aud_log_t *log, unsigned flags)
{
    if (!log)
        return AUD_ERR_INVALIDPARAMETER;
    log->timestamps = flags;
    return AUD_SUCCESS;
}

aud_error_t aud_log_set_file(aud_log_t *log, const char *path)
{
    if (!log)
        return AUD_ERR_INVALIDPARAMETER;
    // The old file is closed before the new open, so a failed open leaves the file sink with no
    // file rather than the previous one.
    log->file.reset();
    if (!path)
        return AUD_SUCCESS;
    // "a" appends; "e" is the glibc flag that opens the descriptor close-on-exec.
    FILE *f = fopen(path, "ae");
    if (!f)
        return aud_error_last_os();
    log->file.reset(f);
    return AUD_SUCCESS;
}

aud_error_t aud_log_set_callback(aud_log_t *log, aud_log_callback_fn fn, void *user)
{
    if (!log)
        return AUD_ERR_INVALIDPARAMETER;
    log->callback = fn;
    log->callback_user = user;
    return AUD_SUCCESS;
}

aud_error_t aud_log_set_debugger(aud_log_t *log, const char *ident,
                                 aud_log_debugger_target_t target)
{
    if (!log || (target != AUD_LOG_DEBUGGER_STDERR && target != AUD_LOG_DEBUGGER_SYSLOG))
        return AUD_ERR_INVALIDPARAMETER;
    // Kept apart from the string so a null ident (no "ident:" part) differs from an empty one (a
    // lone ":").
    log->has_debugger_ident = ident != nullptr;
    log->debugger_ident = ident ? ident : "";
    log->debugger_target = target;
    return AUD_SUCCESS;
}

aud_error_t aud_log_add_network_destination(aud_log_t *log, aud_socket_t s,
                                            const aud_sockaddr_t *to)
{
    // Only IPv4 destinations are accepted; the address length must match sockaddr_in exactly.
    if (!log || !to || to->len != sizeof(sockaddr_in) || to->in.sin_family != AF_INET)
        return AUD_ERR_INVALIDPARAMETER;
    // Takes the first free slot. If socket creation fails the call returns before writing the
    // slot, so the slot stays free.
    for (auto &d : log->network) {
        if (d.socket != AUD_SOCKET_INVALID)
            continue;
        if (s == AUD_SOCKET_INVALID) {
            const aud_error_t rc = aud_socket_udp_new(&s);
            if (rc != AUD_SUCCESS)
                return rc;
        }
        d.socket = s;
        d.to = *to;
        return AUD_SUCCESS;
    }
    return AUD_ERR_NOBUFS;
}

void aud_log_clear_network_destinations(aud_log_t *log)
{
    if (!log)
        return;
    for (auto &d : log->network)
        aud_socket_close(&d.socket);
}

int aud_log_network_destination_count(const aud_log_t *log)
{
    int n = 0;
    // Counts occupied slots; a null log gives 0.
    for (int i = 0; log && i < AUD_LOG_MAX_NETWORK_DESTINATIONS; ++i)
        n += log->network[i].socket != AUD_SOCKET_INVALID;
    return n;
}

namespace {

// Writes "[timestamp ]Level text" and adds a newline only when the text lacks one; empty text
// still yields one line.
void write_stream(FILE *stream, bool timestamp, unsigned level, const char *text, size_t len)
{
    if (!stream)
        return;
    if (timestamp)
        fprintf(stream, "%s ", short_timestamp().c_str());
    fprintf(stream, "%s %s%s", aud_log_level_name(level), text,
            len && text[len - 1] == '\n' ? "" : "\n");
    fflush(stream);
}

// Builds "[timestamp ]ident:Level:text". Syslog gets it as is, while standard error gets a
// trailing newline added if missing.
void write_debugger(aud_log_t *log, unsigned level, const char *text)
{
    std::string line;
    if (log->timestamps & AUD_LOG_TS_DEBUGGER)
        line = short_timestamp() + " ";
    if (log->has_debugger_ident)
        line += log->debugger_ident + ":";
    line += aud_log_level_name(level);
    line += ":";
    line += text;
    if (log->debugger_target == AUD_LOG_DEBUGGER_SYSLOG) {
        syslog(syslog_priority(level), "%s", line.c_str());
    } else {
        if (line.empty() || line.back() != '\n')
            line += '\n';
        fputs(line.c_str(), stderr);
        fflush(stderr);
    }
}

// Sends one line as datagrams of at most AUD_LOG_DATAGRAM_SIZE bytes: the
// first carries the prefix, the rest carry text only.
aud_error_t send_network_line(const NetworkDestination &d, const std::string &prefix,
                              const char *text, size_t len)
{
    // Example: an 18-byte prefix and 3000 bytes of text give datagrams carrying 1440, 1458 and 102
    // text bytes. Empty text still sends one prefix-only datagram, because the loop is do-while.
    char datagram[AUD_LOG_DATAGRAM_SIZE];
    size_t offset = 0;
    bool first = true;
    do {
        size_t used = 0;
        if (first) {
            // A prefix longer than the datagram is cut, leaving no room for text in the first
            // datagram.
            used = prefix.size() < sizeof(datagram) ? prefix.size() : sizeof(datagram);
            memcpy(datagram, prefix.data(), used);
        }
        const size_t room = sizeof(datagram) - used;
        const size_t chunk = len - offset < room ? len - offset : room;
        memcpy(datagram + used, text + offset, chunk);
        size_t sent = 0;
        const aud_error_t rc = aud_socket_send_to(d.socket, datagram, used + chunk, &d.to, &sent);
        if (rc != AUD_SUCCESS)
            return rc;
        // A datagram that carried nothing past the prefix lost the line.
        if (sent < used + chunk && sent <= used)
            return AUD_ERR_FAULT;
        offset += chunk;
        first = false;
    } while (offset < len);
    return AUD_SUCCESS;
}

// The prefix is "[timestamp] X ", X being the first letter of the level name, e.g. "Dec 12
// 17:44:48 W " or " W ".
void write_network(aud_log_t *log, unsigned level, const char *text, size_t len)
{
    std::string prefix;
    if (log->timestamps & AUD_LOG_TS_NETWORK)
        prefix = short_timestamp();
    prefix += ' ';
    prefix += aud_log_level_name(level)[0];
    prefix += ' ';
    for (auto &d : log->network) {
        if (d.socket == AUD_SOCKET_INVALID)
            continue;
        const aud_error_t rc = send_network_line(d, prefix, text, len);
        if (rc == AUD_SUCCESS)
            continue;
        // The destination's text and descriptor are captured first, because the slot may be
        // cleared below.
        char where[AUD_SOCKADDR_TEXT_SIZE];
        aud_sockaddr_to_text(&d.to, where, sizeof(where));
        const int fd = d.socket;
        // While set, the nested aud_log formats into its own string, so the shared buffer keeps
        // this line for the remaining destinations, and the report skips the network sink.
        log->in_network_report = true;
        // A closed descriptor reads as BADF here rather than NOTSOCK; both
        // mean the destination can never work again. The number is forgotten,
        // not closed: it may already belong to another file of the process.
        if (rc == AUD_ERR_NOTSOCK || rc == AUD_ERR_BADF) {
            // Clearing the slot lowers the destination count and makes later lines skip it. Other
            // errors keep the destination for the next line.
            d.socket = AUD_SOCKET_INVALID;
            aud_log(log, AUD_LOG_ERROR,
                    "aud_log: bad network logging socket %d - network logging disabled: %s (%d)",
                    fd, aud_error_message(rc), rc);
        } else {
            aud_log(log, AUD_LOG_NOTICE, "aud_log: network logging to %s (fd %d) failed: %s (%d)",
                    where, fd, aud_error_message(rc), rc);
        }
        log->in_network_report = false;
    }
}

} // namespace

void aud_vlog(aud_log_t *log, unsigned level, const char *format, va_list args)
{
    // The overall level is checked before any formatting, so filtered lines cost nothing.
    if (!log || level > log->level || !format)
        return;
    std::string nested;
    char *text;
    size_t len;
    if (log->in_network_report) {
        if (!aud_vformat_append(nested, format, args))
            return;
        // Cut to the same length the shared buffer can hold, so a report is no longer than an
        // ordinary line.
        if (nested.size() > AUD_LOG_BUFFER_SIZE - 1)
            nested.resize(AUD_LOG_BUFFER_SIZE - 1);
        text = nested.data();
        len = nested.size();
    } else {
        // If this allocation fails the line is dropped and the next call tries again.
        if (!log->buffer) {
            log->buffer.reset(new (std::nothrow) char[AUD_LOG_BUFFER_SIZE]);
            if (!log->buffer)
                return;
        }
        text = log->buffer.get();
        const int n = aud_vsnprintf(text, AUD_LOG_BUFFER_SIZE, format, args);
        if (n < 0)
            return;
        // The length is measured on the stored text rather than taken from n.
        len = strlen(text);
    }

    // Each sink compares its own level with the line's level; a sink at NONE (0) passes no line of
    // level 1 or above.
    if (log->sink_level[AUD_LOG_SINK_STDOUT] >= level)
        write_stream(stdout, log->timestamps & AUD_LOG_TS_STDOUT, level, text, len);
    if (log->sink_level[AUD_LOG_SINK_STDERR] >= level)
        write_stream(stderr, log->timestamps & AUD_LOG_TS_STDERR, level, text, len);
    if (log->sink_level[AUD_LOG_SINK_FILE] >= level && log->file)
        write_stream(log->file.get(), log->timestamps & AUD_LOG_TS_FILE, level, text, len);
    if (log->sink_level[AUD_LOG_SINK_DEBUGGER] >= level)
        write_debugger(log, level, text);
    if (log->sink_level[AUD_LOG_SINK_CALLBACK] >= level && log->callback) {
        // The callback sink shares the debugger's timestamp flag and has no flag of its own.
        if (log->timestamps & AUD_LOG_TS_DEBUGGER) {
            const std::string line = short_timestamp() + " " + text;
            log->callback(log->callback_user, level, line.c_str());
        } else {
            log->callback(log->callback_user, level, text);
        }
    }
    // Skipped during a failure report, so the report cannot recurse into the sink that just
    // failed.
    if (log->sink_level[AUD_LOG_SINK_NETWORK] >= level && !log->in_network_report)
        write_network(log, level, text, len);
}

void aud_log(aud_log_t *log, unsigned level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    aud_vlog(log, level, format, ap);
    va_end(ap);
}

// ---- repeat limiter ----

namespace {

// One second in microseconds: the length of each kind's counting window.
constexpr int64_t kRepeatWindowUs = 1000000;

// Measures now minus the window start.
bool window_over(const aud_log_limiter_t::Kind &k, const aud_utime_t &now)
{
    aud_utime_t elapsed = now;
    aud_utime_sub(&elapsed, &k.window_start);
    const int64_t us = aud_utime_to_us(&elapsed);
    // A clock that stepped back also ends the window.
    return us >= kRepeatWindowUs || us < 0;
}

void report_suppressed(aud_log_limiter_t::Kind &k, aud_log_limiter_report_fn report, void *user)
{
    // The count is zeroed even when no report function is given, so a count is reported at most
    // once.
    if (k.suppressed && report)
        report(user, k.level, k.suppressed, k.sample);
    k.suppressed = 0;
}

// Returns the row for this format, else the first empty row, else the row whose window started
// earliest. Rows fill from the front and an emptied row is refilled by the caller at once, so an
// empty row means no later row holds this format.
aud_log_limiter_t::Kind *kind_for(aud_log_limiter_t *limiter, const char *format, aud_log_limiter_report_fn report,
                                  void *user)
{
    aud_log_limiter_t::Kind *oldest = nullptr;
    for (auto &k : limiter->kinds) {
        if (k.format == format)
            return &k;
        if (!k.format)
            return &k;
        if (!oldest || aud_utime_compare(&k.window_start, &oldest->window_start) < 0)
            oldest = &k;
    }
    // More kinds than rows: the row idle longest makes room, its count said first.
    report_suppressed(*oldest, report, user);
    *oldest = aud_log_limiter_t::Kind{};
    return oldest;
}

void report_to_log(void *user, unsigned level, unsigned suppressed, const char *sample)
{
    aud_log(static_cast<aud_log_t *>(user), level, "%u similar lines suppressed (like: %s)", suppressed, sample);
}

} // namespace

bool aud_log_limiter_admit(aud_log_limiter_t *limiter, unsigned level, const char *format,
                           aud_log_limiter_report_fn report, void *user)
{
    if (!limiter)
        return true;
    aud_utime_t now;
    aud_utime_get(&now);
    aud_log_limiter_t::Kind *k = kind_for(limiter, format, report, user);
    // A new row or an ended window reports the previous count and restarts counting from now.
    if (!k->format || window_over(*k, now)) {
        report_suppressed(*k, report, user);
        k->format = format;
        k->window_start = now;
        k->logged = 0;
    }
    // Updated on every line, so a suppression report uses the level of the latest line of that
    // kind.
    k->level = level;
    // With AUD_LOG_REPEATS_PER_SECOND at 5, lines one to five in a window are admitted and line
    // six onward only raises the suppressed count.
    if (k->logged >= AUD_LOG_REPEATS_PER_SECOND) {
        ++k->suppressed;
        return false;
    }
    ++k->logged;
    return true;
}

void aud_log_limiter_note(aud_log_limiter_t *limiter, const char *format, const char *line)
{
    if (!limiter || !line)
        return;
    // Only a row that admit already created is updated; an unknown format is ignored.
    for (auto &k : limiter->kinds)
        if (k.format == format) {
            // Keeps at most 95 characters and then strips trailing CR and LF, so the sample fits
            // inside the one-line report.
            snprintf(k.sample, sizeof k.sample, "%s", line);
            size_t n = strlen(k.sample);
            while (n && (k.sample[n - 1] == '\n' || k.sample[n - 1] == '\r'))
                k.sample[--n] = '\0';
            return;
        }
}

void aud_log_limiter_flush_to(aud_log_limiter_t *limiter, bool all, aud_log_limiter_report_fn report, void *user)
{
    if (!limiter)
        return;
    aud_utime_t now;
    aud_utime_get(&now);
    // Only rows with a pending count report; with all unset, only rows whose window has ended
    // report.
    for (auto &k : limiter->kinds)
        if (k.format && k.suppressed && (all || window_over(k, now)))
            report_suppressed(k, report, user);
}

void aud_log_limited(aud_log_t *log, aud_log_limiter_t *limiter, unsigned level, const char *format, ...)
{
    // The level is checked before the limiter, so lines the logger would drop do not use up a
    // kind's quota.
    if (!log || !format || level > log->level)
        return;
    va_list ap;
    va_start(ap, format);
    if (!aud_log_limiter_admit(limiter, level, format, report_to_log, log)) {
        va_end(ap);
        return;
    }
    aud_vlog(log, level, format, ap);
    va_end(ap);
    // The line just written is still in the logger's buffer.
    if (log->buffer && !log->in_network_report)
        aud_log_limiter_note(limiter, format, log->buffer.get());
}

void aud_log_limiter_flush(aud_log_t *log, aud_log_limiter_t *limiter, bool all)
{
    aud_log_limiter_flush_to(limiter, all, report_to_log, log);
}

// ---- process-wide logger ----

namespace {

struct ProcessLogger {
    // Recursive because aud_vplog calls aud_plog for a network failure while holding the lock.
    std::recursive_mutex mutex;
    int threshold = AUD_PLOG_WARNING;
    unsigned sinks = AUD_PLOG_SINK_STDERR;
    int stream_threshold = AUD_PLOG_WARNING;
    bool timestamps = true;
    int network_threshold = AUD_PLOG_WARNING;
    aud_socket_t network_socket = AUD_SOCKET_INVALID;
    aud_sockaddr_t network_to{};
    std::unique_ptr<FILE, FileCloser> file;
    // Caller-owned; reset and set_buffer only forget it and never free it.
    char *buffer = nullptr;
    size_t buffer_size = 0;
    bool in_network = false;
};

ProcessLogger &plogger()
{
    // A function-local static is constructed on first use, and C++ makes that first construction
    // thread-safe.
    static ProcessLogger logger;
    return logger;
}

// Writes "[timestamp ]Name: text" and adds a newline only when the text lacks one.
void plog_stream(FILE *f, const ProcessLogger &p, const char *level_name, const char *text)
{
    if (!f)
        return;
    const size_t len = strlen(text);
    if (p.timestamps)
        fprintf(f, "%s ", short_timestamp().c_str());
    fprintf(f, "%s: %s%s", level_name, text, len && text[len - 1] == '\n' ? "" : "\n");
    fflush(f);
}

} // namespace

const char *aud_plog_level_name(int level)
{
    return level >= 0 && level < 8 ? kPlogLevelNames[level] : "Undefined error";
}

// The network socket is only forgotten (it stays the caller's), while the file is closed.
void aud_plog_reset()
{
    ProcessLogger &p = plogger();
    std::lock_guard lock(p.mutex);
    p.threshold = AUD_PLOG_WARNING;
    p.sinks = AUD_PLOG_SINK_STDERR;
    p.stream_threshold = AUD_PLOG_WARNING;
    p.timestamps = true;
    p.network_threshold = AUD_PLOG_WARNING;
    p.network_socket = AUD_SOCKET_INVALID;
    p.network_to = aud_sockaddr_t{};
    p.file.reset();
    p.buffer = nullptr;
    p.buffer_size = 0;
}

void aud_plog_set_threshold(int level)
{
    std::lock_guard lock(plogger().mutex);
    plogger().threshold = level;
}

void aud_plog_set_sinks(unsigned sink_flags)
{
    std::lock_guard lock(plogger().mutex);
    plogger().sinks = sink_flags;
}

void aud_plog_set_stream_threshold(int level)
{
    std::lock_guard lock(plogger().mutex);
    plogger().stream_threshold = level;
}

void aud_plog_set_timestamps(bool on)
{
    std::lock_guard lock(plogger().mutex);
    plogger().timestamps = on;
}

aud_error_t aud_plog_set_network(aud_socket_t s, const aud_sockaddr_t *to, int threshold)
{
    // An invalid socket with a null address is accepted and turns network output off.
    if (s != AUD_SOCKET_INVALID && (!to || to->len != sizeof(sockaddr_in)))
        return AUD_ERR_INVALIDPARAMETER;
    ProcessLogger &p = plogger();
    std::lock_guard lock(p.mutex);
    p.network_socket = s;
    p.network_to = to ? *to : aud_sockaddr_t{};
    p.network_threshold = threshold;
    return AUD_SUCCESS;
}

aud_error_t aud_plog_set_file(const char *path)
{
    ProcessLogger &p = plogger();
    std::lock_guard lock(p.mutex);
    p.file.reset();
    if (!path)
        return AUD_SUCCESS;
    FILE *f = fopen(path, "ae");
    if (!f)
        return aud_error_last_os();
    p.file.reset(f);
    return AUD_SUCCESS;
}

void aud_plog_set_buffer(char *buf, size_t size)
{
    ProcessLogger &p = plogger();
    std::lock_guard lock(p.mutex);
    // The buffer is used only when both the pointer and the size are non-zero; otherwise each line
    // is formatted into a string.
    p.buffer = size ? buf : nullptr;
    p.buffer_size = buf ? size : 0;
}

void aud_vplog(int level, const char *format, va_list args)
{
    ProcessLogger &p = plogger();
    // format is checked before locking; the threshold is checked after, since another thread may
    // change it.
    if (!format)
        return;
    std::lock_guard lock(p.mutex);
    if (level < p.threshold)
        return;
    std::string owned;
    const char *text;
    // A nested failure report formats into its own string, leaving the caller's buffer untouched.
    if (p.buffer && !p.in_network) {
        if (aud_vsnprintf(p.buffer, p.buffer_size, format, args) < 0)
            return;
        text = p.buffer;
    } else {
        if (!aud_vformat_append(owned, format, args))
            return;
        text = owned.c_str();
    }
    const char *name = aud_plog_level_name(level);
    // The stream threshold gates standard output, standard error and the file only; the debugger
    // and network sinks have their own rules.
    if (level >= p.stream_threshold) {
        if (p.sinks & AUD_PLOG_SINK_STDOUT)
            plog_stream(stdout, p, name, text);
        if (p.sinks & AUD_PLOG_SINK_STDERR)
            plog_stream(stderr, p, name, text);
        if (p.sinks & AUD_PLOG_SINK_FILE)
            plog_stream(p.file.get(), p, name, text);
    }
    // The debugger sink writes "Name:text" to standard error, with no timestamp and no stream
    // threshold.
    if (p.sinks & AUD_PLOG_SINK_DEBUGGER) {
        std::string line = std::string(name) + ":" + text;
        if (line.back() != '\n')
            line += '\n';
        fputs(line.c_str(), stderr);
        fflush(stderr);
    }
    if ((p.sinks & AUD_PLOG_SINK_NETWORK) && !p.in_network && level >= p.network_threshold &&
        p.network_socket != AUD_SOCKET_INVALID) {
        std::string line;
        if (p.timestamps)
            line = short_timestamp() + " ";
        line += name[0];
        line += ' ';
        line += text;
        if (line.size() > 4095)
            line.resize(4095);
        // Unlike the environment logger, the line is never split: anything past 1458 bytes is
        // dropped.
        if (line.size() > AUD_LOG_DATAGRAM_SIZE)
            line.resize(AUD_LOG_DATAGRAM_SIZE);
        const aud_error_t rc =
            aud_socket_send_to(p.network_socket, line.data(), line.size(), &p.network_to, nullptr);
        if (rc != AUD_SUCCESS) {
            // Set while the report runs, so the nested call neither sends to the network nor
            // formats into the shared buffer.
            p.in_network = true;
            aud_plog(AUD_PLOG_NOTICE, "%s: network logging failed: %s (%d)", "log_socket",
                     aud_error_message(rc), rc);
            p.in_network = false;
        }
    }
}

void aud_plog(int level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    aud_vplog(level, format, ap);
    va_end(ap);
}
