// The device browse end to end inside a private network namespace: the
// simulated responder advertises racks on lo, the browse finds them through
// our DNS-SD client and reports them as added, changed and removed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "netaudio/browse/db_browse.h"
#include "netaudio/browse/db_browse_internal.h"
#include "netaudio/browse/mdns_querier.h"
#include "netaudio/ddm/dapi_env.h"
#include "netaudio/platform/aud_log.h"
#include "netaudio/platform/aud_runloop.h"
#include "sim/mdns/sim_mdns.h"
#include "tests/netaudio/browse/netns.h"

using namespace std::chrono_literals;
using ostrand::sim::MdnsRack;
using ostrand::sim::MdnsResponder;

namespace {

// One device callback as recorded: the device name and the event type the browse passed.
struct Event {
    std::string name;
    int type;
};

// Each test starts in its own network namespace, with a log that captures every line and a
// runloop. A test then starts the simulated responder and a browse, drives the loop with
// run_until, and checks events, the device tree and log text. The device and changed callbacks are
// set without a user pointer, so they reach the fixture through current.
class BrowseNetns : public ::testing::Test {
protected:
    void SetUp() override
    {
        // On failure this skips and returns from SetUp, leaving log, loop and browse null.
        BROWSE_ENTER_NETNS();
        lo = browse_test::lo_index();
        ASSERT_EQ(aud_log_new(&log), AUD_SUCCESS);
        aud_log_set_level(log, AUD_LOG_VERBOSE);
        aud_log_set_sink_level(log, AUD_LOG_SINK_STDERR, AUD_LOG_NONE);
        aud_log_set_sink_level(log, AUD_LOG_SINK_CALLBACK, AUD_LOG_VERBOSE);
        // Every line at any level goes to log_lines and none to stderr, so logged() sees all of
        // the browse's text.
        aud_log_set_callback(log, &BrowseNetns::on_log, this);
        ASSERT_EQ(aud_runloop_new(log, &loop), AUD_SUCCESS);
        current = this;
    }

    // Releases the browse before the responder and the loop it runs on, and the log last, since
    // the loop was made with it.
    void TearDown() override
    {
        db_browse_release(browse);
        responder.stop(false);
        aud_runloop_release(loop);
        aud_log_release(log);
        current = nullptr;
    }

    static void on_log(void *user, unsigned, const char *line)
    {
        static_cast<BrowseNetns *>(user)->log_lines.emplace_back(line);
    }
    static void on_device(void *, const db_browse_event_t *ev, int type)
    {
        current->events.push_back({db_browse_event_name(ev), type});
    }
    static void on_changed(void *) { ++current->changed_calls; }

    // With no interfaces given, the responder serves lo alone; ttls is passed through unchanged.
    void start_responder(const std::vector<ostrand::sim::MdnsInterface> &ifaces = {},
                         ostrand::sim::MdnsTtls ttls = {})
    {
        std::vector<ostrand::sim::MdnsInterface> use = ifaces;
        if (use.empty())
            use.push_back({lo, 0x7f000001});
        ASSERT_EQ(responder.start(use, ttls), AUD_SUCCESS);
    }

    // Builds a conmon-device browse on the fixture's loop with both callbacks. It is then started
    // on count interfaces, index0 first, with the given resolve time-out in seconds. With this one
    // type, the default limit of 22 gives 21 concurrent resolves, as the resolve-limit test
    // asserts.
    void start_browse(uint32_t count, uint32_t index0, uint32_t timeout_s = 30,
                      uint32_t limit = 22)
    {
        ASSERT_EQ(db_browse_create_with_loop(loop, log, DB_BROWSE_TYPE_CONMON_DEVICE, &browse),
                  AUD_SUCCESS);
        ASSERT_EQ(db_browse_set_handle_limit(browse, limit), AUD_SUCCESS);
        db_browse_set_device_callback(browse, on_device);
        db_browse_set_changed_callback(browse, on_changed);
        db_browse_config_t cfg;
        db_browse_config_init(&cfg);
        cfg.interface_count = count;
        cfg.interface_indexes[0] = index0;
        cfg.resolve_timeout_secs = timeout_s;
        ASSERT_EQ(db_browse_start_with_config(browse, &cfg), AUD_SUCCESS);
    }

