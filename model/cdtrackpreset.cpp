/*
 * Saves a rack's preamps to a preset file through the shared core code, and loads one in two
 * steps. preview reads the file and plans it against the rack's current preamps, listing the
 * changes and the channels whose +48 V would turn on. apply plans again, sends complete states and
 * names through the preamps, and keeps each one pending until the rack reports it back through
 * rackReportedState or rackReportedName. finishApply ends a load when every item is confirmed,
 * when kApplyWaitMs runs out, or when the rack leaves; it logs what was and was not taken, sets
 * the status and emits applyFinished. apply does nothing without a preview, and a new preview or
 * apply is refused while a load runs.
 */
#include "model/cdtrackpreset.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QQmlEngine>
#include <QUrl>

#include <algorithm>
#include <string>
#include <vector>

#include "core/preset.h"
#include "core/values.h"
#include "model/cdtdevice.h"
#include "model/cdtdevicelist.h"
#include "model/cdtpreamp.h"
#include "model/dtdeviceenums.h"

namespace {

// The model names a preset file carries; empty for a rack of no known model.
std::string presetModelName(DTDeviceEnums::eDeviceType type)
{
    // An empty model makes save refuse the rack; preview and apply plan with "unknown" instead.
    switch (type) {
    case DTDeviceEnums::KorvelAster: return "Aster";
    case DTDeviceEnums::KorvelBirch: return "Birch";
    case DTDeviceEnums::KorvelCedar: return "Cedar";
    default: return {};
    }
}

// A file dialog gives a file: URL, a test or a script a plain path.
QString localPath(const QString &file)
{
    // A plain path has no scheme, so isLocalFile is false and the text comes back unchanged; a
    // file: URL becomes its local path.
    const QUrl url(file);
    return url.isLocalFile() ? url.toLocalFile() : file;
}

std::string fileSystemPath(const QString &path)
{
    // encodeName gives the filesystem's 8-bit form, so the core's std::string file calls open the
    // same file that Qt would.
    return QFile::encodeName(path).toStdString();
}

// The shared code's one-line reasons start in lower case, for the command
// line's "ostrand-ctl: ..."; the window shows them as sentences.
QString sentence(const std::string &text)
{
    // Only the first character is raised, so "no file" becomes "No file".
    QString s = QString::fromStdString(text);
    if (!s.isEmpty())
        s[0] = s[0].toUpper();
    return s;
}

std::string listText(QList<int> indexes)
{
    // The list arrives by value, so sorting it here leaves the caller's order alone and lets the
    // text come out ascending even from QHash keys.
    std::sort(indexes.begin(), indexes.end());
    return core::preamp_list_text(std::vector<int>(indexes.begin(), indexes.end()));
}

std::vector<core::PreampInfo> rackPreamps(const cDTDevice &device)
{
    std::vector<core::PreampInfo> out;
    for (int i = 0; i < device.preampCount(); ++i) {
        const cDTPreamp *p = device.preamp(i);
        core::PreampInfo info;
        info.type = static_cast<uint32_t>(p->state().type);
        // The gain is clamped before the 16-bit cast, so a stored value above 0xFFFF is saved as
        // 0xFFFF instead of wrapping.
        info.gain = static_cast<uint16_t>(std::min<uint32_t>(p->state().gain, 0xFFFF));
        info.pad = p->state().pad;
        info.phantom = p->state().phantom48v;
        info.name = p->name().toStdString();
        out.push_back(info);
    }
    return out;
}

// A name as the preamp will hold it (Latin-1, at most 32 characters).
QString storedName(const std::string &name)
{
    // The round trip through the fixed field makes the pending name equal what the preamp will
    // hold and report, so rackReportedName can match it.
    char field[kDTNameChars + 1];
    dtCopyName(field, QString::fromStdString(name));
    return dtNameText(field);
}

}  // namespace

cDTRackPreset::cDTRackPreset(cDTDevice *device) : QObject(device), m_device(device)
{
    QQmlEngine::setObjectOwnership(this, QQmlEngine::CppOwnership);
    m_applyTimer.setSingleShot(true);
    m_applyTimer.setInterval(kApplyWaitMs);
    // A timeout finishes with rackGone false, so items still pending are logged as not taken
    // within the wait.
    connect(&m_applyTimer, &QTimer::timeout, this, [this] { finishApply(false); });
}

