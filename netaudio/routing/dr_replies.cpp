// Decoders of the reply bodies the client reads. Every byte comes through the
// platform reader; every offset through the platform offset rule; every text
// ends up in a fixed field.
#include <algorithm>
#include <cstring>

#include "netaudio/platform/aud_bytes.h"
#include "netaudio/platform/aud_offset.h"
#include "netaudio/routing/dr_message.h"

// Decodes received routing reply bodies into caller-owned structs and arrays. Message decoders
// turn the header into a Reply whose reader spans exactly len bytes. List replies add an entry
// count after the header and fixed-size entries from there, and resolve offsets from entries only
// between the end of the declared entry array and len. Array decoders either reject the reply on
// any bad entry (decode_all_entries) or keep what lies wholly inside it (decode_whole_entries). A
// property's position in this table is its dr_property_index result, its bit in the listed and
// mask fields, and its slot in values.
const uint16_t DR_PROPERTY_IDS[DR_PROPERTY_COUNT] = {
    0x8204, 0x8205, 0x0210, 0x0211, 0x8301, 0x8302, 0x8306, 0x8304, 0x0310,
    0x0311, 0x0303, 0x8021, 0x00f0, 0x0022, 0x0201, 0x8060, 0x0063,
};

// Holds every id of DR_PROPERTY_IDS except 0x8304, in a different order. The decoders here place
// values and bits by DR_PROPERTY_IDS, so the order of this list does not move anything in a
// decoded reply.
const uint16_t DR_PROPERTIES_REQUESTED[DR_PROPERTIES_REQUESTED_COUNT] = {
    0x0201, 0x8204, 0x8205, 0x0210, 0x0211, 0x8301, 0x8302, 0x8306,
    0x0310, 0x0311, 0x0303, 0x8021, 0x00f0, 0x8060, 0x0022, 0x0063,
};

