// A routing device: the client's view of one audio-network device, opened by
// name on the device set. It finds the device's ARCP address (over DNS-SD or
// through the Domain Manager, or from static addresses), learns its
// capabilities, names and versions, and keeps tables of its transmit and
// receive channels, transmit labels, flows and properties, refreshed on
// demand. It renames the device, sets transmit labels and pings it. Every
// change reaches the owner through one change callback with a bit set of what
// changed; while a reply or an address run is handled, changes are collected
// and delivered in one call at the end.
//
// Single-threaded: everything runs on the device set's event-loop thread. The
// change callback and request callbacks may call back into the device, and
// may close it (the record then lives until the set's deferred deletion).
//
// Tables are kept as the device announces them, up to DR_DEVICE_MAX_* entries
// each; ids above those limits (but within the announced counts) are read
// and skipped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netaudio/platform/aud_error.h"
#include "netaudio/platform/aud_socket.h"
#include "netaudio/routing/dr_devices.h"
#include "netaudio/routing/dr_message.h"

struct dr_device_t;
struct dr_txchannel_t;
struct dr_rxchannel_t;

// ---------------------------------------------------------------------------
// States, change flags, components

enum dr_device_state_t : int {
    DR_DEVICE_STATE_UNKNOWN = 0, // closed
    DR_DEVICE_STATE_ERROR = 1,
    DR_DEVICE_STATE_RESOLVING = 2,
    DR_DEVICE_STATE_RESOLVED = 3,
    DR_DEVICE_STATE_QUERYING = 4,
    DR_DEVICE_STATE_ACTIVE = 5,
};
// "UNKNOWN", "ERROR", "RESOLVING", "RESOLVED", "QUERYING", "ACTIVE";
// "UNKNOWN" for any other value.
const char *dr_device_state_name(int state);

enum : uint32_t {
    DR_CHANGE_TX_CHANNELS = 0x0001,
    DR_CHANGE_RX_CHANNELS = 0x0002,
    DR_CHANGE_TX_LABELS = 0x0004, // also at the end of every label refresh
    DR_CHANGE_TX_FLOWS = 0x0008,
    DR_CHANGE_RX_FLOWS = 0x0010,
    DR_CHANGE_PROPERTIES = 0x0020,
    DR_CHANGE_NAMES = 0x0040,
    DR_CHANGE_STATE = 0x0080,
    DR_CHANGE_STALE = 0x0100,
    DR_CHANGE_STATUS = 0x0200,
    DR_CHANGE_ADDRESSES = 0x0400,
};

enum dr_device_component_t : unsigned {
    DR_DEVICE_COMPONENT_TX_CHANNELS = 0,
    DR_DEVICE_COMPONENT_RX_CHANNELS = 1,
    DR_DEVICE_COMPONENT_TX_LABELS = 2,
    DR_DEVICE_COMPONENT_TX_FLOWS = 3,
    DR_DEVICE_COMPONENT_RX_FLOWS = 4,
    DR_DEVICE_COMPONENT_PROPERTIES = 5,
    DR_DEVICE_COMPONENT_COUNT = 6,
};

// Limits of the tables a device keeps.
inline constexpr uint16_t DR_DEVICE_MAX_TXCHANNELS = 2048;
inline constexpr uint16_t DR_DEVICE_MAX_RXCHANNELS = 2048;
inline constexpr uint16_t DR_DEVICE_MAX_TXLABELS = 8192;
inline constexpr size_t DR_DEVICE_MAX_FLOWS = 1024; // per direction

inline constexpr size_t DR_DEVICE_OPEN_NAME_SIZE = 40; // at most 39 characters
inline constexpr size_t DR_DEVICE_ERROR_TEXT_SIZE = 128;
inline constexpr uint16_t DR_VALUE_NONE = 0x7fff; // transmit channel value, latency

// Status flag bits (dr_device_get_status_flags).
enum : uint32_t {
    DR_DEVICE_STATUS_NAME_DIFFERS = 1u << 0, // advertised name differs from the current name
};

// Called with the change flags; device and texts valid during the call.
using dr_device_changed_fn = void (*)(dr_device_t *device, uint32_t changes);

// ---------------------------------------------------------------------------
// Open configuration

inline constexpr size_t DR_DEVICE_CONFIG_ENTRIES = 2;
inline constexpr size_t DR_DEVICE_CONFIG_INTERFACE_NAME_UNITS = 65; // 64 and the terminator

// Configuration flag bits.
enum : uint32_t {
    DR_DEVICE_CONFIG_STATIC_ADDRESSES = 1u << 0,
    DR_DEVICE_CONFIG_INTERFACES = 1u << 1,
};
// Interface entry flag bits (both set once matched to a system interface).
enum : uint32_t {
    DR_DEVICE_CONFIG_INTERFACE_NAME = 1u << 0,
    DR_DEVICE_CONFIG_INTERFACE_INDEX = 1u << 1,
};

