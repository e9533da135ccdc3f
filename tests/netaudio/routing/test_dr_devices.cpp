// The device set against real loopback sockets: request slots, sequence
// matching, dropped datagrams, devices with two addresses, deletion, and the
// domain binding. The devices here are a small stand-in that records what
// the set hands them.
#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "arcp_encoder.h"
#include "netaudio/ddm/dapi_env.h"
#include "netaudio/routing/dr_devices.h"

using arcp_test::Message;

// ---------------------------------------------------------------------------
// The stand-in device: records replies and hook calls, completes a request
// when its reply arrives.

struct Handled {
    // The slot the set passed along with the reply.
    dr_request_id_t request;
    // Read from bytes 4 and 5 of the reply.
    uint16_t seqnum;
    // Read from bytes 6 and 7 of the reply.
    uint16_t opcode;
    // The sender's port on the socket path, and 0 on the domain path.
    uint16_t from_port;
    bool domain;
};

// The test's own device type. The set calls the free functions below on it, and each of them only
// records the call or changes a flag that the tests then check.
struct dr_device_t {
    dr_devices_t *set = nullptr;
    std::vector<Handled> handled;
    // When false, replies are recorded but their slots stay active. This lets one test answer two
    // pending requests in either order.
    bool complete_on_reply = true;
    // Returned by dr_device_is_resolving. The domain test expects lookups to be created only for
    // devices that report true here.
    bool resolving = false;
    bool has_lookup = false;
    // Returned by every dr_device_create_domain_lookup call. It starts as AUD_ERR_INVALIDSTATE, so
    // lookup creation fails until a test sets AUD_SUCCESS.
    aud_error_t lookup_error = AUD_ERR_INVALIDSTATE;
    int lookups_created = 0;
    int lookups_cancelled = 0;
    // The code and text of each dr_device_fail call, in the order the set made them.
    std::vector<std::pair<aud_error_t, std::string>> failures;
    // An optional counter that dr_device_delete increments, so a test can see when the set deletes
    // a device.
    int *deleted = nullptr;
};

namespace {

// Records the seqnum and opcode read from the reply's header. When complete_on_reply is set, it
// completes the request with AUD_SUCCESS, which is what runs on_complete.
void handle(dr_device_t *device, dr_request_id_t request, const uint8_t *msg, size_t len, uint16_t port,
            bool domain)
{
    device->handled.push_back({request, arcp_test::get16(msg, 4), arcp_test::get16(msg, 6), port, domain});
    if (device->complete_on_reply)
        (void)dr_devices_complete_request(device->set, request, AUD_SUCCESS);
}

} // namespace

// On the socket path the recorded port comes from the sender's address.
void dr_device_handle_socket_response(dr_device_t *device, dr_request_id_t request, const uint8_t *msg,
                                      size_t len, const aud_sockaddr_t *from)
{
    handle(device, request, msg, len, aud_sockaddr_port(from), false);
}

void dr_device_handle_domain_response(dr_device_t *device, dr_request_id_t request, const uint8_t *msg,
                                      size_t len)
{
    handle(device, request, msg, len, 0, true);
}

// Counts the deletion before freeing. TearDown frees devices with a plain delete, so only
// deletions started by the set show up in the counter.
void dr_device_delete(dr_device_t *device)
{
    if (device->deleted)
        ++*device->deleted;
    delete device;
}

void dr_device_fail(dr_device_t *device, aud_error_t code, const char *text)
{
    device->failures.emplace_back(code, text);
}

bool dr_device_is_resolving(const dr_device_t *device)
{
    return device->resolving;
}

bool dr_device_has_domain_lookup(const dr_device_t *device)
{
    return device->has_lookup;
}

// Every attempt is counted, failing ones too. has_lookup becomes true only when lookup_error is
// AUD_SUCCESS.
aud_error_t dr_device_create_domain_lookup(dr_device_t *device)
{
    device->lookups_created++;
    if (device->lookup_error == AUD_SUCCESS)
        device->has_lookup = true;
    return device->lookup_error;
}

void dr_device_cancel_domain_lookup(dr_device_t *device)
{
    device->lookups_cancelled++;
    device->has_lookup = false;
}

