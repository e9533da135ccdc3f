// The resolver configuration: name servers and the local DNS domain.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "netaudio/platform/aud_resolver.h"

namespace {

// Turns an IPv4 address into dotted text; INET_ADDRSTRLEN fits the longest such text.
std::string ip(const in_addr &a)
{
    char buf[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, buf, sizeof buf);
}

TEST(ResolverTest, ParsesNameServersAndTheDomain)
{
    struct Case {
        const char *what;
        const char *text;
        std::vector<std::string> servers;
        const char *domain;
    } cases[] = {
        {"plain", "nameserver 10.0.0.53\nsearch kou.test\n", {"10.0.0.53"}, "kou.test"},
        {"first of a search list, no final newline", "search a.test b.test\nnameserver 10.0.0.1", {"10.0.0.1"},
         "a.test"},
        {"the last of domain and search wins", "domain first.test\nsearch second.test\ndomain third.test\n", {},
         "third.test"},
        {"comments and blanks", "# nameserver 1.1.1.1\n; search x.test\n\n  nameserver 10.1.1.1 # mine\n", {"10.1.1.1"},
         ""},
        {"IPv6 servers skipped, three kept", "nameserver ::1\nnameserver 10.0.0.1\nnameserver fe80::1\n"
         "nameserver 10.0.0.2\nnameserver 10.0.0.3\nnameserver 10.0.0.4\n", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, ""},
        {"trailing dot of the domain dropped", "search kou.test.\n", {}, "kou.test"},
        {"options and unknown lines ignored", "options ndots:2 timeout:1\nsortlist 10.0.0.0\nnameserver\n", {}, ""},
        {"not an address", "nameserver dns.kou.test\nnameserver 300.1.1.1\n", {}, ""},
    };
    for (const Case &c : cases) {
        aud_resolver_config_t config;
        // Each row parses into a fresh config.
        ASSERT_EQ(aud_resolver_parse_config(c.text, &config), AUD_SUCCESS) << c.what;
        std::vector<std::string> servers;
        for (size_t i = 0; i < config.nameserver_count; ++i)
            servers.push_back(ip(config.nameservers[i]));
        EXPECT_EQ(servers, c.servers) << c.what;
        EXPECT_STREQ(config.domain, c.domain) << c.what;
    }
}

// aud_resolver_set_config_path chooses the file that aud_resolver_read_config reads. A missing
// file gives NOTFOUND and still leaves the config cleared, with no servers and an empty domain.
TEST(ResolverTest, ReadsTheFileTheHookNames)
{
    // mkdtemp creates a private directory, so the file name inside it can be fixed.
    char dir[] = "/tmp/kou-resolver-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/resolv.conf";
    FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("nameserver 10.53.0.1\ndomain kou.test\n", f);
    std::fclose(f);

    aud_resolver_set_config_path(path.c_str());
    aud_resolver_config_t config;
    ASSERT_EQ(aud_resolver_read_config(&config), AUD_SUCCESS);
    ASSERT_EQ(config.nameserver_count, 1u);
    EXPECT_EQ(ip(config.nameservers[0]), "10.53.0.1");
    EXPECT_STREQ(config.domain, "kou.test");

    const std::string missing = std::string(dir) + "/none";
    aud_resolver_set_config_path(missing.c_str());
    EXPECT_EQ(aud_resolver_read_config(&config), AUD_ERR_NOTFOUND);
    EXPECT_EQ(config.nameserver_count, 0u);
    EXPECT_STREQ(config.domain, "");

    // The hook is cleared before the file and directory are removed.
    aud_resolver_set_config_path(nullptr);
    std::remove(path.c_str());
    rmdir(dir);
}

} // namespace
