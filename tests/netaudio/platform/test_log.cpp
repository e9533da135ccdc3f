// The environment logger's sinks and levels, its network sink on loopback,
// and the process-wide logger.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "netaudio/platform/aud_log.h"
#include "netaudio/platform/aud_socket.h"

namespace {

// Stores each line the callback sink delivers, paired with its level, in arrival order, so a test
// can check how many lines reached the sink, at which levels and with what text.
struct Captured {
    std::vector<std::pair<unsigned, std::string>> lines;
};

// Callback sink handler, where user is the Captured given to aud_log_set_callback. The text is
// copied into a std::string, so a stored line does not depend on the pointer after the call
// returns.
void capture(void *user, unsigned level, const char *line)
{
    static_cast<Captured *>(user)->lines.emplace_back(level, line);
}

// Lets unique_ptr release the logger when a test leaves its scope, including after a failed ASSERT
// returns early.
struct LogDeleter {
    void operator()(aud_log_t *l) const { aud_log_release(l); }
};
using LogPtr = std::unique_ptr<aud_log_t, LogDeleter>;

// Each test gets its own logger; if creation fails, the EXPECT records it and the returned pointer
// holds null.
LogPtr make_log()
{
    aud_log_t *log = nullptr;
    EXPECT_EQ(aud_log_new(&log), AUD_SUCCESS);
    // The stderr sink is turned off so that captured stderr, in the debugger and process-wide
    // tests, holds only the lines a test enables.
    aud_log_set_sink_level(log, AUD_LOG_SINK_STDERR, AUD_LOG_NONE);
    return LogPtr(log);
}

// A bound loopback socket that collects datagrams.
struct Listener {
    aud_socket_t s = AUD_SOCKET_INVALID;
    aud_sockaddr_t addr{};
    Listener()
    {
        EXPECT_EQ(aud_socket_udp_new(&s), AUD_SUCCESS);
        // Port 0 lets the system pick a free port; reading the local address back stores that port
        // in addr, which is where the tests send.
        aud_sockaddr_from_text(&addr, "127.0.0.1", 0);
        EXPECT_EQ(aud_socket_bind(s, &addr), AUD_SUCCESS);
        EXPECT_EQ(aud_socket_get_local_address(s, &addr), AUD_SUCCESS);
    }
    ~Listener() { aud_socket_close(&s); }
    // Collects every datagram that arrives until none comes within the wait limit or a receive
    // fails, so one call gathers all pieces of one logged line.
    std::vector<std::string> drain()
    {
        std::vector<std::string> out;
        // The fields are seconds and microseconds, so {0, 200000} waits at most 0.2 s for each
        // further datagram.
        const aud_utime_t limit{0, 200000};
        while (aud_socket_wait_readable(s, &limit) == AUD_SUCCESS) {
            // 64 KiB is at least as large as any UDP payload, so this buffer never cuts a
            // datagram.
            char buf[65536];
            size_t n = 0;
            if (aud_socket_recv(s, buf, sizeof(buf), &n) != AUD_SUCCESS)
                break;
            // The string is built from the received count, not from a terminator, so the exact
            // bytes of each datagram are kept.
            out.emplace_back(buf, n);
        }
        return out;
    }
};

// The two scales run in opposite directions: for aud_log a larger number is more verbose (1
// Critical to 7 Verbose), for the process-wide logger a larger number is more severe (1 Debug to 7
// Fatal error); index 8 gives the undefined name in both.
TEST(AudLogTest, LevelNames)
{
    const char *expected[] = {"None", "Critical", "Error", "Warning", "Notice",
                              "Info", "Debug",    "Verbose", "Undef"};
    for (unsigned i = 0; i < 9; ++i)
        EXPECT_STREQ(aud_log_level_name(i), expected[i]);
    const char *plog_expected[] = {"No error", "Debug",          "Info",        "Notice",         "Warning",
                                   "Error",    "Critical error", "Fatal error", "Undefined error"};
    for (int i = 0; i < 9; ++i)
        EXPECT_STREQ(aud_plog_level_name(i), plog_expected[i]);
}

// Each row: overall level, sink level, message level, whether the sink gets it.
TEST(AudLogTest, SinkGetsOnlyLevelsUpToItsOwn)
{
    // A line reaches the sink only when its level is at most both the overall level and the sink's
    // level. For example, {7, 5, 6} fails because 6 > 5, and {7, 0, 1} fails because a sink at 0
    // takes nothing, not even Critical.
    struct Case {
        unsigned overall, sink, message;
        bool written;
    } cases[] = {
        {7, 5, 6, false}, // Debug to a sink at Info
        {7, 5, 5, true},
        {7, 5, 1, true},
        {3, 7, 4, false}, // the overall level filters first
        {7, 0, 1, false},
    };
    for (const auto &c : cases) {
        // A fresh logger per row keeps one row's settings from reaching the next.
        LogPtr log = make_log();
        Captured got;
        aud_log_set_level(log.get(), c.overall);
        aud_log_set_callback(log.get(), capture, &got);
        aud_log_set_sink_level(log.get(), AUD_LOG_SINK_CALLBACK, c.sink);
        aud_log(log.get(), c.message, "%s: line", "fn");
        EXPECT_EQ(got.lines.size(), c.written ? 1u : 0u)
            << c.overall << "/" << c.sink << "/" << c.message;
    }
    // A null logger is accepted; the test only shows that the call returns.
    aud_log(nullptr, AUD_LOG_ERROR, "nothing happens");
}

// The file sink is set to Info and stdout to Error, so Error goes to both, Info only to the file
// and Debug to neither. Each line is the level name, a space and the message, with one newline
// added only when the message lacks one.
TEST(AudLogTest, StreamSinksWriteLevelNameAndNewline)
{
    LogPtr log = make_log();
    aud_log_set_level(log.get(), AUD_LOG_VERBOSE);
    // With timestamps off the expected text stays exact.
    aud_log_set_timestamps(log.get(), 0);
    // mkstemp fills in the XXXXXX and creates the file; the descriptor is closed because the
    // logger opens the path itself.
    char path[] = "/tmp/aud_log_test_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(aud_log_set_file(log.get(), path), AUD_SUCCESS);
    aud_log_set_sink_level(log.get(), AUD_LOG_SINK_FILE, AUD_LOG_INFO);
    aud_log_set_sink_level(log.get(), AUD_LOG_SINK_STDOUT, AUD_LOG_ERROR);

    testing::internal::CaptureStdout();
    aud_log(log.get(), AUD_LOG_ERROR, "%s: broken %d", "fn", 7);
    aud_log(log.get(), AUD_LOG_INFO, "%s: fine\n", "fn");
    aud_log(log.get(), AUD_LOG_DEBUG, "%s: hidden", "fn");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error fn: broken 7\n");
    // The file sink is detached before the file is read back and removed.
    aud_log_set_file(log.get(), nullptr);

    FILE *f = fopen(path, "r");
    ASSERT_NE(f, nullptr);
    char text[256] = {};
    // At most 255 bytes are read, so the zeroed array always ends in a terminator; n, not strlen,
    // gives the length.
    const size_t n = fread(text, 1, sizeof(text) - 1, f);
    fclose(f);
    unlink(path);
    EXPECT_EQ(std::string(text, n), "Error fn: broken 7\nInfo fn: fine\n");

    // With the timestamp flag the line starts "Mmm dd hh:mm:ss ".
    aud_log_set_timestamps(log.get(), AUD_LOG_TS_STDOUT);
    testing::internal::CaptureStdout();
    aud_log(log.get(), AUD_LOG_ERROR, "x");
    const std::string stamped = testing::internal::GetCapturedStdout();
    // "Mmm dd hh:mm:ss " is 3 + 1 + 2 + 1 + 8 + 1 = 16 characters, the last a space at index 15.
    // Only the length and that space are checked, since the clock value varies.
    ASSERT_EQ(stamped.size(), 16u + strlen("Error x\n"));
    EXPECT_EQ(stamped[15], ' ');
    EXPECT_EQ(stamped.substr(16), "Error x\n");
}

// The debugger sink joins identifier, level name and message with colons; with a null identifier,
// the identifier and its colon are left out. The sink is at Warning, so the Notice line is
// dropped.
TEST(AudLogTest, DebuggerSinkUsesIdentifier)
{
    LogPtr log = make_log();
    aud_log_set_level(log.get(), AUD_LOG_VERBOSE);
    aud_log_set_sink_level(log.get(), AUD_LOG_SINK_DEBUGGER, AUD_LOG_WARNING);
    // Capture starts before the debugger is set, so everything the sink writes to stderr is
    // collected.
    testing::internal::CaptureStderr();
    aud_log_set_debugger(log.get(), "engine", AUD_LOG_DEBUGGER_STDERR);
    aud_log(log.get(), AUD_LOG_WARNING, "careful");
    aud_log_set_debugger(log.get(), nullptr, AUD_LOG_DEBUGGER_STDERR);
    aud_log(log.get(), AUD_LOG_ERROR, "worse");
    aud_log(log.get(), AUD_LOG_NOTICE, "quiet");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "engine:Warning:careful\nError:worse\n");
}

