// The domain path: in a managed domain, registrations, subscriptions and
// control messages for other devices travel through the Domain Manager
// tunnel. Control messages wait on a lookup of their destination by name.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>
#include <vector>

#include "netaudio/conmon/conmon_client_internal.h"
#include "netaudio/conmon/conmon_tunnel.h"

namespace {

// Carries ConMon traffic for a managed domain through a tunnel to the Domain Manager, using send,
// lookup and timer callbacks from the client's provider. Registrations and subscriptions are sent
// at once and wait in a request slot for an answer with the same request id and opcode. Control
// messages are queued on a Lookup per device name and sent once that lookup resolves an address;
// they stay queued until answered or until their deadline passes. Every outgoing packet is built
// into the one shared build area and then sent, so each build must be followed by its send before
// the next build. Incoming tunnel chunks are answered, delivered or matched to waiting slots in
// conmon_client_domain_tunnel_receive.
constexpr aud_utime_t DEFAULT_DELIVERY_TIMEOUT{2, 0};

// One control message waiting on its device: it stays in the queue after sending, with sent set,
// until the answer or the deadline completes its slot.
struct QueuedMessage {
    conmon_request_slot_t *slot;
    aud_utime_t deadline;
    bool sent;
    std::vector<uint8_t> message; // the ConMon message, head and body
};

struct Lookup {
    std::string name;
    uint32_t id = 0;
    // active means the provider holds a running lookup under id; resolved means address is valid
    // for sending.
    bool active = false;
    bool resolved = false;
    uint8_t address[CONMON_DOMAIN_ADDRESS_SIZE]{};
    std::vector<QueuedMessage> queue;
};

// Maps a status from a tunnel answer onto a client error; any value not listed becomes
// AUD_ERR_FAULT.
aud_error_t tunnel_status_to_error(uint16_t status)
{
    switch (status) {
    case 0: return AUD_SUCCESS;
    case 2: return AUD_ERR_NOTSUPPORTED;
    case 3: return AUD_ERR_VERSION;
    case 4:
    case 5: return AUD_ERR_INVALIDDATA;
    case 6: return AUD_ERR_POLICY;
    default: return AUD_ERR_FAULT;
    }
}

// Maps a failed lookup status onto the error given to every message queued on that lookup; values
// not listed become AUD_ERR_SYSTEM.
aud_error_t lookup_status_to_error(int status)
{
    switch (status) {
    case CONMON_LOOKUP_NOT_FOUND: return AUD_ERR_NOTFOUND;
    case 2:
    case 3: return AUD_ERR_INVALIDPARAMETER;
    case 5: return AUD_ERR_INVALIDDATA;
    case 6: return AUD_ERR_POLICY;
    default: return AUD_ERR_SYSTEM;
    }
}

const char *errtext(aud_error_t err, char buf[AUD_ERROR_TEXT_SIZE])
{
    return aud_error_format(err, buf);
}

} // namespace

struct conmon_domain_path_t {
    conmon_client_t *client = nullptr;
    // Held by unique_ptr so Lookup pointers handed around stay valid while other entries are added
    // or erased.
    std::vector<std::unique_ptr<Lookup>> lookups;
    uint16_t next_request_id = 1;
    aud_timer_t *deadline_timer = nullptr;
    uint8_t build[CONMON_TUNNEL_BUILD_AREA]{};

    // Never hands out 0: after 65535 is returned the counter wraps to 0, and the next call moves
    // it to 1 and returns 1.
    uint16_t request_id()
    {
        if (next_request_id == 0)
            next_request_id = 1;
        return next_request_id++;
    }

    // Names are compared without regard to case, so "Amp" and "amp" share one lookup and one
    // queue.
    Lookup *find_lookup(const char *name)
    {
        for (auto &l : lookups)
            if (strcasecmp(l->name.c_str(), name) == 0)
                return l.get();
        return nullptr;
    }

