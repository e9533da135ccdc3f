// ostrand-sim: the simulated rack network for trying the program without
// hardware: the local ConMon server with racks behind it, the racks' routing
// (ARCP) ports and mDNS adverts, the ConMon Manager and a Domain Manager.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "netaudio/platform/aud_runloop.h"
#include "sim/conmon_server.h"
#include "sim/ddm/ddm_cli.h"
#include "netaudio/platform/aud_interface.h"
#include "sim/manager/manager_sim.h"
#include "sim/mdns/sim_mdns.h"
#include "sim/racks/rack_network.h"
#include "sim/racks/rack_sim.h"

// Set by the signal handler; the event loop checks it after every runloop pass.
static volatile std::sig_atomic_t g_stop = 0;

static void on_signal(int) { g_stop = 1; }

// The Domain Manager's options are printed after the simulator's own.
static void usage(std::FILE *to)
{
    std::fprintf(to,
                 "usage: ostrand-sim [--conmon-port N] [--conmon-version 0xVVVV] [--no-fallback]\n"
                 "                   [--rack NAME:MODEL[:PREAMPS]]... [--racks COUNT[:MODEL[:PREAMPS]]]\n"
                 "                   [--device NAME]...\n"
                 "                   [--manager-port N] [--manager-supports 1|2] [--no-manager]\n"
                 "                   [--turn-every SECONDS] [--no-mdns] [--delay-ms N] [--drop]\n"
                 "                   [--arcp-address A.B.C.D] [--arcp-port N] [--arcp RACK:SETTING[,SETTING]...]...\n"
                 "                   [--firmware RACK:SETTING[,SETTING]...]... [--settings RACK:ignore|leave]...\n"
                 "                   [--gain RACK:PREAMP:CODE]...\n"
                 "MODEL is Aster, Birch, Cedar or any other name (another maker's rack).\n"
                 "Without --rack, --racks or --device: Stage Left (Aster), Stage Right (Birch),\n"
                 "Drum Riser (Cedar) and Keys (another maker's).\n"
                 "--racks adds COUNT racks named \"Rack 01\", \"Rack 02\", ... (default model Aster,\n"
                 "16 preamps), e.g. --racks 32:Aster:64.\n"
                 "\n"
                 "Each rack answers ARCP on a UDP port of its own on the ARCP address\n"
                 "(default 127.0.0.1; --arcp-port N gives the first rack port N, the next N+1,\n"
                 "...; default any free port) and is advertised as _netaudio-arc._udp with\n"
                 "its arcp_vers and router_vers. Racks with an odd position answer names with\n"
                 "NAMES_EXTENDED, the others with NAMES. --arcp sets a rack (RACK is its name,\n"
                 "or * for every rack) at start; settings:\n"
                 "  silent            count requests, never answer\n"
                 "  other-port        answer from another port than the advertised one\n"
                 "  bad-ids           channel, label and flow replies carry an id beyond the counts\n"
                 "  changing-caps     every capability reply after the first has one more channel\n"
                 "  bad-flow-slots    the first transmit flow has more slots than announced\n"
                 "  backward-pages    channel and label pages start again at the first id\n"
                 "  unterminated-names  channel and label names lack their terminator\n"
                 "  always-more       channel and label pages always say \"more\"\n"
                 "  delay=MS          answer MS milliseconds late\n"
                 "  unsupported=0xOP  answer opcode OP with \"not supported\" (repeatable)\n"
                 "  names=plain|extended  the names query the rack announces\n"
                 "  page=N            entries per reply (default 4)\n"
                 "  version=X.Y.Z     the rack's ARCP version (default 2.8.1)\n"
                 "  safe              advertise the rack in safe mode\n"
                 "  move-labels       a label set takes a label name from another channel\n"
                 "\n"
                 "Racks take firmware updates: they acknowledge each chunk by its offset,\n"
                 "assemble the images and check them at the end against the check values of\n"
                 "CMD_FW_START, logging the SHA-256 of each image and taking the new version\n"
                 "(ostrand-sample-firmware writes a release they accept). --firmware sets how a\n"
                 "rack (or * for every rack) takes an update; settings (chunks count from each\n"
                 "start):\n"
                 "  stop-acks=N       no acknowledgement after the first N chunks\n"
                 "  wrong-offset=N    acknowledgements with another offset after N chunks\n"
                 "  vanish=N          the rack leaves the network on chunk N + 1\n"
                 "  delay=MS          every answer of the rack MS milliseconds late\n"
                 "\n"
                 "--gain RACK:PREAMP:CODE starts preamp PREAMP (from 1) of RACK at the gain code\n"
                 "CODE (1/256 dB, 0x8000 = 0 dB), even one outside the preamp's range, as if\n"
                 "turned there on the rack.\n"
                 "--settings RACK:ignore makes a rack take preamp settings without changing or\n"
                 "reporting anything; --settings RACK:leave makes it leave the network on one.\n"
                 "\n"
                 "--turn-every SECONDS: every SECONDS someone on stage turns a gain knob (default\n"
                 "0: never). The racks take turns, each time the next preamp, and the gains sweep\n"
                 "in 1 dB steps through 40 dB inside each preamp's range (type 80 from +5 dB, the\n"
                 "other types from 0 dB); the rack reports the change on its status channel, as\n"
                 "a real rack does when its own control is turned.\n");
    osim::ddm::print_usage(to);
}

