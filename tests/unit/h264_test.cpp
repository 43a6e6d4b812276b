/*
 * Drives the H.264 encoder and decoder with synthetic pictures and checks sizes, errors, key
 * picture timing, image quality, bit rate and how oversized pictures are refused. Generated BGRA
 * frames go through an encoder, one packet per frame, and the packets go to the project's decoder
 * or to ffmpeg; what comes back is RGBA and is compared with the source by PSNR. The tests share
 * no codec: where one needs an encoder or decoder it makes its own, and frames must be fed in
 * order because later pictures build on earlier ones. For the size limit, a bit reader and writer
 * take a real key frame's sequence parameter set apart and rebuild it with other dimensions.
 */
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
#include "support/peak_memory.hpp"

namespace varnik::media {
namespace {

// A picture that moves: smooth colour gradients with a bright square sliding across them, the
// kind of content a desktop stream carries between the hard edges of text.
std::vector<std::uint8_t> moving_frame(std::uint32_t w, std::uint32_t h, std::uint32_t t) {
    std::vector<std::uint8_t> bgra(std::size_t{w} * h * 4);
    // The square moves 16 pixels a frame and starts again at the left before it would cross the
    // right edge: at width 1280 the modulus is 1184, so frame 74 is back at 0. The width must not
    // be 96, which would make the modulus zero. A width of 64 wraps the unsigned subtraction to a
    // huge modulus, which does no harm at t = 0.
    const std::uint32_t square_x = (t * 16) % (w - 96);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &bgra[(std::size_t{y} * w + x) * 4];
            // The square covers rows 64 to 159, so a picture only 64 rows high shows the gradients
            // alone.
            const bool in_square = x >= square_x && x < square_x + 96 && y >= 64 && y < 160;
            p[0] = in_square ? 240 : static_cast<std::uint8_t>(x * 255 / w);
            p[1] = in_square ? 220 : static_cast<std::uint8_t>(y * 255 / h);
            // Red depends on t everywhere, so the whole picture changes from frame to frame and
            // not just the square. The mask makes the ramp restart every 256 steps.
            p[2] = in_square ? 40 : static_cast<std::uint8_t>((x + y + 4 * t) & 0xff);
            p[3] = 255;
        }
    }
    return bgra;
}

// Independent random bytes leave the encoder nothing to predict, within a frame or from the one
// before, so the packet size is set by the bit rate and not by the content. The same seed gives
// the same frame, which keeps runs comparable.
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
    // The source length drives the loop, so the RGBA picture must be at least as long. Alpha is
    // left out of the sum.
    for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) {
        for (int c = 0; c < 3; ++c) {
            const double d =
                static_cast<double>(bgra[i + 2 - c]) - static_cast<double>(rgba[i + c]);
            squared += d * d;
        }
    }
    // Three samples count for every four bytes. A mean squared error of about 41 comes out near 32
    // dB; identical pictures have an error of 0 and get 99 in place of a division by zero.
    const double mse = squared / (static_cast<double>(bgra.size()) / 4 * 3);
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Returns the encoder by value, so there is nothing to hand back when creation fails: the reason
// is recorded as a test failure and then the whole test process stops.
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
    // A failure here is recorded but does not end the calling test, which goes on with an empty
    // packet. Callers that pass the data on therefore check the decoder's result themselves.
    auto packets = encoder.encode(bgra, force);
    EXPECT_TRUE(packets.has_value()) << (packets ? "" : to_text(packets.error()));
    if (!packets || packets->size() != 1) {
        ADD_FAILURE() << "expected exactly one packet per frame";
        return {};
    }
    return std::move(packets->front());
}

