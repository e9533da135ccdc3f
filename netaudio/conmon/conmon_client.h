// The ConMon client: connects to the local ConMon server, registers for
// monitoring channels, subscribes to devices' channels and sends control
// messages; in a managed domain it routes requests for other devices through
// the domain path instead. Single-threaded: every call and callback runs on
// the thread that runs the environment's event loop.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netaudio/conmon/conmon_domain_provider.h"
#include "netaudio/conmon/conmon_message.h"
#include "netaudio/conmon/conmon_types.h"
#include "netaudio/platform/aud_env.h"
#include "netaudio/platform/aud_error.h"
#include "netaudio/platform/aud_time.h"

struct conmon_client_t;
struct conmon_request_slot_t;
// The handle of a tracked request; null when the request is not tracked.
using conmon_client_request_id_t = conmon_request_slot_t *;

enum conmon_client_state_t : int {
    CONMON_CLIENT_NO_CONNECTION = 0,
    CONMON_CLIENT_CONNECTING = 1,
    CONMON_CLIENT_CONNECTED = 2,
    CONMON_CLIENT_RECONNECT_PENDING = 3,
};
// "NO_CONNECTION", ...; "???" for other values.
const char *conmon_client_state_name(int state);

// Client event flag bits.
enum : uint32_t {
    CONMON_CLIENT_EVENT_DOMAIN_CHANGING = 1u << 0,
    CONMON_CLIENT_EVENT_DOMAIN_CHANGED = 1u << 1,
    CONMON_CLIENT_EVENT_DDM_CONNECTION_CHANGED = 1u << 2,
    CONMON_CLIENT_EVENT_LOCAL_CONNECTION_CHANGED = 1u << 3,
    CONMON_CLIENT_EVENT_LOCAL_READY_CHANGED = 1u << 4,
    CONMON_CLIENT_EVENT_REMOTE_READY_CHANGED = 1u << 5,
    CONMON_CLIENT_EVENT_MAX_BODY_SIZE_CHANGED = 1u << 6,
};
// "domain changing", ... for one bit number; nullptr above 6.
const char *conmon_client_event_name(unsigned bit);

// Domain modes.
enum : int {
    CONMON_DOMAIN_MODE_CHANGING = 0,
    CONMON_DOMAIN_MODE_ADHOC = 1,
    CONMON_DOMAIN_MODE_MANAGED = 2,
};

inline constexpr uint16_t CONMON_CLIENT_DEFAULT_CHANNEL_MASK = 0x15D;
inline constexpr uint16_t CONMON_CLIENT_DEFAULT_PORT = 8900;
inline constexpr unsigned CONMON_CLIENT_REQUEST_SLOTS = 10;
// How long the local server may take to answer: a manual Connect, any other
// request, and the margin given to a control message beyond its delivery
// timeout. A request unanswered by then completes with TIMEDOUT; when the
// server has sent nothing at all since the request, the connection counts
// as lost.
inline constexpr aud_utime_t CONMON_CLIENT_CONNECT_TIMEOUT{2, 0};
inline constexpr aud_utime_t CONMON_CLIENT_REQUEST_TIMEOUT{5, 0};
inline constexpr unsigned CONMON_CLIENT_SUBSCRIPTION_ROWS = 96;

struct conmon_client_config_t {
    char client_name[32];          // at most 31 characters
    uint32_t server_address;       // IPv4, host order; 0 = 127.0.0.1
    uint16_t server_port;          // 0 = 8900
    uint16_t protocol_version;     // 0x1503
    uint16_t channel_mask;         // bit n: channel type n usable
    uint16_t metering_port;        // 0 = any
    uint32_t vendor_broadcast_group; // IPv4 multicast group, host order; 0 = none
    bool ignore_metering_failure;
    unsigned metering_read_limit;  // 0 means 32
    unsigned serial_read_limit;
    unsigned vendor_broadcast_read_limit;
    bool has_domain_options;
    uint8_t domain_options[64];
    size_t domain_options_len;
};

