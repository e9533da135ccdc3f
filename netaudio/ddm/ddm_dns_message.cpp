/*
 * Builds DNS query datagrams and parses replies and SRV record data. A query is a
 * recursion-desired header and one question whose dotted name, backslash escapes allowed, becomes
 * length-prefixed labels. A reply is read header first, then each question name and each answer,
 * authority and additional record, following compression pointers and decoding SRV data. Names
 * come out as dotted text ending in "." with dots, backslashes and unprintable bytes escaped, a
 * form name_to_wire reads back, so ddm_dns_name_equal can compare names on their wire forms.
 */
#include "netaudio/ddm/ddm_dns_message.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "netaudio/platform/aud_bytes.h"

namespace {

// A length byte with both top bits set starts a two-byte compression pointer.
constexpr uint8_t POINTER_BITS = 0xC0;

// Escapes so name_to_wire gets the same bytes back: '.' and '\' take a backslash, other bytes
// outside printable ASCII become \DDD, e.g. 0x20 gives "\032".
void append_label_text(std::string *text, const uint8_t *label, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        const uint8_t c = label[i];
        if (c == '.' || c == '\\') {
            text->push_back('\\');
            text->push_back(static_cast<char>(c));
        } else if (c < 0x21 || c > 0x7e) {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\%03u", c);
            text->append(esc);
        } else {
            text->push_back(static_cast<char>(c));
        }
    }
    text->push_back('.');
}

// Reads a possibly compressed name at r (whose first byte lies at r_base in
// the message). Every pointer must point below the previous one, and the
// first below the name itself, so the walk always ends; the wire form may
// not exceed 255 bytes.
aud_error_t read_name(const aud_reader_t &whole, aud_reader_t *r, size_t r_base, std::string *text)
{
    text->clear();
    aud_reader_t jump{};
    aud_reader_t *in = r;
    // The first pointer must go back from the name's own offset and each later one further back: a
    // name at 40 may point to 12, and a pointer found there must point below 12.
    size_t lowest = r_base + aud_reader_position(r);
    // Counts the length bytes and labels actually read, pointers excluded: "a.b." is 2 + 2 + 1 = 5
    // bytes.
    size_t wire = 0;
    for (;;) {
        uint8_t len = 0;
        if (aud_reader_u8(in, &len) != AUD_SUCCESS)
            return AUD_ERR_INVALIDDATA;
        if ((len & POINTER_BITS) == POINTER_BITS) {
            uint8_t low = 0;
            if (aud_reader_u8(in, &low) != AUD_SUCCESS)
                return AUD_ERR_INVALIDDATA;
            // Bytes C0 0C give offset 12 from the start of the message.
            const size_t target = (static_cast<size_t>(len & 0x3F) << 8) | low;
            if (target >= lowest)
                return AUD_ERR_INVALIDDATA;
            lowest = target;
            aud_reader_t from_start = whole;
            // jump runs from target to the message end; r is not read again, so it stays just past
            // the pointer, where the caller's next field starts.
            if (aud_reader_range(&from_start, target, whole.size - target, &jump) != AUD_SUCCESS)
                return AUD_ERR_INVALIDDATA;
            in = &jump;
            continue;
        }
        if (len & POINTER_BITS) // the extended label types were never deployed
            return AUD_ERR_INVALIDDATA;
        wire += 1u + len;
        if (wire > DDM_DNS_MAX_NAME_WIRE)
            return AUD_ERR_INVALIDDATA;
        if (len == 0)
            break;
        const uint8_t *label = nullptr;
        if (aud_reader_view(in, len, &label) != AUD_SUCCESS)
            return AUD_ERR_INVALIDDATA;
        append_label_text(text, label, len);
    }
    if (text->empty())
        text->push_back('.');
    return AUD_SUCCESS;
}

// rdata_base is the rdata's offset within whole, so pointers in the target are checked against
// their true position; the rdata must end exactly at the name.
aud_error_t read_srv(const aud_reader_t &whole, aud_reader_t *rdata, size_t rdata_base, ddm_dns_srv_t *out)
{
    if (aud_reader_be16(rdata, &out->priority) != AUD_SUCCESS ||
        aud_reader_be16(rdata, &out->weight) != AUD_SUCCESS ||
        aud_reader_be16(rdata, &out->port) != AUD_SUCCESS)
        return AUD_ERR_INVALIDDATA;
    if (read_name(whole, rdata, rdata_base, &out->target) != AUD_SUCCESS)
        return AUD_ERR_INVALIDDATA;
    return aud_reader_expect_end(rdata);
}

