// The client operations: configuration, creation, monitoring registration,
// subscriptions, control messages and their routing, local events, the
// subscription tables, the sender name lookup, ready flags and client events.
#include <algorithm>
#include <cstring>
#include <new>

#include "netaudio/conmon/conmon_client_internal.h"

namespace {

// Channel types served by the client's own sockets rather than the server; open_channel_sockets
// intersects this with config.channel_mask. 0xA2 has bits 1, 5 and 7 set.
constexpr uint16_t OWN_SOCKET_CHANNELS = 0xA2; // metering, serial, vendor_broadcast

const char *errtext(aud_error_t err, char buf[AUD_ERROR_TEXT_SIZE])
{
    return aud_error_format(err, buf);
}

bool channel_in_mask(const conmon_client_t *c, uint16_t channel_type)
{
    // The range test comes first, so the shift never exceeds the mask's width.
    return channel_type < CONMON_NUM_CHANNEL_TYPES && (c->config.channel_mask & (1u << channel_type));
}

uint16_t access_mode(const conmon_client_t *c)
{
    return c->has_binding ? c->provider.access_mode : CONMON_ACCESS_MODE_NO_BINDING;
}

// No binding or no UUID getter gives ad hoc. An all-zero UUID means changing, all 0xFF means ad
// hoc, and any other value, including a mix of 00 and FF bytes, means managed.
int compute_domain_mode(const conmon_client_t *c)
{
    if (!c->has_binding || !c->provider.get_domain_uuid)
        return CONMON_DOMAIN_MODE_ADHOC;
    uint8_t uuid[CONMON_DOMAIN_UUID_SIZE];
    c->provider.get_domain_uuid(c->provider.context, uuid);
    bool zero = true, ones = true;
    for (uint8_t b : uuid) {
        zero = zero && b == 0x00;
        ones = ones && b == 0xFF;
    }
    return zero ? CONMON_DOMAIN_MODE_CHANGING : ones ? CONMON_DOMAIN_MODE_ADHOC : CONMON_DOMAIN_MODE_MANAGED;
}

bool binding_changing(const conmon_client_t *c)
{
    return c->has_binding && c->provider.is_changing && c->provider.is_changing(c->provider.context);
}

int connection_value(const conmon_client_t *c)
{
    // Without a binding or getter the value is 1.
    return c->has_binding && c->provider.get_connection ? c->provider.get_connection(c->provider.context) : 1;
}

// The destination counts as the own device when empty, absent or our own name.
bool is_own_device(const conmon_client_t *c, const char *name)
{
    // An empty own device name never matches, so then only an empty or null destination counts as
    // own.
    return !name || !name[0] || (c->device_name[0] && std::strncmp(name, c->device_name, CONMON_NAME_SIZE) == 0);
}

void drop_other_device_callbacks(conmon_client_t *c)
{
    // Starts at type 1, so type 0 keeps its other-device callback.
    for (uint16_t t = 1; t < CONMON_NUM_CHANNEL_TYPES; t++)
        c->callbacks[t][CONMON_ORIGIN_OTHER_DEVICES] = nullptr;
}

void clear_subscriptions(conmon_client_t *c)
{
    // Clears every row but keeps the table's fixed size.
    std::fill(c->subscriptions.begin(), c->subscriptions.end(), conmon_subscription_entry_t{});
}

// Networks changed (from an event or the handshake): bind the networks to
// system interfaces and bring the channel sockets in step.
void networks_updated(conmon_client_t *c)
{
    char eb[AUD_ERROR_TEXT_SIZE];
    if (c->channels) {
        aud_interface_t found[CONMON_MAX_NETWORKS]{};
        const aud_interface_t *ifaces[CONMON_MAX_NETWORKS] = {};
        aud_error_t err = AUD_SUCCESS;
        // Stops at the first failed lookup; on failure the channel set keeps its previous
        // interfaces.
        for (int i = 0; i < c->networks.num_networks && err == AUD_SUCCESS; i++) {
            err = aud_interface_by_index(c->networks.networks[i].interface_index, &found[i]);
            ifaces[i] = &found[i];
        }
        if (err != AUD_SUCCESS) {
            aud_log(c->log, AUD_LOG_WARNING, "%s: Error initialising interfaces: %s\n",
                    "conmon_client_handle_local_event_message", errtext(err, eb));
        } else {
            (void)conmon_channels_set_interfaces(c->channels, ifaces);
            (void)conmon_channels_update_sockets(c->channels);
            (void)conmon_channels_update_tx_multicast_sockets(c->channels);
        }
    }
    // Called even without channels or after a failed lookup, since c->networks has already
    // changed.
    if (c->on_networks_changed)
        c->on_networks_changed(c);
}

// Messages from the client's own channel sockets.
void channel_dispatch(void *user, uint16_t channel_type, const conmon_message_head_t *head, const uint8_t *body,
                      uint16_t, int)
{
    auto *c = static_cast<conmon_client_t *>(user);
    conmon_instance_id_t source;
    conmon_message_head_get_instance_id(head, &source);
    // Origin is own device only when the head's instance id equals the client's instance. The body
    // length and network arguments are not used.
    const uint16_t origin = conmon_instance_id_equal(&source, &c->instance) ? CONMON_ORIGIN_OWN_DEVICE
                                                                            : CONMON_ORIGIN_OTHER_DEVICES;
    conmon_client_deliver(c, channel_type, origin, head, body, nullptr);
}

// Builds the channel set for the masked types, with multicast loopback off and own set to the
// client's instance. A metering failure is tolerated when ignore_metering_failure is set.
// Vendor_broadcast opens only for a group in the multicast range; otherwise the channel exists
// without sockets. On error the partly built set stays in c->channels, and conmon_client_new frees
// it through conmon_client_release.
aud_error_t open_channel_sockets(conmon_client_t *c)
{
    char eb[AUD_ERROR_TEXT_SIZE];
    const uint16_t mask = c->config.channel_mask & OWN_SOCKET_CHANNELS;
    if (!mask)
        return AUD_SUCCESS;
    aud_error_t err = conmon_channels_new(c->env, &c->networks, &c->instance, mask, false, &c->channels);
    if (err != AUD_SUCCESS)
        return err;
    if (mask & (1u << CONMON_CHANNEL_TYPE_METERING)) {
        err = conmon_channel_init_remote_unicast(c->channels, CONMON_CHANNEL_TYPE_METERING, c->config.metering_port);
        if (err != AUD_SUCCESS) {
            aud_log(c->log, AUD_LOG_ERROR, "%s: Error initialising metering channel: %s\n", "conmon_client_new",
                    errtext(err, eb));
            if (!c->config.ignore_metering_failure)
                return err;
        }
    }
    if (mask & (1u << CONMON_CHANNEL_TYPE_SERIAL)) {
        err = conmon_channel_init_remote_multicast(c->channels, CONMON_CHANNEL_TYPE_SERIAL, CONMON_SERIAL_GROUP,
                                                   CONMON_SERIAL_PORT);
        if (err != AUD_SUCCESS)
            return err;
    }
    const uint32_t group = c->config.vendor_broadcast_group;
    // Example: a configured group of 0 fails the 0xE test, so vendor_broadcast is left closed
    // without an error.
    if ((mask & (1u << CONMON_CHANNEL_TYPE_VENDOR_BROADCAST)) && (group >> 28) == 0xE) {
        err = conmon_channel_init_remote_multicast(c->channels, CONMON_CHANNEL_TYPE_VENDOR_BROADCAST, group,
                                                   CONMON_VENDOR_BROADCAST_PORT);
        if (err != AUD_SUCCESS)
            return err;
    }
    // A limit of 0 in the config means CONMON_CHANNEL_DEFAULT_READ_LIMIT (32), since the channel
    // set refuses 0.
    const unsigned limits[3] = {c->config.metering_read_limit, c->config.serial_read_limit,
                                c->config.vendor_broadcast_read_limit};
    const uint16_t types[3] = {CONMON_CHANNEL_TYPE_METERING, CONMON_CHANNEL_TYPE_SERIAL,
                               CONMON_CHANNEL_TYPE_VENDOR_BROADCAST};
    // Uses the domain mode that conmon_client_new computed before calling here.
    const bool adhoc = c->domain_mode == CONMON_DOMAIN_MODE_ADHOC;
    for (int i = 0; i < 3; i++) {
        if (!conmon_channel_exists(c->channels, types[i]))
            continue;
        (void)conmon_channel_set_read_limit(c->channels, types[i], limits[i] ? limits[i] : CONMON_CHANNEL_DEFAULT_READ_LIMIT);
        (void)conmon_channel_set_callback(c->channels, types[i], channel_dispatch, c);
        // serial and vendor_broadcast messages are taken only in the ad hoc domain.
        (void)conmon_channel_set_enabled(c->channels, types[i], types[i] == CONMON_CHANNEL_TYPE_METERING || adhoc);
    }
    conmon_channels_set_adhoc(c->channels, adhoc);
    return conmon_channels_initialise(c->channels);
}

// Metering stays enabled in every mode; serial and vendor_broadcast follow ad hoc.
void set_own_socket_channels_enabled(conmon_client_t *c)
{
    if (!c->channels)
        return;
    const bool adhoc = c->domain_mode == CONMON_DOMAIN_MODE_ADHOC;
    conmon_channels_set_adhoc(c->channels, adhoc);
    for (uint16_t t : {CONMON_CHANNEL_TYPE_SERIAL, CONMON_CHANNEL_TYPE_VENDOR_BROADCAST})
        if (conmon_channel_exists(c->channels, t))
            (void)conmon_channel_set_enabled(c->channels, t, adhoc);
}

// Decodes a plain or named channel message. Type and origin are range-checked because they index
// c->callbacks. Named and non-control messages are delivered directly. A control message needs a
// callback, and with a binding its route (routing_flags & 3) must fit the mode: 3 only when
// managed, 2 only when ad hoc, 0 and 1 always. Example: flags 0x06 give route 2, dropped when
// managed.
void handle_channel_message(conmon_client_t *c, const uint8_t *msg, size_t len, bool named)
{
    cl_channel_message_t m;
    const aud_error_t err = named ? cl_decode_named_channel_message(msg, len, &m)
                                  : cl_decode_channel_message(msg, len, &m);
    if (err != AUD_SUCCESS || m.channel_type >= CONMON_NUM_CHANNEL_TYPES || m.origin >= CONMON_NUM_ORIGINS) {
        aud_log_limited(c->log, &c->log_limiter, AUD_LOG_ERROR, "%s: dropping malformed %s\n", "conmon_client_handle_local_event_message",
                named ? "Named Channel Message" : "Channel Message");
        return;
    }
    if (named) {
        conmon_client_deliver(c, m.channel_type, m.origin, &m.head, m.body, m.sender_name);
        return;
    }
    if (m.channel_type != CONMON_CHANNEL_TYPE_CONTROL) {
        conmon_client_deliver(c, m.channel_type, m.origin, &m.head, m.body, nullptr);
        return;
    }
    if (!c->callbacks[CONMON_CHANNEL_TYPE_CONTROL][m.origin])
        return;
    if (c->has_binding) {
        const uint8_t route = m.routing_flags & 0x3;
        if ((route == 3 && c->domain_mode != CONMON_DOMAIN_MODE_MANAGED) ||
            (route == 2 && c->domain_mode != CONMON_DOMAIN_MODE_ADHOC))
            return;
    }
    // message_info is readable through conmon_client_get_message_info only for the duration of
    // this delivery.
    c->has_message_info = true;
    c->message_info = conmon_message_info_t{1, m.routing_flags};
    conmon_client_deliver(c, m.channel_type, m.origin, &m.head, m.body, nullptr);
    c->has_message_info = false;
}

// Local server or domain path for a Register / Subscribe.
bool route_local(const conmon_client_t *c, uint16_t origin)
{
    // Managed clients with a domain path send other-device requests there; everything else goes to
    // the local server.
    return origin == CONMON_ORIGIN_OWN_DEVICE || c->domain_mode == CONMON_DOMAIN_MODE_ADHOC || !c->domain;
}

uint16_t metering_port(const conmon_client_t *c, uint16_t channel_type)
{
    // 0 for non-metering types, without a channel set, or when the metering socket is closed
    // (conmon_channel_get_port reports 0).
    if (channel_type != CONMON_CHANNEL_TYPE_METERING || !c->channels)
        return 0;
    return conmon_channel_get_port(c->channels, CONMON_CHANNEL_TYPE_METERING);
}

// Shared body of subscribe and unsubscribe. Changing mode fails with AUD_ERR_INVALIDSTATE. Managed
// mode with a domain path uses that path, and every other case sends a request to the local
// server, with the metering port for the metering channel. The error, if any, is returned after
// table cleanup.
aud_error_t subscribe_inner(conmon_client_t *c, conmon_client_response_fn handler, conmon_client_request_id_t *request,
                            uint16_t channel_type, const char *device_name, bool add)
{
    const char *fn = add ? "conmon_client_subscribe" : "conmon_client_unsubscribe";
    char eb[AUD_ERROR_TEXT_SIZE];
    if (!c || !device_name || channel_type >= CONMON_NUM_CHANNEL_TYPES)
        return AUD_ERR_INVALIDPARAMETER;
    if (!channel_in_mask(c, channel_type)) {
        aud_log(c->log, AUD_LOG_ERROR, "%s: not initialised\n", fn);
        return AUD_ERR_NOTINITIALISED;
    }
    aud_error_t err;
    if (c->domain_mode == CONMON_DOMAIN_MODE_CHANGING) {
        err = AUD_ERR_INVALIDSTATE;
    } else if (c->domain_mode == CONMON_DOMAIN_MODE_MANAGED && c->domain) {
        err = conmon_domain_path_subscribe(c, handler, request, channel_type, device_name,
                                           metering_port(c, channel_type), add);
    } else {
        size_t len = 0;
        err = cl_build_subscribe(c->tx, sizeof c->tx, c->version, 0, add ? CL_OP_SUBSCRIBE : CL_OP_UNSUBSCRIBE,
                                 channel_type, metering_port(c, channel_type), device_name, &len);
        if (err == AUD_SUCCESS)
            err = ccl_send_request(c, len, handler, request);
        if (err != AUD_SUCCESS)
            aud_log(c->log, AUD_LOG_ERROR, "%s: error sending message: %s\n", fn, errtext(err, eb));
    }
    // Names are compared on at most CONMON_NAME_SIZE-1 characters, and only rows in use are
    // considered.
    if (!add) {
        // The row goes even when the request could not be sent: the caller is done with it.
        for (auto &row : c->subscriptions)
            if (row.flags && row.channel_type == channel_type &&
                std::strncmp(row.device_name, device_name, CONMON_NAME_SIZE - 1) == 0)
                row = conmon_subscription_entry_t{};
    }
    return err;
}

} // namespace

