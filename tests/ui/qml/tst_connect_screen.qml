import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtTest
import "../../../app/qml"

// The connect screen over the real SessionController and a fake core (sessionHarness), through
// every phase, in the language the runner installed (testLanguage).
Item {
    id: root
    width: 1000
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

        // A test that narrows the window leaves it as it was.
        function cleanup() {
            root.width = 1000;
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

        // Besides the view and control, the viewer asks for the clipboard only when its user
        // turns that on, and for file transfers unless turned off.
        function test_connect_asks_for_what_the_user_chose_data() {
            return [
                { tag: "defaults", toggles: [], requested: ["view", "control", "files"] },
                { tag: "clipboard on", toggles: ["share-clipboard-switch"],
                  requested: ["view", "control", "clipboard", "files"] },
                { tag: "files off", toggles: ["allow-files-switch"],
                  requested: ["view", "control"] },
                { tag: "clipboard on, files off",
                  toggles: ["share-clipboard-switch", "allow-files-switch"],
                  requested: ["view", "control", "clipboard"] },
            ];
        }

        function test_connect_asks_for_what_the_user_chose(data) {
            const screen = openConnect();
            const clipboard = find(screen, "share-clipboard-switch");
            const files = find(screen, "allow-files-switch");
            compare(clipboard.text, tr("Share the clipboard", "اشتراک کلیپ\u200cبورد"));
            compare(files.text, tr("Allow file transfers", "اجازه\u200cی انتقال فایل"));
            verify(!clipboard.checked, "the clipboard is not shared unless chosen");
            verify(files.checked, "file transfers are asked for by default");
            for (const name of data.toggles)
                mouseClick(find(screen, name));
            find(screen, "invite-field").text = "HD1abc";
            mouseClick(find(screen, "connect-button"));
            compare(sessionHarness.calls(), ["startViewer HD1abc"]);
            compare(sessionHarness.requested(), data.requested);
        }

        // The clipboard and files chips show while each is on, beside the control chip, both
        // before the host's screen arrives and over it.
        function test_chips_show_what_is_shared_data() {
            return [
                { tag: "everything", names: ["view", "control", "clipboard", "files"] },
                { tag: "view only", names: ["view"] },
                { tag: "clipboard", names: ["view", "clipboard"] },
                { tag: "files", names: ["view", "files"] },
            ];
        }

        function test_chips_show_what_is_shared(data) {
            const screen = connected();
            sessionHarness.activeWith("Desk", data.names);
            for (const stage of ["active", "remote"]) {
                if (stage === "remote") {
                    sessionHarness.screenImage();
                    waitForRendering(screen);
                    compare(bodyName(screen), "remote-screen");
                }
                compare(shown(screen, "clipboard-chip"), data.names.includes("clipboard"), stage);
                compare(shown(screen, "files-chip"), data.names.includes("files"), stage);
                compare(find(screen, "clipboard-chip-text").text,
                        tr("Clipboard shared", "کلیپ\u200cبورد مشترک است"));
                compare(find(screen, "files-chip-text").text,
                        tr("File transfers on", "انتقال فایل روشن است"));
            }
            compare(find(screen, "grant-text").text,
                    data.names.includes("control") ? tr("You have control", "کنترل با شماست")
                                                   : tr("View only", "فقط مشاهده"));
            waitForRendering(screen);
            grabImage(screen).save(screenshotDir + "/connect-remote-shared-"
                                   + data.tag.replace(" ", "-") + "-" + testLanguage + ".png");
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
            waitForRendering(screen);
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
            compare(find(screen, "grant-text").text, tr("View only", "فقط مشاهده"));
            compare(find(screen, "screen-status").text,
                    tr("The host has not shared its screen yet.",
                       "میزبان هنوز صفحه\u200cاش را به اشتراک نگذاشته است."));
            verify(shown(screen, "chat-field"), "the chat shows while there is no screen");
            verify(!shown(screen, "screen-area"));
            compare(find(screen, "end-session-button").text, tr("End session", "پایان نشست"));
            // Sharing is the host's: the viewer has no button that could not act.
            compare(findChild(screen, "share-toggle"), null);

            find(screen, "chat-field").text = "hi";
            mouseClick(find(screen, "chat-send"));
            compare(sessionHarness.calls(), ["startViewer HD1abc", "sendText hi"]);

            // The host's screen takes the window: its own bar instead of the title, the chat
            // behind a button.
            sessionHarness.screenImage();
            waitForRendering(screen);
            verify(session.hasScreen);
            compare(bodyName(screen), "remote-screen");
            verify(!find(screen, "title-text").visible, "no title bar over the picture");
            verify(shown(screen, "screen-area"));
            verify(!shown(screen, "chat-field"), "the chat opens on demand");
            const area = find(screen, "screen-area");
            const toolbar = find(screen, "remote-toolbar");
            compare(area.width, screen.width, "the picture's area spans the window");
            compare(area.mapToItem(screen, 0, 0).y, toolbar.height, "right below the bar");
            compare(area.height, screen.height - toolbar.height);
            compare(findChild(screen, "share-toggle"), null);
            compare(sessionHarness.calls(), ["startViewer HD1abc", "sendText hi"]);
        }

        // Until the host shares its screen, and again after it stops, the viewer is told so in
        // words; the stopped share's last picture does not stay behind. Control granted works
        // only while the host shares, and the chip says so.
        function test_host_stops_sharing() {
            const screen = connected();
            sessionHarness.active("Desk", true);
            compare(find(screen, "grant-text").text, tr("View only", "فقط مشاهده"));
            sessionHarness.screenImage();
            waitForRendering(screen);
            tryVerify(() => !sessionHarness.canvasBusy(), 30000, "the picture is composed");
            compare(bodyName(screen), "remote-screen");
            verify(sessionHarness.canvasHasPicture());
            compare(find(screen, "grant-text").text, tr("You have control", "کنترل با شماست"));

            sessionHarness.screenStopped();
            compare(bodyName(screen), "active-view");
            compare(find(screen, "grant-text").text, tr("View only", "فقط مشاهده"));
            verify(find(screen, "title-text").visible);
            compare(find(screen, "screen-status").text,
                    tr("The host stopped sharing", "میزبان اشتراک صفحه را متوقف کرد"));
            verify(!sessionHarness.canvasHasPicture(), "the last picture is gone");
            verify(shown(screen, "chat-field"));
            waitForRendering(screen);
            grabImage(screen).save(screenshotDir + "/connect-stopped-" + testLanguage + ".png");

            // Sharing again brings the picture back.
            sessionHarness.screenImage();
            waitForRendering(screen);
            compare(bodyName(screen), "remote-screen");
        }

        function test_toolbar_actions_reach_the_controller_data() {
            return [
                { tag: "control", control: true },
                { tag: "view only", control: false },
            ];
        }

        function test_toolbar_actions_reach_the_controller(data) {
            const screen = connected();
            sessionHarness.active("Desk", data.control);
            sessionHarness.screenImage();
            waitForRendering(screen);
            compare(find(screen, "grant-text").text,
                    data.control ? tr("You have control", "کنترل با شماست")
                                 : tr("View only", "فقط مشاهده"));
            // Ctrl+Alt+Del only where the host takes keys from this viewer.
            compare(shown(screen, "ctrl-alt-del-button"), data.control);
            if (data.control) {
                mouseClick(find(screen, "ctrl-alt-del-button"));
                compare(sessionHarness.keyEvents(),
                        ["key_down 17", "key_down 18", "key_down 46",
                         "key_up 46", "key_up 18", "key_up 17"]);
            }

            const mute = find(screen, "mute-toggle");
            compare(mute.text, tr("Mute", "بی\u200cصدا"));
            mouseClick(mute);
            compare(sessionHarness.calls().slice(-1), ["setAudio off"]);
            sessionHarness.completeAll();
            verify(!session.audioEnabled);
            compare(mute.text, tr("Unmute", "پخش صدا"));
            mouseClick(mute);
            sessionHarness.completeAll();
            compare(sessionHarness.calls().slice(-1), ["setAudio on"]);
            compare(mute.text, tr("Mute", "بی\u200cصدا"));

            const scale = find(screen, "scale-toggle");
            const view = find(screen, "screen-view");
            compare(scale.text, tr("Actual size", "اندازه\u200cی واقعی"));
            verify(!view.actualSize, "fit to the window by default");
            mouseClick(scale);
            verify(view.actualSize);
            compare(scale.text, tr("Fit to window", "هم\u200cاندازه\u200cی پنجره"));
            mouseClick(scale);
            verify(!view.actualSize);

            const before = sessionHarness.calls().length;
            mouseClick(find(screen, "end-session-button"));
            compare(sessionHarness.calls().slice(before), ["close"]);
            compare(backSpy.count, 1);
        }

        // The pointer lands where it points on the host's screen, fitted or at actual size and
        // scrolled; the picture is never mirrored.
        function test_pointer_on_the_enlarged_picture() {
            const screen = connected();
            sessionHarness.active("Desk", true);
            sessionHarness.screenImageSized(1920, 1080);
            waitForRendering(screen);
            tryVerify(() => !sessionHarness.canvasBusy(), 30000, "the picture is composed");
            const view = find(screen, "screen-view");
            const fitted = view.pictureRect();
            compare(fitted.width, view.width, "a wide picture spans the view's width");
            verify(fitted.y > 0, "bars above and below");
            // As the core reads it: six significant digits are plenty for a fraction.
            const g6 = v => String(Number(v.toPrecision(6)));
            const expected = (x, y, r) => "mouse_move " + g6((x - r.x) / r.width) + " "
                                          + g6((y - r.y) / r.height);
            const x1 = Math.round(fitted.x + fitted.width / 4);
            const y1 = Math.round(fitted.y + fitted.height / 2);
            mousePress(view, x1, y1);
            compare(sessionHarness.lastInput(), "mouse_button 0");
            mouseMove(view, x1, y1 - 1, -1, Qt.LeftButton);
            compare(sessionHarness.lastInput(), expected(x1, y1 - 1, fitted));
            const x2 = Math.round(fitted.x + fitted.width * 3 / 4);
            const y2 = Math.round(fitted.y + fitted.height / 4);
            mouseMove(view, x2, y2, -1, Qt.LeftButton);
            compare(sessionHarness.lastInput(), expected(x2, y2, fitted));
            mouseRelease(view, x2, y2);

            // The red mark of the host's bottom-left corner is at the view's bottom left.
            waitForRendering(view);
            const drawn = grabImage(root);
            const corner = view.mapToItem(root, fitted.x + 3, fitted.y + fitted.height - 3);
            compare(String(drawn.pixel(Math.round(corner.x), Math.round(corner.y))), "#d32f2f");

            mouseClick(find(screen, "scale-toggle"));
            const scrollX = find(screen, "screen-scroll-x");
            const scrollY = find(screen, "screen-scroll-y");
            verify(scrollX.visible && scrollY.visible, "scroll bars at actual size");
            scrollX.position = 0.25;
            compare(view.scrollX, 480);
            view.scrollY = 100;
            const scrolled = view.pictureRect();
            compare(scrolled.x, -480);
            compare(scrolled.y, -100);
            mousePress(view, 10, 20);
            mouseMove(view, 10, 21, -1, Qt.LeftButton);
            compare(sessionHarness.lastInput(), expected(10, 21, scrolled));
            mouseRelease(view, 10, 21);
        }

        // A narrow window keeps the view's settings and Ctrl+Alt+Del in a menu; the bar fits.
        function test_narrow_window_menu() {
            root.width = 600;
            const screen = connected();
            sessionHarness.active("Desk", true);
            sessionHarness.screenImage();
            waitForRendering(screen);
            verify(!shown(screen, "scale-toggle"));
            verify(!shown(screen, "ctrl-alt-del-button"));
            const end = find(screen, "end-session-button");
            const right = end.mapToItem(screen, end.width, 0).x;
            const left = end.mapToItem(screen, 0, 0).x;
            verify(left >= 0 && right <= screen.width + 1, "the bar's last button is inside");
            const menu = find(screen, "more-menu");
            mouseClick(find(screen, "more-button"));
            const scale = find(screen, "more-scale");
            tryVerify(() => menu.opened, 5000, "the menu opens");
            compare(scale.text, tr("Actual size", "اندازه\u200cی واقعی"));
            mouseClick(scale);
            verify(find(screen, "screen-view").actualSize);
            tryVerify(() => !menu.visible, 5000, "the menu closes");
            mouseClick(find(screen, "more-button"));
            const keys = find(screen, "more-ctrl-alt-del");
            tryVerify(() => menu.opened, 5000, "the menu opens again");
            mouseClick(keys);
            compare(sessionHarness.keyEvents().length, 6);
            tryVerify(() => !menu.visible, 5000, "the menu closes");
        }

        // F11 and the toolbar's button switch full screen on and off, Escape leaves it; with
        // control the host's screen keeps a short Escape for the host, and the button or Escape
        // held down is the way out.
        function test_full_screen() {
            const screen = connected();
            sessionHarness.active("Desk", true);
            sessionHarness.screenImage();
            waitForRendering(screen);
            const remote = find(screen, "remote-screen");
            const toggle = find(screen, "full-screen-toggle");
            compare(toggle.text, tr("Full screen", "تمام\u200cصفحه"));
            verify(!remote.fullScreen);
            mouseClick(toggle);
            tryVerify(() => remote.fullScreen, 5000, "the button goes full screen");
            compare(toggle.text, tr("Leave full screen", "خروج از تمام\u200cصفحه"));
            keyClick(Qt.Key_Escape);
            tryVerify(() => !remote.fullScreen, 5000, "Escape leaves");
            keyClick(Qt.Key_F11);
            tryVerify(() => remote.fullScreen, 5000, "F11 goes full screen");

            // The host's screen has the focus and control: Escape is the host's key.
            const view = find(screen, "screen-view");
            mouseClick(view, 10, view.height / 2);
            verify(view.activeFocus);
            keyClick(Qt.Key_Escape);
            compare(sessionHarness.keyEvents().slice(-2), ["key_down 27", "key_up 27"]);
            verify(remote.fullScreen, "still full screen");
            mouseClick(toggle);
            tryVerify(() => !remote.fullScreen, 5000, "the button leaves");
            verify(view.activeFocus, "the button leaves the keys with the host's screen");

            // Held down, Escape is the way out, and the host gets none of it.
            mouseClick(toggle);
            tryVerify(() => remote.fullScreen, 5000, "the button goes full screen again");
            // The offscreen platform reports each state change later, one by one: the window
            // passes through them again before it stays full screen.
            wait(50);
            verify(remote.fullScreen);
            verify(view.activeFocus);
            const before = sessionHarness.keyEvents().length;
            keyPress(Qt.Key_Escape);
            compare(sessionHarness.keyEvents().length, before, "held back while it may be the way out");
            verify(remote.fullScreen, "not yet");
            tryVerify(() => !remote.fullScreen, 5000, "a long Escape leaves");
            keyRelease(Qt.Key_Escape);
            compare(sessionHarness.keyEvents().length, before, "the host saw nothing of it");
        }

        function test_chat_over_the_picture_counts_unread_messages() {
            const screen = connected();
            sessionHarness.active("Desk", true);
            sessionHarness.text("before the picture");
            sessionHarness.screenImage();
            waitForRendering(screen);
            const chat = find(screen, "chat-button");
            compare(chat.text, tr("Chat", "گفتگو"));
            verify(!find(chat, "badge").visible, "what the column showed was read");
            sessionHarness.text("one");
            sessionHarness.text("two");
            verify(find(chat, "badge").visible);
            compare(find(chat, "badge-text").text, "2");

            mouseClick(chat);
            verify(shown(screen, "remote-panel"));
            verify(shown(screen, "chat-field"));
            verify(!find(chat, "badge").visible, "an open chat has nothing unread");
            sessionHarness.text("three");
            verify(!find(chat, "badge").visible);
            find(screen, "chat-field").text = "hello";
            mouseClick(find(screen, "chat-send"));
            compare(sessionHarness.calls().slice(-1), ["sendText hello"]);
            waitForRendering(screen);
            grabImage(screen).save(screenshotDir + "/connect-remote-chat-" + testLanguage + ".png");

            mouseClick(find(screen, "remote-panel-close"));
            verify(!shown(screen, "remote-panel"));
            sessionHarness.completeAll();
            verify(!find(chat, "badge").visible, "one's own message is not unread");
            sessionHarness.text("four");
            compare(find(chat, "badge-text").text, "1");
        }

        function test_files_dropped_are_offered_data() {
            return [
                { tag: "on the picture", picture: true, permissions: ["view", "files"],
                  offered: true },
                { tag: "on the column", picture: false, permissions: ["view", "files"],
                  offered: true },
                { tag: "without the files permission", picture: true, permissions: ["view"],
                  offered: false },
            ];
        }

        function test_files_dropped_are_offered(data) {
            const screen = connected();
            sessionHarness.activeWith("Desk", data.permissions);
            if (data.picture)
                sessionHarness.screenImage();
                waitForRendering(screen);
            compare(bodyName(screen), data.picture ? "remote-screen" : "active-view");
            const target = find(screen, data.picture ? "screen-area" : "active-view");
            const accepted = sessionHarness.dropFiles(target, ["/tmp/a.txt", "/tmp/b c.txt"]);
            compare(accepted, data.offered);
            const sent = sessionHarness.calls().filter(call => call.startsWith("sendFile"));
            compare(sent, data.offered ? ["sendFile /tmp/a.txt", "sendFile /tmp/b c.txt"] : []);
            if (data.picture)
                compare(shown(screen, "files-button"), data.offered);
        }

        function test_files_panel_over_the_picture() {
            const screen = connected();
            sessionHarness.activeWith("Desk", ["view", "files"]);
            sessionHarness.screenImage();
            waitForRendering(screen);
            const files = find(screen, "files-button");
            compare(files.text, tr("Files", "فایل\u200cها"));
            sessionHarness.fileOffered(3, "report.pdf", 2048);
            compare(find(files, "badge-text").text, "1", "an offer waits for an answer");
            mouseClick(files);
            verify(shown(screen, "remote-files"));
            waitForRendering(screen);
            mouseClick(find(screen, "file-accept-3"));
            compare(sessionHarness.calls().slice(-1), ["respondToFile 3 accept"]);
            verify(!shown(screen, "chat-field"), "one panel at a time");
            mouseClick(find(screen, "chat-button"));
            verify(shown(screen, "chat-field"));
            verify(!shown(screen, "remote-files"));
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
            waitForRendering(screen);
            tryVerify(() => !sessionHarness.canvasBusy(), 30000, "the picture is composed");
            const view = find(screen, "screen-view");
            verify(view.visible && view.width > 0 && view.height > 0);
            compare(view.width, root.width, "the picture may use the window's whole width");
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
            // Then through the two switches to Connect, each showing its ring.
            for (const name of ["share-clipboard-switch", "allow-files-switch", "connect-button"]) {
                keyClick(Qt.Key_Tab);
                const control = find(screen, name);
                verify(control.activeFocus, name + " has the focus");
                verify(find(control, "focus-ring").visible, name + " shows its ring");
            }
            for (let i = 0; i < 4; ++i)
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
