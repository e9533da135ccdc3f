// The engine's 32-slot device table and the device-list report.
#include "engine/engine_internal.h"
#include "engine/engine_log.h"

#include <cstring>

namespace {

DeviceSlot g_slots[kDeviceSlots];
int g_opened = 0;
bool g_first_response_check = true;

bool in_use(const DeviceSlot &slot) { return slot.active || slot.pending; }

void clear_slot(DeviceSlot &slot)
{
    std::memset(static_cast<void *>(&slot), 0, sizeof slot);
    slot.response_timer.stop();
}

// Opens a slot for a browsed device. Until the device browse exists no device
// is ever browsed, so the look-up fails the way it does for a vanished device.
void open_device(const char *name)
{
    if (device_find(name))
        device_close(name);
    engine_mark_device_list_dirty();
    engine_log_stdout("Cannot find device\r\n");
}

}  // namespace

void device_close(const char *name)
{
    if (DeviceRemovedCallback cb = engine_callbacks().device_removed.load())
        cb(name);
    DeviceSlot *slot = device_find_or_open(name);
    if (!slot)
        return;
    engine_unsubscribe(name);
    slot->active = 0;
    slot->pending = 0;
    slot->slot_index = 0;
    slot->name[0] = '\0';
    slot->firmware_update = 0;
    --g_opened;
}

void device_table_reset()
{
    for (DeviceSlot &slot : g_slots)
        clear_slot(slot);
    g_opened = 0;
    g_first_response_check = true;
}

DeviceSlot *device_slot(int index)
{
    return index >= 0 && index < kDeviceSlots ? &g_slots[index] : nullptr;
}

DeviceSlot *device_find(const char *name)
{
    if (!name)
        return nullptr;
    for (DeviceSlot &slot : g_slots)
        if (in_use(slot) && std::strncmp(slot.name, name, kNameField - 1) == 0)
            return &slot;
    return nullptr;
}

DeviceSlot *device_find_active_by_id(const uint8_t id[8])
{
    for (DeviceSlot &slot : g_slots)
        if (slot.active && std::memcmp(slot.device_id, id, 8) == 0)
            return &slot;
    return nullptr;
}

DeviceSlot *device_find_or_open(const char *name)
{
    if (DeviceSlot *slot = device_find(name))
        return slot;
    open_device(name);
    return device_find(name);
}

void device_close_all()
{
    for (DeviceSlot &slot : g_slots)
        if (in_use(slot)) {
            char name[kNameField];
            std::memcpy(name, slot.name, sizeof name);
            device_close(name);
        }
    for (DeviceSlot &slot : g_slots)
        clear_slot(slot);
    g_opened = 0;
    engine_mark_device_list_dirty();
}

void device_report_list()
{
    // The report lists browsed devices; with nothing browsed it is empty, and
    // an empty report still goes out so the window drops every rack.
    if (DeviceListCallback cb = engine_callbacks().device_list.load())
        cb(nullptr);
}

void device_poll() {}

void device_response_check()
{
    if (g_first_response_check) {
        g_first_response_check = false;
        engine_log_stdout("No response on local context\r\n");
        engine_mark_device_list_dirty();
    }
    for (DeviceSlot &slot : g_slots) {
        if (!slot.active || slot.response_timer.stopped())
            continue;
        if (slot.response_timer.read() > 2000000) {
            char name[kNameField];
            std::memcpy(name, slot.name, sizeof name);
            engine_log_stdout("No response: %s\r\n", name);
            slot.response_timer.stop();
            device_close(name);
        }
    }
}

void device_health_check()
{
    for (DeviceSlot &slot : g_slots) {
        if (!in_use(slot))
            continue;
        // A slot that never reaches the active routing state is given up after
        // six checks; the routing client brings the states.
        if (!slot.active && ++slot.ping_misses > 5) {
            char name[kNameField];
            std::memcpy(name, slot.name, sizeof name);
            device_close(name);
        }
    }
}

void device_diagnostic_dump()
{
    for (int i = 0; i < kDeviceSlots; ++i)
        if (!in_use(g_slots[i]))
            (void)printf("Device at index %d is NULL\n", i);
    (void)fflush(stdout);
}
