// The OSC messages the remote takes, decoded by liblo: /ostrand/gain "sif",
// /ostrand/pad and /ostrand/phantom "sii", nothing else.
#pragma once

#include "remote/remote_control.h"

#include <cstdint>
#include <string>

namespace remote {

// What one datagram asks for, or why it is refused.
struct OscCommand {
    PreampChange change;
    std::string refusal;  // set when refused
};
// Decodes a datagram (addresses and type tags checked exactly). +48 V on is
// refused unless phantom_allowed.
OscCommand decode_osc(const uint8_t *data, size_t size, bool phantom_allowed);

}  // namespace remote
