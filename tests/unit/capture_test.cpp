// The capture session's logic over the synthetic frame source, and the default-output rule.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "media/capture.hpp"
#include "media/synthetic_frames.hpp"

namespace varnik::media {
namespace {

constexpr std::uint32_t width = 4;
constexpr std::uint32_t height = 3;

// One solid frame of 4 x 3 pixels at four bytes each, 48 bytes in all. Every byte holds the same
// value, so that value alone tells which frame came out.
std::vector<std::uint8_t> image(std::uint8_t value) {
    return std::vector<std::uint8_t>(width * height * 4, value);
}

// Copies a view into a vector, because std::span has no equality operator and EXPECT_EQ needs one.
std::vector<std::uint8_t> bytes(std::span<const std::uint8_t> view) {
    return {view.begin(), view.end()};
}

TEST(CaptureError, TemporaryKindsAreTheOnesAReopenCanCure) {
    struct Case {
        CaptureError error;
        bool temporary;
    };
    const Case cases[] = {
        {CaptureError::DeviceInit, true},
        {CaptureError::FrameCapture, true},
        {CaptureError::JpegEncoding, false},
        {CaptureError::Unsupported, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_temporary(c.error), c.temporary) << to_text(c.error);
    }
}

// next_video_frame answers in two layers: the outer expected holds an error or a success, and the
// inner optional tells whether there is an image to send. That is why the checks look at the
// result, then at *result, and read the pixels through **result. Frames pushed after open_session
// still reach the session, so the test can feed it step by step.
TEST(CaptureSession, VideoFramesFollowNewImagesAndForce) {
    SyntheticFrames frames(width, height);
    CaptureSession session = frames.open_session();
    EXPECT_EQ(session.width(), width);
    EXPECT_EQ(session.height(), height);

    // Nothing was ever captured: even `force` gives nothing.
    auto none = session.next_video_frame(true);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    frames.push_frame(image(1));
    // The call fetches the pushed frame by itself; no acquire_frame is needed before it.
    auto first = session.next_video_frame(false);
    ASSERT_TRUE(first);
    ASSERT_TRUE(*first);
    EXPECT_EQ(bytes(**first), image(1));

    // No new image: nothing without `force`, the last image with it.
    auto idle = session.next_video_frame(false);
    ASSERT_TRUE(idle);
    EXPECT_FALSE(*idle);
    auto forced = session.next_video_frame(true);
    ASSERT_TRUE(forced);
    ASSERT_TRUE(*forced);
    EXPECT_EQ(bytes(**forced), image(1));

    // A failure passes through and the last complete image stays.
    frames.push_error(CaptureError::FrameCapture);
    // Even with force the error is returned instead of the old image. The old image can still be
    // read through current_frame.
    auto failed = session.next_video_frame(true);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), CaptureError::FrameCapture);
    EXPECT_EQ(bytes(session.current_frame()), image(1));
}

TEST(CaptureSession, FrameBufferIsReusedFromFrameToFrame) {
    SyntheticFrames frames(width, height);
    CaptureSession session = frames.open_session();
    // Queued frames come out one per acquire_frame call, in the order they were pushed.
    frames.push_frame(image(1));
    frames.push_frame(image(2));
    frames.push_frame(image(3));
    ASSERT_EQ(session.acquire_frame(), FrameOutcome::NewFrame);
    // The address is kept across later captures. Finding 2 and then 3 at the same address shows
    // that the pixels were overwritten in place, with no new allocation and no swap between two
    // buffers. A view from current_frame therefore shows the next image after the next capture.
    const std::uint8_t* buffer = session.current_frame().data();
    for (std::uint8_t value : {2, 3}) {
        ASSERT_EQ(session.acquire_frame(), FrameOutcome::NewFrame);
        EXPECT_EQ(bytes(session.current_frame()), image(value));
        EXPECT_EQ(session.current_frame().data(), buffer);
    }
    // With the queue used up, a capture succeeds and reports that nothing is new, which is not an
    // error.
    EXPECT_EQ(session.acquire_frame(), FrameOutcome::NoNewFrame);
    EXPECT_TRUE(session.previous_frame().empty());
}

TEST(CaptureSession, SyntheticFrameOfTheWrongSizeIsAFailure) {
    SyntheticFrames frames(width, height);
    CaptureSession session = frames.open_session();
    // 47 bytes where a 4 x 3 frame needs 48. Pushing is accepted; the failure appears when the
    // session captures the frame, and no partial image is left behind.
    frames.push_frame(std::vector<std::uint8_t>(width * height * 4 - 1, 0));
    auto outcome = session.acquire_frame();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), CaptureError::FrameCapture);
    EXPECT_TRUE(session.current_frame().empty());
}

