/*
 * Combines an ad hoc DNS-SD browser and a Domain Manager device lookup over one shared device
 * tree. create_common makes the tree and, when given an environment, a binding and a lookup
 * service; without an environment it configures at once with an all-0xff domain id and the ad hoc
 * and SAP permissions. db_browse_configure_domain tears down and rebuilds the sub-browsers from a
 * domain id, permission bits and an enabled flag, and start_internal starts whichever were built
 * before marking the browser running. Binding events reach db_browse_domain_event, which stops,
 * reconfigures and restarts on domain, permission or access changes. The domain lookup moves from
 * 0 idle to 1 waiting to 2 requested, and its callbacks ignore any lookup id other than the
 * current one.
 */
#include "netaudio/browse/db_browse.h"

#include <cstring>
#include <new>

#include "netaudio/browse/db_adhoc_browse.h"
#include "netaudio/browse/db_browse_internal.h"
#include "netaudio/browse/db_browse_tree.h"
#include "netaudio/ddm/dapi_env.h"
#include "netaudio/ddm/dapi_lookup.h"
#include "netaudio/browse/db_txt.h"

namespace {

// Permission bits as masked from the domain permissions with 0xf; configure builds browsers only
// from the ad hoc and domain-devices bits.
constexpr uint32_t PERMISSION_ADHOC = 0x1;
constexpr uint32_t PERMISSION_DOMAIN_DEVICES = 0x2;
constexpr uint32_t PERMISSION_SAP = 0x4;
constexpr uint32_t PERMISSION_SDP = 0x8;

} // namespace

// Owns the tree, binding, lookup service and ad hoc browser, all freed by db_browse_release.
struct db_browse_t {
    dapi_env_t *env = nullptr;
    aud_runloop_t *loop = nullptr;
    aud_log_t *log = nullptr;
    uint32_t type_flags = 0;
    unsigned dnssd_type_count = 0;
    // Defaults to dnssd_type_count + 16; for example, flags 0x05 give 2 + 16 = 18 handles.
    uint32_t handle_limit = 0;
    db_browse_config_t config{};
    bool config_given = false;
    // Last configured domain: all 0xff for loop-only browsers, and zeroed when building the ad hoc
    // browser fails.
    uint8_t domain_id[16] = {};
    uint32_t permissions = 0;
    bool enabled = false;
    bool running = false;
    dapi_binding_t *binding = nullptr;
    db_browse_tree_t *tree = nullptr;
    db_adhoc_browse_t *adhoc = nullptr;
    // The Domain Manager device browser: all devices of the current domain
    // through one lookup (states 0 idle, 1 waiting, 2 requested). The SAP
    // and SDP browsers are not built: this program requests neither type.
    dapi_lookup_service_t *lookups = nullptr;
    bool domain_built = false;
    int domain_state = 0;
    // Id of the active lookup, or 0 when none; both lookup callbacks compare against it.
    uint32_t domain_lookup = 0;
};

