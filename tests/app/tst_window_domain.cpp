// The Domain Manager as a person meets it, in the real window (run under Xvfb
// by ctest): the main window, the model, the bridge and the engine beside
// simulated ad hoc racks and a simulated Domain Manager with managed racks
// of its own, all inside a private network namespace. The dialog is filled
// in by synthesized keys and driven by the mouse: a wrong password, a server
// whose certificate our CA did not sign, a good log-in, choosing a domain
// (its racks replace the ad hoc ones), a gain turned on a managed rack
// through the manager's tunnel, the log-out back to the ad hoc racks, and a
// log-in to the manager found on the network ("Autodetected").
//
// With KOU_SCREENSHOT_DIR set, the window fills the screen and a grab of
// each state of the dialog is saved there as ddm-STATE-WxH.png.
#include <QDir>
#include <QImage>
#include <QScreen>
#include <QtTest>

#include <memory>

#include "core/cdefaultfirmware.h"
#include "engine/ddm_trust_store.h"
#include "engine/engine_internal.h"
#include "engine/updatelib.h"
#include "model/cdtdevice.h"
#include "model/cdtdevicelist.h"
#include "model/cdtpreamp.h"
#include "model/dtbridge.h"
#include "netaudio/ddm/tls_tcp_client.h"
#include "sim/ddm/ddm_racks.h"
#include "sim/ddm/ddm_sim.h"
#include "sim/manager/manager_sim.h"
#include "sim/mdns/sim_mdns.h"
#include "sim/netns.h"
#include "sim/racks/rack_thread.h"
#include "tests/app/windowharness.h"

namespace {

// The command counted by osim_rack_commands() in managedPreamp(), to prove that a gain change
// reached the managed rack.
constexpr uint8_t kCmdSetPre = 1;
constexpr int kSlow = 60000; // browse, TLS and lookups on a loaded machine
// Form characters that break a log-in whose fields are not URL-encoded.
const char kPassword[] = "st&ge=1+2%";
// Kept in sorted order because listedRacks() sorts the names it compares against these lists.
const QStringList kAdHoc = {QStringLiteral("Drum Riser"), QStringLiteral("Stage Left")};
const QStringList kMainStage = {QStringLiteral("FOH Left"), QStringLiteral("FOH Right")};

// Takes its argument by value, so sorting a concatenation such as kAdHoc + kMainStage leaves both
// constants untouched.
QStringList sorted(QStringList names)
{
    names.sort();
    return names;
}

// On one event loop thread: the ad hoc racks (advertised over mDNS, behind
// the local ConMon server the engine talks to) and the Domain Manager with
// racks of another network that only it reaches ("FOH Left" and "FOH Right"
// in "Main Stage", "Booth" in "Studio B"). Loop-side work runs on the ad hoc
// racks' thread.
class SimWorld
{
public:
    ~SimWorld() { stop(); }

    // The flag is read right after run() returns, so this relies on run() finishing the lambda on
    // the loop thread before it returns.
    bool start()
    {
        if (!m_adHoc.start())
            return false;
        bool good = false;
        m_adHoc.run([&](osim::RackNetwork &adHoc, osim_conmon_t *) { good = build(adHoc); });
        return good;
    }

    // Teardown runs on the loop thread while it still runs, because the managed network and the
    // manager live on that same loop.
    void stop()
    {
        m_adHoc.run([this](osim::RackNetwork &, osim_conmon_t *) { teardown(); });
        m_adHoc.stop();
    }

    // Given to the engine as the local ConMon server's port.
    uint16_t adHocPort() const { return m_adHoc.port(); }
    osim::ddm::DdmSim &ddm() { return *m_ddm; }

    struct Preamp {
        uint16_t gain = 0;
        uint32_t setCommands = 0;
    };

