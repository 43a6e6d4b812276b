import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// A screen's title bar: the back arrow at the start when the screen can go back, then the title.
ToolBar {
    id: bar

    property string title
    property bool canGoBack: false
    signal back()

    // A surface-coloured bar with the theme's text colour, as current material design draws it.
    Material.foreground: Material.primaryTextColor
    background: Rectangle {
        implicitHeight: 56
        color: bar.Material.backgroundColor
    }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: bar.canGoBack ? 0 : 16
        spacing: 8

        ToolButton {
            objectName: "back-button"
            visible: bar.canGoBack
            // The arrow points toward the start side of the reading direction.
            text: bar.mirrored ? "\u2192" : "\u2190"
            font.pixelSize: 20
            onClicked: bar.back()
            FocusRing {
                controlRadius: 20
            }
        }
        Label {
            objectName: "title-text"
            Layout.fillWidth: true
            text: bar.title
            font.pixelSize: 20
            elide: Text.ElideRight
            horizontalAlignment: Text.AlignLeft
            verticalAlignment: Text.AlignVCenter
        }
    }
}
