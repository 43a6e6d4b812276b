import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The session's chat: the messages oldest first, each saying who wrote it, own ones at the end
// side as in other chats, and one line to write a message.
ColumnLayout {
    id: panel
    // The messages: SessionViewModel.chat, or an array; each row's modelData is a map with
    // "text" and "mine".
    property var messages: []
    // The other side's device name, shown on its messages.
    property string peerName
    signal send(string text)

    readonly property bool dark: Material.theme === Material.Dark
    spacing: 8

    // Sends the field's text as typed (the controller trims it), unless it is only blanks.
    function submit() {
        if (field.text.trim() === "")
            return;
        panel.send(field.text);
        field.text = "";
    }

    ListView {
        id: list
        objectName: "chat-list"
        Layout.fillWidth: true
        Layout.fillHeight: true
        clip: true
        spacing: 6
        model: panel.messages
        onCountChanged: positionViewAtEnd()

        delegate: Item {
            required property var modelData
            width: ListView.view.width
            height: bubble.height

            Rectangle {
                id: bubble
                objectName: "chat-message"
                readonly property bool mine: parent.modelData.mine
                // Anchors follow the layout mirroring: the end side is the left in Persian.
                anchors.left: mine ? undefined : parent.left
                anchors.right: mine ? parent.right : undefined
                width: Math.min(parent.width * 0.8,
                                Math.max(body.implicitWidth, author.implicitWidth) + 16)
                height: author.implicitHeight + 2 + body.implicitHeight + 16
                radius: 12
                color: mine ? (panel.dark ? "#284777" : "#D6E3FF")
                            : (panel.dark ? "#32353B" : "#E1E2E8")
                PeerText {
                    id: author
                    objectName: "chat-author"
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.top: parent.top
                    anchors.margins: 8
                    font.pixelSize: 11
                    font.bold: true
                    opacity: 0.7
                    elide: Text.ElideRight
                    horizontalAlignment: Text.AlignLeft
                    nameWidth: 200
                    template: bubble.mine ? qsTr("You") : "%1"
                    names: bubble.mine ? [] : [panel.peerName]
                }
                Label {
                    id: body
                    objectName: "chat-text"
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.top: author.bottom
                    anchors.topMargin: 2
                    anchors.leftMargin: 8
                    anchors.rightMargin: 8
                    text: parent.parent.modelData.text
                    // The other side's words, never markup.
                    textFormat: Text.PlainText
                    wrapMode: Text.WrapAtWordBoundaryOrAnywhere
                    horizontalAlignment: Text.AlignLeft
                }
            }
        }
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        TextField {
            id: field
            objectName: "chat-field"
            Layout.fillWidth: true
            placeholderText: qsTr("Short message…")
            onAccepted: panel.submit()
        }
        FilledButton {
            objectName: "chat-send"
            text: qsTr("Send")
            onClicked: panel.submit()
        }
    }
}
