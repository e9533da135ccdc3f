// A device set on an event loop of its own, scripted racks on loopback, and
// owners that record what their devices report.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "netaudio/platform/aud_env.h"
#include "netaudio/routing/dr_device.h"
#include "netaudio/routing/dr_devices.h"
#include "tests/netaudio/routing/fake_arcp_rack.h"

namespace routing_test {

// What one device reported.
struct Owner {
    // One entry per changed callback, in arrival order, holding the bitmask that call reported;
    // states_seen grows in step, so index i of both vectors describes the same callback.
    std::vector<uint32_t> changes;
    std::vector<int> states_seen; // state at each change callback
    struct Completion {
        dr_request_id_t request;
        aud_error_t code;
    };
    // Every completion callback appends here, so a request reported twice appears twice;
    // completed() counts those entries.
    std::vector<Completion> completions;
    // Optional hook that record_change calls after both vectors have been appended to, so inside
    // it changes.back() is the current call.
    std::function<void(dr_device_t *, uint32_t)> on_change;

    // ORs every recorded mask together; with no callbacks yet the result is 0.
    uint32_t all_changes() const
    {
        uint32_t all = 0;
        for (uint32_t c : changes)
            all |= c;
        return all;
    }
    // Counts the entries for request rather than testing presence. For example, two completions
    // for one id give 2, which lets a test detect a duplicate report.
    size_t completed(dr_request_id_t request) const
    {
        size_t n = 0;
        for (const Completion &c : completions)
            n += c.request == request;
        return n;
    }
    // Returns the code of the first completion recorded for request. When none was recorded it
    // returns -1 cast to aud_error_t, so a comparison with AUD_SUCCESS fails.
    aud_error_t code_of(dr_request_id_t request) const
    {
        for (const Completion &c : completions)
            if (c.request == request)
                return c.code;
        return static_cast<aud_error_t>(-1);
    }
};

// The device's context must already point at an Owner, because it is cast without any check.
// open_static and open_by_name set the context before they install this callback.
inline void record_change(dr_device_t *device, uint32_t changes)
{
    auto *owner = static_cast<Owner *>(dr_device_get_context(device));
    owner->changes.push_back(changes);
    // The state is read during the callback, so it reflects what the device held at the moment of
    // that change.
    owner->states_seen.push_back(dr_device_get_state(device));
    if (owner->on_change)
        owner->on_change(device, changes);
}

inline void record_completion(dr_device_t *device, dr_request_id_t request, aud_error_t code)
{
    static_cast<Owner *>(dr_device_get_context(device))->completions.push_back({request, code});
}

// Each test gets a fresh env and device set. Devices listed in opened are closed in TearDown, and
// every rack in racks is served on each pump pass.
class DeviceTest : public ::testing::Test {
protected:
    aud_env_t *env = nullptr;
    aud_runloop_t *loop = nullptr;
    dr_devices_t *set = nullptr;
    std::vector<std::string> log_lines;
    std::vector<dr_device_t *> opened;
    std::vector<arcp_test::FakeRack *> racks;

    void SetUp() override
    {
        // Both the logger and the run loop are requested, because pump needs the loop and logged()
        // needs the captured lines.
        ASSERT_EQ(aud_env_new(AUD_ENV_FLAG_LOGGER | AUD_ENV_FLAG_RUNLOOP, &env), AUD_SUCCESS);
        loop = aud_env_get_runloop(env);
        aud_log_t *log = aud_env_get_log(env);
        aud_log_set_level(log, AUD_LOG_DEBUG);
        // Stderr is silenced and the callback sink takes everything down to debug, so tests can
        // search for library messages in log_lines.
        aud_log_set_sink_level(log, AUD_LOG_SINK_STDERR, AUD_LOG_NONE);
        aud_log_set_sink_level(log, AUD_LOG_SINK_CALLBACK, AUD_LOG_DEBUG);
        aud_log_set_timestamps(log, 0);
        // The lambda captures nothing, so it converts to a plain function pointer; the fixture
        // reaches it through the user pointer.
        aud_log_set_callback(
            log, [](void *user, unsigned, const char *line) { static_cast<DeviceTest *>(user)->log_lines.push_back(line); },
            this);
        ASSERT_EQ(dr_devices_new_common(env, nullptr, &set), AUD_SUCCESS);
    }

    // Devices are closed first, then three loop passes run work queued by the closes, and only
    // then are the set and env deleted.
    void TearDown() override
    {
        for (dr_device_t *d : opened)
            if (d)
                (void)dr_device_close(d);
        opened.clear();
        run_passes(3);
        if (set) {
            EXPECT_EQ(dr_devices_delete(set), AUD_SUCCESS);
        }
        aud_env_destroy(env);
    }

