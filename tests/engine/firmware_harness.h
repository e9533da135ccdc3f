// What the firmware update tests and the benchmark share: the simulated local
// ConMon server with its racks on a thread of their own, and a record of the
// engine's firmware reports.
#pragma once

#include "engine/updatelib.h"
#include "sim/racks/rack_thread.h"
#include "sim/racks/sample_firmware.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace fwtest {

using Clock = std::chrono::steady_clock;

// The simulated racks; everything that touches them runs on their thread.
class SimRacks {
public:
    bool start() { return m_sim.start(); }
    void stop() { m_sim.stop(); }
    // Runs job on the simulator's thread and waits for it.
    void run(const osim::RackThread::Job &job) { m_sim.run(job); }
    aud_error_t add(const std::vector<osim::RackSpec> &specs)
    {
        aud_error_t e = AUD_SUCCESS;
        run([&](osim::RackNetwork &racks, osim_conmon_t *) {
            e = racks.add_racks(specs);
            // The rack's log lines are of no interest here.
            for (const osim::RackSpec &spec : specs)
                osim_rack_set_log(racks.rack(spec.rack.name), [](void *, const char *) {}, nullptr);
        });
        return e;
    }
    aud_error_t set_faults(const std::string &rack, const osim_rack_update_faults_t &faults)
    {
        aud_error_t e = AUD_SUCCESS;
        run([&](osim::RackNetwork &racks, osim_conmon_t *) {
            e = osim_rack_set_update_faults(racks.rack(rack), &faults);
        });
        return e;
    }
    osim_rack_update_report_t report(const std::string &rack)
    {
        osim_rack_update_report_t r{};
        run([&](osim::RackNetwork &racks, osim_conmon_t *) { osim_rack_update_report(racks.rack(rack), &r); });
        return r;
    }
    uint32_t commands(const std::string &rack, uint8_t command)
    {
        uint32_t n = 0;
        run([&](osim::RackNetwork &racks, osim_conmon_t *) { n = osim_rack_commands(racks.rack(rack), command); });
        return n;
    }
    // The image the rack assembled for CMD_FW_MAIN (6) or CMD_FW_FPGA (7).
    std::vector<uint8_t> image(const std::string &rack, uint8_t command)
    {
        std::vector<uint8_t> out;
        run([&](osim::RackNetwork &racks, osim_conmon_t *) {
            const uint8_t *data = nullptr;
            size_t size = 0;
            if (osim_rack_update_image(racks.rack(rack), command, &data, &size))
                out.assign(data, data + size);
        });
        return out;
    }
    uint16_t port() const { return m_sim.port(); }

private:
    osim::RackThread m_sim;
};

// One report of the engine, in the order the engine made them.
struct Event {
    Clock::time_point at;
    std::string kind;  // "started", "progress", "ended", "version", "removed"
    std::string device;
    int value = 0;     // percent; for "version" major * 10000 + minor * 100 + box
    bool success = false;
    std::string text;  // the failure text of "ended" (null: "")
};

class Recorder {
public:
    static Recorder &get()
    {
        static Recorder r;
        return r;
    }
    // Registers the engine callbacks; progress_hook (optional) runs on the
    // engine thread inside the progress report. Without wake_on_progress a
    // waiter is not woken for each progress report (a benchmark's waiter
    // would take the processor from the engine).
    void attach(std::function<void(const char *device, int percent)> progress_hook = {},
                bool wake_on_progress = true)
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_events.clear();
            m_progress_hook = std::move(progress_hook);
            m_wake_on_progress = wake_on_progress;
        }
        updateLibSetFirmwareUpdateStartedCallback([](const char *d) { get().add("started", d); });
        updateLibSetFirmwareUpdateProgressCallback([](const char *d, int percent) {
            get().run_hook(d, percent);
            get().add("progress", d, percent);
        });
        updateLibSetFirmwareUpdateEndedCallback([](const char *d, bool ok, const char *text) {
            get().add("ended", d, 0, ok, text ? text : "");
        });
        updateLibSetFirmwareVersionCallback([](const char *d, uint8_t major, uint8_t minor, uint8_t box) {
            get().add("version", d, major * 10000 + minor * 100 + box);
        });
        updateLibSetDeviceRemovedCallback([](const char *d) { get().add("removed", d); });
    }
    void detach()
    {
        updateLibSetFirmwareUpdateStartedCallback(nullptr);
        updateLibSetFirmwareUpdateProgressCallback(nullptr);
        updateLibSetFirmwareUpdateEndedCallback(nullptr);
        updateLibSetFirmwareVersionCallback(nullptr);
        updateLibSetDeviceRemovedCallback(nullptr);
        std::lock_guard<std::mutex> guard(m_lock);
        m_progress_hook = nullptr;
    }
    void add(const char *kind, const char *device, int value = 0, bool success = false, const char *text = "")
    {
        Event e;
        e.at = Clock::now();
        e.kind = kind;
        e.device = device ? device : "";
        e.value = value;
        e.success = success;
        e.text = text;
        std::lock_guard<std::mutex> guard(m_lock);
        const bool wake = m_wake_on_progress || e.kind != "progress";
        m_events.push_back(std::move(e));
        if (wake)
            m_cv.notify_all();
    }
    std::vector<Event> events()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_events;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_events.size();
    }
    // Waits (bounded) for an event from position `from` on that matches.
    bool wait(const std::function<bool(const Event &)> &match, std::chrono::milliseconds limit,
              size_t from = 0, Event *found = nullptr)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        return m_cv.wait_for(guard, limit, [&] {
            for (size_t i = from; i < m_events.size(); ++i)
                if (match(m_events[i])) {
                    if (found)
                        *found = m_events[i];
                    return true;
                }
            return false;
        });
    }
    bool wait_kind(const std::string &kind, const std::string &device, std::chrono::milliseconds limit,
                   size_t from = 0, Event *found = nullptr)
    {
        return wait([&](const Event &e) { return e.kind == kind && e.device == device; }, limit, from, found);
    }

private:
    void run_hook(const char *device, int percent)
    {
        std::function<void(const char *, int)> hook;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            hook = m_progress_hook;
        }
        if (hook)
            hook(device, percent);
    }
    std::mutex m_lock;
    std::condition_variable m_cv;
    std::vector<Event> m_events;
    std::function<void(const char *, int)> m_progress_hook;
    bool m_wake_on_progress = true;
};

// A folder of its own under the temporary folder, removed with its contents.
class TempFolder {
public:
    TempFolder()
    {
        char name[] = "/tmp/kou-firmware-XXXXXX";
        if (mkdtemp(name))
            m_path = name;
    }
    ~TempFolder()
    {
        if (!m_path.empty())
            (void)std::system(("rm -rf '" + m_path + "'").c_str());
    }
    const std::string &path() const { return m_path; }

private:
    std::string m_path;
};

inline std::vector<uint8_t> read_file(const std::string &path)
{
    std::vector<uint8_t> out;
    if (std::FILE *f = std::fopen(path.c_str(), "rb")) {
        uint8_t buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            out.insert(out.end(), buf, buf + n);
        std::fclose(f);
    }
    return out;
}

} // namespace fwtest