// Text name to uncompressed wire form.
aud_error_t name_to_wire(const char *name, uint8_t *wire, size_t size, size_t *length)
{
    size_t out = 0;
    const char *p = name;
    if (p[0] == '.' && p[1] == '\0')
        p++; // the root
    while (*p) {
        uint8_t label[DDM_DNS_MAX_LABEL + 1];
        size_t len = 0;
        while (*p && *p != '.') {
            unsigned c = static_cast<unsigned char>(*p++);
            // \DDD gives a decimal byte (over 255 refused), a backslash before any other character
            // takes it literally, and a trailing backslash is refused; "a\.b" is one 3-byte label.
            if (c == '\\') {
                if (p[0] >= '0' && p[0] <= '9' && p[1] >= '0' && p[1] <= '9' && p[2] >= '0' && p[2] <= '9') {
                    c = static_cast<unsigned>((p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0'));
                    if (c > 255)
                        return AUD_ERR_INVALIDPARAMETER;
                    p += 3;
                } else if (*p) {
                    c = static_cast<unsigned char>(*p++);
                } else {
                    return AUD_ERR_INVALIDPARAMETER;
                }
            }
            if (len == DDM_DNS_MAX_LABEL)
                return AUD_ERR_INVALIDPARAMETER;
            label[len++] = static_cast<uint8_t>(c);
        }
        if (len == 0)
            return AUD_ERR_INVALIDPARAMETER; // "a..b" or a leading dot
        // A final dot is optional, so "a.b" and "a.b." give the same wire form.
        if (*p == '.')
            p++;
        // Each label must fit in the space left, and the running length stays below
        // DDM_DNS_MAX_NAME_WIRE so the closing zero byte still fits under it.
        if (size - out < len + 1 || out + len + 1 > DDM_DNS_MAX_NAME_WIRE - 1)
            return AUD_ERR_INVALIDPARAMETER;
        wire[out++] = static_cast<uint8_t>(len);
        std::memcpy(wire + out, label, len);
        out += len;
    }
    if (size - out < 1)
        return AUD_ERR_INVALIDPARAMETER;
    wire[out++] = 0;
    *length = out;
    return AUD_SUCCESS;
}

uint8_t ascii_lower(uint8_t c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c - 'A' + 'a') : c;
}

} // namespace

// Writes the id, flags with only RD, one question and six zero bytes for the other counts, then
// the question; aud_writer_failed is checked once at the end, giving MSGSIZE for a short buffer.
aud_error_t ddm_dns_query_build(uint16_t id, const char *name, uint16_t type, uint16_t qclass,
                                uint8_t *buf, size_t size, size_t *length)
{
    if (!name || !buf || !length)
        return AUD_ERR_INVALIDPARAMETER;
    uint8_t wire[DDM_DNS_MAX_NAME_WIRE];
    size_t wire_len = 0;
    const aud_error_t err = name_to_wire(name, wire, sizeof wire, &wire_len);
    if (err != AUD_SUCCESS)
        return err;
    aud_writer_t w = aud_writer_make(buf, size);
    (void)aud_writer_be16(&w, id);
    (void)aud_writer_be16(&w, DDM_DNS_FLAG_RD);
    (void)aud_writer_be16(&w, 1); // one question
    (void)aud_writer_zeros(&w, 6);
    (void)aud_writer_bytes(&w, wire, wire_len);
    (void)aud_writer_be16(&w, type);
    (void)aud_writer_be16(&w, qclass);
    if (aud_writer_failed(&w))
        return AUD_ERR_MSGSIZE;
    *length = aud_writer_position(&w);
    return AUD_SUCCESS;
}

// out is written only when all twelve bytes were read.
aud_error_t ddm_dns_header_parse(const uint8_t *data, size_t size, ddm_dns_header_t *out)
{
    if (!out || (!data && size))
        return AUD_ERR_INVALIDPARAMETER;
    aud_reader_t r = aud_reader_make(data, size);
    ddm_dns_header_t h;
    (void)aud_reader_be16(&r, &h.id);
    (void)aud_reader_be16(&r, &h.flags);
    (void)aud_reader_be16(&r, &h.qdcount);
    (void)aud_reader_be16(&r, &h.ancount);
    (void)aud_reader_be16(&r, &h.nscount);
    (void)aud_reader_be16(&r, &h.arcount);
    if (aud_reader_failed(&r))
        return AUD_ERR_INVALIDDATA;
    *out = h;
    return AUD_SUCCESS;
}

