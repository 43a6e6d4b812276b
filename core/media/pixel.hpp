#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// Colour conversion between the capture format (BGRA) and the video codec's format (NV12), in
// fixed-point BT.601 limited range. Both functions split the picture into bands of rows that are
// converted on short-lived worker threads joined before return; no state survives a call. Output
// buffers belong to the caller and are reused: each call resizes `output` to the exact size
// (new bytes start at 0) and overwrites all of it, so it allocates nothing once the size is
// reached.
namespace varnik::media {

// `source`: width × height BGRA pixels (bytes B, G, R, A; alpha ignored), rows of exactly width × 4
// bytes. `width` and `height` are even. Afterwards `output` holds width × (height + height / 2)
// bytes: the luma plane, then height / 2 rows of interleaved U, V pairs, one per 2×2 block.
void bgra_to_nv12(std::span<const std::uint8_t> source, std::uint32_t width, std::uint32_t height,
                  std::vector<std::uint8_t>& output);

// `source`: an NV12 picture whose luma row y starts at y × stride and whose chroma row y / 2
// starts at uv_offset + (y / 2) × stride; stride is at least width rounded up to even.
// `width` × `height` is the visible size. Afterwards `output` holds width × height RGBA pixels
// (bytes R, G, B, 255), rows of exactly width × 4 bytes.
void nv12_to_rgba(std::span<const std::uint8_t> source, std::uint32_t width, std::uint32_t height,
                  std::size_t stride, std::size_t uv_offset, std::vector<std::uint8_t>& output);

}  // namespace varnik::media
