import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// A warning about the network, in the error container colours.
Pane {
    id: hint
    objectName: "nat-hint"
    property string text

    readonly property color foreground: Material.theme === Material.Dark ? "#F9DEDC" : "#410E0B"
    padding: 12
    background: Rectangle {
        radius: 12
        color: hint.Material.theme === Material.Dark ? "#8C1D18" : "#F9DEDC"
    }

    RowLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 12
        Label {
            text: "\u26A0"
            font.pixelSize: 20
            color: hint.foreground
        }
        Label {
            objectName: "nat-hint-text"
            Layout.fillWidth: true
            text: hint.text
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignLeft
            color: hint.foreground
        }
    }
}
