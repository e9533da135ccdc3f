// Routing devices of a managed domain: found through the Domain Manager's
// lookup and reached through its tunnel. A stand-in manager takes the
// environment's tunnel messages, answers lookups from its own table and
// carries device messages to scripted racks' models.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "netaudio/ddm/dapi_env.h"
#include "netaudio/ddm/dapi_tunnel.h"
#include "netaudio/routing/dr_device.h"
#include "netaudio/routing/dr_devices.h"
#include "tests/netaudio/routing/device_fixture.h"
#include "tests/netaudio/routing/fake_arcp_rack.h"

namespace {

using Bytes = std::vector<uint8_t>;
using routing_test::Owner;

// Appends the low 16 bits of v high byte first, so 0x1234 adds 0x12 then 0x34.
void be16(Bytes &b, unsigned v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
// Writes the upper half before the lower, so 0x00011000 adds 00 01 10 00.
void be32(Bytes &b, uint32_t v)
{
    be16(b, v >> 16);
    be16(b, v & 0xffff);
}
// Zero-fills up to the next multiple of 4, so a size of 13 becomes 16 and a size of 16 is left as
// it is.
void pad(Bytes &b)
{
    while (b.size() % 4)
        b.push_back(0);
}
// Overwrites two bytes in place, high byte first, so the buffer must already hold at least at + 2
// bytes.
void put16(Bytes &b, size_t at, unsigned v)
{
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}
// Uses at(), so an offset past the end throws std::out_of_range instead of reading stray memory.
unsigned get16(const Bytes &b, size_t at)
{
    return unsigned(b.at(at)) << 8 | b.at(at + 1);
}

// Builds a chunk with an 8-byte head (total length at 0, type at 2, body length at 4, params
// length at 6), then the body and the params, each padded to 4. The recorded lengths are unpadded:
// a 6-byte body with no params gives lengths 6 and 0 and a total of 16.
Bytes chunk(unsigned type, const Bytes &body, const Bytes &params)
{
    Bytes c(8, 0);
    put16(c, 2, type);
    put16(c, 4, unsigned(body.size()));
    put16(c, 6, unsigned(params.size()));
    c.insert(c.end(), body.begin(), body.end());
    pad(c);
    c.insert(c.end(), params.begin(), params.end());
    pad(c);
    // The total is written last because it counts the padding, which is only known once both parts
    // are in.
    put16(c, 0, unsigned(c.size()));
    return c;
}

// A managed rack as the manager knows it.
struct Managed {
    uint8_t address[8];
    arcp_test::FakeRack *rack;
};

// The record of a rack with its ARCP service.
Bytes record(const std::string &name, const uint8_t address[8])
{
    // Starts from 48 zero bytes with the address at 28 and the values 1 and 48 at 44 and 46, then
    // grows to 60 so that offsets 48 to 59 can take more fixed fields before any text.
    Bytes r(48, 0);
    memcpy(&r[28], address, 8);
    put16(r, 44, 1);
    put16(r, 46, 48);
    r.resize(60);
    // Each string starts on a 4-byte boundary and ends in a NUL, and the lambda returns its start
    // offset for the caller to store in a fixed field.
    auto text = [&](const std::string &t) {
        pad(r);
        const size_t at = r.size();
        r.insert(r.end(), t.begin(), t.end());
        r.push_back(0);
        return unsigned(at);
    };
    put16(r, 4, text(name));
    put16(r, 8, text(name + ".local"));
    put16(r, 48, 1);
    put16(r, 50, 4440);
    put16(r, 52, text("_netaudio-arc._udp"));
    pad(r);
    Bytes txt;
    // Each entry is one length byte and then its characters, so "arcp_vers=2.8.1" becomes the byte
    // 15 followed by 15 characters, with no NUL.
    for (std::string s : {"arcp_vers=2.8.1", "router_vers=4.2.0"}) {
        txt.push_back(uint8_t(s.size()));
        txt.insert(txt.end(), s.begin(), s.end());
    }
    // The record was padded just before, so the offset stored at 54 is 4-aligned, and the length
    // at 56 counts no padding.
    put16(r, 54, unsigned(r.size()));
    put16(r, 56, unsigned(txt.size()));
    r.insert(r.end(), txt.begin(), txt.end());
    pad(r);
    put16(r, 0, unsigned(r.size()));
    return r;
}

// Client messages wait in outbox until step is called, so a test controls when the manager
// answers, and whether it answers at all. Every handled opcode is logged in order. Lookup answers
// use next_request, which counts up from 1.
struct FakeManager {
    std::deque<Bytes> outbox; // what the client sent, not yet handled
    std::vector<unsigned> opcodes;
    std::map<std::string, Managed> devices;
    uint16_t device_status = 0; // status for device messages (0: carry them)
    uint16_t next_request = 1;
    dapi_env_t *env = nullptr;

    // Tunnel sender callback: user is the FakeManager given at registration, and each message is
    // copied and queued without being answered. It always reports success.
    static aud_error_t send(void *user, const uint8_t *msg, size_t len)
    {
        static_cast<FakeManager *>(user)->outbox.emplace_back(msg, msg + len);
        return AUD_SUCCESS;
    }

    // Builds a message with an 8-byte header (class at 6, total length at 0), then chunk 64
    // carrying 8 zero bytes, the binding and 0, then chunk 65 carrying the source address and four
    // zero bytes, then op. Each of the first two chunks is 8 + 12 = 20 bytes, so op begins at 48.
    // The message is handed to the environment at once, inside the caller's step.
    void reply(unsigned msg_class, unsigned binding, const uint8_t *source, const Bytes &op)
    {
        Bytes m = {0, 0, 0, 1, 0x10, 0, uint8_t(msg_class), 0};
        Bytes dest(8, 0);
        be16(dest, binding);
        be16(dest, 0);
        Bytes src(source, source + 8);
        be32(src, 0);
        for (const Bytes &c : {chunk(64, dest, {}), chunk(65, src, {}), op})
            m.insert(m.end(), c.begin(), c.end());
        put16(m, 0, unsigned(m.size()));
        EXPECT_EQ(dapi_env_tunnel_received(env, m.data(), m.size()), AUD_SUCCESS);
    }

    // Handles one message of the client's; false when none waits.
    bool step()
    {
        if (outbox.empty())
            return false;
        const Bytes m = outbox.front();
        outbox.pop_front();
        // The offsets assume the client's message uses the layout reply builds: dest is the first
        // chunk's body at 16, the binding sits 8 bytes into the second chunk's body at 36, and the
        // op chunk starts at 48.
        const unsigned binding = get16(m, 44);
        const uint8_t *dest = &m[16];
        const size_t op = 48;
        // The opcode is the op chunk's type field, and the request number is the first two bytes
        // of its body, at 8 past the chunk start.
        const unsigned opcode = get16(m, op + 2), request = get16(m, op + 8);
        opcodes.push_back(opcode);
        static const uint8_t manager[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        if (opcode == 0x2009) {
            const uint32_t lookup = uint32_t(get16(m, op + 12)) << 16 | get16(m, op + 14);
            const std::string name(reinterpret_cast<const char *>(&m[op + 20 + 16]));
            // A lookup gets two answers: a class 3 reply that echoes the request number with 0,
            // then a class 2 message with a new request number and the lookup id. That second
            // message carries 1|4 and no record for an unknown name, or 2, the record length and
            // the record as params for a known one.
            Bytes ok;
            be16(ok, request);
            be16(ok, 0);
            reply(3, binding, manager, chunk(0x2009, ok, {}));
            Bytes body;
            be16(body, next_request++);
            be16(body, 0);
            be32(body, lookup);
            auto it = devices.find(name);
            if (it == devices.end()) {
                be16(body, 1 | 4);
                be16(body, 0);
                reply(2, binding, manager, chunk(0x200B, body, {}));
            } else {
                const Bytes rec = record(name, it->second.address);
                be16(body, 2);
                be16(body, unsigned(rec.size()));
                reply(2, binding, manager, chunk(0x200B, body, rec));
            }
        } else if (opcode == 0x2004) {
            // The payload length is read at op + 12 and its offset, counted from the op chunk
            // start, at op + 14. This is the same pair of fields the answer below fills in.
            const Bytes arcp(m.begin() + op + get16(m, op + 14), m.begin() + op + get16(m, op + 14) + get16(m, op + 12));
            Bytes body;
            be16(body, request);
            be16(body, device_status);
            // Only devices whose address equals the destination answer. If none matches, the
            // request is never answered.
            for (auto &[name, d] : devices) {
                if (memcmp(d.address, dest, 8) != 0)
                    continue;
                // A non-zero status is answered with zero length and offset, and the rack never
                // sees the request.
                if (device_status != 0) {
                    be16(body, 0);
                    be16(body, 0);
                    be32(body, 0);
                    reply(3, binding, dest, chunk(0x2004, body, {}));
                    return true;
                }
                // The request is built from the 16-bit fields at 0, 4 and 6 of the payload, plus
                // the whole payload, and is logged on the rack before the rack's answer is taken.
                arcp_test::Request r{uint16_t(get16(arcp, 0)), uint16_t(get16(arcp, 4)), uint16_t(get16(arcp, 6)), arcp, {}};
                d.rack->received.push_back(r);
                const Bytes answer = d.rack->answer(r);
                be16(body, unsigned(answer.size()));
                // The 8-byte chunk head plus this 12-byte body put the payload at offset 20 in the
                // chunk, already 4-aligned.
                be16(body, 20);
                be32(body, 0);
                reply(3, binding, dest, chunk(0x2004, body, answer));
            }
        }
        return true;
    }
};

// Domain source callbacks hand out a copy of info and the current connection value, so a test can
// change either between calls.
struct DomainInfo {
    dapi_domain_info_t info{};
    int connection = DAPI_CONNECTION_CONNECTED;
    static aud_error_t get(void *user, dapi_domain_info_t *out)
    {
        *out = static_cast<DomainInfo *>(user)->info;
        return AUD_SUCCESS;
    }
    static int connected(void *user) { return static_cast<DomainInfo *>(user)->connection; }
};

class DomainDeviceTest : public ::testing::Test {
protected:
    dapi_env_t *dapi = nullptr;
    dr_devices_t *set = nullptr;
    DomainInfo domain;
    FakeManager manager;
    arcp_test::FakeRack rack;
    std::vector<dr_device_t *> opened;

    // The manager's env is set before the tunnel sender is installed, so a reply sent from the
    // first step already has an environment to reach. Filling the permission field and uuid with
    // non-zero values keeps the domain info from being all zero.
    void SetUp() override
    {
        ASSERT_EQ(dapi_env_new(&dapi), AUD_SUCCESS);
        aud_log_set_sink_level(aud_env_get_log(dapi_env_get_env(dapi)), AUD_LOG_SINK_STDERR, AUD_LOG_NONE);
        memset(domain.info.uuid, 0x11, sizeof domain.info.uuid);
        domain.info.permissions = 0x0fffffff;
        domain.info.access_flags = 1;
        manager.env = dapi;
        ASSERT_EQ(dapi_env_set_domain_source(dapi, DomainInfo::get, DomainInfo::connected, &domain), AUD_SUCCESS);
        ASSERT_EQ(dapi_env_set_tunnel_sender(dapi, FakeManager::send, &manager), AUD_SUCCESS);
        ASSERT_EQ(dr_devices_new(dapi, &set), AUD_SUCCESS);
        // The one managed rack, "Aster-01", whose address the resolve test later expects back from
        // the device.
        Managed m{{0, 0, 0, 0, 0, 0, 0x10, 0x01}, &rack};
        manager.devices.emplace("Aster-01", m);
    }
    void TearDown() override
    {
        // Devices are closed before the set is deleted. The three rounds of runloop and manager
        // steps then let any messages sent during closing be handled first.
        for (dr_device_t *d : opened)
            (void)dr_device_close(d);
        for (int i = 0; i < 3; ++i) {
            const aud_utime_t wait{0, 1000};
            (void)aud_runloop_process_once(dapi_env_get_runloop(dapi), &wait);
            while (manager.step()) {
            }
        }
        EXPECT_EQ(dr_devices_delete(set), AUD_SUCCESS);
        dapi_env_release(dapi);
    }
    // Returns false once 10 seconds of steady-clock time pass without pred turning true. Each
    // round runs the runloop once and then drains the outbox fully, because replies delivered in a
    // step can cause new client messages at once.
    bool pump(const std::function<bool()> &pred)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            const aud_utime_t wait{0, 1000};
            (void)aud_runloop_process_once(dapi_env_get_runloop(dapi), &wait);
            while (manager.step()) {
            }
        }
        return true;
    }
    // Fails through EXPECT and returns nullptr when opening fails. The config is released right
    // after opening either way, and only an opened device gets the owner context and is tracked
    // for TearDown.
    dr_device_t *open(Owner &owner, const char *name)
    {
        dr_device_config_t *config = nullptr;
        EXPECT_EQ(dr_device_config_new(name, &config), AUD_SUCCESS);
        dr_device_t *device = nullptr;
        EXPECT_EQ(dr_device_open_with_config(set, config, &device), AUD_SUCCESS);
        dr_device_config_release(config);
        if (device) {
            dr_device_set_context(device, &owner);
            dr_device_set_changed_callback(device, routing_test::record_change);
            opened.push_back(device);
        }
        return device;
    }
    // The owner is the one open stored as the device context. A false result means the query could
    // not start, did not complete within pump's deadline, or completed with another code.
    bool query(dr_device_t *device, aud_error_t expected)
    {
        Owner *owner = static_cast<Owner *>(dr_device_get_context(device));
        dr_request_id_t req = nullptr;
        if (dr_device_query_capabilities(device, routing_test::record_completion, &req) != AUD_SUCCESS)
            return false;
        if (!pump([&] { return owner->completed(req) > 0; }))
            return false;
        EXPECT_EQ(owner->code_of(req), expected);
        return owner->code_of(req) == expected;
    }
};

TEST_F(DomainDeviceTest, AManagedRackIsFoundByLookupAndAnswersThroughTheTunnel)
{
    Owner owner;
    dr_device_t *device = open(owner, "Aster-01");
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(pump([&] { return dr_device_get_state(device) == DR_DEVICE_STATE_RESOLVED; }))
        << dr_device_state_name(dr_device_get_state(device));
    EXPECT_TRUE(dr_device_is_domain_device(device));
    const uint8_t expected[8] = {0, 0, 0, 0, 0, 0, 0x10, 0x01};
    ASSERT_NE(dr_device_domain_address(device), nullptr);
    EXPECT_EQ(0, memcmp(dr_device_domain_address(device), expected, 8));
    // Resolved: the lookup was cancelled at the manager.
    EXPECT_EQ(std::count(manager.opcodes.begin(), manager.opcodes.end(), 0x200A), 1);

    ASSERT_TRUE(query(device, AUD_SUCCESS));
    EXPECT_GE(rack.count(0x1000), 1u);

    // The manager refuses device messages: the request fails with its reason.
    manager.device_status = 6;
    // With a non-zero status the manager still answers, but without a payload, and the request
    // completes with an error rather than hanging.
    ASSERT_TRUE(query(device, AUD_ERR_POLICY));
}

TEST_F(DomainDeviceTest, ANameOutsideTheDomainIsReportedNotFound)
{
    Owner owner;
    dr_device_t *device = open(owner, "Birch-09");
    ASSERT_NE(device, nullptr);
    // Birch-09 is not in the manager's table, so its lookup is answered with 1|4 and no record.
    ASSERT_TRUE(pump([&] { return dr_device_get_state(device) == DR_DEVICE_STATE_ERROR; }))
        << dr_device_state_name(dr_device_get_state(device));
    EXPECT_STREQ(dr_device_get_error_text(device), "Device not found in domain");
}

TEST_F(DomainDeviceTest, LosingTheManagerCancelsTheLookupAndRegainingItStartsAnother)
{
    // The queued message is cleared below before step runs, so emptying the table only matters if
    // a later lookup were answered.
    manager.devices.clear();
    Owner owner;
    // The manager holds the lookup open: nothing is answered.
    dr_device_t *device = open(owner, "Aster-01");
    ASSERT_NE(device, nullptr);
    // Opening sends exactly one message at once, before any runloop turn, and clearing it leaves
    // that lookup unanswered.
    ASSERT_EQ(manager.outbox.size(), 1u);
    manager.outbox.clear();
    EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_RESOLVING);

