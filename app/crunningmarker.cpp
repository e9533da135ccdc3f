#include "app/crunningmarker.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

QString cRunningMarker::pathFor(const QString &name)
{
    QString folder = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
    if (folder.isEmpty())
        folder = QDir::tempPath();
    return folder + QLatin1Char('/') + name;
}

bool cRunningMarker::heldElsewhere(const QString &name)
{
    const QByteArray path = QFile::encodeName(pathFor(name));
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Every running instance holds a shared lock: an exclusive one is refused.
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

cRunningMarker::cRunningMarker(const QString &name) : m_path(QFile::encodeName(pathFor(name)))
{
    // The last instance to leave may unlink the file between our open and our
    // lock; then the lock sits on a dead file and we go round again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd = ::open(m_path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            return;  // only a marker: start-up goes on without it
        struct stat held {};
        struct stat named {};
        if (::flock(fd, LOCK_SH) == 0 && ::fstat(fd, &held) == 0
            && ::stat(m_path.constData(), &named) == 0 && held.st_dev == named.st_dev
            && held.st_ino == named.st_ino) {
            m_fd = fd;
            return;
        }
        ::close(fd);
    }
}

cRunningMarker::~cRunningMarker()
{
    release();
}

void cRunningMarker::release()
{
    if (m_fd < 0)
        return;
    // An exclusive lock is only granted when no other instance holds the file.
    if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0)
        ::unlink(m_path.constData());
    ::close(m_fd);
    m_fd = -1;
}
