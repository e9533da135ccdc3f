// The engine's 32-slot device table, the device browse that feeds it, and
// the device-list report.
#include "engine/engine_internal.h"
#include "engine/engine_log.h"
#include "netaudio/browse/db_browse.h"
#include "netaudio/platform/aud_interface.h"
#include "netaudio/routing/dr_device.h"
#include "netaudio/routing/dr_devices.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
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

dr_devices_t *g_routing = nullptr;
bool g_health_check_pending = false;

// Ping ring: the routing request of each ping and the slot it belongs to.
constexpr int kPingRing = 1024;
// A version read that got no answer is asked again after this long.
constexpr uint64_t kVersionRetryUs = 5000000;
struct PingEntry {
    dr_request_id_t request;
    DeviceSlot *slot;
};
PingEntry g_pings[kPingRing];
int g_ping_index = 0;
int g_pings_outstanding = 0;

// Names already told that the table is full or that channels were left
// out, so a device poll every 2 s does not repeat the line.
std::vector<std::string> g_told_full;
// Browsed devices without a slot at the last device-list report.
int g_left_out = 0;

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

bool in_use(const DeviceSlot &slot) { return slot.active || slot.pending; }

DeviceSlot *free_slot()
{
    for (DeviceSlot &candidate : g_slots)
        if (!in_use(candidate))
            return &candidate;
    return nullptr;
}

void clear_slot(DeviceSlot &slot)
{
    std::memset(static_cast<void *>(&slot), 0, sizeof slot);
    slot.response_timer.stop();
}

bool told(const char *what, const char *name)
{
    const std::string key = std::string(what) + name;
    for (const std::string &n : g_told_full)
        if (n == key)
            return true;
    if (g_told_full.size() >= 64)
        g_told_full.erase(g_told_full.begin());
    g_told_full.push_back(key);
    return false;
}

const char *slot_display_name(const DeviceSlot &slot)
{
    const char *name = slot.routing ? dr_device_get_display_name(slot.routing) : nullptr;
    return name && *name ? name : slot.name;
}

// Releases the routing side of a slot: no more callbacks, configuration and
// device handed back.
void release_routing(DeviceSlot &slot)
{
    if (slot.routing) {
        (void)dr_device_set_changed_callback(slot.routing, nullptr);
        (void)dr_device_set_context(slot.routing, nullptr);
    }
    dr_device_config_release(slot.config);
    slot.config = nullptr;
    if (slot.routing)
        (void)dr_device_close(slot.routing);
    slot.routing = nullptr;
    slot.tx_count = slot.rx_count = 0;
    slot.tx_channels = nullptr;
    slot.rx_channels = nullptr;
}

DeviceSlot *slot_of(dr_device_t *device)
{
    auto *slot = static_cast<DeviceSlot *>(dr_device_get_context(device));
    return slot && slot->routing == device ? slot : nullptr;
}

constexpr int kQueryStep = DR_DEVICE_COMPONENT_COUNT;

// Which in-flight request of the slot this was (a component index, or
// kQueryStep), forgotten now it completed; -1 when none.
int forget_request(DeviceSlot &slot, dr_request_id_t request)
{
    if (slot.query_request == request) {
        slot.query_request = nullptr;
        return kQueryStep;
    }
    for (int i = 0; i < int(DR_DEVICE_COMPONENT_COUNT); ++i)
        if (slot.component_requests[i] == request) {
            slot.component_requests[i] = nullptr;
            return i;
        }
    return -1;
}

// A failed refresh waits before it is sent again, longer after each failure
// in a row: a rack whose replies always fail would otherwise be asked again
// at once, for as long as it is there. A component the rack does not
// support is not asked again at all.
constexpr uint64_t kFirstRetryUs = 1000000;
constexpr uint64_t kLongestRetryUs = 32000000;
// Failures in a row after which the rack is given up like a silent one.
constexpr uint8_t kGiveUpFailures = 5;

