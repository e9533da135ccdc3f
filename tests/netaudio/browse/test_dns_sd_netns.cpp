// Our DNS-SD client against the simulated responder inside a private
// network namespace: what callers rely on (one descriptor per operation,
// results only inside DNSServiceProcessResult, the add flag and the arrival
// interface), the cache's goodbyes and expiry, reconfirmation, and hostile
// datagrams on the multicast DNS port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "netaudio/browse/dns_sd.h"
#include "netaudio/browse/mdns_message.h"
#include "netaudio/browse/mdns_querier.h"
#include "netaudio/platform/aud_socket.h"
#include "sim/mdns/sim_mdns.h"
#include "sim/mdns/sim_mdns_hostile.h"
#include "tests/netaudio/browse/netns.h"

using namespace std::chrono_literals;
using ostrand::sim::MdnsHostileInstance;
using ostrand::sim::MdnsHostilePeer;
using ostrand::sim::MdnsRack;
using ostrand::sim::MdnsRecord;
using ostrand::sim::MdnsResponder;

namespace {

// Holds one browse callback's arguments, with the strings copied so they outlive the pointers the
// callback was given; tests mostly match on name and on the add bit of flags.
struct BrowseResult {
    DNSServiceFlags flags;
    uint32_t ifindex;
    std::string name;
    std::string type;
    std::string domain;
};

// Holds one resolve callback's arguments; port is kept as delivered, in network byte order, so the
// tests apply ntohs (8800, 4440), and txt keeps the raw record bytes for TXTRecordGetValuePtr.
struct ResolveResult {
    uint32_t ifindex;
    std::string fullname;
    std::string host;
    uint16_t port;
    std::vector<uint8_t> txt;
};

// Every multicast DNS message on lo, as it arrives, with its source port.
class Sniffer {
public:
    // A received query with the time it was read and its source port; tests use the port and
    // message id to pick out the browse's own multicast queries, and size to check the packet
    // limit.
    struct Seen {
        std::chrono::steady_clock::time_point at;
        uint16_t from_port;
        size_t size;
        mdns_message_t msg;
    };

    // Binds port 5353 with address reuse so it can share the port with the client and responder,
    // sets nonblocking so drain stops once the queue is empty, and joins the multicast group on
    // lo; each failure is recorded but construction goes on.
    explicit Sniffer(unsigned lo)
    {
        EXPECT_EQ(aud_socket_udp_new(&sock_), AUD_SUCCESS);
        EXPECT_EQ(aud_socket_set_reuse_address(sock_), AUD_SUCCESS);
        EXPECT_EQ(aud_socket_set_nonblocking(sock_, true), AUD_SUCCESS);
        aud_sockaddr_t any{};
        aud_sockaddr_any(&any, 5353);
        EXPECT_EQ(aud_socket_bind(sock_, &any), AUD_SUCCESS);
        aud_sockaddr_t group{};
        aud_sockaddr_from_ipv4(&group, 0xE00000FB, 5353);
        EXPECT_EQ(aud_socket_join_multicast(sock_, &group, lo), AUD_SUCCESS);
    }
    ~Sniffer() { aud_socket_close(&sock_); }
    int fd() const { return sock_; }

    // Reads what arrived; queries only (responses are skipped).
    void drain()
    {
        uint8_t buf[9000];
        size_t got = 0;
        aud_sockaddr_t from{};
        // Loops until a receive fails, which on this nonblocking socket happens when nothing is
        // left; the timestamp is taken at read time, so timings are only as fine as the caller's
        // polling.
        while (aud_socket_recv_from(sock_, buf, sizeof buf, &got, &from) == AUD_SUCCESS) {
            Seen s{std::chrono::steady_clock::now(), aud_sockaddr_port(&from), got, {}};
            // Datagrams that do not parse, and responses (QR set), are discarded; queries are kept
            // in the order they were read.
            if (mdns_message_parse(buf, got, &s.msg) == AUD_SUCCESS && !(s.msg.flags & MDNS_FLAG_QR))
                queries.push_back(std::move(s));
        }
    }

    std::vector<Seen> queries;

private:
    aud_socket_t sock_ = AUD_SOCKET_INVALID;
};

struct QueryResult {
    DNSServiceFlags flags;
    uint16_t rrtype;
    std::vector<uint8_t> rdata;
    uint32_t ttl;
};

// Each test runs inside its own network namespace, so lo and port 5353 carry only the traffic of
// this test's client, responder and peers.
class DnssdNetns : public ::testing::Test {
protected:
    void SetUp() override
    {
        BROWSE_ENTER_NETNS();
        // Read after entering the namespace, so the index names that namespace's loopback; every
        // operation, the responder and the peers use it.
        lo = browse_test::lo_index();
    }
    void TearDown() override
    {
        // Frees each operation a test pushed into refs; an operation freed elsewhere, as in its
        // own callback, must never be pushed, or it would be freed twice.
        for (DNSServiceRef r : refs)
            DNSServiceRefDeallocate(r);
        responder.stop(false);
    }

