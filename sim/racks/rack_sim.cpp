/*
 * Simulates a rack as a device behind the ConMon server. on_control decodes each vendor control
 * message as a group and command byte and handles it. Its reply either goes back to the server to
 * be sent at once or is queued on a one-shot timer as a delayed answer. Handled commands report
 * the version, list the preamps, change a preamp, and carry a firmware update. An update runs as a
 * start with two check values, chunks gathered into a main and an FPGA image, and an end that
 * checks and reports the result. Faults can stop or skew acknowledgements, make the rack vanish,
 * or ignore settings. Once vanished, the rack drops requests and queued answers until
 * osim_rack_reappear. osim_rack_set_runloop must come before any delay fault can be set.
 */
#include "sim/racks/rack_sim.h"

#include "netaudio/platform/aud_bytes.h"
#include "sim/racks/sample_firmware.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

// Compared with the vendor id of every incoming control message and sent as the vendor id of every
// emitted one.
const uint8_t kVendor[8] = {'K', 'o', 'r', 'v', 'e', 'l', 0, 0};
// The model id of the rack without an FPGA. It matches what osim_rack_config_init writes for
// "Cedar": seven letters followed by a zero byte.
const uint8_t kCedar[8] = {'K', 'R', 'V', 'L', 'C', 'E', 'D', 0};
constexpr uint16_t kStatusChannel = 2;

// An answer that leaves later (answer_delay_ms).
struct DelayedAnswer {
    // An absolute time, so the queue can be checked against the clock when the timer fires.
    aud_utime_t due;
    std::vector<uint8_t> body;
};

// The update the rack is taking: images by chunk offset.
struct Update {
    bool running = false;
    // The CRC-32 values the finished main and FPGA images must have.
    uint32_t check1 = 0, check2 = 0;
    std::vector<uint8_t> image[2];  // main, FPGA
    // Set once a chunk of that image would leave a gap or pass OSIM_RACK_MAX_IMAGE. That chunk is
    // not stored.
    bool spoiled[2] = {};
};

}  // namespace

struct osim_rack_t {
    osim_conmon_t *server;
    osim_rack_config_t config;
    uint16_t gain[OSIM_RACK_MAX_PREAMPS];
    uint8_t flags[OSIM_RACK_MAX_PREAMPS];
    // Indexed by the low 4 bits of the command, so command 17 counts as 1.
    uint32_t commands[16];
    // Chunk bytes for commands 6 and 7, counted even when no update is running.
    uint32_t firmware_bytes[2];
    uint16_t seqnum;

    aud_runloop_t *loop;
    aud_timer_t *delay_timer;
    std::deque<DelayedAnswer> delayed;
    osim_rack_update_faults_t faults;
    osim_rack_setting_fault_t setting_fault;
    bool vanished;
    osim_rack_vanish_fn vanish_hook;
    void *vanish_user;
    osim_rack_log_fn log;
    void *log_user;
    osim_rack_command_fn command_hook;
    void *command_user;
    Update update;
    osim_rack_update_report_t report;
};

