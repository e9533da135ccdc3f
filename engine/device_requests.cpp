// Requests that act on one device of the table: channel labels and names.
// A request for a device that is not in the table is dropped without a report.
#include "engine/engine_internal.h"
#include "engine/engine_log.h"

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
