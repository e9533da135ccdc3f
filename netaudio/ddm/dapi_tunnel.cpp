/*
 * Encodes and decodes the tunnel format. A message has an 8-byte header (total length, two
 * markers, class byte, spare byte), then a destination address chunk, then a source address chunk,
 * then operation chunks. Generic chunk framing is delegated to aud_tunnel_chunk. This code builds
 * the operation-specific bodies and parameters, and it checks the lookup results, device replies
 * and device records it parses against their enclosing bounds. Readers and writers from aud_bytes
 * are used in runs, with their failed flag checked once after each run.
 */
#include "netaudio/ddm/dapi_tunnel.h"

#include <cstring>
#include <initializer_list>

#include "netaudio/platform/aud_bytes.h"
#include "netaudio/platform/aud_tunnel_chunk.h"

namespace {

constexpr uint16_t kMarkerOne = 1;
constexpr uint16_t kMarkerTunnel = 0x1000;
constexpr size_t kUuidSize = 16;
// An address chunk body holds the address, a 16-bit binding id and 2 spare bytes.
constexpr size_t kAddressBody = 12;
// Text and table offsets inside a device record must point at or past this fixed part.
constexpr size_t kRecordFixed = 48;
// Each service entry is six 16-bit fields: flags, port, type offset, txt offset, txt length and a
// spare.
constexpr size_t kServiceEntry = 12;

// Checks the 8-byte chunk header exactly: the expected type, a 12-byte body, no parameters and the
// fixed chunk length. It then reads the address and binding id and skips the spare.
aud_error_t read_address_chunk(aud_reader_t *r, uint16_t type, dapi_tunnel_address_t *out)
{
    uint16_t chunk_len = 0, chunk_type = 0, body_len = 0, params_len = 0;
    aud_reader_be16(r, &chunk_len);
    aud_reader_be16(r, &chunk_type);
    aud_reader_be16(r, &body_len);
    aud_reader_be16(r, &params_len);
    if (aud_reader_failed(r) || chunk_type != type || body_len != kAddressBody || params_len != 0 ||
        chunk_len != DAPI_TUNNEL_ADDRESS_CHUNK)
        return AUD_ERR_INVALIDDATA;
    aud_reader_bytes(r, out->address, sizeof out->address);
    aud_reader_be16(r, &out->binding_id);
    aud_reader_skip(r, 2);
    return aud_reader_failed(r) ? AUD_ERR_INVALIDDATA : AUD_SUCCESS;
}

// A NUL-terminated text at offset within the record; offset 0 means none.
aud_error_t read_text_at(aud_reader_t *record, uint16_t offset, char *out, size_t out_size)
{
    // Cleared first so that an absent text reads as empty.
    out[0] = '\0';
    if (offset == 0)
        return AUD_SUCCESS;
    const size_t size = record->size;
    // The offset must land in the text area after the fixed part and inside the record.
    if (offset < kRecordFixed || offset >= size)
        return AUD_ERR_INVALIDDATA;
    aud_reader_t text;
    if (aud_reader_range(record, offset, size - offset, &text) != AUD_SUCCESS)
        return AUD_ERR_INVALIDDATA;
    // The text must end inside the record and fit the field.
    const uint8_t *bytes = nullptr;
    const size_t avail = size - offset;
    aud_reader_view(&text, avail, &bytes);
    // The NUL must appear within min(avail, out_size) bytes. Example: with out_size 32 and avail
    // 100, the NUL must be among the first 32 bytes, so the text is at most 31 characters.
    if (aud_reader_failed(&text) || !memchr(bytes, 0, avail < out_size ? avail : out_size))
        return AUD_ERR_INVALIDDATA;
    // A second reader over the same range is needed because view advanced the first one.
    aud_reader_t again;
    aud_reader_range(record, offset, avail, &again);
    return aud_reader_text(&again, out, out_size) == AUD_SUCCESS ? AUD_SUCCESS : AUD_ERR_INVALIDDATA;
}

} // namespace

