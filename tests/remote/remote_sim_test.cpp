// `ostrand-ctl serve` as a user runs it, beside the simulated racks, inside
// this program's private network namespace: the API's calls and statuses,
// settings reaching the rack as CMD_SET_PRE and coming back on the event
// socket, the rack's own changes reaching it, the token, OSC, TLS and the
// limits. The racks run on a thread of this process, so what they received
// can be counted; the server is the real program.
#include "core/json.h"
#include "remote_test_client.h"

#include "sim/racks/rack_thread.h"

#include <gtest/gtest.h>

#include <jansson.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace {

using namespace remote_test;
namespace fs = std::filesystem;

// commands() counts this command by default. Each accepted change of a preamp adds one, and each
// refusal or unchanged setting adds none.
constexpr uint8_t CMD_SET_PRE = 1;

using core::JsonPtr;

// On text that is not JSON, this returns an empty JsonPtr and drops the error. Jansson's getters
// then return NULL or 0, so callers can chain them without checks.
JsonPtr parse(const std::string &text)
{
    json_error_t e;
    return JsonPtr(json_loads(text.c_str(), 0, &e));
}

// A missing key or a value that is not an integer reads as 0, because json_integer_value returns 0
// for those.
long long integer(const JsonPtr &j, const char *key) { return json_integer_value(json_object_get(j.get(), key)); }
std::string text(const JsonPtr &j, const char *key)
{
    const char *s = json_string_value(json_object_get(j.get(), key));
    // A missing key or a value that is not a string reads as an empty string.
    return s ? s : "";
}

// This is used in assertion messages. Status 0 with an error text means no HTTP answer arrived at
// all.
std::string describe(const HttpResult &r) { return std::to_string(r.status) + " " + r.body + r.error; }

// An event of rack about preamp (from 1) with gain code, as the socket sends it.
std::function<bool(const std::string &)> preamp_event(const std::string &rack, int preamp, int gain_code)
{
    // A predicate for EventClient::wait_for. A message that is not JSON, or that is about another
    // event, rack, preamp or gain code, does not match.
    return [=](const std::string &m) {
        JsonPtr j = parse(m);
        return j && text(j, "event") == "preamp" && text(j, "rack") == rack && integer(j, "preamp") == preamp &&
               integer(j, "gain_code") == gain_code;
    };
}

// Each test gets simulated racks on a thread of this process, listening on port 8900, and a fresh
// temporary folder. The test itself starts the real serve through start_serve, with whatever
// options it needs.
class RemoteSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        osim::RackThreadOptions options;
        options.port = 8900;  // where the engine of ostrand-ctl looks
        ASSERT_TRUE(m_sim.start(options));
        // "Stage Left" has 16 preamps and "Stage Right" 32. "Keys", of another model, is the rack
        // the API refuses as "not a rack this program controls".
        ASSERT_EQ(m_sim.add({osim::rack_spec("Stage Left", "Aster", 16, 1),
                             osim::rack_spec("Stage Right", "Birch", 32, 2),
                             osim::rack_spec("Keys", "Other", 16, 4)}),
                  AUD_SUCCESS);
        // mkdtemp replaces the trailing XXXXXX in place, so the array must be writable.
        char folder[] = "/tmp/kou-remote-test.XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_dir = folder;
        // The config folder does not exist yet; serve has to make it together with the token file.
        m_token_file = m_dir + "/config/token";
    }
    void TearDown() override
    {
        // Serve is stopped first and the racks second. The folder is removed through an
        // error_code, so a failed removal does not throw out of TearDown.
        m_serve.stop();
        m_sim.stop();
        std::error_code ec;
        // The removal error is ignored.
        fs::remove_all(m_dir, ec);
    }

    // Starts serve on free ports with extra options, and waits until the
    // racks' preamps are there.
    void start_serve(std::vector<std::string> extra = {})
    {
        // Port 0 lets the system pick a free port, which m_serve.port() then reports.
        std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--token-file", m_token_file, "--verbose"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(m_serve.start(KOU_CTL, args)) << m_serve.out() << m_serve.err();
        // The token file is read only after start returns, because serve writes it at its start;
        // the first line, without its newline, is the token.
        std::ifstream in(m_token_file);
        std::getline(in, m_token);
        ASSERT_FALSE(m_token.empty());
        // auth() carries m_tls, so a test that wants TLS must set m_tls before calling
        // start_serve.
        RequestOptions o = auth();
        // The first GET of a rack waits for its preamps.
        for (const char *rack : {"Stage%20Left", "Stage%20Right"}) {
            HttpResult r = request(m_serve.port(), http::verb::get, std::string("/api/racks/") + rack, "", o);
            ASSERT_EQ(r.status, 200) << describe(r);
        }
    }

    // Every call builds new options holding the current token and the TLS context, which is null
    // unless the TLS test set one.
    RequestOptions auth() const
    {
        RequestOptions o;
        o.token = m_token;
        o.tls = m_tls.get();
        return o;
    }

    HttpResult patch(const std::string &rack_path, int preamp, const std::string &body)
    {
        return request(m_serve.port(), http::verb::patch,
                       "/api/racks/" + rack_path + "/preamps/" + std::to_string(preamp), body, auth());
    }

    // The counter is read on the racks' own thread through m_sim.run, so it never races the
    // simulation.
    uint32_t commands(const std::string &rack, uint8_t command = CMD_SET_PRE)
    {
        uint32_t n = 0;
        m_sim.run([&](osim::RackNetwork &racks, osim_conmon_t *) { n = osim_rack_commands(racks.rack(rack), command); });
        return n;
    }
    // The preamp here counts from 0, unlike the API. The flags are read and dropped, and the
    // result of osim_rack_preamp is ignored, so a preamp that cannot be read returns 0.
    uint16_t rack_gain(const std::string &rack, uint8_t preamp)
    {
        uint16_t gain = 0;
        uint8_t flags = 0;
        m_sim.run([&](osim::RackNetwork &racks, osim_conmon_t *) {
            (void)osim_rack_preamp(racks.rack(rack), preamp, &gain, &flags);
        });
        return gain;
    }
    // The preamp (from 1) as GET /api/racks/{rack} gives it.
    JsonPtr preamp_state(const std::string &rack_path, int preamp)
    {
        HttpResult r = request(m_serve.port(), http::verb::get, "/api/racks/" + rack_path, "", auth());
        JsonPtr j = parse(r.body);
        json_t *p = json_array_get(json_object_get(j.get(), "preamps"), size_t(preamp - 1));
        // json_array_get returns a borrowed reference; json_incref gives the returned JsonPtr its
        // own reference, which outlives j's release of the whole document.
        return JsonPtr(json_incref(p));
    }

    osim::RackThread m_sim;
    ServeProcess m_serve;
    std::string m_dir, m_token_file, m_token;
    // This stays null except in the TLS test.
    std::unique_ptr<ssl::context> m_tls;
};

