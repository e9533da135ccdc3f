/*
 * Turns the Domain Manager command-line options into a Cli, starts the simulated Domain Manager
 * over the rack network and ConMon server, and maps SIGUSR1/SIGUSR2 onto its away/back toggle and
 * connection drops. default_cli gives the starting Cli, and parse_option is offered each argument
 * in turn. start then builds the domains and a RackDirectory, creates the DdmSim, prints where it
 * listens, advertises it over mDNS and hands ownership to Running. After install_signals,
 * poll_signals acts on the flags the handlers set. stop takes things down again, detaching the
 * directory and removing the advert before releasing the simulator.
 */
#include "sim/ddm/ddm_cli.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "netaudio/platform/aud_socket.h"

#ifndef KOU_DDM_TEST_CA_DIR
// With no build-supplied folder the path stays empty, and start then refuses to run unless
// --ddm-certs names a folder.
#define KOU_DDM_TEST_CA_DIR ""
#endif

namespace osim::ddm {

namespace {

// The handlers only store a flag, since little else is allowed in a signal handler; poll_signals
// reads and clears these flags outside the handler.
volatile std::sig_atomic_t g_toggle_away = 0;
volatile std::sig_atomic_t g_drop = 0;

void on_usr1(int)
{
    g_toggle_away = 1;
}
void on_usr2(int)
{
    g_drop = 1;
}

// strtoul with base 0 accepts decimal, 0x hex and leading-0 octal. Empty text, trailing characters
// and values above max are rejected: with max 65535, "0x10" gives 16, while "12ms" and "70000"
// fail.
bool number(const std::string &text, unsigned long max, unsigned long *out)
{
    char *end = nullptr;
    if (text.empty())
        return false;
    *out = std::strtoul(text.c_str(), &end, 0);
    return end && !*end && *out <= max;
}

// Any other text fails and leaves *out as it was.
bool certificate(const std::string &text, Certificate *out)
{
    if (text == "server")
        *out = Certificate::SERVER;
    else if (text == "other")
        *out = Certificate::OTHER;
    else if (text == "rogue")
        *out = Certificate::ROGUE;
    else
        return false;
    return true;
}

// Applies one KEY or KEY=VALUE setting to cli->faults, or to a certificate option. It returns
// false for an unknown key or an unusable value.
bool fault_setting(const std::string &setting, Cli *cli)
{
    const size_t eq = setting.find('=');
    const std::string key = setting.substr(0, eq);
    // Without '=' the value is empty, so keys that need a number fail: "slow" alone is rejected,
    // "slow=250" sets slow_ms to 250.
    const std::string value = eq == std::string::npos ? "" : setting.substr(eq + 1);
    Faults &f = cli->faults;
    unsigned long n = 0;
    // Keys without a value ignore anything after '='. Status codes must lie in 100..599, "slow" is
    // capped at 600000 ms, "domains" at 60000 and "huge-body" at 1 GiB.
    if (key == "refuse-tokens")
        f.refuse_tokens = true;
    else if (key == "no-domain-list")
        f.withhold_domain_list = true;
    else if (key == "ignore-keepalives")
        f.ignore_keepalives = true;
    else if (key == "wrong-sync")
        f.sync = SYNC_FROM_CLIENT;
    else if (key == "slow" && number(value, 600000, &n))
        f.slow_ms = static_cast<uint32_t>(n);
    else if (key == "domains" && number(value, 60000, &n))
        f.many_domains = static_cast<uint32_t>(n);
    else if (key == "bad-domain-list" && value == "unterminated")
        f.domain_list = DomainListFault::UNTERMINATED_NAME;
    else if (key == "bad-domain-list" && value == "offset")
        f.domain_list = DomainListFault::OFFSET_BEYOND;
    else if (key == "bad-domain-list" && value == "count")
        f.domain_list = DomainListFault::COUNT_BEYOND;
    else if (key == "https-cert")
        return certificate(value, &cli->options.https_certificate);
    else if (key == "control-cert")
        return certificate(value, &cli->options.control_certificate);
    else if (key == "identify-status" && number(value, 599, &n) && n >= 100)
        f.identify_status = static_cast<int>(n);
    else if (key == "login-status" && number(value, 599, &n) && n >= 100)
        f.login_status = static_cast<int>(n);
    else if (key == "huge-body" && number(value, 1ul << 30, &n))
        f.huge_body = n;
    else if (key == "redirect")
        f.login_redirect = true;
    else if (key == "no-port")
        f.login_without_port = true;
    else if (key == "no-token")
        f.login_without_token = true;
    else
        return false;
    return true;
}

// Empty pieces are kept because the loop runs while from <= size. So "a,,b" gives "a", "", "b";
// "a," gives "a", ""; and "" gives a single empty string.
std::vector<std::string> split(const std::string &text, char by)
{
    std::vector<std::string> out;
    size_t from = 0;
    while (from <= text.size()) {
        size_t at = text.find(by, from);
        if (at == std::string::npos)
            at = text.size();
        out.push_back(text.substr(from, at - from));
        from = at + 1;
    }
    return out;
}

std::string dotted(uint32_t a)
{
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
    return text;
}

} // namespace

// Every other field keeps Cli's own defaults.
Cli default_cli()
{
    Cli cli;
    cli.options.https_port = 8443;
    cli.options.cert_dir = KOU_DDM_TEST_CA_DIR;
    return cli;
}

void print_usage(std::FILE *to)
{
    std::fprintf(to,
                 "\n"
                 "Domain Manager (on unless --no-ddm): HTTPS identify and log-in on --ddm-port\n"
                 "(default 8443) and a TLS control service (domain list, keepalives, tunnelled\n"
                 "ARCP and ConMon to the racks of its domains), advertised over mDNS as\n"
                 "default._netaudio-ddm-c._tcp. Its certificates come from the test CA folder\n"
                 "the build makes (point the program at its ca.crt with KOU_DDM_CA).\n"
                 "  --no-ddm                  no Domain Manager\n"
                 "  --ddm-address A.B.C.D     where it listens (default: the ARCP address)\n"
                 "  --ddm-port N              HTTPS port (default 8443; 0: any free port)\n"
                 "  --ddm-control-port N      control service port (default any free port)\n"
                 "  --ddm-user NAME           (default engineer)\n"
                 "  --ddm-password TEXT       (default ostrand)\n"
                 "  --ddm-api 1|2             login API (default 2)\n"
                 "  --ddm-identify 404|V[,V]  \"/dapi\" answers 404, or these versions (e.g. v2,v1)\n"
                 "  --ddm-domain NAME=RACK[,RACK...]  a domain and its racks (repeatable); by\n"
                 "                            default \"Main Stage\" holds the first half of the\n"
                 "                            racks and \"Studio B\" the rest\n"
                 "  --ddm-keepalive SECONDS   keepalive period; silent clients close after 3\n"
                 "  --ddm-certs DIR           test CA folder (ca.crt, server.crt, server.key, ...)\n"
                 "  --ddm-no-chain            send the server certificate without the CA\n"
                 "  --ddm-no-advert           no mDNS advert\n"
                 "  --ddm-advert-host HOST    SRV target (default localhost, or the address)\n"
                 "  --ddm-fault SETTING[,SETTING...]  (repeatable)\n"
                 "      refuse-tokens  no-domain-list  ignore-keepalives  wrong-sync  slow=MS\n"
                 "      domains=N (a list of N domains)  bad-domain-list=unterminated|offset|count\n"
                 "      https-cert=other|rogue  control-cert=other|rogue (other: same CA, another\n"
                 "      key; rogue: an untrusted CA)  identify-status=N  login-status=N\n"
                 "      huge-body=BYTES  redirect  no-port  no-token\n"
                 "  kill -USR1 <pid>: the Domain Manager goes away (again: comes back);\n"
                 "  kill -USR2 <pid>: its control connections drop.\n");
}

// Returns 0 for an argument that is neither --no-ddm nor --ddm*, so the caller can try other
// parsers. It returns 1 when the argument is consumed, with *i moved past any value, and -1 after
// printing an error.
int parse_option(int argc, char **argv, int *i, Cli *cli)
{
    const std::string a = argv[*i];
    // rfind at position 0 is a prefix test.
    if (a.rfind("--ddm", 0) != 0 && a != "--no-ddm")
        return 0;
    // Advances *i only when another argument follows; the value is consumed even if it later
    // proves invalid.
    auto value = [&](std::string *out) {
        if (*i + 1 >= argc)
            return false;
        *out = argv[++*i];
        return true;
    };
    std::string v;
    unsigned long n = 0;
    bool ok = true;
    if (a == "--no-ddm") {
        cli->enabled = false;
    } else if (a == "--ddm-no-chain") {
        cli->options.send_chain = false;
    } else if (a == "--ddm-no-advert") {
        cli->advertise = false;
    } else if (!value(&v)) {
        ok = false;
    } else if (a == "--ddm-address") {
        // address_given keeps start from replacing this with the first rack's ARCP address.
        aud_sockaddr_t at{};
        ok = aud_sockaddr_from_text(&at, v.c_str(), 0) == AUD_SUCCESS;
        cli->options.address = aud_sockaddr_ipv4(&at);
        cli->address_given = true;
    } else if (a == "--ddm-port" && number(v, 65535, &n)) {
        cli->options.https_port = static_cast<uint16_t>(n);
    } else if (a == "--ddm-control-port" && number(v, 65535, &n)) {
        cli->options.control_port = static_cast<uint16_t>(n);
    } else if (a == "--ddm-user" && !v.empty()) {
        cli->options.user = v;
    } else if (a == "--ddm-password") {
        cli->options.password = v;
    } else if (a == "--ddm-api" && (v == "1" || v == "2")) {
        cli->options.login_api = v == "1" ? 1 : 2;
    } else if (a == "--ddm-identify") {
        if (v == "404")
            cli->options.identify_404 = true;
        else
            cli->options.identify_versions = split(v, ',');
    } else if (a == "--ddm-domain") {
        // NAME must be nonempty. Empty rack names are dropped, so "Studio=" makes a domain with no
        // racks.
        const size_t eq = v.find('=');
        ok = eq != std::string::npos && eq > 0;
        if (ok) {
            std::vector<std::string> racks;
            for (const std::string &r : split(v.substr(eq + 1), ','))
                if (!r.empty())
                    racks.push_back(r);
            cli->domains.emplace_back(v.substr(0, eq), racks);
        }
    } else if (a == "--ddm-keepalive" && number(v, 86400, &n) && n > 0) {
        cli->options.keepalive_period_s = static_cast<uint32_t>(n);
    } else if (a == "--ddm-certs" && !v.empty()) {
        cli->options.cert_dir = v;
    } else if (a == "--ddm-advert-host" && !v.empty()) {
        cli->advert_host = v;
    } else if (a == "--ddm-fault") {
        // Settings apply left to right and stop at the first bad one; those before it stay
        // applied.
        for (const std::string &s : split(v, ','))
            ok = ok && fault_setting(s, cli);
    } else {
        ok = false;
    }
    if (!ok)
        std::fprintf(stderr, "ostrand-sim: bad Domain Manager option %s%s%s\n", a.c_str(), v.empty() ? "" : " ",
                     v.c_str());
    return ok ? 1 : -1;
}

// With the Domain Manager disabled it succeeds and leaves *out empty. Otherwise it needs ca.crt in
// the certificate folder. Only on success does *out own the directory and simulator.
aud_error_t start(Cli &cli, aud_runloop_t *loop, RackNetwork &network, osim_conmon_t *server, Running *out)
{
    *out = Running{};
    if (!cli.enabled)
        return AUD_SUCCESS;
    struct stat st {};
    const std::string ca = cli.options.cert_dir + "/ca.crt";
    if (cli.options.cert_dir.empty() || stat(ca.c_str(), &st) != 0) {
        std::fprintf(stderr,
                     "ostrand-sim: Domain Manager not started: no test CA in \"%s\" (build the ddm-test-ca "
                     "target or run sim/ddm/make-test-ca.sh DIR and give --ddm-certs DIR)\n",
                     cli.options.cert_dir.c_str());
        return AUD_ERR_NOTFOUND;
    }
    // The default listen address is the first rack's ARCP address when racks exist.
    if (!cli.address_given && network.size())
        cli.options.address = network.arcp(0)->address();
    // Domains and their racks.
    std::vector<Domain> domains = default_domains();
    std::vector<std::vector<std::string>> members;
    // Without --ddm-domain, members[0] and members[1] pair with the first two default domains.
    // With half = (size + 1) / 2, five racks split as three and two.
    if (cli.domains.empty()) {
        members.resize(2);
        const size_t half = (network.size() + 1) / 2;
        for (size_t r = 0; r < network.size(); ++r)
            members[r < half ? 0 : 1].push_back(network.arcp(r)->name());
    } else {
        // Each user domain copies a default domain cyclically as its template, then gets its own
        // name, an empty description and id i + 1. The id is also written big-endian into the last
        // two uuid bytes, so the uuids differ: id 3 gives uuid[14] = 0, uuid[15] = 3.
        const std::vector<Domain> templates = domains;
        domains.clear();
        for (size_t i = 0; i < cli.domains.size(); ++i) {
            Domain d = templates[i % templates.size()];
            d.name = cli.domains[i].first;
            d.description.clear();
            d.id = static_cast<uint16_t>(i + 1);
            d.uuid[14] = static_cast<uint8_t>(d.id >> 8);
            d.uuid[15] = static_cast<uint8_t>(d.id);
            domains.push_back(d);
            members.push_back(cli.domains[i].second);
        }
    }
    cli.options.domains = domains;
    // A rack name the network does not have fails the whole start.
    auto directory = std::make_unique<RackDirectory>(network, server);
    for (size_t i = 0; i < domains.size(); ++i)
        for (const std::string &rack : members[i])
            if (directory->assign(rack, domains[i].id) != AUD_SUCCESS) {
                std::fprintf(stderr, "ostrand-sim: no rack %s for --ddm-domain\n", rack.c_str());
                return AUD_ERR_NOTFOUND;
            }
    std::unique_ptr<DdmSim> sim;
    if (aud_error_t e = DdmSim::create(loop, directory.get(), cli.options, &sim)) {
        std::fprintf(stderr, "ostrand-sim: Domain Manager not started: %s\n", aud_error_message(e));
        return e;
    }
    // Faults are set before the directory is attached to the simulator.
    sim->set_faults(cli.faults);
    directory->attach(sim.get());
    const std::string address = dotted(cli.options.address);
    std::printf("ostrand-sim: Domain Manager on https://%s:%u (login API %d), control service on port %u\n",
                address.c_str(), sim->https_port(), cli.options.login_api, sim->control_port());
    std::printf("ostrand-sim: Domain Manager user \"%s\", password \"%s\"\n", cli.options.user.c_str(),
                cli.options.password.c_str());
    std::printf("ostrand-sim: Domain Manager test CA %s (KOU_DDM_CA=%s)\n", sim->ca_path().c_str(),
                sim->ca_path().c_str());
    for (size_t i = 0; i < domains.size(); ++i) {
        std::string list;
        for (const std::string &rack : members[i])
            list += (list.empty() ? "" : ", ") + rack;
        std::printf("ostrand-sim: domain \"%s\": %s\n", domains[i].name.c_str(), list.empty() ? "(no racks)" : list.c_str());
    }
    // The advert is only made when there are racks. Its host is --ddm-advert-host if given, else
    // "localhost" for a 127.x address, else the dotted address. A failed add_service is not
    // reported.
    if (cli.advertise && network.size()) {
        ostrand::sim::MdnsService advert;
        advert.instance = "default";
        advert.type = "_netaudio-ddm-c";
        advert.proto = "_tcp";
        advert.host = !cli.advert_host.empty() ? cli.advert_host
                      : (cli.options.address >> 24) == 127 ? std::string("localhost")
                                                           : address;
        advert.address = cli.options.address;
        advert.port = sim->https_port();
        advert.txt = {{"txtvers", "1"}, {"api", cli.options.login_api == 1 ? "v1" : "v2"}};
        if (network.mdns().add_service(advert) == AUD_SUCCESS)
            std::printf("ostrand-sim: Domain Manager advertised over mDNS as default._netaudio-ddm-c._tcp "
                        "(%s:%u)\n",
                        advert.host.c_str(), advert.port);
    }
    // Flushing makes the banner visible at once when stdout is a pipe or file.
    std::fflush(stdout);
    out->directory = std::move(directory);
    out->sim = std::move(sim);
    out->network = &network;
    return AUD_SUCCESS;
}

// Must precede poll_signals for the signals to have any effect.
void install_signals()
{
    std::signal(SIGUSR1, on_usr1);
    std::signal(SIGUSR2, on_usr2);
}

// With no simulator, pending flags are cleared so a signal received now cannot act later. When
// both flags are set, the drop happens before the away toggle.
void poll_signals(Running &running)
{
    if (!running.sim) {
        g_toggle_away = 0;
        g_drop = 0;
        return;
    }
    if (g_drop) {
        g_drop = 0;
        running.sim->drop_connections();
        std::printf("ostrand-sim: Domain Manager dropped its control connections\n");
    }
    if (g_toggle_away) {
        g_toggle_away = 0;
        // USR1 toggles the state: an away simulator tries come_back, which can fail, and a present
        // one goes away.
        if (running.sim->away()) {
            const aud_error_t e = running.sim->come_back();
            std::printf("ostrand-sim: Domain Manager %s\n", e ? "cannot come back" : "is back");
        } else {
            running.sim->go_away();
            std::printf("ostrand-sim: Domain Manager went away\n");
        }
    }
    std::fflush(stdout);
}

// The directory is detached first so it no longer refers to the simulator. The advert is removed
// only when start got as far as filling Running, and its result is ignored. The simulator is
// released before the directory it was created with.
void stop(Running &running)
{
    if (running.directory)
        running.directory->attach(nullptr);
    if (running.sim && running.network)
        (void)running.network->mdns().remove_service("default", "_netaudio-ddm-c", "_tcp");
    running.sim.reset();
    running.directory.reset();
}

} // namespace osim::ddm
