// Compiled with -mavx2; called only after the processor has been found to support AVX2. The
// helpers are forced inline so that their vector results stay in registers.
#include <immintrin.h>

#include <cstdint>

#include "media/pixel_rows.hpp"

namespace varnik::media::detail {

// BGRA to NV12 with byte multiplies (maddubs), which SSE2 lacks. Every partial sum stays inside
// 16 bits:
// - luma: the bytes B, G, R, G of a pixel times 25, 100, 66, 29 give 25·B + 100·G and
//   66·R + 29·G, both at most 31875; their sum is 66·R + 129·G + 25·B;
// - chroma terms: B, G, R, A times 112, −74, −38, 0 (u) and −18, −94, 112, 0 (v); the per-pixel
//   sums lie within ±28560, and mulhrs(x, 128) = (x + 128) >> 8 exactly for them.
// (Sum of four u + 514) >> 2 is taken as ((sum + 2) >> 2) + 128: mulhrs(sum, 8192) gives the
// first part, the + 128 is done on bytes.
namespace {

struct LumaChroma {
    __m256i luma;    // 66·R + 129·G + 25·B per pixel, 32-bit lanes
    __m256i chroma;  // rounded u of pixels 0–3, then their v, per 128-bit lane, 16-bit lanes
};

// Four bytes, first to last, as one 32-bit value.
constexpr std::int32_t bytes4(int b0, int b1, int b2, int b3) {
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(b0 & 0xFF) | static_cast<std::uint32_t>(b1 & 0xFF) << 8 |
        static_cast<std::uint32_t>(b2 & 0xFF) << 16 | static_cast<std::uint32_t>(b3 & 0xFF) << 24);
}

[[gnu::always_inline]] inline LumaChroma luma_chroma(const std::uint8_t* bgra) {
    const __m256i luma_bytes =
        _mm256_setr_epi8(0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13, 0, 1, 2, 1, 4, 5, 6,
                         5, 8, 9, 10, 9, 12, 13, 14, 13);
    const __m256i luma_coefficients = _mm256_set1_epi32(bytes4(25, 100, 66, 29));
    const __m256i u_coefficients = _mm256_set1_epi32(bytes4(112, -74, -38, 0));
    const __m256i v_coefficients = _mm256_set1_epi32(bytes4(-18, -94, 112, 0));
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bgra));
    const __m256i luma = _mm256_madd_epi16(
        _mm256_maddubs_epi16(_mm256_shuffle_epi8(p, luma_bytes), luma_coefficients), ones);
    const __m256i u = _mm256_madd_epi16(_mm256_maddubs_epi16(p, u_coefficients), ones);
    const __m256i v = _mm256_madd_epi16(_mm256_maddubs_epi16(p, v_coefficients), ones);
    return {luma, _mm256_mulhrs_epi16(_mm256_packs_epi32(u, v), _mm256_set1_epi16(128))};
}

// 32 luma bytes in the lane order of two packs: groups of 4 pixels 0, 2, 4, 6 | 1, 3, 5, 7.
[[gnu::always_inline]] inline __m256i luma_bytes(__m256i l0, __m256i l1, __m256i l2, __m256i l3) {
    const __m256i rounding = _mm256_set1_epi16(128);
    const auto scaled = [&](__m256i a, __m256i b) {
        return _mm256_srli_epi16(_mm256_add_epi16(_mm256_packus_epi32(a, b), rounding), 8);
    };
    const __m256i bytes = _mm256_packus_epi16(scaled(l0, l1), scaled(l2, l3));
    return _mm256_add_epi8(bytes, _mm256_set1_epi8(16));
}

