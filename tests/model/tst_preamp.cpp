// The preamp objects and their value drivers: gain ranges by preamp type, the
// complete state sent on every change, what the drivers show for reports out
// of range, the defaults, and the renaming rules. Requests are read back from
// the engine's real request ring (the engine thread is not running).

#include <QPointer>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QSignalSpy>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "engine/engine_internal.h"
#include "model/cadaptingbooldriver.h"
#include "model/cadaptingccdriver.h"
#include "model/cdtdevice.h"
#include "model/cdtdevicelist.h"
#include "model/cdtpreamp.h"
#include "model/dtbridge.h"
#include "tests/model/reportbuilder.h"
#include "tests/model/requestrecorder.h"

namespace {

// The fields of one set-preamp request, in the form the tests compare; pad and phantom stay ints
// so a sent flag compares as 0 or 1.
struct SentState {
    int preamp;
    uint32_t type;
    uint16_t gain;
    int pad;
    int phantom;
};

// QCOMPARE on QList<SentState> needs this equality; every field counts, so a request that takes
// one field from another preamp fails.
bool operator==(const SentState &a, const SentState &b)
{
    return a.preamp == b.preamp && a.type == b.type && a.gain == b.gain && a.pad == b.pad
           && a.phantom == b.phantom;
}

// QTest finds this overload by argument lookup and prints it when a comparison fails; the gain is
// shown as four hex digits, so 0x9100 prints as "9100" and matches the codes written in the
// tables.
char *toString(const SentState &s)
{
    return QTest::toString(QString("preamp %1 type %2 gain %3 pad %4 phantom %5")
                               .arg(s.preamp)
                               .arg(s.type)
                               .arg(s.gain, 4, 16, QLatin1Char('0'))
                               .arg(s.pad)
                               .arg(s.phantom));
}

// The set-preamp requests among `requests`, for device `device`.
QList<SentState> sentStates(const std::vector<EngineRequest> &requests, const char *device)
{
    // Requests keep their order, so tests can check the exact sequence; name, device and
    // need-preamps requests, and set-preamp requests for other devices, are skipped.
    QList<SentState> out;
    for (const EngineRequest &r : requests) {
        if (r.type == kRequestSetPreamp && qstrcmp(r.device_name, device) == 0)
            out.append({r.preamp, r.preamp_type, r.gain, r.pad, r.phantom});
    }
    return out;
}

// qobject_cast gives nullptr if the preamp hands out another driver class; only gainRangeByType
// checks for that, and the other tests dereference the result directly.
cAdaptingCCDriver *gainDriverOf(cDTPreamp *p)
{
    return qobject_cast<cAdaptingCCDriver *>(p->gainDriver());
}

// The pad driver is read through driverForPad; subract20DB checks how the pad acts on the gain.
cAdaptingBoolDriver *padDriverOf(cDTPreamp *p)
{
    return qobject_cast<cAdaptingBoolDriver *>(p->driverForPad());
}

cAdaptingBoolDriver *phantomDriverOf(cDTPreamp *p)
{
    return qobject_cast<cAdaptingBoolDriver *>(p->driverFor48v());
}

}  // namespace

// Needed so a QList<SentState> can be a QTest data column, as in setDefaults_data.
Q_DECLARE_METATYPE(SentState)

