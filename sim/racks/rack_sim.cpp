#include "sim/racks/rack_sim.h"

#include "netaudio/platform/aud_bytes.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

const uint8_t kVendor[8] = {'K', 'o', 'r', 'v', 'e', 'l', 0, 0};
constexpr uint16_t kStatusChannel = 2;

}  // namespace

struct osim_rack_t {
    osim_conmon_t *server;
    osim_rack_config_t config;
    uint16_t gain[OSIM_RACK_MAX_PREAMPS];
    uint8_t flags[OSIM_RACK_MAX_PREAMPS];
    uint32_t commands[16];
    uint32_t firmware_bytes[2];
    uint16_t seqnum;
};

namespace {

// The rack's own replies, written byte by byte: [0] group, [1] command, ...
uint16_t preamp_report(const osim_rack_t *rack, uint8_t i, uint8_t *out)
{
    const uint8_t bytes[7] = {0x02, 0x01, i, rack->config.preamp_types[i], uint8_t(rack->gain[i]),
                              uint8_t(rack->gain[i] >> 8), rack->flags[i]};
    std::memcpy(out, bytes, sizeof bytes);
    return sizeof bytes;
}

bool on_control(void *user, const osim_control_t *msg, uint8_t *reply, uint16_t *reply_len)
{
    auto *rack = static_cast<osim_rack_t *>(user);
    if (msg->msg_type != 0xFFFF || std::memcmp(msg->vendor_id, kVendor, 8) != 0)
        return false;
    aud_reader_t r = aud_reader_make(msg->body, msg->body_len);
    uint8_t group, command;
    if (aud_reader_u8(&r, &group) || aud_reader_u8(&r, &command))
        return false;
    rack->commands[command & 15]++;
    switch (command) {
    case 4: {  // version
        const uint8_t bytes[7] = {0x00, 0x04, 0, 0, rack->config.firmware[0],
                                  rack->config.firmware[1], rack->config.firmware[2]};
        std::memcpy(reply, bytes, sizeof bytes);
        *reply_len = sizeof bytes;
        return true;
    }
    case 3: {  // all preamps: [4] count, entries of 5 bytes from 5
        uint16_t n = 0;
        reply[n++] = 0x02;
        reply[n++] = 0x03;
        reply[n++] = 0;
        reply[n++] = 0;
        reply[n++] = rack->config.preamp_count;
        for (uint8_t i = 0; i < rack->config.preamp_count; ++i) {
            reply[n++] = rack->config.preamp_types[i];
            reply[n++] = uint8_t(rack->gain[i]);
            reply[n++] = uint8_t(rack->gain[i] >> 8);
            reply[n++] = rack->flags[i];
            reply[n++] = 0;
        }
        *reply_len = n;
        return true;
    }
    case 1: {  // set preamp: [2] index, [3] type, [4..5] gain low first, [6] flags
        uint8_t index, type, low, high, flags;
        if (group != 0x02 || aud_reader_u8(&r, &index) || aud_reader_u8(&r, &type) ||
            aud_reader_u8(&r, &low) || aud_reader_u8(&r, &high) || aud_reader_u8(&r, &flags) ||
            index >= rack->config.preamp_count)
            return false;
        rack->gain[index] = uint16_t(high << 8 | low);
        rack->flags[index] = flags & 3;
        *reply_len = preamp_report(rack, index, reply);
        return true;
    }
    case 6:
    case 7: {  // firmware chunk: [4..7] offset big-endian, then the bytes
        uint32_t offset;
        if (aud_reader_skip(&r, 2) || aud_reader_be32(&r, &offset))
            return false;
        rack->firmware_bytes[command - 6] += uint32_t(aud_reader_remaining(&r));
        const uint8_t bytes[8] = {0x00,          command,       0, 0, uint8_t(offset >> 24),
                                  uint8_t(offset >> 16), uint8_t(offset >> 8), uint8_t(offset)};
        std::memcpy(reply, bytes, sizeof bytes);
        *reply_len = sizeof bytes;
        return true;
    }
    case 5:  // firmware start
        rack->firmware_bytes[0] = rack->firmware_bytes[1] = 0;
        return false;
    default:
        return false;
    }
}

}  // namespace

