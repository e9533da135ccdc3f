/*
 * Runs an aud environment's event loop on its own thread and lets other threads hand it jobs: post
 * queues a job, and run queues one and blocks until run_queued has executed it; run_queued is
 * called after each loop pass and once more in stop.
 */
#include "sim/loop_thread.h"

namespace osim {

bool LoopThread::start(uint32_t slice_us)
{
    if (m_env)
        return false;
    if (aud_env_new(AUD_ENV_FLAG_LOGGER | AUD_ENV_FLAG_RUNLOOP, &m_env) != AUD_SUCCESS) {
        m_env = nullptr;
        return false;
    }
    // Splits microseconds into seconds and microseconds, so 2500000 becomes {2, 500000}.
    const aud_utime_t slice{int32_t(slice_us / 1000000), int32_t(slice_us % 1000000)};
    m_stop = false;
    m_thread = std::thread([this, slice] {
        while (!m_stop) {
            (void)aud_runloop_process_once(aud_env_get_runloop(m_env), &slice);
            run_queued();
        }
    });
    return true;
}

void LoopThread::stop()
{
    if (m_thread.joinable()) {
        m_stop = true;
        m_thread.join();
    }
    // A job queued while the thread was ending still runs, so no caller of
    // run() is left waiting.
    run_queued();
    aud_env_destroy(m_env);
    m_env = nullptr;
}

void LoopThread::run(const std::function<void()> &job)
{
    // Running inline on the loop's own thread avoids waiting for a pass that could never come.
    if (!m_thread.joinable() || std::this_thread::get_id() == m_thread.get_id()) {
        job();
        return;
    }
    bool done = false;
    std::unique_lock<std::mutex> guard(m_lock);
    m_jobs.push_back({job, &done});
    // done lives on this stack; run_queued sets it under m_lock and then notifies.
    m_done.wait(guard, [&done] { return done; });
}

void LoopThread::post(std::function<void()> job)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_jobs.push_back({std::move(job), nullptr});
}

void LoopThread::run_queued()
{
    std::vector<Job> jobs;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        jobs.swap(m_jobs);
    }
    if (jobs.empty())
        return;
    // Outside the lock: a job may queue another.
    for (Job &job : jobs)
        job.work();
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (Job &job : jobs)
            if (job.done)
                *job.done = true;
    }
    m_done.notify_all();
}

} // namespace osim
