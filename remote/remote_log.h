// The server's lines on standard error. Anything a peer can trigger goes
// through a RateLimitedLog, so a flood of bad packets cannot flood the log.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace remote {

class RateLimitedLog {
public:
    RateLimitedLog(std::FILE *to, int lines_per_window, std::chrono::seconds window)
        : m_to(to), m_lines(lines_per_window), m_window(window)
    {
    }
    // Writes "ostrand-ctl serve: <text>" unless the window's lines are used
    // up; the first line of a new window says how many were left out.
    void line(const std::string &text);

private:
    std::FILE *m_to;
    int m_lines;
    std::chrono::seconds m_window;
    std::chrono::steady_clock::time_point m_window_start{};
    int m_written = 0;
    unsigned long m_suppressed = 0;
};

// One line, now (errors, start-up). Control characters in text are shown
// escaped: peers' names reach it.
void log_line(std::FILE *to, const std::string &text);

}  // namespace remote
