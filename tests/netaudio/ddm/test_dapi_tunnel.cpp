// The tunnel layout, the environment's tunnel dispatch and the lookup
// service, against a stand-in for the domain handler that records what would
// go to the Domain Manager and feeds back what the manager would send.
// Expected and incoming bytes are written out by hand from the layout, not
// with the builders under test.
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "netaudio/ddm/dapi_env.h"
#include "netaudio/ddm/dapi_lookup.h"
#include "netaudio/ddm/dapi_tunnel.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends v big-endian, high byte first. The tunnel layout is big-endian throughout.
void be16(Bytes &b, unsigned v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

// Appends two be16 halves, high half first. For example, 0x00010002 becomes 00 01 00 02.
void be32(Bytes &b, uint32_t v)
{
    be16(b, v >> 16);
    be16(b, v & 0xffff);
}

// Zero-pads to the next multiple of 4. Chunk bodies, chunk params and record strings each begin on
// a 4-byte boundary.
void pad(Bytes &b)
{
    while (b.size() % 4)
        b.push_back(0);
}

// Overwrites two bytes in place. Used to back-fill lengths and offsets once they are known.
void put16(Bytes &b, size_t at, unsigned v)
{
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}

// Chunk layout: 16-bit total length, type, body length and params length, then the padded body and
// the padded params. The total is patched in last. For example, a 4-byte body with no params gives
// a total of 8 + 4 = 12.
Bytes chunk(unsigned type, const Bytes &body, const Bytes &params)
{
    Bytes c;
    be16(c, 0);
    be16(c, type);
    be16(c, unsigned(body.size()));
    be16(c, unsigned(params.size()));
    c.insert(c.end(), body.begin(), body.end());
    pad(c);
    c.insert(c.end(), params.begin(), params.end());
    pad(c);
    put16(c, 0, unsigned(c.size()));
    return c;
}

// A message from the manager to binding, from source (all 0xff: the manager).
Bytes from_manager(unsigned msg_class, unsigned binding, const Bytes &chunks, uint8_t source = 0xff)
{
    Bytes m;
    be16(m, 0);
    be16(m, 1);
    be16(m, 0x1000);
    m.push_back(uint8_t(msg_class));
    m.push_back(0);
    // The destination body is 8 zero address bytes, the binding id and a zero word: 12 bytes. That
    // makes each address chunk 8 + 12 = 20 bytes.
    Bytes dest(8, 0);
    be16(dest, binding);
    be16(dest, 0);
    // The source body is 8 bytes of source (0xff for the manager) plus a zero 32-bit word, also 12
    // bytes.
    Bytes src(8, source);
    be32(src, 0);
    Bytes a = chunk(64, dest, {}), b = chunk(65, src, {});
    m.insert(m.end(), a.begin(), a.end());
    m.insert(m.end(), b.begin(), b.end());
    m.insert(m.end(), chunks.begin(), chunks.end());
    put16(m, 0, unsigned(m.size()));
    return m;
}

// One service entry for record(): flags, port, type string and raw TXT bytes.
struct Service {
    unsigned flags, port;
    std::string type;
    Bytes txt;
};

// A device record as the layout describes it.
Bytes record(const std::string &name, unsigned flags, const std::vector<Service> &services,
             const std::string &friendly = "")
{
    // The fixed part is 48 bytes. Field offsets: 0 length, 2 flags, 4 name, 6 friendly name, 8
    // host name, 44 service count, 46 service table offset. The 12-byte service entries follow
    // directly, then the 4-aligned strings and TXT data.
    Bytes r(48, 0);
    put16(r, 2, flags);
    put16(r, 10, 1);
    // Distinct byte patterns make parsed fields recognisable. The parse test finds 0xa0, from byte
    // 28, as domain_address[0].
    for (int i = 0; i < 8; ++i) {
        r[12 + i] = uint8_t(0x10 + i);
        r[28 + i] = uint8_t(0xa0 + i);
    }
    memcpy(&r[20], "KRVLAST", 8);
    // Bytes 36 to 39, read big-endian, become value_a: 127 and 1 at the ends give 0x7f000001.
    r[36] = 127, r[39] = 1;
    put16(r, 44, unsigned(services.size()));
    put16(r, 46, 48);
    r.resize(48 + 12 * services.size());
    // Appends a NUL-terminated string at the next 4-byte boundary and returns its offset for the
    // caller to store in the table.
    auto text = [&](const std::string &t) {
        pad(r);
        const size_t at = r.size();
        r.insert(r.end(), t.begin(), t.end());
        r.push_back(0);
        return unsigned(at);
    };
    // The name goes at offset 4 and name + ".local" as host name at offset 8. A friendly name is
    // written only when given; otherwise offset 6 stays 0.
    put16(r, 4, text(name));
    put16(r, 8, text(name + ".local"));
    if (!friendly.empty())
        put16(r, 6, text(friendly));
    // Each 12-byte entry holds flags at +0, port at +2, type offset at +4, TXT offset at +6 and
    // TXT length at +8. The TXT bytes start 4-aligned after the type string.
    for (size_t i = 0; i < services.size(); ++i) {
        const size_t e = 48 + 12 * i;
        put16(r, e, services[i].flags);
        put16(r, e + 2, services[i].port);
        put16(r, e + 4, text(services[i].type));
        pad(r);
        put16(r, e + 6, unsigned(r.size()));
        put16(r, e + 8, unsigned(services[i].txt.size()));
        r.insert(r.end(), services[i].txt.begin(), services[i].txt.end());
    }
    // Pads the whole record, then writes its final length at offset 0.
    pad(r);
    put16(r, 0, unsigned(r.size()));
    return r;
}

// Each item is a one-byte length followed by its characters, with no terminator. For example,
// {"id=1"} gives 04 'i' 'd' '=' '1'.
Bytes txt(std::initializer_list<std::string> items)
{
    Bytes t;
    for (const std::string &s : items) {
        t.push_back(uint8_t(s.size()));
        t.insert(t.end(), s.begin(), s.end());
    }
    return t;
}

// Builds a 0x200B chunk. The 12-byte body holds the request id, a zero word, the 32-bit lookup id,
// the flags and the record length; the record itself goes in the params.
Bytes lookup_result(unsigned request_id, uint32_t lookup_id, unsigned flags, const Bytes &rec)
{
    Bytes body;
    be16(body, request_id);
    be16(body, 0);
    be32(body, lookup_id);
    be16(body, flags);
    be16(body, unsigned(rec.size()));
    return chunk(0x200B, body, rec);
}

// A 4-byte body of request id and status with no params, giving a 12-byte chunk. The same shape
// serves refusals and bare answers.
Bytes response(unsigned opcode, unsigned request_id, unsigned status)
{
    Bytes body;
    be16(body, request_id);
    be16(body, status);
    return chunk(opcode, body, {});
}

struct EnvDeleter {
    void operator()(dapi_env_t *e) const { dapi_env_release(e); }
};

// Stand-in for the domain handler's sender.
struct Sender {
    std::vector<Bytes> sent;
    aud_error_t result = AUD_SUCCESS;
    // Copies each message only while result is AUD_SUCCESS. Setting result to an error leaves sent
    // untouched and returns that error to the caller.
    static aud_error_t send(void *user, const uint8_t *msg, size_t len)
    {
        auto *s = static_cast<Sender *>(user);
        if (s->result == AUD_SUCCESS)
            s->sent.emplace_back(msg, msg + len);
        return s->result;
    }
    // The operation chunk of a sent message.
    dapi_tunnel_chunk_t op(size_t i) const
    {
        // Parses sent message i and returns the first chunk after the address chunks. Non-fatal
        // EXPECTs are used because the helper returns a value.
        dapi_tunnel_message_t m{};
        EXPECT_EQ(dapi_tunnel_parse_message(sent.at(i).data(), sent.at(i).size(), &m), AUD_SUCCESS);
        dapi_tunnel_chunk_t c{};
        EXPECT_EQ(dapi_tunnel_parse_chunk(m.chunks, m.chunks_len, &c), AUD_SUCCESS);
        return c;
    }
};

// Each test gets a fresh environment and one binding whose only callback is on_chunk. Every chunk
// that binding receives is handed to a lookup service created on it.
struct Fixture : ::testing::Test {
    std::unique_ptr<dapi_env_t, EnvDeleter> env;
    Sender sender;
    dapi_binding_t *binding = nullptr;
    dapi_lookup_service_t *service = nullptr;
    std::vector<Bytes> chunks; // chunks the binding received

    // One entry per on_result call. The name and service count are copied at call time.
    struct Result {
        uint32_t id;
        uint16_t flags;
        bool has_record;
        std::string name;
        size_t services;
    };
    std::vector<Result> results;
    // (state, status) pairs from on_state, in call order.
    std::vector<std::pair<int, int>> states;
    struct Reply {
        uint16_t ddp;
        aud_error_t status;
        Bytes bytes;
    };
    std::vector<Reply> replies;
    // When set, on_result cancels its own lookup from inside the callback.
    bool cancel_in_result = false;

    void SetUp() override
    {
        dapi_env_t *e = nullptr;
        ASSERT_EQ(dapi_env_new(&e), AUD_SUCCESS);
        env.reset(e);
        ASSERT_EQ(dapi_binding_new(env.get(), this, nullptr, on_chunk, &binding), AUD_SUCCESS);
        ASSERT_EQ(dapi_lookup_service_new(binding, &service), AUD_SUCCESS);
        ASSERT_EQ(dapi_lookup_set_device_reply(service, on_reply, this), AUD_SUCCESS);
    }
    void TearDown() override
    {
        // The service is released before the binding it was created on.
        dapi_lookup_service_release(service);
        dapi_binding_release(binding);
    }
    // Installing a sender is what gives the environment a tunnel. Before it, lookup starts and
    // device messages return AUD_ERR_INVALIDSTATE.
    void connect() { ASSERT_EQ(dapi_env_set_tunnel_sender(env.get(), Sender::send, &sender), AUD_SUCCESS); }
    unsigned id() const { return dapi_binding_get_id(binding); }
    // Feeds raw bytes to the environment as if they came from the manager. The environment parses
    // them, finds the destination binding by id and calls its chunk callback.
    aud_error_t deliver(const Bytes &m) { return dapi_env_tunnel_received(env.get(), m.data(), m.size()); }

    static void on_chunk(dapi_binding_t *, const uint8_t *c, size_t len, void *client)
    {
        auto *f = static_cast<Fixture *>(client);
        // Keeps a copy before the service sees the chunk, so tests can check delivery even when
        // the service rejects it. The service's return value is ignored.
        f->chunks.emplace_back(c, c + len);
        (void)dapi_lookup_receive(f->service, c, len);
    }
    static void on_result(void *ctx, uint32_t lookup_id, uint16_t flags, const dapi_device_record_t *r)
    {
        auto *f = static_cast<Fixture *>(ctx);
        // A null record, as in a "not found" result, is logged with an empty name and zero
        // services.
        f->results.push_back({lookup_id, flags, r != nullptr, r ? r->name : "", r ? r->service_count : 0});
        if (f->cancel_in_result) {
            EXPECT_EQ(dapi_lookup_cancel(f->service, lookup_id), AUD_SUCCESS);
        }
    }
    static void on_state(void *ctx, uint32_t, int state, int status)
    {
        static_cast<Fixture *>(ctx)->states.emplace_back(state, status);
    }
    static void on_reply(void *user, uint16_t ddp, aud_error_t status, const uint8_t *r, size_t len)
    {
        static_cast<Fixture *>(user)->replies.push_back({ddp, status, Bytes(r, r + len)});
    }
    // Starts a lookup with the fixture as context. Returns 0 if the start call fails.
    uint32_t start(const char *name)
    {
        uint32_t lookup = 0;
        EXPECT_EQ(dapi_lookup_start(service, name, this, on_result, on_state, &lookup), AUD_SUCCESS);
        return lookup;
    }
};

TEST_F(Fixture, LookupStartIsLaidOutByteForByte)
{
    uint32_t lookup = 0;
    // Without a sender the start is refused and the out id is left at 0.
    EXPECT_EQ(dapi_lookup_start(service, "Stage Left", this, on_result, on_state, &lookup), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(lookup, 0u);
    EXPECT_FALSE(dapi_env_has_tunnel(env.get()));
    connect();
    EXPECT_TRUE(dapi_env_has_tunnel(env.get()));
    lookup = start("Stage Left");
    // The upper 16 bits of the lookup id are the binding id.
    EXPECT_EQ(lookup >> 16, id());
    ASSERT_EQ(sender.sent.size(), 1u);

    Bytes expected;
    // Total length: 8 header + 20 destination + 20 source + 8 chunk header + 12 body + 48 params =
    // 116.
    be16(expected, 8 + 20 + 20 + 8 + 12 + 48);
    be16(expected, 1);
    be16(expected, 0x1000);
    expected.push_back(2);
    expected.push_back(0);
    // Destination: the manager itself; source: zero and our binding.
    Bytes a = {0, 20, 0, 64, 0, 12, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0};
    // The source body is eight zero bytes, then the binding id and a zero word.
    Bytes b = {0, 20, 0, 65, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    be16(b, id());
    be16(b, 0);
    expected.insert(expected.end(), a.begin(), a.end());
    expected.insert(expected.end(), b.begin(), b.end());
    // The 0x2009 chunk length is 68 = 8 + 12 + 48.
    be16(expected, 68);
    be16(expected, 0x2009);
    be16(expected, 12);
    be16(expected, 48);
    be16(expected, 1); // first request id
    be16(expected, 0);
    be32(expected, lookup);
    // Mode 2 searches by name. The start(nullptr) call in the next test sends DAPI_LOOKUP_FLAG_ALL
    // in this same field instead.
    be16(expected, 2); // by name
    be16(expected, 0);
    // Params are the 16-byte uuid followed by a 32-byte name field, zero-filled after the text.
    // For example, 10 name characters are followed by 22 zeros.
    for (int i = 0; i < 16; ++i)
        expected.push_back(0xff); // the ad hoc uuid of the binding
    const std::string name = "Stage Left";
    expected.insert(expected.end(), name.begin(), name.end());
    expected.resize(expected.size() + 32 - name.size(), 0);
    ASSERT_EQ(sender.sent[0].size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(sender.sent[0][i], expected[i]) << "byte " << i;

    int state = -1;
    EXPECT_EQ(dapi_lookup_get_status(service, lookup, &state), AUD_SUCCESS);
    EXPECT_EQ(state, DAPI_LOOKUP_STATE_RUNNING);
    // 32 characters do not fit the name field.
    uint32_t other = 0;
    // A 32-character name is refused with AUD_ERR_RANGE, so at most 31 characters go into the
    // 32-byte field.
    EXPECT_EQ(dapi_lookup_start(service, std::string(32, 'x').c_str(), this, on_result, on_state, &other),
              AUD_ERR_RANGE);
}

// Each lookup-result chunk from the manager is answered with a response, whether the result was
// used or rejected.
TEST_F(Fixture, ResultsReachTheOwnerAndEveryResultIsAnswered)
{
    connect();
    const uint32_t lookup = start("Aster-1");
    const Bytes rec = record("Aster-1", 2,
                             {{1, 4440, "_netaudio-arc._udp", txt({"arcp_vers=2.8.1", "router_vers=4.2.0"})},
                              {1, 8800, "_netaudio-cmc._udp", txt({"id=1"})}},
                             "Front of house");
    // A class 2 message to this binding: request id 7, flags 2, carrying the record.
    ASSERT_EQ(deliver(from_manager(2, id(), lookup_result(7, lookup, 2, rec))), AUD_SUCCESS);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].name, "Aster-1");
    EXPECT_EQ(results[0].services, 2u);
    // A non-final result reaches on_result but causes no state change.
    EXPECT_TRUE(states.empty());
    // The answer: a response to the manager with the same opcode and request id.
    ASSERT_EQ(sender.sent.size(), 2u);
    dapi_tunnel_message_t m{};
    ASSERT_EQ(dapi_tunnel_parse_message(sender.sent[1].data(), sender.sent[1].size(), &m), AUD_SUCCESS);
    EXPECT_EQ(m.msg_class, DAPI_TUNNEL_CLASS_RESPONSE);
    EXPECT_EQ(sender.op(1).opcode, 0x200B);
    EXPECT_EQ(sender.op(1).request_id, 7);
    EXPECT_EQ(sender.op(1).status, 0);

    // Unknown lookup id, malformed record: status 5, nothing reported.
    ASSERT_EQ(deliver(from_manager(2, id(), lookup_result(8, lookup + 1, 2, rec))), AUD_SUCCESS);
    Bytes broken = rec;
    // Moves the name offset 4 bytes past the end of the record.
    put16(broken, 4, unsigned(broken.size()) + 4); // name beyond the record
    ASSERT_EQ(deliver(from_manager(2, id(), lookup_result(9, lookup, 2, broken))), AUD_SUCCESS);
    ASSERT_EQ(sender.sent.size(), 4u);
    EXPECT_EQ(sender.op(2).status, 5);
    EXPECT_EQ(sender.op(3).status, 5);
    EXPECT_EQ(results.size(), 1u);

    // Final, not found, no record: the owner hears "not found", then state 0.
    ASSERT_EQ(deliver(from_manager(2, id(), lookup_result(10, lookup, 1 | 4, {}))), AUD_SUCCESS);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_FALSE(results[1].has_record);
    EXPECT_EQ(results[1].flags, 5);
    EXPECT_EQ(states, (std::vector<std::pair<int, int>>{{DAPI_LOOKUP_STATE_DONE, 0}}));
    int state = -1;
    EXPECT_EQ(dapi_lookup_get_status(service, lookup, &state), AUD_ERR_NOTFOUND);

    // A final result with neither record nor "not found": state 0, no result.
    const uint32_t second = start("Birch-2");
    // Flags 1 alone ends the lookup with DONE and no result: states grows to 2 while results stays
    // at 2.
    ASSERT_EQ(deliver(from_manager(2, id(), lookup_result(11, second, 1, {}))), AUD_SUCCESS);
    EXPECT_EQ(results.size(), 2u);
    EXPECT_EQ(states.size(), 2u);
}

TEST_F(Fixture, RefusedCancelledAndCancelledFromItsOwnResult)
{
    connect();
    const uint32_t refused = start("Nowhere");
    const uint16_t refused_request = sender.op(0).request_id;
    // A class 3 response to the start request with status 6 fails the lookup with that status and
    // removes it.
    ASSERT_EQ(deliver(from_manager(3, id(), response(0x2009, refused_request, 6))), AUD_SUCCESS);
    EXPECT_EQ(states, (std::vector<std::pair<int, int>>{{DAPI_LOOKUP_STATE_FAILED, 6}}));
    int state = -1;
    EXPECT_EQ(dapi_lookup_get_status(service, refused, &state), AUD_ERR_NOTFOUND);

    // A null name starts a lookup for all devices. Body bytes 4 and 5 carry DAPI_LOOKUP_FLAG_ALL,
    // and the params hold only the 16-byte uuid, with no name field.
    const uint32_t all = start(nullptr);
    EXPECT_EQ(sender.op(1).body[4] << 8 | sender.op(1).body[5], DAPI_LOOKUP_FLAG_ALL);
    EXPECT_EQ(sender.op(1).params_len, 16u);
    // Cancel sends a 0x200A chunk whose body begins with the 32-bit lookup id and reports
    // CANCELLED with status 0. A second cancel of the same id returns AUD_ERR_NOTFOUND.
    ASSERT_EQ(dapi_lookup_cancel(service, all), AUD_SUCCESS);
    EXPECT_EQ(sender.op(2).opcode, 0x200A);
    EXPECT_EQ(uint32_t(sender.op(2).body[0] << 24 | sender.op(2).body[1] << 16 | sender.op(2).body[2] << 8 |
                       sender.op(2).body[3]),
              all);
    EXPECT_EQ(states.back(), std::make_pair(int(DAPI_LOOKUP_STATE_CANCELLED), 0));
    EXPECT_EQ(dapi_lookup_cancel(service, all), AUD_ERR_NOTFOUND);

    // The owner cancels inside a result: the lookup ends once, cleanly.
    cancel_in_result = true;
    // The first result cancels from inside on_result. That leaves one result, three states (the
    // last being CANCELLED), and no state for a later final result on the same id.
    const uint32_t self = start("Cedar-3");
    const Bytes rec = record("Cedar-3", 0, {{1, 4440, "_netaudio-arc._udp", txt({"arcp_vers=2.8.1"})}});
    ASSERT_EQ(deliver(from_manager(2, id(), lookup_result(20, self, 2, rec))), AUD_SUCCESS);
    EXPECT_EQ(results.size(), 1u);
    EXPECT_EQ(states.size(), 3u);
    ASSERT_EQ(deliver(from_manager(2, id(), lookup_result(21, self, 1, {}))), AUD_SUCCESS);
    EXPECT_EQ(states.size(), 3u);
}

TEST_F(Fixture, DeviceMessagesAndTheirRepliesOrErrors)
{
    const uint8_t address[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t arcp[] = {0x27, 0x29, 0, 10, 0, 1, 0x10, 0, 0, 0};
    // Sending also needs a tunnel, so before connect() it returns AUD_ERR_INVALIDSTATE.
    EXPECT_EQ(dapi_lookup_send_device_message(service, address, 5, arcp, sizeof arcp), AUD_ERR_INVALIDSTATE);
    connect();
    ASSERT_EQ(dapi_lookup_send_device_message(service, address, 5, arcp, sizeof arcp), AUD_SUCCESS);
    dapi_tunnel_message_t m{};
    ASSERT_EQ(dapi_tunnel_parse_message(sender.sent[0].data(), sender.sent[0].size(), &m), AUD_SUCCESS);
    EXPECT_EQ(0, memcmp(m.destination.address, address, 8));
    EXPECT_EQ(m.source.binding_id, id());
    // Expected body: 5 (the code passed in), a zero word, 10 (the length of arcp), and 20 (the
    // params offset from the chunk start, 8 header + 12 body), then four zero bytes.
    Bytes body = {0, 5, 0, 0, 0, 10, 0, 20, 0, 0, 0, 0};
    EXPECT_EQ(Bytes(m.chunks, m.chunks + m.chunks_len), chunk(0x2004, body, Bytes(arcp, arcp + sizeof arcp)));

    const Bytes reply = {0x27, 0x29, 0, 12, 0, 1, 0x10, 0, 0, 0, 0xab, 0xcd};
    // A successful reply uses the same layout: reply length 12 at offset 20, making a 32-byte
    // chunk.
    Bytes ok_body = {0, 5, 0, 0, 0, 12, 0, 20, 0, 0, 0, 0};
    const Bytes ok = chunk(0x2004, ok_body, reply);
    // Each case maps a manager status to the error on_reply receives: 6 policy, 2 and 3 invalid
    // parameter, 5 invalid data, 4 system. Every case arrives from source 0x01.
    struct Case {
        const char *what;
        Bytes chunk;
        aud_error_t status;
        Bytes bytes;
    } cases[] = {
        {"reply", ok, AUD_SUCCESS, reply},
        {"policy", response(0x2004, 6, 6), AUD_ERR_POLICY, {}},
        {"unsupported", response(0x2004, 7, 2), AUD_ERR_INVALIDPARAMETER, {}},
        {"invalid", response(0x2004, 8, 3), AUD_ERR_INVALIDPARAMETER, {}},
        {"malformed", response(0x2004, 9, 5), AUD_ERR_INVALIDDATA, {}},
        {"unknown address", response(0x2004, 10, 4), AUD_ERR_SYSTEM, {}},
        // Status 0 without the reply's length and offset.
        {"short ok", response(0x2004, 11, 0), AUD_ERR_INVALIDDATA, {}},
    };
    for (const Case &c : cases) {
        replies.clear();
        ASSERT_EQ(deliver(from_manager(3, id(), c.chunk, 0x01)), AUD_SUCCESS) << c.what;
        ASSERT_EQ(replies.size(), 1u) << c.what;
        EXPECT_EQ(replies[0].status, c.status) << c.what;
        EXPECT_EQ(replies[0].bytes, c.bytes) << c.what;
    }
    // An offset that points the reply at the chunk's own header or past its end.
    for (unsigned offset : {0u, 4u, 24u, 200u}) {
        Bytes bad = ok;
        put16(bad, 14, offset);
        replies.clear();
        ASSERT_EQ(deliver(from_manager(3, id(), bad, 0x01)), AUD_SUCCESS);
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].status, AUD_ERR_INVALIDDATA) << offset;
    }
}

// Messages are dispatched by destination binding id. Ids 0 and 0xffff count as invalid data, an
// unused id is not found, and only an accepted message reaches on_chunk.
TEST_F(Fixture, TunnelMessagesGoOnlyToTheirBinding)
{
    connect();
    const Bytes op = response(0x200A, 1, 0);
    const Bytes ours = from_manager(3, id(), op);
    struct Case {
        const char *what;
        Bytes message;
        aud_error_t rc;
    } cases[] = {
        {"ours", from_manager(3, id(), op), AUD_SUCCESS},
        {"binding 0", from_manager(3, 0, op), AUD_ERR_INVALIDDATA},
        {"binding 0xffff", from_manager(3, 0xffff, op), AUD_ERR_INVALIDDATA},
        {"unknown binding", from_manager(3, id() + 1, op), AUD_ERR_NOTFOUND},
        {"empty", {}, AUD_ERR_INVALIDDATA},
        {"header only", Bytes(ours.begin(), ours.begin() + 8), AUD_ERR_INVALIDDATA},
    };
    for (const Case &c : cases) {
        chunks.clear();
        EXPECT_EQ(deliver(c.message), c.rc) << c.what;
        EXPECT_EQ(chunks.size(), c.rc == AUD_SUCCESS ? 1u : 0u) << c.what;
    }
    // Damage, one field at a time, of an otherwise good message.
    const Bytes good = from_manager(3, id(), op);
    struct Damage {
        const char *what;
        size_t at;
        unsigned value;
    } damages[] = {
        {"total length", 0, unsigned(good.size()) + 4}, {"marker", 2, 2},       {"tunnel marker", 4, 0x1001},
        {"class", 6, 0x0100},                           {"address type", 10, 65}, {"address body", 12, 8},
        {"source length", 28, 24},                      {"chunk length", 48, 16}, {"chunk body", 52, 2},
    };
    for (const Damage &d : damages) {
        Bytes bad = good;
        put16(bad, d.at, d.value);
        chunks.clear();
        EXPECT_EQ(deliver(bad), AUD_ERR_INVALIDDATA) << d.what;
        EXPECT_TRUE(chunks.empty()) << d.what;
    }
    // Two chunks: both arrive, in order; a broken second one stops the whole message.
    Bytes two = op;
    const Bytes second = response(0x200A, 2, 0);
    two.insert(two.end(), second.begin(), second.end());
    chunks.clear();
    EXPECT_EQ(deliver(from_manager(3, id(), two)), AUD_SUCCESS);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[1], second);
    two.push_back(0);
    two.push_back(4);
    chunks.clear();
    EXPECT_EQ(deliver(from_manager(3, id(), two)), AUD_ERR_INVALIDDATA);
    EXPECT_TRUE(chunks.empty());
}

