// The DAPI environment: the platform environment and event loop that every
// network client is built on, the select waiter the engine waits with, and
// the registry of domain bindings through which clients learn the current
// domain and hear about domain and connection changes. Without a domain
// handler the bindings report the ad hoc domain.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netaudio/platform/aud_env.h"
#include "netaudio/platform/aud_error.h"
#include "netaudio/platform/aud_runloop.h"

struct dapi_env_t;
struct dapi_binding_t;

inline constexpr size_t DAPI_DOMAIN_UUID_SIZE = 16;
inline constexpr uint32_t DAPI_ADHOC_PERMISSIONS = 0x1fffffff;
inline constexpr uint32_t DAPI_ADHOC_ACCESS_FLAGS = 5;
inline constexpr int DAPI_CONNECTION_DISCONNECTED = 1;
inline constexpr int DAPI_CONNECTION_CONNECTED = 2;
// The access mode this program's environment hands every binding.
inline constexpr int DAPI_ACCESS_MODE = 2;

// The current domain as bindings see it: uuid all 0xff for ad hoc, all zero
// while no current domain can be found.
struct dapi_domain_info_t {
    uint8_t uuid[DAPI_DOMAIN_UUID_SIZE];
    uint32_t permissions;
    uint32_t access_flags;
};

enum dapi_binding_event_t : int {
    DAPI_BINDING_EVENT_DOMAIN_CHANGING = 0,
    DAPI_BINDING_EVENT_DOMAIN_CHANGED = 1,
    DAPI_BINDING_EVENT_DDM_CONNECTION_CHANGED = 2,
    DAPI_BINDING_EVENT_PERMISSIONS_CHANGED = 3,
    DAPI_BINDING_EVENT_ACCESS_FLAGS_CHANGED = 4,
};

using dapi_binding_event_fn = void (*)(dapi_binding_t *binding, dapi_binding_event_t event,
                                       void *client);
// One chunk of a tunnelled message for the binding's client.
using dapi_tunnel_message_fn = void (*)(dapi_binding_t *binding, const uint8_t *chunk,
                                        size_t length, void *client);

// What the domain handler supplies: the current domain and the connection
// value (2 when connected to the Domain Manager, else 1).
using dapi_domain_info_fn = aud_error_t (*)(void *user, dapi_domain_info_t *info);
using dapi_connection_fn = int (*)(void *user);

// Creates the platform environment (logger and event loop), the binding
// registry and the select waiter; on failure nothing is left.
aud_error_t dapi_env_new(dapi_env_t **out);
// Releases the environment; bindings still registered stay valid objects
// that report nothing more and are freed by dapi_binding_release.
void dapi_env_release(dapi_env_t *env);

aud_env_t *dapi_env_get_env(const dapi_env_t *env);
aud_runloop_t *dapi_env_get_runloop(const dapi_env_t *env);
aud_select_waiter_t *dapi_env_get_select_waiter(const dapi_env_t *env);
// Whether tunnelled messages can be carried (a domain handler installed
// its sender).
bool dapi_env_has_tunnel(const dapi_env_t *env);

// The domain handler's sender of whole tunnel messages (control frames of
// type 2); it gives INVALIDSTATE while not connected. Null removes it.
using dapi_tunnel_send_fn = aud_error_t (*)(void *user, const uint8_t *msg, size_t len);
aud_error_t dapi_env_set_tunnel_sender(dapi_env_t *env, dapi_tunnel_send_fn fn, void *user);
// Entry point for the domain handler: a received tunnel message. The binding
// named in its destination gets its chunks one by one. Malformed (binding id
// 0 or 0xffff included): INVALIDDATA; no such binding: NOTFOUND.
aud_error_t dapi_env_tunnel_received(dapi_env_t *env, const uint8_t *msg, size_t len);

// Installs the domain handler's sources (nulls restore ad hoc). Reports no
// events by itself: the handler calls the two entry points below.
aud_error_t dapi_env_set_domain_source(dapi_env_t *env, dapi_domain_info_fn info,
                                       dapi_connection_fn connection, void *user);
// The current values as the sources (or the ad hoc defaults) give them.
aud_error_t dapi_env_get_domain_info(const dapi_env_t *env, dapi_domain_info_t *info);
int dapi_env_get_connection(const dapi_env_t *env);

// Entry points for the domain handler: the current domain changed (events
// 0 and 1, or 3 and 4, to every listening binding), or the handler entered
// or left "connected" (event 2 to every binding whose value changed).
aud_error_t dapi_env_domain_changed(dapi_env_t *env);
aud_error_t dapi_env_connection_changed(dapi_env_t *env);

// Access flags from a domain record's flags: bit 0 kept; bit 1 makes 2, or 3
// with bit 0; bits 2 and 3 added.
uint32_t dapi_domain_access_flags(uint32_t record_flags);

// Registers a client; ids 0, 1 and 0xffff are never given (NOTFOUND when
// none is free). Events flow once the client says it listens.
aud_error_t dapi_binding_new(dapi_env_t *env, void *client, dapi_binding_event_fn event_fn,
                             dapi_tunnel_message_fn tunnel_fn, dapi_binding_t **out);
// Unregisters and frees; during a report the memory goes after the report.
void dapi_binding_release(dapi_binding_t *binding);
// Starts (or stops) event delivery; starting also takes the current values.
aud_error_t dapi_binding_set_listening(dapi_binding_t *binding, bool listening);

uint16_t dapi_binding_get_id(const dapi_binding_t *binding);
aud_error_t dapi_binding_get_domain_uuid(const dapi_binding_t *binding,
                                         uint8_t uuid[DAPI_DOMAIN_UUID_SIZE]);
uint32_t dapi_binding_get_permissions(const dapi_binding_t *binding);
uint32_t dapi_binding_get_access_flags(const dapi_binding_t *binding);
int dapi_binding_get_connection(const dapi_binding_t *binding);
int dapi_binding_get_access_mode(const dapi_binding_t *binding);
bool dapi_binding_is_changing(const dapi_binding_t *binding);

// Sends one operation chunk from the binding through the tunnel, to a
// device's domain address or (destination null) the manager itself; class 2
// request, 3 response. INVALIDSTATE without a connected tunnel.
aud_error_t dapi_binding_send_tunnel(dapi_binding_t *binding, uint8_t msg_class,
                                     const uint8_t *destination, const uint8_t *chunk, size_t len);
