// Routing devices against scripted racks on loopback (static addresses): the
// query sequence and the tables it builds, paging, renames and label sets,
// pings, closing with requests outstanding, and the change callback.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/netaudio/routing/device_fixture.h"

using arcp_test::FakeRack;
using arcp_test::Message;
using arcp_test::Request;
using routing_test::DeviceTest;
using routing_test::Owner;
using routing_test::record_completion;

namespace {

// Stages a small rack. It has four transmit channels (ids 1 to 4) and two receive channels. The
// label table has six ids but only three entries: label 1 "Kick" on channel 1, and labels 2
// "Snare" and 3 "Snare Top" on channel 3. Ids 4 to 6 exist only through the count, so a label
// refresh must still cover them.
void stage_box(FakeRack &rack)
{
    rack.tx = {"Mic 1", "Mic 2", "Mic 3", "Mic 4"};
    rack.rx = {"Return L", "Return R"};
    rack.label_count = 6;
    rack.labels = {{1, {1, "Kick"}}, {2, {3, "Snare"}}, {3, {3, "Snare Top"}}};
}

// Joins a channel's label names with commas, filling at most capacity entries while total reports
// every label the channel has. For example, channel 3 with capacity 1 gives "Snare" and a total of
// 2. A failing call returns "<error>" so that the mismatch shows in the expectation.
std::string label_names(dr_txchannel_t *channel, unsigned capacity, unsigned *total)
{
    // The buffer keeps at least one element even when capacity is 0, so data() still points at
    // storage; capacity itself is passed on unchanged.
    std::vector<dr_txlabel_t> buf(capacity ? capacity : 1);
    *total = 0;
    if (dr_txchannel_get_labels(channel, buf.data(), capacity, total) != AUD_SUCCESS)
        return "<error>";
    std::string out;
    // Stops at the smaller of capacity and total, because total can exceed what the buffer was
    // allowed to receive.
    for (unsigned i = 0; i < std::min(capacity, *total); ++i)
        out += std::string(i ? "," : "") + buf[i].name;
    return out;
}

// A NAMES_EXTENDED reply: the fixed part, a names record at 20 and a
// versions record at 30, then the texts (null: absent).
std::vector<uint8_t> names_extended(const FakeRack &rack, const Request &r, const char *current,
                                    const char *default_name, const char *advertised, uint16_t arcp_version,
                                    uint32_t router_version)
{
    Message m = rack.reply(r);
    // Five 16-bit words whose second and third are the offsets 20 and 30 of the two records; the
    // ten zero bytes that follow are the names record.
    m.be16(0).be16(20).be16(30).be16(0).be16(0);
    m.zeros(10);
    // The versions record: two zero words, the 32-bit router version, the 16-bit ARCP version,
    // then six zero bytes of padding.
    m.be16(0).be16(0).be32(router_version).be16(arcp_version).zeros(6);
    // A null text leaves its offset field at zero. Any other text is placed at the next even
    // offset, that offset is written into the field, and the text is appended. Texts therefore
    // land in call order: current, default, advertised.
    auto put = [&](size_t field, const char *text) {
        if (!text)
            return;
        m.pad_to(2);
        m.set16(field, uint16_t(m.size()));
        m.text(text);
    };
    // Offsets 22, 24 and 26 lie inside the names record at 20, one word each for the current,
    // default and advertised names.
    put(22, current);
    put(24, default_name);
    put(26, advertised);
    return m.finish();
}

} // namespace

// A device opened from a static address counts as resolved at once. The test checks that nothing
// reaches the rack and that getters needing an ACTIVE device refuse.
TEST_F(DeviceTest, StaticOpenIsResolvedWithoutTraffic)
{
    FakeRack rack;
    Owner owner;
    dr_device_t *device = open_static(owner, rack);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_RESOLVED);
    EXPECT_STREQ(dr_device_get_display_name(device), "Aster-01");
    // Lets the event loop run before looking, so "no traffic" also covers anything that would have
    // been sent after open returned.
    settle();
    EXPECT_TRUE(rack.received.empty());
    EXPECT_TRUE(logged("dr_device_set_state(Aster-01): Setting state to RESOLVED (was UNKNOWN)"));
    // Before ACTIVE there are no tables and no status.
    uint32_t flags = 0;
    // Status flags and component updates refuse with INVALIDSTATE until a capability query has
    // made the device ACTIVE; the channel count reads 0.
    EXPECT_EQ(dr_device_get_status_flags(device, &flags), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(dr_device_num_txchannels(device), 0);
    EXPECT_EQ(dr_device_update_component(device, nullptr, nullptr, 0), AUD_ERR_INVALIDSTATE);
}

