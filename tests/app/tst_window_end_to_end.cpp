// The whole path in a real window (run under Xvfb by ctest): the main window,
// the model, the bridge and the engine beside simulated racks, all inside a
// private network namespace. Synthesized mouse input selects a rack and turns
// a gain knob; the rack must receive the preamp's whole new state. A control
// turned on the rack itself must move the knob and the field. With
// KOU_SCREENSHOT_DIR set, the window fills the screen and the preamp states
// worth a look (a gain outside its range, a refused entry, the +48 V
// question) are saved as window-STATE-WIDTHxHEIGHT.png.
#include <QDir>
#include <QFileInfo>
#include <QScreen>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <vector>

#include "core/cdefaultfirmware.h"
#include "engine/engine_internal.h"
#include "engine/updatelib.h"
#include "model/cdtdevice.h"
#include "model/cdtdevicelist.h"
#include "model/cdtpreamp.h"
#include "model/dtbridge.h"
#include "sim/manager/manager_sim.h"
#include "sim/netns.h"
#include "sim/racks/rack_thread.h"
#include "tests/app/windowharness.h"

namespace {

constexpr uint8_t kCmdSetPre = 1;
constexpr uint8_t kFlagPad = 1;
constexpr uint8_t kFlag48v = 2;
constexpr int kSlow = 30000;  // racks are browsed, opened and read first

// The simulated local ConMon server and its racks on a thread of their own;
// every look at a rack runs on that thread.
class SimRacks : public osim::RackThread
{
public:
    struct Preamp {
        uint16_t gain = 0;
        uint8_t flags = 0;
        uint32_t setCommands = 0;
        bool operator==(const Preamp &o) const { return gain == o.gain && flags == o.flags; }
    };

    Preamp preamp(const char *rackName, uint8_t index)
    {
        Preamp p;
        run([&](osim::RackNetwork &racks, osim_conmon_t *) {
            osim_rack_t *rack = racks.rack(rackName);
            if (!rack)
                return;
            (void)osim_rack_preamp(rack, index, &p.gain, &p.flags);
            p.setCommands = osim_rack_commands(rack, kCmdSetPre);
        });
        return p;
    }

    // Gives the first label of transmit channel `channel` (from 1) a new
    // name, as someone at the rack or another controller would.
    bool relabel(const char *rackName, uint16_t channel, const std::string &name)
    {
        bool done = false;
        run([&](osim::RackNetwork &racks, osim_conmon_t *) {
            osim::ArcpResponder *arcp = racks.arcp(rackName);
            if (!arcp)
                return;
            for (const osim::ArcpLabel &label : arcp->labels()) {
                if (label.channel == channel) {
                    done = arcp->set_label(label.id, channel, name) == AUD_SUCCESS;
                    return;
                }
            }
        });
        return done;
    }

    void turnControl(const char *rackName, uint8_t index, uint16_t gain, uint8_t flags)
    {
        run([&](osim::RackNetwork &racks, osim_conmon_t *) {
            if (osim_rack_t *rack = racks.rack(rackName))
                (void)osim_rack_turn_control(rack, index, gain, flags);
        });
    }
};

}  // namespace

class tst_WindowEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void racksAreListedAndTheFirstIsSelected();
    void clickingARowSelectsItsRack();
    void turningAKnobSendsThePreampsWholeState();
    void padAndPhantomPowerSendTheWholeStateToo();
    void aControlTurnedOnTheRackMovesKnobAndField();
    void aLabelChangedElsewhereReachesTheWindow();
    void aRenamedRackStaysSelected();
    void savedPresetBringsBackAGainTurnedSince();
    void presetChooserByKeys();
    void aGainBelowTheRangeShowsAsTheRackHoldsIt();
    void aPresetOfGainsOutsideTheRangeLoadsBack();
    void defaultRackKeepsEveryGainInsideItsRange();
    void typedGainOutsideTheRangeIsRefused();
    void phantomQuestionAnswersKeys();
    void updateFirmwareFromTheWindow();
    void interfaceChangeEndsInCloseApplication();

private:
    QQuickItem *panel(int index) const
    {
        return m_window.item(QStringLiteral("preampPanel_%1").arg(index));
    }
    int panelCount() const { return m_window.itemsStartingWith(QStringLiteral("preampPanel_")).size(); }
    QString selectedName() const { return m_window.property("selectedDeviceName").toString(); }
    QString text(const char *objectName) const
    {
        QQuickItem *item = m_window.item(QLatin1String(objectName));
        return item ? item->property("text").toString() : QString();
    }
    cDTPreamp *modelPreamp(int index) const
    {
        cDTDevice *device = m_model ? m_model->findDevice(QStringLiteral("Stage Left")) : nullptr;
        return device ? device->preamp(index) : nullptr;
    }
    QQuickItem *shownItem(const QString &objectName) const
    {
        for (QQuickItem *i : m_window.allItems()) {
            bool up = i->objectName() == objectName && i->isEnabled();
            for (QQuickItem *p = i; up && p; p = p->parentItem())
                up = p->isVisible();
            if (up)
                return i;
        }
        return nullptr;
    }

    void screenshot(const char *state)
    {
        if (m_shotDir.isEmpty())
            return;
        m_window.settle();
        const QImage image = m_window.window()->grabWindow();
        const QString file = QDir(m_shotDir).filePath(
            QStringLiteral("window-%1-%2x%3.png").arg(QLatin1String(state)).arg(image.width()).arg(image.height()));
        QVERIFY2(image.save(file), qPrintable(file));
    }

    // Double-clicks the field, types `text` and Return.
    void typeInto(QQuickItem *field, const QString &text)
    {
        QQuickItem *input = m_window.itemIn(field, "valueInput");
        m_window.settle();
        QTest::mouseDClick(m_window.window(), Qt::LeftButton, Qt::NoModifier, WindowHarness::centre(input));
        QTRY_VERIFY(input->hasActiveFocus());
        for (const QChar c : text)
            QTest::keyClick(m_window.window(), c.toLatin1());
        QTest::keyClick(m_window.window(), Qt::Key_Return);
    }

    QString m_shotDir;
    SimRacks m_sim;
    ostrand_sim::ManagerSim m_manager;
    cDTDeviceList *m_model = nullptr;
    WindowHarness m_window;
    bool m_started = false;
};

