// Compiled with -mavx2; called only after the processor has been found to support AVX2.
#include <immintrin.h>

#include "media/pixel_simd.hpp"

namespace varnik::media::detail {
namespace {

struct Avx2 {
    using reg = __m256i;
    static constexpr std::uint32_t pixels = 8;

    static reg loadu(const std::uint8_t* p) {
        return _mm256_loadu_si256(reinterpret_cast<const reg*>(p));
    }
    static void storeu(std::uint8_t* p, reg v) {
        _mm256_storeu_si256(reinterpret_cast<reg*>(p), v);
    }
    static reg set1_32(std::int32_t v) { return _mm256_set1_epi32(v); }
    static reg set1_16(std::int16_t v) { return _mm256_set1_epi16(v); }
    static reg set1_8(char v) { return _mm256_set1_epi8(v); }
    static reg zero() { return _mm256_setzero_si256(); }
    static reg and_(reg a, reg b) { return _mm256_and_si256(a, b); }
    static reg or_(reg a, reg b) { return _mm256_or_si256(a, b); }
    static reg add8(reg a, reg b) { return _mm256_add_epi8(a, b); }
    static reg add16(reg a, reg b) { return _mm256_add_epi16(a, b); }
    static reg sub16(reg a, reg b) { return _mm256_sub_epi16(a, b); }
    static reg add32(reg a, reg b) { return _mm256_add_epi32(a, b); }
    static reg mullo16(reg a, reg b) { return _mm256_mullo_epi16(a, b); }
    static reg madd16(reg a, reg b) { return _mm256_madd_epi16(a, b); }
    template <int n>
    static reg slli16(reg v) {
        return _mm256_slli_epi16(v, n);
    }
    template <int n>
    static reg srli16(reg v) {
        return _mm256_srli_epi16(v, n);
    }
    template <int n>
    static reg srli32(reg v) {
        return _mm256_srli_epi32(v, n);
    }
    template <int n>
    static reg srai32(reg v) {
        return _mm256_srai_epi32(v, n);
    }
    template <int n>
    static reg slli32(reg v) {
        return _mm256_slli_epi32(v, n);
    }
    static reg packs32(reg a, reg b) { return _mm256_packs_epi32(a, b); }
    static reg packus16(reg a, reg b) { return _mm256_packus_epi16(a, b); }
    static reg unpacklo8(reg a, reg b) { return _mm256_unpacklo_epi8(a, b); }
    static reg unpackhi8(reg a, reg b) { return _mm256_unpackhi_epi8(a, b); }
    static reg unpacklo16(reg a, reg b) { return _mm256_unpacklo_epi16(a, b); }
    static reg unpackhi16(reg a, reg b) { return _mm256_unpackhi_epi16(a, b); }
    // Packs work within each 128-bit lane, so after the two pack steps of the NV12 kernel the
    // 4-byte groups of a block sit in the order 0, 2, 4, 6 | 1, 3, 5, 7.
    static reg in_order(reg v) {
        return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
    }
    // The RGBA registers hold pixels 0–3 | 16–19, 4–7 | 20–23, 8–11 | 24–27, 12–15 | 28–31.
    static void store_rgba(std::uint8_t* p, reg a, reg b, reg c, reg d) {
        storeu(p, _mm256_permute2x128_si256(a, b, 0x20));
        storeu(p + 32, _mm256_permute2x128_si256(c, d, 0x20));
        storeu(p + 64, _mm256_permute2x128_si256(a, b, 0x31));
        storeu(p + 96, _mm256_permute2x128_si256(c, d, 0x31));
    }
};

}  // namespace

void bgra_to_nv12_rows_avx2(const std::uint8_t* bgra0, const std::uint8_t* bgra1,
                            std::uint32_t width, std::uint8_t* luma0, std::uint8_t* luma1,
                            std::uint8_t* chroma) {
    bgra_to_nv12_rows_simd<Avx2>(bgra0, bgra1, width, luma0, luma1, chroma);
}

void nv12_to_rgba_row_avx2(const std::uint8_t* luma, const std::uint8_t* chroma,
                           std::uint32_t width, std::uint8_t* rgba) {
    nv12_to_rgba_row_simd<Avx2>(luma, chroma, width, rgba);
}

}  // namespace varnik::media::detail
