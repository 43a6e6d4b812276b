// Input injection on X11 through the XTEST extension, on a connection of its own to the display
// that DISPLAY names. Pointer positions land on the root window inside the target rectangle,
// wheel notches become presses of buttons 4–7, and virtual keys become the keycode that carries
// their keysym in the current keyboard mapping.

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <bitset>
#include <cstdlib>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include <spdlog/spdlog.h>

#include "common/linux/xcb_handles.hpp"

#include "desktop/input.hpp"
#include "desktop/input_records.hpp"
#include "desktop/linux/x11_keys.hpp"
#include "desktop/text_keys.hpp"

namespace varnik::desktop::platform {
namespace {

using x11::Connection;
using x11::Reply;

// X buttons of the viewer's left, right and middle buttons.
constexpr std::uint8_t x_buttons[] = {1, 3, 2};
// Keypad Enter's keysym, and its place under the evdev rules.
constexpr xcb_keysym_t kp_enter_keysym = 0xff8d;
constexpr std::uint8_t keypad_enter_keycode = 104;
// Wheel notches as button presses.
constexpr std::uint8_t wheel_up_button = 4;
constexpr std::uint8_t wheel_down_button = 5;
constexpr std::uint8_t wheel_left_button = 6;
constexpr std::uint8_t wheel_right_button = 7;

std::string display_name() {
    const char* name = std::getenv("DISPLAY");
    return name != nullptr ? name : "";
}

// The core keyboard mapping: keysyms_per_keycode keysyms for each keycode from min_keycode.
struct KeyboardMapping {
    std::uint8_t min_keycode = 0;
    std::uint8_t keysyms_per_keycode = 0;
    std::vector<xcb_keysym_t> keysyms;

    // The keycode that gives `keysym` without a modifier, else one that gives it with Shift
    // (the keypad's digits sit there); columns past the first group are not reachable without
    // a group switch and are left alone.
    std::optional<xcb_keycode_t> keycode_of(xcb_keysym_t keysym) const {
        if (keysyms_per_keycode == 0) {
            return std::nullopt;
        }
        const std::size_t columns = std::min<std::size_t>(keysyms_per_keycode, 2);
        for (std::size_t column = 0; column < columns; ++column) {
            for (std::size_t row = 0; row * keysyms_per_keycode < keysyms.size(); ++row) {
                if (keysyms[row * keysyms_per_keycode + column] == keysym) {
                    return static_cast<xcb_keycode_t>(min_keycode + row);
                }
            }
        }
        return std::nullopt;
    }
};

// One open XTEST connection and the state of the events sent through it.
class X11Injector {
  public:
    // Opens the display that DISPLAY names; the reason when it cannot be used for injection.
    static std::expected<std::unique_ptr<X11Injector>, std::string> open(std::string display) {
        int screen_number = 0;
        Connection connection(
            xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_number));
        if (int error = xcb_connection_has_error(connection.get()); error != 0) {
            if (display.empty()) {
                return std::unexpected("no X display is set");
            }
            return std::unexpected("cannot connect to the X display " + display + " (xcb error " +
                                   std::to_string(error) + ")");
        }
        auto roots = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
        for (int i = 0; i < screen_number && roots.rem > 0; ++i) {
            xcb_screen_next(&roots);
        }
        if (roots.rem == 0) {
            return std::unexpected("the X display has no screen " + std::to_string(screen_number));
        }
        const auto* xtest = xcb_get_extension_data(connection.get(), &xcb_test_id);
        if (xtest == nullptr || xtest->present == 0) {
            return std::unexpected("the X server has no XTEST extension");
        }
        auto injector = std::unique_ptr<X11Injector>(
            new X11Injector(std::move(connection), roots.data->root, std::move(display)));
        injector->load_keyboard_mapping();
        return injector;
    }

    bool broken() const { return xcb_connection_has_error(connection_.get()) != 0; }
    const std::string& display() const { return display_; }

    bool inject(const InputEvent& event, const std::optional<InputTarget>& target) {
        return std::visit(
            [&](const auto& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, MouseMove>) {
                    return move(e, target);
                } else if constexpr (std::is_same_v<E, MouseButton>) {
                    return button(e);
                } else if constexpr (std::is_same_v<E, MouseScroll>) {
                    return scroll(e);
                } else if constexpr (std::is_same_v<E, KeyDown>) {
                    return key(e.code, true);
                } else {
                    return key(e.code, false);
                }
            },
            event);
    }