    // Runs the event loop until pred holds or the time is up.
    bool run_until(const std::function<bool()> &pred, std::chrono::milliseconds limit)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            // Each step waits at most 20 ms, so the deadline is overshot by about one step plus
            // the work done in it.
            aud_utime_t wait{0, 20000};
            aud_runloop_process_once(loop, &wait);
        }
        return true;
    }
    // Runs the loop for the whole of d, since the predicate never holds.
    void run_for(std::chrono::milliseconds d)
    {
        run_until([] { return false; }, d);
    }

    bool has_event(const std::string &name, int type) const
    {
        for (const Event &e : events)
            if (e.name == name && e.type == type)
                return true;
        return false;
    }
    bool logged(const std::string &part) const
    {
        for (const std::string &l : log_lines)
            if (l.find(part) != std::string::npos)
                return true;
        return false;
    }
    // Counts lines, not occurrences: a line that holds part twice counts once.
    size_t count_logged(const std::string &part) const
    {
        return static_cast<size_t>(std::count_if(log_lines.begin(), log_lines.end(), [&](const std::string &l) {
            return l.find(part) != std::string::npos;
        }));
    }
    db_browse_device_t *device(const char *name)
    {
        return db_browse_tree_find_device(db_browse_get_tree(browse), name);
    }

    // The host is "host-" plus the name's hash reduced below 100000, so one name always gets the
    // same host within a run. Every rack shares one device id and process 1; only model and
    // channels vary in the conmon TXT data.
    static MdnsRack rack(const std::string &name, const std::string &model = "KRVLAST",
                         uint32_t channels = 0x10)
    {
        MdnsRack r;
        r.name = name;
        r.host = "host-" + std::to_string(std::hash<std::string>{}(name) % 100000);
        r.cmc_txt = ostrand::sim::default_cmc_txt("00112233445566aa", 1, model, channels);
        return r;
    }

    // The fixture that the static device and changed callbacks write to; set in SetUp and cleared
    // in TearDown.
    static inline BrowseNetns *current = nullptr;
    unsigned lo = 0;
    aud_log_t *log = nullptr;
    aud_runloop_t *loop = nullptr;
    db_browse_t *browse = nullptr;
    MdnsResponder responder;
    std::vector<Event> events;
    std::vector<std::string> log_lines;
    int changed_calls = 0;
};

// One rack goes through all three events. It is added with model, channels, port and instance id
// taken from its TXT data, changed when channels go from 0x10 to 0x20, and then removed, after
// which the tree is empty.
TEST_F(BrowseNetns, RackAppearingChangingAndLeavingIsAddedChangedRemoved)
{
    start_responder();
    start_browse(1, lo);
    ASSERT_EQ(responder.add_rack(rack("Aster-01", "KRVLAST", 0x10)), AUD_SUCCESS);
    ASSERT_TRUE(run_until([&] { return has_event("Aster-01", DB_BROWSE_EVENT_ADDED); }, 5s));
    db_browse_device_t *d = device("Aster-01");
    ASSERT_NE(d, nullptr);
    const uint8_t *model = db_browse_device_model(d);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(std::memcmp(model, "KRVLAST\0", 8), 0);
    EXPECT_EQ(db_browse_device_conmon_channels(d), 0x10u);
    EXPECT_EQ(db_browse_device_conmon_port(d), 8800);
    const db_browse_instance_id_t *id = db_browse_device_instance_id(d);
    ASSERT_NE(id, nullptr);
    // The id text "00112233445566aa" given to default_cmc_txt, read two hex digits per byte.
    const uint8_t want_id[8] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xaa};
    EXPECT_EQ(std::memcmp(id->device_id, want_id, 8), 0);
    EXPECT_EQ(id->process_id, 1);
    // The addition must also have fired the changed callback at least once.
    EXPECT_GE(changed_calls, 1);

    ASSERT_EQ(responder.update_cmc_txt("Aster-01",
                                       ostrand::sim::default_cmc_txt("00112233445566aa", 1,
                                                                     "KRVLAST", 0x20)),
              AUD_SUCCESS);
    ASSERT_TRUE(run_until([&] { return has_event("Aster-01", DB_BROWSE_EVENT_CHANGED); }, 5s));
    EXPECT_EQ(db_browse_device_conmon_channels(device("Aster-01")), 0x20u);

    ASSERT_EQ(responder.remove_rack("Aster-01"), AUD_SUCCESS);
    ASSERT_TRUE(run_until([&] { return has_event("Aster-01", DB_BROWSE_EVENT_REMOVED); }, 5s));
    EXPECT_EQ(device("Aster-01"), nullptr);
    EXPECT_EQ(db_browse_tree_device_count(db_browse_get_tree(browse)), 0u);
}

