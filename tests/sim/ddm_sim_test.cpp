// The simulated Domain Manager against the tests' own small clients on
// loopback: HTTPS identify and log-in (form fields decoded, every answer the
// log-in can get), the certificates it presents, the control service's
// frames (domain list after the token, keepalives answered, refusals),
// lookups and tunnelled ARCP and ConMon reaching the racks of a domain, and
// each fault switch.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <set>

#include "tests/sim/arcp_test_support.h"
#include "tests/sim/ddm_test_net.h"

using namespace ddm_test;
using namespace std::chrono_literals;
using osim::ddm::Certificate;
using osim::ddm::DomainListFault;
using osim::ddm::Faults;
using osim::ddm::Options;

namespace {

// Waits (bounded) until cond holds.
template <typename F> bool eventually(F cond, std::chrono::milliseconds limit = 10s)
{
    // cond is checked before the clock, once every 5 ms, so a condition already true returns at
    // once. This is used for manager counters and session counts that can still lag when the
    // client's own read returns.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Rack configs are read on the loop. The 8-byte address is derived from the rack's device_id by
// RackDirectory::domain_address, the same address the lookups hand back.
Bytes device_address(Net &net, const std::string &rack)
{
    Bytes address(8, 0);
    net.on_loop([&] {
        osim::ddm::RackDirectory::domain_address(osim_rack_config(net.network().rack(rack))->device_id,
                                                 address.data());
    });
    return address;
}

struct IdentifyCase {
    const char *what;
    int api;
    std::vector<std::string> versions;
    bool answer_404;
    int status;
    const char *body;
};

// One case per identify setup: the log-in API, an explicit version list, or the 404 default
// identity.
class Identify : public ::testing::TestWithParam<IdentifyCase> {};

TEST_P(Identify, AnswersTheVersionsItWasGiven)
{
    const IdentifyCase &c = GetParam();
    Options o = test_options();
    o.login_api = c.api;
    o.identify_versions = c.versions;
    o.identify_404 = c.answer_404;
    // Each case gets its own Net, so identifies counts only this one request.
    Net net(o);
    ASSERT_TRUE(net.ok());
    const HttpAnswer a = https(net.ddm().https_port(), net.ca(), "GET", "/dapi");
    ASSERT_EQ(a.error, "");
    EXPECT_EQ(a.status, c.status);
    if (c.body) {
        EXPECT_EQ(a.body, c.body);
    }
    EXPECT_EQ(net.ddm().stats().identifies, 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, Identify,
                         ::testing::Values(IdentifyCase{"api 1", 1, {}, false, 200, "[\"v1\"]"},
                                           IdentifyCase{"api 2", 2, {}, false, 200, "[\"v2\"]"},
                                           IdentifyCase{"both", 2, {"v2", "v1"}, false, 200, "[\"v2\",\"v1\"]"},
                                           IdentifyCase{"default identity: 404", 1, {}, true, 404, nullptr}),
                         [](const auto &info) {
                             // Parameter names become test names and may hold only letters, digits
                             // and '_'. For example, "default identity: 404" becomes
                             // "default_identity__404".
                             std::string n = info.param.what;
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

class LoginApi : public ::testing::TestWithParam<int> {};

// Form characters survive: the fields are decoded, not split on the raw
// text; a client that does not encode them fails to log in.
TEST_P(LoginApi, FormFieldsAreDecoded)
{
    const int api = GetParam();
    // Each account holds characters that are special in a form (&, =, +, %, space) or are not
    // ASCII, and each gets a manager set up with just that account.
    const std::vector<std::pair<std::string, std::string>> accounts = {
        {"engineer", "a&b=c"},   {"stage hand", "p+q r"}, {"engineer", "100%"},
        {"engineer", "%41%42"},  {"engineer", "x=y&password=z"}, {"técnico", "contraseña+&="},
    };
    for (const auto &[user, password] : accounts) {
        SCOPED_TRACE(user + " / " + password);
        Options o = test_options();
        o.login_api = api;
        o.user = user;
        o.password = password;
        Net net(o);
        ASSERT_TRUE(net.ok());
        HttpAnswer a;
        const std::string token = login(net, user, password, &a);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(token.size(), 32u) << a.body;
        if (api == 1)
            EXPECT_EQ(json_string(a.body, "service"), "127.0.0.1:" + std::to_string(net.ddm().control_port()));
        else
            EXPECT_EQ(json_number(a.body, "servicePort"), net.ddm().control_port());
        EXPECT_EQ(net.ddm().stats().last_user, user);
        // The same password sent without encoding is another password.
        const std::string raw = "username=" + form_encode(user) + "&password=" + password;
        const HttpAnswer unencoded = https(net.ddm().https_port(), net.ca(), "POST",
                                           api == 1 ? "/api/login" : "/dapi/v2/login", raw);
        if (password.find_first_of("&+%") != std::string::npos) {
            EXPECT_EQ(unencoded.status, 401) << raw;
        }
    }
}

TEST_P(LoginApi, WrongPasswordsAndBadFormsAreUnauthorised)
{
    const int api = GetParam();
    Options o = test_options();
    o.login_api = api;
    Net net(o);
    ASSERT_TRUE(net.ok());
    const char *path = api == 1 ? "/api/login" : "/dapi/v2/login";
    const char *other = api == 1 ? "/dapi/v2/login" : "/api/login";
    // The two APIs word the same refusal differently.
    const std::string expected_error = api == 1 ? "401" : "unauthorised";
    // Seven bodies: a wrong password, a user differing only in case, no password, no user, a bad
    // %zz escape, a dangling %, and an empty form.
    for (const std::string body : {"username=engineer&password=wrong", "username=Engineer&password=s3cret",
                                   "username=engineer", "password=s3cret", "username=engineer&password=s3cre%zz",
                                   "username=engineer&password=s3cret%", ""}) {
        SCOPED_TRACE(body);
        const HttpAnswer a = https(net.ddm().https_port(), net.ca(), "POST", path, body);
        EXPECT_EQ(a.status, 401);
        EXPECT_EQ(json_string(a.body, "error"), expected_error);
        EXPECT_EQ(json_string(a.body, "authToken"), "");
    }
    // The other API's log-in path answers 404. It is not counted as a failed log-in, so the count
    // stays at the seven refused bodies.
    EXPECT_EQ(https(net.ddm().https_port(), net.ca(), "POST", other, "username=engineer&password=s3cret").status,
              404);
    EXPECT_EQ(net.ddm().stats().failed_logins, 7u);
}

INSTANTIATE_TEST_SUITE_P(Api, LoginApi, ::testing::Values(1, 2));

// The services present the leaf and, by default, the CA behind it: the
// server's identity is the leaf's key, never the CA's.
TEST(DdmCertificates, ChainAndIdentity)
{
    for (const bool chain : {true, false}) {
        SCOPED_TRACE(chain ? "with chain" : "leaf only");
        Options o = test_options();
        o.send_chain = chain;
        Net net(o);
        ASSERT_TRUE(net.ok());
        // Both services present the same leaf. The pin comparison checks the key, so a chain that
        // sent the CA as the peer would fail it.
        for (const uint16_t port : {net.ddm().https_port(), net.ddm().control_port()}) {
            TlsClient c;
            std::string why;
            ASSERT_TRUE(c.connect(port, net.ca(), &why)) << why;
            EXPECT_EQ(c.chain_length(), chain ? 2 : 1);
            EXPECT_EQ(pin_of(c.peer()), pin_of_file(net.cert("server.crt")));
        }
    }
    // The leaf's and the CA's pins must differ, or the identity check above would pass for the
    // wrong certificate.
    EXPECT_NE(pin_of_file(std::string(KOU_DDM_TEST_CA_DIR) + "/server.crt"),
              pin_of_file(std::string(KOU_DDM_TEST_CA_DIR) + "/ca.crt"));
}

// Another key under the same CA (a pin mismatch) and a CA nobody trusts.
TEST(DdmCertificates, OtherKeyAndUntrustedCertificate)
{
    Net net;
    ASSERT_TRUE(net.ok());
    const uint16_t https_port = net.ddm().https_port(), control_port = net.ddm().control_port();
    // The first certificate goes to the HTTPS service and the second to the control service. The
    // ports stay put, so clients reconnect to the same numbers.
    ASSERT_EQ(net.ddm().set_certificates(Certificate::ROGUE, Certificate::OTHER), AUD_SUCCESS);
    EXPECT_EQ(net.ddm().https_port(), https_port);
    EXPECT_EQ(net.ddm().control_port(), control_port);
    TlsClient c;
    std::string why;
    EXPECT_FALSE(c.connect(https_port, net.ca(), &why));
    // ROGUE fails the TLS handshake against the test CA. OTHER passes it, but its pin differs from
    // server.crt's.
    EXPECT_NE(why.find("handshake"), std::string::npos) << why;
    ASSERT_TRUE(c.connect(control_port, net.ca(), &why)) << why;
    EXPECT_EQ(pin_of(c.peer()), pin_of_file(net.cert("other.crt")));
    EXPECT_NE(pin_of(c.peer()), pin_of_file(net.cert("server.crt")));
    ASSERT_EQ(net.ddm().set_certificates(Certificate::SERVER, Certificate::ROGUE), AUD_SUCCESS);
    EXPECT_TRUE(c.connect(https_port, net.ca(), &why)) << why;
    EXPECT_FALSE(c.connect(control_port, net.ca(), &why));
}

TEST(DdmControl, DomainListAfterTheTokenAndKeepalivesAnswered)
{
    Net net;
    ASSERT_TRUE(net.ok());
    Session s;
    ASSERT_TRUE(s.open(net));
    DomainList list;
    ASSERT_TRUE(parse_domain_list(s.list_payload, &list));
    EXPECT_FALSE(list.partial);
    ASSERT_EQ(list.items.size(), 2u);
    // The two default domains, in id order.
    const ListedDomain &main = list.items[0], &studio = list.items[1];
    EXPECT_EQ(main.name, "Main Stage");
    EXPECT_EQ(main.id, 1);
    EXPECT_EQ(main.role, 3);
    EXPECT_EQ(Bytes(main.uuid, main.uuid + 16), uuid_of(1));
    EXPECT_EQ(main.item_flags, 0x063F);
    EXPECT_EQ(main.flags_word, 1);
    EXPECT_EQ(main.description, "Front of house and monitor racks");
    EXPECT_EQ(studio.name, "Studio B");
    EXPECT_EQ(studio.id, 2);
    EXPECT_EQ(studio.role, 1);
    EXPECT_EQ(studio.item_flags, 0x07DF);
    EXPECT_EQ(studio.a, 0x0fffffffu);
    EXPECT_EQ(studio.b, 0x00000007u);
    // Offsets count from the message's start and point past part 1.
    const size_t message_at = (be16(s.list_payload, 0) + 3u) & ~3u;
    EXPECT_GE(be16(s.list_payload, message_at + 16 + 2), 16u);

    // Each empty keepalive (type 6) is answered with an empty type 6 frame under the server's sync
    // word.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(s.client.write(frame(6)));
        Frame f;
        ASSERT_TRUE(read_frame(s.client, &f));
        EXPECT_EQ(f.sync, SERVER_SYNC);
        EXPECT_EQ(f.type, 6u);
        EXPECT_EQ(f.length, 0u);
    }
    EXPECT_TRUE(eventually([&] { return net.ddm().stats().keepalives == 3 && net.ddm().sessions() == 1; }));
    const osim::ddm::Stats st = net.ddm().stats();
    EXPECT_EQ(st.hellos, 1u);
    EXPECT_EQ(st.tokens_accepted, 1u);
    EXPECT_EQ(st.domain_lists, 1u);
    // A new list reaches the session whole.
    std::vector<osim::ddm::Domain> domains = osim::ddm::default_domains();
    domains.pop_back();
    domains[0].name = "Renamed";
    net.ddm().set_domains(domains);
    Frame f;
    ASSERT_TRUE(read_frame(s.client, &f));
    ASSERT_EQ(f.type, 3u);
    ASSERT_TRUE(parse_domain_list(f.payload, &list));
    ASSERT_EQ(list.items.size(), 1u);
    EXPECT_EQ(list.items[0].name, "Renamed");
    // The client ends the session: the manager forgets it.
    s.client.close();
    EXPECT_TRUE(eventually([&] { return net.ddm().sessions() == 0; }));
}

struct RefusalCase {
    const char *what;
    std::function<Bytes(const std::string &token)> frames;
    bool bad_frame;
};

TEST(DdmControl, RefusedConnectionsAreClosed)
{
    // bad_frame marks framing errors (the wrong sync word, an oversized length), which are counted
    // in bad_frames. The other cases are refused without being counted there.
    const std::vector<RefusalCase> cases = {
        {"unknown token", [](const std::string &) { return frame(1, token_payload("0123456789abcdef")); }, false},
        {"empty token", [](const std::string &) { return frame(1); }, false},
        {"tunnel before the token", [](const std::string &) { return frame(2, Bytes(40, 0)); }, false},
        {"keepalive before the token", [](const std::string &) { return frame(6); }, false},
        {"the server's sync word", [](const std::string &t) { return frame(1, token_payload(t), SERVER_SYNC); }, true},
        {"a frame above 1 MiB",
         [](const std::string &) {
             // The two bytes set make the 32-bit word at offsets 8 to 11 read 0x00100001, which is
             // 1,048,577.
             Bytes b = frame(2);
             b[9] = 0x10;
             b[11] = 0x01; // 1 MiB + 1
             return b;
         },
         true},
    };
    Net net;
    ASSERT_TRUE(net.ok());
    uint32_t bad = 0;
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case logs in afresh and opens its own connection. It sends a type 5 frame of four
        // zero bytes first, then the case's frame.
        const std::string token = login(net, "engineer", "s3cret");
        ASSERT_FALSE(token.empty());
        TlsClient client;
        ASSERT_TRUE(client.connect(net.ddm().control_port(), net.ca()));
        ASSERT_TRUE(client.write(frame(5, Bytes(4, 0))));
        ASSERT_TRUE(client.write(c.frames(token)));
        EXPECT_TRUE(client.peer_closes());
        bad += c.bad_frame ? 1 : 0;
        // bad accumulates, so every case checks the running total.
        EXPECT_EQ(net.ddm().stats().bad_frames, bad);
    }
    EXPECT_EQ(net.ddm().sessions(), 0u);
    // A token that worked stops working when the manager forgets it.
    const std::string token = login(net, "engineer", "s3cret");
    // The token was issued just now, yet after forget_tokens the connection is closed like one
    // with an unknown token.
    net.ddm().forget_tokens();
    TlsClient client;
    ASSERT_TRUE(client.connect(net.ddm().control_port(), net.ca()));
    ASSERT_TRUE(client.write(frame(1, token_payload(token))));
    EXPECT_TRUE(client.peer_closes());
}

TEST(DdmTunnel, ArcpPingReachesTheRackAndItsReplyComesBack)
{
    Net net;
    ASSERT_TRUE(net.ok());
    Session s;
    ASSERT_TRUE(s.open(net));
    Bytes body, params;
    // Lookup id 0x01020001 in domain 1 by the lower-case name "stage left"; the record found is
    // "Stage Left", so the name matches regardless of case.
    lookup_request(0x01020001, 2, 1, "stage left", &body, &params);
    // The immediate answer only accepts the lookup. Its destination binding is the lookup id's
    // upper 16 bits, 0x0102.
    const Op started = s.ask(manager_address(), 0x2009, body, params);
    EXPECT_EQ(started.opcode, 0x2009);
    EXPECT_EQ(started.status, 0);
    EXPECT_EQ(started.destination_binding, 0x0102);
    Op result;
    // The result comes as a separate request from the manager (0x200B), sent from the all-0xff
    // address.
    ASSERT_TRUE(s.next_request(&result));
    ASSERT_EQ(result.opcode, 0x200B);
    EXPECT_EQ(result.cls, 2);
    EXPECT_EQ(result.destination_binding, 0x0102); // lookup id >> 16
    EXPECT_EQ(Bytes(result.source, result.source + 8), Bytes(8, 0xff));
    EXPECT_EQ(be32(result.chunk, 12), 0x01020001u);
    EXPECT_EQ(be16(result.chunk, 16), 2); // a record, not final
    // The record starts at params_at() and is as long as the 16-bit field at chunk offset 18.
    const Bytes rec(result.chunk.begin() + static_cast<std::ptrdiff_t>(result.params_at()),
                    result.chunk.begin() + static_cast<std::ptrdiff_t>(result.params_at() + be16(result.chunk, 18)));
    const Record r = parse_record(rec);
    EXPECT_EQ(r.name, "Stage Left");
    EXPECT_EQ(r.host, "stage-left.local");
    EXPECT_EQ(Bytes(r.address, r.address + 8), device_address(net, "Stage Left"));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.model_id)), "KRVLAST");
    ASSERT_EQ(r.services.size(), 2u);
    EXPECT_EQ(r.services[0].type, "_netaudio-arc._udp");
    EXPECT_EQ(r.services[0].flags, 1);
    EXPECT_EQ(txt_strings(r.services[0].txt), (std::vector<std::string>{"arcp_vers=2.8.1", "router_vers=4.2.0"}));
    EXPECT_EQ(r.services[1].type, "_netaudio-cmc._udp");
    // Answering the result with status 0 is what the manager counts in client_responses.
    ASSERT_TRUE(s.answer(result, 0));
    EXPECT_TRUE(eventually([&] { return net.ddm().stats().client_responses == 1; }));

