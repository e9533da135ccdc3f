// The engine's 32-slot device table, the device browse that feeds it, and
// the device-list report.
#include "engine/engine_internal.h"
#include "engine/engine_log.h"
#include "netaudio/browse/db_browse.h"
#include "netaudio/platform/aud_interface.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

DeviceSlot g_slots[kDeviceSlots];
int g_opened = 0;
bool g_first_response_check = true;

constexpr uint32_t kBrowseConmonDevices = 4;
constexpr uint32_t kBrowseHandleLimit = 22;
constexpr uint8_t kSupportedModels[3][8] = {{'K', 'R', 'V', 'L', 'A', 'S', 'T', 0},
                                            {'K', 'R', 'V', 'L', 'B', 'I', 'R', 0},
                                            {'K', 'R', 'V', 'L', 'C', 'E', 'D', 0}};

db_browse_t *g_browse = nullptr;
// The interfaces the browse and the routing devices use: at most two.
uint32_t g_interfaces[2] = {};
uint32_t g_interface_count = 0;
bool g_loopback_only = false;

bool supported_model(const uint8_t *model)
{
    if (!model)
        return false;
    for (const auto &id : kSupportedModels)
        if (std::memcmp(model, id, 8) == 0)
            return true;
    return false;
}

const db_browse_device_t *browsed(const char *name)
{
    if (!g_browse)
        return nullptr;
    return db_browse_tree_find_device(db_browse_get_tree(g_browse), name);
}

void on_browse_device(void *, const db_browse_event_t *event, int event_type)
{
    if (event->kind != DB_BROWSE_EVENT_KIND_DEVICE)
        return;
    const char *name = db_browse_event_name(event);
    if (!name)
        return;
    switch (event_type) {
    case DB_BROWSE_EVENT_ADDED: {
        char copy[kNameField];
        engine_copy_name(copy, name);
        device_open(copy);
        break;
    }
    case DB_BROWSE_EVENT_CHANGED:
        (void)device_find_or_open(name);
        break;
    case DB_BROWSE_EVENT_REMOVED: {
        char copy[kNameField];
        engine_copy_name(copy, name);
        engine_registration_check();
        device_close(copy);
        break;
    }
    default:
        break;
    }
    engine_mark_device_list_dirty();
}

void on_browse_changed(void *) { device_health_check(); }

// The interfaces to browse on: the machine's IPv4 interfaces that are up,
// loopback only when there is no other.
void choose_interfaces(aud_env_t *env)
{
    g_interface_count = 0;
    g_loopback_only = false;
    aud_interface_t *list = nullptr;
    size_t count = 0;
    if (aud_interface_list_with_env(env, &list, &count) != AUD_SUCCESS)
        return;
    for (size_t i = 0; i < count && g_interface_count < 2; ++i)
        if (!list[i].loopback && list[i].link_up && list[i].address.len)
            g_interfaces[g_interface_count++] = list[i].index;
    if (g_interface_count == 0)
        for (size_t i = 0; i < count; ++i)
            if (list[i].loopback) {
                g_interfaces[g_interface_count++] = list[i].index;
                g_loopback_only = true;
                break;
            }
    aud_interface_list_release(list);
}

bool in_use(const DeviceSlot &slot) { return slot.active || slot.pending; }

void clear_slot(DeviceSlot &slot)
{
    std::memset(static_cast<void *>(&slot), 0, sizeof slot);
    slot.response_timer.stop();
}

}  // namespace

void device_open(const char *name)
{
    if (device_find(name))
        device_close(name);
    engine_mark_device_list_dirty();
    const db_browse_device_t *device = browsed(name);
    if (!device) {
        engine_log_stdout("Cannot find device\r\n");
        return;
    }
    if (!db_browse_device_model(device) || !db_browse_device_instance_id(device))
        return;
    DeviceSlot *slot = nullptr;
    for (DeviceSlot &candidate : g_slots)
        if (!in_use(candidate)) {
            slot = &candidate;
            break;
        }
    if (!slot || device_find_active_by_id(db_browse_device_instance_id(device)->device_id))
        return;
    // A slot becomes pending with its routing device; the routing device set
    // is not part of this engine yet, so the device stays browsed but unopened.
}

