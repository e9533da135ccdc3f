// The environment that network clients are created on: a logger and an event
// loop, either owned by its creator or the process-wide shared one.
#pragma once

#include <cstdint>

#include "netaudio/platform/aud_error.h"
#include "netaudio/platform/aud_log.h"
#include "netaudio/platform/aud_runloop.h"

struct aud_env_t;

enum : uint32_t {
    AUD_ENV_FLAG_LOGGER = 1u << 0,  // the environment has a logger of its own
    AUD_ENV_FLAG_RUNLOOP = 1u << 1, // the environment has an event loop of its own
};

using aud_env_user_release_fn = void (*)(void *data);

// An owned environment; its owner frees it with aud_env_destroy.
aud_error_t aud_env_new(uint32_t flags, aud_env_t **out);
void aud_env_destroy(aud_env_t *env);

// A reference to the process-wide shared environment (logger and event
// loop); the first reference initialises the process, the last
// aud_env_release undoes it. aud_env_release on an owned environment only
// prints an error.
aud_error_t aud_env_acquire_shared(aud_env_t **out);
void aud_env_release(aud_env_t *env);

// The logger or event loop; null when the environment has none.
aud_log_t *aud_env_get_log(const aud_env_t *env);
aud_runloop_t *aud_env_get_runloop(const aud_env_t *env);

// Caller data; the previous data's release function runs when it is replaced
// and when the environment goes.
aud_error_t aud_env_set_user_data(aud_env_t *env, void *data, aud_env_user_release_fn release);
void *aud_env_get_user_data(const aud_env_t *env);

// True while the process initialisation is in effect (for tests).
bool aud_env_process_initialised();