    // The ping goes to the rack's domain address.
    const Bytes ping = arcp_test::Request(0x0000, 0x1234).done();
    Bytes dm;
    put16(dm, static_cast<uint16_t>(ping.size()));
    put16(dm, 20);
    put32(dm, 0);
    const Op reply = s.ask(r.address, 0x2004, dm, ping);
    EXPECT_EQ(reply.opcode, 0x2004);
    EXPECT_EQ(reply.status, 0);
    EXPECT_EQ(Bytes(reply.source, reply.source + 8), Bytes(r.address, r.address + 8));
    // The reply uses the same layout: length at 12, offset at 14.
    const uint16_t len = be16(reply.chunk, 12), at = be16(reply.chunk, 14);
    EXPECT_EQ(at, 20);
    const Bytes arcp(reply.chunk.begin() + at, reply.chunk.begin() + at + len);
    // The rack's reply keeps sequence 0x1234; it differs from the request only in its last word.
    EXPECT_EQ(arcp, arcp_test::from_hex("2801 000a 1234 0000 0001"));
    uint32_t pings = 0;
    // The rack's request counts are read on the loop.
    net.on_loop([&] { pings = net.network().arcp("Stage Left")->requests(0x0000); });
    EXPECT_EQ(pings, 1u);
    EXPECT_EQ(net.ddm().stats().arcp_forwarded, 1u);
}

