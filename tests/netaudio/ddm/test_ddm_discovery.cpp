// Finding the Domain Manager, inside a private network namespace: a veth
// interface "kdd0" with 10.53.0.1 whose DNS server (from a resolver
// configuration of the test's own) is dnsmasq or a scripted server on
// 10.53.0.1:53, and the simulated mDNS responder on lo.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "netaudio/ddm/ddm_discovery.h"
#include "netaudio/ddm/ddm_discovery_internal.h"
#include "netaudio/platform/aud_env.h"
#include "netaudio/platform/aud_interface.h"
#include "netaudio/platform/aud_resolver.h"
#include "sim/mdns/sim_mdns.h"
#include "tests/netaudio/ddm/dns_test_encoder.h"

namespace {

// The veth end that SetUp creates and addresses. new_discovery binds every discovery to it, so the
// resolver configuration's server and suffix apply.
const char *const kIf = "kdd0";
const char *const kServer = "10.53.0.1";
// The SRV name the discovery is expected to ask for. It is the service name joined with the search
// suffix "kou.test" from the test's resolver configuration.
const std::string kQname = "default._netaudio-ddm-c._tcp.kou.test";

// ---- a clock the test moves by hand ----
aud_utime_t g_now{};
// freeze_clock installs this as the time source. It reports g_now, so timers see time move only
// when advance changes g_now.
void fake_clock(aud_utime_t *now, void *)
{
    *now = g_now;
}

// ---- the scripted DNS server on 10.53.0.1:53 ----
struct Query {
    uint16_t id = 0;
    uint16_t flags = 0;
    std::string name;
    uint16_t type = 0;
    // The sender address filled in by recvfrom, kept so that reply answers the discovery's own
    // socket and port.
    sockaddr_in from{};
};

// Plays the DNS server on 10.53.0.1. take reads queries without blocking and reply sends
// hand-built bytes back, so each test chooses exactly what the discovery receives and when.
class ScriptedDns {
public:
    bool open(uint16_t port = 53)
    {
        // Non-blocking, so take can run inside pump_until predicates without stalling the runloop.
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, kServer, &a.sin_addr);
        // Binding needs the kdd0 address that SetUp adds. A second instance on port 5300 sends
        // replies from the right address but the wrong port.
        return fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~ScriptedDns()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    // A query that has come in, if any (never waits).
    bool take(Query *q)
    {
        uint8_t buf[1500];
        socklen_t len = sizeof q->from;
        const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&q->from), &len);
        // 17 bytes is the least a one-question query can be: 12 header bytes, the root byte and 4
        // bytes of type and class. An empty non-blocking socket also gives a negative n and so
        // false.
        if (n < 17)
            return false;
        q->id = static_cast<uint16_t>(buf[0] << 8 | buf[1]);
        q->flags = static_cast<uint16_t>(buf[2] << 8 | buf[3]);
        q->name.clear();
        // Labels start after the 12-byte header. Each is read as a length byte and then its text,
        // without compression, and they are joined with dots until the zero byte.
        size_t p = 12;
        while (p < static_cast<size_t>(n) && buf[p] != 0) {
            if (!q->name.empty())
                q->name += '.';
            q->name.append(reinterpret_cast<char *>(buf + p + 1), buf[p]);
            p += 1 + buf[p];
        }
        // The zero byte at p and the two type bytes after it must all lie inside the datagram; the
        // class is not read.
        if (p + 3 > static_cast<size_t>(n))
            return false;
        q->type = static_cast<uint16_t>(buf[p + 1] << 8 | buf[p + 2]);
        return true;
    }
    void reply(const Query &to, const std::vector<uint8_t> &bytes)
    {
        (void)sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr *>(&to.from),
                     sizeof to.from);
    }

private:
    // Stays -1 until open creates a socket, so the destructor closes only a real descriptor.
    int fd_ = -1;
};

