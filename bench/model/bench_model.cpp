// The model's costs a user feels, over the whole program minus the window's
// drawing: the engine thread, the simulated local ConMon server and 32
// simulated racks of 64 preamps (found over mDNS, opened over ARCP), the
// report bridge and the device list model.
//  1. From a gain driver change in the GUI thread to CMD_SET_PRE leaving the
//     engine's socket.
//  2. With every rack turning 10 controls a second, the GUI thread's time per
//     device-list update and per preamp report, and the process's resident
//     memory. The window's Refresh key is pressed every --list-ms so whole
//     device lists keep arriving.
// With --window the real main window is loaded (offscreen, software) and
// shows the first rack's preamps, so its bindings take their share.
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>

#include "engine/engine_internal.h"
#include "engine/updatelib.h"
#include "model/cadaptingccdriver.h"
#include "model/cdtdevice.h"
#include "model/cdtdevicelist.h"
#include "model/cdtpreamp.h"
#include "model/dtbridge.h"
#include "sim/netns.h"
#include "sim/racks/rack_thread.h"

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned kRacks = 32;
constexpr uint8_t kPreamps = 64;

int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

long status_kb(const char *key)
{
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long kb = -1;
    const size_t n = std::strlen(key);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, key, n) == 0)
            kb = std::strtol(line + n, nullptr, 10);
    std::fclose(f);
    return kb;
}

// --- the engine's reports, each timed where the GUI thread applies it ---

enum class Kind : char { List, Status, Other };
std::mutex g_kinds_lock;
std::deque<Kind> g_kinds;
cDTDeviceList *g_model = nullptr;
bool g_measuring = false;
std::vector<double> g_list_us, g_status_us;

// Every report reaches the model as one queued call, in the order posted;
// noting its kind first lets the GUI thread tell them apart.
void posting(Kind kind)
{
    std::lock_guard<std::mutex> guard(g_kinds_lock);
    g_kinds.push_back(kind);
}

void timedDeviceList(const DeviceReport *first)
{
    posting(Kind::List);
    deviceListCallback(first);
}
void timedMicPreStatus(const char *device, uint8_t preamp, uint32_t type, uint16_t gain, uint8_t pad,
                       uint8_t phantom)
{
    posting(Kind::Status);
    micPreStatusCallback(device, preamp, type, gain, pad, phantom);
}
void timedMicPreName(const char *device, uint8_t preamp, const char *channel)
{
    posting(Kind::Other);
    micPreNameCallback(device, preamp, channel);
}
void timedDeviceRemoved(const char *device)
{
    posting(Kind::Other);
    deviceRemovedCallback(device);
}
void timedFirmwareVersion(const char *device, uint8_t major, uint8_t minor, uint8_t box)
{
    posting(Kind::Other);
    firmwareVersionCallback(device, major, minor, box);
}
void timedAvailableNICs(uint16_t count, const NicEntry *entries, const NicEntry *primary,
                        const NicEntry *secondary)
{
    posting(Kind::Other);
    availableNICsCallback(count, entries, primary, secondary);
}
void timedNicsChanged(bool success)
{
    posting(Kind::Other);
    nicsChangedCallback(success);
}
void timedDdmStatus(int state, const char *ddm_name, const char *domain, int reserved)
{
    posting(Kind::Other);
    ddmStatusCallback(state, ddm_name, domain, reserved);
}
void timedDdmDomains(uint32_t count, const char *const *names)
{
    posting(Kind::Other);
    ddmDomainsCallback(count, names);
}
void timedEvent(const char *line)
{
    posting(Kind::Other);
    eventCallback(line);
}
void timedUpdateStarted(const char *device)
{
    posting(Kind::Other);
    firmwareUpdateStartedCallback(device);
}
void timedUpdateProgress(const char *device, int percent)
{
    posting(Kind::Other);
    firmwareUpdateProgressCallback(device, percent);
}
void timedUpdateEnded(const char *device, bool success, const char *error_message)
{
    posting(Kind::Other);
    firmwareUpdateEndedCallback(device, success, error_message);
}

