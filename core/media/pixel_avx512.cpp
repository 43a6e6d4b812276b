// Compiled with -mavx512f -mavx512bw; called only after the processor has been found to support
// AVX-512BW with the operating system saving the ZMM state. The arithmetic is that of the AVX2
// unit, lane for lane: byte multiplies, madd and packs all work within 128-bit lanes, so every
// partial sum keeps the 16-bit bounds proven there. Only the final reordering of the four lanes
// differs. Whatever is left after the last full 64-pixel block goes to the AVX2 kernel.
#include <immintrin.h>

#include <cstdint>

#include "media/pixel_rows.hpp"

namespace varnik::media::detail {

// BGRA to NV12: see the AVX2 unit for the coefficients and the bounds.
namespace {

struct LumaChroma {
    __m512i luma;    // 66·R + 129·G + 25·B per pixel, 32-bit lanes
    __m512i chroma;  // rounded u of pixels 0–3, then their v, per 128-bit lane, 16-bit lanes
};

// Four bytes, first to last, as one 32-bit value.
constexpr std::int32_t bytes4(int b0, int b1, int b2, int b3) {
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(b0 & 0xFF) | static_cast<std::uint32_t>(b1 & 0xFF) << 8 |
        static_cast<std::uint32_t>(b2 & 0xFF) << 16 | static_cast<std::uint32_t>(b3 & 0xFF) << 24);
}

// The same 16 bytes in every 128-bit lane.
[[gnu::always_inline]] inline __m512i per_lane(__m128i bytes) {
    return _mm512_broadcast_i32x4(bytes);
}

[[gnu::always_inline]] inline LumaChroma luma_chroma(const std::uint8_t* bgra) {
    const __m512i luma_bytes =
        per_lane(_mm_setr_epi8(0, 1, 2, 1, 4, 5, 6, 5, 8, 9, 10, 9, 12, 13, 14, 13));
    const __m512i luma_coefficients = _mm512_set1_epi32(bytes4(25, 100, 66, 29));
    const __m512i u_coefficients = _mm512_set1_epi32(bytes4(112, -74, -38, 0));
    const __m512i v_coefficients = _mm512_set1_epi32(bytes4(-18, -94, 112, 0));
    const __m512i ones = _mm512_set1_epi16(1);
    const __m512i p = _mm512_loadu_si512(bgra);
    const __m512i luma = _mm512_madd_epi16(
        _mm512_maddubs_epi16(_mm512_shuffle_epi8(p, luma_bytes), luma_coefficients), ones);
    const __m512i u = _mm512_madd_epi16(_mm512_maddubs_epi16(p, u_coefficients), ones);
    const __m512i v = _mm512_madd_epi16(_mm512_maddubs_epi16(p, v_coefficients), ones);
    return {luma, _mm512_mulhrs_epi16(_mm512_packs_epi32(u, v), _mm512_set1_epi16(128))};
}

// 64 luma bytes of four 16-pixel registers; 128-bit lane k holds, as 32-bit groups of 4 pixels,
// group k of each register in turn.
[[gnu::always_inline]] inline __m512i luma_bytes(__m512i l0, __m512i l1, __m512i l2, __m512i l3) {
    const __m512i rounding = _mm512_set1_epi16(128);
    const auto scaled = [&](__m512i a, __m512i b) {
        return _mm512_srli_epi16(_mm512_add_epi16(_mm512_packus_epi32(a, b), rounding), 8);
    };
    const __m512i bytes = _mm512_packus_epi16(scaled(l0, l1), scaled(l2, l3));
    return _mm512_add_epi8(bytes, _mm512_set1_epi8(16));
}

// 32-bit group 4k + i (lane k, register i) holds pixels 16i + 4k …; put it at 4i + k.
[[gnu::always_inline]] inline __m512i in_pixel_order(__m512i v) {
    return _mm512_permutexvar_epi32(
        _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15), v);
}

// The chroma terms of 64 pixels of one row, for pixels 0–15, 16–31, 32–47, 48–63.
struct RowChroma {
    __m512i c0, c1, c2, c3;
};

