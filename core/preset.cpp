/*
 * Converts preset documents to and from Preset values and plans what loading one onto a rack would
 * do. Saving runs preset_from_rack, then preset_text, then write_preset. Loading runs read_preset,
 * then parse_preset (parse_preamp per entry), then plan_preset, which pairs each entry with the
 * rack's current PreampInfo to make Change records. Parsing stops at the first problem with a
 * one-line reason in *error and leaves the preamps sorted by index. Planning refuses the whole
 * preset if any single entry cannot be applied.
 */
#include "core/preset.h"

#include "core/text.h"
#include "core/values.h"
#include "netaudio/routing/dr_message.h"

#include <jansson.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <unistd.h>

namespace core {

namespace {

struct JsonFree {
    void operator()(json_t *j) const { json_decref(j); }
};
using JsonPtr = std::unique_ptr<json_t, JsonFree>;

// Stores the reason and returns false, so a caller can write return fail(...) in one step.
bool fail(std::string *error, const std::string &text)
{
    *error = text;
    return false;
}

bool read_int(json_t *value, long long min, long long max, long long *out)
{
    // A real such as 3.0 is not a jansson integer and is refused. On any refusal *out is left
    // untouched.
    if (!json_is_integer(value))
        return false;
    const json_int_t v = json_integer_value(value);
    if (v < min || v > max)
        return false;
    *out = v;
    return true;
}

// Names are UTF-8 here; the rack counts and checks them as Latin-1.
bool channel_name_fits(const std::string &name)
{
    const std::optional<std::string> latin1 = utf8_to_latin1(name);
    // The name must convert to Latin-1, must not be empty and must pass the rack's channel-name
    // check on the converted bytes.
    return latin1 && !latin1->empty() && dr_name_check_channel(latin1->c_str());
}

bool parse_preamp(json_t *entry, size_t position, PresetPreamp *p, std::string *error)
{
    // Until the index is read, messages name the entry by its 1-based place in the list. After
    // that they name the preamp number.
    const std::string where = "preamp entry " + std::to_string(position + 1);
    if (!json_is_object(entry))
        return fail(error, where + " is not an object");
    long long index = 0;
    // A missing "index" gives null, which is not an integer, so it fails here too. The stored
    // index is 0-based.
    if (!read_int(json_object_get(entry, "index"), 1, kMaxPreamps, &index))
        return fail(error, where + ": \"index\" must be a whole number from 1 to " + std::to_string(kMaxPreamps));
    p->index = int(index - 1);
    const std::string at = "preamp " + std::to_string(index);
    const char *key;
    json_t *value;
    bool has_code = false, has_db = false, has_pad = false, has_phantom = false;
    double db = 0;
    // Keys are checked one by one, so any key not handled below refuses the whole entry.
    json_object_foreach(entry, key, value)
    {
        const std::string k = key;
        if (k == "index")
            continue;
        if (k == "name") {
            if (!json_is_string(value))
                return fail(error, at + ": \"name\" must be a text");
            p->name = std::string(json_string_value(value), json_string_length(value));
            if (!channel_name_fits(p->name)) {
                // A Latin-1 refusal reason is preferred. The generic channel-name message is used
                // only when that gives nothing.
                if (const std::string why = latin1_refusal("name", p->name); !why.empty())
                    return fail(error, at + ": " + why);
                return fail(error, at + ": name \"" + p->name +
                                       "\" is not a channel name (1 to 31 characters, none of . = @)");
            }
            p->has_name = true;
        } else if (k == "type") {
            long long type = 0;
            if (!read_int(value, 0, 255, &type))
                return fail(error, at + ": \"type\" must be a whole number from 0 to 255");
            p->type = uint32_t(type);
            p->has_type = true;
        } else if (k == "gain_code") {
            long long code = 0;
            if (!read_int(value, 0, 65535, &code))
                return fail(error, at + ": \"gain_code\" must be a whole number from 0 to 65535");
            p->gain = uint16_t(code);
            has_code = true;
        } else if (k == "gain_db") {
            if (!json_is_number(value))
                return fail(error, at + ": \"gain_db\" must be a number");
            db = json_number_value(value);
            has_db = true;
        } else if (k == "pad" || k == "phantom") {
            if (!json_is_boolean(value))
                return fail(error, at + ": \"" + k + "\" must be true or false");
            (k == "pad" ? p->pad : p->phantom) = json_is_true(value);
            (k == "pad" ? has_pad : has_phantom) = true;
        } else {
            return fail(error, at + ": unknown field \"" + k + "\"");
        }
    }
    if (has_db) {
        // The number goes back to text with six decimals (12.0 becomes "12.000000") and through
        // the same parser as typed input, which yields the code.
        const std::optional<uint16_t> code = parse_gain_db(std::to_string(db));
        if (!code)
            return fail(error, at + ": \"gain_db\" is out of range");
        // Either may be edited by hand; when both are there they must agree.
        if (has_code && std::fabs(gain_db(p->gain) - db) > 0.05)
            return fail(error, at + ": \"gain_code\" " + std::to_string(p->gain) + " and \"gain_db\" " +
                                   gain_db_text(*code) + " disagree");
        // With only gain_db, the code comes from the parsed decibels.
        if (!has_code)
            p->gain = *code;
    } else if (!has_code) {
        return fail(error, at + ": no gain (\"gain_code\" or \"gain_db\")");
    }
    // Both flags are required; "name" and "type" are optional. If both flags are missing, the
    // message names "pad".
    if (!has_pad || !has_phantom)
        return fail(error, at + ": \"" + std::string(has_pad ? "phantom" : "pad") + "\" is missing");
    return true;
}

}  // namespace

std::string preset_text(const Preset &preset)
{
    JsonPtr root(json_object());
    // With PRESERVE_ORDER the file lists format, version, model, model_id, rack, the optional
    // saved, and then preamps, in that order.
    json_object_set_new(root.get(), "format", json_string(kPresetFormat));
    json_object_set_new(root.get(), "version", json_integer(kPresetVersion));
    json_object_set_new(root.get(), "model", json_string(preset.model.c_str()));
    json_object_set_new(root.get(), "model_id", json_string(preset.model_id.c_str()));
    json_object_set_new(root.get(), "rack", json_stringn(preset.rack.data(), preset.rack.size()));
    if (!preset.saved.empty())
        json_object_set_new(root.get(), "saved", json_string(preset.saved.c_str()));
    json_t *list = json_array();
    for (const PresetPreamp &p : preset.preamps) {
        json_t *entry = json_object();
        json_object_set_new(entry, "index", json_integer(p.index + 1));
        if (p.has_name)
            json_object_set_new(entry, "name", json_stringn(p.name.data(), p.name.size()));
        if (p.has_type)
            json_object_set_new(entry, "type", json_integer(p.type));
        json_object_set_new(entry, "gain_code", json_integer(p.gain));
        // Only a readable copy: gain_db is rounded to three decimals, so code 35841 (12.00390625
        // dB) is written as 12.004. The code stays the exact value.
        json_object_set_new(entry, "gain_db", json_real(std::round(gain_db(p.gain) * 1000) / 1000));
        json_object_set_new(entry, "pad", json_boolean(p.pad));
        json_object_set_new(entry, "phantom", json_boolean(p.phantom));
        json_array_append_new(list, entry);
    }
    json_object_set_new(root.get(), "preamps", list);
    char *text = json_dumps(root.get(), JSON_INDENT(2) | JSON_PRESERVE_ORDER | JSON_REAL_PRECISION(6));
    // If jansson fails, the result is just the trailing newline.
    std::string out = text ? text : "";
    free(text);
    return out + "\n";
}

bool write_preset(const std::string &path, const Preset &preset, std::string *error)
{
    const std::string text = preset_text(preset);
    // Writing to a side file means a failure part way leaves the file at path as it was.
    const std::string temporary = path + ".part";
    FILE *f = std::fopen(temporary.c_str(), "wb");
    if (!f)
        return fail(error, "cannot write " + temporary + ": " + std::strerror(errno));
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    const int flushed = std::fflush(f);
    // The data is flushed from stdio and then from the kernel before the rename, so the renamed
    // file holds the complete text. All four results are checked together below.
    const int synced = fsync(fileno(f));
    const int closed = std::fclose(f);
    if (!written || flushed != 0 || synced != 0 || closed != 0) {
        // errno is taken before remove, which may change it.
        const int e = errno;
        (void)std::remove(temporary.c_str());
        return fail(error, "cannot write " + path + ": " + std::strerror(e));
    }
    // On POSIX, rename replaces path in one step, so a reader sees either the old file or the
    // whole new one.
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        const int e = errno;
        (void)std::remove(temporary.c_str());
        return fail(error, "cannot write " + path + ": " + std::strerror(e));
    }
    return true;
}

