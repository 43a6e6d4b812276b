#pragma once
// The viewer's hold on the whole keyboard on Windows. Some keys never reach a window: the system
// acts on them first (the Windows keys open the Start menu, Alt+Tab switches windows, Ctrl+Esc
// and Ctrl+Shift+Esc open the Start menu and the task manager). A low-level keyboard hook
// (WH_KEYBOARD_LL) takes those keys while the screen view holds the keyboard and hands them to
// the view's window as ordinary key messages, so that they reach the host. Ctrl+Alt+Del and
// Win+L stay the system's: no hook sees them.
//
// Plain Win32, no Qt, so that the cross build compiles and tests it on its own.

#include <windows.h>

#include <bitset>

namespace varnik::app {

// One key as the low-level hook reports it.
struct HookedKey {
    DWORD virtualKey = 0;
    DWORD scanCode = 0;
    bool down = true;       // a press (WM_KEYDOWN, WM_SYSKEYDOWN), else a release
    bool extended = false;  // LLKHF_EXTENDED
    bool altDown = false;   // LLKHF_ALTDOWN: an Alt key is held
    bool ctrlDown = false;  // a Control key is held
};

// Whether the system acts on this press itself before any window gets it.
bool systemTakesKey(const HookedKey& key);

// The window message a key taken from the system arrives as: what the system would have posted
// for it (WM_SYSKEYDOWN and WM_SYSKEYUP while Alt alone is held), with the repeat count, scan
// code, extended, context and previous-state bits of a real one. `wasDown`: the key was already
// down (a repeat).
struct KeyMessage {
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};
KeyMessage keyMessage(const HookedKey& key, bool wasDown);

// Holds the keyboard for one window while installed. Installed from a thread with a message
// loop (the hook runs on it); one per thread at a time. Uninstalled at destruction.
class KeyboardHook {
  public:
    KeyboardHook() = default;
    ~KeyboardHook();
    KeyboardHook(const KeyboardHook&) = delete;
    KeyboardHook& operator=(const KeyboardHook&) = delete;

    // Starts taking the system's keys while `target` is the foreground window; false when the
    // system refuses the hook or this thread holds one already. Installing again for the same
    // hook only changes the target.
    bool install(HWND target);
    // Stops taking keys.
    void uninstall();
    bool installed() const { return hook_ != nullptr; }

  private:
    static LRESULT CALLBACK hookProcedure(int code, WPARAM message, LPARAM data);
    // Whether the hook keeps the key from the system (it went to the target instead).
    bool take(const KBDLLHOOKSTRUCT& key, bool down);

    HHOOK hook_ = nullptr;
    HWND target_ = nullptr;
    // The keys taken on their press: their repeats and releases are taken too, whatever is held
    // by then, so that the system never sees half of a key.
    std::bitset<256> taken_;
};

}  // namespace varnik::app
