// The viewer's keyboard hook: which keys it keeps from the system, the messages it hands the
// window instead, and the hook itself on real key input (SendInput) reaching a window of this
// program, with a hook installed before it standing for the rest of the system.

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "features/connection/presentation/windows/keyboard_hook_windows.hpp"
#include "support/unix_helper.hpp"

namespace varnik::app {
namespace {

using windows_testing::wait_until;
using namespace std::chrono_literals;

struct TakeCase {
    const char* name;
    HookedKey key;
    bool taken;
};

class SystemKeys : public ::testing::TestWithParam<TakeCase> {};

TEST_P(SystemKeys, TakenOnlyWhereTheSystemWouldActFirst) {
    EXPECT_EQ(systemTakesKey(GetParam().key), GetParam().taken);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SystemKeys,
    ::testing::Values(
        TakeCase{"leftWindows", {.virtualKey = VK_LWIN, .extended = true}, true},
        TakeCase{"rightWindows", {.virtualKey = VK_RWIN, .extended = true}, true},
        TakeCase{"windowsRelease", {.virtualKey = VK_LWIN, .down = false}, false},
        TakeCase{"altTab", {.virtualKey = VK_TAB, .altDown = true}, true},
        TakeCase{"tab", {.virtualKey = VK_TAB}, false},
        TakeCase{"ctrlTab", {.virtualKey = VK_TAB, .ctrlDown = true}, false},
        TakeCase{"altEscape", {.virtualKey = VK_ESCAPE, .altDown = true}, true},
        TakeCase{"ctrlEscape", {.virtualKey = VK_ESCAPE, .ctrlDown = true}, true},
        TakeCase{"escape", {.virtualKey = VK_ESCAPE}, false},
        TakeCase{"altF4GoesToTheWindow", {.virtualKey = VK_F4, .altDown = true}, false},
        TakeCase{"letter", {.virtualKey = 'A', .altDown = true, .ctrlDown = true}, false},
        TakeCase{"alt", {.virtualKey = VK_LMENU, .altDown = true}, false}),
    [](const ::testing::TestParamInfo<TakeCase>& info) { return std::string(info.param.name); });

struct MessageCase {
    const char* name;
    HookedKey key;
    bool wasDown;
    UINT message;
    DWORD lParam;
};

class KeyMessages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(KeyMessages, AsTheSystemWouldPostThem) {
    const MessageCase& c = GetParam();
    const KeyMessage message = keyMessage(c.key, c.wasDown);
    EXPECT_EQ(message.message, c.message);
    EXPECT_EQ(message.wParam, c.key.virtualKey);
    EXPECT_EQ(DWORD(message.lParam), c.lParam);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyMessages,
    ::testing::Values(
        // Scan code 0x5b, extended (bit 24), repeat count 1.
        MessageCase{"windowsDown",
                    {.virtualKey = VK_LWIN, .scanCode = 0x5b, .extended = true},
                    false, WM_KEYDOWN, 0x015b0001},
        // A repeat has the previous-state bit (30).
        MessageCase{"windowsRepeat",
                    {.virtualKey = VK_LWIN, .scanCode = 0x5b, .extended = true},
                    true, WM_KEYDOWN, 0x415b0001},
        // A release: previous state and transition (31).
        MessageCase{"windowsUp",
                    {.virtualKey = VK_LWIN, .scanCode = 0x5b, .down = false, .extended = true},
                    true, WM_KEYUP, 0xc15b0001},
        // With Alt: a system key with the context bit (29).
        MessageCase{"altTabDown",
                    {.virtualKey = VK_TAB, .scanCode = 0x0f, .altDown = true},
                    false, WM_SYSKEYDOWN, 0x200f0001},
        MessageCase{"altTabUp",
                    {.virtualKey = VK_TAB, .scanCode = 0x0f, .down = false, .altDown = true},
                    true, WM_SYSKEYUP, 0xe00f0001},
        MessageCase{"ctrlAltEscape",
                    {.virtualKey = VK_ESCAPE, .scanCode = 0x01, .altDown = true,
                     .ctrlDown = true},
                    false, WM_KEYDOWN, 0x20010001}),
    [](const ::testing::TestParamInfo<MessageCase>& info) {
        return std::string(info.param.name);
    });

// What reached the window and what reached the hook installed before the viewer's.
struct Arrived {
    UINT message;
    WPARAM key;
};
std::vector<Arrived>* window_keys = nullptr;
std::vector<Arrived>* system_keys = nullptr;
HHOOK system_hook = nullptr;

LRESULT CALLBACK record_window(HWND window, UINT message, WPARAM w, LPARAM l) {
    switch (message) {
        case WM_KEYDOWN:
        case WM_KEYUP:
        case WM_SYSKEYDOWN:
        case WM_SYSKEYUP:
            if (window_keys != nullptr) {
                window_keys->push_back({message, w});
            }
            return 0;
        default:
            return DefWindowProcW(window, message, w, l);
    }
}

LRESULT CALLBACK record_system(int code, WPARAM message, LPARAM data) {
    if (code == HC_ACTION && system_keys != nullptr) {
        const auto& key = *reinterpret_cast<const KBDLLHOOKSTRUCT*>(data);
        system_keys->push_back({UINT(message), key.vkCode});
    }
    return CallNextHookEx(nullptr, code, message, data);
}

class KeyboardHookOnInput : public ::testing::Test {
  protected:
    void SetUp() override {
        window_keys = &windowKeys_;
        system_keys = &systemKeys_;
        WNDCLASSW window_class{};
        window_class.lpfnWndProc = record_window;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.lpszClassName = L"VarnikKeyboardHookTest";
        RegisterClassW(&window_class);
        window_ = CreateWindowExW(WS_EX_TOPMOST, L"VarnikKeyboardHookTest", L"keyboard hook test",
                                  WS_POPUP, 100, 100, 400, 300, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
        ASSERT_NE(window_, nullptr);
        ShowWindow(window_, SW_SHOW);
        SetForegroundWindow(window_);
        SetFocus(window_);
        ASSERT_TRUE(pump_until(2s, [&] { return GetForegroundWindow() == window_; }));
        // Installed first, so called after the viewer's hook: it sees what the system gets.
        system_hook =
            SetWindowsHookExW(WH_KEYBOARD_LL, record_system, GetModuleHandleW(nullptr), 0);
        ASSERT_NE(system_hook, nullptr);
    }
    void TearDown() override {
        hook_.uninstall();
        if (system_hook != nullptr) {
            UnhookWindowsHookEx(system_hook);
            system_hook = nullptr;
        }
        if (window_ != nullptr) {
            DestroyWindow(window_);
        }
        window_keys = nullptr;
        system_keys = nullptr;
    }

    template <typename Done>
    bool pump_until(std::chrono::milliseconds limit, Done done) {
        return wait_until(limit, [&] {
            MSG message;
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                DispatchMessageW(&message);
            }
            return done();
        });
    }

