// The PC's audio network interfaces: nics and nics set.
#include "ctl/ctl_command.h"

#include "core/json.h"
#include "core/text.h"
#include "core/values.h"
#include "engine/updatelib.h"

#include <algorithm>

namespace ctl {

using namespace core;
using namespace std::chrono_literals;

namespace {

// Six bytes give twelve lowercase hex digits and five colons, 17 characters in all, so the 18-byte
// buffer also holds the terminator.
std::string mac_text(const std::array<uint8_t, 6> &mac)
{
    char t[18];
    std::snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return t;
}

// Returns -1 once a Nics event newer than after_event has come and the engine has the ConMon
// Manager or some interface listed. A Nics event that arrives with the manager missing and no
// interfaces counts as no answer. Otherwise it returns the exit status for an interrupt or for a
// silent service.
int wait_nics(const Options &o, size_t after_event)
{
    const bool got = Session::wait(deadline_after(o.wait_s), [&] {
        const std::vector<Event> &events = Session::events();
        for (size_t i = after_event; i < events.size(); ++i)
            if (events[i].kind == Event::Nics)
                return true;
        return false;
    }, [] { (void)updateLibRequestNICs(); }, 2s);
    if (got) {
        auto guard = Session::lock();
        // This is checked under the lock because the engine updates these values from its own
        // side.
        if (!Session::manager_missing() || !Session::nics().empty())
            return -1;
    }
    if (Session::interrupted())
        return interrupted_while("waiting for the ConMon Manager");
    return fail(kNotFound, "the ConMon Manager service did not answer within " + seconds_text(o.wait_s));
}

// The lock is held for the whole print so that the list and the primary and secondary indexes into
// it come from the same moment. A negative index means no interface has that role: null in JSON,
// an empty USE column in text.
int print_nics(const Options &o)
{
    auto guard = Session::lock();
    const std::vector<NicInfo> &nics = Session::nics();
    if (o.json) {
        JsonPtr j(json_object());
        json_t *a = json_array();
        for (const NicInfo &n : nics)
            json_array_append_new(a, json_pack("{s:s, s:s}", "name", n.name.c_str(), "mac", mac_text(n.mac).c_str()));
        json_object_set_new(j.get(), "interfaces", a);
        const int p = Session::nic_primary(), s = Session::nic_secondary();
        json_object_set_new(j.get(), "primary", p >= 0 ? json_text(nics[size_t(p)].name) : json_null());
        json_object_set_new(j.get(), "secondary", s >= 0 ? json_text(nics[size_t(s)].name) : json_null());
        print_json(j.get());
        return kOk;
    }
    // A MAC text is 17 characters wide, hence the second column's width.
    std::fprintf(g_out, "%-32s %-17s %s\n", "INTERFACE", "ADDRESS", "USE");
    for (size_t i = 0; i < nics.size(); ++i) {
        const char *use = int(i) == Session::nic_primary() ? "primary"
                          : int(i) == Session::nic_secondary() ? "secondary"
                                                                : "";
        std::fprintf(g_out, "%-32s %-17s %s\n", shown(nics[i].name).c_str(), mac_text(nics[i].mac).c_str(), use);
    }
    std::fflush(g_out);
    return kOk;
}

}  // namespace

// Plain "nics" lists the interfaces. "set" checks each name against the listed interfaces, sends
// the pair, waits for NicsChanged, then fetches and prints the new list.
int cmd_nics(const Options &o)
{
    const bool set = !o.args.empty() && o.args[0] == "set";
    if (!set) {
        if (!o.args.empty())
            return usage_error(o, "nics takes no arguments, or set PRIMARY [SECONDARY]");
    } else if (o.args.size() < 2 || o.args.size() > 3) {
        return usage_error(o, "nics set takes PRIMARY [SECONDARY]");
    }
    (void)updateLibRequestNICs();
    // Scanning from event 0 lets a Nics event that came before this request count as well.
    if (int e = wait_nics(o, 0); e >= 0)
        return e;
    if (!set)
        return print_nics(o);
    std::u16string primary, secondary;
    size_t from;
    {
        auto guard = Session::lock();
        std::string available;
        for (const NicInfo &n : Session::nics())
            available += (available.empty() ? "" : ", ") + n.name;
        // "none" leaves that slot as an empty string. Other names must match a listed interface
        // exactly, and each byte becomes one UTF-16 unit.
        for (size_t k = 1; k < o.args.size(); ++k) {
            const std::string &name = o.args[k];
            if (name == "none")
                continue;
            const auto &nics = Session::nics();
            if (std::none_of(nics.begin(), nics.end(), [&](const NicInfo &n) { return n.name == name; }))
                return fail(kUsage, "no interface \"" + name + "\" (available: " +
                                        (available.empty() ? "none" : available) + ")");
            (k == 1 ? primary : secondary) = std::u16string(name.begin(), name.end());
        }
        // The event count is taken under the same lock as the check, so a NicsChanged that comes
        // after the request cannot be missed.
        from = Session::events().size();
    }
    (void)updateLibSetNICs(primary.c_str(), secondary.c_str());
    bool success = false;
    // The wait is at least 15 s, so --wait 5 still waits 15 s.
    const bool answered = Session::wait(deadline_after(std::max(o.wait_s, 15.0)), [&] {
        const std::vector<Event> &events = Session::events();
        for (; from < events.size(); ++from)
            if (events[from].kind == Event::NicsChanged) {
                success = events[from].value != 0;
                return true;
            }
        return false;
    });
    if (!answered && Session::interrupted())
        return interrupted_while("waiting for the interface change to be confirmed");
    if (!answered)
        return fail(kNotFound, "the interface change was not confirmed in time");
    if (!success)
        return fail(kFailed, "the ConMon Manager did not take the interfaces");
    size_t before;
    {
        auto guard = Session::lock();
        // Only a list that is newer than the confirmation shows the change; the Nics event from
        // before the change would otherwise satisfy wait_nics at once.
        before = Session::events().size();
    }
    (void)updateLibRequestNICs();
    if (int e = wait_nics(o, before); e >= 0)
        return e;
    return print_nics(o);
}

}  // namespace ctl
