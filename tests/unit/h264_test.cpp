#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "media/h264.hpp"

namespace varnik::media {
namespace {

// A picture that moves: smooth colour gradients with a bright square sliding across them, the
// kind of content a desktop stream carries between the hard edges of text.
std::vector<std::uint8_t> moving_frame(std::uint32_t w, std::uint32_t h, std::uint32_t t) {
    std::vector<std::uint8_t> bgra(std::size_t{w} * h * 4);
    const std::uint32_t square_x = (t * 16) % (w - 96);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &bgra[(std::size_t{y} * w + x) * 4];
            const bool in_square = x >= square_x && x < square_x + 96 && y >= 64 && y < 160;
            p[0] = in_square ? 240 : static_cast<std::uint8_t>(x * 255 / w);
            p[1] = in_square ? 220 : static_cast<std::uint8_t>(y * 255 / h);
            p[2] = in_square ? 40 : static_cast<std::uint8_t>((x + y + 4 * t) & 0xff);
            p[3] = 255;
        }
    }
    return bgra;
}

std::vector<std::uint8_t> noise_frame(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> bgra(std::size_t{w} * h * 4);
    for (auto& b : bgra) {
        b = static_cast<std::uint8_t>(rng());
    }
    return bgra;
}

// PSNR in dB over the R, G and B samples of a BGRA source and an RGBA picture.
double psnr(const std::vector<std::uint8_t>& bgra, const std::vector<std::uint8_t>& rgba) {
    double squared = 0;
    for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) {
        for (int c = 0; c < 3; ++c) {
            const double d =
                static_cast<double>(bgra[i + 2 - c]) - static_cast<double>(rgba[i + c]);
            squared += d * d;
        }
    }
    const double mse = squared / (static_cast<double>(bgra.size()) / 4 * 3);
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

H264Encoder make_encoder(std::uint32_t w, std::uint32_t h, std::uint32_t fps,
                         std::uint32_t bitrate) {
    auto encoder = H264Encoder::create(w, h, fps, bitrate);
    if (!encoder) {
        ADD_FAILURE() << to_text(encoder.error());
        std::abort();
    }
    return std::move(*encoder);
}

// Encodes one frame and returns its packet: with no B-frames and no look-ahead every frame comes
// out with the call that submitted it.
EncodedPacket encode_one(H264Encoder& encoder, const std::vector<std::uint8_t>& bgra,
                         bool force = false) {
    auto packets = encoder.encode(bgra, force);
    EXPECT_TRUE(packets.has_value()) << (packets ? "" : to_text(packets.error()));
    if (!packets || packets->size() != 1) {
        ADD_FAILURE() << "expected exactly one packet per frame";
        return {};
    }
    return std::move(packets->front());
}

TEST(H264Error, TextsAndTemporariness) {
    struct Case {
        H264Error error;
        const char* text;
        bool temporary;
    };
    const Case cases[] = {
        {{H264ErrorKind::Unsupported, {}}, "H.264 is not supported on this platform", false},
        {{H264ErrorKind::NoTransform, {}}, "no usable H.264 transform is available", false},
        {{H264ErrorKind::FrameSize, {}}, "the frame size cannot be used with H.264", false},
        {{H264ErrorKind::MediaFoundation, "encoder did not ask for input"},
         "media foundation call failed: encoder did not ask for input",
         true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_text(c.error), c.text);
        EXPECT_EQ(is_temporary(c.error), c.temporary) << c.text;
    }
}

TEST(H264Encoder, SizeRules) {
    struct Case {
        std::uint32_t width, height, fps;
        bool accepted;
    };
    const Case cases[] = {
        {1366, 768, 30, true}, {1365, 768, 30, false}, {1366, 767, 30, false},
        {64, 64, 30, true},    {62, 64, 30, false},    {64, 62, 30, false},
        {0, 0, 30, false},     {1280, 720, 0, false},  {1280, 720, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "@" +
                     std::to_string(c.fps));
        EXPECT_EQ(encoder_size_ok(c.width, c.height, c.fps), c.accepted);
        auto encoder = H264Encoder::create(c.width, c.height, c.fps, 2'000'000);
        if (c.accepted) {
            ASSERT_TRUE(encoder.has_value()) << to_text(encoder.error());
            EXPECT_EQ(encoder->width(), c.width);
            EXPECT_EQ(encoder->height(), c.height);
            // Sizes that are not multiples of 16 encode too.
            EXPECT_EQ(encode_one(*encoder, moving_frame(c.width, c.height, 0)).keyframe, true);
        } else {
            ASSERT_FALSE(encoder.has_value());
            EXPECT_EQ(encoder.error().kind, H264ErrorKind::FrameSize);
        }
    }
}

TEST(H264Encoder, InputOfWrongLengthIsFrameSize) {
    auto encoder = make_encoder(640, 360, 30, 1'000'000);
    for (std::size_t length : {std::size_t{0}, std::size_t{640 * 360 * 4 - 1},
                               std::size_t{640 * 360 * 4 + 4}, std::size_t{1280 * 720 * 4}}) {
        std::vector<std::uint8_t> bgra(length, 0x80);
        auto packets = encoder.encode(bgra, false);
        ASSERT_FALSE(packets.has_value()) << length;
        EXPECT_EQ(packets.error().kind, H264ErrorKind::FrameSize);
    }
}

class H264Stream : public ::testing::Test {
  protected:
    static constexpr std::uint32_t width = 1280;
    static constexpr std::uint32_t height = 720;
};

