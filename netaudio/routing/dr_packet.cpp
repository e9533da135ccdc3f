// The request builder: every step writes through the platform writer into
// the packet's fixed buffer and either completes or leaves the message as it
// was.
#include <cstring>

#include "netaudio/platform/aud_bytes.h"
#include "netaudio/routing/dr_message.h"

namespace {

// Byte offsets of the one-byte list capacity and count, right after the 10-byte header; a list
// header therefore ends at 12.
constexpr size_t kListCapacity = 10;
constexpr size_t kListCount = 11;

// Reads straight from the buffer with no bounds check, so callers pass only positions already
// known to lie inside the message.
uint16_t load_be16(const dr_packet_t *p, size_t pos)
{
    return static_cast<uint16_t>((p->message[pos] << 8) | p->message[pos + 1]);
}

// The writer gets a window of exactly two bytes, so a write can never touch anything but the field
// at pos.
void store_be16(dr_packet_t *p, size_t pos, uint16_t v)
{
    aud_writer_t w = aud_writer_make(p->message + pos, 2);
    (void)aud_writer_be16(&w, v);
}

// The cast cannot truncate, because every length written here has been checked against the limit
// of at most 1400.
void set_length(dr_packet_t *p, size_t len)
{
    store_be16(p, DR_HEADER_LENGTH, static_cast<uint16_t>(len));
}

// The current length when it is sane for this packet; 0 otherwise.
size_t current_length(const dr_packet_t *p)
{
    // A length below 10 or above the limit means the header was never initialised or was
    // overwritten; returning 0 makes every later step refuse the packet with INVALIDSTATE instead
    // of appending past the buffer.
    const size_t len = load_be16(p, DR_HEADER_LENGTH);
    if (len < DR_HEADER_SIZE || len > dr_packet_limit(p))
        return 0;
    return len;
}

// The list geometry: the message holds a list header and nothing after the
// count entries of entry_size.
bool list_is_last(const dr_packet_t *p, size_t len, size_t entry_size)
{
    // Counts entries by the count byte, not the capacity. A list started with reserved room that
    // is not yet all taken therefore fails this test, so appending works only on lists whose body
    // is exactly the counted entries, such as one started empty.
    return len >= DR_LIST_HEADER_SIZE &&
           len == DR_LIST_HEADER_SIZE + size_t(p->message[kListCount]) * entry_size;
}

// Writes n bytes (src, or zeros when src is null) at the end of the message.
aud_error_t append(dr_packet_t *p, size_t len, const void *src, size_t n)
{
    // Subtracting instead of adding avoids overflow for a huge n; this relies on len never
    // exceeding the limit, which current_length guarantees for its callers.
    const size_t limit = dr_packet_limit(p);
    if (limit - len < n)
        return AUD_ERR_MSGSIZE;
    aud_writer_t w = aud_writer_make(p->message + len, limit - len);
    aud_error_t rc = src ? aud_writer_bytes(&w, src, n) : aud_writer_zeros(&w, n);
    // The length is updated only after a successful write, so a failed append leaves the header
    // length as it was.
    if (rc == AUD_SUCCESS)
        set_length(p, len + n);
    return rc;
}

// Builds the header, an empty list and one (from, to) pair, giving a 16-byte message; each step
// runs only if the previous one succeeded.
aud_error_t init_range_query(dr_packet_t *p, uint16_t version, uint16_t opcode, uint16_t from,
                             uint16_t to)
{
    aud_error_t rc = dr_packet_init(p, version, opcode);
    if (rc == AUD_SUCCESS)
        rc = dr_packet_list_start_empty(p);
    if (rc == AUD_SUCCESS)
        rc = dr_packet_append_range(p, from, to);
    return rc;
}

} // namespace

// For example, 0x2703 is kept, while 0x3000 and 0 both become 0x2801.
uint16_t dr_request_version(uint16_t device_version)
{
    if (device_version == 0 || device_version > DR_ARCP_VERSION_MAX)
        return DR_ARCP_VERSION_MAX;
    return device_version;
}

