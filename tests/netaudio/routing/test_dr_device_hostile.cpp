// Every ARCP datagram is untrusted: a table of malformed or lying replies,
// each answered to a real request of a device on loopback. Each ends as the
// protocol says (dropped, the request completed with an error, or the device
// in ERROR with its text), and a second device on the same set goes on
// undisturbed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <ostream>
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

using Bytes = std::vector<uint8_t>;

// Gives a rack four transmit channels, two receive channels, a label count of 6 and two labels,
// each keyed by label id and holding (channel id, text): label 1 "Kick" on channel 1, label 2
// "Snare" on channel 3. The parameterised test stages both racks this way, so the bystander's
// closing check can find "Mic 4" at channel id 4.
void stage_box(FakeRack &rack)
{
    rack.tx = {"Mic 1", "Mic 2", "Mic 3", "Mic 4"};
    rack.rx = {"Return L", "Return R"};
    // The bound that label ids are checked against: label 6 is accepted in
    // LabelRepliesThatOmitOrSpoilLabels, while label 7 in label_id_past_the_count is past it.
    rack.label_count = 6;
    rack.labels = {{1, {1, "Kick"}}, {2, {3, "Snare"}}};
}

// What triggers the request whose reply is replaced.
enum class Trigger { Query, TxChannels, RxChannels, TxLabels, TxFlows, RxFlows, Properties };

// Selects which branch of EndsAsTheProtocolSays checks the case; code and text in HostileCase are
// read only by the branches that need them.
enum class Outcome {
    Dropped,   // the request stays outstanding, nothing changes
    Completed, // the request completes with code; the state stays
    Failed,    // the device goes to ERROR with code and text
};

// One row of CASES. opcode must match the request that trigger sends, because the script replaces
// only the first request carrying that opcode and lets every other request through unchanged.
struct HostileCase {
    const char *name;
    Trigger trigger;
    uint16_t opcode; // the request whose reply is replaced
    std::function<Bytes(const FakeRack &, const Request &)> reply;
    Outcome outcome;
    // Unused for Dropped; for Completed it is the request's code, and for Failed it is also the
    // device's error code.
    aud_error_t code;
    // Compared only for Failed, as the device's exact error text; nullptr elsewhere.
    const char *text;
};

// A TX_CHANNELS reply of one entry: format record at 20, name at 28, unless
// the case moves them.
struct TxEntry {
    uint16_t id = 1;
    std::string name = "Mic 1";
    // The defaults match the layout tx_channel_reply builds: the entry sits at 12–19, the
    // eight-byte format record at 20–27, and the name starts at 28. The cases point name_offset at
    // 4 (header), 14 (inside the entry) or 300 (past the end).
    int format_offset = 20;
    int name_offset = 28;
    // When false, the name is written without its terminator, which name_without_nul relies on.
    bool nul = true;
    // The entry count in the list; 5 claims four more entries than the reply holds.
    uint8_t count = 1;
    // Left at -1, finish uses the real size. Any other value is passed to finish as a declared
    // length that disagrees with the datagram, as the framing cases do with 200 and 12.
    int length = -1;
};
// Builds a TX_CHANNELS reply with result 1 and the request's own seqnum, so only the fields the
// case changes are wrong.
Bytes tx_channel_reply(const Request &r, const TxEntry &e)
{
    Message m(r.opcode, 1, r.seqnum);
    m.list(e.count);
    // The entry's second field is fixed; the offsets are written as given, even when they point
    // outside the format record or the name.
    m.be16(e.id).be16(0x0100).be16(uint16_t(e.format_offset)).be16(uint16_t(e.name_offset));
    m.be32(48000).u8(0).u8(1).be16(24);
    m.text(e.name, e.nul);
    return m.finish(e.length);
}

