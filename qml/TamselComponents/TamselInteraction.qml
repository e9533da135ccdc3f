import QtQuick 2.12

// Keeps at most one control of the library in its hover state and one in its
// pressed state: a control that leaves by a path its mouse area never sees
// (a pop-up opening over it, say) is cleared when the next one takes over.
QtObject {
    property var hoveredComponent: null
    property var pressedComponent: null

    function setHovered(comp) {
        if (hoveredComponent && hoveredComponent !== comp
                && typeof hoveredComponent.cancelHovered === "function")
            hoveredComponent.cancelHovered()
        hoveredComponent = comp
    }

    function cancelHovered(comp) {
        if (hoveredComponent === comp)
            hoveredComponent = null
    }

    function setPressed(comp) {
        if (pressedComponent && pressedComponent !== comp
                && typeof pressedComponent.cancelPressed === "function")
            pressedComponent.cancelPressed()
        pressedComponent = comp
    }

    function cancelPressed(comp) {
        if (pressedComponent === comp)
            pressedComponent = null
    }
}
