#include "session/viewer_input.hpp"

namespace varnik::session {
namespace {

class ViewerInput final : public Feature {
  public:
    explicit ViewerInput(SessionCore& core) : core_(core) {}

    asio::awaitable<Claimed> on_command(SessionCommand& command) override {
        auto* input = std::get_if<command::Input>(&command);
        if (input == nullptr) {
            co_return false;
        }
        SessionMessage message = msg::Input{input->event};
        if (auto sent = co_await core_.control().send(std::move(message)); !sent) {
            co_return Claimed(std::unexpect, std::move(sent.error()));
        }
        co_return true;
    }

  private:
    SessionCore& core_;
};

}  // namespace

std::unique_ptr<Feature> make_viewer_input(SessionCore& core) {
    return std::make_unique<ViewerInput>(core);
}

}  // namespace varnik::session
