#pragma once

// The permission bits a host grants a viewer: one byte on the wire, in `Active` and in the C
// interface (whose VARNIK_PERMISSION_* values these must equal).

#include <cstdint>

namespace varnik::session::permission {

inline constexpr std::uint8_t view = 0x01;
inline constexpr std::uint8_t control = 0x02;
inline constexpr std::uint8_t clipboard = 0x04;
inline constexpr std::uint8_t files = 0x08;
inline constexpr std::uint8_t all = view | control | clipboard | files;

constexpr bool has(std::uint8_t mask, std::uint8_t bit) {
    return (mask & bit) == bit;
}

}  // namespace varnik::session::permission
