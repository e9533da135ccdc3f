/*
 * Connects the engine library's callbacks to the rest of the program through one process-wide
 * State behind a mutex. Each callback converts the engine's Latin-1 texts, updates the rack,
 * interface or DDM tables, appends Events and wakes waiters through the condition variable.
 * Session's accessors return references into that same State, which the callbacks change under the
 * mutex, so readers hold Session::lock() while using them. The file also redirects standard output
 * and error into a pipe that a thread reads into kept lines. It also handles interrupts: a first
 * one sets the flag that wait checks, and a second one ends the process.
 */
#include "core/session.h"

#include "core/text.h"

#include "engine/updatelib.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <thread>
#include <unistd.h>

namespace core {

namespace {

struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, RackInfo> racks;
    // Racks named in the previous list report. Comparing with it gives the added and removed
    // events.
    std::set<std::string> listed;  // in the last list report
    bool have_list = false;
    std::vector<Event> events;
    std::vector<NicInfo> nics;
    // Positions in nics of the engine's primary and secondary interfaces; -1 when none matched.
    int primary = -1, secondary = -1;
    bool have_nics = false;
    // Read without the lock, in texts built while it may be held.
    std::atomic<bool> conmon_missing{false};
    std::atomic<bool> manager_missing{false};
    std::FILE *log_to = nullptr;
    DdmInfo ddm;
    OutputLines output;
};

// The reader of the engine's standard output and error.
struct Capture {
    std::thread reader;
    int read_fd = -1;
    std::FILE *forward = nullptr;
};
Capture g_capture;
// The most output lines kept. When full, the older half is dropped at once.
constexpr size_t kOutputKept = 512;

State &state()
{
    // A function-local static, built on first use from whichever thread calls first.
    static State s;
    return s;
}

std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
// The interrupt's wake-up of the thread that ends a process that is slow to
// end by itself.
int g_interrupt_pipe[2] = {-1, -1};
// The exit status of a second interrupt; end_after_interrupt replaces it.
int g_forced_status = 1;

// Every text the engine reports is Latin-1; inside we keep UTF-8.
std::string received(const char *text)
{
    // A null text from the engine becomes an empty string.
    return text ? latin1_to_utf8(text) : std::string();
}

Event make_event(Event::Kind kind, const std::string &rack = std::string(), int preamp = -1)
{
    Event e{};
    e.kind = kind;
    e.rack = rack;
    e.preamp = preamp;
    return e;
}

void push(State &s, Event e)
{
    s.events.push_back(std::move(e));
    // Each push wakes every waiter, and each one re-checks its own predicate.
    s.changed.notify_all();
}

std::string nic_name(const NicEntry &entry)
{
    // Interface names are ASCII in practice; other units become '?'.
    std::string name;
    // Reading stops at the first zero unit or after kNicNameUnits units.
    for (int i = 0; i < kNicNameUnits && entry.name[i]; ++i)
        name += entry.name[i] < 0x80 ? char(entry.name[i]) : '?';
    return name;
}

bool same_nic(const NicEntry &a, const NicInfo &b)
{
    // An interface matches only when both its name and its 6-byte MAC are equal.
    return nic_name(a) == b.name && std::memcmp(a.mac, b.mac.data(), 6) == 0;
}

void on_device_list(const DeviceReport *first)
{
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    std::set<std::string> now;
    for (const DeviceReport *r = first; r; r = r->next) {
        if (!r->name)
            continue;
        const std::string name = received(r->name);
        now.insert(name);
        // operator[] creates an entry for an unseen rack. Its still-empty name is what marks it as
        // new.
        RackInfo &rack = s.racks[name];
        const bool is_new = rack.name.empty();
        rack.name = name;
        std::memcpy(rack.model_id.data(), r->model_id, 8);
        rack.supported = r->supported != 0;
        rack.preamps_complete = r->preamps_complete != 0;
        // The reported count is clamped to 0..kDeviceReportChannels, so a negative or oversized
        // count cannot overrun channels.
        const int count = std::max(0, std::min(r->channel_count, kDeviceReportChannels));
        rack.preamps.resize(size_t(count));
        for (int j = 0; j < count; ++j) {
            const ChannelReport &c = r->channels[j];
            PreampInfo &p = rack.preamps[size_t(j)];
            p.type = c.type;
            p.gain = c.gain;
            p.pad = c.pad != 0;
            p.phantom = c.phantom != 0;
            // An empty reported name keeps the name already known for that preamp.
            if (c.name && c.name[0])
                p.name = received(c.name);
        }
        // A rack is announced when it is new or was missing from the previous report, not on each
        // report.
        if (is_new || !s.listed.count(name))
            s.events.push_back(make_event(Event::RackAdded, name));
    }
    for (const std::string &name : s.listed)
        if (!now.count(name)) {
            s.events.push_back(make_event(Event::RackRemoved, name));
            // A rack that comes back is new again, with its data asked anew.
            s.racks.erase(name);
        }
    s.listed = now;
    s.have_list = true;
    // The DeviceList event comes after all adds and removals, and its push is the one notify for
    // the whole batch.
    push(s, make_event(Event::DeviceList));
}

void on_name(const char *device, uint8_t preamp, const char *channel)
{
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    const std::string name = received(device);
    const std::string text = received(channel);
    auto it = s.racks.find(name);
    // A report for an unknown rack or a preamp past its list is not stored, but it still becomes
    // an event.
    if (it != s.racks.end() && preamp < it->second.preamps.size()) {
        // The engine reports every channel on any label change; only real
        // changes are events.
        if (it->second.preamps[preamp].name == text)
            return;
        it->second.preamps[preamp].name = text;
    }
    Event e = make_event(Event::ChannelName, name, preamp);
    e.text = text;
    push(s, e);
}

PreampInfo make_state(uint32_t type, uint16_t gain, uint8_t pad, uint8_t phantom)
{
    PreampInfo p;
    p.type = type;
    p.gain = gain;
    p.pad = pad != 0;
    p.phantom = phantom != 0;
    return p;
}

void on_status(const char *device, uint8_t preamp, uint32_t type, uint16_t gain, uint8_t pad, uint8_t phantom)
{
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    const std::string name = received(device);
    Event e = make_event(Event::PreampStatus, name, preamp);
    e.state = make_state(type, gain, pad, phantom);
    auto it = s.racks.find(name);
    if (it != s.racks.end() && preamp < it->second.preamps.size()) {
        PreampInfo &p = it->second.preamps[preamp];
        // The status report carries no name, so the event takes the name stored for the preamp.
        // For an unknown rack the name stays empty.
        e.state.name = p.name;
        p.type = type;
        p.gain = gain;
        p.pad = pad != 0;
        p.phantom = phantom != 0;
    }
    push(s, e);
}

void on_report(const char *device, uint8_t preamp, uint32_t type, uint16_t gain, uint8_t pad, uint8_t phantom)
{
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    Event e = make_event(Event::PreampReport, received(device), preamp);
    e.state = make_state(type, gain, pad, phantom);
    auto rack = s.racks.find(e.rack);
    if (rack != s.racks.end())
        rack->second.reported[preamp] = e.state;
    push(s, e);
}

void on_removed(const char *) {}

void on_version(const char *device, uint8_t major, uint8_t minor, uint8_t box)
{
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    const std::string name = received(device);
    auto it = s.racks.find(name);
    // An unknown rack counts as news, so it always gets a FirmwareVersion event.
    bool changed = true;
    if (it != s.racks.end()) {
        RackInfo &r = it->second;
        changed = !r.has_version || r.major != major || r.minor != minor || r.box != box;
        r.has_version = true;
        r.major = major;
        r.minor = minor;
        r.box = box;
    }
    Event e = make_event(Event::VersionRead, name);
    e.major = major;
    e.minor = minor;
    e.box = box;
    // VersionRead is queued for every report, and FirmwareVersion is added only on a change. Both
    // go in before the single notify.
    s.events.push_back(e);
    // The engine asks again at every list report; only news is a change.
    if (changed) {
        e.kind = Event::FirmwareVersion;
        s.events.push_back(e);
    }
    s.changed.notify_all();
}

void on_nics(uint16_t count, const NicEntry *entries, const NicEntry *primary, const NicEntry *secondary)
{
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.nics.clear();
    s.primary = s.secondary = -1;
    for (uint16_t i = 0; entries && i < count; ++i) {
        NicInfo n;
        n.name = nic_name(entries[i]);
        std::memcpy(n.mac.data(), entries[i].mac, 6);
        s.nics.push_back(n);
        // Primary and secondary are found by comparing name and MAC. A null pointer or no match
        // leaves -1.
        if (primary && same_nic(*primary, n))
            s.primary = i;
        if (secondary && same_nic(*secondary, n))
            s.secondary = i;
    }
    s.have_nics = true;
    push(s, make_event(Event::Nics));
}

void on_nics_changed(bool success)
{
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    Event e = make_event(Event::NicsChanged);
    e.value = success;
    push(s, e);
}

void on_ddm_status(int ddm_state, const char *manager, const char *domain, int)
{
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.ddm.state = ddm_state;
    // Counts every status report, so a waiter can tell a new report from the last one even when
    // the state repeats.
    ++s.ddm.reports;
    // The texts come only while logged in.
    s.ddm.manager = manager ? manager : "";
    s.ddm.domain = domain ? domain : "";
    // Any state but 6 drops the domain list, so has_list can be true only after a domains report
    // received while in state 6.
    if (ddm_state != 6) {
        s.ddm.has_list = false;
        s.ddm.domains.clear();
    }
    s.changed.notify_all();
}

void on_ddm_log_in_ended(bool success, const char *reason, const char *address, const char *fingerprint,
                         const char *known_fingerprint)
{
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    // The count changes with each ended attempt, so a new result shows even when success and
    // reason repeat.
    ++s.ddm.attempts_ended;
    s.ddm.attempt_succeeded = success;
    s.ddm.reason = reason ? reason : "";
    s.ddm.trust_address = address ? address : "";
    s.ddm.fingerprint = fingerprint ? fingerprint : "";
    s.ddm.known_fingerprint = known_fingerprint ? known_fingerprint : "";
    s.changed.notify_all();
}

void on_ddm_domains(uint32_t count, const char *const *names)
{
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.ddm.domains.clear();
    // A null names array gives an empty list; a null name inside it becomes an empty string.
    for (uint32_t i = 0; names && i < count; ++i)
        s.ddm.domains.emplace_back(names[i] ? names[i] : "");
    s.ddm.has_list = true;
    s.changed.notify_all();
}

void keep_output_line(std::string line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    OutputLines &o = s.output;
    // At 512 lines the oldest 256 are erased and counted in dropped. The list therefore never
    // exceeds 512; after the drop it holds 257 lines.
    if (o.lines.size() >= kOutputKept) {
        const size_t drop = kOutputKept / 2;
        o.lines.erase(o.lines.begin(), o.lines.begin() + std::ptrdiff_t(drop));
        o.dropped += drop;
    }
    o.lines.push_back(std::move(line));
    s.changed.notify_all();
}

// One line of the engine's output: kept, and shown on forward. Its texts
// carry names from the network, so control characters show escaped there.
void take_output_line(std::string line, std::FILE *forward)
{
    if (forward) {
        std::string text = line;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        // The forwarded copy is converted to UTF-8 and passed through shown before printing.
        std::fprintf(forward, "%s\n", shown(latin1_to_utf8(text)).c_str());
        std::fflush(forward);
    }
    keep_output_line(std::move(line));
}

void read_output(int fd, std::FILE *forward)
{
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried. Zero means every write end is closed and ends
        // the loop, as does any other error.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.append(buffer, size_t(n));
        size_t start = 0;
        for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
            take_output_line(pending.substr(start, end - start), forward);
        // Only the part after the last newline stays pending for the next read.
        pending.erase(0, start);
        // A line without an end that keeps growing is kept in pieces.
        if (pending.size() > 4096) {
            take_output_line(pending, forward);
            pending.clear();
        }
    }
    // A last line without a newline is still delivered when the pipe ends.
    if (!pending.empty())
        take_output_line(pending, forward);
}

