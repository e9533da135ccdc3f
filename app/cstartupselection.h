#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

class cDTDeviceList;

// Selects one rack by name in the window as soon as the device list holds it
// (the --select start-up option), once; later choices are the user's.
class cStartupSelection : public QObject
{
    Q_OBJECT

public:
    cStartupSelection(cDTDeviceList *model, QObject *window, const QString &deviceName,
                      QObject *parent = nullptr);

    bool done() const { return m_done; }

signals:
    void selected();

private:
    void trySelect();

    QPointer<QObject> m_window;
    QString m_deviceName;
    QMetaObject::Connection m_connection;
    bool m_done = false;
};
