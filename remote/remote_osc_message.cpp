/*
 * Turns one UDP datagram into an OscCommand. Size and bundle checks come first, then liblo parses
 * a copy, and the address and type tags must match one of three fixed entries before any argument
 * is read. Gain, pad and phantom are each filled only for their own address. A refused command may
 * still carry the rack and preamp, so only a non-empty refusal marks a refusal.
 */
#include "remote/remote_osc_message.h"

#include "core/values.h"

#include <lo/lo_lowlevel.h>

#include <cmath>
#include <memory>
#include <type_traits>
#include <vector>

namespace remote {

namespace {

// Larger datagrams are no message of ours.
constexpr size_t kLargestMessage = 1024;

// Deleter for the unique_ptr below, so the deserialised liblo message is freed on every return
// path.
struct MessageFree {
    void operator()(lo_message m) const { lo_message_free(m); }
};

}  // namespace

OscCommand decode_osc(const uint8_t *data, size_t size, bool phantom_allowed)
{
    OscCommand out;
    // OSC packets are padded to multiples of 4 bytes, so a 13-byte datagram is refused here, as is
    // a 1028-byte one for its size, before liblo sees either.
    if (size == 0 || size > kLargestMessage || size % 4 != 0) {
        out.refusal = "a malformed OSC packet (" + std::to_string(size) + " bytes)";
        return out;
    }
    // OSC bundles begin with '#'; a single message begins with its '/' address.
    if (data[0] == '#') {
        out.refusal = "an OSC bundle (only single messages are taken)";
        return out;
    }
    // liblo reads the copy; its interface takes non-const data.
    std::vector<uint8_t> copy(data, data + size);
    // The message is deserialised only when a path was found; the result code is not looked at,
    // and a null message counts as malformed.
    const char *path = lo_get_path(copy.data(), ssize_t(size));
    int result = 0;
    std::unique_ptr<std::remove_pointer_t<lo_message>, MessageFree> m(
        path ? lo_message_deserialise(copy.data(), size, &result) : nullptr);
    if (!path || !m) {
        out.refusal = "a malformed OSC packet";
        return out;
    }
    const std::string address = path;
    const char *types_text = lo_message_get_types(m.get());
    const std::string types = types_text ? types_text : "";
    struct Known {
        const char *address;
        const char *types;
    };
    // Type tags are compared as whole strings, so an extra or missing argument refuses; that exact
    // match is what makes argv[0], argv[1] and argv[2] present with the types read below.
    static const Known kKnown[] = {{"/ostrand/gain", "sif"}, {"/ostrand/pad", "sii"}, {"/ostrand/phantom", "sii"}};
    const Known *known = nullptr;
    for (const Known &k : kKnown)
        if (address == k.address)
            known = &k;
    if (!known) {
        out.refusal = "an unknown OSC address " + address;
        return out;
    }
    if (types != known->types) {
        out.refusal = address + " with type tags \"" + types + "\" (it takes \"" + known->types + "\")";
        return out;
    }
    lo_arg **argv = lo_message_get_argv(m.get());
    out.change.rack = &argv[0]->s;
    const int32_t preamp = argv[1]->i;
    // Preamps arrive counting from 1 and are stored counting from 0, so preamp 1 becomes 0 and
    // preamp 0 is refused.
    if (preamp < 1 || preamp > core::kMaxPreamps) {
        out.refusal = address + " for preamp " + std::to_string(preamp) + " (preamps count from 1)";
        return out;
    }
    out.change.preamp = preamp - 1;
    // Only the gain entry has 'f' as its third tag; pad and phantom fall through to the integer
    // path.
    if (known->types[2] == 'f') {
        const float db = argv[2]->f;
        // The float is scaled by 256 around kGainZero and rounded, so 1.5 gives kGainZero + 384;
        // NaN and infinity become -1 so the range check refuses them, and the range keeps the code
        // inside uint16_t.
        const double code = std::isfinite(db) ? std::round(double(core::kGainZero) + double(db) * 256.0) : -1;
        if (!(code >= 0 && code <= 65535)) {
            out.refusal = address + " with a gain out of range";
            return out;
        }
        out.change.gain = uint16_t(code);
        return out;
    }
    const int32_t on = argv[2]->i;
    // Pad and phantom share this check, so 2 or -1 is refused for both.
    if (on != 0 && on != 1) {
        out.refusal = address + " with " + std::to_string(on) + " (it takes 0 or 1)";
        return out;
    }
    if (address == "/ostrand/pad") {
        out.change.pad = on == 1;
        return out;
    }
    // Turning +48 V off is always taken; only turning it on needs phantom_allowed.
    if (on == 1 && !phantom_allowed) {
        out.refusal = "+48 V on over OSC for preamp " + std::to_string(preamp) + " of \"" + out.change.rack +
                      "\" (serve needs --osc-phantom for that)";
        return out;
    }
    out.change.phantom = on == 1;
    return out;
}

}  // namespace remote
