/*
 * Turns UTF-8 text into key input: the bytes are decoded to code points, line ends and control
 * characters are normalised, and the result is mapped to X keysyms or UTF-16 units. Both outputs
 * share the same decoding and filtering, so malformed bytes reach either one as U+FFFD.
 * SpareKeycodes is separate state that assigns keysyms to a limited set of keycodes, reusing the
 * least recently lent one, until take_lent resets it.
 */
#include "desktop/text_keys.hpp"

#include <algorithm>

namespace varnik::desktop {
namespace {

constexpr char32_t replacement = 0xFFFD;
constexpr std::uint32_t keysym_return = 0xff0d;
constexpr std::uint32_t keysym_tab = 0xff09;
constexpr std::uint32_t unicode_keysym_base = 0x01000000;

bool is_character(char32_t point) {
    return point <= 0x10FFFF && (point < 0xD800 || point > 0xDFFF);
}

// Line ends and tabs as typed: "\r\n" and "\r" become '\n'; other C0 controls and DEL go.
template <class Out>
void for_each_typed(std::string_view utf8, Out out) {
    const std::u32string points = code_points(utf8);
    for (std::size_t i = 0; i < points.size(); ++i) {
        char32_t point = points[i];
        if (point == '\r') {
            // The '\n' that follows is emitted on the next pass, so "\r\n" yields one line end
            // while "\r\r\n" yields two.
            if (i + 1 < points.size() && points[i + 1] == '\n') {
                continue;
            }
            point = '\n';
        }
        if ((point < 0x20 && point != '\n' && point != '\t') || point == 0x7f) {
            continue;
        }
        out(point);
    }
}

}  // namespace

std::u32string code_points(std::string_view utf8) {
    std::u32string out;
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto lead = static_cast<std::uint8_t>(utf8[i]);
        std::size_t length = 1;
        char32_t point = lead;
        // The least value that needs this many bytes; anything lower is an overlong form, such as
        // C0 80 for zero, and is rejected below.
        char32_t smallest = 0;
        if (lead >= 0xF0 && lead <= 0xF7) {
            length = 4, point = lead & 0x07, smallest = 0x10000;
        } else if (lead >= 0xE0) {
            length = 3, point = lead & 0x0F, smallest = 0x800;
        } else if (lead >= 0xC0) {
            length = 2, point = lead & 0x1F, smallest = 0x80;
        } else if (lead >= 0x80) {
            out.push_back(replacement);
            ++i;
            continue;
        }
        // Leads from F8 up fall into the three-byte branch above and are turned away here. The
        // length test also keeps the continuation loop inside the text.
        if (lead >= 0xF8 || utf8.size() - i < length) {
            out.push_back(replacement);
            ++i;
            continue;
        }
        bool ok = true;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<std::uint8_t>(utf8[i + k]);
            ok = ok && (next & 0xC0) == 0x80;
            // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
            point = (point << 6) | (next & 0x3F);
        }
        if (!ok || point < smallest || !is_character(point)) {
            out.push_back(replacement);
            // Only the lead is skipped, so decoding resumes at the very next byte and a valid
            // character after a broken sequence is kept; stray continuation bytes each give their
            // own U+FFFD.
            ++i;
            continue;
        }
        out.push_back(point);
        i += length;
    }
    return out;
}

std::optional<std::uint32_t> keysym_of_code_point(char32_t point) {
    if (point == '\n') {
        return keysym_return;
    }
    if (point == '\t') {
        return keysym_tab;
    }
    if (point < 0x20 || (point >= 0x7f && point < 0xa0) || !is_character(point)) {
        return std::nullopt;
    }
    // Latin-1 characters have keysyms of their own, equal to their code points.
    if (point <= 0xff) {
        return static_cast<std::uint32_t>(point);
    }
    // For example, U+20AC becomes 0x010020AC.
    return unicode_keysym_base + static_cast<std::uint32_t>(point);
}

std::vector<std::uint32_t> typed_keysyms(std::string_view utf8) {
    std::vector<std::uint32_t> out;
    for_each_typed(utf8, [&out](char32_t point) {
        if (auto keysym = keysym_of_code_point(point)) {
            out.push_back(*keysym);
        }
    });
    return out;
}

std::optional<SpareKeycodes::Lent> SpareKeycodes::lend(std::uint32_t keysym) {
    if (spare_.empty()) {
        return std::nullopt;
    }
    // Counting starts at 1, which leaves 0 to mean never used in the search below.
    ++uses_;
    if (auto held = holder_.find(keysym); held != holder_.end()) {
        last_used_[held->second] = uses_;
        return Lent{held->second, false};
    }
    // Least recently used; a keycode never used counts as oldest, first come first.
    std::uint8_t keycode = spare_.front();
    std::uint64_t oldest = UINT64_MAX;
    for (const std::uint8_t candidate : spare_) {
        const auto used = last_used_.find(candidate);
        const std::uint64_t when = used == last_used_.end() ? 0 : used->second;
        // Strictly less, so ties go to the earlier entry in spare_. With keycodes 10 and 11,
        // lending a, b, a, c gives 10, 11, 10 and then 11, as b is the older use.
        if (when < oldest) {
            oldest = when;
            keycode = candidate;
        }
    }
    if (auto previous = carried_.find(keycode); previous != carried_.end()) {
        // Keeps holder_ and carried_ inverse to each other; otherwise the displaced keysym would
        // still find this keycode and be lent it without a remap.
        holder_.erase(previous->second);
    }
    carried_[keycode] = keysym;
    holder_[keysym] = keycode;
    last_used_[keycode] = uses_;
    return Lent{keycode, true};
}

std::vector<std::uint8_t> SpareKeycodes::take_lent() {
    std::vector<std::uint8_t> lent;
    for (const auto& [keycode, keysym] : carried_) {
        lent.push_back(keycode);
    }
    // The map's iteration order is unspecified; sorting makes the result predictable.
    std::sort(lent.begin(), lent.end());
    holder_.clear();
    carried_.clear();
    last_used_.clear();
    uses_ = 0;
    return lent;
}

std::u16string utf16_units(std::string_view utf8) {
    std::u16string out;
    for_each_typed(utf8, [&out](char32_t point) {
        if (point >= 0x10000) {
            // Surrogate pair: U+1F600 leaves 0xF600, whose upper bits 0x3D give D83D and lower ten
            // bits 0x200 give DE00.
            const char32_t v = point - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(point));
        }
    });
    return out;
}

}  // namespace varnik::desktop