    // The responder answers from one address on lo; the default TTLs hold unless a test passes
    // shorter ones.
    void start_responder(ostrand::sim::MdnsTtls ttls = {})
    {
        ASSERT_EQ(responder.start({{lo, 0x7f000001}}, ttls), AUD_SUCCESS);
    }

    void start_hostile(MdnsHostilePeer &peer)
    {
        // The hostile peer sends from a second address on lo, apart from the responder's.
        ASSERT_EQ(peer.start(lo, 0x7f000002), AUD_SUCCESS);
    }

    // Builds a pointer record owned by the browsed service type; class 1 (IN) and TTL 4500 s (the
    // 75-minute cap) are the defaults, and target is the label list the pointer names.
    static MdnsRecord ptr_to(const std::vector<std::string> &target, uint32_t ttl = 4500,
                             uint16_t rclass = 1)
    {
        MdnsRecord r;
        r.name = {"_netaudio-cmc", "_udp", "local"};
        r.type = kDNSServiceType_PTR;
        r.rclass = rclass;
        r.ttl = ttl;
        r.target = target;
        return r;
    }

    static MdnsRack rack(const std::string &name)
    {
        // Every rack built here shares the host "aster-01", so tests that add several racks at
        // once give each its own host.
        MdnsRack r;
        r.name = name;
        r.host = "aster-01";
        r.cmc_txt = ostrand::sim::default_cmc_txt("0011223344556677", 3, "KRVLAST", 0x10);
        return r;
    }

    // Waits on the operations' descriptors and processes the readable ones
    // until pred holds.
    bool pump(const std::function<bool()> &pred, std::chrono::milliseconds limit)
    {
        // Returns true as soon as pred holds, even before the first poll, and false once limit has
        // passed; results are delivered only through DNSServiceProcessResult on this thread.
        auto end = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            std::vector<pollfd> fds;
            // fds is built in the same order as refs, so fds[i] belongs to refs[i]; it is rebuilt
            // each round, so operations added between calls are picked up.
            for (DNSServiceRef r : refs)
                fds.push_back({DNSServiceRefSockFD(r), POLLIN, 0});
            // Each wait is capped at 50 ms so pred is re-checked often: with 3 s left the wait is
            // 50 ms, with 30 ms left it is 30 ms. A poll error gives n <= 0 and simply starts the
            // next round.
            int n = poll(fds.data(), fds.size(), static_cast<int>(std::min<long>(left.count(), 50)));
            for (size_t i = 0; n > 0 && i < fds.size(); ++i)
                if (fds[i].revents & POLLIN) {
                    EXPECT_EQ(DNSServiceProcessResult(refs[i]), kDNSServiceErr_NoError);
                }
        }
        return true;
    }

    static void on_browse(DNSServiceRef, DNSServiceFlags flags, uint32_t ifindex,
                          DNSServiceErrorType err, const char *name, const char *type,
                          const char *domain, void *ctx)
    {
        EXPECT_EQ(err, kDNSServiceErr_NoError);
        // ctx is the fixture passed as the context in browse_cmc; every browse result is recorded,
        // adds and removals alike.
        static_cast<DnssdNetns *>(ctx)->browsed.push_back({flags, ifindex, name, type, domain});
    }
    static void on_resolve(DNSServiceRef, DNSServiceFlags, uint32_t ifindex, DNSServiceErrorType,
                           const char *fullname, const char *host, uint16_t port, uint16_t txt_len,
                           const unsigned char *txt, void *ctx)
    {
        // The error argument is not checked here; txt and txt_len are copied into an owned vector.
        static_cast<DnssdNetns *>(ctx)->resolved.push_back(
            {ifindex, fullname, host, port, std::vector<uint8_t>(txt, txt + txt_len)});
    }
    static void on_query(DNSServiceRef, DNSServiceFlags flags, uint32_t, DNSServiceErrorType,
                         const char *, uint16_t rrtype, uint16_t, uint16_t rdlen, const void *rdata,
                         uint32_t ttl, void *ctx)
    {
        // rdata is copied byte for byte, so an A answer is four bytes such as 127,0,0,1.
        const auto *b = static_cast<const uint8_t *>(rdata);
        static_cast<DnssdNetns *>(ctx)->queried.push_back(
            {flags, rrtype, std::vector<uint8_t>(b, b + rdlen), ttl});
    }

