// ARCP messages: the 10-byte header, opcodes and result codes with their
// mapping to platform errors and the order in which a reply is routed, the
// request packet builder and the body of every request, the decoders of every
// reply body the client reads, and the checks of the names the protocol
// carries. All integers on the wire are big-endian; offsets count from the
// first header byte. Decoders read only through the platform reader and copy
// texts into fixed fields.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netaudio/platform/aud_bytes.h"
#include "netaudio/platform/aud_error.h"
#include "netaudio/platform/aud_log.h"

// ---------------------------------------------------------------------------
// Sizes and versions

inline constexpr size_t DR_HEADER_SIZE = 10;
inline constexpr size_t DR_LIST_HEADER_SIZE = 12; // header, capacity, count
inline constexpr size_t DR_MESSAGE_MAX = 1400;    // largest message either way
inline constexpr size_t DR_STRING_BODY_MAX = 32;  // string body, NUL included
inline constexpr size_t DR_NAME_MAX = 32;         // names and labels, characters
inline constexpr size_t DR_NAME_SIZE = DR_NAME_MAX + 1;
inline constexpr size_t DR_LIST_MAX_ENTRIES = 255; // count is one byte
inline constexpr size_t DR_RANGE_ENTRY_SIZE = 4;   // (from, to) pair

// Requests never claim a newer version than this; it also stands for "unknown".
inline constexpr uint16_t DR_ARCP_VERSION_MAX = 0x2801;
// Capability fields from offset 22 on, flow ids and PROPERTIES_EXTRA.
inline constexpr uint16_t DR_ARCP_VERSION_2600 = 0x2600;
inline constexpr uint16_t DR_ARCP_VERSION_2703 = 0x2703; // extended capability flags
inline constexpr uint16_t DR_ARCP_VERSION_2711 = 0x2711; // two more capability words

// Header field offsets.
inline constexpr size_t DR_HEADER_VERSION = 0;
inline constexpr size_t DR_HEADER_LENGTH = 2;
inline constexpr size_t DR_HEADER_SEQNUM = 4;
inline constexpr size_t DR_HEADER_OPCODE = 6;
inline constexpr size_t DR_HEADER_RESULT = 8;

// ---------------------------------------------------------------------------
// Opcodes (a reply carries its request's opcode)

inline constexpr uint16_t DR_OPCODE_PING = 0x0000;
inline constexpr uint16_t DR_OPCODE_CAPABILITIES = 0x1000;
inline constexpr uint16_t DR_OPCODE_DEVICE_RENAME = 0x1001;
inline constexpr uint16_t DR_OPCODE_NAMES = 0x1002;
inline constexpr uint16_t DR_OPCODE_NAMES_EXTENDED = 0x1003;
inline constexpr uint16_t DR_OPCODE_PROPERTIES = 0x1100;
inline constexpr uint16_t DR_OPCODE_PROP_AVAIL = 0x1102;
inline constexpr uint16_t DR_OPCODE_TX_CHANNELS = 0x2000;
inline constexpr uint16_t DR_OPCODE_TX_LABELS = 0x2010;
inline constexpr uint16_t DR_OPCODE_TX_LABEL_SET = 0x2011;
inline constexpr uint16_t DR_OPCODE_TX_CHANNEL_VALUES = 0x2032;
inline constexpr uint16_t DR_OPCODE_TX_FLOWS = 0x2200;
inline constexpr uint16_t DR_OPCODE_RX_CHANNELS = 0x3000;
inline constexpr uint16_t DR_OPCODE_RX_FLOWS = 0x3200;
inline constexpr uint16_t DR_OPCODE_PROPERTIES_EXTRA = 0x3300;

// "CAPABILITIES" for 0x1000, "UNKNOWN" for an opcode not listed above.
const char *dr_opcode_name(uint16_t opcode);

// ---------------------------------------------------------------------------
// Result codes

inline constexpr uint16_t DR_RESULT_CODE_MASK = 0x0fff;
inline constexpr uint16_t DR_RESULT_FLAG_DATA = 0x8000; // data despite the code
inline constexpr uint16_t DR_RESULT_SUCCESS = 0x001;
inline constexpr uint16_t DR_RESULT_MORE = 0x112; // paging: more entries exist
// The two answers of a device that has no capability query (10-byte reply).
inline constexpr uint16_t DR_RESULT_NO_CAPABILITIES_A = 0x000f;
inline constexpr uint16_t DR_RESULT_NO_CAPABILITIES_B = 0x0601;

