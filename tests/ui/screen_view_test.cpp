// The screen view in a real (offscreen) Qt Quick window: what it sends for the pointer, the
// wheel and the keys, what it leaves to the items beneath, and how it draws the picture.

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QWheelEvent>

#include <memory>
#include <vector>

#include "features/connection/presentation/qt_screen_canvas.hpp"
#include "features/connection/presentation/screen_view.hpp"
#include "gui_test_support.hpp"

namespace varnik::app {
namespace {

using testing::guiApplication;
using testing::processEventsUntil;

// What lies beneath the view: records the events the view leaves alone.
class Beneath : public QQuickItem {
  public:
    explicit Beneath(QQuickItem* parent) : QQuickItem(parent) {
        setAcceptedMouseButtons(Qt::AllButtons);
    }
    int presses = 0;
    int keys = 0;

  protected:
    void mousePressEvent(QMouseEvent* event) override {
        ++presses;
        event->accept();
    }
    void keyPressEvent(QKeyEvent* event) override {
        ++keys;
        event->accept();
    }
    void keyReleaseEvent(QKeyEvent* event) override {
        ++keys;
        event->accept();
    }
};

std::string describe(const InputEventDto& e) {
    const std::string kind = e.kind.toStdString();
    if (kind == "mouse_move") {
        return kind + " " + QString::number(e.x).toStdString() + " " +
               QString::number(e.y).toStdString();
    }
    if (kind == "mouse_button") {
        return kind + " " + std::to_string(e.button) + (e.down ? " down" : " up");
    }
    if (kind == "mouse_scroll") {
        return kind + " " + QString::number(e.dx).toStdString() + " " +
               QString::number(e.dy).toStdString();
    }
    return kind + " " + std::to_string(e.code);
}

class ScreenViewTest : public ::testing::Test {
  protected:
    void SetUp() override {
        window.resize(200, 100);
        window.setColor(Qt::black);
        beneath = new Beneath(window.contentItem());
        beneath->setSize({200, 100});
        view = new ScreenView(beneath);
        view->setSize({200, 100});
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    }

    void controlled() {
        view->setInputCallback([this](const InputEventDto& e) { sent.push_back(describe(e)); });
    }

    void key(bool press, int qtKey, bool repeat = false) {
        QTest::simulateEvent(&window, press, qtKey, Qt::NoModifier, QString(), repeat);
    }

    QApplication& application = guiApplication();  // before any window
    QQuickWindow window;
    Beneath* beneath = nullptr;  // owned by the window's content item
    ScreenView* view = nullptr;  // owned by `beneath`
    std::vector<std::string> sent;
};

TEST_F(ScreenViewTest, RightButtonPressAndReleaseSendButtonOne) {
    controlled();
    QTest::mousePress(&window, Qt::RightButton, {}, QPoint(50, 75));
    QTest::mouseRelease(&window, Qt::RightButton, {}, QPoint(50, 75));
    EXPECT_EQ(sent, (std::vector<std::string>{"mouse_move 0.25 0.75", "mouse_button 1 down",
                                              "mouse_button 1 up"}));
    EXPECT_TRUE(view->hasActiveFocus());
    EXPECT_EQ(beneath->presses, 0);
}

TEST_F(ScreenViewTest, MovesAreSentOnlyWhileAButtonIsHeld) {
    controlled();
    QTest::mouseMove(&window, QPoint(10, 10));
    // (Qt Test reads the point (0, 0) as "the window's centre".)
    QTest::mousePress(&window, Qt::LeftButton, {}, QPoint(0, 1));
    QTest::mouseMove(&window, QPoint(100, 50));
    QTest::mouseRelease(&window, Qt::LeftButton, {}, QPoint(100, 50));
    QTest::mouseMove(&window, QPoint(150, 20));
    EXPECT_EQ(sent, (std::vector<std::string>{"mouse_move 0 0.01", "mouse_button 0 down",
                                              "mouse_move 0.5 0.5", "mouse_button 0 up"}));
}

TEST_F(ScreenViewTest, WheelSendsNotches) {
    controlled();
    const QPointF at(100, 50);
    QWheelEvent away(at, window.mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton,
                     Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&window, &away);
    EXPECT_EQ(sent, (std::vector<std::string>{"mouse_scroll 0 1"}));
}

TEST_F(ScreenViewTest, KeysGoToTheHostAndNoFurther) {
    controlled();
    QTest::mouseClick(&window, Qt::LeftButton, {}, QPoint(10, 10));  // takes the focus
    sent.clear();
    key(true, Qt::Key_A);
    key(true, Qt::Key_A, true);
    key(false, Qt::Key_A, true);  // the release some systems pair with a repeat
    key(false, Qt::Key_A);
    key(true, Qt::Key_Shift);
    key(false, Qt::Key_Shift);
    key(true, Qt::Key_Insert);  // not in the table: nothing sent, still handled
    key(false, Qt::Key_Insert);
    EXPECT_EQ(sent, (std::vector<std::string>{"key_down 65", "key_down 65", "key_up 65",
                                              "key_down 16", "key_up 16"}));
    EXPECT_EQ(beneath->keys, 0);
}

TEST_F(ScreenViewTest, PersianLettersGoAsTheKeysAtTheirPlace) {
    controlled();
    QTest::mouseClick(&window, Qt::LeftButton, {}, QPoint(10, 10));  // takes the focus
    sent.clear();
#if defined(_WIN32)
    const quint32 scanCodeOfA = 30, virtualKeyOfA = 'A';
#else
    const quint32 scanCodeOfA = 38, virtualKeyOfA = 0x0634;  // XKB key code; keysym of the letter
#endif
    // Sheen, on the A key of a Persian layout.
    for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
        QKeyEvent event(type, 0x0634, Qt::NoModifier, scanCodeOfA, virtualKeyOfA, 0,
                        QString(QChar(0x0634)));
        QCoreApplication::sendEvent(&window, &event);
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"key_down 65", "key_up 65"}));
    EXPECT_EQ(beneath->keys, 0);
}

