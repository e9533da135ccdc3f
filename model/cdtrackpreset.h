#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <memory>

#include "model/dttypes.h"

class cDTDevice;
namespace core {
struct Preset;
}

// A rack's presets as the window offers them, in the file format and with
// the checks of ostrand-ctl's save and load. Loading has two steps: preview
// reads a file and lists what it would change (kept until applied or
// replaced), apply sends it. +48 V is turned on only when apply is told the
// user said yes. After apply the rack's own reports are waited for, and the
// event log and the status say what it took and what not.
class cDTRackPreset : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool previewReady READ previewReady NOTIFY previewChanged)
    Q_PROPERTY(QString previewFile READ previewFile NOTIFY previewChanged)
    Q_PROPERTY(QString previewError READ previewError NOTIFY previewChanged)
    Q_PROPERTY(QStringList previewChanges READ previewChanges NOTIFY previewChanged)
    // "Kick (1), Snare Top (6)": the channels the preset turns +48 V on for.
    Q_PROPERTY(QString phantomOnText READ phantomOnText NOTIFY previewChanged)
    Q_PROPERTY(bool applying READ applying NOTIFY applyingChanged)
    Q_PROPERTY(int applyTotal READ applyTotal NOTIFY progressChanged)
    Q_PROPERTY(int applyDone READ applyDone NOTIFY progressChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)

public:
    // How long the rack has to report what a preset sent, as ostrand-ctl's
    // default wait.
    static constexpr int kApplyWaitMs = 10000;

    explicit cDTRackPreset(cDTDevice *device);
    ~cDTRackPreset() override;

    bool previewReady() const { return m_preview != nullptr; }
    QString previewFile() const { return m_previewFile; }
    QString previewError() const { return m_previewError; }
    QStringList previewChanges() const { return m_previewChanges; }
    QString phantomOnText() const { return m_phantomOnText; }
    bool applying() const { return m_applying; }
    int applyTotal() const { return m_applyTotal; }
    int applyDone() const { return m_applyDone; }
    QString status() const { return m_status; }

    // Writes the rack's preamps to a file (a path or a file: URL); empty on
    // success, else the reason.
    Q_INVOKABLE QString save(const QString &file);
    // Reads a preset and plans it against the rack; false with previewError
    // when the file is refused.
    Q_INVOKABLE bool preview(const QString &file);
    // Sends the previewed preset. Without turnPhantomOn every +48 V the
    // preset would turn on stays off; with it, only those the preview listed
    // are turned on.
    Q_INVOKABLE void apply(bool turnPhantomOn);
    Q_INVOKABLE void discardPreview();

    // The rack's reports, routed here by the device while a preset is sent.
    void rackReportedState(int preampIndex, const sDTPreampState &state);
    void rackReportedName(int preampIndex, const QString &name);
    // The rack has left the network: what was not reported stays untaken.
    void rackLeft();

signals:
    void previewChanged();
    void applyingChanged();
    void progressChanged();
    void statusChanged();
    // A preset was applied (as far as the rack took it) or gave up.
    void applyFinished(bool complete);

private:
    void setStatus(const QString &status);
    void log(const QString &line);
    void finishApply(bool rackGone);
    void noteDone();

    cDTDevice *m_device;
    std::unique_ptr<core::Preset> m_preview;
    QString m_previewFile;
    QString m_previewError;
    QStringList m_previewChanges;
    QString m_phantomOnText;
    QList<int> m_previewTurningOn;

    bool m_applying = false;
    QString m_applyFile;
    QHash<int, sDTPreampState> m_pendingStates;
    QHash<int, QString> m_pendingNames;
    QList<int> m_statesSent;
    QList<int> m_namesSent;
    QList<int> m_phantomLeftOff;
    int m_applyTotal = 0;
    int m_applyDone = 0;
    QTimer m_applyTimer;
    QString m_status;
};
