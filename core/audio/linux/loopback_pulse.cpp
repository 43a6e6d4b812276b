// Loopback capture on Linux: a record stream on the monitor source of the default sink
// ("@DEFAULT_MONITOR@"), which carries exactly what the machine plays. Samples arrive as 16-bit
// integers (s16le on the machines we run on), 48 kHz, two channels, whatever the sink's own
// format; the server converts. They are handed out in packets of 10 ms (480 frames, 960 samples).

#include <algorithm>
#include <cstring>
#include <vector>

#include "audio/audio_device.hpp"
#include "audio/linux/pulse_connection.hpp"
#include "common/log.hpp"

namespace varnik::audio::platform {
namespace {

constexpr std::uint32_t capture_rate = 48000;
constexpr std::uint16_t capture_channels = 2;
constexpr std::size_t packet_samples = capture_rate / 100 * capture_channels;

class PulseLoopback final : public LoopbackSource {
  public:
    explicit PulseLoopback(std::unique_ptr<pulse::Connection> connection)
        : connection_(std::move(connection)) {}

    bool read(const std::function<void(AudioPacket&&)>& deliver) override {
        std::vector<AudioPacket> ready;
        {
            pulse::Connection::Lock lock(*connection_);
            pa_stream* stream = connection_->stream();
            // Woken by the read callback, a change of stream state, or interrupt.
            while (!interrupted_ && PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) &&
                   pa_stream_readable_size(stream) == 0) {
                pa_threaded_mainloop_wait(connection_->loop());
            }
            if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
                spdlog::debug("PulseAudio capture failed reason=\"{}\"", connection_->last_error());
                return false;
            }
            if (!drain(stream)) {
                return false;
            }
            while (pending_.size() >= packet_samples) {
                AudioPacket packet;
                packet.sample_rate = capture_rate;
                packet.channels = capture_channels;
                packet.samples.assign(
                    pending_.begin(),
                    pending_.begin() + static_cast<std::ptrdiff_t>(packet_samples));
                pending_.erase(pending_.begin(),
                               pending_.begin() + static_cast<std::ptrdiff_t>(packet_samples));
                ready.push_back(std::move(packet));
            }
        }
        for (auto& packet : ready) {
            deliver(std::move(packet));
        }
        return true;
    }

    void interrupt() override {
        pulse::Connection::Lock lock(*connection_);
        interrupted_ = true;
        pa_threaded_mainloop_signal(connection_->loop(), 0);
    }

  private:
    // Moves every readable fragment into `pending_`; a hole in the stream becomes silence.
    bool drain(pa_stream* stream) {
        while (pa_stream_readable_size(stream) > 0) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0) {
                spdlog::debug("PulseAudio capture failed reason=\"{}\"", connection_->last_error());
                return false;
            }
            if (bytes == 0) {
                break;
            }
            const std::size_t offset = pending_.size();
            pending_.resize(offset + bytes / sizeof(std::int16_t));
            if (data != nullptr) {
                std::memcpy(pending_.data() + offset, data, bytes / sizeof(std::int16_t) * 2);
            } else {
                std::fill(pending_.begin() + static_cast<std::ptrdiff_t>(offset), pending_.end(),
                          std::int16_t{0});
            }
            pa_stream_drop(stream);
        }
        return true;
    }

    std::unique_ptr<pulse::Connection> connection_;
    // Samples read but not yet a whole packet.
    std::vector<std::int16_t> pending_;
    bool interrupted_ = false;
};

}  // namespace

std::expected<std::unique_ptr<LoopbackSource>, AudioError> open_loopback() {
    auto connection = pulse::Connection::open("Varnik audio capture");
    if (!connection) {
        return std::unexpected(connection.error());
    }
    pulse::Connection& c = **connection;
    pulse::Connection::Lock lock(c);
    const pa_sample_spec sample_format{PA_SAMPLE_S16NE, capture_rate, capture_channels};
    pa_stream* stream = c.new_stream("Varnik loopback", sample_format);
    if (stream == nullptr) {
        return std::unexpected(AudioError::DeviceOpen);
    }
    pa_stream_set_read_callback(
        stream, [](pa_stream*, std::size_t, void* loop) { pulse::wake_loop(loop); }, c.loop());
    // Fragments of 10 ms, so that a packet leaves as soon as it is complete.
    pa_buffer_attr attributes{};
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(-1);
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(packet_samples * sizeof(std::int16_t));
    if (pa_stream_connect_record(stream, "@DEFAULT_MONITOR@", &attributes,
                                 PA_STREAM_ADJUST_LATENCY) < 0 ||
        !c.wait_stream_ready()) {
        // No sink means no monitor to record: nothing plays on this machine.
        return std::unexpected(pa_context_errno(c.context()) == PA_ERR_NOENTITY
                                   ? AudioError::NoDevice
                                   : AudioError::DeviceOpen);
    }
    return std::unique_ptr<LoopbackSource>(new PulseLoopback(std::move(*connection)));
}

}  // namespace varnik::audio::platform
