#pragma once

// The arithmetic that turns one input event into a platform record, kept free of platform
// headers so that it is built and tested everywhere. The flag values are those of the Windows
// SendInput records; the pixel and wheel helpers serve the X11 back-end.

#include <cstdint>
#include <optional>

#include "desktop/input.hpp"
#include "desktop/input_event.hpp"

namespace varnik::desktop {

// MOUSEINPUT.dwFlags and KEYBDINPUT.dwFlags values.
inline constexpr std::uint32_t mouse_move_flag = 0x0001;
inline constexpr std::uint32_t mouse_left_down_flag = 0x0002;
inline constexpr std::uint32_t mouse_left_up_flag = 0x0004;
inline constexpr std::uint32_t mouse_right_down_flag = 0x0008;
inline constexpr std::uint32_t mouse_right_up_flag = 0x0010;
inline constexpr std::uint32_t mouse_middle_down_flag = 0x0020;
inline constexpr std::uint32_t mouse_middle_up_flag = 0x0040;
inline constexpr std::uint32_t mouse_wheel_flag = 0x0800;
inline constexpr std::uint32_t mouse_hwheel_flag = 0x1000;
inline constexpr std::uint32_t mouse_virtual_desk_flag = 0x4000;
inline constexpr std::uint32_t mouse_absolute_flag = 0x8000;
inline constexpr std::uint32_t absolute_move_flags =
    mouse_move_flag | mouse_virtual_desk_flag | mouse_absolute_flag;
inline constexpr std::uint32_t key_extended_flag = 0x0001;
inline constexpr std::uint32_t key_up_flag = 0x0002;
inline constexpr std::uint32_t key_scan_code_flag = 0x0008;

// Wheel units in one notch.
inline constexpr std::int32_t wheel_delta = 120;
// The largest coordinate of the absolute pointer space that spans the virtual desktop.
inline constexpr std::int32_t absolute_max = 65535;

// The virtual desktop as the system metrics report it; width and height may be zero or
// negative when the system has nothing to report.
struct VirtualDesktop {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// A position in the 0…65535 space that spans the whole virtual desktop.
struct AbsolutePoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const AbsolutePoint&, const AbsolutePoint&) = default;
};

// Where `move` points inside `target` (the whole virtual desktop when empty): fractions clamped
// to 0…1, rounded half away from zero, clamped to 0…65535; a non-numeric fraction or an empty
// desktop axis gives 0 on that axis.
AbsolutePoint absolute_position(const MouseMove& move, const VirtualDesktop& desktop,
                                const std::optional<InputTarget>& target);

enum class WheelAxis : std::uint8_t { Vertical, Horizontal };

// One wheel record: the axis of the larger amount (ties go to vertical) and that amount in
// wheel units, truncated toward zero and saturated to 32 bits; non-numeric amounts give 0. The
// sign is kept: positive is away from the user, or to the right.
struct Wheel {
    WheelAxis axis = WheelAxis::Vertical;
    std::int32_t amount = 0;
    friend bool operator==(const Wheel&, const Wheel&) = default;
};
Wheel wheel_of(const MouseScroll& scroll);

// MOUSEEVENTF_WHEEL or MOUSEEVENTF_HWHEEL.
std::uint32_t wheel_flags(WheelAxis axis);

// The flags of a button record; an unknown button gives a move by no distance.
std::uint32_t button_flags(const MouseButton& button);

// Bits of a key code above its virtual key; a host that does not know them presses the virtual
// key alone. The code names the key at the virtual key's place on a US keyboard rather than a
// character: the host presses the key at that place, and its own layout says what it types.
inline constexpr std::uint32_t key_at_place_bit = 0x0100'0000;
// The keypad's twin of the virtual key (keypad Enter is Enter with this bit).
inline constexpr std::uint32_t key_extended_bit = 0x0200'0000;

// The place of a character key (letters, digits, the punctuation of the main block and the
// extra key of ISO keyboards) on a US keyboard, by its virtual key: the Linux input code of that
// place, which is also its scan code on Windows; none for other virtual keys.
std::optional<std::uint8_t> us_place_of_virtual_key(std::uint16_t virtual_key);

// The fields of a KEYBDINPUT record for a key code: a key named by its place goes by the scan
// code of that place (the host's layout gives it its meaning), keypad Enter as the extended
// Enter, anything else by its virtual key alone.
struct KeyFields {
    std::uint16_t virtual_key = 0;
    std::uint16_t scan_code = 0;
    std::uint32_t flags = 0;
    friend bool operator==(const KeyFields&, const KeyFields&) = default;
};
KeyFields key_fields(std::uint32_t code, bool up);

// The virtual key that a key code injects: its low 16 bits.
constexpr std::uint16_t virtual_key(std::uint32_t code) {
    return static_cast<std::uint16_t>(code & 0xffff);
}

// The pixel that a fraction of a span of `extent` pixels starting at `origin` falls on: the
// fraction is clamped to 0…1 and the result stays inside the span (1 is its last pixel); a
// non-numeric fraction or an empty span gives `origin`.
std::int32_t pixel_position(float fraction, std::int32_t origin, std::uint32_t extent);

// Whole wheel notches out of a stream of wheel amounts in units (120 a notch), the part of a
// notch left over carried to the next amount so that small steps of a touchpad add up.
class WheelAccumulator {
  public:
    // At most this many notches come out of one amount; the rest of a huge amount is dropped.
    static constexpr std::int32_t max_notches = 60;

    // Adds `units` and returns the whole notches now complete, signed (positive = away from the
    // user or to the right).
    std::int32_t add(std::int32_t units);

  private:
    std::int64_t rest_ = 0;  // always within (-120, 120)
};

}  // namespace varnik::desktop