// After the update to 0x20 the first TXT data is still cached. Switching back to it must still
// reach the tree, not be dropped as an already known record.
TEST_F(BrowseNetns, QuickChangeAndChangeBackReachesTheTree)
{
    start_responder();
    start_browse(1, lo);
    auto txt = [](uint32_t channels) {
        return ostrand::sim::default_cmc_txt("00112233445566aa", 1, "KRVLAST", channels);
    };
    ASSERT_EQ(responder.add_rack(rack("Flip", "KRVLAST", 0x10)), AUD_SUCCESS);
    ASSERT_TRUE(run_until([&] { return has_event("Flip", DB_BROWSE_EVENT_ADDED); }, 5s));
    run_for(1100ms); // the first record is now old enough to be flushed
    ASSERT_EQ(responder.update_cmc_txt("Flip", txt(0x20)), AUD_SUCCESS);
    ASSERT_TRUE(run_until([&] { return db_browse_device_conmon_channels(device("Flip")) == 0x20; }, 5s));
    // Back to the first data while it is still cached.
    ASSERT_EQ(responder.update_cmc_txt("Flip", txt(0x10)), AUD_SUCCESS);
    ASSERT_TRUE(run_until([&] { return db_browse_device_conmon_channels(device("Flip")) == 0x10; }, 5s));
}

// One row of the TXT table: what the rack advertises, whether the tree should hold it, and the
// model bytes and channel count it should then store.
struct TxtCase {
    const char *name;
    uint16_t port;
    const char *model;
    uint32_t channels;
    bool added;
    uint8_t want_model[8];
    uint32_t want_channels;
};

// Nine racks are advertised at once and seven must appear. A 31-character name is kept and a
// 32-character one refused, and port zero is refused. The model is kept as at most eight bytes,
// with "_41424344" stored as the bytes 0x41 to 0x44. A channels text of "10" becomes 16, and of
// two model keys the first wins.
TEST_F(BrowseNetns, TxtRecordsNamesAndPortsAsTheTreeStoresThem)
{
    const TxtCase cases[] = {
        {"Model-Text", 8800, "KRVLAST", 0x10, true, {'K', 'R', 'V', 'L', 'A', 'S', 'T', 0}, 0x10},
        {"Model-Hex", 8800, "_41424344", 0x10, true, {0x41, 0x42, 0x43, 0x44, 0, 0, 0, 0}, 0x10},
        // Ten characters: the first eight stay, the key counts as failed.
        {"Model-Long", 8800, "ABCDEFGHIJ", 0x10, true, {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}, 0x10},
        {"Channels-Ten", 8800, "KRVLBIR", 0x10, true, {'K', 'R', 'V', 'L', 'B', 'I', 'R', 0}, 16},
        {"N234567890123456789012345678901", 8800, "KRVLCED", 1, true, {'K', 'R', 'V', 'L', 'C', 'E', 'D', 0}, 1},
        {"N2345678901234567890123456789012", 8800, "KRVLCED", 1, false, {}, 0},
        {"Port-Zero", 0, "KRVLAST", 1, false, {}, 0},
        {"Model-Eight", 8800, "KRVLASTR", 2, true, {'K', 'R', 'V', 'L', 'A', 'S', 'T', 'R'}, 2},
        // The first of two "model" keys counts.
        {"Model-Twice", 8800, "KRVLCED", 3, true, {'K', 'R', 'V', 'L', 'C', 'E', 'D', 0}, 3},
    };
    start_responder();
    start_browse(1, lo);
    std::vector<MdnsRack> racks;
    for (const TxtCase &c : cases) {
        MdnsRack r = rack(c.name, c.model, c.channels);
        r.cmc_port = c.port;
        // Channels-Ten's channels value becomes the text "10", which the tree must store as 16.
        if (std::string(c.name) == "Channels-Ten")
            for (auto &kv : r.cmc_txt)
                if (kv.first == "channels")
                    kv.second = "10";
        // A second, empty model key is appended after the real one.
        if (std::string(c.name) == "Model-Twice")
            r.cmc_txt.push_back({"model", ""});
        racks.push_back(r);
    }
    ASSERT_EQ(responder.add_racks(racks), AUD_SUCCESS);
    // Waits for at least seven devices, then runs another half second, so any device beyond the
    // seven would show in the count.
    ASSERT_TRUE(run_until([&] { return db_browse_tree_device_count(db_browse_get_tree(browse)) >= 7; }, 5s));
    run_for(500ms); // time for anything that should not come
    EXPECT_EQ(db_browse_tree_device_count(db_browse_get_tree(browse)), 7u);
    for (const TxtCase &c : cases) {
        SCOPED_TRACE(c.name);
        db_browse_device_t *d = device(c.name);
        if (!c.added) {
            EXPECT_EQ(d, nullptr);
            continue;
        }
        ASSERT_NE(d, nullptr);
        const uint8_t *model = db_browse_device_model(d);
        ASSERT_NE(model, nullptr);
        EXPECT_EQ(std::memcmp(model, c.want_model, 8), 0);
        EXPECT_EQ(db_browse_device_conmon_channels(d), c.want_channels);
    }
    EXPECT_TRUE(logged("NOT adding conmon device Port-Zero with target port of zero"));
    EXPECT_TRUE(logged("Ignoring invalid name \"N2345678901234567890123456789012\""));
}

