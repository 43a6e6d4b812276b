// The screen canvas composes real JPEG tiles and RGBA pictures on its worker into the picture the
// views draw from, and tells the UI thread.

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include <memory>
#include <vector>

#include "features/connection/presentation/qt_screen_canvas.hpp"
#include "flat_jpeg.hpp"
#include "gui_test_support.hpp"

namespace varnik::app {
namespace {

using testing::guiApplication;
using testing::processEventsUntil;

QByteArray jpeg(QSize size, QColor color) {
    const QByteArray bytes = testing::flatJpeg(size, color);
    EXPECT_FALSE(bytes.isEmpty());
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

// A tile that reaches past the picture's edge (a peer's mistake or malice) is drawn as far as the
// picture goes and nothing is written beyond it; one wholly outside changes nothing.
TEST_F(ScreenCanvasTest, ATileReachingPastThePictureIsClipped) {
    canvas->applyImage(rgbaImage({64, 64}, blue));
    ASSERT_TRUE(drained());
    canvas->apply(tile(red, {32, 32}, {64, 64}, {48, 48}));
    canvas->apply(tile(green, {32, 32}, {64, 64}, {64, 0}));
    ASSERT_TRUE(drained());
    const QImage picture = canvas->image();
    ASSERT_EQ(picture.size(), QSize(64, 64));
    EXPECT_TRUE(near(picture, {63, 63}, red));
    EXPECT_TRUE(near(picture, {50, 50}, red));
    EXPECT_TRUE(near(picture, {47, 63}, blue));
    EXPECT_TRUE(near(picture, {63, 10}, blue));
    EXPECT_TRUE(near(picture, {63, 47}, blue));
}

TEST_F(ScreenCanvasTest, WaitingTilesAreDrawnInTheirOrder) {
    const QSize size{32, 32};
    const QSize frame{64, 32};
    const ScreenFrame tiles[] = {tile(red, size, frame, {0, 0}), tile(green, size, frame, {32, 0}),
                                 tile(blue, size, frame, {32, 0})};
    // The first is on the worker while the others wait: they go together, later over earlier.
    for (const ScreenFrame& t : tiles) {
        canvas->apply(t);
    }
    ASSERT_TRUE(drained());
    ASSERT_FALSE(shown.empty());
    EXPECT_TRUE(near(shown.back(), {5, 5}, red));
    EXPECT_TRUE(near(shown.back(), {40, 5}, blue));
    EXPECT_EQ(shown.back().format(), ScreenPicture::format);
}

TEST_F(ScreenCanvasTest, ANewerPictureMakesWhatWaitsBeforeItMoot) {
    canvas->apply(tile(red, {8, 8}, {8, 8}, {0, 0}));
    canvas->applyImage(rgbaImage({8, 8}, green));
    canvas->applyImage(rgbaImage({8, 8}, blue));
    ASSERT_TRUE(drained());
    ASSERT_FALSE(shown.empty());
    EXPECT_TRUE(near(canvas->image(), {4, 4}, blue));
}

TEST_F(ScreenCanvasTest, ClearDropsThePictureWhatWaitsAndWhatIsBeingComposed) {
    canvas->applyImage(rgbaImage({8, 8}, blue));
    ASSERT_TRUE(drained());
    shown.clear();
    canvas->apply(tile(red, {8, 8}, {8, 8}, {0, 0}));     // on the worker, or about to be
    canvas->apply(tile(green, {8, 8}, {8, 8}, {0, 0}));   // waits behind it
    canvas->clear();
    EXPECT_TRUE(canvas->image().isNull());
    ASSERT_TRUE(drained());
    // Only the clear itself is told: what was composed for the old share never lands.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown[0].isNull());
    EXPECT_TRUE(canvas->image().isNull());
    // The next share's picture shows as usual.
    canvas->applyImage(rgbaImage({8, 8}, green));
    ASSERT_TRUE(drained());
    EXPECT_TRUE(near(canvas->image(), {4, 4}, green));
}

// What the render thread learns from the picture: which rows to upload since it last drew.
TEST_F(ScreenCanvasTest, ThePictureTellsWhatChangedSinceASequence) {
    const auto& picture = *canvas->picture();
    const auto changedSince = [&](std::uint64_t since) {
        QRegion changed;
        picture.read(since, [&](const QImage&, const QRegion& region, std::uint64_t) {
            changed = region;
        });
        return changed;
    };
    canvas->applyImage(rgbaImage({64, 64}, blue));
    ASSERT_TRUE(drained());
    const std::uint64_t whole = picture.sequence();
    EXPECT_EQ(changedSince(whole - 1), QRegion(0, 0, 64, 64)) << "a whole picture is all new";
    EXPECT_EQ(changedSince(whole), QRegion()) << "nothing changed since";

    canvas->apply(tile(red, {16, 8}, {64, 64}, {8, 16}));
    ASSERT_TRUE(drained());
    canvas->apply(tile(green, {8, 8}, {64, 64}, {40, 48}));
    ASSERT_TRUE(drained());
    EXPECT_EQ(picture.sequence(), whole + 2) << "tiles of the shown size are drawn in place";
    EXPECT_EQ(changedSince(whole), QRegion(8, 16, 16, 8) + QRegion(40, 48, 8, 8));
    EXPECT_EQ(changedSince(whole + 1), QRegion(40, 48, 8, 8));
    EXPECT_EQ(changedSince(0), QRegion(0, 0, 64, 64)) << "from before the whole picture";

    // A reader that fell far behind gets everything.
    for (int i = 0; i < 40; ++i) {
        canvas->apply(tile(i % 2 ? red : green, {8, 8}, {64, 64}, {0, 0}));
        ASSERT_TRUE(drained());
    }
    EXPECT_EQ(changedSince(whole + 1), QRegion(0, 0, 64, 64));
    EXPECT_EQ(changedSince(picture.sequence() - 1), QRegion(0, 0, 8, 8));

    // A composition for a generation that a clear ended is refused.
    const std::uint64_t old = picture.generation();
    canvas->clear();
    QImage late(64, 64, ScreenPicture::format);
    late.fill(Qt::red);
    EXPECT_FALSE(canvas->picture()->replace(old, late));
    EXPECT_FALSE(canvas->picture()->paintOver(old, {64, 64}, [](QImage&) { return QRect(); }));
    EXPECT_TRUE(canvas->image().isNull());
}

// `jpeg` with the size in its frame header replaced: a decoder would allocate for the declared
// size while the data holds far fewer pixels.
QByteArray declaring(QByteArray jpeg, QSize size) {
    for (qsizetype i = 0; i + 9 <= jpeg.size(); ++i) {
        const auto marker = uchar(jpeg[i + 1]);
        // SOF0, SOF1 or SOF2: marker, length (2), precision (1), height (2), width (2).
        if (uchar(jpeg[i]) == 0xff && marker >= 0xc0 && marker <= 0xc2) {
            jpeg[i + 5] = char(size.height() >> 8);
            jpeg[i + 6] = char(size.height());
            jpeg[i + 7] = char(size.width() >> 8);
            jpeg[i + 8] = char(size.width());
            return jpeg;
        }
    }
    ADD_FAILURE() << "no frame header in the JPEG";
    return jpeg;
}

// A host that floods the viewer with tiles whose headers declare the largest picture there is
// (a few bytes of data each, padded to a mebibyte) cannot make the canvas hold more than its
// bounds: the waiting tiles stay within their count and bytes, no tile is decoded larger than
// its picture, and the last tile, a true one, is drawn.
TEST_F(ScreenCanvasTest, AFloodOfTilesDeclaringHugeSizesKeepsTheCanvasBounded) {
    const QSize frame{640, 480};
    canvas->applyImage(rgbaImage(frame, blue));
    ASSERT_TRUE(drained());
    QByteArray huge = declaring(jpeg({16, 16}, red), {16384, 16384});
    huge.append(QByteArray(1 << 20, '\0'));  // after the image's end, where decoders stop
    const int flood = 200;
    for (int i = 0; i < flood; ++i) {
        canvas->apply(ScreenFrame{.jpeg = huge,
                                  .frameWidth = std::uint32_t(frame.width()),
                                  .frameHeight = std::uint32_t(frame.height())});
    }
    canvas->apply(tile(green, {16, 16}, frame, {8, 8}));
    ASSERT_TRUE(drained());

    const QtScreenCanvas::Bookkeeping books = canvas->bookkeeping();
    EXPECT_LE(books.mostWaitingTiles, QtScreenCanvas::maxWaitingTiles);
    EXPECT_LE(books.mostWaitingBytes, QtScreenCanvas::maxWaitingBytes);
    EXPECT_LE(books.largestDecodeBuffer, std::size_t(frame.width()) * frame.height() * 4)
        << "a tile was decoded at the size its header declared";
    const QImage picture = canvas->image();
    ASSERT_EQ(picture.size(), frame);
    EXPECT_TRUE(near(picture, {12, 12}, green));
    EXPECT_TRUE(near(picture, {100, 100}, blue)) << "no declared-huge tile was drawn";
}

// The waiting queue lets the oldest tiles go, never the newest: a flood of true tiles ends with
// the last one drawn, and no more than the bound ever waited.
TEST_F(ScreenCanvasTest, AFloodOfTrueTilesDropsTheOldestAndDrawsTheNewest) {
    const QSize frame{64, 64};
    canvas->applyImage(rgbaImage(frame, blue));
    ASSERT_TRUE(drained());
    const ScreenFrame older = tile(red, {64, 16}, frame, {0, 0});
    const std::size_t flood = 4 * QtScreenCanvas::maxWaitingTiles;
    for (std::size_t i = 0; i < flood; ++i) {
        canvas->apply(older);
    }
    canvas->apply(tile(green, {64, 16}, frame, {0, 0}));
    ASSERT_TRUE(drained());
    const QtScreenCanvas::Bookkeeping books = canvas->bookkeeping();
    EXPECT_LE(books.mostWaitingTiles, QtScreenCanvas::maxWaitingTiles);
    EXPECT_TRUE(near(canvas->image(), {32, 8}, green));
    EXPECT_TRUE(near(canvas->image(), {32, 40}, blue));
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
