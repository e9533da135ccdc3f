import QtQuick 2.12
import QtQuick.Controls 2.12
import Tamsel 1.0

// Choosing a file to open or save, or a folder, inside the window: the
// platform's own chooser needs a window manager to be seen at all and does
// not read like the rest of the window. Enter opens a folder or takes a
// file, Backspace goes up a folder, typing jumps to a name, Escape cancels.
TamselPopup {
    id: chooser

    property string title: ""
    // Save: the name may be new, and an existing file is replaced only after
    // asking. Otherwise the file must exist.
    property bool saving: false
    // Chooses a folder rather than a file.
    property bool selectFolder: false
    property string acceptText: saving ? "Save" : selectFolder ? "Choose" : "Open"
    // Shown first; "All files" shows the rest.
    property string filterName: "Presets"
    property var nameFilters: ["*.json"]
    // Added to a saved name that has no suffix of its own.
    property string defaultSuffix: ""
    // Where the chooser starts when opened (a path), and the name it offers.
    property string folder: ""
    property string fileName: ""

    readonly property alias listing: listing
    readonly property alias nameField: nameField
    readonly property alias entryList: entries
    readonly property string currentFolder: listing.folder
    // Said for a moment after a refused name; otherwise why the folder could
    // not be listed.
    property string saying: ""
    readonly property string message: saying !== "" ? saying : listing.error

    signal accepted(string path)
    signal rejected()

    // Set when accepted, so closing otherwise counts as a cancel.
    property bool answered: false

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(760, (parent ? parent.width : 800) - 40)
    height: Math.min(560, (parent ? parent.height : 600) - 40)
    padding: 16

    function goTo(path) {
        if (path === "")
            return
        listing.folder = path
        entries.currentIndex = listing.count > 0 ? 0 : -1
        entries.view.positionViewAtBeginning()
        if (!saving)
            nameField.text = ""
    }

    function goUp() {
        var up = listing.parentFolder
        if (up !== "") {
            var from = listing.folder
            goTo(up)
            // Back on the folder just left, as file managers do.
            for (var i = 0; i < listing.count; ++i) {
                if (listing.pathAt(i) === from) {
                    entries.currentIndex = i
                    entries.view.positionViewAtIndex(i, ListView.Contain)
                    break
                }
            }
        }
    }


    function say(text) {
        saying = text
        messageTimer.restart()
    }

    // Enter on a row, a double click, or the accept button with a row chosen.
    function activate(i) {
        if (listing.isFolderAt(i)) {
            goTo(listing.pathAt(i))
            return
        }
        if (i >= 0)
            finish(listing.pathAt(i))
    }

    // The accept button and Enter in the name field.
    function acceptTyped() {
        var typed = nameField.text.trim()
        if (selectFolder) {
            finish(typed === "" ? listing.folder : listing.resolve(typed))
            return
        }
        if (typed === "") {
            if (entries.currentIndex >= 0 && !listing.isFolderAt(entries.currentIndex))
                finish(listing.pathAt(entries.currentIndex))
            else
                say(saving ? "Type a name for the file." : "Choose a file.")
            return
        }
        var path = listing.resolve(typed)
        if (listing.isFolder(path)) {
            goTo(path)
            if (saving)
                nameField.text = ""
            return
        }
        finish(path)
    }

    function finish(path) {
        if (selectFolder) {
            if (!listing.isFolder(path)) {
                say("There is no folder " + listing.shownPath(path) + ".")
                return
            }
        } else if (saving) {
            var base = path.substring(path.lastIndexOf("/") + 1)
            if (defaultSuffix !== "" && base.indexOf(".") < 0)
                path += "." + defaultSuffix
            var parentPath = path.substring(0, path.lastIndexOf("/"))
            if (!listing.isFolder(parentPath === "" ? "/" : parentPath)) {
                say("There is no folder " + listing.shownPath(parentPath) + ".")
                return
            }
            if (listing.exists(path)) {
                replaceQuestion.path = path
                replaceQuestion.messageText = path.substring(path.lastIndexOf("/") + 1)
                        + " already exists.\nReplace it?"
                replaceQuestion.open()
                return
            }
        } else if (!listing.exists(path)) {
            say("There is no file " + listing.shownPath(path) + ".")
            return
        }
        done(path)
    }

    function done(path) {
        answered = true
        // The next chooser starts where this one ended.
        folder = selectFolder ? path : path.substring(0, Math.max(1, path.lastIndexOf("/")))
        close()
        accepted(path)
    }

    onAboutToShow: {
        answered = false
        saying = ""
        allFiles.ownValue = false
        var start = folder !== "" && listing.isFolder(folder) ? folder : listing.homeFolder()
        listing.folder = ""
        goTo(start)
        nameField.text = saving ? fileName : ""
    }
    onOpened: {
        if (saving) {
            nameField.forceActiveFocus()
            // The name without its suffix, ready to be typed over.
            var dot = nameField.text.lastIndexOf(".")
            nameField.select(0, dot > 0 ? dot : nameField.text.length)
        } else {
            entries.forceActiveFocus()
        }
    }
    onClosed: {
        if (!answered)
            rejected()
    }

    FolderListing {
        id: listing
        showFiles: !chooser.selectFolder
        nameFilters: allFiles.value ? [] : chooser.nameFilters
    }

    Timer {
        id: messageTimer
        interval: 4000
        onTriggered: chooser.saying = ""
    }

    Column {
        id: content
        anchors.fill: parent
        spacing: 10

        Text {
            objectName: "fileChooserTitle"
            width: parent.width
            text: chooser.title
            color: TamselEnums.plainBright
            font.pixelSize: 18
            elide: Text.ElideRight
        }

        Row {
            id: placesRow
            spacing: 8

            TamselButton {
                objectName: "fileChooserUp"
                width: 60
                height: 30
                text: "Up"
                enabled: listing.parentFolder !== ""
                onClicked: chooser.goUp()
            }

            Repeater {
                model: chooser.visible ? listing.places() : []

                TamselButton {
                    objectName: "fileChooserPlace" + modelData.name
                    width: Math.max(70, placeText.implicitWidth + 24)
                    height: 30
                    text: modelData.name
                    highlighted: listing.folder === modelData.path
                    onClicked: chooser.goTo(modelData.path)

                    Text {
                        id: placeText
                        visible: false
                        text: modelData.name
                        font.pixelSize: 12
                    }
                }
            }
        }

        Text {
            objectName: "fileChooserFolder"
            width: parent.width
            text: listing.shownPath(listing.folder)
            color: TamselEnums.tintBright
            font.pixelSize: 14
            elide: Text.ElideMiddle
        }

        TamselListBox {
            id: entries
            objectName: "fileChooserList"
            width: parent.width
            height: content.height - y - bottomRow.height - buttons.height - messageLine.height - 3 * content.spacing
            model: listing
            activeFocusOnTab: true

            // Typed letters jump to a name; a pause starts a new search.
            property string typed: ""

            Timer {
                id: typedTimer
                interval: 800
                onTriggered: entries.typed = ""
            }

            function select(i) {
                if (i < 0 || i >= listing.count)
                    return
                currentIndex = i
                view.positionViewAtIndex(i, ListView.Contain)
                if (!listing.isFolderAt(i) && !chooser.selectFolder)
                    nameField.text = listing.nameAt(i)
            }

            Keys.onPressed: {
                var rows = Math.max(1, Math.floor(view.height / 26) - 1)
                switch (event.key) {
                case Qt.Key_Down: select(Math.min(listing.count - 1, currentIndex + 1)); break
                case Qt.Key_Up: select(Math.max(0, currentIndex - 1)); break
                case Qt.Key_PageDown: select(Math.min(listing.count - 1, currentIndex + rows)); break
                case Qt.Key_PageUp: select(Math.max(0, currentIndex - rows)); break
                case Qt.Key_Home: select(0); break
                case Qt.Key_End: select(listing.count - 1); break
                case Qt.Key_Return:
                case Qt.Key_Enter:
                    if (currentIndex >= 0 && (listing.isFolderAt(currentIndex) || !chooser.saving))
                        chooser.activate(currentIndex)
                    else
                        chooser.acceptTyped()
                    break
                case Qt.Key_Backspace: chooser.goUp(); break
                default:
                    if (event.text.length === 1 && event.text > " " && !(event.modifiers & Qt.ControlModifier)) {
                        typed += event.text
                        typedTimer.restart()
                        var found = listing.indexStartingWith(typed, Math.max(0, currentIndex))
                        if (found >= 0)
                            select(found)
                        break
                    }
                    return
                }
                event.accepted = true
            }

            Rectangle {
                anchors.fill: parent
                color: "transparent"
                radius: 3
                border.color: TamselEnums.tintBright
                border.width: 1
                visible: entries.activeFocus
            }

            delegate: Item {
                id: row
                objectName: "fileChooserEntry_" + fileName
                width: ListView.view.width
                height: 26

                readonly property bool chosen: entries.currentIndex === index

                Rectangle {
                    anchors.fill: parent
                    color: row.chosen ? TamselEnums.tintDark : rowMouse.containsMouse ? "#1affffff" : "transparent"
                    radius: 2
                }

                Text {
                    id: kind
                    x: 6
                    width: 22
                    height: parent.height
                    verticalAlignment: Text.AlignVCenter
                    text: isFolder ? "\u25B8" : ""
                    color: TamselEnums.tintBright
                    font.pixelSize: 14
                }

                Text {
                    anchors.left: kind.right
                    anchors.right: detailText.left
                    anchors.rightMargin: 12
                    height: parent.height
                    verticalAlignment: Text.AlignVCenter
                    text: isFolder ? fileName + "/" : fileName
                    color: TamselEnums.plainBright
                    font.pixelSize: 14
                    elide: Text.ElideMiddle
                }

                Text {
                    id: detailText
                    anchors.right: parent.right
                    anchors.rightMargin: 8
                    height: parent.height
                    verticalAlignment: Text.AlignVCenter
                    text: detail
                    color: TamselEnums.plainMid
                    font.pixelSize: 12
                }

                MouseArea {
                    id: rowMouse
                    anchors.fill: parent
                    hoverEnabled: true
                    onClicked: {
                        entries.forceActiveFocus()
                        entries.select(index)
                    }
                    onDoubleClicked: chooser.activate(index)
                }
            }

            Text {
                anchors.centerIn: parent
                visible: listing.count === 0 && listing.error === ""
                text: chooser.selectFolder ? "No folders here." : "No files here."
                color: TamselEnums.plainMid
                font.pixelSize: 14
            }
        }

        Text {
            id: messageLine
            objectName: "fileChooserMessage"
            width: parent.width
            height: 18
            text: chooser.message
            color: TamselEnums.warning
            font.pixelSize: 13
            elide: Text.ElideRight
        }

        Row {
            id: bottomRow
            width: parent.width
            height: 34
            spacing: 10

            Text {
                id: nameLabel
                height: parent.height
                verticalAlignment: Text.AlignVCenter
                text: chooser.selectFolder ? "Folder:" : "Name:"
                color: TamselEnums.plainBright
                font.pixelSize: 14
            }

            TextField {
                id: nameField
                objectName: "fileChooserName"
                width: parent.width - nameLabel.width - allFiles.width - 2 * parent.spacing
                height: parent.height
                color: TamselEnums.plainBright
                font.pixelSize: 14
                verticalAlignment: TextInput.AlignVCenter
                topPadding: 0
                bottomPadding: 0
                leftPadding: 8
                selectByMouse: true
                selectionColor: TamselEnums.selectedTextBackground
                selectedTextColor: TamselEnums.selectedTextColour
                placeholderText: chooser.selectFolder ? "the folder shown" : chooser.saving ? "" : "a file from the list, or a path"
                placeholderTextColor: TamselEnums.plainDark
                background: Rectangle {
                    color: TamselEnums.background
                    radius: 3
                    border.color: nameField.activeFocus ? TamselEnums.tintBright : TamselEnums.tintMid
                    border.width: 1
                }
                onAccepted: chooser.acceptTyped()
                Keys.onEscapePressed: chooser.close()
            }

            TamselToggleButton {
                id: allFiles
                objectName: "fileChooserAllFiles"
                width: 90
                height: parent.height
                visible: !chooser.selectFolder
                text: "All files"
                pixelSizeScale: 0.38
            }
        }

        TamselOKCancel {
            id: buttons
            objectName: "fileChooserButtons"
            buttonWidth: 90
            okText: chooser.acceptText
            onOk: chooser.acceptTyped()
            onCancel: chooser.close()
        }
    }

    TamselConfirmDialog {
        id: replaceQuestion
        objectName: "fileChooserReplace"
        property string path: ""
        onOk: chooser.done(path)
    }
}
