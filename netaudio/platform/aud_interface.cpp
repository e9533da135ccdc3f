/*
 * Builds the list of network interfaces on Linux, one record per interface index. The data comes
 * from getifaddrs, sysfs, ethtool, the kernel's IPv4 routing table and the resolver configuration.
 * build_list first gathers flags and addresses, then fills each record's kind, gateway, DNS data
 * and link speed, and sorts by kind and then index. build_list_safe turns an allocation failure
 * into NOMEMORY. Every public lookup rebuilds the whole list, so its results describe the system
 * at call time and nothing is kept between calls.
 */
#include "netaudio/platform/aud_interface.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ifaddrs.h>
#include <memory>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <new>
// After the C library's net/if.h, which the kernel header would redefine.
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "netaudio/platform/aud_log.h"
#include "netaudio/platform/aud_resolver.h"

namespace {

// Log lines carry the public entry point's name.
constexpr const char *kListFunction = "aud_interface_list_with_env";

bool path_exists(const std::string &path)
{
    // lstat is used, so a symlink counts as existing even when its target is missing.
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::string read_first_line(const std::string &path)
{
    // Gives an empty string when the file cannot be opened or is empty; the caller reads that as
    // unknown.
    std::ifstream in(path);
    std::string line;
    if (in)
        std::getline(in, line);
    return line;
}

std::string sysfs_dir(const std::string &name)
{
    return "/sys/class/net/" + name + "/";
}

// The driver name through ethtool; works in any network namespace, unlike
// sysfs, which shows the namespace it was mounted in.
std::string driver_name(const std::string &name)
{
    // The datagram socket serves only as a handle for the ioctl and is closed once the ioctl
    // returns.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    ethtool_drvinfo info{};
    info.cmd = ETHTOOL_GDRVINFO;
    ifreq req{};
    // A name longer than ifr_name is cut by snprintf, which always terminates it.
    snprintf(req.ifr_name, sizeof(req.ifr_name), "%s", name.c_str());
    req.ifr_data = reinterpret_cast<char *>(&info);
    std::string driver;
    if (ioctl(fd, SIOCETHTOOL, &req) == 0)
        driver.assign(info.driver, strnlen(info.driver, sizeof(info.driver)));
    close(fd);
    return driver;
}

bool sysfs_is_bluetooth(const std::string &dir)
{
    char link[512];
    // readlink does not terminate its output, so one byte is kept back for the terminator added
    // below. Only the last component of the subsystem link is compared.
    const ssize_t n = readlink((dir + "device/subsystem").c_str(), link, sizeof(link) - 1);
    if (n > 0) {
        link[n] = '\0';
        const char *base = strrchr(link, '/');
        if (base && strcmp(base + 1, "bluetooth") == 0)
            return true;
    }
    // Devices without that subsystem link are checked through their uevent file instead.
    std::ifstream uevent(dir + "uevent");
    std::string line;
    while (std::getline(uevent, line))
        if (line == "DEVTYPE=bluetooth")
            return true;
    return false;
}

void to_utf16(const char *text, char16_t *out, size_t units)
{
    // Decodes UTF-8 into at most units-1 UTF-16 units and always writes the terminator. A lead
    // byte whose continuation bytes run short becomes U+FFFD.
    size_t o = 0;
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    while (*p && o + 1 < units) {
        uint32_t cp = *p++;
        int extra = 0;
        if (cp >= 0xF0) { cp &= 0x07; extra = 3; }
        else if (cp >= 0xE0) { cp &= 0x0F; extra = 2; }
        else if (cp >= 0xC0) { cp &= 0x1F; extra = 1; }
        for (; extra > 0 && (*p & 0xC0) == 0x80; --extra)
            cp = (cp << 6) | (*p++ & 0x3F);
        if (extra > 0)
            cp = 0xFFFD;
        if (cp >= 0x10000) {
            // A surrogate pair needs two units plus the terminator: with units 4 and o at 2, the
            // character is dropped and decoding stops.
            if (o + 2 >= units)
                break;
            cp -= 0x10000;
            out[o++] = static_cast<char16_t>(0xD800 + (cp >> 10));
            out[o++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out[o++] = static_cast<char16_t>(cp);
        }
    }
    out[o] = 0;
}

bool same_name(const char16_t *a, const char16_t *b)
{
    // Names are equal when they end at the same unit or match over all AUD_INTERFACE_NAME_UNITS
    // units; anything past that limit is never compared.
    size_t i = 0;
    for (; i < AUD_INTERFACE_NAME_UNITS && a[i] && a[i] == b[i]; ++i) {
    }
    return i == AUD_INTERFACE_NAME_UNITS || a[i] == b[i];
}

// First gateway per interface name from the kernel's IPv4 routing table.
std::vector<std::pair<std::string, in_addr>> read_gateways()
{
    std::vector<std::pair<std::string, in_addr>> result;
    std::ifstream in("/proc/net/route");
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        // The columns read are interface, destination, gateway and flags. The gateway is parsed as
        // hex and its value is stored unchanged as s_addr. Lines with fewer than four fields are
        // skipped.
        std::istringstream fields(line);
        std::string iface, dest, gateway, flags;
        if (!(fields >> iface >> dest >> gateway >> flags))
            continue;
        const unsigned long gw = strtoul(gateway.c_str(), nullptr, 16);
        const unsigned long fl = strtoul(flags.c_str(), nullptr, 16);
        if (!(fl & 0x2) || gw == 0) // RTF_GATEWAY
            continue;
        // Only the first gateway route seen for an interface is kept.
        if (std::none_of(result.begin(), result.end(), [&](auto &e) { return e.first == iface; }))
            result.emplace_back(iface, in_addr{static_cast<in_addr_t>(gw)});
    }
    return result;
}

struct IfaddrsDeleter {
    void operator()(ifaddrs *p) const { freeifaddrs(p); }
};

aud_error_t build_list(aud_env_t *env, std::vector<aud_interface_t> &out)
{
    aud_log_t *log = aud_env_get_log(env);
    ifaddrs *raw = nullptr;
    // getifaddrs reports failure through errno, which aud_error_last_os maps.
    if (getifaddrs(&raw) != 0)
        return aud_error_last_os();
    // The address list is freed through freeifaddrs on every return, including when an exception
    // is thrown.
    std::unique_ptr<ifaddrs, IfaddrsDeleter> addrs(raw);

    // One record per interface index; getifaddrs gives a link entry and an
    // entry per address. IPv4 labels look like "eth0:1".
    std::vector<aud_interface_t> list;
    // Runs parallel to list and holds each record's ARP hardware type, which stays ARPHRD_VOID
    // until a link entry supplies one.
    std::vector<unsigned> hw_types;
    for (ifaddrs *a = raw; a; a = a->ifa_next) {
        if (!a->ifa_name)
            continue;
        std::string name = a->ifa_name;
        const size_t colon = name.find(':');
        if (colon != std::string::npos)
            name.resize(colon);
        const unsigned index = if_nametoindex(name.c_str());
        // Entries whose name has no kernel index are skipped.
        if (index == 0)
            continue;
        auto it = std::find_if(list.begin(), list.end(), [&](auto &r) { return r.index == index; });
        if (it == list.end()) {
            aud_interface_t rec{};
            rec.index = index;
            snprintf(rec.adapter_name, sizeof(rec.adapter_name), "%s", name.c_str());
            to_utf16(rec.adapter_name, rec.name, AUD_INTERFACE_NAME_UNITS);
            // Flags come from the first entry seen for the index; later entries only add
            // addresses.
            rec.loopback = a->ifa_flags & IFF_LOOPBACK;
            rec.multicast = a->ifa_flags & IFF_MULTICAST;
            rec.link_up = (a->ifa_flags & IFF_UP) && (a->ifa_flags & IFF_RUNNING);
            list.push_back(rec);
            hw_types.push_back(ARPHRD_VOID);
            it = list.end() - 1;
        }
        const size_t pos = static_cast<size_t>(it - list.begin());
        if (!a->ifa_addr)
            continue;
        if (a->ifa_addr->sa_family == AF_PACKET) {
            sockaddr_ll ll;
            memcpy(&ll, a->ifa_addr, sizeof(ll));
            hw_types[pos] = ll.sll_hatype;
            // Hardware address bytes beyond the record's field are dropped.
            const size_t len = std::min<size_t>(ll.sll_halen, sizeof(it->hardware_address));
            memcpy(it->hardware_address, ll.sll_addr, len);
            it->hardware_address_len = static_cast<uint8_t>(len);
        } else if (a->ifa_addr->sa_family == AF_INET && it->address.len == 0) {
            aud_sockaddr_from_system(&it->address, a->ifa_addr, sizeof(sockaddr_in));
            it->address.in.sin_port = 0;
            if (a->ifa_netmask) {
                sockaddr_in mask;
                memcpy(&mask, a->ifa_netmask, sizeof(mask));
                it->netmask = mask.sin_addr;
            }
        }
    }

    const auto gateways = read_gateways();
    // Linux keeps one resolver configuration for every interface.
    aud_resolver_config_t resolver{};
    (void)aud_resolver_read_config(&resolver);
    in_addr dns{};
    if (resolver.nameserver_count > 0)
        dns = resolver.nameservers[0];
    const std::string suffix = resolver.domain;

    for (size_t i = 0; i < list.size(); ++i) {
        aud_interface_t &rec = list[i];
        const std::string name = rec.adapter_name;
        const std::string dir = sysfs_dir(name);
        const std::string driver = driver_name(name);
        aud_interface_facts_t facts{};
        facts.loopback = rec.loopback;
        facts.hardware_type = hw_types[i];
        // Each fact is probed separately; aud_interface_classify then decides the kind from them.
        facts.wireless = path_exists(dir + "wireless") || path_exists(dir + "phy80211");
        facts.has_device = path_exists(dir + "device");
        // The ethtool driver name works in any namespace, and the sysfs markers cover drivers it
        // does not name.
        facts.is_bridge_tun_tap_veth = driver == "bridge" || driver == "tun" || driver == "veth" ||
                                       path_exists(dir + "bridge") || path_exists(dir + "tun_flags");
        facts.bluetooth = sysfs_is_bluetooth(dir);
        rec.kind = aud_interface_classify(&facts);

        // Only 16 bits fit, so an index of 70000 gives 4464 and a warning is logged.
        rec.pktinfo_index = static_cast<uint16_t>(rec.index & 0xFFFF);
        if (rec.index > 0xFFFF)
            aud_log(log, AUD_LOG_WARNING,
                    "%s: Possible windows interface index corruption: interface %s claims to have "
                    "index %d.Setting pktinfo_index to %d.\n",
                    kListFunction, rec.adapter_name, static_cast<int>(rec.index),
                    static_cast<int>(rec.pktinfo_index));

        // At most one entry matches, because read_gateways keeps one gateway per name.
        for (const auto &gw : gateways)
            if (gw.first == name)
                rec.gateway = gw.second;
        // Loopback interfaces and interfaces without an IPv4 address get no DNS server or suffix.
        if (!rec.loopback && rec.address.len) {
            rec.dns_server = dns;
            // A domain cut to the field would name another domain.
            if (suffix.size() < sizeof(rec.dns_suffix))
                snprintf(rec.dns_suffix, sizeof(rec.dns_suffix), "%s", suffix.c_str());
        }

        unsigned speed = 0;
        if (rec.link_up) {
            const std::string text = read_first_line(dir + "speed");
            // Missing, empty, zero or negative speed text, such as -1 for unknown, gives 0.
            const long value = text.empty() ? -1 : strtol(text.c_str(), nullptr, 10);
            speed = value > 0 ? static_cast<unsigned>(value) : 0;
        }
        // The same speed figure is logged for both TX and RX.
        aud_log(log, AUD_LOG_DEBUG, "%s: UP=%u TX=%u RX=%u\n", kListFunction, rec.link_up ? 1u : 0u,
                speed, speed);
        rec.link_speed = rec.link_up ? speed : 0;
    }
    // Records are ordered by kind value, lower first, and then by index; the sort is stable.
    std::stable_sort(list.begin(), list.end(), [](const aud_interface_t &a, const aud_interface_t &b) {
        return a.kind != b.kind ? a.kind < b.kind : a.index < b.index;
    });
    // out is replaced only after the whole list has been built.
    out.swap(list);
    return AUD_SUCCESS;
}

aud_error_t build_list_safe(aud_env_t *env, std::vector<aud_interface_t> &out)
{
    // Only std::bad_alloc is caught; any other exception propagates to the caller.
    try {
        return build_list(env, out);
    } catch (const std::bad_alloc &) {
        return AUD_ERR_NOMEMORY;
    }
}

} // namespace

aud_interface_kind_t aud_interface_classify(const aud_interface_facts_t *f)
{
    // A null facts pointer gives UNCLASSIFIED.
    if (!f)
        return AUD_INTERFACE_UNCLASSIFIED;
    // The order of the checks sets the priority. Loopback beats everything, and virtual applies
    // only when no earlier check matched. So a bluetooth interface without a device directory is
    // still BLUETOOTH.
    if (f->loopback || f->hardware_type == ARPHRD_LOOPBACK)
        return AUD_INTERFACE_LOOPBACK;
    if (f->wireless || f->hardware_type == ARPHRD_IEEE80211)
        return AUD_INTERFACE_WIRELESS;
    if (f->hardware_type == ARPHRD_IEEE1394)
        return AUD_INTERFACE_FIREWIRE;
    if (f->bluetooth)
        return AUD_INTERFACE_BLUETOOTH;
    if (!f->has_device || f->is_bridge_tun_tap_veth)
        return AUD_INTERFACE_VIRTUAL;
    return AUD_INTERFACE_ORDINARY;
}

aud_error_t aud_interface_list_with_env(aud_env_t *env, aud_interface_t **list, size_t *count)
{
    // With a null output pointer nothing is written.
    if (!list || !count)
        return AUD_ERR_INVALIDPARAMETER;
    *list = nullptr;
    *count = 0;
    std::vector<aud_interface_t> records;
    const aud_error_t rc = build_list_safe(env, records);
    // An empty system list counts as success, leaving a null list and a count of 0.
    if (rc != AUD_SUCCESS || records.empty())
        return rc;
    // The array comes from new[], so the caller must free it with aud_interface_list_release.
    auto *copy = new (std::nothrow) aud_interface_t[records.size()];
    if (!copy)
        return AUD_ERR_NOMEMORY;
    std::copy(records.begin(), records.end(), copy);
    *list = copy;
    *count = records.size();
    return AUD_SUCCESS;
}

void aud_interface_list_release(aud_interface_t *list)
{
    delete[] list;
}

aud_error_t aud_interface_by_index(uint32_t index, aud_interface_t *out)
{
    if (!out)
        return AUD_ERR_INVALIDPARAMETER;
    std::vector<aud_interface_t> records;
    // The list is built with no environment passed.
    const aud_error_t rc = build_list_safe(nullptr, records);
    if (rc != AUD_SUCCESS)
        return rc;
    for (const auto &r : records) {
        if (r.index == index) {
            *out = r;
            return AUD_SUCCESS;
        }
    }
    return AUD_ERR_NOTFOUND;
}

aud_error_t aud_interface_first_loopback(aud_interface_t *out)
{
    if (!out)
        return AUD_ERR_INVALIDPARAMETER;
    std::vector<aud_interface_t> records;
    const aud_error_t rc = build_list_safe(nullptr, records);
    if (rc != AUD_SUCCESS)
        return rc;
    // Returns the first loopback record in the sorted order.
    for (const auto &r : records) {
        if (r.loopback) {
            *out = r;
            return AUD_SUCCESS;
        }
    }
    return AUD_ERR_NOTFOUND;
}

aud_error_t aud_interface_identifiers_resolve(aud_interface_identifier_t *requests, size_t count)
{
    if (!requests || count == 0)
        return AUD_ERR_INVALIDPARAMETER;
    std::vector<aud_interface_t> records;
    const aud_error_t rc = build_list_safe(nullptr, records);
    if (rc != AUD_SUCCESS)
        return rc;
    // With no records the call returns NOTFOUND before any request is touched.
    if (records.empty())
        return AUD_ERR_NOTFOUND;
    for (size_t i = 0; i < count; ++i) {
        aud_interface_identifier_t &req = requests[i];
        // Each request starts unresolved. Requests of other kinds, or with no match, stay
        // unresolved, yet the call still returns SUCCESS.
        req.resolved = false;
        for (const auto &r : records) {
            if (req.request == AUD_INTERFACE_REQUEST_INDEX_OF_NAME && same_name(req.name, r.name)) {
                req.index = r.index;
                req.resolved = true;
                break;
            }
            if (req.request == AUD_INTERFACE_REQUEST_NAME_OF_INDEX && req.index == r.index) {
                // The whole fixed-size name array is copied, terminator and trailing units
                // included.
                std::copy(std::begin(r.name), std::end(r.name), req.name);
                req.resolved = true;
                break;
            }
        }
    }
    return AUD_SUCCESS;
}