// ---- dnsmasq, started by the test and stopped by its pid ----
class Dnsmasq {
public:
    ~Dnsmasq() { stop(); }
    bool start(const std::vector<std::string> &extra)
    {
        std::vector<std::string> args = {"dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                                         "--no-hosts", "--no-poll", "--user=root", "--group=root", "--pid-file=",
                                         "--bind-interfaces", std::string("--listen-address=") + kServer,
                                         "--port=53", "--log-facility=-"};
        // Options specific to each test, such as an SRV record or a local domain, go after the
        // fixed ones.
        args.insert(args.end(), extra.begin(), extra.end());
        pid_ = fork();
        // In the child, std::string::data gives the writable char pointers execvp wants.
        // _exit(127) ends the child if dnsmasq cannot be run, without running the parent's
        // destructors.
        if (pid_ == 0) {
            std::vector<char *> argv;
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp("dnsmasq", argv.data());
            _exit(127);
        }
        // A failed fork leaves pid_ at -1. Otherwise start succeeds only once dnsmasq answers a
        // probe.
        return pid_ > 0 && ready();
    }
    void stop()
    {
        if (pid_ > 0) {
            // SIGTERM and then waitpid, so the process is reaped and its socket gone before
            // another test binds port 53. Resetting pid_ makes a second stop do nothing.
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

private:
    // Asks for something until dnsmasq answers (10 s at most).
    bool ready()
    {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(53);
        inet_pton(AF_INET, kServer, &to.sin_addr);
        dns_test::Builder q;
        // Flags 0x0100 set only recursion desired. Any reply at all, even an error for this name,
        // shows that dnsmasq is listening.
        q.header(0x5151, 0x0100, 1, 0, 0, 0);
        q.name("probe.invalid");
        q.question_tail(dns_test::kTypeA, 1);
        bool ok = false;
        // 50 tries with a 200 ms poll each give the 10 s ceiling. The probe is resent every try,
        // because the first can go out before dnsmasq has bound its socket.
        for (int i = 0; i < 50 && !ok; ++i) {
            (void)sendto(fd, q.bytes.data(), q.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            pollfd p{fd, POLLIN, 0};
            uint8_t buf[512];
            ok = poll(&p, 1, 200) == 1 && recv(fd, buf, sizeof buf, 0) > 0;
        }
        close(fd);
        return ok;
    }
    pid_t pid_ = -1;
};

// One result callback copied into plain values for later checks.
struct Found {
    std::string host;
    uint16_t port = 0;
    // Holds one of the DDM_DISCOVERY_SOURCE_ values, or -1 until filled.
    int source = -1;
};

class DdmDiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Deleting first clears a kdd0 left by an earlier run. Both veth ends must be up for kdd0
        // to carry traffic. These commands work only inside the private namespace, so any failure
        // skips the test instead of failing it.
        if (std::system("ip link del kdd0 2>/dev/null; ip link add kdd0 type veth peer name kdd1 && ip addr add 10.53.0.1/24 dev kdd0 && "
                        "ip link set kdd0 up && ip link set kdd1 up") != 0)
            GTEST_SKIP() << "cannot make the test interface (needs the private network namespace)";
        // mkdtemp replaces the X's in place, so the template must be a writable array, not a
        // literal.
        char dir[] = "/tmp/kou-ddm-discovery-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        resolv_ = dir_ + "/resolv.conf";
        write_resolver("nameserver 10.53.0.1\nsearch kou.test\n");
        aud_resolver_set_config_path(resolv_.c_str());
        ASSERT_EQ(aud_env_new(AUD_ENV_FLAG_LOGGER | AUD_ENV_FLAG_RUNLOOP, &env_), AUD_SUCCESS);
        aud_log_t *log = aud_env_get_log(env_);
        aud_log_set_level(log, AUD_LOG_VERBOSE);
        aud_log_set_sink_level(log, AUD_LOG_SINK_CALLBACK, AUD_LOG_VERBOSE);
        // Every verbose line lands in log_. logged searches log_ to confirm which steps the
        // discovery took.
        aud_log_set_callback(log, on_log, this);
        // Read after the interface exists; 0 would mean kdd0 is missing.
        if_index_ = if_nametoindex(kIf);
    }
    void TearDown() override
    {
        // The env goes first, before the real clock and the resolver path come back, so nothing in
        // it sees those settings change under it.
        if (env_)
            aud_env_destroy(env_);
        aud_time_set_source(nullptr, nullptr);
        aud_resolver_set_config_path(nullptr);
        // The file must be removed before rmdir, which deletes only an empty directory. Empty
        // strings mean SetUp stopped before creating them.
        if (!resolv_.empty())
            std::remove(resolv_.c_str());
        if (!dir_.empty())
            rmdir(dir_.c_str());
    }

    // ASSERT_NE inside this void helper returns only from the helper, not from the test.
    void write_resolver(const char *text)
    {
        FILE *f = std::fopen(resolv_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text, f);
        std::fclose(f);
    }
    // C-style log callback. The fixture arrives as the user pointer.
    static void on_log(void *user, unsigned, const char *line) { static_cast<DdmDiscoveryTest *>(user)->log_.push_back(line); }
    bool logged(const std::string &text) const
    {
        for (const std::string &l : log_)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
    // Seeds the fake clock with the real current time; from then on it moves only through advance.
    void freeze_clock()
    {
        aud_utime_get(&g_now);
        aud_time_set_source(fake_clock, nullptr);
    }
    // Moves whole seconds only. Timers that fall due by the new time fire on the next pass.
    void advance(int32_t secs) { g_now.secs += secs; }

    // Runs the loop until pred holds (true) or 20 s of real time pass.
    bool pump_until(const std::function<bool()> &pred, int secs = 20)
    {
        // Uses real steady time, independent of the fake clock, so a frozen clock cannot make this
        // wait forever.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            // Each pass blocks briefly for sockets, so real replies from dnsmasq or the responder
            // get read.
            const aud_utime_t wait{0, 20000};
            aud_runloop_process_once(aud_env_get_runloop(env_), &wait);
        }
        return true;
    }
    // One pass after the clock moved.
    void pass()
    {
        // A zero wait runs only what is ready now: timers the last advance made due, and readable
        // sockets.
        const aud_utime_t none{0, 0};
        aud_runloop_process_once(aud_env_get_runloop(env_), &none);
    }

    ddm_discovery_t *new_discovery()
    {
        ddm_discovery_t *d = nullptr;
        // EXPECT rather than ASSERT, because the helper returns a value. On failure a null d comes
        // back.
        EXPECT_EQ(ddm_discovery_new(env_, on_found, this, &d), AUD_SUCCESS);
        // Every discovery starts on kdd0; a test may switch it afterwards.
        if (d)
            ddm_discovery_set_interface(d, if_index_);
        return d;
    }
    static void on_found(ddm_discovery_t *, const ddm_discovery_result_t *r, void *user)
    {
        // The host is copied into a std::string, so the value stays usable after the callback
        // returns.
        static_cast<DdmDiscoveryTest *>(user)->found_.push_back({r->host, r->port, r->source});
    }

    // The simulated responder on lo, advertising the manager.
    void advertise_by_mdns(ostrand::sim::MdnsResponder &mdns, const std::string &host, uint16_t port)
    {
        // Runs only on lo with 127.0.0.1. The instance and type match kQname, so the advertised
        // mDNS name is default._netaudio-ddm-c._tcp.local.
        ASSERT_EQ(mdns.start({{if_nametoindex("lo"), 0x7f000001}}), AUD_SUCCESS);
        ostrand::sim::MdnsService s;
        s.instance = "default";
        s.type = "_netaudio-ddm-c";
        s.host = host;
        s.port = port;
        s.txt = {{"api", "2"}};
        ASSERT_EQ(mdns.add_service(s), AUD_SUCCESS);
    }

    aud_env_t *env_ = nullptr;
    std::string dir_, resolv_;
    uint32_t if_index_ = 0;
    std::vector<std::string> log_;
    std::vector<Found> found_;
};

TEST_F(DdmDiscoveryTest, TheInterfaceTakesTheResolverConfiguration)
{
    aud_interface_t iface{};
    ASSERT_EQ(aud_interface_by_index(if_index_, &iface), AUD_SUCCESS);
    EXPECT_EQ(ntohl(iface.dns_server.s_addr), 0x0a350001u);
    EXPECT_STREQ(iface.dns_suffix, "kou.test");
    ASSERT_EQ(aud_interface_by_index(if_nametoindex("lo"), &iface), AUD_SUCCESS);
    EXPECT_EQ(iface.dns_server.s_addr, 0u) << "loopback has no DNS server";
}

// The handler's way: the URL discovery finds the record through dnsmasq and
// the handler deletes the discovery inside the callback.
TEST_F(DdmDiscoveryTest, UnicastAnswerFromARealDnsServer)
{
    Dnsmasq dnsmasq;
    // --srv-host makes dnsmasq answer the SRV query for kQname with target ddm-host.kou.test and
    // port 8443.
    ASSERT_TRUE(dnsmasq.start({"--srv-host=" + kQname + ",ddm-host.kou.test,8443"})) << "dnsmasq did not start";
    struct Seen {
        ddm_client_url_discovery_t *url = nullptr;
        std::string host;
        uint16_t port = 0;
        int calls = 0;
    } seen;
    // The callback deletes the URL discovery from inside itself and clears seen.url; calls shows
    // it fires exactly once.
    ASSERT_EQ(ddm_client_url_discovery_new(
                  env_, &seen.url,
                  [](void *user, const char *host, uint16_t port) {
                      auto *s = static_cast<Seen *>(user);
                      s->host = host;
                      s->port = port;
                      s->calls++;
                      EXPECT_EQ(ddm_client_url_discovery_delete(s->url), AUD_SUCCESS);
                      s->url = nullptr;
                  },
                  &seen),
              AUD_SUCCESS);
    ASSERT_EQ(ddm_client_url_discovery_set_interface(seen.url, if_index_), AUD_SUCCESS);
    ASSERT_EQ(ddm_client_url_discovery_start(seen.url), AUD_SUCCESS);
    // Checked before any loop pass: starting already leaves the unicast query pending.
    EXPECT_EQ(ddm_discovery_get_state(ddm_client_url_discovery_get_discovery(seen.url)), DDM_DISCOVERY_QUERY_PENDING);
    ASSERT_TRUE(pump_until([&] { return seen.calls > 0; }));
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.host, "ddm-host.kou.test");
    EXPECT_EQ(seen.port, 8443);
    EXPECT_TRUE(logged("lookup_dns: Setting DNS address to a350001"));
    // The newline right after kQname shows the name is asked for exactly, with nothing appended.
    EXPECT_TRUE(logged("lookup_dns: Searching for DNS SRV " + kQname + "\n"));
    EXPECT_FALSE(logged("Searching for mDNS record")) << "the answer came before any mDNS query";
    // A few more passes: nothing runs for the deleted discovery.
    for (int i = 0; i < 5; ++i)
        pass();
}

