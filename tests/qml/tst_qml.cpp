// Runs the QML test cases in this folder with the model's QML types
// registered and the program's resources on the import path, as the program
// has them. A warning printed by QML fails the run: those are the warnings the
// program must not print either.

#include <QByteArray>
#include <QCoreApplication>
#include <QObject>
#include <QQmlEngine>
#include <QtQuickTest>

#include <atomic>
#include <cstdio>

#include "model/dttypes.h"

namespace {

std::atomic<int> g_qmlWarnings{0};
QtMessageHandler g_previousHandler = nullptr;

void countQmlWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg || type == QtCriticalMsg) {
        const QByteArray file = context.file ? QByteArray(context.file) : QByteArray();
        if (message.contains(QLatin1String(".qml")) || message.contains(QLatin1String("qrc:/"))
            || message.contains(QLatin1String("QML")) || file.endsWith(".qml"))
            ++g_qmlWarnings;
    }
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}

}  // namespace

class Setup : public QObject
{
    Q_OBJECT

public slots:
    void applicationAvailable()
    {
        g_previousHandler = qInstallMessageHandler(countQmlWarnings);
        // As the program has them.
        QCoreApplication::setOrganizationName(QStringLiteral("Korvel"));
        QCoreApplication::setOrganizationDomain(QStringLiteral("korvel.com"));
        dtRegisterQmlTypes();
    }

    void qmlEngineAvailable(QQmlEngine *engine)
    {
        engine->addImportPath(QStringLiteral("qrc:/"));
    }

    void cleanupTestCase()
    {
        if (g_qmlWarnings.load() > 0)
            qFatal("%d QML warning(s) were printed", g_qmlWarnings.load());
    }
};

QUICK_TEST_MAIN_WITH_SETUP(qml_items, Setup)

#include "tst_qml.moc"
