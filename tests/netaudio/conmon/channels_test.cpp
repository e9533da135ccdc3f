// Channel sockets and the duplicate filter. The socket tests use multicast,
// so ctest runs this program inside a private network namespace (lo up and
// a veth pair), where nothing leaves the machine.
#include <arpa/inet.h>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "netaudio/conmon/conmon_channels.h"
#include "netaudio/platform/aud_env.h"
#include "netaudio/platform/aud_interface.h"

namespace {

// --- duplicate filter ------------------------------------------------------------

struct FilterRow {
    // Label streamed after a failing expectation so the row that broke is named in the output.
    const char *what;
    uint16_t seqnum;
    uint16_t process;
    // Network the copy arrives on; the filter key does not include it, since row two on network 1
    // is still reported as a duplicate of the arrival on network 0.
    int network;
    // Arrival offset in milliseconds from the shared base time, converted to microseconds before
    // being added.
    int64_t at_ms;
    bool duplicate;
};

// The 3000 ms row shows that the window is not refreshed by the duplicates at 500 and 1999 ms. Had
// the 1999 ms copy restarted it, 3000 ms would fall inside and be reported as a duplicate. That
// row then opens a new window, so its copy at 3100 ms is caught.
TEST(DuplicateFilter, TwoSecondWindowPerSourceAndSeqnum)
{
    const FilterRow rows[] = {
        {"first arrival on network 0", 7, 1, 0, 0, false},
        {"same message on network 1", 7, 1, 1, 500, true},
        {"again just inside the window", 7, 1, 0, 1999, true},
        {"other seqnum", 8, 1, 0, 1000, false},
        {"other source process", 7, 2, 0, 1000, false},
        {"same seqnum 3 s later", 7, 1, 1, 3000, false},
        {"and its copy", 7, 1, 0, 3100, true},
    };
    conmon_duplicate_filter_t *f = nullptr;
    ASSERT_EQ(conmon_duplicate_filter_new(&f), AUD_SUCCESS);
    const aud_utime_t base{1000000, 0};
    for (const auto &r : rows) {
        // The device id is the same in every row; only the process field changes, so process 2
        // counts as a separate source.
        conmon_instance_id_t src = {{1, 2, 3, 4, 5, 6, 7, 8}, r.process};
        aud_utime_t now = base;
        aud_utime_t add = aud_utime_from_us(r.at_ms * 1000);
        aud_utime_add(&now, &add);
        EXPECT_EQ(conmon_duplicate_filter_check(f, r.seqnum, &src, r.network, nullptr, &now), r.duplicate) << r.what;
    }
    conmon_duplicate_filter_release(f);
}

// Thirty-three distinct seqnums go into a ring of 32, so seqnum 32 overwrites seqnum 0. The
// recheck of 0 is then new again and is stored, evicting 1. Seqnum 32 is still held. Every call
// uses the same time, so the window plays no part here.
TEST(DuplicateFilter, RingHoldsThe32Newest)
{
    conmon_duplicate_filter_t *f = nullptr;
    ASSERT_EQ(conmon_duplicate_filter_new(&f), AUD_SUCCESS);
    const conmon_instance_id_t src = {{9}, 1};
    const aud_utime_t now{5000, 0};
    for (uint16_t s = 0; s < 33; s++)
        EXPECT_FALSE(conmon_duplicate_filter_check(f, s, &src, 0, nullptr, &now));
    EXPECT_FALSE(conmon_duplicate_filter_check(f, 0, &src, 0, nullptr, &now)) << "the oldest was replaced";
    EXPECT_TRUE(conmon_duplicate_filter_check(f, 32, &src, 0, nullptr, &now));
    conmon_duplicate_filter_release(f);
}

// --- sockets in the namespace ------------------------------------------------------

std::vector<uint8_t> conmon_datagram(uint16_t seq, uint16_t total_extra = 0)
{
    // A 24-byte head followed by a 4-byte body; the metering test expects that body back as AB 00
    // 00 00.
    std::vector<uint8_t> m(24 + 4, 0);
    m[0] = 0x00;
    m[1] = 0x01;
    // The length field is the real size plus total_extra. With total_extra 5 the field claims 33
    // bytes while only 28 are sent.
    const uint16_t total = static_cast<uint16_t>(m.size() + total_extra);
    m[2] = total >> 8;
    m[3] = total & 0xff;
    // The sequence number is written big-endian into bytes 4 and 5, as the length is into bytes 2
    // and 3.
    m[4] = seq >> 8;
    m[5] = seq & 0xff;
    m[7] = 0x21;
    for (int i = 0; i < 8; i++)
        m[8 + i] = static_cast<uint8_t>(0x40 + i);
    std::memcpy(m.data() + 16, "NetAudio", 8);
    m[24] = 0xAB;
    return m;
}

// Sends from 127.0.0.1 to addr:port; multicast leaves by lo.
void send_udp(const std::vector<uint8_t> &data, const char *addr, uint16_t port)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    in_addr lo{};
    inet_pton(AF_INET, "127.0.0.1", &lo);
    ASSERT_EQ(setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, addr, &to.sin_addr);
    // A failed ASSERT here returns only from this helper. The calling test carries on and reports
    // the failure.
    ASSERT_EQ(sendto(s, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to),
              static_cast<ssize_t>(data.size()));
    close(s);
}

