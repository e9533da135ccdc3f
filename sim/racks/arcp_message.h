// ARCP as the simulated racks speak it: opcodes, result codes, reading a
// request through the platform reader, and a reply writer that places
// entries, records and strings at explicit offsets. It shares nothing with
// the routing client, so that a misreading on either side shows up in tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/sim_encoder.h"

namespace osim::arcp {

enum Opcode : uint16_t {
    PING = 0x0000,
    CAPABILITIES = 0x1000,
    DEVICE_RENAME = 0x1001,
    NAMES = 0x1002,
    NAMES_EXTENDED = 0x1003,
    PROPERTIES = 0x1100,
    PROP_AVAIL = 0x1102,
    TX_CHANNELS = 0x2000,
    TX_LABELS = 0x2010,
    TX_LABEL_SET = 0x2011,
    TX_CHANNEL_VALUES = 0x2032,
    TX_FLOWS = 0x2200,
    RX_CHANNELS = 0x3000,
    RX_FLOWS = 0x3200,
    PROPERTIES_EXTRA = 0x3300,
};

// Result field of a reply: code in bits 0-11, bit 15 marks data that comes
// with a code other than success.
enum Result : uint16_t {
    RESULT_SUCCESS = 0x0001,
    RESULT_MORE = 0x8112,                  // a page; more entries exist
    RESULT_NO_CAPABILITIES = 0x000f,       // an old device's answer to CAPABILITIES
    RESULT_NOT_SUPPORTED = 0x0030,
    RESULT_BAD_REQUEST = 0x0100,           // malformed request
    RESULT_BAD_VALUE = 0x0101,             // well formed, but a value the device refuses
    RESULT_NAME_IN_USE = 0x0102,           // another device on the network has the name
    RESULT_TABLE_FULL = 0x0111,            // no free label id
    RESULT_NAME_IS_OWN_CHANNEL = 0x0150,
    RESULT_NAME_IS_OTHER_CHANNEL = 0x0151,
    RESULT_LABEL_IN_USE = 0x0152,
};

inline constexpr size_t HEADER_SIZE = 10;
inline constexpr size_t LIST_START = 12;
inline constexpr size_t MAX_MESSAGE = 1400;

struct Header {
    uint16_t version;
    uint16_t length;
    uint16_t seqnum;
    uint16_t opcode;
    uint16_t result;
};

// False when fewer than 10 bytes arrived.
bool read_header(const uint8_t *data, size_t size, Header *out);

// The id pairs of a range-list request (entries of two u16 from offset 12);
// false when the list does not lie within size.
bool read_ranges(const uint8_t *data, size_t size, std::vector<std::pair<uint16_t, uint16_t>> *out);

// The u16 entries of an entry list (PROPERTIES asks this way).
bool read_u16_list(const uint8_t *data, size_t size, std::vector<uint16_t> *out);

// The ids a range list asks for, ascending and without repeats, limited to
// 1..highest: (0, n) is n, (a, b) is a..b, (n, 0) is n on. A pair whose end
// lies before its start makes the request malformed (false).
bool expand_ranges(const std::vector<std::pair<uint16_t, uint16_t>> &ranges, uint16_t highest,
                   std::vector<uint16_t> *out);

// A NUL-terminated string of at most max_bytes (NUL included) at offset,
// which must lie at or after lower and before size.
bool read_string_at(const uint8_t *data, size_t size, size_t offset, size_t lower, size_t max_bytes,
                    std::string *out);

// A reply under construction. Entries of an entry list are filled at their
// offsets; variable data goes to the end, padded to its alignment, and is
// referenced by the offset that append returns.
class Reply {
public:
    Reply(uint16_t version, uint16_t seqnum, uint16_t opcode, uint16_t result);

    // capacity and count at 10 and 11, room for count entries from 12.
    void begin_list(uint8_t capacity, uint8_t count, size_t entry_size);
    size_t entry(size_t i) const { return LIST_START + i * entry_size_; }

    void u8(size_t off, uint8_t v) { e_.u8(off, v); }
    void be16(size_t off, uint16_t v) { e_.be16(off, v); }
    void be32(size_t off, uint32_t v) { e_.be32(off, v); }

    // n zero bytes at the end, after padding to align; returns their offset.
    uint16_t reserve(size_t n, size_t align);
    uint16_t append(const std::vector<uint8_t> &bytes, size_t align);
    // The text and its NUL; an empty text is absent (offset 0).
    uint16_t append_string(const std::string &text);
    // A string body at offset 10.
    void string_body(const std::string &text);

    size_t size() const { return e_.size(); }
    std::vector<uint8_t> finish() { return e_.finish_be(); }

private:
    Encoder e_;
    size_t entry_size_ = 0;
};

// A reply without a body.
std::vector<uint8_t> bare_reply(uint16_t version, uint16_t seqnum, uint16_t opcode, uint16_t result);

} // namespace osim::arcp
