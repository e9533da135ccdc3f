#include "app/cstartupdialog.h"

#include <QVariant>

#include "app/cstartupselection.h"
#include "model/cdtdevicelist.h"

bool cStartupDialog::isKnown(const QString &which)
{
    return which == QLatin1String("firmware") || which == QLatin1String("interfaces")
           || which == QLatin1String("about") || which == QLatin1String("domain");
}

cStartupDialog::cStartupDialog(cDTDeviceList *model, QObject *window, const QString &which,
                               cStartupSelection *selection, QObject *parent)
    : QObject(parent), m_window(window), m_selection(selection), m_which(which)
{
    // Connected after the window's own handlers, so that a new list has
    // already chosen its rack when this looks.
    connect(model, &cDTDeviceList::devicesChanged, this, &cStartupDialog::tryOpen);
    connect(model, &cDTDeviceList::nicSettingsChanged, this, &cStartupDialog::tryOpen);
    if (selection)
        connect(selection, &cStartupSelection::selected, this, &cStartupDialog::tryOpen);
    tryOpen();
}

void cStartupDialog::tryOpen()
{
    if (m_done || !m_window || (m_selection && !m_selection->done()))
        return;
    QVariant shown;
    if (!QMetaObject::invokeMethod(m_window, "openStartupDialog", Q_RETURN_ARG(QVariant, shown),
                                   Q_ARG(QVariant, m_which))
        || !shown.toBool())
        return;
    m_done = true;
    emit opened();
}
