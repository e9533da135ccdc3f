// Payloads of the maker's vendor-specific messages: the commands the engine
// sends to its racks and the replies it reads from them.
#pragma once

#include <cstddef>
#include <cstdint>

enum VendorCommand : uint8_t {
    CMD_SET_PRE = 1,
    CMD_GET_ALLPRE = 3,
    CMD_GET_VER = 4,
    CMD_FW_START = 5,
    CMD_FW_MAIN = 6,
    CMD_FW_FPGA = 7,
    CMD_FW_END = 8,
};

inline constexpr uint8_t kVendorGroupFirmware = 0x00;
inline constexpr uint8_t kVendorGroupPreamp = 0x02;
inline constexpr size_t kFirmwareChunkMax = 1024;
inline constexpr size_t kVendorPayloadMax = 8 + kFirmwareChunkMax;

// The maker's vendor id: "Korvel" and two NUL bytes.
extern const uint8_t kKorvelVendorId[8];

// Builders; each returns the payload length (0 when it does not fit in cap).
size_t vendor_payload_get_ver(uint8_t *out, size_t cap);
size_t vendor_payload_get_allpre(uint8_t *out, size_t cap);
size_t vendor_payload_set_pre(uint8_t *out, size_t cap, uint8_t preamp, uint32_t type,
                              uint16_t gain, uint8_t flags);
size_t vendor_payload_fw_start(uint8_t *out, size_t cap, uint32_t check1, uint32_t check2);
size_t vendor_payload_fw_chunk(uint8_t *out, size_t cap, uint8_t command, uint32_t offset,
                               const uint8_t *data, size_t n);
size_t vendor_payload_fw_end(uint8_t *out, size_t cap);

// Routes a vendor payload received from the rack whose ConMon device id is
// source_device (command = payload byte 1).
void vendor_reply_handle(uint8_t command, const uint8_t source_device[8], const uint8_t *payload,
                         size_t length);