TEST_F(DeviceTest, QueryBuildsTablesAndRefreshesComponents)
{
    FakeRack rack;
    stage_box(rack);
    Owner owner;
    dr_device_t *device = open_static(owner, rack);
    ASSERT_NE(device, nullptr);

    dr_request_id_t req = nullptr;
    // The state moves to QUERYING inside the call itself; the replies, and with them ACTIVE,
    // arrive only while the loop is pumped.
    ASSERT_EQ(dr_device_query_capabilities(device, record_completion, &req), AUD_SUCCESS);
    EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_QUERYING);
    ASSERT_TRUE(pump([&] { return owner.completed(req) > 0; }));
    EXPECT_EQ(owner.code_of(req), AUD_SUCCESS);
    EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_ACTIVE);

    // One slot carried capabilities, property availability and names.
    ASSERT_EQ(rack.received.size(), 3u);
    EXPECT_EQ(rack.received[0].opcode, 0x1000);
    EXPECT_EQ(rack.received[1].opcode, 0x1102);
    EXPECT_EQ(rack.received[2].opcode, 0x1002);
    // The first request carries version 0x2801; later requests switch to the version a names reply
    // reports (see the extended names test).
    EXPECT_EQ(rack.received[0].version, 0x2801);
    EXPECT_TRUE(logged("Setting state to QUERYING (was RESOLVED)"));
    EXPECT_TRUE(logged("Setting state to ACTIVE (was QUERYING)"));

    // One callback per reply: the stale components with the capabilities,
    // the state once the names ended the sequence.
    ASSERT_EQ(owner.changes.size(), 3u);
    EXPECT_EQ(owner.changes[0], DR_CHANGE_STATE); // QUERYING, at the query call
    // The capability reply marks every component stale and sets status at once, so both bits
    // arrive in one callback rather than two.
    EXPECT_EQ(owner.changes[1], DR_CHANGE_STALE | DR_CHANGE_STATUS);
    EXPECT_EQ(owner.changes[2], DR_CHANGE_STATE | DR_CHANGE_NAMES | DR_CHANGE_STATUS);
    EXPECT_EQ(owner.states_seen.back(), DR_DEVICE_STATE_ACTIVE);

    // The status is seeded with 99 so that a getter that succeeded without writing would still
    // fail the check.
    uint32_t status = 99;
    ASSERT_EQ(dr_device_get_status_flags(device, &status), AUD_SUCCESS);
    EXPECT_EQ(status, 0u); // the names reply matched the advertised name
    EXPECT_STREQ(dr_device_get_current_name(device), "Aster-01");
    uint32_t mask0 = 0;
    uint32_t mask1 = 0;
    ASSERT_EQ(dr_device_get_property_availability(device, &mask0, &mask1), AUD_SUCCESS);
    // The masks are those of the rack model: bits 0 and 2 in the first mask, bit 2 in the second.
    EXPECT_EQ(mask0, (1u << 0) | (1u << 2));
    EXPECT_EQ(mask1, 1u << 2);

    ASSERT_EQ(dr_device_num_txchannels(device), 4);
    ASSERT_EQ(dr_device_num_rxchannels(device), 2);
    // After the query, every component and every channel object is stale. The tables have their
    // sizes but no contents yet.
    for (unsigned i = 0; i < DR_DEVICE_COMPONENT_COUNT; ++i)
        EXPECT_TRUE(dr_device_is_component_stale(device, i)) << i;
    EXPECT_TRUE(dr_txchannel_is_stale(dr_device_txchannel_at_index(device, 0)));

    // Refreshes each component in turn and expects each to succeed; elsewhere the third argument
    // of update names a different expected code.
    for (unsigned i = 0; i < DR_DEVICE_COMPONENT_COUNT; ++i)
        ASSERT_TRUE(update(device, i)) << "component " << i;
    for (unsigned i = 0; i < DR_DEVICE_COMPONENT_COUNT; ++i)
        EXPECT_FALSE(dr_device_is_component_stale(device, i)) << i;
    // Exactly one extra-properties request (0x3300) is sent, because 0x2801 is at or above the
    // 0x2600 threshold tested further down.
    EXPECT_EQ(rack.count(0x3300), 1u); // extra properties for 2.8.1
    uint16_t a = 0;
    uint16_t b = 0;
    ASSERT_EQ(dr_device_get_extra_properties(device, &a, &b), AUD_SUCCESS);
    EXPECT_EQ(a, 0x0102);
    EXPECT_EQ(b, 0x0304);

    uint16_t count = 0;
    dr_txchannel_t *const *tx = nullptr;
    // The array is in index order while channel ids start at 1, so tx[1] is channel id 2, "Mic 2".
    ASSERT_EQ(dr_device_get_txchannels(device, &count, &tx), AUD_SUCCESS);
    ASSERT_EQ(count, 4);
    EXPECT_STREQ(dr_txchannel_get_name(tx[1]), "Mic 2");
    EXPECT_EQ(dr_txchannel_get_id(tx[1]), 2);
    // The two status bits and the 48 kHz rate come from the rack model's channel record.
    EXPECT_TRUE(dr_txchannel_status_bit0(tx[1]));
    EXPECT_FALSE(dr_txchannel_status_bit2(tx[1]));
    EXPECT_EQ(dr_txchannel_get_format(tx[1])->sample_rate, 48000u);
    EXPECT_FALSE(dr_txchannel_is_stale(tx[1]));
    EXPECT_STREQ(dr_rxchannel_get_name(dr_device_rxchannel_at_index(device, 1)), "Return R");
    // The rack stages no subscriptions, so a refreshed receive channel reports none.
    EXPECT_EQ(dr_rxchannel_get_subscribed_channel(dr_device_rxchannel_at_index(device, 1)), nullptr);

    // Labels in label id order, capacity in and total out.
    unsigned total = 0;
    // tx[2] is channel 3, which holds labels 2 and 3, so its names come back in label id order.
    EXPECT_EQ(label_names(tx[2], 10, &total), "Snare,Snare Top");
    EXPECT_EQ(total, 2u);
    // A capacity of 1 cuts the list to "Snare" but the total still counts both labels.
    EXPECT_EQ(label_names(tx[2], 1, &total), "Snare");
    EXPECT_EQ(total, 2u);
    EXPECT_EQ(label_names(tx[1], 10, &total), "");
    EXPECT_EQ(total, 0u);
    // Matching ignores case and needs the whole text. "snare top" finds channel 3 through its
    // label but not through its name, "MIC 4" matches channel 4's name, and the prefix "Mic"
    // matches nothing.
    EXPECT_EQ(dr_device_txchannel_with_name(device, "snare top", DR_TXCHANNEL_MATCH_LABEL), tx[2]);
    EXPECT_EQ(dr_device_txchannel_with_name(device, "snare top", DR_TXCHANNEL_MATCH_NAME), nullptr);
    EXPECT_EQ(dr_device_txchannel_with_name(device, "MIC 4", DR_TXCHANNEL_MATCH_NAME), tx[3]);
    EXPECT_EQ(dr_device_txchannel_with_name(device, "Mic", DR_TXCHANNEL_MATCH_NAME), nullptr);
    // Ids run from 1 to 4 here, so both 5 and 0 are misses.
    EXPECT_EQ(dr_device_txchannel_with_id(device, 5), nullptr);
    EXPECT_EQ(dr_device_txchannel_with_id(device, 0), nullptr);

    // The label refresh asked for every label id in one range and always
    // ends with a labels change.
    const Request *labels = rack.last(0x2010);
    ASSERT_NE(labels, nullptr);
    // The refresh asks for one range, 1 to 6, taken from the label count. It covers ids that hold
    // no label.
    EXPECT_EQ(labels->ranges(), (std::vector<std::pair<uint16_t, uint16_t>>{{1, 6}}));
    EXPECT_TRUE(owner.all_changes() & DR_CHANGE_TX_LABELS);
}

TEST_F(DeviceTest, ChangesAreBatchedPerReply)
{
    FakeRack rack;
    stage_box(rack);
    Owner owner;
    dr_device_t *device = open_static(owner, rack);
    // The query step gives three callbacks. The next update is checked against the count captured
    // here, so only its own callbacks are counted.
    ASSERT_TRUE(query(device));
    // Per reply at most one callback: capabilities (stale, status), names
    // (status back to 0) and the end of the sequence (state) each.
    size_t before = owner.changes.size();
    // A single table reply reports both the new channel data and the stale-state change in one
    // callback.
    ASSERT_TRUE(update(device, DR_DEVICE_COMPONENT_TX_CHANNELS));
    ASSERT_EQ(owner.changes.size(), before + 1);
    EXPECT_EQ(owner.changes.back(), DR_CHANGE_TX_CHANNELS | DR_CHANGE_STALE);

    // A callback that calls back into the device (as the engine does) sees
    // the finished state; the next refresh is sent from inside it.
    dr_request_id_t inner = nullptr;
    // Reacts to the receive-channel refresh by starting a label refresh from inside the callback.
    // The check on inner limits this to the first such callback.
    owner.on_change = [&](dr_device_t *d, uint32_t changes) {
        if ((changes & DR_CHANGE_RX_CHANNELS) && !inner) {
            EXPECT_EQ(dr_device_update_component(d, record_completion, &inner, DR_DEVICE_COMPONENT_TX_LABELS),
                      AUD_SUCCESS);
        }
    };
    ASSERT_TRUE(update(device, DR_DEVICE_COMPONENT_RX_CHANNELS));
    // inner is already set when update returns, which shows the nested request was accepted during
    // the callback and not after it.
    ASSERT_NE(inner, nullptr);
    ASSERT_TRUE(pump([&] { return owner.completed(inner) > 0; }));
    EXPECT_EQ(owner.code_of(inner), AUD_SUCCESS);
    // The last callback comes from the nested label refresh and again carries labels with stale
    // together.
    EXPECT_EQ(owner.changes.back(), DR_CHANGE_TX_LABELS | DR_CHANGE_STALE);
}

TEST_F(DeviceTest, PagingFollowsTheHighestId)
{
    FakeRack rack;
    // Eight transmit and five receive channels with a page size of three force several pages.
    // Labels 1 to 7 sit on the channels with the same ids, and ids 8 and 9 exist only through the
    // count.
    for (int i = 1; i <= 8; ++i)
        rack.tx.push_back("Ch " + std::to_string(i));
    for (int i = 1; i <= 5; ++i)
        rack.rx.push_back("In " + std::to_string(i));
    rack.label_count = 9;
    for (uint16_t id = 1; id <= 7; ++id)
        rack.labels[id] = {uint16_t(id), "L" + std::to_string(id)};
    rack.page = 3;
    Owner owner;
    dr_device_t *device = open_static(owner, rack);
    ASSERT_TRUE(activate(device));

    std::vector<uint16_t> tx_starts;
    std::vector<uint16_t> rx_starts;
    std::vector<std::vector<uint16_t>> label_asks;
    // Records where each transmit page, each receive page and each label request began, in the
    // order they were sent.
    for (const Request &r : rack.received) {
        if (r.opcode == 0x2000)
            tx_starts.push_back(r.ranges().at(0).first);
        if (r.opcode == 0x3000)
            rx_starts.push_back(r.ranges().at(0).first);
        if (r.opcode == 0x2010)
            label_asks.push_back(r.ids());
    }
    // Each page starts one past the highest id seen: eight channels need pages from 1, 4 and 7,
    // and five channels need pages from 1 and 4.
    EXPECT_EQ(tx_starts, (std::vector<uint16_t>{1, 4, 7}));
    EXPECT_EQ(rx_starts, (std::vector<uint16_t>{1, 4}));
    // Labels 1-7 exist: pages of three, the rest asked again from where the
    // page ended; 8 and 9 are absent and end cleared.
    ASSERT_EQ(label_asks.size(), 3u);
    EXPECT_EQ(label_asks[0].front(), 1);
    EXPECT_EQ(label_asks[1].front(), 4);
    EXPECT_EQ(label_asks[2].front(), 7);
    // Channel 8 has a name but no label; channels 1 to 7 each carry the one label of the same
    // number.
    for (uint16_t id = 1; id <= 8; ++id) {
        dr_txchannel_t *c = dr_device_txchannel_with_id(device, id);
        EXPECT_STREQ(dr_txchannel_get_name(c), ("Ch " + std::to_string(id)).c_str());
        unsigned total = 0;
        EXPECT_EQ(label_names(c, 4, &total), id <= 7 ? "L" + std::to_string(id) : "") << id;
    }
    // Label 9 was never returned by the rack, yet it still exists with no channel, because the
    // table is sized by the label count.
    dr_txlabel_t l{};
    ASSERT_EQ(dr_device_get_txlabel(device, 9, &l), AUD_SUCCESS);
    EXPECT_EQ(l.channel, nullptr);
}

