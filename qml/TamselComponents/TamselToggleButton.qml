import QtQuick 2.12

// An on/off switch bound to a boolean value driver. With needsConfirm it only
// asks (needsConfirmActivate / needsConfirmDeactivate) and leaves the driver
// to whoever confirms.
TamselButton {
    id: toggle

    property var driver: null
    property bool invertDriver: false
    property color mainColour: TamselEnums.tintBright
    property bool activeTextWhite: false
    property bool needsConfirm: false
    property bool value: driver ? (invertDriver ? !driver.value : !!driver.value) : ownValue

    // The value while no driver is bound.
    property bool ownValue: false

    signal toggled()
    signal needsConfirmActivate()
    signal needsConfirmDeactivate()

    rectRadius: 12
    borderRectWidth: 3

    fillColour: !enabled ? TamselEnums.background
              : down ? TamselEnums.tintMid
              : value ? mainColour
              : hovered ? TamselEnums.tintDark
              : TamselEnums.background
    borderColour: enabled ? mainColour : TamselEnums.plainDark
    textColour: !enabled ? TamselEnums.plainDark
              : value ? (activeTextWhite ? TamselEnums.plainBright : TamselEnums.background)
              : TamselEnums.plainBright

    onClicked: {
        if (driver) {
            if (needsConfirm) {
                if (driver.value)
                    needsConfirmDeactivate()
                else
                    needsConfirmActivate()
            } else {
                driver.value = !driver.value
            }
        } else {
            ownValue = !value
        }
        toggled()
    }
}
