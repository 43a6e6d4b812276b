#include "desktop/input_records.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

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

std::int32_t WheelAccumulator::add(std::int32_t units) {
    const std::int64_t total = rest_ + units;
    rest_ = total % wheel_delta;
    const std::int64_t notches = total / wheel_delta;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(notches, -max_notches, max_notches));
}

}  // namespace varnik::desktop
