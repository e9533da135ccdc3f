#include "netaudio/browse/db_browse.h"

#include <cstring>
#include <new>

#include "netaudio/browse/db_adhoc_browse.h"
#include "netaudio/browse/db_browse_internal.h"
#include "netaudio/browse/db_browse_tree.h"
#include "netaudio/ddm/dapi_env.h"

namespace {

constexpr uint32_t PERMISSION_ADHOC = 0x1;
constexpr uint32_t PERMISSION_DOMAIN_DEVICES = 0x2;
constexpr uint32_t PERMISSION_SAP = 0x4;
constexpr uint32_t PERMISSION_SDP = 0x8;

} // namespace

struct db_browse_t {
    dapi_env_t *env = nullptr;
    aud_runloop_t *loop = nullptr;
    aud_log_t *log = nullptr;
    uint32_t type_flags = 0;
    unsigned dnssd_type_count = 0;
    uint32_t handle_limit = 0;
    db_browse_config_t config{};
    bool config_given = false;
    uint8_t domain_id[16] = {};
    uint32_t permissions = 0;
    bool enabled = false;
    bool running = false;
    dapi_binding_t *binding = nullptr;
    db_browse_tree_t *tree = nullptr;
    db_adhoc_browse_t *adhoc = nullptr;
    // The Domain Manager device browser, the SAP browser and the SDP browser
    // belong here; this program requests none of their types yet, and the
    // Domain Manager lookups they need are not part of the environment.
};

namespace {

unsigned count_dnssd_types(uint32_t flags)
{
    unsigned n = 0;
    for (uint32_t bit = 0x01; bit <= 0x20; bit <<= 1)
        if (flags & bit)
            ++n;
    return n;
}

void release_sub_browsers(db_browse_t *b)
{
    db_adhoc_browse_release(b->adhoc);
    b->adhoc = nullptr;
}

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
        if (err != AUD_SUCCESS) {
            aud_log(b->log, AUD_LOG_WARNING, "%s: Error constructing Adhoc browsing : %d\n",
                    "db_browse_configure_domain", err);
            release_sub_browsers(b);
            std::memset(b->domain_id, 0, 16);
            return err;
        }
    }
    // The SAP (permission bit 2, flag 0x40) and Domain Manager browsers
    // (bits 1 and 3) are not built: this program never requests their types.
    (void)PERMISSION_DOMAIN_DEVICES;
    (void)PERMISSION_SDP;
    return AUD_SUCCESS;
}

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
    aud_error_t adhoc_err = AUD_SUCCESS;
    if (b->adhoc) {
        adhoc_err = db_adhoc_browse_apply_handle_limit(b->adhoc, b->handle_limit);
        if (adhoc_err == AUD_SUCCESS)
            adhoc_err = db_adhoc_browse_start_config(b->adhoc, &b->config, nullptr);
    }
    // Without a Domain Manager browser an ad hoc failure is the result.
    if (adhoc_err != AUD_SUCCESS)
        return adhoc_err;
    b->running = true;
    if (b->binding)
        (void)dapi_binding_set_listening(b->binding, true);
    return AUD_SUCCESS;
}

void stop_sub_browsers(db_browse_t *b, bool report_removals)
{
    if (b->adhoc)
        (void)db_adhoc_browse_stop(b->adhoc, report_removals);
    else
        db_browse_tree_clear(b->tree, report_removals);
}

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

void binding_event(dapi_binding_t *binding, dapi_binding_event_t event, void *client)
{
    auto *b = static_cast<db_browse_t *>(client);
    db_browse_domain_info_t info{};
    (void)dapi_binding_get_domain_uuid(binding, info.domain_id);
    info.permissions = dapi_binding_get_permissions(binding);
    info.access_flags = dapi_binding_get_access_flags(binding);
    (void)db_browse_domain_event(b, static_cast<int>(event), &info);
}

void binding_tunnel(dapi_binding_t *, const uint8_t *, size_t, void *)
{
    // Device lookups through the Domain Manager arrive here once the
    // Domain Manager device browser exists.
}

aud_error_t create_common(dapi_env_t *env, aud_runloop_t *loop, aud_log_t *log, uint32_t flags,
                          db_browse_t **out)
{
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
    b->handle_limit = b->dnssd_type_count + DB_ADHOC_DEFAULT_MAX_RESOLVES;
    db_browse_config_init(&b->config);
    aud_error_t err = db_browse_tree_new(b, &b->config, &b->tree);
    if (err != AUD_SUCCESS) {
        delete b;
        return err;
    }
    if (env) {
        err = dapi_binding_new(env, b, binding_event, binding_tunnel, &b->binding);
        if (err != AUD_SUCCESS) {
            db_browse_release(b);
            return err;
        }
    } else {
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

aud_error_t db_browse_create(dapi_env_t *env, uint32_t type_flags, db_browse_t **out)
{
    if (!env)
        return AUD_ERR_INVALIDPARAMETER;
    return create_common(env, dapi_env_get_runloop(env), aud_env_get_log(dapi_env_get_env(env)),
                         type_flags, out);
}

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
    dapi_binding_release(browse->binding);
    db_browse_tree_release(browse->tree);
    delete browse;
}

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
        // Only the Domain Manager browsers care about the connection.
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

const uint8_t *db_browse_domain_id(const db_browse_t *browse)
{
    return browse ? browse->domain_id : nullptr;
}
