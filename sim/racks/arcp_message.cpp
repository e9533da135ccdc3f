/*
 * Reads ARCP requests and builds replies for the simulated racks. Header fields and entry lists
 * are read through the platform's bounds-checked reader, and range lists are expanded to sorted
 * ids. Reply keeps an Encoder whose header is written first. begin_list sizes the fixed entry
 * slots, and reserve and append then place variable data after them, so it must come before any
 * append.
 */
#include "sim/racks/arcp_message.h"

#include <algorithm>

#include "netaudio/platform/aud_bytes.h"

namespace osim::arcp {

bool read_header(const uint8_t *data, size_t size, Header *out)
{
    // The individual reads' results are discarded. The reader's failed state is checked once at
    // the end, so any short read fails the whole header.
    aud_reader_t r = aud_reader_make(data, size);
    (void)aud_reader_be16(&r, &out->version);
    (void)aud_reader_be16(&r, &out->length);
    (void)aud_reader_be16(&r, &out->seqnum);
    (void)aud_reader_be16(&r, &out->opcode);
    (void)aud_reader_be16(&r, &out->result);
    return !aud_reader_failed(&r);
}

namespace {

// The entries of an entry list of entry_size bytes, each as a reader.
bool read_entries(const uint8_t *data, size_t size, size_t entry_size, std::vector<aud_reader_t> *out)
{
    aud_reader_t whole = aud_reader_make(data, size), list;
    uint8_t capacity = 0, count = 0;
    // The list's two-byte head (capacity, count) sits right after the header at offset 10. Each
    // entry is then cut from the whole message, so an entry past the end fails the call.
    if (aud_reader_range(&whole, HEADER_SIZE, 2, &list) != AUD_SUCCESS ||
        aud_reader_u8(&list, &capacity) != AUD_SUCCESS || aud_reader_u8(&list, &count) != AUD_SUCCESS)
        return false;
    out->clear();
    for (size_t i = 0; i < count; ++i) {
        aud_reader_t entry;
        if (aud_reader_range(&whole, LIST_START + i * entry_size, entry_size, &entry) != AUD_SUCCESS)
            return false;
        out->push_back(entry);
    }
    return true;
}

} // namespace

// Each four-byte entry is read as two big-endian ids, from then to.
bool read_ranges(const uint8_t *data, size_t size, std::vector<std::pair<uint16_t, uint16_t>> *out)
{
    std::vector<aud_reader_t> entries;
    if (!read_entries(data, size, 4, &entries))
        return false;
    out->clear();
    for (aud_reader_t &e : entries) {
        uint16_t from = 0, to = 0;
        (void)aud_reader_be16(&e, &from);
        (void)aud_reader_be16(&e, &to);
        out->emplace_back(from, to);
    }
    return true;
}

bool read_u16_list(const uint8_t *data, size_t size, std::vector<uint16_t> *out)
{
    std::vector<aud_reader_t> entries;
    if (!read_entries(data, size, 2, &entries))
        return false;
    out->clear();
    for (aud_reader_t &e : entries) {
        uint16_t v = 0;
        (void)aud_reader_be16(&e, &v);
        out->push_back(v);
    }
    return true;
}

bool expand_ranges(const std::vector<std::pair<uint16_t, uint16_t>> &ranges, uint16_t highest,
                   std::vector<uint16_t> *out)
{
    // Marking ids in a bitmap removes repeats and yields ascending order. For example, with
    // highest 8, the pairs (0,3), (5,0) and (2,4) give 2, 3, 4, 5, 6, 7, 8.
    std::vector<bool> wanted(size_t{highest} + 1, false);
    for (const auto &[from, to] : ranges) {
        // These are uint32_t so that loops ending at highest = 65535 can step past it instead of
        // wrapping.
        uint32_t first = from, last = to;
        if (from == 0)
            first = last = to;
        else if (to == 0)
            last = highest;
        else if (to < from)
            return false;
        // Id 0 is never marked, so (0,0) selects nothing. Ends beyond highest are clipped.
        for (uint32_t id = std::max<uint32_t>(first, 1); id <= std::min<uint32_t>(last, highest); ++id)
            wanted[id] = true;
    }
    out->clear();
    for (uint32_t id = 1; id <= highest; ++id)
        if (wanted[id])
            out->push_back(static_cast<uint16_t>(id));
    return true;
}

bool read_string_at(const uint8_t *data, size_t size, size_t offset, size_t lower, size_t max_bytes,
                    std::string *out)
{
    if (offset < lower || offset >= size)
        return false;
    aud_reader_t whole = aud_reader_make(data, size), field;
    // The field is clamped to the bytes left. A max_bytes above 256 fails only when that many
    // bytes remain.
    const size_t n = std::min(max_bytes, size - offset);
    char text[256];
    if (n > sizeof text || aud_reader_range(&whole, offset, n, &field) != AUD_SUCCESS ||
        aud_reader_text_field(&field, n, text, sizeof text) != AUD_SUCCESS)
        return false;
    *out = text;
    return true;
}

Reply::Reply(uint16_t version, uint16_t seqnum, uint16_t opcode, uint16_t result) : e_(HEADER_SIZE)
{
    // Offset 2 is left untouched here.
    e_.be16(0, version).be16(4, seqnum).be16(6, opcode).be16(8, result);
}

void Reply::begin_list(uint8_t capacity, uint8_t count, size_t entry_size)
{
    entry_size_ = entry_size;
    e_.u8(10, capacity).u8(11, count);
    // The entry slots start zeroed and are filled later through entry(i).
    e_.resize(LIST_START + count * entry_size);
}

uint16_t Reply::reserve(size_t n, size_t align)
{
    // Offset 0 marks absent data, which is why empty data takes no room.
    if (n == 0)
        return 0;
    size_t at = e_.size();
    // The offset is padded up to the alignment. For example, at 13 with align 4 gives 16.
    if (align > 1 && at % align)
        at += align - at % align;
    e_.resize(at + n);
    return static_cast<uint16_t>(at);
}

uint16_t Reply::append(const std::vector<uint8_t> &bytes, size_t align)
{
    const uint16_t at = reserve(bytes.size(), align);
    if (at)
        e_.bytes(at, bytes.data(), bytes.size());
    return at;
}

uint16_t Reply::append_string(const std::string &text)
{
    if (text.empty())
        return 0;
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return append(bytes, 1);
}

void Reply::string_body(const std::string &text)
{
    // Anything written after the header, such as a list, is dropped.
    e_.resize(HEADER_SIZE);
    e_.bytes(HEADER_SIZE, text.data(), text.size());
    e_.u8(HEADER_SIZE + text.size(), 0);
}

std::vector<uint8_t> bare_reply(uint16_t version, uint16_t seqnum, uint16_t opcode, uint16_t result)
{
    return Reply(version, seqnum, opcode, result).finish();
}

} // namespace osim::arcp