// A 2-second resolve time-out and 21 resolves allowed: 22 unanswered instances fill every slot and
// leave one queued.
TEST_F(BrowseNetns, TwentySecondInstanceWaitsForAFreeResolve)
{
    start_responder();
    start_browse(1, lo, 2);
    ASSERT_EQ(db_adhoc_browse_max_resolves(db_browse_adhoc(browse)), 21u);
    // The racks never answer a resolve, so every started resolve stays busy
    // until its time-out.
    std::vector<MdnsRack> racks;
    // Rack-0 through Rack-21, each answering resolves only on an interface index other than lo.
    for (int i = 0; i < 22; ++i) {
        MdnsRack r = rack("Rack-" + std::to_string(i));
        r.resolve_interfaces = {9999};
        racks.push_back(r);
    }
    ASSERT_EQ(responder.add_racks(racks), AUD_SUCCESS);
    db_adhoc_browse_t *adhoc = db_browse_adhoc(browse);
    // Every instance is resolving or queued once all 22 have been browsed.
    ASSERT_TRUE(run_until([&] {
        return db_adhoc_browse_active_resolves(adhoc) + db_adhoc_browse_queued_resolves(adhoc) == 22;
    }, 5s));
    EXPECT_EQ(db_adhoc_browse_active_resolves(adhoc), 21u);
    EXPECT_EQ(db_adhoc_browse_queued_resolves(adhoc), 1u);
    // The first time-outs free resolves; the waiting instance starts before
    // any of them is tried again.
    ASSERT_TRUE(run_until([&] { return logged("resolve 'Rack-21' initiated"); }, 6s));
    EXPECT_TRUE(logged("timed out, removing and reconfirming"));
    // Rack-0 initiated only once shows that the queued Rack-21 took a freed slot before any
    // timed-out instance was retried.
    EXPECT_EQ(count_logged("resolve 'Rack-0' initiated"), 1u);
}

// The rack answers the browse on lo but its resolve only on vx0. The browse listens on lo, so the
// resolve can only time out, here after one second.
TEST_F(BrowseNetns, ResolveAnsweredOnlyOnAnotherInterfaceTimesOutAndIsReconfirmed)
{
    // A second interface in the same namespace: one end of a veth pair.
    ASSERT_EQ(std::system("ip link add vx0 type veth peer name vx1 && ip addr add 10.66.0.1/24 dev vx0 "
                          "&& ip link set vx0 up && ip link set vx1 up"),
              0);
    unsigned vx0 = if_nametoindex("vx0");
    ASSERT_NE(vx0, 0u);
    start_responder({{lo, 0x7f000001}, {vx0, 0x0a420001}});
    start_browse(1, lo, 1);
    MdnsRack r = rack("Elsewhere");
    r.browse_interfaces = {lo};
    r.resolve_interfaces = {vx0};
    // Read before the rack appears, so the later comparison sees the reconfirms this test causes.
    uint64_t reconfirms_before = mdns_querier_stats().reconfirms;
    ASSERT_EQ(responder.add_rack(r), AUD_SUCCESS);
    ASSERT_TRUE(run_until([&] { return logged("Resolve conmon device/Elsewhere"); }, 5s));
    EXPECT_TRUE(logged("timed out, removing and reconfirming"));
    EXPECT_GT(mdns_querier_stats().reconfirms, reconfirms_before);
    // The pointer is asked for again and confirmed, so the instance is not
    // reported lost; its resolve is tried again later, with a longer wait.
    ASSERT_TRUE(run_until([&] { return count_logged("resolve 'Elsewhere' initiated") >= 2; }, 10s));
    EXPECT_FALSE(logged("Removing conmon device \"Elsewhere\""));
    // Never resolved, so never put in the tree and never reported.
    EXPECT_EQ(device("Elsewhere"), nullptr);
    EXPECT_TRUE(events.empty());
}

