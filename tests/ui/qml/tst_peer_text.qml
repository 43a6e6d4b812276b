import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtTest
import "../../../app/qml"

// What the other side chooses to show here — its device name, chat lines, file names, error
// codes — on the host and connect screens: shown as the characters it sent, never as markup
// (markup could restyle the approval card and make this machine fetch a web address of the
// peer's choosing), and a long name cut to one line that keeps Approve and Reject in sight, with
// the whole name in a tooltip.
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
        id: connectComponent
        ConnectScreen {
            width: root.width
            height: root.height
        }
    }

    // A picture from the listener, fetched by the same loader as a picture in rendered markup.
    Component {
        id: controlImage
        Image {}
    }

    TextMetrics {
        id: plain
    }

    TestCase {
        name: "PeerText"
        when: windowShown

        // Bold, and a picture from the test's own listener: fetched only if rendered as markup.
        readonly property string markup: "<b>x</b><img src=\"http://127.0.0.1:"
                                         + requestListener.port + "/peer\">"
        readonly property string longName:
            "APPROVE-THIS-REQUEST-IT-IS-YOUR-IT-DEPARTMENT-".repeat(25)

        // A row of a list model is made with the list's next layout, before the next frame.
        function find(item, name) {
            tryVerify(() => findChild(item, name) !== null, 5000, "no element " + name);
            return findChild(item, name);
        }

        function openHost() {
            const session = sessionHarness.create();
            const screen = createTemporaryObject(hostComponent, root, { session: session });
            tryVerify(() => sessionHarness.calls().indexOf("startHost") >= 0, 5000);
            sessionHarness.inviteReady("HD1abc");
            return screen;
        }

        function openConnect() {
            const session = sessionHarness.create();
            const screen = createTemporaryObject(connectComponent, root,
                                                 { session: session,
                                                   canvas: sessionHarness.canvas() });
            find(screen, "invite-field").text = "HD1abc";
            mouseClick(find(screen, "connect-button"));
            return screen;
        }

        // The element shows the markup's characters: its text holds them, and they take the
        // room of characters (rendered, "<b>x</b>" would leave a bold x alone).
        function showsLiterally(screen, name) {
            const item = find(screen, name);
            waitForRendering(item);
            verify(item.visible, name + " is shown");
            verify(item.text.indexOf("<b>x</b><img") >= 0, name + ": " + item.text);
            plain.font = item.font;
            plain.text = "<b>x</b><img";
            verify(item.contentWidth >= plain.advanceWidth,
                   name + " draws " + item.contentWidth + " px for " + plain.advanceWidth
                   + " px of characters");
        }

        // Nothing asked the listener for the peer's picture. Pictures are fetched in the order
        // they are asked for: once a picture asked for afterwards has been requested, any fetch
        // of the peer's picture, made when its text was laid out, has arrived as well.
        function verifyNothingFetched(tag) {
            createTemporaryObject(controlImage, root, {
                source: "http://127.0.0.1:" + requestListener.port + "/control-" + tag
            });
            tryVerify(() => requestListener.requests().some(
                          line => line.indexOf("/control-" + tag + " ") >= 0),
                      20000, "the listener sees the control picture's request");
            const peer = requestListener.requests().filter(line => line.indexOf("/peer") >= 0);
            compare(peer, [], "requests for the peer's picture");
        }

        function test_host_screen_shows_peer_text_as_written() {
            const screen = openHost();
            sessionHarness.awaitingApproval(markup, "123456");
            showsLiterally(screen, "approval-text");

            sessionHarness.activeWith(markup, ["view", "control", "clipboard", "files"]);
            showsLiterally(screen, "connected-text");
            sessionHarness.text(markup);
            showsLiterally(screen, "chat-text");
            sessionHarness.fileOffered(1, markup, 1536);
            showsLiterally(screen, "file-name-1");
            showsLiterally(screen, "file-offer-1");
            sessionHarness.fileStarted(2, markup, 10, false);
            sessionHarness.fileFinished(2, "/home/user/Downloads/" + markup);
            showsLiterally(screen, "file-status-2");
            sessionHarness.fileFailed(3, markup);
            showsLiterally(screen, "file-status-3");

            // An error code this app does not know is shown as it came.
            sessionHarness.closed(markup);
            showsLiterally(screen, "session-ended-text");
            verifyNothingFetched("host");
        }

        function test_connect_screen_shows_peer_text_as_written() {
            const screen = openConnect();
            sessionHarness.awaitingHost(markup, "123456");
            sessionHarness.activeWith(markup, ["view", "files"]);
            showsLiterally(screen, "connected-text");
            sessionHarness.text(markup);
            showsLiterally(screen, "chat-text");
            sessionHarness.fileOffered(1, markup, 1536);
            showsLiterally(screen, "file-offer-1");
            verifyNothingFetched("connect");
        }

        // Whether `item` lies inside `screen`'s area, as drawn.
        function insideScreen(screen, item) {
            const box = item.mapToItem(screen, 0, 0, item.width, item.height);
            return item.visible && box.y >= 0 && box.y + box.height <= screen.height
                   && box.x >= 0 && box.x + box.width <= screen.width;
        }

        function test_long_name_is_cut_to_one_line_and_shown_whole_in_a_tooltip() {
            const screen = openHost();
            sessionHarness.awaitingApproval(longName, "123456");
            const approval = find(screen, "approval-text");
            waitForRendering(approval);
            verify(approval.text.length < 200, approval.text);
            verify(approval.text.indexOf("\u2026") >= 0, "the name ends in an ellipsis");
            verify(approval.lineCount <= 2, "lines: " + approval.lineCount);
            verify(insideScreen(screen, find(screen, "approve-button")), "Approve is in sight");
            verify(insideScreen(screen, find(screen, "reject-button")), "Reject is in sight");

            // Pointing at the line shows the whole name, as plain text.
            verify(!approval.toolTip.visible);
            mouseMove(approval, 10, approval.height / 2);
            tryVerify(() => approval.toolTip.visible, 5000, "the tooltip shows");
            compare(approval.toolTip.text, longName);
            compare(approval.toolTip.contentItem.textFormat, Text.PlainText);

            sessionHarness.activeWith(longName, ["view", "files"]);
            const connected = find(screen, "connected-text");
            waitForRendering(connected);
            compare(connected.lineCount, 1);
            verify(connected.text.indexOf("\u2026") >= 0);
            sessionHarness.fileOffered(1, longName, 10);
            const offer = find(screen, "file-offer-1");
            waitForRendering(offer);
            verify(offer.lineCount <= 2, "lines: " + offer.lineCount);
        }

        function test_name_text_cases_data() {
            return [
                { tag: "short", name: "Laptop", shown: "Laptop", cut: false },
                { tag: "line breaks", name: "Line one\nLine two\r\n\tend",
                  shown: "Line one Line two end", cut: false },
                // Filled in one pass: a "%2" in the name is not the file name's place.
                { tag: "placeholder", name: "%2 %3", shown: "%2 %3", cut: false },
            ];
        }

        function test_name_text_cases(data) {
            const screen = openHost();
            sessionHarness.activeWith(data.name, ["view", "files"]);
            const connected = find(screen, "connected-text");
            verify(connected.text.indexOf(data.shown) >= 0, connected.text);
            compare(connected.nameCut, data.cut);
            mouseMove(connected, 10, connected.height / 2);
            wait(0);
            verify(!connected.toolTip.visible, "no tooltip for a name shown whole");

            sessionHarness.fileOffered(1, "report.pdf", 10);
            const offer = find(screen, "file-offer-1");
            verify(offer.text.indexOf(data.shown) >= 0, offer.text);
            compare(offer.text.split("report.pdf").length, 2, offer.text);
        }
    }
}