// --- configuration ---------------------------------------------------------

aud_error_t conmon_client_config_new(const char *client_name, conmon_client_config_t **out)
{
    if (!client_name || !out)
        return AUD_ERR_INVALIDPARAMETER;
    // Value-initialised, so client_name stays terminated after the strncpy of at most size-1
    // bytes.
    auto *config = new (std::nothrow) conmon_client_config_t{};
    if (!config)
        return AUD_ERR_NOMEMORY;
    std::strncpy(config->client_name, client_name, sizeof config->client_name - 1);
    config->server_address = 0x7F000001u;
    config->server_port = CONMON_CLIENT_DEFAULT_PORT;
    config->protocol_version = CL_VERSION_DEFAULT;
    config->channel_mask = CONMON_CLIENT_DEFAULT_CHANNEL_MASK;
    *out = config;
    return AUD_SUCCESS;
}

void conmon_client_config_release(conmon_client_config_t *config)
{
    delete config;
}

const char *conmon_client_event_name(unsigned bit)
{
    static const char *const names[] = {"domain changing",      "domain changed",     "ddm connection changed",
                                        "local connection changed", "local ready changed", "remote ready changed",
                                        "max body size changed"};
    // Null for any bit past the seven names.
    return bit < sizeof names / sizeof names[0] ? names[bit] : nullptr;
}

