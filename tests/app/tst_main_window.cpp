// The real main window over a real device list model, driven by synthesized
// mouse input. The model is fed through its report slots, as the bridge
// would, so every case is deterministic; the engine is not running (requests
// only queue up). The window must print no QML warning in any case.
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "app/cstartupdialog.h"
#include "app/cstartupselection.h"
#include "model/cdtdevice.h"
#include "model/cdtdevicelist.h"
#include "model/cdtpreamp.h"
#include "model/cdtrackpreset.h"
#include "model/dtdeviceenums.h"
#include "tests/app/windowharness.h"

namespace {

// Builds one rack report in the form the engine delivers it. The rack gets `preamps` preamps named
// "Ch 1" onwards, each of the given preamp type at gain 0x8000. The cases below show that gain as
// 0 dB, at 256 units per dB, so 0x8000 + 24 * 256 reads as 24 dB. A false `ready` stands for a
// rack whose preamps are still awaited.
sDTDeviceSetup rack(const char *name, DTDeviceEnums::eDeviceType type, int preamps,
                    bool ready = true, int preampType = 84)
{
    sDTDeviceSetup setup;
    dtCopyName(setup.name, name);
    setup.deviceType = type;
    setup.preampsReady = ready;
    for (int i = 0; i < preamps; i++) {
        sDTPreampSetup p;
        // Names count from 1 while indices count from 0, so panel 1 holds "Ch 2". The
        // phantom-power questions and the preset texts below rely on this.
        dtCopyName(p.name, QStringLiteral("Ch %1").arg(i + 1));
        p.state.type = preampType;
        p.state.gain = 0x8000;
        setup.preamps << p;
    }
    return setup;
}

}  // namespace

// Each case gets a fresh model and a fresh window from init. It feeds the model through the same
// slots the bridge uses, then reads the QML items by object name. cleanup fails the case if any
// QML warning was caught meanwhile, even one raised during teardown.
class tst_MainWindow : public QObject
{
    Q_OBJECT

private slots:
    // The catcher is installed once for the whole run; init only empties what it has gathered, so
    // each case is judged on its own warnings alone.
    void initTestCase() { WindowHarness::installWarningCatcher(); }

    void init()
    {
        WindowHarness::clearWarnings();
        // The model exists before the window loads, because load binds the window to it. cleanup
        // destroys them in the opposite order, so the window never outlives its model.
        m_model = std::make_unique<cDTDeviceList>();
        m_window = std::make_unique<WindowHarness>();
        QVERIFY(m_window->load(m_model.get()));
    }