// An RX_CHANNELS reply of one 20-byte entry: format at 32, names after.
Bytes rx_channel_reply(const Request &r, uint16_t id, uint16_t flags, const std::string &sub_channel,
                       const std::string &sub_device)
{
    Message m(r.opcode, 1, r.seqnum);
    m.list(1);
    // Reserves the whole 20-byte entry at 12–31 before filling it, so m.size() is 32 when the
    // format offset is taken and the later names land after it.
    m.zeros(20);
    m.set16(12, id);
    m.set16(14, flags);
    m.set16(16, uint16_t(m.size()));
    m.be32(48000).u8(0).u8(1).be16(24);
    // An empty name skips its field, so the offset keeps the 0 left by zeros.
    if (!sub_channel.empty()) {
        m.set16(18, uint16_t(m.size()));
        m.text(sub_channel);
    }
    if (!sub_device.empty()) {
        m.set16(20, uint16_t(m.size()));
        m.text(sub_device);
    }
    // The channel's own name is always present and always written last, after any subscription
    // names.
    m.set16(22, uint16_t(m.size()));
    m.text("Return L");
    m.b[24] = 1;
    m.b[25] = 1;
    return m.finish();
}

// A TX_LABELS reply listing (label id, channel id, text).
struct LabelEntry {
    uint16_t id;
    uint16_t channel;
    std::string text;
};
// Builds a label reply: a table of 6-byte entries (label id, channel id, text offset), followed by
// the texts.
Bytes label_reply(const Request &r, const std::vector<LabelEntry> &labels, uint16_t result = 1)
{
    Message m(r.opcode, result, r.seqnum);
    // The count is narrowed to one byte.
    m.list(uint8_t(labels.size()));
    const size_t entries = m.size();
    // The whole table is reserved first, so each text offset (m.size() when it is written) points
    // past the table. For two labels whose entries start at E, the first text begins at E + 12.
    m.zeros(6 * labels.size());
    for (size_t i = 0; i < labels.size(); ++i) {
        m.set16(entries + 6 * i, labels[i].id);
        m.set16(entries + 6 * i + 2, labels[i].channel);
        m.set16(entries + 6 * i + 4, uint16_t(m.size()));
        m.text(labels[i].text);
    }
    return m.finish();
}

// A flow reply with one record (at 14): id, flags, slots, interfaces.
Bytes flow_reply(const Request &r, uint16_t id, uint16_t flags, uint16_t slots, uint16_t interfaces,
                 size_t record_size, uint16_t record_offset = 14)
{
    Message m(r.opcode, 1, r.seqnum);
    m.list(1);
    m.be16(record_offset);
    m.be16(id).be16(flags).be16(slots).be16(interfaces).be16(0);
    // Pads the record to record_size after its ten bytes of fields; 12 leaves only two bytes of
    // padding for tx_flow_record_too_short.
    m.zeros(record_size - 10);
    return m.finish();
}

// Overwrites the big-endian result field at bytes 8–9 of a finished message. request_not_reply
// uses result 0 to make a reply look like a request.
Bytes with_result(Bytes b, uint16_t result)
{
    b[8] = uint8_t(result >> 8);
    b[9] = uint8_t(result);
    return b;
}

