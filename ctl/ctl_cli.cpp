/*
 * Builds the command line on CLI11 from the kCommands table. Each row becomes a subcommand with
 * the common options, the row's own options from its declare function, and an ARGUMENTS list
 * bounded by its counts. Option callbacks check values while CLI11 parses, write straight into one
 * shared Options, and throw ValidationError for values that can never work. parse_arguments first
 * scans argv for "--" and --password, then parses. It turns CLI11's errors and leftover words into
 * one-line refusals and returns -1 once Options is complete, after which run_command calls the
 * row's function. HelpFormatter and print_completion_words read the same declarations, so help and
 * completion follow the table.
 */
#include "ctl/ctl_cli.h"

#include "core/values.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace ctl {

using namespace core;

namespace {

// The group names act as keys: options_in selects options by comparing their group with these
// strings. Renaming one moves its options out of every help section and out of the completion
// words.
constexpr const char *kCommonGroup = "Options of every command";
constexpr const char *kOwnGroup = "Options of this command";
constexpr const char *kArgumentsGroup = "Arguments";
// Where option and command descriptions start, and the width they wrap to.
constexpr size_t kOptionColumn = 21, kCommandColumn = 35, kWidth = 80;

// A value people typed that can never work: one line, exit status 2. The
// text is ours; CLI11 passes it on as it is.
[[noreturn]] void refuse(const std::string &text)
{
    // parse_arguments catches this as a CLI::ParseError. It is not an ArgumentMismatch, so
    // refusal_text returns its text unchanged.
    throw CLI::ValidationError(text);
}

CLI::Option *flag(CLI::App &a, const std::string &names, const std::string &help, const char *group, bool *target)
{
    // The callback only ever sets the target to true. An absent flag leaves whatever value Options
    // already had.
    CLI::Option *opt = a.add_flag_callback(names, [target] { *target = true; }, help);
    // "--json=1" and the like are refused rather than read as a switch.
    opt->disable_flag_override()->group(group);
    return opt;
}

CLI::Option *value(CLI::App &a, const std::string &names, const char *value_name, const std::string &help,
                   const char *group, std::function<void(const std::string &)> take)
{
    // The callback runs during parsing. Under TakeLast it receives only the last of repeated
    // values, so "--wait x --wait 5" reaches it as "5" alone.
    CLI::Option *opt = a.add_option_function<std::string>(names, std::move(take), help);
    // Given twice, the last one counts.
    opt->type_name(value_name)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)->group(group);
    return opt;
}

CLI::Option *text(CLI::App &a, const std::string &names, const char *value_name, const std::string &help,
                  const char *group, std::optional<std::string> *target)
{
    // The text is stored as typed, with no check. It is the plain form used for names, files and
    // addresses.
    return value(a, names, value_name, help, group, [target](const std::string &v) { *target = v; });
}

// The name is captured only to word the refusal. For example, "--wait 2.5" passes 2.5 to take,
// while "--wait abc" is refused with exit status 2.
std::function<void(const std::string &)> seconds(const std::string &name, std::function<void(double)> take)
{
    return [name, take](const std::string &v) {
        const std::optional<double> s = parse_seconds(v);
        if (!s)
            refuse(name + " takes a number of seconds from 0 to 86400, not \"" + v + "\"");
        take(*s);
    };
}

// The typed word, such as "yes" or "1", is stored rather than the parsed bool. parse_switch only
// decides here whether to refuse it.
std::function<void(const std::string &)> on_off_switch(const std::string &name, std::optional<std::string> *target)
{
    return [name, target](const std::string &v) {
        if (!parse_switch(v))
            refuse(name + " takes on or off, not \"" + v + "\"");
        *target = v;
    };
}

