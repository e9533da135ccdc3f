import QtQuick 2.12
import QtQuick.Controls 2.12

// Asks one question; OK and Cancel both close it.
TamselPopup {
    id: dialog

    property string messageText: ""

    signal ok()
    signal cancel()

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.max(200, content.implicitWidth + 40)
    height: Math.max(200, content.implicitHeight + 40)
    padding: 0

    Column {
        id: content
        anchors.centerIn: parent
        spacing: 20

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
