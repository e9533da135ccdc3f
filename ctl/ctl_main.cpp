// ostrand-ctl: the racks from a shell, over the same engine as the window.
//
// Exit status: 0 done, 1 failed or refused, 2 usage error or unusable input
// (options, preamp lists, gains, names, preset files), 3 rack or service not
// found in time (or gone during the command).
#include "ctl/ctl_cli.h"
#include "ctl/ctl_command.h"
#include "ctl/ctl_ddm.h"
#include "core/session.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

using namespace ctl;
using namespace core;
using namespace std::chrono_literals;

namespace {

void on_interrupt(int) { Session::interrupt(); }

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

}  // namespace

namespace ctl {

int cmd_ddm(const Options &o)
{
    return ddm_print_domains(o.login, g_out);
}

}  // namespace ctl

int main(int argc, char **argv)
{
    Options o;
    if (int e = parse_arguments(argc, argv, &o); e >= 0)
        return e;
    if (o.command == "ddm" && o.args[0] != "domains")
        return usage_error(o, "ddm takes domains");
    DdmOptions &ddm = o.login;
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
        status = run_command(o);
    ddm_log_out();
    Session::stop();
    Session::end_capture();
    std::fflush(g_out);
    std::fflush(g_err);
    return status;
}
