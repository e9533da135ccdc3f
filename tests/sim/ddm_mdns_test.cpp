// The simulated Domain Manager as ostrand-sim starts it, inside a private
// network namespace: advertised over mDNS as "default._netaudio-ddm-c._tcp"
// (SRV to its HTTPS port, TXT) and found by a browse; the default domains
// hold the first and the second half of the racks.
#include <gtest/gtest.h>

#include <chrono>

#include "netaudio/browse/mdns_message.h"
#include "netaudio/platform/aud_interface.h"
#include "tests/sim/ddm_test_net.h"

using namespace ddm_test;
using namespace std::chrono_literals;

namespace {

TEST(DdmAdvert, FoundOverMdnsWithItsPortAndDomains)
{
    Net net(test_options(), true, true);
    ASSERT_TRUE(net.ok());
    uint16_t left = 0, right = 0, riser = 0, keys = 0;
    // The directory is read on the loop's own thread and copied out before the checks. The default
    // domains split the four racks two and two.
    net.on_loop([&] {
        left = net.directory().domain_of("Stage Left");
        right = net.directory().domain_of("Stage Right");
        riser = net.directory().domain_of("Drum Riser");
        keys = net.directory().domain_of("Keys");
    });
    EXPECT_EQ(left, 1);
    EXPECT_EQ(right, 1);
    EXPECT_EQ(riser, 2);
    EXPECT_EQ(keys, 2);

    aud_interface_t lo;
    ASSERT_EQ(aud_interface_first_loopback(&lo), AUD_SUCCESS);
    aud_socket_t sock = AUD_SOCKET_INVALID;
    aud_sockaddr_t group{}, any{};
    aud_sockaddr_from_ipv4(&group, MDNS_GROUP, MDNS_PORT);
    aud_sockaddr_any(&any, 0);
    ASSERT_EQ(aud_socket_udp_new(&sock), AUD_SUCCESS);
    // Bound to any address on port 0 and sending on the loopback interface, so the queries stay
    // inside the private network.
    ASSERT_EQ(aud_socket_bind(sock, &any), AUD_SUCCESS);
    ASSERT_EQ(aud_socket_set_multicast_interface(sock, lo.index), AUD_SUCCESS);
    ASSERT_EQ(aud_socket_set_nonblocking(sock, true), AUD_SUCCESS);
    // Legacy unicast queries: the answers come back to this port.
    auto ask = [&](const std::string &name, uint16_t type, std::vector<mdns_record_t> *records) {
        mdns_question_t q{};
        EXPECT_EQ(mdns_name_from_text(name, &q.name), AUD_SUCCESS);
        q.type = type;
        q.qclass = MDNS_CLASS_IN;
        uint8_t buf[512];
        size_t len = 0;
        // One question with query id 0x4242 and no known answers.
        EXPECT_EQ(mdns_query_build(0x4242, {q}, {}, buf, sizeof buf, &len), AUD_SUCCESS);
        EXPECT_EQ(aud_socket_send_to(sock, buf, len, &group, nullptr), AUD_SUCCESS);
        // Each ask waits up to 10 s, checking every 5 ms. Only a message with the QR bit set is
        // taken, so a copy of the query looped back to this socket is passed over.
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end) {
            uint8_t in[9000];
            size_t got = 0;
            if (aud_socket_recv(sock, in, sizeof in, &got) == AUD_SUCCESS) {
                mdns_message_t m;
                if (mdns_message_parse(in, got, &m) == AUD_SUCCESS && (m.flags & MDNS_FLAG_QR)) {
                    *records = m.records;
                    return true;
                }
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    };
    std::vector<mdns_record_t> records;
    ASSERT_TRUE(ask("default._netaudio-ddm-c._tcp.local.", MDNS_TYPE_ANY, &records));
    bool srv = false, txt = false;
    for (const mdns_record_t &r : records) {
        // Only the instance's own records are checked; other names in the same answer are skipped.
        if (r.name.text() != "default._netaudio-ddm-c._tcp.local.")
            continue;
        if (r.type == MDNS_TYPE_SRV) {
            srv = true;
            EXPECT_EQ(r.srv_port, net.ddm().https_port());
            EXPECT_EQ(r.target.text(), "localhost.");
        }
        if (r.type == MDNS_TYPE_TXT) {
            txt = true;
            EXPECT_EQ(txt_strings(r.rdata), (std::vector<std::string>{"txtvers=1", "api=v2"}));
        }
    }
    EXPECT_TRUE(srv);
    EXPECT_TRUE(txt);
    // A browse by service type must return a PTR that names the same instance.
    ASSERT_TRUE(ask("_netaudio-ddm-c._tcp.local.", MDNS_TYPE_PTR, &records));
    bool ptr = false;
    for (const mdns_record_t &r : records)
        ptr = ptr || (r.type == MDNS_TYPE_PTR && r.target.text() == "default._netaudio-ddm-c._tcp.local.");
    EXPECT_TRUE(ptr);
    aud_socket_close(&sock);
    // The one the advert names answers.
    EXPECT_EQ(https(net.ddm().https_port(), net.ca(), "GET", "/dapi").body, "[\"v2\"]");
}

} // namespace
