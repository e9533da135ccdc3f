// Received ConMon Manager datagrams: the dgcp2 header and every body decoder.
#include "netaudio/conmon/manager/cmm_dgcp2.h"
#include "netaudio/conmon/manager/cmm_records.h"

#include <cstddef>
#include <cstdint>

// The same datagram goes through the dgcp2 header parser and through each body decoder as if it
// were the whole body, header bytes included. Results are discarded, so only crashes and sanitizer
// reports count.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    dgcp2_message_t msg;
    int why = 0;
    (void)dgcp2_parse(data, size, &msg, &why);
    const cmm_body_view_t body{data, size};
    cmm_state_t state;
    (void)cmm_decode_state(body, &state);
    cmm_options_t options;
    (void)cmm_decode_options(body, &options);
    cmm_system_info_t info;
    (void)cmm_decode_system_info(body, &info);
    return 0;
}