cDTRackPreset::~cDTRackPreset() = default;

void cDTRackPreset::setStatus(const QString &status)
{
    if (status == m_status)
        return;
    m_status = status;
    emit statusChanged();
}

void cDTRackPreset::log(const QString &line)
{
    // The lines carry names from the rack and from the preset file.
    if (auto *list = qobject_cast<cDTDeviceList *>(m_device->parent()))
        list->eventInternalSlot(dtDisplayText(line));
}

QString cDTRackPreset::save(const QString &file)
{
    const QString path = localPath(file);
    const QString rack = m_device->name();
    const std::string model = presetModelName(m_device->deviceType());
    QString why;
    // Checked in order, so only the first reason that applies is reported.
    if (path.isEmpty())
        why = QStringLiteral("No file was chosen");
    else if (model.empty())
        why = QStringLiteral("\"%1\" is a rack of a model presets do not know").arg(rack);
    else if (!m_device->preampsReady() || m_device->preampCount() == 0)
        why = QStringLiteral("The preamps of \"%1\" have not arrived yet").arg(rack);
    std::vector<int> namesLeftOut;
    if (why.isEmpty()) {
        // preset_from_rack fills namesLeftOut with the indexes of names the preset could not keep;
        // the time is written as UTC in ISO form.
        const core::Preset preset =
            core::preset_from_rack(model, rack.toStdString(),
                                  QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString(),
                                  rackPreamps(*m_device), &namesLeftOut);
        std::string error;
        if (!core::write_preset(fileSystemPath(path), preset, &error))
            why = sentence(error);
    }
    if (!why.isEmpty()) {
        log(QStringLiteral("%1: preset not saved: %2").arg(rack, why));
        setStatus(QStringLiteral("Preset not saved"));
        // The caller gets the reason to show; an empty string means the file was written.
        return dtDisplayText(why);
    }
    const QString name = QFileInfo(path).fileName();
    // The count covers every preamp, including those whose names were left out.
    log(QStringLiteral("%1: %2 preamps saved to %3").arg(rack).arg(m_device->preampCount()).arg(path));
    if (!namesLeftOut.empty())
        log(QStringLiteral("%1: names of preamps %2 not saved (a preset keeps only names without . = @)")
                .arg(rack, QString::fromStdString(core::preamp_list_text(namesLeftOut))));
    setStatus(QStringLiteral("Preset saved: %1").arg(name));
    return QString();
}

void cDTRackPreset::discardPreview()
{
    // When nothing is held, returning here avoids a previewChanged that would change nothing.
    if (!m_preview && m_previewError.isEmpty() && m_previewFile.isEmpty())
        return;
    m_preview.reset();
    m_previewFile.clear();
    m_previewError.clear();
    m_previewChanges.clear();
    m_phantomOnText.clear();
    m_previewTurningOn.clear();
    emit previewChanged();
}

bool cDTRackPreset::preview(const QString &file)
{
    // Every earlier result is cleared first, so a refused file leaves no old plan behind for
    // apply; only m_previewFile is kept, for the error display.
    m_preview.reset();
    m_previewChanges.clear();
    m_phantomOnText.clear();
    m_previewTurningOn.clear();
    m_previewError.clear();
    const QString path = localPath(file);
    const QString rack = m_device->name();
    m_previewFile = QFileInfo(path).fileName();

    auto preset = std::make_unique<core::Preset>();
    std::string why;
    core::PresetPlan plan;
    // A load in progress is checked first, then whether the preamps have arrived, and only then is
    // the file read.
    if (m_applying) {
        why = "a preset is still being sent to \"" + rack.toStdString() + "\"";
    } else if (!m_device->preampsReady() || m_device->preampCount() == 0) {
        why = "the preamps of \"" + rack.toStdString() + "\" have not arrived yet";
    } else if (core::read_preset(fileSystemPath(path), preset.get(), &why)) {
        std::string model = presetModelName(m_device->deviceType());
        if (model.empty())
            model = "unknown";
        // No --force here: another model's preset is refused.
        if (core::plan_preset(*preset, model, rack.toStdString(), rackPreamps(*m_device), false, &plan, &why) ==
            core::PresetRefusal::None)
            why.clear();
    }
    if (!why.empty()) {
        m_previewError = dtDisplayText(sentence(why));
        log(QStringLiteral("%1: preset %2 refused: %3").arg(rack, m_previewFile, QString::fromStdString(why)));
        emit previewChanged();
        return false;
    }

    for (const core::Change &c : plan.changes)
        m_previewChanges << dtDisplayText(QString::fromStdString(core::change_text(c)));
    QStringList channels;
    for (int index : plan.turning_on) {
        m_previewTurningOn << index;
        const cDTPreamp *p = m_device->preamp(index);
        const QString name = p ? p->displayName() : QString();
        // A preamp named "Kick" at index 0 reads "Kick (1)"; an unnamed one at index 2 reads
        // "preamp 3".
        channels << (name.isEmpty() ? QStringLiteral("preamp %1").arg(index + 1)
                                    : QStringLiteral("%1 (%2)").arg(name).arg(index + 1));
    }
    m_phantomOnText = channels.join(QStringLiteral(", "));
    // The preset is kept only after a successful plan, so apply can run only on a preview that
    // succeeded.
    m_preview = std::move(preset);
    emit previewChanged();
    return true;
}

