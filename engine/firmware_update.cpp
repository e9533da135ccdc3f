// The firmware update: one at a time, driven by the main loop one step per
// turn. The rack gets CMD_FW_START with the two check values of Update.dat,
// then the main image and the FPGA image in chunks of at most 1024 bytes, each
// acknowledged by its offset before the next leaves, then CMD_FW_END.
#include "engine/engine_internal.h"
#include "engine/engine_log.h"
#include "engine/vendor_commands.h"
#include "netaudio/platform/aud_bytes.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint64_t kResponseTimeoutUs = 10000000;
constexpr uint64_t kResendWaitUs = 100000;
constexpr int kResends = 20;
constexpr size_t kUpdateDatSize = 16;

struct ModelFolder {
    uint8_t model_id[8];
    const char *folder;
    bool fpga;
};
// By model index: 0 Birch, 1 Aster, 2 Cedar.
constexpr ModelFolder kModels[3] = {
    {{'K', 'R', 'V', 'L', 'B', 'I', 'R', 0}, "UpdTarn", true},
    {{'K', 'R', 'V', 'L', 'A', 'S', 'T', 0}, "UpdFell", true},
    {{'K', 'R', 'V', 'L', 'C', 'E', 'D', 0}, "UpdMere", false},
};

struct Image {
    std::string path;
    std::FILE *file = nullptr;
    uint64_t size = 0;
    uint64_t sent = 0;
};

struct FirmwareUpdate {
    bool running = false;
    std::string device;
    uint8_t device_id[8] = {};
    int model = 0;
    Image main, fpga;
    bool started = false;
    bool final_sent = false;
    bool awaiting_completion = false;
    bool awaiting_acknowledgement = false;
    uint8_t expected_command = 0;
    uint32_t expected_offset = 0;
    conmon_request_slot_t *request = nullptr;
    Stopwatch timer;
};
FirmwareUpdate g_update;

void close_image(Image &image)
{
    if (image.file)
        (void)std::fclose(image.file);
    image.file = nullptr;
}

void fire_ended(const std::string &device, bool success, const char *message)
{
    if (FirmwareUpdateEndedCallback cb = engine_callbacks().firmware_update_ended.load())
        cb(device.c_str(), success, message);
}

// Ends the update as failed. The file texts carry a path and need the larger
// buffer; every other text fits in 100 bytes.
template <size_t N>
void end_with_buffer(const char *fmt, va_list ap)
{
    char message[N];
    (void)vsnprintf(message, sizeof message, fmt, ap);
    const std::string device = g_update.device;
    firmware_update_reset();
    fire_ended(device, false, message);
}

