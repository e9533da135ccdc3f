/*
 * Writes the server's lines to a stream, flushing each one; the rate limiter counts lines per
 * fixed window.
 */
#include "remote/remote_log.h"

#include "core/text.h"

namespace remote {

void log_line(std::FILE *to, const std::string &text)
{
    if (!to)
        return;
    std::fprintf(to, "ostrand-ctl serve: %s\n", core::shown(text).c_str());
    std::fflush(to);
}

void RateLimitedLog::line(const std::string &text)
{
    const auto now = std::chrono::steady_clock::now();
    // The window restarts lazily, on the first line after it expires.
    if (now - m_window_start >= m_window) {
        if (m_suppressed > 0)
            log_line(m_to, std::to_string(m_suppressed) + " similar lines suppressed");
        m_window_start = now;
        m_written = 0;
        m_suppressed = 0;
    }
    // Lines over the limit are only counted.
    if (m_written >= m_lines) {
        ++m_suppressed;
        return;
    }
    ++m_written;
    log_line(m_to, text);
}

}  // namespace remote