    // The buffer is zero-filled first, so it is still fully written when the provider has no
    // domain UUID callback.
    void uuid(uint8_t out[CONMON_DOMAIN_UUID_SIZE]) const
    {
        std::memset(out, 0, CONMON_DOMAIN_UUID_SIZE);
        if (client->provider.get_domain_uuid)
            client->provider.get_domain_uuid(client->provider.context, out);
    }

    // Sends the first len bytes of the shared build area, so the caller must have built the packet
    // into build just before.
    aud_error_t send(const uint8_t *destination, size_t len)
    {
        char eb[AUD_ERROR_TEXT_SIZE];
        if (!client->provider.send_tunnel)
            return AUD_ERR_NOTSUPPORTED;
        const aud_error_t err = client->provider.send_tunnel(client->provider.context, destination, build, len);
        if (err != AUD_SUCCESS)
            aud_log(client->log, AUD_LOG_ERROR, "Error sending packet (%s)\n", errtext(err, eb));
        return err;
    }

    // Sends one queued message to the resolved device; on failure the
    // message completes with the error.
    aud_error_t send_message(Lookup &l, QueuedMessage &m)
    {
        // Each attempt takes a fresh tunnel request id, and the slot learns it only after the send
        // succeeds; the answer is matched on that id in conmon_client_domain_tunnel_receive.
        char eb[AUD_ERROR_TEXT_SIZE];
        size_t len = 0;
        const uint16_t id = request_id();
        aud_error_t err = conmon_tunnel_build_control(build, sizeof build, id, m.message.data(), m.message.size(), &len);
        if (err != AUD_SUCCESS) {
            aud_log(client->log, AUD_LOG_ERROR, "Error writing control message (%s)\n", errtext(err, eb));
            return err;
        }
        err = send(l.address, len);
        if (err != AUD_SUCCESS)
            return err;
        m.slot->remote_id = id;
        m.sent = true;
        return AUD_SUCCESS;
    }

    // Completes and removes the messages that match pred.
    template <typename Pred> void complete_if(Pred pred, aud_error_t result)
    {
        // Erasing goes through the iterator that erase returns, so the scan stays valid while
        // entries are removed.
        std::vector<conmon_request_slot_t *> done;
        for (auto &l : lookups) {
            auto &q = l->queue;
            for (auto it = q.begin(); it != q.end();) {
                if (pred(*l, *it)) {
                    done.push_back(it->slot);
                    it = q.erase(it);
                } else {
                    ++it;
                }
            }
        }
        // Handlers run last: they may send again and change the lists.
        for (auto *slot : done)
            ccl_slot_complete(client, slot, result);
    }

    // Keeps one one-shot timer aimed at the earliest deadline over all queues, and stops it when
    // nothing is queued; with no timer, deadlines are checked only when
    // conmon_client_domain_check_deadlines is called directly.
    void arm_deadline_timer()
    {
        if (!deadline_timer)
            return;
        bool any = false;
        aud_utime_t earliest{};
        for (auto &l : lookups)
            for (auto &m : l->queue)
                if (!any || aud_utime_compare(&m.deadline, &earliest) < 0) {
                    earliest = m.deadline;
                    any = true;
                }
        if (any)
            (void)aud_timer_set_oneshot(deadline_timer, &earliest, nullptr);
        else
            (void)aud_timer_stop(deadline_timer);
    }

    // Destroys the Lookup and any messages left on it, so callers complete its queue first and
    // must not use the pointer afterwards.
    void remove_lookup(Lookup *l)
    {
        lookups.erase(std::remove_if(lookups.begin(), lookups.end(),
                                     [&](const std::unique_ptr<Lookup> &p) { return p.get() == l; }),
                      lookups.end());
    }
};

namespace {

// The user pointer is the path given to aud_timer_new in conmon_domain_path_new.
void deadline_fired(aud_timer_t *, void *user)
{
    conmon_client_domain_check_deadlines(static_cast<conmon_domain_path_t *>(user)->client);
}

} // namespace

