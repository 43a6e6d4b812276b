#include <cstdlib>

#include "desktop/paths.hpp"

namespace varnik::desktop {

std::optional<std::filesystem::path> environment_path(const char* name) {
    // POSIX paths are byte strings; the value is taken as it is, also when it is empty.
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::filesystem::path(value);
}

}  // namespace varnik::desktop