void cDTRackPreset::apply(bool turnPhantomOn)
{
    if (!m_preview || m_applying)
        return;
    const QString rack = m_device->name();
    // Taking the preset and then calling discardPreview means a second apply without a new preview
    // returns at once.
    const std::unique_ptr<core::Preset> preset = std::move(m_preview);
    // Copied before discardPreview clears m_previewTurningOn.
    const QList<int> confirmedOn = turnPhantomOn ? m_previewTurningOn : QList<int>();
    // The file name is saved here because discardPreview clears m_previewFile.
    m_applyFile = m_previewFile;
    discardPreview();

    // Planned again: a knob turned since the preview counts, and what the
    // preview showed is still the preset's.
    std::string model = presetModelName(m_device->deviceType());
    core::PresetPlan plan;
    std::string why;
    // A refusal here emits applyFinished(false) without ever setting m_applying.
    if (core::plan_preset(*preset, model.empty() ? "unknown" : model, rack.toStdString(), rackPreamps(*m_device),
                         false, &plan, &why) != core::PresetRefusal::None) {
        log(QStringLiteral("%1: preset %2 not loaded: %3").arg(rack, m_applyFile, QString::fromStdString(why)));
        setStatus(QStringLiteral("Preset not loaded"));
        emit applyFinished(false);
        return;
    }

    m_pendingStates.clear();
    m_pendingNames.clear();
    m_statesSent.clear();
    m_namesSent.clear();
    m_phantomLeftOff.clear();
    for (core::Change &c : plan.changes) {
        cDTPreamp *p = m_device->preamp(c.index);
        if (!p)
            continue;
        // +48 V that the user did not confirm stays off, and the need to send is recomputed. For
        // example, a change that only turned +48 V on then matches the current settings, so no
        // state is sent for that preamp.
        if (c.to.phantom && !c.from.phantom && !confirmedOn.contains(c.index)) {
            c.to.phantom = false;
            m_phantomLeftOff << c.index;
            c.state = !core::same_settings(c.from, c.to);
        }
        if (c.state) {
            // One complete state per preamp, as a panel sends it.
            p->setSettings(c.to.gain, c.to.pad, c.to.phantom);
            // What is awaited is the preamp's state after setSettings, which is what the rack
            // echoes back.
            m_pendingStates.insert(c.index, p->state());
            m_statesSent << c.index;
        }
        if (c.name) {
            const QString name = storedName(c.to.name);
            p->setName(name);
            m_pendingNames.insert(c.index, name);
            m_namesSent << c.index;
        }
    }
    // Settings and name count apart, so three states and two names give a total of 5.
    m_applyTotal = m_pendingStates.size() + m_pendingNames.size();
    m_applyDone = 0;
    emit progressChanged();
    // With nothing to send, the load finishes at once without raising applying; finishApply then
    // logs "already as in the preset" and whatever +48 V was left off.
    if (m_applyTotal == 0) {
        finishApply(false);
        return;
    }
    // Set only after every send above, so rackReportedState and rackReportedName ignore any report
    // handled before this point.
    m_applying = true;
    emit applyingChanged();
    setStatus(QStringLiteral("Loading preset %1...").arg(m_applyFile));
    m_applyTimer.start();
}

