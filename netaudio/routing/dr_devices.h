// The device set: the routing client's shared context for every device the
// engine opens. It owns the ARCP socket, the 16 request slots with their
// packets, the sequence counter, the list of open devices (and of closed ones
// awaiting deletion) and the binding to the Domain Manager connection.
// Replies are matched to slots by sequence number alone and handed to the
// owning device, which checks opcode and sender. Everything runs on the
// thread that drives the set's event loop.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netaudio/platform/aud_env.h"
#include "netaudio/platform/aud_error.h"
#include "netaudio/platform/aud_log.h"
#include "netaudio/platform/aud_runloop.h"
#include "netaudio/platform/aud_socket.h"
#include "netaudio/routing/dr_message.h"

struct dapi_env_t;
struct dr_devices_t;
struct dr_device_t; // a routing device (dr_device.h)
struct dr_request_t; // one request slot

// A request id is the address of its slot: valid until the slot is reused.
using dr_request_id_t = dr_request_t *;

// Called once when a request completes (not when it is cancelled).
using dr_request_callback_fn = void (*)(dr_device_t *device, dr_request_id_t request,
                                        aud_error_t code);

inline constexpr unsigned DR_DEVICES_REQUEST_CAPACITY = 16;
inline constexpr size_t DR_BATCH_DATA_SIZE = 16;
inline constexpr size_t DR_DOMAIN_UUID_SIZE = 16;
inline constexpr size_t DR_DOMAIN_ADDRESS_SIZE = 8;
inline constexpr uint16_t DR_ARCP_DEFAULT_PORT = 4440;
// Packet limit while the domain id is all zero (a domain is being found).
inline constexpr uint16_t DR_PACKET_LIMIT_NO_DOMAIN = 1388;

// ---------------------------------------------------------------------------
// Creating and deleting

// Creates the set on the program's DAPI environment, bound to it for domain
// events. INVALIDPARAMETER without an environment or out.
aud_error_t dr_devices_new(dapi_env_t *dapi, dr_devices_t **out);
// The common part: env gives the logger and event loop; dapi (optional) the
// domain binding. Without dapi the set is in the ad hoc domain for good.
// Opens the IPv4 UDP socket (any port) and watches it on the event loop;
// logs "%s: Found localhost interface with index %d\n" (level 6) or "%s:
// Error getting localhost interface index: %d\n" (level 3), "%s: creating
// INET socket\n" and "%s: opened arcp comms socket %d\n".
aud_error_t dr_devices_new_common(aud_env_t *env, dapi_env_t *dapi, dr_devices_t **out);
// INVALIDPARAMETER for null; INVALIDSTATE (nothing changed) while a device is
// open; otherwise cancels the deferred deletion (deleting the closed devices
// at once), logs "%s: closing arcp comms socket %d\n", closes the socket and
// releases the binding and the set.
aud_error_t dr_devices_delete(dr_devices_t *devices);

// Without an event loop nobody watches the socket: the set reports it
// through this callback instead (at once for the open socket when set, and
// with add false before it closes).
using dr_devices_socket_fn = void (*)(dr_devices_t *devices, aud_socket_t s, bool add, void *user);
aud_error_t dr_devices_set_socket_callback(dr_devices_t *devices, dr_devices_socket_fn fn,
                                           void *user);
// Domain events of the binding, passed on before the set acts on them
// (DAPI_BINDING_EVENT_* values).
using dr_devices_domain_fn = void (*)(dr_devices_t *devices, int event, void *user);
aud_error_t dr_devices_set_domain_callback(dr_devices_t *devices, dr_devices_domain_fn fn,
                                           void *user);

// ---------------------------------------------------------------------------
// Accessors

aud_env_t *dr_devices_get_env(const dr_devices_t *devices);
aud_log_t *dr_devices_get_log(const dr_devices_t *devices);
aud_runloop_t *dr_devices_get_runloop(const dr_devices_t *devices);
aud_socket_t dr_devices_get_socket(const dr_devices_t *devices);
// The socket's local address (its port is where devices answer).
aud_error_t dr_devices_get_local_address(const dr_devices_t *devices, aud_sockaddr_t *addr);
// Capacity of the request table (16) and slots in use.
unsigned dr_devices_get_request_capacity(const dr_devices_t *devices);
unsigned dr_devices_get_active_requests(const dr_devices_t *devices);
// The current domain id: all 0xff ad hoc (and without a binding), all zero
// while no domain can be found.
aud_error_t dr_devices_get_domain_id(const dr_devices_t *devices,
                                     uint8_t uuid[DR_DOMAIN_UUID_SIZE]);