// This runs for the root app and again for each subcommand. All copies write the same Options
// fields, so a common option works before or after the command name.
void declare_common(CLI::App &a, Options &o)
{
    // Replacing CLI11's own help flag puts it in the common group, so the help text and the
    // completion words list it with the other common options.
    a.set_help_flag("-h,--help", "this text; COMMAND --help for one command")->group(kCommonGroup);
    flag(a, "--json", "print data as JSON", kCommonGroup, &o.json);
    value(a, "--wait", "SECONDS",
          "how long to wait for a rack, a service or an answer (default 10; list: 3; with --ddm: 30)", kCommonGroup,
          seconds("--wait", [&o](double s) {
              o.wait_s = s;
              o.wait_given = true;
          }));
    flag(a, "-v,--verbose", "write the engine's log to standard error", kCommonGroup, &o.verbose);
    text(a, "--ddm", "ADDRESS|auto",
         "log in to a Domain Manager first and log out at the end (ADDRESS: HOST or HOST:PORT, port 8443 when "
         "none is given; auto finds it on the network); --wait bounds the log-in too",
         kCommonGroup, &o.ddm);
    text(a, "--user", "NAME", "the user to log in as", kCommonGroup, &o.user);
    text(a, "--password-file", "FILE",
         "the password is the first line of FILE (\"-\": standard input); without it, it is asked for on a "
         "terminal, never taken on the command line",
         kCommonGroup, &o.password_file);
    text(a, "--domain", "NAME", "work on the racks of domain NAME", kCommonGroup, &o.domain);
    text(a, "--ca", "FILE",
         "a PEM file with the CA that signed the Domain Manager's certificate (or KOU_DDM_CA); only that CA is "
         "trusted. Without a CA the manager is trusted by its key: the first log-in shows it and asks on a "
         "terminal; a trusted key is remembered, and a manager that later shows another key is refused",
         kCommonGroup, &o.ca);
    text(a, "--trust-key", "KEY", "the manager's key (sha256//...) where no terminal can ask", kCommonGroup,
         &o.trust_key);
    flag(a, "--version", "the program's version", kCommonGroup, &o.version);
}

// ---- the commands ----

void declare_set(CLI::App &c, Options &o)
{
    // parse_gain_db only checks the code's own range of -128 to +127.99 dB. "--gain 70" passes
    // here even though the message quotes -20 to +60. The text is kept, not the code.
    value(c, "--gain", "DB", "the gain in dB", kOwnGroup, [&o](const std::string &v) {
        if (!parse_gain_db(v))
            refuse("--gain takes a number of dB (preamps take -20 to +60 dB), not \"" + v + "\"");
        o.gain = v;
    });
    value(c, "--pad", "on|off", "the pad", kOwnGroup, on_off_switch("--pad", &o.pad));
    value(c, "--phantom", "on|off", "+48 V phantom power", kOwnGroup, on_off_switch("--phantom", &o.phantom));
    flag(c, "-y,--yes", "turn +48 V on without asking", kOwnGroup, &o.yes);
}

void declare_update(CLI::App &c, Options &o)
{
    value(c, "--folder", "DIR", "the release in DIR instead of the built-in one", kOwnGroup,
          [&o](const std::string &v) {
              std::error_code error;
              // The error_code overload does not throw. A missing path, a file, or a failed lookup
              // all give false and are refused.
              if (!std::filesystem::is_directory(v, error))
                  refuse("--folder " + v + " is not a folder");
              o.folder = v;
          });
}

void declare_watch(CLI::App &c, Options &o)
{
    value(c, "--for", "SECONDS", "end after SECONDS", kOwnGroup, seconds("--for", [&o](double s) { o.for_s = s; }));
}

void declare_load(CLI::App &c, Options &o)
{
    flag(c, "--dry-run", "only list what would change", kOwnGroup, &o.dry_run);
    flag(c, "--force", "load a preset of another model", kOwnGroup, &o.force);
    flag(c, "-y,--yes", "turn +48 V on without asking", kOwnGroup, &o.yes);
}