TEST_F(DeviceTest, PagingCodeWithoutDataFlagCompletesWithMsgsize)
{
    FakeRack rack;
    stage_box(rack);
    Owner owner;
    dr_device_t *device = open_static(owner, rack);
    ASSERT_TRUE(query(device));
    // Takes the model's page and overwrites the result word at bytes 8 and 9 with 0x0112 (high
    // byte first), keeping the entries.
    rack.script = [&](const Request &r) -> arcp_test::Answer {
        if (r.opcode != 0x2000)
            return std::nullopt;
        std::vector<uint8_t> page = rack.tx_channels(r);
        page[8] = 0x01; // result 0x0112: "more" without bit 15
        page[9] = 0x12;
        return std::vector<std::vector<uint8_t>>{page};
    };
    // A "more" result without bit 15 ends the update with MSGSIZE after one request. The component
    // stays stale while the device itself stays ACTIVE.
    EXPECT_TRUE(update(device, DR_DEVICE_COMPONENT_TX_CHANNELS, AUD_ERR_MSGSIZE));
    EXPECT_EQ(rack.count(0x2000), 1u);
    EXPECT_TRUE(dr_device_is_component_stale(device, DR_DEVICE_COMPONENT_TX_CHANNELS));
    EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_ACTIVE);
}

TEST_F(DeviceTest, PagingThatMakesNoProgressStops)
{
    FakeRack rack;
    stage_box(rack);
    Owner owner;
    dr_device_t *device = open_static(owner, rack);
    ASSERT_TRUE(query(device));
    // "More" with nothing in it, every time.
    rack.script = [&](const Request &r) -> arcp_test::Answer {
        // 0x8112 with an empty list: the rack says another page follows but gives no entries to
        // page from.
        if (r.opcode == 0x2000 || r.opcode == 0x2010)
            return std::vector<std::vector<uint8_t>>{rack.reply(r, 0x8112).list(0).finish()};
        return std::nullopt;
    };
    // Both the channel and the label refresh fail with INVALIDDATA rather than asking again, so
    // each opcode is sent only once.
    EXPECT_TRUE(update(device, DR_DEVICE_COMPONENT_TX_CHANNELS, AUD_ERR_INVALIDDATA));
    EXPECT_TRUE(update(device, DR_DEVICE_COMPONENT_TX_LABELS, AUD_ERR_INVALIDDATA));
    EXPECT_EQ(rack.count(0x2000), 1u);
    EXPECT_EQ(rack.count(0x2010), 1u);
}

TEST_F(DeviceTest, ChannelValuesFollowTheChannelsWhenAnnounced)
{
    FakeRack rack;
    stage_box(rack);
    // Capability bit 9 is what makes the transmit-channel refresh also fetch channel values
    // (0x2032).
    rack.capability_flags = 1u << 9;
    // A range from id 0 starts at the first channel, not before the table.
    rack.tx_channel_values = {{0, {1, 0x0010}}, {2, {3, 0x0020}}, {4, {900, 0x0030}}};
    Owner owner;
    dr_device_t *device = open_static(owner, rack);
    ASSERT_TRUE(query(device));
    ASSERT_TRUE(update(device, DR_DEVICE_COMPONENT_TX_CHANNELS));
    const Request *values = rack.last(0x2032);
    ASSERT_NE(values, nullptr);
    EXPECT_EQ(values->ranges(), (std::vector<std::pair<uint16_t, uint16_t>>{{1, 0}}));
    EXPECT_EQ(dr_txchannel_get_value(dr_device_txchannel_with_id(device, 1)), 0x10);
    EXPECT_EQ(dr_txchannel_get_value(dr_device_txchannel_with_id(device, 2)), 0x20);
    EXPECT_EQ(dr_txchannel_get_value(dr_device_txchannel_with_id(device, 3)), 0x20);
    EXPECT_EQ(dr_txchannel_get_value(dr_device_txchannel_with_id(device, 4)), 0x30); // clipped range
    // Fetching the values is part of the transmit-channel refresh, which ends not stale only after
    // the values have arrived.
    EXPECT_FALSE(dr_device_is_component_stale(device, DR_DEVICE_COMPONENT_TX_CHANNELS));
}