TEST_F(ScreenViewTest, WithoutInputItTakesNoFocusAndSendsNothing) {
    beneath->forceActiveFocus();
    QTest::mousePress(&window, Qt::RightButton, {}, QPoint(50, 50));
    QTest::mouseRelease(&window, Qt::RightButton, {}, QPoint(50, 50));
    key(true, Qt::Key_A);
    EXPECT_FALSE(view->hasActiveFocus());
    EXPECT_EQ(beneath->presses, 1);
    EXPECT_EQ(beneath->keys, 1);
    // Taking the input away again makes the view view-only as well.
    controlled();
    view->setInputCallback({});
    QTest::mousePress(&window, Qt::LeftButton, {}, QPoint(50, 50));
    QTest::mouseRelease(&window, Qt::LeftButton, {}, QPoint(50, 50));
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(beneath->presses, 2);
}

TEST_F(ScreenViewTest, DrawsThePictureLetterboxedAndFollowsTheCanvas) {
    auto canvas = std::make_unique<QtScreenCanvas>();
    view->setCanvas(canvas.get());
    QByteArray rgba;
    for (int i = 0; i < 50 * 50; ++i) {
        rgba.append("\xff\x00\x00\xff", 4);
    }
    const ScreenImage red{50, 50, rgba};
    canvas->applyImage(red);
    ASSERT_TRUE(processEventsUntil([&] { return !canvas->draining(); }));

    // A square picture in a 2:1 view: bars left and right, the picture in the middle.
    QImage drawn = window.grabWindow();
    ASSERT_EQ(drawn.size(), QSize(200, 100));
    EXPECT_EQ(drawn.pixelColor(100, 50), QColor(Qt::red));
    EXPECT_EQ(drawn.pixelColor(52, 2), QColor(Qt::red));
    EXPECT_EQ(drawn.pixelColor(20, 50), QColor(Qt::black));
    EXPECT_EQ(drawn.pixelColor(180, 50), QColor(Qt::black));

    canvas->clear();
    drawn = window.grabWindow();
    EXPECT_EQ(drawn.pixelColor(100, 50), QColor(Qt::black));

    // A canvas that goes away takes its picture with it.
    canvas->applyImage(red);
    ASSERT_TRUE(processEventsUntil([&] { return !canvas->draining(); }));
    EXPECT_EQ(window.grabWindow().pixelColor(100, 50), QColor(Qt::red));
    canvas.reset();
    EXPECT_EQ(view->canvas(), nullptr);
    EXPECT_EQ(window.grabWindow().pixelColor(100, 50), QColor(Qt::black));
}

}  // namespace
}  // namespace varnik::app
