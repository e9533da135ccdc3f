// Puts the test process into a private network namespace with only "lo" up,
// so that nothing it sends reaches the machine's interfaces. Each test case
// runs as its own process, and the namespace goes with the process.
#pragma once

#include <sched.h>
#include <net/if.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace browse_test {

// Empty on success, else why the namespace could not be made.
inline std::string enter_private_netns()
{
    if (unshare(CLONE_NEWNET) != 0)
        return std::string("cannot create a network namespace: ") + std::strerror(errno);
    if (std::system("ip link set lo up") != 0)
        return "cannot bring up lo in the namespace";
    return {};
}

inline unsigned lo_index()
{
    return if_nametoindex("lo");
}

} // namespace browse_test

#define BROWSE_ENTER_NETNS()                                                                      \
    do {                                                                                          \
        std::string netns_error_ = browse_test::enter_private_netns();                            \
        if (!netns_error_.empty())                                                                \
            GTEST_SKIP() << netns_error_;                                                         \
    } while (0)
