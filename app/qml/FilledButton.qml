import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A filled button in the accent colour. Flat by design: the style's shadow layer is not drawn by
// every scene graph backend, and would leave the button without its fill.
Button {
    id: button
    highlighted: true
    background: Rectangle {
        implicitWidth: 64
        implicitHeight: 40
        radius: 20
        color: !button.enabled ? button.Material.buttonDisabledColor
               : button.down ? Qt.darker(button.Material.accentColor, 1.2)
               : button.Material.accentColor
    }
    FocusRing {
        controlRadius: 20
    }
}