// A name error sends the discovery to mDNS at once (the clock stands still,
// so no time-out can be the reason), and the SRV target loses its dot.
TEST_F(DdmDiscoveryTest, NameErrorStartsTheMdnsQueryAtOnce)
{
    Dnsmasq dnsmasq;
    // --local=/kou.test/ makes dnsmasq answer names under kou.test itself with no records, so the
    // SRV query gets rcode 3, a name error.
    ASSERT_TRUE(dnsmasq.start({"--local=/kou.test/"}));
    ostrand::sim::MdnsResponder mdns;
    advertise_by_mdns(mdns, "ddm-sim.local", 4443);
    // With the clock frozen, the 5 s unicast timeout cannot fire; only the error reply can start
    // mDNS.
    freeze_clock();
    ddm_discovery_t *d = new_discovery();
    ASSERT_EQ(ddm_discovery_lookup(d, DDM_DISCOVERY_SERVICE_NAME, DDM_DISCOVERY_TYPE_SRV), AUD_SUCCESS);
    ASSERT_TRUE(pump_until([&] { return !found_.empty(); }));
    ASSERT_EQ(found_.size(), 1u);
    EXPECT_EQ(found_[0].host, "ddm-sim.local");
    EXPECT_EQ(found_[0].port, 4443);
    EXPECT_EQ(found_[0].source, DDM_DISCOVERY_SOURCE_MDNS);
    // Both names stay readable after completion: the unicast name with the search suffix, and the
    // mDNS name under local.
    EXPECT_STREQ(ddm_discovery_get_unicast_name(d), kQname.c_str());
    EXPECT_STREQ(ddm_discovery_get_mdns_name(d), "default._netaudio-ddm-c._tcp.local");
    EXPECT_EQ(ddm_discovery_get_state(d), DDM_DISCOVERY_COMPLETE);
    EXPECT_TRUE(logged("failed: response code 3"));
    ddm_discovery_delete(d);
    mdns.stop();
}

