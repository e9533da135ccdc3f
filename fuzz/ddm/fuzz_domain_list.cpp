// Domain list payloads: parsed, then merged into a held list as a whole list
// and as a partial update.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "netaudio/ddm/ddm_domain_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::vector<ddm_domain_record_t> held;
    ddm_domain_list_update_t update;
    if (ddm_domain_list_parse(data, size, nullptr, &update) != AUD_SUCCESS)
        return 0;
    (void)ddm_domain_list_merge(held, update);
    // Keeps the held list from growing without end across inputs.
    if (held.size() > 4096)
        held.clear();
    return 0;
}
