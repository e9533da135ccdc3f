// The Domain Manager's HTTPS client against real HTTPS servers and raw peers
// on loopback, driven by the platform event loop as in the program.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/x509_vfy.h>

#include "netaudio/ddm/dapi_auth.h"
#include "netaudio/platform/aud_env.h"
#include "netaudio/platform/aud_log.h"
#include "netaudio/platform/aud_runloop.h"
#include "tests/netaudio/ddm/dapi_auth_test_support.h"

namespace {

using namespace auth_test;
using Clock = std::chrono::steady_clock;

// Contains the form separators & and =, so a log-in form built without encoding would split the
// user name into extra fields, and the manager's check would fail.
constexpr char kUser[] = "stage&manager=1";
// Every character a form gives meaning to, a stray escape, a second field
// smuggled in, a space and UTF-8: only URL-encoding gets it through whole.
constexpr char kPassword[] = "p&ss=w+rd %41%zz 100%&username=evil \xc3\xa9";
// The token the scripted manager returns on a good log-in; the secrets test checks that it never
// reaches a log or the output.
constexpr char kToken[] = "5e1f0c2a9b7d4e3f8a6c1b0d2e4f6a8c";
// Appears only in log-in answer bodies; if it shows up in a log, a body was logged.
constexpr char kBodyMarker[] = "motd-7f3a9c-only-in-the-body";

// The answers of a Domain Manager that knows one user.
struct Script {
    // By default, identify answers with a list holding only v1, so the client logs in through API
    // 1.
    Reply identify{200, R"(["v1"])"};
    // The port that successful log-ins report; the tests expect dapi_auth__get_service_port to
    // give back this number.
    uint16_t service_port = 7443;
};

// GET /dapi returns the scripted identify answer. A POST to /api/login (API 1) or /dapi/v2/login
// (API 2) succeeds only with the form content type, a body the test's own decoder accepts, and
// exactly two fields: username then password, equal to kUser and kPassword. Any other request gets
// a 404.
Handler manager(Script s)
{
    return [s](const Request &r) -> Reply {
        if (r.method == "GET" && r.path == "/dapi")
            return s.identify;
        const bool v1 = r.path == "/api/login", v2 = r.path == "/dapi/v2/login";
        if (r.method != "POST" || (!v1 && !v2))
            return {404, R"({"error":"404"})"};
        const auto fields = form_fields(r.body);
        // Exactly two fields, in this order. A password whose "&username=evil" went through
        // unencoded would add fields and fail here.
        const bool known = r.content_type == "application/x-www-form-urlencoded" && fields &&
                           fields->size() == 2 && (*fields)[0].first == "username" &&
                           (*fields)[0].second == kUser && (*fields)[1].first == "password" &&
                           (*fields)[1].second == kPassword;
        if (!known)
            return v1 ? Reply{401, R"({"error":"401"})"} : Reply{401, R"({"error":"unauthorised"})"};
        const std::string port = std::to_string(s.service_port);
        // API 1 gives the port inside "service" as host:port text, API 2 as the number
        // servicePort. For example, 7443 becomes "dm.local:7443" in the first and 7443 in the
        // second.
        if (v1)
            return {200, std::string(R"({"authToken":")") + kToken + R"(","service":"dm.local:)" + port +
                             R"(","motd":")" + kBodyMarker + "\"}"};
        return {200, std::string(R"({"authToken":")") + kToken + R"(","servicePort":)" + port +
                         R"(,"motd":")" + kBodyMarker + "\"}"};
    };
}

// Base fixture: an environment whose verbose log lines collect in log_, one client that trusts the
// test CA's file, and every result from the client's callback in results_. Tests drive the client
// by running the loop through run_until.
class DapiAuthTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Proxy variables and the CA variable in the process environment would change where the
        // client connects or what it trusts, so every test starts with them unset.
        for (const char *v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                              DAPI_AUTH_CA_ENV})
            unsetenv(v);
        ASSERT_EQ(aud_env_new(AUD_ENV_FLAG_LOGGER | AUD_ENV_FLAG_RUNLOOP, &env_), AUD_SUCCESS);
        aud_log_t *log = aud_env_get_log(env_);
        aud_log_set_level(log, AUD_LOG_VERBOSE);
        // Every log line, at verbose level, reaches on_log, so tests can search log_ both for
        // expected messages and for leaked secrets.
        aud_log_set_sink_level(log, AUD_LOG_SINK_CALLBACK, AUD_LOG_VERBOSE);
        aud_log_set_callback(log, &DapiAuthTest::on_log, this);
        ASSERT_EQ(dapi_auth__new(env_, &client_), AUD_SUCCESS);
        ASSERT_EQ(dapi_auth__set_result_callback(client_, &DapiAuthTest::on_result, this), AUD_SUCCESS);
        // By default the client trusts only the test CA; the trust tests replace this setting.
        ASSERT_EQ(dapi_auth__set_ca_file(client_, pki_.ca_file.c_str()), AUD_SUCCESS);
    }
    void TearDown() override
    {
        dapi_auth__release(client_);
        aud_env_destroy(env_);
    }

    static void on_log(void *user, unsigned, const char *line)
    {
        // Lines are appended as given; the log checks in the main-path test rely on each line
        // ending with its own newline.
        static_cast<DapiAuthTest *>(user)->log_ += line;
    }
    static void on_result(dapi_auth_t *, dapi_auth_result_t result, void *user)
    {
        auto *self = static_cast<DapiAuthTest *>(user);
        // The result is recorded before on_result_ runs, so a hook acting from inside the callback
        // already sees it in results_.
        self->results_.push_back(result);
        if (self->on_result_)
            self->on_result_(result);
    }

    // Runs the event loop until cond holds; false after the bound.
    template <class Cond> bool run_until(Cond cond, std::chrono::seconds bound = std::chrono::seconds(30))
    {
        const auto deadline = Clock::now() + bound;
        const aud_utime_t wait = aud_utime_from_us(100000);
        while (!cond()) {
            if (Clock::now() > deadline)
                return false;
            // Each pass waits at most 100 ms, so the deadline is overrun by at most about one
            // wait.
            aud_runloop_process_once(aud_env_get_runloop(env_), &wait);
        }
        return true;
    }
    // Runs the loop for a while, for checking that nothing more happens.
    void run_for(std::chrono::milliseconds span)
    {
        const auto end = Clock::now() + span;
        // The condition stays false until span has passed; run_until's 30-second bound is far
        // above the 200 and 300 ms spans used here.
        run_until([&] { return Clock::now() > end; });
    }

    // Waits for one more result than there was on entry and returns the newest. On a timeout it
    // adds a failure and returns DAPI_AUTH_RESULT_OTHER, so the caller's comparison fails too.
    dapi_auth_result_t next_result()
    {
        const size_t before = results_.size();
        if (!run_until([&] { return results_.size() > before; })) {
            ADD_FAILURE() << "no result";
            return DAPI_AUTH_RESULT_OTHER;
        }
        return results_.back();
    }
    dapi_auth_result_t identify(uint16_t port)
    {
        EXPECT_EQ(dapi_auth__identify(client_, "127.0.0.1", port), AUD_SUCCESS);
        // The phase changes within the call itself, before any loop pass runs.
        EXPECT_EQ(dapi_auth__get_phase(client_), DAPI_AUTH_PHASE_IDENTIFYING);
        return next_result();
    }
    dapi_auth_result_t login(const char *user = kUser, const char *password = kPassword)
    {
        EXPECT_EQ(dapi_auth__login(client_, user, password), AUD_SUCCESS);
        EXPECT_EQ(dapi_auth__get_phase(client_), DAPI_AUTH_PHASE_ACQUIRING_TOKEN);
        return next_result();
    }
    std::string identity()
    {
        const char *text = nullptr;
        size_t length = 0;
        // When the call fails, for example because no identity is known yet, "" is returned, so a
        // comparison with "" tests that there is none.
        if (dapi_auth__get_identity(client_, &text, &length) != AUD_SUCCESS)
            return {};
        return std::string(text, length);
    }
    int api_version()
    {
        int v = 0;
        // When the call fails, a failure is recorded and 0 is returned.
        EXPECT_EQ(dapi_auth__get_login_api_version(client_, &v), AUD_SUCCESS);
        return v;
    }

    // As a member, the PKI is built when the fixture is constructed, before SetUp, so its CA file
    // already exists when SetUp hands it to the client.
    Pki pki_;
    aud_env_t *env_ = nullptr;
    dapi_auth_t *client_ = nullptr;
    std::vector<dapi_auth_result_t> results_;
    // An optional hook a test sets to act from inside the result callback.
    std::function<void(dapi_auth_result_t)> on_result_;
    std::string log_;
};

