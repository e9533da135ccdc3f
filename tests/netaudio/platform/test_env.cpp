// Owned and process-wide shared environments.
#include <gtest/gtest.h>

#include "netaudio/platform/aud_env.h"

namespace {

// Release callback for user data: it counts its calls through the int that the user data points
// to.
void count_release(void *data)
{
    ++*static_cast<int *>(data);
}

// Each flag adds just the part it names. An unknown bit such as 0x100 or a null output pointer is
// refused. The getters, destroy and release all accept a null env.
TEST(AudEnvTest, OwnedEnvironmentHasWhatItsFlagsAsk)
{
    struct Case {
        uint32_t flags;
        bool log, loop;
    } cases[] = {
        {0, false, false},
        {AUD_ENV_FLAG_LOGGER, true, false},
        {AUD_ENV_FLAG_RUNLOOP, false, true},
        {AUD_ENV_FLAG_LOGGER | AUD_ENV_FLAG_RUNLOOP, true, true},
    };
    for (const auto &c : cases) {
        aud_env_t *env = nullptr;
        ASSERT_EQ(aud_env_new(c.flags, &env), AUD_SUCCESS);
        EXPECT_EQ(aud_env_get_log(env) != nullptr, c.log);
        EXPECT_EQ(aud_env_get_runloop(env) != nullptr, c.loop);
        // Creating an owned environment also marks the process as initialised.
        EXPECT_TRUE(aud_env_process_initialised());
        aud_env_destroy(env);
    }
    aud_env_t *env = nullptr;
    EXPECT_EQ(aud_env_new(0x100, &env), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(aud_env_new(0, nullptr), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(aud_env_get_log(nullptr), nullptr);
    aud_env_destroy(nullptr);
    aud_env_release(nullptr);
}

// aud_env_release on an environment from aud_env_new only prints an error to stderr and leaves it
// working. Only aud_env_destroy ends it, and that calls the user-data release exactly once.
TEST(AudEnvTest, ReleaseRefusesAnOwnedEnvironment)
{
    aud_env_t *env = nullptr;
    ASSERT_EQ(aud_env_new(AUD_ENV_FLAG_RUNLOOP, &env), AUD_SUCCESS);
    int released = 0;
    ASSERT_EQ(aud_env_set_user_data(env, &released, count_release), AUD_SUCCESS);
    testing::internal::CaptureStderr();
    aud_env_release(env);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: This env cannot be cleaned up using aud_env_release!\n");
    // Still alive: the loop runs and the user data is untouched.
    const aud_utime_t no_wait{0, 0};
    EXPECT_EQ(aud_runloop_process_once(aud_env_get_runloop(env), &no_wait), AUD_SUCCESS);
    EXPECT_EQ(aud_env_get_user_data(env), &released);
    EXPECT_EQ(released, 0);
    aud_env_destroy(env);
    EXPECT_EQ(released, 1);
}

TEST(AudEnvTest, SharedEnvironmentIsReferenceCounted)
{
    // Requires that no earlier test still holds the shared environment.
    ASSERT_FALSE(aud_env_process_initialised());
    aud_env_t *a = nullptr, *b = nullptr;
    ASSERT_EQ(aud_env_acquire_shared(&a), AUD_SUCCESS);
    ASSERT_EQ(aud_env_acquire_shared(&b), AUD_SUCCESS);
    // Both acquires return the same object. The release callback runs, and the process stops being
    // initialised, only at the second release.
    EXPECT_EQ(a, b);
    EXPECT_NE(aud_env_get_log(a), nullptr);
    EXPECT_NE(aud_env_get_runloop(a), nullptr);
    EXPECT_TRUE(aud_env_process_initialised());
    int released = 0;
    aud_env_set_user_data(a, &released, count_release);
    aud_env_release(a);
    EXPECT_TRUE(aud_env_process_initialised());
    EXPECT_EQ(released, 0);
    aud_env_release(b);
    EXPECT_FALSE(aud_env_process_initialised());
    EXPECT_EQ(released, 1);
}

} // namespace
