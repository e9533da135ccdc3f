/*
 * Tracks one binding's running lookups in a vector and turns each call into a request chunk, built
 * in the service's own buffer and sent to the manager through dapi_binding_send_tunnel. Incoming
 * chunks enter through dapi_lookup_receive, which parses them and dispatches by opcode. Results
 * are acknowledged and then handed to the lookup's callbacks. A refused start removes its lookup
 * and reports FAILED. Device-message chunks go to the reply callback. A lookup leaves the list
 * when its final result arrives, its start is refused, or it is cancelled, and it is always
 * removed or copied before any callback runs.
 */
#include "netaudio/ddm/dapi_lookup.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

namespace {

// One running lookup. request_id is kept so that a refusal of its start, which names only the
// request, can be traced back to it.
struct Lookup {
    uint32_t id;
    void *context;
    dapi_lookup_result_fn result_fn;
    dapi_lookup_state_fn state_fn;
    uint16_t request_id; // of its last request
};

} // namespace

// next_request_id feeds every outgoing message, and next_counter supplies the low 16 bits of
// lookup ids; both skip 0. chunk is overwritten by each build, so each build is sent before the
// next one begins.
struct dapi_lookup_service_t {
    dapi_binding_t *binding = nullptr;
    uint16_t next_request_id = 1;
    uint16_t next_counter = 1;
    std::vector<Lookup> lookups;
    dapi_device_reply_fn reply_fn = nullptr;
    void *reply_user = nullptr;
    uint8_t chunk[DAPI_TUNNEL_BUFFER_SIZE] = {};
};

namespace {

// Linear search; the pointer it returns is valid only until the vector changes, so it is not held
// across callbacks.
Lookup *find(dapi_lookup_service_t *s, uint32_t id)
{
    for (Lookup &l : s->lookups)
        if (l.id == id)
            return &l;
    return nullptr;
}

// Takes the lookup out of the list (callbacks may start or cancel others).
bool take(dapi_lookup_service_t *s, uint32_t id, Lookup *out)
{
    auto it = std::find_if(s->lookups.begin(), s->lookups.end(), [id](const Lookup &l) { return l.id == id; });
    if (it == s->lookups.end())
        return false;
    *out = *it;
    s->lookups.erase(it);
    return true;
}

// Sends a response chunk with the given status to the manager. A failure to build or send it is
// ignored, because the incoming chunk is handled either way.
void answer(dapi_lookup_service_t *s, uint16_t opcode, uint16_t request_id, uint16_t status)
{
    uint8_t chunk[16];
    size_t len = 0;
    if (dapi_tunnel_build_response(chunk, sizeof chunk, opcode, request_id, status, &len) == AUD_SUCCESS)
        (void)dapi_binding_send_tunnel(s->binding, DAPI_TUNNEL_CLASS_RESPONSE, nullptr, chunk, len);
}

// Every result gets an answer. MALFORMED is sent when parsing fails or the id is unknown. OK is
// sent before any callback runs. A record is parsed only when the result carries record bytes.
aud_error_t on_lookup_result(dapi_lookup_service_t *s, const dapi_tunnel_chunk_t &chunk)
{
    uint32_t id = 0;
    uint16_t flags = 0;
    const uint8_t *bytes = nullptr;
    size_t bytes_len = 0;
    // The record is allocated here and freed on return, so the pointer handed to result_fn is
    // valid only during that call.
    auto record = std::make_unique<dapi_device_record_t>();
    const bool ok = dapi_tunnel_parse_lookup_result(&chunk, &id, &flags, &bytes, &bytes_len) == AUD_SUCCESS &&
                    (!bytes || dapi_tunnel_parse_device_record(bytes, bytes_len, record.get()) == AUD_SUCCESS);
    if (!ok || !find(s, id)) {
        answer(s, chunk.opcode, chunk.request_id, DAPI_TUNNEL_STATUS_MALFORMED);
        return AUD_ERR_INVALIDDATA;
    }
    answer(s, chunk.opcode, chunk.request_id, DAPI_TUNNEL_STATUS_OK);
    const dapi_device_record_t *result = bytes ? record.get() : nullptr;
    if (!(flags & DAPI_RESULT_FLAG_FINAL)) {
        // A non-final result leaves the lookup running; the copy keeps the callback's arguments
        // intact if the callback starts or cancels lookups and the vector reallocates.
        const Lookup l = *find(s, id);
        if (l.result_fn)
            l.result_fn(l.context, id, flags, result);
        return AUD_SUCCESS;
    }
    // The lookup is removed before the callbacks, so a cancel from inside them gets NOTFOUND.
    Lookup l{};
    (void)take(s, id, &l);
    // A final chunk with neither a record nor NOT_FOUND only ends the lookup; no result is
    // reported for it.
    if (l.result_fn && (result || (flags & DAPI_RESULT_FLAG_NOT_FOUND)))
        l.result_fn(l.context, id, flags, result);
    if (l.state_fn)
        l.state_fn(l.context, id, DAPI_LOOKUP_STATE_DONE, DAPI_TUNNEL_STATUS_OK);
    return AUD_SUCCESS;
}

// The manager's answer to a start. OK leaves the lookup running. Any other status removes the
// lookup whose last request id matches and reports FAILED with the raw status. An unmatched
// request id is ignored.
aud_error_t on_lookup_started(dapi_lookup_service_t *s, const dapi_tunnel_chunk_t &chunk)
{
    if (chunk.status == DAPI_TUNNEL_STATUS_OK)
        return AUD_SUCCESS;
    auto it = std::find_if(s->lookups.begin(), s->lookups.end(),
                           [&](const Lookup &l) { return l.request_id == chunk.request_id; });
    if (it == s->lookups.end())
        return AUD_SUCCESS;
    Lookup l = *it;
    s->lookups.erase(it);
    if (l.state_fn)
        l.state_fn(l.context, l.id, DAPI_LOOKUP_STATE_FAILED, chunk.status);
    return AUD_SUCCESS;
}

// The tunnel status becomes the callback's error through dapi_tunnel_status_error. Reply bytes are
// extracted only when that status is OK; otherwise the reply is null with length 0.
aud_error_t on_device_reply(dapi_lookup_service_t *s, const dapi_tunnel_chunk_t &chunk)
{
    const uint8_t *reply = nullptr;
    size_t reply_len = 0;
    aud_error_t status = dapi_tunnel_status_error(chunk.status);
    aud_error_t rc = AUD_SUCCESS;
    if (status == AUD_SUCCESS && dapi_tunnel_parse_device_message(&chunk, &reply, &reply_len) != AUD_SUCCESS) {
        // The request will get no answer: fail it now rather than at its time-out.
        status = AUD_ERR_INVALIDDATA;
        rc = AUD_ERR_INVALIDDATA;
    }
    // Request id 0 is skipped because dapi_lookup_take_request_id never hands it out for a live
    // service.
    if (s->reply_fn && chunk.request_id != 0)
        s->reply_fn(s->reply_user, chunk.request_id, status, reply, reply_len);
    return rc;
}

} // namespace

