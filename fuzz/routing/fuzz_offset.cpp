// The offset rule of the platform layer and the request builder. The first
// ten bytes give offset, lower and upper bound, minimum size and alignment;
// the rest is the message they apply to. The same bytes then drive a
// sequence of builder steps, whose message must never pass its limit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "netaudio/platform/aud_offset.h"
#include "netaudio/routing/dr_message.h"

namespace {

// Reads two bytes big-endian: {0x01, 0x2c} gives 0x012c = 300.
uint16_t be16(const uint8_t *p)
{
    return uint16_t((p[0] << 8) | p[1]);
}

// Checked after every builder step, refused or not: the length never drops below the header size
// and never passes the packet's limit.
void check_packet(const dr_packet_t &p)
{
    const size_t len = dr_packet_length(&p);
    if (len < DR_HEADER_SIZE || len > dr_packet_limit(&p))
        __builtin_trap();
}

void run_builder(const uint8_t *data, size_t size)
{
    dr_packet_t p{};
    // data[0] sets the limit in steps of eight, 0 to 2040; 0x20 gives 256. If init refuses, no
    // step runs.
    p.limit = size ? uint16_t(data[0] * 8) : 0;
    if (dr_packet_init(&p, size > 1 ? data[1] << 8 : 0, DR_OPCODE_TX_LABELS) != AUD_SUCCESS)
        return;
    char text[64];
    // Each step takes three bytes, an operation byte and a big-endian argument. The loop ends when
    // fewer than three bytes remain, so up to two trailing bytes are never read.
    for (size_t i = 2; i + 2 < size; i += 3) {
        const uint8_t op = data[i];
        const uint16_t arg = be16(data + i + 1);
        uint16_t offset = 0;
        dr_packet_t before = p;
        aud_error_t rc = AUD_SUCCESS;
        // op % 9 picks the call, and the high bits of op still matter: in case 5, op >> 6 gives
        // alignment 1, 2, 4 or 8; in case 6, bit 0x40 picks set over append and the low three bits
        // pick the fill letter.
        switch (op % 9) {
        case 0: rc = dr_packet_list_start_empty(&p); break;
        case 1: rc = dr_packet_list_start(&p, uint8_t(arg), arg >> 8); break;
        case 2: rc = dr_packet_list_next_entry(&p, (arg & 0x1f) + 1, &offset); break;
        case 3: rc = dr_packet_list_append_entry(&p, (arg & 0x1f) + 1, &offset); break;
        case 4: rc = dr_packet_append_id(&p, arg); break;
        // Appends the input's own bytes, at most 0x7ff and never more than size; arg 0x0900 gives
        // 0x900 & 0x7ff = 0x100, so 256 bytes.
        case 5: rc = dr_packet_append_data(&p, data, std::min<size_t>(arg & 0x7ff, size), 1u << (op >> 6), &offset); break;
        case 6: {
            const size_t n = std::min<size_t>(arg & 0x3f, sizeof text - 1);
            memset(text, 'a' + (op & 7), n);
            text[n] = '\0';
            rc = (op & 0x40) ? dr_packet_set_string_body(&p, text) : dr_packet_append_string(&p, text, &offset);
            break;
        }
        case 7: rc = dr_packet_put_be16(&p, arg, 0xbeef); break;
        case 8: rc = dr_packet_init(&p, arg, arg); break;
        }
        // A refused step leaves the message as it was.
        if (rc != AUD_SUCCESS && memcmp(&before, &p, sizeof p) != 0)
            __builtin_trap();
        // Offset is reset to zero before every step, so zero counts as no offset reported; any
        // other offset must fall inside the message.
        if (rc == AUD_SUCCESS && offset && offset >= dr_packet_length(&p))
            __builtin_trap();
        check_packet(p);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 10)
        return 0;
    // The first ten bytes are offset, lower bound, upper bound and minimum size as big-endian
    // pairs. The low three bits of byte 8 give the alignment, 0 to 7, and byte 9 sets the text
    // capacity below.
    const size_t offset = be16(data);
    const size_t lower = be16(data + 2);
    const size_t upper = be16(data + 4);
    const size_t min_size = be16(data + 6);
    const size_t alignment = data[8] & 7;
    const aud_reader_t msg = aud_reader_make(data + 10, size - 10);
    aud_reader_t item;
    if (dgcp_offset_resolve_sized(nullptr, &msg, offset, lower, upper, min_size, alignment, &item) == AUD_SUCCESS) {
        // On success, the item must start at offset, inside [lower, upper) and inside the message.
        // It must hold at least min_size bytes without running past the end, and be aligned
        // whenever the alignment is above 1.
        if (offset < lower || offset >= upper || offset >= msg.size || item.data != msg.data + offset ||
            item.size < min_size || offset + item.size > msg.size || (alignment > 1 && offset % alignment))
            __builtin_trap();
    }
    char text[DR_NAME_SIZE];
    // The capacity runs from 1 to sizeof text. On success, the text must end inside the array, and
    // the message must hold a NUL somewhere from offset on.
    if (dgcp_offset_resolve_text(nullptr, &msg, offset, lower, upper, text, data[9] % sizeof text + 1) ==
        AUD_SUCCESS) {
        if (strnlen(text, sizeof text) >= sizeof text || memchr(msg.data + offset, 0, msg.size - offset) == nullptr)
            __builtin_trap();
    }
    // The builder gets the same bytes past the ten rule bytes, so the first two message bytes
    // double as its limit and init argument.
    run_builder(data + 10, size - 10);
    return 0;
}
