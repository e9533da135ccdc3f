/*
 * Builds and reads ConMon messages, which are a 24-byte big-endian head followed by a body. Every
 * field goes through the offset readers and writers of conmon_wire. To send, conmon_message_build
 * writes the type, total length, vendor id and body, and conmon_message_set_source later fills in
 * the sequence number and source instance at offsets 4..15. On receipt, conmon_message_check
 * validates a datagram and copies its head, and the head getters then read from that copy. The
 * status-body accessors read fields of a body the caller has already located.
 */
#include "netaudio/conmon/conmon_message.h"

#include <cstdio>
#include <cstring>

#include "netaudio/conmon/conmon_wire.h"

using namespace conmon_wire;

const conmon_vendor_id_t CONMON_VENDOR_ID_NETAUDIO = {{'N', 'e', 't', 'A', 'u', 'd', 'i', 'o'}};
const conmon_vendor_id_t CONMON_VENDOR_ID_KORVEL = {{'K', 'o', 'r', 'v', 'e', 'l', 0, 0}};

bool conmon_vendor_id_equal(const conmon_vendor_id_t *a, const conmon_vendor_id_t *b)
{
    // A null on either side compares unequal, so two null pointers are also not equal.
    return a && b && std::memcmp(a->bytes, b->bytes, CONMON_VENDOR_ID_SIZE) == 0;
}

bool conmon_instance_id_equal(const conmon_instance_id_t *a, const conmon_instance_id_t *b)
{
    // Two instances match only when the process id and all 8 device-id bytes match.
    return a && b && a->process_id == b->process_id &&
           std::memcmp(a->device_id, b->device_id, CONMON_DEVICE_ID_SIZE) == 0;
}

char *conmon_device_id_to_text(const uint8_t id[CONMON_DEVICE_ID_SIZE], char buf[CONMON_DEVICE_ID_TEXT_SIZE])
{
    // Each byte becomes two lowercase hex digits, so 16 characters plus the NUL fill the 17-byte
    // buffer exactly.
    std::snprintf(buf, CONMON_DEVICE_ID_TEXT_SIZE, "%02x%02x%02x%02x%02x%02x%02x%02x", id[0], id[1],
                  id[2], id[3], id[4], id[5], id[6], id[7]);
    return buf;
}

char *conmon_instance_id_to_text(const conmon_instance_id_t *id, char buf[CONMON_INSTANCE_ID_TEXT_SIZE])
{
    const uint8_t *d = id->device_id;
    // Example: device bytes 00..77 with process 0xabc give 16 hex digits, a slash and 4 digits,
    // which is 21 characters plus the NUL for the 22-byte buffer.
    std::snprintf(buf, CONMON_INSTANCE_ID_TEXT_SIZE, "%02x%02x%02x%02x%02x%02x%02x%02x/%04x", d[0], d[1],
                  d[2], d[3], d[4], d[5], d[6], d[7], id->process_id);
    return buf;
}

aud_error_t conmon_message_build(uint8_t *buf, size_t cap, uint16_t msg_type,
                                 const conmon_vendor_id_t *vendor_id, const uint8_t *body,
                                 uint16_t body_len, size_t *written)
{
    // The body pointer may be null only when body_len is 0.
    if (!buf || !vendor_id || (body_len && !body))
        return AUD_ERR_INVALIDPARAMETER;
    // Capping the body at 1448 keeps the total at 1472 or less, so the cast to uint16_t for
    // total_length cannot wrap.
    if (body_len > CONMON_MAX_BODY_ADHOC)
        return AUD_ERR_INVALIDPARAMETER;
    const size_t total = CONMON_MESSAGE_HEAD_SIZE + body_len;
    // Every check runs before any write, so a rejected call leaves buf untouched. Example: a
    // 100-byte body needs cap of at least 124.
    if (cap < total)
        return AUD_ERR_INVALIDPARAMETER;
    put_be16(buf, cap, CONMON_HEAD_MSG_TYPE, msg_type);
    put_be16(buf, cap, CONMON_HEAD_TOTAL_LENGTH, static_cast<uint16_t>(total));
    put_bytes(buf, cap, CONMON_HEAD_VENDOR_ID, vendor_id->bytes, CONMON_VENDOR_ID_SIZE);
    if (body_len)
        put_bytes(buf, cap, CONMON_MESSAGE_HEAD_SIZE, body, body_len);
    if (written)
        *written = total;
    return AUD_SUCCESS;
}

