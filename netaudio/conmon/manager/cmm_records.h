// The ConMon Manager's records (interfaces, processes, state, options, system
// information, configurations) as decoded from and encoded into bodies, and
// their log dumps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "netaudio/conmon/manager/cmm_body.h"
#include "netaudio/platform/aud_log.h"

inline constexpr size_t CMM_WIDE_NAME_MAX = 63;
inline constexpr size_t CMM_PROCESS_NAME_MAX = 63;
inline constexpr size_t CMM_DEVICE_NAME_MAX = 31;
inline constexpr size_t CMM_CONFIG_INTERFACES_MAX = 2;
inline constexpr size_t CMM_OPTIONS_INTERFACES_MAX = 16;
inline constexpr size_t CMM_PROCESSES_MAX = 16;

enum cmm_system_status_t : uint16_t {
    CMM_SYSTEM_STATUS_UNKNOWN = 0,
    CMM_SYSTEM_STATUS_READY = 1,
    CMM_SYSTEM_STATUS_CHANGING = 2,
    CMM_SYSTEM_STATUS_INVALID_CONFIG = 3,
    CMM_SYSTEM_STATUS_OPTIONS_CHANGED = 4,
};
// "Unknown", "Ready", "Changing", "Invalid Config", "Options Changed"; "???"
// for any other value.
const char *cmm_system_status_name(uint16_t status);

struct cmm_interface_t {
    std::u16string name;  // at most 63 characters
    uint8_t mac[6] = {};
    bool operator==(const cmm_interface_t &) const = default;
};

struct cmm_process_t {
    std::string name;  // at most 63 characters
    uint32_t process_id = 0;
    bool flag = false;  // the lock of that process
    bool operator==(const cmm_process_t &) const = default;
};

struct cmm_state_t {
    uint16_t system_status = CMM_SYSTEM_STATUS_UNKNOWN;
    std::string device_name;  // at most 31 characters
    std::vector<cmm_interface_t> current;  // at most 2
    bool has_pending = false;
    std::vector<cmm_interface_t> pending;  // at most 2
    std::vector<cmm_process_t> processes;  // at most 16
    bool operator==(const cmm_state_t &) const = default;
};

struct cmm_options_t {
    std::vector<cmm_interface_t> interfaces;  // at most 16
    bool operator==(const cmm_options_t &) const = default;
};

struct cmm_system_info_t {
    uint8_t value0 = 0;
    uint8_t value1 = 0;
    uint16_t value2 = 0;
    uint16_t supported_interfaces = 0;  // a secondary needs more than 1
};

enum : uint32_t {
    CMM_CONFIG_FLAG_INTERFACES = 1u << 0,
    CMM_CONFIG_FLAG_LOCK = 1u << 1,
};

// A configuration to send: the interface list (primary first) and the lock.
struct cmm_config_t {
    std::vector<cmm_interface_t> interfaces;  // at most 2
    bool lock = false;
};

// Decoders of received bodies; the root item is at offset 0.
aud_error_t cmm_decode_state(cmm_body_view_t body, cmm_state_t *out);
aud_error_t cmm_decode_options(cmm_body_view_t body, cmm_options_t *out);
// Fewer than 4 values: NODATA.
aud_error_t cmm_decode_system_info(cmm_body_view_t body, cmm_system_info_t *out);

// Encoders of the bodies this client sends.
aud_error_t cmm_encode_connect_request(cmm_body_writer_t *w, const char *client_name,
                                       uint32_t process_id);
aud_error_t cmm_encode_set_config(cmm_body_writer_t *w, uint32_t flags, const cmm_config_t *config);

// Dumps at debug level, each line starting with prefix.
void cmm_dump_interfaces(aud_log_t *log, const char *prefix,
                         const std::vector<cmm_interface_t> &list);
void cmm_dump_state(aud_log_t *log, const char *prefix, const cmm_state_t &state);
void cmm_dump_config(aud_log_t *log, const char *prefix, uint32_t flags,
                     const cmm_config_t &config);

// The name as 8-bit Latin-1 text for logs (at most 511 bytes; control
// characters and anything beyond Latin-1 as '?').
std::string cmm_narrow(const std::u16string &name);