struct dr_device_config_interface_t {
    uint32_t flags;
    char16_t name[DR_DEVICE_CONFIG_INTERFACE_NAME_UNITS]; // UTF-16, terminated
    uint32_t index;
};

struct dr_device_config_address_t {
    uint32_t ipv4; // host order; 0 = unused
    uint16_t port; // 0 = 4440
};

struct dr_device_config_t {
    const char *name; // not copied: it must outlive the configuration
    uint32_t entry_count; // at most 2
    uint32_t flags;
    dr_device_config_interface_t interfaces[DR_DEVICE_CONFIG_ENTRIES];
    dr_device_config_address_t addresses[DR_DEVICE_CONFIG_ENTRIES];
};

// A configuration with every field zero and the name set.
aud_error_t dr_device_config_new(const char *name, dr_device_config_t **out);
void dr_device_config_release(dr_device_config_t *config);
// Entry i (0 or 1; others ignored) gets the index: bit 1 in the entry and in
// the configuration, entry count raised to i + 1. Index 0 clears the entry's
// bit 1.
void dr_device_config_set_interface_index(dr_device_config_t *config, unsigned i, uint32_t index);
// Entry i is matched by the interface's name (cut to 64 units) when it has no
// index: bit 0 in the entry, bit 1 in the configuration, entry count raised.
void dr_device_config_set_interface_name(dr_device_config_t *config, unsigned i,
                                         const char16_t *name);
// Entry i is a static address (ipv4 in host order, port 0 = 4440): bit 0 in
// the configuration, entry count raised.
void dr_device_config_set_static_address(dr_device_config_t *config, unsigned i, uint32_t ipv4,
                                         uint16_t port);

// ---------------------------------------------------------------------------
// Opening and closing

// Opens a device on the set and starts finding it: RESOLVED at once with
// static addresses, else RESOLVING. INVALIDSTATE while the set has no domain,
// INVALIDPARAMETER for a configuration that does not fit the domain,
// NOTFOUND when no address or interface can be used.
aud_error_t dr_device_open_with_config(dr_devices_t *devices, const dr_device_config_t *config,
                                       dr_device_t **out);
// Closes the device: no more callbacks, requests dropped, resolutions and
// lookups stopped; the record is freed on a later pass of the event loop.
aud_error_t dr_device_close(dr_device_t *device);

// Ignored while the device is closed.
aud_error_t dr_device_set_changed_callback(dr_device_t *device, dr_device_changed_fn fn);
aud_error_t dr_device_set_context(dr_device_t *device, void *context);
void *dr_device_get_context(const dr_device_t *device);

// ---------------------------------------------------------------------------
// State and identity

// ERROR for a missing device.
int dr_device_get_state(const dr_device_t *device);
// SUCCESS unless in ERROR; the text is null when empty.
aud_error_t dr_device_get_error_code(const dr_device_t *device);
const char *dr_device_get_error_text(const dr_device_t *device);
dr_devices_t *dr_device_get_devices(const dr_device_t *device);

// The advertised name if set, else the current name, else the name given at
// open ("" for a missing device).
const char *dr_device_get_display_name(const dr_device_t *device);
const char *dr_device_get_name(const dr_device_t *device); // as given at open
const char *dr_device_get_current_name(const dr_device_t *device);
const char *dr_device_get_default_name(const dr_device_t *device);
const char *dr_device_get_advertised_name(const dr_device_t *device);

// 0x2801 until learnt from the TXT record or the names reply.
uint16_t dr_device_get_arcp_version(const dr_device_t *device);
aud_error_t dr_device_get_router_version(const dr_device_t *device, uint8_t *major, uint8_t *minor,
                                         uint16_t *patch);
// The device's TXT record has the key "safe".
bool dr_device_is_safe_mode(const dr_device_t *device);

// INVALIDSTATE unless ACTIVE.
aud_error_t dr_device_get_status_flags(const dr_device_t *device, uint32_t *flags);
// The capability reply as stored (zeros before it); INVALIDSTATE before.
aud_error_t dr_device_get_capabilities(const dr_device_t *device, dr_capabilities_t *out);

// Where requests go: the address entries (resolved or not) and whether the
// device is reached through the Domain Manager with its domain address.
size_t dr_device_address_count(const dr_device_t *device);
const aud_sockaddr_t *dr_device_resolved_address(const dr_device_t *device, size_t i);
bool dr_device_is_domain_device(const dr_device_t *device);
const uint8_t *dr_device_domain_address(const dr_device_t *device);