    // Runs the event loop and lets the racks answer until pred holds.
    bool pump(const std::function<bool()> &pred, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        // The predicate is checked before each pass, so one that already holds returns true
        // without touching the loop.
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            // Each pass waits at most 2 ms for loop events, then lets the racks answer. Their
            // replies are handled on a later pass.
            const aud_utime_t wait{0, 2000};
            (void)aud_runloop_process_once(loop, &wait);
            for (arcp_test::FakeRack *r : racks)
                r->serve();
        }
        return true;
    }
    // Gives in-flight datagrams time to arrive and be handled.
    void settle()
    {
        // The predicate only becomes true once 60 ms have passed, so this always runs the full
        // time; the pump result carries no information and is ignored.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(60);
        (void)pump([&] { return std::chrono::steady_clock::now() > end; });
    }
    // Unlike pump, this does not serve the racks.
    void run_passes(int n)
    {
        for (int i = 0; i < n; ++i) {
            const aud_utime_t wait{0, 1000};
            (void)aud_runloop_process_once(loop, &wait);
        }
    }

    dr_device_t *open_static(Owner &owner, arcp_test::FakeRack &rack, const char *name = "Aster-01")
    {
        // A rack is registered at most once, so repeated opens against the same rack do not make
        // serve run twice per pass.
        if (std::find(racks.begin(), racks.end(), &rack) == racks.end())
            racks.push_back(&rack);
        dr_device_config_t *config = nullptr;
        EXPECT_EQ(dr_device_config_new(name, &config), AUD_SUCCESS);
        dr_device_config_set_static_address(config, 0, 0x7f000001, rack.port());
        dr_device_t *device = nullptr;
        EXPECT_EQ(dr_device_open_with_config(set, config, &device), AUD_SUCCESS);
        dr_device_config_release(config);
        if (device) {
            // The context is set before the changed callback is installed, so record_change always
            // finds an Owner.
            dr_device_set_context(device, &owner);
            dr_device_set_changed_callback(device, record_change);
            opened.push_back(device);
        }
        return device;
    }

    void close(dr_device_t *device)
    {
        EXPECT_EQ(dr_device_close(device), AUD_SUCCESS);
        // The entry is replaced with null rather than erased, so TearDown skips it and does not
        // close the device a second time.
        std::replace(opened.begin(), opened.end(), device, static_cast<dr_device_t *>(nullptr));
    }

    // Runs the capability query to its end.
    bool query(dr_device_t *device, aud_error_t expected = AUD_SUCCESS)
    {
        Owner *owner = static_cast<Owner *>(dr_device_get_context(device));
        dr_request_id_t req = nullptr;
        // This returns false in three cases: the request is not accepted, no completion arrives
        // within pump's limit, or it completes with a code other than expected.
        if (dr_device_query_capabilities(device, record_completion, &req) != AUD_SUCCESS)
            return false;
        if (!pump([&] { return owner->completed(req) > 0; }))
            return false;
        return owner->code_of(req) == expected;
    }

    // Updates component index once; true when it completed with expected (or
    // had nothing to ask).
    bool update(dr_device_t *device, unsigned index, aud_error_t expected = AUD_SUCCESS)
    {
        Owner *owner = static_cast<Owner *>(dr_device_get_context(device));
        dr_request_id_t req = nullptr;
        if (dr_device_update_component(device, record_completion, &req, index) != AUD_SUCCESS)
            return false;
        // A null id means no request was sent. That counts as success only when success was
        // expected.
        if (!req)
            return expected == AUD_SUCCESS;
        if (!pump([&] { return owner->completed(req) > 0; }))
            return false;
        return owner->code_of(req) == expected;
    }

    // ACTIVE with every component refreshed.
    bool activate(dr_device_t *device)
    {
        // A device counts as active only if the query succeeds, the state is ACTIVE, and every
        // stale component then updates with success.
        if (!query(device) || dr_device_get_state(device) != DR_DEVICE_STATE_ACTIVE)
            return false;
        for (unsigned i = 0; i < DR_DEVICE_COMPONENT_COUNT; ++i)
            if (dr_device_is_component_stale(device, i) && !update(device, i))
                return false;
        return true;
    }

    bool logged(const std::string &text) const
    {
        for (const std::string &l : log_lines)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }

    static std::string error_text(dr_device_t *device)
    {
        const char *t = dr_device_get_error_text(device);
        // A null error text becomes an empty string, so it can be compared directly.
        return t ? t : "";
    }
};

} // namespace routing_test