    // Counts callbacks, not current state: an add followed by a removal counts once each way, so
    // tests use == 1 to catch duplicate adds.
    size_t count_browsed(const std::string &name, bool add) const
    {
        size_t n = 0;
        for (const BrowseResult &b : browsed)
            if (b.name == name && ((b.flags & kDNSServiceFlagsAdd) != 0) == add)
                ++n;
        return n;
    }

    DNSServiceRef browse_cmc()
    {
        DNSServiceRef r = nullptr;
        // Interface 0 browses every interface; the ref goes into refs so pump polls it and
        // TearDown frees it. EXPECT is used because this helper returns a value.
        EXPECT_EQ(DNSServiceBrowse(&r, 0, 0, "_netaudio-cmc._udp", "local", on_browse, this),
                  kDNSServiceErr_NoError);
        refs.push_back(r);
        return r;
    }

    unsigned lo = 0;
    MdnsResponder responder;
    std::vector<DNSServiceRef> refs;
    std::vector<BrowseResult> browsed;
    std::vector<ResolveResult> resolved;
    std::vector<QueryResult> queried;
};

TEST_F(DnssdNetns, BrowseReportsAddWithInterfaceAndGoodbyeAsRemoval)
{
    start_responder();
    browse_cmc();
    ASSERT_EQ(responder.add_rack(rack("Aster-01")), AUD_SUCCESS);
    ASSERT_TRUE(pump([&] { return count_browsed("Aster-01", true) > 0; }, 3s));
    // The first result is the rack's add; the type and domain come back with trailing dots even
    // though the browse was given none.
    const BrowseResult &b = browsed.front();
    EXPECT_EQ(b.ifindex, lo);
    EXPECT_EQ(b.type, "_netaudio-cmc._udp.");
    EXPECT_EQ(b.domain, "local.");
    // Results come only from DNSServiceProcessResult: nothing arrives while
    // nobody processes.
    size_t before = browsed.size();
    ASSERT_EQ(responder.remove_rack("Aster-01"), AUD_SUCCESS);
    // Nothing is processed during this pause, so any callback that arrived on its own would grow
    // browsed.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(browsed.size(), before);
    ASSERT_TRUE(pump([&] { return count_browsed("Aster-01", false) > 0; }, 3s));
    // The removal must not come with a second add.
    EXPECT_EQ(count_browsed("Aster-01", true), 1u);
}

TEST_F(DnssdNetns, ExpiredRecordsAreReportedRemoved)
{
    // Short TTLs from the responder, so the cached pointer can run out well within the 4 s wait
    // below.
    start_responder({2, 2});
    browse_cmc();
    ASSERT_EQ(responder.add_rack(rack("Short-Lived")), AUD_SUCCESS);
    ASSERT_TRUE(pump([&] { return count_browsed("Short-Lived", true) > 0; }, 3s));
    // Gone without a goodbye: the refresh queries go unanswered and the
    // record runs out.
    ASSERT_EQ(responder.forget_rack("Short-Lived"), AUD_SUCCESS);
    ASSERT_TRUE(pump([&] { return count_browsed("Short-Lived", false) > 0; }, 4s));
}

TEST_F(DnssdNetns, ResolveGivesHostPortAndTxtAndQueryGivesTheAddress)
{
    start_responder();
    MdnsRack r = rack("My.Rack");
    // This is the address the A query at the end must return as 127,0,0,1.
    r.address = 0x7f000001;
    ASSERT_EQ(responder.add_rack(r), AUD_SUCCESS);
    DNSServiceRef res = nullptr;
    ASSERT_EQ(DNSServiceResolve(&res, 0, lo, "My.Rack", "_netaudio-cmc._udp.", "local", on_resolve, this),
              kDNSServiceErr_NoError);
    refs.push_back(res);
    ASSERT_TRUE(pump([&] { return !resolved.empty(); }, 3s));
    // The dot inside the instance name is escaped in the full name.
    EXPECT_EQ(resolved[0].fullname, "My\\.Rack._netaudio-cmc._udp.local.");
    EXPECT_EQ(resolved[0].host, "aster-01.local.");
    EXPECT_EQ(ntohs(resolved[0].port), 8800);
    EXPECT_EQ(resolved[0].ifindex, lo);
    uint8_t vlen = 0;
    const void *model = TXTRecordGetValuePtr(static_cast<uint16_t>(resolved[0].txt.size()),
                                             resolved[0].txt.data(), "model", &vlen);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(std::string(static_cast<const char *>(model), vlen), "KRVLAST");

    // The same rack as a routing device.
    resolved.clear();
    DNSServiceRef arc = nullptr;
    // Interface 0 and a null domain are accepted for the second resolve; the same rack also
    // answers as the other service, on its own port and TXT.
    ASSERT_EQ(DNSServiceResolve(&arc, 0, 0, "My.Rack", "_netaudio-arc._udp", nullptr, on_resolve, this),
              kDNSServiceErr_NoError);
    refs.push_back(arc);
    ASSERT_TRUE(pump([&] { return !resolved.empty(); }, 3s));
    EXPECT_EQ(ntohs(resolved[0].port), 4440);
    const void *arcp = TXTRecordGetValuePtr(static_cast<uint16_t>(resolved[0].txt.size()),
                                            resolved[0].txt.data(), "arcp_vers", &vlen);
    ASSERT_NE(arcp, nullptr);
    EXPECT_EQ(std::string(static_cast<const char *>(arcp), vlen), "2.8.1");

    DNSServiceRef q = nullptr;
    // An A query for the host named in the resolve result above; the rdata must equal the rack's
    // address.
    ASSERT_EQ(DNSServiceQueryRecord(&q, 0x500, 0, "aster-01.local.", kDNSServiceType_A,
                                    kDNSServiceClass_IN, on_query, this),
              kDNSServiceErr_NoError);
    refs.push_back(q);
    ASSERT_TRUE(pump([&] { return !queried.empty(); }, 3s));
    EXPECT_TRUE(queried[0].flags & kDNSServiceFlagsAdd);
    EXPECT_EQ(queried[0].rrtype, kDNSServiceType_A);
    EXPECT_EQ(queried[0].rdata, (std::vector<uint8_t>{127, 0, 0, 1}));
}