void declare_serve(CLI::App &c, Options &o)
{
    // These values are stored as typed. Nothing in this function parses the address, the port or
    // the file names.
    text(c, "--listen", "HOST:PORT", "where the page and the API answer (default 127.0.0.1:8480; port 0: any free one)",
         kOwnGroup, &o.listen);
    text(c, "--token-file", "FILE", "the token every request must carry; made (mode 0600) when missing", kOwnGroup,
         &o.token_file);
    text(c, "--osc", "PORT", "take OSC on this UDP port", kOwnGroup, &o.osc);
    // Each --osc-allow takes one value (expected(1)). TakeAll hands the callback every one given,
    // and the callback appends them to whatever osc_allow already holds.
    CLI::Option *allow = c.add_option_function<std::vector<std::string>>(
        "--osc-allow", [&o](const std::vector<std::string> &v) { o.osc_allow.insert(o.osc_allow.end(), v.begin(), v.end()); },
        "take OSC from ADDRESS[/BITS] too (loopback always; may be given again)");
    allow->type_name("ADDRESS[/BITS]")->type_size(1)->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->group(kOwnGroup);
    flag(c, "--osc-phantom", "let OSC turn +48 V on", kOwnGroup, &o.osc_phantom);
    text(c, "--tls-cert", "FILE", "serve HTTPS and WSS with this PEM certificate (with --tls-key)", kOwnGroup,
         &o.tls_cert);
    text(c, "--tls-key", "FILE", "the certificate's PEM private key", kOwnGroup, &o.tls_key);
}

// A command is a row here plus its function (cmd_NAME, in its family's file);
// options of its own are declared by the row's declare function. Help,
// completion words and argument counts all follow from the row.
const Command kCommands[] = {
    {"list", "", 0, 0, "the racks on the network",
     "Lists the devices found on the audio network: name, model, firmware version,\n"
     "preamp count and whether it is a supported rack. Waits up to SECONDS (default\n"
     "3) for racks to appear and report their firmware; ends early once the list\n"
     "has been settled for a second. Exit status 3 when no device was found.\n",
     nullptr, cmd_list},
    {"show", "RACK", 1, 1, "every preamp of a rack",
     "Shows every preamp of RACK: number (from 1), channel name, type, gain in dB,\n"
     "pad and +48 V. The gain is the preamp's setting; on a type 80 preamp the pad\n"
     "takes a further 20 dB off.\n",
     nullptr, cmd_show},
    {"set", "RACK PREAMPS", 2, 2, "change preamps (PREAMPS: 3, 1-8, 1,4,9 or all)",
     "Changes the preamps PREAMPS of RACK: a number (3), a range (1-8), a list (1,4,9),\n"
     "a mix (1-4,9) or all. Gains are in dB: -20 to +60, +5 to +60 on type 80 preamps.\n"
     "Only types 80 and 84 have a pad. Turning +48 V on needs --yes, or \"y\" to the\n"
     "question when standard input is a terminal (exit 2 otherwise). Waits until the\n"
     "rack reports the new settings and says which preamps did not change (exit 1).\n",
     declare_set, cmd_set},
    {"rename", "RACK NEWNAME", 2, 2, "give a rack a new name",
     "Renames RACK. NEWNAME: 1 to 31 letters, digits and inner hyphens. Waits until\n"
     "the rack is seen under its new name.\n",
     nullptr, cmd_rename},
    {"label", "RACK PREAMP LABEL", 3, 3, "give a preamp's channel a new name",
     "Gives the channel of preamp PREAMP (from 1) the name LABEL (1 to 31 characters,\n"
     "none of . = @). Waits until the rack reports it.\n",
     nullptr, cmd_label},
    {"update", "RACK", 1, 1, "update a rack's firmware",
     "Updates the firmware of RACK from the release built into the program, or from\n"
     "DIR (one sub-folder per model: UpdFell for Aster, UpdTarn for Birch, UpdMere for\n"
     "Cedar, each with DT_Main.bin, DT_FPGA.bin and Update.dat). Shows a progress bar\n"
     "on a terminal and plain progress lines otherwise (JSON lines with --json).\n"
     "Exit status 1 when the update fails, with the engine's reason.\n",
     declare_update, cmd_update},
    {"nics", "[set PRIMARY [SECONDARY]]", 0, 3, "the audio network interfaces of this PC, or choose them",
     "Shows the network interfaces the PC's audio network services may use and which\n"
     "are chosen, or chooses them (\"none\" for no interface). Exit status 3 when the\n"
     "ConMon Manager service does not answer.\n",
     nullptr, cmd_nics},
    {"watch", "", 0, 0, "one JSON line per event until interrupted",
     "Prints one JSON line per event (rack added or removed, preamp changed, channel\n"
     "name changed, firmware version, update started, progress and ended, interfaces)\n"
     "until interrupted, or for SECONDS.\n",
     declare_watch, cmd_watch},
    {"save", "RACK FILE", 2, 2, "keep a rack's preamps and names in a preset",
     "Writes RACK's preamp settings and channel names to FILE (\"-\": standard output)\n"
     "as a versioned JSON preset: model, rack name, and per preamp its gain code and\n"
     "dB, pad, +48 V and name.\n",
     nullptr, cmd_save},
    {"load", "RACK FILE", 2, 2, "apply a preset to a rack",
     "Applies a preset to RACK and lists what it changes (--dry-run: only lists).\n"
     "A preset of another model is refused (exit 1) unless --force. Turning +48 V on\n"
     "needs --yes (or \"y\" on a terminal); without it nothing is applied (exit 2).\n"
     "A malformed, truncated or later-version preset, or one with unknown fields, is\n"
     "refused with exit 2 before anything is sent. The rack's own name is not\n"
     "changed. When the rack does not take everything, says exactly what was applied\n"
     "(exit 1).\n",
     declare_load, cmd_load},
    {"ddm", "domains", 1, 1, "the Domain Manager's domains for the user",
     "Logs in to the Domain Manager at ADDRESS (--ddm; default auto: the one found on\n"
     "the network) as --user NAME, lists the user's domains and which one is current\n"
     "(with --domain, after choosing it), and logs out. The password is the first\n"
     "line of FILE (--password-file; \"-\": standard input) or is asked for when\n"
     "standard input is a terminal. Exit status 1 when the log-in is refused (the\n"
     "Domain Manager's reason is shown), 3 when no Domain Manager answers in time or\n"
     "the domain is unknown.\n",
     nullptr, cmd_ddm},
    {"serve", "", 0, 0, "the remote: a page for phones, a JSON API, OSC",
     "Serves the remote until SIGINT or SIGTERM: the page for phones and tablets at\n"
     "http://HOST:PORT/, the JSON API under /api/ and the events as a WebSocket at\n"
     "/api/events. Every API request needs the token of FILE (Authorization: Bearer\n"
     "TOKEN); when FILE does not exist it is made (mode 0600) with a new random\n"
     "token, which is printed once. A FILE others may read is refused. --tls-cert and\n"
     "--tls-key serve HTTPS and WSS instead. OSC on --osc PORT: /ostrand/gain RACK\n"
     "PREAMP DB (s i f), /ostrand/pad and /ostrand/phantom RACK PREAMP 0|1 (s i i),\n"
     "from loopback and the --osc-allow networks; +48 V on over OSC needs\n"
     "--osc-phantom. --wait bounds how long a request waits for the rack (default\n"
     "10). --verbose logs every request (never the token).\n",
     declare_serve, cmd_serve},
};