// Every hostile case, grouped by the part of the reply it spoils; the names become the test names.
const HostileCase CASES[] = {
    // Framing: the set drops these before the device sees them.
    {"length_longer_than_datagram", Trigger::TxChannels, 0x2000,
     [](const FakeRack &, const Request &r) { return tx_channel_reply(r, TxEntry{.length = 200}); },
     Outcome::Dropped, AUD_SUCCESS, nullptr},
    {"length_shorter_than_datagram", Trigger::TxChannels, 0x2000,
     [](const FakeRack &, const Request &r) { return tx_channel_reply(r, TxEntry{.length = 12}); },
     Outcome::Dropped, AUD_SUCCESS, nullptr},
    {"truncated_header", Trigger::TxChannels, 0x2000,
     [](const FakeRack &, const Request &r) {
         // Cut to 8 bytes, which ends before the result field at bytes 8–9.
         Bytes b = tx_channel_reply(r, TxEntry{});
         b.resize(8);
         return b;
     },
     Outcome::Dropped, AUD_SUCCESS, nullptr},
    {"request_not_reply", Trigger::TxChannels, 0x2000,
     [](const FakeRack &, const Request &r) { return with_result(tx_channel_reply(r, TxEntry{}), 0); },
     Outcome::Dropped, AUD_SUCCESS, nullptr},
    {"reply_to_another_opcode", Trigger::TxChannels, 0x2000,
     [](const FakeRack &, const Request &r) {
         // Keeps the seqnum of the real request, so only the opcode disagrees.
         Request other = r;
         other.opcode = 0x3000;
         return rx_channel_reply(other, 1, 0, "", "");
     },
     Outcome::Dropped, AUD_SUCCESS, nullptr},

    // Transmit channel entries.
    {"count_past_the_end", Trigger::TxChannels, 0x2000,
     [](const FakeRack &, const Request &r) { return tx_channel_reply(r, TxEntry{.count = 5}); },
     Outcome::Completed, AUD_ERR_INVALIDDATA, nullptr},
    {"name_offset_into_header", Trigger::TxChannels, 0x2000,
     [](const FakeRack &, const Request &r) { return tx_channel_reply(r, TxEntry{.name_offset = 4}); },
     Outcome::Completed, AUD_ERR_INVALIDPARAMETER, nullptr},
    {"name_offset_into_entries", Trigger::TxChannels, 0x2000,
     [](const FakeRack &, const Request &r) { return tx_channel_reply(r, TxEntry{.name_offset = 14}); },
     Outcome::Completed, AUD_ERR_INVALIDPARAMETER, nullptr},
    {"name_offset_past_the_end", Trigger::TxChannels, 0x2000,
     [](const FakeRack &, const Request &r) { return tx_channel_reply(r, TxEntry{.name_offset = 300}); },
     Outcome::Completed, AUD_ERR_INVALIDPARAMETER, nullptr},
    {"name_without_nul", Trigger::TxChannels, 0x2000,
     [](const FakeRack &, const Request &r) { return tx_channel_reply(r, TxEntry{.nul = false}); },
     Outcome::Completed, AUD_ERR_INVALIDPARAMETER, nullptr},
    {"name_with_full_stop", Trigger::TxChannels, 0x2000,
     [](const FakeRack &, const Request &r) { return tx_channel_reply(r, TxEntry{.name = "Mic.1"}); },
     Outcome::Completed, AUD_ERR_INVALIDPARAMETER, nullptr},
    {"name_with_equals", Trigger::TxChannels, 0x2000,
     [](const FakeRack &, const Request &r) { return tx_channel_reply(r, TxEntry{.name = "Mic=1"}); },
     Outcome::Completed, AUD_ERR_INVALIDPARAMETER, nullptr},
    {"name_with_at", Trigger::TxChannels, 0x2000,
     [](const FakeRack &, const Request &r) { return tx_channel_reply(r, TxEntry{.name = "Mic@1"}); },
     Outcome::Completed, AUD_ERR_INVALIDPARAMETER, nullptr},
    {"name_too_long", Trigger::TxChannels, 0x2000,
     [](const FakeRack &, const Request &r) { return tx_channel_reply(r, TxEntry{.name = std::string(33, 'm')}); },
     Outcome::Completed, AUD_ERR_INVALIDPARAMETER, nullptr},
    {"channel_id_zero", Trigger::TxChannels, 0x2000,
     [](const FakeRack &, const Request &r) { return tx_channel_reply(r, TxEntry{.id = 0}); },
     Outcome::Failed, DR_INCONSISTENT, "TxChannelQuery: invalid ID"},
    {"channel_id_past_the_count", Trigger::TxChannels, 0x2000,
     [](const FakeRack &, const Request &r) { return tx_channel_reply(r, TxEntry{.id = 5}); },
     Outcome::Failed, DR_INCONSISTENT, "TxChannelQuery: invalid ID"},
    {"channel_id_far_past_the_count", Trigger::TxChannels, 0x2000,
     [](const FakeRack &, const Request &r) { return tx_channel_reply(r, TxEntry{.id = 0xffff}); },
     Outcome::Failed, DR_INCONSISTENT, "TxChannelQuery: invalid ID"},

    // Receive channels.
    {"rx_channel_id_past_the_count", Trigger::RxChannels, 0x3000,
     [](const FakeRack &, const Request &r) { return rx_channel_reply(r, 3, 0, "", ""); },
     Outcome::Failed, DR_INCONSISTENT, "RxChannelQuery: invalid ID"},
    {"rx_subscription_to_bad_channel_name", Trigger::RxChannels, 0x3000,
     [](const FakeRack &, const Request &r) { return rx_channel_reply(r, 1, 0, "Out=1", "Birch-01"); },
     Outcome::Completed, AUD_ERR_INVALIDPARAMETER, nullptr},

    // Labels.
    {"label_id_past_the_count", Trigger::TxLabels, 0x2010,
     [](const FakeRack &, const Request &r) { return label_reply(r, {{7, 1, "Kick"}}); },
     Outcome::Failed, DR_INCONSISTENT, "TxLabelQuery: invalid ID in response"},
    {"label_id_zero", Trigger::TxLabels, 0x2010,
     [](const FakeRack &, const Request &r) { return label_reply(r, {{0, 1, "Kick"}}); },
     Outcome::Failed, DR_INCONSISTENT, "TxLabelQuery: invalid ID in response"},
    {"later_label_id_past_the_count", Trigger::TxLabels, 0x2010,
     [](const FakeRack &, const Request &r) { return label_reply(r, {{1, 1, "Kick"}, {9, 1, "Tom"}}); },
     Outcome::Failed, DR_INCONSISTENT, "TxChannelQuery: invalid ID in request"},
    {"label_on_channel_past_the_count", Trigger::TxLabels, 0x2010,
     [](const FakeRack &, const Request &r) { return label_reply(r, {{1, 5, "Kick"}}); },
     Outcome::Failed, DR_INCONSISTENT, "TxLabelQuery: invalid ID in response"},

    // Capabilities and the query sequence.
    {"capabilities_cut_short", Trigger::Query, 0x1000,
     [](const FakeRack &, const Request &r) { return Message(r.opcode, 1, r.seqnum).be16(0).be16(4).finish(); },
     Outcome::Completed, AUD_ERR_INVALIDDATA, nullptr},
    {"names_without_nul", Trigger::Query, 0x1002,
     [](const FakeRack &, const Request &r) { return Message(r.opcode, 1, r.seqnum).text("Aster-01", false).finish(); },
     Outcome::Completed, AUD_ERR_INVALIDDATA, nullptr},
    {"prop_avail_error_with_data", Trigger::Query, 0x1102,
     [](const FakeRack &, const Request &r) { return Message(r.opcode, 0x8100, r.seqnum).list(0).finish(); },
     Outcome::Failed, AUD_ERR_INVALIDDATA, "QueryCapabilities: Error handling PROP_AVAIL"},

    // Flows against the announced limits (ids up to 8, 4 slots, 1 interface).
    {"tx_flow_id_past_the_highest", Trigger::TxFlows, 0x2200,
     [](const FakeRack &, const Request &r) { return flow_reply(r, 9, 0, 1, 1, 16); },
     Outcome::Failed, DR_INCONSISTENT, "TxFlowQuery: Invalid ID"},
    {"tx_flow_id_zero", Trigger::TxFlows, 0x2200,
     [](const FakeRack &, const Request &r) { return flow_reply(r, 0, 0, 1, 1, 16); },
     Outcome::Failed, DR_INCONSISTENT, "TxFlowQuery: Invalid ID"},
    {"tx_flow_too_many_slots", Trigger::TxFlows, 0x2200,
     [](const FakeRack &, const Request &r) { return flow_reply(r, 1, 0, 5, 1, 16); },
     Outcome::Failed, DR_INCONSISTENT, "AddTxFlow: NumSlots > MaxSlots"},
    {"tx_flow_too_many_interfaces", Trigger::TxFlows, 0x2200,
     [](const FakeRack &, const Request &r) { return flow_reply(r, 1, 0, 1, 2, 16); },
     Outcome::Failed, DR_INCONSISTENT, "AddTxFlow: NumInterfaces > MaxInterfaces"},
    {"tx_flow_record_into_offsets", Trigger::TxFlows, 0x2200,
     [](const FakeRack &, const Request &r) { return flow_reply(r, 1, 0, 1, 1, 16, 12); },
     Outcome::Completed, AUD_ERR_INVALIDDATA, nullptr},
    {"tx_flow_record_misaligned", Trigger::TxFlows, 0x2200,
     [](const FakeRack &, const Request &r) { return flow_reply(r, 1, 0, 1, 1, 18, 15); },
     Outcome::Completed, AUD_ERR_INVALIDDATA, nullptr},
    {"tx_flow_record_too_short", Trigger::TxFlows, 0x2200,
     [](const FakeRack &, const Request &r) { return flow_reply(r, 1, 0, 1, 1, 12); },
     Outcome::Completed, AUD_ERR_INVALIDDATA, nullptr},
    {"rx_flow_too_many_slots", Trigger::RxFlows, 0x3200,
     [](const FakeRack &, const Request &r) { return flow_reply(r, 1, 0, 5, 1, 20); },
     Outcome::Failed, DR_INCONSISTENT, "AddRxFlow: NumSlots > MaxSlots"},
    {"rx_template_too_many_interfaces", Trigger::RxFlows, 0x3200,
     [](const FakeRack &, const Request &r) { return flow_reply(r, 1, 0x4000, 1, 3, 20); },
     Outcome::Failed, DR_INCONSISTENT, "AddRxTemplate: NumInterfaces > MaxInterfaces"},

    // Properties: a value offset past the end counts as 0, not as a read.
    {"property_value_offset_past_the_end", Trigger::Properties, 0x1100,
     [](const FakeRack &, const Request &r) {
         // One property entry whose value offset, 0xfff0, is far past the end of this short reply;
         // it must complete with success.
         return Message(r.opcode, 1, r.seqnum).list(1).be16(0x8204).be16(0xfff0).finish();
     },
     Outcome::Completed, AUD_SUCCESS, nullptr},
};