// Only the Media Foundation kind counts as temporary among these cases, and it is also the one
// whose detail text is appended to the message.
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
    // The cases pin three rules: both sides even, both at least 64, and a frame rate above zero.
    // 62 is even and so fails on the minimum alone, while 1365 and 767 are large enough and fail
    // for being odd. 1366 is 85 × 16 + 6, which covers a width that does not fill its last
    // macroblock.
    const Case cases[] = {
        {1366, 768, 30, true}, {1365, 768, 30, false}, {1366, 767, 30, false},
        {64, 64, 30, true},    {62, 64, 30, false},    {64, 62, 30, false},
        {0, 0, 30, false},     {1280, 720, 0, false},  {1280, 720, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "@" +
                     std::to_string(c.fps));
        // The predicate and the factory are checked with the same values so that they cannot drift
        // apart: whatever encoder_size_ok turns down, create must refuse as FrameSize.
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
    // The right length is 640 × 360 × 4 = 921600 bytes. The cases are nothing at all, one byte
    // short, one pixel too many, and a full frame of another size. One encoder takes them all, so
    // a refusal must also leave it able to report the next one.
    for (std::size_t length : {std::size_t{0}, std::size_t{640 * 360 * 4 - 1},
                               std::size_t{640 * 360 * 4 + 4}, std::size_t{1280 * 720 * 4}}) {
        std::vector<std::uint8_t> bgra(length, 0x80);
        auto packets = encoder.encode(bgra, false);
        ASSERT_FALSE(packets.has_value()) << length;
        EXPECT_EQ(packets.error().kind, H264ErrorKind::FrameSize);
    }
}

// Holds only a common picture size; tests that need another size pass their own to the encoder.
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
    // The forced picture at 7 moves the next regular one to 7 + 2 × 10 = 27, and the one forced at
    // 33 moves it to 53, past the 50 frames encoded. Were the interval not restarted, key pictures
    // would turn up at 20 and 40 instead.
    EXPECT_EQ(keyframes, (std::vector<std::uint32_t>{0, 7, 27, 33}))
        << "key pictures at the first frame, on request, and 2 × fps frames after the last";
}