aud_error_t dapi_tunnel_parse_message(const uint8_t *msg, size_t len, dapi_tunnel_message_t *out)
{
    if (!out || (!msg && len))
        return AUD_ERR_INVALIDPARAMETER;
    *out = dapi_tunnel_message_t{};
    aud_reader_t r = aud_reader_make(msg, len);
    uint16_t total = 0, one = 0, marker = 0;
    uint8_t msg_class = 0, spare = 0;
    aud_reader_be16(&r, &total);
    aud_reader_be16(&r, &one);
    aud_reader_be16(&r, &marker);
    aud_reader_u8(&r, &msg_class);
    aud_reader_u8(&r, &spare);
    // The declared total must equal len exactly, so trailing or missing bytes are rejected.
    if (aud_reader_failed(&r) || total != len || one != kMarkerOne || marker != kMarkerTunnel)
        return AUD_ERR_INVALIDDATA;
    // Only the low two bits of the class byte count, and they must mean request or response.
    out->msg_class = msg_class & 3;
    if (out->msg_class != DAPI_TUNNEL_CLASS_REQUEST && out->msg_class != DAPI_TUNNEL_CLASS_RESPONSE)
        return AUD_ERR_INVALIDDATA;
    // The destination must come before the source; the rest of the message is the chunk area,
    // walked with dapi_tunnel_next_chunk.
    if (read_address_chunk(&r, DAPI_TUNNEL_CHUNK_DESTINATION, &out->destination) != AUD_SUCCESS ||
        read_address_chunk(&r, DAPI_TUNNEL_CHUNK_SOURCE, &out->source) != AUD_SUCCESS)
        return AUD_ERR_INVALIDDATA;
    out->chunks_len = aud_reader_remaining(&r);
    aud_reader_view(&r, out->chunks_len, &out->chunks);
    return aud_reader_failed(&r) ? AUD_ERR_INVALIDDATA : AUD_SUCCESS;
}

// Iterator over the chunk area. It reads each chunk's leading length, parses exactly that slice,
// and advances only on success. Example: *len 40 with a 24-byte first chunk leaves *data advanced
// by 24 and *len at 16.
aud_error_t dapi_tunnel_next_chunk(const uint8_t **data, size_t *len, dapi_tunnel_chunk_t *out)
{
    if (!data || !len || !out || (!*data && *len))
        return AUD_ERR_INVALIDPARAMETER;
    aud_reader_t r = aud_reader_make(*data, *len);
    uint16_t chunk_len = 0;
    aud_reader_be16(&r, &chunk_len);
    if (aud_reader_failed(&r) || chunk_len > *len)
        return AUD_ERR_INVALIDDATA;
    const aud_error_t rc = dapi_tunnel_parse_chunk(*data, chunk_len, out);
    if (rc != AUD_SUCCESS)
        return rc;
    *data += chunk_len;
    *len -= chunk_len;
    return AUD_SUCCESS;
}

aud_error_t dapi_tunnel_parse_chunk(const uint8_t *data, size_t len, dapi_tunnel_chunk_t *out)
{
    return aud_tunnel_chunk_parse(data, len, out);
}

aud_error_t dapi_tunnel_build_message(uint8_t *buf, size_t cap, uint8_t msg_class,
                                      const uint8_t *destination, uint16_t binding_id,
                                      const uint8_t *chunk, size_t chunk_len, size_t *len)
{
    if (!buf || !len || !chunk)
        return AUD_ERR_INVALIDPARAMETER;
    // The total must fit the 16-bit length field as well as cap.
    const size_t total = DAPI_TUNNEL_HEADER_SIZE + 2 * DAPI_TUNNEL_ADDRESS_CHUNK + chunk_len;
    if (total > 0xFFFF || total > cap)
        return AUD_ERR_MSGSIZE;
    aud_writer_t w = aud_writer_make(buf, cap);
    aud_writer_be16(&w, static_cast<uint16_t>(total));
    aud_writer_be16(&w, kMarkerOne);
    aud_writer_be16(&w, kMarkerTunnel);
    aud_writer_u8(&w, msg_class);
    aud_writer_u8(&w, 0);
    // The address used when no destination is given, meaning the manager.
    const uint8_t manager[DAPI_TUNNEL_ADDRESS_SIZE] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    for (uint16_t type : {DAPI_TUNNEL_CHUNK_DESTINATION, DAPI_TUNNEL_CHUNK_SOURCE}) {
        aud_writer_be16(&w, static_cast<uint16_t>(DAPI_TUNNEL_ADDRESS_CHUNK));
        aud_writer_be16(&w, type);
        aud_writer_be16(&w, static_cast<uint16_t>(kAddressBody));
        aud_writer_be16(&w, 0);
        // The destination carries binding id 0. The source address is zero and carries the
        // sender's binding id.
        if (type == DAPI_TUNNEL_CHUNK_DESTINATION) {
            aud_writer_bytes(&w, destination ? destination : manager, DAPI_TUNNEL_ADDRESS_SIZE);
            aud_writer_be16(&w, 0);
        } else {
            aud_writer_zeros(&w, DAPI_TUNNEL_ADDRESS_SIZE);
            aud_writer_be16(&w, binding_id);
        }
        aud_writer_be16(&w, 0);
    }
    // The chunk may already sit in buf past the header (built in place).
    if (chunk != buf + aud_writer_position(&w)) {
        if (aud_writer_remaining(&w) < chunk_len)
            return AUD_ERR_MSGSIZE;
        memmove(buf + aud_writer_position(&w), chunk, chunk_len);
    }
    if (aud_writer_failed(&w))
        return AUD_ERR_MSGSIZE;
    *len = total;
    return AUD_SUCCESS;
}

