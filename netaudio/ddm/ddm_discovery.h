// Finding the Domain Manager: its service record "default._netaudio-ddm-c._tcp"
// is looked up two ways, by a unicast DNS query to the DNS server of the
// chosen interface under that interface's DNS domain, and by a multicast DNS
// query under "local". With no answer the two alternate (unicast query for
// 5 s, then 10 s of waiting while the multicast query runs, then the unicast
// query again) until an answer comes or the caller stops. The first SRV
// answer gives the manager's host name and port.
//
// Everything runs on the thread of the environment's event loop. Callbacks
// may stop or delete the object that calls them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netaudio/platform/aud_env.h"
#include "netaudio/platform/aud_error.h"

inline constexpr const char *DDM_DISCOVERY_SERVICE_NAME = "default._netaudio-ddm-c._tcp";
inline constexpr uint16_t DDM_DISCOVERY_TYPE_A = 1;
inline constexpr uint16_t DDM_DISCOVERY_TYPE_TXT = 16;
inline constexpr uint16_t DDM_DISCOVERY_TYPE_SRV = 33;
inline constexpr size_t DDM_DISCOVERY_NAME_MAX = 255;
inline constexpr size_t DDM_NSLOOKUP_SLOTS = 4;
inline constexpr size_t DDM_NSLOOKUP_BUFFER_SIZE = 1024;
inline constexpr int32_t DDM_DISCOVERY_QUERY_TIMEOUT_SECS = 5;
inline constexpr int32_t DDM_DISCOVERY_WAIT_SECS = 10;

enum ddm_discovery_state_t : int {
    DDM_DISCOVERY_IDLE = 0,
    DDM_DISCOVERY_QUERY_PENDING = 1, // unicast query sent, 5 s time-out running
    DDM_DISCOVERY_WAITING = 2,       // multicast query running, 10 s wait running
    DDM_DISCOVERY_COMPLETE = 3,
};

enum ddm_discovery_mdns_state_t : int {
    DDM_DISCOVERY_MDNS_IDLE = 0,
    DDM_DISCOVERY_MDNS_QUERYING = 1,
    DDM_DISCOVERY_MDNS_ANSWERED = 2,
    DDM_DISCOVERY_MDNS_STOPPED = 3,
};

// Where an answer came from.
enum ddm_discovery_source_t : int {
    DDM_DISCOVERY_SOURCE_UNICAST = 0,
    DDM_DISCOVERY_SOURCE_MDNS = 1,
};

struct ddm_discovery_t;

// An SRV answer: the target host name without its trailing dot, and the port.
// Texts are valid only during the call.
struct ddm_discovery_result_t {
    const char *host;
    uint16_t port;
    int source; // ddm_discovery_source_t
};
using ddm_discovery_result_fn = void (*)(ddm_discovery_t *discovery, const ddm_discovery_result_t *result,
                                         void *user);

// The lookup machinery. env must have an event loop; its logger (if any)
// gets the diagnostics.
aud_error_t ddm_discovery_new(aud_env_t *env, ddm_discovery_result_fn fn, void *user, ddm_discovery_t **out);
// Stops and frees (null is ignored). Inside one of the object's callbacks
// the memory goes when the callback returns.
aud_error_t ddm_discovery_delete(ddm_discovery_t *discovery);
// The interface whose DNS server and domain the unicast query uses.
aud_error_t ddm_discovery_set_interface(ddm_discovery_t *discovery, uint32_t interface_index);
// Starts (or restarts) the lookup of name (at most 255 characters) with the
// record type (SRV for the manager). Errors that end the attempt before
// either way could start are returned; later failures are logged and the
// cycle goes on.
aud_error_t ddm_discovery_lookup(ddm_discovery_t *discovery, const char *name, uint16_t type);
// Ends every query; the state becomes COMPLETE.
aud_error_t ddm_discovery_stop(ddm_discovery_t *discovery);

int ddm_discovery_get_state(const ddm_discovery_t *discovery);
int ddm_discovery_get_mdns_state(const ddm_discovery_t *discovery);
// The name the last unicast query asked for and the name the multicast
// query asks for (empty when none); for diagnostics and tests.
const char *ddm_discovery_get_unicast_name(const ddm_discovery_t *discovery);
const char *ddm_discovery_get_mdns_name(const ddm_discovery_t *discovery);

// The URL discovery the domain handler holds: the lookup of the manager's
// record with a done flag, so the callback runs at most once per start.
struct ddm_client_url_discovery_t;
using ddm_client_url_discovery_fn = void (*)(void *user, const char *host, uint16_t port);

aud_error_t ddm_client_url_discovery_new(aud_env_t *env, ddm_client_url_discovery_t **out,
                                         ddm_client_url_discovery_fn fn, void *user);
aud_error_t ddm_client_url_discovery_set_interface(ddm_client_url_discovery_t *discovery,
                                                   uint32_t interface_index);
aud_error_t ddm_client_url_discovery_start(ddm_client_url_discovery_t *discovery);
aud_error_t ddm_client_url_discovery_stop(ddm_client_url_discovery_t *discovery);
// Stops and frees (null is ignored); allowed inside its own callback.
aud_error_t ddm_client_url_discovery_delete(ddm_client_url_discovery_t *discovery);
ddm_discovery_t *ddm_client_url_discovery_get_discovery(const ddm_client_url_discovery_t *discovery);
