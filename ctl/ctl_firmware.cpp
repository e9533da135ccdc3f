// Firmware: update, from the built-in release or a folder.
#include "ctl/ctl_command.h"

#include "core/cdefaultfirmware.h"
#include "core/json.h"
#include "core/text.h"
#include "core/values.h"

#include <QDir>
#include <QUrl>

#include <algorithm>
#include <unistd.h>

namespace ctl {

using namespace core;
using namespace std::chrono_literals;

namespace {

// The built-in release, copied out of the program (removed again at exit).
std::string builtin_firmware_folder()
{
    const QString url = cDefaultFirmware::extract();
    return url.isEmpty() ? std::string() : QUrl(url).toLocalFile().toStdString();
}

}  // namespace

int cmd_update(const Options &o)
{
    std::string folder;
    // The command line has checked that it is a folder.
    if (o.folder)
        folder = QDir(QString::fromStdString(*o.folder)).absolutePath().toStdString();
    RackInfo r;
    if (int e = find_rack(o, o.args[0], Need::Ready, &r); e >= 0)
        return e;
    const std::string model = model_name(r.model_id.data());
    if (!o.folder) {
        if (model == "Cedar")
            return fail(kFailed, "the built-in release has no firmware for Cedar racks; give --folder DIR");
        folder = builtin_firmware_folder();
        if (folder.empty())
            return fail(kFailed, "the built-in firmware release could not be copied out");
    }
    size_t from;
    {
        auto guard = Session::lock();
        from = Session::events().size();
    }
    if (!Session::update_firmware(r.name, folder))
        return fail(kFailed, "the engine did not take the update of \"" + r.name + "\"");
    const bool bar = !o.json && isatty(fileno(g_out));
    const std::string rack = shown(r.name);
    int percent_shown = -1;
    bool ended = false, success = false;
    std::string message;
    auto show = [&](int percent) {
        // Plain lines every 10 %; the bar and JSON lines at every step.
        if (percent == percent_shown ||
            (!o.json && !bar && percent / 10 == percent_shown / 10 && percent != 100 && percent_shown >= 0))
            return;
        percent_shown = percent;
        if (o.json) {
            JsonPtr j(json_pack("{s:s, s:s%, s:i}", "event", "update-progress", "rack", r.name.data(), r.name.size(),
                                "percent", percent));
            print_json(j.get(), true);
        } else if (bar) {
            const int width = 40, filled = std::clamp(percent, 0, 100) * width / 100;
            std::fprintf(g_out, "\r%s [%s%s] %3d%%", rack.c_str(), std::string(size_t(filled), '#').c_str(),
                         std::string(size_t(width - filled), ' ').c_str(), percent);
        } else {
            std::fprintf(g_out, "%s: update %d%%\n", rack.c_str(), percent);
        }
        std::fflush(g_out);
    };
    // The engine ends every update itself (each wait has its own time-out of
    // 10 s), so this waits for the end, with progress on the way; an engine
    // that says nothing for longer than that is not waited for forever.
    const auto silence = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::max(o.wait_s, 30.0)));
    Clock::time_point heard = Clock::now();
    size_t ended_at = 0;
    while (!ended && !Session::interrupted() && Clock::now() - heard < silence) {
        std::vector<int> progress;
        bool news = false;
        (void)Session::wait(std::min(Clock::now() + 1s, heard + silence), [&] {
            const std::vector<Event> &events = Session::events();
            for (; from < events.size() && !ended; ++from) {
                const Event &e = events[from];
                if (e.rack != r.name)
                    continue;
                if (e.kind == Event::UpdateStarted || e.kind == Event::UpdateProgress)
                    news = true;
                if (e.kind == Event::UpdateProgress)
                    progress.push_back(e.value);
                if (e.kind == Event::UpdateEnded) {
                    ended = true;
                    ended_at = from;
                    success = e.value != 0;
                    message = e.text;
                }
            }
            return ended || news;
        }, nullptr, 0s);  // each turn would ask for a list report, and every rack for its version
        if (news)
            heard = Clock::now();
        for (int p : progress)
            show(p);
    }
    if (bar && percent_shown >= 0)
        std::fprintf(g_out, "\n");
    if (!ended && Session::interrupted())
        return fail(kFailed, "interrupted; the update of \"" + r.name + "\" was abandoned");
    if (!ended)
        return fail(kFailed, "the engine reported nothing on the update of \"" + r.name + "\" for " +
                                 seconds_text(std::chrono::duration<double>(silence).count()));
    if (!success)
        return fail(kFailed, "update of \"" + r.name + "\" failed: " + message);
    // The engine asks the rack for its version as the update ends; answers
    // that came during the update tell the version before it.
    std::string version;
    from = ended_at + 1;
    (void)Session::wait(deadline_after(o.wait_s), [&] {
        const std::vector<Event> &events = Session::events();
        for (; from < events.size() && version.empty(); ++from)
            if (events[from].rack == r.name && events[from].kind == Event::VersionRead)
                version = std::to_string(events[from].major) + "." + std::to_string(events[from].minor) + "." +
                          std::to_string(events[from].box);
        return !version.empty();
    });
    if (o.json) {
        JsonPtr j(json_pack("{s:s, s:s%, s:b, s:o}", "event", "update-ended", "rack", r.name.data(), r.name.size(),
                            "success", 1, "firmware", version.empty() ? json_null() : json_string(version.c_str())));
        print_json(j.get(), true);
    } else {
        std::fprintf(g_out, "%s: firmware updated%s\n", rack.c_str(),
                     version.empty() ? " (the rack did not tell its new version in time)" : (" to " + version).c_str());
    }
    return kOk;
}

}  // namespace ctl
