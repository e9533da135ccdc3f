/*
 * Turns the raw TXT bytes a resolve delivers into typed records. db_txt_walk splits the bytes into
 * length-prefixed entries and hands each key and value to a per-record callback. The callback asks
 * a keys_t which known key it is, which also rejects repeats, and passes the value to one of the
 * shared value parsers. The presence bit is set only when that parser returns true. Each public
 * record parser zeroes its output, builds a context holding the output and its key table, and runs
 * one walk.
 */
#include "netaudio/browse/db_txt.h"

#include <cstring>
#include <iterator>

#include "netaudio/platform/aud_bytes.h"

namespace {

// Only ASCII A to Z are folded, so key matching ignores case without depending on the locale.
char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Returns the nibble value, or -1 for any other character; callers treat -1 as the end of the
// digits or as a failure.
int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The six ASCII whitespace characters; the parsers skip whitespace only before a value, never
// after it.
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Reads one unsigned decimal at value[*pos]; false when there is no digit.
// Saturates instead of wrapping so that "too large" stays detectable.
bool read_decimal(std::string_view value, size_t *pos, uint64_t *out)
{
    size_t i = *pos;
    uint64_t v = 0;
    size_t digits = 0;
    while (i < value.size() && value[i] >= '0' && value[i] <= '9') {
        // Once v reaches 2^40, further digits are still consumed but no longer added. v therefore
        // stays far below the uint64 limit, yet stays above every max the callers check. Example:
        // "99999999999999999999" leaves v above 2^40 and pos at the end of the string.
        if (v < (1ull << 40))
            v = v * 10 + static_cast<uint64_t>(value[i] - '0');
        ++i;
        ++digits;
    }
    // *pos and *out are written only on success.
    if (!digits)
        return false;
    *pos = i;
    *out = v;
    return true;
}

} // namespace

bool db_txt_key_equal(std::string_view a, std::string_view b)
{
    // Different lengths can never match, so the loop can index both views with the same i.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    return true;
}

void db_txt_walk(const uint8_t *txt, size_t len, db_txt_entry_fn fn, void *ctx)
{
    // A null buffer yields no entries; the record parsers pass null only with len 0.
    if (!txt || !fn)
        return;
    aud_reader_t r = aud_reader_make(txt, len);
    while (aud_reader_remaining(&r) > 0) {
        uint8_t entry_len = 0;
        const uint8_t *entry = nullptr;
        // A zero length byte ends the walk rather than being skipped, so any entries after it are
        // never seen.
        if (aud_reader_u8(&r, &entry_len) != AUD_SUCCESS || entry_len == 0)
            return;
        if (aud_reader_view(&r, entry_len, &entry) != AUD_SUCCESS)
            return; // longer than what is left: the walk ends here
        std::string_view text(reinterpret_cast<const char *>(entry), entry_len);
        // Only the first "=" splits, so a value may itself contain "=": "a=b=c" gives key "a" and
        // value "b=c".
        size_t eq = text.find('=');
        bool go_on = eq == std::string_view::npos
                         ? fn(ctx, text, std::string_view(), false)
                         : fn(ctx, text.substr(0, eq), text.substr(eq + 1), true);
        if (!go_on)
            return;
    }
}

bool db_txt_parse_version(std::string_view value, db_version_t *out)
{
    *out = db_version_t{};
    // An empty value counts as a parsed version 0.0.0. A value of only spaces does not, since no
    // digit follows the spaces.
    if (value.empty())
        return true;
    size_t pos = 0;
    while (pos < value.size() && is_space(value[pos]))
        ++pos;
    uint64_t parts[3] = {};
    int count = 0;
    // Reads up to three dot-separated numbers and stops at the first character after a number that
    // is not a dot; anything after that is ignored. Example: "4.1beta" gives major 4, minor 1,
    // patch 0 and returns true, while "v4" returns false.
    while (count < 3) {
        if (!read_decimal(value, &pos, &parts[count]))
            break;
        ++count;
        if (count == 3 || pos >= value.size() || value[pos] != '.')
            break;
        ++pos;
    }
    if (count == 0)
        return false;
    // Components wider than their fields are cut: major and minor keep their low 8 bits, patch its
    // low 16.
    out->major = static_cast<uint8_t>(parts[0]);
    out->minor = static_cast<uint8_t>(parts[1]);
    out->patch = static_cast<uint16_t>(parts[2]);
    return true;
}