namespace {

// Each step adds exactly what the next version reads: five more words (10 bytes) from 2600, the
// u32 extended flags (4) from 2703, and two u16 words (4) from 2711.
constexpr size_t kCapabilitiesBase = 22;   // fields every reply has
constexpr size_t kCapabilities2600 = 32;   // up to the interface count
constexpr size_t kCapabilities2703 = 36;   // extended flags
constexpr size_t kCapabilities2711 = 40;   // two more words
// Serves as both the shortest accepted names-extended reply and the lowest position any names,
// versions or name-text offset may resolve to. The two offsets it needs are read at bytes 12 and
// 14.
constexpr size_t kNamesExtendedFixed = 20;
// Size the names record must have at its offset. Four u16 words are read from its start: one
// skipped, then the offsets of the current, default and advertised names.
constexpr size_t kNamesRecordSize = 10;
// Size the versions record must have. The decoder skips four bytes, then reads a u32 router
// version and the u16 protocol version.
constexpr size_t kVersionsRecordSize = 16;
// Covers the u32 sample rate, the extension and count bytes, and room for one encoding word.
constexpr size_t kFormatMinSize = 8;
// A latency record's length byte and pad byte; the u16 value after them is optional.
constexpr size_t kLatencyMinSize = 2;
// Large enough for any text a message can hold, before a name is cut.
constexpr size_t kTextBuffer = DR_MESSAGE_MAX;

// A received reply: its header and a reader over exactly its length bytes.
struct Reply {
    // Filled by dr_header_decode; header.version picks the capability layout.
    dr_header_t header;
    // Spans msg[0..len). Positions given to reader_at, be16_at and list_entry are counted from
    // msg[0], not from the body.
    aud_reader_t whole;
};

aud_error_t open_reply(const uint8_t *msg, size_t len, Reply *reply)
{
    // A header that fails to decode returns its own error and leaves reply->whole untouched, so
    // callers return before using it.
    aud_error_t rc = dr_header_decode(msg, len, &reply->header);
    if (rc != AUD_SUCCESS)
        return rc;
    reply->whole = aud_reader_make(msg, len);
    return AUD_SUCCESS;
}

// A reader at absolute position pos of the reply.
aud_reader_t reader_at(const Reply &reply, size_t pos)
{
    // Copies the reader so the whole-message reader stays at position 0 for later absolute reads.
    // The skip result is not checked here; callers check their later reads.
    aud_reader_t r = reply.whole;
    (void)aud_reader_skip(&r, pos);
    return r;
}

// Reads the big-endian u16 at absolute pos and yields 0 when those two bytes are not wholly inside
// the reply, so a missing field and a zero field look alike. dr_decode_names_extended checks len
// first, so its reads at 12 and 14 are inside.
uint16_t be16_at(const Reply &reply, size_t pos)
{
    aud_reader_t r = reply.whole;
    aud_reader_t item;
    uint16_t v = 0;
    if (aud_reader_range(&r, pos, 2, &item) == AUD_SUCCESS)
        (void)aud_reader_be16(&item, &v);
    return v;
}

// An entry list: count from byte 11, entries from 12.
struct EntryList {
    // Borrowed pointer: the Reply must outlive the list, which holds for every local pair in this
    // file.
    const Reply *reply;
    // Bytes per entry, fixed by each decoder (2, 4, 6, 8 or 20).
    size_t entry_size;
    // The count as the reply declares it, which may promise more entries than len can hold.
    size_t count;
    size_t data_lower; // first byte behind the entry array
};

// data_lower comes from the declared count, not from len. With the 12-byte list header, 3 entries
// of 8 bytes put it at 36 even when the message ends at 30. Offsets are then resolved no lower
// than that.
aud_error_t open_list(const Reply &reply, size_t entry_size, EntryList *list)
{
    // The list header sits right after the message header: a capacity byte, then the count byte.
    aud_reader_t r = reader_at(reply, DR_HEADER_SIZE);
    uint8_t capacity = 0;
    uint8_t count = 0;
    (void)aud_reader_u8(&r, &capacity);
    // The capacity byte is read only to step over it. A message too short to hold the count byte
    // is INVALIDDATA.
    if (aud_reader_u8(&r, &count) != AUD_SUCCESS)
        return AUD_ERR_INVALIDDATA;
    *list = EntryList{&reply, entry_size, count, DR_LIST_HEADER_SIZE + size_t(count) * entry_size};
    return AUD_SUCCESS;
}

// Entry i, wholly before the length, or INVALIDDATA.
aud_error_t list_entry(const EntryList &list, size_t i, aud_reader_t *entry)
{
    // The range is taken from the start of the message, so entry i begins at DR_LIST_HEADER_SIZE +
    // i * entry_size; a range that ends past len is refused.
    aud_reader_t r = list.reply->whole;
    return aud_reader_range(&r, DR_LIST_HEADER_SIZE + i * list.entry_size, list.entry_size, entry);
}

// How many entries lie wholly before the length (lists that skip the rest).
size_t whole_entries(const EntryList &list)
{
    // Worked case: with size 30, a 12-byte list header and 8-byte entries, room is 18, so there
    // are 2 whole entries. A declared count of 5 yields 2, and a count of 1 yields 1. A message no
    // longer than the list header has room 0.
    const size_t size = list.reply->whole.size;
    const size_t room = size > DR_LIST_HEADER_SIZE ? size - DR_LIST_HEADER_SIZE : 0;
    return std::min(list.count, room / list.entry_size);
}

// Lists that reject the reply unless every entry lies wholly before the
// length check so before reading any entry.
aud_error_t require_whole(const EntryList &list)
{
    // Equality means the declared count fits completely; one truncated entry rejects the reply.
    return whole_entries(list) == list.count ? AUD_SUCCESS : AUD_ERR_INVALIDDATA;
}

// A text behind the entry array into out (fixed field).
aud_error_t text_at(const EntryList &list, aud_log_t *log, size_t offset, char *out, size_t out_size)
{
    // The lower bound data_lower keeps texts out of the header and the declared entry array; the
    // upper bound is the message length.
    return dgcp_offset_resolve_text(log, &list.reply->whole, offset, list.data_lower,
                                    list.reply->whole.size, out, out_size);
}

// Value-initialises cap elements. With cap 0 nothing is written, which is why open_array lets out
// be null only when cap is 0.
template <typename T> void zero(T *out, size_t cap)
{
    for (size_t i = 0; i < cap; ++i)
        out[i] = T{};
}

aud_error_t open_reply_list(const uint8_t *msg, size_t len, size_t entry_size, Reply *reply,
                            EntryList *list)
{
    // The list is opened only after the header decoded. On a header error the list is left unset
    // and callers return at once.
    aud_error_t rc = open_reply(msg, len, reply);
    if (rc == AUD_SUCCESS)
        rc = open_list(*reply, entry_size, list);
    return rc;
}

// Calls visit(&entry) for each entry wholly before the length; the rest are
// passed over.
template <typename Visit> void for_each_whole_entry(const EntryList &list, Visit visit)
{
    // n bounds i, so every list_entry call below covers a range whole_entries already found inside
    // the message; that is why its result is not checked.
    const size_t n = whole_entries(list);
    for (size_t i = 0; i < n; ++i) {
        aud_reader_t e;
        (void)list_entry(list, i, &e);
        visit(&e);
    }
}

// Calls visit(index, id, field) for each whole (u16 id, u16 field) entry
// whose id is a known property.
template <typename Visit> void for_each_property_entry(const EntryList &list, Visit visit)
{
    // Each entry is two big-endian u16 words: the property id, then a field whose meaning the
    // caller gives. Unknown ids are skipped without error. A duplicate id is visited again, so
    // later entries OR into or overwrite what earlier ones set.
    for_each_whole_entry(list, [&](aud_reader_t *e) {
        uint16_t id = 0;
        uint16_t field = 0;
        aud_reader_be16(e, &id);
        aud_reader_be16(e, &field);
        const int index = dr_property_index(id);
        // Only known ids from entries read in full reach visit, with index as the DR_PROPERTY_IDS
        // position.
        if (index >= 0 && !aud_reader_failed(e))
            visit(index, id, field);
    });
}

// The start every array decoder shares: arguments checked, out and count
// zeroed before anything can fail, the reply and its list opened.
template <typename T>
aud_error_t open_array(const uint8_t *msg, size_t len, size_t entry_size, T *out, size_t cap,
                       size_t *count, Reply *reply, EntryList *list)
{
    // Arguments are checked before anything is cleared, so on INVALIDPARAMETER neither out nor
    // count is touched.
    if (!count || (!out && cap))
        return AUD_ERR_INVALIDPARAMETER;
    *count = 0;
    // Zeroing before the reply is opened means every later failure leaves out zeroed and *count at
    // 0.
    zero(out, cap);
    return open_reply_list(msg, len, entry_size, reply, list);
}

// Arrays where every entry counts: an entry past the length or one that
// decode_entry(list, &entry, &out[i]) fails fails the whole reply, and out
// is left zeroed rather than half filled.
template <typename T, typename DecodeEntry>
aud_error_t decode_all_entries(const uint8_t *msg, size_t len, size_t entry_size, T *out,
                               size_t cap, size_t *count, DecodeEntry decode_entry)
{
    Reply reply;
    EntryList list;
    aud_error_t rc = open_array(msg, len, entry_size, out, cap, count, &reply, &list);
    if (rc != AUD_SUCCESS)
        return rc;
    // This is checked before the capacity, so a truncated list reports INVALIDDATA even when its
    // count also exceeds cap.
    if (require_whole(list) != AUD_SUCCESS)
        return AUD_ERR_INVALIDDATA;
    // Example: count 4 with cap 3 returns NOBUFS with out zeroed and *count 0; nothing partial is
    // written.
    if (list.count > cap)
        return AUD_ERR_NOBUFS;
    // The loop stops at the first entry whose decode fails. Entries are written in place, so
    // earlier slots are already filled at that point.
    for (size_t i = 0; i < list.count && rc == AUD_SUCCESS; ++i) {
        aud_reader_t e;
        rc = list_entry(list, i, &e) == AUD_SUCCESS ? decode_entry(list, &e, &out[i])
                                                    : AUD_ERR_INVALIDDATA;
    }
    if (rc != AUD_SUCCESS) {
        // Wipes the slots filled before the failing entry, so the caller never sees a half-decoded
        // array.
        zero(out, cap);
        return rc;
    }
    *count = list.count;
    return AUD_SUCCESS;
}

// Arrays that keep what they can: entries wholly before the length are
// offered to decode_entry(list, &entry, &slot), which says whether it filled
// the slot; the rest are passed over.
template <typename T, typename DecodeEntry>
aud_error_t decode_whole_entries(const uint8_t *msg, size_t len, size_t entry_size, T *out,
                                 size_t cap, size_t *count, DecodeEntry decode_entry)
{
    Reply reply;
    EntryList list;
    aud_error_t rc = open_array(msg, len, entry_size, out, cap, count, &reply, &list);
    if (rc != AUD_SUCCESS)
        return rc;
    // Compared with whole entries, not the declared count: a reply declaring 5 entries with only 2
    // whole ones fits in cap 2.
    if (whole_entries(list) > cap)
        return AUD_ERR_NOBUFS;
    size_t kept = 0;
    // kept never exceeds the whole-entry count, which was checked against cap, so out[kept] is in
    // bounds. An entry rejected by decode_entry leaves its slot for the next one.
    for_each_whole_entry(list, [&](aud_reader_t *e) {
        if (decode_entry(list, e, &out[kept]))
            ++kept;
    });
    *count = kept;
    return AUD_SUCCESS;
}

} // namespace

