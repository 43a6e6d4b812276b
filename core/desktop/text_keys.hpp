#pragma once

// Typing text as its characters, whatever the keyboard layout: each character becomes a keysym
// (X11) or UTF-16 units (Windows), and on X11 it is typed on a spare keycode that is given that
// keysym for the moment. Pure logic, shared by the back-ends and their tests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace varnik::desktop {

// The code points of valid UTF-8 text; an invalid sequence becomes U+FFFD.
std::u32string code_points(std::string_view utf8);

// The X keysym that enters `point`: Return for a line feed, Tab for a tab, the Latin-1 keysym
// (equal to the code point) up to U+00FF, the Unicode keysym 0x01000000 + point above. Nothing for other control characters and for
// points that are no characters (surrogates, above U+10FFFF).
std::optional<std::uint32_t> keysym_of_code_point(char32_t point);

// The keysyms that type `utf8`, in order: "\r\n" and a lone "\r" both give one Return, and the
// other control characters give nothing.
std::vector<std::uint32_t> typed_keysyms(std::string_view utf8);

// Spare keycodes (those the keyboard mapping leaves empty) lent to keysyms. A keysym that already
// sits on one keeps it. Otherwise it takes the keycode that was lent least recently, so that a
// keycode gets a new keysym only after every other spare one did: a client that reads key
// presses late, with the mapping of the moment it reads them, still finds the keysym typed,
// unless more distinct characters than there are spare keycodes came in between.
class SpareKeycodes {
  public:
    explicit SpareKeycodes(std::vector<std::uint8_t> spare) : spare_(std::move(spare)) {}

    struct Lent {
        std::uint8_t keycode = 0;
        bool remap = false;  // the keycode must be given the keysym before it is pressed
        friend bool operator==(const Lent&, const Lent&) = default;
    };
    // Nothing when there are no spare keycodes.
    std::optional<Lent> lend(std::uint32_t keysym);

    // The keycodes lent so far, to be emptied again when typing is over; forgets them.
    std::vector<std::uint8_t> take_lent();

    bool empty() const { return spare_.empty(); }
    std::size_t size() const { return spare_.size(); }

  private:
    std::vector<std::uint8_t> spare_;
    std::unordered_map<std::uint32_t, std::uint8_t> holder_;     // keysym → keycode
    std::unordered_map<std::uint8_t, std::uint32_t> carried_;    // keycode → keysym
    std::unordered_map<std::uint8_t, std::uint64_t> last_used_;  // keycode → use counter
    std::uint64_t uses_ = 0;
};

// The UTF-16 units of `utf8`, for typing with KEYEVENTF_UNICODE, line ends and controls treated
// as by typed_keysyms: a line end comes back as one '\n' (the caller presses Enter for it).
std::u16string utf16_units(std::string_view utf8);

}  // namespace varnik::desktop
