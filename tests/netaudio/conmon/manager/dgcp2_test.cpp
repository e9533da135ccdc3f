// The dgcp2 link against a scripted peer on loopback whose answers the test
// writes byte by byte: responses find their request by seqnum, in any order.
#include "netaudio/conmon/manager/cmm_dgcp2.h"
#include "netaudio/platform/aud_env.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// One event as the link reported it, copied out so the test can check the order and contents of
// events after dgcp2_client_process has returned.
struct Seen {
    dgcp2_event_kind_t kind;
    aud_error_t error;
    uint16_t seqnum;
    uint16_t opcode;
    uint16_t status;
};

void on_event(dgcp2_client_t *, const dgcp2_event_t *ev, void *user)
{
    // The user pointer is the fixture's m_seen vector, set through config.user; an event that
    // carries no message records 0xFFFF as its status.
    static_cast<std::vector<Seen> *>(user)->push_back(
        {ev->kind, ev->error, ev->seqnum, ev->opcode, ev->message ? ev->message->header.status : uint16_t(0xFFFF)});
}

// A header-only message as the service would answer.
std::vector<uint8_t> answer(uint16_t seqnum, uint16_t opcode, uint16_t status)
{
    std::vector<uint8_t> m;
    // Six big-endian 16-bit words make up the 12 header bytes. The third word is seqnum, at bytes
    // 4 and 5, where receive() reads it; for example, seqnum 0x0102 becomes bytes 0x01 and 0x02.
    // Opcode and status follow it. The second word, 20, equals the message's size after the resize
    // below.
    for (uint16_t v : {uint16_t(0x1001), uint16_t(20), seqnum, opcode, status, uint16_t(0)}) {
        m.push_back(uint8_t(v >> 8));
        m.push_back(uint8_t(v));
    }
    // Pads the 12 header bytes with zeros to 20 bytes, the same minimum that receive() expects of
    // the client's requests.
    m.resize(20, 0);
    return m;
}

// Fixture for the tests: a UDP peer bound to an ephemeral loopback port, and a connected
// non-blocking client socket aimed at that peer, handed to a dgcp2 link in connection mode. The
// test plays the peer by hand through receive() and reply().
class Dgcp2Link : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(aud_env_new(AUD_ENV_FLAG_LOGGER | AUD_ENV_FLAG_RUNLOOP, &m_env), AUD_SUCCESS);
        ASSERT_EQ(aud_socket_udp_new(&m_peer), AUD_SUCCESS);
        aud_sockaddr_t any;
        ASSERT_EQ(aud_sockaddr_from_text(&any, "127.0.0.1", 0), AUD_SUCCESS);
        // Port 0 lets the system pick a free port; the actual address is read back on the next
        // line so the client socket can connect to it.
        ASSERT_EQ(aud_socket_bind(m_peer, &any), AUD_SUCCESS);
        ASSERT_EQ(aud_socket_get_local_address(m_peer, &m_peer_addr), AUD_SUCCESS);
        ASSERT_EQ(aud_socket_udp_connect_new(&m_sock, &m_peer_addr), AUD_SUCCESS);
        ASSERT_EQ(aud_socket_set_nonblocking(m_sock, true), AUD_SUCCESS);
        dgcp2_config_t config{};
        config.loop = aud_env_get_runloop(m_env);
        config.socket = m_sock;
        config.connection_mode = true;
        config.on_event = on_event;
        config.user = &m_seen;
        ASSERT_EQ(dgcp2_client_initialise(&config, &m_link), AUD_SUCCESS);
    }
    void TearDown() override
    {
        // Reverse of set-up order. The link was given m_sock and the environment's run loop, so it
        // is released before either of them.
        dgcp2_client_release(m_link);
        aud_socket_close(&m_sock);
        aud_socket_close(&m_peer);
        aud_env_destroy(m_env);
    }
    // The request the peer received: its seqnum and where it came from.
    uint16_t receive(aud_sockaddr_t *from)
    {
        uint8_t buf[DGCP2_RECV_BUFFER];
        size_t n = 0;
        const aud_utime_t limit{2, 0};
        // Waits up to two seconds for the client's datagram; a timeout is recorded as a failure,
        // and the read is still attempted.
        EXPECT_EQ(aud_socket_wait_readable(m_peer, &limit), AUD_SUCCESS);
        EXPECT_EQ(aud_socket_recv_from(m_peer, buf, sizeof buf, &n, from), AUD_SUCCESS);
        EXPECT_GE(n, 20u);
        // The seqnum is read big-endian from bytes 4 and 5, the position answer() writes it to.
        return uint16_t(buf[4] << 8 | buf[5]);
    }
    void reply(const aud_sockaddr_t &to, const std::vector<uint8_t> &m)
    {
        // Sends m to the address the request came from and waits up to two seconds for it to
        // arrive. It then runs one dgcp2_client_process pass, so any event the answer causes is
        // already in m_seen when reply returns.
        ASSERT_EQ(aud_socket_send_to(m_peer, m.data(), m.size(), &to, nullptr), AUD_SUCCESS);
        const aud_utime_t limit{2, 0};
        ASSERT_EQ(aud_socket_wait_readable(m_sock, &limit), AUD_SUCCESS);
        ASSERT_EQ(dgcp2_client_process(m_link), AUD_SUCCESS);
    }

    aud_env_t *m_env = nullptr;
    aud_socket_t m_peer = AUD_SOCKET_INVALID;
    aud_sockaddr_t m_peer_addr{};
    aud_socket_t m_sock = AUD_SOCKET_INVALID;
    dgcp2_client_t *m_link = nullptr;
    std::vector<Seen> m_seen;
};