// --- creation ----------------------------------------------------------------

aud_error_t conmon_client_new(aud_env_t *env, const conmon_domain_provider_t *provider,
                              const conmon_client_config_t *config, conmon_client_t **out)
{
    // Requires a non-empty client name, and a provider access mode of 1 or 2.
    if (!env || !config || !out || !config->client_name[0])
        return AUD_ERR_INVALIDPARAMETER;
    if (provider && provider->access_mode != CONMON_ACCESS_MODE_1 && provider->access_mode != CONMON_ACCESS_MODE_2)
        return AUD_ERR_INVALIDDATA;
    auto *c = new (std::nothrow) conmon_client_t;
    if (!c)
        return AUD_ERR_NOMEMORY;
    c->env = env;
    c->log = aud_env_get_log(env);
    c->loop = aud_env_get_runloop(env);
    c->config = *config;
    // The caller's config may lack a terminator.
    c->config.client_name[sizeof c->config.client_name - 1] = '\0';
    // Clamped so set_options never reads past domain_options.
    if (c->config.domain_options_len > sizeof c->config.domain_options)
        c->config.domain_options_len = sizeof c->config.domain_options;
    if (provider) {
        c->has_binding = true;
        c->provider = *provider;
        if (c->config.has_domain_options && c->provider.set_options)
            c->provider.set_options(c->provider.context, c->config.domain_options, c->config.domain_options_len);
    }
    // Each step runs only if the previous one succeeded. On any failure conmon_client_release
    // undoes whatever was built.
    aud_error_t err = ccl_init(c);
    if (err == AUD_SUCCESS && c->has_binding)
        err = conmon_domain_path_new(c, &c->domain);
    if (err == AUD_SUCCESS) {
        c->domain_mode = compute_domain_mode(c);
        // Max body follows the mode here and again in conmon_client_recompute.
        c->max_body = c->domain_mode == CONMON_DOMAIN_MODE_MANAGED ? CONMON_MAX_BODY_MANAGED : CONMON_MAX_BODY_ADHOC;
        // Both tables get a fixed row count; conmon_client_store_subscription never grows them.
        c->subscriptions.assign(CONMON_CLIENT_SUBSCRIPTION_ROWS, conmon_subscription_entry_t{});
        c->metering_subscriptions.assign(CONMON_CLIENT_SUBSCRIPTION_ROWS, conmon_subscription_entry_t{});
        err = open_channel_sockets(c);
    }
    if (err != AUD_SUCCESS) {
        conmon_client_release(c);
        return err;
    }
    c->remote_ready = false;
    *out = c;
    return AUD_SUCCESS;
}

