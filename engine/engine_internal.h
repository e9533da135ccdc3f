// State and operations shared between the engine's own files. Everything here
// runs on the engine thread unless a comment says otherwise.
#pragma once

#include "engine/stopwatch.h"
#include "engine/updatelib.h"
#include "netaudio/ddm/dapi_env.h"
#include "netaudio/platform/aud_log.h"
#include "netaudio/platform/aud_runloop.h"

#include <atomic>
#include <functional>
#include <cstdint>

inline constexpr int kNameField = 33;          // 32 characters and the terminator
inline constexpr int kWideNameUnits = 128;     // 127 UTF-16 units and the terminator
inline constexpr int kRequestRingSlots = 1000;

enum EngineRequestType : int32_t {
    kRequestRefresh = 0,
    kRequestVersion = 1,
    kRequestUpdateFirmware = 2,
    kRequestNics = 3,
    kRequestSetNics = 4,
    kRequestSetPreamp = 5,
    kRequestSetChannelName = 6,
    kRequestSetDeviceName = 7,
    kRequestNeedPreamps = 8,
};

// One queued request, copied by value into the ring.
struct EngineRequest {
    int32_t type;
    char device_name[kNameField];
    // Type 2: heap copy of the folder path, owned by the request.
    char *folder;
    // Type 4: the interface names; an empty text means none.
    char16_t primary[kWideNameUnits];
    char16_t secondary[kWideNameUnits];
    // Types 5 and 6.
    int32_t preamp;
    uint32_t preamp_type;
    uint16_t gain;
    uint8_t pad;
    uint8_t phantom;
    // Type 6: the new label; type 7: the new device name.
    char text[kNameField];
};

// The report callback table; written by the setters (any thread), read by the
// engine thread.
struct EngineCallbacks {
    std::atomic<DeviceListCallback> device_list{nullptr};
    std::atomic<MicPreNameCallback> mic_pre_name{nullptr};
    std::atomic<MicPreStatusCallback> mic_pre_status{nullptr};
    std::atomic<DeviceRemovedCallback> device_removed{nullptr};
    std::atomic<FirmwareVersionCallback> firmware_version{nullptr};
    std::atomic<AvailableNICsCallback> available_nics{nullptr};
    std::atomic<NicsChangedCallback> nics_changed{nullptr};
    std::atomic<DdmStatusCallback> ddm_status{nullptr};
    std::atomic<DdmDomainsCallback> ddm_domains{nullptr};
    std::atomic<DdmLogInEndedCallback> ddm_log_in_ended{nullptr};
    std::atomic<EventCallback> event{nullptr};
    std::atomic<FirmwareUpdateStartedCallback> firmware_update_started{nullptr};
    std::atomic<FirmwareUpdateProgressCallback> firmware_update_progress{nullptr};
    std::atomic<FirmwareUpdateEndedCallback> firmware_update_ended{nullptr};
    std::atomic<PreampReportCallback> preamp_report{nullptr};
};
EngineCallbacks &engine_callbacks();

// Copies at most 32 characters of a possibly null text into a name field.
void engine_copy_name(char (&field)[kNameField], const char *text);

// --- request ring (request_ring.cpp) ---
// Appends a request (any thread); false when the ring is full.
bool engine_ring_append(const EngineRequest &request);
// Dispatches the request at the read index; false when the ring is empty or the
// request asks that nothing more be dispatched in this turn.
bool engine_ring_dispatch_one();
int engine_ring_count();
// Handles the flag-request block on the 100 ms tick.
void engine_take_flag_requests();

// Domain Manager flows (engine/ddm_flow.cpp), on the engine thread: the
// status poll and domain list check of the 100 ms tick, the requested
// log-in, log-out and selection, and the handler's release at tear-down.
void engine_ddm_status_poll();
void engine_ddm_domain_check();
void engine_ddm_log_in(bool discover, const char *address, const char *user, const char *password,
                       const char *accepted_key, const char *ca_file);
// Set from any thread by a cancel; the log-in flow stops waiting at once.
void engine_ddm_request_cancel(bool cancel);
void engine_ddm_log_out();
void engine_ddm_select_domain(const char *domain);
void engine_ddm_release();
// Observes every request the dispatcher acts on; for tests and diagnostics.
enum class DispatchAction { Applied, Dropped, Requeued };
using DispatchTrace = void (*)(const EngineRequest &request, DispatchAction action);
void engine_set_dispatch_trace(DispatchTrace trace);

// --- wake-up (engine_wait.cpp) ---
// Creates the wake-up descriptor once; it lives for the process, because
// request functions may wake the engine from any thread at any time.
bool engine_wait_init();
// Watches the wake-up descriptor on the engine's event loop, so that a wake
// ends the loop's wait.
aud_error_t engine_wait_attach(aud_runloop_t *loop);
void engine_wait_detach(aud_runloop_t *loop);
// Wakes the engine thread from its wait (any thread).
void engine_wake();