// Each row is a request together with its expected status and a piece of its body. The checks at
// the end show that none of the refused calls sent anything to a rack.
TEST_F(RemoteSim, EachCallAnswersWithItsStatusAndRefusalsSendNothing)
{
    start_serve();
    // Added to a body, these 5000 spaces push it past the 4 KiB limit, which gives 413.
    const std::string big(5000, ' ');
    const std::string huge_header(9000, 'x');
    struct Row {
        http::verb method;
        std::string target;
        std::string body;
        int status;
        const char *body_part;
    } rows[] = {
        {http::verb::get, "/api/racks", "", 200, "\"name\":\"Stage Left\",\"model\":\"Aster\""},
        {http::verb::get, "/api/racks/Stage%20Left", "", 200, "\"preamp\":16,"},
        {http::verb::get, "/api/racks/Stage%20Lef", "", 404, "no rack \\\"Stage Lef\\\""},
        {http::verb::get, "/api/racks/Keys", "", 404, "not a rack this program controls"},
        {http::verb::get, "/api/racks/Stage%2", "", 404, "not percent-encoded"},
        {http::verb::patch, "/api/racks/Stage%20Left/preamps/17", "{\"gain_db\": 10}", 404, "has no preamp 17"},
        {http::verb::patch, "/api/racks/Stage%20Left/preamps/0", "{\"gain_db\": 10}", 404, "no such preamp"},
        {http::verb::patch, "/api/racks/Stage%20Left/preamps/x", "{\"gain_db\": 10}", 404, "no such preamp"},
        {http::verb::patch, "/api/racks/Nowhere/preamps/1", "{\"gain_db\": 10}", 404, "no rack \\\"Nowhere\\\""},
        // Type 80 takes +5 to +60 dB, type 84 -20 to +60.
        {http::verb::patch, "/api/racks/Stage%20Left/preamps/1", "{\"gain_db\": 4.9}", 400, "out of range"},
        {http::verb::patch, "/api/racks/Stage%20Left/preamps/9", "{\"gain_db\": 60.1}", 400, "out of range"},
        {http::verb::patch, "/api/racks/Stage%20Left/preamps/9", "{\"gain_db\": -20.5}", 400, "out of range"},
        {http::verb::patch, "/api/racks/Stage%20Left/preamps/9", "{\"gain_db\": 1e300}", 400, "out of range"},
        {http::verb::patch, "/api/racks/Stage%20Left/preamps/1", "{\"gain_db\": \"20\"}", 400, "must be a number"},
        {http::verb::patch, "/api/racks/Stage%20Left/preamps/1", "{\"pad\": 1}", 400, "true or false"},
        {http::verb::patch, "/api/racks/Stage%20Left/preamps/1", "{\"gain\": 20}", 400, "unknown field \\\"gain\\\""},
        {http::verb::patch, "/api/racks/Stage%20Left/preamps/1", "{\"gain_db\": 20", 400, "not JSON"},
        {http::verb::patch, "/api/racks/Stage%20Left/preamps/1", "[20]", 400, "not a JSON object"},
        {http::verb::patch, "/api/racks/Stage%20Left/preamps/1", "{}", 400, "nothing to change"},
        {http::verb::patch, "/api/racks/Stage%20Left/preamps/1", "{\"gain_db\": 20, \"gain_db\": 30}", 400, "not JSON"},
        // Preamp 25 of an Aster is of a type without a pad.
        {http::verb::patch, "/api/racks/Stage%20Right/preamps/25", "{\"pad\": true}", 400, "has no pad"},
        {http::verb::patch, "/api/racks/Stage%20Left/preamps/1", "{\"phantom\": true}", 409, "needs \\\"confirm\\\""},
        {http::verb::patch, "/api/racks/Stage%20Left/preamps/1", "{\"phantom\": true, \"confirm\": false}", 409,
         "needs \\\"confirm\\\""},
        {http::verb::patch, "/api/racks/Stage%20Left/preamps/1", "{\"gain_db\": 20," + big + "}", 413, "4 KiB"},
        {http::verb::delete_, "/api/racks", "", 405, "takes GET only"},
        {http::verb::get, "/api/racks/Stage%20Left/preamps/1", "", 405, "takes PATCH only"},
        {http::verb::post, "/api/racks/Stage%20Left", "{}", 405, "takes GET only"},
        {http::verb::get, "/api/events", "", 426, "WebSocket"},
        {http::verb::get, "/api/nothing", "", 404, "no such API path"},
        {http::verb::get, "/etc/passwd", "", 404, "no such page"},
        {http::verb::get, "/../index.html", "", 404, "no such page"},
    };
    // Each request is sent on its own, with a valid token, so every status comes from the row's
    // own fault.
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(http::to_string(row.method)) + " " + row.target + " " + row.body.substr(0, 40));
        HttpResult r = request(m_serve.port(), row.method, row.target, row.body, auth());
        EXPECT_EQ(r.status, row.status) << describe(r);
        EXPECT_NE(r.body.find(row.body_part), std::string::npos) << r.body;
        // Every answer that is not 200 must be a JSON error, including 404s and 405s.
        if (r.status != 200) {
            EXPECT_EQ(r.headers["content-type"], "application/json");
        }
    }
    // A header beyond the limit.
    RequestOptions o = auth();
    // 9000 extra characters in the Authorization header push the headers past the server's limit,
    // which gives 431.
    o.token = m_token + std::string(9000, 'x');
    HttpResult long_header = request(m_serve.port(), http::verb::get, "/api/racks", "", o);
    EXPECT_EQ(long_header.status, 431) << describe(long_header);

    EXPECT_EQ(commands("Stage Left"), 0u);
    EXPECT_EQ(commands("Stage Right"), 0u);
    // Index 0 is preamp 1 of "Stage Left". It still holds 0x8500, which is +5 dB by the 256-per-dB
    // rule, because the 4.9 dB request was refused.
    EXPECT_EQ(rack_gain("Stage Left", 0), 0x8500);
}

