import QtQuick 2.12
import QtQuick.Controls 2.12
import TamselComponents 1.0

// Chooses the PC's primary and secondary interface for the audio network.
// Once the change is applied the program has to be started again, so the
// dialog then only offers to close it.
TamselPopup {
    id: interfaceSettings
    objectName: "interfaceSettings"

    property QtObject deviceList: dtDeviceList
    // OK was pressed; waiting for the engine to report the change.
    property bool applying: false

    readonly property bool done: deviceList ? deviceList.readyToShutDown : false
    readonly property int entryCount: primaryCombo.model ? primaryCombo.model.length : 0
    readonly property int primaryIndex: primaryCombo.currentIndex
    // The secondary list leaves out the primary's interface; these are the
    // interface list's indexes of its entries.
    property var secondaryChoices: []
    readonly property int secondaryIndex: secondaryCombo.currentIndex >= 0
                                          && secondaryCombo.currentIndex < secondaryChoices.length
                                          ? secondaryChoices[secondaryCombo.currentIndex] : -1
    readonly property bool unchanged: deviceList !== null
                                      && primaryIndex === deviceList.conmonPrimaryNICIndex
                                      && secondaryIndex === deviceList.conmonSecondaryNICIndex
    readonly property bool choiceAcceptable: {
        if (!deviceList)
            return false
        var p = primaryIndex
        var s = secondaryIndex
        var none = entryCount - 1
        return p >= 0 && s >= 0 && !unchanged && (p !== s || p === none)
    }
    // Why OK can not be pressed ("" when it can).
    readonly property string okDisabledReason: choiceAcceptable ? ""
        : primaryIndex < 0 ? "Choose a primary interface"
        : secondaryIndex < 0 ? "Choose a secondary interface"
        : unchanged ? "This is the interface choice in use"
        : "The secondary interface must differ from the primary"

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: 450
    height: 450
    padding: 0
    closePolicy: Popup.NoAutoClose

    function populateSelections() {
        var nics = deviceList.conmonAvailableNICs
        var entries = []
        for (var i = 0; i < nics.length; i++)
            entries.push(nics[i])
        console.log("Model length " + entries.length)
        primaryCombo.model = entries
        primaryCombo.currentIndex = deviceList.conmonPrimaryNICIndex
        fillSecondary(deviceList.conmonSecondaryNICIndex)
    }

    // Offers every interface but the primary (and always "NONE"), keeping
    // `wanted` chosen when it is offered, else "NONE".
    function fillSecondary(wanted) {
        var entries = primaryCombo.model ? primaryCombo.model : []
        var none = entries.length - 1
        var choices = []
        var texts = []
        for (var i = 0; i < entries.length; i++) {
            // The chooser's own index: the binding may not have followed yet.
            if (i === primaryCombo.currentIndex && i !== none)
                continue
            choices.push(i)
            texts.push(entries[i])
        }
        secondaryChoices = choices
        secondaryCombo.model = texts
        var at = choices.indexOf(wanted)
        secondaryCombo.currentIndex = at >= 0 ? at : choices.indexOf(none)
    }

    // A secondary chooser entry by the interface list's index; false when
    // that interface is not offered.
    function chooseSecondary(index) {
        var at = secondaryChoices.indexOf(index)
        if (at < 0)
            return false
        secondaryCombo.currentIndex = at
        return true
    }

    function apply() {
        if (!choiceAcceptable)
            return
        applying = true
        deviceList.setActiveNICs(primaryIndex, secondaryIndex)
    }

    // The change is reported by the model, whoever asked for it: the window
    // behind is gone by then, so this is the only way left to close.
    onDoneChanged: if (done && !opened) open()

    Connections {
        target: interfaceSettings.deviceList
        function onNicSettingsChanged() {
            console.log("NIC settings changed")
            interfaceSettings.populateSelections()
        }
    }

    Column {
        objectName: "interfaceChoice"
        anchors.centerIn: parent
        spacing: 20
        visible: !interfaceSettings.done

        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Network Interfaces"
            color: TamselEnums.plainBright
            font.pixelSize: 18
        }

        Row {
            anchors.horizontalCenter: parent.horizontalCenter

            Text {
                width: 120
                height: 30
                text: "Primary:"
                color: TamselEnums.plainBright
                font.pixelSize: 14
                verticalAlignment: Text.AlignVCenter
            }

            TamselComboBox {
                id: primaryCombo
                objectName: "primaryCombo"
                width: 220
                height: 30
                onCurrentIndexChanged: interfaceSettings.fillSecondary(interfaceSettings.secondaryIndex)
            }
        }

        Row {
            anchors.horizontalCenter: parent.horizontalCenter

            Text {
                width: 120
                height: 30
                text: "Secondary:"
                color: TamselEnums.plainBright
                font.pixelSize: 14
                verticalAlignment: Text.AlignVCenter
            }

            TamselComboBox {
                id: secondaryCombo
                objectName: "secondaryCombo"
                width: 220
                height: 30
            }
        }

        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 250
            text: "Note: changing interface configuration will require the application to close"
            color: TamselEnums.plainBright
            font.pixelSize: 12
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
        }

        // Keeps its place while hidden, so nothing moves when OK is pressed.
        Item {
            anchors.horizontalCenter: parent.horizontalCenter
            width: okCancel.width
            height: okCancel.height

            TamselOKCancel {
                id: okCancel
                objectName: "interfaceOkCancel"
                visible: !interfaceSettings.applying
                okEnabled: interfaceSettings.choiceAcceptable
                onOk: interfaceSettings.apply()
                onCancel: interfaceSettings.close()
            }
        }

        Text {
            objectName: "interfaceOkReason"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 300
            height: 16
            visible: !interfaceSettings.applying && text !== ""
            text: interfaceSettings.okDisabledReason
            color: TamselEnums.plainBright
            font.pixelSize: 12
            horizontalAlignment: Text.AlignHCenter
            elide: Text.ElideRight
        }
    }

    Column {
        objectName: "interfaceDone"
        anchors.centerIn: parent
        spacing: 30
        visible: interfaceSettings.done

        Text {
            objectName: "interfaceDoneMessage"
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Interface changes applied\nPlease close and re-run application"
            color: TamselEnums.plainBright
            font.pixelSize: 16
            lineHeight: 1.5
            horizontalAlignment: Text.AlignHCenter
        }

        TamselButton {
            objectName: "closeApplicationButton"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 120
            height: 30
            text: "Close Application"
            onClicked: interfaceSettings.deviceList.quit()
        }
    }
}