TEST_F(DnssdNetns, ReconfirmAsksAgainAndKeepsARecordThatIsConfirmed)
{
    start_responder();
    browse_cmc();
    ASSERT_EQ(responder.add_rack(rack("Again")), AUD_SUCCESS);
    ASSERT_TRUE(pump([&] { return count_browsed("Again", true) == 1; }, 3s));
    // The full name is built by the library itself, so it uses the same escaping the reconfirm
    // lookup expects.
    char full[kDNSServiceMaxDomainName];
    ASSERT_EQ(DNSServiceConstructFullName(full, "Again", "_netaudio-cmc._udp.", "local"),
              kDNSServiceErr_NoError);
    EXPECT_STREQ(full, "Again._netaudio-cmc._udp.local.");
    // Snapshotted so the pump below waits for the answer to the reconfirm's own query, not an
    // earlier one.
    uint64_t answered = responder.queries_answered();
    ASSERT_EQ(DNSServiceReconfirmRecord(0, lo, full, kDNSServiceType_PTR, kDNSServiceClass_IN, 0, nullptr),
              kDNSServiceErr_NoError);
    // Asked again at once, answered, and so kept: never reported removed.
    ASSERT_TRUE(pump([&] { return responder.queries_answered() > answered; }, 3s));
    // A pump whose predicate never holds just processes results for the full 1.5 s, giving a wrong
    // removal time to arrive; its false return is ignored.
    pump([] { return false; }, 1500ms);
    EXPECT_EQ(count_browsed("Again", false), 0u);
    EXPECT_EQ(count_browsed("Again", true), 1u);
}

TEST_F(DnssdNetns, ReconfirmOfARackThatWentSilentRemovesItAfterTenSeconds)
{
    start_responder();
    browse_cmc();
    ASSERT_EQ(responder.add_rack(rack("Silent")), AUD_SUCCESS);
    ASSERT_TRUE(pump([&] { return count_browsed("Silent", true) == 1; }, 3s));
    // The rack now stays silent, so the reconfirm query goes unanswered.
    ASSERT_EQ(responder.forget_rack("Silent"), AUD_SUCCESS);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(DNSServiceReconfirmRecord(0, lo, "Silent._netaudio-cmc._udp.local.", kDNSServiceType_PTR,
                                        kDNSServiceClass_IN, 0, nullptr),
              kDNSServiceErr_NoError);
    ASSERT_TRUE(pump([&] { return count_browsed("Silent", false) == 1; }, 20s));
    // 500 ms under ten seconds, as slack for when the removal is read.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 9500ms);
}

