#pragma once

// What each platform back-end implements: a loopback recording of the default playback device
// and a stream to the default playback device. Both are opened and used on the one thread that
// owns them (COM objects, for instance, belong to their thread's apartment); only
// LoopbackSource::interrupt is called from elsewhere. The capture and playback threads in
// audio.hpp are written on top of these. This header pulls in no platform header.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "audio/audio_error.hpp"
#include "audio/audio_packet.hpp"

namespace varnik::audio::platform {

class LoopbackSource {
  public:
    virtual ~LoopbackSource() = default;

    // Waits for the device (about 10 ms) and hands every packet that became available to
    // `deliver`, oldest first; a stretch the device marks as silent arrives as zero samples.
    // Returns false when the device failed (capture then ends), true otherwise, also when it
    // was interrupted.
    virtual bool read(const std::function<void(AudioPacket&&)>& deliver) = 0;

    // From any thread: makes a waiting read, and every later one, return without waiting long.
    virtual void interrupt() = 0;
};

using LoopbackOpener = std::function<std::expected<std::unique_ptr<LoopbackSource>, AudioError>()>;

class PlaybackSink {
  public:
    virtual ~PlaybackSink() = default;

    // The device buffer, in frames.
    virtual std::uint32_t buffer_frames() const = 0;
    // Frames the device takes now without waiting; nothing when the device failed.
    virtual std::optional<std::uint32_t> free_frames() = 0;
    // Writes whole frames, at most free_frames() of them; false when the device failed.
    virtual bool write(std::span<const std::int16_t> samples) = 0;
};

using PlaybackOpener = std::function<std::expected<std::unique_ptr<PlaybackSink>, AudioError>(
    std::uint32_t sample_rate, std::uint16_t channels)>;

// The default loopback source: the system's output mix, as 16-bit samples at the device's rate
// and channel count. NoDevice without a playback device (or sound server), DeviceOpen when it
// cannot be opened, Unsupported where the platform has no back-end.
std::expected<std::unique_ptr<LoopbackSource>, AudioError> open_loopback();

// The default playback device, opened for 16-bit samples at `sample_rate` and `channels`.
std::expected<std::unique_ptr<PlaybackSink>, AudioError> open_playback(std::uint32_t sample_rate,
                                                                       std::uint16_t channels);

}  // namespace varnik::audio::platform