void registerTimedCallbacks()
{
    updateLibSetDeviceListCallback(timedDeviceList);
    updateLibSetMicPreNameCallback(timedMicPreName);
    updateLibSetMicPreStatusCallback(timedMicPreStatus);
    updateLibSetDeviceRemovedCallback(timedDeviceRemoved);
    updateLibSetFirmwareVersionCallback(timedFirmwareVersion);
    updateLibSetAvailableNICsCallback(timedAvailableNICs);
    updateLibSetNicsChangedCallback(timedNicsChanged);
    updateLibSetDdmStatusCallback(timedDdmStatus);
    updateLibSetDdmDomainsCallback(timedDdmDomains);
    updateLibSetEventCallback(timedEvent);
    updateLibSetFirmwareUpdateStartedCallback(timedUpdateStarted);
    updateLibSetFirmwareUpdateProgressCallback(timedUpdateProgress);
    updateLibSetFirmwareUpdateEndedCallback(timedUpdateEnded);
}

class BenchApplication : public QGuiApplication
{
public:
    using QGuiApplication::QGuiApplication;

    bool notify(QObject *receiver, QEvent *event) override
    {
        if (receiver != g_model || event->type() != QEvent::MetaCall)
            return QGuiApplication::notify(receiver, event);
        Kind kind = Kind::Other;
        {
            std::lock_guard<std::mutex> guard(g_kinds_lock);
            if (!g_kinds.empty()) {
                kind = g_kinds.front();
                g_kinds.pop_front();
            }
        }
        const int64_t t0 = now_ns();
        const bool result = QGuiApplication::notify(receiver, event);
        const double us = double(now_ns() - t0) / 1000.0;
        if (g_measuring && kind == Kind::List)
            g_list_us.push_back(us);
        else if (g_measuring && kind == Kind::Status)
            g_status_us.push_back(us);
        return result;
    }
};

// --- 1: gain change to CMD_SET_PRE ---

std::mutex g_sent_lock;
std::condition_variable g_sent_cv;
int64_t g_sent_ns = 0;

void on_dispatch(const EngineRequest &request, DispatchAction action)
{
    if (request.type != kRequestSetPreamp || action != DispatchAction::Applied)
        return;
    const int64_t now = now_ns();
    std::lock_guard<std::mutex> guard(g_sent_lock);
    g_sent_ns = now;
    g_sent_cv.notify_all();
}