// Devices with a membership of 224.0.0.232, from /proc/net/igmp.
std::vector<std::string> serial_group_members()
{
    // In this file a device line begins with its index and holds a colon. The group lines under it
    // are indented.
    std::ifstream igmp("/proc/net/igmp");
    std::vector<std::string> devices;
    std::string line, device;
    while (std::getline(igmp, line)) {
        // Skips the leading index digits and the blanks after them, then takes the device name up
        // to the next blank, tab or colon.
        if (!line.empty() && line[0] != ' ' && line[0] != '\t' && line.find(':') != std::string::npos) {
            std::string rest = line.substr(line.find_first_not_of("0123456789"));
            rest = rest.substr(rest.find_first_not_of(" \t"));
            device = rest.substr(0, rest.find_first_of(" \t:"));
        } else if (line.find("E80000E0") != std::string::npos) {
            devices.push_back(device);
        }
    }
    return devices;
}

class ChannelSockets : public testing::Test {
protected:
    aud_env_t *env = nullptr;
    aud_runloop_t *loop = nullptr;
    conmon_channels_t *set = nullptr;
    conmon_networks_t networks{};
    conmon_instance_id_t own{};
    aud_interface_t lo{}, veth{};
    struct Got {
        uint16_t type;
        uint16_t seq;
        int network;
        std::vector<uint8_t> body;
    };
    std::vector<Got> got;

    // Copies the body into the record so the test can inspect it after the run loop has returned.
    static void on_message(void *user, uint16_t type, const conmon_message_head_t *head, const uint8_t *body,
                           uint16_t body_len, int network)
    {
        static_cast<ChannelSockets *>(user)->got.push_back(
            {type, conmon_message_head_get_seqnum(head), network, std::vector<uint8_t>(body, body + body_len)});
    }

    void SetUp() override
    {
        // Outside the namespace, the tests skip rather than fail, because kou0 and the multicast
        // setup exist only there.
        if (getenv("KOU_IN_NETNS") == nullptr)
            GTEST_SKIP() << "needs the private network namespace that ctest sets up";
        ASSERT_EQ(aud_env_new(AUD_ENV_FLAG_LOGGER | AUD_ENV_FLAG_RUNLOOP, &env), AUD_SUCCESS);
        loop = aud_env_get_runloop(env);
        ASSERT_EQ(aud_interface_first_loopback(&lo), AUD_SUCCESS);
        aud_interface_t *list = nullptr;
        size_t count = 0;
        ASSERT_EQ(aud_interface_list_with_env(env, &list, &count), AUD_SUCCESS);
        for (size_t i = 0; i < count; i++)
            if (std::string(list[i].adapter_name) == "kou0")
                veth = list[i];
        aud_interface_list_release(list);
        // veth was zero-initialised, so index 0 means no interface named kou0 was listed.
        ASSERT_NE(veth.index, 0u) << "the namespace provides a veth interface kou0";
        // The order matters: network 0 is loopback and network 1 is the veth, and each delivered
        // message reports its network by this position.
        networks.num_networks = 2;
        networks.networks[0].interface_index = lo.index;
        networks.networks[0].ipv4 = 0x7f000001;
        networks.networks[1].interface_index = veth.index;
        networks.networks[1].ipv4 = aud_sockaddr_ipv4(&veth.address);
        // One bit per channel type: bits 1 and 5 allow types 1 and 5, the two channels these tests
        // enable and give callbacks to.
        ASSERT_EQ(conmon_channels_new(env, &networks, &own, (1u << 1) | (1u << 5), false, &set), AUD_SUCCESS);
        const aud_interface_t *ifaces[2] = {&lo, &veth};
        ASSERT_EQ(conmon_channels_set_interfaces(set, ifaces), AUD_SUCCESS);
        for (uint16_t t : {1, 5}) {
            ASSERT_EQ(conmon_channel_set_callback(set, t, on_message, this), AUD_SUCCESS);
            ASSERT_EQ(conmon_channel_set_enabled(set, t, true), AUD_SUCCESS);
        }
    }

