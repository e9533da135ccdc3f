// Answers the client waits for: replies matched by seqnum when they come out
// of order or late, requests that are never answered, a Connect whose answer
// is lost or broken, and a local server that stops, restarts or falls
// silent. Time is a clock the test moves by hand; client and simulated
// server share one event loop.
#include <cstring>
#include <ostream>
#include <string>

#include "netaudio/conmon/conmon_local_proto.h"
#include "tests/netaudio/conmon/sim_fixture.h"

namespace {

aud_utime_t g_now;
void test_clock(aud_utime_t *now, void *) { *now = g_now; }

const uint8_t kBody[4] = {1, 2, 3, 4};

class ClientTimeouts : public SimFixture {
protected:
    void SetUp() override
    {
        aud_utime_get(&g_now);
        aud_time_set_source(test_clock, nullptr);
        SimFixture::SetUp();
    }
    void TearDown() override
    {
        SimFixture::TearDown();
        aud_time_set_source(nullptr, nullptr);
    }
    // Lets the datagrams in flight on loopback arrive and be handled.
    void settle()
    {
        const aud_utime_t wait{0, 1000};
        for (int i = 0; i < 20; i++)
            (void)aud_runloop_process_once(loop, &wait);
    }
    void advance_ms(int ms)
    {
        const aud_utime_t step = aud_utime_from_us(int64_t{ms} * 1000);
        aud_utime_add(&g_now, &step);
        settle();
    }
    void connect_now()
    {
        ASSERT_EQ(conmon_client_connect(client, on_done, nullptr), AUD_SUCCESS);
        settle();
        ASSERT_EQ(conmon_client_state(client), CONMON_CLIENT_CONNECTED);
        completions.clear();
    }
    void faults(const osim_conmon_faults_t &f) { osim_conmon_set_faults(sim, &f); }
    conmon_client_request_id_t send(const char *to)
    {
        conmon_client_request_id_t request = nullptr;
        EXPECT_EQ(conmon_client_send_control_message(client, on_done, &request, to, 0xFFFF, &CONMON_VENDOR_ID_KORVEL,
                                                     kBody, sizeof kBody, nullptr),
                  AUD_SUCCESS);
        return request;
    }
};

TEST_F(ClientTimeouts, AnswersOutOfOrderCompleteTheirOwnRequests)
{
    start_sim();
    make_client();
    connect_now();
    osim_conmon_faults_t hold{};
    hold.hold_responses = true;
    faults(hold);
    // "nobody" is answered "Not Found", the PC itself with success.
    const conmon_client_request_id_t first = send("nobody");
    const conmon_client_request_id_t second = send("");
    settle();
    ASSERT_EQ(stats().control_messages, 2u);
    ASSERT_EQ(osim_conmon_release_held(sim, true), 2);
    settle();
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(completions[0].request, second);
    EXPECT_EQ(completions[0].result, AUD_SUCCESS);
    EXPECT_EQ(completions[1].request, first);
    EXPECT_EQ(completions[1].result, AUD_ERR_NOTFOUND);
}

TEST_F(ClientTimeouts, UnansweredRequestTimesOutAndItsLateAnswerIsIgnored)
{
    start_sim();
    make_client();
    connect_now();
    osim_conmon_faults_t hold{};
    hold.hold_responses = true;
    faults(hold);
    const conmon_client_request_id_t lost = send("nobody");
    settle();
    faults({});
    // The server still answers others, so it is alive.
    advance_ms(1000);
    const conmon_client_request_id_t answered = send("");
    settle();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].request, answered);
    advance_ms(int(CONMON_CLIENT_REQUEST_TIMEOUT.secs) * 1000 - 1200);
    EXPECT_EQ(completions.size(), 1u) << "not before its time";
    advance_ms(400);
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(completions[1].request, lost);
    EXPECT_EQ(completions[1].result, AUD_ERR_TIMEDOUT);
    EXPECT_EQ(conmon_client_state(client), CONMON_CLIENT_CONNECTED);
    EXPECT_EQ(conmon_client_get_outstanding_requests(client), 0u);

    // The late "Not Found" arrives while a newer request waits: it must not
    // be taken for that request's answer.
    completions.clear();
    faults(hold);
    const conmon_client_request_id_t newer = send("");
    settle();
    ASSERT_EQ(osim_conmon_release_held(sim, false), 2);
    settle();
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].request, newer);
    EXPECT_EQ(completions[0].result, AUD_SUCCESS);
    EXPECT_EQ(conmon_client_get_outstanding_requests(client), 0u);
}

TEST_F(ClientTimeouts, ControlMessageWaitsItsDeliveryTimeoutBeforeTimingOut)
{
    start_sim();
    make_client();
    connect_now();
    osim_conmon_faults_t hold{};
    hold.hold_responses = true;
    faults(hold);
    const aud_utime_t delivery{5, 0};
    ASSERT_EQ(conmon_client_send_control_message(client, on_done, nullptr, "rack", 0xFFFF, &CONMON_VENDOR_ID_KORVEL,
                                                 kBody, sizeof kBody, &delivery),
              AUD_SUCCESS);
    settle();
    advance_ms(int(CONMON_CLIENT_REQUEST_TIMEOUT.secs) * 1000 + 1000);
    EXPECT_TRUE(completions.empty()) << "the server may take the delivery timeout";
    advance_ms(5000);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].result, AUD_ERR_TIMEDOUT);
}

// The first answer to a manual Connect goes missing or arrives broken.
struct ConnectCase {
    const char *what;
    osim_conmon_faults_t fault;
    int wait_ms; // until the attempt ends
    aud_error_t result;
};

