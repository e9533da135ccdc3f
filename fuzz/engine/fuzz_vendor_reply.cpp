// Vendor payloads from a rack, routed against a table holding that rack.
#include "engine/engine_internal.h"
#include "engine/vendor_commands.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const uint8_t kRack[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    device_table_reset();
    DeviceSlot *slot = device_slot(0);
    std::strcpy(slot->name, "rack");
    std::memcpy(slot->device_id, kRack, 8);
    slot->active = 1;
    vendor_reply_handle(size > 1 ? data[1] : 0, kRack, data, size);
    return 0;
}
