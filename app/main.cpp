#include <QCommandLineParser>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QOpenGLContext>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSettings>
#include <QUrl>

#include <cmath>
#include <cstdio>
#include <memory>

#include "app/appsetup.h"
#include "app/crunningmarker.h"
#include "app/cstartupdialog.h"
#include "app/cstartupselection.h"
#include "app/cterminationwatcher.h"
#include "app/cwindowscreenshot.h"
#include "core/cdefaultfirmware.h"
#include "engine/updatelib.h"
#include "model/cdtdevicelist.h"
#include "model/ceventlogfile.h"
#include "model/dtbridge.h"
#include "model/dttypes.h"

namespace {

// The engine's protocol trace: quiet unless asked for (--verbose, or
// QT_LOGGING_RULES="kou.engine.trace.debug=true").
Q_LOGGING_CATEGORY(lcEngineTrace, "kou.engine.trace", QtInfoMsg)

void traceToCategory(const char *line)
{
    QByteArray text(line);
    while (text.endsWith('\n') || text.endsWith('\r'))
        text.chop(1);
    qCDebug(lcEngineTrace, "%s", text.constData());
}

// The engine may still be running when the event loop ends without quit (the
// window was closed, QML failed to load, or a stop timed out). Stop it, then
// cut the bridge off, so that even an engine thread that outlives the wait
// can no longer reach the model. A second stop after quit returns at once.
void shutDownEngine()
{
    updateLibStop();
    dtBridgeClearModel();
}

// The window's own options, for the parser of a run and of --help alike.
struct ProgramOptions {
    QCommandLineOption screenshot{
        QStringLiteral("screenshot"),
        QStringLiteral("Save a PNG of the window to FILE once it has rendered, then exit."),
        QStringLiteral("FILE")};
    QCommandLineOption screenshotDelay{
        QStringLiteral("screenshot-delay"),
        QStringLiteral("With --screenshot, wait SECONDS after start-up before saving."),
        QStringLiteral("SECONDS")};
    QCommandLineOption select{QStringLiteral("select"),
                              QStringLiteral("Select the rack NAME as soon as it is listed."),
                              QStringLiteral("NAME")};
    QCommandLineOption openDialog{
        QStringLiteral("open-dialog"),
        QStringLiteral("Open the firmware update dialog for the selected rack (firmware), the "
                       "interface dialog (interfaces), the About box (about), the Domain Manager "
                       "dialog (domain), the user guide (help) or the preset file chooser of the selected "
                       "rack (save-preset, open-preset) once it has something to show, "
                       "e.g. for a screenshot."),
        QStringLiteral("DIALOG")};
    QCommandLineOption verbose{QStringList{QStringLiteral("verbose")},
                               QStringLiteral("Write the engine's protocol trace and the screens' notes to "
                                              "standard error.")};
    QCommandLineOption loadPreset{
        QStringLiteral("load-preset"),
        QStringLiteral("Ask whether to load the preset FILE on the selected rack once its preamps "
                       "have arrived (nothing is loaded unless the question is answered), e.g. for "
                       "a screenshot."),
        QStringLiteral("FILE")};
};

void addProgramOptions(QCommandLineParser &parser, const ProgramOptions &o)
{
    for (const QCommandLineOption *option : {&o.screenshot, &o.screenshotDelay, &o.select, &o.openDialog,
                                             &o.loadPreset, &o.verbose})
        parser.addOption(*option);
}

// --help and --version answer at once, before anything needs a display or
// starts the engine.
bool answerHelpOrVersion(int argc, char *argv[])
{
    bool asked = false;
    for (int i = 1; i < argc; ++i) {
        const QByteArray a(argv[i]);
        asked = asked || a == "--help" || a == "-h" || a == "--help-all" || a == "--version" || a == "-v";
    }
    if (!asked)
        return false;
    QCoreApplication core(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("korvel-ostrand-utility"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(kAppVersion));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Finds Korvel stage-box racks (Aster, Birch, Cedar) on the audio network and reads and sets "
        "their microphone preamps, updates their firmware, chooses the PC's audio-network "
        "interfaces and logs in to a Domain Manager. The command line is ostrand-ctl."));
    parser.addHelpOption();
    parser.addVersionOption();
    const ProgramOptions options;
    addProgramOptions(parser, options);
    parser.process(core); // prints and exits
    return true;
}

}  // namespace

