/*
 * Keeps a local picture of the ConMon Manager service over a dgcp2 link on a UDP socket connected
 * to 127.0.0.1. The socket is watched on the runloop; on_readable drives dgcp2_client_process,
 * which calls back into cmm_client_on_event. That dispatcher tracks the connection state, caches
 * system info, options and state, and gathers change flags that reach the user callback in one
 * call. Connect and set-config requests share a single slot, filled by take_slot and freed only by
 * the response with the matching sequence number or by loss of the service. Setup runs
 * cmm_client_new, optionally cmm_client_set_server_port, then cmm_client_init before any request.
 */
#include "netaudio/conmon/manager/cmm_client.h"

#include "netaudio/conmon/manager/cmm_dgcp2.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

// Each cached value below is meaningful only while its has_ flag is true. The request fields
// describe the outstanding request only while request_busy is set.
struct cmm_client_t {
    aud_env_t *env = nullptr;
    aud_log_t *log = nullptr;
    aud_runloop_t *loop = nullptr;
    // Opened by cmm_client_init and closed on init failure or in cmm_client_release.
    aud_socket_t socket = AUD_SOCKET_INVALID;
    uint16_t server_port = 0;
    std::string name;
    // Set from getpid in init. own_lock looks for this number in the state's process list.
    uint32_t process_id = 0;
    // Null until init succeeds. While set, init and the port setter refuse with INVALIDSTATE.
    dgcp2_client_t *link = nullptr;

    // The one request slot.
    bool request_busy = false;
    // Sequence number of the outstanding request, taken from the dgcp2 send. handle_response
    // ignores responses carrying any other number.
    uint16_t request_seqnum = 0;
    uint16_t request_opcode = 0;

    cmm_connection_state_t connection = CMM_DISCONNECTED;
    bool has_system_info = false;
    cmm_system_info_t system_info;
    bool has_options = false;
    cmm_options_t options;
    bool has_state = false;
    cmm_state_t state;

    cmm_client_fn callback = nullptr;
    void *user = nullptr;
    // Repeats of complaints about the service's events.
    aud_log_limiter_t log_limiter{};
};

