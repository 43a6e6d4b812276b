#pragma once

// The default playback device of Windows as both audio threads open it: the thread joins the
// multithreaded COM apartment, finds the default render endpoint for the console role and
// activates an IAudioClient on it. The apartment is left when the device is dropped, on the
// same thread.

#include <windows.h>

#include <audioclient.h>
#include <mmdeviceapi.h>
#include <wrl/client.h>

#include <expected>
#include <memory>

#include "audio/audio_error.hpp"

namespace varnik::audio::platform::wasapi {

// Membership of the calling thread in the multithreaded apartment, for the object's lifetime.
class ComApartment {
  public:
    ComApartment() : joined_(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}
    ~ComApartment() {
        if (joined_) {
            ::CoUninitialize();
        }
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

  private:
    bool joined_;
};

struct Device {
    // Declared first: the COM objects below are released before the apartment is left.
    ComApartment apartment;
    Microsoft::WRL::ComPtr<IAudioClient> client;
};

// DeviceOpen when the enumerator or the client cannot be created, NoDevice without a default
// playback device. Call on the thread that will use the device.
std::expected<std::unique_ptr<Device>, AudioError> open_default_device();

// 100 ms in units of 100 ns: the buffer both directions ask the engine for.
inline constexpr REFERENCE_TIME buffer_duration = 1'000'000;

}  // namespace varnik::audio::platform::wasapi
