import QtQuick 2.12

// OK and Cancel, side by side and centred in the parent.
Row {
    id: row

    property bool okEnabled: true
    property string okText: "OK"
    property bool cancelEnabled: true
    property string cancelText: "Cancel"
    // Wider for longer words.
    property int buttonWidth: 60
    // The button that Enter or Space would press, framed brighter.
    property bool okFocused: false
    property bool cancelFocused: false

    signal ok()
    signal cancel()

    width: 2 * buttonWidth + spacing
    height: 30
    spacing: 10
    anchors.horizontalCenter: parent ? parent.horizontalCenter : undefined

    TamselButton {
        objectName: "okButton"
        width: row.buttonWidth
        height: 30
        text: row.okText
        enabled: row.okEnabled
        borderColour: !enabled ? TamselEnums.plainDark
                    : row.okFocused ? TamselEnums.tintBright : TamselEnums.tintMid
        borderRectWidth: row.okFocused ? 2 : 1
        onClicked: row.ok()
    }

    TamselButton {
        objectName: "cancelButton"
        width: row.buttonWidth
        height: 30
        text: row.cancelText
        enabled: row.cancelEnabled
        borderColour: !enabled ? TamselEnums.plainDark
                    : row.cancelFocused ? TamselEnums.tintBright : TamselEnums.tintMid
        borderRectWidth: row.cancelFocused ? 2 : 1
        onClicked: row.cancel()
    }
}
