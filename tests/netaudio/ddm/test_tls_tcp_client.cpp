// The Domain Manager's TLS control connection against a TLS peer on
// 127.0.0.1 with the test CA the build makes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "netaudio/ddm/ddm_frame.h"
#include "netaudio/ddm/tls_tcp_client.h"
#include "netaudio/platform/aud_runloop.h"
#include "tests/netaudio/ddm/tls_test_peer.h"

namespace {

using tls_test::Peer;
using tls_test::PeerFrame;
using tls_test::Session;

// Builds the path of a certificate or key in the directory the build passes in
// KOU_DDM_TEST_CA_DIR; every peer and trust setting in these tests comes through here.
std::string ca_path(const char *name)
{
    return std::string(KOU_DDM_TEST_CA_DIR) + "/" + name;
}

// Reads the whole file into one string, which is the form the client's PEM setters take.
std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Asks the client library for the pin of a PEM certificate's key. EXPECT_EQ is used here rather
// than ASSERT_EQ because gtest's ASSERT macros only work in functions that return void.
std::string pin_of(const char *cert)
{
    char pin[64];
    EXPECT_EQ(tls_tcp_client_pin_of_pem(read_file(ca_path(cert)).c_str(), pin, sizeof pin), AUD_SUCCESS);
    return pin;
}

// Deterministic bytes for comparing payloads: byte i is i*13 + seed, cut to 8 bits. For example,
// with seed 1 the bytes are 1, 14, 27, and at i = 20 the value is 261, which becomes 5.
std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(i * 13 + seed);
    return v;
}

// One message as the callback saw it. The payload is copied so it can be checked after the loop
// has moved on.
struct Received {
    uint32_t type;
    std::vector<uint8_t> payload;
};

// The owner: an event loop on the test's thread and what the callbacks saw.
class Owner {
public:
    // Creates the loop and the client and makes this object the owner handed to both callbacks.
    // The client keeps this pointer, so an Owner must not be moved or copied while the client
    // lives. EXPECT rather than ASSERT lets the constructor finish even if a call fails.
    Owner()
    {
        EXPECT_EQ(aud_runloop_new(nullptr, &loop), AUD_SUCCESS);
        EXPECT_EQ(tls_tcp_client_new(&client), AUD_SUCCESS);
        tls_tcp_client_set_owner(client, this);
        tls_tcp_client_set_state_callback(client, on_state);
        tls_tcp_client_set_message_callback(client, on_message);
    }
    // Deletes the client before releasing the loop it may be watching.
    ~Owner()
    {
        tls_tcp_client_delete(client);
        aud_runloop_release(loop);
    }

    // Records every state event in the order it arrives, then runs the optional hook. The hook
    // lets a test act from inside the callback, as the delete test does.
    static void on_state(tls_tcp_client_t *c, int event, void *owner)
    {
        auto *o = static_cast<Owner *>(owner);
        o->events.push_back(event);
        if (o->on_state_hook)
            o->on_state_hook(c, event);
    }
    // With length 0 the copied range is empty, which is how the type 6 frame with no payload
    // arrives in the first test.
    static void on_message(tls_tcp_client_t *, uint32_t type, const uint8_t *payload, size_t length, void *owner)
    {
        auto *o = static_cast<Owner *>(owner);
        o->messages.push_back({type, std::vector<uint8_t>(payload, payload + length)});
    }

    // A failed ASSERT here returns only from this member, not from the test, so a test that calls
    // it goes on to its next check.
    void trust_test_ca() { ASSERT_EQ(tls_tcp_client_set_ca_certificate(client, read_file(ca_path("ca.crt")).c_str()), AUD_SUCCESS); }
    // Attaches the client to the loop so pump_until delivers its events. Tests that want events to
    // pile up skip this call and count them with tls_tcp_client_pending_events.
    void watch() { ASSERT_EQ(tls_tcp_client_watch(client, loop), AUD_SUCCESS); }

    // Runs the loop until pred holds (true) or 20 s pass (false).
    bool pump_until(const std::function<bool()> &pred, int secs = 20)
    {
        // The deadline is fixed once, before the first check. The limit is 20 s by default and 60
        // s in the slow owner test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            // Bounds each turn of the loop, so pred and the deadline are checked again even when
            // no event comes.
            const aud_utime_t wait{0, 50000};
            aud_runloop_process_once(loop, &wait);
        }
        return true;
    }
    // Looks only at the latest event: it is false when there are no events, and true once the last
    // event is a disconnect. The stale disconnect test also compares event counts so that an old
    // disconnect is not counted.
    bool disconnected() const { return !events.empty() && events.back() == TLS_TCP_CLIENT_DISCONNECTED; }
    // Reads the client's state directly rather than the event list, so it also reflects events
    // that have not been delivered yet.
    bool connected() const { return tls_tcp_client_get_state(client) == TLS_TCP_CLIENT_STATE_CONNECTED; }

    aud_runloop_t *loop = nullptr;
    tls_tcp_client_t *client = nullptr;
    std::vector<int> events;
    std::vector<Received> messages;
    // Empty unless a test sets it; on_state checks it before calling.
    std::function<void(tls_tcp_client_t *, int)> on_state_hook;
};

