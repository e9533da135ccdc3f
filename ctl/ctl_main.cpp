// ostrand-ctl: the racks from a shell, over the same engine as the window.
//
// Exit status: 0 done, 1 failed or refused, 2 usage error or unusable input
// (options, preamp lists, gains, names, preset files), 3 rack or service not
// found in time (or gone during the command).
#include "app/cdefaultfirmware.h"
#include "ctl/ctl_ddm.h"
#include "ctl/ctl_json.h"
#include "ctl/ctl_preset.h"
#include "ctl/ctl_session.h"
#include "ctl/ctl_text.h"
#include "ctl/ctl_values.h"
#include "engine/updatelib.h"
#include "netaudio/routing/dr_message.h"
#include "remote/remote_serve.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include <jansson.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <termios.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

using namespace ctl;
using namespace std::chrono_literals;

namespace {

enum Exit { kOk = 0, kFailed = 1, kUsage = 2, kNotFound = 3 };

// Our own output; the engine's standard output (protocol traces) and the
// platform's log lines are sent elsewhere so they never mix into it.
std::FILE *g_out = stdout;
std::FILE *g_err = stderr;

struct Options {
    std::string command;
    std::vector<std::string> args;
    bool help = false;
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
    std::optional<std::string> listen, token_file, osc, tls_cert, tls_key;
    std::vector<std::string> osc_allow;
    bool osc_phantom = false;
};

const char *const kGlobalHelp =
    "usage: ostrand-ctl COMMAND [OPTIONS] [ARGUMENTS]\n"
    "\n"
    "Commands:\n"
    "  list [--wait SECONDS]            the racks on the network\n"
    "  show RACK                        every preamp of a rack\n"
    "  set RACK PREAMPS [--gain DB] [--pad on|off] [--phantom on|off] [--yes]\n"
    "                                   change preamps (PREAMPS: 3, 1-8, 1,4,9 or all)\n"
    "  rename RACK NEWNAME              give a rack a new name\n"
    "  label RACK PREAMP LABEL          give a preamp's channel a new name\n"
    "  update RACK [--folder DIR]       update a rack's firmware\n"
    "  nics                             the audio network interfaces of this PC\n"
    "  nics set PRIMARY [SECONDARY]     choose them\n"
    "  watch [--for SECONDS]            one JSON line per event until interrupted\n"
    "  save RACK FILE                   keep a rack's preamps and names in a preset\n"
    "  load RACK FILE [--dry-run] [--force] [--yes]\n"
    "                                   apply a preset to a rack\n"
    "  ddm domains                      the Domain Manager's domains for the user\n"
    "  serve --token-file FILE [--listen HOST:PORT] [--osc PORT] ...\n"
    "                                   the remote: a page for phones, a JSON API, OSC\n"
    "\n"
    "Options of every command:\n"
    "  --json             print data as JSON\n"
    "  --wait SECONDS     how long to wait for a rack, a service or an answer\n"
    "                     (default 10; list: 3; with --ddm: 30)\n"
    "  --verbose          write the engine's log to standard error\n"
    "  --ddm ADDRESS|auto, --user NAME, --password-file FILE, --domain NAME,\n"
    "  --ca FILE, --trust-key KEY\n"
    "                     log in to a Domain Manager first (ADDRESS: HOST or\n"
    "                     HOST:PORT, port 8443 when none is given; auto finds it on\n"
    "                     the network), work on the racks of domain NAME, log out\n"
    "                     at the end. The password is the first line of FILE (\"-\":\n"
    "                     standard input) or is asked for on a terminal, never\n"
    "                     taken on the command line. --ca FILE (or KOU_DDM_CA)\n"
    "                     names a PEM file with the CA that signed the Domain\n"
    "                     Manager's certificate; only that CA is trusted. Without\n"
    "                     a CA the manager is trusted by its key: the first log-in\n"
    "                     shows it and asks on a terminal (elsewhere give it with\n"
    "                     --trust-key sha256//...); a trusted key is remembered,\n"
    "                     and a manager that later shows another key is refused.\n"
    "                     --wait bounds the log-in too (default 30 s).\n"
    "  -h, --help         this text; COMMAND --help for one command\n"
    "  --version          the program's version\n"
    "\n"
    "Exit status: 0 done, 1 failed or refused, 2 usage error or unusable input\n"
    "(options, preamp numbers, gains, names, preset files), 3 rack or service not\n"
    "found in time, or gone during the command.\n";

const std::map<std::string, std::string> kCommandHelp = {
    {"list",
     "usage: ostrand-ctl list [--wait SECONDS] [--json]\n"
     "Lists the devices found on the audio network: name, model, firmware version,\n"
     "preamp count and whether it is a supported rack. Waits up to SECONDS (default\n"
     "3) for racks to appear and report their firmware; ends early once the list\n"
     "has been settled for a second. Exit status 3 when no device was found.\n"},
    {"show",
     "usage: ostrand-ctl show RACK [--json]\n"
     "Shows every preamp of RACK: number (from 1), channel name, type, gain in dB,\n"
     "pad and +48 V. The gain is the preamp's setting; on a type 80 preamp the pad\n"
     "takes a further 20 dB off.\n"},
    {"set",
     "usage: ostrand-ctl set RACK PREAMPS [--gain DB] [--pad on|off] [--phantom on|off] [--yes]\n"
     "Changes the preamps PREAMPS of RACK: a number (3), a range (1-8), a list (1,4,9),\n"
     "a mix (1-4,9) or all. Gains are in dB: -20 to +60, +5 to +60 on type 80 preamps.\n"
     "Only types 80 and 84 have a pad. Turning +48 V on needs --yes, or \"y\" to the\n"
     "question when standard input is a terminal (exit 2 otherwise). Waits until the\n"
     "rack reports the new settings and says which preamps did not change (exit 1).\n"},
    {"rename",
     "usage: ostrand-ctl rename RACK NEWNAME\n"
     "Renames RACK. NEWNAME: 1 to 31 letters, digits and inner hyphens. Waits until\n"
     "the rack is seen under its new name.\n"},
    {"label",
     "usage: ostrand-ctl label RACK PREAMP LABEL\n"
     "Gives the channel of preamp PREAMP (from 1) the name LABEL (1 to 31 characters,\n"
     "none of . = @). Waits until the rack reports it.\n"},
    {"update",
     "usage: ostrand-ctl update RACK [--folder DIR] [--json]\n"
     "Updates the firmware of RACK from the release built into the program, or from\n"
     "DIR (one sub-folder per model: UpdFell for Aster, UpdTarn for Birch, UpdMere for\n"
     "Cedar, each with DT_Main.bin, DT_FPGA.bin and Update.dat). Shows a progress bar\n"
     "on a terminal and plain progress lines otherwise (JSON lines with --json).\n"
     "Exit status 1 when the update fails, with the engine's reason.\n"},
    {"nics",
     "usage: ostrand-ctl nics [--json]\n"
     "       ostrand-ctl nics set PRIMARY [SECONDARY]\n"
     "Shows the network interfaces the PC's audio network services may use and which\n"
     "are chosen, or chooses them (\"none\" for no interface). Exit status 3 when the\n"
     "ConMon Manager service does not answer.\n"},
    {"watch",
     "usage: ostrand-ctl watch [--for SECONDS]\n"
     "Prints one JSON line per event (rack added or removed, preamp changed, channel\n"
     "name changed, firmware version, update started, progress and ended, interfaces)\n"
     "until interrupted, or for SECONDS.\n"},
    {"save",
     "usage: ostrand-ctl save RACK FILE\n"
     "Writes RACK's preamp settings and channel names to FILE (\"-\": standard output)\n"
     "as a versioned JSON preset: model, rack name, and per preamp its gain code and\n"
     "dB, pad, +48 V and name.\n"},
    {"load",
     "usage: ostrand-ctl load RACK FILE [--dry-run] [--force] [--yes]\n"
     "Applies a preset to RACK and lists what it changes (--dry-run: only lists).\n"
     "A preset of another model is refused (exit 1) unless --force. Turning +48 V on\n"
     "needs --yes (or \"y\" on a terminal); without it nothing is applied (exit 2).\n"
     "A malformed, truncated or later-version preset, or one with unknown fields, is\n"
     "refused with exit 2 before anything is sent. The rack's own name is not\n"
     "changed. When the rack does not take everything, says exactly what was applied\n"
     "(exit 1).\n"},
    {"ddm",
     "usage: ostrand-ctl ddm domains [--ddm ADDRESS|auto] --user NAME [--password-file FILE]\n"
     "                               [--domain NAME] [--ca FILE] [--trust-key KEY]\n"
     "                               [--wait SECONDS] [--json]\n"
     "Logs in to the Domain Manager at ADDRESS (HOST or HOST:PORT; default auto: the\n"
     "one found on the network), lists the user's domains and which one is current\n"
     "(with --domain, after choosing it), and logs out. The password is the first\n"
     "line of FILE (\"-\": standard input) or is asked for when standard input is a\n"
     "terminal. Exit status 1 when the log-in is refused (the Domain Manager's reason\n"
     "is shown), 3 when no Domain Manager answers in time or the domain is unknown.\n"},
    {"serve",
     "usage: ostrand-ctl serve --token-file FILE [--listen HOST:PORT] [--osc PORT]\n"
     "                         [--osc-allow ADDRESS[/BITS]]... [--osc-phantom]\n"
     "                         [--tls-cert FILE --tls-key FILE] [--wait SECONDS] [--verbose]\n"
     "Serves the remote until SIGINT or SIGTERM: the page for phones and tablets at\n"
     "http://HOST:PORT/ (default 127.0.0.1:8480), the JSON API under /api/ and the\n"
     "events as a WebSocket at /api/events. Every API request needs the token of FILE\n"
     "(Authorization: Bearer TOKEN); when FILE does not exist it is made (mode 0600)\n"
     "with a new random token, which is printed once. A FILE others may read is\n"
     "refused. --tls-cert and --tls-key (PEM) serve HTTPS and WSS instead.\n"
     "--osc PORT takes OSC on that UDP port: /ostrand/gain RACK PREAMP DB (s i f),\n"
     "/ostrand/pad and /ostrand/phantom RACK PREAMP 0|1 (s i i), from loopback only\n"
     "unless --osc-allow names networks; +48 V on over OSC needs --osc-phantom.\n"
     "--wait bounds how long a request waits for the rack (default 10). --verbose\n"
     "logs every request (never the token).\n"},
};

// Options each command takes besides the common ones.
const std::map<std::string, std::set<std::string>> kCommandOptions = {
    {"list", {}},
    {"show", {}},
    {"set", {"--gain", "--pad", "--phantom", "--yes"}},
    {"rename", {}},
    {"label", {}},
    {"update", {"--folder"}},
    {"nics", {}},
    {"watch", {"--for"}},
    {"save", {}},
    {"load", {"--dry-run", "--force", "--yes"}},
    {"ddm", {}},
    {"serve", {"--listen", "--token-file", "--osc", "--osc-allow", "--osc-phantom", "--tls-cert", "--tls-key"}},
};

int usage_error(const Options &o, const std::string &text)
{
    std::fprintf(g_err, "ostrand-ctl: %s\n", text.c_str());
    std::fprintf(g_err, "Try 'ostrand-ctl %s--help'.\n", o.command.empty() ? "" : (o.command + " ").c_str());
    return kUsage;
}

// The text carries names from the network (and the engine's texts).
int fail(int status, const std::string &text)
{
    std::fprintf(g_err, "ostrand-ctl: %s\n", shown(text).c_str());
    return status;
}

// A wait cut short by SIGINT or SIGTERM.
int interrupted_while(const std::string &what)
{
    return fail(kFailed, "interrupted while " + what);
}

// ---- arguments ----

bool takes_value(const std::string &option)
{
    static const std::set<std::string> valued = {"--wait", "--for", "--gain", "--pad", "--phantom", "--folder",
                                                 "--ddm", "--user", "--password-file", "--domain", "--ca",
                                                 "--trust-key", "--listen", "--token-file", "--osc", "--osc-allow",
                                                 "--tls-cert", "--tls-key"};
    return valued.count(option) != 0;
}

// Returns -1 when parsed, else the exit status.
int parse_arguments(int argc, char **argv, Options *o)
{
    static const std::set<std::string> common = {"--json", "--wait", "--verbose", "--ddm", "--user",
                                                 "--password-file", "--domain", "--ca", "--trust-key", "--help",
                                                 "--version"};
    std::vector<std::pair<std::string, std::string>> options;
    bool only_positionals = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (only_positionals || a.size() < 2 || a[0] != '-' || (a[1] != '-' && a != "-h" && a != "-v" && a != "-y")) {
            if (o->command.empty())
                o->command = a;
            else
                o->args.push_back(a);
            continue;
        }
        if (a == "--") {
            only_positionals = true;
            continue;
        }
        if (a == "-h")
            a = "--help";
        if (a == "-v")
            a = "--verbose";
        if (a == "-y")
            a = "--yes";
        std::string value;
        const size_t eq = a.find('=');
        bool has_value = false;
        if (eq != std::string::npos) {
            value = a.substr(eq + 1);
            a = a.substr(0, eq);
            has_value = true;
        }
        if (a == "--password")
            return usage_error(*o, "passwords are not taken on the command line; use --password-file FILE "
                                   "or answer the prompt");
        if (takes_value(a) && !has_value) {
            if (i + 1 >= argc)
                return usage_error(*o, a + " needs a value");
            value = argv[++i];
        } else if (!takes_value(a) && has_value) {
            return usage_error(*o, a + " takes no value");
        }
        options.emplace_back(a, value);
    }
    for (const auto &[name, value] : options) {
        if (name == "--help")
            o->help = true;
        if (name == "--version")
            o->version = true;
    }
    if (o->help || o->version)
        return -1;
    if (o->command.empty())
        return usage_error(*o, "no command given");
    const auto allowed = kCommandOptions.find(o->command);
    if (allowed == kCommandOptions.end()) {
        const std::string command = o->command;
        o->command.clear();
        return usage_error(*o, "unknown command \"" + command + "\"");
    }
    for (const auto &[name, value] : options) {
        if (!common.count(name) && !allowed->second.count(name))
            return usage_error(*o, "unknown option " + name + " for " + o->command);
        if (name == "--json")
            o->json = true;
        else if (name == "--verbose")
            o->verbose = true;
        else if (name == "--yes")
            o->yes = true;
        else if (name == "--dry-run")
            o->dry_run = true;
        else if (name == "--force")
            o->force = true;
        else if (name == "--wait" || name == "--for") {
            const std::optional<double> s = parse_seconds(value);
            if (!s)
                return usage_error(*o, name + " takes a number of seconds from 0 to 86400, not \"" + value + "\"");
            if (name == "--wait") {
                o->wait_s = *s;
                o->wait_given = true;
            } else {
                o->for_s = *s;
            }
        } else if (name == "--gain")
            o->gain = value;
        else if (name == "--pad")
            o->pad = value;
        else if (name == "--phantom")
            o->phantom = value;
        else if (name == "--folder")
            o->folder = value;
        else if (name == "--ddm")
            o->ddm = value;
        else if (name == "--user")
            o->user = value;
        else if (name == "--password-file")
            o->password_file = value;
        else if (name == "--domain")
            o->domain = value;
        else if (name == "--ca")
            o->ca = value;
        else if (name == "--trust-key")
            o->trust_key = value;
        else if (name == "--listen")
            o->listen = value;
        else if (name == "--token-file")
            o->token_file = value;
        else if (name == "--osc")
            o->osc = value;
        else if (name == "--osc-allow")
            o->osc_allow.push_back(value);
        else if (name == "--osc-phantom")
            o->osc_phantom = true;
        else if (name == "--tls-cert")
            o->tls_cert = value;
        else if (name == "--tls-key")
            o->tls_key = value;
    }
    return -1;
}

