// Inside the Domain Manager discovery: the unicast resolver with its query
// slots, the multicast query over DNS-SD, and the discovery that alternates
// between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "netaudio/browse/dns_sd.h"
#include "netaudio/ddm/ddm_discovery.h"
#include "netaudio/ddm/ddm_dns_message.h"
#include "netaudio/platform/aud_log.h"
#include "netaudio/platform/aud_runloop.h"
#include "netaudio/platform/aud_socket.h"

// ---- unicast resolver ("nslookup") ----

enum ddm_nslookup_slot_state_t : uint8_t {
    DDM_NSLOOKUP_SLOT_FREE = 0,
    DDM_NSLOOKUP_SLOT_ANSWERED = 1,
    DDM_NSLOOKUP_SLOT_SENT = 2,
};

// The low 7 bits of a query id name the slot; the upper byte moves on by one
// each time the slot is used again, so a late reply to an earlier use is
// told apart.
inline constexpr uint16_t DDM_NSLOOKUP_SLOT_MASK = 0x7f;
inline constexpr uint16_t DDM_NSLOOKUP_REUSE_STEP = 256;

struct ddm_nslookup_slot_t {
    std::string name;
    uint16_t type = 0;
    uint16_t qclass = 0;
    uint16_t id = 0;
    uint8_t state = DDM_NSLOOKUP_SLOT_FREE;
};

// A reply to a sent query: reply is null when the server answered with an
// error code (rcode holds it).
using ddm_nslookup_reply_fn = void (*)(void *user, size_t slot, const ddm_dns_reply_t *reply, uint8_t rcode);

struct ddm_nslookup_t {
    aud_log_t *log = nullptr;
    aud_socket_t socket = AUD_SOCKET_INVALID;
    aud_sockaddr_t server{};
    ddm_nslookup_slot_t slots[DDM_NSLOOKUP_SLOTS];
    ddm_nslookup_reply_fn fn = nullptr;
    void *user = nullptr;
    uint8_t buffer[DDM_NSLOOKUP_BUFFER_SIZE] = {};
    aud_log_limiter_t limiter;
    uint64_t dropped = 0; // replies refused (malformed, stale, from elsewhere)
};

void ddm_nslookup_init(ddm_nslookup_t *ns, aud_log_t *log, ddm_nslookup_reply_fn fn, void *user);
// Closes the socket; the caller removes its watch first.
void ddm_nslookup_close(ddm_nslookup_t *ns);
bool ddm_nslookup_has_socket(const ddm_nslookup_t *ns);
// Opens the socket for the server (ipv4 in host order, port 53).
aud_error_t ddm_nslookup_open(ddm_nslookup_t *ns, uint32_t server_ipv4, uint16_t port);
// Points the open socket at another server; pending queries are sent again
// when it changed. *changed (optional) tells whether it did.
aud_error_t ddm_nslookup_set_server(ddm_nslookup_t *ns, uint32_t server_ipv4, uint16_t port, bool *changed);
// Puts a query into a free slot and sends it; NOBUFS when every slot is
// waiting for its answer.
aud_error_t ddm_nslookup_add(ddm_nslookup_t *ns, const char *name, uint16_t type, uint16_t qclass,
                             size_t *slot);
// Forgets every slot holding this query (any state).
void ddm_nslookup_remove(ddm_nslookup_t *ns, const char *name, uint16_t type);
// Handles one received datagram from sender: RANGE for an id naming no slot,
// NOTFOUND for an id of another use of its slot or a slot not waiting,
// INVALIDDATA for a malformed reply or one from another sender; those are
// dropped. Exposed for tests and the fuzz target.
aud_error_t ddm_nslookup_handle(ddm_nslookup_t *ns, const uint8_t *data, size_t size,
                                const aud_sockaddr_t *sender);
// Reads and handles one datagram; TIMEDOUT when none is waiting.
aud_error_t ddm_nslookup_receive_one(ddm_nslookup_t *ns);

// ---- multicast query over DNS-SD ----

struct ddm_mdns_record_t {
    std::vector<uint8_t> rdata;
    uint32_t interface_index = 0;
};

struct ddm_mdns_query_t {
    int state = DDM_DISCOVERY_MDNS_IDLE;
    std::string name;
    DNSServiceRef srv_ref = nullptr;
    DNSServiceRef txt_ref = nullptr;
    aud_socket_t srv_socket = AUD_SOCKET_INVALID;
    aud_socket_t txt_socket = AUD_SOCKET_INVALID;
    std::vector<ddm_mdns_record_t> srv_records;
    std::vector<ddm_mdns_record_t> txt_records;
    // Ended operations are freed on the next pass: their descriptor numbers
    // may not come back while the loop still holds the removed watches.
    std::vector<DNSServiceRef> retired;
    bool retire_queued = false;
    uint32_t retire_id = 0;
};

// ---- the discovery ----

struct ddm_discovery_t {
    aud_env_t *env = nullptr;
    aud_runloop_t *loop = nullptr;
    aud_log_t *log = nullptr;
    ddm_discovery_result_fn fn = nullptr;
    void *user = nullptr;

    uint32_t interface_index = 0;
    std::string name; // as looked up, "." appended unless fully qualified
    uint16_t type = DDM_DISCOVERY_TYPE_SRV;
    bool fully_qualified = false;
    bool local = false;
    int state = DDM_DISCOVERY_IDLE;
    aud_timer_t *timer = nullptr;

    ddm_nslookup_t nslookup;
    bool nslookup_watched = false;
    std::string unicast_name;

    ddm_mdns_query_t mdns;

    // Entry points from the loop count themselves here; a delete inside one
    // frees the memory when the outermost returns.
    int busy = 0;
    bool delete_pending = false;
};

// Starts the multicast query (left alone while it runs or has answered).
aud_error_t ddm_discovery_mdns_run(ddm_discovery_t *d);
// Ends the multicast query; state STOPPED.
void ddm_discovery_mdns_stop(ddm_discovery_t *d);
// Frees every ended operation now (before the discovery goes).
void ddm_discovery_mdns_release(ddm_discovery_t *d);
// An answer from either way; ignored once the lookup is complete.
void ddm_discovery_found(ddm_discovery_t *d, const std::string &target, uint16_t port, int source);
// A way that failed: the multicast query starts unless it runs already.
void ddm_discovery_query_failed(ddm_discovery_t *d, const char *why);

// Entry-point guard (see busy above).
void ddm_discovery_enter(ddm_discovery_t *d);
void ddm_discovery_leave(ddm_discovery_t *d);