void note_result(DeviceSlot &slot, int step, aud_error_t result)
{
    if (step < 0)
        return;
    if (result == AUD_SUCCESS) {
        slot.failures[step] = 0;
        slot.retry_at_us[step] = 0;
        return;
    }
    if (result == AUD_ERR_NOTSUPPORTED) {
        slot.unsupported[step] = 1;
        return;
    }
    if (slot.failures[step] < 0xff)
        ++slot.failures[step];
    const unsigned shift = std::min<unsigned>(slot.failures[step] - 1u, 6u);
    slot.retry_at_us[step] = stopwatch_now_us() + std::min(kFirstRetryUs << shift, kLongestRetryUs);
    if (slot.failures[step] >= kGiveUpFailures)
        slot.given_up = 1;
}

// Whether the step may be sent now.
bool step_due(const DeviceSlot &slot, int step)
{
    return !slot.unsupported[step] && !slot.given_up &&
           (slot.retry_at_us[step] == 0 || stopwatch_now_us() >= slot.retry_at_us[step]);
}

// Channel names go to the window at most every 100 ms per rack; a change
// within that is reported when a refresh completes or by the next response
// check or device poll.
constexpr uint64_t kNameReportSpacingUs = 100000;

void report_channel_names(DeviceSlot &slot, bool pending_only)
{
    if (pending_only && !slot.names_pending)
        return;
    const uint64_t now = stopwatch_now_us();
    if (!pending_only && slot.names_reported_at_us && now - slot.names_reported_at_us < kNameReportSpacingUs) {
        slot.names_pending = 1;
        return;
    }
    slot.names_pending = 0;
    slot.names_reported_at_us = now;
    device_report_channel_names(slot);
}

// Complaints that belong to no slot (a completion for a slot closed since).
aud_log_limiter_t g_log_limiter;

void service_all_routing();

void on_component_updated(dr_device_t *device, dr_request_id_t request, aud_error_t result)
{
    DeviceSlot *slot = slot_of(device);
    if (slot) {
        note_result(*slot, forget_request(*slot, request), result);
        report_channel_names(*slot, true);
    }
    if (result != AUD_SUCCESS)
        engine_log_stdout_limited(slot ? &slot->log_limiter : &g_log_limiter,
                                  "ERROR: Failed to update routing component\r\n");
    else if (slot)
        engine_mark_device_list_dirty();
    // A request slot of the routing set is free again: work that found none
    // may go on.
    service_all_routing();
}

void on_capabilities(dr_device_t *device, dr_request_id_t request, aud_error_t result)
{
    if (DeviceSlot *slot = slot_of(device))
        note_result(*slot, forget_request(*slot, request), result);
    service_all_routing();
}

bool request_in_flight(const DeviceSlot &slot, dr_request_t *request)
{
    return request && dr_device_is_request_active(slot.routing, request);
}

// Sends a refresh for every stale component that has none in flight; false
// when one could not be sent (no free request, say): a later completion or
// device poll tries again.
bool update_stale_components(DeviceSlot &slot)
{
    for (unsigned i = 0; i < DR_DEVICE_COMPONENT_COUNT; ++i) {
        if (!dr_device_is_component_stale(slot.routing, i) ||
            request_in_flight(slot, slot.component_requests[i]) || !step_due(slot, int(i)))
            continue;
        dr_request_id_t request = nullptr;
        if (dr_device_update_component(slot.routing, on_component_updated, &request, i) != AUD_SUCCESS)
            return false;
        slot.component_requests[i] = request;
        if (!slot_of(slot.routing))
            return false;  // the slot closed meanwhile
    }
    return true;
}

// Moves the routing device on where the engine has to act: the capability
// query once resolved, the refresh of stale components once active.
void service_routing(DeviceSlot &slot)
{
    if (!slot.routing)
        return;
    switch (dr_device_get_state(slot.routing)) {
    case DR_DEVICE_STATE_RESOLVED:
        if (!request_in_flight(slot, slot.query_request) && step_due(slot, kQueryStep)) {
            dr_request_id_t request = nullptr;
            if (dr_device_query_capabilities(slot.routing, on_capabilities, &request) == AUD_SUCCESS)
                slot.query_request = request;
        }
        break;
    case DR_DEVICE_STATE_ACTIVE: {
        uint32_t flags = 1;
        if (dr_device_get_status_flags(slot.routing, &flags) == AUD_SUCCESS && flags == 0 &&
            update_stale_components(slot))
            engine_mark_device_list_dirty();
        break;
    }
    default:
        break;
    }
}

