/*
 * Lays out and reads the ConMon operation chunks carried in the Domain Manager tunnel. Each
 * builder packs a fixed-size big-endian body into a stack array with an aud_writer_t. It then
 * passes body and parameters to aud_tunnel_chunk_write, which frames them into the caller's
 * buffer. Parsing takes two steps: conmon_tunnel_parse splits a received chunk into body and
 * parameters, and a per-opcode parser then reads fields from that split chunk with aud_reader_t.
 * The reader's failure state is checked once, after all reads.
 */
#include "netaudio/conmon/conmon_tunnel.h"

#include <cstring>

#include "netaudio/platform/aud_bytes.h"

namespace {

// Width of a name field in the parameters. CONMON_NAME_SIZE (33) holds 32 characters plus a NUL.
constexpr size_t NAME_FIELD = 32;
constexpr size_t UUID_SIZE = 16;

// The builders report a chunk that is too large or does not fit the
// caller's buffer as a misuse of the API.
aud_error_t builder_result(aud_error_t rc)
{
    // Other error codes pass through unchanged.
    return rc == AUD_ERR_MSGSIZE ? AUD_ERR_INVALIDPARAMETER : rc;
}

aud_error_t write_chunk(uint8_t *buf, size_t cap, uint16_t opcode, const uint8_t *body, size_t body_len,
                        const uint8_t *params, size_t params_len, size_t *len)
{
    return builder_result(aud_tunnel_chunk_write(buf, cap, opcode, body, body_len, params, params_len, len));
}

} // namespace

aud_error_t conmon_tunnel_parse(const uint8_t *data, size_t len, conmon_tunnel_chunk_t *out)
{
    if (!data || !out)
        return AUD_ERR_INVALIDPARAMETER;
    return aud_tunnel_chunk_parse(data, len, out);
}

aud_error_t conmon_tunnel_build_control(uint8_t *buf, size_t cap, uint16_t request_id, const uint8_t *message,
                                        size_t message_len, size_t *len)
{
    // The message length is stored in a u16, so longer messages are refused before the cast.
    if (!message || message_len > 0xFFFF)
        return AUD_ERR_INVALIDPARAMETER;
    uint8_t body[8];
    aud_writer_t w = aud_writer_make(body, sizeof body);
    aud_writer_be16(&w, request_id);
    // The status word is always 0 in requests.
    aud_writer_be16(&w, 0);
    aud_writer_be16(&w, static_cast<uint16_t>(message_len));
    // The message offset counts from the chunk start. The 8-byte body is already 4-aligned, so the
    // parameters holding the message begin right after header plus body.
    aud_writer_be16(&w, static_cast<uint16_t>(CONMON_TUNNEL_CHUNK_HEADER + sizeof body));
    return write_chunk(buf, cap, CONMON_TUNNEL_OP_CONTROL, body, sizeof body, message, message_len, len);
}

aud_error_t conmon_tunnel_build_register(uint8_t *buf, size_t cap, uint16_t request_id, bool add,
                                         uint16_t channel_type, uint16_t origin, uint16_t port, uint32_t group,
                                         const uint8_t uuid[16], size_t *len)
{
    if (!uuid)
        return AUD_ERR_INVALIDPARAMETER;
    // 2+2+1+1+2+2+2+2+2+4 = 20 bytes, matching the 0x2010 layout.
    uint8_t body[20];
    aud_writer_t w = aud_writer_make(body, sizeof body);
    aud_writer_be16(&w, request_id);
    aud_writer_be16(&w, 0);
    aud_writer_u8(&w, add ? 1 : 0);
    aud_writer_u8(&w, 0);
    aud_writer_be16(&w, channel_type);
    aud_writer_be16(&w, origin);
    aud_writer_be16(&w, port);
    // A fixed field of 1, followed by a zero u16, as the layout requires.
    aud_writer_be16(&w, 1);
    aud_writer_be16(&w, 0);
    aud_writer_be32(&w, group);
    return write_chunk(buf, cap, CONMON_TUNNEL_OP_REGISTER, body, sizeof body, uuid, UUID_SIZE, len);
}

aud_error_t conmon_tunnel_build_subscribe(uint8_t *buf, size_t cap, uint16_t request_id, bool add,
                                          uint16_t channel_type, uint16_t port, uint32_t metering_address,
                                          const uint8_t uuid[16], const char *device_name, size_t *len)
{
    if (!uuid || !device_name)
        return AUD_ERR_INVALIDPARAMETER;
    uint8_t body[16];
    aud_writer_t w = aud_writer_make(body, sizeof body);
    aud_writer_be16(&w, request_id);
    aud_writer_be16(&w, 0);
    aud_writer_be16(&w, channel_type);
    aud_writer_u8(&w, add ? 1 : 0);
    aud_writer_u8(&w, 0);
    aud_writer_be16(&w, port);
    aud_writer_be16(&w, 0);
    aud_writer_be32(&w, metering_address);
    char name[NAME_FIELD] = {};
    // The name array starts zeroed and at most 31 characters are copied, so it always ends in a
    // NUL. A longer device name is cut to 31 characters.
    std::strncpy(name, device_name, NAME_FIELD - 1);
    // 16 uuid bytes followed by the 32-byte name field.
    uint8_t params[UUID_SIZE + NAME_FIELD];
    aud_writer_t p = aud_writer_make(params, sizeof params);
    aud_writer_bytes(&p, uuid, UUID_SIZE);
    aud_writer_text_field(&p, name, NAME_FIELD);
    // Checking once after both writes is enough to catch a failure in either.
    if (aud_writer_failed(&p))
        return AUD_ERR_INVALIDPARAMETER;
    return write_chunk(buf, cap, CONMON_TUNNEL_OP_SUBSCRIBE, body, sizeof body, params, sizeof params, len);
}