void tst_WindowEndToEnd::initTestCase()
{
    WindowHarness::installWarningCatcher();
    // The window is already connected to the display; what the engine and
    // the racks send from here on stays in a namespace of our own.
    std::string why;
    if (!osim_enter_private_network(&why))
        QSKIP(qPrintable(QStringLiteral("no private network namespace: %1").arg(QString::fromStdString(why))));

    QVERIFY(m_sim.start());
    // The preamp under test (9) is a microphone input with a pad on both racks.
    std::vector<osim::RackSpec> racks = {osim::rack_spec("Stage Left", "Aster", 16, 1),
                                         osim::rack_spec("Drum Riser", "Cedar", 12, 2)};
    aud_error_t added = AUD_ERR_SYSTEM;
    m_sim.run([&](osim::RackNetwork &network, osim_conmon_t *) { added = network.add_racks(racks); });
    QCOMPARE(added, AUD_SUCCESS);

    ostrand_sim::ManagerSimOptions options;
    options.port = 0;
    ostrand_sim::SimInterface eth;
    eth.name = u"Ethernet";
    eth.mac[5] = 0x7b;
    ostrand_sim::SimInterface eth2;
    eth2.name = u"Ethernet 2";
    eth2.mac[5] = 0x7c;
    options.interfaces = {eth, eth2};
    options.current = {eth};
    QVERIFY(m_manager.start(options));

    dtRegisterMetaTypes();
    m_model = new cDTDeviceList;
    dtBridgeSetModel(m_model);
    dtRegisterEngineCallbacks();
    engine_set_service_ports(m_manager.port(), m_sim.port());
    QCOMPARE(updateLibStart(), 1);
    m_started = true;
    updateLibRequestNICs();
    QVERIFY(m_window.load(m_model));
    m_window.publishRelease(cDefaultFirmware::extract(), cDefaultFirmware::readVersion());

    m_shotDir = qEnvironmentVariable("KOU_SCREENSHOT_DIR");
    if (!m_shotDir.isEmpty()) {
        QVERIFY(QDir().mkpath(m_shotDir));
        m_window.window()->setGeometry(m_window.window()->screen()->geometry());
        QTRY_COMPARE(m_window.window()->size(), m_window.window()->screen()->geometry().size());
    }
}

void tst_WindowEndToEnd::cleanupTestCase()
{
    if (!m_started)
        return;
    m_window.unload();
    updateLibStop();
    dtBridgeClearModel();
    delete m_model;
    m_model = nullptr;
    m_manager.stop();
    m_sim.stop();
    const QStringList warnings = WindowHarness::warnings();
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
}

