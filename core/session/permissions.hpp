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

// What a grant of `granted` to a viewer that asked for `requested` comes to: only the bits both
// name, no unknown ones, and view always. The host grants it, and the viewer acts on nothing
// more whatever a host sends.
constexpr std::uint8_t effective(std::uint8_t granted, std::uint8_t requested) {
    return static_cast<std::uint8_t>((granted & requested & all) | view);
}

}  // namespace varnik::session::permission
