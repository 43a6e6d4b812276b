#include "session/host_input.hpp"

#include "desktop/input.hpp"
#include "session/permissions.hpp"

namespace varnik::session {
namespace {

class HostInput final : public Feature {
  public:
    explicit HostInput(std::uint8_t permissions)
        : control_(permission::has(permissions, permission::control)) {}

    asio::awaitable<Claimed> on_message(SessionMessage& message) override {
        auto* input = std::get_if<msg::Input>(&message);
        if (input == nullptr) {
            co_return false;
        }
        if (control_) {
            // Whether the desktop took the event does not matter to the session.
            held_.record(input->event);
            desktop::inject_input(input->event);
        }
        co_return true;
    }

    asio::awaitable<void> stop() override {
        for (const auto& release : held_.release_all()) {
            desktop::inject_input(release);
        }
        desktop::clear_input_target();
        co_return;
    }

  private:
    const bool control_;
    desktop::HeldInputs held_;
};

}  // namespace

std::unique_ptr<Feature> make_host_input(const Admission& admission) {
    return std::make_unique<HostInput>(admission.permissions);
}

}  // namespace varnik::session