void on_event(const char *line)
{
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    std::string text = received(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    // Known phrases in the engine's log set or clear the two flags. Any other line leaves them as
    // they were.
    if (text.find("Local ConMon server not connected") != std::string::npos)
        s.conmon_missing = true;
    else if (text.find("Conmon client connected") != std::string::npos)
        s.conmon_missing = false;
    if (text.find("ConMon Manager not answering") != std::string::npos)
        s.manager_missing = true;
    else if (text.find("CMM Connected") != std::string::npos)
        s.manager_missing = false;
    // The log copy is escaped with shown, because the text can carry names from the network.
    if (s.log_to) {
        std::fprintf(s.log_to, "engine: %s\n", shown(text).c_str());
        std::fflush(s.log_to);
    }
    Event e = make_event(Event::Log);
    e.text = text;
    push(s, e);
}

void on_update_started(const char *device)
{
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    push(s, make_event(Event::UpdateStarted, received(device)));
}

void on_update_progress(const char *device, int percent)
{
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    Event e = make_event(Event::UpdateProgress, received(device));
    e.value = percent;
    push(s, e);
}

void on_update_ended(const char *device, bool success, const char *message)
{
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    Event e = make_event(Event::UpdateEnded, received(device));
    e.value = success;
    e.text = received(message);
    // Trailing line ends are trimmed, so the error text fits on one line.
    while (!e.text.empty() && (e.text.back() == '\n' || e.text.back() == '\r'))
        e.text.pop_back();
    push(s, e);
}

}  // namespace

