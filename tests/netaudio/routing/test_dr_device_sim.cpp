// Routing devices against the simulated racks' ARCP responder, which was
// written apart from the client: activation with small pages in both names
// forms, label sets and renames taken by the rack, and the responder's
// faults ending as the protocol says.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sim/racks/arcp_responder.h"
#include "tests/netaudio/routing/device_fixture.h"

using routing_test::DeviceTest;
using routing_test::Owner;
using routing_test::record_change;
using routing_test::record_completion;

namespace {

// Fixture that adds a simulated rack. Each test calls start_rack before open, because open reads
// the rack's address and port to build the device's static address.
class SimRackTest : public DeviceTest {
protected:
    // The responder owned by the fixture. Tests that loop over cases reset it at the end of each
    // pass so that the next start_rack begins with a fresh rack.
    std::unique_ptr<osim::ArcpResponder> rack;

    void TearDown() override
    {
        rack.reset(); // it watches the loop that goes with the environment
        DeviceTest::TearDown();
    }

    // The rack gets 26 transmit channels and two receive channels. entries_per_reply defaults to
    // 4, so the client cannot fetch all 26 channels in one reply and has to page through them.
    void start_rack(bool names_extended, uint8_t entries_per_reply = 4)
    {
        osim::ArcpConfig c;
        c.name = "Aster-07";
        c.default_name = "Aster-Factory";
        c.model = "KRVLAST";
        for (int i = 1; i <= 26; ++i)
            c.tx_channels.push_back((i <= 24 ? "Mic " : "Line ") + std::to_string(i));
        // One value per transmit channel, so this count matches the 26 names above.
        c.tx_values.assign(26, 0x10);
        c.rx_channels = {"Return L", "Return R"};
        c.label_count = 52;
        // The second field is the channel the label sits on. Channel 2 carries both "Kick In" and
        // "Kick". Channel 3 has no label, and channel 5 gets "Snare Top". The activation test
        // expects exactly these: "Kick In" as channel 2's first label and "" for channel 3.
        c.labels = {{1, 1, "Lead Vox"}, {2, 2, "Kick In"}, {3, 2, "Kick"}, {4, 5, "Snare Top"}};
        c.names_extended = names_extended;
        c.entries_per_reply = entries_per_reply;
        ASSERT_EQ(osim::ArcpResponder::create(loop, c, &rack), AUD_SUCCESS);
    }

    // Opens a device named like the rack, with the rack's address at static address index 0. The
    // config is released right after the open call. On success the device gets the owner as its
    // context and record_change as its change callback, and it goes into opened. A failed open
    // records a test failure and returns null.
    dr_device_t *open(Owner &owner)
    {
        dr_device_config_t *config = nullptr;
        EXPECT_EQ(dr_device_config_new("Aster-07", &config), AUD_SUCCESS);
        dr_device_config_set_static_address(config, 0, rack->address(), rack->port());
        dr_device_t *device = nullptr;
        EXPECT_EQ(dr_device_open_with_config(set, config, &device), AUD_SUCCESS);
        dr_device_config_release(config);
        if (device) {
            dr_device_set_context(device, &owner);
            dr_device_set_changed_callback(device, record_change);
            opened.push_back(device);
        }
        return device;
    }

    // Asks for at most one label. It returns "" when the call fails or reports zero labels, so a
    // channel with no labels and a failing call look the same here.
    static std::string first_label(dr_txchannel_t *c)
    {
        dr_txlabel_t l{};
        unsigned total = 0;
        if (dr_txchannel_get_labels(c, &l, 1, &total) != AUD_SUCCESS || total == 0)
            return "";
        return l.name;
    }
};

} // namespace

