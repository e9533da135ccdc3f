// The local ConMon server protocol: a 10-byte header in host order (the PC is
// little-endian) followed by the body of one request, response or event. Each
// message family builds, validates and decodes its messages in a file of its
// own (conmon_local_*.cpp); everything reads through the platform reader.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netaudio/conmon/conmon_message.h"
#include "netaudio/conmon/conmon_types.h"
#include "netaudio/platform/aud_error.h"

inline constexpr size_t CL_HEADER_SIZE = 10;
inline constexpr size_t CL_MAX_MESSAGE_SIZE = 6940;
inline constexpr size_t CL_NAME_FIELD_SIZE = 32;
inline constexpr size_t CL_DNS_NAME_FIELD_SIZE = 256;

inline constexpr uint16_t CL_VERSION_DEFAULT = 0x1503;
inline constexpr uint16_t CL_VERSION_1100 = 0x1100; // subscription records, Register/Subscribe ports
inline constexpr uint16_t CL_VERSION_1200 = 0x1200; // Connect response and Networks Changed layouts
inline constexpr uint16_t CL_VERSION_1300 = 0x1300; // subscription values G and H
inline constexpr uint16_t CL_VERSION_1400 = 0x1400; // Connect keepalive field, response extra words

// Header field offsets.
inline constexpr size_t CL_OFF_VERSION = 0;
inline constexpr size_t CL_OFF_SIZE = 2;
inline constexpr size_t CL_OFF_SEQNUM = 4;
inline constexpr size_t CL_OFF_OPCODE = 6;
inline constexpr size_t CL_OFF_STATUS = 8;

inline constexpr uint16_t CL_STATUS_CODE_MASK = 0x0FFF;
inline constexpr uint16_t CL_STATUS_FLAGS_NO_HANDLER = 0xF000;

enum cl_opcode_t : uint16_t {
    CL_OP_NULL = 0x0000,
    CL_OP_CONNECT = 0x0100,
    CL_OP_DISCONNECT = 0x0101,
    CL_OP_SET_DEVICE_NAME = 0x0200,
    CL_OP_SET_REMOTE_CONTROL_ALLOWED = 0x0210,
    CL_OP_REGISTER = 0x0300,
    CL_OP_DEREGISTER = 0x0301,
    CL_OP_SUBSCRIBE = 0x0310,
    CL_OP_UNSUBSCRIBE = 0x0311,
    CL_OP_ENABLE_TX_METERING = 0x0320,
    CL_OP_DISABLE_TX_METERING = 0x0321,
    CL_OP_CLEAR_REMOTE = 0x0330,
    CL_OP_SEND_MESSAGE = 0x0400,
    CL_OP_SEND_CHANNEL_MESSAGE = 0x0401,
    CL_OP_NETWORKS_CHANGED = 0x0500,
    CL_OP_DEVICE_NAME_CHANGED = 0x0501,
    CL_OP_DNS_DOMAIN_NAME_CHANGED = 0x0502,
    CL_OP_CHANNEL_MESSAGE = 0x0510,
    CL_OP_NAMED_CHANNEL_MESSAGE = 0x0511,
    CL_OP_LEGACY_METERING_ADDRESSES = 0x0520,
    CL_OP_SUBSCRIPTIONS_CHANGED = 0x0521,
};

// Class and status codes (bits 0..11 of the status field).
enum cl_status_t : uint16_t {
    CL_STATUS_REQUEST = 0,
    CL_STATUS_RESPONSE = 1,
    CL_STATUS_EVENT = 2,
    CL_STATUS_INVALID_VERSION = 3,
    CL_STATUS_INVALID_SIZE = 4,
    CL_STATUS_INVALID_OPCODE = 5,
    CL_STATUS_INVALID_STATUS = 6,
    CL_STATUS_INVALID_DATA = 7,
    CL_STATUS_INTERNAL_ERROR = 8,
    CL_STATUS_NOT_SUPPORTED = 9,
    CL_STATUS_TIMEOUT = 10,
    CL_STATUS_INVALID_STATE = 11,
    CL_STATUS_NO_BUFFERS = 12,
    CL_STATUS_NOT_FOUND = 13,
};

struct cl_header_t {
    uint16_t version;
    uint16_t size;
    uint16_t seqnum;
    uint16_t opcode;
    uint16_t status; // whole field, flags included
};

// Names as printed in logs; nullptr where the protocol gives none.
const char *cl_status_name(unsigned code);
const char *cl_opcode_name(uint16_t opcode);
// The platform error a response status stands for.
aud_error_t cl_status_to_error(unsigned code);

// --- header (conmon_local_header.cpp) -------------------------------------