aud_error_t conmon_message_set_source(uint8_t *buf, size_t len, uint16_t seqnum,
                                      const conmon_instance_id_t *source)
{
    // Only the head has to be present, because this writes nothing past offset 15.
    if (!buf || !source || len < CONMON_MESSAGE_HEAD_SIZE)
        return AUD_ERR_INVALIDPARAMETER;
    put_be16(buf, len, CONMON_HEAD_SEQNUM, seqnum);
    put_be16(buf, len, CONMON_HEAD_SOURCE_PROCESS, source->process_id);
    put_bytes(buf, len, CONMON_HEAD_SOURCE_DEVICE, source->device_id, CONMON_DEVICE_ID_SIZE);
    return AUD_SUCCESS;
}

aud_error_t conmon_message_check(const uint8_t *msg, size_t len, conmon_message_head_t *head_out)
{
    uint16_t total = 0;
    if (!msg || len < CONMON_MESSAGE_HEAD_SIZE)
        return AUD_ERR_INVALIDDATA;
    // total_length must equal the datagram length exactly, so truncated and padded datagrams both
    // fail. Example: a 30-byte datagram whose head says 32 is rejected.
    if (!be16_at(msg, len, CONMON_HEAD_TOTAL_LENGTH, &total) || total != len)
        return AUD_ERR_INVALIDDATA;
    if (head_out && !bytes_at(msg, len, 0, head_out->bytes, CONMON_MESSAGE_HEAD_SIZE))
        return AUD_ERR_INVALIDDATA;
    return AUD_SUCCESS;
}

// Reads a big-endian u16 from the 24-byte head copy. A null head yields 0, so the getters below
// return 0 instead of reporting an error.
static uint16_t head_be16(const conmon_message_head_t *head, size_t off)
{
    uint16_t v = 0;
    if (head)
        (void)be16_at(head->bytes, CONMON_MESSAGE_HEAD_SIZE, off, &v);
    return v;
}

uint16_t conmon_message_head_get_type(const conmon_message_head_t *head)
{
    return head_be16(head, CONMON_HEAD_MSG_TYPE);
}

uint16_t conmon_message_head_get_total_length(const conmon_message_head_t *head)
{
    return head_be16(head, CONMON_HEAD_TOTAL_LENGTH);
}

uint16_t conmon_message_head_get_body_size(const conmon_message_head_t *head)
{
    // Example: a total of 30 gives 6; a total of 10 gives 0 rather than wrapping to 65522.
    const uint16_t total = conmon_message_head_get_total_length(head);
    // A lying total_length must not turn into a huge unsigned body size.
    return total < CONMON_MESSAGE_HEAD_SIZE ? 0 : static_cast<uint16_t>(total - CONMON_MESSAGE_HEAD_SIZE);
}

uint16_t conmon_message_head_get_seqnum(const conmon_message_head_t *head)
{
    return head_be16(head, CONMON_HEAD_SEQNUM);
}

void conmon_message_head_get_instance_id(const conmon_message_head_t *head, conmon_instance_id_t *out)
{
    if (!out)
        return;
    // out is cleared first, so a null head leaves an all-zero instance id.
    std::memset(out, 0, sizeof *out);
    if (!head)
        return;
    out->process_id = head_be16(head, CONMON_HEAD_SOURCE_PROCESS);
    (void)bytes_at(head->bytes, CONMON_MESSAGE_HEAD_SIZE, CONMON_HEAD_SOURCE_DEVICE, out->device_id,
                   CONMON_DEVICE_ID_SIZE);
}

const conmon_vendor_id_t *conmon_message_head_get_vendor_id(const conmon_message_head_t *head)
{
    if (!head)
        return nullptr;
    // Returns a pointer into the head itself, with no copy, so it is valid only as long as head
    // is.
    return reinterpret_cast<const conmon_vendor_id_t *>(head->bytes + CONMON_HEAD_VENDOR_ID);
}

