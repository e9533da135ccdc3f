// The device list as the engine's reports shape it: the list-update rules,
// per-device reports and the requests that start from the list.

#include <QPointer>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QRegularExpression>
#include <QFileInfo>
#include <QtTest>

#include <memory>

#include "model/cdtdevice.h"
#include "model/cdtdevicelist.h"
#include "model/cdtpreamp.h"
#include "model/dtbridge.h"
#include "tests/model/reportbuilder.h"

namespace {

// Reports one device per name in a single list report, each with the default Aster id, no channels
// and supported set. The builder and its texts are destroyed on return, before runQueuedReports
// applies the report.
void reportDevices(const QStringList &names)
{
    ReportBuilder builder;
    for (const QString &name : names)
        builder.add(name.toStdString());
    deviceListCallback(builder.first());
}

// Names in the model's list order, which the list-update rules are checked against.
QStringList deviceNames(const cDTDeviceList &model)
{
    QStringList names;
    for (QObject *o : model.devices())
        names.append(static_cast<cDTDevice *>(o)->name());
    return names;
}

// Counts every signal connected to it.
class Counter : public QObject
{
    Q_OBJECT

public:
    // Number of signal emissions delivered to hit.
    int hits = 0;
    // Looks up hit() as a QMetaMethod so it can be connected to signals found by walking
    // meta-objects.
    QMetaMethod hitMethod() const
    {
        return metaObject()->method(metaObject()->indexOfSlot("hit()"));
    }

public slots:
    void hit() { ++hits; }
};

}  // namespace