    // Reads on the loop thread; for a rack name the managed network does not know, it returns gain
    // 0 and no commands. The flags are read and dropped.
    Preamp managedPreamp(const char *rackName, uint8_t index)
    {
        Preamp p;
        m_adHoc.run([&](osim::RackNetwork &, osim_conmon_t *) {
            if (osim_rack_t *rack = m_managed->rack(rackName)) {
                uint8_t flags = 0;
                (void)osim_rack_preamp(rack, index, &p.gain, &flags);
                p.setCommands = osim_rack_commands(rack, kCmdSetPre);
            }
        });
        return p;
    }

private:
    // Builds in dependency order: ad hoc racks, then the managed server and its silent rack
    // network, then the directory that places racks in domains, then the manager over that
    // directory, and last the mDNS advert. Any failure returns false, which makes start() fail.
    bool build(osim::RackNetwork &adHoc)
    {
        aud_runloop_t *loop = m_adHoc.loop();
        // The third value matches the count of preamp panels checked later, for example the 16
        // that "FOH Left" must show.
        if (adHoc.add_racks({osim::rack_spec("Stage Left", "Aster", 16, 1),
                             osim::rack_spec("Drum Riser", "Cedar", 12, 2)})
            != AUD_SUCCESS)
            return false;
        if (osim::local_server_new(loop, 0, &m_managedServer) != AUD_SUCCESS)
            return false;
        // Managed racks are not advertised: only the manager finds them.
        osim::RackNetworkOptions quiet;
        quiet.mdns = false;
        m_managed = std::make_unique<osim::RackNetwork>(loop, m_managedServer);
        if (m_managed->start(quiet) != AUD_SUCCESS
            || m_managed->add_racks({osim::rack_spec("FOH Left", "Aster", 16, 11),
                                     osim::rack_spec("FOH Right", "Birch", 32, 12),
                                     osim::rack_spec("Booth", "Cedar", 8, 13)})
                   != AUD_SUCCESS)
            return false;
        m_directory = std::make_unique<osim::ddm::RackDirectory>(*m_managed, m_managedServer);
        // FOH Left and FOH Right share domain 1 and Booth stands alone in domain 2, so switching
        // from "Main Stage" to "Studio B" swaps both FOH racks for Booth.
        if (m_directory->assign("FOH Left", 1) != AUD_SUCCESS
            || m_directory->assign("FOH Right", 1) != AUD_SUCCESS
            || m_directory->assign("Booth", 2) != AUD_SUCCESS)
            return false;
        osim::ddm::Options options;
        options.cert_dir = KOU_DDM_TEST_CA_DIR;
        options.https_port = 8443; // where the program's log-in by address goes
        options.user = "engineer";
        options.password = kPassword;
        if (osim::ddm::DdmSim::create(loop, m_directory.get(), options, &m_ddm) != AUD_SUCCESS)
            return false;
        // The directory keeps a link to the manager; teardown() clears it before the manager is
        // destroyed.
        m_directory->attach(m_ddm.get());
        // Found by "Autodetected" as a deployment advertises it.
        ostrand::sim::MdnsService advert;
        advert.instance = "default";
        advert.type = "_netaudio-ddm-c";
        advert.proto = "_tcp";
        advert.host = "localhost";
        advert.address = options.address;
        // Advertises the port the manager actually listens on, read back after creation.
        advert.port = m_ddm->https_port();
        advert.txt = {{"txtvers", "1"}, {"api", "v2"}};
        return adHoc.mdns().add_service(advert) == AUD_SUCCESS;
    }

    // The ad hoc racks and their server go with m_adHoc.
    void teardown()
    {
        // Releases in reverse order of build(): the directory's link to the manager is cleared
        // first, then the manager, which was created with a pointer to the directory, goes before
        // the directory. The managed network stops before the server it runs on is released.
        if (m_directory)
            m_directory->attach(nullptr);
        m_ddm.reset();
        m_directory.reset();
        if (m_managed)
            m_managed->stop(false);
        m_managed.reset();
        osim_conmon_release(m_managedServer);
        m_managedServer = nullptr;
    }

    // Owns the event loop thread and the ad hoc ConMon server; every other member here is created
    // and destroyed on its loop.
    osim::RackThread m_adHoc;
    osim_conmon_t *m_managedServer = nullptr;
    std::unique_ptr<osim::RackNetwork> m_managed;
    std::unique_ptr<osim::ddm::RackDirectory> m_directory;
    std::unique_ptr<osim::ddm::DdmSim> m_ddm;
};

} // namespace

class tst_WindowDomain : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void adHocRacksAreListed();
    void theDialogOpensWithAnEmptyForm();
    void aWrongPasswordIsRefused();
    void aServerOutsideOurCaIsRefused();
    void aLogInCanBeCancelledAtAnyMoment();
    void firstUseTrustIsAskedRememberedAndAChangedKeyRefused();
    void logInShowsBusyThenTheDomains();
    void choosingADomainBringsItsRacks();
    void aManagedRacksGainGoesThroughTheManager();
    void anotherDomainSwapsTheManagedRacks();
    void logOutReturnsToTheAdHocRacks();
    void autodetectedFindsTheManagerOnTheNetwork();