// This is a linear search over the table. It returns nullptr for a name that no row has, and
// callers that dereference it rely on the name having come from a row.
const Command *find_command(const std::string &name)
{
    for (const Command &c : kCommands)
        if (name == c.name)
            return &c;
    return nullptr;
}

// Only the program's help ends with this text. A command's help ends with its option sections.
const char kExitStatus[] =
    "Exit status: 0 done, 1 failed or refused, 2 usage error or unusable input\n"
    "(options, preamp numbers, gains, names, preset files), 3 rack or service not\n"
    "found in time, or gone during the command.\n";

// ---- help ----

std::string option_names(const CLI::Option *opt)
{
    // For example, "-y,--yes" gives "-y, --yes" and "--wait" gives "--wait SECONDS". Each name is
    // followed by ", ", and resize drops the last separator.
    std::string names;
    for (const std::string &s : opt->get_snames())
        names += "-" + s + ", ";
    for (const std::string &l : opt->get_lnames())
        names += "--" + l + ", ";
    names.resize(names.size() - 2);
    if (!opt->get_type_name().empty())
        names += " " + opt->get_type_name();
    return names;
}

// `text` word-wrapped into lines that start at `column` (the first line
// after `head`, or below it when head is too long).
std::string entry(const std::string &head, const std::string &text, size_t column)
{
    // For example, the head "--json" makes "  --json" (8 characters), which is padded to column
    // 21. "  --password-file FILE" is 22 characters, and 22 + 2 > 21, so its text starts on the
    // next line.
    std::string out = "  " + head;
    size_t at = out.size();
    // The "+ 2" keeps at least two spaces between the head and its text. It also ensures that
    // column - at below never goes negative.
    if (at + 2 > column) {
        out += "\n";
        at = 0;
    }
    out += std::string(column - at, ' ');
    at = column;
    size_t start = 0;
    bool first = true;
    // Words are split on single spaces and placed one at a time. A word that would pass kWidth
    // starts a new line at column, even if it is longer than the line itself.
    while (start < text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string word = text.substr(start, end - start);
        if (!first && at + 1 + word.size() > kWidth) {
            out += "\n" + std::string(column, ' ');
            at = column;
        } else if (!first) {
            out += " ";
            ++at;
        }
        out += word;
        at += word.size();
        first = false;
        // After the last word, end equals text.size(), so start goes past the end and the loop
        // stops.
        start = end + 1;
    }
    return out + "\n";
}

