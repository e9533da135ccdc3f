// ConMon messages: the 24-byte big-endian head, the vendor identifiers, the
// size limits, the builder and the accessors of the head and of the standard
// status bodies that the engine reads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netaudio/platform/aud_error.h"

inline constexpr size_t CONMON_MESSAGE_HEAD_SIZE = 24;
// Largest body outside and inside a managed domain.
inline constexpr size_t CONMON_MAX_BODY_ADHOC = 0x5A8;   // 1448
inline constexpr size_t CONMON_MAX_BODY_MANAGED = 0x528; // 1320
inline constexpr size_t CONMON_MAX_MESSAGE_SIZE = CONMON_MESSAGE_HEAD_SIZE + CONMON_MAX_BODY_ADHOC;
inline constexpr size_t CONMON_VENDOR_ID_SIZE = 8;
inline constexpr size_t CONMON_DEVICE_ID_SIZE = 8;

// Head field offsets.
inline constexpr size_t CONMON_HEAD_MSG_TYPE = 0;
inline constexpr size_t CONMON_HEAD_TOTAL_LENGTH = 2;
inline constexpr size_t CONMON_HEAD_SEQNUM = 4;
inline constexpr size_t CONMON_HEAD_SOURCE_PROCESS = 6;
inline constexpr size_t CONMON_HEAD_SOURCE_DEVICE = 8;
inline constexpr size_t CONMON_HEAD_VENDOR_ID = 16;

struct conmon_vendor_id_t {
    uint8_t bytes[CONMON_VENDOR_ID_SIZE];
};

// "NetAudio": the network's own standard messages (8 characters, no NUL).
extern const conmon_vendor_id_t CONMON_VENDOR_ID_NETAUDIO;
// "Korvel" and two NULs: the maker's own vendor messages.
extern const conmon_vendor_id_t CONMON_VENDOR_ID_KORVEL;
// Message type of the engine's vendor messages.
inline constexpr uint16_t CONMON_MESSAGE_TYPE_VENDOR = 0xFFFF;

bool conmon_vendor_id_equal(const conmon_vendor_id_t *a, const conmon_vendor_id_t *b);

// One ConMon instance: a device id and a process id on it.
struct conmon_instance_id_t {
    uint8_t device_id[CONMON_DEVICE_ID_SIZE];
    uint16_t process_id;
};
bool conmon_instance_id_equal(const conmon_instance_id_t *a, const conmon_instance_id_t *b);

inline constexpr size_t CONMON_DEVICE_ID_TEXT_SIZE = 17;
inline constexpr size_t CONMON_INSTANCE_ID_TEXT_SIZE = 22;
// "0011223344556677"; returns buf.
char *conmon_device_id_to_text(const uint8_t device_id[CONMON_DEVICE_ID_SIZE],
                               char buf[CONMON_DEVICE_ID_TEXT_SIZE]);
// "0011223344556677/0abc"; returns buf.
char *conmon_instance_id_to_text(const conmon_instance_id_t *id, char buf[CONMON_INSTANCE_ID_TEXT_SIZE]);

// A received message head: always the 24 bytes as they came off the wire.
struct conmon_message_head_t {
    uint8_t bytes[CONMON_MESSAGE_HEAD_SIZE];
};

// Writes a head and the body into buf (capacity cap): msg_type and
// total_length in network order, the vendor id at 16, the body at 24. Offsets
// 4..15 are left as they are: the local server stamps them, the domain path
// fills them itself. INVALIDPARAMETER for a body longer than 1448 bytes or a
// buffer too small; nothing is written then.
aud_error_t conmon_message_build(uint8_t *buf, size_t cap, uint16_t msg_type,
                                 const conmon_vendor_id_t *vendor_id, const uint8_t *body,
                                 uint16_t body_len, size_t *written);
// Fills seqnum and the source instance of a built message (domain path).
aud_error_t conmon_message_set_source(uint8_t *buf, size_t len, uint16_t seqnum,
                                      const conmon_instance_id_t *source);

// Checks a received datagram: at least a head and total_length equal to len.
// On success *head_out (optional) gets a copy of the head.
aud_error_t conmon_message_check(const uint8_t *msg, size_t len, conmon_message_head_t *head_out);

// Head accessors (network order converted). The body length is
// total_length - 24, 0 when total_length is below the head size.
uint16_t conmon_message_head_get_type(const conmon_message_head_t *head);
uint16_t conmon_message_head_get_total_length(const conmon_message_head_t *head);
uint16_t conmon_message_head_get_body_size(const conmon_message_head_t *head);
uint16_t conmon_message_head_get_seqnum(const conmon_message_head_t *head);
void conmon_message_head_get_instance_id(const conmon_message_head_t *head, conmon_instance_id_t *out);
const conmon_vendor_id_t *conmon_message_head_get_vendor_id(const conmon_message_head_t *head);

// Standard status bodies (the "status" channel). Each accessor reads body
// through the bounds-checked reader and gives INVALIDDATA when the body is too
// short for the field.
inline constexpr uint16_t CONMON_STATUS_TYPE_RECORDS = 0x0011;
inline constexpr size_t CONMON_STATUS_RECORD_SIZE = 28;
inline constexpr uint16_t CONMON_STATUS_VERSION_TRAILING = 0x0602;

aud_error_t conmon_status_body_get_version(const uint8_t *body, size_t len, uint16_t *out);
aud_error_t conmon_status_body_get_type(const uint8_t *body, size_t len, uint16_t *out);
aud_error_t conmon_status_body_get_record_count(const uint8_t *body, size_t len, uint16_t *out);
// The flag word (u16 at record offset 4) and the record's 28 bytes.
struct conmon_status_record_t {
    uint16_t flags;
    const uint8_t *bytes;
};
// NOTFOUND for an index not below record_count; INVALIDDATA when the record
// lies past the end of the body.
aud_error_t conmon_status_body_get_record(const uint8_t *body, size_t len, uint16_t index,
                                          conmon_status_record_t *out);
// The u16 after the records, from status version 0x0602; 0 before it.
aud_error_t conmon_status_body_get_trailing_value(const uint8_t *body, size_t len, uint16_t *out);