// Without an event loop the path is made with no deadline timer; if the timer cannot be made, the
// unique_ptr frees the path and nothing is written to out.
aud_error_t conmon_domain_path_new(conmon_client_t *client, conmon_domain_path_t **out)
{
    auto path = std::make_unique<conmon_domain_path_t>();
    path->client = client;
    if (client->loop) {
        const aud_error_t err = aud_timer_new(client->loop, deadline_fired, path.get(), &path->deadline_timer);
        if (err != AUD_SUCCESS)
            return err;
        (void)aud_timer_set_name(path->deadline_timer, "domain message deadline");
    }
    *out = path.release();
    return AUD_SUCCESS;
}

void conmon_domain_path_release(conmon_domain_path_t *path)
{
    if (!path)
        return;
    // Running lookups are cancelled with the provider so that no results arrive for Lookups about
    // to be destroyed.
    for (auto &l : path->lookups)
        if (l->active && path->client->provider.lookup_cancel)
            path->client->provider.lookup_cancel(path->client->provider.context, l->id);
    aud_timer_release(path->deadline_timer);
    delete path;
}

// Sends a register or unregister to the Domain Manager at once; the slot waits for an answer whose
// request id and opcode match.
aud_error_t conmon_domain_path_register(conmon_client_t *c, conmon_client_response_fn handler,
                                        conmon_client_request_id_t *request, uint16_t channel_type, uint16_t origin,
                                        uint16_t port, bool add)
{
    conmon_domain_path_t *p = c->domain;
    uint32_t group = 0;
    // A vendor broadcast channel needs a configured group, and the call fails before any slot is
    // taken when there is none.
    if (channel_type == CONMON_CHANNEL_TYPE_VENDOR_BROADCAST) {
        group = c->config.vendor_broadcast_group;
        if (!group)
            return AUD_ERR_NOTSUPPORTED;
    }
    conmon_request_slot_t *slot = ccl_slot_alloc(c, CONMON_SLOT_KIND_DOMAIN);
    if (!slot)
        return AUD_ERR_NOBUFS;
    uint8_t uuid[CONMON_DOMAIN_UUID_SIZE];
    p->uuid(uuid);
    const uint16_t id = p->request_id();
    size_t len = 0;
    aud_error_t err = conmon_tunnel_build_register(p->build, sizeof p->build, id, add, channel_type, origin, port,
                                                   group, uuid, &len);
    if (err == AUD_SUCCESS)
        err = p->send(nullptr, len);
    // Build and send failures share this path, so the slot is returned and the caller gets no
    // request id.
    if (err != AUD_SUCCESS) {
        ccl_slot_free(c, slot);
        return err;
    }
    slot->opcode = CONMON_TUNNEL_OP_REGISTER;
    slot->remote_id = id;
    slot->handler = handler;
    if (request)
        *request = slot;
    return AUD_SUCCESS;
}

// Like registration, but it names the device to subscribe to and adds the provider's metering
// address, or 0 when the provider has none.
aud_error_t conmon_domain_path_subscribe(conmon_client_t *c, conmon_client_response_fn handler,
                                         conmon_client_request_id_t *request, uint16_t channel_type,
                                         const char *device_name, uint16_t port, bool add)
{
    conmon_domain_path_t *p = c->domain;
    conmon_request_slot_t *slot = ccl_slot_alloc(c, CONMON_SLOT_KIND_DOMAIN);
    if (!slot)
        return AUD_ERR_NOBUFS;
    uint8_t uuid[CONMON_DOMAIN_UUID_SIZE];
    p->uuid(uuid);
    const uint32_t metering = c->provider.metering_address ? c->provider.metering_address(c->provider.context) : 0;
    const uint16_t id = p->request_id();
    size_t len = 0;
    aud_error_t err = conmon_tunnel_build_subscribe(p->build, sizeof p->build, id, add, channel_type, port, metering,
                                                    uuid, device_name, &len);
    if (err == AUD_SUCCESS)
        err = p->send(nullptr, len);
    if (err != AUD_SUCCESS) {
        ccl_slot_free(c, slot);
        return err;
    }
    slot->opcode = CONMON_TUNNEL_OP_SUBSCRIBE;
    slot->remote_id = id;
    slot->handler = handler;
    if (request)
        *request = slot;
    return AUD_SUCCESS;
}

