#include "media/tile_check.hpp"

#include <turbojpeg.h>

#include <memory>

#include "varnik/picture_limits.h"

namespace varnik::media {

std::optional<JpegSize> jpeg_size(std::span<const std::uint8_t> jpeg) {
    if (jpeg.empty()) {
        return std::nullopt;
    }
    struct Destroy {
        void operator()(void* handle) const { tjDestroy(handle); }
    };
    const std::unique_ptr<void, Destroy> decoder(tjInitDecompress());
    if (!decoder) {
        return std::nullopt;
    }
    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colourspace = 0;
    if (tjDecompressHeader3(decoder.get(), jpeg.data(), static_cast<unsigned long>(jpeg.size()),
                            &width, &height, &subsampling, &colourspace) != 0 ||
        width <= 0 || height <= 0) {
        return std::nullopt;
    }
    return JpegSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

std::optional<std::string> tile_refusal(std::uint32_t frame_width, std::uint32_t frame_height,
                                        std::uint32_t x, std::uint32_t y,
                                        std::span<const std::uint8_t> jpeg) {
    const auto size_text = [](std::uint32_t width, std::uint32_t height) {
        return std::to_string(width) + "x" + std::to_string(height);
    };
    if (!varnik_picture_size_ok(frame_width, frame_height)) {
        return "the frame size " + size_text(frame_width, frame_height) + " is not between 1 and " +
               std::to_string(VARNIK_MAX_PICTURE_SIDE) + " pixels a side";
    }
    const auto tile = jpeg_size(jpeg);
    if (!tile) {
        return std::string("the tile is not a JPEG image");
    }
    // 64-bit sums: a corner and a side of up to 65535 each cannot wrap.
    if (std::uint64_t{x} + tile->width > frame_width ||
        std::uint64_t{y} + tile->height > frame_height) {
        return "the " + size_text(tile->width, tile->height) + " tile at " + std::to_string(x) +
               "," + std::to_string(y) + " reaches past the " +
               size_text(frame_width, frame_height) + " frame";
    }
    return std::nullopt;
}

}  // namespace varnik::media
