// Screen capture against real X servers started by the tests: Xvfb for one monitor, Xorg with
// the dummy driver for two.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "media/capture.hpp"
#include "support/x_server.hpp"
#include "support/xorg_two_monitors.hpp"

namespace varnik::media {
namespace {

using varnik::testing::find_program;
using varnik::testing::Painter;
using varnik::testing::run_program;
using varnik::testing::ScopedEnv;
using varnik::testing::TempDir;
using varnik::testing::XServer;

// A picture in which neighbouring pixels, rows and the three channels all differ, so that a
// shifted, mirrored, cut or channel-swapped capture cannot match it. Bytes B, G, R, 255.
std::vector<std::uint8_t> picture(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
    // Widening `width` to std::size_t first makes the whole product, and so the buffer size, be
    // computed in that type instead of in 32 bits. Rows follow each other without padding, which
    // is the layout same_image() compares against.
    std::vector<std::uint8_t> bgra(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = &bgra[(std::size_t{y} * width + x) * 4];
            // The casts keep the low byte, so the values wrap at 256. With seed 1, pixel (0, 0) is
            // B 1, G 11, R 29 and pixel (1, 0) is B 8, G 12, R 29. Blue repeats every 256 columns,
            // but red has moved on by about 85 by then, so a shift of that size still shows.
            p[0] = static_cast<std::uint8_t>(x * 7 + y * 3 + seed);
            p[1] = static_cast<std::uint8_t>((x ^ (y * 5)) + seed * 11);
            p[2] = static_cast<std::uint8_t>(x / 3 + y * 13 + seed * 29);
            p[3] = 0xff;
        }
    }
    return bgra;
}

std::vector<std::uint8_t> solid(std::uint32_t width, std::uint32_t height, std::uint32_t rgb) {
    std::vector<std::uint8_t> bgra(std::size_t{width} * height * 4);
    for (std::size_t i = 0; i < bgra.size(); i += 4) {
        // `rgb` is 0xRRGGBB and the bytes are stored blue first: 0x203040 becomes 0x40, 0x30,
        // 0x20, 0xff.
        bgra[i] = static_cast<std::uint8_t>(rgb);
        bgra[i + 1] = static_cast<std::uint8_t>(rgb >> 8);
        bgra[i + 2] = static_cast<std::uint8_t>(rgb >> 16);
        bgra[i + 3] = 0xff;
    }
    return bgra;
}

// Pixel-for-pixel equality, naming the first differing pixel.
::testing::AssertionResult same_image(std::span<const std::uint8_t> actual,
                                      const std::vector<std::uint8_t>& expected,
                                      std::uint32_t width) {
    // Comparing the sizes first keeps the loop below inside `expected`, and reports a cut image as
    // a size and not as a pixel.
    if (actual.size() != expected.size()) {
        return ::testing::AssertionFailure()
               << "size " << actual.size() << ", expected " << expected.size();
    }
    for (std::size_t i = 0; i < actual.size(); ++i) {
        if (actual[i] != expected[i]) {
            // Turns the byte index back into a position. With a width of 800, byte 3205 belongs to
            // pixel 801, which is column 1 of row 1, and is its byte 1 (green).
            const std::size_t pixel = i / 4;
            return ::testing::AssertionFailure()
                   << "pixel (" << pixel % width << ", " << pixel / width << ") byte " << i % 4
                   << " is " << int{actual[i]} << ", expected " << int{expected[i]};
        }
    }
    return ::testing::AssertionSuccess();
}

// --- one monitor: Xvfb -------------------------------------------------------------------------

class XvfbCapture : public ::testing::Test {
  protected:
    static constexpr std::uint32_t width = 800;
    static constexpr std::uint32_t height = 600;

    // A skip or a failed ASSERT here returns early and gtest then leaves out the test body, so
    // tests may use `server_` without checking that it holds a value.
    void SetUp() override {
        auto xvfb = find_program("Xvfb");
        if (!xvfb) {
            GTEST_SKIP() << "Xvfb is not installed";
        }
        // The screen size in the arguments has to agree with `width` and `height` above, which the
        // tests use for their pictures and expectations.
        auto started = XServer::start(
            {xvfb->string(), "-screen", "0", "800x600x24", "-nolisten", "tcp", "-noreset"},
            dir_.path() / "xvfb.log");
        ASSERT_TRUE(started) << started.error();
        server_.emplace(std::move(*started));
        // The capture functions take no display argument, so DISPLAY is what leads them to this
        // server. It can be set only now, because the display name comes from the started server.
        display_.emplace("DISPLAY", server_->display());
    }