// Queues a control message for device_name, starting a name lookup for it when none exists yet.
aud_error_t conmon_domain_path_send_control(conmon_client_t *c, conmon_client_response_fn handler,
                                            conmon_client_request_id_t *request, const char *device_name,
                                            uint16_t msg_type, const conmon_vendor_id_t *vendor_id,
                                            const uint8_t *body, uint16_t body_len,
                                            const aud_utime_t *delivery_timeout)
{
    char eb[AUD_ERROR_TEXT_SIZE];
    conmon_domain_path_t *p = c->domain;
    Lookup *l = p->find_lookup(device_name);
    if (!l) {
        auto fresh = std::make_unique<Lookup>();
        fresh->name = device_name;
        // The provider writes the lookup id into the new Lookup; the result later arrives through
        // conmon_client_domain_lookup_result with that id.
        aud_error_t err = c->provider.lookup_start
                              ? c->provider.lookup_start(c->provider.context, device_name, &fresh->id)
                              : AUD_ERR_NOTSUPPORTED;
        if (err != AUD_SUCCESS) {
            aud_log(c->log, AUD_LOG_ERROR, "Error adding lookup (%s)\n", errtext(err, eb));
            return err;
        }
        fresh->active = true;
        l = fresh.get();
        p->lookups.push_back(std::move(fresh));
    }
    conmon_request_slot_t *slot = ccl_slot_alloc(c, CONMON_SLOT_KIND_DOMAIN);
    if (!slot) {
        aud_log(c->log, AUD_LOG_ERROR, "Error adding control message (%s)\n", errtext(AUD_ERR_NOBUFS, eb));
        return AUD_ERR_NOBUFS;
    }
    // The vector is sized for the message head plus body, and conmon_message_build writes the
    // whole message into it.
    QueuedMessage m{slot, {}, false, std::vector<uint8_t>(CONMON_MESSAGE_HEAD_SIZE + body_len)};
    size_t written = 0;
    aud_error_t err = conmon_message_build(m.message.data(), m.message.size(), msg_type, vendor_id, body, body_len,
                                           &written);
    if (err == AUD_SUCCESS) {
        // The domain sequence number skips 0 the same way request ids do.
        if (c->domain_seqnum == 0)
            c->domain_seqnum = 1;
        const uint16_t seq = c->domain_seqnum++;
        // Our own instance is known only while the local connection is up.
        const conmon_instance_id_t own = c->state == CONMON_CLIENT_CONNECTED ? c->instance : conmon_instance_id_t{};
        err = conmon_message_set_source(m.message.data(), m.message.size(), seq, &own);
    }
    if (err != AUD_SUCCESS) {
        ccl_slot_free(c, slot);
        aud_log(c->log, AUD_LOG_ERROR, "Error adding control message (%s)\n", errtext(err, eb));
        return err;
    }
    slot->opcode = CONMON_TUNNEL_OP_CONTROL;
    slot->handler = handler;
    aud_utime_get(&m.deadline);
    // A missing or all-zero timeout uses the two-second default: a message queued at 100.0 s with
    // no timeout gets a deadline of 102.0 s.
    const aud_utime_t timeout =
        delivery_timeout && (delivery_timeout->secs > 0 || delivery_timeout->usecs > 0) ? *delivery_timeout
                                                                                        : DEFAULT_DELIVERY_TIMEOUT;
    aud_utime_add(&m.deadline, &timeout);
    // Once the device is resolved the message goes out now; otherwise it waits unsent for the
    // lookup result.
    if (l->resolved) {
        err = p->send_message(*l, m);
        if (err != AUD_SUCCESS) {
            ccl_slot_free(c, slot);
            return err;
        }
    }
    // Sent messages are queued too, because a control answer completes its slot by finding it in
    // the queue.
    l->queue.push_back(std::move(m));
    p->arm_deadline_timer();
    if (request)
        *request = slot;
    return AUD_SUCCESS;
}

