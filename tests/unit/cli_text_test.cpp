// varnik-cli's text handling: whatever the peer sends is printed as one line of plain characters
// that cannot steer the terminal, and the viewer's control commands become the input events a
// mouse and keyboard would have sent.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "input_script.hpp"
#include "peer_text.hpp"

namespace varnik::cli {
namespace {

TEST(PeerText, ControlsAreEscapedAndTextIsKept) {
    struct Case {
        const char* what;
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"plain ASCII", "Office PC 2", "Office PC 2"},
        {"empty", "", ""},
        {"Persian and CJK letters", "\xd8\xa8\xd8\xb1\xd8\xaf\xdb\x8c\xd8\xa7 \xe6\x9c\xba",
         "\xd8\xa8\xd8\xb1\xd8\xaf\xdb\x8c\xd8\xa7 \xe6\x9c\xba"},
        {"emoji (4-byte UTF-8)", "pc \xf0\x9f\x96\xa5", "pc \xf0\x9f\x96\xa5"},
        {"ESC sequence and newline", "evil\x1b[2J\x1b[1;1Hnumber: 123 456\nok",
         "evil\\x1b[2J\\x1b[1;1Hnumber: 123 456\\nok"},
        // Octal escapes below: they end after three digits, so no literal needs splitting.
        {"carriage return, tab, bell, NUL", std::string("a\rb\tc\007d\000e", 9),
         "a\\rb\\tc\\x07d\\x00e"},
        {"DEL", "a\177b", "a\\x7fb"},
        {"C1 control as UTF-8 (CSI U+009B, NEL U+0085)", "a\302\2332Jb\302\205",
         "a\\u009b2Jb\\u0085"},
        {"C1 control as a lone byte", "a\2332J", "a\\x9b2J"},
        {"first character after C1 is kept (U+00A0)", "\xc2\xa0", "\xc2\xa0"},
        {"direction overrides (RLO, PDI)", "ab\342\200\256cd\342\201\251", "ab\\u202ecd\\u2069"},
        {"backslash cannot fake an escape", "\\x1b", "\\\\x1b"},
        {"truncated sequence at the end", "ok\xe2\x80", "ok\\xe2\\x80"},
        {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"surrogate half", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape_peer_text(c.text), c.shown) << c.what;
    }
}

TEST(PeerText, NoByteOfTheResultIsAControl) {
    // Every single byte and every two-byte sequence, so no lead/continuation combination slips
    // through as a raw control, C1 or stray byte.
    for (unsigned first = 0; first < 256; ++first) {
        for (unsigned second = 0; second < 256; ++second) {
            const std::string text{static_cast<char>(first), static_cast<char>(second)};
            const std::string shown = escape_peer_text(text);
            for (std::size_t i = 0; i < shown.size(); ++i) {
                const auto b = static_cast<unsigned char>(shown[i]);
                ASSERT_FALSE(b < 0x20 || b == 0x7f)
                    << "control byte from " << first << "," << second;
                // A byte of 0x80–0x9F may only stand as a continuation inside a valid sequence
                // that is not a C1 control, which here means after 0xC2 only for U+00A0 and up.
                if (b >= 0x80 && b <= 0x9f) {
                    ASSERT_GT(i, 0u);
                    ASSERT_NE(static_cast<unsigned char>(shown[i - 1]), 0xc2)
                        << "C1 control from " << first << "," << second;
                }
            }
        }
    }
}

ScriptedInput move(float x, float y) {
    ScriptedInput e;
    e.kind = "mouse_move";
    e.x = x;
    e.y = y;
    return e;
}
ScriptedInput button(std::uint8_t b, bool down) {
    ScriptedInput e;
    e.kind = "mouse_button";
    e.button = b;
    e.down = down;
    return e;
}
ScriptedInput scroll(float dy, float dx) {
    ScriptedInput e;
    e.kind = "mouse_scroll";
    e.dx = dx;
    e.dy = dy;
    return e;
}
ScriptedInput down(std::uint32_t code) {
    ScriptedInput e;
    e.kind = "key_down";
    e.code = code;
    return e;
}
ScriptedInput up(std::uint32_t code) {
    ScriptedInput e;
    e.kind = "key_up";
    e.code = code;
    return e;
}

TEST(InputScript, CommandsBecomeTheEventsOfAMouseAndKeyboard) {
    struct Case {
        const char* line;
        std::vector<ScriptedInput> events;
    };
    const Case cases[] = {
        {"/move 0.5 0.25", {move(0.5F, 0.25F)}},
        {"/move 0 1", {move(0, 1)}},
        {"/click", {button(0, true), button(0, false)}},
        {"/click right", {button(1, true), button(1, false)}},
        {"/click middle", {button(2, true), button(2, false)}},
        {"/wheel -2", {scroll(-2, 0)}},
        {"/wheel 0.25 3", {scroll(0.25F, 3)}},
        {"/key enter", {down(0x0D), up(0x0D)}},
        {"/key F5", {down(0x74), up(0x74)}},
        {"/key f24", {down(0x87), up(0x87)}},
        // Modifiers go down first and come up last, in reverse order.
        {"/key ctrl+c", {down(0x11), down(0x43), up(0x43), up(0x11)}},
        {"/key alt+tab", {down(0x12), down(0x09), up(0x09), up(0x12)}},
        {"/key ctrl+shift+esc", {down(0x11), down(0x10), down(0x1B), up(0x1B), up(0x10), up(0x11)}},
        {"/key ctrl++", {down(0x11), down(0xBB), up(0xBB), up(0x11)}},
        // The whole keyboard by name: punctuation, locks, the Windows keys and the keypad
        // (keypad Enter as the keypad's twin of Enter).
        {"/key slash", {down(0xBF), up(0xBF)}},
        {"/key semicolon", {down(0xBA), up(0xBA)}},
        {"/key bracketright", {down(0xDD), up(0xDD)}},
        {"/key oem102", {down(0xE2), up(0xE2)}},
        {"/key insert", {down(0x2D), up(0x2D)}},
        {"/key CapsLock", {down(0x14), up(0x14)}},
        {"/key numlock", {down(0x90), up(0x90)}},
        {"/key scrolllock", {down(0x91), up(0x91)}},
        {"/key pause", {down(0x13), up(0x13)}},
        {"/key rwin", {down(0x5C), up(0x5C)}},
        {"/key kp_0", {down(0x60), up(0x60)}},
        {"/key kp_9", {down(0x69), up(0x69)}},
        {"/key kp_add", {down(0x6B), up(0x6B)}},
        {"/key kp_multiply", {down(0x6A), up(0x6A)}},
        {"/key kp_subtract", {down(0x6D), up(0x6D)}},
        {"/key kp_decimal", {down(0x6E), up(0x6E)}},
        {"/key kp_divide", {down(0x6F), up(0x6F)}},
        {"/key kp_enter", {down(0x0200'000D), up(0x0200'000D)}},
        {"/key shift+kp_add", {down(0x10), down(0x6B), up(0x6B), up(0x10)}},
        {"/key f13", {down(0x7C), up(0x7C)}},
        // Letters by their key; capitals and shifted symbols with Shift around the key.
        {"/type aZ", {down(0x41), up(0x41), down(0x10), down(0x5A), up(0x5A), up(0x10)}},
        {"/type 1 !",
         {down(0x31), up(0x31), down(0x20), up(0x20), down(0x10), down(0x31), up(0x31), up(0x10)}},
        {"/type ./", {down(0xBE), up(0xBE), down(0xBF), up(0xBF)}},
        {"/type ?", {down(0x10), down(0xBF), up(0xBF), up(0x10)}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(is_input_command(c.line)) << c.line;
        auto events = parse_input_command(c.line);
        ASSERT_TRUE(events.has_value()) << c.line << ": " << events.error();
        EXPECT_EQ(*events, c.events) << c.line;
    }
}

TEST(InputScript, TypeGoesAsTextOnlyToAHostThatTakesIt) {
    const std::string persian = "/type \u0633\u0644\u0627\u0645\u060c \u200c \U0001F642 ok";
    // A host that takes typed text gets the text itself, whatever it holds.
    auto text = text_to_type(persian, true);
    ASSERT_TRUE(text.has_value() && text->has_value());
    EXPECT_EQ(text->value(), persian.substr(6));
    auto spaced = text_to_type("/type  two  spaces", true);
    ASSERT_TRUE(spaced.has_value() && spaced->has_value());
    EXPECT_EQ(spaced->value(), " two  spaces");
    for (const std::string& bad : {std::string("/type"), std::string("/type "),
                                  "/type " + std::string(max_typed_text_bytes + 1, 'a')}) {
        auto refused = text_to_type(bad, true);
        ASSERT_TRUE(refused.has_value()) << bad.size();
        EXPECT_FALSE(refused->has_value()) << bad.size();
    }
    EXPECT_TRUE(text_to_type("/type " + std::string(max_typed_text_bytes, 'a'), true)->has_value());
    // Other commands, and any /type to a host that does not take text, are key presses.
    for (const char* line : {"/key ctrl+c", "/typed x", "/move 0 0"}) {
        EXPECT_FALSE(text_to_type(line, true).has_value()) << line;
    }
    EXPECT_FALSE(text_to_type("/type ok", false).has_value());
    EXPECT_TRUE(parse_input_command("/type ok").has_value());
    auto refused = parse_input_command(persian);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("this host does not take typed text"), std::string::npos);
}

TEST(InputScript, MalformedCommandsSayWhatIsWrong) {
    const char* malformed[] = {
        "/move",
        "/move 0.5",
        "/move 1.5 0",
        "/move -0.1 0",
        "/move a b",
        "/move nan 0",
        "/click sideways",
        "/click left right",
        "/wheel",
        "/wheel x",
        "/wheel 1 2 3",
        "/key",
        "/key ctrl+nothing",
        "/key a b",
        "/type",
        "/type caf\xc3\xa9",
        "/type tab\there",
    };
    for (const char* line : malformed) {
        const std::string text = line;
        ASSERT_TRUE(is_input_command(text)) << text;
        auto events = parse_input_command(text);
        EXPECT_FALSE(events.has_value()) << text;
        if (!events) {
            EXPECT_FALSE(events.error().empty()) << text;
        }
    }
    // Chat that merely starts like a command is not one.
    for (const char* chat : {"/mover", "/types", "hello /move", "/keyboard"}) {
        EXPECT_FALSE(is_input_command(chat)) << chat;
    }
}

}  // namespace
}  // namespace varnik::cli
