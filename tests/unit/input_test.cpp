// The arithmetic of input injection and the tracker of held keys and buttons: no platform needed.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/input.hpp"
#include "desktop/input_records.hpp"

namespace varnik::desktop {

// Readable failures: gtest finds these next to the types.
void PrintTo(const AbsolutePoint& p, std::ostream* out) {
    *out << "(" << p.x << ", " << p.y << ")";
}
void PrintTo(const Wheel& w, std::ostream* out) {
    *out << (w.axis == WheelAxis::Vertical ? "vertical " : "horizontal ") << w.amount;
}

namespace {

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();

// Expected values are the pixel offset from the desktop's left or top edge, divided by its extent,
// times 65535, with halves rounded up. For the primary monitor's centre on the desktop from -1280
// that is (1280 + 960) / 3200 = 0.7, then 45874.5, so 45875.
TEST(InputRecords, AbsolutePositionsSpanTheVirtualDesktop) {
    const VirtualDesktop single{0, 0, 1920, 1080};
    const VirtualDesktop side_by_side{0, 0, 3840, 1080};
    const InputTarget second{.x = 1920, .y = 0, .width = 1920, .height = 1080};
    // A 1280-wide monitor left of the 1920-wide primary one.
    const VirtualDesktop from_left{-1280, 0, 3200, 1080};
    const InputTarget primary{.x = 0, .y = 0, .width = 1920, .height = 1080};
    struct Case {
        std::string name;
        VirtualDesktop desktop;
        // Without a target the fractions of the move span the whole virtual desktop; with one they
        // span that monitor.
        std::optional<InputTarget> target;
        MouseMove move;
        AbsolutePoint expected;
    };
    // A non-numeric fraction gives 0 on its axis, the desktop's edge, even when the target starts
    // at 32768. An empty or negative extent also gives 0, and the other axis is still computed. A
    // target outside the desktop clamps: (1920 + 960) / 1920 = 1.5 becomes 65535.
    const std::vector<Case> cases{
        {"centre of a single monitor, half rounds up",
         single,
         std::nullopt,
         {0.5F, 0.5F},
         {32768, 32768}},
        {"corners of a single monitor", single, std::nullopt, {0, 1}, {0, 65535}},
        {"second monitor, top-left corner", side_by_side, second, {0, 0}, {32768, 0}},
        {"second monitor, bottom-right corner", side_by_side, second, {1, 1}, {65535, 65535}},
        {"second monitor, centre", side_by_side, second, {0.5F, 0.5F}, {49151, 32768}},
        {"desktop from -1280, primary's corner", from_left, primary, {0, 0}, {26214, 0}},
        {"desktop from -1280, primary's centre", from_left, primary, {0.5F, 0.5F}, {45875, 32768}},
        {"desktop from -1280, no target", from_left, std::nullopt, {0, 1}, {0, 65535}},
        {"fractions below 0 and above 1 clamp", single, std::nullopt, {-0.3F, 1.7F}, {0, 65535}},
        {"clamped to the target's edges", side_by_side, second, {1.7F, -0.3F}, {65535, 0}},
        {"infinities clamp", single, std::nullopt, {infinity, -infinity}, {65535, 0}},
        {"non-numeric x gives 0", side_by_side, second, {nan, 0.5F}, {0, 32768}},
        {"non-numeric y gives 0", side_by_side, second, {1, nan}, {65535, 0}},
        {"empty desktop width", {0, 0, 0, 1080}, std::nullopt, {0.5F, 0.5F}, {0, 32768}},
        {"negative desktop height", {0, 0, 1920, -5}, primary, {0.5F, 0.5F}, {32768, 0}},
        {"target beyond the desktop clamps", single, second, {0.5F, 0.5F}, {65535, 32768}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(absolute_position(c.move, c.desktop, c.target), c.expected) << c.name;
    }
}

TEST(InputRecords, WheelTakesTheLargerAxisInUnitsOf120) {
    constexpr auto V = WheelAxis::Vertical;
    constexpr auto H = WheelAxis::Horizontal;
    constexpr auto max = std::numeric_limits<std::int32_t>::max();
    constexpr auto min = std::numeric_limits<std::int32_t>::min();
    struct Case {
        MouseScroll scroll;
        Wheel expected;
    };
    // The amount is the scroll times 120 with the fraction cut off, so -0.999 gives -119.88 and
    // then -119. Horizontal is chosen when its magnitude is larger; where the comparison cannot be
    // made, as in {1, nan}, the result is vertical with amount 0.
    const std::vector<Case> cases{
        {{0, -2}, {V, -240}},       {{3, 1}, {H, 360}},
        {{1, 1}, {V, 120}},   // ties go to vertical
        {{-1, 1}, {V, 120}},  // ties by magnitude
        {{-1.5F, 0.5F}, {H, -180}}, {{0, 0.25F}, {V, 30}},
        {{0, 0.008F}, {V, 0}},      // 0.96 of a unit truncates to 0
        {{0, -0.999F}, {V, -119}},  // toward zero, not down
        {{0, 1e30F}, {V, max}},     // saturates
        {{-1e30F, 0}, {H, min}},    {{0, infinity}, {V, max}},
        {{nan, 1}, {V, 120}},  // a non-numeric amount never wins the axis
        {{0, nan}, {V, 0}},         {{1, nan}, {V, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wheel_of(c.scroll), c.expected) << c.scroll.dx << ", " << c.scroll.dy;
    }
    // The flags are compared with plain numbers because the test includes no platform header that
    // would name them.
    EXPECT_EQ(wheel_flags(V), 0x0800U);
    EXPECT_EQ(wheel_flags(H), 0x1000U);
    EXPECT_EQ(absolute_move_flags, 0xC001U);
}

TEST(InputRecords, ButtonFlagsByButtonAndDirection) {
    struct Case {
        MouseButton button;
        std::uint32_t expected;
    };
    // For buttons 0 to 2 the press flag is 2 shifted left by twice the button number, and the
    // release flag is double that: button 1 gives 0x0008 and 0x0010. Other buttons get 0x0001 in
    // both directions, a bit that none of the real button flags contains, so they press nothing.
    const std::vector<Case> cases{
        {{0, true}, 0x0002},  {{0, false}, 0x0004}, {{1, true}, 0x0008},
        {{1, false}, 0x0010}, {{2, true}, 0x0020},  {{2, false}, 0x0040},
        {{3, true}, 0x0001},  {{3, false}, 0x0001}, {{255, true}, 0x0001},
    };
    for (const auto& c : cases) {
        // Converted to int so that the button is printed as a number and not as a character.
        EXPECT_EQ(button_flags(c.button), c.expected)
            << int{c.button.button} << (c.button.pressed ? " down" : " up");
    }
}

// Higher bits of a code can carry marks such as key_at_place_bit, so they must not reach the
// virtual key. A code with nothing in its low 16 bits gives 0.
TEST(InputRecords, VirtualKeyIsTheLow16BitsOfTheCode) {
    EXPECT_EQ(virtual_key(0x1'0041), 0x41);
    EXPECT_EQ(virtual_key(0x0D), 0x0D);
    EXPECT_EQ(virtual_key(0xFFFF'FFFF), 0xFFFF);
    EXPECT_EQ(virtual_key(0xABCD'0000), 0);
}

// The keyboard record SendInput gets: keys named by their place go by the scan code of that
// place (the host's layout gives them meaning), keypad Enter as the extended Enter, the rest by
// virtual key; a place the table does not know falls back to the virtual key.
TEST(InputRecords, KeyFieldsByPlaceExtendedOrVirtualKey) {
    constexpr std::uint32_t place = key_at_place_bit;
    struct Case {
        std::uint32_t code;
        bool up;
        // In order: virtual key, scan code, flags. A row fills either the virtual key or the scan
        // code and leaves the other at 0.
        KeyFields fields;
    };
    // Releasing a key adds key_up_flag to the flags the press has and changes nothing else. When a
    // place is unknown, as for 0x2D, the place bit leaves no trace and the result is that of the
    // plain key.
    const Case cases[] = {
        {'A', false, {0x41, 0, 0}},
        {'A' | place, false, {0, 0x1E, key_scan_code_flag}},
        {'A' | place, true, {0, 0x1E, key_scan_code_flag | key_up_flag}},
        {'0' | place, false, {0, 0x0B, key_scan_code_flag}},
        {'Y' | place, false, {0, 0x15, key_scan_code_flag}},
        {0xBA | place, false, {0, 0x27, key_scan_code_flag}},
        {0xBF | place, false, {0, 0x35, key_scan_code_flag}},
        {0xC0 | place, false, {0, 0x29, key_scan_code_flag}},
        {0xDC | place, false, {0, 0x2B, key_scan_code_flag}},
        {0xE2 | place, false, {0, 0x56, key_scan_code_flag}},
        {0x0D | key_extended_bit, false, {0x0D, 0, key_extended_flag}},
        {0x0D | key_extended_bit, true, {0x0D, 0, key_extended_flag | key_up_flag}},
        {0x2D | place, false, {0x2D, 0, 0}},  // Insert has no place of a character
        {0x6B, true, {0x6B, 0, key_up_flag}},
        {0x1'0041, false, {0x41, 0, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(key_fields(c.code, c.up), c.fields) << std::hex << c.code;
    }
}

// A span runs from origin to origin + extent - 1, so fraction 1 on a 1920-wide monitor at 1920
// gives 3839 and not 3840, which would lie on the next monitor. A non-numeric fraction or an
// extent of 0 gives the origin.
TEST(InputRecords, PixelPositionsStayInsideTheirSpan) {
    struct Case {
        float fraction;
        std::int32_t origin;
        std::uint32_t extent;
        std::int32_t expected;
    };
    const std::vector<Case> cases{
        {0.5F, 0, 1920, 960},       {0, 1920, 1920, 1920},   {1, 1920, 1920, 3839},
        {0.5F, 1920, 1920, 2880},   {-0.3F, 0, 1920, 0},     {1.7F, 0, 1920, 1919},
        {0.25F, -1280, 1280, -960}, {0.9999F, 0, 1, 0},      {nan, 1920, 1920, 1920},
        {0.5F, 100, 0, 100},        {infinity, 0, 600, 599}, {-infinity, 5, 600, 5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pixel_position(c.fraction, c.origin, c.extent), c.expected)
            << c.fraction << " of " << c.extent << " from " << c.origin;
    }
}

TEST(InputRecords, WheelNotchesCarryTheRestOfANotch) {
    struct Case {
        std::string name;
        // Fed in this order to one accumulator; notches holds the result expected after each step.
        std::vector<std::int32_t> units;
        std::vector<std::int32_t> notches;
    };
    constexpr auto max = std::numeric_limits<std::int32_t>::max();
    constexpr auto min = std::numeric_limits<std::int32_t>::min();
    // One notch is 120 units, and what is left over stays for the next step with its sign. 250
    // gives 2 notches and leaves 10, which 110 more completes. After 90, a step of -30 leaves 60,
    // so the following 60 makes one notch. One call returns at most 60 notches either way.
    const std::vector<Case> cases{
        {"quarter notches add up", {30, 30, 30, 30, 30}, {0, 0, 0, 1, 0}},
        {"whole notches at once", {240, -360}, {2, -3}},
        {"the rest of a big step carries", {250, 110}, {2, 1}},
        {"a reversal eats into the rest", {90, -30, 60}, {0, 0, 1}},
        {"downward steps add up too", {-60, -60, -119, -1}, {0, -1, 0, -1}},
        // 2147483647 = 17895697 notches and 7 units; the notches beyond the bound are dropped.
        {"a huge step gives a bounded number of notches", {max, 113}, {60, 1}},
        {"and so does a huge step down", {min, -112}, {-60, -1}},
    };
    for (const auto& c : cases) {
        // A new accumulator for each case, since a rest left by one case would shift the results
        // of the next.
        WheelAccumulator wheel;
        std::vector<std::int32_t> notches;
        for (auto units : c.units) {
            notches.push_back(wheel.add(units));
        }
        EXPECT_EQ(notches, c.notches) << c.name;
    }
}

TEST(HeldInputs, ReleasesWhatIsStillHeldOnce) {
    HeldInputs held;
    EXPECT_TRUE(held.empty());
    // Keys are tracked by virtual key, so 0x1'0041 and 0x41 are one held key and need one release.
    // Moves, scrolls and button 7 leave nothing to release.
    for (const InputEvent& e : std::vector<InputEvent>{
             KeyDown{0x10},      // Shift
             KeyDown{0x11},      // Control
             KeyDown{0x1'0041},  // 'A', with bits above the virtual key
             KeyDown{0x41},      // auto-repeat of the same key
             MouseButton{0, true},
             MouseButton{1, true},
             MouseButton{2, true},
             MouseButton{1, false},
             MouseButton{7, true},  // not a button that injection presses
             MouseMove{0.5F, 0.5F},
             MouseScroll{0, 1},
             KeyDown{0x09},    // Tab, released below
             KeyUp{0x1'0009},  // by its virtual key
             KeyUp{0x11},
         }) {
        held.record(e);
    }
    EXPECT_FALSE(held.empty());
    // Buttons come first, then the keys, with 'A' before the Shift that was pressed ahead of it.
    // Button 1, Tab and Control are absent because their releases were recorded.
    const std::vector<InputEvent> expected{
        MouseButton{0, false},
        MouseButton{2, false},
        KeyUp{0x41},
        KeyUp{0x10},
    };
    EXPECT_EQ(held.release_all(), expected);
    // release_all also forgets what it returns, so a second call cannot send the same releases
    // again.
    EXPECT_TRUE(held.empty());
    EXPECT_TRUE(held.release_all().empty());

    // Keys pressed again after a release are tracked afresh.
    held.record(KeyDown{0x10});
    held.record(KeyUp{0x10});
    held.record(KeyDown{0x10});
    // Two presses with a release between them leave one held key, not two.
    EXPECT_EQ(held.release_all(), std::vector<InputEvent>{KeyUp{0x10}});
}

TEST(HeldInputs, NothingHeldAfterMatchingReleases) {
    HeldInputs held;
    held.record(KeyDown{0x1'0041});
    held.record(MouseButton{0, true});
    // The press carried bits above the virtual key and the release does not; they still match by
    // the low 16 bits.
    held.record(KeyUp{0x41});
    held.record(MouseButton{0, false});
    EXPECT_TRUE(held.empty());
    EXPECT_TRUE(held.release_all().empty());
    // A release of something never pressed changes nothing.
    held.record(KeyUp{0x20});
    // A stray release must not leave an entry behind, or release_all would later report an input
    // that was never held.
    held.record(MouseButton{1, false});
    EXPECT_TRUE(held.empty());
}

}  // namespace
}  // namespace varnik::desktop
