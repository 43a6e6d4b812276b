import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// What the host granted this viewer: control of its pointer and keyboard, or only the view.
Rectangle {
    id: chip
    objectName: "grant-chip"
    property bool control: false

    implicitWidth: label.implicitWidth + 20
    implicitHeight: 26
    radius: 13
    readonly property bool dark: Material.theme === Material.Dark
    color: control ? (dark ? "#284777" : "#D6E3FF") : (dark ? "#32353B" : "#E1E2E8")

    Label {
        id: label
        objectName: "grant-text"
        anchors.centerIn: parent
        font.pixelSize: 12
        text: chip.control ? qsTr("You have control") : qsTr("View only")
    }
}
