import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A text button of the remote screen's toolbar. It takes the keyboard focus only by Tab, so that
// a click on it leaves the focus (and the keys) with the host's screen. `badge` > 0 shows a count
// at its top end corner; `danger` colours it as an action that ends something.
ToolButton {
    id: button
    property int badge: 0
    property bool danger: false
    property string toolTip: ""

    focusPolicy: Qt.TabFocus
    font.capitalization: Font.MixedCase
    Material.foreground: danger ? (Material.theme === Material.Dark ? "#F2B8B5" : "#B3261E")
                                : Material.primaryTextColor
    ToolTip.visible: toolTip !== "" && hovered
    ToolTip.text: toolTip

    Rectangle {
        objectName: "badge"
        visible: button.badge > 0
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.topMargin: 4
        anchors.rightMargin: 2
        width: Math.max(height, count.implicitWidth + 8)
        height: 18
        radius: 9
        color: "#B3261E"
        Label {
            id: count
            objectName: "badge-text"
            anchors.centerIn: parent
            font.pixelSize: 11
            font.bold: true
            color: "white"
            text: button.badge > 99 ? "99+" : String(button.badge)
        }
    }
    FocusRing {
        controlRadius: 20
    }
}