void cDTRackPreset::rackReportedState(int preampIndex, const sDTPreampState &state)
{
    if (!m_applying)
        return;
    const auto it = m_pendingStates.constFind(preampIndex);
    // Only a report that matches the pending gain, pad and +48 V counts; the type is not compared,
    // and any other echo leaves the item pending.
    if (it == m_pendingStates.constEnd() || it->gain != state.gain || it->pad != state.pad
        || it->phantom48v != state.phantom48v)
        return;
    m_pendingStates.erase(it);
    noteDone();
}

void cDTRackPreset::rackReportedName(int preampIndex, const QString &name)
{
    if (!m_applying)
        return;
    const auto it = m_pendingNames.constFind(preampIndex);
    if (it == m_pendingNames.constEnd())
        return;
    // Channel names are reported cut to 31 characters.
    if (name != *it && !(it->size() > 31 && name == it->left(31)))
        return;
    m_pendingNames.erase(it);
    noteDone();
}

void cDTRackPreset::rackLeft()
{
    // A rack that leaves outside a load needs nothing here.
    if (m_applying)
        finishApply(true);
}

void cDTRackPreset::noteDone()
{
    ++m_applyDone;
    emit progressChanged();
    // The load finishes once the last pending state or name has been confirmed.
    if (m_pendingStates.isEmpty() && m_pendingNames.isEmpty())
        finishApply(false);
}

void cDTRackPreset::finishApply(bool rackGone)
{
    // Stopped first, so a timeout cannot call this a second time after another path has finished
    // the load.
    m_applyTimer.stop();
    const QString rack = m_device->name();
    const QString head = QStringLiteral("%1: preset %2: ").arg(rack, m_applyFile);
    QList<int> statesDone, namesDone;
    // Done means sent and no longer pending; whatever is still pending has failed.
    for (int i : qAsConst(m_statesSent))
        if (!m_pendingStates.contains(i))
            statesDone << i;
    for (int i : qAsConst(m_namesSent))
        if (!m_pendingNames.contains(i))
            namesDone << i;
    const QList<int> statesFailed = m_pendingStates.keys();
    const QList<int> namesFailed = m_pendingNames.keys();
    const bool complete = statesFailed.isEmpty() && namesFailed.isEmpty();

    // Both lists are empty only when the plan needed nothing sent.
    if (m_statesSent.isEmpty() && m_namesSent.isEmpty())
        log(head + QStringLiteral("already as in the preset"));
    if (!statesDone.isEmpty())
        log(head + QStringLiteral("settings of preamps %1 applied").arg(QString::fromStdString(listText(statesDone))));
    if (!namesDone.isEmpty())
        log(head + QStringLiteral("names of preamps %1 applied").arg(QString::fromStdString(listText(namesDone))));
    if (!m_phantomLeftOff.isEmpty())
        log(head + QStringLiteral("+48 V left off on preamps %1 (not confirmed)")
                       .arg(QString::fromStdString(listText(m_phantomLeftOff))));
    if (!complete) {
        QStringList what;
        if (!statesFailed.isEmpty())
            what << QStringLiteral("settings of preamps %1").arg(QString::fromStdString(listText(statesFailed)));
        if (!namesFailed.isEmpty())
            what << QStringLiteral("names of preamps %1 (the rack renames only channels that carry a label of "
                                   "their own)")
                        .arg(QString::fromStdString(listText(namesFailed)));
        // The seconds come from integer division of kApplyWaitMs.
        log(head + (rackGone ? QStringLiteral("the rack went away; not taken: ")
                             : QStringLiteral("not taken within %1 s: ").arg(kApplyWaitMs / 1000))
            + what.join(QStringLiteral("; ")));
    }

    if (!complete)
        setStatus(QStringLiteral("Preset partly loaded: %1 (see Logs)").arg(m_applyFile));
    else if (!m_phantomLeftOff.isEmpty())
        setStatus(QStringLiteral("Preset loaded: %1, +48 V left off").arg(m_applyFile));
    else
        setStatus(QStringLiteral("Preset loaded: %1").arg(m_applyFile));
    // Pending items are cleared, while the sent lists stay until the next apply clears them.
    m_pendingStates.clear();
    m_pendingNames.clear();
    // applyingChanged fires only when a load was actually running, not for a load that finished at
    // once.
    if (m_applying) {
        m_applying = false;
        emit applyingChanged();
    }
    // A load with +48 V left off still counts as complete.
    emit applyFinished(complete);
}
