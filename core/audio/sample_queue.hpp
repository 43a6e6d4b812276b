#pragma once

// The playback side's queue of samples waiting for the device, for a device opened with a fixed
// channel count. It holds whole frames only and at most `limit` samples: when more arrive, the
// oldest are discarded, so playback lags the host by at most about two device buffers however
// fast the network delivers.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

#include "audio/audio_packet.hpp"

namespace varnik::audio {

class SampleQueue {
  public:
    // `limit` is rounded down to whole frames (at least one frame).
    SampleQueue(std::uint16_t channels, std::size_t limit);

    // Appends the packet's samples, then discards the oldest beyond the limit. A packet with
    // another channel count, or whose sample count is not a multiple of the channel count, is
    // dropped whole (false): taking part of a frame would swap the channels of everything after
    // it.
    bool append(const AudioPacket& packet);

    std::size_t frames() const { return samples_.size() / channels_; }
    std::size_t samples() const { return samples_.size(); }
    std::size_t limit() const { return limit_; }
    std::uint16_t channels() const { return channels_; }

    // Moves the oldest out.size() ÷ channels frames into `out` (whose size is a multiple of the
    // channel count and at most samples()).
    void take(std::span<std::int16_t> out);

  private:
    std::uint16_t channels_;
    std::size_t limit_;
    std::deque<std::int16_t> samples_;
};

// The sample limit for a device buffer of `buffer_frames` frames: two buffers' worth.
inline std::size_t playback_queue_limit(std::uint32_t buffer_frames, std::uint16_t channels) {
    return std::size_t{2} * buffer_frames * channels;
}

}  // namespace varnik::audio
