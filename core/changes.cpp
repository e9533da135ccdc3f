/*
 * Formats preamp settings and changes as short English text, and checks a target state against the
 * gain and pad limits of its preamp type. same_settings compares only type, gain, pad and phantom,
 * so two preamps that differ only by name count as the same. change_text lists settings
 * differences only when c.state is set, and the name only when c.name is set. Preamps are numbered
 * from one in all text. check_state returns an empty string for a valid state and a message
 * otherwise.
 */
#include "core/changes.h"

#include "core/values.h"

namespace core {

namespace {

std::string on_off(bool on) { return on ? "on" : "off"; }

}  // namespace

bool same_settings(const PreampInfo &a, const PreampInfo &b)
{
    return a.type == b.type && a.gain == b.gain && a.pad == b.pad && a.phantom == b.phantom;
}

std::string settings_text(const PreampInfo &p)
{
    std::string t = "gain " + gain_db_text(p.gain) + " dB";
    if (type_has_pad(p.type))
        t += ", pad " + on_off(p.pad);
    t += ", +48 V " + on_off(p.phantom);
    return t;
}

std::string change_text(const Change &c)
{
    std::vector<std::string> parts;
    if (c.state) {
        if (c.from.gain != c.to.gain)
            parts.push_back("gain " + gain_db_text(c.from.gain) + " -> " + gain_db_text(c.to.gain) + " dB");
        if (c.from.pad != c.to.pad)
            parts.push_back("pad " + on_off(c.from.pad) + " -> " + on_off(c.to.pad));
        if (c.from.phantom != c.to.phantom)
            parts.push_back("+48 V " + on_off(c.from.phantom) + " -> " + on_off(c.to.phantom));
    }
    if (c.name)
        parts.push_back("name \"" + c.from.name + "\" -> \"" + c.to.name + "\"");
    // If neither flag is set, or nothing differs, the result still ends in ": " with nothing after
    // it, e.g. "preamp 3: ".
    std::string t = "preamp " + std::to_string(c.index + 1) + ": ";
    for (size_t i = 0; i < parts.size(); ++i)
        t += (i ? ", " : "") + parts[i];
    return t;
}

// Gain is checked before pad, so a state with both faults reports only the gain.
std::string check_state(int index, const PreampInfo &to)
{
    const uint16_t min = gain_min_for_type(to.type);
    if (to.gain < min || to.gain > kGainMax)
        return "gain " + gain_db_text(to.gain) + " dB is out of range for preamp " + std::to_string(index + 1) +
               " (type " + std::to_string(to.type) + ": " + gain_db_text(min) + " to " + gain_db_text(kGainMax) +
               " dB)";
    if (to.pad && !type_has_pad(to.type))
        return "preamp " + std::to_string(index + 1) + " (type " + std::to_string(to.type) + ") has no pad";
    return "";
}

}  // namespace core