namespace {

// Returns the flag of the first process entry whose id is this client's. A state that does not
// list this process counts as unlocked.
bool own_lock(const cmm_client_t *client, const cmm_state_t &state)
{
    for (const cmm_process_t &p : state.processes)
        if (p.process_id == client->process_id)
            return p.flag;
    return false;
}

void set_connection_state(cmm_client_t *client, cmm_connection_state_t state, uint32_t *changes)
{
    // Same-state calls add no flag, so the callback hears only of real transitions.
    if (client->connection == state)
        return;
    aud_log(client->log, AUD_LOG_INFO, "%s: state is now %u (was %u)\n",
            "_cmm_client_set_connection_state", unsigned(state), unsigned(client->connection));
    client->connection = state;
    *changes |= CMM_CHANGE_CONNECTION_STATE;
}

void finish_request(cmm_client_t *client, uint32_t *changes)
{
    client->request_busy = false;
    *changes |= CMM_CHANGE_REQUEST_FINISHED;
}

// The service is gone or going: nothing known about it stays valid.
void forget_service(cmm_client_t *client, uint32_t *changes)
{
    // A request still waiting when the service goes is reported as finished, so the slot is free
    // once the service is back.
    if (client->request_busy) {
        if (client->request_opcode == DGCP2_OP_SET_CONFIG)
            aud_log(client->log, AUD_LOG_ERROR, "%s: SET_CONFIG failed: no response\n", __func__);
        finish_request(client, changes);
    }
    client->has_system_info = false;
    if (client->has_options) {
        client->has_options = false;
        client->options = {};
        *changes |= CMM_CHANGE_OPTIONS;
    }
    if (client->has_state) {
        // Losing the cached state while holding the lock is reported as a lock change.
        if (own_lock(client, client->state))
            *changes |= CMM_CHANGE_LOCK;
        client->has_state = false;
        client->state = {};
        *changes |= CMM_CHANGE_STATE;
    }
    set_connection_state(client, CMM_DISCONNECTED, changes);
}

void store_state(cmm_client_t *client, cmm_state_t state, uint32_t *changes)
{
    // A repeat of the stored state raises no flags.
    if (client->has_state && client->state == state)
        return;
    const bool was_locked = client->has_state && own_lock(client, client->state);
    // The lock flag is raised only when ownership flips. For example, with no prior state and a
    // new state listing this process with its flag set, was_locked is false and the new value is
    // true, so LOCK is raised.
    if (own_lock(client, state) != was_locked)
        *changes |= CMM_CHANGE_LOCK;
    client->state = std::move(state);
    client->has_state = true;
    *changes |= CMM_CHANGE_STATE;
}

void handle_event_message(cmm_client_t *client, const dgcp2_message_t &msg, uint32_t *changes)
{
    const cmm_body_view_t body{msg.body, msg.body_size};
    char text[AUD_ERROR_TEXT_SIZE];
    if (msg.header.opcode == DGCP2_OP_OPTIONS_EVENT) {
        cmm_options_t options;
        if (aud_error_t e = cmm_decode_options(body, &options)) {
            // Decode failures go through the limiter, so a service that keeps sending bad events
            // does not flood the log. The previous cached options stay in place.
            aud_log_limited(client->log, &client->log_limiter, AUD_LOG_ERROR, "%s: Error reading options: %s\n",
                            __func__, aud_error_format(e, text));
            return;
        }
        aud_log(client->log, AUD_LOG_DEBUG, "%s: options are:", __func__);
        cmm_dump_interfaces(client->log, "  ", options.interfaces);
        // Options are replaced, and the flag raised, only when none were cached or they differ.
        if (!client->has_options || !(client->options == options)) {
            client->options = std::move(options);
            client->has_options = true;
            *changes |= CMM_CHANGE_OPTIONS;
        }
    } else if (msg.header.opcode == DGCP2_OP_STATE_EVENT) {
        cmm_state_t state;
        if (aud_error_t e = cmm_decode_state(body, &state)) {
            aud_log_limited(client->log, &client->log_limiter, AUD_LOG_ERROR, "%s: Error reading state: %s\n",
                            __func__, aud_error_format(e, text));
            return;
        }
        aud_log(client->log, AUD_LOG_DEBUG, "%s: state is:", __func__);
        cmm_dump_state(client->log, "  ", state);
        store_state(client, std::move(state), changes);
    }
}

void handle_response(cmm_client_t *client, const dgcp2_event_t &ev, uint32_t *changes,
                     aud_error_t *result)
{
    // Responses to no request or to an older one leave the slot and the flags untouched.
    if (!client->request_busy || ev.seqnum != client->request_seqnum)
        return;
    *result = ev.error;
    // Only a connect answered with the RESPONSE status is decoded. Other statuses pass ev.error as
    // the result and leave the cached info unchanged. A decode failure replaces the result.
    if (ev.opcode == DGCP2_OP_CONNECT && ev.message &&
        ev.message->header.status == DGCP2_STATUS_RESPONSE) {
        const cmm_body_view_t body{ev.message->body, ev.message->body_size};
        cmm_system_info_t info;
        const aud_error_t e = cmm_decode_system_info(body, &info);
        if (e == AUD_SUCCESS) {
            client->system_info = info;
            client->has_system_info = true;
        } else {
            *result = e;
        }
    } else if (ev.opcode == DGCP2_OP_SET_CONFIG) {
        if (!ev.message) {
            aud_log(client->log, AUD_LOG_ERROR, "%s: SET_CONFIG failed: no response\n", __func__);
        } else {
            // A non-RESPONSE status is only logged; the body is still decoded, and a state that
            // decodes is stored. A body that fails to decode is dropped without a log.
            if (ev.message->header.status != DGCP2_STATUS_RESPONSE)
                aud_log(client->log, AUD_LOG_WARNING, "%s: SET_CONFIG response status=%s\n",
                        __func__, dgcp2_status_name(ev.message->header.status));
            cmm_state_t state;
            const cmm_body_view_t body{ev.message->body, ev.message->body_size};
            if (cmm_decode_state(body, &state) == AUD_SUCCESS) {
                aud_log(client->log, AUD_LOG_DEBUG, "%s: SET_CONFIG: state is now:\n", __func__);
                cmm_dump_state(client->log, "  ", state);
                store_state(client, std::move(state), changes);
            }
        }
    }
    // The slot is freed for every matching response, whatever its opcode or outcome.
    finish_request(client, changes);
}

void cmm_client_on_event(dgcp2_client_t *link, const dgcp2_event_t *ev, void *user)
{
    auto *client = static_cast<cmm_client_t *>(user);
    uint32_t changes = 0;
    aud_error_t link_error = AUD_SUCCESS;
    aud_error_t result = AUD_SUCCESS;
    switch (ev->kind) {
    case DGCP2_EVENT_STATE:
        // The link's current state is read from the link itself, not from the event.
        switch (dgcp2_client_state(link)) {
        case DGCP2_DISCONNECTED:
        case DGCP2_DISCONNECTING:
            // Only a disconnect carries an error, and it takes precedence over a request result in
            // the callback.
            link_error = ev->error;
            forget_service(client, &changes);
            break;
        case DGCP2_CONNECTING:
            set_connection_state(client, CMM_CONNECTING, &changes);
            break;
        case DGCP2_CONNECTED:
            set_connection_state(client, CMM_CONNECTED, &changes);
            break;
        }
        break;
    case DGCP2_EVENT_RESPONSE:
        handle_response(client, *ev, &changes, &result);
        break;
    case DGCP2_EVENT_MESSAGE:
        handle_event_message(client, *ev->message, &changes);
        break;
    }
    aud_log(client->log, AUD_LOG_DEBUG, "%s: flags=0x%08x\n", __func__, changes);
    // The callback runs only when something changed. A matched response always sets
    // REQUEST_FINISHED, so its result is always delivered.
    if (changes && client->callback) {
        const cmm_client_changes_t c{changes, link_error != AUD_SUCCESS ? link_error : result};
        client->callback(client, &c, client->user);
    }
}

void on_readable(aud_socket_t, aud_watch_kind_t, void *user)
{
    auto *client = static_cast<cmm_client_t *>(user);
    aud_log_limiter_flush(client->log, &client->log_limiter, false);
    (void)dgcp2_client_process(client->link);
}

// The slot is taken only after the send succeeds. A failed send leaves it free and returns the
// send's error.
aud_error_t take_slot(cmm_client_t *client, uint16_t opcode, const cmm_body_writer_t &body)
{
    uint16_t seqnum = 0;
    const aud_error_t e = dgcp2_client_send_message(client->link, opcode, body.data,
                                                    cmm_body_size(&body), true, &seqnum);
    if (e != AUD_SUCCESS)
        return e;
    client->request_busy = true;
    client->request_seqnum = seqnum;
    client->request_opcode = opcode;
    return AUD_SUCCESS;
}

}  // namespace

