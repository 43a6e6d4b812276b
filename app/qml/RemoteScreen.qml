import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Varnik.Screen

// The viewer's session while the host's screen shows: the picture takes the whole window below
// one slim toolbar, fitted to the window (letterboxed) or at its actual size with scroll bars.
// The chat and the file transfers open on demand as a panel over the end side of the picture;
// messages that arrive while the chat is closed are counted on its button. The picture is never
// mirrored: right-to-left layout moves the toolbar's controls and the panel, not the host's
// screen.
Item {
    id: remote
    objectName: "remote-screen"

    // The SessionViewModel and the QtScreenCanvas with the host's screen.
    property QtObject session: null
    property QtObject canvas: null
    signal endSession()

    // False: fit to the window (the default); true: one picture pixel per device pixel.
    property bool actualSize: false
    // The open panel: "" (none), "chat" or "files".
    property string openPanel: ""
    // How many of the peer's messages the user has seen; the messages shown before this view
    // came (in the chat of the column layout) count as seen.
    property int readCount: 0
    readonly property var messages: session ? session.chat : null
    readonly property int peerTotal: messages ? messages.peerTotal : 0
    readonly property int unreadCount: Math.max(0, peerTotal - readCount)
    readonly property int offerCount: session ? session.files.offeredCount : 0
    readonly property bool filesAvailable: session !== null
        && (session.canSendFiles || session.files.count > 0)

    // A narrow window keeps the view's own settings and Ctrl+Alt+Del in a menu, so that the bar
    // stays one line that fits.
    readonly property bool compact: width < 960

    function togglePanel(name) {
        openPanel = openPanel === name ? "" : name;
    }

    // Full screen: the window's own state, so that the window manager's way out counts too.
    readonly property bool fullScreen: Window.window !== null
                                       && Window.window.visibility === Window.FullScreen
    // How the window was shown before it went full screen, to return to.
    property int shownBefore: Window.Windowed

    function setFullScreen(on) {
        const window = Window.window;
        if (window === null || on === fullScreen)
            return;
        if (on) {
            shownBefore = window.visibility === Window.Maximized ? Window.Maximized
                                                                 : Window.Windowed;
            window.visibility = Window.FullScreen;
        } else {
            window.visibility = shownBefore;
        }
    }

    // F11 and Escape work while the keys are this app's; while the host has control and its
    // screen has the focus, they are the host's keys, and Escape held down for a second or the
    // toolbar's button is the way out.
    Shortcut {
        sequence: "F11"
        onActivated: remote.setFullScreen(!remote.fullScreen)
    }
    Shortcut {
        sequence: "Escape"
        enabled: remote.fullScreen
        onActivated: remote.setFullScreen(false)
    }
    // The column layout that follows (the share stopped, the session ended) is not shown full
    // screen.
    Component.onDestruction: setFullScreen(false)

    Component.onCompleted: readCount = peerTotal
    onPeerTotalChanged: {
        if (openPanel === "chat" || peerTotal < readCount)
            readCount = peerTotal;
    }
    onOpenPanelChanged: {
        if (openPanel === "chat")
            readCount = peerTotal;
    }

    // The actions the bar and, in a narrow window, its menu offer.
    readonly property string scaleText: actualSize ? qsTr("Fit to window") : qsTr("Actual size")
    readonly property string fullScreenText: fullScreen ? qsTr("Leave full screen")
                                                        : qsTr("Full screen")
    // Only where the host takes keys from this viewer.
    readonly property bool canSendKeys: session !== null && session.canControl

    function toggleScale() {
        actualSize = !actualSize;
    }
    function sendCtrlAltDel() {
        if (canSendKeys)
            session.sendCtrlAltDel();
    }

    ToolBar {
        id: toolbar
        objectName: "remote-toolbar"
        anchors.top: parent.top
        anchors.left: parent.left
        anchors.right: parent.right
        Material.foreground: Material.primaryTextColor
        background: Rectangle {
            implicitHeight: 48
            color: toolbar.Material.backgroundColor
            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width
                height: 1
                color: toolbar.Material.dividerColor
            }
        }

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 12
            anchors.rightMargin: 4
            spacing: 4

            PeerText {
                objectName: "remote-peer"
                Layout.fillWidth: true
                Layout.minimumWidth: 40
                Layout.maximumWidth: implicitWidth
                horizontalAlignment: Text.AlignLeft
                elide: Text.ElideRight
                nameWidth: 200
                template: "%1"
                names: [remote.session ? remote.session.peerName : ""]
            }
            GrantChip {
                Layout.leftMargin: 8
                control: remote.session !== null && remote.session.controlActive
            }
            SharingChips {
                session: remote.session
            }
            Item {
                Layout.fillWidth: true
            }
            RemoteToolButton {
                objectName: "scale-toggle"
                visible: !remote.compact
                text: remote.scaleText
                onClicked: remote.toggleScale()
            }
            RemoteToolButton {
                objectName: "ctrl-alt-del-button"
                visible: !remote.compact && remote.canSendKeys
                text: "Ctrl+Alt+Del"
                toolTip: qsTr("Send Ctrl+Alt+Del to the host")
                onClicked: remote.sendCtrlAltDel()
            }
            RemoteToolButton {
                objectName: "mute-toggle"
                readonly property bool playing: remote.session !== null
                                                && remote.session.audioEnabled
                text: playing ? qsTr("Mute") : qsTr("Unmute")
                onClicked: remote.session.setAudioEnabled(!playing)
            }
            RemoteToolButton {
                objectName: "full-screen-toggle"
                visible: !remote.compact
                text: remote.fullScreenText
                onClicked: remote.setFullScreen(!remote.fullScreen)
            }
            RemoteToolButton {
                objectName: "more-button"
                visible: remote.compact
                text: "\u22EF"
                toolTip: qsTr("More")
                onClicked: moreMenu.open()

                Popup {
                    id: moreMenu
                    objectName: "more-menu"
                    y: parent.height
                    padding: 4
                    background: Rectangle {
                        radius: 4
                        color: moreMenu.Material.dialogColor
                        border.width: 1
                        border.color: moreMenu.Material.dividerColor
                    }

                    Column {
                        RemoteToolButton {
                            objectName: "more-scale"
                            text: remote.scaleText
                            onClicked: {
                                moreMenu.close();
                                remote.toggleScale();
                            }
                        }
                        RemoteToolButton {
                            objectName: "more-full-screen"
                            text: remote.fullScreenText
                            onClicked: {
                                moreMenu.close();
                                remote.setFullScreen(!remote.fullScreen);
                            }
                        }
                        RemoteToolButton {
                            objectName: "more-ctrl-alt-del"
                            visible: remote.canSendKeys
                            text: "Ctrl+Alt+Del"
                            onClicked: {
                                moreMenu.close();
                                remote.sendCtrlAltDel();
                            }
                        }
                    }
                }
            }
            RemoteToolButton {
                objectName: "chat-button"
                text: qsTr("Chat")
                checked: remote.openPanel === "chat"
                badge: remote.unreadCount
                onClicked: remote.togglePanel("chat")
            }
            RemoteToolButton {
                objectName: "files-button"
                visible: remote.filesAvailable
                text: qsTr("Files")
                checked: remote.openPanel === "files"
                badge: remote.offerCount
                onClicked: remote.togglePanel("files")
            }
            RemoteToolButton {
                objectName: "end-session-button"
                text: qsTr("End session")
                danger: true
                onClicked: remote.endSession()
            }
        }
    }

    Item {
        id: area
        objectName: "screen-area"
        anchors.top: toolbar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        clip: true

        Rectangle {
            anchors.fill: parent
            color: "#101114"
        }

        // Pointer and keys reach the host only when it granted control.
        ScreenView {
            id: view
            objectName: "screen-view"
            anchors.fill: parent
            canvas: remote.canvas
            inputSession: remote.session && remote.session.canControl ? remote.session : null
            actualSize: remote.actualSize
            // Full screen with control: Alt+Tab and the like are the host's.
            grabKeyboard: remote.fullScreen
            holdEscapeToLeave: remote.fullScreen
            onEscapeHeld: remote.setFullScreen(false)
            // Not mirrored with the layout: the host's screen reads as the host sees it.
            LayoutMirroring.enabled: false
        }

        ScrollBar {
            objectName: "screen-scroll-x"
            orientation: Qt.Horizontal
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            LayoutMirroring.enabled: false
            visible: view.actualSize && view.pictureWidth > view.width
            policy: ScrollBar.AlwaysOn
            size: view.pictureWidth > 0 ? view.width / view.pictureWidth : 1
            position: view.pictureWidth > 0 ? view.scrollX / view.pictureWidth : 0
            onPositionChanged: view.scrollX = position * view.pictureWidth
        }
        ScrollBar {
            objectName: "screen-scroll-y"
            orientation: Qt.Vertical
            anchors.top: parent.top
            anchors.bottom: parent.bottom
            anchors.right: parent.right
            LayoutMirroring.enabled: false
            visible: view.actualSize && view.pictureHeight > view.height
            policy: ScrollBar.AlwaysOn
            size: view.pictureHeight > 0 ? view.height / view.pictureHeight : 1
            position: view.pictureHeight > 0 ? view.scrollY / view.pictureHeight : 0
            onPositionChanged: view.scrollY = position * view.pictureHeight
        }

        FileDropArea {
            anchors.fill: parent
            session: remote.session
        }

        // Over the top of the picture while nothing arrives from the host: the picture is stale.
        PeerSilenceBanner {
            anchors.top: parent.top
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.topMargin: 12
            width: Math.min(parent.width - 24, 640)
            session: remote.session
        }

        // The open panel, over the end side of the picture.
        Pane {
            id: panel
            objectName: "remote-panel"
            visible: remote.openPanel !== ""
            anchors.top: parent.top
            anchors.bottom: parent.bottom
            anchors.right: parent.right
            width: Math.min(400, Math.max(280, parent.width * 0.32))
            padding: 12
            background: Rectangle {
                color: panel.Material.backgroundColor
                border.width: 1
                border.color: panel.Material.dividerColor
            }

            ColumnLayout {
                anchors.fill: parent
                spacing: 8

                RowLayout {
                    Layout.fillWidth: true
                    // The file panel has a title of its own, beside its "Send file".
                    Label {
                        objectName: "remote-panel-title"
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignLeft
                        font.pixelSize: 16
                        text: remote.openPanel === "chat" ? qsTr("Chat") : ""
                    }
                    ToolButton {
                        objectName: "remote-panel-close"
                        text: "\u2715"
                        focusPolicy: Qt.TabFocus
                        ToolTip.visible: hovered
                        ToolTip.text: qsTr("Close")
                        onClicked: remote.openPanel = ""
                        FocusRing {
                            controlRadius: 20
                        }
                    }
                }
                ChatPanel {
                    objectName: "remote-chat"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    visible: remote.openPanel === "chat"
                    messages: remote.messages
                    peerName: remote.session ? remote.session.peerName : ""
                    onSend: text => remote.session.sendText(text)
                }
                ScrollView {
                    objectName: "remote-files"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    visible: remote.openPanel === "files"
                    contentWidth: availableWidth
                    FileTransferSection {
                        width: parent.width
                        session: remote.session
                    }
                }
            }
        }
    }
}
