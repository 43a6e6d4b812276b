// Loopback capture on Windows: WASAPI shared mode with AUDCLNT_STREAMFLAGS_LOOPBACK on the default
// playback device, in the engine's mix format (16-bit integers, or 32-bit floats converted to
// 16 bits), a 100 ms buffer, polled every 10 ms. One packet per engine packet; a buffer the
// engine marks silent becomes zero samples.

#include <cstring>
#include <memory>
#include <vector>

#include "audio/audio_device.hpp"
#include "audio/windows/wasapi_device.hpp"

namespace varnik::audio::platform {
namespace {

using Microsoft::WRL::ComPtr;

constexpr DWORD poll_interval_ms = 10;

// GetMixFormat allocates the format with the COM task allocator, so it has to be given back with
// CoTaskMemFree rather than delete.
struct CoTaskFree {
    void operator()(void* p) const { ::CoTaskMemFree(p); }
};

enum class SampleKind { Int16, Float32 };

// Owns a client that is already started and turns each engine buffer into a packet of its own. The
// format values are fixed at opening and stamped on every packet.
class WasapiLoopback final : public LoopbackSource {
  public:
    WasapiLoopback(std::unique_ptr<wasapi::Device> device, ComPtr<IAudioCaptureClient> capture,
                   SampleKind kind, std::uint32_t rate, std::uint16_t channels)
        : device_(std::move(device)),
          capture_(std::move(capture)),
          kind_(kind),
          rate_(rate),
          channels_(channels) {}

    // The body runs before the members are destroyed, so the client is stopped while it and the
    // capture service still exist. `capture_` is declared after `device_` and is therefore
    // released first.
    ~WasapiLoopback() override { device_->client->Stop(); }

    bool read(const std::function<void(AudioPacket&&)>& deliver) override {
        ::Sleep(poll_interval_ms);
        UINT32 next = 0;
        if (FAILED(capture_->GetNextPacketSize(&next))) {
            return false;
        }
        // Takes everything the engine has gathered since the last poll, not just one buffer, so
        // packets do not pile up. With 10 ms engine packets, a thread that woke 30 ms late finds
        // several here and delivers them in order.
        while (next != 0) {
            BYTE* data = nullptr;
            UINT32 frames = 0;
            DWORD flags = 0;
            if (FAILED(capture_->GetBuffer(&data, &frames, &flags, nullptr, nullptr))) {
                return false;
            }
            AudioPacket packet;
            packet.sample_rate = rate_;
            packet.channels = channels_;
            // A frame is one sample for each channel: 480 frames in stereo give 960 samples.
            const std::size_t count = std::size_t{frames} * channels_;
            // Zeros come first, so a buffer marked silent needs no further work and its data is
            // never read.
            packet.samples.assign(count, 0);
            if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) == 0 && data != nullptr) {
                if (kind_ == SampleKind::Int16) {
                    std::memcpy(packet.samples.data(), data, count * sizeof(std::int16_t));
                } else {
                    for (std::size_t i = 0; i < count; ++i) {
                        float value;
                        // Copied byte by byte into a float because `data` is a plain byte pointer;
                        // this avoids reading it through a cast pointer.
                        std::memcpy(&value, data + i * sizeof(float), sizeof value);
                        packet.samples[i] = sample_from_float(value);
                    }
                }
            }
            // The samples are already copied, so the engine gets its buffer back before the
            // callback runs and a slow callback does not hold it. The same frame count as in
            // GetBuffer must be returned, or the next GetBuffer fails.
            if (FAILED(capture_->ReleaseBuffer(frames))) {
                return false;
            }
            deliver(std::move(packet));
            // Asks again after each release; a size of 0 ends the loop and the read succeeds, even
            // if nothing was delivered.
            if (FAILED(capture_->GetNextPacketSize(&next))) {
                return false;
            }
        }
        return true;
    }

    // A read waits at most one poll interval, so there is nothing to cut short.
    void interrupt() override {}

  private:
    std::unique_ptr<wasapi::Device> device_;
    ComPtr<IAudioCaptureClient> capture_;
    SampleKind kind_;
    std::uint32_t rate_;
    std::uint16_t channels_;
};

}  // namespace

std::expected<std::unique_ptr<LoopbackSource>, AudioError> open_loopback() {
    auto device = wasapi::open_default_device();
    if (!device) {
        return std::unexpected(device.error());
    }
    IAudioClient* client = (*device)->client.Get();
    WAVEFORMATEX* raw_format = nullptr;
    if (FAILED(client->GetMixFormat(&raw_format))) {
        return std::unexpected(AudioError::DeviceOpen);
    }
    // Owns the format from here on, so each return below frees it.
    const std::unique_ptr<WAVEFORMATEX, CoTaskFree> format(raw_format);
    SampleKind kind;
    if (format->wBitsPerSample == 16) {
        kind = SampleKind::Int16;
    } else if (format->wBitsPerSample == 32 && (format->wFormatTag == WAVE_FORMAT_IEEE_FLOAT ||
                                                format->wFormatTag == WAVE_FORMAT_EXTENSIBLE)) {
        kind = SampleKind::Float32;
    } else {
        return std::unexpected(AudioError::DeviceOpen);
    }
    // Shared mode requires a period of 0. The mix format is passed back unchanged, which the
    // engine accepts in shared mode without conversion.
    if (FAILED(client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK,
                                  wasapi::buffer_duration, 0, format.get(), nullptr))) {
        return std::unexpected(AudioError::DeviceOpen);
    }
    ComPtr<IAudioCaptureClient> capture;
    // The capture service can be had only from an initialised client, which is why this follows
    // Initialize.
    if (FAILED(client->GetService(__uuidof(IAudioCaptureClient),
                                  reinterpret_cast<void**>(capture.GetAddressOf())))) {
        return std::unexpected(AudioError::DeviceOpen);
    }
    // Started last, once nothing else can fail, so the Stop in the source's destructor always has
    // a started client to match.
    if (FAILED(client->Start())) {
        return std::unexpected(AudioError::DeviceOpen);
    }
    return std::unique_ptr<LoopbackSource>(new WasapiLoopback(
        std::move(*device), std::move(capture), kind, format->nSamplesPerSec, format->nChannels));
}

}  // namespace varnik::audio::platform