// Requests the manager refuses, each with its status; the session goes on.
TEST(DdmTunnel, RefusedRequestsGetTheirStatus)
{
    Net net;
    ASSERT_TRUE(net.ok());
    Session s;
    ASSERT_TRUE(s.open(net));
    const Bytes left = device_address(net, "Stage Left"), riser = device_address(net, "Drum Riser");
    const Bytes keys = device_address(net, "Keys");
    const Bytes ping = arcp_test::Request(0x0000, 1).done();
    Bytes dm;
    put16(dm, static_cast<uint16_t>(ping.size()));
    put16(dm, 20);
    put32(dm, 0);
    // Domain 1 is announced first, so ARCP to racks outside it gets status 6 below.
    Bytes announce = uuid_of(1);
    ASSERT_EQ(s.ask(manager_address(), 0x2012, {}, announce).status, 0);
    struct Case {
        const char *what;
        Bytes destination;
        uint16_t opcode;
        Bytes body, params;
        uint16_t status;
    };
    Bytes lb, lp;
    lookup_request(0x01020002, 1, 1, "", &lb, &lp);
    Bytes unknown_uuid = uuid_of(9), ff(16, 0xff);
    Bytes ab, ap;
    lookup_request(0x01020003, 2, 9, "Stage Left", &ab, &ap);
    Bytes fb, fp;
    lookup_request(0x01020004, 2, 1, "Stage Left", &fb, &fp);
    // The params are cut to 20 bytes, so the name field ends early.
    fp.resize(20); // the name field cut short
    Bytes short_dm = dm;
    short_dm[2] = 0;
    // Offset 0x0030 (48) points past the end of the chunk.
    short_dm[3] = 0x30; // offset beyond the chunk
    Bytes gb, gp;
    lookup_request(0x01020005, 6, 1, "Stage Left", &gb, &gp);
    const std::vector<Case> cases = {
        {"an opcode it does not know", Bytes(manager_address(), manager_address() + 8), 0x2999, {}, {}, 2},
        {"a lookup with a filter", Bytes(manager_address(), manager_address() + 8), 0x2009, lb, lp, 2},
        {"a lookup by name and of all", Bytes(manager_address(), manager_address() + 8), 0x2009, gb, gp, 2},
        {"a lookup in a domain it does not know", Bytes(manager_address(), manager_address() + 8), 0x2009, ab, ap,
         3},
        {"a lookup whose name field is cut", Bytes(manager_address(), manager_address() + 8), 0x2009, fb, fp, 5},
        {"ARCP to an address nobody has", Bytes(8, 0x42), 0x2004, dm, ping, 4},
        {"ARCP to a rack of another domain", riser, 0x2004, dm, ping, 6},
        {"ARCP to a rack in no domain", keys, 0x2004, dm, ping, 6},
        {"ARCP whose offset leaves the chunk", left, 0x2004, short_dm, ping, 5},
        {"announcing a domain that is not the user's", Bytes(manager_address(), manager_address() + 8), 0x2012, {},
         unknown_uuid, 6},
        {"a subscription without its name", Bytes(manager_address(), manager_address() + 8), 0x2011, Bytes(12, 0),
         uuid_of(1), 5},
    };
    // Each refusal comes back under the request's own opcode. The same session serves every case,
    // so none of them closes it.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Op op = s.ask(c.destination.data(), c.opcode, c.body, c.params);
        EXPECT_EQ(op.opcode, c.opcode);
        EXPECT_EQ(op.status, c.status);
    }
    // A message that is no tunnel message is dropped; the next one is answered.
    ASSERT_TRUE(s.client.write(frame(2, Bytes{0, 12, 0, 1, 0x10, 0, 2, 0, 1, 2, 3, 4})));
    EXPECT_EQ(s.ask(manager_address(), 0x2012, {}, ff).status, 0);
    EXPECT_EQ(net.ddm().stats().tunnel_malformed, 1u);
    // Back in no announced domain, the rack of domain 2 is reachable.
    EXPECT_EQ(s.ask(riser.data(), 0x2004, dm, ping).status, 0);
}

