/*
 * Passes viewer input to the platform back-end and keeps the state around it. set_input_target
 * looks up a monitor and stores its rectangle; inject_input hands a copy of that to the back-end
 * with each event, so a changed monitor layout counts only after set_input_target runs again.
 * HeldInputs stands apart: its owner feeds it events and later asks for the releases of what is
 * still down.
 */
#include "desktop/input.hpp"

#include <algorithm>
#include <mutex>
#include <type_traits>

#include <spdlog/spdlog.h>

#include "desktop/input_records.hpp"
#include "media/capture.hpp"

namespace varnik::desktop {
namespace {

// The process-wide input target: written when sharing starts, changes monitor or ends, read on
// every injected event.
struct TargetSlot {
    // Guards `target`, so that an event cannot see half of a new rectangle.
    std::mutex mutex;
    std::optional<InputTarget> target;
};

TargetSlot& target_slot() {
    static TargetSlot slot;
    return slot;
}

void store_target(std::optional<InputTarget> target) {
    auto& slot = target_slot();
    std::lock_guard lock(slot.mutex);
    slot.target = target;
}

}  // namespace

bool inject_input(const InputEvent& event) {
    return platform::inject_input(event, input_target());
}

bool inject_text(std::string_view utf8) {
    return platform::inject_text(utf8);
}

bool can_inject_text() {
    return platform::can_inject_text();
}

void end_text_input() {
    platform::end_text_input();
}

void set_input_target(std::optional<std::uint32_t> monitor_index) {
    // The lookup runs before store_target takes the lock, so it does not hold up threads that are
    // injecting.
    const auto monitors = media::enumerate_monitors();
    const auto chosen = std::ranges::find_if(monitors, [&](const media::MonitorInfo& m) {
        // Tests whether an index was given, not its value: index 0 means the monitor numbered 0,
        // not the primary one.
        return monitor_index ? m.index == *monitor_index : m.primary;
    });
    if (chosen == monitors.end()) {
        spdlog::debug("input target is the whole desktop");
        store_target(std::nullopt);
        return;
    }
    spdlog::debug("input target monitor={} x={} y={} width={} height={}", chosen->index, chosen->x,
                  chosen->y, chosen->width, chosen->height);
    store_target(InputTarget{
        .x = chosen->x, .y = chosen->y, .width = chosen->width, .height = chosen->height});
}

void clear_input_target() {
    store_target(std::nullopt);
}

std::optional<InputTarget> input_target() {
    auto& slot = target_slot();
    std::lock_guard lock(slot.mutex);
    return slot.target;
}

void HeldInputs::record(const InputEvent& event) {
    std::visit(
        [this](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, KeyDown>) {
                const auto key = virtual_key(e.code);
                // A repeated press of a held key keeps its first place in the order and leads to
                // one release.
                if (std::ranges::find(keys_, key) == keys_.end()) {
                    keys_.push_back(key);
                }
            } else if constexpr (std::is_same_v<E, KeyUp>) {
                std::erase(keys_, virtual_key(e.code));
            } else if constexpr (std::is_same_v<E, MouseButton>) {
                // Other button numbers are ignored, which also keeps the shift within three bits:
                // with buttons 0 and 2 down the mask is 5, and releasing button 0 leaves 4.
                if (e.button <= 2) {
                    const auto bit = static_cast<std::uint8_t>(1U << e.button);
                    buttons_ =
                        static_cast<std::uint8_t>(e.pressed ? (buttons_ | bit) : (buttons_ & ~bit));
                }
            }
        },
        event);
}

std::vector<InputEvent> HeldInputs::release_all() {
    std::vector<InputEvent> releases;
    for (std::uint8_t button = 0; button <= 2; ++button) {
        if ((buttons_ & (1U << button)) != 0) {
            releases.emplace_back(MouseButton{.button = button, .pressed = false});
        }
    }
    for (auto key = keys_.rbegin(); key != keys_.rend(); ++key) {
        // The stored value is already the virtual key, so these codes carry nothing of the
        // original event above the low 16 bits.
        releases.emplace_back(KeyUp{.code = *key});
    }
    // A second call without new events in between returns an empty list.
    keys_.clear();
    buttons_ = 0;
    return releases;
}

}  // namespace varnik::desktop
