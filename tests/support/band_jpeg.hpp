#pragma once

// Real JPEG tiles for tests of the viewer's screen path, made by the host's own band encoder, and
// a tile whose header declares another size than its pixels have (as a hostile host would send).

#include <algorithm>
#include <cstdint>
#include <vector>

#include "media/tiles.hpp"

namespace varnik::testing {

// A baseline JPEG of width × rows grey pixels (rows at most media::TILE_ROWS, so that it is one
// band); empty if the encoder failed, which the test then sees as a refused tile.
inline std::vector<std::uint8_t> band_jpeg(std::uint32_t width, std::uint32_t rows) {
    const std::vector<std::uint8_t> bgra(std::size_t{width} * rows * 4, 0x80);
    std::vector<std::uint8_t> previous;
    auto tiles = media::encode_changed_bands({bgra, width, rows}, previous, 80, true);
    if (!tiles || tiles->size() != 1) {
        return {};
    }
    return std::move(tiles->front().data);
}

// `jpeg` with the size in its frame header (SOF0, as the band encoder writes) replaced: a decoder
// would allocate for the declared size while the data holds far fewer pixels.
inline std::vector<std::uint8_t> declaring(std::vector<std::uint8_t> jpeg, std::uint16_t width,
                                           std::uint16_t height) {
    const std::uint8_t sof0[] = {0xff, 0xc0};
    const auto at = std::search(jpeg.begin(), jpeg.end(), std::begin(sof0), std::end(sof0));
    // Marker, length (2), precision (1), height (2), width (2).
    if (jpeg.end() - at < 9) {
        return {};
    }
    at[5] = static_cast<std::uint8_t>(height >> 8);
    at[6] = static_cast<std::uint8_t>(height);
    at[7] = static_cast<std::uint8_t>(width >> 8);
    at[8] = static_cast<std::uint8_t>(width);
    return jpeg;
}

}  // namespace varnik::testing
