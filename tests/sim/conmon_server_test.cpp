// The simulated local server on its own, spoken to over a plain UDP socket
// with the tests' encoder: the answers the client relies on.
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "netaudio/platform/aud_env.h"
#include "sim/conmon_server.h"
#include "tests/netaudio/conmon/local_encoder.h"

namespace {

using test_enc::Msg;

// Reads a 16-bit little-endian field: ConMon replies put the low byte first, unlike the ARCP
// helpers' be16. at() throws on a short reply, so a truncated answer fails the test instead of
// reading past the buffer.
uint16_t le16(const std::vector<uint8_t> &b, size_t off)
{
    return static_cast<uint16_t>(b.at(off) | (b.at(off + 1) << 8));
}

// Each test gets a fresh environment with a logger and a run loop, but the server only exists
// after start(). That lets a test change config first, or release the server and start another on
// the same environment.
class SimServer : public testing::Test {
protected:
    aud_env_t *env = nullptr;
    aud_runloop_t *loop = nullptr;
    osim_conmon_t *sim = nullptr;
    osim_conmon_config_t config{};
    // Stays -1 until start() opens it; TearDown closes only a socket that was opened.
    int sock = -1;

    void SetUp() override
    {
        ASSERT_EQ(aud_env_new(AUD_ENV_FLAG_LOGGER | AUD_ENV_FLAG_RUNLOOP, &env), AUD_SUCCESS);
        loop = aud_env_get_runloop(env);
        osim_conmon_config_init(&config);
        // Port 0 lets the server pick a free port; start() reads the real one back with
        // osim_conmon_port.
        config.port = 0;
    }
    void TearDown() override
    {
        if (sock >= 0)
            close(sock);
        // The server is released before the environment whose run loop it was created on.
        osim_conmon_release(sim);
        aud_env_destroy(env);
    }
    void start()
    {
        ASSERT_EQ(osim_conmon_new(loop, &config, &sim), AUD_SUCCESS);
        // A connected UDP socket needs no address on send and recv, and it only takes datagrams
        // from the server's port.
        sock = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(osim_conmon_port(sim));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(sock, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    }
    // The whole message must leave in one datagram, or the test stops here.
    void send(const Msg &m) { ASSERT_EQ(::send(sock, m.data(), m.size(), 0), static_cast<ssize_t>(m.size())); }
    // Runs the server's loop and returns the next answer, empty when none
    // comes within limit_ms.
    std::vector<uint8_t> answer(int limit_ms = 300)
    {
        const aud_utime_t wait{0, 5000};
        // Each turn runs the server's loop once with a 5 ms wait, then checks the socket without
        // blocking. waited counts turns, not measured time, so limit_ms 300 means at most 60
        // turns.
        for (int waited = 0; waited < limit_ms; waited += 5) {
            (void)aud_runloop_process_once(loop, &wait);
            pollfd p{sock, POLLIN, 0};
            if (poll(&p, 1, 0) == 1) {
                // The buffer is far larger than the biggest answer expected here (360 bytes); a
                // failed recv gives an empty vector, the same as no answer.
                std::vector<uint8_t> b(7000);
                const ssize_t n = recv(sock, b.data(), b.size(), 0);
                b.resize(n > 0 ? static_cast<size_t>(n) : 0);
                return b;
            }
        }
        return {};
    }
    // Sequence 1, opcode 0x0100. From version 0x1400 the name fills a fixed 32-byte field at
    // offset 10, and a zero 16-bit field follows at offset 42. Older versions carry just the name
    // and its terminating zero.
    static Msg connect_msg(uint16_t version, const std::string &name = "tester")
    {
        Msg m;
        m.header(version, 1, 0x0100, 0);
        if (version >= 0x1400)
            m.text(10, name, 32).le16(42, 0);
        else
            m.text(10, name, name.size() + 1);
        return m.fix_size();
    }
};

TEST_F(SimServer, ConnectResponseLayoutFollowsTheVersion)
{
    // The reply's size depends only on the client's version: up to 0x1100 it is 56 + 88 = 144
    // bytes, and from 0x1200 it is 324 + 36 = 360 bytes.
    const struct {
        uint16_t version;
        size_t size;
    } rows[] = {{0x1000, 56 + 88}, {0x1100, 56 + 88}, {0x1200, 324 + 36}, {0x1300, 324 + 36}, {0x1503, 324 + 36}};
    start();
    // One server answers all five versions in turn on the same socket. Each reply echoes the
    // version at 0, gives its own size at 2, carries opcode 0x0100 at 6 and 1 at offset 8, where
    // the tests below find the fault codes.
    for (const auto &r : rows) {
        send(connect_msg(r.version));
        const auto a = answer();
        ASSERT_EQ(a.size(), r.size) << std::hex << r.version;
        EXPECT_EQ(le16(a, 0), r.version);
        EXPECT_EQ(le16(a, 2), r.size);
        EXPECT_EQ(le16(a, 6), 0x0100);
        EXPECT_EQ(le16(a, 8), 1);
        EXPECT_STREQ(reinterpret_cast<const char *>(a.data() + 12), "ostrand-pc");
    }
}

TEST_F(SimServer, NewerClientsGetInvalidSizeOrInvalidVersion)
{
    // With the server at 0x1300, a 0x1503 client gets a bare 10-byte reply that carries the
    // server's own version.
    config.version = 0x1300;
    start();
    send(connect_msg(0x1503));
    auto a = answer();
    ASSERT_EQ(a.size(), 10u);
    EXPECT_EQ(le16(a, 0), 0x1300);
    EXPECT_EQ(le16(a, 8), 4) << "Invalid size";
    // The config is only read when the server is created, so the server is released and started
    // again. sim is cleared so TearDown does not release it a second time, and the old socket is
    // closed before start() opens a new one.
    osim_conmon_release(sim);
    sim = nullptr;
    close(sock);
    config.answer_newer_with_invalid_size = false;
    start();
    send(connect_msg(0x1503));
    a = answer();
    ASSERT_EQ(a.size(), 10u);
    EXPECT_EQ(le16(a, 8), 3) << "Invalid version";
}

TEST_F(SimServer, FlaggedRequestsGetNoAnswerAndFaultsHoldAnswersBack)
{
    start();
    send(connect_msg(0x1503));
    ASSERT_FALSE(answer().empty());
    // Flag word 0xF000 on a keepalive (opcode 0): the server must stay silent, so a short 50 ms
    // wait is enough.
    send(Msg().header(0x1503, 2, 0x0000, 0xF000).fix_size());
    EXPECT_TRUE(answer(50).empty()) << "capability bit 0: no answer to flagged requests";
    send(Msg().header(0x1503, 3, 0x0000, 0).fix_size());
    EXPECT_EQ(answer().size(), 10u);

    osim_conmon_faults_t faults{};
    // With a 150 ms delay, nothing arrives within 60 turns of 5 ms. The late answer still carries
    // sequence 4 at offset 4.
    faults.delay_ms = 150;
    osim_conmon_set_faults(sim, &faults);
    send(Msg().header(0x1503, 4, 0x0000, 0).fix_size());
    EXPECT_TRUE(answer(60).empty()) << "held back";
    const auto late = answer(1000);
    ASSERT_EQ(late.size(), 10u);
    EXPECT_EQ(le16(late, 4), 4);

    // The faults are reset to all zero before drop_responses is set, so the delay does not carry
    // over.
    faults = osim_conmon_faults_t{};
    faults.drop_responses = true;
    osim_conmon_set_faults(sim, &faults);
    send(Msg().header(0x1503, 5, 0x0000, 0).fix_size());
    EXPECT_TRUE(answer(100).empty());
    osim_conmon_stats_t s;
    osim_conmon_get_stats(sim, &s);
    // All four keepalives count, sequences 2 to 5, including the flagged one and the dropped one.
    EXPECT_EQ(s.keepalives, 4u);
}

TEST_F(SimServer, BadRequestsAreAnsweredWithTheirFault)
{
    start();
    send(connect_msg(0x1503));
    ASSERT_FALSE(answer().empty());
    // Each bad request gets a 10-byte reply whose code at offset 8 names its fault. A foreign
    // version gets 3, and a size field that disagrees with the datagram gets 4.
    send(Msg().header(0x2000, 6, 0x0000, 0).fix_size());
    auto a = answer();
    ASSERT_EQ(a.size(), 10u);
    EXPECT_EQ(le16(a, 8), 3);
    send(Msg().header(0x1503, 7, 0x0000, 0).size_field(12));
    a = answer();
    ASSERT_EQ(a.size(), 10u);
    EXPECT_EQ(le16(a, 8), 4);
    // A 16-byte message with channel 9 at offset 10 gets code 7; the unknown opcode 0x0777 gets 9.
    send(Msg(16).header(0x1503, 8, 0x0300, 0).le16(10, 9).fix_size()); // channel 9
    a = answer();
    ASSERT_EQ(a.size(), 10u);
    EXPECT_EQ(le16(a, 8), 7);
    send(Msg().header(0x1503, 9, 0x0777, 0).fix_size());
    a = answer();
    ASSERT_EQ(a.size(), 10u);
    EXPECT_EQ(le16(a, 8), 9);
}

} // namespace
