import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// Says that this screen is being shared, with whom, whether the sound goes with it and whether
// the viewer controls the mouse and keyboard: a full-width box in the error colour.
Rectangle {
    id: banner
    objectName: "sharing-banner"

    // The SessionViewModel: the peer's name, audioEnabled and controlActive.
    property QtObject session: null

    readonly property color onError: Material.theme === Material.Dark ? "#601410" : "#FFFFFF"
    implicitHeight: row.implicitHeight + 20
    radius: 8
    color: Material.theme === Material.Dark ? "#F2B8B5" : "#B3261E"

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 12
        spacing: 8
        Rectangle {
            width: 10
            height: 10
            radius: 5
            color: banner.onError
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                objectName: "sharing-title"
                Layout.fillWidth: true
                text: qsTr("Your screen is being shared")
                font.weight: Font.DemiBold
                color: banner.onError
                horizontalAlignment: Text.AlignLeft
            }
            PeerText {
                objectName: "sharing-text"
                Layout.fillWidth: true
                template: banner.session && banner.session.audioEnabled
                          ? qsTr("With \"%1\", sound included.")
                          : qsTr("With \"%1\", without sound.")
                names: [banner.session ? banner.session.peerName : ""]
                color: banner.onError
                horizontalAlignment: Text.AlignLeft
            }
            PeerText {
                objectName: "sharing-control-text"
                Layout.fillWidth: true
                template: banner.session && banner.session.controlActive
                          ? qsTr("\"%1\" can control your mouse and keyboard.")
                          : qsTr("\"%1\" cannot control your mouse and keyboard.")
                names: [banner.session ? banner.session.peerName : ""]
                color: banner.onError
                horizontalAlignment: Text.AlignLeft
            }
        }
    }
}
