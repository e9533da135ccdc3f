/*
 * Parses received multicast DNS messages and builds queries. read_name follows compression
 * pointers through a cursor that knows its message offset. read_record decodes the fixed fields
 * and, for A, PTR and SRV, rebuilds the record data with names uncompressed, so equal records from
 * different messages hold equal bytes. mdns_message_parse reads the header, the questions, then
 * the three record sections in order, tagging each record with its section. mdns_query_build
 * writes the questions, then known answers one by one through name_writer_t, dropping and
 * forgetting a record that overflows and setting the truncation flag when some are left.
 */
#include "netaudio/browse/mdns_message.h"

#include <cassert>
#include <map>

#include "netaudio/platform/aud_bytes.h"

namespace {

// Only ASCII letters are folded, so names compare the way DNS compares them and other bytes must
// match exactly.
char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// A reader with the message offset its data starts at, so that compression
// pointers (message offsets) can be checked against where they stand.
struct cursor_t {
    aud_reader_t r;
    // Message offset of the reader's first byte; sub-readers for record data or pointer targets
    // start further into the message, and this keeps their offsets comparable with pointer values.
    size_t base;
    size_t offset() const { return base + aud_reader_position(&r); }
};

// Reads a possibly compressed name. Every pointer must point before the
// previous jump target (or before itself for the first), so a chain of
// pointers always ends; the 255-byte wire limit bounds the labels.
aud_error_t read_name(const aud_reader_t &whole, cursor_t &c, mdns_name_t *out)
{
    out->labels.clear();
    cursor_t cur = c;
    bool jumped = false;
    // Each pointer must go strictly below both this limit and its own position, so offsets
    // strictly decrease and any chain of pointers ends: a name at 40 pointing to 12 may only point
    // on below 12.
    size_t limit = cur.offset();
    // Starts at 1 for the closing zero byte; labels "_x" and "local" bring it to 1 + 3 + 6 = 10.
    size_t wire = 1;
    for (;;) {
        uint8_t len = 0;
        size_t label_offset = cur.offset();
        if (aud_reader_u8(&cur.r, &len) != AUD_SUCCESS)
            return AUD_ERR_INVALIDDATA;
        if ((len & 0xC0) == 0xC0) {
            uint8_t low = 0;
            if (aud_reader_u8(&cur.r, &low) != AUD_SUCCESS)
                return AUD_ERR_INVALIDDATA;
            // The low 14 bits form the offset: the bytes C0 0C give 12.
            size_t target = (static_cast<size_t>(len & 0x3F) << 8) | low;
            if (target >= limit || target >= label_offset)
                return AUD_ERR_INVALIDDATA;
            // The caller's cursor resumes right after the first pointer's two bytes, not after the
            // labels it leads to; later jumps leave it alone.
            if (!jumped) {
                c = cur;
                jumped = true;
            }
            limit = target;
            aud_reader_t copy = whole;
            aud_reader_t sub{};
            // whole stands at offset 0, so its remaining count is the message size and the
            // subrange runs from the target to the end of the message.
            if (aud_reader_range(&copy, target, aud_reader_remaining(&whole) - target, &sub) !=
                AUD_SUCCESS)
                return AUD_ERR_INVALIDDATA;
            cur = cursor_t{sub, target};
            continue;
        }
        // Top bits 01 or 10 are refused outright.
        if (len & 0xC0)
            return AUD_ERR_INVALIDDATA; // extended label types are not used
        if (len == 0)
            break;
        wire += 1u + len;
        if (wire > MDNS_MAX_NAME_WIRE)
            return AUD_ERR_INVALIDDATA;
        std::string label(len, '\0');
        if (aud_reader_bytes(&cur.r, label.data(), len) != AUD_SUCCESS)
            return AUD_ERR_INVALIDDATA;
        out->labels.push_back(std::move(label));
    }
    // Without a jump the caller continues after the closing zero byte.
    if (!jumped)
        c = cur;
    return AUD_SUCCESS;
}

void append_name_wire(std::vector<uint8_t> &out, const mdns_name_t &name)
{
    for (const std::string &label : name.labels) {
        out.push_back(static_cast<uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
    }
    out.push_back(0);
}

aud_error_t read_record(const aud_reader_t &whole, cursor_t &c, mdns_record_t *rec)
{
    if (read_name(whole, c, &rec->name) != AUD_SUCCESS)
        return AUD_ERR_INVALIDDATA;
    uint16_t type = 0, rclass = 0, rdlen = 0;
    uint32_t ttl = 0;
    // The four reads are not checked one by one; the reader's failed state is tested once after
    // them.
    aud_reader_be16(&c.r, &type);
    aud_reader_be16(&c.r, &rclass);
    aud_reader_be32(&c.r, &ttl);
    aud_reader_be16(&c.r, &rdlen);
    if (aud_reader_failed(&c.r))
        return AUD_ERR_INVALIDDATA;
    rec->type = type;
    // The class's top bit is split off: 0x8001 gives class 1 with cache_flush set.
    rec->rclass = rclass & MDNS_CLASS_MASK;
    rec->cache_flush = (rclass & MDNS_CLASS_TOP_BIT) != 0;
    rec->ttl = ttl;
    // Based at the record data's own message offset, so pointers inside PTR or SRV data are
    // bounded by where that data stands.
    cursor_t rd{{}, c.offset()};
    if (aud_reader_sub(&c.r, rdlen, &rd.r) != AUD_SUCCESS)
        return AUD_ERR_INVALIDDATA;
    rec->rdata.clear();
    switch (type) {
    case MDNS_TYPE_A: {
        uint32_t addr = 0;
        if (aud_reader_be32(&rd.r, &addr) != AUD_SUCCESS)
            return AUD_ERR_INVALIDDATA;
        rec->a_address = addr;
        // Rebuilt big-endian from the host-order value, matching the wire bytes.
        rec->rdata = {static_cast<uint8_t>(addr >> 24), static_cast<uint8_t>(addr >> 16),
                      static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr)};
        break;
    }
    case MDNS_TYPE_PTR:
        if (read_name(whole, rd, &rec->target) != AUD_SUCCESS)
            return AUD_ERR_INVALIDDATA;
        // The target may have been compressed on the wire; rdata gets it uncompressed in its
        // original case.
        append_name_wire(rec->rdata, rec->target);
        break;
    case MDNS_TYPE_SRV: {
        aud_reader_be16(&rd.r, &rec->srv_priority);
        aud_reader_be16(&rd.r, &rec->srv_weight);
        aud_reader_be16(&rd.r, &rec->srv_port);
        if (aud_reader_failed(&rd.r) || read_name(whole, rd, &rec->target) != AUD_SUCCESS)
            return AUD_ERR_INVALIDDATA;
        rec->rdata = {static_cast<uint8_t>(rec->srv_priority >> 8),
                      static_cast<uint8_t>(rec->srv_priority),
                      static_cast<uint8_t>(rec->srv_weight >> 8),
                      static_cast<uint8_t>(rec->srv_weight),
                      static_cast<uint8_t>(rec->srv_port >> 8),
                      static_cast<uint8_t>(rec->srv_port)};
        append_name_wire(rec->rdata, rec->target);
        break;
    }
    default: {
        // TXT and all other types keep their raw bytes; a zero length leaves rdata empty and skips
        // the read.
        rec->rdata.resize(rdlen);
        if (rdlen && aud_reader_bytes(&rd.r, rec->rdata.data(), rdlen) != AUD_SUCCESS)
            return AUD_ERR_INVALIDDATA;
        break;
    }
    }
    // The declared length must be exactly what the data used.
    return aud_reader_expect_end(&rd.r) == AUD_SUCCESS ? AUD_SUCCESS : AUD_ERR_INVALIDDATA;
}

// Writes names with compression: a suffix written before (at an offset a
// pointer can hold) is replaced by a pointer to it. A record that does not
// fit is undone with forget_from.
class name_writer_t {
public:
    // For each suffix of the name, from the whole name down to its last label, an earlier copy is
    // replaced by a two-byte pointer, which also ends the name, so no closing zero follows it.
    // Writing "b._x.local" after "a._x.local" gives the label "b" and then a pointer to
    // "_x.local".
    void write(aud_writer_t *w, const mdns_name_t &name)
    {
        for (size_t i = 0; i < name.labels.size(); ++i) {
            std::string suffix = suffix_key(name, i);
            auto it = offsets_.find(suffix);
            if (it != offsets_.end()) {
                aud_writer_be16(w, static_cast<uint16_t>(0xC000 | it->second));
                return;
            }
            size_t at = aud_writer_position(w);
            // Only offsets below 0x4000 fit the 14 bits of a pointer; each new key is listed so
            // forget_from can undo it.
            if (at < 0x4000 && offsets_.emplace(suffix, static_cast<uint16_t>(at)).second)
                added_.push_back(std::move(suffix));
            const std::string &label = name.labels[i];
            aud_writer_u8(w, static_cast<uint8_t>(label.size()));
            aud_writer_bytes(w, label.data(), label.size());
        }
        aud_writer_u8(w, 0);
    }
    // The count of suffixes learnt so far; forget_from removes later ones newest first, so no
    // pointer can aim at bytes of a record that was dropped.
    size_t mark() const { return added_.size(); }
    void forget_from(size_t mark)
    {
        while (added_.size() > mark) {
            offsets_.erase(added_.back());
            added_.pop_back();
        }
    }

private:
    // Names compare without regard to case, so the key is lower-cased.
    static std::string suffix_key(const mdns_name_t &name, size_t from)
    {
        std::string k;
        for (size_t i = from; i < name.labels.size(); ++i) {
            // The length prefix keeps "ab"+"c" apart from "a"+"bc".
            k.push_back(static_cast<char>(name.labels[i].size()));
            for (char ch : name.labels[i])
                k.push_back(ascii_lower(ch));
        }
        return k;
    }

