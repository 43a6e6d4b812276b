/*
 * Converts pictures between BGRA and NV12 in integer arithmetic, choosing an instruction set at
 * run time. The public functions at the end supply default options to the detail versions, which
 * size the output, pick a row kernel, plan bands of rows and run the kernel on workers. The scalar
 * kernels also finish the columns left over by the AVX2 ones, so both must give the same bytes.
 * Bands write separate output rows and only read the source, so they need no lock.
 */
#include "media/pixel.hpp"

#include <algorithm>
#include <cassert>

#include "media/pixel_internal.hpp"
#include "media/pixel_rows.hpp"
#include "media/workers.hpp"

namespace varnik::media {
namespace detail {
namespace {

// BT.601 limited range, 8 fractional bits; >> on negative values is an arithmetic shift.
int luma_of(int r, int g, int b) {
    // The weights sum to 220, so black gives 16 and white ((56100 + 128) >> 8) + 16 = 235; the
    // result fits a byte without a clamp.
    return ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16;
}
// Signed, from −112 to 112: the chroma offset is left for the caller to add once per block.
int u_term_of(int r, int g, int b) {
    return (-38 * r - 74 * g + 112 * b + 128) >> 8;
}
int v_term_of(int r, int g, int b) {
    return (112 * r - 94 * g - 18 * b + 128) >> 8;
}

// Needed because the RGB formulas can leave the byte range: Y = 255 with U = V = 128 gives 71350
// >> 8 = 278, stored as 255.
std::uint8_t clamp_byte(int value) {
    return static_cast<std::uint8_t>(std::clamp(value, 0, 255));
}

}  // namespace

void bgra_to_nv12_rows_scalar(const std::uint8_t* bgra0, const std::uint8_t* bgra1,
                              std::uint32_t width, std::uint8_t* luma0, std::uint8_t* luma1,
                              std::uint8_t* chroma) {
    // Written as x + 1 < width because the AVX2 kernel passes width 0 when no columns are left,
    // and width − 1 would then wrap.
    for (std::uint32_t x = 0; x + 1 < width; x += 2) {
        int u_sum = 0;
        int v_sum = 0;
        const std::uint8_t* block[4] = {bgra0 + 4 * x, bgra0 + 4 * x + 4, bgra1 + 4 * x,
                                        bgra1 + 4 * x + 4};
        std::uint8_t* luma[4] = {luma0 + x, luma0 + x + 1, luma1 + x, luma1 + x + 1};
        for (int k = 0; k < 4; ++k) {
            const int b = block[k][0];
            const int g = block[k][1];
            const int r = block[k][2];
            *luma[k] = static_cast<std::uint8_t>(luma_of(r, g, b));
            // Each term is rounded before it is summed, as in the vector kernels; rounding only
            // the sum could change the bytes. For a pure blue block the u terms are 4 × 112 = 448,
            // and (448 + 514) >> 2 = 240.
            u_sum += u_term_of(r, g, b);
            v_sum += v_term_of(r, g, b);
        }
        // 514 = 4 × 128 for the chroma offset plus 2 for rounding.
        chroma[x] = static_cast<std::uint8_t>((u_sum + 514) >> 2);
        chroma[x + 1] = static_cast<std::uint8_t>((v_sum + 514) >> 2);
    }
}

void nv12_to_rgba_row_scalar(const std::uint8_t* luma, const std::uint8_t* chroma,
                             std::uint32_t width, std::uint8_t* rgba) {
    for (std::uint32_t x = 0; x < width; ++x) {
        const int y = luma[x];
        // Clearing the low bit gives both pixels of a pair the same chroma: x = 6 and x = 7 read
        // bytes 6 and 7. In a row of odd width the last pixel still reads a full pair, so the
        // chroma row needs width + 1 bytes.
        const int u = chroma[x & ~1u];
        const int v = chroma[(x & ~1u) + 1];
        // (298·(Y−16) + 409·(V−128) + 128) >> 8 and its companions, offsets folded in.
        rgba[4 * x] = clamp_byte((298 * y + 409 * v - 56992) >> 8);
        rgba[4 * x + 1] = clamp_byte((298 * y - 100 * u - 208 * v + 34784) >> 8);
        rgba[4 * x + 2] = clamp_byte((298 * y + 516 * u - 70688) >> 8);
        rgba[4 * x + 3] = 255;
    }
}

bool simd_path_supported(SimdPath path) {
    switch (path) {
        case SimdPath::Scalar:
            return true;
#if defined(VARNIK_MEDIA_X86)
        case SimdPath::Sse2:
            __builtin_cpu_init();  // idempotent; needed if called before static constructors ran
            return __builtin_cpu_supports("sse2");
        case SimdPath::Avx2:
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2");
        case SimdPath::Avx512:
            // libgcc reports AVX-512 features only when XCR0 shows that the operating system
            // saves the opmask and ZMM registers. The row tails run on the AVX2 kernels.
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx2");
#else
        default:
            return false;
#endif
    }
    return false;
}

SimdPath best_simd_path() {
    // Widest first, since the first supported path wins.
    for (SimdPath path : {SimdPath::Avx512, SimdPath::Avx2, SimdPath::Sse2}) {
        if (simd_path_supported(path)) {
            return path;
        }
    }
    return SimdPath::Scalar;
}

ConvertOptions default_convert_options() {
    return {best_simd_path(), hardware_threads()};
}

BandPlan plan_bands(std::uint32_t height, std::uint32_t units, unsigned hardware_threads) {
    // Without this exit per_band would be 0 and the last division would divide by zero.
    if (units == 0) {
        return {0, 0};
    }
    const std::uint32_t groups = height >= 16 ? height / 16 : 1;
    const std::uint32_t wanted = std::min(groups, std::max(1u, hardware_threads));
    const std::uint32_t per_band = (units + wanted - 1) / wanted;
    // The count is recomputed because rounding per_band up can leave bands empty: height 322, 161
    // units and 20 threads give per_band 9, and 18 bands already cover everything.
    return {(units + per_band - 1) / per_band, per_band};
}

namespace {

using Nv12Rows = void (*)(const std::uint8_t*, const std::uint8_t*, std::uint32_t, std::uint8_t*,
                          std::uint8_t*, std::uint8_t*);
using RgbaRow = void (*)(const std::uint8_t*, const std::uint8_t*, std::uint32_t, std::uint8_t*);

Nv12Rows nv12_kernel(SimdPath path) {
#if defined(VARNIK_MEDIA_X86)
    // The options may name a path this processor lacks, so support is checked before the kernel is
    // handed out.
    if (path == SimdPath::Avx512 && simd_path_supported(path)) {
        return bgra_to_nv12_rows_avx512;
    }
    if (path == SimdPath::Avx2 && simd_path_supported(path)) {
        return bgra_to_nv12_rows_avx2;
    }
    if (path == SimdPath::Sse2 && simd_path_supported(path)) {
        return bgra_to_nv12_rows_sse2;
    }
#endif
    (void)path;
    // An unsupported request drops straight to scalar, not to the next narrower path.
    return bgra_to_nv12_rows_scalar;
}

RgbaRow rgba_kernel(SimdPath path) {
#if defined(VARNIK_MEDIA_X86)
    if (path == SimdPath::Avx512 && simd_path_supported(path)) {
        return nv12_to_rgba_row_avx512;
    }
    if (path == SimdPath::Avx2 && simd_path_supported(path)) {
        return nv12_to_rgba_row_avx2;
    }
    if (path == SimdPath::Sse2 && simd_path_supported(path)) {
        return nv12_to_rgba_row_sse2;
    }
#endif
    (void)path;
    return nv12_to_rgba_row_scalar;
}

}  // namespace

void bgra_to_nv12(const ConvertOptions& options, std::span<const std::uint8_t> source,
                  std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& output) {
    assert(width % 2 == 0 && height % 2 == 0);
    assert(source.size() == std::size_t{width} * height * 4);
    const std::size_t luma_size = std::size_t{width} * height;
    output.resize(luma_size + std::size_t{width} * (height / 2));

    const Nv12Rows rows = nv12_kernel(options.path);
    const BandPlan plan = plan_bands(height, height / 2, options.hardware_threads);
    const std::uint8_t* bgra = source.data();
    std::uint8_t* luma = output.data();
    std::uint8_t* chroma = output.data() + luma_size;
    // A unit is two luma rows with their chroma row, so no 2×2 block straddles two bands.
    run_on_workers(plan.count, [&](unsigned band) {
        const std::uint32_t first = band * plan.per_band;
        const std::uint32_t end = std::min(first + plan.per_band, height / 2);
        for (std::uint32_t j = first; j < end; ++j) {
            const std::size_t row0 = 2 * std::size_t{j};
            rows(bgra + row0 * width * 4, bgra + (row0 + 1) * width * 4, width, luma + row0 * width,
                 luma + (row0 + 1) * width, chroma + std::size_t{j} * width);
        }
    });
}

void nv12_to_rgba(const ConvertOptions& options, std::span<const std::uint8_t> source,
                  std::uint32_t width, std::uint32_t height, std::size_t stride,
                  std::size_t uv_offset, std::vector<std::uint8_t>& output) {
    assert(stride >= width + width % 2);
    // Checks the end of the last chroma row, whose index is (height − 1) / 2: height 5 has rows 0
    // to 2. Height 0 is let through first, as height − 1 would wrap.
    assert(height == 0 ||
           uv_offset + ((height - 1) / 2) * stride + width + width % 2 <= source.size());
    output.resize(std::size_t{width} * height * 4);

    const RgbaRow row = rgba_kernel(options.path);
    const BandPlan plan = plan_bands(height, height, options.hardware_threads);
    const std::uint8_t* nv12 = source.data();
    std::uint8_t* rgba = output.data();
    run_on_workers(plan.count, [&](unsigned band) {
        const std::uint32_t first = band * plan.per_band;
        const std::uint32_t end = std::min(first + plan.per_band, height);
        for (std::uint32_t y = first; y < end; ++y) {
            // A band starting at an odd y shares its first chroma row with the band before it;
            // both only read it.
            row(nv12 + y * stride, nv12 + uv_offset + (y / 2) * stride, width,
                rgba + std::size_t{y} * width * 4);
        }
    });
}

}  // namespace detail

void bgra_to_nv12(std::span<const std::uint8_t> source, std::uint32_t width, std::uint32_t height,
                  std::vector<std::uint8_t>& output) {
    detail::bgra_to_nv12(detail::default_convert_options(), source, width, height, output);
}

void nv12_to_rgba(std::span<const std::uint8_t> source, std::uint32_t width, std::uint32_t height,
                  std::size_t stride, std::size_t uv_offset, std::vector<std::uint8_t>& output) {
    detail::nv12_to_rgba(detail::default_convert_options(), source, width, height, stride,
                         uv_offset, output);
}

}  // namespace varnik::media
