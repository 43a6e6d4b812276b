// Input injection where the platform has no way to inject: every event is refused.

#include "desktop/input.hpp"

namespace varnik::desktop::platform {

bool inject_input(const InputEvent&, const std::optional<InputTarget>&) {
    return false;
}

}  // namespace varnik::desktop::platform
