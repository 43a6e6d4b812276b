// Input injection where the platform has no way to inject: every event is refused.

#include "desktop/input.hpp"

namespace varnik::desktop::platform {

bool inject_input(const InputEvent&, const std::optional<InputTarget>&) {
    return false;
}

bool inject_text(std::string_view) {
    return false;
}

bool can_inject_text() {
    return false;
}

void end_text_input() {}

}  // namespace varnik::desktop::platform