int expect_args(const Options &o, size_t min, size_t max, const char *what)
{
    if (o.args.size() < min || o.args.size() > max)
        return usage_error(o, o.command + " takes " + what);
    return -1;
}

// ---- engine ----

Clock::time_point deadline_after(double seconds)
{
    return Clock::now() + std::chrono::microseconds(int64_t(seconds * 1e6));
}

std::string seconds_text(double s)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g s", s);
    return text;
}

// Why a rack may be missing, from what the engine said about its services.
// Takes no lock: it is called with the session's lock held.
std::string service_hint()
{
    if (Session::conmon_missing())
        return " (the local ConMon service is not answering)";
    return "";
}

enum class Need { Listed, Ready, Preamps };

// Waits for RACK: listed, ready (its channels known) or with its preamp
// settings and channel names. On failure prints the reason and returns the
// exit status; on success -1 and a copy of the rack.
int find_rack(const Options &o, const std::string &name, Need need, RackInfo *out)
{
    // No rack could carry it; said before anything is asked for it.
    if (const std::string why = latin1_refusal("RACK", name); !why.empty())
        return fail(kUsage, why);
    const Clock::time_point deadline = deadline_after(o.wait_s);
    auto listed = [&] {
        auto it = Session::racks().find(name);
        return it != Session::racks().end();
    };
    auto ready = [&] {
        auto it = Session::racks().find(name);
        if (it == Session::racks().end())
            return false;
        const RackInfo &r = it->second;
        if (!r.supported)
            return true;  // said below
        if (need == Need::Listed)
            return true;
        if (r.preamps.empty())
            return false;
        return need == Need::Ready || r.preamps_complete;
    };
    const std::string rack_name = name;
    const bool found = Session::wait(deadline, ready, [&] {
        if (need == Need::Preamps)
            (void)Session::need_preamps(rack_name);
    });
    {
        auto guard = Session::lock();
        if (!found) {
            if (Session::interrupted())
                return interrupted_while("waiting for rack \"" + name + "\"");
            if (listed())
                return fail(kNotFound, "rack \"" + name + "\" did not become ready within " +
                                           seconds_text(o.wait_s) + service_hint());
            std::string hint;
            for (const auto &[other, info] : Session::racks())
                if (strcasecmp(other.c_str(), name.c_str()) == 0)
                    hint = " (did you mean \"" + other + "\"?)";
            guard.unlock();
            const std::string services = service_hint();
            return fail(kNotFound, "rack \"" + name + "\" not found within " + seconds_text(o.wait_s) +
                                       (hint.empty() ? services : hint));
        }
        const RackInfo &r = Session::racks().at(name);
        if (!r.supported)
            return fail(kFailed, "\"" + name + "\" is " + with_article(model_name(r.model_id.data())) +
                                     " device, not a rack this program controls");
    }
    if (need == Need::Preamps) {
        // Channel names may follow the preamp settings; a short grace for them.
        (void)Session::wait(Clock::now() + std::min(3s, std::chrono::duration_cast<std::chrono::seconds>(
                                                            deadline - Clock::now()) + 1s),
                            [&] {
                                auto it = Session::racks().find(name);
                                if (it == Session::racks().end())
                                    return true;
                                for (const PreampInfo &p : it->second.preamps)
                                    if (p.name.empty())
                                        return false;
                                return true;
                            });
        if (Session::interrupted())
            return interrupted_while("waiting for the channel names of \"" + name + "\"");
    }
    auto guard = Session::lock();
    auto it = Session::racks().find(name);
    if (it == Session::racks().end())
        return fail(kNotFound, "rack \"" + name + "\" went away");
    *out = it->second;
    return -1;
}

