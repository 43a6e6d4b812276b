import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// What the session shares besides the screen, one chip each while it is on: the clipboard (both
// ways) and file transfers. The same on the host and on the viewer.
Row {
    id: chips
    // The SessionViewModel.
    property QtObject session: null
    spacing: 6

    readonly property bool dark: Material.theme === Material.Dark

    component Chip: Rectangle {
        property alias text: label.text
        property alias labelName: label.objectName
        implicitWidth: label.implicitWidth + 20
        implicitHeight: 26
        radius: 13
        color: chips.dark ? "#284777" : "#D6E3FF"
        Label {
            id: label
            anchors.centerIn: parent
            font.pixelSize: 12
        }
    }

    Chip {
        objectName: "clipboard-chip"
        labelName: "clipboard-chip-text"
        visible: chips.session !== null && chips.session.clipboardShared
        text: qsTr("Clipboard shared")
    }
    Chip {
        objectName: "files-chip"
        labelName: "files-chip-text"
        visible: chips.session !== null && chips.session.canSendFiles
        text: qsTr("File transfers on")
    }
}
