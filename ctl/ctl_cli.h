// The command line of ostrand-ctl, declared once: every command with its
// arguments, its own options and the function that runs it, and the options
// every command has. Help texts, defaults and value checks all come from that
// declaration (CLI11); refusals keep the program's one-line form.
#pragma once

#include "ctl/ctl_command.h"

#include <cstddef>

namespace CLI {
class App;
}

namespace ctl {

struct Command {
    const char *name;
    const char *arguments;  // as the usage line shows them: "RACK PREAMPS"
    size_t min_args, max_args;
    const char *summary;      // a line in the program's help
    const char *description;  // the paragraph of COMMAND --help
    // Declares the command's own options (null: none besides the common ones).
    void (*declare)(CLI::App &command, Options &o);
    int (*run)(const Options &o);
};

// Parses the command line into o. -1 when a command is to run; otherwise the
// exit status, with the help, the version or a refusal already written.
int parse_arguments(int argc, char **argv, Options *o);

// Runs the command o names; its exit status.
int run_command(const Options &o);

}  // namespace ctl
