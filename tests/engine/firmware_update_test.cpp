// Firmware updates through the engine against the simulated local ConMon
// server and racks (the program runs in a private network namespace, see the
// test main): the built-in release reaches the rack byte for byte, faults of
// the rack end the update with their text within the time-out, bad input ends
// it before the rack is touched, and acknowledgements that are not for the
// chunk in flight change nothing.
#include "core/cdefaultfirmware.h"
#include "engine/engine_internal.h"
#include "engine/updatelib.h"
#include "tests/engine/firmware_harness.h"

#include <QUrl>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using fwtest::Clock;
using fwtest::Event;
using fwtest::Recorder;

constexpr uint8_t kMain = 6;
constexpr uint8_t kFpga = 7;
const char kTimedOut[] = "Timed-out waiting for response from Stage Left. Firmware Update canceled.\n";

Recorder &rec() { return Recorder::get(); }

// The built-in release, copied out as the program does at start-up.
const std::string &builtin_folder()
{
    static const std::string folder = QUrl(cDefaultFirmware::extract()).toLocalFile().toStdString();
    return folder;
}

size_t chunks(size_t bytes) { return (bytes + 1023) / 1024; }

// A small release for one model: 12 main and 6 FPGA chunks.
std::string small_release(const std::string &root, const std::string &model, size_t main = 12000,
                          size_t fpga = 6000)
{
    osim::SampleRelease release;
    release.main_size = main;
    release.fpga_size = fpga;
    std::string error;
    EXPECT_TRUE(osim::write_sample_release(root, model, release, &error)) << error;
    return root;
}

// The target's reports from `from` on.
std::vector<Event> reports_of(const std::string &device, size_t from = 0)
{
    std::vector<Event> out;
    const std::vector<Event> all = rec().events();
    for (size_t i = from; i < all.size(); ++i)
        if (all[i].device == device && all[i].kind != "version" && all[i].kind != "removed")
            out.push_back(all[i]);
    return out;
}

// Position of the first such report from `from` on (the end when none).
size_t index_of(const std::string &kind, const std::string &device, size_t from)
{
    const std::vector<Event> all = rec().events();
    for (size_t i = from; i < all.size(); ++i)
        if (all[i].kind == kind && all[i].device == device)
            return i;
    return all.size();
}

std::vector<int> progress_of(const std::vector<Event> &events)
{
    std::vector<int> out;
    for (const Event &e : events)
        if (e.kind == "progress")
            out.push_back(e.value);
    return out;
}

// A chunk acknowledgement as a rack sends it.
std::vector<uint8_t> acknowledgement(uint8_t command, uint32_t offset)
{
    return {0x00, command, 0, 0, uint8_t(offset >> 24), uint8_t(offset >> 16), uint8_t(offset >> 8), uint8_t(offset)};
}

void emit_from(osim_conmon_t *server, const char *rack, const std::vector<uint8_t> &body)
{
    static const uint8_t vendor[8] = {'K', 'o', 'r', 'v', 'e', 'l', 0, 0};
    osim_emit_t msg{};
    msg.device_name = rack;
    msg.channel_type = 2;
    msg.named = true;
    msg.msg_type = 0xFFFF;
    msg.vendor_id = vendor;
    msg.body = body.data();
    msg.body_len = uint16_t(body.size());
    ASSERT_EQ(osim_conmon_emit(server, &msg, nullptr), AUD_SUCCESS);
}

