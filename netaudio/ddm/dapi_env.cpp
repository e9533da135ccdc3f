/*
 * Keeps the registry of bindings that clients hold on one shared environment, and passes domain
 * changes, connection changes and incoming tunnel messages on to them through their callbacks.
 * Domain values come from the source callbacks set with dapi_env_set_domain_source, or from ad hoc
 * values when no source answers. Each binding gets a 16-bit id from 2 to 0xfffe, which tunnel
 * messages are addressed by. Each report loop raises the reporting count, so a binding released
 * inside a callback is only marked and is freed by sweep_released after the outermost report; this
 * keeps the pointers the loops hold valid.
 */
#include "netaudio/ddm/dapi_env.h"

#include "netaudio/ddm/dapi_tunnel.h"

#include <algorithm>
#include <bitset>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

struct dapi_binding_t {
    dapi_env_t *env;
    void *client;
    dapi_binding_event_fn event_fn;
    dapi_tunnel_message_fn tunnel_fn;
    uint16_t id;
    dapi_domain_info_t info;
    int connection;
    // True only between the DOMAIN_CHANGING and DOMAIN_CHANGED reports of a uuid change.
    bool changing = false;
    bool listening = false;
    bool released = false; // released during a report, freed after it
};

struct dapi_env_t {
    aud_env_t *env = nullptr;
    aud_select_waiter_t *waiter = nullptr;
    std::vector<dapi_binding_t *> bindings;
    // One bit per 16-bit id. The bit is cleared at release, so an id can be issued again while its
    // old binding still waits in the list to be swept.
    std::bitset<0x10000> ids_in_use;
    uint16_t next_id = 2;
    dapi_domain_info_fn info_fn = nullptr;
    dapi_connection_fn connection_fn = nullptr;
    void *source_user = nullptr;
    // Depth of nested report loops; bindings are freed only when it is zero.
    int reporting = 0;
    dapi_tunnel_send_fn tunnel_send = nullptr;
    void *tunnel_user = nullptr;
    // A single buffer for every outgoing tunnel message, so its contents last only until the next
    // dapi_binding_send_tunnel.
    uint8_t tunnel_buffer[DAPI_TUNNEL_BUFFER_SIZE] = {};
};

namespace {

constexpr uint16_t kFirstBindingId = 2;
constexpr uint16_t kLastBindingId = 0xfffe;

void adhoc_info(dapi_domain_info_t *info)
{
    memset(info->uuid, 0xff, sizeof(info->uuid));
    info->permissions = DAPI_ADHOC_PERMISSIONS;
    info->access_flags = DAPI_ADHOC_ACCESS_FLAGS;
}

void read_info(const dapi_env_t *env, dapi_domain_info_t *info)
{
    // A source that is missing or returns an error gives the ad hoc values instead.
    if (env->info_fn && env->info_fn(env->source_user, info) == AUD_SUCCESS)
        return;
    adhoc_info(info);
}

int read_connection(const dapi_env_t *env)
{
    return env->connection_fn ? env->connection_fn(env->source_user) : DAPI_CONNECTION_DISCONNECTED;
}

// Frees bindings released while events were being reported.
void sweep_released(dapi_env_t *env)
{
    if (env->reporting)
        return;
    auto &list = env->bindings;
    // Compacts the list in place, keeping the order of the remaining bindings.
    size_t kept = 0;
    for (dapi_binding_t *b : list) {
        if (b->released)
            delete b;
        else
            list[kept++] = b;
    }
    list.resize(kept);
}

void report(dapi_binding_t *b, dapi_binding_event_t event)
{
    // A binding released by an earlier callback in the same loop gets no further events.
    if (b->event_fn && !b->released)
        b->event_fn(b, event, b->client);
}

} // namespace

uint32_t dapi_domain_access_flags(uint32_t record_flags)
{
    // Keeps the low four bits: bits 0 and 1 map to 0 to 3, then bits 2 and 3 are added. 0x1E gives
    // 2 + 0xC = 0xE; 0x13 gives 3.
    uint32_t value = record_flags & 1;
    if (record_flags & 2)
        value = (record_flags & 1) ? 3 : 2;
    return value + (record_flags & 0xC);
}

