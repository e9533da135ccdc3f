/*
 * Sets the process-wide look and names, and publishes the objects and strings the QML reads. Both
 * run before the main QML loads, appApplySettings first, because the style and import path only
 * take effect for QML loaded afterwards. appPublishContext also names the application, which the
 * default QSettings relies on to find its file.
 */
#include "app/appsetup.h"

#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>

#include "model/cdtdevicelist.h"

void appApplySettings(QQmlApplicationEngine *engine)
{
    // The font and its MixedCase setting are application-wide, so every QML text without its own
    // font inherits them.
    QFont font(QStringLiteral("Arial"), 17);
    font.setCapitalization(QFont::MixedCase);
    QGuiApplication::setFont(font);

    // The style is fixed once per process, before the first QML is loaded.
    if (QQuickStyle::name() != QLatin1String("Material"))
        QQuickStyle::setStyle(QStringLiteral("Material"));
    // Together with the application name set in appPublishContext, these decide where QSettings
    // keeps the settings.
    QGuiApplication::setOrganizationName(QStringLiteral("Korvel"));
    QGuiApplication::setOrganizationDomain(QStringLiteral("korvel.com"));
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral("/Images/Korvel_Logo_Circle.icns")));
    engine->addImportPath(QStringLiteral("qrc:/"));
}

void appPublishContext(QQmlApplicationEngine *engine, cDTDeviceList *model)
{
    QQmlContext *context = engine->rootContext();
    context->setContextProperty(QStringLiteral("dtDeviceList"), model);
    // Filled in once the built-in firmware set is extracted at start-up.
    context->setContextProperty(QStringLiteral("defaultFirmwarePath"), QString());
    context->setContextProperty(QStringLiteral("defaultFirmwareVersion"), QString());
    context->setContextProperty(QStringLiteral("appVersion"), QString::fromLatin1(kAppVersion));
    // The user guide shown by Help, from the program's own resources.
    QFile guide(QStringLiteral(":/docs/user-guide.md"));
    // A missing or unreadable resource gives an empty guide rather than an error.
    context->setContextProperty(QStringLiteral("userGuideText"),
                                guide.open(QIODevice::ReadOnly) ? QString::fromUtf8(guide.readAll())
                                                                : QString());
    context->setContextProperty(QStringLiteral("appBuildNumber"), QStringLiteral("21"));
    context->setContextProperty(QStringLiteral("appRevision"),
                                QStringLiteral(" - Hash: 77e8c93cbc"));
    QGuiApplication::setApplicationName(QStringLiteral("Korvel Ostrand Utility%1").arg(QString()));
}