private:
    QObject *dialog() const { return m_window.root()->findChild<QObject *>(QStringLiteral("domainLogin")); }
    // Looks only beneath the dialog's content item, so names resolve within the dialog.
    QQuickItem *inDialog(const char *objectName) const
    {
        QQuickItem *content = dialog()->property("contentItem").value<QQuickItem *>();
        return m_window.itemIn(content, QLatin1String(objectName));
    }
    // The same button reads "Log In" or "Log Out", and the close button reads "Close" or "Cancel",
    // depending on the log-in state the tests check.
    QQuickItem *okButton() const { return m_window.itemIn(inDialog("domainOkCancel"), "okButton"); }
    QQuickItem *closeButton() const { return m_window.itemIn(inDialog("domainOkCancel"), "cancelButton"); }
    QString status() const { return inDialog("ddmStatus")->property("text").toString(); }
    // The reason of a failed log-in as the dialog shows it ("" when hidden).
    QString problem() const
    {
        QQuickItem *text = inDialog("ddmProblem");
        // Returns empty while the text is hidden, so text left over from an earlier failure does
        // not count.
        return WindowHarness::shown(text) ? text->property("text").toString() : QString();
    }

    // Clicks into the field and types as a person does; replaces what is there.
    void type(const char *field, const QString &text)
    {
        // A QVERIFY failure here returns only from this helper; the caller's following checks then
        // fail on the field's text.
        QQuickItem *item = inDialog(field);
        QVERIFY(item);
        m_window.click(item);
        QTRY_VERIFY(item->hasActiveFocus());
        // Ctrl+A selects whatever the field holds, so the typed keys replace it instead of
        // appending.
        QTest::keyClick(m_window.window(), Qt::Key_A, Qt::ControlModifier);
        for (const QChar c : text)
            QTest::keyClick(m_window.window(), c.toLatin1());
        // Catches lost or mistyped keystrokes; every text typed in this file is plain ASCII, which
        // toLatin1() passes through unchanged.
        QCOMPARE(item->property("text").toString(), text);
    }

    void openDialog()
    {
        // Opens the dialog through the QML root's openDomainLogin function, then waits until it
        // reports opened and the scene has settled.
        QMetaObject::invokeMethod(m_window.root(), "openDomainLogin");
        QTRY_VERIFY(dialog()->property("opened").toBool());
        m_window.settle();
    }

    void closeDialog()
    {
        m_window.click(closeButton());
        QTRY_VERIFY(!dialog()->property("visible").toBool());
    }

    // Clicks "Log In" and waits until the log-in has ended one way or the other.
    void logIn()
    {
        // Reset before the click so that only this log-in's states are recorded.
        m_statuses.clear();
        m_sawBusy = false;
        QCOMPARE(okButton()->property("text").toString(), QStringLiteral("Log In"));
        m_window.click(okButton());
        // Requiring busy to have been seen stops the wait from passing at once, before the log-in
        // has even started.
        QTRY_VERIFY_WITH_TIMEOUT(m_sawBusy && !m_model->ddmLogInBusy(), kSlow);
    }

    QStringList listedRacks() const
    {
        QStringList names;
        // Sorted, so the order in which racks are found does not matter.
        for (QObject *device : m_model->devices())
            names << device->property("name").toString();
        names.sort();
        return names;
    }

    // Rows are looked up as "deviceRow_" plus the rack name; an empty list counts as shown.
    bool rowsShown(const QStringList &names) const
    {
        for (const QString &name : names) {
            if (!WindowHarness::shown(m_window.item(QStringLiteral("deviceRow_") + name)))
                return false;
        }
        return true;
    }

    void screenshot(const char *state)
    {
        // Without KOU_SCREENSHOT_DIR, nothing is grabbed. With it, a 1920x1080 window in state
        // "logged-in" is saved as ddm-logged-in-1920x1080.png.
        if (m_shotDir.isEmpty())
            return;
        m_window.settle();
        const QImage image = m_window.window()->grabWindow();
        const QString file = QDir(m_shotDir).filePath(
            QStringLiteral("ddm-%1-%2x%3.png").arg(QLatin1String(state)).arg(image.width()).arg(image.height()));
        QVERIFY2(image.save(file), qPrintable(file));
    }

    SimWorld m_sim;
    ostrand_sim::ManagerSim m_manager;
    cDTDeviceList *m_model = nullptr;
    WindowHarness m_window;
    // Lets cleanupTestCase() skip teardown when initialisation ended before the engine started.
    bool m_started = false;
    QString m_shotDir;
    QStringList m_statuses; // every status the dialog was given, in order
    // Latched by the ddmChanged handler, because busy can rise and fall between two polls of a
    // QTRY wait.
    bool m_sawBusy = false;
};

void tst_WindowDomain::initTestCase()
{
    // Installed before anything loads so that every warning, including any raised during teardown,
    // is checked in cleanupTestCase().
    WindowHarness::installWarningCatcher();
    std::string why;
    if (!osim_enter_private_network(&why))
        QSKIP(qPrintable(QStringLiteral("no private network namespace: %1").arg(QString::fromStdString(why))));
    QVERIFY(m_sim.start());

    ostrand_sim::ManagerSimOptions options;
    options.port = 0;
    ostrand_sim::SimInterface eth;
    eth.name = u"Ethernet";
    eth.mac[5] = 0x7b;
    options.interfaces = {eth};
    options.current = {eth};
    QVERIFY(m_manager.start(options));

    // The program trusts the simulated manager's test CA as a user sets it.
    qputenv("KOU_DDM_CA", KOU_DDM_TEST_CA_DIR "/ca.crt");
    dtRegisterMetaTypes();
    m_model = new cDTDeviceList;
    dtBridgeSetModel(m_model);
    dtRegisterEngineCallbacks();
    // Records every status in order, so the transient "Identifying..." and "Connecting..." states
    // can be checked after they have passed.
    connect(m_model, &cDTDeviceList::ddmChanged, this, [this] {
        m_statuses << m_model->ddmStatus();
        m_sawBusy = m_sawBusy || m_model->ddmLogInBusy();
    });
    // The engine reaches the ad hoc racks through the simulated world's local server, not through
    // the managed one.
    engine_set_service_ports(m_manager.port(), m_sim.adHocPort());
    QCOMPARE(updateLibStart(), 1);
    m_started = true;
    updateLibRequestNICs();
    QVERIFY(m_window.load(m_model));
    m_window.publishRelease(cDefaultFirmware::extract(), cDefaultFirmware::readVersion());

    m_shotDir = qEnvironmentVariable("KOU_SCREENSHOT_DIR");
    if (!m_shotDir.isEmpty()) {
        QVERIFY(QDir().mkpath(m_shotDir));
        // The QTRY waits until the window has actually taken the screen's size, so the first grab
        // is not taken at the old size.
        m_window.window()->setGeometry(m_window.window()->screen()->geometry());
        QTRY_COMPARE(m_window.window()->size(), m_window.window()->screen()->geometry().size());
    }
}

