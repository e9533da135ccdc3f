// The model, the bridge and the engine together against the simulated local
// ConMon server and ConMon Manager: what the interface dialog reads.
#include "engine/engine_internal.h"
#include "engine/updatelib.h"
#include "model/cdtdevicelist.h"
#include "model/dtbridge.h"
#include "sim/conmon_server.h"
#include "sim/manager/manager_sim.h"
#include "sim/netns.h"

#include <QGuiApplication>
#include <QSignalSpy>
#include <QtTest>

#include <atomic>
#include <thread>

class tst_SimulatedNetwork : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void interfaceListsReachTheModel();
    void engineConnectsAndSubscribes();
    void modelTellsWhenTheServiceGoesAndComesBack();

private:
    void startServer(uint16_t port);
    void stopServer();

    aud_env_t *m_simEnv = nullptr;
    osim_conmon_t *m_server = nullptr;
    std::thread m_simThread;
    // Set by stopServer() on the test thread and read on each pass of the simulator's loop thread,
    // so it must be atomic.
    std::atomic<bool> m_stop{false};
    // Kept by the simulator's thread: the engine's standing subscription.
    std::atomic<bool> m_localhostSubscribed{false};
    ostrand_sim::ManagerSim m_manager;
    cDTDeviceList *m_model = nullptr;
};

void tst_SimulatedNetwork::initTestCase()
{
    // The engine's browse sends mDNS: keep it on this machine.
    std::string why;
    // When the namespace cannot be entered the whole test case is skipped; m_model then stays null
    // and cleanupTestCase() returns without touching anything.
    if (!osim_enter_private_network(&why))
        QSKIP(qPrintable(QStringLiteral("no private network namespace: %1").arg(QString::fromStdString(why))));
    QVERIFY(aud_env_new(AUD_ENV_FLAG_LOGGER | AUD_ENV_FLAG_RUNLOOP, &m_simEnv) == AUD_SUCCESS);
    // Port 0 lets the server pick its own port; osim_conmon_port() reads it back when the engine
    // is told where to connect.
    startServer(0);
    QVERIFY(m_server);

    ostrand_sim::ManagerSimOptions options;
    options.port = 0;
    // Unset MAC bytes stay zero, so eth0 appears as "Ethernet 00:00:00:00:00:7b" and eth1 as
    // "Ethernet 2 00:00:00:0a:00:00" in the model's list.
    ostrand_sim::SimInterface eth0, eth1;
    eth0.name = u"Ethernet";
    eth0.mac[5] = 0x7b;
    eth1.name = u"Ethernet 2";
    eth1.mac[3] = 0x0a;
    options.interfaces = {eth0, eth1};
    // Only eth1 is current, which the model turns into primary index 1, with the secondary on the
    // trailing "NONE" entry.
    options.current = {eth1};
    QVERIFY(m_manager.start(options));

    dtRegisterMetaTypes();
    m_model = new cDTDeviceList;
    // The model is attached to the bridge before the engine callbacks are registered and before
    // the engine starts.
    dtBridgeSetModel(m_model);
    dtRegisterEngineCallbacks();
    // Both ports were chosen at start-up, so they can only be passed on now, after the manager and
    // the server are running.
    engine_set_service_ports(m_manager.port(), osim_conmon_port(m_server));
    QCOMPARE(updateLibStart(), 1);
}

void tst_SimulatedNetwork::startServer(uint16_t port)
{
    osim_conmon_config_t config;
    osim_conmon_config_init(&config);
    config.port = port;
    if (osim_conmon_new(aud_env_get_runloop(m_simEnv), &config, &m_server) != AUD_SUCCESS) {
        m_server = nullptr;
        return;
    }
    // Reset before the thread starts; otherwise a restart after stopServer() would leave the new
    // loop ending at once.
    m_stop = false;
    m_simThread = std::thread([this] {
        while (!m_stop) {
            const aud_utime_t wait{0, 10000};
            (void)aud_runloop_process_once(aud_env_get_runloop(m_simEnv), &wait);
            // Refreshed after every loop pass on the simulator's thread, so the test thread reads
            // only this atomic and never queries the server itself.
            m_localhostSubscribed = osim_conmon_is_subscribed(m_server, 2, "localhost");
        }
    });
}

void tst_SimulatedNetwork::stopServer()
{
    // The thread is joined before the server is released, so the loop never runs on a released
    // server.
    m_stop = true;
    if (m_simThread.joinable())
        m_simThread.join();
    osim_conmon_release(m_server);
    m_server = nullptr;
}

void tst_SimulatedNetwork::cleanupTestCase()
{
    // Nothing was set up when initTestCase() skipped or failed before the model existed.
    if (!m_model)
        return;
    updateLibStop();
    dtBridgeClearModel();
    delete m_model;
    m_manager.stop();
    stopServer();
    aud_env_destroy(m_simEnv);
}

void tst_SimulatedNetwork::interfaceListsReachTheModel()
{
    // Three entries: the two simulated interfaces plus the closing "NONE" choice.
    QTRY_COMPARE_WITH_TIMEOUT(m_model->conmonAvailableNICs().size(), 3, 10000);
    QCOMPARE(m_model->conmonAvailableNICs().at(0), QStringLiteral("Ethernet 00:00:00:00:00:7b"));
    QCOMPARE(m_model->conmonAvailableNICs().at(1), QStringLiteral("Ethernet 2 00:00:00:0a:00:00"));
    QCOMPARE(m_model->conmonAvailableNICs().at(2), QStringLiteral("NONE"));
    QCOMPARE(m_model->conmonPrimaryNICIndex(), 1);
    QCOMPARE(m_model->conmonSecondaryNICIndex(), 2);
}

void tst_SimulatedNetwork::engineConnectsAndSubscribes()
{
    QTRY_VERIFY_WITH_TIMEOUT(m_model->eventLog().contains(QStringLiteral("Conmon num_networks: 1\n")),
                             10000);
    QVERIFY(m_model->eventLog().contains(QStringLiteral("Client State: 2\n")));
    QVERIFY(m_model->eventLog().contains(QStringLiteral("CMM Connected")));
    // The server holds the engine's subscription to the PC's own status.
    QTRY_VERIFY_WITH_TIMEOUT(m_localhostSubscribed.load(), 10000);
    // Joins every log line so that an "Error" anywhere in the log fails the check.
    QVERIFY(!m_model->eventLog().join(QString()).contains(QStringLiteral("Error")));
}

void tst_SimulatedNetwork::modelTellsWhenTheServiceGoesAndComesBack()
{
    auto missing = [&] { return m_model->property("conmonServiceMissing"); };
    QTRY_VERIFY_WITH_TIMEOUT(m_localhostSubscribed.load(), 10000);
    QCOMPARE(missing(), QVariant(false));

    // The port is kept so the restarted server listens where the engine was told to connect.
    const uint16_t port = osim_conmon_port(m_server);
    stopServer();
    // The long timeout leaves room for the engine to notice the lost connection.
    QTRY_COMPARE_WITH_TIMEOUT(missing(), QVariant(true), 40000);

    startServer(port);
    QVERIFY(m_server);
    QTRY_COMPARE_WITH_TIMEOUT(missing(), QVariant(false), 40000);
    QTRY_VERIFY_WITH_TIMEOUT(m_localhostSubscribed.load(), 10000);
}

QTEST_MAIN(tst_SimulatedNetwork)
#include "tst_simulated_network.moc"