// No answer at all: unicast query (5 s), mDNS query and wait (10 s), the
// unicast query again from the same slot with the next id; an mDNS answer
// then ends it and a late unicast answer is ignored.
TEST_F(DdmDiscoveryTest, ASilentServerMakesTheWaysAlternate)
{
    // Reads the queries but never answers them until the end, so only timeouts drive the states.
    ScriptedDns dns;
    ASSERT_TRUE(dns.open());
    freeze_clock();
    ddm_discovery_t *d = new_discovery();
    ASSERT_EQ(ddm_discovery_lookup(d, DDM_DISCOVERY_SERVICE_NAME, DDM_DISCOVERY_TYPE_SRV), AUD_SUCCESS);
    Query first;
    ASSERT_TRUE(pump_until([&] { return dns.take(&first); }));
    EXPECT_EQ(first.name, kQname);
    EXPECT_EQ(first.type, DDM_DNS_TYPE_SRV);
    EXPECT_TRUE(first.flags & DDM_DNS_FLAG_RD);
    // The test reads the low byte as the slot and expects slot 0 for the first query. A later use
    // of the same slot adds 256.
    EXPECT_EQ(first.id & DDM_NSLOOKUP_SLOT_MASK, 0);
    EXPECT_EQ(ddm_discovery_get_state(d), DDM_DISCOVERY_QUERY_PENDING);
    EXPECT_EQ(ddm_discovery_get_mdns_state(d), DDM_DISCOVERY_MDNS_IDLE);

    // 4 s is not enough; the 5 s unicast timeout falls due only after the next advance.
    advance(4);
    pass();
    EXPECT_EQ(ddm_discovery_get_state(d), DDM_DISCOVERY_QUERY_PENDING) << "not before 5 s";
    advance(1);
    pass();
    EXPECT_EQ(ddm_discovery_get_state(d), DDM_DISCOVERY_WAITING);
    EXPECT_EQ(ddm_discovery_get_mdns_state(d), DDM_DISCOVERY_MDNS_QUERYING);
    EXPECT_TRUE(logged("retry_dns_lookup: DDM discovery DNS lookup wait for 10s"));

    // The 10 s wait: at 9 s the discovery is still WAITING, and at 10 s the unicast query goes out
    // again while mDNS keeps running.
    advance(9);
    pass();
    EXPECT_EQ(ddm_discovery_get_state(d), DDM_DISCOVERY_WAITING);
    advance(1);
    pass();
    EXPECT_EQ(ddm_discovery_get_state(d), DDM_DISCOVERY_QUERY_PENDING);
    EXPECT_EQ(ddm_discovery_get_mdns_state(d), DDM_DISCOVERY_MDNS_QUERYING) << "the mDNS query keeps running";
    Query second;
    ASSERT_TRUE(pump_until([&] { return dns.take(&second); }));
    EXPECT_EQ(second.name, kQname);
    // Same slot with the id raised by 256, so a reply to the first query can be told apart from a
    // reply to this one.
    EXPECT_EQ(second.id, static_cast<uint16_t>(first.id + 256)) << "the slot's next use";

    // And round again.
    advance(5);
    // Another 5 s without an answer times out the second query as well.
    pass();
    EXPECT_EQ(ddm_discovery_get_state(d), DDM_DISCOVERY_WAITING);

    // The responder starts only now, so the mDNS query that is already running must pick up the
    // advertisement.
    ostrand::sim::MdnsResponder mdns;
    advertise_by_mdns(mdns, "ddm-sim.local", 4443);
    ASSERT_TRUE(pump_until([&] { return !found_.empty(); }));
    EXPECT_EQ(found_[0].source, DDM_DISCOVERY_SOURCE_MDNS);
    EXPECT_EQ(found_[0].host, "ddm-sim.local");

    // After a result, further answers from either way are ignored.
    dns.reply(second, dns_test::srv_reply(second.id, kQname, "late", 1, true));
    // After the late SRV reply, the clock jumps past every timeout. The 20 passes give any
    // restarted query or timer its chance to report.
    advance(20);
    for (int i = 0; i < 20; ++i)
        pass();
    // A second advertisement with another host and port; a second result would show up in found_.
    mdns.add_service({"default", "_netaudio-ddm-c", "_tcp", "other.local", 0x7f000001, 9, {}});
    // The predicate is always false, so this just runs the loop for 1 s of real time; its false
    // return is expected.
    pump_until([] { return false; }, 1);
    EXPECT_EQ(found_.size(), 1u);
    EXPECT_EQ(ddm_discovery_get_state(d), DDM_DISCOVERY_COMPLETE);
    ddm_discovery_delete(d);
    mdns.stop();
}