aud_error_t dapi_tunnel_build_device_message(uint8_t *buf, size_t cap, uint16_t ddp_request_id,
                                             const uint8_t *arcp, size_t arcp_len, size_t *len)
{
    // The length must fit the 16-bit field written below.
    if (!arcp || arcp_len == 0 || arcp_len > 0xFFFF)
        return AUD_ERR_INVALIDPARAMETER;
    uint8_t body[12];
    aud_writer_t w = aud_writer_make(body, sizeof body);
    aud_writer_be16(&w, ddp_request_id);
    aud_writer_be16(&w, 0);
    aud_writer_be16(&w, static_cast<uint16_t>(arcp_len));
    // The offset field points past the chunk header and this 12-byte body, where the ARCP bytes
    // follow as parameters.
    aud_writer_be16(&w, static_cast<uint16_t>(DAPI_TUNNEL_CHUNK_HEADER + sizeof body));
    aud_writer_zeros(&w, 4);
    return aud_tunnel_chunk_write(buf, cap, DAPI_TUNNEL_OP_DEVICE_MESSAGE, body, sizeof body, arcp,
                                  arcp_len, len);
}

aud_error_t dapi_tunnel_build_lookup_start(uint8_t *buf, size_t cap, uint16_t request_id,
                                           uint32_t lookup_id, const uint8_t uuid[16],
                                           const char *name, size_t *len)
{
    if (!uuid)
        return AUD_ERR_INVALIDPARAMETER;
    uint8_t body[12];
    aud_writer_t w = aud_writer_make(body, sizeof body);
    aud_writer_be16(&w, request_id);
    aud_writer_be16(&w, 0);
    aud_writer_be32(&w, lookup_id);
    // A null name asks for every device, and the parameters are then just the 16-byte uuid.
    aud_writer_be16(&w, name ? DAPI_LOOKUP_FLAG_BY_NAME : DAPI_LOOKUP_FLAG_ALL);
    aud_writer_be16(&w, 0);
    uint8_t params[kUuidSize + DAPI_DEVICE_NAME_SIZE];
    aud_writer_t p = aud_writer_make(params, sizeof params);
    aud_writer_bytes(&p, uuid, kUuidSize);
    // A name that does not fit the fixed name field gives RANGE.
    if (name && aud_writer_text_field(&p, name, DAPI_DEVICE_NAME_SIZE) != AUD_SUCCESS)
        return AUD_ERR_RANGE;
    return aud_tunnel_chunk_write(buf, cap, DAPI_TUNNEL_OP_LOOKUP_START, body, sizeof body, params,
                                  aud_writer_position(&p), len);
}