aud_error_t dapi_env_new(dapi_env_t **out)
{
    if (!out)
        return AUD_ERR_INVALIDPARAMETER;
    *out = nullptr;
    auto *env = new (std::nothrow) dapi_env_t;
    if (!env)
        return AUD_ERR_NOMEMORY;
    aud_error_t rc = aud_env_new(AUD_ENV_FLAG_LOGGER | AUD_ENV_FLAG_RUNLOOP, &env->env);
    if (rc == AUD_SUCCESS)
        rc = aud_select_waiter_new(aud_env_get_runloop(env->env), &env->waiter);
    // A half-built env is torn down through the normal release path.
    if (rc != AUD_SUCCESS) {
        dapi_env_release(env);
        return rc;
    }
    *out = env;
    return AUD_SUCCESS;
}

void dapi_env_release(dapi_env_t *env)
{
    if (!env)
        return;
    // Released bindings are freed now. Live ones stay with their clients but lose their env, so
    // dapi_binding_set_listening then returns INVALIDSTATE and dapi_binding_release frees the
    // binding directly.
    for (dapi_binding_t *b : env->bindings) {
        if (b->released) {
            delete b;
        } else {
            b->env = nullptr;
            b->listening = false;
        }
    }
    aud_select_waiter_release(env->waiter);
    aud_env_destroy(env->env);
    delete env;
}

aud_env_t *dapi_env_get_env(const dapi_env_t *env)
{
    return env ? env->env : nullptr;
}

aud_runloop_t *dapi_env_get_runloop(const dapi_env_t *env)
{
    return env ? aud_env_get_runloop(env->env) : nullptr;
}

aud_select_waiter_t *dapi_env_get_select_waiter(const dapi_env_t *env)
{
    return env ? env->waiter : nullptr;
}

bool dapi_env_has_tunnel(const dapi_env_t *env)
{
    return env && env->tunnel_send;
}

aud_error_t dapi_env_set_tunnel_sender(dapi_env_t *env, dapi_tunnel_send_fn fn, void *user)
{
    if (!env)
        return AUD_ERR_INVALIDPARAMETER;
    env->tunnel_send = fn;
    env->tunnel_user = user;
    return AUD_SUCCESS;
}

aud_error_t dapi_env_tunnel_received(dapi_env_t *env, const uint8_t *msg, size_t len)
{
    if (!env || (!msg && len))
        return AUD_ERR_INVALIDPARAMETER;
    dapi_tunnel_message_t parsed;
    if (dapi_tunnel_parse_message(msg, len, &parsed) != AUD_SUCCESS)
        return AUD_ERR_INVALIDDATA;
    const uint16_t id = parsed.destination.binding_id;
    // 0 and 0xffff are never issued as binding ids, so they can match no binding.
    if (id == 0 || id == 0xffff)
        return AUD_ERR_INVALIDDATA;
    dapi_binding_t *target = nullptr;
    for (dapi_binding_t *b : env->bindings)
        if (!b->released && b->id == id)
            target = b;
    if (!target)
        return AUD_ERR_NOTFOUND;
    // Check every chunk before handing any over, so a malformed tail does
    // not leave the receiver with half a message.
    const uint8_t *data = parsed.chunks;
    size_t left = parsed.chunks_len;
    dapi_tunnel_chunk_t chunk;
    while (left)
        if (dapi_tunnel_next_chunk(&data, &left, &chunk) != AUD_SUCCESS)
            return AUD_ERR_INVALIDDATA;
    // Raised so that a callback releasing the target only marks it; the loop then stops at the
    // released flag and never touches freed memory.
    ++env->reporting;
    data = parsed.chunks;
    left = parsed.chunks_len;
    while (left && !target->released && dapi_tunnel_next_chunk(&data, &left, &chunk) == AUD_SUCCESS)
        if (target->tunnel_fn)
            target->tunnel_fn(target, chunk.chunk, chunk.chunk_len, target->client);
    --env->reporting;
    sweep_released(env);
    return AUD_SUCCESS;
}