    domain.connection = DAPI_CONNECTION_DISCONNECTED;
    ASSERT_EQ(dapi_env_set_tunnel_sender(dapi, nullptr, nullptr), AUD_SUCCESS);
    // With the sender removed, nothing could reach the outbox. The device must stay RESOLVING
    // rather than fail while the manager is gone.
    ASSERT_EQ(dapi_env_connection_changed(dapi), AUD_SUCCESS);
    EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_RESOLVING);
    EXPECT_TRUE(manager.outbox.empty());

    // The rack is put back before reconnecting, so the lookup sent after regaining the manager
    // finds it.
    manager.devices.emplace("Aster-01", Managed{{0, 0, 0, 0, 0, 0, 0x10, 0x01}, &rack});
    domain.connection = DAPI_CONNECTION_CONNECTED;
    ASSERT_EQ(dapi_env_set_tunnel_sender(dapi, FakeManager::send, &manager), AUD_SUCCESS);
    ASSERT_EQ(dapi_env_connection_changed(dapi), AUD_SUCCESS);
    ASSERT_TRUE(pump([&] { return dr_device_get_state(device) == DR_DEVICE_STATE_RESOLVED; }));
}

} // namespace

namespace {

// A managed device answers only through the tunnel: replies on the set's
// socket, whatever their sequence number, are dropped without touching the
// device or its request.
TEST_F(DomainDeviceTest, SocketRepliesToAManagedDeviceAreDropped)
{
    Owner owner;
    dr_device_t *device = open(owner, "Aster-01");
    ASSERT_NE(device, nullptr);
    // The ping sits unanswered in the outbox while the datagrams arrive, because manager.step is
    // only called inside pump.
    ASSERT_TRUE(pump([&] { return dr_device_get_state(device) == DR_DEVICE_STATE_RESOLVED; }));
    dr_request_id_t req = nullptr;
    ASSERT_EQ(dr_device_ping(device, routing_test::record_completion, &req), AUD_SUCCESS);

    aud_sockaddr_t local{};
    ASSERT_EQ(dr_devices_get_local_address(set, &local), AUD_SUCCESS);
    aud_sockaddr_t to{};
    ASSERT_EQ(aud_sockaddr_from_text(&to, "127.0.0.1", aud_sockaddr_port(&local)), AUD_SUCCESS);
    aud_socket_t forger = AUD_SOCKET_INVALID;
    ASSERT_EQ(aud_socket_udp_new(&forger), AUD_SUCCESS);
    // Sends 64 datagrams from another UDP socket to the set's loopback port, with byte 5 taking
    // each value from 0 to 63. The runloop turns once per datagram so each one is read.
    for (unsigned seqnum = 0; seqnum < 64; ++seqnum) {
        const uint8_t reply[10] = {0x28, 0x01, 0x00, 0x0a, 0x00, uint8_t(seqnum), 0x00, 0x00, 0x00, 0x01};
        (void)aud_socket_send_to(forger, reply, sizeof reply, &to, nullptr);
        const aud_utime_t wait{0, 1000};
        (void)aud_runloop_process_once(dapi_env_get_runloop(dapi), &wait);
    }
    aud_socket_close(&forger);
    EXPECT_TRUE(dr_device_is_request_active(device, req));
    EXPECT_EQ(owner.completed(req), 0u);
    EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_RESOLVED);

    // The tunnelled answer still completes it.
    ASSERT_TRUE(pump([&] { return owner.completed(req) > 0; }));
    EXPECT_EQ(owner.code_of(req), AUD_SUCCESS);
}

}  // namespace
