// Every received local-protocol datagram goes through the validator and then
// one decoder; each decoder is also fed unvalidated bytes, since they are
// written to stand on their own.
#include <cstddef>
#include <cstdint>

#include "netaudio/conmon/conmon_local_proto.h"

// Reading every body byte lets the sanitizer see reads past the buffer.
uint8_t fuzz_sink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    (void)cl_validate(data, size);

    cl_connect_response_t cr;
    (void)cl_decode_connect_response(data, size, &cr);
    conmon_networks_t nets;
    (void)cl_decode_networks_changed(data, size, &nets);
    char name[CONMON_NAME_SIZE];
    (void)cl_decode_device_name(data, size, name);
    char dns[CONMON_DNS_NAME_SIZE];
    (void)cl_decode_dns_domain_name(data, size, dns);

    cl_channel_message_t cm;
    if (cl_decode_channel_message(data, size, &cm) == AUD_SUCCESS)
        for (uint16_t i = 0; i < cm.body_len; i++)
            fuzz_sink ^= cm.body[i];
    if (cl_decode_named_channel_message(data, size, &cm) == AUD_SUCCESS)
        for (uint16_t i = 0; i < cm.body_len; i++)
            fuzz_sink ^= cm.body[i];

    uint16_t count = 0;
    bool full = false;
    if (cl_decode_subscription_list(data, size, &count, &full) == AUD_SUCCESS) {
        conmon_subscription_entry_t e;
        // One past the count checks the index refusal too.
        for (uint32_t i = 0; i <= count && i < 200; i++)
            (void)cl_decode_subscription_record(data, size, static_cast<uint16_t>(i), &e);
    }
    return 0;
}