TEST_F(DeviceTest, NamesQueryForms)
{
    // One row per form of the names step. It gives the flags the rack announces, an optional error
    // result for 0x1002, the rack's name, the opcode expected, and the current name and status
    // that should follow.
    struct Case {
        const char *what;
        uint16_t capability_flags;
        uint32_t extended_flags;
        uint16_t names_result; // 0: the model's answer
        const char *rack_name;
        uint16_t names_opcode; // 0: no names query
        const char *current;
        uint32_t status;
    };
    const Case cases[] = {
        {"names follow, same name", 0, 1u << 17, 0, "Aster-01", 0x1002, "Aster-01", 0},
        {"names follow, other case", 0, 1u << 17, 0, "ASTER-01", 0x1002, "ASTER-01", 0},
        {"renamed on the rack", 0, 1u << 17, 0, "Stage-Left", 0x1002, "Stage-Left", 1},
        {"no names query", 0, 0, 0, "Stage-Left", 0, "Aster-01", 0},
        {"names not supported", 0, 1u << 17, 0x0031, "Stage-Left", 0x1002, "Aster-01", 0},
        {"reserved character", 0, 1u << 17, 0, "Stage.Left", 0x1002, "", 1},
        {"extended form", 1u << 8, 1u << 17, 0, "Stage-Left", 0x1003, "Stage-Left", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeRack rack;
        rack.capability_flags = c.capability_flags;
        rack.extended_flags = c.extended_flags;
        rack.name = c.rack_name;
        // Scripted rows answer 0x1002 with the given error. 0x1003 gets an extended reply whose
        // current name is the rack's and whose advertised name is "Aster-01". Everything else
        // comes from the model.
        rack.script = [&](const Request &r) -> arcp_test::Answer {
            if (r.opcode == 0x1002 && c.names_result)
                return std::vector<std::vector<uint8_t>>{rack.reply(r, c.names_result).finish()};
            if (r.opcode == 0x1003)
                return std::vector<std::vector<uint8_t>>{
                    names_extended(rack, r, rack.name.c_str(), nullptr, "Aster-01", 0x2801, 0x04020000)};
            return std::nullopt;
        };
        Owner owner;
        dr_device_t *device = open_static(owner, rack);
        ASSERT_TRUE(query(device));
        // Capability bit 8 chooses 0x1003 over 0x1002. Without extended bit 17 neither is sent and
        // the current name stays "Aster-01".
        EXPECT_EQ(rack.count(0x1002), c.names_opcode == 0x1002 ? 1u : 0u);
        EXPECT_EQ(rack.count(0x1003), c.names_opcode == 0x1003 ? 1u : 0u);
        EXPECT_STREQ(dr_device_get_current_name(device), c.current);
        uint32_t status = 99;
        ASSERT_EQ(dr_device_get_status_flags(device, &status), AUD_SUCCESS);
        // Status is 1 when the current name differs from the advertised one other than in case. A
        // name with a reserved character leaves the current name empty and also gives 1. A refused
        // names query leaves status 0.
        EXPECT_EQ(status, c.status);
        // The device is closed and the loop run before the row's rack goes out of scope, so no
        // later pass touches a destroyed rack.
        close(device);
        run_passes(2);
        racks.clear();
    }
}

TEST_F(DeviceTest, ExtendedNamesSetVersionsAndAdvertisedName)
{
    FakeRack rack;
    rack.capability_flags = 1u << 8;
    // Only the extended names query is scripted: it returns three different names, ARCP version
    // 0x2600 and router version 0x05030000.
    rack.script = [&](const Request &r) -> arcp_test::Answer {
        if (r.opcode != 0x1003)
            return std::nullopt;
        return std::vector<std::vector<uint8_t>>{
            names_extended(rack, r, "Current", "Factory", "Advert", 0x2600, 0x05030000)};
    };
    Owner owner;
    dr_device_t *device = open_static(owner, rack);
    ASSERT_TRUE(query(device));
    EXPECT_STREQ(dr_device_get_current_name(device), "Current");
    EXPECT_STREQ(dr_device_get_default_name(device), "Factory");
    EXPECT_STREQ(dr_device_get_advertised_name(device), "Advert");
    // The display name follows the advertised name, not the current or default one.
    EXPECT_STREQ(dr_device_get_display_name(device), "Advert");
    EXPECT_EQ(dr_device_get_arcp_version(device), 0x2600);
    uint8_t major = 0;
    uint8_t minor = 0;
    // patch starts at 9 so that the 0 read from 0x05030000 is known to have been written.
    uint16_t patch = 9;
    ASSERT_EQ(dr_device_get_router_version(device, &major, &minor, &patch), AUD_SUCCESS);
    EXPECT_EQ(major, 5);
    EXPECT_EQ(minor, 3);
    EXPECT_EQ(patch, 0);
    uint32_t status = 0;
    ASSERT_EQ(dr_device_get_status_flags(device, &status), AUD_SUCCESS);
    // Bit 0 of the status is set because the current name, "Current", differs from "Advert".
    EXPECT_EQ(status & 1u, 1u);
    EXPECT_TRUE(owner.all_changes() & DR_CHANGE_NAMES);
    // Requests now carry the learnt version.
    EXPECT_TRUE(update(device, DR_DEVICE_COMPONENT_PROPERTIES));
    EXPECT_EQ(rack.last(0x1100)->version, 0x2600);
}

TEST_F(DeviceTest, EmptyCapabilityReplyMakesAnActiveDeviceWithoutTables)
{
    FakeRack rack;
    stage_box(rack);
    rack.script = [&](const Request &r) -> arcp_test::Answer {
        // The capability query gets an empty reply with result 0x000f.
        if (r.opcode == 0x1000)
            return std::vector<std::vector<uint8_t>>{rack.reply(r, 0x000f).finish()};
        return std::nullopt;
    };
    Owner owner;
    dr_device_t *device = open_static(owner, rack);
    ASSERT_TRUE(query(device));
    EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_ACTIVE);
    // After that reply the sequence ends: no property or names request follows, and the device is
    // still ACTIVE.
    EXPECT_EQ(rack.received.size(), 1u); // no property or names step
    EXPECT_EQ(dr_device_num_txchannels(device), 0);
    // With no channels there is nothing to fetch, so the transmit-channel component starts out
    // fresh. The properties component is still marked stale.
    EXPECT_FALSE(dr_device_is_component_stale(device, DR_DEVICE_COMPONENT_TX_CHANNELS));
    EXPECT_TRUE(dr_device_is_component_stale(device, DR_DEVICE_COMPONENT_PROPERTIES));
    // The request slot is seeded with a non-null value to show that an update with nothing to send
    // writes null and still returns success.
    dr_request_id_t req = reinterpret_cast<dr_request_id_t>(1);
    EXPECT_EQ(dr_device_update_component(device, nullptr, &req, DR_DEVICE_COMPONENT_TX_LABELS), AUD_SUCCESS);
    EXPECT_EQ(req, nullptr);
}

TEST_F(DeviceTest, PropertiesOfAnOlderDeviceEndWithoutExtra)
{
    FakeRack rack;
    rack.version = 0x2500;
    stage_box(rack);
    Owner owner;
    dr_device_t *device = open_static(owner, rack);
    // The version comes from the names reply of the extended form.
    rack.capability_flags = 1u << 8;
    rack.script = [&](const Request &r) -> arcp_test::Answer {
        if (r.opcode != 0x1003)
            return std::nullopt;
        return std::vector<std::vector<uint8_t>>{
            names_extended(rack, r, "Aster-01", nullptr, nullptr, 0x2500, 0x04000000)};
    };
    ASSERT_TRUE(query(device));
    ASSERT_EQ(dr_device_get_arcp_version(device), 0x2500);
    ASSERT_TRUE(update(device, DR_DEVICE_COMPONENT_PROPERTIES));
    EXPECT_EQ(rack.count(0x1100), 1u);
    // Version 0x2500 is below the threshold, so the properties step ends after 0x1100 and still
    // counts as done.
    EXPECT_EQ(rack.count(0x3300), 0u);
    EXPECT_FALSE(dr_device_is_component_stale(device, DR_DEVICE_COMPONENT_PROPERTIES));
}

