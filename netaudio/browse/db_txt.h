// TXT records of the advertised device types, parsed from the bytes a
// resolve delivers. Each key found and parsed sets its presence bit; a key
// that fails leaves in its field what was converted before the failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "netaudio/platform/aud_error.h"

struct db_version_t {
    uint8_t major;
    uint8_t minor;
    uint16_t patch;
};

enum : uint32_t {
    DB_CONMON_TXT_CMCP_VERS = 0x001,
    DB_CONMON_TXT_CMCP_MIN = 0x002,
    DB_CONMON_TXT_ID = 0x004,
    DB_CONMON_TXT_PROCESS = 0x008,
    DB_CONMON_TXT_VID = 0x010,
    DB_CONMON_TXT_VBA = 0x020,
    DB_CONMON_TXT_MF = 0x040,
    DB_CONMON_TXT_MODEL = 0x080,
    DB_CONMON_TXT_SERVER_VERS = 0x100,
    DB_CONMON_TXT_CHANNELS = 0x200,
};

struct db_conmon_txt_t {
    uint32_t present;
    db_version_t cmcp_vers;
    db_version_t cmcp_min;
    uint8_t id[8];
    uint16_t process;
    uint8_t vid[8];
    uint8_t vba[4];
    uint8_t mf[8];
    uint8_t model[8];
    db_version_t server_vers;
    uint32_t channels;
};

enum : uint32_t {
    DB_MEDIA_TXT_ARCP_VERS = 0x01,
    DB_MEDIA_TXT_ARCP_MIN = 0x02,
    DB_MEDIA_TXT_ROUTER_VERS = 0x04,
    DB_MEDIA_TXT_ROUTER_INFO = 0x08,
    DB_MEDIA_TXT_ROUTER_DEBUG = 0x10,
    DB_MEDIA_TXT_MF = 0x20,
    DB_MEDIA_TXT_MODEL = 0x40,
};

struct db_media_txt_t {
    uint32_t present;
    db_version_t arcp_vers;
    db_version_t arcp_min;
    db_version_t router_vers;
    char router_info[256];
    char router_debug[256];
    uint8_t mf[8];
    uint8_t model[8];
};

enum : uint32_t {
    DB_CHANNEL_TXT_ID = 0x1,
    DB_CHANNEL_TXT_RATE = 0x2,
    DB_CHANNEL_TXT_ENC = 0x4,
    DB_CHANNEL_TXT_DEFAULT = 0x8,
};

struct db_channel_txt_t {
    uint32_t present;
    uint32_t id;
    uint32_t rate;
    uint32_t encodings[8];
    uint32_t encoding_count;
};

// Safe mode ("safe"), upgrade mode ("upgr") and via devices.
enum : uint32_t {
    DB_IDENT_TXT_MODE = 0x01,
    DB_IDENT_TXT_ID = 0x02,
    DB_IDENT_TXT_PROCESS = 0x04,
    DB_IDENT_TXT_VERS_MIN = 0x08,
    DB_IDENT_TXT_VCP_CURR = 0x10,
};

struct db_ident_txt_t {
    uint32_t present;
    uint32_t mode_value;
    uint8_t id[8];
    uint16_t process;
    db_version_t vers_min;
    db_version_t vcp_curr;
};

// Walks the entries: a length byte and that many bytes; a zero length or an
// entry longer than what is left ends the walk. fn gets key and value (empty
// without "="; has_value tells) and returns false to stop.
using db_txt_entry_fn = bool (*)(void *ctx, std::string_view key, std::string_view value,
                                 bool has_value);
void db_txt_walk(const uint8_t *txt, size_t len, db_txt_entry_fn fn, void *ctx);
// Keys compare without regard to letter case.
bool db_txt_key_equal(std::string_view a, std::string_view b);

// Value parsers, shared by the record parsers and their tests. Each returns
// false when the key counts as failed.
bool db_txt_parse_version(std::string_view value, db_version_t *out);
bool db_txt_parse_id8(std::string_view value, uint8_t out[8]);
bool db_txt_parse_hex_id(std::string_view value, uint8_t out[8]);
bool db_txt_parse_decimal(std::string_view value, uint32_t max, uint32_t *out);
bool db_txt_parse_hex32(std::string_view value, uint32_t *out);
bool db_txt_parse_ipv4(std::string_view value, uint8_t out[4]);

// Record parsers: fill *out (zeroed first). They never fail on content:
// a bad key only leaves its presence bit clear. A key given more than once
// counts as first given; the later entries are ignored.
aud_error_t db_conmon_txt_parse(const uint8_t *txt, size_t len, db_conmon_txt_t *out);
aud_error_t db_media_txt_parse(const uint8_t *txt, size_t len, db_media_txt_t *out);
aud_error_t db_channel_txt_parse(const uint8_t *txt, size_t len, db_channel_txt_t *out);
// mode_key is "safe" or "upgr"; null for via devices.
aud_error_t db_ident_txt_parse(const uint8_t *txt, size_t len, const char *mode_key,
                               db_ident_txt_t *out);