// Records keep section 0, 1 or 2 for the answer, authority and additional counts in that order;
// names are read with base 0 since r spans the whole message, and out is written only after
// everything parsed.
aud_error_t ddm_dns_reply_parse(const uint8_t *data, size_t size, ddm_dns_reply_t *out)
{
    if (!out || (!data && size))
        return AUD_ERR_INVALIDPARAMETER;
    try {
        ddm_dns_reply_t reply;
        const aud_reader_t whole = aud_reader_make(data, size);
        aud_reader_t r = whole;
        if (ddm_dns_header_parse(data, size, &reply.header) != AUD_SUCCESS)
            return AUD_ERR_INVALIDDATA;
        (void)aud_reader_skip(&r, DDM_DNS_HEADER_SIZE);
        for (unsigned i = 0; i < reply.header.qdcount; ++i) {
            std::string name;
            uint16_t type = 0, qclass = 0;
            if (read_name(whole, &r, 0, &name) != AUD_SUCCESS || aud_reader_be16(&r, &type) != AUD_SUCCESS ||
                aud_reader_be16(&r, &qclass) != AUD_SUCCESS)
                return AUD_ERR_INVALIDDATA;
            reply.question_names.push_back(std::move(name));
        }
        const unsigned counts[3] = {reply.header.ancount, reply.header.nscount, reply.header.arcount};
        for (int section = 0; section < 3; ++section) {
            for (unsigned i = 0; i < counts[section]; ++i) {
                ddm_dns_record_t rec;
                rec.section = static_cast<ddm_dns_section_t>(section);
                uint16_t rdlength = 0;
                if (read_name(whole, &r, 0, &rec.name) != AUD_SUCCESS || aud_reader_be16(&r, &rec.type) != AUD_SUCCESS ||
                    aud_reader_be16(&r, &rec.rclass) != AUD_SUCCESS || aud_reader_be32(&r, &rec.ttl) != AUD_SUCCESS ||
                    aud_reader_be16(&r, &rdlength) != AUD_SUCCESS)
                    return AUD_ERR_INVALIDDATA;
                const size_t rdata_base = aud_reader_position(&r);
                aud_reader_t rdata{};
                // rdata is bounded by rdlength, so SRV parsing cannot run into the next record;
                // other types are skipped unread.
                if (aud_reader_sub(&r, rdlength, &rdata) != AUD_SUCCESS)
                    return AUD_ERR_INVALIDDATA;
                if (rec.type == DDM_DNS_TYPE_SRV) {
                    if (read_srv(whole, &rdata, rdata_base, &rec.srv) != AUD_SUCCESS)
                        return AUD_ERR_INVALIDDATA;
                    rec.has_srv = true;
                }
                reply.records.push_back(std::move(rec));
            }
        }
        *out = std::move(reply);
        return AUD_SUCCESS;
    } catch (const std::bad_alloc &) {
        return AUD_ERR_NOMEMORY;
    }
}

// For rdata on its own, as DNS-SD gives it: the rdata is the whole message, so a compression
// pointer can only point back inside it.
aud_error_t ddm_dns_srv_parse(const uint8_t *rdata, size_t size, ddm_dns_srv_t *out)
{
    if (!out || (!rdata && size))
        return AUD_ERR_INVALIDPARAMETER;
    try {
        const aud_reader_t whole = aud_reader_make(rdata, size);
        aud_reader_t r = whole;
        ddm_dns_srv_t srv;
        if (read_srv(whole, &r, 0, &srv) != AUD_SUCCESS)
            return AUD_ERR_INVALIDDATA;
        *out = std::move(srv);
        return AUD_SUCCESS;
    } catch (const std::bad_alloc &) {
        return AUD_ERR_NOMEMORY;
    }
}

// Compares wire forms with ASCII case folded, so "Foo.local" equals "foo.local."; an empty or
// unconvertible name equals nothing, not even itself.
bool ddm_dns_name_equal(const std::string &a, const std::string &b)
{
    uint8_t wa[DDM_DNS_MAX_NAME_WIRE], wb[DDM_DNS_MAX_NAME_WIRE];
    size_t la = 0, lb = 0;
    if (a.empty() || b.empty() || name_to_wire(a.c_str(), wa, sizeof wa, &la) != AUD_SUCCESS ||
        name_to_wire(b.c_str(), wb, sizeof wb, &lb) != AUD_SUCCESS || la != lb)
        return false;
    // Length bytes are below 64 and so unchanged by lower-casing.
    for (size_t i = 0; i < la; ++i)
        if (ascii_lower(wa[i]) != ascii_lower(wb[i]))
            return false;
    return true;
}