// Drives the device list through the bridge callbacks and checks the list rules, each device's
// state, the requests and logs that start from the list, and what QML reads.
class tst_DeviceList : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { dtRegisterMetaTypes(); }

    void init()
    {
        // A new model for each data row keeps applied reports from leaking between rows.
        m_model = std::make_unique<cDTDeviceList>();
        dtBridgeSetModel(m_model.get());
    }

    void cleanup()
    {
        // Unbinding before the reset and pumping afterwards keeps one test's queued reports and
        // deferred deletions out of the next.
        dtBridgeClearModel();
        m_model.reset();
        runQueuedReports();
    }

    void listUpdate_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("report");
        QTest::addColumn<QStringList>("after");
        // How often devicesChanged fires for the second report: 0 whenever the set of names is the
        // same, whatever the order.
        QTest::addColumn<int>("devicesChanged");

        const QString longName = QString(40, QLatin1Char('L'));
        const QString cutName = QString(32, QLatin1Char('L'));

        // A reorder keeps the existing order and fires nothing.
        QTest::newRow("same devices reordered")
            << QStringList{"A", "B", "C"} << QStringList{"C", "A", "B"} << QStringList{"A", "B", "C"} << 0;
        // Removal and addition in one report give a single signal.
        QTest::newRow("second of three dropped, one added")
            << QStringList{"A", "B", "C"} << QStringList{"A", "C", "D"} << QStringList{"A", "C", "D"} << 1;
        // New names are appended in report order after the kept ones, so M stays first.
        QTest::newRow("new devices go to the end")
            << QStringList{"M"} << QStringList{"A", "M", "Z"} << QStringList{"M", "A", "Z"} << 1;
        QTest::newRow("empty report clears the list")
            << QStringList{"A", "B"} << QStringList{} << QStringList{} << 1;
        QTest::newRow("empty report on an empty list")
            << QStringList{} << QStringList{} << QStringList{} << 0;
        // rack and Rack differ, so rack leaves and Rack arrives, in one signal.
        QTest::newRow("names compare case-sensitively")
            << QStringList{"rack"} << QStringList{"Rack"} << QStringList{"Rack"} << 1;
        // Both reports cut the 40-unit name to the same 32 units, so the second report finds the
        // device the first one created.
        QTest::newRow("long name is cut to 32 and stays the same device")
            << QStringList{longName} << QStringList{longName} << QStringList{cutName} << 0;
        QTest::newRow("empty name is a device like any other")
            << QStringList{""} << QStringList{"", "B"} << QStringList{"", "B"} << 1;
    }

    void listUpdate()
    {
        QFETCH(QStringList, before);
        QFETCH(QStringList, report);
        QFETCH(QStringList, after);
        QFETCH(int, devicesChanged);

        // Guarded pointers to the first report's objects; a deleted one reads null.
        reportDevices(before);
        runQueuedReports();
        QList<QPointer<QObject>> old;
        for (QObject *o : m_model->devices())
            old.append(o);

        QSignalSpy spy(m_model.get(), &cDTDeviceList::devicesChanged);
        reportDevices(report);
        // Until runQueuedReports runs, the report is only posted.
        QCOMPARE(spy.count(), 0);  // nothing happens on the engine thread's side
        runQueuedReports();

        QCOMPARE(deviceNames(*m_model), after);
        QCOMPARE(spy.count(), devicesChanged);
        // A device that left the list is gone; one that stayed is the same object.
        for (const QPointer<QObject> &o : old) {
            if (o)
                QVERIFY(m_model->devices().contains(o.data()));
        }
        // Exactly one direct child per listed device, so objects of departed racks are gone, not
        // just unlisted.
        QCOMPARE(m_model->children().size(), after.size());
    }

    void deviceFromReport()
    {
        ReportBuilder builder;
        DeviceReport &r = builder.add("Stage Left", ReportBuilder::kCedar);
        // preamps_complete is what makes preampsReady true below.
        r.preamps_complete = 1;
        // Type 84 with pad on is expected to have pad control but no subract20DB;
        // preampStatusGrowsPreamps shows type 80 with pad on setting it.
        builder.addChannel(r, {"Kick", 84, 0x9000, true, false});
        // A 50-char name is cut to 32, and the checks expect this type-80 channel's gain 0x8500 as
        // its gainMin.
        builder.addChannel(r, {std::string(50, 'x'), 80, 0x8500, false, true});
        // A null name shows as empty, and the preamp still keeps its slot, index 2.
        builder.addChannel(r, {"", 0, 0, false, false, /*nullName*/ true});
        deviceListCallback(builder.first());
        runQueuedReports();

        auto *device = qobject_cast<cDTDevice *>(m_model->getDevice("Stage Left"));
        QVERIFY(device);
        QCOMPARE(device->deviceType(), DTDeviceEnums::KorvelCedar);
        QCOMPARE(device->modelName(), QString("Korvel Cedar"));
        // A Cedar takes no update, and the firmware version stays empty until a version report
        // arrives.
        QCOMPARE(device->updateSupported(), false);
        QCOMPARE(device->firmwareVersion(), QString());
        QVERIFY(device->preampsReady());
        QCOMPARE(device->preampCount(), 3);
        const cDTPreamp *kick = device->preamp(0);
        QCOMPARE(kick->name(), QString("Kick"));
        QCOMPARE(kick->gain(), 0x9000u);
        QVERIFY(kick->isPadOn());
        QVERIFY(!kick->is48vOn());
        QVERIFY(kick->hasPadControl());
        QVERIFY(!kick->subract20DB());
        QCOMPARE(device->preamp(1)->name(), QString(32, 'x'));
        QVERIFY(device->preamp(1)->is48vOn());
        QCOMPARE(device->preamp(1)->gainMin(), 0x8500u);
        QCOMPARE(device->preamp(2)->name(), QString());
        QCOMPARE(device->preamp(2)->channelIndex(), 2);
    }

    void channelCountOutsideTheRecord_data()
    {
        // The builder does not check channel_count, so the record can carry any value; the rows
        // expect the preamp count clamped to 0..kDeviceReportChannels.
        QTest::addColumn<int>("channelCount");
        QTest::addColumn<int>("preamps");
        QTest::newRow("negative") << -5 << 0;
        QTest::newRow("zero") << 0 << 0;
        QTest::newRow("all channels") << kDeviceReportChannels << kDeviceReportChannels;
        // 1000 is clamped to the channel array's size.
        QTest::newRow("more than the record holds") << 1000 << kDeviceReportChannels;
    }

    void channelCountOutsideTheRecord()
    {
        QFETCH(int, channelCount);
        QFETCH(int, preamps);
        ReportBuilder builder;
        DeviceReport &r = builder.add("R");
        // Filling every slot first means any clamped count reads real entries.
        for (int c = 0; c < kDeviceReportChannels; ++c)
            builder.addChannel(r, {"ch" + std::to_string(c)});
        // Overwritten after filling, so the count can fall outside the record.
        r.channel_count = channelCount;
        deviceListCallback(builder.first());
        runQueuedReports();
        auto *device = m_model->findDevice("R");
        QVERIFY(device);
        QCOMPARE(device->preampCount(), preamps);
    }

    void laterListUpdatesPreampsAndType()
    {
        ReportBuilder first;
        DeviceReport &a = first.add("R", ReportBuilder::kAster);
        // One channel, with preamps_complete left at 0, so the second report is the first to mark
        // the preamps ready.
        first.addChannel(a, {"one", 0, 0x8000});
        deviceListCallback(first.first());
        runQueuedReports();
        cDTDevice *device = m_model->findDevice("R");
        QCOMPARE(device->updateSupported(), true);
        QSignalSpy ready(device, &cDTDevice::preampsReadyChanged);
        QSignalSpy preamps(device, &cDTDevice::preampsChanged);
        QSignalSpy type(device, &cDTDevice::deviceTypeChanged);
        QSignalSpy devices(m_model.get(), &cDTDeviceList::devicesChanged);

        // The rack now advertises another model: the same object follows it.
        ReportBuilder second;
        // The same name with a new model id: the same object is expected to follow it.
        DeviceReport &b = second.add("R", ReportBuilder::kBirch);
        b.preamps_complete = 1;
        second.addChannel(b, {"uno", 0, 0x9000});
        second.addChannel(b, {"dos", 0, 0x8000});
        deviceListCallback(second.first());
        runQueuedReports();

        // The same pointer: a model change keeps the device object.
        QCOMPARE(m_model->findDevice("R"), device);
        QCOMPARE(device->deviceType(), DTDeviceEnums::KorvelBirch);
        QCOMPARE(device->modelName(), QString("Korvel Birch"));
        QCOMPARE(device->updateSupported(), true);
        // One signal each for type, preamps and readiness, and no devicesChanged, because the set
        // of names is unchanged.
        QCOMPARE(type.count(), 1);
        QCOMPARE(devices.count(), 0);
        QCOMPARE(ready.count(), 1);
        QCOMPARE(preamps.count(), 1);
        QCOMPARE(device->preampCount(), 2);
        QCOMPARE(device->preamp(0)->name(), QString("uno"));
        QCOMPARE(device->preamp(0)->gain(), 0x9000u);

        // Fewer entries later never shrink the preamps; preamps-ready stays.
        // Cedar takes no firmware update.
        ReportBuilder third;
        // No channels and no preamps_complete in this report.
        third.add("R", ReportBuilder::kCedar);
        deviceListCallback(third.first());
        runQueuedReports();
        QCOMPARE(device->preampCount(), 2);
        QVERIFY(device->preampsReady());
        QCOMPARE(device->deviceType(), DTDeviceEnums::KorvelCedar);
        QCOMPARE(device->modelName(), QString("Korvel Cedar"));
        QCOMPARE(device->updateSupported(), false);
        // The second type change, Birch to Cedar.
        QCOMPARE(type.count(), 2);
    }

    void deviceRemoved_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<bool>("nullName");
        QTest::addColumn<QStringList>("after");
        QTest::addColumn<int>("devicesChanged");
        QTest::newRow("listed") << QByteArray("B") << false << QStringList{"A", "C"} << 1;
        QTest::newRow("not listed") << QByteArray("X") << false << QStringList{"A", "B", "C"} << 0;
        // Removal matches names case-sensitively.
        QTest::newRow("other case") << QByteArray("b") << false << QStringList{"A", "B", "C"} << 0;
        // A null name removes nothing and emits nothing.
        QTest::newRow("null name") << QByteArray() << true << QStringList{"A", "B", "C"} << 0;
    }

    void deviceRemoved()
    {
        QFETCH(QByteArray, name);
        QFETCH(bool, nullName);
        QFETCH(QStringList, after);
        QFETCH(int, devicesChanged);
        reportDevices({"A", "B", "C"});
        runQueuedReports();
        QSignalSpy spy(m_model.get(), &cDTDeviceList::devicesChanged);
        deviceRemovedCallback(nullName ? nullptr : name.constData());
        runQueuedReports();
        QCOMPARE(deviceNames(*m_model), after);
        QCOMPARE(spy.count(), devicesChanged);
    }

    // The window keeps the selected name and, on every devicesChanged, looks
    // it up again with getDevice; a rack that left must not be found, and its
    // object must outlive the signal that announces its leaving.
    void rackLeavingDeletesItsObject_data()
    {
        QTest::addColumn<bool>("removedReport");  // else a list report without it
        QTest::newRow("device removed report") << true;
        QTest::newRow("list report without the rack") << false;
    }

    void rackLeavingDeletesItsObject()
    {
        QFETCH(bool, removedReport);
        ReportBuilder builder;
        // The leaving rack sits between two whose names share its Stage prefix, so lookups must
        // match whole names.
        for (const char *name : {"Stage", "Stage Left", "Stage Right"}) {
            DeviceReport &r = builder.add(name);
            builder.addChannel(r, {"a", 80, 0x9000});
        }
        deviceListCallback(builder.first());
        runQueuedReports();
        cDTDevice *leaving = m_model->findDevice("Stage Left");
        QVERIFY(leaving);
        // Guarded pointers to the leaving device, its first preamp and that preamp's gain driver,
        // to check that all three are deleted, and to the first rack, to check that it survives as
        // the same object.
        QPointer<QObject> device(leaving);
        QPointer<QObject> preamp(leaving->preamp(0));
        QPointer<QObject> driver(leaving->preamp(0)->gainDriver());
        QPointer<QObject> first(m_model->findDevice("Stage"));

        bool aliveWhenAnnounced = false;
        QString lookedUp = "unset";
        // Runs inside the devicesChanged emission: the leaving object must still be valid there,
        // while getDevice must already fail to find it.
        connect(m_model.get(), &cDTDeviceList::devicesChanged, this, [&] {
            aliveWhenAnnounced = !device.isNull() && leaving->name() == "Stage Left";
            QObject *found = m_model->getDevice("Stage Left");
            lookedUp = found ? static_cast<cDTDevice *>(found)->name() : QString();
        });
        QSignalSpy spy(m_model.get(), &cDTDeviceList::devicesChanged);
        if (removedReport) {
            deviceRemovedCallback("Stage Left");
        } else {
            ReportBuilder without;
            without.add("Stage");
            without.add("Stage Right");
            deviceListCallback(without.first());
        }
        // The deletions are done by the end of this pump, so the guarded pointers read null only
        // after it.
        runQueuedReports();

        QCOMPARE(spy.count(), 1);
        QVERIFY(aliveWhenAnnounced);
        QCOMPARE(lookedUp, QString());
        QVERIFY(device.isNull());
        QVERIFY(preamp.isNull());
        QVERIFY(driver.isNull());
        QCOMPARE(deviceNames(*m_model), (QStringList{"Stage", "Stage Right"}));
        // The first rack, which a window falls back to, is the same object.
        QCOMPARE(m_model->devices().first(), first.data());
        QVERIFY(!m_model->getDevice("Stage Left"));
        QVERIFY(m_model->getDevice("Stage"));
    }

    void lastRackLeavingEmptiesTheList()
    {
        reportDevices({"Only"});
        runQueuedReports();
        QPointer<QObject> only(m_model->findDevice("Only"));
        QSignalSpy spy(m_model.get(), &cDTDeviceList::devicesChanged);
        deviceRemovedCallback("Only");
        // The second removal of the same name finds nothing and adds no signal.
        deviceRemovedCallback("Only");
        runQueuedReports();
        QCOMPARE(spy.count(), 1);
        QVERIFY(only.isNull());
        QVERIFY(m_model->devices().isEmpty());
    }

    // A full network (32 racks of 64 preamps) reported again and again: a
    // repeat costs no object and wakes no binding, and a change wakes only
    // what changed.
    void repeatedListReportsChurnNothing_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("notifications");  // of devices, preamps and drivers
        QTest::addColumn<int>("devicesChanged");
        QTest::addColumn<int>("objectsAdded");
        QTest::newRow("nothing changed") << "" << 0 << 0 << 0;
        // The preamp's change reaches its three drivers too.
        QTest::newRow("one gain") << "gain" << 4 << 0 << 0;
        // A renamed channel notifies only its preamp.
        QTest::newRow("one channel name") << "name" << 1 << 0 << 0;
        // A model change notifies the device once.
        QTest::newRow("one rack's model") << "model" << 1 << 0 << 0;
        // One more rack adds its device plus 64 preamps of four objects each: 1 + 64 × 4 = 257.
        QTest::newRow("one rack more") << "rack" << 0 << 1 << 1 + 64 * 4;
    }

    void repeatedListReportsChurnNothing()
    {
        QFETCH(QString, change);
        QFETCH(int, notifications);
        QFETCH(int, devicesChanged);
        QFETCH(int, objectsAdded);
        // Builds 32 racks of 64 channels, types 80 for the first 8 and 84 after, all marked
        // complete. Only rack 17, or its channel 40, differs, according to change, and "rack" adds
        // Rack 32.
        const auto report = [](const QString &change) {
            ReportBuilder builder;
            const int racks = change == "rack" ? 33 : 32;
            for (int d = 0; d < racks; ++d) {
                const bool changed = d == 17;
                DeviceReport &r = builder.add("Rack " + std::to_string(d),
                                              changed && change == "model" ? ReportBuilder::kCedar
                                                                           : ReportBuilder::kAster);
                r.preamps_complete = 1;
                for (int c = 0; c < 64; ++c) {
                    TestChannel channel{"ch " + std::to_string(c), c < 8 ? 80u : 84u, 0x9000};
                    if (changed && c == 40 && change == "gain")
                        channel.gain = 0x9100;
                    if (changed && c == 40 && change == "name")
                        channel.name = "Kick";
                    builder.addChannel(r, channel);
                }
            }
            deviceListCallback(builder.first());
            runQueuedReports();
        };
        report(QString());
        const QList<QObject *> before = m_model->findChildren<QObject *>();
        // 32 × (1 device + 64 preamps × 4 objects) = 32 × 257 = 8224 descendants of the model.
        QCOMPARE(before.size(), 32 * (1 + 64 * 4));

        Counter counter;
        for (QObject *o : before) {
            const QMetaObject *meta = o->metaObject();
            // Starts after QObject's own methods, so destroyed and objectNameChanged are not
            // counted, only the subclasses' signals.
            for (int i = QObject::staticMetaObject.methodCount(); i < meta->methodCount(); ++i) {
                if (meta->method(i).methodType() == QMetaMethod::Signal)
                    QVERIFY(connect(o, meta->method(i), &counter, counter.hitMethod()));
            }
        }
        QSignalSpy spy(m_model.get(), &cDTDeviceList::devicesChanged);
        report(change);

        QCOMPARE(counter.hits, notifications);
        QCOMPARE(spy.count(), devicesChanged);
        const QList<QObject *> after = m_model->findChildren<QObject *>();
        // Besides the expected additions, every object from before must still exist.
        QCOMPARE(after.size(), before.size() + objectsAdded);
        for (QObject *o : before)
            QVERIFY(after.contains(o));
    }

    void preampStatusGrowsPreamps_data()
    {
        QTest::addColumn<int>("existing");
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("preamps");
        QTest::addColumn<int>("preampsChanged");
        // Index 7 on four preamps fills slots 4 to 6 with blank preamps and sets slot 7.
        QTest::newRow("index 7 on four preamps") << 4 << 7 << 8 << 1;
        QTest::newRow("existing index") << 4 << 2 << 4 << 0;
        // 63 is the highest index that grows the list, giving 64 preamps.
        QTest::newRow("index 63 on none") << 0 << 63 << 64 << 1;
        // No rack has more than 64 preamps: such a report is ignored.
        QTest::newRow("index 64 on none ignored") << 0 << 64 << 0 << 0;
        // 255 is past 64 even with preamps present, so the report changes nothing.
        QTest::newRow("index 255 on four ignored") << 4 << 255 << 4 << 0;
    }

    void preampStatusGrowsPreamps()
    {
        QFETCH(int, existing);
        QFETCH(int, index);
        QFETCH(int, preamps);
        QFETCH(int, preampsChanged);
        ReportBuilder builder;
        DeviceReport &r = builder.add("R");
        for (int c = 0; c < existing; ++c)
            builder.addChannel(r, {"ch" + std::to_string(c), 0, 0x8000});
        deviceListCallback(builder.first());
        runQueuedReports();
        cDTDevice *device = m_model->findDevice("R");
        QSignalSpy changed(device, &cDTDevice::preampsChanged);
        QSignalSpy ready(device, &cDTDevice::preampsReadyChanged);

        // Type 80, gain 0x9100, pad on, phantom off.
        micPreStatusCallback("R", static_cast<uint8_t>(index), 80, 0x9100, 1, 0);
        runQueuedReports();

        QCOMPARE(device->preampCount(), preamps);
        QCOMPARE(changed.count(), preampsChanged);
        // For ignored rows only the unchanged count is checked.
        if (index >= preamps) {
            QCOMPARE(ready.count(), 0);
            return;
        }
        QCOMPARE(ready.count(), 1);
        const cDTPreamp *p = device->preamp(index);
        QCOMPARE(p->gain(), 0x9100u);
        QVERIFY(p->isPadOn());
        // Pad on a type-80 preamp reads as subract20DB.
        QVERIFY(p->subract20DB());
        // The blank preamps between the old end and the index have no name, zero gain and their
        // own slot index.
        for (int c = existing; c < index; ++c) {
            QCOMPARE(device->preamp(c)->name(), QString());
            QCOMPARE(device->preamp(c)->gain(), 0u);
            QCOMPARE(device->preamp(c)->channelIndex(), c);
        }
    }

    void preampReportsDirectlyWithNegativeIndex()
    {
        // The slots are public; an index no report can carry must not reach
        // outside the preamp list.
        reportDevices({"R"});
        runQueuedReports();
        cDTDevice *device = m_model->findDevice("R");
        // Calls the slots directly with negative indices, which the uint8_t callbacks cannot
        // carry.
        m_model->micPreStatusCallbackInternalSlot("R", -1, sDTPreampState{80, 0x9000, true, true});
        m_model->micPreNameCallbackInternalSlot("R", -3, "x");
        QCOMPARE(device->preampCount(), 0);
    }

    void preampName_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<bool>("nullName");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain") << 1 << QByteArray("Snare") << false << QString("Snare");
        // The name bytes are read as Latin-1, one character per byte.
        QTest::newRow("Latin-1") << 1 << QByteArray("Gr\xf6\xdf" "e") << false << QString::fromLatin1("Gr\xf6\xdf" "e");
        // Channel names are cut to 32, like device names.
        QTest::newRow("cut to 32") << 1 << QByteArray(40, 'n') << false << QString(32, 'n');
        QTest::newRow("null text") << 1 << QByteArray() << true << QString();
        // Index 9 is past the two preamps: unlike a status report, the name report is ignored and
        // preamp 1 keeps b.
        QTest::newRow("missing index ignored") << 9 << QByteArray("X") << false << QString("b");
    }

    void preampName()
    {
        QFETCH(int, index);
        QFETCH(QByteArray, name);
        QFETCH(bool, nullName);
        QFETCH(QString, shown);
        ReportBuilder builder;
        DeviceReport &r = builder.add("R");
        builder.addChannel(r, {"a"});
        builder.addChannel(r, {"b"});
        deviceListCallback(builder.first());
        runQueuedReports();

        micPreNameCallback("R", static_cast<uint8_t>(index), nullName ? nullptr : name.constData());
        runQueuedReports();
        cDTDevice *device = m_model->findDevice("R");
        QCOMPARE(device->preampCount(), 2);
        QCOMPARE(device->preamp(1)->name(), shown);
    }

    void firmwareReports_data()
    {
        QTest::addColumn<QString>("report");  // version, started, progress, ended-ok, ended-fail
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("progress");
        QTest::addColumn<bool>("inProgress");
        QTest::addColumn<int>("errors");

        // 0x010503 splits into 1, 5 and 3 through the shifts in firmwareReports, and the version
        // is shown as V1.5, without the third number.
        QTest::newRow("version 1.5.3") << "version" << 0x010503 << "R" << "V1.5" << "" << 0 << false << 0;
        // 0.0.0 counts as no version at all.
        QTest::newRow("version 0.0.0 ignored") << "version" << 0 << "R" << "" << "" << 0 << false << 0;
        // Any non-zero triple is shown, even 0.0.1.
        QTest::newRow("version 0.0.1 shows V0.0") << "version" << 1 << "R" << "V0.0" << "" << 0 << false << 0;
        // A start shows 1% straight away.
        QTest::newRow("started shows 1%") << "started" << 0 << "R" << "" << "Updating... (1%)" << 1 << true << 0;
        QTest::newRow("progress 50") << "progress" << 50 << "R" << "" << "Updating... (50%)" << 50 << true << 0;
        // 0, 100 and -4 are ignored while 50 is applied.
        QTest::newRow("progress 0 ignored") << "progress" << 0 << "R" << "" << "" << 0 << false << 0;
        QTest::newRow("progress 100 ignored") << "progress" << 100 << "R" << "" << "" << 0 << false << 0;
        QTest::newRow("progress -4 ignored") << "progress" << -4 << "R" << "" << "" << 0 << false << 0;
        // A good end sets 100% and clears in-progress.
        QTest::newRow("ended ok") << "ended-ok" << 0 << "R" << "" << "Update complete" << 100 << false << 0;
        // A failed end puts the engine's text in the status, resets progress to 0 and emits
        // firmwareUpdateError with the name and the text.
        QTest::newRow("ended failed") << "ended-fail" << 0 << "R" << "" << "Update failed: no reply" << 0 << false << 1;
        // Reports naming a device that is not listed leave R untouched and raise no error.
        QTest::newRow("failed on a device that left") << "ended-fail" << 0 << "Gone" << "" << "" << 0 << false << 0;
        QTest::newRow("version for a device that left") << "version" << 0x010503 << "Gone" << "" << "" << 0 << false << 0;
    }

    void firmwareReports()
    {
        QFETCH(QString, report);
        QFETCH(int, value);
        QFETCH(QString, device);
        QFETCH(QString, version);
        QFETCH(QString, status);
        QFETCH(int, progress);
        QFETCH(bool, inProgress);
        QFETCH(int, errors);
        reportDevices({"R"});
        runQueuedReports();
        QSignalSpy errorSpy(m_model.get(), &cDTDeviceList::firmwareUpdateError);

        const QByteArray name = device.toLatin1();
        // value packs major, minor and patch into bytes 2, 1 and 0.
        if (report == "version")
            firmwareVersionCallback(name, value >> 16, (value >> 8) & 0xff, value & 0xff);
        else if (report == "started")
            firmwareUpdateStartedCallback(name);
        else if (report == "progress")
            firmwareUpdateProgressCallback(name, value);
        else if (report == "ended-ok")
            firmwareUpdateEndedCallback(name, true, nullptr);
        else
            firmwareUpdateEndedCallback(name, false, "no reply");
        runQueuedReports();

        cDTDevice *d = m_model->findDevice("R");
        QCOMPARE(d->firmwareVersion(), version);
        QCOMPARE(d->firmwareUpdateStatus(), status);
        QCOMPARE(d->firmwareUpdateProgressPercentage(), progress);
        QCOMPARE(d->firmwareUpdateInProgress(), inProgress);
        QCOMPARE(errorSpy.count(), errors);
        if (errors) {
            QCOMPARE(errorSpy.at(0).at(0).toString(), device);
            QCOMPARE(errorSpy.at(0).at(1).toString(), QString("no reply"));
        }
    }

    // The version a finished update brought is the one the rack gives after
    // the end, not an answer that came while it ran.
    void firmwareVersionAfterUpdate_data()
    {
        QTest::addColumn<QStringList>("reports");  // started, version X.Y.Z, progress N, ended-ok, ended-fail
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("version");

        // A version read while the update runs becomes the version but stays out of the completion
        // text.
        QTest::newRow("read after the end") << QStringList{"started", "version 1.4.0", "progress 50", "ended-ok"}
                                            << "Update complete" << "V1.4";
        // The first version after a good end is added to its status.
        QTest::newRow("then the rack's new version")
            << QStringList{"started", "version 1.4.0", "ended-ok", "version 1.6.2"}
            << "Update complete, firmware V1.6" << "V1.6";
        // The version is added even when it equals the one before the update.
        QTest::newRow("the same version as before")
            << QStringList{"version 1.6.2", "started", "ended-ok", "version 1.6.2"}
            << "Update complete, firmware V1.6" << "V1.6";
        // Only the first version after the end enters the status; 1.7.0 changes the version alone.
        QTest::newRow("later reads leave the status")
            << QStringList{"started", "ended-ok", "version 1.6.2", "version 1.7.0"}
            << "Update complete, firmware V1.6" << "V1.7";
        // After a failed end, a version report changes the version but not the failure text.
        QTest::newRow("a failed update") << QStringList{"started", "ended-fail", "version 1.4.0"}
                                         << "Update failed: no reply" << "V1.4";
        // A new start replaces the old status, and a version that arrives while it runs stays out
        // of it.
        QTest::newRow("the next update starts afresh")
            << QStringList{"started", "ended-ok", "version 1.6.2", "started", "version 1.6.2"}
            << "Updating... (1%)" << "V1.6";
    }

    void firmwareVersionAfterUpdate()
    {
        QFETCH(QStringList, reports);
        QFETCH(QString, status);
        QFETCH(QString, version);
        reportDevices({"R"});
        runQueuedReports();
        for (const QString &report : reports) {
            const QStringList words = report.split(' ');
            if (words[0] == "started") {
                firmwareUpdateStartedCallback("R");
            } else if (words[0] == "progress") {
                firmwareUpdateProgressCallback("R", words[1].toInt());
            } else if (words[0] == "ended-ok") {
                firmwareUpdateEndedCallback("R", true, nullptr);
            } else if (words[0] == "ended-fail") {
                firmwareUpdateEndedCallback("R", false, "no reply");
            } else {
                // The X.Y.Z parts become the three byte arguments.
                const QStringList v = words[1].split('.');
                firmwareVersionCallback("R", uint8_t(v[0].toInt()), uint8_t(v[1].toInt()), uint8_t(v[2].toInt()));
            }
        }
        runQueuedReports();
        cDTDevice *d = m_model->findDevice("R");
        QCOMPARE(d->firmwareUpdateStatus(), status);
        QCOMPARE(d->firmwareVersion(), version);
    }

    // Names come from the network; shown, control characters are escaped
    // (C0, DEL, and C1 after the Latin-1 reading) while the name itself is
    // kept for finding and renaming.
    void namesShownWithControlsEscaped_data()
    {
        QTest::addColumn<QByteArray>("name");  // Latin-1, as the engine reports it
        QTest::addColumn<QString>("shown");

        QTest::newRow("plain") << QByteArray("Stage Left") << QString("Stage Left");
        // Each control byte becomes \x and two lowercase hex digits, and printable bytes stay.
        QTest::newRow("retitle and clear") << QByteArray("\x1b]0;owned\x07\x1b[2J")
                                           << QString("\\x1b]0;owned\\x07\\x1b[2J");
        QTest::newRow("tab, line break, DEL") << QByteArray("a\tb\nc\x7f") << QString("a\\x09b\\x0ac\\x7f");
        QTest::newRow("first C0") << QByteArray("\x01" "x") << QString("\\x01x");
        QTest::newRow("C1 CSI and its ends") << QByteArray("\x80\x9b" "2J\x9f")
                                             << QString("\\x80\\x9b2J\\x9f");
        // Bytes from 0xa0 up stay as their Latin-1 characters.
        QTest::newRow("Latin-1 above C1 kept") << QByteArray("\xa0" "B\xfchne\xff")
                                               << QString::fromLatin1("\xa0" "B\xfchne\xff");
        // A literal backslash is not escaped, so shown text can look like an escape.
        QTest::newRow("backslash kept") << QByteArray("A\\x1b") << QString("A\\x1b");
    }

    void namesShownWithControlsEscaped()
    {
        QFETCH(QByteArray, name);
        QFETCH(QString, shown);
        ReportBuilder builder;
        // The same bytes name the rack and its channel, so both displayName properties are
        // checked.
        DeviceReport &r = builder.add(name.toStdString());
        builder.addChannel(r, {name.toStdString()});
        deviceListCallback(builder.first());
        runQueuedReports();
        // The lookup uses the raw name, not the escaped one.
        cDTDevice *device = m_model->findDevice(QString::fromLatin1(name));
        QVERIFY(device);
        QCOMPARE(device->name(), QString::fromLatin1(name));
        QCOMPARE(device->property("displayName").toString(), shown);
        QCOMPARE(device->preamp(0)->name(), QString::fromLatin1(name));
        QCOMPARE(device->preamp(0)->property("displayName").toString(), shown);

        // The update's status carries the engine's text, which names the rack.
        firmwareUpdateEndedCallback(name.constData(), false, ("no reply from " + name + "\n").constData());
        // The engine text names the rack, and the check below expects that part escaped like
        // displayName while the trailing line break stays a real newline.
        runQueuedReports();
        QCOMPARE(device->firmwareUpdateStatus(), "Update failed: no reply from " + shown + "\n");
    }

    void canSetName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("allowed");
        // A device may keep its own name.
        QTest::newRow("own name") << "A" << true;
        QTest::newRow("another device's name") << "B" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("free") << "C" << true;
        // Names compare case-sensitively, so b does not clash with B.
        QTest::newRow("other case is free") << "b" << true;
    }

    void canSetName()
    {
        QFETCH(QString, name);
        QFETCH(bool, allowed);
        reportDevices({"A", "B"});
        runQueuedReports();
        QCOMPARE(m_model->findDevice("A")->canSetName(name), allowed);
    }

    void renamedDeviceReturnsUnderOldNameWhenRackKeepsIt()
    {
        reportDevices({"A", "B"});
        runQueuedReports();
        cDTDevice *a = m_model->findDevice("A");
        QSignalSpy nameSpy(a, &cDTDevice::nameChanged);
        // A 40-unit name is cut to 32, as in list reports.
        a->setName(QString(40, 'N'));
        QCOMPARE(a->name(), QString(32, 'N'));
        QCOMPARE(nameSpy.count(), 1);

        // The rack still reports A, which the renamed device no longer matches, so the list ends
        // as B then A, with A treated as new and appended.
        reportDevices({"A", "B"});
        runQueuedReports();
        QCOMPARE(deviceNames(*m_model), (QStringList{"B", "A"}));
    }

    void nicsChangedAndEvents()
    {
        QSignalSpy ready(m_model.get(), &cDTDeviceList::readyToShutDownChanged);
        QSignalSpy log(m_model.get(), &cDTDeviceList::eventLogChanged);
        // This call with false is what sets readyToShutDown here.
        nicsChangedCallback(false);
        eventCallback("Starting...");
        // A null event logs an empty line that still counts as a change.
        eventCallback(nullptr);
        // Event text is read as Latin-1.
        eventCallback("caf\xe9");
        runQueuedReports();
        QVERIFY(m_model->readyToShutDown());
        QCOMPARE(ready.count(), 1);
        QCOMPARE(m_model->eventLog(),
                 (QStringList{"Starting...", "", QString::fromLatin1("caf\xe9")}));
        QCOMPARE(log.count(), 3);
    }

    // Each line has its time; the user's own changes are logged beside the
    // engine's lines (a drag once, when it rests); the file keeps them all,
    // rotated at its cap.
    void eventLogTimesUserActionsAndItsFile()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // A path in a subdirectory that does not exist yet; the test expects the file to appear
        // there.
        const QString path = dir.filePath(QStringLiteral("state/events.log"));
        // 600 is the file's size cap in bytes, checked after the flood of lines below.
        m_model->setEventLogFile(path, 600);
        ReportBuilder builder;
        DeviceReport &r = builder.add("R");
        for (int c = 0; c < 4; ++c)
            builder.addChannel(r, {"ch" + std::to_string(c), 80, 0x9000});
        r.preamps_complete = 1;
        deviceListCallback(builder.first());
        eventCallback("Starting...");
        runQueuedReports();
        cDTDevice *device = m_model->findDevice("R");
        QVERIFY(device && device->preamp(2));

        // Changes made through the preamp objects are logged as User lines with 1-based preamp
        // numbers, so index 2 appears as preamp 3.
        device->preamp(2)->setIs48vOn(true);
        device->preamp(1)->setIsPadOn(true);
        // Eight gain steps, 0x9100 through 0x9800, form one drag that must be logged only once.
        for (uint gain = 0x9100; gain <= 0x9800; gain += 0x100)
            device->preamp(2)->setGain(gain);
        // The gain line appears only once the drag rests, so QTRY keeps the event loop running for
        // up to 3 s while waiting.
        QTRY_VERIFY_WITH_TIMEOUT(m_model->eventLog().contains(QStringLiteral("User: R preamp 3: gain 24.0 dB")), 3000);
        const QStringList log = m_model->eventLog();
        QVERIFY2(log.contains(QStringLiteral("User: R preamp 3: +48 V on")), qPrintable(log.join('\n')));
        QVERIFY2(log.contains(QStringLiteral("User: R preamp 2: pad on")), qPrintable(log.join('\n')));
        QCOMPARE(log.filter(QStringLiteral("gain")).size(), 1); // the drag, once
        QCOMPARE(m_model->eventLogTimes().size(), log.size());
        for (const QString &time : m_model->eventLogTimes())
            QVERIFY2(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d$")).match(time).hasMatch(),
                     qPrintable(time));
        // A full line is the time, two spaces, then the text.
        QVERIFY(m_model->eventLogLines().first().endsWith(QStringLiteral("  Starting...")));

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString written = QString::fromUtf8(file.readAll());
        QVERIFY2(written.contains(QStringLiteral("  User: R preamp 3: +48 V on\n")), qPrintable(written));
        // Past its cap the file starts again, the older one kept beside it.
        for (int i = 0; i < 40; ++i)
            eventCallback("a line that fills the file");
        // Forty lines applied here push the file past its 600-byte cap, so it rotates and keeps
        // the older part in .1.
        runQueuedReports();
        QVERIFY(QFileInfo(path).size() <= 600);
        QVERIFY(QFileInfo::exists(path + QStringLiteral(".1")));
        QVERIFY(QFileInfo(path + QStringLiteral(".1")).size() <= 600);
    }

    void readFromQml_data()
    {
        QTest::addColumn<QString>("expression");
        QTest::addColumn<QVariant>("value");
        QTest::newRow("devices") << "dtDeviceList.devices.length" << QVariant(2);
        QTest::newRow("getDevice") << "dtDeviceList.getDevice('Cedar').name" << QVariant("Cedar");
        QTest::newRow("getDevice none") << "dtDeviceList.getDevice('none') === null" << QVariant(true);
        // Cedar, the second device, reads as deviceType 2 in QML.
        QTest::newRow("deviceType") << "dtDeviceList.devices[1].deviceType" << QVariant(2);
        QTest::newRow("modelName") << "dtDeviceList.devices[0].modelName" << QVariant("Korvel Aster");
        QTest::newRow("updateSupported") << "dtDeviceList.devices[0].updateSupported" << QVariant(true);
        QTest::newRow("preamp gain") << "dtDeviceList.devices[0].preamps[0].gain" << QVariant(0x8100);
        QTest::newRow("preamp name") << "dtDeviceList.devices[0].preamps[0].name" << QVariant("Vox");
        // With no NIC report yet the index is -1.
        QTest::newRow("NIC index before any report") << "dtDeviceList.conmonPrimaryNICIndex" << QVariant(-1);
        QTest::newRow("event log") << "dtDeviceList.eventLog.length" << QVariant(0);
    }

    void readFromQml()
    {
        QFETCH(QString, expression);
        QFETCH(QVariant, value);
        ReportBuilder builder;
        DeviceReport &a = builder.add("Aster", ReportBuilder::kAster);
        builder.addChannel(a, {"Vox", 0, 0x8100});
        builder.add("Cedar", ReportBuilder::kCedar);
        deviceListCallback(builder.first());
        runQueuedReports();

        QQmlEngine engine;
        // A context property lets the expressions reach the model by name.
        engine.rootContext()->setContextProperty("dtDeviceList", m_model.get());
        QQmlExpression expr(engine.rootContext(), nullptr, expression);
        const QVariant result = expr.evaluate();
        QVERIFY2(!expr.hasError(), qPrintable(expr.error().toString()));
        // Compared as strings so that numbers, bools and text share one QVariant column.
        QCOMPARE(result.toString(), value.toString());
    }

private:
    // Owned here and handed to the bridge as a raw pointer, so cleanup clears the bridge before
    // the reset.
    std::unique_ptr<cDTDeviceList> m_model;
};

// QTEST_GUILESS_MAIN sets up a QCoreApplication, and QQmlEngine and the posted-event queue both
// work on it.
QTEST_GUILESS_MAIN(tst_DeviceList)
#include "tst_devicelist.moc"
