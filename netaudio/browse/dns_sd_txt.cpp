// TXT record lookups of the DNS-SD interface.
#include <cstring>
#include <string_view>

#include "netaudio/browse/db_txt.h"
#include "netaudio/browse/dns_sd.h"

namespace {

// Search state for find_key: the key sought and, once found, whether the entry had "=" and its
// value, which points into the caller's TXT buffer.
struct lookup_t {
    std::string_view key;
    bool found;
    bool has_value;
    std::string_view value;
};

// Returning false at the first match stops the walk, so a key given twice yields its first entry,
// as in the record parsers.
bool find_key(void *ctx, std::string_view key, std::string_view value, bool has_value)
{
    auto *l = static_cast<lookup_t *>(ctx);
    if (!db_txt_key_equal(key, l->key))
        return true;
    l->found = true;
    l->has_value = has_value;
    l->value = value;
    return false;
}

} // namespace

int TXTRecordContainsKey(uint16_t txtLen, const void *txtRecord, const char *key)
{
    // A null record, a null key or an empty key never matches.
    if (!txtRecord || !key || !*key)
        return 0;
    lookup_t l{key, false, false, {}};
    db_txt_walk(static_cast<const uint8_t *>(txtRecord), txtLen, find_key, &l);
    return l.found ? 1 : 0;
}

const void *TXTRecordGetValuePtr(uint16_t txtLen, const void *txtRecord, const char *key,
                                 uint8_t *valueLen)
{
    if (!txtRecord || !key || !*key)
        return nullptr;
    lookup_t l{key, false, false, {}};
    db_txt_walk(static_cast<const uint8_t *>(txtRecord), txtLen, find_key, &l);
    if (!l.found || !l.has_value)
        return nullptr;
    // An entry is at most 255 bytes, so its value length always fits in uint8_t.
    if (valueLen)
        *valueLen = static_cast<uint8_t>(l.value.size());
    // An empty value still needs a non-null answer: point just past the "=".
    return l.value.data() ? static_cast<const void *>(l.value.data())
                          : static_cast<const void *>("");
}
