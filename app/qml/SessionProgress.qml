import QtQuick
import QtQuick.Controls

// A spinning indicator above a text; as small as its content.
Column {
    id: progress
    property string text
    spacing: 16

    BusyIndicator {
        anchors.horizontalCenter: parent.horizontalCenter
        running: progress.visible
    }
    Label {
        objectName: "progress-text"
        anchors.horizontalCenter: parent.horizontalCenter
        text: progress.text
    }
}
