// Simulated racks as the network sees them, inside a private network
// namespace: the routing adverts carry the ARCP port and versions (and "safe"
// in safe mode), a rename over ARCP is re-advertised (goodbye for the old
// name, announcement of the new) and reaches the ConMon name, and 32 racks
// of 64 channels start at once.
#include "sim/racks/rack_network.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>

#include "netaudio/browse/mdns_message.h"
#include "netaudio/platform/aud_interface.h"
#include "tests/sim/arcp_test_support.h"

using namespace arcp_test;
using namespace std::chrono_literals;

namespace {

// The routing service type; instance names and PTR owner names in the tests are compared with it
// as text.
const char *const ARC_SERVICE = "_netaudio-arc._udp.local.";

// A rack's instance name: its name escaped as a single DNS label, followed by the service type.
std::string arc_instance(const std::string &name)
{
    return mdns_label_escape(name) + "." + ARC_SERVICE;
}

// TXT record data as "key=value" strings.
std::vector<std::string> txt_strings(const std::vector<uint8_t> &rdata)
{
    // Each string is a length byte, then that many bytes; a length running past the end is cut at
    // the end.
    std::vector<std::string> out;
    for (size_t i = 0; i < rdata.size();) {
        const size_t n = rdata.at(i);
        out.emplace_back(rdata.begin() + static_cast<std::ptrdiff_t>(i + 1),
                         rdata.begin() + static_cast<std::ptrdiff_t>(std::min(rdata.size(), i + 1 + n)));
        i += 1 + n;
    }
    return out;
}

// Each test gets its own loop, a ConMon server on a port the OS chooses, a rack network with
// default options and an ARCP client. It also gets a multicast listener on loopback, used both to
// send queries and to hear the answers.
class RackNetworkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(aud_runloop_new(nullptr, &loop), AUD_SUCCESS);
        osim_conmon_config_t config;
        osim_conmon_config_init(&config);
        config.port = 0;
        ASSERT_EQ(osim_conmon_new(loop, &config, &server), AUD_SUCCESS);
        network = std::make_unique<osim::RackNetwork>(loop, server);
        // 0 when no loopback interface is found.
        lo = if_index_of_loopback();
        // Listen to the group on lo before anything is announced.
        aud_sockaddr_from_ipv4(&group, MDNS_GROUP, MDNS_PORT);
        aud_sockaddr_t at{};
        aud_sockaddr_any(&at, MDNS_PORT);
        // Reuse lets the listener bind the mDNS port while other sockets on the host hold it too;
        // nonblocking lets hear alternate between polling it and running the loop.
        ASSERT_EQ(aud_socket_udp_new(&listener), AUD_SUCCESS);
        ASSERT_EQ(aud_socket_set_reuse_address(listener), AUD_SUCCESS);
        ASSERT_EQ(aud_socket_set_nonblocking(listener, true), AUD_SUCCESS);
        ASSERT_EQ(aud_socket_bind(listener, &at), AUD_SUCCESS);
        ASSERT_EQ(aud_socket_join_multicast(listener, &group, lo), AUD_SUCCESS);
        ASSERT_EQ(aud_socket_set_multicast_interface(listener, lo), AUD_SUCCESS);
        // Started only after the listener has joined, so the first announcements are heard.
        ASSERT_EQ(network->start({}), AUD_SUCCESS);
        client = std::make_unique<Client>(loop);
    }
    void TearDown() override
    {
        // The client and the network are released before the server and loop they were built on.
        client.reset();
        network.reset();
        aud_socket_close(&listener);
        osim_conmon_release(server);
        aud_runloop_release(loop);
    }

    static uint32_t if_index_of_loopback()
    {
        aud_interface_t itf;
        return aud_interface_first_loopback(&itf) == AUD_SUCCESS ? itf.index : 0;
    }

    // Runs the loop and collects mDNS responses until done says so or the
    // limit passes.
    bool hear(const std::function<bool(const mdns_record_t &)> &done, std::chrono::milliseconds limit = 5000ms)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            uint8_t buf[9000];
            size_t got = 0;
            // A received datagram is handled at once and the socket polled again before the loop
            // runs, so a burst is drained first; messages without QR, such as queries, are
            // ignored.
            if (aud_socket_recv(listener, buf, sizeof buf, &got) == AUD_SUCCESS) {
                mdns_message_t m;
                if (mdns_message_parse(buf, got, &m) == AUD_SUCCESS && (m.flags & MDNS_FLAG_QR))
                    for (const mdns_record_t &r : m.records)
                        if (done(r))
                            return true;
                continue;
            }
            // With nothing to read, the loop runs one step of at most 5 ms so the responders can
            // send.
            const aud_utime_t wait{0, 5000};
            (void)aud_runloop_process_once(loop, &wait);
        }
        return false;
    }

    // The rack's routing records, asked for over mDNS (SRV and TXT).
    void query_arc(const std::string &name, mdns_record_t *srv, mdns_record_t *txt)
    {
        // An ANY query for the instance, sent to the group from the listener, which also receives
        // the multicast answers.
        mdns_question_t q{};
        ASSERT_EQ(mdns_name_from_text(arc_instance(name), &q.name), AUD_SUCCESS);
        q.type = MDNS_TYPE_ANY;
        q.qclass = MDNS_CLASS_IN;
        uint8_t buf[512];
        size_t len = 0;
        ASSERT_EQ(mdns_query_build(0, {q}, {}, buf, sizeof buf, &len), AUD_SUCCESS);
        ASSERT_EQ(aud_socket_send_to(listener, buf, len, &group, nullptr), AUD_SUCCESS);
        bool have_srv = false, have_txt = false;
        // Waits until both an SRV and a TXT record for this instance have been heard; records for
        // other names are skipped.
        EXPECT_TRUE(hear([&](const mdns_record_t &r) {
            if (r.name.text() != arc_instance(name))
                return false;
            if (r.type == MDNS_TYPE_SRV) {
                *srv = r;
                have_srv = true;
            }
            if (r.type == MDNS_TYPE_TXT) {
                *txt = r;
                have_txt = true;
            }
            return have_srv && have_txt;
        })) << name;
    }

    aud_runloop_t *loop = nullptr;
    osim_conmon_t *server = nullptr;
    std::unique_ptr<osim::RackNetwork> network;
    std::unique_ptr<Client> client;
    aud_socket_t listener = AUD_SOCKET_INVALID;
    aud_sockaddr_t group{};
    uint32_t lo = 0;
};

