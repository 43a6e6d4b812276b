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
    // Enter submits (Shift+Enter still breaks the line); otherwise Enter breaks the line.
    property bool submitOnEnter: false
    // Enter was pressed with submitOnEnter.
    signal submitted()

    // Gives the field the keyboard focus, without the ring that Tab would show.
    function takeFocus() {
        edit.forceActiveFocus();
    }

    readonly property real lineHeight: fontMetrics.lineSpacing
    implicitHeight: Math.min(Math.max(edit.contentHeight, minimumLines * lineHeight),
                             maximumLines * lineHeight) + edit.topPadding + edit.bottomPadding

    function enterPressed(event) {
        if (area.submitOnEnter && !(event.modifiers & Qt.ShiftModifier)) {
            event.accepted = true;
            area.submitted();
        } else {
            event.accepted = false;
        }
    }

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
        // A code is one word: Tab leaves the field as in any form instead of typing a tab.
        Keys.onTabPressed: edit.nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
        Keys.onBacktabPressed: edit.nextItemInFocusChain(false)
                                   .forceActiveFocus(Qt.BacktabFocusReason)
        Keys.onReturnPressed: event => area.enterPressed(event)
        Keys.onEnterPressed: event => area.enterPressed(event)
        background: Rectangle {
            radius: 4
            color: "transparent"
            border.width: edit.activeFocus ? 2 : 1
            border.color: edit.activeFocus ? area.Material.accent : area.Material.hintTextColor
        }
    }
}
