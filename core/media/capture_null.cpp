// Capture back-end of platforms without a screen capture interface.

#include "media/capture.hpp"

namespace varnik::media::platform {

std::vector<MonitorInfo> enumerate_monitors() {
    return {};
}

std::expected<std::unique_ptr<FrameSource>, CaptureError> open_source(std::uint64_t) {
    return std::unexpected(CaptureError::Unsupported);
}

}  // namespace varnik::media::platform