// A null packet, a limit of 0 or any limit above 1400 all give 1400, so the result always fits the
// buffer.
size_t dr_packet_limit(const dr_packet_t *packet)
{
    if (!packet || packet->limit == 0 || packet->limit > DR_MESSAGE_MAX)
        return DR_MESSAGE_MAX;
    return packet->limit;
}

aud_error_t dr_packet_init(dr_packet_t *packet, uint16_t version, uint16_t opcode)
{
    if (!packet)
        return AUD_ERR_INVALIDPARAMETER;
    // A limit of 1 to 9 passes dr_packet_limit but cannot hold a header.
    if (dr_packet_limit(packet) < DR_HEADER_SIZE)
        return AUD_ERR_MSGSIZE;
    // Writes only the ten header bytes, so the limit field and any old bytes beyond the header
    // stay; the length of 10 is what hides those old bytes.
    aud_writer_t w = aud_writer_make(packet->message, DR_HEADER_SIZE);
    (void)aud_writer_be16(&w, dr_request_version(version));
    (void)aud_writer_be16(&w, DR_HEADER_SIZE);
    (void)aud_writer_be16(&w, 0);
    (void)aud_writer_be16(&w, opcode);
    return aud_writer_be16(&w, 0);
}

uint16_t dr_packet_length(const dr_packet_t *packet)
{
    return packet ? load_be16(packet, DR_HEADER_LENGTH) : 0;
}

uint16_t dr_packet_opcode(const dr_packet_t *packet)
{
    return packet ? load_be16(packet, DR_HEADER_OPCODE) : 0;
}

uint16_t dr_packet_seqnum(const dr_packet_t *packet)
{
    return packet ? load_be16(packet, DR_HEADER_SEQNUM) : 0;
}

void dr_packet_set_seqnum(dr_packet_t *packet, uint16_t seqnum)
{
    if (packet)
        store_be16(packet, DR_HEADER_SEQNUM, seqnum);
}

uint8_t dr_packet_list_capacity(const dr_packet_t *packet)
{
    // Returns 0 both for a message without a list and for one whose length field is not sane.
    return packet && current_length(packet) >= DR_LIST_HEADER_SIZE ? packet->message[kListCapacity]
                                                                   : 0;
}

uint8_t dr_packet_list_count(const dr_packet_t *packet)
{
    return packet && current_length(packet) >= DR_LIST_HEADER_SIZE ? packet->message[kListCount] : 0;
}

aud_error_t dr_packet_list_start_empty(dr_packet_t *packet)
{
    return dr_packet_list_start(packet, 0, 0);
}

aud_error_t dr_packet_list_start(dr_packet_t *packet, uint8_t capacity, size_t entry_size)
{
    // A capacity of 0 with entry_size 0 is allowed; that is the empty start.
    if (!packet || (capacity && entry_size == 0))
        return AUD_ERR_INVALIDPARAMETER;
    const size_t len = current_length(packet);
    // A list may only follow a bare header, so starting a second list, or one after a string body,
    // is refused.
    if (len != DR_HEADER_SIZE)
        return AUD_ERR_INVALIDSTATE;
    const size_t limit = dr_packet_limit(packet);
    // Capping entry_size first keeps capacity times entry_size far from overflow, because capacity
    // is at most 255.
    if (entry_size > DR_MESSAGE_MAX)
        return AUD_ERR_MSGSIZE;
    // For example, a capacity of 1 with 6-byte entries gives a total of 18. Both appends are known
    // to fit once this check passes.
    const size_t total = DR_LIST_HEADER_SIZE + size_t(capacity) * entry_size;
    if (total > limit)
        return AUD_ERR_MSGSIZE;
    const uint8_t head[2] = {capacity, 0};
    aud_error_t rc = append(packet, len, head, sizeof head);
    if (rc == AUD_SUCCESS)
        rc = append(packet, DR_LIST_HEADER_SIZE, nullptr, total - DR_LIST_HEADER_SIZE);
    return rc;
}

