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

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: content.width + 80
    height: content.height + 120
    padding: 0
    closePolicy: Popup.NoAutoClose

    // The password is never kept between openings.
    onAboutToShow: password.text = ""
    onClosed: password.text = ""

    function okPressed() {
        if (busy)
            return
        if (loggedIn)
            deviceList.ddmLogOut()
        else if (!manual)
            deviceList.ddmLogInAuto(userName.text, password.text)
        else
            deviceList.ddmLogInManual(selectDDMByIPAddressEdit.text, userName.text, password.text)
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
            cancelText: "Close"
            okEnabled: !domainLogin.busy
            cancelEnabled: !domainLogin.busy
            onOk: domainLogin.okPressed()
            onCancel: domainLogin.close()
        }
    }
}