// gtest prints the parameter through this, so a failing case shows its name instead of raw bytes.
void PrintTo(const HostileCase &c, std::ostream *os)
{
    *os << c.name;
}

class HostileReply : public DeviceTest, public ::testing::WithParamInterface<HostileCase> {};

// Starts the request the case answers.
aud_error_t trigger(dr_device_t *device, Trigger t, dr_request_id_t *req)
{
    // Query goes through the capability query; each other trigger refreshes one component, whose
    // request carries the case's opcode.
    switch (t) {
    case Trigger::Query:
        return dr_device_query_capabilities(device, record_completion, req);
    case Trigger::TxChannels:
        return dr_device_update_component(device, record_completion, req, DR_DEVICE_COMPONENT_TX_CHANNELS);
    case Trigger::RxChannels:
        return dr_device_update_component(device, record_completion, req, DR_DEVICE_COMPONENT_RX_CHANNELS);
    case Trigger::TxLabels:
        return dr_device_update_component(device, record_completion, req, DR_DEVICE_COMPONENT_TX_LABELS);
    case Trigger::TxFlows:
        return dr_device_update_component(device, record_completion, req, DR_DEVICE_COMPONENT_TX_FLOWS);
    case Trigger::RxFlows:
        return dr_device_update_component(device, record_completion, req, DR_DEVICE_COMPONENT_RX_FLOWS);
    case Trigger::Properties:
        return dr_device_update_component(device, record_completion, req, DR_DEVICE_COMPONENT_PROPERTIES);
    }
    // Reached only for a value outside the enum; the ASSERT on the result would then fail.
    return AUD_ERR_INVALIDPARAMETER;
}

} // namespace