TEST_F(DnssdNetns, DeallocatingInsideItsOwnCallbackIsSafe)
{
    start_responder();
    struct Ctx {
        DNSServiceRef ref = nullptr;
        int calls = 0;
    } ctx;
    // This ref is not pushed into refs, because the callback frees it and TearDown would free it
    // again.
    ASSERT_EQ(DNSServiceBrowse(&ctx.ref, 0, 0, "_netaudio-cmc._udp", nullptr,
                               [](DNSServiceRef r, DNSServiceFlags, uint32_t, DNSServiceErrorType,
                                  const char *, const char *, const char *, void *c) {
                                   ++static_cast<Ctx *>(c)->calls;
                                   DNSServiceRefDeallocate(r);
                               },
                               &ctx),
              kDNSServiceErr_NoError);
    // Three racks with different hosts, so several results may be ready when a single
    // DNSServiceProcessResult runs.
    std::vector<MdnsRack> racks = {rack("One"), rack("Two"), rack("Three")};
    racks[1].host = "two";
    racks[2].host = "three";
    ASSERT_EQ(responder.add_racks(racks), AUD_SUCCESS);
    pollfd pfd{DNSServiceRefSockFD(ctx.ref), POLLIN, 0};
    auto end = std::chrono::steady_clock::now() + 3s;
    // The loop ends when the first callback has run; the freed handle's descriptor is never polled
    // again.
    while (ctx.calls == 0 && std::chrono::steady_clock::now() < end) {
        if (poll(&pfd, 1, 50) > 0) {
            ASSERT_EQ(DNSServiceProcessResult(ctx.ref), kDNSServiceErr_NoError);
        }
    }
    // Only the first result was delivered; the handle is gone.
    EXPECT_EQ(ctx.calls, 1);
    // Only this operation was started in this test, so zero live operations means the handle freed
    // in the callback is really gone.
    EXPECT_EQ(mdns_querier_live_operations(), 0u);
}

TEST_F(DnssdNetns, HostileDatagramsAreDroppedAndTheClientCarriesOn)
{
    start_responder();
    browse_cmc();
    // A raw sender bound to 5353 with address reuse, so it can share the port with the client; its
    // multicast output is set to lo.
    aud_socket_t s = AUD_SOCKET_INVALID;
    ASSERT_EQ(aud_socket_udp_new(&s), AUD_SUCCESS);
    ASSERT_EQ(aud_socket_set_reuse_address(s), AUD_SUCCESS);
    aud_sockaddr_t from{};
    aud_sockaddr_any(&from, 5353);
    ASSERT_EQ(aud_socket_bind(s, &from), AUD_SUCCESS);
    ASSERT_EQ(aud_socket_set_multicast_interface(s, lo), AUD_SUCCESS);
    aud_sockaddr_t group{};
    aud_sockaddr_from_ipv4(&group, 0xE00000FB, 5353);
    const std::vector<std::vector<uint8_t>> hostile = {
        {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0xC0, 12},                 // pointer loop
        {0, 0, 0x84, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0},                     // counts past the end
        {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 40, 'a'},                  // label past the end
        {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 9, 0, 9, 1, 2}, // rdlength
    };
    // Snapshotted, and compared with >= below, so drops from other sources do not break the count.
    uint64_t dropped_before = mdns_querier_stats().malformed_dropped;
    for (const auto &h : hostile)
        ASSERT_EQ(aud_socket_send_to(s, h.data(), h.size(), &group, nullptr), AUD_SUCCESS);
    ASSERT_TRUE(pump([&] { return mdns_querier_stats().malformed_dropped >= dropped_before + hostile.size(); }, 2s));
    aud_socket_close(&s);
    // A rack added after the garbage must still be browsed, showing the client kept working.
    ASSERT_EQ(responder.add_rack(rack("Survivor")), AUD_SUCCESS);
    ASSERT_TRUE(pump([&] { return count_browsed("Survivor", true) > 0; }, 3s));
}

TEST_F(DnssdNetns, QueriesBackOffAndCarryKnownAnswers)
{
    start_responder();
    // A listener on the multicast DNS port sees every query on lo.
    aud_socket_t sniff = AUD_SOCKET_INVALID;
    ASSERT_EQ(aud_socket_udp_new(&sniff), AUD_SUCCESS);
    ASSERT_EQ(aud_socket_set_reuse_address(sniff), AUD_SUCCESS);
    ASSERT_EQ(aud_socket_set_nonblocking(sniff, true), AUD_SUCCESS);
    aud_sockaddr_t any{};
    aud_sockaddr_any(&any, 5353);
    ASSERT_EQ(aud_socket_bind(sniff, &any), AUD_SUCCESS);
    aud_sockaddr_t group{};
    aud_sockaddr_from_ipv4(&group, 0xE00000FB, 5353);
    ASSERT_EQ(aud_socket_join_multicast(sniff, &group, lo), AUD_SUCCESS);
    struct Seen {
        std::chrono::steady_clock::time_point at;
        size_t known_answers;
    };
    std::vector<Seen> queries;
    // Reads everything queued on the sniffer; the time recorded is when drain ran, within one pump
    // round of arrival.
    auto drain = [&] {
        uint8_t buf[1500];
        size_t got = 0;
        aud_sockaddr_t from{};
        while (aud_socket_recv_from(sniff, buf, sizeof buf, &got, &from) == AUD_SUCCESS) {
            mdns_message_t m;
            // Only the browse's multicast queries (from port 5353, id 0).
            if (aud_sockaddr_port(&from) != 5353 || mdns_message_parse(buf, got, &m) != AUD_SUCCESS ||
                (m.flags & MDNS_FLAG_QR) || m.id != 0 || m.questions.empty() ||
                m.questions[0].type != MDNS_TYPE_PTR)
                continue;
            // Counts the records in the query, that is, the known answers it carries.
            queries.push_back({std::chrono::steady_clock::now(), m.records.size()});
        }
    };
    // The rack is announced before the browse starts, so the first answer fills the cache that the
    // second query reports as a known answer.
    ASSERT_EQ(responder.add_rack(rack("Known")), AUD_SUCCESS);
    browse_cmc();
    ASSERT_TRUE(pump([&] {
        drain();
        return queries.size() >= 3;
    }, 6s));
    aud_socket_close(&sniff);
    EXPECT_EQ(count_browsed("Known", true), 1u);
    // The pump guaranteed at least three queries, so indexes 0 to 2 exist.
    auto first = queries[1].at - queries[0].at;
    auto second = queries[2].at - queries[1].at;
    // About one second and then two, minus 100 and 200 ms of slack.
    EXPECT_GE(first, 900ms);
    EXPECT_GE(second, 1800ms); // the interval doubles (timers fire late, never early)
    // The first query goes out with an empty cache, so it carries no known answers.
    EXPECT_EQ(queries[0].known_answers, 0u);
    EXPECT_EQ(queries[1].known_answers, 1u); // the rack's PTR
}

