import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A bordered multi-line field whose height follows its text between two line counts (it
// scrolls beyond the larger one). Entered text is plain and read left to right as typed.
ScrollView {
    id: area
    property alias text: edit.text
    property alias placeholderText: edit.placeholderText
    property int minimumLines: 2
    property int maximumLines: 4

    readonly property real lineHeight: fontMetrics.lineSpacing
    implicitHeight: Math.min(Math.max(edit.contentHeight, minimumLines * lineHeight),
                             maximumLines * lineHeight) + edit.topPadding + edit.bottomPadding

    FontMetrics {
        id: fontMetrics
        font: edit.font
    }

    TextArea {
        id: edit
        wrapMode: TextEdit.WrapAnywhere
        textFormat: TextEdit.PlainText
        inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText | Qt.ImhMultiLine
        topPadding: 8
        bottomPadding: 8
        leftPadding: 12
        rightPadding: 12
        background: Rectangle {
            radius: 4
            color: "transparent"
            border.width: edit.activeFocus ? 2 : 1
            border.color: edit.activeFocus ? area.Material.accent : area.Material.hintTextColor
        }
    }
}