// Routing-specific error codes, outside the platform table; they travel as
// aud_error_t like every other code.
inline constexpr aud_error_t DR_INCONSISTENT = static_cast<aud_error_t>(0x140);
inline constexpr aud_error_t DR_NAME_IS_OWN_CHANNEL = static_cast<aud_error_t>(0x150);
inline constexpr aud_error_t DR_NAME_IS_OTHER_CHANNEL = static_cast<aud_error_t>(0x151);
inline constexpr aud_error_t DR_LABEL_IN_USE = static_cast<aud_error_t>(0x152);

// Names and texts of the routing codes, and of platform codes otherwise
// (nullptr for a code in neither table).
const char *dr_error_name(int code);
const char *dr_error_message(int code);
// aud_error_format that also knows the routing codes; returns buf.
char *dr_error_format(int code, char buf[AUD_ERROR_TEXT_SIZE]);

inline uint16_t dr_result_code(uint16_t result) { return result & DR_RESULT_CODE_MASK; }
inline bool dr_result_has_data(uint16_t result) { return (result & DR_RESULT_FLAG_DATA) != 0; }
// Code 0x112: the reply holds a page and more entries exist.
inline bool dr_result_is_more(uint16_t result) { return dr_result_code(result) == DR_RESULT_MORE; }
// Codes 0x030..0x03f: the operation is not supported.
inline bool dr_result_is_unsupported(uint16_t result)
{
    return (dr_result_code(result) & 0xff0) == 0x030;
}
// The platform error of a result: code 0x001 is SUCCESS; otherwise by
// result AND 0x7ff0 (0x0010 VERSION, 0x0020 MSGSIZE, 0x0030 NOTSUPPORTED,
// 0x00f0 INVALIDSTATE, 0x0100 INVALIDDATA, 0x0110 MSGSIZE, 0x0600 POLICY,
// anything else FAULT). A code of 0x000..0x00f other than 0x001 is no
// success and gives FAULT.
aud_error_t dr_result_to_error(uint16_t result);

// Where a reply goes, decided on its header alone before any parsing.
enum dr_route_t : int {
    DR_ROUTE_HANDLER = 0,           // the handler of its opcode
    DR_ROUTE_EMPTY_CAPABILITIES = 1, // capability handler, as an empty reply
    DR_ROUTE_COMPLETE = 2,          // complete the request with dr_result_to_error
};
// In this order: code 0x001 or bit 15 set → HANDLER; opcode 0x1000 with
// result exactly 0x000f or 0x0601 and length exactly 10 → EMPTY_CAPABILITIES;
// bits 8-11 clear and bits 4-11 not 0x03 → COMPLETE; opcodes 0x1002, 0x1100
// and 0x3300 → HANDLER (they read the code themselves); else COMPLETE.
dr_route_t dr_route_response(uint16_t opcode, uint16_t result, uint16_t length);

// ---------------------------------------------------------------------------
// Header

struct dr_header_t {
    uint16_t version;
    uint16_t length;
    uint16_t seqnum;
    uint16_t opcode;
    uint16_t result;
};

// Reads the header of a received message of len bytes: INVALIDDATA when len
// is below 10 or the header's length differs from len (consume exactly).
aud_error_t dr_header_decode(const uint8_t *msg, size_t len, dr_header_t *out);

// ---------------------------------------------------------------------------
// Request packet and builder

// A request in the making. limit 0 means 1400; message[2..3] is the length.
struct dr_packet_t {
    uint16_t limit;
    uint8_t message[DR_MESSAGE_MAX];
};

// Every step below fails (MSGSIZE past the limit, INVALIDPARAMETER for bad
// arguments, INVALIDSTATE for a step that does not fit the message so far)
// and then leaves the message exactly as it was.

