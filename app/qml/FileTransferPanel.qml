import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The file transfers: a header with "Send file", then one row per transfer with its progress,
// status and the action its status allows.
ColumnLayout {
    id: panel

    // SessionViewModel.files, or an array; each row's modelData is a map as
    // SessionViewModel.transfers lists them.
    property var transfers: []
    property string peerName
    property bool canSend: false
    // Gives fileSize(bytes) and errorSentence(code): the SessionViewModel.
    property QtObject formatter: null
    signal send()
    signal respond(int id, bool accept)
    signal cancel(int id)
    signal dismiss(int id)
    // A received file's folder is shown in the system's file manager.
    signal openFolder(int id)

    readonly property color errorColor: Material.theme === Material.Dark ? "#F2B8B5" : "#B3261E"
    spacing: 4

    function size(bytes) {
        return formatter ? formatter.fileSize(bytes) : String(bytes);
    }

    function statusText(t) {
        switch (t.status) {
        case "waiting": return qsTr("Waiting for the other side…");
        case "running": return qsTr("%1 of %2").arg(size(t.done)).arg(size(t.size));
        case "done": return t.outgoing ? qsTr("Sent") : qsTr("Saved to %1").arg(t.path);
        case "failed":
            return formatter ? formatter.errorSentence(t.errorCode !== "" ? t.errorCode
                                                                          : "INTERNAL_ERROR")
                             : t.errorCode;
        default: return "";
        }
    }

    RowLayout {
        Layout.fillWidth: true
        Label {
            objectName: "files-title"
            Layout.fillWidth: true
            text: qsTr("Files")
            font.pixelSize: 16
            horizontalAlignment: Text.AlignLeft
        }
        Button {
            objectName: "file-send-button"
            visible: panel.canSend
            flat: true
            text: "+ " + qsTr("Send file")
            onClicked: panel.send()
            FocusRing {
                controlRadius: 20
            }
        }
    }

    ListView {
        id: list
        objectName: "file-list"
        Layout.fillWidth: true
        Layout.preferredHeight: Math.min(contentHeight, 220)
        visible: count > 0
        clip: true
        spacing: 4
        model: panel.transfers

        delegate: Pane {
            id: row
            required property var modelData
            readonly property var t: modelData
            objectName: "file-row-" + t.id
            width: ListView.view.width
            padding: 8
            background: Rectangle {
                radius: 8
                color: row.Material.dialogColor
                border.width: 1
                border.color: row.Material.dividerColor
            }

            ColumnLayout {
                anchors.left: parent.left
                anchors.right: parent.right
                spacing: 4

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    Label {
                        text: row.t.outgoing ? "\u2191" : "\u2193"
                        font.pixelSize: 18
                    }
                    Label {
                        objectName: "file-name-" + row.t.id
                        Layout.fillWidth: true
                        text: row.t.name !== "" ? row.t.name : qsTr("File")
                        textFormat: Text.PlainText
                        // Cut in the middle: the end of a long name, its extension, stays seen.
                        elide: Text.ElideMiddle
                        maximumLineCount: 1
                        horizontalAlignment: Text.AlignLeft
                    }
                    Button {
                        objectName: "file-decline-" + row.t.id
                        visible: row.t.status === "offered"
                        flat: true
                        text: qsTr("Decline")
                        onClicked: panel.respond(row.t.id, false)
                        FocusRing {
                            controlRadius: 20
                        }
                    }
                    FilledButton {
                        objectName: "file-accept-" + row.t.id
                        visible: row.t.status === "offered"
                        text: qsTr("Accept")
                        onClicked: panel.respond(row.t.id, true)
                    }
                    ToolButton {
                        objectName: "file-cancel-" + row.t.id
                        visible: row.t.status === "waiting" || row.t.status === "running"
                        text: "\u2715"
                        ToolTip.visible: hovered
                        ToolTip.text: qsTr("Cancel")
                        onClicked: panel.cancel(row.t.id)
                        FocusRing {
                            controlRadius: 20
                        }
                    }
                    Button {
                        objectName: "file-open-folder-" + row.t.id
                        visible: row.t.status === "done" && !row.t.outgoing && row.t.path !== ""
                        flat: true
                        text: qsTr("Open containing folder")
                        onClicked: panel.openFolder(row.t.id)
                        FocusRing {
                            controlRadius: 20
                        }
                    }
                    ToolButton {
                        objectName: "file-dismiss-" + row.t.id
                        visible: row.t.status === "done" || row.t.status === "failed"
                        text: "\u2715"
                        ToolTip.visible: hovered
                        ToolTip.text: qsTr("Dismiss")
                        onClicked: panel.dismiss(row.t.id)
                        FocusRing {
                            controlRadius: 20
                        }
                    }
                }
                PeerText {
                    objectName: "file-offer-" + row.t.id
                    Layout.fillWidth: true
                    visible: row.t.status === "offered"
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignLeft
                    template: qsTr("\"%1\" wants to send you \"%2\" (%3).")
                    nameElide: Qt.ElideMiddle
                    names: [panel.peerName, row.t.name !== "" ? row.t.name : qsTr("File")]
                    values: [panel.size(row.t.size)]
                }
                ProgressBar {
                    objectName: "file-progress-" + row.t.id
                    Layout.fillWidth: true
                    visible: row.t.status === "waiting" || row.t.status === "running"
                    indeterminate: row.t.status === "waiting" || row.t.fraction < 0
                    value: row.t.fraction < 0 ? 0 : row.t.fraction
                }
                Label {
                    objectName: "file-status-" + row.t.id
                    Layout.fillWidth: true
                    visible: text !== ""
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    horizontalAlignment: Text.AlignLeft
                    color: row.t.status === "failed" ? panel.errorColor : row.Material.foreground
                    // A received file's path holds the name the other side chose.
                    textFormat: Text.PlainText
                    text: panel.statusText(row.t)
                }
            }
        }
    }
}
