// The viewer's input events as the host receives them: the fields of an Input message, decoded
// and turned into the numbers the host injects (absolute pointer position, wheel, buttons, keys).
// The first 16 input bytes place the desktop and the target monitor; the rest are the fields.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <variant>

#include "desktop/input_records.hpp"
#include "desktop/linux/x11_keys.hpp"
#include "fuzz_check.hpp"
#include "session/messages.hpp"

using namespace varnik::desktop;
using namespace varnik::session;

namespace {

// Four 16-bit desktop values fill the first eight bytes and four target values the next eight. The
// geometry bytes written by make_seeds.cpp follow this layout, so both must change together.
constexpr std::size_t geometry_bytes = 16;
constexpr std::uint8_t input_tag = 9;

// Copying with memcpy avoids an unaligned read, since p can point anywhere in the input. The
// product is computed as int, so it cannot overflow: bytes F0 00 on a little-endian machine give
// 240 * 8 = 1920.
std::int32_t coordinate(const std::uint8_t* p) {
    std::int16_t value = 0;
    std::memcpy(&value, p, sizeof value);
    return value * 8;  // ±262 144 pixels
}
// Unlike coordinate, this is unsigned and unscaled, so a target's size runs from 0 to 65535 while
// the desktop's width and height can also be negative.
std::uint32_t extent(const std::uint8_t* p) {
    std::uint16_t value = 0;
    std::memcpy(&value, p, sizeof value);
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < geometry_bytes) {
        return 0;
    }
    const VirtualDesktop desktop{.x = coordinate(data), .y = coordinate(data + 2),
                                 .width = coordinate(data + 4), .height = coordinate(data + 6)};
    std::optional<InputTarget> target;
    // The flag shares its byte with the target's x. On a little-endian machine a present target
    // therefore has an odd raw x: bytes 01 00 give x = 8.
    if (data[8] & 1) {
        target = InputTarget{.x = coordinate(data + 8), .y = coordinate(data + 10),
                             .width = extent(data + 12), .height = extent(data + 14)};
    }

    // The tag is supplied here so that input is not spent on finding it. It must stay the tag of
    // Input, or the check after decoding fails.
    varnik::Bytes payload{input_tag};
    payload.insert(payload.end(), data + geometry_bytes, data + size);
    auto message = decode_payload(payload);
    if (!message) {
        return 0;
    }
    FUZZ_CHECK(std::holds_alternative<msg::Input>(*message));
    const InputEvent& event = std::get<msg::Input>(*message).event;

    if (auto* move = std::get_if<MouseMove>(&event)) {
        const auto point = absolute_position(*move, desktop, target);
        FUZZ_CHECK(point.x >= 0 && point.x <= absolute_max);
        FUZZ_CHECK(point.y >= 0 && point.y <= absolute_max);
        if (target) {
            const auto x = pixel_position(move->x, target->x, target->width);
            const auto y = pixel_position(move->y, target->y, target->height);
            // A zero-width target contains no pixel, so only the lower bound can hold there. For x
            // = 8 and width 1920 the result must lie in 8…1927. The 64-bit cast keeps the
            // comparison signed.
            FUZZ_CHECK(x >= target->x && (target->width == 0 || x - target->x < std::int64_t{target->width}));
            FUZZ_CHECK(y >= target->y && (target->height == 0 || y - target->y < std::int64_t{target->height}));
        }
    } else if (auto* scroll = std::get_if<MouseScroll>(&event)) {
        const auto wheel = wheel_of(*scroll);
        (void)wheel_flags(wheel.axis);
        // One accumulator takes the same amount three times, so the limit is also checked on calls
        // that start from what earlier ones left behind.
        WheelAccumulator accumulator;
        for (int i = 0; i < 3; ++i) {
            const auto notches = accumulator.add(wheel.amount);
            FUZZ_CHECK(notches >= -WheelAccumulator::max_notches &&
                       notches <= WheelAccumulator::max_notches);
        }
    } else if (auto* button = std::get_if<MouseButton>(&event)) {
        (void)button_flags(*button);
    } else {
        // What remains must be a key press or release; for another kind of event std::get would
        // throw.
        const std::uint32_t code = std::holds_alternative<KeyDown>(event)
                                       ? std::get<KeyDown>(event).code
                                       : std::get<KeyUp>(event).code;
        (void)keysym_of_virtual_key(virtual_key(code));
        (void)us_keycode_of_virtual_key(virtual_key(code));
    }
    return 0;
}
