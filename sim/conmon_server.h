// The simulated local ConMon server: the server side of the local protocol on
// a loopback UDP port, with simulated devices behind it. It runs on a platform
// event loop (single-threaded, like the client), so tests and benchmarks can
// drive client and server from one thread over real sockets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netaudio/platform/aud_error.h"
#include "netaudio/platform/aud_runloop.h"

struct osim_conmon_t;

inline constexpr uint16_t OSIM_CONMON_DEFAULT_PORT = 8900;

struct osim_network_t {
    uint32_t interface_index;
    uint32_t ipv4;
    uint8_t mac[6];
};

struct osim_conmon_config_t {
    uint16_t port;             // 0: an ephemeral port (read it back with osim_conmon_port)
    uint16_t version;          // newest protocol version the server speaks
    // When nonzero: a Connect newer than `version` is answered "Invalid size"
    // carrying `version`, so that the client falls back. When zero such a
    // Connect is answered "Invalid version".
    bool answer_newer_with_invalid_size;
    uint16_t capabilities;     // bit 0: requests flagged 0xF000 get no answer
    char device_name[33];      // the PC's own name
    char dns_domain_name[257];
    uint8_t device_id[8];
    uint16_t process_id;
    uint16_t num_networks;     // 0..2
    osim_network_t networks[2];
};

// Defaults: port 8900, version 0x1503, fallback answers on, capabilities 1,
// name "ostrand-pc", domain "local", one network on loopback (index 1).
void osim_conmon_config_init(osim_conmon_config_t *config);

aud_error_t osim_conmon_new(aud_runloop_t *loop, const osim_conmon_config_t *config, osim_conmon_t **out);
// Closes the socket; clients then see their port unreachable.
void osim_conmon_release(osim_conmon_t *server);
uint16_t osim_conmon_port(const osim_conmon_t *server);

// A control message reached a simulated device. Returning true with a reply
// body makes the device answer on its "status" channel (a Named Channel
// Message to the clients registered for status from other devices and
// subscribed to this device).
struct osim_control_t {
    const char *device_name;
    uint16_t msg_type;
    const uint8_t *vendor_id; // 8 bytes
    const uint8_t *body;
    uint16_t body_len;
};
using osim_device_fn = bool (*)(void *user, const osim_control_t *msg, uint8_t *reply, uint16_t *reply_len);
// A handler that answers every control message with its own body.
bool osim_conmon_echo_device(void *user, const osim_control_t *msg, uint8_t *reply, uint16_t *reply_len);

aud_error_t osim_conmon_add_device(osim_conmon_t *server, const char *name, const uint8_t device_id[8],
                                   uint16_t process_id, osim_device_fn fn, void *user);
aud_error_t osim_conmon_remove_device(osim_conmon_t *server, const char *name);

// A monitoring message from a device (or from the PC itself when
// device_name is null, origin 0), delivered to the clients registered for
// (channel type, origin): as Named Channel Message when named is set, else
// as Channel Message with the routing flags.
struct osim_emit_t {
    const char *device_name;
    uint16_t channel_type;
    bool named;
    uint8_t routing_flags;
    uint16_t seqnum;
    uint16_t msg_type;
    const uint8_t *vendor_id; // 8 bytes
    const uint8_t *body;
    uint16_t body_len;
};
// *delivered (optional) gets the number of clients the message went to.
aud_error_t osim_conmon_emit(osim_conmon_t *server, const osim_emit_t *msg, int *delivered);

// Changes that are announced to every connected client as events.
aud_error_t osim_conmon_set_networks(osim_conmon_t *server, uint16_t count, const osim_network_t *networks);
aud_error_t osim_conmon_set_device_name(osim_conmon_t *server, const char *name);
aud_error_t osim_conmon_set_dns_domain_name(osim_conmon_t *server, const char *name);
// Sends raw bytes to every connected client (for tests of malformed input).
aud_error_t osim_conmon_send_raw(osim_conmon_t *server, const uint8_t *data, size_t len);

// A control message for a device that arrived some other way (through the
// Domain Manager): the device handles it as if the server had relayed it,
// and its answer goes out on its "status" channel. NOTFOUND for a name the
// server does not have.
aud_error_t osim_conmon_control(osim_conmon_t *server, const char *device_name, uint16_t msg_type,
                                const uint8_t *vendor_id, const uint8_t *body, uint16_t body_len);
// Sees every monitoring message a device sends (whoever receives it), as the
// ConMon message itself (24-byte head and body); for relaying it elsewhere.
// Called on the server's loop; one tap, null removes it.
using osim_conmon_tap_fn = void (*)(void *user, const char *device_name, uint16_t channel_type,
                                    const uint8_t *message, size_t len);
void osim_conmon_set_tap(osim_conmon_t *server, osim_conmon_tap_fn fn, void *user);

// Misbehaviour on demand.
struct osim_conmon_faults_t {
    bool drop_responses;       // receive but never answer
    uint32_t delay_ms;         // answer after this delay
    bool wrong_opcode_once;    // the next response carries another opcode
    uint16_t fail_opcode;      // answer requests of this opcode (when nonzero) ...
    uint16_t fail_status;      // ... with this status code
    bool hold_responses;       // keep answers until osim_conmon_release_held
    bool cut_short_once;       // the next response loses its last byte (size kept)
    bool wrong_seqnum_once;    // the next response carries another seqnum
};
void osim_conmon_set_faults(osim_conmon_t *server, const osim_conmon_faults_t *faults);
// Sends the answers kept by hold_responses, oldest or newest first; returns
// how many went out.
int osim_conmon_release_held(osim_conmon_t *server, bool newest_first);
// Whether a connected client is subscribed to (channel type, device name).
bool osim_conmon_is_subscribed(const osim_conmon_t *server, uint16_t channel_type, const char *device_name);
// Subscribes every connected client without telling it: the server then
// relays that device's messages to clients that cannot name it.
aud_error_t osim_conmon_subscribe_silently(osim_conmon_t *server, uint16_t channel_type, const char *device_name);

struct osim_conmon_stats_t {
    uint32_t datagrams;        // every datagram received
    uint32_t connects;
    uint16_t last_connect_version;
    uint16_t last_connect_size;
    uint32_t keepalives;
    uint32_t control_messages;
    uint32_t clear_remotes;
    uint32_t disconnects;
    uint16_t last_version;     // header version of the last request
    uint16_t last_opcode;
    uint16_t last_status;      // whole status field of the last request
    uint16_t last_seqnum;
    uint32_t clients;          // connected now
    char last_destination[33]; // device name of the last control message
};
void osim_conmon_get_stats(const osim_conmon_t *server, osim_conmon_stats_t *stats);
