#pragma once

// Windows virtual-key codes in X11 terms: the keysym a key with that virtual key produces on a
// US layout, and for letters and digits the position of that key (its evdev keycode on a US
// keyboard), for layouts that have no such keysym at all.

#include <cstdint>
#include <optional>

namespace varnik::desktop {

// The unshifted keysym of the key, or nothing for a virtual key without an X11 counterpart.
std::optional<std::uint32_t> keysym_of_virtual_key(std::uint16_t virtual_key);

// The keycode at the key's place on a US keyboard under the evdev rules: the character keys
// (us_place_of_virtual_key), the keypad, F13-F24 and the right Alt key, which many layouts
// make AltGr.
std::optional<std::uint8_t> us_keycode_of_virtual_key(std::uint16_t virtual_key);

}  // namespace varnik::desktop
