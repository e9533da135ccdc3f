// GoogleTest main for programs that start the engine: its device browse sends
// mDNS queries, which must not leave the machine, so every test runs inside a
// private network namespace, or is skipped where none can be made.
#include "sim/netns.h"

#include <gtest/gtest.h>

namespace {

class PrivateNetwork : public ::testing::Environment {
public:
    void SetUp() override
    {
        std::string why;
        if (!osim_enter_private_network(&why))
            GTEST_SKIP() << "no private network namespace (" << why << "); needs root";
    }
};

}  // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new PrivateNetwork);
    return RUN_ALL_TESTS();
}