class FirmwareUpdate : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_sim.start());
        engine_set_service_ports(1, m_sim.port());  // no ConMon Manager here
    }
    void TearDown() override
    {
        updateLibStop();
        rec().detach();
        m_sim.stop();
    }
    // Adds the racks, starts the engine and waits until every rack has
    // answered a version request: it is active and subscribed.
    void start_with(const std::vector<osim::RackSpec> &racks,
                    std::function<void(const char *, int)> progress_hook = {})
    {
        ASSERT_EQ(m_sim.add(racks), AUD_SUCCESS);
        rec().attach(std::move(progress_hook));
        ASSERT_EQ(updateLibStart(), 1);
        for (const osim::RackSpec &rack : racks)
            ASSERT_TRUE(rec().wait_kind("version", rack.rack.name, 30s)) << rack.rack.name << " never answered";
    }
    // Requests an update and waits for its end.
    Event update(const std::string &device, const std::string &folder, std::chrono::seconds limit = 60s)
    {
        const size_t from = rec().count();
        EXPECT_EQ(updateLibUpdateFirmware(device.c_str(), folder.c_str()), 1);
        Event ended;
        EXPECT_TRUE(rec().wait_kind("ended", device, limit, from, &ended)) << "the update of " << device
                                                                            << " never ended";
        return ended;
    }
    // The rack still answers: a version request comes back.
    void expect_answers(const std::string &device)
    {
        const size_t from = rec().count();
        ASSERT_EQ(updateLibRequestVersion(device.c_str()), 1);
        EXPECT_TRUE(rec().wait_kind("version", device, 10s, from)) << device << " no longer answers";
    }
    uint32_t firmware_commands(const std::string &rack)
    {
        uint32_t n = 0;
        for (uint8_t c = 5; c <= 8; ++c)
            n += m_sim.commands(rack, c);
        return n;
    }

    fwtest::SimRacks m_sim;
    fwtest::TempFolder m_temp;
};

class BuiltInRelease : public FirmwareUpdate, public ::testing::WithParamInterface<const char *> {};

