/*
 * Turns input and typed-text commands into messages on the session's control channel. Commands of
 * other kinds are answered with false, those sent or deliberately dropped with true, and a failed
 * send hands its error to the caller. Whether typed text may be sent is fixed at creation from the
 * capabilities the peer announced.
 */
#include "session/viewer_input.hpp"

#include "common/log.hpp"

namespace varnik::session {
namespace {

class ViewerInput final : public Feature {
  public:
    ViewerInput(SessionCore& core, bool host_takes_text)
        : core_(core), host_takes_text_(host_takes_text) {}

    asio::awaitable<Claimed> on_command(SessionCommand& command) override {
        if (auto* typed = std::get_if<command::TypeText>(&command)) {
            co_return co_await type_text(std::move(typed->text));
        }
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
    // A host that does not take typed text would skip the message unread; the user interface
    // asks Active before it sends, so this is only the last guard.
    asio::awaitable<Claimed> type_text(std::string text) {
        // Dropped text is still answered with true, so it counts as handled and does not end in an
        // error. The limit is in bytes, not characters, and a text of exactly that size is sent.
        // The log gets the length, not the text.
        if (!host_takes_text_ || text.empty() || text.size() > msg::max_typed_text_bytes) {
            spdlog::info("typed text not sent host_takes_text={} bytes={}", host_takes_text_,
                         text.size());
            co_return true;
        }
        SessionMessage message = msg::TypeText{std::move(text)};
        if (auto sent = co_await core_.control().send(std::move(message)); !sent) {
            co_return Claimed(std::unexpect, std::move(sent.error()));
        }
        co_return true;
    }

    SessionCore& core_;
    const bool host_takes_text_;
};

}  // namespace

std::unique_ptr<Feature> make_viewer_input(SessionCore& core, const Admission& admission) {
    return std::make_unique<ViewerInput>(
        core, (admission.peer_capabilities & msg::capability_text_input) != 0);
}

}  // namespace varnik::session