// Before the domain changes, every queued control message completes with AUD_ERR_NOTFOUND and
// every lookup is cancelled and dropped, so no message can go to an address from the old domain.
void conmon_domain_path_on_changing(conmon_client_t *c)
{
    conmon_domain_path_t *p = c->domain;
    p->complete_if([](const Lookup &, const QueuedMessage &) { return true; }, AUD_ERR_NOTFOUND);
    for (auto &l : p->lookups)
        if (l->active && c->provider.lookup_cancel)
            c->provider.lookup_cancel(c->provider.context, l->id);
    p->lookups.clear();
    p->arm_deadline_timer();
}

// Tells the Domain Manager the current domain with a fresh request id; no slot waits on this, and
// a failure is only logged.
void conmon_domain_path_on_changed(conmon_client_t *c)
{
    char eb[AUD_ERROR_TEXT_SIZE];
    conmon_domain_path_t *p = c->domain;
    uint8_t uuid[CONMON_DOMAIN_UUID_SIZE];
    p->uuid(uuid);
    // The manager is told "no domain" while we are ad hoc.
    if (c->domain_mode == CONMON_DOMAIN_MODE_ADHOC)
        std::memset(uuid, 0, sizeof uuid);
    size_t len = 0;
    aud_error_t err = conmon_tunnel_build_announce(p->build, sizeof p->build, p->request_id(), uuid, &len);
    if (err == AUD_SUCCESS)
        err = p->send(nullptr, len);
    if (err != AUD_SUCCESS)
        aud_log(c->log, AUD_LOG_DEBUG, "%s: domain not announced: %s\n", "conmon_domain_path_on_changed",
                errtext(err, eb));
}

// On reconnection, lookups stopped by an earlier disconnection are restarted under new ids; any
// that cannot start fail their queued messages with AUD_ERR_NOTFOUND.
void conmon_domain_path_on_connection(conmon_client_t *c, bool connected)
{
    conmon_domain_path_t *p = c->domain;
    if (connected) {
        std::vector<Lookup *> failed;
        for (auto &l : p->lookups) {
            if (l->active)
                continue;
            if (c->provider.lookup_start && c->provider.lookup_start(c->provider.context, l->name.c_str(), &l->id) ==
                                                AUD_SUCCESS)
                l->active = true;
            else
                failed.push_back(l.get());
        }
        // Failed lookups are removed after the scan, because remove_lookup erases from the vector
        // being scanned.
        for (Lookup *l : failed) {
            p->complete_if([l](const Lookup &owner, const QueuedMessage &) { return &owner == l; }, AUD_ERR_NOTFOUND);
            p->remove_lookup(l);
        }
        p->arm_deadline_timer();
        return;
    }
    // Outside managed mode a disconnection leaves the lookups as they are.
    if (c->domain_mode != CONMON_DOMAIN_MODE_MANAGED)
        return;
    // Lookups are kept but reset, so queued messages survive; on reconnection the lookups restart
    // and only unsent messages go out when they resolve again.
    for (auto &l : p->lookups) {
        if (l->active && c->provider.lookup_cancel)
            c->provider.lookup_cancel(c->provider.context, l->id);
        l->active = false;
        l->resolved = false;
    }
}

// Results for ids that match no active lookup, such as cancelled ones, are ignored.
void conmon_client_domain_lookup_result(conmon_client_t *c, uint32_t lookup_id, int status,
                                        const uint8_t address[CONMON_DOMAIN_ADDRESS_SIZE])
{
    if (!c || !c->domain)
        return;
    conmon_domain_path_t *p = c->domain;
    Lookup *l = nullptr;
    for (auto &x : p->lookups)
        if (x->id == lookup_id && x->active)
            l = x.get();
    if (!l)
        return;
    // A failed lookup, or one with no address, ends every message queued on it with the mapped
    // error and removes the lookup.
    if (status != CONMON_LOOKUP_FOUND || !address) {
        l->active = false;
        p->complete_if([l](const Lookup &owner, const QueuedMessage &) { return &owner == l; },
                       lookup_status_to_error(status));
        p->remove_lookup(l);
        p->arm_deadline_timer();
        return;
    }
    l->resolved = true;
    std::memcpy(l->address, address, CONMON_DOMAIN_ADDRESS_SIZE);
    // Send failures are gathered first and completed after the loop with AUD_ERR_SYSTEM, since
    // complete_if erases from the queue being walked.
    std::vector<conmon_request_slot_t *> failed;
    for (auto &m : l->queue)
        if (!m.sent && p->send_message(*l, m) != AUD_SUCCESS)
            failed.push_back(m.slot);
    p->complete_if(
        [&failed](const Lookup &, const QueuedMessage &m) {
            return std::find(failed.begin(), failed.end(), m.slot) != failed.end();
        },
        AUD_ERR_SYSTEM);
}

