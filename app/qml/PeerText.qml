import QtQuick
import QtQuick.Controls

// A line of text around texts the other side chose (its device name, a file name): each such
// text on one line, cut with an ellipsis to at most `nameWidth` logical pixels, so that a long
// name can neither push the screen's buttons away nor pass for a sentence of the app; while the
// pointer is on the line, a tooltip shows the names in full when one was cut. Everything is
// shown as plain text, never as markup.
Label {
    id: label

    // The other side's texts, %1, %2, … in `template`.
    property var names: []
    // Values of this side (a file size), numbered after the names.
    property var values: []
    // The sentence with %1, %2, … where the names and then the values go.
    property string template: "%1"
    property real nameWidth: 240
    // Where a long name is cut: in the middle where its end matters (a file name's extension).
    property int nameElide: Qt.ElideRight

    // Line breaks and other blanks of a name become single spaces: one line.
    function oneLine(text) {
        return String(text).replace(/\s+/g, " ");
    }

    readonly property var shownNames: names.map(
        name => metrics.elidedText(oneLine(name), nameElide, nameWidth))
    readonly property bool nameCut: shownNames.some((shown, i) => shown !== oneLine(names[i]))
    // The tooltip, for tests: visible while hovered when a name was cut, with every name.
    readonly property alias toolTip: tip

    textFormat: Text.PlainText
    // In one pass: a name holding "%2" stays as it is instead of taking the next value.
    text: {
        const all = shownNames.concat(values);
        return template.replace(/%(\d)/g, (match, n) => n >= 1 && n <= all.length
                                                       ? String(all[n - 1]) : match);
    }

    FontMetrics {
        id: metrics
        font: label.font
    }
    HoverHandler {
        id: hover
    }
    PlainToolTip {
        id: tip
        visible: hover.hovered && label.nameCut
        text: label.names.join("\n")
    }
}