aud_error_t cmm_client_new(aud_env_t *env, int access_mode, cmm_client_t **out)
{
    // A null argument fails before *out is touched.
    if (!env || !out)
        return AUD_ERR_INVALIDPARAMETER;
    *out = nullptr;
    // Any other access mode succeeds with *out left null.
    if (access_mode != 1 && access_mode != 2)
        return AUD_SUCCESS;
    // The unique_ptr frees the client if the environment has no runloop.
    auto client = std::make_unique<cmm_client_t>();
    client->env = env;
    client->log = aud_env_get_log(env);
    client->loop = aud_env_get_runloop(env);
    if (!client->loop)
        return AUD_ERR_INVALIDPARAMETER;
    *out = client.release();
    return AUD_SUCCESS;
}

void cmm_client_release(cmm_client_t *client)
{
    if (!client)
        return;
    aud_log_limiter_flush(client->log, &client->log_limiter, true);
    if (client->socket != AUD_SOCKET_INVALID)
        (void)aud_runloop_watch(client->loop, client->socket, AUD_WATCH_READ, nullptr, nullptr,
                                AUD_WATCH_ADD);
    dgcp2_client_release(client->link);
    (void)aud_socket_close(&client->socket);
    delete client;
}

aud_error_t cmm_client_set_server_port(cmm_client_t *client, uint16_t port)
{
    // The port cannot change once init has connected the socket.
    if (!client || client->link)
        return client ? AUD_ERR_INVALIDSTATE : AUD_ERR_INVALIDPARAMETER;
    client->server_port = port;
    return AUD_SUCCESS;
}

