// Firmware update throughput through a simulated rack on loopback, against
// its limit: one 1024-byte chunk per acknowledgement round trip. The round
// trip is measured first in the same run, with this thread playing the
// engine thread: a 1032-byte vendor message to the rack (the size of a chunk
// message) and the rack's 7-byte answer (an acknowledgement has 8), the send
// completion and the answer both back at the engine. Then the engine thread
// updates the rack from the built-in release several times, and once a Cedar
// with a 1 MiB image.
#include "core/cdefaultfirmware.h"
#include "engine/engine_internal.h"
#include "engine/updatelib.h"
#include "sim/netns.h"
#include "tests/engine/firmware_harness.h"

#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

using namespace std::chrono_literals;
using fwtest::Clock;
using fwtest::Event;
using fwtest::Recorder;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::atomic<int> g_answers{0};

// Round trips of a chunk-sized message, with this thread as the engine thread.
bool measure_round_trip(fwtest::SimRacks &sim, std::vector<double> *trips)
{
    engine_set_service_ports(1, sim.port());
    updateLibSetFirmwareVersionCallback([](const char *, uint8_t, uint8_t, uint8_t) { ++g_answers; });
    if (!engine_set_up())
        return false;
    const bool active = engine_run_loop_until(
        [] {
            const DeviceSlot *slot = device_find("Stage Left");
            return slot && slot->active;
        },
        30000000);
    // The version command with a chunk's worth of bytes after it; the rack
    // reads the command and answers with its version.
    std::vector<uint8_t> payload(8 + 1024, 0x5a);
    payload[0] = 0x00;
    payload[1] = 0x04;
    payload[2] = payload[3] = 0;
    bool ok = active;
    for (int i = 0; ok && i < 520; ++i) {
        const int before = g_answers.load();
        const Clock::time_point t0 = Clock::now();
        ok = engine_send_vendor_message("Stage Left", payload.data(), payload.size(), nullptr) == AUD_SUCCESS &&
             engine_run_loop_until([&] { return g_answers.load() > before && engine_outstanding_requests() == 0; },
                                   5000000);
        if (i >= 20)  // the first ones warm up
            trips->push_back(ms(Clock::now() - t0));
    }
    engine_tear_down();
    updateLibSetFirmwareVersionCallback(nullptr);
    return ok;
}

// One update through the running engine; its time from request to end, and
// the time from each chunk's acknowledgement to the next one's (one chunk's
// cycle: read, send, send completion, acknowledgement).
bool timed_update(const char *device, const std::string &folder, double *elapsed_ms, std::vector<double> *cycles)
{
    Recorder &rec = Recorder::get();
    const size_t from = rec.count();
    const Clock::time_point t0 = Clock::now();
    if (updateLibUpdateFirmware(device, folder.c_str()) != 1)
        return false;
    Event ended;
    if (!rec.wait_kind("ended", device, 120s, from, &ended) || !ended.success) {
        std::fprintf(stderr, "update of %s: %s\n", device, ended.text.c_str());
        return false;
    }
    *elapsed_ms = ms(ended.at - t0);
    const std::vector<Event> events = rec.events();
    Clock::time_point last{};
    for (size_t i = from; i < events.size(); ++i) {
        if (events[i].kind != "progress" || events[i].device != device)
            continue;
        // From the first chunk's acknowledgement on; the last report is CMD_FW_END's.
        if (last != Clock::time_point{} && events[i].value < 100)
            cycles->push_back(ms(events[i].at - last) * 1000);
        if (events[i].value > 0)
            last = events[i].at;
    }
    return true;
}

}  // namespace

int main()
{
    std::string why;
    if (!osim_enter_private_network(&why)) {
        std::fprintf(stderr, "bench-firmware needs a private network namespace (root): %s\n", why.c_str());
        return 1;
    }
    const std::string builtin = QUrl(cDefaultFirmware::extract()).toLocalFile().toStdString();
    fwtest::TempFolder temp;
    osim::SampleRelease big;
    big.main_size = 1u << 20;
    std::string error;
    if (builtin.empty() || !osim::write_sample_release(temp.path(), "Cedar", big, &error)) {
        std::fprintf(stderr, "no firmware to send: %s\n", error.c_str());
        return 1;
    }
    const size_t aster_main = fwtest::read_file(builtin + "/UpdFell/DT_Main.bin").size();
    const size_t aster_fpga = fwtest::read_file(builtin + "/UpdFell/DT_FPGA.bin").size();
    const size_t aster_bytes = aster_main + aster_fpga;
    const size_t aster_chunks = (aster_main + 1023) / 1024 + (aster_fpga + 1023) / 1024;

    fwtest::SimRacks sim;
    if (!sim.start() || sim.add({osim::rack_spec("Stage Left", "Aster", 16, 1),
                                 osim::rack_spec("Drum Riser", "Cedar", 8, 2)}) != AUD_SUCCESS)
        return 1;

    // Round trips and updates take turns, so that both see the same load of
    // the machine.
    std::vector<double> trips, rates, times, cycles, big_times;
    Recorder &rec = Recorder::get();
    for (int turn = 0; turn < 3; ++turn) {
        if (!measure_round_trip(sim, &trips)) {
            std::fprintf(stderr, "the rack did not answer the round-trip probe\n");
            return 1;
        }
        rec.attach({}, false);
        if (updateLibStart() != 1 || !rec.wait_kind("version", "Stage Left", 30s) ||
            !rec.wait_kind("version", "Drum Riser", 30s)) {
            std::fprintf(stderr, "the racks never answered the engine\n");
            return 1;
        }
        for (int round = 0; round < 3; ++round) {
            double elapsed = 0;
            if (!timed_update("Stage Left", builtin, &elapsed, &cycles))
                return 1;
            // The next round starts once the rack has checked this one's
            // images (its time, not the engine's).
            (void)sim.report("Stage Left");
            times.push_back(elapsed);
            rates.push_back(double(aster_bytes) / (elapsed / 1000.0) / (1024 * 1024));
        }
        double elapsed = 0;
        std::vector<double> big_cycles;
        if (!timed_update("Drum Riser", temp.path(), &elapsed, &big_cycles))
            return 1;
        big_times.push_back(elapsed);
        updateLibStop();
        rec.detach();
    }
    sim.stop();

    std::sort(trips.begin(), trips.end());
    const double trip = median(trips);
    const double limit = 1024.0 / trip * 1000.0 / (1024 * 1024);  // MiB/s
    std::printf("chunk round trip (1032 bytes out, answer back, send completion): median %.1f us, p90 %.1f us "
                "(%zu trips) -> limit %.2f MiB/s\n",
                trip * 1000, trips[trips.size() * 9 / 10] * 1000, trips.size(), limit);
    const double cycle = median(cycles);
    std::printf("one chunk's cycle in an update: median %.1f us -> %.2f MiB/s = %.0f %% of the limit "
                "(goal: at least 90 %%)\n",
                cycle, 1024.0 / cycle * 1e6 / (1024 * 1024), trip * 1000 / cycle * 100);
    const double rate = median(rates);
    std::printf("whole update of an Aster from the built-in release (%zu bytes in %zu chunks, START and END "
                "included), %zu rounds: median %.1f ms, %.2f MiB/s = %.0f %% of the limit\n",
                aster_bytes, aster_chunks, times.size(), median(times), rate, rate / limit * 100);
    std::printf("update of a 1 MiB image (Cedar, 1024 chunks): median %.1f ms (%.2f MiB/s), %zu rounds\n",
                median(big_times), 1000.0 / median(big_times), big_times.size());
    return 0;
}
