// serve: the remote-control server over this process's session.
#include "ctl/ctl_command.h"
#include "remote/remote_serve.h"

namespace ctl {

// Copies the command-line options into remote::ServeOptions and runs the server; --token-file is
// required. An unset listen keeps the ServeOptions default, and the wait in seconds becomes whole
// milliseconds, e.g. 1.5 s gives 1500 ms.
int cmd_serve(const Options &o)
{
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

}  // namespace ctl
