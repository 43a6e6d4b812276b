#pragma once

#include <string_view>

namespace varnik::media {

// Failures of screen capture and of the JPEG tile path. Capture failures never end a session: the
// streaming loop logs them and reopens the capture, so they have no session error code.
enum class CaptureError {
    DeviceInit,
    FrameCapture,
    JpegEncoding,
    Unsupported,
};

// "frame capture failed", "JPEG encoding failed", ...
std::string_view to_text(CaptureError error);

}  // namespace varnik::media