bool Session::start(std::FILE *log_to)
{
    // log_to is set and every callback registered before the engine starts, so reports from its
    // first moments find them in place.
    state().log_to = log_to;
    updateLibSetDeviceListCallback(on_device_list);
    updateLibSetMicPreNameCallback(on_name);
    updateLibSetMicPreStatusCallback(on_status);
    updateLibSetDeviceRemovedCallback(on_removed);
    updateLibSetFirmwareVersionCallback(on_version);
    updateLibSetAvailableNICsCallback(on_nics);
    updateLibSetNicsChangedCallback(on_nics_changed);
    updateLibSetDdmStatusCallback(on_ddm_status);
    updateLibSetDdmDomainsCallback(on_ddm_domains);
    updateLibSetDdmLogInEndedCallback(on_ddm_log_in_ended);
    updateLibSetEventCallback(on_event);
    updateLibSetFirmwareUpdateStartedCallback(on_update_started);
    updateLibSetFirmwareUpdateProgressCallback(on_update_progress);
    updateLibSetFirmwareUpdateEndedCallback(on_update_ended);
    updateLibSetPreampReportCallback(on_report);
    // The engine signals success with 1; any other value is false here.
    return updateLibStart() == 1;
}

void Session::stop()
{
    // The engine is stopped first and its callbacks are cleared after.
    updateLibStop();
    // No report may reach a state that is being torn down.
    updateLibSetDeviceListCallback(nullptr);
    updateLibSetMicPreNameCallback(nullptr);
    updateLibSetMicPreStatusCallback(nullptr);
    updateLibSetFirmwareVersionCallback(nullptr);
    updateLibSetAvailableNICsCallback(nullptr);
    updateLibSetNicsChangedCallback(nullptr);
    updateLibSetDdmStatusCallback(nullptr);
    updateLibSetDdmDomainsCallback(nullptr);
    updateLibSetDdmLogInEndedCallback(nullptr);
    updateLibSetEventCallback(nullptr);
    updateLibSetFirmwareUpdateStartedCallback(nullptr);
    updateLibSetFirmwareUpdateProgressCallback(nullptr);
    updateLibSetFirmwareUpdateEndedCallback(nullptr);
    updateLibSetPreampReportCallback(nullptr);
}

