// A rack's preamps and names: set, label and rename.
#include "ctl/ctl_command.h"

#include "core/json.h"
#include "core/text.h"
#include "core/values.h"
#include "netaudio/routing/dr_message.h"

#include <strings.h>

namespace ctl {

using namespace core;
using namespace std::chrono_literals;

// The options are parsed, then the preamp list is checked twice, and one Change is built per
// preamp. Preamps already in the wanted state are skipped, and switching +48 V on must be
// confirmed. The remaining changes are applied and reported together.
int cmd_set(const Options &o)
{
    if (!o.gain && !o.pad && !o.phantom)
        return usage_error(o, "set needs --gain, --pad or --phantom");
    std::optional<uint16_t> gain;
    std::optional<bool> pad, phantom;
    // The assignment inside the condition fills gain only when --gain was given. A failed parse
    // leaves it empty and refuses.
    if (o.gain && !(gain = parse_gain_db(*o.gain)))
        return usage_error(o, "--gain takes a number of dB (preamps take -20 to +60 dB), not \"" + *o.gain + "\"");
    if (o.pad && !(pad = parse_switch(*o.pad)))
        return usage_error(o, "--pad takes on or off, not \"" + *o.pad + "\"");
    if (o.phantom && !(phantom = parse_switch(*o.phantom)))
        return usage_error(o, "--phantom takes on or off, not \"" + *o.phantom + "\"");
    // A list that can never be right is refused before waiting for the rack.
    std::vector<int> indexes;
    std::string error;
    // This first check is against the largest preamp count any rack has, so a list that no rack
    // can satisfy fails before waiting for the rack.
    if (!parse_preamp_list(o.args[1], kMaxPreamps, &indexes, &error, true))
        return usage_error(o, error);
    RackInfo r;
    if (int e = find_rack(o, o.args[0], Need::Preamps, &r); e >= 0)
        return e;
    // The second parse replaces indexes, now bounded by this rack's own preamp count.
    if (!parse_preamp_list(o.args[1], int(r.preamps.size()), &indexes, &error))
        return fail(kUsage, error + " on \"" + r.name + "\"");
    std::vector<Change> changes;
    std::vector<int> turning_on, unchanged;
    for (int i : indexes) {
        // from and to both start as the current settings, and only the options given change to.
        // The two flags mark a settings change and a name change.
        Change c{i, r.preamps[size_t(i)], r.preamps[size_t(i)], false, false};
        if (gain)
            c.to.gain = *gain;
        if (pad)
            c.to.pad = *pad;
        if (phantom)
            c.to.phantom = *phantom;
        // Switching a pad off where there is none is no change at all.
        if (pad && !*pad && !type_has_pad(c.to.type))
            c.to.pad = c.from.pad;
        // The first preamp whose resulting settings are refused ends the command before anything
        // is sent.
        if (const std::string why = check_state(i, c.to); !why.empty())
            return fail(kUsage, why);
        // Only preamps whose settings differ are sent. For example, --pad off on a preamp without
        // a pad leaves it unchanged.
        c.state = !same_settings(c.from, c.to);
        if (!c.state) {
            unchanged.push_back(i);
            continue;
        }
        // Only an off-to-on switch needs confirmation; a preamp whose phantom power is already on
        // is not asked about again.
        if (c.to.phantom && !c.from.phantom)
            turning_on.push_back(i);
        changes.push_back(c);
    }
    if (!turning_on.empty() &&
        !confirm_phantom(o, "preamps " + preamp_list_text(turning_on) + " of \"" + r.name + "\""))
        return fail(kUsage, "turning +48 V on (preamps " + preamp_list_text(turning_on) + " of \"" + r.name +
                                "\") needs --yes; nothing was changed");
    if (!unchanged.empty() && !o.json)
        std::fprintf(g_out, "%s: preamps %s already had these settings\n", shown(r.name).c_str(),
                     preamp_list_text(unchanged).c_str());
    // In JSON an empty outcome is still reported, so a reader gets a result even when nothing was
    // sent.
    if (changes.empty()) {
        if (o.json)
            return report_outcome(o, r.name, changes, Outcome{});
        return kOk;
    }
    return report_outcome(o, r.name, changes, apply_changes(o, r.name, changes));
}

// Renaming succeeds only once the network shows the rack under its new name and no longer under
// the old one.
int cmd_rename(const Options &o)
{
    const std::string &old_name = o.args[0], &new_name = o.args[1];
    // The name is checked before waiting for any rack, so a bad name fails at once.
    if (!dr_name_check_device_to_set(new_name.c_str()))
        return usage_error(o, "\"" + new_name + "\" is not a rack name (1 to 31 letters, digits and inner hyphens)");
    RackInfo r;
    if (int e = find_rack(o, old_name, Need::Ready, &r); e >= 0)
        return e;
    if (old_name == new_name) {
        std::fprintf(g_out, "%s: already so named\n", shown(old_name).c_str());
        return kOk;
    }
    // The rack may be found before the rest of the network is listed: a name
    // in use elsewhere is only known once the list has settled.
    wait_list_settled(deadline_after(3), false);
    if (Session::interrupted())
        return interrupted_while("waiting for the racks to be listed; \"" + old_name + "\" was not renamed");
    {
        auto guard = Session::lock();
        // Device names are compared without regard to case, against every listed device.
        for (const auto &[other, info] : Session::racks())
            if (strcasecmp(other.c_str(), new_name.c_str()) == 0)
                return fail(kFailed, "a device named \"" + other + "\" is already on the network");
    }
    (void)Session::set_device_name(old_name, new_name);
    // Both conditions must hold, because for a while the rack may be listed under both names.
    const bool renamed = Session::wait(deadline_after(o.wait_s), [&] {
        auto &racks = Session::racks();
        return racks.count(new_name) && !racks.count(old_name);
    });
    if (!renamed)
        return fail(kFailed, "\"" + old_name + "\" was not seen as \"" + new_name + "\" within " +
                                 seconds_text(o.wait_s));
    if (o.json) {
        JsonPtr j(json_pack("{s:s%, s:s%}", "rack", old_name.data(), old_name.size(), "renamed_to", new_name.data(),
                            new_name.size()));
        print_json(j.get());
    } else {
        std::fprintf(g_out, "%s: renamed to %s\n", shown(old_name).c_str(), shown(new_name).c_str());
    }
    return kOk;
}

int cmd_label(const Options &o)
{
    const std::string &label = o.args[2];
    std::vector<int> one;
    std::string error;
    // A list such as "1-2" parses without error but has two entries, so it gets the fixed message
    // instead.
    if (!parse_preamp_list(o.args[1], kMaxPreamps, &one, &error, true) || one.size() != 1)
        return usage_error(o, error.empty() ? "label takes one preamp number" : error);
    // The rack counts the name's length in Latin-1 characters.
    const std::optional<std::string> latin1 = utf8_to_latin1(label);
    if (!latin1)
        return fail(kUsage, latin1_refusal("LABEL", label));
    // A label that is empty after conversion is refused here, along with any name the channel-name
    // check rejects.
    if (latin1->empty() || !dr_name_check_channel(latin1->c_str()))
        return usage_error(o, "\"" + label + "\" is not a channel name (1 to 31 characters, none of . = @)");
    RackInfo r;
    if (int e = find_rack(o, o.args[0], Need::Preamps, &r); e >= 0)
        return e;
    const int index = one[0];
    // The earlier parse allowed up to the largest preamp count, so the index is checked again
    // against this rack's preamps.
    if (size_t(index) >= r.preamps.size())
        return fail(kUsage, "preamp " + std::to_string(index + 1) + " does not exist (\"" + r.name +
                                "\" has preamps 1-" + std::to_string(r.preamps.size()) + ")");
    Change c{index, r.preamps[size_t(index)], r.preamps[size_t(index)], false, false};
    c.to.name = label;
    // An unchanged label sends nothing and is reported with an empty outcome.
    c.name = c.from.name != label;
    std::vector<Change> changes;
    if (c.name)
        changes.push_back(c);
    const Outcome out = changes.empty() ? Outcome{} : apply_changes(o, r.name, changes);
    return report_outcome(o, r.name, changes, out);
}
}  // namespace ctl
