// The domain path through a fake tunnel: lookups, queued control messages,
// registrations and subscriptions as tunnel operations, messages from the
// manager, and the domain events. The fake reads and writes the chunks with
// the test's own big-endian helpers.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "netaudio/conmon/conmon_client.h"
#include "netaudio/platform/aud_env.h"
#include "tests/netaudio/conmon/sim_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends v big-endian, the byte order of every chunk field here.
void put16(Bytes &b, uint16_t v)
{
    b.push_back(v >> 8);
    b.push_back(v & 0xff);
}
uint16_t get16(const Bytes &b, size_t off)
{
    // at() throws on a short buffer, so a field read past a sent chunk fails the test instead of
    // reading stray memory.
    return static_cast<uint16_t>((b.at(off) << 8) | b.at(off + 1));
}
void pad(Bytes &b)
{
    // Pads to a 4-byte boundary, as the body and params of each chunk are padded.
    while (b.size() % 4)
        b.push_back(0);
}
// A zero-filled n-byte name field. A string of n or more bytes fills it with no terminating NUL.
Bytes name_field(const std::string &s, size_t n = 32)
{
    Bytes f(n, 0);
    std::memcpy(f.data(), s.data(), s.size() < n ? s.size() : n);
    return f;
}
// A chunk as the manager would send it.
Bytes chunk(uint16_t opcode, uint16_t request_id, uint16_t status, const Bytes &more_body = {}, const Bytes &params = {})
{
    Bytes body;
    put16(body, request_id);
    put16(body, status);
    body.insert(body.end(), more_body.begin(), more_body.end());
    Bytes out;
    // The total length counts the 8-byte header plus the body and the params, each rounded up to
    // 4. A bare 4-byte body with a 32-byte name field gives 8 + 4 + 32 = 44. The header fields
    // follow: opcode, the unpadded body size, then the params size.
    const size_t padded = ((body.size() + 3) & ~size_t{3}) + ((params.size() + 3) & ~size_t{3});
    put16(out, static_cast<uint16_t>(8 + padded));
    put16(out, opcode);
    put16(out, static_cast<uint16_t>(body.size()));
    put16(out, static_cast<uint16_t>(params.size()));
    out.insert(out.end(), body.begin(), body.end());
    pad(out);
    out.insert(out.end(), params.begin(), params.end());
    pad(out);
    return out;
}

// One send_tunnel call. A null destination means the chunk went to the manager, so to_manager is
// set and destination stays empty.
struct Sent {
    bool to_manager;
    Bytes destination;
    Bytes data;
    uint16_t opcode() const { return get16(data, 2); }
    // The body starts at offset 8 with the request id, then the status at 10, mirroring chunk().
    uint16_t request_id() const { return get16(data, 8); }
    uint16_t status() const { return get16(data, 10); }
    // Body bytes after request id and status.
    uint16_t body16(size_t off) const { return get16(data, 12 + off); }
    // Params follow the body rounded up to 4: a body size of 6 puts them at 8 + 8 = 16.
    size_t params_at() const { return 8 + ((get16(data, 4) + 3u) & ~3u); }
};

// Stands in for the domain side of the client. Every provider callback reaches this object through
// the context pointer, so tests steer the client by changing its fields between calls.
struct FakeDomain {
    uint8_t uuid[16];
    // 2 is the value the tests use for being connected to the manager; setting 1 drops remote
    // readiness.
    int connection = 2;
    bool changing = false;
    aud_error_t send_result = AUD_SUCCESS;
    std::vector<Sent> sent;
    std::vector<std::string> lookups;
    std::vector<uint32_t> cancelled;
    // The first lookup gets id 100, which is why tests answer lookup 100. A later lookup is
    // answered as next_lookup - 1.
    uint32_t next_lookup = 100;

