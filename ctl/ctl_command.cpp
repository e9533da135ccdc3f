/*
 * Shared helpers that the ostrand-ctl commands build on: one-line refusals and failures written to
 * g_err, deadlines made from --wait seconds, and waits on the Session for racks and their reports.
 * find_rack waits until a named rack reaches the needed Need level and hands back a copy of it.
 * apply_changes sends preamp settings and channel names, then reads the Session's event list from
 * the position it held before sending. report_outcome turns the Outcome that apply_changes returns
 * into text or JSON and an exit status. Session tables are read under Session::lock().
 */
#include "ctl/ctl_command.h"

#include "core/json.h"
#include "core/text.h"
#include "core/values.h"

#include <algorithm>
#include <map>
#include <set>
#include <strings.h>
#include <unistd.h>

namespace ctl {

using namespace core;
using namespace std::chrono_literals;

// Every print in this file goes through these two pointers rather than straight to stdout and
// stderr.
std::FILE *g_out = stdout;
std::FILE *g_err = stderr;

int usage_error(const Options &o, const std::string &text)
{
    std::fprintf(g_err, "ostrand-ctl: %s\n", text.c_str());
    // With a command set, the hint names it: for "set" it reads 'ostrand-ctl set --help'; with no
    // command it reads 'ostrand-ctl --help'. The return value is always kUsage.
    std::fprintf(g_err, "Try 'ostrand-ctl %s--help'.\n", o.command.empty() ? "" : (o.command + " ").c_str());
    return kUsage;
}

// The text carries names from the network (and the engine's texts).
int fail(int status, const std::string &text)
{
    // The prefix matches usage_error, so refusals and failures share the same one-line form.
    std::fprintf(g_err, "ostrand-ctl: %s\n", shown(text).c_str());
    return status;
}

// A wait cut short by SIGINT or SIGTERM.
int interrupted_while(const std::string &what)
{
    return fail(kFailed, "interrupted while " + what);
}

Clock::time_point deadline_after(double seconds)
{
    // Seconds are kept to the microsecond and truncated toward zero by the int64_t cast: 2.5 gives
    // now plus 2,500,000 µs.
    return Clock::now() + std::chrono::microseconds(int64_t(seconds * 1e6));
}

// Why a rack may be missing, from what the engine said about its services.
// Takes no lock: it is called with the session's lock held.
std::string service_hint()
{
    // The text begins with a space so callers can append it straight to their message; it is empty
    // when there is nothing to add.
    if (Session::conmon_missing())
        return " (the local ConMon service is not answering)";
    return "";
}

// Waits for RACK: listed, ready (its channels known) or with its preamp
// settings and channel names. On failure prints the reason and returns the
// exit status; on success -1 and a copy of the rack.
int find_rack(const Options &o, const std::string &name, Need need, RackInfo *out)
{
    // No rack could carry it; said before anything is asked for it.
    if (const std::string why = latin1_refusal("RACK", name); !why.empty())
        return fail(kUsage, why);
    // One deadline, from --wait, bounds the whole search; the grace for channel names below is
    // clipped to it.
    const Clock::time_point deadline = deadline_after(o.wait_s);
    // True once the name is in the session's table, whatever the rack's state. It only decides
    // between 'did not become ready' and 'not found'.
    auto listed = [&] {
        auto it = Session::racks().find(name);
        return it != Session::racks().end();
    };
    // Listed is met as soon as the rack is present. Ready needs at least one preamp reported.
    // Preamps also needs preamps_complete. An unsupported rack counts as met, so the wait ends at
    // once and the refusal below is given instead of a timeout.
    auto ready = [&] {
        auto it = Session::racks().find(name);
        if (it == Session::racks().end())
            return false;
        const RackInfo &r = it->second;
        if (!r.supported)
            return true;  // said below
        if (need == Need::Listed)
            return true;
        if (r.preamps.empty())
            return false;
        return need == Need::Ready || r.preamps_complete;
    };
    const std::string rack_name = name;
    // For Need::Preamps the extra callback asks the session for the rack's preamp settings. Its
    // result is ignored, because the predicate shows whether the settings arrived.
    const bool found = Session::wait(deadline, ready, [&] {
        if (need == Need::Preamps)
            (void)Session::need_preamps(rack_name);
    });
    {
        // The lock is held while the table is read to build the failure messages.
        auto guard = Session::lock();
        if (!found) {
            if (Session::interrupted())
                return interrupted_while("waiting for rack \"" + name + "\"");
            // A rack that is listed but timed out never reached the needed level. That is a
            // different message from a rack that never appeared.
            if (listed())
                return fail(kNotFound, "rack \"" + name + "\" did not become ready within " +
                                           seconds_text(o.wait_s) + service_hint());
            // This is a case-insensitive search for a near match: for "stage a" with a rack "Stage
            // A" listed, the message suggests "Stage A". If several racks match, the last one in
            // the table's order wins.
            std::string hint;
            for (const auto &[other, info] : Session::racks())
                if (strcasecmp(other.c_str(), name.c_str()) == 0)
                    hint = " (did you mean \"" + other + "\"?)";
            guard.unlock();
            const std::string services = service_hint();
            // Only one hint is appended, and a near match takes the place of the service hint.
            return fail(kNotFound, "rack \"" + name + "\" not found within " + seconds_text(o.wait_s) +
                                       (hint.empty() ? services : hint));
        }
        const RackInfo &r = Session::racks().at(name);
        // A rack that ended the wait by being unsupported is refused here with its model name,
        // rather than being reported as missing.
        if (!r.supported)
            return fail(kFailed, "\"" + name + "\" is " + with_article(model_name(r.model_id.data())) +
                                     " device, not a rack this program controls");
    }
    // The grace is 3 s, or less when the main deadline is nearer: the whole seconds left plus one.
    // With 1.4 s left that is 1 s + 1 s = 2 s; with 8 s left it is capped at 3 s. A rack that
    // leaves the table ends the grace at once. Running out of grace is not an error, so names that
    // are still empty stay empty.
    if (need == Need::Preamps) {
        // Channel names may follow the preamp settings; a short grace for them.
        (void)Session::wait(Clock::now() + std::min(3s, std::chrono::duration_cast<std::chrono::seconds>(
                                                            deadline - Clock::now()) + 1s),
                            [&] {
                                auto it = Session::racks().find(name);
                                if (it == Session::racks().end())
                                    return true;
                                for (const PreampInfo &p : it->second.preamps)
                                    if (p.name.empty())
                                        return false;
                                return true;
                            });
        // After the grace, only an interrupt is treated as a failure.
        if (Session::interrupted())
            return interrupted_while("waiting for the channel names of \"" + name + "\"");
    }
    // The rack is copied under the lock, so the caller keeps a snapshot even if the session
    // changes afterwards. In this file, -1 means success.
    auto guard = Session::lock();
    auto it = Session::racks().find(name);
    if (it == Session::racks().end())
        return fail(kNotFound, "rack \"" + name + "\" went away");
    *out = it->second;
    return -1;
}

void print_json(json_t *value, bool compact)
{
    const std::string text = json_dump_text(value, compact);
    // An empty dump prints nothing, but the stream is flushed either way.
    if (!text.empty())
        std::fprintf(g_out, "%s\n", text.c_str());
    std::fflush(g_out);
}

std::string on_off(bool on) { return on ? "on" : "off"; }

// +48 V on needs --yes, or a "y" typed on a terminal.
bool confirm_phantom(const Options &o, const std::string &what)
{
    if (o.yes)
        return true;
    // Without --yes, the question is asked only when both standard input and the error stream are
    // terminals. Anywhere else the answer is no, so phantom power is never turned on without a
    // confirmation.
    if (!isatty(STDIN_FILENO) || !isatty(fileno(g_err)))
        return false;
    std::fprintf(g_err, "Turn +48 V phantom power on for %s? [y/N] ", shown(what).c_str());
    std::fflush(g_err);
    char line[64] = {};
    if (!std::fgets(line, sizeof line, stdin))
        return false;
    // Only the first character counts: "y", "Y", "yes" or "yeah" confirm. An empty line, EOF or
    // anything else declines.
    return line[0] == 'y' || line[0] == 'Y';
}

// Sends the changes and waits until the rack reports each, or the deadline.
Outcome apply_changes(const Options &o, const std::string &rack, const std::vector<Change> &changes)
{
    // The event position is taken before anything is sent. That way reports caused by these
    // changes cannot be missed, and events from earlier are never counted.
    size_t from;
    {
        auto guard = Session::lock();
        from = Session::events().size();
    }
    // A Change may carry a state, a name or both, and each part is sent separately. Send results
    // are ignored, because only the rack's reports confirm a change.
    for (const Change &c : changes) {
        if (c.state)
            (void)Session::set_preamp(rack, c.index, c.to);
        if (c.name)
            (void)Session::set_channel_name(rack, c.index, c.to.name);
    }
    std::map<int, bool> state_seen, name_seen;
    bool gone = false;
    // from moves forward across calls, so each event is examined once over the whole wait. A state
    // counts only when the reported settings equal the requested ones, and a name only when the
    // reported text is equal.
    auto settled = [&] {
        const std::vector<Event> &events = Session::events();
        for (; from < events.size(); ++from) {
            const Event &e = events[from];
            if (e.rack != rack)
                continue;
            if (e.kind == Event::RackRemoved)
                gone = true;
            for (const Change &c : changes) {
                if (e.preamp != c.index)
                    continue;
                if (c.state && e.kind == Event::PreampReport && same_settings(e.state, c.to))
                    state_seen[c.index] = true;
                if (c.name && e.kind == Event::ChannelName && e.text == c.to.name)
                    name_seen[c.index] = true;
            }
        }
        // A name already shown (the report may have come in a list) counts.
        auto it = Session::racks().find(rack);
        // The index is checked against the preamps the rack currently has before that preamp's
        // name is read.
        for (const Change &c : changes)
            if (c.name && it != Session::racks().end() && size_t(c.index) < it->second.preamps.size() &&
                it->second.preamps[size_t(c.index)].name == c.to.name)
                name_seen[c.index] = true;
        // A RackRemoved event ends the wait at once. Any change not yet seen is then reported as
        // failed.
        if (gone)
            return true;
        for (const Change &c : changes)
            if ((c.state && !state_seen[c.index]) || (c.name && !name_seen[c.index]))
                return false;
        return true;
    };
    (void)Session::wait(deadline_after(o.wait_s), settled);
    Outcome out;
    out.gone = gone;
    // Each change goes into a done list or a failed list by index. operator[] on the maps gives
    // false for an index never seen.
    for (const Change &c : changes) {
        if (c.state)
            (state_seen[c.index] ? out.settings_done : out.settings_failed).push_back(c.index);
        if (c.name)
            (name_seen[c.index] ? out.names_done : out.names_failed).push_back(c.index);
    }
    return out;
}

// Prints the outcome; the exit status.
int report_outcome(const Options &o, const std::string &rack, const std::vector<Change> &changes,
                   const Outcome &out)
{
    if (o.json) {
        JsonPtr j(json_object());
        json_object_set_new(j.get(), "rack", json_text(rack));
        // Indices are 0-based inside the program and 1-based in output, so preamp index 0 is
        // written as 1.
        auto list = [](const std::vector<int> &v) {
            json_t *a = json_array();
            for (int i : v)
                json_array_append_new(a, json_integer(i + 1));
            return a;
        };
        json_object_set_new(j.get(), "settings_applied", list(out.settings_done));
        json_object_set_new(j.get(), "settings_not_applied", list(out.settings_failed));
        json_object_set_new(j.get(), "names_applied", list(out.names_done));
        json_object_set_new(j.get(), "names_not_applied", list(out.names_failed));
        print_json(j.get());
    } else {
        // Only successes go to standard output. Failures are gathered below into one line on
        // standard error.
        if (!out.settings_done.empty())
            std::fprintf(g_out, "%s: settings of preamps %s applied\n", shown(rack).c_str(),
                         preamp_list_text(out.settings_done).c_str());
        if (!out.names_done.empty())
            std::fprintf(g_out, "%s: names of preamps %s applied\n", shown(rack).c_str(),
                         preamp_list_text(out.names_done).c_str());
        std::fflush(g_out);
    }
    if (out.settings_failed.empty() && out.names_failed.empty())
        return kOk;
    std::string what;
    if (!out.settings_failed.empty()) {
        what += "settings of preamps " + preamp_list_text(out.settings_failed);
        auto guard = Session::lock();
        auto it = Session::racks().find(rack);
        if (it != Session::racks().end()) {
            // What the rack holds: its own last report, else what it had
            // before (the engine's record holds what was sent).
            for (int i : out.settings_failed) {
                const auto reported = it->second.reported.find(i);
                const auto change = std::find_if(changes.begin(), changes.end(),
                                                 [i](const Change &c) { return c.index == i; });
                // For each failed preamp, the rack's last report is preferred. Without one, the
                // message shows the change's from side, the settings it had before.
                if (reported != it->second.reported.end())
                    what += "; preamp " + std::to_string(i + 1) + " has " + settings_text(reported->second);
                else if (change != changes.end())
                    what += "; preamp " + std::to_string(i + 1) + " still has " + settings_text(change->from);
            }
        }
    }
    if (!out.names_failed.empty())
        what += std::string(what.empty() ? "" : "; ") + "names of preamps " + preamp_list_text(out.names_failed) +
                " (the rack renames only channels that carry a label of their own)";
    // A rack that went away gives kNotFound, and any other failure gives kFailed. An interrupt,
    // unless the rack went away, also gives kFailed, with its own wording.
    const int status = out.gone ? kNotFound : kFailed;
    if (Session::interrupted() && !out.gone)
        return fail(kFailed, "\"" + rack + "\": interrupted before the rack confirmed the " + what);
    return fail(status, "\"" + rack + "\"" + (out.gone ? " went away; " : ": ") + "not changed within " +
                            seconds_text(o.wait_s) + ": " + what);
}

// Waits until the same racks have been listed for a second (with versions,
// each supported one has also reported its firmware), or until deadline.
void wait_list_settled(Clock::time_point deadline, bool versions)
{
    // last and since persist across predicate calls. Any change in the set of names restarts the
    // one-second clock.
    std::set<std::string> last;
    Clock::time_point since = Clock::now();
    (void)Session::wait(deadline, [&] {
        std::set<std::string> now;
        bool reported = true;
        for (const auto &[name, r] : Session::racks()) {
            now.insert(name);
            if (versions && r.supported && !r.has_version)
                reported = false;
        }
        if (now != last) {
            last = now;
            since = Clock::now();
        }
        // An empty list never counts as settled, so with no racks at all the wait runs to the
        // deadline.
        return !now.empty() && reported && Clock::now() - since >= 1s;
    });
}

}  // namespace ctl
