// The clipboard's text conversions: UTF-16 as the Windows clipboard keeps it, Latin-1 for X11's
// STRING, and the repair of malformed UTF-8.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/clipboard_text.hpp"

namespace varnik::desktop {
namespace {

// U+FFFD in UTF-8.
const std::string fffd = "\xEF\xBF\xBD";

// The name becomes part of the test's name through the lambda at the instantiation, so it must be
// unique and hold only letters, digits and underscores. Both texts are string objects because they
// carry their length, so a NUL inside can be compared too.
struct Utf16Case {
    const char* name;
    std::u16string utf16;
    std::string utf8;
};

class Utf16ToUtf8 : public ::testing::TestWithParam<Utf16Case> {};

TEST_P(Utf16ToUtf8, Converts) {
    EXPECT_EQ(utf16_to_utf8(GetParam().utf16), GetParam().utf8);
}

// U+1F600 is the pair D83D DE00: less 0x10000 it leaves 0xF600, whose upper ten bits are 0x3D and
// lower ten 0x200. In HighBeforeHigh the first D83D must become U+FFFD without swallowing the unit
// after it, because that second D83D still pairs with DE00.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf16ToUtf8,
    ::testing::Values(
        Utf16Case{"Empty", u"", ""}, Utf16Case{"Ascii", u"copy me", "copy me"},
        Utf16Case{"TwoAndThreeBytes", u"\u00e9\u20ac\u0633\u0644\u0627\u0645",
                  "\xC3\xA9\xE2\x82\xAC\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85"},
        Utf16Case{"LastOfEachLength", u"\u007f\u07ff\uffff", "\x7F\xDF\xBF\xEF\xBF\xBF"},
        Utf16Case{"SurrogatePair", u"a\U0001F600b",
                  "a\xF0\x9F\x98\x80"
                  "b"},
        Utf16Case{"HighestCodePoint", u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
        Utf16Case{"LoneHighAtEnd", std::u16string{u'x', char16_t(0xd83d)}, "x" + fffd},
        Utf16Case{"LoneLowAlone", std::u16string{char16_t(0xde00), u'y'}, fffd + "y"},
        Utf16Case{"HighBeforeHigh",
                  std::u16string{char16_t(0xd83d), char16_t(0xd83d), char16_t(0xde00)},
                  fffd + "\xF0\x9F\x98\x80"},
        Utf16Case{"LowBeforeHigh", std::u16string{char16_t(0xde00), char16_t(0xd83d)}, fffd + fffd},
        Utf16Case{"EmbeddedNulKept", std::u16string{u'a', u'\0', u'b'}, std::string("a\0b", 3)}),
    [](const auto& info) { return info.param.name; });

struct Utf8Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
};

class Utf8ToUtf16 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8ToUtf16, Converts) {
    EXPECT_EQ(utf8_to_utf16(GetParam().utf8), GetParam().utf16);
}

// The way back through UTF-16 loses nothing once the text is repaired, so any difference comes
// from the repair itself. For "a\x80z" both sides give a, U+FFFD, z.
TEST_P(Utf8ToUtf16, RepairsLikeValidUtf8) {
    // Both functions treat malformed input the same way.
    EXPECT_EQ(utf16_to_utf8(utf8_to_utf16(GetParam().utf8)), valid_utf8(GetParam().utf8));
}