void PrintTo(const ConnectCase &c, std::ostream *os) { *os << c.what; }

class ConnectAnswer : public ClientTimeouts, public testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectAnswer, EndsTheAttemptSoThatTheNextOneConnects)
{
    const ConnectCase &c = GetParam();
    start_sim();
    make_client();
    faults(c.fault);
    ASSERT_EQ(conmon_client_connect(client, on_done, nullptr), AUD_SUCCESS);
    settle();
    if (c.wait_ms) {
        EXPECT_EQ(conmon_client_state(client), CONMON_CLIENT_CONNECTING);
        advance_ms(c.wait_ms);
    }
    ASSERT_EQ(completions.size(), 1u) << c.what;
    EXPECT_EQ(completions[0].result, c.result) << c.what;
    EXPECT_EQ(conmon_client_state(client), CONMON_CLIENT_NO_CONNECTION);
    EXPECT_EQ(conmon_client_get_socket(client), AUD_SOCKET_INVALID);
    faults({});
    connect_now();
    EXPECT_EQ(stats().connects, 2u);
}

osim_conmon_faults_t fault_of(bool osim_conmon_faults_t::*flag)
{
    osim_conmon_faults_t f{};
    f.*flag = true;
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Client, ConnectAnswer,
    testing::Values(ConnectCase{"lost", fault_of(&osim_conmon_faults_t::drop_responses),
                                int(CONMON_CLIENT_CONNECT_TIMEOUT.secs) * 1000 + 100, AUD_ERR_TIMEDOUT},
                    ConnectCase{"cut short", fault_of(&osim_conmon_faults_t::cut_short_once), 0,
                                AUD_ERR_INVALIDDATA},
                    ConnectCase{"wrong seqnum", fault_of(&osim_conmon_faults_t::wrong_seqnum_once),
                                int(CONMON_CLIENT_CONNECT_TIMEOUT.secs) * 1000 + 100, AUD_ERR_TIMEDOUT},
                    ConnectCase{"wrong opcode", fault_of(&osim_conmon_faults_t::wrong_opcode_once), 0,
                                AUD_ERR_INVALIDDATA}),
    [](const testing::TestParamInfo<ConnectCase> &info) { return "case" + std::to_string(info.index); });

// The local server goes away while the client is connected.
enum class Loss { Stopped, Restarted, Silent };

struct LossCase {
    const char *what;
    Loss loss;
    int wait_ms; // after the connection check, until the loss shows
};

void PrintTo(const LossCase &c, std::ostream *os) { *os << c.what; }

class LostServer : public ClientTimeouts, public testing::WithParamInterface<LossCase> {};

TEST_P(LostServer, EndsTheConnectionAndReleasesItsRequests)
{
    const LossCase &c = GetParam();
    start_sim();
    make_client();
    connect_now();
    events.clear();
    switch (c.loss) {
    case Loss::Stopped:
        osim_conmon_release(sim);
        sim = nullptr;
        break;
    case Loss::Restarted:
        osim_conmon_release(sim);
        sim = nullptr;
        start_sim();
        break;
    case Loss::Silent: {
        osim_conmon_faults_t drop{};
        drop.drop_responses = true;
        faults(drop);
        break;
    }
    }
    // A request waits for its answer, and the client checks its connection.
    const conmon_client_request_id_t waiting = send("rack");
    // A closed port may already refuse the check's own send.
    const aud_error_t checked = conmon_client_check_connection(client);
    if (c.loss != Loss::Stopped) {
        ASSERT_EQ(checked, AUD_SUCCESS);
        EXPECT_EQ(conmon_client_check_connection(client), AUD_SUCCESS) << "one check at a time";
    }
    settle();
    if (c.loss == Loss::Silent) {
        EXPECT_EQ(stats().keepalives, 1u) << "one check at a time";
    }
    if (c.wait_ms) {
        EXPECT_EQ(conmon_client_state(client), CONMON_CLIENT_CONNECTED) << c.what;
        advance_ms(c.wait_ms);
    }
    EXPECT_EQ(conmon_client_state(client), CONMON_CLIENT_NO_CONNECTION) << c.what;
    EXPECT_EQ(conmon_client_get_outstanding_requests(client), 0u);
    EXPECT_EQ(conmon_client_get_socket(client), AUD_SOCKET_INVALID);
    bool told = false;
    for (uint32_t flags : events)
        told = told || (flags & CONMON_CLIENT_EVENT_LOCAL_CONNECTION_CHANGED);
    EXPECT_TRUE(told) << "the owner learns of the loss";
    if (c.loss == Loss::Silent) {
        // The unanswered request was told it timed out.
        ASSERT_FALSE(completions.empty());
        EXPECT_EQ(completions[0].request, waiting);
        EXPECT_EQ(completions[0].result, AUD_ERR_TIMEDOUT);
    }
    EXPECT_EQ(conmon_client_check_connection(client), AUD_ERR_INVALIDSTATE);
    // A server that is there again is connected to afresh.
    if (!sim)
        start_sim();
    faults({});
    connect_now();
}

INSTANTIATE_TEST_SUITE_P(
    Client, LostServer,
    testing::Values(LossCase{"stopped: its port is unreachable", Loss::Stopped, 0},
                    LossCase{"restarted: it refuses the check", Loss::Restarted, 0},
                    LossCase{"silent: nothing comes back", Loss::Silent,
                             int(CONMON_CLIENT_REQUEST_TIMEOUT.secs) * 1000 + 100}),
    [](const testing::TestParamInfo<LossCase> &info) { return "case" + std::to_string(info.index); });

} // namespace
