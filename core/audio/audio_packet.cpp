/*
 * Turns an AudioPacket into little-endian bytes and back, and converts float samples to the 16-bit
 * form that packets carry. The encoder writes what it is given and the decoder does the checking,
 * so a packet with 9 channels encodes but is refused on decoding. Bytes are built with shifts,
 * which keeps the form independent of the machine's byte order.
 */
#include "audio/audio_packet.hpp"

#include <algorithm>
#include <cmath>

namespace varnik::audio {

std::vector<std::uint8_t> encode_audio_packet(const AudioPacket& packet) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(audio_header_size + 2 * packet.samples.size());
    const std::uint32_t rate = packet.sample_rate;
    bytes.push_back(static_cast<std::uint8_t>(rate));
    bytes.push_back(static_cast<std::uint8_t>(rate >> 8));
    bytes.push_back(static_cast<std::uint8_t>(rate >> 16));
    bytes.push_back(static_cast<std::uint8_t>(rate >> 24));
    bytes.push_back(static_cast<std::uint8_t>(packet.channels));
    bytes.push_back(static_cast<std::uint8_t>(packet.channels >> 8));
    for (const std::int16_t sample : packet.samples) {
        // Unsigned, so the shift works on the plain bit pattern: -2 is 0xFFFE and leaves as FE,
        // FF.
        const auto value = static_cast<std::uint16_t>(sample);
        bytes.push_back(static_cast<std::uint8_t>(value));
        bytes.push_back(static_cast<std::uint8_t>(value >> 8));
    }
    return bytes;
}

std::expected<AudioPacket, AudioError> decode_audio_packet(std::span<const std::uint8_t> bytes) {
    // The header is 6 bytes, so an odd total means half a sample. Exactly 6 passes and gives no
    // samples.
    if (bytes.size() < audio_header_size || bytes.size() % 2 != 0) {
        return std::unexpected(AudioError::MalformedAudio);
    }
    AudioPacket packet;
    packet.sample_rate = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 |
                         std::uint32_t{bytes[2]} << 16 | std::uint32_t{bytes[3]} << 24;
    packet.channels = static_cast<std::uint16_t>(bytes[4] | bytes[5] << 8);
    if (packet.sample_rate == 0 || packet.channels == 0 || packet.channels > max_audio_channels) {
        return std::unexpected(AudioError::MalformedAudio);
    }
    const auto body = bytes.subspan(audio_header_size);
    packet.samples.resize(body.size() / 2);
    for (std::size_t i = 0; i < packet.samples.size(); ++i) {
        packet.samples[i] = static_cast<std::int16_t>(
            static_cast<std::uint16_t>(body[2 * i] | body[2 * i + 1] << 8));
    }
    return packet;
}

std::int16_t sample_from_float(float x) {
    // Clamping would let NaN through, and converting it to an integer is undefined.
    if (std::isnan(x)) {
        return 0;
    }
    // The product lies within ±32767, so the conversion truncates toward zero without overflow.
    return static_cast<std::int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
}

}  // namespace varnik::audio
