// The simulated network's multicast DNS responder: each simulated rack is
// advertised as "_netaudio-cmc._udp" and "_netaudio-arc._udp" with an A
// record for its host name. It answers multicast and legacy unicast queries,
// announces racks as they appear or change and sends goodbyes when they
// leave. Its DNS encoder is its own, apart from the client's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "netaudio/platform/aud_error.h"

namespace ostrand::sim {

struct MdnsInterface {
    uint32_t index;
    uint32_t address; // host order
};

using TxtEntries = std::vector<std::pair<std::string, std::string>>;

struct MdnsRack {
    std::string name; // instance name, e.g. "Aster-01"
    std::string host; // host label, e.g. "aster-01" (".local" is added)
    uint32_t address = 0x7f000001; // host order
    uint16_t cmc_port = 8800;
    TxtEntries cmc_txt; // "id", "process", "vid", "mf", "model", "channels"
    uint16_t arc_port = 4440;
    TxtEntries arc_txt = {{"arcp_vers", "2.8.1"}, {"router_vers", "4.2.0"}};
    bool advertise_arc = true;
    // Interfaces the rack's service pointers are announced and answered on,
    // and those its SRV and TXT records are answered on (empty: all).
    std::vector<uint32_t> browse_interfaces;
    std::vector<uint32_t> resolve_interfaces;
};

// The TXT entries a rack of the given model gets by default.
TxtEntries default_cmc_txt(const std::string &device_id_hex, uint16_t process,
                           const std::string &model, uint32_t channels);

// A rack from the ids a simulated ConMon device carries: the model id goes
// into TXT "model" as text when it is printable (else as "_" and hex pairs),
// the device id as 16 hex digits. The host label is derived from the name.
MdnsRack rack_from_ids(const std::string &name, const uint8_t model_id[8],
                       const uint8_t device_id[8], uint16_t process_id, uint32_t channels);

// Any other service: one instance with SRV, TXT and (for a host name under
// "local") an A record, e.g. the Domain Manager's
// "default._netaudio-ddm-c._tcp".
struct MdnsService {
    std::string instance;     // "default"
    std::string type;         // "_netaudio-ddm-c"
    std::string proto = "_tcp";
    std::string host;         // SRV target, e.g. "localhost" or "ostrand-ddm.local"
    uint32_t address = 0x7f000001; // host order; answered as A when host ends in ".local"
    uint16_t port = 0;
    TxtEntries txt;
};

struct MdnsTtls {
    uint32_t service = 4500; // PTR
    uint32_t host = 120;     // SRV, TXT, A
};

class MdnsResponder {
public:
    MdnsResponder();
    ~MdnsResponder();
    MdnsResponder(const MdnsResponder &) = delete;
    MdnsResponder &operator=(const MdnsResponder &) = delete;

    // Opens port 5353 on the interfaces and starts answering on a thread of
    // its own.
    aud_error_t start(const std::vector<MdnsInterface> &interfaces, MdnsTtls ttls = {});
    // Sends goodbyes for every rack when asked, then stops the thread.
    void stop(bool say_goodbye = true);

    // Adds the rack and announces it (a rack of that name is replaced).
    aud_error_t add_rack(const MdnsRack &rack);
    // Several racks in one go: all announcements leave back to back.
    aud_error_t add_racks(const std::vector<MdnsRack> &racks);
    // New ConMon TXT entries; announced at once.
    aud_error_t update_cmc_txt(const std::string &name, const TxtEntries &txt);
    // Goodbye records, then the rack is gone.
    aud_error_t remove_rack(const std::string &name);
    // The rack stops answering without a goodbye (a crash): its records
    // expire in the clients' caches.
    aud_error_t forget_rack(const std::string &name);

    // Adds (or replaces) the service and announces it; a goodbye when removed.
    aud_error_t add_service(const MdnsService &service);
    aud_error_t remove_service(const std::string &instance, const std::string &type,
                               const std::string &proto = "_tcp");

    uint64_t queries_answered() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace ostrand::sim
