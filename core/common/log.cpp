/*
 * Sets up the default logger and turns foreign text into a single harmless-looking line. escaped()
 * works from the front of its input: decode_utf8 takes one character, must_escape decides whether
 * it may pass, and append_escape writes the substitute. Each round drops at least one byte, so the
 * loop ends for any input.
 */
#include "common/log.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <spdlog/sinks/stdout_color_sinks.h>

namespace varnik::log {

void init() {
    static std::once_flag once;
    // Creating a logger under a name that is already registered throws, so the body must run once;
    // concurrent callers wait until it is done.
    std::call_once(once, [] {
        auto level = spdlog::level::info;
        if (const char* wanted = std::getenv("VARNIK_LOG"); wanted != nullptr && *wanted != '\0') {
            level = spdlog::level::from_str(wanted);
        }
        spdlog::set_default_logger(spdlog::stderr_color_mt("varnik"));
        spdlog::set_level(level);
    });
}

namespace {

struct CodePoint {
    char32_t value = 0;
    std::size_t length = 0;  // bytes of its UTF-8 form
};

// The well-formed UTF-8 sequence at the start of `text` (no overlong forms, no surrogates,
// nothing above U+10FFFF), or nothing.
std::optional<CodePoint> decode_utf8(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    // Reads the first byte unchecked, so `text` must not be empty.
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) {
        return CodePoint{lead, 1};
    }
    std::size_t length = 0;
    char32_t value = 0;
    std::uint8_t low = 0x80;  // the range of the second byte, narrower after some leads
    std::uint8_t high = 0xBF;
    // 0x80 to 0xBF only continue a character, and 0xC0 and 0xC1 could only begin overlong forms,
    // so none of them counts as a lead.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        // E0 80 would encode a value below U+0800, and ED A0 would begin a surrogate.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return std::nullopt;
    }
    if (text.size() < length) {
        return std::nullopt;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const std::uint8_t b = byte(i);
        if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) {
            return std::nullopt;
        }
        // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        value = (value << 6) | (b & 0x3F);
    }
    return CodePoint{value, length};
}

// Controls a terminal acts on, and the explicit direction marks that let text reorder what
// follows it on the line.
bool must_escape(char32_t c) {
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

void append_escape(std::string& out, char32_t c) {
    switch (c) {
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        default:
            break;
    }
    char buffer[12];
    if (c <= 0x7F) {
        std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(c));
    } else {
        // The values must_escape selects end at U+2069, so four digits are enough.
        std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
    }
    out += buffer;
}

}  // namespace

std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const auto code_point = decode_utf8(text);
        if (!code_point) {
            char buffer[8];
            // Only the first byte is given up and decoding resumes at the next one: E2 41 becomes
            // \xe2 followed by A.
            std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<std::uint8_t>(text[0]));
            out += buffer;
            text.remove_prefix(1);
            continue;
        }
        if (code_point->value == '\\') {
            out += "\\\\";
        } else if (must_escape(code_point->value)) {
            append_escape(out, code_point->value);
        } else {
            out.append(text.substr(0, code_point->length));
        }
        text.remove_prefix(code_point->length);
    }
    return out;
}

}  // namespace varnik::log
