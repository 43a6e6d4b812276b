import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The end of a session: the error's sentence when it ended with an error code, else a plain
// notice, and a button back.
Column {
    id: ended
    // The sentence for the session's error code; empty for a normal end.
    property string errorText
    // A button before "Back" for the step that helps after this end (e.g. a new code); none
    // while empty.
    property string actionText
    signal back()
    signal action()

    readonly property bool failed: errorText !== ""
    spacing: 16

    Label {
        objectName: "session-ended-icon"
        anchors.horizontalCenter: parent.horizontalCenter
        text: ended.failed ? "\u2716" : "\u2714"
        font.pixelSize: 40
        color: ended.failed ? (ended.Material.theme === Material.Dark ? "#F2B8B5" : "#B3261E")
                            : ended.Material.primary
    }
    Label {
        objectName: "session-ended-text"
        width: ended.width
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        // An unknown error code is shown as received.
        textFormat: Text.PlainText
        text: ended.failed ? ended.errorText : qsTr("The session has ended.")
    }
    FilledButton {
        objectName: "session-ended-action"
        anchors.horizontalCenter: parent.horizontalCenter
        visible: ended.actionText !== ""
        text: ended.actionText
        onClicked: ended.action()
    }
    FilledButton {
        objectName: "session-ended-back"
        anchors.horizontalCenter: parent.horizontalCenter
        text: qsTr("Back")
        onClicked: ended.back()
    }
}