TEST_F(RackNetworkTest, RoutingAdvertCarriesPortVersionsAndSafeMode)
{
    // Stage Left keeps the defaults of rack_spec, while the riser overrides its ARCP version,
    // router version and safe mode; the advert text for both is checked below.
    osim::RackSpec left = osim::rack_spec("Stage Left", "Aster", 16, 1);
    osim::RackSpec riser = osim::rack_spec("Drum Riser", "Cedar", 8, 3);
    riser.arcp.arcp_version = 0x2500;
    riser.arcp.router_version[0] = 3;
    riser.arcp.router_version[1] = 12;
    riser.arcp.router_version[2] = 7;
    riser.arcp.safe_mode = true;
    ASSERT_EQ(network->add_racks({left, riser}), AUD_SUCCESS);

    mdns_record_t srv, txt;
    query_arc("Stage Left", &srv, &txt);
    EXPECT_EQ(srv.srv_port, network->arcp(size_t{0})->port());
    // TXT strings come in this order, and the defaults advertise these two keys only.
    EXPECT_EQ(txt_strings(txt.rdata), (std::vector<std::string>{"arcp_vers=2.8.1", "router_vers=4.2.0"}));

    query_arc("Drum Riser", &srv, &txt);
    EXPECT_EQ(srv.srv_port, network->arcp(size_t{1})->port());
    EXPECT_NE(network->arcp(size_t{0})->port(), network->arcp(size_t{1})->port());
    // Safe mode adds a key with an empty value.
    EXPECT_EQ(txt_strings(txt.rdata),
              (std::vector<std::string>{"arcp_vers=2.5.0", "router_vers=3.12.7", "safe="}));

    // The advertised port answers ARCP.
    const Bytes r = client->exchange(srv.srv_port, Request(0x1002).done());
    EXPECT_EQ(text_at(r, 10), "Drum Riser");

    // Safe mode off again: announced without the key.
    network->arcp(size_t{1})->set_safe_mode(false);
    // The lower-case name still finds the rack, and the new TXT must arrive without the safe key.
    ASSERT_EQ(network->readvertise("drum riser"), AUD_SUCCESS);
    EXPECT_TRUE(hear([&](const mdns_record_t &rec) {
        return rec.type == MDNS_TYPE_TXT && rec.name.text() == arc_instance("Drum Riser") &&
               txt_strings(rec.rdata) == std::vector<std::string>{"arcp_vers=2.5.0", "router_vers=3.12.7"};
    }));
}

