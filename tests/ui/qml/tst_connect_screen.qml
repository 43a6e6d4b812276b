import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtTest
import "../../../app/qml"

// The connect screen over the real SessionController and a fake core (sessionHarness), through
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
        id: connectComponent
        ConnectScreen {
            width: root.width
            height: root.height
        }
    }

    SignalSpy {
        id: backSpy
        signalName: "back"
    }

    TestCase {
        name: "ConnectScreen"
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

        function openConnect() {
            session = sessionHarness.create();
            const screen = createTemporaryObject(connectComponent, root,
                                                 { session: session,
                                                   canvas: sessionHarness.canvas() });
            backSpy.target = screen;
            backSpy.clear();
            return screen;
        }

        // A screen whose viewer session was started from the form.
        function connected() {
            const screen = openConnect();
            find(screen, "invite-field").text = "HD1abc";
            mouseClick(find(screen, "connect-button"));
            compare(session.phase, "preparing");
            return screen;
        }

        function bodyName(screen) {
            return find(screen, "connect-body").item.objectName;
        }

        function test_form_texts() {
            const screen = openConnect();
            compare(sessionHarness.calls(), [], "nothing starts before Connect");
            compare(bodyName(screen), "form-view");
            compare(find(screen, "title-text").text,
                    tr("Connect to another device", "اتصال به دستگاهی دیگر"));
            compare(find(screen, "form-intro").text,
                    tr("Paste the code the host sent you.",
                       "کدی که میزبان فرستاده را اینجا بچسبانید."));
            compare(find(screen, "invite-label").text, tr("Invite code", "کد دعوت"));
            compare(find(screen, "password-label").text,
                    tr("Host password (optional)", "رمز میزبان (اختیاری)"));
            compare(find(screen, "password-help").text,
                    tr("Only needed if the host turned on unattended access.",
                       "فقط وقتی لازم است که میزبان دسترسی بدون حضور را روشن کرده باشد."));
            const password = find(screen, "password-field");
            compare(password.echoMode, TextInput.Password);
            compare(password.passwordCharacter, "\u2022");
            compare(find(screen, "connect-button").text, tr("Connect", "اتصال"));
            waitForRendering(screen);
            grabImage(screen).save(screenshotDir + "/connect-idle-" + testLanguage + ".png");
        }

        function test_connect_starts_the_viewer_data() {
            return [
                { tag: "code with blank lines, no password", code: "\n\n  HD1abc  \n",
                  password: "", started: "startViewer HD1abc", sentPassword: "<none>" },
                { tag: "password as typed", code: "HD1abc", password: " p w ",
                  started: "startViewer HD1abc", sentPassword: " p w " },
            ];
        }

        function test_connect_starts_the_viewer(data) {
            const screen = openConnect();
            find(screen, "invite-field").text = data.code;
            find(screen, "password-field").text = data.password;
            mouseClick(find(screen, "connect-button"));
            compare(sessionHarness.calls(), [data.started]);
            compare(sessionHarness.lastPassword(), data.sentPassword);
            compare(bodyName(screen), "preparing-view");
            compare(find(screen, "progress-text").text,
                    tr("Preparing…", "در حال آماده\u200cسازی…"));
        }

        function test_phase_shows_its_view_data() {
            return [
                { tag: "waitingForViewer", drive: () => sessionHarness.inviteReady("x"),
                  view: "connecting-view" },
                { tag: "connecting", drive: () => sessionHarness.connecting(),
                  view: "connecting-view" },
                { tag: "awaitingHost", drive: () => sessionHarness.awaitingHost("Desk", "987654"),
                  view: "waiting-for-host-view" },
                { tag: "active", drive: () => sessionHarness.active("Desk", false),
                  view: "active-view" },
                { tag: "closed", drive: () => sessionHarness.closed("CONN_CODE_EXPIRED"),
                  view: "ended-view" },
            ];
        }

        function test_phase_shows_its_view(data) {
            const screen = connected();
            data.drive();
            compare(session.phase, data.tag);
            compare(bodyName(screen), data.view);
            waitForRendering(screen);
            grabImage(screen).save(screenshotDir + "/connect-" + data.tag + "-" + testLanguage
                                   + ".png");
        }

        function test_connecting_view_with_answer_code_and_hard_nat() {
            const screen = connected();
            sessionHarness.connecting();
            compare(find(screen, "progress-text").text, tr("Connecting…", "در حال اتصال…"));
            verify(!shown(screen, "answer-card"), "no answer card before an answer code");
            verify(!shown(screen, "nat-hint"));

            verify(!shown(screen, "screen-view"), "no picture before the host sends one");

            sessionHarness.networkInfo("hard");
            sessionHarness.answerReady("AN1-xyz");
            // A picture before the session is active shows at once, and takes no input.
            sessionHarness.screenImage();
            compare(bodyName(screen), "connecting-view");
            verify(shown(screen, "screen-view"));
            compare(find(screen, "screen-view").inputSession, null);
            verify(shown(screen, "nat-hint"));
            verify(shown(screen, "answer-card"));
            compare(find(screen, "code-title").text, tr("Your answer code", "کد پاسخ شما"));
            compare(find(screen, "code-text").text, "AN1-xyz");
            compare(find(screen, "code-hint").text,
                    tr("If the connection does not start, send this code to the host.",
                       "اگر اتصال برقرار نشد، این کد را برای میزبان بفرستید."));
            waitForRendering(screen);
            grabImage(screen).save(screenshotDir + "/connect-answer-" + testLanguage + ".png");
        }

        function test_waiting_for_host_shows_the_grouped_code() {
            const screen = connected();
            sessionHarness.awaitingHost("Desk", "987654");
            compare(find(screen, "sas-text").text, "\u2066987 654\u2069");
            compare(find(screen, "progress-text").text,
                    tr("Waiting for the host to approve…", "منتظر تأیید میزبان…"));
        }

        function test_active_view_chat_until_the_screen_arrives() {
            const screen = connected();
            sessionHarness.active("Desk", false);
            compare(find(screen, "connected-text").text,
                    tr("Connected to \"Desk\"", "متصل به «Desk»"));
            verify(shown(screen, "chat-field"), "the chat shows while there is no screen");
            verify(!shown(screen, "screen-area"));
            compare(find(screen, "end-session-button").text, tr("End session", "پایان نشست"));
            // Sharing is the host's: the viewer has no button that could not act.
            compare(findChild(screen, "share-toggle"), null);

            find(screen, "chat-field").text = "hi";
            mouseClick(find(screen, "chat-send"));
            compare(sessionHarness.calls(), ["startViewer HD1abc", "sendText hi"]);

            sessionHarness.screenImage();
            verify(session.hasScreen);
            verify(!shown(screen, "chat-field"), "the chat is not shown with the host's screen");
            verify(shown(screen, "screen-area"));
            compare(findChild(screen, "share-toggle"), null);
            compare(sessionHarness.calls(), ["startViewer HD1abc", "sendText hi"]);
        }

        function test_host_screen_shown_and_controlled_data() {
            return [
                { tag: "control", control: true,
                  sent: ["mouse_move", "mouse_button", "mouse_button", "key_down", "key_up"] },
                { tag: "view only", control: false, sent: [] },
            ];
        }

        function test_host_screen_shown_and_controlled(data) {
            const screen = connected();
            sessionHarness.active("Desk", data.control);
            sessionHarness.screenImage();
            tryVerify(() => !sessionHarness.canvasBusy(), 30000, "the picture is composed");
            const view = find(screen, "screen-view");
            verify(view.visible && view.width > 0 && view.height > 0);
            waitForRendering(view);
            // The 16:9 picture spans the taller view's width, centred, with bars above and below.
            const drawn = grabImage(root);
            const colour = (x, y) => {
                const at = view.mapToItem(root, x, y);
                return String(drawn.pixel(Math.round(at.x), Math.round(at.y)));
            };
            const pictureHeight = view.width * 180 / 320;
            verify(view.height > pictureHeight + 20);
            compare(colour(view.width / 2, view.height / 2), "#ffffff");
            compare(colour(4, view.height / 2), "#0d47a1");
            compare(colour(view.width - 4, (view.height + pictureHeight) / 2 - 4), "#0d47a1");
            verify(colour(view.width / 2, (view.height - pictureHeight) / 2 - 4) !== "#0d47a1",
                   "a bar above the picture");
            if (data.control)
                grabImage(screen).save(screenshotDir + "/connect-host-screen-" + testLanguage
                                       + ".png");

            const before = sessionHarness.calls().length;
            mouseClick(view, view.width / 4, view.height / 4, Qt.RightButton);
            compare(view.activeFocus, data.control, "the view takes the focus only with control");
            keyClick(Qt.Key_A);
            const sent = sessionHarness.calls().slice(before)
                .filter(call => call.startsWith("sendInputEvent "))
                .map(call => call.substring("sendInputEvent ".length));
            compare(sent, data.sent);
        }

        function test_end_session_and_ended_view_back() {
            let screen = connected();
            sessionHarness.active("Desk", true);
            mouseClick(find(screen, "end-session-button"));
            compare(sessionHarness.calls(), ["startViewer HD1abc", "close"]);
            compare(backSpy.count, 1);

            // A normal end leaves the screen.
            screen = connected();
            sessionHarness.active("Desk", true);
            sessionHarness.closed("");
            mouseClick(find(screen, "session-ended-back"));
            compare(backSpy.count, 1);
        }

        // After a failure Back returns to the form with what was typed, to correct and retry.
        function test_back_after_an_error_keeps_the_form() {
            const screen = openConnect();
            find(screen, "invite-field").text = "HD1abc";
            find(screen, "password-field").text = "secret99";
            mouseClick(find(screen, "connect-button"));
            sessionHarness.closed("CONN_CODE_EXPIRED");
            compare(find(screen, "session-ended-text").text,
                    tr("The code has expired; get a new one.",
                       "کد منقضی شده است؛ کد تازه بگیرید."));
            mouseClick(find(screen, "session-ended-back"));
            compare(backSpy.count, 0, "the screen stays");
            compare(bodyName(screen), "form-view");
            compare(find(screen, "invite-field").text, "HD1abc");
            compare(find(screen, "password-field").text, "secret99");
            mouseClick(find(screen, "connect-button"));
            compare(sessionHarness.calls(), ["startViewer HD1abc", "startViewer HD1abc"]);
        }

        function test_empty_code_is_refused_on_the_form_data() {
            return [
                { tag: "nothing", code: "" },
                { tag: "blank lines", code: "  \n\n " },
            ];
        }

        function test_empty_code_is_refused_on_the_form(data) {
            const screen = openConnect();
            verify(!shown(screen, "invite-error"));
            find(screen, "invite-field").text = data.code;
            mouseClick(find(screen, "connect-button"));
            compare(sessionHarness.calls(), [], "no session starts without a code");
            compare(bodyName(screen), "form-view");
            verify(shown(screen, "invite-error"));
            compare(find(screen, "invite-error").text,
                    tr("Paste the invite code first.", "اول کد دعوت را بچسبانید."));
            if (data.code === "") {
                waitForRendering(screen);
                grabImage(screen).save(screenshotDir + "/connect-no-code-" + testLanguage + ".png");
            }
            find(screen, "invite-field").text = "HD1abc";
            verify(!shown(screen, "invite-error"), "the line goes once a code is typed");
        }

        // While the viewer looks for the host its answer code shows, since it can still help;
        // when nothing at all came back from the host the end says the host did not answer
        // instead of blaming the network; when something did, the network sentence with its
        // answer-code advice stays.
        function test_search_shows_the_answer_code_and_no_answer_says_so_data() {
            return [
                { tag: "nothing heard", unheard: true, picture: "connect-no-host",
                  text: tr("The host did not answer. The code may have been used already, or the host closed Varnik or cannot be reached from this network. Ask the host for a new code.",
                           "میزبان پاسخ نداد. شاید این کد قبلاً استفاده شده باشد، یا میزبان وارنیک را بسته است یا از این شبکه در دسترس نیست. از میزبان کد تازه بخواهید.") },
                { tag: "host heard", unheard: false, picture: "connect-no-path",
                  text: tr("A direct connection is not possible on this network. Use a virtual network (such as Radmin VPN) or give the answer code to the host.",
                           "اتصال مستقیم در این شبکه ممکن نیست. از یک شبکه‌ی مجازی (مانند Radmin VPN) استفاده کنید یا کد پاسخ را به میزبان بدهید.") },
            ];
        }

        function test_search_shows_the_answer_code_and_no_answer_says_so(data) {
            const screen = connected();
            compare(bodyName(screen), "preparing-view");
            sessionHarness.answerReady("AN1-xyz");
            compare(session.phase, "preparing");
            compare(bodyName(screen), "connecting-view");
            compare(find(screen, "progress-text").text,
                    tr("Looking for the host…", "در جست\u200cوجوی میزبان…"));
            verify(shown(screen, "answer-card"));
            compare(find(screen, "code-text").text, "AN1-xyz");
            waitForRendering(screen);
            grabImage(screen).save(screenshotDir + "/connect-searching-" + testLanguage + ".png");

            if (data.unheard)
                sessionHarness.closedUnheard("CONN_NAT_TRAVERSAL_FAILED");
            else
                sessionHarness.closed("CONN_NAT_TRAVERSAL_FAILED");
            const text = find(screen, "session-ended-text").text;
            compare(text, data.text);
            verify(!shown(screen, "answer-card"), "the ended session's answer code is useless");
            verify((text.indexOf(tr("answer code", "کد پاسخ")) >= 0) !== data.unheard,
                   "the answer code is advised only when the host was heard");
            waitForRendering(screen);
            grabImage(screen).save(screenshotDir + "/" + data.picture + "-" + testLanguage + ".png");
        }

        // Nothing from the host for a while: a banner over the session says so with the seconds,
        // counting, and goes when data flows again; the session itself stays.
        function test_silent_host_shows_the_unstable_banner_until_data_flows() {
            const screen = connected();
            sessionHarness.active("Desk", false);
            compare(bodyName(screen), "active-view");
            verify(!shown(screen, "peer-silence-banner"));
            sessionHarness.peerSilent(20);
            verify(shown(screen, "peer-silence-banner"));
            compare(find(screen, "peer-silence-text").text,
                    tr("The connection is unstable: nothing received for 20 s.",
                       "اتصال ناپایدار است: 20 ثانیه است که چیزی دریافت نشده."));
            sessionHarness.peerSilent(21);
            compare(find(screen, "peer-silence-text").text,
                    tr("The connection is unstable: nothing received for 21 s.",
                       "اتصال ناپایدار است: 21 ثانیه است که چیزی دریافت نشده."));
            const label = find(screen, "peer-silence-text");
            verify(label.lineCount >= 1 && !label.truncated, "the sentence is shown whole");
            waitForRendering(screen);
            grabImage(screen).save(screenshotDir + "/connect-unstable-" + testLanguage + ".png");
            sessionHarness.peerBack();
            verify(!shown(screen, "peer-silence-banner"));
            compare(bodyName(screen), "active-view");
        }

        // A refusal never says why; only a wait as long as the approval time says it ran out.
        function test_refusal_after_the_approval_time_data() {
            return [
                { tag: "refused at once", waited: 5,
                  text: tr("The host rejected the request.", "میزبان درخواست را رد کرد.") },
                { tag: "time ran out", waited: 121,
                  text: tr("The host did not answer the request in time.",
                           "میزبان در زمان مقرر به درخواست پاسخ نداد.") },
            ];
        }

        function test_refusal_after_the_approval_time(data) {
            const screen = connected();
            sessionHarness.awaitingHost("Desk", "987654");
            const countdown = find(screen, "approval-countdown");
            compare(countdown.text, tr("The host has \u20662:00\u2069 left to answer.",
                                       "میزبان \u20662:00\u2069 دیگر برای پاسخ فرصت دارد."));
            sessionHarness.advanceClock(data.waited);
            if (data.waited < 120) {
                tryCompare(countdown, "text", tr("The host has \u20661:55\u2069 left to answer.",
                                                 "میزبان \u20661:55\u2069 دیگر برای پاسخ فرصت دارد."),
                           3000);
                waitForRendering(screen);
                grabImage(screen).save(screenshotDir + "/connect-countdown-" + testLanguage
                                       + ".png");
            }
            sessionHarness.closed("CONN_PEER_REJECTED");
            compare(find(screen, "session-ended-text").text, data.text);
        }

        // The form works from the keyboard: it opens in the code field, Enter submits there
        // (Shift+Enter breaks the line) and in the password field, Tab moves between them.
        function test_form_by_keyboard_data() {
            return [
                { tag: "enter in the code field", keys: [[Qt.Key_Return, Qt.NoModifier]],
                  calls: ["startViewer HD1abc"] },
                { tag: "keypad enter in the code field", keys: [[Qt.Key_Enter, Qt.NoModifier]],
                  calls: ["startViewer HD1abc"] },
                { tag: "shift+enter only breaks the line",
                  keys: [[Qt.Key_Return, Qt.ShiftModifier]], calls: [] },
                { tag: "tab to the password, enter",
                  keys: [[Qt.Key_Tab, Qt.NoModifier], [Qt.Key_Return, Qt.NoModifier]],
                  calls: ["startViewer HD1abc"], password: true },
            ];
        }

        function test_form_by_keyboard(data) {
            const screen = openConnect();
            const field = find(screen, "invite-field");
            verify(field.activeFocus, "the code field has the focus when the form opens");
            // A pasted code with line breaks around it.
            field.text = "\nHD1abc\n";
            for (const [key, modifiers] of data.keys)
                keyClick(key, modifiers);
            compare(sessionHarness.calls(), data.calls);
            if (data.password) {
                compare(sessionHarness.lastPassword(), "<none>");
                compare(screen.inviteText, "\nHD1abc\n", "Tab typed nothing into the code");
            }
            if (data.calls.length === 0)
                compare(field.text.split("\n").length, 4, "the line was broken");
        }

        function test_tab_leaves_the_code_field() {
            const screen = openConnect();
            const field = find(screen, "invite-field");
            field.text = "HD1abc";
            verify(field.activeFocus);
            keyClick(Qt.Key_Tab);
            verify(find(screen, "password-field").activeFocus, "Tab goes to the password");
            compare(field.text, "HD1abc");
            keyClick(Qt.Key_Tab);
            const connect = find(screen, "connect-button");
            verify(connect.activeFocus);
            verify(find(connect, "focus-ring").visible);
            keyClick(Qt.Key_Backtab);
            keyClick(Qt.Key_Backtab);
            verify(field.activeFocus, "Back-tab returns to the code");
        }

        function test_form_keeps_its_texts_while_the_screen_lives() {
            const screen = openConnect();
            find(screen, "invite-field").text = "HD1abc";
            find(screen, "password-field").text = "secret99";
            mouseClick(find(screen, "connect-button"));
            session.reset();
            sessionHarness.completeAll();
            compare(session.phase, "idle");
            compare(bodyName(screen), "form-view");
            compare(find(screen, "invite-field").text, "HD1abc");
            compare(find(screen, "password-field").text, "secret99");
        }
    }
}
