// The unicast DNS resolver of the discovery: four query slots over one UDP
// socket to the interface's DNS server.
#include <cstring>
#include <new>
#include <random>

#include "netaudio/ddm/ddm_discovery_internal.h"

namespace {

const char *const FN = "ddm_nslookup";

// Draws the high byte of the first query ids from std::random_device; if that throws, the high
// byte starts at zero.
uint16_t random_upper_byte()
{
    try {
        std::random_device rd;
        return static_cast<uint16_t>((rd() & 0xff) << 8);
    } catch (...) {
        return 0;
    }
}

// Builds the query from the slot's id, name, type and class into the shared buffer and sends it to
// the current server; a datagram sent only in part counts as MSGSIZE.
aud_error_t send_slot(ddm_nslookup_t *ns, const ddm_nslookup_slot_t &slot)
{
    size_t length = 0;
    aud_error_t err = ddm_dns_query_build(slot.id, slot.name.c_str(), slot.type, slot.qclass, ns->buffer,
                                          sizeof ns->buffer, &length);
    if (err != AUD_SUCCESS)
        return err;
    size_t sent = 0;
    err = aud_socket_send_to(ns->socket, ns->buffer, length, &ns->server, &sent);
    if (err == AUD_SUCCESS && sent != length)
        err = AUD_ERR_MSGSIZE;
    return err;
}

// Counts and logs a refused reply through the rate limiter and returns why, so callers can return
// drop(...) directly.
aud_error_t drop(ddm_nslookup_t *ns, aud_error_t why, const char *what, size_t size)
{
    ns->dropped++;
    char text[AUD_ERROR_TEXT_SIZE];
    aud_log_limited(ns->log, &ns->limiter, AUD_LOG_WARNING, "%s: dropped a DNS reply of %zu bytes (%s): %s\n", FN,
                    size, what, aud_error_format(why, text));
    return why;
}

} // namespace

void ddm_nslookup_init(ddm_nslookup_t *ns, aud_log_t *log, ddm_nslookup_reply_fn fn, void *user)
{
    ns->log = log;
    ns->fn = fn;
    ns->user = user;
    const uint16_t upper = random_upper_byte();
    // With high byte 0x37, slot 2 starts at 0x3602 and its first add makes it 0x3702; with high
    // byte zero the start wraps to 0xFF02 and the first add gives 0x0002.
    for (size_t i = 0; i < DDM_NSLOOKUP_SLOTS; ++i) {
        // The first use adds the step, so start one step back.
        ns->slots[i].id = static_cast<uint16_t>((upper | i) - DDM_NSLOOKUP_REUSE_STEP);
        ns->slots[i].state = DDM_NSLOOKUP_SLOT_FREE;
    }
}

void ddm_nslookup_close(ddm_nslookup_t *ns)
{
    (void)aud_socket_close(&ns->socket);
    aud_log_limiter_flush(ns->log, &ns->limiter, true);
}

bool ddm_nslookup_has_socket(const ddm_nslookup_t *ns)
{
    return ns->socket != AUD_SOCKET_INVALID;
}

// Stores the server address, then makes a nonblocking UDP socket bound to the any address; if
// setup fails after the socket exists it is closed again, so has_socket stays false.
aud_error_t ddm_nslookup_open(ddm_nslookup_t *ns, uint32_t server_ipv4, uint16_t port)
{
    if (ns->socket != AUD_SOCKET_INVALID)
        return AUD_ERR_ALREADY;
    aud_error_t err = aud_sockaddr_from_ipv4(&ns->server, server_ipv4, port);
    if (err != AUD_SUCCESS)
        return err;
    err = aud_socket_udp_new(&ns->socket);
    if (err != AUD_SUCCESS)
        return err;
    aud_sockaddr_t any{};
    (void)aud_sockaddr_any(&any, 0);
    err = aud_socket_set_nonblocking(ns->socket, true);
    if (err == AUD_SUCCESS)
        err = aud_socket_bind(ns->socket, &any);
    if (err != AUD_SUCCESS)
        (void)aud_socket_close(&ns->socket);
    return err;
}

aud_error_t ddm_nslookup_set_server(ddm_nslookup_t *ns, uint32_t server_ipv4, uint16_t port, bool *changed)
{
    if (changed)
        *changed = false;
    if (ns->socket == AUD_SOCKET_INVALID)
        return AUD_ERR_NOTINITIALISED;
    aud_sockaddr_t next{};
    aud_error_t err = aud_sockaddr_from_ipv4(&next, server_ipv4, port);
    if (err != AUD_SUCCESS)
        return err;
    // An unchanged address sends nothing. After a change each SENT slot is sent again with its id
    // unchanged, so a reply from the new server still matches while one from the old server now
    // fails the sender check in ddm_nslookup_handle; every slot is tried and the first error
    // returned.
    if (aud_sockaddr_equal(&next, &ns->server))
        return AUD_SUCCESS;
    ns->server = next;
    if (changed)
        *changed = true;
    for (const ddm_nslookup_slot_t &slot : ns->slots)
        if (slot.state == DDM_NSLOOKUP_SLOT_SENT) {
            const aud_error_t e = send_slot(ns, slot);
            if (e != AUD_SUCCESS && err == AUD_SUCCESS)
                err = e;
        }
    return err;
}

