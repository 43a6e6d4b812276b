#include "desktop/linux/x11_keys.hpp"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <array>
#include <utility>

#include "desktop/input_records.hpp"

namespace varnik::desktop {
namespace {

// Virtual keys whose keysym is not a run of consecutive codes.
constexpr std::array<std::pair<std::uint16_t, std::uint32_t>, 78> named_keys{{
    {0x08, XK_BackSpace},
    {0x09, XK_Tab},
    {0x0C, XK_Clear},
    {0x0D, XK_Return},
    {0x10, XK_Shift_L},    // VK_SHIFT: either Shift
    {0x11, XK_Control_L},  // VK_CONTROL
    {0x12, XK_Alt_L},      // VK_MENU
    {0x13, XK_Pause},
    {0x14, XK_Caps_Lock},
    {0x1B, XK_Escape},
    {0x20, XK_space},
    {0x21, XK_Prior},  // Page Up
    {0x22, XK_Next},   // Page Down
    {0x23, XK_End},
    {0x24, XK_Home},
    {0x25, XK_Left},
    {0x26, XK_Up},
    {0x27, XK_Right},
    {0x28, XK_Down},
    {0x29, XK_Select},
    {0x2A, XK_Print},
    {0x2B, XK_Execute},
    {0x2C, XK_Print},  // VK_SNAPSHOT
    {0x2D, XK_Insert},
    {0x2E, XK_Delete},
    {0x2F, XK_Help},
    {0x5B, XK_Super_L},
    {0x5C, XK_Super_R},
    {0x5D, XK_Menu},  // VK_APPS
    {0x5F, XF86XK_Sleep},
    {0x6A, XK_KP_Multiply},
    {0x6B, XK_KP_Add},
    {0x6C, XK_KP_Separator},
    {0x6D, XK_KP_Subtract},
    {0x6E, XK_KP_Decimal},
    {0x6F, XK_KP_Divide},
    {0x90, XK_Num_Lock},
    {0x91, XK_Scroll_Lock},
    {0xA0, XK_Shift_L},
    {0xA1, XK_Shift_R},
    {0xA2, XK_Control_L},
    {0xA3, XK_Control_R},
    {0xA4, XK_Alt_L},
    {0xA5, XK_Alt_R},
    {0xA6, XF86XK_Back},
    {0xA7, XF86XK_Forward},
    {0xA8, XF86XK_Refresh},
    {0xA9, XF86XK_Stop},
    {0xAA, XF86XK_Search},
    {0xAB, XF86XK_Favorites},
    {0xAC, XF86XK_HomePage},
    {0xAD, XF86XK_AudioMute},
    {0xAE, XF86XK_AudioLowerVolume},
    {0xAF, XF86XK_AudioRaiseVolume},
    {0xB0, XF86XK_AudioNext},
    {0xB1, XF86XK_AudioPrev},
    {0xB2, XF86XK_AudioStop},
    {0xB3, XF86XK_AudioPlay},
    {0xB4, XF86XK_Mail},
    {0xB5, XF86XK_AudioMedia},
    {0xB6, XF86XK_LaunchA},
    {0xB7, XF86XK_LaunchB},
    // Punctuation where a US layout has it.
    {0xBA, XK_semicolon},     // VK_OEM_1
    {0xBB, XK_equal},         // VK_OEM_PLUS
    {0xBC, XK_comma},         // VK_OEM_COMMA
    {0xBD, XK_minus},         // VK_OEM_MINUS
    {0xBE, XK_period},        // VK_OEM_PERIOD
    {0xBF, XK_slash},         // VK_OEM_2
    {0xC0, XK_grave},         // VK_OEM_3
    {0xDB, XK_bracketleft},   // VK_OEM_4
    {0xDC, XK_backslash},     // VK_OEM_5
    {0xDD, XK_bracketright},  // VK_OEM_6
    {0xDE, XK_apostrophe},    // VK_OEM_7
    {0xE2, XK_less},          // VK_OEM_102: the extra key of ISO keyboards
    // IME keys that X11 layouts also know.
    {0x15, XK_Hangul},  // VK_KANA / VK_HANGUL
    {0x19, XK_Hangul_Hanja},
    {0x1C, XK_Henkan},    // VK_CONVERT
    {0x1D, XK_Muhenkan},  // VK_NONCONVERT
}};

// US rows by evdev keycode: digits 1…9 then 0 from 10, Q…P from 24, A…L from 38, Z…M from 52.
constexpr std::array<std::uint8_t, 26> letter_keycodes{
    38, 56, 54, 40, 26, 41, 42, 43, 31, 44, 45, 46, 58,  // A…M
    57, 32, 33, 24, 27, 39, 28, 30, 55, 25, 53, 29, 52,  // N…Z
};

}  // namespace

std::optional<std::uint32_t> keysym_of_virtual_key(std::uint16_t vk) {
    if (vk >= '0' && vk <= '9') {
        return XK_0 + (vk - '0');
    }
    if (vk >= 'A' && vk <= 'Z') {
        return XK_a + (vk - 'A');
    }
    if (vk >= 0x60 && vk <= 0x69) {  // VK_NUMPAD0…VK_NUMPAD9
        return XK_KP_0 + (vk - 0x60);
    }
    if (vk >= 0x70 && vk <= 0x87) {  // VK_F1…VK_F24
        return XK_F1 + (vk - 0x70);
    }
    for (const auto& [key, keysym] : named_keys) {
        if (key == vk) {
            return keysym;
        }
    }
    return std::nullopt;
}

std::optional<std::uint8_t> us_keycode_of_virtual_key(std::uint16_t vk) {
    if (vk >= 'A' && vk <= 'Z') {
        return letter_keycodes[vk - 'A'];
    }
    if (vk == 0xA5) {  // VK_RMENU
        return 108;
    }
    // The keypad: digits from 0 (VK_NUMPAD0), then *, +, separator, -, decimal point and /.
    constexpr std::uint8_t keypad[] = {90, 87, 88, 89, 83, 84, 85, 79, 80, 81,
                                       63, 86, 0,  82, 91, 106};
    if (vk >= 0x60 && vk <= 0x6F && keypad[vk - 0x60] != 0) {
        return keypad[vk - 0x60];
    }
    // F13…F24, which layouts often give other keysyms (XF86Tools and the like).
    if (vk >= 0x7C && vk <= 0x87) {
        return static_cast<std::uint8_t>(191 + (vk - 0x7C));
    }
    // XKB numbers the keys 8 above their Linux input codes.
    if (const auto place = us_place_of_virtual_key(vk)) {
        return static_cast<std::uint8_t>(*place + 8);
    }
    return std::nullopt;
}

}  // namespace varnik::desktop