aud_error_t dapi_env_set_domain_source(dapi_env_t *env, dapi_domain_info_fn info,
                                       dapi_connection_fn connection, void *user)
{
    if (!env)
        return AUD_ERR_INVALIDPARAMETER;
    env->info_fn = info;
    env->connection_fn = connection;
    env->source_user = user;
    return AUD_SUCCESS;
}

aud_error_t dapi_env_get_domain_info(const dapi_env_t *env, dapi_domain_info_t *info)
{
    if (!env || !info)
        return AUD_ERR_INVALIDPARAMETER;
    read_info(env, info);
    return AUD_SUCCESS;
}

int dapi_env_get_connection(const dapi_env_t *env)
{
    return env ? read_connection(env) : DAPI_CONNECTION_DISCONNECTED;
}

aud_error_t dapi_env_domain_changed(dapi_env_t *env)
{
    if (!env)
        return AUD_ERR_INVALIDPARAMETER;
    dapi_domain_info_t info;
    read_info(env, &info);
    ++env->reporting;
    // Bindings registered during the report already hold the new values.
    const size_t count = env->bindings.size();
    // Indexing rather than iterators, because a callback that creates a binding may grow and
    // reallocate the vector.
    for (size_t i = 0; i < count; ++i) {
        dapi_binding_t *b = env->bindings[i];
        // Bindings that are not listening keep stale info here; dapi_binding_set_listening rereads
        // it when they start to listen.
        if (b->released || !b->listening)
            continue;
        // A new uuid is reported as CHANGING, then CHANGED. The info is swapped between the two,
        // so CHANGING callbacks still read the old values through the getters and CHANGED
        // callbacks read the new ones.
        if (memcmp(b->info.uuid, info.uuid, sizeof(info.uuid)) != 0) {
            b->changing = true;
            report(b, DAPI_BINDING_EVENT_DOMAIN_CHANGING);
            b->info = info;
            b->changing = false;
            report(b, DAPI_BINDING_EVENT_DOMAIN_CHANGED);
            continue;
        }
        // With the same uuid, permissions and access flags are compared separately, and both
        // events fire when both changed.
        const bool permissions = b->info.permissions != info.permissions;
        const bool access = b->info.access_flags != info.access_flags;
        b->info = info;
        if (permissions)
            report(b, DAPI_BINDING_EVENT_PERMISSIONS_CHANGED);
        if (access)
            report(b, DAPI_BINDING_EVENT_ACCESS_FLAGS_CHANGED);
    }
    --env->reporting;
    sweep_released(env);
    return AUD_SUCCESS;
}

aud_error_t dapi_env_connection_changed(dapi_env_t *env)
{
    if (!env)
        return AUD_ERR_INVALIDPARAMETER;
    const int connection = read_connection(env);
    ++env->reporting;
    const size_t count = env->bindings.size();
    for (size_t i = 0; i < count; ++i) {
        dapi_binding_t *b = env->bindings[i];
        // The stored connection is updated even for bindings that are not listening; only
        // listening ones get the event.
        if (b->released || b->connection == connection)
            continue;
        b->connection = connection;
        if (b->listening)
            report(b, DAPI_BINDING_EVENT_DDM_CONNECTION_CHANGED);
    }
    --env->reporting;
    sweep_released(env);
    return AUD_SUCCESS;
}

aud_error_t dapi_binding_new(dapi_env_t *env, void *client, dapi_binding_event_fn event_fn,
                             dapi_tunnel_message_fn tunnel_fn, dapi_binding_t **out)
{
    if (!out)
        return AUD_ERR_INVALIDPARAMETER;
    *out = nullptr;
    if (!env)
        return AUD_ERR_INVALIDPARAMETER;
    uint16_t id = 0;
    // At most 65533 tries, one for each id from 2 to 0xfffe, wrapping from 0xfffe back to 2; if
    // every id is taken, the result is NOTFOUND. next_id moves past each candidate, so ids are
    // handed out round-robin.
    for (uint32_t tries = 0; tries <= kLastBindingId - kFirstBindingId; ++tries) {
        const uint16_t candidate = env->next_id;
        env->next_id = candidate >= kLastBindingId ? kFirstBindingId : static_cast<uint16_t>(candidate + 1);
        if (!env->ids_in_use.test(candidate)) {
            id = candidate;
            break;
        }
    }
    if (id == 0)
        return AUD_ERR_NOTFOUND;
    // The connection is given 0 here and set from the source just below.
    auto *b = new (std::nothrow) dapi_binding_t{env, client, event_fn, tunnel_fn, id, {}, 0};
    if (!b)
        return AUD_ERR_NOMEMORY;
    read_info(env, &b->info);
    b->connection = read_connection(env);
    try {
        // The id bit is set only once the binding is in the list, so a failed push_back leaves the
        // id free.
        env->bindings.push_back(b);
    } catch (const std::bad_alloc &) {
        delete b;
        return AUD_ERR_NOMEMORY;
    }
    env->ids_in_use.set(id);
    *out = b;
    return AUD_SUCCESS;
}

