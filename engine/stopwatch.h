// Microsecond timer on the monotonic clock; every engine timer is one.
#pragma once

#include <cstdint>

uint64_t stopwatch_now_us();

class Stopwatch {
public:
    void restart();
    // Elapsed microseconds; a stopped stopwatch keeps returning its final value.
    uint64_t read();
    void stop();
    bool stopped() const { return m_stopped; }
    uint64_t start_us() const { return m_start; }

private:
    uint64_t m_start = 0;
    uint64_t m_elapsed = 0;
    bool m_stopped = false;
};

// Spins on the same clock until more than `us` microseconds have passed. Only
// where a pause must not let the event loop run.
void busy_wait_us(uint64_t us);