aud_error_t dr_packet_list_next_entry(dr_packet_t *packet, size_t entry_size, uint16_t *offset)
{
    if (!packet || entry_size == 0)
        return AUD_ERR_INVALIDPARAMETER;
    const size_t len = current_length(packet);
    if (len < DR_LIST_HEADER_SIZE)
        return AUD_ERR_INVALIDSTATE;
    // Reserved entries are handed out in order: entry k lies at 12 + k × entry_size.
    const size_t count = packet->message[kListCount];
    if (count >= packet->message[kListCapacity])
        return AUD_ERR_NOBUFS;
    const size_t pos = DR_LIST_HEADER_SIZE + count * entry_size;
    // Catches an entry_size that differs from the one the list was started with and would reach
    // past the reserved room.
    if (len < pos || len - pos < entry_size)
        return AUD_ERR_INVALIDSTATE;
    packet->message[kListCount] = static_cast<uint8_t>(count + 1);
    if (offset)
        *offset = static_cast<uint16_t>(pos);
    return AUD_SUCCESS;
}

aud_error_t dr_packet_list_append_entry(dr_packet_t *packet, size_t entry_size, uint16_t *offset)
{
    if (!packet || entry_size == 0)
        return AUD_ERR_INVALIDPARAMETER;
    const size_t len = current_length(packet);
    if (!list_is_last(packet, len, entry_size))
        return AUD_ERR_INVALIDSTATE;
    // The count is a single byte, so 255 entries is the hard ceiling.
    if (packet->message[kListCount] == DR_LIST_MAX_ENTRIES)
        return AUD_ERR_NOBUFS;
    aud_error_t rc = append(packet, len, nullptr, entry_size);
    if (rc != AUD_SUCCESS)
        return rc;
    // The count grows only after the zeroed entry is written, so a MSGSIZE failure leaves the
    // count untouched.
    packet->message[kListCount]++;
    if (offset)
        *offset = static_cast<uint16_t>(len);
    return AUD_SUCCESS;
}

aud_error_t dr_packet_append_range(dr_packet_t *packet, uint16_t from, uint16_t to)
{
    uint16_t pos = 0;
    aud_error_t rc = dr_packet_list_append_entry(packet, DR_RANGE_ENTRY_SIZE, &pos);
    if (rc != AUD_SUCCESS)
        return rc;
    // The entry was zero-filled at pos; both halves are now overwritten.
    store_be16(packet, pos, from);
    store_be16(packet, pos + 2u, to);
    return AUD_SUCCESS;
}

aud_error_t dr_packet_append_id(dr_packet_t *packet, uint16_t id)
{
    // Id 0 is refused; a pair with 0 as its first value means a single id.
    if (!packet || id == 0)
        return AUD_ERR_INVALIDPARAMETER;
    const size_t len = current_length(packet);
    if (!list_is_last(packet, len, DR_RANGE_ENTRY_SIZE))
        return AUD_ERR_INVALIDSTATE;
    // Trace for ids 3, 4, 5 and 9: (0, 3), then (3, 4), then (3, 5), and then (0, 9) because 5 is
    // not 8.
    if (packet->message[kListCount] > 0) {
        const size_t last = len - DR_RANGE_ENTRY_SIZE;
        const uint16_t from = load_be16(packet, last);
        const uint16_t to = load_be16(packet, last + 2);
        // (n, 0) is an open range, not a pair ending at 0.
        if (to != 0 && to == id - 1) {
            // A first value of 0 marks a single-id pair (0, n); extending it starts the range at
            // n.
            store_be16(packet, last, from ? from : to);
            store_be16(packet, last + 2, id);
            return AUD_SUCCESS;
        }
    }
    return dr_packet_append_range(packet, 0, id);
}

