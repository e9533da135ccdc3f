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
#include "tests/netaudio/browse/netns.h"

using namespace std::chrono_literals;
using ostrand::sim::MdnsRack;
using ostrand::sim::MdnsResponder;

namespace {

struct BrowseResult {
    DNSServiceFlags flags;
    uint32_t ifindex;
    std::string name;
    std::string type;
    std::string domain;
};

struct ResolveResult {
    uint32_t ifindex;
    std::string fullname;
    std::string host;
    uint16_t port;
    std::vector<uint8_t> txt;
};

struct QueryResult {
    DNSServiceFlags flags;
    uint16_t rrtype;
    std::vector<uint8_t> rdata;
    uint32_t ttl;
};

class DnssdNetns : public ::testing::Test {
protected:
    void SetUp() override
    {
        BROWSE_ENTER_NETNS();
        lo = browse_test::lo_index();
    }
    void TearDown() override
    {
        for (DNSServiceRef r : refs)
            DNSServiceRefDeallocate(r);
        responder.stop(false);
    }

    void start_responder(ostrand::sim::MdnsTtls ttls = {})
    {
        ASSERT_EQ(responder.start({{lo, 0x7f000001}}, ttls), AUD_SUCCESS);
    }

    static MdnsRack rack(const std::string &name)
    {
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
        auto end = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            std::vector<pollfd> fds;
            for (DNSServiceRef r : refs)
                fds.push_back({DNSServiceRefSockFD(r), POLLIN, 0});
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
        static_cast<DnssdNetns *>(ctx)->browsed.push_back({flags, ifindex, name, type, domain});
    }
    static void on_resolve(DNSServiceRef, DNSServiceFlags, uint32_t ifindex, DNSServiceErrorType,
                           const char *fullname, const char *host, uint16_t port, uint16_t txt_len,
                           const unsigned char *txt, void *ctx)
    {
        static_cast<DnssdNetns *>(ctx)->resolved.push_back(
            {ifindex, fullname, host, port, std::vector<uint8_t>(txt, txt + txt_len)});
    }
    static void on_query(DNSServiceRef, DNSServiceFlags flags, uint32_t, DNSServiceErrorType,
                         const char *, uint16_t rrtype, uint16_t, uint16_t rdlen, const void *rdata,
                         uint32_t ttl, void *ctx)
    {
        const auto *b = static_cast<const uint8_t *>(rdata);
        static_cast<DnssdNetns *>(ctx)->queried.push_back(
            {flags, rrtype, std::vector<uint8_t>(b, b + rdlen), ttl});
    }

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
    const BrowseResult &b = browsed.front();
    EXPECT_EQ(b.ifindex, lo);
    EXPECT_EQ(b.type, "_netaudio-cmc._udp.");
    EXPECT_EQ(b.domain, "local.");
    // Results come only from DNSServiceProcessResult: nothing arrives while
    // nobody processes.
    size_t before = browsed.size();
    ASSERT_EQ(responder.remove_rack("Aster-01"), AUD_SUCCESS);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(browsed.size(), before);
    ASSERT_TRUE(pump([&] { return count_browsed("Aster-01", false) > 0; }, 3s));
    EXPECT_EQ(count_browsed("Aster-01", true), 1u);
}

TEST_F(DnssdNetns, ExpiredRecordsAreReportedRemoved)
{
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
    r.address = 0x7f000001;
    ASSERT_EQ(responder.add_rack(r), AUD_SUCCESS);
    DNSServiceRef res = nullptr;
    ASSERT_EQ(DNSServiceResolve(&res, 0, lo, "My.Rack", "_netaudio-cmc._udp.", "local", on_resolve, this),
              kDNSServiceErr_NoError);
    refs.push_back(res);
    ASSERT_TRUE(pump([&] { return !resolved.empty(); }, 3s));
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
    ASSERT_EQ(DNSServiceQueryRecord(&q, 0x500, 0, "aster-01.local.", kDNSServiceType_A,
                                    kDNSServiceClass_IN, on_query, this),
              kDNSServiceErr_NoError);
    refs.push_back(q);
    ASSERT_TRUE(pump([&] { return !queried.empty(); }, 3s));
    EXPECT_TRUE(queried[0].flags & kDNSServiceFlagsAdd);
    EXPECT_EQ(queried[0].rrtype, kDNSServiceType_A);
    EXPECT_EQ(queried[0].rdata, (std::vector<uint8_t>{127, 0, 0, 1}));
}

TEST_F(DnssdNetns, ReconfirmFlushesTheRecordAndAsksAgain)
{
    start_responder();
    browse_cmc();
    ASSERT_EQ(responder.add_rack(rack("Again")), AUD_SUCCESS);
    ASSERT_TRUE(pump([&] { return count_browsed("Again", true) == 1; }, 3s));
    char full[kDNSServiceMaxDomainName];
    ASSERT_EQ(DNSServiceConstructFullName(full, "Again", "_netaudio-cmc._udp.", "local"),
              kDNSServiceErr_NoError);
    EXPECT_STREQ(full, "Again._netaudio-cmc._udp.local.");
    ASSERT_EQ(DNSServiceReconfirmRecord(0, lo, full, kDNSServiceType_PTR, kDNSServiceClass_IN, 0, nullptr),
              kDNSServiceErr_NoError);
    // Flushed (reported removed), asked again, found again.
    ASSERT_TRUE(pump([&] { return count_browsed("Again", true) == 2; }, 3s));
    EXPECT_EQ(count_browsed("Again", false), 1u);
}

TEST_F(DnssdNetns, DeallocatingInsideItsOwnCallbackIsSafe)
{
    start_responder();
    struct Ctx {
        DNSServiceRef ref = nullptr;
        int calls = 0;
    } ctx;
    ASSERT_EQ(DNSServiceBrowse(&ctx.ref, 0, 0, "_netaudio-cmc._udp", nullptr,
                               [](DNSServiceRef r, DNSServiceFlags, uint32_t, DNSServiceErrorType,
                                  const char *, const char *, const char *, void *c) {
                                   ++static_cast<Ctx *>(c)->calls;
                                   DNSServiceRefDeallocate(r);
                               },
                               &ctx),
              kDNSServiceErr_NoError);
    std::vector<MdnsRack> racks = {rack("One"), rack("Two"), rack("Three")};
    racks[1].host = "two";
    racks[2].host = "three";
    ASSERT_EQ(responder.add_racks(racks), AUD_SUCCESS);
    pollfd pfd{DNSServiceRefSockFD(ctx.ref), POLLIN, 0};
    auto end = std::chrono::steady_clock::now() + 3s;
    while (ctx.calls == 0 && std::chrono::steady_clock::now() < end) {
        if (poll(&pfd, 1, 50) > 0) {
            ASSERT_EQ(DNSServiceProcessResult(ctx.ref), kDNSServiceErr_NoError);
        }
    }
    // Only the first result was delivered; the handle is gone.
    EXPECT_EQ(ctx.calls, 1);
    EXPECT_EQ(mdns_querier_live_operations(), 0u);
}

TEST_F(DnssdNetns, HostileDatagramsAreDroppedAndTheClientCarriesOn)
{
    start_responder();
    browse_cmc();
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
    uint64_t dropped_before = mdns_querier_stats().malformed_dropped;
    for (const auto &h : hostile)
        ASSERT_EQ(aud_socket_send_to(s, h.data(), h.size(), &group, nullptr), AUD_SUCCESS);
    ASSERT_TRUE(pump([&] { return mdns_querier_stats().malformed_dropped >= dropped_before + hostile.size(); }, 2s));
    aud_socket_close(&s);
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
            queries.push_back({std::chrono::steady_clock::now(), m.records.size()});
        }
    };
    ASSERT_EQ(responder.add_rack(rack("Known")), AUD_SUCCESS);
    browse_cmc();
    ASSERT_TRUE(pump([&] {
        drain();
        return queries.size() >= 3;
    }, 6s));
    aud_socket_close(&sniff);
    EXPECT_EQ(count_browsed("Known", true), 1u);
    auto first = queries[1].at - queries[0].at;
    auto second = queries[2].at - queries[1].at;
    EXPECT_GE(first, 900ms);
    EXPECT_GE(second, 1800ms); // the interval doubles (timers fire late, never early)
    EXPECT_EQ(queries[0].known_answers, 0u);
    EXPECT_EQ(queries[1].known_answers, 1u); // the rack's PTR
}