// With an interface count of zero the browse takes nothing in. There are no events and no changed
// calls, the tree stays empty, and the ignored advertisement is logged.
TEST_F(BrowseNetns, InterfaceCountZeroIgnoresEverything)
{
    start_responder();
    start_browse(0, 0);
    ASSERT_EQ(responder.add_rack(rack("Ignored")), AUD_SUCCESS);
    run_for(1500ms);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(changed_calls, 0);
    EXPECT_EQ(db_browse_tree_device_count(db_browse_get_tree(browse)), 0u);
    EXPECT_TRUE(logged("Ignoring advertisement Ignored._netaudio-cmc._udp."));
}

// An interface index of 0 leaves network 0 unfiltered; the first advertisement, which arrives on
// lo, fixes its index to lo.
TEST_F(BrowseNetns, UnknownNetworkIndexIsLearnedFromTheFirstAdvertisement)
{
    start_responder();
    start_browse(1, 0);
    ASSERT_EQ(responder.add_rack(rack("First")), AUD_SUCCESS);
    ASSERT_TRUE(run_until([&] { return has_event("First", DB_BROWSE_EVENT_ADDED); }, 5s));
    EXPECT_EQ(db_adhoc_browse_interface_index(db_browse_adhoc(browse), 0), lo);
    EXPECT_TRUE(logged("No interface index filter defined for network 0"));
}

// The resolve is never answered and the 30-second time-out is far off, so only the rack's removal
// ends it. No event may come, since the device never reached the tree.
TEST_F(BrowseNetns, InstanceRemovedBeforeItsResolveCompletesIsNeverReported)
{
    start_responder();
    start_browse(1, lo, 30);
    MdnsRack r = rack("Fleeting");
    r.resolve_interfaces = {9999};
    ASSERT_EQ(responder.add_rack(r), AUD_SUCCESS);
    db_adhoc_browse_t *adhoc = db_browse_adhoc(browse);
    ASSERT_TRUE(run_until([&] { return db_adhoc_browse_active_resolves(adhoc) == 1; }, 5s));
    ASSERT_EQ(responder.remove_rack("Fleeting"), AUD_SUCCESS);
    ASSERT_TRUE(run_until([&] { return db_adhoc_browse_active_resolves(adhoc) == 0; }, 5s));
    EXPECT_TRUE(events.empty());
}

TEST_F(BrowseNetns, RestartReportsEveryDeviceRemovedThenFindsThemAgain)
{
    start_responder();
    start_browse(1, lo);
    ASSERT_EQ(responder.add_racks({rack("B-Rack"), rack("a-rack")}), AUD_SUCCESS);
    ASSERT_TRUE(run_until([&] { return db_browse_tree_device_count(db_browse_get_tree(browse)) == 2; }, 5s));
    db_browse_tree_t *tree = db_browse_get_tree(browse);
    // "a-rack" comes before "B-Rack", which plain byte order would reverse, since 'B' sorts before
    // 'a'.
    EXPECT_STREQ(db_browse_device_name(db_browse_tree_device_at(tree, 0)), "a-rack");
    EXPECT_STREQ(db_browse_device_name(db_browse_tree_device_at(tree, 1)), "B-Rack");
    events.clear();
    // A domain-changed event whose id bytes are all 0xff, the first-byte value the domain test
    // treats as the ad hoc domain.
    db_browse_domain_info_t info{};
    std::memset(info.domain_id, 0xff, sizeof info.domain_id);
    info.permissions = 0x1fffffff;
    info.access_flags = 5;
    ASSERT_EQ(db_browse_domain_event(browse, DB_BROWSE_DOMAIN_CHANGED, &info), AUD_SUCCESS);
    // Checked without running the loop, so the removals are reported inside db_browse_domain_event
    // itself.
    EXPECT_TRUE(has_event("a-rack", DB_BROWSE_EVENT_REMOVED));
    EXPECT_TRUE(has_event("B-Rack", DB_BROWSE_EVENT_REMOVED));
    EXPECT_EQ(db_browse_tree_device_count(tree), 0u);
    ASSERT_TRUE(run_until([&] { return db_browse_tree_device_count(tree) == 2; }, 5s));
}