    static FakeDomain *of(void *c) { return static_cast<FakeDomain *>(c); }
    static void get_uuid(void *c, uint8_t out[16]) { std::memcpy(out, of(c)->uuid, 16); }
    static int get_connection(void *c) { return of(c)->connection; }
    static bool is_changing(void *c) { return of(c)->changing; }
    static aud_error_t send(void *c, const uint8_t *dest, const uint8_t *data, size_t len)
    {
        // A failing send_result is returned without recording the chunk.
        if (of(c)->send_result != AUD_SUCCESS)
            return of(c)->send_result;
        of(c)->sent.push_back({dest == nullptr, dest ? Bytes(dest, dest + 8) : Bytes{}, Bytes(data, data + len)});
        return AUD_SUCCESS;
    }
    static aud_error_t lookup(void *c, const char *name, uint32_t *id)
    {
        of(c)->lookups.push_back(name);
        *id = of(c)->next_lookup++;
        return AUD_SUCCESS;
    }
    static void cancel(void *c, uint32_t id) { of(c)->cancelled.push_back(id); }
    // A fixed metering address; the subscribe test finds its upper half, 0x0a00, in the sent
    // chunk.
    static uint32_t metering(void *) { return 0x0a000005; }

    // The tests map these uuid fills to domain modes: 0x11 gives MANAGED, 0x00 gives CHANGING, and
    // 0xFF is the ad hoc starting point.
    void set_managed() { std::memset(uuid, 0x11, 16); }
    void set_adhoc() { std::memset(uuid, 0xFF, 16); }
    void set_none() { std::memset(uuid, 0x00, 16); }

    // The provider keeps a raw pointer to this object, so the FakeDomain must outlive any client
    // built from it; as a fixture member it does.
    conmon_domain_provider_t provider(uint16_t access_mode)
    {
        conmon_domain_provider_t p{};
        p.context = this;
        p.access_mode = access_mode;
        p.get_domain_uuid = get_uuid;
        p.get_connection = get_connection;
        p.is_changing = is_changing;
        p.send_tunnel = send;
        p.lookup_start = lookup;
        p.lookup_cancel = cancel;
        p.metering_address = metering;
        return p;
    }
};

class DomainPath : public SimFixture {
protected:
    FakeDomain domain;

    void make_domain_client(uint16_t access_mode = 2)
    {
        const conmon_domain_provider_t p = domain.provider(access_mode);
        // When no simulated server was started the port is zero, and the client is given port 1
        // instead.
        config->server_port = port ? port : 1;
        ASSERT_EQ(conmon_client_new(env, &p, config, &client), AUD_SUCCESS);
        conmon_client_set_context(client, this);
        conmon_client_set_event_callback(client, on_event);
        conmon_client_set_subscriptions_changed_callback(client, on_subs);
    }
    aud_error_t send_to(const char *name, uint16_t len = 4, const aud_utime_t *timeout = nullptr)
    {
        // One static, zero-filled body serves every send; len picks how much of it goes out, up to
        // the 1321 bytes used for the size check.
        static uint8_t body[1500];
        return conmon_client_send_control_message(client, on_done, nullptr, name, 0xFFFF, &CONMON_VENDOR_ID_KORVEL,
                                                  body, len, timeout);
    }
    void deliver(const Bytes &b) { EXPECT_EQ(conmon_client_domain_tunnel_receive(client, b.data(), b.size()), AUD_SUCCESS); }
};

// The address every successful lookup resolves to. It is also used as the device id when the
// sender name is looked up.
const uint8_t kAddress[8] = {0xd0, 0, 0, 0, 0, 0, 0, 0x42};

TEST_F(DomainPath, CreationNeedsAccessMode1Or2)
{
    domain.set_managed();
    const conmon_domain_provider_t p = domain.provider(3);
    conmon_client_t *c = nullptr;
    // Any access mode other than 1 or 2 fails creation and leaves the out pointer null.
    EXPECT_EQ(conmon_client_new(env, &p, config, &c), AUD_ERR_INVALIDDATA);
    EXPECT_EQ(c, nullptr);
}

