import QtQuick 2.12
import TamselComponents 1.0

// The window's two +48 V questions. Only OK touches the preamp: phantom power
// can damage gear that is not made for it, so a refused or dismissed question
// changes nothing. The preamp is held by a guarded reference, so a rack that
// leaves while the question is open turns OK into a no-op.
Item {
    id: confirmations

    function openOn(preamp) {
        confirm48vOn.preamp = preamp
        confirm48vOn.open()
    }

    function openOff(preamp) {
        confirm48vOff.preamp = preamp
        confirm48vOff.open()
    }

    readonly property alias onDialog: confirm48vOn
    readonly property alias offDialog: confirm48vOff

    TamselConfirmDialog {
        id: confirm48vOn
        objectName: "confirm48vOn"
        property QtObject preamp: null
        messageText: "Enable 48V on Channel " + (preamp ? preamp.displayName : "") + "?"
        onOk: {
            if (preamp)
                preamp.driverFor48v.value = true
        }
        onPreampChanged: if (!preamp && opened) close()
    }

    TamselConfirmDialog {
        id: confirm48vOff
        objectName: "confirm48vOff"
        property QtObject preamp: null
        messageText: "Disable 48V on Channel " + (preamp ? preamp.displayName : "") + "?"
        onOk: {
            if (preamp)
                preamp.driverFor48v.value = false
        }
        onPreampChanged: if (!preamp && opened) close()
    }
}
