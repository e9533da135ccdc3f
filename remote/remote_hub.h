// The one reader of the session's events. It runs on a thread of its own:
// every event the watch command shows becomes one JSON text for the
// WebSocket clients, and requests waiting for the rack (a setting to be
// reported, a rack's preamps to arrive) are finished here. Nothing is ever
// called on the server's thread directly: results go through post().
#pragma once

#include "core/session.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace remote {

using Post = std::function<void(std::function<void()>)>;
using Message = std::shared_ptr<const std::string>;

class Hub {
public:
    Hub(Post post, std::function<void(const std::vector<Message> &)> broadcast, std::chrono::milliseconds wait);
    ~Hub();
    Hub(const Hub &) = delete;
    Hub &operator=(const Hub &) = delete;

    void start();
    // Pending waits are dropped without an answer.
    void stop();

    // done(true, the reported state with the channel's name) once the rack
    // reports preamp (0-based) with want's settings; done(false, {}) after
    // the wait. Register before sending, so the report cannot be missed.
    void wait_report(const std::string &rack, int preamp, const core::PreampInfo &want,
                     std::function<void(bool, core::PreampInfo)> done);
    // done(true) once rack is listed and either has all its preamps or is
    // not a rack we control; done(false) after the wait. Asks the engine
    // for its preamps meanwhile.
    void wait_ready(const std::string &rack, std::function<void(bool)> done);

private:
    struct ReportWaiter {
        std::string rack;
        int preamp;
        core::PreampInfo want;
        core::Clock::time_point deadline;
        std::function<void(bool, core::PreampInfo)> done;
    };
    struct ReadyWaiter {
        std::string rack;
        core::Clock::time_point deadline;
        std::function<void(bool)> done;
    };
    void run();

    Post m_post;
    std::function<void(const std::vector<Message> &)> m_broadcast;
    std::chrono::milliseconds m_wait;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;  // the waiters; taken inside the session's lock, never around it
    std::list<ReportWaiter> m_reports;
    std::list<ReadyWaiter> m_ready;
};

}  // namespace remote
