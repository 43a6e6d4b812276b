// Screen capture through DXGI desktop duplication and H.264 through Media Foundation under Wine:
// each either works or fails with the error its interface documents for a system without it.

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "media/capture.hpp"
#include "media/h264.hpp"
#include "support/unix_helper.hpp"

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

// The access units of an Annex B stream whose every access unit starts with a delimiter (NAL
// type 9) behind a four-byte start code, as x264 writes them with aud=1.
std::vector<std::vector<std::uint8_t>> access_units(const std::string& stream) {
    const std::string delimiter("\0\0\0\1\x09", 5);
    std::vector<std::vector<std::uint8_t>> units;
    std::size_t start = stream.find(delimiter);
    while (start != std::string::npos) {
        const std::size_t next = stream.find(delimiter, start + delimiter.size());
        const std::size_t end = next == std::string::npos ? stream.size() : next;
        units.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(start),
                           stream.begin() + static_cast<std::ptrdiff_t>(end));
        start = next;
    }
    return units;
}

// A stream made by x264 (through ffmpeg, on the Unix side) decoded by the Media Foundation
// decoder: a size that is not a whole number of macroblocks (the picture is cropped from a
// coded 208x160) and a solid colour that must come out as such.
TEST(H264, DecoderDecodesAStreamFromX264) {
    auto decoder = H264Decoder::create();
    if (!decoder) {
        EXPECT_EQ(decoder.error().kind, H264ErrorKind::NoTransform) << to_text(decoder.error());
        GTEST_SKIP() << "no H.264 decoder here: " << to_text(decoder.error());
    }
    const auto scratch = windows_testing::unix_scratch();
    if (!scratch) {
        GTEST_SKIP() << "not started by run_under_wine.sh: no folder shared with Unix programs";
    }
    const std::string out = scratch->unix_path + "/stream.h264";
    ASSERT_TRUE(windows_testing::start_unix_shell(
        "ffmpeg -nostdin -loglevel error -f lavfi -i color=c=0xff0000:size=200x150:rate=30 "
        "-frames:v 10 -c:v libx264 -profile:v baseline -pix_fmt yuv420p -x264-params aud=1 "
        "-f h264 '" +
        out + ".part' 2>'" + out + ".log' && mv '" + out + ".part' '" + out + "'"));
    const auto stream =
        windows_testing::wait_for_file(scratch->windows / "stream.h264", std::chrono::seconds(30));
    ASSERT_TRUE(stream.has_value()) << "ffmpeg wrote no stream";
    const auto units = access_units(*stream);
    ASSERT_EQ(units.size(), 10u);

    std::vector<DecodedPicture> pictures;
    for (const auto& unit : units) {
        auto decoded = decoder->decode(unit);
        ASSERT_TRUE(decoded.has_value()) << to_text(decoded.error());
        for (auto& picture : *decoded) {
            pictures.push_back(std::move(picture));
        }
    }
    // The decoder may keep the last pictures until more input comes; most are out by now.
    ASSERT_GE(pictures.size(), 5u);
    for (const auto& picture : pictures) {
        ASSERT_EQ(picture.width, 200u);
        ASSERT_EQ(picture.height, 150u);
        ASSERT_EQ(picture.rgba.size(), std::size_t{200} * 150 * 4);
        // Corners and centre are red; limited-range YUV leaves a little slack.
        for (const std::size_t pixel :
             {std::size_t{0}, std::size_t{199}, std::size_t{75 * 200 + 100}, std::size_t{149 * 200},
              std::size_t{149 * 200 + 199}}) {
            const std::uint8_t* rgba = picture.rgba.data() + pixel * 4;
            EXPECT_NEAR(rgba[0], 255, 12) << "pixel " << pixel;
            EXPECT_NEAR(rgba[1], 0, 12) << "pixel " << pixel;
            EXPECT_NEAR(rgba[2], 0, 12) << "pixel " << pixel;
            EXPECT_EQ(rgba[3], 255) << "pixel " << pixel;
        }
    }
}

}  // namespace
}  // namespace varnik::media
