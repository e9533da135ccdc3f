// The client against the simulated local server over loopback sockets.
#include <cstring>
#include <string>

#include "netaudio/conmon/conmon_local_proto.h"
#include "tests/netaudio/conmon/local_encoder.h"
#include "tests/netaudio/conmon/sim_fixture.h"

namespace {

// Timeout handed to tracked control messages so that they stay outstanding while responses are
// withheld.
const aud_utime_t kFiveSeconds{5, 0};

TEST_F(SimFixture, HandshakeFillsOwnInstanceAndNetworks)
{
    start_sim();
    make_client();
    conmon_client_request_id_t request = nullptr;
    // The request id is written back at once, so the test can match it against the completion
    // later.
    ASSERT_EQ(conmon_client_connect(client, on_done, &request), AUD_SUCCESS);
    EXPECT_EQ(conmon_client_state(client), CONMON_CLIENT_CONNECTING);
    // A second connect while the first is still CONNECTING is refused. The connect count below
    // shows nothing was sent for it.
    EXPECT_EQ(conmon_client_connect(client, on_done, nullptr), AUD_ERR_INVALIDSTATE);
    ASSERT_TRUE(run_until([&] { return !completions.empty(); }));
    EXPECT_EQ(completions[0].result, AUD_SUCCESS);
    EXPECT_EQ(completions[0].request, request);
    EXPECT_EQ(stats().connects, 1u) << "the refused second connect sent nothing";
    // The Connect request used seqnum 1, so the registration below is expected to go out as seqnum
    // 2.
    EXPECT_EQ(stats().last_seqnum, 1) << "sequence numbers start at 1";
    EXPECT_EQ(conmon_client_state(client), CONMON_CLIENT_CONNECTED);
    EXPECT_TRUE(conmon_client_is_local_ready(client));
    EXPECT_TRUE(conmon_client_is_remote_ready(client));
    EXPECT_STREQ(conmon_client_get_device_name(client), "ostrand-pc");
    EXPECT_STREQ(conmon_client_get_dns_domain_name(client), "local");
    const conmon_instance_id_t *own = conmon_client_get_instance_id(client);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->process_id, sim_config.process_id);
    EXPECT_EQ(std::memcmp(own->device_id, sim_config.device_id, 8), 0);
    const conmon_networks_t *nets = conmon_client_get_networks(client);
    ASSERT_NE(nets, nullptr);
    EXPECT_EQ(nets->num_networks, 1);
    EXPECT_EQ(nets->networks[0].interface_index, 1u);
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back() & CONMON_CLIENT_EVENT_LOCAL_CONNECTION_CHANGED);
    EXPECT_TRUE(events.back() & CONMON_CLIENT_EVENT_LOCAL_READY_CHANGED);

    ASSERT_EQ(conmon_client_register_monitoring_messages(client, on_done, nullptr, CONMON_CHANNEL_TYPE_STATUS, 1,
                                                         on_message),
              AUD_SUCCESS);
    // The server has now seen two datagrams, the Connect and the registration.
    ASSERT_TRUE(run_until([&] { return stats().datagrams == 2; }));
    EXPECT_EQ(stats().last_seqnum, 2);
}

// Every version the server may speak, answered in its own layout.
class SimVersions : public SimFixture, public testing::WithParamInterface<uint16_t> {};

TEST_P(SimVersions, ConnectsAtEachVersion)
{
    // Simulator and client are set to the same version, so the client connects at that version
    // without any fallback.
    sim_config.version = GetParam();
    config->protocol_version = GetParam();
    start_sim();
    make_client();
    connect();
    EXPECT_EQ(conmon_client_get_networks(client)->num_networks, 1);
    EXPECT_EQ(conmon_client_get_instance_id(client)->process_id, sim_config.process_id);
    // The subscription list comes back in this version's record layout.
    ASSERT_EQ(osim_conmon_add_device(sim, "rack-1", kRackId, 0x0200, nullptr, nullptr), AUD_SUCCESS);
    ASSERT_EQ(conmon_client_subscribe(client, on_done, nullptr, CONMON_CHANNEL_TYPE_STATUS, "rack-1"), AUD_SUCCESS);
    ASSERT_TRUE(run_until([&] { return !completions.empty(); }));
    EXPECT_EQ(completions[0].result, AUD_SUCCESS);
    const conmon_subscription_entry_t *row = conmon_client_get_subscription(client, 0);
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row->device_name, "rack-1");
    EXPECT_EQ(row->status, CONMON_SUBSCRIPTION_STATUS_RESOLVED);
    EXPECT_EQ(row->address.process_id, 0x0200);
    // value_g is expected as 1 only from version 0x1300 up; the older record layouts give 0.
    EXPECT_EQ(row->value_g, GetParam() >= 0x1300 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Versions, SimVersions, testing::Values(0x1000, 0x1100, 0x1200, 0x1300, 0x1400, 0x1503));

