// Platforms without a sound back-end: capture and playback are unsupported; packets still encode
// and decode.

#include "audio/audio_device.hpp"

namespace varnik::audio::platform {

std::expected<std::unique_ptr<LoopbackSource>, AudioError> open_loopback() {
    return std::unexpected(AudioError::Unsupported);
}

std::expected<std::unique_ptr<PlaybackSink>, AudioError> open_playback(std::uint32_t,
                                                                       std::uint16_t) {
    return std::unexpected(AudioError::Unsupported);
}

}  // namespace varnik::audio::platform
