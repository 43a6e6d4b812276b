/*
 * Translates control lines into the input events to send to the host. `parse_input_command` splits
 * off the command and passes the rest to one helper per command, which returns either the full
 * list of events or a message, never a partial list. Key commands go through two lookups:
 * `key_code` for names in a chord and `typed_key` for characters on a US layout. `text_to_type` is
 * the other route for "/type", used when the host takes text directly, and yields nothing when key
 * presses are needed. No state is kept between lines.
 */
#include "input_script.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <utility>

namespace varnik::cli {
namespace {

constexpr std::uint32_t vk_shift = 0x10;
// Marks a code as the keypad's twin of its virtual key (keypad Enter); a host that does not know
// the mark presses the plain key.
constexpr std::uint32_t keypad_twin = 0x0200'0000;

// A name and its number. `click` uses it too, with a button number as the code.
struct Named {
    std::string_view name;
    std::uint32_t code;
};

// Key names for /key, as people write them; letters, digits and F1–F24 are worked out below.
constexpr Named key_names[] = {
    {"enter", 0x0D},   {"return", 0x0D},   {"tab", 0x09},       {"esc", 0x1B},
    {"escape", 0x1B},  {"space", 0x20},    {"backspace", 0x08}, {"delete", 0x2E},
    {"del", 0x2E},     {"insert", 0x2D},   {"home", 0x24},      {"end", 0x23},
    {"pageup", 0x21},  {"pagedown", 0x22}, {"left", 0x25},      {"up", 0x26},
    {"right", 0x27},   {"down", 0x28},     {"shift", vk_shift}, {"ctrl", 0x11},
    {"control", 0x11}, {"alt", 0x12},      {"win", 0x5B},       {"super", 0x5B},
    {"meta", 0x5B},    {"menu", 0x5D},     {"capslock", 0x14},  {"printscreen", 0x2C},
    {"minus", 0xBD},   {"plus", 0xBB},     {"comma", 0xBC},     {"period", 0xBE},
    // The rest of a 105-key keyboard.
    {"equal", 0xBB},         {"slash", 0xBF},          {"semicolon", 0xBA},
    {"apostrophe", 0xDE},    {"quote", 0xDE},          {"grave", 0xC0},
    {"backslash", 0xDC},     {"bracketleft", 0xDB},    {"bracketright", 0xDD},
    {"oem102", 0xE2},        {"numlock", 0x90},        {"scrolllock", 0x91},
    {"pause", 0x13},         {"print", 0x2C},          {"lwin", 0x5B},
    {"rwin", 0x5C},          {"kp_0", 0x60},           {"kp_1", 0x61},
    {"kp_2", 0x62},          {"kp_3", 0x63},           {"kp_4", 0x64},
    {"kp_5", 0x65},          {"kp_6", 0x66},           {"kp_7", 0x67},
    {"kp_8", 0x68},          {"kp_9", 0x69},           {"kp_multiply", 0x6A},
    {"kp_add", 0x6B},        {"kp_subtract", 0x6D},    {"kp_decimal", 0x6E},
    {"kp_divide", 0x6F},     {"kp_enter", 0x0D | keypad_twin},
};

// The US layout's punctuation: the key's virtual-key code and whether Shift gives the character.
struct Punctuation {
    char plain;
    char shifted;
    std::uint32_t code;
};
constexpr Punctuation punctuation[] = {
    {'-', '_', 0xBD},  {'=', '+', 0xBB}, {'[', '{', 0xDB},  {']', '}', 0xDD},
    {'\\', '|', 0xDC}, {';', ':', 0xBA}, {'\'', '"', 0xDE}, {',', '<', 0xBC},
    {'.', '>', 0xBE},  {'/', '?', 0xBF}, {'`', '~', 0xC0},
};
// The position in the string is the digit: '!' is at 1, so it is Shift with the 1 key.
constexpr std::string_view shifted_digits = ")!@#$%^&*(";  // Shift with 0…9

// The characters pass as unsigned because `tolower` is undefined for negative values, which bytes
// above 127 can be where char is signed.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Case is ignored, so "C" and "c" both give 0x43 and neither implies Shift. Only unshifted
// punctuation is accepted as a single character; '+' is reached through the name "plus".
std::optional<std::uint32_t> key_code(std::string_view name) {
    const std::string key = lower(name);
    if (key.size() == 1) {
        const char c = key[0];
        if (c >= 'a' && c <= 'z') {
            return static_cast<std::uint32_t>('A' + (c - 'a'));
        }
        if (c >= '0' && c <= '9') {
            return static_cast<std::uint32_t>(c);
        }
        for (const auto& p : punctuation) {
            if (p.plain == c) {
                return p.code;
            }
        }
    }
    // A lone "f" was already returned as the letter. "f5" gives 0x70 + 5 - 1 = 0x74, while "f25"
    // fails the range check and finds no name in the table either.
    if (key.size() >= 2 && key.size() <= 3 && key[0] == 'f') {
        int n = 0;
        const auto [end, ec] = std::from_chars(key.data() + 1, key.data() + key.size(), n);
        if (ec == std::errc{} && end == key.data() + key.size() && n >= 1 && n <= 24) {
            return static_cast<std::uint32_t>(0x70 + n - 1);
        }
    }
    for (const auto& named : key_names) {
        if (named.name == key) {
            return named.code;
        }
    }
    return std::nullopt;
}

// The key and whether Shift is needed for one printable ASCII character.
std::optional<std::pair<std::uint32_t, bool>> typed_key(char c) {
    if (c >= 'a' && c <= 'z') {
        return std::pair{static_cast<std::uint32_t>('A' + (c - 'a')), false};
    }
    if (c >= 'A' && c <= 'Z') {
        return std::pair{static_cast<std::uint32_t>(c), true};
    }
    if (c >= '0' && c <= '9') {
        return std::pair{static_cast<std::uint32_t>(c), false};
    }
    if (c == ' ') {
        return std::pair{std::uint32_t{0x20}, false};
    }
    if (const auto at = shifted_digits.find(c); at != std::string_view::npos) {
        return std::pair{static_cast<std::uint32_t>('0' + at), true};
    }
    for (const auto& p : punctuation) {
        if (p.plain == c) {
            return std::pair{p.code, false};
        }
        if (p.shifted == c) {
            return std::pair{p.code, true};
        }
    }
    return std::nullopt;
}

// Direction is carried by the kind alone; the `down` field stays false for key events, also for a
// press.
ScriptedInput key(std::uint32_t code, bool down) {
    ScriptedInput event;
    event.kind = down ? "key_down" : "key_up";
    event.code = code;
    return event;
}

std::optional<float> number(std::string_view text) {
    float value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole word must be a number, so "0.5x" fails. `from_chars` also reads "inf" and "nan",
    // and a NaN would slip through the range test in `move`, because each of its comparisons would
    // be false.
    if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// Runs of spaces count as one separator. The results are views into the given text and must not
// outlive it.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto start = text.find_first_not_of(' ', at);
        if (start == std::string_view::npos) {
            break;
        }
        const auto end = std::min(text.find(' ', start), text.size());
        out.push_back(text.substr(start, end - start));
        at = end;
    }
    return out;
}

using Result = std::expected<std::vector<ScriptedInput>, std::string>;

Result move(const std::vector<std::string_view>& args) {
    // A wrong number of arguments leaves both values empty, so it ends in the same message as a
    // bad number. Both ends of the range are allowed.
    const auto x = args.size() == 2 ? number(args[0]) : std::nullopt;
    const auto y = args.size() == 2 ? number(args[1]) : std::nullopt;
    if (!x || !y || *x < 0 || *x > 1 || *y < 0 || *y > 1) {
        return std::unexpected("/move takes two fractions of the screen from 0 to 1: /move X Y");
    }
    ScriptedInput event;
    event.kind = "mouse_move";
    event.x = *x;
    event.y = *y;
    return std::vector{event};
}

Result click(const std::vector<std::string_view>& args) {
    static constexpr Named buttons[] = {{"left", 0}, {"right", 1}, {"middle", 2}};
    const std::string_view name = args.empty() ? "left" : args[0];
    for (const auto& b : buttons) {
        // With more than one argument no button can match, so the loop runs out and the usage
        // message is returned.
        if (args.size() <= 1 && b.name == name) {
            ScriptedInput down;
            down.kind = "mouse_button";
            down.button = static_cast<std::uint8_t>(b.code);
            down.down = true;
            ScriptedInput up = down;
            up.down = false;
            return std::vector{down, up};
        }
    }
    return std::unexpected("/click takes left, right or middle");
}

Result wheel(const std::vector<std::string_view>& args) {
    const auto dy = !args.empty() && args.size() <= 2 ? number(args[0]) : std::nullopt;
    // A missing DX counts as 0, but one that is present and unreadable is an error. Three or more
    // arguments are caught by DY being empty.
    const auto dx = args.size() == 2 ? number(args[1]) : std::optional<float>(0.0F);
    if (!dy || !dx) {
        return std::unexpected("/wheel takes notches: /wheel DY [DX] (positive DY scrolls up)");
    }
    ScriptedInput event;
    event.kind = "mouse_scroll";
    event.dx = *dx;
    event.dy = *dy;
    return std::vector{event};
}

Result chord(std::string_view combination) {
    std::vector<std::uint32_t> keys;
    std::size_t at = 0;
    // The bound includes the end of the string so that a trailing '+' is noticed: "ctrl+" leaves
    // an empty last part, which is reported as an unknown key instead of being ignored.
    while (at <= combination.size()) {
        auto end = combination.find('+', at);
        // In "ctrl++" the second part starts at 5, where the next '+' is also found, and it is the
        // last character. Treating it as a separator would leave an empty key name.
        if (end == at && at + 1 == combination.size()) {
            end = std::string_view::npos;  // "ctrl++": the last key is '+' itself
        }
        const auto part = combination.substr(at, end == std::string_view::npos ? end : end - at);
        const auto code = key_code(part == "+" ? "plus" : part);
        if (!code) {
            return std::unexpected("unknown key \"" + std::string(part) +
                                   "\" (use names such as ctrl+c, enter, f5, alt+tab)");
        }
        keys.push_back(*code);
        if (end == std::string_view::npos) {
            break;
        }
        at = end + 1;
    }
    std::vector<ScriptedInput> events;
    // All keys go down in the order written and come up in reverse, so modifiers are held around
    // the last key: "ctrl+c" gives 0x11 down, 0x43 down, 0x43 up, 0x11 up.
    for (const auto code : keys) {
        events.push_back(key(code, true));
    }
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
        events.push_back(key(*it, false));
    }
    return events;
}