namespace {

// Only the six bits 0x01 to 0x20 count; for example, flags 0xC3 give 2, because 0x40 and 0x80 are
// skipped.
unsigned count_dnssd_types(uint32_t flags)
{
    unsigned n = 0;
    for (uint32_t bit = 0x01; bit <= 0x20; bit <<= 1)
        if (flags & bit)
            ++n;
    return n;
}

// True only for a connected binding whose domain UUID is neither all zero bytes nor all 0xff
// bytes.
bool managed_and_connected(const db_browse_t *b)
{
    if (!b->binding || dapi_binding_get_connection(b->binding) != DAPI_CONNECTION_CONNECTED)
        return false;
    uint8_t id[16];
    (void)dapi_binding_get_domain_uuid(b->binding, id);
    bool zero = true, ones = true;
    for (uint8_t x : id) {
        zero = zero && x == 0;
        ones = ones && x == 0xff;
    }
    return !zero && !ones;
}

// The stored id is cleared before the cancel, so any callback for the old lookup no longer matches
// and is ignored.
void domain_cancel(db_browse_t *b)
{
    const uint32_t id = b->domain_lookup;
    b->domain_lookup = 0;
    if (id && b->lookups)
        (void)dapi_lookup_cancel(b->lookups, id);
}

// A gone record removes the device from network 0. Otherwise each "_netaudio-cmc._udp" service is
// added, or removed when its TXT is empty. A TXT that fails to parse is logged and skipped without
// stopping the loop, and the changed callback fires once at the end if any step reported a change.
void domain_record(void *context, uint32_t lookup_id, uint16_t, const dapi_device_record_t *record)
{
    auto *b = static_cast<db_browse_t *>(context);
    if (lookup_id != b->domain_lookup || !record || !record->name[0] || !record->host_name[0])
        return;
    bool changed = false;
    if (record->gone) {
        (void)db_browse_tree_network_remove(b->tree, 0, record->name, &changed);
    } else if (b->type_flags & DB_BROWSE_TYPE_CONMON_DEVICE) {
        for (size_t i = 0; i < record->service_count; ++i) {
            const dapi_service_t &service = record->services[i];
            if (std::strcmp(service.type, "_netaudio-cmc._udp") != 0)
                continue;
            bool part_changed = false;
            if (!service.txt_len) {
                (void)db_browse_tree_type_remove(b->tree, DB_BROWSE_TYPE_CONMON_DEVICE, 0, record->name,
                                                 &part_changed);
            } else {
                db_conmon_txt_t txt{};
                if (db_conmon_txt_parse(service.txt, service.txt_len, &txt) != AUD_SUCCESS) {
                    aud_log(b->log, AUD_LOG_WARNING, "%s: Error parsing txt_record for conmon device \"%s\"\n",
                            "db_domain_browse_device_updated", record->name);
                    continue;
                }
                if (db_browse_tree_conmon_add(b->tree, 0, record->name, record->host_name, 0, &txt, &part_changed) !=
                    AUD_SUCCESS)
                    aud_log(b->log, AUD_LOG_WARNING, "%s: Error adding conmon device \"%s\" to tree\n",
                            "db_domain_browse_device_updated", record->name);
            }
            changed = changed || part_changed;
        }
    }
    if (changed)
        db_browse_tree_call_changed(b->tree);
}

// Any state report for the current lookup ends it by zeroing domain_lookup while domain_state
// stays unchanged. Only failure clears the tree, with removals reported, and fires the changed
// callback.
void domain_state(void *context, uint32_t lookup_id, int state, int)
{
    auto *b = static_cast<db_browse_t *>(context);
    if (lookup_id != b->domain_lookup)
        return;
    b->domain_lookup = 0;
    if (state == DAPI_LOOKUP_STATE_FAILED) {
        db_browse_tree_clear(b->tree, true);
        db_browse_tree_call_changed(b->tree);
    }
}

// Clears the tree silently so the lookup's records rebuild it; on a start error, domain_lookup and
// domain_state are left as they were.
aud_error_t domain_request(db_browse_t *b)
{
    db_browse_tree_clear(b->tree, false);
    uint32_t id = 0;
    const aud_error_t err = dapi_lookup_start(b->lookups, nullptr, b, domain_record, domain_state, &id);
    if (err != AUD_SUCCESS)
        return err;
    b->domain_lookup = id;
    b->domain_state = 2;
    return AUD_SUCCESS;
}

// When waiting and now usable, the lookup starts, ignoring any error. When requested and no longer
// usable, the lookup is cancelled, the tree is cleared with removals, and the state falls back to
// waiting so a later reconnect requests again.
void domain_connection(db_browse_t *b)
{
    if (!b->domain_built)
        return;
    const bool usable = managed_and_connected(b);
    if (b->domain_state == 1 && usable) {
        (void)domain_request(b);
    } else if (b->domain_state == 2 && !usable) {
        domain_cancel(b);
        db_browse_tree_clear(b->tree, true);
        b->domain_state = 1;
    }
}

// Does nothing if the domain browser was never built or is idle.
void domain_stop(db_browse_t *b, bool report_removals)
{
    if (!b->domain_built || b->domain_state == 0)
        return;
    domain_cancel(b);
    db_browse_tree_clear(b->tree, report_removals);
    b->domain_state = 0;
}

// domain_stop runs before domain_built is reset, because domain_stop does nothing once that flag
// is false.
void release_sub_browsers(db_browse_t *b)
{
    db_adhoc_browse_release(b->adhoc);
    b->adhoc = nullptr;
    domain_stop(b, false);
    b->domain_built = false;
}

// Always starts from scratch: it stores the values, clears the tree silently and drops both
// sub-browsers. A disabled domain returns success with no sub-browsers.
aud_error_t db_browse_configure_domain(db_browse_t *b, const uint8_t id[16], uint32_t permissions,
                             bool enabled)
{
    std::memcpy(b->domain_id, id, 16);
    b->permissions = permissions;
    b->enabled = enabled;
    db_browse_tree_clear(b->tree, false);
    release_sub_browsers(b);
    if (!enabled)
        return AUD_SUCCESS;
    if ((permissions & PERMISSION_ADHOC) && (b->type_flags & DB_BROWSE_TYPES_DNSSD)) {
        aud_error_t err = db_adhoc_browse_new(b->loop, b->log, b->type_flags, b->tree, &b->adhoc);
        // On failure nothing is left built, and domain_id is zeroed so the browser holds no
        // domain.
        if (err != AUD_SUCCESS) {
            aud_log(b->log, AUD_LOG_WARNING, "%s: Error constructing Adhoc browsing : %d\n",
                    "db_browse_configure_domain", err);
            release_sub_browsers(b);
            std::memset(b->domain_id, 0, 16);
            return err;
        }
    }
    // 0x3d covers the DNS-SD bits except 0x02. The domain browser also needs a lookup service,
    // which exists only for browsers created with an environment.
    if ((permissions & PERMISSION_DOMAIN_DEVICES) && (b->type_flags & 0x3d) && b->lookups) {
        b->domain_built = true;
        b->domain_state = 0;
    }
    // The SAP (permission bit 2, flag 0x40) and SDP (bit 3, flag 0x80)
    // browsers are not built: this program never requests their types.
    (void)PERMISSION_SDP;
    return AUD_SUCCESS;
}

// With an environment and a binding, the domain info is read again and applied before anything
// starts. The ad hoc handle limit is set before its start. The domain browser goes to waiting, and
// to requested at once if the binding is already managed and connected.
aud_error_t start_internal(db_browse_t *b)
{
    if (b->running)
        return AUD_ERR_INVALIDSTATE;
    if (b->env && b->binding) {
        dapi_domain_info_t info{};
        aud_error_t err = dapi_env_get_domain_info(b->env, &info);
        if (err != AUD_SUCCESS)
            return err;
        err = db_browse_configure_domain(b, info.uuid, info.permissions & 0xf, (info.access_flags & 1) != 0);
        if (err != AUD_SUCCESS)
            return err;
    }
    // The ad hoc error is held so the domain browser can still start; it is returned only when no
    // domain browser exists.
    aud_error_t adhoc_err = AUD_SUCCESS;
    if (b->adhoc) {
        adhoc_err = db_adhoc_browse_apply_handle_limit(b->adhoc, b->handle_limit);
        if (adhoc_err == AUD_SUCCESS)
            adhoc_err = db_adhoc_browse_start_config(b->adhoc, &b->config, nullptr);
    }
    if (b->domain_built && b->domain_state == 0) {
        b->domain_state = 1;
        if (managed_and_connected(b)) {
            const aud_error_t err = domain_request(b);
            if (err != AUD_SUCCESS) {
                b->domain_state = 0;
                return err;
            }
        }
    }
    // Without a Domain Manager browser an ad hoc failure is the result.
    if (adhoc_err != AUD_SUCCESS && !b->domain_built)
        return adhoc_err;
    // running and listening are set only on success; every error return leaves running false.
    b->running = true;
    if (b->binding)
        (void)dapi_binding_set_listening(b->binding, true);
    return AUD_SUCCESS;
}

// The tree is cleared here directly only when there is no ad hoc browser.
void stop_sub_browsers(db_browse_t *b, bool report_removals)
{
    domain_stop(b, report_removals);
    if (b->adhoc)
        (void)db_adhoc_browse_stop(b->adhoc, report_removals);
    else
        db_browse_tree_clear(b->tree, report_removals);
}

// Reports removals while stopping, then rebuilds and restarts. If configure fails, the browser
// stays stopped.
aud_error_t reconfigure(db_browse_t *b, const uint8_t id[16], uint32_t permissions,
                        uint32_t access_flags)
{
    stop_sub_browsers(b, true);
    b->running = false;
    aud_error_t err = db_browse_configure_domain(b, id, permissions & 0xf, (access_flags & 1) != 0);
    if (err != AUD_SUCCESS)
        return err;
    // The start reads the domain again from the binding; without one the
    // values just stored stand.
    return start_internal(b);
}

// Reads the domain id, permissions and access flags from the binding and passes the event's
// numeric value on unchanged.
void binding_event(dapi_binding_t *binding, dapi_binding_event_t event, void *client)
{
    auto *b = static_cast<db_browse_t *>(client);
    db_browse_domain_info_t info{};
    (void)dapi_binding_get_domain_uuid(binding, info.domain_id);
    info.permissions = dapi_binding_get_permissions(binding);
    info.access_flags = dapi_binding_get_access_flags(binding);
    (void)db_browse_domain_event(b, static_cast<int>(event), &info);
}

// Tunnelled chunks go to the lookup service; a chunk it reports as not found is only logged at
// debug level.
void binding_tunnel(dapi_binding_t *, const uint8_t *chunk, size_t length, void *client)
{
    auto *b = static_cast<db_browse_t *>(client);
    if (b->lookups && dapi_lookup_receive(b->lookups, chunk, length) == AUD_ERR_NOTFOUND)
        aud_log(b->log, AUD_LOG_DEBUG, "%s: unexpected tunnel chunk (%u bytes)\n", "db_browse",
                unsigned(length));
}

aud_error_t create_common(dapi_env_t *env, aud_runloop_t *loop, aud_log_t *log, uint32_t flags,
                          db_browse_t **out)
{
    // Needs out, a loop and at least one of the eight type bits.
    if (!out || !loop || (flags & 0xff) == 0)
        return AUD_ERR_INVALIDPARAMETER;
    auto *b = new (std::nothrow) db_browse_t;
    if (!b)
        return AUD_ERR_NOMEMORY;
    b->env = env;
    b->loop = loop;
    b->log = log;
    b->type_flags = flags;
    b->dnssd_type_count = count_dnssd_types(flags);
    // For example, three DNS-SD types give 3 + 16 = 19.
    b->handle_limit = b->dnssd_type_count + DB_ADHOC_DEFAULT_MAX_RESOLVES;
    db_browse_config_init(&b->config);
    aud_error_t err = db_browse_tree_new(b, &b->config, &b->tree);
    if (err != AUD_SUCCESS) {
        delete b;
        return err;
    }
    if (env) {
        err = dapi_binding_new(env, b, binding_event, binding_tunnel, &b->binding);
        if (err == AUD_SUCCESS)
            err = dapi_lookup_service_new(b->binding, &b->lookups);
        if (err != AUD_SUCCESS) {
            // Failures after the tree exists are released through db_browse_release instead of
            // delete.
            db_browse_release(b);
            return err;
        }
    } else {
        // Loop-only browsers get the all-0xff id with ad hoc and SAP permissions, enabled, so
        // start_internal finds the ad hoc browser already built.
        uint8_t adhoc_id[16];
        std::memset(adhoc_id, 0xff, sizeof adhoc_id);
        err = db_browse_configure_domain(b, adhoc_id, PERMISSION_ADHOC | PERMISSION_SAP, true);
        if (err != AUD_SUCCESS) {
            db_browse_release(b);
            return err;
        }
    }
    *out = b;
    return AUD_SUCCESS;
}

} // namespace

