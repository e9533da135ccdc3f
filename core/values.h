// The values people type and read in every front end: preamp lists, gains
// in dB, on/off switches, model names. Pure functions, no engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace core {

// The rack models by their 8-byte model id.
struct ModelInfo {
    const char *name;   // "Aster"
    const char *id;     // "KRVLAST"
};
// "Aster", "Birch", "Cedar", or the printable text of another model id.
std::string model_name(const uint8_t model_id[8]);
// "an Aster", "a Birch": the word with its indefinite article.
std::string with_article(const std::string &word);
// The id text ("KRVLAST") of a model name given in any letter case; empty
// when the name is none of the three.
std::string model_id_for_name(const std::string &name);

// Gain codes: 1/256 dB per unit, 0x8000 is 0 dB.
inline constexpr uint16_t kGainZero = 0x8000;
inline constexpr uint16_t kGainMax = 0xBC00;
inline constexpr uint16_t kGainMinDefault = 0x6C00;
inline constexpr uint16_t kGainMinType80 = 0x8500;
inline constexpr int kMaxPreamps = 64;

uint16_t gain_min_for_type(uint32_t type);
double gain_db(uint16_t code);
// "+12.5", "-20.0", "0.0": one decimal, as the window shows gains.
std::string gain_db_text(uint16_t code);
// Parses "12", "+12.5", "-7.25" (dB) into the nearest code; nullopt when it
// is not a number or lies outside -128..+127.99 dB (the code's own range).
std::optional<uint16_t> parse_gain_db(const std::string &text);
// True when the type takes a pad (80 and 84).
bool type_has_pad(uint32_t type);

// "on"/"off" (also yes/no, true/false, 1/0).
std::optional<bool> parse_switch(const std::string &text);

// A preamp list: "3", "1-8", "1,4,9", "1-4,9", "all". Numbers are 1-based.
// On success the sorted distinct 0-based indexes (for "all": 0..count-1);
// on failure a one-line reason. Numbers beyond count are refused; with
// any_rack, count is the most any rack has (the rack is not known yet).
bool parse_preamp_list(const std::string &text, int count, std::vector<int> *indexes,
                       std::string *error, bool any_rack = false);
// "1-4, 9": a compact 1-based text of 0-based indexes.
std::string preamp_list_text(const std::vector<int> &indexes);

// A non-negative number of seconds, at most a day.
std::optional<double> parse_seconds(const std::string &text);
// "3 s", "0.5 s": a number of seconds as messages give it.
std::string seconds_text(double s);

}  // namespace core