TEST_F(H264Stream, RoundTripThroughOurDecoder) {
    auto encoder = make_encoder(width, height, 30, 8'000'000);
    auto decoder = H264Decoder::create();
    ASSERT_TRUE(decoder.has_value()) << to_text(decoder.error());
    // Keeps the lowest PSNR of the 30 frames, so a single bad picture fails the test where an
    // average could hide it. It starts at the value psnr gives for identical pictures.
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
        // Must hold before psnr runs, because psnr indexes the decoded picture by the source's
        // length.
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
    // One decoder sees the streams of three encoders in a row, first growing and then shrinking.
    // Each new encoder begins with a key picture, which is where the decoder learns the new size.
    // The width and height in the second leg are the fixture's 1280 × 720, not the members of Leg.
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
    // An empty access unit is a success with no pictures, not an error.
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
    // Sums the packets of fps consecutive frames, one second of stream. The frame index is also
    // the noise seed, so no two frames in the test are alike.
    auto bytes_of_second = [&](std::uint32_t first) {
        std::size_t bytes = 0;
        for (std::uint32_t i = first; i < first + fps; ++i) {
            bytes += encode_one(encoder, noise_frame(640, 360, i)).data.size();
        }
        return bytes;
    };
    // The three calls must stay in this order: one second at the old rate, one thrown away while
    // the encoder settles after the change, and then the one that is measured.
    const std::size_t high = bytes_of_second(0);
    encoder.set_bitrate(1'000'000);
    bytes_of_second(fps);  // the rate-control buffer drains
    const std::size_t low = bytes_of_second(2 * fps);
    // The rates differ by a factor of 8, about 1 000 000 against 125 000 bytes a second; asking
    // for a factor of 4 leaves room for rate control that is not exact.
    EXPECT_LT(low * 4, high) << "high " << high << " B/s, low " << low << " B/s";
    // Constant bit rate: noise at 1 Mbit/s stays near 125 000 bytes a second.
    EXPECT_LT(low, 2 * 125'000u);
}

TEST_F(H264Stream, IndependentDecoderAcceptsOurStream) {
    if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "ffmpeg is not installed";
    }
    // The process id in the name keeps test processes that run at the same time from writing to
    // each other's folder.
    const auto dir =
        std::filesystem::path(::testing::TempDir()) / ("h264_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto stream = dir / "stream.h264";
    const auto errors = dir / "errors.txt";
    std::uint32_t written = 0;
    {
        // The inner block ends the life of the output stream, which flushes and closes the file
        // before ffmpeg opens it.
        auto encoder = make_encoder(width, height, 30, 4'000'000);
        std::ofstream out(stream, std::ios::binary);
        // At 30 frames a second the regular interval is 60 frames, so the request at 40 puts the
        // next regular key picture at 100. The 70 frames thus hold key pictures at 0 and 40, the
        // second in the middle of a running stream.
        for (std::uint32_t i = 0; i < 70; ++i) {
            const auto packet = encode_one(encoder, moving_frame(width, height, i), i == 40);
            out.write(reinterpret_cast<const char*>(packet.data.data()),
                      static_cast<std::streamsize>(packet.data.size()));
            ++written;
        }
    }
    // The decoded pictures are discarded and only errors are printed, so an empty error file
    // together with status 0 means that ffmpeg had nothing to object to.
    const std::string command = "ffmpeg -nostdin -v error -i '" + stream.string() +
                                "' -f null - 2>'" + errors.string() + "'";
    const int status = std::system(command.c_str());
    std::ifstream in(errors);
    const std::string reported{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(status, 0);
    EXPECT_EQ(reported, "") << "ffmpeg reported errors decoding " << written << " packets";
    std::filesystem::remove_all(dir);
}

// ---- pictures over the viewer's size limit ----

// Bits of a NAL unit's payload (emulation prevention bytes removed), read and written MSB first,
// with the Exp-Golomb codes of the parameter sets.
class BitReader {
  public:
    // Keeps a reference and makes no copy: the bytes must outlive the reader.
    explicit BitReader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
    std::uint32_t bit() {
        if (at_ >= bytes_.size() * 8) {
            ADD_FAILURE() << "read past the end of the parameter set";
            return 0;
        }
        // Bit 0 is the top bit of the first byte. Position 10, for example, is in byte 1, shifted
        // right by 5.
        const std::uint32_t b = (bytes_[at_ / 8] >> (7 - at_ % 8)) & 1;
        ++at_;
        return b;
    }
    std::uint32_t bits(int n) {
        std::uint32_t v = 0;
        while (n-- > 0) {
            v = (v << 1) | bit();
        }
        return v;
    }
    // Reads an unsigned Exp-Golomb code: n zeros, a one, then n more bits, with the value 2^n - 1
    // plus those bits. For 00101 there are two zeros and the remaining bits 01, giving 3 + 1 = 4.
    std::uint32_t ue() {
        int zeros = 0;
        while (bit() == 0 && zeros < 32) {
            ++zeros;
        }
        return (std::uint32_t{1} << zeros) - 1 + bits(zeros);
    }
    std::size_t position() const { return at_; }
    std::size_t size() const { return bytes_.size() * 8; }

  private:
    const std::vector<std::uint8_t>& bytes_;
    std::size_t at_ = 0;
};

class BitWriter {
  public:
    void bit(std::uint32_t b) {
        // A new zero byte is begun every eight bits, so an unfinished last byte is already padded
        // with zeros.
        if (count_ % 8 == 0) {
            bytes_.push_back(0);
        }
        // Only the lowest bit of the argument is used, which lets bits() and ue() pass shifted
        // values without masking them.
        bytes_.back() |= static_cast<std::uint8_t>((b & 1) << (7 - count_ % 8));
        ++count_;
    }
    void bits(std::uint32_t v, int n) {
        while (n-- > 0) {
            bit(v >> n);
        }
    }
    void ue(std::uint32_t v) {
        // Held in 64 bits so that adding one to the largest 32-bit value does not wrap to zero.
        const std::uint64_t code = std::uint64_t{v} + 1;
        int length = 0;
        while ((code >> length) > 1) {
            ++length;
        }
        // As many zeros as there are bits after the leading one, then the code itself. A value of
        // 3 has the code 100 and is written 00100; 1024 has an 11-bit code and takes 21 bits.
        bits(0, length);
        for (int i = length; i >= 0; --i) {
            bit(static_cast<std::uint32_t>(code >> i));
        }
    }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

  private:
    std::vector<std::uint8_t> bytes_;
    std::size_t count_ = 0;
};

// An Annex B access unit split at its start codes, and put back together.
std::vector<std::vector<std::uint8_t>> nal_units(const std::vector<std::uint8_t>& stream) {
    std::vector<std::vector<std::uint8_t>> units;
    std::size_t i = 0;
    // Matches the three-byte form. In a four-byte start code it matches from the second zero on,
    // so the first zero is left at the end of the unit before.
    auto start_code_at = [&](std::size_t at) {
        return at + 3 <= stream.size() && stream[at] == 0 && stream[at + 1] == 0 &&
               stream[at + 2] == 1;
    };
    // Bytes ahead of the first start code belong to no unit and are dropped; a stream without a
    // start code yields an empty list.
    while (i < stream.size() && !start_code_at(i)) {
        ++i;
    }
    while (i < stream.size()) {
        i += 3;
        std::size_t end = i;
        while (end < stream.size() && !start_code_at(end)) {
            ++end;
        }
        std::size_t last = end;
        while (last > i && stream[last - 1] == 0) {
            --last;  // trailing zeros belong to the next (four-byte) start code
        }
        units.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(i),
                           stream.begin() + static_cast<std::ptrdiff_t>(last));
        i = end;
    }
    return units;
}

// Drops the 3 that follows two zeros, so 00 00 03 01 becomes 00 00 01. The count restarts after a
// dropped byte, since the zeros before it no longer count towards the next one.
std::vector<std::uint8_t> without_emulation_prevention(const std::vector<std::uint8_t>& nal) {
    std::vector<std::uint8_t> rbsp;
    int zeros = 0;
    for (std::uint8_t b : nal) {
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        rbsp.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return rbsp;
}

// The inverse step, needed after rewriting because the new bits may happen to contain a start
// code: 00 00 01 becomes 00 00 03 01. Four zeros in a row become 00 00 03 00 00, as the count
// restarts at the inserted byte.
std::vector<std::uint8_t> with_emulation_prevention(const std::vector<std::uint8_t>& rbsp) {
    std::vector<std::uint8_t> nal;
    int zeros = 0;
    for (std::uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            nal.push_back(3);
            zeros = 0;
        }
        nal.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return nal;
}

// The access unit with its sequence parameter set rewritten to announce a picture of
// `mb_width` × `mb_height` macroblocks (16 × 16 pixels each); everything else stays. The
// encoder's set has no scaling matrices and codes whole frames, which this relies on.
std::vector<std::uint8_t> with_picture_size(const std::vector<std::uint8_t>& access_unit,
                                            std::uint32_t mb_width, std::uint32_t mb_height) {
    std::vector<std::uint8_t> out;
    bool patched = false;
    for (const auto& nal : nal_units(access_unit)) {
        std::vector<std::uint8_t> unit = nal;
        // The low five bits of the first byte are the unit type, and 7 is the sequence parameter
        // set. Two adjacent start codes give an empty unit, hence the check before the first byte
        // is read.
        if (!nal.empty() && (nal[0] & 0x1f) == 7) {
            const auto rbsp = without_emulation_prevention(nal);
            BitReader in(rbsp);
            BitWriter w;
            w.bits(in.bits(8), 8);  // NAL header
            const std::uint32_t profile = in.bits(8);
            w.bits(profile, 8);
            w.bits(in.bits(16), 16);  // constraint flags, level
            w.ue(in.ue());            // seq_parameter_set_id
            // Only these profiles carry the chroma, bit depth and scaling fields. Every field up
            // to the picture size has to be parsed, because the codes vary in length and the size
            // has no fixed position.
            if (profile == 100 || profile == 110 || profile == 122 || profile == 244 ||
                profile == 44 || profile == 83 || profile == 86 || profile == 118 ||
                profile == 128) {
                const std::uint32_t chroma = in.ue();
                w.ue(chroma);
                if (chroma == 3) {
                    w.bit(in.bit());
                }
                w.ue(in.ue());  // bit depths
                w.ue(in.ue());
                w.bit(in.bit());  // transform bypass
                const std::uint32_t scaling = in.bit();
                EXPECT_EQ(scaling, 0u) << "scaling matrices are not handled here";
                w.bit(scaling);
            }
            w.ue(in.ue());  // log2_max_frame_num_minus4
            const std::uint32_t poc_type = in.ue();
            w.ue(poc_type);
            // Type 0 has one more field and type 1 a list whose length is in the stream; any other
            // type has nothing here to copy.
            if (poc_type == 0) {
                w.ue(in.ue());
            } else if (poc_type == 1) {
                w.bit(in.bit());
                w.ue(in.ue());  // signed values keep their codes
                w.ue(in.ue());
                const std::uint32_t cycle = in.ue();
                w.ue(cycle);
                for (std::uint32_t i = 0; i < cycle; ++i) {
                    w.ue(in.ue());
                }
            }
            w.ue(in.ue());    // max_num_ref_frames
            w.bit(in.bit());  // gaps_in_frame_num_value_allowed_flag
            // The old size is read only to move past it; the results are dropped and the new size
            // is written in its place.
            in.ue();          // pic_width_in_mbs_minus1
            in.ue();          // pic_height_in_map_units_minus1
            w.ue(mb_width - 1);
            // The field counts map units, which equal rows of macroblocks only when the set codes
            // whole frames. The check on the next flag makes sure of that.
            w.ue(mb_height - 1);
            const std::uint32_t frames_only = in.bit();
            EXPECT_EQ(frames_only, 1u) << "field coding is not handled here";
            w.bit(frames_only);
            // The rest (adaptive frame/field flag onwards, cropping, VUI, trailing bits) as is.
            while (in.position() < in.size()) {
                w.bit(in.bit());
            }
            unit = with_emulation_prevention(w.bytes());
            patched = true;
        }
        // Each unit gets a four-byte start code, whichever form it had in the input.
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), unit.begin(), unit.end());
    }
    EXPECT_TRUE(patched) << "the key frame carries no sequence parameter set";
    return out;
}