// The run loop and log both come from the environment.
aud_error_t db_browse_create(dapi_env_t *env, uint32_t type_flags, db_browse_t **out)
{
    if (!env)
        return AUD_ERR_INVALIDPARAMETER;
    return create_common(env, dapi_env_get_runloop(env), aud_env_get_log(dapi_env_get_env(env)),
                         type_flags, out);
}

// With no binding, domain changes arrive only through direct calls to db_browse_domain_event.
aud_error_t db_browse_create_with_loop(aud_runloop_t *loop, aud_log_t *log, uint32_t type_flags,
                                       db_browse_t **out)
{
    return create_common(nullptr, loop, log, type_flags, out);
}

void db_browse_release(db_browse_t *browse)
{
    if (!browse)
        return;
    stop_sub_browsers(browse, false);
    release_sub_browsers(browse);
    dapi_lookup_service_release(browse->lookups);
    dapi_binding_release(browse->binding);
    db_browse_tree_release(browse->tree);
    delete browse;
}

// Only allowed before start. The limit must exceed the DNS-SD type count, and one more handle is
// set aside when SAP is requested. For example, with 2 DNS-SD types plus SAP, a limit of 4 stores
// 3, while 3 is rejected because 2 <= 2. The zero check stops 0 - 1 from wrapping around and
// passing.
aud_error_t db_browse_set_handle_limit(db_browse_t *browse, uint32_t limit)
{
    if (!browse)
        return AUD_ERR_INVALIDPARAMETER;
    if (browse->running)
        return AUD_ERR_INVALIDSTATE;
    if (browse->type_flags & DB_BROWSE_TYPE_SAP) {
        // The SAP browser takes one handle of its own.
        if (limit == 0 || limit - 1 <= browse->dnssd_type_count)
            return AUD_ERR_INVALIDPARAMETER;
        limit -= 1;
    } else if (limit <= browse->dnssd_type_count) {
        return AUD_ERR_INVALIDPARAMETER;
    }
    browse->handle_limit = limit;
    return AUD_SUCCESS;
}

