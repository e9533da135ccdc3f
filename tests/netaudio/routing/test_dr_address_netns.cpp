// Finding routing devices over DNS-SD inside a private network namespace: the
// simulated responder advertises "_netaudio-arc._udp" for a scripted rack.
// Answers on loopback resolve at once to the loopback address; answers from
// another host (a second namespace behind a veth pair) go on to the address
// query. The TXT record's versions and safe-mode key reach the device.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "netaudio/routing/dr_address.h"
#include "sim/mdns/sim_mdns.h"
#include "tests/netaudio/routing/device_fixture.h"

using arcp_test::FakeRack;
using ostrand::sim::MdnsRack;
using ostrand::sim::MdnsResponder;
using ostrand::sim::TxtEntries;
using routing_test::DeviceTest;
using routing_test::Owner;
using routing_test::record_change;

namespace {

// Adds a simulated DNS-SD responder to the device fixture, so devices are opened by name and reach
// their address through resolution.
class AddressTest : public DeviceTest {
protected:
    MdnsResponder responder;
    unsigned lo = 0;

    void SetUp() override
    {
        // The loopback index is looked up before the base SetUp; if it is missing, the assertion
        // stops the test.
        lo = if_nametoindex("lo");
        ASSERT_NE(lo, 0u);
        DeviceTest::SetUp();
    }
    void TearDown() override
    {
        // Devices are closed before the responder stops, so no resolution is still waiting on it.
        DeviceTest::TearDown();
        responder.stop(false);
    }

    // An empty txt leaves arc_txt at MdnsRack's own value. The cmc record is the same for every
    // rack.
    static MdnsRack arc_rack(const std::string &name, uint16_t port, TxtEntries txt = {})
    {
        MdnsRack r;
        r.name = name;
        r.host = "aster-01";
        r.arc_port = port;
        if (!txt.empty())
            r.arc_txt = txt;
        r.cmc_txt = ostrand::sim::default_cmc_txt("0011223344556677", 3, "KRVLAST", 4);
        return r;
    }

    // Unlike open_static, no address is given, so the device starts out resolving its name. An
    // interface_index of 0 leaves the interface unset.
    dr_device_t *open_by_name(Owner &owner, const char *name, uint32_t interface_index)
    {
        dr_device_config_t *config = nullptr;
        EXPECT_EQ(dr_device_config_new(name, &config), AUD_SUCCESS);
        if (interface_index)
            dr_device_config_set_interface_index(config, 0, interface_index);
        dr_device_t *device = nullptr;
        EXPECT_EQ(dr_device_open_with_config(set, config, &device), AUD_SUCCESS);
        dr_device_config_release(config);
        if (device) {
            dr_device_set_context(device, &owner);
            dr_device_set_changed_callback(device, record_change);
            opened.push_back(device);
        }
        return device;
    }
};

} // namespace

