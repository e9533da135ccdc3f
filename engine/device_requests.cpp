// Requests that act on one device of the table: preamp settings, labels,
// names, preamp reads and the firmware version. A request for a device that is
// not in the table is dropped without a report.
#include "engine/engine_internal.h"
#include "engine/engine_log.h"

void engine_send_get_version(const char *device)
{
    engine_log_stdout("CMD_GET_VER to %s\r\n", device);
}

void engine_apply_preamp_request(const EngineRequest &request)
{
    if (!device_find(request.device_name))
        return;
}

void engine_set_channel_label_request(const EngineRequest &request)
{
    if (!device_find(request.device_name))
        return;
}

void engine_rename_device_request(const EngineRequest &request)
{
    if (!device_find(request.device_name))
        return;
}

void engine_need_preamps_request(const EngineRequest &request)
{
    DeviceSlot *slot = device_find(request.device_name);
    if (!slot || slot->preamps_complete || slot->firmware_update)
        return;
    slot->preamps_wanted = 1;
}