    // Types each character on a spare keycode lent its keysym (SpareKeycodes); the keycodes
    // keep their keysyms until end_text, so that a client reading the presses late finds them.
    // The text goes in runs with no more distinct characters than there are spare keycodes:
    // every keycode of a run gets its keysym before the first press of the run, so that clients
    // see the mapping changes first and the presses after them (Xlib readers lose presses that
    // come between mapping changes).
    bool type_text(std::string_view utf8) {
        if (!spare_) {
            refresh_mapping_if_changed();
            spare_.emplace(spare_keycodes());
        }
        if (spare_->empty()) {
            spdlog::debug("no spare keycode to type text on");
            return false;
        }
        const std::vector<std::uint32_t> keysyms = typed_keysyms(utf8);
        bool typed = false;
        std::size_t start = 0;
        while (start < keysyms.size()) {
            std::vector<std::uint32_t> distinct;
            std::size_t end = start;
            for (; end < keysyms.size(); ++end) {
                if (std::find(distinct.begin(), distinct.end(), keysyms[end]) == distinct.end()) {
                    if (distinct.size() == spare_->size()) {
                        break;
                    }
                    distinct.push_back(keysyms[end]);
                }
            }
            std::vector<std::uint8_t> keycodes;
            for (std::size_t i = start; i < end; ++i) {
                const auto lent = spare_->lend(keysyms[i]);
                if (lent->remap && !set_keysym(lent->keycode, keysyms[i])) {
                    return typed;
                }
                keycodes.push_back(lent->keycode);
            }
            for (const std::uint8_t keycode : keycodes) {
                if (!fake(XCB_KEY_PRESS, keycode) || !fake(XCB_KEY_RELEASE, keycode)) {
                    return typed;
                }
                typed = true;
            }
            start = end;
        }
        return typed;
    }

    bool can_type_text() {
        if (spare_) {
            return !spare_->empty();
        }
        refresh_mapping_if_changed();
        return !spare_keycodes().empty();
    }

    // The lent keycodes go back to their empty mapping.
    void end_text() {
        if (!spare_) {
            return;
        }
        for (const std::uint8_t keycode : spare_->take_lent()) {
            set_keysym(keycode, XCB_NO_SYMBOL);
        }
        spare_.reset();
    }

  private:
    // The keycodes the current mapping leaves without any keysym, lowest first.
    std::vector<std::uint8_t> spare_keycodes() const {
        std::vector<std::uint8_t> spare;
        const std::size_t per = mapping_.keysyms_per_keycode;
        if (per == 0) {
            return spare;
        }
        for (std::size_t row = 0; row < mapping_.keysyms.size() / per; ++row) {
            const auto first = mapping_.keysyms.begin() + static_cast<std::ptrdiff_t>(row * per);
            if (std::all_of(first, first + static_cast<std::ptrdiff_t>(per),
                            [](xcb_keysym_t k) { return k == XCB_NO_SYMBOL; })) {
                spare.push_back(static_cast<std::uint8_t>(mapping_.min_keycode + row));
            }
        }
        return spare;
    }

    // Gives `keycode` the keysym on both its plain and shifted level, so a held Shift does not
    // change what it types.
    bool set_keysym(std::uint8_t keycode, xcb_keysym_t keysym) {
        xcb_connection_t* c = connection_.get();
        const xcb_keysym_t levels[] = {keysym, keysym};
        const auto cookie = xcb_change_keyboard_mapping_checked(c, 1, keycode, 2, levels);
        Reply<xcb_generic_error_t> error(xcb_request_check(c, cookie));
        if (error) {
            spdlog::debug("keyboard mapping refused keycode={} x11_error={}", keycode,
                          error->error_code);
            return false;
        }
        return !broken();
    }

    X11Injector(Connection connection, xcb_window_t root, std::string display)
        : connection_(std::move(connection)), root_(root), display_(std::move(display)) {}

