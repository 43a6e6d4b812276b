// The screen view drawing through OpenGL, as the app does on an X display: a window on a private
// Xvfb, its scene graph on Mesa's software OpenGL. Tiles drawn into the picture reach the window
// through the view's own texture, which takes only the changed rows; the rows around them must
// stay as they were, and a new picture size must get a new texture.

#include <gtest/gtest.h>

#include <QApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTest>

#include <memory>
#include <optional>

#include "features/connection/presentation/qt_screen_canvas.hpp"
#include "flat_jpeg.hpp"
#include "features/connection/presentation/screen_view.hpp"
#include "support/scoped_env.hpp"
#include "support/x_server.hpp"

// Mesa keeps what it allocated for its software OpenGL until the process ends, under frames the
// leak checker cannot unwind through. The view's own code is checked for leaks by
// app_screen_view_test, which draws the same pictures with Qt's software renderer.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "detect_leaks=0";
}

namespace varnik::app {
namespace {

using varnik::testing::find_program;
using varnik::testing::ScopedEnv;
using varnik::testing::TempDir;
using varnik::testing::XServer;

QByteArray jpeg(QSize size, QColor color) {
    const QByteArray bytes = testing::flatJpeg(size, color);
    EXPECT_FALSE(bytes.isEmpty());
    return bytes;
}

ScreenImage solid(QSize size, QColor color) {
    QImage image(size, QImage::Format_RGBA8888);
    image.fill(color);
    return ScreenImage{std::uint32_t(size.width()), std::uint32_t(size.height()),
                       QByteArray(reinterpret_cast<const char*>(image.constBits()),
                                  image.sizeInBytes())};
}

bool near(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) <= 8 && std::abs(a.green() - b.green()) <= 8 &&
           std::abs(a.blue() - b.blue()) <= 8;
}

TEST(ScreenViewOpenGl, TilesReachTheWindowAndTheRowsAroundThemStay) {
    auto xvfb = find_program("Xvfb");
    if (!xvfb) {
        GTEST_SKIP() << "Xvfb is not installed (./x test installs it)";
    }
    TempDir dir;
    auto server = XServer::start({xvfb->string(), "-screen", "0", "640x480x24", "-nolisten", "tcp"},
                                 dir.path() / "xvfb.log");
    ASSERT_TRUE(server) << server.error();
    ScopedEnv display("DISPLAY", server->display());
    ScopedEnv platform("QT_QPA_PLATFORM", "xcb");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    static int argc = 1;
    static char name[] = "app_screen_view_gl_test";
    static char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    {
        QQuickWindow window;
        window.resize(256, 128);
        window.setColor(Qt::black);
        auto* view = new ScreenView(window.contentItem());
        view->setSize({256, 128});
        QtScreenCanvas canvas;
        view->setCanvas(&canvas);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        ASSERT_EQ(window.rendererInterface()->graphicsApi(), QSGRendererInterface::OpenGL);

        std::optional<std::uint64_t> shown;
        QObject::connect(view, &ScreenView::pictureShown,
                         [&](quint64 sequence, qint64) { shown = sequence; });
        // Waits until a frame with the canvas's latest picture went to the screen.
        const auto onScreen = [&] {
            return QTest::qWaitFor([&] {
                return !canvas.draining() && shown == canvas.picture()->sequence();
            }, 30000);
        };
        // One picture pixel per window pixel.
        canvas.applyImage(solid({256, 128}, Qt::blue));
        ASSERT_TRUE(onScreen());
        QImage drawn = window.grabWindow();
        EXPECT_TRUE(near(drawn.pixelColor(10, 10), Qt::blue));
        EXPECT_TRUE(near(drawn.pixelColor(250, 120), Qt::blue));

        // Two bands apart: the rows between and around them keep the whole picture's colour.
        canvas.apply(ScreenFrame{jpeg({256, 16}, Qt::red), 256, 128, 0, 16});
        canvas.apply(ScreenFrame{jpeg({64, 16}, Qt::green), 256, 128, 128, 96});
        ASSERT_TRUE(onScreen());
        drawn = window.grabWindow();
        EXPECT_TRUE(near(drawn.pixelColor(10, 8), Qt::blue));
        EXPECT_TRUE(near(drawn.pixelColor(10, 20), Qt::red));
        EXPECT_TRUE(near(drawn.pixelColor(250, 31), Qt::red));
        EXPECT_TRUE(near(drawn.pixelColor(10, 40), Qt::blue));
        EXPECT_TRUE(near(drawn.pixelColor(150, 100), Qt::green));
        EXPECT_TRUE(near(drawn.pixelColor(100, 100), Qt::blue));
        EXPECT_TRUE(near(drawn.pixelColor(10, 120), Qt::blue));

        // Later tiles over earlier ones, several changes between two frames.
        canvas.apply(ScreenFrame{jpeg({32, 8}, Qt::yellow), 256, 128, 0, 20});
        canvas.apply(ScreenFrame{jpeg({32, 8}, Qt::white), 256, 128, 0, 60});
        ASSERT_TRUE(onScreen());
        drawn = window.grabWindow();
        EXPECT_TRUE(near(drawn.pixelColor(10, 22), Qt::yellow));
        EXPECT_TRUE(near(drawn.pixelColor(100, 22), Qt::red));
        EXPECT_TRUE(near(drawn.pixelColor(10, 62), Qt::white));

        // A new size: a new texture, the whole new picture.
        canvas.applyImage(solid({128, 64}, Qt::green));
        ASSERT_TRUE(onScreen());
        drawn = window.grabWindow();
        EXPECT_TRUE(near(drawn.pixelColor(10, 10), Qt::green));
        EXPECT_TRUE(near(drawn.pixelColor(250, 120), Qt::green));

        // Cleared: nothing drawn.
        canvas.clear();
        EXPECT_TRUE(near(window.grabWindow().pixelColor(128, 64), Qt::black));
    }
}

}  // namespace
}  // namespace varnik::app