[[gnu::always_inline]] inline __m256i in_pixel_order(__m256i v) {
    return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// The chroma terms of 32 pixels of one row, for pixels 0–7, 8–15, 16–23, 24–31.
struct RowChroma {
    __m256i c0, c1, c2, c3;
};

// Converts 32 pixels of one row: stores their luma and returns their chroma terms.
[[gnu::always_inline]] inline RowChroma convert_row_block(const std::uint8_t* bgra,
                                                          std::uint8_t* luma) {
    const LumaChroma p0 = luma_chroma(bgra);
    const LumaChroma p1 = luma_chroma(bgra + 32);
    const LumaChroma p2 = luma_chroma(bgra + 64);
    const LumaChroma p3 = luma_chroma(bgra + 96);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(luma),
                        in_pixel_order(luma_bytes(p0.luma, p1.luma, p2.luma, p3.luma)));
    return {p0.chroma, p1.chroma, p2.chroma, p3.chroma};
}

}  // namespace

void bgra_to_nv12_rows_avx2(const std::uint8_t* bgra0, const std::uint8_t* bgra1,
                            std::uint32_t width, std::uint8_t* luma0, std::uint8_t* luma1,
                            std::uint8_t* chroma) {
    constexpr std::uint32_t block = 32;
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i quarter_scale = _mm256_set1_epi16(8192);
    const __m256i centre = _mm256_set1_epi8(static_cast<char>(0x80));
    // Per 4-byte group U, U', V, V' to U, V, U', V'.
    const __m256i interleave =
        _mm256_setr_epi8(0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15, 0, 2, 1, 3, 4, 6, 5,
                         7, 8, 10, 9, 11, 12, 14, 13, 15);
    // Column sums of the two rows, then sums of adjacent columns: 32-bit U, U', V, V' per 4
    // columns; then (sum + 2) >> 2 of two such registers.
    const auto pair_sums = [&](__m256i top, __m256i bottom) {
        return _mm256_madd_epi16(_mm256_add_epi16(top, bottom), ones);
    };
    const auto quarter = [&](__m256i a, __m256i b) {
        return _mm256_mulhrs_epi16(_mm256_packs_epi32(a, b), quarter_scale);
    };
    std::uint32_t x = 0;
    for (; x + block <= width; x += block) {
        const RowChroma top = convert_row_block(bgra0 + 4 * x, luma0 + x);
        const RowChroma bottom = convert_row_block(bgra1 + 4 * x, luma1 + x);
        const __m256i centred =
            _mm256_packs_epi16(quarter(pair_sums(top.c0, bottom.c0), pair_sums(top.c1, bottom.c1)),
                               quarter(pair_sums(top.c2, bottom.c2), pair_sums(top.c3, bottom.c3)));
        const __m256i uv = _mm256_xor_si256(centred, centre);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(chroma + x),
                            in_pixel_order(_mm256_shuffle_epi8(uv, interleave)));
    }
    bgra_to_nv12_rows_scalar(bgra0 + 4 * x, bgra1 + 4 * x, width - x, luma0 + x, luma1 + x,
                             chroma + x);
}

// NV12 to RGBA with byte multiplies. Each channel is split as 256·W + Q with W and Q small
// enough for 16 bits, so that (298·Y + …) >> 8 = W + (Q >> 8) exactly:
//   R = (Y + 2·V − 223) + ((42·Y − 103·V + 96) >> 8)
//   G = (Y − V + 135) + ((42·Y − 100·U + 48·V + 224) >> 8)
//   B = (Y + 2·U − 277) + ((42·Y + 4·U + 224) >> 8)
// Every W and Q term is one maddubs over per-pixel byte pairs (Y, V) or (Y, U); no product sum
// leaves ±26265, so nothing saturates. The final saturating pack does the clamp.
namespace {

struct Rgb {
    __m256i r, g, b;
};

[[gnu::always_inline]] inline Rgb rgb_of(__m256i yv, __m256i yu) {
    const auto bytes = [](int first, int second) {
        return _mm256_set1_epi16(static_cast<std::int16_t>((first & 0xFF) | (second & 0xFF) << 8));
    };
    const auto k = [](int value) { return _mm256_set1_epi16(static_cast<std::int16_t>(value)); };
    const auto whole = [&](__m256i pairs, int a, int b, int offset) {
        return _mm256_add_epi16(_mm256_maddubs_epi16(pairs, bytes(a, b)), k(offset));
    };
    const auto part = [&](__m256i sum, int offset) {
        return _mm256_srai_epi16(_mm256_add_epi16(sum, k(offset)), 8);
    };
    const __m256i r_part = _mm256_maddubs_epi16(yv, bytes(42, -103));
    const __m256i g_part = _mm256_add_epi16(_mm256_maddubs_epi16(yu, bytes(42, -100)),
                                            _mm256_maddubs_epi16(yv, bytes(0, 48)));
    const __m256i b_part = _mm256_maddubs_epi16(yu, bytes(42, 4));
    return {
        _mm256_add_epi16(whole(yv, 1, 2, -223), part(r_part, 96)),
        _mm256_add_epi16(whole(yv, 1, -1, 135), part(g_part, 224)),
        _mm256_add_epi16(whole(yu, 1, 2, -277), part(b_part, 224)),
    };
}

}  // namespace

