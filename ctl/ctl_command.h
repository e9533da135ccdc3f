// What every ostrand-ctl command shares: exit statuses, the parsed options,
// our own output, waiting for a rack, applying preamp changes and saying how
// that went. The commands themselves live one family per file.
#pragma once

#include "core/changes.h"
#include "core/session.h"
#include "ctl/ctl_ddm.h"

#include <jansson.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace ctl {

enum Exit { kOk = 0, kFailed = 1, kUsage = 2, kNotFound = 3 };

// Our own output; the engine's standard output (protocol traces) and the
// platform's log lines are sent elsewhere so they never mix into it.
extern std::FILE *g_out;
extern std::FILE *g_err;

// What the command line gave (see ctl_cli.cpp for the declaration).
struct Options {
    std::string command;
    std::vector<std::string> args;
    bool version = false;
    bool json = false;
    bool verbose = false;
    bool yes = false;
    bool dry_run = false;
    bool force = false;
    double wait_s = 10;
    bool wait_given = false;
    std::optional<double> for_s;
    std::optional<std::string> gain, pad, phantom, folder;
    std::optional<std::string> ddm, user, password_file, domain, ca, trust_key;
    // serve
    std::optional<std::string> listen, token_file, osc, tls_cert, tls_key;
    std::vector<std::string> osc_allow;
    bool osc_phantom = false;
    // The Domain Manager log-in made of the options above, when there is one.
    DdmOptions login;
};

// One line on standard error plus the hint to the command's help; kUsage.
int usage_error(const Options &o, const std::string &text);
// One line on standard error (names from the network shown safely); status.
int fail(int status, const std::string &text);
// A wait cut short by SIGINT or SIGTERM.
int interrupted_while(const std::string &what);

core::Clock::time_point deadline_after(double seconds);
// Why a rack may be missing, from what the engine said about its services.
// Takes no lock: it is called with the session's lock held.
std::string service_hint();

enum class Need { Listed, Ready, Preamps };

// Waits for RACK: listed, ready (its channels known) or with its preamp
// settings and channel names. On failure prints the reason and returns the
// exit status; on success -1 and a copy of the rack.
int find_rack(const Options &o, const std::string &name, Need need, core::RackInfo *out);

// Waits until the same racks have been listed for a second (with versions,
// each supported one has also reported its firmware), or until deadline.
void wait_list_settled(core::Clock::time_point deadline, bool versions);

void print_json(json_t *value, bool compact = false);
std::string on_off(bool on);

// +48 V on needs --yes, or a "y" typed on a terminal.
bool confirm_phantom(const Options &o, const std::string &what);

struct Outcome {
    std::vector<int> settings_done, settings_failed, names_done, names_failed;
    bool gone = false;
};

// Sends the changes and waits until the rack reports each, or the deadline.
Outcome apply_changes(const Options &o, const std::string &rack, const std::vector<core::Change> &changes);
// Prints the outcome; the exit status.
int report_outcome(const Options &o, const std::string &rack, const std::vector<core::Change> &changes,
                   const Outcome &out);

// The commands, by family: ctl_racks.cpp, ctl_preamps.cpp, ctl_firmware.cpp,
// ctl_nics.cpp, ctl_presets.cpp, ctl_main.cpp (ddm). Each returns the exit
// status; ctl_cli.cpp declares their arguments and options.
int cmd_list(const Options &o);
int cmd_show(const Options &o);
int cmd_watch(const Options &o);
int cmd_set(const Options &o);
int cmd_rename(const Options &o);
int cmd_label(const Options &o);
int cmd_update(const Options &o);
int cmd_nics(const Options &o);
int cmd_save(const Options &o);
int cmd_load(const Options &o);
int cmd_ddm(const Options &o);
int cmd_serve(const Options &o);

}  // namespace ctl
