import QtQuick 2.12
import QtQuick.Window 2.0
import QtQuick.Controls 2.12
import QtQuick.Layouts 1.12

ApplicationWindow {
    id: mainWindow
    visible: true
    width: 1024
    height: 700
    title: "Korvel Ostrand Utility"

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 8

        Label {
            text: "Devices"
            font.bold: true
        }

        ListView {
            id: deviceView
            Layout.fillWidth: true
            Layout.preferredHeight: parent.height / 3
            clip: true
            model: dtDeviceList.devices
            delegate: Label {
                width: deviceView.width
                text: modelData.name + "   " + modelData.modelName + "   " + modelData.firmwareVersion
                elide: Text.ElideRight
            }
            ScrollBar.vertical: ScrollBar {}
        }

        Label {
            text: "Event log"
            font.bold: true
        }

        ListView {
            id: eventView
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: dtDeviceList.eventLog
            delegate: Label {
                width: eventView.width
                text: modelData.replace(/\n+$/, "")
                elide: Text.ElideRight
            }
            onCountChanged: positionViewAtEnd()
            ScrollBar.vertical: ScrollBar {}
        }
    }
}
