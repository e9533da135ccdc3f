// Interoperability with a real multicast DNS responder: avahi-daemon runs
// without D-Bus in a namespace of its own, joined to the test's namespace by
// a veth pair, and advertises a rack from a service file. Our client finds
// and resolves it from the other end, and the device browse adds it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "netaudio/browse/db_browse.h"
#include "netaudio/browse/dns_sd.h"
#include "netaudio/platform/aud_runloop.h"
#include "tests/netaudio/browse/netns.h"

using namespace std::chrono_literals;

namespace {

// The service file avahi reads from its bind-mounted services directory. It advertises one
// instance, Interop-Rack, of type _netaudio-cmc._udp on port 8800, with the TXT keys the tests
// check, model and channels among them. Deleting this file later is what withdraws the instance.
const char *const SERVICE_FILE = R"(<?xml version="1.0" standalone='no'?>
<!DOCTYPE service-group SYSTEM "avahi-service.dtd">
<service-group>
  <name>Interop-Rack</name>
  <service>
    <type>_netaudio-cmc._udp</type>
    <port>8800</port>
    <txt-record>id=0011223344556677</txt-record>
    <txt-record>process=1</txt-record>
    <txt-record>vid=Korvel</txt-record>
    <txt-record>mf=Korvel</txt-record>
    <txt-record>model=KRVLAST</txt-record>
    <txt-record>channels=10</txt-record>
  </service>
</service-group>
)";

// Daemon settings: publish only on vb, the child's end of the veth pair, over IPv4 alone, with
// D-Bus and wide-area lookups off. host-name makes the resolved target interop-rack.local., and
// publish-addresses makes avahi answer the A query for that name.
const char *const CONFIG = R"([server]
host-name=interop-rack
use-ipv4=yes
use-ipv6=no
allow-interfaces=vb
enable-dbus=no
[wide-area]
enable-wide-area=no
[publish]
publish-addresses=yes
publish-workstation=no
publish-hinfo=no
)";

// avahi-daemon in a child that has its own network namespace; the test
// process holds the other end of the veth pair. Everything ends with the
// child (and the child ends with the test).
class AvahiPeer {
public:
    // Writes both files under dir, then forks. Two pipes order the steps: the child reports on
    // ready whether it got a network namespace, then blocks on go until the parent has created vb
    // inside that namespace. Only then does it configure vb and start the daemon. Returns an empty
    // string on success, else the reason, which SetUp turns into a skip.
    std::string start(const std::filesystem::path &dir)
    {
        std::filesystem::create_directories(dir / "services");
        std::ofstream(dir / "services" / "rack.service") << SERVICE_FILE;
        std::ofstream(dir / "avahi-daemon.conf") << CONFIG;
        int ready[2], go[2];
        if (pipe(ready) != 0 || pipe(go) != 0)
            return "pipe failed";
        pid_ = fork();
        if (pid_ < 0)
            return "fork failed";
        if (pid_ == 0) {
            // The child gets SIGKILL if the test process dies, so no daemon outlives a crashed
            // test.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The verdict is written even on failure, so the parent's blocking read on ready
            // always gets an answer.
            char ok = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
            (void)!write(ready[1], &ok, 1);
            char c = 0;
            // Anything but 'y' on go, including a closed pipe, means the veth pair was not made,
            // so the child quits before touching vb.
            if (ok != 'y' || read(go[0], &c, 1) != 1 || c != 'y')
                _exit(1);
            if (std::system("ip link set lo up && ip addr add 10.77.0.2/24 dev vb && ip link set vb up") != 0)
                _exit(2);
            // Runs under a new mount namespace with private propagation, so the bind mount over
            // /etc/avahi/services and the tmpfs over /run stay inside the child and leave the
            // host's view untouched. exec puts the daemon in place of the shell.
            std::string script = "mount --bind " + (dir / "services").string() +
                                 " /etc/avahi/services && mount -t tmpfs tmpfs /run && exec avahi-daemon -f " +
                                 (dir / "avahi-daemon.conf").string() +
                                 " --no-drop-root --no-chroot --no-rlimits";
            execlp("unshare", "unshare", "-m", "--propagation", "private", "sh", "-c", script.c_str(),
                   static_cast<char *>(nullptr));
            // Reached only if execlp itself fails.
            _exit(3);
        }
        char ok = 0;
        if (read(ready[0], &ok, 1) != 1 || ok != 'y')
            return "the peer could not get a network namespace";
        // The peer end vb is created directly in the child's namespace, named by the child's pid.
        // va stays in the test's namespace with 10.77.0.1.
        std::string cmd = "ip link add va type veth peer name vb netns " + std::to_string(pid_) +
                          " && ip addr add 10.77.0.1/24 dev va && ip link set va up";
        // The outcome is sent to the child either way, so the child either proceeds or exits
        // instead of waiting forever.
        char go_on = std::system(cmd.c_str()) == 0 ? 'y' : 'n';
        (void)!write(go[1], &go_on, 1);
        close(ready[0]);
        close(ready[1]);
        close(go[0]);
        close(go[1]);
        return go_on == 'y' ? "" : "cannot create the veth pair";
    }
    // Sends SIGTERM, then polls up to 50 times at 20 ms, about one second, for the child to exit.
    // It then sends SIGKILL and reaps with a blocking wait, so no zombie is left.
    ~AvahiPeer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
                usleep(20000);
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }

