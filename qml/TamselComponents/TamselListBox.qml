import QtQuick 2.12

// A framed list with the library's scroll bar, shown only when the rows do
// not fit.
Item {
    id: box

    property var model
    property Component delegate
    property int currentIndex: -1

    readonly property alias view: list
    readonly property alias count: list.count
    readonly property alias scrollBar: bar

    // True when the last row is in view (or everything fits).
    function atEnd() {
        return list.contentY - list.originY >= list.contentHeight - list.height - 2
    }

    Rectangle {
        anchors.fill: parent
        radius: 3
        color: TamselEnums.background
        border.color: TamselEnums.tintMid
        border.width: 1
    }

    ListView {
        id: list
        anchors.fill: parent
        anchors.margins: 4
        anchors.rightMargin: bar.visible ? bar.width + 4 : 4
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        maximumFlickVelocity: 2500
        flickDeceleration: 3000
        highlightFollowsCurrentItem: false
        highlightMoveDuration: 0
        currentIndex: -1
        model: box.model
        delegate: box.delegate

        readonly property real scrollRange: Math.max(0, contentHeight - height)

        function scrollTo(y) {
            contentY = originY + Math.min(scrollRange, Math.max(0, y))
        }
    }

    TamselScrollBar {
        id: bar
        width: 24
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.topMargin: 2
        anchors.bottomMargin: 2
        visible: list.contentHeight > list.height
        valueSource: list.scrollRange > 0
                     ? Math.min(1, Math.max(0, (list.contentY - list.originY) / list.scrollRange)) : 0
        onMoved: list.scrollTo(value * list.scrollRange)
        onClickedAbove: list.scrollTo(list.contentY - list.originY - 0.66 * list.height)
        onClickedBelow: list.scrollTo(list.contentY - list.originY + 0.66 * list.height)
    }
}
