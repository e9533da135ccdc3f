// Every received multicast DNS datagram goes through this parser. Messages
// that parse are built back into a query and must parse again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "netaudio/browse/mdns_message.h"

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
    if (msg.questions.empty())
        return 0;
    static uint8_t buf[9000];
    size_t len = 0;
    if (mdns_query_build(msg.id, msg.questions, known, buf, sizeof buf, &len) != AUD_SUCCESS)
        abort();
    mdns_message_t again;
    if (mdns_message_parse(buf, len, &again) != AUD_SUCCESS)
        abort();
    if (again.questions.size() != msg.questions.size())
        abort();
    for (size_t i = 0; i < msg.questions.size(); ++i)
        if (!mdns_name_equal(again.questions[i].name, msg.questions[i].name))
            abort();
    return 0;
}