    // Sends one fake event and waits until the server has carried it out, so that a failure is
    // seen here and the event has happened when inject_input returns.
    bool fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0) {
        xcb_connection_t* c = connection_.get();
        const auto cookie =
            xcb_test_fake_input_checked(c, type, detail, XCB_CURRENT_TIME, root_, x, y, XCB_NONE);
        Reply<xcb_generic_error_t> error(xcb_request_check(c, cookie));
        if (error) {
            spdlog::debug("input injection refused type={} detail={} x11_error={}", type, detail,
                          error->error_code);
            return false;
        }
        return !broken();
    }

    bool move(const MouseMove& move, const std::optional<InputTarget>& target) {
        InputTarget area;
        if (target) {
            area = *target;
        } else {
            xcb_connection_t* c = connection_.get();
            Reply<xcb_get_geometry_reply_t> root(
                xcb_get_geometry_reply(c, xcb_get_geometry(c, root_), nullptr));
            if (!root) {
                return false;
            }
            area = {.x = 0, .y = 0, .width = root->width, .height = root->height};
        }
        return fake(XCB_MOTION_NOTIFY, 0, to_coordinate(pixel_position(move.x, area.x, area.width)),
                    to_coordinate(pixel_position(move.y, area.y, area.height)));
    }

    bool button(const MouseButton& button) {
        if (button.button >= std::size(x_buttons)) {
            // As on Windows, an unknown button is a pointer event with no effect.
            return true;
        }
        return fake(button.pressed ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE,
                    x_buttons[button.button]);
    }

    bool scroll(const MouseScroll& scroll) {
        const Wheel wheel = wheel_of(scroll);
        const bool vertical = wheel.axis == WheelAxis::Vertical;
        const std::int32_t notches = (vertical ? vertical_ : horizontal_).add(wheel.amount);
        const std::uint8_t x_button = vertical
                                          ? (notches > 0 ? wheel_up_button : wheel_down_button)
                                          : (notches > 0 ? wheel_right_button : wheel_left_button);
        for (std::int32_t i = 0; i < std::abs(notches); ++i) {
            if (!fake(XCB_BUTTON_PRESS, x_button) || !fake(XCB_BUTTON_RELEASE, x_button)) {
                return false;
            }
        }
        return true;
    }

    bool key(std::uint32_t code, bool down) {
        const std::uint16_t vk = virtual_key(code);
        refresh_mapping_if_changed();
        std::optional<xcb_keycode_t> keycode;
        // A release goes to the key that the press went to, even if the mapping changed since.
        if (auto held = pressed_.find(vk); held != pressed_.end()) {
            keycode = held->second;
            if (!down) {
                pressed_.erase(held);
            }
        } else {
            keycode = keycode_of(code);
        }
        if (!keycode) {
            if (!unknown_logged_.test(vk)) {
                unknown_logged_.set(vk);
                spdlog::info("virtual key {:#x} has no key on this keyboard; it is ignored", vk);
            }
            return false;
        }
        if (down) {
            pressed_[vk] = *keycode;
        }
        return fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, *keycode);
    }

    std::optional<xcb_keycode_t> keycode_of(std::uint32_t code) const {
        const std::uint16_t vk = virtual_key(code);
        if ((code & key_extended_bit) != 0 && vk == 0x0D) {
            // Keypad Enter: the key that carries its keysym, else its place.
            return mapping_.keycode_of(kp_enter_keysym).value_or(keypad_enter_keycode);
        }
        // A key named by its place, and the keypad's keys (some layouts have their keysyms on
        // other keys as well): the key at that place, whatever the layout gives there.
        if ((code & key_at_place_bit) != 0 || (vk >= 0x60 && vk <= 0x6F)) {
            if (auto keycode = us_keycode_of_virtual_key(vk)) {
                return keycode;
            }
        }
        if (auto keysym = keysym_of_virtual_key(vk)) {
            if (auto keycode = mapping_.keycode_of(*keysym)) {
                return keycode;
            }
        }
        // The viewer sends letters and digits by their place on the keyboard, so a layout
        // without their Latin keysyms gets the key at that place.
        return us_keycode_of_virtual_key(vk);
    }

    void load_keyboard_mapping() {
        xcb_connection_t* c = connection_.get();
        const xcb_setup_t* setup = xcb_get_setup(c);
        const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
        Reply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
            c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), nullptr));
        mapping_ = {};
        if (!reply) {
            return;
        }
        const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply.get());
        const int length = xcb_get_keyboard_mapping_keysyms_length(reply.get());
        mapping_.min_keycode = setup->min_keycode;
        mapping_.keysyms_per_keycode = reply->keysyms_per_keycode;
        mapping_.keysyms.assign(keysyms, keysyms + length);
    }

    // The server tells every client when the keyboard mapping changes; nothing else is selected
    // on this connection, so its event queue holds only such notices. One round trip first, so
    // that the notice of a change the server made before this key is in the queue.
    void refresh_mapping_if_changed() {
        xcb_connection_t* c = connection_.get();
        Reply<xcb_get_input_focus_reply_t> synced(
            xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        bool changed = false;
        while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(connection_.get())}) {
            if ((event->response_type & 0x7f) == XCB_MAPPING_NOTIFY) {
                const auto* notice =
                    reinterpret_cast<const xcb_mapping_notify_event_t*>(event.get());
                changed = changed || notice->request == XCB_MAPPING_KEYBOARD;
            }
        }
        if (changed) {
            load_keyboard_mapping();
        }
    }

    static std::int16_t to_coordinate(std::int32_t pixel) {
        return static_cast<std::int16_t>(
            std::clamp<std::int32_t>(pixel, std::numeric_limits<std::int16_t>::min(),
                                     std::numeric_limits<std::int16_t>::max()));
    }

    Connection connection_;
    xcb_window_t root_;
    std::bitset<0x10000> unknown_logged_;  // virtual keys already logged as without a key
    std::string display_;
    KeyboardMapping mapping_;
    std::unordered_map<std::uint16_t, xcb_keycode_t> pressed_;  // virtual key → keycode held
    WheelAccumulator vertical_;
    WheelAccumulator horizontal_;
    std::optional<SpareKeycodes> spare_;  // while text is being typed in a session
};

