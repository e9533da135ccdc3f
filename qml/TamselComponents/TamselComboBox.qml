import QtQuick 2.12
import QtQuick.Controls 2.12

// A button showing the chosen entry; a click opens the entries as a grid in a
// modal pop-up that stays inside the main window.
Item {
    id: combo

    property var model: []
    property int currentIndex: -1
    property int currentIndexSource: -1
    property int columns: 1
    property string noSelectionText: ""
    property int popupDirection: TamselEnums.ComboDirection.Down
    property real itemHeight: height
    property real itemWidth: width

    readonly property bool popupOpen: popupObject !== null && popupObject.opened
    property var popupObject: null

    signal activated()
    signal activatedBySource()

    implicitWidth: 160
    implicitHeight: 30

    readonly property int entryCount: model ? model.length : 0
    readonly property string currentText: (currentIndex >= 0 && currentIndex < entryCount)
                                          ? String(model[currentIndex]) : noSelectionText

    onCurrentIndexSourceChanged: {
        if (currentIndexSource !== currentIndex) {
            currentIndex = currentIndexSource
            activatedBySource()
        }
    }

    function tamselWindow() {
        return typeof appWindow !== "undefined" ? appWindow : null
    }

    function choose(index) {
        currentIndex = index
        activated()
        if (popupObject)
            popupObject.close()
    }

    function openPopup() {
        if (!popupObject)
            popupObject = popupComponent.createObject(combo)
        popupObject.place()
        popupObject.open()
    }

    TamselButton {
        id: button
        objectName: "comboButton"
        anchors.fill: parent
        text: combo.currentText
        elideText: true
        useRoundedRectangle: false
        showPopupIndicator: enabled
        onClicked: combo.openPopup()
    }

    Component {
        id: popupComponent

        Popup {
            id: popup
            modal: true
            focus: true
            closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
            padding: 1

            property real cellWidth: combo.itemWidth
            property real cellHeight: combo.itemHeight

            background: Rectangle {
                color: TamselEnums.background
                border.color: TamselEnums.tintBright
                border.width: 1
            }

            // Sizes and places the pop-up for the current model and window.
            function place() {
                var w = combo.tamselWindow()
                var cols = Math.max(1, combo.columns)
                var rows = Math.ceil(combo.entryCount / cols)
                cellWidth = combo.itemWidth
                cellHeight = combo.itemHeight
                var winW = w ? w.mainWindowWidth() : Number.MAX_VALUE
                var winH = w ? w.mainWindowHeight() : Number.MAX_VALUE
                if (rows * cellHeight + 2 > winH || cols * cellWidth + 2 > winW) {
                    cellWidth = cellWidth / 2
                    cellHeight = cellHeight / 2
                }
                var pw = cols * cellWidth + 2
                var ph = rows * cellHeight + 2
                var px = 0
                var py = 0
                if (combo.popupDirection === TamselEnums.ComboDirection.Up) {
                    py = combo.height - ph
                } else if (combo.popupDirection === TamselEnums.ComboDirection.Centre) {
                    px = (combo.width - pw) / 2
                    py = (combo.height - ph) / 2
                }
                if (w) {
                    var origin = w.mapToMainWindow(combo, 0, 0)
                    var left = origin.x + px
                    var top = origin.y + py
                    left = Math.max(0, Math.min(left, winW - pw))
                    top = Math.max(0, Math.min(top, winH - ph))
                    px = left - origin.x
                    py = top - origin.y
                }
                x = px
                y = py
                width = pw
                height = ph
            }

            contentItem: Grid {
                columns: Math.max(1, combo.columns)

                Repeater {
                    model: combo.model

                    Rectangle {
                        objectName: "comboEntry_" + index
                        width: popup.cellWidth
                        height: popup.cellHeight
                        color: entryArea.containsMouse ? TamselEnums.tintDark : TamselEnums.background

                        Text {
                            anchors.fill: parent
                            anchors.leftMargin: 4
                            anchors.rightMargin: 4
                            text: String(modelData)
                            color: index === combo.currentIndex ? TamselEnums.tintBright
                                                                : TamselEnums.plainBright
                            font.pixelSize: Math.max(11, parent.height * 0.4)
                            elide: Text.ElideRight
                            verticalAlignment: Text.AlignVCenter
                            horizontalAlignment: Text.AlignHCenter
                        }

                        MouseArea {
                            id: entryArea
                            anchors.fill: parent
                            hoverEnabled: true
                            onClicked: combo.choose(index)
                        }
                    }
                }
            }
        }
    }
}