// ---- JSON output ----

void print_json(json_t *value, bool compact = false)
{
    const std::string text = json_dump_text(value, compact);
    if (!text.empty())
        std::fprintf(g_out, "%s\n", text.c_str());
    std::fflush(g_out);
}

std::string on_off(bool on) { return on ? "on" : "off"; }

// ---- confirmation ----

// +48 V on needs --yes, or a "y" typed on a terminal.
bool confirm_phantom(const Options &o, const std::string &what)
{
    if (o.yes)
        return true;
    if (!isatty(STDIN_FILENO) || !isatty(fileno(g_err)))
        return false;
    std::fprintf(g_err, "Turn +48 V phantom power on for %s? [y/N] ", shown(what).c_str());
    std::fflush(g_err);
    char line[64] = {};
    if (!std::fgets(line, sizeof line, stdin))
        return false;
    return line[0] == 'y' || line[0] == 'Y';
}

// ---- applying settings ----

struct Outcome {
    std::vector<int> settings_done, settings_failed, names_done, names_failed;
    bool gone = false;
};

// Sends the changes and waits until the rack reports each, or the deadline.
Outcome apply_changes(const Options &o, const std::string &rack, const std::vector<Change> &changes)
{
    size_t from;
    {
        auto guard = Session::lock();
        from = Session::events().size();
    }
    for (const Change &c : changes) {
        if (c.state)
            (void)Session::set_preamp(rack, c.index, c.to);
        if (c.name)
            (void)Session::set_channel_name(rack, c.index, c.to.name);
    }
    std::map<int, bool> state_seen, name_seen;
    bool gone = false;
    auto settled = [&] {
        const std::vector<Event> &events = Session::events();
        for (; from < events.size(); ++from) {
            const Event &e = events[from];
            if (e.rack != rack)
                continue;
            if (e.kind == Event::RackRemoved)
                gone = true;
            for (const Change &c : changes) {
                if (e.preamp != c.index)
                    continue;
                if (c.state && e.kind == Event::PreampReport && same_settings(e.state, c.to))
                    state_seen[c.index] = true;
                if (c.name && e.kind == Event::ChannelName && e.text == c.to.name)
                    name_seen[c.index] = true;
            }
        }
        // A name already shown (the report may have come in a list) counts.
        auto it = Session::racks().find(rack);
        for (const Change &c : changes)
            if (c.name && it != Session::racks().end() && size_t(c.index) < it->second.preamps.size() &&
                it->second.preamps[size_t(c.index)].name == c.to.name)
                name_seen[c.index] = true;
        if (gone)
            return true;
        for (const Change &c : changes)
            if ((c.state && !state_seen[c.index]) || (c.name && !name_seen[c.index]))
                return false;
        return true;
    };
    (void)Session::wait(deadline_after(o.wait_s), settled);
    Outcome out;
    out.gone = gone;
    for (const Change &c : changes) {
        if (c.state)
            (state_seen[c.index] ? out.settings_done : out.settings_failed).push_back(c.index);
        if (c.name)
            (name_seen[c.index] ? out.names_done : out.names_failed).push_back(c.index);
    }
    return out;
}

