#pragma once

// Sound of the host's machine to the viewer: loopback capture of what the host plays, and
// playback at the viewer, each on a thread of its own that meets its user only through a packet
// queue. The back-end is chosen at build time (PulseAudio on Linux, WASAPI on Windows, none
// elsewhere: Unsupported).
//
// Capture hands its packets to a bounded queue of `capture_queue_capacity` packets that drops the
// OLDEST packet when full, so a stalled network never makes it grow; long silence is not handed
// out at all (SilenceGate), so an idle host sends nothing. Playback keeps at most two device
// buffers of samples, the newest, and plays them as the device takes them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "audio/audio_device.hpp"
#include "audio/audio_error.hpp"
#include "audio/audio_packet.hpp"

namespace varnik::audio {

inline constexpr std::size_t capture_queue_capacity = 32;
// Packets waiting for the playback thread (it takes them every 10 ms; more than this many only
// wait while the device opens, and they would be cut by the sample limit anyway).
inline constexpr std::size_t playback_queue_capacity = 64;

namespace detail {
struct CaptureRun;
struct PlaybackRun;
}  // namespace detail

// The receiving end of a running capture. Dropping it stops the capture thread and joins it
// (within about one device wait, 10 ms).
class AudioCapture {
  public:
    AudioCapture(AudioCapture&&) noexcept;
    AudioCapture& operator=(AudioCapture&&) noexcept;
    ~AudioCapture();

    // The oldest waiting packet, without waiting.
    std::optional<AudioPacket> try_receive();
    // Waits at most `timeout` for a packet.
    std::optional<AudioPacket> receive_for(std::chrono::milliseconds timeout);
    // True once the capture thread has ended (the device failed) and every packet was received.
    bool ended() const;
    // Packets lost because nobody took them while the queue was full.
    std::size_t dropped() const;

  private:
    friend std::expected<AudioCapture, AudioError> start_audio_capture_from(
        platform::LoopbackOpener open, std::function<void()> wake);
    explicit AudioCapture(std::unique_ptr<detail::CaptureRun> run);
    void stop();

    std::unique_ptr<detail::CaptureRun> run_;
};

// Starts capture of the system's output mix and waits until the device opened. The failure is
// returned (NoDevice, DeviceOpen, Unsupported) and also logged, once. `wake`, when given, is
// called on the capture thread after each packet put into the queue and when capture ends; it
// must not block (an event loop rings a doorbell there and then calls try_receive), and what it
// refers to must outlive the AudioCapture.
std::expected<AudioCapture, AudioError> start_audio_capture(std::function<void()> wake = {});

// The same over another source (tests of the thread and queue logic).
std::expected<AudioCapture, AudioError> start_audio_capture_from(platform::LoopbackOpener open,
                                                                 std::function<void()> wake = {});

// The sending end of a running playback. Dropping it stops the playback thread and joins it.
class AudioPlayback {
  public:
    AudioPlayback(AudioPlayback&&) noexcept;
    AudioPlayback& operator=(AudioPlayback&&) noexcept;
    ~AudioPlayback();

    // Queues a packet for playback. False once the playback thread has ended (the device could
    // not be opened, or failed); the caller then stops sending.
    bool send(AudioPacket packet);

  private:
    friend AudioPlayback start_audio_playback_to(platform::PlaybackOpener open);
    explicit AudioPlayback(std::unique_ptr<detail::PlaybackRun> run);
    void stop();

    std::unique_ptr<detail::PlaybackRun> run_;
};

// Starts the playback thread and returns at once. The device is opened at the first packet, for
// that packet's rate and channel count; a later packet with another channel count, or with a
// sample count that is not a multiple of its channel count, is dropped. A device that cannot be
// opened is only logged ("audio playback could not start"); sending then fails.
AudioPlayback start_audio_playback();

// The same onto another sink (tests of the thread and queue logic).
AudioPlayback start_audio_playback_to(platform::PlaybackOpener open);

}  // namespace varnik::audio
