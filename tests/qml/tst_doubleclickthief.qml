import QtQuick 2.12
import QtTest 1.2
import Tamsel 1.0
import DTDeviceEnums 1.0

Item {
    id: root
    width: 200
    height: 200

    DoubleClickThief {
        id: thief
        anchors.fill: parent

        Rectangle {
            anchors.fill: parent
            anchors.margins: 20

            MouseArea {
                id: child
                anchors.fill: parent
                property int presses: 0
                property int releases: 0
                property int clicks: 0
                property int doubleClicks: 0
                onPressed: presses++
                onReleased: releases++
                onClicked: clicks++
                onDoubleClicked: doubleClicks++
            }
        }
    }

    SignalSpy {
        id: thiefSpy
        target: thief
        signalName: "doubleClicked"
    }

    TestCase {
        name: "DoubleClickThief"
        when: windowShown

        function init() {
            child.presses = 0
            child.releases = 0
            child.clicks = 0
            child.doubleClicks = 0
            thiefSpy.clear()
        }

        function test_pressAndReleaseReachTheChild() {
            mousePress(child)
            compare(child.presses, 1)
            mouseRelease(child)
            compare(child.releases, 1)
            compare(child.clicks, 1)
            compare(thiefSpy.count, 0)
        }

        function test_doubleClickIsTaken() {
            mouseDoubleClickSequence(child)
            compare(thiefSpy.count, 1)
            compare(child.doubleClicks, 0)
            // Both presses and releases of the double-click still reach it.
            compare(child.presses, 2)
            compare(child.releases, 2)
        }

        function test_oneSignalPerDoubleClick() {
            mouseDoubleClickSequence(child)
            wait(Qt.styleHints.mouseDoubleClickInterval + 50)
            mouseDoubleClickSequence(child)
            compare(thiefSpy.count, 2)
            compare(child.doubleClicks, 0)
        }

        function test_doubleClickOutsideAnyChild() {
            // Nothing below the thief there: no child event to filter.
            mouseDoubleClickSequence(root, 5, 5)
            compare(thiefSpy.count, 0)
            compare(child.presses, 0)
        }
    }

    TestCase {
        name: "DTDeviceEnums"
        // Every case waits for the window: one that finishes before the
        // window is shown ends the whole run early.
        when: windowShown

        function test_values_data() {
            return [
                { tag: "KorvelAster", value: DTDeviceEnums.KorvelAster, expected: 0 },
                { tag: "KorvelBirch", value: DTDeviceEnums.KorvelBirch, expected: 1 },
                { tag: "KorvelCedar", value: DTDeviceEnums.KorvelCedar, expected: 2 },
                { tag: "Unknown", value: DTDeviceEnums.Unknown, expected: 3 },
            ]
        }

        function test_values(row) {
            verify(row.value === row.expected)
        }
    }
}