// One --firmware setting; false when it does not parse.
static bool apply_firmware_setting(const std::string &setting, osim_rack_update_faults_t *faults)
{
    const size_t eq = setting.find('=');
    const std::string key = setting.substr(0, eq);
    char *end = nullptr;
    const std::string value = eq == std::string::npos ? "" : setting.substr(eq + 1);
    const unsigned long number = std::strtoul(value.c_str(), &end, 10);
    // An empty value also covers a setting without "=".
    if (value.empty() || !end || *end || number > 0xffffffffUL)
        return false;
    if (key == "delay") {
        faults->answer_delay_ms = static_cast<uint32_t>(number);
        return true;
    }
    if (key == "stop-acks")
        faults->mode = OSIM_UPDATE_FAULT_STOP_ACKNOWLEDGING;
    else if (key == "wrong-offset")
        faults->mode = OSIM_UPDATE_FAULT_WRONG_OFFSET;
    else if (key == "vanish")
        faults->mode = OSIM_UPDATE_FAULT_VANISH;
    else
        return false;
    faults->after_chunks = static_cast<uint32_t>(number);
    return true;
}

// One --arcp setting; false when it does not parse.
static bool apply_arcp_setting(const std::string &setting, osim::ArcpConfig *config, osim::ArcpFaults *faults)
{
    const size_t eq = setting.find('=');
    const std::string key = setting.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : setting.substr(eq + 1);
    char *end = nullptr;
    // Numbers use base 0: "unsupported=0x21" is hex and "delay=010" is octal 8. Keys without a
    // value take no notice of any value given after "=".
    const unsigned long number = std::strtoul(value.c_str(), &end, 0);
    const bool numeric = !value.empty() && end && *end == '\0';
    if (key == "silent")
        faults->silent = true;
    else if (key == "other-port")
        faults->other_port = true;
    else if (key == "bad-ids")
        faults->ids_beyond_counts = true;
    else if (key == "changing-caps")
        faults->capabilities_change = true;
    else if (key == "bad-flow-slots")
        faults->flow_slots_beyond_max = true;
    else if (key == "backward-pages")
        faults->backward_pages = true;
    else if (key == "unterminated-names")
        faults->unterminated_names = true;
    else if (key == "always-more")
        faults->always_more = true;
    else if (key == "delay" && numeric)
        faults->delay_ms = static_cast<uint32_t>(number);
    else if (key == "unsupported" && numeric && number <= 0xffff)
        faults->unsupported.push_back(static_cast<uint16_t>(number));
    else if (key == "names" && (value == "plain" || value == "extended"))
        config->names_extended = value == "extended";
    else if (key == "page" && numeric && number >= 1 && number <= 255)
        config->entries_per_reply = static_cast<uint8_t>(number);
    else if (key == "version") {
        unsigned major = 0, minor = 0, patch = 0;
        char tail = 0;
        // Exactly three conversions means nothing follows the patch number; a trailing character
        // fills tail and gives 4, which is rejected.
        if (std::sscanf(value.c_str(), "%u.%u.%u%c", &major, &minor, &patch, &tail) != 3 || major > 15 ||
            minor > 15 || patch > 255)
            return false;
        // Major and minor get 4 bits each and patch 8: "2.8.1" gives 0x2801.
        config->arcp_version = static_cast<uint16_t>(major << 12 | minor << 8 | patch);
    } else if (key == "safe")
        config->safe_mode = true;
    else if (key == "move-labels")
        config->move_labels_in_use = true;
    else
        return false;
    return true;
}