    void cleanup()
    {
        // Warnings are read only after unload and destruction, so a warning raised while the QML
        // is torn down also fails the case.
        m_window->unload();
        m_window.reset();
        m_model.reset();
        const QStringList warnings = WindowHarness::warnings();
        QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join('\n')));
    }

    void startsEmpty()
    {
        QVERIFY(WindowHarness::shown(m_window->item("detectedDevicesHeading")));
        QCOMPARE(m_window->item("deviceList")->property("count").toInt(), 0);
        QVERIFY(!m_window->item("selectedDeviceDetails")->isVisible());
        QVERIFY(!m_window->item("preampGridArea")->isVisible());
        QVERIFY(!m_window->item("statusText")->isVisible());
        QVERIFY(!m_window->item("interfaceConfigurationButton")->isEnabled());
        // The Domain Manager dialog is offered from the start.
        QVERIFY(m_window->item("domainConfigurationButton")->isVisible());

        // The last two arguments are the current primary and secondary choices, as indices into
        // the name list: here the one interface and "NONE". Any reported interface list enables
        // the configuration button.
        m_model->availableNICsCallbackInternalSlot({"Ethernet 02:00:00:0a:3f:7b", "NONE"},
                                                   {"Ethernet", ""}, 0, 1);
        QVERIFY(m_window->item("interfaceConfigurationButton")->isEnabled());
    }

    void firstListSelectsTheFirstRack()
    {
        // The first list that arrives selects its first rack without a click.
        feed({rack("Stage Left", DTDeviceEnums::KorvelAster, 16),
              rack("Drum Riser", DTDeviceEnums::KorvelCedar, 8)});
        QCOMPARE(selectedName(), QStringLiteral("Stage Left"));
        QCOMPARE(currentRow(), 0);
        QVERIFY(m_window->item("selectedDeviceDetails")->isVisible());
        QCOMPARE(m_window->item("selectedModel")->property("text").toString(),
                 QStringLiteral("Korvel Aster"));
        // One panel per preamp reported. The update button is enabled here because an Aster is a
        // model the update serves; a Cedar is not.
        QCOMPARE(panels().size(), 16);
        QVERIFY(m_window->item("updateFirmwareButton")->isEnabled());
        QVERIFY(m_window->item("defaultRackButton")->isEnabled());
    }

    void rowTextAndFirmwareVersion()
    {
        feed({rack("Stage Left", DTDeviceEnums::KorvelAster, 8)});
        // The version arrives as three numbers, and only the first two show: 1, 5, 3 reads as
        // "V1.5" both in the row and in the details.
        m_model->firmwareVersionCallbackInternalSlot("Stage Left", 1, 5, 3);
        QQuickItem *row = m_window->item("deviceRow_Stage Left");
        QVERIFY(row);
        // The row's first child item is taken to be its text; the check depends on that child
        // order.
        const QQuickItem *text = row->childItems().constFirst();
        QCOMPARE(text->property("text").toString(), QStringLiteral("Stage Left  (Korvel Aster V1.5)"));
        QCOMPARE(m_window->item("selectedFirmware")->property("text").toString(), QStringLiteral("V1.5"));
    }

    // Rack and channel names come from the network; their control
    // characters show escaped wherever the window shows the name.
    void namesFromTheNetworkShowEscaped()
    {
        publishBuiltInRelease();
        // fromLatin1 turns each byte into one character, matching what dtCopyName makes of the
        // same bytes given to rack. In the expected text every control character is written as a
        // backslash, "x" and two hex digits, while printable characters pass through unchanged.
        const QString name = QString::fromLatin1("\x1b]0;owned\x07\x1b[2J");
        const QString shown = QStringLiteral("\\x1b]0;owned\\x07\\x1b[2J");
        feed({rack("\x1b]0;owned\x07\x1b[2J", DTDeviceEnums::KorvelAster, 2)});
        m_model->firmwareVersionCallbackInternalSlot(name, 1, 4, 0);
        // The literal is split so that the hex escape ends after "9b". A single "\x9b2J" would
        // swallow the "2" as a further hex digit. Characters at 0x7f and above 0x7f are escaped
        // just like those below 0x20.
        m_model->micPreNameCallbackInternalSlot(name, 0, QString::fromLatin1("Kick\x9b" "2J\x7f"));
        m_window->settle();
        QCOMPARE(selectedName(), name);
        QQuickItem *row = m_window->item("deviceRow_" + name);
        QVERIFY(row);
        QCOMPARE(row->childItems().constFirst()->property("text").toString(), shown + "  (Korvel Aster V1.4)");
        QCOMPARE(text("selectedDeviceName"), shown);
        QCOMPARE(m_window->itemIn(panel(0), "channelName")->property("text").toString(),
                 QStringLiteral("Kick\\x9b2J\\x7f"));
        // The firmware question repeats the name, so it must be escaped there too. Cancel closes
        // the question without starting an update.
        m_window->click(m_window->item("updateFirmwareButton"));
        QTRY_VERIFY(popup("firmwareUpdate")->property("opened").toBool());
        QCOMPARE(text("firmwareQuestion"), "Update firmware on device " + shown + "?");
        m_window->click(shownItem("cancelButton"));
        QTRY_VERIFY(!popup("firmwareUpdate")->property("visible").toBool());
    }

    void clickSelectsARow()
    {
        feed({rack("Stage Left", DTDeviceEnums::KorvelAster, 16),
              rack("Drum Riser", DTDeviceEnums::KorvelCedar, 8)});
        // A click on a row selects that rack by name. The grid then rebuilds with that rack's 8
        // preamps, and the details show its name.
        m_window->click(m_window->item("deviceRow_Drum Riser"));
        QCOMPARE(selectedName(), QStringLiteral("Drum Riser"));
        QCOMPARE(currentRow(), 1);
        QCOMPARE(panels().size(), 8);
        QCOMPARE(m_window->item("selectedDeviceName")->property("text").toString(),
                 QStringLiteral("Drum Riser"));
    }

    void rowHighlightFollowsTheRackWhenRowsAboveLeave()
    {
        // C is selected at row 2. When A leaves, C moves up to row 1, and the highlight follows it
        // there instead of staying on whatever rack now sits at row 2.
        feed({rack("A", DTDeviceEnums::KorvelAster, 8), rack("B", DTDeviceEnums::KorvelBirch, 8),
              rack("C", DTDeviceEnums::KorvelAster, 8)});
        m_window->click(m_window->item("deviceRow_C"));
        QCOMPARE(currentRow(), 2);
        feed({rack("B", DTDeviceEnums::KorvelBirch, 8), rack("C", DTDeviceEnums::KorvelAster, 8)});
        QCOMPARE(selectedName(), QStringLiteral("C"));
        // The highlighted row is still C, not the row that now sits at 2.
        QCOMPARE(currentRow(), 1);
    }

    void selectedRackLeavingClearsTheSelection()
    {
        feed({rack("A", DTDeviceEnums::KorvelAster, 8), rack("B", DTDeviceEnums::KorvelBirch, 8)});
        m_window->click(m_window->item("deviceRow_B"));
        // Removing the selected rack clears everything tied to it: the name, the device object,
        // the highlighted row (-1), the grid, the update button and the model text.
        m_model->deviceRemovedCallbackInternalSlot("B");
        QCOMPARE(selectedName(), QString());
        QVERIFY(m_window->property("selectedDevice").value<QObject *>() == nullptr);
        QCOMPARE(currentRow(), -1);
        QVERIFY(!m_window->item("preampGridArea")->isVisible());
        QVERIFY(!m_window->item("updateFirmwareButton")->isVisible());
        QCOMPARE(m_window->item("selectedModel")->property("text").toString(), QString());

        // The next change of the list selects its first rack again.
        feed({rack("A", DTDeviceEnums::KorvelAster, 8), rack("D", DTDeviceEnums::KorvelAster, 8)});
        QCOMPARE(selectedName(), QStringLiteral("A"));
        QCOMPARE(currentRow(), 0);

        // An empty list clears everything.
        feed({});
        QCOMPARE(selectedName(), QString());
        QCOMPARE(currentRow(), -1);
        QVERIFY(!m_window->item("selectedDeviceDetails")->isVisible());
    }

    // The engine closes a rack that does not answer (a managed rack that
    // stays "Connecting...", say) and opens it again at once: the selection
    // waits for it instead of moving to another rack.
    void selectedRackClosedAndOpenedAgainStaysSelected()
    {
        // B reports 4 preamps that are not ready yet. Each round removes B and lists it again, as
        // the engine does with a rack that does not answer. The selection keeps B by name, and it
        // holds the model's current object for B, not an older one.
        feed({rack("A", DTDeviceEnums::KorvelAster, 8), rack("B", DTDeviceEnums::KorvelBirch, 4, false)});
        m_window->click(m_window->item("deviceRow_B"));
        QCOMPARE(selectedName(), QStringLiteral("B"));
        for (int round = 0; round < 3; ++round) {
            m_model->deviceRemovedCallbackInternalSlot("B");
            feed({rack("A", DTDeviceEnums::KorvelAster, 8), rack("B", DTDeviceEnums::KorvelBirch, 4, false)});
            QCOMPARE(selectedName(), QStringLiteral("B"));
            QCOMPARE(currentRow(), 1);
            QCOMPARE(m_window->property("selectedDevice").value<QObject *>(), device("B"));
            QCOMPARE(text("statusText"), QStringLiteral("Connecting..."));
        }
        // Reports that repeat the list leave it where it is.
        feed({rack("A", DTDeviceEnums::KorvelAster, 8), rack("B", DTDeviceEnums::KorvelBirch, 4)});
        QCOMPARE(selectedName(), QStringLiteral("B"));
        QCOMPARE(panels().size(), 4);
    }

    // Without the local ConMon service nothing is ever listed: the window
    // says why, and stops saying it once the service answers.
    void statusLineTellsWhenTheServiceIsNotAnswering()
    {
        // The item is looked up again on each use rather than held once.
        auto status = [&] { return m_window->item("serviceStatus"); };
        QVERIFY(status());
        QVERIFY(!status()->isVisible());
        // The engine's event text, with its trailing newline, turns the status line on. A later
        // "Conmon client connected" event turns it off again.
        m_model->eventInternalSlot("Local ConMon server not connected; registering when it answers\n");
        m_window->settle();
        QVERIFY(WindowHarness::shown(status()));
        QCOMPARE(status()->property("text").toString(),
                 QStringLiteral("The local audio-network service is not answering"));
        m_model->eventInternalSlot("Conmon client connected\n");
        m_window->settle();
        QVERIFY(!status()->isVisible());
    }

    // The gain 0x8080 is 0x8000 plus 128 units, half a dB. Racks that step in whole dB show it as
    // "1 dB", while a Cedar shows "0.5 dB". The last column records that only the Cedar has its
    // update button disabled.
    void gainStepsFollowTheRackModel_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<bool>("updatable");
        // 0x8080 is +0.5 dB.
        QTest::newRow("Aster: whole dB") << int(DTDeviceEnums::KorvelAster) << "1 dB" << true;
        QTest::newRow("Birch: whole dB") << int(DTDeviceEnums::KorvelBirch) << "1 dB" << true;
        QTest::newRow("Cedar: half dB") << int(DTDeviceEnums::KorvelCedar) << "0.5 dB" << false;
    }

    void gainStepsFollowTheRackModel()
    {
        QFETCH(int, type);
        QFETCH(QString, shown);
        QFETCH(bool, updatable);
        auto setup = rack("R", DTDeviceEnums::eDeviceType(type), 8);
        // Only the first preamp is raised, and only the first gain field is read.
        setup.preamps[0].state.gain = 0x8080;
        feed({setup});
        QCOMPARE(field(0)->property("displayText").toString(), shown);
        QCOMPARE(m_window->item("updateFirmwareButton")->isEnabled(), updatable);
    }

    void separatorsEndEachRow()
    {
        feed({rack("Wide", DTDeviceEnums::KorvelAster, 32)});
        // With a single column every panel would end a row, so the separator check below would
        // prove nothing.
        const int columns = m_window->item("preampGrid")->property("columns").toInt();
        QVERIFY(columns > 1);
        const auto all = panels();
        QCOMPARE(all.size(), 32);
        for (QQuickItem *panel : all) {
            // The index comes from the suffix of the object name. With 4 columns, for example,
            // panels 3, 7, 11 and so on end a row and show no separator; all the others show one.
            const int index = panel->objectName().mid(QStringLiteral("preampPanel_").size()).toInt();
            const bool lastInRow = (index + 1) % columns == 0;
            QCOMPARE(panel->property("showSeparator").toBool(), !lastInRow);
        }
        // Every panel lies inside the grid area, side by side without overlap.
        QQuickItem *area = m_window->item("preampGridArea");
        // Scene coordinates let items under different parents be compared directly.
        const QRectF areaRect = area->mapRectToScene(QRectF(0, 0, area->width(), area->height()));
        // Only the first row is checked, panel by panel from left to right.
        for (int i = 0; i < columns; i++) {
            const QRectF r = all[i]->mapRectToScene(QRectF(0, 0, all[i]->width(), all[i]->height()));
            QVERIFY(areaRect.left() <= r.left() && r.right() <= areaRect.right());
            if (i > 0) {
                // The previous panel's right edge is taken from a 108-wide rectangle at its
                // origin, so neighbours must lie at least 108 apart.
                const QRectF prev = all[i - 1]->mapRectToScene(QRectF(0, 0, 108, 160));
                QVERIFY(prev.right() <= r.left());
            }
        }
    }

    void updatingHidesTheGridAndDisablesButtons()
    {
        feed({rack("A", DTDeviceEnums::KorvelAster, 8)});
        QVERIFY(m_window->item("preampGridArea")->isVisible());
        // Once an update starts, the grid hides, the buttons that would touch the rack disable,
        // and the status reads 1%, not 0%. The progress bar carries the percentage itself (1.0,
        // then 42.0), not a fraction.
        m_model->firmwareUpdateStartedCallbackInternalSlot("A");
        QVERIFY(!m_window->item("preampGridArea")->isVisible());
        QVERIFY(!m_window->item("updateFirmwareButton")->isEnabled());
        QVERIFY(!m_window->item("defaultRackButton")->isEnabled());
        QVERIFY(m_window->item("statusText")->isVisible());
        // The hint is about a rack that does not answer, not one that updates.
        QVERIFY(!m_window->item("connectionHint")->isVisible());
        QCOMPARE(m_window->item("statusText")->property("text").toString(), QStringLiteral("Updating... (1%)"));
        QCOMPARE(m_window->item("selectedUpdateStatus")->property("text").toString(), QString());
        QVERIFY(!m_window->item("savePresetButton")->isEnabled());
        QVERIFY(!m_window->item("loadPresetButton")->isEnabled());
        // The update's share done shows as a bar too.
        QQuickItem *bar = m_window->item("waitProgressBar");
        QVERIFY(bar->isVisible());
        QVERIFY(!bar->property("indeterminate").toBool());
        QCOMPARE(bar->property("value").toDouble(), 1.0);
        m_model->firmwareUpdateProgressCallbackInternalSlot("A", 42);
        QCOMPARE(m_window->item("statusText")->property("text").toString(), QStringLiteral("Updating... (42%)"));
        QCOMPARE(bar->property("value").toDouble(), 42.0);

        // The "complete" note is kept up for only 300 ms here, so QTRY_COMPARE's default
        // five-second wait sees it clear.
        device("A")->setUpdateCompleteShownMs(300);
        m_model->firmwareUpdateEndedCallbackInternalSlot("A", true, QString());
        QVERIFY(m_window->item("preampGridArea")->isVisible());
        QVERIFY(!m_window->item("statusText")->isVisible());
        QCOMPARE(m_window->item("selectedUpdateStatus")->property("text").toString(),
                 QStringLiteral("Update complete"));
        QVERIFY(m_window->item("defaultRackButton")->isEnabled());
        // After a while the news leaves the status line.
        QTRY_COMPARE(m_window->item("selectedUpdateStatus")->property("text").toString(), QString());
        // A failure stays until the next update.
        m_model->firmwareUpdateStartedCallbackInternalSlot("A");
        // The failure may open a warning, which is closed if present. After a short wait the
        // failure text is still shown, unlike the "complete" note.
        m_model->firmwareUpdateEndedCallbackInternalSlot("A", false, QStringLiteral("No response"));
        if (QObject *warning = popup("updateFailedWarning"))
            QMetaObject::invokeMethod(warning, "close");
        QTest::qWait(200);
        QCOMPARE(m_window->item("selectedUpdateStatus")->property("text").toString(),
                 QStringLiteral("Update failed: No response"));
    }

    // A rack the update does not serve says why its button is disabled; the
    // hint shows while a rack's preamps are awaited, not during an update.
    void disabledUpdateFirmwareSaysWhy()
    {
        // The Cedar is listed first and so is selected. Its update button is disabled with a
        // visible reason. Selecting the Aster enables the button and hides the reason.
        feed({rack("Drum Riser", DTDeviceEnums::KorvelCedar, 8), rack("Stage Left", DTDeviceEnums::KorvelAster, 8)});
        QQuickItem *reason = m_window->item("updateFirmwareReason");
        QVERIFY(reason);
        QCOMPARE(selectedName(), QStringLiteral("Drum Riser"));
        QVERIFY(!m_window->item("updateFirmwareButton")->isEnabled());
        QVERIFY(WindowHarness::shown(reason));
        QCOMPARE(reason->property("text").toString(), QStringLiteral("No firmware update for this model"));
        m_window->click(m_window->item("deviceRow_Stage Left"));
        QVERIFY(m_window->item("updateFirmwareButton")->isEnabled());
        QVERIFY(!reason->isVisible());
    }


    void connectingUntilThePreampsAreReady()
    {
        // A rack whose preamps are still awaited shows "Connecting..." with a running,
        // indeterminate bar. Its grid is hidden and both preset buttons are disabled.
        feed({rack("A", DTDeviceEnums::KorvelAster, 0, false)});
        QVERIFY(m_window->item("statusText")->isVisible());
        QCOMPARE(m_window->item("statusText")->property("text").toString(), QStringLiteral("Connecting..."));
        QVERIFY(!m_window->item("preampGridArea")->isVisible());
        // A running bar while the preamps are on their way; no presets yet.
        QQuickItem *bar = m_window->item("waitProgressBar");
        QVERIFY(bar->isVisible());
        QVERIFY(bar->property("indeterminate").toBool());
        QVERIFY(!m_window->item("savePresetButton")->isEnabled());
        QVERIFY(!m_window->item("loadPresetButton")->isEnabled());
        // The first preamp status proves data is arriving.
        sDTPreampState state;
        state.type = 84;
        state.gain = 0x8000;
        // A status report for preamp index 3 alone is enough: the rack counts as ready, and the
        // grid grows to 4 panels, covering indices 0 to 3.
        m_model->micPreStatusCallbackInternalSlot("A", 3, state);
        QVERIFY(!m_window->item("statusText")->isVisible());
        QVERIFY(!bar->isVisible());
        QVERIFY(m_window->item("preampGridArea")->isVisible());
        QCOMPARE(panels().size(), 4);
        QVERIFY(m_window->item("loadPresetButton")->isEnabled());
    }

    // Preamp 1 is saved at 0x9000 (+16 dB) with +48 V on. The rack then reports 0 dB and +48 V
    // off, and loading the preset must offer to bring both back.
    void presetLoadAsksBeforePhantomPowerAndShowsProgress()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath("a.json");
        feed({rack("A", DTDeviceEnums::KorvelAster, 4), rack("B", DTDeviceEnums::KorvelBirch, 4)});
        // The arguments are type, gain, pad and phantom power.
        m_model->micPreStatusCallbackInternalSlot("A", 1, preampState(84, 0x9000, false, true));

        // The button offers a file chooser; the file it gives is handed in.
        m_window->click(m_window->item("savePresetButton"));
        QObject *presets = popup("rackPresets");
        QObject *chooser = presets->property("saveDialog").value<QObject *>();
        QVERIFY(chooser);
        QTRY_VERIFY(chooser->property("visible").toBool());
        QCOMPARE(chooser->property("title").toString(), QStringLiteral("Save Preset"));
        closeChooser(chooser);
        QVERIFY(callWindow("savePresetTo", file).toBool());
        QCOMPARE(text("selectedPresetStatus"), QStringLiteral("Preset saved: a.json"));

        // +48 V and the gain change on the rack; the preset brings both back.
        m_model->micPreStatusCallbackInternalSlot("A", 1, preampState(84, 0x8000, false, false));
        m_window->click(m_window->item("loadPresetButton"));
        chooser = presets->property("loadDialog").value<QObject *>();
        QVERIFY(chooser);
        QTRY_VERIFY(chooser->property("visible").toBool());
        closeChooser(chooser);
        QObject *confirm = popup("presetLoadConfirm");
        QObject *phantom = popup("presetPhantomConfirm");
        // The preview opens the confirmation with one line per change. Preamp index 1 is listed as
        // "preamp 2", and 0x9000 as "+16.0 dB".
        QVERIFY(callWindow("previewPresetFrom", file).toBool());
        QTRY_VERIFY(confirm->property("opened").toBool());
        verifyInsideTheWindow(confirm);
        QCOMPARE(text("presetLoadQuestion"), QStringLiteral("Load preset a.json on A?"));
        QCOMPARE(m_window->item("presetChangeList")->property("model").toStringList(),
                 QStringList{"preamp 2: gain 0.0 -> +16.0 dB, +48 V off -> on"});
        QVERIFY(shownItem("presetPhantomNote"));

        // Load, then "Leave Off": the gain goes back, +48 V stays off.
        m_window->click(m_window->itemIn(m_window->item("presetLoadOkCancel"), "okButton"));
        QTRY_VERIFY(phantom->property("opened").toBool());
        QCOMPARE(text("presetPhantomQuestion"), QStringLiteral("Enable 48V on Ch 2 (2)?"));
        m_window->click(shownItem("presetPhantomOff"));
        QTRY_VERIFY(!phantom->property("visible").toBool());
        QCOMPARE(device("A")->preamp(1)->gain(), 0x9000u);
        QVERIFY(!device("A")->preamp(1)->is48vOn());
        // Until the rack has reported it: a bar, and no second preset.
        QCOMPARE(text("selectedPresetStatus"), QStringLiteral("Loading preset a.json..."));
        QVERIFY(shownItem("presetProgressBar"));
        QVERIFY(!m_window->item("loadPresetButton")->isEnabled());
        // The load counts as finished only when the rack reports the preamp back. Until then the
        // status shows "Loading...", a progress bar appears, and a second load is blocked.
        m_model->preampReportCallbackInternalSlot("A", 1, preampState(84, 0x9000, false, false));
        QCOMPARE(text("selectedPresetStatus"), QStringLiteral("Preset loaded: a.json, +48 V left off"));
        QVERIFY(!shownItem("presetProgressBar"));
        QVERIFY(m_window->item("loadPresetButton")->isEnabled());

        // Again, and "Enable 48V".
        QVERIFY(callWindow("previewPresetFrom", file).toBool());
        QTRY_VERIFY(confirm->property("opened").toBool());
        m_window->click(m_window->itemIn(m_window->item("presetLoadOkCancel"), "okButton"));
        QTRY_VERIFY(phantom->property("opened").toBool());
        m_window->click(shownItem("presetPhantomOn"));
        QTRY_VERIFY(!phantom->property("visible").toBool());
        QVERIFY(device("A")->preamp(1)->is48vOn());

        // A Birch refuses the Aster's preset, and says why.
        m_window->click(m_window->item("deviceRow_B"));
        QVERIFY(!callWindow("previewPresetFrom", file).toBool());
        QObject *warning = popup("presetWarning");
        QTRY_VERIFY(warning->property("opened").toBool());
        QCOMPARE(warning->property("messageText").toString(),
                 QStringLiteral("Preset not loaded\nThe preset is for an Aster rack and \"B\" is a Birch; "
                                "nothing was changed"));
        verifyInsideTheWindow(warning);
        m_window->click(shownItem("warningOk"));
        QTRY_VERIFY(!warning->property("visible").toBool());
        QVERIFY(!confirm->property("visible").toBool());
    }

    void knobDragAndWheelChangeTheGain()
    {
        feed({rack("A", DTDeviceEnums::KorvelAster, 8)});
        cDTPreamp *preamp = device("A")->preamp(2);
        // The first 3 px only set the anchor. The next 100 px upward add 100 * 20480 / 500 = 4096
        // units, which is 16 dB, since 20480 units (80 dB) span 500 px. A wheel delta of -240 is
        // two steps of -120, each one dB down, which brings 16 dB to 14 dB.
        QQuickItem *knob = m_window->itemIn(panel(2), "gainKnob");
        // 3 px only re-anchors; 100 px more upwards is 100 * 20480 / 500 units.
        m_window->drag(knob, {QPoint(0, -3), QPoint(0, -103)});
        QCOMPARE(preamp->gain(), 0x8000u + 4096u);
        QCOMPARE(field(2)->property("displayText").toString(), QStringLiteral("16 dB"));
        m_window->wheel(knob, -240);
        QCOMPARE(preamp->gain(), 0x8000u + 14 * 256u);
        // Other preamps stay where they were.
        QCOMPARE(device("A")->preamp(1)->gain(), 0x8000u);
    }

    // Type 84 accepts -20 to 60 dB and type 80 accepts 5 to 60 dB. "24" becomes 0x8000 + 24 * 256.
    // "loud" and any value outside the range leave the gain unchanged. "60" is 0xBC00, which is
    // 0x8000 + 60 * 256, and "5" on type 80 is 0x8500.
    void gainFieldTyping_data()
    {
        QTest::addColumn<int>("preampType");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<uint>("expected");
        QTest::addColumn<QString>("rangeShown");  // empty: no range message
        QTest::newRow("a number") << 84 << "24" << 0x8000u + 24 * 256u << "";
        QTest::newRow("text") << 84 << "loud" << 0x8000u << "";
        // A slip of the finger must not put a live microphone at +60 dB:
        // outside the range nothing is sent, and the field says the range.
        QTest::newRow("above the range is refused") << 84 << "99" << 0x8000u << "-20 to 60 dB";
        QTest::newRow("below the range is refused") << 84 << "-25" << 0x8000u << "-20 to 60 dB";
        QTest::newRow("below a type-80 range is refused") << 80 << "2" << 0x8500u << "5 to 60 dB";
        QTest::newRow("a type-80 range end is taken") << 80 << "5" << 0x8500u << "";
        QTest::newRow("the top is taken") << 80 << "60" << 0xBC00u << "";
    }

    void gainFieldTyping()
    {
        QFETCH(int, preampType);
        QFETCH(QString, typed);
        QFETCH(uint, expected);
        QFETCH(QString, rangeShown);
        auto a = rack("A", DTDeviceEnums::KorvelAster, 8, true, preampType);
        // A type-80 preamp starts at its bottom, +5 dB, because the default 0 dB would already lie
        // outside its range.
        if (preampType == 80)
            a.preamps[0].state.gain = 0x8500;
        feed({a});
        QQuickItem *input = m_window->itemIn(field(0), "valueInput");
        m_window->settle();
        const QPoint at = WindowHarness::centre(input);
        // A double click puts the field into editing. Each typed character is sent as a Latin-1
        // key, which covers the digits, the minus sign and the letters used here.
        QTest::mouseDClick(m_window->window(), Qt::LeftButton, Qt::NoModifier, at);
        QTRY_VERIFY(input->hasActiveFocus());
        for (const QChar c : typed)
            QTest::keyClick(m_window->window(), c.toLatin1());
        QTest::keyClick(m_window->window(), Qt::Key_Return);
        QCOMPARE(device("A")->preamp(0)->gain(), expected);
        // After Return, the field shows the rack's current value again, whether the typed value
        // was taken or refused.
        QCOMPARE(input->property("text").toString(), field(0)->property("displayText").toString());
        QQuickItem *message = m_window->itemIn(field(0), "gainRangeMessage");
        QVERIFY(message);
        if (rangeShown.isEmpty()) {
            QVERIFY(!message->isVisible());
        } else {
            QVERIFY(WindowHarness::shown(message));
            QCOMPARE(message->property("text").toString(), rangeShown);
            // For a moment only.
            QTRY_VERIFY_WITH_TIMEOUT(!message->isVisible(), 10000);
        }
    }

    // The +48 V questions answer the keyboard as well as the mouse. The
    // question starts on Cancel: Enter or Space alone never switches phantom
    // power; Tab moves to OK first.
    void phantomQuestionAnswersKeys()
    {
        feed({rack("A", DTDeviceEnums::KorvelAster, 8)});
        cDTPreamp *preamp = device("A")->preamp(2);
        QObject *on = m_window->root()->findChild<QObject *>("confirm48vOn");
        QObject *off = m_window->root()->findChild<QObject *>("confirm48vOff");
        QVERIFY(on && off);
        // The same switch asks "on" while phantom power is off and "off" while it is on, so each
        // call opens whichever question the current state leads to.
        auto ask = [&](QObject *dialog) {
            m_window->click(m_window->itemIn(panel(2), "phantomSwitch"));
            QTRY_VERIFY(dialog->property("opened").toBool());
        };
        auto key = [&](Qt::Key k, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
            QTest::keyClick(m_window->window(), k, modifiers);
        };

        // Each of Return, Enter and Space answers the Cancel button that has focus. The question
        // closes and phantom power stays off.
        for (Qt::Key answer : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
            ask(on);
            key(answer);
            QTRY_VERIFY(!on->property("visible").toBool());
            QVERIFY(!preamp->is48vOn());
        }
        // Tab to OK and back again to Cancel.
        ask(on);
        // Two Tabs go from Cancel to OK and back to Cancel, so Return still cancels. One Tab then
        // reaches OK, and Return switches +48 V on.
        key(Qt::Key_Tab);
        key(Qt::Key_Tab);
        key(Qt::Key_Return);
        QTRY_VERIFY(!on->property("visible").toBool());
        QVERIFY(!preamp->is48vOn());
        ask(on);
        key(Qt::Key_Tab);
        key(Qt::Key_Return);
        QTRY_VERIFY(!on->property("visible").toBool());
        QVERIFY(preamp->is48vOn());

        ask(off);
        // Backtab from Cancel also reaches OK in the "off" question, and Space answers it there,
        // switching +48 V off.
        key(Qt::Key_Backtab, Qt::ShiftModifier);
        key(Qt::Key_Space);
        QTRY_VERIFY(!off->property("visible").toBool());
        QVERIFY(!preamp->is48vOn());
        // The other preamps heard none of it.
        QVERIFY(!device("A")->preamp(1)->is48vOn());
        // None of these keys reached the knob of the preamp whose switch was clicked.
        QCOMPARE(device("A")->preamp(2)->gain(), 0x8000u);
    }

    // Home and End take a focused knob to the ends of its preamp's range.
    void knobHomeAndEnd_data()
    {
        QTest::addColumn<int>("preampType");
        QTest::addColumn<uint>("bottom");
        // Type 84 bottoms out at 0x6C00, which is 0x8000 - 20 * 256, or -20 dB. Type 80 bottoms
        // out at 0x8500, +5 dB. Both reach the same top, 0xBC00 (+60 dB).
        QTest::newRow("type 84") << 84 << 0x6C00u;
        QTest::newRow("type 80") << 80 << 0x8500u;
    }

    void knobHomeAndEnd()
    {
        QFETCH(int, preampType);
        QFETCH(uint, bottom);
        feed({rack("A", DTDeviceEnums::KorvelAster, 8, true, preampType)});
        // Starting at +16 dB, inside both ranges, means both Home and End have to move the gain.
        device("A")->preamp(1)->setGain(0x9000);
        QQuickItem *knob = m_window->itemIn(panel(1), "gainKnob");
        // A click gives the knob keyboard focus. Only the focused knob's preamp changes; preamp 0
        // stays at 0 dB.
        m_window->click(knob);
        QTRY_VERIFY(knob->hasActiveFocus());
        QTest::keyClick(m_window->window(), Qt::Key_Home);
        QCOMPARE(device("A")->preamp(1)->gain(), bottom);
        QTest::keyClick(m_window->window(), Qt::Key_End);
        QCOMPARE(device("A")->preamp(1)->gain(), 0xBC00u);
        QCOMPARE(device("A")->preamp(0)->gain(), 0x8000u);
    }

    void padSwitchTogglesThePad()
    {
        feed({rack("A", DTDeviceEnums::KorvelAster, 8, true, 84)});
        QQuickItem *pad = m_window->itemIn(panel(0), "padSwitch");
        QVERIFY(WindowHarness::shown(pad));
        m_window->click(pad);
        QVERIFY(device("A")->preamp(0)->isPadOn());
        m_window->click(pad);
        QVERIFY(!device("A")->preamp(0)->isPadOn());

        // A line input has no pad.
        feed({rack("A", DTDeviceEnums::KorvelAster, 8, true, 84), rack("L", DTDeviceEnums::KorvelAster, 8, true, 7)});
        // Rack L's preamps are type 7, whose panel hides the pad switch.
        m_window->click(m_window->item("deviceRow_L"));
        QVERIFY(!m_window->itemIn(panel(0), "padSwitch")->isVisible());
    }

    void phantomPowerAsksFirst()
    {
        feed({rack("A", DTDeviceEnums::KorvelAster, 8)});
        cDTPreamp *preamp = device("A")->preamp(1);
        QObject *on = m_window->root()->findChild<QObject *>("confirm48vOn");
        QObject *off = m_window->root()->findChild<QObject *>("confirm48vOff");
        QVERIFY(on && off);

        // The question names the channel and changes nothing until it is answered. Cancel leaves
        // +48 V off, OK turns it on, and Escape on the "off" question leaves it on.
        m_window->click(m_window->itemIn(panel(1), "phantomSwitch"));
        QTRY_VERIFY(on->property("opened").toBool());
        QCOMPARE(on->property("messageText").toString(), QStringLiteral("Enable 48V on Channel Ch 2?"));
        QVERIFY(!preamp->is48vOn());
        m_window->click(shownItem("cancelButton"));
        QTRY_VERIFY(!on->property("visible").toBool());
        QVERIFY(!preamp->is48vOn());

        m_window->click(m_window->itemIn(panel(1), "phantomSwitch"));
        QTRY_VERIFY(on->property("opened").toBool());
        m_window->click(shownItem("okButton"));
        QTRY_VERIFY(!on->property("visible").toBool());
        QVERIFY(preamp->is48vOn());

        m_window->click(m_window->itemIn(panel(1), "phantomSwitch"));
        QTRY_VERIFY(off->property("opened").toBool());
        QCOMPARE(off->property("messageText").toString(), QStringLiteral("Disable 48V on Channel Ch 2?"));
        QTest::keyClick(m_window->window(), Qt::Key_Escape);
        QTRY_VERIFY(!off->property("visible").toBool());
        QVERIFY(preamp->is48vOn());
    }

    void phantomQuestionForARackThatLeftDoesNothing()
    {
        feed({rack("A", DTDeviceEnums::KorvelAster, 8), rack("B", DTDeviceEnums::KorvelAster, 8)});
        QObject *on = m_window->root()->findChild<QObject *>("confirm48vOn");
        // A question is left open for A's first preamp while A leaves the list.
        m_window->click(m_window->itemIn(panel(0), "phantomSwitch"));
        QTRY_VERIFY(on->property("opened").toBool());
        m_model->deviceRemovedCallbackInternalSlot("A");
        // Runs any pending deferred deletions, so objects that A's removal scheduled with
        // deleteLater are gone before the checks.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QTRY_VERIFY(!on->property("visible").toBool());
        // When the selection moves on to B, the question asked about A must not act on B's preamp
        // 0.
        feed({rack("B", DTDeviceEnums::KorvelAster, 8), rack("C", DTDeviceEnums::KorvelAster, 8)});
        QCOMPARE(selectedName(), QStringLiteral("B"));
        QVERIFY(!device("B")->preamp(0)->is48vOn());
    }

    void defaultRackAsksAndStaysWithItsRack()
    {
        feed({rack("A", DTDeviceEnums::KorvelAster, 8), rack("B", DTDeviceEnums::KorvelAster, 8)});
        device("A")->preamp(0)->setGain(0x9000);
        QObject *confirm = m_window->root()->findChild<QObject *>("confirmDefaults");
        QVERIFY(confirm);

        // Cancel keeps the raised gain, and OK resets preamp 0 to the default 0x8000.
        m_window->click(m_window->item("defaultRackButton"));
        QTRY_VERIFY(confirm->property("opened").toBool());
        QCOMPARE(confirm->property("messageText").toString(),
                 QStringLiteral("Send Default Settings to Selected Device?"));
        m_window->click(shownItem("cancelButton"));
        QTRY_VERIFY(!confirm->property("visible").toBool());
        QCOMPARE(device("A")->preamp(0)->gain(), 0x9000u);

        m_window->click(m_window->item("defaultRackButton"));
        QTRY_VERIFY(confirm->property("opened").toBool());
        m_window->click(shownItem("okButton"));
        QTRY_VERIFY(!confirm->property("visible").toBool());
        QCOMPARE(device("A")->preamp(0)->gain(), 0x8000u);

        // Asked about A; A leaves and the selection moves on: B is untouched.
        auto b = rack("B", DTDeviceEnums::KorvelAster, 8);
        // B reports a raised gain, so any reset sent to it would show.
        b.preamps[0].state.gain = 0x9000;
        feed({rack("A", DTDeviceEnums::KorvelAster, 8), b});
        QCOMPARE(device("B")->preamp(0)->gain(), 0x9000u);
        m_window->click(m_window->item("defaultRackButton"));
        QTRY_VERIFY(confirm->property("opened").toBool());
        // The question was asked about A. A leaves, the selection moves to B, and OK is pressed if
        // the question is still open. B's gain must remain 0x9000.
        m_model->deviceRemovedCallbackInternalSlot("A");
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        feed({b, rack("C", DTDeviceEnums::KorvelAster, 8)});
        QCOMPARE(selectedName(), QStringLiteral("B"));
        if (confirm->property("opened").toBool())
            m_window->click(shownItem("okButton"));
        QTRY_VERIFY(!confirm->property("visible").toBool());
        QCOMPARE(device("B")->preamp(0)->gain(), 0x9000u);
    }

    void updateFailureShowsAWarning()
    {
        feed({rack("A", DTDeviceEnums::KorvelAster, 8)});
        m_model->firmwareUpdateStartedCallbackInternalSlot("A");
        // The warning shows the device name and the engine's text, at a width of 400. The status
        // line keeps the text after "Update failed: ".
        m_model->firmwareUpdateEndedCallbackInternalSlot("A", false, "Rack did not answer");
        QObject *warning = m_window->root()->findChild<QObject *>("updateFailedWarning");
        QVERIFY(warning);
        QTRY_VERIFY(warning->property("opened").toBool());
        QCOMPARE(warning->property("messageText").toString(),
                 QStringLiteral("Firmware update failed!\nDevice: A\nRack did not answer"));
        QCOMPARE(warning->property("width").toInt(), 400);
        QCOMPARE(m_window->item("selectedUpdateStatus")->property("text").toString(),
                 QStringLiteral("Update failed: Rack did not answer"));
        m_window->click(shownItem("warningOk"));
        QTRY_VERIFY(!warning->property("visible").toBool());
    }

    void logsButtonShowsTheEventLog()
    {
        // Events arriving while the log is hidden are still kept; the first one shows as soon as
        // the log opens.
        m_model->eventInternalSlot("Starting...\n");
        QQuickItem *log = m_window->item("eventLog");
        QVERIFY(!log->isVisible());
        m_window->click(m_window->item("logsButton"));
        QVERIFY(log->isVisible());
        QCOMPARE(log->property("count").toInt(), 1);
        for (int i = 0; i < 40; i++)
            m_model->eventInternalSlot(QStringLiteral("line %1\n").arg(i));
        QCOMPARE(log->property("count").toInt(), 41);
        // The newest line is in view, and stays there as lines arrive.
        QVERIFY(atEnd(log));
        // The log holds 42 lines at this point. A new line keeps the view at the end while the
        // reader is there.
        m_model->eventInternalSlot(QStringLiteral("newest\n"));
        m_window->settle();
        QVERIFY(atEnd(log));
        // A reader who scrolled back keeps their place.
        QQuickItem *view = log->property("view").value<QQuickItem *>();
        // Scrolling back to the top stops the log from following, while new lines are still
        // counted (43).
        view->setProperty("contentY", view->property("originY").toDouble());
        m_model->eventInternalSlot(QStringLiteral("one more\n"));
        m_window->settle();
        QCOMPARE(view->property("contentY").toDouble(), view->property("originY").toDouble());
        QCOMPARE(log->property("count").toInt(), 43);
        // Closing the log also empties it.
        m_window->click(m_window->item("logsButton"));
        QVERIFY(!log->isVisible());
        QCOMPARE(log->property("count").toInt(), 0);
    }

    void versionTextAndDeveloperMode()
    {
        QQuickItem *version = m_window->item("versionText");
        QCOMPARE(version->property("text").toString(),
                 QStringLiteral("Korvel Ostrand Utility Software V1.0.0 \nOstrand Firmware "));
        QQuickItem *logo = m_window->item("bottomLogo");
        m_window->settle();
        const QPoint at = WindowHarness::centre(logo);
        // A right-button press held on the logo. Developer mode is still off after two seconds and
        // must come on within fifteen. The version text then gains the build number and the hash.
        QTest::mousePress(m_window->window(), Qt::RightButton, Qt::NoModifier, at);
        // Five seconds: a hold that ends after two is not enough. (A lower
        // bound only; the hold cannot end early.)
        QTest::qWait(2000);
        QVERIFY(!m_window->property("developerMode").toBool());
        QTRY_VERIFY_WITH_TIMEOUT(m_window->property("developerMode").toBool(), 15000);
        QTest::mouseRelease(m_window->window(), Qt::RightButton, Qt::NoModifier, at);
        QCOMPARE(version->property("text").toString(),
                 QStringLiteral("Korvel Ostrand Utility Software V1.0.0.21  - Hash: 77e8c93cbc\nOstrand Firmware "));
        // A short press does nothing.
        QTest::mouseClick(m_window->window(), Qt::RightButton, Qt::NoModifier, at);
        QVERIFY(m_window->property("developerMode").toBool());
    }

    void gridScrollsWhenItDoesNotFit()
    {
        // 64 preamps do not fit, so a scroll bar shows and the grid starts at the top.
        feed({rack("Big", DTDeviceEnums::KorvelBirch, 64)});
        QQuickItem *bar = m_window->item("gridScrollBar");
        QQuickItem *grid = m_window->item("preampGrid");
        QVERIFY(bar->isVisible());
        QCOMPARE(grid->y(), 0.0);
        // The wheel beside the panels scrolls the grid by a quarter of its angle.
        QQuickItem *area = m_window->item("preampGridArea");
        m_window->settle();
        // The point lies 3 px into the area, beside the panels rather than over a knob. There, a
        // wheel delta of -120 moves the grid by a quarter of it, 30 px.
        const QPoint beside = WindowHarness::pointIn(area, QPointF(3, area->height() / 2));
        m_window->wheelAt(beside, -120);
        QCOMPARE(grid->y(), -30.0);
        QVERIFY(bar->property("value").toDouble() > 0);
        // Over a knob the wheel turns the knob instead.
        m_window->wheel(m_window->itemIn(panel(1), "gainKnob"), -120);
        QCOMPARE(grid->y(), -30.0);
        QCOMPARE(device("Big")->preamp(1)->gain(), 0x8000u - 256u);
        // Far down, then a click above the handle goes back up a page.
        for (int i = 0; i < 60; i++)
            m_window->wheelAt(beside, -120);
        const double range = grid->height() - area->height();
        QCOMPARE(grid->y(), -range);
        QCOMPARE(bar->property("value").toDouble(), 1.0);
        m_window->settle();
        // A click 3 px below the top of the bar, above the handle, moves back up by 0.66 of the
        // area's height. The check allows half a pixel either way.
        QTest::mouseClick(m_window->window(), Qt::LeftButton, Qt::NoModifier,
                          WindowHarness::pointIn(bar, QPointF(bar->width() / 2, 3)));
        QVERIFY(qAbs(grid->y() - (-range + 0.66 * area->height())) < 0.5);
        // A rack that fits has no bar and starts at the top.
        feed({rack("Big", DTDeviceEnums::KorvelBirch, 64), rack("Small", DTDeviceEnums::KorvelAster, 8)});
        // The small rack fits: its grid has no scroll bar and starts at the top again.
        m_window->click(m_window->item("deviceRow_Small"));
        // The grid is laid out again in the window's next polish, which a
        // busy machine may hold back.
        QTRY_VERIFY(!m_window->item("gridScrollBar")->isVisible());
        QTRY_COMPARE(m_window->item("preampGrid")->y(), 0.0);
    }

    void startupSelectionPicksTheNamedRack()
    {
        // The named rack is not listed yet, so the first list still selects its first rack and the
        // named selection stays pending.
        cStartupSelection selection(m_model.get(), m_window->root(), QStringLiteral("Stage Right"));
        QSignalSpy selected(&selection, &cStartupSelection::selected);
        feed({rack("Drum Riser", DTDeviceEnums::KorvelCedar, 8)});
        QCOMPARE(selectedName(), QStringLiteral("Drum Riser"));
        QVERIFY(!selection.done());
        feed({rack("Drum Riser", DTDeviceEnums::KorvelCedar, 8),
              rack("Stage Right", DTDeviceEnums::KorvelBirch, 8)});
        // Once Stage Right arrives it is selected, at row 1, and `selected` fires exactly once.
        QCOMPARE(selectedName(), QStringLiteral("Stage Right"));
        QCOMPARE(currentRow(), 1);
        QCOMPARE(selected.count(), 1);
        // Once only: the user's later choice stands.
        m_window->click(m_window->item("deviceRow_Drum Riser"));
        feed({rack("Drum Riser", DTDeviceEnums::KorvelCedar, 8),
              rack("Stage Right", DTDeviceEnums::KorvelBirch, 8), rack("Keys", DTDeviceEnums::KorvelAster, 8)});
        QCOMPARE(selectedName(), QStringLiteral("Drum Riser"));
    }

    void startupDialogOpensOnceItHasSomethingToShow()
    {
        // Exactly four names are known in this check; any other name, the empty one included, is
        // refused.
        QVERIFY(cStartupDialog::isKnown("firmware") && cStartupDialog::isKnown("interfaces")
                && cStartupDialog::isKnown("about") && cStartupDialog::isKnown("domain"));
        QVERIFY(!cStartupDialog::isKnown("settings") && !cStartupDialog::isKnown(QString()));

        // The firmware dialog for the rack to be selected, not the first one.
        cStartupSelection selection(m_model.get(), m_window->root(), QStringLiteral("Stage Right"));
        // Given the pending selection, the firmware dialog waits until Stage Right is listed and
        // then asks about that rack.
        cStartupDialog firmware(m_model.get(), m_window->root(), QStringLiteral("firmware"), &selection);
        cStartupDialog interfaces(m_model.get(), m_window->root(), QStringLiteral("interfaces"));
        feed({rack("Stage Left", DTDeviceEnums::KorvelAster, 8)});
        QVERIFY(!firmware.done());
        QVERIFY(!interfaces.done());
        feed({rack("Stage Left", DTDeviceEnums::KorvelAster, 8), rack("Stage Right", DTDeviceEnums::KorvelBirch, 8)});
        QVERIFY(firmware.done());
        QTRY_VERIFY(popup("firmwareUpdate")->property("opened").toBool());
        QCOMPARE(text("firmwareQuestion"), QStringLiteral("Update firmware on device Stage Right?"));
        // Hiding the popup directly clears the way for the next dialog's check.
        popup("firmwareUpdate")->setProperty("visible", false);

        // The interface dialog once there are interfaces to show.
        QVERIFY(!interfaces.done());
        // The interface dialog waits for the interface list, then opens with the current primary
        // choice, index 0.
        feedInterfaces();
        QVERIFY(interfaces.done());
        QTRY_VERIFY(popup("interfaceSettings")->property("opened").toBool());
        QCOMPARE(m_window->item("primaryCombo")->property("currentIndex").toInt(), 0);
        popup("interfaceSettings")->setProperty("visible", false);

        // The About dialog needs no data, so it opens as soon as it is constructed.
        cStartupDialog about(m_model.get(), m_window->root(), QStringLiteral("about"));
        QVERIFY(about.done());
        QTRY_VERIFY(popup("aboutPopup")->property("opened").toBool());
    }

    void startupPresetQuestionWaitsForThePreamps()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath("show.json");
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // The preset's "index" counts from 1: index 1 is device preamp 0, listed as "preamp 1",
        // and 12 dB is shown as "+12.0 dB".
        f.write(R"({"format": "korvel-ostrand-preset", "version": 1, "model": "Aster",
                    "preamps": [{"index": 1, "gain_db": 12, "pad": false, "phantom": false}]})");
        f.close();
        cStartupDialog question(m_model.get(), m_window->root(), QStringLiteral("load-preset"), nullptr, nullptr,
                                file);
        // The rack is listed with no preamps and not yet ready, so the question must not be asked
        // yet.
        feed({rack("A", DTDeviceEnums::KorvelAster, 0, false)});
        QVERIFY(!question.done());
        // Ready comes with the first preamp's report, the values after it.
        m_model->micPreStatusCallbackInternalSlot("A", 0, preampState(84, 0x8000, false, false));
        m_model->micPreStatusCallbackInternalSlot("A", 1, preampState(84, 0x8000, false, false));
        QTRY_VERIFY(question.done());
        QTRY_VERIFY(popup("presetLoadConfirm")->property("opened").toBool());
        QCOMPARE(m_window->item("presetChangeList")->property("model").toStringList(),
                 QStringList{"preamp 1: gain 0.0 -> +12.0 dB"});
        // Only asked: nothing changes until Load.
        QCOMPARE(device("A")->preamp(0)->gain(), 0x8000u);
        // Cancel leaves the gain unchanged and keeps no preview ready for a later load.
        m_window->click(m_window->itemIn(m_window->item("presetLoadOkCancel"), "cancelButton"));
        QTRY_VERIFY(!popup("presetLoadConfirm")->property("visible").toBool());
        QCOMPARE(device("A")->preamp(0)->gain(), 0x8000u);
        QVERIFY(!device("A")->presets()->previewReady());
    }

    // The field shows what `ostrand-ctl show` prints, the gain (the Pad
    // switch shows the pad), and equal gains point the knobs the same way
    // whatever the preamp's range.
    void gainsShowAlikeOnEveryPreampType()
    {
        auto a = rack("A", DTDeviceEnums::KorvelAster, 4);
        // The braces fill type, gain, pad and phantom power in that order. Preamps 0 and 1 are
        // both +10 dB (0x8000 + 10 * 256) on the two types.
        a.preamps[0].state = {80, 0x8000 + 10 * 256, false, false};
        a.preamps[1].state = {84, 0x8000 + 10 * 256, false, false};
        a.preamps[2].state = {80, 0x9000, true, false};
        a.preamps[3].state = {84, 0x9000, true, false};
        feed({a});
        QQuickItem *knob80 = m_window->itemIn(panel(0), "gainKnob");
        QQuickItem *knob84 = m_window->itemIn(panel(1), "gainKnob");
        QCOMPARE(field(0)->property("displayText").toString(), QStringLiteral("10 dB"));
        QCOMPARE(field(1)->property("displayText").toString(), QStringLiteral("10 dB"));
        // The knob fraction is measured over one shared travel, so +10 dB gives (10 + 20) / 80 =
        // 0.375 on both types, and the knob dots sit in the same place.
        QCOMPARE(knob80->property("fraction").toDouble(), knob84->property("fraction").toDouble());
        QQuickItem *dot80 = m_window->itemIn(knob80, "knobDot");
        QQuickItem *dot84 = m_window->itemIn(knob84, "knobDot");
        QVERIFY(dot80 && dot84);
        QCOMPARE(dot80->position(), dot84->position());

        // Pad on: 16 dB and the Pad switch lit, on both types.
        for (int i : {2, 3}) {
            QCOMPARE(field(i)->property("displayText").toString(), QStringLiteral("16 dB"));
            QVERIFY(m_window->itemIn(panel(i), "padSwitch")->property("value").toBool());
        }
        QCOMPARE(m_window->itemIn(panel(2), "gainKnob")->property("fraction").toDouble(),
                 m_window->itemIn(panel(3), "gainKnob")->property("fraction").toDouble());
    }

    // What the rack holds is what shows: a gain outside the preamp's range
    // is shown as it is and marked, with its knob at the nearer end.
    void reportsOutOfRangeShowAsTheyAre()
    {
        feed({rack("A", DTDeviceEnums::KorvelAster, 4)});
        sDTPreampState state;
        state.type = 80;
        state.gain = 0x0100;  // below the type's range
        m_model->micPreStatusCallbackInternalSlot("A", 0, state);
        state.type = 84;
        state.gain = 0xFFFF;  // above every range
        m_model->micPreStatusCallbackInternalSlot("A", 1, state);
        state.type = 12345;   // a type no rack has
        state.gain = 0x8000;
        m_model->micPreStatusCallbackInternalSlot("A", 2, state);
        // Gains are shown as raw values, out of range or not. 0x0100 is 0x0100 - 0x8000 = -127 *
        // 256, so -127 dB. 0xFFFF is about 127.996 dB, shown as "128 dB". An unknown type at
        // 0x8000 shows "0 dB" and is not marked.
        QCOMPARE(field(0)->property("displayText").toString(), QStringLiteral("-127 dB"));
        QCOMPARE(field(1)->property("displayText").toString(), QStringLiteral("128 dB"));
        QCOMPARE(field(2)->property("displayText").toString(), QStringLiteral("0 dB"));
        // The knob's travel runs from -20 dB; a type-80 range starts at +5 dB.
        QCOMPARE(m_window->itemIn(panel(0), "gainKnob")->property("fraction").toDouble(), 25.0 / 80);
        QCOMPARE(m_window->itemIn(panel(1), "gainKnob")->property("fraction").toDouble(), 1.0);
        for (int i = 0; i < 3; i++) {
            const bool outside = i < 2;
            QCOMPARE(field(i)->property("outOfRange").toBool(), outside);
            QCOMPARE(m_window->itemIn(panel(i), "gainKnob")->property("outOfRange").toBool(), outside);
            // Out-of-range values show in orange and all others in white.
            QCOMPARE(m_window->itemIn(field(i), "valueInput")->property("color").value<QColor>(),
                     QColor(outside ? "#ffa726" : "#ffffff"));
        }

        // A 32-character name fits its row and box without spilling over.
        const QString longName(32, QLatin1Char('W'));
        m_model->micPreNameCallbackInternalSlot("A", 3, longName);
        QQuickItem *name = m_window->itemIn(panel(3), "channelName");
        QCOMPARE(name->property("text").toString(), longName);
        // The long name must either be marked truncated or be no wider than its item.
        QVERIFY(name->property("truncated").toBool() || name->property("contentWidth").toDouble() <= name->width());
    }

    void firmwareDialogAsksAboutTheSelectedRack()
    {
        publishBuiltInRelease();
        feed({rack("Stage Left", DTDeviceEnums::KorvelAster, 8), rack("Stage Right", DTDeviceEnums::KorvelBirch, 8)});
        m_model->firmwareVersionCallbackInternalSlot("Stage Left", 1, 4, 0);
        QObject *dialog = popup("firmwareUpdate");
        m_window->click(m_window->item("updateFirmwareButton"));
        QTRY_VERIFY(dialog->property("opened").toBool());
        QCOMPARE(text("firmwareQuestion"), QStringLiteral("Update firmware on device Stage Left?"));
        QCOMPARE(text("firmwareCurrentVersion"), QStringLiteral("Current version: V1.4"));
        QCOMPARE(text("firmwareNewVersion"), QStringLiteral("New version: V1.5"));
        QCOMPARE(text("firmwareSelected"),
                 QStringLiteral("Selected firmware: /tmp/kou-test-release/defaultFirmware"));
        // Outside developer mode there is no button to choose another folder.
        QVERIFY(!shownItem("selectFirmwareFolderButton"));
        verifyInsideTheWindow(dialog);
        m_window->click(shownItem("cancelButton"));
        QTRY_VERIFY(!dialog->property("visible").toBool());
        QVERIFY(!device("Stage Left")->firmwareUpdateInProgress());

        // Another rack chosen: the question is about that one; OK closes.
        m_window->click(m_window->item("deviceRow_Stage Right"));
        m_window->click(m_window->item("updateFirmwareButton"));
        QTRY_VERIFY(dialog->property("opened").toBool());
        QCOMPARE(text("firmwareQuestion"), QStringLiteral("Update firmware on device Stage Right?"));
        // OK closes the dialog for the newly selected rack.
        m_window->click(shownItem("okButton"));
        QTRY_VERIFY(!dialog->property("visible").toBool());

        // In developer mode a folder may be chosen.
        m_window->root()->setProperty("developerMode", true);
        m_window->click(m_window->item("updateFirmwareButton"));
        QTRY_VERIFY(dialog->property("opened").toBool());
        QVERIFY(shownItem("selectFirmwareFolderButton"));
        verifyInsideTheWindow(dialog);
        // The folder chooser opens (without a warning) and closes again.
        m_window->click(shownItem("selectFirmwareFolderButton"));
        QObject *chooser = dialog->property("folderDialog").value<QObject *>();
        QVERIFY(chooser);
        QTRY_VERIFY(chooser->property("visible").toBool());
        QCOMPARE(chooser->property("title").toString(), QStringLiteral("Please Choose the Firmware Folder"));
        QMetaObject::invokeMethod(chooser, "close");
        QTRY_VERIFY(!chooser->property("visible").toBool());
        // The chooser is a window of its own; without a window manager the
        // main window has to be made active again for its keys.
        m_window->window()->requestActivate();
        // The window has to be active again, or its Escape key would not reach the dialog.
        QVERIFY(QTest::qWaitForWindowActive(m_window->window()));
        QTest::keyClick(m_window->window(), Qt::Key_Escape);
        QTRY_VERIFY(!dialog->property("visible").toBool());
    }

    void firmwareUpdateProgressAndSuccess()
    {
        publishBuiltInRelease();
        feed({rack("A", DTDeviceEnums::KorvelAster, 8)});
        m_model->firmwareVersionCallbackInternalSlot("A", 1, 4, 0);
        m_window->click(m_window->item("updateFirmwareButton"));
        QTRY_VERIFY(popup("firmwareUpdate")->property("opened").toBool());
        m_window->click(shownItem("okButton"));
        QTRY_VERIFY(!popup("firmwareUpdate")->property("visible").toBool());

        // The engine's reports as the bridge delivers them.
        m_model->firmwareUpdateStartedCallbackInternalSlot("A");
        QCOMPARE(text("statusText"), QStringLiteral("Updating... (1%)"));
        QVERIFY(!m_window->item("updateFirmwareButton")->isEnabled());
        // A reported 0% is shown as 1%, the same as the start. The other values show unchanged.
        for (int percent : {0, 33, 50, 75}) {
            m_model->firmwareUpdateProgressCallbackInternalSlot("A", percent);
            QCOMPARE(text("statusText"), QStringLiteral("Updating... (%1%)").arg(percent ? percent : 1));
        }
        m_model->firmwareUpdateEndedCallbackInternalSlot("A", true, QString());
        QCOMPARE(text("selectedUpdateStatus"), QStringLiteral("Update complete"));
        QVERIFY(!popup("updateFailedWarning")->property("visible").toBool());
        QVERIFY(m_window->item("updateFirmwareButton")->isEnabled());

        // The version read again after the update shows everywhere, the
        // status line included.
        m_model->firmwareVersionCallbackInternalSlot("A", 1, 5, 0);
        QCOMPARE(text("selectedFirmware"), QStringLiteral("V1.5"));
        QCOMPARE(text("selectedUpdateStatus"), QStringLiteral("Update complete, firmware V1.5"));
        m_window->click(m_window->item("updateFirmwareButton"));
        QTRY_VERIFY(popup("firmwareUpdate")->property("opened").toBool());
        QCOMPARE(text("firmwareCurrentVersion"), QStringLiteral("Current version: V1.5"));
        m_window->click(shownItem("cancelButton"));
        QTRY_VERIFY(!popup("firmwareUpdate")->property("visible").toBool());
    }

    // The engine's failure texts, as it sends them (most end in a line
    // break), with realistic paths.
    void everyFailureTextReachesTheUser_data()
    {
        // The texts follow the engine's forms, with paths written in the dialog's doubled-slash
        // style.
        const QString release = QStringLiteral("//tmp//korvel-ostrand-utility-Ab12Cd//defaultFirmware");
        const QString deep = QStringLiteral("//home//engineering//firmware-releases//ostrand//2024-candidates"
                                            "//release-1.6-rc3-with-the-fpga-timing-fix-for-long-cable-runs"
                                            "//verified-on-the-bench-by-the-test-team//images");
        QTest::addColumn<QString>("message");
        QTest::newRow("time-out")
            << "Timed-out waiting for response from Stage Left. Firmware Update canceled.\n";
        QTest::newRow("device gone") << "Failed to start firmware update for Stage Left - device not found\n";
        QTest::newRow("model") << "Invalid model: 0";
        QTest::newRow("missing descriptor")
            << "Failed (2) to open: " + release + "/UpdFell/Update.dat : No such file or directory\n";
        QTest::newRow("short descriptor") << "Too short (8 of 16 bytes): " + release + "/UpdFell/Update.dat";
        QTest::newRow("deep developer folder")
            << "Failed (2) to open: " + deep + "/UpdFell/Update.dat : No such file or directory\n";
        // A folder as deep as a developer's tree may go.
        QTest::newRow("very deep folder")
            << "Failed (13) to open: " + deep + deep + "/UpdFell/DT_FPGA.bin : Permission denied\n";
        // The longest path the engine puts into a message.
        QTest::newRow("longest path")
            << "Failed (2) to open: " + (deep + deep + deep + deep).left(800) + " : No such file or directory\n";
        QTest::newRow("shrinking image")
            << "File shorter than measured (1024 of 4096 bytes): " + deep + "/UpdFell/DT_Main.bin";
        QTest::newRow("send refused") << "Update Firmware for Stage Left failed.\n";
        QTest::newRow("retries") << "Update failed on retry\n";
        QTest::newRow("final message") << "Update failed to send final message\n";
    }

    void everyFailureTextReachesTheUser()
    {
        QFETCH(QString, message);
        feed({rack("Stage Left", DTDeviceEnums::KorvelAster, 8)});
        m_model->firmwareUpdateStartedCallbackInternalSlot("Stage Left");
        m_model->firmwareUpdateEndedCallbackInternalSlot("Stage Left", false, message);
        QObject *warning = popup("updateFailedWarning");
        QTRY_VERIFY(warning->property("opened").toBool());
        // trimmed() drops the trailing newline, so the warning and the status line show the text
        // without it.
        const QString shown = message.trimmed();
        QCOMPARE(warning->property("messageText").toString(),
                 "Firmware update failed!\nDevice: Stage Left\n" + shown);
        QCOMPARE(text("selectedUpdateStatus"), "Update failed: " + shown);
        m_window->settle();
        // All of it inside the dialog, the dialog inside the window.
        QQuickItem *text = m_window->item("warningMessage");
        QQuickItem *ok = m_window->item("warningOk");
        QQuickItem *box = warning->property("background").value<QQuickItem *>();
        // The message and the OK button must lie inside the warning's box, the text must fit its
        // own height to within half a pixel, and the box must lie inside the window.
        const QRectF boxRect = box->mapRectToScene(QRectF(0, 0, box->width(), box->height()));
        for (QQuickItem *inside : {text, ok}) {
            const QRectF r = inside->mapRectToScene(QRectF(0, 0, inside->width(), inside->height()));
            QVERIFY2(boxRect.contains(r), qPrintable(QStringLiteral("%1 spills out of the warning")
                                                          .arg(inside->objectName())));
        }
        QVERIFY(text->property("contentHeight").toDouble() <= text->height() + 0.5);
        QVERIFY(QRectF(0, 0, m_window->window()->width(), m_window->window()->height()).contains(boxRect));
        m_window->click(shownItem("warningOk"));
        QTRY_VERIFY(!warning->property("visible").toBool());
    }

    void interfaceDialogAppliesAndThenOnlyOffersToClose()
    {
        feed({rack("A", DTDeviceEnums::KorvelAster, 8)});
        feedInterfaces();
        QObject *dialog = popup("interfaceSettings");
        m_window->click(m_window->item("interfaceConfigurationButton"));
        QTRY_VERIFY(dialog->property("opened").toBool());
        verifyInsideTheWindow(dialog);
        QQuickItem *primary = m_window->item("primaryCombo");
        QQuickItem *secondary = m_window->item("secondaryCombo");
        QCOMPARE(primary->property("currentText").toString(), QStringLiteral("Ethernet 02:00:00:0a:3f:7b"));
        QCOMPARE(secondary->property("currentText").toString(), QStringLiteral("NONE"));
        QQuickItem *ok = m_window->itemIn(m_window->item("interfaceOkCancel"), "okButton");
        // OK stays disabled while the choice equals the one in use. Escape does not close this
        // dialog.
        QVERIFY(!ok->isEnabled());
        // Only its buttons close it.
        QTest::keyClick(m_window->window(), Qt::Key_Escape);
        QVERIFY(dialog->property("opened").toBool());

        // The second interface as the secondary, by mouse (the first entry:
        // the primary is not offered).
        m_window->click(secondary);
        QTRY_VERIFY(secondary->property("popupOpen").toBool());
        // The primary is left out of the secondary list, so entry 0 there is "Ethernet 2".
        m_window->click(shownItem("comboEntry_0"));
        // Gone, not only closing: until then it takes the clicks.
        QTRY_VERIFY(!secondary->property("popupObject").value<QObject *>()->property("visible").toBool());
        QCOMPARE(secondary->property("currentText").toString(), QStringLiteral("Ethernet 2 02:00:00:0a:3f:7c"));
        QVERIFY(ok->isEnabled());
        // After OK, the OK button hides and the dialog stays open. No close button is offered
        // until the engine confirms the change.
        m_window->click(ok);
        QVERIFY(!ok->isVisible());
        QVERIFY(dialog->property("opened").toBool());
        QVERIFY(!shownItem("closeApplicationButton"));

        // The engine reports the change: the window empties, the dialog
        // offers to close the program.
        m_model->nicsChangedCallbackInternalSlot(true);
        m_window->settle();
        QVERIFY(!m_window->item("detectedDevicesHeading")->isVisible());
        QVERIFY(!m_window->item("preampGridArea")->isVisible());
        QVERIFY(m_window->item("aboutButton")->isVisible());
        QVERIFY(!m_window->item("primaryCombo")->isVisible());
        QCOMPARE(text("interfaceDoneMessage"),
                 QStringLiteral("Interface changes applied\nPlease close and re-run application"));
        QVERIFY(shownItem("closeApplicationButton"));
        QTest::keyClick(m_window->window(), Qt::Key_Escape);
        QVERIFY(dialog->property("opened").toBool());
    }

    // The secondary list never holds the interface chosen as primary, and a
    // disabled OK says why.
    void interfaceDialogKeepsPrimaryOutOfTheSecondary()
    {
        feedInterfaces();
        QObject *dialog = popup("interfaceSettings");
        m_window->click(m_window->item("interfaceConfigurationButton"));
        QTRY_VERIFY(dialog->property("opened").toBool());
        QQuickItem *primary = m_window->item("primaryCombo");
        QQuickItem *secondary = m_window->item("secondaryCombo");
        QQuickItem *ok = m_window->itemIn(m_window->item("interfaceOkCancel"), "okButton");
        QQuickItem *reason = m_window->item("interfaceOkReason");
        QVERIFY(reason);
        // The secondary list offers every interface except the primary, with "NONE" last.
        QCOMPARE(secondary->property("model").toStringList(),
                 (QStringList{"Ethernet 2 02:00:00:0a:3f:7c", "NONE"}));
        QCOMPARE(secondary->property("currentText").toString(), QStringLiteral("NONE"));
        QVERIFY(!ok->isEnabled());
        QVERIFY(WindowHarness::shown(reason));
        QCOMPARE(reason->property("text").toString(), QStringLiteral("This is the interface choice in use"));

        // Ethernet 2 as primary: Ethernet is offered as secondary instead.
        m_window->click(primary);
        QTRY_VERIFY(primary->property("popupOpen").toBool());
        // Choosing "Ethernet 2" as primary puts "Ethernet" back into the secondary list and
        // enables OK.
        m_window->click(shownItem("comboEntry_1"));
        QTRY_VERIFY(!primary->property("popupObject").value<QObject *>()->property("visible").toBool());
        QCOMPARE(secondary->property("model").toStringList(),
                 (QStringList{"Ethernet 02:00:00:0a:3f:7b", "NONE"}));
        QCOMPARE(secondary->property("currentText").toString(), QStringLiteral("NONE"));
        QVERIFY(ok->isEnabled());
        QVERIFY(!reason->isVisible());

        m_window->click(secondary);
        QTRY_VERIFY(secondary->property("popupOpen").toBool());
        m_window->click(shownItem("comboEntry_0"));
        QTRY_VERIFY(!secondary->property("popupObject").value<QObject *>()->property("visible").toBool());
        QCOMPARE(secondary->property("currentText").toString(), QStringLiteral("Ethernet 02:00:00:0a:3f:7b"));
        // The dialog's indices refer to the full interface list, not to the shorter secondary
        // list.
        QCOMPARE(dialog->property("primaryIndex").toInt(), 1);
        QCOMPARE(dialog->property("secondaryIndex").toInt(), 0);

        // Taking the secondary's interface as primary leaves no secondary.
        m_window->click(primary);
        QTRY_VERIFY(primary->property("popupOpen").toBool());
        // Taking the secondary's interface as primary resets the secondary to "NONE", index 2 in
        // the full list. That matches the choice in use, so OK disables again.
        m_window->click(shownItem("comboEntry_0"));
        QTRY_VERIFY(!primary->property("popupObject").value<QObject *>()->property("visible").toBool());
        QCOMPARE(secondary->property("currentText").toString(), QStringLiteral("NONE"));
        QCOMPARE(dialog->property("secondaryIndex").toInt(), 2);
        QVERIFY(!ok->isEnabled());
        QVERIFY(WindowHarness::shown(reason));
        m_window->click(shownItem("cancelButton"));
        QTRY_VERIFY(!dialog->property("visible").toBool());
    }

    void interfaceDialogCancelKeepsTheChoice()
    {
        feedInterfaces();
        QObject *dialog = popup("interfaceSettings");
        m_window->click(m_window->item("interfaceConfigurationButton"));
        QTRY_VERIFY(dialog->property("opened").toBool());
        // The index is set directly rather than through the popup. Cancel must discard it and
        // leave the model not ready to shut down.
        m_window->item("primaryCombo")->setProperty("currentIndex", 1);
        m_window->click(shownItem("cancelButton"));
        QTRY_VERIFY(!dialog->property("visible").toBool());
        QVERIFY(!m_model->readyToShutDown());
        // Opened again it shows the current choice.
        m_window->click(m_window->item("interfaceConfigurationButton"));
        QTRY_VERIFY(dialog->property("opened").toBool());
        QCOMPARE(m_window->item("primaryCombo")->property("currentIndex").toInt(), 0);
        m_window->click(shownItem("cancelButton"));
        QTRY_VERIFY(!dialog->property("visible").toBool());
    }

    void aboutBoxShowsTheVersions()
    {
        publishBuiltInRelease();
        QObject *about = popup("aboutPopup");
        m_window->click(m_window->item("aboutButton"));
        QTRY_VERIFY(about->property("opened").toBool());
        verifyInsideTheWindow(about);
        // In normal mode the first line keeps its trailing space, as the bottom bar's text does.
        // The second line carries the published firmware version.
        QStringList lines = text("aboutText").split('\n');
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines[0], QStringLiteral("Korvel Ostrand Utility Software V1.0.0 "));
        QCOMPARE(lines[1], QStringLiteral("Ostrand Firmware V1.5"));
        // Developer mode shows the build and revision, as the bottom bar does.
        m_window->root()->setProperty("developerMode", true);
        lines = text("aboutText").split('\n');
        QCOMPARE(lines[0], QStringLiteral("Korvel Ostrand Utility Software V1.0.0.21  - Hash: 77e8c93cbc"));
        m_window->click(shownItem("aboutOk"));
        QTRY_VERIFY(!about->property("visible").toBool());
    }

    void helpShowsTheUserGuideInTheWindow()
    {
        QObject *guide = popup("userGuide");
        m_window->click(m_window->item("helpButton"));
        QTRY_VERIFY(guide->property("opened").toBool());
        verifyInsideTheWindow(guide);
        QVERIFY(text("userGuideText").contains(QStringLiteral("Korvel Ostrand Utility — User Guide")));
        QVERIFY(text("userGuideText").contains(QStringLiteral("Troubleshooting")));
        m_window->click(shownItem("userGuideClose"));
        QTRY_VERIFY(!guide->property("visible").toBool());
    }

    void domainDialogOpensFromItsButton()
    {
        QQuickItem *button = m_window->item("domainConfigurationButton");
        QVERIFY(button && button->isVisible());
        QCOMPARE(button->property("text").toString(), QStringLiteral("Domain Configuration"));
        QObject *dialog = popup("domainLogin");
        m_window->click(button);
        QTRY_VERIFY(dialog->property("opened").toBool());
        verifyInsideTheWindow(dialog);
        // Once the status reports a login, the dialog shows "Connected" and its OK button reads
        // "Log Out".
        m_model->applyDdmStatus(true, QStringLiteral("Connected"), false, true, QStringLiteral("Main Stage"));
        m_window->settle();
        QCOMPARE(text("ddmStatus"), QStringLiteral("Connected"));
        QObject *row = dialog->findChild<QObject *>(QStringLiteral("domainOkCancel"));
        QVERIFY(row);
        QObject *ok = row->findChild<QObject *>(QStringLiteral("okButton"));
        QVERIFY(ok);
        QCOMPARE(ok->property("text").toString(), QStringLiteral("Log Out"));
        QMetaObject::invokeMethod(dialog, "close");
        QTRY_VERIFY(!dialog->property("visible").toBool());
    }

