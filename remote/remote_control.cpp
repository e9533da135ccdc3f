/*
 * Serves rack lists, rack details and preamp changes from the session's shared state. Reads take
 * Session::lock only while they copy or serialize what they need. A rack that is unknown or whose
 * preamps are incomplete is asked for through Session::need_preamps. The same method then runs
 * again once from Hub::wait_ready with waited set, and that second pass answers instead of waiting
 * again. A change is worked out from the reported settings or from an earlier change still in
 * m_pending, sent with Session::set_preamp, and answered when Hub::wait_report calls back.
 */
#include "remote/remote_control.h"

#include "core/json.h"
#include "core/text.h"
#include "core/values.h"

namespace remote {

using core::Session;

namespace {

// Takes ownership of j, which must be a new reference, and frees it after dumping.
std::string json_reply_text(json_t *j)
{
    core::JsonPtr owned(j);
    return core::json_dump_text(owned.get(), true);
}

// A preamp's settings as the rack last reported them, else as the engine
// last listed them. The list lags behind: the engine lists what it sent and
// reports the rack's echo of a setting made here only to whoever waits for
// it, so after a change the list may hold the old settings for a while.
core::PreampInfo current(const core::RackInfo &r, size_t index)
{
    core::PreampInfo p = r.preamps[index];
    const auto reported = r.reported.find(int(index));
    if (reported != r.reported.end()) {
        // The reported entry replaces everything but the name, which comes from the listed entry.
        const std::string name = p.name;
        p = reported->second;
        p.name = name;
    }
    return p;
}

// Milliseconds become fractional seconds, e.g. 2500 ms is passed on as 2.5.
std::string seconds_text(std::chrono::milliseconds ms) { return core::seconds_text(double(ms.count()) / 1000.0); }

}  // namespace

// The body is {"error": text}, and the status is whatever the caller gives.
Reply error_reply(int status, const std::string &text)
{
    core::JsonPtr j(json_object());
    json_object_set_new(j.get(), "error", core::json_text(text));
    return {status, core::json_dump_text(j.get(), true)};
}

// m_started is taken at construction. The same wait bounds both the start grace and each request's
// wait for a rack.
Control::Control(Hub &hub, std::chrono::milliseconds wait) : m_hub(hub), m_wait(wait), m_started(core::Clock::now())
{
}

// Racks still come in for a while after the start: an unknown one is waited
// for then, and refused at once later.
bool Control::in_start_grace() const { return core::Clock::now() - m_started < m_wait; }

// The lock covers only building the array, and dumping happens after it is released. The answer is
// always 200, with an empty array when no rack is known.
Reply Control::racks()
{
    core::JsonPtr a(json_array());
    {
        auto guard = Session::lock();
        for (const auto &[name, r] : Session::racks())
            json_array_append_new(a.get(), core::rack_summary_json(r));
    }
    return {200, core::json_dump_text(a.get(), true)};
}

void Control::rack(const std::string &name, Answer done) { rack(name, std::move(done), false); }

// Checks run in this order: the name text, an unsupported device, then a ready rack answered with
// reported settings merged in. An unknown rack is refused at once outside the start grace or on
// the second pass. A known but incomplete rack on the second pass is refused as not ready.
// Everything else waits once, and the bool from the wait is ignored because the second pass reads
// the state again.
void Control::rack(const std::string &name, Answer done, bool waited)
{
    if (const std::string why = core::latin1_refusal("the rack name", name); !why.empty())
        return done(error_reply(404, why));
    {
        auto guard = Session::lock();
        const auto it = Session::racks().find(name);
        if (it != Session::racks().end()) {
            const core::RackInfo &r = it->second;
            if (!r.supported)
                return done(error_reply(404, "\"" + name + "\" is " +
                                                 core::with_article(core::model_name(r.model_id.data())) +
                                                 " device, not a rack this program controls"));
            if (!r.preamps.empty() && r.preamps_complete) {
                // Works on a copy, so merging reported settings never alters the session's record.
                core::RackInfo shown = r;
                for (size_t i = 0; i < shown.preamps.size(); ++i)
                    shown.preamps[i] = current(r, i);
                return done({200, json_reply_text(core::rack_detail_json(shown))});
            }
        } else if (waited || !in_start_grace()) {
            return done(error_reply(404, "no rack \"" + name + "\" on the network"));
        }
        if (waited)
            return done(error_reply(404, "rack \"" + name + "\" did not become ready within " +
                                             seconds_text(m_wait)));
    }
    (void)Session::need_preamps(name);
    // The lock scope has ended, so need_preamps and wait_ready run unlocked. The callback captures
    // this, so the Control must outlive every pending wait.
    m_hub.wait_ready(name, [this, name, done = std::move(done)](bool) { rack(name, done, true); });
}

void Control::change(const PreampChange &c, Answer done) { change(c, std::move(done), false); }

// The new state starts from the pending target when there is one. After a gain change still
// awaiting its report, a pad request therefore carries that new gain instead of the old one.
// m_pending belongs to Control and is read outside the session lock.
void Control::change(const PreampChange &c, Answer done, bool waited)
{
    if (const std::string why = core::latin1_refusal("the rack name", c.rack); !why.empty())
        return done(error_reply(404, why));
    // The key is the rack name with the 0-based preamp index.
    const auto key = std::make_pair(c.rack, c.preamp);
    const auto pending = m_pending.find(key);
    core::PreampInfo from, to;
    {
        auto guard = Session::lock();
        const auto it = Session::racks().find(c.rack);
        const bool found = it != Session::racks().end();
        if (found && !it->second.supported)
            return done(error_reply(404, "\"" + c.rack + "\" is not a rack this program controls"));
        const bool ready = found && !it->second.preamps.empty() && it->second.preamps_complete;
        if (!ready) {
            // A known rack that is still incomplete waits on the first pass even after the start
            // grace. Only an unknown rack is refused at once there.
            if (waited || (!found && !in_start_grace()))
                return done(error_reply(404, found ? "rack \"" + c.rack + "\" did not become ready within " +
                                                         seconds_text(m_wait)
                                                   : "no rack \"" + c.rack + "\" on the network"));
            guard.unlock();
            (void)Session::need_preamps(c.rack);
            m_hub.wait_ready(c.rack, [this, c, done = std::move(done)](bool) { change(c, done, true); });
            return;
        }
        const core::RackInfo &r = it->second;
        // The message counts from 1. Index 8 on an 8-preamp rack reads "no preamp 9 (it has 8)",
        // and a negative index becomes a huge size_t and is refused too.
        if (size_t(c.preamp) >= r.preamps.size())
            return done(error_reply(404, "rack \"" + c.rack + "\" has no preamp " + std::to_string(c.preamp + 1) +
                                             " (it has " + std::to_string(r.preamps.size()) + ")"));
        from = current(r, size_t(c.preamp));
    }
    // The name is taken from the rack's record, and the rest from the pending target.
    if (pending != m_pending.end()) {
        const std::string name = from.name;
        from = pending->second.to;
        from.name = name;
    }
    to = from;
    if (c.gain)
        to.gain = *c.gain;
    if (c.phantom)
        to.phantom = *c.phantom;
    if (c.pad)
        to.pad = *c.pad;
    // A pad switched off where there is none is no change at all.
    if (c.pad && !*c.pad && !core::type_has_pad(to.type))
        to.pad = from.pad;
    // check_state judges the whole target state, and its reason becomes a 400.
    if (const std::string why = core::check_state(c.preamp, to); !why.empty())
        return done(error_reply(400, why));
    // An unchanged request is answered at once only when nothing is pending. Otherwise it is sent
    // and waited for like any change.
    if (core::same_settings(from, to) && pending == m_pending.end())
        return done({200, json_reply_text(core::preamp_json(c.preamp, from))});

    // Each change gets a fresh generation, so the callback of an older change cannot erase a newer
    // pending entry for the same preamp.
    const uint64_t generation = ++m_generation;
    m_pending[key] = Pending{to, generation};
    // Shared between the wait's callback and the refusal below, so a callback arriving after a
    // refusal only cleans up m_pending.
    auto answered = std::make_shared<bool>(false);
    const int index = c.preamp;
    const std::string rack = c.rack;
    m_hub.wait_report(rack, index, to, [this, key, generation, answered, index, rack, done](bool ok,
                                                                                            core::PreampInfo state) {
        const auto p = m_pending.find(key);
        if (p != m_pending.end() && p->second.generation == generation)
            m_pending.erase(p);
        if (*answered)
            return;
        *answered = true;
        if (ok)
            return done({200, json_reply_text(core::preamp_json(index, state))});
        // On a timeout the reply adds the settings the rack last reported, when there are any.
        std::string holds;
        {
            auto guard = Session::lock();
            const auto it = Session::racks().find(rack);
            if (it != Session::racks().end()) {
                const auto reported = it->second.reported.find(index);
                if (reported != it->second.reported.end())
                    holds = "; it reports " + core::settings_text(reported->second);
            }
        }
        done(error_reply(504, "rack \"" + rack + "\" did not report the new settings of preamp " +
                                  std::to_string(index + 1) + " within " + seconds_text(m_wait) + holds));
    });
    // When the engine refuses the setting, the request is marked answered. The pending entry is
    // removed only if it still carries this request's generation.
    if (!Session::set_preamp(rack, index, to)) {
        *answered = true;
        if (m_pending[key].generation == generation)
            m_pending.erase(key);
        done(error_reply(503, "the engine did not take the setting (too many requests at once); try again"));
    }
}

}  // namespace remote