// ---------------------------------------------------------------------------
// Requests. Each takes the caller's completion callback (may be null) and
// gives the request id through request (may be null where noted). Failures
// before anything is sent are only returned.

// Sends PING; no state check.
aud_error_t dr_device_ping(dr_device_t *device, dr_request_callback_fn fn,
                           dr_request_id_t *request);
// An active request becomes inactive and its callback is never called; an
// inactive one is left alone; a null id is logged and INVALIDPARAMETER.
aud_error_t dr_device_cancel_request(dr_device_t *device, dr_request_id_t request);
// Whether the request is still outstanding on the device's set.
bool dr_device_is_request_active(const dr_device_t *device, dr_request_id_t request);

// Learns capabilities, property availability and names; QUERYING, then
// ACTIVE. INVALIDSTATE before RESOLVED and in ERROR.
aud_error_t dr_device_query_capabilities(dr_device_t *device, dr_request_callback_fn fn,
                                         dr_request_id_t *request);

// Whether component index (0..5) needs a refresh; false for a missing device.
bool dr_device_is_component_stale(const dr_device_t *device, unsigned index);
// Marks the component and (when ACTIVE) its items stale; notifies
// DR_CHANGE_STALE when anything was newly marked.
aud_error_t dr_device_mark_component_stale(dr_device_t *device, unsigned index);
// Refreshes component index: INVALIDSTATE unless ACTIVE, INVALIDPARAMETER
// above 5. When nothing needs asking the component's flag is just cleared:
// SUCCESS with *request null and no callback.
aud_error_t dr_device_update_component(dr_device_t *device, dr_request_callback_fn fn,
                                       dr_request_id_t *request, unsigned index);

// Renames the device (INVALIDSTATE before RESOLVED and in ERROR), through
// dr_device_set_name.
aud_error_t dr_device_rename(dr_device_t *device, dr_request_callback_fn fn,
                             dr_request_id_t *request, const char *name);
// Sends DEVICE_RENAME: a non-empty name must be a valid device name
// (INVALIDDATA); null or "" sends an empty name. With request null the
// message goes without a request slot (its reply is not awaited). A slot-
// carried rename that succeeds ends the device in ERROR with DONE ("Device
// re-name done"): the device is known under its old name no more.
aud_error_t dr_device_set_name(dr_device_t *device, dr_request_callback_fn fn,
                               dr_request_id_t *request, const char *name);

// ---------------------------------------------------------------------------
// Channels (tables exist once the capability reply arrived; the pointers stay
// valid until the device record is freed)

uint16_t dr_device_num_txchannels(const dr_device_t *device); // 0 unless ACTIVE
uint16_t dr_device_num_rxchannels(const dr_device_t *device); // 0 unless ACTIVE
// The channel arrays, in id order: INVALIDSTATE unless ACTIVE.
aud_error_t dr_device_get_txchannels(const dr_device_t *device, uint16_t *count,
                                     dr_txchannel_t *const **channels);
aud_error_t dr_device_get_rxchannels(const dr_device_t *device, uint16_t *count,
                                     dr_rxchannel_t *const **channels);
// By 0-based index, by id; null when there is none.
dr_txchannel_t *dr_device_txchannel_at_index(const dr_device_t *device, unsigned index);
dr_txchannel_t *dr_device_txchannel_with_id(const dr_device_t *device, uint16_t id);
dr_rxchannel_t *dr_device_rxchannel_at_index(const dr_device_t *device, unsigned index);
dr_rxchannel_t *dr_device_rxchannel_with_id(const dr_device_t *device, uint16_t id);
// By name, ignoring letter case: flags DR_TXCHANNEL_MATCH_NAME compares the
// channel names, DR_TXCHANNEL_MATCH_LABEL looks the name up among labels.
enum : unsigned {
    DR_TXCHANNEL_MATCH_NAME = 1u << 0,
    DR_TXCHANNEL_MATCH_LABEL = 1u << 1,
};
dr_txchannel_t *dr_device_txchannel_with_name(const dr_device_t *device, const char *name,
                                              unsigned flags);

dr_device_t *dr_txchannel_get_device(const dr_txchannel_t *channel);
uint16_t dr_txchannel_get_id(const dr_txchannel_t *channel); // 0 for none
const char *dr_txchannel_get_name(const dr_txchannel_t *channel); // "" for none
// The 3-bit status, and its bits 0 and 2 as booleans.
uint8_t dr_txchannel_get_status(const dr_txchannel_t *channel);
bool dr_txchannel_status_bit0(const dr_txchannel_t *channel);
bool dr_txchannel_status_bit2(const dr_txchannel_t *channel);
const dr_format_summary_t *dr_txchannel_get_format(const dr_txchannel_t *channel);
uint16_t dr_txchannel_get_value(const dr_txchannel_t *channel); // DR_VALUE_NONE when none
bool dr_txchannel_is_stale(const dr_txchannel_t *channel);