TEST_F(RemoteSim, ThePagesFilesCarryTheirHeaders)
{
    start_serve();
    for (const char *path : {"/", "/index.html", "/app.js", "/style.css", "/icon.svg"}) {
        SCOPED_TRACE(path);
        // "/" serves index.html. Any other path drops its leading slash through path + 1.
        const std::string file = std::string(path) == "/" ? "index.html" : std::string(path + 1);
        // No token: the page holds no data and is what asks for the token.
        HttpResult r = request(m_serve.port(), http::verb::get, path);
        EXPECT_EQ(r.status, 200) << describe(r);
        EXPECT_FALSE(r.body.empty());
        EXPECT_EQ(r.headers["cache-control"], "no-cache");
        EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
        EXPECT_EQ(r.headers["content-security-policy"],
                  "default-src 'self'; connect-src 'self' ws: wss:; img-src 'self' data:");
        // Only index.html has its content type checked; the headers above are expected on every
        // file.
        if (file == "index.html") {
            EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8");
        }
    }
}

TEST_F(RemoteSim, ASettingReachesTheRackAndComesBackOnEverySocket)
{
    start_serve();
    // The token goes once in the Authorization header and once in the subprotocol list; 101 is the
    // status of an accepted WebSocket upgrade.
    EventClient by_header, by_subprotocol;
    ASSERT_EQ(by_header.connect(m_serve.port(), m_token, TokenIn::Header), 101);
    ASSERT_EQ(by_subprotocol.connect(m_serve.port(), m_token, TokenIn::Subprotocol), 101);
    // Of the offered subprotocols, the server echoes only ostrand.v1 and never the bearer entry.
    EXPECT_EQ(by_subprotocol.subprotocol(), "ostrand.v1");

    // +20.5 dB is code 0x9480.
    HttpResult r = patch("Stage%20Left", 3, "{\"gain_db\": 20.5}");
    // +20.5 dB is 0x8000 + 20.5 × 256.
    ASSERT_EQ(r.status, 200) << describe(r);
    JsonPtr j = parse(r.body);
    EXPECT_EQ(integer(j, "preamp"), 3);
    EXPECT_EQ(integer(j, "gain_code"), 0x9480);
    // The answer carries the preamp's name as GET shows it.
    EXPECT_EQ(text(j, "name"), text(preamp_state("Stage%20Left", 3), "name"));
    EXPECT_EQ(commands("Stage Left"), 1u);
    // Preamp 3 in the API is index 2 on the rack.
    EXPECT_EQ(rack_gain("Stage Left", 2), 0x9480);
    // Both sockets must get the event, whichever way they passed the token.
    for (EventClient *c : {&by_header, &by_subprotocol})
        EXPECT_TRUE(c->wait_for(preamp_event("Stage Left", 3, 0x9480))) << "messages: " << c->count();

    // Gain, pad, then +48 V with its confirmation, each on its own and each
    // right after the last answer: every one keeps what came before, though
    // the engine's list of the rack has not caught up yet.
    HttpResult gain = patch("Stage%20Left", 9, "{\"gain_db\": -10}");
    // -10 dB is 0x8000 − 10 × 256 = 0x7600.
    ASSERT_EQ(gain.status, 200) << describe(gain);
    // The pad and phantom requests go out before either answer is checked, so the second starts
    // right after the first returns.
    HttpResult pad = patch("Stage%20Left", 9, "{\"pad\": true}");
    HttpResult phantom = patch("Stage%20Left", 9, "{\"phantom\": true, \"confirm\": true}");
    ASSERT_EQ(pad.status, 200) << describe(pad);
    ASSERT_EQ(phantom.status, 200) << describe(phantom);
    JsonPtr nine = parse(phantom.body);
    // The phantom answer still shows the pad and the gain set before it, which checks that serve
    // merges each change with the ones just sent.
    EXPECT_TRUE(json_is_true(json_object_get(nine.get(), "pad"))) << phantom.body;
    EXPECT_TRUE(json_is_true(json_object_get(nine.get(), "phantom"))) << phantom.body;
    EXPECT_EQ(integer(nine, "gain_code"), 0x7600) << phantom.body;
    EXPECT_EQ(rack_gain("Stage Left", 8), 0x7600);
    // One command for preamp 3 plus three for preamp 9, one per request.
    EXPECT_EQ(commands("Stage Left"), 4u);
    JsonPtr shown = preamp_state("Stage%20Left", 9);
    EXPECT_EQ(integer(shown, "gain_code"), 0x7600);
    EXPECT_TRUE(json_is_true(json_object_get(shown.get(), "pad")));
    EXPECT_TRUE(json_is_true(json_object_get(shown.get(), "phantom")));

    // The same settings again: answered at once, nothing sent.
    HttpResult again = patch("Stage%20Left", 3, "{\"gain_db\": 20.5}");
    // An unchanged setting is answered 200 without a command, so the count stays at 4.
    EXPECT_EQ(again.status, 200) << describe(again);
    EXPECT_EQ(commands("Stage Left"), 4u);
    // +48 V off needs no confirmation.
    EXPECT_EQ(patch("Stage%20Left", 9, "{\"phantom\": false}").status, 200);

    // SIGTERM ends serve cleanly; the sockets are told it is going away.
    EXPECT_EQ(m_serve.stop(), 0) << m_serve.err();
    // going_away is WebSocket close code 1001.
    EXPECT_EQ(by_header.wait_closed(), int(websocket::close_code::going_away));
}

