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

// Characters that must not reach a file name: C0 and C1 controls, the characters Windows refuses
// in names, and the bidirectional embeddings, overrides and isolates, which would let a name such
// as "invoice\u202Efdp.exe" display as "invoiceexe.pdf".
bool is_replaced(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
        return true;
    }
    if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069)) {
        return true;
    }
    constexpr std::u32string_view forbidden = U"<>:\"|?*";
    return forbidden.find(c) != std::u32string_view::npos;
}

bool is_dot_or_space(char32_t c) {
    return c == U'.' || c == U' ';
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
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
    constexpr std::array<std::string_view, 4> plain{"CON", "PRN", "AUX", "NUL"};
    for (std::string_view name : plain) {
        if (upper == name) {
            return true;
        }
    }
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
           upper[3] >= '1' && upper[3] <= '9';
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
        }
    }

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
    trim_back(chars, is_dot_or_space);
    if (chars.empty()) {
        return std::nullopt;
    }

    std::vector<char32_t> stem(chars.begin(), std::find(chars.begin(), chars.end(), U'.'));
    trim_back(stem, is_white_space);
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
