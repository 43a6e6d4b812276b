// The window controller: its state rules against recording fakes, then on Qt with a real window
// and the real notification-area icon on the offscreen platform, where there is no notification
// area. Last, the main window as the runner gets it: built hidden, with the controller reaching
// the host screen.

#include <gtest/gtest.h>

#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTest>
#include <QWindow>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/window/qt_window_operations.hpp"
#include "core/window/window_controller.hpp"
#include "features/connection/presentation/screen_view.hpp"
#include "gui_test_support.hpp"

// The screens' text loads fontconfig, whose configuration stays for the life of the process (the
// test application is never destroyed); LeakSanitizer would report it at exit.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    // A leak is dropped when this pattern matches a function, source file or library in its
    // allocation stack; leaks elsewhere are still reported.
    return "leak:libfontconfig.so\n";
}

namespace varnik::app {
namespace {

using Log = std::vector<std::string>;

// Writes to the same log as RecordingTray, so one list shows the order of calls across window and
// icon, which two separate logs could not.
class RecordingWindow final : public MainWindowOperations {
  public:
    explicit RecordingWindow(Log& log) : log_(log) {}
    void minimize() override { log_.push_back("minimize"); }
    void restore() override { log_.push_back("restore"); }

  private:
    Log& log_;
};

class RecordingTray final : public TrayIconOperations {
  public:
    // Takes the fixture's callback by reference: once initialise has run, the test can press the
    // icon through its own variable, although the controller owns this object.
    RecordingTray(Log& log, std::function<void()>& onLeftPress)
        : log_(log), onLeftPress_(onLeftPress) {}
    void initialise(std::function<void()> onLeftPress) override {
        log_.push_back("initialise");
        onLeftPress_ = std::move(onLeftPress);
    }
    // The tooltip goes into the entry, so Minimize{"sharing"} gives "show sharing" and a wrong
    // text fails the comparison.
    void show(const QString& tooltip) override { log_.push_back("show " + tooltip.toStdString()); }
    void remove() override { log_.push_back("remove"); }

  private:
    Log& log_;
    std::function<void()>& onLeftPress_;
};

struct Minimize {
    const char* tooltip;
};
struct Restore {};
// A left-button press on the icon, as the platform reports it to whoever registered.
struct LeftPress {};
using Step = std::variant<Minimize, Restore, LeftPress>;

// One row: the steps to run, then the whole log and both flags expected at the end. The log is
// compared for equality, so an extra or misplaced call fails as well as a missing one.
struct RulesCase {
    const char* name;
    std::vector<Step> steps;
    Log expected;
    bool initialised;
    bool inTray;
};

class WindowControllerRules : public ::testing::TestWithParam<RulesCase> {
  protected:
    // The log and the callback come before the controller because the recorders built for it hold
    // references to both; in this order they are also destroyed after it.
    Log log;
    std::function<void()> onLeftPress;
    DesktopWindowController controller{std::make_unique<RecordingWindow>(log),
                                       std::make_unique<RecordingTray>(log, onLeftPress)};
};

TEST_P(WindowControllerRules, CallsAndFlags) {
    for (const Step& step : GetParam().steps) {
        if (const auto* minimize = std::get_if<Minimize>(&step)) {
            controller.minimizeToTray(QString::fromUtf8(minimize->tooltip));
        } else if (std::holds_alternative<Restore>(step)) {
            controller.restoreFromTray();
        } else if (onLeftPress) {
            // Reached only when a callback has been registered. A press before the first minimise
            // is skipped, since calling an empty std::function throws.
            onLeftPress();
        }
    }
    EXPECT_EQ(log, GetParam().expected);
    EXPECT_EQ(controller.initialised(), GetParam().initialised);
    EXPECT_EQ(controller.inTray(), GetParam().inTray);
}

// Together the rows fix the rules: the icon is initialised once, at the first minimise; a second
// minimise while in the tray adds no icon, so "second" never appears as a tooltip; a restore
// removes the icon only if there is one, but still restores the window. The lambda turns each name
// into part of the test's name, so names must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Steps, WindowControllerRules,
    ::testing::Values(
        RulesCase{"RestoreBeforeAnyMinimizeDoesNothing", {Restore{}, Restore{}}, {}, false, false},
        RulesCase{"MinimizeInitialisesShowsTheIconAndMinimises",
                  {Minimize{"sharing"}},
                  {"initialise", "show sharing", "minimize"},
                  true,
                  true},
        RulesCase{"TwoMinimizesMakeOneIconAndMinimiseTwice",
                  {Minimize{"first"}, Minimize{"second"}},
                  {"initialise", "show first", "minimize", "minimize"},
                  true,
                  true},
        RulesCase{"RestoreRemovesTheIconThenRestores",
                  {Minimize{"sharing"}, Restore{}},
                  {"initialise", "show sharing", "minimize", "remove", "restore"},
                  true,
                  false},
        RulesCase{"RestoreAfterTheIconIsGoneStillRestores",
                  {Minimize{"sharing"}, Restore{}, Restore{}},
                  {"initialise", "show sharing", "minimize", "remove", "restore", "restore"},
                  true,
                  false},
        RulesCase{"LeftPressOnTheIconRestores",
                  {Minimize{"sharing"}, LeftPress{}},
                  {"initialise", "show sharing", "minimize", "remove", "restore"},
                  true,
                  false},
        RulesCase{"MinimizeAfterRestoreShowsANewIconWithoutInitialisingAgain",
                  {Minimize{"first"}, Restore{}, Minimize{"second"}},
                  {"initialise", "show first", "minimize", "remove", "restore", "show second",
                   "minimize"},
                  true,
                  true}),
    [](const ::testing::TestParamInfo<RulesCase>& info) { return std::string(info.param.name); });

// A shown offscreen window, and the real controller over it.
class QtWindowControllerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        window.setGeometry(10, 10, 320, 200);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        auto tray = std::make_unique<QtTrayIcon>();
        // Taken before the tray is moved into the controller, which owns it from then on. The
        // pointer is good only while the controller lives.
        icon = &tray->systemIcon();
        controller = std::make_unique<DesktopWindowController>(
            std::make_unique<QtMainWindow>(window), std::move(tray));
    }

    // All three must hold: a window can be visible yet minimised, or shown without having the
    // focus. Focus may arrive with a later event, so the tests that need it poll this through
    // processEventsUntil.
    bool restored() const {
        return window.isVisible() && !(window.windowStates() & Qt::WindowMinimized) &&
               QGuiApplication::focusWindow() == &window;
    }

    // Declared first because members are built in order, and a QWindow needs the application to
    // exist already.
    QApplication& application = testing::guiApplication();
    QWindow window;
    QSystemTrayIcon* icon = nullptr;
    // Declared after the window, so it is destroyed before the window it operates on.
    std::unique_ptr<DesktopWindowController> controller;
};