// Event callbacks are cleared before the disconnect, which may otherwise report into the owner.
// The domain path is released before the channels, and ccl_term runs last.
void conmon_client_release(conmon_client_t *c)
{
    if (!c)
        return;
    // The owner is tearing down: no callbacks into it from here on.
    c->on_event = nullptr;
    c->on_sockets_changed = nullptr;
    c->on_auto_connection = nullptr;
    (void)conmon_client_local_disconnect(c);
    conmon_domain_path_release(c->domain);
    c->domain = nullptr;
    conmon_channels_release(c->channels);
    ccl_term(c);
    delete c;
}

void conmon_client_set_context(conmon_client_t *c, void *context)
{
    if (c)
        c->context = context;
}

void *conmon_client_get_context(const conmon_client_t *c)
{
    return c ? c->context : nullptr;
}

// --- state from the connection ---------------------------------------------------

void conmon_client_recompute(conmon_client_t *c, uint32_t flags)
{
    // Recomputes the domain mode, max body and the two ready flags. The accumulated flags go to
    // on_event in one call, only if any are set. Remote ready is false while the binding changes:
    // it equals local ready in ad hoc mode, means a DDM connection when managed, and is false in
    // changing mode. Example: first connection in ad hoc mode reports LOCAL_CONNECTION_CHANGED,
    // LOCAL_READY_CHANGED and REMOTE_READY_CHANGED together.
    const int mode = compute_domain_mode(c);
    if (mode != c->domain_mode) {
        c->domain_mode = mode;
        // Serial and vendor_broadcast acceptance follows the new mode at once.
        set_own_socket_channels_enabled(c);
    }
    const size_t max_body = mode == CONMON_DOMAIN_MODE_MANAGED ? CONMON_MAX_BODY_MANAGED : CONMON_MAX_BODY_ADHOC;
    if (max_body != c->max_body) {
        c->max_body = max_body;
        flags |= CONMON_CLIENT_EVENT_MAX_BODY_SIZE_CHANGED;
    }
    const bool local = c->state == CONMON_CLIENT_CONNECTED;
    bool remote = false;
    if (!binding_changing(c)) {
        if (mode == CONMON_DOMAIN_MODE_ADHOC)
            remote = local;
        else if (mode == CONMON_DOMAIN_MODE_MANAGED)
            remote = connection_value(c) == CONMON_DDM_CONNECTED;
    }
    if (local != c->local_ready) {
        c->local_ready = local;
        flags |= CONMON_CLIENT_EVENT_LOCAL_READY_CHANGED;
    }
    if (remote != c->remote_ready) {
        c->remote_ready = remote;
        flags |= CONMON_CLIENT_EVENT_REMOTE_READY_CHANGED;
    }
    if (flags && c->on_event)
        c->on_event(c, flags);
}

void conmon_client_on_connection(conmon_client_t *c, conmon_notify_kind_t kind)
{
    // The auto-connection notice runs before the ready flags are recomputed.
    if (kind == CONMON_NOTIFY_AUTO && c->on_auto_connection)
        c->on_auto_connection(c);
    conmon_client_recompute(c, CONMON_CLIENT_EVENT_LOCAL_CONNECTION_CHANGED);
}

void conmon_client_on_connect_response(conmon_client_t *c, const cl_connect_response_t *r)
{
    std::memcpy(c->device_name, r->device_name, sizeof c->device_name);
    std::memcpy(c->dns_domain_name, r->dns_domain_name, sizeof c->dns_domain_name);
    c->instance = r->instance;
    c->capabilities = r->capabilities;
    c->kept_a = r->kept_a;
    c->kept_b = r->kept_b;
    // Interfaces are rebound only when the networks really changed.
    if (!conmon_networks_equal(&c->networks, &r->networks)) {
        c->networks = r->networks;
        networks_updated(c);
    }
}

// Clears what belonged to the lost connection. In ad hoc mode the other-device callbacks and
// subscriptions go too; managed mode keeps them, since the domain path carries them. Local request
// slots are freed, own-device callbacks dropped, identity cleared and transmit sockets closed.
void conmon_client_reset(conmon_client_t *c)
{
    if (c->domain_mode == CONMON_DOMAIN_MODE_ADHOC) {
        drop_other_device_callbacks(c);
        clear_subscriptions(c);
    }
    if (c->channels)
        conmon_channels_close_tx_sockets(c->channels);
    for (unsigned i = 0; i < c->num_slots; i++)
        if (c->slots[i].in_use && c->slots[i].kind == CONMON_SLOT_KIND_LOCAL)
            ccl_slot_free(c, &c->slots[i]);
    for (auto &row : c->callbacks)
        row[CONMON_ORIGIN_OWN_DEVICE] = nullptr;
    std::memset(c->device_name, 0, sizeof c->device_name);
    c->networks = conmon_networks_t{};
    c->instance = conmon_instance_id_t{};
    c->tx_metering_enabled = false;
}

void conmon_client_set_own_device_name(conmon_client_t *c, const char *name)
{
    std::memset(c->device_name, 0, sizeof c->device_name);
    // The zero fill plus copying at most size-1 bytes keeps the name terminated.
    std::strncpy(c->device_name, name, sizeof c->device_name - 1);
}

// --- queries -------------------------------------------------------------------

bool conmon_client_is_local_ready(const conmon_client_t *c)
{
    // Reads the connection state directly rather than the cached local_ready.
    return c && c->state == CONMON_CLIENT_CONNECTED;
}

bool conmon_client_is_remote_ready(const conmon_client_t *c)
{
    return c && c->remote_ready;
}

int conmon_client_domain_mode(const conmon_client_t *c)
{
    return c ? c->domain_mode : CONMON_DOMAIN_MODE_ADHOC;
}

size_t conmon_client_max_body_size(const conmon_client_t *c)
{
    return c ? c->max_body : CONMON_MAX_BODY_ADHOC;
}

const conmon_networks_t *conmon_client_get_networks(const conmon_client_t *c)
{
    // The networks are withheld unless connected, as they may be stale or cleared.
    return c && c->state == CONMON_CLIENT_CONNECTED ? &c->networks : nullptr;
}