// The injector of the process, opened on first use and opened again when its connection broke
// or DISPLAY names another display.
class InjectorSlot {
  public:
    bool inject(const InputEvent& event, const std::optional<InputTarget>& target) {
        std::lock_guard lock(mutex_);
        const std::string display = display_name();
        if (injector_ && (injector_->broken() || injector_->display() != display)) {
            injector_.reset();
        }
        const bool fresh = !injector_;
        if (!connect(display)) {
            return false;
        }
        if (injector_->inject(event, target)) {
            return true;
        }
        if (!injector_->broken() || fresh) {
            return false;
        }
        // The connection had died before this event (the server went away and came back, or
        // the display restarted): the event went nowhere, so it goes once more on a new one.
        injector_.reset();
        return connect(display) && injector_->inject(event, target);
    }

    bool type_text(std::string_view utf8) {
        std::lock_guard lock(mutex_);
        return current() && injector_->type_text(utf8);
    }

    bool can_type_text() {
        std::lock_guard lock(mutex_);
        return current() && injector_->can_type_text();
    }

    void end_text() {
        std::lock_guard lock(mutex_);
        if (injector_ && !injector_->broken()) {
            injector_->end_text();
        }
    }

  private:
    // The injector of the display DISPLAY names, opened again when it broke.
    bool current() {
        const std::string display = display_name();
        if (injector_ && (injector_->broken() || injector_->display() != display)) {
            injector_.reset();
        }
        return connect(display);
    }

    bool connect(const std::string& display) {
        if (injector_) {
            return true;
        }
        auto opened = X11Injector::open(display);
        if (!opened) {
            if (!unavailable_logged_) {
                spdlog::warn("input injection unavailable: {}", opened.error());
                unavailable_logged_ = true;
            }
            return false;
        }
        injector_ = std::move(*opened);
        unavailable_logged_ = false;
        return true;
    }

    std::mutex mutex_;
    std::unique_ptr<X11Injector> injector_;
    bool unavailable_logged_ = false;  // since the last connection that opened
};

InjectorSlot& injector_slot() {
    static InjectorSlot slot;
    return slot;
}

}  // namespace

bool inject_input(const InputEvent& event, const std::optional<InputTarget>& target) {
    return injector_slot().inject(event, target);
}

bool inject_text(std::string_view utf8) {
    return injector_slot().type_text(utf8);
}

bool can_inject_text() {
    return injector_slot().can_type_text();
}

void end_text_input() {
    injector_slot().end_text();
}

}  // namespace varnik::desktop::platform
