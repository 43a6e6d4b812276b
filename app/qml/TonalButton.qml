import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A button filled with a light tint of the accent colour.
Button {
    id: button
    background: Rectangle {
        implicitWidth: 64
        implicitHeight: 40
        radius: 20
        readonly property color accent: button.Material.accentColor
        color: Qt.rgba(accent.r, accent.g, accent.b, button.down ? 0.32 : 0.16)
    }
    FocusRing {
        controlRadius: 20
    }
}
