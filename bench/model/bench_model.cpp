// The model's two costs a user feels:
//  1. From a gain driver change in the GUI thread to CMD_SET_PRE leaving the
//     engine's socket (and arriving at the simulated local ConMon server).
//  2. With 32 racks of 64 preamps each reporting 10 changes a second, the GUI
//     thread's time per device-list update and per preamp report, and the
//     process's resident memory.
// The engine side of (1) runs its real request ring, wake-up, dispatch and
// send rule on a thread of its own beside the simulated server; a rack enters
// its device table directly, as the routing client is not in this program.
// (2) feeds the real report callbacks from a thread that plays the engine.
// With --window the real main window is loaded (offscreen) and shows the
// first rack's preamps, so bindings take their share of the GUI thread.
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>

#include "engine/engine_internal.h"
#include "engine/updatelib.h"
#include "model/cadaptingccdriver.h"
#include "model/cdtdevice.h"
#include "model/cdtdevicelist.h"
#include "model/cdtpreamp.h"
#include "model/dtbridge.h"
#include "sim/conmon_server.h"
#include "sim/netns.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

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

// --- 1: gain change to CMD_SET_PRE ---

constexpr uint8_t kBenchRackId[8] = {0x42, 0x65, 0x6e, 0x63, 0x68, 0, 0, 1};
std::atomic<int64_t> g_sent_ns{0};
std::atomic<int64_t> g_arrived_ns{0};
std::atomic<uint16_t> g_arrived_gain{0};

void on_dispatch(const EngineRequest &request, DispatchAction action)
{
    if (request.type == kRequestSetPreamp && action == DispatchAction::Applied)
        g_sent_ns.store(now_ns());
}

bool on_rack_control(void *, const osim_control_t *msg, uint8_t *, uint16_t *)
{
    if (msg->body_len >= 6 && msg->body[1] == 1) {
        g_arrived_gain.store(uint16_t(msg->body[4] | msg->body[5] << 8));
        g_arrived_ns.store(now_ns());
    }
    return false;
}

// The simulated local server with one rack, on a thread of its own.
struct SimServer {
    aud_env_t *env = nullptr;
    osim_conmon_t *server = nullptr;
    std::thread thread;
    std::atomic<bool> stop{false};

    bool start()
    {
        if (aud_env_new(AUD_ENV_FLAG_LOGGER | AUD_ENV_FLAG_RUNLOOP, &env) != AUD_SUCCESS)
            return false;
        osim_conmon_config_t config;
        osim_conmon_config_init(&config);
        config.port = 0;
        std::memset(config.device_id, 0, sizeof config.device_id);
        if (osim_conmon_new(aud_env_get_runloop(env), &config, &server) != AUD_SUCCESS ||
            osim_conmon_add_device(server, "Bench", kBenchRackId, 3, on_rack_control, nullptr) !=
                AUD_SUCCESS)
            return false;
        thread = std::thread([this] {
            while (!stop) {
                const aud_utime_t wait{0, 2000};
                (void)aud_runloop_process_once(aud_env_get_runloop(env), &wait);
            }
        });
        return true;
    }
    void finish()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
        osim_conmon_release(server);
        aud_env_destroy(env);
    }
};

// The engine's set-up, a rack in its table, then turns of its loop: wait for
// a wake-up, dispatch what the ring holds.
struct EngineThread {
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<int> ready{0};  // 1 up, -1 failed

    void start(uint16_t port)
    {
        thread = std::thread([this, port] {
            engine_set_service_ports(1, port);
            if (!engine_set_up()) {
                ready = -1;
                return;
            }
            DeviceSlot *slot = device_slot(0);
            std::snprintf(slot->name, sizeof slot->name, "Bench");
            std::memcpy(slot->device_id, kBenchRackId, 8);
            slot->active = 1;
            ready = 1;
            while (!stop) {
                engine_run_loop_once(100000);
                while (engine_ring_dispatch_one()) {
                }
            }
            engine_tear_down();
        });
    }
    void finish()
    {
        stop = true;
        engine_wake();
        if (thread.joinable())
            thread.join();
    }
};