// The version a request carries: the device's, at most 0x2801; 0 (unknown)
// gives 0x2801.
uint16_t dr_request_version(uint16_t device_version);
// The limit in effect (1400 for 0, never above 1400).
size_t dr_packet_limit(const dr_packet_t *packet);
// Header with dr_request_version(version), seqnum 0, opcode, result 0,
// length 10. Keeps the limit.
aud_error_t dr_packet_init(dr_packet_t *packet, uint16_t version, uint16_t opcode);
uint16_t dr_packet_length(const dr_packet_t *packet);
uint16_t dr_packet_opcode(const dr_packet_t *packet);
uint16_t dr_packet_seqnum(const dr_packet_t *packet);
void dr_packet_set_seqnum(dr_packet_t *packet, uint16_t seqnum);
// Entry list header bytes (0 when the message has none).
uint8_t dr_packet_list_capacity(const dr_packet_t *packet);
uint8_t dr_packet_list_count(const dr_packet_t *packet);

// An empty entry list: capacity 0, count 0, length 12 (bare header only).
aud_error_t dr_packet_list_start_empty(dr_packet_t *packet);
// Room for capacity entries of entry_size bytes, zero-filled: length
// 12 + capacity × entry_size, count 0 (bare header only).
aud_error_t dr_packet_list_start(dr_packet_t *packet, uint8_t capacity, size_t entry_size);
// Takes the next reserved entry of a list started with room: *offset gets
// entry count's position and count grows; never beyond capacity.
aud_error_t dr_packet_list_next_entry(dr_packet_t *packet, size_t entry_size, uint16_t *offset);
// Appends one zero-filled entry at the end of the message and counts it;
// *offset (optional) gets its position. Only while no data follows the list.
aud_error_t dr_packet_list_append_entry(dr_packet_t *packet, size_t entry_size, uint16_t *offset);
// Appends one id to a range list: a last pair ending at id - 1 is extended
// ((0, n) becomes (n, id)), otherwise the pair (0, id) is appended. Ids 3, 4,
// 5 and 9 give (3, 5) and (0, 9).
aud_error_t dr_packet_append_id(dr_packet_t *packet, uint16_t id);
// Appends a (from, to) pair as it stands.
aud_error_t dr_packet_append_range(dr_packet_t *packet, uint16_t from, uint16_t to);
// Appends len bytes at the end of the message after padding the length to a
// multiple of alignment (1, 2 or 4) with zeros; *offset gets their position.
// len 0 appends nothing and gives offset 0.
aud_error_t dr_packet_append_data(dr_packet_t *packet, const void *data, size_t len,
                                  size_t alignment, uint16_t *offset);
// A text with its NUL, as above with alignment 1; null or "" gives offset 0.
aud_error_t dr_packet_append_string(dr_packet_t *packet, const char *text, uint16_t *offset);
// Writes a big-endian u16 at an offset inside the message built so far (an
// entry's fields).
aud_error_t dr_packet_put_be16(dr_packet_t *packet, size_t offset, uint16_t value);
// The string body at offset 10 (the message must be a bare header): text and
// NUL, at most 32 bytes (a longer text is refused); null counts as "".
aud_error_t dr_packet_set_string_body(dr_packet_t *packet, const char *text);

// Request bodies, one per opcode; each starts the message afresh in packet.
aud_error_t dr_build_ping(dr_packet_t *packet, uint16_t version);
aud_error_t dr_build_capabilities(dr_packet_t *packet, uint16_t version);
// name null or "" sends an empty string (no check); others are sent as given
// (check them with dr_name_check_device_to_set first).
aud_error_t dr_build_device_rename(dr_packet_t *packet, uint16_t version, const char *name);
// NAMES_EXTENDED when extended, else NAMES.
aud_error_t dr_build_names(dr_packet_t *packet, uint16_t version, bool extended);
// The 16 property ids of DR_PROPERTIES_REQUESTED, capacity 0, count 16.
aud_error_t dr_build_properties(dr_packet_t *packet, uint16_t version);
aud_error_t dr_build_prop_avail(dr_packet_t *packet, uint16_t version);
// One pair (first_id, 0): from first_id on, as many as fit.
aud_error_t dr_build_tx_channels(dr_packet_t *packet, uint16_t version, uint16_t first_id);
aud_error_t dr_build_rx_channels(dr_packet_t *packet, uint16_t version, uint16_t first_id);
aud_error_t dr_build_tx_flows(dr_packet_t *packet, uint16_t version, uint16_t first_flow_id);
aud_error_t dr_build_rx_flows(dr_packet_t *packet, uint16_t version, uint16_t first_flow_id);
// An empty range list; add the wanted label ids with dr_packet_append_id.
aud_error_t dr_build_tx_labels(dr_packet_t *packet, uint16_t version);
// Capacity 1, one 6-byte entry (label id to replace or 0, channel id, offset
// of the new label or 0 to remove); the label text follows the entry.
aud_error_t dr_build_tx_label_set(dr_packet_t *packet, uint16_t version, uint16_t label_id,
                                  uint16_t channel_id, const char *label);
