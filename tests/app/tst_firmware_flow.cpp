// A firmware update as the firmware dialog drives it: through the device
// object, the engine and the simulated racks, with the reports back in the
// device's properties.
#include "core/cdefaultfirmware.h"
#include "engine/engine_internal.h"
#include "model/cdtdevice.h"
#include "model/cdtdevicelist.h"
#include "model/dtbridge.h"
#include "sim/netns.h"
#include "tests/engine/firmware_harness.h"

#include <QGuiApplication>
#include <QSignalSpy>
#include <QUrl>
#include <QtTest>

namespace {

// What the firmware dialog hands the engine for a folder URL on Linux: the
// scheme taken off, every "/" doubled.
QString displayedPath(const QString &url)
{
    QString path = url;
    path.replace(QRegularExpression(QStringLiteral("^file://(/([a-zA-Z]:))?")), QStringLiteral("\\2"));
    return path.replace(QLatin1Char('/'), QStringLiteral("//"));
}

}  // namespace

// The two update cases run in declaration order and share one engine and one model. The first case
// builds them, the second case reuses them, and cleanupTestCase tears them down.
class tst_FirmwareFlow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void updateThroughTheDeviceObject();
    void failedUpdateReachesTheDeviceAndTheList();

private:
    cDTDevice *device(const QString &name);

    // Set only when the process entered its own network namespace; every case that talks to the
    // engine skips without it.
    bool m_network = false;
    fwtest::SimRacks m_sim;
    // Stays null until the update case has started the engine. cleanupTestCase and the failure
    // case use this to tell whether there is anything to stop or reuse.
    cDTDeviceList *m_model = nullptr;
};

void tst_FirmwareFlow::initTestCase()
{
    // The engine's browse sends mDNS: keep it on this machine.
    std::string why;
    // The namespace is entered in the test process itself, before any engine thread or socket
    // exists, so all the browsing it later starts lives inside it.
    m_network = osim_enter_private_network(&why);
    if (!m_network)
        qWarning("no private network namespace (%s): the update tests are skipped", why.c_str());
}

void tst_FirmwareFlow::cleanupTestCase()
{
    // When the update case never got as far as creating the model, neither the engine nor the
    // simulator was started, so there is nothing to undo.
    if (!m_model)
        return;
    // The engine is stopped and the bridge unhooked before the list is deleted, so that no engine
    // report is delivered to a freed model. The simulated racks go last, after nothing is left
    // that talks to them.
    updateLibStop();
    dtBridgeClearModel();
    delete m_model;
    m_sim.stop();
}

cDTDevice *tst_FirmwareFlow::device(const QString &name)
{
    // Returns null until the engine has reported a rack by that name; QTRY_VERIFY polls on exactly
    // that.
    QObject *found = m_model->getDevice(name);
    return qobject_cast<cDTDevice *>(found);
}

void tst_FirmwareFlow::updateThroughTheDeviceObject()
{
    if (!m_network)
        QSKIP("needs a private network namespace (root)");
    // The setup order matters: meta types and the bridge's model are in place before the engine
    // callbacks are registered and the engine started, so the first reports already find a list to
    // fill.
    QVERIFY(m_sim.start());
    QCOMPARE(m_sim.add({osim::rack_spec("Stage Left", "Aster", 16, 1)}), AUD_SUCCESS);
    dtRegisterMetaTypes();
    m_model = new cDTDeviceList;
    dtBridgeSetModel(m_model);
    dtRegisterEngineCallbacks();
    engine_set_service_ports(1, m_sim.port());
    QCOMPARE(updateLibStart(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(device(QStringLiteral("Stage Left")), 30000);
    cDTDevice *rack = device(QStringLiteral("Stage Left"));
    QTRY_COMPARE_WITH_TIMEOUT(rack->firmwareVersion(), QStringLiteral("V1.4"), 30000);
    QVERIFY(rack->updateSupported());

    QList<int> progress;
    // Each progress change is recorded in the order the device saw it, so the checks below can
    // require at least eleven reports that never go down and that end at 100.
    const QMetaObject::Connection watching = connect(rack, &cDTDevice::firmwareUpdateProgressPercentageChanged, this,
                                                     [&] { progress.append(rack->firmwareUpdateProgressPercentage()); });
    // The lambda captures locals by reference. The guard cuts the connection when the function
    // returns, so a late progress signal cannot touch the freed list.
    const auto unwatch = qScopeGuard([&] { disconnect(watching); });
    QSignalSpy errors(m_model, &cDTDeviceList::firmwareUpdateError);
    // The folder goes in exactly as the dialog would pass it, with every "/" doubled, so the
    // engine's handling of that form is exercised too.
    rack->updateFirmware(displayedPath(cDefaultFirmware::extract()));
    // Complete, and then with the version the rack gives after the update.
    QTRY_COMPARE_WITH_TIMEOUT(rack->firmwareUpdateStatus(), QStringLiteral("Update complete, firmware V1.5"), 60000);
    QVERIFY(!rack->firmwareUpdateInProgress());
    QCOMPARE(rack->firmwareUpdateProgressPercentage(), 100);
    QVERIFY(progress.size() > 10);
    QVERIFY(std::is_sorted(progress.begin(), progress.end()));
    QCOMPARE(progress.constLast(), 100);
    QCOMPARE(errors.count(), 0);
    // The version is read again after the update.
    QTRY_COMPARE_WITH_TIMEOUT(rack->firmwareVersion(), QStringLiteral("V1.5"), 10000);
}

void tst_FirmwareFlow::failedUpdateReachesTheDeviceAndTheList()
{
    // This case depends on the engine and rack left running by the update case, and cannot stand
    // alone.
    if (!m_model)
        QSKIP("needs the engine of the update test");
    cDTDevice *rack = device(QStringLiteral("Stage Left"));
    QVERIFY(rack);
    QSignalSpy errors(m_model, &cDTDeviceList::firmwareUpdateError);
    // A plain path with no firmware under it: the engine looks for "UpdFell/DT_Main.bin" below it
    // and reports that it cannot open the file.
    rack->updateFirmware(QStringLiteral("/nowhere"));
    QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, 10000);
    const QString message =
        QStringLiteral("Failed (2) to open: /nowhere/UpdFell/DT_Main.bin : No such file or directory\n");
    // The list's error signal carries the rack name first and the engine's text, trailing newline
    // included, second. The device's status line shows the same text after "Update failed: ".
    QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("Stage Left"));
    QCOMPARE(errors.at(0).at(1).toString(), message);
    QCOMPARE(rack->firmwareUpdateStatus(), QStringLiteral("Update failed: ") + message);
    QVERIFY(!rack->firmwareUpdateInProgress());
    QCOMPARE(rack->firmwareUpdateProgressPercentage(), 0);
}

int main(int argc, char **argv)
{
    // A GUI application object is created before the test object, because the model types and the
    // engine reports need a running Qt application with an event loop for the QTRY waits.
    QGuiApplication app(argc, argv);
    tst_FirmwareFlow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_firmware_flow.moc"
