// The device browse: finds audio-network devices by DNS-SD (and, inside a
// managed domain, through the Domain Manager), keeps them in a tree sorted by
// name and reports every device that appears, changes or disappears.
//
// Everything runs on the thread that drives the environment's event loop.
#pragma once

#include <cstdint>

#include "netaudio/platform/aud_error.h"
#include "netaudio/platform/aud_log.h"
#include "netaudio/platform/aud_runloop.h"

struct dapi_env_t;
struct db_browse_t;
struct db_browse_tree_t;
struct db_browse_device_t;

// Browse type flags; the low byte of the flags given at creation must not be
// zero.
enum : uint32_t {
    DB_BROWSE_TYPE_MEDIA_DEVICE = 0x01,
    DB_BROWSE_TYPE_MEDIA_CHANNEL = 0x02,
    DB_BROWSE_TYPE_CONMON_DEVICE = 0x04,
    DB_BROWSE_TYPE_SAFE_MODE = 0x08,
    DB_BROWSE_TYPE_UPGRADE_MODE = 0x10,
    DB_BROWSE_TYPE_VIA_DEVICE = 0x20,
    DB_BROWSE_TYPE_SAP = 0x40,
    DB_BROWSE_TYPE_SDP = 0x80,
    // The types found by DNS-SD browsing (the channel type only with another).
    DB_BROWSE_TYPES_DNSSD = 0x3d,
};

inline constexpr unsigned DB_BROWSE_MAX_NETWORKS = 2;
inline constexpr unsigned DB_BROWSE_NAME_MAX = 31;

struct db_browse_config_t {
    uint32_t interface_count;  // networks to browse on, at most 2
    uint32_t interface_indexes[DB_BROWSE_MAX_NETWORKS]; // 0: not yet known
    uint32_t network_mask;     // bit n enables network n
    uint32_t accept_loopback;  // adverts seen on loopback form the loopback network
    uint32_t resolve_timeout_secs;
    uint32_t resolve_timeout_usecs;
};

enum db_browse_event_kind_t : uint32_t {
    DB_BROWSE_EVENT_KIND_DEVICE = 0,
    DB_BROWSE_EVENT_KIND_CHANNEL = 1,
    DB_BROWSE_EVENT_KIND_STREAM = 3,
};

enum db_browse_event_type_t : int {
    DB_BROWSE_EVENT_ADDED = 0,
    DB_BROWSE_EVENT_CHANGED = 1,
    DB_BROWSE_EVENT_REMOVED = 2,
};

struct db_browse_event_t {
    db_browse_event_kind_t kind;
    void *object; // a db_browse_device_t for kind 0
};

// ConMon identity of a device: 8-byte device id and 16-bit process id.
struct db_browse_instance_id_t {
    uint8_t device_id[8];
    uint16_t process_id;
};

// user is the browse. The event and its device are valid only during the call.
using db_browse_device_fn = void (*)(void *user, const db_browse_event_t *event, int event_type);
using db_browse_changed_fn = void (*)(void *user);

// A new browse for the given type flags on a DAPI environment; it follows
// the environment's domain (configured at start and on every domain event).
aud_error_t db_browse_create(dapi_env_t *env, uint32_t type_flags, db_browse_t **out);
// A browse without domain binding, on a bare event loop: configured at once
// for the ad hoc domain (tests, tools).
aud_error_t db_browse_create_with_loop(aud_runloop_t *loop, aud_log_t *log, uint32_t type_flags,
                                       db_browse_t **out);
// Stops (reporting nothing) and frees; null is ignored.
void db_browse_release(db_browse_t *browse);

// Handles the browse may hold at once: one per DNS-SD type plus one per
// concurrent resolve. INVALIDSTATE while running.
aud_error_t db_browse_set_handle_limit(db_browse_t *browse, uint32_t limit);
aud_error_t db_browse_set_device_callback(db_browse_t *browse, db_browse_device_fn fn);
aud_error_t db_browse_set_changed_callback(db_browse_t *browse, db_browse_changed_fn fn);

aud_error_t db_browse_config_init(db_browse_config_t *config);
// Copies config (null: defaults) and starts; INVALIDSTATE when running.
aud_error_t db_browse_start_with_config(db_browse_t *browse, const db_browse_config_t *config);
// Stops every sub-browser; removal events when asked. The browse can be
// started again.
aud_error_t db_browse_stop(db_browse_t *browse, bool report_removals);
bool db_browse_is_running(const db_browse_t *browse);

db_browse_tree_t *db_browse_get_tree(db_browse_t *browse);
unsigned db_browse_tree_device_count(const db_browse_tree_t *tree);
db_browse_device_t *db_browse_tree_device_at(const db_browse_tree_t *tree, unsigned index);
// Exact (byte for byte) name match.
db_browse_device_t *db_browse_tree_find_device(const db_browse_tree_t *tree, const char *name);

const char *db_browse_device_name(const db_browse_device_t *device);
// Type flags of the device over all networks.
uint32_t db_browse_device_types(const db_browse_device_t *device);
// Null when the device has neither the ConMon nor the via type.
const db_browse_instance_id_t *db_browse_device_instance_id(const db_browse_device_t *device);
// 8 bytes, or null when the device has no such id.
const uint8_t *db_browse_device_manufacturer(const db_browse_device_t *device);
const uint8_t *db_browse_device_model(const db_browse_device_t *device);
// The ConMon host label and port (null and 0 without the ConMon type).
const char *db_browse_device_conmon_host(const db_browse_device_t *device);
uint16_t db_browse_device_conmon_port(const db_browse_device_t *device);
uint32_t db_browse_device_conmon_channels(const db_browse_device_t *device);

const char *db_browse_event_name(const db_browse_event_t *event);

// Domain events of the binding (0 changing, 1 changed, 2 connection changed,
// 3 permissions changed, 4 access flags changed). The binding calls this;
// tests without a Domain Manager call it directly.
enum db_browse_domain_event_t : int {
    DB_BROWSE_DOMAIN_CHANGING = 0,
    DB_BROWSE_DOMAIN_CHANGED = 1,
    DB_BROWSE_DOMAIN_CONNECTION_CHANGED = 2,
    DB_BROWSE_DOMAIN_PERMISSIONS_CHANGED = 3,
    DB_BROWSE_DOMAIN_ACCESS_CHANGED = 4,
};
struct db_browse_domain_info_t {
    uint8_t domain_id[16];
    uint32_t permissions;
    uint32_t access_flags;
};
aud_error_t db_browse_domain_event(db_browse_t *browse, int event,
                                   const db_browse_domain_info_t *info);
