// The engine report bridge: what the thirteen callbacks turn the engine's
// plain data into, and that it all lands in the GUI thread, safely, even when
// the model goes away while the engine is reporting.

#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "model/cdtdevice.h"
#include "model/cdtdevicelist.h"
#include "model/cdtpreamp.h"
#include "model/dtbridge.h"
#include "model/dtdeviceenums.h"
#include "tests/model/reportbuilder.h"

using ModelId = QByteArray;  // exactly 8 bytes
// Lets a std::vector<NicEntry> travel in a QVariant, so nicLists_data can use it as a column type.
Q_DECLARE_METATYPE(std::vector<NicEntry>)

namespace {

// On a wrong size QVERIFY2 records the failure and returns from this helper before the copy.
void toModelId(const QByteArray &bytes, uint8_t (&out)[8])
{
    QVERIFY2(bytes.size() == 8, "a model id row needs 8 bytes");
    std::memcpy(out, bytes.constData(), 8);
}

// Copies the name's UTF-16 units up to kNicNameUnits into a zero-initialised entry, so a shorter
// name ends in zeros, while a name of exactly kNicNameUnits units fills the field with no
// terminator.
NicEntry nic(const QString &name, std::array<uint8_t, 6> mac)
{
    NicEntry e{};
    const int units = std::min<int>(name.size(), kNicNameUnits);
    for (int i = 0; i < units; ++i)
        e.name[i] = name.at(i).unicode();
    std::memcpy(e.mac, mac.data(), 6);
    return e;
}

}  // namespace