// Prints the outcome; the exit status.
int report_outcome(const Options &o, const std::string &rack, const std::vector<Change> &changes,
                   const Outcome &out)
{
    if (o.json) {
        JsonPtr j(json_object());
        json_object_set_new(j.get(), "rack", json_text(rack));
        auto list = [](const std::vector<int> &v) {
            json_t *a = json_array();
            for (int i : v)
                json_array_append_new(a, json_integer(i + 1));
            return a;
        };
        json_object_set_new(j.get(), "settings_applied", list(out.settings_done));
        json_object_set_new(j.get(), "settings_not_applied", list(out.settings_failed));
        json_object_set_new(j.get(), "names_applied", list(out.names_done));
        json_object_set_new(j.get(), "names_not_applied", list(out.names_failed));
        print_json(j.get());
    } else {
        if (!out.settings_done.empty())
            std::fprintf(g_out, "%s: settings of preamps %s applied\n", shown(rack).c_str(),
                         preamp_list_text(out.settings_done).c_str());
        if (!out.names_done.empty())
            std::fprintf(g_out, "%s: names of preamps %s applied\n", shown(rack).c_str(),
                         preamp_list_text(out.names_done).c_str());
        std::fflush(g_out);
    }
    if (out.settings_failed.empty() && out.names_failed.empty())
        return kOk;
    std::string what;
    if (!out.settings_failed.empty()) {
        what += "settings of preamps " + preamp_list_text(out.settings_failed);
        auto guard = Session::lock();
        auto it = Session::racks().find(rack);
        if (it != Session::racks().end()) {
            // What the rack holds: its own last report, else what it had
            // before (the engine's record holds what was sent).
            for (int i : out.settings_failed) {
                const auto reported = it->second.reported.find(i);
                const auto change = std::find_if(changes.begin(), changes.end(),
                                                 [i](const Change &c) { return c.index == i; });
                if (reported != it->second.reported.end())
                    what += "; preamp " + std::to_string(i + 1) + " has " + settings_text(reported->second);
                else if (change != changes.end())
                    what += "; preamp " + std::to_string(i + 1) + " still has " + settings_text(change->from);
            }
        }
    }
    if (!out.names_failed.empty())
        what += std::string(what.empty() ? "" : "; ") + "names of preamps " + preamp_list_text(out.names_failed) +
                " (the rack renames only channels that carry a label of their own)";
    const int status = out.gone ? kNotFound : kFailed;
    if (Session::interrupted() && !out.gone)
        return fail(kFailed, "\"" + rack + "\": interrupted before the rack confirmed the " + what);
    return fail(status, "\"" + rack + "\"" + (out.gone ? " went away; " : ": ") + "not changed within " +
                            seconds_text(o.wait_s) + ": " + what);
}

// Waits until the same racks have been listed for a second (with versions,
// each supported one has also reported its firmware), or until deadline.
void wait_list_settled(Clock::time_point deadline, bool versions)
{
    std::set<std::string> last;
    Clock::time_point since = Clock::now();
    (void)Session::wait(deadline, [&] {
        std::set<std::string> now;
        bool reported = true;
        for (const auto &[name, r] : Session::racks()) {
            now.insert(name);
            if (versions && r.supported && !r.has_version)
                reported = false;
        }
        if (now != last) {
            last = now;
            since = Clock::now();
        }
        return !now.empty() && reported && Clock::now() - since >= 1s;
    });
}

// ---- commands ----

int cmd_list(const Options &o)
{
    if (int e = expect_args(o, 0, 0, "no arguments"); e >= 0)
        return e;
    const double wait_s = o.wait_given ? o.wait_s : 3;
    wait_list_settled(deadline_after(wait_s), true);
    if (Session::interrupted())
        return interrupted_while("waiting for the racks to be listed");
    std::vector<RackInfo> racks;
    {
        auto guard = Session::lock();
        for (const auto &[name, r] : Session::racks())
            racks.push_back(r);
    }
    if (o.json) {
        JsonPtr a(json_array());
        for (const RackInfo &r : racks)
            json_array_append_new(a.get(), rack_summary_json(r));
        print_json(a.get());
    } else if (!racks.empty()) {
        std::fprintf(g_out, "%-32s %-8s %-9s %7s  %s\n", "NAME", "MODEL", "FIRMWARE", "PREAMPS", "SUPPORTED");
        for (const RackInfo &r : racks)
            std::fprintf(g_out, "%-32s %-8s %-9s %7d  %s\n", shown(r.name).c_str(),
                         shown(model_name(r.model_id.data())).c_str(),
                         r.has_version ? version_text(r).c_str() : "-", int(r.preamps.size()),
                         r.supported ? "yes" : "no");
        std::fflush(g_out);
    }
    if (racks.empty())
        return fail(kNotFound, "no racks found within " + seconds_text(wait_s) + service_hint());
    return kOk;
}

