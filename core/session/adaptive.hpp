#pragma once

#include <chrono>
#include <cstdint>

namespace varnik::session {

// Frame rate and quality of one screen stream, adjusted from how long each frame took to send:
// slow sends lower the quality first, then the frame rate; fast sends raise the frame rate first,
// then the quality.
class AdaptiveState {
  public:
    // Ceilings clamped to 5…60 frames per second and quality 20…100; starts at both ceilings.
    AdaptiveState(std::uint8_t configured_max_fps, std::uint8_t configured_max_quality);

    // One frame's send took `elapsed`.
    void update(std::chrono::duration<double> elapsed);

    std::uint8_t fps() const { return fps_; }
    std::uint8_t quality() const { return quality_; }
    std::uint8_t max_fps() const { return max_fps_; }
    std::uint8_t max_quality() const { return max_quality_; }

  private:
    std::uint32_t slow_count_ = 0;
    std::uint32_t fast_count_ = 0;
    std::uint8_t max_fps_;
    std::uint8_t max_quality_;
    std::uint8_t fps_;
    std::uint8_t quality_;
};

}  // namespace varnik::session