int main(int argc, char *argv[])
{
    if (answerHelpOrVersion(argc, argv))
        return 0;
    const QString markerName = QStringLiteral("Korvel Ostrand Utility_running");
    // One copy per session: a second one would compete with the first for the
    // audio-network services (and the racks would hear from both).
    if (cRunningMarker::heldElsewhere(markerName)) {
        std::fprintf(stderr,
                     "Korvel Ostrand Utility is already running in this session; use that window "
                     "(only one copy can use the audio-network services at a time).\n");
        return 1;
    }
    cRunningMarker runningMarker(markerName);

    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QGuiApplication app(argc, argv);
    // A PC without OpenGL drivers (a plain server install, a remote session)
    // still gets the window, drawn in software, instead of an abort.
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND") && !QOpenGLContext().create()) {
        std::fprintf(stderr, "No OpenGL: the window is drawn in software\n");
        QQuickWindow::setSceneGraphBackend(QSGRendererInterface::Software);
    }
    auto qmlEngine = std::make_unique<QQmlApplicationEngine>();

    appApplySettings(qmlEngine.get());

    QCommandLineParser parser;
    const ProgramOptions options;
    addProgramOptions(parser, options);
    // Arguments the program does not know are ignored; its own options must
    // be well-formed.
    if (!parser.parse(QGuiApplication::arguments())
        && (parser.isSet(options.screenshot) || parser.isSet(options.screenshotDelay)
            || parser.isSet(options.select) || parser.isSet(options.openDialog)
            || parser.isSet(options.loadPreset))) {
        std::fprintf(stderr, "%s\n", qPrintable(parser.errorText()));
        return 2;
    }
    // A quiet terminal unless asked: the protocol trace and the screens'
    // notes are for finding faults (the rules of QT_LOGGING_RULES still win).
    if (!parser.isSet(options.verbose))
        QLoggingCategory::setFilterRules(QStringLiteral("qml.debug=false"));
    else
        QLoggingCategory::setFilterRules(QStringLiteral("kou.engine.trace.debug=true"));
    updateLibSetTraceCallback(traceToCategory);
    const QString screenshotFile = parser.value(options.screenshot);
    int screenshotDelayMs = 0;
    if (parser.isSet(options.screenshotDelay)) {
        bool ok = false;
        const double seconds = parser.value(options.screenshotDelay).toDouble(&ok);
        if (!ok || !std::isfinite(seconds) || seconds < 0 || seconds > 3600) {
            std::fprintf(stderr, "--screenshot-delay takes a number of seconds from 0 to 3600\n");
            return 2;
        }
        screenshotDelayMs = static_cast<int>(std::lround(seconds * 1000));
    }
    const QString selectName = parser.value(options.select);
    const QString openDialog = parser.value(options.openDialog);
    if (parser.isSet(options.openDialog) && !cStartupDialog::isKnown(openDialog)) {
        std::fprintf(stderr, "--open-dialog takes firmware, interfaces, about, domain, help, save-preset or open-preset\n");
        return 2;
    }

    dtRegisterMetaTypes();
    dtRegisterQmlTypes();

    auto model = std::make_unique<cDTDeviceList>();
    // The event log is kept on disk as well, in the user's state folder.
    model->setEventLogFile(cEventLogFile::defaultPath());
    dtBridgeSetModel(model.get());
    dtRegisterEngineCallbacks();
    updateLibStart();
    updateLibRequestNICs();

    // Copied out before the application is named, so that the temporary
    // folder is named after the program file, without blanks.
    const QString defaultFirmwarePath = cDefaultFirmware::extract();
    const QString defaultFirmwareVersion = cDefaultFirmware::readVersion();
    appPublishContext(qmlEngine.get(), model.get());
    // The Domain Manager CA of the settings (KOU_DDM_CA is read by the engine);
    // read once the application is named, as the settings file is.
    updateLibDdmSetCaFile(
        QSettings().value(QStringLiteral("DomainManager/caFile")).toString().toLocal8Bit().constData());
    qmlEngine->rootContext()->setContextProperty(QStringLiteral("defaultFirmwarePath"), defaultFirmwarePath);
    qmlEngine->rootContext()->setContextProperty(QStringLiteral("defaultFirmwareVersion"),
                                                 defaultFirmwareVersion);

    // Every way out after this point: engine stopped, bridge cut off, then the
    // QML before the model, as the window's bindings point at the model.
    auto finish = [&](int exitCode) {
        shutDownEngine();
        qmlEngine.reset();
        model.reset();
        return exitCode;
    };

    qmlEngine->load(QUrl(QStringLiteral("qrc:/main.qml")));
    if (qmlEngine->rootObjects().isEmpty())
        return finish(-1);

    cTerminationWatcher terminationWatcher;
    QObject::connect(&terminationWatcher, &cTerminationWatcher::terminationRequested, model.get(),
                     &cDTDeviceList::quit);

    std::unique_ptr<cStartupSelection> startupSelection;
    if (!selectName.isEmpty())
        startupSelection = std::make_unique<cStartupSelection>(
            model.get(), qmlEngine->rootObjects().constFirst(), selectName);

    std::unique_ptr<cStartupDialog> startupDialog;
    if (!openDialog.isEmpty())
        startupDialog = std::make_unique<cStartupDialog>(
            model.get(), qmlEngine->rootObjects().constFirst(), openDialog, startupSelection.get());
    std::unique_ptr<cStartupDialog> startupPreset;
    if (parser.isSet(options.loadPreset))
        startupPreset = std::make_unique<cStartupDialog>(
            model.get(), qmlEngine->rootObjects().constFirst(), QStringLiteral("load-preset"),
            startupSelection.get(), nullptr, parser.value(options.loadPreset));

    std::unique_ptr<cWindowScreenshot> screenshot;
    if (!screenshotFile.isEmpty()) {
        auto *window = qobject_cast<QQuickWindow *>(qmlEngine->rootObjects().constFirst());
        if (!window) {
            std::fprintf(stderr, "The main QML file has no window to take a screenshot of\n");
            return finish(1);
        }
        screenshot = std::make_unique<cWindowScreenshot>(window, screenshotFile, screenshotDelayMs);
        QObject::connect(screenshot.get(), &cWindowScreenshot::finished, model.get(),
                         [&model](bool saved) {
                             if (saved) {
                                 model->quit();
                             } else {
                                 updateLibStop();
                                 QCoreApplication::exit(1);
                             }
                         });
    }

    const int exitCode = QGuiApplication::exec();
    runningMarker.release();
    screenshot.reset();
    startupPreset.reset();
    startupDialog.reset();
    startupSelection.reset();
    return finish(exitCode);
}
