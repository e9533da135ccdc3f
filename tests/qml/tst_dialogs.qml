import QtQuick 2.12
import QtTest 1.2
import TamselComponents 1.0
import "qrc:/"

// The firmware update dialog, the interface dialog and the About box over
// small stand-ins for the rack and the device list. The root plays the main
// window's part (its size, developer mode and the hover registry).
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

    // A rack as the dialog sees it; remembers the folders it was asked to
    // update from.
    component StubRack: QtObject {
        property string name: "Stage Left"
        property string displayName: name
        property string firmwareVersion: "V1.4"
        property bool firmwareUpdateInProgress: false
        property var folders: []
        function updateFirmware(folder) { folders = folders.concat([folder]) }
    }

    StubRack { id: rack }

    Component {
        id: rackComponent
        StubRack {}
    }

    // The device list's interface members; remembers what it was asked.
    QtObject {
        id: stubList
        property var conmonAvailableNICs: []
        property int conmonPrimaryNICIndex: -1
        property int conmonSecondaryNICIndex: -1
        property bool readyToShutDown: false
        property var applied: []
        property int quits: 0
        signal nicSettingsChanged()
        function setActiveNICs(p, s) { applied = applied.concat([[p, s]]) }
        function quit() { quits++ }
    }

    FirmwareUpdate {
        id: firmware
        builtInFirmwarePath: "file:///tmp/korvel-ostrand-utility-Ab12/defaultFirmware"
        builtInFirmwareVersion: "V1.5"
    }

    ConMonInterfaceSettings {
        id: interfaces
        deviceList: stubList
    }

    HelpPopup {
        id: about
        versionText: "Korvel Ostrand Utility Software V1.0.0 \nOstrand Firmware V1.5"
    }

    // A control inside a pop-up, found by its objectName.
    function inside(popup, name) {
        return findNamed(popup.contentItem, name)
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

    // Shown when it and every item above it up to the pop-up are visible.
    function shown(item) {
        for (var i = item; i; i = i.parent) {
            if (!i.visible)
                return false
        }
        return true
    }

    TestCase {
        name: "FirmwareUpdate"
        when: windowShown

        function init() {
            root.developerMode = false
            rack.folders = []
            rack.firmwareUpdateInProgress = false
            firmware.platformOs = Qt.platform.os
            firmware.useBuiltInFirmware()
        }

        function cleanup() {
            if (firmware.opened || firmware.visible)
                firmware.close()
            tryCompare(firmware, "visible", false)
        }

        function openFor(device) {
            firmware.startUpdate(device)
            tryCompare(firmware, "opened", true)
        }

        function button(row, name) {
            return findNamed(inside(firmware, row), name)
        }

        function test_showsTheRackAndBothVersions() {
            openFor(rack)
            compare(inside(firmware, "firmwareQuestion").text, "Update firmware on device Stage Left?")
            compare(inside(firmware, "firmwareCurrentVersion").text, "Current version: V1.4")
            compare(inside(firmware, "firmwareNewVersion").text, "New version: V1.5")
            compare(inside(firmware, "firmwareSelected").text,
                    "Selected firmware: /tmp/korvel-ostrand-utility-Ab12/defaultFirmware")
            var notice = inside(firmware, "firmwareNotice")
            compare(notice.text.split("\n").length, 5)
            verify(notice.text.indexOf("Do not switch off the device during the update.") > 0)
            // Every notice line fits on one line in a window of the usual size.
            compare(notice.lineCount, 5)
            verify(!shown(inside(firmware, "selectFirmwareFolderButton")))
            // The version read later shows at once.
            rack.firmwareVersion = "V1.5"
            compare(inside(firmware, "firmwareCurrentVersion").text, "Current version: V1.5")
            rack.firmwareVersion = "V1.4"
            // The dialog lies inside the window.
            verify(firmware.width <= root.width && firmware.height <= root.height)
            verify(firmware.x >= 0 && firmware.y >= 0)
        }

        function test_okStartsTheUpdateFromTheBuiltInRelease() {
            openFor(rack)
            mouseClick(button("firmwareOkCancel", "okButton"))
            compare(rack.folders, ["//tmp//korvel-ostrand-utility-Ab12//defaultFirmware"])
            tryCompare(firmware, "visible", false)
        }

        function test_cancelAndEscapeChangeNothing() {
            openFor(rack)
            mouseClick(button("firmwareOkCancel", "cancelButton"))
            tryCompare(firmware, "visible", false)
            openFor(rack)
            keyClick(Qt.Key_Escape)
            tryCompare(firmware, "visible", false)
            compare(rack.folders, [])
        }

        function test_okIsDisabledWhileTheRackUpdates() {
            rack.firmwareUpdateInProgress = true
            openFor(rack)
            verify(!button("firmwareOkCancel", "okButton").enabled)
            mouseClick(button("firmwareOkCancel", "okButton"))
            compare(rack.folders, [])
            rack.firmwareUpdateInProgress = false
            verify(button("firmwareOkCancel", "okButton").enabled)
        }

        function test_aRackThatLeavesClosesTheDialog() {
            var leaving = rackComponent.createObject(root, { "name": "Drum Riser" })
            openFor(leaving)
            compare(inside(firmware, "firmwareQuestion").text, "Update firmware on device Drum Riser?")
            leaving.destroy()
            tryCompare(firmware, "visible", false)
            compare(firmware.device, null)
        }

        // shown: what the dialog shows; engine: what the rack's update is
        // given (the engine's folder form doubles "/").
        function test_displayedPath_data() {
            return [
                { tag: "built-in release on Linux", os: "linux", url: "file:///tmp/kou-x/defaultFirmware",
                  shown: "/tmp/kou-x/defaultFirmware", engine: "//tmp//kou-x//defaultFirmware" },
                { tag: "drive letter on Windows", os: "windows", url: "file:///D:/Firmware/Rel",
                  shown: "D:\\Firmware\\Rel", engine: "D:\\Firmware\\Rel" },
                { tag: "blank in a folder name", os: "linux", url: "file:///home/eng/New%20Firmware",
                  shown: "/home/eng/New Firmware", engine: "//home//eng//New Firmware" },
                { tag: "escaped hash and percent", os: "linux", url: "file:///srv/fw%23%25",
                  shown: "/srv/fw#%", engine: "//srv//fw#%" },
                { tag: "blank on Windows", os: "windows", url: "file:///C:/Program%20Files/Rel",
                  shown: "C:\\Program Files\\Rel", engine: "C:\\Program Files\\Rel" },
                { tag: "a stray percent is kept", os: "linux", url: "file:///tmp/100%",
                  shown: "/tmp/100%", engine: "//tmp//100%" },
            ]
        }

        function test_displayedPath(row) {
            firmware.platformOs = row.os
            compare(firmware.makeDisplayedPath(row.url), row.shown)
            compare(firmware.makeEnginePath(row.url), row.engine)
        }

        // The rack has the release already: OK asks again before anything is
        // sent; another folder (whose version is not known) does not.
        function test_theVersionInstalledAlreadyAsksFirst() {
            rack.firmwareVersion = "V1.5"
            openFor(rack)
            var again = firmware.sameVersionConfirm
            verify(again)
            mouseClick(button("firmwareOkCancel", "okButton"))
            tryCompare(again, "opened", true)
            compare(again.messageText, "Stage Left already has firmware V1.5. Install it again?")
            compare(rack.folders, [])
            mouseClick(findNamed(again.contentItem, "cancelButton"))
            tryCompare(again, "visible", false)
            compare(rack.folders, [])

            openFor(rack)
            mouseClick(button("firmwareOkCancel", "okButton"))
            tryCompare(again, "opened", true)
            mouseClick(findNamed(again.contentItem, "okButton"))
            tryCompare(again, "visible", false)
            compare(rack.folders, ["//tmp//korvel-ostrand-utility-Ab12//defaultFirmware"])
            rack.firmwareVersion = "V1.4"
        }

        function test_developerPicksAnotherFolder() {
            root.developerMode = true
            openFor(rack)
            var choose = inside(firmware, "selectFirmwareFolderButton")
            verify(shown(choose))
            compare(choose.text, "Select Firmware Folder")
            firmware.folderChosen("file:///home/eng/Release%202")
            compare(inside(firmware, "firmwareSelected").text, "Selected firmware: /home/eng/Release 2")
            mouseClick(button("firmwareOkCancel", "okButton"))
            compare(rack.folders, ["//home//eng//Release 2"])

            // The choice stays for the next update while developer mode is on...
            openFor(rack)
            compare(inside(firmware, "firmwareSelected").text, "Selected firmware: /home/eng/Release 2")
            firmware.close()
            // ...and without it the built-in release is used again.
            root.developerMode = false
            openFor(rack)
            verify(!shown(inside(firmware, "selectFirmwareFolderButton")))
            mouseClick(button("firmwareOkCancel", "okButton"))
            compare(rack.folders, ["//home//eng//Release 2",
                                   "//tmp//korvel-ostrand-utility-Ab12//defaultFirmware"])
        }

        function test_folderChooserAsksForAFolder() {
            root.developerMode = true
            openFor(rack)
            mouseClick(inside(firmware, "selectFirmwareFolderButton"))
            var chooser = firmware.folderDialog
            verify(chooser !== null)
            tryCompare(chooser, "opened", true)
            compare(inside(chooser, "fileChooserTitle").text, "Please Choose the Firmware Folder")
            verify(chooser.selectFolder)
            compare(chooser.folder, "/tmp/korvel-ostrand-utility-Ab12/defaultFirmware")
            // Inside the window, over the dialog that opened it.
            verify(chooser.x >= 0 && chooser.y >= 0)
            verify(chooser.x + chooser.width <= root.width && chooser.y + chooser.height <= root.height)
            // Folders only; a typed folder is taken as it is.
            verify(!chooser.listing.showFiles)
            var name = inside(chooser, "fileChooserName")
            name.text = "/usr/share"
            mouseClick(findNamed(inside(chooser, "fileChooserButtons"), "okButton"))
            tryCompare(chooser, "visible", false)
            compare(inside(firmware, "firmwareSelected").text, "Selected firmware: /usr/share")
            // One that does not exist is refused where it was typed.
            mouseClick(inside(firmware, "selectFirmwareFolderButton"))
            tryCompare(chooser, "opened", true)
            compare(chooser.currentFolder, "/usr/share")
            name.text = "/no/such/folder"
            mouseClick(findNamed(inside(chooser, "fileChooserButtons"), "okButton"))
            verify(chooser.opened)
            compare(inside(chooser, "fileChooserMessage").text, "There is no folder /no/such/folder.")
            chooser.close()
            tryCompare(chooser, "visible", false)
            compare(inside(firmware, "firmwareSelected").text, "Selected firmware: /usr/share")
        }
    }

    TestCase {
        name: "ConMonInterfaceSettings"
        when: windowShown

        function init() {
            stubList.conmonAvailableNICs = ["Ethernet 02:00:00:0a:3f:7b", "Ethernet 2 02:00:00:0a:3f:7c", "NONE"]
            stubList.conmonPrimaryNICIndex = 0
            stubList.conmonSecondaryNICIndex = 2
            stubList.readyToShutDown = false
            stubList.applied = []
            stubList.quits = 0
            interfaces.applying = false
        }

        function cleanup() {
            interfaces.close()
            tryCompare(interfaces, "visible", false)
        }

        function openDialog() {
            interfaces.populateSelections()
            interfaces.open()
            tryCompare(interfaces, "opened", true)
        }

        function combo(name) { return inside(interfaces, name) }
        function okButton() { return findNamed(inside(interfaces, "interfaceOkCancel"), "okButton") }
        function cancelButton() { return findNamed(inside(interfaces, "interfaceOkCancel"), "cancelButton") }

        function test_showsTheCurrentChoice() {
            openDialog()
            compare(combo("primaryCombo").model, stubList.conmonAvailableNICs)
            // The primary is not offered as the secondary.
            compare(combo("secondaryCombo").model, ["Ethernet 2 02:00:00:0a:3f:7c", "NONE"])
            compare(combo("primaryCombo").currentText, "Ethernet 02:00:00:0a:3f:7b")
            compare(combo("secondaryCombo").currentText, "NONE")
            // Nothing changed yet, and it says so.
            verify(!okButton().enabled)
            compare(inside(interfaces, "interfaceOkReason").text, "This is the interface choice in use")
            compare(interfaces.width, 450)
            compare(interfaces.height, 450)
        }

        // p and s: the chosen interfaces (list indexes); 2 is "NONE". The
        // same interface twice can not be chosen: it is not offered.
        function test_okNeedsAUsableChange_data() {
            return [
                { tag: "unchanged", p: 0, s: 2, offered: true, ok: false,
                  why: "This is the interface choice in use" },
                { tag: "another primary", p: 1, s: 2, offered: true, ok: true, why: "" },
                { tag: "a secondary added", p: 0, s: 1, offered: true, ok: true, why: "" },
                { tag: "the same interface twice", p: 0, s: 0, offered: false, ok: false,
                  why: "This is the interface choice in use" },
                { tag: "the other interface twice", p: 1, s: 1, offered: false, ok: true, why: "" },
                { tag: "none for both", p: 2, s: 2, offered: true, ok: true, why: "" },
                { tag: "no primary chosen", p: -1, s: 1, offered: true, ok: false,
                  why: "Choose a primary interface" },
            ]
        }

        function test_okNeedsAUsableChange(row) {
            openDialog()
            combo("primaryCombo").currentIndex = row.p
            compare(interfaces.chooseSecondary(row.s), row.offered)
            verify(interfaces.primaryIndex !== interfaces.secondaryIndex || interfaces.primaryIndex === 2)
            compare(okButton().enabled, row.ok)
            compare(inside(interfaces, "interfaceOkReason").text, row.why)
            compare(shown(inside(interfaces, "interfaceOkReason")), row.why !== "")
        }

        function test_choosingWithTheMouseAndApplying() {
            openDialog()
            var secondary = combo("secondaryCombo")
            mouseClick(secondary)
            tryCompare(secondary, "popupOpen", true)
            // Its first entry: Ethernet 2 (Ethernet is the primary).
            var entry = findNamed(secondary.popupObject.contentItem, "comboEntry_0")
            mouseClick(entry)
            tryCompare(secondary.popupObject, "visible", false)
            compare(secondary.currentText, "Ethernet 2 02:00:00:0a:3f:7c")
            compare(interfaces.secondaryIndex, 1)
            verify(okButton().enabled)

            mouseClick(okButton())
            compare(stubList.applied, [[0, 1]])
            // Waiting for the engine: no buttons, the dialog stays, Escape too.
            verify(!shown(okButton()))
            verify(!shown(cancelButton()))
            keyClick(Qt.Key_Escape)
            verify(interfaces.opened)

            // The change is reported: only the way out is left.
            stubList.readyToShutDown = true
            verify(!shown(inside(interfaces, "interfaceChoice")))
            var done = inside(interfaces, "interfaceDone")
            verify(shown(done))
            compare(inside(interfaces, "interfaceDoneMessage").text,
                    "Interface changes applied\nPlease close and re-run application")
            var close = inside(interfaces, "closeApplicationButton")
            compare(close.text, "Close Application")
            mouseClick(close)
            compare(stubList.quits, 1)
            compare(stubList.applied, [[0, 1]])
        }

        function test_cancelChangesNothing() {
            openDialog()
            combo("primaryCombo").currentIndex = 1
            mouseClick(cancelButton())
            tryCompare(interfaces, "visible", false)
            compare(stubList.applied, [])
            // Opened again, it shows the current choice, not the abandoned one.
            openDialog()
            compare(combo("primaryCombo").currentIndex, 0)
        }

        function test_escapeDoesNotClose() {
            openDialog()
            keyClick(Qt.Key_Escape)
            verify(interfaces.opened)
        }

        function test_newInterfaceListRefillsTheChoosers() {
            openDialog()
            stubList.conmonAvailableNICs = ["Wired 02:00:00:00:00:01", "NONE"]
            stubList.conmonPrimaryNICIndex = 1
            stubList.conmonSecondaryNICIndex = 1
            stubList.nicSettingsChanged()
            compare(combo("primaryCombo").model, ["Wired 02:00:00:00:00:01", "NONE"])
            compare(combo("primaryCombo").currentText, "NONE")
            compare(combo("secondaryCombo").currentText, "NONE")
            verify(!okButton().enabled)
            combo("primaryCombo").currentIndex = 0
            verify(okButton().enabled)
        }

        function test_reportedChangeOpensTheWayOut() {
            // However the change came about, closing is all that is left.
            stubList.readyToShutDown = true
            tryCompare(interfaces, "opened", true)
            verify(shown(inside(interfaces, "closeApplicationButton")))
            stubList.readyToShutDown = false
        }
    }

    TestCase {
        name: "HelpPopup"
        when: windowShown

        function test_versionAndNotice() {
            about.open()
            tryCompare(about, "opened", true)
            var lines = inside(about, "aboutText").text.split("\n")
            compare(lines.length, 4)
            compare(lines[0], "Korvel Ostrand Utility Software V1.0.0 ")
            compare(lines[1], "Ostrand Firmware V1.5")
            compare(about.width, 550)
            var text = inside(about, "aboutText")
            // Every line fits the box unwrapped.
            compare(text.lineCount, 4)
            verify(about.height >= text.height + 30 + 40)
            mouseClick(inside(about, "aboutOk"))
            tryCompare(about, "visible", false)
        }
    }
}
