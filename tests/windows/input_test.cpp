// Input injection through SendInput: pointer positions read back with GetCursorPos, and
// buttons, wheel and keys arriving at a window of this program.

#include <gtest/gtest.h>

#include <windows.h>
#include <windowsx.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "desktop/input.hpp"
#include "desktop/input_records.hpp"
#include "media/capture.hpp"
#include "support/unix_helper.hpp"

namespace varnik::desktop {
namespace {

using windows_testing::wait_until;
using namespace std::chrono_literals;

struct Desktop {
    int x, y, width, height;
};

Desktop virtual_desktop() {
    return {GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
            GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
}

// The pixel a fraction of a span falls on, the last pixel for 1.
int pixel_of(double fraction, int origin, int extent) {
    const double clamped = std::clamp(fraction, 0.0, 1.0);
    return origin + std::min(static_cast<int>(std::lround(clamped * extent)), extent - 1);
}

POINT cursor() {
    POINT point{-1, -1};
    GetCursorPos(&point);
    return point;
}

// Moves the pointer and waits until the system reports it at `expected` (within one pixel, the
// rounding of the absolute space); the position last seen.
POINT move_and_read(const MouseMove& move, POINT expected) {
    clear_input_target();
    EXPECT_TRUE(inject_input(move));
    POINT seen{};
    wait_until(2s, [&] {
        seen = cursor();
        return std::abs(seen.x - expected.x) <= 1 && std::abs(seen.y - expected.y) <= 1;
    });
    return seen;
}

TEST(InputInjection, PointerLandsWhereTheFractionsPoint) {
    const Desktop desktop = virtual_desktop();
    ASSERT_GT(desktop.width, 0);
    ASSERT_GT(desktop.height, 0);
    struct Case {
        float x, y;
    };
    const Case cases[] = {{0.5f, 0.5f},   {0.0f, 0.0f},  {1.0f, 1.0f},
                          {0.25f, 0.75f}, {-0.3f, 1.7f}, {0.9f, 0.1f}};
    for (const auto& c : cases) {
        SCOPED_TRACE("x " + std::to_string(c.x) + " y " + std::to_string(c.y));
        const POINT expected{pixel_of(c.x, desktop.x, desktop.width),
                             pixel_of(c.y, desktop.y, desktop.height)};
        const POINT seen = move_and_read(MouseMove{c.x, c.y}, expected);
        EXPECT_NEAR(seen.x, expected.x, 1);
        EXPECT_NEAR(seen.y, expected.y, 1);
    }
}

TEST(InputInjection, TargetMonitorComesFromTheMonitorList) {
    const auto monitors = media::enumerate_monitors();
    // run_under_wine.sh says how many monitors its display has; Wine must list them all.
    if (const char* x_monitors = std::getenv("VARNIK_X_MONITORS")) {
        EXPECT_EQ(monitors.size(), static_cast<std::size_t>(std::atoi(x_monitors)));
    }
    if (monitors.empty()) {
        GTEST_SKIP() << "DXGI lists no outputs here, so no monitor can be the target";
    }
    const Desktop desktop = virtual_desktop();
    for (const auto& monitor : monitors) {
        SCOPED_TRACE("monitor " + std::to_string(monitor.index));
        set_input_target(static_cast<std::uint32_t>(monitor.index));
        const auto target = input_target();
        ASSERT_TRUE(target.has_value());
        EXPECT_EQ(*target, (InputTarget{monitor.x, monitor.y, monitor.width, monitor.height}));
        // Inside the virtual desktop the system reports.
        EXPECT_GE(monitor.x, desktop.x);
        EXPECT_LE(monitor.x + static_cast<int>(monitor.width), desktop.x + desktop.width);

        ASSERT_TRUE(inject_input(MouseMove{0.5f, 0.5f}));
        const POINT expected{pixel_of(0.5, monitor.x, static_cast<int>(monitor.width)),
                             pixel_of(0.5, monitor.y, static_cast<int>(monitor.height))};
        POINT seen{};
        wait_until(2s, [&] {
            seen = cursor();
            return std::abs(seen.x - expected.x) <= 1 && std::abs(seen.y - expected.y) <= 1;
        });
        EXPECT_NEAR(seen.x, expected.x, 1);
        EXPECT_NEAR(seen.y, expected.y, 1);
    }
    // An index no monitor has empties the target.
    set_input_target(static_cast<std::uint32_t>(monitors.size()));
    EXPECT_FALSE(input_target().has_value());
    clear_input_target();
}

// A window of this program that records what reaches it.
struct Seen {
    UINT message;
    WPARAM w;
    LPARAM l;
};
std::vector<Seen>* seen_messages = nullptr;

LRESULT CALLBACK record_messages(HWND window, UINT message, WPARAM w, LPARAM l) {
    switch (message) {
        case WM_LBUTTONDOWN:
        case WM_LBUTTONUP:
        case WM_RBUTTONDOWN:
        case WM_RBUTTONUP:
        case WM_MBUTTONDOWN:
        case WM_MBUTTONUP:
        case WM_MOUSEWHEEL:
        case WM_MOUSEHWHEEL:
        case WM_KEYDOWN:
        case WM_KEYUP:
        case WM_CHAR:
            if (seen_messages != nullptr) {
                seen_messages->push_back({message, w, l});
            }
            return 0;
        default:
            return DefWindowProcW(window, message, w, l);
    }
}

class TestWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        seen_messages = &seen_;
        WNDCLASSW window_class{};
        window_class.lpfnWndProc = record_messages;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.lpszClassName = L"VarnikInputTest";
        window_class.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
        RegisterClassW(&window_class);
        window_ =
            CreateWindowExW(WS_EX_TOPMOST, L"VarnikInputTest", L"input test", WS_POPUP, 100, 100,
                            400, 300, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
        ASSERT_NE(window_, nullptr);
        ShowWindow(window_, SW_SHOW);
        SetForegroundWindow(window_);
        SetFocus(window_);
        ASSERT_TRUE(pump_until(2s, [&] { return GetForegroundWindow() == window_; }));
    }
    void TearDown() override {
        if (window_ != nullptr) {
            DestroyWindow(window_);
        }
        seen_messages = nullptr;
    }

    // Handles this thread's messages until `done` or the limit.
    template <typename Done>
    bool pump_until(std::chrono::milliseconds limit, Done done) {
        return wait_until(limit, [&] {
            MSG message;
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
            return done();
        });
    }

    // Puts the pointer on the window's pixel (x, y) of its client area.
    void point_at(int x, int y) {
        const Desktop desktop = virtual_desktop();
        POINT on_screen{x, y};
        ClientToScreen(window_, &on_screen);
        const MouseMove move{static_cast<float>((on_screen.x - desktop.x + 0.5) / desktop.width),
                             static_cast<float>((on_screen.y - desktop.y + 0.5) / desktop.height)};
        clear_input_target();
        ASSERT_TRUE(inject_input(move));
        // The move reaches the window as a message; handle it while waiting for the pointer.
        POINT seen{};
        pump_until(2s, [&] {
            seen = cursor();
            return std::abs(seen.x - on_screen.x) <= 1 && std::abs(seen.y - on_screen.y) <= 1;
        });
        ASSERT_NEAR(seen.x, on_screen.x, 1);
        ASSERT_NEAR(seen.y, on_screen.y, 1);
    }

    std::vector<UINT> messages() const {
        std::vector<UINT> kinds;
        for (const auto& s : seen_) {
            kinds.push_back(s.message);
        }
        return kinds;
    }

    HWND window_ = nullptr;
    std::vector<Seen> seen_;
};

TEST_F(TestWindow, ButtonsArriveAtThePointer) {
    point_at(200, 150);
    for (const std::uint8_t button : {0, 1, 2}) {
        ASSERT_TRUE(inject_input(MouseButton{button, true}));
        ASSERT_TRUE(inject_input(MouseButton{button, false}));
    }
    const std::vector<UINT> expected{WM_LBUTTONDOWN, WM_LBUTTONUP,   WM_RBUTTONDOWN,
                                     WM_RBUTTONUP,   WM_MBUTTONDOWN, WM_MBUTTONUP};
    pump_until(5s, [&] { return seen_.size() >= expected.size(); });
    EXPECT_EQ(messages(), expected);
    for (const auto& s : seen_) {
        EXPECT_NEAR(GET_X_LPARAM(s.l), 200, 1);
        EXPECT_NEAR(GET_Y_LPARAM(s.l), 150, 1);
    }
}

TEST_F(TestWindow, WheelArrivesOnTheLargerAxis) {
    point_at(120, 80);
    ASSERT_TRUE(inject_input(MouseScroll{0.0f, -2.0f}));
    ASSERT_TRUE(inject_input(MouseScroll{3.0f, 1.0f}));
    pump_until(5s, [&] { return seen_.size() >= 2; });
    ASSERT_EQ(messages(), (std::vector<UINT>{WM_MOUSEWHEEL, WM_MOUSEHWHEEL}));
    EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(seen_[0].w), -240);
    EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(seen_[1].w), 360);
}

