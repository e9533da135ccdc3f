// The Domain Manager's domain list (the payload of control frames of type 3)
// and the domain records the handler keeps: parsing a whole list or a
// partial update, and merging it into the list held. Big-endian; offsets
// count from the message's first byte and must point into its list body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "netaudio/platform/aud_error.h"
#include "netaudio/platform/aud_log.h"

inline constexpr size_t DDM_DOMAIN_UUID_SIZE = 16;
inline constexpr size_t DDM_DOMAIN_TEXT_SIZE = 128; // 127 characters and the NUL
inline constexpr uint16_t DDM_DOMAIN_ADHOC_ID = 0xffff;
inline constexpr uint32_t DDM_DOMAIN_ALL_PERMISSIONS = 0x1fffffff;
inline constexpr uint32_t DDM_DOMAIN_ADHOC_FLAGS = 5;
// A list longer than this (the ad hoc record included) is refused whole.
inline constexpr size_t DDM_DOMAIN_LIST_MAX = 8192;

struct ddm_domain_record_t {
    uint8_t uuid[DDM_DOMAIN_UUID_SIZE];
    uint16_t id;
    char name[DDM_DOMAIN_TEXT_SIZE];
    uint8_t extra[16];
    char description[DDM_DOMAIN_TEXT_SIZE];
    uint16_t role;
    uint32_t flags;
    uint32_t permissions;
};

struct ddm_domain_list_update_t {
    bool partial = false;
    uint16_t first_id = 0;
    uint16_t last_id = 0;
    std::vector<ddm_domain_record_t> records; // in message order
    size_t skipped = 0;                       // names too long
    bool truncated = false;                   // an item failed: the rest was not read
};

// The ad hoc pseudo-domain: uuid all 0xff, id 0xffff, no name, flags 5,
// every permission.
void ddm_domain_record_adhoc(ddm_domain_record_t *record);
bool ddm_domain_record_is_adhoc(const ddm_domain_record_t *record);

// Parses a domain list payload. A malformed header or body: INVALIDDATA and
// nothing in out. A failing item ends the item loop (truncated) and logs
// "%s: Failed to read domain item in message.\n"; a name of 128 characters
// or more logs the truncation message and the item is left out.
aud_error_t ddm_domain_list_parse(const uint8_t *payload, size_t len, aud_log_t *log,
                                  ddm_domain_list_update_t *out);

// Applies an update to list: a whole list replaces it (the ad hoc record
// first), a partial one replaces the records in its id range, keeps the
// others in place and appends new ids. Each id is listed once (the last
// record of an id wins). True when anything changed; a result longer than
// DDM_DOMAIN_LIST_MAX leaves list as it was and sets *too_long.
bool ddm_domain_list_merge(std::vector<ddm_domain_record_t> &list, const ddm_domain_list_update_t &update,
                           bool *too_long = nullptr);
