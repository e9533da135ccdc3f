// Rack presets: a rack's preamp settings and channel names in a small
// versioned JSON document, written by "save" and applied by "load".
//
//   {"format": "korvel-ostrand-preset", "version": 1,
//    "model": "Aster", "model_id": "KRVLAST", "rack": "Stage Left",
//    "saved": "2025-06-01T20:15:00Z",
//    "preamps": [{"index": 1, "name": "Kick", "type": 84, "gain_code": 35840,
//                 "gain_db": 12.0, "pad": false, "phantom": true}, ...]}
//
// Reading is strict: a field this version does not know, a later version, a
// value of the wrong kind or out of range, a repeated preamp or a truncated
// file is refused with one line that says where.
#pragma once

#include "core/changes.h"

#include <cstdint>
#include <string>
#include <vector>

namespace core {

inline constexpr const char *kPresetFormat = "korvel-ostrand-preset";
inline constexpr int kPresetVersion = 1;

struct PresetPreamp {
    int index = 0;          // 0-based
    bool has_name = false;
    std::string name;
    bool has_type = false;
    uint32_t type = 0;
    uint16_t gain = 0;      // code, 1/256 dB, 0x8000 = 0 dB
    bool pad = false;
    bool phantom = false;
};

struct Preset {
    std::string model;      // "Aster"
    std::string model_id;   // "KRVLAST"
    std::string rack;
    std::string saved;      // UTC time of saving, informational
    std::vector<PresetPreamp> preamps;  // ascending index
};

// Writes the preset to path (through a temporary file and a rename, so a
// failed write leaves an older file whole). False with a reason on failure.
bool write_preset(const std::string &path, const Preset &preset, std::string *error);
// The document text itself (for tests and for "-" as the file).
std::string preset_text(const Preset &preset);
// Reads and checks a preset; false with a one-line reason.
bool read_preset(const std::string &path, Preset *preset, std::string *error);
bool parse_preset(const std::string &text, Preset *preset, std::string *error);

// A rack's preamps (in order) as a preset of the model named `model`
// ("Aster"); `saved` is the time of saving as text. A channel name that a
// preset can not hold (see parse_preset) is left out, so the file stays
// loadable; `names_left_out`, when given, gets those preamps (0-based).
Preset preset_from_rack(const std::string &model, const std::string &rack, const std::string &saved,
                        const std::vector<PreampInfo> &preamps, std::vector<int> *names_left_out = nullptr);

// What loading a preset onto a rack would change. Only preamps that change
// are listed; `turning_on` holds those whose +48 V goes from off to on.
struct PresetPlan {
    std::vector<Change> changes;
    std::vector<int> turning_on;
};

enum class PresetRefusal {
    None,
    OtherModel,    // the preset is for another model
    NoSuchPreamp,  // the preset has more preamps than the rack
    Unusable,      // a value the rack's preamp can not take
};

// Compares the preset with the rack's preamps (`rack_model` as "Birch").
// Anything but None comes with a one-line reason ending in "nothing was
// changed"; with `any_model` another model's preset is planned like its own.
PresetRefusal plan_preset(const Preset &preset, const std::string &rack_model, const std::string &rack_name,
                          const std::vector<PreampInfo> &current, bool any_model, PresetPlan *plan,
                          std::string *why);

}  // namespace core
