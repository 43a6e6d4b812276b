/*
 * Goes from the device enumerator to the default endpoint to its audio client, stopping at the
 * first COM call that fails; the client comes back activated but not yet initialised.
 */
#include "audio/windows/wasapi_device.hpp"

#include <memory>

namespace varnik::audio::platform::wasapi {

using Microsoft::WRL::ComPtr;

std::expected<std::unique_ptr<Device>, AudioError> open_default_device() {
    // Built before the first COM call, because its apartment member joins this thread to COM. On
    // an early return the interface pointers declared later are released first.
    auto device = std::make_unique<Device>();
    ComPtr<IMMDeviceEnumerator> enumerator;
    if (FAILED(::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                  __uuidof(IMMDeviceEnumerator),
                                  reinterpret_cast<void**>(enumerator.GetAddressOf())))) {
        return std::unexpected(AudioError::DeviceOpen);
    }
    ComPtr<IMMDevice> endpoint;
    if (FAILED(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &endpoint))) {
        return std::unexpected(AudioError::NoDevice);
    }
    if (FAILED(endpoint->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                  reinterpret_cast<void**>(device->client.GetAddressOf())))) {
        return std::unexpected(AudioError::DeviceOpen);
    }
    return device;
}

}  // namespace varnik::audio::platform::wasapi