TEST(DdmTunnel, LookupsFollowTheDomainsRacks)
{
    Net net;
    ASSERT_TRUE(net.ok());
    Session s;
    ASSERT_TRUE(s.open(net));
    Bytes body, params;
    // Mode 4 with no name lists the whole of domain 1. The lookup stays open and reports later
    // changes under the same id.
    lookup_request(0x01030007, 4, 1, "", &body, &params);
    ASSERT_EQ(s.ask(manager_address(), 0x2009, body, params).status, 0);
    // A record is parsed only when flag 2 is set; otherwise *record is left as it was.
    auto next_result = [&](uint32_t lookup, uint16_t *flags, Record *record) {
        Op op;
        if (!s.next_request(&op) || op.opcode != 0x200B)
            return false;
        EXPECT_EQ(be32(op.chunk, 12), lookup);
        *flags = be16(op.chunk, 16);
        if (*flags & 2)
            *record = parse_record(Bytes(op.chunk.begin() + static_cast<std::ptrdiff_t>(op.params_at()),
                                         op.chunk.begin() + static_cast<std::ptrdiff_t>(op.params_at() +
                                                                                         be16(op.chunk, 18))));
        return true;
    };
    std::set<std::string> names;
    // The order of the two results is not fixed, so names are gathered in a set.
    for (int i = 0; i < 2; ++i) {
        uint16_t flags = 0;
        Record r;
        ASSERT_TRUE(next_result(0x01030007, &flags, &r));
        EXPECT_EQ(flags, 2);
        names.insert(r.name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"Stage Left", "Stage Right"}));
    // A name outside the domain: not found, final.
    lookup_request(0x01030008, 2, 1, "Drum Riser", &body, &params);
    ASSERT_EQ(s.ask(manager_address(), 0x2009, body, params).status, 0);
    uint16_t flags = 0;
    Record r;
    ASSERT_TRUE(next_result(0x01030008, &flags, &r));
    // Flags 1 | 4 = 5 carry no record (bit 2 is clear); a name outside the domain is not found,
    // and this ends the lookup.
    EXPECT_EQ(flags, 1 | 4);
    // The riser joins the domain and Stage Right leaves the network.
    net.on_loop([&] {
        (void)net.directory().assign("Drum Riser", 1);
        (void)net.network().remove_rack("Stage Right");
        net.ddm().devices_changed();
    });
    std::map<std::string, bool> seen; // name -> gone
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(next_result(0x01030007, &flags, &r));
        EXPECT_EQ(flags, 2);
        seen[r.name] = r.flags & 1;
        // A rack that has gone reports bit 1 in its record's flags and no services.
        if (r.flags & 1) {
            EXPECT_TRUE(r.services.empty());
        }
    }
    EXPECT_EQ(seen, (std::map<std::string, bool>{{"Drum Riser", false}, {"Stage Right", true}}));
    // Cancelled: later changes send nothing for it; a cancel of an unknown id is fine too.
    Bytes cancel;
    // The body is the lookup id. Cancelling it a second time is a cancel of an unknown id, and
    // that still gets status 0.
    put32(cancel, 0x01030007);
    EXPECT_EQ(s.ask(manager_address(), 0x200A, cancel, {}).status, 0);
    EXPECT_EQ(s.ask(manager_address(), 0x200A, cancel, {}).status, 0);
    net.on_loop([&] {
        (void)net.directory().assign("Keys", 1);
        net.ddm().devices_changed();
    });
    // After the cancel, the Keys change sends nothing for 0x01030007, so the next result read
    // belongs to the new lookup.
    lookup_request(0x01030009, 2, 1, "Keys", &body, &params);
    ASSERT_EQ(s.ask(manager_address(), 0x2009, body, params).status, 0);
    ASSERT_TRUE(next_result(0x01030009, &flags, &r)); // the first result is the new lookup's
    EXPECT_EQ(r.name, "Keys");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.model_id)).substr(0, 4), "XMPL");
}