// Also holds the --firmware settings and the --settings choice ("ignore" or "leave").
struct ArcpSetting {
    std::string rack; // "*": every rack
    std::string settings;
};

// "NAME:MODEL[:PREAMPS]"; false when it does not parse.
static bool parse_rack(const std::string &text, uint32_t seed, osim::RackSpec *out)
{
    const size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    const std::string name = text.substr(0, colon);
    std::string model = text.substr(colon + 1);
    int preamps = 16;
    const size_t second = model.find(':');
    if (second != std::string::npos) {
        preamps = std::atoi(model.c_str() + second + 1);
        model.resize(second);
    }
    if (name.size() > 32 || model.empty() || preamps < 8 || preamps > OSIM_RACK_MAX_PREAMPS)
        return false;
    *out = osim::rack_spec(name, model, static_cast<uint8_t>(preamps), seed);
    return true;
}

// "COUNT[:MODEL[:PREAMPS]]" racks named "Rack 01" on.
static bool parse_racks(const std::string &text, uint32_t first_seed, std::vector<osim::RackSpec> *out)
{
    // COUNT must be 1 to 99 and be followed by nothing or ":"; "32:Aster:64" gives 32 Aster racks
    // with 64 preamps, their seeds counting on from first_seed.
    char *end = nullptr;
    const unsigned long count = std::strtoul(text.c_str(), &end, 10);
    if (end == text.c_str() || count == 0 || count > 99 || (*end && *end != ':'))
        return false;
    std::string model = "Aster";
    int preamps = 16;
    if (*end == ':') {
        model = end + 1;
        const size_t colon = model.find(':');
        if (colon != std::string::npos) {
            preamps = std::atoi(model.c_str() + colon + 1);
            model.resize(colon);
        }
    }
    if (model.empty() || preamps < 8 || preamps > OSIM_RACK_MAX_PREAMPS)
        return false;
    for (osim::RackSpec &spec : osim::rack_specs(static_cast<unsigned>(count), model,
                                                 static_cast<uint8_t>(preamps), "Rack", first_seed))
        out->push_back(spec);
    return true;
}

// The interface that holds address (host order), for the adverts.
static bool interface_of(uint32_t address, ostrand::sim::MdnsInterface *out)
{
    // Returns the first listed interface whose IPv4 address equals address.
    aud_interface_t *list = nullptr;
    size_t count = 0;
    if (aud_interface_list_with_env(nullptr, &list, &count) != AUD_SUCCESS)
        return false;
    bool found = false;
    for (size_t i = 0; i < count && !found; ++i)
        if (list[i].address.len && aud_sockaddr_ipv4(&list[i].address) == address) {
            *out = {list[i].index, address};
            found = true;
        }
    aud_interface_list_release(list);
    return found;
}

