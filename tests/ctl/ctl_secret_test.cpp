// The password file of ostrand-ctl: its first line, line ends taken off, and
// refusals that name the file but never show what is in it.
#include "ctl/ctl_secret.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// The file is made with mkstemp under gtest's TempDir. Failures here are non-fatal EXPECTs, and
// the caller unlinks the file.
std::string write_temp(const std::string &content)
{
    std::string path = std::string(::testing::TempDir()) + "ctl-secret-XXXXXX";
    const int fd = mkstemp(path.data());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
    close(fd);
    return path;
}

TEST(CtlSecret, PasswordFileFirstLine)
{
    // The longest accepted password is kCapacity - 1 bytes, leaving room for the terminating NUL
    // in the buffer.
    const std::string longest(ctl::Secret::kCapacity - 1, 'p');
    struct Row {
        const char *what;
        std::string content;
        bool ok;
        std::string password_or_error;
    } rows[] = {
        {"line end", "ostrand\n", true, "ostrand"},
        {"no line end", "ostrand", true, "ostrand"},
        {"CRLF", "ostrand\r\n", true, "ostrand"},
        {"only the first line", "first\nsecond\n", true, "first"},
        {"spaces and form characters kept", " a&b=c+d%e \n", true, " a&b=c+d%e "},
        {"longest taken", longest + "\n", true, longest},
        {"one byte too long", longest + "pq\n", false, "longer than 127 bytes"},
        {"empty file", "", false, "no password in"},
        {"empty first line", "\nostrand\n", false, "its first line is empty"},
        {"NUL byte", std::string("os\0trand\n", 9), false, "holds a NUL byte"},
    };
    // An accepted row must give exactly the first line with \n or \r\n removed, and wipe() must
    // leave size 0 and "". A refused row must name the file and the cause, must never echo any
    // password text (neither "ostrand" nor a run of p's), and must leave the Secret empty.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string path = write_temp(row.content);
        ctl::Secret secret;
        std::string error;
        const bool ok = secret.read_file(path, &error);
        EXPECT_EQ(ok, row.ok) << error;
        if (row.ok) {
            EXPECT_EQ(std::string(secret.c_str()), row.password_or_error);
            EXPECT_EQ(secret.size(), row.password_or_error.size());
            secret.wipe();
            EXPECT_EQ(secret.size(), 0u);
            EXPECT_STREQ(secret.c_str(), "");
        } else {
            EXPECT_NE(error.find(row.password_or_error), std::string::npos) << error;
            EXPECT_NE(error.find(path), std::string::npos) << error;
            EXPECT_EQ(error.find("ostrand"), std::string::npos) << error;
            EXPECT_EQ(error.find("ppp"), std::string::npos) << error;
            EXPECT_STREQ(secret.c_str(), "") << "nothing kept from a refused file";
        }
        unlink(path.c_str());
    }

    // A file that cannot be opened is named in the error together with the --password-file option
    // it came from.
    ctl::Secret missing;
    std::string error;
    EXPECT_FALSE(missing.read_file("/nonexistent/password", &error));
    EXPECT_NE(error.find("cannot read --password-file /nonexistent/password"), std::string::npos) << error;
}

}  // namespace