    // Lower-cased suffix key to the message offset where that suffix starts.
    std::map<std::string, uint16_t> offsets_;
    std::vector<std::string> added_;
};

} // namespace

// Same form as the writer's suffix keys: labels {"A","b"} give the bytes 01 'a' 01 'b'.
std::string mdns_name_t::key() const
{
    std::string k;
    for (const std::string &label : labels) {
        k.push_back(static_cast<char>(label.size()));
        for (char ch : label)
            k.push_back(ascii_lower(ch));
    }
    return k;
}

// Only '.' and '\' are escaped: "My.Rack" becomes "My\.Rack".
std::string mdns_label_escape(std::string_view label)
{
    std::string out;
    for (char ch : label) {
        if (ch == '.' || ch == '\\')
            out.push_back('\\');
        out.push_back(ch);
    }
    return out;
}

std::string mdns_name_t::text() const
{
    // The root name has no labels and prints as a single ".".
    if (labels.empty())
        return std::string(1, '.');
    std::string out;
    for (const std::string &label : labels) {
        out += mdns_label_escape(label);
        out.push_back('.');
    }
    return out;
}

mdns_name_t mdns_name_t::parent() const
{
    mdns_name_t p;
    // A name of one label or none has the root as its parent.
    if (labels.size() > 1)
        p.labels.assign(labels.begin() + 1, labels.end());
    return p;
}

