import QtQuick 2.12

// A vertical scroll bar: a thin track and a round handle. The owner feeds the
// position in through valueSource and reads it back from value after moved().
Item {
    id: bar

    property real valueSource: 0
    property real value: 0
    property real from: 0
    property real to: 1
    property bool mustPressHandle: true

    readonly property alias dragging: area.dragging

    signal clickedAbove()
    signal clickedBelow()
    signal moved()

    implicitWidth: 24
    opacity: enabled ? 1 : 0.3

    readonly property real travel: Math.max(0, height - handle.height)

    function limit(v) {
        var lo = Math.min(from, to)
        var hi = Math.max(from, to)
        return Math.min(hi, Math.max(lo, v))
    }

    function valueAt(handleY) {
        if (travel <= 0)
            return from
        return limit(from + handleY / travel * (to - from))
    }

    function moveTo(v) {
        v = limit(v)
        if (v === value)
            return
        value = v
        moved()
    }

    onValueSourceChanged: if (!area.pressed) value = valueSource
    Component.onCompleted: value = valueSource

    Rectangle {
        id: track
        width: 5
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        color: TamselEnums.tintDark
    }

    Rectangle {
        id: handle
        width: 20
        height: 35
        radius: 10
        anchors.horizontalCenter: parent.horizontalCenter
        y: bar.to !== bar.from ? (bar.limit(bar.value) - bar.from) / (bar.to - bar.from) * bar.travel : 0
        color: "black"
        border.width: 3
        border.color: TamselEnums.tintMid
    }

    MouseArea {
        id: area
        anchors.fill: parent
        property bool dragging: false
        property real grabOffset: 0
        property int side: 0     // -1 above the handle, 1 below

        onPressed: {
            side = 0
            var onHandle = mouse.y >= handle.y && mouse.y < handle.y + handle.height
            if (onHandle) {
                grabOffset = mouse.y - handle.y
                dragging = true
            } else if (bar.mustPressHandle) {
                side = mouse.y < handle.y ? -1 : 1
            } else {
                grabOffset = handle.height / 2
                dragging = true
                bar.moveTo(bar.valueAt(mouse.y - grabOffset))
            }
        }
        onPositionChanged: {
            if (dragging)
                bar.moveTo(bar.valueAt(mouse.y - grabOffset))
        }
        onReleased: {
            dragging = false
            if (side < 0)
                bar.clickedAbove()
            else if (side > 0)
                bar.clickedBelow()
            side = 0
        }
        onCanceled: {
            dragging = false
            side = 0
        }
        onWheel: bar.moveTo(bar.valueAt(handle.y - wheel.angleDelta.y / 10))
    }
}