private:
    static sDTPreampState preampState(int type, uint gain, bool pad, bool phantom)
    {
        sDTPreampState state;
        state.type = type;
        state.gain = gain;
        state.pad = pad;
        state.phantom48v = phantom;
        return state;
    }

    // Calls a function on the window's QML root with one QVariant argument and returns its
    // QVariant result. The call is checked only in debug builds, and Q_UNUSED keeps release builds
    // from warning about the unused flag.
    QVariant callWindow(const char *function, const QString &argument)
    {
        QVariant result;
        const bool called = QMetaObject::invokeMethod(m_window->root(), function, Q_RETURN_ARG(QVariant, result),
                                                      Q_ARG(QVariant, argument));
        Q_ASSERT(called);
        Q_UNUSED(called);
        return result;
    }

    // A file chooser is a window of its own; without a window manager the
    // main window has to be made active again for its keys.
    void closeChooser(QObject *chooser)
    {
        QMetaObject::invokeMethod(chooser, "close");
        QTRY_VERIFY(!chooser->property("visible").toBool());
        m_window->window()->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(m_window->window()));
    }

    // Every list passes through the model's own slot, then the window settles, so the bindings
    // have updated before any check reads them.
    void feed(const QList<sDTDeviceSetup> &list)
    {
        m_model->deviceListCallbackInternalSlot(list);
        m_window->settle();
    }

    // If the call fails, `result` stays invalid and reads as false.
    static bool atEnd(QQuickItem *listBox)
    {
        QVariant result;
        QMetaObject::invokeMethod(listBox, "atEnd", Q_RETURN_ARG(QVariant, result));
        return result.toBool();
    }

    QObject *popup(const char *objectName) const
    {
        QObject *found = m_window->root()->findChild<QObject *>(QLatin1String(objectName));
        Q_ASSERT(found);
        return found;
    }

    // A missing item yields a "<no name>" text, so a comparison fails showing the name instead of
    // crashing on null.
    QString text(const char *objectName) const
    {
        QQuickItem *item = m_window->item(QLatin1String(objectName));
        return item ? item->property("text").toString() : QStringLiteral("<no %1>").arg(objectName);
    }

    // What the program publishes once the built-in release is unpacked.
    void publishBuiltInRelease()
    {
        // A file URL; the firmware dialog shows it without the scheme.
        m_window->publishRelease(QStringLiteral("file:///tmp/kou-test-release/defaultFirmware"),
                                 QStringLiteral("V1.5"));
    }

    void feedInterfaces()
    {
        // Three entries, the last being "NONE" with an empty label. Index 0 is the primary in use
        // and index 2 ("NONE") the secondary, so OK has nothing to apply at first.
        m_model->availableNICsCallbackInternalSlot(
            {"Ethernet 02:00:00:0a:3f:7b", "Ethernet 2 02:00:00:0a:3f:7c", "NONE"},
            {"Ethernet", "Ethernet 2", ""}, 0, 2);
    }

    void verifyInsideTheWindow(QObject *popup)
    {
        m_window->settle();
        // The popup's background item gives its drawn extent. On failure the message names the
        // popup and its position and size.
        QQuickItem *item = popup->property("background").value<QQuickItem *>();
        QVERIFY(item);
        const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        QVERIFY2(QRectF(0, 0, m_window->window()->width(), m_window->window()->height()).contains(r),
                 qPrintable(QStringLiteral("%1 lies at %2,%3 %4x%5")
                                .arg(popup->objectName())
                                .arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height())));
    }

    QString selectedName() const { return m_window->property("selectedDeviceName").toString(); }
    int currentRow() const { return m_window->item("deviceList")->property("currentIndex").toInt(); }
    cDTDevice *device(const QString &name) const { return m_model->findDevice(name); }

    QList<QQuickItem *> panels() const
    {
        QList<QQuickItem *> found = m_window->itemsStartingWith(QStringLiteral("preampPanel_"));
        std::sort(found.begin(), found.end(), [](QQuickItem *a, QQuickItem *b) {
            // Panels are sorted by their numeric suffix, which starts after the 12 characters of
            // "preampPanel_". This puts panel 10 after panel 9, where a sort by text would put it
            // after panel 1.
            return a->objectName().mid(12).toInt() < b->objectName().mid(12).toInt();
        });
        return found;
    }

    QQuickItem *panel(int index) const
    {
        return m_window->item(QStringLiteral("preampPanel_%1").arg(index));
    }

    QQuickItem *field(int index) const { return m_window->itemIn(panel(index), "gainField"); }

    // Returns the first item in the harness's order with this name that is visible, enabled and
    // visible through every ancestor. A null result is what the checks read as "not shown".
    QQuickItem *shownItem(const QString &objectName) const
    {
        for (QQuickItem *i : m_window->allItems()) {
            if (i->objectName() == objectName && i->isVisible() && i->isEnabled()) {
                // Visible all the way up to the window.
                bool up = true;
                for (QQuickItem *p = i; p; p = p->parentItem())
                    up = up && p->isVisible();
                if (up)
                    return i;
            }
        }
        return nullptr;
    }

    std::unique_ptr<cDTDeviceList> m_model;
    std::unique_ptr<WindowHarness> m_window;
};

QTEST_MAIN(tst_MainWindow)
#include "tst_main_window.moc"
