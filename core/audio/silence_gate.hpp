#pragma once

// Keeps an idle host from sending sound that is not there. A loopback source may deliver a steady
// stream of packets of pure digital silence while nothing plays (a PulseAudio monitor source
// does; WASAPI loopback mostly goes quiet instead). The gate lets the first `hangover` of silence
// through, so the end of a sound and short pauses play as they are, then holds every further
// silent packet back until a packet with any non-zero sample arrives.
//
// Time is counted in frames of the packets themselves, not by a clock, so the gate is exact for
// any packet size and unaffected by how late the capture thread runs.

#include <chrono>
#include <cstdint>

#include "audio/audio_packet.hpp"

namespace varnik::audio {

class SilenceGate {
  public:
    static constexpr std::chrono::milliseconds default_hangover{200};

    explicit SilenceGate(std::chrono::milliseconds hangover = default_hangover)
        : hangover_(hangover) {}

    // Whether `packet` is to be delivered. A silent packet passes while the silence before it
    // (counted since the last sound, or since the start) is shorter than the hang-over. A packet
    // without samples never passes.
    bool pass(const AudioPacket& packet);

  private:
    std::chrono::milliseconds hangover_;
    // Frames of silence since the last sound, and the rate they were counted at (a change of
    // rate starts the count again).
    std::uint64_t silent_frames_ = 0;
    std::uint32_t rate_ = 0;
};

// True when every sample is zero (also for a packet without samples).
bool is_silent(const AudioPacket& packet);

}  // namespace varnik::audio