// A configuration with the defaults, for client_name (cut to 31 characters).
aud_error_t conmon_client_config_new(const char *client_name, conmon_client_config_t **out);
void conmon_client_config_release(conmon_client_config_t *config);

// Callbacks.
using conmon_client_response_fn = void (*)(conmon_client_t *client, conmon_client_request_id_t request,
                                           aud_error_t result);
// head and body as received; the body holds the head's body size.
using conmon_client_message_fn = void (*)(conmon_client_t *client, uint16_t channel_type, uint16_t origin,
                                          const conmon_message_head_t *head, const uint8_t *body);
using conmon_client_event_fn = void (*)(conmon_client_t *client, uint32_t event_flags);
using conmon_client_notify_fn = void (*)(conmon_client_t *client);
using conmon_client_subscriptions_fn = void (*)(conmon_client_t *client, unsigned count,
                                                const conmon_subscription_entry_t *const *changed);

// Creates a client on env (which supplies the logger and, when it has one,
// the event loop). provider may be null: then there is no domain binding and
// the client stays in the ad hoc domain. With a provider its access mode must
// be 1 or 2 (else INVALIDDATA).
aud_error_t conmon_client_new(aud_env_t *env, const conmon_domain_provider_t *provider,
                              const conmon_client_config_t *config, conmon_client_t **out);
// Disconnects and releases everything; null is accepted. Pending requests
// are dropped without their handlers being called.
void conmon_client_release(conmon_client_t *client);

// Caller data for the callbacks.
void conmon_client_set_context(conmon_client_t *client, void *context);
void *conmon_client_get_context(const conmon_client_t *client);

// Connection (manual mode): starts the handshake; handler gets the outcome.
// A Connect that is not answered within CONMON_CLIENT_CONNECT_TIMEOUT ends
// in NO_CONNECTION with TIMEDOUT, so the caller can try again.
aud_error_t conmon_client_connect(conmon_client_t *client, conmon_client_response_fn handler,
                                  conmon_client_request_id_t *request);
// Manual mode, while CONNECTED: asks the local server whether it still knows
// this connection (a NULL request). An answer with an error status (a
// restarted server), no answer in time (a silent one) or an unreachable port
// end the connection as lost: NO_CONNECTION, event "local connection
// changed". Nothing is sent while an earlier check is unanswered.
aud_error_t conmon_client_check_connection(conmon_client_t *client);
// Auto-connect mode: connects, keeps the connection alive with keepalives
// and reconnects after losing it, until conmon_client_local_disconnect.
aud_error_t conmon_client_auto_connect(conmon_client_t *client);
// Closes the connection and leaves auto-connect mode.
aud_error_t conmon_client_local_disconnect(conmon_client_t *client);

int conmon_client_state(const conmon_client_t *client);
bool conmon_client_is_local_ready(const conmon_client_t *client);
bool conmon_client_is_remote_ready(const conmon_client_t *client);
int conmon_client_domain_mode(const conmon_client_t *client);
size_t conmon_client_max_body_size(const conmon_client_t *client);
// The protocol version in use (lowered by a fallback).
uint16_t conmon_client_protocol_version(const conmon_client_t *client);

// Only while CONNECTED; null otherwise.
const conmon_networks_t *conmon_client_get_networks(const conmon_client_t *client);
const conmon_instance_id_t *conmon_client_get_instance_id(const conmon_client_t *client);
// The PC's own device name and DNS domain name ("" before the handshake).
const char *conmon_client_get_device_name(const conmon_client_t *client);
const char *conmon_client_get_dns_domain_name(const conmon_client_t *client);

// Registers callback for (channel type, origin); a null callback deregisters.
aud_error_t conmon_client_register_monitoring_messages(conmon_client_t *client, conmon_client_response_fn handler,
                                                       conmon_client_request_id_t *request, uint16_t channel_type,
                                                       uint16_t origin, conmon_client_message_fn callback);