// The simulator speaks only 0x1300, so the client's first Connect is rejected and a second one at
// 0x1300 succeeds.
TEST_F(SimFixture, FallsBackFrom1503To1300)
{
    sim_config.version = 0x1300;
    start_sim();
    make_client();
    connect();
    const osim_conmon_stats_t s = stats();
    EXPECT_EQ(s.connects, 2u);
    EXPECT_EQ(s.last_connect_version, 0x1300);
    // The accepted Connect holds 10 bytes plus the NUL-terminated name: 10 + 26 + 1 = 37.
    EXPECT_EQ(s.last_connect_size, 10 + std::strlen("conmon_netaudio_controller") + 1);
    EXPECT_EQ(conmon_client_protocol_version(client), 0x1300);
    ASSERT_EQ(conmon_client_subscribe(client, on_done, nullptr, CONMON_CHANNEL_TYPE_STATUS, "localhost"), AUD_SUCCESS);
    ASSERT_TRUE(run_until([&] { return !completions.empty(); }));
    // The version agreed at connect time is used for every later request.
    EXPECT_EQ(stats().last_version, 0x1300) << "later requests use the older version";
}

TEST_F(SimFixture, ManualConnectRefusedByServerEndsInNoConnection)
{
    sim_config.version = 0x1300;
    // The server answers "Invalid version" instead of "invalid size". With that answer the client
    // does not fall back, and the connect ends in a version error.
    sim_config.answer_newer_with_invalid_size = false; // "Invalid version" instead
    start_sim();
    make_client();
    ASSERT_EQ(conmon_client_connect(client, on_done, nullptr), AUD_SUCCESS);
    ASSERT_TRUE(run_until([&] { return !completions.empty(); }));
    EXPECT_EQ(completions[0].result, AUD_ERR_VERSION);
    EXPECT_EQ(conmon_client_state(client), CONMON_CLIENT_NO_CONNECTION);
    // The failed attempt leaves no socket open, which is why the fresh connect below is accepted.
    EXPECT_EQ(conmon_client_get_socket(client), AUD_SOCKET_INVALID);
    // And a new attempt is possible.
    EXPECT_EQ(conmon_client_connect(client, on_done, nullptr), AUD_SUCCESS);
}

TEST_F(SimFixture, NoServerGivesRefusedAndNoConnection)
{
    start_sim();
    // Releasing the simulator closes its port, so the client's datagram meets nothing.
    osim_conmon_release(sim); // the port is now closed
    sim = nullptr;
    make_client();
    ASSERT_EQ(conmon_client_connect(client, on_done, nullptr), AUD_SUCCESS);
    ASSERT_TRUE(run_until([&] { return !completions.empty(); }));
    // The refusal may surface as connection refused or as reset, so either result is accepted.
    EXPECT_TRUE(completions[0].result == AUD_ERR_CONNREFUSED || completions[0].result == AUD_ERR_CONNRESET)
        << completions[0].result;
    EXPECT_EQ(conmon_client_state(client), CONMON_CLIENT_NO_CONNECTION);
    EXPECT_FALSE(conmon_client_is_local_ready(client));
}

// The client tracks at most ten requests with handlers. Responses are dropped, so all ten slots
// stay taken and the eleventh call fails before sending.
TEST_F(SimFixture, EleventhTrackedRequestGetsNobufsWithoutSending)
{
    start_sim();
    make_client();
    connect();
    osim_conmon_faults_t faults{};
    faults.drop_responses = true;
    osim_conmon_set_faults(sim, &faults);
    const uint8_t body[4] = {1, 2, 3, 4};
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(conmon_client_send_control_message(client, on_done, nullptr, "rack-1", 0xFFFF,
                                                     &CONMON_VENDOR_ID_KORVEL, body, sizeof body, &kFiveSeconds),
                  AUD_SUCCESS)
            << i;
    EXPECT_EQ(conmon_client_get_outstanding_requests(client), 10u);
    EXPECT_EQ(conmon_client_send_control_message(client, on_done, nullptr, "rack-1", 0xFFFF,
                                                 &CONMON_VENDOR_ID_KORVEL, body, sizeof body, &kFiveSeconds),
              AUD_ERR_NOBUFS);
    // A registration refused for want of a slot leaves no callback behind,
    // so the engine's registration check tries again.
    EXPECT_EQ(conmon_client_register_monitoring_messages(client, on_done, nullptr, CONMON_CHANNEL_TYPE_STATUS, 1,
                                                         on_message),
              AUD_ERR_NOBUFS);
    // cb is preset to a non-null value, so reading back nullptr shows the getter really cleared
    // it.
    conmon_client_message_fn cb = on_message;
    EXPECT_EQ(conmon_client_get_registered_callback(client, CONMON_CHANNEL_TYPE_STATUS, 1, &cb), AUD_SUCCESS);
    EXPECT_EQ(cb, nullptr);
    // Waits until the ten sends reach the server, then gives 50 ms more to show the refused
    // eleventh never follows.
    ASSERT_TRUE(run_until([&] { return stats().control_messages >= 10; }));
    run_for(50);
    EXPECT_EQ(stats().control_messages, 10u);
    // A disconnect releases the slots without calling the handlers.
    ASSERT_EQ(conmon_client_local_disconnect(client), AUD_SUCCESS);
    EXPECT_EQ(conmon_client_get_outstanding_requests(client), 0u);
    // Slots freed by the disconnect are released without running on_done, so no completion is
    // recorded.
    EXPECT_TRUE(completions.empty());
}