TEST_P(HostileReply, EndsAsTheProtocolSays)
{
    const HostileCase &c = GetParam();
    FakeRack rack;
    // A second device on its own rack, named "Birch-01" and activated first, is used to show that
    // one device's bad reply leaves the other one working.
    FakeRack bystander_rack;
    stage_box(rack);
    stage_box(bystander_rack);
    Owner owner;
    Owner bystander_owner;
    dr_device_t *device = open_static(owner, rack);
    dr_device_t *bystander = open_static(bystander_owner, bystander_rack, "Birch-01");
    ASSERT_NE(device, nullptr);
    ASSERT_NE(bystander, nullptr);
    ASSERT_TRUE(activate(bystander));
    // Query cases run against a device that has not been activated. Every other case activates it
    // and marks every component stale before starting the refresh.
    if (c.trigger != Trigger::Query) {
        ASSERT_TRUE(activate(device));
        for (unsigned i = 0; i < DR_DEVICE_COMPONENT_COUNT; ++i)
            ASSERT_EQ(dr_device_mark_component_stale(device, i), AUD_SUCCESS);
    }
    // Saved so that Dropped and Completed can show the bad reply did not change the state.
    const int state_before = dr_device_get_state(device);

    bool answered = false;
    // Replaces only the first request with the case's opcode. Returning nullopt gives no scripted
    // answer, unlike the empty vector in the flood test, which holds a request unanswered.
    rack.script = [&](const Request &r) -> arcp_test::Answer {
        if (r.opcode != c.opcode || answered)
            return std::nullopt;
        answered = true;
        return std::vector<Bytes>{c.reply(rack, r)};
    };
    dr_request_id_t req = nullptr;
    ASSERT_EQ(trigger(device, c.trigger, &req), AUD_SUCCESS);
    ASSERT_NE(req, nullptr);

    switch (c.outcome) {
    case Outcome::Dropped:
        // Waits until the forged reply has been sent, then lets it be processed. The request must
        // still be outstanding with no completion; it is cancelled afterwards so it does not
        // outlive the test.
        ASSERT_TRUE(pump([&] { return answered; }));
        settle();
        EXPECT_EQ(owner.completed(req), 0u);
        EXPECT_TRUE(dr_device_is_request_active(device, req));
        EXPECT_EQ(dr_device_cancel_request(device, req), AUD_SUCCESS);
        EXPECT_EQ(dr_device_get_state(device), state_before);
        break;
    case Outcome::Completed:
        // The request must complete with the case's code. A device that was RESOLVED is expected
        // in QUERYING afterwards; any other state must be unchanged.
        ASSERT_TRUE(pump([&] { return owner.completed(req) > 0; }));
        EXPECT_EQ(owner.code_of(req), c.code) << dr_error_name(owner.code_of(req));
        EXPECT_EQ(dr_device_get_state(device), state_before == DR_DEVICE_STATE_RESOLVED ? DR_DEVICE_STATE_QUERYING
                                                                                       : state_before);
        break;
    case Outcome::Failed:
        // The code is seen twice, on the request and as the device's error code, along with the
        // exact text.
        ASSERT_TRUE(pump([&] { return owner.completed(req) > 0; }));
        EXPECT_EQ(owner.code_of(req), c.code);
        EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_ERROR);
        EXPECT_EQ(dr_device_get_error_code(device), c.code);
        EXPECT_EQ(error_text(device), c.text);
        break;
    }

    // The other device on the set is untouched and still refreshes.
    EXPECT_EQ(dr_device_get_state(bystander), DR_DEVICE_STATE_ACTIVE);
    // The bystander must still be ACTIVE, complete a fresh TX_CHANNELS update and report its
    // fourth channel name from stage_box.
    ASSERT_EQ(dr_device_mark_component_stale(bystander, DR_DEVICE_COMPONENT_TX_CHANNELS), AUD_SUCCESS);
    EXPECT_TRUE(update(bystander, DR_DEVICE_COMPONENT_TX_CHANNELS));
    EXPECT_STREQ(dr_txchannel_get_name(dr_device_txchannel_with_id(bystander, 4)), "Mic 4");
}