void end_with(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void end_with(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    end_with_buffer<100>(fmt, ap);
    va_end(ap);
}

void end_with_file_text(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void end_with_file_text(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    end_with_buffer<1000>(fmt, ap);
    va_end(ap);
}

void end_with_errno(const char *what, const std::string &path, int error)
{
    end_with_file_text("Failed (%d) to %s: %.800s : %.100s\n", error, what, path.c_str(), std::strerror(error));
}

void report_progress()
{
    const uint64_t done = g_update.main.sent + g_update.fpga.sent + (g_update.started ? 1024 : 0) +
                          (g_update.final_sent ? 1024 : 0);
    const uint64_t total = g_update.main.size + g_update.fpga.size + 2048;
    if (FirmwareUpdateProgressCallback cb = engine_callbacks().firmware_update_progress.load())
        cb(g_update.device.c_str(), int(done * 100 / total));
}

// The size of a regular file that opens for reading; on failure the error
// number says why (a folder in the file's place reads as EISDIR).
bool measure(const std::string &path, uint64_t *size, int *error)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (!ok)
        *error = errno;
    else if (!S_ISREG(st.st_mode)) {
        *error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        ok = false;
    }
    (void)::close(fd);
    if (ok)
        *size = uint64_t(st.st_size);
    return ok;
}

// Measures an image at the start. A missing, unreadable or empty image ends
// the update before the rack is touched, rather than being skipped and the
// update reported as a success without it.
bool measure_image(Image &image)
{
    int error = 0;
    if (!measure(image.path, &image.size, &error)) {
        end_with_errno("open", image.path, error);
        return false;
    }
    if (image.size == 0) {
        end_with_file_text("Empty firmware file: %.900s\n", image.path.c_str());
        return false;
    }
    // Chunk offsets are 32-bit on the wire.
    if (image.size > UINT32_MAX) {
        end_with_file_text("Firmware file too large: %.900s\n", image.path.c_str());
        return false;
    }
    return true;
}

// The two check values of Update.dat: bytes 8..11 and 12..15, big-endian.
bool read_update_dat(const std::string &path, uint32_t *check1, uint32_t *check2)
{
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) {
        end_with_errno("open", path, errno);
        return false;
    }
    uint8_t bytes[kUpdateDatSize];
    const size_t n = std::fread(bytes, 1, sizeof bytes, file);
    const int error = std::ferror(file) ? errno : 0;
    (void)std::fclose(file);
    if (error) {
        end_with_errno("read", path, error);
        return false;
    }
    aud_reader_t r = aud_reader_make(bytes, n);
    if (aud_reader_skip(&r, 8) || aud_reader_be32(&r, check1) || aud_reader_be32(&r, check2)) {
        end_with_file_text("Too short (%zu of %zu bytes): %.800s\n", n, kUpdateDatSize, path.c_str());
        return false;
    }
    return true;
}

// Sends one message of the update through the send rule, keeping its request
// handle; false when the client did not take it.
bool send(const uint8_t *payload, size_t length)
{
    g_update.request = nullptr;
    return engine_send_vendor_message(g_update.device.c_str(), payload, length, &g_update.request) ==
           AUD_SUCCESS;
}

void awaiting(bool acknowledgement)
{
    g_update.awaiting_completion = true;
    g_update.awaiting_acknowledgement = acknowledgement;
    g_update.timer.restart();
}

// Sends the next chunk of the main (CMD_FW_MAIN) or FPGA image; a failure
// ends the update.
void send_chunk(Image &image, uint8_t command)
{
    if (!image.file) {
        image.file = std::fopen(image.path.c_str(), "rb");
        if (!image.file) {
            if (command == CMD_FW_MAIN)
                end_with_file_text("Cannot find main file: %.900s\n", image.path.c_str());
            else
                end_with_file_text("Cannot find FPGA file: %.900s\n", image.path.c_str());
            return;
        }
        // A read from the disk every 64 chunks rather than every 4.
        (void)std::setvbuf(image.file, nullptr, _IOFBF, 64 * kFirmwareChunkMax);
        if (std::fseek(image.file, long(image.sent), SEEK_SET) != 0) {
            end_with_errno("read", image.path, errno);
            return;
        }
    }
    uint8_t data[kFirmwareChunkMax];
    const size_t want = size_t(std::min<uint64_t>(kFirmwareChunkMax, image.size - image.sent));
    const size_t n = std::fread(data, 1, want, image.file);
    if (n < want) {
        // A file that changed under the update: without this the update would
        // go on sending empty chunks.
        if (std::ferror(image.file))
            end_with_errno("read", image.path, errno);
        else
            end_with_file_text("File shorter than measured (%" PRIu64 " of %" PRIu64 " bytes): %.800s\n",
                               image.sent + n, image.size, image.path.c_str());
        return;
    }
    uint8_t payload[kVendorPayloadMax];
    const uint32_t offset = uint32_t(image.sent);
    const size_t length = vendor_payload_fw_chunk(payload, sizeof payload, command, offset, data, n);
    for (int resend = 0; !send(payload, length); ++resend) {
        if (resend == kResends) {
            end_with("Update failed on retry\n");
            return;
        }
        engine_pause_us(kResendWaitUs);
    }
    g_update.expected_command = command;
    g_update.expected_offset = offset;
    image.sent += n;
    awaiting(true);
}