TEST_F(SimFixture, ResponseWithOtherOpcodeCompletesWithInvalidData)
{
    start_sim();
    make_client();
    connect();
    osim_conmon_faults_t faults{};
    // The next response carries a different opcode than its request.
    faults.wrong_opcode_once = true;
    osim_conmon_set_faults(sim, &faults);
    const uint8_t body[2] = {1, 2};
    conmon_client_request_id_t request = nullptr;
    ASSERT_EQ(conmon_client_send_control_message(client, on_done, &request, "", 0xFFFF, &CONMON_VENDOR_ID_KORVEL,
                                                 body, sizeof body, nullptr),
              AUD_SUCCESS);
    ASSERT_TRUE(run_until([&] { return !completions.empty(); }));
    EXPECT_EQ(completions[0].request, request);
    EXPECT_EQ(completions[0].result, AUD_ERR_INVALIDDATA);
    // The mismatched response still frees the request slot.
    EXPECT_EQ(conmon_client_get_outstanding_requests(client), 0u);
}

TEST_F(SimFixture, ErrorStatusMapsToPlatformError)
{
    start_sim();
    make_client();
    connect();
    osim_conmon_faults_t faults{};
    faults.fail_opcode = CL_OP_SEND_MESSAGE;
    // Makes the server answer Send Message with the no-buffers status, which the client reports as
    // AUD_ERR_NOBUFS.
    faults.fail_status = CL_STATUS_NO_BUFFERS;
    osim_conmon_set_faults(sim, &faults);
    const uint8_t body[2] = {1, 2};
    ASSERT_EQ(conmon_client_send_control_message(client, on_done, nullptr, "", 0xFFFF, &CONMON_VENDOR_ID_KORVEL, body,
                                                 sizeof body, nullptr),
              AUD_SUCCESS);
    ASSERT_TRUE(run_until([&] { return !completions.empty(); }));
    EXPECT_EQ(completions[0].result, AUD_ERR_NOBUFS);
    // An unknown device name comes back "Not Found".
    osim_conmon_set_faults(sim, &(const osim_conmon_faults_t &)osim_conmon_faults_t{});
    completions.clear();
    // "nobody" is not a device the simulator knows, and the server's Not Found comes back as
    // AUD_ERR_NOTFOUND.
    ASSERT_EQ(conmon_client_send_control_message(client, on_done, nullptr, "nobody", 0xFFFF, &CONMON_VENDOR_ID_KORVEL,
                                                 body, sizeof body, nullptr),
              AUD_SUCCESS);
    ASSERT_TRUE(run_until([&] { return !completions.empty(); }));
    EXPECT_EQ(completions[0].result, AUD_ERR_NOTFOUND);
}