// Junk pointers with the longest TTL fill a cache; a rack announced after
// them is still found, and one found before them stays.
TEST_F(DnssdNetns, AFloodOfJunkPointersMakesRoomForARealRack)
{
    start_responder();
    browse_cmc();
    ASSERT_EQ(responder.add_rack(rack("Before")), AUD_SUCCESS);
    ASSERT_TRUE(pump([&] { return count_browsed("Before", true) == 1; }, 3s));
    MdnsHostilePeer peer;
    start_hostile(peer);
    std::vector<MdnsRecord> junk;
    for (int i = 0; i < 20000; ++i)
        junk.push_back(ptr_to({"j" + std::to_string(i), "_netaudio-cmc", "_udp", "local"}, 0x7fffffff));
    uint64_t accepted = mdns_querier_stats().responses_accepted;
    ASSERT_EQ(peer.send(junk, 8000), AUD_SUCCESS);
    // Read after the send so the pump waits for every datagram the peer reports sent.
    uint64_t sent = peer.datagrams_sent();
    // Datagrams may be lost to a full socket buffer; most arrive.
    pump([&] { return mdns_querier_stats().responses_accepted >= accepted + sent; }, 10s);
    EXPECT_GE(browsed.size(), 4000u); // more than the old cache held
    // The cache stays within its limit however many records arrived.
    EXPECT_LE(mdns_querier_cached_records(), 16384u);
    ASSERT_EQ(responder.add_rack(rack("After")), AUD_SUCCESS);
    EXPECT_TRUE(pump([&] { return count_browsed("After", true) == 1; }, 5s));
    // Making room for new records must not evict the real rack found before the flood.
    EXPECT_EQ(count_browsed("Before", false), 0u);
    EXPECT_LE(mdns_querier_cached_records(), 16384u);
}

// A TTL with the top bit set means zero: for a record we hold it is a
// goodbye, for a new one nothing. Other TTLs are cut to 75 minutes.
TEST_F(DnssdNetns, TtlsWithTheTopBitSetAreZeroAndLongTtlsAreCapped)
{
    // No responder is started here, so every record comes from the hostile peer.
    browse_cmc();
    DNSServiceRef q = nullptr;
    // A PTR query on the same service name exposes the TTL the cache keeps for each pointer.
    ASSERT_EQ(DNSServiceQueryRecord(&q, 0, lo, "_netaudio-cmc._udp.local.", kDNSServiceType_PTR,
                                    kDNSServiceClass_IN, on_query, this),
              kDNSServiceErr_NoError);
    refs.push_back(q);
    MdnsHostilePeer peer;
    start_hostile(peer);
    ASSERT_EQ(peer.send({ptr_to({"Ghost", "_netaudio-cmc", "_udp", "local"}, 0x80000005),
                         ptr_to({"Capped", "_netaudio-cmc", "_udp", "local"}, 0x7fffffff)}),
              AUD_SUCCESS);
    ASSERT_TRUE(pump([&] { return count_browsed("Capped", true) == 1 && !queried.empty(); }, 3s));
    EXPECT_EQ(count_browsed("Ghost", true), 0u);
    // One query result means only Capped was delivered; Ghost produced none.
    ASSERT_EQ(queried.size(), 1u);
    EXPECT_LE(queried[0].ttl, 4500u);
    // All ones has the top bit set, so for the pointer already held it acts as a goodbye and must
    // produce a removal.
    ASSERT_EQ(peer.send({ptr_to({"Capped", "_netaudio-cmc", "_udp", "local"}, 0xffffffff)}), AUD_SUCCESS);
    EXPECT_TRUE(pump([&] { return count_browsed("Capped", false) == 1; }, 3s));
}

