/*
 * Keeps the browse's devices in a vector of owned pointers sorted by case-insensitive name,
 * merging the ConMon, media, ident-mode and channel adverts of one name into a single device
 * record. Each add sets the type's bit in a per-network slot, stores the advert's fields and
 * counts what differed, then reports added or changed through the device callback only when
 * something did. Removals clear a type or channel from one slot; a device left with no types and
 * no channels is taken out, reported removed and freed. The config pointer given at creation is
 * read on every slot lookup, so it must outlive the tree.
 */
#include "netaudio/browse/db_browse_tree.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>

namespace {

// ASCII-only case folding; bytes outside A–Z, including any non-ASCII bytes, compare as they are.
unsigned char ascii_lower(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Maps a network index to one of three per-device slots: configured networks keep their index,
// anything else shares slot 2. With interface_count 1, network 0 gives slot 0 and network 1 gives
// slot 2; with no config every network lands in slot 2.
unsigned slot_of(const db_browse_tree_t *tree, unsigned network)
{
    unsigned count = tree->config ? tree->config->interface_count : 0;
    return network < count && network < DB_BROWSE_MAX_NETWORKS ? network : 2;
}

// The merged types are the OR of all three slots, so a type stays set while any network still
// advertises it.
void recompute_types(db_browse_device_t *d)
{
    d->types = d->net_types[0] | d->net_types[1] | d->net_types[2];
}

// The event lives on this stack frame, so the callback must not keep a pointer to it.
void report(db_browse_tree_t *tree, db_browse_device_t *d, int type)
{
    if (!tree->device_fn)
        return;
    db_browse_event_t ev{DB_BROWSE_EVENT_KIND_DEVICE, d};
    tree->device_fn(tree->user, &ev, type);
}

// Returns the lower-bound index for name and whether the device there matches it ignoring case.
size_t find_sorted(const db_browse_tree_t *tree, const char *name, bool *equal)
{
    // The array is sorted case-insensitively, so a binary search finds the
    // first device not less than name.
    auto it = std::lower_bound(tree->devices.begin(), tree->devices.end(), name,
                               [](const db_browse_device_t *d, const char *n) {
                                   return db_browse_name_compare(d->name, n) < 0;
                               });
    *equal = it != tree->devices.end() && db_browse_name_compare((*it)->name, name) == 0;
    return static_cast<size_t>(it - tree->devices.begin());
}

// The device for an add: found case-insensitively, or created in place.
aud_error_t device_for_add(db_browse_tree_t *tree, const char *name, db_browse_device_t **out,
                           bool *created)
{
    // Empty names and names longer than DB_BROWSE_NAME_MAX are refused before anything is
    // allocated or copied.
    if (!name || !*name || std::strlen(name) > DB_BROWSE_NAME_MAX)
        return AUD_ERR_INVALIDPARAMETER;
    bool equal = false;
    size_t at = find_sorted(tree, name, &equal);
    // A case-insensitive hit reuses the existing record, so adverts named "Amp" and "amp" merge
    // into one device that keeps the first spelling seen.
    if (equal) {
        *out = tree->devices[at];
        *created = false;
        return AUD_SUCCESS;
    }
    auto *d = new (std::nothrow) db_browse_device_t{};
    if (!d)
        return AUD_ERR_NOMEMORY;
    d->tree = tree;
    std::strcpy(d->name, name);
    try {
        // Capacity doubles (at least 8) so repeated inserts amortise; a bad_alloc from reserve or
        // insert frees the new device and leaves the vector as it was.
        if (tree->devices.size() == tree->devices.capacity())
            tree->devices.reserve(std::max<size_t>(8, tree->devices.capacity() * 2));
        // Inserting at the lower-bound index keeps the vector sorted.
        tree->devices.insert(tree->devices.begin() + static_cast<std::ptrdiff_t>(at), d);
    } catch (const std::bad_alloc &) {
        delete d;
        return AUD_ERR_NOMEMORY;
    }
    *out = d;
    *created = true;
    return AUD_SUCCESS;
}

// Removals look up the exact spelling, unlike adds, so a removal whose name differs only in case
// finds nothing and reports no change.
db_browse_device_t *device_exact(const db_browse_tree_t *tree, const char *name)
{
    return db_browse_tree_find_device(tree, name);
}

// The device leaves the vector before its removal event, so a callback walking the tree no longer
// sees it, while the record stays valid until the callback returns.
void take_out_and_free(db_browse_tree_t *tree, db_browse_device_t *d)
{
    tree->devices.erase(std::remove(tree->devices.begin(), tree->devices.end(), d),
                        tree->devices.end());
    report(tree, d, DB_BROWSE_EVENT_REMOVED);
    delete d;
}

// Sets the type in the network's slot; true when that is new.
bool mark_type(db_browse_device_t *d, unsigned slot, uint32_t type)
{
    // An already set bit returns false, so a repeated advert on the same network counts no change
    // for the type.
    if (d->net_types[slot] & type)
        return false;
    d->net_types[slot] |= type;
    recompute_types(d);
    return true;
}

// Compares and copies raw bytes; true, counted as one change by the callers, only when the bytes
// differed.
template <typename T> bool store(T &field, const T &value)
{
    if (std::memcmp(&field, &value, sizeof(T)) == 0)
        return false;
    std::memcpy(&field, &value, sizeof(T));
    return true;
}

// A null host stores an empty string; longer hosts are cut to DB_BROWSE_NAME_MAX bytes and the
// zero-filled buffer keeps the terminator.
void store_host(char (&field)[DB_BROWSE_NAME_MAX + 1], const char *host, int *changes)
{
    char value[DB_BROWSE_NAME_MAX + 1] = {};
    if (host)
        std::strncpy(value, host, DB_BROWSE_NAME_MAX);
    if (std::strcmp(field, value) != 0) {
        std::memcpy(field, value, sizeof value);
        ++*changes;
    }
}

// A new device is always reported added, even when no field differed; an existing one is reported
// changed only when at least one change was counted. The same ConMon advert seen twice on network
// 0 counts zero changes the second time and reports nothing.
void finish_add(db_browse_tree_t *tree, db_browse_device_t *d, bool created, int changes,
                bool *changed)
{
    if (changes == 0 && !created) {
        *changed = false;
        return;
    }
    *changed = true;
    report(tree, d, created ? DB_BROWSE_EVENT_ADDED : DB_BROWSE_EVENT_CHANGED);
}

// Resets one type's fields but keeps its host, which drop_type blanks only once the device has no
// types at all. The channel type and unknown types have no part and are left alone.
void clear_part(db_browse_device_t *d, uint32_t type)
{
    switch (type) {
    case DB_BROWSE_TYPE_CONMON_DEVICE: {
        char host[sizeof d->conmon.host];
        std::memcpy(host, d->conmon.host, sizeof host);
        d->conmon = db_browse_conmon_part_t{};
        std::memcpy(d->conmon.host, host, sizeof host);
        break;
    }
    case DB_BROWSE_TYPE_MEDIA_DEVICE: {
        char host[sizeof d->media.host];
        std::memcpy(host, d->media.host, sizeof host);
        d->media = db_browse_media_part_t{};
        std::memcpy(d->media.host, host, sizeof host);
        break;
    }
    case DB_BROWSE_TYPE_SAFE_MODE:
        d->safe = db_browse_ident_part_t{};
        break;
    case DB_BROWSE_TYPE_UPGRADE_MODE:
        d->upgrade = db_browse_ident_part_t{};
        break;
    case DB_BROWSE_TYPE_VIA_DEVICE:
        d->via = db_browse_ident_part_t{};
        break;
    default:
        break;
    }
}

// Clears one type flag in a slot and the part when no network has it.
void drop_type(db_browse_device_t *d, unsigned slot, uint32_t type)
{
    // Only this slot's bit goes; the part is cleared only when no slot still has the type, so a
    // device seen on the other network keeps its fields.
    d->net_types[slot] &= ~type;
    recompute_types(d);
    if (!(d->types & type))
        clear_part(d, type);
    if (d->types == 0) {
        d->conmon.host[0] = '\0';
        d->media.host[0] = '\0';
    }
}

// After a removal: a device that still has something is changed, else gone.
void settle(db_browse_tree_t *tree, db_browse_device_t *d)
{
    // Channels keep a device alive even when no type is left.
    if (d->types != 0 || !d->channels.empty())
        report(tree, d, DB_BROWSE_EVENT_CHANGED);
    else
        take_out_and_free(tree, d);
}

} // namespace

// Returns -1, 0 or 1, stopping at the first byte that differs after ASCII lowercasing or at a
// shared terminator. "Amp" against "amp-2" matches through "amp", then 0 against '-' gives -1.
int db_browse_name_compare(const char *a, const char *b)
{
    const auto *x = reinterpret_cast<const unsigned char *>(a);
    const auto *y = reinterpret_cast<const unsigned char *>(b);
    for (;; ++x, ++y) {
        unsigned char cx = ascii_lower(*x);
        unsigned char cy = ascii_lower(*y);
        if (cx != cy)
            return cx < cy ? -1 : 1;
        if (!cx)
            return 0;
    }
}

aud_error_t db_browse_tree_new(void *user, const db_browse_config_t *config,
                               db_browse_tree_t **out)
{
    if (!out)
        return AUD_ERR_INVALIDPARAMETER;
    auto *tree = new (std::nothrow) db_browse_tree_t;
    if (!tree)
        return AUD_ERR_NOMEMORY;
    try {
        // Reserving here means the first few inserts do not reallocate; a failure frees the tree
        // and reports no memory.
        tree->devices.reserve(8);
    } catch (const std::bad_alloc &) {
        delete tree;
        return AUD_ERR_NOMEMORY;
    }
    tree->user = user;
    // The config is kept by pointer, not copied, and read by slot_of on every add and remove.
    tree->config = config;
    *out = tree;
    return AUD_SUCCESS;
}

void db_browse_tree_release(db_browse_tree_t *tree)
{
    if (!tree)
        return;
    // Release frees the devices without reporting their removal.
    db_browse_tree_clear(tree, false);
    delete tree;
}

aud_error_t db_browse_tree_conmon_add(db_browse_tree_t *tree, unsigned network, const char *name,
                                      const char *host, uint16_t port,
                                      const db_conmon_txt_t *txt, bool *changed)
{
    assert(tree && txt && changed);
    *changed = false;
    db_browse_device_t *d = nullptr;
    bool created = false;
    aud_error_t err = device_for_add(tree, name, &d, &created);
    if (err != AUD_SUCCESS)
        return err;
    // A new slot bit counts as one change, and every stored field that differs adds one more.
    int changes = mark_type(d, slot_of(tree, network), DB_BROWSE_TYPE_CONMON_DEVICE) ? 1 : 0;
    db_browse_conmon_part_t &p = d->conmon;
    store_host(p.host, host, &changes);
    changes += store(p.port, port);
    // The instance id is built from the first 8 id bytes and the process id before the compare.
    db_browse_instance_id_t id{};
    std::memcpy(id.device_id, txt->id, 8);
    id.process_id = txt->process;
    changes += store(p.id, id);
    changes += store(p.vendor_id, txt->vid);
    changes += store(p.vba, txt->vba);
    changes += store(p.manufacturer, txt->mf);
    changes += store(p.model, txt->model);
    changes += store(p.channels, txt->channels);
    finish_add(tree, d, created, changes, changed);
    return AUD_SUCCESS;
}

aud_error_t db_browse_tree_media_add(db_browse_tree_t *tree, unsigned network, const char *name,
                                     const char *host, uint16_t port,
                                     const db_media_txt_t *txt, bool *changed)
{
    assert(tree && txt && changed);
    *changed = false;
    db_browse_device_t *d = nullptr;
    bool created = false;
    aud_error_t err = device_for_add(tree, name, &d, &created);
    if (err != AUD_SUCCESS)
        return err;
    int changes = mark_type(d, slot_of(tree, network), DB_BROWSE_TYPE_MEDIA_DEVICE) ? 1 : 0;
    db_browse_media_part_t &p = d->media;
    store_host(p.host, host, &changes);
    changes += store(p.port, port);
    changes += store(p.arcp_vers, txt->arcp_vers);
    changes += store(p.arcp_min, txt->arcp_min);
    changes += store(p.router_vers, txt->router_vers);
    changes += store(p.manufacturer, txt->mf);
    changes += store(p.model, txt->model);
    finish_add(tree, d, created, changes, changed);
    return AUD_SUCCESS;
}

aud_error_t db_browse_tree_ident_add(db_browse_tree_t *tree, uint32_t type, unsigned network,
                                     const char *name, const char *host, uint16_t port,
                                     const db_ident_txt_t *txt, bool *changed)
{
    assert(tree && txt && changed);
    *changed = false;
    // Only the three ident types have a part; any other type is refused before a device could be
    // created.
    if (type != DB_BROWSE_TYPE_SAFE_MODE && type != DB_BROWSE_TYPE_UPGRADE_MODE &&
        type != DB_BROWSE_TYPE_VIA_DEVICE)
        return AUD_ERR_INVALIDPARAMETER;
    db_browse_device_t *d = nullptr;
    bool created = false;
    aud_error_t err = device_for_add(tree, name, &d, &created);
    if (err != AUD_SUCCESS)
        return err;
    db_browse_ident_part_t *p = type == DB_BROWSE_TYPE_SAFE_MODE      ? &d->safe
                                : type == DB_BROWSE_TYPE_UPGRADE_MODE ? &d->upgrade
                                                                      : &d->via;
    int changes = mark_type(d, slot_of(tree, network), type) ? 1 : 0;
    store_host(p->host, host, &changes);
    changes += store(p->port, port);
    db_browse_instance_id_t id{};
    std::memcpy(id.device_id, txt->id, 8);
    id.process_id = txt->process;
    changes += store(p->id, id);
    changes += store(p->mode_value, txt->mode_value);
    changes += store(p->vers_min, txt->vers_min);
    changes += store(p->vcp_curr, txt->vcp_curr);
    finish_add(tree, d, created, changes, changed);
    return AUD_SUCCESS;
}

aud_error_t db_browse_tree_channel_add(db_browse_tree_t *tree, unsigned network,
                                       const char *device_name, const char *channel_name,
                                       const db_channel_txt_t *txt, bool *changed)
{
    assert(tree && txt && changed && channel_name);
    *changed = false;
    // The channel name is checked before device_for_add so a bad channel name cannot leave a new,
    // empty device behind.
    if (!*channel_name || std::strlen(channel_name) > DB_BROWSE_NAME_MAX)
        return AUD_ERR_INVALIDPARAMETER;
    db_browse_device_t *d = nullptr;
    bool created = false;
    aud_error_t err = device_for_add(tree, device_name, &d, &created);
    if (err != AUD_SUCCESS)
        return err;
    // Channels track networks as one bit per slot: slot 0 gives bit 1, slot 2 gives bit 4.
    uint32_t slot_bit = 1u << slot_of(tree, network);
    int changes = 0;
    auto it = std::find_if(d->channels.begin(), d->channels.end(),
                           [&](const db_browse_channel_t &c) { return c.name == channel_name; });
    // A first sighting appends the channel with zeroed fields and counts one change; channels keep
    // arrival order rather than being sorted.
    if (it == d->channels.end()) {
        d->channels.push_back(db_browse_channel_t{channel_name, 0, 0, 0, {}, 0, false});
        it = d->channels.end() - 1;
        ++changes;
    }
    if (!(it->net_flags & slot_bit)) {
        it->net_flags |= slot_bit;
        ++changes;
    }
    changes += store(it->id, txt->id);
    changes += store(it->rate, txt->rate);
    changes += store(it->encoding_count, txt->encoding_count);
    // The whole fixed encodings array is compared and copied, whatever encoding_count says.
    changes += std::memcmp(it->encodings, txt->encodings, sizeof it->encodings) != 0;
    std::memcpy(it->encodings, txt->encodings, sizeof it->encodings);
    // Only the DEFAULT bit of the present mask is kept.
    changes += store(it->is_default, (txt->present & DB_CHANNEL_TXT_DEFAULT) != 0);
    finish_add(tree, d, created, changes, changed);
    return AUD_SUCCESS;
}

aud_error_t db_browse_tree_type_remove(db_browse_tree_t *tree, uint32_t type, unsigned network,
                                       const char *name, bool *changed)
{
    assert(tree && changed);
    *changed = false;
    db_browse_device_t *d = name ? device_exact(tree, name) : nullptr;
    unsigned slot = slot_of(tree, network);
    // A device not found by exact name, or without this type in this slot, is a quiet success with
    // changed left false.
    if (!d || !(d->net_types[slot] & type))
        return AUD_SUCCESS;
    drop_type(d, slot, type);
    *changed = true;
    // settle either reports the device changed or removes and frees it, so d must not be used
    // afterwards.
    settle(tree, d);
    return AUD_SUCCESS;
}

aud_error_t db_browse_tree_channel_remove(db_browse_tree_t *tree, unsigned network,
                                          const char *device_name, const char *channel_name,
                                          bool *changed)
{
    assert(tree && changed);
    *changed = false;
    db_browse_device_t *d = device_name ? device_exact(tree, device_name) : nullptr;
    if (!d || !channel_name)
        return AUD_SUCCESS;
    uint32_t slot_bit = 1u << slot_of(tree, network);
    auto it = std::find_if(d->channels.begin(), d->channels.end(),
                           [&](const db_browse_channel_t &c) { return c.name == channel_name; });
    if (it == d->channels.end() || !(it->net_flags & slot_bit))
        return AUD_SUCCESS;
    it->net_flags &= ~slot_bit;
    // The channel is erased only once no network still advertises it.
    if (it->net_flags == 0)
        d->channels.erase(it);
    *changed = true;
    settle(tree, d);
    return AUD_SUCCESS;
}

aud_error_t db_browse_tree_network_remove(db_browse_tree_t *tree, unsigned network,
                                          const char *name, bool *changed)
{
    assert(tree && changed);
    *changed = false;
    db_browse_device_t *d = name ? device_exact(tree, name) : nullptr;
    if (!d)
        return AUD_SUCCESS;
    unsigned slot = slot_of(tree, network);
    // Walks each single bit from 0x01 to 0x20, dropping those set in this slot; channels are not
    // touched, and changed is set whenever the device exists.
    for (uint32_t type = 1; type <= DB_BROWSE_TYPE_VIA_DEVICE; type <<= 1)
        if (d->net_types[slot] & type)
            drop_type(d, slot, type);
    *changed = true;
    settle(tree, d);
    return AUD_SUCCESS;
}

void db_browse_tree_clear(db_browse_tree_t *tree, bool report_removals)
{
    if (!tree)
        return;
    // Swapping the vector out first means callbacks during the removal reports see an empty tree
    // and cannot reach records about to be freed.
    std::vector<db_browse_device_t *> devices;
    devices.swap(tree->devices);
    for (db_browse_device_t *d : devices) {
        if (report_removals)
            report(tree, d, DB_BROWSE_EVENT_REMOVED);
        delete d;
    }
    // The swap left the tree with no capacity; reserving 8 returns it to its state after creation.
    tree->devices.reserve(8);
}

void db_browse_tree_call_changed(db_browse_tree_t *tree)
{
    // Without a tree or changed callback this does nothing.
    if (tree && tree->changed_fn)
        tree->changed_fn(tree->user);
}

unsigned db_browse_tree_device_count(const db_browse_tree_t *tree)
{
    return tree ? static_cast<unsigned>(tree->devices.size()) : 0;
}

db_browse_device_t *db_browse_tree_device_at(const db_browse_tree_t *tree, unsigned index)
{
    if (!tree || index >= tree->devices.size())
        return nullptr;
    return tree->devices[index];
}

db_browse_device_t *db_browse_tree_find_device(const db_browse_tree_t *tree, const char *name)
{
    if (!tree || !name)
        return nullptr;
    bool equal = false;
    // A case-insensitive hit is then confirmed byte for byte, so a name differing only in case
    // gives null.
    size_t at = find_sorted(tree, name, &equal);
    if (!equal)
        return nullptr;
    db_browse_device_t *d = tree->devices[at];
    return std::strcmp(d->name, name) == 0 ? d : nullptr;
}

const char *db_browse_device_name(const db_browse_device_t *device)
{
    return device ? device->name : nullptr;
}

uint32_t db_browse_device_types(const db_browse_device_t *device)
{
    return device ? device->types : 0;
}

// The ConMon identity is returned in preference to the via identity when a device has both types.
const db_browse_instance_id_t *db_browse_device_instance_id(const db_browse_device_t *device)
{
    if (!device)
        return nullptr;
    if (device->types & DB_BROWSE_TYPE_CONMON_DEVICE)
        return &device->conmon.id;
    if (device->types & DB_BROWSE_TYPE_VIA_DEVICE)
        return &device->via.id;
    return nullptr;
}

namespace {

// An all-zero 8-byte field counts as unset.
bool nonzero8(const uint8_t *b)
{
    for (int i = 0; i < 8; ++i)
        if (b[i])
            return true;
    return false;
}

} // namespace

const uint8_t *db_browse_device_manufacturer(const db_browse_device_t *device)
{
    if (!device)
        return nullptr;
    // ConMon values come first; the media value is used when the device lacks ConMon or its ConMon
    // field is all zero.
    if ((device->types & DB_BROWSE_TYPE_CONMON_DEVICE) && nonzero8(device->conmon.manufacturer))
        return device->conmon.manufacturer;
    if ((device->types & DB_BROWSE_TYPE_MEDIA_DEVICE) && nonzero8(device->media.manufacturer))
        return device->media.manufacturer;
    return nullptr;
}

const uint8_t *db_browse_device_model(const db_browse_device_t *device)
{
    if (!device)
        return nullptr;
    if ((device->types & DB_BROWSE_TYPE_CONMON_DEVICE) && nonzero8(device->conmon.model))
        return device->conmon.model;
    if ((device->types & DB_BROWSE_TYPE_MEDIA_DEVICE) && nonzero8(device->media.model))
        return device->media.model;
    return nullptr;
}

// Gated on the type because clear_part keeps the ConMon host after the ConMon type is dropped
// while other types remain.
const char *db_browse_device_conmon_host(const db_browse_device_t *device)
{
    return device && (device->types & DB_BROWSE_TYPE_CONMON_DEVICE) ? device->conmon.host
                                                                     : nullptr;
}

uint16_t db_browse_device_conmon_port(const db_browse_device_t *device)
{
    return device && (device->types & DB_BROWSE_TYPE_CONMON_DEVICE) ? device->conmon.port : 0;
}

uint32_t db_browse_device_conmon_channels(const db_browse_device_t *device)
{
    return device && (device->types & DB_BROWSE_TYPE_CONMON_DEVICE) ? device->conmon.channels
                                                                     : 0;
}

// Only device events with an object carry a name; every other event gives null.
const char *db_browse_event_name(const db_browse_event_t *event)
{
    if (!event || event->kind != DB_BROWSE_EVENT_KIND_DEVICE || !event->object)
        return nullptr;
    return static_cast<const db_browse_device_t *>(event->object)->name;
}
