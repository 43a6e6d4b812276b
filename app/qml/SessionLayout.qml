import QtQuick

// A session screen's body: centred, at most 560 logical pixels wide, 16 of padding. The body's
// items fill the frame.
Item {
    id: layout
    default property alias body: frame.data

    Item {
        id: frame
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.margins: 16
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.max(0, Math.min(560, layout.width - 32))
    }
}
