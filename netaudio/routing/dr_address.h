// Finding a routing device's ARCP address over DNS-SD: the device name is
// resolved as a "_netaudio-arc._udp" instance to a host target, port and TXT
// record (which carries the device's ARCP and router versions and may mark it
// as being in safe mode), then the host target is asked for its IPv4
// address. A device keeps one entry per interface it was opened on; requests
// go to every resolved entry. Everything runs on the event loop's thread;
// DNS-SD answers arrive only inside the entry's socket handler.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netaudio/browse/dns_sd.h"
#include "netaudio/platform/aud_error.h"
#include "netaudio/platform/aud_log.h"
#include "netaudio/platform/aud_runloop.h"
#include "netaudio/platform/aud_socket.h"

struct dr_device_t;
struct dr_device_addresses_t;

inline constexpr size_t DR_DEVICE_ADDRESSES_MAX = 2;
// A host target of at most 1008 characters and its NUL.
inline constexpr size_t DR_ADDRESS_HOST_TARGET_SIZE = 1009;
inline constexpr const char *DR_ARCP_SERVICE_TYPE = "_netaudio-arc._udp.";
inline constexpr const char *DR_ARCP_SERVICE_DOMAIN = "local";

// Entry flag bits.
enum : uint32_t {
    DR_ADDRESS_FLAG_RESOLVED = 1u << 0,
    DR_ADDRESS_FLAG_RESOLVING = 1u << 1, // a resolve operation is open
    DR_ADDRESS_FLAG_QUERYING = 1u << 2,  // an address query is open
};

struct dr_device_address_t {
    dr_device_addresses_t *set;
    uint32_t flags;
    uint32_t interface_index;     // the index the entry was started with (0 = any)
    uint32_t answering_interface; // where the first answer came from (0 until then)
    char host_target[DR_ADDRESS_HOST_TARGET_SIZE];
    uint16_t pending_port;        // from the resolve while the address query runs
    aud_sockaddr_t address;       // set once resolved
    DNSServiceRef ref;
    aud_socket_t socket;          // the operation's descriptor while watched
};

// What the address set takes from the device set it lives on.
struct dr_address_host_t {
    aud_runloop_t *loop; // may be null: then nothing is resolved over DNS-SD
    aud_log_t *log;
    // The PC's own loopback interface: answers from it resolve at once to
    // its address. Index 0 when there is none.
    uint32_t localhost_index;
    uint32_t localhost_ipv4; // host order
};

// An address set of count entries (1..2) for device; the device is told of
// every entry that becomes resolved (dr_device_addresses_progress).
aud_error_t dr_device_addresses_new(const dr_address_host_t *host, dr_device_t *device, size_t count,
                                    dr_device_addresses_t **out);
// Closes every operation and frees the set; null is accepted.
void dr_device_addresses_release(dr_device_addresses_t *set);

// Starts (or restarts) resolving entry index, started for interface_index.
aud_error_t dr_device_addresses_resolve_address_at_index(dr_device_addresses_t *set, size_t index,
                                                         uint32_t interface_index);
// Marks entry index resolved with addr (static addresses), or clears it when
// addr is null.
aud_error_t dr_device_addresses_set_resolved(dr_device_addresses_t *set, size_t index,
                                             const aud_sockaddr_t *addr);
size_t dr_device_addresses_count(const dr_device_addresses_t *set);
size_t dr_device_addresses_resolved_count(const dr_device_addresses_t *set);
// The address of entry index; null when it is not resolved.
const aud_sockaddr_t *dr_device_addresses_get_resolved(const dr_device_addresses_t *set, size_t index);
const dr_device_address_t *dr_device_addresses_entry(const dr_device_addresses_t *set, size_t index);
// The first error any entry met (SUCCESS while none); never cleared.
aud_error_t dr_device_addresses_error(const dr_device_addresses_t *set);
// Closes every open DNS-SD operation of the set.
void dr_device_addresses_stop_all(dr_device_addresses_t *set);

// Reads what arrived on the entry's DNS-SD socket; *resolved says whether the
// entry just became resolved. Called by the entry's watch.
aud_error_t dr_device_address_process_socket(dr_device_address_t *entry, bool *resolved);

// Reads "arcp_vers" and "router_vers" of a TXT record into the device:
// NOTFOUND when either is missing, empty, longer than 63 bytes or does not
// parse. The ARCP version stays stored when only the router version fails.
aud_error_t dr_device_extract_arcp_info(dr_device_t *device, uint16_t txt_len, const void *txt);
