// Loads the program's main window the way the program does (same settings,
// same root context, same "qrc:/main.qml") over a model the test owns, finds
// its items by objectName and drives them with synthesized mouse input.
// Every QML warning printed while it lives is collected: the window must not
// print any.
#pragma once

#include <QGuiApplication>
#include <QMutex>
#include <QMutexLocker>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>
#include <QUrl>

#include <functional>
#include <memory>

#include "app/appsetup.h"
#include "model/cdtdevicelist.h"
#include "model/dttypes.h"

class WindowHarness
{
public:
    static void installWarningCatcher()
    {
        previousHandler() = qInstallMessageHandler(&WindowHarness::onMessage);
    }

    static QStringList warnings()
    {
        QMutexLocker lock(&mutex());
        return warningList();
    }

    static void clearWarnings()
    {
        QMutexLocker lock(&mutex());
        warningList().clear();
    }

    bool load(cDTDeviceList *model)
    {
        m_engine = std::make_unique<QQmlApplicationEngine>();
        appApplySettings(m_engine.get());
        dtRegisterMetaTypes();
        dtRegisterQmlTypes();
        appPublishContext(m_engine.get(), model);
        m_engine->load(QUrl(QStringLiteral("qrc:/main.qml")));
        if (m_engine->rootObjects().isEmpty())
            return false;
        m_window = qobject_cast<QQuickWindow *>(m_engine->rootObjects().constFirst());
        if (!m_window || !QTest::qWaitForWindowExposed(m_window))
            return false;
        // Keys go to the active window only.
        m_window->requestActivate();
        return QTest::qWaitForWindowActive(m_window);
    }

    // The built-in firmware release, as the program publishes it once it is
    // unpacked.
    void publishRelease(const QString &path, const QString &version)
    {
        m_engine->rootContext()->setContextProperty(QStringLiteral("defaultFirmwarePath"), path);
        m_engine->rootContext()->setContextProperty(QStringLiteral("defaultFirmwareVersion"), version);
    }

    void unload()
    {
        m_window = nullptr;
        m_engine.reset();
    }

    // Positioners and layouts place their children when the next frame is
    // prepared: wait for one before reading positions or sending input.
    void settle()
    {
        QSignalSpy swapped(m_window, &QQuickWindow::frameSwapped);
        m_window->update();
        swapped.wait(5000);
    }

    QQuickWindow *window() const { return m_window; }
    QQmlApplicationEngine *engine() const { return m_engine.get(); }
    QObject *root() const { return m_window; }
    QVariant property(const char *name) const { return m_window->property(name); }

    // All items under the window, pop-ups included (they live in the overlay).
    QList<QQuickItem *> allItems() const
    {
        QList<QQuickItem *> found;
        std::function<void(QQuickItem *)> walk = [&](QQuickItem *item) {
            found << item;
            for (QQuickItem *child : item->childItems())
                walk(child);
        };
        walk(m_window->contentItem());
        return found;
    }

    QQuickItem *item(const QString &objectName) const
    {
        for (QQuickItem *i : allItems()) {
            if (i->objectName() == objectName)
                return i;
        }
        return nullptr;
    }

    QQuickItem *itemIn(QQuickItem *under, const QString &objectName) const
    {
        if (!under)
            return nullptr;
        if (under->objectName() == objectName)
            return under;
        for (QQuickItem *child : under->childItems()) {
            if (QQuickItem *i = itemIn(child, objectName))
                return i;
        }
        return nullptr;
    }

    QList<QQuickItem *> itemsStartingWith(const QString &prefix) const
    {
        QList<QQuickItem *> found;
        for (QQuickItem *i : allItems()) {
            if (i->objectName().startsWith(prefix))
                found << i;
        }
        return found;
    }

    // Shown on screen: visible all the way up and not zero-sized.
    static bool shown(const QQuickItem *item)
    {
        return item && item->isVisible() && item->width() > 0 && item->height() > 0;
    }

    // Only valid after settle().
    static QPoint pointIn(const QQuickItem *item, QPointF local)
    {
        return item->mapToScene(local).toPoint();
    }

    static QPoint centre(const QQuickItem *item)
    {
        return pointIn(item, QPointF(item->width() / 2, item->height() / 2));
    }

    void click(const QQuickItem *item, Qt::MouseButton button = Qt::LeftButton)
    {
        settle();
        const QPoint at = centre(item);
        QTest::mouseMove(m_window, at);
        QTest::mouseClick(m_window, button, Qt::NoModifier, at);
    }

    // Presses at the item's centre, moves by each offset in turn, releases.
    void drag(const QQuickItem *item, const QList<QPoint> &offsets)
    {
        settle();
        const QPoint start = centre(item);
        QTest::mouseMove(m_window, start);
        QTest::mousePress(m_window, Qt::LeftButton, Qt::NoModifier, start);
        QPoint last = start;
        for (const QPoint &offset : offsets) {
            last = start + offset;
            QTest::mouseMove(m_window, last);
        }
        QTest::mouseRelease(m_window, Qt::LeftButton, Qt::NoModifier, last);
    }

    void wheel(const QQuickItem *item, int angleDeltaY)
    {
        settle();
        wheelAt(centre(item), angleDeltaY);
    }

    void wheelAt(QPoint at, int angleDeltaY)
    {
        QTest::mouseMove(m_window, at);
        QWheelEvent event(QPointF(at), QPointF(m_window->mapToGlobal(at)), QPoint(),
                          QPoint(0, angleDeltaY), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                          false);
        QGuiApplication::sendEvent(m_window, &event);
    }

private:
    static void onMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg) {
            const QByteArray file = context.file ? QByteArray(context.file) : QByteArray();
            const QByteArray category = context.category ? QByteArray(context.category) : QByteArray();
            if (message.contains(QLatin1String("qrc:/")) || message.contains(QLatin1String(".qml"))
                || message.contains(QLatin1String("QML")) || file.endsWith(".qml")
                || category == "qml" || category.startsWith("qt.qml") || category.startsWith("qt.quick")) {
                QMutexLocker lock(&mutex());
                warningList() << message;
            }
        }
        if (previousHandler())
            previousHandler()(type, context, message);
    }

    static QtMessageHandler &previousHandler()
    {
        static QtMessageHandler handler = nullptr;
        return handler;
    }

    static QStringList &warningList()
    {
        static QStringList list;
        return list;
    }

    static QMutex &mutex()
    {
        static QMutex m;
        return m;
    }

    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QQuickWindow *m_window = nullptr;
};