// The extra properties are asked from version 0x2600 on; a reply that says
// "not supported" ends the step as success, any other error fails it.
TEST_F(DeviceTest, ExtraPropertiesByVersionAndReply)
{
    // One row per version or extra-properties reply. It gives how many 0x3300 requests to expect,
    // the update's code, and the first extra value that should then be read.
    const struct {
        const char *what;
        uint16_t arcp_version;
        uint16_t extra_result; // 0: the model's answer
        size_t extra_requests;
        aud_error_t rc;
        uint16_t first_extra;
    } cases[] = {
        {"just before 0x2600", 0x25ff, 0, 0, AUD_SUCCESS, 0},
        {"exactly 0x2600", 0x2600, 0, 1, AUD_SUCCESS, 0x0102},
        {"not supported", 0x2600, 0x0031, 1, AUD_SUCCESS, 0},
        {"an error", 0x2600, 0x0100, 1, AUD_ERR_INVALIDDATA, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FakeRack rack;
        // The rack's request version and the version in its names reply are kept equal, so the row
        // tests one version only.
        rack.version = c.arcp_version;
        stage_box(rack);
        Owner owner;
        dr_device_t *device = open_static(owner, rack);
        rack.capability_flags = 1u << 8;
        rack.script = [&](const Request &r) -> arcp_test::Answer {
            if (r.opcode == 0x1003)
                return std::vector<std::vector<uint8_t>>{
                    names_extended(rack, r, "Aster-01", nullptr, nullptr, c.arcp_version, 0x04000000)};
            // A nonzero extra_result replaces the model's 0x3300 reply with that error result.
            if (r.opcode == 0x3300 && c.extra_result)
                return std::vector<std::vector<uint8_t>>{rack.reply(r, c.extra_result).finish()};
            return std::nullopt;
        };
        ASSERT_TRUE(query(device));
        ASSERT_EQ(dr_device_get_arcp_version(device), c.arcp_version);
        EXPECT_TRUE(update(device, DR_DEVICE_COMPONENT_PROPERTIES, c.rc));
        EXPECT_EQ(rack.count(0x3300), c.extra_requests);
        // Both outputs are seeded with 0xeeee, so the zeros expected where nothing was fetched
        // must come from the getter.
        uint16_t a = 0xeeee;
        uint16_t b = 0xeeee;
        ASSERT_EQ(dr_device_get_extra_properties(device, &a, &b), AUD_SUCCESS);
        EXPECT_EQ(a, c.first_extra);
        // The properties component stays stale exactly when the step ended in an error.
        EXPECT_EQ(dr_device_is_component_stale(device, DR_DEVICE_COMPONENT_PROPERTIES), c.rc != AUD_SUCCESS);
        close(device);
        racks.clear(); // the rack goes with this row
    }
}

// A transmit flows reply of the given ids; "more" says another page follows.
std::vector<uint8_t> tx_flows_page(const FakeRack &rack, const Request &r, const std::vector<uint16_t> &ids,
                                   bool more)
{
    // Bit 15 in 0x8112 marks that more pages follow; the last page carries result 1.
    Message m = rack.reply(r, more ? 0x8112 : 1);
    m.list(uint8_t(ids.size()));
    // Remembers where the offset table starts; two bytes per id are reserved and filled in as each
    // record is placed.
    const size_t entries = m.size();
    m.zeros(2 * ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        m.pad_to(2);
        const size_t at = m.size();
        // Each record's own offset goes into its table slot, so records may follow the table at
        // any even position.
        m.set16(entries + 2 * i, uint16_t(at));
        // The record holds the flow id, three fixed words and, last, the offset of its slot array
        // 16 bytes further on, after six zero bytes.
        m.be16(ids[i]).be16(0).be16(2).be16(1).be16(uint16_t(at + 16));
        m.zeros(6);
        m.be16(3).be16(4); // the slot array
    }
    return m.finish();
}

// Each flow page asks from one past the highest id seen; a rack that answers
// the same page again is stopped rather than asked forever.
TEST_F(DeviceTest, FlowPagingMovesOn)
{
    // One row per rack behaviour: a rack that pages from the requested id, and one that always
    // answers with the first page, together with the start ids and the code expected.
    const struct {
        const char *what;
        bool honours_first; // false: always the first page
        std::vector<uint16_t> asked_from;
        aud_error_t rc;
    } cases[] = {
        {"three pages", true, {1, 3, 5}, AUD_SUCCESS},
        {"the same page again", false, {1, 3}, AUD_ERR_INVALIDDATA},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FakeRack rack;
        stage_box(rack);
        Owner owner;
        dr_device_t *device = open_static(owner, rack);
        ASSERT_TRUE(query(device));
        std::vector<uint16_t> asked;
        rack.script = [&](const Request &r) -> arcp_test::Answer {
            if (r.opcode != 0x2200)
                return std::nullopt;
            // The start id of a flow request is the word at bytes 12 and 13.
            const uint16_t from = arcp_test::get16(r.bytes.data(), 12);
            asked.push_back(from);
            // After five requests the rack stops answering, which bounds the row if the client
            // keeps asking.
            if (asked.size() > 5) // the client would go on: stop answering
                return std::vector<std::vector<uint8_t>>{};
            // Pages hold the start id and the one after it, until 5: an honouring rack gives
            // {1,2}, {3,4}, {5}. A rack that ignores the start answers the second request with
            // {1,2} again. That shows no progress, so the update fails after two requests.
            const uint16_t first = c.honours_first ? from : 1;
            const bool more = first < 5;
            std::vector<uint16_t> ids{first};
            if (first < 5)
                ids.push_back(uint16_t(first + 1));
            return std::vector<std::vector<uint8_t>>{tx_flows_page(rack, r, ids, more)};
        };
        EXPECT_TRUE(update(device, DR_DEVICE_COMPONENT_TX_FLOWS, c.rc));
        EXPECT_EQ(asked, c.asked_from);
        close(device);
        racks.clear(); // the rack goes with this row
    }
}

TEST_F(DeviceTest, RenameForms)
{
    FakeRack rack;
    stage_box(rack);
    Owner owner;
    dr_device_t *device = open_static(owner, rack);

    // Refused before anything is sent.
    EXPECT_EQ(dr_device_rename(device, nullptr, nullptr, "Stage.Left"), AUD_ERR_INVALIDDATA);
    EXPECT_EQ(dr_device_rename(device, nullptr, nullptr, "-Left"), AUD_ERR_INVALIDDATA);
    EXPECT_EQ(dr_device_rename(device, nullptr, nullptr, "abcdefghijabcdefghijabcdefghijab"), AUD_ERR_INVALIDDATA);
    settle();
    EXPECT_EQ(rack.count(0x1001), 0u);

    // Without a slot: sent, the reply goes unmatched, the device stays.
    EXPECT_EQ(dr_device_rename(device, nullptr, nullptr, "Stage-Left"), AUD_SUCCESS);
    ASSERT_TRUE(pump([&] { return rack.count(0x1001) == 1; }));
    EXPECT_EQ(rack.last(0x1001)->string_body(), "Stage-Left");
    settle();
    EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_RESOLVED);
    EXPECT_TRUE(logged("dr_device_set_name: renaming device 'Aster-01' to 'Stage-Left'"));

    // An empty name is sent as an empty string.
    EXPECT_EQ(dr_device_rename(device, nullptr, nullptr, ""), AUD_SUCCESS);
    ASSERT_TRUE(pump([&] { return rack.count(0x1001) == 2; }));
    // An empty name still produces a body: the message is 11 bytes long.
    EXPECT_EQ(rack.last(0x1001)->bytes.size(), 11u);

    // With a slot: the device is done under its old name.
    dr_request_id_t req = nullptr;
    // A tracked rename completes with DONE and puts the device into ERROR under its old name, with
    // the text "Device re-name done".
    ASSERT_EQ(dr_device_rename(device, record_completion, &req, "Stage-Right"), AUD_SUCCESS);
    ASSERT_TRUE(pump([&] { return owner.completed(req) > 0; }));
    EXPECT_EQ(owner.code_of(req), AUD_ERR_DONE);
    EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_ERROR);
    EXPECT_EQ(dr_device_get_error_code(device), AUD_ERR_DONE);
    EXPECT_EQ(error_text(device), "Device re-name done");
    // ERROR refuses renames and queries.
    EXPECT_EQ(dr_device_rename(device, nullptr, nullptr, "Again"), AUD_ERR_INVALIDSTATE);
    EXPECT_EQ(dr_device_query_capabilities(device, nullptr, nullptr), AUD_ERR_INVALIDSTATE);
}