TEST_F(DomainPath, ControlMessagesWaitForTheLookupAndGoThroughTheTunnel)
{
    domain.set_managed();
    make_domain_client();
    EXPECT_EQ(conmon_client_domain_mode(client), CONMON_DOMAIN_MODE_MANAGED);
    // 1320 is the most a domain message body may hold, so 1321 is refused as TRUNCATED.
    EXPECT_EQ(conmon_client_max_body_size(client), 1320u);
    EXPECT_EQ(send_to("Rack-2", 1321), AUD_ERR_TRUNCATED);
    EXPECT_EQ(send_to("", 4), AUD_ERR_INVALIDSTATE) << "the own device in a managed domain, access mode 2";
    ASSERT_EQ(send_to("Rack-2", 1320), AUD_SUCCESS);
    // This message joins the lookup already pending for "Rack-2" instead of starting a second one.
    // Until that lookup answers, both messages wait and nothing reaches the tunnel.
    ASSERT_EQ(send_to("rack-2", 3), AUD_SUCCESS);
    ASSERT_EQ(domain.lookups.size(), 1u) << "names compare without regard to case";
    EXPECT_EQ(domain.lookups[0], "Rack-2");
    EXPECT_TRUE(domain.sent.empty());
    EXPECT_EQ(conmon_client_get_outstanding_requests(client), 2u);

    // A successful result for lookup 100 carries kAddress; both queued messages go out at once, in
    // the order they were sent.
    conmon_client_domain_lookup_result(client, 100, 0, kAddress);
    ASSERT_EQ(domain.sent.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        const Sent &s = domain.sent[i];
        EXPECT_FALSE(s.to_manager);
        EXPECT_EQ(s.destination, Bytes(kAddress, kAddress + 8));
        EXPECT_EQ(s.opcode(), 0x2002);
        const uint16_t msg_len = s.body16(0), msg_off = s.body16(2);
        // The tunnelled message is a full ConMon message: a 24-byte head plus the body, so 1344
        // and 27 bytes.
        EXPECT_EQ(msg_len, 24u + (i == 0 ? 1320 : 3));
        ASSERT_LE(size_t{msg_off} + msg_len, s.data.size());
        EXPECT_EQ(get16(s.data, msg_off), 0xFFFF) << "message type";
        EXPECT_EQ(get16(s.data, msg_off + 2), msg_len) << "total_length";
        EXPECT_EQ(get16(s.data, msg_off + 4), i + 1) << "own sequence counter from 1";
        EXPECT_EQ(get16(s.data, msg_off + 6), 0) << "no own instance without the local connection";
        EXPECT_EQ(std::memcmp(s.data.data() + msg_off + 16, "Korvel\0\0", 8), 0);
    }
    // A resolved lookup sends new messages at once.
    ASSERT_EQ(send_to("RACK-2", 2), AUD_SUCCESS);
    EXPECT_EQ(domain.sent.size(), 3u);

    // Answer status 0 gives SUCCESS, 6 gives POLICY and 9 gives FAULT. Each answer is matched by
    // the request id of the chunk that carried its message.
    deliver(chunk(0x2002, domain.sent[0].request_id(), 0));
    deliver(chunk(0x2002, domain.sent[1].request_id(), 6));
    deliver(chunk(0x2002, domain.sent[2].request_id(), 9));
    ASSERT_EQ(completions.size(), 3u);
    EXPECT_EQ(completions[0].result, AUD_SUCCESS);
    EXPECT_EQ(completions[1].result, AUD_ERR_POLICY);
    EXPECT_EQ(completions[2].result, AUD_ERR_FAULT);
    EXPECT_EQ(conmon_client_get_outstanding_requests(client), 0u);
}

TEST_F(DomainPath, LookupFailuresAndDeadlinesCompleteQueuedMessages)
{
    domain.set_managed();
    make_domain_client();
    const struct {
        int status;
        aud_error_t expected;
    } rows[] = {{1, AUD_ERR_NOTFOUND}, {2, AUD_ERR_INVALIDPARAMETER}, {3, AUD_ERR_INVALIDPARAMETER},
                {5, AUD_ERR_INVALIDDATA}, {6, AUD_ERR_POLICY}, {9, AUD_ERR_SYSTEM}};
    for (const auto &r : rows) {
        completions.clear();
        const std::string name = "rack-" + std::to_string(r.status);
        ASSERT_EQ(send_to(name.c_str()), AUD_SUCCESS);
        // Each name is new, so each send started its own lookup, and next_lookup - 1 is its id.
        conmon_client_domain_lookup_result(client, domain.next_lookup - 1, r.status, nullptr);
        ASSERT_EQ(completions.size(), 1u);
        EXPECT_EQ(completions[0].result, r.expected) << r.status;
    }
    // A message whose lookup never answers ends at its deadline.
    completions.clear();
    // A 50 ms deadline that the lookup never meets. The message ends as NOTFOUND, not TIMEDOUT,
    // and leaves nothing outstanding.
    const aud_utime_t short_timeout{0, 50000};
    ASSERT_EQ(send_to("silent", 4, &short_timeout), AUD_SUCCESS);
    ASSERT_TRUE(run_until([&] { return !completions.empty(); }, 2000));
    EXPECT_EQ(completions[0].result, AUD_ERR_NOTFOUND);
    EXPECT_EQ(conmon_client_get_outstanding_requests(client), 0u);
}

