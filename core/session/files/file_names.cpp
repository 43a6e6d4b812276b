#include "session/files/file_names.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace varnik::session::files {

namespace {

constexpr char32_t replacement_char = 0xFFFD;

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF); each invalid sequence
// becomes one U+FFFD and decoding resumes at the next byte that could start a character.
std::vector<char32_t> decode_utf8(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t value = 0;
        char32_t minimum = 0;
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            value = lead & 0x1F;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            value = lead & 0x0F;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            value = lead & 0x07;
            minimum = 0x10000;
        } else {
            out.push_back(replacement_char);
            ++i;
            continue;
        }
        std::size_t taken = 1;
        while (taken < length && i + taken < text.size() &&
               (static_cast<unsigned char>(text[i + taken]) & 0xC0) == 0x80) {
            value = (value << 6) | (static_cast<unsigned char>(text[i + taken]) & 0x3F);
            ++taken;
        }
        const bool valid = taken == length && value >= minimum && value <= 0x10FFFF &&
                           !(value >= 0xD800 && value <= 0xDFFF);
        out.push_back(valid ? value : replacement_char);
        i += taken;
    }
    return out;
}

std::size_t utf8_length(char32_t c) {
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string encode_utf8(const std::vector<char32_t>& chars) {
    std::string out;
    out.reserve(chars.size());
    for (char32_t c : chars) {
        append_utf8(out, c);
    }
    return out;
}

constexpr char32_t zero_width_non_joiner = 0x200C;

struct CharRange {
    char32_t first;
    char32_t last;
};

// Characters drawn as nothing or that change how the text around them is drawn: every format
// character (the bidirectional marks, embeddings, overrides and isolates among them, which would
// let "invoice\u202Efdp.exe" display as "invoiceexe.pdf"), the line and paragraph separators,
// and the other default-ignorable characters (fillers, variation selectors, tags). The
// zero-width non-joiner is not here: Persian words need it (see `tidy_non_joiners`).
constexpr auto invisible_ranges = std::to_array<CharRange>({
    {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x115F, 0x1160},   {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x200B, 0x200B},
    {0x200D, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x206F},   {0x3164, 0x3164},
    {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
});

bool is_invisible(char32_t c) {
    const auto after = std::upper_bound(
        invisible_ranges.begin(), invisible_ranges.end(), c,
        [](char32_t value, const CharRange& range) { return value < range.first; });
    return after != invisible_ranges.begin() && c <= std::prev(after)->last;
}

// Characters that must not reach a file name: C0 and C1 controls, the characters Windows refuses
// in names, and the invisible ones above.
bool is_replaced(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
        return true;
    }
    if (is_invisible(c)) {
        return true;
    }
    constexpr std::u32string_view forbidden = U"<>:\"|?*";
    return forbidden.find(c) != std::u32string_view::npos;
}

// The spaces of Unicode other than the controls (which are replaced): each run of them becomes
// one ASCII space, so that no stretch of blanks pushes the real extension out of sight.
bool is_space(char32_t c) {
    return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool is_dot_or_space(char32_t c) {
    return c == U'.' || c == U' ';
}

bool is_dot_space_or_non_joiner(char32_t c) {
    return is_dot_or_space(c) || c == zero_width_non_joiner;
}

// The zero-width non-joiner is kept only where a Persian word has it: once, between two
// characters that are neither spaces nor full stops. A run of them is cut to one, and a run at
// either end of the name or beside a space or full stop is removed.
void tidy_non_joiners(std::vector<char32_t>& chars) {
    std::vector<char32_t> kept;
    kept.reserve(chars.size());
    std::size_t i = 0;
    while (i < chars.size()) {
        if (chars[i] != zero_width_non_joiner) {
            kept.push_back(chars[i]);
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < chars.size() && chars[end] == zero_width_non_joiner) {
            ++end;
        }
        const bool inside_a_word = i > 0 && end < chars.size() && !is_dot_or_space(chars[i - 1]) &&
                                   !is_dot_or_space(chars[end]);
        if (inside_a_word) {
            kept.push_back(zero_width_non_joiner);
        }
        i = end;
    }
    chars = std::move(kept);
}

void collapse_spaces(std::vector<char32_t>& chars) {
    const auto end = std::unique(chars.begin(), chars.end(),
                                 [](char32_t a, char32_t b) { return a == U' ' && b == U' '; });
    chars.erase(end, chars.end());
}

void trim_back(std::vector<char32_t>& chars, bool (*drop)(char32_t)) {
    while (!chars.empty() && drop(chars.back())) {
        chars.pop_back();
    }
}

char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

bool is_reserved_device_name(std::string_view stem) {
    std::string upper;
    for (char c : stem) {
        upper.push_back(ascii_upper(c));
    }
    constexpr std::array<std::string_view, 6> plain{"CON", "PRN",    "AUX",
                                                    "NUL", "CONIN$", "CONOUT$"};
    if (std::find(plain.begin(), plain.end(), upper) != plain.end()) {
        return true;
    }
    if (!upper.starts_with("COM") && !upper.starts_with("LPT")) {
        return false;
    }
    // A digit, or one of the superscripts one, two and three, which Windows takes as digits.
    constexpr std::array<std::string_view, 3> superscripts{"\u00B9", "\u00B2", "\u00B3"};
    const std::string_view number = std::string_view(upper).substr(3);
    return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') ||
           std::find(superscripts.begin(), superscripts.end(), number) != superscripts.end();
}

std::optional<std::string> sanitize_file_name(std::string_view name) {
    const std::size_t slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) {
        name.remove_prefix(slash + 1);
    }
    std::vector<char32_t> chars = decode_utf8(name);
    for (char32_t& c : chars) {
        if (is_replaced(c)) {
            c = U'_';
        } else if (is_space(c)) {
            c = U' ';
        }
    }
    // Non-joiners first: one removed beside a space must not leave two spaces behind.
    tidy_non_joiners(chars);
    collapse_spaces(chars);

    std::size_t first = 0;
    while (first < chars.size() && is_dot_or_space(chars[first])) {
        ++first;
    }
    chars.erase(chars.begin(), chars.begin() + static_cast<std::ptrdiff_t>(first));
    trim_back(chars, is_dot_or_space);

    std::size_t kept = 0;
    std::size_t bytes = 0;
    while (kept < chars.size() && kept < max_name_chars &&
           bytes + utf8_length(chars[kept]) <= max_name_bytes) {
        bytes += utf8_length(chars[kept]);
        ++kept;
    }
    chars.resize(kept);
    // The cut may have ended the name on a non-joiner.
    trim_back(chars, is_dot_space_or_non_joiner);
    if (chars.empty()) {
        return std::nullopt;
    }

    std::vector<char32_t> stem(chars.begin(), std::find(chars.begin(), chars.end(), U'.'));
    trim_back(stem, is_space);
    if (is_reserved_device_name(encode_utf8(stem))) {
        return std::nullopt;
    }
    return encode_utf8(chars);
}

std::string name_candidate(std::string_view name, unsigned n) {
    if (n == 0) {
        return std::string(name);
    }
    const std::size_t dot = name.rfind('.');
    // A leading full stop starts a hidden name, not an extension.
    const std::size_t split = (dot == std::string_view::npos || dot == 0) ? name.size() : dot;
    std::string candidate(name.substr(0, split));
    candidate += " (";
    candidate += std::to_string(n);
    candidate += ")";
    candidate += name.substr(split);
    return candidate;
}

std::string to_valid_utf8(std::string_view text) {
    return encode_utf8(decode_utf8(text));
}

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(
        std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return to_valid_utf8(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

}  // namespace varnik::session::files
