/*
 * Parses the command line into Options by hand. A first pass over argv sorts each word into the
 * command, its positional arguments, or a list of option name and value pairs. A second pass runs
 * once the command is known: it checks each option against the common set and that command's own
 * set from kCommandOptions, then stores it. Help and version are looked at before the command is
 * checked, so they work with no command or an unknown one. Each refusal returns the status from
 * usage_error. A return of -1 means Options is filled and the command may run.
 */
#include "ctl/ctl_args.h"

#include "core/values.h"

#include <map>
#include <set>
#include <string>
#include <vector>

namespace ctl {

using namespace core;

namespace {

// print_help prints this when the command is empty or has no entry in kCommandHelp.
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

// Keyed by the same command names as kCommandOptions. A command missing here makes print_help fall
// back to kGlobalHelp.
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
};

// An option in this set takes a value, either after '=' or as the next word. Every other option is
// a switch, and a switch given with '=' is refused. Example: "--pad on" consumes "on", while
// "--yes=1" ends in "--yes takes no value".
bool takes_value(const std::string &option)
{
    // The set includes the common value options as well as the per-command ones, so it decides how
    // to read a word before the command is known.
    static const std::set<std::string> valued = {"--wait", "--for", "--gain", "--pad", "--phantom", "--folder",
                                                 "--ddm", "--user", "--password-file", "--domain", "--ca",
                                                 "--trust-key"};
    // Options that are not in this set, unknown ones included, are read as switches in the first
    // pass. The second pass then refuses any name it does not know.
    return valued.count(option) != 0;
}

}  // namespace

// The first pass only splits words and pairs options with values. The second pass needs the
// command, which may come after the options on the line.
int parse_arguments(int argc, char **argv, Options *o)
{
    // These options are allowed with any command. They are checked in the second pass together
    // with the command's own set from kCommandOptions.
    static const std::set<std::string> common = {"--json", "--wait", "--verbose", "--ddm", "--user",
                                                 "--password-file", "--domain", "--ca", "--trust-key", "--help",
                                                 "--version"};
    // The pairs keep the order they were typed in and are applied in that order. So a repeated
    // option such as "--gain 3 --gain 6" ends with the later value.
    std::vector<std::pair<std::string, std::string>> options;
    // This is set by "--". After it, every word is positional, even one starting with dashes.
    bool only_positionals = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // A word is positional after "--", when it is shorter than two characters (such as "-" for
        // standard input), or when it starts with a single dash and is none of -h, -v and -y. So
        // "-20" or a label like "-20 dB" is an argument, not an option.
        if (only_positionals || a.size() < 2 || a[0] != '-' || (a[1] != '-' && a != "-h" && a != "-v" && a != "-y")) {
            // The first positional word is the command wherever it appears, so "--json show R" and
            // "show R --json" parse alike.
            if (o->command.empty())
                o->command = a;
            else
                o->args.push_back(a);
            continue;
        }
        // Only the first "--" switches modes. A second one takes the positional branch above and
        // becomes an argument.
        if (a == "--") {
            only_positionals = true;
            continue;
        }
        // The short forms are mapped to their long names before the '=' split and every later
        // check, so only long names are stored in the option list.
        if (a == "-h")
            a = "--help";
        if (a == "-v")
            a = "--verbose";
        if (a == "-y")
            a = "--yes";
        std::string value;
        // For example, "--wait=5" gives the name "--wait" and the value "5". "--gain=" gives an
        // empty value that still counts as given, so no next word is taken.
        const size_t eq = a.find('=');
        bool has_value = false;
        if (eq != std::string::npos) {
            value = a.substr(eq + 1);
            a = a.substr(0, eq);
            has_value = true;
        }
        // This check runs after the '=' split, so "--password=..." is refused the same way. It
        // also runs before any check whose message could repeat the value.
        if (a == "--password")
            return usage_error(*o, "passwords are not taken on the command line; use --password-file FILE "
                                   "or answer the prompt");
        // An option that needs a value and is the last word has nothing to take, which is a usage
        // error.
        if (takes_value(a) && !has_value) {
            if (i + 1 >= argc)
                return usage_error(*o, a + " needs a value");
            // The next word is taken as it is, without the positional test. So "--gain -6" gives
            // -6 as the gain, and "--user --json" gives "--json" as the user name.
            value = argv[++i];
        } else if (!takes_value(a) && has_value) {
            return usage_error(*o, a + " takes no value");
        }
        options.emplace_back(a, value);
    }
    // Help and version are picked out from all options first. An option that is wrong for the
    // command therefore does not stop "set --gain 3 --help" from showing help.
    for (const auto &[name, value] : options) {
        if (name == "--help")
            o->help = true;
        if (name == "--version")
            o->version = true;
    }
    // Returns -1 with help or version set, before the command or any option is checked. The caller
    // acts on those fields.
    if (o->help || o->version)
        return -1;
    if (o->command.empty())
        return usage_error(*o, "no command given");
    const auto allowed = kCommandOptions.find(o->command);
    if (allowed == kCommandOptions.end()) {
        // The name is copied before the field is cleared, so the message can quote it while
        // usage_error is handed Options with no command.
        const std::string command = o->command;
        o->command.clear();
        return usage_error(*o, "unknown command \"" + command + "\"");
    }
    for (const auto &[name, value] : options) {
        // An unknown option is refused only now, against the command, wherever on the line that
        // command was found.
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
            // parse_seconds refuses anything that is not a number from 0 to 86400. The same rule
            // serves both --wait and --for.
            const std::optional<double> s = parse_seconds(value);
            if (!s)
                return usage_error(*o, name + " takes a number of seconds from 0 to 86400, not \"" + value + "\"");
            if (name == "--wait") {
                o->wait_s = *s;
                // This records that --wait was typed, so an explicit value can be told apart from
                // the value Options starts with.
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
    }
    // Every option has been stored and none was refused, so the command may run.
    return -1;
}

void print_help(const Options &o)
{
    // An empty or unknown command finds nothing here and gets the program's help.
    const auto it = kCommandHelp.find(o.command);
    std::fputs(it != kCommandHelp.end() ? it->second.c_str() : kGlobalHelp, stdout);
}

}  // namespace ctl
