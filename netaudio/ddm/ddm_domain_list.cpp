/*
 * Reads the Domain Manager's domain list messages into domain records and merges them into the
 * list the handler keeps. ddm_domain_list_parse checks the chunk header and then the message
 * header, and builds a Message that bounds the list body. It then walks the item table and calls
 * read_item for each item offset. read_item reads fixed fields by their flag bits and follows
 * offsets through read_string and read_bitmap, then derives the record's flags and permissions.
 * ddm_domain_list_merge applies the resulting update to a caller's vector and keeps the ad hoc
 * record. No state is shared between calls.
 */
#include "netaudio/ddm/ddm_domain_list.h"

#include <cstring>
#include <unordered_map>

#include "netaudio/platform/aud_bytes.h"

namespace {

constexpr const char *kSelf = "ddm_domain_list";
// Bits of an item's leading flags word, each marking a field as present. The three bitmap bits
// count only when all of them are set.
constexpr uint16_t kItemUuid = 1u << 0;
constexpr uint16_t kItemName = 1u << 1;
constexpr uint16_t kItemId = 1u << 2;
constexpr uint16_t kItemRole = 1u << 3;
constexpr uint16_t kItemExtra = 1u << 4;
constexpr uint16_t kItemPermissionRecord = 1u << 5;
constexpr uint16_t kItemBitmaps = (1u << 6) | (1u << 7) | (1u << 8);
constexpr uint16_t kItemDescription = 1u << 9;
constexpr uint16_t kItemFlagsWord = 1u << 10;
// Bitmap A used when an item carries neither bitmap form. Because bitmap B then stays 0, such an
// item still ends up with permissions 1.
constexpr uint32_t kDefaultBitmapA = 0x0fffffff;

// The message with the start of its list body, for offset checks.
struct Message {
    // whole spans the message from its size field; body_start is 8 plus part1; size is the
    // message's own size field, not the payload length.
    aud_reader_t whole;
    size_t body_start;
    size_t size;
};

bool valid_offset(const Message &m, size_t offset, size_t n)
{
    // Offsets may point only into the list body or later, never into the message header or part1.
    // n is checked by subtraction after offset <= size, so offset plus n cannot overflow.
    return offset >= m.body_start && offset <= m.size && n <= m.size - offset;
}

// A NUL-terminated string at offset. RANGE when it does not fit out.
aud_error_t read_string(Message &m, uint16_t offset, char *out, size_t out_size)
{
    if (!valid_offset(m, offset, 1))
        return AUD_ERR_INVALIDDATA;
    aud_reader_t r;
    // The string may run on to the message end; a NUL must appear before that end, or the data is
    // invalid.
    if (aud_reader_range(&m.whole, offset, m.size - offset, &r) != AUD_SUCCESS)
        return AUD_ERR_INVALIDDATA;
    const uint8_t *bytes = nullptr;
    const size_t avail = m.size - offset;
    aud_reader_view(&r, avail, &bytes);
    const void *nul = bytes ? memchr(bytes, 0, avail) : nullptr;
    if (!nul)
        return AUD_ERR_INVALIDDATA;
    const size_t length = static_cast<size_t>(static_cast<const uint8_t *>(nul) - bytes);
    // RANGE rather than INVALIDDATA lets the caller tell an overlong string from a broken one; a
    // 127-character string still fits the 128-byte fields.
    if (length >= out_size)
        return AUD_ERR_RANGE;
    memcpy(out, bytes, length);
    out[length] = '\0';
    return AUD_SUCCESS;
}

// A bitmap of n bytes (at most the first 4 used) as a big-endian number.
aud_error_t read_bitmap(Message &m, uint16_t offset, size_t n, uint32_t *out)
{
    // Only the first four of n bytes are read and checked: n = 2 with bytes 12 34 gives 0x1234,
    // and n = 6 reads just four bytes.
    const size_t used = n < 4 ? n : 4;
    if (!valid_offset(m, offset, used))
        return AUD_ERR_INVALIDDATA;
    aud_reader_t r;
    if (aud_reader_range(&m.whole, offset, used, &r) != AUD_SUCCESS)
        return AUD_ERR_INVALIDDATA;
    uint32_t value = 0;
    for (size_t i = 0; i < used; ++i) {
        uint8_t b = 0;
        aud_reader_u8(&r, &b);
        value = value << 8 | b;
    }
    *out = value;
    return aud_reader_failed(&r) ? AUD_ERR_INVALIDDATA : AUD_SUCCESS;
}

uint32_t record_flags(uint16_t word)
{
    // Keeps bits 0 and 3, swaps bits 1 and 2 and drops the rest: word 0x0002 gives 4, 0x0004 gives
    // 2, and 0x000F gives 15.
    return (word & 1u) | ((word >> 2) & 1u) << 1 | ((word >> 1) & 1u) << 2 | (word & 8u);
}

aud_error_t read_item(Message &m, uint16_t offset, ddm_domain_record_t *rec)
{
    // Zeroed first, so fields whose flag bit is clear, and the record left by a failed read, are
    // all zero.
    memset(rec, 0, sizeof *rec);
    if (!valid_offset(m, offset, 20))
        return AUD_ERR_INVALIDDATA;
    aud_reader_t item;
    if (aud_reader_range(&m.whole, offset, m.size - offset, &item) != AUD_SUCCESS)
        return AUD_ERR_INVALIDDATA;
    uint16_t flags = 0;
    aud_reader_be16(&item, &flags);
    // With the flags word present, the item must span at least 56 bytes from its offset, enough
    // for every fixed field through the word at 52.
    if (flags & kItemFlagsWord && aud_reader_remaining(&item) + 2 < 56)
        return AUD_ERR_INVALIDDATA;
    // Fixed fields by position; each read is checked against the message.
    auto u16_at = [&](size_t at, uint16_t *v) {
        aud_reader_t f;
        return aud_reader_range(&item, at, 2, &f) == AUD_SUCCESS && aud_reader_be16(&f, v) == AUD_SUCCESS;
    };
    auto bytes_at = [&](size_t at, uint8_t *out, size_t n) {
        aud_reader_t f;
        return aud_reader_range(&item, at, n, &f) == AUD_SUCCESS && aud_reader_bytes(&f, out, n) == AUD_SUCCESS;
    };
    if ((flags & kItemUuid) && !bytes_at(2, rec->uuid, sizeof rec->uuid))
        return AUD_ERR_INVALIDDATA;
    if (flags & kItemName) {
        uint16_t at = 0;
        if (!u16_at(18, &at))
            return AUD_ERR_INVALIDDATA;
        const aud_error_t rc = read_string(m, at, rec->name, sizeof rec->name);
        if (rc != AUD_SUCCESS)
            return rc;
    }
    if ((flags & kItemId) && !u16_at(20, &rec->id))
        return AUD_ERR_INVALIDDATA;
    if ((flags & kItemRole) && !u16_at(22, &rec->role))
        return AUD_ERR_INVALIDDATA;
    if ((flags & kItemExtra) && !bytes_at(24, rec->extra, sizeof rec->extra))
        return AUD_ERR_INVALIDDATA;
    uint32_t a = kDefaultBitmapA, b = 0;
    // Both bitmaps share the length n from position 42 and lie at the offsets read from 44 and 46.
    // When all three bits are set they take precedence over the permission record.
    if ((flags & kItemBitmaps) == kItemBitmaps) {
        uint16_t n = 0, off_a = 0, off_b = 0;
        if (!u16_at(42, &n) || !u16_at(44, &off_a) || !u16_at(46, &off_b) ||
            read_bitmap(m, off_a, n, &a) != AUD_SUCCESS || read_bitmap(m, off_b, n, &b) != AUD_SUCCESS)
            return AUD_ERR_INVALIDDATA;
    } else if (flags & kItemPermissionRecord) {
        uint16_t at = 0;
        // The permission record holds bitmap A at its bytes 2 to 5 and B at bytes 6 to 9, and all
        // ten bytes must lie inside the body.
        if (!u16_at(40, &at) || read_bitmap(m, uint16_t(at + 2), 4, &a) != AUD_SUCCESS ||
            read_bitmap(m, uint16_t(at + 6), 4, &b) != AUD_SUCCESS || !valid_offset(m, at, 10))
            return AUD_ERR_INVALIDDATA;
    }
    if (flags & kItemDescription) {
        uint16_t at = 0;
        if (!u16_at(48, &at))
            return AUD_ERR_INVALIDDATA;
        const aud_error_t rc = read_string(m, at, rec->description, sizeof rec->description);
        if (rc != AUD_SUCCESS)
            return rc == AUD_ERR_RANGE ? AUD_ERR_INVALIDDATA : rc;
    }
    uint16_t word = 0;
    if ((flags & kItemFlagsWord) && !u16_at(52, &word))
        return AUD_ERR_INVALIDDATA;
    // Items without a flags word get flags 4.
    rec->flags = (flags & kItemFlagsWord) ? record_flags(word) : 4;
    uint32_t permissions = 1;
    // Permission bit j+1 is set where both bitmaps have bit j, and bit 0 is always set: A
    // 0x0fffffff with B 0x5 gives 1|2|8 = 0xB, and the default B of 0 gives 1.
    for (unsigned j = 0; j < 28; ++j)
        if ((a >> j) & 1u && (b >> j) & 1u)
            permissions |= 1u << (j + 1);
    // Role 3 gets every permission, whatever the bitmaps say.
    rec->permissions = rec->role == 3 ? DDM_DOMAIN_ALL_PERMISSIONS : permissions;
    return AUD_SUCCESS;
}

} // namespace

