// The ConMon Manager client: lists the PC's interfaces, reads the current
// interface configuration and system status, and sets a new configuration,
// over a dgcp2 link to the local service (127.0.0.1:8850 by default).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "netaudio/conmon/manager/cmm_records.h"
#include "netaudio/platform/aud_env.h"

inline constexpr uint16_t CMM_DEFAULT_PORT = 8850;
inline constexpr size_t CMM_CLIENT_NAME_MAX = 63;

struct cmm_client_t;

enum cmm_connection_state_t : int {
    CMM_DISCONNECTED = 0,
    CMM_CONNECTING = 1,
    CMM_CONNECTED = 2,
};

// Change flags handed to the user callback.
enum : uint32_t {
    CMM_CHANGE_REQUEST_FINISHED = 1u << 0,
    CMM_CHANGE_CONNECTION_STATE = 1u << 1,
    CMM_CHANGE_LOCK = 1u << 2,
    CMM_CHANGE_OPTIONS = 1u << 3,
    CMM_CHANGE_STATE = 1u << 4,
};

struct cmm_client_changes_t {
    uint32_t flags;
    aud_error_t error;  // the link's error, else the finished request's result
};

using cmm_client_fn = void (*)(cmm_client_t *client, const cmm_client_changes_t *changes,
                               void *user);

// A client on env's event loop and logger. Access modes other than 1 and 2
// leave *out null: the service is not reachable in that mode.
aud_error_t cmm_client_new(aud_env_t *env, int access_mode, cmm_client_t **out);
void cmm_client_release(cmm_client_t *client);

// The service's port on 127.0.0.1; 0 means 8850. Set before cmm_client_init.
aud_error_t cmm_client_set_server_port(cmm_client_t *client, uint16_t port);
aud_error_t cmm_client_set_callback(cmm_client_t *client, cmm_client_fn fn, void *user);

// Opens the socket and sets up the link; name is at most 63 characters.
aud_error_t cmm_client_init(cmm_client_t *client, const char *name);
// The initial request: connect, which fetches the service's state.
aud_error_t cmm_client_connect(cmm_client_t *client);
aud_error_t cmm_client_set_system_config(cmm_client_t *client, uint32_t flags,
                                         const cmm_config_t *config);

cmm_connection_state_t cmm_client_connection_state(const cmm_client_t *client);
bool cmm_client_request_pending(const cmm_client_t *client);
// Null while not known.
const cmm_system_info_t *cmm_client_system_info(const cmm_client_t *client);
const cmm_options_t *cmm_client_options(const cmm_client_t *client);
const cmm_state_t *cmm_client_state(const cmm_client_t *client);

// The current configuration's interfaces; null while the status is Unknown.
const std::vector<cmm_interface_t> *cmm_state_current_interfaces(const cmm_state_t *state);
// The pending configuration; only while the status is Changing.
const std::vector<cmm_interface_t> *cmm_state_pending_interfaces(const cmm_state_t *state);

// Editing a configuration before sending it.
void cmm_config_clear(cmm_config_t *config);
// Appends the options interface with this MAC address (INVALIDDATA when the
// options have none such); a full list (2 entries) gives INVALIDPARAMETER.
aud_error_t cmm_config_append_interface(cmm_config_t *config, const cmm_options_t *options,
                                        const uint8_t mac[6]);
aud_error_t cmm_config_append_empty(cmm_config_t *config);
// Exact comparison of the wide names; null when none matches.
const cmm_interface_t *cmm_interfaces_find_by_name(const std::vector<cmm_interface_t> &list,
                                                   const std::u16string &name);
