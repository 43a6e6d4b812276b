#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/text_keys.hpp"

namespace varnik::desktop {
namespace {

constexpr std::uint32_t unicode(char32_t point) {
    return 0x01000000 + static_cast<std::uint32_t>(point);
}

TEST(TextKeys, KeysymsOfTypedText) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::uint32_t> keysyms;
    };
    const Case cases[] = {
        {"Persian with ZWNJ and an emoji",
         "\u0633\u0644\u0627\u0645\u060c \u200c \U0001F642",
         {unicode(0x633), unicode(0x644), unicode(0x627), unicode(0x645), unicode(0x60c), ' ',
          unicode(0x200c), ' ', unicode(0x1F642)}},
        {"ASCII and Latin-1 keep their own keysyms", "o\u00e9K\u00ff\u0100",
         {'o', 0xe9, 'K', 0xff, unicode(0x100)}},
        {"line ends press Return once, tabs Tab", "a\r\nb\rc\nd\te",
         {'a', 0xff0d, 'b', 0xff0d, 'c', 0xff0d, 'd', 0xff09, 'e'}},
        {"other controls, DEL and C1 controls are left out",
         std::string("x\x01\x1b\x7fy\0z\u0085", 9), {'x', 'y', 'z'}},
        {"invalid UTF-8 becomes U+FFFD", "a\xc3(\xed\xa0\x80",
         {'a', unicode(0xfffd), '(', unicode(0xfffd), unicode(0xfffd), unicode(0xfffd)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(typed_keysyms(c.text), c.keysyms);
    }
    EXPECT_EQ(keysym_of_code_point(0xD800), std::nullopt);
    EXPECT_EQ(keysym_of_code_point(0x110000), std::nullopt);
}

// Plays typing against a client that reads every press with the mapping of the moment it reads
// it, `lag` presses after the press was made: what it reads must be what was typed.
std::vector<std::uint32_t> read_late(SpareKeycodes& spare, const std::vector<std::uint32_t>& text,
                                     std::size_t lag) {
    std::map<std::uint8_t, std::uint32_t> mapping;  // the server's
    std::vector<std::uint8_t> pressed;
    std::vector<std::uint32_t> read;
    for (const std::uint32_t keysym : text) {
        const auto lent = spare.lend(keysym);
        if (!lent) {
            return read;
        }
        if (lent->remap) {
            mapping[lent->keycode] = keysym;
        }
        pressed.push_back(lent->keycode);
        if (pressed.size() > lag) {
            read.push_back(mapping[pressed[pressed.size() - 1 - lag]]);
        }
    }
    for (std::size_t i = pressed.size() > lag ? pressed.size() - lag : 0; i < pressed.size(); ++i) {
        read.push_back(mapping[pressed[i]]);
    }
    return read;
}

TEST(TextKeys, SpareKeycodesAreReusedLeastRecentlyFirst) {
    SpareKeycodes spare({200, 201, 202});
    // A keysym keeps its keycode; a new one takes the keycode used longest ago.
    EXPECT_EQ(spare.lend(unicode('a')), (SpareKeycodes::Lent{200, true}));
    EXPECT_EQ(spare.lend(unicode('b')), (SpareKeycodes::Lent{201, true}));
    EXPECT_EQ(spare.lend(unicode('a')), (SpareKeycodes::Lent{200, false}));
    EXPECT_EQ(spare.lend(unicode('c')), (SpareKeycodes::Lent{202, true}));
    EXPECT_EQ(spare.lend(unicode('d')), (SpareKeycodes::Lent{201, true}));  // b was oldest
    EXPECT_EQ(spare.lend(unicode('b')), (SpareKeycodes::Lent{200, true}));
    EXPECT_EQ(spare.take_lent(), (std::vector<std::uint8_t>{200, 201, 202}));
    EXPECT_EQ(spare.take_lent(), std::vector<std::uint8_t>{});
    // After giving them back, the first keycode is lent first again.
    EXPECT_EQ(spare.lend(unicode('z')), (SpareKeycodes::Lent{200, true}));

    SpareKeycodes none({});
    EXPECT_EQ(none.lend(unicode('a')), std::nullopt);
}

TEST(TextKeys, ALateReaderSeesWhatWasTyped) {
    // "سلام، دنیا ‌ 🙂 ok" has 13 distinct characters; Xvfb leaves 18 keycodes spare.
    const auto text = typed_keysyms(
        "\u0633\u0644\u0627\u0645\u060c \u062f\u0646\u06cc\u0627 \u200c \U0001F642 ok");
    std::vector<std::uint8_t> eighteen;
    for (std::uint8_t k = 100; k < 118; ++k) {
        eighteen.push_back(k);
    }
    for (std::size_t lag : {0u, 1u, 5u, 17u}) {
        SCOPED_TRACE(lag);
        SpareKeycodes spare(eighteen);
        EXPECT_EQ(read_late(spare, text, lag), text);
    }
    // With fewer keycodes than distinct characters, a reader that keeps up still reads right.
    SpareKeycodes few({1, 2});
    EXPECT_EQ(read_late(few, text, 0), text);
}

TEST(TextKeys, Utf16UnitsForUnicodeTyping) {
    EXPECT_EQ(utf16_units("\u0633\u200c\U0001F642\r\nx\x07"),
              (std::u16string{u'\u0633', u'\u200c', 0xD83D, 0xDE42, u'\n', u'x'}));
}

}  // namespace
}  // namespace varnik::desktop
