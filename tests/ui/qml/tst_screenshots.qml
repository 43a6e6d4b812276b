import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtTest
import "../../../app/qml"

// Every screen of the app in every phase, at the window's own size, in the language the runner
// installed (testLanguage): each picture is written to screens/ in the build directory, and each
// is checked for what a broken layout shows first: the start side on the wrong edge, a text
// elided or pushed out of the window, Persian text held to the left or English to the right.
Item {
    id: root
    width: 1280
    height: 720
    LayoutMirroring.enabled: testLanguage === "fa"
    LayoutMirroring.childrenInherit: true
    Material.primary: "#1565C0"
    Material.accent: "#1565C0"

    Component {
        id: routerComponent
        AppRouter {
            width: root.width
            height: root.height
            coreVersion: "0.1.0"
        }
    }

    TestCase {
        name: "Screenshots"
        when: windowShown

        readonly property bool persian: testLanguage === "fa"

        function find(item, name) {
            const found = findChild(item, name);
            verify(found !== null, "no element " + name);
            return found;
        }

        // The app as the window holds it, over a fresh fake session, on the route `path`.
        function openApp(path) {
            const session = sessionHarness.create();
            const router = createTemporaryObject(routerComponent, root, {
                session: session,
                unattended: sessionHarness.unattended(),
                monitors: sessionHarness.monitors(),
                canvas: sessionHarness.canvas(),
            });
            if (path === "/host")
                mouseClick(find(router, "home-share-card"));
            else if (path === "/connect")
                mouseClick(find(router, "home-connect-card"));
            tryVerify(() => !router.busy, 5000, "the route's transition ends");
            return router;
        }

        function visibleTexts(item, out) {
            if (!item.visible || item.opacity === 0)
                return out;
            if (item.truncated !== undefined && item.text !== undefined && item.text !== "")
                out.push(item);
            for (let i = 0; i < item.children.length; ++i)
                visibleTexts(item.children[i], out);
            return out;
        }

        function describe(text) {
            return "\"" + text.text + "\" (" + (text.objectName || "unnamed") + ")";
        }

        function checkLayout(router, picture) {
            const texts = visibleTexts(router.currentItem, []);
            verify(texts.length > 0, picture + ": no text shown");
            const persianLetter = /[\u0600-\u06FF]/;
            const latinLetter = /[A-Za-z]/;
            for (const text of texts) {
                verify(!text.truncated, picture + ": elided " + describe(text));
                // Texts inside a scrolled list may lie below the fold; those that are in the
                // window's height must fit its width.
                const box = text.mapToItem(root, 0, 0, text.width, text.height);
                if (box.y >= 0 && box.y + box.height <= root.height) {
                    verify(box.x >= -1 && box.x + box.width <= root.width + 1,
                           picture + ": outside the window " + describe(text));
                }
                // A Persian sentence that opens with a Latin name or number would be laid out
                // as a left-to-right paragraph, its parts in the wrong order; it must open with
                // a right-to-left mark.
                if (persian && persianLetter.test(text.text)) {
                    const firstStrong = text.text.search(/[A-Za-z0-9\u0600-\u06FF\u200F]/);
                    verify(persianLetter.test(text.text[firstStrong])
                           || text.text[firstStrong] === "\u200F",
                           picture + ": Persian sentence read left to right " + describe(text));
                }
                // A paragraph that fills its width must start on the language's side. Codes,
                // numbers and names keep the alignment their own direction gives them.
                if (text.width > 200 && text.contentWidth < text.width - 8 && text.lineCount === 1
                        && text.horizontalAlignment !== Text.AlignHCenter) {
                    if (persian && persianLetter.test(text.text))
                        verify(text.effectiveHorizontalAlignment !== Text.AlignLeft,
                               picture + ": Persian held left " + describe(text));
                    if (!persian && !persianLetter.test(text.text) && latinLetter.test(text.text))
                        verify(text.effectiveHorizontalAlignment !== Text.AlignRight,
                               picture + ": English held right " + describe(text));
                }
            }
            // The screen's start edge: the back button of a session screen, the peer's name on
            // the bar over the host's screen, the icons of the home screen's cards.
            const back = findChild(router.currentItem, "back-button");
            const peer = findChild(router.currentItem, "remote-peer");
            const start = back !== null && back.visible ? back
                        : peer !== null && peer.visible ? peer
                        : findChild(router.currentItem, "card-icon");
            verify(start !== null, picture + ": nothing marks the start edge");
            const middle = start.mapToItem(root, start.width / 2, 0).x;
            if (persian)
                verify(middle > root.width / 2, picture + ": start element on the left in Persian");
            else
                verify(middle < root.width / 2, picture + ": start element on the right in English");
        }

        function shoot(router, picture) {
            waitForRendering(router);
            checkLayout(router, picture);
            const image = grabImage(router);
            compare(image.width, root.width);
            image.save(screenshotDir + "/screens/" + picture + "-" + testLanguage + ".png");
        }

        function test_every_screen_in_every_phase_data() {
            const h = sessionHarness;
            return [
                { tag: "home", path: "/", drive: () => {} },
                { tag: "host-preparing", path: "/host", drive: () => {} },
                { tag: "host-waiting", path: "/host", drive: () => h.inviteReady("HD1-7KQ2-M9XA-PL3D") },
                { tag: "host-waiting-hard-nat", path: "/host", drive: () => {
                    h.networkInfo("hard");
                    h.inviteReady("HD1-7KQ2-M9XA-PL3D");
                } },
                { tag: "host-connecting", path: "/host", drive: () => h.connecting() },
                { tag: "host-approval", path: "/host",
                  drive: () => h.awaitingApproval("Maryam's laptop", "482913") },
                { tag: "host-active", path: "/host", drive: () => {
                    h.setMonitors(2, 0);
                    h.activeWith("Maryam's laptop", ["view", "control", "files"]);
                    h.text("سلام، صفحه را می‌بینم");
                    h.fileOffered(1, "report.pdf", 2400000);
                } },
                { tag: "host-closed", path: "/host", drive: () => h.closed("") },
                { tag: "host-closed-error", path: "/host", drive: () => h.closed("PEER_TIMEOUT") },
                { tag: "connect-form", path: "/connect", drive: () => {} },
                { tag: "connect-connecting", path: "/connect", viewer: true, drive: () => h.connecting() },
                { tag: "connect-waiting-for-host", path: "/connect", viewer: true, drive: () => {
                    h.awaitingHost("Office PC", "482913");
                } },
                { tag: "connect-active", path: "/connect", viewer: true, drive: () => {
                    h.activeWith("Office PC", ["view", "control", "files"]);
                    h.text("Hello from the office");
                    h.fileStarted(2, "photos.zip", 52428800, false);
                    h.fileProgress(2, 20971520);
                } },
                { tag: "connect-active-screen", path: "/connect", viewer: true, drive: () => {
                    h.active("Office PC", true);
                    h.screenImage();
                } },
                // A 1920 x 1080 host in the default window and in a full-HD one: the picture
                // covers the window's height (or width) below the bar.
                { tag: "connect-remote-1280x720", path: "/connect", viewer: true, remote: true,
                  drive: () => {
                    h.activeWith("Office PC", ["view", "control", "files"]);
                    h.screenImageSized(1920, 1080);
                } },
                { tag: "connect-remote-1920x1080", path: "/connect", viewer: true, remote: true,
                  width: 1920, height: 1080, drive: () => {
                    h.activeWith("Office PC", ["view", "control", "files"]);
                    h.screenImageSized(1920, 1080);
                } },
                { tag: "connect-remote-view-only", path: "/connect", viewer: true, remote: true,
                  drive: () => {
                    h.active("Office PC", false);
                    h.screenImageSized(1920, 1080);
                } },
                { tag: "connect-remote-chat", path: "/connect", viewer: true, remote: true,
                  drive: () => {
                    h.activeWith("Office PC", ["view", "control", "files"]);
                    h.screenImageSized(1920, 1080);
                    h.text("Hello from the office");
                    h.text("سلام، صفحه را می‌بینم");
                }, after: router => mouseClick(find(router, "chat-button")) },
                { tag: "connect-remote-files", path: "/connect", viewer: true, remote: true,
                  drive: () => {
                    h.activeWith("Office PC", ["view", "control", "files"]);
                    h.screenImageSized(1920, 1080);
                    h.fileOffered(3, "report.pdf", 2400000);
                    h.fileStarted(4, "photos.zip", 52428800, false);
                    h.fileFinished(4, "/home/maryam/Downloads/photos.zip");
                }, after: router => mouseClick(find(router, "files-button")) },
                { tag: "connect-remote-actual-size", path: "/connect", viewer: true, remote: true,
                  drive: () => {
                    h.activeWith("Office PC", ["view", "control", "files"]);
                    h.screenImageSized(1920, 1080);
                }, after: router => mouseClick(find(router, "scale-toggle")) },
                { tag: "connect-host-stopped", path: "/connect", viewer: true, drive: () => {
                    h.active("Office PC", true);
                    h.screenImage();
                    h.screenStopped();
                } },
                { tag: "connect-closed-error", path: "/connect", viewer: true,
                  drive: () => h.closed("CONN_CODE_EXPIRED") },
                { tag: "connect-closed-no-answer", path: "/connect", viewer: true, drive: () => {
                    h.answerReady("HA1-2FQK-88ZP-QW3E");
                    h.closedUnheard("CONN_NAT_TRAVERSAL_FAILED");
                } },
                { tag: "connect-active-unstable", path: "/connect", viewer: true, drive: () => {
                    h.activeWith("Office PC", ["view", "control", "files"]);
                    h.text("Hello from the office");
                    h.peerSilent(27);
                } },
                { tag: "host-active-unstable", path: "/host", drive: () => {
                    h.activeWith("Maryam's laptop", ["view", "control", "files"]);
                    h.peerSilent(27);
                } },
            ];
        }

        // The host's picture as drawn: it fills the area below the bar on one axis, and it is
        // not mirrored (the red mark of its bottom-left corner is on the left).
        function checkRemotePicture(router, picture) {
            const view = find(router, "screen-view");
            const area = find(router, "screen-area");
            const toolbar = find(router, "remote-toolbar");
            compare(area.height, root.height - toolbar.height, picture + ": area below the bar");
            compare(area.width, root.width, picture + ": area as wide as the window");
            const drawn = view.pictureRect();
            if (!view.actualSize) {
                verify(Math.abs(drawn.width - view.width) < 1
                       || Math.abs(drawn.height - view.height) < 1,
                       picture + ": the picture fills the area on one axis");
            }
            if (view.actualSize && drawn.height > view.height)
                return;  // the corner is scrolled out of sight
            if (find(router, "remote-panel").visible && persian)
                return;  // the panel lies over the start side's corner in Persian
            const image = grabImage(root);
            const corner = view.mapToItem(root, Math.max(drawn.x, 0) + 3,
                                          drawn.y + drawn.height - 3);
            compare(String(image.pixel(Math.round(corner.x), Math.round(corner.y))), "#d32f2f",
                    picture + ": the host's bottom-left corner on the left");
        }

        function test_every_screen_in_every_phase(data) {
            root.width = data.width || 1280;
            root.height = data.height || 720;
            const router = openApp(data.path);
            if (data.viewer) {
                // As the user starts it: the host's code typed into the form.
                find(router, "invite-field").text = "HD1-7KQ2-M9XA-PL3D";
                mouseClick(find(router, "connect-button"));
                compare(sessionHarness.calls().length, 1);
            }
            data.drive();
            tryVerify(() => !sessionHarness.canvasBusy(), 30000, "the host's picture is composed");
            if (data.after)
                data.after(router);
            if (data.remote) {
                waitForRendering(router);
                checkRemotePicture(router, data.tag);
            }
            shoot(router, data.tag);
        }
    }
}