int main(int argc, char **argv)
{
    osim_conmon_config_t config;
    osim_conmon_config_init(&config);
    std::vector<std::string> devices;
    std::vector<osim::RackSpec> racks;
    std::vector<ArcpSetting> arcp_settings;
    std::vector<ArcpSetting> firmware_settings;
    struct StartGain {
        std::string rack;
        unsigned preamp;
        uint16_t code;
    };
    std::vector<StartGain> start_gains;
    std::vector<ArcpSetting> setting_faults;
    osim_conmon_faults_t faults{};
    ostrand_sim::ManagerSimOptions manager;
    osim::RackNetworkOptions network_options;
    bool with_manager = true;
    int turn_every = 0;
    osim::ddm::Cli ddm = osim::ddm::default_cli();
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        // An option that needs a value but is last on the line falls through to the usage error.
        const bool has_value = i + 1 < argc;
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (a == "--conmon-port" && has_value)
            config.port = static_cast<uint16_t>(std::strtoul(argv[++i], nullptr, 0));
        else if (a == "--conmon-version" && has_value)
            config.version = static_cast<uint16_t>(std::strtoul(argv[++i], nullptr, 0));
        else if (a == "--no-fallback")
            config.answer_newer_with_invalid_size = false;
        else if (a == "--device" && has_value)
            devices.emplace_back(argv[++i]);
        else if (a == "--rack" && has_value) {
            osim::RackSpec rack;
            // The seed is the rack's position from 1, so racks added by --rack and --racks get
            // different seeds.
            if (!parse_rack(argv[++i], static_cast<uint32_t>(racks.size() + 1), &rack)) {
                usage(stderr);
                return 2;
            }
            racks.push_back(rack);
        } else if (a == "--racks" && has_value) {
            if (!parse_racks(argv[++i], static_cast<uint32_t>(racks.size() + 1), &racks)) {
                usage(stderr);
                return 2;
            }
        } else if (a == "--arcp" && has_value) {
            const std::string text = argv[++i];
            const size_t colon = text.find(':');
            if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
                usage(stderr);
                return 2;
            }
            arcp_settings.push_back({text.substr(0, colon), text.substr(colon + 1)});
        } else if (a == "--firmware" && has_value) {
            const std::string text = argv[++i];
            const size_t colon = text.find(':');
            if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
                usage(stderr);
                return 2;
            }
            firmware_settings.push_back({text.substr(0, colon), text.substr(colon + 1)});
        } else if (a == "--gain" && has_value) {
            const std::string text = argv[++i];
            // Splits "RACK:PREAMP:CODE" at the last two colons, so the rack name may itself hold
            // colons. "Stage Left:3:0x8000" gives rack "Stage Left", preamp 3 and code 0x8000. The
            // preamp is decimal from 1 to 255 and must end exactly at the last colon; the code is
            // any base up to 0xFFFF.
            const size_t second = text.rfind(':');
            const size_t first = second == std::string::npos || second == 0 ? std::string::npos
                                                                              : text.rfind(':', second - 1);
            char *end = nullptr;
            const unsigned long preamp = first == std::string::npos || first == 0
                                             ? 0 : std::strtoul(text.c_str() + first + 1, &end, 10);
            const bool preamp_ok = preamp >= 1 && preamp <= 255 && end == text.c_str() + second;
            const unsigned long code = preamp_ok ? std::strtoul(text.c_str() + second + 1, &end, 0) : 0;
            if (!preamp_ok || second + 1 == text.size() || *end != '\0' || code > 0xFFFF) {
                usage(stderr);
                return 2;
            }
            start_gains.push_back({text.substr(0, first), unsigned(preamp), uint16_t(code)});
        } else if (a == "--settings" && has_value) {
            const std::string text = argv[++i];
            const size_t colon = text.find(':');
            const std::string how = colon == std::string::npos ? "" : text.substr(colon + 1);
            // Text without a colon gives an empty choice and is rejected, as is an empty rack
            // name.
            if (colon == 0 || (how != "ignore" && how != "leave")) {
                usage(stderr);
                return 2;
            }
            setting_faults.push_back({text.substr(0, colon), how});
        } else if (a == "--arcp-address" && has_value) {
            aud_sockaddr_t at{};
            if (aud_sockaddr_from_text(&at, argv[++i], 0) != AUD_SUCCESS) {
                usage(stderr);
                return 2;
            }
            network_options.address = aud_sockaddr_ipv4(&at);
        } else if (a == "--arcp-port" && has_value)
            network_options.first_arcp_port = static_cast<uint16_t>(std::strtoul(argv[++i], nullptr, 0));
        else if (a == "--manager-port" && has_value)
            manager.port = static_cast<uint16_t>(std::strtoul(argv[++i], nullptr, 0));
        else if (a == "--manager-supports" && has_value)
            manager.supported_interfaces = static_cast<uint16_t>(std::strtoul(argv[++i], nullptr, 0));
        else if (a == "--no-manager")
            with_manager = false;
        else if (a == "--no-mdns")
            network_options.mdns = false;
        else if (a == "--turn-every" && has_value)
            turn_every = std::atoi(argv[++i]);
        else if (a == "--delay-ms" && has_value)
            faults.delay_ms = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
        else if (a == "--drop")
            faults.drop_responses = true;
        else if (const int taken = osim::ddm::parse_option(argc, argv, &i, &ddm)) {
            if (taken < 0) {
                usage(stderr);
                return 2;
            }
        } else {
            usage(stderr);
            return 2;
        }
    }
    if (config.version < 0x1000 || config.version > 0x1FFF) {
        std::fprintf(stderr, "ostrand-sim: version must lie in 0x1000..0x1fff\n");
        return 2;
    }
    if (racks.empty() && devices.empty()) {
        // Used only when neither racks nor devices were asked for; the fixed texts always parse,
        // so the result is ignored.
        const char *defaults[] = {"Stage Left:Aster", "Stage Right:Birch:32", "Drum Riser:Cedar:8",
                                  "Keys:Other"};
        for (const char *text : defaults) {
            osim::RackSpec rack;
            (void)parse_rack(text, static_cast<uint32_t>(racks.size() + 1), &rack);
            racks.push_back(rack);
        }
    }
    // Routing settings per rack, in the order given.
    std::vector<osim::ArcpFaults> arcp_faults(racks.size());
    // Each setting must match at least one rack by case-insensitive name, or "*" for all. Its
    // comma-separated parts apply in order, so a later part overrides an earlier one. An empty
    // part, as in "silent,", fails and ends the program.
    for (const ArcpSetting &setting : arcp_settings) {
        bool matched = false;
        for (size_t r = 0; r < racks.size(); ++r) {
            if (setting.rack != "*" && strcasecmp(setting.rack.c_str(), racks[r].rack.name) != 0)
                continue;
            matched = true;
            size_t from = 0;
            // Runs while from <= size, so the part after the last comma is read; after it, from =
            // size + 1 ends the loop.
            while (from <= setting.settings.size()) {
                size_t comma = setting.settings.find(',', from);
                if (comma == std::string::npos)
                    comma = setting.settings.size();
                if (!apply_arcp_setting(setting.settings.substr(from, comma - from), &racks[r].arcp,
                                        &arcp_faults[r])) {
                    std::fprintf(stderr, "ostrand-sim: unknown --arcp setting in %s\n", setting.settings.c_str());
                    return 2;
                }
                from = comma + 1;
            }
        }
        if (!matched) {
            std::fprintf(stderr, "ostrand-sim: no rack %s for --arcp\n", setting.rack.c_str());
            return 2;
        }
    }
    // Firmware update settings per rack, in the order given.
    std::vector<osim_rack_update_faults_t> update_faults(racks.size(), osim_rack_update_faults_t{});
    for (const ArcpSetting &setting : firmware_settings) {
        bool matched = false;
        for (size_t r = 0; r < racks.size(); ++r) {
            if (setting.rack != "*" && strcasecmp(setting.rack.c_str(), racks[r].rack.name) != 0)
                continue;
            matched = true;
            size_t from = 0;
            while (from <= setting.settings.size()) {
                size_t comma = setting.settings.find(',', from);
                if (comma == std::string::npos)
                    comma = setting.settings.size();
                if (!apply_firmware_setting(setting.settings.substr(from, comma - from), &update_faults[r])) {
                    std::fprintf(stderr, "ostrand-sim: unknown --firmware setting in %s\n", setting.settings.c_str());
                    return 2;
                }
                from = comma + 1;
            }
        }
        if (!matched) {
            std::fprintf(stderr, "ostrand-sim: no rack %s for --firmware\n", setting.rack.c_str());
            return 2;
        }
    }
    // The racks are advertised on the network the ARCP address is on:
    // loopback (a private namespace, or a machine without racks of its own)
    // unless told otherwise.
    if ((network_options.address >> 24) != 127) {
        ostrand::sim::MdnsInterface itf;
        if (!interface_of(network_options.address, &itf)) {
            std::fprintf(stderr, "ostrand-sim: no interface has the ARCP address\n");
            return 2;
        }
        network_options.mdns_interfaces = {itf};
    }

    aud_runloop_t *loop = nullptr;
    osim_conmon_t *server = nullptr;
    if (aud_runloop_new(nullptr, &loop) != AUD_SUCCESS) {
        std::fprintf(stderr, "ostrand-sim: cannot create the event loop\n");
        return 1;
    }
    aud_error_t err = osim_conmon_new(loop, &config, &server);
    if (err != AUD_SUCCESS) {
        std::fprintf(stderr, "ostrand-sim: cannot open 127.0.0.1:%u: %s\n", config.port, aud_error_message(err));
        aud_runloop_release(loop);
        return 1;
    }
    osim_conmon_set_faults(server, &faults);
    // Each --device gets this id with its position from 1 in the last byte.
    uint8_t id[8] = {0x00, 0x1d, 0xc1, 0x10, 0x00, 0x00, 0x00, 0x00};
    for (size_t i = 0; i < devices.size(); i++) {
        id[7] = static_cast<uint8_t>(i + 1);
        if (osim_conmon_add_device(server, devices[i].c_str(), id, 0x0200, osim_conmon_echo_device, nullptr) !=
            AUD_SUCCESS)
            std::fprintf(stderr, "ostrand-sim: cannot add device %s\n", devices[i].c_str());
    }

    ostrand_sim::ManagerSim manager_sim;
    if (with_manager) {
        ostrand_sim::SimInterface wired, second;
        wired.name = u"Ethernet";
        const uint8_t wired_mac[6] = {0x02, 0x00, 0x00, 0x0a, 0x3f, 0x7b};
        std::memcpy(wired.mac, wired_mac, 6);
        second.name = u"Ethernet 2";
        const uint8_t second_mac[6] = {0x02, 0x00, 0x00, 0x0a, 0x3f, 0x7c};
        std::memcpy(second.mac, second_mac, 6);
        manager.interfaces = {wired, second};
        manager.current = {wired};
        if (!manager_sim.start(manager)) {
            std::fprintf(stderr, "ostrand-sim: cannot open the ConMon Manager on 127.0.0.1:%u\n",
                         manager.port);
            return 1;
        }
        std::printf("ostrand-sim: ConMon Manager on 127.0.0.1:%u\n", manager_sim.port());
    }

    osim::RackNetwork network(loop, server);
    // Without racks there is nothing to advertise, so mDNS is turned off.
    if (racks.empty())
        network_options.mdns = false;
    if (network.start(network_options) != AUD_SUCCESS) {
        std::fprintf(stderr, "ostrand-sim: cannot answer mDNS on the racks' network\n");
        return 1;
    }
    // Racks are added one by one so that one that cannot be made does not
    // keep the others away.
    for (size_t r = 0; r < racks.size(); ++r) {
        if (network.add_rack(racks[r]) != AUD_SUCCESS) {
            std::fprintf(stderr, "ostrand-sim: cannot add rack %s\n", racks[r].rack.name);
            continue;
        }
        // size() - 1 is the rack just added. Racks that failed are skipped, so this index can
        // differ from r while arcp_faults[r] and update_faults[r] still follow the spec that was
        // parsed.
        network.arcp(network.size() - 1)->set_faults(arcp_faults[r]);
        (void)osim_rack_set_update_faults(network.rack(network.size() - 1), &update_faults[r]);
        // Matched by name only; "*" has no meaning here. When several entries match, the last
        // applied wins.
        for (const ArcpSetting &setting : setting_faults)
            if (strcasecmp(setting.rack.c_str(), racks[r].rack.name) == 0)
                osim_rack_set_setting_fault(network.rack(network.size() - 1), setting.settings == "ignore"
                                                                                ? OSIM_SETTING_FAULT_IGNORE
                                                                                : OSIM_SETTING_FAULT_LEAVE);
    }
    for (const StartGain &g : start_gains) {
        uint16_t gain = 0;
        uint8_t flags = 0;
        osim_rack_t *rack = network.rack(g.rack);
        // The preamp is read first, to learn that it exists and to keep its flags for the turn;
        // any failure gives the same message.
        if (!rack || !osim_rack_preamp(rack, uint8_t(g.preamp - 1), &gain, &flags) ||
            osim_rack_turn_control(rack, uint8_t(g.preamp - 1), g.code, flags) != AUD_SUCCESS)
            std::fprintf(stderr, "ostrand-sim: rack %s has no preamp %u\n", g.rack.c_str(), g.preamp);
    }
    if (network_options.mdns)
        std::printf("ostrand-sim: racks advertised over mDNS on %s\n",
                    network_options.mdns_interfaces.empty() ? "loopback" : "the ARCP address's interface");

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::printf("ostrand-sim: local ConMon server on 127.0.0.1:%u (version 0x%04x)\n", osim_conmon_port(server),
                config.version);
    std::fflush(stdout);
    for (size_t r = 0; r < network.size(); ++r) {
        const osim_rack_config_t *c = osim_rack_config(network.rack(r));
        const osim::ArcpResponder *arcp = network.arcp(r);
        const uint32_t a = arcp->address();
        // The model id is printed up to 7 characters, since it need not end in a NUL.
        std::printf("ostrand-sim: rack %s (%.7s, %u preamps), ARCP on %u.%u.%u.%u:%u, names via %s\n", c->name,
                    reinterpret_cast<const char *>(c->model_id), c->preamp_count, a >> 24, (a >> 16) & 0xff,
                    (a >> 8) & 0xff, a & 0xff, arcp->port(),
                    arcp->config().names_extended ? "NAMES_EXTENDED" : "NAMES");
    }
    std::fflush(stdout);
    // The Domain Manager in front of the racks; one that cannot start is
    // reported and the rest runs on.
    osim::ddm::Running ddm_running;
    (void)osim::ddm::start(ddm, loop, network, server, &ddm_running);
    osim::ddm::install_signals();
    // Each runloop pass waits at most 200 ms, so g_stop and the turn timer are checked at least
    // that often.
    const aud_utime_t wait{0, 200000};
    aud_utime_t next_turn;
    aud_utime_get(&next_turn);
    next_turn.secs += turn_every;
    unsigned turns = 0;
    while (!g_stop) {
        (void)aud_runloop_process_once(loop, &wait);
        osim::ddm::poll_signals(ddm_running);
        aud_utime_t now;
        aud_utime_get(&now);
        // Someone on stage turns a gain knob now and then.
        if (turn_every > 0 && network.size() && aud_utime_compare(&now, &next_turn) >= 0) {
            osim_rack_t *rack = network.rack(turns % network.size());
            const uint8_t preamp = static_cast<uint8_t>(turns % osim_rack_config(rack)->preamp_count);
            (void)osim_rack_turn_control(rack, preamp, osim_rack_turn_gain(osim_rack_config(rack), preamp, turns), 0);
            ++turns;
            next_turn = now;
            next_turn.secs += turn_every;
        }
    }
    // Shuts down in this order: the Domain Manager, the rack network, the Manager and the ConMon
    // server, each released before the event loop they were made with.
    osim::ddm::stop(ddm_running);
    network.stop();
    manager_sim.stop();
    osim_conmon_release(server);
    aud_runloop_release(loop);
    return 0;
}