TEST_P(BuiltInRelease, ReachesTheRackByteForByteAndTheNewVersionIsReadBack)
{
    const std::string model = GetParam();
    std::string folder;
    ASSERT_TRUE(osim::sample_model(model, &folder, nullptr));
    ASSERT_FALSE(builtin_folder().empty());
    start_with({osim::rack_spec("Stage Left", model, 16, 1), osim::rack_spec("Bystander", "Aster", 16, 2)});

    const size_t from = rec().count();
    const Event ended = update("Stage Left", builtin_folder(), 120s);
    EXPECT_TRUE(ended.success) << ended.text;
    EXPECT_EQ(ended.text, "");

    // Started first; progress from 0 to 100 and never back.
    const std::vector<Event> reports = reports_of("Stage Left", from);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().kind, "started");
    const std::vector<int> progress = progress_of(reports);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), 0);
    EXPECT_EQ(progress.back(), 100);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

    // The rack holds exactly the files, sent once each.
    const std::string dir = builtin_folder() + "/" + folder + "/";
    const std::vector<uint8_t> main = fwtest::read_file(dir + "DT_Main.bin");
    const std::vector<uint8_t> fpga = fwtest::read_file(dir + "DT_FPGA.bin");
    ASSERT_GT(main.size(), 100000u);
    ASSERT_GT(fpga.size(), 100000u);
    EXPECT_TRUE(m_sim.image("Stage Left", kMain) == main);
    EXPECT_TRUE(m_sim.image("Stage Left", kFpga) == fpga);
    EXPECT_EQ(m_sim.commands("Stage Left", kMain), chunks(main.size()));
    EXPECT_EQ(m_sim.commands("Stage Left", kFpga), chunks(fpga.size()));
    EXPECT_EQ(m_sim.commands("Stage Left", 5), 1u);
    EXPECT_EQ(m_sim.commands("Stage Left", 8), 1u);
    const osim_rack_update_report_t report = m_sim.report("Stage Left");
    EXPECT_STREQ(report.last_result, "accepted: firmware 1.5.0");

    // The version is read again once the update has ended.
    EXPECT_TRUE(rec().wait(
        [](const Event &e) { return e.kind == "version" && e.device == "Stage Left" && e.value == 10500; }, 10s,
        index_of("ended", "Stage Left", from)));
    EXPECT_EQ(firmware_commands("Bystander"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Engine, BuiltInRelease, ::testing::Values("Aster", "Birch"));

TEST_F(FirmwareUpdate, CedarTakesTheMainImageOnly)
{
    osim::SampleRelease release;
    release.main_size = 10000;
    std::string error;
    ASSERT_TRUE(osim::write_sample_release(m_temp.path(), "Cedar", release, &error)) << error;
    start_with({osim::rack_spec("Drum Riser", "Cedar", 8, 3)});

    const size_t from = rec().count();
    const Event ended = update("Drum Riser", m_temp.path());
    EXPECT_TRUE(ended.success) << ended.text;
    EXPECT_EQ(m_sim.commands("Drum Riser", kFpga), 0u);
    EXPECT_TRUE(m_sim.image("Drum Riser", kMain) == fwtest::read_file(m_temp.path() + "/UpdMere/DT_Main.bin"));
    // The progress counts no FPGA image: (sent + 1024) x 100 / (10000 + 2048).
    std::vector<int> expected{0};
    for (uint64_t sent = 1024; sent < 10000; sent += 1024)
        expected.push_back(int((sent + 1024) * 100 / 12048));
    expected.push_back(int((10000 + 1024) * 100 / 12048));
    expected.push_back(100);
    EXPECT_EQ(progress_of(reports_of("Drum Riser", from)), expected);
    EXPECT_STREQ(m_sim.report("Drum Riser").last_result, "accepted: firmware 1.5.0");
}

// The protocol has no answer to CMD_FW_END: a release the rack refuses ends
// as sent, and the version read afterwards tells.
TEST_F(FirmwareUpdate, AReleaseTheRackRefusesLeavesItsVersion)
{
    // Birch images in the Aster's folder.
    std::string error;
    ASSERT_TRUE(osim::write_sample_release(m_temp.path(), "Birch", osim::SampleRelease{}, &error)) << error;
    ASSERT_EQ(std::rename((m_temp.path() + "/UpdTarn").c_str(), (m_temp.path() + "/UpdFell").c_str()), 0);
    start_with({osim::rack_spec("Stage Left", "Aster", 16, 1)});

    const size_t from = rec().count();
    EXPECT_TRUE(update("Stage Left", m_temp.path()).success);
    EXPECT_STREQ(m_sim.report("Stage Left").last_result, "rejected: the main image is not for this rack");
    Event version;
    ASSERT_TRUE(rec().wait_kind("version", "Stage Left", 10s, index_of("ended", "Stage Left", from), &version));
    EXPECT_EQ(version.value, 10400);
}

// A version read asked for while the rack is being updated is not sent: its
// answer would tell the version before the update and could arrive after the
// end, where it would pass for the result. The update ends with a read of
// its own; other racks are read as usual.
TEST_F(FirmwareUpdate, VersionReadsWaitForTheEndOfTheRacksUpdate)
{
    small_release(m_temp.path(), "Aster");
    start_with({osim::rack_spec("Stage Left", "Aster", 16, 1), osim::rack_spec("Bystander", "Aster", 16, 2)},
               [](const char *, int) {
                   (void)updateLibRequestVersion("Stage Left");
                   (void)updateLibRequestVersion("Bystander");
               });
    const size_t from = rec().count();
    const Event ended = update("Stage Left", m_temp.path());
    ASSERT_TRUE(ended.success) << ended.text;
    // Answers to reads sent before the update began come before the rack
    // acknowledges its first chunk.
    const std::vector<Event> all = rec().events();
    size_t first_chunk = from;
    while (first_chunk < all.size() &&
           !(all[first_chunk].kind == "progress" && all[first_chunk].device == "Stage Left" && all[first_chunk].value > 0))
        ++first_chunk;
    const size_t end = index_of("ended", "Stage Left", from);
    ASSERT_LT(first_chunk, end);
    int read_during = 0, bystander_reads = 0;
    for (size_t i = first_chunk; i < end; ++i) {
        read_during += all[i].kind == "version" && all[i].device == "Stage Left";
        bystander_reads += all[i].kind == "version" && all[i].device == "Bystander";
    }
    EXPECT_EQ(read_during, 0);
    EXPECT_GT(bystander_reads, 0);
    Event version;
    ASSERT_TRUE(rec().wait_kind("version", "Stage Left", 10s, end, &version));
    EXPECT_EQ(version.value, 10500);
}

struct BadInput {
    const char *what;
    const char *device;
    // Spoils a good Aster release in folder; returns the folder to update from.
    std::function<std::string(const std::string &folder)> prepare;
    // The failure text, given that folder.
    std::function<std::string(const std::string &folder)> text;
};

std::string no_entry(const std::string &path)
{
    return "Failed (2) to open: " + path + " : No such file or directory\n";
}

const BadInput kBadInputs[] = {
    {"a folder that does not exist", "Stage Left", [](const std::string &f) { return f + "/nowhere"; },
     [](const std::string &f) { return no_entry(f + "/nowhere/UpdFell/DT_Main.bin"); }},
    {"no Update.dat", "Stage Left",
     [](const std::string &f) {
         EXPECT_EQ(::unlink((f + "/UpdFell/Update.dat").c_str()), 0);
         return f;
     },
     [](const std::string &f) { return no_entry(f + "/UpdFell/Update.dat"); }},
    {"a short Update.dat", "Stage Left",
     [](const std::string &f) {
         EXPECT_EQ(::truncate((f + "/UpdFell/Update.dat").c_str(), 10), 0);
         return f;
     },
     [](const std::string &f) { return "Too short (10 of 16 bytes): " + f + "/UpdFell/Update.dat\n"; }},
    {"no FPGA image", "Stage Left",
     [](const std::string &f) {
         EXPECT_EQ(::unlink((f + "/UpdFell/DT_FPGA.bin").c_str()), 0);
         return f;
     },
     [](const std::string &f) { return no_entry(f + "/UpdFell/DT_FPGA.bin"); }},
    {"a main image that cannot be read (a folder)", "Stage Left",
     [](const std::string &f) {
         EXPECT_EQ(::unlink((f + "/UpdFell/DT_Main.bin").c_str()), 0);
         EXPECT_EQ(::mkdir((f + "/UpdFell/DT_Main.bin").c_str(), 0755), 0);
         return f;
     },
     [](const std::string &f) { return "Failed (21) to open: " + f + "/UpdFell/DT_Main.bin : Is a directory\n"; }},
    {"an empty main image", "Stage Left",
     [](const std::string &f) {
         EXPECT_EQ(::truncate((f + "/UpdFell/DT_Main.bin").c_str(), 0), 0);
         return f;
     },
     [](const std::string &f) { return "Empty firmware file: " + f + "/UpdFell/DT_Main.bin\n"; }},
    {"a rack of another maker", "Keys", [](const std::string &f) { return f; },
     [](const std::string &) { return std::string("Invalid model: 0"); }},
    {"a rack that has left", "Gone", [](const std::string &f) { return f; },
     [](const std::string &) { return std::string("Failed to start firmware update for Gone - device not found\n"); }},
    {"a name never seen", "Nobody Here", [](const std::string &f) { return f; },
     [](const std::string &) {
         return std::string("Failed to start firmware update for Nobody Here - device not found\n");
     }},
};

TEST_F(FirmwareUpdate, BadInputEndsWithAClearMessageAndTouchesNoRack)
{
    start_with({osim::rack_spec("Stage Left", "Aster", 16, 1), osim::rack_spec("Keys", "Other", 8, 2),
                osim::rack_spec("Gone", "Aster", 8, 3)});
    m_sim.run([](osim::RackNetwork &racks, osim_conmon_t *) { ASSERT_EQ(racks.remove_rack("Gone"), AUD_SUCCESS); });
    ASSERT_TRUE(rec().wait_kind("removed", "Gone", 30s));

    int n = 0;
    for (const BadInput &c : kBadInputs) {
        SCOPED_TRACE(c.what);
        const std::string root = small_release(m_temp.path() + "/" + std::to_string(n++), "Aster");
        const std::string folder = c.prepare(root);
        const size_t from = rec().count();
        const Event ended = update(c.device, folder, 30s);
        EXPECT_FALSE(ended.success);
        EXPECT_EQ(ended.text, c.text(root));
        const std::vector<Event> reports = reports_of(c.device, from);
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports[0].kind, "started");
    }
    EXPECT_EQ(firmware_commands("Stage Left"), 0u);
    EXPECT_EQ(firmware_commands("Keys"), 0u);

    // Nothing is left behind: a good release still goes through.
    EXPECT_TRUE(update("Stage Left", small_release(m_temp.path() + "/good", "Aster")).success);
    EXPECT_EQ(m_sim.report("Stage Left").accepted, 1u);
}

