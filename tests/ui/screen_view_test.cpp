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

#include <QBuffer>

#include "fake_data_sources.hpp"
#include "features/connection/data/repositories.hpp"
#include "features/connection/presentation/qt_screen_canvas.hpp"
#include "features/connection/presentation/screen_view.hpp"
#include "features/connection/presentation/session_controller.hpp"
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
        // A hover move held back goes only when a test moves the clock on.
        useFakeClock();
    }

    void controlled() {
        view->setInputCallback([this](const InputEventDto& e) { sent.push_back(describe(e)); });
    }

    // The view's clock stands still at `now` until a test moves it.
    void useFakeClock() {
        view->setClock([this] { return now; });
    }

    void key(bool press, int qtKey, bool repeat = false) {
        QTest::simulateEvent(&window, press, qtKey, Qt::NoModifier, QString(), repeat);
    }

    QApplication& application = guiApplication();  // before any window
    QQuickWindow window;
    Beneath* beneath = nullptr;  // owned by the window's content item
    ScreenView* view = nullptr;  // owned by `beneath`
    std::vector<std::string> sent;
    HoverMoves::Clock::time_point now{std::chrono::seconds(1000)};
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

TEST_F(ScreenViewTest, MovesGoWithAndWithoutAButtonHeld) {
    controlled();
    useFakeClock();
    QTest::mouseMove(&window, QPoint(10, 10));
    // (Qt Test reads the point (0, 0) as "the window's centre".)
    QTest::mousePress(&window, Qt::LeftButton, {}, QPoint(0, 1));
    QTest::mouseMove(&window, QPoint(100, 50));
    QTest::mouseRelease(&window, Qt::LeftButton, {}, QPoint(100, 50));
    now += HoverMoves::interval;
    QTest::mouseMove(&window, QPoint(150, 20));
    EXPECT_EQ(sent, (std::vector<std::string>{"mouse_move 0.05 0.1", "mouse_move 0 0.01",
                                              "mouse_button 0 down", "mouse_move 0.5 0.5",
                                              "mouse_button 0 up", "mouse_move 0.75 0.2"}));
}

TEST_F(ScreenViewTest, AHoverBurstSendsOneMovePerIntervalAndAlwaysTheLast) {
    controlled();
    useFakeClock();
    // A burst within one interval: the first move goes at once, the others are held and only
    // the last of them goes when the interval is over.
    for (int x = 10; x <= 100; x += 10) {
        QTest::mouseMove(&window, QPoint(x, 30));
    }
    EXPECT_EQ(sent, (std::vector<std::string>{"mouse_move 0.05 0.3"}));
    // The held move waits for the interval to end on the view's clock.
    QTest::qWait(3 * int(HoverMoves::interval.count()));
    EXPECT_EQ(sent.size(), 1u);
    now += HoverMoves::interval;
    ASSERT_TRUE(processEventsUntil([&] { return sent.size() >= 2; }));
    EXPECT_EQ(sent, (std::vector<std::string>{"mouse_move 0.05 0.3", "mouse_move 0.5 0.3"}));
    // Nothing else is held back.
    QTest::qWait(3 * int(HoverMoves::interval.count()));
    EXPECT_EQ(sent.size(), 2u);

    // The next interval: the first move goes at once again.
    now += HoverMoves::interval;
    QTest::mouseMove(&window, QPoint(120, 40));
    EXPECT_EQ(sent.back(), "mouse_move 0.6 0.4");
    EXPECT_EQ(sent.size(), 3u);

    // A wheel turned while a move is held scrolls where the pointer is now.
    QTest::mouseMove(&window, QPoint(140, 40));
    const QPointF at(140, 40);
    QWheelEvent away(at, window.mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton,
                     Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&window, &away);
    EXPECT_EQ(std::vector<std::string>(sent.begin() + 3, sent.end()),
              (std::vector<std::string>{"mouse_move 0.7 0.4", "mouse_scroll 0 1"}));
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
    key(true, Qt::Key_AltGr);  // not in the table: nothing sent, still handled
    key(false, Qt::Key_AltGr);
    EXPECT_EQ(sent, (std::vector<std::string>{"key_down 65", "key_down 65", "key_up 65",
                                              "key_down 16", "key_up 16"}));
    EXPECT_EQ(beneath->keys, 0);
}

