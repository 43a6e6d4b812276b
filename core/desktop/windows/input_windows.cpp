// Input injection on Windows: every event becomes exactly one SendInput record, with absolute
// pointer positions in the 0…65535 space of the whole virtual desktop.

#include <windows.h>

#include <type_traits>
#include <variant>
#include <vector>

#include "desktop/input.hpp"
#include "desktop/input_records.hpp"
#include "desktop/text_keys.hpp"

namespace varnik::desktop::platform {
namespace {

INPUT mouse_record(LONG dx, LONG dy, DWORD data, DWORD flags) {
    INPUT input{};
    input.type = INPUT_MOUSE;
    input.mi.dx = dx;
    input.mi.dy = dy;
    input.mi.mouseData = data;
    input.mi.dwFlags = flags;
    input.mi.time = 0;
    input.mi.dwExtraInfo = 0;
    return input;
}

INPUT key_record(std::uint32_t code, bool up) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    const KeyFields fields = key_fields(code, up);
    input.ki.wVk = fields.virtual_key;
    input.ki.wScan = fields.scan_code;
    input.ki.dwFlags = fields.flags;
    if ((fields.flags & key_scan_code_flag) != 0) {
        // The system goes by the scan code and ignores the virtual key; the one the host's
        // layout has at that place is given all the same for those that read it.
        input.ki.wVk = static_cast<WORD>(MapVirtualKeyW(fields.scan_code, MAPVK_VSC_TO_VK_EX));
    }
    input.ki.time = 0;
    input.ki.dwExtraInfo = 0;
    return input;
}

// One UTF-16 unit typed as itself (KEYEVENTF_UNICODE), whatever the keyboard layout.
INPUT unicode_record(char16_t unit, bool up) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = 0;
    input.ki.wScan = unit;
    input.ki.dwFlags = KEYEVENTF_UNICODE | (up ? KEYEVENTF_KEYUP : 0);
    return input;
}

VirtualDesktop virtual_desktop() {
    return {
        .x = GetSystemMetrics(SM_XVIRTUALSCREEN),
        .y = GetSystemMetrics(SM_YVIRTUALSCREEN),
        .width = GetSystemMetrics(SM_CXVIRTUALSCREEN),
        .height = GetSystemMetrics(SM_CYVIRTUALSCREEN),
    };
}

INPUT record_of(const InputEvent& event, const std::optional<InputTarget>& target) {
    return std::visit(
        [&](const auto& e) -> INPUT {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, MouseMove>) {
                const auto point = absolute_position(e, virtual_desktop(), target);
                return mouse_record(point.x, point.y, 0, absolute_move_flags);
            } else if constexpr (std::is_same_v<E, MouseButton>) {
                return mouse_record(0, 0, 0, button_flags(e));
            } else if constexpr (std::is_same_v<E, MouseScroll>) {
                const auto wheel = wheel_of(e);
                // mouseData is a DWORD that carries the signed amount.
                return mouse_record(0, 0, static_cast<DWORD>(wheel.amount),
                                    wheel_flags(wheel.axis));
            } else if constexpr (std::is_same_v<E, KeyDown>) {
                return key_record(e.code, false);
            } else {
                return key_record(e.code, true);
            }
        },
        event);
}

}  // namespace

bool inject_input(const InputEvent& event, const std::optional<InputTarget>& target) {
    INPUT record = record_of(event, target);
    return SendInput(1, &record, sizeof(INPUT)) == 1;
}

// Line ends press Enter and tabs Tab (applications take them as keys, not characters); every
// other unit goes as itself, a surrogate pair as its two units in one call.
bool inject_text(std::string_view utf8) {
    std::vector<INPUT> records;
    for (const char16_t unit : utf16_units(utf8)) {
        if (unit == u'\n' || unit == u'\t') {
            const std::uint32_t vk = unit == u'\n' ? VK_RETURN : VK_TAB;
            records.push_back(key_record(vk, false));
            records.push_back(key_record(vk, true));
        } else {
            records.push_back(unicode_record(unit, false));
            records.push_back(unicode_record(unit, true));
        }
    }
    if (records.empty()) {
        return false;
    }
    const UINT sent =
        SendInput(static_cast<UINT>(records.size()), records.data(), sizeof(INPUT));
    return sent > 0;
}

bool can_inject_text() {
    return true;
}

void end_text_input() {}

}  // namespace varnik::desktop::platform
