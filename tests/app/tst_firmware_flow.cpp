// The built-in firmware release as the program unpacks it, and a firmware
// update as the firmware dialog drives it: through the device object, the
// engine and the simulated racks, with the reports back in the device's
// properties.
#include "app/cdefaultfirmware.h"
#include "engine/engine_internal.h"
#include "model/cdtdevice.h"
#include "model/cdtdevicelist.h"
#include "model/dtbridge.h"
#include "sim/netns.h"
#include "tests/engine/firmware_harness.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <cstdio>
#include <cstring>

namespace {

const char kPrintFolder[] = "--print-firmware-folder";

// What the firmware dialog hands the engine for a folder URL on Linux: the
// scheme taken off, every "/" doubled.
QString displayedPath(const QString &url)
{
    QString path = url;
    path.replace(QRegularExpression(QStringLiteral("^file://(/([a-zA-Z]:))?")), QStringLiteral("\\2"));
    return path.replace(QLatin1Char('/'), QStringLiteral("//"));
}

QByteArray contents(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

class tst_FirmwareFlow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void builtInReleaseIsCopiedOutUnderALocalFileUrl();
    void builtInVersion_data();
    void builtInVersion();
    void temporaryFolderGoesWithTheProcess();
    void updateThroughTheDeviceObject();
    void failedUpdateReachesTheDeviceAndTheList();

private:
    cDTDevice *device(const QString &name);

    bool m_network = false;
    fwtest::SimRacks m_sim;
    cDTDeviceList *m_model = nullptr;
};

void tst_FirmwareFlow::initTestCase()
{
    // The engine's browse sends mDNS: keep it on this machine.
    std::string why;
    m_network = osim_enter_private_network(&why);
    if (!m_network)
        qWarning("no private network namespace (%s): the update tests are skipped", why.c_str());
}

void tst_FirmwareFlow::cleanupTestCase()
{
    if (!m_model)
        return;
    updateLibStop();
    dtBridgeClearModel();
    delete m_model;
    m_sim.stop();
}

void tst_FirmwareFlow::builtInReleaseIsCopiedOutUnderALocalFileUrl()
{
    const QString url = cDefaultFirmware::extract();
    QVERIFY2(url.startsWith(QLatin1String("file:///")) && !url.startsWith(QLatin1String("file:////")),
             qPrintable(url));
    QVERIFY(url.endsWith(QLatin1String("/defaultFirmware")));
    const QUrl parsed(url);
    QVERIFY(parsed.isValid() && parsed.isLocalFile());
    const QString root = parsed.toLocalFile();
    QVERIFY(QDir::isAbsolutePath(root));
    for (const char *model : {"UpdTarn", "UpdFell"}) {
        const QDir folder(root + QLatin1Char('/') + QLatin1String(model));
        QCOMPARE(folder.entryList(QDir::Files, QDir::Name),
                 (QStringList{"DT_FPGA.bin", "DT_Main.bin", "Update.dat"}));
        for (const QString &file : folder.entryList(QDir::Files)) {
            const QByteArray copied = contents(folder.filePath(file));
            QVERIFY(!copied.isEmpty());
            QCOMPARE(copied, contents(QStringLiteral(":/defaultFirmware/%1/%2").arg(QLatin1String(model), file)));
        }
    }
    QVERIFY(!QFileInfo::exists(root + QStringLiteral("/version.txt")));
    // A second call copies into the same folder again.
    QCOMPARE(cDefaultFirmware::extract(), url);
    QCOMPARE(QDir(root + QStringLiteral("/UpdFell")).entryList(QDir::Files).size(), 3);
}

void tst_FirmwareFlow::builtInVersion_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("version");
    QTest::newRow("1.5 and a line break") << QByteArray("1.5\n") << QStringLiteral("V1.5");
    QTest::newRow("no line break") << QByteArray("2.0") << QStringLiteral("V2.0");
    QTest::newRow("Windows line end") << QByteArray("1.6\r\nnotes\r\n") << QStringLiteral("V1.6");
    QTest::newRow("empty") << QByteArray() << QStringLiteral("V");
}

void tst_FirmwareFlow::builtInVersion()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, version);
    QCOMPARE(cDefaultFirmware::readVersion(), QStringLiteral("V1.5"));
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("version.txt")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text);
    file.close();
    QCOMPARE(cDefaultFirmware::readVersion(file.fileName()), version);
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^Failed to open version.txt:")));
    QCOMPARE(cDefaultFirmware::readVersion(dir.filePath(QStringLiteral("missing.txt"))), QString());
}

void tst_FirmwareFlow::temporaryFolderGoesWithTheProcess()
{
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(kPrintFolder)});
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(child.exitCode(), 0);
    const QString folder = QString::fromLocal8Bit(child.readAllStandardOutput()).trimmed();
    QVERIFY2(folder.endsWith(QLatin1String("/defaultFirmware")), qPrintable(folder));
    QVERIFY2(!QFileInfo::exists(folder), qPrintable(folder));
    QVERIFY(!QFileInfo::exists(QFileInfo(folder).path()));
}

cDTDevice *tst_FirmwareFlow::device(const QString &name)
{
    QObject *found = m_model->getDevice(name);
    return qobject_cast<cDTDevice *>(found);
}

void tst_FirmwareFlow::updateThroughTheDeviceObject()
{
    if (!m_network)
        QSKIP("needs a private network namespace (root)");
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
    const QMetaObject::Connection watching = connect(rack, &cDTDevice::firmwareUpdateProgressPercentageChanged, this,
                                                     [&] { progress.append(rack->firmwareUpdateProgressPercentage()); });
    const auto unwatch = qScopeGuard([&] { disconnect(watching); });
    QSignalSpy errors(m_model, &cDTDeviceList::firmwareUpdateError);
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
    if (!m_model)
        QSKIP("needs the engine of the update test");
    cDTDevice *rack = device(QStringLiteral("Stage Left"));
    QVERIFY(rack);
    QSignalSpy errors(m_model, &cDTDeviceList::firmwareUpdateError);
    rack->updateFirmware(QStringLiteral("/nowhere"));
    QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, 10000);
    const QString message =
        QStringLiteral("Failed (2) to open: /nowhere/UpdFell/DT_Main.bin : No such file or directory\n");
    QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("Stage Left"));
    QCOMPARE(errors.at(0).at(1).toString(), message);
    QCOMPARE(rack->firmwareUpdateStatus(), QStringLiteral("Update failed: ") + message);
    QVERIFY(!rack->firmwareUpdateInProgress());
    QCOMPARE(rack->firmwareUpdateProgressPercentage(), 0);
}

int main(int argc, char **argv)
{
    // A child run that copies the release out, says where, and exits.
    if (argc > 1 && std::strcmp(argv[1], kPrintFolder) == 0) {
        QCoreApplication app(argc, argv);
        std::printf("%s\n", qPrintable(QUrl(cDefaultFirmware::extract()).toLocalFile()));
        return 0;
    }
    QGuiApplication app(argc, argv);
    tst_FirmwareFlow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_firmware_flow.moc"
