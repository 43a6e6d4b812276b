#include "session/host_input.hpp"

#include "common/log.hpp"
#include "desktop/input.hpp"
#include "session/permissions.hpp"

namespace varnik::session {
namespace {

class ControlledInput final : public HostInput {
  public:
    explicit ControlledInput(std::uint8_t permissions)
        : control_(permission::has(permissions, permission::control)) {}

    asio::awaitable<Claimed> on_message(SessionMessage& message) override {
        auto* typed = std::get_if<msg::TypeText>(&message);
        auto* input = std::get_if<msg::Input>(&message);
        if (input == nullptr && typed == nullptr) {
            co_return false;
        }
        if (!control_) {
            co_return true;
        }
        if (!sharing_) {
            if (!dropped_) {
                dropped_ = true;
                spdlog::info("viewer input dropped while the screen is not shared");
            }
            co_return true;
        }
        if (typed != nullptr) {
            // What was typed is the viewer's business: only its size goes to the log.
            const bool took = desktop::inject_text(typed->text);
            spdlog::debug("typed text from the viewer bytes={} took={}", typed->text.size(), took);
            co_return true;
        }
        // Whether the desktop took the event does not matter to the session.
        held_.record(input->event);
        desktop::inject_input(input->event);
        co_return true;
    }

    void share_started() override {
        sharing_ = true;
        dropped_ = false;
    }

    void share_stopped() override {
        sharing_ = false;
        release_held();
    }

    asio::awaitable<void> stop() override {
        sharing_ = false;
        release_held();
        desktop::end_text_input();
        desktop::clear_input_target();
        co_return;
    }

  private:
    void release_held() {
        for (const auto& release : held_.release_all()) {
            desktop::inject_input(release);
        }
    }

    const bool control_;
    bool sharing_ = false;
    // An event was dropped since the share stopped (it is logged once per such time).
    bool dropped_ = false;
    desktop::HeldInputs held_;
};

}  // namespace

std::unique_ptr<HostInput> make_host_input(const Admission& admission) {
    return std::make_unique<ControlledInput>(admission.permissions);
}

}  // namespace varnik::session
