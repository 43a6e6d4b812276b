import QtQuick

// A session screen's body: centred, at most 560 logical pixels wide, 16 of padding; or, with
// `fullWindow`, the whole area without padding (the viewer's remote screen). The body's items
// fill the frame.
Item {
    id: layout
    default property alias body: frame.data
    property bool fullWindow: false

    Item {
        id: frame
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.margins: layout.fullWindow ? 0 : 16
        anchors.horizontalCenter: parent.horizontalCenter
        width: layout.fullWindow ? layout.width : Math.max(0, Math.min(560, layout.width - 32))
    }
}
