// The device tree: order, case-insensitive identity, per-network presence
// and the events it reports.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "netaudio/browse/db_browse_tree.h"

namespace {

// SetUp configures two interfaces and records every device event as "name:type". Across the tests
// below, type 0 appears on the first add, 1 on a change and 2 when the device goes away.
class Tree : public ::testing::Test {
protected:
    void SetUp() override
    {
        db_browse_config_init(&config);
        config.interface_count = 2;
        // The fixture passes itself as user, and device_fn casts it back. The lambda captures
        // nothing, so it converts to a plain function pointer.
        ASSERT_EQ(db_browse_tree_new(this, &config, &tree), AUD_SUCCESS);
        tree->device_fn = [](void *user, const db_browse_event_t *ev, int type) {
            static_cast<Tree *>(user)->events.push_back(std::string(db_browse_event_name(ev)) + ":" +
                                                        std::to_string(type));
        };
    }
    void TearDown() override { db_browse_tree_release(tree); }

    // Only model and channels are filled in, so a repeated add with the same channels carries no
    // new data, and a different channel count is a change.
    aud_error_t add(unsigned net, const char *name, uint32_t channels = 8, uint16_t port = 8800)
    {
        db_conmon_txt_t t{};
        std::memcpy(t.model, "KRVLAST", 8);
        t.channels = channels;
        bool changed = false;
        // changed is copied out so tests can check whether the last add reported new information.
        aud_error_t err = db_browse_tree_conmon_add(tree, net, name, "host", port, &t, &changed);
        last_changed = changed;
        return err;
    }
    void remove(unsigned net, const char *name)
    {
        bool changed = false;
        // The removal is made under the exact name given. NamesDifferingInCaseShareOneDevice shows
        // that another spelling finds nothing.
        ASSERT_EQ(db_browse_tree_type_remove(tree, DB_BROWSE_TYPE_CONMON_DEVICE, net, name, &changed),
                  AUD_SUCCESS);
        last_changed = changed;
    }
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        // Walking by index yields the devices in the tree's sorted order.
        for (unsigned i = 0; i < db_browse_tree_device_count(tree); ++i)
            out.push_back(db_browse_device_name(db_browse_tree_device_at(tree, i)));
        return out;
    }

    db_browse_config_t config{};
    db_browse_tree_t *tree = nullptr;
    std::vector<std::string> events;
    bool last_changed = false;
};

TEST_F(Tree, SortedCaseInsensitivelyAndGrowsPastEight)
{
    // Ten names are added, two more than the eight in the test's name, in mixed case and shuffled
    // order.
    const char *input[] = {"delta", "Bravo", "alpha", "Echo", "charlie", "golf", "Foxtrot",
                           "india", "Hotel", "juliet"};
    for (const char *n : input)
        ASSERT_EQ(add(0, n), AUD_SUCCESS);
    EXPECT_EQ(names(), (std::vector<std::string>{"alpha", "Bravo", "charlie", "delta", "Echo",
                                                 "Foxtrot", "golf", "Hotel", "india", "juliet"}));
    // Index 10 equals the count, so it is one past the end and gives null. A null tree counts as
    // empty.
    EXPECT_EQ(db_browse_tree_device_at(tree, 10), nullptr);
    EXPECT_EQ(db_browse_tree_device_count(nullptr), 0u);
}

// A name that is the start of another is a device of its own and sorts
// first; bytes of 0x80 and above sort after ASCII, as unsigned bytes.
TEST_F(Tree, PrefixNamesAndHighBytesKeepTheirOwnDevicesAndOrder)
{
    const char *input[] = {"Stage Left", "\xC4pfel", "Stage", "zed", "\xE9t\xE9", "Apple", "STAGE L"};
    for (const char *n : input)
        ASSERT_EQ(add(0, n), AUD_SUCCESS);
    // Case is ignored and a prefix sorts first, so "Stage" < "STAGE L" < "Stage Left". Bytes 0xC4
    // and 0xE9 compare above 'z', and 0xC4 < 0xE9.
    EXPECT_EQ(names(), (std::vector<std::string>{"Apple", "Stage", "STAGE L", "Stage Left", "zed",
                                                 "\xC4pfel", "\xE9t\xE9"}));
    const db_browse_device_t *stage = db_browse_tree_find_device(tree, "Stage");
    ASSERT_NE(stage, nullptr);
    EXPECT_STREQ(db_browse_device_name(stage), "Stage");
    // Lookup needs the whole name; "Stage Lef" is only a prefix and matches nothing.
    EXPECT_EQ(db_browse_tree_find_device(tree, "Stage Lef"), nullptr);
    struct Order {
        const char *a, *b;
        int sign;
    };
    const Order orders[] = {{"Stage", "Stage Left", -1}, {"Stage Left", "Stage", 1},
                            {"stage", "STAGE", 0},       {"\x80", "z", 1},
                            {"\xFF", "\x80", 1},         {"", "a", -1}};
    for (const Order &o : orders) {
        int c = db_browse_name_compare(o.a, o.b);
        // Only the sign of the comparison is checked, since db_browse_name_compare may return any
        // magnitude.
        EXPECT_EQ((c > 0) - (c < 0), o.sign) << o.a << " / " << o.b;
    }
    // Removing the shorter name leaves the device whose name it prefixes.
    remove(0, "Stage");
    EXPECT_NE(db_browse_tree_find_device(tree, "Stage Left"), nullptr);
    EXPECT_EQ(db_browse_tree_find_device(tree, "Stage"), nullptr);
}