// ---------------------------------------------------------------------------

aud_error_t dr_decode_capabilities(const uint8_t *msg, size_t len, uint16_t device_version,
                                   dr_capabilities_t *out)
{
    // The null check comes before the reset, so out is cleared on every later failure.
    if (!out)
        return AUD_ERR_INVALIDPARAMETER;
    *out = dr_capabilities_t{};
    Reply reply;
    aud_error_t rc = open_reply(msg, len, &reply);
    if (rc != AUD_SUCCESS)
        return rc;
    const uint16_t version = reply.header.version;
    // The longer layouts apply only when both the device and the reply are at 2600 or later. An
    // older device gets the 22-byte layout whatever the reply header says.
    const bool newer = device_version >= DR_ARCP_VERSION_2600 && version >= DR_ARCP_VERSION_2600;
    size_t need = kCapabilitiesBase;
    if (newer)
        need = kCapabilities2600;
    if (newer && version >= DR_ARCP_VERSION_2703)
        need = kCapabilities2703;
    if (newer && version >= DR_ARCP_VERSION_2711)
        need = kCapabilities2711;
    // Worked case: with both versions at least DR_ARCP_VERSION_2703 and the reply below
    // DR_ARCP_VERSION_2711, need is 36, so a 34-byte reply is INVALIDDATA before any field is
    // read.
    if (len < need)
        return AUD_ERR_INVALIDDATA;

    // Fields are read into a local and copied to out only at the end, so a failure leaves out all
    // zero.
    dr_capabilities_t c{};
    aud_reader_t r = reader_at(reply, DR_HEADER_SIZE);
    uint16_t unused = 0;
    aud_reader_be16(&r, &c.capability_flags);
    aud_reader_be16(&r, &c.tx_channel_count);
    aud_reader_be16(&r, &c.rx_channel_count);
    // A word with no field here is read and dropped to keep the later fields in place.
    aud_reader_be16(&r, &unused);
    aud_reader_be16(&r, &c.max_tx_flow_slots);
    aud_reader_be16(&r, &c.max_rx_flow_slots);
    // Older layouts carry no interface count, so one interface is assumed.
    c.interface_count = 1;
    if (newer) {
        aud_reader_be16(&r, &c.max_tx_flow_id);
        aud_reader_be16(&r, &c.max_rx_flow_id);
        aud_reader_be16(&r, &c.tx_label_count);
        aud_reader_be16(&r, &unused);
        aud_reader_be16(&r, &c.interface_count);
        // Versions are checked again inside newer because need only guaranteed the bytes for these
        // parts when newer was true.
        if (version >= DR_ARCP_VERSION_2703) {
            c.has_extended_flags = true;
            aud_reader_be32(&r, &c.extended_flags);
        }
        if (version >= DR_ARCP_VERSION_2711) {
            c.has_extra = true;
            aud_reader_be16(&r, &c.extra[0]);
            aud_reader_be16(&r, &c.extra[1]);
        }
    }
    if (aud_reader_failed(&r))
        return AUD_ERR_INVALIDDATA;
    // status_flags is derived: bit 0 from DR_CAPABILITY_EXT_NAMES_FOLLOW, bit 1 from extended bit
    // 16 and bit 2 from extended bit 1. Example: extended_flags 0x00010002 gives 6, plus bit 0 if
    // NAMES_FOLLOW is also set.
    if (c.has_extended_flags) {
        if (c.extended_flags & DR_CAPABILITY_EXT_NAMES_FOLLOW)
            c.status_flags |= 1u << 0;
        if (c.extended_flags & (1u << 16))
            c.status_flags |= 1u << 1;
        if (c.extended_flags & (1u << 1))
            c.status_flags |= 1u << 2;
    } else if (c.tx_channel_count == 0 && c.rx_channel_count == 0) {
        // Without extended flags, a device with no transmit or receive channels gets status_flags
        // 2, the same bit that extended bit 16 would set.
        c.status_flags = 2;
    }
    *out = c;
    return AUD_SUCCESS;
}