TEST_F(DnssdNetns, AFloodOfRecordsIsCappedPerOperation)
{
    browse_cmc();
    aud_socket_t s = AUD_SOCKET_INVALID;
    ASSERT_EQ(aud_socket_udp_new(&s), AUD_SUCCESS);
    ASSERT_EQ(aud_socket_set_reuse_address(s), AUD_SUCCESS);
    aud_sockaddr_t from{};
    aud_sockaddr_any(&from, 5353);
    ASSERT_EQ(aud_socket_bind(s, &from), AUD_SUCCESS);
    ASSERT_EQ(aud_socket_set_multicast_interface(s, lo), AUD_SUCCESS);
    aud_sockaddr_t group{};
    aud_sockaddr_from_ipv4(&group, 0xE00000FB, 5353);
    const std::string service = "\x0d_netaudio-cmc\x04_udp\x05local";
    int next = 0;
    for (int packet = 0; packet < 13; ++packet) {
        std::vector<uint8_t> m = {0, 0, 0x84, 0, 0, 0, 0x01, 0x90, 0, 0, 0, 0}; // 400 answers
        for (int i = 0; i < 400; ++i, ++next) {
            if (i == 0) {
                m.insert(m.end(), service.begin(), service.end());
                m.push_back(0);
            } else {
                m.insert(m.end(), {0xC0, 12});
            }
            char label[16];
            std::snprintf(label, sizeof label, "i%05d", next);
            m.insert(m.end(), {0, 12, 0, 1, 0, 0, 0x11, 0x94, 0, 9, 6});
            m.insert(m.end(), label, label + 6);
            m.insert(m.end(), {0xC0, 12});
        }
        // One at a time, so that the socket's buffer never overflows.
        uint64_t accepted = mdns_querier_stats().responses_accepted;
        ASSERT_EQ(aud_socket_send_to(s, m.data(), m.size(), &group, nullptr), AUD_SUCCESS);
        ASSERT_TRUE(pump([&] { return mdns_querier_stats().responses_accepted > accepted; }, 2s));
    }
    aud_socket_close(&s);
    EXPECT_EQ(browsed.size(), 4096u);
    EXPECT_GE(mdns_querier_stats().records_refused, 5200u - 4096u);
}

