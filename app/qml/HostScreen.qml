import QtQuick
import QtQuick.Controls

// The sharing side. So far only its title bar: the session views come with the host screen's
// own work.
Page {
    id: screen
    objectName: "host-screen"
    signal back()

    header: TitleBar {
        title: qsTr("Share screen")
        canGoBack: true
        onBack: screen.back()
    }
}
