#include "app/cstartupselection.h"

#include <QVariant>

#include "model/cdtdevicelist.h"

cStartupSelection::cStartupSelection(cDTDeviceList *model, QObject *window,
                                     const QString &deviceName, QObject *parent)
    : QObject(parent), m_window(window), m_deviceName(deviceName)
{
    // Connected after the window's own handler, so the window's automatic
    // choice of the first rack comes first and this one wins.
    m_connection = connect(model, &cDTDeviceList::devicesChanged, this,
                           &cStartupSelection::trySelect);
    trySelect();
}

void cStartupSelection::trySelect()
{
    if (m_done || !m_window)
        return;
    QVariant found;
    if (!QMetaObject::invokeMethod(m_window, "selectDevice", Q_RETURN_ARG(QVariant, found),
                                   Q_ARG(QVariant, m_deviceName))
        || !found.toBool())
        return;
    m_done = true;
    disconnect(m_connection);
    emit selected();
}