TEST_F(QtWindowControllerTest, WithoutANotificationAreaTheWindowStillMinimisesAndComesBack) {
    // The offscreen platform has no notification area: the icon is set up but nobody shows it.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());

    controller->minimizeToTray(QStringLiteral("Varnik is sharing your screen"));
    EXPECT_TRUE(window.windowStates() & Qt::WindowMinimized);
    // isVisible reports that show() was asked for, not that anyone can see the icon, so it is true
    // even here, where there is no notification area.
    EXPECT_TRUE(icon->isVisible());
    EXPECT_EQ(icon->toolTip(), QStringLiteral("Varnik is sharing your screen"));

    controller->restoreFromTray();
    EXPECT_TRUE(testing::processEventsUntil([&] { return restored(); }));
    EXPECT_FALSE(icon->isVisible());
    EXPECT_FALSE(controller->inTray());
}

// Asks for three sizes, so an icon holding a single image fails even though it loads.
TEST_F(QtWindowControllerTest, TheIconIsTheAppIconAtEverySizeItHolds) {
    controller->minimizeToTray(QStringLiteral("sharing"));
    // Read through Qt's ico plugin from the resources; a missing plugin or resource leaves it
    // null.
    const QList<QSize> sizes = icon->icon().availableSizes();
    EXPECT_TRUE(sizes.contains(QSize(16, 16)));
    EXPECT_TRUE(sizes.contains(QSize(32, 32)));
    EXPECT_TRUE(sizes.contains(QSize(64, 64)));
}

TEST_F(QtWindowControllerTest, LeftClickOnTheIconRestoresAndTheRightButtonDoesNothing) {
    controller->minimizeToTray(QStringLiteral("sharing"));
    // activated is a public signal, so the test emits what the platform would send. Context stands
    // for the right button and Trigger for a left click; only Trigger may restore.
    emit icon->activated(QSystemTrayIcon::Context);
    emit icon->activated(QSystemTrayIcon::MiddleClick);
    EXPECT_TRUE(window.windowStates() & Qt::WindowMinimized);
    EXPECT_TRUE(controller->inTray());

    emit icon->activated(QSystemTrayIcon::Trigger);
    EXPECT_FALSE(controller->inTray());
    EXPECT_TRUE(testing::processEventsUntil([&] { return restored(); }));
}

TEST_F(QtWindowControllerTest, AMaximisedWindowComesBackMaximised) {
    window.setWindowStates(Qt::WindowMaximized);
    controller->minimizeToTray(QStringLiteral("sharing"));
    // Window states are flags that combine. Minimising has to add its bit to the maximised one and
    // restoring has to clear only that bit; setting a plain normal state instead would bring the
    // window back at its smaller size.
    EXPECT_EQ(window.windowStates(), Qt::WindowMaximized | Qt::WindowMinimized);
    controller->restoreFromTray();
    EXPECT_EQ(window.windowStates(), Qt::WindowMaximized);
}