const conmon_instance_id_t *conmon_client_get_instance_id(const conmon_client_t *c)
{
    return c && c->state == CONMON_CLIENT_CONNECTED ? &c->instance : nullptr;
}

const char *conmon_client_get_device_name(const conmon_client_t *c)
{
    return c ? c->device_name : "";
}

const char *conmon_client_get_dns_domain_name(const conmon_client_t *c)
{
    return c ? c->dns_domain_name : "";
}

const conmon_message_info_t *conmon_client_get_message_info(const conmon_client_t *c)
{
    return c && c->has_message_info ? &c->message_info : nullptr;
}

// --- registration ------------------------------------------------------------------

aud_error_t conmon_client_register_monitoring_messages(conmon_client_t *c, conmon_client_response_fn handler,
                                                       conmon_client_request_id_t *request, uint16_t channel_type,
                                                       uint16_t origin, conmon_client_message_fn callback)
{
    // Stores the callback, or a null callback to deregister. It then tells the local server or the
    // domain path, unless the client's own sockets carry the channel. Other-device registration
    // fails while the domain changes. Access mode 2 in a managed domain refuses own-device and
    // LOCAL-channel registrations.
    static const char *const fn = "conmon_client_register_monitoring_messages";
    char eb[AUD_ERROR_TEXT_SIZE];
    if (!c || channel_type >= CONMON_NUM_CHANNEL_TYPES || origin >= CONMON_NUM_ORIGINS)
        return AUD_ERR_INVALIDPARAMETER;
    aud_log(c->log, AUD_LOG_DEBUG, "%s: starting\n", fn);
    if (request)
        *request = nullptr;
    if (!channel_in_mask(c, channel_type)) {
        aud_log(c->log, AUD_LOG_ERROR, "%s: not initialised\n", fn);
        return AUD_ERR_NOTINITIALISED;
    }
    if (origin == CONMON_ORIGIN_OTHER_DEVICES && c->domain_mode == CONMON_DOMAIN_MODE_CHANGING)
        return AUD_ERR_INVALIDSTATE;
    if (access_mode(c) == CONMON_ACCESS_MODE_2 && c->domain_mode == CONMON_DOMAIN_MODE_MANAGED &&
        (origin == CONMON_ORIGIN_OWN_DEVICE || channel_type == CONMON_CHANNEL_TYPE_LOCAL))
        return AUD_ERR_INVALIDSTATE;
    const conmon_client_message_fn previous = c->callbacks[channel_type][origin];
    c->callbacks[channel_type][origin] = callback;
    // In a managed domain, other-device serial and vendor_broadcast still need a domain path
    // registration.
    if ((channel_type == CONMON_CHANNEL_TYPE_SERIAL || channel_type == CONMON_CHANNEL_TYPE_VENDOR_BROADCAST) &&
        (c->domain_mode == CONMON_DOMAIN_MODE_ADHOC || origin == CONMON_ORIGIN_OWN_DEVICE)) {
        aud_log(c->log, AUD_LOG_DEBUG, "%s: finished\n", fn);
        return AUD_SUCCESS; // the client's own sockets carry these
    }
    aud_error_t err;
    const uint16_t port = metering_port(c, channel_type);
    if (route_local(c, origin)) {
        size_t len = 0;
        err = cl_build_register(c->tx, sizeof c->tx, c->version, 0, callback ? CL_OP_REGISTER : CL_OP_DEREGISTER,
                                channel_type, origin, port, &len);
        if (err == AUD_SUCCESS)
            err = ccl_send_request(c, len, handler, request);
        if (err != AUD_SUCCESS)
            aud_log(c->log, AUD_LOG_ERROR, "%s: error sending message: %s\n", fn, errtext(err, eb));
    } else {
        err = conmon_domain_path_register(c, handler, request, channel_type, origin, port, callback != nullptr);
    }
    if (err != AUD_SUCCESS) {
        // A refused registration leaves the table as it was, so that a later
        // check sees the callback missing and registers again.
        c->callbacks[channel_type][origin] = previous;
        return err;
    }
    aud_log(c->log, AUD_LOG_DEBUG, "%s: finished\n", fn);
    return AUD_SUCCESS;
}

aud_error_t conmon_client_get_registered_callback(const conmon_client_t *c, uint16_t channel_type, uint16_t origin,
                                                  conmon_client_message_fn *callback)
{
    if (!c || !callback || channel_type >= CONMON_NUM_CHANNEL_TYPES || origin >= CONMON_NUM_ORIGINS)
        return AUD_ERR_INVALIDPARAMETER;
    *callback = nullptr;
    // The callback is nulled first, so an AUD_ERR_NOTCONN caller reads null.
    if (c->state == CONMON_CLIENT_NO_CONNECTION || c->state == CONMON_CLIENT_CONNECTING)
        return AUD_ERR_NOTCONN;
    *callback = c->callbacks[channel_type][origin];
    return AUD_SUCCESS;
}

// --- subscriptions -------------------------------------------------------------------

aud_error_t conmon_client_subscribe(conmon_client_t *c, conmon_client_response_fn handler,
                                    conmon_client_request_id_t *request, uint16_t channel_type, const char *device_name)
{
    return subscribe_inner(c, handler, request, channel_type, device_name, true);
}

aud_error_t conmon_client_unsubscribe(conmon_client_t *c, conmon_client_response_fn handler,
                                      conmon_client_request_id_t *request, uint16_t channel_type,
                                      const char *device_name)
{
    return subscribe_inner(c, handler, request, channel_type, device_name, false);
}