void nv12_to_rgba_row_avx2(const std::uint8_t* luma, const std::uint8_t* chroma,
                           std::uint32_t width, std::uint8_t* rgba) {
    constexpr std::uint32_t block = 32;
    const __m256i u_twice = _mm256_setr_epi8(0, 0, 2, 2, 4, 4, 6, 6, 8, 8, 10, 10, 12, 12, 14, 14,
                                             0, 0, 2, 2, 4, 4, 6, 6, 8, 8, 10, 10, 12, 12, 14, 14);
    const __m256i v_twice = _mm256_setr_epi8(1, 1, 3, 3, 5, 5, 7, 7, 9, 9, 11, 11, 13, 13, 15, 15,
                                             1, 1, 3, 3, 5, 5, 7, 7, 9, 9, 11, 11, 13, 13, 15, 15);
    const __m256i opaque = _mm256_set1_epi8(-1);
    std::uint32_t x = 0;
    for (; x + block <= width; x += block) {
        // Lane 0 holds pixels 0–15, lane 1 pixels 16–31, in luma and in chroma alike.
        const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(luma + x));
        const __m256i uv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(chroma + x));
        const __m256i u = _mm256_shuffle_epi8(uv, u_twice);
        const __m256i v = _mm256_shuffle_epi8(uv, v_twice);
        const Rgb low = rgb_of(_mm256_unpacklo_epi8(y, v), _mm256_unpacklo_epi8(y, u));
        const Rgb high = rgb_of(_mm256_unpackhi_epi8(y, v), _mm256_unpackhi_epi8(y, u));
        const __m256i r = _mm256_packus_epi16(low.r, high.r);
        const __m256i g = _mm256_packus_epi16(low.g, high.g);
        const __m256i b = _mm256_packus_epi16(low.b, high.b);
        const __m256i rg_low = _mm256_unpacklo_epi8(r, g);
        const __m256i rg_high = _mm256_unpackhi_epi8(r, g);
        const __m256i ba_low = _mm256_unpacklo_epi8(b, opaque);
        const __m256i ba_high = _mm256_unpackhi_epi8(b, opaque);
        // Pixels 0–3 | 16–19, 4–7 | 20–23, 8–11 | 24–27, 12–15 | 28–31.
        const __m256i p0 = _mm256_unpacklo_epi16(rg_low, ba_low);
        const __m256i p1 = _mm256_unpackhi_epi16(rg_low, ba_low);
        const __m256i p2 = _mm256_unpacklo_epi16(rg_high, ba_high);
        const __m256i p3 = _mm256_unpackhi_epi16(rg_high, ba_high);
        auto* out = reinterpret_cast<__m256i*>(rgba + 4 * x);
        _mm256_storeu_si256(out, _mm256_permute2x128_si256(p0, p1, 0x20));
        _mm256_storeu_si256(out + 1, _mm256_permute2x128_si256(p2, p3, 0x20));
        _mm256_storeu_si256(out + 2, _mm256_permute2x128_si256(p0, p1, 0x31));
        _mm256_storeu_si256(out + 3, _mm256_permute2x128_si256(p2, p3, 0x31));
    }
    nv12_to_rgba_row_scalar(luma + x, chroma + x, width - x, rgba + 4 * x);
}

}  // namespace varnik::media::detail
