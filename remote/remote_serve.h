// `ostrand-ctl serve`: the remote's HTTP/WebSocket API, page and OSC over
// the command line's session, until SIGINT or SIGTERM.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace remote {

struct ServeOptions {
    std::string listen = "127.0.0.1:8480";  // HOST:PORT
    std::string token_file;
    std::string osc;                        // the UDP port; "": no OSC
    std::vector<std::string> osc_allow;     // ADDRESS[/BITS]
    bool osc_phantom = false;
    std::string tls_cert, tls_key;
    std::chrono::milliseconds wait{10000};  // how long a request waits for a rack
    bool verbose = false;
};

// Checks the options (usage errors: 2), starts serving, and returns once
// the session is interrupted (0) or serving fails (1). The session must be
// started. out gets the listening address and a new token, err the log.
int serve(const ServeOptions &o, std::FILE *out, std::FILE *err);

}  // namespace remote
