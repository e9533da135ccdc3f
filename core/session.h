// The engine as a command sees it: started once, its reports gathered into a
// snapshot of the racks plus a log of events, and waits on both with a
// deadline. The engine fires its callbacks on its own thread; everything
// here is guarded by one mutex.
//
// One session per process, for the front ends without a GUI thread
// (ostrand-ctl and its servers); the window has its own bridge to the engine
// and must not register these callbacks beside it.
#pragma once

#include "core/changes.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace core {

using Clock = std::chrono::steady_clock;

struct RackInfo {
    std::string name;
    std::array<uint8_t, 8> model_id{};
    bool supported = false;
    bool preamps_complete = false;
    std::vector<PreampInfo> preamps;  // channel_count entries
    // Each preamp's state as the rack itself last reported it (preamps above
    // holds what the engine last sent, once it has sent it).
    std::map<int, PreampInfo> reported;
    bool has_version = false;
    int major = 0, minor = 0, box = 0;
};

struct NicInfo {
    std::string name;
    std::array<uint8_t, 6> mac{};
};

struct Event {
    enum Kind {
        DeviceList,        // a list report arrived (racks updated)
        RackAdded,         // rack: name (seen in a list for the first time)
        RackRemoved,       // rack: name (missing from a list after being in one)
        PreampStatus,      // engine told a changed state (status callback)
        PreampReport,      // the rack reported a state (echo or change)
        ChannelName,       // text: the channel name
        FirmwareVersion,   // a version other than the one known before
        VersionRead,       // every version the rack gave, the same one included
        UpdateStarted,
        UpdateProgress,    // value: percent
        UpdateEnded,       // value: success; text: message
        Nics,
        NicsChanged,       // value: success
        Log,               // text: event log line
    };
    Kind kind;
    std::string rack;
    int preamp = -1;
    PreampInfo state;
    int value = 0;
    std::string text;
    int major = 0, minor = 0, box = 0;
};

// The Domain Manager as the engine reports it.
struct DdmInfo {
    int state = 0;        // public state; 6 logged in, 2 disconnected, 7 error
    size_t reports = 0;   // status reports so far
    std::string manager;  // while logged in
    std::string domain;   // current domain while logged in ("": the ad hoc network)
    bool has_list = false;
    std::vector<std::string> domains;  // as reported, the ad hoc record ("") included
    // The end of the last log-in attempt, as the engine reported it.
    size_t attempts_ended = 0;
    bool attempt_succeeded = false;
    std::string reason;             // why it failed
    std::string trust_address;      // set when it stopped for trust in the manager's key
    std::string fingerprint;        // the key the manager shows
    std::string known_fingerprint;  // the key trusted before ("" on first use)
};

// Lines the engine wrote to its standard output and error, the last ones kept.
struct OutputLines {
    size_t dropped = 0;  // index of lines[0] among all lines
    std::vector<std::string> lines;
};

class Session {
public:
    // Registers the callbacks and starts the engine. Event log lines go to
    // log_to (null: kept only).
    static bool start(std::FILE *log_to);
    static void stop();

    // Runs pred under the lock until it returns true (result true) or the
    // deadline passes or an interrupt arrives (result false). The engine is
    // asked for a fresh device list every refresh interval meanwhile.
    // on_refresh, when given, runs (without the lock) at each refresh too,
    // for requests that must be repeated until the engine knows the rack.
    // A refresh interval of 0 asks for nothing.
    static bool wait(Clock::time_point deadline, const std::function<bool()> &pred,
                     const std::function<void()> &on_refresh = nullptr,
                     std::chrono::milliseconds refresh = std::chrono::milliseconds(500));

    // Everything below is read and written under lock() only (wait's pred
    // runs with it held).
    static std::unique_lock<std::mutex> lock();
    static std::map<std::string, RackInfo> &racks();
    static bool have_list();
    static std::vector<Event> &events();
    static std::vector<NicInfo> &nics();
    static int nic_primary();    // index into nics(), -1 none
    static int nic_secondary();
    static bool have_nics();
    // Set from the engine's event log lines about absent local services;
    // these two need no lock.
    static bool conmon_missing();
    static bool manager_missing();

    // Racks and events known so far are dropped, as after a change of
    // domain: only reports from now on count.
    static void forget_racks();
    static DdmInfo &ddm();
    static OutputLines &output();

    // Standard output and error of the process (the engine's texts) go into
    // a pipe read by a thread of ours: kept in output() and, when forward is
    // given, copied there. end_capture() puts /dev/null in their place.
    static bool capture_output(std::FILE *forward);
    static void end_capture();

    // As wait(), but an interrupt does not end it (for cleaning up after one).
    static bool wait_through_interrupt(Clock::time_point deadline, const std::function<bool()> &pred);

    // The requests that carry rack or channel names. Names are UTF-8 here
    // and go to the engine as Latin-1; one without a Latin-1 form is not sent
    // (false), so check names with latin1_refusal where they are taken in.
    static bool need_preamps(const std::string &rack);
    static bool set_preamp(const std::string &rack, int preamp, const PreampInfo &to);
    static bool set_channel_name(const std::string &rack, int preamp, const std::string &name);
    static bool set_device_name(const std::string &rack, const std::string &new_name);
    // The folder is a file system path and goes as it is.
    static bool update_firmware(const std::string &rack, const std::string &folder);

    // Ends waits early (SIGINT, SIGTERM). Async-signal-safe. A second
    // interrupt ends the process at once with forced_status; so does the
    // first when the process has not ended by itself within grace (a wait
    // that does not see the interrupt must not keep it alive).
    static void interrupt();
    static bool interrupted();
    static void end_after_interrupt(std::chrono::milliseconds grace, int forced_status, int message_fd);
};

}  // namespace core