void ddm_domain_record_adhoc(ddm_domain_record_t *record)
{
    memset(record, 0, sizeof *record);
    // The all-0xff uuid is what ddm_domain_record_is_adhoc tests; id and flags play no part in
    // that test.
    memset(record->uuid, 0xff, sizeof record->uuid);
    record->id = DDM_DOMAIN_ADHOC_ID;
    record->flags = DDM_DOMAIN_ADHOC_FLAGS;
    record->permissions = DDM_DOMAIN_ALL_PERMISSIONS;
}

bool ddm_domain_record_is_adhoc(const ddm_domain_record_t *record)
{
    for (uint8_t b : record->uuid)
        if (b != 0xff)
            return false;
    return true;
}

aud_error_t ddm_domain_list_parse(const uint8_t *payload, size_t len, aud_log_t *log,
                                  ddm_domain_list_update_t *out)
{
    if (!out || (!payload && len))
        return AUD_ERR_INVALIDPARAMETER;
    *out = ddm_domain_list_update_t{};
    aud_reader_t r = aud_reader_make(payload, len);
    uint16_t chunk_len = 0, chunk_type = 0;
    aud_reader_be16(&r, &chunk_len);
    aud_reader_be16(&r, &chunk_type);
    // The payload opens with a chunk of type 1. Its length after aud_pad4 gives where the message
    // starts, and that point must lie inside the payload.
    if (aud_reader_failed(&r) || chunk_type != 1 || chunk_len < 4 || aud_pad4(chunk_len) > len)
        return AUD_ERR_INVALIDDATA;
    const size_t start = aud_pad4(chunk_len);
    aud_reader_t rest;
    if (aud_reader_range(&r, start, len - start, &rest) != AUD_SUCCESS)
        return AUD_ERR_INVALIDDATA;
    uint16_t size = 0, opcode = 0, part1 = 0, part2 = 0;
    aud_reader_be16(&rest, &size);
    aud_reader_be16(&rest, &opcode);
    aud_reader_be16(&rest, &part1);
    aud_reader_be16(&rest, &part2);
    // The message header gives its size, an opcode that is not checked, and the sizes of two
    // parts: part1 follows the 8-byte header and part2, the list body, follows part1. All of them
    // must be multiples of four and fit within size.
    if (aud_reader_failed(&rest) || size % 4 || size < 8 || size > len - start || part1 % 4 || part2 % 4 ||
        size_t(size) < 8u + part1 + part2)
        return AUD_ERR_INVALIDDATA;
    Message m{};
    if (aud_reader_range(&r, start, size, &m.whole) != AUD_SUCCESS)
        return AUD_ERR_INVALIDDATA;
    m.size = size;
    m.body_start = 8u + part1;
    aud_reader_t body;
    // The body must hold at least its own flags word.
    if (part2 < 2 || aud_reader_range(&m.whole, m.body_start, part2, &body) != AUD_SUCCESS)
        return AUD_ERR_INVALIDDATA;
    uint16_t flags = 0, table = 0;
    aud_reader_be16(&body, &flags);
    // Body flag 2 marks a partial update carrying the table offset and the id range it covers;
    // flag 1 alone marks a whole list carrying only the table offset. Flag 2 without flag 1 gives
    // a partial update with no items, and merging it drops every record in the range.
    if (flags & 2) {
        aud_reader_be16(&body, &table);
        aud_reader_be16(&body, &out->first_id);
        aud_reader_be16(&body, &out->last_id);
        out->partial = true;
    } else if (flags & 1) {
        aud_reader_be16(&body, &table);
    }
    if (aud_reader_failed(&body))
        return AUD_ERR_INVALIDDATA;
    if (!(flags & 1))
        return AUD_SUCCESS; // no items
    uint16_t count = 0;
    // The item table starts with a count and two skipped bytes, then one 16-bit item offset per
    // item. Every offset must fit before any item is read.
    if (!valid_offset(m, table, 4))
        return AUD_ERR_INVALIDDATA;
    aud_reader_t items;
    aud_reader_range(&m.whole, table, size - table, &items);
    aud_reader_be16(&items, &count);
    aud_reader_skip(&items, 2);
    if (aud_reader_failed(&items) || size_t(count) * 2 > aud_reader_remaining(&items))
        return AUD_ERR_INVALIDDATA;
    try {
        // count is at most 65535; reserving up front keeps push_back from reallocating inside the
        // loop.
        out->records.reserve(count);
    } catch (const std::bad_alloc &) {
        return AUD_ERR_NOMEMORY;
    }
    for (uint16_t i = 0; i < count; ++i) {
        uint16_t at = 0;
        aud_reader_be16(&items, &at);
        ddm_domain_record_t rec;
        const aud_error_t rc = read_item(m, at, &rec);
        // An overlong name drops only that item. Any other failure keeps the items read so far,
        // sets truncated and still returns SUCCESS.
        if (rc == AUD_ERR_RANGE) {
            aud_log(log, AUD_LOG_WARNING, "%s: Domain label was longer than expected and was truncated.\n", kSelf);
            ++out->skipped;
            continue;
        }
        if (rc != AUD_SUCCESS) {
            aud_log(log, AUD_LOG_WARNING, "%s: Failed to read domain item in message.\n", kSelf);
            out->truncated = true;
            break;
        }
        out->records.push_back(rec);
    }
    return AUD_SUCCESS;
}

