import QtQuick 2.12
import QtQuick.Window 2.0
import QtQuick.Controls 2.12
import QtQuick.Controls.Material 2.12
import TamselComponents 1.0
import DTDeviceEnums 1.0

ApplicationWindow {
    id: mainWindow

    visible: true
    width: 910
    height: 730
    title: "Korvel Ostrand Utility"
    color: TamselEnums.plainDark

    Material.theme: Material.Dark
    Material.accent: TamselEnums.tintBright
    Material.background: "black"

    // The components and dialogs reach the window through this name.
    property ApplicationWindow appWindow: mainWindow
    property bool developerMode: false
    property alias tamselHoveredComponent: interaction.hoveredComponent
    property alias tamselPressedComponent: interaction.pressedComponent
    property string selectedDeviceName: ""
    // A guarded reference: it turns null by itself if the device object goes.
    property QtObject selectedDevice: null
    // The selected rack that left the list, until the next change of the
    // list: a rack the engine closed and opened again comes back under its
    // name, a rack renamed elsewhere under a new name with the same id.
    property string leftDeviceName: ""
    property string leftDeviceId: ""

    readonly property bool selectedUpdating: selectedDevice ? selectedDevice.firmwareUpdateInProgress : false
    readonly property bool selectedPreampsReady: selectedDevice ? selectedDevice.preampsReady : false
    readonly property bool selectedShowPreamps: selectedDevice ? selectedDevice.showPreamps : false
    readonly property QtObject selectedPreset: selectedDevice ? selectedDevice.rackPreset : null
    readonly property bool selectedPresetApplying: selectedPreset ? selectedPreset.applying : false
    // Presets need the rack's preamps, and one preset at a time.
    readonly property bool presetActionsEnabled: selectedDevice !== null && !selectedUpdating
                                                 && selectedPreampsReady && selectedShowPreamps
                                                 && !selectedPresetApplying

    readonly property string versionText: {
        var version = developerMode ? appVersion + "." + appBuildNumber : appVersion
        var revision = developerMode ? appRevision : ""
        return "Korvel Ostrand Utility Software V" + version + " " + revision
                + "\nOstrand Firmware " + defaultFirmwareVersion
    }

    function mainWindowWidth() {
        return mainWindow.width
    }

    function mainWindowHeight() {
        return mainWindow.height
    }

    function mapToMainWindow(item, x, y) {
        return item.mapToItem(mainItem, x, y)
    }

    function tamselComponentSetHovered(comp) {
        interaction.setHovered(comp)
    }

    function tamselComponentCancelHovered(comp) {
        interaction.cancelHovered(comp)
    }

    function tamselComponentSetPressed(comp) {
        interaction.setPressed(comp)
    }

    function tamselComponentCancelPressed(comp) {
        interaction.cancelPressed(comp)
    }

    function openConfirm48vOn(preamp) {
        phantomConfirmations.openOn(preamp)
    }

    function openConfirm48vOff(preamp) {
        phantomConfirmations.openOff(preamp)
    }

    function openInterfaceSettings() {
        interfaceSettings.populateSelections()
        interfaceSettings.open()
    }

    function openFirmwareUpdate(device) {
        firmwareUpdate.startUpdate(device)
    }

    function openAboutBox() {
        aboutPopup.open()
    }

    function openSavePreset() {
        rackPresets.chooseSaveFile(selectedDevice)
    }

    function openLoadPreset() {
        rackPresets.chooseLoadFile(selectedDevice)
    }

    // What the file choosers do with the file they were given; a test or the
    // --load-preset start-up option hands in a path.
    function savePresetTo(file) {
        rackPresets.device = selectedDevice
        return rackPresets.savePresetTo(file)
    }

    function previewPresetFrom(file) {
        rackPresets.device = selectedDevice
        return rackPresets.previewPresetFrom(file)
    }

    // Opens one of the window's dialogs as its button would, once what it
    // shows is there (the --open-dialog and --load-preset start-up options);
    // false until then. "load-preset" asks about loading the file `argument`
    // on the selected rack once its preamps are there.
    function openStartupDialog(which, argument) {
        if (which === "load-preset") {
            if (!presetActionsEnabled)
                return false
            previewPresetFrom(argument)
            return true
        }
        if (which === "about") {
            openAboutBox()
            return true
        }
        if (which === "domain") {
            openDomainLogin()
            return true
        }
        if (which === "save-preset" || which === "open-preset") {
            if (!presetActionsEnabled)
                return false
            if (which === "save-preset")
                openSavePreset()
            else
                openLoadPreset()
            return true
        }
        if (which === "help") {
            openUserGuide()
            return true
        }
        if (which === "interfaces") {
            if (dtDeviceList.conmonPrimaryNICIndex < 0)
                return false
            openInterfaceSettings()
            return true
        }
        if (which === "firmware") {
            if (!selectedDevice || !selectedDevice.updateSupported || selectedDevice.firmwareUpdateInProgress)
                return false
            openFirmwareUpdate(selectedDevice)
            return true
        }
        return false
    }

    function openUserGuide() {
        userGuide.open()
    }

    function openDomainLogin() {
        domainLogin.open()
    }

    // The engine's texts end in a line break, which would show as an empty
    // line under them.
    function withoutTrailingBreaks(text) {
        return text.replace(/[\r\n]+$/, "")
    }

    function indexOfDevice(devices, name) {
        for (var i = 0; i < devices.length; i++) {
            if (devices[i].name === name)
                return i
        }
        return -1
    }

    function indexOfDeviceId(devices, id) {
        if (id === "")
            return -1
        for (var i = 0; i < devices.length; i++) {
            if (devices[i].deviceId === id)
                return i
        }
        return -1
    }

    // A click on a row.
    function selectDeviceAt(index) {
        var devices = dtDeviceList.devices
        if (index < 0 || index >= devices.length)
            return
        deviceList.currentIndex = index
        leftDeviceName = ""
        leftDeviceId = ""
        selectedDeviceName = devices[index].name
        console.log("Prompting for preamps from " + selectedDeviceName)
        dtDeviceList.needDevicePreamps(selectedDeviceName)
        selectedDevice = dtDeviceList.getDevice(selectedDeviceName)
    }

    // Selects a rack by name, as a click on its row would; false while it is
    // not listed.
    function selectDevice(name) {
        var index = indexOfDevice(dtDeviceList.devices, name)
        if (index < 0)
            return false
        selectDeviceAt(index)
        return true
    }

    function deviceListChanged() {
        console.log("Device model changed")
        var devices = dtDeviceList.devices
        var leftNow = false
        if (selectedDeviceName !== "") {
            console.log("Reselecting previous selection " + selectedDeviceName)
            var id = selectedDevice ? selectedDevice.deviceId : ""
            selectedDevice = dtDeviceList.getDevice(selectedDeviceName)
            if (!selectedDevice) {
                leftDeviceName = selectedDeviceName
                leftDeviceId = id
                leftNow = true
                selectedDeviceName = ""
            }
        }
        if (selectedDeviceName === "" && leftDeviceName !== "") {
            var back = indexOfDeviceId(devices, leftDeviceId)
            if (back < 0)
                back = indexOfDevice(devices, leftDeviceName)
            if (back >= 0 || !leftNow) {
                leftDeviceName = ""
                leftDeviceId = ""
            }
            if (back >= 0) {
                console.log("Selecting the rack that left again: " + devices[back].name)
                selectedDevice = devices[back]
                selectedDeviceName = devices[back].name
            }
        }
        if (selectedDeviceName !== "") {
            // The row follows the device: racks listed above it may have left.
            deviceList.currentIndex = indexOfDevice(devices, selectedDeviceName)
        } else if (leftDeviceName !== "") {
            deviceList.currentIndex = -1
        } else if (devices.length > 0) {
            console.log("Selecting first item")
            selectedDevice = devices[0]
            selectedDeviceName = devices[0].name
            deviceList.currentIndex = 0
        } else {
            console.log("Clearing device selection")
            selectedDeviceName = ""
            selectedDevice = null
            deviceList.currentIndex = -1
        }
    }

    onSelectedDeviceChanged: {
        console.log("Selected Device Changed")
        if (selectedDevice) {
            console.log("Prompting for preamps from " + selectedDevice.name)
            dtDeviceList.needDevicePreamps(selectedDevice.name)
        }
    }

    Component.onCompleted: {
        if (dtDeviceList.devices.length > 0)
            deviceListChanged()
    }

    Connections {
        target: dtDeviceList
        function onDevicesChanged() {
            mainWindow.deviceListChanged()
        }
        function onEventLogChanged() {
            mainWindow.syncEventLog()
        }
        function onFirmwareUpdateError(deviceName, errorMessage) {
            var device = dtDeviceList.getDevice(deviceName)
            updateFailedWarning.messageText = "Firmware update failed!\nDevice: "
                    + (device ? device.displayName : deviceName)
                    + "\n" + mainWindow.withoutTrailingBreaks(errorMessage)
            updateFailedWarning.open()
        }
    }

    // The event log view's lines: filled while the view is shown, emptied
    // while it is hidden. New lines are appended, so a reader scrolled back
    // keeps their place; one at the end follows the newest line.
    ListModel {
        id: eventLogLines
    }

    function syncEventLog() {
        if (!eventLog.visible) {
            eventLogLines.clear()
            return
        }
        var lines = dtDeviceList.eventLog
        var times = dtDeviceList.eventLogTimes
        if (lines.length < eventLogLines.count)
            eventLogLines.clear()
        var follow = eventLogLines.count === 0 || eventLog.atEnd()
        for (var i = eventLogLines.count; i < lines.length; i++)
            eventLogLines.append({ "line": (times && i < times.length ? times[i] + "  " : "")
                                           + lines[i].replace(/[\r\n]+$/, "") })
        if (follow)
            eventLog.view.positionViewAtEnd()
    }

    Shortcut {
        sequence: StandardKey.Refresh
        onActivated: dtDeviceList.requestRefresh()
    }

    TamselInteraction {
        id: interaction
    }

    Item {
        id: mainItem
        anchors.fill: parent

        // Top bar.
        Rectangle {
            id: topBar
            width: parent.width
            height: 25
            gradient: Gradient {
                GradientStop { position: 0.0; color: TamselEnums.gradientTop }
                GradientStop { position: 1.0; color: TamselEnums.gradientBottom }
            }

            Image {
                x: 10
                anchors.verticalCenter: parent.verticalCenter
                height: 17
                fillMode: Image.PreserveAspectFit
                source: "qrc:/KorvelLogo.png"
                sourceSize.height: 34
                smooth: true
            }
        }

        Rectangle {
            y: 25
            width: parent.width
            height: 3
            color: "black"
        }

        // Why no rack can be listed: the status line above the lists.
        Text {
            objectName: "serviceStatus"
            y: 36
            width: parent.width - 40
            anchors.horizontalCenter: parent.horizontalCenter
            visible: dtDeviceList.conmonServiceMissing && !dtDeviceList.readyToShutDown
            text: "The local audio-network service is not answering"
            color: TamselEnums.warning
            font.pixelSize: 14
            horizontalAlignment: Text.AlignHCenter
            elide: Text.ElideRight
        }

        // Selection area: the racks and the selected one.
        Row {
            id: selectionArea
            y: 65
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 50
            visible: !dtDeviceList.readyToShutDown

            Rectangle {
                id: deviceListPanel
                width: 388
                height: 252
                color: "black"

                Column {
                    anchors.fill: parent

                    Text {
                        objectName: "detectedDevicesHeading"
                        width: parent.width
                        height: 30
                        text: "Detected Devices"
                        color: TamselEnums.plainBright
                        font.pixelSize: 16
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                    }

                    TamselListBox {
                        id: deviceList
                        objectName: "deviceList"
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: deviceListPanel.width - 20
                        height: deviceListPanel.height - 80
                        clip: true
                        currentIndex: -1
                        model: dtDeviceList.devices

                        delegate: Rectangle {
                            objectName: "deviceRow_" + modelData.name
                            width: ListView.view.width
                            height: 20
                            color: index === deviceList.currentIndex ? TamselEnums.tintDark : "transparent"

                            Text {
                                anchors.fill: parent
                                anchors.leftMargin: 4
                                anchors.rightMargin: 4
                                verticalAlignment: Text.AlignVCenter
                                text: modelData.displayName + "  (" + modelData.modelName + " "
                                      + modelData.firmwareVersion + ")"
                                color: TamselEnums.plainBright
                                font.pixelSize: 12
                                elide: Text.ElideRight
                            }

                            MouseArea {
                                anchors.fill: parent
                                onClicked: mainWindow.selectDeviceAt(index)
                            }
                        }
                    }

                    Item {
                        width: parent.width
                        height: 45

                        Row {
                            anchors.centerIn: parent
                            spacing: 30

                            // Offered so a user can log out or change domain after
                            // closing the dialog; it names the current domain.
                            TamselButton {
                                objectName: "domainConfigurationButton"
                                width: 160
                                height: 30
                                elideText: true
                                text: dtDeviceList.ddmLoggedIn
                                      ? "Domain: " + (dtDeviceList.ddmActiveDomain !== ""
                                                      ? dtDeviceList.ddmActiveDomain : "<unmanaged>")
                                      : "Domain Configuration"
                                onClicked: mainWindow.openDomainLogin()
                            }

                            TamselButton {
                                objectName: "interfaceConfigurationButton"
                                width: 140
                                height: 30
                                text: "Interface Configuration"
                                enabled: dtDeviceList.conmonPrimaryNICIndex >= 0
                                onClicked: mainWindow.openInterfaceSettings()
                            }
                        }
                    }
                }
            }

            Rectangle {
                id: selectedDevicePanel
                width: 388
                height: 252
                color: "black"

                Column {
                    objectName: "selectedDeviceDetails"
                    anchors.horizontalCenter: parent.horizontalCenter
                    y: 30
                    spacing: 10
                    visible: deviceList.count > 0

                    Row {
                        Text {
                            width: 120
                            text: "Selected Device: "
                            color: TamselEnums.plainBright
                            font.pixelSize: 14
                            horizontalAlignment: Text.AlignRight
                        }
                        Text {
                            objectName: "selectedDeviceName"
                            width: 180
                            text: mainWindow.selectedDevice ? mainWindow.selectedDevice.displayName : ""
                            visible: mainWindow.selectedDevice !== null
                            color: TamselEnums.plainBright
                            font.pixelSize: 14
                            elide: Text.ElideRight
                        }
                    }

                    Row {
                        Text {
                            width: 120
                            text: "Model: "
                            color: TamselEnums.plainBright
                            font.pixelSize: 14
                            horizontalAlignment: Text.AlignRight
                        }
                        Text {
                            objectName: "selectedModel"
                            width: 180
                            text: mainWindow.selectedDevice ? mainWindow.selectedDevice.modelName : ""
                            color: TamselEnums.plainBright
                            font.pixelSize: 14
                            elide: Text.ElideRight
                        }
                    }

                    Row {
                        Text {
                            width: 120
                            text: "Firmware: "
                            color: TamselEnums.plainBright
                            font.pixelSize: 14
                            horizontalAlignment: Text.AlignRight
                        }
                        Text {
                            objectName: "selectedFirmware"
                            width: 180
                            text: mainWindow.selectedDevice ? mainWindow.selectedDevice.firmwareVersion : ""
                            color: TamselEnums.plainBright
                            font.pixelSize: 14
                            elide: Text.ElideRight
                        }
                    }

                    Item {
                        width: 310
                        height: 80

                        Grid {
                            anchors.centerIn: parent
                            columns: 2
                            columnSpacing: 30
                            rowSpacing: 10

                            TamselButton {
                                objectName: "updateFirmwareButton"
                                width: 140
                                height: 30
                                text: "Update Firmware"
                                visible: mainWindow.selectedDevice !== null
                                enabled: mainWindow.selectedDevice !== null && !mainWindow.selectedUpdating
                                         && mainWindow.selectedDevice.updateSupported
                                onClicked: mainWindow.openFirmwareUpdate(mainWindow.selectedDevice)
                            }

                            TamselButton {
                                objectName: "defaultRackButton"
                                width: 140
                                height: 30
                                text: "Default Rack"
                                visible: mainWindow.selectedDevice !== null
                                enabled: mainWindow.selectedDevice !== null && !mainWindow.selectedUpdating
                                         && mainWindow.selectedShowPreamps
                                onClicked: {
                                    confirmDefaults.device = mainWindow.selectedDevice
                                    confirmDefaults.open()
                                }
                            }

                            TamselButton {
                                objectName: "savePresetButton"
                                width: 140
                                height: 30
                                text: "Save Preset\u2026"
                                visible: mainWindow.selectedDevice !== null
                                enabled: mainWindow.presetActionsEnabled
                                onClicked: mainWindow.openSavePreset()
                            }

                            TamselButton {
                                objectName: "loadPresetButton"
                                width: 140
                                height: 30
                                text: "Load Preset\u2026"
                                visible: mainWindow.selectedDevice !== null
                                enabled: mainWindow.presetActionsEnabled
                                onClicked: mainWindow.openLoadPreset()
                            }
                        }
                    }
                }

                // The last preset saved or loaded; a bar while the rack
                // reports the settings of one being loaded.
                Column {
                    anchors.horizontalCenter: parent.horizontalCenter
                    anchors.bottom: updateStatusLine.top
                    anchors.bottomMargin: 4
                    width: 360
                    spacing: 4
                    visible: mainWindow.selectedPreset !== null && mainWindow.selectedPreset.status !== ""

                    Text {
                        objectName: "selectedPresetStatus"
                        width: parent.width
                        text: mainWindow.selectedPreset ? mainWindow.selectedPreset.status : ""
                        color: TamselEnums.plainBright
                        font.pixelSize: 12
                        horizontalAlignment: Text.AlignHCenter
                        elide: Text.ElideMiddle
                    }

                    ProgressBar {
                        objectName: "presetProgressBar"
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: 200
                        visible: mainWindow.selectedPresetApplying
                        from: 0
                        to: Math.max(1, mainWindow.selectedPreset ? mainWindow.selectedPreset.applyTotal : 1)
                        value: mainWindow.selectedPreset ? mainWindow.selectedPreset.applyDone : 0
                    }
                }

                // Why "Update Firmware" is disabled, where the update's news
                // would go.
                Text {
                    objectName: "updateFirmwareReason"
                    anchors.horizontalCenter: parent.horizontalCenter
                    anchors.bottom: parent.bottom
                    anchors.bottomMargin: 12
                    width: 360
                    visible: mainWindow.selectedDevice !== null && !mainWindow.selectedDevice.updateSupported
                             && updateStatusLine.text === ""
                    text: "No firmware update for this model"
                    color: TamselEnums.plainBright
                    font.pixelSize: 12
                    horizontalAlignment: Text.AlignHCenter
                    elide: Text.ElideRight
                }

                Text {
                    id: updateStatusLine
                    objectName: "selectedUpdateStatus"
                    anchors.horizontalCenter: parent.horizontalCenter
                    anchors.bottom: parent.bottom
                    anchors.bottomMargin: 12
                    width: 360
                    text: (mainWindow.selectedDevice && !mainWindow.selectedUpdating)
                          ? mainWindow.withoutTrailingBreaks(mainWindow.selectedDevice.firmwareUpdateStatus) : ""
                    color: TamselEnums.plainBright
                    font.pixelSize: 12
                    horizontalAlignment: Text.AlignHCenter
                    elide: Text.ElideRight
                }
            }
        }

        // Control area: status, the preamp grid and the event log over both.
        Rectangle {
            id: controlArea
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: selectionArea.bottom
            anchors.bottom: bottomBar.top
            anchors.margins: 10
            color: "black"
            visible: !dtDeviceList.readyToShutDown

            Column {
                anchors.centerIn: parent
                width: parent.width - 40
                spacing: 30
                visible: statusText.shown

                Text {
                    id: statusText
                    objectName: "statusText"
                    readonly property bool shown: mainWindow.selectedDevice !== null
                                                  && (mainWindow.selectedUpdating
                                                      || (!mainWindow.selectedPreampsReady
                                                          && mainWindow.selectedShowPreamps))
                    width: parent.width
                    text: !mainWindow.selectedDevice ? ""
                        : mainWindow.selectedUpdating ? mainWindow.selectedDevice.firmwareUpdateStatus
                        : !mainWindow.selectedPreampsReady ? "Connecting..."
                        : ""
                    color: TamselEnums.plainBright
                    font.pixelSize: 18
                    horizontalAlignment: Text.AlignHCenter
                    elide: Text.ElideRight
                }

                // The wait shows it is going on: the update's share done, or
                // a running bar until the rack's preamps arrive.
                ProgressBar {
                    objectName: "waitProgressBar"
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: Math.min(320, parent.width)
                    indeterminate: !mainWindow.selectedUpdating
                    from: 0
                    to: 100
                    value: mainWindow.selectedDevice ? mainWindow.selectedDevice.firmwareUpdateProgressPercentage : 0
                }

                Text {
                    objectName: "connectionHint"
                    visible: !mainWindow.selectedUpdating
                    width: parent.width
                    text: "If connection is not established, ensure interfaces are correctly configured and rack firmware is up to date"
                    color: TamselEnums.plainBright
                    font.pixelSize: 14
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                }
            }

            Item {
                id: gridArea
                objectName: "preampGridArea"
                anchors.fill: parent
                anchors.margins: 6
                clip: true
                visible: mainWindow.selectedDevice !== null && !mainWindow.selectedUpdating
                         && mainWindow.selectedPreampsReady

                readonly property int panelWidth: 108
                readonly property int columnSpacing: TamselEnums.panelSpacing
                readonly property int columns: Math.max(1, Math.floor((width - gridScrollBar.width)
                                                                      / (panelWidth + columnSpacing)))
                readonly property real scrollRange: Math.max(0, preampGrid.height - height)
                // 0 shows the top; -scrollRange the end.
                property real contentY: 0

                function limitPos(pos) {
                    return Math.min(scrollRange, Math.max(0, pos))
                }

                function setPos(pos) {
                    contentY = limitPos(pos) - scrollRange
                }

                readonly property real pos: contentY + scrollRange

                // Only the wheel: every button goes to the panels.
                MouseArea {
                    anchors.fill: parent
                    acceptedButtons: Qt.NoButton
                    onWheel: {
                        if (!gridScrollBar.visible) {
                            wheel.accepted = false
                            return
                        }
                        gridArea.setPos(gridArea.pos + wheel.angleDelta.y / 4)
                    }
                }

                Grid {
                    id: preampGrid
                    objectName: "preampGrid"
                    anchors.horizontalCenter: parent.horizontalCenter
                    anchors.horizontalCenterOffset: gridScrollBar.visible ? -8 : 2
                    y: Math.min(0, Math.max(-gridArea.scrollRange, gridArea.contentY))
                    columns: gridArea.columns
                    rowSpacing: 9
                    columnSpacing: gridArea.columnSpacing

                    Repeater {
                        model: mainWindow.selectedDevice ? mainWindow.selectedDevice.preamps : []

                        PreampControl {
                            objectName: "preampPanel_" + index
                            preamp: modelData
                            showSeparator: ((index + 1) % gridArea.columns) !== 0
                            gainValueType: (mainWindow.selectedDevice
                                            && mainWindow.selectedDevice.deviceType === DTDeviceEnums.KorvelCedar)
                                           ? TamselEnums.ValueTypeEnum.GainHalfdB
                                           : TamselEnums.ValueTypeEnum.GainWholedB
                        }
                    }
                }

                TamselScrollBar {
                    id: gridScrollBar
                    objectName: "gridScrollBar"
                    width: 24
                    anchors.right: parent.right
                    anchors.top: parent.top
                    anchors.bottom: parent.bottom
                    anchors.topMargin: 2
                    anchors.bottomMargin: 2
                    visible: preampGrid.height > gridArea.height
                    valueSource: gridArea.scrollRange > 0
                                 ? Math.min(1, Math.max(0, 1 - gridArea.pos / gridArea.scrollRange)) : 0
                    onMoved: gridArea.contentY = -(value * gridArea.scrollRange)
                    onClickedAbove: gridArea.setPos(gridArea.pos + 0.66 * gridArea.height)
                    onClickedBelow: gridArea.setPos(gridArea.pos - 0.66 * gridArea.height)
                    onVisibleChanged: gridArea.contentY = 0
                }
            }

            TamselListBox {
                id: eventLog
                objectName: "eventLog"
                anchors.fill: parent
                visible: false
                model: eventLogLines

                delegate: Text {
                    width: ListView.view.width
                    height: 20
                    leftPadding: 4
                    verticalAlignment: Text.AlignVCenter
                    text: line
                    color: TamselEnums.plainBright
                    font.pixelSize: 12
                    elide: Text.ElideRight
                }

                onVisibleChanged: mainWindow.syncEventLog()
            }
        }

        // Bottom bar.
        Rectangle {
            id: bottomBar
            anchors.bottom: parent.bottom
            width: parent.width
            height: 42
            color: "black"

            Image {
                id: bottomLogo
                objectName: "bottomLogo"
                x: 10
                anchors.verticalCenter: parent.verticalCenter
                width: 32
                height: 32
                source: "qrc:/KorvelLogoCircle.png"
                sourceSize.width: 64
                sourceSize.height: 64
                smooth: true

                // Holding the right button for five seconds toggles developer mode.
                MouseArea {
                    anchors.fill: parent
                    acceptedButtons: Qt.RightButton
                    pressAndHoldInterval: 5000
                    onPressAndHold: mainWindow.developerMode = !mainWindow.developerMode
                }
            }

            Text {
                x: 55
                anchors.verticalCenter: parent.verticalCenter
                text: "Korvel"
                color: mainWindow.developerMode ? TamselEnums.tintBright : "white"
                font.pixelSize: 18
            }

            Text {
                objectName: "versionText"
                x: 255
                anchors.verticalCenter: parent.verticalCenter
                text: mainWindow.versionText
                color: "white"
                font.pixelSize: 11
            }

            Row {
                anchors.right: parent.right
                anchors.rightMargin: 10
                anchors.verticalCenter: parent.verticalCenter
                spacing: 10

                // The log on the clipboard, to paste into a report.
                TamselButton {
                    objectName: "copyLogButton"
                    width: 80
                    height: 30
                    text: "Copy Log"
                    visible: eventLog.visible
                    onClicked: dtDeviceList.copyEventLog()
                }

                TamselButton {
                    objectName: "logsButton"
                    width: 45
                    height: 30
                    text: "Logs"
                    onClicked: eventLog.visible = !eventLog.visible
                }

                TamselButton {
                    objectName: "helpButton"
                    width: 45
                    height: 30
                    text: "Help"
                    onClicked: mainWindow.openUserGuide()
                }

                TamselButton {
                    objectName: "aboutButton"
                    width: 45
                    height: 30
                    text: "About"
                    onClicked: mainWindow.openAboutBox()
                }
            }
        }

        PhantomPowerConfirmations {
            id: phantomConfirmations
        }

        TamselConfirmDialog {
            id: confirmDefaults
            objectName: "confirmDefaults"
            // The rack the question was asked about, even if the selection
            // moves while it is open.
            property QtObject device: null
            messageText: "Send Default Settings to Selected Device?"
            onOk: {
                if (device)
                    device.setPreampsToDefaults()
            }
            onDeviceChanged: if (!device && opened) close()
        }

        FirmwareUpdate {
            id: firmwareUpdate
        }

        ConMonInterfaceSettings {
            id: interfaceSettings
        }

        DomainLogin {
            id: domainLogin
        }

        RackPresets {
            id: rackPresets
            objectName: "rackPresets"
        }

        HelpPopup {
            id: aboutPopup
            versionText: mainWindow.versionText
        }

        UserGuide {
            id: userGuide
            guideText: typeof userGuideText !== "undefined" ? userGuideText : ""
        }

        TamselWarningDialog {
            id: updateFailedWarning
            objectName: "updateFailedWarning"
            // The engine's texts may carry a path of up to 800 characters:
            // such a message gets the room of a wider box.
            width: messageText.length > 500 ? Math.max(400, Math.min(800, mainWindow.width - 40)) : 400
            minimumHeight: 400
        }
    }
}