bool db_txt_parse_id8(std::string_view value, uint8_t out[8])
{
    std::memset(out, 0, 8);
    if (value.empty())
        return true;
    // A leading underscore marks hex pairs: "_0a0b" gives bytes 0a 0b followed by six zeros. More
    // than 8 pairs, an odd digit count or a non-hex digit fails, leaving the pairs already decoded
    // in out.
    if (value[0] == '_') {
        std::string_view digits = value.substr(1);
        if (digits.empty())
            return false;
        size_t pairs = 0;
        for (size_t i = 0; i < digits.size(); i += 2) {
            if (pairs == 8)
                return false;
            if (i + 1 >= digits.size())
                return false; // odd number of digits
            int hi = hex_digit(digits[i]);
            int lo = hex_digit(digits[i + 1]);
            if (hi < 0 || lo < 0)
                return false;
            out[pairs++] = static_cast<uint8_t>(hi << 4 | lo);
        }
        return true;
    }
    // Otherwise the text itself is the identifier, copied raw and zero-padded: "abc" gives 'a',
    // 'b', 'c' and five zeros. A longer value keeps its first 8 characters but fails.
    size_t n = value.size() < 8 ? value.size() : 8;
    std::memcpy(out, value.data(), n);
    return value.size() <= 8;
}