TEST_F(DeviceTest, LabelSetRoundTrip)
{
    FakeRack rack;
    stage_box(rack);
    Owner owner;
    dr_device_t *device = open_static(owner, rack);
    ASSERT_TRUE(activate(device));
    dr_txchannel_t *ch1 = dr_device_txchannel_with_id(device, 1);
    dr_txchannel_t *ch3 = dr_device_txchannel_with_id(device, 3);

    // Each refusal is a channel, an old label (null adds one), a new label (empty removes), flags
    // and the code expected. Every code comes back before anything is sent.
    struct Refusal {
        dr_txchannel_t *channel;
        const char *old_label;
        const char *new_label;
        uint32_t flags;
        aud_error_t code;
    };
    // Checks run against names and labels without regard to case. "mic 1" is channel 1's own name,
    // "Mic 2" another channel's name and "snare" a label held elsewhere; "Snare" is not on channel
    // 1. Empty or missing text, "=", "@" and 33 characters are invalid.
    const Refusal refusals[] = {
        {ch1, "Kick", "mic 1", 0, DR_NAME_IS_OWN_CHANNEL},
        {ch1, "Kick", "Mic 2", 0, DR_NAME_IS_OTHER_CHANNEL},
        {ch1, "Kick", "snare", 0, DR_LABEL_IN_USE},
        {ch1, "Snare", "Bass Drum", 0, AUD_ERR_NOTFOUND},
        {ch1, nullptr, "", 0, AUD_ERR_INVALIDPARAMETER}, // adding nothing
        {ch1, "Kick", nullptr, 0, AUD_ERR_INVALIDPARAMETER},
        {ch1, "Kick", "Bass=Drum", 0, AUD_ERR_INVALIDPARAMETER},
        {ch1, "Kick", "Bass@Drum", 0, AUD_ERR_INVALIDPARAMETER},
        {ch1, "Kick", "abcdefghijabcdefghijabcdefghijabc", 0, AUD_ERR_INVALIDPARAMETER},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.new_label ? r.new_label : "(null)");
        EXPECT_EQ(dr_txchannel_set_label(r.channel, nullptr, nullptr, r.old_label, r.new_label, r.flags), r.code);
    }
    settle();
    EXPECT_EQ(rack.count(0x2011), 0u);

    // Replace channel 1's label.
    dr_request_id_t req = nullptr;
    // The old label is matched ignoring case ("KICK" finds "Kick"). The request carries label id 1
    // at byte 12 and channel id 1 at byte 14.
    ASSERT_EQ(dr_txchannel_set_label(ch1, record_completion, &req, "KICK", "Bass Drum", 0), AUD_SUCCESS);
    ASSERT_TRUE(pump([&] { return owner.completed(req) > 0; }));
    EXPECT_EQ(owner.code_of(req), AUD_SUCCESS);
    const Request *set = rack.last(0x2011);
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(arcp_test::get16(set->bytes.data(), 12), 1); // label id
    EXPECT_EQ(arcp_test::get16(set->bytes.data(), 14), 1); // channel id
    unsigned total = 0;
    EXPECT_EQ(label_names(ch1, 4, &total), "Bass Drum");
    // After the reply the local table already shows the new label, before any refresh.
    EXPECT_TRUE(owner.changes.back() & DR_CHANGE_TX_LABELS);

    // Moving a label that another channel has is allowed with the flag; the
    // other channel loses it.
    req = nullptr;
    // "Snare Top" is label 3 on channel 3. With the move flag it replaces "Bass Drum" on channel
    // 1, and channel 3 keeps only "Snare".
    ASSERT_EQ(dr_txchannel_set_label(ch1, record_completion, &req, "Bass Drum", "Snare Top", DR_TXLABEL_SET_MOVE),
              AUD_SUCCESS);
    ASSERT_TRUE(pump([&] { return owner.completed(req) > 0; }));
    EXPECT_EQ(owner.code_of(req), AUD_SUCCESS);
    EXPECT_EQ(label_names(ch1, 4, &total), "Snare Top");
    EXPECT_EQ(label_names(ch3, 4, &total), "Snare");

    // An empty new label removes the old one: label id only.
    req = nullptr;
    // Removing "Snare" sends its label id 2 with zero in both following words.
    ASSERT_EQ(dr_txchannel_set_label(ch3, record_completion, &req, "Snare", "", 0), AUD_SUCCESS);
    ASSERT_TRUE(pump([&] { return owner.completed(req) > 0; }));
    EXPECT_EQ(owner.code_of(req), AUD_SUCCESS);
    set = rack.last(0x2011);
    EXPECT_EQ(arcp_test::get16(set->bytes.data(), 12), 2);
    EXPECT_EQ(arcp_test::get16(set->bytes.data(), 14), 0);
    EXPECT_EQ(arcp_test::get16(set->bytes.data(), 16), 0);
    EXPECT_EQ(label_names(ch3, 4, &total), "");

    // A channel without a label gets its first one: label id 0, the rack
    // picks the id.
    req = nullptr;
    // With no old label the request carries label id 0 and channel 3; the id the rack assigns is
    // then used.
    ASSERT_EQ(dr_txchannel_set_label(ch3, record_completion, &req, nullptr, "Floor Tom", 0), AUD_SUCCESS);
    ASSERT_TRUE(pump([&] { return owner.completed(req) > 0; }));
    EXPECT_EQ(owner.code_of(req), AUD_SUCCESS);
    set = rack.last(0x2011);
    EXPECT_EQ(arcp_test::get16(set->bytes.data(), 12), 0);
    EXPECT_EQ(arcp_test::get16(set->bytes.data(), 14), 3);
    EXPECT_EQ(label_names(ch3, 4, &total), "Floor Tom");

    // A refresh afterwards agrees with the rack.
    ASSERT_TRUE(update(device, DR_DEVICE_COMPONENT_TX_LABELS));
    EXPECT_EQ(label_names(ch1, 4, &total), "Snare Top");
    EXPECT_EQ(label_names(ch3, 4, &total), "Floor Tom");
}

TEST_F(DeviceTest, LabelSetRepliesThatAreNotAccepted)
{
    struct Case {
        const char *what;
        uint16_t requested;
        uint16_t assigned;
        aud_error_t code;
    };
    // A good reply would repeat the requested id 1 as the assigned id. Each row breaks that: it
    // assigns zero, assigns another id, echoes the wrong request, or assigns 7, which lies beyond
    // the label count of 6.
    const Case cases[] = {
        {"assigned zero", 1, 0, AUD_ERR_INVALIDDATA},
        {"assigned another id", 1, 2, AUD_ERR_INVALIDDATA},
        {"requested another id", 4, 4, AUD_ERR_INVALIDDATA},
        {"assigned beyond the label count", 0, 7, AUD_ERR_INVALIDDATA},
    };
    FakeRack rack;
    stage_box(rack);
    Owner owner;
    dr_device_t *device = open_static(owner, rack);
    ASSERT_TRUE(activate(device));
    dr_txchannel_t *ch1 = dr_device_txchannel_with_id(device, 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        rack.script = [&](const Request &r) -> arcp_test::Answer {
            if (r.opcode != 0x2011)
                return std::nullopt;
            // The reply is a one-entry list of the requested and the assigned label id.
            return std::vector<std::vector<uint8_t>>{rack.reply(r).list(1, 1).be16(c.requested).be16(c.assigned).finish()};
        };
        dr_request_id_t req = nullptr;
        ASSERT_EQ(dr_txchannel_set_label(ch1, record_completion, &req, "Kick", "Bass Drum", 0), AUD_SUCCESS);
        ASSERT_TRUE(pump([&] { return owner.completed(req) > 0; }));
        EXPECT_EQ(owner.code_of(req), c.code);
        unsigned total = 0;
        // A refused reply leaves channel 1's label unchanged and the device ACTIVE; only the
        // request fails.
        EXPECT_EQ(label_names(ch1, 4, &total), "Kick");
        EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_ACTIVE);
    }
}

TEST_F(DeviceTest, PingAndCancel)
{
    FakeRack rack;
    Owner owner;
    dr_device_t *device = open_static(owner, rack);
    dr_request_id_t req = nullptr;
    ASSERT_EQ(dr_device_ping(device, record_completion, &req), AUD_SUCCESS);
    ASSERT_TRUE(pump([&] { return owner.completed(req) > 0; }));
    EXPECT_EQ(owner.code_of(req), AUD_SUCCESS);
    // Once completed, the request id is no longer active for the device.
    EXPECT_FALSE(dr_device_is_request_active(device, req));

    // A cancelled ping never calls back, and its late answer disturbs nothing.
    std::vector<Request> held;
    // From here the rack keeps each request and answers nothing, so the next ping stays
    // outstanding until cancelled.
    rack.script = [&](const Request &r) -> arcp_test::Answer {
        held.push_back(r);
        return std::vector<std::vector<uint8_t>>{};
    };
    owner.completions.clear();
    req = nullptr;
    ASSERT_EQ(dr_device_ping(device, record_completion, &req), AUD_SUCCESS);
    ASSERT_TRUE(pump([&] { return held.size() == 1; }));
    EXPECT_TRUE(dr_device_is_request_active(device, req));
    EXPECT_EQ(dr_device_cancel_request(device, req), AUD_SUCCESS);
    EXPECT_FALSE(dr_device_is_request_active(device, req));
    // Cancelling an id that is no longer active returns success and does nothing; only a null id
    // is refused.
    EXPECT_EQ(dr_device_cancel_request(device, req), AUD_SUCCESS); // inactive: left alone
    EXPECT_EQ(dr_device_cancel_request(device, nullptr), AUD_ERR_INVALIDPARAMETER);
    // The held ping is answered late from the rack's own address; it must produce no completion
    // and leave the state RESOLVED.
    rack.send(rack.reply(held[0]).finish(), held[0].from);
    settle();
    EXPECT_TRUE(owner.completions.empty());
    EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_RESOLVED);
}

