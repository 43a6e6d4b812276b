/*
 * Adapts a stream's frame rate and quality by comparing each send time with the current frame
 * interval. Runs of slow or fast frames are counted separately, and a full run changes one value
 * by one step. A frame in between clears both runs.
 */
#include "session/adaptive.hpp"

#include <algorithm>

namespace varnik::session {
namespace {

constexpr std::uint8_t fps_floor = 5;
constexpr std::uint8_t fps_ceiling_limit = 60;
constexpr std::uint8_t quality_floor = 20;
constexpr std::uint8_t quality_ceiling_limit = 100;
constexpr std::uint8_t quality_step_down = 10;
constexpr std::uint8_t quality_step_up = 5;
constexpr std::uint32_t slow_frames_to_step = 3;
constexpr std::uint32_t fast_frames_to_step = 30;
constexpr double slow_factor = 1.5;
constexpr double fast_factor = 0.5;

}  // namespace

// The current values copy the clamped ceilings, so the ceiling members must stay declared before
// them.
AdaptiveState::AdaptiveState(std::uint8_t configured_max_fps, std::uint8_t configured_max_quality)
    : max_fps_(std::clamp(configured_max_fps, fps_floor, fps_ceiling_limit)),
      max_quality_(std::clamp(configured_max_quality, quality_floor, quality_ceiling_limit)),
      fps_(max_fps_),
      quality_(max_quality_) {}

void AdaptiveState::update(std::chrono::duration<double> elapsed) {
    // The interval is whole milliseconds, as the frame loop schedules it.
    double interval = static_cast<double>(1000 / fps_) / 1000.0;
    double seconds = elapsed.count();
    // At 60 fps the interval is 16 ms, so a send is slow above 24 ms and fast below 8 ms.
    if (seconds > slow_factor * interval) {
        fast_count_ = 0;
        if (++slow_count_ == slow_frames_to_step) {
            slow_count_ = 0;
            if (quality_ > quality_floor) {
                // From quality 100 it takes eight steps, 24 slow frames in a row, to reach 20;
                // only then does the frame rate fall.
                quality_ = static_cast<std::uint8_t>(
                    std::max(quality_ - quality_step_down, int{quality_floor}));
            } else if (fps_ > fps_floor) {
                // Integer steps run 60, 48, 38, and 6 would give 4, which is raised to 5.
                fps_ = static_cast<std::uint8_t>(std::max(fps_ * 4 / 5, int{fps_floor}));
            }
        }
        return;
    }
    slow_count_ = 0;
    if (seconds < fast_factor * interval) {
        if (++fast_count_ == fast_frames_to_step) {
            fast_count_ = 0;
            if (fps_ < max_fps_) {
                // From 48 the step gives 61, which a ceiling of 60 cuts to 60.
                fps_ = static_cast<std::uint8_t>(std::min(fps_ * 5 / 4 + 1, int{max_fps_}));
            } else if (quality_ < max_quality_) {
                quality_ = static_cast<std::uint8_t>(
                    std::min(quality_ + quality_step_up, int{max_quality_}));
            }
        }
    } else {
        fast_count_ = 0;
    }
}

}  // namespace varnik::session
