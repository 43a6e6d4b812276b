/*
 * Adapts a ViewerScreen to the Feature interface. Start and stop messages and incoming screen
 * streams are passed on to it and awaited, and other messages and streams are answered with false,
 * which leaves them unclaimed. The feature owns the ViewerScreen, and stopping the one stops the
 * other.
 */
#include "session/viewer_screen.hpp"

#include "session/frame_decoding.hpp"

namespace varnik::session {
namespace {

class ViewerScreenFeature final : public Feature {
  public:
    explicit ViewerScreenFeature(SessionCore& core)
        : screen_(core.strand(), core.inbox().channel(), core.events()) {}

    asio::awaitable<Claimed> on_message(SessionMessage& message) override {
        if (std::holds_alternative<msg::ScreenStarted>(message)) {
            co_await screen_.screen_started();
            co_return true;
        }
        if (std::holds_alternative<msg::ScreenStopped>(message)) {
            co_await screen_.screen_stopped();
            co_return true;
        }
        co_return false;
    }

    std::span<const StreamKind> stream_kinds() const override { return kinds_; }
    asio::awaitable<Claimed> on_stream(net::IncomingStream& stream) override {
        if (stream.kind != static_cast<std::uint8_t>(StreamKind::Screen)) {
            co_return false;
        }
        // The kind has to be tested before this move, which gives the stream away: one of another
        // kind must still be whole when this feature declines it.
        co_await screen_.stream_arrived(std::move(stream.stream));
        co_return true;
    }

    asio::awaitable<void> stop() override { co_await screen_.stop(); }

  private:
    static constexpr StreamKind kinds_[] = {StreamKind::Screen};
    ViewerScreen screen_;
};

}  // namespace

std::unique_ptr<Feature> make_viewer_screen(SessionCore& core) {
    return std::make_unique<ViewerScreenFeature>(core);
}

}  // namespace varnik::session
