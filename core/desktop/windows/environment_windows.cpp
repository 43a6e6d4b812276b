#include <cstdlib>
#include <string>

#include "desktop/paths.hpp"

namespace varnik::desktop {

std::optional<std::filesystem::path> environment_path(const char* name) {
    // Variable names are ASCII, so widening each character is exact. The value is read wide so
    // that paths outside the ANSI code page survive.
    std::wstring wide_name;
    for (const char* c = name; *c != '\0'; ++c) {
        wide_name.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*c)));
    }
    const wchar_t* value = _wgetenv(wide_name.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::filesystem::path(std::wstring(value));
}

}  // namespace varnik::desktop
