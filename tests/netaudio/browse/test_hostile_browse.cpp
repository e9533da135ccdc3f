// The device browse on a real event loop beside a hostile multicast DNS peer,
// inside a private network namespace. The honest responder advertises the
// racks from 127.0.0.1; the hostile peer sends from 127.0.0.2 (or, for the
// off-link case, from another subnet behind a veth pair). Every case checks
// that the rack listed before the attack stays listed, that a rack announced
// after it is listed within seconds, and that memory stays bounded.
#include <gtest/gtest.h>

#include <net/if.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "netaudio/browse/db_browse.h"
#include "netaudio/browse/db_browse_internal.h"
#include "netaudio/browse/mdns_querier.h"
#include "netaudio/platform/aud_log.h"
#include "netaudio/platform/aud_runloop.h"
#include "sim/mdns/sim_mdns.h"
#include "sim/mdns/sim_mdns_hostile.h"
#include "tests/netaudio/browse/netns.h"

using namespace std::chrono_literals;
using ostrand::sim::MdnsHostileInstance;
using ostrand::sim::MdnsHostilePeer;
using ostrand::sim::MdnsRack;
using ostrand::sim::MdnsRecord;
using ostrand::sim::MdnsResponder;

namespace {

// Larger than any one cache may grow, with room for the resolves' own.
constexpr size_t CACHE_BOUND = 16384 + 22 * 256;
constexpr long RSS_GROWTH_BOUND_KB = 64 * 1024;

long rss_kb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

class HostileBrowse : public ::testing::Test {
protected:
    void SetUp() override
    {
        BROWSE_ENTER_NETNS();
        lo = browse_test::lo_index();
        ASSERT_EQ(aud_log_new(&log), AUD_SUCCESS);
        aud_log_set_level(log, AUD_LOG_WARNING);
        aud_log_set_sink_level(log, AUD_LOG_SINK_STDERR, AUD_LOG_NONE);
        ASSERT_EQ(aud_runloop_new(log, &loop), AUD_SUCCESS);
        ASSERT_EQ(responder.start({{lo, 0x7f000001}}), AUD_SUCCESS);
        current = this;
    }

    void TearDown() override
    {
        peer.stop();
        db_browse_release(browse);
        responder.stop(false);
        aud_runloop_release(loop);
        aud_log_release(log);
        current = nullptr;
    }

    void start_browse(uint32_t index0)
    {
        ASSERT_EQ(db_browse_create_with_loop(loop, log, DB_BROWSE_TYPE_CONMON_DEVICE, &browse),
                  AUD_SUCCESS);
        ASSERT_EQ(db_browse_set_handle_limit(browse, 22), AUD_SUCCESS);
        db_browse_set_device_callback(browse, on_device);
        db_browse_config_t cfg;
        db_browse_config_init(&cfg);
        cfg.interface_indexes[0] = index0;
        ASSERT_EQ(db_browse_start_with_config(browse, &cfg), AUD_SUCCESS);
    }

    // The honest rack, listed before the attack.
    void list_good_rack(uint32_t index0)
    {
        start_browse(index0);
        ASSERT_EQ(responder.add_rack(rack("Good-Rack")), AUD_SUCCESS);
        ASSERT_TRUE(run_until([&] { return listed("Good-Rack"); }, 5s));
        rss_before = rss_kb();
    }

    void start_peer()
    {
        ASSERT_EQ(peer.start(lo, 0x7f000002), AUD_SUCCESS);
    }

    static void on_device(void *, const db_browse_event_t *ev, int type)
    {
        if (type == DB_BROWSE_EVENT_REMOVED)
            current->removed.insert(db_browse_event_name(ev));
        if (type == DB_BROWSE_EVENT_ADDED)
            ++current->added;
    }

