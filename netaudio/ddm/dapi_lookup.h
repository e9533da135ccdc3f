// The lookup service on a domain binding: finds devices of the current
// domain through the Domain Manager and carries device (ARCP) messages to
// managed devices and their replies back. One per client that needs it; the
// client's binding tunnel callback hands every chunk to
// dapi_lookup_receive first. Event-loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netaudio/ddm/dapi_env.h"
#include "netaudio/ddm/dapi_tunnel.h"

struct dapi_lookup_service_t;

enum dapi_lookup_state_t : int {
    DAPI_LOOKUP_STATE_DONE = 0,      // a final result arrived
    DAPI_LOOKUP_STATE_RUNNING = 1,
    DAPI_LOOKUP_STATE_CANCELLED = 2,
    DAPI_LOOKUP_STATE_FAILED = 3,    // the manager refused it; status says why
};

// A result: flags as received (final, record, not found); record null when
// none came (valid during the call only).
using dapi_lookup_result_fn = void (*)(void *context, uint32_t lookup_id, uint16_t flags,
                                       const dapi_device_record_t *record);
using dapi_lookup_state_fn = void (*)(void *context, uint32_t lookup_id, int state, int status);
// The outcome of a device message: SUCCESS with the reply's bytes, or the
// error the tunnel status stands for.
using dapi_device_reply_fn = void (*)(void *user, uint16_t ddp_request_id, aud_error_t status,
                                      const uint8_t *reply, size_t len);

aud_error_t dapi_lookup_service_new(dapi_binding_t *binding, dapi_lookup_service_t **out);
// Forgets running lookups without reporting them (the owner is going away).
void dapi_lookup_service_release(dapi_lookup_service_t *service);

// Starts a lookup of name in the binding's current domain (name null: every
// device of the domain). The lookup id is binding id x 65536 + a counter.
// A send failure (INVALIDSTATE while the tunnel is down) starts nothing.
aud_error_t dapi_lookup_start(dapi_lookup_service_t *service, const char *name, void *context,
                              dapi_lookup_result_fn result_fn, dapi_lookup_state_fn state_fn,
                              uint32_t *lookup_id);
// Sends the cancel, forgets the lookup and reports state 2. NOTFOUND for a
// lookup that is not running.
aud_error_t dapi_lookup_cancel(dapi_lookup_service_t *service, uint32_t lookup_id);
// RUNNING for a running lookup; NOTFOUND once it has ended.
aud_error_t dapi_lookup_get_status(const dapi_lookup_service_t *service, uint32_t lookup_id, int *state);

// The next request id (1.., skipping 0), shared by every message the service
// sends; device messages carry it as their DDP request id.
uint16_t dapi_lookup_take_request_id(dapi_lookup_service_t *service);
aud_error_t dapi_lookup_set_device_reply(dapi_lookup_service_t *service, dapi_device_reply_fn fn, void *user);
aud_error_t dapi_lookup_send_device_message(dapi_lookup_service_t *service,
                                            const uint8_t address[DAPI_TUNNEL_ADDRESS_SIZE],
                                            uint16_t ddp_request_id, const uint8_t *arcp, size_t len);

// A chunk from the binding's tunnel callback. NOTFOUND when its opcode is
// none of the service's (the owner may handle it); INVALIDDATA when it was
// malformed (answered with status 5 when it was a lookup result).
aud_error_t dapi_lookup_receive(dapi_lookup_service_t *service, const uint8_t *chunk, size_t len);