bool wait_ns(const std::atomic<int64_t> &value, int64_t after, int64_t limit_ns)
{
    const int64_t deadline = now_ns() + limit_ns;
    while (value.load() <= after) {
        if (now_ns() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

int bench_gain_to_send(cDTDeviceList &model)
{
    SimServer sim;
    if (!sim.start()) {
        std::fprintf(stderr, "simulated server did not start\n");
        return 1;
    }
    // The engine writes a line per setting to standard output; keep it off
    // the terminal while measuring.
    std::fflush(stdout);
    const int saved_stdout = dup(1);
    const int devnull = open("/dev/null", O_WRONLY);
    (void)dup2(devnull, 1);

    engine_set_dispatch_trace(on_dispatch);
    EngineThread engine;
    engine.start(osim_conmon_port(sim.server));
    while (engine.ready == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    sDTDeviceSetup setup;
    std::snprintf(setup.name, sizeof setup.name, "Bench");
    setup.deviceType = 0;
    setup.preampsReady = true;
    for (int c = 0; c < 64; ++c) {
        sDTPreampSetup preamp;
        std::snprintf(preamp.name, sizeof preamp.name, "ch %d", c);
        preamp.state = {84, 0x8000, false, false};
        setup.preamps.append(preamp);
    }
    model.deviceListCallbackInternalSlot({setup});
    auto *driver = qobject_cast<cAdaptingCCDriver *>(model.findDevice("Bench")->preamp(5)->gainDriver());

    std::vector<double> to_sent, to_arrival;
    const int rounds = 2000;
    int lost = 0;
    for (int i = 0; i < rounds && engine.ready == 1; ++i) {
        // Alternating around 0 dB, never the value before.
        const int value = 0x8000 + (i % 2 == 0 ? i + 1 : -(i + 1));
        const int64_t sent_before = g_sent_ns.load();
        const int64_t arrived_before = g_arrived_ns.load();
        const int64_t t0 = now_ns();
        driver->setNetworkValue(value);
        if (!wait_ns(g_sent_ns, sent_before, 1000000000) ||
            !wait_ns(g_arrived_ns, arrived_before, 1000000000)) {
            ++lost;
            continue;
        }
        to_sent.push_back(double(g_sent_ns.load() - t0) / 1000.0);
        to_arrival.push_back(double(g_arrived_ns.load() - t0) / 1000.0);
        // Let the answer come back before the next change, as a hand does.
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    engine.finish();
    engine_set_dispatch_trace(nullptr);
    sim.finish();
    std::fflush(stdout);
    (void)dup2(saved_stdout, 1);
    close(saved_stdout);
    close(devnull);

    if (engine.ready != 1) {
        std::fprintf(stderr, "engine set-up failed\n");
        return 1;
    }
    std::printf("gain driver change -> CMD_SET_PRE sent (%zu changes, %d lost):\n", to_sent.size(), lost);
    std::printf("  left the socket:        median %7.1f us  p99 %7.1f us  max %7.1f us\n",
                percentile(to_sent, 0.5), percentile(to_sent, 0.99), percentile(to_sent, 1.0));
    std::printf("  at the local server:    median %7.1f us  p99 %7.1f us  max %7.1f us  (goal p99 < 2000 us)\n",
                percentile(to_arrival, 0.5), percentile(to_arrival, 0.99), percentile(to_arrival, 1.0));
    return lost ? 1 : 0;
}

// --- 2: 32 racks of 64 preamps ---

enum class Kind : char { List, Status };
std::mutex g_kinds_lock;
std::deque<Kind> g_kinds;
cDTDeviceList *g_model = nullptr;
std::vector<double> g_list_us, g_status_us;

class BenchApplication : public QGuiApplication
{
public:
    using QGuiApplication::QGuiApplication;

    // Times each report the bridge queued for the model, in the order posted.
    bool notify(QObject *receiver, QEvent *event) override
    {
        if (receiver != g_model || event->type() != QEvent::MetaCall)
            return QGuiApplication::notify(receiver, event);
        Kind kind = Kind::Status;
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
        (kind == Kind::List ? g_list_us : g_status_us).push_back(us);
        return result;
    }
};

constexpr int kRacks = 32;
constexpr int kPreamps = 64;

// The engine's side: its stored states, the list it builds from them, and
// the reports it fires.
struct NetworkFeeder {
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> channel_names;
    uint16_t gain[kRacks][kPreamps];
    uint8_t flags[kRacks][kPreamps];

    NetworkFeeder()
    {
        for (int r = 0; r < kRacks; ++r) {
            names.push_back("Stage Rack " + std::to_string(r));
            channel_names.emplace_back();
            for (int c = 0; c < kPreamps; ++c) {
                channel_names.back().push_back("Input " + std::to_string(c + 1));
                gain[r][c] = 0x8000;
                flags[r][c] = 0;
            }
        }
    }
    void post(Kind kind)
    {
        std::lock_guard<std::mutex> guard(g_kinds_lock);
        g_kinds.push_back(kind);
    }
    void report_list()
    {
        std::vector<DeviceReport> reports(kRacks);
        static const uint8_t kIds[3][8] = {{'K', 'R', 'V', 'L', 'A', 'S', 'T', 0},
                                           {'K', 'R', 'V', 'L', 'B', 'I', 'R', 0},
                                           {'K', 'R', 'V', 'L', 'C', 'E', 'D', 0}};
        for (int r = 0; r < kRacks; ++r) {
            DeviceReport &d = reports[size_t(r)];
            std::memset(&d, 0, sizeof d);
            d.next = r + 1 < kRacks ? &reports[size_t(r + 1)] : nullptr;
            d.name = names[size_t(r)].data();
            std::memcpy(d.model_id, kIds[r % 3], 8);
            d.supported = 1;
            d.channel_count = kPreamps;
            d.preamps_complete = 1;
            for (int c = 0; c < kPreamps; ++c) {
                ChannelReport &ch = d.channels[c];
                ch.type = c < 8 ? 80 : 84;
                ch.name = channel_names[size_t(r)][size_t(c)].data();
                ch.gain = gain[r][c];
                ch.pad = flags[r][c] & 1;
                ch.phantom = (flags[r][c] >> 1) & 1;
            }
        }
        post(Kind::List);
        deviceListCallback(reports.data());
    }
    void report_change(int r, int step)
    {
        const int c = (step * 7 + r) % kPreamps;
        gain[r][c] = uint16_t(0x8500 + (step * 97 + r * 13) % 0x3700);
        flags[r][c] = uint8_t(step & 3);
        post(Kind::Status);
        micPreStatusCallback(names[size_t(r)].c_str(), uint8_t(c), c < 8 ? 80 : 84, gain[r][c],
                             flags[r][c] & 1, (flags[r][c] >> 1) & 1);
    }
};

int bench_network(BenchApplication &app, cDTDeviceList &model, bool window, double seconds,
                  int list_period_ms)
{
    QQmlApplicationEngine qml;
    if (window) {
        QQuickStyle::setStyle(QStringLiteral("Material"));
        qml.addImportPath(QStringLiteral("qrc:/"));
        qml.rootContext()->setContextProperty("dtDeviceList", &model);
        qml.rootContext()->setContextProperty("defaultFirmwarePath", QString());
        qml.rootContext()->setContextProperty("defaultFirmwareVersion", QStringLiteral("1.4"));
        qml.rootContext()->setContextProperty("appVersion", QStringLiteral("1.0"));
        qml.rootContext()->setContextProperty("appBuildNumber", QStringLiteral("0"));
        qml.rootContext()->setContextProperty("appRevision", QStringLiteral("bench"));
        qml.load(QUrl(QStringLiteral("qrc:/main.qml")));
        if (qml.rootObjects().isEmpty()) {
            std::fprintf(stderr, "main.qml did not load\n");
            return 1;
        }
    }
    NetworkFeeder feeder;
    feeder.report_list();
    app.processEvents();
    g_list_us.clear();
    g_status_us.clear();
    const long rss_start = status_kb("VmRSS:");

    // 10 changes a second per rack, spread over each 100 ms; the list as
    // often as list_period_ms.
    std::atomic<bool> done{false};
    std::thread engine([&] {
        const auto start = Clock::now();
        auto next_list = start + std::chrono::milliseconds(list_period_ms);
        for (int step = 0;; ++step) {
            const auto tick = start + std::chrono::milliseconds(100 * step);
            if (tick - start > std::chrono::duration<double>(seconds))
                break;
            for (int r = 0; r < kRacks; ++r) {
                std::this_thread::sleep_until(tick + std::chrono::microseconds(100000 * r / kRacks));
                feeder.report_change(r, step);
            }
            if (Clock::now() >= next_list) {
                feeder.report_list();
                next_list += std::chrono::milliseconds(list_period_ms);
            }
        }
        done = true;
    });
    while (!done)
        app.processEvents(QEventLoop::AllEvents, 20);
    engine.join();
    app.processEvents();

    std::printf("32 racks x 64 preamps, 10 changes/s per rack, list every %d ms, %.0f s%s:\n",
                list_period_ms, seconds, window ? ", main window shown" : ", model only");
    std::printf("  device-list update (GUI thread): %zu updates, median %7.1f us  p99 %7.1f us  max %7.1f us  (goal max < 50000 us)\n",
                g_list_us.size(), percentile(g_list_us, 0.5), percentile(g_list_us, 0.99),
                percentile(g_list_us, 1.0));
    std::printf("  preamp report (GUI thread):      %zu reports, median %7.1f us  p99 %7.1f us  max %7.1f us\n",
                g_status_us.size(), percentile(g_status_us, 0.5), percentile(g_status_us, 0.99),
                percentile(g_status_us, 1.0));
    std::printf("  resident memory: %ld KB at start, %ld KB at end, peak %ld KB  (goal < 153600 KB)\n",
                rss_start, status_kb("VmRSS:"), status_kb("VmHWM:"));
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    bool window = false;
    double seconds = 20;
    int list_period_ms = 500;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--window")
            window = true;
        else if (arg == "--seconds" && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (arg == "--list-ms" && i + 1 < argc)
            list_period_ms = std::max(20, std::atoi(argv[++i]));
    }
    // The engine's browse sends mDNS: keep it on this machine.
    std::string why;
    if (!osim_enter_private_network(&why)) {
        std::fprintf(stderr, "bench-model needs a private network namespace (root): %s\n", why.c_str());
        return 1;
    }
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND"))
        qputenv("QT_QUICK_BACKEND", "software");
    BenchApplication app(argc, argv);
    dtRegisterMetaTypes();
    dtRegisterQmlTypes();
    cDTDeviceList model;
    g_model = &model;
    dtBridgeSetModel(&model);

    int rc = bench_gain_to_send(model);
    // The second part starts from an empty list.
    model.deviceListCallbackInternalSlot({});
    app.sendPostedEvents(nullptr, QEvent::DeferredDelete);
    rc |= bench_network(app, model, window, seconds, list_period_ms);
    dtBridgeClearModel();
    return rc;
}
