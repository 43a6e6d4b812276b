import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// The sharing side. Opening the screen starts a host session; the body follows its phase: the
// invite code, the approval request, the running session, its end. Leaving ends the session.
Page {
    id: screen
    objectName: "host-screen"

    // The SessionViewModel; without one the screen shows its first phase and does nothing.
    property QtObject session: null
    // The UnattendedViewModel and the MonitorViewModel of the host's tools.
    property QtObject unattended: null
    property QtObject monitors: null
    // Hides the app to the notification area while sharing: minimizeToTray(tooltip) and
    // restoreFromTray(). None in a shell without a notification area.
    property QtObject windowController: null
    // The approval switches, from the host's last approval; kept for the life of the screen,
    // also across requests.
    property bool allowControl: choices ? choices.allowControl : true
    property bool allowClipboard: choices ? choices.shareClipboard : false
    property bool allowFiles: choices ? choices.allowFiles : true
    // Approving starts sharing the screen at once, unless the host turned this off.
    property bool shareOnApprove: true
    // The HostChoices kept for the next sessions (shareSound); null keeps nothing.
    property QtObject choices: null
    // The host's sound goes out while sharing: the approval card's switch, from the kept choice.
    property bool shareSound: choices ? choices.shareSound : true
    // An approval asked to share; sharing starts once the session is active.
    property bool sharePending: false
    // The firewall advice names a Windows dialog; elsewhere it would only mislead.
    property bool onWindows: Qt.platform.os === "windows"
    signal back()

    readonly property string phase: session ? session.phase : "idle"
    onPhaseChanged: {
        if (phase === "active" && sharePending) {
            sharePending = false;
            session.screenShareStart();
        } else if (phase === "closed" || phase === "idle") {
            sharePending = false;
        } else if (phase === "waitingForViewer" && !shareSound) {
            // The core shares the sound unless told otherwise; told at once, the choice also
            // holds for a viewer that nobody approves here (unattended access).
            session.setAudioEnabled(false);
        }
    }

    // Ends the session and leaves; the router's pop then resets again, which is harmless.
    function endSession() {
        if (session)
            session.reset();
        screen.back();
    }

    // The session starts once the screen is up, in the next turn of the event loop.
    Component.onCompleted: Qt.callLater(() => {
        if (screen.session)
            screen.session.startHost();
    })
    StackView.onRemoved: {
        if (session)
            session.reset();
    }
    Component.onDestruction: {
        if (windowController)
            windowController.restoreFromTray();
    }

    // Sharing hides the app to the notification area; the end of sharing brings it back.
    readonly property bool sharing: session !== null && session.screenSharing
    onSharingChanged: {
        if (!windowController)
            return;
        if (sharing)
            windowController.minimizeToTray(qsTr("Varnik is sharing your screen"));
        else
            windowController.restoreFromTray();
    }

    header: TitleBar {
        title: qsTr("Share screen")
        canGoBack: true
        onBack: screen.back()
    }

    SessionLayout {
        anchors.fill: parent

        Loader {
            id: body
            objectName: "host-body"
            anchors.fill: parent
            sourceComponent: {
                switch (screen.phase) {
                case "waitingForViewer": return waitingView;
                case "connecting": return connectingView;
                case "awaitingApproval":
                case "awaitingHost": return approvalView;
                case "active": return activeView;
                case "closed": return endedView;
                default: return preparingView;
                }
            }
        }
    }

    Component {
        id: preparingView
        Item {
            objectName: "preparing-view"
            SessionProgress {
                anchors.centerIn: parent
                text: qsTr("Preparing…")
            }
        }
    }

    Component {
        id: connectingView
        Item {
            objectName: "connecting-view"
            SessionProgress {
                anchors.centerIn: parent
                text: qsTr("Connecting…")
            }
        }
    }

    Component {
        id: waitingView
        ScrollView {
            id: scroll
            objectName: "waiting-view"
            contentWidth: availableWidth

            ColumnLayout {
                width: scroll.availableWidth
                spacing: 16

                NetworkHint {
                    Layout.fillWidth: true
                    visible: screen.session.hasHardNat
                    text: qsTr("Your network is strict (like mobile internet), so a direct connection will probably fail. Use a virtual network (such as Radmin VPN) or a home connection.")
                }
                CodeCard {
                    id: inviteCard
                    objectName: "invite-card"
                    Layout.fillWidth: true
                    // -1 while the core has not said when the invite expires.
                    readonly property int secondsLeft: screen.session.inviteSecondsLeft
                    title: qsTr("Invite code")
                    code: screen.session.inviteCode
                    hint: secondsLeft < 0
                          ? qsTr("Send this code to the viewer. It works once and expires in a few minutes.")
                          : qsTr("Send this code to the viewer. It works once and expires in %1.")
                            .arg(screen.session.clockText(secondsLeft))
                }
                RowLayout {
                    spacing: 12
                    BusyIndicator {
                        implicitWidth: 24
                        implicitHeight: 24
                        padding: 0
                        running: true
                    }
                    Label {
                        objectName: "waiting-text"
                        text: qsTr("Waiting for the viewer to connect…")
                    }
                }
                Label {
                    objectName: "firewall-text"
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    horizontalAlignment: Text.AlignLeft
                    visible: screen.onWindows
                    text: qsTr("If Windows asks about the firewall, choose \"Allow access\".")
                }
                UnattendedCard {
                    Layout.fillWidth: true
                    unattended: screen.unattended
                }

                // The viewer's answer code, for when the viewer cannot reach this side directly.
                ItemDelegate {
                    id: answerToggle
                    objectName: "answer-section-toggle"
                    Layout.fillWidth: true
                    property bool expanded: false
                    text: (expanded ? "\u25BE " : (screen.mirrored ? "\u25C2 " : "\u25B8 "))
                          + qsTr("Viewer answer code (optional)")
                    onClicked: expanded = !expanded
                    FocusRing {}
                }
                ColumnLayout {
                    objectName: "answer-section"
                    Layout.fillWidth: true
                    visible: answerToggle.expanded
                    spacing: 8

                    Label {
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        horizontalAlignment: Text.AlignLeft
                        text: qsTr("If the connection does not start, enter the viewer's answer code here.")
                    }
                    BorderedTextArea {
                        id: answerField
                        objectName: "answer-field"
                        Layout.fillWidth: true
                        minimumLines: 2
                        maximumLines: 4
                        submitOnEnter: true
                        onSubmitted: answerSubmit.clicked()
                    }
                    Button {
                        id: answerSubmit
                        objectName: "answer-submit"
                        Layout.alignment: Qt.AlignRight
                        text: qsTr("Submit answer code")
                        FocusRing {}
                        onClicked: {
                            screen.session.submitAnswer(answerField.text);
                            answerField.text = "";
                        }
                    }
                    Label {
                        objectName: "answer-rejected-text"
                        Layout.fillWidth: true
                        visible: screen.session.hasAnswerRejected
                        wrapMode: Text.Wrap
                        horizontalAlignment: Text.AlignLeft
                        color: screen.Material.theme === Material.Dark ? "#F2B8B5" : "#B3261E"
                        textFormat: Text.PlainText
                        text: qsTr("The answer code was not accepted: ")
                              + screen.session.answerRejectedText
                    }
                }
            }
        }
    }

    Component {
        id: approvalView
        ScrollView {
            id: scroll
            objectName: "approval-view"
            contentWidth: availableWidth

            ColumnLayout {
                width: scroll.availableWidth
                spacing: 16

                Label {
                    objectName: "approval-heading"
                    text: qsTr("Connection request")
                    font.pixelSize: 22
                }
                PeerText {
                    objectName: "approval-text"
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignLeft
                    template: qsTr("\"%1\" wants to see your screen.")
                    names: [screen.session.peerName]
                }
                SasCard {
                    Layout.fillWidth: true
                    sas: screen.session.sas
                }
                ApprovalCountdown {
                    Layout.fillWidth: true
                    session: screen.session
                    template: qsTr("Time left to decide: %1")
                }
                // What the viewer may do besides seeing the screen, one choice each.
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 0
                    Switch {
                        objectName: "allow-control-switch"
                        Layout.fillWidth: true
                        text: qsTr("Allow mouse and keyboard control")
                        checked: screen.allowControl
                        onToggled: screen.allowControl = checked
                        FocusRing {}
                    }
                    Switch {
                        objectName: "allow-clipboard-switch"
                        Layout.fillWidth: true
                        text: qsTr("Share the clipboard")
                        checked: screen.allowClipboard
                        onToggled: screen.allowClipboard = checked
                        FocusRing {}
                    }
                    Switch {
                        objectName: "allow-files-switch"
                        Layout.fillWidth: true
                        text: qsTr("Allow file transfers")
                        checked: screen.allowFiles
                        onToggled: screen.allowFiles = checked
                        FocusRing {}
                    }
                }
                Switch {
                    objectName: "share-now-switch"
                    Layout.fillWidth: true
                    text: qsTr("Share my screen now")
                    checked: screen.shareOnApprove
                    onToggled: screen.shareOnApprove = checked
                    FocusRing {}
                }
                Switch {
                    objectName: "share-sound-switch"
                    Layout.fillWidth: true
                    text: qsTr("Share sound")
                    checked: screen.shareSound
                    onToggled: {
                        screen.shareSound = checked;
                        if (screen.choices)
                            screen.choices.shareSound = checked;
                    }
                    FocusRing {}
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    OutlinedButton {
                        objectName: "reject-button"
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        text: qsTr("Reject")
                        onClicked: screen.session.reject()
                    }
                    FilledButton {
                        objectName: "approve-button"
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        text: qsTr("Approve")
                        onClicked: {
                            screen.sharePending = screen.shareOnApprove;
                            // The sound as chosen on this card, told before the approval.
                            if (screen.shareSound !== screen.session.audioEnabled)
                                screen.session.setAudioEnabled(screen.shareSound);
                            screen.session.approve(screen.allowControl, screen.allowClipboard,
                                                   screen.allowFiles);
                            if (screen.choices)
                                screen.choices.rememberGrant(screen.allowControl,
                                                             screen.allowClipboard,
                                                             screen.allowFiles);
                        }
                    }
                }
            }
        }
    }

    Component {
        id: activeView
        ColumnLayout {
            objectName: "active-view"
            spacing: 8

            SharingBanner {
                Layout.fillWidth: true
                Layout.bottomMargin: 8
                visible: screen.session.screenSharing
                session: screen.session
            }
            PeerSilenceBanner {
                Layout.fillWidth: true
                session: screen.session
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                PeerText {
                    objectName: "connected-text"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignLeft
                    elide: Text.ElideRight
                    template: qsTr("Connected to \"%1\"")
                    names: [screen.session.peerName]
                }
                // What the viewer may do here: control only while the screen is shared.
                GrantChip {
                    host: true
                    control: screen.session.controlActive
                }
                SharingChips {
                    session: screen.session
                }
            }
            ChatPanel {
                Layout.fillWidth: true
                Layout.fillHeight: true
                messages: screen.session.chat
                peerName: screen.session.peerName
                onSend: text => screen.session.sendText(text)
            }
            FileTransferSection {
                Layout.fillWidth: true
                session: screen.session
            }
            MonitorPicker {
                Layout.fillWidth: true
                monitors: screen.monitors
            }
            Switch {
                objectName: "sound-switch"
                Layout.fillWidth: true
                text: qsTr("Share sound")
                checked: screen.session.audioEnabled
                // The switch shows the session's sound once the core has taken the change.
                onToggled: {
                    screen.session.setAudioEnabled(checked);
                    checked = Qt.binding(() => screen.session.audioEnabled);
                }
                FocusRing {}
            }
            FilledButton {
                objectName: "screen-share-btn"
                Layout.fillWidth: true
                text: screen.session.screenSharing ? qsTr("Stop Sharing") : qsTr("Share Screen")
                onClicked: {
                    if (screen.session.screenSharing)
                        screen.session.screenShareStop();
                    else
                        screen.session.screenShareStart();
                }
            }
            Button {
                objectName: "end-session-button"
                Layout.fillWidth: true
                flat: true
                text: qsTr("End session")
                onClicked: screen.endSession()
                FocusRing {
                    controlRadius: 20
                }
            }
        }
    }

    Component {
        id: endedView
        Item {
            objectName: "ended-view"
            SessionEndedView {
                anchors.centerIn: parent
                width: parent.width
                errorText: screen.session.errorText
                // An invite that ran out unused is best followed by a fresh one.
                actionText: screen.session.inviteExpired ? qsTr("New code") : ""
                onAction: screen.session.startHost()
                onBack: screen.back()
            }
        }
    }
}
