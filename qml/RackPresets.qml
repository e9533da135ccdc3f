import QtQuick 2.12
import QtQuick.Controls 2.12
import TamselComponents 1.0

// Saving and loading the selected rack's presets: the file choosers, the
// question that lists what a preset changes, the +48 V question and the
// warnings. The files are read and written by the rack's preset object; a
// file can also be handed in as a path (savePresetTo, previewPresetFrom), as
// the file choosers do.
Item {
    id: presets

    // Guarded: turns null by itself when the rack leaves the network, which
    // closes whatever was asked about it.
    property QtObject device: null
    readonly property QtObject rackPreset: device ? device.rackPreset : null

    readonly property alias loadConfirm: loadConfirm
    readonly property alias phantomConfirm: phantomConfirm
    readonly property alias warning: presetWarning
    property var saveDialog: null
    property var loadDialog: null

    function chooseSaveFile(whichDevice) {
        device = whichDevice
        if (!saveDialog)
            saveDialog = saveDialogComponent.createObject(presets)
        saveDialog.folder = presetFolder
        saveDialog.fileName = suggestedFileName()
        saveDialog.open()
    }

    function chooseLoadFile(whichDevice) {
        device = whichDevice
        if (!loadDialog)
            loadDialog = loadDialogComponent.createObject(presets)
        loadDialog.folder = presetFolder
        loadDialog.open()
    }

    function showWarning(text) {
        presetWarning.messageText = text
        presetWarning.open()
    }

    // Saves the rack's preset to a path or file: URL; false (with a warning
    // shown) when it could not be written.
    function savePresetTo(file) {
        if (!rackPreset)
            return false
        var why = rackPreset.save(String(file))
        if (why !== "") {
            showWarning("Preset not saved\n" + why)
            return false
        }
        return true
    }

    // Reads a preset and asks whether to load it; a refused file is shown
    // with its reason.
    function previewPresetFrom(file) {
        if (!rackPreset)
            return false
        if (!rackPreset.preview(String(file))) {
            showWarning("Preset not loaded\n" + rackPreset.previewError)
            return false
        }
        loadConfirm.open()
        return true
    }

    onDeviceChanged: {
        if (device)
            return
        loadConfirm.close()
        phantomConfirm.close()
    }

    // Both choosers start in the folder last used by either.
    property string presetFolder: ""

    // A rack's name as a file name: no folder separators, no leading dot.
    function suggestedFileName() {
        var name = device ? String(device.displayName) : ""
        name = name.replace(/[\/\\:*?"<>|\x00-\x1f]/g, "_").replace(/^\.+/, "").trim()
        return (name === "" ? "preset" : name) + ".json"
    }

    Component {
        id: saveDialogComponent

        TamselFileChooser {
            objectName: "presetSaveChooser"
            title: "Save Preset"
            saving: true
            defaultSuffix: "json"
            onAccepted: {
                presets.presetFolder = folder
                presets.savePresetTo(path)
            }
        }
    }

    Component {
        id: loadDialogComponent

        TamselFileChooser {
            objectName: "presetLoadChooser"
            title: "Load Preset"
            onAccepted: {
                presets.presetFolder = folder
                presets.previewPresetFrom(path)
            }
        }
    }

    // What the preset changes, one line per preamp; Load sends it.
    TamselPopup {
        id: loadConfirm
        objectName: "presetLoadConfirm"

        // Set when Load has answered, so closing otherwise (Cancel, Escape)
        // drops the preview.
        property bool answered: false
        // Kept from the preview while the question is shown: applying drops
        // the preview, and the closing question must not change under it.
        property var changes: []
        property string phantomOn: ""
        property string fileName: ""

        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(560, (parent ? parent.width : 600) - 40)
        height: loadContent.implicitHeight + 40
        padding: 0

        onAboutToShow: {
            answered = false
            changes = presets.rackPreset ? presets.rackPreset.previewChanges : []
            phantomOn = presets.rackPreset ? presets.rackPreset.phantomOnText : ""
            fileName = presets.rackPreset ? presets.rackPreset.previewFile : ""
        }
        onClosed: {
            if (!answered && presets.rackPreset)
                presets.rackPreset.discardPreview()
        }

        Column {
            id: loadContent
            anchors.centerIn: parent
            width: loadConfirm.width - 40
            spacing: 16

            Text {
                objectName: "presetLoadQuestion"
                width: parent.width
                text: "Load preset " + loadConfirm.fileName + " on " + (presets.device ? presets.device.displayName : "") + "?"
                color: TamselEnums.plainBright
                font.pixelSize: 18
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
            }

            Text {
                objectName: "presetNoChanges"
                width: parent.width
                visible: loadConfirm.changes.length === 0
                text: "The rack is already as in the preset."
                color: TamselEnums.plainBright
                font.pixelSize: 14
                horizontalAlignment: Text.AlignHCenter
            }

            TamselListBox {
                id: changeList
                objectName: "presetChangeList"
                width: parent.width
                // Up to ten lines; more scroll.
                height: Math.min(10, Math.max(1, loadConfirm.changes.length)) * 20 + 8
                visible: loadConfirm.changes.length > 0
                model: loadConfirm.changes

                delegate: Text {
                    width: ListView.view.width
                    height: 20
                    leftPadding: 4
                    verticalAlignment: Text.AlignVCenter
                    text: modelData
                    color: TamselEnums.plainBright
                    font.pixelSize: 12
                    elide: Text.ElideRight
                }
            }

            Text {
                objectName: "presetPhantomNote"
                width: parent.width
                visible: loadConfirm.phantomOn !== ""
                text: "The preset turns 48V on for " + loadConfirm.phantomOn
                      + ". You will be asked before it is turned on."
                color: TamselEnums.tintBright
                font.pixelSize: 14
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
            }

            TamselOKCancel {
                objectName: "presetLoadOkCancel"
                okText: "Load"
                okEnabled: loadConfirm.changes.length > 0
                onOk: {
                    loadConfirm.answered = true
                    if (loadConfirm.phantomOn !== "") {
                        phantomConfirm.open()
                    } else if (presets.rackPreset) {
                        presets.rackPreset.apply(false)
                    }
                    loadConfirm.close()
                }
                onCancel: loadConfirm.close()
            }
        }
    }

    // +48 V can damage gear not made for it: only "Enable 48V" turns it on.
    // "Leave Off" loads the rest; Escape loads nothing.
    TamselPopup {
        id: phantomConfirm
        objectName: "presetPhantomConfirm"

        property bool answered: false

        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(480, (parent ? parent.width : 500) - 40)
        height: phantomContent.implicitHeight + 40
        padding: 0

        onAboutToShow: answered = false
        onClosed: {
            if (!answered && presets.rackPreset)
                presets.rackPreset.discardPreview()
        }

        function answer(turnOn) {
            answered = true
            if (presets.rackPreset)
                presets.rackPreset.apply(turnOn)
            close()
        }

        Column {
            id: phantomContent
            anchors.centerIn: parent
            width: phantomConfirm.width - 40
            spacing: 20

            Text {
                objectName: "presetPhantomQuestion"
                width: parent.width
                text: "Enable 48V on " + loadConfirm.phantomOn + "?"
                color: TamselEnums.plainBright
                font.pixelSize: 16
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
            }

            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 10

                TamselButton {
                    objectName: "presetPhantomOn"
                    width: 100
                    height: 30
                    text: "Enable 48V"
                    onClicked: phantomConfirm.answer(true)
                }

                TamselButton {
                    objectName: "presetPhantomOff"
                    width: 100
                    height: 30
                    text: "Leave Off"
                    onClicked: phantomConfirm.answer(false)
                }
            }
        }
    }

    TamselWarningDialog {
        id: presetWarning
        objectName: "presetWarning"
        parent: Overlay.overlay
        width: Math.min(480, (parent ? parent.width : 500) - 40)
    }
}
