// Error table, formatter and the mapping of system errors.
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <netdb.h>
#include <string>

#include "netaudio/platform/aud_error.h"

namespace {

// A code outside the table, such as 49 or -1, gives null for both the name and the text.
struct NameCase {
    int code;
    const char *name;
    const char *text;
};

const NameCase kNames[] = {
    {0, "SUCCESS", "success"},
    {3, "INVALIDPARAMETER", "invalid parameter"},
    {16, "ACCES", "access"},
    {35, "NOBUFS", "no buffers"},
    {41, "NOTINITIALISED", "not initialised"},
    {48, "NOTRUNNING", "not running"},
    {49, nullptr, nullptr},
    {-1, nullptr, nullptr},
};

TEST(AudErrorTest, NamesAndTextsComeFromOneTable)
{
    for (const auto &c : kNames) {
        SCOPED_TRACE(c.code);
        if (c.name) {
            EXPECT_STREQ(aud_error_name(c.code), c.name);
            EXPECT_STREQ(aud_error_message(c.code), c.text);
        } else {
            EXPECT_EQ(aud_error_name(c.code), nullptr);
            EXPECT_EQ(aud_error_message(c.code), nullptr);
        }
    }
    // Pins these enum values to the table codes checked above.
    EXPECT_EQ(AUD_ERR_NOBUFS, 35);
    EXPECT_EQ(AUD_ERR_NOTRUNNING, 48);
}

struct FormatCase {
    int code;
    const char *expected;
};

// The message comes first, then the code as four hex digits with its name; 35 prints as 0x0023.
// Success prints the message alone.
const FormatCase kFormats[] = {
    {0, "success"},
    {35, "no buffers: (0x0023=NOBUFS)"},
    {3, "invalid parameter: (0x0003=INVALIDPARAMETER)"},
    // A code outside the table still prints, with placeholders for the
    // missing name and text.
    {0x140, "unknown error: (0x0140=UNKNOWN)"},
};

TEST(AudErrorTest, FormatFillsThePattern)
{
    for (const auto &c : kFormats) {
        char buf[AUD_ERROR_TEXT_SIZE];
        EXPECT_STREQ(aud_error_format(c.code, buf), c.expected) << c.code;
    }
}

// AUD_ERR_SYSTEM prints the strerror text and the hex number of the OS error last passed to
// aud_error_from_os, here EDOM, and no platform name follows.
TEST(AudErrorTest, FormatOfSystemShowsTheSystemText)
{
    ASSERT_EQ(aud_error_from_os(EDOM), AUD_ERR_SYSTEM);
    char buf[AUD_ERROR_TEXT_SIZE];
    const std::string expected =
        std::string("System error: ") + strerror(EDOM) + ": (0x" +
        [] { char h[8]; snprintf(h, sizeof(h), "%04x", EDOM); return std::string(h); }() + ")";
    EXPECT_EQ(aud_error_format(AUD_ERR_SYSTEM, buf), expected);
}

struct OsCase {
    int os;
    aud_error_t code;
};

// Several OS numbers share one code: ETIMEDOUT and EAGAIN both give TIMEDOUT, and EACCES and EPERM
// both give ACCES. Any number not listed, such as 123456, falls back to SYSTEM.
const OsCase kOsErrors[] = {
    {0, AUD_SUCCESS},
    {EINVAL, AUD_ERR_INVALIDPARAMETER},
    {ENOMEM, AUD_ERR_NOMEMORY},
    {EINTR, AUD_ERR_INTERRUPTED},
    {EOPNOTSUPP, AUD_ERR_NOTSUPPORTED},
    {ETIMEDOUT, AUD_ERR_TIMEDOUT},
    {EAGAIN, AUD_ERR_TIMEDOUT},
    {ENOENT, AUD_ERR_NOTFOUND},
    {EACCES, AUD_ERR_ACCES},
    {EPERM, AUD_ERR_ACCES},
    {EADDRINUSE, AUD_ERR_ADDRINUSE},
    {EADDRNOTAVAIL, AUD_ERR_ADDRNOTAVAIL},
    {EAFNOSUPPORT, AUD_ERR_AFNOSUPPORT},
    {EALREADY, AUD_ERR_ALREADY},
    {ECONNREFUSED, AUD_ERR_CONNREFUSED},
    {ECONNRESET, AUD_ERR_CONNRESET},
    {EHOSTUNREACH, AUD_ERR_HOSTUNREACH},
    {EMSGSIZE, AUD_ERR_MSGSIZE},
    {ENETUNREACH, AUD_ERR_NETUNREACH},
    {ENOBUFS, AUD_ERR_NOBUFS}, // the twin of the socket error 10055
    {ENOTCONN, AUD_ERR_NOTCONN},
    {ENOTSOCK, AUD_ERR_NOTSOCK},
    {EBADF, AUD_ERR_BADF},
    // Linux numbers without a Windows twin.
    {EPIPE, AUD_ERR_SHUTDOWN},
    {ESHUTDOWN, AUD_ERR_SHUTDOWN},
    {ENODEV, AUD_ERR_NOTFOUND},
    {ENXIO, AUD_ERR_NOTFOUND},
    {EEXIST, AUD_ERR_ALREADY},
    {ENFILE, AUD_ERR_MFILE},
    {ENONET, AUD_ERR_NETUNREACH},
    {EDOM, AUD_ERR_SYSTEM},
    {123456, AUD_ERR_SYSTEM},
};

TEST(AudErrorTest, OsErrorsMapToPlatformCodes)
{
    for (const auto &c : kOsErrors)
        EXPECT_EQ(aud_error_from_os(c.os), c.code) << "errno " << c.os;
}

// Resolver codes have a separate mapping. An unknown value such as -12345 also gives SYSTEM.
const OsCase kResolverErrors[] = {
    {0, AUD_SUCCESS},
    {EAI_MEMORY, AUD_ERR_NOMEMORY},
    {EAI_BADFLAGS, AUD_ERR_INVALIDPARAMETER},
    {EAI_FAMILY, AUD_ERR_NOTSUPPORTED},
    {EAI_SOCKTYPE, AUD_ERR_NOTSUPPORTED},
    {EAI_SERVICE, AUD_ERR_NOTFOUND},
    {EAI_NONAME, AUD_ERR_NODATA},
    {EAI_AGAIN, AUD_ERR_TRYAGAIN},
    {EAI_FAIL, AUD_ERR_FAULT},
    {-12345, AUD_ERR_SYSTEM},
};

TEST(AudErrorTest, ResolverErrorsMapToPlatformCodes)
{
    for (const auto &c : kResolverErrors)
        EXPECT_EQ(aud_error_from_resolver(c.os), c.code) << "EAI " << c.os;
    // EAI_SYSTEM leaves its real cause in errno, so the mapping reads errno and ENOBUFS becomes
    // NOBUFS.
    errno = ENOBUFS;
    EXPECT_EQ(aud_error_from_resolver(EAI_SYSTEM), AUD_ERR_NOBUFS);
}

} // namespace
