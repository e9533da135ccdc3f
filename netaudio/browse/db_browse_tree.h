// The device tree: devices sorted by name (case-insensitively), each with a
// type-flag word per network and the data each type's resolve delivered.
// The sub-browsers add and remove parts; the tree reports every device that
// appears, changes or disappears.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "netaudio/browse/db_browse.h"
#include "netaudio/browse/db_txt.h"

// Slot 2 holds the loopback network, whose number is the interface count.
inline constexpr unsigned DB_BROWSE_NETWORK_SLOTS = 3;

struct db_browse_conmon_part_t {
    char host[DB_BROWSE_NAME_MAX + 1];
    uint16_t port;
    db_browse_instance_id_t id;
    uint8_t vendor_id[8];
    uint8_t vba[4];
    uint8_t manufacturer[8];
    uint8_t model[8];
    uint32_t channels;
};

struct db_browse_media_part_t {
    char host[DB_BROWSE_NAME_MAX + 1];
    uint16_t port;
    db_version_t arcp_vers;
    db_version_t arcp_min;
    db_version_t router_vers;
    uint8_t manufacturer[8];
    uint8_t model[8];
};

// Safe-mode, upgrade-mode and via devices carry an identity and a port.
struct db_browse_ident_part_t {
    char host[DB_BROWSE_NAME_MAX + 1];
    uint16_t port;
    db_browse_instance_id_t id;
    uint32_t mode_value; // "safe" / "upgr" value, via: unused
    db_version_t vers_min;
    db_version_t vcp_curr;
};

struct db_browse_channel_t {
    std::string name;
    uint32_t net_flags; // bit n: seen on network slot n
    uint32_t id;
    uint32_t rate;
    uint32_t encodings[8];
    uint32_t encoding_count;
    bool is_default;
};

struct db_browse_device_t {
    db_browse_tree_t *tree;
    uint32_t types;
    uint32_t net_types[DB_BROWSE_NETWORK_SLOTS];
    char name[DB_BROWSE_NAME_MAX + 1];
    db_browse_conmon_part_t conmon;
    db_browse_media_part_t media;
    db_browse_ident_part_t safe;
    db_browse_ident_part_t upgrade;
    db_browse_ident_part_t via;
    std::vector<db_browse_channel_t> channels;
};

struct db_browse_tree_t {
    std::vector<db_browse_device_t *> devices; // sorted, owned
    db_browse_device_fn device_fn = nullptr;
    db_browse_changed_fn changed_fn = nullptr;
    void *user = nullptr;
    const db_browse_config_t *config = nullptr; // for the interface count
};

aud_error_t db_browse_tree_new(void *user, const db_browse_config_t *config,
                               db_browse_tree_t **out);
// Frees every device without events; null is ignored.
void db_browse_tree_release(db_browse_tree_t *tree);

// Case-insensitive (ASCII) order used by the tree.
int db_browse_name_compare(const char *a, const char *b);

// Parts of one type on one network. Each reports through *changed whether
// the tree changed; the device callback has already run when it did.
aud_error_t db_browse_tree_conmon_add(db_browse_tree_t *tree, unsigned network, const char *name,
                                      const char *host, uint16_t port,
                                      const db_conmon_txt_t *txt, bool *changed);
aud_error_t db_browse_tree_media_add(db_browse_tree_t *tree, unsigned network, const char *name,
                                     const char *host, uint16_t port,
                                     const db_media_txt_t *txt, bool *changed);
// type is DB_BROWSE_TYPE_SAFE_MODE, _UPGRADE_MODE or _VIA_DEVICE.
aud_error_t db_browse_tree_ident_add(db_browse_tree_t *tree, uint32_t type, unsigned network,
                                     const char *name, const char *host, uint16_t port,
                                     const db_ident_txt_t *txt, bool *changed);
aud_error_t db_browse_tree_channel_add(db_browse_tree_t *tree, unsigned network,
                                       const char *device_name, const char *channel_name,
                                       const db_channel_txt_t *txt, bool *changed);

// Removes one type's part (any of the DNS-SD type flags except channels).
aud_error_t db_browse_tree_type_remove(db_browse_tree_t *tree, uint32_t type, unsigned network,
                                       const char *name, bool *changed);
aud_error_t db_browse_tree_channel_remove(db_browse_tree_t *tree, unsigned network,
                                          const char *device_name, const char *channel_name,
                                          bool *changed);
// Removes every type the device has on the network (a device gone from a
// domain).
aud_error_t db_browse_tree_network_remove(db_browse_tree_t *tree, unsigned network,
                                          const char *name, bool *changed);
// Frees every device; each is first reported removed when asked.
void db_browse_tree_clear(db_browse_tree_t *tree, bool report_removals);
void db_browse_tree_call_changed(db_browse_tree_t *tree);