aud_error_t mdns_name_from_text(std::string_view text, mdns_name_t *out)
{
    if (!out)
        return AUD_ERR_INVALIDPARAMETER;
    out->labels.clear();
    std::string label;
    size_t wire = 1;
    bool escaped = false;
    // An empty label is refused, so "a..b" and a leading "." fail; the size counts unescaped
    // bytes, so "\." is one byte.
    auto finish_label = [&]() -> bool {
        if (label.empty() || label.size() > MDNS_MAX_LABEL)
            return false;
        wire += 1 + label.size();
        out->labels.push_back(label);
        label.clear();
        return true;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        char ch = text[i];
        if (escaped) {
            label.push_back(ch);
            escaped = false;
        } else if (ch == '\\') {
            escaped = true;
        } else if (ch == '.') {
            if (!finish_label())
                return AUD_ERR_INVALIDPARAMETER;
        } else {
            label.push_back(ch);
        }
    }
    // A lone backslash at the end has nothing to escape.
    if (escaped)
        return AUD_ERR_INVALIDPARAMETER;
    // A trailing "." leaves the label empty, so "local." and "local" parse the same.
    if (!label.empty() && !finish_label())
        return AUD_ERR_INVALIDPARAMETER;
    // Empty text or "." yields no labels and is refused, so the root cannot be parsed from text.
    if (out->labels.empty() || wire > MDNS_MAX_NAME_WIRE)
        return AUD_ERR_INVALIDPARAMETER;
    return AUD_SUCCESS;
}