// The network sink puts a space, the level's letter and a space before the message, then splits
// the text into datagrams with nothing added to the pieces: 4003 bytes need three, and the first
// is full.
TEST(AudLogTest, LongLineGoesAsThreeDatagrams)
{
    Listener listener;
    LogPtr log = make_log();
    aud_log_set_level(log.get(), AUD_LOG_VERBOSE);
    aud_log_set_sink_level(log.get(), AUD_LOG_SINK_NETWORK, AUD_LOG_DEBUG);
    aud_log_set_timestamps(log.get(), 0);
    // AUD_SOCKET_INVALID is passed as the socket; the drain below shows that lines still reach the
    // listener's address.
    ASSERT_EQ(aud_log_add_network_destination(log.get(), AUD_SOCKET_INVALID, &listener.addr),
              AUD_SUCCESS);

    std::string line(4000, 'x');
    // Cycling letters make a dropped or reordered piece change the joined text.
    for (size_t i = 0; i < line.size(); ++i)
        line[i] = static_cast<char>('a' + i % 26);
    aud_log(log.get(), AUD_LOG_DEBUG, "%s", line.c_str());
    const auto datagrams = listener.drain();
    ASSERT_EQ(datagrams.size(), 3u);
    std::string joined;
    for (const auto &d : datagrams) {
        EXPECT_LE(d.size(), AUD_LOG_DATAGRAM_SIZE);
        joined += d;
    }
    EXPECT_EQ(datagrams[0].size(), AUD_LOG_DATAGRAM_SIZE);
    EXPECT_EQ(joined, " D " + line);

    // A short line is one datagram; a level above the sink's is not sent.
    aud_log(log.get(), AUD_LOG_WARNING, "short");
    // Verbose (7) is above the sink's Debug (6), so it is not sent; Warning goes out as " W
    // short".
    aud_log(log.get(), AUD_LOG_VERBOSE, "too verbose");
    EXPECT_EQ(listener.drain(), std::vector<std::string>{" W short"});
}

