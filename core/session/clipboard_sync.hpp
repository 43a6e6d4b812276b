#pragma once

// Clipboard sharing in the active phase, the same on both sides: when the clipboard permission
// was granted, a text copied here goes to the peer within half a second, and a text from the peer
// lands on this clipboard without being sent back. Without the permission the clipboard is
// neither read nor written and the peer's texts are dropped.
//
// The clipboard is polled and written on a thread of the feature's own (a read may wait for
// another program to answer), one operation at a time, so the session loop never waits for it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/clipboard.hpp"
#include "session/active_phase.hpp"

namespace varnik::session {

// The longest text that goes to the peer: what fits in one control frame beside the message's
// tag (one byte) and the text's length (at most three bytes).
inline constexpr std::size_t max_clipboard_send = max_frame_payload - 4;

// How the feature reaches a clipboard; the system clipboard unless a test gives another.
struct ClipboardAccess {
    std::function<std::uint32_t()> sequence_number = desktop::clipboard_sequence_number;
    std::function<desktop::ClipboardContent()> read = desktop::read_clipboard;
    // Writes a peer's text and moves the last seen sequence number past that write.
    std::function<void(std::uint32_t&, std::string_view)> apply_remote =
        desktop::apply_remote_clipboard;
};

// A peer's clipboard text as it is put on this clipboard: without the C0 control characters
// (U+0000 to U+001F) but tab, line feed and carriage return, so that a paste into a terminal
// cannot carry escape sequences or other controls. Carriage returns stay because Windows
// clipboard text ends its lines with CR LF.
std::string without_control_characters(std::string_view text);

// Every text from the peer that is taken (the permission allows it) is announced with a
// ClipboardReceived update, whether or not this side has a clipboard to put it on.
std::unique_ptr<Feature> make_clipboard_sync(SessionCore& core, std::uint8_t permissions,
                                             ClipboardAccess access = {});

// The poll period.
inline constexpr std::chrono::milliseconds clipboard_poll_period{500};

}  // namespace varnik::session
