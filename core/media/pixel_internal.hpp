#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// The knobs of the colour conversion that tests and benchmarks turn: which instruction-set path
// runs and how many hardware threads the band split assumes.
namespace varnik::media::detail {

enum class SimdPath { Scalar, Sse2, Avx2, Avx512 };

bool simd_path_supported(SimdPath path);

// The widest path this processor runs.
SimdPath best_simd_path();

struct ConvertOptions {
    SimdPath path;
    unsigned hardware_threads;  // the `T` of the band split; at least 1
};

ConvertOptions default_convert_options();

// The split of `units` rows into `count` bands of `per_band` rows (the last band may hold fewer).
// A unit is one chroma row (with its two luma rows) for BGRA to NV12 and one output row for NV12
// to RGBA. The band count is min(height / 16 or 1 below 16 rows, hardware threads), less any bands
// that the rounding up of `per_band` leaves empty.
struct BandPlan {
    std::uint32_t count;
    std::uint32_t per_band;
};

BandPlan plan_bands(std::uint32_t height, std::uint32_t units, unsigned hardware_threads);

void bgra_to_nv12(const ConvertOptions& options, std::span<const std::uint8_t> source,
                  std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& output);

void nv12_to_rgba(const ConvertOptions& options, std::span<const std::uint8_t> source,
                  std::uint32_t width, std::uint32_t height, std::size_t stride,
                  std::size_t uv_offset, std::vector<std::uint8_t>& output);

}  // namespace varnik::media::detail
