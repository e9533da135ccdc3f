import QtQuick 2.12
import QtTest 1.2
import TamselComponents 1.0
import "qrc:/"

// The Domain Manager dialog over a stand-in for the device list's Domain
// Manager members. The root plays the main window's part.
Item {
    id: root
    width: 910
    height: 730

    property Item appWindow: root
    property bool developerMode: false

    function mainWindowWidth() { return root.width }
    function mainWindowHeight() { return root.height }
    function mapToMainWindow(item, x, y) { return item.mapToItem(root, x, y) }
    function tamselComponentSetHovered(comp) { interaction.setHovered(comp) }
    function tamselComponentCancelHovered(comp) { interaction.cancelHovered(comp) }
    function tamselComponentSetPressed(comp) { interaction.setPressed(comp) }
    function tamselComponentCancelPressed(comp) { interaction.cancelPressed(comp) }

    TamselInteraction { id: interaction }

    // Remembers every request the dialog made.
    QtObject {
        id: stubList
        property bool ddmLoggedIn: false
        property bool ddmLogInBusy: false
        property string ddmStatus: "Disconnected"
        property var ddmAvailableDomains: []
        property string ddmActiveDomain: ""
        property string ddmProblem: ""
        property string ddmTrustAddress: ""
        property string ddmTrustFingerprint: ""
        property string ddmTrustKnownFingerprint: ""
        property var calls: []
        function ddmLogOut() { calls = calls.concat([["out"]]) }
        function ddmLogInManual(host, user, password, key) { calls = calls.concat([["manual", host, user, password, key]]) }
        function ddmLogInAuto(user, password, key) { calls = calls.concat([["auto", user, password, key]]) }
        function ddmCancelLogIn() { calls = calls.concat([["cancel"]]) }
        function ddmSelectDomain(domain) { calls = calls.concat([["select", domain]]) }
    }

    DomainLogin {
        id: dialog
        deviceList: stubList
    }

    function findNamed(item, name) {
        if (!item)
            return null
        if (item.objectName === name)
            return item
        var kids = item.children
        for (var i = 0; i < kids.length; i++) {
            var found = findNamed(kids[i], name)
            if (found)
                return found
        }
        return null
    }
    function inside(name) { return findNamed(dialog.contentItem, name) }
    function shown(item) {
        for (var i = item; i; i = i.parent) {
            if (!i.visible)
                return false
        }
        return true
    }

    TestCase {
        name: "DomainLogin"
        when: windowShown

        function init() {
            stubList.ddmLoggedIn = false
            stubList.ddmLogInBusy = false
            stubList.ddmStatus = "Disconnected"
            stubList.ddmAvailableDomains = []
            stubList.ddmActiveDomain = ""
            stubList.ddmProblem = ""
            stubList.ddmTrustAddress = ""
            stubList.ddmTrustFingerprint = ""
            stubList.ddmTrustKnownFingerprint = ""
            stubList.calls = []
            inside("manualButton").checked = true
            inside("selectDDMByIPAddressEdit").text = ""
            inside("userName").text = ""
            dialog.open()
            tryCompare(dialog, "opened", true)
        }

        function cleanup() {
            if (dialog.opened || dialog.visible)
                dialog.close()
            tryCompare(dialog, "visible", false)
        }

        function button(name) { return findNamed(inside("domainOkCancel"), name) }

        function type(field, text) {
            mouseClick(inside(field))
            for (var i = 0; i < text.length; i++)
                keyClick(text[i])
        }

        function test_manualLogInCarriesServerUserAndPassword() {
            compare(button("okButton").text, "Log In")
            compare(button("cancelButton").text, "Close")
            verify(shown(inside("selectDDMByIPAddressEdit")))
            verify(!shown(inside("domainSelection")))
            type("selectDDMByIPAddressEdit", "10.0.0.5")
            type("userName", "engineer")
            type("password", "a&b=c")
            mouseClick(button("okButton"))
            compare(stubList.calls, [["manual", "10.0.0.5", "engineer", "a&b=c", ""]])
            // Return in the password field logs in as well.
            mouseClick(inside("password"))
            keyClick(Qt.Key_Return)
            compare(stubList.calls.length, 2)
        }

        function test_autodetectedHidesTheServerAndSendsNoHost() {
            mouseClick(inside("autoButton"))
            verify(!shown(inside("selectDDMByIPAddressEdit")))
            inside("userName").text = "engineer"
            inside("password").text = "ostrand"
            mouseClick(button("okButton"))
            compare(stubList.calls, [["auto", "engineer", "ostrand", ""]])
        }

        function test_passwordIsEmptyWhenTheDialogOpensAgain() {
            inside("password").text = "secret"
            mouseClick(button("cancelButton"))
            tryCompare(dialog, "visible", false)
            compare(inside("password").text, "")
            dialog.open()
            tryCompare(dialog, "opened", true)
            compare(inside("password").text, "")
        }

        // While logging in only Cancel works, and it (or Escape) stops the
        // log-in without closing the dialog.
        function test_busyOffersOnlyCancel() {
            verify(!inside("ddmBusyIndicator").running)
            stubList.ddmLogInBusy = true
            stubList.ddmStatus = "Connecting"
            verify(!button("okButton").enabled)
            verify(button("cancelButton").enabled)
            compare(button("cancelButton").text, "Cancel")
            compare(inside("ddmStatus").text, "Connecting")
            // The wait shows it is going on, and stops showing it after.
            verify(inside("ddmBusyIndicator").running)
            inside("password").text = "x"
            dialog.okPressed()
            compare(stubList.calls, [])
            mouseClick(button("cancelButton"))
            compare(stubList.calls, [["cancel"]])
            verify(dialog.opened)
            keyClick(Qt.Key_Escape)
            compare(stubList.calls, [["cancel"], ["cancel"]])
            verify(dialog.opened)
            stubList.ddmLogInBusy = false
            verify(!inside("ddmBusyIndicator").running)
            compare(button("cancelButton").text, "Close")
            // Not logging in, Escape closes like Close.
            keyClick(Qt.Key_Escape)
            tryCompare(dialog, "visible", false)
        }

        function test_aFailedLogInSaysWhyInTheDialog() {
            type("userName", "engineer")
            mouseClick(button("okButton"))
            verify(!shown(inside("ddmProblem")))
            stubList.ddmProblem = "The user name or password was not accepted."
            verify(shown(inside("ddmProblem")))
            compare(inside("ddmProblem").text, "The user name or password was not accepted.")
        }

        // No CA vouches for the manager: its key is shown and only a Trust
        // logs in with it; a changed key is a warning with both keys.
        function test_trustQuestionForFirstUseAndChangedKeys() {
            var key = "sha256//" + "A".repeat(43) + "="
            var before = "sha256//" + "B".repeat(43) + "="
            type("selectDDMByIPAddressEdit", "10.0.0.5")
            type("userName", "engineer")
            type("password", "pw")
            mouseClick(button("okButton"))
            verify(!shown(inside("ddmTrustQuestion")))
            stubList.ddmProblem = "The Domain Manager's key is not trusted yet."
            stubList.ddmTrustAddress = "10.0.0.5:8443"
            stubList.ddmTrustFingerprint = key
            verify(shown(inside("ddmTrustQuestion")))
            verify(!shown(inside("domainOkCancel")))
            verify(inside("ddmTrustText").text.indexOf("10.0.0.5:8443") >= 0)
            compare(inside("ddmTrustFingerprint").text, key)
            verify(!shown(inside("ddmTrustKnownFingerprint")))
            // Log In does nothing while the question is open.
            dialog.okPressed()
            compare(stubList.calls.length, 1)
            mouseClick(findNamed(inside("trustOkCancel"), "okButton"))
            compare(stubList.calls[1], ["manual", "10.0.0.5", "engineer", "pw", key])

            // The key changed since: a warning naming both, and Cancel leaves it.
            stubList.ddmTrustKnownFingerprint = before
            verify(shown(inside("ddmTrustQuestion")))
            verify(inside("ddmTrustText").text.indexOf("WARNING") === 0)
            verify(shown(inside("ddmTrustKnownFingerprint")))
            verify(inside("ddmTrustKnownFingerprint").text.indexOf(before) >= 0)
            compare(findNamed(inside("trustOkCancel"), "okButton").text, "Trust New Key")
            mouseClick(findNamed(inside("trustOkCancel"), "cancelButton"))
            verify(!shown(inside("ddmTrustQuestion")))
            verify(shown(inside("domainOkCancel")))
            compare(stubList.calls.length, 2)
        }

        function test_loggedInShowsDomainsAndLogsOut() {
            stubList.ddmLoggedIn = true
            stubList.ddmStatus = "Connected"
            compare(button("okButton").text, "Log Out")
            verify(!inside("userName").enabled)
            verify(!inside("password").enabled)
            verify(!inside("selectDDMByIPAddressEdit").enabled)
            verify(shown(inside("domainSelection")))

            stubList.ddmActiveDomain = "Studio B"
            stubList.ddmAvailableDomains = ["<unmanaged>", "Main Stage", "Studio B"]
            compare(inside("domainSelection").currentIndex, 2)
            // The active domain becomes "no domain": the chooser follows.
            stubList.ddmActiveDomain = "<unmanaged>"
            compare(inside("domainSelection").currentIndex, 0)
            // A name that is not listed leaves the choice alone.
            stubList.ddmActiveDomain = "Elsewhere"
            compare(inside("domainSelection").currentIndex, 0)

            mouseClick(button("okButton"))
            compare(stubList.calls, [["out"]])
        }

        function test_choosingADomainSelectsIt() {
            stubList.ddmLoggedIn = true
            stubList.ddmAvailableDomains = ["<unmanaged>", "Main Stage", "Studio B"]
            compare(inside("domainSelection").currentIndex, -1)
            var combo = inside("domainSelection")
            combo.currentIndex = 1
            combo.activated()
            compare(stubList.calls, [["select", "Main Stage"]])
        }
    }
}
