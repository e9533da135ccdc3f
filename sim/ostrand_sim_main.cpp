// ostrand-sim: the simulated rack network for trying the program without
// hardware. For now it runs the local ConMon server with echoing devices.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "netaudio/platform/aud_runloop.h"
#include "sim/conmon_server.h"

static volatile std::sig_atomic_t g_stop = 0;

static void on_signal(int) { g_stop = 1; }

static void usage()
{
    std::fprintf(stderr,
                 "usage: ostrand-sim [--conmon-port N] [--conmon-version 0xVVVV] [--no-fallback]\n"
                 "                   [--device NAME]... [--delay-ms N] [--drop]\n");
}

int main(int argc, char **argv)
{
    osim_conmon_config_t config;
    osim_conmon_config_init(&config);
    std::vector<std::string> devices;
    osim_conmon_faults_t faults{};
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
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::printf("ostrand-sim: local ConMon server on 127.0.0.1:%u (version 0x%04x)\n", osim_conmon_port(server),
                config.version);
    std::fflush(stdout);
    const aud_utime_t wait{0, 200000};
    while (!g_stop)
        (void)aud_runloop_process_once(loop, &wait);
    osim_conmon_release(server);
    aud_runloop_release(loop);
    return 0;
}
