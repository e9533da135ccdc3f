// The Domain Manager's control connection: TCP with TLS, the server
// authenticated by the trusted CA certificates and, optionally, by a pinned
// public key, carrying 12-byte-header frames (ddm_frame.h).
//
// Name resolution, connecting, the handshake and all socket I/O run on a
// worker thread of the client's own. Every event for the owner (state
// changes, received frames) goes into a locked queue and wakes the owner's
// event loop through a loopback datagram; tls_tcp_client_process, on the
// owner's thread, runs them in order. All functions here are for the owner's
// thread only; the callbacks run on it, inside tls_tcp_client_process (and
// the "disconnected" of an owner's close inside tls_tcp_client_close).
//
// Trusted CA certificates: the PEM text given to
// tls_tcp_client_set_ca_certificate (the built-in slot, empty in this
// program), the PEM file of tls_tcp_client_set_ca_file (a setting), and the
// PEM file named by the environment variable KOU_DDM_CA.
//
// Every wait is bounded: connecting to an address, the handshake, a frame
// whose first byte has come, a write and the closing exchange each have a
// time-out (tls_tcp_client_timeouts_t), and TCP keepalives notice a peer
// that vanished while the connection was idle.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netaudio/platform/aud_error.h"
#include "netaudio/platform/aud_runloop.h"
#include "netaudio/platform/aud_socket.h"

struct tls_tcp_client_t;

inline constexpr const char *TLS_TCP_CLIENT_CA_ENV = "KOU_DDM_CA";
inline constexpr int TLS_TCP_CLIENT_STOP_TIMEOUT_SECS = 5; // waiting for the worker at delete
// Received frames waiting for the owner beyond this stop the reading until
// the owner has taken them; frames waiting to be written beyond the other
// close the connection.
inline constexpr size_t TLS_TCP_CLIENT_RECEIVE_QUEUE_LIMIT = 4u << 20;
inline constexpr size_t TLS_TCP_CLIENT_SEND_QUEUE_LIMIT = 16u << 20;

enum tls_tcp_client_state_t : int {
    TLS_TCP_CLIENT_STATE_CREATED = 0,
    TLS_TCP_CLIENT_STATE_READY = 1, // TLS context configured; not connected
    TLS_TCP_CLIENT_STATE_CONNECTING = 2,
    TLS_TCP_CLIENT_STATE_CONNECTED = 3,
};

// Values the state callback gets.
enum tls_tcp_client_event_t : int {
    TLS_TCP_CLIENT_DISCONNECTED = 0,
    TLS_TCP_CLIENT_CONNECTING = 1,
    TLS_TCP_CLIENT_CONNECTED = 2,
};

// Events waiting for the next process (for tests and diagnostics).
size_t tls_tcp_client_pending_events(const tls_tcp_client_t *client);
// Why the last connection ended (the owner hears only "disconnected").
enum tls_tcp_client_failure_t : int {
    TLS_TCP_CLIENT_FAILURE_NONE = 0,        // still up, or closed by the owner
    TLS_TCP_CLIENT_FAILURE_RESOLVE = 1,
    TLS_TCP_CLIENT_FAILURE_CONNECT = 2,
    TLS_TCP_CLIENT_FAILURE_HANDSHAKE = 3,   // TLS itself failed
    TLS_TCP_CLIENT_FAILURE_CERTIFICATE = 4, // the chain does not verify against the trusted CAs
    TLS_TCP_CLIENT_FAILURE_PIN = 5,         // the server's key is not the pinned one
    TLS_TCP_CLIENT_FAILURE_BAD_SYNC = 6,
    TLS_TCP_CLIENT_FAILURE_FRAME_TOO_LONG = 7,
    TLS_TCP_CLIENT_FAILURE_PEER_CLOSED = 8,
    TLS_TCP_CLIENT_FAILURE_READ = 9,
    TLS_TCP_CLIENT_FAILURE_WRITE = 10,
    TLS_TCP_CLIENT_FAILURE_TIMEOUT = 11,
    TLS_TCP_CLIENT_FAILURE_SEND_QUEUE_FULL = 12,
};

// Time-outs in milliseconds; the defaults are those of
// tls_tcp_client_default_timeouts.
struct tls_tcp_client_timeouts_t {
    uint32_t connect_ms;   // 10 s, per address tried
    uint32_t handshake_ms; // 10 s
    uint32_t frame_ms;     // 30 s, from the first byte of a frame to its last
    uint32_t write_ms;     // 30 s, one frame written
    uint32_t shutdown_ms;  // 2 s, the closing exchange
};
tls_tcp_client_timeouts_t tls_tcp_client_default_timeouts();