TEST(DdmTunnel, ConMonControlReachesTheRackAndItsStatusComesBack)
{
    Net net;
    ASSERT_TRUE(net.ok());
    Session s;
    ASSERT_TRUE(s.open(net));
    const Bytes left = device_address(net, "Stage Left");
    ASSERT_EQ(s.ask(manager_address(), 0x2012, {}, uuid_of(1)).status, 0);
    // Registered with binding 0x0203. The relayed ConMon traffic below carries that binding back
    // to this client.
    Bytes reg = {1, 0};
    put16(reg, 2);      // status
    put16(reg, 1);      // other devices
    put16(reg, 0);      // port
    put16(reg, 1);
    put16(reg, 0);
    put32(reg, 0);
    ASSERT_EQ(s.ask(manager_address(), 0x2010, reg, uuid_of(1), 0x0203).status, 0);
    // The params are domain 1's uuid followed by the name field. The answer is a 24-byte row whose
    // status word at chunk offset 16 shows how the name resolved.
    auto subscribe = [&](const std::string &name) {
        Bytes b;
        put16(b, 2);
        b.push_back(1);
        b.push_back(0);
        put16(b, 0);
        put16(b, 0);
        put32(b, 0);
        Bytes p = uuid_of(1);
        const Bytes n = name_field(name);
        p.insert(p.end(), n.begin(), n.end());
        return s.ask(manager_address(), 0x2011, b, p, 0x0203);
    };
    const Op row = subscribe("stage left");
    ASSERT_EQ(row.status, 0);
    ASSERT_EQ(row.body_len, 24);
    EXPECT_EQ(be16(row.chunk, 12), 1);     // index
    EXPECT_EQ(be16(row.chunk, 14), 2);     // channel type
    EXPECT_EQ(be16(row.chunk, 16), 0x002); // resolved
    EXPECT_EQ(row.chunk.at(18), 1);
    const osim_rack_config_t *c = nullptr;
    net.on_loop([&] { c = osim_rack_config(net.network().rack("Stage Left")); });
    // The row carries the rack's device id at 20 to 27 and its process id at 28.
    EXPECT_EQ(Bytes(row.chunk.begin() + 20, row.chunk.begin() + 28), Bytes(c->device_id, c->device_id + 8));
    EXPECT_EQ(be16(row.chunk, 28), c->process_id);
    EXPECT_EQ(string_at(row.chunk, row.params_at()), "stage left");
    // The second subscription gets index 2. A rack of another domain gets 0x104, and an unknown
    // name gets 0x010.
    const Op other = subscribe("Drum Riser");
    EXPECT_EQ(be16(other.chunk, 12), 2);
    EXPECT_EQ(be16(other.chunk, 16), 0x104);
    EXPECT_EQ(be16(subscribe("Nobody").chunk, 16), 0x010);

    // CMD_GET_VER through the tunnel.
    Bytes message;
    // ConMon head: 0xFFFF, a total length of 26 (24-byte head plus 2-byte body), 1, 0x0100, eight
    // 0x11 bytes, then the 8-byte padded name. Body 00 04 follows.
    put16(message, 0xFFFF);
    put16(message, 24 + 2);
    put16(message, 1);
    put16(message, 0x0100);
    message.insert(message.end(), 8, 0x11);
    for (char ch : std::string("Korvel\0\0", 8))
        message.push_back(static_cast<uint8_t>(ch));
    message.push_back(0x00);
    message.push_back(0x04);
    Bytes cb;
    put16(cb, static_cast<uint16_t>(message.size()));
    // The ConMon message sits at chunk offset 16.
    put16(cb, 16);
    const Op delivered = s.ask(left.data(), 0x2002, cb, message, 0x0203);
    EXPECT_EQ(delivered.status, 0);
    Op relayed;
    // Delivery is acknowledged with status 0. The rack's answer then arrives unasked as 0x2003,
    // sent from the rack's address under binding 0x0203.
    ASSERT_TRUE(s.next_request(&relayed));
    ASSERT_EQ(relayed.opcode, 0x2003);
    EXPECT_EQ(relayed.destination_binding, 0x0203);
    EXPECT_EQ(Bytes(relayed.source, relayed.source + 8), left);
    EXPECT_EQ(be16(relayed.chunk, 12), 2);
    const uint16_t len = be16(relayed.chunk, 14), at = be16(relayed.chunk, 16);
    EXPECT_EQ(at, 52);
    EXPECT_EQ(string_at(relayed.chunk, relayed.params_at()), "Stage Left");
    const Bytes status(relayed.chunk.begin() + at, relayed.chunk.begin() + at + len);
    // 31 bytes: the 24-byte head plus a 7-byte body. The total length at 2 agrees, and the rack's
    // device id replaces the sender's eight 0x11 bytes.
    ASSERT_EQ(status.size(), 24u + 7);
    EXPECT_EQ(be16(status, 0), 0xFFFF);
    EXPECT_EQ(be16(status, 2), 31);
    EXPECT_EQ(Bytes(status.begin() + 8, status.begin() + 16), Bytes(c->device_id, c->device_id + 8));
    EXPECT_EQ(std::string(status.begin() + 16, status.begin() + 22), "Korvel");
    EXPECT_EQ(Bytes(status.begin() + 24, status.end()), (Bytes{0x00, 0x04, 0, 0, 1, 4, 0}));
    ASSERT_TRUE(s.answer(relayed, 0));
    uint32_t asked = 0;
    // The rack counted one command 4, the value the message body carried.
    net.on_loop([&] { asked = osim_rack_commands(net.network().rack("Stage Left"), 4); });
    EXPECT_EQ(asked, 1u);

    // Someone turns a knob on the rack: the report is relayed too.
    net.on_loop([&] { (void)osim_rack_turn_control(net.network().rack("Stage Left"), 3, 0x9000, 0); });
    ASSERT_TRUE(s.next_request(&relayed));
    EXPECT_EQ(relayed.opcode, 0x2003);
    // The rack of another domain is refused; an unsubscribed rack's turns stay away.
    EXPECT_EQ(s.ask(device_address(net, "Drum Riser").data(), 0x2002, cb, message).status, 6);
    Bytes bad = message;
    // A total length of 20 is shorter than the 24-byte head, so it gets status 5.
    bad[3] = 20; // total_length below the head
    EXPECT_EQ(s.ask(left.data(), 0x2002, cb, bad).status, 5);
    // Stage Right is not subscribed. The announce that follows serves as a round trip, and
    // afterwards nothing is queued in pending.
    net.on_loop([&] { (void)osim_rack_turn_control(net.network().rack("Stage Right"), 1, 0x9000, 0); });
    EXPECT_EQ(s.ask(manager_address(), 0x2012, {}, uuid_of(1)).status, 0);
    EXPECT_TRUE(s.pending.empty());
    // A subscribed rack that leaves the network changes the row's status.
    net.on_loop([&] {
        (void)net.network().remove_rack("Stage Left");
        net.ddm().devices_changed();
    });
    Op update;
    ASSERT_TRUE(s.next_request(&update));
    EXPECT_EQ(update.opcode, 0x2013);
    EXPECT_EQ(be16(update.chunk, 16), 0x010);
}

