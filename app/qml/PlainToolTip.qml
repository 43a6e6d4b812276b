import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A tooltip that shows its text as written: the style's own tooltip renders text that looks
// like markup as rich text, and these tooltips show what the other side sent.
ToolTip {
    id: tip
    // Long texts wrap instead of running off the window.
    width: Math.min(implicitWidth, 420)

    contentItem: Text {
        text: tip.text
        textFormat: Text.PlainText
        font: tip.font
        wrapMode: Text.WrapAtWordBoundaryOrAnywhere
        color: tip.Material.foreground
    }
}
