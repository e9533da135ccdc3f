// The client object shared by the connection (conmon_connection.cpp), the
// client operations (conmon_client.cpp) and the domain path
// (conmon_domain_path.cpp). Not for use outside this folder.
#pragma once

#include <memory>
#include <vector>

#include "netaudio/conmon/conmon_channels.h"
#include "netaudio/conmon/conmon_client.h"
#include "netaudio/conmon/conmon_local_proto.h"
#include "netaudio/platform/aud_log.h"
#include "netaudio/platform/aud_runloop.h"
#include "netaudio/platform/aud_socket.h"

enum : uint8_t {
    CONMON_SLOT_KIND_DOMAIN = 0,
    CONMON_SLOT_KIND_LOCAL = 1,
};

struct conmon_request_slot_t {
    bool in_use;
    uint8_t kind;
    uint16_t seqnum;
    uint16_t opcode;
    uint16_t remote_id; // domain path only
    conmon_client_response_fn handler;
    // Requests to the local server: when sent, and when the answer is due.
    aud_utime_t sent;
    aud_utime_t deadline;
};

enum conmon_notify_kind_t {
    CONMON_NOTIFY_MANUAL,
    CONMON_NOTIFY_AUTO,
};

struct conmon_domain_path_t;

struct conmon_client_t {
    aud_env_t *env = nullptr;
    aud_log_t *log = nullptr;
    aud_runloop_t *loop = nullptr;
    conmon_client_config_t config{};
    void *context = nullptr;

    // Domain binding.
    bool has_binding = false;
    conmon_domain_provider_t provider{};
    conmon_domain_path_t *domain = nullptr;
    uint16_t domain_seqnum = 0; // ConMon heads built by the domain path

    // Local connection.
    uint16_t version = CL_VERSION_DEFAULT;
    aud_sockaddr_t server{};
    bool auto_connect = false;
    aud_socket_t sock = AUD_SOCKET_INVALID;
    uint16_t next_seqnum = 1;
    int state = CONMON_CLIENT_NO_CONNECTION;
    conmon_request_slot_t connect_slot{};
    aud_utime_t keepalive_interval{};
    aud_utime_t timeout_interval{};
    aud_timer_t *keepalive_timer = nullptr;
    aud_timer_t *timeout_timer = nullptr;
    bool keepalive_armed = false; // without an event loop
    bool timeout_armed = false;
    aud_utime_t next_keepalive{};
    aud_utime_t next_timeout{};
    std::unique_ptr<conmon_request_slot_t[]> slots; // allocated on first connect
    unsigned num_slots = 0;
    unsigned slots_in_use = 0;
    unsigned slot_cursor = 0;
    // Every request to the local server has an answer deadline.
    aud_timer_t *request_timer = nullptr;
    bool request_deadline_armed = false; // without an event loop
    aud_utime_t next_request_deadline{};
    // When the server last sent anything valid: a request that times out
    // with nothing heard since it was sent means the server is gone.
    aud_utime_t last_heard{};
    // A send met the server's port closed: the error that a read will no
    // longer report, handled from the request timer.
    aud_error_t unreachable = AUD_SUCCESS;
    // Repeats of the receive path's complaints about one server.
    aud_log_limiter_t log_limiter{};
    uint8_t tx[CL_MAX_MESSAGE_SIZE]{};
    uint8_t rx[CL_MAX_MESSAGE_SIZE]{};

    // What the local server told us.
    char device_name[CONMON_NAME_SIZE]{};
    char dns_domain_name[CONMON_DNS_NAME_SIZE]{};
    conmon_instance_id_t instance{};
    conmon_networks_t networks{};
    uint16_t capabilities = 0;
    uint32_t kept_a = 0, kept_b = 0;
    bool tx_metering_enabled = false;

    conmon_client_message_fn callbacks[CONMON_NUM_CHANNEL_TYPES][CONMON_NUM_ORIGINS]{};
    std::vector<conmon_subscription_entry_t> subscriptions;
    std::vector<conmon_subscription_entry_t> metering_subscriptions;

    size_t max_body = CONMON_MAX_BODY_ADHOC;
    int domain_mode = CONMON_DOMAIN_MODE_ADHOC;
    bool local_ready = false;
    bool remote_ready = false;

    // Delivery context for callbacks.
    bool in_event = false;
    bool delivering_named = false;
    char delivering_sender[CONMON_NAME_SIZE]{};
    conmon_message_head_t delivering_head{};
    bool has_message_info = false;
    conmon_message_info_t message_info{};