bool process_until(QGuiApplication &app, const std::function<bool()> &done, int limit_ms)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
    while (!done()) {
        if (Clock::now() > deadline)
            return false;
        app.processEvents(QEventLoop::AllEvents, 5);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

bool bench_gain_to_send(QGuiApplication &app, cDTDevice *device, std::vector<double> *out)
{
    auto *driver = qobject_cast<cAdaptingCCDriver *>(device->preamp(5)->gainDriver());
    int value = driver->networkValue();
    // About 12 s of turning, so the engine's 10 s checks fall inside.
    for (int i = 0; i < 4000; ++i) {
        // Steps of 1 dB up and down, never the value before.
        value += (i / 20) % 2 ? -256 : 256;
        value = std::clamp(value, driver->min(), driver->max());
        std::unique_lock<std::mutex> guard(g_sent_lock);
        const int64_t before = g_sent_ns;
        const int64_t t0 = now_ns();
        driver->setNetworkValue(value);
        // Sleep, not spin, until the engine thread has sent it: on two busy
        // cores a spinning waiter would take the engine thread's time. A
        // change held up for long is a result too, so wait long.
        if (!g_sent_cv.wait_for(guard, std::chrono::seconds(10), [&] { return g_sent_ns > before; })) {
            std::fprintf(stderr, "change %d to %04x was not sent within 10 s; %d requests queued\n", i,
                         value, engine_ring_count());
            return false;
        }
        out->push_back(double(g_sent_ns - t0) / 1000.0);
        guard.unlock();
        // The rack's echo comes back as the knob's hand moves on.
        process_until(app, [] { return false; }, 2);
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    bool window = false;
    double seconds = 20;
    int list_ms = 500;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--window")
            window = true;
        else if (arg == "--seconds" && i + 1 < argc)
            seconds = std::max(1.0, std::atof(argv[++i]));
        else if (arg == "--list-ms" && i + 1 < argc)
            list_ms = std::max(20, std::atoi(argv[++i]));
    }
    // The engine's browse and the racks' adverts are mDNS: keep them here.
    std::string why;
    if (!osim_enter_private_network(&why)) {
        std::fprintf(stderr, "bench-model needs a private network namespace (root): %s\n", why.c_str());
        return 1;
    }
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND"))
        qputenv("QT_QUICK_BACKEND", "software");
    // The engine writes a line to standard output per setting and per
    // command; keep them off the results.
    std::fflush(stdout);
    const int results = dup(1);
    const int devnull = open("/dev/null", O_WRONLY);
    (void)dup2(devnull, 1);
    FILE *report = fdopen(results, "w");

    // The simulated network on a thread of its own; a short loop slice, so
    // the racks' part stays small beside the engine's.
    osim::RackThread sim;
    osim::RackThreadOptions sim_options;
    sim_options.slice_us = 1000;
    if (!sim.start(sim_options)) {
        std::fprintf(stderr, "simulated network did not start\n");
        return 1;
    }
    BenchApplication app(argc, argv);
    dtRegisterMetaTypes();
    dtRegisterQmlTypes();
    auto model = std::make_unique<cDTDeviceList>();
    g_model = model.get();
    dtBridgeSetModel(model.get());
    registerTimedCallbacks();
    engine_set_dispatch_trace(on_dispatch);
    engine_set_service_ports(1, sim.port());
    if (updateLibStart() != 1) {
        std::fprintf(stderr, "engine did not start\n");
        return 1;
    }

    std::unique_ptr<QQmlApplicationEngine> qml;
    if (window) {
        QQuickStyle::setStyle(QStringLiteral("Material"));
        qml = std::make_unique<QQmlApplicationEngine>();
        qml->addImportPath(QStringLiteral("qrc:/"));
        QQmlContext *context = qml->rootContext();
        context->setContextProperty("dtDeviceList", model.get());
        context->setContextProperty("defaultFirmwarePath", QString());
        context->setContextProperty("defaultFirmwareVersion", QStringLiteral("1.4"));
        context->setContextProperty("appVersion", QStringLiteral("1.0"));
        context->setContextProperty("appBuildNumber", QStringLiteral("0"));
        context->setContextProperty("appRevision", QStringLiteral("bench"));
        qml->load(QUrl(QStringLiteral("qrc:/main.qml")));
        if (qml->rootObjects().isEmpty()) {
            std::fprintf(stderr, "main.qml did not load\n");
            return 1;
        }
    }

    // 32 racks of the three models join at once.
    const auto announced = Clock::now();
    sim.run([&](osim::RackNetwork &racks, osim_conmon_t *) {
        std::vector<osim::RackSpec> specs = osim::rack_specs(11, "Aster", kPreamps, "Aster", 1);
        for (auto &s : osim::rack_specs(11, "Birch", kPreamps, "Birch", 101))
            specs.push_back(s);
        for (auto &s : osim::rack_specs(10, "Cedar", kPreamps, "Cedar", 201))
            specs.push_back(s);
        (void)racks.add_racks(specs);
    });
    const auto all_listed = [&] {
        const QList<QObject *> devices = model->devices();
        if (devices.size() != int(kRacks))
            return false;
        for (QObject *o : devices)
            if (static_cast<cDTDevice *>(o)->preampCount() != kPreamps)
                return false;
        return true;
    };
    if (!process_until(app, all_listed, 60000)) {
        std::fprintf(stderr, "only %d racks listed with their preamps\n", int(model->devices().size()));
        return 1;
    }
    const double listed_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - announced).count();
    cDTDevice *first = static_cast<cDTDevice *>(model->devices().first());
    model->needDevicePreamps(first->name());
    if (!process_until(app, [&] { return first->preampsReady(); }, 10000)) {
        std::fprintf(stderr, "the first rack's preamps never arrived\n");
        return 1;
    }

    // Let the racks' set-up traffic (subscriptions, version requests) pass.
    process_until(app, [] { return false; }, 3000);
    std::vector<double> to_sent;
    const bool sent_all = bench_gain_to_send(app, first, &to_sent);

    // Every rack turns 10 controls a second; the Refresh key brings whole
    // lists meanwhile.
    std::atomic<bool> turning{true};
    std::thread hands([&] {
        const auto start = Clock::now();
        for (int step = 0; turning; ++step) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * step));
            sim.post([step](osim::RackNetwork &racks, osim_conmon_t *) {
                for (size_t r = 0; r < racks.size(); ++r) {
                    const uint8_t preamp = uint8_t((step * 7 + r) % kPreamps);
                    const uint16_t gain = uint16_t(0x8500 + (step * 97 + r * 13) % 0x3700);
                    (void)osim_rack_turn_control(racks.rack(r), preamp, gain, uint8_t(step & 3));
                }
            });
        }
    });
    g_measuring = true;
    const long rss_start = status_kb("VmRSS:");
    const auto start = Clock::now();
    auto next_refresh = start;
    while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
        if (Clock::now() >= next_refresh) {
            model->requestRefresh();
            next_refresh += std::chrono::milliseconds(list_ms);
        }
        app.processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    turning = false;
    hands.join();
    process_until(app, [] { return false; }, 300);
    g_measuring = false;
    const long rss_end = status_kb("VmRSS:");
    const long rss_peak = status_kb("VmHWM:");

    updateLibStop();
    engine_set_dispatch_trace(nullptr);
    dtBridgeClearModel();
    qml.reset();
    model.reset();
    sim.stop();

    std::fprintf(report, "32 simulated racks x 64 preamps listed with their preamps %.0f ms after they joined%s\n",
                 listed_ms, window ? "; main window shown (offscreen)" : "; no window");
    std::fprintf(report, "gain driver change -> CMD_SET_PRE left the socket (%zu changes%s):\n",
                 to_sent.size(), sent_all ? "" : ", some never sent");
    std::fprintf(report, "  median %7.1f us  p90 %7.1f us  p99 %7.1f us  max %7.1f us  (goal p99 < 2000 us)\n",
                 percentile(to_sent, 0.5), percentile(to_sent, 0.9), percentile(to_sent, 0.99),
                 percentile(to_sent, 1.0));
    std::fprintf(report, "10 controls/s turned on every rack, Refresh every %d ms, %.0f s:\n", list_ms, seconds);
    std::fprintf(report, "  device-list update (GUI thread): %zu updates, median %7.1f us  p99 %7.1f us  max %7.1f us  (goal max < 50000 us)\n",
                 g_list_us.size(), percentile(g_list_us, 0.5), percentile(g_list_us, 0.99),
                 percentile(g_list_us, 1.0));
    std::fprintf(report, "  preamp report (GUI thread):      %zu reports, median %7.1f us  p99 %7.1f us  max %7.1f us\n",
                 g_status_us.size(), percentile(g_status_us, 0.5), percentile(g_status_us, 0.99),
                 percentile(g_status_us, 1.0));
    std::fprintf(report, "  resident memory: %ld KB before, %ld KB after, peak %ld KB  (goal < 153600 KB)\n",
                 rss_start, rss_end, rss_peak);
    double load[1] = {0};
    if (getloadavg(load, 1) == 1)
        std::fprintf(report, "  (load average %.1f on %u cores while measuring: the tails grow with it)\n", load[0],
                     std::thread::hardware_concurrency());
    std::fclose(report);
    close(devnull);
    return sent_all ? 0 : 1;
}
