// The firmware update context. One update runs at a time; the main loop drives
// it one step per turn.
#include "engine/engine_internal.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

struct FirmwareUpdate {
    bool running = false;
    std::string device;
    bool started = false;
    bool awaiting_completion = false;
    bool awaiting_acknowledgement = false;
    bool final_sent = false;
    uint32_t expected_offset = 0;
    conmon_request_slot_t *request = nullptr;
    uint64_t main_size = 0, fpga_size = 0, main_sent = 0, fpga_sent = 0;
    Stopwatch timer;
};
FirmwareUpdate g_update;

void end_with(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void end_with(const char *fmt, ...)
{
    char message[100];
    va_list ap;
    va_start(ap, fmt);
    (void)vsnprintf(message, sizeof message, fmt, ap);
    va_end(ap);
    const std::string device = g_update.device;
    firmware_update_reset();
    if (FirmwareUpdateEndedCallback cb = engine_callbacks().firmware_update_ended.load())
        cb(device.c_str(), false, message);
}

}  // namespace

bool firmware_update_running() { return g_update.running; }

void firmware_update_reset() { g_update = FirmwareUpdate{}; }

void firmware_update_start(const char *device, const char *folder)
{
    (void)folder;
    if (g_update.running)
        return;
    firmware_update_reset();
    g_update.running = true;
    g_update.device = device;
    if (FirmwareUpdateStartedCallback cb = engine_callbacks().firmware_update_started.load())
        cb(device);
    DeviceSlot *slot = device_find_or_open(device);
    if (!slot) {
        end_with("Failed to start firmware update for %s - device not found\n", device);
        return;
    }
    // The image transfer is not part of this engine yet: a found device ends
    // the update as failed rather than leaving it running with nothing to do.
    end_with("Update Firmware for %s failed.\n", device);
}

bool firmware_update_has_work()
{
    return g_update.running && g_update.started && !g_update.awaiting_completion &&
           !g_update.awaiting_acknowledgement;
}

void firmware_update_send_completion(conmon_request_slot_t *request, aud_error_t result)
{
    if (!g_update.running || !g_update.awaiting_completion || request != g_update.request)
        return;
    if (result != AUD_SUCCESS) {
        end_with("Update Firmware for %s failed.\n", g_update.device.c_str());
        return;
    }
    g_update.awaiting_completion = false;
    g_update.request = nullptr;
}

static void report_progress()
{
    const uint64_t done = g_update.main_sent + g_update.fpga_sent + (g_update.started ? 1024 : 0) +
                          (g_update.final_sent ? 1024 : 0);
    const uint64_t total = g_update.main_size + g_update.fpga_size + 2048;
    if (FirmwareUpdateProgressCallback cb = engine_callbacks().firmware_update_progress.load())
        cb(g_update.device.c_str(), int(done * 100 / total));
}

void firmware_update_acknowledge(uint32_t offset)
{
    if (!g_update.running || !g_update.awaiting_acknowledgement || offset != g_update.expected_offset)
        return;
    g_update.awaiting_acknowledgement = false;
    g_update.expected_offset = 0;
    report_progress();
}

void firmware_update_step()
{
    if (!g_update.running)
        return;
    if (g_update.awaiting_completion || g_update.awaiting_acknowledgement) {
        if (g_update.timer.read() > 10000000)
            end_with("Timed-out waiting for response from %s. Firmware Update canceled.\n",
                     g_update.device.c_str());
        return;
    }
}