TEST_F(ScreenViewTest, PersianLettersGoAsTheKeysAtTheirPlace) {
    controlled();
    QTest::mouseClick(&window, Qt::LeftButton, {}, QPoint(10, 10));  // takes the focus
    sent.clear();
#if defined(_WIN32)
    const quint32 scanCodeOfA = 30, virtualKeyOfA = 'A';  // scan code; its virtual key
#else
    const quint32 scanCodeOfA = 38, virtualKeyOfA = 0x0634;  // XKB key code; keysym of the letter
#endif
    // Sheen, on the A key of a Persian layout.
    for (QEvent::Type type : {QEvent::KeyPress, QEvent::KeyRelease}) {
        QKeyEvent event(type, 0x0634, Qt::NoModifier, scanCodeOfA, virtualKeyOfA, 0,
                        QString(QChar(0x0634)));
        QCoreApplication::sendEvent(&window, &event);
    }
    const std::string a = std::to_string('A' | keyAtPlaceBit);
    EXPECT_EQ(sent, (std::vector<std::string>{"key_down " + a, "key_up " + a}));
    EXPECT_EQ(beneath->keys, 0);
}

TEST_F(ScreenViewTest, WithoutInputItTakesNoFocusAndSendsNothing) {
    beneath->forceActiveFocus();
    QTest::mousePress(&window, Qt::RightButton, {}, QPoint(50, 50));
    QTest::mouseRelease(&window, Qt::RightButton, {}, QPoint(50, 50));
    QTest::mouseMove(&window, QPoint(30, 30));
    QTest::mouseMove(&window, QPoint(60, 30));
    key(true, Qt::Key_A);
    EXPECT_FALSE(view->hasActiveFocus());
    EXPECT_EQ(beneath->presses, 1);
    EXPECT_EQ(beneath->keys, 1);
    // Taking the input away again makes the view view-only as well.
    controlled();
    view->setInputCallback({});
    QTest::mousePress(&window, Qt::LeftButton, {}, QPoint(50, 50));
    QTest::mouseRelease(&window, Qt::LeftButton, {}, QPoint(50, 50));
    QTest::mouseMove(&window, QPoint(30, 30));
    QTest::qWait(3 * int(HoverMoves::interval.count()));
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

// The host stops sharing while a picture of its screen is still being composed: once "The host
// stopped sharing" is up, that picture must not come back, and the next share shows again.
TEST_F(ScreenViewTest, APictureStillComposedWhenTheShareStopsIsNeverShown) {
    testing::FakeSessionDataSource source;
    SessionRepositoryImpl repository(source);
    QtScreenCanvas canvas;
    SessionController controller(repository, &canvas, QStringLiteral("test-device"));
    view->setCanvas(&canvas);
    std::vector<std::uint64_t> shownSequences;
    QObject::connect(view, &ScreenView::pictureShown,
                     [&](quint64 sequence, qint64) { shownSequences.push_back(sequence); });
    controller.startViewer(QStringLiteral("HD1"), QString());
    const testing::FakeStream& stream = source.streams.back();
    stream.send(SessionActive{QStringLiteral("Host"), {SessionPermission::view}});

    QImage pixels(256, 256, QImage::Format_RGB32);
    pixels.fill(Qt::red);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(pixels.save(&buffer, "JPEG"));
    stream.send(ScreenFrame{jpeg, 256, 256, 0, 0});
    stream.send(ScreenStopped{});
    ASSERT_TRUE(controller.state().screenStopped);
    bool cameBack = false;
    QObject::connect(&canvas, &QtScreenCanvas::changed,
                     [&] { cameBack = cameBack || !canvas.image().isNull(); });
    ASSERT_TRUE(processEventsUntil([&] { return !canvas.draining(); }));
    EXPECT_FALSE(cameBack);
    EXPECT_TRUE(canvas.image().isNull());
    EXPECT_EQ(view->pictureWidth(), 0);
    EXPECT_EQ(window.grabWindow().pixelColor(100, 50), QColor(Qt::black));

    // Sharing again: its first picture shows, and the view says when it reached the screen.
    QByteArray rgba;
    for (int i = 0; i < 50 * 50; ++i) {
        rgba.append("\x00\x00\xff\xff", 4);
    }
    stream.send(ScreenImage{50, 50, rgba});
    EXPECT_FALSE(controller.state().screenStopped);
    ASSERT_TRUE(processEventsUntil([&] { return !canvas.draining(); }));
    EXPECT_EQ(window.grabWindow().pixelColor(100, 50), QColor(Qt::blue));
    ASSERT_TRUE(processEventsUntil([&] {
        return !shownSequences.empty() &&
               shownSequences.back() == canvas.picture()->sequence();
    }));
}

TEST_F(ScreenViewTest, GrabsTheKeyboardOnlyWhileWantedFocusedAndControlled) {
    std::vector<bool> requests;
    view->setKeyboardGrabber([&](bool grab) {
        requests.push_back(grab);
        return true;
    });
    view->setGrabKeyboard(true);
    EXPECT_FALSE(view->keyboardGrabbed()) << "view-only: nothing to send the keys to";
    controlled();
    EXPECT_FALSE(view->keyboardGrabbed()) << "not before the view has the focus";
    QTest::mouseClick(&window, Qt::LeftButton, {}, QPoint(10, 10));  // takes the focus
    EXPECT_TRUE(view->keyboardGrabbed());
    beneath->forceActiveFocus();
    EXPECT_FALSE(view->keyboardGrabbed()) << "let go with the focus";
    view->forceActiveFocus();
    EXPECT_TRUE(view->keyboardGrabbed());
    view->setGrabKeyboard(false);  // full screen left
    EXPECT_FALSE(view->keyboardGrabbed());
    view->setGrabKeyboard(true);
    view->setInputCallback({});  // control taken away
    EXPECT_FALSE(view->keyboardGrabbed());
    EXPECT_EQ(requests, (std::vector<bool>{true, false, true, false, true, false}));

    // A grab the platform refuses is not reported as held.
    view->setKeyboardGrabber([](bool) { return false; });
    controlled();
    EXPECT_FALSE(view->keyboardGrabbed());
}

// Escape while it may be the way out of full screen: held back until it is known to be a short
// press (then the host's), held long enough (then the viewer's alone), or followed by another
// key (then the host's at once, in order).
enum class Step { escDown, escRepeat, escUp, aDown, aUp, outlast, loseFocus, holdOff };

struct EscapeCase {
    const char* name;
    bool hold;  // holdEscapeToLeave
    std::vector<Step> steps;
    std::vector<std::string> sent;
    bool held;  // escapeHeld emitted
};

class EscapeHoldTest : public ScreenViewTest, public ::testing::WithParamInterface<EscapeCase> {};

TEST_P(EscapeHoldTest, SendsOrTakesEscape) {
    const EscapeCase& c = GetParam();
    controlled();
    view->setHoldEscapeToLeave(c.hold);
    QTest::mouseClick(&window, Qt::LeftButton, {}, QPoint(10, 10));  // takes the focus
    sent.clear();
    int held = 0;
    QObject::connect(view, &ScreenView::escapeHeld, [&] { ++held; });
    for (Step step : c.steps) {
        switch (step) {
            case Step::escDown:
                key(true, Qt::Key_Escape);
                break;
            case Step::escRepeat:
                key(true, Qt::Key_Escape, true);
                key(false, Qt::Key_Escape, true);
                break;
            case Step::escUp:
                key(false, Qt::Key_Escape);
                break;
            case Step::aDown:
                key(true, Qt::Key_A);
                break;
            case Step::aUp:
                key(false, Qt::Key_A);
                break;
            case Step::outlast:
                // Well past the hold time, with the event loop running.
                QTest::qWait(int(ScreenView::escapeHoldTime.count() * 3 / 2));
                break;
            case Step::loseFocus:
                beneath->forceActiveFocus();
                break;
            case Step::holdOff:
                view->setHoldEscapeToLeave(false);
                break;
        }
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(held, c.held ? 1 : 0);
    EXPECT_EQ(beneath->keys, 0) << "Escape went past the view";
}

using enum Step;
INSTANTIATE_TEST_SUITE_P(
    Cases, EscapeHoldTest,
    ::testing::Values(
        EscapeCase{"ordinaryWithoutHold", false, {escDown, escRepeat, outlast, escUp},
                   {"key_down 27", "key_down 27", "key_up 27"}, false},
        EscapeCase{"shortPressReachesTheHost", true, {escDown, escRepeat, escUp},
                   {"key_down 27", "key_up 27"}, false},
        EscapeCase{"longPressIsTheViewers", true, {escDown, escRepeat, outlast, escRepeat, escUp},
                   {}, true},
        EscapeCase{"anotherKeyKeepsTheOrder", true, {escDown, aDown, aUp, outlast, escUp},
                   {"key_down 27", "key_down 65", "key_up 65", "key_up 27"}, false},
        EscapeCase{"releaseOfAnEarlierKey", true, {aDown, escDown, aUp, escUp},
                   {"key_down 65", "key_down 27", "key_up 65", "key_up 27"}, false},
        EscapeCase{"theFocusGoesFirst", true, {escDown, loseFocus, outlast}, {}, false},
        EscapeCase{"fullScreenLeftWhileDown", true, {escDown, holdOff, escRepeat, outlast, escUp},
                   {"key_down 27", "key_down 27", "key_up 27"}, false},
        EscapeCase{"aNewPressAfterTheWayOut", true,
                   {escDown, outlast, escUp, holdOff, escDown, escUp},
                   {"key_down 27", "key_up 27"}, true}),
    [](const ::testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.name); });

// A 400 x 400 picture, red on its left half and blue on its right, shown in the 200 x 100 view.
class ScaledScreenViewTest : public ScreenViewTest {
  protected:
    void SetUp() override {
        ScreenViewTest::SetUp();
        view->setCanvas(&canvas);
        QImage picture(400, 400, QImage::Format_RGBA8888);
        picture.fill(Qt::red);
        for (int y = 0; y < 400; ++y) {
            for (int x = 200; x < 400; ++x) {
                picture.setPixelColor(x, y, Qt::blue);
            }
        }
        canvas.applyImage(ScreenImage{400, 400,
                                      QByteArray(reinterpret_cast<const char*>(picture.constBits()),
                                                 picture.sizeInBytes())});
        ASSERT_TRUE(processEventsUntil([&] { return !canvas.draining(); }));
        controlled();
    }

    std::string clickAt(QPoint at) {
        sent.clear();
        QTest::mouseClick(&window, Qt::LeftButton, {}, at);
        return sent.empty() ? std::string("nothing") : sent.front();
    }

    QtScreenCanvas canvas;
};

TEST_F(ScaledScreenViewTest, PointerLandsOnThePictureInFitAndActualSize) {
    // Fit: 100 x 100 in the middle of the view, bars of 50 on either side.
    EXPECT_FALSE(view->actualSize());
    EXPECT_EQ(view->pictureRect(), QRectF(50, 0, 100, 100));
    EXPECT_EQ(clickAt({75, 25}), "mouse_move 0.25 0.25");
    EXPECT_EQ(clickAt({20, 50}), "mouse_move 0 0.5");  // on the bar: the host's left edge
    QImage drawn = window.grabWindow();
    EXPECT_EQ(drawn.pixelColor(60, 50), QColor(Qt::red));
    EXPECT_EQ(drawn.pixelColor(140, 50), QColor(Qt::blue));
    EXPECT_EQ(drawn.pixelColor(20, 50), QColor(Qt::black));

    // Actual size: the picture's own pixels from its top-left corner.
    view->setActualSize(true);
    EXPECT_EQ(view->pictureWidth(), 400);
    EXPECT_EQ(view->pictureHeight(), 400);
    EXPECT_EQ(clickAt({100, 50}), "mouse_move 0.25 0.125");
    drawn = window.grabWindow();
    EXPECT_EQ(drawn.pixelColor(10, 50), QColor(Qt::red));
    EXPECT_EQ(drawn.pixelColor(190, 50), QColor(Qt::red));

    // Scrolled to the right half and down: the same view point is further on in the picture.
    view->setScrollX(150);
    view->setScrollY(100);
    EXPECT_EQ(clickAt({100, 50}), "mouse_move 0.625 0.375");
    drawn = window.grabWindow();
    EXPECT_EQ(drawn.pixelColor(40, 50), QColor(Qt::red));   // picture x 190
    EXPECT_EQ(drawn.pixelColor(60, 50), QColor(Qt::blue));  // picture x 210

    // The offset stays within the overhang: 200 across, 300 down.
    view->setScrollX(1000);
    view->setScrollY(-20);
    EXPECT_EQ(view->scrollX(), 200);
    EXPECT_EQ(view->scrollY(), 0);
    EXPECT_EQ(clickAt({150, 60}), "mouse_move 0.875 0.15");
    EXPECT_EQ(window.grabWindow().pixelColor(100, 50), QColor(Qt::blue));

    // Back to fit: the offset no longer moves the picture.
    view->setActualSize(false);
    EXPECT_EQ(clickAt({75, 25}), "mouse_move 0.25 0.25");
}

TEST_F(ScaledScreenViewTest, AHoverOffThePictureGivesOneMoveToItsEdge) {
    useFakeClock();
    // The picture spans x 50…150 of the view; the bars lie either side.
    const auto hoverAt = [&](QPoint at) {
        now += HoverMoves::interval;
        QTest::mouseMove(&window, at);
    };
    // The first move brings the pointer into the window.
    hoverAt({60, 10});
    sent.clear();
    hoverAt({75, 25});
    hoverAt({40, 30});
    hoverAt({20, 40});
    hoverAt({5, 50});
    hoverAt({100, 50});
    hoverAt({190, 20});
    hoverAt({170, 60});
    EXPECT_EQ(sent, (std::vector<std::string>{"mouse_move 0.25 0.25", "mouse_move 0 0.3",
                                              "mouse_move 0.5 0.5", "mouse_move 1 0.2"}));
}

TEST_F(ScaledScreenViewTest, AViewOnlyWheelScrollsTheActualSizePicture) {
    view->setInputCallback({});
    view->setActualSize(true);
    const QPointF at(100, 50);
    QWheelEvent towardTheUser(at, window.mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&window, &towardTheUser);
    EXPECT_EQ(view->scrollY(), 100);
    EXPECT_EQ(view->scrollX(), 0);
    // With control the wheel is the host's.
    controlled();
    QWheelEvent again(at, window.mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&window, &again);
    EXPECT_EQ(view->scrollY(), 100);
    EXPECT_EQ(sent, (std::vector<std::string>{"mouse_scroll 0 -1"}));
}

}  // namespace
}  // namespace varnik::app
