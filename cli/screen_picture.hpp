#pragma once

// The picture a viewer sees, composed from the screen updates as the screen view draws them: a
// JPEG tile is decoded and drawn at its place over what was there before; a whole decoded picture
// replaces everything.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace varnik::cli {

class ComposedPicture {
  public:
    ComposedPicture();
    ~ComposedPicture();
    ComposedPicture(ComposedPicture&&) noexcept;
    ComposedPicture& operator=(ComposedPicture&&) noexcept;

    // Draws one tile of a frame_width × frame_height screen with its top-left corner at x, y;
    // parts outside the screen are cut off. A new screen size starts a black picture of that size
    // first. The error says why the tile was not drawn (the picture is then unchanged); a screen
    // or tile with a side of 0 or over 16384 pixels is refused before any memory is taken for it:
    // "the screen size 65535x65535 is not between 1 and 16384 pixels a side".
    std::expected<void, std::string> draw_tile(std::uint32_t frame_width,
                                               std::uint32_t frame_height, std::uint32_t x,
                                               std::uint32_t y, std::span<const std::uint8_t> jpeg);

    // Replaces the picture with `rgba` (width × height × 4 bytes).
    void replace(std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t> rgba);

    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    // RGBA, rows top to bottom, no padding; empty before the first update.
    const std::vector<std::uint8_t>& rgba() const { return rgba_; }

  private:
    struct Decoder;
    std::unique_ptr<Decoder> decoder_;  // created with the first tile
    std::vector<std::uint8_t> tile_;    // the last decoded tile, reused
    std::vector<std::uint8_t> rgba_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
};

}  // namespace varnik::cli
