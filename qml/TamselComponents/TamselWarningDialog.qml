import QtQuick 2.12
import QtQuick.Controls 2.12

// Tells the user something went wrong; OK closes it.
TamselPopup {
    id: dialog

    property string messageText: ""
    // A long message makes it taller than this rather than spill out.
    property real minimumHeight: 0

    anchors.centerIn: parent
    width: 200
    height: Math.max(minimumHeight, content.implicitHeight + 60)
    padding: 0

    Column {
        id: content
        anchors.centerIn: parent
        width: dialog.width - 40
        spacing: 20

        Text {
            objectName: "warningMessage"
            width: parent.width
            text: dialog.messageText
            color: TamselEnums.plainBright
            font.pixelSize: 16
            wrapMode: Text.Wrap
            lineHeight: 1.5
            horizontalAlignment: Text.AlignHCenter
        }

        TamselButton {
            objectName: "warningOk"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 60
            height: 30
            text: "OK"
            onClicked: dialog.close()
        }
    }
}
