#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class cDTDeviceList;
class cStartupSelection;

// Opens one of the window's dialogs at start-up (the --open-dialog option),
// once, as soon as what it shows has arrived: the firmware dialog for the
// selected rack, the interface dialog with the interface lists, or the About
// box. With a start-up selection it waits for that rack to be selected first.
class cStartupDialog : public QObject
{
    Q_OBJECT

public:
    // The names the option takes: "firmware", "interfaces", "about", "domain".
    static bool isKnown(const QString &which);

    cStartupDialog(cDTDeviceList *model, QObject *window, const QString &which,
                   cStartupSelection *selection = nullptr, QObject *parent = nullptr);

    bool done() const { return m_done; }

signals:
    void opened();

private:
    void tryOpen();

    QPointer<QObject> m_window;
    QPointer<cStartupSelection> m_selection;
    QString m_which;
    bool m_done = false;
};
