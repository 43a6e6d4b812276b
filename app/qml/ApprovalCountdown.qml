import QtQuick
import QtQuick.Controls

// The time left until a request the host has not decided on is refused, counted down each
// second as minutes:seconds.
Label {
    id: countdown
    objectName: "approval-countdown"

    // The SessionViewModel.
    property QtObject session: null
    // The sentence, with %1 for the time left.
    property string template
    property int secondsLeft: session ? session.approvalSecondsLeft() : -1

    function clock(seconds) {
        const s = seconds % 60;
        return Math.floor(seconds / 60) + ":" + (s < 10 ? "0" : "") + s;
    }

    visible: secondsLeft >= 0
    wrapMode: Text.Wrap
    horizontalAlignment: Text.AlignLeft
    text: template.arg("\u2066" + clock(Math.max(0, secondsLeft)) + "\u2069")

    Timer {
        interval: 1000
        repeat: true
        running: countdown.session !== null
        onTriggered: countdown.secondsLeft = countdown.session.approvalSecondsLeft()
    }
}