TEST_F(QtWindowControllerTest, AHiddenWindowIsShownAgain) {
    controller->minimizeToTray(QStringLiteral("sharing"));
    // Hidden on top of being minimised, so clearing the minimised state alone is not enough:
    // restored() also asks for isVisible.
    window.hide();
    controller->restoreFromTray();
    EXPECT_TRUE(testing::processEventsUntil([&] { return restored(); }));
}

// QtMainWindow is given a reference to a window it does not own, so it has to notice by itself
// that the window was destroyed and turn both calls into nothing.
TEST(QtMainWindowTest, DoesNothingOnceTheWindowIsGone) {
    testing::guiApplication();
    auto window = std::make_unique<QWindow>();
    QtMainWindow operations(*window);
    window.reset();
    operations.minimize();
    operations.restore();
    SUCCEED() << "no use of the destroyed window (the sanitizers would report one)";
}

// Counts the calls QML makes.
class CountingController final : public WindowController {
  public:
    void minimizeToTray(const QString&) override { ++minimized; }
    void restoreFromTray() override { ++restored; }
    int minimized = 0;
    int restored = 0;
};

// Searches depth first through the visual children, which may differ from the QObject children,
// and returns the first match, the root included. A null root gives null, so the result has to be
// checked before use.
QQuickItem* findItem(QQuickItem* root, const QString& name) {
    if (root == nullptr || root->objectName() == name) {
        return root;
    }
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* found = findItem(child, name)) {
            return found;
        }
    }
    return nullptr;
}

TEST(MainWindowTest, IsBuiltHiddenAndHandsTheControllerToTheHostScreen) {
    testing::guiApplication();
    QQuickStyle::setStyle(QStringLiteral("Material"));
    registerScreenView();
    QQmlApplicationEngine engine;
    QQuickWindow* window = testing::loadMainWindow(engine, QStringLiteral(VARNIK_QML_DIR));
    ASSERT_NE(window, nullptr);
    // The program shows it once the app around it is complete, so nothing flashes up before.
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(window->title(), QStringLiteral("Varnik"));
    EXPECT_EQ(window->geometry(), QRect(10, 10, 1280, 720));

    auto controller = std::make_unique<CountingController>();
    // Set by the name of the QML property and as a QObject pointer, the type the host screen's
    // property is later read back as.
    window->setProperty("windowController", QVariant::fromValue<QObject*>(controller.get()));
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    QQuickItem* router = findItem(window->contentItem(), QStringLiteral("app-router"));
    ASSERT_NE(router, nullptr);
    // Returns null when the router has no such method to call or the screen does not appear in
    // time. It leaves the check to the caller because the fatal ASSERT macros work only in
    // functions that return void.
    const auto openHostScreen = [&]() -> QQuickItem* {
        if (!QMetaObject::invokeMethod(router, "open", Q_ARG(QVariant, QStringLiteral("/host")))) {
            return nullptr;
        }
        QQuickItem* host = nullptr;
        // The screen may be created after open() returns, so the tree is searched again after each
        // round of events.
        testing::processEventsUntil([&] {
            host = findItem(window->contentItem(), QStringLiteral("host-screen"));
            return host != nullptr;
        });
        return host;
    };
    QQuickItem* host = openHostScreen();
    ASSERT_NE(host, nullptr);
    // Only the window was given the controller, so finding it here shows that it was passed down
    // to the screen.
    EXPECT_EQ(host->property("windowController").value<QObject*>(), controller.get());

    // Going back from the host screen brings the window back from the notification area.
    ASSERT_TRUE(QMetaObject::invokeMethod(host, "back"));
    // Asks for more than zero and not exactly one, because the screen restores on its destruction
    // too, and both calls may have been counted by now.
    EXPECT_TRUE(testing::processEventsUntil([&] { return controller->restored > 0; }));
    // Opening the host screen and leaving it must not minimise anything.
    EXPECT_EQ(controller->minimized, 0);

    // The app drops the controller before the engine: the screens see null and their teardown
    // (restoreFromTray on destruction) does not reach the freed controller.
    host = openHostScreen();
    // The screen has to be open again at this point, so that a live item holds the controller when
    // it is destroyed.
    ASSERT_NE(host, nullptr);
    controller.reset();
    // QML clears an object property when the QObject behind it is destroyed, so the screen reads
    // null here and not a dangling pointer.
    EXPECT_EQ(host->property("windowController").value<QObject*>(), nullptr);
}

}  // namespace
}  // namespace varnik::app
