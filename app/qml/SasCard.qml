import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The short authentication string both sides must see alike, large and left to right.
Pane {
    id: card
    property string sas

    // Six characters read as two groups of three; any other string is shown as it is.
    function grouped(text) {
        return text.length === 6 ? text.substring(0, 3) + " " + text.substring(3) : text;
    }

    padding: 16
    background: Rectangle {
        radius: 12
        color: card.Material.theme === Material.Dark ? "#3E4759" : "#DAE2F9"
    }

    ColumnLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 8

        Label {
            objectName: "sas-title"
            Layout.alignment: Qt.AlignHCenter
            text: qsTr("Verification code")
            font.pixelSize: 16
        }
        Label {
            objectName: "sas-text"
            Layout.alignment: Qt.AlignHCenter
            // Isolated left to right: in a right-to-left paragraph the two digit groups would
            // otherwise swap places.
            text: "\u2066" + card.grouped(card.sas) + "\u2069"
            font.pixelSize: 40
            font.letterSpacing: 2
        }
        Label {
            objectName: "sas-hint"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font.pixelSize: 12
            text: qsTr("This number must be identical on both devices. If it differs, reject.")
        }
    }
}