// Replies of every kind from the scripted server. Rows that must be dropped
// are followed by the right answer, which must still count.
TEST_F(DdmDiscoveryTest, ScriptedReplies)
{
    // RESULT means the reply is accepted as the answer. MDNS_STARTED means it is accepted as a
    // failure that starts mDNS. DROPPED means it is thrown away and counted in nslookup.dropped.
    enum Outcome { RESULT, MDNS_STARTED, DROPPED };
    struct Case {
        const char *what;
        std::function<std::vector<uint8_t>(const Query &)> reply;
        Outcome outcome;
        bool from_other_port = false;
    };
    // The same name in capitals; the match must ignore case.
    const std::string upper = "DEFAULT._NETAUDIO-DDM-C._TCP.KOU.TEST";
    // In the hand-built rows, 33 and 1 are the SRV type and the IN class. q.id - 256 is the slot's
    // previous use. (q.id & 0xff00) | 5 keeps the use number but names slot 5.
    const Case cases[] = {
        {"compressed SRV answer", [&](const Query &q) { return dns_test::srv_reply(q.id, kQname, "ddm-host", 8443, true); },
         RESULT},
        {"the name in other case", [&](const Query &q) { return dns_test::srv_reply(q.id, upper, "ddm-host.kou.test", 8443, false); },
         RESULT},
        {"an error reply to the slot's earlier use",
         [&](const Query &q) { return dns_test::bare_reply(static_cast<uint16_t>(q.id - 256), kQname, 0x8182); }, DROPPED},
        {"an id naming no slot",
         [&](const Query &q) { return dns_test::bare_reply(static_cast<uint16_t>((q.id & 0xff00) | 5), kQname, 0x8183); },
         DROPPED},
        {"not a response", [&](const Query &q) { return dns_test::srv_reply(q.id, kQname, "x", 1, true, 0x0100); }, DROPPED},
        {"from another port", [&](const Query &q) { return dns_test::srv_reply(q.id, kQname, "x", 1, true); }, DROPPED,
         true},
        {"compression loop",
         [&](const Query &q) {
             dns_test::Builder b;
             b.header(q.id, dns_test::kResponse, 1, 1, 0, 0);
             b.name(kQname);
             b.question_tail(33, 1);
             b.pointer(b.size()); // the answer's owner points at itself
             b.record_head(33, 1, 0);
             return b.bytes;
         },
         DROPPED},
        {"a count that lies", [&](const Query &q) {
             auto bytes = dns_test::srv_reply(q.id, kQname, "x", 1, true);
             // Byte 7 is the low byte of the answer count, so 9 answers are claimed while one is
             // sent.
             bytes[7] = 9;
             return bytes;
         },
         DROPPED},
        {"the answer to another question",
         [&](const Query &q) { return dns_test::srv_reply(q.id, "other._tcp.kou.test", "x", 1, true); }, DROPPED},
        {"an SRV record of another name",
         [&](const Query &q) {
             dns_test::Builder b;
             b.header(q.id, dns_test::kResponse, 1, 1, 0, 0);
             b.name(kQname);
             b.question_tail(33, 1);
             // The question matches, but the only SRV record belongs to another owner, so the
             // reply holds nothing usable.
             b.name("x._tcp.kou.test");
             const size_t len = b.record_head(33, 1, 0);
             b.u16(0);
             b.u16(0);
             b.u16(1);
             b.name("elsewhere.kou.test");
             b.fill_length(len);
             return b.bytes;
         },
         MDNS_STARTED},
        {"name error", [&](const Query &q) { return dns_test::bare_reply(q.id, kQname, 0x8183); }, MDNS_STARTED},
        {"server failure", [&](const Query &q) { return dns_test::bare_reply(q.id, kQname, 0x8182); }, MDNS_STARTED},
        {"no record", [&](const Query &q) { return dns_test::bare_reply(q.id, kQname, dns_test::kResponse); }, MDNS_STARTED},
        {"the service is not offered (target \".\")",
         [&](const Query &q) {
             dns_test::Builder b;
             b.header(q.id, dns_test::kResponse, 1, 1, 0, 0);
             const size_t name = b.name(kQname);
             b.question_tail(33, 1);
             // The answer's owner is a compression pointer to the question name.
             b.pointer(name);
             const size_t len = b.record_head(33, 1, 0);
             b.u16(0);
             b.u16(0);
             b.u16(0);
             // A lone zero byte is the root name. An SRV target of "." with priority, weight and
             // port 0 says the service is not offered.
             b.u8(0);
             b.fill_length(len);
             return b.bytes;
         },
         MDNS_STARTED},
    };
    ScriptedDns dns;
    ASSERT_TRUE(dns.open());
    ScriptedDns other_port;
    ASSERT_TRUE(other_port.open(5300));
    freeze_clock();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh discovery and an empty found_. The clock stays frozen, so no
        // timeout interferes.
        found_.clear();
        ddm_discovery_t *d = new_discovery();
        ASSERT_EQ(ddm_discovery_lookup(d, DDM_DISCOVERY_SERVICE_NAME, DDM_DISCOVERY_TYPE_SRV), AUD_SUCCESS);
        Query q;
        ASSERT_TRUE(pump_until([&] { return dns.take(&q); }));
        (c.from_other_port ? other_port : dns).reply(q, c.reply(q));
        // Read after the reply is sent but before any pass; the counter cannot move until the
        // runloop reads the socket.
        const uint64_t dropped = d->nslookup.dropped;
        switch (c.outcome) {
        case RESULT:
            ASSERT_TRUE(pump_until([&] { return !found_.empty(); }));
            EXPECT_EQ(found_[0].host, "ddm-host.kou.test");
            EXPECT_EQ(found_[0].port, 8443);
            EXPECT_EQ(found_[0].source, DDM_DISCOVERY_SOURCE_UNICAST);
            EXPECT_EQ(ddm_discovery_get_mdns_state(d), DDM_DISCOVERY_MDNS_IDLE);
            break;
        case MDNS_STARTED:
            // The state stays QUERY_PENDING: the unicast cycle goes on alongside mDNS.
            ASSERT_TRUE(pump_until([&] { return ddm_discovery_get_mdns_state(d) == DDM_DISCOVERY_MDNS_QUERYING; }));
            EXPECT_TRUE(found_.empty());
            EXPECT_EQ(ddm_discovery_get_state(d), DDM_DISCOVERY_QUERY_PENDING) << "the cycle goes on";
            break;
        case DROPPED:
            // Waiting on the counter shows the reply was read and refused, not merely slow to
            // arrive.
            ASSERT_TRUE(pump_until([&] { return d->nslookup.dropped > dropped; }));
            EXPECT_TRUE(found_.empty());
            EXPECT_EQ(ddm_discovery_get_mdns_state(d), DDM_DISCOVERY_MDNS_IDLE);
            EXPECT_EQ(ddm_discovery_get_state(d), DDM_DISCOVERY_QUERY_PENDING);
            // The query still waits for its real answer.
            dns.reply(q, dns_test::srv_reply(q.id, kQname, "ddm-host", 8443, true));
            ASSERT_TRUE(pump_until([&] { return !found_.empty(); }));
            EXPECT_EQ(found_[0].host, "ddm-host.kou.test");
            break;
        }
        ddm_discovery_delete(d);
    }
}

