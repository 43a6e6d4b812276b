#include <emmintrin.h>

#include "media/pixel_simd.hpp"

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
    // One register is one lane: packs already leave values in order.
    static reg in_order(reg v) { return v; }
    static void store_rgba(std::uint8_t* p, reg a, reg b, reg c, reg d) {
        storeu(p, a);
        storeu(p + 16, b);
        storeu(p + 32, c);
        storeu(p + 48, d);
    }
};

}  // namespace

void bgra_to_nv12_rows_sse2(const std::uint8_t* bgra0, const std::uint8_t* bgra1,
                            std::uint32_t width, std::uint8_t* luma0, std::uint8_t* luma1,
                            std::uint8_t* chroma) {
    bgra_to_nv12_rows_simd<Sse2>(bgra0, bgra1, width, luma0, luma1, chroma);
}

void nv12_to_rgba_row_sse2(const std::uint8_t* luma, const std::uint8_t* chroma,
                           std::uint32_t width, std::uint8_t* rgba) {
    nv12_to_rgba_row_simd<Sse2>(luma, chroma, width, rgba);
}

}  // namespace varnik::media::detail