aud_error_t db_browse_set_device_callback(db_browse_t *browse, db_browse_device_fn fn)
{
    if (!browse)
        return AUD_ERR_INVALIDPARAMETER;
    // Stored on the tree itself, so the callback can be changed even while running.
    browse->tree->device_fn = fn;
    return AUD_SUCCESS;
}

aud_error_t db_browse_set_changed_callback(db_browse_t *browse, db_browse_changed_fn fn)
{
    if (!browse)
        return AUD_ERR_INVALIDPARAMETER;
    browse->tree->changed_fn = fn;
    return AUD_SUCCESS;
}

aud_error_t db_browse_config_init(db_browse_config_t *config)
{
    if (!config)
        return AUD_ERR_INVALIDPARAMETER;
    *config = db_browse_config_t{};
    // Defaults are one interface, an all-ones network mask, loopback accepted and a 30 second
    // resolve time-out.
    config->interface_count = 1;
    config->network_mask = 0xffffffffu;
    config->accept_loopback = 1;
    config->resolve_timeout_secs = 30;
    config->resolve_timeout_usecs = 0;
    return AUD_SUCCESS;
}

aud_error_t db_browse_start_with_config(db_browse_t *browse, const db_browse_config_t *config)
{
    if (!browse)
        return AUD_ERR_INVALIDPARAMETER;
    if (browse->running)
        return AUD_ERR_INVALIDSTATE;
    // A given config replaces the stored one once its interface count is checked. A null config
    // resets to the defaults, so an earlier config does not carry over.
    if (config) {
        if (config->interface_count > DB_BROWSE_MAX_NETWORKS)
            return AUD_ERR_INVALIDPARAMETER;
        browse->config = *config;
        browse->config_given = true;
    } else {
        db_browse_config_init(&browse->config);
    }
    return start_internal(browse);
}

