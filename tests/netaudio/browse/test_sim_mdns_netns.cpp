// The simulated responder as a peer: legacy unicast answers (id and question
// echoed, short TTLs, no cache-flush bits), multicast answers with known
// answers suppressed, and the announcements of racks that change and leave.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "netaudio/browse/db_txt.h"
#include "netaudio/browse/mdns_message.h"
#include "netaudio/platform/aud_socket.h"
#include "sim/mdns/sim_mdns.h"
#include "tests/netaudio/browse/netns.h"

using namespace std::chrono_literals;

namespace {

// Each test gets a fresh responder publishing one rack, "Aster-01", on lo. Tests call open_socket
// before sending or listening, because send_query and next_response both use sock. TearDown closes
// the socket and stops the responder.
class SimMdns : public ::testing::Test {
protected:
    void SetUp() override
    {
        // This comes first, because lo is looked up and the responder is started only after it.
        BROWSE_ENTER_NETNS();
        lo = browse_test::lo_index();
        // The responder is given lo's index paired with an IPv4 address. A failed ASSERT here
        // returns from SetUp, and gtest then skips the test body, so no test runs against a
        // responder that failed to start.
        ASSERT_EQ(responder.start({{lo, 0x7f000001}}), AUD_SUCCESS);
        ostrand::sim::MdnsRack r;
        r.name = "Aster-01";
        r.host = "aster-01";
        // The last argument is the value that ChangesAndGoodbyesAreAnnounced later changes from 16
        // to 32 to force a TXT update.
        r.cmc_txt = ostrand::sim::default_cmc_txt("0011223344556677", 1, "KRVLAST", 16);
        ASSERT_EQ(responder.add_rack(r), AUD_SUCCESS);
        // group is the destination of every query. Sockets bound to 5353 also join it to hear
        // multicast answers.
        aud_sockaddr_from_ipv4(&group, 0xE00000FB, 5353);
    }
    void TearDown() override
    {
        // TearDown also runs when a test failed before open_socket, and then sock still holds
        // AUD_SOCKET_INVALID.
        aud_socket_close(&sock);
        responder.stop(false);
    }

    // A socket on port (0: ephemeral) that hears the group on lo.
    void open_socket(uint16_t port)
    {
        ASSERT_EQ(aud_socket_udp_new(&sock), AUD_SUCCESS);
        // Reuse lets this socket bind 5353 alongside other sockets on the same port.
        ASSERT_EQ(aud_socket_set_reuse_address(sock), AUD_SUCCESS);
        aud_sockaddr_t at{};
        aud_sockaddr_any(&at, port);
        ASSERT_EQ(aud_socket_bind(sock, &at), AUD_SUCCESS);
        // Port 0 gets an ephemeral port and skips the join. The socket then hears only datagrams
        // sent to its own port, which is how LegacyQueriesGetUnicastAnswersWithShortTtls checks
        // for a unicast reply.
        if (port) {
            ASSERT_EQ(aud_socket_join_multicast(sock, &group, lo), AUD_SUCCESS);
        }
        // This is set in both cases so that send_query's packets to the group leave through lo.
        ASSERT_EQ(aud_socket_set_multicast_interface(sock, lo), AUD_SUCCESS);
    }

    // Builds a query with a single question, optionally carrying known answers, and sends it to
    // the group. The multicast tests use id 0, and the legacy test uses a nonzero id so the echo
    // can be checked.
    void send_query(uint16_t id, const char *name, uint16_t type,
                    const std::vector<const mdns_record_t *> &known = {})
    {
        mdns_question_t q{};
        ASSERT_EQ(mdns_name_from_text(name, &q.name), AUD_SUCCESS);
        q.type = type;
        q.qclass = MDNS_CLASS_IN;
        uint8_t buf[1500];
        size_t len = 0;
        ASSERT_EQ(mdns_query_build(id, {q}, known, buf, sizeof buf, &len), AUD_SUCCESS);
        ASSERT_EQ(aud_socket_send_to(sock, buf, len, &group, nullptr), AUD_SUCCESS);
    }

    // The next response within the limit (queries are skipped).
    bool next_response(mdns_message_t *out, std::chrono::milliseconds limit)
    {
        // Polls in short slices until the deadline. A failed wait or receive simply loops again,
        // so a quiet network ends only by timeout.
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            aud_utime_t wait{0, 20000};
            if (aud_socket_wait_readable(sock, &wait) != AUD_SUCCESS)
                continue;
            uint8_t buf[9000];
            size_t got = 0;
            if (aud_socket_recv(sock, buf, sizeof buf, &got) != AUD_SUCCESS)
                continue;
            // Messages without QR are dropped; these include the test's own queries, which loop
            // back to a socket that joined the group. On a false return, out may still hold a
            // skipped message.
            if (mdns_message_parse(buf, got, out) == AUD_SUCCESS && (out->flags & MDNS_FLAG_QR))
                return true;
        }
        return false;
    }

    unsigned lo = 0;
    ostrand::sim::MdnsResponder responder;
    aud_socket_t sock = AUD_SOCKET_INVALID;
    aud_sockaddr_t group{};
};

