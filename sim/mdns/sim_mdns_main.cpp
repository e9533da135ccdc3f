// ostrand-sim-mdns: the simulated responder on its own, for manual runs.
// Run it inside a private network namespace, for example
//   unshare -n sh -c 'ip link set lo up; exec ostrand-sim-mdns --interface lo
//       --rack Aster-01,model=KRVLAST,channels=10 --rack Birch-02,model=KRVLBIR'
// (one line).
// It advertises the racks until SIGINT or SIGTERM and then says goodbye.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "netaudio/platform/aud_interface.h"
#include "sim/mdns/sim_mdns.h"

namespace {

// Set only by the signal handler and read by the pause loop; sig_atomic_t makes the handler's
// write well defined.
volatile std::sig_atomic_t g_stop = 0;

void on_signal(int)
{
    g_stop = 1;
}

// Parses "NAME[,key=value]...". A part without "=" or with an unknown key fails. n, the rack's
// position, gives the default host "rack-n" and the last two digits of the default id: n = 0 gives
// "0011223344556610", and n = 95 gives 10 + 5, so "…15". Either way the id keeps 16 hex digits.
bool parse_rack(const std::string &text, int n, ostrand::sim::MdnsRack *out)
{
    std::stringstream ss(text);
    std::string part;
    std::getline(ss, out->name, ',');
    if (out->name.empty())
        return false;
    std::string model = "KRVLAST", id = "00112233445566" + std::to_string(10 + n % 90);
    uint32_t channels = 16;
    uint16_t process = 1;
    out->host = "rack-" + std::to_string(n);
    while (std::getline(ss, part, ',')) {
        size_t eq = part.find('=');
        if (eq == std::string::npos)
            return false;
        std::string k = part.substr(0, eq), v = part.substr(eq + 1);
        // A later key overrides an earlier one; channels is read in hex, so "channels=10" means
        // 16.
        if (k == "model")
            model = v;
        else if (k == "channels")
            channels = static_cast<uint32_t>(std::stoul(v, nullptr, 16));
        else if (k == "port")
            out->cmc_port = static_cast<uint16_t>(std::stoul(v));
        else if (k == "host")
            out->host = v;
        else if (k == "id")
            id = v;
        else if (k == "process")
            process = static_cast<uint16_t>(std::stoul(v));
        else
            return false;
    }
    out->cmc_txt = ostrand::sim::default_cmc_txt(id, process, model, channels);
    // The ARCP TXT entries are set again here, whatever r held before.
    out->arc_txt = {{"arcp_vers", "2.8.1"}, {"router_vers", "4.2.0"}};
    return true;
}

} // namespace

// Takes every --interface name, or, when none is given, every interface whose link is up; each
// must have an address. All racks take the first chosen interface's address. Racks are added only
// after start succeeds, and SIGINT or SIGTERM ends the pause loop, after which stop(true) sends
// the goodbyes.
int main(int argc, char **argv)
{
    std::vector<std::string> names;
    std::vector<ostrand::sim::MdnsRack> racks;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--interface" && i + 1 < argc) {
            names.push_back(argv[++i]);
        } else if (a == "--rack" && i + 1 < argc) {
            ostrand::sim::MdnsRack r;
            if (!parse_rack(argv[++i], static_cast<int>(racks.size()), &r)) {
                std::fprintf(stderr, "bad rack: %s\n", argv[i]);
                return 2;
            }
            racks.push_back(r);
        } else {
            std::fprintf(stderr, "usage: %s --interface NAME... --rack NAME[,model=M][,channels=HEX]"
                                 "[,port=P][,host=H][,id=HEX16][,process=N]...\n", argv[0]);
            return 2;
        }
    }
    aud_interface_t *list = nullptr;
    size_t count = 0;
    if (aud_interface_list_with_env(nullptr, &list, &count) != AUD_SUCCESS)
        return 1;
    std::vector<ostrand::sim::MdnsInterface> ifaces;
    for (size_t i = 0; i < count; ++i) {
        bool wanted = names.empty() ? list[i].link_up
                                    : std::find(names.begin(), names.end(), list[i].adapter_name) != names.end();
        if (wanted && list[i].address.len)
            ifaces.push_back({list[i].index, aud_sockaddr_ipv4(&list[i].address)});
    }
    aud_interface_list_release(list);
    if (ifaces.empty()) {
        std::fprintf(stderr, "no usable interface\n");
        return 1;
    }
    for (auto &r : racks)
        r.address = ifaces[0].address;
    ostrand::sim::MdnsResponder responder;
    if (responder.start(ifaces) != AUD_SUCCESS || responder.add_racks(racks) != AUD_SUCCESS) {
        std::fprintf(stderr, "cannot start the responder\n");
        return 1;
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::printf("advertising %zu racks on %zu interfaces\n", racks.size(), ifaces.size());
    std::fflush(stdout);
    while (!g_stop)
        pause();
    responder.stop(true);
    return 0;
}
