// Preamp settings: the user's changes go to the rack with CMD_SET_PRE, the
// rack's reports come back through the update rule.
#include "engine/engine_internal.h"
#include "engine/engine_log.h"
#include "engine/vendor_commands.h"

void preamp_update_rule(const uint8_t source_device[8], uint32_t index, const PreampState &state)
{
    if (index >= kSlotPreamps)
        return;
    DeviceSlot *slot = device_find_active_by_id(source_device);
    if (!slot)
        return;
    PreampState &stored = slot->preamps[index];
    if (stored.type == state.type && stored.gain == state.gain && stored.flags == state.flags)
        return;
    stored.type = state.type;
    stored.gain = state.gain;
    stored.flags = state.flags;
    if (MicPreStatusCallback cb = engine_callbacks().mic_pre_status.load())
        cb(slot->name, uint8_t(index), state.type, state.gain, state.flags & 1,
           (state.flags >> 1) & 1);
}

void engine_apply_preamp_request(const EngineRequest &request)
{
    DeviceSlot *slot = device_find(request.device_name);
    if (!slot)
        return;
    const uint32_t index = uint32_t(request.preamp) & 0xff;
    if (index >= kSlotPreamps)
        return;
    const uint8_t flags = uint8_t((request.pad ? 1 : 0) | (request.phantom ? 2 : 0));
    char text[16];
    (void)snprintf(text, sizeof text, "%04x %02x", request.gain, flags);
    engine_log_stdout("Context->Name [%s] MicIndex %d preamp: %s", slot->name, int(index), text);
    PreampState &stored = slot->preamps[index];
    if (stored.type == request.preamp_type && stored.gain == request.gain && stored.flags == flags)
        return;
    stored.type = request.preamp_type;
    stored.gain = request.gain;
    stored.flags = flags;
    uint8_t payload[16];
    const size_t n = vendor_payload_set_pre(payload, sizeof payload, uint8_t(index),
                                            request.preamp_type, request.gain, flags);
    // The stored state keeps the new value even when the send fails: a later
    // report from the rack restores agreement.
    (void)engine_send_vendor_message(slot->name, payload, n, nullptr);
}

void engine_need_preamps_request(const EngineRequest &request)
{
    DeviceSlot *slot = device_find(request.device_name);
    if (!slot || slot->preamps_complete || slot->firmware_update)
        return;
    slot->preamps_wanted = 1;
    (void)engine_send_get_allpre(slot->name);
}

aud_error_t engine_send_get_version(const char *device)
{
    engine_log_stdout("CMD_GET_VER to %s\r\n", device);
    uint8_t payload[4];
    return engine_send_vendor_message(device, payload, vendor_payload_get_ver(payload, sizeof payload),
                                      nullptr);
}

aud_error_t engine_send_get_allpre(const char *device)
{
    engine_log_stdout("CMD_GET_ALLPRE to %s\r\n", device);
    uint8_t payload[4];
    return engine_send_vendor_message(device, payload,
                                      vendor_payload_get_allpre(payload, sizeof payload), nullptr);
}
