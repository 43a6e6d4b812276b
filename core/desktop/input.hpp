#pragma once

// Input injection on the host: one viewer event replayed on the local desktop as if it came from
// the local mouse and keyboard (SendInput on Windows, XTEST on X11), and the process-wide input
// target that says which monitor pointer positions refer to.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "desktop/input_event.hpp"

namespace varnik::desktop {

// A rectangle in virtual-desktop coordinates (on X11: root-window coordinates).
struct InputTarget {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const InputTarget&, const InputTarget&) = default;
};

// Injects one event. False when the system did not take it (no display, the desktop refused
// it, a key that the keyboard cannot produce); nothing is retried. Safe from any thread.
bool inject_input(const InputEvent& event);

// Types `utf8` as the characters themselves, whatever the keyboard layout (a spare keycode given
// each character's keysym through XTEST on X11, KEYEVENTF_UNICODE on Windows); line ends press
// Enter, tabs Tab, other control characters are left out. False when the system took none of it.
bool inject_text(std::string_view utf8);

// Whether this desktop can type text that way (a host announces it to its viewers).
bool can_inject_text();

// Gives back what typing text borrowed (on X11 the spare keycodes get their empty mapping
// again); called when a host session ends.
void end_text_input();

// Points positions at the monitor whose enumeration index is `monitor_index`, or at the primary
// monitor without one. When no monitor matches, the target is emptied and positions span the
// whole virtual desktop.
void set_input_target(std::optional<std::uint32_t> monitor_index);

// Empties the target: positions span the whole virtual desktop.
void clear_input_target();

// The current target; empty means the whole virtual desktop.
std::optional<InputTarget> input_target();

// The keys and buttons a viewer holds down, so that the host can let go of them when a session
// ends. Fed with every event that is injected; keys are known by their virtual key (the low 16
// bits of the code, as injection uses them), buttons 0 (left), 1 (right) and 2 (middle) only.
class HeldInputs {
  public:
    void record(const InputEvent& event);

    // The events that release everything still held: buttons first, then keys in the reverse
    // order of their presses (modifiers, pressed first, go last). Forgets them.
    std::vector<InputEvent> release_all();

    bool empty() const { return keys_.empty() && buttons_ == 0; }

  private:
    std::vector<std::uint16_t> keys_;  // in the order of their presses, each once
    std::uint8_t buttons_ = 0;         // bit n set while button n is down
};

namespace platform {
// What each back-end implements: one event against the target read by the caller.
bool inject_input(const InputEvent& event, const std::optional<InputTarget>& target);
bool inject_text(std::string_view utf8);
bool can_inject_text();
void end_text_input();
}  // namespace platform

}  // namespace varnik::desktop