// Loopback has no DNS server: the discovery goes straight to mDNS and its wait.
TEST_F(DdmDiscoveryTest, AnInterfaceWithoutDnsServerUsesMdnsAlone)
{
    ostrand::sim::MdnsResponder mdns;
    advertise_by_mdns(mdns, "ddm-sim.local.", 4443);
    freeze_clock();
    ddm_discovery_t *d = new_discovery();
    ddm_discovery_set_interface(d, if_nametoindex("lo"));
    ASSERT_EQ(ddm_discovery_lookup(d, DDM_DISCOVERY_SERVICE_NAME, DDM_DISCOVERY_TYPE_SRV), AUD_SUCCESS);
    EXPECT_EQ(ddm_discovery_get_state(d), DDM_DISCOVERY_WAITING);
    EXPECT_TRUE(logged("lookup_dns: Unable to set DNS server address"));
    ASSERT_TRUE(pump_until([&] { return !found_.empty(); }));
    EXPECT_EQ(found_[0].host, "ddm-sim.local");
    ddm_discovery_delete(d);
    mdns.stop();
}

TEST_F(DdmDiscoveryTest, StopEndsEveryQuery)
{
    ScriptedDns dns;
    ASSERT_TRUE(dns.open());
    freeze_clock();
    ddm_discovery_t *d = new_discovery();
    ASSERT_EQ(ddm_discovery_lookup(d, DDM_DISCOVERY_SERVICE_NAME, DDM_DISCOVERY_TYPE_SRV), AUD_SUCCESS);
    Query q;
    ASSERT_TRUE(pump_until([&] { return dns.take(&q); }));
    advance(5);
    pass();
    ASSERT_EQ(ddm_discovery_get_mdns_state(d), DDM_DISCOVERY_MDNS_QUERYING);
    ASSERT_EQ(ddm_discovery_stop(d), AUD_SUCCESS);
    EXPECT_EQ(ddm_discovery_get_state(d), DDM_DISCOVERY_COMPLETE);
    EXPECT_EQ(ddm_discovery_get_mdns_state(d), DDM_DISCOVERY_MDNS_STOPPED);
    EXPECT_TRUE(logged("ddm_discovery_stop: Stopping discovery"));
    EXPECT_TRUE(logged("ddm_discovery_stop: DDM DNS discovery complete"));
    const uint64_t dropped = d->nslookup.dropped;
    dns.reply(q, dns_test::srv_reply(q.id, kQname, "ddm-host", 8443, true));
    ASSERT_TRUE(pump_until([&] { return d->nslookup.dropped > dropped; }));
    advance(60);
    for (int i = 0; i < 10; ++i)
        pass();
    EXPECT_TRUE(found_.empty());
    EXPECT_EQ(ddm_discovery_get_state(d), DDM_DISCOVERY_COMPLETE);

    // A new start after the stop runs the cycle again.
    ASSERT_EQ(ddm_discovery_lookup(d, DDM_DISCOVERY_SERVICE_NAME, DDM_DISCOVERY_TYPE_SRV), AUD_SUCCESS);
    Query again;
    ASSERT_TRUE(pump_until([&] { return dns.take(&again); }));
    dns.reply(again, dns_test::srv_reply(again.id, kQname, "ddm-host", 8443, true));
    ASSERT_TRUE(pump_until([&] { return !found_.empty(); }));
    ddm_discovery_delete(d);
}