bool Session::capture_output(std::FILE *forward)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    // Text already buffered in stdio is flushed to the old targets before the descriptors are
    // swapped.
    std::fflush(stdout);
    std::fflush(stderr);
    if (dup2(fds[1], STDOUT_FILENO) < 0 || dup2(fds[1], STDERR_FILENO) < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    // After this, only descriptors 1 and 2 hold the write end, which end_capture depends on to end
    // the reader.
    close(fds[1]);
    g_capture.read_fd = fds[0];
    g_capture.forward = forward;
    g_capture.reader = std::thread(read_output, fds[0], forward);
    return true;
}

void Session::end_capture()
{
    // Without a running capture there is nothing to end.
    if (!g_capture.reader.joinable())
        return;
    std::fflush(stdout);
    std::fflush(stderr);
    // The pipe's last writers go; the reader sees its end.
    const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (quiet >= 0) {
        (void)dup2(quiet, STDOUT_FILENO);
        (void)dup2(quiet, STDERR_FILENO);
        close(quiet);
    } else {
        // If /dev/null cannot be opened, closing 1 and 2 still lets the reader see the pipe end.
        close(STDOUT_FILENO);
        close(STDERR_FILENO);
    }
    g_capture.reader.join();
    close(g_capture.read_fd);
    // Resetting to a default Capture makes a later end_capture return at once.
    g_capture = Capture{};
}

