#include "media/synthetic_frames.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <variant>

namespace varnik::media {

struct detail::SyntheticFeed {
    std::uint32_t width;
    std::uint32_t height;
    std::mutex mutex;
    std::condition_variable pushed;
    std::deque<std::variant<std::vector<std::uint8_t>, CaptureError>> items;
};

namespace {

class SyntheticSource final : public FrameSource {
  public:
    explicit SyntheticSource(std::shared_ptr<detail::SyntheticFeed> feed)
        : feed_(std::move(feed)) {}

    std::uint32_t width() const override { return feed_->width; }
    std::uint32_t height() const override { return feed_->height; }

    std::expected<FrameOutcome, CaptureError> acquire(std::vector<std::uint8_t>& frame) override {
        std::unique_lock lock(feed_->mutex);
        if (!feed_->pushed.wait_for(lock, frame_wait, [&] { return !feed_->items.empty(); })) {
            return FrameOutcome::NoNewFrame;
        }
        auto item = std::move(feed_->items.front());
        feed_->items.pop_front();
        lock.unlock();
        if (auto* error = std::get_if<CaptureError>(&item)) {
            return std::unexpected(std::move(*error));
        }
        const auto& image = std::get<std::vector<std::uint8_t>>(item);
        // Copied into the session's buffer, as a real back-end does, so its capacity is reused.
        frame.assign(image.begin(), image.end());
        return FrameOutcome::NewFrame;
    }

  private:
    std::shared_ptr<detail::SyntheticFeed> feed_;
};

}  // namespace

SyntheticFrames::SyntheticFrames(std::uint32_t width, std::uint32_t height)
    : feed_(std::make_shared<detail::SyntheticFeed>()) {
    feed_->width = width;
    feed_->height = height;
}

void SyntheticFrames::push_frame(std::vector<std::uint8_t> bgra) {
    if (bgra.size() != std::size_t{feed_->width} * feed_->height * 4) {
        push_error(CaptureError::FrameCapture);
        return;
    }
    {
        std::lock_guard lock(feed_->mutex);
        feed_->items.emplace_back(std::move(bgra));
    }
    feed_->pushed.notify_all();
}

void SyntheticFrames::push_error(CaptureError error) {
    {
        std::lock_guard lock(feed_->mutex);
        feed_->items.emplace_back(std::move(error));
    }
    feed_->pushed.notify_all();
}

CaptureSession SyntheticFrames::open_session() const {
    return CaptureSession(std::make_unique<SyntheticSource>(feed_));
}

}  // namespace varnik::media