// ---- The main paths --------------------------------------------------------

struct IdentifyCase {
    const char *name;
    Reply identify;
    bool default_identity; // the server's key is made the default identity
    // The login API version the client is expected to choose: 1 or 2.
    int api_version;
    // The path the log-in is expected to be posted to.
    const char *login_path;
};

class IdentifyAndLogIn : public DapiAuthTest, public ::testing::WithParamInterface<IdentifyCase> {};

TEST_P(IdentifyAndLogIn, LearnsTheServerAndGetsATokenWithFormCharactersInThePassword)
{
    const IdentifyCase &c = GetParam();
    // {c.identify} sets only the identify answer; service_port keeps its default of 7443.
    HttpsServer server(pki_.server, nullptr, manager({c.identify}));
    ASSERT_NE(server.port(), 0);
    const std::string pin = pin_of(pki_.server.cert.get());
    if (c.default_identity) {
        // The server's own pin is made the default identity, so this server counts as the default
        // one.
        ASSERT_EQ(dapi_auth__set_default_identity(client_, pin.c_str()), AUD_SUCCESS);
    }

    ASSERT_EQ(identify(server.port()), DAPI_AUTH_RESULT_SUCCESS) << log_;
    EXPECT_EQ(dapi_auth__get_phase(client_), DAPI_AUTH_PHASE_IDENTIFIED);
    // The identity is the server's pin: "sha256//" followed by the Base64 of the SHA-256 of its
    // public key, as pin_of builds it.
    EXPECT_EQ(identity(), pin);
    // Ties pin_of's format to the length the client declares for identities.
    EXPECT_EQ(identity().size(), DAPI_AUTH_IDENTITY_LENGTH);
    EXPECT_EQ(dapi_auth__identity_is_default(client_), c.default_identity);
    EXPECT_EQ(api_version(), c.api_version);

    ASSERT_EQ(login(), DAPI_AUTH_RESULT_SUCCESS) << log_;
    EXPECT_EQ(dapi_auth__get_phase(client_), DAPI_AUTH_PHASE_TOKEN_ACQUIRED);
    const char *token = nullptr;
    size_t length = 0;
    ASSERT_EQ(dapi_auth__get_token(client_, &token, &length), AUD_SUCCESS);
    EXPECT_EQ(std::string(token, length), kToken);
    uint16_t port = 0;
    ASSERT_EQ(dapi_auth__get_service_port(client_, &port), AUD_SUCCESS);
    EXPECT_EQ(port, 7443);
    // requests() lists every request in order, and the last one is the log-in, so this shows which
    // API the client chose.
    EXPECT_EQ(server.requests().back().path, c.login_path);

    const std::string base = "https://127.0.0.1:" + std::to_string(server.port());
    // The log lines name the full URL, host and port included.
    EXPECT_NE(log_.find("dapi_auth__identify: Attempting to identify on: " + base + "/dapi\n"),
              std::string::npos)
        << log_;
    EXPECT_NE(log_.find("dapi_auth__login: Attempting to login on: " + base + c.login_path + "\n"),
              std::string::npos)
        << log_;

    // Once the token has been sent on, it goes; the identity stays.
    ASSERT_EQ(dapi_auth__discard_token(client_), AUD_SUCCESS);
    // Discarding the token returns the client to IDENTIFIED, and the token and port getters then
    // refuse with AUD_ERR_INVALIDSTATE.
    EXPECT_EQ(dapi_auth__get_phase(client_), DAPI_AUTH_PHASE_IDENTIFIED);
    EXPECT_EQ(dapi_auth__get_token(client_, &token, &length), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(dapi_auth__get_service_port(client_, &port), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(identity(), pin);
    // Reset also drops the identity, back to IDLE.
    ASSERT_EQ(dapi_auth__reset(client_), AUD_SUCCESS);
    EXPECT_EQ(dapi_auth__get_phase(client_), DAPI_AUTH_PHASE_IDLE);
    EXPECT_EQ(identity(), "");
}

// With v1 alone the client uses API 1, and with v2 listed first it uses API 2. With the server's
// key set as the default identity, a 404 on /dapi still yields API 1, and a list naming only v2
// yields API 2. Without the default identity, a 404 fails (see not_found_without_default_identity
// below).
INSTANTIATE_TEST_SUITE_P(
    Apis, IdentifyAndLogIn,
    ::testing::Values(IdentifyCase{"api1", {200, R"(["v1"])"}, false, 1, "/api/login"},
                      IdentifyCase{"api2_listed_first", {200, R"(["v2","v1"])"}, false, 2, "/dapi/v2/login"},
                      IdentifyCase{"default_identity_answers_404", {404, "<html>Not Found</html>"}, true, 1,
                                   "/api/login"},
                      IdentifyCase{"default_identity_naming_api2", {200, R"(["v2"])"}, true, 2,
                                   "/dapi/v2/login"}),
    [](const auto &info) { return std::string(info.param.name); });

// The parameter is the identify body, so both log-in APIs are covered.
class WrongPassword : public DapiAuthTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(WrongPassword, IsUnauthorisedAndKeepsTheIdentityForAnotherTry)
{
    HttpsServer server(pki_.server, nullptr, manager({{200, GetParam()}}));
    ASSERT_EQ(identify(server.port()), DAPI_AUTH_RESULT_SUCCESS) << log_;
    // "p&ss=w+rd" is only the start of kPassword, so the manager's exact comparison refuses it.
    EXPECT_EQ(login(kUser, "p&ss=w+rd"), DAPI_AUTH_RESULT_UNAUTHORISED) << log_;
    EXPECT_EQ(dapi_auth__get_phase(client_), DAPI_AUTH_PHASE_IDENTIFIED);
    EXPECT_EQ(identity(), pin_of(pki_.server.cert.get()));
    // A second try on the same identity succeeds without a new identify.
    EXPECT_EQ(login(), DAPI_AUTH_RESULT_SUCCESS) << log_;
}

INSTANTIATE_TEST_SUITE_P(Apis, WrongPassword, ::testing::Values(R"(["v1"])", R"(["v2"])"));

// ---- Trust -------------------------------------------------------------------

TEST_F(DapiAuthTest, ServerWhoseKeyChangedSinceIdentifyIsRefusedBeforeTheFormIsSent)
{
    // Held through a pointer so it can be destroyed, freeing the port for the second server,
    // before the log-in.
    auto first = std::make_unique<HttpsServer>(pki_.server, nullptr, manager({}));
    const uint16_t port = first->port();
    ASSERT_EQ(identify(port), DAPI_AUTH_RESULT_SUCCESS) << log_;
    first.reset();
    // The same address, a certificate from the same CA, another key.
    HttpsServer second(pki_.other, nullptr, manager({}), port);
    ASSERT_EQ(second.port(), port);

    // pki_.other is signed by the trusted CA, so only the key learned at identify can turn it
    // away. The empty request list shows the refusal came before the form was sent.
    EXPECT_EQ(login(), DAPI_AUTH_RESULT_CONNECTION_ERROR) << log_;
    EXPECT_EQ(dapi_auth__get_phase(client_), DAPI_AUTH_PHASE_IDENTIFIED);
    EXPECT_TRUE(second.requests().empty());
    EXPECT_NE(log_.find("Connect Error cURL code: "), std::string::npos) << log_;
}

TEST_F(DapiAuthTest, ServerSendingItsChainIsKnownByItsOwnKey)
{
    // The server sends the CA certificate after its own.
    HttpsServer server(pki_.server, &pki_.ca, manager({}));
    ASSERT_EQ(identify(server.port()), DAPI_AUTH_RESULT_SUCCESS) << log_;
    EXPECT_EQ(identity(), pin_of(pki_.server.cert.get()));
    // The identity comes from the server's own certificate, not from the CA certificate sent with
    // it.
    EXPECT_NE(identity(), pin_of(pki_.ca.cert.get()));
    // Pinned to the CA's key, this log-in would be refused.
    EXPECT_EQ(login(), DAPI_AUTH_RESULT_SUCCESS) << log_;
}

struct TrustCase {
    const char *name;
    bool rogue;                 // a certificate from a CA nobody trusts
    bool send_chain;
    const char *ca_setting;     // "ca" for the test CA, else a path or null
    bool ca_from_environment;   // KOU_DDM_CA names the test CA
    // The result expected from identify.
    dapi_auth_result_t result;
    // Text expected in log_, or null to skip that check.
    const char *log_fragment;
};

class Trust : public DapiAuthTest, public ::testing::WithParamInterface<TrustCase> {};

TEST_P(Trust, OnlyCertificatesOfATrustedCaAreAccepted)
{
    const TrustCase &c = GetParam();
    const Identity &id = c.rogue ? pki_.rogue : pki_.server;
    const Identity &issuer = c.rogue ? pki_.rogue_ca : pki_.ca;
    HttpsServer server(id, c.send_chain ? &issuer : nullptr, manager({}));
    // "ca" maps to the test CA's file, any other non-null setting is used as a path, and null
    // passes null to dapi_auth__set_ca_file.
    const std::string setting = c.ca_setting && std::string(c.ca_setting) == "ca" ? pki_.ca_file
                                : c.ca_setting                                  ? c.ca_setting
                                                                                : "";
    ASSERT_EQ(dapi_auth__set_ca_file(client_, c.ca_setting ? setting.c_str() : nullptr), AUD_SUCCESS);
    // The variable is left set, and SetUp unsets it for the next test. In the case that uses it,
    // the setting is null, so the environment is the client's only source for the CA.
    if (c.ca_from_environment)
        setenv(DAPI_AUTH_CA_ENV, pki_.ca_file.c_str(), 1);

    EXPECT_EQ(identify(server.port()), c.result) << log_;
    // A failed identify leaves the client idle; a successful one leaves it identified.
    EXPECT_EQ(dapi_auth__get_phase(client_),
              c.result == DAPI_AUTH_RESULT_SUCCESS ? DAPI_AUTH_PHASE_IDENTIFIED : DAPI_AUTH_PHASE_IDLE);
    if (c.log_fragment) {
        EXPECT_NE(log_.find(c.log_fragment), std::string::npos) << log_;
    }
    if (c.result != DAPI_AUTH_RESULT_SUCCESS) {
        // After a failed identify, the server's handler was never called: no request got past the
        // handshake.
        EXPECT_TRUE(server.requests().empty());
    }
}

// A certificate from the rogue CA is refused whether or not the server sends that CA along with
// it. The test CA named by the environment alone is accepted. A CA file that cannot be read gives
// CERTIFICATE_UNTRUSTED and a log line naming its path.
INSTANTIATE_TEST_SUITE_P(
    Cas, Trust,
    ::testing::Values(
        TrustCase{"rogue_ca", true, false, "ca", false, DAPI_AUTH_RESULT_CERTIFICATE_UNTRUSTED, "cURL error: "},
        TrustCase{"rogue_ca_with_its_chain", true, true, "ca", false, DAPI_AUTH_RESULT_CERTIFICATE_UNTRUSTED,
                  nullptr},
        TrustCase{"ca_from_environment", false, false, nullptr, true, DAPI_AUTH_RESULT_SUCCESS, nullptr},
        TrustCase{"unreadable_ca_file", false, false, "/nonexistent/ddm-ca.pem", false,
                  DAPI_AUTH_RESULT_CERTIFICATE_UNTRUSTED, "cannot read the CA file /nonexistent/ddm-ca.pem"}),
    [](const auto &info) { return std::string(info.param.name); });

// What went wrong is kept for the user's message: a certificate out of its
// dates is not "from another CA", and a refusing server is not an absent one.
TEST_F(DapiAuthTest, TheLastOutcomeTellsCertificateDatesAndStatusesApart)
{
    // status is the HTTP status that dapi_auth__get_last_outcome should report (0 when no HTTP
    // answer came), and verify is the X509 verification error (0 when verification passed).
    struct Row {
        const char *what;
        const Identity *id;
        Reply identify;
        dapi_auth_result_t result;
        long status, verify;
    } rows[] = {
        {"expired", &pki_.expired, {200, R"(["v1"])"}, DAPI_AUTH_RESULT_CERTIFICATE_UNTRUSTED, 0,
         X509_V_ERR_CERT_HAS_EXPIRED},
        {"not yet valid", &pki_.not_yet_valid, {200, R"(["v1"])"}, DAPI_AUTH_RESULT_CERTIFICATE_UNTRUSTED, 0,
         X509_V_ERR_CERT_NOT_YET_VALID},
        {"another CA", &pki_.rogue, {200, R"(["v1"])"}, DAPI_AUTH_RESULT_CERTIFICATE_UNTRUSTED, 0,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"a refusing server", &pki_.server, {500, "busy"}, DAPI_AUTH_RESULT_CONNECT_FAILED, 500, 0},
    };
    // Each row has its own server, destroyed at the end of its pass, while the client is kept.
    // Each identify must therefore leave its own outcome for the checks that follow it.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        HttpsServer server(*row.id, nullptr, manager({row.identify}));
        EXPECT_EQ(identify(server.port()), row.result) << log_;
        // Both start at -1, so a getter that writes nothing fails the checks.
        long status = -1, verify = -1;
        dapi_auth__get_last_outcome(client_, &status, &verify);
        EXPECT_EQ(status, row.status);
        EXPECT_EQ(verify, row.verify);
    }
}

// Without a CA the server is trusted by its key alone: nothing goes to a
// server before its key is trusted, and only to the server with that key.
struct KeyTrustCase {
    const char *name;
    const char *trusted; // "server", "other" or null
    // The return value of the dapi_auth__identify call itself.
    aud_error_t identify_call;
    dapi_auth_result_t result; // when the call succeeds
};

class KeyTrust : public DapiAuthTest, public ::testing::WithParamInterface<KeyTrustCase> {};

TEST_P(KeyTrust, TheTrustedKeyAloneDecides)
{
    const KeyTrustCase &c = GetParam();
    // Without a CA file, dapi_auth__has_ca is false, so trust rests on the key given to
    // dapi_auth__set_trusted_key alone.
    ASSERT_EQ(dapi_auth__set_ca_file(client_, nullptr), AUD_SUCCESS);
    ASSERT_FALSE(dapi_auth__has_ca(client_));
    // The rogue certificate comes from a CA nobody trusts, so only a pinned key can admit this
    // server.
    HttpsServer server(pki_.rogue, nullptr, manager({}));
    // A null trusted gives an empty key, "server" gives the rogue server's own pin, and "other"
    // gives the pin of a different key.
    const std::string key = !c.trusted                            ? std::string()
                            : std::string(c.trusted) == "server" ? pin_of(pki_.rogue.cert.get())
                                                                 : pin_of(pki_.other.cert.get());
    ASSERT_EQ(dapi_auth__set_trusted_key(client_, key.c_str()), AUD_SUCCESS);
    // With no CA and an empty key, the cases expect the call itself to fail with AUD_ERR_POLICY.
    ASSERT_EQ(dapi_auth__identify(client_, "127.0.0.1", server.port()), c.identify_call);
    if (c.identify_call != AUD_SUCCESS) {
        // Runs the loop briefly to show that the refused call started nothing: no result and no
        // request.
        run_for(std::chrono::milliseconds(200));
        EXPECT_TRUE(results_.empty());
        EXPECT_TRUE(server.requests().empty());
        return;
    }
    ASSERT_EQ(next_result(), c.result) << log_;
    if (c.result != DAPI_AUTH_RESULT_SUCCESS) {
        // With a wrong pin, the connection ends before any request reaches the server.
        EXPECT_TRUE(server.requests().empty());
        return;
    }
    // The identity learned is the trusted key itself.
    EXPECT_EQ(identity(), key);
    EXPECT_EQ(login(), DAPI_AUTH_RESULT_SUCCESS) << log_;
}

INSTANTIATE_TEST_SUITE_P(
    NoCa, KeyTrust,
    ::testing::Values(KeyTrustCase{"no_key_trusted", nullptr, AUD_ERR_POLICY, DAPI_AUTH_RESULT_SUCCESS},
                      KeyTrustCase{"its_own_key", "server", AUD_SUCCESS, DAPI_AUTH_RESULT_SUCCESS},
                      KeyTrustCase{"another_key", "other", AUD_SUCCESS, DAPI_AUTH_RESULT_CONNECTION_ERROR}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DapiAuthTest, ProbeReadsTheServerKeyAndSendsNothing)
{
    // Without a CA the rogue server's chain is untrusted, yet the probe still reads its key.
    ASSERT_EQ(dapi_auth__set_ca_file(client_, nullptr), AUD_SUCCESS);
    HttpsServer server(pki_.rogue, &pki_.rogue_ca, manager({}));
    // The probe passes through PROBING and ends back in IDLE. The key it read is available through
    // dapi_auth__get_probed_identity, while get_identity stays empty, so the client does not count
    // as identified.
    ASSERT_EQ(dapi_auth__probe(client_, "127.0.0.1", server.port()), AUD_SUCCESS);
    EXPECT_EQ(dapi_auth__get_phase(client_), DAPI_AUTH_PHASE_PROBING);
    ASSERT_EQ(next_result(), DAPI_AUTH_RESULT_SUCCESS) << log_;
    EXPECT_EQ(dapi_auth__get_phase(client_), DAPI_AUTH_PHASE_IDLE);
    EXPECT_EQ(std::string(dapi_auth__get_probed_identity(client_)), pin_of(pki_.rogue.cert.get()));
    EXPECT_EQ(identity(), "");
    // Waits a little longer to show that the probe sent no HTTP request at all.
    run_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(server.requests().empty());

    // Nothing listening: a clear failure and no key.
    const uint16_t port = server.port();
    // After stop, nothing listens on the port.
    server.stop();
    ASSERT_EQ(dapi_auth__probe(client_, "127.0.0.1", port), AUD_SUCCESS);
    EXPECT_EQ(next_result(), DAPI_AUTH_RESULT_CONNECT_FAILED) << log_;
    // The failed probe clears the key left by the earlier probe.
    EXPECT_EQ(std::string(dapi_auth__get_probed_identity(client_)), "");
}

// The manager is on the local network: a proxy named by the environment is
// never asked, so it sees neither the address nor the form.
TEST_F(DapiAuthTest, NoProxyFromTheEnvironment)
{
    // A plain listener standing in for a proxy; a connection from the client would wait in its
    // backlog until it is accepted below.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&at), &size), 0);
    const std::string proxy = "http://127.0.0.1:" + std::to_string(ntohs(at.sin_port));
    for (const char *v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        setenv(v, proxy.c_str(), 1);
    // no_proxy is unset too, so no exclusion list could hide the proxy variables.
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    HttpsServer server(pki_.server, nullptr, manager({}));
    const dapi_auth_result_t identified = identify(server.port());
    // The log-in is tried only if identify worked; otherwise identify's result stands for both.
    const dapi_auth_result_t logged_in = identified == DAPI_AUTH_RESULT_SUCCESS ? login() : identified;
    // Unset as soon as both transfers have finished, before anything is checked.
    for (const char *v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        unsetenv(v);
    // Non-blocking, so accept returns at once when nothing is queued instead of waiting.
    fcntl(listener, F_SETFL, O_NONBLOCK);
    const int accepted = accept(listener, nullptr, nullptr);
    if (accepted >= 0)
        close(accepted);
    close(listener);
    EXPECT_EQ(identified, DAPI_AUTH_RESULT_SUCCESS) << log_;
    EXPECT_EQ(logged_in, DAPI_AUTH_RESULT_SUCCESS) << log_;
    // A queued connection would mean the client went to the proxy.
    EXPECT_LT(accepted, 0) << "the proxy was asked";
}

// ---- Bad answers -------------------------------------------------------------

std::string padded(const std::string &json) { return std::string(1 << 20, ' ') + json; }

struct IdentifyAnswerCase {
    const char *name;
    Reply reply;
    dapi_auth_result_t result;
    int api_version; // on success
};

class IdentifyAnswers : public DapiAuthTest, public ::testing::WithParamInterface<IdentifyAnswerCase> {};

TEST_P(IdentifyAnswers, GiveAClearResult)
{
    const IdentifyAnswerCase &c = GetParam();
    HttpsServer server(pki_.server, nullptr, manager({c.reply}));
    EXPECT_EQ(identify(server.port()), c.result) << log_;
    if (c.result == DAPI_AUTH_RESULT_SUCCESS) {
        EXPECT_EQ(dapi_auth__get_phase(client_), DAPI_AUTH_PHASE_IDENTIFIED);
        EXPECT_EQ(api_version(), c.api_version);
    } else {
        EXPECT_EQ(dapi_auth__get_phase(client_), DAPI_AUTH_PHASE_IDLE);
        EXPECT_EQ(identity(), "");
    }
    // A followed redirect would show up as a request for /elsewhere in the server's list.
    for (const Request &r : server.requests())
        EXPECT_NE(r.path, "/elsewhere") << "a redirect was followed";
}

// From ["v3","v2","v1"] the client takes v2, giving API 2. Non-strings, an object, a bare string,
// an empty array or body, HTML, a cut or trailing text, and 20000 nested arrays are all malformed.
// A 404 without a default identity, a 500 and a 302 count as failure to connect. 2^20 spaces
// before valid JSON is malformed whether the length is sent or the body is chunked.
INSTANTIATE_TEST_SUITE_P(
    Bodies, IdentifyAnswers,
    ::testing::Values(
        IdentifyAnswerCase{"unknown_version", {200, R"(["v3"])"}, DAPI_AUTH_RESULT_NO_SUPPORTED_API, 0},
        IdentifyAnswerCase{"first_supported_version", {200, R"(["v3","v2","v1"])"}, DAPI_AUTH_RESULT_SUCCESS, 2},
        IdentifyAnswerCase{"no_string", {200, R"([1,{"v":"v1"},null])"}, DAPI_AUTH_RESULT_MALFORMED, 0},
        IdentifyAnswerCase{"object", {200, R"({"versions":["v1"]})"}, DAPI_AUTH_RESULT_MALFORMED, 0},
        IdentifyAnswerCase{"bare_string", {200, R"("v1")"}, DAPI_AUTH_RESULT_MALFORMED, 0},
        IdentifyAnswerCase{"empty_array", {200, "[]"}, DAPI_AUTH_RESULT_MALFORMED, 0},
        IdentifyAnswerCase{"empty_body", {200, ""}, DAPI_AUTH_RESULT_MALFORMED, 0},
        IdentifyAnswerCase{"not_json", {200, "<html>hello</html>"}, DAPI_AUTH_RESULT_MALFORMED, 0},
        IdentifyAnswerCase{"cut_short", {200, R"(["v1")"}, DAPI_AUTH_RESULT_MALFORMED, 0},
        IdentifyAnswerCase{"trailing_garbage", {200, R"(["v1"] x)"}, DAPI_AUTH_RESULT_MALFORMED, 0},
        IdentifyAnswerCase{"deeply_nested", {200, std::string(20000, '[') + std::string(20000, ']')},
                           DAPI_AUTH_RESULT_MALFORMED, 0},
        IdentifyAnswerCase{"not_found_without_default_identity", {404, R"(["v1"])"},
                           DAPI_AUTH_RESULT_CONNECT_FAILED, 0},
        IdentifyAnswerCase{"server_error", {500, R"(["v1"])"}, DAPI_AUTH_RESULT_CONNECT_FAILED, 0},
        IdentifyAnswerCase{"redirect", {302, R"(["v1"])", "/elsewhere"}, DAPI_AUTH_RESULT_CONNECT_FAILED, 0},
        IdentifyAnswerCase{"huge_body", {200, padded(R"(["v1"])")}, DAPI_AUTH_RESULT_MALFORMED, 0},
        IdentifyAnswerCase{"huge_body_without_length", {200, padded(R"(["v1"])"), "", true},
                           DAPI_AUTH_RESULT_MALFORMED, 0}),
    [](const auto &info) { return std::string(info.param.name); });

struct LoginAnswerCase {
    const char *name;
    // The log-in API that the identify answer points to: 1 or 2.
    int api;
    Reply reply;
    dapi_auth_result_t result;
    uint16_t port; // on success
};

class LoginAnswers : public DapiAuthTest, public ::testing::WithParamInterface<LoginAnswerCase> {};

TEST_P(LoginAnswers, GiveAClearResult)
{
    const LoginAnswerCase &c = GetParam();
    // Identify answers with a single version, so the log-in goes to that API's path.
    const Reply identify_reply{200, c.api == 1 ? R"(["v1"])" : R"(["v2"])"};
    HttpsServer server(pki_.server, nullptr, [&](const Request &r) {
        // Every path other than /dapi gets c.reply, the log-in included.
        return r.path == "/dapi" ? identify_reply : c.reply;
    });
    ASSERT_EQ(identify(server.port()), DAPI_AUTH_RESULT_SUCCESS) << log_;
    EXPECT_EQ(login(), c.result) << log_;
    uint16_t port = 0;
    if (c.result == DAPI_AUTH_RESULT_SUCCESS) {
        EXPECT_EQ(dapi_auth__get_phase(client_), DAPI_AUTH_PHASE_TOKEN_ACQUIRED);
        ASSERT_EQ(dapi_auth__get_service_port(client_, &port), AUD_SUCCESS);
        EXPECT_EQ(port, c.port);
    } else {
        // A failed log-in keeps the identity, and the phase stays IDENTIFIED.
        EXPECT_EQ(dapi_auth__get_phase(client_), DAPI_AUTH_PHASE_IDENTIFIED);
        EXPECT_EQ(dapi_auth__get_service_port(client_, &port), AUD_ERR_INVALIDSTATE);
        EXPECT_EQ(identity(), pin_of(pki_.server.cert.get()));
    }
    for (const Request &r : server.requests())
        EXPECT_NE(r.path, "/elsewhere") << "a redirect was followed";
}

// Per the cases below, a token of 255 characters is accepted and one of 256 is malformed.
const std::string kToken255 = std::string(255, 't');
const std::string kToken256 = std::string(256, 't');

// In API 1, an error of "401" or "404" is unauthorised even with status 200, while "405" is
// malformed without a token and succeeds with one; a non-string error is ignored. "service" must
// be host:port text with a port such as 7000, not 70000 or -1. In API 2, 401 and 403 are
// unauthorised whatever the body, 500 and 307 fail to connect, and servicePort must be an integer
// from 1 to 65535, given as a number.
INSTANTIATE_TEST_SUITE_P(
    Bodies, LoginAnswers,
    ::testing::Values(
        LoginAnswerCase{"v1_error_401", 1, {401, R"({"error":"401"})"}, DAPI_AUTH_RESULT_UNAUTHORISED, 0},
        LoginAnswerCase{"v1_error_404_with_status_200", 1, {200, R"({"error":"404"})"},
                        DAPI_AUTH_RESULT_UNAUTHORISED, 0},
        LoginAnswerCase{"v1_error_405_without_token", 1, {200, R"({"error":"405"})"}, DAPI_AUTH_RESULT_MALFORMED,
                        0},
        LoginAnswerCase{"v1_error_405_with_token", 1,
                        {200, R"({"error":"405","authToken":"tok","service":"dm:7000"})"},
                        DAPI_AUTH_RESULT_SUCCESS, 7000},
        LoginAnswerCase{"v1_error_not_a_string", 1, {200, R"({"error":401,"authToken":"tok","service":"dm:7001"})"},
                        DAPI_AUTH_RESULT_SUCCESS, 7001},
        LoginAnswerCase{"v1_no_port", 1, {200, R"({"authToken":"tok"})"}, DAPI_AUTH_RESULT_MALFORMED, 0},
        LoginAnswerCase{"v1_service_without_port", 1, {200, R"({"authToken":"tok","service":"dm"})"},
                        DAPI_AUTH_RESULT_MALFORMED, 0},
        LoginAnswerCase{"v1_service_without_host", 1, {200, R"({"authToken":"tok","service":":7000"})"},
                        DAPI_AUTH_RESULT_MALFORMED, 0},
        LoginAnswerCase{"v1_port_out_of_range", 1, {200, R"({"authToken":"tok","service":"dm:70000"})"},
                        DAPI_AUTH_RESULT_MALFORMED, 0},
        LoginAnswerCase{"v1_negative_port", 1, {200, R"({"authToken":"tok","service":"dm:-1"})"},
                        DAPI_AUTH_RESULT_MALFORMED, 0},
        LoginAnswerCase{"v1_service_not_a_string", 1, {200, R"({"authToken":"tok","service":7000})"},
                        DAPI_AUTH_RESULT_MALFORMED, 0},
        LoginAnswerCase{"v1_token_not_a_string", 1, {200, R"({"authToken":7,"service":"dm:7000"})"},
                        DAPI_AUTH_RESULT_MALFORMED, 0},
        LoginAnswerCase{"v1_empty_token", 1, {200, R"({"authToken":"","service":"dm:7000"})"},
                        DAPI_AUTH_RESULT_MALFORMED, 0},
        LoginAnswerCase{"v1_longest_token", 1, {200, R"({"authToken":")" + kToken255 + R"(","service":"dm:7002"})"},
                        DAPI_AUTH_RESULT_SUCCESS, 7002},
        LoginAnswerCase{"v1_token_too_long", 1, {200, R"({"authToken":")" + kToken256 + R"(","service":"dm:7000"})"},
                        DAPI_AUTH_RESULT_MALFORMED, 0},
        LoginAnswerCase{"v1_array", 1, {200, R"(["tok"])"}, DAPI_AUTH_RESULT_MALFORMED, 0},
        LoginAnswerCase{"v1_not_json", 1, {200, "<html>welcome</html>"}, DAPI_AUTH_RESULT_MALFORMED, 0},
        LoginAnswerCase{"v1_empty_body", 1, {200, ""}, DAPI_AUTH_RESULT_MALFORMED, 0},
        LoginAnswerCase{"v1_redirect", 1, {302, R"({"authToken":"tok","service":"dm:7000"})", "/elsewhere"},
                        DAPI_AUTH_RESULT_CONNECT_FAILED, 0},
        LoginAnswerCase{"v1_huge_body", 1, {200, padded(R"({"authToken":"tok","service":"dm:7000"})")},
                        DAPI_AUTH_RESULT_MALFORMED, 0},
        LoginAnswerCase{"v2_unauthorised", 2, {401, R"({"error":"unauthorised"})"}, DAPI_AUTH_RESULT_UNAUTHORISED,
                        0},
        LoginAnswerCase{"v2_forbidden_whatever_the_body", 2, {403, "<html>no</html>"},
                        DAPI_AUTH_RESULT_UNAUTHORISED, 0},
        LoginAnswerCase{"v2_server_error", 2, {500, R"({"authToken":"tok","servicePort":7000})"},
                        DAPI_AUTH_RESULT_CONNECT_FAILED, 0},
        LoginAnswerCase{"v2_redirect", 2, {307, R"({"authToken":"tok","servicePort":7000})", "/elsewhere"},
                        DAPI_AUTH_RESULT_CONNECT_FAILED, 0},
        LoginAnswerCase{"v2_port_as_text", 2, {200, R"({"authToken":"tok","servicePort":"7000"})"},
                        DAPI_AUTH_RESULT_MALFORMED, 0},
        LoginAnswerCase{"v2_port_as_real", 2, {200, R"({"authToken":"tok","servicePort":7000.0})"},
                        DAPI_AUTH_RESULT_MALFORMED, 0},
        LoginAnswerCase{"v2_port_zero", 2, {200, R"({"authToken":"tok","servicePort":0})"},
                        DAPI_AUTH_RESULT_MALFORMED, 0},
        LoginAnswerCase{"v2_port_too_big", 2, {200, R"({"authToken":"tok","servicePort":65536})"},
                        DAPI_AUTH_RESULT_MALFORMED, 0},
        LoginAnswerCase{"v2_api1_port_form", 2, {200, R"({"authToken":"tok","service":"dm:7000"})"},
                        DAPI_AUTH_RESULT_MALFORMED, 0},
        LoginAnswerCase{"v2_empty_body", 2, {200, ""}, DAPI_AUTH_RESULT_MALFORMED, 0},
        LoginAnswerCase{"v2_huge_body_without_length", 2,
                        {200, padded(R"({"authToken":"tok","servicePort":7000})"), "", true},
                        DAPI_AUTH_RESULT_MALFORMED, 0},
        LoginAnswerCase{"v2_ok", 2, {200, R"({"authToken":"tok","servicePort":7003})"}, DAPI_AUTH_RESULT_SUCCESS,
                        7003}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Peers that misbehave ------------------------------------------------------

enum class PeerKind { plain_garbage, tls_then_garbage, silent, stalled_body, refused };

struct PeerCase {
    const char *name;
    PeerKind kind;
    dapi_auth_result_t result;
    const char *log_fragment;
};

class Peers : public DapiAuthTest, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(Peers, EndInAClearResultWithinTheTimeOut)
{
    const PeerCase &c = GetParam();
    // Short time-outs only where they are what ends the transfer.
    if (c.kind == PeerKind::silent || c.kind == PeerKind::stalled_body) {
        ASSERT_EQ(dapi_auth__set_timeouts(client_, 1000, 2000), AUD_SUCCESS);
    }
    // Each case uses one of these, or a closed port; the pointers keep the peer alive until the
    // end of the test.
    std::unique_ptr<RawPeer> raw;
    std::unique_ptr<HttpsServer> https;
    uint16_t port = 0;
    switch (c.kind) {
    case PeerKind::plain_garbage:
        raw = std::make_unique<RawPeer>(RawPeer::Mode::plain_garbage);
        port = raw->port();
        break;
    case PeerKind::tls_then_garbage:
        raw = std::make_unique<RawPeer>(RawPeer::Mode::tls_then_garbage, &pki_.server);
        port = raw->port();
        break;
    case PeerKind::silent:
        raw = std::make_unique<RawPeer>(RawPeer::Mode::silent);
        port = raw->port();
        break;
    case PeerKind::stalled_body: {
        Reply stall{200, ""};
        stall.stall = true;
        https = std::make_unique<HttpsServer>(pki_.server, nullptr, manager({stall}));
        port = https->port();
        break;
    }
    case PeerKind::refused:
        // closed_port gives a port whose socket has been closed, so the connection is refused.
        port = closed_port();
        break;
    }
    ASSERT_NE(port, 0);
    EXPECT_EQ(identify(port), c.result) << log_;
    EXPECT_EQ(dapi_auth__get_phase(client_), DAPI_AUTH_PHASE_IDLE);
    EXPECT_NE(log_.find(c.log_fragment), std::string::npos) << log_;
    // Nothing of the transfer is left in the loop.
    EXPECT_EQ(aud_runloop_watch_count(aud_env_get_runloop(env_), AUD_WATCH_READ), 0u);
    EXPECT_EQ(aud_runloop_watch_count(aud_env_get_runloop(env_), AUD_WATCH_WRITE), 0u);
}

// A peer that is not TLS fails the handshake. TLS followed by non-HTTP bytes, a silent peer and a
// stalled body all end as CONNECTION_ERROR, the last two through the timeout. A refused connection
// is CONNECT_FAILED.
INSTANTIATE_TEST_SUITE_P(
    Kinds, Peers,
    ::testing::Values(
        PeerCase{"not_tls", PeerKind::plain_garbage, DAPI_AUTH_RESULT_TLS_HANDSHAKE, "cURL error: "},
        PeerCase{"tls_then_not_http", PeerKind::tls_then_garbage, DAPI_AUTH_RESULT_CONNECTION_ERROR,
                 "Connect Error cURL code: "},
        PeerCase{"silent", PeerKind::silent, DAPI_AUTH_RESULT_CONNECTION_ERROR, "Connect Error cURL code: Timeout"},
        PeerCase{"stalled_body", PeerKind::stalled_body, DAPI_AUTH_RESULT_CONNECTION_ERROR,
                 "Connect Error cURL code: Timeout"},
        PeerCase{"refused", PeerKind::refused, DAPI_AUTH_RESULT_CONNECT_FAILED, "cURL error: "}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DapiAuthTest, WaitsInTheEventLoopWithoutSpinning)
{
    // Accepts and never answers, so only the time-outs end the transfer.
    RawPeer silent(RawPeer::Mode::silent);
    ASSERT_EQ(dapi_auth__set_timeouts(client_, 1500, 1500), AUD_SUCCESS);
    ASSERT_EQ(dapi_auth__identify(client_, "127.0.0.1", silent.port()), AUD_SUCCESS);
    // Long waits: the loop wakes only for the socket and libcurl's timers.
    int passes = 0;
    // Each pass may wait up to 10 s. A loop woken only by the socket and the timers needs few
    // passes to cover the 1.5 s time-outs, while one woken without cause would soon pass the limit
    // of 60.
    const aud_utime_t wait = aud_utime_from_us(10 * 1000000);
    const auto bound = Clock::now() + std::chrono::seconds(30);
    while (results_.empty() && Clock::now() < bound) {
        aud_runloop_process_once(aud_env_get_runloop(env_), &wait);
        ++passes;
    }
    ASSERT_EQ(results_.size(), 1u);
    EXPECT_EQ(results_[0], DAPI_AUTH_RESULT_CONNECTION_ERROR);
    // The count is written into the test's recorded properties for inspection.
    RecordProperty("passes", passes);
    EXPECT_LT(passes, 60) << "the loop spun while the server said nothing";
}

// ---- Driving the client from its own callback, replacing and dropping ----------

TEST_F(DapiAuthTest, LogsInFromTheIdentifyResultAndIsReleasedFromTheLoginResult)
{
    HttpsServer server(pki_.server, nullptr, manager({}));
    // The first result, from identify, starts the log-in inside the callback. The second, from the
    // log-in, releases the client inside the callback and clears client_ so the fixture no longer
    // refers to it.
    on_result_ = [&](dapi_auth_result_t result) {
        if (results_.size() == 1) {
            ASSERT_EQ(result, DAPI_AUTH_RESULT_SUCCESS);
            EXPECT_EQ(dapi_auth__login(client_, kUser, kPassword), AUD_SUCCESS);
        } else {
            dapi_auth__release(client_);
            client_ = nullptr;
        }
    };
    ASSERT_EQ(dapi_auth__identify(client_, "127.0.0.1", server.port()), AUD_SUCCESS);
    ASSERT_TRUE(run_until([&] { return results_.size() == 2; })) << log_;
    EXPECT_EQ(results_[1], DAPI_AUTH_RESULT_SUCCESS);
    EXPECT_EQ(client_, nullptr);
    // The loop keeps running to show that no further result arrives after the release.
    run_for(std::chrono::milliseconds(200));
    EXPECT_EQ(results_.size(), 2u);
}

TEST_F(DapiAuthTest, ANewIdentifyReplacesTheRunningOne)
{
    RawPeer silent(RawPeer::Mode::silent);
    HttpsServer server(pki_.server, nullptr, manager({}));
    ASSERT_EQ(dapi_auth__identify(client_, "127.0.0.1", silent.port()), AUD_SUCCESS);
    // Waiting for the connection means the first transfer is in progress when it is replaced.
    ASSERT_TRUE(run_until([&] { return silent.connections() > 0; }));
    ASSERT_EQ(dapi_auth__identify(client_, "127.0.0.1", server.port()), AUD_SUCCESS);
    // The first transfer is gone at once: its connection closes.
    EXPECT_TRUE(run_until([&] { return silent.closed_by_client() == 1; }));
    ASSERT_TRUE(run_until([&] { return !results_.empty(); }));
    // A single result, from the replacing identify; the replaced transfer reports nothing.
    EXPECT_EQ(results_[0], DAPI_AUTH_RESULT_SUCCESS) << log_;
    run_for(std::chrono::milliseconds(300));
    EXPECT_EQ(results_.size(), 1u) << log_;
    EXPECT_EQ(aud_runloop_watch_count(aud_env_get_runloop(env_), AUD_WATCH_READ), 0u);
}

TEST_F(DapiAuthTest, ResetAndReleaseDuringATransferReportNothing)
{
    // After the first identify, every answer stalls until the server stops.
    std::atomic<int> answered{0};
    // answered counts handler calls. The first, the identify, gets a normal answer; every later
    // one stalls until the server stops or 30 s pass.
    HttpsServer server(pki_.server, nullptr, [&](const Request &r) {
        if (answered++ == 0)
            return manager({})(r);
        Reply stall;
        stall.stall = true;
        return stall;
    });
    ASSERT_EQ(identify(server.port()), DAPI_AUTH_RESULT_SUCCESS);
    ASSERT_EQ(dapi_auth__login(client_, kUser, kPassword), AUD_SUCCESS);
    // The second request is the log-in, now stalled.
    ASSERT_TRUE(run_until([&] { return server.requests().size() == 2; }));
    ASSERT_EQ(dapi_auth__reset(client_), AUD_SUCCESS);
    EXPECT_EQ(dapi_auth__get_phase(client_), DAPI_AUTH_PHASE_IDLE);
    run_for(std::chrono::milliseconds(300));
    // Only identify's result is there; the reset during the stalled log-in added none.
    EXPECT_EQ(results_.size(), 1u);

    ASSERT_EQ(dapi_auth__identify(client_, "127.0.0.1", server.port()), AUD_SUCCESS);
    // The third request is a new identify, which stalls too; the client is released while it
    // waits.
    ASSERT_TRUE(run_until([&] { return server.requests().size() == 3; }));
    dapi_auth__release(client_);
    client_ = nullptr;
    // The stalled answer is woken when the server is destroyed at the end of the test.
    run_for(std::chrono::milliseconds(300));
    EXPECT_EQ(results_.size(), 1u);
    EXPECT_EQ(aud_runloop_watch_count(aud_env_get_runloop(env_), AUD_WATCH_READ), 0u);
    EXPECT_EQ(aud_runloop_watch_count(aud_env_get_runloop(env_), AUD_WATCH_WRITE), 0u);
}

TEST_F(DapiAuthTest, EntryPointsCheckTheirArgumentsAndPhase)
{
    const char *text = nullptr;
    size_t length = 0;
    int version = 0;
    uint16_t port = 0;
    EXPECT_EQ(dapi_auth__new(env_, nullptr), AUD_ERR_INVALIDPARAMETER);
    // Set to a non-null value first, so the check below shows that a failed dapi_auth__new clears
    // its out-parameter.
    dapi_auth_t *other = reinterpret_cast<dapi_auth_t *>(1);
    EXPECT_EQ(dapi_auth__new(nullptr, &other), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(other, nullptr);
    dapi_auth__release(nullptr);

    // Addresses that are empty or carry a path, a space, a user part, a query or a newline are
    // refused, as are a null address, port 0 and a 300-character name.
    for (const char *address : {"", "dm.local/evil", "dm local", "user@dm.local", "dm.local?x", "dm\n"})
        EXPECT_EQ(dapi_auth__identify(client_, address, 8443), AUD_ERR_INVALIDPARAMETER) << address;
    EXPECT_EQ(dapi_auth__identify(client_, nullptr, 8443), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(dapi_auth__identify(client_, "127.0.0.1", 0), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(dapi_auth__identify(client_, std::string(300, 'a').c_str(), 8443), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(dapi_auth__login(client_, nullptr, "x"), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(dapi_auth__login(client_, "x", nullptr), AUD_ERR_INVALIDPARAMETER);

    // Nothing learned yet.
    EXPECT_EQ(dapi_auth__login(client_, kUser, kPassword), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(dapi_auth__get_identity(client_, &text, &length), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(dapi_auth__get_login_api_version(client_, &version), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(dapi_auth__get_token(client_, &text, &length), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(dapi_auth__get_service_port(client_, &port), AUD_ERR_INVALIDSTATE);
    EXPECT_FALSE(dapi_auth__identity_is_default(client_));
    // Discarding when there is no token succeeds and leaves the phase IDLE.
    EXPECT_EQ(dapi_auth__discard_token(client_), AUD_SUCCESS);
    EXPECT_EQ(dapi_auth__get_phase(client_), DAPI_AUTH_PHASE_IDLE);

    // While identifying, a log-in has to wait.
    HttpsServer server(pki_.server, nullptr, manager({}));
    ASSERT_EQ(dapi_auth__identify(client_, "127.0.0.1", server.port()), AUD_SUCCESS);
    // While identifying, the log-in and the identity getter refuse with AUD_ERR_INVALIDSTATE.
    EXPECT_EQ(dapi_auth__login(client_, kUser, kPassword), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(dapi_auth__get_identity(client_, &text, &length), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(next_result(), DAPI_AUTH_RESULT_SUCCESS);

    EXPECT_STREQ(dapi_auth__get_default_identity(client_), DAPI_AUTH_DEFAULT_IDENTITY);
    // A 64-character text is refused as the default identity.
    EXPECT_EQ(dapi_auth__set_default_identity(client_, std::string(64, 'x').c_str()), AUD_ERR_INVALIDPARAMETER);
    // 3600001 as the first time-out is refused.
    EXPECT_EQ(dapi_auth__set_timeouts(client_, 3600001, 0), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(dapi_auth__set_result_callback(nullptr, nullptr, nullptr), AUD_ERR_INVALIDPARAMETER);
    // Given null, the phase getter reports IDLE.
    EXPECT_EQ(dapi_auth__get_phase(nullptr), DAPI_AUTH_PHASE_IDLE);
}

// Pins the compiled-in default identity and checks that the built-in CA is empty.
TEST(DapiAuthConstants, DefaultIdentityAndEmptyBuiltInCa)
{
    EXPECT_STREQ(DAPI_AUTH_DEFAULT_IDENTITY, "rxr675//eOuy7W9uZaLqzukZru4G4Hb+QgNqcrcVvPebwiWvJ+6=");
    EXPECT_STREQ(DAPI_AUTH_BUILTIN_CA_PEM, "");
}

// ---- Secrets -------------------------------------------------------------------

// Standard output and standard error go to files while alive.
class CapturedOutput {
public:
    CapturedOutput()
    {
        // C streams are flushed first so output buffered earlier does not land in the files. Then
        // each of descriptors 1 and 2 (i + 1) is saved as a duplicate and pointed at a fresh
        // temporary file.
        std::fflush(stdout);
        std::fflush(stderr);
        for (int i = 0; i < 2; ++i) {
            char tmpl[] = "/tmp/dapi-auth-out.XXXXXX";
            files_[i] = mkstemp(tmpl);
            names_[i] = tmpl;
            saved_[i] = dup(i + 1);
            dup2(files_[i], i + 1);
        }
    }
    ~CapturedOutput() { restore(); }
    // Runs once: it flushes, puts the saved descriptors back, reads and deletes both files, and
    // returns the standard output text followed by the standard error text. Later calls, including
    // the destructor's, return "".
    std::string restore()
    {
        std::string text;
        if (restored_)
            return text;
        std::fflush(stdout);
        std::fflush(stderr);
        for (int i = 0; i < 2; ++i) {
            dup2(saved_[i], i + 1);
            close(saved_[i]);
            close(files_[i]);
            std::ifstream in(names_[i]);
            std::stringstream s;
            s << in.rdbuf();
            text += s.str();
            std::remove(names_[i].c_str());
        }
        restored_ = true;
        return text;
    }

private:
    // Descriptors of the temporary files; saved_ holds duplicates of the original standard output
    // and standard error.
    int files_[2] = {-1, -1};
    int saved_[2] = {-1, -1};
    std::string names_[2];
    bool restored_ = false;
};

std::string percent_encoded(const std::string &s)
{
    // Every byte outside letters, digits and - . _ ~ becomes %XX in upper-case hex; for example,
    // "&" becomes "%26" and a space "%20". This gives the password's form as encoded for the wire.
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

TEST_F(DapiAuthTest, PasswordTokenAndBodiesReachNoLogAndNoOutput)
{
    // Every sink of the environment logger and the process logger is on at
    // its most talkative level.
    aud_log_t *log = aud_env_get_log(env_);
    // Every sink of the environment's logger is turned up to verbose.
    for (aud_log_sink_t sink : {AUD_LOG_SINK_STDOUT, AUD_LOG_SINK_STDERR, AUD_LOG_SINK_DEBUGGER})
        aud_log_set_sink_level(log, sink, AUD_LOG_VERBOSE);
    // The process logger writes at debug level to standard output and standard error, which the
    // capture below collects.
    aud_plog_set_threshold(AUD_PLOG_DEBUG);
    aud_plog_set_stream_threshold(AUD_PLOG_DEBUG);
    aud_plog_set_sinks(AUD_PLOG_SINK_STDOUT | AUD_PLOG_SINK_STDERR);

    int login_answers = 0;
    Script script;
    HttpsServer server(pki_.server, nullptr, [&](const Request &r) -> Reply {
        // The third log-in answer is the one the final login() call expects to be MALFORMED; the
        // token sits in the text the parser cannot use.
        if (r.path == "/api/login" && ++login_answers == 3) // the token where the parser stumbles
            return {200, std::string(R"({"authToken" ")") + kToken + R"(", "motd":")" + kBodyMarker + "\"}"};
        return manager(script)(r);
    });
    // Capture starts after the server is set up and before the first transfer.
    CapturedOutput output;
    EXPECT_EQ(identify(server.port()), DAPI_AUTH_RESULT_SUCCESS);
    EXPECT_EQ(login(kUser, "wrong&password"), DAPI_AUTH_RESULT_UNAUTHORISED);
    EXPECT_EQ(login(), DAPI_AUTH_RESULT_SUCCESS);
    EXPECT_EQ(login(), DAPI_AUTH_RESULT_MALFORMED);
    // Restored before the checks, so failure messages print to the real terminal; the captured
    // text is joined with the lines from the log callback.
    const std::string everything = output.restore() + log_;

    // The capture did see the client's lines.
    EXPECT_NE(everything.find("Attempting to login on"), std::string::npos) << everything;
    EXPECT_NE(everything.find("Received authToken from server"), std::string::npos) << everything;
    EXPECT_NE(everything.find("Error in server response"), std::string::npos) << everything;
    // The password is searched for both as written and percent-encoded, since the form carries the
    // encoded form.
    for (const std::string &secret : {std::string(kPassword), percent_encoded(kPassword), std::string("wrong&password"),
                                      std::string(kToken), std::string(kBodyMarker)})
        EXPECT_EQ(everything.find(secret), std::string::npos) << secret << " leaked:\n" << everything;
}

} // namespace