TEST_F(SimMdns, LegacyQueriesGetUnicastAnswersWithShortTtls)
{
    open_socket(0);
    // The query comes from an ephemeral port, not 5353, and that is what makes the responder
    // answer it as a legacy query.
    send_query(0x4242, "_netaudio-cmc._udp.local.", MDNS_TYPE_PTR);
    mdns_message_t m;
    ASSERT_TRUE(next_response(&m, 2s));
    EXPECT_EQ(m.id, 0x4242);
    ASSERT_EQ(m.questions.size(), 1u);
    EXPECT_EQ(m.questions[0].name.text(), "_netaudio-cmc._udp.local.");
    ASSERT_GE(m.records.size(), 4u); // PTR, then SRV, TXT and A
    EXPECT_EQ(m.records[0].target.text(), "Aster-01._netaudio-cmc._udp.local.");
    for (const mdns_record_t &r : m.records) {
        // Every record is checked, not just the PTR, so the SRV, TXT and A records must obey the
        // TTL cap and the no-flush rule as well.
        EXPECT_LE(r.ttl, 10u);
        EXPECT_FALSE(r.cache_flush);
    }
}

TEST_F(SimMdns, KnownAnswersSuppressMulticastAnswers)
{
    open_socket(5353);
    send_query(0, "_netaudio-cmc._udp.local.", MDNS_TYPE_PTR);
    mdns_message_t first;
    ASSERT_TRUE(next_response(&first, 2s));
    ASSERT_FALSE(first.records.empty());
    // This copy keeps the TTL as received, which is the case that must suppress.
    mdns_record_t known = first.records[0];
    ASSERT_EQ(known.type, MDNS_TYPE_PTR);
    send_query(0, "_netaudio-cmc._udp.local.", MDNS_TYPE_PTR, {&known});
    mdns_message_t second;
    // Silence is the expected result, so the whole 300 ms is always spent waiting; it is kept
    // short for that reason.
    EXPECT_FALSE(next_response(&second, 300ms));
    // A known answer past half its lifetime no longer suppresses.
    known.ttl = 100;
    send_query(0, "_netaudio-cmc._udp.local.", MDNS_TYPE_PTR, {&known});
    EXPECT_TRUE(next_response(&second, 2s));
}

TEST_F(SimMdns, ChangesAndGoodbyesAreAnnounced)
{
    open_socket(5353);
    ASSERT_EQ(responder.update_cmc_txt("Aster-01",
                                       ostrand::sim::default_cmc_txt("0011223344556677", 1, "KRVLAST", 32)),
              AUD_SUCCESS);
    mdns_message_t m;
    ASSERT_TRUE(next_response(&m, 2s));
    bool txt_with_flush = false;
    for (const mdns_record_t &r : m.records)
        txt_with_flush = txt_with_flush || (r.type == MDNS_TYPE_TXT && r.cache_flush && r.ttl > 0);
    EXPECT_TRUE(txt_with_flush);
    ASSERT_EQ(responder.remove_rack("Aster-01"), AUD_SUCCESS);
    // m is reused here; next_response overwrites it with the goodbye message.
    ASSERT_TRUE(next_response(&m, 2s));
    ASSERT_FALSE(m.records.empty());
    for (const mdns_record_t &r : m.records)
        EXPECT_EQ(r.ttl, 0u);
    // A second removal of the same rack reports NOTFOUND instead of announcing again.
    EXPECT_EQ(responder.remove_rack("Aster-01"), AUD_ERR_NOTFOUND);
}

TEST(SimMdnsRack, IdsBecomeTxtThatParsesBackToTheSameBytes)
{
    const uint8_t device[8] = {0x00, 0x1d, 0xc1, 0x10, 0, 0, 0, 7};
    const uint8_t models[][8] = {{'K', 'R', 'V', 'L', 'A', 'S', 'T', 0},
                                 {'X', 'M', 'P', 'L', 'F', 'o', 'o', 0},
                                 {0x01, 0x02, 0, 0, 0, 0, 0, 9}};
    for (const auto &model : models) {
        // The third model holds bytes that no text form carries as-is. The round trip therefore
        // passes only if rack_from_ids writes a value that db_conmon_txt_parse reads back to those
        // exact eight bytes.
        ostrand::sim::MdnsRack r = ostrand::sim::rack_from_ids("Stage Left", model, device, 3, 16);
        // The host is derived from the name: "Stage Left" is lowercased and its space becomes "-",
        // giving "stage-left".
        EXPECT_EQ(r.host, "stage-left");
        std::vector<uint8_t> txt;
        for (const auto &[k, v] : r.cmc_txt) {
            std::string e = k + "=" + v;
            // Each entry is written in TXT wire form, a length byte followed by "key=value". The
            // entries here are far below 255 bytes, so the cast does not truncate.
            txt.push_back(static_cast<uint8_t>(e.size()));
            txt.insert(txt.end(), e.begin(), e.end());
        }
        db_conmon_txt_t t;
        ASSERT_EQ(db_conmon_txt_parse(txt.data(), txt.size(), &t), AUD_SUCCESS);
        EXPECT_EQ(std::memcmp(t.model, model, 8), 0);
        EXPECT_EQ(std::memcmp(t.id, device, 8), 0);
        EXPECT_EQ(t.process, 3);
        EXPECT_EQ(t.channels, 16u);
        EXPECT_TRUE(t.present & DB_CONMON_TXT_MODEL);
    }
}

} // namespace
