// Presets: save and load.
#include "ctl/ctl_command.h"

#include "core/json.h"
#include "core/preset.h"
#include "core/text.h"
#include "core/values.h"

#include <ctime>

namespace ctl {

using namespace core;
using namespace std::chrono_literals;

namespace {

// Formats the current time in UTC as year-month-dayThour:minute:secondZ. That is 20 characters
// plus the terminator, which fits the 32-byte buffer. gmtime_r fills the local tm, not shared
// static storage.
std::string utc_now()
{
    char text[32];
    const time_t now = time(nullptr);
    struct tm tm {};
    gmtime_r(&now, &tm);
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

}  // namespace

// Saves a rack's preamps as a preset. args[0] names the rack and args[1] the destination: "-"
// writes the preset text to g_out, and anything else is written as a file. Preamp names the preset
// cannot keep are collected and reported only after a file write succeeds.
int cmd_save(const Options &o)
{
    RackInfo r;
    // A non-negative result from find_rack is an exit code and is returned as is; a negative one
    // means r was filled.
    if (int e = find_rack(o, o.args[0], Need::Preamps, &r); e >= 0)
        return e;
    std::vector<int> names_left_out;
    const Preset p = preset_from_rack(model_name(r.model_id.data()), r.name, utc_now(), r.preamps, &names_left_out);
    const std::string &file = o.args[1];
    // The "-" path prints only the preset text, so the output can be saved as a preset file;
    // left-out names are not mentioned there.
    if (file == "-") {
        const std::string text = preset_text(p);
        std::fwrite(text.data(), 1, text.size(), g_out);
        std::fflush(g_out);
        return kOk;
    }
    std::string error;
    if (!write_preset(file, p, &error))
        return fail(kFailed, error);
    std::fprintf(g_out, "%s: %zu preamps saved to %s\n", shown(r.name).c_str(), p.preamps.size(),
                 shown(file).c_str());
    if (!names_left_out.empty())
        std::fprintf(g_out, "%s: names of preamps %s not saved (a preset keeps only names without . = @)\n",
                     shown(r.name).c_str(), preamp_list_text(names_left_out).c_str());
    return kOk;
}

// The preset file is read before the rack is looked up, so a bad file fails with a usage error
// first.
int cmd_load(const Options &o)
{
    Preset preset;
    std::string error;
    if (!read_preset(o.args[1], &preset, &error))
        return fail(kUsage, error);
    RackInfo r;
    if (int e = find_rack(o, o.args[0], Need::Preamps, &r); e >= 0)
        return e;
    PresetPlan plan;
    // Each refusal gets its own exit code, and only a model mismatch suggests --force.
    switch (plan_preset(preset, model_name(r.model_id.data()), r.name, r.preamps, o.force, &plan, &error)) {
    case PresetRefusal::None:
        break;
    case PresetRefusal::OtherModel:
        return fail(kFailed, error + " (--force loads it anyway)");
    case PresetRefusal::NoSuchPreamp:
        return fail(kFailed, error);
    case PresetRefusal::Unusable:
        return fail(kUsage, o.args[1] + ": " + error);
    }
    const std::vector<Change> &changes = plan.changes;
    const std::vector<int> &turning_on = plan.turning_on;
    // With both --json and --dry-run, only the rack name and change texts are printed, and nothing
    // is applied.
    if (o.json && o.dry_run) {
        JsonPtr j(json_object());
        json_object_set_new(j.get(), "rack", json_text(r.name));
        json_t *a = json_array();
        for (const Change &c : changes)
            json_array_append_new(a, json_text(change_text(c)));
        json_object_set_new(j.get(), "changes", a);
        print_json(j.get());
        return kOk;
    }
    if (!o.json) {
        if (changes.empty())
            std::fprintf(g_out, "%s: already as in the preset\n", shown(r.name).c_str());
        for (const Change &c : changes)
            std::fprintf(g_out, "%s%s\n", o.dry_run ? "would change " : "", shown(change_text(c)).c_str());
        std::fflush(g_out);
    }
    if (o.dry_run || changes.empty())
        return kOk;
    // Turning +48 V on needs confirmation; without it the load returns before apply_changes, so no
    // change is made.
    if (!turning_on.empty() &&
        !confirm_phantom(o, "preamps " + preamp_list_text(turning_on) + " of \"" + r.name + "\""))
        return fail(kUsage, "the preset turns +48 V on (preamps " + preamp_list_text(turning_on) + " of \"" +
                                r.name + "\"), which needs --yes; nothing was changed");
    return report_outcome(o, r.name, changes, apply_changes(o, r.name, changes));
}

}  // namespace ctl
