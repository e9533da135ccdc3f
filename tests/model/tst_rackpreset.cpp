// A rack's presets through the model: saved from the preamps' states and
// names, previewed and applied over the paths the preamp panels use, the
// rack's reports waited for. Racks come from the engine's report records
// through the bridge; requests are read back from the engine's real request
// ring (the engine thread is not running); the rack's echoes are fed to the
// bridge's callbacks as the engine would call them.
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

#include "engine/engine_internal.h"
#include "model/cdtdevice.h"
#include "model/cdtdevicelist.h"
#include "model/cdtpreamp.h"
#include "model/cdtrackpreset.h"
#include "model/dtbridge.h"
#include "tests/model/reportbuilder.h"
#include "tests/model/requestrecorder.h"

namespace {

// "preamp 1: 84 9000 pad 1 +48 1" per set-preamp request, "preamp 2: name Snare"
// per rename, in the order sent.
QStringList sent(const std::vector<EngineRequest> &requests)
{
    QStringList out;
    for (const EngineRequest &r : requests) {
        if (r.type == kRequestSetPreamp)
            out << QStringLiteral("%1 preamp %2: %3 %4 pad %5 +48 %6")
                       .arg(QLatin1String(r.device_name))
                       .arg(r.preamp + 1)
                       .arg(r.preamp_type)
                       .arg(r.gain, 4, 16, QLatin1Char('0'))
                       .arg(r.pad)
                       .arg(r.phantom);
        else if (r.type == kRequestSetChannelName)
            out << QStringLiteral("%1 preamp %2: name %3")
                       .arg(QLatin1String(r.device_name))
                       .arg(r.preamp + 1)
                       .arg(QLatin1String(r.text));
        else
            out << QStringLiteral("request %1").arg(r.type);
    }
    return out;
}

struct Rack {
    std::string name;
    const uint8_t (*model)[8];
    std::vector<TestChannel> channels;
};

}  // namespace