aud_error_t dapi_lookup_service_new(dapi_binding_t *binding, dapi_lookup_service_t **out)
{
    // *out is cleared first so the caller sees null after every failure.
    if (!out)
        return AUD_ERR_INVALIDPARAMETER;
    *out = nullptr;
    if (!binding)
        return AUD_ERR_INVALIDPARAMETER;
    auto *s = new (std::nothrow) dapi_lookup_service_t;
    if (!s)
        return AUD_ERR_NOMEMORY;
    s->binding = binding;
    *out = s;
    return AUD_SUCCESS;
}

void dapi_lookup_service_release(dapi_lookup_service_t *service)
{
    // Running lookups vanish without state callbacks; the binding is left untouched.
    delete service;
}

uint16_t dapi_lookup_take_request_id(dapi_lookup_service_t *service)
{
    if (!service)
        return 0;
    // Wrap example: after 65535 is returned the counter overflows to 0, and this resets it so the
    // next id is 1. Only a null service yields 0.
    if (service->next_request_id == 0)
        service->next_request_id = 1;
    return service->next_request_id++;
}

aud_error_t dapi_lookup_start(dapi_lookup_service_t *service, const char *name, void *context,
                              dapi_lookup_result_fn result_fn, dapi_lookup_state_fn state_fn,
                              uint32_t *lookup_id)
{
    if (!lookup_id)
        return AUD_ERR_INVALIDPARAMETER;
    *lookup_id = 0;
    // An empty name is rejected, while a null name asks for every device.
    if (!service || (name && !*name))
        return AUD_ERR_INVALIDPARAMETER;
    uint32_t id = 0;
    // Example: binding id 5 and counter 3 give candidate 5 << 16 | 3 = 327683. Ids still in use
    // are skipped. Because the counter skips 0, 65535 candidates exist, so 65536 tries cover them
    // all before NOBUFS.
    for (int tries = 0; tries < 0x10000 && id == 0; ++tries) {
        if (service->next_counter == 0)
            service->next_counter = 1;
        const uint32_t candidate = uint32_t(dapi_binding_get_id(service->binding)) << 16 | service->next_counter++;
        if (!find(service, candidate))
            id = candidate;
    }
    if (id == 0)
        return AUD_ERR_NOBUFS;
    // The uuid is the binding's current domain; if reading it fails, nothing is built or sent.
    uint8_t uuid[DAPI_DOMAIN_UUID_SIZE];
    aud_error_t rc = dapi_binding_get_domain_uuid(service->binding, uuid);
    const uint16_t request_id = dapi_lookup_take_request_id(service);
    size_t len = 0;
    if (rc == AUD_SUCCESS)
        rc = dapi_tunnel_build_lookup_start(service->chunk, sizeof service->chunk, request_id, id, uuid, name, &len);
    if (rc == AUD_SUCCESS)
        rc = dapi_binding_send_tunnel(service->binding, DAPI_TUNNEL_CLASS_REQUEST, nullptr, service->chunk, len);
    if (rc != AUD_SUCCESS) {
        // Example: request 7 fails to go out, so the next message reuses 7.
        service->next_request_id = request_id; // nothing went out under it
        return rc;
    }
    // The lookup is listed only after its start was sent.
    try {
        service->lookups.push_back(Lookup{id, context, result_fn, state_fn, request_id});
    } catch (const std::bad_alloc &) {
        return AUD_ERR_NOMEMORY;
    }
    *lookup_id = id;
    return AUD_SUCCESS;
}