// Test names come from HostileCase::name, so every name must be a valid gtest name: letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Replies, HostileReply, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<HostileCase> &info) { return std::string(info.param.name); });

TEST_F(DeviceTest, LabelRepliesThatOmitOrSpoilLabels)
{
    FakeRack rack;
    stage_box(rack);
    // Adds label 4 on channel 2, so channel 2 starts with exactly one label, as the assertion
    // below checks.
    rack.labels[4] = {2, "Hat"};
    Owner owner;
    dr_device_t *device = open_static(owner, rack);
    ASSERT_TRUE(activate(device));
    dr_txchannel_t *ch1 = dr_device_txchannel_with_id(device, 1);
    dr_txchannel_t *ch2 = dr_device_txchannel_with_id(device, 2);
    unsigned total = 0;
    ASSERT_EQ(dr_txchannel_get_labels(ch2, nullptr, 0, &total), AUD_SUCCESS);
    ASSERT_EQ(total, 1u);

    // Label 4 is omitted, label 1 has a bad text, label 9 was never asked for.
    rack.script = [&](const Request &r) -> arcp_test::Answer {
        if (r.opcode != 0x2010)
            return std::nullopt;
        // The reply leaves out label 4, gives label 1 a text with '@' and adds label 6 on channel
        // 4. The update must still succeed: channels 1 and 2 end with no labels, and label 6 is
        // kept.
        return std::vector<Bytes>{label_reply(r, {{1, 1, "Ki@ck"}, {2, 3, "Snare"}, {6, 4, "Ride"}})};
    };
    ASSERT_EQ(dr_device_mark_component_stale(device, DR_DEVICE_COMPONENT_TX_LABELS), AUD_SUCCESS);
    ASSERT_TRUE(update(device, DR_DEVICE_COMPONENT_TX_LABELS));
    EXPECT_EQ(dr_txchannel_get_labels(ch1, nullptr, 0, &total), AUD_SUCCESS);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(dr_txchannel_get_labels(ch2, nullptr, 0, &total), AUD_SUCCESS);
    EXPECT_EQ(total, 0u);
    dr_txlabel_t l{};
    ASSERT_EQ(dr_device_get_txlabel(device, 6, &l), AUD_SUCCESS);
    EXPECT_STREQ(l.name, "Ride");
    EXPECT_EQ(l.channel, dr_device_txchannel_with_id(device, 4));
    // None of these faults is treated as inconsistent, so the device stays ACTIVE.
    EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_ACTIVE);
}