bool mdns_name_equal(const mdns_name_t &a, const mdns_name_t &b)
{
    // Gives the same answer as comparing key() values without building them.
    if (a.labels.size() != b.labels.size())
        return false;
    for (size_t i = 0; i < a.labels.size(); ++i) {
        const std::string &x = a.labels[i];
        const std::string &y = b.labels[i];
        if (x.size() != y.size())
            return false;
        for (size_t j = 0; j < x.size(); ++j)
            if (ascii_lower(x[j]) != ascii_lower(y[j]))
                return false;
    }
    return true;
}

aud_error_t mdns_message_parse(const uint8_t *data, size_t size, mdns_message_t *out)
{
    // Null data is accepted only with size 0; the header read then fails and gives INVALIDDATA.
    if (!out || (!data && size))
        return AUD_ERR_INVALIDPARAMETER;
    *out = mdns_message_t{};
    const aud_reader_t whole = aud_reader_make(data, size);
    cursor_t c{whole, 0};
    // Question, answer, authority and additional counts, in header order.
    uint16_t counts[4] = {};
    aud_reader_be16(&c.r, &out->id);
    aud_reader_be16(&c.r, &out->flags);
    for (uint16_t &n : counts)
        aud_reader_be16(&c.r, &n);
    if (aud_reader_failed(&c.r))
        return AUD_ERR_INVALIDDATA;
    // A question takes at least 5 bytes and a record 11: counts that cannot
    // fit are refused before anything is allocated for them.
    size_t least = counts[0] * 5u + (static_cast<size_t>(counts[1]) + counts[2] + counts[3]) * 11u;
    // Two questions and three records need at least 10 + 33 = 43 bytes after the header; 16-bit
    // counts cannot overflow this sum in size_t.
    if (aud_reader_remaining(&c.r) < least)
        return AUD_ERR_INVALIDDATA;
    out->questions.reserve(counts[0]);
    for (unsigned i = 0; i < counts[0]; ++i) {
        mdns_question_t q;
        uint16_t qclass = 0;
        if (read_name(whole, c, &q.name) != AUD_SUCCESS)
            return AUD_ERR_INVALIDDATA;
        aud_reader_be16(&c.r, &q.type);
        aud_reader_be16(&c.r, &qclass);
        if (aud_reader_failed(&c.r))
            return AUD_ERR_INVALIDDATA;
        q.qclass = qclass & MDNS_CLASS_MASK;
        q.unicast_response = (qclass & MDNS_CLASS_TOP_BIT) != 0;
        out->questions.push_back(std::move(q));
    }
    size_t total = static_cast<size_t>(counts[1]) + counts[2] + counts[3];
    out->records.reserve(total);
    // s matches the mdns_section_t values, and sections grows with records, so sections[i] tags
    // records[i].
    for (int s = 0; s < 3; ++s) {
        for (unsigned i = 0; i < counts[1 + s]; ++i) {
            mdns_record_t rec;
            if (read_record(whole, c, &rec) != AUD_SUCCESS)
                return AUD_ERR_INVALIDDATA;
            out->records.push_back(std::move(rec));
            out->sections.push_back(static_cast<mdns_section_t>(s));
        }
    }
    // Bytes left after the last record make the whole message invalid.
    return aud_reader_expect_end(&c.r) == AUD_SUCCESS ? AUD_SUCCESS : AUD_ERR_INVALIDDATA;
}

