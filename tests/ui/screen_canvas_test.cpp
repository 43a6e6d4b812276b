// The screen canvas composes real JPEG tiles and RGBA pictures on its worker and swaps them in on
// the UI thread.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QColor>
#include <QImage>

#include <memory>
#include <vector>

#include "features/connection/presentation/qt_screen_canvas.hpp"
#include "gui_test_support.hpp"

namespace varnik::app {
namespace {

using testing::guiApplication;
using testing::processEventsUntil;

QByteArray jpeg(QSize size, QColor color) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(color);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, "JPEG", 100));
    return bytes;
}

ScreenFrame tile(QColor color, QSize size, QSize frame, QPoint at) {
    return ScreenFrame{.jpeg = jpeg(size, color),
                       .frameWidth = std::uint32_t(frame.width()),
                       .frameHeight = std::uint32_t(frame.height()),
                       .x = std::uint32_t(at.x()),
                       .y = std::uint32_t(at.y())};
}

ScreenImage rgbaImage(QSize size, QColor color) {
    QByteArray rgba;
    for (int i = 0; i < size.width() * size.height(); ++i) {
        rgba.append(char(color.red())).append(char(color.green())).append(char(color.blue()));
        rgba.append(char(color.alpha()));
    }
    return ScreenImage{std::uint32_t(size.width()), std::uint32_t(size.height()), rgba};
}

// JPEG is lossy even at quality 100; flat colours come back within a few steps.
::testing::AssertionResult near(const QImage& image, QPoint at, QColor expected) {
    const QColor actual = image.pixelColor(at);
    const int tolerance = 8;
    if (std::abs(actual.red() - expected.red()) <= tolerance &&
        std::abs(actual.green() - expected.green()) <= tolerance &&
        std::abs(actual.blue() - expected.blue()) <= tolerance &&
        std::abs(actual.alpha() - expected.alpha()) <= tolerance) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "pixel (" << at.x() << ", " << at.y() << ") is "
           << actual.name(QColor::HexArgb).toStdString() << ", expected "
           << expected.name(QColor::HexArgb).toStdString();
}

const QColor red(255, 0, 0);
const QColor green(0, 255, 0);
const QColor blue(0, 0, 255);
const QColor transparent(0, 0, 0, 0);

class ScreenCanvasTest : public ::testing::Test {
  protected:
    void SetUp() override {
        guiApplication();
        canvas = std::make_unique<QtScreenCanvas>();
        QObject::connect(canvas.get(), &QtScreenCanvas::changed,
                         [this] { shown.push_back(canvas->image()); });
    }

    bool drained() {
        return processEventsUntil([this] { return !canvas->draining(); });
    }

    std::unique_ptr<QtScreenCanvas> canvas;
    std::vector<QImage> shown;  // the picture after every change, in order
};

TEST_F(ScreenCanvasTest, FirstTileGivesTheSizeWhenTheFrameWidthIsZero) {
    canvas->apply(tile(red, {48, 24}, {0, 0}, {0, 0}));
    ASSERT_TRUE(drained());
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(canvas->image().size(), QSize(48, 24));
    EXPECT_TRUE(near(canvas->image(), {47, 23}, red));
}

TEST_F(ScreenCanvasTest, TilesAreDrawnOverAWholePictureOfTheSameSize) {
    canvas->applyImage(rgbaImage({64, 64}, blue));
    ASSERT_TRUE(drained());
    canvas->apply(tile(red, {32, 32}, {64, 64}, {32, 32}));
    ASSERT_TRUE(drained());
    ASSERT_EQ(shown.size(), 2u);
    const QImage picture = canvas->image();
    EXPECT_EQ(picture.size(), QSize(64, 64));
    EXPECT_TRUE(near(picture, {5, 5}, blue));
    EXPECT_TRUE(near(picture, {60, 5}, blue));
    EXPECT_TRUE(near(picture, {40, 40}, red));
    // The shown picture was not painted over in place.
    EXPECT_TRUE(near(shown[0], {40, 40}, blue));
}

TEST_F(ScreenCanvasTest, ANewScreenSizeStartsFromATransparentPicture) {
    canvas->applyImage(rgbaImage({64, 64}, blue));
    ASSERT_TRUE(drained());
    canvas->apply(tile(red, {16, 16}, {32, 32}, {16, 0}));
    ASSERT_TRUE(drained());
    const QImage picture = canvas->image();
    ASSERT_EQ(picture.size(), QSize(32, 32));
    EXPECT_TRUE(near(picture, {20, 5}, red));
    EXPECT_TRUE(near(picture, {5, 5}, transparent));
    EXPECT_TRUE(near(picture, {20, 20}, transparent));
}

