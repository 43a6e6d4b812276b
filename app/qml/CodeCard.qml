import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// A code to pass to the other side: the title with a copy button, the code (selectable,
// monospace, always left to right, its lines broken only after a group's "-") and a hint.
Pane {
    id: card
    property string title
    property string code
    property string hint
    // True while the short "Copied" notice shows.
    readonly property alias copiedShown: copied.visible

    // `code` with a line break after the "-" that ends the last group fitting on each line of
    // `perLine` characters, so that no group is split when it is read out or typed. A group
    // longer than a line is left to the text's own wrapping. Copied by selection, the breaks
    // are white space, which a code's reader ignores.
    function breakBetweenGroups(code, perLine) {
        const groups = code.split("-");
        const lines = [];
        let line = "";
        for (let i = 0; i < groups.length; ++i) {
            const piece = groups[i] + (i < groups.length - 1 ? "-" : "");
            if (line !== "" && line.length + piece.length > perLine) {
                lines.push(line);
                line = "";
            }
            line += piece;
        }
        lines.push(line);
        return lines.join("\n");
    }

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

        RowLayout {
            Layout.fillWidth: true
            Label {
                objectName: "code-title"
                Layout.fillWidth: true
                text: card.title
                font.pixelSize: 16
                font.bold: true
                horizontalAlignment: Text.AlignLeft
            }
            ToolButton {
                objectName: "copy-button"
                text: "\u2750"
                font.pixelSize: 20
                ToolTip.visible: hovered
                ToolTip.text: qsTr("Copy")
                FocusRing {
                    controlRadius: 20
                }
                onClicked: {
                    // The clipboard gets exactly the code: copied from an unformatted copy of it.
                    clipboardHelper.text = card.code;
                    clipboardHelper.selectAll();
                    clipboardHelper.copy();
                    clipboardHelper.text = "";
                    copied.open();
                }
            }
        }
        FontMetrics {
            id: codeMetrics
            font: codeText.font
        }
        TextEdit {
            id: codeText
            objectName: "code-text"
            Layout.fillWidth: true
            // The width comes from the card, never from the text it breaks to fit.
            Layout.preferredWidth: 0
            text: card.breakBetweenGroups(card.code, Math.max(1, Math.floor(
                      width / Math.max(1, codeMetrics.advanceWidth("0")))))
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.WrapAnywhere
            font.family: "monospace"
            font.pixelSize: 15
            color: card.Material.foreground
            selectionColor: card.Material.accent
            // Codes read left to right in every language.
            LayoutMirroring.enabled: false
            horizontalAlignment: TextEdit.AlignLeft
        }
        Label {
            objectName: "code-hint"
            Layout.fillWidth: true
            text: card.hint
            wrapMode: Text.Wrap
            font.pixelSize: 12
            opacity: 0.75
            horizontalAlignment: Text.AlignLeft
        }
        // Never shown: copies the code to the clipboard as plain text.
        TextEdit {
            id: clipboardHelper
            visible: false
            textFormat: TextEdit.PlainText
        }
    }

    ToolTip {
        id: copied
        objectName: "copied-message"
        text: qsTr("Copied")
        timeout: 1500
    }
}
