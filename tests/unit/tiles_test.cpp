/*
 * Tests how a captured BGRA frame is cut into bands of 128 rows, compared with the previous frame
 * and sent as one JPEG per changed band. Synthetic frames go through the encoder, and the
 * resulting tiles are decoded again with TurboJPEG to check size, format and picture content. The
 * previous frame is the state that links one call to the next: a successful call replaces it, a
 * failed one must leave it alone, and each expected set of tiles depends on it. The later tests
 * cover size limits and the same path driven through a capture session.
 */
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "media/synthetic_frames.hpp"
#include "media/tiles.hpp"

namespace varnik::media {
namespace {

// A TurboJPEG handle is a plain void pointer, so unique_ptr needs this deleter to release it on
// each return path of decode().
struct TjDestroy {
    void operator()(void* handle) const { tjDestroy(handle); }
};

struct Decoded {
    int width = 0;
    int height = 0;
    int subsampling = -1;
    std::vector<std::uint8_t> bgra;
};

// Returns a value, so it cannot use the fatal ASSERT macros; it records a failure and returns what
// it has. After an unreadable header the pixel buffer is empty.
Decoded decode(const JpegTile& tile) {
    const std::unique_ptr<void, TjDestroy> decompressor{tjInitDecompress()};
    Decoded d;
    int colourspace = 0;
    auto* data = const_cast<unsigned char*>(tile.data.data());
    if (tjDecompressHeader3(decompressor.get(), data, tile.data.size(), &d.width, &d.height,
                            &d.subsampling, &colourspace) != 0) {
        ADD_FAILURE() << "not a JPEG: " << tjGetErrorStr2(decompressor.get());
        return d;
    }
    // Four bytes per pixel with no gap between rows, which matches the pitch of 0 passed below:
    // TurboJPEG then takes width × 4 as the row size.
    d.bgra.resize(std::size_t(d.width) * d.height * 4);
    if (tjDecompress2(decompressor.get(), data, tile.data.size(), d.bgra.data(), d.width, 0,
                      d.height, TJPF_BGRA, 0) != 0) {
        ADD_FAILURE() << "undecodable JPEG: " << tjGetErrorStr2(decompressor.get());
    }
    return d;
}

// Whether the JPEG's frame header is SOF0 (baseline sequential DCT): the segments before the
// scan are walked by their lengths.
bool is_baseline(const std::vector<std::uint8_t>& jpeg) {
    std::size_t at = 2;  // after SOI
    // Each step needs four readable bytes: 0xFF, the marker, and the two length bytes used to find
    // the next segment.
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
        const std::uint8_t marker = jpeg[at + 1];
        // Markers C0 to CF are frame headers apart from C4 (Huffman tables), C8 (reserved) and CC
        // (arithmetic conditioning). The first frame header found decides the answer.
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
            marker != 0xCC) {
            return marker == 0xC0;
        }
        // The stored length counts its own two bytes but not the marker's, hence the extra 2. A
        // segment at offset 2 with length 16 puts the next one at 2 + 2 + 16 = 20.
        at += 2 + (std::size_t{jpeg[at + 2]} << 8 | jpeg[at + 3]);
    }
    return false;
}

// A desktop-like picture: smooth gradients with a few hard-edged rectangles.
std::vector<std::uint8_t> make_frame(std::uint32_t w, std::uint32_t h, int seed = 0) {
    std::vector<std::uint8_t> f(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &f[(std::size_t{y} * w + x) * 4];
            // The picture is divided into cells of 97 × 61 pixels, and each fifth cell along a row
            // or a column is a box. Another seed moves the boxes to other cells.
            const bool box = ((x / 97 + y / 61 + seed) % 5) == 0;
            // Blue grows to the right, green downwards and red along both, so rows at different
            // heights differ. The test that tells a band from its neighbour needs this.
            p[0] = static_cast<std::uint8_t>(box ? 230 : (x * 255) / std::max(1u, w));
            p[1] = static_cast<std::uint8_t>(box ? 40 : (y * 255) / std::max(1u, h));
            p[2] = static_cast<std::uint8_t>(box ? 60 : ((x + y) * 255) / std::max(1u, w + h));
            p[3] = 255;
        }
    }
    return f;
}

void set_pixel(std::vector<std::uint8_t>& f, std::uint32_t w, std::uint32_t x, std::uint32_t y) {
    // Inverting the green byte changes it whatever its value was, so the pixel is sure to differ.
    // A second call on the same pixel would restore it.
    f[(std::size_t{y} * w + x) * 4 + 1] ^= 0xFF;
}