bool g_servicing = false;

void service_all_routing()
{
    // Completions arrive inside the routing client's reply handling, and a
    // send may complete another request at once: one walk at a time.
    if (g_servicing)
        return;
    g_servicing = true;
    for (DeviceSlot &slot : g_slots)
        if (in_use(slot) && slot.routing)
            service_routing(slot);
    g_servicing = false;
}

void state_handler(DeviceSlot &slot)
{
    if (dr_device_get_state(slot.routing) == DR_DEVICE_STATE_ACTIVE) {
        slot.tx_count = dr_device_num_txchannels(slot.routing);
        slot.rx_count = dr_device_num_rxchannels(slot.routing);
        uint16_t count = 0;
        if (dr_device_get_txchannels(slot.routing, &count, &slot.tx_channels) != AUD_SUCCESS)
            slot.tx_channels = nullptr;
        if (dr_device_get_rxchannels(slot.routing, &count, &slot.rx_channels) != AUD_SUCCESS)
            slot.rx_channels = nullptr;
        if (slot.tx_count > kDeviceReportChannels && !told("channels:", slot.name))
            engine_log_stdout("%s has %u transmit channels; the first %d are shown\r\n", slot.name,
                              unsigned(slot.tx_count), kDeviceReportChannels);
    }
    service_routing(slot);
}

// A request the device never answered holds a request slot of the routing
// set for good: give it up so the work can be sent again.
void retry_unanswered(DeviceSlot &slot)
{
    if (!slot.routing)
        return;
    if (request_in_flight(slot, slot.query_request))
        (void)dr_device_cancel_request(slot.routing, slot.query_request);
    slot.query_request = nullptr;
    for (dr_request_t *&r : slot.component_requests) {
        if (request_in_flight(slot, r))
            (void)dr_device_cancel_request(slot.routing, r);
        r = nullptr;
    }
    if (dr_device_get_state(slot.routing) == DR_DEVICE_STATE_QUERYING)
        (void)dr_device_query_capabilities(slot.routing, on_capabilities, &slot.query_request);
    else
        service_routing(slot);
}

void on_routing_change(dr_device_t *device, uint32_t changes)
{
    DeviceSlot *slot = slot_of(device);
    if (!slot)
        return;
    if (changes & DR_CHANGE_TX_LABELS)
        report_channel_names(*slot, false);
    if (changes & DR_CHANGE_STATE)
        state_handler(*slot);
    // A component the rack marked stale after activation is refreshed too,
    // so a label changed on the rack reaches the window.
    else if ((changes & DR_CHANGE_STALE) && slot->active)
        service_routing(*slot);
    if (dr_device_get_state(device) == DR_DEVICE_STATE_ACTIVE && !slot->active) {
        slot->active = 1;
        slot->pending = 0;
        char name[kNameField];
        engine_copy_name(name, slot_display_name(*slot));
        slot->subscribed = engine_subscribe(name) == AUD_SUCCESS;
        engine_mark_device_list_dirty();
    }
}

void release_ping(PingEntry &entry)
{
    if (entry.slot && entry.slot->routing && entry.request &&
        dr_device_is_request_active(entry.slot->routing, entry.request) &&
        dr_device_cancel_request(entry.slot->routing, entry.request) != AUD_SUCCESS)
        engine_log_stdout("dr_device_cancel_request\r\n");
    entry = PingEntry{};
}

void on_ping_answer(dr_device_t *, dr_request_id_t request, aud_error_t)
{
    if (g_pings_outstanding > 0)
        --g_pings_outstanding;
    int index = g_ping_index;
    for (int n = 0; n <= kPingRing; ++n) {
        PingEntry &entry = g_pings[index];
        if (entry.request == request && entry.slot) {
            DeviceSlot *slot = entry.slot;
            release_ping(entry);
            slot->response_timer.stop();
            return;
        }
        index = index == 0 ? kPingRing - 1 : index - 1;
    }
}

