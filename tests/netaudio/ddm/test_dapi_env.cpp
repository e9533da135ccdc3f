// The DAPI environment's ad hoc core: bindings, their values and the domain
// and connection change reports.
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

#include "netaudio/ddm/dapi_env.h"

namespace {

// Deleter that lets EnvPtr free the environment through dapi_env_release when the pointer goes out
// of scope or is reset. The id test resets it on purpose before it releases its bindings.
struct EnvDeleter {
    void operator()(dapi_env_t *e) const { dapi_env_release(e); }
};
using EnvPtr = std::unique_ptr<dapi_env_t, EnvDeleter>;

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
// returning void. A failed creation is recorded and the preset nullptr is wrapped.
EnvPtr make_env()
{
    dapi_env_t *env = nullptr;
    EXPECT_EQ(dapi_env_new(&env), AUD_SUCCESS);
    return EnvPtr(env);
}

// A stand-in for the domain handler: the values it would supply.
struct FakeHandler {
    // These are the values get_info hands out. Tests assign them directly before each call that
    // triggers a report.
    dapi_domain_info_t info{};
    int connection = DAPI_CONNECTION_DISCONNECTED;
    // Has the info-callback shape that dapi_env_set_domain_source takes. The user pointer is the
    // FakeHandler itself, and the call copies info out and returns AUD_SUCCESS every time.
    static aud_error_t get_info(void *user, dapi_domain_info_t *out)
    {
        *out = static_cast<FakeHandler *>(user)->info;
        return AUD_SUCCESS;
    }
    // Returns whatever connection holds, so a test changes the reported connection by assigning
    // the field.
    static int get_connection(void *user) { return static_cast<FakeHandler *>(user)->connection; }
};

// One observed event. The first uuid byte and the changing flag are read during the callback, so a
// test can tell the state before a domain switch from the state after it.
struct Seen {
    dapi_binding_event_t event;
    uint8_t uuid0;
    bool changing;
};

// Client data passed as the callback's user pointer. If release_on_event is set, the named binding
// is released from inside the next event.
struct Client {
    std::vector<Seen> events;
    dapi_binding_t *release_on_event = nullptr;
};

// Shared event callback. It snapshots the binding's uuid and changing flag at delivery time. It
// then releases release_on_event and clears it, so only the first event of a report releases
// anything.
void on_event(dapi_binding_t *b, dapi_binding_event_t event, void *client)
{
    auto *c = static_cast<Client *>(client);
    uint8_t uuid[DAPI_DOMAIN_UUID_SIZE];
    dapi_binding_get_domain_uuid(b, uuid);
    c->events.push_back({event, uuid[0], dapi_binding_is_changing(b)});
    if (c->release_on_event) {
        dapi_binding_release(c->release_on_event);
        c->release_on_event = nullptr;
    }
}

// With no domain source set, a new binding reports the ad hoc domain: an all-0xff uuid and fixed
// permission, flag, connection and mode values.
TEST(DapiEnvTest, AdHocDomainWithoutAHandler)
{
    EnvPtr env = make_env();
    ASSERT_NE(dapi_env_get_env(env.get()), nullptr);
    ASSERT_NE(dapi_env_get_runloop(env.get()), nullptr);
    ASSERT_NE(dapi_env_get_select_waiter(env.get()), nullptr);
    EXPECT_FALSE(dapi_env_has_tunnel(env.get()));
    // A zero timeout makes process_once poll once without blocking.
    const aud_utime_t no_wait{0, 0};
    EXPECT_EQ(aud_runloop_process_once(dapi_env_get_runloop(env.get()), &no_wait), AUD_SUCCESS);

    Client client;
    dapi_binding_t *b = nullptr;
    // The fourth argument is the chunk callback, which this test does not need.
    ASSERT_EQ(dapi_binding_new(env.get(), &client, on_event, nullptr, &b), AUD_SUCCESS);
    uint8_t uuid[DAPI_DOMAIN_UUID_SIZE];
    ASSERT_EQ(dapi_binding_get_domain_uuid(b, uuid), AUD_SUCCESS);
    // Checks every one of the DAPI_DOMAIN_UUID_SIZE bytes.
    for (uint8_t byte : uuid)
        EXPECT_EQ(byte, 0xff);
    EXPECT_EQ(dapi_binding_get_permissions(b), 0x1fffffffu);
    EXPECT_EQ(dapi_binding_get_access_flags(b), 5u);
    EXPECT_EQ(dapi_binding_get_connection(b), 1);
    EXPECT_EQ(dapi_binding_get_access_mode(b), 2);
    EXPECT_FALSE(dapi_binding_is_changing(b));
    // Ids 0 and 1 are never handed out; see the id test below.
    EXPECT_GE(dapi_binding_get_id(b), 2);
    // With nothing changed, the entry points report nothing.
    ASSERT_EQ(dapi_binding_set_listening(b, true), AUD_SUCCESS);
    EXPECT_EQ(dapi_env_domain_changed(env.get()), AUD_SUCCESS);
    EXPECT_EQ(dapi_env_connection_changed(env.get()), AUD_SUCCESS);
    EXPECT_TRUE(client.events.empty());
    dapi_binding_release(b);
    // Releasing a null binding is accepted.
    dapi_binding_release(nullptr);
}

TEST(DapiEnvTest, DomainAndConnectionChangesReachListeningBindings)
{
    EnvPtr env = make_env();
    FakeHandler handler;
    // The handler starts with the ad hoc values, so setting the source by itself causes no report.
    memset(handler.info.uuid, 0xff, sizeof(handler.info.uuid));
    handler.info.permissions = DAPI_ADHOC_PERMISSIONS;
    handler.info.access_flags = DAPI_ADHOC_ACCESS_FLAGS;
    ASSERT_EQ(dapi_env_set_domain_source(env.get(), FakeHandler::get_info, FakeHandler::get_connection, &handler),
              AUD_SUCCESS);
    Client listening, deaf;
    dapi_binding_t *a = nullptr, *b = nullptr;
    ASSERT_EQ(dapi_binding_new(env.get(), &listening, on_event, nullptr, &a), AUD_SUCCESS);
    ASSERT_EQ(dapi_binding_new(env.get(), &deaf, on_event, nullptr, &b), AUD_SUCCESS);
    EXPECT_NE(dapi_binding_get_id(a), dapi_binding_get_id(b));
    dapi_binding_set_listening(a, true);

    // Each step sets new handler values, names the entry point to call, and lists the exact events
    // the listening binding must see, in order.
    struct Step {
        uint8_t uuid0;
        uint32_t permissions, access_flags;
        int connection;
        bool domain_call;
        std::vector<dapi_binding_event_t> expected;
    } steps[] = {
        // Joining a domain: changing (still the old uuid), then changed.
        {0x11, 0x7, 1, 1, true, {DAPI_BINDING_EVENT_DOMAIN_CHANGING, DAPI_BINDING_EVENT_DOMAIN_CHANGED}},
        {0x11, 0x3, 1, 1, true, {DAPI_BINDING_EVENT_PERMISSIONS_CHANGED}},
        {0x11, 0x3, 3, 1, true, {DAPI_BINDING_EVENT_ACCESS_FLAGS_CHANGED}},
        {0x11, 0x1, 2, 1, true, {DAPI_BINDING_EVENT_PERMISSIONS_CHANGED, DAPI_BINDING_EVENT_ACCESS_FLAGS_CHANGED}},
        {0x11, 0x1, 2, 2, false, {DAPI_BINDING_EVENT_DDM_CONNECTION_CHANGED}},
        {0x11, 0x1, 2, 2, false, {}}, // connection unchanged
        {0x00, 0x1, 2, 2, true, {DAPI_BINDING_EVENT_DOMAIN_CHANGING, DAPI_BINDING_EVENT_DOMAIN_CHANGED}},
    };
    uint8_t previous_uuid0 = 0xff;
    for (const auto &s : steps) {
        memset(handler.info.uuid, s.uuid0, sizeof(handler.info.uuid));
        handler.info.permissions = s.permissions;
        handler.info.access_flags = s.access_flags;
        handler.connection = s.connection;
        listening.events.clear();
        // domain_call picks the entry point. Going by the expected lists, domain_changed reports
        // uuid, permission and access-flag changes, while connection_changed reports only the
        // connection. For example, step 5 moves the connection from 1 to 2 and yields
        // DDM_CONNECTION_CHANGED alone.
        ASSERT_EQ(s.domain_call ? dapi_env_domain_changed(env.get()) : dapi_env_connection_changed(env.get()),
                  AUD_SUCCESS);
        std::vector<dapi_binding_event_t> got;
        for (const auto &e : listening.events)
            got.push_back(e.event);
        EXPECT_EQ(got, s.expected);
        // In a domain switch, the CHANGING event must still show the old uuid with changing set.
        // The CHANGED event that follows must show the new uuid with changing clear.
        if (!listening.events.empty() && listening.events[0].event == DAPI_BINDING_EVENT_DOMAIN_CHANGING) {
            EXPECT_EQ(listening.events[0].uuid0, previous_uuid0);
            EXPECT_TRUE(listening.events[0].changing);
            EXPECT_EQ(listening.events[1].uuid0, s.uuid0);
            EXPECT_FALSE(listening.events[1].changing);
        }
        previous_uuid0 = s.uuid0;
        EXPECT_EQ(dapi_binding_get_permissions(a), s.permissions);
        EXPECT_EQ(dapi_binding_get_access_flags(a), s.access_flags);
    }
    // The last steps left the connection at 2, and a reports that value.
    EXPECT_EQ(dapi_binding_get_connection(a), 2);
    EXPECT_TRUE(deaf.events.empty());
    // A binding that starts listening takes the current values.
    ASSERT_EQ(dapi_binding_set_listening(b, true), AUD_SUCCESS);
    EXPECT_EQ(dapi_binding_get_permissions(b), 0x1u);
    dapi_binding_release(a);
    dapi_binding_release(b);
}

// A binding released inside another binding's callback must get no further events from that
// report.
TEST(DapiEnvTest, BindingReleasedDuringAReportIsFreedAfterIt)
{
    EnvPtr env = make_env();
    FakeHandler handler;
    memset(handler.info.uuid, 0xff, sizeof(handler.info.uuid));
    handler.info.permissions = DAPI_ADHOC_PERMISSIONS;
    handler.info.access_flags = DAPI_ADHOC_ACCESS_FLAGS;
    dapi_env_set_domain_source(env.get(), FakeHandler::get_info, FakeHandler::get_connection, &handler);
    Client first, second;
    dapi_binding_t *a = nullptr, *b = nullptr;
    ASSERT_EQ(dapi_binding_new(env.get(), &first, on_event, nullptr, &a), AUD_SUCCESS);
    ASSERT_EQ(dapi_binding_new(env.get(), &second, on_event, nullptr, &b), AUD_SUCCESS);
    dapi_binding_set_listening(a, true);
    dapi_binding_set_listening(b, true);
    // a's first event (DOMAIN_CHANGING) releases b. a still gets both events of the switch, which
    // is 2, and b gets none.
    first.release_on_event = b; // the first report releases the second binding
    memset(handler.info.uuid, 0x22, sizeof(handler.info.uuid));
    ASSERT_EQ(dapi_env_domain_changed(env.get()), AUD_SUCCESS);
    EXPECT_EQ(first.events.size(), 2u);
    EXPECT_TRUE(second.events.empty());
    // b was already released inside the callback, so only a remains.
    dapi_binding_release(a);
}

// Creates bindings with no callbacks until creation fails, taking up the whole id space.
TEST(DapiEnvTest, BindingIdsSkipReservedValuesAndRunOut)
{
    EnvPtr env = make_env();
    std::vector<dapi_binding_t *> all;
    dapi_binding_t *b = nullptr;
    while (dapi_binding_new(env.get(), nullptr, nullptr, nullptr, &b) == AUD_SUCCESS) {
        const uint16_t id = dapi_binding_get_id(b);
        // Ids 0, 1 and 0xffff are never given out.
        ASSERT_TRUE(id != 0 && id != 1 && id != 0xffff) << id;
        all.push_back(b);
    }
    // Ids 2 through 0xfffe: 0xfffe - 2 + 1 = 0xfffd bindings.
    EXPECT_EQ(all.size(), 0xfffdu); // ids 2 to 0xfffe
    // With every id taken, creation fails with AUD_ERR_NOTFOUND.
    EXPECT_EQ(dapi_binding_new(env.get(), nullptr, nullptr, nullptr, &b), AUD_ERR_NOTFOUND);
    // A released id is given out again.
    const uint16_t freed = dapi_binding_get_id(all[100]);
    dapi_binding_release(all[100]);
    ASSERT_EQ(dapi_binding_new(env.get(), nullptr, nullptr, nullptr, &b), AUD_SUCCESS);
    // The freed id is the only one available, so the new binding must receive exactly that id.
    EXPECT_EQ(dapi_binding_get_id(b), freed);
    all[100] = b;
    // Bindings outlive their environment as inert objects.
    env.reset();
    for (auto *x : all)
        dapi_binding_release(x);
}

// In the cases, record flags up to 0xF come back unchanged, while 0x10 maps to 0.
TEST(DapiEnvTest, AccessFlagsFromDomainRecordFlags)
{
    const struct {
        uint32_t record, access;
    } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {8, 8}, {0xF, 0xF}, {0x10, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(dapi_domain_access_flags(c.record), c.access) << c.record;
}

} // namespace