TEST_F(AddressTest, ResolvedOnLoopbackThenActive)
{
    FakeRack rack;
    rack.tx = {"Mic 1", "Mic 2"};
    rack.label_count = 2;
    rack.labels = {{1, {2, "Vocal"}}};
    // Registered by hand because open_by_name does not add racks, and pump only serves racks that
    // are listed.
    racks.push_back(&rack);
    ASSERT_EQ(responder.start({{lo, 0x7f000001}}), AUD_SUCCESS);
    ASSERT_EQ(responder.add_rack(arc_rack("Aster-01", rack.port())), AUD_SUCCESS);

    // As the engine opens it: by name on the interface list.
    Owner owner;
    dr_device_t *device = open_by_name(owner, "Aster-01", lo);
    ASSERT_NE(device, nullptr);
    // Right after opening by name, the device is already resolving.
    EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_RESOLVING);
    EXPECT_TRUE(logged("dr_device_addresses_resolve_address_at_index: Resolving device 'Aster-01' on interface"));
    ASSERT_TRUE(pump([&] { return dr_device_get_state(device) == DR_DEVICE_STATE_RESOLVED; }));
    // The address run reports itself and the state together.
    ASSERT_FALSE(owner.changes.empty());
    // The final callback carries both bits at once, not two separate calls.
    EXPECT_EQ(owner.changes.back(), DR_CHANGE_ADDRESSES | DR_CHANGE_STATE);
    const aud_sockaddr_t *addr = dr_device_resolved_address(device, 0);
    ASSERT_NE(addr, nullptr);
    EXPECT_EQ(aud_sockaddr_ipv4(addr), 0x7f000001u);
    EXPECT_EQ(aud_sockaddr_port(addr), rack.port());
    EXPECT_TRUE(logged("dr_device_extract_arcp_info: device Aster-01 has arcp version 2.8.1 (0x2801)"));
    EXPECT_TRUE(logged("dr_device_extract_arcp_info: device Aster-01 has apec version 4.2.0"));
    EXPECT_TRUE(logged("dr_device_address_process_socket: dt_dns_sd_process_result finished, resolved an address"));
    // A loopback answer settles the address directly, with no follow-up address query.
    EXPECT_FALSE(logged("time to query"));

    ASSERT_TRUE(activate(device));
    EXPECT_EQ(dr_device_num_txchannels(device), 2);
    dr_txlabel_t label{};
    unsigned total = 0;
    // Label 1 belongs to channel 2. A one-slot buffer is enough, and total reports how many labels
    // exist.
    ASSERT_EQ(dr_txchannel_get_labels(dr_device_txchannel_with_id(device, 2), &label, 1, &total), AUD_SUCCESS);
    EXPECT_EQ(total, 1u);
    EXPECT_STREQ(label.name, "Vocal");
}

TEST_F(AddressTest, AnyInterfaceWhenNoneIsGiven)
{
    FakeRack rack;
    racks.push_back(&rack);
    ASSERT_EQ(responder.start({{lo, 0x7f000001}}), AUD_SUCCESS);
    ASSERT_EQ(responder.add_rack(arc_rack("Birch-02", rack.port())), AUD_SUCCESS);
    Owner owner;
    dr_device_t *device = open_by_name(owner, "Birch-02", 0);
    ASSERT_NE(device, nullptr);
    // With no interface given, the device still holds one address entry.
    EXPECT_EQ(dr_device_address_count(device), 1u);
    ASSERT_TRUE(pump([&] { return dr_device_get_state(device) == DR_DEVICE_STATE_RESOLVED; }));
    dr_request_id_t req = nullptr;
    // A ping that completes shows the resolved address reaches the rack.
    ASSERT_EQ(dr_device_ping(device, routing_test::record_completion, &req), AUD_SUCCESS);
    ASSERT_TRUE(pump([&] { return owner.completed(req) > 0; }));
    EXPECT_EQ(owner.code_of(req), AUD_SUCCESS);
}