namespace {

void rack_log(const osim_rack_t *rack, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The line is cut at 511 characters. It goes to the log hook when one is set, otherwise to stdout
// with the rack's name.
void rack_log(const osim_rack_t *rack, const char *fmt, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    (void)std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (rack->log) {
        rack->log(rack->log_user, line);
        return;
    }
    std::printf("ostrand-sim: rack %s: %s\n", rack->config.name, line);
    std::fflush(stdout);
}

// The rack's own replies, written byte by byte: [0] group, [1] command, ...
uint16_t preamp_report(const osim_rack_t *rack, uint8_t i, uint8_t *out)
{
    // Built in the same byte order as a set-preamp request (index, type, gain low then high,
    // flags), so the reply echoes the stored setting.
    const uint8_t bytes[7] = {0x02, 0x01, i, rack->config.preamp_types[i], uint8_t(rack->gain[i]),
                              uint8_t(rack->gain[i] >> 8), rack->flags[i]};
    std::memcpy(out, bytes, sizeof bytes);
    return sizeof bytes;
}

aud_error_t emit(osim_rack_t *rack, const uint8_t *body, uint16_t length)
{
    osim_emit_t msg{};
    msg.device_name = rack->config.name;
    msg.channel_type = kStatusChannel;
    msg.named = true;
    // The number is raised before sending, so the first message carries 1, and it wraps after
    // 65535.
    msg.seqnum = ++rack->seqnum;
    msg.msg_type = 0xFFFF;
    msg.vendor_id = kVendor;
    msg.body = body;
    msg.body_len = length;
    return osim_conmon_emit(rack->server, &msg, nullptr);
}

// The timer always follows the front of the queue, so answers go out in queue order.
void arm_delay_timer(osim_rack_t *rack)
{
    if (!rack->delay_timer)
        return;
    if (rack->delayed.empty())
        (void)aud_timer_stop(rack->delay_timer);
    else
        (void)aud_timer_set_oneshot(rack->delay_timer, &rack->delayed.front().due, nullptr);
}

void on_delay_timer(aud_timer_t *, void *user)
{
    auto *rack = static_cast<osim_rack_t *>(user);
    aud_utime_t now;
    aud_utime_get(&now);
    // Every answer that is already due leaves in one pass, and the timer is then set again for
    // whatever remains.
    while (!rack->delayed.empty() && aud_utime_compare(&rack->delayed.front().due, &now) <= 0) {
        const DelayedAnswer answer = std::move(rack->delayed.front());
        rack->delayed.pop_front();
        if (!rack->vanished)
            (void)emit(rack, answer.body.data(), static_cast<uint16_t>(answer.body.size()));
    }
    arm_delay_timer(rack);
}

// Hands a reply to the server now, or keeps it for later; false when the
// server is to send nothing now.
bool answer(osim_rack_t *rack, const uint8_t *reply, uint16_t length)
{
    if (rack->vanished)
        return false;
    // With no delay set, or no timer to run it, the caller sends the reply at once.
    if (rack->faults.answer_delay_ms == 0 || !rack->delay_timer)
        return true;
    DelayedAnswer later;
    aud_utime_get(&later.due);
    // The delay is converted from milliseconds to microseconds, so 250 ms becomes 250000 µs.
    const aud_utime_t delay = aud_utime_from_us(int64_t{rack->faults.answer_delay_ms} * 1000);
    aud_utime_add(&later.due, &delay);
    // The bytes are copied into the queue because the caller passes only a pointer to its reply
    // buffer.
    later.body.assign(reply, reply + length);
    rack->delayed.push_back(std::move(later));
    arm_delay_timer(rack);
    return false;
}

std::string hex(const uint8_t *bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

void sha256(const std::vector<uint8_t> &data, uint8_t out[32])
{
    unsigned int length = 32;
    if (EVP_Digest(data.data(), data.size(), out, &length, EVP_sha256(), nullptr) != 1)
        std::memset(out, 0, 32);
}

void start_update(osim_rack_t *rack, aud_reader_t r)
{
    Update &u = rack->update;
    // The update is reset before the message is parsed. A cut-short start therefore still ends any
    // update in progress and drops its images.
    u = Update{};
    // The body after the group and command bytes holds 2 skipped bytes, then the main and FPGA
    // check values, each little-endian.
    if (aud_reader_skip(&r, 2) || aud_reader_le32(&r, &u.check1) || aud_reader_le32(&r, &u.check2)) {
        rack_log(rack, "firmware start cut short, ignored");
        return;
    }
    u.running = true;
    // The byte and chunk counts restart only on a start that parsed in full.
    rack->firmware_bytes[0] = rack->firmware_bytes[1] = 0;
    rack->report.starts++;
    rack->report.chunks = 0;
    rack->report.check1 = u.check1;
    rack->report.check2 = u.check2;
    rack_log(rack, "firmware update started (check values %08x %08x)", u.check1, u.check2);
}

// One chunk into its image: a resend of a chunk already there overwrites
// it, one past the end leaves a gap and spoils the image.
void assemble(Update &u, int which, uint32_t offset, const uint8_t *data, size_t n)
{
    std::vector<uint8_t> &image = u.image[which];
    // A chunk may overwrite or extend the image but not skip ahead. For a 1024-byte image, a chunk
    // at offset 1024 extends it and one at 2048 spoils it. Later chunks are still stored.
    if (offset > image.size() || size_t(offset) + n > OSIM_RACK_MAX_IMAGE) {
        u.spoiled[which] = true;
        return;
    }
    // The image only grows, so a shorter resend leaves the bytes after it in place.
    if (offset + n > image.size())
        image.resize(offset + n);
    std::copy(data, data + n, image.begin() + offset);
}

// Whether the image is a sample image of this kind for this rack.
bool image_fits(const osim_rack_t *rack, const std::vector<uint8_t> &image, char kind,
                osim::SampleHeader *header)
{
    // The header's declared length must match the bytes received exactly, and its 8-byte model id
    // must match the rack's.
    return osim::sample_header(image.data(), image.size(), header) && header->kind == kind &&
           std::memcmp(header->model_id, rack->config.model_id, 8) == 0 && header->length == image.size();
}

void end_update(osim_rack_t *rack)
{
    Update &u = rack->update;
    // An end is counted even when no start came before it.
    rack->report.ends++;
    if (!u.running) {
        rack_log(rack, "firmware end without a start, ignored");
        return;
    }
    u.running = false;
    const bool has_fpga = std::memcmp(rack->config.model_id, kCedar, 8) != 0;
    const std::vector<uint8_t> &main = u.image[0], &fpga = u.image[1];
    const uint32_t main_crc = osim::crc32(main.data(), main.size());
    const uint32_t fpga_crc = osim::crc32(fpga.data(), fpga.size());
    osim::SampleHeader header, fpga_header;
    char why[160] = "";
    // Only the first failing check is reported, in this order: gap, missing main, main CRC, FPGA
    // CRC, FPGA presence against the model, then the headers.
    if (u.spoiled[0] || u.spoiled[1])
        (void)std::snprintf(why, sizeof why, "the %s image has a gap", u.spoiled[0] ? "main" : "FPGA");
    else if (main.empty())
        (void)std::snprintf(why, sizeof why, "no main image");
    else if (main_crc != u.check1)
        (void)std::snprintf(why, sizeof why, "main image CRC-32 %08x, expected %08x", main_crc, u.check1);
    else if (fpga_crc != u.check2)
        (void)std::snprintf(why, sizeof why, "FPGA image CRC-32 %08x, expected %08x", fpga_crc, u.check2);
    else if (has_fpga && fpga.empty())
        (void)std::snprintf(why, sizeof why, "no FPGA image");
    else if (!has_fpga && !fpga.empty())
        (void)std::snprintf(why, sizeof why, "an FPGA image for a rack without one");
    else if (!image_fits(rack, main, 'M', &header))
        (void)std::snprintf(why, sizeof why, "the main image is not for this rack");
    else if (has_fpga && !image_fits(rack, fpga, 'F', &fpga_header))
        (void)std::snprintf(why, sizeof why, "the FPGA image is not for this rack");

    // Digests are taken for rejected images too, so the report always describes what arrived.
    sha256(main, rack->report.main_sha256);
    sha256(fpga, rack->report.fpga_sha256);
    char images[300];
    int at = std::snprintf(images, sizeof images, "main image %zu bytes, SHA-256 %s", main.size(),
                           hex(rack->report.main_sha256, 32).c_str());
    // The FPGA part is appended only if the first part fitted in the buffer.
    if (!fpga.empty() && at > 0 && size_t(at) < sizeof images)
        (void)std::snprintf(images + at, sizeof images - size_t(at), "; FPGA image %zu bytes, SHA-256 %s",
                            fpga.size(), hex(rack->report.fpga_sha256, 32).c_str());
    if (why[0]) {
        rack->report.rejected++;
        (void)std::snprintf(rack->report.last_result, sizeof rack->report.last_result, "rejected: %s", why);
        rack_log(rack, "firmware update rejected (%s); %s", why, images);
        return;
    }
    // The version comes from the main image's header, and command 4 reports it from then on.
    std::memcpy(rack->config.firmware, header.version, 3);
    rack->report.accepted++;
    (void)std::snprintf(rack->report.last_result, sizeof rack->report.last_result, "accepted: firmware %u.%u.%u",
                        header.version[0], header.version[1], header.version[2]);
    rack_log(rack, "firmware update accepted, now %u.%u.%u; %s", header.version[0], header.version[1],
             header.version[2], images);
}

void vanish(osim_rack_t *rack, const char *when)
{
    // The flag is set and the queue is emptied before the hook runs, so the hook sees a silent
    // rack.
    rack->vanished = true;
    rack->delayed.clear();
    arm_delay_timer(rack);
    rack_log(rack, "vanished from the network %s", when);
    if (rack->vanish_hook)
        rack->vanish_hook(rack->vanish_user, rack);
}

// A firmware chunk: [4..7] offset big-endian, then the bytes. Fills reply
// with the acknowledgement; false when the rack does not acknowledge.
bool take_chunk(osim_rack_t *rack, uint8_t command, aud_reader_t r, uint8_t *reply, uint16_t *reply_len)
{
    uint32_t offset;
    // The body after group and command holds 2 skipped bytes, then a big-endian offset; everything
    // else is image data.
    if (aud_reader_skip(&r, 2) || aud_reader_be32(&r, &offset))
        return false;
    const size_t n = aud_reader_remaining(&r);
    const uint8_t *data = nullptr;
    (void)aud_reader_view(&r, n, &data);
    // Command 6 maps to index 0 (main) and command 7 to index 1 (FPGA).
    rack->firmware_bytes[command - 6] += uint32_t(n);
    Update &u = rack->update;
    uint32_t acknowledged = offset;
    // Outside an update the chunk is not stored but is still acknowledged with its own offset.
    if (u.running) {
        const uint32_t chunk = ++rack->report.chunks;
        const osim_rack_update_faults_t &f = rack->faults;
        // Faults start after the given number of chunks. With after_chunks 3, chunks 1 to 3 are
        // handled normally and chunk 4 is the first faulty one.
        if (chunk > f.after_chunks) {
            switch (f.mode) {
            case OSIM_UPDATE_FAULT_STOP_ACKNOWLEDGING:
                // The data is still stored, so only the acknowledgement is missing.
                assemble(u, command - 6, offset, data, n);
                return false;
            case OSIM_UPDATE_FAULT_WRONG_OFFSET:
                // The data lands at its real offset while the acknowledgement claims 512 bytes
                // further on.
                acknowledged = offset + 512;
                break;
            case OSIM_UPDATE_FAULT_VANISH: {
                char when[40];
                (void)std::snprintf(when, sizeof when, "at chunk %u", chunk);
                vanish(rack, when);
                return false;
            }
            default:
                break;
            }
        }
        assemble(u, command - 6, offset, data, n);
    }
    // The acknowledgement is 8 bytes: group 0, the command, two zero bytes, then the offset
    // big-endian.
    const uint8_t bytes[8] = {0x00, command, 0, 0, uint8_t(acknowledged >> 24), uint8_t(acknowledged >> 16),
                              uint8_t(acknowledged >> 8), uint8_t(acknowledged)};
    std::memcpy(reply, bytes, sizeof bytes);
    *reply_len = sizeof bytes;
    return true;
}

bool on_control(void *user, const osim_control_t *msg, uint8_t *reply, uint16_t *reply_len)
{
    auto *rack = static_cast<osim_rack_t *>(user);
    // Only vendor messages of type 0xFFFF with this rack's vendor id are handled.
    if (rack->vanished || msg->msg_type != 0xFFFF || std::memcmp(msg->vendor_id, kVendor, 8) != 0)
        return false;
    aud_reader_t r = aud_reader_make(msg->body, msg->body_len);
    uint8_t group, command;
    if (aud_reader_u8(&r, &group) || aud_reader_u8(&r, &command))
        return false;
    // Each command is counted, and the hook told, before it is handled, including commands that
    // are unknown or get no answer.
    rack->commands[command & 15]++;
    if (rack->command_hook)
        rack->command_hook(rack->command_user, command);
    switch (command) {
    case 4: {  // version
        const uint8_t bytes[7] = {0x00, 0x04, 0, 0, rack->config.firmware[0],
                                  rack->config.firmware[1], rack->config.firmware[2]};
        std::memcpy(reply, bytes, sizeof bytes);
        *reply_len = sizeof bytes;
        return answer(rack, reply, *reply_len);
    }
    // The reply is 5 + 5 × count bytes, so 16 preamps give 85. Entries carry no index; their order
    // is the index.
    case 3: {  // all preamps: [4] count, entries of 5 bytes from 5
        uint16_t n = 0;
        reply[n++] = 0x02;
        reply[n++] = 0x03;
        reply[n++] = 0;
        reply[n++] = 0;
        reply[n++] = rack->config.preamp_count;
        for (uint8_t i = 0; i < rack->config.preamp_count; ++i) {
            reply[n++] = rack->config.preamp_types[i];
            reply[n++] = uint8_t(rack->gain[i]);
            reply[n++] = uint8_t(rack->gain[i] >> 8);
            reply[n++] = rack->flags[i];
            reply[n++] = 0;
        }
        *reply_len = n;
        return answer(rack, reply, *reply_len);
    }
    case 1: {  // set preamp: [2] index, [3] type, [4..5] gain low first, [6] flags
        uint8_t index, type, low, high, flags;
        // A set-preamp request is handled only in group 2, and a short or out-of-range request is
        // dropped before the setting fault is checked.
        if (group != 0x02 || aud_reader_u8(&r, &index) || aud_reader_u8(&r, &type) ||
            aud_reader_u8(&r, &low) || aud_reader_u8(&r, &high) || aud_reader_u8(&r, &flags) ||
            index >= rack->config.preamp_count)
            return false;
        if (rack->setting_fault == OSIM_SETTING_FAULT_IGNORE)
            return false;
        if (rack->setting_fault == OSIM_SETTING_FAULT_LEAVE) {
            vanish(rack, "on a preamp setting");
            return false;
        }
        // The gain arrives low byte first, so low 0x00 and high 0x85 give 0x8500. Only the low two
        // flag bits are kept.
        rack->gain[index] = uint16_t(high << 8 | low);
        rack->flags[index] = flags & 3;
        *reply_len = preamp_report(rack, index, reply);
        return answer(rack, reply, *reply_len);
    }
    case 6:
    case 7:
        // A chunk is answered only when take_chunk acknowledges it and answer says to send now.
        return take_chunk(rack, command, r, reply, reply_len) && answer(rack, reply, *reply_len);
    case 5:
        // The update's start and end commands never get a reply.
        start_update(rack, r);
        return false;
    case 8:
        end_update(rack);
        return false;
    default:
        return false;
    }
}

}  // namespace

void osim_rack_config_init(osim_rack_config_t *config, const char *name, const char *model,
                           uint32_t seed)
{
    // The name is truncated to fit the buffer. Any other model gets "XMPL" followed by its first
    // three characters, so a model named "Maple" gets "XMPLMap" and a trailing zero byte.
    std::memset(config, 0, sizeof *config);
    (void)snprintf(config->name, sizeof config->name, "%s", name);
    char id[9] = {};
    if (std::strcmp(model, "Aster") == 0)
        std::memcpy(id, "KRVLAST", 7);
    else if (std::strcmp(model, "Birch") == 0)
        std::memcpy(id, "KRVLBIR", 7);
    else if (std::strcmp(model, "Cedar") == 0)
        std::memcpy(id, "KRVLCED", 7);
    else
        (void)snprintf(id, sizeof id, "XMPL%.3s", model);
    std::memcpy(config->model_id, id, 8);
    // Device id bytes 4 to 7 are the seed big-endian, so seed 1 gives 00 00 00 01. The process id
    // uses only the seed's low byte, so seed 0x1234 gives 0x134.
    for (int i = 0; i < 4; ++i)
        config->device_id[4 + i] = uint8_t(seed >> (24 - 8 * i));
    config->device_id[0] = 0x00;
    config->device_id[1] = 0x1d;
    config->device_id[2] = 0xc1;
    config->process_id = uint16_t(0x100 + (seed & 0xff));
    config->preamp_count = 16;
    // Mic preamps with a pad (80, 84) first, line inputs without one (7) last.
    for (int i = 0; i < OSIM_RACK_MAX_PREAMPS; ++i)
        config->preamp_types[i] = i < 8 ? 80 : i < 24 ? 84 : 7;
    config->firmware[0] = 1;
    config->firmware[1] = 4;
    config->firmware[2] = 0;
}

aud_error_t osim_rack_new(osim_conmon_t *server, const osim_rack_config_t *config,
                          osim_rack_t **out)
{
    // The preamp count is checked here, because gain and flags are fixed-size arrays of
    // OSIM_RACK_MAX_PREAMPS.
    if (!server || !config || !out || config->preamp_count > OSIM_RACK_MAX_PREAMPS)
        return AUD_ERR_INVALIDPARAMETER;
    // Value-initialised: every plain member starts at zero.
    auto rack = std::make_unique<osim_rack_t>();
    rack->server = server;
    rack->config = *config;
    // Gains use 0x8000 plus 0x100 per dB, as in osim_rack_turn_gain, so 0x8000 is 0 dB.
    for (uint16_t &g : rack->gain)
        g = 0x8000;
    for (uint8_t i = 0; i < config->preamp_count; ++i)
        if (config->preamp_types[i] == 80)
            rack->gain[i] = 0x8500;  // the type-80 range starts at +5 dB
    // If the device cannot be added, the unique_ptr deletes the rack.
    if (aud_error_t e = osim_conmon_add_device(server, config->name, config->device_id,
                                               config->process_id, on_control, rack.get()))
        return e;
    *out = rack.release();
    return AUD_SUCCESS;
}

void osim_rack_release(osim_rack_t *rack)
{
    if (!rack)
        return;
    (void)osim_conmon_remove_device(rack->server, rack->config.name);
    aud_timer_release(rack->delay_timer);
    delete rack;
}

const osim_rack_config_t *osim_rack_config(const osim_rack_t *rack) { return &rack->config; }

aud_error_t osim_rack_set_name(osim_rack_t *rack, const char *name)
{
    // Names are limited to 31 characters. The comparison is case-sensitive, so a change of case
    // alone re-registers the device.
    if (!rack || !name || !*name || std::strlen(name) > 31)
        return AUD_ERR_INVALIDPARAMETER;
    if (std::strcmp(name, rack->config.name) == 0)
        return AUD_SUCCESS;
    (void)osim_conmon_remove_device(rack->server, rack->config.name);
    // The device is removed and added under the new name. On failure the old name is registered
    // again, and the config keeps the old name.
    aud_error_t e = osim_conmon_add_device(rack->server, name, rack->config.device_id, rack->config.process_id,
                                           on_control, rack);
    if (e != AUD_SUCCESS) {
        (void)osim_conmon_add_device(rack->server, rack->config.name, rack->config.device_id,
                                     rack->config.process_id, on_control, rack);
        return e;
    }
    (void)snprintf(rack->config.name, sizeof rack->config.name, "%s", name);
    return AUD_SUCCESS;
}

aud_error_t osim_rack_turn_control(osim_rack_t *rack, uint8_t preamp, uint16_t gain, uint8_t flags)
{
    if (!rack || preamp >= rack->config.preamp_count)
        return AUD_ERR_INVALIDPARAMETER;
    // The new value is stored even while vanished; only the report is skipped.
    rack->gain[preamp] = gain;
    rack->flags[preamp] = flags & 3;
    if (rack->vanished)
        return AUD_SUCCESS;
    uint8_t body[7];
    return emit(rack, body, preamp_report(rack, preamp, body));
}

uint16_t osim_rack_turn_gain(const osim_rack_config_t *config, uint8_t preamp, unsigned turn)
{
    // A real rack keeps every preamp inside its type's range: +5 to +60 dB
    // for type 80, -20 to +60 dB for the others.
    const bool narrow = config && preamp < OSIM_RACK_MAX_PREAMPS && config->preamp_types[preamp] == 80;
    const unsigned bottom_db = narrow ? 5 : 0;
    // turn wraps every 40. For type 80, turn 3 gives 0x8000 + (5 + 3) × 0x100 = 0x8800. For other
    // types, turn 3 gives 0x8300. A missing config or an index beyond the array counts as not type
    // 80.
    return static_cast<uint16_t>(0x8000 + (bottom_db + turn % 40) * 0x100);
}

bool osim_rack_preamp(const osim_rack_t *rack, uint8_t preamp, uint16_t *gain, uint8_t *flags)
{
    if (!rack || preamp >= rack->config.preamp_count)
        return false;
    *gain = rack->gain[preamp];
    *flags = rack->flags[preamp];
    return true;
}

uint32_t osim_rack_commands(const osim_rack_t *rack, uint8_t command)
{
    return rack ? rack->commands[command & 15] : 0;
}

uint32_t osim_rack_firmware_bytes(const osim_rack_t *rack, uint8_t command)
{
    return rack && (command == 6 || command == 7) ? rack->firmware_bytes[command - 6] : 0;
}

void osim_rack_set_runloop(osim_rack_t *rack, aud_runloop_t *loop)
{
    // The runloop can only be set once. The loop is recorded only when the timer is created, so a
    // failed attempt can be retried.
    if (!rack || rack->loop)
        return;
    if (aud_timer_new(loop, on_delay_timer, rack, &rack->delay_timer) == AUD_SUCCESS)
        rack->loop = loop;
    else
        rack->delay_timer = nullptr;
}

aud_error_t osim_rack_set_update_faults(osim_rack_t *rack, const osim_rack_update_faults_t *faults)
{
    if (!rack || !faults)
        return AUD_ERR_INVALIDPARAMETER;
    // A delay needs the timer, so it is refused until osim_rack_set_runloop has succeeded.
    if (faults->answer_delay_ms && !rack->delay_timer)
        return AUD_ERR_INVALIDSTATE;
    rack->faults = *faults;
    return AUD_SUCCESS;
}

void osim_rack_set_vanish_hook(osim_rack_t *rack, osim_rack_vanish_fn fn, void *user)
{
    if (!rack)
        return;
    rack->vanish_hook = fn;
    rack->vanish_user = user;
}

bool osim_rack_vanished(const osim_rack_t *rack) { return rack && rack->vanished; }

void osim_rack_reappear(osim_rack_t *rack)
{
    // Only the flag is cleared. Answers dropped at vanishing stay lost, and what the vanish hook
    // changed elsewhere is not undone here.
    if (rack)
        rack->vanished = false;
}

void osim_rack_update_report(const osim_rack_t *rack, osim_rack_update_report_t *out)
{
    if (rack && out)
        *out = rack->report;
}

bool osim_rack_update_image(const osim_rack_t *rack, uint8_t command, const uint8_t **data, size_t *size)
{
    if (!rack || (command != 6 && command != 7) || !data || !size)
        return false;
    // The pointer refers to the rack's own image and changes when the next start or chunk modifies
    // it.
    const std::vector<uint8_t> &image = rack->update.image[command - 6];
    *data = image.data();
    *size = image.size();
    return true;
}

void osim_rack_set_log(osim_rack_t *rack, osim_rack_log_fn fn, void *user)
{
    if (!rack)
        return;
    // A null fn restores printing to stdout.
    rack->log = fn;
    rack->log_user = user;
}

void osim_rack_set_command_hook(osim_rack_t *rack, osim_rack_command_fn fn, void *user)
{
    if (!rack)
        return;
    rack->command_hook = fn;
    rack->command_user = user;
}

void osim_rack_set_setting_fault(osim_rack_t *rack, osim_rack_setting_fault_t fault)
{
    // The fault is checked only by set-preamp requests.
    if (rack)
        rack->setting_fault = fault;
}
