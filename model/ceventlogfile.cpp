/*
 * Appends event lines to a log file on disk, capped in size with one rotated copy. defaultPath
 * picks the location, open creates the folder and opens for appending on demand, and append
 * rotates the file before a write that would pass the cap.
 */
#include "model/ceventlogfile.h"

#include <QDir>
#include <QFileInfo>

QString cEventLogFile::defaultPath()
{
    QString state = QString::fromLocal8Bit(qgetenv("XDG_STATE_HOME"));
    // A relative or empty XDG_STATE_HOME is ignored, as the XDG spec requires, and the home
    // fallback is used instead.
    if (!state.startsWith(QLatin1Char('/'))) {
        const QString home = QString::fromLocal8Bit(qgetenv("HOME"));
        if (home.isEmpty())
            return QString();
        state = home + QStringLiteral("/.local/state");
    }
    return state + QStringLiteral("/korvel-ostrand-utility/events.log");
}

cEventLogFile::cEventLogFile(const QString &path, qint64 cap) : m_file(path), m_cap(cap) {}

bool cEventLogFile::open()
{
    if (m_file.isOpen())
        return true;
    if (m_file.fileName().isEmpty() || !QDir().mkpath(QFileInfo(m_file.fileName()).path()))
        return false;
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        return false;
    // Owner read and write only, since the log may hold device and network details.
    m_file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return true;
}

bool cEventLogFile::append(const QString &line)
{
    if (!open())
        return false;
    const QByteArray bytes = line.toUtf8() + '\n';
    // An empty file is never rotated, so a line larger than the cap is still written. With the 1
    // MiB cap (1048576), a 1048570-byte file plus a 10-byte line gives 1048580, which triggers
    // rotation.
    if (m_file.size() > 0 && m_file.size() + bytes.size() > m_cap) {
        const QString older = m_file.fileName() + QStringLiteral(".1");
        m_file.close();
        QFile::remove(older);
        QFile::rename(m_file.fileName(), older);
        if (!open())
            return false;
    }
    const bool written = m_file.write(bytes) == bytes.size();
    m_file.flush();
    return written;
}
