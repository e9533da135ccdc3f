// Name family: Set Device Name (response), SET_REMOTE_CONTROL_ALLOWED,
// Device Name Changed and DNS_DOMAIN_NAME_CHANGED.
#include <cstring>

#include "netaudio/conmon/conmon_local_internal.h"
#include "netaudio/conmon/conmon_local_proto.h"
#include "netaudio/conmon/conmon_wire.h"

using namespace conmon_wire;

namespace {
// The name in both name messages starts right after the 10-byte header, so its fixed field ends at
// 42 for a device name and at 266 for a DNS domain name.
constexpr size_t NAME_OFFSET = 10;
constexpr size_t DEVICE_NAME_MIN_SIZE = NAME_OFFSET + CL_NAME_FIELD_SIZE;    // 42
constexpr size_t DNS_NAME_MIN_SIZE = NAME_OFFSET + CL_DNS_NAME_FIELD_SIZE;   // 266
constexpr size_t REMOTE_CONTROL_MIN_SIZE = 12;
} // namespace

unsigned cl_validate_names(const cl_header_t *hdr, const uint8_t *msg, size_t len)
{
    size_t min = 0;
    switch (hdr->opcode) {
    case CL_OP_SET_DEVICE_NAME:
    case CL_OP_DEVICE_NAME_CHANGED: min = DEVICE_NAME_MIN_SIZE; break;
    case CL_OP_DNS_DOMAIN_NAME_CHANGED: min = DNS_NAME_MIN_SIZE; break;
    // Every other opcode sent to this family is held to the 12-byte SET_REMOTE_CONTROL_ALLOWED
    // minimum, which is 2 bytes past the header.
    default: min = REMOTE_CONTROL_MIN_SIZE; break;
    }
    // Only length is checked here: a Device Name Changed of 41 bytes gives INVALID_SIZE, while 42
    // or more passes. NUL termination of the name is left to the decoders.
    return len >= min ? 0 : CL_STATUS_INVALID_SIZE;
}

aud_error_t cl_decode_device_name(const uint8_t *msg, size_t len, char out[CONMON_NAME_SIZE])
{
    if (!msg || !out)
        return AUD_ERR_INVALIDPARAMETER;
    // The output starts as an empty string before text_at runs, so the caller never sees an
    // uninitialised buffer.
    out[0] = '\0';
    return text_at(msg, len, NAME_OFFSET, CL_NAME_FIELD_SIZE, out, CONMON_NAME_SIZE) ? AUD_SUCCESS
                                                                                     : AUD_ERR_INVALIDDATA;
}

aud_error_t cl_decode_dns_domain_name(const uint8_t *msg, size_t len, char out[CONMON_DNS_NAME_SIZE])
{
    if (!msg || !out)
        return AUD_ERR_INVALIDPARAMETER;
    out[0] = '\0';
    return text_at(msg, len, NAME_OFFSET, CL_DNS_NAME_FIELD_SIZE, out, CONMON_DNS_NAME_SIZE)
               ? AUD_SUCCESS
               : AUD_ERR_INVALIDDATA;
}
