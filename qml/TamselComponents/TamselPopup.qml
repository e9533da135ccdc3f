import QtQuick 2.12
import QtQuick.Controls 2.12

// The library's modal pop-up: a black panel with a thin frame that closes on
// Escape.
Popup {
    id: popup
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    padding: 20

    background: Rectangle {
        color: TamselEnums.background
        border.color: TamselEnums.tintMid
        border.width: 1
        radius: TamselEnums.formBackgroundRadius
    }

    // The window behind goes darker, as the rest of the look is dark.
    Overlay.modal: Rectangle {
        color: "#a0000000"
    }
}
