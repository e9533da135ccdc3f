// Moves the calling process into a private network namespace with only
// loopback up, so that whatever it sends (mDNS queries of a device browse,
// say) stays on this machine. Needs root or a user namespace.
#pragma once

#include <string>

// True when the process now runs in its own namespace with lo up; otherwise
// why on error (the process stays where it was).
bool osim_enter_private_network(std::string *why);