// The callback sink also takes every line, so reports about network trouble can be read from got,
// each following the line that caused it.
TEST(AudLogTest, NetworkFailuresFollowTheirRules)
{
    Listener listener;
    LogPtr log = make_log();
    Captured got;
    aud_log_set_level(log.get(), AUD_LOG_VERBOSE);
    aud_log_set_callback(log.get(), capture, &got);
    aud_log_set_sink_level(log.get(), AUD_LOG_SINK_CALLBACK, AUD_LOG_VERBOSE);
    aud_log_set_sink_level(log.get(), AUD_LOG_SINK_NETWORK, AUD_LOG_VERBOSE);

    // A descriptor that is not a socket: the destination is dropped.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    close(pipe_fds[1]);
    ASSERT_EQ(aud_log_add_network_destination(log.get(), pipe_fds[0], &listener.addr), AUD_SUCCESS);
    // Sending to a pipe fails and the destination is gone after this call; the Error report with
    // the shown prefix is the second line the callback gets.
    aud_log(log.get(), AUD_LOG_ERROR, "first");
    EXPECT_EQ(aud_log_network_destination_count(log.get()), 0);
    ASSERT_EQ(got.lines.size(), 2u);
    EXPECT_EQ(got.lines[1].first, AUD_LOG_ERROR);
    EXPECT_EQ(got.lines[1].second.rfind("aud_log: bad network logging socket ", 0), 0u)
        << got.lines[1].second;
    // Forgotten, not closed: by now the number may belong to another file.
    EXPECT_NE(fcntl(pipe_fds[0], F_GETFD), -1);
    close(pipe_fds[0]);

    // A socket shut down for writing fails with another error: reported at
    // notice level once per line, destination kept.
    aud_socket_t s = AUD_SOCKET_INVALID;
    // A connected UDP socket shut down for writing gives a send error other than the one for a
    // non-socket.
    ASSERT_EQ(aud_socket_udp_connect_new(&s, &listener.addr), AUD_SUCCESS);
    ASSERT_EQ(shutdown(s, SHUT_WR), 0);
    ASSERT_EQ(aud_log_add_network_destination(log.get(), s, &listener.addr), AUD_SUCCESS);
    got.lines.clear();
    aud_log(log.get(), AUD_LOG_ERROR, "second");
    EXPECT_EQ(aud_log_network_destination_count(log.get()), 1);
    ASSERT_EQ(got.lines.size(), 2u);
    EXPECT_EQ(got.lines[0].second, "second");
    EXPECT_EQ(got.lines[1].first, AUD_LOG_NOTICE);
    EXPECT_EQ(got.lines[1].second.rfind("aud_log: network logging to 127.0.0.1:", 0), 0u)
        << got.lines[1].second;
    // Nothing arrives, because the shut-down socket cannot send.
    EXPECT_TRUE(listener.drain().empty());
}

