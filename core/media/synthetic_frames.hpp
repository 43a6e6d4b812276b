#pragma once

// A substitute capture back-end for tests of the logic above capture (tiles, video, streaming):
// the test pushes images and failures, and sessions opened on the feed hand them out in order.

#include <cstdint>
#include <memory>
#include <vector>

#include "media/capture.hpp"

namespace varnik::media {

namespace detail {
struct SyntheticFeed;
}

class SyntheticFrames {
  public:
    SyntheticFrames(std::uint32_t width, std::uint32_t height);

    // Queues an image of width × height × 4 bytes (B, G, R, A); an image of another size is
    // delivered as a FrameCapture error, so a mistaken test fails visibly. Thread-safe.
    void push_frame(std::vector<std::uint8_t> bgra);
    // Queues a failure to be returned by the next acquire. Thread-safe.
    void push_error(CaptureError error);

    // A session on this feed: each acquire takes the next queued item, waiting up to
    // `frame_wait` for one to be pushed, and gives NoNewFrame when none comes.
    CaptureSession open_session() const;

  private:
    std::shared_ptr<detail::SyntheticFeed> feed_;
};

}  // namespace varnik::media