// Runs even when the browser is not running, and turns listening off.
aud_error_t db_browse_stop(db_browse_t *browse, bool report_removals)
{
    if (!browse)
        return AUD_ERR_INVALIDPARAMETER;
    stop_sub_browsers(browse, report_removals);
    browse->running = false;
    if (browse->binding)
        (void)dapi_binding_set_listening(browse->binding, false);
    return AUD_SUCCESS;
}

bool db_browse_is_running(const db_browse_t *browse)
{
    return browse && browse->running;
}

db_browse_tree_t *db_browse_get_tree(db_browse_t *browse)
{
    return browse ? browse->tree : nullptr;
}

// A domain change takes all the new values. A permission change keeps the id and the current
// enabled state, passing that state back as access bit 1. An access change keeps the id and
// permissions. Changing and unknown events are accepted and ignored.
aud_error_t db_browse_domain_event(db_browse_t *browse, int event,
                                   const db_browse_domain_info_t *info)
{
    if (!browse || !info)
        return AUD_ERR_INVALIDPARAMETER;
    switch (event) {
    case DB_BROWSE_DOMAIN_CHANGED:
        return reconfigure(browse, info->domain_id, info->permissions, info->access_flags);
    case DB_BROWSE_DOMAIN_PERMISSIONS_CHANGED:
        return reconfigure(browse, browse->domain_id, info->permissions, browse->enabled ? 1 : 0);
    case DB_BROWSE_DOMAIN_ACCESS_CHANGED:
        return reconfigure(browse, browse->domain_id, browse->permissions, info->access_flags);
    case DB_BROWSE_DOMAIN_CONNECTION_CHANGED:
        // Only the Domain Manager browser cares about the connection.
        domain_connection(browse);
        return AUD_SUCCESS;
    case DB_BROWSE_DOMAIN_CHANGING:
    default:
        return AUD_SUCCESS;
    }
}

db_adhoc_browse_t *db_browse_adhoc(db_browse_t *browse)
{
    return browse ? browse->adhoc : nullptr;
}

// Returns a pointer into the browser that stays valid until db_browse_release.
const uint8_t *db_browse_domain_id(const db_browse_t *browse)
{
    return browse ? browse->domain_id : nullptr;
}