TEST(DdmFaults, DroppedConnectionsAndAManagerThatGoesAwayAndComesBack)
{
    Net net;
    ASSERT_TRUE(net.ok());
    Session s;
    ASSERT_TRUE(s.open(net));
    // Every session is closed from the manager's side, and its session count falls to zero.
    net.ddm().drop_connections();
    EXPECT_TRUE(s.client.peer_closes());
    EXPECT_TRUE(eventually([&] { return net.ddm().sessions() == 0; }));

    Session again;
    ASSERT_TRUE(again.open(net));
    const uint16_t https_port = net.ddm().https_port(), control_port = net.ddm().control_port();
    // go_away closes the listening ports themselves, so clients fail at connect rather than at the
    // handshake. come_back reopens the same port numbers.
    net.ddm().go_away();
    EXPECT_TRUE(net.ddm().away());
    EXPECT_TRUE(again.client.peer_closes());
    TlsClient c;
    std::string why;
    EXPECT_FALSE(c.connect(https_port, net.ca(), &why));
    EXPECT_NE(why.find("connect"), std::string::npos) << why;
    EXPECT_FALSE(c.connect(control_port, net.ca(), &why));
    EXPECT_NE(why.find("connect"), std::string::npos) << why;
    ASSERT_EQ(net.ddm().come_back(), AUD_SUCCESS);
    EXPECT_EQ(net.ddm().https_port(), https_port);
    EXPECT_EQ(net.ddm().control_port(), control_port);
    Session back;
    EXPECT_TRUE(back.open(net));
}

