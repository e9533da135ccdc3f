#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class cDTDeviceList;
class cStartupSelection;

// Opens one of the window's dialogs at start-up (the --open-dialog and
// --load-preset options), once, as soon as what it shows has arrived: the
// firmware dialog for the selected rack, the interface dialog with the
// interface lists, the About box, or the question whether to load a preset
// on the selected rack once its preamps are there. With a start-up selection
// it waits for that rack to be selected first.
class cStartupDialog : public QObject
{
    Q_OBJECT

public:
    // The names the option takes: "firmware", "interfaces", "about", "domain".
    static bool isKnown(const QString &which);

    // `argument`: the preset file for "load-preset".
    cStartupDialog(cDTDeviceList *model, QObject *window, const QString &which,
                   cStartupSelection *selection = nullptr, QObject *parent = nullptr,
                   const QString &argument = QString());

    bool done() const { return m_done; }

signals:
    void opened();

private:
    void tryOpen();
    void watchPreamps();

    QPointer<cDTDeviceList> m_model;
    QPointer<QObject> m_window;
    QPointer<cStartupSelection> m_selection;
    QString m_which;
    QString m_argument;
    bool m_done = false;
};
