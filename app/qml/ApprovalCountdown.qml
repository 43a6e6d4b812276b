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

    visible: secondsLeft >= 0
    wrapMode: Text.Wrap
    horizontalAlignment: Text.AlignLeft
    text: session ? template.arg(session.clockText(secondsLeft)) : ""

    Timer {
        interval: 1000
        repeat: true
        running: countdown.session !== null
        onTriggered: countdown.secondsLeft = countdown.session.approvalSecondsLeft()
    }
}
