/*
 * Waits for the window's first swapped frame, then a settle timer, then grabs and saves the
 * picture. A separate time-limit timer ends the wait if no frame comes. m_done makes the limit and
 * the grab exclusive: whichever runs first sets it, and the other then does nothing.
 */
#include "app/cwindowscreenshot.h"

#include <QImage>
#include <QPixmap>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QScreen>

#include <cstdio>

namespace {
constexpr int kSettleMs = 500;        // let late bindings and animations land
constexpr int kTimeLimitMs = 30000;   // a window that never renders
}

cWindowScreenshot::cWindowScreenshot(QQuickWindow *window, const QString &fileName, int delayMs,
                                     QObject *parent)
    : QObject(parent), m_window(window), m_fileName(fileName), m_delayMs(qMax(0, delayMs))
{
    m_sinceStart.start();
    m_settle.setSingleShot(true);
    connect(&m_settle, &QTimer::timeout, this, &cWindowScreenshot::grab);
    m_timeLimit.setSingleShot(true);
    // The limit grows with the delay: a delay of 2000 ms gives a limit of 32000 ms.
    m_timeLimit.setInterval(kTimeLimitMs + m_delayMs);
    connect(&m_timeLimit, &QTimer::timeout, this, [this] {
        if (m_done)
            return;
        m_done = true;
        std::fprintf(stderr, "The window did not render; no screenshot taken\n");
        emit finished(false);
    });
    // frameSwapped comes from the render thread with a threaded render loop.
    connect(window, &QQuickWindow::frameSwapped, this, &cWindowScreenshot::onFrameSwapped,
            Qt::QueuedConnection);
    m_timeLimit.start();
}

void cWindowScreenshot::onFrameSwapped()
{
    if (m_done || m_settle.isActive())
        return;
    // Only the first frame counts. The isActive check above drops frames that were already queued
    // before this disconnect.
    disconnect(m_window, &QQuickWindow::frameSwapped, this, &cWindowScreenshot::onFrameSwapped);
    const qint64 delayLeft = m_delayMs - m_sinceStart.elapsed();
    // Waits out the rest of the delay, but at least kSettleMs. A delay of 2000 ms with the first
    // frame at 300 ms gives 1700 ms; a delay of 0 gives 500 ms.
    m_settle.start(static_cast<int>(qMax<qint64>(kSettleMs, delayLeft)));
}

void cWindowScreenshot::grab()
{
    if (m_done || !m_window)
        return;
    m_done = true;
    m_timeLimit.stop();

    // The software scene graph has no read-back of its own; the platform's
    // copy of the window has the same pixels.
    QImage image;
    const bool software = m_window->rendererInterface()
                          && m_window->rendererInterface()->graphicsApi()
                                 == QSGRendererInterface::Software;
    // When the scene-graph read-back is skipped or yields nothing, the screen's copy of the window
    // is tried instead.
    if (!software)
        image = m_window->grabWindow();
    if (image.isNull() && m_window->screen())
        image = m_window->screen()->grabWindow(m_window->winId()).toImage();

    const bool saved = !image.isNull() && image.save(m_fileName, "PNG");
    if (!saved)
        std::fprintf(stderr, "Could not save the screenshot to %s\n",
                     qPrintable(m_fileName));
    emit finished(saved);
}
