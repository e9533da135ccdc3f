// Every ARCP reply decoder, the header check and the result routing. The
// first input byte picks the decoder (low nibble), the device's known
// version (bit 4) and whether the header's length field is kept as it came
// (bit 7; otherwise it is set to the message size so that the decoders get
// past the header check). The rest is the message.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "netaudio/routing/dr_message.h"

namespace {

// A text field must stay terminated inside its array.
template <size_t N> void check_text(const char (&field)[N])
{
    // strnlen stops at N, so a result of N means the array holds no NUL.
    if (strnlen(field, N) >= N)
        __builtin_trap();
}

void check_format(const dr_format_summary_t &f)
{
    if (f.extra_count > DR_FORMAT_MAX_EXTRA)
        __builtin_trap();
    // Extra encodings must rise strictly, and each one before the last must be above 64. {65, 70}
    // passes; {70, 65} and {64, 70} trap. With one entry, nothing is compared.
    for (size_t i = 1; i < f.extra_count; ++i)
        if (f.extra_encodings[i - 1] >= f.extra_encodings[i] || f.extra_encodings[i - 1] <= 64)
            __builtin_trap();
}

void check_count(size_t count, size_t cap)
{
    if (count > cap)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t selector = data[0];
    std::vector<uint8_t> msg(data + 1, data + size);
    // Unless bit 7 is set, bytes 2 and 3 get the message size big-endian, so 300 bytes gives 0x01,
    // 0x2c. Messages under 4 bytes or over 0xffff keep their bytes as they came.
    if (!(selector & 0x80) && msg.size() >= 4 && msg.size() <= 0xffff) {
        msg[2] = uint8_t(msg.size() >> 8);
        msg[3] = uint8_t(msg.size());
    }
    const uint8_t *m = msg.data();
    const size_t len = msg.size();
    // Only the capabilities decoder takes this version.
    const uint16_t device_version = (selector & 0x10) ? 0x2801 : 0x2500;

    dr_header_t header;
    // The header path runs for every selector, before the decoder picked below.
    if (dr_header_decode(m, len, &header) == AUD_SUCCESS) {
        (void)dr_route_response(header.opcode, header.result, header.length);
        (void)dr_result_to_error(header.result);
        // Every opcode a decoded header carries must have a name.
        if (!dr_opcode_name(header.opcode))
            __builtin_trap();
    }

    // Each buffer of DR_LIST_MAX_ENTRIES entries is built once and reused. Since entries may keep
    // data from earlier inputs, only the first count entries are checked.
    static std::vector<dr_tx_channel_entry_t> tx(DR_LIST_MAX_ENTRIES);
    static std::vector<dr_rx_channel_entry_t> rx(DR_LIST_MAX_ENTRIES);
    static std::vector<dr_tx_label_entry_t> labels(DR_LIST_MAX_ENTRIES);
    static std::vector<dr_tx_channel_value_t> values(DR_LIST_MAX_ENTRIES);
    static std::vector<dr_flow_entry_t> flows(DR_LIST_MAX_ENTRIES);
    size_t count = 0;

    // The low nibble runs from 0 to 15. Modulo 13 maps 13, 14 and 15 onto 0, 1 and 2, so those
    // three decoders get two selector values each.
    switch ((selector & 0x0f) % 13) {
    case 0: {
        dr_capabilities_t c;
        // A value above 7 means a status bit beyond the low three.
        if (dr_decode_capabilities(m, len, device_version, &c) == AUD_SUCCESS && c.status_flags > 7)
            __builtin_trap();
        break;
    }
    case 1: {
        dr_prop_avail_t a;
        if (dr_decode_prop_avail(m, len, &a) == AUD_SUCCESS &&
            ((a.mask0 | a.mask1) & ~a.listed) != 0)
            __builtin_trap();
        break;
    }
    case 2: {
        char name[DR_NAME_SIZE];
        // A name that decodes must carry no reserved character.
        if (dr_decode_names(m, len, name) == AUD_SUCCESS && dr_name_has_reserved(name))
            __builtin_trap();
        check_text(name);
        break;
    }
    case 3: {
        dr_names_extended_t n;
        // All three decoded names must be free of reserved characters.
        if (dr_decode_names_extended(m, len, nullptr, &n) == AUD_SUCCESS &&
            (dr_name_has_reserved(n.current_name) || dr_name_has_reserved(n.default_name) ||
             dr_name_has_reserved(n.advertised_name)))
            __builtin_trap();
        check_text(n.current_name);
        check_text(n.default_name);
        check_text(n.advertised_name);
        break;
    }
    case 4: {
        dr_properties_t p;
        (void)dr_decode_properties(m, len, nullptr, &p);
        check_text(p.string_value);
        break;
    }
    case 5: {
        uint16_t a, b;
        (void)dr_decode_properties_extra(m, len, &a, &b);
        break;
    }
    case 6:
        if (dr_decode_tx_channels(m, len, nullptr, tx.data(), tx.size(), &count) == AUD_SUCCESS) {
            check_count(count, tx.size());
            for (size_t i = 0; i < count; ++i) {
                check_text(tx[i].name);
                check_format(tx[i].format);
                // Decoded channel names must also pass the channel name rule.
                if (!dr_name_check_channel(tx[i].name))
                    __builtin_trap();
            }
        }
        break;
    case 7:
        if (dr_decode_rx_channels(m, len, nullptr, rx.data(), rx.size(), &count) == AUD_SUCCESS) {
            check_count(count, rx.size());
            for (size_t i = 0; i < count; ++i) {
                check_text(rx[i].name);
                check_text(rx[i].subscribed_channel);
                check_text(rx[i].subscribed_device);
                check_format(rx[i].format);
                // The interface count is held to DR_RX_MAX_INTERFACES, and the name to the channel
                // rule.
                if (rx[i].interface_count > DR_RX_MAX_INTERFACES || !dr_name_check_channel(rx[i].name))
                    __builtin_trap();
            }
        }
        break;
    case 8:
        if (dr_decode_tx_labels(m, len, nullptr, labels.data(), labels.size(), &count) == AUD_SUCCESS) {
            check_count(count, labels.size());
            for (size_t i = 0; i < count; ++i) {
                check_text(labels[i].name);
                // Only labels flagged valid are held to the label name rule.
                if (labels[i].name_valid && !dr_name_check_label(labels[i].name))
                    __builtin_trap();
            }
        }
        break;
    case 9: {
        uint16_t requested, assigned;
        if (dr_decode_tx_label_set(m, len, &requested, &assigned) == AUD_SUCCESS)
            (void)dr_tx_label_set_accepted(requested, requested, assigned);
        break;
    }
    case 10:
        if (dr_decode_tx_channel_values(m, len, values.data(), values.size(), &count) == AUD_SUCCESS)
            check_count(count, values.size());
        break;
    case 11:
    case 12: {
        // Selector values 11 and 12 share the flows buffer: 12 picks the receive decoder, 11 the
        // transmit one.
        const bool receive = (selector & 0x0f) % 13 == 12;
        const aud_error_t rc = receive ? dr_decode_rx_flows(m, len, nullptr, flows.data(), flows.size(), &count)
                                       : dr_decode_tx_flows(m, len, nullptr, flows.data(), flows.size(), &count);
        if (rc == AUD_SUCCESS) {
            check_count(count, flows.size());
            for (size_t i = 0; i < count; ++i)
                if (flows[i].slot_count > DR_FLOW_MAX_SLOTS)
                    __builtin_trap();
        }
        break;
    }
    }
    return 0;
}
