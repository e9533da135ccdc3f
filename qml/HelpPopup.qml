import QtQuick 2.12
import QtQuick.Controls 2.12
import TamselComponents 1.0

// The About box: the program's and the built-in firmware's versions and the
// legal notice.
TamselPopup {
    id: aboutPopup
    objectName: "aboutPopup"

    // The window's version text, which follows developer mode.
    property string versionText: ""
    readonly property string aboutText: versionText
                                        + "\nCopyright \u00a9 Korvel. All rights reserved."
                                        + "\nKorvel, Ostrand, Aster, Birch and Cedar are trademarks of Korvel."

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: 550
    height: content.implicitHeight + 40
    padding: 0

    Column {
        id: content
        anchors.centerIn: parent
        width: aboutPopup.width - 40
        spacing: 20

        Text {
            objectName: "aboutText"
            width: parent.width
            text: aboutPopup.aboutText
            color: TamselEnums.plainBright
            font.pixelSize: 15
            lineHeight: 1.5
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
        }

        TamselButton {
            objectName: "aboutOk"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 60
            height: 30
            text: "OK"
            onClicked: aboutPopup.close()
        }
    }
}
