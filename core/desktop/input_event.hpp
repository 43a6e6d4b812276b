#pragma once

#include <cstdint>
#include <variant>

namespace varnik::desktop {

// One pointer or keyboard event as the wire and the host's injector carry it. Positions are
// fractions (0…1) of the shared monitor; scroll amounts are wheel notches; key codes are Windows
// virtual-key codes.
struct MouseMove {
    float x = 0;
    float y = 0;
    friend bool operator==(const MouseMove&, const MouseMove&) = default;
};
struct MouseButton {
    std::uint8_t button = 0;  // 0 left, 1 right, 2 middle
    bool pressed = false;
    friend bool operator==(const MouseButton&, const MouseButton&) = default;
};
struct MouseScroll {
    float dx = 0;  // positive = to the right
    float dy = 0;  // positive = away from the user
    friend bool operator==(const MouseScroll&, const MouseScroll&) = default;
};
struct KeyDown {
    std::uint32_t code = 0;
    friend bool operator==(const KeyDown&, const KeyDown&) = default;
};
struct KeyUp {
    std::uint32_t code = 0;
    friend bool operator==(const KeyUp&, const KeyUp&) = default;
};

using InputEvent = std::variant<MouseMove, MouseButton, MouseScroll, KeyDown, KeyUp>;

}  // namespace varnik::desktop