// Another host (or another rack) that guesses the sequence number must not
// be able to fail a device: its replies are dropped before they touch the
// device or its request, and the real answer still completes it.
TEST_F(DeviceTest, ForgedRepliesFromAnotherSourceAreDropped)
{
    // Each row sends the unwanted replies from a different endpoint: the rack's address with
    // another port, or the rack's port on another loopback address.
    struct Case {
        const char *what;
        const char *forger_address;
        bool same_port; // the rack's port on the forger's address
    };
    const Case cases[] = {
        {"another port of the rack's address", "127.0.0.1", false},
        {"the rack's port on another address", "127.0.0.2", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeRack rack;
        stage_box(rack);
        aud_socket_t forger = AUD_SOCKET_INVALID;
        ASSERT_EQ(aud_socket_udp_new(&forger), AUD_SUCCESS);
        aud_sockaddr_t bind_to{};
        // Port 0 lets the system choose the port when the row does not reuse the rack's.
        ASSERT_EQ(aud_sockaddr_from_text(&bind_to, c.forger_address, c.same_port ? rack.port() : 0), AUD_SUCCESS);
        ASSERT_EQ(aud_socket_bind(forger, &bind_to), AUD_SUCCESS);
        Owner owner;
        dr_device_t *device = open_static(owner, rack);
        // Every request is first answered by the forger with a reply the
        // device would otherwise take (a capability reply with no channels
        // at all), then by the rack.
        size_t forged = 0;
        // For each request the second socket sends its reply first. Capability requests get the
        // answer of an empty FakeRack, which has no channels; others get the rack's own answer.
        // Returning nullopt then lets the rack answer normally.
        rack.script = [&](const Request &r) -> arcp_test::Answer {
            FakeRack liar;
            const std::vector<uint8_t> lie = r.opcode == 0x1000 ? liar.answer(r) : rack.answer(r);
            (void)aud_socket_send_to(forger, lie.data(), lie.size(), &r.from, nullptr);
            ++forged;
            return std::nullopt;
        };
        dr_request_id_t req = nullptr;
        ASSERT_EQ(dr_device_query_capabilities(device, record_completion, &req), AUD_SUCCESS);
        ASSERT_TRUE(pump([&] { return owner.completed(req) > 0; }));
        EXPECT_GT(forged, 0u);
        EXPECT_EQ(owner.completed(req), 1u);
        EXPECT_EQ(owner.code_of(req), AUD_SUCCESS);
        EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_ACTIVE);
        // Four channels show the capability reply from the rack was used and the empty one from
        // the other socket was not.
        EXPECT_EQ(dr_device_num_txchannels(device), 4) << "the forged capabilities were taken";
        EXPECT_TRUE(logged("Message source port does not match any known addresses!"));
        // A forged answer to a ping leaves it outstanding.
        rack.script = [&](const Request &r) -> arcp_test::Answer {
            const std::vector<uint8_t> lie = rack.answer(r);
            (void)aud_socket_send_to(forger, lie.data(), lie.size(), &r.from, nullptr);
            return std::vector<std::vector<uint8_t>>{};
        };
        owner.completions.clear();
        ASSERT_EQ(dr_device_ping(device, record_completion, &req), AUD_SUCCESS);
        ASSERT_TRUE(pump([&] { return rack.count(0x0000) == 1; }));
        settle();
        EXPECT_TRUE(dr_device_is_request_active(device, req));
        EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_ACTIVE);
        // The ping is cancelled before close so the row ends with no request left open.
        EXPECT_EQ(dr_device_cancel_request(device, req), AUD_SUCCESS);
        close(device);
        run_passes(2);
        aud_socket_close(&forger);
        // Clears the log so that the next row's check of the log message proves its own case.
        log_lines.clear();
    }
}

TEST_F(DeviceTest, RepeatedCapabilityQuery)
{
    // Each row changes the rack between two capability queries; inconsistent rows expect
    // DR_INCONSISTENT, and the rest expect the status the second query should set.
    struct Case {
        const char *what;
        std::function<void(FakeRack &)> change;
        bool inconsistent;
        uint32_t status;
    };
    const Case cases[] = {
        {"unchanged", [](FakeRack &) {}, false, 0},
        {"one more transmit channel", [](FakeRack &r) { r.tx.push_back("Mic 5"); }, true, 0},
        {"one receive channel less", [](FakeRack &r) { r.rx.pop_back(); }, true, 0},
        {"label count", [](FakeRack &r) { r.label_count = 7; }, true, 0},
        {"capability flags", [](FakeRack &r) { r.capability_flags = 1u << 9; }, true, 0},
        {"flow limits", [](FakeRack &r) { r.max_rx_slots = 5; }, true, 0},
        {"status only", [](FakeRack &r) { r.extended_flags |= 1u << 16; }, false, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeRack rack;
        stage_box(rack);
        Owner owner;
        dr_device_t *device = open_static(owner, rack);
        ASSERT_TRUE(activate(device));
        // Keeps the table pointers from the first query, to compare with after the second.
        dr_txchannel_t *const *tx = nullptr;
        uint16_t count = 0;
        ASSERT_EQ(dr_device_get_txchannels(device, &count, &tx), AUD_SUCCESS);
        c.change(rack);
        owner.changes.clear();
        // Any change in channel counts, label count, capability flags or flow limits puts the
        // device into ERROR with the text "Querying capabilities". Changing only extended bit 16
        // leaves it ACTIVE with status 2.
        ASSERT_TRUE(query(device, c.inconsistent ? DR_INCONSISTENT : AUD_SUCCESS));
        if (c.inconsistent) {
            EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_ERROR);
            EXPECT_EQ(dr_device_get_error_code(device), DR_INCONSISTENT);
            EXPECT_EQ(error_text(device), "Querying capabilities");
        } else {
            EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_ACTIVE);
            uint32_t status = 99;
            ASSERT_EQ(dr_device_get_status_flags(device, &status), AUD_SUCCESS);
            EXPECT_EQ(status, c.status);
            // A status change callback is reported only when the second query sets a nonzero
            // status.
            EXPECT_EQ((owner.all_changes() & DR_CHANGE_STATUS) != 0, c.status != 0);
            // Everything is stale again, the tables are the same objects.
            EXPECT_TRUE(dr_device_is_component_stale(device, DR_DEVICE_COMPONENT_TX_CHANNELS));
            // A consistent requery marks the tables stale again but keeps the same channel
            // objects, so pointers held by callers stay valid.
            EXPECT_TRUE(dr_txchannel_is_stale(tx[0]));
            EXPECT_EQ(dr_device_txchannel_at_index(device, 0), tx[0]);
        }
        close(device);
        run_passes(2);
        racks.clear();
    }
}

TEST_F(DeviceTest, CloseWithRequestsOutstanding)
{
    FakeRack rack;
    stage_box(rack);
    std::vector<Request> held;
    // The rack keeps every request without answering, so both the query and the ping stay
    // outstanding until close.
    rack.script = [&](const Request &r) -> arcp_test::Answer {
        held.push_back(r);
        return std::vector<std::vector<uint8_t>>{};
    };
    Owner owner;
    dr_device_t *device = open_static(owner, rack);
    dr_request_id_t query_req = nullptr;
    dr_request_id_t ping_req = nullptr;
    ASSERT_EQ(dr_device_query_capabilities(device, record_completion, &query_req), AUD_SUCCESS);
    ASSERT_EQ(dr_device_ping(device, record_completion, &ping_req), AUD_SUCCESS);
    ASSERT_TRUE(pump([&] { return held.size() == 2; }));
    // The set counts requests across its devices; these two are the only ones.
    EXPECT_EQ(dr_devices_get_active_requests(set), 2u);
    owner.changes.clear();

    // Close releases both requests and removes the device from the set at once. It logs UNKNOWN
    // from QUERYING, but the memory is freed only on a later loop pass.
    close(device);
    EXPECT_EQ(dr_devices_get_active_requests(set), 0u);
    EXPECT_EQ(dr_devices_get_device_count(set), 0u);
    EXPECT_TRUE(logged("dr_device_close: starting, device 'Aster-01'"));
    EXPECT_TRUE(logged("Setting state to UNKNOWN (was QUERYING)"));
    // Freed on a later pass, not inside close.
    EXPECT_FALSE(logged("dr_device_delete: finished"));
    // Answering the held requests after close reaches no device: each reply is logged as
    // unhandled, with no completion and no change callback.
    for (const Request &r : held)
        rack.send(rack.answer(r), r.from);
    settle();
    EXPECT_TRUE(logged("dr_device_delete: starting, device 'Aster-01'"));
    EXPECT_TRUE(logged("dr_device_delete: finished"));
    EXPECT_TRUE(logged("Unhandled response"));
    EXPECT_TRUE(owner.completions.empty());
    EXPECT_TRUE(owner.changes.empty());
}

TEST_F(DeviceTest, CloseFromInsideItsOwnCallbacks)
{
    FakeRack rack;
    stage_box(rack);
    Owner owner;
    dr_device_t *device = open_static(owner, rack);
    // The owner closes the device as soon as it hears it went ACTIVE, from
    // inside the reply that made it so.
    owner.on_change = [&](dr_device_t *d, uint32_t changes) {
        if ((changes & DR_CHANGE_STATE) && dr_device_get_state(d) == DR_DEVICE_STATE_ACTIVE)
            close(d);
    };
    dr_request_id_t req = nullptr;
    ASSERT_EQ(dr_device_query_capabilities(device, record_completion, &req), AUD_SUCCESS);
    // Waits for the deferred delete to run; the query's completion is still recorded as success.
    ASSERT_TRUE(pump([&] { return logged("dr_device_delete: finished"); }));
    EXPECT_EQ(owner.code_of(req), AUD_SUCCESS);
    EXPECT_EQ(dr_devices_get_device_count(set), 0u);
}

