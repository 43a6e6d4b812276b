import QtQuick
import QtQuick.Controls

// The app's routes: "/" is the home screen; "/host" and "/connect" are pushed on top of it and
// popped to return. There are no route parameters.
StackView {
    id: router

    property string coreVersion: ""
    property bool coreUnavailable: false
    // The SessionViewModel the session screens read and drive; null in tests of the home screen.
    property QtObject session: null
    // The host screen's tools: the UnattendedViewModel and the MonitorViewModel.
    property QtObject unattended: null
    property QtObject monitors: null
    // The HostChoices the host screen keeps for the next sessions; may be null.
    property QtObject hostChoices: null
    // The notification-area window controller the host screen uses while sharing; may be null.
    property QtObject windowController: null
    // The QtScreenCanvas holding the host's screen for the connect screen; may be null.
    property QtObject canvas: null

    readonly property var routes: ({
        "/host": hostScreen,
        "/connect": connectScreen
    })

    // Shows the screen of `path` on top of the home screen; false for a path that is not a route.
    function open(path) {
        const screen = routes[path];
        if (screen === undefined)
            return false;
        push(screen);
        return true;
    }

    initialItem: HomeScreen {
        coreVersion: router.coreVersion
        coreUnavailable: router.coreUnavailable
        onOpenRoute: path => router.open(path)
    }

    Component {
        id: hostScreen
        HostScreen {
            session: router.session
            unattended: router.unattended
            monitors: router.monitors
            choices: router.hostChoices
            windowController: router.windowController
            onBack: router.pop()
        }
    }

    Component {
        id: connectScreen
        ConnectScreen {
            session: router.session
            canvas: router.canvas
            onBack: router.pop()
        }
    }
}
