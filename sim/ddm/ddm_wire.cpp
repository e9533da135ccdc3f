/*
 * Builds and reads the simulated Domain Manager's big-endian messages. Encoder places fields at
 * fixed offsets in a zero-filled buffer that grows as fields are written. Each builder lays out a
 * fixed header and a table of entries, then the variable strings at a 4-aligned cursor, and writes
 * the total length at offset 0 last. domain_list_payloads splits the domain list across messages
 * and can plant one fault in the last of them. parse_tunnel checks a received tunnel message
 * against the same layout that tunnel_message writes, and strings and tables are addressed by
 * 16-bit offsets from the message start.
 */
#include "sim/ddm/ddm_wire.h"

#include <algorithm>
#include <cstring>

#include "netaudio/platform/aud_bytes.h"

namespace osim::ddm {

namespace {

// Fields at explicit offsets into a buffer that grows as needed.
class Encoder {
public:
    // Starts with size zero bytes; any write past the end grows the buffer with zeros, so skipped
    // offsets and padding read as zero.
    explicit Encoder(size_t size) : b_(size, 0) {}
    Encoder &u8(size_t off, uint8_t v)
    {
        grow(off + 1);
        b_[off] = v;
        return *this;
    }
    // High byte first; be32 is two be16 calls, so 0x01020304 is stored as 01 02 03 04.
    Encoder &be16(size_t off, uint16_t v) { return u8(off, static_cast<uint8_t>(v >> 8)).u8(off + 1, static_cast<uint8_t>(v)); }
    Encoder &be32(size_t off, uint32_t v) { return be16(off, static_cast<uint16_t>(v >> 16)).be16(off + 2, static_cast<uint16_t>(v)); }
    // Grows to off + n first; with n of zero the copy is skipped, so p is not read.
    Encoder &bytes(size_t off, const void *p, size_t n)
    {
        grow(off + n);
        if (n)
            std::memcpy(b_.data() + off, p, n);
        return *this;
    }
    // Unlike grow, this also shrinks; builders use it to move the end of the message to the
    // cursor, zero-filling the padding.
    Encoder &resize(size_t n)
    {
        b_.resize(n, 0);
        return *this;
    }
    Bytes take() { return std::move(b_); }

private:
    void grow(size_t n)
    {
        if (b_.size() < n)
            b_.resize(n, 0);
    }
    Bytes b_;
};

// Rounds up to a multiple of 4: 5 gives 8, and 8 stays 8.
size_t pad4(size_t n)
{
    return (n + 3) & ~static_cast<size_t>(3);
}

// Names are cut so that one item always fits a message.
constexpr size_t MAX_TEXT = 4000;

// Keeps at most the first MAX_TEXT bytes, which bounds item_cost.
std::string cut(const std::string &s)
{
    return s.size() > MAX_TEXT ? s.substr(0, MAX_TEXT) : s;
}

// The list header takes 24 bytes and the item table starts right after it; each item is a fixed
// 56-byte record, and its strings and bitmaps follow all the items.
constexpr size_t LIST_TABLE_AT = 24;
constexpr size_t ITEM_SIZE = 56;

// Bytes an item takes after the item table: the item and its strings.
size_t item_cost(const Domain &d)
{
    // Example: name "abc" takes 4 bytes with its NUL, an empty description takes 1 padded to 4,
    // and the 10-byte bitmap record pads to 12, so the cost is 56 + 4 + 4 + 12 = 76.
    return ITEM_SIZE + pad4(cut(d.name).size() + 1) + pad4(cut(d.description).size() + 1) +
           (d.split_bitmaps ? 8 : 12);
}

// One domain list message (without the header chunk).
Bytes list_message(const Domain *domains, size_t n, bool partial, uint16_t first, uint16_t last,
                   uint32_t generation, DomainListFault fault)
{
    // Header: total length at 0 (written last), opcode at 2, the value 8 at 4 and 6, generation at
    // 8, 1 for a whole list or 3 for a partial one at 16, table offset at 18, and the id range at
    // 20 and 22 for partial messages only.
    Encoder e(LIST_TABLE_AT);
    e.be16(2, DOMAIN_LIST_OPCODE).be16(4, 8).be16(6, 8);
    e.be32(8, generation).be32(12, 0);
    e.be16(16, static_cast<uint16_t>(partial ? 3 : 1)).be16(18, LIST_TABLE_AT);
    e.be16(20, partial ? first : 0).be16(22, partial ? last : 0);
    // Table: item count, a zero, then one u16 offset per item; COUNT_BEYOND claims 0xffff items
    // whatever the table holds.
    e.be16(LIST_TABLE_AT, static_cast<uint16_t>(fault == DomainListFault::COUNT_BEYOND ? 0xffff : n));
    e.be16(LIST_TABLE_AT + 2, 0);
    // Items start 4-aligned after the table and strings start after all items: for 3 items,
    // pad4(24 + 4 + 6) = 36, so the cursor starts at 36 + 168 = 204.
    const size_t items_at = pad4(LIST_TABLE_AT + 4 + 2 * n);
    size_t cursor = items_at + ITEM_SIZE * n;
    e.resize(cursor);
    // Writes the text and a NUL at the cursor, moves the cursor to the next multiple of 4, and
    // returns where the text starts as a 16-bit offset.
    auto put_text = [&](const std::string &text) {
        const size_t at = cursor;
        e.bytes(at, text.data(), text.size()).u8(at + text.size(), 0);
        cursor = pad4(at + text.size() + 1);
        e.resize(cursor);
        return static_cast<uint16_t>(at);
    };
    for (size_t i = 0; i < n; ++i) {
        const Domain &d = domains[i];
        const size_t item = items_at + ITEM_SIZE * i;
        e.be16(LIST_TABLE_AT + 4 + 2 * i, static_cast<uint16_t>(item));
        // Item layout: flags at 0, uuid at 2, name offset at 18, id at 20, role at 22 and extra at
        // 24; the flags word differs between the two bitmap forms.
        const uint16_t flags = d.split_bitmaps ? 0x07DF : 0x063F;
        e.be16(item, flags).bytes(item + 2, d.uuid, 16);
        e.be16(item + 18, put_text(cut(d.name)));
        e.be16(item + 20, d.id).be16(item + 22, d.role).bytes(item + 24, d.extra, 16);
        // Split form: both bitmaps go as bare be32 values at the cursor, which is already
        // 4-aligned, so 8 bytes keep it aligned; the item holds 4 and both offsets at 42 to 46.
        if (d.split_bitmaps) {
            const size_t a = cursor;
            e.be32(a, d.permissions_a).be32(a + 4, d.permissions_b);
            cursor += 8;
            e.be16(item + 42, 4).be16(item + 44, static_cast<uint16_t>(a)).be16(item + 46, static_cast<uint16_t>(a + 4));
        } else {
            // Record form: a be16 8 followed by both bitmaps, 10 bytes padded to 12, with its
            // offset at item 40.
            const size_t at = cursor;
            e.be16(at, 8).be32(at + 2, d.permissions_a).be32(at + 6, d.permissions_b);
            cursor = pad4(at + 10);
            e.be16(item + 40, static_cast<uint16_t>(at));
        }
        e.resize(cursor);
        // The description follows the bitmaps, which is the order item_cost counts them in.
        e.be16(item + 48, put_text(cut(d.description)));
        e.be16(item + 52, d.flags_word);
    }
    // UNTERMINATED_NAME: a copy of the last name, padded with 'x' to a multiple of 4 and without a
    // NUL, goes at the very end, and the last item points at it. An empty name becomes "x", and
    // "abcde" is written as "abcdexxx".
    if (n && fault == DomainListFault::UNTERMINATED_NAME) {
        const size_t at = cursor;
        std::string name = cut(domains[n - 1].name);
        if (name.empty())
            name.assign(1, 'x');
        name.resize(pad4(name.size()), 'x');
        e.bytes(at, name.data(), name.size());
        cursor = at + name.size();
        e.be16(items_at + ITEM_SIZE * (n - 1) + 18, static_cast<uint16_t>(at));
    }
    e.resize(cursor);
    // OFFSET_BEYOND: the first item's name offset points 16 bytes past the end, capped at 0xffff.
    if (n && fault == DomainListFault::OFFSET_BEYOND)
        e.be16(items_at + 18, static_cast<uint16_t>(std::min<size_t>(cursor + 16, 0xffff)));
    e.be16(0, static_cast<uint16_t>(cursor));
    return e.take();
}

// Prefixes the message with 8 bytes holding the be16 values 8, 1, 1 and 0.
Bytes with_header_chunk(const Bytes &message)
{
    Bytes out(8 + message.size(), 0);
    out[1] = 8;
    out[3] = 1;
    out[5] = 1;
    if (!message.empty())
        std::memcpy(out.data() + 8, message.data(), message.size());
    return out;
}

} // namespace

// The 12-byte header holds sync, type and payload length, each as be32, and the payload follows
// it.
Bytes frame(uint32_t sync, uint32_t type, const uint8_t *payload, size_t len)
{
    Encoder e(FRAME_HEADER);
    e.be32(0, sync).be32(4, type).be32(8, static_cast<uint32_t>(len));
    if (len)
        e.bytes(FRAME_HEADER, payload, len);
    return e.take();
}

// The caller passes FRAME_HEADER bytes, exactly what the three reads take, so their results are
// not checked.
FrameHeader read_frame_header(const uint8_t header[FRAME_HEADER])
{
    aud_reader_t r = aud_reader_make(header, FRAME_HEADER);
    FrameHeader h;
    (void)aud_reader_be32(&r, &h.sync);
    (void)aud_reader_be32(&r, &h.type);
    (void)aud_reader_be32(&r, &h.length);
    return h;
}

std::vector<Bytes> domain_list_payloads(const std::vector<Domain> &domains, uint32_t *generation,
                                        DomainListFault fault)
{
    std::vector<Bytes> out;
    size_t from = 0;
    // Room for the unterminated copy of a name that the fault appends.
    const size_t limit = DOMAIN_LIST_MAX_MESSAGE - (fault == DomainListFault::UNTERMINATED_NAME ? MAX_TEXT + 4 : 0);
    // The do-while makes an empty domain list still yield one whole-list message with zero items.
    do {
        size_t n = 0, items = 0;
        while (from + n < domains.size()) {
            const size_t more = item_cost(domains[from + n]);
            // The first item of a message is always taken, so every pass advances; each later item
            // is refused if it would push the table, recomputed for n + 1 entries, plus the items
            // past limit.
            if (n && pad4(LIST_TABLE_AT + 4 + 2 * (n + 1)) + items + more > limit)
                break;
            items += more;
            ++n;
        }
        // Only the first message is a whole list; each later one is partial and carries the lowest
        // and highest id among its own domains, so ids 7, 3 and 9 give 3..9.
        const bool partial = from > 0;
        uint16_t first = 0, last = 0;
        if (partial) {
            first = domains[from].id;
            last = domains[from].id;
            for (size_t i = from; i < from + n; ++i) {
                first = std::min(first, domains[i].id);
                last = std::max(last, domains[i].id);
            }
        }
        // The fault goes into the last message, after the good ones.
        const bool final_message = from + n >= domains.size();
        // Each message takes the next generation, so the counter advances by the number of
        // messages.
        out.push_back(with_header_chunk(list_message(domains.data() + from, n, partial, first, last, (*generation)++,
                                                     final_message ? fault : DomainListFault::NONE)));
        from += n;
    } while (from < domains.size());
    return out;
}

// Collects the domains whose ids fall in first..last inclusive; if first exceeds last, none match
// and the result is a partial message with no items.
Bytes domain_list_partial(const std::vector<Domain> &domains, uint16_t first, uint16_t last, uint32_t generation)
{
    std::vector<Domain> in_range;
    for (const Domain &d : domains)
        if (d.id >= first && d.id <= last)
            in_range.push_back(d);
    return with_header_chunk(
        list_message(in_range.data(), in_range.size(), true, first, last, generation, DomainListFault::NONE));
}

aud_error_t parse_tunnel(const uint8_t *data, size_t len, TunnelMessage *out)
{
    *out = TunnelMessage{};
    // The 8-byte header holds a total length that must equal len, a 1, version 0x1000, a class
    // byte and a spare byte; input too short for it fails through aud_reader_failed.
    aud_reader_t r = aud_reader_make(data, len);
    uint16_t total = 0, one = 0, version = 0;
    uint8_t cls = 0, spare = 0;
    (void)aud_reader_be16(&r, &total);
    (void)aud_reader_be16(&r, &one);
    (void)aud_reader_be16(&r, &version);
    (void)aud_reader_u8(&r, &cls);
    (void)aud_reader_u8(&r, &spare);
    if (aud_reader_failed(&r) || total != len || one != 1 || version != 0x1000)
        return AUD_ERR_INVALIDDATA;
    // Only the low two bits count as the class, and they must say request or response.
    out->cls = cls & 3;
    if (out->cls != CLASS_REQUEST && out->cls != CLASS_RESPONSE)
        return AUD_ERR_INVALIDDATA;
    bool have_destination = false, have_source = false;
    while (aud_reader_remaining(&r)) {
        const size_t at = aud_reader_position(&r);
        uint16_t chunk_len = 0, type = 0, body_len = 0, params_len = 0;
        // Reads the chunk header through a copy, so r stays at the chunk start for aud_reader_sub.
        aud_reader_t head = r;
        (void)aud_reader_be16(&head, &chunk_len);
        (void)aud_reader_be16(&head, &type);
        (void)aud_reader_be16(&head, &body_len);
        (void)aud_reader_be16(&head, &params_len);
        aud_reader_t chunk;
        // The length must be exact: body_len 5 and params_len 3 require 8 + 8 + 4 = 20. The chunk
        // must also fit in the bytes left, or the message is rejected.
        if (aud_reader_failed(&head) || chunk_len != 8 + pad4(body_len) + pad4(params_len) ||
            aud_reader_sub(&r, chunk_len, &chunk) != AUD_SUCCESS)
            return AUD_ERR_INVALIDDATA;
        (void)aud_reader_skip(&chunk, 8);
        if (type == CHUNK_DESTINATION || type == CHUNK_SOURCE) {
            Address &address = type == CHUNK_DESTINATION ? out->destination : out->source;
            bool &seen = type == CHUNK_DESTINATION ? have_destination : have_source;
            // Each address chunk may appear only once and needs a body of at least 12 bytes; its
            // first 8 bytes are the address and the next two the binding.
            if (seen || body_len < 12 || aud_reader_bytes(&chunk, address.bytes, 8) != AUD_SUCCESS ||
                aud_reader_be16(&chunk, &address.binding) != AUD_SUCCESS)
                return AUD_ERR_INVALIDDATA;
            seen = true;
            continue;
        }
        Chunk op;
        op.opcode = type;
        // The chunk points into data rather than copying it, so out is only usable while data
        // lives; data + at is the chunk header, which params() counts from.
        op.data = data + at;
        op.size = chunk_len;
        op.body_len = body_len;
        op.params_len = params_len;
        if (body_len < 4 || aud_reader_be16(&chunk, &op.request_id) != AUD_SUCCESS ||
            aud_reader_be16(&chunk, &op.status) != AUD_SUCCESS)
            return AUD_ERR_INVALIDDATA;
        out->operations.push_back(op);
    }
    // A message needs both addresses and at least one operation; the chunks may come in any order.
    if (!have_destination || !have_source || out->operations.empty())
        return AUD_ERR_INVALIDDATA;
    return AUD_SUCCESS;
}

// Writes the 8-byte header, a destination chunk and a source chunk of 20 bytes each, then one
// operation chunk, and the total length at offset 0 last.
Bytes tunnel_message(uint8_t cls, const Address &destination, const Address &source, uint16_t opcode,
                     uint16_t request_id, uint16_t status, const Bytes &body, const uint8_t *params,
                     size_t params_len)
{
    Encoder e(8);
    e.be16(2, 1).be16(4, 0x1000).u8(6, cls).u8(7, 0);
    size_t at = 8;
    for (const auto &[type, address] : {std::pair{CHUNK_DESTINATION, &destination}, std::pair{CHUNK_SOURCE, &source}}) {
        // Address chunk: length 20, type, body 12 and no params, then the address, the binding and
        // two zero bytes.
        e.be16(at, 20).be16(at + 2, type).be16(at + 4, 12).be16(at + 6, 0);
        e.bytes(at + 8, address->bytes, 8).be16(at + 16, address->binding).be16(at + 18, 0);
        at += 20;
    }
    // body_len counts the request id and status plus the padded body; params_len is stored
    // unpadded but padded inside chunk_len, which matches parse_tunnel's check. A 6-byte body with
    // 3 param bytes gives body_len 12, chunk_len 24 and a total of 72.
    const size_t body_len = 4 + pad4(body.size());
    const size_t chunk_len = 8 + body_len + pad4(params_len);
    e.be16(at, static_cast<uint16_t>(chunk_len)).be16(at + 2, opcode);
    e.be16(at + 4, static_cast<uint16_t>(body_len)).be16(at + 6, static_cast<uint16_t>(params_len));
    e.be16(at + 8, request_id).be16(at + 10, status);
    if (!body.empty())
        e.bytes(at + 12, body.data(), body.size());
    if (params_len)
        e.bytes(at + 8 + body_len, params, params_len);
    // Zero-fills the params padding up to the chunk end.
    e.resize(at + chunk_len);
    e.be16(0, static_cast<uint16_t>(at + chunk_len));
    return e.take();
}

// Lays out a 48-byte header and one 12-byte entry per service, then the strings and TXT data at a
// 4-aligned cursor in the order they are written.
Bytes device_record(const DeviceRecord &rec)
{
    constexpr size_t TABLE = 48;
    const std::vector<Service> &services = rec.services;
    Encoder e(TABLE + 12 * services.size());
    size_t cursor = TABLE + 12 * services.size();
    // Writes n bytes, plus a NUL when terminate is set, at the cursor, pads to 4 and returns their
    // 16-bit offset.
    auto put = [&](const void *p, size_t n, bool terminate) {
        const size_t at = cursor;
        e.bytes(at, p, n);
        if (terminate)
            e.u8(at + n, 0);
        cursor = pad4(at + n + (terminate ? 1 : 0));
        e.resize(cursor);
        return static_cast<uint16_t>(at);
    };
    // Text is cut to 255 bytes before its NUL.
    auto put_text = [&](const std::string &s) { return put(s.data(), std::min<size_t>(s.size(), 255), true); };
    // Header: bit 0 marks gone and bit 1 a friendly name, whose offset is 0 when absent. Name and
    // host offsets sit at 4 and 8, the ids at 12, 20 and 28, IPv4 at 36, and the service count and
    // table offset at 44 and 46.
    e.be16(2, static_cast<uint16_t>((rec.gone ? 1 : 0) | (rec.friendly_name.empty() ? 0 : 2)));
    e.be16(4, put_text(rec.name));
    e.be16(6, rec.friendly_name.empty() ? 0 : put_text(rec.friendly_name));
    e.be16(8, put_text(rec.host));
    e.be16(10, 1);
    e.bytes(12, rec.device_id, 8).bytes(20, rec.model_id, 8).bytes(28, rec.domain_address, 8);
    e.be32(36, rec.ipv4).be32(40, 0);
    e.be16(44, static_cast<uint16_t>(services.size())).be16(46, TABLE);
    for (size_t i = 0; i < services.size(); ++i) {
        const size_t at = TABLE + 12 * i;
        // Service entry: valid flag, port, type offset, TXT offset (0 when empty) and TXT length,
        // which is needed because the TXT data carries no NUL.
        e.be16(at, services[i].valid ? 1 : 0).be16(at + 2, services[i].port);
        e.be16(at + 4, put_text(services[i].type));
        e.be16(at + 6, services[i].txt.empty() ? 0 : put(services[i].txt.data(), services[i].txt.size(), false));
        e.be16(at + 8, static_cast<uint16_t>(services[i].txt.size())).be16(at + 10, 0);
    }
    e.resize(cursor);
    e.be16(0, static_cast<uint16_t>(cursor));
    return e.take();
}

// DNS TXT form: each entry is a length byte followed by "key=value", cut to 255 bytes so the
// length fits that byte; "k" and "v" give 03 'k' '=' 'v'. An empty entry list gives empty rdata.
Bytes txt_rdata(const std::vector<std::pair<std::string, std::string>> &entries)
{
    Bytes out;
    for (const auto &[k, v] : entries) {
        std::string entry = k + "=" + v;
        if (entry.size() > 255)
            entry.resize(255);
        out.push_back(static_cast<uint8_t>(entry.size()));
        out.insert(out.end(), entry.begin(), entry.end());
    }
    return out;
}

} // namespace osim::ddm