// The filter compares the option's group string with the given name by value.
std::vector<const CLI::Option *> options_in(const CLI::App *app, const char *group)
{
    return app->get_options([group](const CLI::Option *opt) { return opt->get_group() == group; });
}

// "RACK PREAMPS [--gain DB] [--pad on|off]": the arguments and own options.
std::string command_synopsis(const CLI::App *command, const Command &c)
{
    // For example, for set this gives "set RACK PREAMPS [--gain DB] [--pad on|off] [--phantom
    // on|off] [--yes]". For list, which has neither arguments nor own options, it gives just
    // "list".
    std::string text = c.name;
    // An empty arguments string means the command takes none, and no space is added.
    if (*c.arguments)
        text += std::string(" ") + c.arguments;
    for (const CLI::Option *opt : options_in(command, kOwnGroup))
        text += " [" + std::string("--") + opt->get_lnames().front() +
                (opt->get_type_name().empty() ? "" : " " + opt->get_type_name()) + "]";
    return text;
}

std::string options_section(const CLI::App *app, const char *group)
{
    std::string out = std::string(group) + ":\n";
    for (const CLI::Option *opt : options_in(app, group))
        out += entry(option_names(opt), opt->get_description(), kOptionColumn);
    return out;
}

class HelpFormatter : public CLI::FormatterBase {
public:
    // The same formatter is attached to the root and to every subcommand. The presence of a parent
    // tells which help is being asked for.
    std::string make_help(const CLI::App *app, std::string, CLI::AppFormatMode) const override
    {
        if (!app->get_parent()) {
            std::string out = "usage: ostrand-ctl COMMAND [OPTIONS] [ARGUMENTS]\n\nCommands:\n";
            for (const Command &c : kCommands)
                out += entry(command_synopsis(app->get_subcommand(c.name), c), c.summary, kCommandColumn);
            return out + "\n" + options_section(app, kCommonGroup) + "\n" + kExitStatus;
        }
        // Each subcommand was added from a kCommands row, so the lookup finds a row.
        const Command &c = *find_command(app->get_name());
        std::string out = "usage: ostrand-ctl " + command_synopsis(app, c) + " [OPTIONS]\n" + c.description;
        // The own-options section is left out for commands whose row has no declare function.
        if (!options_in(app, kOwnGroup).empty())
            out += "\n" + options_section(app, kOwnGroup);
        return out + "\n" + options_section(app, kCommonGroup);
    }
};

// ---- refusals ----

bool is_option(const std::string &word)
{
    // A dash followed by a digit is not an option, so "-20" stays an argument. A lone "-" is not
    // one either.
    return word.size() > 1 && word[0] == '-' && !(word[1] >= '0' && word[1] <= '9');
}

