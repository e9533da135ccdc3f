/*
 * A thread of its own drains the session's event log, turning each shown event into JSON text and
 * finishing the requests that wait on the rack. wait_report and wait_ready add waiters under
 * m_mutex, each with a deadline of now plus m_wait. On each pass run() collects messages and
 * finished callbacks while inside Session::wait. Then, outside every lock, it hands them to
 * m_post, so broadcasts and answers run on the server's thread. stop() sets m_stop and joins the
 * thread; the destructor calls it.
 */
#include "remote/remote_hub.h"

#include "core/json.h"

#include "engine/updatelib.h"

#include <map>

namespace remote {

using namespace std::chrono_literals;
using core::Clock;
using core::Event;
using core::Session;

Hub::Hub(Post post, std::function<void(const std::vector<Message> &)> broadcast, std::chrono::milliseconds wait)
    : m_post(std::move(post)), m_broadcast(std::move(broadcast)), m_wait(wait)
{
}

Hub::~Hub() { stop(); }

// run() uses this Hub's members until stop() joins the thread, so the destructor's stop() keeps
// the thread from outliving them.
void Hub::start() { m_thread = std::thread([this] { run(); }); }

void Hub::stop()
{
    // run() checks m_stop at the top of each loop and in the wait predicate, so the thread leaves
    // after at most one pass.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

void Hub::wait_report(const std::string &rack, int preamp, const core::PreampInfo &want,
                      std::function<void(bool, core::PreampInfo)> done)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    // The deadline is fixed here: with m_wait of 2000 ms, a matching report that comes later than
    // 2 s after registration gets done(false).
    m_reports.push_back({rack, preamp, want, Clock::now() + m_wait, std::move(done)});
}

void Hub::wait_ready(const std::string &rack, std::function<void(bool)> done)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_ready.push_back({rack, Clock::now() + m_wait, std::move(done)});
}

void Hub::run()
{
    // Each rack as it was when it was added, for the rack-added event.
    std::map<std::string, core::RackInfo> known;
    while (!m_stop) {
        std::vector<Message> messages;
        std::vector<std::function<void()>> finished;
        // The predicate runs inside the session's lock, which is why m_mutex is taken only within
        // it; returning true ends the wait before the 200 ms deadline.
        const bool woke = Session::wait(Clock::now() + 200ms, [&] {
            std::vector<Event> &events = Session::events();
            const auto &racks = Session::racks();
            std::lock_guard<std::mutex> guard(m_mutex);
            for (const Event &e : events) {
                // The count check keeps at() from throwing when the rack is already gone from the
                // listing by the time its event is read.
                if (e.kind == Event::RackAdded && racks.count(e.rack))
                    known[e.rack] = racks.at(e.rack);
                if (core::event_shown(e.kind)) {
                    const auto k = known.find(e.rack);
                    core::JsonPtr j(core::event_json(e, k != known.end() ? &k->second : nullptr));
                    // Events that event_json turns into null are not sent.
                    if (j)
                        messages.push_back(std::make_shared<const std::string>(core::json_dump_text(j.get(), true)));
                }
                if (e.kind != Event::PreampReport)
                    continue;
                bool ours = false;
                for (auto w = m_reports.begin(); w != m_reports.end();) {
                    // A waiter matches on rack, preamp index and same_settings; every matching
                    // waiter is finished by the same report.
                    if (w->rack != e.rack || w->preamp != e.preamp || !core::same_settings(w->want, e.state)) {
                        ++w;
                        continue;
                    }
                    core::PreampInfo state = e.state;
                    const auto r = racks.find(e.rack);
                    // The channel's name comes from the current listing when the index is in
                    // range; otherwise the reported state's name stays.
                    if (r != racks.end() && size_t(e.preamp) < r->second.preamps.size())
                        state.name = r->second.preamps[size_t(e.preamp)].name;
                    // done is moved into a closure that runs later through m_post, never under the
                    // session's lock or m_mutex.
                    finished.push_back([done = std::move(w->done), state] { done(true, state); });
                    w = m_reports.erase(w);
                    ours = true;
                }
                // The engine tells of the rack's own changes only; a change
                // made here is shown to every client once the rack reports it.
                if (ours) {
                    // Sent once per report, however many waiters it finished, as a PreampStatus
                    // without rack details.
                    Event shown = e;
                    shown.kind = Event::PreampStatus;
                    core::JsonPtr j(core::event_json(shown, nullptr));
                    messages.push_back(std::make_shared<const std::string>(core::json_dump_text(j.get(), true)));
                }
            }
            // Nothing else reads the log while serving; keep it small.
            events.clear();
            const Clock::time_point now = Clock::now();
            for (auto w = m_ready.begin(); w != m_ready.end();) {
                const auto r = racks.find(w->rack);
                // A supported rack listed with no preamps yet is not ready; an unsupported rack is
                // ready as soon as it is listed.
                const bool ready = r != racks.end() && (!r->second.supported || (!r->second.preamps.empty() &&
                                                                                  r->second.preamps_complete));
                // When both hold on the same pass, ready wins, so done gets true.
                if (ready || now >= w->deadline) {
                    finished.push_back([done = std::move(w->done), ready] { done(ready); });
                    w = m_ready.erase(w);
                } else {
                    ++w;
                }
            }
            // Expiry comes after this pass's reports are matched, so a report in the same batch as
            // the deadline still finishes its waiter with true.
            for (auto w = m_reports.begin(); w != m_reports.end();) {
                if (now >= w->deadline) {
                    finished.push_back([done = std::move(w->done)] { done(false, core::PreampInfo{}); });
                    w = m_reports.erase(w);
                } else {
                    ++w;
                }
            }
            return !messages.empty() || !finished.empty() || m_stop;
        }, [this] {
            // The racks are copied under m_mutex and need_preamps is called after it is released,
            // so m_mutex is never held around a session call.
            std::vector<std::string> wanted;
            {
                std::lock_guard<std::mutex> guard(m_mutex);
                for (const ReadyWaiter &w : m_ready)
                    wanted.push_back(w.rack);
            }
            for (const std::string &rack : wanted)
                (void)Session::need_preamps(rack);
        }, 1s);
        if (!messages.empty())
            m_post([this, messages = std::move(messages)] { m_broadcast(messages); });
        for (auto &f : finished)
            m_post(std::move(f));
        // After an interrupt the session's waits return at once; the server
        // stops us shortly.
        if (!woke && Session::interrupted())
            std::this_thread::sleep_for(20ms);
    }
}

}  // namespace remote