void tst_WindowEndToEnd::racksAreListedAndTheFirstIsSelected()
{
    QTRY_VERIFY_WITH_TIMEOUT(m_window.item(QStringLiteral("deviceRow_Stage Left"))
                                 && m_window.item(QStringLiteral("deviceRow_Drum Riser")),
                             kSlow);
    // The list keeps the order in which racks first appeared (both in one
    // report: Drum Riser first, by name); the first row is selected.
    const QList<QObject *> listed = m_model->devices();
    QVERIFY(!listed.isEmpty());
    QCOMPARE(selectedName(), listed.first()->property("name").toString());
    QCOMPARE(m_window.item("deviceList")->property("currentIndex").toInt(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(m_window.item("interfaceConfigurationButton")->isEnabled(), kSlow);
}

void tst_WindowEndToEnd::clickingARowSelectsItsRack()
{
    m_window.click(m_window.item(QStringLiteral("deviceRow_Stage Left")));
    QCOMPARE(selectedName(), QStringLiteral("Stage Left"));
    QCOMPARE(m_window.item("selectedModel")->property("text").toString(), QStringLiteral("Korvel Aster"));
    QTRY_COMPARE_WITH_TIMEOUT(panelCount(), 16, kSlow);
    QTRY_VERIFY_WITH_TIMEOUT(m_window.item("preampGridArea")->isVisible(), kSlow);
    QTRY_COMPARE_WITH_TIMEOUT(m_window.item("selectedFirmware")->property("text").toString(),
                              QStringLiteral("V1.4"), kSlow);
}

void tst_WindowEndToEnd::turningAKnobSendsThePreampsWholeState()
{
    QVERIFY(panel(9));
    QTRY_VERIFY_WITH_TIMEOUT(modelPreamp(9) && modelPreamp(9)->gain() == 0x8000, kSlow);
    const SimRacks::Preamp before = m_sim.preamp("Stage Left", 9);
    QCOMPARE(before.gain, uint16_t(0x8000));

    // 3 pixels set the anchor; 50 more upwards are 50 * 20480 / 500 units, +8 dB.
    m_window.drag(m_window.itemIn(panel(9), "gainKnob"), {QPoint(0, -3), QPoint(0, -53)});
    QCOMPARE(modelPreamp(9)->gain(), 0x8800u);
    QCOMPARE(m_window.itemIn(panel(9), "gainField")->property("displayText").toString(),
             QStringLiteral("8 dB"));

    SimRacks::Preamp after;
    QTRY_VERIFY_WITH_TIMEOUT((after = m_sim.preamp("Stage Left", 9)).gain == 0x8800, kSlow);
    QCOMPARE(after.flags, before.flags);
    QVERIFY(after.setCommands > before.setCommands);
    // The neighbours were not touched.
    QCOMPARE(m_sim.preamp("Stage Left", 8).gain, uint16_t(0x8000));
    QCOMPARE(m_sim.preamp("Stage Left", 10).gain, uint16_t(0x8000));
}

void tst_WindowEndToEnd::padAndPhantomPowerSendTheWholeStateToo()
{
    m_window.click(m_window.itemIn(panel(9), "padSwitch"));
    QTRY_COMPARE_WITH_TIMEOUT(m_sim.preamp("Stage Left", 9).flags, kFlagPad, kSlow);
    QCOMPARE(m_sim.preamp("Stage Left", 9).gain, uint16_t(0x8800));

    QObject *confirm = m_window.root()->findChild<QObject *>("confirm48vOn");
    QVERIFY(confirm);
    m_window.click(m_window.itemIn(panel(9), "phantomSwitch"));
    QTRY_VERIFY(confirm->property("opened").toBool());
    const uint32_t commands = m_sim.preamp("Stage Left", 9).setCommands;
    m_window.click(shownItem("cancelButton"));
    QTRY_VERIFY(!confirm->property("visible").toBool());
    QVERIFY(!modelPreamp(9)->is48vOn());

    m_window.click(m_window.itemIn(panel(9), "phantomSwitch"));
    QTRY_VERIFY(confirm->property("opened").toBool());
    m_window.click(shownItem("okButton"));
    QTRY_VERIFY(!confirm->property("visible").toBool());
    QTRY_COMPARE_WITH_TIMEOUT(m_sim.preamp("Stage Left", 9).flags, uint8_t(kFlagPad | kFlag48v), kSlow);
    const SimRacks::Preamp now = m_sim.preamp("Stage Left", 9);
    QCOMPARE(now.gain, uint16_t(0x8800));
    // Refusing sent nothing; OK sent exactly one state.
    QCOMPARE(now.setCommands, commands + 1);
}

void tst_WindowEndToEnd::aControlTurnedOnTheRackMovesKnobAndField()
{
    QQuickItem *knob = m_window.itemIn(panel(9), "gainKnob");
    QQuickItem *field = m_window.itemIn(panel(9), "gainField");
    m_sim.turnControl("Stage Left", 9, 0x9400, kFlagPad | kFlag48v);
    QTRY_COMPARE_WITH_TIMEOUT(knob->property("value").toInt(), 0x9400, kSlow);
    QCOMPARE(field->property("displayText").toString(), QStringLiteral("20 dB"));
    QCOMPARE(m_window.itemIn(field, "valueInput")->property("text").toString(), QStringLiteral("20 dB"));
    // (0x9400 - 0x6C00) / (0xBC00 - 0x6C00) of the knob's travel.
    QCOMPARE(knob->property("fraction").toDouble(), 0.5);

    // Pad and +48 V follow too.
    m_sim.turnControl("Stage Left", 9, 0x9400, 0);
    QTRY_VERIFY_WITH_TIMEOUT(!m_window.itemIn(panel(9), "phantomSwitch")->property("value").toBool(), kSlow);
    QVERIFY(!m_window.itemIn(panel(9), "padSwitch")->property("value").toBool());
}

void tst_WindowEndToEnd::aLabelChangedElsewhereReachesTheWindow()
{
    // Preamp 1 of Stage Left shows its first label, "Lead Vox"; the rack
    // tells nobody when a label changes, so the window has to ask again.
    QCOMPARE(selectedName(), QStringLiteral("Stage Left"));
    QQuickItem *name = m_window.itemIn(panel(0), "channelName");
    QVERIFY(name);
    QTRY_COMPARE_WITH_TIMEOUT(name->property("text").toString(), QStringLiteral("Lead Vox"), kSlow);
    QVERIFY(m_sim.relabel("Stage Left", 1, "Lead Vocal"));
    QTRY_COMPARE_WITH_TIMEOUT(name->property("text").toString(), QStringLiteral("Lead Vocal"), 10000);
    QCOMPARE(modelPreamp(0)->name(), QStringLiteral("Lead Vocal"));

    // Also for a rack that is not selected: it shows the new name as soon
    // as it is chosen.
    QVERIFY(m_sim.relabel("Drum Riser", 1, "Kick Sub"));
    m_window.click(m_window.item(QStringLiteral("deviceRow_Drum Riser")));
    QCOMPARE(selectedName(), QStringLiteral("Drum Riser"));
    QTRY_VERIFY_WITH_TIMEOUT(panel(0), kSlow);
    QTRY_COMPARE_WITH_TIMEOUT(m_window.itemIn(panel(0), "channelName")->property("text").toString(),
                              QStringLiteral("Kick Sub"), 10000);
    m_window.click(m_window.item(QStringLiteral("deviceRow_Stage Left")));
    QCOMPARE(selectedName(), QStringLiteral("Stage Left"));
    QTRY_COMPARE_WITH_TIMEOUT(panelCount(), 16, kSlow);
}

void tst_WindowEndToEnd::aRenamedRackStaysSelected()
{
    // Renamed by a request the window did not make (as from another
    // controller): the rack leaves under its old name and comes back under
    // the new one, and the selection goes with it.
    m_window.click(m_window.item(QStringLiteral("deviceRow_Drum Riser")));
    QCOMPARE(selectedName(), QStringLiteral("Drum Riser"));
    QTRY_COMPARE_WITH_TIMEOUT(panelCount(), 12, kSlow);
    QCOMPARE(updateLibSetDeviceName("Drum Riser", "Drum-Kit"), 1);
    QTRY_COMPARE_WITH_TIMEOUT(selectedName(), QStringLiteral("Drum-Kit"), kSlow);
    QVERIFY(m_window.item(QStringLiteral("deviceRow_Drum-Kit")));
    QCOMPARE(text("selectedDeviceName"), QStringLiteral("Drum-Kit"));
    QTRY_COMPARE_WITH_TIMEOUT(panelCount(), 12, kSlow);
    QTRY_VERIFY_WITH_TIMEOUT(m_window.item("preampGridArea")->isVisible(), kSlow);
    // It stays so while the old name's advert runs out.
    QTest::qWait(3000);
    QCOMPARE(selectedName(), QStringLiteral("Drum-Kit"));

    m_window.click(m_window.item(QStringLiteral("deviceRow_Stage Left")));
    QCOMPARE(selectedName(), QStringLiteral("Stage Left"));
    QTRY_COMPARE_WITH_TIMEOUT(panelCount(), 16, kSlow);
}

void tst_WindowEndToEnd::savedPresetBringsBackAGainTurnedSince()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = dir.filePath("stage-left.json");
    QObject *presets = m_window.root()->findChild<QObject *>(QStringLiteral("rackPresets"));
    QVERIFY(presets);
    // The chooser is part of the window (no window manager runs here): it
    // opens inside it, whole, and takes the keyboard.
    auto openChooser = [&](const char *button, const char *which) -> QObject * {
        m_window.click(m_window.item(button));
        QObject *chooser = nullptr;
        if (!QTest::qWaitFor([&] {
                chooser = presets->property(which).value<QObject *>();
                return chooser && chooser->property("opened").toBool();
            }))
            return nullptr;
        auto *panel = qobject_cast<QQuickItem *>(chooser->property("contentItem").value<QObject *>());
        if (!panel)
            return nullptr;
        const QRectF shown = panel->mapRectToScene(QRectF(0, 0, panel->width(), panel->height()));
        const QRectF window(0, 0, m_window.window()->width(), m_window.window()->height());
        if (!window.contains(shown) || shown.width() < 400 || shown.height() < 300) {
            qWarning("chooser at %g,%g %gx%g", shown.x(), shown.y(), shown.width(), shown.height());
            return nullptr;
        }
        return chooser;
    };

    QCOMPARE(selectedName(), QStringLiteral("Stage Left"));
    const SimRacks::Preamp saved = m_sim.preamp("Stage Left", 9);
    QCOMPARE(saved.gain, uint16_t(0x9400));
    // Save: the name is offered from the rack's; a path typed over it and
    // Enter saves there, the suffix added.
    QObject *saveChooser = openChooser("savePresetButton", "saveDialog");
    QVERIFY(saveChooser);
    QCOMPARE(m_window.item("fileChooserName")->property("text").toString(), QStringLiteral("Stage Left.json"));
    QTRY_VERIFY(m_window.item("fileChooserName")->hasActiveFocus());
    QTest::keyClick(m_window.window(), Qt::Key_A, Qt::ControlModifier);
    for (const QChar c : QDir(dir.path()).filePath("stage-left"))
        QTest::keyClick(m_window.window(), c.toLatin1());
    QTest::keyClick(m_window.window(), Qt::Key_Return);
    QTRY_VERIFY(!saveChooser->property("visible").toBool());
    QTRY_COMPARE(text("selectedPresetStatus"), QStringLiteral("Preset saved: stage-left.json"));
    QVERIFY(QFileInfo::exists(file));
    screenshot("preset-saved");

    // A hand on the knob: +8 dB.
    m_window.drag(m_window.itemIn(panel(9), "gainKnob"), {QPoint(0, -3), QPoint(0, -53)});
    QTRY_COMPARE_WITH_TIMEOUT(m_sim.preamp("Stage Left", 9).gain, uint16_t(0x9C00), kSlow);
    const uint32_t commands = m_sim.preamp("Stage Left", 9).setCommands;

    // Load opens where the save ended; a double click on the file asks.
    QObject *loadChooser = openChooser("loadPresetButton", "loadDialog");
    QVERIFY(loadChooser);
    QCOMPARE(loadChooser->property("currentFolder").toString(), QDir::cleanPath(dir.path()));
    QQuickItem *entry = nullptr;
    auto *loadPanel = qobject_cast<QQuickItem *>(loadChooser->property("contentItem").value<QObject *>());
    QTRY_VERIFY((entry = m_window.itemIn(loadPanel, "fileChooserEntry_stage-left.json")));
    screenshot("preset-load-chooser");
    m_window.settle();
    QTest::mouseDClick(m_window.window(), Qt::LeftButton, Qt::NoModifier, WindowHarness::centre(entry));
    QTRY_VERIFY(!loadChooser->property("visible").toBool());
    QObject *confirm = m_window.root()->findChild<QObject *>(QStringLiteral("presetLoadConfirm"));
    QVERIFY(confirm);
    QTRY_VERIFY(confirm->property("opened").toBool());
    QCOMPARE(m_window.item("presetChangeList")->property("model").toStringList(),
             QStringList{"preamp 10: gain +28.0 -> +20.0 dB"});
    m_window.click(m_window.itemIn(m_window.item("presetLoadOkCancel"), "okButton"));
    QTRY_VERIFY(!confirm->property("visible").toBool());

    // The rack has the saved gain back, and says so; the window shows it.
    QTRY_COMPARE_WITH_TIMEOUT(m_sim.preamp("Stage Left", 9).gain, saved.gain, kSlow);
    QCOMPARE(m_sim.preamp("Stage Left", 9).flags, saved.flags);
    QCOMPARE(m_sim.preamp("Stage Left", 9).setCommands, commands + 1);
    QTRY_COMPARE_WITH_TIMEOUT(text("selectedPresetStatus"), QStringLiteral("Preset loaded: stage-left.json"), kSlow);
    QCOMPARE(m_window.itemIn(panel(9), "gainField")->property("displayText").toString(), QStringLiteral("20 dB"));
    QVERIFY(m_model->eventLog().contains(QStringLiteral("Stage Left: preset stage-left.json: settings of preamps 10 applied")));
    // Nothing else on the rack was touched.
    QCOMPARE(m_sim.preamp("Stage Left", 8).gain, uint16_t(0x8000));
}

// The chooser as someone uses it from the keyboard: folders first, only
// presets until "All files", typing jumps to a name, Enter opens, Backspace
// goes up, and a save over an existing file asks first.
void tst_WindowEndToEnd::presetChooserByKeys()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QDir root(dir.path());
    QVERIFY(root.mkpath("shows"));
    auto write = [](const QString &path, const QByteArray &bytes) {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
    };
    QVERIFY(write(root.filePath("notes.txt"), "not a preset"));
    QVERIFY(write(root.filePath("shows/monday.json"), "{}"));
    QObject *presets = m_window.root()->findChild<QObject *>(QStringLiteral("rackPresets"));
    QVERIFY(presets);
    QCOMPARE(selectedName(), QStringLiteral("Stage Left"));
    auto key = [&](int k, Qt::KeyboardModifiers m = Qt::NoModifier) { QTest::keyClick(m_window.window(), Qt::Key(k), m); };
    auto type = [&](const QString &text) {
        for (const QChar c : text)
            QTest::keyClick(m_window.window(), c.toLatin1());
    };

    m_window.click(m_window.item("loadPresetButton"));
    QObject *chooser = nullptr;
    QTRY_VERIFY((chooser = presets->property("loadDialog").value<QObject *>()) && chooser->property("opened").toBool());
    auto *panel = qobject_cast<QQuickItem *>(chooser->property("contentItem").value<QObject *>());
    QQuickItem *name = m_window.itemIn(panel, "fileChooserName");
    QQuickItem *list = m_window.itemIn(panel, "fileChooserList");
    QVERIFY(name && list);
    auto listed = [&] {
        QStringList names;
        QObject *listing = chooser->property("listing").value<QObject *>();
        for (int i = 0; i < listing->property("count").toInt(); ++i) {
            QString n;
            QMetaObject::invokeMethod(listing, "nameAt", Q_RETURN_ARG(QString, n), Q_ARG(int, i));
            names << n;
        }
        return names;
    };

    // A folder typed in the name field is gone to, not taken.
    m_window.click(name);
    QTRY_VERIFY(name->hasActiveFocus());
    type(root.path());
    key(Qt::Key_Return);
    QTRY_COMPARE(chooser->property("currentFolder").toString(), QDir::cleanPath(root.path()));
    QVERIFY(chooser->property("opened").toBool());
    QCOMPARE(listed(), QStringList{"shows"});
    m_window.click(m_window.itemIn(panel, "fileChooserAllFiles"));
    QTRY_COMPARE(listed(), (QStringList{"shows", "notes.txt"}));
    m_window.click(m_window.itemIn(panel, "fileChooserAllFiles"));
    QTRY_COMPARE(listed(), QStringList{"shows"});

    // In the list: "s" finds the folder, Enter opens it, Enter takes the file.
    key(Qt::Key_Tab);
    m_window.click(m_window.itemIn(panel, "fileChooserEntry_shows"));
    QTRY_VERIFY(list->hasActiveFocus());
    key(Qt::Key_Home);
    key(Qt::Key_S);
    QCOMPARE(list->property("currentIndex").toInt(), 0);
    key(Qt::Key_Return);
    QTRY_COMPARE(chooser->property("currentFolder").toString(), root.filePath("shows"));
    QCOMPARE(listed(), QStringList{"monday.json"});
    // Backspace goes back up, to the folder just left.
    key(Qt::Key_Backspace);
    QTRY_COMPARE(chooser->property("currentFolder").toString(), QDir::cleanPath(root.path()));
    QCOMPARE(list->property("currentIndex").toInt(), 0);
    key(Qt::Key_Return);
    QTRY_COMPARE(chooser->property("currentFolder").toString(), root.filePath("shows"));
    key(Qt::Key_Return);
    QTRY_VERIFY(!chooser->property("visible").toBool());
    // "{}" is not a preset: it is refused with its reason, nothing loaded.
    QObject *warning = m_window.root()->findChild<QObject *>(QStringLiteral("presetWarning"));
    QTRY_VERIFY(warning->property("opened").toBool());
    QVERIFY(warning->property("messageText").toString().startsWith("Preset not loaded\n"));
    QMetaObject::invokeMethod(warning, "close");
    QTRY_VERIFY(!warning->property("visible").toBool());

    // Save over an existing file: asked first; Escape leaves it as it was.
    m_window.click(m_window.item("savePresetButton"));
    QObject *saver = nullptr;
    QTRY_VERIFY((saver = presets->property("saveDialog").value<QObject *>()) && saver->property("opened").toBool());
    // It starts where the load ended.
    QCOMPARE(saver->property("currentFolder").toString(), root.filePath("shows"));
    QTRY_VERIFY(m_window.itemIn(qobject_cast<QQuickItem *>(saver->property("contentItem").value<QObject *>()),
                                "fileChooserName")->hasActiveFocus());
    key(Qt::Key_A, Qt::ControlModifier);
    type("monday");
    key(Qt::Key_Return);
    QObject *replace = saver->findChild<QObject *>(QStringLiteral("fileChooserReplace"));
    QVERIFY(replace);
    QTRY_VERIFY(replace->property("opened").toBool());
    QCOMPARE(replace->property("messageText").toString(), QStringLiteral("monday.json already exists.\nReplace it?"));
    key(Qt::Key_Escape);
    QTRY_VERIFY(!replace->property("visible").toBool());
    QVERIFY(saver->property("opened").toBool());
    QFile kept(root.filePath("shows/monday.json"));
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("{}"));
    // A name in a folder that does not exist is refused where it was typed.
    key(Qt::Key_A, Qt::ControlModifier);
    type("gone/monday");
    key(Qt::Key_Return);
    QTRY_COMPARE(m_window.itemIn(qobject_cast<QQuickItem *>(saver->property("contentItem").value<QObject *>()),
                                 "fileChooserMessage")->property("text").toString(),
                 QStringLiteral("There is no folder ") + root.filePath("shows/gone") + ".");
    key(Qt::Key_Escape);
    QTRY_VERIFY(!saver->property("visible").toBool());
    QVERIFY(!QFileInfo::exists(root.filePath("shows/gone")));
}

