import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// Says that nothing has arrived from the other side for a while, with the seconds since the last
// data; shown only then, and gone as soon as data flows again. The session itself goes on until
// the connection's idle time runs out.
Pane {
    id: banner
    objectName: "peer-silence-banner"
    // The SessionViewModel.
    property QtObject session: null

    visible: session !== null && session.peerSilent
    readonly property color foreground: Material.theme === Material.Dark ? "#F9DEDC" : "#410E0B"
    padding: 12
    background: Rectangle {
        radius: 12
        color: banner.Material.theme === Material.Dark ? "#8C1D18" : "#F9DEDC"
    }

    RowLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 12
        Label {
            text: "\u26A0"
            font.pixelSize: 20
            color: banner.foreground
        }
        Label {
            objectName: "peer-silence-text"
            Layout.fillWidth: true
            text: qsTr("The connection is unstable: nothing received for %1 s.")
                      .arg(banner.session ? banner.session.peerSilentSeconds : 0)
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignLeft
            color: banner.foreground
        }
    }
}