    void TearDown() override
    {
        conmon_channels_release(set);
        // env stays null when SetUp skipped or failed before creating it.
        if (env)
            aud_env_destroy(env);
    }

    // Ten bounded passes give the loopback datagrams time to arrive and be read before the test
    // checks what was delivered.
    void pump(int passes = 10)
    {
        const aud_utime_t wait{0, 10000};
        for (int i = 0; i < passes; i++)
            (void)aud_runloop_process_once(loop, &wait);
    }
};

TEST_F(ChannelSockets, MeteringUnicastDeliversOnceAndDropsBadDatagrams)
{
    // Port 0 is passed, yet get_port still returns a nonzero port, which the sends below then
    // target.
    ASSERT_EQ(conmon_channel_init_remote_unicast(set, 1, 0), AUD_SUCCESS);
    const uint16_t port = conmon_channel_get_port(set, 1);
    ASSERT_NE(port, 0);
    send_udp(conmon_datagram(1), "127.0.0.1", port);
    send_udp(conmon_datagram(1), "127.0.0.1", port);     // a copy
    send_udp(conmon_datagram(2, 5), "127.0.0.1", port);  // total_length lies
    send_udp(std::vector<uint8_t>(10, 0), "127.0.0.1", port); // shorter than a head
    send_udp(conmon_datagram(3), "127.0.0.1", port);
    pump();
    // Of the five datagrams only seqnums 1 and 3 get through. The copy of 1 is caught by the
    // duplicate filter, seqnum 2 claims 5 bytes it lacks, and the 10-byte one cannot hold a head.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].seq, 1);
    EXPECT_EQ(got[0].network, 0) << "arrived on lo, network 0";
    // The body is what follows the 24-byte head.
    EXPECT_EQ(got[0].body, std::vector<uint8_t>({0xAB, 0, 0, 0}));
    EXPECT_EQ(got[1].seq, 3);
    // Disabled: nothing is handed on.
    ASSERT_EQ(conmon_channel_set_enabled(set, 1, false), AUD_SUCCESS);
    send_udp(conmon_datagram(4), "127.0.0.1", port);
    pump();
    EXPECT_EQ(got.size(), 2u);
}

TEST_F(ChannelSockets, SerialTakesMulticastOnlyAndFollowsLinks)
{
    ASSERT_EQ(conmon_channel_init_remote_multicast(set, 5, CONMON_SERIAL_GROUP, CONMON_SERIAL_PORT), AUD_SUCCESS);
    // After init, the kernel's membership list should show the group joined on both lo and kou0.
    auto members = serial_group_members();
    EXPECT_NE(std::find(members.begin(), members.end(), "lo"), members.end());
    EXPECT_NE(std::find(members.begin(), members.end(), "kou0"), members.end());

    send_udp(conmon_datagram(10), "224.0.0.232", CONMON_SERIAL_PORT);
    // Same port, but sent unicast. The expectations below show the serial channel passes on only
    // the multicast copy.
    send_udp(conmon_datagram(11), "127.0.0.1", CONMON_SERIAL_PORT); // unicast on the serial socket
    pump();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].type, 5);
    EXPECT_EQ(got[0].seq, 10);

    // The veth link goes down: its membership goes, lo's stays.
    aud_interface_t down = veth;
    down.link_up = false;
    const aud_interface_t *ifaces[2] = {&lo, &down};
    ASSERT_EQ(conmon_channels_set_interfaces(set, ifaces), AUD_SUCCESS);
    // Membership is checked only after update_sockets has applied the new interface list, in which
    // kou0 is down.
    ASSERT_EQ(conmon_channels_update_sockets(set), AUD_SUCCESS);
    members = serial_group_members();
    EXPECT_NE(std::find(members.begin(), members.end(), "lo"), members.end());
    EXPECT_EQ(std::find(members.begin(), members.end(), "kou0"), members.end());

    // Transmit sockets get their interface only where there is a link.
    EXPECT_EQ(conmon_channels_initialise(set), AUD_SUCCESS);
}

} // namespace
