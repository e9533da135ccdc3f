#include <QCommandLineParser>
#include <QFont>
#include <QGuiApplication>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QUrl>

#include <cstdio>
#include <memory>

#include "app/crunningmarker.h"
#include "app/cterminationwatcher.h"
#include "app/cwindowscreenshot.h"
#include "engine/updatelib.h"
#include "model/cdtdevicelist.h"
#include "model/dtbridge.h"
#include "model/dttypes.h"

namespace {

// The engine may still be running when the event loop ends without quit (the
// window was closed, QML failed to load, or a stop timed out). Stop it, then
// cut the bridge off, so that even an engine thread that outlives the wait
// can no longer reach the model. A second stop after quit returns at once.
void shutDownEngine()
{
    updateLibStop();
    dtBridgeClearModel();
}

}  // namespace

int main(int argc, char *argv[])
{
    cRunningMarker runningMarker(QStringLiteral("Korvel Ostrand Utility_running"));

    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QGuiApplication app(argc, argv);
    auto qmlEngine = std::make_unique<QQmlApplicationEngine>();

    QFont font(QStringLiteral("Arial"), 17);
    font.setCapitalization(QFont::MixedCase);
    QGuiApplication::setFont(font);

    QQuickStyle::setStyle(QStringLiteral("Material"));
    QGuiApplication::setOrganizationName(QStringLiteral("Korvel"));
    QGuiApplication::setOrganizationDomain(QStringLiteral("korvel.com"));
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral("/Images/Korvel_Logo_Circle.icns")));
    qmlEngine->addImportPath(QStringLiteral("qrc:/"));

    QCommandLineParser parser;
    const QCommandLineOption screenshotOption(
        QStringLiteral("screenshot"),
        QStringLiteral("Save a PNG of the window to FILE once it has rendered, then exit."),
        QStringLiteral("FILE"));
    parser.addOption(screenshotOption);
    if (!parser.parse(QGuiApplication::arguments()) && parser.isSet(screenshotOption)) {
        std::fprintf(stderr, "%s\n", qPrintable(parser.errorText()));
        return 2;
    }
    const QString screenshotFile = parser.value(screenshotOption);

    dtRegisterMetaTypes();
    dtRegisterQmlTypes();

    auto model = std::make_unique<cDTDeviceList>();
    dtBridgeSetModel(model.get());
    dtRegisterEngineCallbacks();
    updateLibStart();
    updateLibRequestNICs();

    QQmlContext *context = qmlEngine->rootContext();
    context->setContextProperty(QStringLiteral("dtDeviceList"), model.get());
    // Filled in once the built-in firmware set is extracted at start-up.
    context->setContextProperty(QStringLiteral("defaultFirmwarePath"), QString());
    context->setContextProperty(QStringLiteral("defaultFirmwareVersion"), QString());
    context->setContextProperty(QStringLiteral("appVersion"), QStringLiteral("1.0.0"));
    context->setContextProperty(QStringLiteral("appBuildNumber"), QStringLiteral("21"));
    context->setContextProperty(QStringLiteral("appRevision"),
                                QStringLiteral(" - Hash: 77e8c93cbc"));
    QGuiApplication::setApplicationName(QStringLiteral("Korvel Ostrand Utility%1").arg(QString()));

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

    std::unique_ptr<cWindowScreenshot> screenshot;
    if (!screenshotFile.isEmpty()) {
        auto *window = qobject_cast<QQuickWindow *>(qmlEngine->rootObjects().constFirst());
        if (!window) {
            std::fprintf(stderr, "The main QML file has no window to take a screenshot of\n");
            return finish(1);
        }
        screenshot = std::make_unique<cWindowScreenshot>(window, screenshotFile);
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
    return finish(exitCode);
}