bool parse_preset(const std::string &text, Preset *preset, std::string *error)
{
    *preset = Preset{};
    json_error_t jerr{};
    // With JSON_REJECT_DUPLICATES a repeated key is a parse error, reported with its line and
    // column like any syntax error.
    JsonPtr root(json_loadb(text.data(), text.size(), JSON_REJECT_DUPLICATES, &jerr));
    if (!root) {
        std::ostringstream s;
        s << "not a preset: " << jerr.text << " (line " << jerr.line << ", column " << jerr.column << ")";
        return fail(error, s.str());
    }
    if (!json_is_object(root.get()))
        return fail(error, "not a preset: the document is not a JSON object");
    json_t *format = json_object_get(root.get(), "format");
    if (!json_is_string(format) || std::strcmp(json_string_value(format), kPresetFormat) != 0)
        return fail(error, std::string("not a preset: \"format\" is not \"") + kPresetFormat + "\"");
    long long version = 0;
    if (!read_int(json_object_get(root.get(), "version"), 1, 1000000, &version))
        return fail(error, "not a preset: \"version\" must be a whole number from 1");
    // Older versions are read. A later one is refused with a pointer to a newer ostrand-ctl, since
    // its fields may not be understood here.
    if (version > kPresetVersion)
        return fail(error, "preset version " + std::to_string(version) + " is newer than this program reads (" +
                               std::to_string(kPresetVersion) + "); use a newer ostrand-ctl");
    const char *key;
    json_t *value;
    json_t *preamps = nullptr;
    json_object_foreach(root.get(), key, value)
    {
        const std::string k = key;
        if (k == "format" || k == "version")
            continue;
        // The four text fields are copied as they are; "saved" is never interpreted.
        if (k == "model" || k == "model_id" || k == "rack" || k == "saved") {
            if (!json_is_string(value))
                return fail(error, "\"" + k + "\" must be a text");
            const std::string v = json_string_value(value);
            if (k == "model")
                preset->model = v;
            else if (k == "model_id")
                preset->model_id = v;
            else if (k == "rack")
                preset->rack = v;
            else
                preset->saved = v;
        } else if (k == "preamps") {
            // Only remembered here and checked after the model, so the model error comes first
            // whatever the key order.
            preamps = value;
        } else {
            return fail(error, "unknown field \"" + k + "\"");
        }
    }
    if (preset->model.empty())
        return fail(error, "\"model\" is missing");
    const std::string id = model_id_for_name(preset->model);
    if (id.empty())
        return fail(error, "model \"" + preset->model + "\" is none of Aster, Birch, Cedar");
    if (!preset->model_id.empty() && preset->model_id != id)
        return fail(error, "\"model\" " + preset->model + " and \"model_id\" " + preset->model_id + " disagree");
    // model_id always follows the model name. A given one must match; a missing one is filled in.
    preset->model_id = id;
    // A missing "preamps" gives null, which is refused as not a list.
    if (!json_is_array(preamps))
        return fail(error, "\"preamps\" must be a list");
    if (json_array_size(preamps) == 0 || json_array_size(preamps) > size_t(kMaxPreamps))
        return fail(error, "\"preamps\" must hold 1 to " + std::to_string(kMaxPreamps) + " entries");
    std::set<int> seen;
    size_t i;
    json_array_foreach(preamps, i, value)
    {
        PresetPreamp p;
        if (!parse_preamp(value, i, &p, error))
            return false;
        // The set catches the same preamp given twice, even at different places in the list.
        if (!seen.insert(p.index).second)
            return fail(error, "preamp " + std::to_string(p.index + 1) + " is listed twice");
        preset->preamps.push_back(p);
    }
    // Entries may come in any order. For example, indexes 3 and 1 in the file end as 1 then 3,
    // which keeps Preset's ascending-index rule.
    std::sort(preset->preamps.begin(), preset->preamps.end(),
              [](const PresetPreamp &a, const PresetPreamp &b) { return a.index < b.index; });
    return true;
}

