// ostrand-ctl as a user runs it, against ostrand-sim, both as real processes
// inside this program's private network namespace.
#include <gtest/gtest.h>

#include <jansson.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/json.h"
#include "tests/support/child_process.h"
#include "engine/ddm_trust_store.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Result of one client run: `status` keeps -1 when the process could not be started, and `out` and
// `err` hold what it wrote to standard output and standard error.
struct Outcome {
    int status = -1;
    std::string out, err;
};

using test_support::exec_or_exit;
using test_support::spawn;

// Reads both pipes until they close or the deadline; the output so far.
void drain(int out_fd, int err_fd, Outcome *r, Clock::time_point deadline, const std::function<bool(const Outcome &)> &enough = nullptr)
{
    // A slot whose `fd` is set to -1 is skipped by `poll`, which is how a pipe that reached end of
    // file drops out of the loop below.
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open_fds = 2;
    // The deadline is checked only between polls, so a call can overrun it by up to one 100 ms
    // poll plus one read. The loop also ends as soon as both pipes have closed.
    while (open_fds > 0 && Clock::now() < deadline) {
        // The predicate is tested before each poll against everything gathered so far, including
        // output from an earlier `drain` on the same `Outcome`. A later call whose condition
        // already holds therefore returns at once.
        if (enough && enough(*r))
            return;
        // The 100 ms timeout makes the loop come back often enough to recheck the deadline and the
        // predicate. A poll error such as an interrupted call is treated like a timeout and simply
        // retried.
        if (poll(fds, 2, 100) <= 0)
            continue;
        for (pollfd &f : fds) {
            // `POLLHUP` is accepted as well as `POLLIN`. A writer that closed without data pending
            // still gets one read, which returns 0 and retires the slot. Without it, a hung-up
            // pipe would be polled until the deadline.
            if (f.fd < 0 || !(f.revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            const ssize_t n = read(f.fd, buf, sizeof buf);
            // End of file and a read error both retire the slot. The descriptor itself stays open
            // here; closing it is left to the caller.
            if (n <= 0) {
                f.fd = -1;
                --open_fds;
                continue;
            }
            (f.fd == out_fd ? r->out : r->err).append(buf, size_t(n));
        }
    }
}

// Runs the built client binary with `args` and collects both streams. Output is read for at most
// `limit`, then the process is given 10 s more to end before `wait_or_kill` steps in.
Outcome ctl(std::vector<std::string> args, std::chrono::seconds limit = 60s)
{
    // `args` is taken by value, so putting the program path in front does not change the caller's
    // vector.
    args.insert(args.begin(), KOU_CTL);
    Outcome r;
    int out_fd, err_fd;
    const pid_t pid = spawn(args, &out_fd, &err_fd);
    // When the spawn failed, the outcome keeps status -1 and empty output, so every status check
    // in the tests fails visibly.
    if (pid < 0)
        return r;
    // Both pipes are drained before waiting for the process. A client that writes more than a pipe
    // holds would otherwise block and never exit.
    drain(out_fd, err_fd, &r, Clock::now() + limit);
    close(out_fd);
    close(err_fd);
    const test_support::Ended ended = test_support::wait_or_kill(pid, 10s);
    // The note goes into `err` so that `describe` shows why the status is what it is.
    if (!ended.in_time)
        r.err += "[killed after the test's limit]";
    r.status = ended.status;
    return r;
}

// Gives one text holding status and both streams, used as the failure message of nearly every
// expectation.
std::string describe(const Outcome &r) { return "exit " + std::to_string(r.status) + "\nout: " + r.out + "\nerr: " + r.err; }

using core::JsonPtr;

// Returns a null pointer when the text is not one JSON value. With flags 0, jansson also rejects
// anything after the first value, so multi-line output must be parsed line by line. The error
// details in `e` are dropped.
JsonPtr parse(const std::string &text)
{
    json_error_t e;
    return JsonPtr(json_loads(text.c_str(), 0, &e));
}

// One preamp of "show --json" as a comparable text.
std::string preamp_text(json_t *p)
{
    // Builds "PREAMP NAME GAIN_CODE pad B phantom B" with booleans printed as 0 or 1, for example
    // "1 Lead Vox 32768 pad 0 phantom 0". Two rows compare equal only when all five fields match.
    std::ostringstream s;
    s << json_integer_value(json_object_get(p, "preamp")) << " " << json_string_value(json_object_get(p, "name"))
      << " " << json_integer_value(json_object_get(p, "gain_code")) << " pad "
      << json_is_true(json_object_get(p, "pad")) << " phantom " << json_is_true(json_object_get(p, "phantom"));
    return s.str();
}

// Returns one `preamp_text` row per preamp, in the order of the "preamps" array, from `show RACK
// --json`.
std::vector<std::string> show(const std::string &rack)
{
    const Outcome r = ctl({"show", rack, "--json"});
    // `EXPECT` rather than `ASSERT`, because `ASSERT` cannot return a value from this helper. A
    // failed run still records a failure, and its output is still parsed.
    EXPECT_EQ(r.status, 0) << describe(r);
    std::vector<std::string> rows;
    JsonPtr j = parse(r.out);
    // Unparseable output gives an empty vector, so the callers' size checks fail instead of
    // indexing out of range.
    if (!j)
        return rows;
    size_t i;
    json_t *p;
    // A missing "preamps" member yields no iterations, since jansson reports size 0 for a
    // non-array.
    json_array_foreach(json_object_get(j.get(), "preamps"), i, p) rows.push_back(preamp_text(p));
    return rows;
}

// Owns one simulator process and its two pipes for the lifetime of a test. `start` launches it and
// blocks until its ready text appears, `signal` and `stop` act on the same pid, and the destructor
// stops it as well.
class Simulator {
public:
    ~Simulator() { stop(); }
    // Ready once the simulator has printed `ready`.
    bool start(std::vector<std::string> args, const std::string &ready = "local ConMon server")
    {
        // The simulator binary goes in front of the given arguments. An empty `args` starts the
        // simulator's default set of racks.
        args.insert(args.begin(), KOU_SIM);
        // The log is reset, so a restart after `stop` matches the ready text only against the new
        // process's output.
        m_log = Outcome{};
        m_pid = spawn(args, &m_out, &m_err);
        if (m_pid < 0)
            return false;
        // Reading stops at the first sight of `ready`, or after 20 s. Output written after that
        // stays unread in the pipes.
        drain(m_out, m_err, &m_log, Clock::now() + 20s,
              [&](const Outcome &r) { return r.out.find(ready) != std::string::npos; });
        // False both when the 20 s passed and when the simulator exited or closed its output
        // without printing the ready text.
        return m_log.out.find(ready) != std::string::npos;
    }
    // What it printed until it was ready.
    const std::string &output() const { return m_log.out; }
    void signal(int number) const
    {
        // No-op before `start` or after `stop`, when there is no process to signal.
        if (m_pid > 0)
            kill(m_pid, number);
    }
    void stop()
    {
        // Returns at once when no process runs. Calling `stop` from `TearDown` and again from the
        // destructor is therefore harmless.
        if (m_pid <= 0)
            return;
        // SIGTERM followed by a blocking `waitpid`, so the simulator is reaped before the pipes
        // close and the pid is forgotten. There is no timeout on this wait.
        kill(m_pid, SIGTERM);
        int status;
        waitpid(m_pid, &status, 0);
        close(m_out);
        close(m_err);
        // Marking the pid as gone makes later calls to `stop` and `signal` do nothing.
        m_pid = -1;
    }

private:
    // -1 means no process is running. `start` sets it from `spawn`, and `stop` sets it back.
    pid_t m_pid = -1;
    int m_out = -1, m_err = -1;
    // What the simulator printed up to its ready text, read by `output` and by
    // `CtlDdm::start_manager`.
    Outcome m_log;
};

// Base fixture: each test gets its own simulator, and `TearDown` stops it so the next test starts
// against a fresh one.
class CtlSim : public ::testing::Test {
protected:
    void TearDown() override { m_sim.stop(); }
    Simulator m_sim;
};

TEST_F(CtlSim, ListAndShow)
{
    // The default racks, which the list below expects to be exactly these four.
    ASSERT_TRUE(m_sim.start({}));
    // `--wait 20` gives the client time to discover every rack before it answers.
    const Outcome list = ctl({"list", "--json", "--wait", "20"});
    ASSERT_EQ(list.status, 0) << describe(list);
    JsonPtr j = parse(list.out);
    ASSERT_TRUE(json_is_array(j.get())) << list.out;
    std::vector<std::string> seen;
    size_t i;
    json_t *rack;
    // Each rack becomes "NAME MODEL PREAMPS supported|other" so the whole list compares as one
    // vector.
    json_array_foreach(j.get(), i, rack)
    {
        std::ostringstream s;
        s << json_string_value(json_object_get(rack, "name")) << " "
          << json_string_value(json_object_get(rack, "model")) << " "
          << json_integer_value(json_object_get(rack, "preamps")) << " "
          << (json_is_true(json_object_get(rack, "supported")) ? "supported" : "other");
        seen.push_back(s.str());
    }
    // The comparison is exact and ordered, so the client must list the racks in this order, which
    // here is by name.
    const std::vector<std::string> want = {"Drum Riser Cedar 8 supported", "Keys XMPLOth 0 other",
                                           "Stage Left Aster 16 supported", "Stage Right Birch 32 supported"};
    EXPECT_EQ(seen, want) << list.out;

    const Outcome text = ctl({"show", "Stage Left"});
    ASSERT_EQ(text.status, 0) << describe(text);
    // The text form of `show` names the model and the firmware in its header line.
    EXPECT_NE(text.out.find("Stage Left (Aster, firmware "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("Lead Vox"), std::string::npos) << text.out;
    const std::vector<std::string> rows = show("Stage Left");
    ASSERT_EQ(rows.size(), 16u);
    // `rfind(prefix, 0) == 0` is a starts-with test. It looks only at position 0, so preamp 1's
    // row must begin with its number and label.
    EXPECT_EQ(rows[0].rfind("1 Lead Vox ", 0), 0u) << rows[0];

    // A rack of an unsupported model is found but refused, with status 1 rather than the usage
    // status 2.
    const Outcome other = ctl({"show", "Keys"});
    EXPECT_EQ(other.status, 1) << describe(other);
    EXPECT_NE(other.err.find("not a rack this program controls"), std::string::npos) << other.err;
}

TEST_F(CtlSim, SetARangeAndPhantomPowerNeedsYes)
{
    ASSERT_TRUE(m_sim.start({}));
    // A snapshot taken first proves below that the refused commands changed nothing.
    const std::vector<std::string> before = show("Stage Left");
    ASSERT_EQ(before.size(), 16u);

    // A range, and a single preamp alone.
    for (const char *preamps : {"2-4", "3"}) {
        SCOPED_TRACE(preamps);
        // The gain in the same command is not applied either. The whole set is refused, not just
        // the phantom part.
        const Outcome refused = ctl({"set", "Stage Left", preamps, "--gain", "30", "--phantom", "on"});
        EXPECT_EQ(refused.status, 2) << describe(refused);
        EXPECT_NE(refused.err.find("needs --yes; nothing was changed"), std::string::npos) << refused.err;
        EXPECT_EQ(show("Stage Left"), before) << "nothing was applied without --yes";
    }

    // With `--yes` the same command applies to preamps 2 to 4, which are rows 1 to 3.
    const Outcome done = ctl({"set", "Stage Left", "2-4", "--gain", "30", "--phantom", "on", "--yes"});
    ASSERT_EQ(done.status, 0) << describe(done);
    EXPECT_NE(done.out.find("settings of preamps 2-4 applied"), std::string::npos) << done.out;
    const std::vector<std::string> after = show("Stage Left");
    ASSERT_EQ(after.size(), 16u);
    // Preamps outside the range must keep their rows exactly, which shows the range was not
    // widened.
    for (size_t i = 0; i < 16; ++i) {
        // Rows 1 to 3 must hold the gain code reported after the 30 dB setting, with phantom on
        // and pad untouched.
        if (i >= 1 && i <= 3)
            EXPECT_NE(after[i].find(" 40448 pad 0 phantom 1"), std::string::npos) << after[i];
        else
            EXPECT_EQ(after[i], before[i]);
    }

    // Pad on two type 84 preamps, a list with a gap, JSON out.
    const Outcome pads = ctl({"set", "Stage Left", "9,11", "--pad", "on", "--json"});
    // Switching the pad on needs no `--yes` here, unlike the phantom power above.
    ASSERT_EQ(pads.status, 0) << describe(pads);
    JsonPtr j = parse(pads.out);
    ASSERT_TRUE(j) << pads.out;
    // One entry per preamp in the list "9,11", so 2 applied and none refused.
    EXPECT_EQ(json_array_size(json_object_get(j.get(), "settings_applied")), 2u);
    EXPECT_EQ(json_array_size(json_object_get(j.get(), "settings_not_applied")), 0u);
}

// A script tells a rack that did not take a setting (1) from a rack that
// went away (3) by the status alone.
TEST_F(CtlSim, SettingsNotTakenAndRackGoneHaveTheirOwnStatus)
{
    // Two racks with simulated faults: one ignores settings and one leaves the network while a
    // setting is pending.
    ASSERT_TRUE(m_sim.start({"--rack", "Deaf-Rack:Aster:8", "--rack", "Leaving-Rack:Aster:8", "--settings",
                             "Deaf-Rack:ignore", "--settings", "Leaving-Rack:leave"}));
    // One case per fault: the rack, the exit status expected, and part of the error line.
    struct Row {
        const char *rack;
        int status;
        const char *error_part;
    } rows[] = {
        {"Deaf-Rack", 1, "\"Deaf-Rack\": not changed within 5 s: settings of preamps 2"},
        {"Leaving-Rack", 3, "\"Leaving-Rack\" went away; not changed within 5 s: settings of preamps 2"},
    };
    for (const Row &row : rows) {
        // `--wait 5` is the time limit the error line quotes as "within 5 s".
        const Outcome r = ctl({"set", row.rack, "2", "--gain", "20", "--wait", "5"});
        EXPECT_EQ(r.status, row.status) << describe(r);
        // The error names the preamps that did not take their setting ("preamps 2").
        EXPECT_NE(r.err.find(row.error_part), std::string::npos) << describe(r);
    }
    // What the rack holds is named, not what was asked for.
    const Outcome deaf = ctl({"set", "Deaf-Rack", "2", "--gain", "20", "--wait", "3"});
    EXPECT_NE(deaf.err.find("has gain +5.0 dB"), std::string::npos) << describe(deaf);
    EXPECT_EQ(deaf.err.find("gain +20.0 dB"), std::string::npos) << describe(deaf);
}

// Each malformed command must end with its status, a single error line, and nothing on standard
// output.
TEST_F(CtlSim, BadInputGivesOneLineAndItsStatus)
{
    ASSERT_TRUE(m_sim.start({}));
    // One case per bad input: the arguments, the exit status expected, and part of the first error
    // line.
    struct Row {
        std::vector<std::string> args;
        int status;
        const char *error_part;
    } rows[] = {
        {{"show", "No Such Rack", "--wait", "3"}, 3, "rack \"No Such Rack\" not found within 3 s"},
        {{"show", "stage left", "--wait", "3"}, 3, "did you mean \"Stage Left\""},
        {{"set", "Stage Left", "17", "--gain", "10"}, 2, "preamp 17 does not exist"},
        {{"set", "Stage Left", "0-3", "--gain", "10"}, 2, "preamp 0 does not exist"},
        {{"set", "Stage Left", "1", "--gain", "0"}, 2, "out of range for preamp 1 (type 80: +5.0 to +60.0 dB)"},
        {{"set", "Stage Left", "9", "--gain", "61"}, 2, "out of range for preamp 9"},
        {{"set", "Stage Left", "9", "--gain", "loud"}, 2, "--gain takes a number of dB"},
        {{"set", "Stage Left", "1-x", "--gain", "10"}, 2, "not a preamp list"},
        {{"set", "Stage Left", "1"}, 2, "set needs --gain, --pad or --phantom"},
        {{"set", "Stage Left", "1", "--pad", "maybe"}, 2, "--pad takes on or off"},
        {{"label", "Stage Left", "1", "Kick.In"}, 2, "is not a channel name"},
        {{"label", "Stage Left", "99", "Kick"}, 2, "preamp 99 does not exist"},
        {{"rename", "Stage Left", "Bad Name"}, 2, "is not a rack name"},
        {{"rename", "Stage Left"}, 2, "rename takes RACK NEWNAME"},
        {{"frobnicate"}, 2, "unknown command \"frobnicate\""},
        {{}, 2, "no command given"},
        {{"list", "--gain", "3"}, 2, "unknown option --gain for list"},
        {{"list", "--wait"}, 2, "--wait needs a value"},
        {{"list", "--wait", "-1"}, 2, "--wait takes a number of seconds"},
        {{"list", "--password", "secret"}, 2, "passwords are not taken on the command line"},
        {{"list", "--ddm", "auto", "--user", "admin"}, 2, "needs --password-file FILE when standard input is not a terminal"},
        {{"ddm", "domains"}, 2, "--ddm needs --user NAME"},
        {{"load", "Stage Left", "/nonexistent/preset.json"}, 2, "cannot read /nonexistent/preset.json"},
        {{"update", "Stage Left", "--folder", "/nonexistent"}, 2, "is not a folder"},
        {{"update", "Drum Riser"}, 1, "no firmware for Cedar racks"},
    };
    // Only the first line of standard error is searched, so the message must come first, ahead of
    // any hint that follows.
    for (const Row &row : rows) {
        const Outcome r = ctl(row.args);
        // Without a newline, `find` returns npos and `substr` keeps the whole text.
        std::string line = r.err.substr(0, r.err.find('\n'));
        EXPECT_EQ(r.status, row.status) << row.error_part << "\n" << describe(r);
        EXPECT_NE(line.find(row.error_part), std::string::npos) << describe(r);
        // Errors must not leak onto standard output, where scripts read the results.
        EXPECT_TRUE(r.out.empty()) << describe(r);
    }
    // Every command has its help.
    for (const char *command : {"list", "show", "set", "rename", "label", "update", "nics", "watch", "save", "load",
                                "ddm"}) {
        const Outcome help = ctl({command, "--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.out.rfind(std::string("usage: ostrand-ctl ") + command, 0), 0u) << help.out;
    }
}

TEST_F(CtlSim, RenameAndLabelRoundTrips)
{
    // Side-Rack exists so that a rename onto its name can be refused further down.
    ASSERT_TRUE(m_sim.start({"--rack", "Front-Rack:Aster:16", "--rack", "Side-Rack:Birch:8"}));
    const std::vector<std::string> before = show("Front-Rack");
    ASSERT_EQ(before.size(), 16u);
    // The test relies on the simulator's starting label "Lead Vox" for preamp 1 and on "Mic 3" as
    // the name shown for preamp 3.
    ASSERT_EQ(before[0].rfind("1 Lead Vox ", 0), 0u) << before[0];

    // Relabel and then restore. Getting back exactly `before` shows that `label` touches no other
    // field and no other preamp.
    const Outcome label = ctl({"label", "Front-Rack", "1", "Vox Two"});
    ASSERT_EQ(label.status, 0) << describe(label);
    EXPECT_EQ(show("Front-Rack")[0].rfind("1 Vox Two ", 0), 0u);
    const Outcome back = ctl({"label", "Front-Rack", "1", "Lead Vox"});
    ASSERT_EQ(back.status, 0) << describe(back);
    EXPECT_EQ(show("Front-Rack"), before);

    // A channel with no label of its own (shown by its channel name) gets one.
    ASSERT_EQ(before[2].rfind("3 Mic 3 ", 0), 0u) << before[2];
    // Labels a preamp that had no label of its own.
    const Outcome first = ctl({"label", "Front-Rack", "3", "Overhead"});
    ASSERT_EQ(first.status, 0) << describe(first);
    const std::vector<std::string> labelled = show("Front-Rack");
    ASSERT_EQ(labelled.size(), before.size());
    EXPECT_EQ(labelled[2].rfind("3 Overhead ", 0), 0u);

    // The lower-case "side-rack" is refused with the existing name "Side-Rack" quoted, so the name
    // clash is found regardless of case.
    const Outcome taken = ctl({"rename", "Front-Rack", "side-rack"});
    EXPECT_EQ(taken.status, 1) << describe(taken);
    EXPECT_NE(taken.err.find("\"Side-Rack\" is already on the network"), std::string::npos) << taken.err;

    // A renamed rack comes back under its new name, so `--wait 20` gives it time to be
    // rediscovered.
    const Outcome rename = ctl({"rename", "Front-Rack", "FOH-Rack", "--wait", "20"});
    ASSERT_EQ(rename.status, 0) << describe(rename);
    EXPECT_EQ(show("FOH-Rack"), labelled);
    // The old name is looked up with a 3 s wait and must end with status 3, "not found".
    const Outcome gone = ctl({"show", "Front-Rack", "--wait", "3"});
    EXPECT_EQ(gone.status, 3) << describe(gone);
    // Renaming back must keep every preamp row, labels included.
    const Outcome again = ctl({"rename", "FOH-Rack", "Front-Rack", "--wait", "20"});
    ASSERT_EQ(again.status, 0) << describe(again);
    EXPECT_EQ(show("Front-Rack"), labelled);
}

TEST_F(CtlSim, UpdateToSuccessAndToEachFailure)
{
    // Good updates normally. The other three get simulated firmware faults: acknowledgements stop,
    // a wrong offset, and the rack vanishing.
    ASSERT_TRUE(m_sim.start({"--rack", "Good:Aster:8", "--rack", "Mute:Aster:8", "--rack", "Wrong:Birch:8",
                             "--rack", "Gone:Aster:8", "--firmware", "Mute:stop-acks=3", "--firmware",
                             "Wrong:wrong-offset=2", "--firmware", "Gone:vanish=4"}));
    // Without `--folder` the client uses its built-in firmware. Its progress lines and the new
    // version "1.5" must be printed.
    const Outcome good = ctl({"update", "Good"});
    ASSERT_EQ(good.status, 0) << describe(good);
    EXPECT_NE(good.out.find("Good: update 0%"), std::string::npos) << good.out;
    EXPECT_NE(good.out.find("Good: update 100%"), std::string::npos) << good.out;
    EXPECT_NE(good.out.find("Good: firmware updated to 1.5"), std::string::npos) << good.out;

    struct Row {
        const char *rack;
        const char *error_part;
    } rows[] = {
        {"Mute", "Timed-out waiting for response from Mute"},
        {"Wrong", "Timed-out waiting for response from Wrong"},
        {"Gone", "update of \"Gone\" failed"},
    };
    // Every failure exits with status 1 and names its cause on standard error.
    for (const Row &row : rows) {
        const Outcome r = ctl({"update", row.rack, "--json"});
        EXPECT_EQ(r.status, 1) << describe(r);
        EXPECT_NE(r.err.find(row.error_part), std::string::npos) << describe(r);
        // The exact JSON spelling, with no spaces, of a 0% progress event. It shows that each
        // failing update had started before it failed.
        EXPECT_NE(r.out.find("{\"event\":\"update-progress\",\"rack\":\"" + std::string(row.rack) +
                             "\",\"percent\":0}"),
                  std::string::npos)
            << r.out;
    }
}

// The watch starts first, so the rack's arrival is seen live rather than being there from the
// outset.
TEST_F(CtlSim, WatchSeesARackAppearAndAKnobTurnedOnTheRack)
{
    int out_fd, err_fd;
    // `--for 25` bounds the watch in case the signal below never arrives.
    const pid_t pid = spawn({KOU_CTL, "watch", "--for", "25"}, &out_fd, &err_fd);
    ASSERT_GT(pid, 0);
    // The rack appears after the watch started.
    std::this_thread::sleep_for(500ms);
    // `--turn-every 1` makes the simulator change a preamp setting on the rack itself, which the
    // watch must report.
    ASSERT_TRUE(m_sim.start({"--rack", "Lone-Rack:Aster:8", "--turn-every", "1"}));
    Outcome r;
    // Reading stops at the first preamp event. The 40 s cap covers the 0.5 s pause plus the rack's
    // discovery.
    drain(out_fd, err_fd, &r, Clock::now() + 40s, [](const Outcome &r) {
        return r.out.find("\"event\":\"preamp\"") != std::string::npos;
    });
    // SIGINT ends the watch, and exit status 0 is expected: interrupting a watch is its normal
    // end.
    kill(pid, SIGINT);
    // Collects what the client writes while it shuts down, until both pipes close.
    drain(out_fd, err_fd, &r, Clock::now() + 10s);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out_fd);
    close(err_fd);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << r.err;
    bool added = false, turned = false;
    // Every line is checked, not only the lines of interest.
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        JsonPtr j = parse(line);
        // `ASSERT` ends the test at the first line that is not a single JSON value.
        ASSERT_TRUE(j) << "not one JSON object a line: " << line;
        const char *event = json_string_value(json_object_get(j.get(), "event"));
        const char *rack = json_string_value(json_object_get(j.get(), "rack"));
        // Events that lack "event" or "rack", and events of any other rack, are skipped.
        if (!event || !rack || std::string(rack) != "Lone-Rack")
            continue;
        // A later "rack-added" overwrites an earlier one, so the last such event for Lone-Rack
        // decides.
        if (std::string(event) == "rack-added")
            added = json_is_true(json_object_get(j.get(), "supported")) &&
                    std::string(json_string_value(json_object_get(j.get(), "model"))) == "Aster";
        // `preamp >= 1` excludes a missing field, which jansson reads as 0. The last preamp event
        // decides, by its gain code compared with 0x8000.
        if (std::string(event) == "preamp" && json_integer_value(json_object_get(j.get(), "preamp")) >= 1)
            turned = json_integer_value(json_object_get(j.get(), "gain_code")) >= 0x8000;
    }
    EXPECT_TRUE(added) << r.out;
    EXPECT_TRUE(turned) << r.out;
}

// Builds a path under gtest's temporary directory with this process's pid in the name, so parallel
// runs of the binary do not clash. The same name within one run gives the same path.
std::string temp_path(const char *name)
{
    return std::string(::testing::TempDir()) + "ctl-" + std::to_string(getpid()) + "-" + name;
}

void write_file(const std::string &path, const std::string &text)
{
    // A failed open or write is silent. The next client run then reports the file as unreadable.
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const std::string &path)
{
    // A missing file gives an empty string instead of an error.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The version printed after an update is the one the rack gives after it,
// not an answer to an earlier question that arrived during the update. The
// rack answers late, so its old version arrives while the update runs.
TEST_F(CtlSim, UpdateReportsTheVersionTheRackGivesAfterIt)
{
    // The release folder is built fresh for this test with the sample firmware tool.
    const std::string release = temp_path("release-1.6");
    // The tool's output is sent to /dev/null, which keeps it out of the test log.
    const std::string make = std::string(KOU_SAMPLE_FIRMWARE) + " " + release +
                             " --version 1.6.2 --model Aster:5000:3000 > /dev/null";
    // `system` returns 0 only when the shell ran the tool and it exited with 0.
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    // `delay=300` makes the rack answer late, so an answer about its old version arrives while the
    // update runs.
    ASSERT_TRUE(m_sim.start({"--rack", "Late:Aster:8", "--firmware", "Late:delay=300"}));
    const Outcome first = ctl({"update", "Late", "--folder", release});
    ASSERT_EQ(first.status, 0) << describe(first);
    // The trailing newline makes this an exact match on "1.6.2", not a prefix match.
    EXPECT_NE(first.out.find("Late: firmware updated to 1.6.2\n"), std::string::npos) << first.out;
    // The same release again: the version does not change, and is still told.
    const Outcome again = ctl({"update", "Late", "--folder", release, "--json"});
    // A second update with the same release must still report the version afterwards.
    ASSERT_EQ(again.status, 0) << describe(again);
    // The key order "event", "rack", "success", "firmware" is part of the match.
    EXPECT_NE(again.out.find("\"event\":\"update-ended\",\"rack\":\"Late\",\"success\":true,\"firmware\":\"1.6.2\""),
              std::string::npos)
        << again.out;
    (void)std::system(("rm -rf " + release).c_str());
}

// Saves a rack's state, changes every preamp, then checks a dry run, a refusal without `--yes`, a
// real load, a model mismatch and malformed presets.
TEST_F(CtlSim, SaveThenLoadRestoresEveryPreamp)
{
    // Other-Rack is a different model, for the refusal at the end.
    ASSERT_TRUE(m_sim.start({"--rack", "Show-Rack:Aster:16", "--rack", "Other-Rack:Birch:16"}));
    // A setting that differs from the simulator's start on some preamps.
    ASSERT_EQ(ctl({"set", "Show-Rack", "1,3", "--gain", "22.5", "--phantom", "on", "--yes"}).status, 0);
    // -12 dB on preamp 10 together with its pad, so the saved state includes a pad, a negative
    // gain and phantom power.
    ASSERT_EQ(ctl({"set", "Show-Rack", "10", "--pad", "on", "--gain", "-12"}).status, 0);
    // This is the state the load must bring back.
    const std::vector<std::string> saved_state = show("Show-Rack");
    ASSERT_EQ(saved_state.size(), 16u);
    const std::string preset = temp_path("show.json");
    const Outcome save = ctl({"save", "Show-Rack", preset});
    ASSERT_EQ(save.status, 0) << describe(save);

    // Every preamp changed in between.
    ASSERT_EQ(ctl({"set", "Show-Rack", "all", "--gain", "40", "--phantom", "off"}).status, 0);
    // Switches the pads of 9 to 16 off, so preamp 10's saved pad differs too.
    ASSERT_EQ(ctl({"set", "Show-Rack", "9-16", "--pad", "off"}).status, 0);
    ASSERT_EQ(ctl({"label", "Show-Rack", "1", "Spare"}).status, 0);
    const std::vector<std::string> changed = show("Show-Rack");
    // Each of the 16 rows must differ from the saved state, so a restore of any preamp is visible.
    for (size_t i = 0; i < 16; ++i)
        EXPECT_NE(changed[i], saved_state[i]) << i;

    // A dry run prints each change as "old -> new" for gain, phantom power and name.
    const Outcome dry = ctl({"load", "Show-Rack", preset, "--dry-run"});
    ASSERT_EQ(dry.status, 0) << describe(dry);
    EXPECT_NE(dry.out.find("would change preamp 1: gain +40.0 -> +22.5 dB, +48 V off -> on, name \"Spare\" -> "
                           "\"Lead Vox\""),
              std::string::npos)
        << dry.out;
    // The dry run must leave every preamp as it was.
    EXPECT_EQ(show("Show-Rack"), changed) << "a dry run changes nothing";

    // This load would switch phantom power on, and without `--yes` it is refused with status 2 and
    // no change.
    const Outcome no_yes = ctl({"load", "Show-Rack", preset});
    EXPECT_EQ(no_yes.status, 2) << describe(no_yes);
    EXPECT_NE(no_yes.err.find("needs --yes; nothing was changed"), std::string::npos) << no_yes.err;
    EXPECT_EQ(show("Show-Rack"), changed);

    // With `--yes`, the load must give back every row that was saved.
    const Outcome load = ctl({"load", "Show-Rack", preset, "--yes"});
    ASSERT_EQ(load.status, 0) << describe(load);
    EXPECT_EQ(show("Show-Rack"), saved_state);

    // Another model's preset is refused, and nothing is touched.
    const std::vector<std::string> other = show("Other-Rack");
    // The preset records its rack model, and loading it onto a different model is refused with
    // status 1.
    const Outcome refused = ctl({"load", "Other-Rack", preset, "--yes"});
    EXPECT_EQ(refused.status, 1) << describe(refused);
    EXPECT_NE(refused.err.find("the preset is for an Aster rack and \"Other-Rack\" is a Birch"), std::string::npos)
        << refused.err;
    // The refusal happens before anything is sent: Other-Rack is unchanged.
    EXPECT_EQ(show("Other-Rack"), other);

    // Malformed presets: one line, exit 2, nothing applied.
    const std::string text = read_file(preset);
    // One case per malformed preset: its text and part of the error line.
    struct Row {
        std::string text;
        const char *error_part;
    } rows[] = {
        {text.substr(0, text.size() - 40), "not a preset"},
        {"{\"format\": \"korvel-ostrand-preset\", \"version\": 7}", "preset version 7 is newer"},
        {text.substr(0, 1) + "\"extra\": 1, " + text.substr(1), "unknown field \"extra\""},
    };
    // Preamp 2 is changed first, so a load that slipped through would show up as a difference from
    // `current`.
    ASSERT_EQ(ctl({"set", "Show-Rack", "2", "--gain", "33"}).status, 0);
    const std::vector<std::string> current = show("Show-Rack");
    for (const Row &row : rows) {
        // All rows reuse one path, and each row overwrites the file.
        const std::string bad = temp_path("bad.json");
        write_file(bad, row.text);
        const Outcome r = ctl({"load", "Show-Rack", bad, "--yes"});
        EXPECT_EQ(r.status, 2) << describe(r);
        EXPECT_NE(r.err.find(row.error_part), std::string::npos) << describe(r);
        // The first newline must be the last byte, so the error is a single line.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    }
    // None of the malformed presets changed the rack.
    EXPECT_EQ(show("Show-Rack"), current);
    unlink(preset.c_str());
}

// A rack holding gains at its range's ends, and one below its range (turned
// there on the rack), saves a preset that loads back onto it.
TEST_F(CtlSim, SaveThenLoadKeepsGainsAtAndOutsideTheRange)
{
    // Preamp 1 is type 80 (+5 to +60 dB) at 0 dB; 9 and 16 are type 84 at -20 and +60 dB.
    ASSERT_TRUE(m_sim.start({"--rack", "Edge-Rack:Aster:16", "--gain", "Edge-Rack:1:0x8000", "--gain",
                             "Edge-Rack:9:0x6C00", "--gain", "Edge-Rack:16:0xBC00"}));
    const std::vector<std::string> saved_state = show("Edge-Rack");
    ASSERT_EQ(saved_state.size(), 16u);
    // Preamp 1 reads back with code 32768, which is 0x8000, even though that gain lies below its
    // range.
    EXPECT_EQ(saved_state[0], "1 Lead Vox 32768 pad 0 phantom 0");
    const std::string preset = temp_path("edge.json");
    const Outcome save = ctl({"save", "Edge-Rack", preset});
    ASSERT_EQ(save.status, 0) << describe(save);

    // Preamp 2 is changed so that the load has something to restore.
    ASSERT_EQ(ctl({"set", "Edge-Rack", "2", "--gain", "30"}).status, 0);
    ASSERT_NE(show("Edge-Rack"), saved_state);
    const Outcome load = ctl({"load", "Edge-Rack", preset, "--yes"});
    ASSERT_EQ(load.status, 0) << describe(load);
    // The load must restore the out-of-range and range-end gains exactly, rather than refusing or
    // clamping them.
    EXPECT_EQ(show("Edge-Rack"), saved_state);
    unlink(preset.c_str());
}

// Racks hold names as Latin-1 bytes; on the command line and in JSON they
// are UTF-8. A rack named with the byte 0xFC is "B\u00fchne" here, and a label
// typed as UTF-8 reaches the rack as one byte per character.
TEST_F(CtlSim, Latin1NamesRoundTripAsUtf8)
{
    // UTF-8 forms: "B\xC3\xBChne" is the rack name, and `euro` begins with a three-byte character
    // that is outside Latin-1.
    const std::string rack = "B\xC3\xBChne", muller = "M\xC3\xBCller", euro = "\xE2\x82\xACuro";
    // The simulator gets the rack name as raw Latin-1, one byte 0xFC, as the rack holds it.
    ASSERT_TRUE(m_sim.start({"--rack", "B\xFChne:Aster:8"}));
    const Outcome shown = ctl({"show", rack, "--json", "--wait", "20"});
    ASSERT_EQ(shown.status, 0) << describe(shown);
    JsonPtr j = parse(shown.out);
    ASSERT_TRUE(j) << shown.out;
    const char *rack_field = json_string_value(json_object_get(j.get(), "rack"));
    // A missing field is shown as "(missing)", so the comparison never builds a string from a null
    // pointer.
    EXPECT_EQ(rack_field ? std::string(rack_field) : "(missing)", rack) << shown.out;

    const Outcome label = ctl({"label", rack, "1", muller});
    ASSERT_EQ(label.status, 0) << describe(label);
    std::vector<std::string> rows = show(rack);
    ASSERT_EQ(rows.size(), 8u);
    // The UTF-8 label must read back unchanged after its trip through the rack's Latin-1.
    EXPECT_EQ(rows[0].rfind("1 " + muller + " ", 0), 0u) << rows[0];

    // 32 characters: 48 bytes as UTF-8, and the rack takes no more than 32.
    std::string long_name;
    // 16 times "Mü" is 32 characters, but 48 bytes in UTF-8 (16 × 3).
    for (int i = 0; i < 16; ++i)
        long_name += "M\xC3\xBC";
    const Outcome longest = ctl({"label", rack, "5", long_name});
    ASSERT_EQ(longest.status, 0) << describe(longest);
    rows = show(rack);
    ASSERT_EQ(rows.size(), 8u);
    // A label of 32 characters is accepted, so the length limit counts Latin-1 bytes, not UTF-8
    // bytes.
    EXPECT_EQ(rows[4].rfind("5 " + long_name + " ", 0), 0u) << rows[4];

    const std::string preset = temp_path("latin1.json");
    const Outcome save = ctl({"save", rack, preset});
    ASSERT_EQ(save.status, 0) << describe(save);
    // The preset file holds the names as UTF-8. The searches assume the writer puts `": "` between
    // key and value.
    const std::string text = read_file(preset);
    EXPECT_NE(text.find("\"rack\": \"" + rack + "\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"name\": \"" + muller + "\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"name\": \"" + long_name + "\""), std::string::npos) << text;
    // Preamp 1 is relabelled, so the load has to restore a name converted from the preset's UTF-8.
    ASSERT_EQ(ctl({"label", rack, "1", "Spare"}).status, 0);
    const Outcome load = ctl({"load", rack, preset, "--yes"});
    ASSERT_EQ(load.status, 0) << describe(load);
    // After the load every row, the 32-character label included, matches the rows before the save.
    EXPECT_EQ(show(rack), rows);

    // Names no rack can hold: one line, exit 2, nothing sent.
    const std::string bad_preset = temp_path("latin1-bad.json");
    // A copy of the good preset in which preamp 1's name is changed to one the rack cannot hold.
    std::string bad_text = text;
    // The first "Müller" in the text is preamp 1's name. The long label is made of "Mü" without
    // "ller", and the rack name has no "M", so neither can match first.
    bad_text.replace(bad_text.find(muller), muller.size(), euro);
    write_file(bad_preset, bad_text);
    // One case per name that cannot be held: the arguments and part of the first error line.
    struct Row {
        std::vector<std::string> args;
        std::string error_part;
    } refused[] = {
        {{"label", rack, "1", euro}, "LABEL \"" + euro + "\" has a character outside Latin-1"},
        {{"label", rack, "1", "M\xFCller"}, "LABEL is not valid UTF-8"},
        {{"label", rack, "1", long_name + "r"}, "is not a channel name"},
        {{"show", "B" + euro, "--wait", "3"}, "RACK \"B" + euro + "\" has a character outside Latin-1"},
        {{"load", rack, bad_preset, "--yes"}, "preamp 1: name \"" + euro + "\" has a character outside Latin-1"},
    };
    // Each case must end with status 2, the message on the first error line, and empty standard
    // output.
    for (const Row &row : refused) {
        const Outcome r = ctl(row.args);
        EXPECT_EQ(r.status, 2) << describe(r);
        EXPECT_NE(r.err.substr(0, r.err.find('\n')).find(row.error_part), std::string::npos) << describe(r);
        EXPECT_TRUE(r.out.empty()) << describe(r);
    }
    // None of the refused commands reached the rack.
    EXPECT_EQ(show(rack), rows);
    unlink(preset.c_str());
    unlink(bad_preset.c_str());
}


// A rack that is listed but never becomes ready: its routing port is mute,
// so its channels stay unknown.
const std::vector<std::string> kNeverReady = {"--rack", "Mute-Rack:Aster:8", "--arcp", "Mute-Rack:silent"};

// Every command that waits for a rack ends at its deadline with status 3,
// also when the rack is listed but not ready.
TEST_F(CtlSim, WaitsForARackThatNeverBecomesReadyEndAtTheDeadline)
{
    // The rack is listed, but its routing port stays silent, so it never becomes ready.
    ASSERT_TRUE(m_sim.start(kNeverReady));
    const std::vector<std::vector<std::string>> commands = {
        {"show", "Mute-Rack"},
        {"set", "Mute-Rack", "1", "--gain", "10"},
        {"label", "Mute-Rack", "1", "Kick"},
        {"rename", "Mute-Rack", "Other-Rack"},
        {"update", "Mute-Rack"},
        {"save", "Mute-Rack", temp_path("never-ready-out.json")},
    };
    // `args` is a copy for each command, so appending `--wait` leaves the table unchanged.
    for (std::vector<std::string> args : commands) {
        // With `--wait 1` each command must give up on its own. The outer 20 s limit only catches
        // a command that hangs.
        args.insert(args.end(), {"--wait", "1"});
        const Outcome r = ctl(args, 20s);
        EXPECT_EQ(r.status, 3) << args[0] << "\n" << describe(r);
        // The message tells "did not become ready" apart from "not found", although both end with
        // status 3.
        EXPECT_NE(r.err.find("rack \"Mute-Rack\" did not become ready within 1 s"), std::string::npos)
            << args[0] << "\n" << describe(r);
    }
}

// Runs args, sends sig once it has waited `after`; the outcome once it ended
// (status -1 when it did not end within limit and was killed).
Outcome signalled(std::vector<std::string> args, int sig, std::chrono::milliseconds after,
                  std::chrono::seconds limit = 15s)
{
    // The program path goes in front of a copy of the caller's arguments, as in `ctl`.
    args.insert(args.begin(), KOU_CTL);
    Outcome r;
    int out_fd, err_fd;
    // On a failed spawn the outcome keeps status -1.
    const pid_t pid = spawn(args, &out_fd, &err_fd);
    if (pid < 0)
        return r;
    // Waits `after` while collecting output. If the client closes both pipes sooner, `drain`
    // returns early and the signal is sent at once.
    drain(out_fd, err_fd, &r, Clock::now() + after);
    // If the client has already exited and not yet been reaped, the signal reaches nothing.
    kill(pid, sig);
    // One deadline is shared by the reading and the waiting, so the whole time after the signal
    // stays within `limit`.
    const Clock::time_point deadline = Clock::now() + limit;
    drain(out_fd, err_fd, &r, deadline);
    close(out_fd);
    close(err_fd);
    // The remaining time is clamped at zero when reading used up the whole limit.
    const test_support::Ended ended =
        test_support::wait_or_kill(pid, std::max(deadline - Clock::now(), Clock::duration::zero()));
    if (!ended.in_time)
        r.err += "[still running " + std::to_string(limit.count()) + " s after the signal]";
    // `status` comes from `wait_or_kill`, which gives -1 here when the client had to be killed.
    r.status = ended.status;
    return r;
}

// Ctrl-C or a SIGTERM ends a waiting command at once, with a failure status
// and a line that says so; nothing is sent to the rack afterwards.
TEST_F(CtlSim, SigintAndSigtermEndAWaitingCommand)
{
    // The client can find this rack but never gets it ready, so waiting commands block until a
    // signal arrives.
    ASSERT_TRUE(m_sim.start(kNeverReady));
    // One case per command and signal: a label, the arguments, the signal, the delay before
    // sending it, and part of the error line.
    struct Row {
        const char *what;
        std::vector<std::string> args;
        int sig;
        int after_ms;
        const char *error_part;  // null: any non-zero status will do
    } rows[] = {
        {"show, not ready, SIGTERM", {"show", "Mute-Rack", "--wait", "600"}, SIGTERM, 1500, "interrupted"},
        {"set, not ready, SIGINT", {"set", "Mute-Rack", "1", "--gain", "10", "--wait", "600"}, SIGINT, 1500,
         "interrupted"},
        {"update, not ready, SIGINT", {"update", "Mute-Rack", "--wait", "600"}, SIGINT, 1500, "interrupted"},
        {"show, not listed, SIGTERM", {"show", "Nowhere", "--wait", "600"}, SIGTERM, 1500, "interrupted"},
        {"list, SIGINT", {"list", "--wait", "600"}, SIGINT, 300, nullptr},
        // Past its deadline a command must not be stuck where no signal
        // reaches it.
        {"show past its deadline, SIGTERM", {"show", "Mute-Rack", "--wait", "0.5"}, SIGTERM, 4000, nullptr},
        {"show past its deadline, SIGINT", {"show", "Mute-Rack", "--wait", "0.5"}, SIGINT, 4000, nullptr},
    };
    // Each case runs its own client, so a hang in one case does not hold up the others beyond
    // `signalled`'s limit.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const Outcome r = signalled(row.args, row.sig, std::chrono::milliseconds(row.after_ms));
        // Above 0 excludes both success and the -1 of a client killed for not ending.
        EXPECT_GT(r.status, 0) << describe(r);
        // Cases without `error_part` check only the status.
        if (row.error_part) {
            EXPECT_NE(r.err.find(row.error_part), std::string::npos) << describe(r);
        }
    }
}

// Declared here because the test below uses it before its definition further down.
std::vector<std::string> rack_names(const std::string &list_json);

// Names come from the network: a rack may be named with terminal control
// sequences. Text output shows them escaped; JSON keeps the name as it is.
TEST_F(CtlSim, ControlCharactersInNamesAreShownEscaped)
{
    // Retitles and clears the terminal; the second holds CSI (0x9b) as a
    // Latin-1 byte.
    const std::string retitle = "\x1b]0;owned\x07\x1b[2J", csi = "C1\x9b" "2J";
    // The names reach the simulator as raw bytes. Neither contains the ':' that separates a rack's
    // name from its model.
    ASSERT_TRUE(m_sim.start({"--rack", retitle + ":Aster:8", "--rack", csi + ":Birch:8"}));
    // Text and JSON listings of the same racks, compared against each other below.
    const Outcome list = ctl({"list", "--wait", "20"});
    ASSERT_EQ(list.status, 0) << describe(list);
    const Outcome json = ctl({"list", "--json", "--wait", "20"});
    ASSERT_EQ(json.status, 0) << describe(json);
    // The escape-laden name is passed as typed, so looking it up must work on the raw bytes.
    const Outcome show = ctl({"show", retitle, "--wait", "20"});
    ASSERT_EQ(show.status, 0) << describe(show);
    // The hint names the rack as the network has it.
    const Outcome missing = ctl({"show", "c1\xC2\x9B" "2j", "--wait", "3"});
    // Lower case, with the C1 byte as its UTF-8 form, is not found (status 3), but it is close
    // enough to produce a hint.
    EXPECT_EQ(missing.status, 3) << describe(missing);
    EXPECT_NE(missing.err.find("did you mean \"C1\\x9b2J\""), std::string::npos) << describe(missing);
    // Failures name the byte, not the text: that would drive the terminal.
    for (const Outcome *r : {&list, &show, &missing})
        for (const std::string &text : {r->out, r->err}) {
            // Bytes below 0x20 other than newline would reach the terminal. The lambda takes
            // `unsigned char`, so bytes from 0x80 up are not negative and do not count.
            const auto control = std::find_if(text.begin(), text.end(), [](unsigned char c) {
                return c < 0x20 && c != '\n';
            });
            // gtest evaluates the streamed message only on failure, so `*control` is never read
            // when `control` equals `end()`.
            EXPECT_EQ(control, text.end()) << "control byte " << int(*control) << " at " << control - text.begin();
        }
    // Text output spells each control byte as a `\x` escape and keeps printable characters as they
    // are.
    EXPECT_NE(list.out.find("\\x1b]0;owned\\x07\\x1b[2J"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("C1\\x9b2J"), std::string::npos) << list.out;
    // The C1 byte appears only escaped, never in its two-byte UTF-8 form.
    EXPECT_EQ(list.out.find("\xC2\x9B"), std::string::npos) << list.out;
    // `show` starts with the escaped name, followed by the model in parentheses.
    EXPECT_EQ(show.out.rfind("\\x1b]0;owned\\x07\\x1b[2J (Aster", 0), 0u) << show.out;
    // JSON keeps the names themselves: the C1 byte becomes its UTF-8 form, not an escape. The
    // racks are expected in this order.
    EXPECT_EQ(rack_names(json.out), (std::vector<std::string>{retitle, "C1\xC2\x9B" "2J"}))
        << json.out;
}

// ---- through the simulated Domain Manager ----

// A password full of form characters, and the file it is given in.
const char *const kDdmPassword = "Fx&7=+%q #!";

// Runs the clients through the simulator's domain manager. `start_manager` records its address, CA
// and a password file, and `run` adds the log-in options to each command and checks that no secret
// shows in the output.
class CtlDdm : public CtlSim {
protected:
    // The simulator without mDNS: its racks are reached only through the
    // Domain Manager, which listens on a port other than the default.
    void start_manager(const std::vector<std::string> &extra = {})
    {
        // `--ddm-port 0` lets the simulator choose a free port, which is read back from its log.
        std::vector<std::string> args = {"--no-mdns", "--ddm-port", "0", "--ddm-password", kDdmPassword};
        args.insert(args.end(), extra.begin(), extra.end());
        // Readiness is the line naming the domain, printed once the manager is up.
        ASSERT_TRUE(m_sim.start(args, "domain \"Studio B\""));
        const std::string &log = m_sim.output();
        const std::string at = "Domain Manager on https://127.0.0.1:";
        // The log line gives the manager's address, and the port follows the prefix.
        const size_t p = log.find(at);
        ASSERT_NE(p, std::string::npos) << log;
        // `stoi` reads the leading digits after the prefix and ignores whatever follows them.
        m_address = "127.0.0.1:" + std::to_string(std::stoi(log.substr(p + at.size())));
        const std::string ca = "(KOU_DDM_CA=";
        const size_t c = log.find(ca);
        ASSERT_NE(c, std::string::npos) << log;
        // The CA path is the text between "(KOU_DDM_CA=" and the next ')', so it must not contain
        // ')'.
        m_ca = log.substr(c + ca.size(), log.find(')', c) - c - ca.size());
        // Set in this process's environment, where the client runs pick it up. Tests that need
        // another CA override or unset it.
        setenv("KOU_DDM_CA", m_ca.c_str(), 1);
        m_password_file = temp_path("password");
        // The password file ends with a newline, as a typed line would.
        write_file(m_password_file, std::string(kDdmPassword) + "\n");
    }
    void TearDown() override
    {
        // Empty when `start_manager` never ran or failed before creating the file.
        if (!m_password_file.empty())
            unlink(m_password_file.c_str());
        // The base class stops the simulator.
        CtlSim::TearDown();
    }
    // args, then the log-in options (--ddm unless args have it).
    Outcome run(std::vector<std::string> args, const std::string &password_file = "")
    {
        // Keeps a `--ddm` the caller gave, such as an address where nothing listens, instead of
        // appending a second one.
        if (std::find(args.begin(), args.end(), "--ddm") == args.end())
            args.insert(args.end(), {"--ddm", m_address});
        // The credentials go last, and an empty `password_file` means the correct one from
        // `start_manager`.
        args.insert(args.end(), {"--user", "engineer", "--password-file",
                                 password_file.empty() ? m_password_file : password_file});
        const Outcome r = ctl(args);
        // Each run checks that neither stream shows the password or the token name "authToken".
        EXPECT_EQ(r.out.find(kDdmPassword), std::string::npos) << describe(r);
        EXPECT_EQ(r.err.find(kDdmPassword), std::string::npos) << describe(r);
        EXPECT_EQ(r.err.find("authToken"), std::string::npos) << describe(r);
        return r;
    }
    // Address as host:port, the CA path the simulator printed, and the path of the password file.
    std::string m_address, m_ca, m_password_file;
};

// Rack names in the order of the JSON list. Non-array text gives an empty vector.
std::vector<std::string> rack_names(const std::string &list_json)
{
    std::vector<std::string> names;
    JsonPtr j = parse(list_json);
    size_t i;
    json_t *rack;
    json_array_foreach(j.get(), i, rack) names.push_back(json_string_value(json_object_get(rack, "name")));
    return names;
}

TEST_F(CtlDdm, ListsDomainsAndWorksOnTheChosenDomainsRacks)
{
    // The manager serves two domains, each with its own racks.
    start_manager();
    const Outcome domains = run({"ddm", "domains"});
    ASSERT_EQ(domains.status, 0) << describe(domains);
    // The exact table: a header, then one domain per line, with no current mark when no domain was
    // chosen.
    EXPECT_EQ(domains.out, "DOMAIN                           CURRENT\nMain Stage\nStudio B\n") << domains.out;

    const Outcome chosen = run({"ddm", "domains", "--json", "--domain", "Studio B"});
    ASSERT_EQ(chosen.status, 0) << describe(chosen);
    JsonPtr j = parse(chosen.out);
    ASSERT_TRUE(j) << chosen.out;
    // With `--domain` the JSON names the chosen domain as "current".
    EXPECT_STREQ(json_string_value(json_object_get(j.get(), "current")), "Studio B") << chosen.out;
    EXPECT_EQ(json_array_size(json_object_get(j.get(), "domains")), 2u) << chosen.out;

    // Without mDNS nothing is found ad hoc; the domain's racks come through
    // the tunnel. The engine's own output (--verbose) holds no secret either.
    const Outcome list = run({"list", "--json", "--wait", "20", "--verbose", "--domain", "Main Stage"});
    // `--verbose` forwards the engine's own messages to standard error. They are checked for
    // secrets in `run` as well.
    ASSERT_EQ(list.status, 0) << describe(list);
    // Only the chosen domain's racks appear. Without mDNS no rack is found any other way.
    EXPECT_EQ(rack_names(list.out), (std::vector<std::string>{"Stage Left", "Stage Right"})) << list.out;
    EXPECT_NE(list.err.find("Connecting to Domain Manager using credentials provided"), std::string::npos)
        << "the engine's output was forwarded";

    const Outcome shown = run({"show", "Stage Left", "--json", "--domain", "Main Stage"});
    ASSERT_EQ(shown.status, 0) << describe(shown);
    EXPECT_NE(shown.out.find("\"Lead Vox\""), std::string::npos) << shown.out;

    // A rack of the other domain is not reached from this one.
    const Outcome other = run({"show", "Drum Riser", "--wait", "3", "--domain", "Main Stage"});
    // A rack of the other domain is not found: status 3 after the 3 s wait.
    EXPECT_EQ(other.status, 3) << describe(other);

    // Watching a domain: each of its racks appears once, nothing seen while
    // the domain was being chosen.
    const Outcome watched = run({"watch", "--for", "4", "--domain", "Studio B"});
    // `--for 4` ends the watch on its own, with status 0.
    ASSERT_EQ(watched.status, 0) << describe(watched);
    std::vector<std::string> added;
    std::istringstream lines(watched.out);
    for (std::string line; std::getline(lines, line);) {
        JsonPtr e = parse(line);
        // Lines that are not JSON are skipped here, unlike in the watch test against the plain
        // simulator.
        if (e && std::string(json_string_value(json_object_get(e.get(), "event"))) == "rack-added")
            added.push_back(json_string_value(json_object_get(e.get(), "rack")));
    }
    // Sorted because arrival order is not fixed. A rack reported twice would still make the
    // vectors differ.
    std::sort(added.begin(), added.end());
    EXPECT_EQ(added, (std::vector<std::string>{"Drum Riser", "Keys"})) << watched.out;
}

TEST_F(CtlDdm, RefusedLogInsAndBadOptionsSayWhyInOneLine)
{
    start_manager();
    // A wrong password in a file with a CRLF line end.
    const std::string wrong = temp_path("wrong");
    write_file(wrong, "not-the-password\r\n");
    // One case per refusal: a label, the arguments, the password file (empty for the correct one),
    // the exit status expected, and part of the error.
    struct Row {
        const char *what;
        std::vector<std::string> args;
        std::string password_file;
        int status;
        const char *error_part;
    } rows[] = {
        {"wrong password", {"ddm", "domains"}, wrong, 1, "failed: The user name or password was not accepted."},
        {"unknown domain", {"list", "--domain", "Nowhere"}, "", 3,
         "no domain \"Nowhere\" for engineer on the Domain Manager at 127.0.0.1 (domains: \"Main Stage\", \"Studio B\")"},
        {"nothing listens there", {"ddm", "domains", "--ddm", "127.0.0.1:1"}, "", 3,
         "failed: Nothing answers at that address."},
        {"an empty password file", {"ddm", "domains"}, "/dev/null", 2, "no password in /dev/null"},
        {"a malformed port", {"ddm", "domains", "--ddm", "127.0.0.1:70000"}, "", 2, "--ddm takes an address"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // An empty `password_file` makes `run` use the correct file.
        const Outcome r = run(row.args, row.password_file);
        EXPECT_EQ(r.status, row.status) << describe(r);
        EXPECT_NE(r.err.find(row.error_part), std::string::npos) << describe(r);
        EXPECT_EQ(r.err.find("not-the-password"), std::string::npos) << describe(r);
        // Usage errors (status 2) take two lines, the message and the help hint. The other
        // failures take exactly one.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), row.status == 2 ? 2 : 1)
            << "one line (and the help hint for usage errors): " << r.err;
    }
    // The wrong password file is removed once all cases have run.
    unlink(wrong.c_str());

    // The server's certificate does not chain to the CA the program trusts.
    setenv("KOU_DDM_CA", "/dev/null", 1);
    // /dev/null as the CA holds no certificate, so the server's chain cannot be verified. The real
    // CA is restored right after.
    const Outcome untrusted = run({"ddm", "domains"});
    setenv("KOU_DDM_CA", m_ca.c_str(), 1);
    // A certificate that cannot be verified is a failure (1), not a usage error.
    EXPECT_EQ(untrusted.status, 1) << describe(untrusted);
    EXPECT_NE(untrusted.err.find("failed: The Domain Manager's certificate is not signed by the configured CA."),
              std::string::npos)
        << describe(untrusted);

    // Passwords are never taken on the command line.
    const Outcome argument = ctl({"list", "--ddm", m_address, "--user", "engineer", "--password", kDdmPassword});
    // `ctl` is called directly because `run` would add a password file. Both the separate and the
    // `=` form of `--password` are refused with status 2, and neither echoes the value.
    EXPECT_EQ(argument.status, 2) << describe(argument);
    EXPECT_EQ(argument.err.find(kDdmPassword), std::string::npos) << describe(argument);
    const Outcome equals = ctl({"list", "--ddm", m_address, "--user", "engineer", std::string("--password=") + kDdmPassword});
    EXPECT_EQ(equals.status, 2) << describe(equals);
    EXPECT_EQ(equals.err.find(kDdmPassword), std::string::npos) << describe(equals);
    // `--domain` alone is refused before anything is attempted.
    const Outcome alone = ctl({"list", "--domain", "Main Stage"});
    EXPECT_EQ(alone.status, 2) << describe(alone);
    // The message must name the missing option.
    EXPECT_NE(alone.err.find("--domain needs --ddm"), std::string::npos) << describe(alone);
}

// The key in a refusal line ("... key sha256//... is not trusted ...").
std::string key_in(const std::string &text)
{
    // 52 characters: "sha256//" (8) plus 44 base64 characters for a 32-byte digest. Shorter text
    // after the prefix gives a shorter result, which the size check catches.
    const size_t at = text.find("sha256//");
    return at == std::string::npos ? std::string() : text.substr(at, 52);
}

// ostrand-ctl on a terminal: answers "y" when the trust question comes.
Outcome ctl_on_terminal(std::vector<std::string> args, const std::string &answer)
{
    // Both streams go to the one terminal, so everything the client prints lands in `r.err`.
    args.insert(args.begin(), KOU_CTL);
    Outcome r;
    int terminal = -1;
    // `forkpty` makes the terminal the child's standard input, output and error, so the client
    // sees a terminal and asks its question.
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    // `exec_or_exit` does not return in the child.
    if (pid == 0)
        exec_or_exit(args);
    // Fork failure gives status -1.
    if (pid < 0)
        return r;
    bool answered = false;
    const Clock::time_point deadline = Clock::now() + 60s;
    // 60 s overall. Reading also ends when the terminal reports end or an error after the client
    // closed it.
    while (Clock::now() < deadline) {
        pollfd f{terminal, POLLIN, 0};
        if (poll(&f, 1, 100) <= 0)
            continue;
        char buf[4096];
        const ssize_t n = read(terminal, buf, sizeof buf);
        // Reading the master after the child's side has closed fails, which ends the loop.
        if (n <= 0)
            break;
        r.err.append(buf, size_t(n));
        // The answer is written only once, at the first "[y/N]" seen anywhere in the output so
        // far.
        if (!answered && r.err.find("[y/N]") != std::string::npos) {
            const std::string line = answer + "\n";
            (void)write(terminal, line.data(), line.size());
            answered = true;
        }
    }
    close(terminal);
    int status = 0;
    waitpid(pid, &status, 0);
    // -1 when the client ended by a signal.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Without a CA the manager is trusted by its key: refused with the way out
// named when nobody can be asked, taken with --trust-key or a "y" on a
// terminal, remembered, and refused when it changes.
TEST_F(CtlDdm, AManagerWithoutACaIsTrustedByItsKey)
{
    start_manager();
    // Without a CA the manager can be trusted only by its key.
    unsetenv("KOU_DDM_CA");
    const std::string config = temp_path("config");
    // The trust store is placed in a temporary config folder, and `ddm_trust` in this process
    // reads the same store through this variable. The trust file removed below lives under it.
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);

    const Outcome refused = run({"ddm", "domains"});
    EXPECT_EQ(refused.status, 1) << describe(refused);
    // With nobody to ask, the refusal names all three ways out.
    for (const char *named : {"--ca", "KOU_DDM_CA", "--trust-key"})
        EXPECT_NE(refused.err.find(named), std::string::npos) << named << "\n" << describe(refused);
    EXPECT_EQ(std::count(refused.err.begin(), refused.err.end(), '\n'), 1) << refused.err;
    // The key is read from the refusal, because the test has no other way to learn it.
    const std::string key = key_in(refused.err);
    // The size check confirms the key is whole before it is used.
    ASSERT_EQ(key.size(), 52u) << refused.err;

    // Well formed but wrong: 8 + 43 + 1 = 52 characters, like a real key.
    const std::string wrong = "sha256//" + std::string(43, 'A') + "=";
    const Outcome other = run({"ddm", "domains", "--trust-key", wrong});
    EXPECT_EQ(other.status, 1) << describe(other);
    EXPECT_NE(other.err.find("not the one given with --trust-key"), std::string::npos) << describe(other);
    // A malformed key is a usage error (2), not a trust failure.
    const Outcome malformed = run({"ddm", "domains", "--trust-key", "sha256//short"});
    EXPECT_EQ(malformed.status, 2) << describe(malformed);

    // The right key is accepted and stored for this address.
    const Outcome trusted = run({"ddm", "domains", "--trust-key", key});
    EXPECT_EQ(trusted.status, 0) << describe(trusted);
    EXPECT_NE(trusted.out.find("Main Stage"), std::string::npos) << describe(trusted);
    EXPECT_EQ(ddm_trust::lookup(m_address), key);
    // A stored key makes `--trust-key` unnecessary on the next run.
    const Outcome remembered = run({"ddm", "domains"});
    EXPECT_EQ(remembered.status, 0) << describe(remembered);

    // A changed key: a warning with both keys, nothing sent.
    ASSERT_TRUE(ddm_trust::remember(m_address, wrong));
    // The stored key is overwritten with the wrong one, so the server's real key now looks
    // changed.
    const Outcome changed = run({"ddm", "domains"});
    EXPECT_EQ(changed.status, 1) << describe(changed);
    EXPECT_NE(changed.err.find("WARNING"), std::string::npos) << describe(changed);
    EXPECT_NE(changed.err.find(wrong), std::string::npos) << describe(changed);
    EXPECT_NE(changed.err.find(key), std::string::npos) << describe(changed);

    // On a terminal the user is asked; "n" refuses, "y" trusts.
    const std::vector<std::string> args = {"ddm", "domains", "--ddm", m_address, "--user", "engineer",
                                           "--password-file", m_password_file};
    // On a terminal the changed key is shown with a WARNING, and "n" refuses.
    const Outcome no = ctl_on_terminal(args, "n");
    EXPECT_EQ(no.status, 1) << describe(no);
    EXPECT_NE(no.err.find("WARNING"), std::string::npos) << describe(no);
    // "y" trusts the key. Its output arrives on the terminal, hence the check of `err`.
    const Outcome yes = ctl_on_terminal(args, "y");
    EXPECT_EQ(yes.status, 0) << describe(yes);
    EXPECT_NE(yes.err.find("Main Stage"), std::string::npos) << describe(yes);
    // The answer "y" replaced the stored key with the server's real key.
    EXPECT_EQ(ddm_trust::lookup(m_address), key);

    // With the CA given, no key is needed.
    unlink((config + "/Korvel/ddm-trusted-keys").c_str());
    // `--ca` on the command line works with no stored key.
    const Outcome by_ca = run({"ddm", "domains", "--ca", m_ca});
    EXPECT_EQ(by_ca.status, 0) << describe(by_ca);
    // An unreadable CA file is a usage error.
    const Outcome bad_ca = run({"ddm", "domains", "--ca", "/nonexistent/ca.pem"});
    EXPECT_EQ(bad_ca.status, 2) << describe(bad_ca);

    // The environment is restored for later tests. The `error_code` overload keeps `remove_all`
    // from throwing.
    setenv("KOU_DDM_CA", m_ca.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    std::error_code ec;
    std::filesystem::remove_all(config, ec);
}

// Watching a domain's racks: the manager going away ends the watch with a
// word and a failure status, rather than an empty network and success.
TEST_F(CtlDdm, WatchSaysWhenTheManagerGoesAway)
{
    start_manager();
    int out_fd, err_fd;
    // Spawned directly rather than through `run`, because the watch must be interrupted while it
    // runs.
    const pid_t pid = spawn({KOU_CTL, "watch", "--for", "40", "--domain", "Main Stage", "--ddm", m_address, "--user",
                             "engineer", "--password-file", m_password_file},
                            &out_fd, &err_fd);
    ASSERT_GT(pid, 0);
    Outcome r;
    // Waits up to 30 s until at least one rack of the domain has been reported.
    drain(out_fd, err_fd, &r, Clock::now() + 30s,
          [](const Outcome &r) { return r.out.find("\"rack-added\"") != std::string::npos; });
    ASSERT_NE(r.out.find("\"rack-added\""), std::string::npos) << describe(r);
    // The simulator drops its manager on SIGUSR1 while the racks stay.
    m_sim.signal(SIGUSR1); // the manager goes away
    // Collects output until the client closes its pipes, or 20 s.
    drain(out_fd, err_fd, &r, Clock::now() + 20s);
    int status = 0;
    pid_t ended = 0;
    // Polls for its end up to 200 × 50 ms = 10 s without blocking.
    for (int i = 0; i < 200 && (ended = waitpid(pid, &status, WNOHANG)) == 0; ++i)
        std::this_thread::sleep_for(50ms);
    // Still running: it is killed and reaped so the test can end, and a failure is recorded.
    if (ended == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "watch went on without its manager: " << describe(r);
    }
    close(out_fd);
    close(err_fd);
    // Losing the manager must end the watch with status 1.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << describe(r);
    // Reported on both streams: an event line for scripts and a sentence for people.
    EXPECT_NE(r.out.find("{\"event\":\"domain-manager-lost\"}"), std::string::npos) << describe(r);
    EXPECT_NE(r.err.find("the connection to the Domain Manager was lost"), std::string::npos) << describe(r);
}

// Every domain of a long list is shown and can be chosen; a broken list is
// a failure, not "no domains".
TEST_F(CtlDdm, LongListsAreShownWholeAndBrokenListsFail)
{
    // The manager serves 600 domains, too many to fit a single answer.
    start_manager({"--ddm-fault", "domains=600"});
    const Outcome all = run({"ddm", "domains", "--json"});
    ASSERT_EQ(all.status, 0) << describe(all);
    JsonPtr j = parse(all.out);
    ASSERT_TRUE(j) << all.out;
    // The failure message shows only the first 400 characters of the output.
    EXPECT_EQ(json_array_size(json_object_get(j.get(), "domains")), 600u) << all.out.substr(0, 400);
    // A domain far down the list can be chosen, so the whole list is read.
    const Outcome late = run({"ddm", "domains", "--domain", "Domain 00500"});
    EXPECT_EQ(late.status, 0) << describe(late);
    // Stopped before each restart, and `start_manager` sets the address, CA and password file
    // anew.
    m_sim.stop();

    // Each fault breaks the list in a different way, and both must fail with status 1.
    for (const char *fault : {"bad-domain-list=count", "bad-domain-list=offset"}) {
        SCOPED_TRACE(fault);
        start_manager({"--ddm-fault", fault});
        const Outcome broken = run({"ddm", "domains"});
        EXPECT_EQ(broken.status, 1) << describe(broken);
        EXPECT_NE(broken.err.find("domain list was malformed"), std::string::npos) << describe(broken);
        // A broken list is never reported as an empty domain list.
        EXPECT_EQ(broken.out.find("has no domains"), std::string::npos) << describe(broken);
        m_sim.stop();
    }
}

// Answers that need no rack: the version, and refusals that name the real
// limits (at once, with the usage status).
TEST(CtlCli, VersionAndMessagesThatNameTheRealLimits)
{
    // No fixture and no simulator: every row must be answered without reaching any rack.
    struct Row {
        std::vector<std::string> args;
        int status;
        const char *out_part, *err_part;
    } rows[] = {
        {{"--version"}, 0, "ostrand-ctl 1.0.0\n", ""},
        {{"list", "--ddm", "bad host!", "--user", "x"}, 2, "", "--ddm takes an address"},
        {{"set", "Stage Left", "99", "--gain", "3"}, 2, "", "preamp 99 does not exist (a rack has at most 64 preamps)"},
        {{"set", "Stage Left", "3", "--gain", "500"}, 2, "", "(preamps take -20 to +60 dB), not \"500\""},
        {{"--help"}, 0, "(default 10; list: 3; with --ddm: 30)", ""},
        {{"list", "--help"}, 0, "(default 10; list: 3; with --ddm: 30)", ""},
        {{"set", "--help"}, 0, "--gain DB", ""},
        {{"rename", "a", "b", "c"}, 2, "", "rename takes RACK NEWNAME\nTry 'ostrand-ctl rename --help'.\n"},
        {{"set", "Stage Left", "1", "-5", "--gain", "3"}, 2, "", "set takes RACK PREAMPS"},
        {{"list", "--json=yes"}, 2, "", "--json takes no value"},
        {{"--bogus"}, 2, "", "unknown option --bogus\nTry 'ostrand-ctl --help'.\n"},
        // After "--" a word that starts with "-" is an argument, not an option.
        {{"show", "--wait", "0", "--", "-Rack"}, 3, "", "rack \"-Rack\" not found within 0 s"},
    };
    for (const Row &row : rows) {
        // 20 s is ample, since none of these rows waits on the network beyond `--wait 0`.
        const Outcome r = ctl(row.args, 20s);
        EXPECT_EQ(r.status, row.status) << row.args[0] << " " << describe(r);
        // An empty part matches any output, because `find("")` returns 0.
        EXPECT_NE(r.out.find(row.out_part), std::string::npos) << describe(r);
        EXPECT_NE(r.err.find(row.err_part), std::string::npos) << describe(r);
    }
}

// While it holds the password, ostrand-ctl cannot be dumped or read by
// another process of the same user: the kernel then gives its /proc entries
// to root. Run as an unprivileged user, blocked reading its password.
TEST(CtlCli, TheProcessHoldingThePasswordIsNotDumpable)
{
    // Changing to another user needs root, and setpriv does the change.
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv";
    // `mkdtemp` fills in the X characters of the array in place.
    char dir_template[] = "/tmp/kou-dumpable.XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    // 0755 lets the unprivileged user reach the FIFO inside the folder.
    chmod(dir.c_str(), 0755);
    const std::string fifo = dir + "/password";
    // A FIFO with no writer: opening it to read blocks the client, so it stays waiting for its
    // password.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    chmod(fifo.c_str(), 0666);
    int out_fd, err_fd;
    // setpriv drops to an unprivileged uid and gid with no extra groups, then runs the client.
    const pid_t pid = spawn({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", KOU_CTL, "list",
                             "--ddm", "127.0.0.1:1", "--user", "x", "--password-file", fifo},
                            &out_fd, &err_fd);
    ASSERT_GT(pid, 0);
    // Waiting for its password (the FIFO has no writer yet).
    struct stat st {};
    // The process's /proc folder, whose owner the kernel sets from its dumpable state.
    const std::string proc = "/proc/" + std::to_string(pid);
    bool ready = false;
    // Up to 200 × 20 ms = 4 s, until cmdline names the client, meaning setpriv has replaced itself
    // with it.
    for (int i = 0; i < 200 && !ready; ++i) {
        std::this_thread::sleep_for(20ms);
        std::ifstream cmdline(proc + "/cmdline");
        std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        ready = text.find("ostrand-ctl") != std::string::npos && stat(proc.c_str(), &st) == 0;
    }
    // A little more time, so the client reaches its blocked read.
    std::this_thread::sleep_for(200ms);
    // Once the process is not dumpable, /proc/PID/status is owned by root rather than by the
    // process's user.
    ASSERT_EQ(stat((proc + "/status").c_str(), &st), 0);
    // The client would wait on the FIFO forever, so it is killed.
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(out_fd);
    close(err_fd);
    unlink(fifo.c_str());
    rmdir(dir.c_str());
    // Checked after the cleanup, so a process that never came up still leaves nothing behind.
    ASSERT_TRUE(ready);
    // A uid of 0 means the kernel gave the entries to root, so the process was not dumpable.
    EXPECT_EQ(st.st_uid, 0u) << "the process holding the password can be dumped by its own user";
}

}  // namespace
