import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Varnik.Screen

// The viewing side: a form for the host's invite code and optional password, then the viewer
// session's phases. Leaving ends the session.
Page {
    id: screen
    objectName: "connect-screen"

    // The SessionViewModel; without one the screen shows the form and does nothing.
    property QtObject session: null
    // The app's QtScreenCanvas, which holds the host's screen; without one the screen stays empty.
    property QtObject canvas: null
    // The form's texts, kept for the life of the screen while the form comes and goes.
    property string inviteText: ""
    property string passwordText: ""
    // What the viewer asks the host to share besides the screen and control: the clipboard only
    // when chosen, file transfers unless turned off.
    property bool shareClipboard: false
    property bool allowFiles: true
    // "Connect" was pressed with no code; cleared when the code changes.
    property bool codeMissing: false
    signal back()

    function submitForm() {
        if (screen.inviteText.trim() === "") {
            screen.codeMissing = true;
            return;
        }
        if (screen.session)
            screen.session.startViewer(screen.inviteText, screen.passwordText,
                                       screen.shareClipboard, screen.allowFiles);
    }

    readonly property string phase: session ? session.phase : "idle"
    // While the host's screen shows, it takes the whole window (RemoteScreen, with its own bar).
    readonly property bool remoteScreenShown: phase === "active" && session.hasScreen

    function endSession() {
        if (session)
            session.reset();
        screen.back();
    }

    StackView.onRemoved: {
        if (session)
            session.reset();
    }

    header: TitleBar {
        visible: !screen.remoteScreenShown
        title: qsTr("Connect to another device")
        canGoBack: true
        onBack: screen.back()
    }

    SessionLayout {
        anchors.fill: parent
        fullWindow: screen.remoteScreenShown

        Loader {
            id: body
            objectName: "connect-body"
            anchors.fill: parent
            sourceComponent: {
                switch (screen.phase) {
                case "idle": return formView;
                // The search for the host, once the answer code exists: it may help while the
                // search runs, so it shows here and not after the end.
                case "preparing": return screen.session.answerCode !== "" ? connectingView
                                                                          : preparingView;
                case "waitingForViewer":
                case "connecting": return connectingView;
                case "awaitingApproval":
                case "awaitingHost": return waitingForHostView;
                case "active": return screen.session.hasScreen ? remoteView : activeView;
                default: return endedView;
                }
            }
        }
    }

    Component {
        id: formView
        ScrollView {
            id: scroll
            objectName: "form-view"
            contentWidth: availableWidth

            ColumnLayout {
                width: scroll.availableWidth
                spacing: 12

                Label {
                    objectName: "form-intro"
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignLeft
                    text: qsTr("Paste the code the host sent you.")
                }
                Label {
                    objectName: "invite-label"
                    text: qsTr("Invite code")
                }
                BorderedTextArea {
                    id: inviteField
                    objectName: "invite-field"
                    Layout.fillWidth: true
                    minimumLines: 3
                    maximumLines: 5
                    submitOnEnter: true
                    onSubmitted: screen.submitForm()
                    // The form opens ready for the pasted code.
                    Component.onCompleted: takeFocus()
                    text: screen.inviteText
                    onTextChanged: {
                        screen.inviteText = text;
                        screen.codeMissing = false;
                    }
                }
                Label {
                    objectName: "invite-error"
                    Layout.fillWidth: true
                    visible: screen.codeMissing
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignLeft
                    color: screen.Material.theme === Material.Dark ? "#F2B8B5" : "#B3261E"
                    text: qsTr("Paste the invite code first.")
                }
                Label {
                    objectName: "password-label"
                    text: qsTr("Host password (optional)")
                }
                TextField {
                    objectName: "password-field"
                    Layout.fillWidth: true
                    echoMode: TextInput.Password
                    passwordCharacter: "\u2022"
                    inputMethodHints: Qt.ImhHiddenText | Qt.ImhSensitiveData
                                      | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                    text: screen.passwordText
                    onTextChanged: screen.passwordText = text
                    onAccepted: screen.submitForm()
                }
                Label {
                    objectName: "password-help"
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    opacity: 0.75
                    horizontalAlignment: Text.AlignLeft
                    text: qsTr("Only needed if the host turned on unattended access.")
                }
                Switch {
                    objectName: "share-clipboard-switch"
                    Layout.fillWidth: true
                    text: qsTr("Share the clipboard")
                    checked: screen.shareClipboard
                    onToggled: screen.shareClipboard = checked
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
                FilledButton {
                    objectName: "connect-button"
                    Layout.fillWidth: true
                    text: qsTr("Connect")
                    onClicked: screen.submitForm()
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
        ScrollView {
            id: scroll
            objectName: "connecting-view"
            contentWidth: availableWidth

            ColumnLayout {
                width: scroll.availableWidth
                spacing: 16

                // A picture that arrives before the session is active is shown at once, without
                // input.
                ScreenView {
                    objectName: "screen-view"
                    Layout.fillWidth: true
                    Layout.preferredHeight: width * 9 / 16
                    visible: screen.session.hasScreen
                    canvas: screen.canvas
                }
                NetworkHint {
                    Layout.fillWidth: true
                    visible: screen.session.hasHardNat
                    text: qsTr("Your network is strict (like mobile internet), so a direct connection will probably fail. Use a virtual network (such as Radmin VPN) or a home connection.")
                }
                SessionProgress {
                    Layout.alignment: Qt.AlignHCenter
                    text: screen.phase === "preparing" ? qsTr("Looking for the host…")
                                                       : qsTr("Connecting…")
                }
                CodeCard {
                    objectName: "answer-card"
                    Layout.fillWidth: true
                    visible: screen.session.answerCode !== ""
                    title: qsTr("Your answer code")
                    code: screen.session.answerCode
                    hint: qsTr("If the connection does not start, send this code to the host.")
                }
            }
        }
    }

    Component {
        id: waitingForHostView
        ScrollView {
            id: scroll
            objectName: "waiting-for-host-view"
            contentWidth: availableWidth

            ColumnLayout {
                width: scroll.availableWidth
                spacing: 16

                SasCard {
                    Layout.fillWidth: true
                    sas: screen.session.sas
                }
                SessionProgress {
                    Layout.alignment: Qt.AlignHCenter
                    text: qsTr("Waiting for the host to approve…")
                }
                ApprovalCountdown {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    session: screen.session
                    template: qsTr("The host has %1 left to answer.")
                }
            }
        }
    }

    Component {
        id: remoteView
        RemoteScreen {
            session: screen.session
            canvas: screen.canvas
            onEndSession: screen.endSession()
        }
    }

    Component {
        id: activeView
        Item {
            objectName: "active-view"
            ColumnLayout {
                anchors.fill: parent
                spacing: 8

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
                    // Control works only while the host shares its screen.
                    GrantChip {
                        control: screen.session.controlActive
                    }
                    SharingChips {
                        session: screen.session
                    }
                }
                // The host's screen takes the window once it shows (remoteView); until then, and
                // after the host stops sharing, say so in words instead of an empty or stale picture.
                Label {
                    objectName: "screen-status"
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignLeft
                    opacity: 0.8
                    text: screen.session.screenStopped ? qsTr("The host stopped sharing")
                                                       : qsTr("The host has not shared its screen yet.")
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
                // Only what the viewer can do: sharing is the host's to start and stop.
                TonalButton {
                    objectName: "end-session-button"
                    Layout.alignment: Qt.AlignHCenter
                    text: qsTr("End session")
                    onClicked: screen.endSession()
                }
            }
            // Files dropped anywhere on the session are offered to the host.
            FileDropArea {
                anchors.fill: parent
                session: screen.session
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
                // After a failure the form comes back with its code and password, to be
                // corrected and tried again; after a normal end the screen is left.
                onBack: {
                    if (screen.session.hasErrorCode)
                        screen.session.reset();
                    else
                        screen.back();
                }
            }
        }
    }
}
