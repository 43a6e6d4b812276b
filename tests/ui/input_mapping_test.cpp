// The numbers the screen view sends for keys, pointer positions, buttons and the wheel.

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "features/connection/presentation/input_mapping.hpp"

namespace varnik::app {
namespace {

struct KeyCase {
    const char* name;
    int qtKey;
    std::optional<std::uint32_t> code;
};

class VirtualKeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(VirtualKeyTest, MapsTheKey) {
    EXPECT_EQ(virtualKeyCode(GetParam().qtKey), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, VirtualKeyTest,
    ::testing::Values(
        KeyCase{"A", Qt::Key_A, 65}, KeyCase{"M", Qt::Key_M, 77}, KeyCase{"Z", Qt::Key_Z, 90},
        KeyCase{"Digit0", Qt::Key_0, 48}, KeyCase{"Digit9", Qt::Key_9, 57},
        KeyCase{"Space", Qt::Key_Space, 32}, KeyCase{"Return", Qt::Key_Return, 13},
        KeyCase{"Backspace", Qt::Key_Backspace, 8}, KeyCase{"Tab", Qt::Key_Tab, 9},
        KeyCase{"ShiftTab", Qt::Key_Backtab, 9}, KeyCase{"Escape", Qt::Key_Escape, 27},
        KeyCase{"Delete", Qt::Key_Delete, 46}, KeyCase{"Left", Qt::Key_Left, 37},
        KeyCase{"Up", Qt::Key_Up, 38}, KeyCase{"Right", Qt::Key_Right, 39},
        KeyCase{"Down", Qt::Key_Down, 40}, KeyCase{"Home", Qt::Key_Home, 36},
        KeyCase{"End", Qt::Key_End, 35}, KeyCase{"PageUp", Qt::Key_PageUp, 33},
        KeyCase{"PageDown", Qt::Key_PageDown, 34}, KeyCase{"F1", Qt::Key_F1, 112},
        KeyCase{"F12", Qt::Key_F12, 123}, KeyCase{"Shift", Qt::Key_Shift, 16},
        KeyCase{"Control", Qt::Key_Control, 17}, KeyCase{"Alt", Qt::Key_Alt, 18},
        KeyCase{"Meta", Qt::Key_Meta, 91},
        // Side-specific, or simply not in the table.
        KeyCase{"SuperLeft", Qt::Key_Super_L, 0x5B}, KeyCase{"SuperRight", Qt::Key_Super_R, 0x5C},
        KeyCase{"AltGr", Qt::Key_AltGr, std::nullopt},
        KeyCase{"KeypadEnter", Qt::Key_Enter, 0x0D | keyExtendedBit},
        KeyCase{"F13", Qt::Key_F13, 124}, KeyCase{"F24", Qt::Key_F24, 135},
        KeyCase{"F25", Qt::Key_F25, std::nullopt}, KeyCase{"Insert", Qt::Key_Insert, 0x2D},
        KeyCase{"Period", Qt::Key_Period, 0xBE}, KeyCase{"Greater", Qt::Key_Greater, std::nullopt},
        KeyCase{"LowerCaseA", 'a', std::nullopt}, KeyCase{"PersianSheen", 0x0634, std::nullopt},
        KeyCase{"Unknown", Qt::Key_unknown, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct KeyPlaceCase {
    const char* name;
    KeyPositionKind kind;
    std::uint32_t scanCode;
    std::uint32_t virtualKey;
    std::optional<std::uint32_t> code;
};

class KeyPlaceTest : public ::testing::TestWithParam<KeyPlaceCase> {};

TEST_P(KeyPlaceTest, NamesTheLetterOrDigitKeyAtThePlace) {
    const auto& c = GetParam();
    EXPECT_EQ(letterOrDigitAt(c.kind, c.scanCode, c.virtualKey), c.code);
}

constexpr auto xkb = KeyPositionKind::xkbKeyCode;
constexpr auto windows = KeyPositionKind::windowsVirtualKey;

INSTANTIATE_TEST_SUITE_P(
    Places, KeyPlaceTest,
    ::testing::Values(
        // XKB key codes of a standard keyboard: the ends of every row, and the keys beside them.
        KeyPlaceCase{"Xkb1", xkb, 10, 0, '1'}, KeyPlaceCase{"Xkb0", xkb, 19, 0, '0'},
        KeyPlaceCase{"XkbMinus", xkb, 20, 0, std::nullopt},
        KeyPlaceCase{"XkbTab", xkb, 23, 0, std::nullopt}, KeyPlaceCase{"XkbQ", xkb, 24, 0, 'Q'},
        KeyPlaceCase{"XkbP", xkb, 33, 0, 'P'}, KeyPlaceCase{"XkbBracket", xkb, 34, 0, std::nullopt},
        KeyPlaceCase{"XkbA", xkb, 38, 0, 'A'}, KeyPlaceCase{"XkbL", xkb, 46, 0, 'L'},
        KeyPlaceCase{"XkbSemicolon", xkb, 47, 0, std::nullopt},
        KeyPlaceCase{"XkbZ", xkb, 52, 0, 'Z'}, KeyPlaceCase{"XkbM", xkb, 58, 0, 'M'},
        KeyPlaceCase{"XkbComma", xkb, 59, 0, std::nullopt},
        KeyPlaceCase{"XkbNothing", xkb, 0, 0, std::nullopt},
        // Windows names the place by its virtual key; the scan code is not read.
        KeyPlaceCase{"WindowsA", windows, 30, 'A', 'A'},
        KeyPlaceCase{"Windows7", windows, 8, '7', '7'},
        KeyPlaceCase{"WindowsOem1", windows, 39, 0xBA, std::nullopt},
        KeyPlaceCase{"WindowsNothing", windows, 38, 0, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VirtualKeyTableTest, HasExactlyTheCodesOfTheKeyTable) {
    // Every printable key and every special key Qt names (0x01000000 and up).
    std::set<std::uint32_t> codes;
    int mappedKeys = 0;
    for (int range : {0, 0x01000000}) {
        for (int key = range; key < range + 0x10000; ++key) {
            if (const auto code = virtualKeyCode(key)) {
                codes.insert(*code);
                ++mappedKeys;
            }
        }
    }
    // The 66 keys that were always sent, and since: Super_R, Menu, Insert, Caps Lock, Num Lock,
    // Scroll Lock, Pause, Print Screen, keypad Enter, F13-F24 and 11 punctuation keys.
    EXPECT_EQ(codes.size(), 98u);
    // Tab twice (as itself and as Shift+Tab), the left Windows key twice (as Meta and Super_L).
    EXPECT_EQ(mappedKeys, 100);
}

// Every key of a standard 105-key keyboard as the screen view reads it: the place (XKB key code
// under X11, scan code under Windows) and the key Qt names with a US layout and with a Persian
// one. Character keys go by their place, whatever the layout names there; the keypad and the
// other keys by what they name, which is the same in both layouts.
struct BoardKey {
    const char* name;
    std::uint32_t xkb;
    int us;       // Qt's key with a US layout
    int persian;  // and with a Persian layout
    bool keypad;
    std::uint32_t code;
};

constexpr std::uint32_t place = keyAtPlaceBit;

const BoardKey board[] = {
    {"Escape", 9, Qt::Key_Escape, Qt::Key_Escape, false, 0x1B},
    {"Digit1", 10, Qt::Key_1, 0x6F1, false, '1' | place},
    {"Digit0", 19, Qt::Key_0, 0x6F0, false, '0' | place},
    {"Minus", 20, Qt::Key_Minus, Qt::Key_Minus, false, 0xBD | place},
    {"Equal", 21, Qt::Key_Equal, Qt::Key_Equal, false, 0xBB | place},
    {"Backspace", 22, Qt::Key_Backspace, Qt::Key_Backspace, false, 0x08},
    {"Tab", 23, Qt::Key_Tab, Qt::Key_Tab, false, 0x09},
    {"Q", 24, Qt::Key_Q, 0x636, false, 'Q' | place},
    {"P", 33, Qt::Key_P, 0x62D, false, 'P' | place},
    {"BracketLeft", 34, Qt::Key_BracketLeft, 0x62C, false, 0xDB | place},
    {"BracketRight", 35, Qt::Key_BracketRight, 0x686, false, 0xDD | place},
    {"Enter", 36, Qt::Key_Return, Qt::Key_Return, false, 0x0D},
    {"ControlLeft", 37, Qt::Key_Control, Qt::Key_Control, false, 0x11},
    {"A", 38, Qt::Key_A, 0x634, false, 'A' | place},
    {"L", 46, Qt::Key_L, 0x645, false, 'L' | place},
    {"Semicolon", 47, Qt::Key_Semicolon, 0x6A9, false, 0xBA | place},
    {"Apostrophe", 48, Qt::Key_Apostrophe, 0x6AF, false, 0xDE | place},
    {"Grave", 49, Qt::Key_QuoteLeft, 0x200D, false, 0xC0 | place},
    {"ShiftLeft", 50, Qt::Key_Shift, Qt::Key_Shift, false, 0x10},
    {"Backslash", 51, Qt::Key_Backslash, 0x67E, false, 0xDC | place},
    {"Z", 52, Qt::Key_Z, 0x638, false, 'Z' | place},
    {"M", 58, Qt::Key_M, 0x67E, false, 'M' | place},
    {"Comma", 59, Qt::Key_Comma, 0x648, false, 0xBC | place},
    {"Period", 60, Qt::Key_Period, Qt::Key_Period, false, 0xBE | place},
    {"Slash", 61, Qt::Key_Slash, Qt::Key_Slash, false, 0xBF | place},
    {"KeypadMultiply", 63, Qt::Key_Asterisk, Qt::Key_Asterisk, true, 0x6A},
    {"AltLeft", 64, Qt::Key_Alt, Qt::Key_Alt, false, 0x12},
    {"Space", 65, Qt::Key_Space, Qt::Key_Space, false, 0x20},
    {"CapsLock", 66, Qt::Key_CapsLock, Qt::Key_CapsLock, false, 0x14},
    {"F1", 67, Qt::Key_F1, Qt::Key_F1, false, 0x70},
    {"NumLock", 77, Qt::Key_NumLock, Qt::Key_NumLock, false, 0x90},
    {"ScrollLock", 78, Qt::Key_ScrollLock, Qt::Key_ScrollLock, false, 0x91},
    {"Keypad7", 79, Qt::Key_7, 0x6F7, true, 0x67},
    {"KeypadSubtract", 82, Qt::Key_Minus, Qt::Key_Minus, true, 0x6D},
    {"KeypadAdd", 86, Qt::Key_Plus, Qt::Key_Plus, true, 0x6B},
    {"Keypad1", 87, Qt::Key_1, 0x6F1, true, 0x61},
    {"Keypad0", 90, Qt::Key_0, 0x6F0, true, 0x60},
    {"KeypadDecimal", 91, Qt::Key_Period, Qt::Key_Comma, true, 0x6E},
    {"KeypadEndWithoutNumLock", 87, Qt::Key_End, Qt::Key_End, true, 0x23},
    {"IsoExtraKey", 94, Qt::Key_Less, Qt::Key_Less, false, 0xE2 | place},
    {"F11", 95, Qt::Key_F11, Qt::Key_F11, false, 0x7A},
    {"KeypadEnter", 104, Qt::Key_Enter, Qt::Key_Enter, true, 0x0D | keyExtendedBit},
    {"ControlRight", 105, Qt::Key_Control, Qt::Key_Control, false, 0x11},
    {"KeypadDivide", 106, Qt::Key_Slash, Qt::Key_Slash, true, 0x6F},
    {"PrintScreen", 107, Qt::Key_Print, Qt::Key_Print, false, 0x2C},
    {"Home", 110, Qt::Key_Home, Qt::Key_Home, false, 0x24},
    {"Insert", 118, Qt::Key_Insert, Qt::Key_Insert, false, 0x2D},
    {"Delete", 119, Qt::Key_Delete, Qt::Key_Delete, false, 0x2E},
    {"Pause", 127, Qt::Key_Pause, Qt::Key_Pause, false, 0x13},
    {"SuperLeft", 133, Qt::Key_Super_L, Qt::Key_Super_L, false, 0x5B},
    {"SuperRight", 134, Qt::Key_Super_R, Qt::Key_Super_R, false, 0x5C},
    {"Menu", 135, Qt::Key_Menu, Qt::Key_Menu, false, 0x5D},
    {"F13", 191, Qt::Key_F13, Qt::Key_F13, false, 0x7C},
    {"F24", 202, Qt::Key_F24, Qt::Key_F24, false, 0x87},
};

TEST(KeyboardTableTest, EveryKeyGivesItsCodeWithAUsAndAPersianLayout) {
    for (const auto& key : board) {
        SCOPED_TRACE(key.name);
        const Qt::KeyboardModifiers modifiers = key.keypad ? Qt::KeypadModifier : Qt::NoModifier;
        const auto xkb = KeyPositionKind::xkbKeyCode;
        EXPECT_EQ(keyEventCode(key.us, modifiers, xkb, key.xkb), key.code);
        EXPECT_EQ(keyEventCode(key.persian, modifiers, xkb, key.xkb), key.code);
        // Windows names a character key's place by its scan code, 8 below the XKB key code.
        if (key.code & keyAtPlaceBit) {
            const auto windows = KeyPositionKind::windowsVirtualKey;
            EXPECT_EQ(keyEventCode(key.persian, modifiers, windows, key.xkb - 8), key.code);
        }
    }
}

TEST(KeyboardTableTest, AGermanLayoutSendsThePlacesOfItsKeys) {
    // Z sits where a US keyboard has Y, and the umlauts where it has punctuation.
    struct Case {
        std::uint32_t xkb;
        int qtKey;
        std::uint32_t code;
    };
    for (const auto& c : {Case{29, Qt::Key_Z, 'Y' | place}, Case{52, Qt::Key_Y, 'Z' | place},
                          Case{47, Qt::Key_Odiaeresis, 0xBA | place},
                          Case{20, Qt::Key_ssharp, 0xBD | place},
                          Case{61, Qt::Key_Minus, 0xBF | place}}) {
        EXPECT_EQ(keyEventCode(c.qtKey, Qt::NoModifier, KeyPositionKind::xkbKeyCode, c.xkb), c.code)
            << c.xkb;
    }
}

// The pointer as the host reads it: a fraction of the host's screen, which is where the picture
// is drawn (letterboxed or at actual size and scrolled), so a point of the picture lands on the
// same point of the host's screen whatever the scale.
struct PositionCase {
    const char* name;
    QSizeF picture;  // logical pixels at actual size
    QSizeF view;
    ScaleMode mode;
    QPointF scroll;
    QPointF position;
    QPointF fraction;
};

class PointerFractionTest : public ::testing::TestWithParam<PositionCase> {};

TEST_P(PointerFractionTest, IsAFractionOfThePictureAsDrawn) {
    const auto& c = GetParam();
    const QPointF got =
        pointerFraction(c.position, pictureRect(c.picture, c.view, c.mode, c.scroll), c.view);
    EXPECT_DOUBLE_EQ(got.x(), c.fraction.x());
    EXPECT_DOUBLE_EQ(got.y(), c.fraction.y());
}

constexpr auto fit = ScaleMode::fit;
constexpr auto actual = ScaleMode::actualSize;

INSTANTIATE_TEST_SUITE_P(
    Positions, PointerFractionTest,
    ::testing::Values(
        // Fit: a 1:1 picture in a 2:1 view is drawn at (50, 0) 100 x 100.
        PositionCase{"FitCentre", {10, 10}, {200, 100}, fit, {}, {100, 50}, {0.5, 0.5}},
        PositionCase{"FitPictureCorner", {10, 10}, {200, 100}, fit, {}, {150, 100}, {1, 1}},
        PositionCase{"FitQuarter", {10, 10}, {200, 100}, fit, {}, {75, 25}, {0.25, 0.25}},
        // On a bar: the nearest edge of the host's screen.
        PositionCase{"FitOnTheStartBar", {10, 10}, {200, 100}, fit, {}, {20, 40}, {0, 0.4}},
        PositionCase{"FitOnTheEndBar", {10, 10}, {200, 100}, fit, {}, {190, 40}, {1, 0.4}},
        // A 1920 x 1080 host in a 1280 x 680 view: 1208.9 x 680, centred.
        PositionCase{"FitFullHdCentre", {1920, 1080}, {1280, 680}, fit, {}, {640, 340}, {0.5, 0.5}},
        // No picture yet: the whole view stands for the host's screen.
        PositionCase{"NoPicture", {}, {200, 50}, fit, {}, {50, 25}, {0.25, 0.5}},
        PositionCase{"NoPictureClamped", {}, {200, 50}, fit, {}, {-30, 80}, {0, 1}},
        PositionCase{"EmptyView", {10, 10}, {0, 0}, fit, {}, {10, 10}, {0, 0}},
        // Actual size, not scrolled: the picture's pixel under the pointer.
        PositionCase{"ActualTopLeft", {400, 200}, {200, 100}, actual, {}, {100, 50}, {0.25, 0.25}},
        // Scrolled by (100, 50): the same view point is 100 and 50 pixels further on.
        PositionCase{"ActualScrolled", {400, 200}, {200, 100}, actual, {100, 50}, {100, 50},
                     {0.5, 0.5}},
        // Scrolled to the end: the view's corner is the picture's corner.
        PositionCase{"ActualScrolledToTheEnd", {400, 200}, {200, 100}, actual, {200, 100},
                     {200, 100}, {1, 1}},
        // An offset beyond the overhang is held at it.
        PositionCase{"ActualScrollClamped", {400, 200}, {200, 100}, actual, {999, -5}, {0, 0},
                     {0.5, 0}},
        // A picture smaller than the view is centred, with bars on every side.
        PositionCase{"ActualSmallCentred", {100, 50}, {200, 100}, actual, {30, 30}, {100, 50},
                     {0.5, 0.5}},
        PositionCase{"ActualSmallOnTheBar", {100, 50}, {200, 100}, actual, {}, {10, 90}, {0, 1}},
        // Wider than the view, lower than it: scrolled across, centred up and down.
        PositionCase{"ActualMixed", {400, 50}, {200, 100}, actual, {50, 0}, {150, 50},
                     {0.5, 0.5}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PictureRectTest, ActualSizeScrollsWithinTheOverhang) {
    EXPECT_EQ(maxScroll({400, 200}, {200, 100}), QPointF(200, 100));
    EXPECT_EQ(maxScroll({100, 300}, {200, 100}), QPointF(0, 200));
    EXPECT_EQ(pictureRect({400, 200}, {200, 100}, actual, {60, 40}), QRectF(-60, -40, 400, 200));
    EXPECT_EQ(pictureRect({400, 200}, {200, 100}, actual, {-1, 500}),
              QRectF(0, -100, 400, 200));
    EXPECT_EQ(pictureRect({100, 50}, {200, 100}, actual, {}), QRectF(50, 25, 100, 50));
    // Fit ignores the offset.
    EXPECT_EQ(pictureRect({400, 200}, {200, 200}, fit, {60, 40}), QRectF(0, 50, 200, 100));
    EXPECT_TRUE(pictureRect({}, {200, 100}, actual, {}).isEmpty());
}

TEST(ButtonNumberTest, PrefersPrimaryThenSecondaryThenMiddle) {
    EXPECT_EQ(buttonNumber(Qt::LeftButton), 0);
    EXPECT_EQ(buttonNumber(Qt::RightButton), 1);
    EXPECT_EQ(buttonNumber(Qt::MiddleButton), 2);
    EXPECT_EQ(buttonNumber(Qt::LeftButton | Qt::RightButton), 0);
    EXPECT_EQ(buttonNumber(Qt::RightButton | Qt::MiddleButton), 1);
    EXPECT_EQ(buttonNumber(Qt::BackButton), 0);
    EXPECT_EQ(buttonNumber(Qt::NoButton), 0);
}

struct ScrollCase {
    const char* name;
    QPoint pixelDelta;
    QPoint angleDelta;
    QPointF notches;
};

class ScrollNotchesTest : public ::testing::TestWithParam<ScrollCase> {};

TEST_P(ScrollNotchesTest, GivesNotchesAwayFromTheUserAsPositive) {
    const QPointF got = scrollNotches(GetParam().pixelDelta, GetParam().angleDelta);
    EXPECT_NEAR(got.x(), GetParam().notches.x(), 1e-9);
    EXPECT_NEAR(got.y(), GetParam().notches.y(), 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Wheel, ScrollNotchesTest,
    ::testing::Values(ScrollCase{"OneNotchAway", {}, {0, 120}, {0, 1}},
                      ScrollCase{"TwoNotchesTowardTheUser", {}, {0, -240}, {0, -2}},
                      ScrollCase{"TiltLeft", {}, {120, 0}, {-1, 0}},
                      ScrollCase{"TiltRight", {}, {-120, 0}, {1, 0}},
                      ScrollCase{"PixelsWinOverTheAngle", {0, 50}, {0, 120}, {0, 0.5}},
                      ScrollCase{"TouchpadSideways", {-30, 10}, {-36, 12}, {0.3, 0.1}},
                      ScrollCase{"Nothing", {}, {}, {0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LetterboxRectTest, FitsCentredWithTheAspectKept) {
    EXPECT_EQ(letterboxRect({200, 100}, {100, 100}), QRectF(0, 25, 100, 50));
    EXPECT_EQ(letterboxRect({100, 200}, {100, 100}), QRectF(25, 0, 50, 100));
    EXPECT_EQ(letterboxRect({50, 25}, {400, 100}), QRectF(100, 0, 200, 100));
    EXPECT_TRUE(letterboxRect({}, {100, 100}).isEmpty());
    EXPECT_TRUE(letterboxRect({100, 100}, {}).isEmpty());
}

}  // namespace
}  // namespace varnik::app