TEST_F(RemoteSim, AChangeOnTheRackOrFromAnotherControllerReachesTheSocket)
{
    // One socket gets both changes. Neither change comes from this serve's API.
    start_serve();
    EventClient events;
    ASSERT_EQ(events.connect(m_serve.port(), m_token, TokenIn::Subprotocol), 101);

    // Someone on stage turns preamp 12 of Stage Right to +30 dB.
    m_sim.run([](osim::RackNetwork &racks, osim_conmon_t *) {
        (void)osim_rack_turn_control(racks.rack("Stage Right"), 11, 0x9e00, 0);
    });
    EXPECT_TRUE(events.wait_for(preamp_event("Stage Right", 12, 0x9e00))) << events.count();

    // Another ostrand-ctl sets preamp 2 of Stage Left to +40 dB.
    const std::string set = std::string(KOU_CTL) + " set 'Stage Left' 2 --gain 40 >/dev/null 2>&1";
    ASSERT_EQ(std::system(set.c_str()), 0);
    // +40 dB is 0x8000 + 40 × 256 = 0xa800.
    EXPECT_TRUE(events.wait_for(preamp_event("Stage Left", 2, 0xa800))) << events.count();
}

TEST_F(RemoteSim, NoOrWrongTokenIsRefusedAndRepeatedFailuresAreSlowedDown)
{
    start_serve();
    // One character changed: the token is random, so the change must differ
    // from whatever its first character happens to be.
    const std::string wrong = (m_token[0] == 'x' ? "y" : "x") + m_token.substr(1);
    struct Row {
        const char *what;
        std::string token;
    } rows[] = {{"no token", ""}, {"wrong token", wrong}, {"a prefix of the token", m_token.substr(0, 20)}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        RequestOptions o;
        o.token = row.token;
        // Failures are counted per source address, so each address is chosen to build up its own
        // count.
        o.source = "127.0.0.2";
        HttpResult r = request(m_serve.port(), http::verb::patch, "/api/racks/Stage%20Left/preamps/3",
                                     "{\"gain_db\": 30}", o);
        // 401 comes with a Bearer challenge.
        EXPECT_EQ(r.status, 401) << describe(r);
        EXPECT_EQ(r.headers["www-authenticate"], "Bearer");
        EventClient events;
        // With no token, nothing is offered, rather than an empty bearer entry.
        EXPECT_NE(events.connect(m_serve.port(), row.token, row.token.empty() ? TokenIn::None : TokenIn::Subprotocol),
                  101);
        // The refused upgrade, as a browser's request, is answered 401.
        RequestOptions upgrade;
        upgrade.source = "127.0.0.3";
        // A handshake written by hand, as a browser would send it. With no token, "bearer.x" is
        // offered so the subprotocol list still names one.
        upgrade.headers = {{"Connection", "Upgrade"},
                           {"Upgrade", "websocket"},
                           {"Sec-WebSocket-Version", "13"},
                           {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                           {"Sec-WebSocket-Protocol", "ostrand.v1, bearer." + (row.token.empty() ? "x" : row.token)}};
        // A refused upgrade gets a plain HTTP 401 rather than a 101.
        EXPECT_EQ(request(m_serve.port(), http::verb::get, "/api/events", "", upgrade).status, 401);
    }
    // Two more from 127.0.0.2 make five within the minute.
    for (int i = 0; i < 2; ++i) {
        RequestOptions o;
        o.token = "not-the-token-at-all";
        o.source = "127.0.0.2";
        EXPECT_EQ(request(m_serve.port(), http::verb::get, "/api/racks", "", o).status, 401);
    }
    // Not one of the refused PATCHes reached the rack.
    EXPECT_EQ(commands("Stage Left"), 0u);
    // The token never reaches the log.
    EXPECT_TRUE(m_serve.err_has("wrong token"));
    EXPECT_EQ(m_serve.err().find(m_token.substr(0, 20)), std::string::npos);

    // 127.0.0.2 waits now, even with the right token; 127.0.0.1 (three
    // failures on the sockets) does not.
    RequestOptions from_two = auth();
    from_two.source = "127.0.0.2";
    HttpResult slowed = request(m_serve.port(), http::verb::get, "/api/racks", "", from_two);
    EXPECT_EQ(slowed.status, 429) << describe(slowed);
    EXPECT_FALSE(slowed.headers["retry-after"].empty());
    EXPECT_EQ(request(m_serve.port(), http::verb::get, "/api/racks", "", auth()).status, 200);
}

// One datagram to send to serve's OSC port, with what it tests and the source address it is sent
// from; loopback by default.
struct OscRow {
    const char *what;
    std::vector<uint8_t> bytes;
    // A row sets this only to come from an address outside the allowed ones.
    std::string source = "127.0.0.1";
};

TEST_F(RemoteSim, OscSetsGainAndPadAndRefusesWhatItShouldNot)
{
    // "--osc 0" picks a free UDP port, which osc_port() reports.
    start_serve({"--osc", "0"});
    // An address of this namespace outside loopback, which is all OSC takes
    // by default (added once the racks are found: the engine looks for them
    // on the addresses it sees at its start).
    ASSERT_EQ(std::system("ip addr add 10.77.0.5/32 dev lo"), 0);
    ASSERT_NE(m_serve.osc_port(), 0) << m_serve.out();
    const uint16_t port = m_serve.osc_port();
    // This builder gives "sif" type tags: rack, preamp and gain in dB.
    auto gain = [](const char *rack, int preamp, float db) {
        return osc_message("/ostrand/gain", [=](lo_message m) {
            lo_message_add_string(m, rack);
            lo_message_add_int32(m, preamp);
            lo_message_add_float(m, db);
        });
    };
    // This builder gives "sii" type tags: rack, preamp and an on/off value.
    auto flag = [](const char *path, const char *rack, int preamp, int on) {
        return osc_message(path, [=](lo_message m) {
            lo_message_add_string(m, rack);
            lo_message_add_int32(m, preamp);
            lo_message_add_int32(m, on);
        });
    };

    // 32 dB becomes 0xa000, on preamp 4 (rack index 3); the pad goes on preamp 10.
    send_datagram(port, gain("Stage Left", 4, 32.0f));
    send_datagram(port, flag("/ostrand/pad", "Stage Left", 10, 1));
    EventClient events;
    ASSERT_EQ(events.connect(m_serve.port(), m_token, TokenIn::Header), 101);
    JsonPtr four = preamp_state("Stage%20Left", 4);
    // OSC sends no answer, so GET is polled up to 100 times, 50 ms apart (5 s in all), until the
    // gain shows.
    for (int i = 0; i < 100 && integer(four, "gain_code") != 0xa000; ++i) {
        std::this_thread::sleep_for(50ms);
        four = preamp_state("Stage%20Left", 4);
    }
    EXPECT_EQ(integer(four, "gain_code"), 0xa000);
    EXPECT_EQ(rack_gain("Stage Left", 3), 0xa000);
    EXPECT_TRUE(json_is_true(json_object_get(preamp_state("Stage%20Left", 10).get(), "pad")));
    const uint32_t sent = commands("Stage Left");
    // One command for the gain and one for the pad.
    EXPECT_EQ(sent, 2u);

    // The last 4 bytes are the float argument, so its type tag promises bytes that are not there.
    std::vector<uint8_t> truncated = gain("Stage Left", 5, 20.0f);
    truncated.resize(truncated.size() - 4);
    // A bundle header and its time tag, then one element whose size is zero.
    std::vector<uint8_t> bundle = {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0, 0, 0, 0, 0, 0, 0, 0, 1};
    bundle.insert(bundle.end(), {0, 0, 0, 0});
    // An address with bytes outside ASCII and no valid end.
    const std::vector<uint8_t> garbage = {'/', 'o', 's', 't', 0xff, 0xfe, 0, 0, ',', 's', 0, 0};
    OscRow rows[] = {
        {"+48 V on without --osc-phantom", flag("/ostrand/phantom", "Stage Left", 5, 1)},
        {"gain with the wrong type tags", osc_message("/ostrand/gain", [](lo_message m) {
             lo_message_add_string(m, "Stage Left");
             lo_message_add_int32(m, 5);
             lo_message_add_int32(m, 20);
         })},
        {"gain with an extra argument", osc_message("/ostrand/gain", [](lo_message m) {
             lo_message_add_string(m, "Stage Left");
             lo_message_add_int32(m, 5);
             lo_message_add_float(m, 20.0f);
             lo_message_add_float(m, 1.0f);
         })},
        {"an unknown address", flag("/ostrand/mute", "Stage Left", 5, 1)},
        {"a prefix of an address", gain("Stage Left", 5, 20.0f)},
        {"pad with 2", flag("/ostrand/pad", "Stage Left", 10, 2)},
        {"preamp 0", gain("Stage Left", 0, 20.0f)},
        {"preamp 17 of 16", gain("Stage Left", 17, 20.0f)},
        {"gain out of range", gain("Stage Left", 5, 70.0f)},
        {"an unknown rack", gain("Stage Middle", 5, 20.0f)},
        {"a truncated message", truncated},
        {"a bundle", bundle},
        {"garbage", garbage},
        {"an empty datagram", {}},
        {"from an address not allowed", gain("Stage Left", 5, 20.0f), "10.77.0.5"},
    };
    // rows[4] is "a prefix of an address". Byte 8 of "/ostrand/gain" is its second slash; a zero
    // there ends the address at "/ostrand".
    rows[4].bytes[8] = 0;  // "/ostrand/gain" becomes "/ostrand"
    for (const OscRow &row : rows)
        send_datagram(port, row.bytes, row.source);
    // One good message after them: once it is through, they all were.
    send_datagram(port, gain("Stage Left", 6, 21.0f));
    // 21 dB is 0x8000 + 21 × 256 = 0x9500.
    EXPECT_TRUE(events.wait_for(preamp_event("Stage Left", 6, 0x9500))) << events.count();
    // Only the final good message added a command; every row above was refused.
    EXPECT_EQ(commands("Stage Left"), sent + 1);
    // Index 4 is preamp 5, which many rows aimed at. It keeps 0x8500.
    EXPECT_EQ(rack_gain("Stage Left", 4), 0x8500);
    // Each kind of refusal is logged, naming the address, the missing option or the type tags.
    EXPECT_TRUE(m_serve.err_has("dropped OSC from 10.77.0.5: not an allowed address"));
    EXPECT_TRUE(m_serve.err_has("serve needs --osc-phantom"));
    EXPECT_TRUE(m_serve.err_has("with type tags \"sii\" (it takes \"sif\")"));
}

TEST_F(RemoteSim, OscTurnsPhantomPowerOnOnlyWithItsOptionAndFromAllowedNetworks)
{
    start_serve({"--osc", "0", "--osc-phantom", "--osc-allow", "127.0.0.2/31"});
    const uint16_t port = m_serve.osc_port();
    auto phantom = [](int preamp, int on) {
        return osc_message("/ostrand/phantom", [=](lo_message m) {
            lo_message_add_string(m, "Stage Left");
            lo_message_add_int32(m, preamp);
            lo_message_add_int32(m, on);
        });
    };
    EventClient events;
    ASSERT_EQ(events.connect(m_serve.port(), m_token, TokenIn::Header), 101);
    // Loopback is not allowed once networks are named; 127.0.0.3 is inside.
    send_datagram(port, phantom(7, 1), "127.0.0.1");
    send_datagram(port, phantom(8, 1), "127.0.0.3");
    // The event for preamp 8 shows that the allowed datagram got through; the one from loopback
    // was sent before it.
    EXPECT_TRUE(events.wait_for([](const std::string &m) {
        JsonPtr j = parse(m);
        return j && integer(j, "preamp") == 8 && json_is_true(json_object_get(j.get(), "phantom"));
    }));
    // Only preamp 8 got a command.
    EXPECT_EQ(commands("Stage Left"), 1u);
    // Preamp 7, sent from loopback, stays off.
    EXPECT_FALSE(json_is_true(json_object_get(preamp_state("Stage%20Left", 7).get(), "phantom")));
}

TEST_F(RemoteSim, TlsServesTheApiAndTheSocketsWithATestCa)
{
    const std::string make =
        "cd " + m_dir + " && openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
        "-keyout ca.key -out ca.crt -days 2 -subj '/CN=test CA' -addext 'basicConstraints=critical,CA:TRUE' "
        "-addext 'keyUsage=critical,keyCertSign,cRLSign' 2>/dev/null && "
        "openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr "
        "-subj '/CN=localhost' 2>/dev/null && "
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext && "
        "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 "
        "-extfile ext 2>/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
    // m_tls is set before start_serve so that its own GETs, through auth(), already use TLS
    // against this CA.
    m_tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    m_tls->load_verify_file(m_dir + "/ca.crt");
    start_serve({"--tls-cert", m_dir + "/server.crt", "--tls-key", m_dir + "/server.key"});
    EXPECT_NE(m_serve.out().find("serving on https://"), std::string::npos);
    HttpResult racks = request(m_serve.port(), http::verb::get, "/api/racks", "", auth());
    EXPECT_EQ(racks.status, 200) << describe(racks);
    HttpResult detail = request(m_serve.port(), http::verb::get, "/api/racks/Stage%20Left", "", auth());
    EXPECT_EQ(detail.status, 200) << describe(detail);
    EventClient events;
    // The socket is given the same TLS context.
    ASSERT_EQ(events.connect(m_serve.port(), m_token, TokenIn::Subprotocol, m_tls.get()), 101);
    EXPECT_EQ(patch("Stage%20Left", 3, "{\"gain_db\": 25}").status, 200);
    // 25 dB is 0x8000 + 25 × 256 = 0x9900.
    EXPECT_TRUE(events.wait_for(preamp_event("Stage Left", 3, 0x9900)));

    // Plain HTTP gets no answer.
    RequestOptions plain;
    plain.token = m_token;
    // Status 0 means no HTTP answer came back at all.
    EXPECT_EQ(request(m_serve.port(), http::verb::get, "/api/racks", "", plain).status, 0);
}

TEST_F(RemoteSim, SocketLimitsCloseOnlyTheClientAtFault)
{
    start_serve();
    EventClient keeping_up, too_talkative, not_reading;
    ASSERT_EQ(keeping_up.connect(m_serve.port(), m_token, TokenIn::Header), 101);
    ASSERT_EQ(too_talkative.connect(m_serve.port(), m_token, TokenIn::Header), 101);
    // Paused before it connects, this client reads nothing from the start.
    not_reading.pause();
    ASSERT_EQ(not_reading.connect(m_serve.port(), m_token, TokenIn::Header, nullptr, 2048), 101);

    // A client message over 1 KiB closes that socket with 1009.
    EXPECT_TRUE(too_talkative.send(std::string(100, 'x')));
    // 100 bytes are taken; 2000 exceed the 1 KiB limit, and that socket is closed with too_big,
    // code 1009.
    EXPECT_TRUE(too_talkative.send(std::string(2000, 'x')));
    EXPECT_EQ(too_talkative.wait_closed(), int(websocket::close_code::too_big));

    // Many changes on the rack: the client that reads nothing falls more
    // than 256 messages behind and is closed; the other gets every one.
    const int turns = 3000;
    for (int batch = 0; batch < turns / 50; ++batch) {
        m_sim.run([&](osim::RackNetwork &racks, osim_conmon_t *) {
            for (int i = batch * 50; i < (batch + 1) * 50; ++i)
                (void)osim_rack_turn_control(racks.rack("Stage Right"), uint8_t(i % 32),
                                             uint16_t(0x8000 + (i / 32 + 1) * 0x40), 0);
        });
        // Not faster than the engine's socket takes them.
        std::this_thread::sleep_for(20ms);
    }
    // The last turn is i = 2999: index 2999 % 32 = 23, which is preamp 24, and gain 0x8000 + (93 +
    // 1) × 0x40 = 0x9780.
    const int last_preamp = (turns - 1) % 32 + 1;
    const int last_gain = 0x8000 + ((turns - 1) / 32 + 1) * 0x40;
    // Seeing the last event means the client that kept reading was not closed.
    EXPECT_TRUE(keeping_up.wait_for(preamp_event("Stage Right", last_preamp, last_gain), 30s));
    EXPECT_TRUE(m_serve.err_has("did not keep up", 30s)) << m_serve.err();
    // Serve keeps answering after it closed the slow client.
    EXPECT_EQ(request(m_serve.port(), http::verb::get, "/api/racks", "", auth()).status, 200);
}

TEST_F(RemoteSim, TheTokenFileIsMadePrivateAndAnOpenOneIsRefused)
{
    // Made when missing (with its folder), mode 0600. Standard output is a
    // pipe here, as under a service manager whose log keeps it: the file is
    // named, the token is not shown (only a terminal is shown it, once).
    start_serve();
    struct stat st {};
    ASSERT_EQ(stat(m_token_file.c_str(), &st), 0);
    // Only the permission bits are compared: read and write for the owner, nothing for anyone
    // else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_GE(m_token.size(), 43u);
    // Standard output is not a terminal here, so serve names the file but does not print the
    // token.
    EXPECT_NE(m_serve.out().find("A new token was made and kept in " + m_token_file + "; read it there."),
              std::string::npos)
        << m_serve.out();
    EXPECT_EQ(m_serve.out().find(m_token), std::string::npos);
    EXPECT_EQ(m_serve.err().find(m_token), std::string::npos);
    EXPECT_EQ(m_serve.stop(), 0);

    // Kept: the same token, not shown again.
    ServeProcess again;
    ASSERT_TRUE(again.start(KOU_CTL, {"--listen", "127.0.0.1:0", "--token-file", m_token_file}));
    EXPECT_EQ(again.out().find(m_token), std::string::npos);
    RequestOptions o;
    o.token = m_token;
    EXPECT_EQ(request(again.port(), http::verb::get, "/api/racks", "", o).status, 200);
    EXPECT_EQ(again.stop(), 0);

    struct Row {
        const char *what;
        mode_t mode;
        std::string content;
        const char *error_part;
    } rows[] = {
        {"readable by others", 0644, "a-token-long-enough-to-use\n", "may be read or written by others"},
        {"writable by the group", 0620, "a-token-long-enough-to-use\n", "may be read or written by others"},
        {"empty", 0600, "", "does not hold a token"},
        {"too short", 0600, "short\n", "does not hold a token"},
    };
    // Each row writes a new token file, then starts serve on it, and serve must refuse it and exit
    // with status 1.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string file = m_dir + "/other-token";
        // The old file is removed first, so no earlier mode or content carries over.
        fs::remove(file);
        std::ofstream(file) << row.content;
        // The mode is set after writing, because the stream creates the file with the default
        // mode. In 0620 the group's write bit alone is enough to refuse the file.
        chmod(file.c_str(), row.mode);
        ServeProcess refused;
        ASSERT_TRUE(refused.launch(KOU_CTL, {"--listen", "127.0.0.1:0", "--token-file", file}));
        EXPECT_EQ(refused.wait_exit(), 1);
        EXPECT_NE(refused.err().find(row.error_part), std::string::npos) << refused.err();
    }
}

}  // namespace