TEST_F(DnssdNetns, BadArgumentsAreRefused)
{
    DNSServiceRef r = nullptr;
    EXPECT_EQ(DNSServiceBrowse(&r, 0, 0, nullptr, nullptr, on_browse, this), kDNSServiceErr_BadParam);
    EXPECT_EQ(DNSServiceBrowse(&r, 0, 0, "_x._udp", "example.com", on_browse, this),
              kDNSServiceErr_Unsupported);
    EXPECT_EQ(DNSServiceBrowse(&r, 0, 4242, "_x._udp", nullptr, on_browse, this),
              kDNSServiceErr_BadInterfaceIndex);
    EXPECT_EQ(DNSServiceResolve(&r, 0, 0, std::string(64, 'n').c_str(), "_x._udp", nullptr, on_resolve, this),
              kDNSServiceErr_BadParam);
    EXPECT_EQ(DNSServiceProcessResult(nullptr), kDNSServiceErr_BadReference);
    EXPECT_EQ(DNSServiceRefSockFD(nullptr), -1);
    DNSServiceRefDeallocate(nullptr);
    char full[kDNSServiceMaxDomainName];
    EXPECT_EQ(DNSServiceConstructFullName(full, "a\\b.c", "_x._udp", "local."), kDNSServiceErr_NoError);
    EXPECT_STREQ(full, "a\\\\b\\.c._x._udp.local.");
}

} // namespace