aud_error_t cmm_client_set_callback(cmm_client_t *client, cmm_client_fn fn, void *user)
{
    if (!client)
        return AUD_ERR_INVALIDPARAMETER;
    client->callback = fn;
    client->user = user;
    return AUD_SUCCESS;
}

aud_error_t cmm_client_init(cmm_client_t *client, const char *name)
{
    if (!client || !name)
        return AUD_ERR_INVALIDPARAMETER;
    if (client->link)
        return AUD_ERR_INVALIDSTATE;
    aud_sockaddr_t server;
    if (aud_error_t e = aud_sockaddr_from_text(
            &server, "127.0.0.1", client->server_port ? client->server_port : CMM_DEFAULT_PORT))
        return e;
    if (aud_error_t e = aud_socket_udp_connect_new(&client->socket, &server))
        return e;
    aud_log(client->log, AUD_LOG_INFO, "%s: opened cmm client socket %d\n", __func__,
            int(client->socket));
    // The socket's local port becomes the dgcp2 client_process value.
    aud_sockaddr_t local;
    aud_error_t e = aud_socket_set_nonblocking(client->socket, true);
    if (e == AUD_SUCCESS)
        e = aud_socket_get_local_address(client->socket, &local);
    if (e == AUD_SUCCESS)
        e = aud_runloop_watch(client->loop, client->socket, AUD_WATCH_READ, on_readable, client,
                              AUD_WATCH_ADD);
    // Failing here closes the socket. link stays null, so init can be retried.
    if (e != AUD_SUCCESS) {
        (void)aud_socket_close(&client->socket);
        return e;
    }
    dgcp2_config_t config{};
    config.loop = client->loop;
    config.log = client->log;
    config.socket = client->socket;
    config.client_process = aud_sockaddr_port(&local);
    config.connection_mode = true;
    config.on_event = cmm_client_on_event;
    config.user = client;
    e = dgcp2_client_initialise(&config, &client->link);
    if (e == AUD_SUCCESS) {
        const aud_utime_t send_interval{10, 0};
        const aud_utime_t silence_limit{31, 0};
        e = dgcp2_client_set_keepalives(client->link, &send_interval, &silence_limit);
    }
    // Unwinds the watch, the link and the socket, and nulls link so a later init is allowed.
    if (e != AUD_SUCCESS) {
        (void)aud_runloop_watch(client->loop, client->socket, AUD_WATCH_READ, nullptr, nullptr,
                                AUD_WATCH_ADD);
        dgcp2_client_release(client->link);
        client->link = nullptr;
        (void)aud_socket_close(&client->socket);
        return e;
    }
    // Longer names are cut. For example, an 80-character name keeps its first 63 characters.
    client->name.assign(name, strnlen(name, CMM_CLIENT_NAME_MAX));
    client->process_id = uint32_t(getpid());
    char id[32];
    dgcp2_client_id_text(client->link, id);
    aud_log(client->log, AUD_LOG_INFO, "%s: Client id is now %s\n", __func__, id);
    return AUD_SUCCESS;
}

aud_error_t cmm_client_connect(cmm_client_t *client)
{
    if (!client)
        return AUD_ERR_INVALIDPARAMETER;
    if (!client->link)
        return AUD_ERR_NOTINITIALISED;
    // One request at a time, whichever kind is waiting.
    if (client->request_busy)
        return AUD_ERR_INVALIDSTATE;
    cmm_body_writer_t body;
    cmm_body_writer_init(&body);
    if (aud_error_t e = cmm_encode_connect_request(&body, client->name.c_str(), client->process_id))
        return e;
    return take_slot(client, DGCP2_OP_CONNECT, body);
}