struct RackFault {
    const char *what;
    osim_rack_update_faults_t faults;
    bool success;
};

void PrintTo(const RackFault &c, std::ostream *os) { *os << c.what; }

class RackFaults : public FirmwareUpdate, public ::testing::WithParamInterface<RackFault> {};

TEST_P(RackFaults, EndTheUpdateWithTheirTextWithinTheTimeOutAndSpareTheOtherRacks)
{
    const RackFault &c = GetParam();
    const std::string folder = small_release(m_temp.path(), "Aster");
    start_with({osim::rack_spec("Stage Left", "Aster", 16, 1), osim::rack_spec("Stage Right", "Birch", 16, 2)});
    ASSERT_EQ(m_sim.set_faults("Stage Left", c.faults), AUD_SUCCESS);

    const size_t from = rec().count();
    const Event ended = update("Stage Left", folder, 60s);
    const std::vector<Event> reports = reports_of("Stage Left", from);
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(ended.success, c.success) << ended.text;
    if (c.success) {
        EXPECT_TRUE(m_sim.image("Stage Left", kMain) == fwtest::read_file(folder + "/UpdFell/DT_Main.bin"));
    } else {
        EXPECT_EQ(ended.text, kTimedOut);
        // The wait started when the message after the last report left.
        const auto waited = ended.at - reports[reports.size() - 2].at;
        EXPECT_GE(waited, 10s);
        EXPECT_LT(waited, 30s);
    }
    if (c.faults.mode == OSIM_UPDATE_FAULT_VANISH) {
        EXPECT_TRUE(rec().wait_kind("removed", "Stage Left", 1s, from)) << "the rack never left the network";
    }
    expect_answers("Stage Right");
    EXPECT_EQ(firmware_commands("Stage Right"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, RackFaults,
    ::testing::Values(RackFault{"stops acknowledging", {OSIM_UPDATE_FAULT_STOP_ACKNOWLEDGING, 5, 0}, false},
                      RackFault{"acknowledges a wrong offset", {OSIM_UPDATE_FAULT_WRONG_OFFSET, 5, 0}, false},
                      RackFault{"vanishes", {OSIM_UPDATE_FAULT_VANISH, 5, 0}, false},
                      RackFault{"answers after the time-out", {OSIM_UPDATE_FAULT_NONE, 0, 11000}, false},
                      RackFault{"answers slowly", {OSIM_UPDATE_FAULT_NONE, 0, 40}, true}),
    [](const ::testing::TestParamInfo<RackFault> &info) { return "case" + std::to_string(info.index); });

// The local server refuses the update's messages: the send completion fails.
TEST_F(FirmwareUpdate, ARefusedMessageEndsTheUpdate)
{
    const std::string folder = small_release(m_temp.path(), "Aster");
    bool refused = false;
    start_with({osim::rack_spec("Stage Left", "Aster", 16, 1)}, [&](const char *, int percent) {
        // Runs on the engine thread, after the first chunk's acknowledgement.
        if (percent > 0 && !refused) {
            refused = true;
            m_sim.run([](osim::RackNetwork &, osim_conmon_t *server) {
                osim_conmon_faults_t faults{};
                faults.fail_opcode = 0x0400;  // send message
                faults.fail_status = 0x0003;
                osim_conmon_set_faults(server, &faults);
            });
        }
    });
    const Event ended = update("Stage Left", folder);
    EXPECT_FALSE(ended.success);
    EXPECT_EQ(ended.text, "Update Firmware for Stage Left failed.\n");
}

// The local server answers that it could not deliver CMD_FW_END: the rack
// may never have been told to take the images, so the update has failed.
TEST_F(FirmwareUpdate, ARefusedEndMessageIsAFailure)
{
    const std::string folder = small_release(m_temp.path(), "Aster");
    int acknowledgements = 0;
    start_with({osim::rack_spec("Stage Left", "Aster", 16, 1)}, [&](const char *, int) {
        // Runs on the engine thread; the first report is the start's, then
        // one per chunk (12 main, 6 FPGA): after the last, CMD_FW_END leaves.
        if (++acknowledgements == 1 + 18)
            m_sim.run([](osim::RackNetwork &, osim_conmon_t *server) {
                osim_conmon_faults_t faults{};
                faults.fail_opcode = 0x0400;  // send message
                faults.fail_status = 0x0003;
                osim_conmon_set_faults(server, &faults);
            });
    });
    const Event ended = update("Stage Left", folder);
    EXPECT_FALSE(ended.success);
    EXPECT_EQ(ended.text, "Update Firmware for Stage Left failed.\n");
    EXPECT_EQ(m_sim.commands("Stage Left", kFpga), 6u);
}

// Sends the client refuses at once, before anything leaves: the send rule's
// refusal hook plays the client. Runs on the engine thread.
struct Refusal {
    std::mutex lock;
    uint8_t command = 0;
    uint32_t offset = 0;           // of the chunk refused (chunks only)
    int refusals = 0;              // attempts refused before one is let through
    std::vector<Clock::time_point> attempts;  // of that message
};
Refusal g_refusal;

aud_error_t refuse_send(const char *device, const uint8_t *payload, size_t length)
{
    std::lock_guard<std::mutex> guard(g_refusal.lock);
    if (std::strcmp(device, "Stage Left") != 0 || length < 2 || payload[1] != g_refusal.command)
        return AUD_SUCCESS;
    if (g_refusal.command == kMain || g_refusal.command == kFpga) {
        const uint32_t offset = length < 8 ? 0 : uint32_t(payload[4]) << 24 | uint32_t(payload[5]) << 16 |
                                                     uint32_t(payload[6]) << 8 | payload[7];
        if (offset != g_refusal.offset)
            return AUD_SUCCESS;
    }
    g_refusal.attempts.push_back(Clock::now());
    if (int(g_refusal.attempts.size()) > g_refusal.refusals)
        return AUD_SUCCESS;
    return AUD_ERR_NOTCONN;
}

struct SyncRefusal {
    const char *what;
    uint8_t command;
    uint32_t offset;
    int refusals;
    int attempts;         // of the refused message
    const char *text;     // null: the update succeeds
    uint32_t main_chunks; // CMD_FW_MAIN the rack received
};

void PrintTo(const SyncRefusal &c, std::ostream *os) { *os << c.what; }

class SyncRefusals : public FirmwareUpdate, public ::testing::WithParamInterface<SyncRefusal> {
protected:
    void TearDown() override
    {
        FirmwareUpdate::TearDown();
        engine_set_send_refusal_hook(nullptr);
    }
};

// A chunk the client will not take is offered again every 100 ms, 20 times
// over: a short run of refusals (a local server restarting) costs nothing.
TEST_P(SyncRefusals, ChunksAreOfferedAgainTheStartIsNot)
{
    const SyncRefusal &c = GetParam();
    const std::string folder = small_release(m_temp.path(), "Aster");
    {
        std::lock_guard<std::mutex> guard(g_refusal.lock);
        g_refusal.command = c.command;
        g_refusal.offset = c.offset;
        g_refusal.refusals = c.refusals;
        g_refusal.attempts.clear();
    }
    engine_set_send_refusal_hook(refuse_send);
    start_with({osim::rack_spec("Stage Left", "Aster", 16, 1)});

    const size_t from = rec().count();
    const Event ended = update("Stage Left", folder);
    EXPECT_EQ(ended.success, c.text == nullptr) << ended.text;
    EXPECT_EQ(ended.text, c.text ? c.text : "");
    EXPECT_EQ(m_sim.commands("Stage Left", kMain), c.main_chunks);
    std::vector<Clock::time_point> attempts;
    {
        std::lock_guard<std::mutex> guard(g_refusal.lock);
        attempts = g_refusal.attempts;
    }
    EXPECT_EQ(int(attempts.size()), c.attempts);
    // Each attempt after a refusal waits the send rule's 100 ms and the
    // update's own 100 ms (a lower bound: the pauses never end early).
    if (c.command != 5 && attempts.size() > 1) {
        Clock::duration shortest = attempts[1] - attempts[0];
        for (size_t i = 2; i < attempts.size(); ++i)
            shortest = std::min(shortest, attempts[i] - attempts[i - 1]);
        EXPECT_GE(shortest, 200ms);
    }
    // Nothing follows the report of the end: no progress after a failure.
    const std::vector<Event> reports = reports_of("Stage Left", from);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().kind, "ended");
    if (c.command == 5) {
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_EQ(reports.front().kind, "started");
        EXPECT_EQ(m_sim.commands("Stage Left", 5), 0u);
    }
    // Nothing follows the end, for this rack or under any other name.
    std::this_thread::sleep_for(300ms);
    const std::vector<Event> all = rec().events();
    const size_t end = index_of("ended", "Stage Left", from);
    for (size_t i = end + 1; i < all.size(); ++i)
        EXPECT_NE(all[i].kind, "progress") << "progress " << all[i].value << " for \"" << all[i].device
                                           << "\" after the end";
}

INSTANTIATE_TEST_SUITE_P(
    Engine, SyncRefusals,
    ::testing::Values(
        SyncRefusal{"CMD_FW_START refused", 5, 0, 1000, 1,
                    "Failed to send CRC message to device. Firmware update of Stage Left aborted.\n", 0},
        SyncRefusal{"a chunk refused 20 times, then taken", kMain, 1024, 20, 21, nullptr, 12},
        SyncRefusal{"a chunk refused every time", kMain, 1024, 1000, 21, "Update failed on retry\n", 1}),
    [](const ::testing::TestParamInfo<SyncRefusal> &info) { return "case" + std::to_string(info.index); });

// The rack is not asked for its preamps while its firmware is updated (the
// answers would race the chunks), and is again once the update succeeded.
TEST_F(FirmwareUpdate, PreampsAreNotFetchedDuringTheUpdateAndAreAfterIt)
{
    const std::string folder = small_release(m_temp.path(), "Aster");
    bool asked = false;
    start_with({osim::rack_spec("Stage Left", "Aster", 16, 1)}, [&](const char *, int) {
        if (!asked) {
            asked = true;
            (void)updateLibNeedPreamps("Stage Left");
        }
    });
    const Event ended = update("Stage Left", folder);
    ASSERT_TRUE(ended.success) << ended.text;
    EXPECT_TRUE(asked);
    EXPECT_EQ(m_sim.commands("Stage Left", 3), 0u);

    ASSERT_EQ(updateLibNeedPreamps("Stage Left"), 1);
    const Clock::time_point limit = Clock::now() + 10s;
    while (m_sim.commands("Stage Left", 3) == 0 && Clock::now() < limit)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(m_sim.commands("Stage Left", 3), 1u);
}

// What happens to the image files on disk while the update runs; the hook runs
// on the engine thread inside a progress report.
struct DiskChange {
    const char *what;
    int at_percent_above;  // -1: at the first report (0), after CMD_FW_START
    std::function<void(const std::string &main)> change;
    std::function<std::string(const std::string &main)> text;
    uint32_t main_chunks_sent;
};

void PrintTo(const DiskChange &c, std::ostream *os) { *os << c.what; }

class DiskChanges : public FirmwareUpdate, public ::testing::WithParamInterface<DiskChange> {};

TEST_P(DiskChanges, EndTheUpdateWithAClearMessage)
{
    const DiskChange &c = GetParam();
    const std::string main = small_release(m_temp.path(), "Aster", 1 << 20) + "/UpdFell/DT_Main.bin";
    bool changed = false;
    start_with({osim::rack_spec("Stage Left", "Aster", 16, 1)}, [&](const char *, int percent) {
        if (!changed && percent > c.at_percent_above) {
            changed = true;
            c.change(main);
        }
    });
    const Event ended = update("Stage Left", m_temp.path(), 30s);
    EXPECT_FALSE(ended.success);
    EXPECT_EQ(ended.text, c.text(main));
    EXPECT_EQ(m_sim.commands("Stage Left", kMain), c.main_chunks_sent);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, DiskChanges,
    ::testing::Values(
        // Without a check the update would send the short rest and then
        // empty chunks for ever. (Well past what the engine has read ahead.)
        DiskChange{"the main image shrinks", 0,
                   [](const std::string &main) { ASSERT_EQ(::truncate(main.c_str(), 300000), 0); },
                   [](const std::string &main) {
                       return "File shorter than measured (300000 of 1048576 bytes): " + main + "\n";
                   },
                   300000 / 1024},
        DiskChange{"the main image is removed", -1,
                   [](const std::string &main) { ASSERT_EQ(::unlink(main.c_str()), 0); },
                   [](const std::string &main) { return "Cannot find main file: " + main + "\n"; }, 0}),
    [](const ::testing::TestParamInfo<DiskChange> &info) { return "case" + std::to_string(info.index); });

// A second update requested while one runs waits in the request ring and runs
// after the first ended; it is not thrown away.
TEST_F(FirmwareUpdate, ASecondUpdateWaitsForTheFirstThenRuns)
{
    small_release(m_temp.path(), "Aster");
    small_release(m_temp.path(), "Birch");
    start_with({osim::rack_spec("Stage Left", "Aster", 16, 1), osim::rack_spec("Stage Right", "Birch", 16, 2)});

    const size_t from = rec().count();
    ASSERT_EQ(updateLibUpdateFirmware("Stage Left", m_temp.path().c_str()), 1);
    ASSERT_EQ(updateLibUpdateFirmware("Stage Right", m_temp.path().c_str()), 1);
    Event first, second;
    ASSERT_TRUE(rec().wait_kind("ended", "Stage Left", 60s, from, &first));
    ASSERT_TRUE(rec().wait_kind("ended", "Stage Right", 60s, from, &second));
    EXPECT_TRUE(first.success) << first.text;
    EXPECT_TRUE(second.success) << second.text;

    // The second started only after the first had ended.
    const std::vector<Event> all = rec().events();
    std::vector<std::string> order;
    for (size_t i = from; i < all.size(); ++i)
        if (all[i].kind == "started" || all[i].kind == "ended")
            order.push_back(all[i].kind + " " + all[i].device);
    EXPECT_EQ(order, (std::vector<std::string>{"started Stage Left", "ended Stage Left", "started Stage Right",
                                               "ended Stage Right"}));
    EXPECT_EQ(m_sim.report("Stage Left").accepted, 1u);
    EXPECT_EQ(m_sim.report("Stage Right").accepted, 1u);
}

TEST_F(FirmwareUpdate, AcknowledgementsForAnotherChunkOrRackAreIgnored)
{
    const std::string folder = small_release(m_temp.path(), "Aster");
    start_with({osim::rack_spec("Stage Left", "Aster", 16, 1), osim::rack_spec("Stage Right", "Birch", 16, 2)});
    // Chunk 4 (offset 3072) stays unacknowledged.
    ASSERT_EQ(m_sim.set_faults("Stage Left", {OSIM_UPDATE_FAULT_STOP_ACKNOWLEDGING, 3, 0}), AUD_SUCCESS);
    const size_t from = rec().count();
    ASSERT_EQ(updateLibUpdateFirmware("Stage Left", folder.c_str()), 1);
    const Clock::time_point limit = Clock::now() + 30s;
    while (m_sim.report("Stage Left").chunks < 4 && Clock::now() < limit)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(m_sim.report("Stage Left").chunks, 4u);
    ASSERT_EQ(progress_of(reports_of("Stage Left", from)).size(), 4u);  // 0 and three acknowledgements

    const size_t before = rec().count();
    m_sim.run([](osim::RackNetwork &, osim_conmon_t *server) {
        emit_from(server, "Stage Right", acknowledgement(kMain, 3072));  // another rack
        emit_from(server, "Stage Left", acknowledgement(kMain, 2048));   // an earlier chunk
        emit_from(server, "Stage Left", acknowledgement(kFpga, 3072));   // the other image
    });
    // The rack's answer to a later request comes after them on the same way.
    expect_answers("Stage Right");
    EXPECT_TRUE(progress_of(reports_of("Stage Left", before)).empty());

    // The right one moves the update on.
    m_sim.run([](osim::RackNetwork &, osim_conmon_t *server) {
        emit_from(server, "Stage Left", acknowledgement(kMain, 3072));
    });
    EXPECT_TRUE(rec().wait_kind("progress", "Stage Left", 10s, before));
    Event ended;
    ASSERT_TRUE(rec().wait_kind("ended", "Stage Left", 30s, from, &ended));
    EXPECT_EQ(ended.text, kTimedOut);
    EXPECT_EQ(m_sim.report("Stage Left").chunks, 5u);
}

}  // namespace