// One pair (1, 0).
aud_error_t dr_build_tx_channel_values(dr_packet_t *packet, uint16_t version);
aud_error_t dr_build_properties_extra(dr_packet_t *packet, uint16_t version);

// ---------------------------------------------------------------------------
// Names

// A device name to set: 1 to 31 characters, first and last alphanumeric, the
// others alphanumeric or '-'. (An empty name is sent unchecked.)
bool dr_name_check_device_to_set(const char *name);
// True when text holds '.', '=' or '@'.
bool dr_name_has_reserved(const char *text);
// A channel or subscribed channel name received: 1 to 32 characters, none
// reserved.
bool dr_name_check_channel(const char *name);
// A label received or to be set: at most 32 characters, none reserved.
bool dr_name_check_label(const char *name);
// A device name received: cut to 32 characters; "" when it holds a reserved
// character. out has DR_NAME_SIZE bytes.
void dr_name_store_received_device(const char *name, char out[DR_NAME_SIZE]);

// ---------------------------------------------------------------------------
// Reply decoders. Each takes the whole received message (header included,
// already checked by dr_header_decode or checked again here), never reads
// past its length, and on failure leaves *out zeroed. log (optional) gets
// the offset rejections. Ids (channels, labels, flows) come as received, 0
// included: whether they lie within the announced counts is the device's
// check. Entry lists: an entry must lie wholly before the
// length; the channel and flow decoders reject the reply (INVALIDDATA) when
// one does not, the others stop at the last whole entry.

// CAPABILITIES (0x1000). Fields marked with a version are read only when the
// reply's header version is at least that; the fields from offset 22 on only
// when device_version (the device's known ARCP version) is at least 0x2600.
struct dr_capabilities_t {
    uint16_t capability_flags; // bit 8: names via 0x1003; bit 9: query 0x2032
    uint16_t tx_channel_count;
    uint16_t rx_channel_count;
    uint16_t max_tx_flow_slots;
    uint16_t max_rx_flow_slots;
    uint16_t max_tx_flow_id;  // ≥ 0x2600, else 0
    uint16_t max_rx_flow_id;  // ≥ 0x2600, else 0
    uint16_t tx_label_count;  // ≥ 0x2600, else 0
    uint16_t interface_count; // ≥ 0x2600, else 1
    bool has_extended_flags;  // ≥ 0x2703
    uint32_t extended_flags;
    bool has_extra;           // ≥ 0x2711
    uint16_t extra[2];
    // Device status flags from the above: bit 0 from extended bit 17, bit 1
    // from bit 16, bit 2 from bit 1; without extended flags 2 when both
    // channel counts are 0, else 0.
    uint32_t status_flags;
};
inline constexpr uint16_t DR_CAPABILITY_NAMES_EXTENDED = 1u << 8;
inline constexpr uint16_t DR_CAPABILITY_TX_CHANNEL_VALUES = 1u << 9;
// Extended bit 17: the NAMES query follows; clear: the advertised name is
// taken as the current name.
inline constexpr uint32_t DR_CAPABILITY_EXT_NAMES_FOLLOW = 1u << 17;
aud_error_t dr_decode_capabilities(const uint8_t *msg, size_t len, uint16_t device_version,
                                   dr_capabilities_t *out);
// What an unsupported capability query counts as: everything 0.
void dr_capabilities_set_empty(dr_capabilities_t *out);
bool dr_capabilities_equal(const dr_capabilities_t *a, const dr_capabilities_t *b);