TEST_F(ScreenCanvasTest, TilesArrivingDuringACompositionFormTheNextBatch) {
    const QSize size{32, 32};
    const QSize frame{64, 32};
    canvas->apply(tile(red, size, frame, {0, 0}));
    // The first batch is on the worker; these two wait and then go as one, later over earlier.
    canvas->apply(tile(green, size, frame, {32, 0}));
    canvas->apply(tile(blue, size, frame, {32, 0}));
    ASSERT_TRUE(drained());
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_TRUE(near(shown[0], {5, 5}, red));
    EXPECT_TRUE(near(shown[0], {40, 5}, transparent));
    EXPECT_TRUE(near(shown[1], {5, 5}, red));
    EXPECT_TRUE(near(shown[1], {40, 5}, blue));
}

TEST_F(ScreenCanvasTest, ANewerWaitingPictureReplacesAnOlderOne) {
    canvas->apply(tile(red, {8, 8}, {8, 8}, {0, 0}));
    canvas->applyImage(rgbaImage({8, 8}, green));
    canvas->applyImage(rgbaImage({8, 8}, blue));
    ASSERT_TRUE(drained());
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_TRUE(near(shown[0], {4, 4}, red));
    EXPECT_TRUE(near(shown[1], {4, 4}, blue));
}

TEST_F(ScreenCanvasTest, ClearDropsThePictureAndWhatWaits) {
    canvas->applyImage(rgbaImage({8, 8}, blue));
    ASSERT_TRUE(drained());
    canvas->apply(tile(red, {8, 8}, {8, 8}, {0, 0}));
    canvas->apply(tile(green, {8, 8}, {8, 8}, {0, 0}));  // waits behind the first
    canvas->clear();
    EXPECT_TRUE(canvas->image().isNull());
    ASSERT_TRUE(drained());
    // The composition already running still lands (the canvas lives on); the waiting tile is gone.
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_TRUE(shown[1].isNull());
    EXPECT_TRUE(near(canvas->image(), {4, 4}, red));
}

TEST_F(ScreenCanvasTest, AfterDisposeNothingIsKeptOrTold) {
    canvas->apply(tile(red, {8, 8}, {8, 8}, {0, 0}));
    canvas->dispose();
    ASSERT_TRUE(drained());
    canvas->apply(tile(red, {8, 8}, {8, 8}, {0, 0}));
    canvas->applyImage(rgbaImage({8, 8}, blue));
    EXPECT_FALSE(canvas->draining());
    EXPECT_TRUE(canvas->image().isNull());
    EXPECT_TRUE(shown.empty());
}

TEST_F(ScreenCanvasTest, DestroyingTheCanvasDuringACompositionIsSafe) {
    canvas->apply(tile(red, {256, 256}, {256, 256}, {0, 0}));
    canvas.reset();
    // The worker's result has nowhere to go; a round of events must not reach the dead canvas.
    QCoreApplication::processEvents();
    EXPECT_TRUE(shown.empty());
}

// A step that fails ends the drain quietly; the next event starts a new one.
struct BrokenCase {
    const char* name;
    std::function<void(QtScreenCanvas&)> feed;
};

class BrokenInputTest : public ScreenCanvasTest,
                        public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenInputTest, StopsTheDrainAndTheNextEventDrainsAgain) {
    GetParam().feed(*canvas);
    ASSERT_TRUE(drained());
    EXPECT_TRUE(shown.empty());
    EXPECT_TRUE(canvas->image().isNull());
    canvas->apply(tile(green, {8, 8}, {8, 8}, {0, 0}));
    ASSERT_TRUE(drained());
    EXPECT_TRUE(near(canvas->image(), {4, 4}, green));
}

INSTANTIATE_TEST_SUITE_P(
    Broken, BrokenInputTest,
    ::testing::Values(BrokenCase{"NotAJpeg",
                                 [](QtScreenCanvas& c) {
                                     c.apply(ScreenFrame{.jpeg = QByteArray("not a jpeg"),
                                                         .frameWidth = 8,
                                                         .frameHeight = 8});
                                 }},
                      BrokenCase{"TruncatedJpeg",
                                 [](QtScreenCanvas& c) {
                                     c.apply(ScreenFrame{.jpeg = jpeg({8, 8}, red).left(20),
                                                         .frameWidth = 8,
                                                         .frameHeight = 8});
                                 }},
                      BrokenCase{"ImplausibleScreenSize",
                                 [](QtScreenCanvas& c) {
                                     c.apply(tile(red, {8, 8}, {65535, 65535}, {0, 0}));
                                 }},
                      BrokenCase{"PixelsShortOfTheSize",
                                 [](QtScreenCanvas& c) {
                                     ScreenImage image = rgbaImage({8, 8}, red);
                                     image.rgba.chop(4);
                                     c.applyImage(image);
                                 }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnik::app