// The browse is pointed at vy0 while the responder serves lo only, so the rack can be found only
// as a loopback advertisement. When accepted, it is added as a conmon device. When refused,
// nothing arrives within a second, even though the rack is still advertised from the first pass.
TEST_F(BrowseNetns, AdvertisementsOnLoopbackFormTheLoopbackNetworkWhenAccepted)
{
    ASSERT_EQ(std::system("ip link add vy0 type veth peer name vy1 && ip addr add 10.67.0.1/24 dev vy0 "
                          "&& ip link set vy0 up && ip link set vy1 up"),
              0);
    unsigned vy0 = if_nametoindex("vy0");
    start_responder(); // on lo only
    for (uint32_t accept : {1u, 0u}) {
        SCOPED_TRACE(accept);
        // Each pass replaces the browse, so the second pass starts with no devices known.
        db_browse_release(browse);
        events.clear();
        ASSERT_EQ(db_browse_create_with_loop(loop, log, DB_BROWSE_TYPE_CONMON_DEVICE, &browse), AUD_SUCCESS);
        db_browse_set_device_callback(browse, on_device);
        db_browse_config_t cfg;
        db_browse_config_init(&cfg);
        cfg.interface_indexes[0] = vy0;
        cfg.accept_loopback = accept;
        ASSERT_EQ(db_browse_start_with_config(browse, &cfg), AUD_SUCCESS);
        if (accept) {
            ASSERT_EQ(responder.add_rack(rack("Local-Rack")), AUD_SUCCESS);
            ASSERT_TRUE(run_until([&] { return has_event("Local-Rack", DB_BROWSE_EVENT_ADDED); }, 5s));
            const db_browse_device_t *d = device("Local-Rack");
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(db_browse_device_types(d), DB_BROWSE_TYPE_CONMON_DEVICE);
        } else {
            run_for(1s);
            EXPECT_TRUE(events.empty());
        }
    }
}

