// Starts the real program headless, the way a user's session or CI would,
// inside a private network namespace so the engine's browsing stays on lo.

#include <QElapsedTimer>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

namespace {

const QString kProgram = QStringLiteral(KOU_PROGRAM);
const QString kMarkerName = QStringLiteral("Korvel Ostrand Utility_running");

// QML prints its warnings with the file's URL or a "QML" tag.
QStringList qmlWarnings(const QByteArray &stderrText)
{
    QStringList found;
    for (const QString &line : QString::fromLocal8Bit(stderrText).split('\n')) {
        if (line.contains(QLatin1String("qrc:/")) || line.contains(QLatin1String("QML"))
            || line.contains(QLatin1String(".qml")))
            found << line;
    }
    return found;
}

}  // namespace

class tst_App : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(QFileInfo(kProgram).isExecutable());
        QVERIFY(m_runtime.isValid());
        QVERIFY(QFile::setPermissions(m_runtime.path(), QFileDevice::ReadOwner
                                                            | QFileDevice::WriteOwner
                                                            | QFileDevice::ExeOwner));
        if (::geteuid() != 0)
            QSKIP("a private network namespace needs root");
        QCOMPARE(QProcess::execute("unshare", {"-n", "true"}), 0);
    }

    void screenshotThenOrderlyExit()
    {
        const QString png = m_runtime.filePath("window.png");
        QProcess program;
        start(program, {"--screenshot", png});
        QVERIFY2(program.waitForFinished(60000), "the program did not exit after its screenshot");
        const QByteArray err = program.readAllStandardError();
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QVERIFY2(program.exitCode() == 0, err.constData());
        QVERIFY2(qmlWarnings(err).isEmpty(), qPrintable(qmlWarnings(err).join('\n')));

        QVERIFY(QFileInfo(png).size() > 0);
        const QImage image(png);
        QVERIFY(!image.isNull());
        QVERIFY(image.width() >= 200 && image.height() >= 200);
        // The last instance to leave takes its marker with it.
        QVERIFY(!QFileInfo::exists(markerPath()));
    }

    // A second copy would compete with the first for the audio-network
    // services: it says so and leaves, and the first goes on.
    void aSecondCopyIsRefusedWhileTheFirstRuns()
    {
        QProcess first;
        first.setProcessChannelMode(QProcess::MergedChannels);
        start(first, {"--verbose"}); // its notes tell when its window is up
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(markerPath()), 30000);
        // Up and running (its window loaded), so that a termination request
        // later meets its handler.
        QByteArray firstOut;
        for (int i = 0; i < 100 && !(firstOut += first.readAll()).contains("qml:"); ++i)
            QTest::qWait(100);
        QCOMPARE(first.state(), QProcess::Running);

        const QString png = m_runtime.filePath("second.png");
        QProcess second;
        start(second, {"--screenshot", png});
        QVERIFY(second.waitForFinished(30000));
        const QByteArray err = second.readAllStandardError();
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 1);
        QVERIFY2(err.contains("Korvel Ostrand Utility is already running"), err.constData());
        QVERIFY(!QFileInfo::exists(png));

        // The first copy still runs and still marks that an instance is running.
        QCOMPARE(first.state(), QProcess::Running);
        QVERIFY(QFileInfo::exists(markerPath()));

        // A termination request leaves through the orderly path.
        first.terminate();
        QVERIFY(first.waitForFinished(30000));
        QCOMPARE(first.exitStatus(), QProcess::NormalExit);
        QCOMPARE(first.exitCode(), 0);
        const QByteArray firstErr = firstOut + first.readAll();
        QVERIFY2(qmlWarnings(firstErr).isEmpty(), qPrintable(qmlWarnings(firstErr).join('\n')));
        QVERIFY(!QFileInfo::exists(markerPath()));

        // Once it has gone, a copy starts again.
        QProcess again;
        start(again, {"--screenshot", png});
        QVERIFY(again.waitForFinished(60000));
        QCOMPARE(again.exitCode(), 0);
    }

    // Beside racks the terminal stays quiet; --verbose shows the protocol
    // trace, where each rack's version is read once.
    void theTerminalStaysQuietUnlessAskedForTheTrace()
    {
        for (const bool verbose : {false, true}) {
            QProcess program;
            program.setProcessChannelMode(QProcess::MergedChannels);
            QProcessEnvironment env = headless();
            env.remove("QT_LOGGING_RULES");
            program.setProcessEnvironment(env);
            const QString png = m_runtime.filePath("quiet.png");
            program.setProgram("unshare");
            program.setArguments({"-n", "sh", "-c",
                                  "ip link set lo up; \"$0\" --no-ddm >/dev/null 2>&1 & sim=$!; sleep 1.5; "
                                  "\"$1\" --screenshot \"$2\" --screenshot-delay 5 $3; s=$?; kill $sim; "
                                  "wait $sim 2>/dev/null; exit $s",
                                  QStringLiteral(KOU_SIM), kProgram, png,
                                  verbose ? QStringLiteral("--verbose") : QString()});
            program.start();
            QVERIFY(program.waitForFinished(60000));
            QCOMPARE(program.exitCode(), 0);
            const QString out = QString::fromLocal8Bit(program.readAll());
            const int versionReads = out.count(QStringLiteral("CMD_GET_VER to"));
            if (!verbose) {
                QVERIFY2(out.trimmed().isEmpty(), qPrintable(out));
            } else {
                // Each rack read once (again only when no answer came within
                // 5 s), not several times a second.
                QVERIFY2(versionReads >= 1, qPrintable(out));
                for (const char *rack : {"Stage Left", "Stage Right", "Drum Riser", "Keys"})
                    QVERIFY2(out.count(QStringLiteral("CMD_GET_VER to ") + QLatin1String(rack)) <= 2,
                             qPrintable(out));
            }
        }
    }

    // --help and --version answer and exit, with no window and no engine.
    void helpAndVersionAnswerAtOnce_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("expected");
        QTest::newRow("--version") << QStringList{"--version"} << QStringLiteral("korvel-ostrand-utility 1.0.0");
        QTest::newRow("-v") << QStringList{"-v"} << QStringLiteral("korvel-ostrand-utility 1.0.0");
        QTest::newRow("--help") << QStringList{"--help"} << QStringLiteral("--screenshot <FILE>");
        QTest::newRow("-h among others") << QStringList{"--select", "X", "-h"} << QStringLiteral("--open-dialog");
    }

    void helpAndVersionAnswerAtOnce()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, expected);
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb")); // would fail with no display
        program.setProcessEnvironment(env);
        program.start(kProgram, args);
        QVERIFY(program.waitForFinished(10000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        const QString out = QString::fromLocal8Bit(program.readAllStandardOutput());
        QVERIFY2(out.contains(expected), qPrintable(out));
        QVERIFY(!QFileInfo::exists(markerPath()));
    }

    void badOptionValuesAreRefused_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("delay not a number") << QStringList{"--screenshot", "x.png", "--screenshot-delay", "soon"};
        QTest::newRow("negative delay") << QStringList{"--screenshot", "x.png", "--screenshot-delay", "-1"};
        QTest::newRow("select without a name") << QStringList{"--select"};
        QTest::newRow("dialog without a name") << QStringList{"--open-dialog"};
        QTest::newRow("unknown dialog") << QStringList{"--open-dialog", "settings"};
    }

    void badOptionValuesAreRefused()
    {
        QFETCH(QStringList, args);
        QProcess program;
        start(program, args);
        QVERIFY(program.waitForFinished(60000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 2);
    }

    void screenshotWaitsForItsDelay()
    {
        const QString png = m_runtime.filePath("later.png");
        QElapsedTimer clock;
        clock.start();
        QProcess program;
        start(program, {"--screenshot", png, "--screenshot-delay", "2", "--select", "Nobody"});
        QVERIFY(program.waitForFinished(60000));
        const QByteArray err = program.readAllStandardError();
        QVERIFY2(program.exitCode() == 0, err.constData());
        QVERIFY2(qmlWarnings(err).isEmpty(), qPrintable(qmlWarnings(err).join('\n')));
        // A lower bound only: it must not save before the delay is over.
        QVERIFY(clock.elapsed() >= 2000);
        QVERIFY(QFileInfo(png).size() > 0);
    }

    // Each dialog the program can open at start-up, in the picture, without
    // a warning; the firmware dialog waits for a rack that never comes.
    void screenshotWithADialog_data()
    {
        QTest::addColumn<QString>("dialog");
        QTest::newRow("about") << "about";
        QTest::newRow("firmware") << "firmware";
        QTest::newRow("interfaces") << "interfaces";
    }

    void screenshotWithADialog()
    {
        QFETCH(QString, dialog);
        const QString png = m_runtime.filePath(dialog + ".png");
        QProcess program;
        start(program, {"--screenshot", png, "--open-dialog", dialog});
        QVERIFY(program.waitForFinished(60000));
        const QByteArray err = program.readAllStandardError();
        QVERIFY2(program.exitCode() == 0, err.constData());
        QVERIFY2(qmlWarnings(err).isEmpty(), qPrintable(qmlWarnings(err).join('\n')));
        QVERIFY(QFileInfo(png).size() > 0);
    }

private:
    QString markerPath() const { return m_runtime.filePath(kMarkerName); }

    // The program without a display, its runtime folder this test's own.
    QProcessEnvironment headless() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("QT_QUICK_BACKEND", "software");
        env.insert("XDG_RUNTIME_DIR", m_runtime.path());
        return env;
    }

    void start(QProcess &process, const QStringList &args)
    {
        process.setProcessEnvironment(headless());
        process.setProgram("unshare");
        process.setArguments(QStringList{"-n", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"",
                                         kProgram}
                             + args);
        process.start();
        QVERIFY(process.waitForStarted());
    }

    QTemporaryDir m_runtime;
};

QTEST_GUILESS_MAIN(tst_App)
#include "tst_app.moc"