void conmon_client_domain_check_deadlines(conmon_client_t *c)
{
    if (!c || !c->domain)
        return;
    aud_utime_t now;
    aud_utime_get(&now);
    // Messages still waiting for a lookup or for the device's answer would
    // otherwise hold their request slots for ever.
    c->domain->complete_if(
        [&now](const Lookup &, const QueuedMessage &m) { return aud_utime_compare(&m.deadline, &now) <= 0; },
        AUD_ERR_NOTFOUND);
    c->domain->arm_deadline_timer();
}

// Handles one chunk received from the Domain Manager tunnel; it answers or matches the chunk
// according to its opcode.
aud_error_t conmon_client_domain_tunnel_receive(conmon_client_t *c, const uint8_t *data, size_t len)
{
    if (!c || !data)
        return AUD_ERR_INVALIDPARAMETER;
    if (!c->domain)
        return AUD_ERR_NOTSUPPORTED;
    conmon_domain_path_t *p = c->domain;
    conmon_tunnel_chunk_t chunk;
    if (conmon_tunnel_parse(data, len, &chunk) != AUD_SUCCESS) {
        aud_log(c->log, AUD_LOG_ERROR, "%s: dropping malformed tunnel chunk\n", "conmon_client_domain_tunnel_receive");
        return AUD_ERR_INVALIDDATA;
    }
    switch (chunk.opcode) {
    case CONMON_TUNNEL_OP_CHANNEL_MESSAGE: {
        uint16_t channel_type = 0;
        char sender[CONMON_NAME_SIZE] = {};
        const uint8_t *message = nullptr;
        size_t message_len = 0;
        conmon_message_head_t head;
        uint16_t status = CONMON_TUNNEL_STATUS_OK;
        // A bad parse, an out-of-range channel type or a failed message check all become a
        // MALFORMED answer, and nothing is delivered.
        if (conmon_tunnel_parse_channel_message(&chunk, &channel_type, sender, &message, &message_len) != AUD_SUCCESS ||
            channel_type >= CONMON_NUM_CHANNEL_TYPES || conmon_message_check(message, message_len, &head) != AUD_SUCCESS) {
            aud_log(c->log, AUD_LOG_ERROR, "%s: dropping malformed channel message\n",
                    "conmon_client_domain_tunnel_receive");
            status = CONMON_TUNNEL_STATUS_MALFORMED;
        }
        size_t out = 0;
        // The sender gets an answer with the chunk's own opcode and request id whether or not the
        // message was good, and delivery happens only after that answer is sent.
        if (conmon_tunnel_build_response(p->build, sizeof p->build, chunk.opcode, chunk.request_id, status, &out) ==
            AUD_SUCCESS)
            (void)p->send(nullptr, out);
        if (status == CONMON_TUNNEL_STATUS_OK)
            conmon_client_deliver(c, channel_type, CONMON_ORIGIN_OTHER_DEVICES, &head,
                                  message + CONMON_MESSAGE_HEAD_SIZE, sender);
        return status == CONMON_TUNNEL_STATUS_OK ? AUD_SUCCESS : AUD_ERR_INVALIDDATA;
    }
    // Stores one subscription row pushed by the manager; a storage failure is answered with an
    // ERROR status but still returns AUD_SUCCESS, and only a parse failure returns
    // AUD_ERR_INVALIDDATA.
    case CONMON_TUNNEL_OP_SUBSCRIPTION_STATUS: {
        uint16_t index = 0;
        conmon_subscription_entry_t entry;
        uint16_t status = CONMON_TUNNEL_STATUS_OK;
        std::vector<size_t> changed;
        if (conmon_tunnel_parse_subscription_row(&chunk, &index, &entry) != AUD_SUCCESS) {
            status = CONMON_TUNNEL_STATUS_MALFORMED;
        } else {
            size_t row = 0;
            bool row_changed = false;
            if (conmon_client_store_subscription(c, &entry, &row, &row_changed) != AUD_SUCCESS)
                status = CONMON_TUNNEL_STATUS_ERROR;
            else if (row_changed)
                changed.push_back(row);
        }
        size_t out = 0;
        if (conmon_tunnel_build_response(p->build, sizeof p->build, chunk.opcode, chunk.request_id, status, &out) ==
            AUD_SUCCESS)
            (void)p->send(nullptr, out);
        // Listeners are told after the answer is sent; changed is empty when nothing changed.
        conmon_client_notify_subscriptions(c, changed);
        return status == CONMON_TUNNEL_STATUS_MALFORMED ? AUD_ERR_INVALIDDATA : AUD_SUCCESS;
    }
    case CONMON_TUNNEL_OP_CONTROL:
    case CONMON_TUNNEL_OP_REGISTER:
    case CONMON_TUNNEL_OP_SUBSCRIBE:
    case CONMON_TUNNEL_OP_ANNOUNCE_DOMAIN: {
        conmon_request_slot_t *slot = nullptr;
        // A slot matches only if it is a domain slot in use with the same request id and opcode.
        for (unsigned i = 0; i < c->num_slots && !slot; i++)
            if (c->slots[i].in_use && c->slots[i].kind == CONMON_SLOT_KIND_DOMAIN &&
                c->slots[i].remote_id == chunk.request_id && c->slots[i].opcode == chunk.opcode)
                slot = &c->slots[i];
        if (!slot)
            return AUD_SUCCESS; // announcements and late answers
        std::vector<size_t> changed;
        aud_error_t result = tunnel_status_to_error(chunk.status);
        // A successful subscribe answer may carry the subscription row; a row that cannot be
        // parsed turns the result into AUD_ERR_INVALIDDATA.
        if (chunk.opcode == CONMON_TUNNEL_OP_SUBSCRIBE && result == AUD_SUCCESS && chunk.body_len > 0) {
            uint16_t index = 0;
            conmon_subscription_entry_t entry;
            size_t row = 0;
            bool row_changed = false;
            if (conmon_tunnel_parse_subscription_row(&chunk, &index, &entry) != AUD_SUCCESS)
                result = AUD_ERR_INVALIDDATA;
            else if (conmon_client_store_subscription(c, &entry, &row, &row_changed) == AUD_SUCCESS && row_changed)
                changed.push_back(row);
        }
        // A control slot belongs to a queued message, so it is completed through the queue, which
        // also drops the message; other opcodes complete the slot directly.
        if (chunk.opcode == CONMON_TUNNEL_OP_CONTROL)
            p->complete_if([slot](const Lookup &, const QueuedMessage &m) { return m.slot == slot; }, result);
        else
            ccl_slot_complete(c, slot, result);
        p->arm_deadline_timer();
        conmon_client_notify_subscriptions(c, changed);
        return AUD_SUCCESS;
    }
    // Opcodes this path does not handle are answered with an UNEXPECTED status and reported to the
    // caller as not supported.
    default: {
        size_t out = 0;
        if (conmon_tunnel_build_response(p->build, sizeof p->build, chunk.opcode, chunk.request_id,
                                         CONMON_TUNNEL_STATUS_UNEXPECTED, &out) == AUD_SUCCESS)
            (void)p->send(nullptr, out);
        return AUD_ERR_NOTSUPPORTED;
    }
    }
}
