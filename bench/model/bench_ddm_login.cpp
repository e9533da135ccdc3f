// Logging in to a Domain Manager as the dialog does it, on loopback against
// the simulated Domain Manager: from the model's log-in request in the GUI
// thread (cDTDeviceList::ddmLogInManual) to the domain list arriving in the
// model (ddmAvailableDomainsChanged), through the engine thread's log-in
// flow (identify and log in over HTTPS, TLS control connection, hello,
// token, domain list) and its 100 ms tick, on which it takes the request
// and, after the flow, compares and reports the domain list. Each
// run logs out first and renames one domain, so the model must take a new
// list every time. --runs N sets the number of measured runs (default 20;
// one warm-up run before them is not counted).
#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "engine/engine_internal.h"
#include "engine/updatelib.h"
#include "model/cdtdevicelist.h"
#include "model/dtbridge.h"
#include "sim/ddm/ddm_racks.h"
#include "sim/ddm/ddm_sim.h"
#include "sim/netns.h"
#include "sim/racks/rack_thread.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kStepLimitMs = 30000;
const char kUser[] = "engineer";
const char kPassword[] = "ostrand";

// The simulated Domain Manager with one managed rack, on a loop thread of
// its own (the rack's local ConMon server is the engine's too).
class Sim
{
public:
    bool start()
    {
        osim::RackThreadOptions options;
        options.racks.mdns = false;
        if (!m_sim.start(options))
            return false;
        bool good = false;
        m_sim.run([&](osim::RackNetwork &racks, osim_conmon_t *server) { good = build(racks, server); });
        return good;
    }

    void stop()
    {
        m_sim.run([this](osim::RackNetwork &, osim_conmon_t *) {
            if (m_directory)
                m_directory->attach(nullptr);
            m_ddm.reset();
            m_directory.reset();
        });
        m_sim.stop();
    }

    uint16_t conmonPort() const { return m_sim.port(); }
    osim::ddm::DdmSim &ddm() { return *m_ddm; }

private:
    bool build(osim::RackNetwork &racks, osim_conmon_t *server)
    {
        if (racks.add_rack(osim::rack_spec("FOH Left", "Aster", 16, 1)) != AUD_SUCCESS)
            return false;
        m_directory = std::make_unique<osim::ddm::RackDirectory>(racks, server);
        if (m_directory->assign("FOH Left", 1) != AUD_SUCCESS)
            return false;
        osim::ddm::Options ddm;
        ddm.cert_dir = KOU_DDM_TEST_CA_DIR;
        ddm.https_port = 8443;
        ddm.user = kUser;
        ddm.password = kPassword;
        if (osim::ddm::DdmSim::create(m_sim.loop(), m_directory.get(), ddm, &m_ddm) != AUD_SUCCESS)
            return false;
        m_directory->attach(m_ddm.get());
        return true;
    }

    osim::RackThread m_sim;
    std::unique_ptr<osim::ddm::RackDirectory> m_directory;
    std::unique_ptr<osim::ddm::DdmSim> m_ddm;
};

// Runs the GUI thread's event loop until done() holds; false after limit.
// The times measured are taken in the model's signal handlers, not here.
bool waitUntil(const std::function<bool()> &done, int limitMs = kStepLimitMs)
{
    QElapsedTimer elapsed;
    elapsed.start();
    QEventLoop loop;
    QTimer check;
    check.setInterval(5);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done() || elapsed.elapsed() > limitMs)
            loop.quit();
    });
    check.start();
    if (!done())
        loop.exec();
    return done();
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Summary {
    double median = 0, min = 0, max = 0;
};

