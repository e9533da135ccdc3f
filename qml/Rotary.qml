import QtQuick 2.12
import QtQuick.Shapes 1.12
import TamselComponents 1.0

// A gain knob bound to a numeric value driver (network units, 256 per dB).
// Its travel is one scale for every preamp, -20 dB at the lower left to
// +60 dB at the lower right, so a gain points the same way whatever the
// preamp's range; a narrower range only has a shorter track. Drag (500 pixels
// cover the whole travel), wheel and keys (arrows, Page Up/Down, Home and End
// for the range's ends) all write the driver; the knob itself holds no value.
Item {
    id: rotary

    property var driver: null
    property int minValue: driver ? driver.min : 34048
    property int maxValue: driver ? driver.max : 48128
    property var stepSize: 0.5

    readonly property int value: driver ? driver.networkValue : minValue
    // A value the rack holds outside the range: the knob sits at the nearer
    // end and says so in the warning colour.
    readonly property bool outOfRange: driver ? (value < minValue || value > maxValue) : false
    property int travelMin: Math.min(27648, minValue)
    property int travelMax: Math.max(48128, maxValue)
    // Where the value sits on the travel; outside the range, at its nearer end.
    readonly property real fraction: fractionOf(limit(value))
    readonly property real rangeStart: fractionOf(minValue)
    readonly property real rangeEnd: fractionOf(maxValue)
    readonly property bool dragging: knobArea.dragging

    // Keys and the wheel move by whole dB; the drag follows stepSize.
    readonly property int keyStepDb: 1
    readonly property int pageStepDb: 6

    width: 58
    height: 58
    activeFocusOnTab: true

    function fractionOf(v) {
        if (!(travelMax > travelMin))
            return 0
        return Math.min(1, Math.max(0, (v - travelMin) / (travelMax - travelMin)))
    }

    function limit(v) {
        return Math.min(maxValue, Math.max(minValue, v))
    }

    function roundToStep(v) {
        var step = Number(stepSize)
        if (!(step > 0))
            return v
        var db = (v - 32768) / 256
        return Math.round(Math.round(db / step) * step * 256 + 32768)
    }

    // A move up (direction > 0) or down (< 0) to v, held within the range.
    // From a value outside the range only a move towards the range is taken:
    // a touch, or a turn the wrong way, must not make the gain jump.
    function writeMove(v, direction) {
        if (!driver)
            return
        if ((value < minValue && !(direction > 0)) || (value > maxValue && !(direction < 0)))
            return
        driver.networkValue = limit(v)
    }

    function stepByDb(db) {
        if (!driver)
            return
        writeMove(roundToStep(limit(value) + Math.round(db * 256)), db)
    }

    readonly property real centre: width / 2

    Shape {
        objectName: "knobArcs"
        anchors.fill: parent
        layer.enabled: true
        layer.samples: 4

        ShapePath {
            objectName: "rangeTrack"
            strokeColor: TamselEnums.plainDark
            strokeWidth: 6
            fillColor: "transparent"
            capStyle: ShapePath.FlatCap
            PathAngleArc {
                centerX: rotary.centre
                centerY: rotary.centre
                radiusX: 24
                radiusY: 24
                startAngle: 135 + 270 * rotary.rangeStart
                sweepAngle: Math.max(0.01, 270 * (rotary.rangeEnd - rotary.rangeStart))
            }
        }

        ShapePath {
            objectName: "valueArc"
            strokeColor: rotary.outOfRange ? TamselEnums.warning
                       : rotary.fraction > rotary.rangeStart ? TamselEnums.tintBright : "transparent"
            strokeWidth: 3
            fillColor: "transparent"
            capStyle: ShapePath.FlatCap
            PathAngleArc {
                centerX: rotary.centre
                centerY: rotary.centre
                radiusX: 24
                radiusY: 24
                startAngle: 135 + 270 * rotary.rangeStart
                sweepAngle: Math.max(0.01, 270 * (rotary.fraction - rotary.rangeStart))
            }
        }
    }

    // Keyboard focus ring.
    Rectangle {
        anchors.centerIn: parent
        width: 40
        height: 40
        radius: 20
        color: "transparent"
        border.width: 1
        border.color: TamselEnums.tintBright
        visible: rotary.activeFocus
    }

    Rectangle {
        id: body
        anchors.centerIn: parent
        width: 34
        height: 34
        radius: 17
        color: rotary.dragging ? "#ff8d00" : TamselEnums.plainDark
    }

    Rectangle {
        id: dot
        objectName: "knobDot"
        readonly property real angle: -Math.PI / 4 + 1.5 * Math.PI * rotary.fraction
        width: 4
        height: 4
        radius: 2
        color: rotary.outOfRange ? TamselEnums.warning : TamselEnums.plainBright
        x: rotary.centre - 15 * Math.cos(angle) - width / 2
        y: rotary.centre - 15 * Math.sin(angle) - height / 2
    }

    MouseArea {
        id: knobArea
        anchors.fill: parent
        hoverEnabled: true

        property bool dragging: false
        property real pressX: 0
        property real pressY: 0
        property int valueAtPress: 0
        property bool passedX: false
        property bool passedY: false
        property real wheelRest: 0

        onPressed: {
            rotary.forceActiveFocus()
            pressX = mouse.x
            pressY = mouse.y
            valueAtPress = rotary.value
            dragging = true
            passedX = false
            passedY = false
        }
        onPositionChanged: {
            if (!dragging || !pressed)
                return
            var dx = mouse.x - pressX
            var dy = -(mouse.y - pressY)
            // A wobble of a pixel or two is not a drag; the first real move
            // only sets where the drag starts.
            if (!passedX) {
                if (Math.abs(dx) > 2) {
                    passedX = true
                    pressX = mouse.x
                }
                dx = 0
            }
            if (!passedY) {
                if (Math.abs(dy) > 2) {
                    passedY = true
                    pressY = mouse.y
                }
                dy = 0
            }
            var delta = dx + dy
            // From the end where the knob is shown, even when the rack's
            // value lies beyond it.
            var v = Math.round(rotary.limit(valueAtPress) + delta * (rotary.travelMax - rotary.travelMin) / 500)
            rotary.writeMove(rotary.roundToStep(v), delta)
        }
        onReleased: dragging = false
        onCanceled: dragging = false
        onWheel: {
            // Fine-grained wheels send fractions of a notch: keep the rest.
            var delta = wheel.angleDelta.y !== 0 ? wheel.angleDelta.y : -wheel.angleDelta.x
            wheelRest += delta
            var notches = wheelRest > 0 ? Math.floor(wheelRest / 120) : Math.ceil(wheelRest / 120)
            if (notches !== 0) {
                wheelRest -= notches * 120
                rotary.stepByDb(notches * rotary.keyStepDb)
            }
        }
    }

    Keys.onPressed: {
        switch (event.key) {
        case Qt.Key_Up:
        case Qt.Key_Right:
            stepByDb(keyStepDb)
            break
        case Qt.Key_Down:
        case Qt.Key_Left:
            stepByDb(-keyStepDb)
            break
        case Qt.Key_PageUp:
            stepByDb(pageStepDb)
            break
        case Qt.Key_PageDown:
            stepByDb(-pageStepDb)
            break
        case Qt.Key_Home:
            writeMove(minValue, -1)
            break
        case Qt.Key_End:
            writeMove(maxValue, 1)
            break
        default:
            return
        }
        event.accepted = true
    }
}