// Gives up the slot's pings still waiting for an answer.
void release_pings(const DeviceSlot &slot)
{
    for (PingEntry &entry : g_pings)
        if (entry.slot == &slot && entry.request) {
            release_ping(entry);
            if (g_pings_outstanding > 0)
                --g_pings_outstanding;
        }
}

// Forgets pings of a slot that closes, so a late answer cannot stop the
// timer of the next device in that slot.
void forget_pings(const DeviceSlot &slot)
{
    for (PingEntry &entry : g_pings)
        if (entry.slot == &slot)
            entry = PingEntry{};
}



// The interfaces to browse on: the machine's IPv4 interfaces that are up,
// loopback only when there is no other.
void choose_interfaces(aud_env_t *env)
{
    g_interface_count = 0;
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
                break;
            }
    aud_interface_list_release(list);
}



// The pings of the running health check: slot indexes in table order, sent
// one every 10 ms by the main loop so requests keep flowing between them.
constexpr uint64_t kPingSpacingUs = 10000;
int g_ping_queue[kDeviceSlots];
int g_ping_queue_length = 0;
int g_ping_queue_next = 0;
Stopwatch g_since_last_ping;
bool g_pinged_before = false;

void send_ping(DeviceSlot &slot)
{
    g_ping_index = (g_ping_index + 1) % kPingRing;
    ++g_pings_outstanding;
    PingEntry &entry = g_pings[g_ping_index];
    if (entry.request)
        release_ping(entry);
    entry.slot = &slot;
    const bool sent = slot.routing &&
                      dr_device_ping(slot.routing, on_ping_answer, &entry.request) == AUD_SUCCESS;
    if (sent || !slot.routing)
        slot.response_timer.restart();
    if (!sent) {
        entry = PingEntry{};
        --g_pings_outstanding;
    }
}


}  // namespace

void device_open(const char *name)
{
    // The list changes only when a device closes or a slot is taken here: a
    // poll that finds nothing to do must not send it again.
    if (device_find(name)) {
        device_close(name);
        engine_mark_device_list_dirty();
    }
    const db_browse_device_t *device = browsed(name);
    if (!device) {
        engine_log_stdout("Cannot find device\r\n");
        return;
    }
    const uint8_t *model = db_browse_device_model(device);
    const db_browse_instance_id_t *id = db_browse_device_instance_id(device);
    if (!model || !id)
        return;
    const bool supported = supported_model(model);
    DeviceSlot *slot = free_slot();
    if (!slot && supported && device_find_active_by_id(id->device_id))
        return;
    if (!slot && supported) {
        // On a big network other makers' devices can fill the table before
        // our racks are seen: one of them gives its slot up, and stays
        // listed without one.
        for (DeviceSlot &other : g_slots)
            if (in_use(other) && !supported_model(other.model_id)) {
                device_close_slot(other);
                break;
            }
        slot = free_slot();
    }
    if (!slot) {
        // Every slot holds a device: this one stays listed without channels
        // until a slot frees up and the device poll opens it. Devices of
        // other makers are only counted in the device-list report.
        if (supported && !told("full:", name))
            engine_log_stdout("No free device slot for %s (%d devices open)\r\n", name, kDeviceSlots);
        return;
    }
    if (device_find_active_by_id(id->device_id))
        return;

    clear_slot(*slot);
    slot->pending = 1;
    slot->slot_index = int32_t(slot - g_slots);
    engine_copy_name(slot->name, name);
    if (dr_device_config_new(slot->name, &slot->config) != AUD_SUCCESS || !device_routing_set()) {
        dr_device_config_release(slot->config);
        clear_slot(*slot);
        return;
    }
    if (dr_devices_domain_id_is_adhoc(g_routing))
        for (uint32_t i = 0; i < g_interface_count; ++i)
            dr_device_config_set_interface_index(slot->config, i, g_interfaces[i]);
    const aud_error_t e = dr_device_open_with_config(g_routing, slot->config, &slot->routing);
    if (e != AUD_SUCCESS) {
        char text[AUD_ERROR_TEXT_SIZE];
        engine_log_stdout("%s\n", aud_error_format(e, text));
        slot->routing = nullptr;
        dr_device_config_release(slot->config);
        clear_slot(*slot);
        return;
    }
    std::memcpy(slot->device_id, id->device_id, 8);
    slot->process_id = id->process_id;
    std::memcpy(slot->model_id, model, 8);
    (void)dr_device_set_context(slot->routing, slot);
    (void)dr_device_set_changed_callback(slot->routing, on_routing_change);
    ++g_opened;
    engine_mark_device_list_dirty();
    state_handler(*slot);
}