// open_default_of over a scripted back-end: which indices it tries, in which order, and what it
// returns.
struct DefaultCase {
    std::string name;
    std::vector<bool> primary;           // one entry per monitor
    std::vector<std::uint64_t> opening;  // indices that open
    bool unsupported = false;            // every failure is Unsupported
    // The expected attempts in order, up to and including the one that opens.
    std::vector<std::uint64_t> tried;
    // Empty when no index is expected to open; error is compared only in that case.
    std::optional<std::uint64_t> opened;
    CaptureError error = CaptureError::DeviceInit;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DefaultCase; without it a failing case would not be shown by its name.
void PrintTo(const DefaultCase& c, std::ostream* os) {
    *os << c.name;
}

class OpenDefault : public ::testing::TestWithParam<DefaultCase> {};

TEST_P(OpenDefault, TriesPrimaryThenEveryIndex) {
    const DefaultCase& c = GetParam();
    std::vector<MonitorInfo> monitors;
    for (std::size_t i = 0; i < c.primary.size(); ++i) {
        MonitorInfo monitor;
        monitor.index = i;
        monitor.primary = c.primary[i];
        monitors.push_back(monitor);
    }
    std::vector<std::uint64_t> tried;
    auto session = open_default_of(
        monitors, [&](std::uint64_t index) -> std::expected<CaptureSession, CaptureError> {
            // Recorded before the outcome is decided, so failed attempts are in the list as well.
            tried.push_back(index);
            if (std::find(c.opening.begin(), c.opening.end(), index) == c.opening.end()) {
                return std::unexpected(c.unsupported ? CaptureError::Unsupported
                                                     : CaptureError::DeviceInit);
            }
            // The width tells which index was opened.
            return SyntheticFrames(static_cast<std::uint32_t>(index) + 1, 1).open_session();
        });
    EXPECT_EQ(tried, c.tried);
    if (c.opened) {
        ASSERT_TRUE(session);
        // The width is the index plus one, so index 0 opens as a 1-pixel-wide session instead of
        // one with no width.
        EXPECT_EQ(session->width(), *c.opened + 1);
    } else {
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error(), c.error);
    }
}

// PrimaryFailsThenInOrder shows the whole rule: index 2 is primary and fails, then the search goes
// from 0, which fails, to 1, which opens, and 3 is not tried. In NothingOpens the primary is index
// 0, and the second pass does not try it again. An empty monitor list still leads to one attempt,
// at index 0. When every attempt fails, the error that comes back is the one the attempts gave.
INSTANTIATE_TEST_SUITE_P(Cases, OpenDefault,
                         ::testing::Values(DefaultCase{.name = "PrimaryFirst",
                                                       .primary = {false, true, false},
                                                       .opening = {0, 1, 2},
                                                       .tried = {1},
                                                       .opened = 1},
                                           DefaultCase{.name = "FirstOfTwoPrimaries",
                                                       .primary = {false, true, true},
                                                       .opening = {0, 1, 2},
                                                       .tried = {1},
                                                       .opened = 1},
                                           DefaultCase{.name = "NoPrimaryStartsAtZero",
                                                       .primary = {false, false},
                                                       .opening = {0, 1},
                                                       .tried = {0},
                                                       .opened = 0},
                                           DefaultCase{.name = "PrimaryFailsThenInOrder",
                                                       .primary = {false, false, true, false},
                                                       .opening = {1, 3},
                                                       .tried = {2, 0, 1},
                                                       .opened = 1},
                                           DefaultCase{.name = "NothingOpens",
                                                       .primary = {true, false},
                                                       .opening = {},
                                                       .tried = {0, 1},
                                                       .opened = std::nullopt},
                                           DefaultCase{.name = "NoMonitorsStillTriesZero",
                                                       .primary = {},
                                                       .opening = {},
                                                       .tried = {0},
                                                       .opened = std::nullopt},
                                           DefaultCase{.name = "UnsupportedStaysUnsupported",
                                                       .primary = {},
                                                       .opening = {},
                                                       .unsupported = true,
                                                       .tried = {0},
                                                       .opened = std::nullopt,
                                                       .error = CaptureError::Unsupported}),
                         [](const ::testing::TestParamInfo<DefaultCase>& info) {
                             // GoogleTest makes this part of the test's name, so each name must be
                             // unique and use only letters, digits and underscores.
                             return info.param.name;
                         });

}  // namespace
}  // namespace varnik::media