TEST_F(AddressTest, TxtRecordVersions)
{
    struct Case {
        const char *what;
        TxtEntries txt;
        bool resolves;
        uint16_t arcp_version;
        uint8_t router_major;
        uint8_t router_minor;
        uint16_t router_patch;
        bool safe;
        const char *log;
    };
    // The version packs major, minor and patch into 4, 4 and 8 bits. For example, 2.17.300 gives
    // minor 17 & 0xf = 1 and patch 300 & 0xff = 0x2c, so 0x212c. Failing cases keep 0x2801 and
    // router 0.0.0. With 'safe' present, the listed 2.6.0 is not taken and the version stays
    // 0x2801.
    const Case cases[] = {
        {"plain", {{"arcp_vers", "2.8.1"}, {"router_vers", "4.2.0"}}, true, 0x2801, 4, 2, 0, false, nullptr},
        {"older", {{"arcp_vers", "2.6.0"}, {"router_vers", "3.10.257"}}, true, 0x2600, 3, 10, 257, false, nullptr},
        {"minor and patch wrap into their fields",
         {{"arcp_vers", "2.17.300"}, {"router_vers", "4.2"}}, true, 0x212c, 4, 2, 0, false, nullptr},
        {"two numbers", {{"arcp_vers", "2.8"}, {"router_vers", "4.2.0"}}, false, 0x2801, 0, 0, 0, false,
         "error parsing txt record field 'arcp_vers'"},
        {"router major zero", {{"arcp_vers", "2.6.1"}, {"router_vers", "0.1.2"}}, false, 0x2601, 0, 0, 0, false,
         "error parsing txt record field 'router_vers'"},
        {"no arcp version", {{"router_vers", "4.2.0"}}, false, 0x2801, 0, 0, 0, false,
         "txt record has missing or empty field 'arcp_vers'"},
        {"empty router version", {{"arcp_vers", "2.8.1"}, {"router_vers", ""}}, false, 0x2801, 0, 0, 0, false,
         "txt record has missing or empty field 'router_vers'"},
        {"too long", {{"arcp_vers", "2.8.1" + std::string(60, '0')}, {"router_vers", "4.2.0"}}, false, 0x2801, 0,
         0, 0, false, "txt record has missing or empty field 'arcp_vers'"},
        {"safe mode", {{"safe", ""}, {"arcp_vers", "2.6.0"}}, true, 0x2801, 0, 0, 0, true,
         "txt record has 'safe' key, marking as being in safe mode"},
    };
    // One responder serves every case; each case adds and then removes its own advert.
    ASSERT_EQ(responder.start({{lo, 0x7f000001}}), AUD_SUCCESS);
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeRack rack;
        // assign replaces the list, so pump never serves a rack destroyed in an earlier iteration.
        racks.assign(1, &rack);
        log_lines.clear();
        // Each case gets a distinct name, so its advert cannot be confused with one from an
        // earlier case.
        const std::string name = "Rack-" + std::to_string(n++);
        ASSERT_EQ(responder.add_rack(arc_rack(name, rack.port(), c.txt)), AUD_SUCCESS);
        Owner owner;
        dr_device_t *device = open_by_name(owner, name.c_str(), lo);
        ASSERT_NE(device, nullptr);
        if (c.resolves) {
            ASSERT_TRUE(pump([&] { return dr_device_get_state(device) == DR_DEVICE_STATE_RESOLVED; }));
        } else {
            // The entry fails once the answer is read, and stays unresolved.
            ASSERT_TRUE(pump([&] { return logged("platform error=12"); }));
            // Waiting further shows the rejection is final, not just a delay.
            settle();
            EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_RESOLVING);
            EXPECT_EQ(dr_device_resolved_address(device, 0), nullptr);
        }
        EXPECT_EQ(dr_device_get_arcp_version(device), c.arcp_version);
        uint8_t major = 0;
        uint8_t minor = 0;
        uint16_t patch = 0;
        ASSERT_EQ(dr_device_get_router_version(device, &major, &minor, &patch), AUD_SUCCESS);
        EXPECT_EQ(major, c.router_major);
        EXPECT_EQ(minor, c.router_minor);
        EXPECT_EQ(patch, c.router_patch);
        EXPECT_EQ(dr_device_is_safe_mode(device), c.safe);
        if (c.log) {
            EXPECT_TRUE(logged(c.log));
        }
        if (c.resolves) {
            // Requests carry the learnt version (at most 2.8.1).
            ASSERT_TRUE(query(device));
            // The first request the rack saw is the capability query, and its header version
            // equals the learnt version.
            EXPECT_EQ(rack.received.front().version, c.arcp_version);
        }
        // The device is closed and the close is processed while the rack still exists; the advert
        // is then removed before the next case.
        close(device);
        run_passes(2);
        (void)responder.remove_rack(name);
    }
}