aud_error_t dapi_tunnel_build_lookup_cancel(uint8_t *buf, size_t cap, uint16_t request_id,
                                            uint32_t lookup_id, size_t *len)
{
    uint8_t body[8];
    aud_writer_t w = aud_writer_make(body, sizeof body);
    aud_writer_be16(&w, request_id);
    aud_writer_be16(&w, 0);
    aud_writer_be32(&w, lookup_id);
    return aud_tunnel_chunk_write(buf, cap, DAPI_TUNNEL_OP_LOOKUP_CANCEL, body, sizeof body, nullptr,
                                  0, len);
}

aud_error_t dapi_tunnel_build_response(uint8_t *buf, size_t cap, uint16_t opcode, uint16_t request_id,
                                       uint16_t status, size_t *len)
{
    return aud_tunnel_chunk_write_response(buf, cap, opcode, request_id, status, len);
}

aud_error_t dapi_tunnel_parse_device_message(const dapi_tunnel_chunk_t *chunk, const uint8_t **arcp,
                                             size_t *arcp_len)
{
    if (!chunk || !arcp || !arcp_len || chunk->opcode != DAPI_TUNNEL_OP_DEVICE_MESSAGE)
        return AUD_ERR_INVALIDPARAMETER;
    *arcp = nullptr;
    *arcp_len = 0;
    // A non-OK status yields success with no reply; the error travels in the chunk's status.
    if (chunk->status != DAPI_TUNNEL_STATUS_OK)
        return AUD_SUCCESS;
    aud_reader_t body = aud_reader_make(chunk->body, chunk->body_len);
    uint16_t length = 0, offset = 0;
    aud_reader_be16(&body, &length);
    aud_reader_be16(&body, &offset);
    if (aud_reader_failed(&body) || length == 0)
        return AUD_ERR_INVALIDDATA;
    aud_reader_t whole = aud_reader_make(chunk->chunk, chunk->chunk_len);
    aud_reader_t reply;
    // The reply lies in the parameter block, never over the chunk's header or body.
    const size_t params_start = static_cast<size_t>(chunk->params - chunk->chunk);
    if (offset < params_start || aud_reader_range(&whole, offset, length, &reply) != AUD_SUCCESS ||
        size_t(offset) + length > params_start + chunk->params_len)
        return AUD_ERR_INVALIDDATA;
    aud_reader_view(&reply, length, arcp);
    *arcp_len = length;
    return AUD_SUCCESS;
}

aud_error_t dapi_tunnel_parse_lookup_result(const dapi_tunnel_chunk_t *chunk, uint32_t *lookup_id,
                                            uint16_t *flags, const uint8_t **record, size_t *record_len)
{
    if (!chunk || !lookup_id || !flags || !record || !record_len)
        return AUD_ERR_INVALIDPARAMETER;
    *record = nullptr;
    *record_len = 0;
    aud_reader_t body = aud_reader_make(chunk->body, chunk->body_len);
    uint16_t length = 0;
    aud_reader_be32(&body, lookup_id);
    aud_reader_be16(&body, flags);
    aud_reader_be16(&body, &length);
    if (aud_reader_failed(&body))
        return AUD_ERR_INVALIDDATA;
    // Without the record flag the result has no record; record stays null and this returns
    // success.
    if (!(*flags & DAPI_RESULT_FLAG_RECORD))
        return AUD_SUCCESS;
    // The record starts the parameter block and must fit inside it.
    if (length == 0 || length > chunk->params_len)
        return AUD_ERR_INVALIDDATA;
    *record = chunk->params;
    *record_len = length;
    return AUD_SUCCESS;
}

