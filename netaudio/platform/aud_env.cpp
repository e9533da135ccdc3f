/*
 * Creates environments that bundle an optional logger, an optional run loop and one user-data slot
 * with a release callback. Owned environments are made by aud_env_new and freed by
 * aud_env_destroy. One process-wide shared environment, with logger and run loop, is
 * reference-counted through aud_env_acquire_shared and aud_env_release. Each owned environment,
 * and the shared one while it exists, holds a count on process set-up (random seed and syslog),
 * and the log is closed when the last one goes. The counters and the shared pointer are guarded by
 * g_mutex.
 */
#include "netaudio/platform/aud_env.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <syslog.h>

#include "netaudio/platform/aud_time.h"

struct aud_env_t {
    // False only for the shared environment. That sends aud_env_destroy to aud_env_release and
    // makes aud_env_release refuse owned environments.
    bool owned = true;
    aud_log_t *log = nullptr;
    aud_runloop_t *loop = nullptr;
    void *user_data = nullptr;
    aud_env_user_release_fn user_release = nullptr;
};

namespace {

std::mutex g_mutex;
// Owned environments alive plus one while the shared environment exists.
int g_process_refs = 0;
aud_env_t *g_shared = nullptr;
// Acquires of the shared environment not yet matched by a release.
int g_shared_refs = 0;

// The process set-up that every environment needs: the random generator
// started from the clock and the event-log source used by the debugger
// sink's syslog target. Sockets need no library start here.
void process_init_locked()
{
    // Only the first reference seeds rand and opens the log.
    if (g_process_refs++ > 0)
        return;
    aud_utime_t now;
    aud_utime_get_wall(&now);
    srand(static_cast<unsigned>(now.secs) ^ static_cast<unsigned>(now.usecs));
    openlog("NetAudio", LOG_PID, LOG_USER);
}

void process_shutdown_locked()
{
    // An unmatched shutdown at zero is ignored rather than driving the count negative.
    if (g_process_refs == 0 || --g_process_refs > 0)
        return;
    closelog();
}

void free_env(aud_env_t *env)
{
    // The user data is released first, then the run loop, which was created with env->log, before
    // the log.
    if (env->user_release)
        env->user_release(env->user_data);
    aud_runloop_release(env->loop);
    aud_log_release(env->log);
    delete env;
}

aud_error_t make_env(uint32_t flags, bool owned, aud_env_t **out)
{
    auto *env = new (std::nothrow) aud_env_t;
    if (!env)
        return AUD_ERR_NOMEMORY;
    env->owned = owned;
    aud_error_t rc = AUD_SUCCESS;
    if (flags & AUD_ENV_FLAG_LOGGER)
        rc = aud_log_new(&env->log);
    if (rc == AUD_SUCCESS && (flags & AUD_ENV_FLAG_RUNLOOP))
        rc = aud_runloop_new(env->log, &env->loop);
    // After a partial failure this releases whatever was made; user_release is still null here.
    if (rc != AUD_SUCCESS) {
        free_env(env);
        return rc;
    }
    *out = env;
    return AUD_SUCCESS;
}

} // namespace

aud_error_t aud_env_new(uint32_t flags, aud_env_t **out)
{
    if (!out || (flags & ~(AUD_ENV_FLAG_LOGGER | AUD_ENV_FLAG_RUNLOOP)))
        return AUD_ERR_INVALIDPARAMETER;
    *out = nullptr;
    std::lock_guard lock(g_mutex);
    process_init_locked();
    const aud_error_t rc = make_env(flags, true, out);
    // Gives back the reference taken above, so a failed create leaves the count as it was.
    if (rc != AUD_SUCCESS)
        process_shutdown_locked();
    return rc;
}

void aud_env_destroy(aud_env_t *env)
{
    if (!env)
        return;
    // A shared environment passed here counts as one release.
    if (!env->owned) {
        aud_env_release(env);
        return;
    }
    free_env(env);
    std::lock_guard lock(g_mutex);
    process_shutdown_locked();
}

aud_error_t aud_env_acquire_shared(aud_env_t **out)
{
    if (!out)
        return AUD_ERR_INVALIDPARAMETER;
    *out = nullptr;
    std::lock_guard lock(g_mutex);
    if (!g_shared) {
        process_init_locked();
        const aud_error_t rc = make_env(AUD_ENV_FLAG_LOGGER | AUD_ENV_FLAG_RUNLOOP, false, &g_shared);
        if (rc != AUD_SUCCESS) {
            process_shutdown_locked();
            return rc;
        }
    }
    ++g_shared_refs;
    *out = g_shared;
    return AUD_SUCCESS;
}

void aud_env_release(aud_env_t *env)
{
    if (!env)
        return;
    if (env->owned) {
        fprintf(stderr, "Error: This env cannot be cleaned up using aud_env_release!\n");
        return;
    }
    std::lock_guard lock(g_mutex);
    // An environment other than the current shared one, or a release after the count reached zero,
    // is ignored.
    if (env != g_shared || g_shared_refs == 0)
        return;
    if (--g_shared_refs > 0)
        return;
    // g_shared is cleared first, so the next acquire builds a fresh environment.
    g_shared = nullptr;
    free_env(env);
    process_shutdown_locked();
}

aud_log_t *aud_env_get_log(const aud_env_t *env)
{
    return env ? env->log : nullptr;
}

aud_runloop_t *aud_env_get_runloop(const aud_env_t *env)
{
    return env ? env->loop : nullptr;
}

aud_error_t aud_env_set_user_data(aud_env_t *env, void *data, aud_env_user_release_fn release)
{
    if (!env)
        return AUD_ERR_INVALIDPARAMETER;
    // Setting the same pointer again does not release it. A different pointer releases the old
    // data through the old callback. The new callback replaces the old one in both cases.
    if (env->user_release && env->user_data != data)
        env->user_release(env->user_data);
    env->user_data = data;
    env->user_release = release;
    return AUD_SUCCESS;
}

void *aud_env_get_user_data(const aud_env_t *env)
{
    return env ? env->user_data : nullptr;
}

bool aud_env_process_initialised()
{
    std::lock_guard lock(g_mutex);
    return g_process_refs > 0;
}
