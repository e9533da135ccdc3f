// Listing and changing the network interfaces that the PC's audio-network
// services use.
#include "engine/engine_internal.h"
#include "engine/engine_log.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kListedInterfaces = 10;

struct AvailableInterface {
    std::u16string name;
    uint8_t mac[6];
};

// What the interface service offers: its interfaces and how many it can use.
// Empty until the ConMon Manager client reports them.
struct InterfaceService {
    std::vector<AvailableInterface> available;
    std::vector<AvailableInterface> current;
    int supported = 2;
};
InterfaceService g_service;

std::string narrow(const std::u16string &wide)
{
    std::string out;
    for (char16_t c : wide)
        out.push_back(c < 0x80 ? char(c) : '?');
    return out;
}

void fill_entry(NicEntry &entry, const AvailableInterface &iface)
{
    std::memset(&entry, 0, sizeof entry);
    for (size_t i = 0; i < iface.name.size() && i + 1 < size_t(kNicNameUnits); ++i)
        entry.name[i] = iface.name[i];
    std::memcpy(entry.mac, iface.mac, sizeof entry.mac);
}

const AvailableInterface *find_available(const char16_t *name)
{
    for (const AvailableInterface &iface : g_service.available)
        if (iface.name == name)
            return &iface;
    return nullptr;
}

}  // namespace

void nic_list_interfaces()
{
    NicEntry entries[kListedInterfaces];
    NicEntry primary{}, secondary{};
    const int count = int(g_service.available.size());
    engine_log_event("Listing interfaces... %d found", count);
    const int listed = count < kListedInterfaces ? count : kListedInterfaces;
    for (int i = 0; i < listed; ++i) {
        fill_entry(entries[i], g_service.available[size_t(i)]);
        engine_log_event("Interfaces %d %s", i, narrow(g_service.available[size_t(i)].name).c_str());
    }
    for (size_t k = 0; k < g_service.current.size(); ++k) {
        const std::string name = narrow(g_service.current[k].name);
        engine_log_stdout("CURRENT NIC: %d '%s'", int(k), name.c_str());
        engine_log_event("CURRENT NIC: %d '%s'", int(k), name.c_str());
        fill_entry(k == 0 ? primary : secondary, g_service.current[k]);
    }
    if (AvailableNICsCallback cb = engine_callbacks().available_nics.load())
        cb(uint16_t(listed), entries, g_service.current.empty() ? nullptr : &primary,
           g_service.current.size() < 2 ? nullptr : &secondary);
}

void nic_change_interfaces(const char16_t *primary, const char16_t *secondary)
{
    engine_log_stdout("*************ABOUT TO RECONFIGURE INTERFACES************");
    device_close_all();
    std::vector<const AvailableInterface *> config;
    engine_log_stdout("*************TRYING TO ADD INTERFACES************");
    bool go_ahead = true;
    if (primary[0]) {
        engine_log_stdout("*************TRYING TO ADD PRIMARY INTERFACE************");
        if (const AvailableInterface *iface = find_available(primary)) {
            config.push_back(iface);
            engine_log_stdout("*************ADDED INTERFACE************");
        } else {
            go_ahead = false;
            engine_log_stdout("*************NOT GOING AHEAD could not find iface************");
        }
        engine_log_stdout("*************INTERFACE NAME %s************",
                          narrow(primary).c_str());
    } else {
        config.push_back(nullptr);
    }
    if (go_ahead) {
        if (!secondary[0]) {
            config.push_back(nullptr);
        } else if (g_service.supported >= 2) {
            engine_log_stdout("*************TRYING TO ADD SECONDARY INTERFACE************");
            if (const AvailableInterface *iface = find_available(secondary)) {
                config.push_back(iface);
                engine_log_stdout("*************ADDED INTERFACE %s************",
                                  narrow(secondary).c_str());
            } else {
                engine_log_stdout(
                    "*************NOT GOING AHEAD (failed to find secondary)************");
                go_ahead = false;
            }
        }
    }
    if (go_ahead) {
        // The edited configuration goes to the ConMon Manager once its client
        // exists; without one there is nothing to apply it to.
        engine_log_stdout("*************GOING AHEAD WITH CHANGE************");
    }
    engine_log_stdout("***********ABOUT TO RECREATE CONMON CLIENT***********");
    if (NicsChangedCallback cb = engine_callbacks().nics_changed.load())
        cb(go_ahead);
}
