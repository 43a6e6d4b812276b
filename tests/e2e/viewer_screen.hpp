#pragma once

// The viewer's side of a screen test: its picture composed from the screen updates the way the
// screen view draws them, compared with what is on the host's display; and pictures to paint
// there.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "e2e/running_session.hpp"
#include "screen_picture.hpp"

namespace varnik::session::e2e_sessions {

// Both JPEG at quality 70 and H.264 at the bit rate of a 640 × 480 screen keep test_picture()
// well above 30 dB; a misplaced band, a colour-channel swap or a stale picture falls far below.
constexpr double wanted_psnr_db = 30.0;

// A width × height picture with smooth gradients, sharp edges and flat areas, as B, G, R, A
// bytes. The two `variant`s swap the bright and dark blocks, so each is a stale picture of the
// other.
inline std::vector<std::uint8_t> test_picture(std::uint32_t width, std::uint32_t height,
                                              int variant = 0) {
    std::vector<std::uint8_t> bgra(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            auto* p = &bgra[(std::size_t{y} * width + x) * 4];
            const bool block = ((x / 80) + (y / 60)) % 2 == static_cast<std::uint32_t>(variant);
            p[0] = static_cast<std::uint8_t>(x * 255 / width);
            p[1] = static_cast<std::uint8_t>(y * 255 / height);
            p[2] = block ? 220 : 40;
            p[3] = 255;
        }
    }
    return bgra;
}

// Peak signal-to-noise ratio of the viewer's RGBA picture against the host's BGRA one, over the
// colour channels; 0 when the sizes differ.
inline double psnr(const std::vector<std::uint8_t>& rgba, const std::vector<std::uint8_t>& bgra) {
    if (rgba.size() != bgra.size() || rgba.empty()) {
        return 0;
    }
    double squared = 0;
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        for (int c = 0; c < 3; ++c) {
            const double d = double(rgba[i + c]) - double(bgra[i + 2 - c]);
            squared += d * d;
        }
    }
    const double mse = squared / double(rgba.size() / 4 * 3);
    return mse == 0 ? std::numeric_limits<double>::infinity()
                    : 10 * std::log10(255.0 * 255.0 / mse);
}

// The viewer's picture, composed from its screen updates on the session's thread.
class ViewerScreen {
  public:
    void on_event(const SessionEvent& e) {
        std::lock_guard lock(mutex_);
        if (const auto* tile = std::get_if<ev::ScreenFrame>(&e)) {
            ++tiles_;
            if (!picture_.draw_tile(tile->frame_width, tile->frame_height, tile->x, tile->y,
                                    tile->jpeg)) {
                ++bad_tiles_;
            }
        } else if (const auto* image = std::get_if<ev::ScreenImage>(&e)) {
            ++images_;
            picture_.replace(image->width, image->height, image->rgba);
        }
    }

    // Waits until the picture matches `reference` by `wanted_psnr_db`, and gives the last
    // measure either way. The bound only turns a stream that never converges into a failure.
    double wait_for_match(const std::vector<std::uint8_t>& reference,
                          std::chrono::milliseconds limit = patience) {
        double last = 0;
        for (const auto until = Clock::now() + limit;;) {
            last = match(reference);
            if (last >= wanted_psnr_db || Clock::now() >= until) {
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
        return last;
    }

    // The picture against `reference` now.
    double match(const std::vector<std::uint8_t>& reference) const {
        std::lock_guard lock(mutex_);
        return psnr(picture_.rgba(), reference);
    }

    std::size_t tiles() const {
        std::lock_guard lock(mutex_);
        return tiles_;
    }
    std::size_t bad_tiles() const {
        std::lock_guard lock(mutex_);
        return bad_tiles_;
    }
    std::size_t images() const {
        std::lock_guard lock(mutex_);
        return images_;
    }
    // Screen updates of either kind so far: JPEG bands and decoded pictures.
    std::size_t updates() const {
        std::lock_guard lock(mutex_);
        return tiles_ + images_;
    }

  private:
    mutable std::mutex mutex_;
    cli::ComposedPicture picture_;
    std::size_t tiles_ = 0;
    std::size_t bad_tiles_ = 0;
    std::size_t images_ = 0;
};

}  // namespace varnik::session::e2e_sessions