    // Opens the only monitor and takes its first image, which every new session delivers.
    static CaptureSession open_with_first_frame() {
        auto session = CaptureSession::open(0);
        // Throws because gtest's ASSERT macros work only in functions returning void; gtest
        // reports the exception as a failure of the calling test. With the first image used up
        // here, a later NewFrame stands for a change made by the test.
        if (!session || session->acquire_frame() != FrameOutcome::NewFrame) {
            throw std::runtime_error("the first frame of a new session could not be taken");
        }
        return std::move(*session);
    }

    // Members are destroyed in reverse order: first the DISPLAY setting, then the server, and last
    // the directory that holds the server's log.
    TempDir dir_;
    std::optional<XServer> server_;
    std::optional<ScopedEnv> display_;
};

TEST_F(XvfbCapture, ListsTheScreenAsOnePrimaryMonitor) {
    EXPECT_EQ(enumerate_monitors(), (std::vector<MonitorInfo>{{.index = 0,
                                                               .name = "screen",
                                                               .x = 0,
                                                               .y = 0,
                                                               .width = width,
                                                               .height = height,
                                                               .primary = true}}));
    auto session = CaptureSession::open(0);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->width(), width);
    EXPECT_EQ(session->height(), height);
    // Opening a session captures nothing; both frames stay empty until an image is acquired.
    EXPECT_TRUE(session->current_frame().empty());
    EXPECT_TRUE(session->previous_frame().empty());

    auto beyond = CaptureSession::open(1);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error(), CaptureError::DeviceInit);

    auto fallback = open_default();
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->width(), width);
}

TEST_F(XvfbCapture, CapturesADrawnPictureExactly) {
    CaptureSession session = open_with_first_frame();
    Painter painter(server_->display());
    ASSERT_TRUE(painter.ok());
    const auto image = picture(width, height, 1);
    painter.put_image(0, 0, width, height, image);
    // The picture has to be on the screen before the capture, or acquire_frame() could still find
    // the old content.
    painter.sync();

    ASSERT_EQ(session.acquire_frame(), FrameOutcome::NewFrame);
    EXPECT_TRUE(same_image(session.current_frame(), image, width));

    // A second session sees the same picture as its first image.
    auto other = CaptureSession::open(0);
    ASSERT_TRUE(other);
    ASSERT_EQ(other->acquire_frame(), FrameOutcome::NewFrame);
    EXPECT_TRUE(same_image(other->current_frame(), image, width));
}

TEST_F(XvfbCapture, IdleScreenGivesNoNewFrameUntilItChanges) {
    CaptureSession session = open_with_first_frame();
    // Copied because the session reuses its buffer for the next image. The copy is later edited
    // into the expected picture.
    std::vector<std::uint8_t> before(session.current_frame().begin(),
                                     session.current_frame().end());
    const std::uint8_t* buffer = session.current_frame().data();

    EXPECT_EQ(session.acquire_frame(), FrameOutcome::NoNewFrame);
    // The video path gets nothing, or with `force` the last image again.
    auto nothing = session.next_video_frame(false);
    // There are two levels to check: the outer one says whether the call worked, the inner one
    // whether it has an image to give.
    ASSERT_TRUE(nothing);
    EXPECT_FALSE(*nothing);
    auto again = session.next_video_frame(true);
    ASSERT_TRUE(again);
    ASSERT_TRUE(*again);
    EXPECT_TRUE(same_image(**again, before, width));

    Painter painter(server_->display());
    ASSERT_TRUE(painter.ok());
    painter.fill(100, 50, 40, 30, 0x123456);
    painter.sync();
    ASSERT_EQ(session.acquire_frame(), FrameOutcome::NewFrame);
    // Applies the same fill to the saved image: 40 by 30 pixels from (100, 50) cover columns 100
    // to 139 and rows 50 to 79. Comparing the whole image then also shows that nothing outside the
    // rectangle changed.
    for (std::uint32_t y = 50; y < 80; ++y) {
        for (std::uint32_t x = 100; x < 140; ++x) {
            std::uint8_t* p = &before[(std::size_t{y} * width + x) * 4];
            p[0] = 0x56;
            p[1] = 0x34;
            p[2] = 0x12;
            p[3] = 0xff;
        }
    }
    EXPECT_TRUE(same_image(session.current_frame(), before, width));
    // The frame buffer is reused, not reallocated, from frame to frame.
    EXPECT_EQ(session.current_frame().data(), buffer);
    // A change is delivered once; without further drawing the screen counts as idle again.
    EXPECT_EQ(session.acquire_frame(), FrameOutcome::NoNewFrame);
}

