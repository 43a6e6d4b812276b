#include "media/tiles.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "media/workers.hpp"

namespace varnik::media {
namespace detail {
namespace {

struct TjDestroy {
    void operator()(void* handle) const { tjDestroy(handle); }
};
using TjCompressor = std::unique_ptr<void, TjDestroy>;

struct Band {
    std::uint32_t first_row;
    std::uint32_t rows;
};

// What the encoding workers share: they take band numbers from `next` until it passes the last
// changed band, and write tile k into slot k, so the tiles come out top to bottom whatever the
// order in which the workers finish.
struct BandWork {
    BgraFrame frame;
    int quality;
    std::span<const Band> bands;
    std::span<JpegTile> tiles;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
};

void encode_bands(BandWork& work) {
    const TjCompressor compressor{tjInitCompress()};
    // Large enough for any band, so the encoder writes in place and never reallocates. Left
    // uninitialised: only the pages the encoder writes are touched.
    const unsigned long capacity =
        tjBufSize(static_cast<int>(work.frame.width), static_cast<int>(TILE_ROWS), TJSAMP_420);
    const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(capacity);
    if (!compressor) {
        work.failed = true;
        return;
    }
    const std::size_t row_bytes = std::size_t{work.frame.width} * 4;
    for (std::size_t k = work.next++; k < work.bands.size(); k = work.next++) {
        if (work.failed) {
            return;  // the call fails anyway
        }
        const Band band = work.bands[k];
        unsigned char* out = buffer.get();
        unsigned long size = capacity;
        const int status =
            tjCompress2(compressor.get(), work.frame.pixels.data() + band.first_row * row_bytes,
                        static_cast<int>(work.frame.width), 0, static_cast<int>(band.rows),
                        TJPF_BGRA, &out, &size, TJSAMP_420, work.quality, TJFLAG_NOREALLOC);
        if (status != 0) {
            work.failed = true;
            return;
        }
        work.tiles[k] = JpegTile{
            .data = {out, out + size},
            .frame_width = static_cast<std::uint16_t>(work.frame.width),
            .frame_height = static_cast<std::uint16_t>(work.frame.height),
            .x = 0,
            .y = static_cast<std::uint16_t>(band.first_row),
        };
    }
}

// The tiles of the bands of `frame` that differ from `previous`, and those bands; `previous` is
// only read (it may be the frame itself when every band is forced).
struct Encoded {
    std::vector<JpegTile> tiles;
    std::vector<Band> changed;
    unsigned workers = 0;
};

std::expected<Encoded, CaptureError> encode_bands_of(BgraFrame frame,
                                                     std::span<const std::uint8_t> previous,
                                                     int quality, bool force,
                                                     unsigned hardware_threads) {
    const std::size_t row_bytes = std::size_t{frame.width} * 4;
    if (frame.width > 65535 || frame.height > 65535 ||
        frame.pixels.size() != row_bytes * frame.height) {
        return std::unexpected(CaptureError::JpegEncoding);
    }

    // An idle desktop costs exactly one comparison of the whole frame.
    const bool comparable = !force && previous.size() == frame.pixels.size();
    Encoded encoded;
    for (std::uint32_t first = 0; first < frame.height; first += TILE_ROWS) {
        const Band band{first, std::min(TILE_ROWS, frame.height - first)};
        if (!comparable ||
            std::memcmp(frame.pixels.data() + first * row_bytes,
                        previous.data() + first * row_bytes, band.rows * row_bytes) != 0) {
            encoded.changed.push_back(band);
        }
    }

    encoded.tiles.resize(encoded.changed.size());
    encoded.workers = static_cast<unsigned>(
        std::min<std::size_t>(encoded.changed.size(), std::max(1u, hardware_threads)));
    if (!encoded.changed.empty()) {
        BandWork work{
            .frame = frame, .quality = quality, .bands = encoded.changed, .tiles = encoded.tiles};
        run_on_workers(encoded.workers, [&work](unsigned) {
            try {
                encode_bands(work);
            } catch (...) {  // allocation failure: fails the call like an encoding error
                work.failed = true;
            }
        });
        if (work.failed) {
            return std::unexpected(CaptureError::JpegEncoding);
        }
    }
    return encoded;
}

}  // namespace

std::expected<std::vector<JpegTile>, CaptureError> encode_changed_bands(
    BgraFrame frame, std::vector<std::uint8_t>& previous, int quality, bool force,
    unsigned hardware_threads) {
    auto encoded = encode_bands_of(frame, previous, quality, force, hardware_threads);
    if (!encoded) {
        return std::unexpected(encoded.error());
    }
    // Only now, with every tile made, may the previous frame change. Unchanged bands are already
    // equal, so only the changed ones are copied, spread over the same workers.
    const std::size_t row_bytes = std::size_t{frame.width} * 4;
    if (previous.data() == frame.pixels.data()) {
        // The frame is the previous frame already.
    } else if (previous.size() != frame.pixels.size()) {
        previous.assign(frame.pixels.begin(), frame.pixels.end());
    } else {
        const auto& changed = encoded->changed;
        const unsigned workers = encoded->workers;
        run_on_workers(workers, [&](unsigned worker) {
            for (std::size_t k = worker; k < changed.size(); k += workers) {
                const std::size_t offset = changed[k].first_row * row_bytes;
                std::memcpy(previous.data() + offset, frame.pixels.data() + offset,
                            changed[k].rows * row_bytes);
            }
        });
    }
    return std::move(encoded->tiles);
}

std::expected<std::vector<JpegTile>, CaptureError> encode_changed_bands_swapping(
    std::vector<std::uint8_t>& frame, std::uint32_t width, std::uint32_t height,
    std::vector<std::uint8_t>& previous, int quality, bool force, unsigned hardware_threads) {
    auto encoded = encode_bands_of({frame, width, height}, previous, quality, force,
                                   hardware_threads);
    if (!encoded) {
        return std::unexpected(encoded.error());
    }
    frame.swap(previous);
    return std::move(encoded->tiles);
}

}  // namespace detail

std::expected<std::vector<JpegTile>, CaptureError> encode_changed_bands(
    BgraFrame frame, std::vector<std::uint8_t>& previous, int quality, bool force) {
    return detail::encode_changed_bands(frame, previous, quality, force,
                                        detail::hardware_threads());
}

std::expected<std::vector<JpegTile>, CaptureError> next_tiles(CaptureSession& session, int quality,
                                                              bool force) {
    const auto outcome = session.acquire_frame();
    if (!outcome) {
        return std::unexpected(outcome.error());
    }
    if (*outcome == FrameOutcome::NoNewFrame && (!force || session.current_frame().empty())) {
        return {};
    }
    auto encoded =
        detail::encode_bands_of({session.current_frame(), session.width(), session.height()},
                                session.previous_frame(), quality, force,
                                detail::hardware_threads());
    if (!encoded) {
        return std::unexpected(encoded.error());
    }
    session.keep_current_as_previous();
    return std::move(encoded->tiles);
}

}  // namespace varnik::media
