/*
 * Keeps one RGBA picture current from two sources: JPEG tiles decoded by TurboJPEG and whole
 * pictures that overwrite it. A tile is size-checked, decoded into a scratch buffer and only then
 * copied in, so a tile that fails touches no visible pixel. Copying relies on the pixel buffer
 * holding width × height × 4 bytes. Nothing here locks, so callers must serialise access.
 */
#include "screen_picture.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <cstring>

#include "varnik/picture_limits.h"

namespace varnik::cli {

// The TurboJPEG decompressor, owned.
struct ComposedPicture::Decoder {
    struct Destroy {
        void operator()(void* handle) const { tjDestroy(handle); }
    };
    std::unique_ptr<void, Destroy> handle{tjInitDecompress()};
};

namespace {

std::string size_refusal(const char* what, std::uint32_t width, std::uint32_t height) {
    return std::string("the ") + what + " size " + std::to_string(width) + "x" +
           std::to_string(height) + " is not between 1 and " +
           std::to_string(VARNIK_MAX_PICTURE_SIDE) + " pixels a side";
}

}  // namespace

// Defined here because destroying or moving the unique_ptr needs the complete Decoder, which the
// header only declares.
ComposedPicture::ComposedPicture() = default;
ComposedPicture::~ComposedPicture() = default;
ComposedPicture::ComposedPicture(ComposedPicture&&) noexcept = default;
ComposedPicture& ComposedPicture::operator=(ComposedPicture&&) noexcept = default;

std::expected<void, std::string> ComposedPicture::draw_tile(std::uint32_t frame_width,
                                                            std::uint32_t frame_height,
                                                            std::uint32_t x, std::uint32_t y,
                                                            std::span<const std::uint8_t> jpeg) {
    // Both sizes come from the host: checked before anything of their size is allocated.
    if (!varnik_picture_size_ok(frame_width, frame_height)) {
        return std::unexpected(size_refusal("screen", frame_width, frame_height));
    }
    if (!decoder_) {
        decoder_ = std::make_unique<Decoder>();
    }
    // tjInitDecompress() returns null on failure.
    if (!decoder_->handle) {
        return std::unexpected("TurboJPEG could not start");
    }
    tjhandle tj = decoder_->handle.get();
    int w = 0;
    int h = 0;
    int subsampling = 0;
    int colourspace = 0;
    auto* data = const_cast<unsigned char*>(jpeg.data());
    const auto size = static_cast<unsigned long>(jpeg.size());
    if (tjDecompressHeader3(tj, data, size, &w, &h, &subsampling, &colourspace) != 0 || w <= 0 ||
        h <= 0) {
        return std::unexpected(std::string("the tile is not a JPEG image: ") + tjGetErrorStr2(tj));
    }
    if (!varnik_picture_size_ok(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h))) {
        return std::unexpected(
            size_refusal("tile", static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)));
    }
    // Computed in size_t; at the limit of 16384 a side this is 1 GiB. A smaller tile keeps the
    // capacity for the next one.
    tile_.resize(std::size_t(w) * std::size_t(h) * 4);
    if (tjDecompress2(tj, data, size, tile_.data(), w, 0, h, TJPF_RGBA, TJFLAG_ACCURATEDCT) != 0) {
        return std::unexpected(std::string("the tile does not decode: ") + tjGetErrorStr2(tj));
    }
    // The empty test matters after a move, which takes the pixels but leaves the old sizes behind.
    if (frame_width != width_ || frame_height != height_ || rgba_.empty()) {
        width_ = frame_width;
        height_ = frame_height;
        rgba_.assign(std::size_t{width_} * height_ * 4, 0);
        // Alpha is every fourth byte (3, 7, 11, ...), set to 255 to make the black opaque.
        for (std::size_t i = 3; i < rgba_.size(); i += 4) {
            rgba_[i] = 255;
        }
    }
    if (x >= width_ || y >= height_) {
        return {};  // wholly outside the screen
    }
    // The check above keeps these subtractions from wrapping. A 64-pixel-wide tile at x 1900 on a
    // 1920-wide screen gives 20 columns.
    const std::size_t columns = std::min<std::size_t>(std::size_t(w), width_ - x);
    const std::size_t rows = std::min<std::size_t>(std::size_t(h), height_ - y);
    for (std::size_t r = 0; r < rows; ++r) {
        // Source rows are the full tile width apart even when fewer columns are copied.
        std::memcpy(&rgba_[((y + r) * width_ + x) * 4], &tile_[r * std::size_t(w) * 4],
                    columns * 4);
    }
    return {};
}

// The sizes are taken as given, so the caller must pass a buffer that matches them.
void ComposedPicture::replace(std::uint32_t width, std::uint32_t height,
                              std::span<const std::uint8_t> rgba) {
    width_ = width;
    height_ = height;
    rgba_.assign(rgba.begin(), rgba.end());
}

}  // namespace varnik::cli