// Converts 64 pixels of one row: stores their luma and returns their chroma terms.
[[gnu::always_inline]] inline RowChroma convert_row_block(const std::uint8_t* bgra,
                                                          std::uint8_t* luma) {
    const LumaChroma p0 = luma_chroma(bgra);
    const LumaChroma p1 = luma_chroma(bgra + 64);
    const LumaChroma p2 = luma_chroma(bgra + 128);
    const LumaChroma p3 = luma_chroma(bgra + 192);
    _mm512_storeu_si512(luma, in_pixel_order(luma_bytes(p0.luma, p1.luma, p2.luma, p3.luma)));
    return {p0.chroma, p1.chroma, p2.chroma, p3.chroma};
}

}  // namespace

void bgra_to_nv12_rows_avx512(const std::uint8_t* bgra0, const std::uint8_t* bgra1,
                              std::uint32_t width, std::uint8_t* luma0, std::uint8_t* luma1,
                              std::uint8_t* chroma) {
    constexpr std::uint32_t block = 64;
    const __m512i ones = _mm512_set1_epi16(1);
    const __m512i quarter_scale = _mm512_set1_epi16(8192);
    const __m512i centre = _mm512_set1_epi8(static_cast<char>(0x80));
    // Per 4-byte group U, U', V, V' to U, V, U', V'.
    const __m512i interleave =
        per_lane(_mm_setr_epi8(0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15));
    const auto pair_sums = [&](__m512i top, __m512i bottom) {
        return _mm512_madd_epi16(_mm512_add_epi16(top, bottom), ones);
    };
    const auto quarter = [&](__m512i a, __m512i b) {
        return _mm512_mulhrs_epi16(_mm512_packs_epi32(a, b), quarter_scale);
    };
    std::uint32_t x = 0;
    for (; x + block <= width; x += block) {
        const RowChroma top = convert_row_block(bgra0 + 4 * x, luma0 + x);
        const RowChroma bottom = convert_row_block(bgra1 + 4 * x, luma1 + x);
        const __m512i centred =
            _mm512_packs_epi16(quarter(pair_sums(top.c0, bottom.c0), pair_sums(top.c1, bottom.c1)),
                               quarter(pair_sums(top.c2, bottom.c2), pair_sums(top.c3, bottom.c3)));
        const __m512i uv = _mm512_xor_si512(centred, centre);
        _mm512_storeu_si512(chroma + x, in_pixel_order(_mm512_shuffle_epi8(uv, interleave)));
    }
    bgra_to_nv12_rows_avx2(bgra0 + 4 * x, bgra1 + 4 * x, width - x, luma0 + x, luma1 + x,
                           chroma + x);
}

// NV12 to RGBA: see the AVX2 unit for the split of each channel into 256·W + Q.
namespace {

struct Rgb {
    __m512i r, g, b;
};

[[gnu::always_inline]] inline Rgb rgb_of(__m512i yv, __m512i yu) {
    const auto bytes = [](int first, int second) {
        return _mm512_set1_epi16(static_cast<std::int16_t>((first & 0xFF) | (second & 0xFF) << 8));
    };
    const auto k = [](int value) { return _mm512_set1_epi16(static_cast<std::int16_t>(value)); };
    const auto whole = [&](__m512i pairs, int a, int b, int offset) {
        return _mm512_add_epi16(_mm512_maddubs_epi16(pairs, bytes(a, b)), k(offset));
    };
    const auto part = [&](__m512i sum, int offset) {
        return _mm512_srai_epi16(_mm512_add_epi16(sum, k(offset)), 8);
    };
    const __m512i r_part = _mm512_maddubs_epi16(yv, bytes(42, -103));
    const __m512i g_part = _mm512_add_epi16(_mm512_maddubs_epi16(yu, bytes(42, -100)),
                                            _mm512_maddubs_epi16(yv, bytes(0, 48)));
    const __m512i b_part = _mm512_maddubs_epi16(yu, bytes(42, 4));
    return {
        _mm512_add_epi16(whole(yv, 1, 2, -223), part(r_part, 96)),
        _mm512_add_epi16(whole(yv, 1, -1, 135), part(g_part, 224)),
        _mm512_add_epi16(whole(yu, 1, 2, -277), part(b_part, 224)),
    };
}

}  // namespace

