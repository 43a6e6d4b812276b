// Playback on Linux: a playback stream on the default sink, 16-bit integer samples at the rate
// and channel count of the first packet. The stream asks for an overall latency of 100 ms
// (PA_STREAM_ADJUST_LATENCY), so the server also runs the sink with short periods and pulls
// samples steadily; the granted target length is the device buffer. The server converts to the
// sink's own format. The free room is what the server will take now without waiting.

#include <algorithm>

#include "audio/audio_device.hpp"
#include "audio/linux/pulse_connection.hpp"
#include "common/log.hpp"

namespace varnik::audio::platform {
namespace {

constexpr pa_usec_t device_buffer_usec = 100'000;

class PulsePlayback final : public PlaybackSink {
  public:
    PulsePlayback(std::unique_ptr<pulse::Connection> connection, std::size_t frame_bytes,
                  std::uint32_t buffer_frames)
        : connection_(std::move(connection)),
          frame_bytes_(frame_bytes),
          buffer_frames_(buffer_frames) {}

    std::uint32_t buffer_frames() const override { return buffer_frames_; }

    std::optional<std::uint32_t> free_frames() override {
        pulse::Connection::Lock lock(*connection_);
        pa_stream* stream = connection_->stream();
        if (pa_stream_get_state(stream) != PA_STREAM_READY) {
            spdlog::debug("PulseAudio playback failed reason=\"{}\"", connection_->last_error());
            return std::nullopt;
        }
        const std::size_t bytes = pa_stream_writable_size(stream);
        if (bytes == static_cast<std::size_t>(-1)) {
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(
            std::min<std::size_t>(bytes / frame_bytes_, buffer_frames_));
    }

    bool write(std::span<const std::int16_t> samples) override {
        pulse::Connection::Lock lock(*connection_);
        // The server copies the data before the call returns.
        if (pa_stream_write(connection_->stream(), samples.data(), samples.size_bytes(), nullptr, 0,
                            PA_SEEK_RELATIVE) < 0) {
            spdlog::debug("PulseAudio playback failed reason=\"{}\"", connection_->last_error());
            return false;
        }
        return true;
    }

  private:
    std::unique_ptr<pulse::Connection> connection_;
    std::size_t frame_bytes_;
    std::uint32_t buffer_frames_;
};

}  // namespace

std::expected<std::unique_ptr<PlaybackSink>, AudioError> open_playback(std::uint32_t sample_rate,
                                                                       std::uint16_t channels) {
    const pa_sample_spec sample_format{PA_SAMPLE_S16NE, sample_rate,
                                       static_cast<std::uint8_t>(channels)};
    if (channels > PA_CHANNELS_MAX || pa_sample_spec_valid(&sample_format) == 0) {
        return std::unexpected(AudioError::DeviceOpen);
    }
    auto connection = pulse::Connection::open("Varnik audio playback");
    if (!connection) {
        return std::unexpected(connection.error());
    }
    pulse::Connection& c = **connection;
    pulse::Connection::Lock lock(c);
    pa_stream* stream = c.new_stream("Varnik playback", sample_format);
    if (stream == nullptr) {
        return std::unexpected(AudioError::DeviceOpen);
    }
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength =
        static_cast<std::uint32_t>(pa_usec_to_bytes(device_buffer_usec, &sample_format));
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(-1);
    if (pa_stream_connect_playback(stream, nullptr, &attributes, PA_STREAM_ADJUST_LATENCY, nullptr,
                                   nullptr) < 0 ||
        !c.wait_stream_ready()) {
        return std::unexpected(pa_context_errno(c.context()) == PA_ERR_NOENTITY
                                   ? AudioError::NoDevice
                                   : AudioError::DeviceOpen);
    }
    const std::size_t frame_bytes = pa_frame_size(&sample_format);
    const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream);
    const std::uint32_t buffer_frames = static_cast<std::uint32_t>(
        (granted != nullptr ? granted->tlength : attributes.tlength) / frame_bytes);
    return std::unique_ptr<PlaybackSink>(new PulsePlayback(
        std::move(*connection), frame_bytes, std::max<std::uint32_t>(buffer_frames, 1)));
}

}  // namespace varnik::audio::platform