    // Runs the event loop until pred holds or the time is up, keeping the
    // largest resolve backlog and cache seen.
    bool run_until(const std::function<bool()> &pred, std::chrono::milliseconds limit)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            note_sizes();
            if (pred())
                return true;
            if (std::chrono::steady_clock::now() >= end)
                return false;
            aud_utime_t wait{0, 20000};
            aud_runloop_process_once(loop, &wait);
        }
    }
    void run_for(std::chrono::milliseconds d)
    {
        run_until([] { return false; }, d);
    }
    void note_sizes()
    {
        if (db_adhoc_browse_t *adhoc = browse ? db_browse_adhoc(browse) : nullptr)
            most_entries = std::max<size_t>(most_entries, db_adhoc_browse_active_resolves(adhoc) +
                                                              db_adhoc_browse_queued_resolves(adhoc));
        most_cached = std::max(most_cached, mdns_querier_cached_records());
    }

    bool listed(const char *name)
    {
        return db_browse_tree_find_device(db_browse_get_tree(browse), name) != nullptr;
    }

    // What every attack must leave: the good rack listed and never removed,
    // a new rack listed within seconds, and bounded memory.
    void expect_browse_unharmed()
    {
        ASSERT_EQ(responder.add_rack(rack("Late-Rack")), AUD_SUCCESS);
        EXPECT_TRUE(run_until([&] { return listed("Late-Rack"); }, 10s)) << "a rack announced after the attack";
        EXPECT_TRUE(listed("Good-Rack"));
        EXPECT_EQ(removed.count("Good-Rack"), 0u);
        EXPECT_LE(most_cached, CACHE_BOUND);
        EXPECT_LE(rss_kb() - rss_before, RSS_GROWTH_BOUND_KB);
    }

    static MdnsRack rack(const std::string &name)
    {
        MdnsRack r;
        r.name = name;
        r.host = "host-" + name;
        r.cmc_txt = ostrand::sim::default_cmc_txt("00112233445566aa", 1, "KRVLAST", 16);
        return r;
    }
    static MdnsHostileInstance instance(const std::string &name, bool answers, uint32_t channels = 8)
    {
        MdnsHostileInstance i;
        i.name = name;
        i.host = "h-" + name;
        i.answers = answers;
        i.txt = ostrand::sim::default_cmc_txt("0011223344550000", 2, "KRVLBIR", channels);
        return i;
    }
    uint32_t channels_of(const char *name)
    {
        return db_browse_device_conmon_channels(db_browse_tree_find_device(db_browse_get_tree(browse), name));
    }

    static inline HostileBrowse *current = nullptr;
    unsigned lo = 0;
    aud_log_t *log = nullptr;
    aud_runloop_t *loop = nullptr;
    db_browse_t *browse = nullptr;
    MdnsResponder responder;
    MdnsHostilePeer peer;
    std::set<std::string> removed;
    size_t added = 0;
    size_t most_entries = 0;
    size_t most_cached = 0;
    long rss_before = 0;
};

// Every new TXT value reports the instance again; at most one resolve per
// instance may be queued or running, and the last value still arrives. The
// changer packs many values of its TXT record into each datagram.
TEST_F(HostileBrowse, TxtChangerKeepsOneResolvePerInstance)
{
    list_good_rack(lo);
    start_peer();
    constexpr uint32_t FINAL = 0x7777;
    MdnsHostileInstance changer = instance("Changer", true, 1);
    ASSERT_EQ(peer.announce({changer}), AUD_SUCCESS);
    ASSERT_TRUE(run_until([&] { return listed("Changer"); }, 5s));
    for (uint32_t burst = 0; burst < 20; ++burst) {
        std::vector<MdnsRecord> values;
        for (uint32_t i = 0; i < 40; ++i) {
            MdnsRecord txt = ostrand::sim::mdns_instance_records(instance("Changer", true, 2 + burst * 40 + i), true)[2];
            txt.rclass = 1; // no cache flush: every value is new data beside the others
            values.push_back(txt);
        }
        ASSERT_EQ(peer.send(values), AUD_SUCCESS);
        run_for(50ms);
    }
    changer.txt = ostrand::sim::default_cmc_txt("0011223344550000", 2, "KRVLBIR", FINAL);
    ASSERT_EQ(peer.announce({changer}), AUD_SUCCESS);
    EXPECT_TRUE(run_until([&] { return channels_of("Changer") == FINAL; }, 10s)) << "the last TXT value reaches the tree";
    EXPECT_LE(most_entries, 2u);
    expect_browse_unharmed();
}

// Pointers with the longest TTLs (and TTLs whose top bit is set) fill the
// cache with instances that never answer.
TEST_F(HostileBrowse, JunkPointersWithHugeTtlsDoNotHideANewRack)
{
    list_good_rack(lo);
    start_peer();
    std::vector<MdnsRecord> junk;
    for (int i = 0; i < 20000; ++i) {
        MdnsRecord r = ostrand::sim::mdns_instance_records(instance("junk-" + std::to_string(i), false), false)[0];
        r.ttl = i % 2 ? 0x7fffffffu : 0xfffffff0u;
        junk.push_back(r);
    }
    // Sent again later: junk heard twice is still junk.
    ASSERT_EQ(peer.send(junk, 8000), AUD_SUCCESS);
    run_for(1500ms);
    ASSERT_EQ(peer.send(junk, 8000), AUD_SUCCESS);
    run_for(1s);
    expect_browse_unharmed();
}

