// Every received multicast DNS datagram goes through this parser. Messages
// that parse are built back into a query, their records as known answers
// spread over continuation packets with names compressed; every packet must
// parse again and give back the same questions and records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "netaudio/browse/mdns_message.h"

namespace {

bool same_record(const mdns_record_t &a, const mdns_record_t &b)
{
    if (!mdns_name_equal(a.name, b.name) || a.type != b.type || a.rclass != b.rclass || a.ttl != b.ttl)
        return false;
    if (a.type == MDNS_TYPE_PTR || a.type == MDNS_TYPE_SRV)
        return mdns_name_equal(a.target, b.target) && a.srv_port == b.srv_port;
    return a.rdata == b.rdata;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    mdns_message_t msg;
    if (mdns_message_parse(data, size, &msg) != AUD_SUCCESS)
        return 0;
    if (msg.sections.size() != msg.records.size())
        abort();
    std::vector<const mdns_record_t *> known;
    for (const mdns_record_t &rec : msg.records) {
        (void)rec.name.text();
        (void)rec.name.key();
        (void)rec.target.text();
        known.push_back(&rec);
    }
    if (msg.questions.empty() && known.empty())
        return 0;
    static uint8_t buf[1400];
    size_t next = 0;
    bool first = true;
    while (first || next < known.size()) {
        size_t len = 0;
        size_t written = 0;
        static const std::vector<mdns_question_t> none;
        if (mdns_query_build(msg.id, first ? msg.questions : none, known, buf, sizeof buf, &len,
                             &written, next) != AUD_SUCCESS) {
            if (first && msg.questions.empty())
                abort();
            return 0; // questions alone larger than a packet
        }
        mdns_message_t again;
        if (len > sizeof buf || mdns_message_parse(buf, len, &again) != AUD_SUCCESS)
            abort();
        if (again.records.size() != written ||
            ((again.flags & MDNS_FLAG_TC) != 0) != (next + written < known.size()))
            abort();
        if (first) {
            if (again.questions.size() != msg.questions.size())
                abort();
            for (size_t i = 0; i < msg.questions.size(); ++i)
                if (!mdns_name_equal(again.questions[i].name, msg.questions[i].name))
                    abort();
        }
        for (size_t i = 0; i < written; ++i)
            if (!same_record(again.records[i], *known[next + i]))
                abort();
        if (written == 0)
            ++next; // a record larger than any packet
        next += written;
        first = false;
    }
    return 0;
}