TEST_F(DomainPath, RegisterAndSubscribeBecomeTunnelRequests)
{
    domain.set_managed();
    make_domain_client();
    // In a managed domain with access mode 2, registering with origin 0 or for the local channel
    // type is refused; status with origin 1 is accepted.
    EXPECT_EQ(conmon_client_register_monitoring_messages(client, on_done, nullptr, CONMON_CHANNEL_TYPE_STATUS, 0,
                                                         on_message),
              AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(conmon_client_register_monitoring_messages(client, on_done, nullptr, CONMON_CHANNEL_TYPE_LOCAL, 1,
                                                         on_message),
              AUD_ERR_INVALIDSTATE);
    ASSERT_EQ(conmon_client_register_monitoring_messages(client, on_done, nullptr, CONMON_CHANNEL_TYPE_STATUS, 1,
                                                         on_message),
              AUD_SUCCESS);
    ASSERT_EQ(domain.sent.size(), 1u);
    const Sent &reg = domain.sent[0];
    EXPECT_TRUE(reg.to_manager);
    // Registration travels to the manager as opcode 0x2010. Its body holds the register flag at
    // byte 12 and the channel type, origin and value at body offsets 2, 4 and 8. The params begin
    // with the domain uuid.
    EXPECT_EQ(reg.opcode(), 0x2010);
    EXPECT_EQ(reg.data.at(12), 1) << "register flag";
    EXPECT_EQ(reg.body16(2), CONMON_CHANNEL_TYPE_STATUS);
    EXPECT_EQ(reg.body16(4), 1) << "origin";
    EXPECT_EQ(reg.body16(8), 1) << "the value 1";
    EXPECT_EQ(std::memcmp(reg.data.data() + reg.params_at(), domain.uuid, 16), 0);
    deliver(chunk(0x2010, reg.request_id(), 0));
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].result, AUD_SUCCESS);

    ASSERT_EQ(conmon_client_subscribe(client, on_done, nullptr, CONMON_CHANNEL_TYPE_STATUS, "rack-9"), AUD_SUCCESS);
    ASSERT_EQ(domain.sent.size(), 2u);
    const Sent &sub = domain.sent[1];
    EXPECT_EQ(sub.opcode(), 0x2011);
    EXPECT_EQ(sub.body16(0), CONMON_CHANNEL_TYPE_STATUS);
    EXPECT_EQ(sub.data.at(14), 1) << "subscribe flag";
    // The metering address is written at body offset 8; its upper 16 bits are checked here.
    EXPECT_EQ(get16(sub.data, 12 + 8), 0x0a00) << "metering address from the environment";
    // The device name starts 16 bytes into the params and is sent NUL-terminated.
    EXPECT_STREQ(reinterpret_cast<const char *>(sub.data.data() + sub.params_at() + 16), "rack-9");
    // The answer carries the subscription row.
    Bytes row;
    put16(row, 1);
    put16(row, CONMON_CHANNEL_TYPE_STATUS);
    put16(row, CONMON_SUBSCRIPTION_STATUS_DOMAIN);
    row.push_back(1);
    row.push_back(0);
    row.insert(row.end(), kAddress, kAddress + 8);
    put16(row, 0x0300);
    row.push_back(4);
    row.push_back(5);
    // The answer carries a row body and the 32-byte name field. The client turns them into
    // subscription entry 0, calls the subscriptions-changed callback once, and can then name a
    // sender by that row's address.
    deliver(chunk(0x2011, sub.request_id(), 0, row, name_field("rack-9")));
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(completions[1].result, AUD_SUCCESS);
    EXPECT_EQ(subscriptions_changed, 1);
    const conmon_subscription_entry_t *e = conmon_client_get_subscription(client, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->device_name, "rack-9");
    EXPECT_EQ(e->status, CONMON_SUBSCRIPTION_STATUS_DOMAIN);
    EXPECT_EQ(e->value_g, 4);
    EXPECT_EQ(e->value_h, 5);
    conmon_instance_id_t id{};
    std::memcpy(id.device_id, kAddress, 8);
    // The instance part of id stays zero; only the device id matches kAddress.
    EXPECT_STREQ(conmon_client_get_sender_name(client, &id), "rack-9");

    // A status update from the manager is applied and answered.
    Bytes update = row;
    // Bytes 4..5 of the row are its status field; the update sets it to 0x0101.
    update[4] = 0x01;
    update[5] = 0x01; // status 0x101
    deliver(chunk(0x2013, 77, 0, update, name_field("rack-9")));
    EXPECT_EQ(e->status, 0x101);
    // An update from the manager is applied to the entry already held and answered with the same
    // opcode and request id, status 0.
    ASSERT_EQ(domain.sent.size(), 3u);
    EXPECT_EQ(domain.sent[2].opcode(), 0x2013);
    EXPECT_EQ(domain.sent[2].request_id(), 77);
    EXPECT_EQ(domain.sent[2].status(), 0);
}

