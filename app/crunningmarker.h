#pragma once

#include <QByteArray>
#include <QString>

// Tells other processes that an instance is running: a lock file of the given
// name in the user's runtime folder, held with a shared lock by every running
// instance and removed by the last one to leave.
class cRunningMarker
{
public:
    explicit cRunningMarker(const QString &name);
    ~cRunningMarker();

    cRunningMarker(const cRunningMarker &) = delete;
    cRunningMarker &operator=(const cRunningMarker &) = delete;

    // Lets go of the marker; the file goes when no other instance holds it.
    void release();
    bool isHeld() const { return m_fd >= 0; }

    // Whether another instance holds the marker of that name now.
    static bool heldElsewhere(const QString &name);

    // $XDG_RUNTIME_DIR/<name>, or the temporary folder when that is unset.
    static QString pathFor(const QString &name);

private:
    QByteArray m_path;
    int m_fd = -1;
};
