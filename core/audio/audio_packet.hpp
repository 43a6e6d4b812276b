#pragma once

// One block of sound as it travels from the host's loopback capture to the viewer's playback,
// and its byte form (the payload of one audio record):
//
//   offset 0  4 bytes      sample_rate, unsigned, little-endian
//   offset 4  2 bytes      channels, unsigned, little-endian
//   offset 6  2 × n bytes  the n samples, signed 16-bit little-endian, in the order of `samples`
//
// There is no sample count field: n follows from the length.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "audio/audio_error.hpp"

namespace varnik::audio {

struct AudioPacket {
    // Interleaved by channel: frames × channels values (a decoded packet may hold a count that
    // is not a multiple of the channel count; playback drops such packets).
    std::vector<std::int16_t> samples;
    // Hz.
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;

    bool operator==(const AudioPacket&) const = default;
};

// Size of the header before the samples.
inline constexpr std::size_t audio_header_size = 6;
// The largest channel count a packet may carry.
inline constexpr std::uint16_t max_audio_channels = 8;

std::vector<std::uint8_t> encode_audio_packet(const AudioPacket& packet);

// MalformedAudio unless the length is at least 6 and even, the rate is not 0 and the channel
// count is 1 … 8.
std::expected<AudioPacket, AudioError> decode_audio_packet(std::span<const std::uint8_t> bytes);

// A float sample of the engine's mix (nominally −1 … 1) as a signed 16-bit sample:
// trunc(clamp(x, −1, 1) × 32767), so full scale is ±32767 and NaN becomes 0.
std::int16_t sample_from_float(float x);

}  // namespace varnik::audio
