// ostrand-sim: the simulated rack network for trying the program without
// hardware: the local ConMon server with racks behind it and the ConMon
// Manager.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "netaudio/platform/aud_runloop.h"
#include "sim/conmon_server.h"
#include "netaudio/platform/aud_interface.h"
#include "sim/manager/manager_sim.h"
#include "sim/mdns/sim_mdns.h"
#include "sim/racks/rack_sim.h"

static volatile std::sig_atomic_t g_stop = 0;

static void on_signal(int) { g_stop = 1; }

static void usage()
{
    std::fprintf(stderr,
                 "usage: ostrand-sim [--conmon-port N] [--conmon-version 0xVVVV] [--no-fallback]\n"
                 "                   [--rack NAME:MODEL[:PREAMPS]]... [--device NAME]...\n"
                 "                   [--manager-port N] [--manager-supports 1|2] [--no-manager]\n"
                 "                   [--turn-every SECONDS] [--no-mdns] [--delay-ms N] [--drop]\n"
                 "MODEL is Aster, Birch, Cedar or any other name (another maker's rack).\n"
                 "Without --rack or --device: Stage Left (Aster), Stage Right (Birch),\n"
                 "Drum Riser (Cedar) and Keys (another maker's).\n");
}

// "NAME:MODEL[:PREAMPS]"; false when it does not parse.
static bool parse_rack(const std::string &text, uint32_t seed, osim_rack_config_t *out)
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
    osim_rack_config_init(out, name.c_str(), model.c_str(), seed);
    out->preamp_count = static_cast<uint8_t>(preamps);
    return true;
}

int main(int argc, char **argv)
{
    osim_conmon_config_t config;
    osim_conmon_config_init(&config);
    std::vector<std::string> devices;
    std::vector<osim_rack_config_t> racks;
    osim_conmon_faults_t faults{};
    ostrand_sim::ManagerSimOptions manager;
    bool with_manager = true;
    bool with_mdns = true;
    int turn_every = 0;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--conmon-port" && has_value)
            config.port = static_cast<uint16_t>(std::strtoul(argv[++i], nullptr, 0));
        else if (a == "--conmon-version" && has_value)
            config.version = static_cast<uint16_t>(std::strtoul(argv[++i], nullptr, 0));
        else if (a == "--no-fallback")
            config.answer_newer_with_invalid_size = false;
        else if (a == "--device" && has_value)
            devices.emplace_back(argv[++i]);
        else if (a == "--rack" && has_value) {
            osim_rack_config_t rack;
            if (!parse_rack(argv[++i], static_cast<uint32_t>(racks.size() + 1), &rack)) {
                usage();
                return 2;
            }
            racks.push_back(rack);
        } else if (a == "--manager-port" && has_value)
            manager.port = static_cast<uint16_t>(std::strtoul(argv[++i], nullptr, 0));
        else if (a == "--manager-supports" && has_value)
            manager.supported_interfaces = static_cast<uint16_t>(std::strtoul(argv[++i], nullptr, 0));
        else if (a == "--no-manager")
            with_manager = false;
        else if (a == "--no-mdns")
            with_mdns = false;
        else if (a == "--turn-every" && has_value)
            turn_every = std::atoi(argv[++i]);
        else if (a == "--delay-ms" && has_value)
            faults.delay_ms = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
        else if (a == "--drop")
            faults.drop_responses = true;
        else {
            usage();
            return 2;
        }
    }
    if (config.version < 0x1000 || config.version > 0x1FFF) {
        std::fprintf(stderr, "ostrand-sim: version must lie in 0x1000..0x1fff\n");
        return 2;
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
    uint8_t id[8] = {0x00, 0x1d, 0xc1, 0x10, 0x00, 0x00, 0x00, 0x00};
    for (size_t i = 0; i < devices.size(); i++) {
        id[7] = static_cast<uint8_t>(i + 1);
        if (osim_conmon_add_device(server, devices[i].c_str(), id, 0x0200, osim_conmon_echo_device, nullptr) !=
            AUD_SUCCESS)
            std::fprintf(stderr, "ostrand-sim: cannot add device %s\n", devices[i].c_str());
    }
    if (racks.empty() && devices.empty()) {
        const char *defaults[] = {"Stage Left:Aster", "Stage Right:Birch:32", "Drum Riser:Cedar:8",
                                  "Keys:Other"};
        for (const char *text : defaults) {
            osim_rack_config_t rack;
            (void)parse_rack(text, static_cast<uint32_t>(racks.size() + 1), &rack);
            racks.push_back(rack);
        }
    }
    std::vector<osim_rack_t *> live;
    for (const osim_rack_config_t &config_of_rack : racks) {
        osim_rack_t *rack = nullptr;
        if (osim_rack_new(server, &config_of_rack, &rack) == AUD_SUCCESS)
            live.push_back(rack);
        else
            std::fprintf(stderr, "ostrand-sim: cannot add rack %s\n", config_of_rack.name);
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

    // The racks are advertised on loopback, the network the simulation runs
    // on (a private namespace, or a machine without racks of its own).
    ostrand::sim::MdnsResponder responder;
    if (with_mdns && !live.empty()) {
        aud_interface_t lo;
        if (aud_interface_first_loopback(&lo) != AUD_SUCCESS ||
            responder.start({{lo.index, 0x7f000001}}) != AUD_SUCCESS) {
            std::fprintf(stderr, "ostrand-sim: cannot answer mDNS on loopback\n");
            return 1;
        }
        std::vector<ostrand::sim::MdnsRack> adverts;
        for (osim_rack_t *rack : live) {
            const osim_rack_config_t *c = osim_rack_config(rack);
            adverts.push_back(ostrand::sim::rack_from_ids(c->name, c->model_id, c->device_id,
                                                          c->process_id, c->preamp_count));
        }
        (void)responder.add_racks(adverts);
        std::printf("ostrand-sim: racks advertised over mDNS on loopback\n");
    }

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::printf("ostrand-sim: local ConMon server on 127.0.0.1:%u (version 0x%04x)\n", osim_conmon_port(server),
                config.version);
    std::fflush(stdout);
    for (osim_rack_t *rack : live)
        std::printf("ostrand-sim: rack %s (%.7s, %u preamps)\n", osim_rack_config(rack)->name,
                    reinterpret_cast<const char *>(osim_rack_config(rack)->model_id),
                    osim_rack_config(rack)->preamp_count);
    std::fflush(stdout);
    const aud_utime_t wait{0, 200000};
    aud_utime_t next_turn;
    aud_utime_get(&next_turn);
    next_turn.secs += turn_every;
    unsigned turns = 0;
    while (!g_stop) {
        (void)aud_runloop_process_once(loop, &wait);
        aud_utime_t now;
        aud_utime_get(&now);
        // Someone on stage turns a gain knob now and then.
        if (turn_every > 0 && !live.empty() && aud_utime_compare(&now, &next_turn) >= 0) {
            osim_rack_t *rack = live[turns % live.size()];
            const uint8_t preamp = static_cast<uint8_t>(turns % osim_rack_config(rack)->preamp_count);
            (void)osim_rack_turn_control(rack, preamp, static_cast<uint16_t>(0x8000 + (turns % 40) * 0x100), 0);
            ++turns;
            next_turn = now;
            next_turn.secs += turn_every;
        }
    }
    responder.stop();
    for (osim_rack_t *rack : live)
        osim_rack_release(rack);
    manager_sim.stop();
    osim_conmon_release(server);
    aud_runloop_release(loop);
    return 0;
}