TEST_F(RackNetworkTest, RenameIsReadvertisedAndReachesConMon)
{
    ASSERT_EQ(network->add_racks({osim::rack_spec("Stage Left", "Aster", 16, 1),
                                  osim::rack_spec("Stage Right", "Birch", 32, 2)}),
              AUD_SUCCESS);
    osim::ArcpResponder *rack = network->arcp("Stage Left");
    ASSERT_NE(rack, nullptr);
    const uint16_t port = rack->port();

    // A rename request with request id 42; the whole answer is compared byte for byte.
    const Bytes r = client->exchange(port, Request(0x1001, 42).text("FOH-Rack").done());
    EXPECT_EQ(to_hex(r), to_hex(from_hex("2801 0013 002a 1001 0001 464f482d5261636b00")));

    bool goodbye = false, announced = false;
    // The old instance must be withdrawn with a zero-TTL PTR record and the new one announced with
    // a positive TTL.
    EXPECT_TRUE(hear([&](const mdns_record_t &rec) {
        if (rec.type == MDNS_TYPE_PTR && rec.name.text() == ARC_SERVICE) {
            if (rec.target.text() == arc_instance("Stage Left") && rec.ttl == 0)
                goodbye = true;
            if (rec.target.text() == arc_instance("FOH-Rack") && rec.ttl > 0)
                announced = true;
        }
        return goodbye && announced;
    })) << "goodbye " << goodbye << ", announced " << announced;

    EXPECT_EQ(rack->name(), "FOH-Rack");
    // Lookup by name ignores case, and the responder object stays the same across the rename.
    EXPECT_EQ(network->arcp("foh-rack"), rack);
    EXPECT_STREQ(osim_rack_config(network->rack("FOH-Rack"))->name, "FOH-Rack");
    mdns_record_t srv, txt;
    query_arc("FOH-Rack", &srv, &txt);
    EXPECT_EQ(srv.srv_port, port);
    // ConMon knows the new name: the old one is free again, the new one taken.
    const uint8_t id[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Adding a device under the new name is refused as already taken, while the old name can be
    // used again.
    EXPECT_EQ(osim_conmon_add_device(server, "FOH-Rack", id, 1, osim_conmon_echo_device, nullptr), AUD_ERR_ALREADY);
    EXPECT_EQ(osim_conmon_add_device(server, "Stage Left", id, 1, osim_conmon_echo_device, nullptr), AUD_SUCCESS);
}

TEST_F(RackNetworkTest, RenameToAnotherRacksNameIsRefused)
{
    ASSERT_EQ(network->add_racks({osim::rack_spec("Left", "Aster", 16, 1), osim::rack_spec("Right", "Birch", 16, 2)}),
              AUD_SUCCESS);
    const uint16_t port = network->arcp("Left")->port();
    // Every case form of the other rack's name is refused with result 0x0102, and neither the
    // responder nor the rack config changes.
    for (const char *taken : {"Right", "right", "RIGHT"})
        EXPECT_EQ(result_of(client->exchange(port, Request(0x1001).text(taken).done())), 0x0102) << taken;
    EXPECT_EQ(network->arcp(size_t{0})->name(), "Left");
    EXPECT_STREQ(osim_rack_config(network->rack(size_t{0}))->name, "Left");
}

TEST_F(RackNetworkTest, ThirtyTwoRacksOfSixtyFourChannelsAnnouncedAtOnce)
{
    // rack_specs names the racks Rack 01 to Rack 32, as the checks below show.
    const std::vector<osim::RackSpec> specs = osim::rack_specs(32, "Aster", 64);
    ASSERT_EQ(network->add_racks(specs), AUD_SUCCESS);
    ASSERT_EQ(network->size(), 32u);
    std::set<std::string> heard;
    // All 32 PTR announcements must arrive within hear's time limit.
    EXPECT_TRUE(hear([&](const mdns_record_t &rec) {
        if (rec.type == MDNS_TYPE_PTR && rec.name.text() == ARC_SERVICE && rec.ttl > 0)
            heard.insert(rec.target.text());
        return heard.size() == 32;
    })) << heard.size() << " of 32 heard";
    EXPECT_EQ(heard.count(arc_instance("Rack 01")), 1u);
    EXPECT_EQ(heard.count(arc_instance("Rack 32")), 1u);
    std::set<uint16_t> ports;
    for (size_t i = 0; i < network->size(); ++i)
        ports.insert(network->arcp(i)->port());
    // Each rack has its own ARCP port.
    EXPECT_EQ(ports.size(), 32u);
    // The last rack's answer carries 64 at offset 12 and 128 at offset 26.
    const Bytes caps = client->exchange(network->arcp(size_t{31})->port(), Request(0x1000).done());
    EXPECT_EQ(be16(caps, 12), 64);
    EXPECT_EQ(be16(caps, 26), 128);
}

TEST_F(RackNetworkTest, ConsecutivePortsFromAFirstPort)
{
    // Replaces the fixture's network with one that does not advertise and numbers its ports from a
    // first port.
    network = std::make_unique<osim::RackNetwork>(loop, server);
    osim::RackNetworkOptions options;
    options.mdns = false;
    options.first_arcp_port = 24440;
    ASSERT_EQ(network->start(options), AUD_SUCCESS);
    ASSERT_EQ(network->add_racks(osim::rack_specs(3, "Birch", 8)), AUD_SUCCESS);
    ASSERT_EQ(network->add_rack(osim::rack_spec("Late", "Cedar", 8, 9)), AUD_SUCCESS);
    // Racks take consecutive ports in the order they join, the later single add_rack included:
    // 24440 to 24443.
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(network->arcp(i)->port(), 24440 + i);
    // A rack whose port is taken does not join, and none of its batch does.
    osim::RackSpec clash = osim::rack_spec("Clash", "Aster", 8, 10);
    clash.arcp.port = 24441;
    // Fine would fit, but the batch fails as a whole because Clash asks for 24441, already held by
    // the second rack.
    EXPECT_NE(network->add_racks({osim::rack_spec("Fine", "Aster", 8, 11), clash}), AUD_SUCCESS);
    EXPECT_EQ(network->size(), 4u);
    EXPECT_EQ(network->rack("Fine"), nullptr);
    // Removal matches the name regardless of case, so the second call with other casing finds
    // nothing left.
    EXPECT_EQ(network->remove_rack("rack 02"), AUD_SUCCESS);
    EXPECT_EQ(network->size(), 3u);
    EXPECT_EQ(network->remove_rack("Rack 02"), AUD_ERR_NOTFOUND);
}

} // namespace
