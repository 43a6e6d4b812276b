import QtQuick
import QtQuick.Controls

// The time left until a request the host has not decided on is refused, as minutes:seconds;
// the session counts it down.
Label {
    id: countdown
    objectName: "approval-countdown"

    // The SessionViewModel.
    property QtObject session: null
    // The sentence, with %1 for the time left.
    property string template
    readonly property int secondsLeft: session ? session.approvalSecondsLeft : -1

    visible: secondsLeft >= 0
    wrapMode: Text.Wrap
    horizontalAlignment: Text.AlignLeft
    text: session ? template.arg(session.clockText(secondsLeft)) : ""
}
