// The simulated rack's ARCP request handling: any datagram gets a well-formed
// reply or none, and the rack's state stays usable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "netaudio/platform/aud_runloop.h"
#include "sim/racks/rack_network.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static aud_runloop_t *loop = [] {
        aud_runloop_t *l = nullptr;
        if (aud_runloop_new(nullptr, &l) != AUD_SUCCESS)
            std::abort();
        return l;
    }();
    static std::unique_ptr<osim::ArcpResponder> rack = [] {
        osim::RackSpec spec = osim::rack_spec("Stage Left", "Aster", 16, 1);
        spec.arcp.label_count = 8; // small, so that a run can fill it
        std::unique_ptr<osim::ArcpResponder> r;
        if (osim::ArcpResponder::create(loop, spec.arcp, &r) != AUD_SUCCESS)
            std::abort();
        return r;
    }();
    std::vector<uint8_t> reply;
    if (rack->answer(data, size, &reply)) {
        // A reply is a whole message: header, its own length, at most 1400 bytes.
        if (reply.size() < 10 || reply.size() > 1400 || (size_t{reply[2]} << 8 | reply[3]) != reply.size())
            std::abort();
    }
    return 0;
}