TEST_F(TestWindow, KeysArriveAtTheFocusedWindow) {
    point_at(50, 50);
    ASSERT_TRUE(inject_input(MouseButton{0, true}));
    ASSERT_TRUE(inject_input(MouseButton{0, false}));
    pump_until(2s, [&] { return seen_.size() >= 2; });
    seen_.clear();
    // 'A' twice: once as itself, once with bits above the virtual key that must be dropped.
    for (const std::uint32_t code : {0x41u, 0x10041u}) {
        ASSERT_TRUE(inject_input(KeyDown{code}));
        ASSERT_TRUE(inject_input(KeyUp{code}));
    }
    pump_until(5s, [&] { return seen_.size() >= 6; });
    const std::vector<UINT> expected{WM_KEYDOWN, WM_CHAR, WM_KEYUP, WM_KEYDOWN, WM_CHAR, WM_KEYUP};
    ASSERT_EQ(messages(), expected);
    for (const auto& s : seen_) {
        EXPECT_EQ(s.w, s.message == WM_CHAR ? WPARAM{'a'} : WPARAM{0x41});
    }
}

// Keys named by their place go by the scan code of that place, so the layout of the host gives
// them their meaning (here the US one: the virtual key of that place); keypad Enter arrives as
// the extended Enter, which is how a window tells it from the main Enter.
TEST_F(TestWindow, KeysByPlaceArriveAsTheKeyAtThatPlace) {
    point_at(50, 50);
    ASSERT_TRUE(inject_input(MouseButton{0, true}));
    ASSERT_TRUE(inject_input(MouseButton{0, false}));
    pump_until(2s, [&] { return seen_.size() >= 2; });
    struct Case {
        std::uint32_t code;
        WPARAM virtual_key;
        UINT scan_code;  // 0: not checked
        bool extended;
    };
    const Case cases[] = {
        {'Y' | key_at_place_bit, 'Y', 0x15, false},
        {0xBF | key_at_place_bit, VK_OEM_2, 0x35, false},
        {0xE2 | key_at_place_bit, VK_OEM_102, 0x56, false},
        {0x0D | key_extended_bit, VK_RETURN, 0, true},
        {0x0D, VK_RETURN, 0, false},
    };
    for (const auto& c : cases) {
        seen_.clear();
        ASSERT_TRUE(inject_input(KeyDown{c.code}));
        ASSERT_TRUE(inject_input(KeyUp{c.code}));
        pump_until(5s, [&] {
            return std::any_of(seen_.begin(), seen_.end(),
                               [](const Seen& s) { return s.message == WM_KEYUP; });
        });
        const auto down = std::find_if(seen_.begin(), seen_.end(),
                                       [](const Seen& s) { return s.message == WM_KEYDOWN; });
        ASSERT_NE(down, seen_.end()) << std::hex << c.code;
        EXPECT_EQ(down->w, c.virtual_key) << std::hex << c.code;
        if (c.scan_code != 0) {
            EXPECT_EQ((down->l >> 16) & 0xFF, LPARAM(c.scan_code)) << std::hex << c.code;
        }
        EXPECT_EQ(((down->l >> 24) & 1) != 0, c.extended) << std::hex << c.code;
    }
}

}  // namespace
}  // namespace varnik::desktop
