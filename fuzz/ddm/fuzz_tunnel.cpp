// Tunnel messages from the Domain Manager, through the environment's
// dispatch into a binding whose lookup service has lookups running; and the
// same bytes as a bare device record and operation chunk.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "netaudio/ddm/dapi_env.h"
#include "netaudio/ddm/dapi_lookup.h"
#include "netaudio/ddm/dapi_tunnel.h"

namespace {

struct Harness {
    dapi_env_t *env = nullptr;
    dapi_binding_t *binding = nullptr;
    dapi_lookup_service_t *service = nullptr;
    size_t seen = 0;

    static aud_error_t send(void *, const uint8_t *, size_t) { return AUD_SUCCESS; }
    static void on_chunk(dapi_binding_t *, const uint8_t *c, size_t len, void *client)
    {
        auto *h = static_cast<Harness *>(client);
        (void)dapi_lookup_receive(h->service, c, len);
    }
    static void on_result(void *ctx, uint32_t, uint16_t, const dapi_device_record_t *r)
    {
        auto *h = static_cast<Harness *>(ctx);
        if (!r)
            return;
        for (size_t i = 0; i < r->service_count; ++i)
            for (size_t j = 0; j < r->services[i].txt_len; ++j)
                h->seen += r->services[i].txt[j];
    }
    static void on_state(void *, uint32_t, int, int) {}
    static void on_reply(void *user, uint16_t, aud_error_t, const uint8_t *reply, size_t len)
    {
        auto *h = static_cast<Harness *>(user);
        for (size_t i = 0; i < len; ++i)
            h->seen += reply[i];
    }

    Harness()
    {
        (void)dapi_env_new(&env);
        aud_log_set_sink_level(aud_env_get_log(dapi_env_get_env(env)), AUD_LOG_SINK_STDERR, AUD_LOG_NONE);
        (void)dapi_env_set_tunnel_sender(env, send, this);
        (void)dapi_binding_new(env, this, nullptr, on_chunk, &binding);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Harness h;
    // A fresh service per input: its two lookups always have the same ids
    // (binding x 65536 + 1 and + 2) and request ids 1 and 2.
    if (dapi_lookup_service_new(h.binding, &h.service) != AUD_SUCCESS)
        return 0;
    (void)dapi_lookup_set_device_reply(h.service, Harness::on_reply, &h);
    for (int i = 0; i < 2; ++i) {
        uint32_t lookup = 0;
        (void)dapi_lookup_start(h.service, i ? nullptr : "Aster-01", &h, Harness::on_result, Harness::on_state,
                                &lookup);
    }
    std::vector<uint8_t> msg(data, data + size);
    // Address the message to the binding so the fuzzer gets past the dispatch.
    const uint16_t id = dapi_binding_get_id(h.binding);
    if (msg.size() >= 26) {
        msg[24] = uint8_t(id >> 8);
        msg[25] = uint8_t(id);
    }
    (void)dapi_env_tunnel_received(h.env, msg.data(), msg.size());
    (void)dapi_lookup_receive(h.service, data, size);
    dapi_device_record_t record;
    (void)dapi_tunnel_parse_device_record(data, size, &record);
    dapi_lookup_service_release(h.service);
    h.service = nullptr;
    return 0;
}
