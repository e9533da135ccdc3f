/*
 * Adapts the rack network to the Domain Manager's Directory interface. devices() builds one Device
 * per present rack, taking its domain from a map keyed by the rack's device id, so a renamed rack
 * keeps its domain. arcp() forwards tunnelled ARCP to the named rack's responder, and conmon()
 * forwards tunnelled ConMon to the ConMon server. attach() installs a tap on that server so the
 * racks' monitoring messages reach DdmSim::relay. The tap carries this object as its user pointer,
 * so the destructor detaches it first.
 */
#include "sim/ddm/ddm_racks.h"

#include <cstring>

namespace osim::ddm {

namespace {

// Renders the 8-byte id as 16 lowercase hex digits; e.g. bytes 01 02 03 04 05 06 07 08 give
// "0102030405060708". Each snprintf writes two digits and a NUL, and the next call overwrites that
// NUL.
std::string key_of(const uint8_t id[8])
{
    char text[17];
    for (int i = 0; i < 8; ++i)
        std::snprintf(text + 2 * i, 3, "%02x", id[i]);
    return text;
}

} // namespace

RackDirectory::RackDirectory(RackNetwork &network, osim_conmon_t *server) : network_(network), server_(server) {}

RackDirectory::~RackDirectory()
{
    // Clears the server's tap before the object goes, so the server never calls on_tap with a
    // dangling pointer.
    attach(nullptr);
}

void RackDirectory::domain_address(const uint8_t device_id[8], uint8_t out[8])
{
    // Two fixed leading bytes, then the device id's last six bytes; the id's first two bytes are
    // not kept.
    out[0] = 0xda;
    out[1] = 0xd0;
    std::memcpy(out + 2, device_id + 2, 6);
}

aud_error_t RackDirectory::assign(const std::string &rack, uint16_t domain_id)
{
    osim_rack_t *r = network_.rack(rack);
    if (!r)
        return AUD_ERR_NOTFOUND;
    // Keyed by device id rather than name, so the assignment survives a rename; a later assign
    // replaces an earlier one, and domain 0 is stored like any other id.
    domains_[key_of(osim_rack_config(r)->device_id)] = domain_id;
    return AUD_SUCCESS;
}

uint16_t RackDirectory::domain_of(const std::string &rack) const
{
    osim_rack_t *r = network_.rack(rack);
    if (!r)
        return 0;
    // An unknown rack and an unassigned one both read as 0.
    auto it = domains_.find(key_of(osim_rack_config(r)->device_id));
    return it == domains_.end() ? 0 : it->second;
}

void RackDirectory::attach(DdmSim *sim)
{
    sim_ = sim;
    // A null sim removes the tap entirely rather than leaving one that drops messages.
    if (server_)
        osim_conmon_set_tap(server_, sim ? &RackDirectory::on_tap : nullptr, sim ? this : nullptr);
}

void RackDirectory::on_tap(void *user, const char *device_name, uint16_t channel_type, const uint8_t *message,
                           size_t len)
{
    auto *self = static_cast<RackDirectory *>(user);
    if (self->sim_)
        self->sim_->relay(device_name, channel_type, message, len);
}

std::vector<Device> RackDirectory::devices()
{
    std::vector<Device> out;
    for (size_t i = 0; i < network_.size(); ++i) {
        osim_rack_t *rack = network_.rack(i);
        const ArcpResponder *arcp = network_.arcp(i);
        // Racks without a rack object or ARCP responder, or marked vanished, are left out, so
        // running lookups report them gone at their next evaluation.
        if (!rack || !arcp || osim_rack_vanished(rack))
            continue;
        const osim_rack_config_t *c = osim_rack_config(rack);
        const ostrand::sim::MdnsRack advert = network_.advert(i);
        Device d;
        auto it = domains_.find(key_of(c->device_id));
        // Unassigned racks get domain 0, which the manager treats as no domain and never permits.
        d.domain_id = it == domains_.end() ? 0 : it->second;
        d.process_id = c->process_id;
        DeviceRecord &r = d.record;
        r.name = arcp->name();
        r.host = advert.host + ".local";
        std::memcpy(r.device_id, c->device_id, 8);
        std::memcpy(r.model_id, c->model_id, 8);
        domain_address(c->device_id, r.domain_address);
        r.ipv4 = arcp->address();
        // Both services are published: ARCP at the responder's port, ConMon at the advert's port,
        // each with its TXT data re-encoded as record data.
        r.services.push_back({"_netaudio-arc._udp", arcp->port(), txt_rdata(advert.arc_txt), true});
        r.services.push_back({"_netaudio-cmc._udp", advert.cmc_port, txt_rdata(advert.cmc_txt), true});
        out.push_back(std::move(d));
    }
    return out;
}

bool RackDirectory::arcp(const Device &device, const uint8_t *request, size_t len, Bytes *reply)
{
    // Found again by the name taken in devices(); no responder and no answer both give false.
    ArcpResponder *responder = network_.arcp(device.record.name);
    return responder && responder->answer(request, len, reply);
}

bool RackDirectory::conmon(const Device &device, uint16_t msg_type, const uint8_t vendor_id[8], const uint8_t *body,
                           uint16_t body_len)
{
    // False without a server, or when the server does not accept the control message.
    return server_ && osim_conmon_control(server_, device.record.name.c_str(), msg_type, vendor_id, body,
                                          body_len) == AUD_SUCCESS;
}

} // namespace osim::ddm