class tst_Preamp : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The engine hook is set once for the whole run and cleared in cleanupTestCase, so no test
        // object outlives the callback it relies on.
        dtRegisterMetaTypes();
        engine_set_dispatch_trace(recordRequest);
    }

    void cleanupTestCase() { engine_set_dispatch_trace(nullptr); }

    void init()
    {
        // Each test gets a fresh model, and callbacks reach it only through the bridge; requests
        // left over from earlier steps are thrown away before the test starts.
        m_model = std::make_unique<cDTDeviceList>();
        dtBridgeSetModel(m_model.get());
        (void)takeRequests();
    }

    void cleanup()
    {
        // The bridge lets go of the model before the model is destroyed. Reports still queued are
        // then run against no model, and their requests are drained so the next test starts empty.
        dtBridgeClearModel();
        m_model.reset();
        runQueuedReports();
        (void)takeRequests();
    }

    // --- gain codes and ranges ---

    void gainRangeByType_data()
    {
        // The table is keyed by preamp type. Codes are 256 units per dB around 0x8000 = 0 dB, so
        // 0x6C00 is 0x8000 − 5120 = −20 dB, 0x8500 is +1280 = +5 dB, and the shared top 0xBC00 is
        // +15360 = +60 dB.
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("min");
        QTest::addColumn<double>("minDb");
        QTest::addColumn<bool>("hasPad");
        QTest::addColumn<int>("defaultGain");
        // Type 80 is the only narrow type; its default is its own minimum, +5 dB, because 0 dB
        // lies below its range.
        QTest::newRow("type 80: narrow range with pad") << 80 << 0x8500 << 5.0 << true << 0x8500;
        QTest::newRow("type 84: full range with pad") << 84 << 0x6C00 << -20.0 << true << 0x8000;
        QTest::newRow("type 7: line input") << 7 << 0x6C00 << -20.0 << false << 0x8000;
        QTest::newRow("type 0: created by a report") << 0 << 0x6C00 << -20.0 << false << 0x8000;
        // Types next to 80 or outside any known value, including −1 cast to uint32_t, get the full
        // −20…+60 dB range and no pad control.
        QTest::newRow("type 81: unknown, next to 80") << 81 << 0x6C00 << -20.0 << false << 0x8000;
        QTest::newRow("type 255: unknown") << 255 << 0x6C00 << -20.0 << false << 0x8000;
        QTest::newRow("type -1: unknown") << -1 << 0x6C00 << -20.0 << false << 0x8000;
    }

    void gainRangeByType()
    {
        QFETCH(int, type);
        QFETCH(int, min);
        QFETCH(double, minDb);
        QFETCH(bool, hasPad);
        QFETCH(int, defaultGain);

        // The starting gain 0x9000 (+16 dB) lies inside every range in the table, so the preamp
        // begins from an accepted value.
        cDTPreamp *p = makePreamp({"In", static_cast<uint32_t>(type), 0x9000, false, false});
        cAdaptingCCDriver *driver = gainDriverOf(p);
        QVERIFY(driver);
        QCOMPARE(driver->min(), min);
        QCOMPARE(driver->max(), 0xBC00);
        QCOMPARE(driver->zeroAtMin(), false);
        QCOMPARE(int(p->gainMin()), min);
        QCOMPARE(p->hasPadControl(), hasPad);
        // The default gain is asked of the type alone, without a preamp object.
        QCOMPARE(int(dtDefaultGainForType(type)), defaultGain);

        // Both ends of the range in dB and back to the same code.
        QCOMPARE(dtGainToDb(uint32_t(driver->min())), minDb);
        QCOMPARE(dtGainToDb(uint32_t(driver->max())), 60.0);
        QCOMPARE(int(dtGainFromDb(minDb)), driver->min());
        QCOMPARE(int(dtGainFromDb(60.0)), driver->max());
        // One unit inside each end stays inside after the round trip.
        QCOMPARE(int(dtGainFromDb(dtGainToDb(uint32_t(min + 1)))), min + 1);
        QCOMPARE(int(dtGainFromDb(dtGainToDb(0xBC00 - 1))), 0xBC00 - 1);
    }

    void gainFromDb_data()
    {
        QTest::addColumn<double>("db");
        QTest::addColumn<int>("code");
        // Rows are traced at 256 units per dB: 0.5 dB is +0x80, and 0.0019 dB is 0.486 of a unit,
        // so it rounds down to 0x8000, while 0.0021 dB is 0.538 of a unit and rounds up to 0x8001.
        QTest::newRow("0 dB") << 0.0 << 0x8000;
        QTest::newRow("half dB") << 0.5 << 0x8080;
        QTest::newRow("-0.5 dB") << -0.5 << 0x7F80;
        QTest::newRow("rounds to the nearest unit") << 0.0019 << 0x8000;
        QTest::newRow("rounds up past half a unit") << 0.0021 << 0x8001;
        // −200 dB would be 32768 − 51200, below zero, so it clamps to 0; +300 dB would be 32768 +
        // 76800, above 16 bits, so it clamps to 0xFFFF.
        QTest::newRow("far below saturates to 0") << -200.0 << 0;
        QTest::newRow("far above saturates to 0xFFFF") << 300.0 << 0xFFFF;
        // NaN converts to the 0 dB code rather than to either end of the range.
        QTest::newRow("not a number is 0 dB") << std::nan("") << 0x8000;
    }

    void gainFromDb()
    {
        QFETCH(double, db);
        QFETCH(int, code);
        QCOMPARE(int(dtGainFromDb(db)), code);
    }

    void gainMinFollowsTheType()
    {
        // A status report that changes the type together with a value moves
        // the lower end; the drivers are told.
        cDTPreamp *p = makePreamp({"In", 84, 0x9000, false, false});
        cAdaptingCCDriver *driver = gainDriverOf(p);
        QSignalSpy spy(driver, &cAdaptingCCDriver::networkValueChanged);
        QCOMPARE(driver->min(), 0x6C00);
        // Status arguments are device, preamp index, type, gain, pad and phantom. The callback's
        // effect is checked only after runQueuedReports.
        micPreStatusCallback("R", 0, 80, 0x9100, 0, 0);
        runQueuedReports();
        QCOMPARE(driver->min(), 0x8500);
        // One notification covers both the moved minimum and the new value, so controls bound to
        // the driver update once.
        QCOMPARE(spy.count(), 1);
        QVERIFY(p->hasPadControl());
        QVERIFY(takeRequests().empty());  // a report sends nothing back
    }

    // --- what the gain driver shows ---

    void reportedGainOutsideTheRange_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("reported");
        QTest::addColumn<int>("shown");
        // The driver shows what the rack holds, in range or not: the controls
        // mark a value outside the range, they do not hide it.
        QTest::newRow("type 7, code 0") << 7 << 0x0000 << 0x0000;
        QTest::newRow("type 7, below -20 dB") << 7 << 0x6BFF << 0x6BFF;
        QTest::newRow("type 7, code 0xFFFF") << 7 << 0xFFFF << 0xFFFF;
        QTest::newRow("type 7, in range") << 7 << 0x7000 << 0x7000;
        QTest::newRow("type 80, 0 dB below +5 dB") << 80 << 0x8000 << 0x8000;
        // 0xBC01 is one unit above the +60 dB top, and it is shown as is.
        QTest::newRow("type 80, above +60 dB") << 80 << 0xBC01 << 0xBC01;
        QTest::newRow("type 84, in range") << 84 << 0x6C00 << 0x6C00;
    }

    void reportedGainOutsideTheRange()
    {
        QFETCH(int, type);
        QFETCH(int, reported);
        QFETCH(int, shown);
        cDTPreamp *p = makePreamp({"In", static_cast<uint32_t>(type), 0x9000, false, false});
        // The report also turns the pad on (pad = 1), so turning it off afterwards is a real
        // change that sends a request.
        micPreStatusCallback("R", 0, static_cast<uint32_t>(type), static_cast<uint16_t>(reported), 1, 0);
        runQueuedReports();
        cAdaptingCCDriver *driver = gainDriverOf(p);
        QCOMPARE(driver->networkValue(), shown);
        QCOMPARE(driver->property("valueUWORD").toInt(), shown);
        // The preamp keeps what the rack said: a later pad change sends the
        // rack's own gain back, not one made up here.
        QCOMPARE(int(p->gain()), reported);
        // Every request carries the full state, so this pad change also shows which gain the
        // preamp holds after an out-of-range report.
        padDriverOf(p)->setValue(false);
        QCOMPARE(sentStates(takeRequests(), "R"),
                 (QList<SentState>{{0, uint32_t(type), uint16_t(reported), 0, 0}}));
    }

    // --- changes from the controls ---

    void everyChangeSendsTheCompleteState()
    {
        // Values that differ in every field, so a field taken from another
        // shows.
        cDTPreamp *p = makePreamp({"In", 84, 0x9100, false, false}, 3);
        cDTPreamp *other = m_model->findDevice("R")->preamp(1);

        phantomDriverOf(p)->setValue(true);
        padDriverOf(p)->setValue(true);
        // Writes through the drivers and through the preamp's setters both produce requests; each
        // row below adds exactly one changed field to the previous state.
        gainDriverOf(p)->setNetworkValue(0x9300);
        p->setIs48vOn(false);
        p->setIsPadOn(false);
        p->setGain(0x8800);
        // A write through the generic property system on the other preamp's driver goes out under
        // that preamp's own index and type (1, 7).
        gainDriverOf(other)->setProperty("valueUWORD", 0x7000);

        QCOMPARE(sentStates(takeRequests(), "R"),
                 (QList<SentState>{{2, 84, 0x9100, 0, 1},
                                   {2, 84, 0x9100, 1, 1},
                                   {2, 84, 0x9300, 1, 1},
                                   {2, 84, 0x9300, 1, 0},
                                   {2, 84, 0x9300, 0, 0},
                                   {2, 84, 0x8800, 0, 0},
                                   {1, 7, 0x7000, 0, 0}}));
        QCOMPARE(p->gain(), 0x8800u);
        QCOMPARE(other->gain(), 0x7000u);
    }

    void driverWrites_data()
    {
        // Notification count traced from the rule below: in the first row the first write notifies
        // and the change notifies again, and the second, equal write notifies once more, so 1 + 1
        // + 1 = 3 with one request.
        QTest::addColumn<QString>("property");
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("second");
        QTest::addColumn<int>("requests");
        QTest::addColumn<int>("notifications");
        QTest::addColumn<int>("gainAfter");
        // Each write notifies once; each change of the preamp once more.
        QTest::newRow("same value twice: one request, every write notifies")
            << "networkValue" << 0x9000 << 0x9000 << 1 << 3 << 0x9000;
        QTest::newRow("valueUWORD is the same value")
            << "valueUWORD" << 0xA000 << 0xA000 << 1 << 3 << 0xA000;
        QTest::newRow("current value: nothing sent, still notifies")
            << "networkValue" << 0x8000 << 0x8000 << 0 << 2 << 0x8000;
        // 0x6C00 and 0xBC00 are both changes away from the starting 0x8000, so two writes plus two
        // changes give four notifications.
        QTest::newRow("both range ends are taken")
            << "networkValue" << 0x6C00 << 0xBC00 << 2 << 4 << 0xBC00;
        // A refused value changes nothing and sends nothing, but each write still notifies once,
        // so a control that showed the refused value is told to go back to the stored one.
        QTest::newRow("below the range is refused")
            << "networkValue" << 0x6BFF << 0 << 0 << 2 << 0x8000;
        // 0x10000 is one past 16 bits and must be refused rather than wrapped to 0.
        QTest::newRow("above the range is refused")
            << "valueUWORD" << 0xBC01 << 0x10000 << 0 << 2 << 0x8000;
        QTest::newRow("negative is refused")
            << "networkValue" << -1 << -0x8000 << 0 << 2 << 0x8000;
    }

    void driverWrites()
    {
        QFETCH(QString, property);
        QFETCH(int, first);
        QFETCH(int, second);
        QFETCH(int, requests);
        QFETCH(int, notifications);
        QFETCH(int, gainAfter);
        cDTPreamp *p = makePreamp({"In", 84, 0x8000, false, false});
        cAdaptingCCDriver *driver = gainDriverOf(p);
        QSignalSpy notified(driver, &cAdaptingCCDriver::networkValueChanged);
        // setProperty returns true for any existing writable property, even when the driver
        // refuses the value, so the checks below are what show the refusal.
        QVERIFY(driver->setProperty(property.toLatin1(), first));
        QVERIFY(driver->setProperty(property.toLatin1(), second));
        QCOMPARE(int(sentStates(takeRequests(), "R").size()), requests);
        QCOMPARE(notified.count(), notifications);
        QCOMPARE(driver->networkValue(), gainAfter);
        QCOMPARE(int(p->gain()), gainAfter);
    }

    void gainBeyondSixteenBitsIsRefused()
    {
        cDTPreamp *p = makePreamp({"In", 7, 0x8000, false, false});
        // Truncating to uint16_t would turn 0x18000 into 0x8000; the preamp refuses the write
        // instead, and also refuses 0xFFFFFFFF.
        p->setGain(0x18000);  // would reach the rack as 0x8000 wrapped
        p->setGain(0xFFFFFFFFu);
        QVERIFY(takeRequests().empty());
        QCOMPARE(p->gain(), 0x8000u);
    }

    void boolDriverWrites()
    {
        cDTPreamp *p = makePreamp({"In", 80, 0x9000, false, false});
        cAdaptingBoolDriver *pad = padDriverOf(p);
        cAdaptingBoolDriver *phantom = phantomDriverOf(p);
        QSignalSpy padSpy(pad, &cAdaptingBoolDriver::valueChanged);
        QSignalSpy phantomSpy(phantom, &cAdaptingBoolDriver::valueChanged);
        QSignalSpy gainSpy(gainDriverOf(p), &cAdaptingCCDriver::networkValueChanged);

        // Writing the same value twice yields one change and one request.
        QVERIFY(pad->setProperty("value", true));
        QVERIFY(pad->setProperty("value", true));
        QCOMPARE(pad->value(), true);
        QCOMPARE(phantom->value(), false);
        // Type 80 with the pad on reports subract20DB; the misspelled name is the preamp's own
        // API.
        QVERIFY(p->subract20DB());
        // One change: one request. The preamp's change notifies all three
        // drivers; each write notifies its own driver once more.
        QCOMPARE(sentStates(takeRequests(), "R"), (QList<SentState>{{0, 80, 0x9000, 1, 0}}));
        // The pad driver gets one notification for each of the two writes plus one for the change,
        // giving 3; the phantom and gain drivers get only the change's notification.
        QCOMPARE(padSpy.count(), 3);
        QCOMPARE(phantomSpy.count(), 1);
        QCOMPARE(gainSpy.count(), 1);

        QVERIFY(phantom->setProperty("value", true));
        QCOMPARE(phantom->value(), true);
        QCOMPARE(sentStates(takeRequests(), "R"), (QList<SentState>{{0, 80, 0x9000, 1, 1}}));
    }

    void statusFlagsReachTheRightDriver_data()
    {
        QTest::addColumn<int>("pad");
        QTest::addColumn<int>("phantom");
        QTest::addColumn<bool>("padOn");
        QTest::addColumn<bool>("phantomOn");
        QTest::newRow("pad only") << 1 << 0 << true << false;
        QTest::newRow("phantom only") << 0 << 1 << false << true;
        QTest::newRow("both") << 1 << 1 << true << true;
        // The flags are bytes, and any non-zero value such as 7 or 0x80 counts as on.
        QTest::newRow("any non-zero is on") << 7 << 0x80 << true << true;
    }

    void statusFlagsReachTheRightDriver()
    {
        QFETCH(int, pad);
        QFETCH(int, phantom);
        QFETCH(bool, padOn);
        QFETCH(bool, phantomOn);
        cDTPreamp *p = makePreamp({"In", 84, 0x9000, false, false});
        micPreStatusCallback("R", 0, 84, 0x9000, uint8_t(pad), uint8_t(phantom));
        runQueuedReports();
        QCOMPARE(padDriverOf(p)->value(), padOn);
        QCOMPARE(phantomDriverOf(p)->value(), phantomOn);
        QCOMPARE(p->isPadOn(), padOn);
        QCOMPARE(p->is48vOn(), phantomOn);
    }

    void subract20DB_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("pad");
        QTest::addColumn<bool>("hasPad");
        QTest::addColumn<bool>("subtract");
        // Only type 80 with the pad on subtracts; type 84 has pad control too, but with the pad on
        // it still reports false.
        QTest::newRow("80, pad on") << 80 << true << true << true;
        QTest::newRow("80, pad off") << 80 << false << true << false;
        QTest::newRow("84, pad on") << 84 << true << true << false;
        QTest::newRow("7, pad on") << 7 << true << false << false;
    }

    void subract20DB()
    {
        QFETCH(int, type);
        QFETCH(bool, pad);
        QFETCH(bool, hasPad);
        QFETCH(bool, subtract);
        cDTPreamp *p = makePreamp({"In", static_cast<uint32_t>(type), 0x9000, pad, false});
        QCOMPARE(p->hasPadControl(), hasPad);
        QCOMPARE(p->subract20DB(), subtract);
    }

    // --- defaults ---

    void setDefaults_data()
    {
        // Report-created preamps begin from type 0 and pick up the rack's type from the status
        // report, which the rows below rely on.
        QTest::addColumn<bool>("fromReport");  // created by a status report, not the list
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("gain");
        QTest::addColumn<bool>("pad");
        QTest::addColumn<bool>("phantom");
        QTest::addColumn<QList<SentState>>("sent");
        // Defaults are applied one field at a time, each sending the full state: gain first, then
        // phantom off, then pad off. From 0x9000 with pad and phantom on, this gives three
        // requests.
        QTest::newRow("type 84: three requests")
            << false << 84 << 0x9000 << true << true
            << QList<SentState>{{0, 84, 0x8000, 1, 1}, {0, 84, 0x8000, 1, 0}, {0, 84, 0x8000, 0, 0}};
        QTest::newRow("type 80 from the list: +5 dB")
            << false << 80 << 0x9000 << false << false << QList<SentState>{{0, 80, 0x8500, 0, 0}};
        // The type the rack reports counts, not the one the object began
        // with: 0 dB is below a type-80 preamp's range.
        QTest::newRow("type 80 created by a report: +5 dB")
            << true << 80 << 0x9000 << false << false << QList<SentState>{{0, 80, 0x8500, 0, 0}};
        QTest::newRow("type 84 created by a report: 0 dB")
            << true << 84 << 0x9000 << false << false << QList<SentState>{{0, 84, 0x8000, 0, 0}};
        QTest::newRow("already at defaults: nothing")
            << false << 84 << 0x8000 << false << false << QList<SentState>{};
        // Type 7 has no pad control, so defaults leave its pad at 1 and only clear phantom.
        QTest::newRow("type 7 keeps a pad it cannot show")
            << false << 7 << 0x8000 << true << true << QList<SentState>{{0, 7, 0x8000, 1, 0}};
    }

    void setDefaults()
    {
        QFETCH(bool, fromReport);
        QFETCH(int, type);
        QFETCH(int, gain);
        QFETCH(bool, pad);
        QFETCH(bool, phantom);
        QFETCH(QList<SentState>, sent);
        cDTPreamp *p = nullptr;
        if (fromReport) {
            // A device report with no channels, followed by a status report for preamp 0, makes
            // the model create the preamp from the report alone.
            ReportBuilder builder;
            builder.add("R");
            deviceListCallback(builder.first());
            runQueuedReports();
            micPreStatusCallback("R", 0, uint32_t(type), uint16_t(gain), pad, phantom);
            runQueuedReports();
            p = m_model->findDevice("R")->preamp(0);
        } else {
            p = makePreamp({"In", static_cast<uint32_t>(type), static_cast<uint16_t>(gain), pad, phantom});
        }
        QVERIFY(p);
        (void)takeRequests();
        p->setDefaults();
        QCOMPARE(sentStates(takeRequests(), "R"), sent);
    }

    void deviceDefaultsEveryPreampInOrder()
    {
        ReportBuilder builder;
        DeviceReport &r = builder.add("R");
        builder.addChannel(r, {"a", 84, 0x9000, false, false});
        builder.addChannel(r, {"b", 80, 0x8000, false, true});
        builder.addChannel(r, {"c", 7, 0x8000, false, false});
        // Marking the preamp list complete lets defaults go out at once, unlike the wait in
        // defaultsWaitForTheRacksTypes.
        r.preamps_complete = 1;
        deviceListCallback(builder.first());
        runQueuedReports();
        m_model->findDevice("R")->setPreampsToDefaults();
        // Preamps are handled in index order. "a" only needs its gain; "b" at 0 dB is below type
        // 80's +5 dB, so it gets 0x8500 and then phantom off; "c" is already at defaults and sends
        // nothing.
        QCOMPARE(sentStates(takeRequests(), "R"),
                 (QList<SentState>{{0, 84, 0x8000, 0, 0}, {1, 80, 0x8500, 0, 1}, {1, 80, 0x8500, 0, 0}}));
    }

    // Default Rack pressed before the rack has reported its preamps: the
    // list the engine holds until then says type 0 and gain 0 for each, and
    // defaults by type 0 would put 0 dB on a type-80 preamp. Nothing is sent
    // until the rack's own types are known; the preamp list is asked for.
    void defaultsWaitForTheRacksTypes_data()
    {
        QTest::addColumn<bool>("byCompleteList");
        QTest::newRow("types arrive as status reports") << false;
        QTest::newRow("types arrive with the complete list") << true;
    }

    void defaultsWaitForTheRacksTypes()
    {
        QFETCH(bool, byCompleteList);
        ReportBuilder builder;
        DeviceReport &r = builder.add("R");
        // Type 0 and gain 0 for every channel, and the list is not marked complete.
        for (const char *name : {"a", "b", "c"})
            builder.addChannel(r, {name, 0, 0x0000, false, false});
        deviceListCallback(builder.first());
        runQueuedReports();
        cDTDevice *device = m_model->findDevice("R");
        QVERIFY(device);
        (void)takeRequests();

        // Nothing is sent yet; instead a need-preamps request for "R" appears among the requests.
        device->setPreampsToDefaults();
        std::vector<EngineRequest> requests = takeRequests();
        QVERIFY(sentStates(requests, "R").isEmpty());
        QVERIFY(std::any_of(requests.begin(), requests.end(), [](const EngineRequest &q) {
            return q.type == kRequestNeedPreamps && qstrcmp(q.device_name, "R") == 0;
        }));

        const TestChannel rackSays[] = {{"a", 80, 0x9000, true, true}, {"b", 84, 0x9000, false, false},
                                        {"c", 7, 0x8000, false, true}};
        if (byCompleteList) {
            ReportBuilder complete;
            DeviceReport &c = complete.add("R");
            for (const TestChannel &ch : rackSays)
                complete.addChannel(c, ch);
            c.preamps_complete = 1;
            deviceListCallback(complete.first());
            runQueuedReports();
        } else {
            for (int i = 0; i < 3; ++i) {
                const TestChannel &ch = rackSays[i];
                // Status reports arrive one preamp at a time, and each is run before the next so
                // the check after it sees its effect.
                micPreStatusCallback("R", uint8_t(i), ch.type, ch.gain, ch.pad, ch.phantom);
                runQueuedReports();
                // Not before every preamp's type is known.
                if (i < 2)
                    QVERIFY(sentStates(takeRequests(), "R").isEmpty());
            }
        }
        // The requests here are the ones deferred by setPreampsToDefaults: they go out once all
        // three types are known, in preamp order, with type 80 taking +5 dB, matching what
        // setDefaults would have sent at that point.
        QCOMPARE(sentStates(takeRequests(), "R"),
                 (QList<SentState>{{0, 80, 0x8500, 1, 1},
                                   {0, 80, 0x8500, 1, 0},
                                   {0, 80, 0x8500, 0, 0},
                                   {1, 84, 0x8000, 0, 0},
                                   {2, 7, 0x8000, 0, 0}}));
        // Once done, later reports send nothing more.
        micPreStatusCallback("R", 1, 84, 0x9900, 0, 0);
        runQueuedReports();
        QVERIFY(sentStates(takeRequests(), "R").isEmpty());
    }

    // A rack that does not report its preamps in time gets no defaults at
    // all: defaults arriving minutes later, in the middle of a show, would be
    // a surprise. The event log says why nothing was sent.
    void defaultsGiveUpOnASilentRack()
    {
        ReportBuilder builder;
        DeviceReport &r = builder.add("R");
        builder.addChannel(r, {"a", 0, 0x0000, false, false});
        deviceListCallback(builder.first());
        runQueuedReports();
        cDTDevice *device = m_model->findDevice("R");
        QVERIFY(device);
        // A 50 ms wait keeps the test short; QTRY_VERIFY runs the event loop until the log line
        // appears or its timeout ends.
        device->setDefaultsWaitMs(50);
        (void)takeRequests();

        device->setPreampsToDefaults();
        QTRY_VERIFY(m_model->eventLog().contains(
            QStringLiteral("R: Default Rack: the rack did not report its preamps in time; nothing was sent")));
        // A report after giving up does not bring the defaults back.
        micPreStatusCallback("R", 0, 80, 0x9000, 0, 1);
        runQueuedReports();
        QVERIFY(sentStates(takeRequests(), "R").isEmpty());
    }

    // --- names ---

    void preampCanSetName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("allowed");
        // Preamp 0 is "Stage". The rule is: reject an empty name, accept its own name, and reject
        // a name that equals another channel of the same rack exactly and case-sensitively;
        // prefixes, other case and other racks' names are free.
        QTest::newRow("empty") << "" << false;
        QTest::newRow("own name") << "Stage" << true;
        QTest::newRow("another channel of this rack") << "Stage Left" << false;
        QTest::newRow("a prefix of another channel's name") << "Stage Lef" << true;
        QTest::newRow("a channel of another rack") << "Vox" << true;
        QTest::newRow("other case") << "stage left" << true;
        QTest::newRow("free") << "Kick" << true;
    }

    void preampCanSetName()
    {
        QFETCH(QString, name);
        QFETCH(bool, allowed);
        ReportBuilder builder;
        DeviceReport &r = builder.add("R");
        builder.addChannel(r, {"Stage"});
        builder.addChannel(r, {"Stage Left"});
        DeviceReport &other = builder.add("S");
        builder.addChannel(other, {"Vox"});
        deviceListCallback(builder.first());
        runQueuedReports();
        QCOMPARE(m_model->findDevice("R")->preamp(0)->canSetName(name), allowed);
    }

    void renameChannel_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("sent");  // empty: nothing sent
        QTest::addColumn<QString>("shown");
        QTest::newRow("new name") << "Kick In" << QByteArray("Kick In") << "Kick In";
        QTest::newRow("same name: nothing") << "Stage" << QByteArray() << "Stage";
        // A 33-character name is cut to 32 characters both in the request and in what the preamp
        // shows.
        QTest::newRow("33 characters cut to 32")
            << QString(33, 'k') << QByteArray(32, 'k') << QString(32, 'k');
        // Latin-1 characters go out as single bytes, with no UTF-8 encoding.
        QTest::newRow("Latin-1") << QString::fromLatin1("Gr\xf6\xdf" "e")
                                 << QByteArray("Gr\xf6\xdf" "e") << QString::fromLatin1("Gr\xf6\xdf" "e");
    }

    void renameChannel()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, sent);
        QFETCH(QString, shown);
        // With count 2 the renamed preamp is index 1, which the request's preamp field must carry.
        cDTPreamp *p = makePreamp({"Stage", 84, 0x8000, false, false}, 2);
        QSignalSpy spy(p, &cDTPreamp::nameChanged);
        p->setName(name);
        const std::vector<EngineRequest> requests = takeRequests();
        QCOMPARE(p->name(), shown);
        // A rename to the current name sends no request and emits no nameChanged.
        if (sent.isEmpty()) {
            QVERIFY(requests.empty());
            QCOMPARE(spy.count(), 0);
            return;
        }
        QCOMPARE(int(requests.size()), 1);
        QCOMPARE(requests[0].type, int32_t(kRequestSetChannelName));
        QCOMPARE(QByteArray(requests[0].device_name), QByteArray("R"));
        QCOMPARE(requests[0].preamp, 1);
        QCOMPARE(QByteArray(requests[0].text), sent);
        QCOMPARE(spy.count(), 1);
    }

    void renameDevice()
    {
        makePreamp({"In", 7, 0x8000, false, false});
        cDTDevice *device = m_model->findDevice("R");
        device->setName("Front of House");
        // The second, identical rename sends nothing, so exactly one request is expected.
        device->setName("Front of House");
        const std::vector<EngineRequest> requests = takeRequests();
        QCOMPARE(int(requests.size()), 1);
        QCOMPARE(requests[0].type, int32_t(kRequestSetDeviceName));
        QCOMPARE(QByteArray(requests[0].device_name), QByteArray("R"));
        QCOMPARE(QByteArray(requests[0].text), QByteArray("Front of House"));
        // From now on the preamps send under the new name.
        device->preamp(0)->setGain(0x9000);
        QCOMPARE(sentStates(takeRequests(), "Front of House").size(), 1);
    }

    // --- ownership ---

    void everyObjectHandedToQmlStaysCppOwned()
    {
        // Type 80 with the pad on gives known values for the QML reads at the end.
        makePreamp({"In", 80, 0x9000, true, false});
        QQmlEngine engine;
        engine.rootContext()->setContextProperty("dtDeviceList", m_model.get());
        QList<QPointer<QObject>> handed;
        for (const char *path : {"dtDeviceList.devices[0]", "dtDeviceList.devices[0].preamps[0]",
                                 "dtDeviceList.devices[0].preamps[0].gainDriver",
                                 "dtDeviceList.devices[0].preamps[0].driverForPad",
                                 "dtDeviceList.devices[0].preamps[0].driverFor48v",
                                 "dtDeviceList.getDevice('R')"}) {
            // Each path is evaluated as QML would see it, including the object returned by the
            // getDevice method call, whose ownership the engine sets when it returns.
            QQmlExpression expr(engine.rootContext(), nullptr, path);
            QObject *o = expr.evaluate().value<QObject *>();
            QVERIFY2(o, path);
            QCOMPARE(QQmlEngine::objectOwnership(o), QQmlEngine::CppOwnership);
            handed.append(o);
        }
        // Collection may delete objects it owns only later, through deferred deletion, so those
        // events are flushed before the QPointers are checked; without the flush the check could
        // pass even for objects the engine owns.
        engine.collectGarbage();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        for (const QPointer<QObject> &o : handed)
            QVERIFY(o);

        // The drivers' values read through QML as the controls see them.
        QQmlExpression min(engine.rootContext(), nullptr,
                           "dtDeviceList.devices[0].preamps[0].gainDriver.min");
        // 0x8500 is type 80's +5 dB minimum, read as a plain integer through QML.
        QCOMPARE(min.evaluate().toInt(), 0x8500);
        QQmlExpression pad(engine.rootContext(), nullptr,
                           "dtDeviceList.devices[0].preamps[0].driverForPad.value");
        QCOMPARE(pad.evaluate().toBool(), true);
    }

private:
    // A rack "R" whose preamp `index` (the last of index + 1) has the given
    // entry; the others are type-7 line inputs at 0 dB.
    cDTPreamp *makePreamp(const TestChannel &channel, int count = 1)
    {
        ReportBuilder builder;
        DeviceReport &r = builder.add("R");
        r.preamps_complete = 1;
        for (int c = 0; c + 1 < count; ++c)
            builder.addChannel(r, {"line" + std::to_string(c), 7, 0x8000});
        builder.addChannel(r, channel);
        deviceListCallback(builder.first());
        runQueuedReports();
        cDTDevice *device = m_model->findDevice("R");
        // Returns nullptr if the report did not produce device "R"; callers other than setDefaults
        // use the result without checking.
        return device ? device->preamp(count - 1) : nullptr;
    }

    // Recreated in init and destroyed in cleanup; everything the tests read hangs off this model.
    std::unique_ptr<cDTDeviceList> m_model;
};

QTEST_GUILESS_MAIN(tst_Preamp)
#include "tst_preamp.moc"