dr_devices_t *device_routing_set()
{
    if (!g_routing && engine_dapi())
        if (dr_devices_new(engine_dapi(), &g_routing) != AUD_SUCCESS)
            g_routing = nullptr;
    return g_routing;
}

void device_routing_release()
{
    for (PingEntry &entry : g_pings)
        entry = PingEntry{};
    g_pings_outstanding = 0;
    if (g_routing && dr_devices_delete(g_routing) == AUD_SUCCESS)
        g_routing = nullptr;
}

bool device_health_check_pending() { return g_health_check_pending; }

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
        // The default accepts adverts seen on loopback (a rack or service on
        // this PC) beside the chosen interfaces.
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
    char unsubscribe[kNameField];
    engine_copy_name(unsubscribe, name);
    slot->active = 0;
    slot->pending = 0;
    slot->slot_index = 0;
    slot->name[0] = '\0';
    slot->firmware_update = 0;
    forget_pings(*slot);
    release_routing(*slot);
    engine_log_stdout_flush(&slot->log_limiter, true);
    --g_opened;
    // The unsubscribe may wait for a ConMon request slot by running the
    // event loop: the slot is closed and free by then, so what runs in the
    // wait finds no half-closed slot.
    engine_unsubscribe(unsubscribe);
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
    g_health_check_pending = false;
    g_ping_index = 0;
    g_pings_outstanding = 0;
    for (PingEntry &entry : g_pings)
        entry = PingEntry{};
    g_told_full.clear();
    g_left_out = 0;
    g_ping_queue_length = 0;
    g_ping_queue_next = 0;
    g_pinged_before = false;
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
    // A close may run the event loop while it waits, and a browse event there
    // can open a device in a slot closed before: close until none is in use,
    // so no open device is wiped below without being closed.
    for (int round = 0; round < 4; ++round) {
        bool closed = false;
        for (DeviceSlot &slot : g_slots)
            if (in_use(slot)) {
                device_close_slot(slot);
                closed = true;
            }
        if (!closed)
            break;
    }
    for (DeviceSlot &slot : g_slots)
        if (!in_use(slot))
            clear_slot(slot);
    g_opened = 0;
    for (const DeviceSlot &slot : g_slots)
        g_opened += in_use(slot) ? 1 : 0;
    engine_mark_device_list_dirty();
}

