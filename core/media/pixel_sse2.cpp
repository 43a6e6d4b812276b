// The SSE2 row kernels. They reproduce the scalar formulas exactly:
// - BGRA to NV12 works in 32-bit lanes, one pixel per lane, with the 16-bit pairs [B, R] and
//   [G, 1] multiplied and summed by madd; the +128 of each formula rides on the 1.
// - NV12 to RGBA works in 16-bit lanes. (298·Y + 409·V − 56992) >> 8 needs 18 bits, so each sum
//   is split as 256·(small integer part) + (non-negative remainder below 65536), e.g.
//   R = Y + V − 223 + ((42·Y + 153·V + 96) >> 8), which is exact because the integer part is a
//   whole multiple of 256. Saturating packs do the clamp to 0…255.
#include <emmintrin.h>

#include <cstdint>

#include "media/pixel_rows.hpp"

namespace varnik::media::detail {
namespace {

struct Sse2 {
    using reg = __m128i;
    static constexpr std::uint32_t pixels = 4;

    static reg loadu(const std::uint8_t* p) {
        return _mm_loadu_si128(reinterpret_cast<const reg*>(p));
    }
    static void storeu(std::uint8_t* p, reg v) { _mm_storeu_si128(reinterpret_cast<reg*>(p), v); }
    static reg set1_32(std::int32_t v) { return _mm_set1_epi32(v); }
    static reg set1_16(std::int16_t v) { return _mm_set1_epi16(v); }
    static reg set1_8(char v) { return _mm_set1_epi8(v); }
    static reg zero() { return _mm_setzero_si128(); }
    static reg and_(reg a, reg b) { return _mm_and_si128(a, b); }
    static reg or_(reg a, reg b) { return _mm_or_si128(a, b); }
    static reg add8(reg a, reg b) { return _mm_add_epi8(a, b); }
    static reg add16(reg a, reg b) { return _mm_add_epi16(a, b); }
    static reg sub16(reg a, reg b) { return _mm_sub_epi16(a, b); }
    static reg add32(reg a, reg b) { return _mm_add_epi32(a, b); }
    static reg mullo16(reg a, reg b) { return _mm_mullo_epi16(a, b); }
    static reg madd16(reg a, reg b) { return _mm_madd_epi16(a, b); }
    template <int n>
    static reg slli16(reg v) {
        return _mm_slli_epi16(v, n);
    }
    template <int n>
    static reg srli16(reg v) {
        return _mm_srli_epi16(v, n);
    }
    template <int n>
    static reg srli32(reg v) {
        return _mm_srli_epi32(v, n);
    }
    template <int n>
    static reg srai32(reg v) {
        return _mm_srai_epi32(v, n);
    }
    template <int n>
    static reg slli32(reg v) {
        return _mm_slli_epi32(v, n);
    }
    static reg packs32(reg a, reg b) { return _mm_packs_epi32(a, b); }
    static reg packus16(reg a, reg b) { return _mm_packus_epi16(a, b); }
    static reg unpacklo8(reg a, reg b) { return _mm_unpacklo_epi8(a, b); }
    static reg unpackhi8(reg a, reg b) { return _mm_unpackhi_epi8(a, b); }
    static reg unpacklo16(reg a, reg b) { return _mm_unpacklo_epi16(a, b); }
    static reg unpackhi16(reg a, reg b) { return _mm_unpackhi_epi16(a, b); }
};

using V = Sse2;

constexpr std::int32_t pair16(int low, int high) {
    return static_cast<std::int32_t>(
        static_cast<std::uint16_t>(low) |
        (static_cast<std::uint32_t>(static_cast<std::uint16_t>(high)) << 16));
}

struct Nv12Terms {
    __m128i y;  // luma before the +16, 0…219
    __m128i u;  // per-pixel chroma terms, −111…112
    __m128i v;
};

struct Nv12Constants {
    using reg = __m128i;
    reg low_bytes = V::set1_32(0x00FF00FF);
    reg low_half = V::set1_32(0x0000FFFF);
    reg one_high = V::set1_32(0x00010000);
    reg y_br = V::set1_32(pair16(25, 66));
    reg y_g1 = V::set1_32(pair16(129, 128));
    reg u_br = V::set1_32(pair16(112, -38));
    reg u_g1 = V::set1_32(pair16(-74, 128));
    reg v_br = V::set1_32(pair16(-18, 112));
    reg v_g1 = V::set1_32(pair16(-94, 128));
    reg ones = V::set1_16(1);
    reg rounding = V::set1_32(514);
    reg luma_offset = V::set1_8(16);
};

Nv12Terms nv12_terms(const std::uint8_t* bgra, const Nv12Constants& c) {
    const auto p = V::loadu(bgra);
    const auto br = V::and_(p, c.low_bytes);
    const auto g1 = V::or_(V::and_(V::srli16<8>(p), c.low_half), c.one_high);
    return {
        V::srli32<8>(V::add32(V::madd16(br, c.y_br), V::madd16(g1, c.y_g1))),
        V::srai32<8>(V::add32(V::madd16(br, c.u_br), V::madd16(g1, c.u_g1))),
        V::srai32<8>(V::add32(V::madd16(br, c.v_br), V::madd16(g1, c.v_g1))),
    };
}

// Chroma of two registers of column sums (u of the upper plus u of the lower pixel): adjacent
// columns are summed by madd, then (sum + 514) >> 2.
__m128i chroma_of(__m128i sums_a, __m128i sums_b, const Nv12Constants& c) {
    const auto pairs = V::madd16(V::packs32(sums_a, sums_b), c.ones);
    return V::srai32<2>(V::add32(pairs, c.rounding));
}

void bgra_to_nv12_rows(const std::uint8_t* bgra0, const std::uint8_t* bgra1, std::uint32_t width,
                       std::uint8_t* luma0, std::uint8_t* luma1, std::uint8_t* chroma) {
    constexpr std::uint32_t block = 4 * V::pixels;
    const Nv12Constants c;
    std::uint32_t x = 0;
    for (; x + block <= width; x += block) {
        Nv12Terms top[4];
        Nv12Terms bottom[4];
        for (std::uint32_t k = 0; k < 4; ++k) {
            top[k] = nv12_terms(bgra0 + 4 * (x + k * V::pixels), c);
            bottom[k] = nv12_terms(bgra1 + 4 * (x + k * V::pixels), c);
        }
        const auto luma_bytes = [&](const Nv12Terms* t) {
            const auto words = V::packus16(V::packs32(t[0].y, t[1].y), V::packs32(t[2].y, t[3].y));
            return V::add8(words, c.luma_offset);
        };
        V::storeu(luma0 + x, luma_bytes(top));
        V::storeu(luma1 + x, luma_bytes(bottom));

        __m128i uv[2];
        for (std::uint32_t h = 0; h < 2; ++h) {
            const auto& t0 = top[2 * h];
            const auto& t1 = top[2 * h + 1];
            const auto& b0 = bottom[2 * h];
            const auto& b1 = bottom[2 * h + 1];
            const auto u = chroma_of(V::add32(t0.u, b0.u), V::add32(t1.u, b1.u), c);
            const auto v = chroma_of(V::add32(t0.v, b0.v), V::add32(t1.v, b1.v), c);
            uv[h] = V::or_(u, V::slli32<16>(v));
        }
        V::storeu(chroma + x, V::packus16(uv[0], uv[1]));
    }
    bgra_to_nv12_rows_scalar(bgra0 + 4 * x, bgra1 + 4 * x, width - x, luma0 + x, luma1 + x,
                             chroma + x);
}

struct RgbaConstants {
    using reg = __m128i;
    reg low_half = V::set1_32(0x0000FFFF);
    reg k42 = V::set1_16(42);
    reg k153 = V::set1_16(153);
    reg k156 = V::set1_16(156);
    reg k48 = V::set1_16(48);
    reg r_rest = V::set1_16(96);
    reg gb_rest = V::set1_16(224);
    reg r_whole = V::set1_16(-223);
    reg g_whole = V::set1_16(135);
    reg b_whole = V::set1_16(-277);
};

struct Rgb16 {
    __m128i r, g, b;
};

// y: eight (SSE2) or sixteen (AVX2) luma values in 16-bit lanes; uv: the U, V pairs covering
// them, also in 16-bit lanes.
Rgb16 rgb_of(__m128i y, __m128i uv, const RgbaConstants& c) {
    const auto u_once = V::and_(uv, c.low_half);
    const auto v_once = V::srli32<16>(uv);
    const auto u = V::or_(u_once, V::slli32<16>(u_once));
    const auto v = V::or_(v_once, V::slli32<16>(v_once));
    const auto y42 = V::mullo16(y, c.k42);
    const auto r_rest = V::add16(V::add16(y42, V::mullo16(v, c.k153)), c.r_rest);
    const auto g_rest =
        V::add16(V::add16(y42, V::mullo16(u, c.k156)), V::add16(V::mullo16(v, c.k48), c.gb_rest));
    const auto b_rest = V::add16(V::add16(y42, V::slli16<2>(u)), c.gb_rest);
    return {
        V::add16(V::add16(V::add16(y, v), c.r_whole), V::srli16<8>(r_rest)),
        V::add16(V::sub16(V::sub16(V::add16(y, c.g_whole), u), v), V::srli16<8>(g_rest)),
        V::add16(V::add16(V::add16(y, V::add16(u, u)), c.b_whole), V::srli16<8>(b_rest)),
    };
}

void nv12_to_rgba_row(const std::uint8_t* luma, const std::uint8_t* chroma, std::uint32_t width,
                      std::uint8_t* rgba) {
    constexpr std::uint32_t block = sizeof(__m128i);
    const RgbaConstants c;
    const auto zero = V::zero();
    const auto opaque = V::set1_8(-1);
    std::uint32_t x = 0;
    for (; x + block <= width; x += block) {
        const auto y = V::loadu(luma + x);
        const auto uv = V::loadu(chroma + x);
        const auto low = rgb_of(V::unpacklo8(y, zero), V::unpacklo8(uv, zero), c);
        const auto high = rgb_of(V::unpackhi8(y, zero), V::unpackhi8(uv, zero), c);
        const auto r = V::packus16(low.r, high.r);
        const auto g = V::packus16(low.g, high.g);
        const auto b = V::packus16(low.b, high.b);
        const auto rg_low = V::unpacklo8(r, g);
        const auto rg_high = V::unpackhi8(r, g);
        const auto ba_low = V::unpacklo8(b, opaque);
        const auto ba_high = V::unpackhi8(b, opaque);
        V::storeu(rgba + 4 * x, V::unpacklo16(rg_low, ba_low));
        V::storeu(rgba + 4 * x + 16, V::unpackhi16(rg_low, ba_low));
        V::storeu(rgba + 4 * x + 32, V::unpacklo16(rg_high, ba_high));
        V::storeu(rgba + 4 * x + 48, V::unpackhi16(rg_high, ba_high));
    }
    nv12_to_rgba_row_scalar(luma + x, chroma + x, width - x, rgba + 4 * x);
}

}  // namespace

void bgra_to_nv12_rows_sse2(const std::uint8_t* bgra0, const std::uint8_t* bgra1,
                            std::uint32_t width, std::uint8_t* luma0, std::uint8_t* luma1,
                            std::uint8_t* chroma) {
    bgra_to_nv12_rows(bgra0, bgra1, width, luma0, luma1, chroma);
}

void nv12_to_rgba_row_sse2(const std::uint8_t* luma, const std::uint8_t* chroma,
                           std::uint32_t width, std::uint8_t* rgba) {
    nv12_to_rgba_row(luma, chroma, width, rgba);
}

}  // namespace varnik::media::detail