aud_error_t mdns_query_build(uint16_t id, const std::vector<mdns_question_t> &questions,
                             const std::vector<const mdns_record_t *> &known_answers,
                             uint8_t *buf, size_t size, size_t *length, size_t *known_written,
                             size_t first_known)
{
    if (known_written)
        *known_written = 0;
    // A query without questions must carry at least one known answer; that is what continuation
    // packets are.
    if (!buf || !length || questions.size() > 0xFFFF || first_known > known_answers.size() ||
        (questions.empty() && first_known == known_answers.size()))
        return AUD_ERR_INVALIDPARAMETER;
    aud_writer_t w = aud_writer_make(buf, size);
    name_writer_t names;
    aud_writer_be16(&w, id);
    // Flags stay zero for a standard query; truncation is patched in below.
    aud_writer_be16(&w, 0);
    aud_writer_be16(&w, static_cast<uint16_t>(questions.size()));
    aud_writer_be16(&w, 0); // answers, filled in below
    aud_writer_be16(&w, 0);
    aud_writer_be16(&w, 0);
    for (const mdns_question_t &q : questions) {
        names.write(&w, q.name);
        aud_writer_be16(&w, q.type);
        aud_writer_be16(&w, static_cast<uint16_t>(q.qclass | (q.unicast_response ? MDNS_CLASS_TOP_BIT : 0)));
    }
    // The questions must fit whole; otherwise no known answers are tried.
    if (aud_writer_failed(&w))
        return AUD_ERR_MSGSIZE;
    uint16_t answers = 0;
    for (size_t i = first_known; i < known_answers.size(); ++i) {
        const mdns_record_t *rec = known_answers[i];
        assert(rec);
        // The record goes through a copy of the writer, and w takes the copy only when the record
        // fits, so an overflowing record is left out of the length.
        aud_writer_t attempt = w;
        size_t mark = names.mark();
        names.write(&attempt, rec->name);
        aud_writer_be16(&attempt, rec->type);
        aud_writer_be16(&attempt, rec->rclass);
        aud_writer_be32(&attempt, rec->ttl);
        size_t rdlength_at = aud_writer_position(&attempt);
        // A placeholder, patched once the compressed data's size is known.
        aud_writer_be16(&attempt, 0);
        size_t rdata_at = aud_writer_position(&attempt);
        if (rec->type == MDNS_TYPE_PTR) {
            names.write(&attempt, rec->target);
        } else if (rec->type == MDNS_TYPE_SRV) {
            aud_writer_be16(&attempt, rec->srv_priority);
            aud_writer_be16(&attempt, rec->srv_weight);
            aud_writer_be16(&attempt, rec->srv_port);
            names.write(&attempt, rec->target);
        } else {
            // Other types are written from their stored rdata bytes as they are.
            aud_writer_bytes(&attempt, rec->rdata.data(), rec->rdata.size());
        }
        // Besides buffer space, the answer count and the data length must each stay within 16
        // bits.
        bool fits = !aud_writer_failed(&attempt) && answers < 0xFFFF &&
                    aud_writer_position(&attempt) - rdata_at <= 0xFFFF;
        if (!fits) {
            names.forget_from(mark);
            // Stops at the first record that fails and tries no later ones, so the written answers
            // are a run from first_known and the caller knows where to continue.
            break;
        }
        size_t rdlength = aud_writer_position(&attempt) - rdata_at;
        aud_writer_be16_at(&attempt, rdlength_at, static_cast<uint16_t>(rdlength));
        w = attempt;
        ++answers;
    }
    // Offset 6 is the answer count and offset 2 the flags.
    aud_writer_be16_at(&w, 6, answers);
    // With 10 known answers, first_known 4 and 3 written, 7 < 10, so the truncation flag is set.
    if (first_known + answers < known_answers.size())
        aud_writer_be16_at(&w, 2, MDNS_FLAG_TC);
    if (known_written)
        *known_written = answers;
    *length = aud_writer_position(&w);
    return AUD_SUCCESS;
}