TEST_F(DeviceTest, OpenConfigurations)
{
    FakeRack rack;
    dr_device_t *device = nullptr;
    dr_device_config_t *config = nullptr;
    ASSERT_EQ(dr_device_config_new("Aster-01", &config), AUD_SUCCESS);

    // Entry bookkeeping of the configuration.
    dr_device_config_set_interface_index(config, 1, 7);
    EXPECT_EQ(config->entry_count, 2u);
    EXPECT_EQ(config->flags, uint32_t(DR_DEVICE_CONFIG_INTERFACES));
    EXPECT_EQ(config->interfaces[1].flags, uint32_t(DR_DEVICE_CONFIG_INTERFACE_INDEX));
    // An index of 0 clears the entry's flag again.
    dr_device_config_set_interface_index(config, 1, 0);
    EXPECT_EQ(config->interfaces[1].flags, 0u);
    // Entry 2 is ignored and the count stays at 2.
    dr_device_config_set_interface_index(config, 2, 7); // ignored
    EXPECT_EQ(config->entry_count, 2u);

    // Interfaces that match nothing on this system: NOTFOUND, nothing kept.
    dr_device_config_set_interface_index(config, 0, 0x7ffffff0);
    dr_device_config_set_interface_index(config, 1, 0x7ffffff1);
    EXPECT_EQ(dr_device_open_with_config(set, config, &device), AUD_ERR_NOTFOUND);
    EXPECT_EQ(dr_devices_get_device_count(set), 0u);
    dr_device_config_release(config);

    // Static entries without an address: NOTFOUND.
    ASSERT_EQ(dr_device_config_new("Aster-01", &config), AUD_SUCCESS);
    // A static entry whose address is 0 counts as absent, so open finds nothing.
    dr_device_config_set_static_address(config, 0, 0, 4440);
    EXPECT_EQ(dr_device_open_with_config(set, config, &device), AUD_ERR_NOTFOUND);
    dr_device_config_release(config);

    // No name: only static addresses will do.
    ASSERT_EQ(dr_device_config_new(nullptr, &config), AUD_SUCCESS);
    EXPECT_EQ(dr_device_open_with_config(set, config, &device), AUD_ERR_INVALIDPARAMETER);
    dr_device_config_set_static_address(config, 1, 0x7f000001, rack.port());
    ASSERT_EQ(dr_device_open_with_config(set, config, &device), AUD_SUCCESS);
    opened.push_back(device);
    EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_RESOLVED);
    EXPECT_EQ(dr_device_address_count(device), 2u);
    EXPECT_EQ(dr_device_resolved_address(device, 0), nullptr);
    ASSERT_NE(dr_device_resolved_address(device, 1), nullptr);
    EXPECT_EQ(aud_sockaddr_port(dr_device_resolved_address(device, 1)), rack.port());
    dr_device_config_release(config);

    // Port 0 means the ARCP port.
    ASSERT_EQ(dr_device_config_new("Birch-01", &config), AUD_SUCCESS);
    dr_device_config_set_static_address(config, 0, 0x7f000002, 0);
    ASSERT_EQ(dr_device_open_with_config(set, config, &device), AUD_SUCCESS);
    opened.push_back(device);
    // A static port of 0 is replaced by 4440.
    EXPECT_EQ(aud_sockaddr_port(dr_device_resolved_address(device, 0)), 4440);
    dr_device_config_release(config);

    // A long name is cut to 39 characters.
    const std::string long_name(50, 'x');
    ASSERT_EQ(dr_device_config_new(long_name.c_str(), &config), AUD_SUCCESS);
    dr_device_config_set_static_address(config, 0, 0x7f000001, rack.port());
    ASSERT_EQ(dr_device_open_with_config(set, config, &device), AUD_SUCCESS);
    opened.push_back(device);
    // A 50-character name is kept as its first 39 characters.
    EXPECT_EQ(std::string(dr_device_get_name(device)), std::string(39, 'x'));
    dr_device_config_release(config);

    // A null configuration or a null set is refused.
    EXPECT_EQ(dr_device_open_with_config(set, nullptr, &device), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(dr_device_open_with_config(nullptr, config, &device), AUD_ERR_INVALIDPARAMETER);
}

TEST_F(DeviceTest, MissingDeviceAndClosedDevice)
{
    // With a null device each getter gives a fixed answer: state ERROR, an empty name, not stale,
    // no channels; calls that act refuse with INVALIDPARAMETER.
    EXPECT_EQ(dr_device_get_state(nullptr), DR_DEVICE_STATE_ERROR);
    EXPECT_STREQ(dr_device_get_display_name(nullptr), "");
    EXPECT_FALSE(dr_device_is_component_stale(nullptr, 0));
    EXPECT_EQ(dr_device_ping(nullptr, nullptr, nullptr), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(dr_device_close(nullptr), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(dr_device_num_txchannels(nullptr), 0);
    // A state number outside the known states is named "UNKNOWN".
    EXPECT_STREQ(dr_device_state_name(9), "UNKNOWN");
    EXPECT_STREQ(dr_device_state_name(DR_DEVICE_STATE_QUERYING), "QUERYING");
    unsigned total = 5;
    EXPECT_EQ(dr_txchannel_get_labels(nullptr, nullptr, 0, &total), AUD_ERR_INVALIDPARAMETER);

    FakeRack rack;
    stage_box(rack);
    Owner owner;
    dr_device_t *device = open_static(owner, rack);
    ASSERT_TRUE(activate(device));
    // Component index 6 is refused even on an ACTIVE device.
    EXPECT_EQ(dr_device_update_component(device, nullptr, nullptr, 6), AUD_ERR_INVALIDPARAMETER);
    // A label query with room for nothing still counts.
    EXPECT_EQ(dr_txchannel_get_labels(dr_device_txchannel_with_id(device, 3), nullptr, 0, &total), AUD_SUCCESS);
    EXPECT_EQ(total, 2u);
}

TEST_F(DeviceTest, OldRequestIdDoesNotCancelAnotherDevicesRequest)
{
    FakeRack rack_a;
    FakeRack rack_b;
    // Both racks keep every request and answer nothing, so each ping holds its slot until it is
    // cancelled.
    auto silent = [](const Request &) -> arcp_test::Answer { return std::vector<std::vector<uint8_t>>{}; };
    rack_a.script = silent;
    rack_b.script = silent;
    Owner owner_a;
    Owner owner_b;
    dr_device_t *a = open_static(owner_a, rack_a);
    dr_device_t *b = open_static(owner_b, rack_b, "Birch-01");
    dr_request_id_t old = nullptr;
    ASSERT_EQ(dr_device_ping(a, record_completion, &old), AUD_SUCCESS);
    // Cancelling a's ping returns its id to the request pool the devices share.
    ASSERT_EQ(dr_device_cancel_request(a, old), AUD_SUCCESS);
    // Device b fills every slot, the one a used included.
    std::vector<dr_request_id_t> held(DR_DEVICES_REQUEST_CAPACITY);
    for (dr_request_id_t &r : held)
        ASSERT_EQ(dr_device_ping(b, record_completion, &r), AUD_SUCCESS);
    ASSERT_NE(std::find(held.begin(), held.end(), old), held.end());
    // With the pool full, a further ping fails with NOBUFS.
    EXPECT_EQ(dr_device_ping(b, record_completion, nullptr), AUD_ERR_NOBUFS);

    // A request id is checked against the device that owns it. The reused id reads inactive for a
    // and active for b.
    EXPECT_FALSE(dr_device_is_request_active(a, old));
    EXPECT_TRUE(dr_device_is_request_active(b, old));
    // Cancelling it through a returns success but leaves b's request in place, and the pool stays
    // full.
    EXPECT_EQ(dr_device_cancel_request(a, old), AUD_SUCCESS);
    EXPECT_EQ(dr_devices_get_active_requests(set), DR_DEVICES_REQUEST_CAPACITY);
    EXPECT_TRUE(dr_device_is_request_active(b, old));
}