using tls_tcp_client_state_fn = void (*)(tls_tcp_client_t *client, int event, void *owner);
// The payload is valid only during the call.
using tls_tcp_client_message_fn = void (*)(tls_tcp_client_t *client, uint32_t type, const uint8_t *payload,
                                           size_t length, void *owner);

// Starts the worker thread and the wake-up sockets; FAULT when either fails.
aud_error_t tls_tcp_client_new(tls_tcp_client_t **out);
// Ends the connection, stops the worker (waiting at most
// TLS_TCP_CLIENT_STOP_TIMEOUT_SECS, after which it is left to finish on its
// own) and frees the client; null is ignored; allowed inside a callback.
void tls_tcp_client_delete(tls_tcp_client_t *client);

// Creates the TLS context (peer verification required) trusting the
// certificates of pem (may be empty) and the CA files; state READY. A pem
// that cannot be read gives FAULT and prints why; a CA file that cannot be
// read is printed and left out. Not while connecting or connected
// (INVALIDSTATE).
aud_error_t tls_tcp_client_set_ca_certificate(tls_tcp_client_t *client, const char *pem);
// The CA file of the settings (null or empty: none); takes effect at the
// next tls_tcp_client_set_ca_certificate, or at once when a context exists
// and no connection is being made.
aud_error_t tls_tcp_client_set_ca_file(tls_tcp_client_t *client, const char *path);
// The "sha256//<base64>" identity the server's own certificate must have;
// null or empty removes the check. Used from the next connect on. Any other
// text never matches, so the connection is refused rather than left
// unpinned.
aud_error_t tls_tcp_client_set_pinned_public_key(tls_tcp_client_t *client, const char *pin);

// Without a CA for the server: true makes the pinned key the only check
// (the chain need not verify; an empty pin refuses every server). From the
// next connect on.
aud_error_t tls_tcp_client_set_key_only(tls_tcp_client_t *client, bool key_only);

// From the next connect on; zero values are refused (INVALIDPARAMETER).
aud_error_t tls_tcp_client_set_timeouts(tls_tcp_client_t *client, const tls_tcp_client_timeouts_t *timeouts);

// Only in state READY (INVALIDSTATE otherwise): state CONNECTING, and the
// owner hears "connecting" on the next process.
aud_error_t tls_tcp_client_connect(tls_tcp_client_t *client, const char *host, uint16_t port);
// Queues one frame (sync word of the client). NOTCONN, doing nothing, unless
// connected; MSGSIZE above DDM_FRAME_MAX_LENGTH.
aud_error_t tls_tcp_client_send(tls_tcp_client_t *client, uint32_t type, const void *payload, size_t length);
// Ends the connection (a TLS close when possible); state READY. When a
// connection was being made or was up, the state callback hears
// "disconnected" before this returns; later events of that connection are
// dropped.
aud_error_t tls_tcp_client_close(tls_tcp_client_t *client);

aud_error_t tls_tcp_client_set_state_callback(tls_tcp_client_t *client, tls_tcp_client_state_fn fn);
aud_error_t tls_tcp_client_set_message_callback(tls_tcp_client_t *client, tls_tcp_client_message_fn fn);
aud_error_t tls_tcp_client_set_owner(tls_tcp_client_t *client, void *owner);

// The socket that becomes readable when events wait; process when it does.
aud_socket_t tls_tcp_client_get_wakeup_socket(const tls_tcp_client_t *client);
// Watches the wake-up socket in loop and processes on each wake-up (one loop
// at a time; ALREADY when watched). unwatch is a no-op when not watched.
aud_error_t tls_tcp_client_watch(tls_tcp_client_t *client, aud_runloop_t *loop);
aud_error_t tls_tcp_client_unwatch(tls_tcp_client_t *client);
// Reads away the wake-up datagrams and runs every queued event in order.
aud_error_t tls_tcp_client_process(tls_tcp_client_t *client);

int tls_tcp_client_get_state(const tls_tcp_client_t *client);
// Why the last connection ended, and the text printed for it ("" when none).
int tls_tcp_client_get_last_failure(const tls_tcp_client_t *client);
const char *tls_tcp_client_get_last_failure_text(const tls_tcp_client_t *client);

// The "sha256//<base64>" identity of a PEM certificate (tests, diagnostics);
// out holds at least 53 bytes.
aud_error_t tls_tcp_client_pin_of_pem(const char *pem, char *out, size_t size);