// The registered callback; NOTCONN while NO_CONNECTION or CONNECTING.
aud_error_t conmon_client_get_registered_callback(const conmon_client_t *client, uint16_t channel_type,
                                                  uint16_t origin, conmon_client_message_fn *callback);

aud_error_t conmon_client_subscribe(conmon_client_t *client, conmon_client_response_fn handler,
                                    conmon_client_request_id_t *request, uint16_t channel_type,
                                    const char *device_name);
aud_error_t conmon_client_unsubscribe(conmon_client_t *client, conmon_client_response_fn handler,
                                      conmon_client_request_id_t *request, uint16_t channel_type,
                                      const char *device_name);

// Sends a control message to device_name (null or "" or the own name: the PC
// itself). delivery_timeout may be null. The handler reports delivery (0) or
// why not.
aud_error_t conmon_client_send_control_message(conmon_client_t *client, conmon_client_response_fn handler,
                                               conmon_client_request_id_t *request, const char *device_name,
                                               uint16_t msg_type, const conmon_vendor_id_t *vendor_id,
                                               const uint8_t *body, uint16_t body_len,
                                               const aud_utime_t *delivery_timeout);

// Request slots.
unsigned conmon_client_get_request_capacity(const conmon_client_t *client);
unsigned conmon_client_get_outstanding_requests(const conmon_client_t *client);

// Subscription table: 96 rows; only rows in use are returned.
unsigned conmon_client_get_subscription_count(const conmon_client_t *client);
const conmon_subscription_entry_t *conmon_client_get_subscription(const conmon_client_t *client, unsigned index);
const conmon_subscription_entry_t *conmon_client_get_metering_subscription(const conmon_client_t *client,
                                                                           unsigned index);

// The device name for a source instance; null when unknown.
const char *conmon_client_get_sender_name(const conmon_client_t *client, const conmon_instance_id_t *instance);

// While a channel-0 message is delivered: value 1 and its routing flags.
struct conmon_message_info_t {
    uint16_t value;
    uint8_t routing_flags;
};
const conmon_message_info_t *conmon_client_get_message_info(const conmon_client_t *client);

// Callback setters (null clears).
void conmon_client_set_event_callback(conmon_client_t *client, conmon_client_event_fn fn);
void conmon_client_set_sockets_changed_callback(conmon_client_t *client, conmon_client_notify_fn fn);
void conmon_client_set_auto_connection_callback(conmon_client_t *client, conmon_client_notify_fn fn);
void conmon_client_set_networks_changed_callback(conmon_client_t *client, conmon_client_notify_fn fn);
void conmon_client_set_device_name_changed_callback(conmon_client_t *client, conmon_client_notify_fn fn);
void conmon_client_set_dns_domain_name_changed_callback(conmon_client_t *client, conmon_client_notify_fn fn);
void conmon_client_set_subscriptions_changed_callback(conmon_client_t *client, conmon_client_subscriptions_fn fn);

// For applications without an event loop: the client's socket (invalid
// while closed), one read-and-handle step, and the due timer actions.
aud_socket_t conmon_client_get_socket(const conmon_client_t *client);
aud_error_t conmon_client_process_sockets_inner(conmon_client_t *client);
aud_error_t conmon_client_local_process_actions(conmon_client_t *client);

// Entry points for the domain provider.
void conmon_client_domain_event(conmon_client_t *client, conmon_domain_event_t event);
// One tunnel operation chunk addressed to this client.
aud_error_t conmon_client_domain_tunnel_receive(conmon_client_t *client, const uint8_t *chunk, size_t len);
// A lookup ended: found (status 0, with the device's domain address) or failed.
void conmon_client_domain_lookup_result(conmon_client_t *client, uint32_t lookup_id, int status,
                                        const uint8_t address[CONMON_DOMAIN_ADDRESS_SIZE]);
// The deferred check of queued domain messages whose deadline passed.
void conmon_client_domain_check_deadlines(conmon_client_t *client);