TEST_F(DomainPath, ChannelMessagesFromTheManager)
{
    domain.set_managed();
    make_domain_client();
    ASSERT_EQ(conmon_client_register_monitoring_messages(client, nullptr, nullptr, CONMON_CHANNEL_TYPE_STATUS, 1,
                                                         on_message),
              AUD_SUCCESS);
    // ConMon message: head and a 3-byte body.
    Bytes msg;
    // A ConMon head: type 1, total length 27 (24 + 3), the 16-bit fields 9 and 2, the 8-byte
    // address, then the vendor id, followed by the 3-byte body.
    put16(msg, 1);
    put16(msg, 27);
    put16(msg, 9);
    put16(msg, 2);
    msg.insert(msg.end(), kAddress, kAddress + 8);
    const char vendor[8] = {'N', 'e', 't', 'A', 'u', 'd', 'i', 'o'};
    msg.insert(msg.end(), vendor, vendor + 8);
    msg.push_back(1);
    msg.push_back(2);
    msg.push_back(3);
    Bytes params = name_field("rack-3");
    params.insert(params.end(), msg.begin(), msg.end());
    Bytes body;
    put16(body, CONMON_CHANNEL_TYPE_STATUS);
    put16(body, static_cast<uint16_t>(msg.size()));
    // The offset counts from the start of the chunk: an 8-byte header, a 12-byte padded body and
    // the 32-byte name field put the message at 52, right after the name.
    put16(body, 8 + 12 + 32); // chunk header, body, name field
    put16(body, 0);
    deliver(chunk(0x2003, 55, 0, body, params));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].origin, 1);
    EXPECT_EQ(received[0].sender, "rack-3");
    EXPECT_EQ(received[0].body, (Bytes{1, 2, 3}));
    // sent[0] is the registration; sent[1] answers the message with its opcode and request id 55,
    // status 0.
    ASSERT_EQ(domain.sent.size(), 2u);
    EXPECT_EQ(domain.sent[1].opcode(), 0x2003);
    EXPECT_EQ(domain.sent[1].request_id(), 55);
    EXPECT_EQ(domain.sent[1].status(), 0);

    // An offset past the chunk, and a name without NUL, are answered 5 and not delivered.
    Bytes lying = body;
    // The high byte of the offset becomes 0x10, so the offset is 0x1034, far past the chunk.
    lying[4] = 0x10;
    Bytes bad = chunk(0x2003, 56, 0, lying, params);
    EXPECT_EQ(conmon_client_domain_tunnel_receive(client, bad.data(), bad.size()), AUD_ERR_INVALIDDATA);
    Bytes noname = params;
    // All 32 name bytes are 'x', so the name field has no terminator.
    std::memset(noname.data(), 'x', 32);
    bad = chunk(0x2003, 57, 0, body, noname);
    EXPECT_EQ(conmon_client_domain_tunnel_receive(client, bad.data(), bad.size()), AUD_ERR_INVALIDDATA);
    EXPECT_EQ(received.size(), 1u);
    // Both bad chunks were still answered, in sent[2] and sent[3], with status 5.
    ASSERT_EQ(domain.sent.size(), 4u);
    EXPECT_EQ(domain.sent[3].status(), 5);
    // A chunk whose length field lies is dropped unanswered.
    bad = chunk(0x2003, 58, 0, body, params);
    // Flipping bit 2 of the length's low byte makes it differ by 4 from the bytes actually passed.
    // Such a chunk gets no answer at all, so sent stays at 4.
    bad[1] ^= 4;
    EXPECT_EQ(conmon_client_domain_tunnel_receive(client, bad.data(), bad.size()), AUD_ERR_INVALIDDATA);
    EXPECT_EQ(domain.sent.size(), 4u);
}