TEST_F(AddressTest, ClosingStopsTheResolution)
{
    ASSERT_EQ(responder.start({{lo, 0x7f000001}}), AUD_SUCCESS);
    Owner owner;
    dr_device_t *device = open_by_name(owner, "Nobody-Here", lo);
    ASSERT_NE(device, nullptr);
    settle();
    EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_RESOLVING);
    // Closing must drop exactly one read watch, the one the pending resolution held.
    const size_t watches = aud_runloop_watch_count(loop, AUD_WATCH_READ);
    close(device);
    run_passes(3);
    EXPECT_EQ(aud_runloop_watch_count(loop, AUD_WATCH_READ), watches - 1);
    // The rack appearing now changes nothing.
    FakeRack rack;
    ASSERT_EQ(responder.add_rack(arc_rack("Nobody-Here", rack.port())), AUD_SUCCESS);
    settle();
    // The only change allowed is the one from opening; the advert appearing later reaches nothing.
    EXPECT_TRUE(owner.changes.size() <= 1u); // only the state change of the open
}

// A rack on another host: the resolve answer names a host target, whose
// address is asked for next.
TEST_F(AddressTest, AnswerFromAnotherHostGoesOnToTheAddressQuery)
{
    // The other host: a network namespace of its own for one thread, joined
    // to ours by a veth pair. Sockets made there stay there.
    std::unique_ptr<FakeRack> rack;
    // Stays empty on success; otherwise it names the step that failed inside the thread.
    std::string failure;
    std::thread host([&] {
        // unshare moves only this thread into a new network namespace, so the test's main thread
        // keeps its own.
        if (unshare(CLONE_NEWNET) != 0) {
            failure = "unshare";
            return;
        }
        // The va end of the veth pair is moved into this process's original namespace by pid, and
        // vb stays here with 10.77.0.2.
        const std::string cmd = "ip link set lo up && ip link add vb type veth peer name va netns " +
                                std::to_string(getpid()) +
                                " && ip addr add 10.77.0.2/24 dev vb && ip link set vb up";
        if (std::system(cmd.c_str()) != 0) {
            failure = cmd;
            return;
        }
        // The rack and the responder are created on this thread, so their sockets belong to the
        // new namespace.
        rack = std::make_unique<FakeRack>("10.77.0.2");
        if (responder.start({{if_nametoindex("vb"), 0x0a4d0002}}) != AUD_SUCCESS)
            failure = "responder";
    });
    // The join comes before any use of rack or failure, so both are fully written.
    host.join();
    ASSERT_EQ(failure, "");
    ASSERT_EQ(std::system("ip addr add 10.77.0.1/24 dev va && ip link set va up"), 0);
    const unsigned va = if_nametoindex("va");
    ASSERT_NE(va, 0u);
    rack->tx = {"Mic 1"};
    racks.push_back(rack.get());
    MdnsRack advert = arc_rack("Cedar-03", rack->port());
    advert.host = "cedar-03";
    advert.address = 0x0a4d0002;
    ASSERT_EQ(responder.add_rack(advert), AUD_SUCCESS);

    Owner owner;
    dr_device_t *device = open_by_name(owner, "Cedar-03", va);
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(pump([&] { return dr_device_get_state(device) == DR_DEVICE_STATE_RESOLVED; }));
    // These log lines show the resolve step and then the separate address query.
    EXPECT_TRUE(logged("resolve finished, time to query"));
    EXPECT_TRUE(logged("dr_device_address_process_socket: Querying device Cedar-03 using socket"));
    EXPECT_TRUE(logged("queried an address"));
    const aud_sockaddr_t *addr = dr_device_resolved_address(device, 0);
    ASSERT_NE(addr, nullptr);
    EXPECT_EQ(aud_sockaddr_ipv4(addr), 0x0a4d0002u);
    EXPECT_EQ(aud_sockaddr_port(addr), rack->port());
    ASSERT_TRUE(activate(device));
    EXPECT_STREQ(dr_txchannel_get_name(dr_device_txchannel_with_id(device, 1)), "Mic 1");
    // The rack's replies come from the resolved port, over the veth.
    EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_ACTIVE);
    // The responder stops here, while the rack and the namespace thread's sockets still exist.
    responder.stop(false);
}