// Finds the in-use row with the same channel type and name, or else takes the lowest free row, and
// AUD_ERR_NOBUFS when there is none. It then syncs the address, multicast info, status and values
// from e. changed is true only when something differed. Example: a new entry takes free row 2, so
// index 2 and changed is true; storing it again unchanged gives changed false.
aud_error_t conmon_client_store_subscription(conmon_client_t *c, const conmon_subscription_entry_t *e, size_t *index,
                                             bool *changed)
{
    size_t found = c->subscriptions.size(), free_row = c->subscriptions.size();
    for (size_t i = 0; i < c->subscriptions.size(); i++) {
        const auto &row = c->subscriptions[i];
        if (!row.flags) {
            free_row = std::min(free_row, i);
            continue;
        }
        if (row.channel_type == e->channel_type && std::strcmp(row.device_name, e->device_name) == 0) {
            found = i;
            break;
        }
    }
    *changed = false;
    if (found == c->subscriptions.size()) {
        if (free_row == c->subscriptions.size())
            return AUD_ERR_NOBUFS;
        found = free_row;
        auto &row = c->subscriptions[found];
        row = conmon_subscription_entry_t{};
        row.flags = CONMON_SUBSCRIPTION_FLAG_IN_USE;
        row.channel_type = e->channel_type;
        std::memcpy(row.device_name, e->device_name, sizeof row.device_name);
        row.status = e->status;
        *changed = true;
    }
    auto &row = c->subscriptions[found];
    if (e->flags & CONMON_SUBSCRIPTION_FLAG_ADDRESS_VALID) {
        if (!(row.flags & CONMON_SUBSCRIPTION_FLAG_ADDRESS_VALID) || !conmon_instance_id_equal(&row.address, &e->address)) {
            row.address = e->address;
            row.flags |= CONMON_SUBSCRIPTION_FLAG_ADDRESS_VALID;
            *changed = true;
        }
    } else if (row.flags & CONMON_SUBSCRIPTION_FLAG_ADDRESS_VALID) {
        // The cast keeps the complemented mask within the uint8_t flags.
        row.flags &= static_cast<uint8_t>(~CONMON_SUBSCRIPTION_FLAG_ADDRESS_VALID);
        row.address = conmon_instance_id_t{};
        *changed = true;
    }
    if (e->flags & CONMON_SUBSCRIPTION_FLAG_MULTICAST_VALID) {
        if (!(row.flags & CONMON_SUBSCRIPTION_FLAG_MULTICAST_VALID) ||
            std::memcmp(&row.multicast, &e->multicast, sizeof row.multicast) != 0) {
            row.multicast = e->multicast;
            row.flags |= CONMON_SUBSCRIPTION_FLAG_MULTICAST_VALID;
            *changed = true;
        }
    } else if (row.flags & CONMON_SUBSCRIPTION_FLAG_MULTICAST_VALID) {
        row.flags &= static_cast<uint8_t>(~CONMON_SUBSCRIPTION_FLAG_MULTICAST_VALID);
        row.multicast = conmon_multicast_info_t{};
        *changed = true;
    }
    if (row.status != e->status || row.value_g != e->value_g || row.value_h != e->value_h) {
        row.status = e->status;
        row.value_g = e->value_g;
        row.value_h = e->value_h;
        *changed = true;
    }
    *index = found;
    return AUD_SUCCESS;
}

// Decodes the count and the full flag, then every record before touching any table. With full set,
// each record goes to the subscription table and changed gets each altered row once. A full table
// stops with AUD_ERR_NOBUFS but keeps the rows stored so far. Without full, the list replaces the
// metering table only while transmit metering is enabled. It is cut to the table's size.
aud_error_t conmon_client_apply_subscription_list(conmon_client_t *c, const uint8_t *msg, size_t len,
                                                  std::vector<size_t> *changed)
{
    uint16_t count = 0;
    bool full = false;
    changed->clear();
    if (cl_decode_subscription_list(msg, len, &count, &full) != AUD_SUCCESS)
        return AUD_ERR_INVALIDDATA;
    // Decode everything first: a list with one bad record changes nothing.
    std::vector<conmon_subscription_entry_t> entries(count);
    for (uint16_t i = 0; i < count; i++) {
        if (cl_decode_subscription_record(msg, len, i, &entries[i]) != AUD_SUCCESS) {
            aud_log_limited(c->log, &c->log_limiter, AUD_LOG_ERROR,
                            "%s: dropping subscription list with a malformed record %u\n",
                            "conmon_client_apply_subscription_list", unsigned(i));
            return AUD_ERR_INVALIDDATA;
        }
    }
    if (full) {
        for (const auto &e : entries) {
            size_t index = 0;
            bool row_changed = false;
            const aud_error_t err = conmon_client_store_subscription(c, &e, &index, &row_changed);
            if (err != AUD_SUCCESS) {
                aud_log_limited(c->log, &c->log_limiter, AUD_LOG_WARNING, "%s: subscription table full\n",
                                "conmon_client_apply_subscription_list");
                // changed still lists the earlier rows, and the caller notifies for anything but
                // AUD_ERR_INVALIDDATA.
                return err;
            }
            if (row_changed && std::find(changed->begin(), changed->end(), index) == changed->end())
                changed->push_back(index);
        }
        return AUD_SUCCESS;
    }
    if (c->tx_metering_enabled) {
        std::fill(c->metering_subscriptions.begin(), c->metering_subscriptions.end(), conmon_subscription_entry_t{});
        for (size_t i = 0; i < entries.size() && i < c->metering_subscriptions.size(); i++)
            c->metering_subscriptions[i] = entries[i];
    }
    return AUD_SUCCESS;
}

// Passes pointers into the subscription table, valid while the table is not changed.
void conmon_client_notify_subscriptions(conmon_client_t *c, const std::vector<size_t> &changed)
{
    if (changed.empty() || !c->on_subscriptions_changed)
        return;
    std::vector<const conmon_subscription_entry_t *> rows;
    for (size_t i : changed)
        rows.push_back(&c->subscriptions[i]);
    c->on_subscriptions_changed(c, static_cast<unsigned>(rows.size()), rows.data());
}

unsigned conmon_client_get_subscription_count(const conmon_client_t *c)
{
    return c ? static_cast<unsigned>(c->subscriptions.size()) : 0;
}

const conmon_subscription_entry_t *conmon_client_get_subscription(const conmon_client_t *c, unsigned index)
{
    // Free rows read as null.
    if (!c || index >= c->subscriptions.size() || !c->subscriptions[index].flags)
        return nullptr;
    return &c->subscriptions[index];
}

const conmon_subscription_entry_t *conmon_client_get_metering_subscription(const conmon_client_t *c, unsigned index)
{
    if (!c || index >= c->metering_subscriptions.size() || !c->metering_subscriptions[index].flags)
        return nullptr;
    return &c->metering_subscriptions[index];
}