TEST_F(DdmDiscoveryTest, NamesOfOtherLookups)
{
    ScriptedDns dns;
    ASSERT_TRUE(dns.open());
    freeze_clock();
    ddm_discovery_t *d = new_discovery();
    // A fully qualified A name under "local" goes to mDNS only, without the wait.
    ASSERT_EQ(ddm_discovery_lookup(d, "ddm.local", DDM_DISCOVERY_TYPE_A), AUD_SUCCESS);
    EXPECT_STREQ(ddm_discovery_get_unicast_name(d), "");
    EXPECT_STREQ(ddm_discovery_get_mdns_name(d), "ddm.local");
    EXPECT_EQ(ddm_discovery_get_mdns_state(d), DDM_DISCOVERY_MDNS_QUERYING);
    EXPECT_EQ(ddm_discovery_get_state(d), DDM_DISCOVERY_IDLE);
    // Another fully qualified A name is asked for as it is.
    ASSERT_EQ(ddm_discovery_lookup(d, "ddm.kou.test", DDM_DISCOVERY_TYPE_A), AUD_SUCCESS);
    Query q;
    ASSERT_TRUE(pump_until([&] { return dns.take(&q); }));
    EXPECT_EQ(q.name, "ddm.kou.test");
    EXPECT_EQ(q.type, DDM_DNS_TYPE_A);
    EXPECT_EQ(ddm_discovery_lookup(d, std::string(256, 'a').c_str(), DDM_DISCOVERY_TYPE_SRV),
              AUD_ERR_INVALIDPARAMETER);
    ddm_discovery_delete(d);
}

} // namespace