// A 20000-character message is cut to AUD_LOG_BUFFER_SIZE - 1 characters, leaving one byte of the
// buffer for the terminator; the callback gets the message text without a level name.
TEST(AudLogTest, BufferCutsAtItsSize)
{
    LogPtr log = make_log();
    Captured got;
    aud_log_set_level(log.get(), AUD_LOG_VERBOSE);
    aud_log_set_timestamps(log.get(), 0);
    aud_log_set_callback(log.get(), capture, &got);
    aud_log_set_sink_level(log.get(), AUD_LOG_SINK_CALLBACK, AUD_LOG_VERBOSE);
    const std::string big(20000, 'q');
    aud_log(log.get(), AUD_LOG_ERROR, "%s", big.c_str());
    ASSERT_EQ(got.lines.size(), 1u);
    EXPECT_EQ(got.lines[0].second.size(), AUD_LOG_BUFFER_SIZE - 1);
}

// A clock the test moves by hand.
aud_utime_t g_now{1000, 0};
// Time source callback: it hands out g_now so the test decides when a second has passed; the
// context pointer is not used.
void test_clock(aud_utime_t *now, void *) { *now = g_now; }

// The limiter writes at most five lines per second for each message kind of one aud_log_limiter_t,
// told apart here by format string, and counts the rest. 100 rounds of 3 calls give 300 lines: 5
// of each of the three kinds are written, 15 in all, and 95 of each are counted.
TEST(AudLogTest, RepeatsOfAKindFromOneSourceAreLimitedAndCounted)
{
    // The source is installed before the logger is made, so every limiter reading uses the
    // hand-moved clock.
    aud_time_set_source(test_clock, nullptr);
    LogPtr log = make_log();
    Captured got;
    aud_log_set_level(log.get(), AUD_LOG_VERBOSE);
    aud_log_set_timestamps(log.get(), 0);
    aud_log_set_callback(log.get(), capture, &got);
    aud_log_set_sink_level(log.get(), AUD_LOG_SINK_CALLBACK, AUD_LOG_VERBOSE);
    static const char kBad[] = "%s: Error validating: %s!\n";
    static const char kShort[] = "%s: message too small (%u < %u)\n";
    aud_log_limiter_t peer_a{}, peer_b{};

    // A flood inside one second: five lines of each kind and source.
    for (unsigned i = 0; i < 100; ++i) {
        aud_log_limited(log.get(), &peer_a, AUD_LOG_ERROR, kBad, "peer a", "Invalid size");
        aud_log_limited(log.get(), &peer_a, AUD_LOG_WARNING, kShort, "peer a", i, 20u);
        aud_log_limited(log.get(), &peer_b, AUD_LOG_ERROR, kBad, "peer b", "Invalid version");
    }
    ASSERT_EQ(got.lines.size(), 15u);
    EXPECT_EQ(got.lines[0].second, "peer a: Error validating: Invalid size!\n");
    // Lines interleave in call order, so the second line is the first kShort, with i = 0.
    EXPECT_EQ(got.lines[1].second, "peer a: message too small (0 < 20)\n");
    EXPECT_EQ(got.lines[14].second, "peer b: Error validating: Invalid version!\n");

    // After the second the next line of a kind first says what was left out.
    got.lines.clear();
    // Moving from 1000 to 1001 ends the window of every kind.
    g_now.secs += 1;
    aud_log_limited(log.get(), &peer_a, AUD_LOG_ERROR, kBad, "peer a", "Invalid size");
    ASSERT_EQ(got.lines.size(), 2u);
    EXPECT_EQ(got.lines[0].first, AUD_LOG_ERROR);
    // The summary comes at the line's own level, before the line itself, and quotes a written line
    // without its newline.
    EXPECT_EQ(got.lines[0].second,
              "95 similar lines suppressed (like: peer a: Error validating: Invalid size!)");
    EXPECT_EQ(got.lines[1].second, "peer a: Error validating: Invalid size!\n");

    // A flood that stops is counted by the flush once its second is over.
    got.lines.clear();
    // With false, the flush reports kinds whose second is over. kShort's window began at 1000 and
    // it is now 1001; kBad was reset by the call just made and has nothing counted.
    aud_log_limiter_flush(log.get(), &peer_a, false);
    ASSERT_EQ(got.lines.size(), 1u);
    EXPECT_EQ(got.lines[0].first, AUD_LOG_WARNING);
    // The sample is the last line that was written (i = 4), not a suppressed one: i = 0..4 were
    // written and i = 5..99 were counted.
    EXPECT_EQ(got.lines[0].second,
              "95 similar lines suppressed (like: peer a: message too small (4 < 20))");
    got.lines.clear();
    aud_log_limiter_flush(log.get(), &peer_a, false);
    EXPECT_TRUE(got.lines.empty()) << "each count is said once";
    // peer_b's kBad window is also over, so its 95 lines are reported here.
    aud_log_limiter_flush(log.get(), &peer_b, true);
    ASSERT_EQ(got.lines.size(), 1u);
    EXPECT_EQ(got.lines[0].second.rfind("95 similar lines suppressed", 0), 0u);

    // Lines above the logger's level are neither written nor counted.
    got.lines.clear();
    // At Warning the Info calls are filtered before the limiter, so no count builds up and the
    // flush has nothing to report.
    aud_log_set_level(log.get(), AUD_LOG_WARNING);
    for (int i = 0; i < 10; ++i)
        aud_log_limited(log.get(), &peer_b, AUD_LOG_INFO, kBad, "peer b", "quiet");
    aud_log_limiter_flush(log.get(), &peer_b, true);
    EXPECT_TRUE(got.lines.empty());
    // Restores the default time source so later tests see the real clock.
    aud_time_set_source(nullptr, nullptr);
}