aud_error_t cmm_client_set_system_config(cmm_client_t *client, uint32_t flags,
                                         const cmm_config_t *config)
{
    // At least one of the interfaces or lock flags must be set, and the list may hold at most
    // CMM_CONFIG_INTERFACES_MAX entries.
    if (!client || !config || !(flags & (CMM_CONFIG_FLAG_INTERFACES | CMM_CONFIG_FLAG_LOCK)) ||
        config->interfaces.size() > CMM_CONFIG_INTERFACES_MAX)
        return AUD_ERR_INVALIDPARAMETER;
    if (!client->link)
        return AUD_ERR_NOTINITIALISED;
    if (client->request_busy)
        return AUD_ERR_INVALIDSTATE;
    cmm_body_writer_t body;
    cmm_body_writer_init(&body);
    if (aud_error_t e = cmm_encode_set_config(&body, flags, config))
        return e;
    aud_log(client->log, AUD_LOG_INFO, "%s: Sending SET CONFIG request with config:\n", __func__);
    cmm_dump_config(client->log, "  ", flags, *config);
    if (flags & CMM_CONFIG_FLAG_LOCK)
        (void)fprintf(stderr, "writing lock value %d\n", config->lock ? 1 : 0);
    // The slot is taken only after encoding and sending succeed. An encoding error leaves it free.
    if (aud_error_t e = take_slot(client, DGCP2_OP_SET_CONFIG, body))
        return e;
    // The logged request id is the client's address, not the sequence number.
    aud_log(client->log, AUD_LOG_INFO, "%s: Sent request, request id is %p\n", __func__,
            static_cast<void *>(client));
    return AUD_SUCCESS;
}

cmm_connection_state_t cmm_client_connection_state(const cmm_client_t *client)
{
    return client ? client->connection : CMM_DISCONNECTED;
}

bool cmm_client_request_pending(const cmm_client_t *client)
{
    return client && client->request_busy;
}

const cmm_system_info_t *cmm_client_system_info(const cmm_client_t *client)
{
    return client && client->has_system_info ? &client->system_info : nullptr;
}

const cmm_options_t *cmm_client_options(const cmm_client_t *client)
{
    return client && client->has_options ? &client->options : nullptr;
}

const cmm_state_t *cmm_client_state(const cmm_client_t *client)
{
    return client && client->has_state ? &client->state : nullptr;
}

const std::vector<cmm_interface_t> *cmm_state_current_interfaces(const cmm_state_t *state)
{
    // The current list is returned for every status except Unknown.
    if (!state || state->system_status == CMM_SYSTEM_STATUS_UNKNOWN)
        return nullptr;
    return &state->current;
}

const std::vector<cmm_interface_t> *cmm_state_pending_interfaces(const cmm_state_t *state)
{
    // Pending interfaces need both the Changing status and has_pending.
    if (!state || state->system_status != CMM_SYSTEM_STATUS_CHANGING || !state->has_pending)
        return nullptr;
    return &state->pending;
}

void cmm_config_clear(cmm_config_t *config)
{
    if (config)
        config->interfaces.clear();
}

aud_error_t cmm_config_append_interface(cmm_config_t *config, const cmm_options_t *options,
                                        const uint8_t mac[6])
{
    // A full configuration is refused before the options are searched.
    if (!config || !options || !mac || config->interfaces.size() >= CMM_CONFIG_INTERFACES_MAX)
        return AUD_ERR_INVALIDPARAMETER;
    // The first options interface with this MAC is copied whole into the configuration.
    for (const cmm_interface_t &iface : options->interfaces)
        if (std::memcmp(iface.mac, mac, sizeof iface.mac) == 0) {
            config->interfaces.push_back(iface);
            return AUD_SUCCESS;
        }
    return AUD_ERR_INVALIDDATA;
}

aud_error_t cmm_config_append_empty(cmm_config_t *config)
{
    if (!config || config->interfaces.size() >= CMM_CONFIG_INTERFACES_MAX)
        return AUD_ERR_INVALIDPARAMETER;
    // Appends a default-constructed interface entry.
    config->interfaces.emplace_back();
    return AUD_SUCCESS;
}

const cmm_interface_t *cmm_interfaces_find_by_name(const std::vector<cmm_interface_t> &list,
                                                   const std::u16string &name)
{
    // The first match wins. The pointer stays valid only while the list is unchanged.
    for (const cmm_interface_t &iface : list)
        if (iface.name == name)
            return &iface;
    return nullptr;
}
