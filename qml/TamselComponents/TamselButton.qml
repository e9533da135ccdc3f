import QtQuick 2.12

// The library's push button: a flat rounded rectangle whose colours follow its
// state. Hover and press are registered with the window, which keeps only one
// control at a time in each state.
Item {
    id: button

    property string text: ""
    property bool highlighted: false
    property bool elideText: false

    property int borderRectWidth: 1
    property real rectRadius: 4
    property bool useRoundedRectangle: true
    property bool showPopupIndicator: false
    // Draws the button from the resource images instead of rectangles.
    property bool useImage: false

    property bool repeat: false
    property int repeatAfter: 1000
    property int repeatInterval: 100
    property real pixelSizeScale: 0.4

    readonly property alias hovered: hoverState.on
    readonly property alias down: pressState.on

    property color fillColour: !enabled ? TamselEnums.background
                             : down ? TamselEnums.tintMid
                             : hovered ? TamselEnums.tintDark
                             : TamselEnums.background
    property color borderColour: !enabled ? TamselEnums.plainDark
                               : TamselEnums.tintMid
    property color textColour: !enabled ? TamselEnums.plainDark
                             : (down || hovered) ? TamselEnums.plainBright
                             : highlighted ? TamselEnums.tintBright
                             : TamselEnums.plainBright

    signal clicked()
    signal pressed(var mouse)
    signal released()
    signal pressAndHold()
    signal pressedPositionChanged(var mouse)

    implicitWidth: 100
    implicitHeight: 30

    function cancelHovered() {
        hoverState.on = false
    }

    function cancelPressed() {
        pressState.on = false
        repeatTimer.stop()
    }

    function tamselWindow() {
        return typeof appWindow !== "undefined" ? appWindow : null
    }

    function clearStates() {
        var w = tamselWindow()
        if (hoverState.on) {
            hoverState.on = false
            if (w)
                w.tamselComponentCancelHovered(button)
        }
        if (pressState.on) {
            pressState.on = false
            repeatTimer.stop()
            if (w)
                w.tamselComponentCancelPressed(button)
        }
    }

    onVisibleChanged: if (!visible) clearStates()
    onEnabledChanged: if (!enabled) clearStates()
    Component.onDestruction: clearStates()

    QtObject {
        id: hoverState
        property bool on: false
    }

    QtObject {
        id: pressState
        property bool on: false
    }

    Rectangle {
        id: frame
        anchors.fill: parent
        visible: !button.useImage
        radius: (button.useRoundedRectangle && !button.showPopupIndicator) ? button.rectRadius : 0
        color: button.fillColour
        border.color: button.borderColour
        border.width: button.borderRectWidth
    }

    Image {
        anchors.fill: parent
        visible: button.useImage
        source: button.useImage ? (button.down ? "qrc:/ButtonPressed.png" : "qrc:/Button.png") : ""
        smooth: true
    }

    Text {
        id: label
        anchors.fill: parent
        anchors.leftMargin: 4
        anchors.rightMargin: button.showPopupIndicator ? indicator.width + 10 : 4
        text: button.text
        color: button.textColour
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        font.pixelSize: Math.max(11, button.height * button.pixelSizeScale)
        fontSizeMode: Text.Fit
        minimumPixelSize: 9
        elide: button.elideText ? Text.ElideRight : Text.ElideNone
    }

    Image {
        id: indicator
        visible: button.showPopupIndicator
        width: 12
        height: 12
        anchors.right: parent.right
        anchors.rightMargin: 6
        anchors.verticalCenter: parent.verticalCenter
        source: "qrc:/PopupIndicator.png"
        sourceSize.width: 24
        sourceSize.height: 24
        smooth: true
    }

    Timer {
        id: repeatTimer
        property bool first: true
        interval: first ? button.repeatAfter : button.repeatInterval
        repeat: true
        onTriggered: {
            first = false
            button.pressAndHold()
        }
    }

    MouseArea {
        id: mouseArea
        anchors.fill: parent
        hoverEnabled: true

        onEntered: {
            if (!button.enabled)
                return
            hoverState.on = true
            var w = button.tamselWindow()
            if (w)
                w.tamselComponentSetHovered(button)
        }
        onExited: {
            hoverState.on = false
            var w = button.tamselWindow()
            if (w)
                w.tamselComponentCancelHovered(button)
        }
        onPressed: {
            button.forceActiveFocus()
            pressState.on = true
            var w = button.tamselWindow()
            if (w)
                w.tamselComponentSetPressed(button)
            button.pressed(mouse)
            if (button.repeat) {
                repeatTimer.first = true
                repeatTimer.restart()
            }
        }
        onReleased: {
            pressState.on = false
            repeatTimer.stop()
            button.released()
            var w = button.tamselWindow()
            if (w)
                w.tamselComponentCancelPressed(button)
        }
        onCanceled: {
            pressState.on = false
            repeatTimer.stop()
            var w = button.tamselWindow()
            if (w)
                w.tamselComponentCancelPressed(button)
        }
        onPositionChanged: {
            if (pressed)
                button.pressedPositionChanged(mouse)
        }
        onClicked: button.clicked()
    }
}
