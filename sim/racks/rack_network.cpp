/*
 * Keeps one Entry per simulated rack, pairing the ConMon-side rack with its ARCP responder, and
 * keeps the mDNS adverts in step with both. add_racks builds the entries and gives out ports. The
 * adverts are announced only once every entry of the call exists. Two hooks tie the parts
 * together. The responder's rename hook checks that the new name is unique, renames the ConMon
 * device and swaps the adverts. The rack's vanish hook silences the responder and withdraws the
 * advert. start stores the options whose address and first port later racks use, so it should come
 * before add_racks.
 */
#include "sim/racks/rack_network.h"

#include <cstdio>
#include <strings.h>

#include "netaudio/platform/aud_interface.h"
#include "sim/racks/arcp_message.h"

namespace osim {

// The destructor body runs before the members are destroyed, so the rack and its ConMon device go
// first and the ARCP responder after.
struct RackNetwork::Entry {
    osim_rack_t *rack = nullptr;
    std::unique_ptr<ArcpResponder> arcp;

    ~Entry() { osim_rack_release(rack); }
};

namespace {

// A rack that vanished mid-update leaves the rest of the network too: its
// routing port falls silent and its adverts say goodbye.
void on_rack_vanished(void *user, osim_rack_t *rack)
{
    // user is the RackNetwork registered in create. The rack is looked up by its current name, and
    // the silent fault is added to whatever faults are already set. The entry itself stays in the
    // network.
    auto *network = static_cast<RackNetwork *>(user);
    const std::string name = osim_rack_config(rack)->name;
    if (ArcpResponder *arcp = network->arcp(name)) {
        ArcpFaults faults = arcp->faults();
        faults.silent = true;
        arcp->set_faults(faults);
    }
    (void)network->mdns().remove_rack(name);
}

std::string version_text(unsigned major, unsigned minor, unsigned patch)
{
    char text[16];
    (void)std::snprintf(text, sizeof text, "%u.%u.%u", major, minor, patch);
    return text;
}

} // namespace

// osim_rack_config_init sets 16 preamps, which is overridden here. The seed then also decides the
// names form inside arcp_config_for_rack.
RackSpec rack_spec(const std::string &name, const std::string &model, uint8_t preamps, uint32_t seed)
{
    RackSpec spec;
    osim_rack_config_init(&spec.rack, name.c_str(), model.c_str(), seed);
    spec.rack.preamp_count = preamps;
    arcp_config_for_rack(&spec.arcp, &spec.rack, model.c_str(), seed);
    return spec;
}

// The names are written into 33 bytes, so the prefix "Rack" gives "Rack 01" to "Rack 99", then
// "Rack 100". Each rack gets seed first_seed + i.
std::vector<RackSpec> rack_specs(unsigned count, const std::string &model, uint8_t preamps,
                                 const std::string &prefix, uint32_t first_seed)
{
    std::vector<RackSpec> out;
    for (unsigned i = 0; i < count; ++i) {
        char name[33];
        (void)std::snprintf(name, sizeof name, "%s %02u", prefix.c_str(), i + 1);
        out.push_back(rack_spec(name, model, preamps, first_seed + i));
    }
    return out;
}

RackNetwork::RackNetwork(aud_runloop_t *loop, osim_conmon_t *server) : loop_(loop), server_(server) {}

RackNetwork::~RackNetwork()
{
    stop(false);
}

// The options are stored even with mDNS off, so their address and first port still apply to later
// racks. With mDNS off the responder is not marked running, so start may be called again.
aud_error_t RackNetwork::start(const RackNetworkOptions &options)
{
    if (!loop_ || !server_ || mdns_running_)
        return AUD_ERR_INVALIDSTATE;
    options_ = options;
    if (!options.mdns)
        return AUD_SUCCESS;
    std::vector<ostrand::sim::MdnsInterface> interfaces = options.mdns_interfaces;
    if (interfaces.empty()) {
        aud_interface_t lo;
        if (aud_error_t e = aud_interface_first_loopback(&lo))
            return e;
        // With no interfaces given, the adverts use the first loopback interface at 127.0.0.1.
        interfaces.push_back({lo.index, 0x7f000001});
    }
    if (aud_error_t e = mdns_.start(interfaces, options.ttls))
        return e;
    mdns_running_ = true;
    return AUD_SUCCESS;
}

void RackNetwork::stop(bool say_goodbye)
{
    if (mdns_running_)
        mdns_.stop(say_goodbye);
    mdns_running_ = false;
    // Clearing the entries destroys each Entry, which releases its rack and ConMon device and
    // closes its ARCP port.
    entries_.clear();
}

// If the responder cannot be created, the local entry is destroyed on return, which releases the
// rack just added to ConMon.
aud_error_t RackNetwork::create(const RackSpec &spec, uint16_t port, std::unique_ptr<Entry> *out)
{
    auto entry = std::make_unique<Entry>();
    if (aud_error_t e = osim_rack_new(server_, &spec.rack, &entry->rack))
        return e;
    osim_rack_set_runloop(entry->rack, loop_);
    osim_rack_set_vanish_hook(entry->rack, on_rack_vanished, this);
    ArcpConfig config = spec.arcp;
    config.name = spec.rack.name;
    config.address = options_.address;
    // A port set in the spec's own ARCP config takes precedence over the one handed out here.
    if (config.port == 0)
        config.port = port;
    if (aud_error_t e = ArcpResponder::create(loop_, config, &entry->arcp))
        return e;
    // The pointer stays valid when entries_ grows, because each Entry lives on the heap. The hook
    // is owned by the responder inside that same Entry, so it cannot outlive it.
    Entry *raw = entry.get();
    entry->arcp->set_rename_hook(
        [this, raw](const std::string &from, const std::string &to) { return rename(raw, from, to); });
    *out = std::move(entry);
    return AUD_SUCCESS;
}

aud_error_t RackNetwork::add_racks(const std::vector<RackSpec> &specs)
{
    if (!loop_ || !server_)
        return AUD_ERR_INVALIDSTATE;
    std::vector<std::unique_ptr<Entry>> added;
    for (const RackSpec &spec : specs) {
        // Ports follow a count that never goes down. For example, with first port 5000, two racks
        // added earlier and this being the third spec of the call, the port is 5000 + 2 + 2 =
        // 5004, and ports of removed racks are not reused.
        const uint16_t port =
            options_.first_arcp_port ? static_cast<uint16_t>(options_.first_arcp_port + racks_added_ + added.size())
                                     : 0;
        std::unique_ptr<Entry> entry;
        if (aud_error_t e = create(spec, port, &entry))
            return e; // those of this call made so far go with `added`
        added.push_back(std::move(entry));
    }
    std::vector<ostrand::sim::MdnsRack> adverts;
    for (const auto &entry : added)
        adverts.push_back(advert_of(*entry, entry->arcp->name()));
    // If the adverts fail, returning destroys `added`, so every rack of this call leaves ConMon
    // and racks_added_ stays as it was.
    if (mdns_running_)
        if (aud_error_t e = mdns_.add_racks(adverts))
            return e;
    racks_added_ = static_cast<uint16_t>(racks_added_ + added.size());
    for (auto &entry : added)
        entries_.push_back(std::move(entry));
    return AUD_SUCCESS;
}

// The not-found result is entries_.size(), which the index accessors treat as out of range and
// turn into null or an empty advert.
size_t RackNetwork::index_of(const std::string &name) const
{
    for (size_t i = 0; i < entries_.size(); ++i)
        if (strcasecmp(entries_[i]->arcp->name().c_str(), name.c_str()) == 0)
            return i;
    return entries_.size();
}

aud_error_t RackNetwork::remove_rack(const std::string &name)
{
    const size_t i = index_of(name);
    if (i == entries_.size())
        return AUD_ERR_NOTFOUND;
    // The goodbye uses the responder's current name, which may differ in case from the name asked
    // for.
    if (mdns_running_)
        (void)mdns_.remove_rack(entries_[i]->arcp->name());
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    return AUD_SUCCESS;
}

aud_error_t RackNetwork::readvertise(const std::string &name)
{
    const size_t i = index_of(name);
    if (i == entries_.size())
        return AUD_ERR_NOTFOUND;
    // When mDNS is not running, this succeeds without doing anything.
    return mdns_running_ ? mdns_.add_rack(advert(i)) : AUD_SUCCESS;
}

// The rack itself is skipped in the name check, so a change of case alone is allowed. A ConMon
// refusal, including an empty name or one over 31 characters, is also reported as name in use.
uint16_t RackNetwork::rename(Entry *entry, const std::string &from, const std::string &to)
{
    for (const auto &other : entries_)
        if (other.get() != entry && strcasecmp(other->arcp->name().c_str(), to.c_str()) == 0)
            return arcp::RESULT_NAME_IN_USE;
    if (osim_rack_set_name(entry->rack, to.c_str()) != AUD_SUCCESS)
        return arcp::RESULT_NAME_IN_USE;
    if (mdns_running_) {
        (void)mdns_.remove_rack(from);
        (void)mdns_.add_rack(advert_of(*entry, to));
    }
    return arcp::RESULT_SUCCESS;
}

// The name is passed in because during a rename the responder still holds the old one.
ostrand::sim::MdnsRack RackNetwork::advert_of(const Entry &entry, const std::string &name) const
{
    const osim_rack_config_t *c = osim_rack_config(entry.rack);
    const ArcpConfig &a = entry.arcp->config();
    ostrand::sim::MdnsRack r = ostrand::sim::rack_from_ids(name, c->model_id, c->device_id, c->process_id,
                                                           c->preamp_count);
    r.address = options_.address;
    r.arc_port = entry.arcp->port();
    // The ARCP version is split into nibble fields. For example, 0x2801 gives 0x2801 >> 12 = 2,
    // (0x2801 >> 8) & 0xf = 8 and 0x2801 & 0xff = 1, which is "2.8.1".
    r.arc_txt = {{"arcp_vers", version_text(a.arcp_version >> 12, (a.arcp_version >> 8) & 0xf, a.arcp_version & 0xff)},
                 {"router_vers", version_text(a.router_version[0], a.router_version[1], a.router_version[2])}};
    // Safe mode is advertised by the key's presence alone, with an empty value.
    if (a.safe_mode)
        r.arc_txt.emplace_back("safe", "");
    return r;
}

size_t RackNetwork::size() const { return entries_.size(); }
osim_rack_t *RackNetwork::rack(size_t i) const { return i < entries_.size() ? entries_[i]->rack : nullptr; }
ArcpResponder *RackNetwork::arcp(size_t i) const { return i < entries_.size() ? entries_[i]->arcp.get() : nullptr; }
osim_rack_t *RackNetwork::rack(const std::string &name) const { return rack(index_of(name)); }
ArcpResponder *RackNetwork::arcp(const std::string &name) const { return arcp(index_of(name)); }

ostrand::sim::MdnsRack RackNetwork::advert(size_t i) const
{
    return i < entries_.size() ? advert_of(*entries_[i], entries_[i]->arcp->name()) : ostrand::sim::MdnsRack{};
}

ostrand::sim::MdnsResponder &RackNetwork::mdns() { return mdns_; }

} // namespace osim
