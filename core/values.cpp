/*
 * Converts rack values between their wire form and the text the front ends print and take in:
 * model ids, gain codes, on/off switches, preamp lists and seconds. Parse functions trim their
 * input and lower-case the words they accept. They return nullopt or false rather than a guessed
 * value. Each text function gives the form its matching parser reads.
 */
#include "core/values.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace core {

namespace {

const ModelInfo kModels[] = {{"Aster", "KRVLAST"}, {"Birch", "KRVLBIR"}, {"Cedar", "KRVLCED"}};

std::string lower(std::string s)
{
    for (char &c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string &s)
{
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a])))
        ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1])))
        --b;
    return s.substr(a, b - a);
}

// A whole decimal number without sign; nullopt for anything else.
std::optional<long> parse_count(const std::string &text)
{
    // At most six digits keeps strtol far from overflow. Signs, spaces and empty text are refused.
    if (text.empty() || text.size() > 6)
        return std::nullopt;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
    return std::strtol(text.c_str(), nullptr, 10);
}

}  // namespace

std::string model_name(const uint8_t model_id[8])
{
    for (const ModelInfo &m : kModels)
        if (std::memcmp(model_id, m.id, 8) == 0)
            return m.name;
    // An unknown id is shown as its bytes: zero bytes are skipped, printable ones appear as
    // characters and others as decimal numbers. So 'A', 'B', 0x01 followed by zeros gives "AB1".
    std::string text;
    for (int i = 0; i < 8; ++i) {
        const uint8_t b = model_id[i];
        if (b == 0)
            continue;
        if (std::isprint(b))
            text += char(b);
        else
            text += std::to_string(b);
    }
    return text.empty() ? "unknown" : text;
}

std::string with_article(const std::string &word)
{
    const bool vowel = !word.empty() && std::strchr("AEIOUaeiou", word[0]);
    return (vowel ? "an " : "a ") + word;
}

std::string model_id_for_name(const std::string &name)
{
    for (const ModelInfo &m : kModels)
        if (lower(name) == lower(m.name))
            return m.id;
    return {};
}

uint16_t gain_min_for_type(uint32_t type) { return type == 80 ? kGainMinType80 : kGainMinDefault; }

// Each code step is 1/256 dB around kGainZero: kGainZero + 512 gives +2.0 dB, and kGainZero - 128
// gives -0.5 dB.
double gain_db(uint16_t code) { return (double(code) - double(kGainZero)) / 256.0; }

std::string gain_db_text(uint16_t code)
{
    char text[16];
    const double db = gain_db(code);
    std::snprintf(text, sizeof text, "%+.1f", db);
    // Values that round to zero at one decimal, such as -0.02 dB, would print with a sign; both
    // signed forms are shown as 0.0.
    if (std::strcmp(text, "+0.0") == 0 || std::strcmp(text, "-0.0") == 0)
        return "0.0";
    return text;
}

std::optional<uint16_t> parse_gain_db(const std::string &text)
{
    const std::string t = trim(text);
    if (t.empty() || t.size() > 16)
        return std::nullopt;
    char *end = nullptr;
    const double db = std::strtod(t.c_str(), &end);
    // "dB" after the number is allowed, nothing else.
    const std::string rest = lower(trim(end));
    if (end == t.c_str() || !(rest.empty() || rest == "db") || !std::isfinite(db))
        return std::nullopt;
    // Rounded to the nearest code, so "+2 dB" gives kGainZero + 512 and 0.001 dB gives kGainZero.
    // Codes outside 16 bits are refused.
    const double code = std::round(double(kGainZero) + db * 256.0);
    if (code < 0 || code > 65535)
        return std::nullopt;
    return uint16_t(code);
}

bool type_has_pad(uint32_t type) { return type == 80 || type == 84; }

std::optional<bool> parse_switch(const std::string &text)
{
    const std::string t = lower(trim(text));
    if (t == "on" || t == "yes" || t == "true" || t == "1")
        return true;
    if (t == "off" || t == "no" || t == "false" || t == "0")
        return false;
    return std::nullopt;
}

bool parse_preamp_list(const std::string &text, int count, std::vector<int> *indexes,
                       std::string *error, bool any_rack)
{
    indexes->clear();
    const std::string t = lower(trim(text));
    // "all" fails only when the rack has no preamps; indexes are still cleared then.
    if (t == "all") {
        for (int i = 0; i < count; ++i)
            indexes->push_back(i);
        if (count == 0)
            *error = "the rack has no preamps";
        return count > 0;
    }
    std::set<int> chosen;
    size_t start = 0;
    // Runs while start <= size so the part after the last comma is parsed too. Empty text or a
    // trailing comma yields an empty part, which parse_count refuses.
    while (start <= t.size()) {
        const size_t comma = t.find(',', start);
        const std::string part = trim(t.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        start = comma == std::string::npos ? t.size() + 1 : comma + 1;
        const size_t dash = part.find('-');
        std::optional<long> first, last;
        if (dash == std::string::npos) {
            first = last = parse_count(part);
        } else {
            first = parse_count(trim(part.substr(0, dash)));
            last = parse_count(trim(part.substr(dash + 1)));
        }
        if (!first || !last) {
            *error = "\"" + text + "\" is not a preamp list (examples: 3, 1-8, 1,4,9, all)";
            return false;
        }
        if (*first > *last) {
            *error = "preamp range \"" + part + "\" runs backwards";
            return false;
        }
        // Only the ends need a bounds check, since every number between them lies inside.
        for (long n : {*first, *last}) {
            if (n < 1 || n > count) {
                *error = "preamp " + std::to_string(n) + " does not exist (" +
                         (any_rack ? "a rack has at most " + std::to_string(count) + " preamps"
                                   : "the rack has preamps 1-" + std::to_string(count)) +
                         ")";
                return false;
            }
        }
        // Indexes are zero-based and the set merges overlaps: "1-3, 2, 5" with count 8 gives 0, 1,
        // 2, 4.
        for (long n = *first; n <= *last; ++n)
            chosen.insert(int(n - 1));
    }
    indexes->assign(chosen.begin(), chosen.end());
    return true;
}

std::string preamp_list_text(const std::vector<int> &indexes)
{
    std::vector<int> sorted = indexes;
    std::sort(sorted.begin(), sorted.end());
    std::string text;
    // Runs of consecutive indexes fold into ranges: 0, 1, 2, 4 gives "1-3, 5", the form
    // parse_preamp_list reads.
    for (size_t i = 0; i < sorted.size();) {
        size_t j = i;
        while (j + 1 < sorted.size() && sorted[j + 1] == sorted[j] + 1)
            ++j;
        if (!text.empty())
            text += ", ";
        text += std::to_string(sorted[i] + 1);
        if (j > i)
            text += "-" + std::to_string(sorted[j] + 1);
        i = j + 1;
    }
    return text;
}

std::optional<double> parse_seconds(const std::string &text)
{
    const std::string t = trim(text);
    if (t.empty())
        return std::nullopt;
    char *end = nullptr;
    const double s = std::strtod(t.c_str(), &end);
    // Any trailing text is refused, a unit included, unlike parse_gain_db. The accepted range is 0
    // to 86400 seconds, one day.
    if (*end != '\0' || !std::isfinite(s) || s < 0 || s > 86400)
        return std::nullopt;
    return s;
}

std::string seconds_text(double s)
{
    char text[32];
    // %g drops trailing zeros: 1.5 gives "1.5 s" and 2 gives "2 s".
    std::snprintf(text, sizeof text, "%g s", s);
    return text;
}

}  // namespace core