TEST_F(DomainPath, JoiningAManagedDomainFromAdhoc)
{
    // Starts ad hoc and reaches remote readiness through the simulated local server, not through
    // the tunnel.
    domain.set_adhoc();
    start_sim();
    make_domain_client();
    connect();
    EXPECT_TRUE(conmon_client_is_remote_ready(client));
    ASSERT_EQ(conmon_client_register_monitoring_messages(client, nullptr, nullptr, CONMON_CHANNEL_TYPE_STATUS, 1,
                                                         on_message),
              AUD_SUCCESS);
    events.clear();
    // Changing: the binding still holds the ad hoc uuid while reporting it.
    domain.changing = true;
    // The CHANGING event drops readiness and asks the local server to clear remotes. Callbacks
    // registered for other devices are removed, though the registration slot still answers with a
    // null callback.
    conmon_client_domain_event(client, CONMON_DOMAIN_EVENT_CHANGING);
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events[0] & CONMON_CLIENT_EVENT_DOMAIN_CHANGING);
    EXPECT_TRUE(events[0] & CONMON_CLIENT_EVENT_REMOTE_READY_CHANGED);
    EXPECT_FALSE(conmon_client_is_remote_ready(client));
    ASSERT_TRUE(run_until([&] { return stats().clear_remotes == 1; }));
    conmon_client_message_fn cb = nullptr;
    EXPECT_EQ(conmon_client_get_registered_callback(client, CONMON_CHANNEL_TYPE_STATUS, 1, &cb), AUD_SUCCESS);
    EXPECT_EQ(cb, nullptr) << "other-device callbacks are dropped";

    domain.set_managed();
    domain.changing = false;
    events.clear();
    // After CHANGED to a managed domain, the body limit becomes 1320 and readiness returns. The
    // existing registration is sent to the manager as opcode 0x2012 with the new uuid at the start
    // of its params.
    conmon_client_domain_event(client, CONMON_DOMAIN_EVENT_CHANGED);
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back() & CONMON_CLIENT_EVENT_DOMAIN_CHANGED);
    EXPECT_TRUE(events.back() & CONMON_CLIENT_EVENT_MAX_BODY_SIZE_CHANGED);
    EXPECT_EQ(conmon_client_max_body_size(client), 1320u);
    EXPECT_TRUE(conmon_client_is_remote_ready(client)) << "connected to the manager";
    ASSERT_FALSE(domain.sent.empty());
    EXPECT_EQ(domain.sent.back().opcode(), 0x2012);
    EXPECT_EQ(std::memcmp(domain.sent.back().data.data() + domain.sent.back().params_at(), domain.uuid, 16), 0);

    // Losing the manager drops readiness; regaining it re-issues lookups.
    ASSERT_EQ(send_to("rack-5"), AUD_SUCCESS);
    // Losing the manager cancels rack-5's pending lookup. Regaining it starts that lookup again,
    // which makes two lookups in all.
    domain.connection = 1;
    conmon_client_domain_event(client, CONMON_DOMAIN_EVENT_CONNECTION_CHANGED);
    EXPECT_FALSE(conmon_client_is_remote_ready(client));
    EXPECT_EQ(domain.cancelled.size(), 1u);
    domain.connection = 2;
    conmon_client_domain_event(client, CONMON_DOMAIN_EVENT_CONNECTION_CHANGED);
    EXPECT_EQ(domain.lookups.size(), 2u);
    EXPECT_TRUE(conmon_client_is_remote_ready(client));

    // Leaving again completes the queued message with NOTFOUND.
    completions.clear();
    // The queued rack-5 message ends with NOTFOUND as soon as the domain starts changing again.
    conmon_client_domain_event(client, CONMON_DOMAIN_EVENT_CHANGING);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].result, AUD_ERR_NOTFOUND);
}