void dr_capabilities_set_empty(dr_capabilities_t *out)
{
    if (out)
        *out = dr_capabilities_t{};
}

bool dr_capabilities_equal(const dr_capabilities_t *a, const dr_capabilities_t *b)
{
    // Compares only the count and limit fields; has_extended_flags, extended_flags, has_extra,
    // extra and status_flags are ignored. A null on either side, even both, gives false.
    return a && b && a->capability_flags == b->capability_flags &&
           a->tx_channel_count == b->tx_channel_count &&
           a->rx_channel_count == b->rx_channel_count &&
           a->max_tx_flow_slots == b->max_tx_flow_slots &&
           a->max_rx_flow_slots == b->max_rx_flow_slots &&
           a->max_tx_flow_id == b->max_tx_flow_id && a->max_rx_flow_id == b->max_rx_flow_id &&
           a->tx_label_count == b->tx_label_count && a->interface_count == b->interface_count;
}

int dr_property_index(uint16_t id)
{
    // Linear search: the first matching position wins, and -1 marks an id not in the table.
    for (size_t i = 0; i < DR_PROPERTY_COUNT; ++i)
        if (DR_PROPERTY_IDS[i] == id)
            return static_cast<int>(i);
    return -1;
}

aud_error_t dr_decode_prop_avail(const uint8_t *msg, size_t len, dr_prop_avail_t *out)
{
    if (!out)
        return AUD_ERR_INVALIDPARAMETER;
    *out = dr_prop_avail_t{};
    Reply reply;
    EntryList list;
    // Each entry is a 4-byte (property id, flags) pair.
    aud_error_t rc = open_reply_list(msg, len, 4, &reply, &list);
    if (rc != AUD_SUCCESS)
        return rc;
    dr_prop_avail_t a{};
    // Example: id 0x0210 is at position 2. Flags 0x0003 set bit 2 in listed, mask0 and mask1,
    // while flags 0x0002 set it only in listed and mask1. Entries past len are skipped rather than
    // failing the reply.
    for_each_property_entry(list, [&](int bit, uint16_t, uint16_t flags) {
        a.listed |= 1u << bit;
        a.mask0 |= uint32_t(flags & 1u) << bit;
        a.mask1 |= uint32_t((flags >> 1) & 1u) << bit;
    });
    *out = a;
    return AUD_SUCCESS;
}

aud_error_t dr_decode_names(const uint8_t *msg, size_t len, char name[DR_NAME_SIZE])
{
    if (!name)
        return AUD_ERR_INVALIDPARAMETER;
    // Cleared before the header is decoded, so every failure below returns an empty name.
    name[0] = '\0';
    Reply reply;
    aud_error_t rc = open_reply(msg, len, &reply);
    if (rc != AUD_SUCCESS)
        return rc;
    aud_reader_t r = reader_at(reply, DR_HEADER_SIZE);
    char text[kTextBuffer];
    // The whole rest of the message after the header is one text field, read into a buffer sized
    // for any message. Any text read failure becomes INVALIDDATA.
    rc = aud_reader_text_field(&r, aud_reader_remaining(&r), text, sizeof text);
    if (rc != AUD_SUCCESS)
        return AUD_ERR_INVALIDDATA;
    // Only here does the received text meet the fixed DR_NAME_SIZE field.
    dr_name_store_received_device(text, name);
    return AUD_SUCCESS;
}

