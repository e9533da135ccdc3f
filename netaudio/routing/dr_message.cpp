// ARCP header, opcodes, result codes and name checks.
#include "netaudio/routing/dr_message.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "netaudio/platform/aud_bytes.h"

namespace {

// Pairs a routing-specific error code with its symbolic name and readable text; codes not listed
// fall through to the platform's aud_error_* functions.
struct RoutingError {
    aud_error_t code;
    const char *name;
    const char *text;
};

const RoutingError kRoutingErrors[] = {
    {DR_INCONSISTENT, "DR_INCONSISTENT", "device reply inconsistent with its capabilities"},
    {DR_NAME_IS_OWN_CHANNEL, "DR_NAME_IS_OWN_CHANNEL", "label is the channel's own name"},
    {DR_NAME_IS_OTHER_CHANNEL, "DR_NAME_IS_OTHER_CHANNEL", "label is another channel's name"},
    {DR_LABEL_IN_USE, "DR_LABEL_IN_USE", "label belongs to another channel"},
};

// Linear search: the first entry whose code matches, or null so the caller falls back to the
// platform error tables.
const RoutingError *routing_error(int code)
{
    for (const auto &e : kRoutingErrors)
        if (e.code == code)
            return &e;
    return nullptr;
}

// The cast matters because std::isalnum on a negative char (bytes above 0x7f where char is signed)
// is undefined.
bool is_alnum(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

} // namespace

// Returns static strings only; any opcode not listed gives "UNKNOWN", so callers can log the
// result without a null check.
const char *dr_opcode_name(uint16_t opcode)
{
    switch (opcode) {
    case DR_OPCODE_PING: return "PING";
    case DR_OPCODE_CAPABILITIES: return "CAPABILITIES";
    case DR_OPCODE_DEVICE_RENAME: return "DEVICE_RENAME";
    case DR_OPCODE_NAMES: return "NAMES";
    case DR_OPCODE_NAMES_EXTENDED: return "NAMES_EXTENDED";
    case DR_OPCODE_PROPERTIES: return "PROPERTIES";
    case DR_OPCODE_PROP_AVAIL: return "PROP_AVAIL";
    case DR_OPCODE_TX_CHANNELS: return "TX_CHANNELS";
    case DR_OPCODE_TX_LABELS: return "TX_LABELS";
    case DR_OPCODE_TX_LABEL_SET: return "TX_LABEL_SET";
    case DR_OPCODE_TX_CHANNEL_VALUES: return "TX_CHANNEL_VALUES";
    case DR_OPCODE_TX_FLOWS: return "TX_FLOWS";
    case DR_OPCODE_RX_CHANNELS: return "RX_CHANNELS";
    case DR_OPCODE_RX_FLOWS: return "RX_FLOWS";
    case DR_OPCODE_PROPERTIES_EXTRA: return "PROPERTIES_EXTRA";
    default: return "UNKNOWN";
    }
}

const char *dr_error_name(int code)
{
    const RoutingError *e = routing_error(code);
    return e ? e->name : aud_error_name(code);
}

const char *dr_error_message(int code)
{
    const RoutingError *e = routing_error(code);
    return e ? e->text : aud_error_message(code);
}

// Routing codes are formatted as "text: (0x%04x=NAME)", cut by snprintf to AUD_ERROR_TEXT_SIZE;
// other codes go to aud_error_format, which fills the same buffer.
char *dr_error_format(int code, char buf[AUD_ERROR_TEXT_SIZE])
{
    const RoutingError *e = routing_error(code);
    if (!e)
        return aud_error_format(code, buf);
    snprintf(buf, AUD_ERROR_TEXT_SIZE, "%s: (0x%04x=%s)", e->text, unsigned(code), e->name);
    return buf;
}

// Unless dr_result_code reports success, only bits 4 to 14 (mask 0x7ff0) choose the error: the low
// nibble and the top bit are ignored, so 0x0025 and 0x802a both give MSGSIZE, as does 0x0110.
aud_error_t dr_result_to_error(uint16_t result)
{
    if (dr_result_code(result) == DR_RESULT_SUCCESS)
        return AUD_SUCCESS;
    switch (result & 0x7ff0) {
    case 0x0010: return AUD_ERR_VERSION;
    case 0x0020: return AUD_ERR_MSGSIZE;
    case 0x0030: return AUD_ERR_NOTSUPPORTED;
    case 0x00f0: return AUD_ERR_INVALIDSTATE;
    case 0x0100: return AUD_ERR_INVALIDDATA;
    case 0x0110: return AUD_ERR_MSGSIZE;
    case 0x0600: return AUD_ERR_POLICY;
    // 0x0000 with a code other than success is no success either.
    default: return AUD_ERR_FAULT;
    }
}

// The order of the tests matters: the empty-capabilities case must come before the general
// completion test. Worked example: result 0x0030 has bits 8 to 11 clear but a middle byte of 0x03,
// so it skips early completion; for NAMES it still reaches the handler, and for PING it completes.
dr_route_t dr_route_response(uint16_t opcode, uint16_t result, uint16_t length)
{
    if (dr_result_code(result) == DR_RESULT_SUCCESS || dr_result_has_data(result))
        return DR_ROUTE_HANDLER;
    if (opcode == DR_OPCODE_CAPABILITIES &&
        (result == DR_RESULT_NO_CAPABILITIES_A || result == DR_RESULT_NO_CAPABILITIES_B) &&
        length == DR_HEADER_SIZE)
        return DR_ROUTE_EMPTY_CAPABILITIES;
    if ((result & 0x0f00) == 0 && ((result >> 4) & 0xff) != 0x03)
        return DR_ROUTE_COMPLETE;
    if (opcode == DR_OPCODE_NAMES || opcode == DR_OPCODE_PROPERTIES ||
        opcode == DR_OPCODE_PROPERTIES_EXTRA)
        return DR_ROUTE_HANDLER;
    return DR_ROUTE_COMPLETE;
}

// out is cleared first, so a failed decode leaves zeros there. The header is five big-endian
// 16-bit fields, and the declared length must equal len exactly: a short datagram and trailing
// bytes both give INVALIDDATA.
aud_error_t dr_header_decode(const uint8_t *msg, size_t len, dr_header_t *out)
{
    if (!out)
        return AUD_ERR_INVALIDPARAMETER;
    *out = dr_header_t{};
    if (!msg && len)
        return AUD_ERR_INVALIDPARAMETER;
    aud_reader_t r = aud_reader_make(msg, len);
    dr_header_t h{};
    aud_reader_be16(&r, &h.version);
    aud_reader_be16(&r, &h.length);
    aud_reader_be16(&r, &h.seqnum);
    aud_reader_be16(&r, &h.opcode);
    aud_reader_be16(&r, &h.result);
    if (aud_reader_failed(&r) || h.length != len)
        return AUD_ERR_INVALIDDATA;
    *out = h;
    return AUD_SUCCESS;
}

// Rules: 1 to 31 characters, alphanumeric at both ends, and only alphanumerics or '-' inside. "a"
// passes because the loop is empty; "-ab" and "ab-" fail.
bool dr_name_check_device_to_set(const char *name)
{
    if (!name)
        return false;
    const size_t len = strlen(name);
    if (len < 1 || len > 31)
        return false;
    if (!is_alnum(name[0]) || !is_alnum(name[len - 1]))
        return false;
    for (size_t i = 1; i + 1 < len; ++i)
        if (!is_alnum(name[i]) && name[i] != '-')
            return false;
    return true;
}

bool dr_name_has_reserved(const char *text)
{
    return text && strpbrk(text, ".=@") != nullptr;
}

// strnlen is bounded at DR_NAME_MAX + 1, so an over-long name is caught without measuring all of
// it. The name must be non-empty and contain none of '.', '=' and '@'.
bool dr_name_check_channel(const char *name)
{
    if (!name)
        return false;
    const size_t len = strnlen(name, DR_NAME_MAX + 1);
    return len >= 1 && len <= DR_NAME_MAX && !dr_name_has_reserved(name);
}

// The same as a channel name except that an empty label is accepted.
bool dr_name_check_label(const char *name)
{
    if (!name)
        return false;
    return strnlen(name, DR_NAME_MAX + 1) <= DR_NAME_MAX && !dr_name_has_reserved(name);
}

// Copies at most DR_NAME_MAX characters and terminates them. A null name, or a reserved character
// anywhere in the full name, leaves out empty.
void dr_name_store_received_device(const char *name, char out[DR_NAME_SIZE])
{
    out[0] = '\0';
    if (!name)
        return;
    const size_t len = strnlen(name, DR_NAME_MAX);
    memcpy(out, name, len);
    out[len] = '\0';
    // A reserved character anywhere in the name, also past the cut.
    if (dr_name_has_reserved(name))
        out[0] = '\0';
}
