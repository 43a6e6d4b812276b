// Playback on Windows: WASAPI shared mode on the default playback device with a 100 ms buffer,
// in 16-bit integer PCM at the rate and channel count of the first packet; the engine converts
// to its mix format (AUTOCONVERTPCM with default-quality resampling).

#include <cstring>
#include <memory>

#include "audio/audio_device.hpp"
#include "audio/windows/wasapi_device.hpp"

namespace varnik::audio::platform {
namespace {

using Microsoft::WRL::ComPtr;

// Writes into the engine's shared buffer through a client that is already started. The caller is
// expected to ask for the free room first and write no more than that.
class WasapiPlayback final : public PlaybackSink {
  public:
    WasapiPlayback(std::unique_ptr<wasapi::Device> device, ComPtr<IAudioRenderClient> render,
                   std::uint32_t buffer_frames, std::uint16_t channels)
        : device_(std::move(device)),
          render_(std::move(render)),
          buffer_frames_(buffer_frames),
          channels_(channels) {}

    // Stops the client while it still exists; the render service is then released before the
    // device, as members are destroyed in reverse order.
    ~WasapiPlayback() override { device_->client->Stop(); }

    std::uint32_t buffer_frames() const override { return buffer_frames_; }

    std::optional<std::uint32_t> free_frames() override {
        UINT32 padding = 0;
        if (FAILED(device_->client->GetCurrentPadding(&padding))) {
            return std::nullopt;
        }
        // The padding is what is queued but not yet played: with a 4800-frame buffer and 1200
        // frames of padding, 3600 are free. The comparison keeps the unsigned subtraction from
        // wrapping.
        return padding >= buffer_frames_ ? 0 : buffer_frames_ - padding;
    }

    bool write(std::span<const std::int16_t> samples) override {
        // Counts whole frames only, so samples of an incomplete last frame are not written. The
        // division relies on the opener refusing a channel count of 0.
        const auto frames = static_cast<UINT32>(samples.size() / channels_);
        if (frames == 0) {
            return true;
        }
        BYTE* data = nullptr;
        // Fails when more frames are asked for than are free, and nothing is written then.
        if (FAILED(render_->GetBuffer(frames, &data))) {
            return false;
        }
        // For 480 stereo frames this copies 480 × 2 × 2 = 1920 bytes.
        std::memcpy(data, samples.data(), std::size_t{frames} * channels_ * sizeof(std::int16_t));
        // Releasing the full count is what queues the samples for playing; flags of 0 say that the
        // buffer holds real data and not silence.
        return SUCCEEDED(render_->ReleaseBuffer(frames, 0));
    }

  private:
    std::unique_ptr<wasapi::Device> device_;
    ComPtr<IAudioRenderClient> render_;
    std::uint32_t buffer_frames_;
    std::uint16_t channels_;
};

}  // namespace

std::expected<std::unique_ptr<PlaybackSink>, AudioError> open_playback(std::uint32_t sample_rate,
                                                                       std::uint16_t channels) {
    // Turned away before any device is opened.
    if (sample_rate == 0 || channels == 0) {
        return std::unexpected(AudioError::DeviceOpen);
    }
    auto device = wasapi::open_default_device();
    if (!device) {
        return std::unexpected(device.error());
    }
    IAudioClient* client = (*device)->client.Get();
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = channels;
    format.nSamplesPerSec = sample_rate;
    format.wBitsPerSample = 16;
    // The engine checks that these derived fields agree with the others. For 48000 Hz stereo a
    // frame is 2 × 2 = 4 bytes and a second is 48000 × 4 = 192000 bytes.
    format.nBlockAlign = static_cast<WORD>(2 * channels);
    format.nAvgBytesPerSec = sample_rate * 2 * channels;
    format.cbSize = 0;
    constexpr DWORD flags =
        AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
    if (FAILED(client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, wasapi::buffer_duration, 0,
                                  &format, nullptr))) {
        return std::unexpected(AudioError::DeviceOpen);
    }
    UINT32 buffer_frames = 0;
    // The requested duration is only a wish, so the real size is read back; the free room is
    // worked out from it, and the playback thread sizes its sample queue by it.
    if (FAILED(client->GetBufferSize(&buffer_frames)) || buffer_frames == 0) {
        return std::unexpected(AudioError::DeviceOpen);
    }
    ComPtr<IAudioRenderClient> render;
    if (FAILED(client->GetService(__uuidof(IAudioRenderClient),
                                  reinterpret_cast<void**>(render.GetAddressOf())))) {
        return std::unexpected(AudioError::DeviceOpen);
    }
    // The client starts with an empty buffer and plays silence until the first write, so the first
    // samples need no special step.
    if (FAILED(client->Start())) {
        return std::unexpected(AudioError::DeviceOpen);
    }
    return std::unique_ptr<PlaybackSink>(
        new WasapiPlayback(std::move(*device), std::move(render), buffer_frames, channels));
}

}  // namespace varnik::audio::platform