// The process-wide logger keeps its state for the whole process, so it is reset at the start and
// the end. By default Warning reaches stderr as "Level: message", and Notice, being less severe on
// this scale, does not.
TEST(AudLogTest, ProcessWideLoggerThresholdsAndNetwork)
{
    aud_plog_reset();
    aud_plog_set_timestamps(false);
    testing::internal::CaptureStderr();
    aud_plog(AUD_PLOG_WARNING, "%s: shown", "fn");
    aud_plog(AUD_PLOG_NOTICE, "%s: below threshold", "fn");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: fn: shown\n");

    Listener listener;
    aud_socket_t s = AUD_SOCKET_INVALID;
    ASSERT_EQ(aud_socket_udp_new(&s), AUD_SUCCESS);
    // Network only, so the lines below do not also go to stderr.
    aud_plog_set_sinks(AUD_PLOG_SINK_NETWORK);
    // Error is the network threshold: Warning stays back, while Error and Critical go out as the
    // level letter, a space and the message, with no newline.
    ASSERT_EQ(aud_plog_set_network(s, &listener.addr, AUD_PLOG_ERROR), AUD_SUCCESS);
    char buffer[64];
    // Lines are formatted into this 64-byte stack buffer, which holds at most 63 characters and a
    // terminator; aud_plog_reset runs before the function returns.
    aud_plog_set_buffer(buffer, sizeof(buffer));
    aud_plog(AUD_PLOG_WARNING, "not sent");
    aud_plog(AUD_PLOG_ERROR, "sent %d", 1);
    aud_plog(AUD_PLOG_CRITICAL, "%s", std::string(5000, 'z').c_str());
    const auto datagrams = listener.drain();
    ASSERT_EQ(datagrams.size(), 2u);
    EXPECT_EQ(datagrams[0], "E sent 1");
    // The preallocated buffer holds 63 characters of the long line.
    EXPECT_EQ(datagrams[1], "C " + std::string(63, 'z'));
    // The test created s and closes it itself.
    aud_socket_close(&s);
    aud_plog_reset();
}

} // namespace