TEST_F(SimFixture, ControlMessageReachesDeviceAndItsReplyComesBack)
{
    start_sim();
    make_client();
    connect();
    // The echo device sends each control message back, so the client receives it as a status
    // message from rack-1.
    ASSERT_EQ(osim_conmon_add_device(sim, "rack-1", kRackId, 0x0200, osim_conmon_echo_device, nullptr), AUD_SUCCESS);
    // No handler is given, so this registration is not tracked and adds no completion; completions
    // count only the subscribe and the send.
    ASSERT_EQ(conmon_client_register_monitoring_messages(client, nullptr, nullptr, CONMON_CHANNEL_TYPE_STATUS, 1,
                                                         on_message),
              AUD_SUCCESS);
    ASSERT_EQ(conmon_client_subscribe(client, on_done, nullptr, CONMON_CHANNEL_TYPE_STATUS, "rack-1"), AUD_SUCCESS);
    ASSERT_TRUE(run_until([&] { return completions.size() == 1; }));
    EXPECT_EQ(subscriptions_changed, 1);
    // The body is echoed back unchanged, so the received message must match these five bytes
    // exactly.
    const uint8_t body[5] = {0x00, 0x04, 0xAA, 0xBB, 0xCC};
    ASSERT_EQ(conmon_client_send_control_message(client, on_done, nullptr, "rack-1", 0xFFFF, &CONMON_VENDOR_ID_KORVEL,
                                                 body, sizeof body, &kFiveSeconds),
              AUD_SUCCESS);
    ASSERT_TRUE(run_until([&] { return completions.size() == 2 && received.size() == 1; }));
    EXPECT_EQ(completions[1].result, AUD_SUCCESS);
    EXPECT_EQ(received[0].channel_type, CONMON_CHANNEL_TYPE_STATUS);
    EXPECT_EQ(received[0].origin, 1);
    EXPECT_EQ(received[0].body, std::vector<uint8_t>(body, body + sizeof body));
    EXPECT_EQ(received[0].sender, "rack-1");
    conmon_client_message_fn cb = nullptr;
    EXPECT_EQ(conmon_client_get_registered_callback(client, CONMON_CHANNEL_TYPE_STATUS, 1, &cb), AUD_SUCCESS);
    EXPECT_EQ(cb, &on_message);

    // Unsubscribing clears the row.
    ASSERT_EQ(conmon_client_unsubscribe(client, nullptr, nullptr, CONMON_CHANNEL_TYPE_STATUS, "rack-1"), AUD_SUCCESS);
    EXPECT_EQ(conmon_client_get_subscription(client, 0), nullptr);
}