void tst_WindowEndToEnd::aGainBelowTheRangeShowsAsTheRackHoldsIt()
{
    // Preamp 0 of Stage Left is a type-80 preamp (+5 to +60 dB); the rack
    // holds 0 dB on it, as `ostrand-ctl show` would say.
    QQuickItem *knob = m_window.itemIn(panel(0), "gainKnob");
    QQuickItem *field = m_window.itemIn(panel(0), "gainField");
    QCOMPARE(knob->property("minValue").toInt(), 0x8500);
    m_sim.turnControl("Stage Left", 0, 0x8000, 0);
    QTRY_COMPARE_WITH_TIMEOUT(modelPreamp(0)->gain(), 0x8000u, kSlow);
    QCOMPARE(field->property("displayText").toString(), QStringLiteral("0 dB"));
    QCOMPARE(m_window.itemIn(field, "valueInput")->property("text").toString(), QStringLiteral("0 dB"));
    QVERIFY(field->property("outOfRange").toBool());
    // At the bottom end of its range, +5 dB on a travel from -20 dB.
    QCOMPARE(knob->property("fraction").toDouble(), 25.0 / 80);
    QVERIFY(knob->property("outOfRange").toBool());
    screenshot("gain-outside-range");

    // A hand that only rests on the knob, or pulls it further down, leaves
    // the gain where the rack has it.
    m_window.drag(knob, {QPoint(0, 3), QPoint(0, 3)});
    m_window.drag(knob, {QPoint(0, 3), QPoint(0, 40)});
    QCOMPARE(modelPreamp(0)->gain(), 0x8000u);
    // Turning it up starts from the range's bottom end: 10 pixels of 500
    // over 80 dB are +1.6 dB, +7 dB in whole dB.
    m_window.drag(knob, {QPoint(0, -3), QPoint(0, -13)});
    QCOMPARE(modelPreamp(0)->gain(), 0x8700u);
    QTRY_VERIFY_WITH_TIMEOUT(m_sim.preamp("Stage Left", 0).gain == modelPreamp(0)->gain(), kSlow);
    QVERIFY(!field->property("outOfRange").toBool());
}

