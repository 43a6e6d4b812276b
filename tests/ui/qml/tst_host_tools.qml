import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtTest
import "../../../app/qml"

// The host screen's tools, the unattended-access card and the monitor picker, over the real
// controllers and fake data sources (sessionHarness), in the language of testLanguage.
Item {
    id: root
    width: 600
    height: 760
    LayoutMirroring.enabled: testLanguage === "fa"
    LayoutMirroring.childrenInherit: true
    Material.primary: "#1565C0"
    Material.accent: "#1565C0"

    Component {
        id: cardComponent
        UnattendedCard {
            width: root.width
        }
    }

    Component {
        id: pickerComponent
        MonitorPicker {
            width: root.width
        }
    }

    Component {
        id: hostComponent
        HostScreen {
            width: root.width
            height: root.height
        }
    }

    TestCase {
        name: "HostTools"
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

        function shown(item, name) {
            const found = findChild(item, name);
            return found !== null && found.visible;
        }

        function newCard() {
            sessionHarness.create();
            return createTemporaryObject(cardComponent, root,
                                         { unattended: sessionHarness.unattended() });
        }

        function test_card_texts_when_off() {
            const card = newCard();
            compare(find(card, "unattended-title").text,
                    tr("Unattended access", "دسترسی بدون حضور"));
            compare(find(card, "unattended-status").text,
                    tr("Unattended access is off.", "دسترسی بدون حضور خاموش است."));
            compare(find(card, "unattended-save").text, tr("Save password", "ذخیره\u200cی رمز"));
            compare(find(card, "unattended-field").placeholderText, tr("New password", "رمز جدید"));
            compare(find(card, "unattended-field").echoMode, TextInput.Password);
            verify(!shown(card, "unattended-clear"), "nothing to turn off");
            verify(!shown(card, "unattended-error"));
        }

        function test_short_password_keeps_the_field_and_the_status() {
            const card = newCard();
            sessionHarness.failUnattended("PASSWORD_TOO_SHORT");
            find(card, "unattended-field").text = "1234567";
            mouseClick(find(card, "unattended-save"));
            compare(sessionHarness.savedPasswords(), ["1234567"]);
            verify(shown(card, "unattended-error"));
            compare(find(card, "unattended-error").text,
                    tr("Use at least 8 characters.", "حداقل 8 نویسه وارد کنید."));
            compare(find(card, "unattended-field").text, "1234567");
            compare(find(card, "unattended-status").text,
                    tr("Unattended access is off.", "دسترسی بدون حضور خاموش است."));
        }

        function test_save_then_turn_off() {
            const card = newCard();
            find(card, "unattended-field").text = " secret99 ";
            mouseClick(find(card, "unattended-save"));
            compare(sessionHarness.savedPasswords(), [" secret99 "], "saved as typed");
            compare(find(card, "unattended-field").text, "", "a successful save empties the field");
            compare(find(card, "unattended-status").text,
                    tr("Unattended access is on.", "دسترسی بدون حضور روشن است."));
            verify(shown(card, "unattended-clear"));
            compare(find(card, "unattended-clear").text, tr("Turn off", "خاموش کردن"));
            mouseClick(find(card, "unattended-clear"));
            compare(find(card, "unattended-status").text,
                    tr("Unattended access is off.", "دسترسی بدون حضور خاموش است."));
            verify(!shown(card, "unattended-clear"));
        }

        function test_picker_with_one_monitor_takes_no_space() {
            sessionHarness.create();
            sessionHarness.setMonitors(1, 0);
            const picker = createTemporaryObject(pickerComponent, root,
                                                 { monitors: sessionHarness.monitors() });
            tryCompare(sessionHarness.monitors().monitors, "length", 1);
            verify(!picker.visible);
        }

        function test_picker_with_two_monitors_preselects_the_primary() {
            sessionHarness.create();
            sessionHarness.setMonitors(2, 1);
            const picker = createTemporaryObject(pickerComponent, root,
                                                 { monitors: sessionHarness.monitors() });
            // The picker asks for a fresh list once it is up.
            tryVerify(() => picker.visible);
            compare(find(picker, "monitor-label").text, tr("Shared screen", "صفحه\u200cی اشتراک"));
            const combo = find(picker, "monitor-combo");
            compare(combo.count, 2);
            compare(combo.currentIndex, 1);
            compare(combo.currentText,
                    tr("Screen 2 (1920×1080), main", "صفحه\u200cی 2 (1920×1080)، اصلی"));
            compare(combo.textAt(0), tr("Screen 1 (1920×1080)", "صفحه\u200cی 1 (1920×1080)"));

            combo.activated(0);
            compare(sessionHarness.selectedMonitors(), [0]);
            compare(combo.currentIndex, 0);
        }

        function test_host_screen_places_the_tools() {
            const session = sessionHarness.create();
            sessionHarness.setMonitors(2, 0);
            const screen = createTemporaryObject(hostComponent, root, {
                session: session,
                unattended: sessionHarness.unattended(),
                monitors: sessionHarness.monitors()
            });
            tryVerify(() => sessionHarness.calls().indexOf("startHost") >= 0);
            sessionHarness.inviteReady("HD1abc");
            verify(shown(screen, "unattended-card"), "the waiting view holds the card");
            sessionHarness.active("Laptop", true);
            tryVerify(() => shown(screen, "monitor-picker"), 5000,
                      "the active view holds the picker");
            waitForRendering(screen);
            grabImage(screen).save(screenshotDir + "/host-active-two-monitors-" + testLanguage
                                   + ".png");
        }
    }
}