TEST_F(Dgcp2Link, ResponsesFindTheirRequestBySeqnumInAnyOrder)
{
    uint16_t connect_seq = 0xFFFF;
    ASSERT_EQ(dgcp2_client_send_message(m_link, DGCP2_OP_CONNECT, nullptr, 0, true, &connect_seq), AUD_SUCCESS);
    aud_sockaddr_t client;
    ASSERT_EQ(receive(&client), connect_seq);
    // The link reaches DGCP2_CONNECTED only after the peer answers the connect with a response
    // status.
    reply(client, answer(connect_seq, DGCP2_OP_CONNECT, DGCP2_STATUS_RESPONSE));
    ASSERT_EQ(dgcp2_client_state(m_link), DGCP2_CONNECTED);

    uint16_t first = 0, second = 0;
    ASSERT_EQ(dgcp2_client_send_message(m_link, DGCP2_OP_SET_CONFIG, nullptr, 0, true, &first), AUD_SUCCESS);
    ASSERT_EQ(dgcp2_client_send_message(m_link, DGCP2_OP_SET_CONFIG, nullptr, 0, true, &second), AUD_SUCCESS);
    // Two requests outstanding at once must carry different seqnums, or their answers could not be
    // matched to them.
    ASSERT_NE(first, second);
    EXPECT_EQ(receive(&client), first);
    EXPECT_EQ(receive(&client), second);
    // Drops the connect's events so the indexes below count only the answers to the two set-config
    // requests.
    m_seen.clear();
    // An answer to nothing that waits is ignored.
    reply(client, answer(uint16_t(second + 7), DGCP2_OP_SET_CONFIG, DGCP2_STATUS_RESPONSE));
    EXPECT_TRUE(m_seen.empty());
    // The second is refused first, then the first is answered.
    reply(client, answer(second, DGCP2_OP_SET_CONFIG, 0x102));
    reply(client, answer(first, DGCP2_OP_SET_CONFIG, DGCP2_STATUS_RESPONSE));
    // Events follow the order in which the answers were processed, not the order in which the
    // requests were sent.
    ASSERT_EQ(m_seen.size(), 2u);
    EXPECT_EQ(m_seen[0].kind, DGCP2_EVENT_RESPONSE);
    EXPECT_EQ(m_seen[0].seqnum, second);
    EXPECT_EQ(m_seen[0].error, AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(m_seen[1].kind, DGCP2_EVENT_RESPONSE);
    EXPECT_EQ(m_seen[1].seqnum, first);
    EXPECT_EQ(m_seen[1].error, AUD_SUCCESS);
    EXPECT_EQ(m_seen[1].status, DGCP2_STATUS_RESPONSE);
}

}  // namespace
