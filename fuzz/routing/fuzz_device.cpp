// A routing device driven by a script of operations and replies: the device
// set's reply path (matching, the device's source check, routing by result,
// every handler with its paging and follow-ups) with whatever bytes come.
// The input is a sequence of steps, each one byte of operation followed, for
// a reply, by a two-byte length and the reply itself; a reply's sequence
// number is set to the newest outstanding request's, so that it reaches the
// device. Requests go to the discard port on loopback.
//   0x00 query capabilities    0x01..0x06 update component 0..5
//   0x07 ping                  0x08 set the first label of channel 1
//   0x09 rename with a slot    0x0a mark every component stale
//   0x0b cancel the newest request
//   0x80 | flags: a reply; flag 0x01 sends it from another port, 0x02 keeps
//        its sequence number as it came
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "netaudio/platform/aud_env.h"
#include "netaudio/routing/dr_device.h"
#include "netaudio/routing/dr_devices.h"

namespace {

constexpr uint16_t DISCARD_PORT = 9;

struct Harness {
    aud_env_t *env = nullptr;
    dr_devices_t *set = nullptr;

    Harness()
    {
        if (aud_env_new(AUD_ENV_FLAG_LOGGER | AUD_ENV_FLAG_RUNLOOP, &env) != AUD_SUCCESS)
            __builtin_trap();
        aud_log_set_level(aud_env_get_log(env), AUD_LOG_NONE);
        aud_log_set_sink_level(aud_env_get_log(env), AUD_LOG_SINK_STDERR, AUD_LOG_NONE);
        if (dr_devices_new_common(env, nullptr, &set) != AUD_SUCCESS)
            __builtin_trap();
    }
    void passes(int n)
    {
        for (int i = 0; i < n; ++i) {
            const aud_utime_t none{0, 0};
            (void)aud_runloop_process_once(aud_env_get_runloop(env), &none);
        }
    }
};

dr_request_id_t g_newest = nullptr;

void remember(dr_device_t *, dr_request_id_t, aud_error_t) {}

// Whatever the device says of itself must hold together.
void check(dr_device_t *device)
{
    const int state = dr_device_get_state(device);
    if (state < 0 || state > DR_DEVICE_STATE_ACTIVE)
        __builtin_trap();
    const char *text = dr_device_get_error_text(device);
    if (text && strnlen(text, DR_DEVICE_ERROR_TEXT_SIZE) >= DR_DEVICE_ERROR_TEXT_SIZE)
        __builtin_trap();
    // The first channels only: a label walk per channel over thousands of
    // them would make the harness, not the device, the slow part.
    const unsigned tx = std::min<unsigned>(dr_device_num_txchannels(device), 64);
    for (unsigned i = 0; i < tx; ++i) {
        dr_txchannel_t *c = dr_device_txchannel_at_index(device, i);
        if (!c || dr_txchannel_get_id(c) != i + 1 || strnlen(dr_txchannel_get_name(c), DR_NAME_SIZE) >= DR_NAME_SIZE)
            __builtin_trap();
        dr_txlabel_t labels[4];
        unsigned count = 0;
        if (dr_txchannel_get_labels(c, labels, 4, &count) != AUD_SUCCESS)
            __builtin_trap();
        for (unsigned k = 0; k < count && k < 4; ++k)
            if (labels[k].channel != c || strnlen(labels[k].name, DR_NAME_SIZE) >= DR_NAME_SIZE)
                __builtin_trap();
    }
    const unsigned rx = std::min<unsigned>(dr_device_num_rxchannels(device), 64);
    for (unsigned i = 0; i < rx; ++i) {
        dr_rxchannel_t *c = dr_device_rxchannel_at_index(device, i);
        const char *s = c ? dr_rxchannel_get_subscription(c) : nullptr;
        if (!c || (s && strnlen(s, 2 * DR_NAME_SIZE) >= 2 * DR_NAME_SIZE))
            __builtin_trap();
    }
    if (dr_device_num_txflows(device) > DR_DEVICE_MAX_FLOWS || dr_device_num_rxflows(device) > DR_DEVICE_MAX_FLOWS)
        __builtin_trap();
}

void operate(Harness &h, dr_device_t *device, uint8_t op)
{
    dr_request_id_t req = nullptr;
    switch (op) {
    case 0x00:
        (void)dr_device_query_capabilities(device, remember, &req);
        break;
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x05:
    case 0x06:
        (void)dr_device_update_component(device, remember, &req, op - 1u);
        break;
    case 0x07:
        (void)dr_device_ping(device, remember, &req);
        break;
    case 0x08: {
        dr_txchannel_t *c = dr_device_txchannel_with_id(device, 1);
        dr_txlabel_t label{};
        unsigned count = 0;
        if (c && dr_txchannel_get_labels(c, &label, 1, &count) == AUD_SUCCESS && count > 0)
            (void)dr_txchannel_set_label(c, remember, &req, label.name, "Fuzzed", DR_TXLABEL_SET_MOVE);
        break;
    }
    case 0x09:
        (void)dr_device_rename(device, remember, &req, "Fuzzed");
        break;
    case 0x0a:
        for (unsigned i = 0; i < DR_DEVICE_COMPONENT_COUNT; ++i)
            (void)dr_device_mark_component_stale(device, i);
        break;
    case 0x0b:
        if (g_newest)
            (void)dr_device_cancel_request(device, g_newest);
        break;
    default:
        break;
    }
    if (req)
        g_newest = req;
    (void)h;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Harness h;
    dr_device_config_t *config = nullptr;
    if (dr_device_config_new("Fuzz-Rack", &config) != AUD_SUCCESS)
        return 0;
    dr_device_config_set_static_address(config, 0, 0x7f000001, DISCARD_PORT);
    dr_device_t *device = nullptr;
    if (dr_device_open_with_config(h.set, config, &device) != AUD_SUCCESS)
        __builtin_trap();
    g_newest = nullptr;

    size_t pos = 0;
    std::vector<uint8_t> msg;
    while (pos < size) {
        const uint8_t op = data[pos++];
        if (!(op & 0x80)) {
            operate(h, device, op);
            check(device);
            continue;
        }
        if (size - pos < 2)
            break;
        const size_t len = std::min<size_t>(size_t(data[pos]) << 8 | data[pos + 1], size - pos - 2);
        pos += 2;
        msg.assign(data + pos, data + pos + len);
        pos += len;
        if (!(op & 0x02) && msg.size() >= 6 && g_newest && dr_devices_is_request_active(h.set, g_newest)) {
            const dr_packet_t *p = dr_devices_get_request_packet(h.set, g_newest);
            const uint16_t seq = dr_packet_seqnum(p);
            msg[4] = uint8_t(seq >> 8);
            msg[5] = uint8_t(seq);
        }
        aud_sockaddr_t from{};
        (void)aud_sockaddr_from_ipv4(&from, 0x7f000001, (op & 0x01) ? DISCARD_PORT + 1 : DISCARD_PORT);
        (void)dr_devices_process_socket_message(h.set, msg.data(), msg.size(), &from);
        check(device);
    }
    (void)dr_device_close(device);
    dr_device_config_release(config);
    h.passes(2);
    if (dr_devices_get_device_count(h.set) != 0 || dr_devices_get_active_requests(h.set) != 0)
        __builtin_trap();
    return 0;
}