std::string option_name(const std::string &word)
{
    // For example, "--foo=bar" becomes "--foo". A word without '=' is returned whole.
    return word.substr(0, word.find('='));
}

// CLI11's own refusals, said as this program says them.
std::string refusal_text(const CLI::ParseError &e)
{
    const std::string what = e.what();
    static const std::string kOverride = " was given a disallowed flag override";
    // Only CLI11's argument-count mismatches are reworded. All other errors, ValidationError
    // included, keep CLI11's text.
    if (dynamic_cast<const CLI::ArgumentMismatch *>(&e)) {
        const size_t colon = what.find(':');
        // This matches when a switch was given a value, such as "--json=1". The suffix is cut off
        // to leave the switch's name.
        if (what.size() > kOverride.size() &&
            what.compare(what.size() - kOverride.size(), kOverride.size(), kOverride) == 0) {
            // CLI11 names the switch without its dashes here.
            const std::string name = what.substr(0, what.size() - kOverride.size());
            // A name that already starts with a dash is kept. Otherwise "--" is added, so "json"
            // becomes "--json takes no value", as the other parser words it.
            return (name.rfind('-', 0) == 0 ? name : "--" + name) + " takes no value";
        }
        // When " missing" follows the first colon, only the text before that colon is kept and "
        // needs a value" is added.
        if (colon != std::string::npos && what.find(" missing", colon) != std::string::npos)
            return what.substr(0, colon) + " needs a value";
    }
    return what;
}

std::string takes_text(const Command &c)
{
    // For example, this gives "show takes RACK" or "list takes no arguments".
    return std::string(c.name) + " takes " + (*c.arguments ? c.arguments : "no arguments");
}

// Every word the bash completion must know, from the declaration: the
// completion's test compares the two.
void print_completion_words(const CLI::App &app)
{
    // The output is one line each for "commands", "common" and "valued", followed by one line per
    // command: its name, then its own long options, such as "set --gain --pad --phantom --yes".
    std::string commands, common, valued, own;
    for (const CLI::Option *opt : options_in(&app, kCommonGroup)) {
        common += " --" + opt->get_lnames().front();
        // An option is counted as taking a value when it has a type name. Flags have none, so they
        // never appear in the valued line.
        if (!opt->get_type_name().empty())
            valued += " --" + opt->get_lnames().front();
    }
    for (const Command &c : kCommands) {
        commands += std::string(" ") + c.name;
        own += c.name;
        for (const CLI::Option *opt : options_in(app.get_subcommand(c.name), kOwnGroup)) {
            own += " --" + opt->get_lnames().front();
            // The search keeps an option name that several commands share from being listed twice
            // in the valued line.
            if (!opt->get_type_name().empty() && valued.find(" --" + opt->get_lnames().front()) == std::string::npos)
                valued += " --" + opt->get_lnames().front();
        }
        own += "\n";
    }
    std::printf("commands%s\ncommon%s\nvalued%s\n%s", commands.c_str(), common.c_str(), valued.c_str(), own.c_str());
}

}  // namespace