TEST_F(H264Stream, KeyPicturesFirstEveryTwoSecondsAndOnRequest) {
    constexpr std::uint32_t fps = 10;
    auto encoder = make_encoder(width, height, fps, 2'000'000);
    std::vector<std::uint32_t> keyframes;
    for (std::uint32_t i = 0; i < 5 * fps; ++i) {
        // Request key pictures at 7 and 33; the regular interval restarts after each.
        const bool force = i == 7 || i == 33;
        if (encode_one(encoder, moving_frame(width, height, i), force).keyframe) {
            keyframes.push_back(i);
        }
    }
    EXPECT_EQ(keyframes, (std::vector<std::uint32_t>{0, 7, 27, 33}))
        << "key pictures at the first frame, on request, and 2 × fps frames after the last";
}

TEST_F(H264Stream, RoundTripThroughOurDecoder) {
    auto encoder = make_encoder(width, height, 30, 8'000'000);
    auto decoder = H264Decoder::create();
    ASSERT_TRUE(decoder.has_value()) << to_text(decoder.error());
    double worst = 99;
    for (std::uint32_t i = 0; i < 30; ++i) {
        const auto frame = moving_frame(width, height, i);
        const auto packet = encode_one(encoder, frame);
        auto pictures = decoder->decode(packet.data);
        ASSERT_TRUE(pictures.has_value()) << to_text(pictures.error());
        ASSERT_EQ(pictures->size(), 1u) << "frame " << i << " did not come out at once";
        const DecodedPicture& picture = pictures->front();
        ASSERT_EQ(picture.width, width);
        ASSERT_EQ(picture.height, height);
        ASSERT_EQ(picture.rgba.size(), std::size_t{width} * height * 4);
        worst = std::min(worst, psnr(frame, picture.rgba));
    }
    // BT.601 limited range with 4:2:0 chroma plus H.264 at 8 Mbit/s on smooth content.
    EXPECT_GE(worst, 32.0);
}

TEST_F(H264Stream, SizeChangeIsFollowedByTheDecoder) {
    auto decoder = H264Decoder::create();
    ASSERT_TRUE(decoder.has_value());
    struct Leg {
        std::uint32_t width, height;
    };
    for (const Leg leg : {Leg{640, 360}, Leg{width, height}, Leg{320, 240}}) {
        auto encoder = make_encoder(leg.width, leg.height, 30, 4'000'000);
        for (std::uint32_t i = 0; i < 3; ++i) {
            const auto frame = moving_frame(leg.width, leg.height, i);
            auto pictures = decoder->decode(encode_one(encoder, frame).data);
            ASSERT_TRUE(pictures.has_value()) << to_text(pictures.error());
            ASSERT_EQ(pictures->size(), 1u);
            EXPECT_EQ(pictures->front().width, leg.width);
            EXPECT_EQ(pictures->front().height, leg.height);
            EXPECT_GE(psnr(frame, pictures->front().rgba), 30.0);
        }
    }
}

TEST_F(H264Stream, EmptyAccessUnitGivesNothing) {
    auto decoder = H264Decoder::create();
    ASSERT_TRUE(decoder.has_value());
    auto pictures = decoder->decode({});
    ASSERT_TRUE(pictures.has_value());
    EXPECT_TRUE(pictures->empty());
    // The decoder still works afterwards (an empty packet must not have ended the stream).
    auto encoder = make_encoder(width, height, 30, 4'000'000);
    auto after = decoder->decode(encode_one(encoder, moving_frame(width, height, 0)).data);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->size(), 1u);
}

TEST_F(H264Stream, SetBitrateChangesThePacketSizes) {
    constexpr std::uint32_t fps = 30;
    auto encoder = make_encoder(640, 360, fps, 8'000'000);
    auto bytes_of_second = [&](std::uint32_t first) {
        std::size_t bytes = 0;
        for (std::uint32_t i = first; i < first + fps; ++i) {
            bytes += encode_one(encoder, noise_frame(640, 360, i)).data.size();
        }
        return bytes;
    };
    const std::size_t high = bytes_of_second(0);
    encoder.set_bitrate(1'000'000);
    bytes_of_second(fps);  // the rate-control buffer drains
    const std::size_t low = bytes_of_second(2 * fps);
    EXPECT_LT(low * 4, high) << "high " << high << " B/s, low " << low << " B/s";
    // Constant bit rate: noise at 1 Mbit/s stays near 125 000 bytes a second.
    EXPECT_LT(low, 2 * 125'000u);
}

TEST_F(H264Stream, IndependentDecoderAcceptsOurStream) {
    if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    const auto dir =
        std::filesystem::path(::testing::TempDir()) / ("h264_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto stream = dir / "stream.h264";
    const auto errors = dir / "errors.txt";
    std::uint32_t written = 0;
    {
        auto encoder = make_encoder(width, height, 30, 4'000'000);
        std::ofstream out(stream, std::ios::binary);
        for (std::uint32_t i = 0; i < 70; ++i) {
            const auto packet = encode_one(encoder, moving_frame(width, height, i), i == 40);
            out.write(reinterpret_cast<const char*>(packet.data.data()),
                      static_cast<std::streamsize>(packet.data.size()));
            ++written;
        }
    }
    const std::string command = "ffmpeg -nostdin -v error -i '" + stream.string() +
                                "' -f null - 2>'" + errors.string() + "'";
    const int status = std::system(command.c_str());
    std::ifstream in(errors);
    const std::string reported{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(status, 0);
    EXPECT_EQ(reported, "") << "ffmpeg reported errors decoding " << written << " packets";
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace varnik::media
