#pragma once

// What a viewer takes of a JPEG tile before anything decodes it. A tile carries the size of its
// frame and its own corner; its own size is the one its JPEG header declares, and a decoder
// allocates for that size. So the header is read first, and a tile is only passed on when it lies
// wholly inside a frame of a size a viewer takes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace varnik::media {

struct JpegSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The size the JPEG's header declares, read as the viewer's decoder reads it (TurboJPEG), without
// decoding anything; nothing when no header can be read or it declares a side of 0.
std::optional<JpegSize> jpeg_size(std::span<const std::uint8_t> jpeg);

// Why the tile `jpeg` with its top-left corner at x, y of a frame_width × frame_height frame must
// not be drawn, or nothing when it may:
//   "the frame size 65535x2048 is not between 1 and 16384 pixels a side",
//   "the tile is not a JPEG image",
//   "the 16384x16384 tile at 0,0 reaches past the 640x480 frame".
std::optional<std::string> tile_refusal(std::uint32_t frame_width, std::uint32_t frame_height,
                                        std::uint32_t x, std::uint32_t y,
                                        std::span<const std::uint8_t> jpeg);

}  // namespace varnik::media