// Peak signal-to-noise ratio of the B, G, R bytes of a band of `source` against `decoded`.
double psnr(const std::vector<std::uint8_t>& source, std::uint32_t w, std::uint32_t first_row,
            const Decoded& decoded) {
    // The decoded tile must be w pixels wide, because w is also used as its row length, and the
    // source must hold all the rows from first_row on that the tile covers.
    double squared = 0;
    std::size_t count = 0;
    for (int y = 0; y < decoded.height; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            for (int c = 0; c < 3; ++c) {
                const double a = source[((first_row + y) * std::size_t{w} + x) * 4 + c];
                const double b = decoded.bgra[(std::size_t(y) * w + x) * 4 + c];
                squared += (a - b) * (a - b);
                ++count;
            }
        }
    }
    // Dividing by the count gives the mean squared error, which is set against the largest
    // possible squared error, 255². A mean of 65.025 gives a ratio of 1000, which is 30 dB.
    return 10 * std::log10(255.0 * 255.0 / (squared / count));
}

// One capture session's view of the tile path: its current frame and previous frame buffer.
class TilePath : public ::testing::Test {
  protected:
    static constexpr std::uint32_t w = 1920;
    // 1080 rows make eight bands of 128 and a last one of 56, nine in all.
    static constexpr std::uint32_t h = 1080;

    std::expected<std::vector<JpegTile>, CaptureError> next(const std::vector<std::uint8_t>& frame,
                                                            bool force = false, int quality = 70,
                                                            unsigned threads = 2) {
        // Calls the detail version because it takes the thread count as an argument, so the tests
        // can fix it.
        return detail::encode_changed_bands({frame, w, h}, previous, quality, force, threads);
    }

    // Starts empty, which makes the first call send the whole picture. It is passed by reference
    // to each call and carries the state between them.
    std::vector<std::uint8_t> previous;
};

TEST_F(TilePath, FirstFrameSendsEveryBandTopToBottomAndBecomesThePreviousFrame) {
    const auto frame = make_frame(w, h);
    // The result must not depend on the number of threads; 16 is more than there are bands.
    for (unsigned threads : {1u, 2u, 4u, 16u}) {
        // Without this, the second round would compare the frame with itself and send nothing.
        previous.clear();
        const auto tiles = next(frame, false, 70, threads);
        ASSERT_TRUE(tiles.has_value());
        ASSERT_EQ(tiles->size(), 9u) << threads << " threads";
        for (std::size_t k = 0; k < tiles->size(); ++k) {
            const JpegTile& tile = (*tiles)[k];
            // Tiles must come in order from top to bottom even when several threads encode them.
            EXPECT_EQ(tile.y, 128 * k);
            EXPECT_EQ(tile.x, 0);
            EXPECT_EQ(tile.frame_width, w);
            EXPECT_EQ(tile.frame_height, h);
            const Decoded d = decode(tile);
            EXPECT_EQ(d.width, int{w});
            EXPECT_EQ(d.height, k < 8 ? 128 : 56);  // rows 1024–1079
            EXPECT_EQ(d.subsampling, TJSAMP_420);
            EXPECT_TRUE(is_baseline(tile.data)) << "band at " << tile.y;
        }
        EXPECT_EQ(previous, frame);
    }
}

TEST_F(TilePath, OneChangedPixelSendsOnlyItsBand) {
    auto frame = make_frame(w, h);
    ASSERT_TRUE(next(frame).has_value());
    // Row 300 lies in the third band, rows 256 to 383, so the only tile starts at 256.
    set_pixel(frame, w, 777, 300);
    const auto tiles = next(frame);
    ASSERT_TRUE(tiles.has_value());
    ASSERT_EQ(tiles->size(), 1u);
    EXPECT_EQ(tiles->front().y, 256);
    const Decoded d = decode(tiles->front());
    EXPECT_EQ(d.width, int{w});
    EXPECT_EQ(d.height, 128);
    EXPECT_EQ(previous, frame);

    // Changes in the first and the last row of two bands, with an unchanged band between.
    set_pixel(frame, w, 0, 128);
    set_pixel(frame, w, w - 1, 511);
    set_pixel(frame, w, w - 1, 1079);
    const auto more = next(frame, false, 70, 4);
    ASSERT_TRUE(more.has_value());
    ASSERT_EQ(more->size(), 3u);
    EXPECT_EQ((*more)[0].y, 128);
    EXPECT_EQ((*more)[1].y, 384);
    EXPECT_EQ((*more)[2].y, 1024);
}