void dapi_binding_release(dapi_binding_t *binding)
{
    if (!binding || binding->released)
        return;
    // After dapi_env_release the binding has no env and is deleted at once. Otherwise it is marked
    // and its id freed, and sweep_released deletes it now, or after the report that is running.
    dapi_env_t *env = binding->env;
    if (!env) {
        delete binding;
        return;
    }
    binding->released = true;
    binding->listening = false;
    env->ids_in_use.reset(binding->id);
    sweep_released(env);
}

aud_error_t dapi_binding_set_listening(dapi_binding_t *binding, bool listening)
{
    if (!binding || binding->released)
        return AUD_ERR_INVALIDPARAMETER;
    if (!binding->env)
        return AUD_ERR_INVALIDSTATE;
    // Only the change from off to on rereads the values, so setting true again keeps what the
    // binding already holds.
    if (listening && !binding->listening) {
        // Changes made before the client listened were not reported to it.
        read_info(binding->env, &binding->info);
        binding->connection = read_connection(binding->env);
    }
    binding->listening = listening;
    return AUD_SUCCESS;
}

uint16_t dapi_binding_get_id(const dapi_binding_t *binding)
{
    return binding ? binding->id : 0;
}

aud_error_t dapi_binding_get_domain_uuid(const dapi_binding_t *binding,
                                         uint8_t uuid[DAPI_DOMAIN_UUID_SIZE])
{
    if (!binding || !uuid)
        return AUD_ERR_INVALIDPARAMETER;
    memcpy(uuid, binding->info.uuid, DAPI_DOMAIN_UUID_SIZE);
    return AUD_SUCCESS;
}

uint32_t dapi_binding_get_permissions(const dapi_binding_t *binding)
{
    return binding ? binding->info.permissions : 0;
}

uint32_t dapi_binding_get_access_flags(const dapi_binding_t *binding)
{
    return binding ? binding->info.access_flags : 0;
}

int dapi_binding_get_connection(const dapi_binding_t *binding)
{
    return binding ? binding->connection : DAPI_CONNECTION_DISCONNECTED;
}

int dapi_binding_get_access_mode(const dapi_binding_t *binding)
{
    return binding ? DAPI_ACCESS_MODE : 3;
}

bool dapi_binding_is_changing(const dapi_binding_t *binding)
{
    return binding && binding->changing;
}

aud_error_t dapi_binding_send_tunnel(dapi_binding_t *binding, uint8_t msg_class,
                                     const uint8_t *destination, const uint8_t *chunk, size_t len)
{
    if (!binding || binding->released || !chunk || len == 0)
        return AUD_ERR_INVALIDPARAMETER;
    dapi_env_t *env = binding->env;
    if (!env || !env->tunnel_send)
        return AUD_ERR_INVALIDSTATE;
    size_t total = 0;
    // The binding's id goes into the message as its source. An error from the builder is passed
    // back unchanged, and the sender's return is the result.
    const aud_error_t rc = dapi_tunnel_build_message(env->tunnel_buffer, sizeof env->tunnel_buffer, msg_class,
                                                     destination, binding->id, chunk, len, &total);
    if (rc != AUD_SUCCESS)
        return rc;
    return env->tunnel_send(env->tunnel_user, env->tunnel_buffer, total);
}