// A keepalive gets no answer: the next frame is the answer to what followed.
TEST(DdmFaults, IgnoredKeepalivesAndAWithheldDomainList)
{
    Net net;
    ASSERT_TRUE(net.ok());
    Faults f;
    // The keepalive is left unanswered, so the first frame read is the tunnel answer (type 2) to
    // the cancel of lookup 1 that followed it.
    f.ignore_keepalives = true;
    net.ddm().set_faults(f);
    Session s;
    ASSERT_TRUE(s.open(net));
    ASSERT_TRUE(s.client.write(frame(6)));
    Bytes cancel;
    put32(cancel, 1);
    ASSERT_TRUE(s.client.write(frame(2, tunnel_request(manager_address(), 0x0102, 0x200A, 77, cancel, {}))));
    Frame first;
    ASSERT_TRUE(read_frame(s.client, &first));
    EXPECT_EQ(first.type, 2u);

    f = Faults{};
    // With the list withheld, a keepalive is the first thing answered. domain_lists stays at 1,
    // the list sent to the first session.
    f.withhold_domain_list = true;
    net.ddm().set_faults(f);
    Session withheld;
    ASSERT_TRUE(withheld.open(net, false));
    ASSERT_TRUE(withheld.client.write(frame(6)));
    ASSERT_TRUE(read_frame(withheld.client, &first));
    EXPECT_EQ(first.type, 6u);
    EXPECT_EQ(net.ddm().stats().domain_lists, 1u);
}

TEST(DdmFaults, GarbageHugeFramesAndTheWrongSyncWord)
{
    Net net;
    ASSERT_TRUE(net.ok());
    Session s;
    ASSERT_TRUE(s.open(net));
    // Only the header is read: it carries the server's sync word and a length of 0x40000000 with
    // no body behind it.
    net.ddm().send_huge_frame();
    Frame f;
    ASSERT_TRUE(read_frame(s.client, &f));
    EXPECT_EQ(f.sync, SERVER_SYNC);
    EXPECT_EQ(f.length, 0x40000000u);

    Session g;
    ASSERT_TRUE(g.open(net));
    net.ddm().send_garbage();
    Bytes junk;
    // The first 12 bytes after send_garbage do not start with the server's sync word.
    ASSERT_TRUE(g.client.read(12, &junk));
    EXPECT_NE(be32(junk, 0), SERVER_SYNC);

    Faults wrong;
    // The server frames its domain list with the client's sync word instead of its own.
    wrong.sync = CLIENT_SYNC;
    net.ddm().set_faults(wrong);
    Session w;
    ASSERT_TRUE(w.open(net, false));
    ASSERT_TRUE(read_frame(w.client, &f));
    EXPECT_EQ(f.sync, CLIENT_SYNC);
    EXPECT_EQ(f.type, 3u);
}

TEST(DdmFaults, ThousandsOfDomainsComeAsAWholeListAndPartialUpdates)
{
    Net net;
    ASSERT_TRUE(net.ok());
    Faults f;
    // The first message is the whole list. Later ones are partial, each covering the next run of
    // ids: first is one past the highest id seen so far, and last is its own final item's id.
    f.many_domains = 5000;
    net.ddm().set_faults(f);
    Session s;
    ASSERT_TRUE(s.open(net, false));
    std::set<uint16_t> ids;
    std::set<std::string> names;
    uint16_t covered = 0;
    int messages = 0;
    while (ids.size() < 5000) {
        Frame frame_in;
        ASSERT_TRUE(read_frame(s.client, &frame_in));
        ASSERT_EQ(frame_in.type, 3u);
        // Each payload stays within 8 + 65532 bytes.
        EXPECT_LE(frame_in.payload.size(), 8u + 65532);
        DomainList list;
        ASSERT_TRUE(parse_domain_list(frame_in.payload, &list));
        EXPECT_EQ(list.partial, messages > 0);
        if (list.partial) {
            EXPECT_EQ(list.first, covered + 1);
            EXPECT_EQ(list.last, list.items.back().id);
        }
        for (const ListedDomain &d : list.items) {
            ids.insert(d.id);
            names.insert(d.name);
            covered = std::max(covered, d.id);
        }
        ++messages;
    }
    EXPECT_EQ(names.size(), 5000u);
    EXPECT_EQ(*ids.rbegin(), 5000);
    EXPECT_GT(messages, 1);
    // Each message, the first and every partial one, counts as a domain list.
    EXPECT_EQ(net.ddm().stats().domain_lists, static_cast<uint32_t>(messages));
}

TEST(DdmFaults, BrokenDomainLists)
{
    struct Case {
        DomainListFault fault;
        const char *what;
    };
    Net net;
    ASSERT_TRUE(net.ok());
    for (const Case &c : {Case{DomainListFault::UNTERMINATED_NAME, "unterminated name"},
                          Case{DomainListFault::OFFSET_BEYOND, "offset beyond"},
                          Case{DomainListFault::COUNT_BEYOND, "count beyond"}}) {
        SCOPED_TRACE(c.what);
        Faults f;
        f.domain_list = c.fault;
        net.ddm().set_faults(f);
        Session s;
        ASSERT_TRUE(s.open(net));
        const Bytes &p = s.list_payload;
        // The message starts at part 1's length rounded up to a multiple of 4. The table offset is
        // at 18, the item count at the table, and item offsets at table + 4 and table + 6 (items 0
        // and 1).
        const size_t m = (be16(p, 0) + 3u) & ~3u;
        const Bytes msg(p.begin() + static_cast<std::ptrdiff_t>(m), p.end());
        const size_t table = be16(msg, 18);
        const uint16_t count = be16(msg, table);
        const size_t last_item = be16(msg, table + 4 + 2 * 1), first_item = be16(msg, table + 4);
        switch (c.fault) {
        case DomainListFault::UNTERMINATED_NAME: {
            // The item's name offset is at 18. No zero follows it anywhere, while the message's
            // size field still matches the real size, so only the name is broken.
            const size_t name = be16(msg, last_item + 18);
            EXPECT_EQ(std::find(msg.begin() + static_cast<std::ptrdiff_t>(name), msg.end(), 0), msg.end());
            EXPECT_EQ(be16(msg, 0), msg.size());
            break;
        }
        case DomainListFault::OFFSET_BEYOND:
            // The first item's name offset is at or beyond the message's own length.
            EXPECT_GE(be16(msg, first_item + 18), be16(msg, 0));
            break;
        default:
            // With 0xffff items, the offset table would need 4 + 2 × 65535 bytes past the table
            // offset, more than the message holds.
            EXPECT_EQ(count, 0xffff);
            EXPECT_GT(table + 4 + 2u * count, msg.size());
            break;
        }
    }
}

