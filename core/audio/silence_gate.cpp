/*
 * Decides packet by packet whether sound is worth sending, by counting the frames of silence since
 * the last non-zero sample. The count and its rate carry over between calls, so packets must come
 * in stream order.
 */
#include "audio/silence_gate.hpp"

#include <algorithm>

namespace varnik::audio {

bool is_silent(const AudioPacket& packet) {
    return std::all_of(packet.samples.begin(), packet.samples.end(),
                       [](std::int16_t s) { return s == 0; });
}

bool SilenceGate::pass(const AudioPacket& packet) {
    if (packet.samples.empty()) {
        return false;
    }
    if (!is_silent(packet)) {
        silent_frames_ = 0;
        rate_ = packet.sample_rate;
        return true;
    }
    if (packet.sample_rate != rate_) {
        silent_frames_ = 0;
        rate_ = packet.sample_rate;
    }
    // At 48000 Hz and 200 ms this is 48000 × 200 / 1000 = 9600 frames; the product is taken in 64
    // bits so it does not overflow.
    const std::uint64_t hangover_frames =
        std::uint64_t{packet.sample_rate} * static_cast<std::uint64_t>(hangover_.count()) / 1000;
    // Compared before this packet is counted, so one that starts inside the hang-over passes
    // whole: with 480-frame packets, the first 20 pass.
    const bool passes = silent_frames_ < hangover_frames;
    silent_frames_ +=
        packet.channels == 0 ? packet.samples.size() : packet.samples.size() / packet.channels;
    return passes;
}

}  // namespace varnik::audio