void tst_WindowEndToEnd::aPresetOfGainsOutsideTheRangeLoadsBack()
{
    // Type-80 preamp 0 below its range, type-84 preamps 8 and 15 at the ends.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString file = QUrl::fromLocalFile(dir.filePath("edges.json")).toString();
    auto callWindow = [&](const char *function) {
        QVariant result;
        const bool called = QMetaObject::invokeMethod(m_window.root(), function, Q_RETURN_ARG(QVariant, result),
                                                      Q_ARG(QVariant, file));
        return called && result.toBool();
    };
    QCOMPARE(selectedName(), QStringLiteral("Stage Left"));
    m_sim.turnControl("Stage Left", 0, 0x8000, kFlag48v);
    m_sim.turnControl("Stage Left", 8, 0x6C00, 0);
    m_sim.turnControl("Stage Left", 15, 0xBC00, 0);
    QTRY_VERIFY_WITH_TIMEOUT(modelPreamp(0)->gain() == 0x8000 && modelPreamp(0)->is48vOn()
                                 && modelPreamp(8)->gain() == 0x6C00 && modelPreamp(15)->gain() == 0xBC00,
                             kSlow);
    QVERIFY(callWindow("savePresetTo"));
    QCOMPARE(text("selectedPresetStatus"), QStringLiteral("Preset saved: edges.json"));

    // +48 V goes off on the rack; loading the preset brings back only that.
    m_sim.turnControl("Stage Left", 0, 0x8000, 0);
    QTRY_VERIFY_WITH_TIMEOUT(!modelPreamp(0)->is48vOn(), kSlow);
    const uint32_t commands = m_sim.preamp("Stage Left", 0).setCommands;
    QObject *confirm = m_window.root()->findChild<QObject *>(QStringLiteral("presetLoadConfirm"));
    QVERIFY(confirm);
    QVERIFY(callWindow("previewPresetFrom"));
    QTRY_VERIFY(confirm->property("opened").toBool());
    QCOMPARE(m_window.item("presetChangeList")->property("model").toStringList(),
             QStringList{"preamp 1: +48 V off -> on"});
    m_window.click(m_window.itemIn(m_window.item("presetLoadOkCancel"), "okButton"));
    // The +48 V question about the preamps it turns on.
    QObject *phantom = m_window.root()->findChild<QObject *>(QStringLiteral("presetPhantomConfirm"));
    QVERIFY(phantom);
    QTRY_VERIFY(phantom->property("opened").toBool());
    m_window.click(shownItem(QStringLiteral("presetPhantomOn")));
    QTRY_VERIFY(!phantom->property("visible").toBool());
    QTRY_VERIFY(!confirm->property("visible").toBool());
    QTRY_COMPARE_WITH_TIMEOUT(text("selectedPresetStatus"), QStringLiteral("Preset loaded: edges.json"), kSlow);
    const SimRacks::Preamp after = m_sim.preamp("Stage Left", 0);
    QCOMPARE(after.gain, uint16_t(0x8000));
    QCOMPARE(after.flags, kFlag48v);
    QCOMPARE(after.setCommands, commands + 1);
    QCOMPARE(m_sim.preamp("Stage Left", 8).gain, uint16_t(0x6C00));
    QCOMPARE(m_sim.preamp("Stage Left", 15).gain, uint16_t(0xBC00));
    QObject *warning = m_window.root()->findChild<QObject *>(QStringLiteral("presetWarning"));
    QVERIFY2(!warning || !warning->property("visible").toBool(),
             qPrintable(warning ? warning->property("messageText").toString() : QString()));
}

