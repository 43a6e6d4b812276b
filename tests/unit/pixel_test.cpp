/*
 * Compares the BGRA to NV12 and NV12 to RGBA conversions byte for byte with slow reference
 * versions, on each listed instruction-set path the processor supports and with several thread
 * counts. Random pictures, extreme colours and a luma and chroma grid feed both sides, while
 * colours worked out by hand catch an error that the references and the kernels might share. A
 * table at the end checks how rows are divided among workers. The random generators have fixed
 * seeds, so a failure comes back with the same pictures on the same standard library.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "media/pixel.hpp"
#include "media/pixel_internal.hpp"

namespace varnik::media {
namespace detail {
// GoogleTest finds this printer by argument-dependent lookup, so it has to live in the namespace
// of SimdPath and be declared before the parameterised tests use it.
void PrintTo(SimdPath path, std::ostream* os);
}
namespace {

using detail::ConvertOptions;
using detail::SimdPath;

// The conversion formulas written out once more, pixel by pixel, independent of the row kernels
// and of the band split.
int clamp255(int v) {
    return std::clamp(v, 0, 255);
}

// Expects tightly packed pixels and even sides. The result is w × h luma bytes followed by h / 2
// rows of interleaved U and V, so a 4×2 picture gives 8 + 4 = 12 bytes. The alpha byte is not
// read.
std::vector<std::uint8_t> reference_nv12(const std::vector<std::uint8_t>& bgra, std::uint32_t w,
                                         std::uint32_t h) {
    std::vector<std::uint8_t> out(std::size_t{w} * (h + h / 2));
    const auto px = [&](std::uint32_t x, std::uint32_t y, int c) {
        return int{bgra[(std::size_t{y} * w + x) * 4 + c]};
    };
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const int b = px(x, y, 0), g = px(x, y, 1), r = px(x, y, 2);
            // No clamp is needed: the weights add up to 220, so white gives (56100 + 128) >> 8 =
            // 219, plus 16 is 235, and black gives 16.
            out[std::size_t{y} * w + x] =
                static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
        }
    }
    for (std::uint32_t j = 0; j < h / 2; ++j) {
        for (std::uint32_t i = 0; i < w / 2; ++i) {
            // Each pixel is rounded before the four are added, and that order shows in the result.
            // Two pixels of blue 2 and two black ones give 1 + 1 + 0 + 0 = 2 and U = 516 >> 2 =
            // 129; averaging to blue 1 first would give 0 and U = 128.
            int us = 0, vs = 0;
            for (auto [dx, dy] : {std::pair{0u, 0u}, {1u, 0u}, {0u, 1u}, {1u, 1u}}) {
                const int b = px(2 * i + dx, 2 * j + dy, 0);
                const int g = px(2 * i + dx, 2 * j + dy, 1);
                const int r = px(2 * i + dx, 2 * j + dy, 2);
                // The sum can be negative, and the right shift then rounds down, not towards zero:
                // −9562 >> 8 is −38, where a division would give −37.
                us += (-38 * r - 74 * g + 112 * b + 128) >> 8;
                vs += (112 * r - 94 * g - 18 * b + 128) >> 8;
            }
            // 514 is 4 · 128 + 2: the offset of 128 for a sum of four values, plus half of the
            // divisor for rounding.
            out[std::size_t{w} * h + std::size_t{j} * w + 2 * i] =
                static_cast<std::uint8_t>((us + 514) >> 2);
            out[std::size_t{w} * h + std::size_t{j} * w + 2 * i + 1] =
                static_cast<std::uint8_t>((vs + 514) >> 2);
        }
    }
    return out;
}

// The stride and the chroma offset are in bytes and may include padding, which is skipped; the
// output is packed. Odd sizes work as long as the chroma row holds a full pair for the last
// column.
std::vector<std::uint8_t> reference_rgba(const std::vector<std::uint8_t>& nv12, std::uint32_t w,
                                         std::uint32_t h, std::size_t stride,
                                         std::size_t uv_offset) {
    std::vector<std::uint8_t> out(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            const int Y = nv12[y * stride + x];
            // Rounding x down to even finds the U byte shared by two columns, and y / 2 the row
            // shared by two lines. The pixel x = 5, y = 3 reads U at uv_offset + stride + 4 and V
            // right after it.
            const std::size_t c = uv_offset + (y / 2) * stride + (x & ~1u);
            const int U = nv12[c];
            const int V = nv12[c + 1];
            std::uint8_t* o = &out[(std::size_t{y} * w + x) * 4];
            // The constants fold in the offsets of 16 and 128 and the rounding half: 298 · 16 +
            // 409 · 128 − 128 = 56992. The sums can leave the byte range at both ends, so here the
            // clamp is needed.
            o[0] = static_cast<std::uint8_t>(clamp255((298 * Y + 409 * V - 56992) >> 8));
            o[1] = static_cast<std::uint8_t>(clamp255((298 * Y - 100 * U - 208 * V + 34784) >> 8));
            o[2] = static_cast<std::uint8_t>(clamp255((298 * Y + 516 * U - 70688) >> 8));
            o[3] = 255;
        }
    }
    return out;
}

// The generator is taken by reference so that its state moves on and successive pictures differ.
std::vector<std::uint8_t> random_bytes(std::size_t n, std::mt19937& rng) {
    std::vector<std::uint8_t> v(n);
    // The standard does not allow a byte-sized type for this distribution, hence int and the cast
    // below.
    std::uniform_int_distribution<int> byte(0, 255);
    for (auto& b : v) {
        b = static_cast<std::uint8_t>(byte(rng));
    }
    return v;
}

// These strings also become test name suffixes, where GoogleTest accepts only letters, digits and
// underscores. A new path needs its own case, since "?" would be refused there.
std::string path_name(SimdPath path) {
    switch (path) {
        case SimdPath::Scalar:
            return "Scalar";
        case SimdPath::Sse2:
            return "Sse2";
        case SimdPath::Avx2:
            return "Avx2";
        case SimdPath::Avx512:
            return "Avx512";
    }
    return "?";
}

// Every instruction-set path, each compared byte for byte with the formulas above.
class PixelPaths : public ::testing::TestWithParam<SimdPath> {
  protected:
    // Skipping in SetUp keeps the body from running, so instructions the processor lacks are not
    // executed.
    void SetUp() override {
        if (!detail::simd_path_supported(GetParam())) {
            GTEST_SKIP() << path_name(GetParam()) << " is not supported on this processor";
        }
    }
    ConvertOptions options(unsigned threads) const { return {GetParam(), threads}; }
};

// Sizes around the 16-, 32- and 64-pixel vector blocks, tiny ones, and a few large ones; widths
// with an odd number of 2×2 blocks, heights with an odd number of chroma rows.
struct Size {
    std::uint32_t w, h;
};
// Both sides stay even because reference_nv12 needs it. A width such as 46 = 32 + 14 leaves a tail
// shorter than the smallest vector block.
const Size even_sizes[] = {{2, 2},   {4, 2},    {14, 6},   {16, 2},    {18, 4},
                           {30, 10}, {32, 32},  {34, 18},  {46, 2},    {62, 34},
                           {64, 16}, {66, 70},  {126, 4},  {128, 2},   {130, 258},
                           {190, 6}, {250, 90}, {640, 22}, {1022, 36}, {1920, 40}};

TEST_P(PixelPaths, BgraToNv12MatchesTheFormulasForEverySizeAndSplit) {
    std::mt19937 rng(1234);
    std::vector<std::uint8_t> out;
    for (const Size s : even_sizes) {
        const auto bgra = random_bytes(std::size_t{s.w} * s.h * 4, rng);
        const auto expected = reference_nv12(bgra, s.w, s.h);
        // Pictures below 16 rows go to one worker whatever the count, as the PixelBands table
        // shows; taller ones such as 130×258 have enough rows for all eight.
        for (unsigned threads : {1u, 3u, 8u}) {
            // Reused output of the wrong size, filled with garbage: all of it must be rewritten.
            out.assign(expected.size() / 2 + 7, 0xA5);
            detail::bgra_to_nv12(options(threads), bgra, s.w, s.h, out);
            // The vectors are compared whole, so a wrong output size fails as well as a wrong
            // byte.
            ASSERT_EQ(out, expected) << s.w << "x" << s.h << " threads " << threads;
        }
    }
}

TEST_P(PixelPaths, BgraToNv12MatchesTheFormulasForRandomSizes) {
    std::mt19937 rng(99);
    // Half sizes are drawn and doubled, which gives even sides from 2 to 300.
    std::uniform_int_distribution<std::uint32_t> half(1, 150);
    std::vector<std::uint8_t> out;
    for (int round = 0; round < 40; ++round) {
        const std::uint32_t w = 2 * half(rng);
        const std::uint32_t h = 2 * half(rng);
        const auto bgra = random_bytes(std::size_t{w} * h * 4, rng);
        detail::bgra_to_nv12(options(2), bgra, w, h, out);
        ASSERT_EQ(out, reference_nv12(bgra, w, h)) << w << "x" << h;
    }
}

// Extreme colours drive every intermediate sum to its end of the range.
TEST_P(PixelPaths, BgraToNv12MatchesTheFormulasOnExtremeColours) {
    // Blue gives u = (28560 + 128) >> 8 = 112 and yellow (−28560 + 128) >> 8 = −112, the two ends
    // of chroma. The luma sum reaches 56228 at white, which fits an unsigned 16-bit lane but not a
    // signed one.
    const std::uint8_t levels[] = {0, 1, 127, 128, 254, 255};
    std::vector<std::uint8_t> bgra;
    for (auto b : levels) {
        for (auto g : levels) {
            for (auto r : levels) {
                bgra.insert(bgra.end(), {b, g, r, 255});
            }
        }
    }
    // 216 pixels as a 36×6 picture, and shifted by one pixel so that each colour meets others in
    // its 2×2 block.
    std::rotate(bgra.begin(), bgra.begin() + 4, bgra.end());
    std::vector<std::uint8_t> out;
    detail::bgra_to_nv12(options(1), bgra, 36, 6, out);
    EXPECT_EQ(out, reference_nv12(bgra, 36, 6));
}

TEST_P(PixelPaths, Nv12ToRgbaMatchesTheFormulasWithPaddedStrides) {
    std::mt19937 rng(777);
    std::uniform_int_distribution<std::uint32_t> side(1, 300);
    std::uniform_int_distribution<std::uint32_t> padding(0, 70);
    std::vector<std::uint8_t> out;
    for (int round = 0; round < 60; ++round) {
        // Odd and even visible sizes; the coded size is even and at least the visible one.
        const std::uint32_t w = round < 4 ? 1 + round : side(rng);
        // The first four rounds force the tiny sizes 1×1, 2×4, 3×7 and 4×10, which random draws
        // would seldom hit.
        const std::uint32_t h = round < 4 ? 1 + 3 * round : side(rng);
        // Rounds the width up to even, then adds an even padding of 0 to 140 bytes: a width of 5
        // with a draw of 3 gives 5 + 1 + 6 = 12.
        const std::size_t stride = w + w % 2 + 2 * padding(rng);
        // Adds 0, 2 or 4 hidden rows in turn, so the chroma does not simply start after the last
        // visible luma row.
        const std::size_t coded_height = h + h % 2 + 2 * (round % 3);
        const std::size_t uv_offset = stride * coded_height;
        // Padding and hidden rows hold random bytes too, so a kernel that lets them into the
        // picture is found out. Stride and height are even, so the size divides exactly.
        const auto nv12 = random_bytes(stride * coded_height * 3 / 2, rng);
        const auto expected = reference_rgba(nv12, w, h, stride, uv_offset);
        for (unsigned threads : {1u, 5u}) {
            out.assign(3, 0x11);
            detail::nv12_to_rgba(options(threads), nv12, w, h, stride, uv_offset, out);
            ASSERT_EQ(out, expected) << w << "x" << h << " stride " << stride;
        }
    }
}

TEST_P(PixelPaths, Nv12ToRgbaMatchesTheFormulasOnEveryLumaWithAChromaGrid) {
    // Each (U, V) of a 15-step grid gets two luma rows holding all 256 values and one chroma row:
    // every clamp at both ends of all three channels is reached.
    const std::uint32_t w = 256;
    std::vector<std::uint8_t> luma;
    std::vector<std::uint8_t> chroma;
    // From 0 to 255 in steps of 15 there are 18 values, so 18 · 18 = 324 pairs and a picture 648
    // rows high.
    for (int u = 0; u < 256; u += 15) {
        for (int v = 0; v < 256; v += 15) {
            for (int row = 0; row < 2; ++row) {
                for (int y = 0; y < 256; ++y) {
                    luma.push_back(static_cast<std::uint8_t>(y));
                }
            }
            for (std::uint32_t i = 0; i < w / 2; ++i) {
                chroma.push_back(static_cast<std::uint8_t>(u));
                chroma.push_back(static_cast<std::uint8_t>(v));
            }
        }
    }
    const auto h = static_cast<std::uint32_t>(luma.size() / w);
    // Must be read before the chroma is appended: until then the size of the vector is the end of
    // the luma plane.
    const std::size_t uv_offset = luma.size();
    luma.insert(luma.end(), chroma.begin(), chroma.end());
    std::vector<std::uint8_t> out;
    detail::nv12_to_rgba(options(1), luma, w, h, w, uv_offset, out);
    EXPECT_EQ(out, reference_rgba(luma, w, h, w, uv_offset));
}

}  // namespace

// Defined outside the unnamed namespace because a member of detail can only be defined in a
// namespace that encloses detail. It comes after path_name, which it calls.
void detail::PrintTo(SimdPath path, std::ostream* os) {
    *os << path_name(path);
}

namespace {

// Lists the paths without asking the processor, so an unsupported one shows up as skipped instead
// of vanishing from the results.
INSTANTIATE_TEST_SUITE_P(All, PixelPaths,
                         ::testing::Values(SimdPath::Scalar, SimdPath::Sse2, SimdPath::Avx2,
                                           SimdPath::Avx512),
                         [](const auto& info) { return path_name(info.param); });

// Known answers worked out by hand from the formulas, e.g. red (255, 0, 0):
// Y = ((66·255 + 128) >> 8) + 16 = (16958 >> 8) + 16 = 66 + 16 = 82;
// u = (−38·255 + 128) >> 8 = −9562 >> 8 = −38, U = (4·−38 + 514) >> 2 = 362 >> 2 = 90;
// v = (112·255 + 128) >> 8 = 28688 >> 8 = 112, V = (448 + 514) >> 2 = 240.
struct Colour {
    const char* name;
    std::uint8_t r, g, b;
    std::uint8_t y, u, v;
};
// Each row holds r, g, b, then the expected y, u, v. Green tests the truncation closely: 129 · 255
// + 128 = 33023, one short of 129 · 256, so Y is 128 + 16 = 144.
const Colour colours[] = {
    {"white", 255, 255, 255, 235, 128, 128}, {"black", 0, 0, 0, 16, 128, 128},
    {"red", 255, 0, 0, 82, 90, 240},         {"green", 0, 255, 0, 144, 54, 34},
    {"blue", 0, 0, 255, 41, 240, 110},       {"grey", 128, 128, 128, 126, 128, 128},
};

TEST(PixelKnownAnswers, PureColoursConvertToNv12AsWorkedOutByHand) {
    for (const Colour& c : colours) {
        // On a processor where the best path is the scalar one, the same check simply runs twice.
        for (SimdPath path : {SimdPath::Scalar, detail::best_simd_path()}) {
            // 32×2 so that the widest vector path handles the whole block.
            std::vector<std::uint8_t> bgra;
            for (int i = 0; i < 64; ++i) {
                // Alpha is 0 here and 255 in the extreme colours test; it must not affect the
                // result.
                bgra.insert(bgra.end(), {c.b, c.g, c.r, 0});
            }
            std::vector<std::uint8_t> out;
            detail::bgra_to_nv12({path, 1}, bgra, 32, 2, out);
            ASSERT_EQ(out.size(), 32u * 3);
            // Looks at both ends of each plane: luma fills bytes 0 to 63, and the single chroma
            // row fills 64 to 95 with its last pair at 94 and 95.
            EXPECT_EQ(out[0], c.y) << c.name;
            EXPECT_EQ(out[63], c.y) << c.name;
            EXPECT_EQ(out[64], c.u) << c.name;
            EXPECT_EQ(out[65], c.v) << c.name;
            EXPECT_EQ(out[94], c.u) << c.name;
            EXPECT_EQ(out[95], c.v) << c.name;
        }
    }
}

// Back again: Y = 16, U = V = 128 gives (298·16 + 409·128 − 56992) >> 8 = (4768 + 52352 −
// 56992) >> 8 = 128 >> 8 = 0 for red, likewise 0 for green and blue; Y = 235 gives
// (70030 + 52352 − 56992) >> 8 = 65390 >> 8 = 255. Red at (82, 90, 240):
// R = (24436 + 98160 − 56992) >> 8 = 65604 >> 8 = 256 → 255,
// G = (24436 − 9000 − 49920 + 34784) >> 8 = 300 >> 8 = 1, B = (24436 + 46440 − 70688) >> 8 = 0.
TEST(PixelKnownAnswers, Nv12ConvertsToRgbaAsWorkedOutByHand) {
    struct Case {
        std::uint8_t y, u, v;
        std::uint8_t r, g, b;
    };
    const Case cases[] = {
        {16, 128, 128, 0, 0, 0},
        {235, 128, 128, 255, 255, 255},
        {82, 90, 240, 255, 1, 0},
        {126, 128, 128, 128, 128, 128},
    };
    for (const Case& c : cases) {
        for (SimdPath path : {SimdPath::Scalar, detail::best_simd_path()}) {
            std::vector<std::uint8_t> nv12(32 * 2, c.y);
            // Two luma rows share one chroma row of 16 pairs, 32 bytes, which starts at offset 64.
            for (int i = 0; i < 16; ++i) {
                nv12.insert(nv12.end(), {c.u, c.v});
            }
            std::vector<std::uint8_t> out;
            detail::nv12_to_rgba({path, 1}, nv12, 32, 2, 32, 64, out);
            ASSERT_EQ(out.size(), 32u * 2 * 4);
            // The first and the last pixel, at bytes 0 and 252, so that both ends of the vector
            // block are seen.
            for (std::size_t at : {std::size_t{0}, out.size() - 4}) {
                EXPECT_EQ(out[at], c.r) << int{c.y} << "," << int{c.u} << "," << int{c.v};
                EXPECT_EQ(out[at + 1], c.g);
                EXPECT_EQ(out[at + 2], c.b);
                EXPECT_EQ(out[at + 3], 255);
            }
        }
    }
}

TEST(PixelPublic, DefaultEntryPointsAgreeWithTheFormulas) {
    std::mt19937 rng(5);
    const std::uint32_t w = 1920, h = 1080;
    const auto bgra = random_bytes(std::size_t{w} * h * 4, rng);
    std::vector<std::uint8_t> nv12;
    bgra_to_nv12(bgra, w, h, nv12);
    // Fatal on purpose of order: this buffer is the input of the next conversion, which relies on
    // its size being right.
    ASSERT_EQ(nv12, reference_nv12(bgra, w, h));
    std::vector<std::uint8_t> rgba;
    nv12_to_rgba(nv12, w, h, w, std::size_t{w} * h, rgba);
    EXPECT_EQ(rgba, reference_rgba(nv12, w, h, w, std::size_t{w} * h));
}

TEST(PixelBands, SplitFollowsRowGroupsAndHardwareThreads) {
    struct Case {
        // Units are the rows that are handed out: chroma rows towards NV12, so that no 2×2 block
        // is split between workers, and single pixel rows towards RGBA.
        std::uint32_t height, units;
        unsigned threads;
        detail::BandPlan expected;
    };
    const Case cases[] = {
        {1080, 540, 4, {4, 135}},   // BGRA to NV12 at 1080p on 4 threads: chroma rows
        {1080, 1080, 4, {4, 270}},  // NV12 to RGBA at 1080p on 4 threads
        {1080, 540, 1, {1, 540}},  {14, 7, 8, {1, 7}},  // below 16 rows: one worker
        {15, 15, 8, {1, 15}},                           // odd height below 16 rows
        {32, 16, 8, {2, 8}},                            // two 16-row groups
        {100, 50, 8, {6, 9}},                           // six groups, 9 + 9 + 9 + 9 + 9 + 5
        {200, 100, 64, {12, 9}},  // twelve groups wanted, ceil(100 / 12) = 9 leaves 12 bands
        {130, 65, 7, {7, 10}},    // 10 × 6 + 5
        {0, 0, 4, {0, 0}},
    };
    for (const Case& c : cases) {
        // The expected plans fit one rule: workers are the smaller of the threads and the whole
        // 16-row groups, at least one for a non-empty picture, and the units per band are rounded
        // up. For 130 rows, 65 units and 7 threads, min(7, 8) = 7 and ceil(65 / 7) = 10, so the
        // seventh band gets only 5.
        const auto plan = detail::plan_bands(c.height, c.units, c.threads);
        EXPECT_EQ(plan.count, c.expected.count) << c.height << "/" << c.units << "/" << c.threads;
        EXPECT_EQ(plan.per_band, c.expected.per_band)
            << c.height << "/" << c.units << "/" << c.threads;
    }
}

}  // namespace
}  // namespace varnik::media