bool db_txt_parse_hex_id(std::string_view value, uint8_t out[8])
{
    std::memset(out, 0, 8);
    if (value.empty())
        return true;
    // Leading whitespace and an optional 0x or 0X are skipped. Exactly 16 hex digits must remain,
    // with nothing after them.
    size_t pos = 0;
    while (pos < value.size() && is_space(value[pos]))
        ++pos;
    if (value.size() - pos >= 2 && value[pos] == '0' && (value[pos + 1] == 'x' || value[pos + 1] == 'X'))
        pos += 2;
    std::string_view digits = value.substr(pos);
    if (digits.size() != 16)
        return false;
    // Decoding into a local array leaves out all zero when any digit is bad, unlike
    // db_txt_parse_id8.
    uint8_t bytes[8];
    for (size_t i = 0; i < 8; ++i) {
        int hi = hex_digit(digits[2 * i]);
        int lo = hex_digit(digits[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    std::memcpy(out, bytes, 8);
    return true;
}

bool db_txt_parse_decimal(std::string_view value, uint32_t max, uint32_t *out)
{
    *out = 0;
    size_t pos = 0;
    while (pos < value.size() && is_space(value[pos]))
        ++pos;
    // An empty or all-whitespace value parses successfully as 0.
    if (pos == value.size())
        return true;
    uint64_t v = 0;
    if (!read_decimal(value, &pos, &v))
        return false;
    // Too large: the value cut to the field's width stays.
    *out = max == 0xFFFF ? static_cast<uint32_t>(v & 0xFFFF) : static_cast<uint32_t>(v);
    // Trailing characters or a value above max fail, but *out is written anyway. Example with max
    // 0xFFFF: "70000" stores 70000 & 0xFFFF = 4464 and returns false; "12 " stores 12 and fails on
    // the trailing space.
    return pos == value.size() && v <= max;
}

bool db_txt_parse_hex32(std::string_view value, uint32_t *out)
{
    *out = 0;
    size_t pos = 0;
    while (pos < value.size() && is_space(value[pos]))
        ++pos;
    // The prefix handling matches db_txt_parse_hex_id, but here any number of digits is read, up
    // to the first non-hex character.
    if (value.size() - pos >= 2 && value[pos] == '0' && (value[pos + 1] == 'x' || value[pos + 1] == 'X'))
        pos += 2;
    if (pos == value.size())
        return true;
    uint64_t v = 0;
    size_t digits = 0;
    for (; pos < value.size(); ++pos) {
        int d = hex_digit(value[pos]);
        if (d < 0)
            break;
        // Shifting stops once v exceeds 36 bits, so v cannot overflow yet stays detectably above
        // 32 bits. Example: "1FFFFFFFF" gives v 0x1FFFFFFFF, stores 0xFFFFFFFF and returns false.
        if (v <= 0xFFFFFFFFFull)
            v = v << 4 | static_cast<uint64_t>(d);
        ++digits;
    }
    *out = static_cast<uint32_t>(v);
    return digits > 0 && pos == value.size() && v <= 0xFFFFFFFFull;
}

bool db_txt_parse_ipv4(std::string_view value, uint8_t out[4])
{
    std::memset(out, 0, 4);
    size_t pos = 0;
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) {
        uint64_t part = 0;
        if (i > 0) {
            if (pos >= value.size() || value[pos] != '.')
                return false;
            ++pos;
        }
        if (!read_decimal(value, &pos, &part) || part > 255)
            return false;
        bytes[i] = static_cast<uint8_t>(part);
    }
    if (pos != value.size())
        return false;
    std::memcpy(out, bytes, 4);
    return true;
}

namespace {

// The keys a parser knows, each counted at its first occurrence only: a
// later entry with the same key (in any case) is ignored.
struct keys_t {
    // seen has bit i set once names[i] has been met, which limits a table to 32 keys.
    const char *const *names;
    unsigned count;
    uint32_t seen;

    // The key's index when it is known and met for the first time, else -1.
    int first(std::string_view key)
    {
        // A linear, case-insensitive scan. An unknown key and a repeated key both give -1, which
        // falls to the callers' default case.
        for (unsigned i = 0; i < count; ++i) {
            if (!db_txt_key_equal(key, names[i]))
                continue;
            if (seen & (1u << i))
                return -1;
            seen |= 1u << i;
            return static_cast<int>(i);
        }
        return -1;
    }
};

// Each key's index here is its case label in conmon_entry, so the order must match that switch.
const char *const CONMON_KEYS[] = {"cmcp_vers", "cmcp_min", "id",  "process", "vid",
                                   "vba",       "mf",       "model", "server_vers", "channels"};

struct conmon_ctx_t {
    db_conmon_txt_t *t;
    keys_t keys;
};

bool conmon_entry(void *ctx, std::string_view key, std::string_view value, bool)
{
    auto *c = static_cast<conmon_ctx_t *>(ctx);
    db_conmon_txt_t *t = c->t;
    uint32_t number = 0;
    switch (c->keys.first(key)) {
    case 0:
        if (db_txt_parse_version(value, &t->cmcp_vers))
            t->present |= DB_CONMON_TXT_CMCP_VERS;
        break;
    case 1:
        if (db_txt_parse_version(value, &t->cmcp_min))
            t->present |= DB_CONMON_TXT_CMCP_MIN;
        break;
    case 2:
        if (db_txt_parse_hex_id(value, t->id))
            t->present |= DB_CONMON_TXT_ID;
        break;
    case 3: {
        // The 16-bit field is written even when the parse fails. A too-large process therefore
        // keeps its low 16 bits while its presence bit stays clear.
        bool ok = db_txt_parse_decimal(value, 0xFFFF, &number);
        t->process = static_cast<uint16_t>(number);
        if (ok)
            t->present |= DB_CONMON_TXT_PROCESS;
        break;
    }
    case 4:
        if (db_txt_parse_id8(value, t->vid))
            t->present |= DB_CONMON_TXT_VID;
        break;
    case 5:
        if (db_txt_parse_ipv4(value, t->vba))
            t->present |= DB_CONMON_TXT_VBA;
        break;
    case 6:
        if (db_txt_parse_id8(value, t->mf))
            t->present |= DB_CONMON_TXT_MF;
        break;
    case 7:
        if (db_txt_parse_id8(value, t->model))
            t->present |= DB_CONMON_TXT_MODEL;
        break;
    case 8:
        if (db_txt_parse_version(value, &t->server_vers))
            t->present |= DB_CONMON_TXT_SERVER_VERS;
        break;
    case 9:
        if (db_txt_parse_hex32(value, &t->channels))
            t->present |= DB_CONMON_TXT_CHANNELS;
        break;
    default:
        break;
    }
    // Always true, so every entry of the record is visited.
    return true;
}

void copy_text(std::string_view value, char *out, size_t size)
{
    // Copies at most size - 1 bytes and always terminates, so size must be at least 1; longer
    // values are cut without error.
    size_t n = value.size() < size - 1 ? value.size() : size - 1;
    std::memcpy(out, value.data(), n);
    out[n] = '\0';
}

const char *const MEDIA_KEYS[] = {"arcp_vers",    "arcp_min", "router_vers", "router_info",
                                  "router_debug", "mf",       "model"};

struct media_ctx_t {
    db_media_txt_t *t;
    keys_t keys;
};

bool media_entry(void *ctx, std::string_view key, std::string_view value, bool)
{
    auto *c = static_cast<media_ctx_t *>(ctx);
    db_media_txt_t *t = c->t;
    switch (c->keys.first(key)) {
    case 0:
        if (db_txt_parse_version(value, &t->arcp_vers))
            t->present |= DB_MEDIA_TXT_ARCP_VERS;
        break;
    case 1:
        if (db_txt_parse_version(value, &t->arcp_min))
            t->present |= DB_MEDIA_TXT_ARCP_MIN;
        break;
    case 2:
        if (db_txt_parse_version(value, &t->router_vers))
            t->present |= DB_MEDIA_TXT_ROUTER_VERS;
        break;
    case 3:
        // The value is free text, so the presence bit is set even for an empty or truncated value.
        copy_text(value, t->router_info, sizeof t->router_info);
        t->present |= DB_MEDIA_TXT_ROUTER_INFO;
        break;
    case 4:
        copy_text(value, t->router_debug, sizeof t->router_debug);
        t->present |= DB_MEDIA_TXT_ROUTER_DEBUG;
        break;
    case 5:
        if (db_txt_parse_id8(value, t->mf))
            t->present |= DB_MEDIA_TXT_MF;
        break;
    case 6:
        if (db_txt_parse_id8(value, t->model))
            t->present |= DB_MEDIA_TXT_MODEL;
        break;
    default:
        break;
    }
    return true;
}

// Each index is its case label in channel_entry.
const char *const CHANNEL_KEYS[] = {"id", "rate", "enc", "default"};

struct channel_ctx_t {
    db_channel_txt_t *t;
    keys_t keys;
};

bool channel_entry(void *ctx, std::string_view key, std::string_view value, bool)
{
    auto *c = static_cast<channel_ctx_t *>(ctx);
    db_channel_txt_t *t = c->t;
    switch (c->keys.first(key)) {
    case 0:
        if (db_txt_parse_decimal(value, 0xFFFFFFFFu, &t->id))
            t->present |= DB_CHANNEL_TXT_ID;
        break;
    case 1:
        if (db_txt_parse_decimal(value, 0xFFFFFFFFu, &t->rate))
            t->present |= DB_CHANNEL_TXT_RATE;
        break;
    case 2: {
        // The value is a list of space-separated decimals: "1 2 3" gives three encodings. A ninth
        // number, a non-digit or a value above 32 bits fails the key, leaving the numbers stored
        // so far and their count.
        t->encoding_count = 0;
        size_t pos = 0;
        bool ok = true;
        while (pos < value.size()) {
            while (pos < value.size() && value[pos] == ' ')
                ++pos;
            if (pos == value.size())
                break;
            uint64_t v = 0;
            if (t->encoding_count == 8 || !read_decimal(value, &pos, &v) || v > 0xFFFFFFFFu) {
                ok = false;
                break;
            }
            t->encodings[t->encoding_count++] = static_cast<uint32_t>(v);
        }
        if (ok)
            t->present |= DB_CHANNEL_TXT_ENC;
        break;
    }
    case 3:
        // The key works as a flag: its presence alone counts, whatever value follows and even
        // without "=".
        t->present |= DB_CHANNEL_TXT_DEFAULT;
        break;
    default:
        break;
    }
    return true;
}

// Safe-mode and upgrade-mode records have their mode key and no versions;
// via records have the versions.
const char *const VIA_KEYS[] = {"id", "process", "vers_min", "vcp_curr"};

struct ident_ctx_t {
    db_ident_txt_t *t;
    // A null mode_key selects the via key table; otherwise mode_keys is the three-key table, with
    // the caller's key at index 0.
    const char *mode_key;
    const char *mode_keys[3];
    keys_t keys;
};

bool ident_entry(void *ctx, std::string_view key, std::string_view value, bool)
{
    auto *c = static_cast<ident_ctx_t *>(ctx);
    db_ident_txt_t *t = c->t;
    uint32_t number = 0;
    int index = c->keys.first(key);
    // The same order for both: mode (absent for via), id, process, versions.
    if (!c->mode_key && index >= 0)
        ++index;
    switch (index) {
    case 0:
        // The mode value is read as a 32-bit decimal.
        if (db_txt_parse_decimal(value, 0xFFFFFFFFu, &t->mode_value))
            t->present |= DB_IDENT_TXT_MODE;
        break;
    case 1:
        if (db_txt_parse_hex_id(value, t->id))
            t->present |= DB_IDENT_TXT_ID;
        break;
    case 2: {
        bool ok = db_txt_parse_decimal(value, 0xFFFF, &number);
        t->process = static_cast<uint16_t>(number);
        if (ok)
            t->present |= DB_IDENT_TXT_PROCESS;
        break;
    }
    case 3:
        if (db_txt_parse_version(value, &t->vers_min))
            t->present |= DB_IDENT_TXT_VERS_MIN;
        break;
    case 4:
        if (db_txt_parse_version(value, &t->vcp_curr))
            t->present |= DB_IDENT_TXT_VCP_CURR;
        break;
    default:
        break;
    }
    return true;
}

} // namespace

aud_error_t db_conmon_txt_parse(const uint8_t *txt, size_t len, db_conmon_txt_t *out)
{
    // A null txt is accepted only with len 0 and gives an all-zero record; content errors never
    // make the call fail.
    if (!out || (!txt && len))
        return AUD_ERR_INVALIDPARAMETER;
    *out = db_conmon_txt_t{};
    // The keys start with none seen, so each parse counts first occurrences afresh.
    conmon_ctx_t ctx{out, {CONMON_KEYS, std::size(CONMON_KEYS), 0}};
    db_txt_walk(txt, len, conmon_entry, &ctx);
    return AUD_SUCCESS;
}

aud_error_t db_media_txt_parse(const uint8_t *txt, size_t len, db_media_txt_t *out)
{
    if (!out || (!txt && len))
        return AUD_ERR_INVALIDPARAMETER;
    *out = db_media_txt_t{};
    media_ctx_t ctx{out, {MEDIA_KEYS, std::size(MEDIA_KEYS), 0}};
    db_txt_walk(txt, len, media_entry, &ctx);
    return AUD_SUCCESS;
}

aud_error_t db_channel_txt_parse(const uint8_t *txt, size_t len, db_channel_txt_t *out)
{
    if (!out || (!txt && len))
        return AUD_ERR_INVALIDPARAMETER;
    *out = db_channel_txt_t{};
    channel_ctx_t ctx{out, {CHANNEL_KEYS, std::size(CHANNEL_KEYS), 0}};
    db_txt_walk(txt, len, channel_entry, &ctx);
    return AUD_SUCCESS;
}

aud_error_t db_ident_txt_parse(const uint8_t *txt, size_t len, const char *mode_key,
                               db_ident_txt_t *out)
{
    if (!out || (!txt && len))
        return AUD_ERR_INVALIDPARAMETER;
    *out = db_ident_txt_t{};
    // keys must point at ctx's own mode_keys array, so it is set only after ctx exists. The
    // caller's mode_key string must stay valid for the whole walk.
    ident_ctx_t ctx{out, mode_key, {mode_key, "id", "process"}, {}};
    ctx.keys = mode_key ? keys_t{ctx.mode_keys, 3, 0} : keys_t{VIA_KEYS, std::size(VIA_KEYS), 0};
    db_txt_walk(txt, len, ident_entry, &ctx);
    return AUD_SUCCESS;
}