// Status bodies: version at 0, type at 2, record count at 8, records at 12.
static constexpr size_t STATUS_VERSION = 0;
static constexpr size_t STATUS_TYPE = 2;
static constexpr size_t STATUS_RECORD_COUNT = 8;
static constexpr size_t STATUS_RECORDS = 12;
// Offset of the flag word inside one 28-byte record.
static constexpr size_t STATUS_RECORD_FLAGS = 4;
// Bytes between the end of the last record and the trailing u16.
static constexpr size_t STATUS_TRAILING_GAP = 4;

aud_error_t conmon_status_body_get_version(const uint8_t *body, size_t len, uint16_t *out)
{
    if (!out)
        return AUD_ERR_INVALIDPARAMETER;
    // A null or short body makes be16_at fail, which is reported as INVALIDDATA.
    return be16_at(body, len, STATUS_VERSION, out) ? AUD_SUCCESS : AUD_ERR_INVALIDDATA;
}

aud_error_t conmon_status_body_get_type(const uint8_t *body, size_t len, uint16_t *out)
{
    if (!out)
        return AUD_ERR_INVALIDPARAMETER;
    return be16_at(body, len, STATUS_TYPE, out) ? AUD_SUCCESS : AUD_ERR_INVALIDDATA;
}

aud_error_t conmon_status_body_get_record_count(const uint8_t *body, size_t len, uint16_t *out)
{
    if (!out)
        return AUD_ERR_INVALIDPARAMETER;
    return be16_at(body, len, STATUS_RECORD_COUNT, out) ? AUD_SUCCESS : AUD_ERR_INVALIDDATA;
}

aud_error_t conmon_status_body_get_record(const uint8_t *body, size_t len, uint16_t index,
                                          conmon_status_record_t *out)
{
    uint16_t count = 0;
    if (!out)
        return AUD_ERR_INVALIDPARAMETER;
    if (!be16_at(body, len, STATUS_RECORD_COUNT, &count))
        return AUD_ERR_INVALIDDATA;
    if (index >= count)
        return AUD_ERR_NOTFOUND;
    // Example: index 2 starts at 12 + 2 * 28 = 68, so the record spans bytes 68..95.
    const size_t off = STATUS_RECORDS + size_t{index} * CONMON_STATUS_RECORD_SIZE;
    // The whole record must be there, not only its flag word: callers may look
    // at all 28 bytes.
    uint8_t probe = 0;
    // Probing the record's last byte (95 in the example) proves that all 28 bytes lie inside the
    // body. The flag word is then read from offset 72.
    if (!u8_at(body, len, off + CONMON_STATUS_RECORD_SIZE - 1, &probe) ||
        !be16_at(body, len, off + STATUS_RECORD_FLAGS, &out->flags))
        return AUD_ERR_INVALIDDATA;
    // The record points into the caller's body and is valid only while that buffer is.
    out->bytes = body + off;
    return AUD_SUCCESS;
}

aud_error_t conmon_status_body_get_trailing_value(const uint8_t *body, size_t len, uint16_t *out)
{
    uint16_t version = 0, count = 0;
    if (!out)
        return AUD_ERR_INVALIDPARAMETER;
    *out = 0;
    if (!be16_at(body, len, STATUS_VERSION, &version))
        return AUD_ERR_INVALIDDATA;
    // *out was already set to 0, so bodies before this version report 0 with success.
    if (version < CONMON_STATUS_VERSION_TRAILING)
        return AUD_SUCCESS;
    if (!be16_at(body, len, STATUS_RECORD_COUNT, &count))
        return AUD_ERR_INVALIDDATA;
    // Example: with 2 records the value sits at 12 + 56 + 4 = 72, and the body must reach byte 73.
    const size_t off = STATUS_RECORDS + size_t{count} * CONMON_STATUS_RECORD_SIZE + STATUS_TRAILING_GAP;
    return be16_at(body, len, off, out) ? AUD_SUCCESS : AUD_ERR_INVALIDDATA;
}
