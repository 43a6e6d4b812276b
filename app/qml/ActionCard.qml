import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// A card holding one tappable row: the icon at the start, the title, the subtitle below it.
ItemDelegate {
    id: card

    property string iconText
    property string title
    property string subtitle

    padding: 16
    // Tab reaches it; a click does not leave it holding the focus, as before.
    focusPolicy: Qt.TabFocus
    Keys.onReturnPressed: card.clicked()
    Keys.onEnterPressed: card.clicked()
    contentItem: RowLayout {
        spacing: 16

        Label {
            objectName: "card-icon"
            text: card.iconText
            font.pixelSize: 28
            color: card.Material.primary
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4

            Label {
                objectName: "card-title"
                Layout.fillWidth: true
                text: card.title
                font.pixelSize: 16
                horizontalAlignment: Text.AlignLeft
                elide: Text.ElideRight
            }
            Label {
                objectName: "card-subtitle"
                Layout.fillWidth: true
                text: card.subtitle
                horizontalAlignment: Text.AlignLeft
                wrapMode: Text.Wrap
                opacity: 0.75
            }
        }
    }
    background: Rectangle {
        radius: 12
        color: card.down ? card.Material.rippleColor : card.Material.dialogColor
        border.width: 1
        border.color: card.Material.dividerColor
    }
    FocusRing {
        controlRadius: 12
    }
}