aud_error_t dr_packet_append_data(dr_packet_t *packet, const void *data, size_t len,
                                  size_t alignment, uint16_t *offset)
{
    // offset is required here, unlike in the list helpers.
    if (!packet || !offset || (!data && len))
        return AUD_ERR_INVALIDPARAMETER;
    if (alignment == 0)
        alignment = 1;
    if (alignment != 1 && alignment != 2 && alignment != 4)
        return AUD_ERR_INVALIDPARAMETER;
    // Checked before the length, so zero bytes succeed even on a packet whose header was never
    // set.
    if (len == 0) {
        *offset = 0;
        return AUD_SUCCESS;
    }
    const size_t cur = current_length(packet);
    if (cur == 0)
        return AUD_ERR_INVALIDSTATE;
    // For example, a current length of 13 with alignment 4 gives a pad of 3 and offset 16; a
    // length of 12 gives a pad of 0.
    const size_t pad = (alignment - cur % alignment) % alignment;
    const size_t limit = dr_packet_limit(packet);
    // Padding and data are checked together so that neither append can fail halfway; that is why
    // their results are ignored.
    if (limit - cur < pad || limit - cur - pad < len)
        return AUD_ERR_MSGSIZE;
    (void)append(packet, cur, nullptr, pad);
    (void)append(packet, cur + pad, data, len);
    *offset = static_cast<uint16_t>(cur + pad);
    return AUD_SUCCESS;
}

aud_error_t dr_packet_append_string(dr_packet_t *packet, const char *text, uint16_t *offset)
{
    // A null or empty text writes nothing and gives offset 0, which the label-set entry uses to
    // mean removal.
    if (!text || !*text) {
        if (!packet || !offset)
            return AUD_ERR_INVALIDPARAMETER;
        *offset = 0;
        return AUD_SUCCESS;
    }
    return dr_packet_append_data(packet, text, strlen(text) + 1, 1, offset);
}

aud_error_t dr_packet_put_be16(dr_packet_t *packet, size_t offset, uint16_t value)
{
    if (!packet)
        return AUD_ERR_INVALIDPARAMETER;
    const size_t len = current_length(packet);
    // The len check only catches 0 (an insane header) and keeps len - 2 from underflowing; the
    // 16-bit value must lie wholly inside the current message and may not touch the header.
    if (offset < DR_HEADER_SIZE || len < 2 || offset > len - 2)
        return AUD_ERR_INVALIDPARAMETER;
    store_be16(packet, offset, value);
    return AUD_SUCCESS;
}

aud_error_t dr_packet_set_string_body(dr_packet_t *packet, const char *text)
{
    if (!packet)
        return AUD_ERR_INVALIDPARAMETER;
    if (!text)
        text = "";
    const size_t len = current_length(packet);
    if (len != DR_HEADER_SIZE)
        return AUD_ERR_INVALIDSTATE;
    // strnlen caps the count at 32, so n is at most 33. A 31-character text gives 32 and passes; a
    // text of 32 characters or more gives 33 and is refused.
    const size_t n = strnlen(text, DR_STRING_BODY_MAX) + 1;
    if (n > DR_STRING_BODY_MAX)
        return AUD_ERR_MSGSIZE;
    return append(packet, len, text, n);
}

aud_error_t dr_build_ping(dr_packet_t *packet, uint16_t version)
{
    return dr_packet_init(packet, version, DR_OPCODE_PING);
}

aud_error_t dr_build_capabilities(dr_packet_t *packet, uint16_t version)
{
    return dr_packet_init(packet, version, DR_OPCODE_CAPABILITIES);
}

aud_error_t dr_build_device_rename(dr_packet_t *packet, uint16_t version, const char *name)
{
    aud_error_t rc = dr_packet_init(packet, version, DR_OPCODE_DEVICE_RENAME);
    if (rc == AUD_SUCCESS)
        rc = dr_packet_set_string_body(packet, name);
    return rc;
}

aud_error_t dr_build_names(dr_packet_t *packet, uint16_t version, bool extended)
{
    return dr_packet_init(packet, version, extended ? DR_OPCODE_NAMES_EXTENDED : DR_OPCODE_NAMES);
}