// Runs once per names form. Each pass starts its own rack, opens and activates a device, then
// closes it and drops the rack so the next pass starts clean.
TEST_F(SimRackTest, ActivatesInBothNameForms)
{
    for (bool extended : {false, true}) {
        SCOPED_TRACE(extended ? "NAMES_EXTENDED" : "NAMES");
        start_rack(extended);
        Owner owner;
        dr_device_t *device = open(owner);
        ASSERT_TRUE(activate(device));
        // Seeded with a nonzero value so that a call that never wrote the flags cannot pass the
        // zero check.
        uint32_t status = 99;
        ASSERT_EQ(dr_device_get_status_flags(device, &status), AUD_SUCCESS);
        EXPECT_EQ(status, 0u);
        EXPECT_STREQ(dr_device_get_current_name(device), "Aster-07");
        EXPECT_STREQ(dr_device_get_display_name(device), "Aster-07");
        // The default name is checked only in the extended form, where the rack is configured to
        // report one.
        if (extended) {
            EXPECT_STREQ(dr_device_get_default_name(device), "Aster-Factory");
        }
        ASSERT_EQ(dr_device_num_txchannels(device), 26);
        // Transmit channels are looked up by id starting at 1, so id 26 is the last one. Receive
        // channels are looked up by index starting at 0, so index 1 is "Return R".
        EXPECT_STREQ(dr_txchannel_get_name(dr_device_txchannel_with_id(device, 26)), "Line 26");
        EXPECT_EQ(first_label(dr_device_txchannel_with_id(device, 1)), "Lead Vox");
        EXPECT_EQ(first_label(dr_device_txchannel_with_id(device, 2)), "Kick In");
        EXPECT_EQ(first_label(dr_device_txchannel_with_id(device, 3)), "");
        EXPECT_EQ(first_label(dr_device_txchannel_with_id(device, 5)), "Snare Top");
        EXPECT_STREQ(dr_rxchannel_get_name(dr_device_rxchannel_at_index(device, 1)), "Return R");
        EXPECT_STREQ(dr_device_get_property_text(device), "KRVLAST");
        // Small pages: the channels took several requests.
        EXPECT_GE(rack->requests(0x2000), 7u);
        // Activation must leave every component fresh, not just the ones checked above.
        for (unsigned i = 0; i < DR_DEVICE_COMPONENT_COUNT; ++i)
            EXPECT_FALSE(dr_device_is_component_stale(device, i)) << i;
        // The rack is dropped only after the close and two loop passes, and before the next pass
        // creates another one.
        close(device);
        run_passes(2);
        rack.reset();
    }
}

// The label set and the rename must each change both the client's view and the rack's own state.
TEST_F(SimRackTest, LabelSetAndRenameAreTakenByTheRack)
{
    start_rack(true);
    Owner owner;
    dr_device_t *device = open(owner);
    ASSERT_TRUE(activate(device));
    dr_txchannel_t *ch1 = dr_device_txchannel_with_id(device, 1);
    dr_request_id_t req = nullptr;
    // The old and new label names are passed together. record_completion stores the request id
    // through req, and the pump waits until the owner has seen that id complete.
    ASSERT_EQ(dr_txchannel_set_label(ch1, record_completion, &req, "Lead Vox", "Vocal", 0), AUD_SUCCESS);
    ASSERT_TRUE(pump([&] { return owner.completed(req) > 0; }));
    EXPECT_EQ(owner.code_of(req), AUD_SUCCESS);
    EXPECT_EQ(first_label(ch1), "Vocal");
    // The rack's label list is searched for a label named "Vocal" on channel 1, so a label that
    // reached the rack on the wrong channel does not count.
    bool on_rack = false;
    for (const osim::ArcpLabel &l : rack->labels())
        on_rack = on_rack || (l.channel == 1 && l.name == "Vocal");
    EXPECT_TRUE(on_rack);

    // req is cleared so that the pump and code_of below follow the rename's id, not the finished
    // label request's id.
    req = nullptr;
    ASSERT_EQ(dr_device_rename(device, record_completion, &req, "Stage-Left"), AUD_SUCCESS);
    ASSERT_TRUE(pump([&] { return owner.completed(req) > 0; }));
    // A completed rename reports AUD_ERR_DONE, not AUD_SUCCESS, and leaves its own error text on
    // the device.
    EXPECT_EQ(owner.code_of(req), AUD_ERR_DONE);
    EXPECT_EQ(rack->name(), "Stage-Left");
    EXPECT_EQ(error_text(device), "Device re-name done");
}