TEST_F(Tree, NamesDifferingInCaseShareOneDevice)
{
    ASSERT_EQ(add(0, "Rack-1", 8), AUD_SUCCESS);
    // The second spelling folds into the first device, which keeps the name "Rack-1"; both events
    // below carry that name.
    ASSERT_EQ(add(0, "rack-1", 8), AUD_SUCCESS);
    EXPECT_FALSE(last_changed); // nothing differs: no event
    // Channels 8 → 16 is new data, so this is reported as change event type 1.
    ASSERT_EQ(add(0, "rack-1", 16), AUD_SUCCESS);
    EXPECT_TRUE(last_changed);
    EXPECT_EQ(events, (std::vector<std::string>{"Rack-1:0", "Rack-1:1"}));
    EXPECT_EQ(db_browse_tree_device_count(tree), 1u);
    // The exact lookup does not find the other spelling.
    EXPECT_NE(db_browse_tree_find_device(tree, "Rack-1"), nullptr);
    EXPECT_EQ(db_browse_tree_find_device(tree, "rack-1"), nullptr);
    // Neither does a removal under the other spelling.
    remove(0, "rack-1");
    EXPECT_FALSE(last_changed);
}

TEST_F(Tree, DeviceOnTwoNetworksLeavesOneThenTheOther)
{
    ASSERT_EQ(add(0, "Dual"), AUD_SUCCESS);
    ASSERT_EQ(add(1, "Dual"), AUD_SUCCESS);
    // The same name on a second network changes the existing device; it does not add another.
    EXPECT_TRUE(last_changed); // the second network is new information
    remove(0, "Dual");
    EXPECT_TRUE(last_changed);
    ASSERT_NE(db_browse_tree_find_device(tree, "Dual"), nullptr);
    remove(1, "Dual");
    // Net 0 was removed first, so net 1 was the last network holding "Dual", and its removal
    // produces event type 2.
    EXPECT_EQ(db_browse_tree_find_device(tree, "Dual"), nullptr);
    EXPECT_EQ(events, (std::vector<std::string>{"Dual:0", "Dual:1", "Dual:1", "Dual:2"}));
    remove(1, "Dual"); // no longer there: nothing happens
    EXPECT_FALSE(last_changed);
    EXPECT_EQ(events.size(), 4u);
}

TEST_F(Tree, LoopbackNetworkIsTheThirdSlot)
{
    // Network 2 with two interfaces is the loopback network; it counts as a
    // network of its own.
    ASSERT_EQ(add(2, "Local"), AUD_SUCCESS);
    ASSERT_EQ(add(0, "Local"), AUD_SUCCESS);
    const db_browse_device_t *d = db_browse_tree_find_device(tree, "Local");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->net_types[2], DB_BROWSE_TYPE_CONMON_DEVICE);
    EXPECT_EQ(d->net_types[0], DB_BROWSE_TYPE_CONMON_DEVICE);
    remove(0, "Local");
    // The device stays because net 2 still holds it.
    EXPECT_NE(db_browse_tree_find_device(tree, "Local"), nullptr);
}

TEST_F(Tree, RefusedNamesAndAccessorsWithoutData)
{
    EXPECT_EQ(add(0, ""), AUD_ERR_INVALIDPARAMETER);
    // This name is 32 bytes and is refused, while the 31-byte name on the next line is accepted.
    // Names of 1 to 31 bytes pass.
    EXPECT_EQ(add(0, "N2345678901234567890123456789012"), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(add(0, "N234567890123456789012345678901"), AUD_SUCCESS);
    db_conmon_txt_t empty{};
    bool changed = false;
    // With an all-zero TXT struct, present has no bits set, so model and manufacturer read as
    // null. The instance id is non-null even then.
    ASSERT_EQ(db_browse_tree_conmon_add(tree, 0, "Blank", "h", 1, &empty, &changed), AUD_SUCCESS);
    const db_browse_device_t *d = db_browse_tree_find_device(tree, "Blank");
    EXPECT_EQ(db_browse_device_model(d), nullptr);
    EXPECT_EQ(db_browse_device_manufacturer(d), nullptr);
    EXPECT_NE(db_browse_device_instance_id(d), nullptr);
    EXPECT_EQ(db_browse_device_instance_id(nullptr), nullptr);
}

TEST_F(Tree, ClearReportsRemovalsOnlyWhenAsked)
{
    ASSERT_EQ(add(0, "A"), AUD_SUCCESS);
    ASSERT_EQ(add(0, "B"), AUD_SUCCESS);
    events.clear();
    // false empties the tree without calling device_fn.
    db_browse_tree_clear(tree, false);
    EXPECT_TRUE(events.empty());
    ASSERT_EQ(add(0, "A"), AUD_SUCCESS);
    events.clear();
    db_browse_tree_clear(tree, true);
    // Only "A" was re-added after the first clear, so clearing with true reports a single removal.
    EXPECT_EQ(events, (std::vector<std::string>{"A:2"}));
    EXPECT_EQ(db_browse_tree_device_count(tree), 0u);
}

TEST_F(Tree, NetworkRemovalDropsEveryTypeOfThatNetwork)
{
    ASSERT_EQ(add(0, "Multi"), AUD_SUCCESS);
    db_media_txt_t media{};
    std::memcpy(media.model, "MEDIA", 5);
    bool changed = false;
    // Adding a second type under the same name and network counts as a change.
    ASSERT_EQ(db_browse_tree_media_add(tree, 0, "Multi", "h", 4440, &media, &changed), AUD_SUCCESS);
    EXPECT_TRUE(changed);
    // One call drops both the ConMon and the media entry of net 0. Since the device has no other
    // network, it is removed and reports type 2.
    ASSERT_EQ(db_browse_tree_network_remove(tree, 0, "Multi", &changed), AUD_SUCCESS);
    EXPECT_EQ(db_browse_tree_find_device(tree, "Multi"), nullptr);
    EXPECT_EQ(events.back(), "Multi:2");
}

} // namespace