TEST_F(DomainPath, TunnelAnswersMatchTheirRequestIdNotJustTheOperation)
{
    domain.set_managed();
    make_domain_client();
    auto send_kept = [&](const aud_utime_t *timeout) {
        static uint8_t body[4];
        conmon_client_request_id_t request = nullptr;
        EXPECT_EQ(conmon_client_send_control_message(client, on_done, &request, "Rack-2", 0xFFFF,
                                                     &CONMON_VENDOR_ID_KORVEL, body, sizeof body, timeout),
                  AUD_SUCCESS);
        return request;
    };
    const conmon_client_request_id_t first = send_kept(nullptr);
    const conmon_client_request_id_t second = send_kept(nullptr);
    conmon_client_domain_lookup_result(client, 100, 0, kAddress);
    ASSERT_EQ(domain.sent.size(), 2u);
    // Out of order: the second is refused by policy, the first delivered.
    deliver(chunk(0x2002, domain.sent[1].request_id(), 6));
    deliver(chunk(0x2002, domain.sent[0].request_id(), 0));
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(completions[0].request, second);
    EXPECT_EQ(completions[0].result, AUD_ERR_POLICY);
    EXPECT_EQ(completions[1].request, first);
    EXPECT_EQ(completions[1].result, AUD_SUCCESS);

    // A message that timed out, then answered late while a newer one waits.
    completions.clear();
    const aud_utime_t short_timeout{0, 30000};
    // "Rack-2" is already resolved, so this message goes out at once; its 30 ms deadline then ends
    // it as NOTFOUND.
    const conmon_client_request_id_t expired = send_kept(&short_timeout);
    ASSERT_TRUE(run_until([&] { return !completions.empty(); }, 2000));
    EXPECT_EQ(completions[0].request, expired);
    EXPECT_EQ(completions[0].result, AUD_ERR_NOTFOUND);
    const uint16_t late_id = domain.sent.back().request_id();
    const conmon_client_request_id_t newer = send_kept(nullptr);
    const uint16_t newer_id = domain.sent.back().request_id();
    // A new message gets a new request id, so a late answer to the expired one cannot be mistaken
    // for it.
    ASSERT_NE(late_id, newer_id);
    deliver(chunk(0x2002, late_id, 6));
    EXPECT_EQ(completions.size(), 1u) << "the late answer belongs to no waiting message";
    EXPECT_EQ(conmon_client_get_outstanding_requests(client), 1u);
    deliver(chunk(0x2002, newer_id, 0));
    ASSERT_EQ(completions.size(), 2u);
    EXPECT_EQ(completions[1].request, newer);
    EXPECT_EQ(completions[1].result, AUD_SUCCESS);
}

TEST_F(DomainPath, NoDomainYetRefusesRemoteWork)
{
    domain.set_none();
    make_domain_client();
    // An all-zero uuid reads as CHANGING, and messages, subscriptions and registrations are all
    // refused with INVALIDSTATE.
    EXPECT_EQ(conmon_client_domain_mode(client), CONMON_DOMAIN_MODE_CHANGING);
    EXPECT_EQ(send_to("rack"), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(conmon_client_subscribe(client, nullptr, nullptr, CONMON_CHANNEL_TYPE_STATUS, "rack"),
              AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(conmon_client_register_monitoring_messages(client, nullptr, nullptr, CONMON_CHANNEL_TYPE_STATUS, 1,
                                                         on_message),
              AUD_ERR_INVALIDSTATE);
}

TEST_F(DomainPath, AccessMode1SendsOwnDeviceMessagesLocally)
{
    domain.set_managed();
    start_sim();
    make_domain_client(1);
    connect();
    // With access mode 1, the own device and "ostrand-pc" are both sent through the local server,
    // as the control-message count of 2 shows; nothing enters the tunnel.
    ASSERT_EQ(send_to(""), AUD_SUCCESS);
    ASSERT_EQ(send_to("ostrand-pc"), AUD_SUCCESS);
    ASSERT_TRUE(run_until([&] { return completions.size() == 2; }));
    EXPECT_EQ(stats().control_messages, 2u);
    EXPECT_TRUE(domain.sent.empty());
    ASSERT_EQ(send_to("rack-1"), AUD_SUCCESS);
    EXPECT_EQ(domain.lookups.size(), 1u) << "another device goes through the domain";
}

} // namespace
