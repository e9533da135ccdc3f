// The racks on the network: list, show and watch.
#include "ctl/ctl_command.h"

#include "core/json.h"
#include "core/text.h"
#include "core/values.h"

#include <map>

namespace ctl {

using namespace core;
using namespace std::chrono_literals;

// Lists the racks on the network. It waits for the list to settle, for 3 s unless a wait was
// given, then copies the racks under the session lock. It prints them as a JSON array or a table.
// An empty list still fails with kNotFound, and in JSON mode that comes after an empty array is
// printed.
int cmd_list(const Options &o)
{
    const double wait_s = o.wait_given ? o.wait_s : 3;
    wait_list_settled(deadline_after(wait_s), true);
    if (Session::interrupted())
        return interrupted_while("waiting for the racks to be listed");
    std::vector<RackInfo> racks;
    {
        // The lock is held only while copying; printing runs after the guard's scope ends.
        auto guard = Session::lock();
        for (const auto &[name, r] : Session::racks())
            racks.push_back(r);
    }
    if (o.json) {
        JsonPtr a(json_array());
        for (const RackInfo &r : racks)
            json_array_append_new(a.get(), rack_summary_json(r));
        print_json(a.get());
    } else if (!racks.empty()) {
        std::fprintf(g_out, "%-32s %-8s %-9s %7s  %s\n", "NAME", "MODEL", "FIRMWARE", "PREAMPS", "SUPPORTED");
        for (const RackInfo &r : racks)
            std::fprintf(g_out, "%-32s %-8s %-9s %7d  %s\n", shown(r.name).c_str(),
                         shown(model_name(r.model_id.data())).c_str(),
                         r.has_version ? version_text(r).c_str() : "-", int(r.preamps.size()),
                         r.supported ? "yes" : "no");
        std::fflush(g_out);
    }
    if (racks.empty())
        return fail(kNotFound, "no racks found within " + seconds_text(wait_s) + service_hint());
    return kOk;
}

// Shows one rack and its preamps, numbered from 1. The pad column shows "-" for preamp types
// without a pad.
int cmd_show(const Options &o)
{
    RackInfo r;
    if (int e = find_rack(o, o.args[0], Need::Preamps, &r); e >= 0)
        return e;
    if (o.json) {
        JsonPtr j(rack_detail_json(r));
        print_json(j.get());
        return kOk;
    }
    std::fprintf(g_out, "%s (%s%s%s)\n", shown(r.name).c_str(), shown(model_name(r.model_id.data())).c_str(),
                 r.has_version ? ", firmware " : "", version_text(r).c_str());
    std::fprintf(g_out, "%3s  %-32s %4s %9s  %-4s %s\n", "#", "NAME", "TYPE", "GAIN dB", "PAD", "+48V");
    for (size_t i = 0; i < r.preamps.size(); ++i) {
        const PreampInfo &p = r.preamps[i];
        std::fprintf(g_out, "%3zu  %-32s %4u %9s  %-4s %s\n", i + 1, shown(p.name).c_str(), p.type,
                     gain_db_text(p.gain).c_str(), type_has_pad(p.type) ? on_off(p.pad).c_str() : "-",
                     on_off(p.phantom).c_str());
    }
    std::fflush(g_out);
    return kOk;
}

// Prints session events as JSON lines until interrupted or --for runs out. Without --for, the end
// is time_point::max, so only an interrupt or a lost Domain Manager stops it. Each wait ends a
// second from now at the latest, so both are checked regularly.
int cmd_watch(const Options &o)
{
    const Clock::time_point end = o.for_s ? deadline_after(*o.for_s) : Clock::time_point::max();
    // Index of the next unread entry in the session's event log; it returns to 0 because the log
    // is cleared after each read.
    size_t from = 0;
    // Rack details taken at each RackAdded event and never removed, so later events about that
    // rack are still passed its details.
    std::map<std::string, RackInfo> known;
    while (!Session::interrupted() && Clock::now() < end) {
        std::vector<Event> batch;
        (void)Session::wait(std::min(end, Clock::now() + 1s), [&] {
            std::vector<Event> &events = Session::events();
            for (; from < events.size(); ++from)
                if (event_shown(events[from].kind))
                    batch.push_back(events[from]);
            // Nothing else reads the log while watching; keep it small.
            events.clear();
            from = 0;
            for (Event &e : batch)
                if (e.kind == Event::RackAdded && Session::racks().count(e.rack))
                    known[e.rack] = Session::racks().at(e.rack);
            return !batch.empty();
        }, nullptr, 1s);
        for (const Event &e : batch) {
            const auto known_rack = known.find(e.rack);
            // event_json may return null; such events print nothing.
            JsonPtr j(event_json(e, known_rack != known.end() ? &known_rack->second : nullptr));
            if (!j)
                continue;
            print_json(j.get(), true);
        }
        // Through a Domain Manager, its racks go with it: say so rather than
        // watch an empty network.
        bool lost = false;
        {
            auto guard = Session::lock();
            // Checked only with --ddm; any state other than 6 counts as lost.
            lost = o.ddm && Session::ddm().state != 6;
        }
        if (lost && !Session::interrupted()) {
            JsonPtr j(json_object());
            json_object_set_new(j.get(), "event", json_string("domain-manager-lost"));
            print_json(j.get(), true);
            return fail(kFailed, "the connection to the Domain Manager was lost");
        }
    }
    return kOk;
}

}  // namespace ctl
