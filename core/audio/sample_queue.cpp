/*
 * Buffers interleaved samples between packets of varying size and a device that takes what it has
 * room for. Appending and taking both work in whole frames, so the front is always the first
 * channel of a frame.
 */
#include "audio/sample_queue.hpp"

#include <algorithm>

namespace varnik::audio {

// `channels_` is initialised first because the limit divides by it. With 2 channels a limit of 7
// becomes 7 / 2 × 2 = 6, and a limit of 0 becomes 2.
SampleQueue::SampleQueue(std::uint16_t channels, std::size_t limit)
    : channels_(channels == 0 ? 1 : channels),
      limit_(std::max<std::size_t>(limit / channels_, 1) * channels_) {}

bool SampleQueue::append(const AudioPacket& packet) {
    if (packet.channels != channels_ || packet.samples.size() % channels_ != 0) {
        return false;
    }
    samples_.insert(samples_.end(), packet.samples.begin(), packet.samples.end());
    // Both sizes are multiples of the channel count, so the excess cut from the front is too.
    if (samples_.size() > limit_) {
        samples_.erase(samples_.begin(),
                       samples_.begin() + static_cast<std::ptrdiff_t>(samples_.size() - limit_));
    }
    return true;
}

void SampleQueue::take(std::span<std::int16_t> out) {
    const std::size_t count = std::min(out.size() / channels_ * channels_, samples_.size());
    std::copy_n(samples_.begin(), count, out.begin());
    samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(count));
}

}  // namespace varnik::audio
