// Screen capture through DXGI desktop duplication and H.264 through Media Foundation under Wine:
// each either works or fails with the error its interface documents for a system without it.

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "media/capture.hpp"
#include "media/h264.hpp"

namespace varnik::media {
namespace {

TEST(ScreenCapture, MonitorsMatchTheDesktop) {
    const auto monitors = enumerate_monitors();
    if (monitors.empty()) {
        GTEST_SKIP() << "DXGI lists no outputs here";
    }
    std::printf("%zu monitors\n", monitors.size());
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        std::printf("monitor %zu: %s at %d,%d size %ux%u\n", i, monitors[i].name.c_str(),
                    monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height);
        EXPECT_EQ(monitors[i].index, i);
        EXPECT_GT(monitors[i].width, 0u);
        EXPECT_GT(monitors[i].height, 0u);
        EXPECT_EQ(monitors[i].primary, monitors[i].x == 0 && monitors[i].y == 0);
        EXPECT_FALSE(monitors[i].name.empty());
    }
    // The primary output is the primary screen the system metrics report.
    const auto primary = std::ranges::find_if(monitors, [](const auto& m) { return m.primary; });
    ASSERT_NE(primary, monitors.end());
    EXPECT_EQ(primary->width, static_cast<std::uint32_t>(GetSystemMetrics(SM_CXSCREEN)));
    EXPECT_EQ(primary->height, static_cast<std::uint32_t>(GetSystemMetrics(SM_CYSCREEN)));
}

TEST(ScreenCapture, OpensAndCapturesOrReportsDeviceInit) {
    auto session = open_default();
    if (!session) {
        EXPECT_EQ(session.error(), CaptureError::DeviceInit) << to_text(session.error());
        std::printf("capture reported: %s\n", std::string(to_text(session.error())).c_str());
        return;
    }
    EXPECT_EQ(session->width(), static_cast<std::uint32_t>(GetSystemMetrics(SM_CXSCREEN)));
    const auto frame = session->acquire_frame();
    ASSERT_TRUE(frame.has_value()) << to_text(frame.error());
    ASSERT_EQ(*frame, FrameOutcome::NewFrame);
    EXPECT_EQ(session->current_frame().size(),
              std::size_t{session->width()} * session->height() * 4);
}

TEST(ScreenCapture, AnIndexPastTheLastOutputIsDeviceInit) {
    const auto monitors = enumerate_monitors();
    const auto session = CaptureSession::open(monitors.size());
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error(), CaptureError::DeviceInit);
}

TEST(H264, EncoderSizeRuleComesBeforeMediaFoundation) {
    struct Case {
        std::uint32_t width, height, fps;
    };
    for (const auto& c : {Case{1365, 768, 30}, Case{1366, 767, 30}, Case{62, 64, 30},
                          Case{64, 62, 30}, Case{640, 480, 0}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const auto encoder = H264Encoder::create(c.width, c.height, c.fps, 1'000'000);
        ASSERT_FALSE(encoder.has_value());
        EXPECT_EQ(encoder.error().kind, H264ErrorKind::FrameSize);
    }
}

TEST(H264, EncoderEncodesOrReportsNoTransform) {
    auto encoder = H264Encoder::create(1366, 768, 30, 2'000'000);
    if (!encoder) {
        EXPECT_EQ(encoder.error().kind, H264ErrorKind::NoTransform) << to_text(encoder.error());
        std::printf("encoder reported: %s\n", to_text(encoder.error()).c_str());
        return;
    }
    std::vector<std::uint8_t> frame(std::size_t{1366} * 768 * 4, 0x80);
    std::size_t packets = 0;
    bool keyframe = false;
    for (int i = 0; i < 30 && packets == 0; ++i) {
        auto encoded = encoder->encode(frame, i == 0);
        ASSERT_TRUE(encoded.has_value()) << to_text(encoded.error());
        packets += encoded->size();
        for (const auto& p : *encoded) {
            keyframe = keyframe || p.keyframe;
        }
    }
    EXPECT_GT(packets, 0u);
    EXPECT_TRUE(keyframe);
}

TEST(H264, DecoderOpensOrReportsNoTransform) {
    auto decoder = H264Decoder::create();
    if (!decoder) {
        EXPECT_EQ(decoder.error().kind, H264ErrorKind::NoTransform) << to_text(decoder.error());
        std::printf("decoder reported: %s\n", to_text(decoder.error()).c_str());
        return;
    }
    // Bytes that are no H.264 give no picture: an empty list or an error, never a crash.
    const std::vector<std::uint8_t> junk(64, 0x55);
    const auto decoded = decoder->decode(junk);
    if (decoded) {
        EXPECT_TRUE(decoded->empty());
    }
}

}  // namespace
}  // namespace varnik::media