TEST_F(DeviceTest, PropertyAvailabilityThatChangesIsInconsistent)
{
    FakeRack rack;
    stage_box(rack);
    Owner owner;
    dr_device_t *device = open_static(owner, rack);
    ASSERT_TRUE(activate(device));
    // Changes the rack's property availability after activation, so the next capability query sees
    // different values than the first one.
    rack.prop_avail = {{0x8204, 0}, {0x0210, 3}};
    // The query must end with DR_INCONSISTENT and leave the device in ERROR with the update text.
    ASSERT_TRUE(query(device, DR_INCONSISTENT));
    EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_ERROR);
    EXPECT_EQ(error_text(device), "QueryCapabilities: Error updating PROP_AVAIL");
}

TEST_F(DeviceTest, TablesStopAtTheirLimits)
{
    FakeRack rack;
    // Two channels beyond the table limit.
    for (unsigned i = 1; i <= DR_DEVICE_MAX_TXCHANNELS + 2u; ++i)
        rack.tx.push_back("C" + std::to_string(i));
    rack.page = 50; // a page stays within the 1400-byte message
    Owner owner;
    dr_device_t *device = open_static(owner, rack);
    ASSERT_TRUE(query(device));
    // The table keeps only the first DR_DEVICE_MAX_TXCHANNELS channels: the last index holds
    // C<max>, and the index one past it returns null.
    ASSERT_EQ(dr_device_num_txchannels(device), DR_DEVICE_MAX_TXCHANNELS);
    ASSERT_TRUE(update(device, DR_DEVICE_COMPONENT_TX_CHANNELS));
    EXPECT_STREQ(dr_txchannel_get_name(dr_device_txchannel_at_index(device, DR_DEVICE_MAX_TXCHANNELS - 1u)),
                 ("C" + std::to_string(DR_DEVICE_MAX_TXCHANNELS)).c_str());
    EXPECT_EQ(dr_device_txchannel_at_index(device, DR_DEVICE_MAX_TXCHANNELS), nullptr);
    dr_capabilities_t caps{};
    ASSERT_EQ(dr_device_get_capabilities(device, &caps), AUD_SUCCESS);
    // The capabilities still report the count the rack announced, two above what the table holds.
    EXPECT_EQ(caps.tx_channel_count, DR_DEVICE_MAX_TXCHANNELS + 2u);
}