Preset preset_from_rack(const std::string &model, const std::string &rack, const std::string &saved,
                        const std::vector<PreampInfo> &preamps, std::vector<int> *names_left_out)
{
    Preset p;
    p.model = model;
    p.model_id = model_id_for_name(model);
    p.rack = rack;
    p.saved = saved;
    for (size_t i = 0; i < preamps.size(); ++i) {
        const PreampInfo &info = preamps[i];
        PresetPreamp pp;
        // Position in the rack's list is the preamp index.
        pp.index = int(i);
        // A rack may show a name that a rack would not take back (a dot, or
        // 32 characters); kept, it would make the whole file unloadable.
        pp.has_name = channel_name_fits(info.name);
        // An empty name leaves has_name false, so loading will not touch that channel's name. Only
        // a non-empty name that fails the check is reported as left out.
        if (pp.has_name)
            pp.name = info.name;
        else if (!info.name.empty() && names_left_out)
            names_left_out->push_back(int(i));
        // The type is always recorded from the rack.
        pp.has_type = true;
        pp.type = info.type;
        pp.gain = info.gain;
        pp.pad = info.pad;
        pp.phantom = info.phantom;
        p.preamps.push_back(pp);
    }
    return p;
}

PresetRefusal plan_preset(const Preset &preset, const std::string &rack_model, const std::string &rack_name,
                          const std::vector<PreampInfo> &current, bool any_model, PresetPlan *plan,
                          std::string *why)
{
    *plan = PresetPlan{};
    // Model names are compared as exact strings, such as "Birch" against "Birch".
    if (rack_model != preset.model && !any_model) {
        *why = "the preset is for " + with_article(preset.model) + " rack and \"" + rack_name + "\" is " +
               with_article(rack_model) + "; nothing was changed";
        return PresetRefusal::OtherModel;
    }
    for (const PresetPreamp &pp : preset.preamps) {
        if (size_t(pp.index) >= current.size()) {
            *why = "the preset has preamp " + std::to_string(pp.index + 1) + " and \"" + rack_name +
                   "\" has preamps 1-" + std::to_string(current.size()) + "; nothing was changed";
            *plan = PresetPlan{};
            return PresetRefusal::NoSuchPreamp;
        }
        // from and to both start as the rack's current state. Type and name therefore stay the
        // rack's unless set below.
        Change c{pp.index, current[size_t(pp.index)], current[size_t(pp.index)], false, false};
        // The type is the rack's hardware; the preset's is only a record.
        c.to.gain = pp.gain;
        // On a type without a pad, the rack's current pad value is kept, so the pad setting does
        // not differ.
        c.to.pad = type_has_pad(c.to.type) ? pp.pad : c.from.pad;
        c.to.phantom = pp.phantom;
        // A pad turned on for a preamp whose type has none cannot be carried out, so the whole
        // preset is refused.
        if (pp.pad && !type_has_pad(c.to.type)) {
            *why = "preamp " + std::to_string(pp.index + 1) + " has a pad on, and on \"" + rack_name +
                   "\" it is type " + std::to_string(c.to.type) + " without one; nothing was changed";
            *plan = PresetPlan{};
            return PresetRefusal::Unusable;
        }
        // A gain outside the range that the rack holds right now is what a
        // save of this rack wrote: it stays as it is, so the file loads back.
        PreampInfo checked = c.to;
        // Only an unchanged gain is clamped into the type's range before checking. If the rack
        // sits below its type's minimum and the preset saved that same code, the check passes, and
        // c.to.gain still holds the saved code.
        if (checked.gain == c.from.gain)
            checked.gain = std::clamp(checked.gain, gain_min_for_type(checked.type), kGainMax);
        if (const std::string bad = check_state(pp.index, checked); !bad.empty()) {
            *why = bad + "; nothing was changed";
            *plan = PresetPlan{};
            return PresetRefusal::Unusable;
        }
        // Without a name in the entry, the rack's name is kept and c.name stays false.
        if (pp.has_name) {
            c.to.name = pp.name;
            c.name = c.from.name != pp.name;
        }
        c.state = !same_settings(c.from, c.to);
        // A preamp goes on turning_on when its phantom power goes from off to on.
        if (c.to.phantom && !c.from.phantom)
            plan->turning_on.push_back(c.index);
        // Preamps with nothing to change are not listed.
        if (c.state || c.name)
            plan->changes.push_back(c);
    }
    return PresetRefusal::None;
}

bool read_preset(const std::string &path, Preset *preset, std::string *error)
{
    // The file is read in binary mode, so its bytes reach the JSON parser as they are.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return fail(error, "cannot read " + path + ": " + std::strerror(errno));
    std::ostringstream s;
    s << in.rdbuf();
    if (in.bad())
        return fail(error, "cannot read " + path);
    // A preset is a few kilobytes; anything far larger is not one.
    if (s.str().size() > 1 << 20)
        return fail(error, path + ": not a preset (larger than 1 MiB)");
    if (!parse_preset(s.str(), preset, error)) {
        *error = path + ": " + *error;
        return false;
    }
    return true;
}

}  // namespace core
