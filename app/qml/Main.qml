import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The main window: Material style in the app's colours, light or dark as the system is, and the
// screens on a stack that starts at the home screen.
ApplicationWindow {
    id: window

    // "fa" or "en"; Persian lays everything out right to left.
    required property string language
    // The core library's version; empty while unknown.
    required property string coreVersion
    required property bool coreUnavailable
    // The running session (SessionViewModel): its state as properties, its actions as methods.
    required property QtObject session
    // The host screen's tools: the UnattendedViewModel and the MonitorViewModel.
    required property QtObject unattended
    required property QtObject monitors
    // The QtScreenCanvas holding the host's screen.
    required property QtObject canvas
    // The HostChoices the host screen keeps for the next sessions; may be null.
    property QtObject hostChoices: null
    // The WindowController that hides the app to the notification area; set once the window
    // exists, null before.
    property QtObject windowController: null
    // The SystemTheme that says whether the system asks for dark colours; may be null.
    property QtObject systemTheme: null

    title: qsTr("Varnik")
    x: 10
    y: 10
    width: 1280
    height: 720
    // Created hidden: the program shows the window once the app around it is complete.
    visible: false

    // Follows the system's light or dark setting while the app runs; without a SystemTheme,
    // the style's own reading of it at start.
    Material.theme: systemTheme ? (systemTheme.dark ? Material.Dark : Material.Light)
                                : Material.System
    Material.primary: "#1565C0"
    Material.accent: "#1565C0"

    AppRouter {
        id: router
        objectName: "app-router"
        anchors.fill: parent
        coreVersion: window.coreVersion
        coreUnavailable: window.coreUnavailable
        session: window.session
        unattended: window.unattended
        monitors: window.monitors
        hostChoices: window.hostChoices
        canvas: window.canvas
        windowController: window.windowController
        LayoutMirroring.enabled: window.language === "fa"
        LayoutMirroring.childrenInherit: true
    }
}
