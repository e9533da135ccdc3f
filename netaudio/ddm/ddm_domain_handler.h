// The program's session with a Domain Manager: finds it (or takes its
// address), identifies it and logs in over HTTPS, then holds the TLS control
// connection with the domain list, keepalives and tunnelled messages. It is
// the DAPI environment's domain source and tunnel: bindings see its current
// domain (ad hoc while none is joined) and its connection.
//
// Internal states: 0 idle, 1 discovering, 2 address known, 3 identifying,
// 4 identified, 5 logging in, 7 TLS connecting, 8 waiting for the domain
// list, 9 connected. Public states: 0..4 as the internal ones (3 and 4 show
// 5 while a login is pending), 5 for 5, 7 and 8, 6 for 9.
// Everything runs on the environment's event-loop thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netaudio/ddm/dapi_env.h"
#include "netaudio/ddm/ddm_domain_list.h"

struct ddm_domain_handler_t;

inline constexpr uint16_t DDM_DEFAULT_MANAGER_PORT = 8999;
inline constexpr uint32_t DDM_DEFAULT_KEEPALIVE_SECS = 120;
inline constexpr size_t DDM_ADDRESS_SIZE = 256;
// How long the domain list may take after the token was sent.
inline constexpr uint32_t DDM_DEFAULT_LIST_WAIT_MS = 15000;

enum ddm_public_state_t : int {
    DDM_PUBLIC_IDLE = 0,
    DDM_PUBLIC_DISCOVERING = 1,
    DDM_PUBLIC_DISCOVERED = 2,
    DDM_PUBLIC_IDENTIFYING = 3,
    DDM_PUBLIC_IDENTIFIED = 4,
    DDM_PUBLIC_CONNECTING = 5,
    DDM_PUBLIC_CONNECTED = 6,
    DDM_PUBLIC_ERROR = 7,
};

// Event flags.
inline constexpr uint32_t DDM_EVENT_ERROR = 1u << 0;
inline constexpr uint32_t DDM_EVENT_STATE = 1u << 1;
inline constexpr uint32_t DDM_EVENT_DOMAIN = 1u << 2;
inline constexpr uint32_t DDM_EVENT_DOMAIN_LIST = 1u << 3;

struct ddm_domain_handler_events_t {
    uint32_t flags;
    aud_error_t last_error;
};
using ddm_domain_handler_event_fn = void (*)(ddm_domain_handler_t *handler,
                                             const ddm_domain_handler_events_t *events, void *user);

// Creates the handler on env and installs it as env's domain source and
// tunnel (keepalive_secs 0: 120 s). Release it before the environment.
aud_error_t ddm_domain_handler_new(dapi_env_t *env, uint32_t keepalive_secs, ddm_domain_handler_t **out);
void ddm_domain_handler_release(ddm_domain_handler_t *handler);

aud_error_t ddm_domain_handler_set_event_callback(ddm_domain_handler_t *handler, ddm_domain_handler_event_fn fn,
                                                  void *user);
// A PEM file of CAs trusted for both HTTPS and the control connection.
aud_error_t ddm_domain_handler_set_ca_file(ddm_domain_handler_t *handler, const char *path);

// Whether a CA vouches for the manager (built-in, setting or KOU_DDM_CA).
// Without one the manager is trusted by its key alone: set the key the user
// trusts before identifying, and it pins the HTTPS steps and the control
// connection.
bool ddm_domain_handler_has_ca(const ddm_domain_handler_t *handler);
aud_error_t ddm_domain_handler_set_trusted_key(ddm_domain_handler_t *handler, const char *identity);
// State 2: reads the manager's key with a handshake that sends nothing
// (public state 3 meanwhile, then 2); the key from get_probed_identity.
aud_error_t ddm_domain_handler_probe(ddm_domain_handler_t *handler);
const char *ddm_domain_handler_get_probed_identity(const ddm_domain_handler_t *handler);
// How long the domain list may take once the token is sent (tests).
aud_error_t ddm_domain_handler_set_list_wait(ddm_domain_handler_t *handler, uint32_t ms);

// States 0, 1 (discovery stops first), 2: port 0 means 8999; state 2.
aud_error_t ddm_domain_handler_set_manager_address(ddm_domain_handler_t *handler, const char *address,
                                                   uint16_t port);
// States 0, 2. Interface 0: the first interface that is up (none: NOTFOUND).
aud_error_t ddm_domain_handler_start_discovery(ddm_domain_handler_t *handler, uint32_t interface_index);
aud_error_t ddm_domain_handler_stop_discovery(ddm_domain_handler_t *handler);
// State 2.
aud_error_t ddm_domain_handler_identify(ddm_domain_handler_t *handler);
// State 2: identifies first and logs in once identified; state 4: now. The
// credentials are wiped once used.
aud_error_t ddm_domain_handler_login(ddm_domain_handler_t *handler, const char *user_name, const char *password);
// States 3 to 9 and while probing: back to state 2.
aud_error_t ddm_domain_handler_disconnect(ddm_domain_handler_t *handler);
// State 9. An empty name selects the ad hoc domain; an unknown one NOTFOUND.
aud_error_t ddm_domain_handler_select_domain(ddm_domain_handler_t *handler, const char *name);

int ddm_domain_handler_get_state(const ddm_domain_handler_t *handler); // internal state
int ddm_domain_handler_get_public_state(const ddm_domain_handler_t *handler);
aud_error_t ddm_domain_handler_get_last_error(const ddm_domain_handler_t *handler);
// The text of the last failed identify or log-in ("CA Certificate Error.\n"
// and so on), "" when the last one has not failed.
const char *ddm_domain_handler_get_failure_text(const ddm_domain_handler_t *handler);
// The HTTP status and certificate check result of the last HTTPS step that
// ended (see dapi_auth__get_last_outcome).
void ddm_domain_handler_get_last_outcome(const ddm_domain_handler_t *handler, long *http_status,
                                         long *verify_result);
// States 4 to 9.
aud_error_t ddm_domain_handler_get_identity(const ddm_domain_handler_t *handler, char *out, size_t size);
// States 2 to 9.
aud_error_t ddm_domain_handler_get_manager_address(const ddm_domain_handler_t *handler, char *out, size_t size,
                                                   uint16_t *port);

size_t ddm_domain_handler_get_domain_count(const ddm_domain_handler_t *handler);
// Unknown ones give an all-zero record (and NOTFOUND).
aud_error_t ddm_domain_handler_get_domain_by_index(const ddm_domain_handler_t *handler, size_t index,
                                                   ddm_domain_record_t *out);
aud_error_t ddm_domain_handler_get_domain_by_name(const ddm_domain_handler_t *handler, const char *name,
                                                  ddm_domain_record_t *out);
aud_error_t ddm_domain_handler_get_current_domain(const ddm_domain_handler_t *handler, ddm_domain_record_t *out);

// State 9: one tunnel message as a control frame of type 2.
aud_error_t ddm_domain_handler_send_tunnel(ddm_domain_handler_t *handler, const uint8_t *msg, size_t len);