// One label as copied out for a caller.
struct dr_txlabel_t {
    dr_txchannel_t *channel; // null when the label does not exist
    uint16_t id;
    char name[DR_NAME_SIZE];
};
// Copies the channel's labels (in label id order) into labels, at most
// capacity of them (labels may be null with capacity 0), and sets *count to
// how many it has. INVALIDSTATE for a channel without id.
aud_error_t dr_txchannel_get_labels(const dr_txchannel_t *channel, dr_txlabel_t *labels,
                                    unsigned capacity, unsigned *count);
// Replaces the channel's label named old_label (ignoring case) with
// new_label ("" removes it); with old_label null or "" adds new_label as a
// new label of the channel (label id 0: the device picks the id). Checked
// before sending: INVALIDSTATE for a channel without id, INVALIDPARAMETER
// for a missing or bad new label (or adding ""), NOTFOUND when the channel
// has no label old_label,
// DR_NAME_IS_OWN_CHANNEL / DR_NAME_IS_OTHER_CHANNEL when new_label is a
// transmit channel's name, DR_LABEL_IN_USE when another channel has that
// label (unless flags bit 0 allows moving it).
enum : uint32_t {
    DR_TXLABEL_SET_MOVE = 1u << 0,
};
aud_error_t dr_txchannel_set_label(dr_txchannel_t *channel, dr_request_callback_fn fn,
                                   dr_request_id_t *request, const char *old_label,
                                   const char *new_label, uint32_t flags);

// Labels by id (1..count); the count as the table holds it.
uint16_t dr_device_num_txlabels(const dr_device_t *device);
aud_error_t dr_device_get_txlabel(const dr_device_t *device, uint16_t id, dr_txlabel_t *out);

dr_device_t *dr_rxchannel_get_device(const dr_rxchannel_t *channel);
uint16_t dr_rxchannel_get_id(const dr_rxchannel_t *channel);
const char *dr_rxchannel_get_name(const dr_rxchannel_t *channel);
// Null when empty.
const char *dr_rxchannel_get_subscribed_channel(const dr_rxchannel_t *channel);
const char *dr_rxchannel_get_subscribed_device(const dr_rxchannel_t *channel);
// "channel@device"; null when there is no subscription.
const char *dr_rxchannel_get_subscription(const dr_rxchannel_t *channel);
uint8_t dr_rxchannel_get_status(const dr_rxchannel_t *channel);
uint8_t dr_rxchannel_get_flow_value(const dr_rxchannel_t *channel);
uint8_t dr_rxchannel_get_subscription_status(const dr_rxchannel_t *channel);
uint16_t dr_rxchannel_get_latency(const dr_rxchannel_t *channel); // DR_VALUE_NONE when none
uint8_t dr_rxchannel_get_interface_count(const dr_rxchannel_t *channel);
bool dr_rxchannel_is_interface_active(const dr_rxchannel_t *channel, unsigned interface);
uint16_t dr_rxchannel_get_flow_id(const dr_rxchannel_t *channel); // 0 when none
const dr_format_summary_t *dr_rxchannel_get_format(const dr_rxchannel_t *channel);
bool dr_rxchannel_is_stale(const dr_rxchannel_t *channel);

// ---------------------------------------------------------------------------
// Properties and flows

// The two availability masks (bit per dr_property_index).
aud_error_t dr_device_get_property_availability(const dr_device_t *device, uint32_t *mask0,
                                                uint32_t *mask1);
// A known property's value (0 when the device did not give it); NOTFOUND
// for an unknown id. The text property 0x8021 has its own getter.
aud_error_t dr_device_get_property(const dr_device_t *device, uint16_t id, uint32_t *value);
const char *dr_device_get_property_text(const dr_device_t *device);
aud_error_t dr_device_get_extra_properties(const dr_device_t *device, uint16_t *value_a,
                                           uint16_t *value_b);

size_t dr_device_num_txflows(const dr_device_t *device);
size_t dr_device_num_rxflows(const dr_device_t *device);
// Flow i of the table (receive templates are kept apart); null past the end.
const dr_flow_entry_t *dr_device_txflow_at(const dr_device_t *device, size_t i);
const dr_flow_entry_t *dr_device_rxflow_at(const dr_device_t *device, size_t i);
size_t dr_device_num_rxtemplates(const dr_device_t *device);
const dr_flow_entry_t *dr_device_rxtemplate_at(const dr_device_t *device, size_t i);
