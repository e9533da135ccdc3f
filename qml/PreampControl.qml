import QtQuick 2.12
import TamselComponents 1.0

// One microphone preamp: channel name, gain knob, gain field, pad and +48 V.
// Everything goes through the preamp's value drivers; +48 V asks the window
// for a confirmation first.
Item {
    id: panel

    property var preamp: null
    property bool showSeparator: false
    property var gainValueType: TamselEnums.ValueTypeEnum.Gain

    width: 108
    height: 160

    function tamselWindow() {
        return typeof appWindow !== "undefined" ? appWindow : null
    }

    Rectangle {
        objectName: "separator"
        visible: panel.showSeparator
        x: panel.width - 2
        width: 2
        height: panel.height - 30
        anchors.verticalCenter: parent.verticalCenter
        color: TamselEnums.plainDark
    }

    Column {
        width: 104
        y: 4
        spacing: 10

        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 90
            height: 20
            color: "transparent"
            border.color: TamselEnums.tintBright
            border.width: 1

            Text {
                objectName: "channelName"
                anchors.fill: parent
                anchors.leftMargin: 3
                anchors.rightMargin: 3
                text: panel.preamp ? panel.preamp.displayName : ""
                color: "white"
                font.pixelSize: 12
                fontSizeMode: Text.HorizontalFit
                minimumPixelSize: 9
                elide: Text.ElideRight
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
        }

        Rotary {
            id: knob
            objectName: "gainKnob"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 58
            height: 58
            driver: panel.preamp ? panel.preamp.gainDriver : null
            stepSize: panel.gainValueType === TamselEnums.ValueTypeEnum.GainHalfdB ? 0.5
                    : panel.gainValueType === TamselEnums.ValueTypeEnum.GainWholedB ? 1
                    : 0.1
        }

        TamselValueEdit {
            objectName: "gainField"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 60
            height: 25
            showBar: false
            valueType: panel.gainValueType
            // The gain as the rack holds it, pad or no pad, as the knob and
            // `ostrand-ctl show` give it; the Pad switch shows the pad.
            driver: panel.preamp ? panel.preamp.gainDriver : null
        }

        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 8

            TamselToggleButton {
                objectName: "padSwitch"
                width: 38
                height: 20
                borderRectWidth: 2
                activeTextWhite: true
                text: "Pad"
                mainColour: "green"
                enabled: panel.preamp !== null
                driver: panel.preamp ? panel.preamp.driverForPad : null
                visible: panel.preamp ? panel.preamp.hasPadControl : false
            }

            TamselToggleButton {
                objectName: "phantomSwitch"
                width: 38
                height: 20
                borderRectWidth: 2
                activeTextWhite: true
                text: "48V"
                mainColour: "red"
                needsConfirm: true
                enabled: panel.preamp !== null
                driver: panel.preamp ? panel.preamp.driverFor48v : null
                onNeedsConfirmActivate: {
                    var w = panel.tamselWindow()
                    if (w)
                        w.openConfirm48vOn(panel.preamp)
                }
                onNeedsConfirmDeactivate: {
                    var w = panel.tamselWindow()
                    if (w)
                        w.openConfirm48vOff(panel.preamp)
                }
            }
        }
    }
}