// Takes the lowest slot not SENT, so an ANSWERED slot is reused as readily as a FREE one, and
// advances its id by one step before sending: slot 1 at 0x0101 sends 0x0201, and a late reply
// carrying 0x0101 is then refused.
aud_error_t ddm_nslookup_add(ddm_nslookup_t *ns, const char *name, uint16_t type, uint16_t qclass, size_t *slot)
{
    if (ns->socket == AUD_SOCKET_INVALID)
        return AUD_ERR_NOTINITIALISED;
    size_t index = DDM_NSLOOKUP_SLOTS;
    for (size_t i = 0; i < DDM_NSLOOKUP_SLOTS; ++i)
        if (ns->slots[i].state != DDM_NSLOOKUP_SLOT_SENT) {
            index = i;
            break;
        }
    if (index == DDM_NSLOOKUP_SLOTS)
        return AUD_ERR_NOBUFS;
    ddm_nslookup_slot_t &s = ns->slots[index];
    try {
        s.name = name;
    } catch (const std::bad_alloc &) {
        return AUD_ERR_NOMEMORY;
    }
    s.type = type;
    s.qclass = qclass;
    s.id = static_cast<uint16_t>(s.id + DDM_NSLOOKUP_REUSE_STEP);
    const aud_error_t err = send_slot(ns, s);
    // A send failure frees the slot but keeps the advanced id.
    if (err != AUD_SUCCESS) {
        s.state = DDM_NSLOOKUP_SLOT_FREE;
        return err;
    }
    s.state = DDM_NSLOOKUP_SLOT_SENT;
    if (slot)
        *slot = index;
    return AUD_SUCCESS;
}

// The name is compared exactly, case included, unlike the check on a reply's question.
void ddm_nslookup_remove(ddm_nslookup_t *ns, const char *name, uint16_t type)
{
    for (ddm_nslookup_slot_t &s : ns->slots)
        if (s.state != DDM_NSLOOKUP_SLOT_FREE && s.type == type && s.name == name)
            s.state = DDM_NSLOOKUP_SLOT_FREE;
}

// Checks run from cheap to costly: sender, header, QR set with opcode zero, slot index, then id
// and SENT state; only then is the reply fully parsed, while an error rcode is reported unparsed.
// A reply without a question section passes the question check.
aud_error_t ddm_nslookup_handle(ddm_nslookup_t *ns, const uint8_t *data, size_t size, const aud_sockaddr_t *sender)
{
    // Only the server we asked may answer.
    if (sender && !aud_sockaddr_equal(sender, &ns->server))
        return drop(ns, AUD_ERR_INVALIDDATA, "not from the DNS server", size);
    ddm_dns_header_t header{};
    if (ddm_dns_header_parse(data, size, &header) != AUD_SUCCESS)
        return drop(ns, AUD_ERR_INVALIDDATA, "short", size);
    if (!(header.flags & DDM_DNS_FLAG_QR) || (header.flags & DDM_DNS_OPCODE_MASK) != 0)
        return drop(ns, AUD_ERR_INVALIDDATA, "not a query response", size);
    // The low 7 bits name the slot: id 0x0205 gives 5, past the four slots, so RANGE.
    const size_t index = header.id & DDM_NSLOOKUP_SLOT_MASK;
    if (index >= DDM_NSLOOKUP_SLOTS)
        return drop(ns, AUD_ERR_RANGE, "unknown query slot", size);
    ddm_nslookup_slot_t &slot = ns->slots[index];
    // A reply to an earlier use of the slot, or a second reply.
    if (slot.id != header.id || slot.state != DDM_NSLOOKUP_SLOT_SENT)
        return drop(ns, AUD_ERR_NOTFOUND, "no such query", size);
    const uint8_t rcode = ddm_dns_rcode(header);
    // The slot is marked ANSWERED before the callback, so a second reply is refused and the
    // callback may reuse the slot.
    if (rcode != DDM_DNS_RCODE_NOERROR) {
        slot.state = DDM_NSLOOKUP_SLOT_ANSWERED;
        ns->fn(ns->user, index, nullptr, rcode);
        return AUD_SUCCESS;
    }
    ddm_dns_reply_t reply;
    const aud_error_t err = ddm_dns_reply_parse(data, size, &reply);
    if (err != AUD_SUCCESS)
        return drop(ns, err, "malformed", size);
    // The reply must be about the question asked.
    if (reply.question_names.size() > 1 ||
        (reply.question_names.size() == 1 && !ddm_dns_name_equal(reply.question_names[0], slot.name)))
        return drop(ns, AUD_ERR_INVALIDDATA, "another question", size);
    slot.state = DDM_NSLOOKUP_SLOT_ANSWERED;
    ns->fn(ns->user, index, &reply, rcode);
    return AUD_SUCCESS;
}

aud_error_t ddm_nslookup_receive_one(ddm_nslookup_t *ns)
{
    if (ns->socket == AUD_SOCKET_INVALID)
        return AUD_ERR_NOTINITIALISED;
    size_t received = 0;
    aud_sockaddr_t from{};
    const aud_error_t err = aud_socket_recv_from(ns->socket, ns->buffer, sizeof ns->buffer, &received, &from);
    // TIMEDOUT just means nothing is waiting and is returned unlogged; a datagram too long for the
    // buffer is counted as dropped.
    if (err == AUD_ERR_TIMEDOUT)
        return err;
    if (err == AUD_ERR_MSGSIZE)
        return drop(ns, err, "too long", received);
    if (err != AUD_SUCCESS) {
        char text[AUD_ERROR_TEXT_SIZE];
        aud_log_limited(ns->log, &ns->limiter, AUD_LOG_WARNING, "%s: DNS socket read failed: %s\n", FN,
                        aud_error_format(err, text));
        return err;
    }
    // The reply is parsed from a copy: a callback may send the next query
    // through the shared buffer.
    uint8_t copy[DDM_NSLOOKUP_BUFFER_SIZE];
    std::memcpy(copy, ns->buffer, received);
    return ddm_nslookup_handle(ns, copy, received, &from);
}
