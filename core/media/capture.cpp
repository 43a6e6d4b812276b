/*
 * Opens capture sessions on the platform back-end and hands their frames to two consumers, a tile
 * path and a video path. Both read one pair of buffers, and a flag tells which of the two holds
 * the latest image. The tile path swaps the buffers after sending, so every read of the latest
 * image has to go through current_frame().
 */
#include "media/capture.hpp"

#include <utility>

namespace varnik::media {

bool is_temporary(CaptureError error) {
    return error == CaptureError::DeviceInit || error == CaptureError::FrameCapture;
}

// source_ is declared before width_ and height_, so it already owns the back-end when the sizes
// are read from it; the source must not be null.
CaptureSession::CaptureSession(std::unique_ptr<FrameSource> source)
    : source_(std::move(source)), width_(source_->width()), height_(source_->height()) {}

std::expected<CaptureSession, CaptureError> CaptureSession::open(std::uint64_t index) {
    auto source = platform::open_source(index);
    if (!source) {
        return std::unexpected(source.error());
    }
    return CaptureSession(std::move(*source));
}

std::expected<FrameOutcome, CaptureError> CaptureSession::acquire_frame() {
    auto outcome = source_->acquire(current_);
    // Without a new image the flag stays as it is: after a swap the latest image is still in
    // previous_, and current_ holds an older one.
    if (outcome && *outcome == FrameOutcome::NewFrame) {
        current_is_previous_ = false;
    }
    return outcome;
}

void CaptureSession::keep_current_as_previous() {
    // A second call before the next new frame does nothing; swapping again would bring the older
    // image back as the previous frame.
    if (!current_is_previous_) {
        current_.swap(previous_);
        current_is_previous_ = true;
    }
}

std::expected<std::optional<std::span<const std::uint8_t>>, CaptureError>
CaptureSession::next_video_frame(bool force) {
    auto outcome = acquire_frame();
    if (!outcome) {
        return std::unexpected(outcome.error());
    }
    if (*outcome == FrameOutcome::NewFrame || (force && !current_frame().empty())) {
        return current_frame();
    }
    return std::nullopt;
}

std::vector<MonitorInfo> enumerate_monitors() {
    return platform::enumerate_monitors();
}

std::expected<CaptureSession, CaptureError> open_default_of(
    const std::vector<MonitorInfo>& monitors, const SessionOpener& open) {
    // With an empty list index 0 is still tried, so the back-end's own error decides the result.
    std::uint64_t first = 0;
    for (const auto& monitor : monitors) {
        if (monitor.primary) {
            first = monitor.index;
            break;
        }
    }
    auto session = open(first);
    if (session) {
        return session;
    }
    // Stays true only while each attempt reports Unsupported; one other error turns the result
    // into DeviceInit. With three monitors and primary index 2, the order is 2, 0, 1.
    bool unsupported = session.error() == CaptureError::Unsupported;
    for (std::uint64_t index = 0; index < monitors.size(); ++index) {
        if (index == first) {
            continue;  // already tried
        }
        session = open(index);
        if (session) {
            return session;
        }
        unsupported = unsupported && session.error() == CaptureError::Unsupported;
    }
    return std::unexpected(unsupported ? CaptureError::Unsupported : CaptureError::DeviceInit);
}

std::expected<CaptureSession, CaptureError> open_default() {
    return open_default_of(enumerate_monitors(), &CaptureSession::open);
}

}  // namespace varnik::media
