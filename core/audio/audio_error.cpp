/*
 * Gives each AudioError a fixed text, returned as a view of a string literal.
 */
#include "audio/audio_error.hpp"

namespace varnik::audio {

std::string_view to_text(AudioError error) {
    switch (error) {
        case AudioError::NoDevice:
            return "no audio device is available";
        case AudioError::DeviceOpen:
            return "the audio device could not be opened";
        case AudioError::Unsupported:
            return "audio is not supported on this platform";
        case AudioError::MalformedAudio:
            return "the audio data is malformed";
    }
    // Reached only by a value outside the four enumerators, such as one made by a cast.
    return "unknown audio error";
}

}  // namespace varnik::audio
