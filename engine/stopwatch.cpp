#include "engine/stopwatch.h"

#include <ctime>

// The monotonic clock: a change of the PC's date and time must neither fire
// nor hold back an engine timer.
uint64_t stopwatch_now_us()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

void Stopwatch::restart()
{
    m_start = stopwatch_now_us();
    m_elapsed = 0;
    m_stopped = false;
}

uint64_t Stopwatch::read()
{
    if (!m_stopped)
        m_elapsed = stopwatch_now_us() - m_start;
    return m_elapsed;
}

void Stopwatch::stop()
{
    m_elapsed = stopwatch_now_us() - m_start;
    m_stopped = true;
}

void busy_wait_us(uint64_t us)
{
    const uint64_t start = stopwatch_now_us();
    while (stopwatch_now_us() - start <= us) {
    }
}