namespace {

struct Completion {
    dr_device_t *device;
    dr_request_id_t request;
    aud_error_t code;
};
// Filled by on_complete. SetUp and the domain test clear it, so each test sees only its own
// completions.
std::vector<Completion> g_completions;

void on_complete(dr_device_t *device, dr_request_id_t request, aud_error_t code)
{
    g_completions.push_back({device, request, code});
}

// The log callback: each line is appended to the vector passed as user, and the log level is
// ignored.
void capture(void *user, unsigned, const char *line)
{
    static_cast<std::vector<std::string> *>(user)->emplace_back(line);
}

// Matches on a substring, so a check can name just part of a log line.
bool logged(const std::vector<std::string> &lines, const std::string &text)
{
    for (const auto &l : lines)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

// A device's end on loopback: receives requests and sends replies.
struct Peer {
    aud_socket_t s = AUD_SOCKET_INVALID;
    aud_sockaddr_t address{};

    // Binds to loopback with port 0 and reads the bound address back, so address holds the port
    // the system chose, ready to hand to the set.
    Peer()
    {
        EXPECT_EQ(aud_socket_udp_new(&s), AUD_SUCCESS);
        aud_sockaddr_t any;
        aud_sockaddr_from_text(&any, "127.0.0.1", 0);
        EXPECT_EQ(aud_socket_bind(s, &any), AUD_SUCCESS);
        EXPECT_EQ(aud_socket_get_local_address(s, &address), AUD_SUCCESS);
    }
    ~Peer() { aud_socket_close(&s); }

    // The next request, waiting up to 5 s.
    std::vector<uint8_t> receive(aud_sockaddr_t *from)
    {
        // Waits up to 5 s. On a timeout or a failed receive it returns an empty vector, so the
        // size checks in the tests fail instead of blocking.
        const aud_utime_t limit{5, 0};
        if (aud_socket_wait_readable(s, &limit) != AUD_SUCCESS)
            return {};
        std::vector<uint8_t> buf(2000);
        size_t n = 0;
        if (aud_socket_recv_from(s, buf.data(), buf.size(), &n, from) != AUD_SUCCESS)
            return {};
        // The 2000-byte buffer is trimmed to the datagram's actual length, so the size checks and
        // comparisons see only received bytes.
        buf.resize(n);
        return buf;
    }
    void send(const std::vector<uint8_t> &msg, const aud_sockaddr_t *to)
    {
        ASSERT_EQ(aud_socket_send_to(s, msg.data(), msg.size(), to, nullptr), AUD_SUCCESS);
    }
};

struct EnvDeleter {
    void operator()(aud_env_t *e) const { aud_env_destroy(e); }
};

class DrDevicesTest : public ::testing::Test {
protected:
    std::unique_ptr<aud_env_t, EnvDeleter> env;
    dr_devices_t *set = nullptr;
    std::vector<std::string> lines;

    // Logging is set to verbose with stderr silenced, and every line goes into lines for the
    // logged checks. The set is created with a null second argument to dr_devices_new_common.
    void SetUp() override
    {
        g_completions.clear();
        aud_env_t *e = nullptr;
        ASSERT_EQ(aud_env_new(AUD_ENV_FLAG_LOGGER | AUD_ENV_FLAG_RUNLOOP, &e), AUD_SUCCESS);
        env.reset(e);
        aud_log_t *log = aud_env_get_log(e);
        aud_log_set_level(log, AUD_LOG_VERBOSE);
        aud_log_set_sink_level(log, AUD_LOG_SINK_STDERR, AUD_LOG_NONE);
        aud_log_set_callback(log, capture, &lines);
        aud_log_set_sink_level(log, AUD_LOG_SINK_CALLBACK, AUD_LOG_VERBOSE);
        ASSERT_EQ(dr_devices_new_common(e, nullptr, &set), AUD_SUCCESS);
    }

    void TearDown() override
    {
        // A test that already deleted the set clears the pointer, and teardown stops here.
        if (!set)
            return;
        // Index 0 is always taken because each removal shrinks the list. Devices are removed
        // before the set is deleted, since deletion returns AUD_ERR_INVALIDSTATE while a device
        // with an active request is still registered.
        while (dr_devices_get_device_count(set) > 0) {
            dr_device_t *d = dr_devices_get_device(set, 0);
            ASSERT_EQ(dr_devices_remove_device(set, d), AUD_SUCCESS);
            delete d;
        }
        EXPECT_EQ(dr_devices_delete(set), AUD_SUCCESS);
    }

    dr_device_t *add_device()
    {
        auto *d = new dr_device_t;
        d->set = set;
        EXPECT_EQ(dr_devices_add_device(set, d), AUD_SUCCESS);
        return d;
    }

    aud_sockaddr_t set_address()
    {
        aud_sockaddr_t local;
        EXPECT_EQ(dr_devices_get_local_address(set, &local), AUD_SUCCESS);
        aud_sockaddr_t to;
        aud_sockaddr_from_text(&to, "127.0.0.1", aud_sockaddr_port(&local));
        return to;
    }

    // Runs the event loop until pred holds or 5 s have passed.
    template <typename Pred> bool pump_until(Pred pred)
    {
        aud_utime_t start;
        aud_utime_get(&start);
        const aud_utime_t step{0, 20000};
        while (!pred()) {
            aud_runloop_process_once(aud_env_get_runloop(env.get()), &step);
            aud_utime_t now;
            aud_utime_get(&now);
            if (now.secs - start.secs > 5)
                return pred();
        }
        return true;
    }

    // A request on a fresh slot, sent to addresses; returns the request id.
    dr_request_id_t send_ping(dr_device_t *d, const aud_sockaddr_t *addresses, size_t count)
    {
        dr_request_id_t r = nullptr;
        EXPECT_EQ(dr_devices_obtain_request(set, d, on_complete, &r), AUD_SUCCESS);
        dr_packet_t *p = dr_devices_get_request_packet(set, r);
        EXPECT_EQ(dr_build_ping(p, 0), AUD_SUCCESS);
        EXPECT_EQ(dr_devices_send_request_socket(set, r, p, addresses, count), AUD_SUCCESS);
        return r;
    }
};

TEST_F(DrDevicesTest, SlotsRunOutAndTheSearchGoesOn)
{
    dr_device_t *d = add_device();
    // Sixteen slots. The numbers below assume the first three requests take slots 0, 1 and 2.
    EXPECT_EQ(dr_devices_get_request_capacity(set), 16u);
    std::vector<dr_request_id_t> ids;
    for (int i = 0; i < 3; ++i) {
        dr_request_id_t r = nullptr;
        ASSERT_EQ(dr_devices_obtain_request(set, d, on_complete, &r), AUD_SUCCESS);
        ids.push_back(r);
    }
    // The freed first slot is not taken again: the search goes on after the last one.
    ASSERT_EQ(dr_devices_complete_request(set, ids[0], AUD_SUCCESS), AUD_SUCCESS);
    dr_request_id_t next = nullptr;
    ASSERT_EQ(dr_devices_obtain_request(set, d, on_complete, &next), AUD_SUCCESS);
    EXPECT_NE(next, ids[0]);
    ids.push_back(next);
    // Slots 1, 2 and 3 are active. The thirteen requests added here take slots 4 to 15 and then
    // wrap around to slot 0, so ids ends with ids[0] again.
    while (dr_devices_get_active_requests(set) < 16) {
        dr_request_id_t r = nullptr;
        ASSERT_EQ(dr_devices_obtain_request(set, d, on_complete, &r), AUD_SUCCESS);
        ids.push_back(r);
    }
    EXPECT_EQ(ids.back(), ids[0]); // the wrap-around found the first slot last
    dr_request_id_t refused = nullptr;
    // When every slot is in use the set refuses with AUD_ERR_NOBUFS and leaves the id null.
    EXPECT_EQ(dr_devices_obtain_request(set, d, on_complete, &refused), AUD_ERR_NOBUFS);
    EXPECT_EQ(refused, nullptr);
    // After one completes, that slot is the only one to take.
    ASSERT_EQ(dr_devices_complete_request(set, ids[5], AUD_ERR_TIMEDOUT), AUD_SUCCESS);
    // The completion of ids[0] and the completion of ids[5] make two entries, and the second
    // carries the code passed in, AUD_ERR_TIMEDOUT.
    ASSERT_EQ(g_completions.size(), 2u);
    EXPECT_EQ(g_completions[1].code, AUD_ERR_TIMEDOUT);
    ASSERT_EQ(dr_devices_obtain_request(set, d, on_complete, &next), AUD_SUCCESS);
    EXPECT_EQ(next, ids[5]);
    // Completing twice is refused; cancelling an inactive slot is harmless.
    ASSERT_EQ(dr_devices_cancel_request(set, next), AUD_SUCCESS);
    EXPECT_EQ(dr_devices_complete_request(set, next, AUD_SUCCESS), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(dr_devices_cancel_request(set, next), AUD_SUCCESS);
    EXPECT_EQ(g_completions.size(), 2u);
}

TEST_F(DrDevicesTest, SlotDataAndUnknownIds)
{
    dr_device_t *d = add_device();
    dr_request_id_t r = nullptr;
    ASSERT_EQ(dr_devices_obtain_request(set, d, on_complete, &r), AUD_SUCCESS);
    EXPECT_EQ(dr_devices_get_request_device(set, r), d);
    // A new slot starts with code 0 and belongs to the device that obtained it.
    EXPECT_EQ(dr_devices_get_request_code(set, r), 0);
    ASSERT_EQ(dr_devices_set_request_code(set, r, 3), AUD_SUCCESS);
    EXPECT_EQ(dr_devices_get_request_code(set, r), 3);
    ASSERT_NE(dr_devices_get_batch_data(set, r), nullptr);
    EXPECT_EQ(dr_devices_get_request_packet(set, r)->limit, 1400); // ad hoc
    // A cancelled slot's step does not reach its next owner.
    ASSERT_EQ(dr_devices_cancel_request(set, r), AUD_SUCCESS);
    // These sixteen requests fill every slot, including the one r was cancelled from. Each starts
    // with code 0, so the 3 set earlier does not carry over to the new owner.
    for (int i = 0; i < 16; ++i) {
        dr_request_id_t again = nullptr;
        ASSERT_EQ(dr_devices_obtain_request(set, d, on_complete, &again), AUD_SUCCESS);
        EXPECT_EQ(dr_devices_get_request_code(set, again), 0);
    }
    // The override replaces the code the callback gets.
    ASSERT_EQ(dr_devices_set_request_result(set, r, AUD_ERR_INVALIDDATA), AUD_SUCCESS);
    ASSERT_EQ(dr_devices_complete_request(set, r, AUD_SUCCESS), AUD_SUCCESS);
    ASSERT_EQ(g_completions.size(), 1u);
    EXPECT_EQ(g_completions[0].code, AUD_ERR_INVALIDDATA);

    // The address of the fixture's own vector is not any slot, so it serves as an id the set never
    // handed out. Null is treated as unknown too.
    dr_request_t *foreign = reinterpret_cast<dr_request_t *>(&lines);
    // Cleared so that the log checks below see only the lines from these calls.
    lines.clear();
    EXPECT_EQ(dr_devices_set_request_code(set, nullptr, 1), AUD_ERR_INVALIDPARAMETER);
    EXPECT_TRUE(logged(lines, "dr_devices_set_request_code: Unknown request id"));
    EXPECT_EQ(dr_devices_complete_request(set, foreign, AUD_SUCCESS), AUD_ERR_INVALIDPARAMETER);
    EXPECT_TRUE(logged(lines, "dr_devices_complete_request: Unknown request id"));
    EXPECT_EQ(dr_devices_get_request_packet(set, foreign), nullptr);
    EXPECT_EQ(dr_devices_get_batch_data(set, nullptr), nullptr);
    EXPECT_FALSE(dr_devices_is_request_active(set, nullptr));
    // An unknown id reads as code 0, the same value a fresh slot has.
    EXPECT_EQ(dr_devices_get_request_code(set, foreign), 0);
    EXPECT_EQ(dr_devices_cancel_request(set, nullptr), AUD_ERR_INVALIDPARAMETER);
}

TEST_F(DrDevicesTest, RepliesMatchBySeqnumOnly)
{
    Peer peer;
    dr_device_t *d = add_device();
    // Both slots stay active, so each reply is matched only by its seqnum and not by which request
    // completed first.
    d->complete_on_reply = false;
    dr_request_id_t a = send_ping(d, &peer.address, 1);
    dr_request_id_t b = send_ping(d, &peer.address, 1);
    aud_sockaddr_t from;
    auto ra = peer.receive(&from);
    auto rb = peer.receive(&from);
    // An empty ping is 10 bytes on the wire. The two requests must carry different seqnums, or
    // their replies could not be told apart.
    ASSERT_EQ(ra.size(), 10u);
    ASSERT_EQ(rb.size(), 10u);
    const uint16_t seq_a = arcp_test::get16(ra.data(), 4);
    const uint16_t seq_b = arcp_test::get16(rb.data(), 4);
    EXPECT_NE(seq_a, seq_b);
    EXPECT_EQ(arcp_test::get16(ra.data(), 0), 0x2801);
    // Answered out of order; the second carries another opcode and still matches.
    peer.send(Message(DR_OPCODE_PING, 1, seq_b).finish(), &from);
    peer.send(Message(DR_OPCODE_NAMES, 1, seq_a).text("x").finish(), &from);
    ASSERT_TRUE(pump_until([&] { return d->handled.size() == 2; }));
    EXPECT_EQ(d->handled[0].request, b);
    EXPECT_EQ(d->handled[0].seqnum, seq_b);
    EXPECT_EQ(d->handled[0].from_port, aud_sockaddr_port(&peer.address));
    EXPECT_EQ(d->handled[1].request, a);
    EXPECT_EQ(d->handled[1].opcode, DR_OPCODE_NAMES);
    EXPECT_TRUE(logged(lines, "dr_devices_process_socket_message: Got a message (10 bytes)"));
    EXPECT_TRUE(logged(lines, "dr_devices_process_socket_message: finished"));
}

TEST_F(DrDevicesTest, DroppedDatagrams)
{
    Peer peer;
    dr_device_t *d = add_device();
    // This request is cancelled after the peer has received it, so its seqnum is later used for a
    // reply that arrives too late.
    dr_request_id_t cancelled = send_ping(d, &peer.address, 1);
    aud_sockaddr_t from;
    auto first = peer.receive(&from);
    ASSERT_EQ(first.size(), 10u);
    ASSERT_EQ(dr_devices_cancel_request(set, cancelled), AUD_SUCCESS);
    send_ping(d, &peer.address, 1);
    auto second = peer.receive(&from);
    ASSERT_EQ(second.size(), 10u);
    const uint16_t seq_late = arcp_test::get16(first.data(), 4);
    const uint16_t seq_live = arcp_test::get16(second.data(), 4);

    struct Case {
        const char *what;
        std::vector<uint8_t> msg;
        const char *line;
    };
    // Each datagram must be dropped with the log line given and never reach the device.
    const Case cases[] = {
        {"late reply to a cancelled request", Message(DR_OPCODE_PING, 1, seq_late).finish(),
         "Unhandled response seqnum=0x0000 opcode=0x0000"},
        {"a request (result 0)", Message(DR_OPCODE_PING, 0, seq_live).finish(),
         "Unexpected request seqnum=0x0001 opcode=0x0000"},
        {"length field lies", Message(DR_OPCODE_PING, 1, seq_live).finish(30), "Dropping malformed message (10 bytes)"},
        {"shorter than a header", {0x28, 0x01, 0x00, 0x05, 0x00}, "Dropping malformed message (5 bytes)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // lines is cleared before each send, and the pump waits for that case's line, so each case
        // is checked on its own.
        lines.clear();
        peer.send(c.msg, &from);
        ASSERT_TRUE(pump_until([&] { return logged(lines, c.line); }));
        EXPECT_TRUE(d->handled.empty());
    }
    // The live request still gets its answer.
    peer.send(Message(DR_OPCODE_PING, 1, seq_live).finish(), &from);
    ASSERT_TRUE(pump_until([&] { return d->handled.size() == 1; }));
    ASSERT_EQ(g_completions.size(), 1u);
}

TEST_F(DrDevicesTest, DeviceWithTwoAddresses)
{
    Peer one, two;
    dr_device_t *d = add_device();
    // The zeroed middle entry counts as an unresolved address. The two peers on either side must
    // still both get the request.
    aud_sockaddr_t addresses[3] = {one.address, {}, two.address}; // the middle entry is unresolved
    dr_request_id_t r = send_ping(d, addresses, 3);
    aud_sockaddr_t from_one, from_two;
    auto m1 = one.receive(&from_one);
    auto m2 = two.receive(&from_two);
    ASSERT_EQ(m1.size(), 10u);
    // Both addresses get identical bytes, so both carry the same seqnum.
    EXPECT_EQ(m1, m2);
    const uint16_t seq = arcp_test::get16(m1.data(), 4);
    one.send(Message(DR_OPCODE_PING, 1, seq).finish(), &from_one);
    two.send(Message(DR_OPCODE_PING, 1, seq).finish(), &from_two);
    // Both peers answer with the same seqnum. The reply processed first completes the slot, and
    // the other finds no active slot and is logged as unhandled. The device handles one reply and
    // one completion is recorded.
    ASSERT_TRUE(pump_until([&] { return logged(lines, "Unhandled response seqnum="); }));
    ASSERT_EQ(d->handled.size(), 1u);
    EXPECT_EQ(d->handled[0].request, r);
    EXPECT_EQ(g_completions.size(), 1u);

    // A send that fails on one address and succeeds on another succeeds.
    aud_sockaddr_t bad;
    // Port 0 on loopback is an address that sends fail on, as the single-address send below shows.
    aud_sockaddr_from_text(&bad, "127.0.0.1", 0);
    aud_sockaddr_t mixed[2] = {bad, one.address};
    dr_request_id_t q = nullptr;
    ASSERT_EQ(dr_devices_obtain_request(set, d, on_complete, &q), AUD_SUCCESS);
    dr_packet_t *p = dr_devices_get_request_packet(set, q);
    ASSERT_EQ(dr_build_ping(p, 0x2801), AUD_SUCCESS);
    EXPECT_EQ(dr_devices_send_request_socket(set, q, p, mixed, 2), AUD_SUCCESS);
    EXPECT_NE(dr_devices_send_request_socket(set, q, p, &bad, 1), AUD_SUCCESS);
    aud_sockaddr_t unresolved[2] = {};
    // A list with no resolved address, or an empty list, is refused with AUD_ERR_INVALIDSTATE,
    // unlike a real send failure.
    EXPECT_EQ(dr_devices_send_request_socket(set, q, p, unresolved, 2), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(dr_devices_send_request_socket(set, q, p, nullptr, 0), AUD_ERR_INVALIDSTATE);
    // Every send took a sequence number of its own.
    const uint16_t before = dr_packet_seqnum(p);
    ASSERT_EQ(dr_devices_send_request_socket(set, q, p, &one.address, 1), AUD_SUCCESS);
    EXPECT_EQ(dr_packet_seqnum(p), uint16_t(before + 1));
}

TEST_F(DrDevicesTest, DeletionWaitsForClosedDevices)
{
    int deleted = 0;
    dr_device_t *d = add_device();
    d->deleted = &deleted;
    dr_request_id_t r = nullptr;
    ASSERT_EQ(dr_devices_obtain_request(set, d, on_complete, &r), AUD_SUCCESS);
    // Deletion is refused while a device with an active request is still in the set, and both the
    // device and its request stay as they were.
    EXPECT_EQ(dr_devices_delete(set), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(dr_devices_get_device_count(set), 1u);
    EXPECT_TRUE(dr_devices_is_request_active(set, r));
    // Removing drops its requests without callbacks; deletion comes a pass later.
    ASSERT_EQ(dr_devices_remove_and_delete_device(set, d), AUD_SUCCESS);
    EXPECT_EQ(dr_devices_get_device_count(set), 0u);
    EXPECT_FALSE(dr_devices_is_request_active(set, r));
    EXPECT_EQ(dr_devices_get_active_requests(set), 0u);
    EXPECT_EQ(deleted, 0);
    ASSERT_TRUE(pump_until([&] { return deleted == 1; }));
    EXPECT_TRUE(g_completions.empty());
    // The device is no longer registered, so removing it again finds nothing.
    EXPECT_EQ(dr_devices_remove_device(set, d), AUD_ERR_NOTFOUND);

    // A device closed just before the set goes is deleted with it.
    dr_device_t *late = add_device();
    late->deleted = &deleted;
    // When the set is deleted right after the close, the device waiting to be deleted goes with
    // it, which brings the count to 2 without a loop pass.
    ASSERT_EQ(dr_devices_remove_and_delete_device(set, late), AUD_SUCCESS);
    EXPECT_EQ(dr_devices_delete(set), AUD_SUCCESS);
    // Cleared so that TearDown skips the set that is already gone.
    set = nullptr;
    EXPECT_EQ(deleted, 2);
    EXPECT_TRUE(logged(lines, "dr_devices_delete: closing arcp comms socket"));
}

// ---------------------------------------------------------------------------
// Domain binding

struct DapiDeleter {
    void operator()(dapi_env_t *e) const { dapi_env_release(e); }
};

// The domain source given to the dapi environment: its callbacks hand back info and connection.
// The test changes these fields and then reports the change to the environment.
struct FakeDomain {
    dapi_domain_info_t info{};
    int connection = DAPI_CONNECTION_DISCONNECTED;
    static aud_error_t get_info(void *user, dapi_domain_info_t *out)
    {
        *out = static_cast<FakeDomain *>(user)->info;
        return AUD_SUCCESS;
    }
    static int get_connection(void *user) { return static_cast<FakeDomain *>(user)->connection; }
};

std::vector<int> g_domain_events;

void on_domain_event(dr_devices_t *, int event, void *)
{
    g_domain_events.push_back(event);
}

// A set created with a dapi environment. It begins ad hoc and not connected to the Domain Manager.
// One device reports that it is resolving and the other does not.
TEST(DrDevicesDomainTest, BindingEventsReachTheDevices)
{
    g_completions.clear();
    g_domain_events.clear();
    dapi_env_t *raw = nullptr;
    ASSERT_EQ(dapi_env_new(&raw), AUD_SUCCESS);
    std::unique_ptr<dapi_env_t, DapiDeleter> dapi(raw);
    aud_log_set_sink_level(aud_env_get_log(dapi_env_get_env(raw)), AUD_LOG_SINK_STDERR, AUD_LOG_NONE);
    EXPECT_EQ(dr_devices_new(nullptr, nullptr), AUD_ERR_INVALIDPARAMETER);
    dr_devices_t *set = nullptr;
    ASSERT_EQ(dr_devices_new(raw, &set), AUD_SUCCESS);
    ASSERT_EQ(dr_devices_set_domain_callback(set, on_domain_event, nullptr), AUD_SUCCESS);
    EXPECT_TRUE(dr_devices_domain_id_is_adhoc(set));
    EXPECT_FALSE(dr_devices_is_ddm_connected(set));

    auto *resolving = new dr_device_t;
    resolving->set = set;
    resolving->resolving = true;
    auto *active = new dr_device_t;
    active->set = set;
    ASSERT_EQ(dr_devices_add_device(set, resolving), AUD_SUCCESS);
    ASSERT_EQ(dr_devices_add_device(set, active), AUD_SUCCESS);

    // Tunnelled sends fail until a Domain Manager client carries them; the
    // DDP request id is kept all the same, so a tunnel error finds the slot.
    dr_request_id_t r = nullptr;
    ASSERT_EQ(dr_devices_obtain_request(set, active, on_complete, &r), AUD_SUCCESS);
    dr_packet_t *p = dr_devices_get_request_packet(set, r);
    ASSERT_EQ(dr_build_capabilities(p, 0x2801), AUD_SUCCESS);
    const uint8_t address[DR_DOMAIN_ADDRESS_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(dr_devices_send_request_domain(set, r, p, address), AUD_ERR_INVALIDSTATE);
    // The first tunnelled request in this set carries request id 1, so an error for id 2 finds no
    // slot. The error for id 1 completes that slot with the code it carries.
    EXPECT_EQ(dr_devices_process_domain_error(set, 2, AUD_ERR_POLICY), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(dr_devices_process_domain_error(set, 1, AUD_ERR_POLICY), AUD_SUCCESS);
    ASSERT_EQ(g_completions.size(), 1u);
    EXPECT_EQ(g_completions[0].code, AUD_ERR_POLICY);
    uint32_t lookup = 0;
    // Lookups are refused while no Domain Manager connection exists.
    EXPECT_EQ(dr_devices_lookup_start(set, "Rack", nullptr, [](void *, uint32_t, const dr_lookup_result_t *) {},
                                      nullptr, &lookup),
              AUD_ERR_INVALIDSTATE);

    // A tunnelled reply matches like a socket reply.
    ASSERT_EQ(dr_devices_obtain_request(set, active, on_complete, &r), AUD_SUCCESS);
    p = dr_devices_get_request_packet(set, r);
    ASSERT_EQ(dr_build_ping(p, 0x2801), AUD_SUCCESS);
    (void)dr_devices_send_request_domain(set, r, p, address);
    // The reply uses the seqnum that the send put in the packet, and it is matched through the
    // same slots as a socket reply, with the domain flag set.
    auto reply = Message(DR_OPCODE_PING, 1, dr_packet_seqnum(p)).finish();
    ASSERT_EQ(dr_devices_process_domain_message(set, reply.data(), reply.size()), AUD_SUCCESS);
    ASSERT_EQ(active->handled.size(), 1u);
    EXPECT_TRUE(active->handled[0].domain);

    // A managed domain: the packet limit while no domain is found, then the
    // Domain Manager connection coming and going.
    FakeDomain domain;
    memset(domain.info.uuid, 0, sizeof domain.info.uuid);
    ASSERT_EQ(dapi_env_set_domain_source(raw, FakeDomain::get_info, FakeDomain::get_connection, &domain),
              AUD_SUCCESS);
    ASSERT_EQ(dapi_env_domain_changed(raw), AUD_SUCCESS);
    // A domain change sends CHANGING and then CHANGED to the set's callback, and every device is
    // failed with AUD_ERR_POLICY, whether it is resolving or not.
    EXPECT_EQ(g_domain_events, (std::vector<int>{DAPI_BINDING_EVENT_DOMAIN_CHANGING, DAPI_BINDING_EVENT_DOMAIN_CHANGED}));
    for (dr_device_t *d : {resolving, active}) {
        ASSERT_EQ(d->failures.size(), 1u);
        EXPECT_EQ(d->failures[0].first, AUD_ERR_POLICY);
        EXPECT_EQ(d->failures[0].second, "Device closed due to domain change");
    }
    EXPECT_TRUE(dr_devices_domain_id_is_none(set));
    ASSERT_EQ(dr_devices_obtain_request(set, active, on_complete, &r), AUD_SUCCESS);
    // With no domain found, new request packets get the no-domain limit in place of the ad hoc
    // one.
    EXPECT_EQ(dr_devices_get_request_packet(set, r)->limit, DR_PACKET_LIMIT_NO_DOMAIN);
    (void)dr_devices_cancel_request(set, r);

    // No lookups while the domain id is all zero.
    domain.connection = DAPI_CONNECTION_CONNECTED;
    ASSERT_EQ(dapi_env_connection_changed(raw), AUD_SUCCESS);
    EXPECT_EQ(resolving->lookups_created, 0);

    // With a nonzero domain id and a new connection the set reports it is connected. Only the
    // resolving device is asked for a lookup, and it fails with its default error. That failure is
    // recorded as the resolving device's third.
    memset(domain.info.uuid, 0x42, sizeof domain.info.uuid);
    domain.connection = DAPI_CONNECTION_DISCONNECTED;
    ASSERT_EQ(dapi_env_domain_changed(raw), AUD_SUCCESS);
    ASSERT_EQ(dapi_env_connection_changed(raw), AUD_SUCCESS);
    domain.connection = DAPI_CONNECTION_CONNECTED;
    ASSERT_EQ(dapi_env_connection_changed(raw), AUD_SUCCESS);
    EXPECT_TRUE(dr_devices_is_ddm_connected(set));
    EXPECT_EQ(resolving->lookups_created, 1);
    EXPECT_EQ(active->lookups_created, 0); // not resolving
    ASSERT_EQ(resolving->failures.size(), 3u);
    EXPECT_EQ(resolving->failures[2].first, AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(resolving->failures[2].second, "Creating lookup after connection to DDM");

    // A lookup that starts is cancelled when the connection goes.
    resolving->lookup_error = AUD_SUCCESS;
    domain.connection = DAPI_CONNECTION_DISCONNECTED;
    ASSERT_EQ(dapi_env_connection_changed(raw), AUD_SUCCESS);
    domain.connection = DAPI_CONNECTION_CONNECTED;
    ASSERT_EQ(dapi_env_connection_changed(raw), AUD_SUCCESS);
    EXPECT_TRUE(resolving->has_lookup);
    domain.connection = DAPI_CONNECTION_DISCONNECTED;
    ASSERT_EQ(dapi_env_connection_changed(raw), AUD_SUCCESS);
    EXPECT_FALSE(resolving->has_lookup);
    EXPECT_EQ(resolving->lookups_cancelled, 1);

    // Devices are removed and freed directly, so the set has none left when it is deleted.
    for (dr_device_t *d : {resolving, active}) {
        ASSERT_EQ(dr_devices_remove_device(set, d), AUD_SUCCESS);
        delete d;
    }
    EXPECT_EQ(dr_devices_delete(set), AUD_SUCCESS);
}

} // namespace
