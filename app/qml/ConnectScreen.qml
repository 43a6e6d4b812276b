import QtQuick
import QtQuick.Controls

// The viewing side. So far only its title bar: the form and the session views come with the
// connect screen's own work.
Page {
    id: screen
    objectName: "connect-screen"
    signal back()

    header: TitleBar {
        title: qsTr("Connect to another device")
        canGoBack: true
        onBack: screen.back()
    }
}
