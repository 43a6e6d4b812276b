#include "session/viewer_screen.hpp"

#include "session/frame_decoding.hpp"

namespace varnik::session {
namespace {

class ViewerScreenFeature final : public Feature {
  public:
    explicit ViewerScreenFeature(SessionCore& core)
        : core_(core), screen_(core.strand(), core.inbox().channel(), core.events()) {}

    asio::awaitable<Claimed> on_message(SessionMessage& message) override {
        if (std::holds_alternative<msg::ScreenStarted>(message)) {
            co_await screen_.screen_started(*core_.network().connection());
            co_return true;
        }
        if (std::holds_alternative<msg::ScreenStopped>(message)) {
            co_await screen_.screen_stopped();
            co_return true;
        }
        co_return false;
    }

    asio::awaitable<void> stop() override { co_await screen_.stop(); }

  private:
    SessionCore& core_;
    ViewerScreen screen_;
};

}  // namespace

std::unique_ptr<Feature> make_viewer_screen(SessionCore& core) {
    return std::make_unique<ViewerScreenFeature>(core);
}

}  // namespace varnik::session
