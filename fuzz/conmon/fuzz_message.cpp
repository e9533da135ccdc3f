// ConMon head checks and accessors, and the status-body accessors over the
// same bytes taken as a body.
#include <cstddef>
#include <cstdint>

#include "netaudio/conmon/conmon_message.h"

// Reading every body byte lets the sanitizer see reads past the buffer.
uint8_t fuzz_sink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    conmon_message_head_t head;
    if (conmon_message_check(data, size, &head) == AUD_SUCCESS) {
        conmon_instance_id_t id;
        conmon_message_head_get_instance_id(&head, &id);
        char text[CONMON_INSTANCE_ID_TEXT_SIZE];
        (void)conmon_instance_id_to_text(&id, text);
        (void)conmon_message_head_get_body_size(&head);
        (void)conmon_message_head_get_seqnum(&head);
        (void)conmon_message_head_get_type(&head);
        (void)conmon_vendor_id_equal(conmon_message_head_get_vendor_id(&head), &CONMON_VENDOR_ID_KORVEL);
    }

    uint16_t v = 0, count = 0;
    (void)conmon_status_body_get_version(data, size, &v);
    (void)conmon_status_body_get_type(data, size, &v);
    (void)conmon_status_body_get_trailing_value(data, size, &v);
    if (conmon_status_body_get_record_count(data, size, &count) == AUD_SUCCESS) {
        conmon_status_record_t rec;
            // Past size / 28 records every index fails the same way; stop there.
        const uint32_t last = count < size / CONMON_STATUS_RECORD_SIZE + 1 ? count : size / CONMON_STATUS_RECORD_SIZE + 1;
        for (uint32_t i = 0; i <= last; i++)
            if (conmon_status_body_get_record(data, size, static_cast<uint16_t>(i), &rec) == AUD_SUCCESS)
                for (size_t k = 0; k < CONMON_STATUS_RECORD_SIZE; k++)
                    fuzz_sink ^= rec.bytes[k];
    }
    return 0;
}