aud_error_t dr_decode_names_extended(const uint8_t *msg, size_t len, aud_log_t *log,
                                     dr_names_extended_t *out)
{
    if (!out)
        return AUD_ERR_INVALIDPARAMETER;
    *out = dr_names_extended_t{};
    Reply reply;
    aud_error_t rc = open_reply(msg, len, &reply);
    if (rc != AUD_SUCCESS)
        return rc;
    // Guarantees the two offset words at 12 and 14, and the region below 20 that no offset may
    // point into.
    if (len < kNamesExtendedFixed)
        return AUD_ERR_INVALIDDATA;
    const uint16_t names_offset = be16_at(reply, 12);
    const uint16_t versions_offset = be16_at(reply, 14);

    aud_reader_t names;
    // The names record must resolve to kNamesRecordSize bytes, 2-aligned, between byte 20 and len;
    // without it the reply is rejected.
    if (dgcp_offset_resolve_sized(log, &reply.whole, names_offset, kNamesExtendedFixed, len,
                                  kNamesRecordSize, 2, &names) != AUD_SUCCESS)
        return AUD_ERR_INVALIDDATA;
    uint16_t skip = 0;
    uint16_t current = 0;
    uint16_t dflt = 0;
    uint16_t advertised = 0;
    // The first word is read only to step past it.
    aud_reader_be16(&names, &skip);
    aud_reader_be16(&names, &current);
    aud_reader_be16(&names, &dflt);
    aud_reader_be16(&names, &advertised);

    dr_names_extended_t n{};
    char text[kTextBuffer];
    // The current name is required: an offset that does not resolve to a text rejects the reply.
    // Default and advertised names fall back to a copy of it.
    if (dgcp_offset_resolve_text(log, &reply.whole, current, kNamesExtendedFixed, len, text,
                                 sizeof text) != AUD_SUCCESS)
        return AUD_ERR_INVALIDDATA;
    dr_name_store_received_device(text, n.current_name);
    // A default name that does not resolve takes the whole DR_NAME_SIZE field of current_name.
    if (dgcp_offset_resolve_text(log, &reply.whole, dflt, kNamesExtendedFixed, len, text,
                                 sizeof text) == AUD_SUCCESS)
        dr_name_store_received_device(text, n.default_name);
    else
        memcpy(n.default_name, n.current_name, DR_NAME_SIZE);
    if (dgcp_offset_resolve_text(log, &reply.whole, advertised, kNamesExtendedFixed, len, text,
                                 sizeof text) == AUD_SUCCESS)
        dr_name_store_received_device(text, n.advertised_name);
    else
        memcpy(n.advertised_name, n.current_name, DR_NAME_SIZE);

    aud_reader_t versions;
    // The versions record is optional. When it does not resolve, has_versions stays false and the
    // reply still succeeds.
    if (dgcp_offset_resolve_sized(log, &reply.whole, versions_offset, kNamesExtendedFixed, len,
                                  kVersionsRecordSize, 2, &versions) == AUD_SUCCESS) {
        uint32_t router = 0;
        // The first four bytes carry nothing read here.
        aud_reader_skip(&versions, 4);
        aud_reader_be32(&versions, &router);
        aud_reader_be16(&versions, &n.arcp_version);
        if (!aud_reader_failed(&versions)) {
            n.has_versions = true;
            // The router version packs major, minor and patch in its top three bytes, and the
            // lowest byte is dropped. Example: 0x04020100 gives 4.2.1.
            n.router_major = static_cast<uint8_t>(router >> 24);
            n.router_minor = static_cast<uint8_t>(router >> 16);
            n.router_patch = static_cast<uint8_t>(router >> 8);
        } else {
            // A short record clears whatever the protocol version read may have stored, so a
            // nonzero arcp_version implies has_versions.
            n.arcp_version = 0;
        }
    }
    *out = n;
    return AUD_SUCCESS;
}

aud_error_t dr_decode_properties(const uint8_t *msg, size_t len, aud_log_t *log,
                                 dr_properties_t *out)
{
    if (!out)
        return AUD_ERR_INVALIDPARAMETER;
    *out = dr_properties_t{};
    Reply reply;
    EntryList list;
    aud_error_t rc = open_reply_list(msg, len, 4, &reply, &list);
    if (rc != AUD_SUCCESS)
        return rc;
    dr_properties_t p{};
    // There are three kinds of field: the string id gives an offset to text, an id without the top
    // bit carries its value inline, and any other id gives an offset to a u32.
    for_each_property_entry(list, [&](int index, uint16_t id, uint16_t field) {
        if (id == DR_PROPERTY_ID_STRING) {
            // A string whose offset does not resolve leaves the property unlisted.
            if (text_at(list, log, field, p.string_value, sizeof p.string_value) == AUD_SUCCESS)
                p.listed |= 1u << index;
            return;
        }
        if ((id & 0x8000) == 0) {
            // Example: id 0x0210 with field 0x0030 stores 48 in values[2] directly.
            p.values[index] = field;
            p.listed |= 1u << index;
            return;
        }
        // The other ids with the top bit set refer to a 4-aligned u32.
        aud_reader_t item;
        uint32_t value = 0;
        // The u32 must lie 4-aligned between the end of the declared entry array and len. If it
        // does not, the property stays unlisted with value 0.
        if (dgcp_offset_resolve_sized(log, &reply.whole, field, list.data_lower, len, 4, 4,
                                      &item) == AUD_SUCCESS &&
            aud_reader_be32(&item, &value) == AUD_SUCCESS) {
            p.values[index] = value;
            p.listed |= 1u << index;
        } else {
            p.values[index] = 0;
        }
    });
    *out = p;
    return AUD_SUCCESS;
}

aud_error_t dr_decode_properties_extra(const uint8_t *msg, size_t len, uint16_t *value_a,
                                       uint16_t *value_b)
{
    if (!value_a || !value_b)
        return AUD_ERR_INVALIDPARAMETER;
    *value_a = 0;
    *value_b = 0;
    Reply reply;
    aud_error_t rc = open_reply(msg, len, &reply);
    if (rc != AUD_SUCCESS)
        return rc;
    // The two words sit at absolute bytes 14 and 16, so the message needs at least 18 bytes; no
    // list header is checked.
    aud_reader_t r = reader_at(reply, 14);
    uint16_t a = 0;
    uint16_t b = 0;
    aud_reader_be16(&r, &a);
    // b lies after a, so a message long enough for b also held a; only the second read is checked.
    if (aud_reader_be16(&r, &b) != AUD_SUCCESS)
        return AUD_ERR_INVALIDDATA;
    *value_a = a;
    *value_b = b;
    return AUD_SUCCESS;
}

// ---------------------------------------------------------------------------
// Formats

bool dr_format_summary_equal(const dr_format_summary_t *a, const dr_format_summary_t *b)
{
    // A null on either side, even both, compares unequal.
    if (!a || !b)
        return false;
    if (a->sample_rate != b->sample_rate || a->native_encoding != b->native_encoding ||
        a->native_pcm_encoding != b->native_pcm_encoding ||
        a->pcm_width_mask != b->pcm_width_mask || a->extra_count != b->extra_count)
        return false;
    // Only the first extra_count extras are compared, capped at DR_FORMAT_MAX_EXTRA, since slots
    // past the count are not part of the value.
    for (size_t i = 0; i < a->extra_count && i < DR_FORMAT_MAX_EXTRA; ++i)
        if (a->extra_encodings[i] != b->extra_encodings[i])
            return false;
    return true;
}