// Lower bounds only: the answers leave no earlier than the delay.
TEST(DdmFaults, SlowAnswers)
{
    Net net;
    ASSERT_TRUE(net.ok());
    Faults f;
    f.slow_ms = 300;
    net.ddm().set_faults(f);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(https(net.ddm().https_port(), net.ca(), "GET", "/dapi").status, 200);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    const std::string token = login(net, "engineer", "s3cret");
    TlsClient c;
    ASSERT_TRUE(c.connect(net.ddm().control_port(), net.ca()));
    start = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.write(frame(1, token_payload(token))));
    Frame list;
    ASSERT_TRUE(read_frame(c, &list));
    EXPECT_EQ(list.type, 3u);
    // The delay also applies to the domain list that follows the token on the control service.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

struct HttpsFaultCase {
    const char *what;
    std::function<void(Faults &)> set;
    bool identify; // else a good log-in
    int status;
    std::function<void(const HttpAnswer &)> check;
};

TEST(DdmFaults, HttpsAnswers)
{
    // Each case starts from a fresh Faults, so set_faults clears the previous case's switch.
    const std::vector<HttpsFaultCase> cases = {
        {"identify status", [](Faults &f) { f.identify_status = 500; }, true, 500, nullptr},
        {"identify body", [](Faults &f) { f.identify_body = "[\"v3\"]"; }, true, 200,
         [](const HttpAnswer &a) { EXPECT_EQ(a.body, "[\"v3\"]"); }},
        {"log-in status", [](Faults &f) { f.login_status = 403; }, false, 403,
         [](const HttpAnswer &a) { EXPECT_EQ(json_string(a.body, "error"), "403"); }},
        {"log-in body", [](Faults &f) { f.login_body = "{\"authToken\":1}"; }, false, 200,
         [](const HttpAnswer &a) { EXPECT_EQ(a.body, "{\"authToken\":1}"); }},
        {"no port", [](Faults &f) { f.login_without_port = true; }, false, 200,
         [](const HttpAnswer &a) {
             // Without the port, the 32-character token is still given.
             EXPECT_EQ(json_string(a.body, "authToken").size(), 32u);
             EXPECT_EQ(a.body.find("servicePort"), std::string::npos);
         }},
        {"no token", [](Faults &f) { f.login_without_token = true; }, false, 200,
         [](const HttpAnswer &a) {
             EXPECT_EQ(a.body.find("authToken"), std::string::npos);
             EXPECT_GT(json_number(a.body, "servicePort"), 0);
         }},
        {"redirect", [](Faults &f) { f.login_redirect = true; }, false, 302,
         [](const HttpAnswer &a) { EXPECT_EQ(a.headers.at("location"), "https://127.0.0.1:1/elsewhere"); }},
        {"huge identify body", [](Faults &f) { f.huge_body = 8u << 20; }, true, 200,
         [](const HttpAnswer &a) { EXPECT_EQ(a.body.size(), 8u << 20); }},
    };
    Net net;
    ASSERT_TRUE(net.ok());
    for (const HttpsFaultCase &c : cases) {
        SCOPED_TRACE(c.what);
        Faults f;
        c.set(f);
        net.ddm().set_faults(f);
        HttpAnswer a;
        if (c.identify)
            a = https(net.ddm().https_port(), net.ca(), "GET", "/dapi");
        else
            (void)login(net, "engineer", "s3cret", &a);
        EXPECT_EQ(a.status, c.status) << a.error;
        if (c.check)
            c.check(a);
    }
}

TEST(DdmCli, OptionsAreCheckedAndTaken)
{
    struct Case {
        std::vector<std::string> args;
        int result;
    };
    // parse_option gives 1 for an option it takes, -1 for a bad value, and 0 for an option that is
    // not its own (--rack). The bad values are a port above 65535, an API of 3, an empty domain
    // name, a non-numeric slow, an unknown certificate, --ddm-user with no value, and an address
    // with three parts.
    const std::vector<Case> cases = {
        {{"--ddm-port", "9443"}, 1},          {{"--ddm-port", "70000"}, -1},
        {{"--ddm-api", "1"}, 1},              {{"--ddm-api", "3"}, -1},
        {{"--ddm-identify", "404"}, 1},       {{"--ddm-identify", "v2,v1"}, 1},
        {{"--ddm-domain", "FOH=Stage Left"}, 1}, {{"--ddm-domain", "=Stage Left"}, -1},
        {{"--ddm-fault", "slow=20,refuse-tokens"}, 1}, {{"--ddm-fault", "slow=fast"}, -1},
        {{"--ddm-fault", "control-cert=rogue"}, 1},   {{"--ddm-fault", "control-cert=mine"}, -1},
        {{"--ddm-user"}, -1},                 {{"--no-ddm"}, 1},
        {{"--rack", "A:Aster"}, 0},           {{"--ddm-address", "10.1.2"}, -1},
    };
    for (const Case &c : cases) {
        std::vector<char *> argv;
        std::vector<std::string> words = {"ostrand-sim"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        // argv points into words, which outlives the call.
        for (std::string &w : words)
            argv.push_back(w.data());
        // i starts past the program name. A taken option leaves i on the last word it used: 1 for
        // "--no-ddm", 2 for an option with a value.
        int i = 1;
        osim::ddm::Cli cli = osim::ddm::default_cli();
        EXPECT_EQ(osim::ddm::parse_option(static_cast<int>(argv.size()), argv.data(), &i, &cli), c.result)
            << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
        if (c.result == 1) {
            EXPECT_EQ(i, static_cast<int>(argv.size()) - 1);
        }
    }
}

} // namespace