TEST_F(XvfbCapture, ServerGoingAwayFailsTheFrameTemporarily) {
    CaptureSession session = open_with_first_frame();
    const std::vector<std::uint8_t> last(session.current_frame().begin(),
                                         session.current_frame().end());
    server_->stop(SIGTERM);

    auto outcome = session.acquire_frame();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), CaptureError::FrameCapture);
    EXPECT_TRUE(is_temporary(outcome.error()));
    // The buffer still holds the last image that was copied completely.
    EXPECT_TRUE(same_image(session.current_frame(), last, width));
    // `force` repeats the last image only on an idle screen. Here the call itself fails, although
    // the buffer still holds an image.
    EXPECT_FALSE(session.next_video_frame(true));

    // Listing monitors has no error to return, so an unreachable server shows up as an empty list.
    EXPECT_TRUE(enumerate_monitors().empty());
    auto reopened = CaptureSession::open(0);
    ASSERT_FALSE(reopened);
    EXPECT_EQ(reopened.error(), CaptureError::DeviceInit);
}

// --- two monitors: Xorg with the dummy driver --------------------------------------------------

using varnik::testing::XorgTwoMonitors;

TEST_F(XorgTwoMonitors, ListsBothInStableOrderWithPrimaryAtOrigin) {
    const std::vector<MonitorInfo> expected{
        {.index = 0,
         .name = "DUMMY0",
         .x = 0,
         .y = 0,
         .width = 1920,
         .height = 1080,
         .primary = true},
        {.index = 1,
         .name = "DUMMY1",
         .x = 1920,
         .y = 0,
         .width = 1920,
         .height = 1080,
         .primary = false},
    };
    EXPECT_EQ(enumerate_monitors(), expected);

    // The server lists its primary output first; the order and `primary` stay ours.
    xrandr({"--output", "DUMMY1", "--primary"});
    EXPECT_EQ(enumerate_monitors(), expected);

    // With no monitor at the origin none is primary.
    xrandr({"--output", "DUMMY0", "--pos", "0x100"});
    // DUMMY0 is now at (0, 100) and DUMMY1 still at (1920, 0). DUMMY1 remains the server's own
    // primary output from the call above, yet it is not reported as primary.
    auto moved = enumerate_monitors();
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(moved[0].name, "DUMMY0");
    EXPECT_EQ(moved[0].y, 100);
    EXPECT_FALSE(moved[0].primary);
    EXPECT_FALSE(moved[1].primary);
}

TEST_F(XorgTwoMonitors, CapturesThePictureOnTheSecondMonitor) {
    Painter painter(server_->display());
    ASSERT_TRUE(painter.ok());
    // One plain and one patterned side, so a session that captured the wrong monitor cannot pass.
    const auto first_side = solid(side_width, side_height, 0x203040);
    const auto second_side = picture(side_width, side_height, 7);
    painter.put_image(0, 0, side_width, side_height, first_side);
    // The painter uses coordinates of the whole screen, where the second monitor starts at x =
    // `side_width`. The captured frame starts at the monitor's own corner.
    painter.put_image(side_width, 0, side_width, side_height, second_side);
    painter.sync();

    auto second = CaptureSession::open(1);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->width(), side_width);
    EXPECT_EQ(second->height(), side_height);
    ASSERT_EQ(second->acquire_frame(), FrameOutcome::NewFrame);
    EXPECT_TRUE(same_image(second->current_frame(), second_side, side_width));

    auto primary = open_default();
    ASSERT_TRUE(primary);
    // Both sessions must have taken their first image before the fill below; otherwise NoNewFrame
    // could not be expected here.
    ASSERT_EQ(primary->acquire_frame(), FrameOutcome::NewFrame);
    EXPECT_TRUE(same_image(primary->current_frame(), first_side, side_width));

    // A change on the second monitor is a new image there only.
    painter.fill(side_width + 10, 20, 64, 64, 0xabcdef);
    painter.sync();
    EXPECT_EQ(primary->acquire_frame(), FrameOutcome::NoNewFrame);
    ASSERT_EQ(second->acquire_frame(), FrameOutcome::NewFrame);
    // Screen column `side_width` + 10 is column 10 of this monitor, so the first filled pixel lies
    // 20 full rows and 10 pixels into the frame, at four bytes each. The fill 0xabcdef reads back
    // as 0xef, 0xcd, 0xab.
    const std::uint8_t* changed = &second->current_frame()[(20 * side_width + 10) * 4];
    EXPECT_EQ(changed[0], 0xef);
    EXPECT_EQ(changed[1], 0xcd);
    EXPECT_EQ(changed[2], 0xab);
}

}  // namespace
}  // namespace varnik::media