private:
    pid_t pid_ = -1;
};

class AvahiInterop : public ::testing::Test {
protected:
    // Missing avahi or a failed namespace becomes a skip, not a failure. The temporary directory
    // carries the pid so concurrent runs do not share files.
    void SetUp() override
    {
        if (access("/usr/sbin/avahi-daemon", X_OK) != 0)
            GTEST_SKIP() << "avahi-daemon is not installed";
        BROWSE_ENTER_NETNS();
        dir = std::filesystem::temp_directory_path() /
              ("avahi-interop-" + std::to_string(getpid()));
        std::string err = peer.start(dir);
        if (!err.empty())
            GTEST_SKIP() << err;
        // The browse and resolve results are expected on this index, the only link to the daemon.
        va = if_nametoindex("va");
        ASSERT_NE(va, 0u);
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Drives one DNS-SD reference until pred holds. Each pass waits at most 50 ms on its socket
    // and hands any readable result to the callback. Returns true as soon as pred holds, even
    // before the first poll. Returns false on time-out or on a processing error.
    bool pump(DNSServiceRef ref, const std::function<bool()> &pred, std::chrono::milliseconds limit)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            pollfd pfd{DNSServiceRefSockFD(ref), POLLIN, 0};
            if (poll(&pfd, 1, 50) > 0 && DNSServiceProcessResult(ref) != kDNSServiceErr_NoError)
                return false;
        }
        return true;
    }

    std::filesystem::path dir;
    AvahiPeer peer;
    unsigned va = 0;
};

// Browse, resolve and address query run in turn, each filling found through its callback. Each
// reference is deallocated before the ASSERT on its result, so a failing assertion does not leave
// it open.
TEST_F(AvahiInterop, OurClientFindsAndResolvesTheRack)
{
    struct Found {
        std::string name;
        uint32_t ifindex = 0;
        std::string host;
        uint16_t port = 0;
        std::string txt_model;
        std::vector<uint8_t> address;
    } found;
    DNSServiceRef browse = nullptr;
    ASSERT_EQ(DNSServiceBrowse(&browse, 0, 0, "_netaudio-cmc._udp", "local",
                               [](DNSServiceRef, DNSServiceFlags flags, uint32_t ifindex,
                                  DNSServiceErrorType, const char *name, const char *,
                                  const char *, void *ctx) {
                                   auto *f = static_cast<Found *>(ctx);
                                   // Only additions are recorded; a later removal does not clear
                                   // the name.
                                   if (flags & kDNSServiceFlagsAdd) {
                                       f->name = name;
                                       f->ifindex = ifindex;
                                   }
                               },
                               &found),
              kDNSServiceErr_NoError);
    // avahi needs about two seconds to come up and announce.
    bool seen = pump(browse, [&] { return !found.name.empty(); }, 15s);
    DNSServiceRefDeallocate(browse);
    ASSERT_TRUE(seen);
    EXPECT_EQ(found.name, "Interop-Rack");
    EXPECT_EQ(found.ifindex, va);

    DNSServiceRef resolve = nullptr;
    // Resolves on the same interface index the browse reported.
    ASSERT_EQ(DNSServiceResolve(&resolve, 0, found.ifindex, found.name.c_str(), "_netaudio-cmc._udp.",
                                "local",
                                [](DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType,
                                   const char *, const char *host, uint16_t port, uint16_t len,
                                   const unsigned char *txt, void *ctx) {
                                    auto *f = static_cast<Found *>(ctx);
                                    f->host = host;
                                    // The callback's port is in network byte order.
                                    f->port = ntohs(port);
                                    uint8_t vlen = 0;
                                    // The value is not NUL-terminated, so it is copied using the
                                    // length returned in vlen.
                                    const void *v = TXTRecordGetValuePtr(len, txt, "model", &vlen);
                                    if (v)
                                        f->txt_model.assign(static_cast<const char *>(v), vlen);
                                },
                                &found),
              kDNSServiceErr_NoError);
    bool resolved = pump(resolve, [&] { return !found.host.empty(); }, 5s);
    DNSServiceRefDeallocate(resolve);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(found.host, "interop-rack.local.");
    EXPECT_EQ(found.port, 8800);
    EXPECT_EQ(found.txt_model, "KRVLAST");

    DNSServiceRef query = nullptr;
    // Asks for the IPv4 A record of the host name the resolve returned.
    ASSERT_EQ(DNSServiceQueryRecord(&query, 0x500, 0, found.host.c_str(), kDNSServiceType_A,
                                    kDNSServiceClass_IN,
                                    [](DNSServiceRef, DNSServiceFlags flags, uint32_t,
                                       DNSServiceErrorType, const char *, uint16_t, uint16_t,
                                       uint16_t len, const void *rdata, uint32_t, void *ctx) {
                                        const auto *b = static_cast<const uint8_t *>(rdata);
                                        if (flags & kDNSServiceFlagsAdd)
                                            static_cast<Found *>(ctx)->address.assign(b, b + len);
                                    },
                                    &found),
              kDNSServiceErr_NoError);
    bool addressed = pump(query, [&] { return !found.address.empty(); }, 5s);
    DNSServiceRefDeallocate(query);
    ASSERT_TRUE(addressed);
    // The four rdata bytes must be vb's address as configured in the child.
    EXPECT_EQ(found.address, (std::vector<uint8_t>{10, 77, 0, 2}));
}

