import QtQuick
import QtQuick.Controls
import QtTest
import "../../../app/qml"

// The home screen and the routes, in the language the runner installed (testLanguage).
Item {
    id: root
    width: 720
    height: 600
    LayoutMirroring.enabled: testLanguage === "fa"
    LayoutMirroring.childrenInherit: true

    Component {
        id: homeComponent
        HomeScreen {
            width: root.width
            height: root.height
        }
    }

    Component {
        id: routerComponent
        AppRouter {
            width: root.width
            height: root.height
            coreVersion: "0.1.0+proto"
        }
    }

    Component {
        id: mainComponent
        Main {
            language: testLanguage
            coreVersion: ""
            coreUnavailable: false
            session: null
            unattended: null
            monitors: null
            canvas: null
        }
    }

    SignalSpy {
        id: routeSpy
        signalName: "openRoute"
    }

    TestCase {
        name: "HomeScreen"
        when: windowShown

        readonly property bool persian: testLanguage === "fa"

        function tr(en, fa) {
            return persian ? fa : en;
        }

        function find(item, name) {
            const found = findChild(item, name);
            verify(found !== null, "no element " + name);
            return found;
        }

        function labelIn(item, name) {
            return find(item, name).text;
        }

        function test_texts() {
            const home = createTemporaryObject(homeComponent, root);
            compare(labelIn(home, "title-text"), tr("Varnik", "وارنیک"));
            const share = find(home, "home-share-card");
            compare(labelIn(share, "card-title"), tr("Share my screen", "اشتراک صفحه\u200cی من"));
            compare(labelIn(share, "card-subtitle"),
                    tr("Create an invite code and send it to the other side.",
                       "یک کد دعوت بسازید و برای طرف مقابل بفرستید."));
            const connect = find(home, "home-connect-card");
            compare(labelIn(connect, "card-title"),
                    tr("Connect to another device", "اتصال به دستگاهی دیگر"));
            compare(labelIn(connect, "card-subtitle"),
                    tr("Enter the invite code the other side sent you.",
                       "کد دعوتی را که طرف مقابل فرستاده وارد کنید."));
        }

        // Tab reaches each card, with its ring; Enter and Space open it.
        function test_cards_by_keyboard() {
            const home = createTemporaryObject(homeComponent, root);
            routeSpy.target = home;
            routeSpy.clear();
            home.forceActiveFocus();
            const share = find(home, "home-share-card");
            const connect = find(home, "home-connect-card");
            keyClick(Qt.Key_Tab);
            verify(share.activeFocus, "Tab reaches the first card");
            verify(find(share, "focus-ring").visible);
            verify(!find(connect, "focus-ring").visible);
            keyClick(Qt.Key_Return);
            compare(routeSpy.count, 1);
            compare(routeSpy.signalArguments[0][0], "/host");
            keyClick(Qt.Key_Tab);
            verify(connect.activeFocus, "Tab goes on to the second card");
            verify(find(connect, "focus-ring").visible);
            verify(!find(share, "focus-ring").visible);
            keyClick(Qt.Key_Space);
            compare(routeSpy.count, 2);
            compare(routeSpy.signalArguments[1][0], "/connect");
            keyClick(Qt.Key_Enter);
            compare(routeSpy.count, 3);
            compare(routeSpy.signalArguments[2][0], "/connect");
        }

        function test_window_title() {
            const window = createTemporaryObject(mainComponent, root);
            verify(window !== null);
            compare(window.title, tr("Varnik", "وارنیک"));
        }

        function test_version_line_data() {
            return [
                { tag: "loading", version: "", unavailable: false, text: "", visible: false },
                { tag: "value", version: "0.1.0+proto", unavailable: false,
                  text: tr("Core version: ", "نسخه\u200cی هسته: ") + "\u20660.1.0+proto\u2069",
                  visible: true },
                { tag: "failed", version: "", unavailable: true,
                  text: tr("Core is unavailable.", "هسته در دسترس نیست."), visible: true },
            ];
        }

        function test_version_line(data) {
            const home = createTemporaryObject(homeComponent, root,
                                               { coreVersion: data.version,
                                                 coreUnavailable: data.unavailable });
            const line = find(home, "core-version-text");
            compare(line.text, data.text);
            compare(line.visible, data.visible);
        }

        function test_cards_open_their_routes() {
            const home = createTemporaryObject(homeComponent, root);
            routeSpy.target = home;
            routeSpy.clear();
            mouseClick(find(home, "home-share-card"));
            mouseClick(find(home, "home-connect-card"));
            compare(routeSpy.count, 2);
            compare(routeSpy.signalArguments[0][0], "/host");
            compare(routeSpy.signalArguments[1][0], "/connect");
        }

        function test_layout_direction() {
            const home = createTemporaryObject(homeComponent, root);
            waitForRendering(home);
            const card = find(home, "home-share-card");
            const icon = find(card, "card-icon").mapToItem(card, 0, 0).x;
            const title = find(card, "card-title").mapToItem(card, 0, 0).x;
            // The icon sits at the start side: right of the title in Persian, left in English.
            verify(persian ? icon > title : icon < title, "icon " + icon + ", title " + title);
            verify(card.width > root.width - 40, "the cards stretch to the screen width");
        }

        function test_routes_push_and_pop() {
            const router = createTemporaryObject(routerComponent, root);
            compare(router.depth, 1);
            const home = router.currentItem;
            compare(home.objectName, "home-screen");
            verify(!router.open("/nowhere"));

            verify(router.open("/host"));
            tryCompare(router, "busy", false);
            compare(router.currentItem.objectName, "host-screen");
            mouseClick(find(router.currentItem, "back-button"));
            tryCompare(router, "busy", false);
            compare(router.depth, 1);
            verify(router.currentItem === home, "the home screen is the same, unchanged");

            verify(router.open("/connect"));
            tryCompare(router, "busy", false);
            compare(router.currentItem.objectName, "connect-screen");
            compare(labelIn(router.currentItem, "title-text"),
                    tr("Connect to another device", "اتصال به دستگاهی دیگر"));
        }

        function test_screenshot() {
            const router = createTemporaryObject(routerComponent, root);
            waitForRendering(router);
            const image = grabImage(router);
            // Throws when the file cannot be written.
            image.save(screenshotDir + "/home-" + testLanguage + ".png");
        }
    }
}