    conmon_channels_t *channels = nullptr;

    conmon_client_event_fn on_event = nullptr;
    conmon_client_notify_fn on_sockets_changed = nullptr;
    conmon_client_notify_fn on_auto_connection = nullptr;
    conmon_client_notify_fn on_networks_changed = nullptr;
    conmon_client_notify_fn on_device_name_changed = nullptr;
    conmon_client_notify_fn on_dns_domain_name_changed = nullptr;
    conmon_client_subscriptions_fn on_subscriptions_changed = nullptr;
};

// --- connection (conmon_connection.cpp) ---
aud_error_t ccl_init(conmon_client_t *client);
void ccl_term(conmon_client_t *client);
// A tracked request (handler or request given) or an untracked one.
aud_error_t ccl_send_request(conmon_client_t *client, size_t len, conmon_client_response_fn handler,
                             conmon_client_request_id_t *request);
// An untracked message (Clear remote); no flag bits, no slot.
aud_error_t ccl_send_untracked(conmon_client_t *client, size_t len, bool update_keepalive);
// Slot table shared with the domain path (allocated on first use).
aud_error_t ccl_alloc_slots(conmon_client_t *client);
conmon_request_slot_t *ccl_slot_alloc(conmon_client_t *client, uint8_t kind);
void ccl_slot_free(conmon_client_t *client, conmon_request_slot_t *slot);
// Frees the slot, then calls its handler with result.
void ccl_slot_complete(conmon_client_t *client, conmon_request_slot_t *slot, aud_error_t result);
uint16_t ccl_next_seqnum(conmon_client_t *client);

// --- client (conmon_client.cpp), called by the connection ---
void conmon_client_on_connection(conmon_client_t *client, conmon_notify_kind_t kind);
void conmon_client_on_connect_response(conmon_client_t *client, const cl_connect_response_t *response);
void conmon_client_reset(conmon_client_t *client);
void conmon_client_handle_local_event_message(conmon_client_t *client, const uint8_t *msg, size_t len);
// Applies a subscription list (Subscribe response or Subscriptions Changed):
// *changed gets the indexes of the rows that are new or changed. A malformed
// list changes nothing (INVALIDDATA); a full table stops with NOBUFS.
aud_error_t conmon_client_apply_subscription_list(conmon_client_t *client, const uint8_t *msg, size_t len,
                                                  std::vector<size_t> *changed);
// Calls the subscriptions-changed callback when rows changed.
void conmon_client_notify_subscriptions(conmon_client_t *client, const std::vector<size_t> &changed);
// Stores one decoded row (found by channel type and name, else the first free
// one); *index gets the row, *changed whether anything changed.
aud_error_t conmon_client_store_subscription(conmon_client_t *client, const conmon_subscription_entry_t *entry,
                                             size_t *index, bool *changed);
void conmon_client_set_own_device_name(conmon_client_t *client, const char *name);
void conmon_client_recompute(conmon_client_t *client, uint32_t flags);
void conmon_client_deliver(conmon_client_t *client, uint16_t channel_type, uint16_t origin,
                           const conmon_message_head_t *head, const uint8_t *body, const char *sender_name);

// --- domain path (conmon_domain_path.cpp) ---
aud_error_t conmon_domain_path_new(conmon_client_t *client, conmon_domain_path_t **out);
void conmon_domain_path_release(conmon_domain_path_t *path);
aud_error_t conmon_domain_path_register(conmon_client_t *client, conmon_client_response_fn handler,
                                        conmon_client_request_id_t *request, uint16_t channel_type,
                                        uint16_t origin, uint16_t port, bool add);
aud_error_t conmon_domain_path_subscribe(conmon_client_t *client, conmon_client_response_fn handler,
                                         conmon_client_request_id_t *request, uint16_t channel_type,
                                         const char *device_name, uint16_t port, bool add);
aud_error_t conmon_domain_path_send_control(conmon_client_t *client, conmon_client_response_fn handler,
                                            conmon_client_request_id_t *request, const char *device_name,
                                            uint16_t msg_type, const conmon_vendor_id_t *vendor_id,
                                            const uint8_t *body, uint16_t body_len,
                                            const aud_utime_t *delivery_timeout);
void conmon_domain_path_on_changing(conmon_client_t *client);
void conmon_domain_path_on_changed(conmon_client_t *client);
void conmon_domain_path_on_connection(conmon_client_t *client, bool connected);