TEST_F(TilePath, UnchangedFrameSendsNothingUnlessForced) {
    const auto frame = make_frame(w, h);
    ASSERT_TRUE(next(frame).has_value());
    // Nothing to send is a success with an empty list, which callers can tell apart from an error.
    const auto idle = next(frame);
    ASSERT_TRUE(idle.has_value());
    EXPECT_TRUE(idle->empty());
    EXPECT_EQ(previous, frame);

    const auto refresh = next(frame, true);
    ASSERT_TRUE(refresh.has_value());
    EXPECT_EQ(refresh->size(), 9u);
    EXPECT_EQ(previous, frame);
}

TEST_F(TilePath, FrameOfAnotherLengthMarksEveryBandChanged) {
    // This buffer has 720 rows where the new frame has 1080, so the two cannot be matched band for
    // band and the whole picture is sent.
    previous = make_frame(w, 720);
    const auto tiles = next(make_frame(w, h));
    ASSERT_TRUE(tiles.has_value());
    EXPECT_EQ(tiles->size(), 9u);
    EXPECT_EQ(previous.size(), std::size_t{w} * h * 4);
}

TEST_F(TilePath, TilesDecodeCloseToTheirOwnBand) {
    // Bound: at quality 70 every band of this gradient-and-boxes picture decodes above 27 dB
    // against its own rows (measured 28.9–36.2 dB; the 2×2 chroma subsampling at the boxes'
    // coloured edges costs most of it), while against the rows of the band below it stays under
    // 20 dB, so the bound tells a band from its neighbour.
    const auto frame = make_frame(w, h, 3);
    const auto tiles = next(frame, false, 70);
    ASSERT_TRUE(tiles.has_value());
    ASSERT_EQ(tiles->size(), 9u);
    for (const JpegTile& tile : *tiles) {
        const Decoded decoded = decode(tile);
        EXPECT_GT(psnr(frame, w, tile.y, decoded), 27.0) << "band at " << tile.y;
        // The band below must be complete before it can be compared, or psnr would read past the
        // end of the frame. With 128-row bands the check runs up to the tile at 768 and leaves out
        // the one at 896, whose lower neighbour has only 56 rows.
        if (tile.y + 2 * TILE_ROWS <= h) {
            EXPECT_LT(psnr(frame, w, tile.y + TILE_ROWS, decoded), 20.0) << "band at " << tile.y;
        }
    }
}

TEST_F(TilePath, EncodingFailureReturnsNoTileAndKeepsThePreviousFrame) {
    auto frame = make_frame(w, h);
    ASSERT_TRUE(next(frame).has_value());
    const auto before = previous;
    // Row 700 belongs to the band that starts at 640.
    set_pixel(frame, w, 5, 700);

    // TurboJPEG accepts qualities from 1 to 100.
    const auto failed = next(frame, false, 101);  // a quality the encoder refuses
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), CaptureError::JpegEncoding);
    // Had the new frame been stored despite the failure, the next call would see no difference and
    // the change would never be sent.
    EXPECT_EQ(previous, before);

    // The same band is found changed again on the next try.
    const auto retried = next(frame);
    ASSERT_TRUE(retried.has_value());
    ASSERT_EQ(retried->size(), 1u);
    EXPECT_EQ(retried->front().y, 640);
}

TEST(TileLimits, OversizedOrMismatchedFramesFailWithoutTouchingThePreviousFrame) {
    struct Case {
        const char* name;
        std::uint32_t width, height;
        std::size_t bytes;
    };
    // A JPEG header stores width and height in 16 bits, so 65535 is the largest side. The first
    // two buffers have the right length for their size, so only the side can be refused; the third
    // is one pixel short.
    const Case cases[] = {
        {"width above 65535", 65536, 1, 65536 * 4},
        {"height above 65535", 1, 65536, 65536 * 4},
        {"length not width × height × 4", 16, 16, 16 * 16 * 4 - 4},
    };
    for (const Case& c : cases) {
        const std::vector<std::uint8_t> frame(c.bytes, 7);
        // A recognisable value of three bytes, so that clearing, resizing or overwriting it would
        // show.
        std::vector<std::uint8_t> previous(3, 1);
        const auto result = encode_changed_bands({frame, c.width, c.height}, previous, 70, false);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error(), CaptureError::JpegEncoding) << c.name;
        EXPECT_EQ(previous, std::vector<std::uint8_t>(3, 1)) << c.name;
    }
}