bool ddm_domain_list_merge(std::vector<ddm_domain_record_t> &list, const ddm_domain_list_update_t &update,
                           bool *too_long)
{
    if (too_long)
        *too_long = false;
    // One record per id: a later record of an id replaces an earlier one,
    // in its place. Linear in the sizes, so a manager cannot stall the
    // engine with long lists.
    std::vector<ddm_domain_record_t> merged;
    std::unordered_map<uint16_t, size_t> at; // id -> index in merged
    // put keeps the first position an id takes and overwrites the record there with later records
    // of the same id.
    auto put = [&](const ddm_domain_record_t &r) {
        const auto [it, fresh] = at.emplace(r.id, merged.size());
        if (fresh)
            merged.push_back(r);
        else
            merged[it->second] = r;
    };
    // A whole list starts from the ad hoc record, and update records carrying the ad hoc id are
    // ignored, so that record cannot be replaced.
    if (!update.partial) {
        ddm_domain_record_t adhoc;
        ddm_domain_record_adhoc(&adhoc);
        merged.reserve(update.records.size() + 1);
        at.reserve(update.records.size() + 1);
        put(adhoc);
        for (const ddm_domain_record_t &r : update.records)
            if (r.id != DDM_DOMAIN_ADHOC_ID)
                put(r);
    } else {
        std::unordered_map<uint16_t, size_t> updated; // id -> last record of that id in the update
        updated.reserve(update.records.size());
        // updated holds, for each id, the index of its last record in the update.
        for (size_t i = 0; i < update.records.size(); ++i)
            if (update.records[i].id != DDM_DOMAIN_ADHOC_ID)
                updated[update.records[i].id] = i;
        auto in_range = [&](uint16_t id) {
            return id != DDM_DOMAIN_ADHOC_ID && id >= update.first_id && id <= update.last_id;
        };
        merged.reserve(list.size() + updated.size());
        at.reserve(list.size() + updated.size());
        // Old records keep their order. An updated id takes its newest record in the old place, an
        // id inside first_id..last_id that the update omits is dropped, and others are kept. The
        // ad hoc id is never in range, so that record stays. For example, old [adhoc, 1, 5, 9]
        // with range 4..8 and records [5', 7, 7'] gives [adhoc, 1, 5', 9, 7'].
        for (const ddm_domain_record_t &old : list) {
            if (at.count(old.id))
                continue; // a copy of an id already kept
            const auto u = updated.find(old.id);
            if (u != updated.end())
                put(update.records[u->second]);
            else if (!in_range(old.id))
                put(old);
        }
        // New ids are appended in order of first appearance, each with its last record.
        for (const ddm_domain_record_t &r : update.records)
            if (r.id != DDM_DOMAIN_ADHOC_ID && !at.count(r.id))
                put(update.records[updated[r.id]]);
    }
    // The check comes before the swap, so a refused result leaves list untouched.
    if (merged.size() > DDM_DOMAIN_LIST_MAX) {
        if (too_long)
            *too_long = true;
        return false;
    }
    // The records are compared byte by byte, so a difference in any field counts as a change.
    const bool changed = merged.size() != list.size() ||
                         (!merged.empty() && memcmp(merged.data(), list.data(), merged.size() * sizeof merged[0]) != 0);
    list.swap(merged);
    return changed;
}
