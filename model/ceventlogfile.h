#pragma once

#include <QFile>
#include <QString>

// The event log kept on disk, in the user's state folder: one line per
// event, the file capped in size with one older file kept beside it.
class cEventLogFile
{
public:
    // $XDG_STATE_HOME/korvel-ostrand-utility/events.log (~/.local/state when
    // unset); empty when neither is known.
    static QString defaultPath();

    explicit cEventLogFile(const QString &path = defaultPath(), qint64 cap = 1 << 20);

    // Appends a line; at the cap the file becomes events.log.1 (replacing the
    // older one) and a new one begins. False when it cannot be written.
    bool append(const QString &line);

    QString path() const { return m_file.fileName(); }

private:
    bool open();

    QFile m_file;
    qint64 m_cap;
};