aud_error_t dr_decode_format_record(const aud_reader_t *item, dr_format_summary_t *out)
{
    // out is cleared after the argument check, so every failure below leaves it all zero.
    if (!item || !out)
        return AUD_ERR_INVALIDPARAMETER;
    *out = dr_format_summary_t{};
    aud_reader_t r = *item;
    // Layout: u32 sample rate, u8 extension, u8 count, then count big-endian u16 encodings.
    if (aud_reader_remaining(&r) < kFormatMinSize)
        return AUD_ERR_INVALIDDATA;
    dr_format_summary_t f{};
    uint8_t extension = 0;
    uint8_t count = 0;
    aud_reader_be32(&r, &f.sample_rate);
    aud_reader_u8(&r, &extension);
    aud_reader_u8(&r, &count);
    uint16_t words[4] = {};
    // A nonzero extension points at an 8-byte block of four words at byte 6 + 2 * extension of the
    // record; extension 2 puts it at bytes 10 to 17. The first word is ignored. The rest give
    // native encoding, native PCM encoding and width mask, which the encoding list then does not
    // override.
    if (extension) {
        aud_reader_t block;
        // The block is found from the record start, not from r, which stays at byte 6 where the
        // encoding list begins.
        aud_reader_t whole = *item;
        if (aud_reader_range(&whole, 6 + 2 * size_t(extension), 8, &block) != AUD_SUCCESS)
            return AUD_ERR_INVALIDDATA;
        for (auto &w : words)
            aud_reader_be16(&block, &w);
        f.native_encoding = words[1];
        f.native_pcm_encoding = words[2];
        f.pcm_width_mask = words[3];
    }
    bool first = true;
    bool first_pcm = true;
    for (size_t i = 0; i < count; ++i) {
        uint16_t e = 0;
        // A count larger than the record can hold rejects the record.
        if (aud_reader_be16(&r, &e) != AUD_SUCCESS)
            return AUD_ERR_INVALIDDATA;
        // Without an extension block, the first listed encoding is native, whatever its value.
        if (first && !extension)
            f.native_encoding = e;
        first = false;
        // Encodings 1 to 64 are PCM widths in bits. Each sets bit ceil(e / 8) - 1 of the width
        // mask, even when an extension block supplied the mask. Example: 16 sets bit 1, 24 bit 2
        // and 32 bit 3; an encoding of 0 is ignored.
        if (e >= 1 && e <= 64) {
            if (first_pcm && !extension)
                f.native_pcm_encoding = e;
            first_pcm = false;
            f.pcm_width_mask |= static_cast<uint16_t>(1u << ((e + 7) / 8 - 1));
        } else if (e > 64) {
            uint16_t *begin = f.extra_encodings;
            uint16_t *end = begin + f.extra_count;
            // Encodings above 64 are kept sorted and unique. lower_bound finds the insertion point
            // and a duplicate is skipped. Once DR_FORMAT_MAX_EXTRA are held, every new one is
            // dropped, even one that sorts before the others.
            uint16_t *at = std::lower_bound(begin, end, e);
            if (at != end && *at == e)
                continue;
            if (f.extra_count == DR_FORMAT_MAX_EXTRA)
                continue; // further ones are dropped
            // Shifts the tail up one slot to open *at; there is room because extra_count is below
            // the maximum here.
            std::copy_backward(at, end, end + 1);
            *at = e;
            f.extra_count++;
        }
    }
    *out = f;
    return AUD_SUCCESS;
}

namespace {

// The format of a channel entry: an offset that does not resolve means no
// format; a record that runs past the message is a broken entry.
aud_error_t channel_format(const EntryList &list, aud_log_t *log, uint16_t offset, bool *has,
                           dr_format_summary_t *format)
{
    *has = false;
    *format = dr_format_summary_t{};
    aud_reader_t item;
    // An offset that does not resolve to at least kFormatMinSize bytes, 2-aligned and above the
    // entry array, means the channel has no format; this is not an error.
    if (dgcp_offset_resolve_sized(log, &list.reply->whole, offset, list.data_lower,
                                  list.reply->whole.size, kFormatMinSize, 2,
                                  &item) != AUD_SUCCESS)
        return AUD_SUCCESS;
    // A record that resolves but cannot be decoded fails the entry, and with it the whole reply in
    // decode_all_entries.
    aud_error_t rc = dr_decode_format_record(&item, format);
    *has = rc == AUD_SUCCESS;
    return rc;
}

aud_error_t channel_name(const EntryList &list, aud_log_t *log, uint16_t offset,
                         char out[DR_NAME_SIZE])
{
    // A text that does not resolve or fails dr_name_check_channel clears the name and returns
    // INVALIDPARAMETER, which rejects the reply in the channel decoders.
    if (text_at(list, log, offset, out, DR_NAME_SIZE) != AUD_SUCCESS ||
        !dr_name_check_channel(out)) {
        out[0] = '\0';
        return AUD_ERR_INVALIDPARAMETER;
    }
    return AUD_SUCCESS;
}

} // namespace

