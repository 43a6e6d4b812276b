#include "features/connection/presentation/windows/keyboard_hook_windows.hpp"

namespace varnik::app {

namespace {

// The hook procedure gets no argument of its own: the hook of the thread it runs on.
thread_local KeyboardHook* threadHook = nullptr;

}  // namespace

bool systemTakesKey(const HookedKey& key) {
    if (!key.down) {
        return false;
    }
    switch (key.virtualKey) {
        case VK_LWIN:
        case VK_RWIN:
            return true;
        case VK_TAB:  // Alt+Tab, Alt+Shift+Tab
            return key.altDown;
        case VK_ESCAPE:  // Alt+Esc, Ctrl+Esc, Ctrl+Shift+Esc
            return key.altDown || key.ctrlDown;
        default:
            return false;
    }
}

KeyMessage keyMessage(const HookedKey& key, bool wasDown) {
    // Alt with Control is AltGr or a shortcut of the application: ordinary key messages.
    const bool system = key.altDown && !key.ctrlDown;
    KeyMessage out;
    out.message = key.down ? (system ? WM_SYSKEYDOWN : WM_KEYDOWN)
                           : (system ? WM_SYSKEYUP : WM_KEYUP);
    out.wParam = key.virtualKey;
    DWORD bits = 1 | ((key.scanCode & 0xff) << 16);
    if (key.extended) {
        bits |= 1u << 24;
    }
    if (key.altDown) {
        bits |= 1u << 29;
    }
    // A release always follows the key being down.
    if (wasDown || !key.down) {
        bits |= 1u << 30;
    }
    if (!key.down) {
        bits |= 1u << 31;
    }
    out.lParam = LPARAM(bits);
    return out;
}

KeyboardHook::~KeyboardHook() { uninstall(); }

bool KeyboardHook::install(HWND target) {
    if (hook_ != nullptr) {
        target_ = target;
        return true;
    }
    if (threadHook != nullptr) {
        return false;
    }
    hook_ = SetWindowsHookExW(WH_KEYBOARD_LL, hookProcedure, GetModuleHandleW(nullptr), 0);
    if (hook_ == nullptr) {
        return false;
    }
    target_ = target;
    taken_.reset();
    threadHook = this;
    return true;
}

void KeyboardHook::uninstall() {
    if (hook_ == nullptr) {
        return;
    }
    UnhookWindowsHookEx(hook_);
    hook_ = nullptr;
    target_ = nullptr;
    if (threadHook == this) {
        threadHook = nullptr;
    }
}

bool KeyboardHook::take(const KBDLLHOOKSTRUCT& key, bool down) {
    const DWORD virtualKey = key.vkCode & 0xff;
    const bool wasTaken = taken_.test(virtualKey);
    const HookedKey hooked{
        .virtualKey = virtualKey,
        .scanCode = key.scanCode,
        .down = down,
        .extended = (key.flags & LLKHF_EXTENDED) != 0,
        // The flag is not set by every system for injected input; the key state is.
        .altDown = (key.flags & LLKHF_ALTDOWN) != 0 || (GetAsyncKeyState(VK_MENU) & 0x8000) != 0,
        .ctrlDown = (GetAsyncKeyState(VK_CONTROL) & 0x8000) != 0,
    };
    if (!wasTaken) {
        // Only a press starts a taken key, and only while the target is in front.
        if (!systemTakesKey(hooked) || GetForegroundWindow() != target_) {
            return false;
        }
    }
    taken_.set(virtualKey, down);
    const KeyMessage message = keyMessage(hooked, wasTaken);
    PostMessageW(target_, message.message, message.wParam, message.lParam);
    return true;
}

LRESULT CALLBACK KeyboardHook::hookProcedure(int code, WPARAM message, LPARAM data) {
    if (code == HC_ACTION && threadHook != nullptr && threadHook->hook_ != nullptr) {
        const auto& key = *reinterpret_cast<const KBDLLHOOKSTRUCT*>(data);
        const bool down = message == WM_KEYDOWN || message == WM_SYSKEYDOWN;
        if (threadHook->take(key, down)) {
            // Kept from the system and from every hook after this one.
            return 1;
        }
    }
    return CallNextHookEx(nullptr, code, message, data);
}

}  // namespace varnik::app
