// A simulated stage-box rack behind the simulated local ConMon server: it
// answers the maker's vendor commands (version, all preamps, set preamp,
// firmware chunks), and reports a preamp whose control is turned on the rack.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/conmon_server.h"

struct osim_rack_t;

inline constexpr int OSIM_RACK_MAX_PREAMPS = 64;

struct osim_rack_config_t {
    char name[33];
    uint8_t model_id[8];       // e.g. "KRVLAST" and a NUL
    uint8_t device_id[8];
    uint16_t process_id;
    uint8_t preamp_count;      // 8..64
    uint8_t preamp_types[OSIM_RACK_MAX_PREAMPS];
    uint8_t firmware[3];       // major, minor, box
};

// Models by name: "Aster", "Birch", "Cedar", anything else is another maker's
// model ("XMPL" + the first three letters). Fills the config with 16 preamps
// (types 80 for 0..7, 84 for 8..23 and 7, a line input, from 24 on when the
// count is raised), firmware 1.4.0 and a device id derived from seed.
void osim_rack_config_init(osim_rack_config_t *config, const char *name, const char *model,
                           uint32_t seed);

aud_error_t osim_rack_new(osim_conmon_t *server, const osim_rack_config_t *config,
                          osim_rack_t **out);
// Leaves the server's device list; the server must outlive its racks.
void osim_rack_release(osim_rack_t *rack);

const osim_rack_config_t *osim_rack_config(const osim_rack_t *rack);

// The rack was renamed: it answers under the new name from now on.
// ALREADY when another device behind the server has that name.
aud_error_t osim_rack_set_name(osim_rack_t *rack, const char *name);

// Someone turned a control on the rack: the preamp changes and the rack sends
// a preamp report on its "status" channel.
aud_error_t osim_rack_turn_control(osim_rack_t *rack, uint8_t preamp, uint16_t gain, uint8_t flags);

// The rack's current preamp settings; false for an index it does not have.
bool osim_rack_preamp(const osim_rack_t *rack, uint8_t preamp, uint16_t *gain, uint8_t *flags);
// Vendor commands the rack received, by command code (0..15).
uint32_t osim_rack_commands(const osim_rack_t *rack, uint8_t command);
// Bytes of firmware received for the main (6) or FPGA (7) image.
uint32_t osim_rack_firmware_bytes(const osim_rack_t *rack, uint8_t command);