    // Presses or releases `key` through the system's input, from another thread while this one
    // runs the hooks, and waits for the window to get it: one key at a time, in order.
    void send(WORD key, bool down) {
        INPUT input{};
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = key;
        input.ki.wScan = WORD(MapVirtualKeyW(key, MAPVK_VK_TO_VSC));
        input.ki.dwFlags = (down ? 0 : KEYEVENTF_KEYUP) |
                           (key == VK_LWIN || key == VK_RWIN ? KEYEVENTF_EXTENDEDKEY : 0);
        const std::size_t before = windowKeys_.size();
        std::atomic<UINT> sent{0};
        std::thread sender([&] { sent = SendInput(1, &input, sizeof input); });
        pump_until(2s, [&] { return windowKeys_.size() > before; });
        sender.join();
        ASSERT_EQ(sent, 1u);
    }

    // The keys as "down 91" or "up 9", whether a message was a system key message or not: the
    // exact kinds are checked above. Alt by either side is 18.
    static std::vector<std::string> describe(const std::vector<Arrived>& keys) {
        std::vector<std::string> out;
        for (const Arrived& key : keys) {
            const bool down = key.message == WM_KEYDOWN || key.message == WM_SYSKEYDOWN;
            const WPARAM code = key.key == VK_LMENU || key.key == VK_RMENU ? VK_MENU : key.key;
            out.push_back(std::string(down ? "down " : "up ") + std::to_string(code));
        }
        return out;
    }

    HWND window_ = nullptr;
    std::vector<Arrived> windowKeys_;
    std::vector<Arrived> systemKeys_;
    KeyboardHook hook_;
};

// The Windows key and Alt+Tab reach the window and not the system while the hook is installed;
// other keys go their ordinary way; after uninstalling the system gets everything again.
TEST_F(KeyboardHookOnInput, KeepsTheSystemsKeysForTheWindow) {
    ASSERT_TRUE(hook_.install(window_));
    EXPECT_TRUE(hook_.installed());
    KeyboardHook second;
    EXPECT_FALSE(second.install(window_)) << "one hook per thread";

    send(VK_LWIN, true);
    send(VK_LWIN, false);
    send('A', true);
    send('A', false);
    send(VK_MENU, true);
    send(VK_TAB, true);
    send(VK_TAB, false);
    send(VK_MENU, false);
    EXPECT_EQ(describe(windowKeys_),
              (std::vector<std::string>{"down 91", "up 91", "down 65", "up 65", "down 18",
                                        "down 9", "up 9", "up 18"}));
    // The system saw only what was not taken.
    EXPECT_EQ(describe(systemKeys_),
              (std::vector<std::string>{"down 65", "up 65", "down 18", "up 18"}));
    // Alt+Tab as the system would have sent it.
    ASSERT_EQ(windowKeys_.size(), 8u);
    EXPECT_EQ(windowKeys_[5].message, UINT(WM_SYSKEYDOWN));

    hook_.uninstall();
    EXPECT_FALSE(hook_.installed());
    windowKeys_.clear();
    systemKeys_.clear();
    send(VK_LWIN, true);
    send(VK_LWIN, false);
    EXPECT_EQ(describe(windowKeys_), (std::vector<std::string>{"down 91", "up 91"}));
    EXPECT_EQ(describe(systemKeys_), (std::vector<std::string>{"down 91", "up 91"}));
    // Free again for another hook of this thread.
    EXPECT_TRUE(second.install(window_));
}

// Nothing is taken for a window that is not in front.
TEST_F(KeyboardHookOnInput, TakesNothingForAWindowBehind) {
    HWND other = CreateWindowExW(0, L"VarnikKeyboardHookTest", L"behind", WS_POPUP, 0, 0, 10, 10,
                                 nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(hook_.install(other));
    send(VK_LWIN, true);
    send(VK_LWIN, false);
    EXPECT_EQ(describe(windowKeys_), (std::vector<std::string>{"down 91", "up 91"}));
    EXPECT_EQ(describe(systemKeys_), (std::vector<std::string>{"down 91", "up 91"}));
    hook_.uninstall();
    DestroyWindow(other);
}

}  // namespace
}  // namespace varnik::app
