#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM, SIGINT and SIGHUP into a signal in the GUI thread, so that a
// session ending or a Ctrl+C leaves through the same orderly path as the
// window's own way out (engine stopped, instance marker released).
class cTerminationWatcher : public QObject
{
    Q_OBJECT

public:
    explicit cTerminationWatcher(QObject *parent = nullptr);
    ~cTerminationWatcher() override;

signals:
    void terminationRequested();

private:
    void onReadable();

    QSocketNotifier *m_notifier = nullptr;
};
