// The routing device's record and the helpers its source files share (the
// device itself, its queries and component refreshes, names and labels, and
// address resolution).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "netaudio/routing/dr_address.h"
#include "netaudio/routing/dr_device.h"

struct dr_txchannel_t {
    dr_device_t *device;
    uint16_t id;
    uint8_t status; // 3 bits
    char name[DR_NAME_SIZE];
    dr_format_summary_t format;
    uint16_t value; // TX_CHANNEL_VALUES value, DR_VALUE_NONE when none
    bool stale;
};

struct dr_rxchannel_t {
    dr_device_t *device;
    uint16_t id;
    char name[DR_NAME_SIZE];
    dr_format_summary_t format;
    char subscribed_channel[DR_NAME_SIZE];
    char subscribed_device[DR_NAME_SIZE];
    char subscription[2 * DR_NAME_SIZE]; // "%s@%s"
    uint8_t flow_value;                  // 2 bits
    uint8_t status;                      // 3 bits
    uint8_t subscription_status;
    uint16_t latency;
    uint8_t interfaces_present;
    uint8_t interfaces_active;
    uint8_t interface_count;
    bool interface_active[DR_RX_MAX_INTERFACES];
    uint16_t flow_id;
    bool stale;
};

struct dr_label_t {
    uint16_t id;
    char name[DR_NAME_SIZE];
    dr_txchannel_t *channel; // null: the label does not exist
    bool stale;
};

struct dr_router_version_t {
    uint8_t major;
    uint8_t minor;
    uint16_t patch;
};

// Pending query steps.
enum : uint32_t {
    DR_QUERY_STEP_PROP_AVAIL = 1u << 0,
    DR_QUERY_STEP_NAMES = 1u << 1,
};

struct dr_device_t {
    dr_devices_t *devices;
    aud_log_t *log;
    aud_runloop_t *loop;

    void *context;
    dr_device_changed_fn changed;
    unsigned batch_depth;     // changes are collected while above 0
    uint32_t pending_changes;
    bool closed;

    int state;
    aud_error_t error_code;
    char error_text[DR_DEVICE_ERROR_TEXT_SIZE];

    char name[DR_DEVICE_OPEN_NAME_SIZE];
    char advertised_name[DR_DEVICE_OPEN_NAME_SIZE];
    char current_name[DR_NAME_SIZE];
    char default_name[DR_NAME_SIZE];

    uint16_t arcp_version;
    dr_router_version_t router_version;
    uint32_t status_flags;
    bool has_capabilities;
    dr_capabilities_t capabilities;

    dr_prop_avail_t prop_avail;
    uint32_t properties[DR_PROPERTY_COUNT];
    char property_text[DR_PROPERTY_STRING_SIZE];
    uint16_t extra_properties[2];

    std::vector<dr_txchannel_t> txchannels;
    std::vector<dr_txchannel_t *> txchannel_ptrs;
    std::vector<dr_rxchannel_t> rxchannels;
    std::vector<dr_rxchannel_t *> rxchannel_ptrs;
    std::vector<dr_label_t> labels; // label id i at index i - 1
    bool has_txflows;
    bool has_rxflows;
    std::vector<dr_flow_entry_t> txflows;
    std::vector<dr_flow_entry_t> rxflows;
    std::vector<dr_flow_entry_t> rxtemplates;

    bool stale[DR_DEVICE_COMPONENT_COUNT];
    bool safe_mode;
    uint32_t pending_steps;

    bool via_domain;
    uint8_t domain_address[DR_DOMAIN_ADDRESS_SIZE];
    uint32_t lookup_id;

    dr_device_config_t config; // the open configuration as used (interfaces matched)
    dr_device_addresses_t *addresses;
    bool deferred_pending;
    uint32_t deferred_id;
};

// Changes: collected while a batch is open, else delivered at once.
void dr_device_notify(dr_device_t *device, uint32_t changes);
void dr_device_batch_begin(dr_device_t *device);
void dr_device_batch_end(dr_device_t *device);

// A state change: logged and notified; the same state does nothing. text
// null means none.
void dr_device_set_state(dr_device_t *device, int state, aud_error_t code, const char *text);

// An address entry became resolved: one deferred run (at most one pending)
// moves a RESOLVING device to RESOLVED.
void dr_device_addresses_progress(dr_device_t *device);

// Sends the packet of request (or packet without a slot when request is
// null) the way the device is reached.
aud_error_t dr_device_send(dr_device_t *device, dr_request_id_t request, dr_packet_t *packet);
// Obtains a slot with fn and gives its packet; NOBUFS when all are busy.
aud_error_t dr_device_obtain(dr_device_t *device, dr_request_callback_fn fn, dr_request_id_t *request,
                             dr_packet_t **packet);
// Sends a freshly built request on its slot; on failure the slot is
// cancelled and the error returned.
aud_error_t dr_device_send_new(dr_device_t *device, dr_request_id_t request, dr_packet_t *packet,
                               dr_request_id_t *out);
// Completes the request (a no-op for a request no longer active).
void dr_device_complete(dr_device_t *device, dr_request_id_t request, aud_error_t code);
// ERROR with code and text, then the request completes with code.
void dr_device_fail_request(dr_device_t *device, dr_request_id_t request, aud_error_t code,
                            const char *text);

// The advertised name, or the name given at open when none was learnt.
const char *dr_device_effective_advertised_name(const dr_device_t *device);

// Query sequence (dr_device_query.cpp).
void dr_device_query_continue(dr_device_t *device, dr_request_id_t request);
void dr_device_handle_capabilities(dr_device_t *device, dr_request_id_t request, const uint8_t *msg,
                                   size_t len, bool empty);
void dr_device_handle_prop_avail(dr_device_t *device, dr_request_id_t request, const dr_header_t *header,
                                 const uint8_t *msg, size_t len);
void dr_device_handle_names(dr_device_t *device, dr_request_id_t request, const dr_header_t *header,
                            const uint8_t *msg, size_t len);
// Marks component index stale (no notification of its own).
bool dr_device_mark_stale(dr_device_t *device, unsigned index);

// Component refreshes (dr_device_components.cpp).
void dr_device_handle_component_reply(dr_device_t *device, dr_request_id_t request,
                                      const dr_header_t *header, const uint8_t *msg, size_t len);

// Names and labels (dr_device_names.cpp).
void dr_device_handle_rename(dr_device_t *device, dr_request_id_t request, const dr_header_t *header);
void dr_device_handle_label_set(dr_device_t *device, dr_request_id_t request, const dr_header_t *header,
                                const uint8_t *msg, size_t len);
// Label table helpers.
dr_label_t *dr_device_label(dr_device_t *device, uint16_t id);
void dr_device_clear_label(dr_label_t *label);

// ASCII case-insensitive equality.
bool dr_name_equal_nocase(const char *a, const char *b);
// Copies text into out (size bytes, always terminated), cutting it.
void dr_copy_text(char *out, size_t size, const char *text);
