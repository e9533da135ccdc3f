/*
 * Encodes and decodes tunnel chunks. Each chunk has four big-endian 16-bit header fields (total
 * length, opcode, body length, params length), followed by the body and the params, each padded
 * with aud_pad4. The body always starts with a 16-bit request id and a 16-bit status, and body_len
 * counts those 4 bytes. Parsing accepts a chunk only when the header's total equals the buffer
 * length and the padded sections add up to exactly that total. Writing checks the same sizes
 * before anything is stored.
 */
#include "netaudio/platform/aud_tunnel_chunk.h"

#include "netaudio/platform/aud_bytes.h"

aud_error_t aud_tunnel_chunk_parse(const uint8_t *data, size_t len, aud_tunnel_chunk_t *out)
{
    if (!out || (!data && len))
        return AUD_ERR_INVALIDPARAMETER;
    *out = aud_tunnel_chunk_t{};
    // The reader's failure state is checked once after all four header reads, not after each one.
    aud_reader_t r = aud_reader_make(data, len);
    uint16_t total = 0, body_len = 0, params_len = 0;
    aud_reader_be16(&r, &total);
    aud_reader_be16(&r, &out->opcode);
    aud_reader_be16(&r, &body_len);
    aud_reader_be16(&r, &params_len);
    // body_len must cover the request id and status; total must equal both len and the padded
    // layout, so trailing or missing bytes are rejected.
    if (aud_reader_failed(&r) || total != len || body_len < 4 ||
        AUD_TUNNEL_CHUNK_HEADER + aud_pad4(body_len) + aud_pad4(params_len) != total)
        return AUD_ERR_INVALIDDATA;
    aud_reader_t body;
    // body reads only inside the padded body region, while r has already moved past it to the
    // params.
    aud_reader_sub(&r, aud_pad4(body_len), &body);
    aud_reader_be16(&body, &out->request_id);
    aud_reader_be16(&body, &out->status);
    // The payload excludes the 4 leading bytes: body_len 10 gives 6 bytes in out->body.
    aud_reader_view(&body, body_len - 4u, &out->body);
    aud_reader_view(&r, params_len, &out->params);
    aud_reader_skip(&r, aud_pad4(params_len) - params_len);
    // The padding after the params must end the chunk exactly.
    if (aud_reader_failed(&body) || aud_reader_expect_end(&r) != AUD_SUCCESS)
        return AUD_ERR_INVALIDDATA;
    out->body_len = body_len - 4u;
    out->params_len = params_len;
    // The chunk fields keep the caller's buffer, not a copy.
    out->chunk = data;
    out->chunk_len = len;
    return AUD_SUCCESS;
}

aud_error_t aud_tunnel_chunk_write(uint8_t *buf, size_t cap, uint16_t type, const uint8_t *body,
                                   size_t body_len, const uint8_t *params, size_t params_len,
                                   size_t *len)
{
    if (!buf || !len || (!params && params_len))
        return AUD_ERR_INVALIDPARAMETER;
    // Each length on its own first: a huge one would wrap the padded sum.
    if (body_len > 0xFFFF || params_len > 0xFFFF)
        return AUD_ERR_MSGSIZE;
    const size_t total = AUD_TUNNEL_CHUNK_HEADER + aud_pad4(body_len) + aud_pad4(params_len);
    // The padded total must still fit the 16-bit total field.
    if (total > 0xFFFF)
        return AUD_ERR_MSGSIZE;
    aud_writer_t w = aud_writer_make(buf, cap);
    aud_writer_be16(&w, static_cast<uint16_t>(total));
    aud_writer_be16(&w, type);
    aud_writer_be16(&w, static_cast<uint16_t>(body_len));
    aud_writer_be16(&w, static_cast<uint16_t>(params_len));
    // The caller's body is written in full, request id and status included.
    aud_writer_bytes(&w, body, body_len);
    aud_writer_zeros(&w, aud_pad4(body_len) - body_len);
    if (params_len)
        aud_writer_bytes(&w, params, params_len);
    aud_writer_zeros(&w, aud_pad4(params_len) - params_len);
    if (aud_writer_failed(&w))
        return AUD_ERR_MSGSIZE;
    *len = total;
    return AUD_SUCCESS;
}

aud_error_t aud_tunnel_chunk_write_response(uint8_t *buf, size_t cap, uint16_t opcode,
                                            uint16_t request_id, uint16_t status, size_t *len)
{
    uint8_t body[4];
    aud_writer_t w = aud_writer_make(body, sizeof body);
    aud_writer_be16(&w, request_id);
    aud_writer_be16(&w, status);
    // The 4-byte body holds only the request id and status, so body_len is 4, with no payload and
    // no params.
    return aud_tunnel_chunk_write(buf, cap, opcode, body, sizeof body, nullptr, 0, len);
}
