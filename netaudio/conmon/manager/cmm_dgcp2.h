// dgcp2: the request/response link to a local service over one connected UDP
// socket, with connections, seqnum matching and keepalives in both
// directions. The ConMon Manager client runs on it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netaudio/platform/aud_log.h"
#include "netaudio/platform/aud_runloop.h"
#include "netaudio/platform/aud_socket.h"
#include "netaudio/platform/aud_time.h"

inline constexpr uint16_t DGCP2_VERSION = 0x1001;
inline constexpr size_t DGCP2_HEADER_SIZE = 20;
inline constexpr size_t DGCP2_MESSAGE_MAX = 1452;
inline constexpr size_t DGCP2_RECV_BUFFER = 1472;

enum dgcp2_opcode_t : uint16_t {
    DGCP2_OP_KEEPALIVE = 0x0000,
    DGCP2_OP_CONNECT = 0x0001,
    DGCP2_OP_DISCONNECT = 0x0002,
    DGCP2_OP_OPTIONS_EVENT = 0x0100,
    DGCP2_OP_STATE_EVENT = 0x0101,
    DGCP2_OP_SET_CONFIG = 0x0110,
};

enum dgcp2_status_t : uint16_t {
    DGCP2_STATUS_REQUEST = 0x000,
    DGCP2_STATUS_RESPONSE = 0x001,
    DGCP2_STATUS_EVENT = 0x002,
    DGCP2_STATUS_NOT_CONNECTED = 0x081,
    DGCP2_STATUS_TOO_MANY_CLIENTS = 0x082,
};

enum dgcp2_link_state_t : int {
    DGCP2_DISCONNECTED = 0,
    DGCP2_CONNECTING = 1,
    DGCP2_CONNECTED = 2,
    DGCP2_DISCONNECTING = 3,
};

// "Request", "Response", ..., "?" for a status without a name.
const char *dgcp2_status_name(uint16_t status);
// The platform error a response with this status completes its request with.
aud_error_t dgcp2_status_error(uint16_t status);

struct dgcp2_header_t {
    uint16_t version;
    uint16_t length;
    uint16_t seqnum;
    uint16_t opcode;
    uint16_t status;
    uint16_t client_process;
    uint8_t client_device[8];
};

// A received message: its header and body, valid during the event only.
struct dgcp2_message_t {
    dgcp2_header_t header;
    const uint8_t *body;
    size_t body_size;
};

// Parses a datagram's header. INVALIDDATA with *why set to the log text's
// kind when it is shorter than the header (1) or its length field lies (2).
aud_error_t dgcp2_parse(const uint8_t *data, size_t size, dgcp2_message_t *out, int *why);

struct dgcp2_client_t;

enum dgcp2_event_kind_t : int {
    // The link state changed (see dgcp2_client_state); error says why when it
    // dropped to disconnected.
    DGCP2_EVENT_STATE = 0,
    // A response matched a request sent with expect_reply; message may be
    // null when the request was released without one.
    DGCP2_EVENT_RESPONSE = 1,
    // An event message from the service (only while connected).
    DGCP2_EVENT_MESSAGE = 2,
};

struct dgcp2_event_t {
    dgcp2_event_kind_t kind;
    aud_error_t error;
    uint16_t seqnum;   // the request's, for responses
    uint16_t opcode;   // the request's, for responses
    const dgcp2_message_t *message;
};

using dgcp2_event_fn = void (*)(dgcp2_client_t *link, const dgcp2_event_t *event, void *user);

struct dgcp2_config_t {
    aud_runloop_t *loop;  // timers run here
    aud_log_t *log;       // may be null
    aud_socket_t socket;  // connected, non-blocking; not owned
    uint8_t client_device[8];
    uint16_t client_process;
    bool connection_mode;
    dgcp2_event_fn on_event;
    void *user;
};

aud_error_t dgcp2_client_initialise(const dgcp2_config_t *config, dgcp2_client_t **out);
void dgcp2_client_release(dgcp2_client_t *link);

// Send interval and the silence after which the service counts as gone.
aud_error_t dgcp2_client_set_keepalives(dgcp2_client_t *link, const aud_utime_t *send_interval,
                                        const aud_utime_t *silence_limit);

// Sends a request. With expect_reply the response (or the release without
// one) comes back as DGCP2_EVENT_RESPONSE carrying *seqnum.
aud_error_t dgcp2_client_send_message(dgcp2_client_t *link, uint16_t opcode, const uint8_t *body,
                                      size_t body_size, bool expect_reply, uint16_t *seqnum);

// Reads every datagram waiting on the socket; call when it is readable.
aud_error_t dgcp2_client_process(dgcp2_client_t *link);

dgcp2_link_state_t dgcp2_client_state(const dgcp2_client_t *link);
// The client id in text form: device id, a slash and the process id.
void dgcp2_client_id_text(const dgcp2_client_t *link, char out[32]);
