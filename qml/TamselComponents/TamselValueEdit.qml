import QtQuick 2.12
import Tamsel 1.0

// A numeric field bound to a value driver (network units). Gain types show
// dB; Return applies typed text, Up/Down and Page Up/Down step the value.
Item {
    id: edit

    property int valueType: TamselEnums.ValueTypeEnum.Raw
    property var driver: null
    property int valueUWORD: driver ? driver.networkValue : 0
    property int minUWORD: driver ? driver.min : 0
    property int maxUWORD: driver ? driver.max : 65535
    property bool zeroAtMin: (driver && driver.zeroAtMin !== undefined) ? driver.zeroAtMin : false
    property bool zeroInfAtMax: (driver && driver.zeroInfAtMax !== undefined) ? driver.zeroInfAtMax : false
    property real conversionOffset: 0
    property string gainUnitString: " dB"
    property bool showBar: true
    property bool editable: true
    property int horizontalAlignment: TextInput.AlignHCenter
    property int verticalAlignment: TextInput.AlignVCenter
    property real pixelSize: height * 0.5

    readonly property string displayText: formatValue(valueUWORD)
    // The driver's value lies outside its range (the rack holds a gain the
    // preamp's type does not offer): shown as it is, in the warning colour.
    readonly property bool outOfRange: driver ? !(zeroAtMin && valueUWORD === 0)
                                                && (valueUWORD < minUWORD || valueUWORD > maxUWORD)
                                              : false
    readonly property bool hovered: hoverState.on
    readonly property alias editing: input.activeFocus

    signal valueEdited()

    implicitWidth: 60
    implicitHeight: 25

    function isGainType() {
        return valueType === TamselEnums.ValueTypeEnum.Gain
                || valueType === TamselEnums.ValueTypeEnum.GainHalfdB
                || valueType === TamselEnums.ValueTypeEnum.GainWholedB
    }

    function stepSize() {
        switch (valueType) {
        case TamselEnums.ValueTypeEnum.Gain: return 0.1
        case TamselEnums.ValueTypeEnum.GainHalfdB: return 0.5
        default: return 1
        }
    }

    // Rounded to the step as a number, so that 12.0 prints as 12.
    function roundToStep(number) {
        var step = stepSize()
        return Number((Math.round(number / step) * step).toFixed(1))
    }

    function toNetwork(number) {
        if (!isGainType())
            return Math.round(number)
        return Math.round((number - conversionOffset) * 256 + 32768)
    }

    function toNumber(value) {
        if (!isGainType())
            return value
        return (value - 32768) / 256 + conversionOffset
    }

    // The number as shown, without the unit.
    function formatNumber(value) {
        var db = toNumber(value)
        var text
        if (valueType === TamselEnums.ValueTypeEnum.GainWholedB) {
            text = db.toFixed(0)
            if (text === "-0")
                text = "0"
        } else {
            text = db.toFixed(1)
            if (text === "-0.0")
                text = "0.0"
            text = String(roundToStep(Number(text)))
        }
        return text
    }

    function formatValue(value) {
        if (!isGainType())
            return String(value)
        if (value === 0 || (zeroInfAtMax && value === maxUWORD))
            return "-Inf" + gainUnitString
        return formatNumber(value) + gainUnitString
    }

    function rangeText() {
        if (!isGainType())
            return minUWORD + " to " + maxUWORD
        return formatNumber(minUWORD) + " to " + formatNumber(maxUWORD) + gainUnitString
    }

    // Says the range for a moment, above the field.
    function showRange() {
        rangeMessage.text = rangeText()
        rangeBox.visible = true
        rangeTimer.restart()
    }

    // The number a text stands for, or NaN. A trailing unit is allowed, so
    // the shown text itself reads back.
    function parseNumber(text) {
        var t = text.trim().toLowerCase()
        if (isGainType())
            t = t.replace(/\s*db$/, "")
        if (!/^[+-]?(\d+(\.\d*)?|\.\d+)$/.test(t))
            return NaN
        return parseFloat(t)
    }

    function writeValue(value) {
        if (driver)
            driver.networkValue = value
        else
            valueUWORD = value
        valueEdited()
    }

    function showValue() {
        input.text = displayText
        input.typed = false
    }

    function endEditing() {
        showValue()
        input.focus = false
    }

    // Typed text: anything that is not a number leaves the value as it is (a
    // wrong key must not move a gain), and so does a number beyond the range:
    // a slip of the finger must not put a live microphone at the top of its
    // range. The field says the range instead.
    function setValueFromString(valueString) {
        console.log("TamselValueEdit : setValueFromString : valueString = " + valueString)
        var t = valueString.trim().toLowerCase()
        var value
        if (zeroAtMin && t.indexOf("-inf") === 0) {
            value = 0
        } else {
            var number = parseNumber(valueString)
            if (isNaN(number) || !isFinite(number))
                return false
            if (isGainType())
                number = roundToStep(number)
            value = toNetwork(number)
            if (zeroAtMin && value <= minUWORD) {
                value = 0
            } else if (value < minUWORD || value > maxUWORD) {
                showRange()
                return false
            }
        }
        writeValue(value)
        return true
    }

    function stepBy(steps) {
        var number = parseNumber(input.text)
        if (isNaN(number))
            number = toNumber(valueUWORD === 0 ? minUWORD : valueUWORD)
        if (isGainType())
            number = roundToStep(number) + steps * stepSize()
        else
            number = number + steps
        // From a value outside the range only a step towards it is taken.
        if ((valueUWORD < minUWORD && steps < 0) || (valueUWORD > maxUWORD && steps > 0)) {
            showValue()
            return
        }
        var value = Math.min(maxUWORD, Math.max(minUWORD, toNetwork(number)))
        writeValue(value)
        showValue()
    }

    function cancelHovered() {
        hoverState.on = false
    }

    function tamselWindow() {
        return typeof appWindow !== "undefined" ? appWindow : null
    }

    // The field follows the value unless the user has started typing.
    onDisplayTextChanged: if (!input.typed) showValue()
    onVisibleChanged: if (!visible) clearHover()
    Component.onDestruction: clearHover()

    function clearHover() {
        if (!hoverState.on)
            return
        hoverState.on = false
        var w = tamselWindow()
        if (w)
            w.tamselComponentCancelHovered(edit)
    }

    QtObject {
        id: hoverState
        property bool on: false
    }

    Rectangle {
        id: frame
        anchors.fill: parent
        color: TamselEnums.background
        border.width: 1
        border.color: edit.outOfRange ? TamselEnums.warning
                    : (input.activeFocus || hoverState.on) ? TamselEnums.tintMid : TamselEnums.tintDark
    }

    DoubleClickThief {
        id: thief
        anchors.fill: parent
        anchors.bottomMargin: bar.visible ? bar.height : 0
        onDoubleClicked: {
            if (!edit.editable)
                return
            input.forceActiveFocus()
            input.selectAll()
        }

        TextInput {
            id: input
            objectName: "valueInput"
            anchors.fill: parent
            anchors.leftMargin: 2
            anchors.rightMargin: 2
            clip: true
            color: edit.outOfRange ? TamselEnums.warning : TamselEnums.plainBright
            selectionColor: TamselEnums.selectedTextBackground
            selectedTextColor: TamselEnums.selectedTextColour
            font.pixelSize: Math.max(1, edit.pixelSize)
            horizontalAlignment: edit.horizontalAlignment
            verticalAlignment: edit.verticalAlignment
            maximumLength: 10
            readOnly: !edit.editable
            activeFocusOnPress: edit.editable
            selectByMouse: false
            text: edit.displayText

            // Set by typing, cleared whenever the value is shown again.
            property bool typed: false

            onTextEdited: typed = true
            onActiveFocusChanged: if (!activeFocus) edit.showValue()

            Keys.onReturnPressed: {
                edit.setValueFromString(text)
                edit.endEditing()
            }
            Keys.onEnterPressed: {
                edit.setValueFromString(text)
                edit.endEditing()
            }
            Keys.onEscapePressed: edit.endEditing()
            Keys.onUpPressed: edit.stepBy(1)
            Keys.onDownPressed: edit.stepBy(-1)
            Keys.onPressed: {
                if (event.key === Qt.Key_PageUp) {
                    edit.stepBy(5)
                    event.accepted = true
                } else if (event.key === Qt.Key_PageDown) {
                    edit.stepBy(-5)
                    event.accepted = true
                }
            }
        }
    }

    MouseArea {
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.NoButton
        onEntered: {
            hoverState.on = true
            var w = edit.tamselWindow()
            if (w)
                w.tamselComponentSetHovered(edit)
        }
        onExited: edit.clearHover()
    }

    Rectangle {
        id: bar
        visible: edit.showBar
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: Math.max(5, edit.height / 5)
        color: TamselEnums.tintDark

        Rectangle {
            anchors.left: parent.left
            anchors.top: parent.top
            anchors.bottom: parent.bottom
            color: TamselEnums.tintBright
            width: edit.maxUWORD > edit.minUWORD
                   ? parent.width * Math.min(1, Math.max(0, (edit.valueUWORD - edit.minUWORD)
                                                          / (edit.maxUWORD - edit.minUWORD)))
                   : 0
        }

        // Dragging along the bar sets the value across the whole range.
        MouseArea {
            anchors.fill: parent
            enabled: edit.showBar && edit.editable
            function setFromX(x) {
                var f = Math.min(1, Math.max(0, x / width))
                edit.writeValue(Math.round(edit.minUWORD + f * (edit.maxUWORD - edit.minUWORD)))
            }
            onPressed: setFromX(mouse.x)
            onPositionChanged: if (pressed) setFromX(mouse.x)
        }
    }

    // The range, said for a moment after a typed value was refused. Above
    // the field: what comes after it in a column is drawn over it.
    Rectangle {
        id: rangeBox
        visible: false
        z: 10
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.top
        anchors.bottomMargin: 2
        width: rangeMessage.implicitWidth + 10
        height: rangeMessage.implicitHeight + 4
        color: TamselEnums.background
        border.color: TamselEnums.warning
        border.width: 1
        radius: 2

        Text {
            id: rangeMessage
            objectName: "gainRangeMessage"
            anchors.centerIn: parent
            color: TamselEnums.warning
            font.pixelSize: 11
        }

        Timer {
            id: rangeTimer
            interval: 2500
            onTriggered: rangeBox.visible = false
        }
    }
}
