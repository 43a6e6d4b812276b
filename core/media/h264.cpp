/*
 * Holds the parts of the H.264 interface that need no codec: error texts, the retry rule and the
 * encoder's size check.
 */
#include "media/h264.hpp"

namespace varnik::media {

std::string to_text(const H264Error& error) {
    switch (error.kind) {
        case H264ErrorKind::Unsupported:
            return "H.264 is not supported on this platform";
        case H264ErrorKind::NoTransform:
            return "no usable H.264 transform is available";
        case H264ErrorKind::FrameSize:
            return "the frame size cannot be used with H.264";
        case H264ErrorKind::MediaFoundation:
            return "media foundation call failed: " + error.detail;
    }
    // Reached only when kind holds a value outside the enumerators.
    return "unknown H.264 error";
}

bool is_temporary(const H264Error& error) {
    return error.kind == H264ErrorKind::MediaFoundation;
}

// At 30 fps, 1366 × 768 passes, while 1365 × 768 fails as odd and 62 × 64 as too small.
bool encoder_size_ok(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
    return fps != 0 && width >= 64 && height >= 64 && width % 2 == 0 && height % 2 == 0;
}

}  // namespace varnik::media
