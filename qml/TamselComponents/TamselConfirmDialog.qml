import QtQuick 2.12
import QtQuick.Controls 2.12

// Asks one question; OK and Cancel both close it. Keys answer too: Tab (or
// the arrows) moves between the two buttons, Enter or Space presses the one
// framed, Escape cancels. It opens on Cancel, so that a stray Enter answers
// no: these questions guard things like phantom power on a live input.
TamselPopup {
    id: dialog

    property string messageText: ""
    // Enter and Space press OK rather than Cancel.
    property bool okFocused: false

    signal ok()
    signal cancel()

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.max(200, content.implicitWidth + 40)
    height: Math.max(200, content.implicitHeight + 40)
    padding: 0

    onOpened: {
        okFocused = false
        content.forceActiveFocus()
    }

    Column {
        id: content
        anchors.centerIn: parent
        spacing: 20
        focus: true

        Keys.onPressed: {
            switch (event.key) {
            case Qt.Key_Tab:
            case Qt.Key_Backtab:
            case Qt.Key_Left:
            case Qt.Key_Right:
                dialog.okFocused = !dialog.okFocused
                break
            case Qt.Key_Return:
            case Qt.Key_Enter:
            case Qt.Key_Space:
                if (event.isAutoRepeat)
                    break
                if (dialog.okFocused)
                    buttons.ok()
                else
                    buttons.cancel()
                break
            default:
                return
            }
            event.accepted = true
        }

        Text {
            objectName: "confirmMessage"
            anchors.horizontalCenter: parent.horizontalCenter
            height: 60
            text: dialog.messageText
            color: TamselEnums.plainBright
            font.pixelSize: 16
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }

        TamselOKCancel {
            id: buttons
            okFocused: dialog.okFocused
            cancelFocused: !dialog.okFocused
            onOk: {
                dialog.ok()
                dialog.close()
            }
            onCancel: {
                dialog.cancel()
                dialog.close()
            }
        }
    }
}