int cmd_show(const Options &o)
{
    if (int e = expect_args(o, 1, 1, "RACK"); e >= 0)
        return e;
    RackInfo r;
    if (int e = find_rack(o, o.args[0], Need::Preamps, &r); e >= 0)
        return e;
    if (o.json) {
        JsonPtr j(rack_detail_json(r));
        print_json(j.get());
        return kOk;
    }
    std::fprintf(g_out, "%s (%s%s%s)\n", shown(r.name).c_str(), shown(model_name(r.model_id.data())).c_str(),
                 r.has_version ? ", firmware " : "", version_text(r).c_str());
    std::fprintf(g_out, "%3s  %-32s %4s %9s  %-4s %s\n", "#", "NAME", "TYPE", "GAIN dB", "PAD", "+48V");
    for (size_t i = 0; i < r.preamps.size(); ++i) {
        const PreampInfo &p = r.preamps[i];
        std::fprintf(g_out, "%3zu  %-32s %4u %9s  %-4s %s\n", i + 1, shown(p.name).c_str(), p.type,
                     gain_db_text(p.gain).c_str(), type_has_pad(p.type) ? on_off(p.pad).c_str() : "-",
                     on_off(p.phantom).c_str());
    }
    std::fflush(g_out);
    return kOk;
}

int cmd_set(const Options &o)
{
    if (int e = expect_args(o, 2, 2, "RACK PREAMPS"); e >= 0)
        return e;
    if (!o.gain && !o.pad && !o.phantom)
        return usage_error(o, "set needs --gain, --pad or --phantom");
    std::optional<uint16_t> gain;
    std::optional<bool> pad, phantom;
    if (o.gain && !(gain = parse_gain_db(*o.gain)))
        return usage_error(o, "--gain takes a number of dB (preamps take -20 to +60 dB), not \"" + *o.gain + "\"");
    if (o.pad && !(pad = parse_switch(*o.pad)))
        return usage_error(o, "--pad takes on or off, not \"" + *o.pad + "\"");
    if (o.phantom && !(phantom = parse_switch(*o.phantom)))
        return usage_error(o, "--phantom takes on or off, not \"" + *o.phantom + "\"");
    // A list that can never be right is refused before waiting for the rack.
    std::vector<int> indexes;
    std::string error;
    if (!parse_preamp_list(o.args[1], kMaxPreamps, &indexes, &error, true))
        return usage_error(o, error);
    RackInfo r;
    if (int e = find_rack(o, o.args[0], Need::Preamps, &r); e >= 0)
        return e;
    if (!parse_preamp_list(o.args[1], int(r.preamps.size()), &indexes, &error))
        return fail(kUsage, error + " on \"" + r.name + "\"");
    std::vector<Change> changes;
    std::vector<int> turning_on, unchanged;
    for (int i : indexes) {
        Change c{i, r.preamps[size_t(i)], r.preamps[size_t(i)], false, false};
        if (gain)
            c.to.gain = *gain;
        if (pad)
            c.to.pad = *pad;
        if (phantom)
            c.to.phantom = *phantom;
        // Switching a pad off where there is none is no change at all.
        if (pad && !*pad && !type_has_pad(c.to.type))
            c.to.pad = c.from.pad;
        if (const std::string why = check_state(i, c.to); !why.empty())
            return fail(kUsage, why);
        c.state = !same_settings(c.from, c.to);
        if (!c.state) {
            unchanged.push_back(i);
            continue;
        }
        if (c.to.phantom && !c.from.phantom)
            turning_on.push_back(i);
        changes.push_back(c);
    }
    if (!turning_on.empty() &&
        !confirm_phantom(o, "preamps " + preamp_list_text(turning_on) + " of \"" + r.name + "\""))
        return fail(kUsage, "turning +48 V on (preamps " + preamp_list_text(turning_on) + " of \"" + r.name +
                                "\") needs --yes; nothing was changed");
    if (!unchanged.empty() && !o.json)
        std::fprintf(g_out, "%s: preamps %s already had these settings\n", shown(r.name).c_str(),
                     preamp_list_text(unchanged).c_str());
    if (changes.empty()) {
        if (o.json)
            return report_outcome(o, r.name, changes, Outcome{});
        return kOk;
    }
    return report_outcome(o, r.name, changes, apply_changes(o, r.name, changes));
}

int cmd_rename(const Options &o)
{
    if (int e = expect_args(o, 2, 2, "RACK NEWNAME"); e >= 0)
        return e;
    const std::string &old_name = o.args[0], &new_name = o.args[1];
    if (!dr_name_check_device_to_set(new_name.c_str()))
        return usage_error(o, "\"" + new_name + "\" is not a rack name (1 to 31 letters, digits and inner hyphens)");
    RackInfo r;
    if (int e = find_rack(o, old_name, Need::Ready, &r); e >= 0)
        return e;
    if (old_name == new_name) {
        std::fprintf(g_out, "%s: already so named\n", shown(old_name).c_str());
        return kOk;
    }
    // The rack may be found before the rest of the network is listed: a name
    // in use elsewhere is only known once the list has settled.
    wait_list_settled(deadline_after(3), false);
    if (Session::interrupted())
        return interrupted_while("waiting for the racks to be listed; \"" + old_name + "\" was not renamed");
    {
        auto guard = Session::lock();
        for (const auto &[other, info] : Session::racks())
            if (strcasecmp(other.c_str(), new_name.c_str()) == 0)
                return fail(kFailed, "a device named \"" + other + "\" is already on the network");
    }
    (void)Session::set_device_name(old_name, new_name);
    const bool renamed = Session::wait(deadline_after(o.wait_s), [&] {
        auto &racks = Session::racks();
        return racks.count(new_name) && !racks.count(old_name);
    });
    if (!renamed)
        return fail(kFailed, "\"" + old_name + "\" was not seen as \"" + new_name + "\" within " +
                                 seconds_text(o.wait_s));
    if (o.json) {
        JsonPtr j(json_pack("{s:s%, s:s%}", "rack", old_name.data(), old_name.size(), "renamed_to", new_name.data(),
                            new_name.size()));
        print_json(j.get());
    } else {
        std::fprintf(g_out, "%s: renamed to %s\n", shown(old_name).c_str(), shown(new_name).c_str());
    }
    return kOk;
}

int cmd_label(const Options &o)
{
    if (int e = expect_args(o, 3, 3, "RACK PREAMP LABEL"); e >= 0)
        return e;
    const std::string &label = o.args[2];
    std::vector<int> one;
    std::string error;
    if (!parse_preamp_list(o.args[1], kMaxPreamps, &one, &error, true) || one.size() != 1)
        return usage_error(o, error.empty() ? "label takes one preamp number" : error);
    // The rack counts the name's length in Latin-1 characters.
    const std::optional<std::string> latin1 = utf8_to_latin1(label);
    if (!latin1)
        return fail(kUsage, latin1_refusal("LABEL", label));
    if (latin1->empty() || !dr_name_check_channel(latin1->c_str()))
        return usage_error(o, "\"" + label + "\" is not a channel name (1 to 31 characters, none of . = @)");
    RackInfo r;
    if (int e = find_rack(o, o.args[0], Need::Preamps, &r); e >= 0)
        return e;
    const int index = one[0];
    if (size_t(index) >= r.preamps.size())
        return fail(kUsage, "preamp " + std::to_string(index + 1) + " does not exist (\"" + r.name +
                                "\" has preamps 1-" + std::to_string(r.preamps.size()) + ")");
    Change c{index, r.preamps[size_t(index)], r.preamps[size_t(index)], false, false};
    c.to.name = label;
    c.name = c.from.name != label;
    std::vector<Change> changes;
    if (c.name)
        changes.push_back(c);
    const Outcome out = changes.empty() ? Outcome{} : apply_changes(o, r.name, changes);
    return report_outcome(o, r.name, changes, out);
}