bool Session::wait_through_interrupt(Clock::time_point deadline, const std::function<bool()> &pred)
{
    State &s = state();
    std::unique_lock<std::mutex> guard(s.mutex);
    // pred runs with the mutex held. Unlike wait, this loop ignores the interrupt flag.
    while (!pred()) {
        if (Clock::now() >= deadline)
            return false;
        // The pred is checked again at least every 100 ms, even without a notify.
        s.changed.wait_until(guard, std::min(deadline, Clock::now() + std::chrono::milliseconds(100)));
    }
    return true;
}

bool Session::wait(Clock::time_point deadline, const std::function<bool()> &pred,
                   const std::function<void()> &on_refresh, std::chrono::milliseconds refresh)
{
    State &s = state();
    std::unique_lock<std::mutex> guard(s.mutex);
    // next_refresh starts at now, so the first pass asks for a refresh at once.
    Clock::time_point next_refresh = Clock::now();
    for (;;) {
        if (pred())
            return true;
        const Clock::time_point now = Clock::now();
        if (now >= deadline || g_interrupted.load())
            return false;
        if (refresh.count() > 0 && now >= next_refresh) {
            // The mutex is released while the engine is asked and on_refresh runs, so engine
            // callbacks, which take the same mutex, can run meanwhile. The continue then re-checks
            // pred. For example, with refresh 1 s and a 5 s deadline, refreshes are asked at 0, 1,
            // 2, 3 and 4 s.
            guard.unlock();
            (void)updateLibRequestRefresh();
            if (on_refresh)
                on_refresh();
            guard.lock();
            next_refresh = now + refresh;
            continue;
        }
        // Short slices, so an interrupt is seen without a wake-up.
        const Clock::time_point until = std::min(
            {deadline, refresh.count() > 0 ? next_refresh : deadline, now + std::chrono::milliseconds(100)});
        s.changed.wait_until(guard, until);
    }
}

