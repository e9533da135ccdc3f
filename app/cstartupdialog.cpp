#include "app/cstartupdialog.h"

#include <QVariant>

#include "app/cstartupselection.h"
#include "model/cdtdevice.h"
#include "model/cdtdevicelist.h"

bool cStartupDialog::isKnown(const QString &which)
{
    return which == QLatin1String("firmware") || which == QLatin1String("interfaces")
           || which == QLatin1String("about") || which == QLatin1String("domain")
           || which == QLatin1String("help") || which == QLatin1String("save-preset")
           || which == QLatin1String("open-preset");
}

cStartupDialog::cStartupDialog(cDTDeviceList *model, QObject *window, const QString &which,
                               cStartupSelection *selection, QObject *parent, const QString &argument)
    : QObject(parent), m_model(model), m_window(window), m_selection(selection), m_which(which),
      m_argument(argument)
{
    // Connected after the window's own handlers, so that a new list has
    // already chosen its rack when this looks.
    connect(model, &cDTDeviceList::devicesChanged, this, &cStartupDialog::tryOpen);
    connect(model, &cDTDeviceList::nicSettingsChanged, this, &cStartupDialog::tryOpen);
    if (selection)
        connect(selection, &cStartupSelection::selected, this, &cStartupDialog::tryOpen);
    if (which == QLatin1String("load-preset") || which == QLatin1String("save-preset")
        || which == QLatin1String("open-preset")) {
        connect(model, &cDTDeviceList::devicesChanged, this, &cStartupDialog::watchPreamps);
        watchPreamps();
    }
    tryOpen();
}

// A rack's preamps arrive after it is listed, without a change of the list.
// Ready is told with the first preamp's report, before the preamps hold
// their values: the look is queued behind the rest of the rack's reports.
void cStartupDialog::watchPreamps()
{
    if (!m_model)
        return;
    for (QObject *o : m_model->devices()) {
        if (auto *device = qobject_cast<cDTDevice *>(o))
            connect(device, &cDTDevice::preampsReadyChanged, this, &cStartupDialog::tryOpen,
                    Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection));
    }
}

void cStartupDialog::tryOpen()
{
    if (m_done || !m_window || (m_selection && !m_selection->done()))
        return;
    QVariant shown;
    if (!QMetaObject::invokeMethod(m_window, "openStartupDialog", Q_RETURN_ARG(QVariant, shown),
                                   Q_ARG(QVariant, m_which), Q_ARG(QVariant, m_argument))
        || !shown.toBool())
        return;
    m_done = true;
    emit opened();
}