// Parses a hand-built record, then checks that each single-field damage is rejected with
// AUD_ERR_INVALIDDATA.
TEST(DapiTunnelTest, DeviceRecordFieldsAndDamage)
{
    const Bytes arc = txt({"arcp_vers=2.8.1", "router_vers=4.2.0"});
    const Bytes rec = record("Aster-1", 2, {{1, 4440, "_netaudio-arc._udp", arc}, {0, 8800, "_netaudio-cmc._udp", {}}},
                             "FOH");
    dapi_device_record_t r{};
    ASSERT_EQ(dapi_tunnel_parse_device_record(rec.data(), rec.size(), &r), AUD_SUCCESS);
    EXPECT_STREQ(r.name, "Aster-1");
    EXPECT_STREQ(r.friendly_name, "FOH");
    EXPECT_STREQ(r.host_name, "Aster-1.local");
    EXPECT_FALSE(r.gone);
    // domain_address comes from bytes 28 to 35, filled from 0xa0 upward. value_a comes from bytes
    // 36 to 39.
    EXPECT_EQ(r.domain_address[0], 0xa0);
    EXPECT_EQ(r.value_a, 0x7f000001u);
    ASSERT_EQ(r.service_count, 2u);
    EXPECT_TRUE(r.services[0].valid);
    EXPECT_EQ(r.services[0].port, 4440);
    EXPECT_STREQ(r.services[0].type, "_netaudio-arc._udp");
    EXPECT_EQ(Bytes(r.services[0].txt, r.services[0].txt + r.services[0].txt_len), arc);
    // The second service has flags 0, so valid is false. Its empty TXT gives txt_len 0.
    EXPECT_FALSE(r.services[1].valid);
    EXPECT_EQ(r.services[1].txt_len, 0u);

    struct Damage {
        const char *what;
        size_t at;
        unsigned value;
    } damages[] = {
        {"length beyond the data", 0, unsigned(rec.size()) + 4},
        {"length under the fixed part", 0, 44},
        {"no name", 4, 0},
        {"name inside the fixed part", 4, 8},
        {"name offset beyond", 4, unsigned(rec.size())},
        {"host name beyond", 8, 0xfff0},
        {"service table beyond", 46, unsigned(rec.size()) - 8},
        {"service count too high", 44, 200},
        {"service type offset beyond", 48 + 4, 0xfff0},
        {"TXT beyond", 48 + 8, 0x0800},
    };
    for (const Damage &d : damages) {
        Bytes bad = rec;
        put16(bad, d.at, d.value);
        EXPECT_EQ(dapi_tunnel_parse_device_record(bad.data(), bad.size(), &r), AUD_ERR_INVALIDDATA) << d.what;
    }
    // A name with no terminator before the record ends.
    Bytes unterminated = record("Aster-1", 0, {});
    // Overwrites everything after the fixed part with 'x', including the name's NUL.
    std::fill(unterminated.begin() + 48, unterminated.end(), 'x');
    EXPECT_EQ(dapi_tunnel_parse_device_record(unterminated.data(), unterminated.size(), &r), AUD_ERR_INVALIDDATA);
    // A name longer than 31 characters.
    const Bytes long_name = record(std::string(40, 'n'), 0, {});
    EXPECT_EQ(dapi_tunnel_parse_device_record(long_name.data(), long_name.size(), &r), AUD_ERR_INVALIDDATA);
}

} // namespace