TEST_F(BrowseNetns, EntryPointsRefuseBadArgumentsAndWrongStates)
{
    db_browse_t *b = nullptr;
    EXPECT_EQ(db_browse_create_with_loop(loop, log, 0x100, &b), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(db_browse_create(nullptr, DB_BROWSE_TYPE_CONMON_DEVICE, &b), AUD_ERR_INVALIDPARAMETER);
    ASSERT_EQ(db_browse_create_with_loop(loop, log, DB_BROWSE_TYPE_CONMON_DEVICE, &browse), AUD_SUCCESS);
    // With one type requested, the limit must exceed one; 2 leaves one resolve, as checked after
    // start.
    EXPECT_EQ(db_browse_set_handle_limit(browse, 1), AUD_ERR_INVALIDPARAMETER); // equal to the type count
    EXPECT_EQ(db_browse_set_handle_limit(browse, 2), AUD_SUCCESS);
    db_browse_config_t cfg;
    db_browse_config_init(&cfg);
    // The defaults db_browse_config_init fills in.
    EXPECT_EQ(cfg.interface_count, 1u);
    EXPECT_EQ(cfg.network_mask, 0xffffffffu);
    EXPECT_EQ(cfg.accept_loopback, 1u);
    EXPECT_EQ(cfg.resolve_timeout_secs, 30u);
    cfg.interface_count = 3;
    EXPECT_EQ(db_browse_start_with_config(browse, &cfg), AUD_ERR_INVALIDPARAMETER);
    cfg.interface_count = 1;
    ASSERT_EQ(db_browse_start_with_config(browse, &cfg), AUD_SUCCESS);
    // A started browse refuses both a second start and a new handle limit.
    EXPECT_EQ(db_browse_start_with_config(browse, &cfg), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(db_browse_set_handle_limit(browse, 22), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(db_adhoc_browse_max_resolves(db_browse_adhoc(browse)), 1u);
    // With SAP requested the limit also holds the SAP handle.
    ASSERT_EQ(db_browse_create_with_loop(loop, log, DB_BROWSE_TYPE_CONMON_DEVICE | DB_BROWSE_TYPE_SAP, &b),
              AUD_SUCCESS);
    // With two types requested, 2 is refused just as 1 was for one type, and 3 is the least
    // accepted.
    EXPECT_EQ(db_browse_set_handle_limit(b, 2), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(db_browse_set_handle_limit(b, 0), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(db_browse_set_handle_limit(b, 3), AUD_SUCCESS);
    db_browse_release(b);
}

// The domain the environment reports, switched by the test.
struct DomainSource {
    // Copied out whole on each get; the test changes it before telling the environment the domain
    // changed.
    dapi_domain_info_t info;
    static aud_error_t get(void *user, dapi_domain_info_t *out)
    {
        *out = static_cast<DomainSource *>(user)->info;
        return AUD_SUCCESS;
    }
    static int connection(void *) { return DAPI_CONNECTION_DISCONNECTED; }
};

// A browse made on a dapi environment follows that environment's domain. A managed domain without
// ad hoc permission drops every device and the ad hoc browser. Clearing the domain source returns
// to ad hoc and finds the rack again.
TEST_F(BrowseNetns, DomainChangesReconfigureTheBrowseOnTheApiEnvironment)
{
    start_responder();
    dapi_env_t *env = nullptr;
    ASSERT_EQ(dapi_env_new(&env), AUD_SUCCESS);
    aud_runloop_t *env_loop = dapi_env_get_runloop(env);
    ASSERT_EQ(db_browse_create(env, DB_BROWSE_TYPE_CONMON_DEVICE, &browse), AUD_SUCCESS);
    db_browse_set_handle_limit(browse, 22);
    db_browse_set_device_callback(browse, on_device);
    db_browse_config_t cfg;
    db_browse_config_init(&cfg);
    cfg.interface_indexes[0] = lo;
    ASSERT_EQ(db_browse_start_with_config(browse, &cfg), AUD_SUCCESS);
    const uint8_t *id = db_browse_domain_id(browse);
    EXPECT_EQ(id[0], 0xff); // the ad hoc domain
    ASSERT_EQ(responder.add_rack(rack("Domain-Rack")), AUD_SUCCESS);
    std::swap(loop, env_loop); // run_until drives the environment's loop
    ASSERT_TRUE(run_until([&] { return has_event("Domain-Rack", DB_BROWSE_EVENT_ADDED); }, 5s));

    // A managed domain without ad hoc permission: every device goes.
    DomainSource managed{};
    std::memset(managed.info.uuid, 0x11, sizeof managed.info.uuid);
    managed.info.permissions = 0x2;
    managed.info.access_flags = 1;
    ASSERT_EQ(dapi_env_set_domain_source(env, DomainSource::get, DomainSource::connection, &managed),
              AUD_SUCCESS);
    events.clear();
    // The removal is reported within this call, before the loop runs.
    ASSERT_EQ(dapi_env_domain_changed(env), AUD_SUCCESS);
    EXPECT_TRUE(has_event("Domain-Rack", DB_BROWSE_EVENT_REMOVED));
    EXPECT_EQ(db_browse_adhoc(browse), nullptr);
    EXPECT_EQ(db_browse_domain_id(browse)[0], 0x11);
    // Running the loop for a while must not bring the device back.
    run_for(300ms);
    EXPECT_EQ(db_browse_tree_device_count(db_browse_get_tree(browse)), 0u);

    // Back to ad hoc: found again.
    ASSERT_EQ(dapi_env_set_domain_source(env, nullptr, nullptr, nullptr), AUD_SUCCESS);
    ASSERT_EQ(dapi_env_domain_changed(env), AUD_SUCCESS);
    ASSERT_TRUE(run_until([&] { return db_browse_tree_device_count(db_browse_get_tree(browse)) == 1; }, 5s));
    // Restores loop so that TearDown releases the fixture's own loop, not the environment's.
    std::swap(loop, env_loop);
    db_browse_release(browse);
    // Nulled so TearDown does not release the browse a second time, after its environment is gone.
    browse = nullptr;
    dapi_env_release(env);
}

} // namespace