void tst_WindowDomain::cleanupTestCase()
{
    if (!m_started)
        return;
    // The window is unloaded before the engine stops and the model is deleted, because the QML is
    // bound to the model. Warnings are read last, so teardown warnings count as well.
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

void tst_WindowDomain::adHocRacksAreListed()
{
    QTRY_COMPARE_WITH_TIMEOUT(listedRacks(), kAdHoc, kSlow);
    QTRY_VERIFY_WITH_TIMEOUT(rowsShown(kAdHoc), kSlow);
    // Before any log-in, the domain status is empty rather than "Disconnected".
    QCOMPARE(m_model->ddmStatus(), QString());
    QVERIFY(!m_model->ddmLoggedIn());
}

void tst_WindowDomain::theDialogOpensWithAnEmptyForm()
{
    openDialog();
    QVERIFY(inDialog("manualButton")->property("checked").toBool());
    // Each choice's circle sits beside its word, not over it.
    for (const char *name : {"manualButton", "autoButton"}) {
        QQuickItem *button = inDialog(name);
        QQuickItem *circle = button->property("indicator").value<QQuickItem *>();
        QQuickItem *label = button->property("contentItem").value<QQuickItem *>();
        // Both the circle and the label's text start are mapped to scene coordinates; the text
        // starts after the label's left padding, so the comparison uses the visible words.
        const QRectF circleAt = circle->mapRectToScene(QRectF(0, 0, circle->width(), circle->height()));
        const qreal textLeft = label->mapToScene(QPointF(label->property("leftPadding").toReal(), 0)).x();
        const qreal textRight = textLeft + label->property("contentWidth").toReal();
        QVERIFY2(circleAt.right() <= textLeft,
                 qPrintable(QStringLiteral("%1: circle ends at %2, its text starts at %3")
                                .arg(QLatin1String(name)).arg(circleAt.right()).arg(textLeft)));
        // The text must also end within the button, so it neither overlaps the circle nor spills
        // past the right edge.
        QVERIFY(textRight <= button->mapToScene(QPointF(button->width(), 0)).x());
    }
    QVERIFY(WindowHarness::shown(inDialog("selectDDMByIPAddressEdit")));
    for (const char *field : {"selectDDMByIPAddressEdit", "userName", "password"}) {
        QCOMPARE(inDialog(field)->property("text").toString(), QString());
        QVERIFY(inDialog(field)->isEnabled());
    }
    QVERIFY(!WindowHarness::shown(inDialog("domainSelection")));
    QCOMPARE(okButton()->property("text").toString(), QStringLiteral("Log In"));
    QCOMPARE(closeButton()->property("text").toString(), QStringLiteral("Close"));
    QVERIFY(okButton()->isEnabled());
    screenshot("logged-out");
}

void tst_WindowDomain::aWrongPasswordIsRefused()
{
    // The manager's counters accumulate over every test, so each check compares against a snapshot
    // taken first.
    const osim::ddm::Stats before = m_sim.ddm().stats();
    type("selectDDMByIPAddressEdit", QStringLiteral("127.0.0.1"));
    type("userName", QStringLiteral("engineer"));
    // Differs from kPassword only in its last digit, so everything but the password is right.
    type("password", QStringLiteral("st&ge=1+3%"));
    // The field shows dots, never the password.
    QVERIFY(inDialog("password")->property("displayText").toString() != QStringLiteral("st&ge=1+3%"));
    logIn();
    // The manager was identified and asked, and said no.
    QVERIFY2(m_statuses.contains(QStringLiteral("Identifying...")), qPrintable(m_statuses.join(',')));
    QCOMPARE(m_statuses.constLast(), QStringLiteral("Disconnected"));
    QCOMPARE(status(), QStringLiteral("Disconnected"));
    // The failure reached the manager as a counted refusal under the typed user name.
    QCOMPARE(m_sim.ddm().stats().failed_logins, before.failed_logins + 1);
    QCOMPARE(m_sim.ddm().stats().last_user, std::string("engineer"));
    QVERIFY(!m_model->ddmLoggedIn());
    QCOMPARE(okButton()->property("text").toString(), QStringLiteral("Log In"));
    QVERIFY(okButton()->isEnabled());
    QVERIFY(inDialog("password")->isEnabled());
    QVERIFY(!WindowHarness::shown(inDialog("domainSelection")));
    // QTRY is used because the reason may be shown a moment after the status changes.
    QTRY_COMPARE(problem(), QStringLiteral("The user name or password was not accepted."));
    screenshot("wrong-password");
}

void tst_WindowDomain::aServerOutsideOurCaIsRefused()
{
    // The user names another CA: the manager's certificate no longer chains
    // to anything trusted, so not even the identify request is answered.
    const osim::ddm::Stats before = m_sim.ddm().stats();
    qputenv("KOU_DDM_CA", KOU_DDM_TEST_CA_DIR "/rogue-ca.crt");
    // The guard restores the right CA even when a check below returns early, so later tests still
    // trust the manager.
    const auto restore = qScopeGuard([] { qputenv("KOU_DDM_CA", KOU_DDM_TEST_CA_DIR "/ca.crt"); });
    // Only the password is retyped; the address and user name remain from the previous test, so
    // these tests depend on their order.
    type("password", QString::fromLatin1(kPassword));
    logIn();
    QVERIFY2(m_statuses.contains(QStringLiteral("Identifying...")), qPrintable(m_statuses.join(',')));
    QCOMPARE(status(), QStringLiteral("Disconnected"));
    QVERIFY(!m_model->ddmLoggedIn());
    // Unchanged counts show that the connection was refused before any request reached the
    // manager.
    QCOMPARE(m_sim.ddm().stats().identifies, before.identifies);
    QCOMPARE(m_sim.ddm().stats().logins, before.logins);
    QVERIFY(okButton()->isEnabled());
    QTRY_COMPARE(problem(), QStringLiteral("The Domain Manager's certificate is not signed by the configured CA."));
    screenshot("ca-error");
}

void tst_WindowDomain::aLogInCanBeCancelledAtAnyMoment()
{
    // Answers that take long: the log-in waits, and Escape ends it.
    osim::ddm::Faults slow;
    // Five seconds against the three-second wait below proves that the cancel does not wait for an
    // answer.
    slow.slow_ms = 5000;
    m_sim.ddm().set_faults(slow);
    const auto restore = qScopeGuard([this] { m_sim.ddm().set_faults(osim::ddm::Faults{}); });
    type("password", QString::fromLatin1(kPassword));
    m_window.click(okButton());
    QTRY_VERIFY_WITH_TIMEOUT(m_model->ddmLogInBusy(), kSlow);
    QVERIFY(closeButton()->isEnabled());
    QCOMPARE(closeButton()->property("text").toString(), QStringLiteral("Cancel"));
    QTest::keyClick(m_window.window(), Qt::Key_Escape);
    // Well before the slow answer would come.
    QTRY_VERIFY_WITH_TIMEOUT(!m_model->ddmLogInBusy(), 3000);
    QTRY_COMPARE(status(), QStringLiteral("Disconnected"));
    QTRY_COMPARE(problem(), QStringLiteral("Log-in cancelled."));
    // Escape cancels the log-in but leaves the dialog open.
    QVERIFY(dialog()->property("opened").toBool());
    QVERIFY(okButton()->isEnabled());
    QCOMPARE(closeButton()->property("text").toString(), QStringLiteral("Close"));
    QVERIFY(!m_model->ddmLoggedIn());
}

void tst_WindowDomain::firstUseTrustIsAskedRememberedAndAChangedKeyRefused()
{
    // No CA configured: the manager is trusted by its key, in a config
    // folder of this test's own.
    QTemporaryDir config;
    QVERIFY(config.isValid());
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
    // With no CA set, the program falls back to trusting the manager by its key.
    qunsetenv("KOU_DDM_CA");
    const auto restore = qScopeGuard([] {
        qputenv("KOU_DDM_CA", KOU_DDM_TEST_CA_DIR "/ca.crt");
        qunsetenv("XDG_CONFIG_HOME");
    });
    QFile pem(QStringLiteral(KOU_DDM_TEST_CA_DIR "/server.crt"));
    QVERIFY(pem.open(QIODevice::ReadOnly));
    char pin[64] = {};
    // The fingerprint of the manager's own certificate, which the question must show word for
    // word.
    QCOMPARE(tls_tcp_client_pin_of_pem(pem.readAll().constData(), pin, sizeof pin), AUD_SUCCESS);
    const QString key = QString::fromLatin1(pin);

    const osim::ddm::Stats before = m_sim.ddm().stats();
    type("password", QString::fromLatin1(kPassword));
    logIn();
    QQuickItem *question = inDialog("ddmTrustQuestion");
    QTRY_VERIFY(WindowHarness::shown(question));
    QVERIFY(inDialog("ddmTrustText")->property("text").toString().contains(QStringLiteral("127.0.0.1:8443")));
    QCOMPARE(inDialog("ddmTrustFingerprint")->property("text").toString(), key);
    QVERIFY(!WindowHarness::shown(inDialog("ddmTrustKnownFingerprint")));
    // While the question is up, the Log In button is hidden, so the log-in cannot go ahead without
    // an answer.
    QVERIFY(!WindowHarness::shown(okButton()));
    // Nothing went to the manager yet.
    QCOMPARE(m_sim.ddm().stats().identifies, before.identifies);
    QCOMPARE(m_sim.ddm().stats().logins + m_sim.ddm().stats().failed_logins,
             before.logins + before.failed_logins);
    screenshot("trust-first-use");

    m_statuses.clear();
    m_window.click(m_window.itemIn(inDialog("trustOkCancel"), "okButton"));
    QTRY_VERIFY_WITH_TIMEOUT(m_model->ddmLoggedIn(), kSlow);
    QCOMPARE(QString::fromStdString(ddm_trust::lookup("127.0.0.1:8443")), key);
    QVERIFY(!WindowHarness::shown(question));
    m_window.click(okButton()); // Log Out
    QTRY_VERIFY_WITH_TIMEOUT(!m_model->ddmLoggedIn(), kSlow);
    // Waits for the manager to drop the session as well, so the next log-in starts from none.
    QTRY_COMPARE_WITH_TIMEOUT(m_sim.ddm().sessions(), size_t(0), kSlow);

    // Later the manager shows another key than the one trusted.
    QFile otherPem(QStringLiteral(KOU_DDM_TEST_CA_DIR "/other.crt"));
    QVERIFY(otherPem.open(QIODevice::ReadOnly));
    QCOMPARE(tls_tcp_client_pin_of_pem(otherPem.readAll().constData(), pin, sizeof pin), AUD_SUCCESS);
    const QString earlier = QString::fromLatin1(pin);
    // Stores another certificate's key for this address, so the next connection meets a key
    // different from the trusted one.
    QVERIFY(ddm_trust::remember("127.0.0.1:8443", earlier.toStdString()));
    const osim::ddm::Stats beforeChanged = m_sim.ddm().stats();
    type("password", QString::fromLatin1(kPassword));
    logIn();
    QTRY_VERIFY(WindowHarness::shown(question));
    QVERIFY(inDialog("ddmTrustText")->property("text").toString().startsWith(QStringLiteral("WARNING")));
    QCOMPARE(inDialog("ddmTrustFingerprint")->property("text").toString(), key);
    QVERIFY(WindowHarness::shown(inDialog("ddmTrustKnownFingerprint")));
    QVERIFY(inDialog("ddmTrustKnownFingerprint")->property("text").toString().contains(earlier));
    QCOMPARE(m_sim.ddm().stats().identifies, beforeChanged.identifies);
    QVERIFY(!m_model->ddmLoggedIn());
    screenshot("trust-changed-key");
    m_window.click(m_window.itemIn(inDialog("trustOkCancel"), "cancelButton"));
    QTRY_VERIFY(!WindowHarness::shown(question));
    QVERIFY(WindowHarness::shown(okButton()));
    // Cancelling keeps the earlier key; the key the manager showed is not stored.
    QCOMPARE(QString::fromStdString(ddm_trust::lookup("127.0.0.1:8443")), earlier);
}

void tst_WindowDomain::logInShowsBusyThenTheDomains()
{
    // Slow answers hold the log-in in its busy states long enough to see them.
    osim::ddm::Faults slow;
    // Each answer is held back 1.5 seconds, enough to catch the busy state and take its picture.
    slow.slow_ms = 1500;
    m_sim.ddm().set_faults(slow);
    const osim::ddm::Stats before = m_sim.ddm().stats();
    m_statuses.clear();
    type("password", QString::fromLatin1(kPassword));
    m_window.click(okButton());
    QTRY_VERIFY_WITH_TIMEOUT(m_model->ddmLogInBusy(), kSlow);
    m_window.settle();
    QVERIFY(!okButton()->isEnabled());
    // Only Cancel, which stops the log-in.
    QVERIFY(closeButton()->isEnabled());
    QCOMPARE(closeButton()->property("text").toString(), QStringLiteral("Cancel"));
    QCOMPARE(okButton()->property("text").toString(), QStringLiteral("Log In"));
    // A busy indicator fades in: let the picture show it whole.
    if (!m_shotDir.isEmpty()) {
        QQuickItem *content = dialog()->property("contentItem").value<QQuickItem *>();
        for (QQuickItem *spinner : m_window.allItems()) {
            if (QByteArray(spinner->metaObject()->className()).contains("BusyIndicator")
                && content->isAncestorOf(spinner) && spinner->property("running").toBool())
                QTRY_COMPARE(spinner->opacity(), 1.0);
        }
    }
    screenshot("logging-in");
    // The faults are cleared before the log-in finishes, so its remaining requests are answered at
    // full speed.
    m_sim.ddm().set_faults(osim::ddm::Faults{});

    QTRY_VERIFY_WITH_TIMEOUT(m_model->ddmLoggedIn(), kSlow);
    QCOMPARE(status(), QStringLiteral("Connected"));
    QVERIFY(m_statuses.contains(QStringLiteral("Identifying...")));
    QVERIFY(m_statuses.contains(QStringLiteral("Connecting...")));
    QCOMPARE(m_sim.ddm().stats().logins, before.logins + 1);
    // One log-in and one accepted token show that the session went through the token step.
    QCOMPARE(m_sim.ddm().stats().tokens_accepted, before.tokens_accepted + 1);
    QCOMPARE(m_sim.ddm().sessions(), size_t(1));

    QQuickItem *chooser = inDialog("domainSelection");
    // "<unmanaged>" comes first, ahead of the two configured domains, and it is selected right
    // after log-in.
    QTRY_COMPARE_WITH_TIMEOUT(chooser->property("model").toStringList(),
                              (QStringList{"<unmanaged>", "Main Stage", "Studio B"}), kSlow);
    QTRY_COMPARE(chooser->property("currentText").toString(), QStringLiteral("<unmanaged>"));
    QVERIFY(WindowHarness::shown(chooser));
    QCOMPARE(okButton()->property("text").toString(), QStringLiteral("Log Out"));
    QVERIFY(okButton()->isEnabled());
    // The address, user name and password fields are locked while logged in.
    for (const char *field : {"selectDDMByIPAddressEdit", "userName", "password"})
        QVERIFY(!inDialog(field)->isEnabled());
    screenshot("logged-in");
}

void tst_WindowDomain::choosingADomainBringsItsRacks()
{
    QQuickItem *chooser = inDialog("domainSelection");
    m_window.click(chooser);
    QTRY_VERIFY(chooser->property("popupOpen").toBool());
    QObject *popup = chooser->property("popupObject").value<QObject *>();
    QQuickItem *entries = popup->property("contentItem").value<QQuickItem *>();
    QStringList shownEntries;
    // Walks comboEntry_0, comboEntry_1 and so on until no item has the next name; each entry's
    // text comes from its first child.
    for (int i = 0; QQuickItem *entry = m_window.itemIn(entries, QStringLiteral("comboEntry_%1").arg(i)); ++i) {
        QVERIFY(WindowHarness::shown(entry));
        shownEntries << entry->childItems().value(0)->property("text").toString();
    }
    QCOMPARE(shownEntries, (QStringList{"<unmanaged>", "Main Stage", "Studio B"}));
    screenshot("domain-list");

    // Entry 1 is "Main Stage", by the order checked just above.
    m_window.click(m_window.itemIn(entries, QStringLiteral("comboEntry_1")));
    QTRY_VERIFY(!popup->property("visible").toBool());
    QTRY_COMPARE_WITH_TIMEOUT(m_model->ddmActiveDomain(), QStringLiteral("Main Stage"), kSlow);
    QCOMPARE(chooser->property("currentText").toString(), QStringLiteral("Main Stage"));
    // The domain's racks, found through the manager, join the list; those of
    // the other domain do not. Ad hoc browsing stays permitted inside a
    // domain, so the racks advertised on the network stay listed.
    QTRY_COMPARE_WITH_TIMEOUT(listedRacks(), sorted(kAdHoc + kMainStage), kSlow);
    QTRY_VERIFY_WITH_TIMEOUT(rowsShown(kMainStage), kSlow);
    // A positive count shows that the domain's racks were looked up through the manager.
    QVERIFY(m_sim.ddm().stats().lookups > 0);
    screenshot("domain-chosen");
    closeDialog();
    // The main window names the domain and opens the dialog again.
    QQuickItem *domainButton = m_window.item(QStringLiteral("domainConfigurationButton"));
    QVERIFY(WindowHarness::shown(domainButton));
    QCOMPARE(domainButton->property("text").toString(), QStringLiteral("Domain: Main Stage"));
    m_window.click(domainButton);
    QTRY_VERIFY(dialog()->property("opened").toBool());
    m_window.settle();
    closeDialog();
}

void tst_WindowDomain::aManagedRacksGainGoesThroughTheManager()
{
    m_window.click(m_window.item(QStringLiteral("deviceRow_FOH Left")));
    // Clicking the row is what selects the rack.
    QCOMPARE(m_window.property("selectedDeviceName").toString(), QStringLiteral("FOH Left"));
    // Sixteen panels, one per preamp in the "FOH Left" spec built in SimWorld.
    QTRY_COMPARE_WITH_TIMEOUT(m_window.itemsStartingWith(QStringLiteral("preampPanel_")).size(), 16, kSlow);
    QTRY_VERIFY_WITH_TIMEOUT(m_window.item("preampGridArea")->isVisible(), kSlow);
    cDTDevice *rack = m_model->findDevice(QStringLiteral("FOH Left"));
    QVERIFY(rack);
    // Waits until the model has read the rack's starting gain, so the drag below starts from a
    // known value.
    QTRY_VERIFY_WITH_TIMEOUT(rack->preamp(9) && rack->preamp(9)->gain() == 0x8000, kSlow);
    const SimWorld::Preamp before = m_sim.managedPreamp("FOH Left", 9);
    QCOMPARE(before.gain, uint16_t(0x8000));
    const uint32_t forwarded = m_sim.ddm().stats().conmon_forwarded;

    // 3 pixels set the anchor; 50 more upwards are +8 dB.
    QQuickItem *panel = m_window.item(QStringLiteral("preampPanel_9"));
    m_window.drag(m_window.itemIn(panel, "gainKnob"), {QPoint(0, -3), QPoint(0, -53)});
    // Checked without waiting: the model already holds the new gain when the drag returns. For
    // this drag, 0x8000 becomes 0x8800.
    QCOMPARE(rack->preamp(9)->gain(), 0x8800u);
    QTRY_COMPARE_WITH_TIMEOUT(m_sim.managedPreamp("FOH Left", 9).gain, uint16_t(0x8800), kSlow);
    // More set commands than before show that the rack itself was written, not just the model.
    QVERIFY(m_sim.managedPreamp("FOH Left", 9).setCommands > before.setCommands);
    // It went through the manager's tunnel; the neighbours kept theirs.
    QVERIFY(m_sim.ddm().stats().conmon_forwarded > forwarded);
    // Preamp 8 is the neighbour on this rack, and its gain must not have moved.
    QCOMPARE(m_sim.managedPreamp("FOH Left", 8).gain, uint16_t(0x8000));
    screenshot("managed-rack");
}

void tst_WindowDomain::anotherDomainSwapsTheManagedRacks()
{
    openDialog();
    QQuickItem *chooser = inDialog("domainSelection");
    QCOMPARE(chooser->property("currentText").toString(), QStringLiteral("Main Stage"));
    m_window.click(chooser);
    QTRY_VERIFY(chooser->property("popupOpen").toBool());
    QObject *popup = chooser->property("popupObject").value<QObject *>();
    // Entry 2 is "Studio B", the domain that holds only "Booth".
    m_window.click(m_window.itemIn(popup->property("contentItem").value<QQuickItem *>(), "comboEntry_2"));
    QTRY_VERIFY(!popup->property("visible").toBool());
    QTRY_COMPARE_WITH_TIMEOUT(m_model->ddmActiveDomain(), QStringLiteral("Studio B"), kSlow);
    // Both FOH racks leave and Booth joins, while the ad hoc racks stay listed.
    QTRY_COMPARE_WITH_TIMEOUT(listedRacks(), (QStringList{"Booth", "Drum Riser", "Stage Left"}), kSlow);
    QTRY_VERIFY_WITH_TIMEOUT(rowsShown({QStringLiteral("Booth")}), kSlow);
    QCOMPARE(chooser->property("currentText").toString(), QStringLiteral("Studio B"));
    closeDialog();
}

void tst_WindowDomain::logOutReturnsToTheAdHocRacks()
{
    openDialog();
    QCOMPARE(status(), QStringLiteral("Connected"));
    // Reopening after a log-in shows an empty password field.
    QCOMPARE(inDialog("password")->property("text").toString(), QString());
    QCOMPARE(okButton()->property("text").toString(), QStringLiteral("Log Out"));
    m_window.click(okButton());
    QTRY_VERIFY_WITH_TIMEOUT(!m_model->ddmLoggedIn(), kSlow);
    QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("Disconnected"), kSlow);
    QTRY_COMPARE_WITH_TIMEOUT(m_sim.ddm().sessions(), size_t(0), kSlow);
    QVERIFY(!WindowHarness::shown(inDialog("domainSelection")));
    QCOMPARE(okButton()->property("text").toString(), QStringLiteral("Log In"));
    QVERIFY(inDialog("userName")->isEnabled());
    closeDialog();
    QTRY_COMPARE_WITH_TIMEOUT(listedRacks(), kAdHoc, kSlow);
    QTRY_VERIFY_WITH_TIMEOUT(rowsShown(kAdHoc), kSlow);
    // Booth's row is gone entirely, not just hidden.
    QVERIFY(!m_window.item(QStringLiteral("deviceRow_Booth")));
}