TEST_F(SimRackTest, RackFaults)
{
    // Each case switches on one responder fault and names the device's error code and text that
    // must follow.
    struct Case {
        const char *what;
        osim::ArcpFaults faults;
        bool before_query; // the fault is on from the start
        // DR_DEVICE_COMPONENT_COUNT stands for no single component: the case reruns the whole
        // query instead.
        unsigned component; // refreshed after the fault (when not before the query)
        aud_error_t code;
        const char *text;
    };
    // One fault set serves the four cases about ids, since each of them refreshes a different
    // component.
    osim::ArcpFaults ids;
    ids.ids_beyond_counts = true;
    osim::ArcpFaults caps;
    caps.capabilities_change = true;
    osim::ArcpFaults slots;
    slots.flow_slots_beyond_max = true;
    const Case cases[] = {
        {"channel ids beyond the count", ids, false, DR_DEVICE_COMPONENT_TX_CHANNELS, DR_INCONSISTENT,
         "TxChannelQuery: invalid ID"},
        {"receive channel ids beyond the count", ids, false, DR_DEVICE_COMPONENT_RX_CHANNELS, DR_INCONSISTENT,
         "RxChannelQuery: invalid ID"},
        // The bad id follows good ones in the reply.
        {"label ids beyond the count", ids, false, DR_DEVICE_COMPONENT_TX_LABELS, DR_INCONSISTENT,
         "TxChannelQuery: invalid ID in request"},
        {"flow ids beyond the highest", ids, false, DR_DEVICE_COMPONENT_TX_FLOWS, DR_INCONSISTENT,
         "TxFlowQuery: Invalid ID"},
        {"flow with too many slots", slots, false, DR_DEVICE_COMPONENT_TX_FLOWS, DR_INCONSISTENT,
         "AddTxFlow: NumSlots > MaxSlots"},
        {"capabilities that change", caps, false, DR_DEVICE_COMPONENT_COUNT, DR_INCONSISTENT,
         "Querying capabilities"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        start_rack(false);
        Owner owner;
        dr_device_t *device = open(owner);
        // When the fault is on from the start, the query has to end with AUD_ERR_ADDRNOTAVAIL, not
        // with the case's code.
        if (c.before_query) {
            rack->set_faults(c.faults);
            EXPECT_TRUE(query(device, AUD_ERR_ADDRNOTAVAIL));
        } else {
            // Activation runs against a clean rack, so only the refresh after the fault is
            // expected to fail.
            ASSERT_TRUE(activate(device));
            rack->set_faults(c.faults);
            if (c.component == DR_DEVICE_COMPONENT_COUNT) {
                EXPECT_TRUE(query(device, c.code));
            } else {
                // Marking the component stale is what makes update ask the rack for it again.
                ASSERT_EQ(dr_device_mark_component_stale(device, c.component), AUD_SUCCESS);
                EXPECT_TRUE(update(device, c.component, c.code));
            }
        }
        // Every case, whichever path it takes, must leave the device in the error state with the
        // case's code and exact text.
        EXPECT_EQ(dr_device_get_state(device), DR_DEVICE_STATE_ERROR);
        EXPECT_EQ(dr_device_get_error_code(device), c.code);
        EXPECT_EQ(error_text(device), c.text);
        close(device);
        run_passes(2);
        rack.reset();
    }
}

// Answers from a port the rack was not resolved to are nobody's answers: the
// query stays outstanding and the device keeps its state.
TEST_F(SimRackTest, AnswersFromAnotherPortAreNotTaken)
{
    start_rack(false);
    Owner owner;
    dr_device_t *device = open(owner);
    osim::ArcpFaults other_port;
    other_port.other_port = true;
    rack->set_faults(other_port);
    dr_request_id_t req = nullptr;
    // The pump waits until the rack has replied at least once, and settle then lets that reply
    // reach the client before the checks run.
    ASSERT_EQ(dr_device_query_capabilities(device, record_completion, &req), AUD_SUCCESS);
    ASSERT_TRUE(pump([&] { return rack->replies() >= 1; }));
    settle();
    // The request is still active and no completion has been recorded, so the foreign-port reply
    // was dropped and not treated as an answer.
    EXPECT_TRUE(dr_device_is_request_active(device, req));
    EXPECT_TRUE(owner.completions.empty());
    EXPECT_NE(dr_device_get_state(device), DR_DEVICE_STATE_ERROR);
    EXPECT_TRUE(logged("Message source port does not match any known addresses!"));
    // Cancelling the request leaves nothing outstanding when the test ends.
    EXPECT_EQ(dr_device_cancel_request(device, req), AUD_SUCCESS);
}

TEST_F(SimRackTest, SilentRackLeavesThePingOutstanding)
{
    start_rack(false);
    Owner owner;
    dr_device_t *device = open(owner);
    osim::ArcpFaults silent;
    silent.silent = true;
    rack->set_faults(silent);
    dr_request_id_t req = nullptr;
    // The pump waits until the rack has counted exactly one ping, so the request went out even
    // though no reply will come.
    ASSERT_EQ(dr_device_ping(device, record_completion, &req), AUD_SUCCESS);
    ASSERT_TRUE(pump([&] { return rack->requests(0x0000) == 1; }));
    settle();
    // With no reply, nothing completes the ping, so it stays active until it is cancelled.
    EXPECT_TRUE(dr_device_is_request_active(device, req));
    EXPECT_TRUE(owner.completions.empty());
    EXPECT_EQ(dr_device_cancel_request(device, req), AUD_SUCCESS);
}