// A browse reports only pointers of class IN whose target is an instance
// directly under the browsed type.
TEST_F(DnssdNetns, PointersOfAnotherClassOrToOtherNamesAreIgnored)
{
    browse_cmc();
    MdnsHostilePeer peer;
    start_hostile(peer);
    // Only the last pointer is class IN and names an instance directly under the service; the
    // others are another class, another service, one level too deep, and the service name itself.
    ASSERT_EQ(peer.send({ptr_to({"Chaos", "_netaudio-cmc", "_udp", "local"}, 4500, 3),
                         ptr_to({"Foreign", "_other", "_udp", "local"}),
                         ptr_to({"Deep", "Sub", "_netaudio-cmc", "_udp", "local"}),
                         ptr_to({"_netaudio-cmc", "_udp", "local"}),
                         ptr_to({"Fine", "_netaudio-cmc", "_udp", "local"})}),
              AUD_SUCCESS);
    ASSERT_TRUE(pump([&] { return count_browsed("Fine", true) == 1; }, 3s));
    // Extra time so any wrongly accepted pointer has a chance to appear before the count is
    // checked.
    pump([] { return false; }, 300ms);
    // On failure the message shows the last reported name.
    ASSERT_EQ(browsed.size(), 1u) << browsed.back().name;
}

// The first query of an operation waits 20 to 120 ms, so that many
// operations started together do not ask all at once.
TEST_F(DnssdNetns, FirstQueriesWaitAtLeastTwentyMilliseconds)
{
    // Opened before the resolve starts, so its first query cannot be missed.
    Sniffer sniff(lo);
    mdns_name_t want;
    ASSERT_EQ(mdns_name_from_text("Nobody._netaudio-cmc._udp.local.", &want), AUD_SUCCESS);
    auto t0 = std::chrono::steady_clock::now();
    DNSServiceRef r = nullptr;
    // No rack named Nobody exists, so only queries appear, never answers.
    ASSERT_EQ(DNSServiceResolve(&r, 0, lo, "Nobody", "_netaudio-cmc._udp", "local", on_resolve, this),
              kDNSServiceErr_NoError);
    refs.push_back(r);
    auto asked = [&] {
        for (const Sniffer::Seen &s : sniff.queries)
            for (const mdns_question_t &q : s.msg.questions)
                if (mdns_name_equal(q.name, want))
                    return true;
        return false;
    };
    auto end = t0 + 3s;
    while (!asked() && std::chrono::steady_clock::now() < end) {
        // The 5 ms poll keeps the read timestamps within a few milliseconds of arrival.
        pollfd fds[2] = {{DNSServiceRefSockFD(r), POLLIN, 0}, {sniff.fd(), POLLIN, 0}};
        if (poll(fds, 2, 5) > 0) {
            if (fds[0].revents & POLLIN) {
                EXPECT_EQ(DNSServiceProcessResult(r), kDNSServiceErr_NoError);
            }
            sniff.drain();
        }
    }
    ASSERT_TRUE(asked());
    // Only this operation runs, so the first query read is its own first query.
    EXPECT_GE(sniff.queries.front().at - t0, 20ms);
}

