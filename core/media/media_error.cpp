/*
 * Turns a capture failure into fixed English text, returned as a view of a string literal that
 * outlives every caller.
 */
#include "media/media_error.hpp"

namespace varnik::media {

std::string_view to_text(CaptureError error) {
    switch (error) {
        case CaptureError::DeviceInit:
            return "could not initialise the capture device";
        case CaptureError::FrameCapture:
            return "frame capture failed";
        case CaptureError::JpegEncoding:
            return "JPEG encoding failed";
        case CaptureError::Unsupported:
            return "screen capture is not supported on this platform";
    }
    // Reached only by values outside the enumerators.
    return "unknown capture error";
}

}  // namespace varnik::media
