import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtTest
import "../../../app/qml"

// The file transfer section over the real SessionController and a fake core (sessionHarness):
// rows by status, their texts and actions, and when the section shows at all.
Item {
    id: root
    width: 600
    height: 600
    LayoutMirroring.enabled: testLanguage === "fa"
    LayoutMirroring.childrenInherit: true
    Material.primary: "#1565C0"
    Material.accent: "#1565C0"

    Component {
        id: sectionComponent
        FileTransferSection {
            width: root.width
        }
    }

    TextMetrics {
        id: metrics
        elide: Text.ElideMiddle
    }

    TestCase {
        name: "FileTransfers"
        when: windowShown

        readonly property bool persian: testLanguage === "fa"

        function tr(en, fa) {
            return persian ? fa : en;
        }

        // A row of a list model is made with the list's next layout, before the next frame.
        function find(item, name) {
            tryVerify(() => findChild(item, name) !== null, 5000, "no element " + name);
            return findChild(item, name);
        }

        function shown(item, name) {
            const found = findChild(item, name);
            return found !== null && found.visible;
        }

        // A section of a host session that is active with `permissions`.
        function activeSection(permissions) {
            const session = sessionHarness.create();
            session.startHost();
            sessionHarness.activeWith("Ali", permissions);
            return createTemporaryObject(sectionComponent, root, { session: session });
        }

        function test_hidden_without_files_permission_and_transfers() {
            const section = activeSection(["view"]);
            verify(!section.visible);
            // A failed transfer shows the section, still without "Send file".
            sessionHarness.fileFailed(4, "FILE_TOO_LARGE");
            verify(section.visible);
            verify(!shown(section, "file-send-button"));
            compare(find(section, "file-status-4").text,
                    tr("The file is larger than the allowed size.",
                       "حجم فایل از حد مجاز بیشتر است."));
            compare(find(section, "file-name-4").text, tr("File", "فایل"));
            verify(shown(section, "file-dismiss-4"));
        }

        function test_header_with_files_permission() {
            const section = activeSection(["view", "files"]);
            verify(section.visible);
            compare(find(section, "files-title").text, tr("Files", "فایل\u200cها"));
            verify(shown(section, "file-send-button"));
            verify(!shown(section, "file-list"), "no list without transfers");
        }

        function test_offer_accept_and_decline() {
            const section = activeSection(["view", "files"]);
            sessionHarness.fileOffered(7, "report.pdf", 1536);
            compare(find(section, "file-offer-7").text,
                    tr("\"Ali\" wants to send you \"report.pdf\" (1.5 KB).",
                       "\u200f«Ali» می\u200cخواهد فایل «report.pdf» (1.5 کیلوبایت) را برایتان بفرستد."));
            compare(find(section, "file-accept-7").text, tr("Accept", "پذیرفتن"));
            compare(find(section, "file-decline-7").text, tr("Decline", "رد کردن"));
            verify(!shown(section, "file-progress-7"));
            verify(!shown(section, "file-status-7"), "an offer has no status line");

            waitForRendering(section);
            mouseClick(find(section, "file-accept-7"));
            compare(sessionHarness.calls().slice(-1), ["respondToFile 7 accept"]);
            sessionHarness.completeAll();
            sessionHarness.fileStarted(7, "report.pdf", 1536, false);
            verify(shown(section, "file-progress-7"));
            verify(shown(section, "file-cancel-7"));

            sessionHarness.fileOffered(8, "x.bin", 10);
            waitForRendering(section);
            mouseClick(find(section, "file-decline-8"));
            compare(sessionHarness.calls().slice(-1), ["respondToFile 8 decline"]);
            sessionHarness.completeAll();
            tryVerify(() => findChild(section, "file-row-8") === null, 5000,
                      "declining removes the row");
            verify(findChild(section, "file-row-7") !== null);
            waitForRendering(section);
            grabImage(section).save(screenshotDir + "/files-" + testLanguage + ".png");
        }

        // A name too long for its row is cut in the middle: its end, where the real extension
        // is, stays in view (in the mirrored Persian layout too).
        function test_long_name_keeps_its_end_in_view() {
            const section = activeSection(["view", "files"]);
            const name = "Quarterly report for the board of directors, final version approved by "
                       + "everyone on the list.pdf .exe";
            sessionHarness.fileOffered(9, name, 2048);
            const label = find(section, "file-name-9");
            waitForRendering(section);
            verify(label.truncated, "the name is too long for the row");
            // The offer's sentence cuts it in the middle as well.
            const sentence = find(section, "file-offer-9").text;
            verify(sentence.indexOf("\u2026") >= 0 && sentence.indexOf("list.pdf .exe") >= 0,
                   sentence);
            const drawn = grabImage(section);
            // The row looks the same with the name cut in the middle to its width, drawn whole.
            metrics.font = label.font;
            metrics.elideWidth = label.width;
            metrics.text = name;
            verify(metrics.elidedText.endsWith("list.pdf .exe"), metrics.elidedText);
            label.text = metrics.elidedText;
            waitForRendering(section);
            verify(!label.truncated);
            verify(grabImage(section).equals(drawn), "the row does not show " + metrics.elidedText);
        }

        // The peer offers under an id that has a row already: the row and its Accept stay the
        // first offer's.
        function test_second_offer_under_an_id_keeps_the_first_row() {
            const section = activeSection(["view", "files"]);
            sessionHarness.fileOffered(6, "a.pdf", 10);
            sessionHarness.fileOffered(6, "a.exe", 20);
            compare(find(section, "file-name-6").text, "a.pdf");
            verify(find(section, "file-offer-6").text.indexOf("a.exe") < 0);
            waitForRendering(section);
            mouseClick(find(section, "file-accept-6"));
            compare(sessionHarness.calls().slice(-1), ["respondToFile 6 accept"]);
        }

        function test_status_lines_data() {
            return [
                { tag: "waiting", drive: () => sessionHarness.fileStarted(1, "a.txt", 100, true),
                  text: tr("Waiting for the other side…", "در انتظار پاسخ طرف مقابل…"),
                  progress: true, indeterminate: true, action: "file-cancel-1" },
                { tag: "running", drive: () => { sessionHarness.fileStarted(1, "a.txt", 2048, true);
                                                 sessionHarness.fileProgress(1, 1024); },
                  text: tr("1.0 KB of 2.0 KB", "\u200f1.0 کیلوبایت از 2.0 کیلوبایت"),
                  progress: true, indeterminate: false, action: "file-cancel-1" },
                { tag: "running, size 0", drive: () => { sessionHarness.fileStarted(1, "a", 0, false);
                                                         sessionHarness.fileProgress(1, 0); },
                  text: tr("0 B of 0 B", "\u200f0 بایت از 0 بایت"),
                  progress: true, indeterminate: true, action: "file-cancel-1" },
                { tag: "sent", drive: () => { sessionHarness.fileStarted(1, "a.txt", 5, true);
                                              sessionHarness.fileFinished(1, ""); },
                  text: tr("Sent", "ارسال شد"), progress: false, action: "file-dismiss-1" },
                { tag: "saved", drive: () => { sessionHarness.fileStarted(1, "a.txt", 5, false);
                                               sessionHarness.fileFinished(1, "/tmp/a.txt"); },
                  text: tr("Saved to /tmp/a.txt", "ذخیره شد در /tmp/a.txt"), progress: false,
                  action: "file-dismiss-1" },
            ];
        }

        function test_status_lines(data) {
            const section = activeSection(["view", "files"]);
            data.drive();
            compare(find(section, "file-status-1").text, data.text);
            compare(shown(section, "file-progress-1"), data.progress);
            if (data.progress)
                compare(find(section, "file-progress-1").indeterminate, data.indeterminate);
            verify(shown(section, data.action));
            // Only a received file has a folder to show.
            compare(shown(section, "file-open-folder-1"), data.tag === "saved");
        }

        function test_open_containing_folder_of_a_received_file() {
            const section = activeSection(["view", "files"]);
            sessionHarness.fileStarted(5, "photo.jpg", 10, false);
            sessionHarness.fileFinished(5, "/home/u/Downloads/photo.jpg");
            const open = find(section, "file-open-folder-5");
            compare(open.text, tr("Open containing folder", "باز کردن پوشه"));
            waitForRendering(section);
            mouseClick(open);
            compare(sessionHarness.openedFolders(), ["file:///home/u/Downloads"]);
            compare(sessionHarness.calls().filter(c => !c.startsWith("startHost")), [],
                    "the core is not asked");
        }

        function test_cancel_and_dismiss_reach_the_controller() {
            const section = activeSection(["view", "files"]);
            sessionHarness.fileStarted(2, "b.txt", 10, true);
            waitForRendering(section);
            mouseClick(find(section, "file-cancel-2"));
            compare(sessionHarness.calls().slice(-1), ["cancelFile 2"]);
            sessionHarness.completeAll();
            sessionHarness.fileFailed(2, "FILE_REJECTED");
            waitForRendering(section);
            mouseClick(find(section, "file-dismiss-2"));
            compare(section.session.transfers.length, 0, "dismissing removes the transfer");
            tryVerify(() => findChild(section, "file-row-2") === null, 5000);
            compare(sessionHarness.calls().slice(-1), ["cancelFile 2"], "dismissing asks no one");
        }
    }
}