TEST(TileLimits, SmallFramesKeepAShortLastBand) {
    struct Case {
        std::uint32_t width, height;
        std::vector<int> rows;
    };
    // Covers a single short band, a height of exactly one band that must not add an empty second
    // one, a last band of a single row, and 300 = 128 + 128 + 44.
    const Case cases[] = {
        {8, 1, {1}},
        {33, 128, {128}},
        {100, 129, {128, 1}},
        {64, 300, {128, 128, 44}},
    };
    for (const Case& c : cases) {
        const auto frame = make_frame(c.width, c.height);
        std::vector<std::uint8_t> previous;
        const auto tiles = encode_changed_bands({frame, c.width, c.height}, previous, 80, false);
        ASSERT_TRUE(tiles.has_value());
        ASSERT_EQ(tiles->size(), c.rows.size()) << c.width << "x" << c.height;
        for (std::size_t k = 0; k < c.rows.size(); ++k) {
            const Decoded d = decode((*tiles)[k]);
            EXPECT_EQ(d.width, int(c.width));
            EXPECT_EQ(d.height, c.rows[k]);
            EXPECT_EQ((*tiles)[k].y, 128 * k);
        }
    }
}

// The operation on a capture session, over a synthetic frame source.
TEST(NextTiles, FollowsNewFramesForcedRefreshesAndCaptureErrors) {
    const std::uint32_t w = 64, h = 300;  // three bands
    SyntheticFrames feed(w, h);
    CaptureSession session = feed.open_session();
    // Reduces the tiles to their top rows, so one comparison checks the count, the choice and the
    // order of the bands.
    const auto ys = [](const std::vector<JpegTile>& tiles) {
        std::vector<int> out;
        for (const JpegTile& t : tiles) {
            out.push_back(t.y);
        }
        return out;
    };

    // Nothing captured yet: even a forced refresh has nothing to send.
    auto none = next_tiles(session, 70, true);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());

    auto frame = make_frame(w, h);
    feed.push_frame(frame);
    auto first = next_tiles(session, 70, false);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(ys(*first), (std::vector<int>{0, 128, 256}));
    // The sent frame became the previous frame and is still the session's current image.
    EXPECT_EQ(session.previous_frame(), frame);
    EXPECT_TRUE(std::ranges::equal(session.current_frame(), frame));

    feed.push_frame(frame);  // a new but identical image
    auto same = next_tiles(session, 70, false);
    ASSERT_TRUE(same.has_value());
    EXPECT_TRUE(same->empty());

    auto idle = next_tiles(session, 70, false);  // no new image
    ASSERT_TRUE(idle.has_value());
    EXPECT_TRUE(idle->empty());
    auto refresh = next_tiles(session, 70, true);  // no new image, forced: the last one again
    ASSERT_TRUE(refresh.has_value());
    EXPECT_EQ(ys(*refresh), (std::vector<int>{0, 128, 256}));
    EXPECT_TRUE(std::ranges::equal(session.current_frame(), frame));
    auto video = session.next_video_frame(true);  // the video path sees the same last image
    // There are two layers: the outer one says that the capture did not fail, the inner one that
    // there is an image.
    ASSERT_TRUE(video.has_value() && video->has_value());
    EXPECT_TRUE(std::ranges::equal(**video, frame));

    // Row 200 is in the band that starts at 128.
    set_pixel(frame, w, 3, 200);
    feed.push_frame(frame);
    auto changed = next_tiles(session, 70, false);
    ASSERT_TRUE(changed.has_value());
    EXPECT_EQ(ys(*changed), (std::vector<int>{128}));

    feed.push_error(CaptureError::FrameCapture);
    // Forced on purpose: a refresh must report the capture error and not hide it by sending the
    // last image again.
    auto failed = next_tiles(session, 70, true);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), CaptureError::FrameCapture);
    // The previous frame is still the one with the changed pixel, stored by the last successful
    // call.
    EXPECT_EQ(session.previous_frame(), frame);

    // A reopened session starts with an empty previous frame and sends every band.
    CaptureSession reopened = feed.open_session();
    // The same picture as before, so sending all three bands shows that the new session did not
    // take over the old one's previous frame.
    feed.push_frame(frame);
    auto after_reopen = next_tiles(reopened, 70, false);
    ASSERT_TRUE(after_reopen.has_value());
    EXPECT_EQ(after_reopen->size(), 3u);
}

// Compares whole strings, so a change of wording in to_text has to be repeated here.
TEST(CaptureErrorText, EveryKindHasItsFixedText) {
    EXPECT_EQ(to_text(CaptureError::DeviceInit), "could not initialise the capture device");
    EXPECT_EQ(to_text(CaptureError::FrameCapture), "frame capture failed");
    EXPECT_EQ(to_text(CaptureError::JpegEncoding), "JPEG encoding failed");
    EXPECT_EQ(to_text(CaptureError::Unsupported),
              "screen capture is not supported on this platform");
}

}  // namespace
}  // namespace varnik::media
