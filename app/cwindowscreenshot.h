#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

class QQuickWindow;

// Saves a PNG of a window once it has rendered, then reports whether that
// worked. Gives up when the window has not rendered within the time limit.
class cWindowScreenshot : public QObject
{
    Q_OBJECT

public:
    cWindowScreenshot(QQuickWindow *window, const QString &fileName, QObject *parent = nullptr);

signals:
    void finished(bool saved);

private:
    void onFrameSwapped();
    void grab();

    QPointer<QQuickWindow> m_window;
    QString m_fileName;
    QTimer m_settle;
    QTimer m_timeLimit;
    bool m_done = false;
};
