import QtQuick 2.12
import QtQuick.Controls 2.12
import TamselComponents 1.0

// Logs the PC in to a Domain Manager, shows the connection status, picks the
// current domain and logs out again. Everything shown comes from the device
// list's Domain Manager properties; the dialog closes only by its buttons.
TamselPopup {
    id: domainLogin
    objectName: "domainLogin"

    property QtObject deviceList: dtDeviceList
    readonly property bool loggedIn: deviceList ? deviceList.ddmLoggedIn : false
    readonly property bool busy: deviceList ? deviceList.ddmLogInBusy : false
    readonly property bool manual: manualButton.checked
    readonly property string problem: deviceList && deviceList.ddmProblem ? deviceList.ddmProblem : ""
    readonly property string trustFingerprint: deviceList && deviceList.ddmTrustFingerprint
                                               ? deviceList.ddmTrustFingerprint : ""
    readonly property string trustKnownFingerprint: deviceList && deviceList.ddmTrustKnownFingerprint
                                                    ? deviceList.ddmTrustKnownFingerprint : ""
    readonly property string trustAddress: deviceList && deviceList.ddmTrustAddress
                                           ? deviceList.ddmTrustAddress : ""
    // The last log-in stopped for the user's trust in the manager's key.
    property bool trustDismissed: false
    readonly property bool askingTrust: !trustDismissed && trustFingerprint !== "" && !busy && !loggedIn
    readonly property bool keyChanged: askingTrust && trustKnownFingerprint !== ""

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: content.width + 80
    height: content.height + 120
    padding: 0

    // Escape is the Cancel button: it stops a log-in, and otherwise closes.
    closePolicy: Popup.NoAutoClose

    // The password is never kept between openings.
    onAboutToShow: {
        password.text = ""
        trustDismissed = true
    }
    onClosed: password.text = ""

    function logIn(acceptedKey) {
        trustDismissed = false
        if (!manual)
            deviceList.ddmLogInAuto(userName.text, password.text, acceptedKey)
        else
            deviceList.ddmLogInManual(selectDDMByIPAddressEdit.text, userName.text, password.text, acceptedKey)
    }

    function okPressed() {
        if (busy || askingTrust)
            return
        if (loggedIn)
            deviceList.ddmLogOut()
        else
            logIn("")
    }

    function cancelPressed() {
        if (busy)
            deviceList.ddmCancelLogIn()
        else if (askingTrust)
            trustDismissed = true
        else
            close()
    }

    // Trusting the key shown logs in again with it; the engine remembers it
    // for this manager's address.
    function trustPressed() {
        if (!askingTrust)
            return
        logIn(trustFingerprint)
    }

    Shortcut {
        sequence: StandardKey.Cancel
        enabled: domainLogin.opened
        onActivated: domainLogin.cancelPressed()
    }

    function indexOfActive(entries) {
        var found = -1
        for (var i = 0; i < entries.length; i++) {
            if (entries[i] === deviceList.ddmActiveDomain)
                found = i
        }
        return found
    }

    function populateDomains() {
        var domains = deviceList.ddmAvailableDomains
        var entries = []
        for (var i = 0; i < domains.length; i++)
            entries.push(domains[i])
        domainSelection.model = entries
        domainSelection.currentIndex = indexOfActive(entries)
    }

    Connections {
        target: domainLogin.deviceList
        function onDdmAvailableDomainsChanged() {
            domainLogin.populateDomains()
        }
        function onDdmActiveDomainChanged() {
            var entries = domainSelection.model
            if (!entries || entries.length === 0)
                return
            var found = -1
            for (var i = 0; i < entries.length && found < 0; i++) {
                if (entries[i] === domainLogin.deviceList.ddmActiveDomain)
                    found = i
            }
            if (found >= 0)
                domainSelection.currentIndex = found
        }
    }

    component Label: Text {
        width: 120
        height: 50
        color: TamselEnums.plainBright
        font.pixelSize: 14
        verticalAlignment: Text.AlignVCenter
    }

    component Field: TextField {
        width: 220
        height: 50
        color: TamselEnums.plainBright
        font.pixelSize: 14
        enabled: !domainLogin.loggedIn
        selectByMouse: true
        selectionColor: TamselEnums.selectedTextBackground
        selectedTextColor: TamselEnums.selectedTextColour
    }

    Column {
        id: content
        anchors.centerIn: parent
        spacing: 20

        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "DDM Configuration"
            color: TamselEnums.plainBright
            font.pixelSize: 18
        }

        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 20

            RadioButton {
                id: manualButton
                objectName: "manualButton"
                checked: true
                // The style centres the circle on a button without text.
                text: "Manual"
                contentItem: Text {
                    leftPadding: manualButton.indicator.width + manualButton.spacing
                    text: manualButton.text
                    color: TamselEnums.plainBright
                    font.pixelSize: 14
                    verticalAlignment: Text.AlignVCenter
                }
            }

            RadioButton {
                id: autoButton
                objectName: "autoButton"
                // The style centres the circle on a button without text.
                text: "Autodetected"
                contentItem: Text {
                    leftPadding: autoButton.indicator.width + autoButton.spacing
                    text: autoButton.text
                    color: TamselEnums.plainBright
                    font.pixelSize: 14
                    verticalAlignment: Text.AlignVCenter
                }
            }
        }

        Row {
            height: 50

            Label {
                text: domainLogin.manual ? "DDM Server: " : " "
            }

            Field {
                id: selectDDMByIPAddressEdit
                objectName: "selectDDMByIPAddressEdit"
                visible: domainLogin.manual
                placeholderText: "Enter Host name or IP address"
            }
        }

        Row {
            Label {
                text: "User name:"
            }

            Field {
                id: userName
                objectName: "userName"
                maximumLength: 16
            }
        }

        Row {
            Label {
                text: "Password:"
            }

            Field {
                id: password
                objectName: "password"
                maximumLength: 16
                echoMode: TextInput.Password
                onAccepted: domainLogin.okPressed()
            }
        }

        Row {
            Label {
                height: 30
                text: "Status:"
            }

            Text {
                objectName: "ddmStatus"
                height: 30
                text: domainLogin.deviceList ? domainLogin.deviceList.ddmStatus : ""
                color: TamselEnums.plainBright
                font.pixelSize: 14
                verticalAlignment: Text.AlignVCenter
            }

            // A log-in can take a while (discovery waits up to 10 s): show
            // that it is going on.
            BusyIndicator {
                objectName: "ddmBusyIndicator"
                width: 30
                height: 30
                padding: 3
                // Keeps its place when idle, so the dialog does not resize.
                running: domainLogin.busy && domainLogin.opened
            }
        }

        // Why the last log-in failed, in the dialog itself.
        Text {
            objectName: "ddmProblem"
            width: 340
            visible: domainLogin.problem !== "" && !domainLogin.askingTrust && !domainLogin.busy
            text: domainLogin.problem
            color: TamselEnums.muteRed
            font.pixelSize: 14
            wrapMode: Text.Wrap
        }

        Column {
            objectName: "ddmTrustQuestion"
            visible: domainLogin.askingTrust
            spacing: 8

            Text {
                objectName: "ddmTrustText"
                width: 340
                text: domainLogin.keyChanged
                      ? "WARNING: the Domain Manager at " + domainLogin.trustAddress
                        + " shows a different key than the one trusted before. Trust the new key only if its"
                        + " administrator changed it."
                      : "First log-in to the Domain Manager at " + domainLogin.trustAddress
                        + ". Nothing has been sent yet. Trust its key only if it is the one its administrator"
                        + " gave you."
                color: domainLogin.keyChanged ? TamselEnums.muteRed : TamselEnums.plainBright
                font.pixelSize: 14
                wrapMode: Text.Wrap
            }

            Text {
                objectName: "ddmTrustFingerprint"
                width: 340
                text: domainLogin.trustFingerprint
                color: TamselEnums.tintBright
                font.pixelSize: 12
                font.family: "monospace"
                wrapMode: Text.WrapAnywhere
            }

            Text {
                objectName: "ddmTrustKnownFingerprint"
                width: 340
                visible: domainLogin.keyChanged
                text: "Trusted before: " + domainLogin.trustKnownFingerprint
                color: TamselEnums.plainMid
                font.pixelSize: 12
                font.family: "monospace"
                wrapMode: Text.WrapAnywhere
            }

            TamselOKCancel {
                objectName: "trustOkCancel"
                buttonWidth: 110
                okText: domainLogin.keyChanged ? "Trust New Key" : "Trust"
                cancelText: "Cancel"
                onOk: domainLogin.trustPressed()
                onCancel: domainLogin.trustDismissed = true
            }
        }

        Row {
            visible: domainLogin.loggedIn

            Label {
                height: 30
                text: "Current Domain:"
            }

            TamselComboBox {
                id: domainSelection
                objectName: "domainSelection"
                width: 160
                height: 30
                onActivated: domainLogin.deviceList.ddmSelectDomain(currentText)
            }
        }

        TamselOKCancel {
            objectName: "domainOkCancel"
            okText: domainLogin.loggedIn ? "Log Out" : "Log In"
            visible: !domainLogin.askingTrust
            cancelText: domainLogin.busy ? "Cancel" : "Close"
            okEnabled: !domainLogin.busy
            // A log-in can be stopped at any moment.
            cancelEnabled: true
            onOk: domainLogin.okPressed()
            onCancel: domainLogin.cancelPressed()
        }
    }
}
