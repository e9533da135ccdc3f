import QtQuick 2.12
import QtQuick.Controls 2.12
import TamselComponents 1.0

// The user guide, shown inside the window: it is part of the program, so
// Help works with or without a document viewer on the PC.
TamselPopup {
    id: guide
    objectName: "userGuide"

    // The guide's Markdown text (the program publishes it). It holds no
    // code spans: those would show in the system's fixed font at its own size.
    property string guideText: ""

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 80 : 800, 900)
    height: parent ? parent.height - 80 : 600
    padding: 20

    Column {
        anchors.fill: parent
        spacing: 12

        Flickable {
            id: pages
            objectName: "userGuidePages"
            width: parent.width
            height: parent.height - closeButton.height - parent.spacing
            contentWidth: width
            contentHeight: body.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AlwaysOn }

            Text {
                id: body
                objectName: "userGuideText"
                width: pages.width - 20
                text: guide.guideText
                textFormat: Text.MarkdownText
                wrapMode: Text.Wrap
                color: TamselEnums.plainBright
                linkColor: TamselEnums.tintBright
                font.pixelSize: 14
            }
        }

        TamselButton {
            id: closeButton
            objectName: "userGuideClose"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 60
            height: 30
            text: "Close"
            onClicked: guide.close()
        }
    }

    // Keys a reader expects in a long text.
    Shortcut {
        sequences: [StandardKey.MoveToNextPage]
        enabled: guide.opened
        onActivated: pages.contentY = Math.min(pages.contentY + pages.height * 0.9,
                                               Math.max(0, pages.contentHeight - pages.height))
    }
    Shortcut {
        sequences: [StandardKey.MoveToPreviousPage]
        enabled: guide.opened
        onActivated: pages.contentY = Math.max(0, pages.contentY - pages.height * 0.9)
    }
}