// Calls the bridge's free callbacks as the engine would, pumps the posted events with
// runQueuedReports, then checks what the model exposes; init binds a fresh model to the bridge and
// cleanup unbinds and destroys it.
class tst_Bridge : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { dtRegisterMetaTypes(); }

    void init()
    {
        // A new model for each data row keeps one row's applied reports out of the next row's
        // checks.
        m_model = std::make_unique<cDTDeviceList>();
        dtBridgeSetModel(m_model.get());
    }

    void cleanup()
    {
        // Unbinding comes before the reset, the order modelClearedWhileEngineReports exercises;
        // the last pump drains whatever is still posted, including deferred deletions, before the
        // next test starts.
        dtBridgeClearModel();
        m_model.reset();
        runQueuedReports();
    }

    void modelIdFilter_data()
    {
        // supported is passed as-is; the rows show it is read as zero versus non-zero.
        QTest::addColumn<QByteArray>("modelId");
        QTest::addColumn<int>("supported");
        QTest::addColumn<bool>("listed");
        QTest::addColumn<int>("deviceType");
        QTest::newRow("Aster") << QByteArray("KRVLAST\0", 8) << 1 << true << int(DTDeviceEnums::KorvelAster);
        QTest::newRow("Birch") << QByteArray("KRVLBIR\0", 8) << 1 << true << int(DTDeviceEnums::KorvelBirch);
        QTest::newRow("Cedar") << QByteArray("KRVLCED\0", 8) << 1 << true << int(DTDeviceEnums::KorvelCedar);
        // Only the flag differs from the Aster row, and a zero flag keeps the device out.
        QTest::newRow("Aster not marked supported") << QByteArray("KRVLAST\0", 8) << 0 << false << 0;
        // -1 is listed, so any non-zero flag counts, not just 1.
        QTest::newRow("supported flag any non-zero") << QByteArray("KRVLAST\0", 8) << -1 << true << 0;
        // The remaining rows keep the supported flag set, so only the id bytes decide whether the
        // device is dropped.
        QTest::newRow("fourth model") << QByteArray("KRVLDUN\0", 8) << 1 << false << 0;
        QTest::newRow("non-printable bytes") << QByteArray("KRVL\x01\x02\0\0", 8) << 1 << false << 0;
        QTest::newRow("no zero byte") << QByteArray("KRVLASTX", 8) << 1 << false << 0;
        QTest::newRow("other case") << QByteArray("krvlast\0", 8) << 1 << false << 0;
        QTest::newRow("all zero") << QByteArray(8, '\0') << 1 << false << 0;
    }

    void modelIdFilter()
    {
        QFETCH(QByteArray, modelId);
        QFETCH(int, supported);
        QFETCH(bool, listed);
        QFETCH(int, deviceType);
        ReportBuilder builder;
        uint8_t id[8];
        toModelId(modelId, id);
        // The tested device sits between two valid ones, so the rows also show that a dropped
        // entry neither cuts the chain short nor takes a neighbour with it.
        builder.add("Before");
        builder.add("Tested", id, supported);
        builder.add("After", ReportBuilder::kBirch);
        // Called on the GUI thread here; the model only changes once runQueuedReports delivers the
        // posted report.
        deviceListCallback(builder.first());
        runQueuedReports();

        QStringList expected{"Before", "After"};
        // Inserting at 1 keeps report order, so an accepted device lands between Before and After.
        if (listed)
            expected.insert(1, "Tested");
        QStringList names;
        for (QObject *o : m_model->devices())
            names << static_cast<cDTDevice *>(o)->name();
        QCOMPARE(names, expected);
        // deviceType is compared only for rows whose device is listed.
        if (listed)
            QCOMPARE(int(m_model->findDevice("Tested")->deviceType()), deviceType);
    }

    void modelIdText_data()
    {
        // In the expected text, printable bytes stay as characters, other non-zero bytes become
        // their decimal value, and zero bytes are skipped.
        QTest::addColumn<QByteArray>("modelId");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("deviceType");
        QTest::newRow("Aster") << QByteArray("KRVLAST\0", 8) << "KRVLAST" << int(DTDeviceEnums::KorvelAster);
        QTest::newRow("Birch") << QByteArray("KRVLBIR\0", 8) << "KRVLBIR" << int(DTDeviceEnums::KorvelBirch);
        QTest::newRow("Cedar") << QByteArray("KRVLCED\0", 8) << "KRVLCED" << int(DTDeviceEnums::KorvelCedar);
        // Bytes 0x01 and 0x02 become 1 and 2, and the trailing zeros add nothing.
        QTest::newRow("non-printable in decimal") << QByteArray("KRVL\x01\x02\0\0", 8) << "KRVL12" << int(DTDeviceEnums::Unknown);
        // Only the first 8 bytes of the literal are taken, so the T is cut off; dropping both zero
        // bytes leaves KRVLAS.
        QTest::newRow("zero bytes skipped") << QByteArray("\0KRV\0LAST", 8) << "KRVLAS" << int(DTDeviceEnums::Unknown);
        // 255 is the widest decimal form, so 8 such bytes give the longest possible text: 3 × 8 =
        // 24 characters.
        QTest::newRow("all 0xff is 24 characters") << QByteArray(8, '\xff') << QString("255").repeated(8) << int(DTDeviceEnums::Unknown);
        // DEL (0x7f) becomes 127 while the space is kept as a character.
        QTest::newRow("DEL and space") << QByteArray("\x7f \0\0\0\0\0\0", 8) << "127 " << int(DTDeviceEnums::Unknown);
        QTest::newRow("all zero") << QByteArray(8, '\0') << "" << int(DTDeviceEnums::Unknown);
    }

    void modelIdText()
    {
        QFETCH(QByteArray, modelId);
        QFETCH(QString, text);
        QFETCH(int, deviceType);
        uint8_t id[8];
        toModelId(modelId, id);
        QCOMPARE(dtModelIdText(id), text);
        // The type lookup is fed exactly what dtModelIdText produced, so both functions are
        // checked together.
        QCOMPARE(dtDeviceTypeForModelIdText(dtModelIdText(id)), deviceType);
    }

    void nicLists_data()
    {
        QTest::addColumn<std::vector<NicEntry>>("entries");
        QTest::addColumn<int>("primaryRow");    // -1: none given; -2: the "empty" entry
        QTest::addColumn<int>("secondaryRow");  // >= 100: a copy of entry (row - 100) with another MAC
        QTest::addColumn<QStringList>("displayed");
        QTest::addColumn<QStringList>("labels");
        QTest::addColumn<int>("primaryIndex");
        QTest::addColumn<int>("secondaryIndex");

        const NicEntry eth = nic("Ethernet 2", {0x02, 0x00, 0x00, 0x0a, 0x3f, 0x7b});
        const NicEntry wifi = nic("Wi-Fi", {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01});
        // A displayed line is the name, a space, then the MAC as lowercase hex pairs joined by
        // colons; the list ends with NONE and the labels with an empty name.
        const QString ethLine = "Ethernet 2 02:00:00:0a:3f:7b";
        const QString wifiLine = "Wi-Fi de:ad:be:ef:00:01";

        // With no current entries both indices land on NONE, which is index 2 after two
        // interfaces.
        QTest::newRow("two, no current")
            << std::vector<NicEntry>{eth, wifi} << -1 << -1
            << QStringList{ethLine, wifiLine, "NONE"} << QStringList{"Ethernet 2", "Wi-Fi", ""} << 2 << 2;
        QTest::newRow("primary and secondary match")
            << std::vector<NicEntry>{eth, wifi} << 1 << 0
            << QStringList{ethLine, wifiLine, "NONE"} << QStringList{"Ethernet 2", "Wi-Fi", ""} << 1 << 0;
        // A zero-filled current entry matches no interface, so the secondary index lands on NONE.
        QTest::newRow("empty current entry is NONE")
            << std::vector<NicEntry>{eth, wifi} << 0 << -2
            << QStringList{ethLine, wifiLine, "NONE"} << QStringList{"Ethernet 2", "Wi-Fi", ""} << 0 << 2;
        // Matching needs both name and MAC. A Wi-Fi copy with a changed MAC matches nothing and
        // gives -1, not the NONE index.
        QTest::newRow("same name, other address")
            << std::vector<NicEntry>{eth, wifi} << 0 << 101
            << QStringList{ethLine, wifiLine, "NONE"} << QStringList{"Ethernet 2", "Wi-Fi", ""} << 0 << -1;
        // With eth listed twice, the primary resolves to index 2, the later of the equal entries.
        QTest::newRow("later match wins")
            << std::vector<NicEntry>{eth, wifi, eth} << 0 << 1
            << QStringList{ethLine, wifiLine, ethLine, "NONE"}
            << QStringList{"Ethernet 2", "Wi-Fi", "Ethernet 2", ""} << 2 << 1;
        // With no interfaces NONE is index 0, so an absent primary and an empty secondary both
        // give 0.
        QTest::newRow("no interfaces")
            << std::vector<NicEntry>{} << -1 << -2 << QStringList{"NONE"} << QStringList{""} << 0 << 0;
    }

    void nicLists()
    {
        QFETCH(std::vector<NicEntry>, entries);
        QFETCH(int, primaryRow);
        QFETCH(int, secondaryRow);
        QFETCH(QStringList, displayed);
        QFETCH(QStringList, labels);
        QFETCH(int, primaryIndex);
        QFETCH(int, secondaryIndex);

        const NicEntry empty{};
        // pick turns a row code into the pointer the engine would pass: null, the zero-filled
        // entry, a copy with its last MAC byte XORed with 0xff (Wi-Fi's 0x01 becomes 0xfe), or a
        // plain copy. storage keeps the copy alive through the callback.
        auto pick = [&](int row, NicEntry &storage) -> const NicEntry * {
            if (row == -1)
                return nullptr;
            if (row == -2)
                return &empty;
            if (row >= 100) {
                storage = entries.at(row - 100);
                storage.mac[5] ^= 0xff;
                return &storage;
            }
            storage = entries.at(row);
            return &storage;
        };
        NicEntry p{}, s{};
        QSignalSpy spy(m_model.get(), &cDTDeviceList::nicSettingsChanged);
        availableNICsCallback(static_cast<uint16_t>(entries.size()), entries.data(),
                              pick(primaryRow, p), pick(secondaryRow, s));
        runQueuedReports();

        // One report gives exactly one nicSettingsChanged, however many fields it changes.
        QCOMPARE(spy.count(), 1);
        QCOMPARE(m_model->conmonAvailableNICs(), displayed);
        QCOMPARE(m_model->conmonPrimaryNICIndex(), primaryIndex);
        QCOMPARE(m_model->conmonSecondaryNICIndex(), secondaryIndex);
        // The names list is not a property; what setActiveNICs would send shows it.
        for (int i = 0; i < labels.size(); ++i) {
            // One element beyond kDTNicNameUnits holds the terminator.
            std::array<char16_t, kDTNicNameUnits + 1> out{};
            const bool sent = dtNicNameForEngine(labels, i, out);
            // Each index but the last is sent; the last label is the empty NONE entry, which
            // dtNicNameForEngine refuses.
            QCOMPARE(sent, i + 1 < labels.size());
            if (sent)
                QCOMPARE(QString::fromUtf16(out.data()), labels.at(i));
        }
    }

    void nicEntriesWithoutTerminatorOrArray()
    {
        // A name that fills all 33 units must not be read past its field.
        NicEntry full{};
        // Cycling a..z makes every unit non-zero, so the field holds no terminator at all.
        for (int i = 0; i < kNicNameUnits; ++i)
            full.name[i] = u'a' + (i % 26);
        std::memset(full.mac, 0x11, 6);
        // The same entry serves as the only interface and as the primary, so the primary is
        // matched against a name that fills its field.
        availableNICsCallback(1, &full, &full, nullptr);
        runQueuedReports();
        QCOMPARE(m_model->conmonAvailableNICs().size(), 2);
        // The name is the text before the first space; a length equal to kNicNameUnits shows the
        // read stopped at the field's end.
        QCOMPARE(m_model->conmonAvailableNICs().at(0).section(' ', 0, 0).size(), kNicNameUnits);
        QCOMPARE(m_model->conmonPrimaryNICIndex(), 0);

        // A count without an array lists nothing.
        availableNICsCallback(5, nullptr, nullptr, nullptr);
        runQueuedReports();
        QCOMPARE(m_model->conmonAvailableNICs(), QStringList{"NONE"});
        // NONE is index 0 here, so the earlier primary match is replaced, not carried over to a
        // list that no longer has it.
        QCOMPARE(m_model->conmonPrimaryNICIndex(), 0);
    }

    void nicNameForEngine_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<int>("index");
        QTest::addColumn<bool>("sent");
        QTest::addColumn<QString>("name");
        // Like the model's own list: names, then an empty NONE entry at the end, so index 2 is not
        // sent.
        const QStringList list{"eth0", "eth1", ""};
        QTest::newRow("first") << list << 0 << true << "eth0";
        QTest::newRow("second") << list << 1 << true << "eth1";
        QTest::newRow("last is NONE") << list << 2 << false << "";
        QTest::newRow("past the end") << list << 3 << false << "";
        QTest::newRow("negative") << list << -1 << false << "";
        // The extreme ints must be refused like any other index outside 0..size-2.
        QTest::newRow("most negative") << list << std::numeric_limits<int>::min() << false << "";
        QTest::newRow("largest") << list << std::numeric_limits<int>::max() << false << "";
        QTest::newRow("before any report") << QStringList{} << 0 << false << "";
        // The rows expect a cut at 127 units: a 300-unit name arrives as its first 127 units and a
        // 127-unit name arrives whole. The surrogate row puts 126 units before a four-byte UTF-8
        // character, whose two UTF-16 halves would sit at units 127 and 128, so only the 126 units
        // are sent.
        QTest::newRow("long name cut to 127") << QStringList{QString(300, 'n'), ""} << 0 << true << QString(127, 'n');
        QTest::newRow("exactly 127") << QStringList{QString(127, 'e'), ""} << 0 << true << QString(127, 'e');
        // A pair cut in half would be an invalid name; drop the lone half.
        QTest::newRow("surrogate pair at the cut")
            << QStringList{QString(126, 's') + QString::fromUtf8("\xf0\x9f\x8e\xa4"), ""} << 0 << true
            << QString(126, 's');
    }

    void nicNameForEngine()
    {
        QFETCH(QStringList, names);
        QFETCH(int, index);
        QFETCH(bool, sent);
        QFETCH(QString, name);
        std::array<char16_t, kDTNicNameUnits + 1> out;
        // Filling with '?' first shows that the function writes the terminator itself, since the
        // last element must be zero in every row, sent or not.
        out.fill(u'?');
        QCOMPARE(dtNicNameForEngine(names, index, out), sent);
        QCOMPARE(out.back(), u'\0');
        if (sent)
            QCOMPARE(QString::fromUtf16(out.data()), name);
    }

    void setActiveNICsWithAnyIndex_data()
    {
        QTest::addColumn<int>("primary");
        QTest::addColumn<int>("secondary");
        // With one interface, index 1 is NONE.
        QTest::newRow("both NONE") << 1 << 1;
        QTest::newRow("negative") << -7 << -1;
        // The largest int checks the far end of the range.
        QTest::newRow("out of range") << 2 << std::numeric_limits<int>::max();
        QTest::newRow("valid") << 0 << 1;
    }

    void setActiveNICsWithAnyIndex()
    {
        // What reaches the engine is covered by nicNameForEngine; here the model's
        // own list is used with indices the screens never pass.
        QFETCH(int, primary);
        QFETCH(int, secondary);
        const NicEntry eth = nic("eth0", {1, 2, 3, 4, 5, 6});
        // One interface gives the list eth0 plus NONE.
        availableNICsCallback(1, &eth, nullptr, nullptr);
        runQueuedReports();
        m_model->setActiveNICs(primary, secondary);
        // The indices must leave the model's list at its two entries, however far out of range
        // they are.
        QCOMPARE(m_model->conmonAvailableNICs().size(), 2);
    }

    void ddmStatus_data()
    {
        // Codes 1, 3, 4 and 5 are busy, only 6 is logged in, and codes outside 0..7 show Unknown.
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<bool>("loggedIn");
        QTest::newRow("0") << 0 << "Disabled" << false << false;
        QTest::newRow("1") << 1 << "Discovering..." << true << false;
        QTest::newRow("2") << 2 << "Disconnected" << false << false;
        QTest::newRow("3") << 3 << "Identifying..." << true << false;
        QTest::newRow("4") << 4 << "Identified" << true << false;
        QTest::newRow("5") << 5 << "Connecting..." << true << false;
        QTest::newRow("6") << 6 << "Connected" << false << true;
        QTest::newRow("7") << 7 << "Error" << false << false;
        QTest::newRow("8") << 8 << "Unknown" << false << false;
        QTest::newRow("9") << 9 << "Unknown" << false << false;
        QTest::newRow("-1") << -1 << "Unknown" << false << false;
    }

    void ddmStatus()
    {
        QFETCH(int, state);
        QFETCH(QString, status);
        QFETCH(bool, busy);
        QFETCH(bool, loggedIn);
        // Start from a busy state so a cleared flag is seen.
        ddmStatusCallback(5, "ddm", nullptr, 0);
        // This first report is applied before the spy exists, so the spy counts only the report
        // under test.
        runQueuedReports();
        QSignalSpy changed(m_model.get(), &cDTDeviceList::ddmChanged);
        ddmStatusCallback(state, "ddm", nullptr, 0);
        // Nothing is applied during the callback itself, only when the posted events run.
        QCOMPARE(changed.count(), 0);
        runQueuedReports();
        // Exactly one ddmChanged per report, even on row 5, which repeats the busy state the test
        // started from.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(m_model->ddmStatus(), status);
        QCOMPARE(m_model->ddmLogInBusy(), busy);
        QCOMPARE(m_model->ddmLoggedIn(), loggedIn);
        // Both reports pass a null domain, so the active domain keeps its initial empty value.
        QCOMPARE(m_model->ddmActiveDomain(), QString());
    }

    void ddmActiveDomain_data()
    {
        QTest::addColumn<QByteArrayList>("domains");  // "<null>" for a null pointer
        QTest::addColumn<QString>("active");
        QTest::addColumn<int>("activeChanged");
        QTest::newRow("named") << QByteArrayList{"Studio"} << "Studio" << 1;
        // An empty domain is shown as <unmanaged>.
        QTest::newRow("empty is unmanaged") << QByteArrayList{""} << "<unmanaged>" << 1;
        // A null domain after Studio leaves Studio, so there is no second domain change.
        QTest::newRow("null keeps the domain") << QByteArrayList{"Studio", "<null>"} << "Studio" << 1;
        // Repeating a domain emits ddmActiveDomainChanged once, though ddmChanged still fires for
        // each report.
        QTest::newRow("same again is no change") << QByteArrayList{"Studio", "Studio"} << "Studio" << 1;
        // Studio, <unmanaged> and Hall are three distinct values, so three domain changes.
        QTest::newRow("switch") << QByteArrayList{"Studio", "", "Hall"} << "Hall" << 3;
    }

    void ddmActiveDomain()
    {
        QFETCH(QByteArrayList, domains);
        QFETCH(QString, active);
        QFETCH(int, activeChanged);
        QSignalSpy spy(m_model.get(), &cDTDeviceList::ddmActiveDomainChanged);
        QSignalSpy changed(m_model.get(), &cDTDeviceList::ddmChanged);
        // Every report uses state 6; a "<null>" row entry becomes a real null pointer.
        for (const QByteArray &d : domains)
            ddmStatusCallback(6, "ddm", d == "<null>" ? nullptr : d.constData(), 0);
        runQueuedReports();
        QCOMPARE(m_model->ddmActiveDomain(), active);
        QCOMPARE(spy.count(), activeChanged);
        // ddmChanged fires once per report, whether the domain changed or not.
        QCOMPARE(changed.count(), domains.size());
    }

    void ddmDomains_data()
    {
        QTest::addColumn<QByteArrayList>("names");  // "<null>" for a null entry
        QTest::addColumn<bool>("nullArray");
        QTest::addColumn<QStringList>("shown");
        QTest::newRow("none") << QByteArrayList{} << false << QStringList{};
        QTest::newRow("one empty name") << QByteArrayList{""} << false << QStringList{"<unmanaged>"};
        QTest::newRow("in order") << QByteArrayList{"b", "", "a"} << false << QStringList{"b", "<unmanaged>", "a"};
        // A null entry is shown as <unmanaged>, like an empty name.
        QTest::newRow("null entry") << QByteArrayList{"<null>"} << false << QStringList{"<unmanaged>"};
        // A count with a null array shows nothing, yet it still replaces the earlier one-entry
        // list.
        QTest::newRow("count without array") << QByteArrayList{"x", "y"} << true << QStringList{};
    }

    void ddmDomains()
    {
        QFETCH(QByteArrayList, names);
        QFETCH(bool, nullArray);
        QFETCH(QStringList, shown);
        // A previous list must be replaced, not extended.
        const char *old[] = {"old"};
        // This one-entry list is applied first, so each row checks that its report replaces it.
        ddmDomainsCallback(1, old);
        runQueuedReports();

        std::vector<const char *> pointers;
        // The pointers point into names, which lives for the whole function, past the callback.
        for (const QByteArray &n : names)
            pointers.push_back(n == "<null>" ? nullptr : n.constData());
        QSignalSpy spy(m_model.get(), &cDTDeviceList::ddmAvailableDomainsChanged);
        ddmDomainsCallback(static_cast<uint32_t>(names.size()), nullArray ? nullptr : pointers.data());
        runQueuedReports();
        QCOMPARE(m_model->ddmAvailableDomains(), shown);
        // One signal per row, since each report differs from the one-entry list applied before it.
        QCOMPARE(spy.count(), 1);
    }

    // Pad and phantom power travel in separate fields; each row has them
    // differ so one copied from the other shows, and reads both.
    void preampFlagsKeptApart_data()
    {
        // A list row writes the raw bytes into the record; a status row sends them in
        // micPreStatusCallback after the list.
        QTest::addColumn<bool>("fromList");  // else a status report
        QTest::addColumn<int>("pad");
        QTest::addColumn<int>("phantom");
        QTest::addColumn<bool>("padOn");
        QTest::addColumn<bool>("phantomOn");
        QTest::newRow("list: pad on, phantom off") << true << 1 << 0 << true << false;
        QTest::newRow("list: pad off, phantom on") << true << 0 << 1 << false << true;
        QTest::newRow("status: pad on, phantom off") << false << 1 << 0 << true << false;
        QTest::newRow("status: pad off, phantom on") << false << 0 << 1 << false << true;
        // 0x80 with the low bit clear still reads as on, so any non-zero byte counts.
        QTest::newRow("status: high bits only count as on") << false << 0x80 << 0 << true << false;
    }

    void preampFlagsKeptApart()
    {
        QFETCH(bool, fromList);
        QFETCH(int, pad);
        QFETCH(int, phantom);
        QFETCH(bool, padOn);
        QFETCH(bool, phantomOn);
        ReportBuilder builder;
        DeviceReport &r = builder.add("R");
        // The list report starts with the opposite of the expected flags, type 84 and gain 0x8000,
        // so only the report under test can produce the values checked below.
        builder.addChannel(r, {"a", 84, 0x8000, !padOn, !phantomOn});
        if (fromList) {
            // Written after addChannel so the record carries the row's bytes unchanged.
            r.channels[0].type = 80;
            r.channels[0].gain = 0xA123;
            r.channels[0].pad = uint8_t(pad);
            r.channels[0].phantom = uint8_t(phantom);
        }
        deviceListCallback(builder.first());
        // The status report is queued after the list report and applied after it by
        // runQueuedReports.
        if (!fromList)
            micPreStatusCallback("R", 0, 80, 0xA123, uint8_t(pad), uint8_t(phantom));
        runQueuedReports();
        const cDTPreamp *p = m_model->findDevice("R")->preamp(0);
        QVERIFY(p);
        QCOMPARE(p->isPadOn(), padOn);
        QCOMPARE(p->is48vOn(), phantomOn);
        // Type 80 and gain 0xA123 come only from the report under test, which shows it was
        // applied.
        QCOMPARE(p->state().type, 80);
        QCOMPARE(p->gain(), 0xA123u);
    }

    void nothingWithoutModel()
    {
        // Every callback below runs while no model is bound. Binding again before the pump shows
        // that none of them was queued to be delivered later.
        dtBridgeClearModel();
        ReportBuilder builder;
        builder.add("R");
        deviceListCallback(builder.first());
        eventCallback("lost");
        ddmStatusCallback(6, "ddm", "Studio", 0);
        const char *names[] = {"a"};
        ddmDomainsCallback(1, names);
        nicsChangedCallback(true);
        availableNICsCallback(0, nullptr, nullptr, nullptr);
        dtBridgeSetModel(m_model.get());
        runQueuedReports();
        QVERIFY(m_model->devices().isEmpty());
        QVERIFY(m_model->eventLog().isEmpty());
        QCOMPARE(m_model->ddmStatus(), QString());
        QVERIFY(m_model->ddmAvailableDomains().isEmpty());
        // readyToShutDown false and a NIC index of -1 are the values a new model has before any
        // report.
        QVERIFY(!m_model->readyToShutDown());
        QCOMPARE(m_model->conmonPrimaryNICIndex(), -1);
    }

    void reportsFromAnotherThreadApplyInGuiThreadInOrder()
    {
        QThread *applied = nullptr;
        // Records the thread on which the model's event-log change is handled.
        connect(m_model.get(), &cDTDeviceList::eventLogChanged, this,
                [&] { applied = QThread::currentThread(); });
        // A plain std::thread stands in for the engine thread; joining before the pump makes sure
        // every report is queued first.
        std::thread engine([] {
            for (int i = 0; i < 500; ++i)
                eventCallback(QByteArray::number(i).constData());
            ReportBuilder builder;
            builder.add("R");
            deviceListCallback(builder.first());
            // A null status text and an empty domain; the domain is expected to show as
            // <unmanaged>.
            ddmStatusCallback(6, nullptr, "", 0);
        });
        engine.join();
        QVERIFY(m_model->eventLog().isEmpty());  // nothing touched off the GUI thread
        runQueuedReports();
        QCOMPARE(applied, QThread::currentThread());
        QCOMPARE(m_model->eventLog().size(), 500);
        // The 500 lines must arrive in the order they were posted.
        for (int i = 0; i < 500; ++i)
            QCOMPARE(m_model->eventLog().at(i), QString::number(i));
        QVERIFY(m_model->findDevice("R"));
        QCOMPARE(m_model->ddmActiveDomain(), QString("<unmanaged>"));
    }

    void modelClearedWhileEngineReports()
    {
        // The engine thread keeps reporting while the GUI thread clears the
        // pointer and destroys the model; no report may reach the dead model.
        std::atomic<bool> stop{false};
        // Counts finished rounds so the GUI thread can wait for fresh traffic before each
        // teardown.
        std::atomic<int> rounds{0};
        std::thread engine([&] {
            ReportBuilder builder;
            builder.add("R");
            const char *names[] = {"a", "b"};
            // Each round sends one report of every kind that changes what the model stores.
            while (!stop.load()) {
                deviceListCallback(builder.first());
                eventCallback("tick");
                ddmStatusCallback(6, "ddm", "d", 0);
                ddmDomainsCallback(2, names);
                // Index 3 grows the device to four preamps, which the end of the test checks.
                micPreStatusCallback("R", 3, 0, 0x8000, 0, 1);
                rounds.fetch_add(1);
            }
        });
        // Each of 20 cycles waits for five more rounds, applies them, unbinds, destroys, drains
        // with no model bound, then binds a new model, so the teardown happens while reports are
        // still arriving.
        for (int cycle = 0; cycle < 20; ++cycle) {
            const int seen = rounds.load();
            // Busy-waits on the counter so that reports are posted around each teardown.
            while (rounds.load() < seen + 5)
                std::this_thread::yield();
            runQueuedReports();
            dtBridgeClearModel();
            m_model.reset();
            // Drains the reports posted between the first pump and the unbind, plus the deletion,
            // while no model is bound.
            runQueuedReports();
            m_model = std::make_unique<cDTDeviceList>();
            dtBridgeSetModel(m_model.get());
        }
        // The last model still hears the engine.
        const int seen = rounds.load();
        // Five rounds after the last bind show that the new model receives reports.
        while (rounds.load() < seen + 5)
            std::this_thread::yield();
        stop.store(true);
        engine.join();
        runQueuedReports();
        QVERIFY(m_model->findDevice("R"));
        // The four preamps come from the status report at index 3, since the list report carries
        // no channels.
        QCOMPARE(m_model->findDevice("R")->preampCount(), 4);
    }

private:
    // Owned here and handed to the bridge as a raw pointer, so cleanup clears the bridge before
    // the reset.
    std::unique_ptr<cDTDeviceList> m_model;
};

// QTEST_GUILESS_MAIN sets up a QCoreApplication, whose posted-event queue is all runQueuedReports
// needs.
QTEST_GUILESS_MAIN(tst_Bridge)
#include "tst_bridge.moc"