void device_report_list()
{
    std::vector<DeviceReport *> reports;
    int left_out = 0;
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
            if (const db_browse_instance_id_t *id = db_browse_device_instance_id(device))
                std::memcpy(report->device_id, id->device_id, 8);
            reports.push_back(report);
            DeviceSlot *slot = device_find_or_open(name);
            if (!slot || !slot->routing || !in_use(*slot)) {
                ++left_out;
                continue;
            }
            const int state = dr_device_get_state(slot->routing);
            if (report->supported) {
                const int count = std::min<int>(dr_device_num_txchannels(slot->routing), kDeviceReportChannels);
                report->preamps_complete = slot->preamps_complete;
                for (int j = 0; j < count; ++j) {
                    ChannelReport &channel = report->channels[j];
                    char shown[kNameField];
                    device_shown_channel_name(slot->routing, unsigned(j), shown);
                    channel.name = strdup(shown);
                    channel.type = slot->preamps[j].type;
                    channel.gain = slot->preamps[j].gain;
                    channel.pad = slot->preamps[j].flags & 1;
                    channel.phantom = (slot->preamps[j].flags >> 1) & 1;
                    report->channel_count = j + 1;
                }
            }
            if (state == DR_DEVICE_STATE_ACTIVE && !slot->version_known) {
                const uint64_t now = stopwatch_now_us();
                if (slot->version_asked_at_us == 0 || now - slot->version_asked_at_us >= kVersionRetryUs) {
                    slot->version_asked_at_us = now;
                    (void)updateLibRequestVersion(name);
                }
            }
        }
    }
    if (left_out != g_left_out) {
        g_left_out = left_out;
        // A big network is browsed a few devices at a time: the count changes
        // with nearly every report while it fills.
        if (left_out > 0)
            engine_log_stdout_limited(&g_log_limiter, "%d devices left out of the device table (%d slots)\r\n",
                                      left_out, kDeviceSlots);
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
    service_all_routing();
    // Many racks turning active in one pass can find every request slot
    // busy; without its subscription a rack's status never arrives.
    for (DeviceSlot &slot : g_slots) {
        if (in_use(slot) && slot.routing)
            report_channel_names(slot, true);
        if (in_use(slot) && slot.active && !slot.subscribed) {
            char name[kNameField];
            engine_copy_name(name, slot_display_name(slot));
            slot.subscribed = engine_subscribe(name) == AUD_SUCCESS;
        }
    }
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
        } else if (supported && !device_find(name)) {
            // A slot still on its way to active is left to get there: opening
            // it again would report it removed, drop its progress and reset
            // the misses that let the health check give it up.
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
        if (in_use(slot) && slot.given_up) {
            engine_log_stdout("Giving up on %s: its routing replies keep failing\r\n", slot.name);
            device_close_slot(slot);
            continue;
        }
        if (in_use(slot)) {
            engine_log_stdout_flush(&slot.log_limiter, false);
            if (slot.routing)
                report_channel_names(slot, true);
        }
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
    aud_runloop_t *loop = engine_runloop();
    if (loop && aud_runloop_in_pass(loop)) {
        g_health_check_pending = true;
        return;
    }
    g_health_check_pending = false;
    g_ping_queue_length = 0;
    g_ping_queue_next = 0;
    for (DeviceSlot &slot : g_slots) {
        if (!in_use(slot))
            continue;
        // ERROR is left only by closing: whatever put the device there, it
        // is opened anew now rather than after five more checks.
        if (slot.routing && dr_device_get_state(slot.routing) == DR_DEVICE_STATE_ERROR) {
            device_close_slot(slot);
            continue;
        }
        if (!slot.routing || dr_device_get_state(slot.routing) < DR_DEVICE_STATE_ACTIVE) {
            if (++slot.ping_misses > 5) {
                device_close_slot(slot);
                continue;
            }
        }
        // The last check's ping went unanswered: a rack that resolved but
        // never answers would otherwise keep its request slot of the routing
        // set until the ping ring comes round.
        release_pings(slot);
        retry_unanswered(slot);
        g_ping_queue[g_ping_queue_length++] = int(&slot - g_slots);
    }
    (void)device_health_check_step();
}

uint64_t device_health_check_step()
{
    while (g_ping_queue_next < g_ping_queue_length) {
        if (g_pinged_before) {
            const uint64_t since = g_since_last_ping.read();
            if (since < kPingSpacingUs)
                return kPingSpacingUs - since;
        }
        DeviceSlot &slot = g_slots[g_ping_queue[g_ping_queue_next++]];
        if (!in_use(slot))
            continue;
        send_ping(slot);
        g_since_last_ping.restart();
        g_pinged_before = true;
    }
    return UINT64_MAX;
}

int device_pings_outstanding() { return g_pings_outstanding; }

void device_diagnostic_dump()
{
    for (int i = 0; i < kDeviceSlots; ++i)
        if (!in_use(g_slots[i]))
            (void)printf("Device at index %d is NULL\n", i);
    (void)fflush(stdout);
}