aud_error_t dapi_lookup_cancel(dapi_lookup_service_t *service, uint32_t lookup_id)
{
    if (!service || lookup_id == 0)
        return AUD_ERR_INVALIDPARAMETER;
    Lookup l{};
    if (!take(service, lookup_id, &l))
        return AUD_ERR_NOTFOUND;
    // The cancel uses a fresh request id. The manager's answer to it is ignored by
    // dapi_lookup_receive.
    size_t len = 0;
    // The lookup is gone here whether or not the manager hears of it: a
    // lost connection ends every lookup on its side anyway.
    if (dapi_tunnel_build_lookup_cancel(service->chunk, sizeof service->chunk, dapi_lookup_take_request_id(service),
                                        lookup_id, &len) == AUD_SUCCESS)
        (void)dapi_binding_send_tunnel(service->binding, DAPI_TUNNEL_CLASS_REQUEST, nullptr, service->chunk, len);
    if (l.state_fn)
        l.state_fn(l.context, lookup_id, DAPI_LOOKUP_STATE_CANCELLED, DAPI_TUNNEL_STATUS_OK);
    return AUD_SUCCESS;
}

aud_error_t dapi_lookup_get_status(const dapi_lookup_service_t *service, uint32_t lookup_id, int *state)
{
    if (!service || !state)
        return AUD_ERR_INVALIDPARAMETER;
    // Ended lookups are not kept, so the only answers are RUNNING or NOTFOUND.
    for (const Lookup &l : service->lookups)
        if (l.id == lookup_id) {
            *state = DAPI_LOOKUP_STATE_RUNNING;
            return AUD_SUCCESS;
        }
    return AUD_ERR_NOTFOUND;
}

aud_error_t dapi_lookup_set_device_reply(dapi_lookup_service_t *service, dapi_device_reply_fn fn, void *user)
{
    if (!service)
        return AUD_ERR_INVALIDPARAMETER;
    // A null fn stops delivery, and device replies are then dropped.
    service->reply_fn = fn;
    service->reply_user = user;
    return AUD_SUCCESS;
}

aud_error_t dapi_lookup_send_device_message(dapi_lookup_service_t *service,
                                            const uint8_t address[DAPI_TUNNEL_ADDRESS_SIZE],
                                            uint16_t ddp_request_id, const uint8_t *arcp, size_t len)
{
    if (!service || !address || !arcp || len == 0)
        return AUD_ERR_INVALIDPARAMETER;
    size_t chunk_len = 0;
    aud_error_t rc = dapi_tunnel_build_device_message(service->chunk, sizeof service->chunk, ddp_request_id, arcp,
                                                      len, &chunk_len);
    if (rc != AUD_SUCCESS)
        return rc;
    // The address goes in as the tunnel destination. Any reply comes back through reply_fn, tagged
    // with ddp_request_id.
    return dapi_binding_send_tunnel(service->binding, DAPI_TUNNEL_CLASS_REQUEST, address, service->chunk, chunk_len);
}

aud_error_t dapi_lookup_receive(dapi_lookup_service_t *service, const uint8_t *chunk, size_t len)
{
    if (!service || (!chunk && len))
        return AUD_ERR_INVALIDPARAMETER;
    dapi_tunnel_chunk_t parsed;
    if (dapi_tunnel_parse_chunk(chunk, len, &parsed) != AUD_SUCCESS)
        return AUD_ERR_INVALIDDATA;
    switch (parsed.opcode) {
    case DAPI_TUNNEL_OP_LOOKUP_RESULT:
        return on_lookup_result(service, parsed);
    case DAPI_TUNNEL_OP_LOOKUP_START:
        return on_lookup_started(service, parsed);
    // Cancel answers carry nothing to act on.
    case DAPI_TUNNEL_OP_LOOKUP_CANCEL:
        return AUD_SUCCESS;
    case DAPI_TUNNEL_OP_DEVICE_MESSAGE:
        return on_device_reply(service, parsed);
    // Other opcodes are left for the owner's tunnel handler.
    default:
        return AUD_ERR_NOTFOUND;
    }
}