bool dr_devices_domain_id_is_none(const dr_devices_t *devices);  // all zero
bool dr_devices_domain_id_is_adhoc(const dr_devices_t *devices); // all 0xff
// The binding reports the connection value 2.
bool dr_devices_is_ddm_connected(const dr_devices_t *devices);
// The loopback interface found at creation: NOTFOUND when there was none.
aud_error_t dr_devices_get_localhost(const dr_devices_t *devices, uint32_t *index,
                                     aud_sockaddr_t *address);

// ---------------------------------------------------------------------------
// Request slots. Every primitive checks its request id: a null id, or one
// that is not a slot of this set, is logged "%s: Unknown request id %p" under
// the primitive's name and gives INVALIDPARAMETER (null / 0 / false where the
// result is a pointer, a code or a flag).

// Takes a free slot for device: NOBUFS when all 16 are active. The search
// starts after the slot chosen last time. The slot's result override and
// request code start at 0.
aud_error_t dr_devices_obtain_request(dr_devices_t *devices, dr_device_t *device,
                                      dr_request_callback_fn callback, dr_request_id_t *out);
// The slot's packet, its limit set: 1388 while the domain id is all zero,
// else 1400. It keeps the last message built in it.
dr_packet_t *dr_devices_get_request_packet(dr_devices_t *devices, dr_request_id_t request);
dr_device_t *dr_devices_get_request_device(dr_devices_t *devices, dr_request_id_t request);
aud_error_t dr_devices_set_request_code(dr_devices_t *devices, dr_request_id_t request, int code);
int dr_devices_get_request_code(dr_devices_t *devices, dr_request_id_t request);
// Non-zero: replaces the code the callback gets.
aud_error_t dr_devices_set_request_result(dr_devices_t *devices, dr_request_id_t request,
                                          aud_error_t result);
uint8_t *dr_devices_get_batch_data(dr_devices_t *devices, dr_request_id_t request);
bool dr_devices_is_request_active(dr_devices_t *devices, dr_request_id_t request);
// Marks the slot inactive (request code cleared), then calls its callback
// with the override if set, else code. An inactive slot: INVALIDSTATE.
aud_error_t dr_devices_complete_request(dr_devices_t *devices, dr_request_id_t request,
                                        aud_error_t code);
// Marks an active slot inactive without a callback; an inactive one is left.
aud_error_t dr_devices_cancel_request(dr_devices_t *devices, dr_request_id_t request);

// Sends packet (its length bytes) on the set's socket to every resolved
// address: addresses[i] with len 0 is an unresolved entry. The packet's
// seqnum is stamped from the counter first (and kept in the slot when
// request is given; request null sends without a slot, its reply goes
// unmatched). No entries at all: INVALIDSTATE. Success when one send
// succeeded; else the first send error; else INVALIDSTATE (none resolved).
aud_error_t dr_devices_send_request_socket(dr_devices_t *devices, dr_request_id_t request,
                                           dr_packet_t *packet, const aud_sockaddr_t *addresses,
                                           size_t count);
// Sends packet through the Domain Manager to a managed device's domain
// address: seqnum stamped as above, the next DDP request id (1.., skipping 0)
// kept in the slot. INVALIDSTATE while no Domain Manager connection carries
// tunnelled messages.
aud_error_t dr_devices_send_request_domain(dr_devices_t *devices, dr_request_id_t request,
                                           dr_packet_t *packet,
                                           const uint8_t address[DR_DOMAIN_ADDRESS_SIZE]);

// ---------------------------------------------------------------------------
// Replies

// The event loop's handler of the ARCP socket: one datagram per call.
// INTERRUPTED returns quietly, TIMEDOUT (nothing waiting) is SUCCESS, other
// errors log "%s: Error reading socket %d: %s".
aud_error_t dr_devices_read_dapi_socket(dr_devices_t *devices, aud_socket_t s);
// A datagram from from: logs "%s: Got a message (%u bytes)", drops a
// malformed header, matches the slot and hands the reply to
// dr_device_handle_socket_response, then logs "%s: finished".
aud_error_t dr_devices_process_socket_message(dr_devices_t *devices, const uint8_t *msg,
                                              size_t len, const aud_sockaddr_t *from);
// A tunnelled reply: logs "%s: Got a message from DDM (%u bytes)", matched
// the same way, handed to dr_device_handle_domain_response.
aud_error_t dr_devices_process_domain_message(dr_devices_t *devices, const uint8_t *msg,
                                              size_t len);