aud_error_t dapi_tunnel_parse_device_record(const uint8_t *data, size_t len, dapi_device_record_t *out)
{
    if (!out || (!data && len))
        return AUD_ERR_INVALIDPARAMETER;
    memset(out, 0, sizeof *out);
    aud_reader_t r = aud_reader_make(data, len);
    uint16_t length = 0, flags = 0, name_off = 0, friendly_off = 0, host_off = 0;
    uint16_t count = 0, table_off = 0;
    aud_reader_be16(&r, &length);
    aud_reader_be16(&r, &flags);
    aud_reader_be16(&r, &name_off);
    aud_reader_be16(&r, &friendly_off);
    aud_reader_be16(&r, &host_off);
    aud_reader_be16(&r, &out->interface_value);
    aud_reader_bytes(&r, out->device_id, sizeof out->device_id);
    aud_reader_bytes(&r, out->model_id, sizeof out->model_id);
    aud_reader_bytes(&r, out->domain_address, sizeof out->domain_address);
    aud_reader_be32(&r, &out->value_a);
    aud_reader_be32(&r, &out->value_b);
    aud_reader_be16(&r, &count);
    aud_reader_be16(&r, &table_off);
    // length must cover the fixed part and lie within len. All later offsets are resolved inside
    // rec, which is bounded by length rather than len.
    if (aud_reader_failed(&r) || length < kRecordFixed || length > len)
        return AUD_ERR_INVALIDDATA;
    aud_reader_t rec = aud_reader_make(data, length);
    // Flag bit 0 marks the device as gone, and bit 1 says a friendly name is present.
    out->gone = flags & 1;
    // The name is mandatory and must be non-empty, while the host name is optional (offset 0
    // leaves it empty).
    if (name_off == 0 || read_text_at(&rec, name_off, out->name, sizeof out->name) != AUD_SUCCESS ||
        out->name[0] == '\0')
        return AUD_ERR_INVALIDDATA;
    if ((flags & 2) && read_text_at(&rec, friendly_off, out->friendly_name, sizeof out->friendly_name) != AUD_SUCCESS)
        return AUD_ERR_INVALIDDATA;
    if (read_text_at(&rec, host_off, out->host_name, sizeof out->host_name) != AUD_SUCCESS)
        return AUD_ERR_INVALIDDATA;
    if (count == 0)
        return AUD_SUCCESS;
    if (table_off < kRecordFixed)
        return AUD_ERR_INVALIDDATA;
    aud_reader_t table;
    // The size is widened before multiplying: count 65535 needs 786420 bytes, which 16 bits cannot
    // hold.
    if (aud_reader_range(&rec, table_off, size_t(count) * kServiceEntry, &table) != AUD_SUCCESS)
        return AUD_ERR_INVALIDDATA;
    for (uint16_t i = 0; i < count; ++i) {
        uint16_t sflags = 0, port = 0, type_off = 0, txt_off = 0, txt_len = 0;
        aud_reader_be16(&table, &sflags);
        aud_reader_be16(&table, &port);
        aud_reader_be16(&table, &type_off);
        aud_reader_be16(&table, &txt_off);
        aud_reader_be16(&table, &txt_len);
        aud_reader_skip(&table, 2);
        if (aud_reader_failed(&table))
            return AUD_ERR_INVALIDDATA;
        // Entries past DAPI_RECORD_MAX_SERVICES are still read, so the whole table must be
        // well-formed, but they are not stored.
        if (i >= DAPI_RECORD_MAX_SERVICES)
            continue;
        dapi_service_t &s = out->services[i];
        s.valid = sflags & 1;
        s.port = port;
        if (type_off == 0 || read_text_at(&rec, type_off, s.type, sizeof s.type) != AUD_SUCCESS)
            return AUD_ERR_INVALIDDATA;
        // A zero txt length leaves txt unset, and its offset is then not checked.
        if (txt_len) {
            aud_reader_t txt;
            if (txt_off < kRecordFixed || aud_reader_range(&rec, txt_off, txt_len, &txt) != AUD_SUCCESS)
                return AUD_ERR_INVALIDDATA;
            aud_reader_view(&txt, txt_len, &s.txt);
            s.txt_len = txt_len;
        }
        // Set after each stored entry, so the count never exceeds the entries actually stored.
        out->service_count = size_t(i) + 1;
    }
    return AUD_SUCCESS;
}

aud_error_t dapi_tunnel_status_error(uint16_t status)
{
    switch (status) {
    case DAPI_TUNNEL_STATUS_OK:
        return AUD_SUCCESS;
    case DAPI_TUNNEL_STATUS_UNSUPPORTED:
    case DAPI_TUNNEL_STATUS_INVALID:
        return AUD_ERR_INVALIDPARAMETER;
    case DAPI_TUNNEL_STATUS_MALFORMED:
        return AUD_ERR_INVALIDDATA;
    case DAPI_TUNNEL_STATUS_POLICY:
        return AUD_ERR_POLICY;
    default:
        // Any status not listed maps to SYSTEM.
        return AUD_ERR_SYSTEM;
    }
}