class tst_RackPreset : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        dtRegisterMetaTypes();
        engine_set_dispatch_trace(recordRequest);
        QVERIFY(m_dir.isValid());
    }

    void cleanupTestCase() { engine_set_dispatch_trace(nullptr); }

    void init()
    {
        m_model = std::make_unique<cDTDeviceList>();
        dtBridgeSetModel(m_model.get());
        (void)takeRequests();
    }

    void cleanup()
    {
        dtBridgeClearModel();
        m_model.reset();
        runQueuedReports();
        (void)takeRequests();
    }

    void saveChangeLoadRestoresSettingsAndNames()
    {
        // Values that differ in every field, so a field taken from another
        // preamp or another field shows.
        list({{"Stage Left", &ReportBuilder::kAster,
               {{"Kick", 84, 0x9000, true, true},
                {"Snare", 80, 0x8800, false, false},
                {"Line", 7, 0x7000, false, false},
                {"Vox", 84, 0xA000, false, true}}}});
        cDTRackPreset *presets = rack("Stage Left")->presets();
        const QString file = path("show.json");
        QCOMPARE(presets->save(file), QString());
        QCOMPARE(presets->status(), QStringLiteral("Preset saved: show.json"));
        QVERIFY(logged("Stage Left: 4 preamps saved to " + file));
        QVERIFY(takeRequests().empty());

        // The rack moves on: a knob, a pad, a name; preamp 4 stays.
        micPreStatusCallback("Stage Left", 0, 84, 0x8000, 0, 1);
        micPreStatusCallback("Stage Left", 1, 80, 0x9900, 0, 0);
        micPreNameCallback("Stage Left", 1, "Tom");
        micPreStatusCallback("Stage Left", 2, 7, 0x7400, 0, 0);
        runQueuedReports();

        QSignalSpy finished(presets, &cDTRackPreset::applyFinished);
        QVERIFY(presets->preview(QUrl::fromLocalFile(file).toString()));
        QCOMPARE(presets->previewFile(), QStringLiteral("show.json"));
        QCOMPARE(presets->previewChanges(),
                 (QStringList{"preamp 1: gain 0.0 -> +16.0 dB, pad off -> on",
                              "preamp 2: gain +25.0 -> +8.0 dB, name \"Tom\" -> \"Snare\"",
                              "preamp 3: gain -12.0 -> -16.0 dB"}));
        QCOMPARE(presets->phantomOnText(), QString());
        QVERIFY(takeRequests().empty());  // a preview sends nothing

        presets->apply(false);
        // One complete state per preamp, with the rack's own type; the name
        // through the relabel request.
        QCOMPARE(sent(takeRequests()), (QStringList{"Stage Left preamp 1: 84 9000 pad 1 +48 1",
                                                    "Stage Left preamp 2: 80 8800 pad 0 +48 0",
                                                    "Stage Left preamp 2: name Snare",
                                                    "Stage Left preamp 3: 7 7000 pad 0 +48 0"}));
        QVERIFY(presets->applying());
        QCOMPARE(presets->applyTotal(), 4);
        QCOMPARE(presets->status(), QStringLiteral("Loading preset show.json..."));
        // The window shows the preset's values at once.
        QCOMPARE(rack("Stage Left")->preamp(0)->gain(), 0x9000u);
        QCOMPARE(rack("Stage Left")->preamp(1)->name(), QStringLiteral("Snare"));

        // The rack's word on each: echoes, which the window's own status
        // reports leave out, and the new channel name.
        preampReportCallback("Stage Left", 0, 84, 0x9000, 1, 1);
        preampReportCallback("Stage Left", 2, 7, 0x7000, 0, 0);
        runQueuedReports();
        QCOMPARE(presets->applyDone(), 2);
        preampReportCallback("Stage Left", 1, 80, 0x8800, 0, 0);
        micPreNameCallback("Stage Left", 1, "Snare");
        runQueuedReports();
        QVERIFY(!presets->applying());
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(0).toBool(), true);
        QCOMPARE(presets->status(), QStringLiteral("Preset loaded: show.json"));
        QVERIFY(logged("Stage Left: preset show.json: settings of preamps 1-3 applied"));
        QVERIFY(logged("Stage Left: preset show.json: names of preamps 2 applied"));

        // Loading it again changes nothing and says so.
        QVERIFY(presets->preview(file));
        QCOMPARE(presets->previewChanges(), QStringList());
        presets->apply(false);
        QVERIFY(takeRequests().empty());
        QVERIFY(logged("Stage Left: preset show.json: already as in the preset"));
    }

    void refusedFilesSendNothing_data()
    {
        QTest::addColumn<QString>("rackName");
        QTest::addColumn<QByteArray>("document");  // empty: the saved preset
        QTest::addColumn<QString>("error");
        QTest::newRow("another model") << "Stage Right" << QByteArray()
                                       << "The preset is for an Aster rack and \"Stage Right\" is a Birch; "
                                          "nothing was changed";
        QTest::newRow("more preamps than the rack") << "Riser" << QByteArray()
                                                    << "The preset has preamp 3 and \"Riser\" has preamps 1-2; "
                                                       "nothing was changed";
        QTest::newRow("truncated") << "Stage Left" << QByteArray("{\"format\": \"korvel-ostrand-preset\", \"ver")
                                   << ": not a preset: ";
        QTest::newRow("a later version")
            << "Stage Left"
            << QByteArray("{\"format\": \"korvel-ostrand-preset\", \"version\": 2, \"model\": \"Aster\", "
                          "\"preamps\": []}")
            << "preset version 2 is newer";
        QTest::newRow("an unknown field")
            << "Stage Left"
            << QByteArray("{\"format\": \"korvel-ostrand-preset\", \"version\": 1, \"model\": \"Aster\", "
                          "\"colour\": \"red\", \"preamps\": [{\"index\": 1, \"gain_db\": 6, \"pad\": false, "
                          "\"phantom\": false}]}")
            << "unknown field \"colour\"";
        QTest::newRow("no such file") << "Stage Left" << QByteArray("-") << "Cannot read ";
    }

    void refusedFilesSendNothing()
    {
        QFETCH(QString, rackName);
        QFETCH(QByteArray, document);
        QFETCH(QString, error);
        // "Riser" is an Aster too, with fewer preamps.
        list({{"Stage Left", &ReportBuilder::kAster,
               {{"Kick", 84, 0x9000, true, false}, {"Snare", 80, 0x8800}, {"Vox", 84, 0x9400}}},
              {"Stage Right", &ReportBuilder::kBirch,
               {{"Kick", 84, 0x8000}, {"Snare", 80, 0x8800}, {"Vox", 84, 0x9400}}},
              {"Riser", &ReportBuilder::kAster, {{"Kick", 84, 0x8000}, {"Snare", 80, 0x8800}}}});
        QString file = path("refused.json");
        if (document.isEmpty()) {
            QCOMPARE(rack("Stage Left")->presets()->save(file), QString());
        } else if (document == "-") {
            file = path("missing.json");
        } else {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(document);
        }
        cDTRackPreset *presets = rack(rackName)->presets();
        QVERIFY(!presets->preview(file));
        QVERIFY(!presets->previewReady());
        QVERIFY2(presets->previewError().contains(error), qPrintable(presets->previewError()));
        QVERIFY(logged(rackName + ": preset " + QFileInfo(file).fileName() + " refused: "));
        // Apply after a refusal has nothing to apply.
        presets->apply(true);
        QVERIFY(takeRequests().empty());
        QVERIFY(!presets->applying());
    }

    void phantomPowerOnlyWhenConfirmed()
    {
        // Saved with +48 V on at 1 and 2 (and 4), then switched off on the rack.
        list({{"Stage Left", &ReportBuilder::kAster,
               {{"Kick", 84, 0x8000, false, true},
                {"Snare", 84, 0x9000, false, true},
                {"Line", 7, 0x8000, false, false},
                {"Vox", 84, 0x8000, false, true}}}});
        cDTRackPreset *presets = rack("Stage Left")->presets();
        const QString file = path("phantom.json");
        QCOMPARE(presets->save(file), QString());
        micPreStatusCallback("Stage Left", 0, 84, 0x8000, 0, 0);  // only +48 V differs
        micPreStatusCallback("Stage Left", 1, 84, 0x8800, 0, 0);  // gain and +48 V differ
        micPreStatusCallback("Stage Left", 3, 84, 0x8000, 0, 0);
        runQueuedReports();

        // Not confirmed: the gain goes back, +48 V stays off everywhere.
        QVERIFY(presets->preview(file));
        QCOMPARE(presets->phantomOnText(), QStringLiteral("Kick (1), Snare (2), Vox (4)"));
        presets->apply(false);
        QCOMPARE(sent(takeRequests()), (QStringList{"Stage Left preamp 2: 84 9000 pad 0 +48 0"}));
        preampReportCallback("Stage Left", 1, 84, 0x9000, 0, 0);
        runQueuedReports();
        QVERIFY(!presets->applying());
        QVERIFY(logged("Stage Left: preset phantom.json: +48 V left off on preamps 1-2, 4 (not confirmed)"));
        QCOMPARE(presets->status(), QStringLiteral("Preset loaded: phantom.json, +48 V left off"));
        for (int i : {0, 1, 3})
            QVERIFY(!rack("Stage Left")->preamp(i)->is48vOn());

        // Confirmed: on for exactly those the preview listed. Preamp 4 is
        // turned on on the rack meanwhile and off again after the preview,
        // so the user was never asked about it: it stays off.
        micPreStatusCallback("Stage Left", 3, 84, 0x8000, 0, 1);
        runQueuedReports();
        QVERIFY(presets->preview(file));
        QCOMPARE(presets->phantomOnText(), QStringLiteral("Kick (1), Snare (2)"));
        micPreStatusCallback("Stage Left", 3, 84, 0x8000, 0, 0);
        runQueuedReports();
        presets->apply(true);
        QCOMPARE(sent(takeRequests()), (QStringList{"Stage Left preamp 1: 84 8000 pad 0 +48 1",
                                                    "Stage Left preamp 2: 84 9000 pad 0 +48 1"}));
        QVERIFY(!rack("Stage Left")->preamp(3)->is48vOn());
    }

    void whatTheRackDidNotTakeIsReported()
    {
        list({{"Stage Left", &ReportBuilder::kAster, {{"Kick", 84, 0x8000}, {"Snare", 84, 0x8000}}}});
        cDTRackPreset *presets = rack("Stage Left")->presets();
        const QString file = path("partly.json");
        QCOMPARE(presets->save(file), QString());
        micPreStatusCallback("Stage Left", 0, 84, 0x9000, 0, 0);
        micPreStatusCallback("Stage Left", 1, 84, 0x9000, 0, 0);
        micPreNameCallback("Stage Left", 1, "Tom");
        runQueuedReports();
        QVERIFY(presets->preview(file));
        presets->apply(false);
        QCOMPARE(takeRequests().size(), size_t(3));
        // Only preamp 1's state comes back; an echo of another state or the
        // old name again is no word on the preset's.
        preampReportCallback("Stage Left", 0, 84, 0x8000, 0, 0);
        preampReportCallback("Stage Left", 1, 84, 0x9000, 0, 0);
        micPreNameCallback("Stage Left", 1, "Tom");
        runQueuedReports();
        QVERIFY(presets->applying());
        QCOMPARE(presets->applyDone(), 1);

        // The rack leaves before the rest: said at once, not after the wait.
        QSignalSpy finished(presets, &cDTRackPreset::applyFinished);
        deviceListCallback(ReportBuilder().first());
        runQueuedReports();
        QVERIFY(!m_model->findDevice("Stage Left"));
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished.at(0).at(0).toBool(), false);
        QVERIFY(logged("Stage Left: preset partly.json: settings of preamps 1 applied"));
        QVERIFY(logged("Stage Left: preset partly.json: the rack went away; not taken: settings of preamps 2; "
                       "names of preamps 2"));
    }

    void saveRefusals()
    {
        list({{"Stage Left", &ReportBuilder::kAster, {{"Kick", 84, 0x8000}}},
              {"Empty", &ReportBuilder::kAster, {}}});
        QVERIFY(rack("Stage Left")->presets()->save(path("no/such/folder/x.json")).startsWith("Cannot write "));
        QCOMPARE(rack("Stage Left")->presets()->status(), QStringLiteral("Preset not saved"));
        QVERIFY(logged("Stage Left: preset not saved: Cannot write "));
        QCOMPARE(rack("Empty")->presets()->save(path("empty.json")),
                 QStringLiteral("The preamps of \"Empty\" have not arrived yet"));
        QVERIFY(!QFileInfo::exists(path("empty.json")));
        QCOMPARE(rack("Stage Left")->presets()->save(QString()), QStringLiteral("No file was chosen"));
    }

private:
    void list(const std::vector<Rack> &racks)
    {
        ReportBuilder builder;
        for (const Rack &r : racks) {
            DeviceReport &report = builder.add(r.name, *r.model);
            report.preamps_complete = r.channels.empty() ? 0 : 1;
            for (const TestChannel &c : r.channels)
                builder.addChannel(report, c);
        }
        deviceListCallback(builder.first());
        runQueuedReports();
    }

    cDTDevice *rack(const QString &name) const
    {
        cDTDevice *d = m_model->findDevice(name);
        Q_ASSERT(d);
        return d;
    }

    QString path(const QString &name) const { return m_dir.filePath(name); }

    bool logged(const QString &line) const
    {
        for (const QString &l : m_model->eventLog())
            if (l.startsWith(line))
                return true;
        qWarning() << "not in the event log:" << line << "\n" << m_model->eventLog();
        return false;
    }

    QTemporaryDir m_dir;
    std::unique_ptr<cDTDeviceList> m_model;
};

QTEST_MAIN(tst_RackPreset)
#include "tst_rackpreset.moc"
