// Simulated racks as a network sees them: each is a device behind the
// simulated local ConMon server, answers ARCP on a UDP port of its own, and
// is advertised over the simulated mDNS responder ("_netaudio-cmc._udp" and
// "_netaudio-arc._udp" with its ARCP and router versions, and "safe" while in
// safe mode). A rename over ARCP reaches all three: the old advert leaves
// with a goodbye, the new one is announced, and the ConMon name follows.
//
// Everything but the mDNS responder runs on the given event loop; call it
// from the loop's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "netaudio/platform/aud_runloop.h"
#include "sim/conmon_server.h"
#include "sim/mdns/sim_mdns.h"
#include "sim/racks/arcp_responder.h"
#include "sim/racks/rack_sim.h"

namespace osim {

struct RackSpec {
    osim_rack_config_t rack;
    ArcpConfig arcp;
};

// One rack of the model ("Aster", "Birch", "Cedar" or another maker's) with
// preamps channels and the defaults of osim_rack_config_init and
// arcp_config_for_rack; seed makes the ids (and picks the names form).
RackSpec rack_spec(const std::string &name, const std::string &model, uint8_t preamps, uint32_t seed);
// count racks named "<prefix> 01", "<prefix> 02", ... with seeds first_seed on.
std::vector<RackSpec> rack_specs(unsigned count, const std::string &model, uint8_t preamps,
                                 const std::string &prefix = "Rack", uint32_t first_seed = 1);

struct RackNetworkOptions {
    uint32_t address = 0x7f000001;  // ARCP sockets and the racks' A records (host order)
    uint16_t first_arcp_port = 0;   // racks take consecutive ports from here; 0: any free port
    bool mdns = true;
    // Interfaces the adverts go out on; empty: the loopback interface.
    std::vector<ostrand::sim::MdnsInterface> mdns_interfaces;
    ostrand::sim::MdnsTtls ttls;
};

class RackNetwork {
public:
    RackNetwork(aud_runloop_t *loop, osim_conmon_t *server);
    ~RackNetwork();
    RackNetwork(const RackNetwork &) = delete;
    RackNetwork &operator=(const RackNetwork &) = delete;

    // Starts the mDNS responder (when asked for).
    aud_error_t start(const RackNetworkOptions &options);
    // Goodbyes for every advert when asked, then every rack is released.
    void stop(bool say_goodbye = true);

    // The racks join together: their adverts leave back to back. On failure
    // none of them stays.
    aud_error_t add_racks(const std::vector<RackSpec> &specs);
    aud_error_t add_rack(const RackSpec &spec) { return add_racks({spec}); }
    // The rack leaves: goodbye, ConMon device gone, ARCP port closed.
    aud_error_t remove_rack(const std::string &name);
    // Announces the rack's advert again (after a change of safe mode or versions).
    aud_error_t readvertise(const std::string &name);

    size_t size() const;
    osim_rack_t *rack(size_t i) const;
    ArcpResponder *arcp(size_t i) const;
    // By current name, ignoring case; null when none.
    osim_rack_t *rack(const std::string &name) const;
    ArcpResponder *arcp(const std::string &name) const;
    // What the rack's adverts hold now.
    ostrand::sim::MdnsRack advert(size_t i) const;
    ostrand::sim::MdnsResponder &mdns();

private:
    struct Entry;
    aud_error_t create(const RackSpec &spec, uint16_t port, std::unique_ptr<Entry> *out);
    uint16_t rename(Entry *entry, const std::string &from, const std::string &to);
    ostrand::sim::MdnsRack advert_of(const Entry &entry, const std::string &name) const;
    size_t index_of(const std::string &name) const;

    aud_runloop_t *loop_;
    osim_conmon_t *server_;
    RackNetworkOptions options_;
    bool mdns_running_ = false;
    uint16_t racks_added_ = 0;
    ostrand::sim::MdnsResponder mdns_;
    std::vector<std::unique_ptr<Entry>> entries_;
};

} // namespace osim