std::unique_lock<std::mutex> Session::lock() { return std::unique_lock<std::mutex>(state().mutex); }
std::map<std::string, RackInfo> &Session::racks() { return state().racks; }
bool Session::have_list() { return state().have_list; }
std::vector<Event> &Session::events() { return state().events; }
std::vector<NicInfo> &Session::nics() { return state().nics; }
int Session::nic_primary() { return state().primary; }
int Session::nic_secondary() { return state().secondary; }
bool Session::have_nics() { return state().have_nics; }
bool Session::conmon_missing() { return state().conmon_missing; }
bool Session::manager_missing() { return state().manager_missing; }
// Events are cleared along with the racks. With listed empty, the next list report announces every
// rack as added.
void Session::forget_racks()
{
    State &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.racks.clear();
    s.listed.clear();
    s.have_list = false;
    s.events.clear();
}

bool Session::need_preamps(const std::string &rack)
{
    const std::optional<std::string> r = utf8_to_latin1(rack);
    // A name with no Latin-1 form is refused here and never reaches the engine. The engine's 1
    // means yes.
    return r && updateLibNeedPreamps(r->c_str()) == 1;
}

bool Session::set_preamp(const std::string &rack, int preamp, const PreampInfo &to)
{
    const std::optional<std::string> r = utf8_to_latin1(rack);
    // The whole state, including type, goes to the engine in one call. Success is the engine
    // returning 1.
    return r && updateLibSetPreamp(r->c_str(), preamp, to.type, to.gain, to.pad, to.phantom) == 1;
}

bool Session::set_channel_name(const std::string &rack, int preamp, const std::string &name)
{
    const std::optional<std::string> r = utf8_to_latin1(rack), n = utf8_to_latin1(name);
    // Both texts must convert to Latin-1, or nothing is sent.
    return r && n && updateLibSetChannelName(r->c_str(), preamp, n->c_str()) == 1;
}

bool Session::set_device_name(const std::string &rack, const std::string &new_name)
{
    const std::optional<std::string> r = utf8_to_latin1(rack), n = utf8_to_latin1(new_name);
    return r && n && updateLibSetDeviceName(r->c_str(), n->c_str()) == 1;
}

bool Session::update_firmware(const std::string &rack, const std::string &folder)
{
    const std::optional<std::string> r = utf8_to_latin1(rack);
    // Only the rack name is converted; the folder path goes to the engine as given.
    return r && updateLibUpdateFirmware(r->c_str(), folder.c_str()) == 1;
}

DdmInfo &Session::ddm() { return state().ddm; }
OutputLines &Session::output() { return state().output; }
void Session::interrupt()
{
    // Only calls allowed in a signal handler are used here: an atomic exchange, write and _exit. A
    // second interrupt finds the flag already set and ends the process with g_forced_status.
    if (g_interrupted.exchange(true))
        _exit(g_forced_status);
    // Without end_after_interrupt the pipe is never made, so the first interrupt only sets the
    // flag.
    if (g_interrupt_pipe[1] >= 0) {
        const char wake = 1;
        (void)!write(g_interrupt_pipe[1], &wake, 1);
    }
}

bool Session::interrupted() { return g_interrupted.load(); }

void Session::end_after_interrupt(std::chrono::milliseconds grace, int forced_status, int message_fd)
{
    // Runs only once: an existing pipe, or a failure to make one, leaves things as they are.
    if (g_interrupt_pipe[0] >= 0 || pipe2(g_interrupt_pipe, O_CLOEXEC) != 0)
        return;
    g_forced_status = forced_status;
    std::thread([grace, forced_status, message_fd] {
        char wake;
        ssize_t n;
        while ((n = read(g_interrupt_pipe[0], &wake, 1)) < 0 && errno == EINTR) {
        }
        // The end of the pipe, or an error other than EINTR, ends the thread without ending the
        // process.
        if (n != 1)
            return;
        // The process gets grace to finish by itself. If it exits first, this thread ends with it.
        std::this_thread::sleep_for(grace);
        static const char text[] = "ostrand-ctl: interrupted, and not ended in time by itself: ending now\n";
        (void)!write(message_fd, text, sizeof text - 1);
        _exit(forced_status);
    }).detach();
}

}  // namespace core