// This returns kOk when help, version or completion words were printed, the status from
// usage_error on a refusal, and -1 when the command may run.
int parse_arguments(int argc, char **argv, Options *o)
{
    // Everything after "--" is an argument, even when it starts with "-" (a
    // channel name such as "-20 dB"); CLI11 sees only what comes before.
    int parsed_argc = argc;
    // Refused before anything else, and without repeating what followed it.
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--") {
            // CLI11 is given only the words before "--". The words after it are added to args as
            // they are, once the command is known.
            parsed_argc = i;
            break;
        }
        // The first word that names a command is recorded only so a --password refusal can name
        // it. It is cleared again after the scan, and CLI11's choice counts.
        if (find_command(word) && o->command.empty())
            o->command = word;
        // option_name also catches "--password=...". The refusal comes before CLI11 runs, so no
        // CLI11 message can repeat the value.
        if (option_name(word) == "--password")
            return usage_error(*o, "passwords are not taken on the command line; use --password-file FILE or "
                                   "answer the prompt");
    }
    o->command.clear();

    CLI::App app("", "ostrand-ctl");
    const auto formatter = std::make_shared<HelpFormatter>();
    app.formatter(formatter);
    // Unknown words are left in remaining() instead of being refused by CLI11. The checks after
    // parsing then word those refusals themselves.
    app.allow_extras();
    // At most one command may be given. None is allowed so that --help, --version and
    // --completion-words work on their own.
    app.require_subcommand(0, 1);
    declare_common(app, *o);
    bool completion_words = false;
    // Its empty group keeps it out of every help section and out of the completion words.
    flag(app, "--completion-words", "", "", &completion_words);
    for (const Command &c : kCommands) {
        CLI::App *command = app.add_subcommand(c.name, c.summary);
        command->formatter(formatter);
        command->allow_extras();
        declare_common(*command, *o);
        if (c.declare)
            c.declare(*command, *o);
        // More words than max_args make CLI11 fail with a message starting "ARGUMENTS:". The
        // minimum is checked after parsing. Commands with max_args 0 get no list, so stray words
        // land in remaining().
        if (c.max_args > 0)
            command->add_option("ARGUMENTS", o->args)->expected(0, int(c.max_args))->group(kArgumentsGroup);
    }
    try {
        app.parse(parsed_argc, argv);
    } catch (const CLI::CallForHelp &) {
        const std::vector<CLI::App *> parsed = app.get_subcommands();
        // The help shown is that of the command given, if any. For example, "set --help" prints
        // set's help, and a bare "--help" prints the global one.
        std::fputs((parsed.empty() ? app.help() : parsed.front()->help()).c_str(), stdout);
        return kOk;
    } catch (const CLI::ParseError &e) {
        // The subcommand seen before the error lets usage_error and takes_text name the command.
        const std::vector<CLI::App *> parsed = app.get_subcommands();
        if (!parsed.empty())
            o->command = parsed.front()->get_name();
        // More arguments than the command takes.
        if (!parsed.empty() && std::string(e.what()).rfind("ARGUMENTS:", 0) == 0)
            return usage_error(*o, takes_text(*find_command(o->command)));
        return usage_error(*o, refusal_text(e));
    }
    // Completion words are handled before --version, so the word list is printed even when both
    // are given.
    if (completion_words) {
        print_completion_words(app);
        return kOk;
    }
    if (o->version) {
        std::printf("ostrand-ctl %s\n", KOU_VERSION);
        return kOk;
    }
    // These are the words left over at the root level, before any command name.
    const std::vector<std::string> before = app.remaining();
    const std::vector<CLI::App *> parsed = app.get_subcommands();
    if (parsed.empty()) {
        // The first non-option word is treated as a mistyped command. For example, "ostrand-ctl
        // lsit" becomes: unknown command "lsit".
        for (const std::string &word : before)
            if (!is_option(word))
                return usage_error(*o, "unknown command \"" + word + "\"");
        if (!before.empty())
            return usage_error(*o, "unknown option " + option_name(before.front()));
        return usage_error(*o, "no command given");
    }
    o->command = parsed.front()->get_name();
    const Command &c = *find_command(o->command);
    // parsed_argc + 1 skips the "--" itself. With no "--", parsed_argc equals argc and nothing is
    // added. For example, "label R 3 -- -20 dB" ends with args R, 3 and "-20 dB".
    for (int i = parsed_argc + 1; i < argc; ++i)
        o->args.push_back(argv[i]);
    std::vector<std::string> extra = before;
    for (const std::string &word : parsed.front()->remaining())
        extra.push_back(word);
    for (const std::string &word : extra)
        if (is_option(word))
            return usage_error(*o, "unknown option " + option_name(word) + " for " + o->command);
    // The count includes the words after "--". So "show -- A B" gives 2 > 1 and the refusal "show
    // takes RACK", as do leftover non-option words.
    if (!extra.empty() || o->args.size() < c.min_args || o->args.size() > c.max_args)
        return usage_error(*o, takes_text(c));
    return -1;
}

int run_command(const Options &o)
{
    const Command *c = find_command(o.command);
    // An unknown command name gives kUsage without running anything.
    return c ? c->run(o) : kUsage;
}

}  // namespace ctl
