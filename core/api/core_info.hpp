#pragma once

#include <string_view>

namespace varnik::api {

// The core library's version text.
constexpr std::string_view core_version() {
    return "0.1.0+proto";
}

}  // namespace varnik::api