// Known answers that do not fit one packet go on in continuation packets
// (no questions, truncation bit on all but the last), names compressed.
TEST_F(DnssdNetns, KnownAnswersOfManyRacksAreCompressedAndContinued)
{
    // More pointers than one packet holds, but few enough that the
    // responder's answer to them (with their data) fits its datagram.
    constexpr size_t RACKS = 45;
    start_responder();
    std::vector<MdnsRack> racks;
    for (size_t i = 0; i < RACKS; ++i) {
        // Long instance names make each pointer large, so the known answers need more than one
        // packet.
        MdnsRack r = rack("Known-Answer-Rack-Number-" + std::to_string(10000 + i));
        r.host = "h" + std::to_string(i);
        // A single TXT entry keeps the responder's answers small enough to fit its datagram.
        r.cmc_txt = {{"model", "KRVLAST"}};
        racks.push_back(r);
    }
    ASSERT_EQ(responder.add_racks(racks), AUD_SUCCESS);
    Sniffer sniff(lo);
    browse_cmc();
    mdns_name_t service;
    ASSERT_EQ(mdns_name_from_text("_netaudio-cmc._udp.local.", &service), AUD_SUCCESS);
    // The browse's packets: its questions, or continuations of its known
    // answers (pointers of the service).
    auto browse_packets = [&] {
        std::vector<const Sniffer::Seen *> out;
        for (const Sniffer::Seen &s : sniff.queries) {
            // A packet counts as the browse's only when it comes from 5353 with id 0 and every
            // question and record is a PTR for the service name.
            bool ours = s.from_port == 5353 && s.msg.id == 0;
            for (const mdns_question_t &q : s.msg.questions)
                ours = ours && q.type == MDNS_TYPE_PTR && mdns_name_equal(q.name, service);
            for (const mdns_record_t &rec : s.msg.records)
                ours = ours && rec.type == MDNS_TYPE_PTR && mdns_name_equal(rec.name, service);
            if (ours)
                out.push_back(&s);
        }
        return out;
    };
    // Wait for a query that carries known answers and its last packet.
    std::vector<const Sniffer::Seen *> burst;
    // Each packet with questions starts a new burst; packets with records are appended. Success
    // needs a finished burst (last without TC) whose first packet holds the question; for example
    // Q+20 (TC), 0+20 (TC), 0+5 gives three packets and 45 answers.
    ASSERT_TRUE(pump([&] {
        sniff.drain();
        burst.clear();
        for (const Sniffer::Seen *s : browse_packets()) {
            if (!s->msg.questions.empty())
                burst.clear();
            if (!s->msg.records.empty())
                burst.push_back(s);
        }
        return !burst.empty() && !(burst.back()->msg.flags & MDNS_FLAG_TC) &&
               !burst.front()->msg.questions.empty();
    }, 6s)) << [&] {
        std::string s;
        for (const Sniffer::Seen &q : sniff.queries)
            s += std::to_string(q.from_port) + "/" + std::to_string(q.msg.id) + " q=" + std::to_string(q.msg.questions.size()) +
                 " a=" + std::to_string(q.msg.records.size()) + " tc=" + std::to_string((q.msg.flags & MDNS_FLAG_TC) != 0) + "\n";
        return s;
    }();
    size_t answers = 0;
    for (size_t i = 0; i < burst.size(); ++i) {
        SCOPED_TRACE(i);
        // Each packet stays at or below 1400 bytes.
        EXPECT_LE(burst[i]->size, 1400u);
        EXPECT_EQ(burst[i]->msg.questions.empty(), i > 0);
        // Every packet but the last sets the truncation bit.
        EXPECT_EQ((burst[i]->msg.flags & MDNS_FLAG_TC) != 0, i + 1 < burst.size());
        answers += burst[i]->msg.records.size();
    }
    // The burst carries every rack's pointer once.
    EXPECT_EQ(answers, RACKS);
    // Compressed: one packet carries far more than uncompressed names allow.
    EXPECT_GE(burst.front()->msg.records.size(), 20u);
}

TEST_F(DnssdNetns, BadArgumentsAreRefused)
{
    DNSServiceRef r = nullptr;
    // A null service type is refused as a bad parameter.
    EXPECT_EQ(DNSServiceBrowse(&r, 0, 0, nullptr, nullptr, on_browse, this), kDNSServiceErr_BadParam);
    // Only the local domain is served; another domain is unsupported.
    EXPECT_EQ(DNSServiceBrowse(&r, 0, 0, "_x._udp", "example.com", on_browse, this),
              kDNSServiceErr_Unsupported);
    // No interface with this index exists in the namespace.
    EXPECT_EQ(DNSServiceBrowse(&r, 0, 4242, "_x._udp", nullptr, on_browse, this),
              kDNSServiceErr_BadInterfaceIndex);
    // A 64-character instance name is longer than a DNS label may be (63 bytes), so the resolve is
    // refused.
    EXPECT_EQ(DNSServiceResolve(&r, 0, 0, std::string(64, 'n').c_str(), "_x._udp", nullptr, on_resolve, this),
              kDNSServiceErr_BadParam);
    // A null handle is refused by processing, gives descriptor -1, and is accepted by
    // deallocation.
    EXPECT_EQ(DNSServiceProcessResult(nullptr), kDNSServiceErr_BadReference);
    EXPECT_EQ(DNSServiceRefSockFD(nullptr), -1);
    DNSServiceRefDeallocate(nullptr);
    char full[kDNSServiceMaxDomainName];
    // The backslash and the dot in the instance are escaped, and the domain's trailing dot is not
    // doubled.
    EXPECT_EQ(DNSServiceConstructFullName(full, "a\\b.c", "_x._udp", "local."), kDNSServiceErr_NoError);
    EXPECT_STREQ(full, "a\\\\b\\.c._x._udp.local.");
}

} // namespace