// The built-in release, copied out of the program (removed again at exit).
std::string builtin_firmware_folder()
{
    const QString url = cDefaultFirmware::extract();
    return url.isEmpty() ? std::string() : QUrl(url).toLocalFile().toStdString();
}

int cmd_update(const Options &o)
{
    if (int e = expect_args(o, 1, 1, "RACK"); e >= 0)
        return e;
    std::string folder;
    if (o.folder) {
        if (!QFileInfo(QString::fromStdString(*o.folder)).isDir())
            return usage_error(o, "--folder " + *o.folder + " is not a folder");
        folder = QDir(QString::fromStdString(*o.folder)).absolutePath().toStdString();
    }
    RackInfo r;
    if (int e = find_rack(o, o.args[0], Need::Ready, &r); e >= 0)
        return e;
    const std::string model = model_name(r.model_id.data());
    if (!o.folder) {
        if (model == "Cedar")
            return fail(kFailed, "the built-in release has no firmware for Cedar racks; give --folder DIR");
        folder = builtin_firmware_folder();
        if (folder.empty())
            return fail(kFailed, "the built-in firmware release could not be copied out");
    }
    size_t from;
    {
        auto guard = Session::lock();
        from = Session::events().size();
    }
    if (!Session::update_firmware(r.name, folder))
        return fail(kFailed, "the engine did not take the update of \"" + r.name + "\"");
    const bool bar = !o.json && isatty(fileno(g_out));
    const std::string rack = shown(r.name);
    int percent_shown = -1;
    bool ended = false, success = false;
    std::string message;
    auto show = [&](int percent) {
        // Plain lines every 10 %; the bar and JSON lines at every step.
        if (percent == percent_shown ||
            (!o.json && !bar && percent / 10 == percent_shown / 10 && percent != 100 && percent_shown >= 0))
            return;
        percent_shown = percent;
        if (o.json) {
            JsonPtr j(json_pack("{s:s, s:s%, s:i}", "event", "update-progress", "rack", r.name.data(), r.name.size(),
                                "percent", percent));
            print_json(j.get(), true);
        } else if (bar) {
            const int width = 40, filled = std::clamp(percent, 0, 100) * width / 100;
            std::fprintf(g_out, "\r%s [%s%s] %3d%%", rack.c_str(), std::string(size_t(filled), '#').c_str(),
                         std::string(size_t(width - filled), ' ').c_str(), percent);
        } else {
            std::fprintf(g_out, "%s: update %d%%\n", rack.c_str(), percent);
        }
        std::fflush(g_out);
    };
    // The engine ends every update itself (each wait has its own time-out of
    // 10 s), so this waits for the end, with progress on the way; an engine
    // that says nothing for longer than that is not waited for forever.
    const auto silence = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::max(o.wait_s, 30.0)));
    Clock::time_point heard = Clock::now();
    size_t ended_at = 0;
    while (!ended && !Session::interrupted() && Clock::now() - heard < silence) {
        std::vector<int> progress;
        bool news = false;
        (void)Session::wait(std::min(Clock::now() + 1s, heard + silence), [&] {
            const std::vector<Event> &events = Session::events();
            for (; from < events.size() && !ended; ++from) {
                const Event &e = events[from];
                if (e.rack != r.name)
                    continue;
                if (e.kind == Event::UpdateStarted || e.kind == Event::UpdateProgress)
                    news = true;
                if (e.kind == Event::UpdateProgress)
                    progress.push_back(e.value);
                if (e.kind == Event::UpdateEnded) {
                    ended = true;
                    ended_at = from;
                    success = e.value != 0;
                    message = e.text;
                }
            }
            return ended || news;
        }, nullptr, 0s);  // each turn would ask for a list report, and every rack for its version
        if (news)
            heard = Clock::now();
        for (int p : progress)
            show(p);
    }
    if (bar && percent_shown >= 0)
        std::fprintf(g_out, "\n");
    if (!ended && Session::interrupted())
        return fail(kFailed, "interrupted; the update of \"" + r.name + "\" was abandoned");
    if (!ended)
        return fail(kFailed, "the engine reported nothing on the update of \"" + r.name + "\" for " +
                                 seconds_text(std::chrono::duration<double>(silence).count()));
    if (!success)
        return fail(kFailed, "update of \"" + r.name + "\" failed: " + message);
    // The engine asks the rack for its version as the update ends; answers
    // that came during the update tell the version before it.
    std::string version;
    from = ended_at + 1;
    (void)Session::wait(deadline_after(o.wait_s), [&] {
        const std::vector<Event> &events = Session::events();
        for (; from < events.size() && version.empty(); ++from)
            if (events[from].rack == r.name && events[from].kind == Event::VersionRead)
                version = std::to_string(events[from].major) + "." + std::to_string(events[from].minor) + "." +
                          std::to_string(events[from].box);
        return !version.empty();
    });
    if (o.json) {
        JsonPtr j(json_pack("{s:s, s:s%, s:b, s:o}", "event", "update-ended", "rack", r.name.data(), r.name.size(),
                            "success", 1, "firmware", version.empty() ? json_null() : json_string(version.c_str())));
        print_json(j.get(), true);
    } else {
        std::fprintf(g_out, "%s: firmware updated%s\n", rack.c_str(),
                     version.empty() ? " (the rack did not tell its new version in time)" : (" to " + version).c_str());
    }
    return kOk;
}

std::string mac_text(const std::array<uint8_t, 6> &mac)
{
    char t[18];
    std::snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return t;
}

int wait_nics(const Options &o, size_t after_event)
{
    const bool got = Session::wait(deadline_after(o.wait_s), [&] {
        const std::vector<Event> &events = Session::events();
        for (size_t i = after_event; i < events.size(); ++i)
            if (events[i].kind == Event::Nics)
                return true;
        return false;
    }, [] { (void)updateLibRequestNICs(); }, 2s);
    if (got) {
        auto guard = Session::lock();
        if (!Session::manager_missing() || !Session::nics().empty())
            return -1;
    }
    if (Session::interrupted())
        return interrupted_while("waiting for the ConMon Manager");
    return fail(kNotFound, "the ConMon Manager service did not answer within " + seconds_text(o.wait_s));
}

