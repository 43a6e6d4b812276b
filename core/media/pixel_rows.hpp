#pragma once

#include <cstdint>

// Row kernels of the colour conversion, one set per instruction-set path. Every path produces the
// same bytes as the scalar one. This header is included by translation units compiled for wider
// instruction sets, so it declares functions only: an inline definition here could be emitted
// with AVX2 instructions and picked by the linker for callers on any machine.
namespace varnik::media::detail {

// Converts two BGRA rows (`width` even) into two luma rows and the one chroma row between them.
void bgra_to_nv12_rows_scalar(const std::uint8_t* bgra0, const std::uint8_t* bgra1,
                              std::uint32_t width, std::uint8_t* luma0, std::uint8_t* luma1,
                              std::uint8_t* chroma);
void bgra_to_nv12_rows_sse2(const std::uint8_t* bgra0, const std::uint8_t* bgra1,
                            std::uint32_t width, std::uint8_t* luma0, std::uint8_t* luma1,
                            std::uint8_t* chroma);
void bgra_to_nv12_rows_avx2(const std::uint8_t* bgra0, const std::uint8_t* bgra1,
                            std::uint32_t width, std::uint8_t* luma0, std::uint8_t* luma1,
                            std::uint8_t* chroma);
void bgra_to_nv12_rows_avx512(const std::uint8_t* bgra0, const std::uint8_t* bgra1,
                              std::uint32_t width, std::uint8_t* luma0, std::uint8_t* luma1,
                              std::uint8_t* chroma);

// Converts one luma row with its chroma row (U, V pairs; at least `width` rounded up to even
// bytes) into `width` RGBA pixels.
void nv12_to_rgba_row_scalar(const std::uint8_t* luma, const std::uint8_t* chroma,
                             std::uint32_t width, std::uint8_t* rgba);
void nv12_to_rgba_row_sse2(const std::uint8_t* luma, const std::uint8_t* chroma,
                           std::uint32_t width, std::uint8_t* rgba);
void nv12_to_rgba_row_avx2(const std::uint8_t* luma, const std::uint8_t* chroma,
                           std::uint32_t width, std::uint8_t* rgba);
void nv12_to_rgba_row_avx512(const std::uint8_t* luma, const std::uint8_t* chroma,
                             std::uint32_t width, std::uint8_t* rgba);

}  // namespace varnik::media::detail
