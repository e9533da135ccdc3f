import QtQuick 2.12
import QtTest 1.2
import TamselComponents 1.0
import "qrc:/"

// The component library and the preamp panel with small stand-in drivers. The
// root plays the main window's part: the hover and press registry and the
// +48 V questions, through the same objects the window uses.
Item {
    id: root
    width: 700
    height: 500

    property Item appWindow: root

    function mainWindowWidth() { return root.width }
    function mainWindowHeight() { return root.height }
    function mapToMainWindow(item, x, y) { return item.mapToItem(root, x, y) }
    function tamselComponentSetHovered(comp) { interaction.setHovered(comp) }
    function tamselComponentCancelHovered(comp) { interaction.cancelHovered(comp) }
    function tamselComponentSetPressed(comp) { interaction.setPressed(comp) }
    function tamselComponentCancelPressed(comp) { interaction.cancelPressed(comp) }
    function openConfirm48vOn(preamp) { confirmations.openOn(preamp) }
    function openConfirm48vOff(preamp) { confirmations.openOff(preamp) }

    TamselInteraction { id: interaction }

    // A gain driver as the model has it: network units, 256 per dB.
    component GainDriver: QtObject {
        property int networkValue: 32768
        property int valueUWORD: networkValue
        property int min: 27648
        property int max: 48128
        property bool zeroAtMin: false
        property int writes: 0
        onNetworkValueChanged: writes++
    }

    component BoolDriver: QtObject {
        property bool value: false
    }

    GainDriver { id: knobDriver }
    BoolDriver { id: padDriver }
    BoolDriver { id: phantomDriver }
    GainDriver { id: panelGain }

    QtObject {
        id: stubPreamp
        property string name: "Kick In"
        property string displayName: name
        property bool hasPadControl: true
        property bool subract20DB: false
        property QtObject gainDriver: panelGain
        property QtObject driverForPad: padDriver
        property QtObject driverFor48v: phantomDriver
    }

    Rotary {
        id: knob
        x: 10
        y: 10
        driver: knobDriver
        stepSize: 1
    }

    TamselValueEdit {
        id: field
        x: 100
        y: 10
        width: 60
        height: 25
        showBar: false
        valueType: TamselEnums.ValueTypeEnum.GainWholedB
        driver: knobDriver
    }

    TamselButton { id: buttonA; x: 200; y: 10; width: 80; height: 30; text: "A" }
    TamselButton { id: buttonB; x: 290; y: 10; width: 80; height: 30; text: "B" }
    TamselToggleButton { id: toggle; x: 380; y: 10; width: 60; height: 30; text: "T"; driver: padDriver }
    TamselToggleButton { id: freeToggle; x: 450; y: 10; width: 60; height: 30; text: "F" }

    PreampControl {
        id: panel
        x: 10
        y: 100
        preamp: stubPreamp
        gainValueType: TamselEnums.ValueTypeEnum.GainWholedB
    }

    PhantomPowerConfirmations { id: confirmations }

    TamselListBox {
        id: listBox
        x: 200
        y: 100
        width: 200
        height: 120
        model: 30
        delegate: Text { width: ListView.view.width; height: 20; text: "row " + index; color: "white" }
    }

    TamselComboBox {
        id: combo
        x: 450
        y: 100
        width: 160
        height: 30
        model: ["Ethernet", "Ethernet 2", "NONE"]
    }

    SignalSpy { id: editedSpy; target: field; signalName: "valueEdited" }
    SignalSpy { id: activatedSpy; target: combo; signalName: "activated" }
    SignalSpy { id: bySourceSpy; target: combo; signalName: "activatedBySource" }

    function resetDrivers() {
        knobDriver.networkValue = 32768
        knobDriver.min = 27648
        knobDriver.max = 48128
        knobDriver.writes = 0
        knob.stepSize = 1
        padDriver.value = false
        phantomDriver.value = false
        panelGain.networkValue = 32768
        panelGain.min = 27648
        field.valueType = TamselEnums.ValueTypeEnum.GainWholedB
        field.conversionOffset = 0
        panel.gainValueType = TamselEnums.ValueTypeEnum.GainWholedB
        editedSpy.clear()
    }

    TestCase {
        name: "Rotary"
        when: windowShown

        function init() {
            resetDrivers()
            mouseMove(root, 690, 490)
        }

        // Each row: moves after the press, relative to the press point.
        function test_drag_data() {
            return [
                { tag: "100 px up from 0 dB adds 16 dB", step: 1, moves: [[0, -3], [0, -103]],
                  expected: 32768 + 16 * 256 },
                { tag: "right counts like up", step: 1, moves: [[3, 0], [103, 0]],
                  expected: 32768 + 16 * 256 },
                { tag: "down lowers", step: 1, moves: [[0, 3], [0, 53]],
                  expected: 32768 - 8 * 256 },
                { tag: "wobble of 2 px changes nothing", step: 1, moves: [[2, -2], [-2, 2], [1, -1]],
                  expected: 32768 },
                { tag: "first move past the threshold only re-anchors", step: 1, moves: [[0, -40]],
                  expected: 32768 },
                { tag: "whole dB rounds", step: 1, moves: [[0, -3], [0, -10]],
                  expected: 32768 + 1 * 256 },
                { tag: "half dB rounds to 0.5", step: 0.5, moves: [[0, -3], [0, -12]],
                  expected: 32768 + 1.5 * 256 },
                { tag: "far up stops at the maximum", step: 1, moves: [[0, -3], [0, -400]],
                  expected: 48128 },
                { tag: "far down stops at the minimum", step: 1, moves: [[0, 3], [0, 400]],
                  expected: 27648 },
            ]
        }

        function test_drag(row) {
            knob.stepSize = row.step
            var cx = knob.width / 2
            var cy = knob.height / 2
            mousePress(knob, cx, cy)
            verify(knob.dragging)
            for (var i = 0; i < row.moves.length; i++)
                mouseMove(knob, cx + row.moves[i][0], cy + row.moves[i][1], -1, Qt.LeftButton)
            mouseRelease(knob, cx + row.moves[row.moves.length - 1][0],
                         cy + row.moves[row.moves.length - 1][1])
            verify(!knob.dragging)
            compare(knobDriver.networkValue, row.expected)
            verify(knob.activeFocus)
        }

        function test_dragFollowsTheDriversRange() {
            // A type-80 preamp: the range starts at +5 dB.
            knobDriver.min = 34048
            knobDriver.networkValue = 34048
            mousePress(knob, 29, 29)
            mouseMove(knob, 29, 32, -1, Qt.LeftButton)
            mouseMove(knob, 29, 200, -1, Qt.LeftButton)
            mouseRelease(knob, 29, 200)
            compare(knobDriver.networkValue, 34048)
        }

        function test_wheel_data() {
            return [
                { tag: "one notch up is 1 dB", start: 32768, deltas: [120], expected: 32768 + 256 },
                { tag: "three notches down", start: 32768, deltas: [-360], expected: 32768 - 768 },
                { tag: "half notches add up", start: 32768, deltas: [60, 60], expected: 32768 + 256 },
                { tag: "a half notch alone does nothing", start: 32768, deltas: [60], expected: 32768 },
                { tag: "stops at the maximum", start: 48000, deltas: [1200], expected: 48128 },
                { tag: "stops at the minimum", start: 27700, deltas: [-1200], expected: 27648 },
            ]
        }

        function test_wheel(row) {
            knobDriver.networkValue = row.start
            for (var i = 0; i < row.deltas.length; i++)
                mouseWheel(knob, 29, 29, 0, row.deltas[i])
            compare(knobDriver.networkValue, row.expected)
        }

        function test_keys_data() {
            return [
                { tag: "Up", key: Qt.Key_Up, start: 32768, expected: 32768 + 256 },
                { tag: "Right", key: Qt.Key_Right, start: 32768, expected: 32768 + 256 },
                { tag: "Down", key: Qt.Key_Down, start: 32768, expected: 32768 - 256 },
                { tag: "Page Up", key: Qt.Key_PageUp, start: 32768, expected: 32768 + 6 * 256 },
                { tag: "Page Down", key: Qt.Key_PageDown, start: 32768, expected: 32768 - 6 * 256 },
                { tag: "Page Up near the top", key: Qt.Key_PageUp, start: 47616, expected: 48128 },
                { tag: "Page Down near the bottom", key: Qt.Key_PageDown, start: 28160, expected: 27648 },
                { tag: "Home is the bottom of the range", key: Qt.Key_Home, start: 36000, expected: 27648 },
                { tag: "End is the top of the range", key: Qt.Key_End, start: 36000, expected: 48128 },
            ]
        }

        function test_keys(row) {
            knobDriver.networkValue = row.start
            mouseClick(knob, 29, 29)
            verify(knob.activeFocus)
            keyClick(row.key)
            compare(knobDriver.networkValue, row.expected)
        }

        // A value the rack holds outside the range: the knob sits at the
        // nearer end, marked, and only a move towards the range changes it.
        function test_outsideTheRange() {
            knobDriver.min = 34048
            knobDriver.networkValue = 32768
            compare(knob.fraction, 25 / 80)  // +5 dB on the travel from -20 dB
            verify(knob.outOfRange)
            knobDriver.writes = 0
            // Resting on it and pulling it further down write nothing.
            mousePress(knob, 29, 29)
            mouseMove(knob, 29, 32, -1, Qt.LeftButton)
            mouseMove(knob, 29, 32, -1, Qt.LeftButton)
            mouseMove(knob, 29, 80, -1, Qt.LeftButton)
            mouseRelease(knob, 29, 80)
            compare(knobDriver.writes, 0)
            mouseClick(knob, 29, 29)
            keyClick(Qt.Key_Down)
            keyClick(Qt.Key_PageDown)
            mouseWheel(knob, 29, 29, 0, -120)
            compare(knobDriver.writes, 0)
            compare(knobDriver.networkValue, 32768)
            // Up starts from the bottom end: +5 dB and one step.
            keyClick(Qt.Key_Up)
            compare(knobDriver.networkValue, 34048 + 256)
            verify(!knob.outOfRange)
            // Above the range: Up does nothing, Down comes in at the top.
            knobDriver.networkValue = 48128 + 512
            verify(knob.outOfRange)
            compare(knob.fraction, 1)
            keyClick(Qt.Key_Up)
            compare(knobDriver.networkValue, 48128 + 512)
            keyClick(Qt.Key_Down)
            compare(knobDriver.networkValue, 48128 - 256)
        }

        function test_angle() {
            knobDriver.networkValue = 27648
            compare(knob.fraction, 0)
            knobDriver.networkValue = 48128
            compare(knob.fraction, 1)
            knobDriver.networkValue = (27648 + 48128) / 2
            compare(knob.fraction, 0.5)
        }

        // The arc of a knob's shape by its name.
        function arcOf(name) {
            var shape = findChild(knob, "knobArcs")
            for (var i = 0; i < shape.data.length; i++)
                if (shape.data[i].objectName === name)
                    return shape.data[i].pathElements[0]
            return null
        }

        // Screen angles, clockwise from three o'clock: the dot and the lit
        // arc's end point where the gain lies on the one -20 to +60 dB
        // scale, from the lower left through the top to the lower right.
        function test_drawing_data() {
            return [
                { tag: "-20 dB: lower left", value: 27648, angle: 135 },
                { tag: "0 dB", value: 32768, angle: 135 + 270 * 20 / 80 },
                { tag: "+20 dB: straight up", value: 37888, angle: 270 },
                { tag: "+60 dB: lower right", value: 48128, angle: 405 },
            ]
        }

        function test_drawing(row) {
            knobDriver.networkValue = row.value
            var dot = findChild(knob, "knobDot")
            var dx = dot.x + dot.width / 2 - knob.width / 2
            var dy = dot.y + dot.height / 2 - knob.height / 2
            var dotAngle = Math.atan2(dy, dx) * 180 / Math.PI
            // The difference folded into -180..180.
            var off = ((dotAngle - row.angle) % 360 + 540) % 360 - 180
            fuzzyCompare(off, 0, 0.5)
            var lit = arcOf("valueArc")
            var track = arcOf("rangeTrack")
            verify(lit && track)
            fuzzyCompare(lit.startAngle, 135, 0.05)
            fuzzyCompare(lit.startAngle + lit.sweepAngle, row.angle, 0.05)
            // The whole range: the full 270 degrees.
            fuzzyCompare(track.startAngle, 135, 0.05)
            fuzzyCompare(track.sweepAngle, 270, 0.05)
        }
    }

    TestCase {
        name: "TamselValueEdit"
        when: windowShown

        function init() {
            resetDrivers()
            findChild(field, "valueInput").focus = false
        }

        function test_display_data() {
            var T = TamselEnums.ValueTypeEnum
            return [
                { tag: "5 dB whole", type: T.GainWholedB, value: 34048, offset: 0, text: "5 dB" },
                { tag: "5 dB half", type: T.GainHalfdB, value: 34048, offset: 0, text: "5 dB" },
                { tag: "5 dB tenth", type: T.Gain, value: 34048, offset: 0, text: "5 dB" },
                { tag: "offset -20 at 0 dB", type: T.GainWholedB, value: 32768, offset: -20, text: "-20 dB" },
                { tag: "pad on type 80", type: T.GainWholedB, value: 0x9000, offset: -20, text: "-4 dB" },
                { tag: "zero is -Inf", type: T.GainWholedB, value: 0, offset: 0, text: "-Inf dB" },
                { tag: "half step", type: T.GainHalfdB, value: 32768 + 12.5 * 256, offset: 0, text: "12.5 dB" },
                { tag: "half rounds", type: T.GainHalfdB, value: 32768 + 12.3 * 256, offset: 0, text: "12.5 dB" },
                { tag: "tenth", type: T.Gain, value: 32768 + 77, offset: 0, text: "0.3 dB" },
                { tag: "no negative zero", type: T.GainWholedB, value: 32700, offset: 0, text: "0 dB" },
                { tag: "no negative zero tenth", type: T.Gain, value: 32760, offset: 0, text: "0 dB" },
                { tag: "minimum", type: T.GainWholedB, value: 27648, offset: 0, text: "-20 dB" },
                { tag: "maximum", type: T.GainWholedB, value: 48128, offset: 0, text: "60 dB" },
            ]
        }

        function test_display(row) {
            field.valueType = row.type
            field.conversionOffset = row.offset
            knobDriver.networkValue = row.value
            compare(field.displayText, row.text)
            compare(findChild(field, "valueInput").text, row.text)
        }

        function typeInto(text) {
            mouseDoubleClickSequence(field)
            var input = findChild(field, "valueInput")
            verify(input.activeFocus)
            compare(input.selectedText, input.text)
            for (var i = 0; i < text.length; i++)
                keyClick(text.charAt(i))
            keyClick(Qt.Key_Return)
        }

        function test_typing_data() {
            var T = TamselEnums.ValueTypeEnum
            return [
                { tag: "a number", type: T.GainWholedB, offset: 0, text: "12", expected: 32768 + 12 * 256, edited: 1 },
                { tag: "with the unit", type: T.GainWholedB, offset: 0, text: "12 dB", expected: 32768 + 12 * 256, edited: 1 },
                { tag: "rounded to whole dB", type: T.GainWholedB, offset: 0, text: "12.4", expected: 32768 + 12 * 256, edited: 1 },
                { tag: "rounded to half dB", type: T.GainHalfdB, offset: 0, text: "12.3", expected: 32768 + 12.5 * 256, edited: 1 },
                { tag: "negative", type: T.GainWholedB, offset: 0, text: "-7", expected: 32768 - 7 * 256, edited: 1 },
                { tag: "with the pad offset", type: T.GainWholedB, offset: -20, text: "-4", expected: 0x9000, edited: 1 },
                { tag: "the top of the range", type: T.GainWholedB, offset: 0, text: "60", expected: 48128, edited: 1 },
                { tag: "text", type: T.GainWholedB, offset: 0, text: "abc", expected: 32768 + 256, edited: 0 },
                { tag: "a number inside text", type: T.GainWholedB, offset: 0, text: "1x2", expected: 32768 + 256, edited: 0 },
                { tag: "above the range is refused", type: T.GainWholedB, offset: 0, text: "70", expected: 32768 + 256, edited: 0, range: "-20 to 60 dB" },
                { tag: "below the range is refused", type: T.GainWholedB, offset: 0, text: "-25", expected: 32768 + 256, edited: 0, range: "-20 to 60 dB" },
                { tag: "the range in shown terms with the pad", type: T.GainWholedB, offset: -20, text: "45", expected: 32768 + 256, edited: 0, range: "-40 to 40 dB" },
                { tag: "half dB range", type: T.GainHalfdB, offset: 0, text: "60.5", expected: 32768 + 256, edited: 0, range: "-20 to 60 dB" },
                { tag: "-inf without zero-at-min", type: T.GainWholedB, offset: 0, text: "-inf", expected: 32768 + 256, edited: 0 },
                { tag: "huge", type: T.GainWholedB, offset: 0, text: "9999999999", expected: 32768 + 256, edited: 0, range: "-20 to 60 dB" },
            ]
        }

        function test_typing(row) {
            field.valueType = row.type
            field.conversionOffset = row.offset
            knobDriver.networkValue = 32768 + 256
            editedSpy.clear()
            typeInto(row.text)
            compare(knobDriver.networkValue, row.expected)
            compare(editedSpy.count, row.edited)
            var input = findChild(field, "valueInput")
            verify(!input.activeFocus)
            compare(input.text, field.displayText)
            var message = findChild(field, "gainRangeMessage")
            compare(message.visible, row.range !== undefined)
            if (row.range !== undefined) {
                compare(message.text, row.range)
                tryCompare(message, "visible", false, 10000)
            }
        }

        function test_outOfRangeIsMarked() {
            knobDriver.min = 34048
            knobDriver.networkValue = 32768
            compare(field.displayText, "0 dB")
            verify(field.outOfRange)
            compare(findChild(field, "valueInput").color, TamselEnums.warning)
            knobDriver.networkValue = 34048
            verify(!field.outOfRange)
            compare(findChild(field, "valueInput").color, TamselEnums.plainBright)
            // A step from below the range never lowers the gain further,
            // and Down does not raise it into the range either.
            knobDriver.networkValue = 32768
            mouseClick(field)
            keyClick(Qt.Key_Down)
            compare(knobDriver.networkValue, 32768)
            keyClick(Qt.Key_Up)
            compare(knobDriver.networkValue, 34048)
        }

        function test_emptyInputChangesNothing() {
            knobDriver.networkValue = 32768 + 256
            mouseDoubleClickSequence(field)
            keyClick(Qt.Key_Delete)
            compare(findChild(field, "valueInput").text, "")
            keyClick(Qt.Key_Return)
            compare(knobDriver.networkValue, 32768 + 256)
            compare(editedSpy.count, 0)
            compare(findChild(field, "valueInput").text, "1 dB")
        }

        function test_escapeRestores() {
            knobDriver.networkValue = 32768
            mouseDoubleClickSequence(field)
            keyClick("9")
            keyClick(Qt.Key_Escape)
            compare(knobDriver.networkValue, 32768)
            compare(findChild(field, "valueInput").text, "0 dB")
            verify(!findChild(field, "valueInput").activeFocus)
        }

        function test_steps_data() {
            var T = TamselEnums.ValueTypeEnum
            return [
                { tag: "Up whole", type: T.GainWholedB, key: Qt.Key_Up, start: 32768, expected: 32768 + 256 },
                { tag: "Down half", type: T.GainHalfdB, key: Qt.Key_Down, start: 32768, expected: 32768 - 128 },
                { tag: "Page Up half is 2.5 dB", type: T.GainHalfdB, key: Qt.Key_PageUp, start: 32768, expected: 32768 + 640 },
                { tag: "Page Down whole is 5 dB", type: T.GainWholedB, key: Qt.Key_PageDown, start: 32768, expected: 32768 - 1280 },
                { tag: "Up stops at the maximum", type: T.GainWholedB, key: Qt.Key_PageUp, start: 47872, expected: 48128 },
                { tag: "Down stops at the minimum", type: T.GainWholedB, key: Qt.Key_PageDown, start: 28160, expected: 27648 },
            ]
        }

        function test_steps(row) {
            field.valueType = row.type
            knobDriver.networkValue = row.start
            mouseClick(field)
            keyClick(row.key)
            compare(knobDriver.networkValue, row.expected)
            compare(editedSpy.count, 1)
            compare(findChild(field, "valueInput").text, field.displayText)
        }

        function test_followsTheDriverWhileNotEditing() {
            knobDriver.networkValue = 32768 + 3 * 256
            compare(findChild(field, "valueInput").text, "3 dB")
            // Focused but nothing typed yet: still the driver's value.
            mouseClick(field)
            verify(findChild(field, "valueInput").activeFocus)
            knobDriver.networkValue = 32768 + 4 * 256
            compare(findChild(field, "valueInput").text, "4 dB")
            keyClick(Qt.Key_Up)
            compare(knobDriver.networkValue, 32768 + 5 * 256)
        }

        function test_typedTextIsKeptWhileTheValueMoves() {
            knobDriver.networkValue = 32768
            mouseDoubleClickSequence(field)
            keyClick("7")
            knobDriver.networkValue = 32768 + 256
            compare(findChild(field, "valueInput").text, "7")
            keyClick(Qt.Key_Return)
            compare(knobDriver.networkValue, 32768 + 7 * 256)
        }
    }

    TestCase {
        name: "TamselToggleButton"
        when: windowShown

        function init() {
            resetDrivers()
            toggle.invertDriver = false
            toggle.needsConfirm = false
        }

        function test_togglesItsDriver() {
            mouseClick(toggle)
            compare(padDriver.value, true)
            compare(toggle.value, true)
            mouseClick(toggle)
            compare(padDriver.value, false)
            compare(toggle.value, false)
        }

        function test_inverted() {
            toggle.invertDriver = true
            compare(toggle.value, true)
            mouseClick(toggle)
            compare(padDriver.value, true)
            compare(toggle.value, false)
        }

        function test_withoutDriver() {
            var before = freeToggle.value
            mouseClick(freeToggle)
            compare(freeToggle.value, !before)
        }

        function test_confirmationOnlyAsks() {
            toggle.needsConfirm = true
            var activate = signalSpy.createObject(root, { target: toggle, signalName: "needsConfirmActivate" })
            var deactivate = signalSpy.createObject(root, { target: toggle, signalName: "needsConfirmDeactivate" })
            mouseClick(toggle)
            compare(activate.count, 1)
            compare(padDriver.value, false)
            padDriver.value = true
            mouseClick(toggle)
            compare(deactivate.count, 1)
            compare(padDriver.value, true)
            activate.destroy()
            deactivate.destroy()
        }

        function test_onColour() {
            padDriver.value = true
            compare(toggle.fillColour, toggle.mainColour)
        }
    }

    Component { id: signalSpy; SignalSpy {} }

    TestCase {
        name: "PreampControl"
        when: windowShown

        function init() {
            resetDrivers()
            stubPreamp.hasPadControl = true
            stubPreamp.subract20DB = false
            mouseMove(root, 690, 490)
        }

        function cleanup() {
            if (confirmations.onDialog.opened)
                confirmations.onDialog.close()
            if (confirmations.offDialog.opened)
                confirmations.offDialog.close()
            tryVerify(function() { return !confirmations.onDialog.visible && !confirmations.offDialog.visible })
        }

        function test_showsThePreamp() {
            compare(findChild(panel, "channelName").text, "Kick In")
            compare(findChild(panel, "gainField").displayText, "0 dB")
            verify(findChild(panel, "padSwitch").visible)
        }

        // The field shows the gain as the rack holds it, pad or no pad, as
        // the knob and the command line do; the Pad switch says the pad.
        function test_padLeavesTheFieldAtTheGain() {
            panelGain.networkValue = 0x9000
            var fraction = findChild(panel, "gainKnob").fraction
            stubPreamp.subract20DB = true
            compare(findChild(panel, "gainField").displayText, "16 dB")
            compare(findChild(panel, "gainKnob").fraction, fraction)
        }

        // The knob's travel is the same -20 to +60 dB on every preamp: a
        // gain points the same way whatever the preamp's range.
        function test_knobTravelIsTheSameForEveryRange() {
            var knob = findChild(panel, "gainKnob")
            panelGain.networkValue = 32768 + 10 * 256
            var wide = knob.fraction
            panelGain.min = 34048
            compare(knob.fraction, wide)
            compare(knob.fraction, 30 / 80)
            panelGain.networkValue = 34048
            compare(knob.fraction, 25 / 80)
        }

        function test_noPadSwitchWithoutPad() {
            stubPreamp.hasPadControl = false
            verify(!findChild(panel, "padSwitch").visible)
        }

        function test_padSwitch() {
            mouseClick(findChild(panel, "padSwitch"))
            compare(padDriver.value, true)
        }

        // A drag of 9 px is 1.44 dB: a half-dB preamp (a Cedar's) takes
        // 1.5 dB, a whole-dB one 1 dB.
        function test_knobStepFollowsTheValueType_data() {
            return [
                { tag: "half dB", type: TamselEnums.ValueTypeEnum.GainHalfdB, expected: 32768 + 1.5 * 256 },
                { tag: "whole dB", type: TamselEnums.ValueTypeEnum.GainWholedB, expected: 32768 + 256 },
            ]
        }

        function test_knobStepFollowsTheValueType(row) {
            panel.gainValueType = row.type
            var knob = findChild(panel, "gainKnob")
            mousePress(knob, 29, 29)
            mouseMove(knob, 29, 26, -1, Qt.LeftButton)
            mouseMove(knob, 29, 17, -1, Qt.LeftButton)
            mouseRelease(knob, 29, 17)
            compare(panelGain.networkValue, row.expected)
        }

        function test_knobTurnsTheGain() {
            var knob = findChild(panel, "gainKnob")
            mouseWheel(knob, 29, 29, 0, 240)
            compare(panelGain.networkValue, 32768 + 512)
            compare(findChild(panel, "gainField").displayText, "2 dB")
        }

        function test_48vAsksAndRefusalChangesNothing() {
            mouseClick(findChild(panel, "phantomSwitch"))
            var dialog = confirmations.onDialog
            tryCompare(dialog, "opened", true)
            compare(dialog.messageText, "Enable 48V on Channel Kick In?")
            compare(phantomDriver.value, false)
            mouseClick(findChild(dialog.contentItem, "cancelButton"))
            tryCompare(dialog, "visible", false)
            compare(phantomDriver.value, false)
        }

        function test_48vEscapeChangesNothing() {
            mouseClick(findChild(panel, "phantomSwitch"))
            tryCompare(confirmations.onDialog, "opened", true)
            keyClick(Qt.Key_Escape)
            tryCompare(confirmations.onDialog, "visible", false)
            compare(phantomDriver.value, false)
        }

        function test_48vOnAfterOk() {
            mouseClick(findChild(panel, "phantomSwitch"))
            tryCompare(confirmations.onDialog, "opened", true)
            mouseClick(findChild(confirmations.onDialog.contentItem, "okButton"))
            tryCompare(confirmations.onDialog, "visible", false)
            compare(phantomDriver.value, true)
        }

        // Keys answer the question too; it starts on Cancel.
        function test_48vKeys_data() {
            return [
                { tag: "Return", keys: [Qt.Key_Return], on: false },
                { tag: "Enter", keys: [Qt.Key_Enter], on: false },
                { tag: "Space", keys: [Qt.Key_Space], on: false },
                { tag: "Tab to OK, Return", keys: [Qt.Key_Tab, Qt.Key_Return], on: true },
                { tag: "Tab to OK, Space", keys: [Qt.Key_Tab, Qt.Key_Space], on: true },
                { tag: "Tab twice is Cancel again", keys: [Qt.Key_Tab, Qt.Key_Tab, Qt.Key_Space], on: false },
                { tag: "Right to OK", keys: [Qt.Key_Right, Qt.Key_Return], on: true },
                { tag: "Tab to OK, Escape", keys: [Qt.Key_Tab, Qt.Key_Escape], on: false },
            ]
        }

        function test_48vKeys(row) {
            mouseClick(findChild(panel, "phantomSwitch"))
            var dialog = confirmations.onDialog
            tryCompare(dialog, "opened", true)
            for (var i = 0; i < row.keys.length; i++)
                keyClick(row.keys[i])
            tryCompare(dialog, "visible", false)
            compare(phantomDriver.value, row.on)
        }

        function test_48vOffAsksToo() {
            phantomDriver.value = true
            mouseClick(findChild(panel, "phantomSwitch"))
            var dialog = confirmations.offDialog
            tryCompare(dialog, "opened", true)
            verify(!confirmations.onDialog.visible)
            compare(dialog.messageText, "Disable 48V on Channel Kick In?")
            mouseClick(findChild(dialog.contentItem, "cancelButton"))
            tryCompare(dialog, "visible", false)
            compare(phantomDriver.value, true)
            mouseClick(findChild(panel, "phantomSwitch"))
            tryCompare(dialog, "opened", true)
            mouseClick(findChild(dialog.contentItem, "okButton"))
            tryCompare(dialog, "visible", false)
            compare(phantomDriver.value, false)
        }
    }

    TestCase {
        name: "Hover"
        when: windowShown

        function hoveredCount() {
            var controls = [buttonA, buttonB, toggle, freeToggle, field,
                            findChild(panel, "padSwitch"), findChild(panel, "phantomSwitch"),
                            findChild(panel, "gainField")]
            var n = 0
            for (var i = 0; i < controls.length; i++) {
                if (controls[i].hovered)
                    n++
            }
            return n
        }

        function init() {
            mouseMove(root, 690, 490)
        }

        function cleanup() {
            if (confirmations.onDialog.opened)
                confirmations.onDialog.close()
            tryCompare(confirmations.onDialog, "visible", false)
        }

        function test_oneAtATime() {
            mouseMove(buttonA, buttonA.width / 2, buttonA.height / 2)
            verify(buttonA.hovered)
            compare(interaction.hoveredComponent, buttonA)
            mouseMove(buttonB, buttonB.width / 2, buttonB.height / 2)
            verify(buttonB.hovered)
            verify(!buttonA.hovered)
            compare(hoveredCount(), 1)
            mouseMove(field, field.width / 2, field.height / 2)
            verify(field.hovered)
            compare(hoveredCount(), 1)
            mouseMove(root, 690, 490)
            compare(hoveredCount(), 0)
            compare(interaction.hoveredComponent, null)
        }

        function test_aControlThatMissedItsExitIsCleared() {
            mouseMove(buttonA, buttonA.width / 2, buttonA.height / 2)
            verify(buttonA.hovered)
            // A pop-up opens over it; the pointer then rests on the pop-up.
            confirmations.openOn(stubPreamp)
            tryCompare(confirmations.onDialog, "opened", true)
            var ok = findChild(confirmations.onDialog.contentItem, "okButton")
            mouseMove(ok, ok.width / 2, ok.height / 2)
            verify(ok.hovered)
            verify(!buttonA.hovered)
            compare(interaction.hoveredComponent, ok)
            confirmations.onDialog.close()
            tryCompare(confirmations.onDialog, "visible", false)
            verify(!ok.hovered)
            compare(interaction.hoveredComponent, null)
        }

        function test_registryClearsTheOther() {
            // The registry itself, as every control uses it.
            buttonA.cancelHovered()
            root.tamselComponentSetHovered(buttonA)
            root.tamselComponentSetPressed(buttonA)
            root.tamselComponentSetHovered(buttonB)
            compare(interaction.hoveredComponent, buttonB)
            root.tamselComponentCancelHovered(buttonA)
            compare(interaction.hoveredComponent, buttonB)
            root.tamselComponentCancelHovered(buttonB)
            compare(interaction.hoveredComponent, null)
            root.tamselComponentCancelPressed(buttonA)
            compare(interaction.pressedComponent, null)
        }

        function test_pressedOneAtATime() {
            mousePress(buttonA)
            verify(buttonA.down)
            compare(interaction.pressedComponent, buttonA)
            mouseRelease(buttonA)
            verify(!buttonA.down)
            compare(interaction.pressedComponent, null)
        }

        function test_disabledShowsNoHover() {
            buttonB.enabled = false
            mouseMove(buttonB, buttonB.width / 2, buttonB.height / 2)
            verify(!buttonB.hovered)
            compare(hoveredCount(), 0)
            buttonB.enabled = true
        }

        function test_hiddenDropsItsHover() {
            mouseMove(buttonA, buttonA.width / 2, buttonA.height / 2)
            verify(buttonA.hovered)
            buttonA.visible = false
            verify(!buttonA.hovered)
            compare(interaction.hoveredComponent, null)
            buttonA.visible = true
        }
    }

    TestCase {
        name: "TamselListBox"
        when: windowShown

        function test_scrollBar() {
            var bar = listBox.scrollBar
            verify(bar.visible)
            compare(listBox.view.contentY, listBox.view.originY)
            bar.value = 1
            bar.moved()
            var range = listBox.view.contentHeight - listBox.view.height
            fuzzyCompare(listBox.view.contentY - listBox.view.originY, range, 0.5)
            tryCompare(bar, "valueSource", 1)
            mouseClick(bar, bar.width / 2, 2)
            fuzzyCompare(listBox.view.contentY - listBox.view.originY, range - 0.66 * listBox.view.height, 0.5)
        }

        function test_noBarWhenItFits() {
            listBox.model = 3
            verify(!listBox.scrollBar.visible)
            listBox.model = 30
        }
    }

    TestCase {
        name: "TamselComboBox"
        when: windowShown

        function init() {
            activatedSpy.clear()
            bySourceSpy.clear()
        }

        function test_chooseAnEntry() {
            compare(findChild(combo, "comboButton").text, "")
            mouseClick(combo)
            tryCompare(combo, "popupOpen", true)
            var entry = findChild(combo.popupObject.contentItem, "comboEntry_1")
            verify(entry)
            mouseClick(entry)
            compare(combo.currentIndex, 1)
            compare(activatedSpy.count, 1)
            tryCompare(combo, "popupOpen", false)
            compare(findChild(combo, "comboButton").text, "Ethernet 2")
        }

        function test_popupStaysInsideTheWindow() {
            mouseClick(combo)
            tryCompare(combo, "popupOpen", true)
            var p = combo.popupObject
            var topLeft = combo.mapToItem(root, p.x, p.y)
            verify(topLeft.x >= 0 && topLeft.y >= 0)
            verify(topLeft.x + p.width <= root.width)
            verify(topLeft.y + p.height <= root.height)
            p.close()
            tryCompare(combo, "popupOpen", false)
        }

        function test_source() {
            combo.currentIndexSource = 2
            compare(combo.currentIndex, 2)
            compare(bySourceSpy.count, 1)
            combo.currentIndexSource = 2
            compare(bySourceSpy.count, 1)
        }
    }
}
