// An event loop on a thread of its own, for tests and benchmarks that run the
// engine beside the simulators: what lives on the loop belongs to its thread,
// and other threads reach it through jobs that run between loop passes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "netaudio/platform/aud_env.h"

namespace osim {

class LoopThread {
public:
    LoopThread() = default;
    ~LoopThread() { stop(); }
    LoopThread(const LoopThread &) = delete;
    LoopThread &operator=(const LoopThread &) = delete;

    // A new environment (logger and event loop) and the thread that runs it;
    // one pass waits at most slice_us for the loop's sockets and timers.
    bool start(uint32_t slice_us = 5000);
    // Runs the jobs still queued, ends the thread and releases the
    // environment. Release what lives on the loop first (through run).
    void stop();

    // Runs job on the loop's thread and waits for it; at once when called
    // from that thread or when no thread runs.
    void run(const std::function<void()> &job);
    // Queues job for the loop's thread; does not wait.
    void post(std::function<void()> job);

    aud_runloop_t *loop() const { return m_env ? aud_env_get_runloop(m_env) : nullptr; }

private:
    struct Job {
        std::function<void()> work;
        bool *done;  // set under m_lock once work has run; null: nobody waits
    };
    void run_queued();

    aud_env_t *m_env = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::condition_variable m_done;
    std::vector<Job> m_jobs;
};

} // namespace osim