aud_error_t dr_decode_tx_channels(const uint8_t *msg, size_t len, aud_log_t *log,
                                  dr_tx_channel_entry_t *out, size_t cap, size_t *count)
{
    // Each 8-byte entry holds an id, flags, a format offset and a name offset. A bad format record
    // or name rejects the whole reply.
    return decode_all_entries(msg, len, 8, out, cap, count,
                              [log](const EntryList &list, aud_reader_t *e,
                                    dr_tx_channel_entry_t *c) {
        uint16_t format_offset = 0;
        uint16_t name_offset = 0;
        aud_reader_be16(e, &c->id);
        aud_reader_be16(e, &c->flags);
        aud_reader_be16(e, &format_offset);
        aud_reader_be16(e, &name_offset);
        // Example: flags 0x010A give status (0x010A >> 1) & 7 = 5, and with bit 8 set, values_kept
        // is true.
        c->status = static_cast<uint8_t>((c->flags >> 1) & 0x7);
        c->values_kept = (c->flags & (1u << 8)) != 0;
        aud_error_t rc = channel_format(list, log, format_offset, &c->has_format, &c->format);
        if (rc == AUD_SUCCESS)
            rc = channel_name(list, log, name_offset, c->name);
        return rc;
    });
}

aud_error_t dr_decode_rx_channels(const uint8_t *msg, size_t len, aud_log_t *log,
                                  dr_rx_channel_entry_t *out, size_t cap, size_t *count)
{
    // Each 20-byte entry holds an id, flags, and the format, subscribed channel, subscribed device
    // and name offsets. Then come the present and active interface bytes, a status word, a skipped
    // word and a latency offset.
    return decode_all_entries(msg, len, 20, out, cap, count,
                              [log, len](const EntryList &list, aud_reader_t *e,
                                         dr_rx_channel_entry_t *c) {
        uint16_t format_offset = 0, sub_channel = 0, sub_device = 0, name_offset = 0;
        uint16_t status16 = 0, unused = 0, latency_offset = 0;
        aud_reader_be16(e, &c->id);
        aud_reader_be16(e, &c->flags);
        aud_reader_be16(e, &format_offset);
        aud_reader_be16(e, &sub_channel);
        aud_reader_be16(e, &sub_device);
        aud_reader_be16(e, &name_offset);
        aud_reader_u8(e, &c->interfaces_present);
        aud_reader_u8(e, &c->interfaces_active);
        aud_reader_be16(e, &status16);
        aud_reader_be16(e, &unused);
        aud_reader_be16(e, &latency_offset);
        c->flow_value = static_cast<uint8_t>((c->flags >> 4) & 0x3);
        // status takes flags bit 3 as bit 0 and flags bit 10 as bit 2. Example: flags 0x0408 give
        // status 5 and flow_value 0.
        c->status = static_cast<uint8_t>(((c->flags >> 3) & 1u) | (((c->flags >> 10) & 1u) << 2));
        // Only the low byte of the status word is kept.
        c->subscription_status = static_cast<uint8_t>(status16);
        // Counts present interfaces from bit 0 upward and stops at the first absent one or at
        // DR_RX_MAX_INTERFACES. Example: present 0b101 gives one interface, since bit 1 is clear.
        while (c->interface_count < DR_RX_MAX_INTERFACES &&
               (c->interfaces_present >> c->interface_count) & 1u) {
            c->interface_active[c->interface_count] =
                (c->interfaces_active >> c->interface_count) & 1u;
            c->interface_count++;
        }
        aud_error_t rc = channel_format(list, log, format_offset, &c->has_format, &c->format);
        if (rc == AUD_SUCCESS)
            rc = channel_name(list, log, name_offset, c->name);
        // A zero offset skips the subscribed channel or device. A nonzero one must resolve and
        // pass its checks, or the reply is rejected.
        if (rc == AUD_SUCCESS && sub_channel)
            rc = channel_name(list, log, sub_channel, c->subscribed_channel);
        if (rc == AUD_SUCCESS && sub_device) {
            char text[kTextBuffer];
            if (text_at(list, log, sub_device, text, sizeof text) != AUD_SUCCESS)
                rc = AUD_ERR_INVALIDPARAMETER;
            else if (strcmp(text, ".") == 0)
                // "." (this device) only for a channel that says so.
                rc = (c->status & 1u) ? (memcpy(c->subscribed_device, ".", 2), AUD_SUCCESS)
                                      : AUD_ERR_INVALIDPARAMETER;
            else
                dr_name_store_received_device(text, c->subscribed_device);
        }
        // Latency defaults to DR_LATENCY_NONE. A missing or short latency record never fails the
        // entry, and no latency is read once rc has failed.
        c->latency = DR_LATENCY_NONE;
        aud_reader_t latency;
        if (rc == AUD_SUCCESS &&
            dgcp_offset_resolve_sized(log, &list.reply->whole, latency_offset, list.data_lower, len,
                                      kLatencyMinSize, 2, &latency) == AUD_SUCCESS) {
            uint8_t record_length = 0;
            uint8_t pad = 0;
            uint16_t value = 0;
            aud_reader_u8(&latency, &record_length);
            aud_reader_u8(&latency, &pad);
            // The value is taken only when the record length byte exceeds 1 and flags bit 8 is
            // set; otherwise latency stays DR_LATENCY_NONE.
            if (record_length > 1 && (c->flags & (1u << 8)) &&
                aud_reader_be16(&latency, &value) == AUD_SUCCESS)
                c->latency = value;
        }
        return rc;
    });
}

aud_error_t dr_decode_tx_labels(const uint8_t *msg, size_t len, aud_log_t *log,
                                dr_tx_label_entry_t *out, size_t cap, size_t *count)
{
    // Each 6-byte entry holds a label id, a channel id and a text offset. An entry is kept even
    // when its name is bad; name_valid then reports false and name is empty.
    return decode_whole_entries(msg, len, 6, out, cap, count,
                                [log](const EntryList &list, aud_reader_t *e,
                                      dr_tx_label_entry_t *slot) {
        dr_tx_label_entry_t l{};
        uint16_t text = 0;
        aud_reader_be16(e, &l.label_id);
        aud_reader_be16(e, &l.channel_id);
        aud_reader_be16(e, &text);
        if (aud_reader_failed(e))
            return false;
        l.name_valid = text_at(list, log, text, l.name, sizeof l.name) == AUD_SUCCESS &&
                       dr_name_check_label(l.name);
        if (!l.name_valid)
            l.name[0] = '\0';
        *slot = l;
        return true;
    });
}