int print_nics(const Options &o)
{
    auto guard = Session::lock();
    const std::vector<NicInfo> &nics = Session::nics();
    if (o.json) {
        JsonPtr j(json_object());
        json_t *a = json_array();
        for (const NicInfo &n : nics)
            json_array_append_new(a, json_pack("{s:s, s:s}", "name", n.name.c_str(), "mac", mac_text(n.mac).c_str()));
        json_object_set_new(j.get(), "interfaces", a);
        const int p = Session::nic_primary(), s = Session::nic_secondary();
        json_object_set_new(j.get(), "primary", p >= 0 ? json_text(nics[size_t(p)].name) : json_null());
        json_object_set_new(j.get(), "secondary", s >= 0 ? json_text(nics[size_t(s)].name) : json_null());
        print_json(j.get());
        return kOk;
    }
    std::fprintf(g_out, "%-32s %-17s %s\n", "INTERFACE", "ADDRESS", "USE");
    for (size_t i = 0; i < nics.size(); ++i) {
        const char *use = int(i) == Session::nic_primary() ? "primary"
                          : int(i) == Session::nic_secondary() ? "secondary"
                                                                : "";
        std::fprintf(g_out, "%-32s %-17s %s\n", shown(nics[i].name).c_str(), mac_text(nics[i].mac).c_str(), use);
    }
    std::fflush(g_out);
    return kOk;
}

int cmd_nics(const Options &o)
{
    const bool set = !o.args.empty() && o.args[0] == "set";
    if (!set) {
        if (int e = expect_args(o, 0, 0, "no arguments, or set PRIMARY [SECONDARY]"); e >= 0)
            return e;
    } else if (o.args.size() < 2 || o.args.size() > 3) {
        return usage_error(o, "nics set takes PRIMARY [SECONDARY]");
    }
    (void)updateLibRequestNICs();
    if (int e = wait_nics(o, 0); e >= 0)
        return e;
    if (!set)
        return print_nics(o);
    std::u16string primary, secondary;
    size_t from;
    {
        auto guard = Session::lock();
        std::string available;
        for (const NicInfo &n : Session::nics())
            available += (available.empty() ? "" : ", ") + n.name;
        for (size_t k = 1; k < o.args.size(); ++k) {
            const std::string &name = o.args[k];
            if (name == "none")
                continue;
            const auto &nics = Session::nics();
            if (std::none_of(nics.begin(), nics.end(), [&](const NicInfo &n) { return n.name == name; }))
                return fail(kUsage, "no interface \"" + name + "\" (available: " +
                                        (available.empty() ? "none" : available) + ")");
            (k == 1 ? primary : secondary) = std::u16string(name.begin(), name.end());
        }
        from = Session::events().size();
    }
    (void)updateLibSetNICs(primary.c_str(), secondary.c_str());
    bool success = false;
    const bool answered = Session::wait(deadline_after(std::max(o.wait_s, 15.0)), [&] {
        const std::vector<Event> &events = Session::events();
        for (; from < events.size(); ++from)
            if (events[from].kind == Event::NicsChanged) {
                success = events[from].value != 0;
                return true;
            }
        return false;
    });
    if (!answered && Session::interrupted())
        return interrupted_while("waiting for the interface change to be confirmed");
    if (!answered)
        return fail(kNotFound, "the interface change was not confirmed in time");
    if (!success)
        return fail(kFailed, "the ConMon Manager did not take the interfaces");
    size_t before;
    {
        auto guard = Session::lock();
        before = Session::events().size();
    }
    (void)updateLibRequestNICs();
    if (int e = wait_nics(o, before); e >= 0)
        return e;
    return print_nics(o);
}

void on_interrupt(int) { Session::interrupt(); }

int cmd_watch(const Options &o)
{
    if (int e = expect_args(o, 0, 0, "no arguments"); e >= 0)
        return e;
    const Clock::time_point end = o.for_s ? deadline_after(*o.for_s) : Clock::time_point::max();
    size_t from = 0;
    std::map<std::string, RackInfo> known;
    while (!Session::interrupted() && Clock::now() < end) {
        std::vector<Event> batch;
        (void)Session::wait(std::min(end, Clock::now() + 1s), [&] {
            std::vector<Event> &events = Session::events();
            for (; from < events.size(); ++from)
                if (event_shown(events[from].kind))
                    batch.push_back(events[from]);
            // Nothing else reads the log while watching; keep it small.
            events.clear();
            from = 0;
            for (Event &e : batch)
                if (e.kind == Event::RackAdded && Session::racks().count(e.rack))
                    known[e.rack] = Session::racks().at(e.rack);
            return !batch.empty();
        }, nullptr, 1s);
        for (const Event &e : batch) {
            const auto known_rack = known.find(e.rack);
            JsonPtr j(event_json(e, known_rack != known.end() ? &known_rack->second : nullptr));
            if (!j)
                continue;
            print_json(j.get(), true);
        }
        // Through a Domain Manager, its racks go with it: say so rather than
        // watch an empty network.
        bool lost = false;
        {
            auto guard = Session::lock();
            lost = o.ddm && Session::ddm().state != 6;
        }
        if (lost && !Session::interrupted()) {
            JsonPtr j(json_object());
            json_object_set_new(j.get(), "event", json_string("domain-manager-lost"));
            print_json(j.get(), true);
            return fail(kFailed, "the connection to the Domain Manager was lost");
        }
    }
    return kOk;
}