bool device_browse_start()
{
    choose_interfaces(dapi_env_get_env(engine_dapi()));
    char text[AUD_ERROR_TEXT_SIZE];
    aud_error_t e = db_browse_create(engine_dapi(), kBrowseConmonDevices, &g_browse);
    if (e == AUD_SUCCESS)
        e = db_browse_set_handle_limit(g_browse, kBrowseHandleLimit);
    if (e == AUD_SUCCESS)
        e = db_browse_set_device_callback(g_browse, on_browse_device);
    if (e == AUD_SUCCESS)
        e = db_browse_set_changed_callback(g_browse, on_browse_changed);
    db_browse_config_t config;
    if (e == AUD_SUCCESS)
        e = db_browse_config_init(&config);
    if (e == AUD_SUCCESS) {
        config.interface_count = g_interface_count;
        for (uint32_t i = 0; i < g_interface_count; ++i)
            config.interface_indexes[i] = g_interfaces[i];
        config.accept_loopback = g_loopback_only ? 1 : 0;
        e = db_browse_start_with_config(g_browse, &config);
    }
    if (e != AUD_SUCCESS) {
        engine_log_event("Error starting the device browse: %s\n", aud_error_format(e, text));
        device_browse_release();
        return false;
    }
    return true;
}

void device_browse_release()
{
    db_browse_release(g_browse);
    g_browse = nullptr;
}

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

void device_close_slot(const DeviceSlot &slot)
{
    // Closing clears the slot's name, so close under a copy of it.
    char name[kNameField];
    std::memcpy(name, slot.name, sizeof name);
    device_close(name);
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
    // Looking a device up must not make the list look changed.
    const bool dirty = engine_device_list_dirty();
    device_open(name);
    if (!dirty)
        engine_clear_device_list_dirty();
    return device_find(name);
}

void device_close_all()
{
    for (DeviceSlot &slot : g_slots)
        if (in_use(slot))
            device_close_slot(slot);
    for (DeviceSlot &slot : g_slots)
        clear_slot(slot);
    g_opened = 0;
    engine_mark_device_list_dirty();
}

void device_report_list()
{
    std::vector<DeviceReport *> reports;
    if (g_browse) {
        const db_browse_tree_t *tree = db_browse_get_tree(g_browse);
        const unsigned count = db_browse_tree_device_count(tree);
        for (unsigned i = 0; i < count; ++i) {
            const db_browse_device_t *device = db_browse_tree_device_at(tree, i);
            const char *name = device ? db_browse_device_name(device) : nullptr;
            if (!name)
                continue;
            auto *report = static_cast<DeviceReport *>(std::calloc(1, sizeof(DeviceReport)));
            if (!report)
                break;
            report->name = strdup(name);
            if (const uint8_t *model = db_browse_device_model(device))
                std::memcpy(report->model_id, model, 8);
            report->supported = supported_model(db_browse_device_model(device));
            if (DeviceSlot *slot = device_find_or_open(name))
                report->preamps_complete = slot->preamps_complete;
            reports.push_back(report);
        }
    }
    // Byte order of the names, as the window lists them.
    std::stable_sort(reports.begin(), reports.end(), [](const DeviceReport *a, const DeviceReport *b) {
        return std::strcmp(a->name ? a->name : "", b->name ? b->name : "") < 0;
    });
    for (size_t i = 0; i + 1 < reports.size(); ++i)
        reports[i]->next = reports[i + 1];
    if (DeviceListCallback cb = engine_callbacks().device_list.load())
        cb(reports.empty() ? nullptr : reports.front());
    for (DeviceReport *report : reports) {
        free(report->name);
        for (ChannelReport &channel : report->channels)
            free(channel.name);
        free(report);
    }
}

void device_poll()
{
    if (!g_browse)
        return;
    const db_browse_tree_t *tree = db_browse_get_tree(g_browse);
    for (unsigned i = 0; i < db_browse_tree_device_count(tree); ++i) {
        const db_browse_device_t *device = db_browse_tree_device_at(tree, i);
        const char *name = device ? db_browse_device_name(device) : nullptr;
        const db_browse_instance_id_t *id = device ? db_browse_device_instance_id(device) : nullptr;
        const uint8_t *model = device ? db_browse_device_model(device) : nullptr;
        if (!name || !id || !model)
            continue;
        const bool supported = supported_model(model);
        if (DeviceSlot *slot = device_find_active_by_id(id->device_id)) {
            if (slot->preamps_wanted && !slot->preamps_complete && !slot->firmware_update && supported) {
                (void)engine_send_get_allpre(slot->name);
                (void)engine_send_get_version(slot->name);
            }
        } else if (supported) {
            char copy[kNameField];
            engine_copy_name(copy, name);
            device_open(copy);
        }
    }
}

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
            engine_log_stdout("No response: %s\r\n", slot.name);
            slot.response_timer.stop();
            device_close_slot(slot);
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
        if (!slot.active && ++slot.ping_misses > 5)
            device_close_slot(slot);
    }
}

void device_diagnostic_dump()
{
    for (int i = 0; i < kDeviceSlots; ++i)
        if (!in_use(g_slots[i]))
            (void)printf("Device at index %d is NULL\n", i);
    (void)fflush(stdout);
}