// Properties the client knows, in mask bit order (PROP_AVAIL masks and
// PROPERTIES values share this index).
inline constexpr size_t DR_PROPERTY_COUNT = 17;
extern const uint16_t DR_PROPERTY_IDS[DR_PROPERTY_COUNT]; // 0x8204 .. 0x0063
// The index (mask bit) of a known id, -1 for any other.
int dr_property_index(uint16_t id);
// The 16 ids a PROPERTIES request asks for, in request order.
inline constexpr size_t DR_PROPERTIES_REQUESTED_COUNT = 16;
extern const uint16_t DR_PROPERTIES_REQUESTED[DR_PROPERTIES_REQUESTED_COUNT];
inline constexpr uint16_t DR_PROPERTY_ID_STRING = 0x8021; // the one text property
inline constexpr size_t DR_PROPERTY_STRING_SIZE = 16;      // NUL included

// PROP_AVAIL (0x1102): flag bits 0 and 1 of every known id, as two masks.
struct dr_prop_avail_t {
    uint32_t mask0;   // flag bit 0 per known id
    uint32_t mask1;   // flag bit 1 per known id
    uint32_t listed;  // known ids the reply listed
};
aud_error_t dr_decode_prop_avail(const uint8_t *msg, size_t len, dr_prop_avail_t *out);

// NAMES (0x1002): the device's current name (received-name rule applied).
// A body without NUL: INVALIDDATA.
aud_error_t dr_decode_names(const uint8_t *msg, size_t len, char name[DR_NAME_SIZE]);

// NAMES_EXTENDED (0x1003). The names record is required (INVALIDDATA
// without it or without its current name); an absent default or advertised
// name is the current name; the versions record is optional. Every name has
// the received-name rule applied.
struct dr_names_extended_t {
    char current_name[DR_NAME_SIZE];
    char default_name[DR_NAME_SIZE];
    char advertised_name[DR_NAME_SIZE];
    bool has_versions;
    uint8_t router_major;
    uint8_t router_minor;
    uint16_t router_patch;
    uint16_t arcp_version;
};
aud_error_t dr_decode_names_extended(const uint8_t *msg, size_t len, aud_log_t *log,
                                     dr_names_extended_t *out);

// PROPERTIES (0x1100): value per known id (index dr_property_index), 0 when
// the reply lacks it or its referenced value cannot be resolved; the text of
// 0x8021 (at most 16 bytes with NUL) apart. Unknown ids are skipped.
struct dr_properties_t {
    uint32_t values[DR_PROPERTY_COUNT];
    uint32_t listed; // known ids with a value from the reply
    char string_value[DR_PROPERTY_STRING_SIZE];
};
aud_error_t dr_decode_properties(const uint8_t *msg, size_t len, aud_log_t *log,
                                 dr_properties_t *out);

// PROPERTIES_EXTRA (0x3300): u16 at 14 and u16 at 16.
aud_error_t dr_decode_properties_extra(const uint8_t *msg, size_t len, uint16_t *value_a,
                                       uint16_t *value_b);

// A channel's format, summarised: equal summaries compare equal member-wise.
inline constexpr size_t DR_FORMAT_MAX_EXTRA = 8;
struct dr_format_summary_t {
    uint32_t sample_rate;
    uint16_t native_encoding;
    uint16_t native_pcm_encoding;
    uint16_t pcm_width_mask;
    uint8_t extra_count;
    uint16_t extra_encodings[DR_FORMAT_MAX_EXTRA]; // values above 64, ascending
};
bool dr_format_summary_equal(const dr_format_summary_t *a, const dr_format_summary_t *b);
// Reads a format record (at least 8 bytes) from item; encodings or an
// extension block past its end: INVALIDDATA.
aud_error_t dr_decode_format_record(const aud_reader_t *item, dr_format_summary_t *out);

// TX_CHANNELS (0x2000): 8-byte entries. A channel name must pass
// dr_name_check_channel (else the reply gives INVALIDPARAMETER); a format
// offset that does not resolve leaves has_format false.
struct dr_tx_channel_entry_t {
    uint16_t id;
    uint16_t flags;
    uint8_t status;        // flag bits 1-3
    bool values_kept;      // flag bit 8; clear resets the 0x2032 value to 0x7fff
    bool has_format;
    dr_format_summary_t format;
    char name[DR_NAME_SIZE];
};
// out has room for cap entries (DR_LIST_MAX_ENTRIES always suffices); more
// entries than cap: NOBUFS.
aud_error_t dr_decode_tx_channels(const uint8_t *msg, size_t len, aud_log_t *log,
                                  dr_tx_channel_entry_t *out, size_t cap, size_t *count);

