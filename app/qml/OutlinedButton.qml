import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A button drawn as an outline only.
Button {
    id: button
    flat: true
    background: Rectangle {
        implicitWidth: 64
        implicitHeight: 40
        radius: 20
        color: button.down ? button.Material.rippleColor : "transparent"
        border.width: 1
        border.color: button.Material.dividerColor
    }
    FocusRing {
        controlRadius: 20
    }
}
