// TXT records arrive with every resolve: the ConMon record, the other device
// types' records and the DNS-SD key lookups must read only what is there.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "netaudio/browse/db_txt.h"
#include "netaudio/browse/dns_sd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0xFFFF)
        return 0;
    db_conmon_txt_t conmon;
    db_media_txt_t media;
    db_channel_txt_t channel;
    db_ident_txt_t ident;
    (void)db_conmon_txt_parse(data, size, &conmon);
    (void)db_media_txt_parse(data, size, &media);
    (void)db_channel_txt_parse(data, size, &channel);
    (void)db_ident_txt_parse(data, size, "safe", &ident);
    (void)db_ident_txt_parse(data, size, nullptr, &ident);
    if (channel.encoding_count > 8 || media.router_info[255] != '\0')
        abort();
    const uint16_t len = static_cast<uint16_t>(size);
    static const char *const keys[] = {"id", "model", "safe", "arcp_vers", "router_vers", "x"};
    for (const char *key : keys) {
        uint8_t vlen = 0;
        const void *v = TXTRecordGetValuePtr(len, data, key, &vlen);
        int has = TXTRecordContainsKey(len, data, key);
        if (v && !has)
            abort();
        if (v) {
            const auto *p = static_cast<const uint8_t *>(v);
            volatile uint8_t sink = 0;
            for (uint8_t i = 0; i < vlen; ++i)
                sink = sink + p[i]; // stays inside the record under ASan
            (void)sink;
        }
    }
    return 0;
}
