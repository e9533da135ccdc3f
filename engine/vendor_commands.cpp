/*
 * Builds the payloads of the vendor commands the engine sends to its racks and routes the racks'
 * replies by command. Each builder writes into the caller's buffer and returns the length written,
 * or 0 when any write overran cap. Preamp reports and all-preamps replies feed preamp_update_rule
 * and the rack's device slot. Version replies mark the slot and fire the firmware-version
 * callback, and firmware chunk acknowledgements hand their offset to firmware_update_acknowledge.
 */
#include "engine/vendor_commands.h"

#include "engine/engine_internal.h"
#include "engine/engine_log.h"
#include "netaudio/platform/aud_bytes.h"

const uint8_t kKorvelVendorId[8] = {'K', 'o', 'r', 'v', 'e', 'l', 0, 0};

namespace {

// The writer only records an overrun, so the unchecked writes before a call here are settled at
// once: any overrun makes the whole payload 0.
size_t finish(const aud_writer_t &w) { return aud_writer_failed(&w) ? 0 : aud_writer_position(&w); }

// Group, command and two zero bytes, 4 in all; a cap below 4 gives 0.
size_t header_only(uint8_t *out, size_t cap, uint8_t group, uint8_t command)
{
    aud_writer_t w = aud_writer_make(out, cap);
    (void)aud_writer_u8(&w, group);
    (void)aud_writer_u8(&w, command);
    (void)aud_writer_zeros(&w, 2);
    return finish(w);
}

struct ReadState {
    uint8_t type, gain_low, gain_high, flags;
    // Gain is joined low byte first: gain_low 0x10 and gain_high 0x02 give 0x0210, which is 528.
    PreampState state() const { return {type, uint16_t(gain_high << 8 | gain_low), flags, 0}; }
};

// A preamp report: [2] index, [3] type, [4..5] gain (low first), [6] flags.
void handle_preamp_report(const uint8_t source[8], aud_reader_t r)
{
    uint8_t group, command, index;
    ReadState s;
    // A report shorter than seven bytes is dropped without effect; the command byte is read only
    // to step past it.
    if (aud_reader_u8(&r, &group) || aud_reader_u8(&r, &command) || aud_reader_u8(&r, &index) ||
        aud_reader_u8(&r, &s.type) || aud_reader_u8(&r, &s.gain_low) ||
        aud_reader_u8(&r, &s.gain_high) || aud_reader_u8(&r, &s.flags))
        return;
    if (group != kVendorGroupPreamp)
        return;
    preamp_update_rule(source, index, s.state());
}

// The all-preamps reply: [4] count, then entries of 5 bytes from offset 5.
void handle_all_preamps(const uint8_t source[8], aud_reader_t r)
{
    DeviceSlot *slot = device_find_active_by_id(source);
    if (!slot)
        return;
    uint8_t group, count;
    // Group sits at byte 0 and count at byte 4, after skipping bytes 1 to 3.
    if (aud_reader_u8(&r, &group) || aud_reader_skip(&r, 3) || aud_reader_u8(&r, &count))
        return;
    // A reply from another group clears preamps_wanted and leaves the list incomplete.
    if (group != kVendorGroupPreamp) {
        slot->preamps_wanted = 0;
        return;
    }
    if (count <= kSlotPreamps) {
        // Entry j starts at byte 5 + 5j, so entry 2 starts at byte 15; its fifth byte is skipped.
        for (uint8_t j = 0; j < count; ++j) {
            ReadState s;
            if (aud_reader_u8(&r, &s.type) || aud_reader_u8(&r, &s.gain_low) ||
                aud_reader_u8(&r, &s.gain_high) || aud_reader_u8(&r, &s.flags) ||
                aud_reader_skip(&r, 1)) {
                // A reply cut short is not the full list: leave the preamps
                // incomplete so the next poll asks again.
                return;
            }
            preamp_update_rule(source, j, s.state());
            slot->preamps[j].gain = s.state().gain;
        }
    }
    slot->preamps_complete = 1;
}

void handle_version(const uint8_t source[8], aud_reader_t r)
{
    DeviceSlot *slot = device_find_active_by_id(source);
    uint8_t major, minor, box;
    // An unknown rack or a reply shorter than seven bytes is ignored; major, minor and box are
    // bytes 4, 5 and 6.
    if (!slot || aud_reader_skip(&r, 4) || aud_reader_u8(&r, &major) || aud_reader_u8(&r, &minor) ||
        aud_reader_u8(&r, &box))
        return;
    slot->version_known = 1;
    if (FirmwareVersionCallback cb = engine_callbacks().firmware_version.load())
        cb(slot->name, major, minor, box);
}

void handle_acknowledgement(uint8_t command, const uint8_t source[8], aud_reader_t r)
{
    uint32_t offset;
    // The offset is big-endian at bytes 4 to 7, the same form the chunk builder writes.
    if (aud_reader_skip(&r, 4) || aud_reader_be32(&r, &offset))
        return;
    firmware_update_acknowledge(command, source, offset);
}

}  // namespace

