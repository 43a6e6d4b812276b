import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// Says that this screen is being shared: a full-width box in the error colour.
Rectangle {
    id: banner
    objectName: "sharing-banner"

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
        Label {
            Layout.fillWidth: true
            text: qsTr("Your screen is being shared")
            font.weight: Font.DemiBold
            color: banner.onError
            horizontalAlignment: Text.AlignLeft
        }
    }
}