// --- engine core (engine_core.cpp) ---
// The thread's set-up and tear-down; a test may run them on its own thread,
// which then plays the engine thread.
bool engine_set_up();
void engine_tear_down();
dapi_env_t *engine_dapi();
aud_runloop_t *engine_runloop();
// One pass of the event loop, waiting at most wait_us for something to do.
// False (and nothing done) when called from inside a pass.
bool engine_run_loop_once(uint64_t wait_us);
// Runs the event loop until done() holds or limit_us has passed; false on
// time-out, or at once when called from inside a pass (the loop cannot nest).
bool engine_run_loop_until(const std::function<bool()> &done, uint64_t limit_us);
// Pauses us microseconds, running the event loop meanwhile (spinning when
// called from inside a pass).
void engine_pause_us(uint64_t us);
bool engine_stop_requested();
// Main-loop turns taken so far (any thread); for tests and diagnostics.
uint64_t engine_turn_count();
void engine_mark_device_list_dirty();
bool engine_device_list_dirty();
void engine_clear_device_list_dirty();
// Control requests outstanding at the ConMon client and its capacity
// (conmon_use.cpp).
int engine_outstanding_requests();
int engine_request_capacity();

// --- device table (device_table.cpp) ---
inline constexpr int kDeviceSlots = 32;
inline constexpr int kSlotPreamps = 64;

struct PreampState {
    uint32_t type;
    uint16_t gain;
    uint8_t flags;  // bit 0 pad, bit 1 phantom power
    uint8_t spare;
};

struct dr_device_t;
struct dr_device_config_t;
struct dr_txchannel_t;
struct dr_rxchannel_t;
struct dr_devices_t;
struct dr_request_t;

// The six component refreshes and the capability query.
inline constexpr int kSlotRoutingSteps = 7;

struct DeviceSlot {
    dr_device_t *routing;
    dr_device_config_t *config;
    // The engine's routing requests in flight: the capability query and one
    // refresh per component.
    dr_request_t *query_request;
    dr_request_t *component_requests[6];
    uint16_t tx_count;
    uint16_t rx_count;
    dr_txchannel_t *const *tx_channels;
    dr_rxchannel_t *const *rx_channels;
    PreampState preamps[kSlotPreamps];
    char name[kNameField];
    uint8_t device_id[8];
    uint16_t process_id;
    uint8_t model_id[8];
    int32_t slot_index;
    int32_t ping_misses;
    uint8_t active;
    uint8_t pending;
    uint8_t preamps_complete;
    uint8_t preamps_wanted;
    uint8_t firmware_update;
    // The rack's "status" subscription went out; a send that found no
    // request slot is tried again by the device poll.
    uint8_t subscribed;
    Stopwatch response_timer;
    // Refreshes that failed, by component (index 6: the capability query):
    // when each may be sent again (stopwatch_now_us), how many failed in a
    // row, and the components the rack answered as unsupported, which are
    // not asked again while the slot lives (a rack whose capabilities change
    // fails and is opened anew).
    uint64_t retry_at_us[kSlotRoutingSteps];
    uint8_t failures[kSlotRoutingSteps];
    uint8_t unsupported[kSlotRoutingSteps];
    // The refreshes keep failing: the response check closes the slot as it
    // closes a rack that stopped answering.
    uint8_t given_up;
    // Repeats of the slot's routing complaints on standard output.
    aud_log_limiter_t log_limiter;
    // The shown channel names last reported to the window, when, and whether
    // labels changed since (reports are spaced: a rack that pages its labels
    // one at a time notifies after every page).
    char reported_names[kDeviceReportChannels][kNameField];
    uint8_t name_reported[kDeviceReportChannels];
    uint64_t names_reported_at_us;
    uint8_t names_pending;
    // The firmware version is read once per appearance (the update ends with
    // its own read): asked for when the rack turns active, again only while
    // no answer has come, at most every few seconds.
    uint8_t version_known;
    uint64_t version_asked_at_us;
};

DeviceSlot *device_find(const char *name);
DeviceSlot *device_find_active_by_id(const uint8_t id[8]);
DeviceSlot *device_find_or_open(const char *name);
void device_open(const char *name);
void device_close(const char *name);
void device_close_slot(const DeviceSlot &slot);
// The device browse (set-up step 6) on the chosen interfaces.
bool device_browse_start();
void device_browse_release();
void device_close_all();
void device_report_list();
void device_poll();
void device_response_check();
void device_health_check();
void device_diagnostic_dump();
// A health check asked for from inside an event-loop pass (a browse network
// event) runs on the main loop's next turn, where its pauses can run the loop.
bool device_health_check_pending();
// Sends the health check's next ping when its turn has come; microseconds
// until the one after is due, UINT64_MAX when the check has no ping left.
uint64_t device_health_check_step();
int device_pings_outstanding();
// The routing device set, created on first use; null before.
dr_devices_t *device_routing_set();
void device_routing_release();
// Rack names and channel labels (device_requests.cpp).
void device_report_channel_names(DeviceSlot &slot);
// The name the window shows for transmit channel index: its first label with
// a text, else the channel's own name ("" when there is no such channel).
void device_shown_channel_name(dr_device_t *device, unsigned index, char (&out)[kNameField]);

