// What the remote makes of paths, headers, networks, tokens and OSC
// datagrams, before anything reaches the engine.
#include "remote/remote_api.h"
#include "remote/remote_osc_message.h"
#include "remote/remote_token.h"
#include "remote_test_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <lo/lo_lowlevel.h>

#include <functional>
#include <set>

namespace {

using namespace remote;

TEST(RemoteApi, TargetsAndTheirRoutes)
{
    // One case per target: the path given to parse_target, the route it must yield, and for Rack
    // and Preamp routes the unescaped rack name and preamp number expected.
    struct Row {
        const char *target;
        Route route;
        const char *rack;
        // The preamp number counts from 1 and is 0 when the number part is refused, although the
        // route stays Preamp: 65 is above the top of 64, 007 has leading zeros and -1 is negative.
        int preamp;
    } rows[] = {
        {"/", Route::Page, "", 0},
        {"/app.js?v=2", Route::Page, "", 0},
        {"/app.jsx", Route::Unknown, "", 0},
        {"/api/racks", Route::Racks, "", 0},
        {"/api/racks/", Route::BadName, "", 0},
        {"/api/racks/Stage%20Left", Route::Rack, "Stage Left", 0},
        // A slash inside a name is escaped; it does not split the path.
        {"/api/racks/A%2FB/preamps/3", Route::Preamp, "A/B", 3},
        {"/api/racks/Stage%20Left/preamps/64", Route::Preamp, "Stage Left", 64},
        {"/api/racks/Stage%20Left/preamps/65", Route::Preamp, "Stage Left", 0},
        {"/api/racks/Stage%20Left/preamps/007", Route::Preamp, "Stage Left", 0},
        {"/api/racks/Stage%20Left/preamps/-1", Route::Preamp, "Stage Left", 0},
        {"/api/racks/Stage%20Left/preamps", Route::Unknown, "", 0},
        {"/api/racks/Stage%20Left/preamps/3/x", Route::Unknown, "", 0},
        {"/api/racks/Bad%zzName", Route::BadName, "", 0},
        {"/api/racks/Nul%00", Route::BadName, "", 0},
        {"/api/racks/End%4", Route::BadName, "", 0},
        {"/api/events", Route::Events, "", 0},
        {"/api/events/", Route::Unknown, "", 0},
        {"api/racks", Route::Unknown, "", 0},
    };
    // Each target is parsed on its own, so one wrong row cannot spoil the others; SCOPED_TRACE
    // names the target in any failure.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.target);
        const Target t = parse_target(row.target);
        // The enums are compared as ints, so a failure prints their numbers.
        EXPECT_EQ(int(t.route), int(row.route));
        // rack and preamp are checked only where the route carries them; other routes may leave
        // anything in those fields.
        if (row.route == Route::Rack || row.route == Route::Preamp) {
            EXPECT_EQ(t.rack, row.rack);
            EXPECT_EQ(t.preamp, row.preamp);
        }
    }
}

TEST(RemoteApi, TokensInHeadersAndSubprotocols)
{
    // The scheme word matches in either case, and spaces around the token are trimmed: "bearer
    // abc " gives "abc".
    EXPECT_EQ(bearer_token("Bearer abc").value_or("-"), "abc");
    EXPECT_EQ(bearer_token("bearer  abc ").value_or("-"), "abc");
    // No token comes from another scheme, from an empty token, or from "Bearer" with no space
    // before the token.
    EXPECT_FALSE(bearer_token("Basic abc"));
    EXPECT_FALSE(bearer_token("Bearer "));
    EXPECT_FALSE(bearer_token("Bearerabc"));
    // The header is a comma-separated list: "ostrand.v1" sets the flag, and a "bearer." entry
    // carries the token after its dot.
    const Subprotocols both = parse_subprotocols("ostrand.v1, bearer.abc-_9");
    EXPECT_TRUE(both.ostrand_v1);
    EXPECT_EQ(both.token.value_or("-"), "abc-_9");
    // "bearer." with nothing after it yields no token at all, rather than an empty one.
    const Subprotocols none = parse_subprotocols("chat, bearer.");
    EXPECT_FALSE(none.ostrand_v1);
    EXPECT_FALSE(none.token);

    const std::string token = new_token();
    // Every new token is 43 characters from the URL-safe base64 alphabet.
    EXPECT_EQ(token.size(), 43u);
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // Two calls never give the same token.
    EXPECT_NE(new_token(), token);
    EXPECT_TRUE(token_matches(token, token));
    // Only the full token matches: one character short or one extra both fail.
    EXPECT_FALSE(token_matches(token.substr(0, 42), token));
    EXPECT_FALSE(token_matches(token + "x", token));
    // An empty token never matches, not even an empty stored one.
    EXPECT_FALSE(token_matches("", ""));
}