void osim_rack_config_init(osim_rack_config_t *config, const char *name, const char *model,
                           uint32_t seed)
{
    std::memset(config, 0, sizeof *config);
    (void)snprintf(config->name, sizeof config->name, "%s", name);
    char id[9] = {};
    if (std::strcmp(model, "Aster") == 0)
        std::memcpy(id, "KRVLAST", 7);
    else if (std::strcmp(model, "Birch") == 0)
        std::memcpy(id, "KRVLBIR", 7);
    else if (std::strcmp(model, "Cedar") == 0)
        std::memcpy(id, "KRVLCED", 7);
    else
        (void)snprintf(id, sizeof id, "XMPL%.3s", model);
    std::memcpy(config->model_id, id, 8);
    for (int i = 0; i < 4; ++i)
        config->device_id[4 + i] = uint8_t(seed >> (24 - 8 * i));
    config->device_id[0] = 0x00;
    config->device_id[1] = 0x1d;
    config->device_id[2] = 0xc1;
    config->process_id = uint16_t(0x100 + (seed & 0xff));
    config->preamp_count = 16;
    // Mic preamps with a pad (80, 84) first, line inputs without one (7) last.
    for (int i = 0; i < OSIM_RACK_MAX_PREAMPS; ++i)
        config->preamp_types[i] = i < 8 ? 80 : i < 24 ? 84 : 7;
    config->firmware[0] = 1;
    config->firmware[1] = 4;
    config->firmware[2] = 0;
}

aud_error_t osim_rack_new(osim_conmon_t *server, const osim_rack_config_t *config,
                          osim_rack_t **out)
{
    if (!server || !config || !out || config->preamp_count > OSIM_RACK_MAX_PREAMPS)
        return AUD_ERR_INVALIDPARAMETER;
    auto rack = std::make_unique<osim_rack_t>();
    std::memset(rack.get(), 0, sizeof *rack);
    rack->server = server;
    rack->config = *config;
    for (uint16_t &g : rack->gain)
        g = 0x8000;
    for (uint8_t i = 0; i < config->preamp_count; ++i)
        if (config->preamp_types[i] == 80)
            rack->gain[i] = 0x8500;  // the type-80 range starts at +5 dB
    if (aud_error_t e = osim_conmon_add_device(server, config->name, config->device_id,
                                               config->process_id, on_control, rack.get()))
        return e;
    *out = rack.release();
    return AUD_SUCCESS;
}

void osim_rack_release(osim_rack_t *rack)
{
    if (!rack)
        return;
    (void)osim_conmon_remove_device(rack->server, rack->config.name);
    delete rack;
}

const osim_rack_config_t *osim_rack_config(const osim_rack_t *rack) { return &rack->config; }

aud_error_t osim_rack_set_name(osim_rack_t *rack, const char *name)
{
    if (!rack || !name || !*name || std::strlen(name) > 31)
        return AUD_ERR_INVALIDPARAMETER;
    if (std::strcmp(name, rack->config.name) == 0)
        return AUD_SUCCESS;
    (void)osim_conmon_remove_device(rack->server, rack->config.name);
    aud_error_t e = osim_conmon_add_device(rack->server, name, rack->config.device_id, rack->config.process_id,
                                           on_control, rack);
    if (e != AUD_SUCCESS) {
        (void)osim_conmon_add_device(rack->server, rack->config.name, rack->config.device_id,
                                     rack->config.process_id, on_control, rack);
        return e;
    }
    (void)snprintf(rack->config.name, sizeof rack->config.name, "%s", name);
    return AUD_SUCCESS;
}

aud_error_t osim_rack_turn_control(osim_rack_t *rack, uint8_t preamp, uint16_t gain, uint8_t flags)
{
    if (!rack || preamp >= rack->config.preamp_count)
        return AUD_ERR_INVALIDPARAMETER;
    rack->gain[preamp] = gain;
    rack->flags[preamp] = flags & 3;
    uint8_t body[7];
    osim_emit_t msg{};
    msg.device_name = rack->config.name;
    msg.channel_type = kStatusChannel;
    msg.named = true;
    msg.seqnum = ++rack->seqnum;
    msg.msg_type = 0xFFFF;
    msg.vendor_id = kVendor;
    msg.body = body;
    msg.body_len = preamp_report(rack, preamp, body);
    return osim_conmon_emit(rack->server, &msg, nullptr);
}

bool osim_rack_preamp(const osim_rack_t *rack, uint8_t preamp, uint16_t *gain, uint8_t *flags)
{
    if (!rack || preamp >= rack->config.preamp_count)
        return false;
    *gain = rack->gain[preamp];
    *flags = rack->flags[preamp];
    return true;
}

uint32_t osim_rack_commands(const osim_rack_t *rack, uint8_t command)
{
    return rack ? rack->commands[command & 15] : 0;
}

uint32_t osim_rack_firmware_bytes(const osim_rack_t *rack, uint8_t command)
{
    return rack && (command == 6 || command == 7) ? rack->firmware_bytes[command - 6] : 0;
}