TEST_F(AvahiInterop, DeviceBrowseAddsTheRackAndSeesItLeave)
{
    aud_runloop_t *loop = nullptr;
    ASSERT_EQ(aud_runloop_new(nullptr, &loop), AUD_SUCCESS);
    db_browse_t *browse = nullptr;
    ASSERT_EQ(db_browse_create_with_loop(loop, nullptr, DB_BROWSE_TYPE_CONMON_DEVICE, &browse), AUD_SUCCESS);
    ASSERT_EQ(db_browse_set_handle_limit(browse, 22), AUD_SUCCESS);
    // Static so that the captureless callback, which receives no pointer to the test, can reach
    // it. It is cleared because a static outlives a single test run.
    static std::vector<std::pair<std::string, int>> events;
    events.clear();
    db_browse_set_device_callback(browse, [](void *, const db_browse_event_t *ev, int type) {
        events.emplace_back(db_browse_event_name(ev), type);
    });
    db_browse_config_t cfg;
    db_browse_config_init(&cfg);
    // Limits the browse to va, the link facing the daemon.
    cfg.interface_indexes[0] = va;
    ASSERT_EQ(db_browse_start_with_config(browse, &cfg), AUD_SUCCESS);
    // Returns pred's final value, so a predicate that turns true on the last step still counts.
    auto run_until = [&](const std::function<bool()> &pred, std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!pred() && std::chrono::steady_clock::now() < end) {
            aud_utime_t wait{0, 20000};
            aud_runloop_process_once(loop, &wait);
        }
        return pred();
    };
    bool added = run_until([&] { return !events.empty(); }, 15s);
    EXPECT_TRUE(added);
    if (added) {
        EXPECT_EQ(events[0], (std::pair<std::string, int>{"Interop-Rack", DB_BROWSE_EVENT_ADDED}));
        db_browse_device_t *d = db_browse_tree_find_device(db_browse_get_tree(browse), "Interop-Rack");
        ASSERT_NE(d, nullptr);
        // The model is an eight-byte field; the comparison includes its trailing zero.
        EXPECT_EQ(std::memcmp(db_browse_device_model(d), "KRVLAST\0", 8), 0);
        // The TXT text "10" is stored as 16, so the value is read as hexadecimal.
        EXPECT_EQ(db_browse_device_conmon_channels(d), 16u);
        // Stored without the ".local." suffix that the raw resolve returned.
        EXPECT_STREQ(db_browse_device_conmon_host(d), "interop-rack");
        // Withdrawing the service file makes avahi send goodbyes.
        std::filesystem::remove(dir / "services" / "rack.service");
        // events is non-empty here because added held.
        EXPECT_TRUE(run_until([&] { return events.back().second == DB_BROWSE_EVENT_REMOVED; }, 10s));
    }
    db_browse_release(browse);
    aud_runloop_release(loop);
}

} // namespace
