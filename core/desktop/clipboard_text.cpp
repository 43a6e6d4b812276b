/*
 * Converts text between UTF-16, Latin-1 and UTF-8, putting a substitute where the input is
 * malformed. The functions that read UTF-8 share one loop: decode_utf8 reports a code point and
 * the bytes it took, the caller writes the character in its target form and drops those bytes. The
 * length is at least 1, so the loop ends. No state is kept between calls.
 */
#include "desktop/clipboard_text.hpp"

#include <cstdint>
#include <cstring>

namespace varnik::desktop {
namespace {

constexpr char32_t replacement = 0xfffd;

// `valid` tells a malformed sequence from a genuine U+FFFD in the text, as both carry the same
// code point.
struct Decoded {
    char32_t code_point;  // `replacement` for a malformed sequence
    std::size_t length;   // bytes consumed, at least 1
    bool valid = true;
};

// Decodes one character at the start of `text` (not empty). A malformed sequence consumes its
// longest well-formed beginning (at least one byte), which becomes one U+FFFD.
Decoded decode_utf8(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) {
        return {lead, 1};
    }
    std::size_t length = 0;
    char32_t value = 0;
    // The allowed range of the second byte excludes overlong forms, surrogates and values
    // above U+10FFFF.
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        value = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        value = lead & 0x0f;
        // For example, E0 9F BF would give U+07FF, which two bytes can already hold.
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        value = lead & 0x07;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else {
        return {replacement, 1, false};
    }
    for (std::size_t i = 1; i < length; ++i) {
        // The text ends inside the sequence: E2 82 alone reports length 2, so both bytes together
        // become one substitute.
        if (i >= text.size()) {
            return {replacement, i, false};
        }
        const std::uint8_t next = byte(i);
        const bool fits = i == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xbf);
        if (!fits) {
            // The byte that does not fit is left for the next call, since it may start a
            // character: with E2 41 only E2 is consumed and the A survives.
            return {replacement, i, false};
        }
        value = (value << 6) | (next & 0x3f);
    }
    return {value, length};
}

// Expects no surrogates; the callers have replaced or rejected them before. U+20AC takes the
// three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
}

bool is_high_surrogate(char16_t u) {
    return u >= 0xd800 && u <= 0xdbff;
}
bool is_low_surrogate(char16_t u) {
    return u >= 0xdc00 && u <= 0xdfff;
}

}  // namespace

std::string utf16_to_utf8(std::u16string_view text) {
    std::string out;
    // One unit needs at most 3 bytes and a surrogate pair 4 for its two units, so the string does
    // not have to grow.
    out.reserve(text.size() * 3);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        // Each half of a pair carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
        // U+1F600. The bound check comes before the look at the next unit, so a high surrogate at
        // the very end counts as unpaired.
        if (is_high_surrogate(unit) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
            const char32_t c =
                0x10000 + ((char32_t{unit} - 0xd800) << 10) + (char32_t{text[i + 1]} - 0xdc00);
            append_utf8(out, c);
            ++i;
        } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
            append_utf8(out, replacement);
        } else {
            append_utf8(out, unit);
        }
    }
    return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
    std::u16string out;
    // No sequence yields more units than it has bytes; the longest, 4 bytes, yields two.
    out.reserve(text.size());
    while (!text.empty()) {
        const Decoded d = decode_utf8(text);
        if (d.code_point >= 0x10000) {
            // The reverse of the pairing above: U+1F600 leaves 0xF600, whose upper bits 0x3D and
            // lower ten bits 0x200 give D83D DE00.
            const char32_t v = d.code_point - 0x10000;
            out.push_back(static_cast<char16_t>(0xd800 + (v >> 10)));
            out.push_back(static_cast<char16_t>(0xdc00 + (v & 0x3ff)));
        } else {
            out.push_back(static_cast<char16_t>(d.code_point));
        }
        text.remove_prefix(d.length);
    }
    return out;
}

std::string clipboard_utf16_to_utf8(const void* data, std::size_t byte_size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    // An odd last byte is ignored: 7 bytes hold 3 units. The bound also ends the loop when the
    // block has no NUL.
    const std::size_t max_units = byte_size / 2;
    std::u16string units;
    for (std::size_t i = 0; i < max_units; ++i) {
        char16_t unit;
        // Copied unit by unit: the block need not be aligned for char16_t.
        std::memcpy(&unit, bytes + i * 2, sizeof unit);
        if (unit == 0) {
            break;
        }
        units.push_back(unit);
    }
    return utf16_to_utf8(units);
}

std::string latin1_to_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) {
        // A Latin-1 byte equals its code point. Without the unsigned cast, 0xE9 in a signed char
        // would turn into a huge value and take the four-byte branch.
        append_utf8(out, static_cast<unsigned char>(c));
    }
    return out;
}

std::string utf8_to_latin1(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const Decoded d = decode_utf8(text);
        // U+FFFD lies above 0xff, so malformed input becomes '?' without a test of its own.
        out.push_back(d.code_point <= 0xff ? static_cast<char>(d.code_point) : '?');
        text.remove_prefix(d.length);
    }
    return out;
}

std::string valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const Decoded d = decode_utf8(text);
        if (!d.valid) {
            append_utf8(out, replacement);
        } else {
            out.append(text.substr(0, d.length));
        }
        text.remove_prefix(d.length);
    }
    return out;
}

}  // namespace varnik::desktop