// A tunnel-level failure for a DDP request id: logs "%s: Got a transport
// layer error from DDM (%u)" and completes the matching active slot (its
// override, else error); none: "%s: Unknown DDP request id %d",
// INVALIDPARAMETER.
aud_error_t dr_devices_process_domain_error(dr_devices_t *devices, uint16_t ddp_request_id,
                                            aud_error_t error);
// The active slot whose seqnum equals the reply's; null (and logged) for a
// request ("%s: Unexpected request seqnum=0x%04x opcode=0x%04x") or when no
// slot matches ("%s: Unhandled response seqnum=0x%04x opcode=0x%04x").
dr_request_id_t dr_devices_get_request(dr_devices_t *devices, const uint8_t *msg, size_t len);

// ---------------------------------------------------------------------------
// Device list (in order of opening)

aud_error_t dr_devices_add_device(dr_devices_t *devices, dr_device_t *device);
// Unlinks device; its active slots go inactive without callbacks. NOTFOUND
// when it is not listed.
aud_error_t dr_devices_remove_device(dr_devices_t *devices, dr_device_t *device);
// Removes device and deletes it (dr_device_delete) on a later pass of the
// event loop; at once without a loop or when the deferral fails.
aud_error_t dr_devices_remove_and_delete_device(dr_devices_t *devices, dr_device_t *device);
size_t dr_devices_get_device_count(const dr_devices_t *devices);
// Device i in order of opening; null past the end.
dr_device_t *dr_devices_get_device(const dr_devices_t *devices, size_t i);

// ---------------------------------------------------------------------------
// Domain lookups (devices of a managed domain are found by name through the
// Domain Manager). Without a Domain Manager client start gives INVALIDSTATE.

inline constexpr size_t DR_LOOKUP_SERVICE_TYPE_SIZE = 64;
struct dr_lookup_result_t {
    bool found;  // false: the name is not in the domain
    bool valid;  // the record is marked valid
    char service_type[DR_LOOKUP_SERVICE_TYPE_SIZE]; // e.g. "_netaudio-arc._udp"
    uint8_t domain_address[DR_DOMAIN_ADDRESS_SIZE];
    const uint8_t *txt; // the service's TXT record, valid during the call
    size_t txt_len;
};
// Lookup states reported to the owner.
enum dr_lookup_state_t : int {
    DR_LOOKUP_STATE_DONE = 0,      // final result delivered
    DR_LOOKUP_STATE_CANCELLED = 2,
    DR_LOOKUP_STATE_FAILED = 3,    // status: 2, 3 bad request, 5 bad data, 6 policy, other
};
using dr_lookup_result_fn = void (*)(void *context, uint32_t lookup_id,
                                     const dr_lookup_result_t *result);
using dr_lookup_state_fn = void (*)(void *context, uint32_t lookup_id, int state, int status);
aud_error_t dr_devices_lookup_start(dr_devices_t *devices, const char *name, void *context,
                                    dr_lookup_result_fn result_fn, dr_lookup_state_fn state_fn,
                                    uint32_t *lookup_id);
aud_error_t dr_devices_lookup_cancel(dr_devices_t *devices, uint32_t lookup_id);

// ---------------------------------------------------------------------------
// What the set needs from a device; implemented with the device
// (dr_device.cpp). Each is called on the event-loop thread.

// The repeat limiter for complaints about what source sent (null: the
// Domain Manager tunnel); never null for a set.
aud_log_limiter_t *dr_devices_log_limiter(dr_devices_t *devices, const aud_sockaddr_t *from);
// A socket reply matched to request; from is the datagram's source.
void dr_device_handle_socket_response(dr_device_t *device, dr_request_id_t request,
                                      const uint8_t *msg, size_t len, const aud_sockaddr_t *from);
// A tunnelled reply matched to request.
void dr_device_handle_domain_response(dr_device_t *device, dr_request_id_t request,
                                      const uint8_t *msg, size_t len);
// Frees a closed device (the set's deferred deletion).
void dr_device_delete(dr_device_t *device);
// Puts the device into state ERROR with code and text (a notified change).
void dr_device_fail(dr_device_t *device, aud_error_t code, const char *text);
// For the Domain Manager connection changes: the device is RESOLVING, it has
// a pending domain lookup, create one (its error is returned), cancel it.
bool dr_device_is_resolving(const dr_device_t *device);
bool dr_device_has_domain_lookup(const dr_device_t *device);
aud_error_t dr_device_create_domain_lookup(dr_device_t *device);
void dr_device_cancel_domain_lookup(dr_device_t *device);