Summary summarise(std::vector<double> v)
{
    Summary s;
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    s.min = v.front();
    s.max = v.back();
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    int runs = 20;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
    }
    // The engine's browse sends mDNS, and the manager takes port 8443: both
    // stay in a namespace of our own.
    std::string why;
    if (!osim_enter_private_network(&why)) {
        std::fprintf(stderr, "bench-ddm-login needs a private network namespace (root): %s\n", why.c_str());
        return 1;
    }
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("KOU_DDM_CA", KOU_DDM_TEST_CA_DIR "/ca.crt");
    // The log-in flow writes its steps to standard output; keep them off the results.
    std::fflush(stdout);
    const int results = dup(1);
    const int devnull = open("/dev/null", O_WRONLY);
    (void)dup2(devnull, 1);
    FILE *report = fdopen(results, "w");

    Sim sim;
    if (!sim.start()) {
        std::fprintf(stderr, "simulated Domain Manager did not start\n");
        return 1;
    }
    QGuiApplication app(argc, argv);
    dtRegisterMetaTypes();
    auto model = std::make_unique<cDTDeviceList>();
    dtBridgeSetModel(model.get());
    dtRegisterEngineCallbacks();
    engine_set_service_ports(1, sim.conmonPort());
    if (updateLibStart() != 1) {
        std::fprintf(stderr, "engine did not start\n");
        return 1;
    }

    Clock::time_point connectedAt, listedAt;
    QString expected;
    QObject::connect(model.get(), &cDTDeviceList::ddmChanged, [&] {
        if (model->ddmLoggedIn() && connectedAt == Clock::time_point())
            connectedAt = Clock::now();
    });
    QObject::connect(model.get(), &cDTDeviceList::ddmAvailableDomainsChanged, [&] {
        if (listedAt == Clock::time_point() && model->ddmAvailableDomains().contains(expected))
            listedAt = Clock::now();
    });

    std::vector<double> toConnected, toList;
    int failed = 0;
    for (int run = 0; run <= runs; ++run) {
        // A new name each run: the engine reports only a list that changed.
        std::vector<osim::ddm::Domain> domains = osim::ddm::default_domains();
        domains.back().name = "Studio " + std::to_string(run);
        sim.ddm().set_domains(domains);
        expected = QString::fromStdString(domains.back().name);
        connectedAt = listedAt = Clock::time_point();
        // The engine takes requests on its 100 ms tick; a person clicks at
        // any point of it. Spread the runs over the tick instead of letting
        // them lock onto one phase of it.
        const Clock::time_point pauseEnd = Clock::now() + std::chrono::milliseconds(run * 37 % 100);
        waitUntil([&] { return Clock::now() >= pauseEnd; });

        const Clock::time_point asked = Clock::now();
        model->ddmLogInManual(QStringLiteral("127.0.0.1"), QString::fromLatin1(kUser), QString::fromLatin1(kPassword));
        const bool listed = waitUntil([&] { return listedAt != Clock::time_point(); });
        if (!listed) {
            ++failed;
        } else if (run > 0) {
            toConnected.push_back(ms(connectedAt - asked));
            toList.push_back(ms(listedAt - asked));
        }
        model->ddmLogOut();
        if (!waitUntil([&] { return !model->ddmLoggedIn() && sim.ddm().sessions() == 0; })) {
            std::fprintf(stderr, "run %d: the log-out did not end\n", run);
            ++failed;
            break;
        }
    }

    updateLibStop();
    dtBridgeClearModel();
    model.reset();
    sim.stop();

    const Summary list = summarise(toList);
    const Summary connected = summarise(toConnected);
    std::fprintf(report, "Domain Manager log-in on loopback, request in the GUI thread to the model (%zu runs after one warm-up):\n",
                 toList.size());
    std::fprintf(report, "  to the domain list:      median %7.1f ms  min %7.1f ms  max %7.1f ms\n", list.median,
                 list.min, list.max);
    std::fprintf(report, "  to the Connected status: median %7.1f ms  min %7.1f ms  max %7.1f ms\n",
                 connected.median, connected.min, connected.max);
    double load[1] = {0};
    if (getloadavg(load, 1) == 1)
        std::fprintf(report, "  (load average %.1f on %ld cores while measuring: the HTTPS steps grow with it)\n", load[0],
                     sysconf(_SC_NPROCESSORS_ONLN));
    if (failed)
        std::fprintf(report, "  %d runs did not reach the domain list within %d s\n", failed, kStepLimitMs / 1000);
    std::fclose(report);
    return failed ? 1 : 0;
}
