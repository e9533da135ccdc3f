// The interface list: kind classification, and the list itself inside a
// private network namespace with virtual interfaces of our own.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "netaudio/platform/aud_interface.h"

namespace {

// Rows change one fact at a time from an Ethernet base, in which only the fourth fact is set.
// Clearing the fourth fact or setting the fifth gives VIRTUAL, setting the second gives WIRELESS
// and setting the sixth gives BLUETOOTH. The IEEE 1394 hardware type gives FIREWIRE, and null
// facts give UNCLASSIFIED.
TEST(AudInterfaceTest, KindClassification)
{
    struct Case {
        aud_interface_facts_t facts;
        aud_interface_kind_t kind;
    } cases[] = {
        {{true, ARPHRD_LOOPBACK, false, false, false, false}, AUD_INTERFACE_LOOPBACK},
        {{false, ARPHRD_ETHER, true, true, false, false}, AUD_INTERFACE_WIRELESS},
        {{false, ARPHRD_ETHER, false, true, false, false}, AUD_INTERFACE_ORDINARY},
        {{false, ARPHRD_ETHER, false, false, false, false}, AUD_INTERFACE_VIRTUAL}, // no device
        {{false, ARPHRD_ETHER, false, true, true, false}, AUD_INTERFACE_VIRTUAL},   // bridge with a device
        {{false, ARPHRD_IEEE1394, false, true, false, false}, AUD_INTERFACE_FIREWIRE},
        {{false, ARPHRD_ETHER, false, true, false, true}, AUD_INTERFACE_BLUETOOTH},
    };
    for (const auto &c : cases)
        EXPECT_EQ(aud_interface_classify(&c.facts), c.kind);
    EXPECT_EQ(aud_interface_classify(nullptr), AUD_INTERFACE_UNCLASSIFIED);
}

// Null outputs and a zero request count are refused as invalid parameters. Releasing a null list
// is allowed.
TEST(AudInterfaceTest, ArgumentsAreChecked)
{
    size_t count = 0;
    aud_interface_t *list = nullptr;
    EXPECT_EQ(aud_interface_list_with_env(nullptr, nullptr, &count), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(aud_interface_list_with_env(nullptr, &list, nullptr), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(aud_interface_by_index(1, nullptr), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(aud_interface_first_loopback(nullptr), AUD_ERR_INVALIDPARAMETER);
    EXPECT_EQ(aud_interface_identifiers_resolve(nullptr, 1), AUD_ERR_INVALIDPARAMETER);
    aud_interface_identifier_t req{};
    EXPECT_EQ(aud_interface_identifiers_resolve(&req, 0), AUD_ERR_INVALIDPARAMETER);
    aud_interface_list_release(nullptr);
}

// Keeps only the low byte of each char16_t, which is enough for the ASCII names compared here.
std::string narrow(const char16_t *w)
{
    std::string s;
    for (; *w; ++w)
        s += static_cast<char>(*w);
    return s;
}

// Runs a shell command with all output discarded, and returns true only when it exits with status
// 0.
bool run(const char *cmd)
{
    return system((std::string(cmd) + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs in the child, inside its own network namespace; returns the failures.
std::string check_namespace()
{
    std::string failures;
    auto fail = [&](const std::string &what) { failures += what + "\n"; };

    // sysfs shows the namespace it was mounted in: remount it privately.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
        (void)mount("sysfs", "/sys", "sysfs", 0, nullptr);
    // A veth pair, a bridge and a tap device, all of which must classify as VIRTUAL.
    if (!run("ip link set lo up") || !run("ip link add kouva type veth peer name kouvb") ||
        !run("ip link add koubr type bridge") || !run("ip tuntap add koutap mode tap"))
        return "could not create the test interfaces\n";
    // Kernels without the dummy driver get an ifb device: also virtual.
    const char *third = "koudummy";
    if (!run("ip link add koudummy type dummy")) {
        third = "kouifb";
        if (!run("ip link add kouifb type ifb"))
            return "could not create a dummy or ifb interface\n";
    }
    // Results are ignored here; a missing address or route shows up later as a kouva failure.
    run("ip link set kouva up");
    run("ip link set kouvb up");
    run("ip addr add 10.77.0.1/24 dev kouva");
    run("ip route add default via 10.77.0.254 dev kouva onlink");

    aud_interface_t *list = nullptr;
    size_t count = 0;
    aud_error_t rc = aud_interface_list_with_env(nullptr, &list, &count);
    if (rc != AUD_SUCCESS)
        return "list failed: " + std::to_string(rc) + "\n";
    const char *expected_names[] = {"lo", "kouva", "kouvb", "koubr", "koutap", third};
    // A fresh namespace holds only lo and the five interfaces made here, so the count must be
    // exactly 6.
    if (count != 6)
        fail("count " + std::to_string(count));
    for (const char *name : expected_names) {
        bool found = false;
        for (size_t i = 0; i < count; ++i)
            found = found || strcmp(list[i].adapter_name, name) == 0;
        if (!found)
            fail(std::string("missing ") + name);
    }
    if (count && (strcmp(list[0].adapter_name, "lo") != 0 || list[0].kind != AUD_INTERFACE_LOOPBACK ||
                  !list[0].loopback))
        fail("lo is not first with kind 2");
    for (size_t i = 1; i < count; ++i) {
        if (list[i].kind != AUD_INTERFACE_VIRTUAL)
            fail(std::string(list[i].adapter_name) + " kind " + std::to_string(list[i].kind));
        // Within one kind, the indexes must strictly increase.
        if (list[i].index <= list[i - 1].index && list[i].kind == list[i - 1].kind)
            fail("not sorted by index at " + std::string(list[i].adapter_name));
        if (narrow(list[i].name) != list[i].adapter_name)
            fail("wide name differs for " + std::string(list[i].adapter_name));
        // pktinfo_index must equal the low 16 bits of the interface index.
        if (list[i].pktinfo_index != (list[i].index & 0xFFFF))
            fail("pktinfo index");
    }
    const unsigned va = if_nametoindex("kouva");
    aud_interface_t rec{};
    if (aud_interface_by_index(va, &rec) != AUD_SUCCESS) {
        fail("kouva not found by index");
    } else {
        char addr[INET_ADDRSTRLEN], mask[INET_ADDRSTRLEN], gw[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &rec.address.in.sin_addr, addr, sizeof(addr));
        inet_ntop(AF_INET, &rec.netmask, mask, sizeof(mask));
        inet_ntop(AF_INET, &rec.gateway, gw, sizeof(gw));
        if (std::string(addr) != "10.77.0.1" || std::string(mask) != "255.255.255.0" ||
            std::string(gw) != "10.77.0.254")
            fail(std::string("kouva address ") + addr + "/" + mask + " via " + gw);
        if (!rec.link_up || !rec.multicast || rec.hardware_address_len != 6)
            fail("kouva flags or hardware address");
    }
    // No interface in this namespace has index 99999.
    if (aud_interface_by_index(99999, &rec) != AUD_ERR_NOTFOUND)
        fail("unknown index found");
    if (aud_interface_first_loopback(&rec) != AUD_SUCCESS || rec.index != if_nametoindex("lo"))
        fail("first loopback");

    // One name-to-index request, one index-to-name request, and one prefix that must not resolve.
    // The overall call still succeeds although that request fails.
    aud_interface_identifier_t reqs[3]{};
    reqs[0].request = AUD_INTERFACE_REQUEST_INDEX_OF_NAME;
    memcpy(reqs[0].name, u"kouvb", sizeof(u"kouvb"));
    reqs[1].request = AUD_INTERFACE_REQUEST_NAME_OF_INDEX;
    reqs[1].index = va;
    reqs[2].request = AUD_INTERFACE_REQUEST_INDEX_OF_NAME;
    memcpy(reqs[2].name, u"kouv", sizeof(u"kouv")); // a prefix is not a match
    if (aud_interface_identifiers_resolve(reqs, 3) != AUD_SUCCESS)
        fail("resolve failed");
    if (!reqs[0].resolved || reqs[0].index != if_nametoindex("kouvb"))
        fail("name to index");
    if (!reqs[1].resolved || narrow(reqs[1].name) != "kouva")
        fail("index to name");
    if (reqs[2].resolved)
        fail("prefix resolved");
    aud_interface_list_release(list);
    return failures;
}

// Runs the check in a forked child, so that unshare moves only the child into new network and
// mount namespaces. The child sends its failures through the pipe. Exit 77 means EPERM and leads
// to a skip, and 78 means any other unshare error.
TEST(AudInterfaceTest, ListInAPrivateNamespace)
{
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(report[0]);
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
            _exit(errno == EPERM ? 77 : 78);
        const std::string failures = check_namespace();
        (void)!write(report[1], failures.data(), failures.size());
        _exit(failures.empty() ? 0 : 1);
    }
    // Closing the parent's write end is what lets the read loop see end-of-file once the child
    // exits.
    close(report[1]);
    std::string failures;
    char buf[512];
    ssize_t n;
    while ((n = read(report[0], buf, sizeof(buf))) > 0)
        failures.append(buf, static_cast<size_t>(n));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "creating a network namespace is not permitted here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << failures;
    EXPECT_EQ(failures, "");
}

} // namespace
