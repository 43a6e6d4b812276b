import QtQuick
import QtQuick.Controls.Material

// A ring on the edge of a control while it holds the keyboard focus that Tab, Back-tab or a
// shortcut gave it (not after a click). Put it inside the control it marks. It is drawn inside
// the control's bounds, so that scrolling views and layouts at the edge do not cut it: an outer
// ring in the accent colour and an inner one in the background colour, which keeps it visible
// on a button filled with the accent colour.
Rectangle {
    id: ring
    objectName: "focus-ring"
    // The control whose focus it shows.
    property Item control: parent
    // The corner radius of the control's own shape.
    property real controlRadius: 4

    anchors.fill: parent
    z: 100
    radius: controlRadius
    color: "transparent"
    border.width: 2
    border.color: Material.accent
    visible: control !== null && control.visualFocus === true

    Rectangle {
        anchors.fill: parent
        anchors.margins: 2
        radius: Math.max(0, ring.controlRadius - 2)
        color: "transparent"
        border.width: 2
        border.color: ring.Material.background
    }
}
