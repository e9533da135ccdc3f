// The racks of the simulated network as the simulated Domain Manager's
// devices: each rack put in a domain is found by lookups (with its ARCP and
// ConMon services), takes tunnelled ARCP through its ArcpResponder and
// tunnelled ConMon through the simulated local server's device, and its
// monitoring messages go back to subscribed Domain Manager clients.
// Loop thread only, like the racks.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "sim/conmon_server.h"
#include "sim/ddm/ddm_sim.h"
#include "sim/racks/rack_network.h"

namespace osim::ddm {

class RackDirectory : public Directory {
public:
    RackDirectory(RackNetwork &network, osim_conmon_t *server);
    ~RackDirectory() override;
    RackDirectory(const RackDirectory &) = delete;
    RackDirectory &operator=(const RackDirectory &) = delete;

    // Puts the rack (by its current name) into a domain (0: none); the rack
    // stays there when renamed. NOTFOUND for a rack the network lacks.
    aud_error_t assign(const std::string &rack, uint16_t domain_id);
    uint16_t domain_of(const std::string &rack) const;
    // Monitoring messages of the racks go to this manager (null: nowhere).
    void attach(DdmSim *sim);

    std::vector<Device> devices() override;
    bool arcp(const Device &device, const uint8_t *request, size_t len, Bytes *reply) override;
    bool conmon(const Device &device, uint16_t msg_type, const uint8_t vendor_id[8], const uint8_t *body,
                uint16_t body_len) override;

    // The address a rack has in its domain: derived from its device id.
    static void domain_address(const uint8_t device_id[8], uint8_t out[8]);

private:
    static void on_tap(void *user, const char *device_name, uint16_t channel_type, const uint8_t *message,
                       size_t len);

    RackNetwork &network_;
    osim_conmon_t *server_;
    DdmSim *sim_ = nullptr;
    std::map<std::string, uint16_t> domains_; // device id (hex) -> domain id
};

} // namespace osim::ddm