TEST(RemoteApi, NetworksAndListenAddresses)
{
    // Each case gives a network in CIDR form or a bare address, an address to test, and whether it
    // lies inside.
    struct Row {
        const char *network;
        const char *address;
        bool inside;
    } rows[] = {
        {"127.0.0.0/8", "127.255.0.1", true},   {"127.0.0.0/8", "128.0.0.1", false},
        {"10.1.2.0/23", "10.1.3.9", true},      {"10.1.2.0/23", "10.1.4.0", false},
        {"192.168.1.7", "192.168.1.7", true},   {"192.168.1.7", "192.168.1.8", false},
        {"0.0.0.0/0", "8.8.8.8", true},         {"::1", "::1", true},
        {"fd00::/8", "fd12::1", true},          {"fd00::/8", "fe80::1", false},
        {"127.0.0.1", "::ffff:127.0.0.1", true}, {"::1", "127.0.0.1", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.network) + " " + row.address);
        const auto n = parse_network(row.network);
        ASSERT_TRUE(n);
        // 16 bytes hold either family; an IPv4 address fills only the first 4.
        uint8_t bytes[16];
        // The address is read as IPv4 first and as IPv6 only if that fails.
        const bool v4 = inet_pton(AF_INET, row.address, bytes) == 1;
        if (!v4) {
            ASSERT_EQ(inet_pton(AF_INET6, row.address, bytes), 1);
        }
        EXPECT_EQ(network_contains(*n, bytes, v4 ? 4 : 16), row.inside);
    }
    // Refused: a prefix longer than the family allows, a slash with no prefix, a host name,
    // trailing text after the prefix, and an empty string.
    for (const char *bad : {"127.0.0.0/33", "::/129", "127.0.0.1/", "host/8", "127.0.0.1/8x", ""})
        EXPECT_FALSE(parse_network(bad)) << bad;

    EXPECT_EQ(parse_listen("0.0.0.0:8480")->port, 8480);
    EXPECT_EQ(parse_listen("localhost:1")->host, "127.0.0.1");
    EXPECT_EQ(parse_listen("[::1]:80")->host, "::1");
    // Refused: no host, an IPv6 address without brackets, port 65536 or an empty port, any other
    // host name, and trailing text after the port.
    for (const char *bad : {"8480", ":8480", "::1:80", "127.0.0.1:65536", "127.0.0.1:", "example.org:80", "1.2.3.4:8x"})
        EXPECT_FALSE(parse_listen(bad)) << bad;
}

TEST(RemoteApi, OscMessagesByAddressAndTypeTags)
{
    // This builds a message with "sii" type tags: the rack "Rack", a preamp and an on/off value.
    auto sii = [](const char *path, int preamp, int on) {
        return remote_test::osc_message(path, [=](lo_message m) {
            lo_message_add_string(m, "Rack");
            lo_message_add_int32(m, preamp);
            lo_message_add_int32(m, on);
        });
    };
    const auto gain = remote_test::osc_message("/ostrand/gain", [](lo_message m) {
        lo_message_add_string(m, "Stage Left");
        lo_message_add_int32(m, 3);
        lo_message_add_float(m, 20.5f);
    });
    // The third argument says whether +48 V may be switched on; an empty refusal means the command
    // was accepted.
    OscCommand c = decode_osc(gain.data(), gain.size(), false);
    EXPECT_EQ(c.refusal, "");
    EXPECT_EQ(c.change.rack, "Stage Left");
    // The preamp is sent from 1 and stored from 0: 3 becomes 2.
    EXPECT_EQ(c.change.preamp, 2);
    // The gain code is 0x8000 plus 256 per dB: 20.5 × 256 = 0x1480, giving 0x9480.
    EXPECT_EQ(c.change.gain.value_or(0), 0x9480);

    const auto pad = sii("/ostrand/pad", 1, 1), phantom_on = sii("/ostrand/phantom", 1, 1),
               phantom_off = sii("/ostrand/phantom", 1, 0);
    EXPECT_TRUE(decode_osc(pad.data(), pad.size(), false).change.pad.value_or(false));
    // Turning phantom on is refused unless it is allowed, while turning it off is accepted without
    // that permission.
    EXPECT_NE(decode_osc(phantom_on.data(), phantom_on.size(), false).refusal, "");
    EXPECT_TRUE(decode_osc(phantom_on.data(), phantom_on.size(), true).change.phantom.value_or(false));
    EXPECT_EQ(decode_osc(phantom_off.data(), phantom_off.size(), false).refusal, "");

    // Every cut of a good message is refused, never read past.
    for (size_t n = 0; n < gain.size(); ++n)
        EXPECT_NE(decode_osc(gain.data(), n, false).refusal, "") << n << " bytes";
    // All these are decoded with phantom allowed, so each refusal has some other cause: a float
    // where an int is wanted, a missing rack, a flag other than 0 or 1, preamp 65, an extra
    // address part, or a wrong case.
    struct Row {
        const char *what;
        std::vector<uint8_t> bytes;
    } rows[] = {
        {"pad with 1.0", remote_test::osc_message("/ostrand/pad", [](lo_message m) {
             lo_message_add_string(m, "Rack");
             lo_message_add_int32(m, 1);
             lo_message_add_float(m, 1.0f);
         })},
        {"gain without a rack", remote_test::osc_message("/ostrand/gain", [](lo_message m) {
             lo_message_add_int32(m, 1);
             lo_message_add_float(m, 1.0f);
         })},
        {"phantom with -1", sii("/ostrand/phantom", 1, -1)},
        {"preamp 65", sii("/ostrand/pad", 65, 1)},
        {"a longer address", sii("/ostrand/pad/x", 1, 1)},
        {"upper case", sii("/OSTRAND/pad", 1, 1)},
    };
    for (const Row &row : rows)
        EXPECT_NE(decode_osc(row.bytes.data(), row.bytes.size(), true).refusal, "") << row.what;
}

}  // namespace
