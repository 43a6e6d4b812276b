import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// Unattended access: whether a password is stored, a field to store a new one, and turning it
// off. `unattended` is the UnattendedViewModel.
Pane {
    id: card
    objectName: "unattended-card"
    property QtObject unattended: null

    padding: 16
    contentHeight: column.implicitHeight
    background: Rectangle {
        radius: 12
        color: card.Material.dialogColor
        border.width: 1
        border.color: card.Material.dividerColor
    }

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 8

        Label {
            objectName: "unattended-title"
            text: qsTr("Unattended access")
            font.pixelSize: 16
            font.bold: true
        }
        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            font.pixelSize: 12
            horizontalAlignment: Text.AlignLeft
            text: qsTr("A viewer who knows this password can connect without your approval. Keep it secret.")
        }
        Label {
            objectName: "unattended-status"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignLeft
            text: card.unattended && card.unattended.enabled
                  ? qsTr("Unattended access is on.") : qsTr("Unattended access is off.")
        }
        TextField {
            id: field
            objectName: "unattended-field"
            Layout.fillWidth: true
            placeholderText: qsTr("New password")
            echoMode: TextInput.Password
            passwordCharacter: "\u2022"
            inputMethodHints: Qt.ImhHiddenText | Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
                              | Qt.ImhNoAutoUppercase
        }
        Label {
            objectName: "unattended-error"
            Layout.fillWidth: true
            visible: card.unattended !== null && card.unattended.hasError
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignLeft
            font.pixelSize: 12
            color: card.Material.theme === Material.Dark ? "#F2B8B5" : "#B3261E"
            text: card.unattended ? card.unattended.errorText : ""
        }
        RowLayout {
            spacing: 8
            TonalButton {
                objectName: "unattended-save"
                text: qsTr("Save password")
                onClicked: {
                    if (!card.unattended)
                        return;
                    card.unattended.save(field.text);
                    if (!card.unattended.hasError)
                        field.text = "";
                }
            }
            Button {
                objectName: "unattended-clear"
                flat: true
                visible: card.unattended !== null && card.unattended.enabled
                text: qsTr("Turn off")
                onClicked: card.unattended.clear()
                FocusRing {
                    controlRadius: 20
                }
            }
        }
    }
}
