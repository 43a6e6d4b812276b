// varnik-cli's escaping of text that comes from the other device: whatever the peer sends, it is
// printed as one line of plain characters that cannot steer the terminal.

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace varnik::cli
