#include "desktop/input_records.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <string_view>
#include <utility>

namespace varnik::desktop {
namespace {

// One axis of absolute_position.
std::int32_t absolute_coordinate(float fraction, std::int32_t target_origin,
                                 std::uint32_t target_extent, std::int32_t desktop_origin,
                                 std::int32_t desktop_extent) {
    if (desktop_extent <= 0 || std::isnan(fraction)) {
        return 0;
    }
    const double inside =
        static_cast<double>(target_extent) * std::clamp(double{fraction}, 0.0, 1.0);
    const double offset =
        inside + static_cast<double>(target_origin) - static_cast<double>(desktop_origin);
    const double scaled = std::round(offset / static_cast<double>(desktop_extent) * absolute_max);
    return static_cast<std::int32_t>(std::clamp(scaled, 0.0, double{absolute_max}));
}

std::int32_t wheel_units(float notches) {
    if (std::isnan(notches)) {
        return 0;
    }
    const double units = std::trunc(double{notches} * wheel_delta);
    constexpr double low = std::numeric_limits<std::int32_t>::min();
    constexpr double high = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::clamp(units, low, high));
}

}  // namespace

AbsolutePoint absolute_position(const MouseMove& move, const VirtualDesktop& desktop,
                                const std::optional<InputTarget>& target) {
    const InputTarget area = target.value_or(InputTarget{
        .x = desktop.x,
        .y = desktop.y,
        .width = static_cast<std::uint32_t>(std::max(desktop.width, 0)),
        .height = static_cast<std::uint32_t>(std::max(desktop.height, 0)),
    });
    return {
        .x = absolute_coordinate(move.x, area.x, area.width, desktop.x, desktop.width),
        .y = absolute_coordinate(move.y, area.y, area.height, desktop.y, desktop.height),
    };
}

Wheel wheel_of(const MouseScroll& scroll) {
    // NaN compares false, so a non-numeric dx never wins the axis.
    if (std::fabs(scroll.dx) > std::fabs(scroll.dy)) {
        return {.axis = WheelAxis::Horizontal, .amount = wheel_units(scroll.dx)};
    }
    return {.axis = WheelAxis::Vertical, .amount = wheel_units(scroll.dy)};
}

std::uint32_t wheel_flags(WheelAxis axis) {
    return axis == WheelAxis::Horizontal ? mouse_hwheel_flag : mouse_wheel_flag;
}

std::uint32_t button_flags(const MouseButton& button) {
    switch (button.button) {
        case 0:
            return button.pressed ? mouse_left_down_flag : mouse_left_up_flag;
        case 1:
            return button.pressed ? mouse_right_down_flag : mouse_right_up_flag;
        case 2:
            return button.pressed ? mouse_middle_down_flag : mouse_middle_up_flag;
        default:
            return mouse_move_flag;
    }
}

std::int32_t pixel_position(float fraction, std::int32_t origin, std::uint32_t extent) {
    if (extent == 0 || std::isnan(fraction)) {
        return origin;
    }
    const double inside =
        std::floor(std::clamp(double{fraction}, 0.0, 1.0) * static_cast<double>(extent));
    const auto offset = std::min(static_cast<std::int64_t>(inside), std::int64_t{extent} - 1);
    const std::int64_t pixel = std::int64_t{origin} + offset;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        pixel, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::optional<std::uint8_t> us_place_of_virtual_key(std::uint16_t vk) {
    // The rows of the main block from their first place; the digit row starts at 2, its 0 last.
    constexpr std::string_view rows[] = {"1234567890", "QWERTYUIOP", "ASDFGHJKL", "ZXCVBNM"};
    constexpr std::uint8_t starts[] = {2, 16, 30, 44};
    for (std::size_t row = 0; row < std::size(rows); ++row) {
        if (const auto at = rows[row].find(static_cast<char>(vk));
            vk < 0x80 && at != std::string_view::npos) {
            return static_cast<std::uint8_t>(starts[row] + at);
        }
    }
    constexpr std::pair<std::uint16_t, std::uint8_t> punctuation[] = {
        {0xBD, 12},  // VK_OEM_MINUS
        {0xBB, 13},  // VK_OEM_PLUS
        {0xDB, 26},  // VK_OEM_4: [
        {0xDD, 27},  // VK_OEM_6: ]
        {0xBA, 39},  // VK_OEM_1: ;
        {0xDE, 40},  // VK_OEM_7: '
        {0xC0, 41},  // VK_OEM_3: `
        {0xDF, 41},  // VK_OEM_8: the key left of 1 on a UK keyboard
        {0xDC, 43},  // VK_OEM_5: backslash
        {0xBC, 51},  // VK_OEM_COMMA
        {0xBE, 52},  // VK_OEM_PERIOD
        {0xBF, 53},  // VK_OEM_2: /
        {0xE2, 86},  // VK_OEM_102
    };
    for (const auto& [key, place] : punctuation) {
        if (key == vk) {
            return place;
        }
    }
    return std::nullopt;
}

KeyFields key_fields(std::uint32_t code, bool up) {
    KeyFields fields{.virtual_key = virtual_key(code)};
    if ((code & key_at_place_bit) != 0) {
        if (const auto place = us_place_of_virtual_key(fields.virtual_key)) {
            fields = {.virtual_key = 0, .scan_code = *place, .flags = key_scan_code_flag};
        }
    }
    if ((code & key_extended_bit) != 0) {
        fields.flags |= key_extended_flag;
    }
    if (up) {
        fields.flags |= key_up_flag;
    }
    return fields;
}

std::int32_t WheelAccumulator::add(std::int32_t units) {
    const std::int64_t total = rest_ + units;
    rest_ = total % wheel_delta;
    const std::int64_t notches = total / wheel_delta;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(notches, -max_notches, max_notches));
}

}  // namespace varnik::desktop