// SRV and TXT records of instances that no pointer names, sent unasked.
TEST_F(HostileBrowse, UnaskedRecordsDoNotFillTheCache)
{
    list_good_rack(lo);
    start_peer();
    size_t cached_before = mdns_querier_cached_records();
    std::vector<MdnsRecord> unasked;
    for (int i = 0; i < 4200; ++i) {
        std::vector<MdnsRecord> own = ostrand::sim::mdns_instance_records(
            instance("unasked-" + std::to_string(i), false), true);
        own[1].rclass = own[2].rclass = 1; // no cache flush: all of them add up
        unasked.push_back(own[1]);
        unasked.push_back(own[2]);
    }
    ASSERT_EQ(peer.send(unasked, 8000), AUD_SUCCESS);
    run_for(1s);
    EXPECT_LE(most_cached, cached_before + 64);
    expect_browse_unharmed();
}

// Two thousand instances whose resolves are never answered, announced just
// before a real rack: the rack must not wait behind their time-outs.
TEST_F(HostileBrowse, SilentInstancesDoNotStarveANewRack)
{
    list_good_rack(lo);
    start_peer();
    std::vector<MdnsHostileInstance> silent;
    for (int i = 0; i < 2000; ++i)
        silent.push_back(instance("silent-" + std::to_string(i), false));
    ASSERT_EQ(peer.announce(silent, false), AUD_SUCCESS);
    db_adhoc_browse_t *adhoc = db_browse_adhoc(browse);
    ASSERT_TRUE(run_until([&] { return db_adhoc_browse_queued_resolves(adhoc) > 1000; }, 10s));
    EXPECT_EQ(db_adhoc_browse_active_resolves(adhoc), 21u);
    expect_browse_unharmed();
    EXPECT_LE(most_entries, 2002u);
}

// Two thousand instances that do answer, and a real rack among them.
TEST_F(HostileBrowse, StormOfAnsweringInstancesKeepsTheRealRack)
{
    list_good_rack(lo);
    start_peer();
    std::vector<MdnsHostileInstance> storm;
    for (int i = 0; i < 2000; ++i)
        storm.push_back(instance("storm-" + std::to_string(i), true));
    uint64_t refused = mdns_querier_stats().records_refused;
    ASSERT_EQ(peer.announce(storm, true), AUD_SUCCESS);
    run_for(1s);
    expect_browse_unharmed();
    EXPECT_EQ(mdns_querier_stats().records_refused, refused);
    // They are all resolved in the end.
    EXPECT_TRUE(run_until([&] { return db_browse_tree_device_count(db_browse_get_tree(browse)) == 2002; }, 120s))
        << db_browse_tree_device_count(db_browse_get_tree(browse));
}

// A host on another subnet, reached through a veth pair, must not add racks
// or remove them: answers must come from the local link.
TEST_F(HostileBrowse, OffLinkSenderCannotAddOrRemoveRacks)
{
    browse_test::PeerNetns other;
    std::string why = other.start("vh0", "10.97.0.1/24", "vh1", {"10.97.0.2/24", "10.98.0.2/24"});
    ASSERT_EQ(why, "");
    unsigned vh0 = if_nametoindex("vh0");
    ASSERT_NE(vh0, 0u);
    MdnsResponder near;
    aud_error_t started = AUD_ERR_INVALIDSTATE;
    other.run([&] {
        unsigned vh1 = if_nametoindex("vh1");
        started = near.start({{vh1, 0x0a610002}});
        if (started == AUD_SUCCESS)
            started = peer.start(vh1, 0x0a620002);
    });
    ASSERT_EQ(started, AUD_SUCCESS);
    list_good_rack(vh0);
    MdnsRack near_rack = rack("Near-Rack");
    near_rack.address = 0x0a610002;
    ASSERT_EQ(near.add_rack(near_rack), AUD_SUCCESS);
    ASSERT_TRUE(run_until([&] { return listed("Near-Rack"); }, 5s));
    ASSERT_EQ(peer.announce({instance("Far-Rack", true)}), AUD_SUCCESS);
    // A goodbye and a changed TXT record for the near rack, from off the link.
    MdnsHostileInstance fake = instance("Near-Rack", false, 0x40);
    std::vector<MdnsRecord> lies = ostrand::sim::mdns_instance_records(fake, true);
    lies[0].ttl = 0;
    ASSERT_EQ(peer.send(lies), AUD_SUCCESS);
    run_for(2500ms);
    EXPECT_FALSE(listed("Far-Rack"));
    EXPECT_TRUE(listed("Near-Rack"));
    EXPECT_EQ(removed.count("Near-Rack"), 0u);
    EXPECT_EQ(channels_of("Near-Rack"), 16u);
    expect_browse_unharmed();
    other.run([&] {
        peer.stop();
        near.stop(false);
    });
}

} // namespace
