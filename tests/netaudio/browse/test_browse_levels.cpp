// The level of the browse's complaint when its ad hoc browser cannot be
// built: a warning. The failure is made by refusing one allocation; this
// program replaces the non-throwing operator new for that.
#include "netaudio/browse/db_browse.h"
#include "netaudio/platform/aud_env.h"
#include "netaudio/platform/aud_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace {

// The allocation to refuse, counted from 1 after arming; 0 refuses none.
std::atomic<int> g_refuse_at{0};
std::atomic<int> g_seen{0};

}  // namespace

void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    if (g_refuse_at.load() && g_seen.fetch_add(1) + 1 == g_refuse_at.load())
        return nullptr;
    return std::malloc(size ? size : 1);
}

void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept { return operator new(size, tag); }

namespace {

struct Line {
    unsigned level;
    std::string text;
};

void capture(void *user, unsigned level, const char *line)
{
    static_cast<std::vector<Line> *>(user)->push_back({level, line});
}

TEST(BrowseLevels, AdhocBrowserThatCannotBeBuiltIsAWarning)
{
    aud_env_t *env = nullptr;
    ASSERT_EQ(aud_env_new(AUD_ENV_FLAG_LOGGER | AUD_ENV_FLAG_RUNLOOP, &env), AUD_SUCCESS);
    aud_log_t *log = aud_env_get_log(env);
    std::vector<Line> lines;
    aud_log_set_level(log, AUD_LOG_VERBOSE);
    aud_log_set_sink_level(log, AUD_LOG_SINK_STDERR, AUD_LOG_NONE);
    aud_log_set_sink_level(log, AUD_LOG_SINK_CALLBACK, AUD_LOG_VERBOSE);
    aud_log_set_timestamps(log, 0);
    aud_log_set_callback(log, capture, &lines);
    // Refuse the first, second, ... allocation until it is the one that
    // builds the ad hoc browser.
    const Line *found = nullptr;
    for (int k = 1; k <= 64 && !found; ++k) {
        lines.clear();
        db_browse_t *browse = nullptr;
        g_seen = 0;
        g_refuse_at = k;
        const aud_error_t e = db_browse_create_with_loop(aud_env_get_runloop(env), log, 0x04, &browse);
        g_refuse_at = 0;
        if (e == AUD_SUCCESS)
            db_browse_release(browse);
        for (const Line &l : lines)
            if (l.text.find("Error constructing Adhoc browsing : ") != std::string::npos)
                found = &l;
        if (found) {
            EXPECT_EQ(found->level, AUD_LOG_WARNING) << found->text;
            EXPECT_EQ(found->text, "db_browse_configure_domain: Error constructing Adhoc browsing : 6\n");
        }
    }
    EXPECT_NE(found, nullptr) << "no refused allocation reached the ad hoc browser";
    aud_env_destroy(env);
}

}  // namespace
