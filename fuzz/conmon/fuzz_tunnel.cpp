// Tunnel operation chunks from the Domain Manager: the chunk parser and the
// parsers of the two requests the manager sends.
#include <cstddef>
#include <cstdint>

#include "netaudio/conmon/conmon_message.h"
#include "netaudio/conmon/conmon_tunnel.h"

// Reading every message byte lets the sanitizer see reads past the buffer.
uint8_t fuzz_sink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    conmon_tunnel_chunk_t chunk;
    if (conmon_tunnel_parse(data, size, &chunk) != AUD_SUCCESS)
        return 0;
    uint16_t channel_type = 0;
    char sender[CONMON_NAME_SIZE];
    const uint8_t *message = nullptr;
    size_t message_len = 0;
    if (conmon_tunnel_parse_channel_message(&chunk, &channel_type, sender, &message, &message_len) == AUD_SUCCESS) {
        for (size_t i = 0; i < message_len; i++)
            fuzz_sink ^= message[i];
        conmon_message_head_t head;
        (void)conmon_message_check(message, message_len, &head);
    }
    uint16_t index = 0;
    conmon_subscription_entry_t entry;
    (void)conmon_tunnel_parse_subscription_row(&chunk, &index, &entry);
    return 0;
}
