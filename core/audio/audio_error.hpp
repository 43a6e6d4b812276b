#pragma once

#include <string_view>

namespace varnik::audio {

// Failures of the sound devices and of the audio packet format. None of them ends a session: a
// host without capture sends no sound, a viewer without playback plays none, and a malformed
// packet is skipped.
enum class AudioError {
    NoDevice,
    DeviceOpen,
    Unsupported,
    MalformedAudio,
};

// "no audio device is available", "the audio data is malformed", ...
std::string_view to_text(AudioError error);

}  // namespace varnik::audio