aud_error_t conmon_tunnel_build_announce(uint8_t *buf, size_t cap, uint16_t request_id, const uint8_t uuid[16],
                                         size_t *len)
{
    if (!uuid)
        return AUD_ERR_INVALIDPARAMETER;
    // An announce body holds only the request id and the status.
    uint8_t body[4];
    aud_writer_t w = aud_writer_make(body, sizeof body);
    aud_writer_be16(&w, request_id);
    aud_writer_be16(&w, 0);
    return write_chunk(buf, cap, CONMON_TUNNEL_OP_ANNOUNCE_DOMAIN, body, sizeof body, uuid, UUID_SIZE, len);
}

aud_error_t conmon_tunnel_build_response(uint8_t *buf, size_t cap, uint16_t opcode, uint16_t request_id,
                                         uint16_t status, size_t *len)
{
    // Builds a response chunk carrying just the request id and status; a size failure also becomes
    // INVALIDPARAMETER.
    return builder_result(aud_tunnel_chunk_write_response(buf, cap, opcode, request_id, status, len));
}

aud_error_t conmon_tunnel_parse_channel_message(const conmon_tunnel_chunk_t *chunk, uint16_t *channel_type,
                                                char sender[CONMON_NAME_SIZE], const uint8_t **message,
                                                size_t *message_len)
{
    if (!chunk || !channel_type || !sender || !message || !message_len)
        return AUD_ERR_INVALIDPARAMETER;
    // Each read below advances the reader. Any shortfall is caught by the single aud_reader_failed
    // check after the parameters are read.
    aud_reader_t body = aud_reader_make(chunk->body, chunk->body_len);
    uint16_t msg_len = 0, msg_off = 0, reserved = 0;
    aud_reader_be16(&body, channel_type);
    aud_reader_be16(&body, &msg_len);
    aud_reader_be16(&body, &msg_off);
    // The reserved word is read only to consume it.
    aud_reader_be16(&body, &reserved);
    aud_reader_t params = aud_reader_make(chunk->params, chunk->params_len);
    // The 32-byte sender field is copied into a 33-byte buffer.
    aud_reader_text_field(&params, NAME_FIELD, sender, CONMON_NAME_SIZE);
    if (aud_reader_failed(&body) || aud_reader_failed(&params))
        return AUD_ERR_INVALIDDATA;
    // The offset counts from the chunk start and must land inside the chunk.
    aud_reader_t whole = aud_reader_make(chunk->chunk, chunk->chunk_len), msg;
    // The message range is carved from the whole chunk, not the params. Example: offset 48 with
    // length 30 in a 70-byte chunk fails, because 78 > 70.
    if (aud_reader_range(&whole, msg_off, msg_len, &msg) != AUD_SUCCESS ||
        aud_reader_view(&msg, msg_len, message) != AUD_SUCCESS)
        return AUD_ERR_INVALIDDATA;
    *message_len = msg_len;
    return AUD_SUCCESS;
}

aud_error_t conmon_tunnel_parse_subscription_row(const conmon_tunnel_chunk_t *chunk, uint16_t *index,
                                                 conmon_subscription_entry_t *entry)
{
    if (!chunk || !index || !entry)
        return AUD_ERR_INVALIDPARAMETER;
    *entry = conmon_subscription_entry_t{};
    aud_reader_t body = aud_reader_make(chunk->body, chunk->body_len);
    // The G and H values are one byte each on the wire and are widened into u16 entry fields.
    uint8_t flags = 0, reserved = 0, g = 0, h = 0;
    aud_reader_be16(&body, index);
    aud_reader_be16(&body, &entry->channel_type);
    aud_reader_be16(&body, &entry->status);
    aud_reader_u8(&body, &flags);
    aud_reader_u8(&body, &reserved);
    aud_reader_bytes(&body, entry->address.device_id, CONMON_DEVICE_ID_SIZE);
    aud_reader_be16(&body, &entry->address.process_id);
    aud_reader_u8(&body, &g);
    aud_reader_u8(&body, &h);
    aud_reader_t params = aud_reader_make(chunk->params, chunk->params_len);
    aud_reader_text_field(&params, NAME_FIELD, entry->device_name, sizeof entry->device_name);
    // The index is 1-based, so 0 is rejected, and the channel type must be below 9.
    if (aud_reader_failed(&body) || aud_reader_failed(&params) || *index == 0 ||
        entry->channel_type >= CONMON_NUM_CHANNEL_TYPES)
        return AUD_ERR_INVALIDDATA;
    entry->flags = CONMON_SUBSCRIPTION_FLAG_IN_USE;
    // Every parsed row gets IN_USE. Without bit 0 the address is cleared, so a device id read from
    // the row is not kept.
    if (flags & 1)
        entry->flags |= CONMON_SUBSCRIPTION_FLAG_ADDRESS_VALID;
    else
        entry->address = conmon_instance_id_t{};
    entry->value_g = g;
    entry->value_h = h;
    return AUD_SUCCESS;
}