void finish_success()
{
    const std::string device = g_update.device;
    fire_ended(device, true, nullptr);
    if (DeviceSlot *slot = device_find(device.c_str()))
        slot->firmware_update = 0;
    (void)updateLibRequestVersion(device.c_str());
    firmware_update_reset();
}

}  // namespace

bool firmware_update_running() { return g_update.running; }

bool firmware_update_targets(const char *device)
{
    return g_update.running && device && g_update.device == device;
}

void firmware_update_reset()
{
    close_image(g_update.main);
    close_image(g_update.fpga);
    g_update = FirmwareUpdate{};
}

void firmware_update_start(const char *device, const char *folder)
{
    if (g_update.running)
        return;
    firmware_update_reset();
    g_update.running = true;
    g_update.device = device ? device : "";
    if (FirmwareUpdateStartedCallback cb = engine_callbacks().firmware_update_started.load())
        cb(g_update.device.c_str());
    DeviceSlot *slot = device_find_or_open(g_update.device.c_str());
    if (!slot) {
        end_with("Failed to start firmware update for %s - device not found\n", g_update.device.c_str());
        return;
    }
    std::memcpy(g_update.device_id, slot->device_id, sizeof g_update.device_id);
    int model = -1;
    for (int i = 0; i < 3; ++i)
        if (std::memcmp(slot->model_id, kModels[i].model_id, 8) == 0)
            model = i;
    if (model < 0) {
        end_with("Invalid model: %d", g_update.model);
        return;
    }
    g_update.model = model;

    const std::string base = std::string(folder ? folder : "") + "/" + kModels[model].folder + "/";
    g_update.main.path = base + "DT_Main.bin";
    if (!measure_image(g_update.main))
        return;
    if (kModels[model].fpga) {
        g_update.fpga.path = base + "DT_FPGA.bin";
        if (!measure_image(g_update.fpga))
            return;
    }
    uint32_t check1 = 0, check2 = 0;
    if (!read_update_dat(base + "Update.dat", &check1, &check2))
        return;

    // Everything local is in order: from here on the rack is touched, and it
    // is not polled for preamps until the update succeeds.
    slot->firmware_update = 1;
    uint8_t payload[12];
    const size_t length = vendor_payload_fw_start(payload, sizeof payload, check1, check2);
    if (!send(payload, length)) {
        end_with("Failed to send CRC message to device. Firmware update of %s aborted.\n", g_update.device.c_str());
        return;
    }
    awaiting(false);
    g_update.started = true;
    if (FirmwareUpdateProgressCallback cb = engine_callbacks().firmware_update_progress.load())
        cb(g_update.device.c_str(), 0);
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

void firmware_update_acknowledge(uint8_t command, const uint8_t source_device[8], uint32_t offset)
{
    // Only the acknowledgement of the chunk in flight counts: a late one for
    // an earlier chunk, one for the other image, or one from another rack
    // says nothing about this chunk.
    if (!g_update.running || !g_update.awaiting_acknowledgement || command != g_update.expected_command ||
        offset != g_update.expected_offset || std::memcmp(source_device, g_update.device_id, 8) != 0)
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
        if (g_update.timer.read() > kResponseTimeoutUs)
            end_with("Timed-out waiting for response from %s. Firmware Update canceled.\n",
                     g_update.device.c_str());
        return;
    }
    if (!g_update.started)
        return;
    if (g_update.main.sent < g_update.main.size) {
        send_chunk(g_update.main, CMD_FW_MAIN);
        return;
    }
    close_image(g_update.main);
    if (g_update.fpga.sent < g_update.fpga.size) {
        send_chunk(g_update.fpga, CMD_FW_FPGA);
        return;
    }
    if (g_update.final_sent) {
        finish_success();
        return;
    }
    close_image(g_update.fpga);
    uint8_t payload[4];
    const size_t length = vendor_payload_fw_end(payload, sizeof payload);
    if (!send(payload, length)) {
        end_with("Update failed to send final message\n");
        return;
    }
    awaiting(false);
    g_update.final_sent = true;
    report_progress();
}