std::string utc_now()
{
    char text[32];
    const time_t now = time(nullptr);
    struct tm tm {};
    gmtime_r(&now, &tm);
    strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

int cmd_save(const Options &o)
{
    if (int e = expect_args(o, 2, 2, "RACK FILE"); e >= 0)
        return e;
    RackInfo r;
    if (int e = find_rack(o, o.args[0], Need::Preamps, &r); e >= 0)
        return e;
    std::vector<int> names_left_out;
    const Preset p = preset_from_rack(model_name(r.model_id.data()), r.name, utc_now(), r.preamps, &names_left_out);
    const std::string &file = o.args[1];
    if (file == "-") {
        const std::string text = preset_text(p);
        std::fwrite(text.data(), 1, text.size(), g_out);
        std::fflush(g_out);
        return kOk;
    }
    std::string error;
    if (!write_preset(file, p, &error))
        return fail(kFailed, error);
    std::fprintf(g_out, "%s: %zu preamps saved to %s\n", shown(r.name).c_str(), p.preamps.size(),
                 shown(file).c_str());
    if (!names_left_out.empty())
        std::fprintf(g_out, "%s: names of preamps %s not saved (a preset keeps only names without . = @)\n",
                     shown(r.name).c_str(), preamp_list_text(names_left_out).c_str());
    return kOk;
}

int cmd_load(const Options &o)
{
    if (int e = expect_args(o, 2, 2, "RACK FILE"); e >= 0)
        return e;
    Preset preset;
    std::string error;
    if (!read_preset(o.args[1], &preset, &error))
        return fail(kUsage, error);
    RackInfo r;
    if (int e = find_rack(o, o.args[0], Need::Preamps, &r); e >= 0)
        return e;
    PresetPlan plan;
    switch (plan_preset(preset, model_name(r.model_id.data()), r.name, r.preamps, o.force, &plan, &error)) {
    case PresetRefusal::None:
        break;
    case PresetRefusal::OtherModel:
        return fail(kFailed, error + " (--force loads it anyway)");
    case PresetRefusal::NoSuchPreamp:
        return fail(kFailed, error);
    case PresetRefusal::Unusable:
        return fail(kUsage, o.args[1] + ": " + error);
    }
    const std::vector<Change> &changes = plan.changes;
    const std::vector<int> &turning_on = plan.turning_on;
    if (o.json && o.dry_run) {
        JsonPtr j(json_object());
        json_object_set_new(j.get(), "rack", json_text(r.name));
        json_t *a = json_array();
        for (const Change &c : changes)
            json_array_append_new(a, json_text(change_text(c)));
        json_object_set_new(j.get(), "changes", a);
        print_json(j.get());
        return kOk;
    }
    if (!o.json) {
        if (changes.empty())
            std::fprintf(g_out, "%s: already as in the preset\n", shown(r.name).c_str());
        for (const Change &c : changes)
            std::fprintf(g_out, "%s%s\n", o.dry_run ? "would change " : "", shown(change_text(c)).c_str());
        std::fflush(g_out);
    }
    if (o.dry_run || changes.empty())
        return kOk;
    if (!turning_on.empty() &&
        !confirm_phantom(o, "preamps " + preamp_list_text(turning_on) + " of \"" + r.name + "\""))
        return fail(kUsage, "the preset turns +48 V on (preamps " + preamp_list_text(turning_on) + " of \"" +
                                r.name + "\"), which needs --yes; nothing was changed");
    return report_outcome(o, r.name, changes, apply_changes(o, r.name, changes));
}

// The Domain Manager options as the log-in takes them; -1 when usable.
int ddm_options(const Options &o, DdmOptions *d)
{
    const bool domains_command = o.command == "ddm";
    if (!o.ddm && !domains_command) {
        if (o.user || o.password_file || o.domain || o.ca || o.trust_key)
            return usage_error(o, std::string(o.user            ? "--user"
                                              : o.password_file ? "--password-file"
                                              : o.domain        ? "--domain"
                                              : o.ca            ? "--ca"
                                                                : "--trust-key") +
                                      " needs --ddm ADDRESS|auto");
        return -1;
    }
    d->command = o.command;
    d->address = o.ddm.value_or("auto");
    d->user = o.user.value_or("");
    d->password_file = o.password_file;
    d->domain = o.domain;
    d->ca_file = o.ca;
    d->trust_key = o.trust_key;
    d->wait_s = o.wait_given ? o.wait_s : 30;
    d->json = o.json;
    return ddm_check(*d, g_err);
}

int cmd_serve(const Options &o)
{
    if (int e = expect_args(o, 0, 0, "no arguments"); e >= 0)
        return e;
    if (!o.token_file)
        return usage_error(o, "serve needs --token-file FILE");
    remote::ServeOptions s;
    s.listen = o.listen.value_or(s.listen);
    s.token_file = *o.token_file;
    s.osc = o.osc.value_or("");
    s.osc_allow = o.osc_allow;
    s.osc_phantom = o.osc_phantom;
    s.tls_cert = o.tls_cert.value_or("");
    s.tls_key = o.tls_key.value_or("");
    s.wait = std::chrono::milliseconds(int64_t(o.wait_s * 1000));
    s.verbose = o.verbose;
    return remote::serve(s, g_out, g_err);
}

int run_command(const Options &o, const DdmOptions &ddm)
{
    if (o.command == "ddm")
        return ddm_print_domains(ddm, g_out);
    if (o.command == "list")
        return cmd_list(o);
    if (o.command == "show")
        return cmd_show(o);
    if (o.command == "set")
        return cmd_set(o);
    if (o.command == "rename")
        return cmd_rename(o);
    if (o.command == "label")
        return cmd_label(o);
    if (o.command == "update")
        return cmd_update(o);
    if (o.command == "nics")
        return cmd_nics(o);
    if (o.command == "watch")
        return cmd_watch(o);
    if (o.command == "save")
        return cmd_save(o);
    if (o.command == "load")
        return cmd_load(o);
    if (o.command == "serve")
        return cmd_serve(o);
    return kOk;
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    if (int e = parse_arguments(argc, argv, &o); e >= 0)
        return e;
    if (o.version) {
        std::printf("ostrand-ctl %s\n", KOU_VERSION);
        return kOk;
    }
    if (o.help) {
        const auto it = kCommandHelp.find(o.command);
        std::fputs(it != kCommandHelp.end() ? it->second.c_str() : kGlobalHelp, stdout);
        return kOk;
    }
    if (o.command == "ddm" && (o.args.size() != 1 || o.args[0] != "domains"))
        return usage_error(o, "ddm takes domains");
    DdmOptions ddm;
    if (int e = ddm_options(o, &ddm); e >= 0)
        return e;
    const bool use_ddm = o.ddm || o.command == "ddm";

    // Our streams are copies of the real ones; the engine's standard output
    // and the platform's log lines go to standard error with --verbose and
    // nowhere otherwise (they are read for the Domain Manager's answers).
    const int out_fd = dup(STDOUT_FILENO), err_fd = dup(STDERR_FILENO);
    std::FILE *out = out_fd >= 0 ? fdopen(out_fd, "w") : nullptr;
    std::FILE *err = err_fd >= 0 ? fdopen(err_fd, "w") : nullptr;
    if (!out || !err)
        return fail(kFailed, "cannot set up the output");
    g_out = out;
    g_err = err;
    if (!Session::capture_output(o.verbose ? g_err : nullptr))
        return fail(kFailed, "cannot set up the output");

    // A second interrupt, or a command not ended a few seconds after the
    // first (the Domain Manager's log-out takes up to 3 s), ends the process.
    Session::end_after_interrupt(5s, kFailed, fileno(g_err));
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    (void)sigaction(SIGINT, &sa, nullptr);
    (void)sigaction(SIGTERM, &sa, nullptr);
    // A reader that goes away (ostrand-ctl watch | head) ends us by EPIPE.
    std::signal(SIGPIPE, SIG_IGN);

    // Read before the engine starts, so a prompt is not mixed with its work.
    Secret password;
    if (use_ddm) {
        // No core dump or debugger attach may read the password from us.
        (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        if (int e = ddm_read_password(ddm, &password, g_err); e >= 0) {
            Session::end_capture();
            return e;
        }
    }
    if (!Session::start(o.verbose ? g_err : nullptr)) {
        Session::end_capture();
        return fail(kFailed, "the engine did not start");
    }
    int status = use_ddm ? ddm_log_in(ddm, &password, g_err) : -1;
    if (status < 0)
        status = run_command(o, ddm);
    ddm_log_out();
    Session::stop();
    Session::end_capture();
    std::fflush(g_out);
    std::fflush(g_err);
    return status;
}