// Looks in order at the client's own instance (only while connected), then subscription rows with
// a valid address whose device id matches, then the sender of the named message now being
// delivered. Subscription rows compare the device id alone, not the whole instance id.
const char *conmon_client_get_sender_name(const conmon_client_t *c, const conmon_instance_id_t *instance)
{
    if (!c || !instance)
        return nullptr;
    if (c->state == CONMON_CLIENT_CONNECTED && conmon_instance_id_equal(instance, &c->instance))
        return c->device_name;
    for (const auto &row : c->subscriptions)
        if (row.flags && (row.flags & CONMON_SUBSCRIPTION_FLAG_ADDRESS_VALID) &&
            std::memcmp(row.address.device_id, instance->device_id, CONMON_DEVICE_ID_SIZE) == 0)
            return row.device_name;
    if (c->delivering_named) {
        conmon_instance_id_t sender;
        conmon_message_head_get_instance_id(&c->delivering_head, &sender);
        if (conmon_instance_id_equal(&sender, instance))
            return c->delivering_sender;
    }
    return nullptr;
}

// --- control messages ------------------------------------------------------------------

aud_error_t conmon_client_send_control_message(conmon_client_t *c, conmon_client_response_fn handler,
                                               conmon_client_request_id_t *request, const char *device_name,
                                               uint16_t msg_type, const conmon_vendor_id_t *vendor_id,
                                               const uint8_t *body, uint16_t body_len,
                                               const aud_utime_t *delivery_timeout)
{
    // Checks mode, body size and the minimum length of 8 for the netaudio vendor id. It then picks
    // the route by access mode. Mode 2 in a managed domain refuses the own device and routes
    // everything else through the domain. Mode 1 uses the domain only for other devices in a
    // managed domain. No binding always goes local. Without a domain path a domain route falls
    // back to the local server.
    static const char *const fn = "conmon_client_send_control_message";
    char eb[AUD_ERROR_TEXT_SIZE];
    if (!c || !vendor_id || (body_len && !body))
        return AUD_ERR_INVALIDPARAMETER;
    aud_log(c->log, AUD_LOG_DEBUG, "%s: starting\n", fn);
    if (request)
        *request = nullptr;
    if (c->domain_mode == CONMON_DOMAIN_MODE_CHANGING)
        return AUD_ERR_INVALIDSTATE;
    if (body_len > c->max_body)
        return AUD_ERR_TRUNCATED;
    if (conmon_vendor_id_equal(vendor_id, &CONMON_VENDOR_ID_NETAUDIO) && body_len < 8) {
        aud_log(c->log, AUD_LOG_ERROR, "%s: message (body) size too small %u\n", fn, body_len);
        return AUD_ERR_MSGSIZE;
    }
    const bool own = is_own_device(c, device_name);
    const bool managed = c->domain_mode == CONMON_DOMAIN_MODE_MANAGED;
    bool via_domain = false;
    switch (access_mode(c)) {
    case CONMON_ACCESS_MODE_2:
        if (managed && own)
            return AUD_ERR_INVALIDSTATE;
        via_domain = managed;
        break;
    case CONMON_ACCESS_MODE_1: via_domain = managed && !own; break;
    case CONMON_ACCESS_MODE_NO_BINDING: break;
    default: return AUD_ERR_INVALIDSTATE;
    }
    aud_error_t err;
    if (via_domain && c->domain) {
        err = conmon_domain_path_send_control(c, handler, request, device_name, msg_type, vendor_id, body, body_len,
                                              delivery_timeout);
    } else {
        cl_timeout_t timeout{};
        // A negative part gives a zero timeout, which is still sent because delivery_timeout was
        // given. Example: secs -1 sends {0, 0}.
        if (delivery_timeout && delivery_timeout->secs >= 0 && delivery_timeout->usecs >= 0)
            timeout = cl_timeout_t{static_cast<uint32_t>(delivery_timeout->secs),
                                   static_cast<uint32_t>(delivery_timeout->usecs)};
        size_t len = 0;
        err = cl_build_send_message(c->tx, sizeof c->tx, c->version, 0, CONMON_CHANNEL_TYPE_CONTROL,
                                    delivery_timeout ? &timeout : nullptr, device_name, msg_type, vendor_id, body,
                                    body_len, &len);
        if (err == AUD_SUCCESS)
            err = ccl_send_request(c, len, handler, request);
        if (err != AUD_SUCCESS)
            aud_log(c->log, AUD_LOG_ERROR, "%s: error sending message: %s\n", fn, errtext(err, eb));
    }
    if (err == AUD_SUCCESS)
        aud_log(c->log, AUD_LOG_DEBUG, "%s: finished\n", fn);
    return err;
}

// --- received messages -------------------------------------------------------------------

void conmon_client_deliver(conmon_client_t *c, uint16_t channel_type, uint16_t origin, const conmon_message_head_t *head,
                           const uint8_t *body, const char *sender_name)
{
    // Callers keep channel_type and origin in range, as they index callbacks directly.
    const conmon_client_message_fn cb = c->callbacks[channel_type][origin];
    if (!cb)
        return;
    // The outer delivery's flag is restored afterwards, so a nested delivery does not end it
    // early.
    const bool was_named = c->delivering_named;
    if (sender_name && sender_name[0]) {
        c->delivering_named = true;
        std::strncpy(c->delivering_sender, sender_name, sizeof c->delivering_sender - 1);
        c->delivering_head = *head;
    }
    cb(c, channel_type, origin, head, body);
    c->delivering_named = was_named;
}

