// Per-family validation rules of the local protocol, called by cl_validate
// once the common rules (length, version, size, error class) have passed.
// Each returns a status code: 0 when valid.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netaudio/conmon/conmon_local_proto.h"

unsigned cl_validate_session(const cl_header_t *hdr, const uint8_t *msg, size_t len);      // NULL, Connect, Disconnect, Networks Changed
unsigned cl_validate_names(const cl_header_t *hdr, const uint8_t *msg, size_t len);        // name and domain changes
unsigned cl_validate_subscription(const cl_header_t *hdr, const uint8_t *msg, size_t len); // Register .. Subscriptions Changed
unsigned cl_validate_channel(const cl_header_t *hdr, const uint8_t *msg, size_t len);      // Send Message, channel messages, legacy metering

inline uint16_t cl_class_of(const cl_header_t *hdr)
{
    return static_cast<uint16_t>(hdr->status & CL_STATUS_CODE_MASK);
}

// Text field at off whose NUL must lie within min(field_size, len - off)
// bytes; *text_len gets the length.
bool cl_text_terminated(const uint8_t *msg, size_t len, size_t off, size_t field_size, size_t *text_len);

// Minimum size of a subscription list of this version, from its count field;
// false when the count field itself is missing.
bool cl_subscription_list_min_size(const cl_header_t *hdr, const uint8_t *msg, size_t len, size_t *min_size);
