// ostrand-ctl and a Domain Manager: log in before a command, choose the
// domain whose racks the command works on, log out after it; and the
// `ddm domains` command. The password is handed to the engine once and
// wiped; neither it nor the token is ever printed.
#pragma once

#include "ctl/ctl_secret.h"

#include <cstdio>
#include <optional>
#include <string>

namespace ctl {

struct DdmOptions {
    std::string command;  // for "Try 'ostrand-ctl COMMAND --help'."
    std::string address;  // HOST, HOST:PORT, [V6]:PORT, or "auto" for discovery
    std::string user;
    std::optional<std::string> password_file;
    std::optional<std::string> domain;
    std::optional<std::string> ca_file;    // the Domain Manager's CA (besides KOU_DDM_CA)
    std::optional<std::string> trust_key;  // "sha256//..." trusted without a CA
    double wait_s = 30;  // the log-in and the domain change together
    bool json = false;
};

// Refuses options that can never work (exit status 2, line on err); -1 when
// usable.
int ddm_check(const DdmOptions &o, std::FILE *err);

// Reads the password from the file or, when standard input is a terminal, by
// a prompt without echo. -1 when read, else the exit status (line on err).
int ddm_read_password(const DdmOptions &o, Secret *password, std::FILE *err);

// With the engine started: logs in (the password is wiped once handed over),
// waits for the domain list and, with a domain, for that domain to be the
// current one. -1 when done, else the exit status (line on err).
int ddm_log_in(const DdmOptions &o, Secret *password, std::FILE *err);

// The domains of the logged-in user and which one is current.
int ddm_print_domains(const DdmOptions &o, std::FILE *out);

// Logs out when logged in (waiting briefly for it, even after an interrupt).
void ddm_log_out();

}  // namespace ctl
