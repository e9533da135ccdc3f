// The ConMon client's view of the domain, taken from its binding on the API
// environment: the current domain, the Domain Manager connection, and the
// tunnel that carries control messages to managed devices.
#include "engine/engine_internal.h"
#include "netaudio/conmon/conmon_client.h"
#include "netaudio/conmon/conmon_domain_provider.h"
#include "netaudio/conmon/conmon_tunnel.h"
#include "netaudio/ddm/dapi_lookup.h"

namespace {

// Global state read by every callback below; the callbacks ignore their context argument and use
// g_domain directly, so there is one binding per process.
struct ConmonDomain {
    dapi_binding_t *binding = nullptr;
    dapi_lookup_service_t *lookups = nullptr;
    conmon_client_t *client = nullptr;
    // The table handed to the ConMon client; it lives inside g_domain so the pointer given out
    // stays valid until release.
    conmon_domain_provider_t provider{};
};
ConmonDomain g_domain;

void get_domain_uuid(void *, uint8_t uuid[CONMON_DOMAIN_UUID_SIZE])
{
    (void)dapi_binding_get_domain_uuid(g_domain.binding, uuid);
}

int get_connection(void *) { return dapi_binding_get_connection(g_domain.binding); }

bool is_changing(void *) { return dapi_binding_is_changing(g_domain.binding); }

// Operation chunks go out as requests, except the answers to what the
// manager sends as requests (relayed channel messages, subscription status).
aud_error_t send_tunnel(void *, const uint8_t *destination, const uint8_t *chunk, size_t len)
{
    // The opcode is read big-endian from bytes 2 and 3, so bytes 0x01 0x02 give 0x0102. A chunk
    // shorter than 4 bytes keeps opcode 0 and goes out as a request.
    uint16_t opcode = 0;
    if (chunk && len >= 4)
        opcode = static_cast<uint16_t>(chunk[2] << 8 | chunk[3]);
    const bool answer =
        opcode == CONMON_TUNNEL_OP_CHANNEL_MESSAGE || opcode == CONMON_TUNNEL_OP_SUBSCRIPTION_STATUS;
    return dapi_binding_send_tunnel(g_domain.binding, answer ? DAPI_TUNNEL_CLASS_RESPONSE : DAPI_TUNNEL_CLASS_REQUEST,
                                    destination, chunk, len);
}

// A live record is reported as found with its domain address. A gone or missing record is reported
// as not found only when the flags say so; otherwise nothing is reported.
void on_lookup_result(void *, uint32_t lookup_id, uint16_t flags, const dapi_device_record_t *record)
{
    if (!g_domain.client)
        return;
    if (record && !record->gone)
        conmon_client_domain_lookup_result(g_domain.client, lookup_id, CONMON_LOOKUP_FOUND, record->domain_address);
    else if (flags & DAPI_RESULT_FLAG_NOT_FOUND)
        conmon_client_domain_lookup_result(g_domain.client, lookup_id, CONMON_LOOKUP_NOT_FOUND, nullptr);
}

// Only a failed lookup is reported, with its status passed on as the result.
void on_lookup_state(void *, uint32_t lookup_id, int state, int status)
{
    if (g_domain.client && state == DAPI_LOOKUP_STATE_FAILED)
        conmon_client_domain_lookup_result(g_domain.client, lookup_id, status, nullptr);
}

aud_error_t lookup_start(void *, const char *name, uint32_t *lookup_id)
{
    if (!g_domain.lookups)
        return AUD_ERR_INVALIDSTATE;
    return dapi_lookup_start(g_domain.lookups, name, nullptr, on_lookup_result, on_lookup_state, lookup_id);
}

void lookup_cancel(void *, uint32_t lookup_id)
{
    if (g_domain.lookups)
        (void)dapi_lookup_cancel(g_domain.lookups, lookup_id);
}

uint32_t metering_address(void *) { return 0; }

// Relays the three domain events to the attached client; events with no client attached are
// dropped.
void on_binding_event(dapi_binding_t *, dapi_binding_event_t event, void *)
{
    if (!g_domain.client)
        return;
    switch (event) {
    case DAPI_BINDING_EVENT_DOMAIN_CHANGING:
        conmon_client_domain_event(g_domain.client, CONMON_DOMAIN_EVENT_CHANGING);
        break;
    case DAPI_BINDING_EVENT_DOMAIN_CHANGED:
        conmon_client_domain_event(g_domain.client, CONMON_DOMAIN_EVENT_CHANGED);
        break;
    case DAPI_BINDING_EVENT_DDM_CONNECTION_CHANGED:
        conmon_client_domain_event(g_domain.client, CONMON_DOMAIN_EVENT_CONNECTION_CHANGED);
        break;
    default:
        break;
    }
}

// Any result other than AUD_ERR_NOTFOUND, success or error, means the lookup service kept the
// message.
void on_tunnel_message(dapi_binding_t *, const uint8_t *chunk, size_t length, void *)
{
    // Lookup results are the lookup service's; everything else is ConMon's.
    if (g_domain.lookups && dapi_lookup_receive(g_domain.lookups, chunk, length) != AUD_ERR_NOTFOUND)
        return;
    if (g_domain.client)
        (void)conmon_client_domain_tunnel_receive(g_domain.client, chunk, length);
}

}  // namespace

// Creates the binding, then its lookup service, then fills the provider table. If the lookup
// service fails, the binding is released again. On failure *provider stays null.
aud_error_t engine_conmon_domain_new(const conmon_domain_provider_t **provider)
{
    *provider = nullptr;
    if (aud_error_t e = dapi_binding_new(engine_dapi(), &g_domain, on_binding_event,
                                         on_tunnel_message, &g_domain.binding))
        return e;
    if (aud_error_t e = dapi_lookup_service_new(g_domain.binding, &g_domain.lookups)) {
        dapi_binding_release(g_domain.binding);
        g_domain.binding = nullptr;
        return e;
    }
    conmon_domain_provider_t &p = g_domain.provider;
    p.context = &g_domain;
    // The access mode is copied once here; the table does not follow later changes on the binding.
    p.access_mode = uint16_t(dapi_binding_get_access_mode(g_domain.binding));
    p.get_domain_uuid = get_domain_uuid;
    p.get_connection = get_connection;
    p.is_changing = is_changing;
    p.send_tunnel = send_tunnel;
    p.lookup_start = lookup_start;
    p.lookup_cancel = lookup_cancel;
    p.metering_address = metering_address;
    *provider = &p;
    return AUD_SUCCESS;
}

// Listening on the binding is on exactly while a client is attached.
void engine_conmon_domain_attach(conmon_client_t *client)
{
    g_domain.client = client;
    if (g_domain.binding)
        (void)dapi_binding_set_listening(g_domain.binding, client != nullptr);
}

void engine_conmon_domain_release()
{
    // Detaching first stops callbacks from reaching the client while the lookup service and
    // binding are released. Resetting g_domain then leaves null pointers for the next
    // engine_conmon_domain_new.
    engine_conmon_domain_attach(nullptr);
    dapi_lookup_service_release(g_domain.lookups);
    dapi_binding_release(g_domain.binding);
    g_domain = ConmonDomain{};
}