// Handles one event from the local server. A header that cannot be read is ignored. in_event is
// true for the duration.
void conmon_client_handle_local_event_message(conmon_client_t *c, const uint8_t *msg, size_t len)
{
    cl_header_t hdr;
    if (cl_header_read(msg, len, &hdr) != AUD_SUCCESS)
        return;
    c->in_event = true;
    switch (hdr.opcode) {
    case CL_OP_NETWORKS_CHANGED: {
        conmon_networks_t networks;
        if (cl_decode_networks_changed(msg, len, &networks) != AUD_SUCCESS) {
            aud_log_limited(c->log, &c->log_limiter, AUD_LOG_ERROR, "%s: dropping malformed Networks Changed\n",
                    "conmon_client_handle_local_event_message");
            break;
        }
        if (!conmon_networks_equal(&networks, &c->networks)) {
            c->networks = networks;
            networks_updated(c);
        }
        break;
    }
    case CL_OP_DEVICE_NAME_CHANGED: {
        char name[CONMON_NAME_SIZE]{};
        if (cl_decode_device_name(msg, len, name) != AUD_SUCCESS) {
            aud_log_limited(c->log, &c->log_limiter, AUD_LOG_ERROR, "%s: dropping malformed Device Name Changed\n",
                    "conmon_client_handle_local_event_message");
            break;
        }
        // Compares only the wire field's width, and tells the owner only on a real change.
        if (std::memcmp(name, c->device_name, CL_NAME_FIELD_SIZE) != 0) {
            std::memcpy(c->device_name, name, sizeof c->device_name);
            if (c->on_device_name_changed)
                c->on_device_name_changed(c);
        }
        break;
    }
    case CL_OP_DNS_DOMAIN_NAME_CHANGED: {
        char name[CONMON_DNS_NAME_SIZE]{};
        if (cl_decode_dns_domain_name(msg, len, name) != AUD_SUCCESS) {
            aud_log_limited(c->log, &c->log_limiter, AUD_LOG_ERROR, "%s: dropping malformed DNS_DOMAIN_NAME_CHANGED\n",
                    "conmon_client_handle_local_event_message");
            break;
        }
        if (std::memcmp(name, c->dns_domain_name, CL_DNS_NAME_FIELD_SIZE) != 0) {
            std::memcpy(c->dns_domain_name, name, sizeof c->dns_domain_name);
            if (c->on_dns_domain_name_changed)
                c->on_dns_domain_name_changed(c);
        }
        break;
    }
    case CL_OP_CHANNEL_MESSAGE: handle_channel_message(c, msg, len, false); break;
    case CL_OP_NAMED_CHANNEL_MESSAGE: handle_channel_message(c, msg, len, true); break;
    case CL_OP_SUBSCRIPTIONS_CHANGED: {
        std::vector<size_t> changed;
        if (conmon_client_apply_subscription_list(c, msg, len, &changed) != AUD_ERR_INVALIDDATA)
            conmon_client_notify_subscriptions(c, changed);
        break;
    }
    default: break; // Legacy Metering Addresses and the rest: validated, nothing to do
    }
    c->in_event = false;
}

// --- domain binding events ---------------------------------------------------------------

void conmon_client_domain_event(conmon_client_t *c, conmon_domain_event_t event)
{
    // Events are ignored without a binding. Each handled event ends with a recompute that reports
    // its flags and any ready changes.
    char eb[AUD_ERROR_TEXT_SIZE];
    if (!c || !c->has_binding)
        return;
    uint32_t flags = 0;
    switch (event) {
    case CONMON_DOMAIN_EVENT_CHANGING: {
        // Captured before the recompute, which can move domain_mode away from ad hoc.
        const bool was_adhoc = c->domain_mode == CONMON_DOMAIN_MODE_ADHOC;
        conmon_client_recompute(c, CONMON_CLIENT_EVENT_DOMAIN_CHANGING);
        if (c->domain)
            conmon_domain_path_on_changing(c);
        // Clears the server's remote state from the ad hoc domain; a failure is logged at debug
        // level only.
        if (was_adhoc && c->sock != AUD_SOCKET_INVALID) {
            size_t len = 0;
            aud_error_t err = cl_build_clear_remote(c->tx, sizeof c->tx, c->version, 0, &len);
            if (err == AUD_SUCCESS)
                err = ccl_send_untracked(c, len, true);
            if (err != AUD_SUCCESS)
                aud_log(c->log, AUD_LOG_DEBUG, "%s: error sending CLEAR_REMOTE message: %s\n",
                        "conmon_client_domain_event", errtext(err, eb));
        }
        drop_other_device_callbacks(c);
        clear_subscriptions(c);
        break;
    }
    case CONMON_DOMAIN_EVENT_CHANGED:
        // Set directly, so the final recompute sees no mode change and does not re-enable the
        // channels; the next line does that.
        c->domain_mode = compute_domain_mode(c);
        set_own_socket_channels_enabled(c);
        if (c->domain)
            conmon_domain_path_on_changed(c);
        flags = CONMON_CLIENT_EVENT_DOMAIN_CHANGED;
        break;
    case CONMON_DOMAIN_EVENT_CONNECTION_CHANGED: {
        const bool connected = connection_value(c) == CONMON_DDM_CONNECTED;
        if (c->domain)
            conmon_domain_path_on_connection(c, connected);
        // Losing the DDM connection while managed drops other-device callbacks and subscriptions.
        if (!connected && c->domain_mode == CONMON_DOMAIN_MODE_MANAGED) {
            drop_other_device_callbacks(c);
            clear_subscriptions(c);
        }
        flags = CONMON_CLIENT_EVENT_DDM_CONNECTION_CHANGED;
        break;
    }
    // Unknown events return before the recompute, raising no event.
    default: return;
    }
    conmon_client_recompute(c, flags);
}

// --- callback setters ---------------------------------------------------------------------

void conmon_client_set_event_callback(conmon_client_t *c, conmon_client_event_fn fn)
{
    // A null fn clears the callback.
    if (c)
        c->on_event = fn;
}
void conmon_client_set_sockets_changed_callback(conmon_client_t *c, conmon_client_notify_fn fn)
{
    if (c)
        c->on_sockets_changed = fn;
}
void conmon_client_set_auto_connection_callback(conmon_client_t *c, conmon_client_notify_fn fn)
{
    if (c)
        c->on_auto_connection = fn;
}
void conmon_client_set_networks_changed_callback(conmon_client_t *c, conmon_client_notify_fn fn)
{
    if (c)
        c->on_networks_changed = fn;
}
void conmon_client_set_device_name_changed_callback(conmon_client_t *c, conmon_client_notify_fn fn)
{
    if (c)
        c->on_device_name_changed = fn;
}
void conmon_client_set_dns_domain_name_changed_callback(conmon_client_t *c, conmon_client_notify_fn fn)
{
    if (c)
        c->on_dns_domain_name_changed = fn;
}
void conmon_client_set_subscriptions_changed_callback(conmon_client_t *c, conmon_client_subscriptions_fn fn)
{
    if (c)
        c->on_subscriptions_changed = fn;
}