void device_table_reset();
// The slot at index 0..31, for the table's own users and tests.
DeviceSlot *device_slot(int index);

// --- ConMon client use (conmon_use.cpp) ---
struct conmon_client_t;
struct conmon_request_slot_t;
// The client's domain binding on the API environment (conmon_domain.cpp):
// the provider to create the client with, then the client it reports to.
struct conmon_domain_provider_t;
aud_error_t engine_conmon_domain_new(const conmon_domain_provider_t **provider);
void engine_conmon_domain_attach(conmon_client_t *client);
void engine_conmon_domain_release();
// Creates and connects the client and registers for "status"; false when
// set-up has to fail. A local server that does not answer is no failure.
bool engine_conmon_setup();
void engine_conmon_release();
// Set-up failed where the engine runs on (after an interface change): the
// service check sets the client up again, with growing waits.
void engine_conmon_want_client();
// Connects again while the local server is away (with growing waits), restores
// the registrations and subscriptions once it answers, and checks that a
// connected server still knows the client; called every 2 s.
void engine_conmon_service_check();
// Registers the monitoring handler again where the client lost it.
void engine_registration_check();
// Subscribes to the device's "status" channel, waiting up to 1 s.
aud_error_t engine_subscribe(const char *device);
void engine_unsubscribe(const char *device);
// Sends a vendor message to the device by name with the retry rule (NOBUFS
// retried every 100 ms, 33 attempts at most); handle (optional) receives the
// request of the last attempt.
aud_error_t engine_send_vendor_message(const char *device, const uint8_t *payload, size_t length,
                                       conmon_request_slot_t **handle);
// For tests: consulted before each attempt of the send rule; a non-zero
// result fails that attempt at once, as the client does when it cannot take
// a message. Set it before the engine starts (null: none).
using SendRefusalHook = aud_error_t (*)(const char *device, const uint8_t *payload, size_t length);
void engine_set_send_refusal_hook(SendRefusalHook hook);

// --- vendor commands and preamps (vendor_commands.cpp, preamp_control.cpp) ---
aud_error_t engine_send_get_version(const char *device);
aud_error_t engine_send_get_allpre(const char *device);
// A preamp state reported by the rack with this device id.
void preamp_update_rule(const uint8_t source_device[8], uint32_t index, const PreampState &state);
void engine_apply_preamp_request(const EngineRequest &request);
void engine_set_channel_label_request(const EngineRequest &request);
void engine_rename_device_request(const EngineRequest &request);
void engine_need_preamps_request(const EngineRequest &request);
// The answer to a send (any send: only CMD_SET_PRE requests are acted on). A
// failed one takes its setting back to the rack's last known state.
void preamp_send_completion(conmon_request_slot_t *request, aud_error_t result);
// Forgets the open CMD_SET_PRE sends, whose answers can no longer come.
void preamp_pending_clear();

// --- firmware update (firmware_update.cpp) ---
bool firmware_update_running();
// True while an update of this device runs.
bool firmware_update_targets(const char *device);
void firmware_update_start(const char *device, const char *folder);
void firmware_update_step();
// True when the next step has work to do without waiting for the network.
bool firmware_update_has_work();
// A send of the firmware update completed (or any other send: the update
// acts only on its own request).
void firmware_update_send_completion(conmon_request_slot_t *request, aud_error_t result);
// The rack with this device id acknowledged the firmware chunk of command
// (CMD_FW_MAIN or CMD_FW_FPGA) at offset.
void firmware_update_acknowledge(uint8_t command, const uint8_t source_device[8], uint32_t offset);
void firmware_update_reset();

// --- interface selection (nic_selection.cpp) ---
void nic_list_interfaces();
void nic_change_interfaces(const char16_t *primary, const char16_t *secondary);
// Connects again when the ConMon Manager was away; called every 2 s.
void nic_service_check();
void nic_release();

// Ports of the local services on 127.0.0.1 (0: the standard ones); set before
// the engine starts, for tests that run their own services.
void engine_set_service_ports(uint16_t conmon_manager, uint16_t conmon);
uint16_t engine_conmon_manager_port();
uint16_t engine_conmon_port();