// Reads the header of any datagram of at least 10 bytes.
aud_error_t cl_header_read(const uint8_t *msg, size_t len, cl_header_t *out);
// Writes a header at the start of buf (cap bytes, at least 10).
aud_error_t cl_header_write(uint8_t *buf, size_t cap, const cl_header_t *hdr);
// Rewrites the seqnum / status of a built message.
void cl_header_set_seqnum(uint8_t *buf, uint16_t seqnum);
void cl_header_set_status(uint8_t *buf, uint16_t status);

// Checks a received datagram in the fixed rule order; returns a status code:
// 0 (valid) or the code naming the failure ("Invalid size", ...).
unsigned cl_validate(const uint8_t *msg, size_t len);

// --- builders ---------------------------------------------------------------
// Each writes header and body into buf (cap bytes) and sets *size. seqnum 0
// means "assign at send". INVALIDPARAMETER when buf is too small.

aud_error_t cl_build_null(uint8_t *buf, size_t cap, uint16_t version, uint16_t seqnum, size_t *size);
aud_error_t cl_build_disconnect(uint8_t *buf, size_t cap, uint16_t version, uint16_t seqnum, size_t *size);
aud_error_t cl_build_clear_remote(uint8_t *buf, size_t cap, uint16_t version, uint16_t seqnum, size_t *size);
// Below 0x1400 the name alone (at most 31 characters, NUL-terminated); from
// 0x1400 a 32-byte field and the keepalive seconds.
aud_error_t cl_build_connect(uint8_t *buf, size_t cap, uint16_t version, uint16_t seqnum,
                             const char *client_name, uint16_t keepalive_secs, size_t *size);
// Register (opcode CL_OP_REGISTER) or Deregister (CL_OP_DEREGISTER).
aud_error_t cl_build_register(uint8_t *buf, size_t cap, uint16_t version, uint16_t seqnum,
                              uint16_t opcode, uint16_t channel_type, uint16_t origin,
                              uint16_t port, size_t *size);
// Subscribe (CL_OP_SUBSCRIBE) or Unsubscribe (CL_OP_UNSUBSCRIBE); the name
// is cut to 31 characters.
aud_error_t cl_build_subscribe(uint8_t *buf, size_t cap, uint16_t version, uint16_t seqnum,
                               uint16_t opcode, uint16_t channel_type, uint16_t port,
                               const char *device_name, size_t *size);

// Delivery timeout of a control message.
struct cl_timeout_t {
    uint32_t secs;
    uint32_t usecs;
};
// Send Message: channel type 0 carries the timeout and the destination name
// (empty when null); other types only the ConMon message. INVALIDPARAMETER
// for a ConMon body longer than 1448 bytes.
aud_error_t cl_build_send_message(uint8_t *buf, size_t cap, uint16_t version, uint16_t seqnum,
                                  uint16_t channel_type, const cl_timeout_t *timeout,
                                  const char *device_name, uint16_t msg_type,
                                  const conmon_vendor_id_t *vendor_id, const uint8_t *body,
                                  uint16_t body_len, size_t *size);

// --- decoders ----------------------------------------------------------------
// Each checks its own bounds again (they are fuzzed on their own) and gives
// INVALIDDATA for anything it cannot read in full.

struct cl_connect_response_t {
    uint16_t capabilities;
    uint32_t kept_a; // offset 316, from 0x1400
    uint32_t kept_b; // offset 320, from 0x1400
    char device_name[CONMON_NAME_SIZE];
    char dns_domain_name[CONMON_DNS_NAME_SIZE];
    conmon_instance_id_t instance;
    conmon_networks_t networks;
};
aud_error_t cl_decode_connect_response(const uint8_t *msg, size_t len, cl_connect_response_t *out);
aud_error_t cl_decode_networks_changed(const uint8_t *msg, size_t len, conmon_networks_t *out);
// Device Name Changed and the Set Device Name response: the name at 10.
aud_error_t cl_decode_device_name(const uint8_t *msg, size_t len, char out[CONMON_NAME_SIZE]);
aud_error_t cl_decode_dns_domain_name(const uint8_t *msg, size_t len, char out[CONMON_DNS_NAME_SIZE]);

struct cl_channel_message_t {
    uint16_t channel_type;
    uint16_t origin;
    uint8_t routing_flags;  // Channel Message only
    char sender_name[CONMON_NAME_SIZE]; // Named Channel Message only; empty = unknown
    conmon_message_head_t head;
    const uint8_t *body;    // points into msg
    uint16_t body_len;
};
aud_error_t cl_decode_channel_message(const uint8_t *msg, size_t len, cl_channel_message_t *out);
aud_error_t cl_decode_named_channel_message(const uint8_t *msg, size_t len, cl_channel_message_t *out);

// Subscription lists (Subscribe response, Subscriptions Changed).
aud_error_t cl_decode_subscription_list(const uint8_t *msg, size_t len, uint16_t *count,
                                        bool *full_list);
// INVALIDPARAMETER for an index not below the count.
aud_error_t cl_decode_subscription_record(const uint8_t *msg, size_t len, uint16_t index,
                                          conmon_subscription_entry_t *out);