void nv12_to_rgba_row_avx512(const std::uint8_t* luma, const std::uint8_t* chroma,
                             std::uint32_t width, std::uint8_t* rgba) {
    constexpr std::uint32_t block = 64;
    const __m512i u_twice =
        per_lane(_mm_setr_epi8(0, 0, 2, 2, 4, 4, 6, 6, 8, 8, 10, 10, 12, 12, 14, 14));
    const __m512i v_twice =
        per_lane(_mm_setr_epi8(1, 1, 3, 3, 5, 5, 7, 7, 9, 9, 11, 11, 13, 13, 15, 15));
    const __m512i opaque = _mm512_set1_epi8(-1);
    std::uint32_t x = 0;
    for (; x + block <= width; x += block) {
        // Lane k holds pixels 16k … 16k + 15, in luma and in chroma alike.
        const __m512i y = _mm512_loadu_si512(luma + x);
        const __m512i uv = _mm512_loadu_si512(chroma + x);
        const __m512i u = _mm512_shuffle_epi8(uv, u_twice);
        const __m512i v = _mm512_shuffle_epi8(uv, v_twice);
        const Rgb low = rgb_of(_mm512_unpacklo_epi8(y, v), _mm512_unpacklo_epi8(y, u));
        const Rgb high = rgb_of(_mm512_unpackhi_epi8(y, v), _mm512_unpackhi_epi8(y, u));
        const __m512i r = _mm512_packus_epi16(low.r, high.r);
        const __m512i g = _mm512_packus_epi16(low.g, high.g);
        const __m512i b = _mm512_packus_epi16(low.b, high.b);
        const __m512i rg_low = _mm512_unpacklo_epi8(r, g);
        const __m512i rg_high = _mm512_unpackhi_epi8(r, g);
        const __m512i ba_low = _mm512_unpacklo_epi8(b, opaque);
        const __m512i ba_high = _mm512_unpackhi_epi8(b, opaque);
        // Lane k of p0, p1, p2, p3: pixels 16k + 0–3, 4–7, 8–11, 12–15. Output register k takes
        // lane k of each: a 4×4 transpose of 128-bit lanes.
        const __m512i p0 = _mm512_unpacklo_epi16(rg_low, ba_low);
        const __m512i p1 = _mm512_unpackhi_epi16(rg_low, ba_low);
        const __m512i p2 = _mm512_unpacklo_epi16(rg_high, ba_high);
        const __m512i p3 = _mm512_unpackhi_epi16(rg_high, ba_high);
        const __m512i p01_low = _mm512_shuffle_i64x2(p0, p1, 0x44);   // p0.0 p0.1 p1.0 p1.1
        const __m512i p23_low = _mm512_shuffle_i64x2(p2, p3, 0x44);   // p2.0 p2.1 p3.0 p3.1
        const __m512i p01_high = _mm512_shuffle_i64x2(p0, p1, 0xEE);  // p0.2 p0.3 p1.2 p1.3
        const __m512i p23_high = _mm512_shuffle_i64x2(p2, p3, 0xEE);  // p2.2 p2.3 p3.2 p3.3
        std::uint8_t* out = rgba + 4 * x;
        _mm512_storeu_si512(out, _mm512_shuffle_i64x2(p01_low, p23_low, 0x88));
        _mm512_storeu_si512(out + 64, _mm512_shuffle_i64x2(p01_low, p23_low, 0xDD));
        _mm512_storeu_si512(out + 128, _mm512_shuffle_i64x2(p01_high, p23_high, 0x88));
        _mm512_storeu_si512(out + 192, _mm512_shuffle_i64x2(p01_high, p23_high, 0xDD));
    }
    nv12_to_rgba_row_avx2(luma + x, chroma + x, width - x, rgba + 4 * x);
}

}  // namespace varnik::media::detail