using varnik::testing::peak_resident_bytes;

TEST(H264Decoder, PicturesOverTheSideLimitAreRefusedBeforeTheyAreMade) {
    // A real key frame of a small stream, with the size its parameter set announces rewritten
    // the way a hostile host would.
    auto encoder = make_encoder(64, 64, 30, 1'000'000);
    // One key frame serves all the cases. Only its announced size is changed, so its slice data
    // still describes 4 × 4 macroblocks; the enlarged cases therefore check dimensions and not
    // pixels.
    const auto key = encode_one(encoder, moving_frame(64, 64, 0), true);
    ASSERT_TRUE(key.keyframe);

    struct Case {
        const char* what;
        std::uint32_t mb_width, mb_height;
        bool refused;
    };
    // The limit is 16384 pixels a side, or 1024 macroblocks, and one more makes 16400. The last
    // case is 65536 × 2048 pixels, which at four bytes each is 512 MiB, while its height alone is
    // well within the limit.
    const Case cases[] = {
        {"the stream's own size", 4, 4, false},
        {"as wide as the limit", 16384 / 16, 4, false},
        {"one macroblock wider than the limit", 16384 / 16 + 1, 4, true},
        {"one macroblock taller than the limit", 4, 16384 / 16 + 1, true},
        // Within libavcodec's own pixel count: 512 MiB of RGBA and the planes it is made from.
        {"four times as wide as the limit", 4 * 16384 / 16, 2048 / 16, true},
    };
    for (const auto& c : cases) {
        auto decoder = H264Decoder::create();
        ASSERT_TRUE(decoder.has_value()) << to_text(decoder.error());
        // Read after the decoder is made, so that only the decode call itself is measured.
        const std::size_t peak_before = peak_resident_bytes();
        auto pictures = decoder->decode(with_picture_size(key.data, c.mb_width, c.mb_height));
        const std::size_t grown = peak_resident_bytes() - peak_before;
        if (c.refused) {
            // The tables libavcodec sizes to the parameter set remain; no picture does.
            EXPECT_LT(grown, std::size_t{256} << 20) << c.what << ": peak grew by " << grown;
            if (pictures) {
                // Recorded without leaving the test, so the check below that the decoder still
                // takes the real stream runs for this case too.
                ADD_FAILURE() << c.what << ": decoded into " << pictures->size() << " picture(s)";
            } else {
                EXPECT_EQ(pictures.error(), (H264Error{H264ErrorKind::FrameSize, {}})) << c.what;
            }
        } else {
            ASSERT_TRUE(pictures.has_value()) << c.what << ": " << to_text(pictures.error());
            ASSERT_EQ(pictures->size(), 1u) << c.what;
            EXPECT_EQ(pictures->front().width, c.mb_width * 16) << c.what;
            EXPECT_EQ(pictures->front().height, c.mb_height * 16) << c.what;
        }
        // The same decoder takes the genuine stream again after a refusal.
        auto genuine = decoder->decode(key.data);
        ASSERT_TRUE(genuine.has_value()) << c.what << ": " << to_text(genuine.error());
        ASSERT_EQ(genuine->size(), 1u) << c.what;
        EXPECT_EQ(genuine->front().width, 64u) << c.what;
    }
}

}  // namespace
}  // namespace varnik::media