// The peer reads two frames, then sends four: a short one, one with an empty payload, one exactly
// at the length cap, and one written one byte at a time. It then closes at the TLS level. The
// client has to rebuild frames that arrive split across many writes.
TEST(TlsTcpClientTest, FramesBothWaysThenThePeerCloses)
{
    // The peer sends the whole chain, and the client pins only the leaf key from server.crt.
    Peer peer(ca_path("server-chain.crt"), ca_path("server.key"));
    std::vector<PeerFrame> from_client;
    // The payload is exactly DDM_FRAME_MAX_LENGTH bytes, so a length equal to the cap must be
    // accepted.
    const std::vector<uint8_t> big = pattern(DDM_FRAME_MAX_LENGTH, 1);
    peer.run([&](Session &s) {
        if (!s.handshake())
            return;
        PeerFrame f;
        // If a read fails the loop stops early, from_client ends up short, and the size check at
        // the end fails.
        for (int i = 0; i < 2 && s.read_frame(&f); ++i)
            from_client.push_back(f);
        s.write(tls_test::server_frame(3, {'a', 'b', 'c'}));
        s.write(tls_test::server_frame(6, {})); // empty payload
        s.write(tls_test::server_frame(2, big)); // exactly the cap
        // One frame written a byte at a time.
        for (uint8_t b : tls_test::server_frame(7, pattern(40, 9)))
            s.write({b});
        s.tls_close();
    });
    Owner o;
    o.trust_test_ca();
    ASSERT_EQ(tls_tcp_client_set_pinned_public_key(o.client, pin_of("server.crt").c_str()), AUD_SUCCESS);
    o.watch();
    ASSERT_EQ(tls_tcp_client_connect(o.client, "127.0.0.1", peer.port()), AUD_SUCCESS);
    // connect returns before the handshake, so the state is CONNECTING right away.
    EXPECT_EQ(tls_tcp_client_get_state(o.client), TLS_TCP_CLIENT_STATE_CONNECTING);
    ASSERT_TRUE(o.pump_until([&] { return o.connected(); }));
    // Exactly two events so far; a failed handshake would show DISCONNECTED here instead.
    EXPECT_EQ(o.events, (std::vector<int>{TLS_TCP_CLIENT_CONNECTING, TLS_TCP_CLIENT_CONNECTED}));
    const uint8_t zeros[4] = {};
    ASSERT_EQ(tls_tcp_client_send(o.client, 5, zeros, sizeof zeros), AUD_SUCCESS);
    ASSERT_EQ(tls_tcp_client_send(o.client, 1, "0123abcd", 8), AUD_SUCCESS);
    // Pumping until the disconnect also delivers all four frames, which the peer wrote before its
    // close.
    ASSERT_TRUE(o.pump_until([&] { return o.disconnected(); }));
    peer.join();

    ASSERT_EQ(from_client.size(), 2u);
    // The client's sync word is checked only on the first frame; the type and payload are checked
    // on both.
    EXPECT_EQ(from_client[0].sync, tls_test::kClientSync);
    EXPECT_EQ(from_client[0].type, 5u);
    EXPECT_EQ(from_client[0].payload, std::vector<uint8_t>(4, 0));
    EXPECT_EQ(from_client[1].type, 1u);
    EXPECT_EQ(std::string(from_client[1].payload.begin(), from_client[1].payload.end()), "0123abcd");

    ASSERT_EQ(o.messages.size(), 4u);
    EXPECT_EQ(o.messages[0].type, 3u);
    EXPECT_EQ(o.messages[0].payload, (std::vector<uint8_t>{'a', 'b', 'c'}));
    EXPECT_EQ(o.messages[1].type, 6u);
    EXPECT_TRUE(o.messages[1].payload.empty());
    EXPECT_EQ(o.messages[2].payload, big);
    EXPECT_EQ(o.messages[3].type, 7u);
    EXPECT_EQ(o.messages[3].payload, pattern(40, 9));
    // After the peer closes, the client goes back to READY, not CREATED, so it can connect again.
    // A send in READY is refused with NOTCONN.
    EXPECT_EQ(tls_tcp_client_get_state(o.client), TLS_TCP_CLIENT_STATE_READY);
    EXPECT_EQ(tls_tcp_client_get_last_failure(o.client), TLS_TCP_CLIENT_FAILURE_PEER_CLOSED);
    EXPECT_EQ(tls_tcp_client_send(o.client, 6, nullptr, 0), AUD_ERR_NOTCONN);
}