void tst_WindowEndToEnd::defaultRackKeepsEveryGainInsideItsRange()
{
    // Stage Left's preamps 0-7 are type 80, 8-15 type 84; the window made
    // their objects from the rack list before the rack's preamp list came.
    QCOMPARE(selectedName(), QStringLiteral("Stage Left"));
    m_sim.turnControl("Stage Left", 3, 0x9000, kFlag48v);
    QTRY_VERIFY_WITH_TIMEOUT(modelPreamp(3)->is48vOn(), kSlow);
    QObject *confirm = m_window.root()->findChild<QObject *>(QStringLiteral("confirmDefaults"));
    QVERIFY(confirm);
    m_window.click(m_window.item("defaultRackButton"));
    QTRY_VERIFY(confirm->property("opened").toBool());
    m_window.click(shownItem(QStringLiteral("okButton")));
    QTRY_VERIFY(!confirm->property("visible").toBool());

    auto atDefaults = [&] {
        for (uint8_t i = 0; i < 16; ++i) {
            const SimRacks::Preamp p = m_sim.preamp("Stage Left", i);
            if (p.gain != (i < 8 ? 0x8500 : 0x8000) || p.flags != 0)
                return false;
        }
        return true;
    };
    QTRY_VERIFY_WITH_TIMEOUT(atDefaults(), kSlow);
    QCOMPARE(m_window.itemIn(panel(0), "gainField")->property("displayText").toString(), QStringLiteral("5 dB"));
    QCOMPARE(m_window.itemIn(panel(9), "gainField")->property("displayText").toString(), QStringLiteral("0 dB"));
}

