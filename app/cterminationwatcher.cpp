/*
 * Turns termination signals into a Qt signal through a socket pair. The handler writes one byte
 * into one end, and a notifier on the other end wakes the GUI thread, which drains the socket and
 * emits terminationRequested. The descriptors sit at file scope because a signal handler gets no
 * object.
 */
#include "app/cterminationwatcher.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_wakeFds[2] = {-1, -1};
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

void onSignal(int)
{
    // Only async-signal-safe work here; the GUI thread does the rest.
    const char byte = 1;
    (void)!::write(g_wakeFds[0], &byte, 1);
}

}  // namespace

cTerminationWatcher::cTerminationWatcher(QObject *parent) : QObject(parent)
{
    // Non-blocking ends mean neither the handler's write nor the drain loop can stall. If this
    // call fails, no handlers are installed.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_wakeFds) != 0)
        return;
    m_notifier = new QSocketNotifier(g_wakeFds[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &cTerminationWatcher::onReadable);

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : kSignals)
        ::sigaction(sig, &action, nullptr);
}

cTerminationWatcher::~cTerminationWatcher()
{
    if (g_wakeFds[0] < 0)
        return;
    // The default actions come back before the sockets close, so a late signal cannot write to a
    // closed descriptor.
    for (int sig : kSignals)
        ::signal(sig, SIG_DFL);
    delete m_notifier;
    ::close(g_wakeFds[0]);
    ::close(g_wakeFds[1]);
    g_wakeFds[0] = g_wakeFds[1] = -1;
}

void cTerminationWatcher::onReadable()
{
    char buffer[16];
    while (::read(g_wakeFds[1], buffer, sizeof buffer) > 0) {
    }
    emit terminationRequested();
}
