import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// Files dragged from the desktop onto the session: each one dropped is offered to the other side
// as if picked with "Send file". Takes drops only while files may be sent; shows a hint while a
// drag with files hovers over it. `session` is the SessionViewModel.
DropArea {
    id: area
    objectName: "file-drop-area"
    property QtObject session: null

    enabled: session !== null && session.canSendFiles
    keys: ["text/uri-list"]

    onDropped: drop => {
        if (!drop.hasUrls)
            return;
        area.session.sendFiles(drop.urls);
        drop.accept(Qt.CopyAction);
    }

    Rectangle {
        objectName: "file-drop-hint"
        anchors.fill: parent
        visible: area.containsDrag
        color: Qt.rgba(0.08, 0.40, 0.75, 0.18)
        border.width: 2
        border.color: "#1565C0"
        radius: 8

        Label {
            anchors.centerIn: parent
            width: Math.min(implicitWidth, parent.width - 32)
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: 18
            text: qsTr("Drop files here to send them to the host.")
        }
    }
}