void tst_WindowEndToEnd::typedGainOutsideTheRangeIsRefused()
{
    // Preamp 9 is type 84 (-20 to +60 dB), at 0 dB after the defaults.
    QQuickItem *field = m_window.itemIn(panel(9), "gainField");
    const SimRacks::Preamp before = m_sim.preamp("Stage Left", 9);
    QCOMPARE(before.gain, uint16_t(0x8000));
    typeInto(field, QStringLiteral("99"));
    QCOMPARE(modelPreamp(9)->gain(), 0x8000u);
    QCOMPARE(m_window.itemIn(field, "valueInput")->property("text").toString(), QStringLiteral("0 dB"));
    QQuickItem *message = m_window.itemIn(field, "gainRangeMessage");
    QVERIFY(WindowHarness::shown(message));
    QCOMPARE(message->property("text").toString(), QStringLiteral("-20 to 60 dB"));
    screenshot("gain-refused");

    // A gain inside the range goes out, and it is the only one the rack got.
    typeInto(field, QStringLiteral("12"));
    QTRY_COMPARE_WITH_TIMEOUT(m_sim.preamp("Stage Left", 9).gain, uint16_t(0x8C00), kSlow);
    QCOMPARE(m_sim.preamp("Stage Left", 9).setCommands, before.setCommands + 1);
}

void tst_WindowEndToEnd::phantomQuestionAnswersKeys()
{
    QObject *confirm = m_window.root()->findChild<QObject *>("confirm48vOn");
    QVERIFY(confirm);
    QQuickItem *phantom = m_window.itemIn(panel(10), "phantomSwitch");
    const uint32_t commands = m_sim.preamp("Stage Left", 10).setCommands;
    QCOMPARE(m_sim.preamp("Stage Left", 10).flags, uint8_t(0));

    // It opens on Cancel: Enter answers no.
    m_window.click(phantom);
    QTRY_VERIFY(confirm->property("opened").toBool());
    screenshot("phantom-question");
    QTest::keyClick(m_window.window(), Qt::Key_Return);
    QTRY_VERIFY(!confirm->property("visible").toBool());
    QVERIFY(!modelPreamp(10)->is48vOn());

    // Tab to OK, Space: +48 V goes to the rack, once.
    m_window.click(phantom);
    QTRY_VERIFY(confirm->property("opened").toBool());
    QTest::keyClick(m_window.window(), Qt::Key_Tab);
    screenshot("phantom-question-ok");
    QTest::keyClick(m_window.window(), Qt::Key_Space);
    QTRY_VERIFY(!confirm->property("visible").toBool());
    QTRY_COMPARE_WITH_TIMEOUT(m_sim.preamp("Stage Left", 10).flags, kFlag48v, kSlow);
    QCOMPARE(m_sim.preamp("Stage Left", 10).setCommands, commands + 1);
}

