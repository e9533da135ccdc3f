/*
 * Logs ostrand-ctl in to a Domain Manager through the update library and reports the result.
 * ddm_check refuses unusable option values before anything is sent, and ddm_read_password fills
 * the Secret from a file or a terminal prompt. ddm_log_in starts the log-in, then watches the
 * session's DDM state and the engine's output lines, matching those lines against kKnown to find a
 * reason and an exit status. A log-in stopped for an untrusted key is retried once if the user
 * accepts the key. g_log_in_sent links ddm_log_in to ddm_log_out, which logs out only after a
 * log-in was sent.
 */
#include "ctl/ctl_ddm.h"

#include "core/session.h"
#include "core/text.h"
#include "core/values.h"
#include "engine/ddm_trust_store.h"
#include "engine/updatelib.h"

#include <jansson.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <strings.h>
#include <unistd.h>
#include <vector>

namespace ctl {

using namespace core;

namespace {

using namespace std::chrono_literals;

// These exit statuses repeat the values of ctl::Exit. kConnected is the DDM state that this file
// compares against to mean a live connection.
constexpr int kFailed = 1, kUsage = 2, kNotFound = 3;
constexpr int kConnected = 6;
// The engine takes texts of at most this many bytes.
constexpr size_t kLongestText = 127;

// Set when a log-in request is sent. ddm_log_out checks and clears it, so it logs out at most once
// and never without a log-in.
bool g_log_in_sent = false;

int say(std::FILE *err, int status, const std::string &text)
{
    // Names and reasons in it may come from the network.
    std::fprintf(err, "ostrand-ctl: %s\n", shown(text).c_str());
    // Each line is flushed, so it appears before any prompt or wait that follows.
    std::fflush(err);
    return status;
}

int usage(const DdmOptions &o, std::FILE *err, const std::string &text)
{
    // This has the same form as usage_error in ctl_command.cpp: the refusal, then the help hint.
    // The result is always kUsage.
    say(err, kUsage, text);
    std::fprintf(err, "Try 'ostrand-ctl %s--help'.\n", o.command.empty() ? "" : (o.command + " ").c_str());
    std::fflush(err);
    return kUsage;
}

// The literal address "auto" asks for discovery. In that case a null address is passed to the
// library.
bool is_auto(const DdmOptions &o) { return o.address == "auto"; }

std::string seconds_text(double s)
{
    char text[32];
    // %g drops trailing zeros: 10 gives "10 s" and 2.5 gives "2.5 s".
    std::snprintf(text, sizeof text, "%g s", s);
    return text;
}

bool plain_text(const std::string &s)
{
    // False for any control character, including tab and newline. Bytes from 0x80 up pass, because
    // the cast makes them unsigned.
    return std::none_of(s.begin(), s.end(), [](char c) { return (unsigned char)c < 0x20 || c == 0x7f; });
}

// What the engine writes when a log-in goes wrong: its connection texts
// first (the reason), then the flow's own line that ends the attempt.
struct Known {
    const char *text;
    // When set, text only has to match the start of the line; otherwise the whole line must be
    // equal.
    bool prefix;
    bool ends;  // the log-in attempt is over
    // The exit status used when this entry gives the reason. The hint is appended in parentheses
    // unless it is empty.
    int status;
    const char *hint;
};

// Entries whose ends is false are connection texts taken as the reason. Entries whose ends is true
// mark the end of the attempt, and give the reason only when no earlier line did.
const Known kKnown[] = {
    {"Request Unauthorised.", false, false, kFailed, "the user name or password was not accepted"},
    {"CA Certificate Error.", false, false, kFailed,
     "its certificate is not signed by a trusted CA; KOU_DDM_CA names a PEM file with the CA to trust"},
    {"SSL Handshake Error.", false, false, kFailed, ""},
    {"Failed to connect.", false, false, kNotFound, "nothing answers at that address"},
    {"Unknown connection error.", false, false, kFailed, ""},
    {"Response was malformed.", false, false, kFailed, ""},
    {"Unknown Error occurred.", false, false, kFailed, ""},
    {"Timed out discovering ddm", true, true, kNotFound, "no Domain Manager found on the network"},
    {"Unable to discover ddm", true, true, kNotFound, "no Domain Manager found on the network"},
    {"Error starting ddm discovery", true, true, kNotFound, ""},
    {"Error setting ddm address", true, true, kFailed, ""},
    {"Error initiating identification", true, true, kFailed, ""},
    {"Unable to identify the DDM", true, true, kFailed, ""},
    {"Error getting identity", true, true, kFailed, ""},
    {"Empty identity", true, true, kFailed, ""},
    {"Error initiating connection to Domain Manager", true, true, kFailed, ""},
    {"Unable to connect to the DDM", true, true, kFailed, ""},
};

const Known *known(const std::string &line)
{
    // The first matching entry is returned. Whole-line entries need the exact text, so "Failed to
    // connect." must have nothing after it. Prefix entries also match lines that carry more after
    // the text.
    for (const Known &k : kKnown)
        if (k.prefix ? line.rfind(k.text, 0) == 0 : line == k.text)
            return &k;
    return nullptr;
}

std::string where(const DdmOptions &o)
{
    // Used inside messages, giving either "found on the network" or "at " followed by the address
    // as given.
    return is_auto(o) ? std::string("found on the network") : "at " + o.address;
}

std::string joined(const std::vector<std::string> &names)
{
    // Non-empty names are quoted and joined with commas: {"A", "", "B"} gives "A", "B". An empty
    // list, or one with only empty names, gives "none".
    std::string text;
    for (const std::string &n : names)
        if (!n.empty())
            text += (text.empty() ? "\"" : ", \"") + n + "\"";
    return text.empty() ? "none" : text;
}

struct JsonFree {
    // Lets unique_ptr release a jansson value through json_decref.
    void operator()(json_t *j) const { json_decref(j); }
};

// The string is built from the data and size of s, so embedded bytes up to its length are all
// passed.
json_t *json_text(const std::string &s) { return json_stringn(s.data(), s.size()); }

}  // namespace

int ddm_check(const DdmOptions &o, std::FILE *err)
{
    // The checks run in order and the first failure is the refusal; -1 means every option is
    // usable. Each text must fit in kLongestText bytes and contain no control characters.
    if (o.address.empty())
        return usage(o, err, "--ddm takes an address (HOST or HOST:PORT) or auto");
    if (o.address.size() > kLongestText || !plain_text(o.address) || !updateLibDdmAddressValid(o.address.c_str()))
        return usage(o, err, "--ddm takes an address (HOST, HOST:PORT, [IPv6]:PORT) or auto, not \"" +
                              (plain_text(o.address) ? o.address : std::string("...")) + "\"");
    if (o.user.empty())
        return usage(o, err, "--ddm needs --user NAME");
    if (o.user.size() > kLongestText || !plain_text(o.user))
        return usage(o, err, "--user takes a name of at most " + std::to_string(kLongestText) + " bytes");
    if (o.domain && (o.domain->empty() || o.domain->size() > kLongestText || !plain_text(*o.domain)))
        return usage(o, err, "--domain takes a domain name of 1 to " + std::to_string(kLongestText) + " bytes");
    // ddm_trust::is_key checks only the form of --trust-key. Whether the key matches is decided
    // during the log-in.
    if (o.trust_key && !ddm_trust::is_key(*o.trust_key))
        return usage(o, err, "--trust-key takes a key as sha256// and 44 Base64 characters, as the log-in shows it");
    // The CA file must be readable now, as checked by access with R_OK. An empty path is refused.
    if (o.ca_file && (o.ca_file->empty() || access(o.ca_file->c_str(), R_OK) != 0))
        return usage(o, err, "--ca takes a readable PEM file with the Domain Manager's CA, not \"" +
                              (plain_text(*o.ca_file) ? *o.ca_file : std::string("...")) + "\"");
    return -1;
}

int ddm_read_password(const DdmOptions &o, Secret *password, std::FILE *err)
{
    std::string error;
    // A password file takes precedence over the prompt, and a file that cannot be read is a usage
    // refusal (kUsage).
    if (o.password_file) {
        if (!password->read_file(*o.password_file, &error))
            return usage(o, err, error);
        return -1;
    }
    // Without a file, only a terminal may supply the password. A pipe on standard input is refused
    // rather than read.
    if (!isatty(STDIN_FILENO))
        return usage(o, err, "--ddm needs --password-file FILE when standard input is not a terminal "
                          "(passwords are not taken on the command line)");
    const std::string ask = "Password for " + o.user + " on the Domain Manager " + where(o) + ": ";
    if (!password->prompt(STDIN_FILENO, ask, err, &error))
        return say(err, kFailed, error);
    return -1;
}

namespace {

// Asks on the terminal whether to trust the key the manager showed.
bool ask_trust(const DdmInfo &d, std::FILE *err)
{
    // An empty known fingerprint means no key was trusted before for this manager. Otherwise the
    // key has changed, and both keys are shown.
    if (d.known_fingerprint.empty())
        std::fprintf(err,
                     "ostrand-ctl: no CA vouches for the Domain Manager at %s; nothing has been sent to it.\n"
                     "Its key is %s\nTrust this key (only if it is the one its administrator gave you)? [y/N] ",
                     shown(d.trust_address).c_str(), d.fingerprint.c_str());
    else
        std::fprintf(err,
                     "ostrand-ctl: WARNING: the Domain Manager at %s shows a different key than the one trusted "
                     "before; nothing has been sent to it.\nKey now:    %s\nKey before: %s\n"
                     "Trust the new key (only if its administrator changed it)? [y/N] ",
                     shown(d.trust_address).c_str(), d.fingerprint.c_str(), d.known_fingerprint.c_str());
    std::fflush(err);
    std::string answer;
    char c = 0;
    // The answer is read one byte at a time, up to a newline or EOF. Only exactly "y", "Y" or
    // "yes" trust the key, so "Yes" or " y" decline.
    while (read(STDIN_FILENO, &c, 1) == 1 && c != '\n')
        answer += c;
    return answer == "y" || answer == "Y" || answer == "yes";
}

// The log-in stopped for trust and cannot be settled here.
int refuse_untrusted(const DdmInfo &d, std::FILE *err)
{
    // Used when no question can be asked, or when the second attempt stopped again. Each text
    // names --trust-key with the shown key, so the user can run the command again with it.
    if (!d.known_fingerprint.empty())
        return say(err, kFailed,
                   "WARNING: the Domain Manager at " + d.trust_address + " shows the key " + d.fingerprint +
                       ", not the key trusted before (" + d.known_fingerprint +
                       "); nothing was sent. If its administrator changed it, trust it with --trust-key " +
                       d.fingerprint + ", or give its CA with --ca FILE or KOU_DDM_CA");
    return say(err, kFailed,
               "the Domain Manager at " + d.trust_address + " is not vouched for by a CA and its key " +
                   d.fingerprint + " is not trusted; nothing was sent. Give its CA with --ca FILE or KOU_DDM_CA, " +
                   "or trust the key with --trust-key " + d.fingerprint);
}

}  // namespace

int ddm_log_in(const DdmOptions &o, Secret *password, std::FILE *err)
{
    // The CA file is set before the log-in, or cleared with null when --ca is absent.
    updateLibDdmSetCaFile(o.ca_file ? o.ca_file->c_str() : nullptr);
    // accepted starts as the --trust-key value. After the first attempt it becomes the key the
    // user chose to trust.
    std::string accepted = o.trust_key.value_or("");
    // One deadline covers both attempts and the domain change.
    const Clock::time_point deadline =
        Clock::now() + std::chrono::microseconds(int64_t(o.wait_s * 1e6));
    const Known *reason = nullptr;
    std::string reason_line, end_line;
    bool ended = false;
    // A second attempt only after the user trusted the key the first showed.
    for (int attempt = 0; attempt < 2; ++attempt) {
        size_t line = 0, attempts = 0;
        {
            auto guard = Session::lock();
            // line is an absolute count (dropped plus kept), and attempts is the count of ended
            // attempts before sending. Together they make the wait look only at this attempt's
            // lines and end.
            line = Session::output().dropped + Session::output().lines.size();
            attempts = Session::ddm().attempts_ended;
        }
        // For auto a null address is passed, so the library discovers the manager.
        updateLibDdmLogInAccepting(is_auto(o) ? nullptr : o.address.c_str(), o.user.c_str(), password->c_str(),
                                   accepted.c_str());
        g_log_in_sent = true;
        reason = nullptr;
        ended = false;
        bool attempt_over = false;
        std::optional<Clock::time_point> over_at, ended_at;
        (void)Session::wait(deadline, [&] {
            const DdmInfo &d = Session::ddm();
            if (d.state == kConnected && d.has_list)
                return true;
            if (d.attempts_ended > attempts && !d.attempt_succeeded)
                attempt_over = true;
            const OutputLines &out = Session::output();
            line = std::max(line, out.dropped);
            for (; line < out.dropped + out.lines.size(); ++line) {
                const std::string &text = out.lines[line - out.dropped];
                const Known *k = known(text);
                if (!k)
                    continue;
                if (!k->ends && !reason) {
                    reason = k;
                    reason_line = text;
                }
                if (k->ends) {
                    ended = true;
                    end_line = text;
                    if (!reason) {
                        reason = k;
                        reason_line = text;
                    }
                }
            }
            // The engine's report of the end and its own line for it come
            // by different ways: wait a moment for the second of them.
            if (attempt_over && !over_at)
                over_at = Clock::now();
            if (ended && !ended_at)
                ended_at = Clock::now();
            // The wait ends when both signs of the end have arrived, or when one of them has been
            // seen for over a second. For example, if attempt_over is seen at t and the engine's
            // line never comes, the wait ends at t + 1 s.
            return (ended && attempt_over) || (attempt_over && Clock::now() - *over_at > 1s) ||
                   (ended && Clock::now() - *ended_at > 1s);
        });
        if (Session::interrupted()) {
            // After sending, the password is wiped on every return path out of the loop.
            password->wipe();
            return say(err, kFailed, "interrupted while logging in to the Domain Manager");
        }
        DdmInfo d;
        {
            auto guard = Session::lock();
            d = Session::ddm();
        }
        // No retry is made when the attempt has not ended, succeeded, or ended without a key to
        // trust. The outcome is then judged after the loop.
        if (d.attempts_ended == attempts || d.attempt_succeeded || d.fingerprint.empty())
            break;
        // Stopped for the user's trust in the manager's key.
        if (!accepted.empty() && accepted != d.fingerprint && o.trust_key) {
            password->wipe();
            return say(err, kFailed,
                       "the Domain Manager at " + d.trust_address + " shows the key " + d.fingerprint +
                           ", not the one given with --trust-key; nothing was sent");
        }
        // Only the first attempt may ask, and only on a terminal. If the second attempt stops for
        // trust again, it is refused.
        if (attempt > 0 || !isatty(STDIN_FILENO)) {
            password->wipe();
            return refuse_untrusted(d, err);
        }
        if (!ask_trust(d, err)) {
            password->wipe();
            return say(err, kFailed, "the Domain Manager's key was not trusted; nothing was sent");
        }
        // The second attempt sends the key the user accepted.
        accepted = d.fingerprint;
    }
    // The engine has its own copy (and wipes it once used).
    password->wipe();
    bool logged_in;
    {
        auto guard = Session::lock();
        // Logged in without a list by the deadline: a user with no domains.
        logged_in = Session::ddm().state == kConnected;
    }
    if (!logged_in) {
        std::string engine_reason;
        {
            auto guard = Session::lock();
            // The engine's own reason counts only when an attempt ended without success.
            if (Session::ddm().attempts_ended && !Session::ddm().attempt_succeeded)
                engine_reason = Session::ddm().reason;
        }
        if (!engine_reason.empty()) {
            // The engine's reason names the cause; nothing there is "not found".
            static const char *const kAbsent[] = {"No Domain Manager found on the network.",
                                                  "Nothing answers at that address.",
                                                  "No answer from the Domain Manager."};
            // Only these exact reasons give kNotFound; any other reason from the engine gives
            // kFailed.
            const bool absent = std::any_of(std::begin(kAbsent), std::end(kAbsent),
                                            [&](const char *t) { return engine_reason == t; });
            return say(err, absent ? kNotFound : kFailed,
                       "log-in to the Domain Manager " + where(o) + " failed: " + engine_reason);
        }
        // With neither a reason from the engine nor an ending line before the deadline, the result
        // is treated as no answer and gives kNotFound.
        if (!ended)
            return say(err, kNotFound,
                       "log-in to the Domain Manager " + where(o) + ": no answer within " + seconds_text(o.wait_s));
        // Here ended is true, and an ending line always sets reason when none was kept earlier, so
        // reason is not null. Its hint is appended when it is not empty.
        std::string text = "log-in to the Domain Manager " + where(o) + " failed: " + reason_line;
        if (reason->hint[0])
            text += std::string(" (") + reason->hint + ")";
        return say(err, reason->status, text);
    }
    // Without --domain, the log-in alone completes the work.
    if (!o.domain)
        return -1;

    std::vector<std::string> domains;
    std::string manager;
    {
        auto guard = Session::lock();
        domains = Session::ddm().domains;
        manager = Session::ddm().manager;
    }
    const std::string &name = *o.domain;
    // The domain must match an entry in the list exactly. A case-insensitive match is offered as a
    // hint; otherwise the known domains are listed.
    if (std::find(domains.begin(), domains.end(), name) == domains.end()) {
        std::string hint;
        for (const std::string &d : domains)
            if (!d.empty() && strcasecmp(d.c_str(), name.c_str()) == 0)
                hint = " (did you mean \"" + d + "\"?)";
        return say(err, kNotFound,
                   "no domain \"" + name + "\" for " + o.user + " on the Domain Manager at " + manager +
                       (hint.empty() ? " (domains: " + joined(domains) + ")" : hint));
    }
    updateLibDdmSelectDomain(name.c_str());
    // --wait bounds the log-in and the domain change together.
    const Clock::time_point select_deadline = deadline;
    // The wait ends when the named domain becomes current or the connection drops. The checks
    // below tell these cases apart, in this order: interrupt, lost connection, timeout.
    const bool selected = Session::wait(select_deadline, [&] {
        const DdmInfo &d = Session::ddm();
        return d.state != kConnected || d.domain == name;
    });
    int state;
    {
        auto guard = Session::lock();
        state = Session::ddm().state;
    }
    if (Session::interrupted())
        return say(err, kFailed, "interrupted while choosing the domain \"" + name + "\"");
    if (state != kConnected)
        return say(err, kFailed, "the Domain Manager connection ended before the domain \"" + name +
                                     "\" became the current one");
    if (!selected)
        return say(err, kNotFound, "the domain \"" + name + "\" did not become the current one in time");
    // Racks seen before belong to the network left behind.
    Session::forget_racks();
    return -1;
}

int ddm_print_domains(const DdmOptions &o, std::FILE *out)
{
    DdmInfo d;
    {
        auto guard = Session::lock();
        d = Session::ddm();
    }
    std::vector<std::string> domains;
    // Empty names are dropped before either form of output is written.
    for (const std::string &name : d.domains)
        if (!name.empty())
            domains.push_back(name);
    if (o.json) {
        std::unique_ptr<json_t, JsonFree> j(json_object());
        json_object_set_new(j.get(), "manager", json_text(d.manager));
        json_object_set_new(j.get(), "user", json_text(o.user));
        json_t *a = json_array();
        for (const std::string &name : domains)
            json_array_append_new(a, json_text(name));
        json_object_set_new(j.get(), "domains", a);
        // current is JSON null when no domain is selected.
        json_object_set_new(j.get(), "current", d.domain.empty() ? json_null() : json_text(d.domain));
        // json_dumps returns a malloc'd text, which is released with free. A null result prints
        // nothing.
        char *text = json_dumps(j.get(), JSON_INDENT(2) | JSON_PRESERVE_ORDER);
        if (text) {
            std::fprintf(out, "%s\n", text);
            free(text);
        }
    } else if (domains.empty()) {
        std::fprintf(out, "%s has no domains on the Domain Manager at %s\n", shown(o.user).c_str(),
                     shown(d.manager).c_str());
    } else {
        // Only the current domain has a value in the CURRENT column; the other rows carry just the
        // name.
        std::fprintf(out, "%-32s %s\n", "DOMAIN", "CURRENT");
        for (const std::string &name : domains) {
            if (name == d.domain)
                std::fprintf(out, "%-32s yes\n", shown(name).c_str());
            else
                std::fprintf(out, "%s\n", shown(name).c_str());
        }
    }
    std::fflush(out);
    return 0;
}

void ddm_log_out()
{
    if (!g_log_in_sent)
        return;
    // The flag is cleared first, so a second call does nothing.
    g_log_in_sent = false;
    bool connected;
    {
        auto guard = Session::lock();
        // The state is read before logging out. Only a session that was connected is waited for,
        // for up to 3 s, until it no longer reports a connection.
        connected = Session::ddm().state == kConnected;
    }
    updateLibDdmLogOut();
    if (connected)
        (void)Session::wait_through_interrupt(Clock::now() + 3s,
                                              [] { return Session::ddm().state != kConnected; });
}

}  // namespace ctl