TEST_F(SimFixture, OwnDeviceMessagesAndNamedMessagesWithoutName)
{
    start_sim();
    make_client();
    connect();
    // Origin 0 registers for messages from the client's own device, rather than from subscribed
    // remote devices.
    ASSERT_EQ(conmon_client_register_monitoring_messages(client, nullptr, nullptr, CONMON_CHANNEL_TYPE_STATUS, 0,
                                                         on_message),
              AUD_SUCCESS);
    // Gives the registration time to reach the server before the emit; otherwise the emit could
    // find no registered client.
    run_for(30);
    const uint8_t body[3] = {7, 8, 9};
    osim_emit_t emit{};
    emit.channel_type = CONMON_CHANNEL_TYPE_STATUS;
    emit.msg_type = 1;
    emit.vendor_id = CONMON_VENDOR_ID_NETAUDIO.bytes;
    emit.body = body;
    emit.body_len = sizeof body;
    int delivered = 0;
    ASSERT_EQ(osim_conmon_emit(sim, &emit, &delivered), AUD_SUCCESS);
    // delivered counts the clients the simulator passed the message to; only this one is
    // registered.
    EXPECT_EQ(delivered, 1);
    ASSERT_TRUE(run_until([&] { return received.size() == 1; }));
    EXPECT_EQ(received[0].origin, 0);
    EXPECT_EQ(received[0].sender, "ostrand-pc") << "the own instance names the PC";

    // A Named Channel Message whose name field starts with NUL: no sender name.
    test_enc::Msg m(72);
    const uint8_t other[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    m.header(conmon_client_protocol_version(client), 0, 0x0511, 2).le16(10, 2).le16(12, 0);
    // The embedded message carries seqnum 42, which the client must report even though the sender
    // name is empty.
    m.conmon(48, 1, 42, other, 3, "NetAudio", {1, 1}).fix_size();
    ASSERT_EQ(osim_conmon_send_raw(sim, m.data(), m.size()), AUD_SUCCESS);
    ASSERT_TRUE(run_until([&] { return received.size() == 2; }));
    EXPECT_EQ(received[1].sender, "");
    EXPECT_EQ(received[1].seqnum, 42);
}

TEST_F(SimFixture, ServerEventsReachTheCallbacks)
{
    start_sim();
    make_client();
    connect();
    const int before = networks_changed;
    // Two networks replace the single network from the handshake; the client should report the
    // second one's address.
    osim_network_t nets[2] = {{1, 0x7f000001, {2, 0, 0, 0, 0, 1}}, {1, 0x7f000002, {2, 0, 0, 0, 0, 2}}};
    ASSERT_EQ(osim_conmon_set_networks(sim, 2, nets), AUD_SUCCESS);
    ASSERT_TRUE(run_until([&] { return networks_changed == before + 1; }));
    EXPECT_EQ(conmon_client_get_networks(client)->num_networks, 2);
    EXPECT_EQ(conmon_client_get_networks(client)->networks[1].ipv4, 0x7f000002u);
    // The same networks again change nothing.
    ASSERT_EQ(osim_conmon_set_networks(sim, 2, nets), AUD_SUCCESS);
    run_for(50);
    EXPECT_EQ(networks_changed, before + 1);

    // This is the name the client already has, so no change is reported.
    ASSERT_EQ(osim_conmon_set_device_name(sim, "ostrand-pc"), AUD_SUCCESS);
    run_for(50);
    EXPECT_EQ(device_name_changed, 0) << "same name, no callback";
    ASSERT_EQ(osim_conmon_set_device_name(sim, "renamed-pc"), AUD_SUCCESS);
    ASSERT_TRUE(run_until([&] { return device_name_changed == 1; }));
    EXPECT_STREQ(conmon_client_get_device_name(client), "renamed-pc");
    ASSERT_EQ(osim_conmon_set_dns_domain_name(sim, "studio.example"), AUD_SUCCESS);
    ASSERT_TRUE(run_until([&] { return std::strcmp(conmon_client_get_dns_domain_name(client), "studio.example") == 0; }));
}

TEST_F(SimFixture, MalformedDatagramsAreDroppedWithoutStateChange)
{
    start_sim();
    make_client();
    connect();
    ASSERT_EQ(conmon_client_register_monitoring_messages(client, nullptr, nullptr, CONMON_CHANNEL_TYPE_STATUS, 0,
                                                         on_message),
              AUD_SUCCESS);
    run_for(30);
    // Built at the agreed version, so the malformed fields below are the only thing wrong with
    // each datagram.
    const uint16_t v = conmon_client_protocol_version(client);
    const uint8_t dev[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<test_enc::Msg> bad;
    bad.push_back(test_enc::Msg(6));                                               // truncated header
    bad.push_back(test_enc::Msg(10).header(0x2000, 0, 0x0501, 2).fix_size());     // wrong version
    bad.push_back(test_enc::Msg(42).header(v, 0, 0x0501, 2).size_field(60));      // lying size
    bad.push_back(test_enc::Msg(42).header(v, 0, 0x0501, 2).text(10, std::string(32, 'x'), 32).fix_size()); // no NUL
    bad.push_back(test_enc::Msg(16).header(v, 0, 0x0500, 2).le16(10, 3).le16(12, 36).le16(14, 16).fix_size()); // count past end
    bad.push_back(test_enc::Msg(16 + 72).header(v, 0, 0x0521, 2).le16(10, 9).le16(12, 1).fix_size()); // list past end
    // The embedded message claims a total length of 200 inside a 40-byte datagram.
    bad.push_back(test_enc::Msg(40).header(v, 0, 0x0510, 2).le16(10, 2).conmon(16, 1, 1, dev, 1, "NetAudio", {}).be16(18, 200).fix_size());
    bad.push_back(test_enc::Msg(40).header(v, 0, 0x0510, 2).le16(10, 12).conmon(16, 1, 1, dev, 1, "NetAudio", {}).fix_size()); // channel 12
    bad.push_back(test_enc::Msg(40).header(v, 0, 0x0510, 2).le16(10, 2).le16(12, 7).conmon(16, 1, 1, dev, 1, "NetAudio", {}).fix_size()); // origin 7
    bad.push_back(test_enc::Msg(40).header(v, 0, 0x0510, 2).le16(10, 2).conmon(16, 1, 1, dev, 1, "NetAudio", {}).be16(18, 10).fix_size()); // embedded length below a head
    test_enc::Msg big(7000);
    bad.push_back(big.header(v, 0, 0x0501, 2).fix_size());                         // larger than the receive buffer
    for (const auto &m : bad)
        ASSERT_EQ(osim_conmon_send_raw(sim, m.data(), m.size()), AUD_SUCCESS);
    // The client only reads the raw datagrams during this time; any that slipped through would
    // show up in the counters checked below.
    run_for(100);
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(device_name_changed, 0);
    EXPECT_EQ(subscriptions_changed, 0);
    EXPECT_EQ(conmon_client_state(client), CONMON_CLIENT_CONNECTED);
    EXPECT_STREQ(conmon_client_get_device_name(client), "ostrand-pc");
    // Still the single network from the handshake, so no malformed datagram changed the network
    // list.
    EXPECT_EQ(conmon_client_get_networks(client)->num_networks, 1);
    // The client still works.
    const uint8_t body[1] = {5};
    osim_emit_t emit{};
    emit.channel_type = CONMON_CHANNEL_TYPE_STATUS;
    emit.vendor_id = CONMON_VENDOR_ID_KORVEL.bytes;
    emit.body = body;
    emit.body_len = 1;
    // A valid emit after the bad datagrams proves the client still parses and delivers messages.
    ASSERT_EQ(osim_conmon_emit(sim, &emit, nullptr), AUD_SUCCESS);
    EXPECT_TRUE(run_until([&] { return received.size() == 1; }));
}

TEST_F(SimFixture, SendRulesBeforeAnythingIsSent)
{
    start_sim();
    make_client();
    connect();
    // A static array is zero-filled and has room for the largest length tried.
    static uint8_t body[1449];
    const struct {
        const conmon_vendor_id_t *vendor;
        uint16_t len;
        aud_error_t expected;
    } rows[] = {
        {&CONMON_VENDOR_ID_KORVEL, 1449, AUD_ERR_TRUNCATED},
        {&CONMON_VENDOR_ID_KORVEL, 1448, AUD_SUCCESS},
        {&CONMON_VENDOR_ID_NETAUDIO, 7, AUD_ERR_MSGSIZE},
        {&CONMON_VENDOR_ID_NETAUDIO, 8, AUD_SUCCESS},
        {&CONMON_VENDOR_ID_KORVEL, 7, AUD_SUCCESS},
        {&CONMON_VENDOR_ID_KORVEL, 0, AUD_SUCCESS},
    };
    uint32_t sent = 0;
    for (const auto &r : rows) {
        EXPECT_EQ(conmon_client_send_control_message(client, on_done, nullptr, "", 0xFFFF, r.vendor, body, r.len,
                                                     nullptr),
                  r.expected)
            << r.len;
        // Only accepted sends are counted, four here, and the server must see exactly that many.
        sent += r.expected == AUD_SUCCESS;
    }
    ASSERT_TRUE(run_until([&] { return completions.size() == sent; }));
    EXPECT_EQ(stats().control_messages, sent);
    // Metering is outside the client's default channel mask, so registering for it fails.
    EXPECT_EQ(conmon_client_register_monitoring_messages(client, nullptr, nullptr, CONMON_CHANNEL_TYPE_METERING, 1,
                                                         on_message),
              AUD_ERR_NOTINITIALISED)
        << "metering is not in the default mask";
}

TEST_F(SimFixture, DisconnectDropsOwnDeviceRegistrations)
{
    start_sim();
    make_client();
    connect();
    ASSERT_EQ(conmon_client_register_monitoring_messages(client, nullptr, nullptr, CONMON_CHANNEL_TYPE_STATUS, 0,
                                                         on_message),
              AUD_SUCCESS);
    ASSERT_EQ(conmon_client_local_disconnect(client), AUD_SUCCESS);
    EXPECT_EQ(conmon_client_state(client), CONMON_CLIENT_NO_CONNECTION);
    conmon_client_message_fn cb = nullptr;
    // While disconnected, the registration query fails with not-connected instead of reporting an
    // empty slot.
    EXPECT_EQ(conmon_client_get_registered_callback(client, CONMON_CHANNEL_TYPE_STATUS, 0, &cb), AUD_ERR_NOTCONN);
    EXPECT_EQ(conmon_client_get_networks(client), nullptr);
    // The Disconnect is sent to the server, not just applied locally.
    ASSERT_TRUE(run_until([&] { return stats().disconnects == 1; }));
    // Connected again, the registration is gone and a refused send restores nothing.
    connect();
    EXPECT_EQ(conmon_client_get_registered_callback(client, CONMON_CHANNEL_TYPE_STATUS, 0, &cb), AUD_SUCCESS);
    EXPECT_EQ(cb, nullptr);
}

TEST_F(SimFixture, AutoConnectReconnectsAfterServerRestart)
{
    start_sim();
    make_client();
    // In auto-connect mode, a manual connect is refused.
    ASSERT_EQ(conmon_client_auto_connect(client), AUD_SUCCESS);
    EXPECT_EQ(conmon_client_connect(client, on_done, nullptr), AUD_ERR_INVALIDSTATE);
    ASSERT_TRUE(run_until([&] { return conmon_client_state(client) == CONMON_CLIENT_CONNECTED; }));
    osim_conmon_release(sim);
    sim = nullptr;
    // The next keepalive (3 s) meets the closed port.
    ASSERT_TRUE(run_until([&] { return conmon_client_state(client) == CONMON_CLIENT_RECONNECT_PENDING; }, 8000));
    start_sim();
    // Reconnect attempts run every 5 s.
    ASSERT_TRUE(run_until([&] { return conmon_client_state(client) == CONMON_CLIENT_CONNECTED; }, 12000));
    // Counts only the restarted simulator's Connects, so a single reconnect succeeded.
    EXPECT_EQ(stats().connects, 1u);
    ASSERT_EQ(conmon_client_local_disconnect(client), AUD_SUCCESS);
    EXPECT_EQ(conmon_client_state(client), CONMON_CLIENT_NO_CONNECTION);
}

} // namespace

namespace {

// Subscriptions Changed with `count` records named prefix0, prefix1, ...
test_enc::Msg subscription_event(uint16_t version, const std::string &prefix, uint16_t count)
{
    // count is widened to size_t before the multiply. Each record is 72 bytes after a 16-byte
    // head, so 90 records give 6496 bytes.
    test_enc::Msg m(16 + 72 * size_t{count});
    m.header(version, 0, 0x0521, 2).le16(10, count).le16(12, 1);
    for (uint16_t i = 0; i < count; i++)
        m.le16(16 + 72 * i + 2, 2).text(16 + 72 * i + 4, prefix + std::to_string(i), 32).le16(16 + 72 * i + 46, 0x010);
    return m.fix_size();
}

// The table has 96 rows. The first event fills 90 with a0..a89, and the second adds to them, so
// only b0..b5 fit and b6 to b9 are dropped.
TEST_F(SimFixture, SubscriptionListBeyondTheTableStopsWhenFull)
{
    start_sim();
    make_client();
    connect();
    const uint16_t v = conmon_client_protocol_version(client);
    const test_enc::Msg first = subscription_event(v, "a", 90);
    const test_enc::Msg second = subscription_event(v, "b", 10);
    ASSERT_EQ(osim_conmon_send_raw(sim, first.data(), first.size()), AUD_SUCCESS);
    ASSERT_TRUE(run_until([&] { return subscriptions_changed == 1; }));
    ASSERT_EQ(osim_conmon_send_raw(sim, second.data(), second.size()), AUD_SUCCESS);
    ASSERT_TRUE(run_until([&] { return subscriptions_changed == 2; }));
    unsigned used = 0;
    bool has_b5 = false, has_b6 = false;
    for (unsigned i = 0; i < conmon_client_get_subscription_count(client); i++) {
        const conmon_subscription_entry_t *e = conmon_client_get_subscription(client, i);
        if (!e)
            continue;
        used++;
        has_b5 = has_b5 || std::string(e->device_name) == "b5";
        has_b6 = has_b6 || std::string(e->device_name) == "b6";
    }
    EXPECT_EQ(conmon_client_get_subscription_count(client), 96u);
    EXPECT_EQ(used, 96u);
    EXPECT_TRUE(has_b5);
    EXPECT_FALSE(has_b6) << "rows ran out after b5";
    // The same list again changes nothing and calls nobody.
    ASSERT_EQ(osim_conmon_send_raw(sim, first.data(), first.size()), AUD_SUCCESS);
    run_for(50);
    EXPECT_EQ(subscriptions_changed, 2);
}

} // namespace

namespace {

// An application without an event loop drives the client itself: its socket,
// one read per readiness, and the due keepalive and timeout actions.
TEST_F(SimFixture, WithoutEventLoopTheApplicationDrivesTheSocket)
{
    start_sim();
    aud_env_t *bare = nullptr;
    // Without the run-loop flag the environment has no run loop, so the client leaves its socket
    // and timers to the application.
    ASSERT_EQ(aud_env_new(AUD_ENV_FLAG_LOGGER, &bare), AUD_SUCCESS);
    ASSERT_EQ(aud_env_get_runloop(bare), nullptr);
    config->server_port = port;
    ASSERT_EQ(conmon_client_new(bare, nullptr, config, &client), AUD_SUCCESS);
    conmon_client_set_context(client, this);
    // The callback is a capture-free lambda, converted to a plain function pointer, so the counter
    // it bumps must be static.
    static int sockets_changed;
    sockets_changed = 0;
    conmon_client_set_sockets_changed_callback(client, [](conmon_client_t *) { sockets_changed++; });
    ASSERT_EQ(conmon_client_auto_connect(client), AUD_SUCCESS);
    EXPECT_EQ(sockets_changed, 1) << "the application learns of the new socket";
    ASSERT_NE(conmon_client_get_socket(client), AUD_SOCKET_INVALID);
    const aud_utime_t no_wait{0, 0};
    // Each pass steps the simulator without blocking, then waits up to the limit for the client
    // socket. A readable socket gets one read; an idle pass runs the due keepalive and timeout
    // actions instead.
    auto drive = [&] {
        (void)aud_runloop_process_once(loop, &no_wait); // the simulated server
        aud_utime_t limit{0, 5000};
        if (conmon_client_get_socket(client) != AUD_SOCKET_INVALID &&
            aud_socket_wait_readable(conmon_client_get_socket(client), &limit) == AUD_SUCCESS)
            (void)conmon_client_process_sockets_inner(client);
        else
            (void)conmon_client_local_process_actions(client);
    };
    // Bounded by an iteration count, so a client that never connects fails the assertion instead
    // of hanging.
    for (int i = 0; i < 400 && conmon_client_state(client) != CONMON_CLIENT_CONNECTED; i++)
        drive();
    ASSERT_EQ(conmon_client_state(client), CONMON_CLIENT_CONNECTED);
    // The keepalive falls due after 3 s.
    const uint32_t before = stats().keepalives;
    // Drives the client until the simulator counts a new keepalive, which falls due about 3 s
    // after connecting.
    for (int i = 0; i < 1000 && stats().keepalives == before; i++)
        drive();
    EXPECT_GT(stats().keepalives, before);
    EXPECT_EQ(conmon_client_state(client), CONMON_CLIENT_CONNECTED);
    // The client is released and cleared before its bare environment is destroyed, and client is
    // nulled so the fixture does not release it again.
    conmon_client_release(client);
    client = nullptr;
    aud_env_destroy(bare);
}

} // namespace

namespace {

TEST_F(SimFixture, SequenceNumbersSkipZeroWhenTheyWrap)
{
    start_sim();
    make_client();
    connect(); // seqnum 1
    const aud_utime_t no_wait{0, 0};
    // Untracked requests (no handler): 2 .. 65535.
    for (uint32_t seq = 2; seq <= 0xFFFF; seq++) {
        ASSERT_EQ(conmon_client_register_monitoring_messages(client, nullptr, nullptr, CONMON_CHANNEL_TYPE_STATUS, 0,
                                                             seq % 2 ? on_message : nullptr),
                  AUD_SUCCESS);
        // Every 16 sends, the simulator gets a non-blocking pass so it can read the requests off
        // its socket.
        if (seq % 16 == 0)
            (void)aud_runloop_process_once(loop, &no_wait);
    }
    ASSERT_TRUE(run_until([&] { return stats().last_seqnum == 0xFFFF; }));
    ASSERT_EQ(conmon_client_register_monitoring_messages(client, nullptr, nullptr, CONMON_CHANNEL_TYPE_STATUS, 0,
                                                         on_message),
              AUD_SUCCESS);
    // After 65535 comes 1: zero is never used as a sequence number.
    ASSERT_TRUE(run_until([&] { return stats().last_seqnum != 0xFFFF; }));
    EXPECT_EQ(stats().last_seqnum, 1) << "0 is skipped";
    EXPECT_EQ(stats().last_status, 0xF000) << "untracked requests carry the no-handler flags";
}

} // namespace

namespace {

TEST_F(SimFixture, AutoConnectTimesOutWhileConnectingAndTriesAgain)
{
    start_sim();
    osim_conmon_faults_t faults{};
    faults.drop_responses = true;
    // The server withholds every response, so the Connect never gets an answer.
    osim_conmon_set_faults(sim, &faults);
    make_client();
    ASSERT_EQ(conmon_client_auto_connect(client), AUD_SUCCESS);
    EXPECT_EQ(conmon_client_state(client), CONMON_CLIENT_CONNECTING);
    // 2 s without an answer.
    ASSERT_TRUE(run_until([&] { return conmon_client_state(client) == CONMON_CLIENT_RECONNECT_PENDING; }, 4000));
    // The timed-out attempt closes its socket, so the next try starts with a fresh one.
    EXPECT_EQ(conmon_client_get_socket(client), AUD_SOCKET_INVALID);
    ASSERT_TRUE(run_until([&] { return stats().disconnects == 1; })) << "a Disconnect goes out on the timeout";
    osim_conmon_set_faults(sim, &(const osim_conmon_faults_t &)osim_conmon_faults_t{});
    // The next attempt 5 s later succeeds.
    ASSERT_TRUE(run_until([&] { return conmon_client_state(client) == CONMON_CLIENT_CONNECTED; }, 8000));
    EXPECT_EQ(stats().connects, 2u);
}

TEST_F(SimFixture, AutoConnectRefusedByServerRetriesWithAFreshSocket)
{
    sim_config.version = 0x1300;
    sim_config.answer_newer_with_invalid_size = false;
    start_sim();
    make_client();
    ASSERT_EQ(conmon_client_auto_connect(client), AUD_SUCCESS);
    // The server's version refusal puts auto-connect into RECONNECT_PENDING with its socket
    // closed.
    ASSERT_TRUE(run_until([&] { return conmon_client_state(client) == CONMON_CLIENT_RECONNECT_PENDING; }));
    EXPECT_EQ(conmon_client_get_socket(client), AUD_SOCKET_INVALID);
    // Had the socket stayed open, the retry would stop at ISCONN and send nothing.
    ASSERT_TRUE(run_until([&] { return stats().connects == 2; }, 8000));
    EXPECT_TRUE(run_until([&] { return conmon_client_state(client) == CONMON_CLIENT_RECONNECT_PENDING; }));
}

} // namespace
