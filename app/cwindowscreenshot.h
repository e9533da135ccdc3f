#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

class QQuickWindow;

// Saves a PNG of a window once it has rendered, then reports whether that
// worked. Gives up when the window has not rendered within the time limit.
// With a delay it waits at least that long after construction, so that what
// arrives from the network after start-up is in the picture.
class cWindowScreenshot : public QObject
{
    Q_OBJECT

public:
    cWindowScreenshot(QQuickWindow *window, const QString &fileName, int delayMs = 0,
                      QObject *parent = nullptr);

signals:
    void finished(bool saved);

private:
    void onFrameSwapped();
    void grab();

    QPointer<QQuickWindow> m_window;
    QString m_fileName;
    int m_delayMs;
    QElapsedTimer m_sinceStart;
    QTimer m_settle;
    QTimer m_timeLimit;
    bool m_done = false;
};