Result type(std::string_view text) {
    std::vector<ScriptedInput> events;
    for (const char c : text) {
        const auto typed = typed_key(c);
        if (!typed) {
            return std::unexpected(
                "/type takes printable ASCII characters only: this host does not take typed text");
        }
        if (typed->second) {
            events.push_back(key(vk_shift, true));
        }
        events.push_back(key(typed->first, true));
        events.push_back(key(typed->first, false));
        if (typed->second) {
            events.push_back(key(vk_shift, false));
        }
    }
    return events;
}

}  // namespace

bool is_input_command(std::string_view line) {
    for (std::string_view command : {"/move", "/click", "/wheel", "/key", "/type"}) {
        // The command must end the line or be followed by a space, so "/keys" is not taken for
        // "/key".
        if (line.starts_with(command) &&
            (line.size() == command.size() || line[command.size()] == ' ')) {
            return true;
        }
    }
    return false;
}

std::optional<std::expected<std::string, std::string>> text_to_type(std::string_view line,
                                                                    bool host_takes_text) {
    // The outer empty result means "not handled here", which differs from the inner error, a
    // message for the user.
    if (!host_takes_text || !(line == "/type" || line.starts_with("/type "))) {
        return std::nullopt;
    }
    // Six is the length of "/type " with its space. Shorter lines and a bare "/type " both give
    // empty text; everything after that one space is kept, further spaces included.
    const std::string_view text = line.size() > 6 ? line.substr(6) : std::string_view{};
    if (text.empty()) {
        return std::unexpected("/type takes the text to type: /type TEXT");
    }
    if (text.size() > max_typed_text_bytes) {
        return std::unexpected("/type takes at most " + std::to_string(max_typed_text_bytes) +
                               " bytes of text at a time");
    }
    return std::string(text);
}

std::expected<std::vector<ScriptedInput>, std::string> parse_input_command(std::string_view line) {
    const auto space = line.find(' ');
    const std::string_view command = line.substr(0, space);
    const std::string_view rest =
        space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
    // Handled before the split into words, because spaces in the text are to be typed and `words`
    // would drop them.
    if (command == "/type") {
        if (rest.empty()) {
            return std::unexpected("/type takes the text to type: /type TEXT");
        }
        return type(rest);
    }
    const auto args = words(rest);
    if (command == "/move") {
        return move(args);
    }
    if (command == "/click") {
        return click(args);
    }
    if (command == "/wheel") {
        return wheel(args);
    }
    if (command == "/key") {
        // Spaces separate arguments, so "ctrl + c" counts as three and is refused.
        if (args.size() != 1) {
            return std::unexpected("/key takes one key or combination: /key ctrl+c");
        }
        return chord(args[0]);
    }
    return std::unexpected("unknown command");
}

}  // namespace varnik::cli