// Who the server is, and what the client trusts: the CA (as PEM text, as
// the settings' file or through KOU_DDM_CA) and the pin of the server's own
// key.
TEST(TlsTcpClientTest, ServerAuthentication)
{
    // Which source gives the CA. NOTHING sets none, and the client then fails with CERTIFICATE.
    // The cases show the rules: the pin has to match the leaf key (pinning the CA's key or another
    // leaf fails with PIN), an empty pin skips the pin check, and an untrusted chain fails with
    // CERTIFICATE even when its own key is pinned.
    enum Trust { PEM, FILE_SETTING, ENVIRONMENT, NOTHING };
    struct Case {
        const char *what;
        const char *chain;
        const char *key;
        Trust trust;
        std::string pin;
        int failure; // NONE: connects
    } cases[] = {
        {"pinned key", "server.crt", "server.key", PEM, pin_of("server.crt"), TLS_TCP_CLIENT_FAILURE_NONE},
        {"pinned key, chain sent: the pin is the leaf's", "server-chain.crt", "server.key", PEM,
         pin_of("server.crt"), TLS_TCP_CLIENT_FAILURE_NONE},
        {"the CA's key pinned", "server-chain.crt", "server.key", PEM, pin_of("ca.crt"),
         TLS_TCP_CLIENT_FAILURE_PIN},
        {"another key of the same CA", "other-chain.crt", "other.key", PEM, pin_of("server.crt"),
         TLS_TCP_CLIENT_FAILURE_PIN},
        {"another key of the same CA, no pin", "other-chain.crt", "other.key", PEM, "",
         TLS_TCP_CLIENT_FAILURE_NONE},
        {"a pin in another form never matches", "server.crt", "server.key", PEM,
         "rxr675//eOuy7W9uZaLqzukZru4G4Hb+QgNqcrcVvPebwiWvJ+6=", TLS_TCP_CLIENT_FAILURE_PIN},
        {"a CA nobody trusts", "rogue-chain.crt", "rogue.key", PEM, "", TLS_TCP_CLIENT_FAILURE_CERTIFICATE},
        {"a CA nobody trusts, its own key pinned", "rogue-chain.crt", "rogue.key", PEM, pin_of("rogue.crt"),
         TLS_TCP_CLIENT_FAILURE_CERTIFICATE},
        {"CA from the settings' file", "server.crt", "server.key", FILE_SETTING, pin_of("server.crt"),
         TLS_TCP_CLIENT_FAILURE_NONE},
        {"CA from KOU_DDM_CA", "server.crt", "server.key", ENVIRONMENT, "", TLS_TCP_CLIENT_FAILURE_NONE},
        {"no CA at all: the built-in slot is empty", "server.crt", "server.key", NOTHING, "",
         TLS_TCP_CLIENT_FAILURE_CERTIFICATE},
    };
    // Each case has its own peer and owner, so nothing carries over between cases except the
    // environment variable, which is cleared at both ends.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Peer peer(ca_path(c.chain), ca_path(c.key));
        bool peer_ok = false;
        peer.run([&](Session &s) {
            if (!s.handshake())
                return;
            // The frame the success cases wait for; it is written only after a handshake succeeds.
            peer_ok = s.write(tls_test::server_frame(3, {1, 2, 3, 4}));
            bool goodbye = false;
            (void)s.wait_end(&goodbye);
        });
        // Clears any value left by the shell or an earlier case before the client is created.
        unsetenv(TLS_TCP_CLIENT_CA_ENV);
        Owner o;
        if (c.trust == ENVIRONMENT)
            setenv(TLS_TCP_CLIENT_CA_ENV, ca_path("ca.crt").c_str(), 1);
        if (c.trust == FILE_SETTING) {
            ASSERT_EQ(tls_tcp_client_set_ca_file(o.client, ca_path("ca.crt").c_str()), AUD_SUCCESS);
        }
        // Every case makes this call, so each has a TLS context before connect, which connect
        // requires (as the wrong-state test shows). Only PEM cases pass the CA text; the others
        // pass an empty string.
        ASSERT_EQ(tls_tcp_client_set_ca_certificate(o.client, c.trust == PEM ? read_file(ca_path("ca.crt")).c_str() : ""),
                  AUD_SUCCESS);
        ASSERT_EQ(tls_tcp_client_set_pinned_public_key(o.client, c.pin.c_str()), AUD_SUCCESS);
        o.watch();
        // Connects by name here, while the other tests use 127.0.0.1.
        ASSERT_EQ(tls_tcp_client_connect(o.client, "localhost", peer.port()), AUD_SUCCESS);
        if (c.failure == TLS_TCP_CLIENT_FAILURE_NONE) {
            // Success means the peer's one frame arrived over the verified connection.
            ASSERT_TRUE(o.pump_until([&] { return o.messages.size() == 1; }));
            EXPECT_TRUE(o.connected());
            // The explicit close lets the peer's wait_end return, so join can finish.
            ASSERT_EQ(tls_tcp_client_close(o.client), AUD_SUCCESS);
        } else {
            ASSERT_TRUE(o.pump_until([&] { return o.disconnected(); }));
            // A failed verification shows no CONNECTED: the events go straight from connecting to
            // disconnected.
            EXPECT_EQ(o.events, (std::vector<int>{TLS_TCP_CLIENT_CONNECTING, TLS_TCP_CLIENT_DISCONNECTED}));
            EXPECT_EQ(tls_tcp_client_get_last_failure(o.client), c.failure);
            // rfind with position 0 returns 0 only when the text starts with the prefix. The full
            // text is printed if it does not.
            EXPECT_EQ(std::string(tls_tcp_client_get_last_failure_text(o.client)).rfind("Handshake failed: ", 0), 0u)
                << tls_tcp_client_get_last_failure_text(o.client);
            EXPECT_TRUE(o.messages.empty());
        }
        peer.join();
        unsetenv(TLS_TCP_CLIENT_CA_ENV);
    }
}