void tst_WindowEndToEnd::updateFirmwareFromTheWindow()
{
    m_window.click(m_window.item(QStringLiteral("deviceRow_Stage Left")));
    QCOMPARE(selectedName(), QStringLiteral("Stage Left"));
    QTRY_COMPARE_WITH_TIMEOUT(text("selectedFirmware"), QStringLiteral("V1.4"), kSlow);
    cDTDevice *rack = m_model->findDevice(QStringLiteral("Stage Left"));
    QVERIFY(rack);
    QList<int> progress;
    const QMetaObject::Connection watching =
        connect(rack, &cDTDevice::firmwareUpdateProgressPercentageChanged, this,
                [&] { progress.append(rack->firmwareUpdateProgressPercentage()); });
    const auto unwatch = qScopeGuard([&] { disconnect(watching); });
    QSignalSpy failures(m_model, &cDTDeviceList::firmwareUpdateError);

    QObject *dialog = m_window.root()->findChild<QObject *>(QStringLiteral("firmwareUpdate"));
    QVERIFY(dialog);
    m_window.click(m_window.item("updateFirmwareButton"));
    QTRY_VERIFY(dialog->property("opened").toBool());
    QCOMPARE(text("firmwareQuestion"), QStringLiteral("Update firmware on device Stage Left?"));
    QCOMPARE(text("firmwareCurrentVersion"), QStringLiteral("Current version: V1.4"));
    QCOMPARE(text("firmwareNewVersion"), QStringLiteral("New version: V1.5"));
    m_window.click(shownItem(QStringLiteral("okButton")));
    QTRY_VERIFY(!dialog->property("visible").toBool());

    QTRY_COMPARE_WITH_TIMEOUT(text("selectedUpdateStatus"), QStringLiteral("Update complete, firmware V1.5"), 60000);
    QCOMPARE(failures.count(), 0);
    QVERIFY2(progress.size() > 10, qPrintable(QString::number(progress.size())));
    QVERIFY(std::is_sorted(progress.begin(), progress.end()));
    QCOMPARE(progress.constLast(), 100);
    // The rack is read again: its new version shows, its preamps come back.
    QTRY_COMPARE_WITH_TIMEOUT(text("selectedFirmware"), QStringLiteral("V1.5"), kSlow);
    QTRY_VERIFY_WITH_TIMEOUT(m_window.item("preampGridArea")->isVisible(), kSlow);
    QVERIFY(m_window.item("updateFirmwareButton")->isEnabled());
}

void tst_WindowEndToEnd::interfaceChangeEndsInCloseApplication()
{
    QObject *dialog = m_window.root()->findChild<QObject *>(QStringLiteral("interfaceSettings"));
    QVERIFY(dialog);
    QTRY_VERIFY_WITH_TIMEOUT(m_window.item("interfaceConfigurationButton")->isEnabled(), kSlow);
    m_window.click(m_window.item("interfaceConfigurationButton"));
    QTRY_VERIFY(dialog->property("opened").toBool());
    QQuickItem *primary = m_window.item("primaryCombo");
    QQuickItem *secondary = m_window.item("secondaryCombo");
    QCOMPARE(primary->property("model").toStringList(),
             (QStringList{"Ethernet 00:00:00:00:00:7b", "Ethernet 2 00:00:00:00:00:7c", "NONE"}));
    QCOMPARE(primary->property("currentIndex").toInt(), 0);
    QCOMPARE(secondary->property("currentText").toString(), QStringLiteral("NONE"));

    // The primary is not offered as the secondary: Ethernet 2 comes first.
    m_window.click(secondary);
    QTRY_VERIFY(secondary->property("popupOpen").toBool());
    m_window.click(shownItem(QStringLiteral("comboEntry_0")));
    QTRY_VERIFY(!secondary->property("popupObject").value<QObject *>()->property("visible").toBool());
    m_window.click(m_window.itemIn(m_window.item("interfaceOkCancel"), "okButton"));

    // The service gets both interfaces; the engine reports the change.
    QTRY_VERIFY_WITH_TIMEOUT(shownItem(QStringLiteral("closeApplicationButton")), kSlow);
    const auto configs = m_manager.configs_received();
    QCOMPARE(configs.size(), size_t(1));
    QCOMPARE(configs[0].size(), size_t(2));
    QVERIFY(configs[0][0].name == u"Ethernet");
    QVERIFY(configs[0][1].name == u"Ethernet 2");
    QVERIFY(!m_window.item("detectedDevicesHeading")->isVisible());
    QCOMPARE(text("interfaceDoneMessage"),
             QStringLiteral("Interface changes applied\nPlease close and re-run application"));

    // Closing stops the engine and asks the event loop to end.
    m_window.click(shownItem(QStringLiteral("closeApplicationButton")));
    QVERIFY(engine_stop_requested());
}

QTEST_MAIN(tst_WindowEndToEnd)
#include "tst_window_end_to_end.moc"