size_t vendor_payload_get_ver(uint8_t *out, size_t cap)
{
    return header_only(out, cap, kVendorGroupFirmware, CMD_GET_VER);
}

size_t vendor_payload_get_allpre(uint8_t *out, size_t cap)
{
    return header_only(out, cap, kVendorGroupPreamp, CMD_GET_ALLPRE);
}

size_t vendor_payload_set_pre(uint8_t *out, size_t cap, uint8_t preamp, uint32_t type,
                              uint16_t gain, uint8_t flags)
{
    // Sixteen bytes: only the low byte of type is sent, gain is little-endian at bytes 4 and 5,
    // flags at byte 6, then nine zeros.
    aud_writer_t w = aud_writer_make(out, cap);
    (void)aud_writer_u8(&w, kVendorGroupPreamp);
    (void)aud_writer_u8(&w, CMD_SET_PRE);
    (void)aud_writer_u8(&w, preamp);
    (void)aud_writer_u8(&w, uint8_t(type));
    (void)aud_writer_le16(&w, gain);
    (void)aud_writer_u8(&w, flags);
    (void)aud_writer_zeros(&w, 9);
    return finish(w);
}

size_t vendor_payload_fw_start(uint8_t *out, size_t cap, uint32_t check1, uint32_t check2)
{
    // Twelve bytes: the header, then both checks little-endian.
    aud_writer_t w = aud_writer_make(out, cap);
    (void)aud_writer_u8(&w, kVendorGroupFirmware);
    (void)aud_writer_u8(&w, CMD_FW_START);
    (void)aud_writer_zeros(&w, 2);
    (void)aud_writer_le32(&w, check1);
    (void)aud_writer_le32(&w, check2);
    return finish(w);
}

size_t vendor_payload_fw_chunk(uint8_t *out, size_t cap, uint8_t command, uint32_t offset,
                               const uint8_t *data, size_t n)
{
    // An empty chunk, one over kFirmwareChunkMax or any other command gives 0, just as a payload
    // that does not fit would.
    if (n == 0 || n > kFirmwareChunkMax || (command != CMD_FW_MAIN && command != CMD_FW_FPGA))
        return 0;
    aud_writer_t w = aud_writer_make(out, cap);
    (void)aud_writer_u8(&w, kVendorGroupFirmware);
    (void)aud_writer_u8(&w, command);
    (void)aud_writer_zeros(&w, 2);
    (void)aud_writer_be32(&w, offset);
    (void)aud_writer_bytes(&w, data, n);
    return finish(w);
}

size_t vendor_payload_fw_end(uint8_t *out, size_t cap)
{
    return header_only(out, cap, kVendorGroupFirmware, CMD_FW_END);
}

void vendor_reply_handle(uint8_t command, const uint8_t source_device[8], const uint8_t *payload,
                         size_t length)
{
    // Each handler gets its own copy of this reader, so each one reads from payload byte 0;
    // commands not listed are ignored.
    const aud_reader_t r = aud_reader_make(payload, length);
    switch (command) {
    case CMD_SET_PRE: handle_preamp_report(source_device, r); break;
    case CMD_GET_ALLPRE: handle_all_preamps(source_device, r); break;
    case CMD_GET_VER: handle_version(source_device, r); break;
    case CMD_FW_MAIN:
    case CMD_FW_FPGA: handle_acknowledgement(command, source_device, r); break;
    default: break;
    }
}
