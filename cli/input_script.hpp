#pragma once

// The viewer's scripted control: lines such as "/move 0.5 0.5", "/click right", "/wheel -2",
// "/key ctrl+c" or "/type hello" become the input events a person's mouse and keyboard would
// have sent, in order.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnik::cli {

// One input event as the C interface takes it.
struct ScriptedInput {
    std::string kind;  // "mouse_move", "mouse_button", "mouse_scroll", "key_down", "key_up"
    float x = 0;
    float y = 0;
    std::uint8_t button = 0;
    bool down = false;
    float dx = 0;
    float dy = 0;
    std::uint32_t code = 0;  // Windows virtual-key code

    friend bool operator==(const ScriptedInput&, const ScriptedInput&) = default;
};

// Whether `line` is one of the control commands (it may still be malformed).
bool is_input_command(std::string_view line);

// The events of one control command, or a message saying what is wrong with it. "/type" gives
// the key presses of printable ASCII on a US layout, for a host that does not take typed text.
std::expected<std::vector<ScriptedInput>, std::string> parse_input_command(std::string_view line);

// The longest text "/type" sends as text, in bytes of UTF-8.
inline constexpr std::size_t max_typed_text_bytes = 16 * 1024;

// For a host that takes typed text, the text of a "/type TEXT" line (any Unicode, sent as text),
// or a message saying what is wrong with it; nothing for other lines and for a host that does
// not take typed text (parse_input_command then makes key presses of it).
std::optional<std::expected<std::string, std::string>> text_to_type(std::string_view line,
                                                                    bool host_takes_text);

}  // namespace varnik::cli