void tst_WindowDomain::autodetectedFindsTheManagerOnTheNetwork()
{
    openDialog();
    QCOMPARE(inDialog("password")->property("text").toString(), QString());
    // Switching to Autodetected hides the address field, while the user name typed earlier stays.
    m_window.click(inDialog("autoButton"));
    QTRY_VERIFY(inDialog("autoButton")->property("checked").toBool());
    QVERIFY(!inDialog("manualButton")->property("checked").toBool());
    QTRY_VERIFY(!WindowHarness::shown(inDialog("selectDDMByIPAddressEdit")));
    QCOMPARE(inDialog("userName")->property("text").toString(), QStringLiteral("engineer"));
    type("password", QString::fromLatin1(kPassword));
    screenshot("autodetected");
    const osim::ddm::Stats before = m_sim.ddm().stats();
    logIn();
    // "Discovering..." shows that the manager was found through the mDNS advert, not by a typed
    // address.
    QVERIFY2(m_statuses.contains(QStringLiteral("Discovering...")), qPrintable(m_statuses.join(',')));
    // No wait is needed, because logIn() returned only after the busy state ended.
    QVERIFY(m_model->ddmLoggedIn());
    QCOMPARE(status(), QStringLiteral("Connected"));
    QCOMPARE(m_sim.ddm().stats().logins, before.logins + 1);
    QTRY_VERIFY_WITH_TIMEOUT(WindowHarness::shown(inDialog("domainSelection")), kSlow);

    m_window.click(okButton());
    QTRY_VERIFY_WITH_TIMEOUT(!m_model->ddmLoggedIn(), kSlow);
    m_window.click(inDialog("manualButton"));
    QTRY_VERIFY(WindowHarness::shown(inDialog("selectDDMByIPAddressEdit")));
    // Switching back to manual shows the address typed earlier, still kept in the field.
    QCOMPARE(inDialog("selectDDMByIPAddressEdit")->property("text").toString(), QStringLiteral("127.0.0.1"));
    closeDialog();
}

QTEST_MAIN(tst_WindowDomain)
#include "tst_window_domain.moc"
