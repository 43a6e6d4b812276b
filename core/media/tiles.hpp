#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "media/capture.hpp"
#include "media/media_error.hpp"

// The JPEG tile path: a captured frame cut into full-width bands of TILE_ROWS rows, of which only
// the bands that differ from the previously sent frame are encoded, in parallel, as baseline JPEG
// (4:2:0) straight from the BGRA pixels.
namespace varnik::media {

// The height of every band except possibly the last.
inline constexpr std::uint32_t TILE_ROWS = 128;

struct JpegTile {
    std::vector<std::uint8_t> data;  // one baseline JPEG of frame_width × (rows of the band)
    std::uint16_t frame_width = 0;
    std::uint16_t frame_height = 0;
    std::uint16_t x = 0;  // always 0: bands are full width
    std::uint16_t y = 0;  // first row of the band, a multiple of TILE_ROWS
};

// A BGRA frame (bytes B, G, R, A; alpha ignored), rows of exactly width × 4 bytes.
struct BgraFrame {
    std::span<const std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The tiles of one new frame of the capture session, top to bottom, given the session's previous
// frame buffer (the last frame whose tiles were produced, empty when the session opened).
//
// A band is unchanged when `force` is clear, `previous` has the frame's length and the band's bytes
// are equal in both; every other band is encoded at `quality` (1–100). An empty result means
// nothing to send. On success `previous` becomes a copy of the frame, also when nothing changed.
// Fails with JpegEncoding when a side exceeds 65535 pixels, the frame's length is not
// width × height × 4, or any band cannot be encoded; then no tile is returned and `previous` is
// left as it was, so the same bands are found changed next time.
std::expected<std::vector<JpegTile>, CaptureError> encode_changed_bands(
    BgraFrame frame, std::vector<std::uint8_t>& previous, int quality, bool force);

// The tile path's operation on a capture session: acquires a frame (waiting at most
// `frame_wait`) and returns the tiles of its changed bands, kept against the session's previous
// frame buffer. Without a new frame nothing is sent, unless `force` is set and an image was
// captured before: then every band of that image goes again. Capture errors pass through.
std::expected<std::vector<JpegTile>, CaptureError> next_tiles(CaptureSession& session, int quality,
                                                              bool force);

namespace detail {

// As encode_changed_bands, with the number of hardware threads that bounds the encoding workers
// given.
std::expected<std::vector<JpegTile>, CaptureError> encode_changed_bands(
    BgraFrame frame, std::vector<std::uint8_t>& previous, int quality, bool force,
    unsigned hardware_threads);

// The tile path as next_tiles runs it on a capture session's two buffers: as above, but on
// success the sent frame becomes the previous frame by exchanging `frame` and `previous`, not by
// copying; `frame` then holds what `previous` held.
std::expected<std::vector<JpegTile>, CaptureError> encode_changed_bands_swapping(
    std::vector<std::uint8_t>& frame, std::uint32_t width, std::uint32_t height,
    std::vector<std::uint8_t>& previous, int quality, bool force, unsigned hardware_threads);

}  // namespace detail
}  // namespace varnik::media
