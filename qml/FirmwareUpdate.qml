import QtQuick 2.12
import QtQuick.Controls 2.12
import TamselComponents 1.0

// Asks before a rack's firmware is updated and starts the update. Progress and
// the outcome show in the main window: the rack's status text while it runs,
// a warning when it fails.
TamselPopup {
    id: firmwareUpdate
    objectName: "firmwareUpdate"

    // Guarded: turns null by itself when the rack leaves the network.
    property QtObject device: null
    property string builtInFirmwarePath: defaultFirmwarePath
    property string builtInFirmwareVersion: defaultFirmwareVersion
    property bool developerMode: (typeof appWindow !== "undefined" && appWindow) ? appWindow.developerMode : false
    property string platformOs: Qt.platform.os
    // The built-in release until a developer picks another folder.
    property string selectedFirmware: builtInFirmwarePath

    readonly property string displayedPath: makeDisplayedPath(selectedFirmware)
    // The widest text may take, so the dialog stays inside a narrow window.
    readonly property real maxTextWidth: Math.max(300, (parent ? parent.width : 900) - 80)

    readonly property var noticeLines: [
        "NOTE: Firmware update will cause the device to be rebooted, which will cause a brief loss of audio.",
        "Please ensure you are connected over ethernet, not WiFi.",
        "Do not switch off the device during the update.",
        "Do not attempt to control network audio IO sockets during update.",
        "We recommend that all Velloran consoles that can control this rack are switched off before updating."
    ]

    property var folderDialog: null
    // Asked before the release the rack already has is installed again.
    property alias sameVersionConfirm: sameVersionDialog

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: content.implicitWidth + 40
    height: content.implicitHeight + 60
    padding: 0

    function startUpdate(whichDevice) {
        device = whichDevice
        open()
    }

    // A folder URL as a plain path. A URL carries some characters escaped
    // ("%20" for a blank); the path must have them as they are, or a folder
    // with a blank in its name would not be found.
    function plainPath(url) {
        var path = String(url).replace(/^file:\/\/(\/([a-zA-Z]:))?/, "$2")
        try {
            path = decodeURIComponent(path)
        } catch (e) {
            // Not an escaped URL after all: take it as it is.
        }
        return path
    }

    // The folder as the user reads it, with the platform's separators.
    function makeDisplayedPath(url) {
        var path = plainPath(url)
        return platformOs === "windows" ? path.replace(/\//g, "\\") : path
    }

    // The folder in the form the engine's update takes ("/" doubled outside
    // Windows).
    function makeEnginePath(url) {
        var path = plainPath(url)
        return platformOs === "windows" ? path.replace(/\//g, "\\") : path.replace(/\//g, "//")
    }

    function chooseFolder() {
        if (!folderDialog)
            folderDialog = folderDialogComponent.createObject(firmwareUpdate.contentItem)
        folderDialog.folder = plainPath(selectedFirmware)
        folderDialog.open()
    }

    function folderChosen(url) {
        selectedFirmware = String(url)
    }

    function useBuiltInFirmware() {
        selectedFirmware = Qt.binding(function() { return firmwareUpdate.builtInFirmwarePath })
    }

    function confirm() {
        // Only the built-in release's version is known here.
        if (device && selectedFirmware === builtInFirmwarePath && builtInFirmwareVersion !== ""
                && device.firmwareVersion === builtInFirmwareVersion) {
            sameVersionDialog.device = device
            sameVersionDialog.folder = selectedFirmware
            sameVersionDialog.messageText = device.displayName + " already has firmware "
                    + builtInFirmwareVersion + ". Install it again?"
            close()
            sameVersionDialog.open()
            return
        }
        if (device)
            device.updateFirmware(makeEnginePath(selectedFirmware))
        close()
    }

    // Without developer mode the update always takes the built-in release.
    onDeveloperModeChanged: if (!developerMode) useBuiltInFirmware()
    onDeviceChanged: if (!device && opened) close()

    // The texts' natural widths: a text sized from its own implicit width
    // would wrap and resize itself in a loop.
    FontMetrics {
        id: noticeMetrics
        font.pixelSize: 14
    }

    TextMetrics {
        id: questionMetrics
        font.pixelSize: 18
        text: "Update firmware on device " + (firmwareUpdate.device ? firmwareUpdate.device.displayName : "") + "?"
    }

    TextMetrics {
        id: selectedMetrics
        font.pixelSize: 11
        text: "Selected firmware: " + firmwareUpdate.displayedPath
    }

    Column {
        id: content
        anchors.centerIn: parent
        spacing: 30

        Text {
            objectName: "firmwareQuestion"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(Math.ceil(questionMetrics.advanceWidth) + 2, firmwareUpdate.maxTextWidth)
            text: questionMetrics.text
            color: TamselEnums.plainBright
            font.pixelSize: 18
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
        }

        Text {
            objectName: "firmwareCurrentVersion"
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Current version: " + (firmwareUpdate.device ? firmwareUpdate.device.firmwareVersion : "")
            color: TamselEnums.plainBright
            font.pixelSize: 14
        }

        Text {
            objectName: "firmwareNewVersion"
            anchors.horizontalCenter: parent.horizontalCenter
            text: "New version: " + firmwareUpdate.builtInFirmwareVersion
            color: TamselEnums.plainBright
            font.pixelSize: 14
        }

        Text {
            objectName: "firmwareNotice"
            anchors.horizontalCenter: parent.horizontalCenter
            // As wide as the longest line, wrapped only in a narrow window.
            width: {
                var widest = 0
                for (var i = 0; i < firmwareUpdate.noticeLines.length; i++)
                    widest = Math.max(widest, noticeMetrics.advanceWidth(firmwareUpdate.noticeLines[i]))
                return Math.min(Math.ceil(widest) + 2, firmwareUpdate.maxTextWidth)
            }
            text: firmwareUpdate.noticeLines.join("\n")
            color: TamselEnums.plainBright
            font.pixelSize: 14
            lineHeight: 1.3
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
        }

        Text {
            objectName: "firmwareSelected"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(Math.ceil(selectedMetrics.advanceWidth) + 2, firmwareUpdate.maxTextWidth)
            text: selectedMetrics.text
            color: TamselEnums.plainBright
            font.pixelSize: 11
            wrapMode: Text.WrapAnywhere
            horizontalAlignment: Text.AlignHCenter
        }

        TamselButton {
            objectName: "selectFirmwareFolderButton"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 150
            height: 30
            text: "Select Firmware Folder"
            visible: firmwareUpdate.developerMode
            onClicked: firmwareUpdate.chooseFolder()
        }

        TamselOKCancel {
            objectName: "firmwareOkCancel"
            okEnabled: firmwareUpdate.device !== null && !firmwareUpdate.device.firmwareUpdateInProgress
            onOk: firmwareUpdate.confirm()
            onCancel: firmwareUpdate.close()
        }
    }

    TamselConfirmDialog {
        id: sameVersionDialog
        objectName: "firmwareSameVersionConfirm"
        // The rack and folder asked about, even if the selection moves.
        property QtObject device: null
        property string folder: ""
        onOk: {
            if (device && !device.firmwareUpdateInProgress)
                device.updateFirmware(firmwareUpdate.makeEnginePath(folder))
        }
        onDeviceChanged: if (!device && opened) close()
    }

    Component {
        id: folderDialogComponent

        TamselFileChooser {
            objectName: "firmwareFolderChooser"
            title: "Please Choose the Firmware Folder"
            selectFolder: true
            onAccepted: firmwareUpdate.folderChosen(listing.urlOf(path))
        }
    }
}