aud_error_t dr_build_properties(dr_packet_t *packet, uint16_t version)
{
    aud_error_t rc = dr_packet_init(packet, version, DR_OPCODE_PROPERTIES);
    if (rc == AUD_SUCCESS)
        rc = dr_packet_list_start_empty(packet);
    // Each id is a 2-byte entry; the list's capacity byte stays 0 while the count reaches 16,
    // giving a 44-byte message.
    for (size_t i = 0; rc == AUD_SUCCESS && i < DR_PROPERTIES_REQUESTED_COUNT; ++i) {
        uint16_t pos = 0;
        rc = dr_packet_list_append_entry(packet, 2, &pos);
        if (rc == AUD_SUCCESS)
            store_be16(packet, pos, DR_PROPERTIES_REQUESTED[i]);
    }
    return rc;
}

aud_error_t dr_build_prop_avail(dr_packet_t *packet, uint16_t version)
{
    return dr_packet_init(packet, version, DR_OPCODE_PROP_AVAIL);
}

aud_error_t dr_build_tx_channels(dr_packet_t *packet, uint16_t version, uint16_t first_id)
{
    return init_range_query(packet, version, DR_OPCODE_TX_CHANNELS, first_id, 0);
}

aud_error_t dr_build_rx_channels(dr_packet_t *packet, uint16_t version, uint16_t first_id)
{
    return init_range_query(packet, version, DR_OPCODE_RX_CHANNELS, first_id, 0);
}

aud_error_t dr_build_tx_flows(dr_packet_t *packet, uint16_t version, uint16_t first_flow_id)
{
    return init_range_query(packet, version, DR_OPCODE_TX_FLOWS, first_flow_id, 0);
}

aud_error_t dr_build_rx_flows(dr_packet_t *packet, uint16_t version, uint16_t first_flow_id)
{
    return init_range_query(packet, version, DR_OPCODE_RX_FLOWS, first_flow_id, 0);
}

aud_error_t dr_build_tx_labels(dr_packet_t *packet, uint16_t version)
{
    aud_error_t rc = dr_packet_init(packet, version, DR_OPCODE_TX_LABELS);
    if (rc == AUD_SUCCESS)
        rc = dr_packet_list_start_empty(packet);
    return rc;
}

aud_error_t dr_build_tx_label_set(dr_packet_t *packet, uint16_t version, uint16_t label_id,
                                  uint16_t channel_id, const char *label)
{
    // Three u16 fields: label id, channel id and text offset.
    constexpr size_t kEntry = 6;
    aud_error_t rc = dr_packet_init(packet, version, DR_OPCODE_TX_LABEL_SET);
    if (rc == AUD_SUCCESS)
        rc = dr_packet_list_start(packet, 1, kEntry);
    // With capacity 1 after a bare header, the entry always lands at offset 12 and the label text
    // at 18.
    uint16_t entry = 0;
    if (rc == AUD_SUCCESS)
        rc = dr_packet_list_next_entry(packet, kEntry, &entry);
    uint16_t text = 0;
    if (rc == AUD_SUCCESS)
        rc = dr_packet_append_string(packet, label, &text);
    if (rc != AUD_SUCCESS)
        return rc;
    // The fields are filled only after the text is appended, because the text's offset is known
    // only then.
    store_be16(packet, entry, label_id);
    store_be16(packet, entry + 2u, channel_id);
    store_be16(packet, entry + 4u, text);
    return AUD_SUCCESS;
}

aud_error_t dr_build_tx_channel_values(dr_packet_t *packet, uint16_t version)
{
    // The pair (1, 0) asks for every value from channel 1 on.
    return init_range_query(packet, version, DR_OPCODE_TX_CHANNEL_VALUES, 1, 0);
}

aud_error_t dr_build_properties_extra(dr_packet_t *packet, uint16_t version)
{
    return dr_packet_init(packet, version, DR_OPCODE_PROPERTIES_EXTRA);
}