aud_error_t dr_decode_tx_label_set(const uint8_t *msg, size_t len, uint16_t *requested_id,
                                   uint16_t *assigned_id)
{
    if (!requested_id || !assigned_id)
        return AUD_ERR_INVALIDPARAMETER;
    *requested_id = 0;
    *assigned_id = 0;
    Reply reply;
    EntryList list;
    // Expects exactly one 4-byte entry holding the requested and assigned label ids; a count of 0
    // or 2 is INVALIDDATA.
    aud_error_t rc = open_reply_list(msg, len, 4, &reply, &list);
    if (rc != AUD_SUCCESS)
        return rc;
    aud_reader_t e;
    if (list.count != 1 || list_entry(list, 0, &e) != AUD_SUCCESS)
        return AUD_ERR_INVALIDDATA;
    uint16_t a = 0;
    uint16_t b = 0;
    aud_reader_be16(&e, &a);
    aud_reader_be16(&e, &b);
    *requested_id = a;
    *assigned_id = b;
    return AUD_SUCCESS;
}

bool dr_tx_label_set_accepted(uint16_t request_label_id, uint16_t requested_id,
                              uint16_t assigned_id)
{
    // Acceptance needs a nonzero assigned id that matches both the reply's requested id and the id
    // sent, where 0 on either means any. Example: request 0 with reply (0, 7) is accepted; request
    // 5 with reply (0, 7) is not.
    return assigned_id != 0 && (requested_id == 0 || requested_id == assigned_id) &&
           (request_label_id == 0 || request_label_id == assigned_id);
}

aud_error_t dr_decode_tx_channel_values(const uint8_t *msg, size_t len,
                                        dr_tx_channel_value_t *out, size_t cap, size_t *count)
{
    // Each 6-byte entry is a first and last id with one value, and every whole entry is kept.
    return decode_whole_entries(msg, len, 6, out, cap, count,
                                [](const EntryList &, aud_reader_t *e, dr_tx_channel_value_t *v) {
        aud_reader_be16(e, &v->first_id);
        aud_reader_be16(e, &v->last_id);
        aud_reader_be16(e, &v->value);
        return true;
    });
}

namespace {

aud_error_t decode_flows(const uint8_t *msg, size_t len, aud_log_t *log, size_t min_size,
                         bool receive, dr_flow_entry_t *out, size_t cap, size_t *count)
{
    // Each 2-byte entry is an offset to a flow record of at least min_size bytes, 2-aligned and
    // above the entry array. An offset that does not resolve rejects the reply.
    return decode_all_entries(msg, len, 2, out, cap, count,
                              [log, len, min_size, receive](const EntryList &list, aud_reader_t *e,
                                                            dr_flow_entry_t *f) {
        uint16_t offset = 0;
        aud_reader_t record;
        if (aud_reader_be16(e, &offset) != AUD_SUCCESS ||
            dgcp_offset_resolve_sized(log, &list.reply->whole, offset, list.data_lower, len,
                                      min_size, 2, &record) != AUD_SUCCESS)
            return AUD_ERR_INVALIDDATA;
        uint16_t slots_offset = 0;
        aud_reader_be16(&record, &f->id);
        aud_reader_be16(&record, &f->flags);
        aud_reader_be16(&record, &f->num_slots);
        aud_reader_be16(&record, &f->num_interfaces);
        aud_reader_be16(&record, &slots_offset);
        if (aud_reader_failed(&record))
            return AUD_ERR_INVALIDDATA;
        // Only receive flows can be templates; the same flag bit on a transmit flow is ignored.
        f->is_template = receive && (f->flags & DR_RX_FLOW_TEMPLATE) != 0;
        // Slots are capped at DR_FLOW_MAX_SLOTS; num_slots 3 needs 6 bytes at slots_offset. A slot
        // array that does not resolve leaves slot_count at 0 but keeps the flow.
        const size_t wanted = std::min<size_t>(f->num_slots, DR_FLOW_MAX_SLOTS);
        aud_reader_t slots;
        if (wanted && dgcp_offset_resolve_sized(log, &list.reply->whole, slots_offset,
                                                list.data_lower, len, 2 * wanted, 2,
                                                &slots) == AUD_SUCCESS) {
            for (size_t s = 0; s < wanted; ++s)
                aud_reader_be16(&slots, &f->slot_channels[s]);
            f->slot_count = static_cast<uint16_t>(wanted);
        }
        return AUD_SUCCESS;
    });
}

} // namespace

aud_error_t dr_decode_tx_flows(const uint8_t *msg, size_t len, aud_log_t *log,
                               dr_flow_entry_t *out, size_t cap, size_t *count)
{
    // Transmit flows use DR_TX_FLOW_MIN_SIZE and never mark templates.
    return decode_flows(msg, len, log, DR_TX_FLOW_MIN_SIZE, false, out, cap, count);
}

aud_error_t dr_decode_rx_flows(const uint8_t *msg, size_t len, aud_log_t *log,
                               dr_flow_entry_t *out, size_t cap, size_t *count)
{
    // Receive flows use DR_RX_FLOW_MIN_SIZE and may be templates.
    return decode_flows(msg, len, log, DR_RX_FLOW_MIN_SIZE, true, out, cap, count);
}
