// A simulated stage-box rack behind the simulated local ConMon server: it
// answers the maker's vendor commands (version, all preamps, set preamp), takes
// a firmware update (acknowledges each chunk by its offset, assembles the
// images and checks them at the end), and reports a preamp whose control is
// turned on the rack.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netaudio/platform/aud_runloop.h"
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

// The gain someone on stage turns preamp `preamp` to on turn number `turn`
// (ostrand-sim --turn-every): a sweep through the preamp's range in 1 dB steps.
uint16_t osim_rack_turn_gain(const osim_rack_config_t *config, uint8_t preamp, unsigned turn);

// The rack's current preamp settings; false for an index it does not have.
bool osim_rack_preamp(const osim_rack_t *rack, uint8_t preamp, uint16_t *gain, uint8_t *flags);
// Vendor commands the rack received, by command code (0..15).
uint32_t osim_rack_commands(const osim_rack_t *rack, uint8_t command);
// Bytes of firmware received for the main (6) or FPGA (7) image.
uint32_t osim_rack_firmware_bytes(const osim_rack_t *rack, uint8_t command);

// --- firmware update ---
// The rack's images are assembled by chunk offset; a chunk that leaves a gap
// or reaches beyond this size spoils the image.
inline constexpr size_t OSIM_RACK_MAX_IMAGE = 16u << 20;

// Answers that leave late need the event loop the server runs on; until it is
// given, answer_delay_ms cannot be set.
void osim_rack_set_runloop(osim_rack_t *rack, aud_runloop_t *loop);

// How a rack takes a firmware update badly. The chunks count from each
// CMD_FW_START, main and FPGA chunks together.
enum osim_rack_update_fault_t : uint8_t {
    OSIM_UPDATE_FAULT_NONE = 0,
    OSIM_UPDATE_FAULT_STOP_ACKNOWLEDGING,  // chunks after the first after_chunks get no acknowledgement
    OSIM_UPDATE_FAULT_WRONG_OFFSET,        // ... are acknowledged with another offset
    OSIM_UPDATE_FAULT_VANISH,              // the rack leaves the network on chunk after_chunks + 1
};
struct osim_rack_update_faults_t {
    osim_rack_update_fault_t mode;
    uint32_t after_chunks;
    uint32_t answer_delay_ms;  // every answer of the rack leaves this much later (0: at once)
};
// INVALIDSTATE for a delay without an event loop.
aud_error_t osim_rack_set_update_faults(osim_rack_t *rack, const osim_rack_update_faults_t *faults);

// A rack that vanished answers nothing more; the hook (called on the server's
// loop, inside its message handling) lets the owner take the rest of the rack
// off the network. osim_rack_reappear makes it answer again.
using osim_rack_vanish_fn = void (*)(void *user, osim_rack_t *rack);
void osim_rack_set_vanish_hook(osim_rack_t *rack, osim_rack_vanish_fn fn, void *user);
bool osim_rack_vanished(const osim_rack_t *rack);
void osim_rack_reappear(osim_rack_t *rack);

// How a rack takes a preamp setting (CMD_SET_PRE) badly.
enum osim_rack_setting_fault_t : uint8_t {
    OSIM_SETTING_FAULT_NONE = 0,
    OSIM_SETTING_FAULT_IGNORE,  // takes it without changing or reporting anything
    OSIM_SETTING_FAULT_LEAVE,   // leaves the network on it, as on a vanish
};
void osim_rack_set_setting_fault(osim_rack_t *rack, osim_rack_setting_fault_t fault);

// What the rack made of its updates.
struct osim_rack_update_report_t {
    uint32_t starts;        // CMD_FW_START received
    uint32_t ends;          // CMD_FW_END received
    uint32_t accepted;      // updates whose images passed the checks
    uint32_t rejected;
    uint32_t chunks;        // chunks of the update running or last ended
    uint32_t check1, check2;  // the check values of the last CMD_FW_START
    uint8_t main_sha256[32];  // of the images assembled by the last update that ended
    uint8_t fpga_sha256[32];
    char last_result[200];  // "accepted: firmware 1.5.0" or "rejected: <why>"
};
void osim_rack_update_report(const osim_rack_t *rack, osim_rack_update_report_t *out);
// The image assembled for CMD_FW_MAIN (6) or CMD_FW_FPGA (7) by the update
// running or last ended; false for another command.
bool osim_rack_update_image(const osim_rack_t *rack, uint8_t command, const uint8_t **data, size_t *size);
// The rack's log lines (update started, accepted or rejected with the SHA-256
// of each image) go to fn instead of standard output.
using osim_rack_log_fn = void (*)(void *user, const char *line);
void osim_rack_set_log(osim_rack_t *rack, osim_rack_log_fn fn, void *user);
// Called on the server's loop with each vendor command's code as the rack
// takes it (before it acts on it), for timing what reaches the rack.
using osim_rack_command_fn = void (*)(void *user, uint8_t command);
void osim_rack_set_command_hook(osim_rack_t *rack, osim_rack_command_fn fn, void *user);
