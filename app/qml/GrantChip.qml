import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// What the host granted the viewer: control of the host's pointer and keyboard, or only the
// view; told to the viewer, or on the host (`host`) about the viewer.
Rectangle {
    id: chip
    objectName: "grant-chip"
    property bool control: false
    property bool host: false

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
        text: !chip.control ? qsTr("View only")
                            : chip.host ? qsTr("The viewer has control") : qsTr("You have control")
    }
}