// RX_CHANNELS (0x3000): 20-byte entries.
inline constexpr size_t DR_RX_MAX_INTERFACES = 2;
inline constexpr uint16_t DR_LATENCY_NONE = 0x7fff;
struct dr_rx_channel_entry_t {
    uint16_t id;
    uint16_t flags;
    uint8_t flow_value;   // flag bits 4-5
    uint8_t status;       // flag bit 3 → bit 0, bit 10 → bit 2
    bool has_format;
    dr_format_summary_t format;
    char name[DR_NAME_SIZE];
    char subscribed_channel[DR_NAME_SIZE]; // "" when none
    char subscribed_device[DR_NAME_SIZE];  // "" when none; "." only with status bit 0
    uint8_t interfaces_present;  // raw masks
    uint8_t interfaces_active;
    uint8_t interface_count;     // contiguous bits from bit 0, at most 2
    bool interface_active[DR_RX_MAX_INTERFACES];
    uint8_t subscription_status; // low 8 bits
    uint16_t latency;            // DR_LATENCY_NONE when none
};
aud_error_t dr_decode_rx_channels(const uint8_t *msg, size_t len, aud_log_t *log,
                                  dr_rx_channel_entry_t *out, size_t cap, size_t *count);

// TX_LABELS (0x2010): 6-byte entries in ascending label id. name_valid is
// false when the label text is absent, unresolvable or fails
// dr_name_check_label (the label then is not stored).
struct dr_tx_label_entry_t {
    uint16_t label_id;
    uint16_t channel_id;
    bool name_valid;
    char name[DR_NAME_SIZE];
};
aud_error_t dr_decode_tx_labels(const uint8_t *msg, size_t len, aud_log_t *log,
                                dr_tx_label_entry_t *out, size_t cap, size_t *count);

// TX_LABEL_SET (0x2011): exactly one 4-byte entry (else INVALIDDATA).
aud_error_t dr_decode_tx_label_set(const uint8_t *msg, size_t len, uint16_t *requested_id,
                                   uint16_t *assigned_id);
// Accepted only when assigned is non-zero and equals the reply's requested
// id and the request's label id wherever those are non-zero.
bool dr_tx_label_set_accepted(uint16_t request_label_id, uint16_t requested_id,
                              uint16_t assigned_id);

// TX_CHANNEL_VALUES (0x2032): 6-byte entries (first id, last id, value).
struct dr_tx_channel_value_t {
    uint16_t first_id;
    uint16_t last_id;
    uint16_t value;
};
aud_error_t dr_decode_tx_channel_values(const uint8_t *msg, size_t len,
                                        dr_tx_channel_value_t *out, size_t cap, size_t *count);

// TX_FLOWS (0x2200) and RX_FLOWS (0x3200): 2-byte entries, each the offset of
// a flow record (2-aligned, after the offset array, at least 16 bytes for a
// transmit flow and 20 for a receive flow). Record layout: u16 flow id at +0,
// u16 flags at +2 (receive: bit 14 template), u16 number of slots at +4, u16
// number of interfaces at +6, u16 offset of the slot array at +8 (u16 channel
// id per slot, 0 for an empty slot; 0: none); the rest is not read. A record
// offset that does not resolve: INVALIDDATA.
inline constexpr size_t DR_TX_FLOW_MIN_SIZE = 16;
inline constexpr size_t DR_RX_FLOW_MIN_SIZE = 20;
inline constexpr size_t DR_FLOW_MAX_SLOTS = 64; // slots kept per flow
inline constexpr uint16_t DR_RX_FLOW_TEMPLATE = 1u << 14;
struct dr_flow_entry_t {
    uint16_t id;
    uint16_t flags;
    bool is_template; // receive flows only
    uint16_t num_slots;
    uint16_t num_interfaces;
    uint16_t slot_count;                       // slots read, at most 64
    uint16_t slot_channels[DR_FLOW_MAX_SLOTS]; // channel id per slot
};
aud_error_t dr_decode_tx_flows(const uint8_t *msg, size_t len, aud_log_t *log,
                               dr_flow_entry_t *out, size_t cap, size_t *count);
aud_error_t dr_decode_rx_flows(const uint8_t *msg, size_t len, aud_log_t *log,
                               dr_flow_entry_t *out, size_t cap, size_t *count);
