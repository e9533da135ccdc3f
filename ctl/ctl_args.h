// The command line as ostrand-ctl takes it: commands, their options and
// arguments, and the help texts.
#pragma once

#include "ctl/ctl_command.h"

namespace ctl {

// Returns -1 when parsed, else the exit status (the line already written).
int parse_arguments(int argc, char **argv, Options *o);
// The help of o.command, or of the program when there is no command.
void print_help(const Options &o);

}  // namespace ctl
