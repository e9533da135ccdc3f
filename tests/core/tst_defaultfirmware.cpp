// The built-in firmware release as every front end unpacks it: the copied
// files, its version, and the temporary folder that goes with the process.
#include "core/cdefaultfirmware.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <cstdio>
#include <cstring>

namespace {

// Argument that makes main act as a child which only extracts the firmware and prints the folder.
const char kPrintFolder[] = "--print-firmware-folder";

// Returns an empty array if the file cannot be opened, the same as for an empty file, so callers
// check for non-empty contents separately.
QByteArray contents(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

class tst_DefaultFirmware : public QObject {
    Q_OBJECT

private slots:
    void builtInReleaseIsCopiedOutUnderALocalFileUrl();
    void builtInVersion_data();
    void builtInVersion();
    void temporaryFolderGoesWithTheProcess();
};

void tst_DefaultFirmware::builtInReleaseIsCopiedOutUnderALocalFileUrl()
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
    // After the repeat call, UpdFell still holds exactly three files, not duplicates.
    QCOMPARE(QDir(root + QStringLiteral("/UpdFell")).entryList(QDir::Files).size(), 3);
}

// The version is "V" plus the first line of the file with its \n or \r\n removed. An empty file
// gives just "V".
void tst_DefaultFirmware::builtInVersion_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("version");
    QTest::newRow("1.5 and a line break") << QByteArray("1.5\n") << QStringLiteral("V1.5");
    QTest::newRow("no line break") << QByteArray("2.0") << QStringLiteral("V2.0");
    QTest::newRow("Windows line end") << QByteArray("1.6\r\nnotes\r\n") << QStringLiteral("V1.6");
    QTest::newRow("empty") << QByteArray() << QStringLiteral("V");
}

void tst_DefaultFirmware::builtInVersion()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, version);
    // With no argument, readVersion reads the built-in release, which is 1.5.
    QCOMPARE(cDefaultFirmware::readVersion(), QStringLiteral("V1.5"));
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("version.txt")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text);
    file.close();
    QCOMPARE(cDefaultFirmware::readVersion(file.fileName()), version);
    // ignoreMessage must be registered before the call that logs. A missing file returns an empty
    // QString and logs a debug line starting "Failed to open version.txt:", and the test fails if
    // that line is not logged.
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^Failed to open version.txt:")));
    QCOMPARE(cDefaultFirmware::readVersion(dir.filePath(QStringLiteral("missing.txt"))), QString());
}

// Runs this same binary with kPrintFolder and allows up to 60 s. Once the child has exited, the
// folder it printed must be gone, and so must the folder's parent. extract therefore places
// defaultFirmware inside a folder that lasts only as long as the process.
void tst_DefaultFirmware::temporaryFolderGoesWithTheProcess()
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

// The flag is checked before QTest::qExec, so the child runs no tests. It returns normally from
// main after printing the local path.
int main(int argc, char **argv)
{
    // A child run that copies the release out, says where, and exits.
    if (argc > 1 && std::strcmp(argv[1], kPrintFolder) == 0) {
        QCoreApplication app(argc, argv);
        std::printf("%s\n", qPrintable(QUrl(cDefaultFirmware::extract()).toLocalFile()));
        return 0;
    }
    QCoreApplication app(argc, argv);
    tst_DefaultFirmware test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_defaultfirmware.moc"