// A peer that breaks the framing, or is not a TLS server at all.
TEST(TlsTcpClientTest, PeersSendingBadBytes)
{
    // tls false means the peer writes raw bytes without a handshake. text is looked for in the
    // client's printed output, and frames_before is how many good frames come before the failure.
    struct Case {
        const char *what;
        bool tls;
        std::vector<uint8_t> bytes;
        int failure;
        std::string text;
        size_t frames_before;
    } cases[] = {
        {"plain text instead of TLS", false, {'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '4', '0', '0', '\r', '\n'},
         TLS_TCP_CLIENT_FAILURE_HANDSHAKE, "Handshake failed: ", 0},
        {"the client's sync word", true, tls_test::frame(tls_test::kClientSync, 3, {}, 0),
         TLS_TCP_CLIENT_FAILURE_BAD_SYNC, "Bad Sync String (expected=3105503013, received=3105503014).", 0},
        {"garbage after a good frame", true, [] {
             // A good frame followed by ASCII text, so the client's next sync word is read from
             // that text.
             auto b = tls_test::server_frame(3, {9});
             for (char ch : std::string("garbage-garbage"))
                 b.push_back(static_cast<uint8_t>(ch));
             return b;
         }(),
         TLS_TCP_CLIENT_FAILURE_BAD_SYNC, "Bad Sync String (expected=3105503013, received=1734439522).", 1},
        {"a length one above the cap", true, tls_test::frame(tls_test::kServerSync, 2, {}, DDM_FRAME_MAX_LENGTH + 1),
         TLS_TCP_CLIENT_FAILURE_FRAME_TOO_LONG, "Frame too long (length=1048577, limit=1048576).", 0},
        {"a length near 4 GiB", true, tls_test::frame(tls_test::kServerSync, 2, {}, 0xFFFFFFF0u),
         TLS_TCP_CLIENT_FAILURE_FRAME_TOO_LONG, "Frame too long (length=4294967280, limit=1048576).", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Peer peer(ca_path("server.crt"), ca_path("server.key"));
        bool peer_saw_end = false;
        peer.run([&](Session &s) {
            // The plain-text case answers the client's hello with bytes that are not TLS at all.
            if (c.tls && !s.handshake())
                return;
            s.write(c.bytes);
            if (c.tls) {
                bool goodbye = false;
                // Only the client can end this session, so peer_saw_end shows that the client
                // closed after the bad bytes.
                peer_saw_end = s.wait_end(&goodbye);
            }
        });
        Owner o;
        o.trust_test_ca();
        o.watch();
        // The failure text is checked in the client's printed output, so stdout is captured from
        // connect to disconnect.
        testing::internal::CaptureStdout();
        ASSERT_EQ(tls_tcp_client_connect(o.client, "127.0.0.1", peer.port()), AUD_SUCCESS);
        const bool ended = o.pump_until([&] { return o.disconnected(); });
        // The capture is ended before the ASSERT on ended; otherwise a failed ASSERT would return
        // with stdout still captured.
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ended);
        peer.join();
        EXPECT_EQ(tls_tcp_client_get_last_failure(o.client), c.failure);
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
        // Frames before the bad bytes are still delivered, for example the one-byte frame in the
        // garbage case.
        EXPECT_EQ(o.messages.size(), c.frames_before);
        if (c.tls) {
            EXPECT_TRUE(peer_saw_end) << "the client closed the connection";
        }
    }
}

TEST(TlsTcpClientTest, StalledPeersTimeOut)
{
    // Each script stalls at a different point. The handshake and frame timeouts are cut to 300 ms
    // so that TIMEOUT arrives long before the 20 s limit of pump_until.
    struct Case {
        const char *what;
        std::function<void(Session &)> script;
    } cases[] = {
        {"no handshake", [](Session &s) {
             asio::error_code ec;
             std::vector<uint8_t> buf(512);
             // The first read takes the client's hello. The second blocks until the client gives
             // up and drops the connection, so the peer never answers the handshake.
             s.socket().read_some(asio::buffer(buf), ec); // the client hello, then silence
             s.socket().read_some(asio::buffer(buf), ec);
         }},
        {"a frame cut short", [](Session &s) {
             if (!s.handshake())
                 return;
             // Of a frame with a 100-byte payload only the first 40 bytes are sent, so the client
             // holds a partial frame until frame_ms runs out.
             auto f = tls_test::server_frame(3, pattern(100, 2));
             f.resize(40);
             s.write(f);
             bool goodbye = false;
             (void)s.wait_end(&goodbye);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Peer peer(ca_path("server.crt"), ca_path("server.key"));
        peer.run(c.script);
        Owner o;
        o.trust_test_ca();
        // Starts from the defaults and shortens only the two timers these stalls hit.
        tls_tcp_client_timeouts_t t = tls_tcp_client_default_timeouts();
        t.handshake_ms = 300;
        t.frame_ms = 300;
        ASSERT_EQ(tls_tcp_client_set_timeouts(o.client, &t), AUD_SUCCESS);
        o.watch();
        ASSERT_EQ(tls_tcp_client_connect(o.client, "127.0.0.1", peer.port()), AUD_SUCCESS);
        ASSERT_TRUE(o.pump_until([&] { return o.disconnected(); }));
        EXPECT_EQ(tls_tcp_client_get_last_failure(o.client), TLS_TCP_CLIENT_FAILURE_TIMEOUT)
            << tls_tcp_client_get_last_failure_text(o.client);
        peer.join();
    }
}

TEST(TlsTcpClientTest, PeerGoingAwayWithoutGoodbye)
{
    Peer peer(ca_path("server.crt"), ca_path("server.key"));
    peer.run([&](Session &s) {
        if (!s.handshake())
            return;
        s.write(tls_test::server_frame(3, {7}));
        auto partial = tls_test::server_frame(3, {1, 2, 3});
        // Only 5 bytes of the second frame are sent before the TCP close, which comes without a
        // TLS close_notify. The client still reports PEER_CLOSED and delivers just the first
        // frame.
        partial.resize(5);
        s.write(partial);
        s.tcp_close(); // no close_notify
    });
    Owner o;
    o.trust_test_ca();
    o.watch();
    ASSERT_EQ(tls_tcp_client_connect(o.client, "127.0.0.1", peer.port()), AUD_SUCCESS);
    ASSERT_TRUE(o.pump_until([&] { return o.disconnected(); }));
    peer.join();
    EXPECT_EQ(o.messages.size(), 1u);
    EXPECT_EQ(tls_tcp_client_get_last_failure(o.client), TLS_TCP_CLIENT_FAILURE_PEER_CLOSED);
}

// The owner closes: it hears "disconnected" at once, the peer gets a TLS
// goodbye, frames still on their way are not delivered, and the client
// connects again.
TEST(TlsTcpClientTest, OwnerClosesAndConnectsAgain)
{
    Peer first(ca_path("server.crt"), ca_path("server.key"));
    // Atomics because these flags are written by the peer's thread and read by the test's thread
    // after join.
    std::atomic<bool> goodbye{false};
    std::atomic<bool> ended{false};
    first.run([&](Session &s) {
        if (!s.handshake())
            return;
        s.write(tls_test::server_frame(3, {1}));
        PeerFrame f;
        // The peer waits for the owner's frame, so the 20 frames that follow are sent only after
        // the first message has been handled.
        if (!s.read_frame(&f)) // the owner's "go on"
            return;
        for (int i = 0; i < 20; ++i)
            s.write(tls_test::server_frame(2, pattern(1000, static_cast<uint8_t>(i))));
        bool g = false;
        ended = s.wait_end(&g);
        goodbye = g;
    });
    Owner o;
    o.trust_test_ca();
    o.watch();
    ASSERT_EQ(tls_tcp_client_connect(o.client, "127.0.0.1", first.port()), AUD_SUCCESS);
    ASSERT_TRUE(o.pump_until([&] { return o.messages.size() == 1; }));
    ASSERT_EQ(tls_tcp_client_send(o.client, 6, nullptr, 0), AUD_SUCCESS);
    // Let frames of the old connection queue up, unprocessed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Spins without pumping until at least 5 events are waiting, with a 20 s bound, so the close
    // below happens while frames of the old connection are still queued.
    while (tls_tcp_client_pending_events(o.client) < 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    // close reports DISCONNECTED inside the call itself: the last event is checked without pumping
    // the loop.
    ASSERT_EQ(tls_tcp_client_close(o.client), AUD_SUCCESS);
    EXPECT_EQ(o.events.back(), TLS_TCP_CLIENT_DISCONNECTED);
    EXPECT_EQ(tls_tcp_client_get_state(o.client), TLS_TCP_CLIENT_STATE_READY);
    // An owner's close leaves the failure at NONE, unlike the peer closes above, which give
    // PEER_CLOSED.
    EXPECT_EQ(tls_tcp_client_get_last_failure(o.client), TLS_TCP_CLIENT_FAILURE_NONE);
    first.join();
    EXPECT_TRUE(ended);
    // goodbye is what the peer's wait_end reports about how the connection ended; here it has to
    // be true.
    EXPECT_TRUE(goodbye) << "the client said goodbye at the TLS level";

    Peer second(ca_path("server.crt"), ca_path("server.key"));
    second.run([&](Session &s) {
        if (!s.handshake())
            return;
        s.write(tls_test::server_frame(9, {2}));
        bool g = false;
        (void)s.wait_end(&g);
    });
    // Only the events after this point belong to the second connection.
    const size_t events_before = o.events.size();
    ASSERT_EQ(tls_tcp_client_connect(o.client, "127.0.0.1", second.port()), AUD_SUCCESS);
    ASSERT_TRUE(o.pump_until([&] { return !o.messages.empty() && o.messages.back().type == 9; }));
    // Nothing of the first connection came after its close.
    ASSERT_EQ(o.messages.size(), 2u);
    EXPECT_EQ(std::vector<int>(o.events.begin() + static_cast<long>(events_before), o.events.end()),
              (std::vector<int>{TLS_TCP_CLIENT_CONNECTING, TLS_TCP_CLIENT_CONNECTED}));
    tls_tcp_client_close(o.client);
    second.join();
}

// The first connection failed by itself, but its "disconnected" still waits
// when the owner closes and connects again: it must not end the new one.
TEST(TlsTcpClientTest, AStaleDisconnectDoesNotEndTheNextConnection)
{
    Peer first(ca_path("server.crt"), ca_path("server.key"));
    // The first peer drops the TCP connection as soon as it reads the client's frame, so the
    // connection fails while nobody is watching.
    first.run([&](Session &s) {
        if (!s.handshake())
            return;
        s.write(tls_test::server_frame(3, {1}));
        PeerFrame f;
        if (s.read_frame(&f))
            s.tcp_close();
    });
    Owner o;
    o.trust_test_ca();
    o.watch();
    ASSERT_EQ(tls_tcp_client_connect(o.client, "127.0.0.1", first.port()), AUD_SUCCESS);
    ASSERT_TRUE(o.pump_until([&] { return o.messages.size() == 1; }));
    // Unwatched, so the failure's disconnect stays queued instead of being delivered.
    ASSERT_EQ(tls_tcp_client_unwatch(o.client), AUD_SUCCESS);
    ASSERT_EQ(tls_tcp_client_send(o.client, 6, nullptr, 0), AUD_SUCCESS);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (tls_tcp_client_pending_events(o.client) < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    // Exactly one event is waiting, the disconnect, because the earlier events were delivered
    // while the client was watched.
    ASSERT_EQ(tls_tcp_client_pending_events(o.client), 1u);
    first.join();

    // Closed with the stale disconnect still queued.
    ASSERT_EQ(tls_tcp_client_close(o.client), AUD_SUCCESS);
    Peer second(ca_path("server.crt"), ca_path("server.key"));
    second.run([&](Session &s) {
        if (!s.handshake())
            return;
        s.write(tls_test::server_frame(9, {2}));
        bool g = false;
        (void)s.wait_end(&g);
    });
    const size_t events_before = o.events.size();
    ASSERT_EQ(tls_tcp_client_connect(o.client, "127.0.0.1", second.port()), AUD_SUCCESS);
    // Watching begins only after the new connect, so if the old event were kept, the loop would
    // hand it over during the new connection.
    o.watch();
    // Stops either at the second message or at a disconnect that comes after the new connect. A
    // stale disconnect that ended the new connection then fails at the checks below instead of
    // waiting out the 20 s.
    ASSERT_TRUE(o.pump_until([&] { return o.messages.size() == 2 || (o.events.size() > events_before && o.disconnected()); }));
    EXPECT_EQ(std::vector<int>(o.events.begin() + static_cast<long>(events_before), o.events.end()),
              (std::vector<int>{TLS_TCP_CLIENT_CONNECTING, TLS_TCP_CLIENT_CONNECTED}));
    EXPECT_TRUE(o.connected());
    tls_tcp_client_close(o.client);
    second.join();
}

TEST(TlsTcpClientTest, EventsWaitingForABusyOwnerComeInOneProcessInOrder)
{
    const int count = 50;
    Peer peer(ca_path("server.crt"), ca_path("server.key"));
    peer.run([&](Session &s) {
        if (!s.handshake())
            return;
        for (int i = 0; i < count; ++i)
            s.write(tls_test::server_frame(static_cast<uint32_t>(100 + i), pattern(static_cast<size_t>(i), 0)));
        bool g = false;
        (void)s.wait_end(&g);
    });
    Owner o;
    o.trust_test_ca();
    ASSERT_EQ(tls_tcp_client_connect(o.client, "127.0.0.1", peer.port()), AUD_SUCCESS);
    // Not watched: the owner is busy while connecting, connected and every
    // frame queue up (connecting + connected + 50 messages).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // count + 2 = 52 waiting events: CONNECTING, CONNECTED and the 50 frames.
    while (tls_tcp_client_pending_events(o.client) < count + 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(tls_tcp_client_pending_events(o.client), size_t{count + 2});
    // A single process call delivers all 52, state events included, in the order they were queued.
    ASSERT_EQ(tls_tcp_client_process(o.client), AUD_SUCCESS);
    EXPECT_EQ(o.events, (std::vector<int>{TLS_TCP_CLIENT_CONNECTING, TLS_TCP_CLIENT_CONNECTED}));
    ASSERT_EQ(o.messages.size(), size_t{count});
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(o.messages[static_cast<size_t>(i)].type, static_cast<uint32_t>(100 + i));
        EXPECT_EQ(o.messages[static_cast<size_t>(i)].payload, pattern(static_cast<size_t>(i), 0));
    }
    tls_tcp_client_close(o.client);
    peer.join();
}

// A server that sends faster than the owner takes: reading waits, nothing
// is lost.
TEST(TlsTcpClientTest, ASlowOwnerLosesNothing)
{
    const int big_frames = 7; // 7 MiB, beyond the receive queue's limit
    Peer peer(ca_path("server.crt"), ca_path("server.key"));
    peer.run([&](Session &s) {
        if (!s.handshake())
            return;
        for (int i = 0; i < big_frames; ++i)
            if (!s.write(tls_test::server_frame(2, pattern(DDM_FRAME_MAX_LENGTH, static_cast<uint8_t>(i)))))
                return;
        s.write(tls_test::server_frame(3, {42}));
        bool g = false;
        (void)s.wait_end(&g);
    });
    Owner o;
    o.trust_test_ca();
    ASSERT_EQ(tls_tcp_client_connect(o.client, "127.0.0.1", peer.port()), AUD_SUCCESS);
    // Wait until the queue has passed its limit, then take events one
    // wake-up at a time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // 2 + 5 is the two state events plus five big frames. Watching starts only once that many are
    // waiting.
    while (tls_tcp_client_pending_events(o.client) < 2 + 5 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    o.watch();
    // 60 s rather than the default 20, for about 7 MiB passing through TLS.
    ASSERT_TRUE(o.pump_until([&] { return o.messages.size() == big_frames + 1; }, 60));
    for (int i = 0; i < big_frames; ++i)
        EXPECT_EQ(o.messages[static_cast<size_t>(i)].payload, pattern(DDM_FRAME_MAX_LENGTH, static_cast<uint8_t>(i)))
            << "frame " << i;
    // The small frame sent last arrives last and intact after all the large ones.
    EXPECT_EQ(o.messages.back().payload, std::vector<uint8_t>{42});
    EXPECT_TRUE(o.connected());
    tls_tcp_client_close(o.client);
    peer.join();
}

TEST(TlsTcpClientTest, CallsInTheWrongStateOrWithBadArguments)
{
    Owner o;
    EXPECT_EQ(tls_tcp_client_get_state(o.client), TLS_TCP_CLIENT_STATE_CREATED);
    // Before any CA is set the client has no TLS context, and connect refuses.
    EXPECT_EQ(tls_tcp_client_connect(o.client, "127.0.0.1", 1), AUD_ERR_INVALIDSTATE) << "no TLS context yet";
    testing::internal::CaptureStdout();
    // Malformed PEM fails with FAULT, prints its reason, and leaves the state at CREATED; the
    // valid CA below then moves it to READY.
    EXPECT_EQ(tls_tcp_client_set_ca_certificate(o.client, "-----BEGIN CERTIFICATE-----\nnot base64\n"), AUD_ERR_FAULT);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Failed to initialise tls_tcp_client: "), std::string::npos);
    EXPECT_EQ(tls_tcp_client_get_state(o.client), TLS_TCP_CLIENT_STATE_CREATED);
    o.trust_test_ca();
    EXPECT_EQ(tls_tcp_client_get_state(o.client), TLS_TCP_CLIENT_STATE_READY);
    EXPECT_EQ(tls_tcp_client_send(o.client, 6, nullptr, 0), AUD_ERR_NOTCONN);
    EXPECT_EQ(tls_tcp_client_connect(o.client, "", 1), AUD_ERR_INVALIDPARAMETER);
    tls_tcp_client_timeouts_t t = tls_tcp_client_default_timeouts();
    t.write_ms = 0;
    // A write timeout of 0 is rejected.
    EXPECT_EQ(tls_tcp_client_set_timeouts(o.client, &t), AUD_ERR_INVALIDPARAMETER);

    // Nothing listens on this port: refused at once.
    asio::io_context io;
    // Binding port 0 gets a free port from the system. Closing the acceptor then leaves that port
    // with nothing listening, so the connect is refused.
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const uint16_t closed_port = probe.local_endpoint().port();
    probe.close();
    o.watch();
    ASSERT_EQ(tls_tcp_client_connect(o.client, "127.0.0.1", closed_port), AUD_SUCCESS);
    // While connecting, a second connect and a new CA are both refused with INVALIDSTATE, and send
    // counts as not connected.
    EXPECT_EQ(tls_tcp_client_connect(o.client, "127.0.0.1", closed_port), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(tls_tcp_client_set_ca_certificate(o.client, ""), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(tls_tcp_client_send(o.client, 6, nullptr, 0), AUD_ERR_NOTCONN) << "connecting is not connected";
    ASSERT_TRUE(o.pump_until([&] { return o.disconnected(); }));
    // A refused TCP connect gives CONNECT, with text that starts "Connect failed: ".
    EXPECT_EQ(tls_tcp_client_get_last_failure(o.client), TLS_TCP_CLIENT_FAILURE_CONNECT);
    EXPECT_EQ(std::string(tls_tcp_client_get_last_failure_text(o.client)).rfind("Connect failed: ", 0), 0u);
}

TEST(TlsTcpClientTest, SendingMoreThanTheCapIsRefused)
{
    Peer peer(ca_path("server.crt"), ca_path("server.key"));
    peer.run([&](Session &s) {
        if (!s.handshake())
            return;
        bool g = false;
        (void)s.wait_end(&g);
    });
    Owner o;
    o.trust_test_ca();
    o.watch();
    ASSERT_EQ(tls_tcp_client_connect(o.client, "127.0.0.1", peer.port()), AUD_SUCCESS);
    ASSERT_TRUE(o.pump_until([&] { return o.connected(); }));
    std::vector<uint8_t> big(DDM_FRAME_MAX_LENGTH + 1);
    // A payload one byte over the cap is refused with MSGSIZE, and the connection stays up.
    EXPECT_EQ(tls_tcp_client_send(o.client, 2, big.data(), big.size()), AUD_ERR_MSGSIZE);
    EXPECT_TRUE(o.connected());
    tls_tcp_client_close(o.client);
    peer.join();
}

// The owner may delete the client from its own callback, and while a
// connection is up.
TEST(TlsTcpClientTest, DeletedFromItsCallbackOrWhileConnected)
{
    for (bool in_callback : {true, false}) {
        SCOPED_TRACE(in_callback ? "in the callback" : "while connected");
        Peer peer(ca_path("server.crt"), ca_path("server.key"));
        peer.run([&](Session &s) {
            if (!s.handshake())
                return;
            s.write(tls_test::server_frame(3, {1}));
            s.write(tls_test::server_frame(3, {2}));
            bool g = false;
            (void)s.wait_end(&g);
        });
        // A unique_ptr lets the owner, and with it the client, be destroyed before the peer is
        // joined.
        auto o = std::make_unique<Owner>();
        o->trust_test_ca();
        o->watch();
        bool gone = false;
        if (in_callback)
            o->on_state_hook = [&](tls_tcp_client_t *c, int event) {
                if (event == TLS_TCP_CLIENT_CONNECTED) {
                    tls_tcp_client_delete(c);
                    o->client = nullptr;
                    gone = true;
                }
            };
        ASSERT_EQ(tls_tcp_client_connect(o->client, "127.0.0.1", peer.port()), AUD_SUCCESS);
        // gone ends the callback run, and two messages end the other run.
        ASSERT_TRUE(o->pump_until([&] { return gone || o->messages.size() == 2; }));
        if (in_callback) {
            // The two frames the peer wrote must not reach the owner once the client is deleted
            // from the callback.
            EXPECT_TRUE(o->messages.empty()) << "nothing after the delete";
        }
        // In the run without the callback, this deletes a client whose connection is still up. The
        // peer's wait_end then returns, so join can finish.
        o.reset();
        peer.join();
    }
}

} // namespace