// The number of replacements matters here. After E0 only A0 to BF may follow, after ED only 80 to
// 9F and after F4 only 80 to 8F, so in those cases no two bytes form a beginning and each byte
// gets its own U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8ToUtf16,
    ::testing::Values(
        Utf8Case{"Empty", "", u""},
        Utf8Case{"Persian", "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85", u"\u0633\u0644\u0627\u0645"},
        Utf8Case{"Emoji", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", u"\U0001F44D\U0001F3FD"},
        Utf8Case{"LoneContinuation", "a\x80z", u"a\ufffdz"},
        Utf8Case{"OverlongSlash", "\xC0\xAF", u"\ufffd\ufffd"},
        Utf8Case{"OverlongThreeBytes", "\xE0\x80\xAF", u"\ufffd\ufffd\ufffd"},
        Utf8Case{"EncodedSurrogate", "\xED\xA0\x80", u"\ufffd\ufffd\ufffd"},
        Utf8Case{"AboveMaximum", "\xF4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},
        Utf8Case{"InvalidLeadBytes", "\xF5\xFF", u"\ufffd\ufffd"},
        // A cut sequence is one replacement for its well-formed beginning.
        Utf8Case{"CutFourByteAtEnd", "x\xF0\x9F\x98", u"x\ufffd"},
        Utf8Case{"CutThreeByteBeforeAscii",
                 "\xE2\x82"
                 "a",
                 u"\ufffda"},
        Utf8Case{"ReplacementCharacterItself", "\xEF\xBF\xBD", u"\ufffd"}),
    [](const auto& info) { return info.param.name; });

// The text already holds a U+FFFD and a NUL: neither may count as damage or end the text. The NUL
// is appended as a string of its own because a literal converted to a string would stop there.
TEST(Utf8Repair, KeepsWellFormedTextByteForByte) {
    const std::string text =
        "plain \xD8\xB3\xD9\x84\xD8\xA7\xD9\x85 \xF0\x9F\x98\x80 \xEF\xBF\xBD" +
        std::string(1, '\0') + "end";
    EXPECT_EQ(valid_utf8(text), text);
}

TEST(Utf8Repair, ReplacesEachMalformedPart) {
    // FF can't start a sequence and gives one U+FFFD; F0 9F is a cut beginning and gives one for
    // both bytes. The literals are split because b and c are hex digits and would be read into the
    // escape before them.
    EXPECT_EQ(valid_utf8("a\xFF"
                         "b\xF0\x9F"
                         "c"),
              "a" + fffd + "b" + fffd + "c");
}

// A clipboard memory block: the units followed by `extra` bytes of slack (memory blocks are
// often larger than asked for), starting at an odd address when `misaligned`.
std::vector<unsigned char> block(const std::u16string& units, std::size_t extra, bool misaligned) {
    // The one byte beyond the slack leaves room for the shift to an odd address. The filler isn't
    // zero, so it can't pass for a terminating NUL when a read goes too far.
    std::vector<unsigned char> bytes(units.size() * 2 + extra + 1, 0xAB);
    // Copied as bytes, since storing char16_t units at an odd address would be undefined
    // behaviour.
    std::memcpy(bytes.data() + (misaligned ? 1 : 0), units.data(), units.size() * 2);
    return bytes;
}

// Size and content are separate so that a block can end before its text does. Keep byte_size
// within two bytes per unit, or the filler comes into the range being read.
struct BlockCase {
    const char* name;
    std::u16string units;   // the block's content, NUL units included
    std::size_t byte_size;  // what the block's handle reports
    std::string expected;
};

class ClipboardBlock : public ::testing::TestWithParam<BlockCase> {};

TEST_P(ClipboardBlock, ReadsUpToNulOrSize) {
    for (bool misaligned : {false, true}) {
        auto bytes = block(GetParam().units, 0, misaligned);
        EXPECT_EQ(
            clipboard_utf16_to_utf8(bytes.data() + (misaligned ? 1 : 0), GetParam().byte_size),
            GetParam().expected)
            << (misaligned ? "misaligned" : "aligned");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClipboardBlock,
    ::testing::Values(BlockCase{"TerminatedText", std::u16string(u"hi \u0633\0", 5), 10,
                                "hi \xD8\xB3"},
                      BlockCase{"CutAtEmbeddedNul", std::u16string(u"ab\0cd\0", 6), 12, "ab"},
                      BlockCase{"EmptyText", std::u16string(u"\0", 1), 2, ""},
                      BlockCase{"ZeroSizedBlock", u"abc", 0, ""},
                      // Without a terminating NUL the size bounds the text.
                      BlockCase{"UnterminatedUpToSize", u"abcd", 8, "abcd"},
                      BlockCase{"SizeShorterThanText", u"abcd", 4, "ab"},
                      BlockCase{"OddSizeDropsHalfUnit", u"abcd", 7, "abc"},
                      BlockCase{"PairCutBySize", u"a\U0001F600", 4, "a" + fffd},
                      BlockCase{"UnpairedSurrogate", std::u16string{u'a', char16_t(0xdc00), u'\0'},
                                6, "a" + fffd}),
    [](const auto& info) { return info.param.name; });

// A Latin-1 byte is its own code point, so those from 80 up take two bytes in UTF-8: E9 becomes C3
// A9.
TEST(Latin1, ConvertsBothWays) {
    const std::string latin1 = "caf\xE9 \xA0\xFF" + std::string(1, '\0') + "!";
    const std::string utf8 = "caf\xC3\xA9 \xC2\xA0\xC3\xBF" + std::string(1, '\0') + "!";
    EXPECT_EQ(latin1_to_utf8(latin1), utf8);
    EXPECT_EQ(utf8_to_latin1(utf8), latin1);
}

// One question mark stands for a whole character, whether it took two, three or four bytes. The
// stray 80 is malformed UTF-8 and gets one as well, rather than passing through as the Latin-1
// byte 80.
TEST(Latin1, MarksWhatItCannotHold) {
    EXPECT_EQ(utf8_to_latin1("\xD8\xB3 \xE2\x82\xAC \xF0\x9F\x98\x80 \x80"), "? ? ? ?");
}

}  // namespace
}  // namespace varnik::desktop
