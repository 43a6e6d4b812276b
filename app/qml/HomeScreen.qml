import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The first screen: the two roles, and the core library's version at the bottom.
Page {
    id: home
    objectName: "home-screen"

    // The core library's version; empty while it is being read.
    property string coreVersion: ""
    property bool coreUnavailable: false
    signal openRoute(string path)

    header: TitleBar {
        title: qsTr("Varnik")
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 16

        ActionCard {
            objectName: "home-share-card"
            Layout.fillWidth: true
            iconText: "\u2750"
            title: qsTr("Share my screen")
            subtitle: qsTr("Create an invite code and send it to the other side.")
            onClicked: home.openRoute("/host")
        }
        ActionCard {
            objectName: "home-connect-card"
            Layout.fillWidth: true
            iconText: "\u221E"
            title: qsTr("Connect to another device")
            subtitle: qsTr("Enter the invite code the other side sent you.")
            onClicked: home.openRoute("/connect")
        }
        Item {
            Layout.fillHeight: true
        }
        Label {
            objectName: "core-version-text"
            Layout.alignment: Qt.AlignHCenter
            visible: text !== ""
            // The version is isolated left to right (U+2066 … U+2069) so that a text such as
            // 0.1.0+proto keeps its order inside a right-to-left sentence.
            text: home.coreUnavailable ? qsTr("Core is unavailable.")
                  : home.coreVersion === "" ? ""
                  : qsTr("Core version: %1").arg("\u2066" + home.coreVersion + "\u2069")
        }
    }
}