// A host that floods the set's socket with short datagrams, requests,
// replies to nothing and forged replies to a real request: each kind of
// complaint is written a few times a second with a count of the rest, and
// the device and its request are untouched.
TEST_F(DeviceTest, FloodOfStrayDatagramsKeepsTheLogWithinItsLimit)
{
    FakeRack rack;
    stage_box(rack);
    Owner owner;
    dr_device_t *device = open_static(owner, rack);
    ASSERT_TRUE(activate(device));
    std::vector<Request> held;
    // Holds every request unanswered, so the ping stays outstanding through the flood.
    rack.script = [&](const Request &r) -> arcp_test::Answer {
        held.push_back(r);
        return std::vector<Bytes>{};
    };
    dr_request_id_t ping = nullptr;
    ASSERT_EQ(dr_device_ping(device, record_completion, &ping), AUD_SUCCESS);
    ASSERT_TRUE(pump([&] { return held.size() == 1; }));
    // Copied out before the flood, because held keeps growing.
    const Request pending = held[0];

    // A separate socket bound to loopback on port 0, so its source port is not the rack's; the
    // fourth kind needs exactly that.
    aud_socket_t flooder = AUD_SOCKET_INVALID;
    ASSERT_EQ(aud_socket_udp_new(&flooder), AUD_SUCCESS);
    aud_sockaddr_t any{};
    ASSERT_EQ(aud_sockaddr_from_text(&any, "127.0.0.1", 0), AUD_SUCCESS);
    ASSERT_EQ(aud_socket_bind(flooder, &any), AUD_SUCCESS);
    // Sends to the address the device's request came from, which is the set's socket.
    aud_sockaddr_t to = pending.from;
    struct Kind {
        Bytes datagram;
        const char *logged;
    };
    // Four kinds of datagram: three bytes too short to frame; a request with an unrelated seqnum;
    // a reply whose seqnum is 0x100 off the pending one; and a reply with the pending seqnum from
    // the wrong port. Each must be logged with its text.
    const Kind kinds[] = {
        {{0x28, 0x01, 0x00}, "Dropping malformed message"},
        {Message(0x1000, 0, 0x7777).finish(), "Unexpected request"},
        {Message(0x0000, 1, uint16_t(pending.seqnum + 0x100)).finish(), "Unhandled response"},
        {Message(0x0000, 1, pending.seqnum).finish(), "Message source port does not match"},
    };
    // 400 rounds of four datagrams each, 1600 sends in all, with eight passes run after each round
    // so the set reads them as they arrive.
    constexpr int kRounds = 400;
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < kRounds; ++round) {
        for (const Kind &k : kinds)
            (void)aud_socket_send_to(flooder, k.datagram.data(), k.datagram.size(), &to, nullptr);
        run_passes(8);
    }
    settle();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Allows AUD_LOG_REPEATS_PER_SECOND + 1 lines per started second, plus two seconds of slack.
    // For a run of 3.4 s: (3 + 2) × (N + 1).
    const size_t limit = (size_t(seconds) + 2) * (AUD_LOG_REPEATS_PER_SECOND + 1);
    for (const Kind &k : kinds) {
        // Counts the log lines that mention this kind's text; a suppression summary counts only if
        // it repeats that text.
        const size_t lines = size_t(std::count_if(log_lines.begin(), log_lines.end(), [&](const std::string &l) {
            return l.find(k.logged) != std::string::npos;
        }));
        // At least one line per kind shows that each datagram was recognised, not just lost.
        EXPECT_GE(lines, 1u) << k.logged;
        EXPECT_LE(lines, limit) << k.logged << " over " << seconds << " s";
    }
    EXPECT_TRUE(logged("similar lines suppressed"));
    // The forged reply with the right seqnum must not complete the ping or change the device's
    // state.
    EXPECT_TRUE(dr_device_is_request_active(device, ping));
    EXPECT_EQ(owner.completed(ping), 0u);
    EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_ACTIVE);
    aud_socket_close(&flooder);
}
