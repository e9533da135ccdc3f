// ostrand-sim's Domain Manager: its command-line options, starting it beside
// the racks (domains, mDNS advert) and the signals that make it go away and
// come back. Kept here so that the simulator's main only hands over.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/conmon_server.h"
#include "sim/ddm/ddm_racks.h"
#include "sim/ddm/ddm_sim.h"
#include "sim/racks/rack_network.h"

namespace osim::ddm {

struct Cli {
    bool enabled = true;
    bool advertise = true;
    bool address_given = false; // else the racks' ARCP address
    std::string advert_host; // SRV target; empty: "localhost" on loopback, else the address
    Options options;
    Faults faults;
    // --ddm-domain NAME=RACK[,RACK...] in order; empty: the default domains,
    // the first half of the racks in the first.
    std::vector<std::pair<std::string, std::vector<std::string>>> domains;
};

// Defaults of ostrand-sim: HTTPS on 8443, the test CA folder of the build.
Cli default_cli();

// Takes argv[*i] (and its value) when it is a Domain Manager option: 1 taken
// (*i moved to the last word used), 0 not one of ours, -1 bad (message on
// standard error).
int parse_option(int argc, char **argv, int *i, Cli *cli);
void print_usage(std::FILE *to);

struct Running {
    std::unique_ptr<RackDirectory> directory;
    std::unique_ptr<DdmSim> sim;
    RackNetwork *network = nullptr;
};

// Starts the manager over the network's racks and prints how to reach it
// (address, ports, user and password, CA path). A failure is printed and
// leaves *out empty: the rest of the simulator runs on.
aud_error_t start(Cli &cli, aud_runloop_t *loop, RackNetwork &network, osim_conmon_t *server, Running *out);
// SIGUSR1 toggles away / back, SIGUSR2 drops the control connections.
void install_signals();
// Acts on signals received since the last call; call it from the loop's thread.
void poll_signals(Running &running);
void stop(Running &running);

} // namespace osim::ddm
