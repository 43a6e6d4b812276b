import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtTest
import "../../../app/qml"

// The host screen over the real SessionController and a fake core (sessionHarness), through
// every phase, in the language the runner installed (testLanguage).
Item {
    id: root
    width: 600
    height: 760
    LayoutMirroring.enabled: testLanguage === "fa"
    LayoutMirroring.childrenInherit: true
    Material.primary: "#1565C0"
    Material.accent: "#1565C0"

    Component {
        id: hostComponent
        HostScreen {
            width: root.width
            height: root.height
        }
    }

    Component {
        id: routerComponent
        AppRouter {
            width: root.width
            height: root.height
        }
    }

    Component {
        id: pasteTarget
        TextField {}
    }

    // Records what the host screen asks of the notification area.
    Component {
        id: fakeWindowController
        QtObject {
            property var calls: []
            function minimizeToTray(tooltip) {
                calls = calls.concat(["minimize " + tooltip]);
            }
            function restoreFromTray() {
                calls = calls.concat(["restore"]);
            }
        }
    }

    // Stands in for the HostChoices that the app keeps in the user's settings.
    Component {
        id: fakeChoices
        QtObject {
            property bool shareSound: true
            // The last approval's grant, and the grants kept since ("control clipboard files"
            // as 0 and 1 each).
            property bool allowControl: true
            property bool shareClipboard: false
            property bool allowFiles: true
            property var kept: []
            function rememberGrant(control, clipboard, files) {
                kept = kept.concat([[control, clipboard, files].map(on => on ? 1 : 0).join(" ")]);
            }
        }
    }

    SignalSpy {
        id: backSpy
        signalName: "back"
    }

    TestCase {
        name: "HostScreen"
        when: windowShown

        readonly property bool persian: testLanguage === "fa"
        property QtObject session: null

        function tr(en, fa) {
            return persian ? fa : en;
        }

        function find(item, name) {
            const found = findChild(item, name);
            verify(found !== null, "no element " + name);
            return found;
        }

        function shown(item, name) {
            const found = findChild(item, name);
            return found !== null && found.visible;
        }

        // A host screen whose session has been started, with the fake's record of it.
        function openHost() {
            session = sessionHarness.create();
            const screen = createTemporaryObject(hostComponent, root, { session: session });
            backSpy.target = screen;
            backSpy.clear();
            tryVerify(() => sessionHarness.calls().indexOf("startHost") >= 0,
                      5000, "the screen starts a host session");
            return screen;
        }

        function bodyName(screen) {
            return find(screen, "host-body").item.objectName;
        }

        function test_opening_starts_a_host_session_and_prepares() {
            const screen = openHost();
            compare(sessionHarness.calls(), ["startHost"]);
            compare(find(screen, "title-text").text, tr("Share screen", "اشتراک صفحه"));
            compare(bodyName(screen), "preparing-view");
            compare(find(screen, "progress-text").text,
                    tr("Preparing…", "در حال آماده\u200cسازی…"));
        }

        function test_phase_shows_its_view_data() {
            return [
                { tag: "preparing", drive: () => {}, view: "preparing-view" },
                { tag: "waitingForViewer", drive: () => sessionHarness.inviteReady("HD1abc"),
                  view: "waiting-view" },
                { tag: "connecting", drive: () => sessionHarness.connecting(),
                  view: "connecting-view" },
                { tag: "awaitingApproval",
                  drive: () => sessionHarness.awaitingApproval("Laptop", "123456"),
                  view: "approval-view" },
                { tag: "active", drive: () => sessionHarness.active("Laptop", true),
                  view: "active-view" },
                { tag: "closed", drive: () => sessionHarness.closed(""), view: "ended-view" },
            ];
        }

        function test_phase_shows_its_view(data) {
            const screen = openHost();
            data.drive();
            compare(session.phase, data.tag);
            compare(bodyName(screen), data.view);
            // Every phase's picture, for a look and for the structural checks below.
            waitForRendering(screen);
            grabImage(screen).save(screenshotDir + "/host-" + data.tag + "-" + testLanguage
                                   + ".png");
        }

        function test_waiting_view_shows_the_invite_code_and_copies_it() {
            const screen = openHost();
            sessionHarness.inviteReady("HD1-abcdef-123");
            compare(find(screen, "code-title").text, tr("Invite code", "کد دعوت"));
            compare(find(screen, "code-text").text, "HD1-abcdef-123");
            compare(find(screen, "code-hint").text,
                    tr("Send this code to the viewer. It works once and expires in a few minutes.",
                       "این کد را برای بیننده بفرستید. فقط یک بار و تا چند دقیقه معتبر است."));
            compare(find(screen, "waiting-text").text,
                    tr("Waiting for the viewer to connect…", "در انتظار اتصال بیننده…"));
            compare(find(screen, "firewall-text").text,
                    tr("If Windows asks about the firewall, choose \"Allow access\".",
                       "اگر ویندوز درباره\u200cی فایروال پرسید، گزینه\u200cی «Allow access» را بزنید."));
            verify(!shown(screen, "nat-hint"), "no network hint without a hard NAT");
            // The firewall advice names a Windows dialog: it shows only there.
            compare(shown(screen, "firewall-text"), Qt.platform.os === "windows");
            screen.onWindows = true;
            verify(shown(screen, "firewall-text"));
            screen.onWindows = false;
            verify(!shown(screen, "firewall-text"));

            const card = find(screen, "invite-card");
            verify(!card.copiedShown);
            mouseClick(find(card, "copy-button"));
            verify(card.copiedShown, "copying shows the notice");
            // The clipboard holds exactly the code.
            const field = createTemporaryObject(pasteTarget, root);
            field.paste();
            compare(field.text, "HD1-abcdef-123");
        }

        function test_invite_shows_its_time_left() {
            const screen = openHost();
            sessionHarness.inviteReadyFor("HD1abc", 600);
            const hint = find(screen, "code-hint");
            const text = left => tr("Send this code to the viewer. It works once and expires in \u2066"
                                    + left + "\u2069.",
                                    "این کد را برای بیننده بفرستید. فقط یک بار و تا \u2066" + left
                                    + "\u2069 دیگر معتبر است.");
            compare(hint.text, text("10:00"));
            sessionHarness.advanceClock(75);
            tryCompare(hint, "text", text("8:45"), 3000);
            sessionHarness.advanceClock(600);
            tryCompare(hint, "text", text("0:00"), 3000);
        }

        // A long code breaks into lines only after a group's "-", never inside a group.
        function test_code_breaks_only_between_groups() {
            const screen = openHost();
            const groups = ["HD1"];
            for (let i = 0; i < 40; ++i)
                groups.push("7KQ2M9XAPL3D0ABCDEFGHJKMNPQRSTVWXYZ".substr(i % 30, 5));
            const code = groups.join("-");
            sessionHarness.inviteReady(code);
            const shown = find(screen, "code-text");
            const lines = shown.text.split("\n");
            verify(lines.length > 2, "a 40-group code takes several lines: " + shown.text);
            compare(lines.join(""), code, "only line breaks were added");
            for (let i = 0; i < lines.length - 1; ++i)
                verify(lines[i].endsWith("-"), "line " + i + " ends after a group: " + lines[i]);
            // Every line fits, so the text itself wraps nowhere else.
            compare(shown.lineCount, lines.length);
            waitForRendering(screen);
            grabImage(screen).save(screenshotDir + "/host-long-code-" + testLanguage + ".png");
            // Copying still gives the code as it is.
            mouseClick(find(find(screen, "invite-card"), "copy-button"));
            const field = createTemporaryObject(pasteTarget, root);
            field.paste();
            compare(field.text, code);
        }

        function test_code_is_laid_out_left_to_right() {
            const screen = openHost();
            sessionHarness.inviteReady("HD1abc");
            waitForRendering(screen);
            const code = find(screen, "code-text");
            compare(code.effectiveHorizontalAlignment, TextEdit.AlignLeft);
            const title = find(screen, "code-title");
            compare(title.effectiveHorizontalAlignment, persian ? Text.AlignRight : Text.AlignLeft);
        }

        function test_hard_nat_shows_the_strict_network_hint() {
            const screen = openHost();
            sessionHarness.networkInfo("hard");
            sessionHarness.inviteReady("HD1abc");
            verify(shown(screen, "nat-hint"));
            compare(find(screen, "nat-hint-text").text,
                    tr("Your network is strict (like mobile internet), so a direct connection will probably fail. Use a virtual network (such as Radmin VPN) or a home connection.",
                       "شبکه\u200cی شما سخت\u200cگیر است (مانند اینترنت همراه)، پس اتصال مستقیم احتمالاً برقرار نمی\u200cشود. از یک شبکه\u200cی مجازی (مانند Radmin VPN) یا اینترنت خانگی استفاده کنید."));
        }

        function test_answer_code_submit_and_rejection() {
            const screen = openHost();
            sessionHarness.inviteReady("HD1abc");
            verify(!shown(screen, "answer-section"), "the section starts collapsed");
            mouseClick(find(screen, "answer-section-toggle"));
            verify(shown(screen, "answer-section"));
            verify(!shown(screen, "answer-rejected-text"));

            const field = find(screen, "answer-field");
            field.text = "\n  AN1xyz \n";
            mouseClick(find(screen, "answer-submit"));
            compare(sessionHarness.calls()[1], "submitAnswer AN1xyz");
            compare(field.text, "", "the field is emptied");

            // The submit button stays enabled with an empty field.
            verify(find(screen, "answer-submit").enabled);

            sessionHarness.answerRejected("CONN_CODE_INVALID");
            verify(shown(screen, "answer-section"), "the section stays open");
            verify(shown(screen, "answer-rejected-text"));
            compare(find(screen, "answer-rejected-text").text,
                    tr("The answer code was not accepted: The code is wrong or incomplete.",
                       "کد پاسخ پذیرفته نشد: کد نادرست یا ناقص است."));

            sessionHarness.connecting();
            compare(bodyName(screen), "connecting-view");
            verify(!session.hasAnswerRejected, "reaching connecting clears the rejection");
            compare(find(screen, "progress-text").text, tr("Connecting…", "در حال اتصال…"));
        }

        function test_sas_grouping_data() {
            return [
                { tag: "six", sas: "123456", shown: "123 456" },
                { tag: "five", sas: "12345", shown: "12345" },
                { tag: "seven", sas: "1234567", shown: "1234567" },
                { tag: "empty", sas: "", shown: "" },
            ];
        }

        function test_sas_grouping(data) {
            const screen = openHost();
            sessionHarness.awaitingApproval("Laptop", data.sas);
            compare(find(screen, "sas-text").text, "\u2066" + data.shown + "\u2069");
        }

        function test_approval_view_texts() {
            const screen = openHost();
            sessionHarness.awaitingApproval("Ali's laptop", "654321");
            compare(find(screen, "approval-heading").text,
                    tr("Connection request", "درخواست اتصال"));
            compare(find(screen, "approval-text").text,
                    tr("\"Ali's laptop\" wants to see your screen.",
                       "\u200f«Ali's laptop» می\u200cخواهد صفحه\u200cی شما را ببیند."));
            compare(find(screen, "sas-title").text, tr("Verification code", "کد تأیید"));
            compare(find(screen, "allow-control-switch").text,
                    tr("Allow mouse and keyboard control", "اجازه\u200cی کنترل ماوس و کیبورد"));
            compare(find(screen, "reject-button").text, tr("Reject", "رد"));
            compare(find(screen, "approve-button").text, tr("Approve", "قبول"));
            verify(find(screen, "allow-control-switch").checked, "control is offered by default");
            compare(find(screen, "allow-clipboard-switch").text,
                    tr("Share the clipboard", "اشتراک کلیپ\u200cبورد"));
            verify(!find(screen, "allow-clipboard-switch").checked,
                   "the clipboard is not offered by default");
            compare(find(screen, "allow-files-switch").text,
                    tr("Allow file transfers", "اجازه\u200cی انتقال فایل"));
            verify(find(screen, "allow-files-switch").checked, "files are offered by default");
        }

        // The approval card from the keyboard: Tab goes through both switches to Reject and
        // Approve, each showing its ring, and Space approves.
        function test_approval_by_keyboard() {
            const screen = openHost();
            sessionHarness.awaitingApproval("Laptop", "123456");
            const order = ["allow-control-switch", "allow-clipboard-switch", "allow-files-switch",
                           "share-now-switch", "share-sound-switch", "reject-button",
                           "approve-button"];
            find(screen, order[0]).forceActiveFocus(Qt.TabFocusReason);
            for (let i = 0; i < order.length; ++i) {
                if (i > 0)
                    keyClick(Qt.Key_Tab);
                const control = find(screen, order[i]);
                verify(control.activeFocus, order[i] + " has the focus");
                verify(find(control, "focus-ring").visible, order[i] + " shows its ring");
                for (const other of order.filter(name => name !== order[i]))
                    verify(!find(find(screen, other), "focus-ring").visible);
            }
            waitForRendering(screen);
            grabImage(screen).save(screenshotDir + "/host-approval-focus-" + testLanguage
                                   + ".png");
            keyClick(Qt.Key_Space);
            compare(sessionHarness.calls(), ["startHost", "approve"]);
        }

        // A click leaves no ring: it shows only for focus from the keyboard.
        function test_active_controls_show_a_ring_from_the_keyboard() {
            const screen = openHost();
            sessionHarness.active("Laptop", true);
            for (const name of ["chat-send", "screen-share-btn", "end-session-button"]) {
                const control = find(screen, name);
                control.forceActiveFocus(Qt.TabFocusReason);
                verify(find(control, "focus-ring").visible, name);
                root.forceActiveFocus();
                verify(!find(control, "focus-ring").visible, name);
                control.forceActiveFocus(Qt.MouseFocusReason);
                verify(control.activeFocus, name);
                verify(!find(control, "focus-ring").visible, name);
                root.forceActiveFocus();
            }
        }

        // Control, clipboard and files are three choices of their own, offered as the host last
        // approved (without kept choices: control and files, no clipboard); the approval grants
        // the view and what is on, and is kept as the next offer.
        function test_approve_grants_by_the_switches_data() {
            return [
                { tag: "defaults, nothing kept", kept: null, toggles: [],
                  granted: ["view", "control", "files"] },
                { tag: "defaults", kept: {}, toggles: [],
                  granted: ["view", "control", "files"], remembered: "1 0 1" },
                { tag: "control off", kept: {}, toggles: ["allow-control-switch"],
                  granted: ["view", "files"], remembered: "0 0 1" },
                { tag: "clipboard on", kept: {}, toggles: ["allow-clipboard-switch"],
                  granted: ["view", "control", "clipboard", "files"], remembered: "1 1 1" },
                { tag: "files off", kept: {}, toggles: ["allow-files-switch"],
                  granted: ["view", "control"], remembered: "1 0 0" },
                { tag: "view only", kept: {},
                  toggles: ["allow-control-switch", "allow-files-switch"],
                  granted: ["view"], remembered: "0 0 0" },
                { tag: "kept: the clipboard alone", toggles: [],
                  kept: { allowControl: false, shareClipboard: true, allowFiles: false },
                  granted: ["view", "clipboard"], remembered: "0 1 0" },
                { tag: "kept: the clipboard alone, files turned on",
                  toggles: ["allow-files-switch"],
                  kept: { allowControl: false, shareClipboard: true, allowFiles: false },
                  granted: ["view", "clipboard", "files"], remembered: "0 1 1" },
            ];
        }

        function test_approve_grants_by_the_switches(data) {
            const choices = data.kept === null ? null
                                               : createTemporaryObject(fakeChoices, root, data.kept);
            session = sessionHarness.create();
            const screen = createTemporaryObject(hostComponent, root,
                                                 { session: session, choices: choices });
            tryVerify(() => sessionHarness.calls().indexOf("startHost") >= 0);
            sessionHarness.awaitingApproval("Laptop", "123456");
            for (const name of data.toggles)
                mouseClick(find(screen, name));
            mouseClick(find(screen, "approve-button"));
            compare(sessionHarness.calls(), ["startHost", "approve"]);
            compare(sessionHarness.approved(), data.granted);
            if (choices !== null)
                compare(choices.kept, [data.remembered]);
        }

        // While active, the host sees what the viewer may do: control (only while sharing), the
        // clipboard and files, each while it is on.
        function test_active_view_shows_what_is_shared_data() {
            return [
                { tag: "everything", names: ["view", "control", "clipboard", "files"] },
                { tag: "view only", names: ["view"] },
                { tag: "clipboard", names: ["view", "clipboard"] },
                { tag: "files", names: ["view", "files"] },
            ];
        }

        function test_active_view_shows_what_is_shared(data) {
            const screen = openHost();
            sessionHarness.activeWith("Laptop", data.names);
            compare(shown(screen, "clipboard-chip"), data.names.includes("clipboard"));
            compare(shown(screen, "files-chip"), data.names.includes("files"));
            compare(find(screen, "clipboard-chip-text").text,
                    tr("Clipboard shared", "کلیپ\u200cبورد مشترک است"));
            compare(find(screen, "files-chip-text").text,
                    tr("File transfers on", "انتقال فایل روشن است"));
            compare(find(screen, "grant-text").text, tr("View only", "فقط مشاهده"));
            mouseClick(find(screen, "screen-share-btn"));
            sessionHarness.completeAll();
            compare(find(screen, "grant-text").text,
                    data.names.includes("control")
                        ? tr("The viewer has control", "کنترل با بیننده است")
                        : tr("View only", "فقط مشاهده"));
            waitForRendering(screen);
            grabImage(screen).save(screenshotDir + "/host-active-shared-"
                                   + data.tag.replace(" ", "-") + "-" + testLanguage + ".png");
        }

        function test_approving_shares_the_screen_by_the_switch_data() {
            return [
                { tag: "share now (default)", toggle: false,
                  calls: ["startHost", "approve", "screenShareStart"], sharing: true },
                { tag: "not now", toggle: true, calls: ["startHost", "approve"], sharing: false },
            ];
        }

        function test_approving_shares_the_screen_by_the_switch(data) {
            const screen = openHost();
            sessionHarness.awaitingApproval("Laptop", "123456");
            const share = find(screen, "share-now-switch");
            compare(share.text, tr("Share my screen now",
                                   "همین حالا صفحه\u200cام را به اشتراک بگذار"));
            verify(share.checked, "sharing is offered by default");
            if (data.toggle)
                mouseClick(share);
            mouseClick(find(screen, "approve-button"));
            sessionHarness.completeAll();
            // Sharing starts only once the session is active.
            compare(sessionHarness.calls(), ["startHost", "approve"]);
            sessionHarness.active("Laptop", true);
            sessionHarness.completeAll();
            compare(sessionHarness.calls(), data.calls);
            compare(session.screenSharing, data.sharing);
            compare(find(screen, "screen-share-btn").text,
                    data.sharing ? tr("Stop Sharing", "توقف اشتراک\u200cگذاری")
                                 : tr("Share Screen", "اشتراک\u200cگذاری صفحه"));
        }

        // The sound switch on the request starts from the kept choice and keeps what the host
        // chooses. The core shares the sound unless told otherwise, so only a change from what
        // it was told is passed on, before the approval; the session's sound, the active view's
        // switch and the banner follow.
        function test_share_sound_switch_data() {
            return [
                { tag: "shared (default)", kept: true, toggle: false,
                  calls: ["startHost", "approve"], sound: true },
                { tag: "turned off", kept: true, toggle: true,
                  calls: ["startHost", "setAudio off", "approve"], sound: false },
                { tag: "kept off", kept: false, toggle: false,
                  calls: ["startHost", "setAudio off", "approve"], sound: false },
                { tag: "kept off, turned on", kept: false, toggle: true,
                  calls: ["startHost", "approve"], sound: true },
            ];
        }

        function test_share_sound_switch(data) {
            const choices = createTemporaryObject(fakeChoices, root, { shareSound: data.kept });
            session = sessionHarness.create();
            const screen = createTemporaryObject(hostComponent, root,
                                                 { session: session, choices: choices });
            tryVerify(() => sessionHarness.calls().indexOf("startHost") >= 0);
            sessionHarness.awaitingApproval("Laptop", "123456");
            const sound = find(screen, "share-sound-switch");
            compare(sound.text, tr("Share sound", "اشتراک صدا"));
            compare(sound.checked, data.kept);
            if (data.toggle)
                mouseClick(sound);
            compare(choices.shareSound, data.sound, "the choice is kept for the next sessions");
            mouseClick(find(screen, "approve-button"));
            compare(sessionHarness.calls(), data.calls);
            sessionHarness.completeAll();
            sessionHarness.active("Laptop", true);
            sessionHarness.completeAll();
            compare(session.audioEnabled, data.sound);
            verify(session.screenSharing);
            compare(find(screen, "sound-switch").checked, data.sound);
            compare(find(screen, "sharing-text").text,
                    data.sound ? tr("With \"Laptop\", sound included.",
                                    "با «Laptop»، همراه با صدا.")
                               : tr("With \"Laptop\", without sound.",
                                    "با «Laptop»، بدون صدا."));
        }

        // While sharing, the banner names the viewer, says whether the sound goes with the
        // screen and whether the viewer controls the mouse and keyboard. The sound switch turns
        // the sound off and on through the core; stopping the share ends control.
        // A kept "no sound" is passed on as soon as the invite is out, so that it also holds
        // for a viewer admitted by the unattended-access password without an approval here.
        function test_kept_sound_choice_holds_without_an_approval() {
            const choices = createTemporaryObject(fakeChoices, root, { shareSound: false });
            session = sessionHarness.create();
            const screen = createTemporaryObject(hostComponent, root,
                                                 { session: session, choices: choices });
            tryVerify(() => sessionHarness.calls().indexOf("startHost") >= 0);
            sessionHarness.inviteReady("HD1abc");
            compare(sessionHarness.calls(), ["startHost", "setAudio off"]);
            sessionHarness.completeAll();
            sessionHarness.active("Laptop", true);
            verify(!session.audioEnabled);
            verify(!find(screen, "sound-switch").checked);
        }

        function test_sharing_banner_data() {
            return [
                { tag: "with control", control: true,
                  controlText: tr("\"Laptop\" can control your mouse and keyboard.",
                                  "\u200f«Laptop» می\u200cتواند ماوس و کیبورد شما را کنترل کند.") },
                { tag: "view only", control: false,
                  controlText: tr("\"Laptop\" cannot control your mouse and keyboard.",
                                  "\u200f«Laptop» نمی\u200cتواند ماوس و کیبورد شما را کنترل کند.") },
            ];
        }

        function test_sharing_banner(data) {
            const withSound = tr("With \"Laptop\", sound included.",
                                 "با «Laptop»، همراه با صدا.");
            const withoutSound = tr("With \"Laptop\", without sound.",
                                    "با «Laptop»، بدون صدا.");
            const screen = openHost();
            sessionHarness.active("Laptop", data.control);
            verify(!session.controlActive, "no control before the screen is shared");
            mouseClick(find(screen, "screen-share-btn"));
            sessionHarness.completeAll();
            verify(shown(screen, "sharing-banner"));
            compare(find(screen, "sharing-title").text,
                    tr("Your screen is being shared", "صفحه\u200cی شما در حال اشتراک است"));
            compare(find(screen, "sharing-text").text, withSound);
            compare(find(screen, "sharing-control-text").text, data.controlText);
            compare(session.controlActive, data.control);

            const sound = find(screen, "sound-switch");
            compare(sound.text, tr("Share sound", "اشتراک صدا"));
            verify(sound.checked);
            mouseClick(sound);
            compare(sessionHarness.calls().slice(-1), ["setAudio off"]);
            sessionHarness.completeAll();
            verify(!sound.checked);
            compare(find(screen, "sharing-text").text, withoutSound);
            mouseClick(sound);
            compare(sessionHarness.calls().slice(-1), ["setAudio on"]);
            sessionHarness.completeAll();
            verify(sound.checked);
            compare(find(screen, "sharing-text").text, withSound);

            mouseClick(find(screen, "screen-share-btn"));
            sessionHarness.completeAll();
            verify(!shown(screen, "sharing-banner"));
            verify(!session.controlActive, "no control once the share stopped");
        }

        function test_reject_and_the_switch_survives_a_new_request() {
            const screen = openHost();
            sessionHarness.awaitingApproval("Laptop", "123456");
            mouseClick(find(screen, "allow-control-switch"));
            mouseClick(find(screen, "allow-clipboard-switch"));
            mouseClick(find(screen, "reject-button"));
            compare(sessionHarness.calls(), ["startHost", "reject"]);
            sessionHarness.completeAll();

            sessionHarness.inviteReady("HD1new");
            sessionHarness.awaitingApproval("Other", "111222");
            verify(!find(screen, "allow-control-switch").checked, "the switch kept its value");
            verify(find(screen, "allow-clipboard-switch").checked, "the switch kept its value");
            mouseClick(find(screen, "approve-button"));
            compare(sessionHarness.approved(), ["view", "clipboard", "files"]);
        }

        function test_active_view_chat() {
            const screen = openHost();
            sessionHarness.active("Laptop", true);
            compare(find(screen, "connected-text").text,
                    tr("Connected to \"Laptop\"", "متصل به «Laptop»"));
            const field = find(screen, "chat-field");
            compare(field.placeholderText, tr("Short message…", "پیام کوتاه…"));
            compare(find(screen, "chat-send").text, tr("Send", "ارسال"));

            // Only blanks: nothing is sent and the field keeps its text.
            field.text = "   ";
            mouseClick(find(screen, "chat-send"));
            compare(field.text, "   ");
            compare(sessionHarness.calls(), ["startHost"]);

            // Enter submits the text as typed; the controller trims it.
            field.text = " hello ";
            field.forceActiveFocus();
            keyClick(Qt.Key_Return);
            compare(field.text, "");
            compare(sessionHarness.calls(), ["startHost", "sendText hello"]);
            sessionHarness.completeAll();
            sessionHarness.text("hi back");
            compare(find(screen, "chat-list").count, 2);
            compare(session.messages[0].text, "hello");
            verify(session.messages[0].mine);
            verify(!session.messages[1].mine);
        }

        // A viewer that sends nothing for a while: the host's session screen says so, with the
        // seconds, until data flows again.
        function test_silent_viewer_shows_the_unstable_banner() {
            const screen = openHost();
            sessionHarness.active("Laptop", true);
            verify(!shown(screen, "peer-silence-banner"));
            sessionHarness.peerSilent(25);
            verify(shown(screen, "peer-silence-banner"));
            compare(find(screen, "peer-silence-text").text,
                    tr("The connection is unstable: nothing received for 25 s.",
                       "اتصال ناپایدار است: 25 ثانیه است که چیزی دریافت نشده."));
            sessionHarness.peerBack();
            verify(!shown(screen, "peer-silence-banner"));
            verify(shown(screen, "connected-text"), "the session goes on");
        }

        function test_chat_messages_take_their_sides() {
            const screen = openHost();
            sessionHarness.active("Laptop", true);
            const field = find(screen, "chat-field");
            field.text = "mine";
            mouseClick(find(screen, "chat-send"));
            sessionHarness.completeAll();
            sessionHarness.text("theirs");
            waitForRendering(screen);
            const list = find(screen, "chat-list");
            tryCompare(list, "count", 2);
            const bubbles = [];
            for (let i = 0; i < list.contentItem.children.length; ++i) {
                const b = findChild(list.contentItem.children[i], "chat-message");
                if (b !== null)
                    bubbles.push(b);
            }
            compare(bubbles.length, 2);
            const mine = bubbles[0].mine ? bubbles[0] : bubbles[1];
            const theirs = bubbles[0].mine ? bubbles[1] : bubbles[0];
            const mineX = mine.mapToItem(list, 0, 0).x;
            const theirsX = theirs.mapToItem(list, 0, 0).x;
            // Own messages at the end side, as in other chats: the left in Persian, the right
            // in English.
            verify(persian ? mineX < theirsX : mineX > theirsX,
                   "mine at " + mineX + ", theirs at " + theirsX);
            // Each says who wrote it.
            compare(find(mine, "chat-author").text, tr("You", "شما"));
            compare(find(theirs, "chat-author").text, "Laptop");
            compare(find(mine, "chat-text").text, "mine");
            compare(find(theirs, "chat-text").text, "theirs");
            waitForRendering(screen);
            grabImage(screen).save(screenshotDir + "/host-chat-" + testLanguage + ".png");
        }

        function test_share_button_follows_the_sharing_state() {
            const screen = openHost();
            sessionHarness.active("Laptop", true);
            const button = find(screen, "screen-share-btn");
            verify(!shown(screen, "sharing-banner"));
            compare(button.text, tr("Share Screen", "اشتراک\u200cگذاری صفحه"));
            mouseClick(button);
            compare(sessionHarness.calls(), ["startHost", "screenShareStart"]);
            sessionHarness.completeAll();
            verify(session.screenSharing);
            verify(shown(screen, "sharing-banner"));
            compare(button.text, tr("Stop Sharing", "توقف اشتراک\u200cگذاری"));
            waitForRendering(screen);
            grabImage(screen).save(screenshotDir + "/host-sharing-" + testLanguage + ".png");

            mouseClick(button);
            compare(sessionHarness.calls(), ["startHost", "screenShareStart", "screenShareStop"]);
            sessionHarness.completeAll();
            verify(!session.screenSharing);
            verify(!shown(screen, "sharing-banner"));
        }

        function test_sharing_hides_the_window_to_the_tray() {
            const tray = createTemporaryObject(fakeWindowController, root);
            session = sessionHarness.create();
            let screen = createTemporaryObject(hostComponent, root,
                                               { session: session, windowController: tray });
            tryVerify(() => sessionHarness.calls().indexOf("startHost") >= 0);
            sessionHarness.active("Laptop", true);
            compare(tray.calls, []);

            mouseClick(find(screen, "screen-share-btn"));
            sessionHarness.completeAll();
            const tooltip = tr("Varnik is sharing your screen", "وارنیک در حال اشتراک صفحه");
            compare(tray.calls, ["minimize " + tooltip]);

            // Ending the session while sharing brings the window back.
            mouseClick(find(screen, "end-session-button"));
            sessionHarness.completeAll();
            compare(tray.calls, ["minimize " + tooltip, "restore"]);

            // The screen going away restores too.
            screen.destroy();
            tryCompare(tray, "calls", ["minimize " + tooltip, "restore", "restore"]);
        }

        function test_end_session_closes_and_leaves() {
            const screen = openHost();
            sessionHarness.active("Laptop", true);
            const end = find(screen, "end-session-button");
            compare(end.text, tr("End session", "پایان نشست"));
            mouseClick(end);
            compare(sessionHarness.calls(), ["startHost", "close"]);
            compare(backSpy.count, 1);
            sessionHarness.completeAll();
            compare(session.phase, "idle");
        }

        function test_ended_view_data() {
            return [
                { tag: "normal end", reason: "",
                  text: tr("The session has ended.", "نشست پایان یافت.") },
                { tag: "known code", reason: "CONN_PEER_REJECTED",
                  text: tr("The host rejected the request.", "میزبان درخواست را رد کرد.") },
            ];
        }

        function test_ended_view(data) {
            const screen = openHost();
            sessionHarness.closed(data.reason);
            compare(find(screen, "session-ended-text").text, data.text);
            const back = find(screen, "session-ended-back");
            compare(back.text, tr("Back", "بازگشت"));
            mouseClick(back);
            compare(backSpy.count, 1);
        }

        function test_failed_command_ends_in_the_ended_view() {
            const screen = openHost();
            sessionHarness.active("Laptop", true);
            sessionHarness.failNext("sendText", "CONN_LOST");
            find(screen, "chat-field").text = "hi";
            mouseClick(find(screen, "chat-send"));
            sessionHarness.completeAll();
            compare(bodyName(screen), "ended-view");
            compare(find(screen, "session-ended-text").text,
                    tr("The connection was lost.", "اتصال قطع شد."));
        }

        // The same code reads differently by how far the session got and what this user did.
        function test_ended_view_says_what_happened_data() {
            const h = sessionHarness;
            const approval = () => h.awaitingApproval("Laptop", "123456");
            return [
                { tag: "invite ran out unused",
                  drive: () => { h.inviteReady("HD1abc"); h.closed("CONN_NAT_TRAVERSAL_FAILED"); },
                  text: tr("Your invite code expired before anyone connected.",
                           "کد دعوت شما پیش از آنکه کسی وصل شود منقضی شد."),
                  newCode: true },
                { tag: "no usable address",
                  drive: () => h.closed("CONN_NAT_TRAVERSAL_FAILED"),
                  text: tr("A direct connection is not possible on this network. Use a virtual network (such as Radmin VPN) or a home connection.",
                           "اتصال مستقیم در این شبکه ممکن نیست. از یک شبکه\u200cی مجازی (مانند Radmin VPN) یا اینترنت خانگی استفاده کنید."),
                  newCode: false },
                { tag: "declined here",
                  drive: screen => { approval(); mouseClick(find(screen, "reject-button"));
                                     h.completeAll(); h.closed("CONN_PEER_REJECTED"); },
                  text: tr("You declined.", "شما درخواست را رد کردید."), newCode: false },
                { tag: "approval time ran out",
                  drive: () => { approval(); h.advanceClock(120); h.closed("CONN_PEER_REJECTED"); },
                  text: tr("You did not answer in time, so the request was declined.",
                           "در زمان مقرر پاسخ ندادید، پس درخواست رد شد."),
                  newCode: false },
                { tag: "viewer left during the number check",
                  drive: () => { approval(); h.closed("CONN_LOST"); },
                  text: tr("The viewer withdrew the request or lost the connection.",
                           "بیننده درخواست را پس گرفت یا اتصالش قطع شد."),
                  newCode: false },
                { tag: "connection lost while active",
                  drive: () => { h.active("Laptop", true); h.closed("CONN_LOST"); },
                  text: tr("The connection was lost.", "اتصال قطع شد."), newCode: false },
            ];
        }

        function test_ended_view_says_what_happened(data) {
            const screen = openHost();
            data.drive(screen);
            compare(bodyName(screen), "ended-view");
            compare(find(screen, "session-ended-text").text, data.text);
            compare(shown(screen, "session-ended-action"), data.newCode);
            if (!data.newCode)
                return;
            const action = find(screen, "session-ended-action");
            compare(action.text, tr("New code", "کد تازه"));
            waitForRendering(screen);
            grabImage(screen).save(screenshotDir + "/host-invite-expired-" + testLanguage + ".png");
            mouseClick(action);
            compare(sessionHarness.calls(), ["startHost", "startHost"]);
            compare(session.phase, "preparing");
            sessionHarness.inviteReady("HD1new");
            compare(find(screen, "code-text").text, "HD1new");
        }

        function test_approval_counts_down() {
            const screen = openHost();
            sessionHarness.awaitingApproval("Laptop", "123456");
            const countdown = find(screen, "approval-countdown");
            verify(countdown.visible);
            compare(countdown.text, tr("Time left to decide: \u20662:00\u2069",
                                       "زمان باقی\u200cمانده برای تصمیم: \u20662:00\u2069"));
            sessionHarness.advanceClock(75);
            tryCompare(countdown, "text", tr("Time left to decide: \u20660:45\u2069",
                                             "زمان باقی\u200cمانده برای تصمیم: \u20660:45\u2069"),
                       3000);
            waitForRendering(screen);
            grabImage(screen).save(screenshotDir + "/host-approval-countdown-" + testLanguage
                                   + ".png");
        }

        function test_leaving_through_the_router_resets_the_session() {
            session = sessionHarness.create();
            const router = createTemporaryObject(routerComponent, root, { session: session });
            verify(router.open("/host"));
            tryCompare(router, "busy", false);
            tryVerify(() => sessionHarness.calls().indexOf("startHost") >= 0);
            sessionHarness.inviteReady("HD1abc");
            mouseClick(find(router.currentItem, "back-button"));
            tryCompare(router, "busy", false);
            compare(router.depth, 1);
            compare(sessionHarness.calls(), ["startHost", "close"]);
            sessionHarness.completeAll();
            compare(session.phase, "idle");
        }
    }
}
